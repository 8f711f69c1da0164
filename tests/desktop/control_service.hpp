#pragma once

#include <QDBusVirtualObject>

namespace ostrel::desktop {

class AnimationClock;
class CallLog;
class Scene;

inline constexpr const char* CONTROL_SERVICE = "org.ostrel.Desktop";
inline constexpr const char* CONTROL_PATH = "/org/ostrel/Control";
inline constexpr const char* CONTROL_INTERFACE = "org.ostrel.Control";

// Lets a test change the scene while ostrel runs and see what the scene's windows show:
// Apply(s change) takes one change in the scenario's format and answers once it has been
// applied; AdvanceClock(u ms) moves a held animation clock on; Grab() renders every scene
// window as it stands.
class ControlService : public QDBusVirtualObject {
    Q_OBJECT
  public:
    ControlService(CallLog& log, Scene& scene, AnimationClock& clock);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    void apply(const QDBusMessage& message, const QDBusConnection& connection);
    void advance_clock(const QDBusMessage& message, const QDBusConnection& connection);
    void grab(const QDBusMessage& message, const QDBusConnection& connection);

    CallLog& log_;
    Scene& scene_;
    AnimationClock& clock_;
};

}  // namespace ostrel::desktop
