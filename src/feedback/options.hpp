#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "main/records.hpp"

namespace ostrel {

// What the parent application asks of the overlay.
struct Options {
    Bounds bounds;
    std::uint32_t pid = 0;
    bool flash = false;
    bool animate = false;

    bool operator==(const Options&) const = default;
};

// The whole options text: an object or a four-element array. Failures carry the JSON reader's
// message.
Options parse_options(std::string_view text);

// Compact JSON, keys in declaration order, as the overlay scene reads it.
std::string options_to_json(const Options& options);

}  // namespace ostrel
