#pragma once

#include <sdbus-c++/Types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "main/connection.hpp"
#include "main/records.hpp"

namespace ostrel {

inline constexpr std::chrono::seconds PIXEL_READ_TIMEOUT{5};

using ScreenshotResult = std::map<std::string, sdbus::Variant>;

// Captures the active window into directory/capture.png and returns its record, or nothing
// when there was no window or it changed while it was being captured.
std::optional<Window> capture_window(Connection& connection, const std::string& directory);

// One unsigned number of the screenshot service's result map.
std::uint32_t screenshot_u32(const ScreenshotResult& result, const std::string& key);

}  // namespace ostrel
