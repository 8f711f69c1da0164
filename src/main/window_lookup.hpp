#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "main/connection.hpp"
#include "main/records.hpp"

namespace ostrel {

// The frames of a rotating dots spinner that applications put in front of their titles.
inline constexpr std::array<char32_t, 10> SPINNER_GLYPHS = {
    U'\u2807', U'\u280B', U'\u280F', U'\u2819', U'\u2826',
    U'\u2827', U'\u2834', U'\u2838', U'\u2839', U'\u283C'};

// Asks KWin for the active window (no id) or the window with this id.
std::optional<Window> find_window(Connection& connection, const std::string& directory,
                                  const std::optional<std::string>& id);

// The window query body for the active window (no id) or the window with this id.
std::string window_query_body(const std::optional<std::string>& id);

// The title without surrounding whitespace and without one leading spinner frame.
std::string_view normalize_window_title(std::string_view title);

// The stored window if KWin still shows it unchanged (a new spinner frame aside), else
// nothing; a failed lookup counts as a changed window.
std::optional<Window> confirm_same_window(const std::optional<Window>& stored,
                                          Connection& connection, const std::string& directory);

// Whether two reports describe the same window in the same place.
bool same_window(const Window& stored, const Window& fresh);

}  // namespace ostrel
