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

// Strict, typed reading of JSON text in one pass. Failures are thrown as CommandError, worded and
// positioned exactly as serde_json words them ("<description> at line L column C"): those
// messages are part of the program's output contract. Reading stops at the first fault in reading
// order, as a streaming reader does, so a syntax error further on is only reported once reading
// reaches it.
class JsonReader {
  public:
    // The text must outlive the reader.
    explicit JsonReader(std::string_view text);

    std::int32_t read_i32();
    std::uint32_t read_u32();
    std::string read_string();
    bool read_bool();
    // Any JSON value, as nlohmann holds it.
    nlohmann::json read_value();
    // Reads a value of any shape and drops it: only its shape is checked, and it may nest without
    // limit.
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

  private:
    int peek_after_space();
    int begin_value();
    void parse_colon();
    nlohmann::json parse_literal();
    std::string parse_string(bool keep);
    void parse_escape(bool keep, std::string& out);
    unsigned parse_hex();
    nlohmann::json parse_number(bool typed);
    nlohmann::json read_scalar();
    std::int64_t read_integer(std::int64_t min, std::int64_t max, std::string_view expected);

    void open_compound();
    void close_compound(char closer);
    bool next_entry(char closer);
    std::optional<std::string> next_key();

    [[noreturn]] void fail(std::string description, std::size_t index) const;
    [[noreturn]] void fail_at_next(std::string description) const;
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    [[noreturn]] void fail_after_closing(std::string description, char closer);

    std::string_view text_;
    // Bytes consumed so far; positions derive from it.
    std::size_t index_ = 0;
    // For each array or object being read: whether its first element or member is still to come.
    std::vector<bool> first_;
    // A key has been read and its colon not yet.
    bool colon_pending_ = false;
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
