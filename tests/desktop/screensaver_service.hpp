#pragma once

#include <QDBusVirtualObject>
#include <QJsonObject>

namespace ostrel::desktop {

class CallLog;
class Scene;

inline constexpr const char* SCREENSAVER_SERVICE = "org.freedesktop.ScreenSaver";
inline constexpr const char* SCREENSAVER_PATH = "/ScreenSaver";
inline constexpr const char* SCREENSAVER_INTERFACE = "org.freedesktop.ScreenSaver";

// The screen saver: GetActive answers the scene's lock state (or as the scenario's "get_active"
// answer says), and every lock change of the scene goes out as ActiveChanged.
class ScreenSaverService : public QDBusVirtualObject {
    Q_OBJECT
  public:
    ScreenSaverService(CallLog& log, Scene& scene, QJsonObject setting);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    CallLog& log_;
    Scene& scene_;
    QJsonObject spec_;
    int get_active_calls_ = 0;
};

}  // namespace ostrel::desktop
