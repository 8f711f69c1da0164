/*
 * Runs desktop scripts against a simulated scene and routes their D-Bus calls through one logging
 * sender. Each LoadedScript run builds a fresh QJSEngine, or a QQmlEngine for declarative scripts.
 * The JavaScript engine exposes a ScriptWorkspace and a ScriptHost as globals, while QML gets them
 * through the org.kde.kwin module. Every script call ends in the shared DBusCaller, which numbers
 * it, logs it, can delay or drop it, and later logs the reply's outcome under the same number.
 * ScriptWorkspace hands out one cached ScriptWindow proxy per scene window. register_kwin_module
 * must run before any QML engine creates a DBusCall or Workspace, because those read the runtime
 * pointer it sets.
 */
#include "script_runtime.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <cstdio>

#include "call_log.hpp"
#include "scenario.hpp"

namespace ostrel::desktop {

namespace {

// Gives scripts the x/y/width/height map they read as frameGeometry and clientGeometry.
QVariantMap rect_map(const Rect& rect) {
    return {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

// Set once by register_kwin_module: QML instantiates the module's types without arguments.
Runtime* kwin_runtime = nullptr;

// Whole numbers go out as i, as callDBus sends them; the rest keeps its type.
void add_argument(const QVariant& value, QVariantList& values, QJsonArray& logged) {
    // For example, 3.0 goes out as int 3 and 3.5 stays a double. The strict bound keeps the cast
    // in range, so 2147483648.0 stays a double, and so does -2147483648.0.
    if (value.typeId() == QMetaType::Double) {
        const double number = value.toDouble();
        if (std::floor(number) == number && std::fabs(number) < 2147483648.0) {
            values.append(static_cast<int>(number));
        } else {
            values.append(number);
        }
        // The log records the double either way, so it does not show whether the value went out as
        // an int or a double.
        logged.append(number);
        return;
    }
    values.append(value);
    logged.append(to_json(value));
}

// Any non-reply message reads as "Name: description"; an error without a description ends in ": ".
QString outcome_of(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ReplyMessage) return "ok";
    return reply.errorName() + ": " + reply.errorMessage();
}

// Installed into every engine: the globals scripts call, on top of ScriptHost.
constexpr const char* GLOBALS_SCRIPT = R"js(
(function (host) {
    return {
        callDBus: function callDBus(service, path, iface, method) {
            host.callDBus(service, path, iface, method, Array.prototype.slice.call(arguments, 4));
        },
        QTimer: function QTimer() { return host.createTimer(); }
    };
})
)js";

}  // namespace

// With no knobs, delay_ms is 0, so calls are sent at once, and drop is false.
DBusCaller::DBusCaller(CallLog& log, const QJsonObject& knobs)
    : log_(log), delay_ms_(knobs.value("delay_ms").toInt(0)), drop_(knobs.value("drop").toBool()) {}

void DBusCaller::call(const Call& call, std::function<void(const QDBusMessage&)> on_reply) {
    // The number is taken before the drop check, so dropped calls use one up too. The later
    // callDBusOutcome event carries the same seq so it can be paired with this entry.
    const int seq = next_seq_++;
    QJsonObject entry{{"call", call.kind},        {"seq", seq},
                      {"script", call.script_id}, {"service", call.service},
                      {"path", call.path},        {"interface", call.interface},
                      {"method", call.method},    {"args", call.logged_args}};
    // A dropped call is logged with its outcome inline, is never sent, and never reaches on_reply.
    if (drop_) {
        entry.insert("outcome", "dropped");
        log_.write(entry);
        return;
    }
    // The entry is written when the script asks, before any delay, so log order follows requests,
    // not sends.
    log_.write(entry);
    QDBusMessage message =
        QDBusMessage::createMethodCall(call.service, call.path, call.interface, call.method);
    message.setArguments(call.args);
    // Captures the message and handler by value because, with a delay, this runs from a timer
    // after call() has returned.
    auto send = [this, seq, message, on_reply = std::move(on_reply)] {
        auto* watcher =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
        connect(
            watcher, &QDBusPendingCallWatcher::finished, this,
            [this, seq, on_reply](QDBusPendingCallWatcher* done) {
                const QDBusMessage reply = done->reply();
                log_.write(
                    {{"event", "callDBusOutcome"}, {"seq", seq}, {"outcome", outcome_of(reply)}});
                done->deleteLater();
                // The outcome is already logged when the handler runs, so a handler that throws
                // away the reply still leaves the log complete.
                if (on_reply) on_reply(reply);
            });
    };
    if (delay_ms_ > 0) {
        // The timer uses the caller as its context, so a pending send is skipped if the caller is
        // destroyed first.
        QTimer::singleShot(delay_ms_, this, send);
    } else {
        send();
    }
}

// id_ is copied here so internalId stays readable after the scene window is gone. Each scene
// change signal is forwarded so scripts can connect to the proxy.
ScriptWindow::ScriptWindow(SceneWindow* window, Scene& scene, QObject* parent)
    : QObject(parent), window_(window), scene_(scene), id_(window->id) {
    connect(window, &SceneWindow::captionChanged, this, &ScriptWindow::captionChanged);
    connect(window, &SceneWindow::frameGeometryChanged, this, &ScriptWindow::frameGeometryChanged);
    connect(window, &SceneWindow::clientGeometryChanged, this,
            &ScriptWindow::clientGeometryChanged);
    connect(window, &SceneWindow::minimizedChanged, this, &ScriptWindow::minimizedChanged);
    connect(window, &SceneWindow::closed, this, &ScriptWindow::closed);
}

// window_ is a QPointer and turns null once the scene window is destroyed. After that, reads
// return an empty string, pid 0, an all-zero rect or not minimized.
QString ScriptWindow::caption() const { return window_ ? window_->caption : QString(); }
QString ScriptWindow::resource_class() const {
    return window_ ? window_->resource_class : QString();
}
QString ScriptWindow::desktop_file_name() const {
    return window_ ? window_->desktop_file_name : QString();
}
qint64 ScriptWindow::pid() const { return window_ ? window_->pid : 0; }
QVariantMap ScriptWindow::frame_geometry() const {
    return rect_map(window_ ? window_->frame : Rect{});
}
QVariantMap ScriptWindow::client_geometry() const {
    return rect_map(window_ ? window_->client : Rect{});
}
bool ScriptWindow::minimized() const { return window_ && window_->minimized; }
// Goes through the scene rather than the field; writes after the window is gone are ignored.
void ScriptWindow::set_minimized(bool value) {
    if (window_) scene_.set_minimized(window_, value);
}

ScriptWorkspace::ScriptWorkspace(Scene& scene, QJSEngine& engine, QObject* parent)
    : QObject(parent), scene_(scene), engine_(engine) {
    // Scene signals are re-emitted with the proxy, so scripts only ever receive ScriptWindow
    // objects, or null for a null window.
    connect(&scene, &Scene::windowAdded, this,
            [this](SceneWindow* window) { emit windowAdded(proxy(window)); });
    connect(&scene, &Scene::windowActivated, this,
            [this](SceneWindow* window) { emit windowActivated(proxy(window)); });
    connect(&scene, &Scene::windowsChanged, this, &ScriptWorkspace::windowsChanged);
    connect(&scene, &Scene::screensChanged, this, &ScriptWorkspace::screensChanged);
    connect(&scene, &Scene::virtualScreenGeometryChanged, this,
            &ScriptWorkspace::virtualScreenGeometryChanged);
    connect(&scene, &Scene::currentDesktopChanged, this, &ScriptWorkspace::currentDesktopChanged);
    connect(&scene, &Scene::currentActivityChanged, this, &ScriptWorkspace::currentActivityChanged);
}

ScriptWindow* ScriptWorkspace::proxy(SceneWindow* window) {
    if (!window) return nullptr;
    if (ScriptWindow* known = proxies_.value(window)) return known;
    auto* created = new ScriptWindow(window, scene_, this);
    // The JavaScript collector must not delete a proxy still held in proxies_; the workspace frees
    // it as its parent.
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    proxies_.insert(window, created);
    // The address may be reused by a later window; the proxy keeps its closed window's identity.
    connect(window, &QObject::destroyed, this, [this, window] { proxies_.remove(window); });
    return created;
}

QObject* ScriptWorkspace::active_window() { return proxy(scene_.active()); }

// Null clears activation by passing nullptr to the scene. An object that is not a ScriptWindow, or
// a proxy whose window has closed, is ignored entirely.
void ScriptWorkspace::set_active_window(QObject* window) {
    auto* target = qobject_cast<ScriptWindow*>(window);
    if (window && (!target || !target->scene_window())) return;
    scene_.request_activation(target ? target->scene_window() : nullptr);
}

QJSValue ScriptWorkspace::windowList() {
    const auto& windows = scene_.windows();
    QJSValue list = engine_.newArray(static_cast<uint>(windows.size()));
    for (size_t i = 0; i < windows.size(); ++i) {
        // Each element wraps the cached proxy, so the same window yields the same object across
        // calls.
        list.setProperty(static_cast<quint32>(i), engine_.newQObject(proxy(windows[i])));
    }
    return list;
}

QList<QObject*> ScriptWorkspace::windows() {
    QList<QObject*> list;
    for (SceneWindow* window : scene_.windows()) list.append(proxy(window));
    return list;
}

// Screens are handed out as the scene's own objects, without proxies.
QList<QObject*> ScriptWorkspace::screens() const {
    return {scene_.screens().begin(), scene_.screens().end()};
}

ScriptHost::ScriptHost(int script_id, DBusCaller& caller, QJSEngine& engine, QObject* parent)
    : QObject(parent), script_id_(script_id), caller_(caller), engine_(engine) {}

void ScriptHost::callDBus(const QString& service, const QString& path, const QString& interface,
                          const QString& method, const QJSValue& args) {
    QVariantList values;
    QJsonArray logged;
    // args is the array GLOBALS_SCRIPT sliced from the fifth argument on; if it has no length,
    // nothing is sent.
    const int count = args.property("length").toInt();
    for (int i = 0; i < count; ++i) {
        const QJSValue arg = args.property(static_cast<quint32>(i));
        if (arg.isString()) {
            values.append(arg.toString());
            logged.append(arg.toString());
        } else if (arg.isBool()) {
            values.append(arg.toBool());
            logged.append(arg.toBool());
        } else if (arg.isNumber()) {
            const double number = arg.toNumber();
            // Uses the same whole-number rule as add_argument.
            if (std::floor(number) == number && std::fabs(number) < 2147483648.0) {
                values.append(static_cast<int>(number));
            } else {
                values.append(number);
            }
            logged.append(number);
        } else if (arg.isCallable()) {
            // KWin passes a trailing function the reply; nothing here needs it yet.
            continue;
        } else {
            // Objects, arrays, null and undefined go out through toVariant and are logged in their
            // string form.
            values.append(arg.toVariant());
            logged.append(arg.toString());
        }
    }
    // No reply handler is passed, so the script never learns the result; only the log records it.
    caller_.call({"callDBus", script_id_, service, path, interface, method, values, logged});
}

QObject* ScriptHost::createTimer() {
    // The parent is the host's parent, objects_ for a JavaScript script, so stop() finds the timer
    // and teardown deletes it.
    auto* timer = new QTimer(parent());
    QJSEngine::setObjectOwnership(timer, QJSEngine::CppOwnership);
    return timer;
}

void QmlDBusCall::call() {
    QVariantList values;
    QJsonArray logged;
    for (const QVariant& argument : arguments_) add_argument(argument, values, logged);
    const QQmlEngine* engine = qmlEngine(this);
    // Reads the id that run_declarative stores on its engine; an element with no engine logs -1.
    const int script_id = engine ? engine->property("ostrelScriptId").toInt() : -1;
    kwin_runtime->caller.call(
        {"DBusCall", script_id, service_, path_, interface_, method_, values, logged},
        [self = QPointer<QmlDBusCall>(this)](const QDBusMessage& reply) {
            if (!self) return;
            if (reply.type() == QDBusMessage::ReplyMessage) {
                emit self->finished(reply.arguments());
            } else {
                emit self->failed();
            }
        });
}

void register_kwin_module(Runtime runtime) {
    // The static is initialised only once, so the first call's runtime is kept for the rest of the
    // process and kwin_runtime points at it.
    static Runtime kept = runtime;
    kwin_runtime = &kept;
    qmlRegisterSingletonType<ScriptWorkspace>(
        "org.kde.kwin", 3, 0, "Workspace", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            // QML calls this once per engine; the workspace has no parent and uses that engine for
            // windowList.
            return new ScriptWorkspace(kwin_runtime->scene, *engine, nullptr);
        });
    qmlRegisterType<QmlDBusCall>("org.kde.kwin", 3, 0, "DBusCall");
}

