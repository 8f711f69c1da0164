#include "main/connection.hpp"

#include <sdbus-c++/Error.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "main/command_error.hpp"

namespace ostrel {
namespace {

// Between attempts to run the loop again after a failure that left the bus open.
constexpr std::chrono::milliseconds LOOP_RETRY_PAUSE{10};

}  // namespace

OpenConnection::OpenConnection(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {
    // The connection is handed out once its thread has started and is about to enter the loop,
    // not once the loop runs, so the caller's first calls can get there first. The library then
    // makes each such call on the caller's own thread and holds the loop back until its reply
    // comes or its time runs out; a time-out reads the same on either path. That only delays
    // the loop's work: no reply we wait for in a call depends on the loop serving anything
    // meanwhile, and every command's first call comes before it serves an object, subscribes
    // to a signal or starts a thread of its own.
    std::promise<void> started;
    std::future<void> running = started.get_future();
    event_loop_ = std::thread([this, &started] {
        started.set_value();
        run_event_loop();
    });
    running.wait();
}

OpenConnection::~OpenConnection() {
    leaving_ = true;
    connection_->leaveEventLoop();
    event_loop_.join();
}

void OpenConnection::run_event_loop() {
    for (;;) {
        try {
            connection_->enterEventLoop();
            return;
        } catch (const sdbus::Error&) {
            // sd-bus reports a lost bus only once it has closed the connection, after failing
            // every call in flight; later calls fail at once on the closed connection. So the
            // thread has nothing left to deliver, and each command step that needed the bus
            // reports that failure itself while the local steps go on.
            if (bus_closed()) {
                return;
            }
        }
        // Any other failure leaves the bus open, with calls that only this loop can answer or
        // time out: keep serving, unless the run is over.
        if (leaving_) {
            return;
        }
        std::this_thread::sleep_for(LOOP_RETRY_PAUSE);
    }
}

bool OpenConnection::bus_closed() const {
    try {
        (void)connection_->getEventLoopPollData();
        return false;
    } catch (const sdbus::Error&) {
        return true;
    }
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
