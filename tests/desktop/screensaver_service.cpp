/*
 * Serves org.freedesktop.ScreenSaver on the bus from the scene's state. GetActive replies with the
 * scene's lock flag, unless the scenario's "get_active" entry for that call says otherwise. Every
 * Scene::activeChanged is logged and broadcast as an ActiveChanged signal.
 */
#include "screensaver_service.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>

#include "call_log.hpp"
#include "scenario.hpp"
#include "scene.hpp"

namespace ostrel::desktop {

ScreenSaverService::ScreenSaverService(CallLog& log, Scene& scene, QJsonObject setting)
    : log_(log), scene_(scene), spec_(std::move(setting)) {
    // The arguments go out exactly as given, so a scenario can send something other than a single
    // boolean.
    connect(&scene, &Scene::activeChanged, this, [this](const QVariantList& args) {
        QJsonArray logged;
        for (const QVariant& arg : args) logged.append(to_json(arg));
        log_.write({{"event", "ActiveChanged"}, {"args", logged}});
        QDBusMessage signal =
            QDBusMessage::createSignal(SCREENSAVER_PATH, SCREENSAVER_INTERFACE, "ActiveChanged");
        signal.setArguments(args);
        QDBusConnection::sessionBus().send(signal);
    });
}

QString ScreenSaverService::introspect(const QString&) const {
    return R"xml(  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetActive">
      <arg type="b" direction="out"/>
    </method>
    <signal name="ActiveChanged">
      <arg type="b"/>
    </signal>
  </interface>
)xml";
}

bool ScreenSaverService::handleMessage(const QDBusMessage& message,
                                       const QDBusConnection& connection) {
    const QString interface = message.interface();
    // Any other member, or a foreign interface, gets UnknownMethod. An empty interface is
    // accepted.
    if (message.member() != "GetActive" ||
        (!interface.isEmpty() && interface != SCREENSAVER_INTERFACE)) {
        log_.write({{"call", message.member()}, {"path", message.path()}});
        message.setDelayedReply(true);
        connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                                 "No such method " + message.member()));
        return true;
    }
    const int index = get_active_calls_++;
    // The logged result is the scene's lock flag even when the scenario overrides the reply.
    log_.write({{"call", "GetActive"}, {"result", scene_.locked()}});
    const Answer answer = pick_answer(spec_.value("get_active"), index);
    // Read before send_answer because before-reply changes run only after the reply is built. A
    // lock they set goes out as ActiveChanged ahead of this reply but does not change its value.
    const bool locked = scene_.locked();
    send_answer(
        connection, message, answer, [&] { return message.createReply(locked); },
        [this, index] { scene_.on_call("GetActive", index); },
        [this, index] { scene_.on_call("GetActive", index, /*before_reply=*/true); });
    return true;
}

}  // namespace ostrel::desktop
