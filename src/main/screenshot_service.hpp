#pragma once

#include <sdbus-c++/IProxy.h>

#include <memory>

#include "main/connection.hpp"

namespace ostrel {

// KWin's screenshot service has a bus name of its own.
inline constexpr const char* SCREENSHOT_SERVICE = "org.kde.KWin.ScreenShot2";
inline constexpr const char* SCREENSHOT_PATH = "/org/kde/KWin/ScreenShot2";
inline constexpr const char* SCREENSHOT_INTERFACE = "org.kde.KWin.ScreenShot2";

std::unique_ptr<sdbus::IProxy> make_screenshot_proxy(Connection& connection);

}  // namespace ostrel
