#pragma once

#include <QDBusVirtualObject>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixel_pattern.hpp"

namespace ostrel::desktop {

class CallLog;
class Scene;

inline constexpr const char* SCREENSHOT_SERVICE = "org.kde.KWin.ScreenShot2";
inline constexpr const char* SCREENSHOT_PATH = "/org/kde/KWin/ScreenShot2";
inline constexpr const char* SCREENSHOT_INTERFACE = "org.kde.KWin.ScreenShot2";

// The screenshot service at /org/kde/KWin/ScreenShot2, answering raw messages so that the
// scenario decides reply types, error replies (with or without a description) and silence.
class ScreenshotService : public QDBusVirtualObject {
    Q_OBJECT
  public:
    ScreenshotService(CallLog& log, Scene& scene, QJsonObject setting, QString state_dir);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    void get_property(const QDBusMessage& message, const QDBusConnection& connection, bool all);
    void capture(const QDBusMessage& message, const QDBusConnection& connection);
    int next_index(const QString& method) { return counters_[method]++; }
    // The frame for these settings, drawn only when they differ from the last capture's: a
    // benchmark times ostrel's work, not our drawing.
    std::shared_ptr<const std::vector<std::uint8_t>> frame(const PixelLayout& layout,
                                                           const QString& pattern,
                                                           bool premultiplied_safe);

    CallLog& log_;
    Scene& scene_;
    QJsonObject spec_;
    QString state_dir_;
    QHash<QString, int> counters_;
    int captures_ = 0;
    QString frame_key_;
    std::shared_ptr<const std::vector<std::uint8_t>> frame_;
};

}  // namespace ostrel::desktop
