/*
 * Serves the test control interface as a virtual D-Bus object. handleMessage routes each call by
 * member name and signature to apply, advance_clock or grab, and each of these sends its own reply
 * or error. Replies are delayed so that AdvanceClock can answer on a later event-loop turn. The
 * log, scene and clock are references that the caller must keep alive for the object's whole life.
 */
#include "control_service.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

#include "animation_clock.hpp"
#include "call_log.hpp"
#include "scene.hpp"

namespace ostrel::desktop {

ControlService::ControlService(CallLog& log, Scene& scene, AnimationClock& clock)
    : log_(log), scene_(scene), clock_(clock) {
    // Without this registration the QList<QByteArray> in Grab's reply could not be marshalled as
    // aay.
    qDBusRegisterMetaType<QList<QByteArray>>();
}

QString ControlService::introspect(const QString&) const {
    return R"xml(  <interface name="org.ostrel.Control">
    <method name="Apply">
      <arg name="change" type="s" direction="in"/>
    </method>
    <method name="AdvanceClock">
      <arg name="ms" type="u" direction="in"/>
    </method>
    <method name="Grab">
      <arg name="windows" type="s" direction="out"/>
      <arg name="pixels" type="aay" direction="out"/>
    </method>
  </interface>
)xml";
}

bool ControlService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // Every reply is marked delayed because each handler sends its own, possibly later. Returning
    // true claims every message, so an unknown member or a wrong signature gets only the
    // UnknownMethod error.
    message.setDelayedReply(true);
    const QString member = message.member();
    const QString signature = message.signature();
    if (member == "Apply" && signature == "s") {
        apply(message, connection);
    } else if (member == "AdvanceClock" && signature == "u") {
        advance_clock(message, connection);
    } else if (member == "Grab" && signature.isEmpty()) {
        grab(message, connection);
    } else {
        connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                                 "Apply(s), AdvanceClock(u) and Grab() only"));
    }
    return true;
}

void ControlService::apply(const QDBusMessage& message, const QDBusConnection& connection) {
    QJsonParseError parse_error{};
    const QJsonDocument change =
        QJsonDocument::fromJson(message.arguments().at(0).toString().toUtf8(), &parse_error);
    // Malformed text and JSON that parses to an array or a scalar are both refused with
    // InvalidChange.
    if (!change.isObject()) {
        connection.send(message.createErrorReply(
            "org.ostrel.Error.InvalidChange", "not a JSON object: " + parse_error.errorString()));
        return;
    }
    // The change is logged before the scene sees it, so a change the scene rejects still appears
    // in the log.
    log_.write({{"event", "change"}, {"change", change.object()}, {"live", true}});
    try {
        // The scene reports a bad change with std::invalid_argument, which becomes the same
        // InvalidChange error; no other exception is caught here.
        scene_.apply(change.object());
    } catch (const std::invalid_argument& error) {
        connection.send(message.createErrorReply("org.ostrel.Error.InvalidChange", error.what()));
        return;
    }
    connection.send(message.createReply());
}

void ControlService::advance_clock(const QDBusMessage& message, const QDBusConnection& connection) {
    if (!clock_.held()) {
        connection.send(message.createErrorReply("org.ostrel.Error.ClockNotHeld",
                                                 "the scenario's clock runs freely"));
        return;
    }
    const qint64 ms = message.arguments().at(0).toUInt();
    log_.write({{"call", "AdvanceClock"}, {"ms", ms}});
    // Qt starts an animation on the event loop's next turn; whatever the scene started before
    // this call came in must be running when the step is taken, or it would miss the step.
    QTimer::singleShot(0, this, [this, message, connection, ms] {
        clock_.advance_by(ms);
        // The reply goes out only after advance_by has returned, so the caller sees the stepped
        // values.
        connection.send(message.createReply());
    });
}

void ControlService::grab(const QDBusMessage& message, const QDBusConnection& connection) {
    std::vector<QQuickWindow*> windows;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* quick = qobject_cast<QQuickWindow*>(window)) windows.push_back(quick);
    }
    // The sort by (x, y) gives an order independent of creation; for example (0,10) comes before
    // (0,50). std::sort is not stable, so two windows at the same position come out in no fixed
    // order.
    std::sort(windows.begin(), windows.end(), [](const QQuickWindow* a, const QQuickWindow* b) {
        return std::pair(a->x(), a->y()) < std::pair(b->x(), b->y());
    });
    QJsonArray described;
    QList<QByteArray> pixels;
    for (QQuickWindow* window : windows) {
        described.append(QJsonObject{{"x", window->x()},
                                     {"y", window->y()},
                                     {"width", window->width()},
                                     {"height", window->height()},
                                     {"visible", window->isVisible()}});
        // A hidden window is still described but gets an empty pixel array, which keeps the two
        // reply lists aligned index for index.
        if (!window->isVisible()) {
            pixels.append(QByteArray());
            continue;
        }
        // The conversion gives every grab the same byte layout. The whole buffer is sent as is,
        // bytesPerLine times the image height.
        const QImage image =
            window->grabWindow().convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        pixels.append(QByteArray(reinterpret_cast<const char*>(image.constBits()),
                                 static_cast<qsizetype>(image.sizeInBytes())));
    }
    log_.write({{"call", "Grab"}, {"windows", described}});
    connection.send(message.createReply(
        {QString::fromUtf8(QJsonDocument(described).toJson(QJsonDocument::Compact)),
         QVariant::fromValue(pixels)}));
}

}  // namespace ostrel::desktop
