/*
 * Creates the proxy for KWin's screenshot object inside dbus_call.
 */
#include "main/screenshot_service.hpp"

#include "main/dbus_error.hpp"

namespace ostrel {

std::unique_ptr<sdbus::IProxy> make_screenshot_proxy(Connection& connection) {
    return dbus_call(
        [&] { return sdbus::createProxy(connection, SCREENSHOT_SERVICE, SCREENSHOT_PATH); });
}

}  // namespace ostrel
