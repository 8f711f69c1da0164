#include "main/dbus_error.hpp"

namespace ostrel {

std::string dbus_error_message(const sdbus::Error& error) {
    const std::string& name = error.getName();
    // sd-bus reports a call without a reply in time as Timeout when it waited itself and as
    // NoReply with its own wording when the event-loop thread did the waiting.
    if (name == "org.freedesktop.DBus.Error.Timeout" ||
        (name == "org.freedesktop.DBus.Error.NoReply" &&
         error.getMessage() == "Method call timed out")) {
        return "I/O error: timed out";
    }
    return name + ": " + (error.getMessage().empty() ? "no details" : error.getMessage());
}

}  // namespace ostrel
