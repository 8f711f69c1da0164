#include "main/dbus_error.hpp"

#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {

// sd-bus reports a call of ours that got no reply in time as Timeout, in the system's words for
// ETIMEDOUT, when it waited itself, and as NoReply, in its own words, when the event-loop thread
// did the waiting. A peer may send an error of either name itself, which is no time-out of ours:
// only the words tell the two apart.
bool is_local_timeout(const sdbus::Error& error) {
    const std::string& name = error.getName();
    const std::string& message = error.getMessage();
    return (name == "org.freedesktop.DBus.Error.Timeout" && message == std::strerror(ETIMEDOUT)) ||
           (name == "org.freedesktop.DBus.Error.NoReply" && message == "Method call timed out");
}

}  // namespace

std::string dbus_error_message(const sdbus::Error& error) {
    if (is_local_timeout(error)) {
        return "I/O error: timed out";
    }
    return error.getName() + ": " +
           (error.getMessage().empty() ? "no details" : error.getMessage());
}

}  // namespace ostrel
