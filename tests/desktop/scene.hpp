#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QVariantList>
#include <vector>

namespace ostrel::desktop {

class CallLog;

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One window of the simulated desktop. Scripts never see it directly: each script gets its own
// proxies (script_runtime), so that nothing a script engine connected to outlives the engine.
class SceneWindow : public QObject {
    Q_OBJECT
  public:
    QString id;
    QString caption;
    QString resource_class;
    QString desktop_file_name;
    qint64 pid = 0;
    Rect frame;
    Rect client;
    bool minimized = false;

  signals:
    void captionChanged();
    void frameGeometryChanged();
    void clientGeometryChanged();
    void minimizedChanged();
    void closed();
};

// One screen (an output) of the desktop, in compositor logical coordinates. The overlay scene
// connects to these directly; its connections go with its objects, before the engine goes.
class SceneScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QRect geometry READ geometry NOTIFY geometryChanged)
  public:
    QRect geometry() const { return geometry_; }
    void set_geometry(const QRect& geometry);

  signals:
    void geometryChanged();

  private:
    QRect geometry_;
};

class Scene : public QObject {
    Q_OBJECT
  public:
    Scene(CallLog& log, const QJsonObject& scenario);

    const std::vector<SceneWindow*>& windows() const { return windows_; }
    SceneWindow* find(const QString& id) const;
    SceneWindow* active() const { return active_; }
    const std::vector<SceneScreen*>& screens() const { return screens_; }
    bool locked() const { return locked_; }

    // What a script's assignment to workspace.activeWindow does, per the scenario's
    // "activation" mode: activate at once, after a delay, or never.
    void request_activation(SceneWindow* window);
    void set_minimized(SceneWindow* window, bool value);

    // Applies one change ({"type": "add" | "close" | "caption" | "geometry" | "activate" |
    // "minimized" | "screens" | "screen" | "virtualScreen" | "desktop" | "activity" | "lock" |
    // "activeChanged", ...}). Throws std::invalid_argument for a malformed one.
    void apply(const QJsonObject& change);

    // Timed changes: those waiting for the given call (0-based index per method) fire now,
    // those counted from the start of a run are scheduled. `before_reply` picks the changes
    // that come before the call's reply instead of after it.
    void on_call(const QString& method, int index, bool before_reply = false);
    void on_run(int run_index);

  signals:
    void windowAdded(ostrel::desktop::SceneWindow* window);
    void windowActivated(ostrel::desktop::SceneWindow* window);
    void windowsChanged();
    void screensChanged();
    void virtualScreenGeometryChanged();
    void currentDesktopChanged();
    void currentActivityChanged();
    // The screen saver's ActiveChanged signal, with whatever arguments it is to carry.
    void activeChanged(const QVariantList& args);

  private:
    void add_window(const QJsonObject& setting);
    void activate(SceneWindow* window);
    void apply_logged(const QJsonObject& change);
    void set_screens(const QJsonValue& list);
    QRect virtual_geometry() const;

    CallLog& log_;
    std::vector<SceneWindow*> windows_;
    SceneWindow* active_ = nullptr;
    std::vector<SceneScreen*> screens_;
    bool locked_ = false;
    QJsonValue activation_;
    QJsonArray changes_;
};

}  // namespace ostrel::desktop
