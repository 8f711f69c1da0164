/*
 * Simulates the window manager's scripting D-Bus service as one virtual object that owns the
 * /Scripting path and every /Scripting/Script<id> path below it. handleMessage routes each call by
 * path, interface and member. The root path handles introspection, loading and unloading. Numbered
 * child paths accept only introspection and run. Each handled call is written to the call log, and
 * the reply is chosen by pick_answer from that method's section of the JSON setting, using the
 * per-method count from next_index. send_answer sends it, along with a callback that reports the
 * call to the scene. Loaded scripts live in scripts_ by id; unloaded ones sit in retired_ until
 * the event loop next runs.
 */
#include "scripting_service.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QTimer>

#include "call_log.hpp"
#include "scenario.hpp"
#include "scene.hpp"

namespace ostrel::desktop {

namespace {

// The id follows the prefix with nothing in between, so "/Scripting/Script3" gives id 3.
constexpr const char* SCRIPT_PREFIX = "/Scripting/Script";

// loadDeclarativeScript is listed only when declarative is true, which matches handleMessage
// refusing that method when the setting is false.
QString scripting_fragment(bool declarative) {
    QString methods = R"xml(    <method name="loadScript">
      <arg name="filePath" type="s" direction="in"/>
      <arg name="pluginName" type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
)xml";
    if (declarative) {
        methods += R"xml(    <method name="loadDeclarativeScript">
      <arg name="filePath" type="s" direction="in"/>
      <arg name="pluginName" type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
)xml";
    }
    methods += R"xml(    <method name="unloadScript">
      <arg name="pluginName" type="s" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
)xml";
    // The result is only the interface element; document() adds the node wrapper when a full
    // introspection reply is needed.
    return "  <interface name=\"org.kde.kwin.Scripting\">\n" + methods + "  </interface>\n";
}

constexpr const char* SCRIPT_FRAGMENT = R"xml(  <interface name="org.kde.kwin.Script">
    <method name="run"/>
    <method name="stop"/>
  </interface>
)xml";

// Wraps interface fragments in the D-Bus introspection doctype and a single node element.
QString document(const QString& body) {
    return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n" +
           body + "</node>\n";
}

// Marking the reply as delayed stops QtDBus from sending its own automatic reply, so the error
// sent here is the only answer to the call.
void reply_error(const QDBusMessage& message, const QDBusConnection& connection,
                 QDBusError::ErrorType type, const QString& text) {
    message.setDelayedReply(true);
    connection.send(message.createErrorReply(type, text));
}

}  // namespace

ScriptingService::ScriptingService(CallLog& log, Scene& scene, QJsonObject setting, DBusCaller& caller)
    : log_(log), scene_(scene), spec_(std::move(setting)), caller_(caller) {}

ScriptingService::~ScriptingService() = default;

// QDBusVirtualObject asks for interface fragments only. Child paths get the script interface and
// every other path gets the scripting one, with "declarative" taken as true when the key is
// absent.
QString ScriptingService::introspect(const QString& path) const {
    if (path.startsWith(SCRIPT_PREFIX)) return SCRIPT_FRAGMENT;
    return scripting_fragment(spec_.value("declarative").toBool(true));
}

// Every branch returns true, so any message on these paths counts as handled; unknown members,
// interfaces and objects get an error reply rather than falling through.
bool ScriptingService::handleMessage(const QDBusMessage& message,
                                     const QDBusConnection& connection) {
    const QString path = message.path();
    const QString interface = message.interface();
    const QString member = message.member();
    // Computed once because introspection is accepted both on the root and on script paths.
    const bool introspect_call_ =
        interface == "org.freedesktop.DBus.Introspectable" && member == "Introspect";

    if (path == SCRIPTING_PATH) {
        if (introspect_call_) {
            introspect_call(message, connection);
        } else if (interface.isEmpty() || interface == "org.kde.kwin.Scripting") {
            if (member == "loadScript") {
                load(message, connection, false);
            } else if (member == "loadDeclarativeScript" &&
                       spec_.value("declarative").toBool(true)) {
                load(message, connection, true);
            } else if (member == "unloadScript") {
                unload(message, connection);
            } else {
                log_.write({{"call", member}, {"path", path}});
                reply_error(message, connection, QDBusError::UnknownMethod,
                            "No such method " + member);
            }
        } else {
            log_.write({{"call", member}, {"interface", interface}, {"path", path}});
            reply_error(message, connection, QDBusError::UnknownInterface,
                        "No such interface " + interface);
        }
        return true;
    }

    // A path without the prefix leaves numeric false. "/Scripting/Scriptx" also fails toInt, and
    // "/Scripting/Script7" with no script 7 fails the lookup; all of these get UnknownObject.
    bool numeric = false;
    const int id = path.startsWith(SCRIPT_PREFIX)
                       ? path.mid(static_cast<qsizetype>(strlen(SCRIPT_PREFIX))).toInt(&numeric)
                       : -1;
    if (!numeric || !scripts_.count(id)) {
        log_.write({{"call", member}, {"path", path}});
        reply_error(message, connection, QDBusError::UnknownObject, "No such object " + path);
        return true;
    }
    // Script paths answer introspection with the fixed fragment and never consult the "introspect"
    // setting, unlike the root path.
    if (introspect_call_) {
        log_.write({{"call", "Introspect"}, {"path", path}});
        message.setDelayedReply(true);
        connection.send(message.createReply(document(SCRIPT_FRAGMENT)));
    } else if ((interface.isEmpty() || interface == "org.kde.kwin.Script") && member == "run") {
        run(id, message, connection);
    } else {
        log_.write({{"call", member}, {"path", path}});
        reply_error(message, connection, QDBusError::UnknownMethod, "No such method " + member);
    }
    return true;
}

