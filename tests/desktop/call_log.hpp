#pragma once

#include <QJsonObject>
#include <QString>

namespace ostrel::desktop {

// The record of everything the desktop was asked, one JSON object per line. Each line is
// written with one write() so that a test reading the file never sees half an entry.
class CallLog {
  public:
    explicit CallLog(const QString& path);
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    void write(const QJsonObject& entry);

  private:
    int fd_ = -1;
};

}  // namespace ostrel::desktop
