/*
 * Turns the overlay's event texts into Event values and Event values back into output lines.
 * parse_event has JsonReader read the whole text into a TaggedValue, which holds the tag apart
 * from the other object members or array elements. Only after that does it choose the variant from
 * the tag. Any reader error, a missing or repeated tag, an unknown tag or a wrongly shaped
 * remainder gives nothing. event_line always writes the object form, whichever form the event came
 * in.
 */
#include "feedback/feedback_event.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "main/command_error.hpp"
#include "main/json_reader.hpp"

namespace ostrel {
namespace {

// The variant a tag names, if it names one.
std::optional<Event::Kind> kind_of(const nlohmann::json& tag) {
    if (!tag.is_string()) {
        return std::nullopt;
    }
    const auto& text = tag.get_ref<const std::string&>();
    if (text == "ready") {
        return Event::Kind::READY;
    }
    if (text == "landed") {
        return Event::Kind::LANDED;
    }
    if (text == "done") {
        return Event::Kind::DONE;
    }
    return std::nullopt;
}

// The members or elements besides the tag are all read in full before the variant looks at
// them, so that a malformed value anywhere fails even where the variant would ignore it.
struct TaggedValue {
    bool is_object = false;
    // Counts the tags seen; parse_event accepts only exactly one, so an object without "event" or
    // an empty array is rejected.
    int tags = 0;
    nlohmann::json tag;
    std::vector<std::pair<std::string, nlohmann::json>> members;
    std::vector<nlohmann::json> elements;  // after the tag
};

TaggedValue read_tagged_value(JsonReader& reader) {
    TaggedValue value;
    reader.read_map_or_seq(
        "internally tagged enum Event",
        [&](const std::string& key) {
            value.is_object = true;
            if (key == "event") {
                // A second tag fails at once, before its value is read.
                if (++value.tags > 1) {
                    throw CommandError("duplicate field `event`");
                }
                value.tag = reader.read_value();
            } else {
                value.members.emplace_back(key, reader.read_value());
            }
        },
        [&] {
            // In the array form the first element is the tag and the rest are kept in order, e.g.
            // ["ready",true] gives tag "ready" and elements [true].
            while (reader.next_element()) {
                if (value.tags == 0) {
                    ++value.tags;
                    value.tag = reader.read_value();
                } else {
                    value.elements.push_back(reader.read_value());
                }
            }
        });
    return value;
}

// The array form needs exactly one boolean after the tag. The object form needs exactly one
// boolean "animate" member, ignores the other members and fails on a repeat, e.g.
// {"event":"ready","animate":true,"x":1} gives true.
std::optional<bool> ready_animate(const TaggedValue& value) {
    if (!value.is_object) {
        if (value.elements.size() != 1 || !value.elements[0].is_boolean()) {
            return std::nullopt;
        }
        return value.elements[0].get<bool>();
    }
    std::optional<bool> animate;
    for (const auto& [key, member] : value.members) {
        if (key != "animate") {
            continue;
        }
        if (animate || !member.is_boolean()) {
            return std::nullopt;
        }
        animate = member.get<bool>();
    }
    return animate;
}

}  // namespace

std::optional<Event> parse_event(std::string_view text) {
    TaggedValue value;
    try {
        JsonReader reader(text);
        value = read_tagged_value(reader);
        reader.finish();
    } catch (const CommandError&) {
        return std::nullopt;
    }
    // The tag is looked at only when exactly one was read; kind_of gives nothing for a non-string
    // or unknown tag.
    const std::optional<Event::Kind> kind = value.tags == 1 ? kind_of(value.tag) : std::nullopt;
    if (!kind) {
        return std::nullopt;
    }
    if (*kind == Event::Kind::READY) {
        const std::optional<bool> animate = ready_animate(value);
        if (!animate) {
            return std::nullopt;
        }
        return Event{Event::Kind::READY, *animate};
    }
    // Landed and done allow nothing after the tag in array form, so ["done",1] fails, while extra
    // object members are ignored.
    if (!value.is_object && !value.elements.empty()) {
        return std::nullopt;
    }
    return Event{*kind, false};
}

std::string event_line(const Event& event) {
    std::string line;
    line.reserve(128);
    switch (event.kind) {
        case Event::Kind::READY:
            // Keys come out in a fixed order, so {"animate":false,"event":"ready"} is printed as
            // {"event":"ready","animate":false}.
            line += R"({"event":"ready","animate":)";
            line += event.animate ? "true" : "false";
            line += '}';
            break;
        case Event::Kind::LANDED:
            line += R"({"event":"landed"})";
            break;
        case Event::Kind::DONE:
            line += R"({"event":"done"})";
            break;
    }
    line += '\n';
    return line;
}

}  // namespace ostrel
