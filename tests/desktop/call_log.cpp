/*
 * Appends JSON entries to a log file, each serialized compactly and ended with a newline. The file
 * is opened once at construction and truncated. write() keeps calling ::write until the whole line
 * is out.
 */
#include "call_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QJsonDocument>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::desktop {

CallLog::CallLog(const QString& path) {
    // O_TRUNC gives every run an empty log, and O_APPEND puts every write at the file's current
    // end.
    fd_ = ::open(path.toLocal8Bit().constData(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open log " + path.toStdString() + ": " +
                                 std::strerror(errno));
    }
}

CallLog::~CallLog() { ::close(fd_); }

void CallLog::write(const QJsonObject& entry) {
    QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
    line.append('\n');
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        // A short write advances data and the loop sends the rest. An interrupted call is retried;
        // any other failure drops the rest of the entry with a warning.
        const ssize_t written = ::write(fd_, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            qWarning("call log write failed: %s", std::strerror(errno));
            return;
        }
        data += written;
        left -= written;
    }
}

}  // namespace ostrel::desktop
