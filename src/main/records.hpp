#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "main/json_reader.hpp"

namespace ostrel {

struct Bounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Bounds&) const = default;
};

struct Window {
    std::string id;
    std::string title;
    std::string appName;
    std::string appIdentifier;
    std::uint32_t processId = 0;
    Bounds bounds;
    Bounds clientBounds;

    bool operator==(const Window&) const = default;
};

// Read at the reader's position, from an object or from an array of the fields in order.
Bounds deserialize_bounds(JsonReader& reader);
Window read_window(JsonReader& reader);
// Inside JsonReader::read_seq: the next Bounds element, absent where the array ends.
std::optional<Bounds> next_bounds_element(JsonReader& reader);

// One record with only whitespace around it.
Bounds parse_bounds(std::string_view text);
Window parse_window(std::string_view text);
// A window script's reply: `null` when there is no such window, otherwise a Window.
std::optional<Window> parse_window_reply(std::string_view text);

nlohmann::json bounds_to_json(const Bounds& bounds);
nlohmann::json window_to_json(const Window& window);

}  // namespace ostrel