LoadedScript::LoadedScript(int id, QString path, QString name, bool declarative, Runtime runtime)
    : id_(id),
      path_(std::move(path)),
      name_(std::move(name)),
      declarative_(declarative),
      runtime_(runtime) {}

LoadedScript::~LoadedScript() { teardown(); }

void LoadedScript::stop() {
    if (objects_) {
        // Only timers under objects_ are reached, so for a declarative script, which has no
        // objects_, this stops nothing.
        for (QTimer* timer : objects_->findChildren<QTimer*>()) timer->stop();
    }
}

void LoadedScript::teardown() {
    stop();
    // Everything the engine could reach goes first: its signal connections hold engine values.
    objects_.reset();
    engine_.reset();
    // sceneDestroyed is logged only when a declarative root object was actually created.
    if (scene_root_) {
        scene_root_.reset();
        runtime_.log.write({{"event", "sceneDestroyed"}, {"id", id_}});
    }
    // The QML engine goes last, after the root object it created.
    qml_engine_.reset();
}

void LoadedScript::run_declarative() {
    qml_engine_ = std::make_unique<QQmlEngine>();
    // QmlDBusCall::call reads this property to tag its log entries with the script's id.
    qml_engine_->setProperty("ostrelScriptId", id_);
    // Binding and handler errors arrive here rather than on standard error, so the log keeps
    // them next to the calls the scene made.
    qml_engine_->setOutputWarningsToStandardError(false);
    QObject::connect(
        qml_engine_.get(), &QQmlEngine::warnings, qml_engine_.get(),
        [log = &runtime_.log, id = id_](const QList<QQmlError>& warnings) {
            for (const QQmlError& warning : warnings) {
                // Each warning still reaches standard error, with a prefix, besides the log.
                std::fprintf(stderr, "ostrel-desktop: %s\n",
                             warning.toString().toLocal8Bit().constData());
                log->write(
                    {{"event", "sceneWarning"}, {"id", id}, {"message", warning.toString()}});
            }
        });
    QQmlComponent component(qml_engine_.get(),
                            QUrl::fromLocalFile(QFileInfo(path_).absoluteFilePath()));
    // create() runs only for a component without errors; if it still returns null, the error entry
    // below is written.
    if (!component.isError()) scene_root_.reset(component.create());
    if (!scene_root_) {
        QStringList messages;
        for (const QQmlError& error : component.errors()) messages.append(error.toString());
        runtime_.log.write({{"event", "scriptError"},
                            {"id", id_},
                            {"message", messages.join('\n')},
                            {"line", component.errors().value(0).line()}});
    }
}

