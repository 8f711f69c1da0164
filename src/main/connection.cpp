#include "main/connection.hpp"

#include <sdbus-c++/Error.h>

#include "main/command_error.hpp"

namespace ostrel {

std::unique_ptr<Connection> open_connection() {
    try {
        auto connection = sdbus::createSessionBusConnection();
        connection->setMethodCallTimeout(METHOD_CALL_TIMEOUT);
        // Asking for the unique name waits for the bus's Hello reply, so authentication and
        // registration failures surface here rather than in the first command call.
        (void)connection->getUniqueName();
        connection->enterEventLoopAsync();
        return connection;
    } catch (const sdbus::Error& error) {
        // The library's own words; a connection failure carries no error reply to format.
        throw CommandError(error.getMessage());
    }
}

}  // namespace ostrel
