#pragma once

#include <QDBusVirtualObject>

namespace ostrel::desktop {

class CallLog;
class Scene;

inline constexpr const char* CONTROL_SERVICE = "org.ostrel.Desktop";
inline constexpr const char* CONTROL_PATH = "/org/ostrel/Control";
inline constexpr const char* CONTROL_INTERFACE = "org.ostrel.Control";

// Lets a test change the scene while ostrel runs: Apply(s change) takes one change in the
// scenario's format and answers once it has been applied.
class ControlService : public QDBusVirtualObject {
    Q_OBJECT
  public:
    ControlService(CallLog& log, Scene& scene) : log_(log), scene_(scene) {}

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    CallLog& log_;
    Scene& scene_;
};

}  // namespace ostrel::desktop