void LoadedScript::run() {
    // Rerunning first discards the previous engine, objects and timers, so each run starts from a
    // fresh engine.
    teardown();
    if (declarative_) {
        run_declarative();
        return;
    }
    QFile file(path_);
    // An unreadable file is logged without a line member.
    if (!file.open(QIODevice::ReadOnly)) {
        runtime_.log.write({{"event", "scriptError"},
                            {"id", id_},
                            {"message", "cannot read " + path_ + ": " + file.errorString()}});
        return;
    }
    const QString source = QString::fromUtf8(file.readAll());

    engine_ = std::make_unique<QJSEngine>();
    // Gives scripts console.log and its relatives.
    engine_->installExtensions(QJSEngine::ConsoleExtension);
    objects_ = std::make_unique<QObject>();
    auto* workspace = new ScriptWorkspace(runtime_.scene, *engine_, objects_.get());
    auto* host = new ScriptHost(id_, runtime_.caller, *engine_, objects_.get());
    QJSEngine::setObjectOwnership(workspace, QJSEngine::CppOwnership);
    QJSEngine::setObjectOwnership(host, QJSEngine::CppOwnership);

    QJSValue global = engine_->globalObject();
    global.setProperty("workspace", engine_->newQObject(workspace));
    // GLOBALS_SCRIPT evaluates to a function; calling it with the host returns the two wrappers.
    // Only those wrappers become globals, so the host itself stays hidden.
    const QJSValue globals = engine_->evaluate(GLOBALS_SCRIPT).call({engine_->newQObject(host)});
    global.setProperty("callDBus", globals.property("callDBus"));
    global.setProperty("QTimer", globals.property("QTimer"));

    // Passing the path as the file name makes the error's lineNumber refer to the script file.
    const QJSValue result = engine_->evaluate(source, path_);
    if (result.isError()) {
        runtime_.log.write({{"event", "scriptError"},
                            {"id", id_},
                            {"message", result.toString()},
                            {"line", result.property("lineNumber").toInt()}});
    }
}

}  // namespace ostrel::desktop
