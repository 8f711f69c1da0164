#pragma once

#include <sdbus-c++/IConnection.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ostrel {

using Connection = sdbus::IConnection;

inline constexpr std::chrono::seconds METHOD_CALL_TIMEOUT{5};

// The session-bus connection of the run together with the thread that runs its event loop,
// which serves our objects and delivers replies while the main thread blocks in a call.
// Losing the bus fails the calls that need it, not the run: the thread then ends quietly and
// every caller reports its own failure.
class OpenConnection {
  public:
    explicit OpenConnection(std::unique_ptr<Connection> connection);
    // Stops the event loop and closes the connection.
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

  private:
    void run_event_loop();
    // Whether sd-bus has closed the connection for good.
    bool bus_closed() const;

    std::unique_ptr<Connection> connection_;
    std::atomic<bool> leaving_{false};
    std::thread event_loop_;
};

// The socket in the user's runtime directory when the environment names no session bus at
// all, else nothing (the library's own lookup applies).
std::optional<std::string> fallback_session_bus_address();

// Opens the session-bus connection with every method call bounded by METHOD_CALL_TIMEOUT;
// registered on the bus when it returns.
std::unique_ptr<OpenConnection> open_connection();

}  // namespace ostrel
