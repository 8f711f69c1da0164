#include "main/connection.hpp"

#include <sdbus-c++/Error.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "main/command_error.hpp"
#include "main/dbus_error.hpp"
#include "main/output.hpp"

namespace ostrel {

OpenConnection::OpenConnection(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {
    event_loop_ = std::thread([this] {
        try {
            connection_->enterEventLoop();
        } catch (const sdbus::Error& error) {
            // The bus went away under us. Nothing can answer the calls in flight any more, and
            // the library would wait for their replies for ever: end the run as a failure.
            print_error_line(dbus_error_message(error));
            std::_Exit(1);
        }
    });
}

OpenConnection::~OpenConnection() {
    connection_->leaveEventLoop();
    event_loop_.join();
}

std::optional<std::string> fallback_session_bus_address() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
        std::getenv("XDG_RUNTIME_DIR") != nullptr) {
        return std::nullopt;
    }
    return "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
}

std::unique_ptr<OpenConnection> open_connection() {
    try {
        // sd-bus finds the bus from the two variables but, without either, gives up rather
        // than trying the user's runtime directory.
        const std::optional<std::string> fallback = fallback_session_bus_address();
        auto connection = fallback ? sdbus::createSessionBusConnectionWithAddress(*fallback)
                                   : sdbus::createSessionBusConnection();
        connection->setMethodCallTimeout(METHOD_CALL_TIMEOUT);
        // Asking for the unique name waits for the bus's Hello reply, so authentication and
        // registration failures surface here rather than in the first command call.
        (void)connection->getUniqueName();
        return std::make_unique<OpenConnection>(std::move(connection));
    } catch (const sdbus::Error& error) {
        // The library's own words; a connection failure carries no error reply to format.
        throw CommandError(error.getMessage());
    }
}

}  // namespace ostrel
