/*
 * Creates a proxy on the message bus daemon's well-known name and path. It returns the
 * GetNameOwner string reply for name.
 */
#include "main/name_owner.hpp"

#include <sdbus-c++/IProxy.h>

#include "main/dbus_error.hpp"
#include "main/dbus_reply.hpp"

namespace ostrel {

std::string name_owner(Connection& connection, const std::string& name) {
    const auto bus = dbus_call([&] {
        return sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    });
    return call_for<std::string>(*bus, "org.freedesktop.DBus", "GetNameOwner", name);
}

}  // namespace ostrel
