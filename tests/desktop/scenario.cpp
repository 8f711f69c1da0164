/*
 * Turns a scenario's JSON into the answers of faked D-Bus methods, and received arguments back
 * into JSON. pick_answer chooses the scenario object for one call index. to_dbus_value and
 * to_dbus_map build typed D-Bus arguments from JSON, and to_json flattens received arguments for
 * the call log. send_answer then replies as the chosen Answer says, running the caller's hooks
 * around the send.
 */
#include "scenario.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QJsonArray>
#include <QTimer>
#include <cmath>
#include <stdexcept>

namespace ostrel::desktop {

namespace {

// A missing "calls" matches every call, a number matches only that index, and an array matches if
// any element equals it. Any other value, such as a string, reads as an empty array and matches
// nothing. Non-numeric elements read as -1.
bool applies_to(const QJsonObject& candidate, int call_index) {
    const QJsonValue calls = candidate.value("calls");
    if (calls.isUndefined()) return true;
    if (calls.isDouble()) return calls.toInt() == call_index;
    for (const QJsonValue& index : calls.toArray()) {
        if (index.toInt(-1) == call_index) return true;
    }
    return false;
}

// The presence of "error" alone makes the answer an error. "no_reply" and "delay_ms" default to
// false and 0.
Answer answer_from(const QJsonObject& setting) {
    Answer answer;
    answer.setting = setting;
    if (setting.contains("error")) {
        answer.is_error = true;
        answer.error_name = setting.value("error").toString();
        answer.error_message = setting.value("message").toString();
    }
    answer.no_reply = setting.value("no_reply").toBool(false);
    answer.delay_ms = setting.value("delay_ms").toInt(0);
    return answer;
}

}  // namespace

// An array is searched in order and its non-object entries are skipped. When nothing applies, the
// result has no error, no delay and an empty setting, and callers test that empty setting to tell
// "no entry" from an explicit one.
Answer pick_answer(const QJsonValue& setting, int call_index) {
    if (setting.isObject()) {
        const QJsonObject object = setting.toObject();
        if (applies_to(object, call_index)) return answer_from(object);
    } else if (setting.isArray()) {
        for (const QJsonValue& candidate : setting.toArray()) {
            if (candidate.isObject() && applies_to(candidate.toObject(), call_index)) {
                return answer_from(candidate.toObject());
            }
        }
    }
    return {};
}

QVariant to_dbus_value(const QJsonValue& value, const QString& type) {
    // Strings are parsed as numbers, so {"type": "u", "value": "42"} and 42 both give uint 42. A
    // string that does not parse gives 0.
    const double number = value.isString() ? value.toString().toDouble() : value.toDouble();
    if (type == "u") return QVariant::fromValue(static_cast<uint>(number));
    if (type == "i") return QVariant::fromValue(static_cast<int>(number));
    if (type == "x") return QVariant::fromValue(static_cast<qlonglong>(number));
    if (type == "t") return QVariant::fromValue(static_cast<qulonglong>(number));
    if (type == "n") return QVariant::fromValue(static_cast<short>(number));
    if (type == "q") return QVariant::fromValue(static_cast<ushort>(number));
    if (type == "y") return QVariant::fromValue(static_cast<uchar>(number));
    if (type == "d") return QVariant::fromValue(number);
    if (type == "b") return QVariant::fromValue(value.isBool() ? value.toBool() : number != 0);
    if (type == "s") {
        if (value.isString()) return value.toString();
        if (value.isBool()) return QString(value.toBool() ? "true" : "false");
        // Uses up to 17 significant digits, so 3 becomes "3" and 0.1 becomes
        // "0.10000000000000001".
        return QString::number(number, 'g', 17);
    }
    if (type == "o") return QVariant::fromValue(QDBusObjectPath(value.toString()));
    if (type == "g") return QVariant::fromValue(QDBusSignature(value.toString()));
    if (type == "as") return value.toVariant().toStringList();
    // The inner value goes through the untyped overload. {"type": "v", "value": 5} carries an int
    // 5, and a nested typed object sets the inner type.
    if (type == "v") return QVariant::fromValue(QDBusVariant(to_dbus_value(value)));
    throw std::invalid_argument("unsupported D-Bus type in scenario: " + type.toStdString());
}

QVariant to_dbus_value(const QJsonValue& value) {
    if (value.isObject() && value.toObject().contains("type")) {
        const QJsonObject typed = value.toObject();
        return to_dbus_value(typed.value("value"), typed.value("type").toString());
    }
    if (value.isString()) return value.toString();
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Whole numbers inside the int range become int, such as 7. Values like 2.5 and 3e9 stay
        // double. Arrays, null and objects without "type" throw below.
        if (std::floor(number) == number && std::fabs(number) < 2147483648.0) {
            return static_cast<int>(number);
        }
        return number;
    }
    throw std::invalid_argument("unsupported value in scenario map");
}

QVariantMap to_dbus_map(const QJsonObject& object) {
    QVariantMap map;
    // One unconvertible entry throws out of the whole map, so callers catch std::invalid_argument.
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), to_dbus_value(*it));
    return map;
}

QJsonValue to_json(const QVariant& value) {
    // Variants are unwrapped recursively so the log shows the value inside.
    if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        return to_json(value.value<QDBusVariant>().variant());
    }
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::Double:
            // Every integer width is logged as a JSON number.
            return value.toDouble();
        case QMetaType::QString:
            return value.toString();
        case QMetaType::QStringList:
            return QJsonArray::fromStringList(value.toStringList());
        default:
            break;
    }
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        // Structured values still in marshalled form are logged only by their signature, such as
        // "<a{sv}>".
        return QString("<%1>").arg(value.value<QDBusArgument>().currentSignature());
    }
    return QString("<%1>").arg(value.typeName());
}

void send_answer(const QDBusConnection& connection, const QDBusMessage& call, const Answer& answer,
                 const std::function<QDBusMessage()>& make_reply,
                 const std::function<void()>& after, const std::function<void()>& before) {
    // Marks the call as answered later, so Qt-DBus sends no automatic reply. The only reply is the
    // one sent here, either now or from the timer.
    call.setDelayedReply(true);
    if (answer.no_reply) {
        if (before) before();
        if (after) after();
        return;
    }
    // The reply is built at once, before any delay, so make_reply may capture the handler's locals
    // by reference.
    QDBusMessage reply = answer.is_error
                             ? call.createErrorReply(answer.error_name, answer.error_message)
                             : make_reply();
    if (!answer.is_error && answer.setting.contains("extra")) {
        QVariantList arguments = reply.arguments();
        // Each extra goes through the untyped to_dbus_value. [{"type": "u", "value": 1}, "x"]
        // appends a uint 1 and a string.
        for (const QJsonValue& extra : answer.setting.value("extra").toArray()) {
            arguments.append(to_dbus_value(extra));
        }
        reply.setArguments(arguments);
    }
    // The lambda holds copies of the connection, reply and hooks, so it can outlive this call
    // while it waits in a timer.
    auto send = [connection, reply, after, before] {
        if (before) before();
        connection.send(reply);
        if (after) after();
    };
    if (answer.delay_ms <= 0) {
        send();
        return;
    }
    // The application object is the timer's context, so a pending reply is dropped if the
    // application is destroyed first.
    QTimer::singleShot(answer.delay_ms, QCoreApplication::instance(), send);
}

}  // namespace ostrel::desktop
