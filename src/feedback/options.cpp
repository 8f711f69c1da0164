/*
 * Reads and writes the options the overlay gets. parse_options hands the field table to
 * read_record and then calls finish, so text after the record is an error. options_to_json writes
 * one fixed compact shape that the scene is filled with.
 */
#include "feedback/options.hpp"

#include <array>

#include "main/json_reader.hpp"

namespace ostrel {
namespace {

// Each entry pairs a JSON key with a reader that stores the value into the matching Options
// member.
const std::array<FieldReader<Options>, 4> OPTIONS_FIELDS = {{
    {"bounds",
     [](JsonReader& reader, Options& options) { options.bounds = deserialize_bounds(reader); }},
    {"pid", [](JsonReader& reader, Options& options) { options.pid = reader.read_u32(); }},
    {"flash", [](JsonReader& reader, Options& options) { options.flash = reader.read_bool(); }},
    {"animate", [](JsonReader& reader, Options& options) { options.animate = reader.read_bool(); }},
}};

const char* json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

Options parse_options(std::string_view text) {
    JsonReader reader(text);
    const Options options = read_record(reader, "Options", OPTIONS_FIELDS);
    reader.finish();
    return options;
}

// For bounds 1,2,3,4, pid 7, flash true and animate false the text is
// {"bounds":{"x":1,"y":2,"width":3,"height":4},"pid":7,"flash":true,"animate":false}.
std::string options_to_json(const Options& options) {
    const Bounds& bounds = options.bounds;
    std::string text = R"({"bounds":{"x":)";
    text += std::to_string(bounds.x);
    text += R"(,"y":)";
    text += std::to_string(bounds.y);
    text += R"(,"width":)";
    text += std::to_string(bounds.width);
    text += R"(,"height":)";
    text += std::to_string(bounds.height);
    text += R"(},"pid":)";
    text += std::to_string(options.pid);
    text += R"(,"flash":)";
    text += json_bool(options.flash);
    text += R"(,"animate":)";
    text += json_bool(options.animate);
    text += '}';
    return text;
}

}  // namespace ostrel
