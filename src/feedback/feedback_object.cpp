#include "feedback/feedback_object.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "feedback/feedback_event.hpp"
#include "main/dbus_error.hpp"
#include "main/output.hpp"

namespace ostrel {

FeedbackObject::FeedbackObject(Connection& connection, std::string kwin,
                               CommandQueue::Receiver commands, Channel<DoneNotice>::Sender done)
    : BusObject(connection, FEEDBACK_OBJECT_PATH, std::move(kwin)),
      commands_(std::move(commands)),
      done_(std::move(done)) {
    dbus_call([&] {
        object()
            .registerMethod("Next")
            .onInterface(FEEDBACK_INTERFACE)
            .implementedAs(
                [this](sdbus::Result<std::string>&& result) { next(std::move(result)); });
        object()
            .registerMethod("Event")
            .onInterface(FEEDBACK_INTERFACE)
            .withInputParamNames("value")
            .implementedAs([this](sdbus::Result<>&& result, std::string value) {
                event(std::move(result), value);
            });
        object().finishRegistration();
    });
}

void FeedbackObject::next(sdbus::Result<std::string>&& result) {
    if (!accept_caller(result)) {
        return;
    }
    // The call may stay pending until a feeder brings a text, and is then answered on that
    // feeder's thread.
    auto pending = std::make_shared<sdbus::Result<std::string>>(std::move(result));
    commands_.receive([pending](std::optional<std::string> text) {
        if (text && text->find('\0') != std::string::npos) {
            // A D-Bus string cannot carry a NUL: the command is lost, the call fails, and the
            // overlay ends rather than acting on a cut-down text.
            answer_error(*pending, "org.freedesktop.DBus.Error.Failed",
                         "Command text holds a NUL byte, which a D-Bus string cannot carry");
            return;
        }
        answer(*pending, text ? *text : std::string(CLOSE_COMMAND));
    });
}

void FeedbackObject::event(sdbus::Result<>&& result, const std::string& value) {
    if (!accept_caller(result)) {
        return;
    }
    const std::optional<Event> event = parse_event(value);
    if (!event) {
        answer_error(result, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid feedback event");
        return;
    }
    {
        // Held until the notice is offered, so that the done line is out before the command
        // can go on and print anything after it.
        std::lock_guard guard(stdout_lock());
        // The reader of our output may have gone; the line is then lost and nothing else
        // changes.
        (void)write_all(STDOUT_FILENO, event_line(*event));
        if (event->kind == Event::Kind::DONE) {
            // A notice already waiting, or a command that stopped waiting, drops this one.
            (void)done_.try_send(DoneNotice{});
        }
    }
    answer(result);
}

}  // namespace ostrel
