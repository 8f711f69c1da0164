#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "main/connection.hpp"

namespace ostrel {

// Brings the one window of process pid titled title to the front; throws CommandError when
// KWin cannot. pid is the command-line text.
void activate_window(Connection& connection, const std::string& directory, const std::string& pid,
                     const std::string& title);

// Parses a process id the way the standard integer parser does: an optional '+', then
// decimal digits, at most 4294967295.
std::uint32_t parse_pid(std::string_view text);

std::string activation_body(std::uint32_t pid, std::string_view title);

// Whether the script's reply says KWin made the window active: only an object whose
// "activated" is the boolean true does. Text that is not JSON throws the reader's error.
bool activation_confirmed(std::string_view reply);

}  // namespace ostrel