void ScriptingService::introspect_call(const QDBusMessage& message,
                                       const QDBusConnection& connection) {
    log_.write({{"call", "Introspect"}, {"path", message.path()}});
    // A "text" key in the chosen answer replaces the generated document, so a scene can return
    // malformed or unexpected introspection data.
    const Answer answer = pick_answer(spec_.value("introspect"), next_index("Introspect"));
    const QString text =
        answer.setting.contains("text")
            ? answer.setting.value("text").toString()
            : document(scripting_fragment(spec_.value("declarative").toBool(true)));
    send_answer(connection, message, answer, [&] { return message.createReply(text); });
}

void ScriptingService::load(const QDBusMessage& message, const QDBusConnection& connection,
                            bool declarative) {
    const QString method = message.member();
    // The signature check guarantees that at(0) and at(1) below exist and hold strings.
    if (message.signature() != "ss") {
        log_.write({{"call", method}, {"signature", message.signature()}});
        reply_error(message, connection, QDBusError::InvalidArgs,
                    "Unexpected arguments " + message.signature());
        return;
    }
    const QString path = message.arguments().at(0).toString();
    const QString name = message.arguments().at(1).toString();
    QJsonObject entry{{"call", method}, {"path", path}, {"name", name}};
    // The file is read at call time so the log holds exactly what the caller wrote; an unreadable
    // path is logged with null content.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        entry.insert("content", QString::fromUtf8(file.readAll()));
    } else {
        entry.insert("content", QJsonValue::Null);
    }

    // loadScript and loadDeclarativeScript keep separate counters and read separate setting
    // sections, "load" and "load_declarative".
    const int index = next_index(method);
    const Answer answer =
        pick_answer(spec_.value(declarative ? "load_declarative" : "load"), index);
    int id = -1;
    // An explicit "result" wins and registers no script, even when it looks like a valid id. An
    // error answer without one leaves id at -1. Otherwise ids are handed out from 0 upward.
    if (answer.setting.contains("result")) {
        id = answer.setting.value("result").toInt();
    } else if (!answer.is_error) {
        id = next_id_++;
        scripts_[id] = std::make_unique<LoadedScript>(id, path, name, declarative,
                                                      Runtime{log_, scene_, caller_});
    }
    entry.insert("id", id);
    log_.write(entry);
    send_answer(
        connection, message, answer, [&] { return message.createReply(id); },
        [this, method, index] { scene_.on_call(method, index); });
}

void ScriptingService::unload(const QDBusMessage& message, const QDBusConnection& connection) {
    // value(0) yields an empty name when the argument is missing, rather than indexing past the
    // end.
    const QString name = message.arguments().value(0).toString();
    bool unloaded = false;
    // Every script with a matching name is removed, so scripts loaded twice under one name all go
    // together.
    for (auto it = scripts_.begin(); it != scripts_.end();) {
        if (it->second->name() == name) {
            it->second->stop();
            retired_.push_back(std::move(it->second));
            it = scripts_.erase(it);
            unloaded = true;
        } else {
            ++it;
        }
    }
    log_.write({{"call", "unloadScript"}, {"name", name}, {"result", unloaded}});
    // A zero-delay single shot clears retired_ after the current handler has returned; scripts
    // retired by a later unload before it fires are cleared in the same pass.
    if (unloaded) QTimer::singleShot(0, this, [this] { retired_.clear(); });
    // The scripts are already gone by this point, so unloading happens whatever answer the setting
    // picks, including an error.
    const int index = next_index("unloadScript");
    const Answer answer = pick_answer(spec_.value("unload"), index);
    send_answer(
        connection, message, answer, [&] { return message.createReply(unloaded); },
        [this, index] { scene_.on_call("unloadScript", index); });
}

// handleMessage has already checked that id is in scripts_, so at() finds it. The scene hears of
// the run before the script is evaluated. "evaluate" defaults to true, and an error answer skips
// evaluation.
void ScriptingService::run(int id, const QDBusMessage& message, const QDBusConnection& connection) {
    const int index = next_index("run");
    log_.write({{"call", "run"}, {"id", id}});
    const Answer answer = pick_answer(spec_.value("run"), index);
    scene_.on_run(index);
    if (!answer.is_error && answer.setting.value("evaluate").toBool(true)) {
        scripts_.at(id)->run();
    }
    send_answer(
        connection, message, answer, [&] { return message.createReply(); },
        [this, index] { scene_.on_call("run", index); });
}

}  // namespace ostrel::desktop
