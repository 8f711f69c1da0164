#include "main/connection.hpp"

#include <sdbus-c++/Error.h>

#include <cstdlib>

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

std::unique_ptr<OpenConnection> open_connection() {
    try {
        auto connection = sdbus::createSessionBusConnection();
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
