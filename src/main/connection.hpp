#pragma once

#include <sdbus-c++/IConnection.h>

#include <chrono>
#include <memory>

namespace ostrel {

using Connection = sdbus::IConnection;

inline constexpr std::chrono::seconds METHOD_CALL_TIMEOUT{5};

// Opens the session-bus connection of the run: every method call on it is bounded by
// METHOD_CALL_TIMEOUT, and its event loop runs on its own thread so that served objects
// answer while the main thread blocks in a call. Registered on the bus when it returns.
std::unique_ptr<Connection> open_connection();

}  // namespace ostrel
