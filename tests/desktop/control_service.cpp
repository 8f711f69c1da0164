#include "control_service.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

#include "call_log.hpp"
#include "scene.hpp"

namespace ostrel::desktop {

QString ControlService::introspect(const QString&) const {
    return R"xml(  <interface name="org.ostrel.Control">
    <method name="Apply">
      <arg name="change" type="s" direction="in"/>
    </method>
  </interface>
)xml";
}

bool ControlService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    message.setDelayedReply(true);
    if (message.member() != "Apply" || message.signature() != "s") {
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, "Apply(s) only"));
        return true;
    }
    QJsonParseError parse_error{};
    const QJsonDocument change =
        QJsonDocument::fromJson(message.arguments().at(0).toString().toUtf8(), &parse_error);
    if (!change.isObject()) {
        connection.send(message.createErrorReply(
            "org.ostrel.Error.InvalidChange", "not a JSON object: " + parse_error.errorString()));
        return true;
    }
    log_.write({{"event", "change"}, {"change", change.object()}, {"live", true}});
    try {
        scene_.apply(change.object());
    } catch (const std::invalid_argument& error) {
        connection.send(message.createErrorReply("org.ostrel.Error.InvalidChange", error.what()));
        return true;
    }
    connection.send(message.createReply());
    return true;
}

}  // namespace ostrel::desktop
