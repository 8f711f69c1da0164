#include "script_runtime.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QTimer>
#include <cmath>

#include "call_log.hpp"

namespace ostrel::desktop {

namespace {

QVariantMap rect_map(const Rect& rect) {
    return {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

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

DBusCaller::DBusCaller(CallLog& log, const QJsonObject& knobs)
    : log_(log), delay_ms_(knobs.value("delay_ms").toInt(0)), drop_(knobs.value("drop").toBool()) {}

void DBusCaller::call(int script_id, const QString& service, const QString& path,
                      const QString& interface, const QString& method, const QVariantList& args,
                      const QJsonArray& logged_args) {
    const int seq = next_seq_++;
    QJsonObject entry{{"call", "callDBus"}, {"seq", seq},         {"script", script_id},
                      {"service", service}, {"path", path},       {"interface", interface},
                      {"method", method},   {"args", logged_args}};
    if (drop_) {
        entry.insert("outcome", "dropped");
        log_.write(entry);
        return;
    }
    log_.write(entry);
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    auto send = [this, seq, message] {
        auto* watcher =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, seq](QDBusPendingCallWatcher* done) {
                    log_.write({{"event", "callDBusOutcome"},
                                {"seq", seq},
                                {"outcome", outcome_of(done->reply())}});
                    done->deleteLater();
                });
    };
    if (delay_ms_ > 0) {
        QTimer::singleShot(delay_ms_, this, send);
    } else {
        send();
    }
}

ScriptWindow::ScriptWindow(SceneWindow* window, Scene& scene, QObject* parent)
    : QObject(parent), window_(window), scene_(scene), id_(window->id) {
    connect(window, &SceneWindow::captionChanged, this, &ScriptWindow::captionChanged);
    connect(window, &SceneWindow::frameGeometryChanged, this, &ScriptWindow::frameGeometryChanged);
    connect(window, &SceneWindow::clientGeometryChanged, this,
            &ScriptWindow::clientGeometryChanged);
    connect(window, &SceneWindow::minimizedChanged, this, &ScriptWindow::minimizedChanged);
    connect(window, &SceneWindow::closed, this, &ScriptWindow::closed);
}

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
void ScriptWindow::set_minimized(bool value) {
    if (window_) scene_.set_minimized(window_, value);
}

ScriptWorkspace::ScriptWorkspace(Scene& scene, QJSEngine& engine, QObject* parent)
    : QObject(parent), scene_(scene), engine_(engine) {
    connect(&scene, &Scene::windowAdded, this,
            [this](SceneWindow* window) { emit windowAdded(proxy(window)); });
    connect(&scene, &Scene::windowActivated, this,
            [this](SceneWindow* window) { emit windowActivated(proxy(window)); });
}

ScriptWindow* ScriptWorkspace::proxy(SceneWindow* window) {
    if (!window) return nullptr;
    if (ScriptWindow* known = proxies_.value(window)) return known;
    auto* created = new ScriptWindow(window, scene_, this);
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    proxies_.insert(window, created);
    // The address may be reused by a later window; the proxy keeps its closed window's identity.
    connect(window, &QObject::destroyed, this, [this, window] { proxies_.remove(window); });
    return created;
}

QObject* ScriptWorkspace::active_window() { return proxy(scene_.active()); }

void ScriptWorkspace::set_active_window(QObject* window) {
    auto* target = qobject_cast<ScriptWindow*>(window);
    if (window && (!target || !target->scene_window())) return;
    scene_.request_activation(target ? target->scene_window() : nullptr);
}

QJSValue ScriptWorkspace::windowList() {
    const auto& windows = scene_.windows();
    QJSValue list = engine_.newArray(static_cast<uint>(windows.size()));
    for (size_t i = 0; i < windows.size(); ++i) {
        list.setProperty(static_cast<quint32>(i), engine_.newQObject(proxy(windows[i])));
    }
    return list;
}

ScriptHost::ScriptHost(int script_id, DBusCaller& caller, QJSEngine& engine, QObject* parent)
    : QObject(parent), script_id_(script_id), caller_(caller), engine_(engine) {}

void ScriptHost::callDBus(const QString& service, const QString& path, const QString& interface,
                          const QString& method, const QJSValue& args) {
    QVariantList values;
    QJsonArray logged;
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
            values.append(arg.toVariant());
            logged.append(arg.toString());
        }
    }
    caller_.call(script_id_, service, path, interface, method, values, logged);
}

QObject* ScriptHost::createTimer() {
    auto* timer = new QTimer(parent());
    QJSEngine::setObjectOwnership(timer, QJSEngine::CppOwnership);
    return timer;
}

LoadedScript::LoadedScript(int id, QString path, QString name, bool declarative, Runtime runtime)
    : id_(id),
      path_(std::move(path)),
      name_(std::move(name)),
      declarative_(declarative),
      runtime_(runtime) {}

LoadedScript::~LoadedScript() { teardown(); }

void LoadedScript::teardown() {
    if (objects_) {
        for (QTimer* timer : objects_->findChildren<QTimer*>()) timer->stop();
    }
    // Everything the engine could reach goes first: its signal connections hold engine values.
    objects_.reset();
    engine_.reset();
}

void LoadedScript::run() {
    teardown();
    if (declarative_) {
        // Declarative scripts are only recorded until the overlay's QML engine exists.
        return;
    }
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        runtime_.log.write({{"event", "scriptError"},
                            {"id", id_},
                            {"message", "cannot read " + path_ + ": " + file.errorString()}});
        return;
    }
    const QString source = QString::fromUtf8(file.readAll());

    engine_ = std::make_unique<QJSEngine>();
    engine_->installExtensions(QJSEngine::ConsoleExtension);
    objects_ = std::make_unique<QObject>();
    auto* workspace = new ScriptWorkspace(runtime_.scene, *engine_, objects_.get());
    auto* host = new ScriptHost(id_, runtime_.caller, *engine_, objects_.get());
    QJSEngine::setObjectOwnership(workspace, QJSEngine::CppOwnership);
    QJSEngine::setObjectOwnership(host, QJSEngine::CppOwnership);

    QJSValue global = engine_->globalObject();
    global.setProperty("workspace", engine_->newQObject(workspace));
    const QJSValue globals = engine_->evaluate(GLOBALS_SCRIPT).call({engine_->newQObject(host)});
    global.setProperty("callDBus", globals.property("callDBus"));
    global.setProperty("QTimer", globals.property("QTimer"));

    const QJSValue result = engine_->evaluate(source, path_);
    if (result.isError()) {
        runtime_.log.write({{"event", "scriptError"},
                            {"id", id_},
                            {"message", result.toString()},
                            {"line", result.property("lineNumber").toInt()}});
    }
}

}  // namespace ostrel::desktop
