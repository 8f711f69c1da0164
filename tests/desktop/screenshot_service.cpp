/*
 * Fakes KWin's ScreenShot2 object on the bus for tests. It answers introspection, the Version
 * property and the two capture methods, and logs each call. A capture checks the signature and
 * duplicates the client's descriptor. It then picks the scenario's "probe" or "capture" answer for
 * the call's index and builds the reply map. Once the reply has gone, a detached thread streams a
 * generated pixel buffer into the descriptor. Buffers come from frame, which caches the last one,
 * and are shared with writer threads, so replacing the cache never frees data still being written.
 */
#include "screenshot_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "call_log.hpp"
#include "pixel_pattern.hpp"
#include "scenario.hpp"
#include "scene.hpp"

namespace ostrel::desktop {

namespace {

constexpr const char* INTROSPECTION_FRAGMENT = R"xml(  <interface name="org.kde.KWin.ScreenShot2">
    <property name="Version" type="u" access="read"/>
    <method name="CaptureWindow">
      <arg name="handle" type="s" direction="in"/>
      <arg name="options" type="a{sv}" direction="in"/>
      <arg name="pipe" type="h" direction="in"/>
      <arg name="results" type="a{sv}" direction="out"/>
    </method>
    <method name="CaptureActiveWindow">
      <arg name="options" type="a{sv}" direction="in"/>
      <arg name="pipe" type="h" direction="in"/>
      <arg name="results" type="a{sv}" direction="out"/>
    </method>
  </interface>
)xml";

constexpr const char* INVALID_WINDOW = "org.kde.KWin.ScreenShot2.Error.InvalidWindow";

// Owns a descriptor that may cross to the writer thread or sit in a timer.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Move-only owner: declaring the move constructor implicitly deletes copying. A moved-from
    // object holds -1, so only one owner closes the descriptor.
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Describes what the client passed, for the log: the kind comes from fstat, the access mode from
// the status flags, and the target from the /proc link. readlink adds no terminator, so its
// returned length bounds the string.
QJsonObject describe_fd(int fd) {
    QJsonObject info;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        info.insert("fd", "invalid");
        return info;
    }
    const char* kind = S_ISSOCK(st.st_mode)   ? "socket"
                       : S_ISCHR(st.st_mode)  ? "char"
                       : S_ISFIFO(st.st_mode) ? "pipe"
                       : S_ISREG(st.st_mode)  ? "file"
                                              : "other";
    info.insert("fd", kind);
    const int flags = ::fcntl(fd, F_GETFL);
    const int mode = flags & O_ACCMODE;
    info.insert("fd_mode", mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw");
    char target[256] = {};
    const QByteArray link = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
    const ssize_t length = ::readlink(link.constData(), target, sizeof(target) - 1);
    if (length > 0) info.insert("fd_target", QString::fromLocal8Bit(target, length));
    return info;
}

// Writes `bytes` of the buffer, after `delay`, and closes the descriptor. Runs on its own
// thread: the client reads only after our reply, and a large buffer fills the socket long before
// that.
void write_pixels(UniqueFd fd, std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                  std::size_t bytes, std::chrono::milliseconds delay) {
    // The delay runs on this thread, so the event loop and later calls are not held up.
    std::this_thread::sleep_for(delay);
    std::size_t done = 0;
    // Loops because a pipe or socket may accept only part of the buffer per write, and retries on
    // EINTR. The descriptor closes when fd goes out of scope at return, which shows the reader the
    // data has ended.
    while (done < bytes) {
        const ssize_t written = ::write(fd.get(), buffer->data() + done, bytes - done);
        if (written < 0 && errno == EINTR) continue;
        // A client that stopped reading (closed its end) ends the transfer; that is its choice.
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

ScreenshotService::ScreenshotService(CallLog& log, Scene& scene, QJsonObject setting,
                                     QString state_dir)
    : log_(log), scene_(scene), spec_(std::move(setting)), state_dir_(std::move(state_dir)) {}

QString ScreenshotService::introspect(const QString&) const { return INTROSPECTION_FRAGMENT; }

bool ScreenshotService::handleMessage(const QDBusMessage& message,
                                      const QDBusConnection& connection) {
    const QString interface = message.interface();
    const QString member = message.member();
    // Introspection is answered here with the full node document wrapped around the interface
    // fragment.
    if (interface == "org.freedesktop.DBus.Introspectable" && member == "Introspect") {
        log_.write({{"call", "Introspect"}, {"path", message.path()}});
        message.setDelayedReply(true);
        connection.send(message.createReply(
            QString("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                    "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                    "introspect.dtd\">\n<node>\n%1</node>\n")
                .arg(INTROSPECTION_FRAGMENT)));
        return true;
    }
    if (interface == "org.freedesktop.DBus.Properties" && (member == "Get" || member == "GetAll")) {
        get_property(message, connection, member == "GetAll");
        return true;
    }
    // An empty interface is accepted, so a call without one still reaches the capture methods.
    if ((interface.isEmpty() || interface == SCREENSHOT_INTERFACE) &&
        (member == "CaptureWindow" || member == "CaptureActiveWindow")) {
        capture(message, connection);
        return true;
    }
    // Anything else, including Properties.Set, is logged and refused with UnknownMethod.
    log_.write({{"call", member}, {"interface", interface}, {"path", message.path()}});
    message.setDelayedReply(true);
    connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                             "No such method " + interface + "." + member));
    return true;
}

void ScreenshotService::get_property(const QDBusMessage& message, const QDBusConnection& connection,
                                     bool all) {
    const QList<QVariant> args = message.arguments();
    const QString interface = args.value(0).toString();
    const QString property = all ? QString() : args.value(1).toString();
    QJsonObject entry{{"call", all ? "GetAll" : "Get"}, {"interface", interface}};
    if (!all) entry.insert("property", property);
    log_.write(entry);

    message.setDelayedReply(true);
    // GetAll is accepted for this interface, and Get only for Version. Everything else gets
    // UnknownProperty.
    if (interface != SCREENSHOT_INTERFACE || (!all && property != "Version")) {
        connection.send(message.createErrorReply(QDBusError::UnknownProperty,
                                                 "No such property " + interface + "." + property));
        return;
    }
    const QJsonValue setting = spec_.value("version");
    // A bare number in "version" is the value for every call and uses no index. An object or array
    // is picked per call, and GetAll shares the "Get" index.
    Answer answer = setting.isDouble() ? Answer{} : pick_answer(setting, next_index("Get"));
    // The value defaults to 4 when the chosen entry gives no "value".
    const QJsonValue value = setting.isDouble() ? setting
                             : answer.setting.value("value").isUndefined()
                                 ? QJsonValue(4)
                                 : answer.setting.value("value");
    QVariant version;
    try {
        // The type defaults to "u", so {"value": "4", "type": "s"} returns the string "4". A
        // conversion failure becomes an error reply instead of an exception leaving the handler.
        version = to_dbus_value(value, answer.setting.value("type").toString("u"));
    } catch (const std::invalid_argument& error) {
        answer.is_error = true;
        answer.error_name = "org.ostrel.Error.Scenario";
        answer.error_message = error.what();
    }
    send_answer(connection, message, answer, [&] {
        // GetAll returns an a{sv} holding only Version. Get wraps the value in a variant.
        if (all) return message.createReply(QVariant::fromValue(QVariantMap{{"Version", version}}));
        return message.createReply(QVariant::fromValue(QDBusVariant(version)));
    });
}

void ScreenshotService::capture(const QDBusMessage& message, const QDBusConnection& connection) {
    const QString method = message.member();
    const bool active = method == "CaptureActiveWindow";
    message.setDelayedReply(true);
    // Checked before any argument is read, so the args.at indices below are in range.
    if (message.signature() != (active ? "a{sv}h" : "sa{sv}h")) {
        log_.write({{"call", method}, {"signature", message.signature()}});
        connection.send(message.createErrorReply(QDBusError::InvalidArgs,
                                                 "Unexpected arguments " + message.signature()));
        return;
    }
    const QList<QVariant> args = message.arguments();
    const QString handle = active ? QString() : args.at(0).toString();
    const QVariantMap options = qdbus_cast<QVariantMap>(args.at(active ? 0 : 1));
    // An invalid descriptor becomes -1 below and is logged as "invalid".
    const auto descriptor = args.at(active ? 1 : 2).value<QDBusUnixFileDescriptor>();
    // Our own duplicate: the message and its descriptor die when this handler returns.
    auto fd = std::make_shared<UniqueFd>(
        descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1);
    const int index = next_index(method);

    QJsonObject entry{{"call", method}};
    if (!active) entry.insert("handle", handle);
    QJsonObject logged_options;
    for (auto it = options.begin(); it != options.end(); ++it) {
        logged_options.insert(it.key(), to_json(it.value()));
    }
    entry.insert("options", logged_options);
    // The descriptor details are merged into the log entry, for example "fd": "pipe" and
    // "fd_mode": "w".
    const QJsonObject fd_info = describe_fd(fd->get());
    for (auto it = fd_info.begin(); it != fd_info.end(); ++it) entry.insert(it.key(), *it);
    auto after = [this, method, index] { scene_.on_call(method, index); };

    // CaptureActiveWindow skips this check. A CaptureWindow handle that names no window goes to
    // the "probe" answers instead of a capture.
    if (!active && !scene_.find(handle)) {
        entry.insert("window", false);
        log_.write(entry);
        Answer answer = pick_answer(spec_.value("probe"), index);
        // With no probe entry for this call, the reply is the InvalidWindow error. With one, the
        // reply is its "result" map, so {"result": {}} answers with an empty a{sv}.
        if (answer.setting.isEmpty()) {
            answer.is_error = true;
            answer.error_name = INVALID_WINDOW;
            answer.error_message = "Invalid window requested";
        }
        QVariantMap result;
        try {
            result = to_dbus_map(answer.setting.value("result").toObject());
        } catch (const std::invalid_argument& error) {
            answer.is_error = true;
            answer.error_name = "org.ostrel.Error.Scenario";
            answer.error_message = error.what();
        }
        // No pixels are written on this path, and the duplicated descriptor is released when the
        // handler returns.
        send_answer(
            connection, message, answer,
            [&] { return message.createReply(QVariant::fromValue(result)); }, after);
        return;
    }
    if (!active) entry.insert("window", true);

    const Answer answer = pick_answer(spec_.value("capture"), index);
    const QJsonObject& knobs = answer.setting;
    PixelLayout layout;
    // The defaults are 64x48, format 6 and a stride of 4 * width, which is 256.
    layout.width = static_cast<std::uint32_t>(knobs.value("width").toDouble(64));
    layout.height = static_cast<std::uint32_t>(knobs.value("height").toDouble(48));
    layout.format = static_cast<std::uint32_t>(knobs.value("format").toDouble(6));
    layout.stride = static_cast<std::uint64_t>(knobs.value("stride").toDouble(4.0 * layout.width));

    // The reply map reports the layout, but "values" can override any entry, "omit" can drop one
    // and "types" can change its signature. {"values": {"stride": 100}, "types": {"stride": "i"}}
    // replies with int 100 while the buffer still uses the layout's stride.
    QJsonObject values{{"type", knobs.value("type").toString("raw")},
                       {"width", static_cast<double>(layout.width)},
                       {"height", static_cast<double>(layout.height)},
                       {"stride", static_cast<double>(layout.stride)},
                       {"format", static_cast<double>(layout.format)}};
    const QJsonObject overrides = knobs.value("values").toObject();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) values.insert(it.key(), *it);
    const QJsonObject types = knobs.value("types").toObject();
    for (const QJsonValue& key : knobs.value("omit").toArray()) values.remove(key.toString());
    QVariantMap result;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Every key except "type" defaults to signature "u".
        const QString type = types.value(it.key()).toString(it.key() == "type" ? "s" : "u");
        result.insert(it.key(), to_dbus_value(*it, type));
    }

    // An error or silent answer builds no pixels and writes nothing, and the descriptor is
    // released when the handler returns. The empty reply factory is never called: no_reply returns
    // before it, and an error builds its own reply.
    if (answer.is_error || answer.no_reply) {
        log_.write(entry);
        send_answer(
            connection, message, answer, [] { return QDBusMessage(); }, after);
        return;
    }

    const std::shared_ptr<const std::vector<std::uint8_t>> pixels =
        frame(layout, knobs.value("pattern").toString("deterministic"),
              knobs.value("premultiplied_safe").toBool(true));
    const QJsonValue write = knobs.value("write");
    // A numeric "write" caps the bytes sent, at most the buffer size. For example, 100 sends only
    // 100 bytes of a 12288-byte 64x48 buffer. "never" sends nothing.
    const std::size_t bytes =
        write.isDouble() ? std::min(pixels->size(), static_cast<std::size_t>(write.toDouble()))
                         : pixels->size();
    const bool never = write.toString() == "never";
    if (knobs.value("save_raw").toBool(true)) {
        // Files are numbered by captures_, which counts every capture that reaches this point
        // whether or not a file is saved. The first is capture-0.raw, and it holds exactly the
        // bytes the client is sent.
        const QString raw_path = QString("%1/capture-%2.raw").arg(state_dir_).arg(captures_);
        QFile raw(raw_path);
        if (raw.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            raw.write(reinterpret_cast<const char*>(pixels->data()),
                      static_cast<qint64>(never ? 0 : bytes));
        }
        entry.insert("raw", raw_path);
    }
    ++captures_;
    entry.insert("bytes", static_cast<double>(never ? 0 : bytes));
    log_.write(entry);

    // hold_ms defaults to 20 seconds.
    const int hold_ms = knobs.value("hold_ms").toInt(20000);
    const std::chrono::milliseconds write_delay(knobs.value("write_delay_ms").toInt(0));
    send_answer(
        connection, message, answer,
        [&] { return message.createReply(QVariant::fromValue(result)); },
        [this, after, fd, never, hold_ms, bytes, pixels, write_delay]() mutable {
            // Runs only after the reply has been sent, so the client is already reading when the
            // first bytes arrive. For "never", the empty lambda holds a copy of fd, which keeps
            // the descriptor open until the timer fires.
            if (never) {
                // Keeps the descriptor open so that the client waits on a silent socket.
                QTimer::singleShot(hold_ms, this, [fd] {});
            } else {
                // Moves the descriptor out of the shared holder into the thread, which owns and
                // closes it. The shared pointer keeps the pixels alive even if frame replaces its
                // cache in the meantime.
                std::thread(write_pixels, std::move(*fd), pixels, bytes, write_delay).detach();
            }
            // Scene changes for this call run once writing has started, not once it has finished.
            after();
        });
}

std::shared_ptr<const std::vector<std::uint8_t>> ScreenshotService::frame(const PixelLayout& layout,
                                                                          const QString& pattern,
                                                                          bool premultiplied_safe) {
    // The key covers every input to make_pixels, so a repeated layout and pattern reuse the last
    // buffer.
    const QString key = QString("%1 %2 %3 %4 %5 %6")
                            .arg(layout.width)
                            .arg(layout.height)
                            .arg(layout.stride)
                            .arg(layout.format)
                            .arg(pattern)
                            .arg(premultiplied_safe);
    // Only one frame is cached, and a different request replaces it. Writers still holding the old
    // buffer keep it alive.
    if (!frame_ || key != frame_key_) {
        frame_ = std::make_shared<const std::vector<std::uint8_t>>(
            make_pixels(layout, pattern.toStdString(), premultiplied_safe));
        frame_key_ = key;
    }
    return frame_;
}

}  // namespace ostrel::desktop
