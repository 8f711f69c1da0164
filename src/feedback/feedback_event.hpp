#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The overlay's progress report.
struct Event {
    enum class Kind { READY, LANDED, DONE };
    Kind kind = Kind::DONE;
    bool animate = false;  // READY only: whether the scene will fly the snapshot

    bool operator==(const Event&) const = default;
};

// Reads an event text: an object tagged by its member "event", or an array whose first element
// is the tag. Nothing when the text is not an event, whatever the fault.
std::optional<Event> parse_event(std::string_view text);

// The canonical line printed for an event, line feed included.
std::string event_line(const Event& event);

}  // namespace ostrel
