#include "main/bus_object.hpp"

#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>

#include "main/dbus_error.hpp"
#include "main/dbus_reply.hpp"

namespace ostrel {

std::string kwin_owner(Connection& connection) {
    const auto bus = dbus_call([&] {
        return sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    });
    return call_for<std::string>(*bus, "org.freedesktop.DBus", "GetNameOwner",
                                 std::string(KWIN_SERVICE));
}

BusObject::BusObject(Connection& connection, std::string path, std::string kwin)
    : object_(dbus_call([&] { return sdbus::createObject(connection, std::move(path)); })),
      kwin_(std::move(kwin)) {}

void BusObject::stop_serving() noexcept {
    if (!object_) {
        return;
    }
    try {
        // Unregistering takes the library's lock, which the event-loop thread holds while a
        // handler runs: once it returns no handler of ours runs or will start, and only then may
        // the object and the fields its handlers use go.
        object_->unregister();
    } catch (const sdbus::Error&) {
        // Nothing more can be done about an object that will not go; it is destroyed anyway.
    }
    object_.reset();
}

bool BusObject::is_standard_error(const sdbus::Error& error) {
    return error.getName().starts_with("org.freedesktop.DBus.Error.");
}

bool BusObject::caller_is_kwin() const {
    const sdbus::Message* call = object_->getCurrentlyProcessedMessage();
    return call != nullptr && !kwin_.empty() && call->getSender() == kwin_;
}

}  // namespace ostrel
