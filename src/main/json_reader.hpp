#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Strict, typed reading of JSON text. Failures are thrown as CommandError, worded and positioned
// exactly as serde_json words them ("<description> at line L column C"): those messages are part
// of the program's output contract.
//
// The text is checked by nlohmann's SAX parser up front; typed reads then pull the recorded
// events in order, so the first fault in reading order is reported, and a syntax error only once
// reading reaches it, as a streaming reader would.
class JsonReader {
  public:
    // The text must outlive the reader: messages and number values are taken from it.
    explicit JsonReader(std::string_view text);

    std::int32_t read_i32();
    std::uint32_t read_u32();
    std::string read_string();
    bool read_bool();
    // Any JSON value, as nlohmann holds it.
    nlohmann::json read_value();
    // Reads a value of any shape and drops it.
    void skip_value();
    // Consumes a `null` if one comes next (the value of an absent option).
    bool read_null();

    // A record with named fields, read from an array of the fields in declaration order or from
    // an object with members in any order. read_field(i) reads field i at the reader's position.
    // name is the record's type name as messages show it.
    void read_struct(std::string_view name, std::span<const std::string_view> fields,
                     const std::function<void(std::size_t)>& read_field);
    // An array: read_elements pulls its elements with next_element(). expected names what was
    // wanted, for the message when something else is there.
    void read_seq(std::string_view expected, const std::function<void()>& read_elements);
    // An object or an array, for records whose shape depends on what they hold (a tag among
    // the members or in the first element): read_member(key) reads each member's value, repeated
    // keys included, at the reader's position; read_elements pulls the elements of an array with
    // next_element(). expected names what was wanted when the value is neither.
    void read_map_or_seq(std::string_view expected,
                         const std::function<void(const std::string&)>& read_member,
                         const std::function<void()>& read_elements);
    // Inside read_seq: whether another element follows (the reader is then positioned on it).
    bool next_element();

    // Requires that only whitespace follows what has been read.
    void finish();

    // What the SAX pass saw, in order; a syntax error ends the list.
    struct Event {
        enum class Kind : std::uint8_t {
            NUL,
            BOOLEAN,
            NUMBER,
            STRING,
            KEY,
            BEGIN_ARRAY,
            END_ARRAY,
            BEGIN_OBJECT,
            END_OBJECT,
            SYNTAX_ERROR,
        };
        Kind kind;
        // A boolean's value; for a string or key: its text is not valid and must not be used.
        bool flag = false;
        std::size_t end = 0;    // offset just past the token
        std::size_t start = 0;  // offset of the token, kept for strings whose text is not valid
        std::string text;
    };

  private:
    enum class Mode { TYPED, IGNORED };
    struct Number {
        enum class Kind { UNSIGNED, SIGNED, FLOAT };
        Kind kind = Kind::UNSIGNED;
        std::uint64_t unsigned_value = 0;
        std::int64_t signed_value = 0;
        double float_value = 0;
    };
    // An array or object being read by a typed read.
    struct Frame {
        bool in_object = false;
        bool first = true;
        bool awaiting_colon = false;
        bool closed = false;
    };

    std::int64_t read_integer(std::int64_t min, std::int64_t max, std::string_view expected);

    const Event& peek_event() const;
    void consume(const Event& event);
    const Event& begin_value(Mode mode);
    std::optional<std::string> next_key();
    void end_seq();
    void enter_nested(const Event& opener);
    void leave_nested();
    Number read_number(const Event& event) const;
    std::string checked_string(const Event& event) const;

    [[noreturn]] void fail(std::string description, std::size_t index) const;
    [[noreturn]] void fail_invalid_type(const Event& event, std::string_view expected) const;
    [[noreturn]] void fail_in_open_compound(std::string description) const;
    [[noreturn]] void fail_value_syntax(std::size_t from, Mode mode) const;
    [[noreturn]] void fail_ignored_syntax(bool in_object, bool after_value) const;
    [[noreturn]] void fail_member_value_syntax(Mode mode) const;
    [[noreturn]] void fail_unexplained() const;
    std::size_t check_string(std::size_t start, Mode mode) const;
    void check_ignored_number(const Event& event) const;

    std::string_view text_;
    std::vector<Event> events_;
    std::size_t next_event_ = 0;
    // Bytes consumed so far, as serde_json counts them; positions derive from it.
    std::size_t index_ = 0;
    std::vector<Frame> frames_;
    int remaining_depth_ = 128;
};

// A field of record type T: its name and how its value is read into the record.
template <typename T>
struct FieldReader {
    std::string_view name;
    void (*read)(JsonReader& reader, T& record);
};

template <typename T, std::size_t N>
T read_record(JsonReader& reader, std::string_view name,
              const std::array<FieldReader<T>, N>& fields) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) {
        names[i] = fields[i].name;
    }
    T record{};
    reader.read_struct(name, names, [&](std::size_t i) { fields[i].read(reader, record); });
    return record;
}

// One JSON value of any shape, with only whitespace around it.
nlohmann::json parse_json_value(std::string_view text);

}  // namespace ostrel
