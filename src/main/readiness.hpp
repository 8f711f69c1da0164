#pragma once

#include "main/connection.hpp"

namespace ostrel {

inline constexpr std::uint32_t MIN_SCREENSHOT_API_VERSION = 2;

// Succeeds when KWin's screenshot service will capture windows for this program; otherwise
// throws CommandError saying why not.
void check_capture_ready(Connection& connection);

// Whether KWin's scripting service can load declarative (QML) scripts. Never fails.
bool feedback_available(Connection& connection) noexcept;

}  // namespace ostrel
