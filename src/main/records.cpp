/*
 * Reads and writes Bounds and Window records as JSON. Two field tables map each JSON key to a
 * lambda that reads the value from a JsonReader into the matching member, and read_record walks a
 * record with one of them. The parse functions wrap a single record in a fresh reader and call
 * finish so that no trailing text is accepted. The *_to_json functions write the same keys the
 * tables read, so their output can be parsed back into an equal record.
 */
#include "main/records.hpp"

#include <array>

namespace ostrel {
namespace {

// Covers all four Bounds members; x and y are signed, width and height unsigned.
const std::array<FieldReader<Bounds>, 4> BOUNDS_FIELDS = {{
    {"x", [](JsonReader& reader, Bounds& bounds) { bounds.x = reader.read_i32(); }},
    {"y", [](JsonReader& reader, Bounds& bounds) { bounds.y = reader.read_i32(); }},
    {"width", [](JsonReader& reader, Bounds& bounds) { bounds.width = reader.read_u32(); }},
    {"height", [](JsonReader& reader, Bounds& bounds) { bounds.height = reader.read_u32(); }},
}};

// The two Bounds members reuse deserialize_bounds, so a nested bounds value follows the same rules
// as a top-level one.
const std::array<FieldReader<Window>, 7> WINDOW_FIELDS = {{
    {"id", [](JsonReader& reader, Window& window) { window.id = reader.read_string(); }},
    {"title", [](JsonReader& reader, Window& window) { window.title = reader.read_string(); }},
    {"appName", [](JsonReader& reader, Window& window) { window.appName = reader.read_string(); }},
    {"appIdentifier",
     [](JsonReader& reader, Window& window) { window.appIdentifier = reader.read_string(); }},
    {"processId", [](JsonReader& reader, Window& window) { window.processId = reader.read_u32(); }},
    {"bounds",
     [](JsonReader& reader, Window& window) { window.bounds = deserialize_bounds(reader); }},
    {"clientBounds",
     [](JsonReader& reader, Window& window) { window.clientBounds = deserialize_bounds(reader); }},
}};

}  // namespace

Bounds deserialize_bounds(JsonReader& reader) {
    return read_record(reader, "Bounds", BOUNDS_FIELDS);
}

Window read_window(JsonReader& reader) { return read_record(reader, "Window", WINDOW_FIELDS); }

std::optional<Bounds> next_bounds_element(JsonReader& reader) {
    if (!reader.next_element()) {
        return std::nullopt;
    }
    return deserialize_bounds(reader);
}

Bounds parse_bounds(std::string_view text) {
    JsonReader reader(text);
    const Bounds bounds = deserialize_bounds(reader);
    // finish runs after the record, so text such as a second record after the first makes parsing
    // fail.
    reader.finish();
    return bounds;
}

Window parse_window(std::string_view text) {
    JsonReader reader(text);
    Window window = read_window(reader);
    reader.finish();
    return window;
}

std::optional<Window> parse_window_reply(std::string_view text) {
    JsonReader reader(text);
    std::optional<Window> window;
    // read_null is tried first, and only a non-null value is read as a Window; finish then runs on
    // both paths.
    if (!reader.read_null()) {
        window = read_window(reader);
    }
    reader.finish();
    return window;
}

nlohmann::json bounds_to_json(const Bounds& bounds) {
    return {{"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}};
}

nlohmann::json window_to_json(const Window& window) {
    return {
        {"id", window.id},
        {"title", window.title},
        {"appName", window.appName},
        {"appIdentifier", window.appIdentifier},
        {"processId", window.processId},
        {"bounds", bounds_to_json(window.bounds)},
        {"clientBounds", bounds_to_json(window.clientBounds)},
    };
}

}  // namespace ostrel
