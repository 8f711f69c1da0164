/*
 * Checks over D-Bus whether KWin can capture windows for this program and whether its scripting
 * service offers declarative scripts. check_capture_ready first reads the screenshot service's
 * Version property, then sends a CaptureWindow request for a handle that names no window and reads
 * the answer. Only the service's invalid-window error counts as ready; any other D-Bus error, or a
 * successful capture, is reported as a CommandError. feedback_available only introspects the
 * scripting object and turns every failure into false.
 */
#include "main/readiness.hpp"

#include <fcntl.h>

#include <map>
#include <string>

#include "main/command_error.hpp"
#include "main/dbus_error.hpp"
#include "main/dbus_reply.hpp"
#include "main/os_error.hpp"
#include "main/screenshot_service.hpp"
#include "main/unique_fd.hpp"

namespace ostrel {
namespace {

// A handle that names no window: the service's invalid-window error is the one answer
// that proves it would capture for us.
constexpr const char* PROBE_WINDOW_HANDLE = "vantor-permission-check-not-a-window";
// An error with exactly this name proves the call got past the permission check to the window
// lookup, so capturing is allowed.
constexpr const char* READY_ERROR_NAME = "org.kde.KWin.ScreenShot2.Error.InvalidWindow";
// The introspection XML carries a method element with this attribute when loadDeclarativeScript
// exists.
constexpr std::string_view DECLARATIVE_SCRIPT_MARKER = R"(name="loadDeclarativeScript")";

std::uint32_t read_screenshot_version(sdbus::IProxy& screenshot) {
    const auto version =
        call_for<sdbus::Variant>(screenshot, "org.freedesktop.DBus.Properties", "Get",
                                 std::string(SCREENSHOT_INTERFACE), std::string("Version"));
    // The property arrives as a variant; anything but the D-Bus signature "u" (uint32) is rejected
    // before get<> is called on it.
    if (version.peekValueType() != "u") {
        throw CommandError(INCORRECT_TYPE);
    }
    return version.get<std::uint32_t>();
}

}  // namespace

void check_capture_ready(Connection& connection) {
    const auto screenshot = make_screenshot_proxy(connection);
    // With MIN_SCREENSHOT_API_VERSION at 2, a service reporting version 1 stops here, before any
    // capture is tried.
    if (read_screenshot_version(*screenshot) < MIN_SCREENSHOT_API_VERSION) {
        throw CommandError("KDE's screenshot API is too old");
    }

    // CaptureWindow needs a file descriptor to write image data into; /dev/null discards anything
    // written, and UniqueFd closes it when the function returns or throws.
    UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_device) {
        throw_os_error();
    }
    sdbus::MethodReply reply;
    try {
        sdbus::MethodCall probe =
            screenshot->createMethodCall(SCREENSHOT_INTERFACE, "CaptureWindow");
        probe << std::string(PROBE_WINDOW_HANDLE) << std::map<std::string, sdbus::Variant>{}
              << sdbus::UnixFd(null_device.get());
        reply = screenshot->callMethod(probe);
    } catch (const sdbus::Error& error) {
        // Returning here is the only success path of this function.
        if (error.getName() == READY_ERROR_NAME) {
            return;
        }
        throw CommandError(dbus_error_message(error));
    }
    // Whatever the map holds, a capture of no window is not ready; a reply that is no map at
    // all is the mismatch.
    (void)reply_value<std::map<std::string, sdbus::Variant>>(reply);
    throw CommandError("KWin returned an unexpected permission-check result");
}

bool feedback_available(Connection& connection) noexcept {
    try {
        const auto scripting = sdbus::createProxy(connection, "org.kde.KWin", "/Scripting");
        const auto introspection =
            call_for<std::string>(*scripting, "org.freedesktop.DBus.Introspectable", "Introspect");
        return introspection.find(DECLARATIVE_SCRIPT_MARKER) != std::string::npos;
    } catch (...) {
        return false;
    }
}

}  // namespace ostrel
