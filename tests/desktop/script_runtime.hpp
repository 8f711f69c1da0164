#pragma once

#include <QDBusMessage>
#include <QHash>
#include <QJSEngine>
#include <QJSValue>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "scene.hpp"

namespace ostrel::desktop {

class CallLog;

// Sends the calls that scripts make (callDBus, and the overlay's DBusCall elements) from the
// desktop's own connection (the one owning org.kde.KWin) and logs each call and its outcome.
// Shared by all scripts, so that an outcome is logged even after the script that asked has been
// unloaded.
class DBusCaller : public QObject {
    Q_OBJECT
  public:
    struct Call {
        QString kind;  // the log's "call" member: "callDBus" or "DBusCall"
        int script_id = -1;
        QString service;
        QString path;
        QString interface;
        QString method;
        QVariantList args;
        QJsonArray logged_args;
    };
    DBusCaller(CallLog& log, const QJsonObject& knobs);
    // `on_reply` gets the reply or error message; it is never called for a dropped call.
    void call(const Call& call, std::function<void(const QDBusMessage&)> on_reply = {});

  private:
    CallLog& log_;
    int delay_ms_ = 0;
    bool drop_ = false;
    int next_seq_ = 0;
};

// What one script sees of a scene window. The proxy lives exactly as long as its script, so a
// script's signal connections never outlive its engine; reads go to the scene window while it
// exists and fall back to the last known identity after it closed.
class ScriptWindow : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString internalId READ internal_id CONSTANT)
    Q_PROPERTY(QString caption READ caption NOTIFY captionChanged)
    Q_PROPERTY(QString resourceClass READ resource_class CONSTANT)
    Q_PROPERTY(QString desktopFileName READ desktop_file_name CONSTANT)
    Q_PROPERTY(qint64 pid READ pid CONSTANT)
    Q_PROPERTY(QVariantMap frameGeometry READ frame_geometry NOTIFY frameGeometryChanged)
    Q_PROPERTY(QVariantMap clientGeometry READ client_geometry NOTIFY clientGeometryChanged)
    Q_PROPERTY(bool minimized READ minimized WRITE set_minimized NOTIFY minimizedChanged)
  public:
    ScriptWindow(SceneWindow* window, Scene& scene, QObject* parent);

    SceneWindow* scene_window() const { return window_; }
    QString internal_id() const { return id_; }
    QString caption() const;
    QString resource_class() const;
    QString desktop_file_name() const;
    qint64 pid() const;
    QVariantMap frame_geometry() const;
    QVariantMap client_geometry() const;
    bool minimized() const;
    void set_minimized(bool value);

  signals:
    void captionChanged();
    void frameGeometryChanged();
    void clientGeometryChanged();
    void minimizedChanged();
    void closed();

  private:
    QPointer<SceneWindow> window_;
    Scene& scene_;
    QString id_;
};

// `workspace` of the JavaScript scripts and the `Workspace` singleton of the QML module.
class ScriptWorkspace : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* activeWindow READ active_window WRITE set_active_window)
    Q_PROPERTY(QList<QObject*> windows READ windows NOTIFY windowsChanged)
    Q_PROPERTY(QList<QObject*> screens READ screens NOTIFY screensChanged)
  public:
    ScriptWorkspace(Scene& scene, QJSEngine& engine, QObject* parent);

    QObject* active_window();
    void set_active_window(QObject* window);
    Q_INVOKABLE QJSValue windowList();
    QList<QObject*> windows();
    QList<QObject*> screens() const;

  signals:
    void windowAdded(QObject* window);
    void windowActivated(QObject* window);
    void windowsChanged();
    void screensChanged();
    void virtualScreenGeometryChanged();
    void currentDesktopChanged();
    void currentActivityChanged();

  private:
    ScriptWindow* proxy(SceneWindow* window);

    Scene& scene_;
    QJSEngine& engine_;
    QHash<const SceneWindow*, ScriptWindow*> proxies_;
};

// The native half of the globals callDBus and QTimer; the JavaScript half is a small wrapper
// installed by LoadedScript.
class ScriptHost : public QObject {
    Q_OBJECT
  public:
    ScriptHost(int script_id, DBusCaller& caller, QJSEngine& engine, QObject* parent);

    Q_INVOKABLE void callDBus(const QString& service, const QString& path, const QString& interface,
                              const QString& method, const QJSValue& args);
    // Timers are made here and parented to the script: a timer owned by the engine's garbage
    // collector could vanish while it is running.
    Q_INVOKABLE QObject* createTimer();

  private:
    int script_id_;
    DBusCaller& caller_;
    QJSEngine& engine_;
};

struct Runtime {
    CallLog& log;
    Scene& scene;
    DBusCaller& caller;
};

// DBusCall of the QML module: describe a call, call() it, and hear back through finished (with
// the reply's values) or failed.
class QmlDBusCall : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString service MEMBER service_ NOTIFY changed)
    Q_PROPERTY(QString path MEMBER path_ NOTIFY changed)
    Q_PROPERTY(QString dbusInterface MEMBER interface_ NOTIFY changed)
    Q_PROPERTY(QString method MEMBER method_ NOTIFY changed)
    Q_PROPERTY(QVariantList arguments MEMBER arguments_ NOTIFY changed)
  public:
    using QObject::QObject;
    Q_INVOKABLE void call();

  signals:
    void changed();
    void finished(const QVariantList& returnValue);
    void failed();

  private:
    QString service_;
    QString path_;
    QString interface_;
    QString method_;
    QVariantList arguments_;
};

// Registers the org.kde.kwin QML module (Workspace, DBusCall) for every engine of the process.
void register_kwin_module(Runtime runtime);

// One script loaded through /Scripting. A run evaluates the file in a fresh engine (a
// declarative one: creates its QML component); unloading (destruction) stops its timers and drops
// every object the engine could reach before the engine itself goes.
class LoadedScript {
  public:
    LoadedScript(int id, QString path, QString name, bool declarative, Runtime runtime);
    ~LoadedScript();
    LoadedScript(const LoadedScript&) = delete;
    LoadedScript& operator=(const LoadedScript&) = delete;

    int id() const { return id_; }
    const QString& name() const { return name_; }
    bool declarative() const { return declarative_; }
    void run();
    // Stops the script's timers and hides its scene at once; the destruction may follow later.
    void stop();

  private:
    void teardown();
    void run_declarative();

    int id_;
    QString path_;
    QString name_;
    bool declarative_;
    Runtime runtime_;
    std::unique_ptr<QJSEngine> engine_;
    std::unique_ptr<QObject> objects_;  // parent of everything exposed to the engine
    std::unique_ptr<QQmlEngine> qml_engine_;
    std::unique_ptr<QObject> scene_root_;
};

}  // namespace ostrel::desktop
