#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <functional>

namespace ostrel::desktop {

// How one method call is answered. A scenario gives it as an object, or as an array of objects
// of which the first whose "calls" list holds the call's index (0-based, per method) applies;
// an object without "calls" applies to every call.
struct Answer {
    bool is_error = false;
    QString error_name;
    QString error_message;
    bool no_reply = false;
    int delay_ms = 0;
    QJsonObject setting;  // the chosen object, for the method's own knobs ("result", "value", ...)
};

// Returns the answer for call number call_index, or nullopt-like default (setting empty) when the
// scenario has nothing for it.
Answer pick_answer(const QJsonValue& setting, int call_index);

// A JSON value as a D-Bus value of the given signature ("u", "i", "s", "as", ...).
// Throws std::invalid_argument for a type it cannot build.
QVariant to_dbus_value(const QJsonValue& value, const QString& type);
// {"type": T, "value": V} as to_dbus_value(V, T); a bare string, bool or number as s, b, i or d.
QVariant to_dbus_value(const QJsonValue& value);
QVariantMap to_dbus_map(const QJsonObject& object);

// A value that arrived over D-Bus, for the call log.
QJsonValue to_json(const QVariant& value);

// Sends the reply that `answer` asks for: nothing at all, an error, or make_reply() with the
// answer's "extra" values after its own arguments, possibly late. `before` runs right before the
// reply goes (the reply is made first), `after` once it has gone; both at once when there is
// none to send.
void send_answer(const QDBusConnection& connection, const QDBusMessage& call, const Answer& answer,
                 const std::function<QDBusMessage()>& make_reply,
                 const std::function<void()>& after = {}, const std::function<void()>& before = {});

}  // namespace ostrel::desktop
