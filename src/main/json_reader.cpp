#include "main/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

#include "main/command_error.hpp"
#include "main/utf8.hpp"

namespace ostrel {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr int END = -1;  // what peeking finds at the end of the text

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Fails with the line and column of the byte before `index`, where reading stopped (column 0
// right after a line feed).
[[noreturn]] void fail_at(std::string_view text, const std::string& description,
                          std::size_t index) {
    index = std::min(index, text.size());
    const std::string_view before = text.substr(0, index);
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    const auto line =
        1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line),
                       '\n');
    throw CommandError(description + " at line " + std::to_string(line) + " column " +
                       std::to_string(index - start_of_line));
}

// The code point of the UTF-8 sequence at `at` in well-formed text, and the sequence's length.
char32_t decode_utf8(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t code_point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    }
    return code_point;
}

void append_utf8(std::string& out, char32_t c) {
    const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xc0 | (c >> 6)), put(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        put(0xe0 | (c >> 12)), put(0x80 | ((c >> 6) & 0x3f)), put(0x80 | (c & 0x3f));
    } else {
        put(0xf0 | (c >> 18)), put(0x80 | ((c >> 12) & 0x3f)), put(0x80 | ((c >> 6) & 0x3f));
        put(0x80 | (c & 0x3f));
    }
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Powers of ten as serde_json's table holds them (each correctly rounded).
const std::array<double, 309>& powers_of_ten() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> values{};
        for (std::size_t e = 0; e < values.size(); ++e) {
            const std::string literal = "1e" + std::to_string(e);
            values[e] = std::strtod(literal.c_str(), nullptr);
        }
        return values;
    }();
    return table;
}

bool overflows(std::uint64_t value, std::uint64_t digit, std::uint64_t max) {
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// A decimal significand scaled by a power of ten, evaluated as serde_json does it: its fast path,
// not correctly rounded in every case, since the value shows up in messages. Infinity where the
// value is too large for a double.
double from_parts(std::uint64_t significand, std::int32_t exp) {
    double value = static_cast<double>(significand);
    std::int64_t exponent = exp;
    while (true) {
        const std::int64_t magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < static_cast<std::int64_t>(powers_of_ten().size())) {
            const double power = powers_of_ten()[static_cast<std::size_t>(magnitude)];
            return exponent >= 0 ? value * power : value / power;
        }
        if (value == 0.0) {
            return value;
        }
        if (exponent >= 0) {
            return std::numeric_limits<double>::infinity();
        }
        value /= 1e308;
        exponent += 308;
    }
}

// Rust's Display for f64 (shortest round-trip digits, never an exponent), with ".0" added to
// whole numbers.
std::string format_float(double value) {
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)error;
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e_at = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e_at);
    const int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    if (exponent >= 0) {
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, integer_digits);
            out += '.';
            out += digits.substr(integer_digits);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// Characters Rust's Debug for str writes as \u{...}: controls, separators other than the space,
// format characters and common combining marks.
bool debug_escapes(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> RANGES[] = {
        {0x00, 0x1f},        {0x7f, 0xa0},     {0xad, 0xad},     {0x300, 0x36f},
        {0x483, 0x489},      {0x591, 0x5bd},   {0x600, 0x605},   {0x610, 0x61a},
        {0x61c, 0x61c},      {0x64b, 0x65f},   {0x6dd, 0x6dd},   {0x70f, 0x70f},
        {0x1680, 0x1680},    {0x180e, 0x180e}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff},
        {0x2000, 0x200f},    {0x2028, 0x202f}, {0x205f, 0x2064}, {0x2066, 0x206f},
        {0x20d0, 0x20ff},    {0x3000, 0x3000}, {0xd800, 0xf8ff}, {0xfe00, 0xfe0f},
        {0xfe20, 0xfe2f},    {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xe0000, 0xe0fff},
        {0xf0000, 0x10ffff},
    };
    return std::any_of(std::begin(RANGES), std::end(RANGES),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// `text` is well-formed UTF-8.
std::string debug_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const char32_t c = decode_utf8(text, i, length);
        switch (c) {
            case 0:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (debug_escapes(c)) {
                    std::string hex;
                    for (char32_t rest = c; rest != 0 || hex.empty(); rest >>= 4) {
                        hex.insert(hex.begin(), HEX[rest & 0xf]);
                    }
                    out += "\\u{" + hex + "}";
                } else {
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

// A value as serde_json names it in its messages.
std::string describe(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Type::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Type::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        default:
            return "floating point `" + format_float(value.get<double>()) + "`";
    }
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : text_(text) {}

void JsonReader::fail(std::string description, std::size_t index) const {
    fail_at(text_, description, index);
}

// Faults found by looking at the next byte are placed just past it.
void JsonReader::fail_at_next(std::string description) const {
    fail(std::move(description), std::min(text_.size(), index_ + 1));
}

int JsonReader::peek_after_space() {
    while (index_ < text_.size() && is_ws(text_[index_])) {
        ++index_;
    }
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : END;
}

void JsonReader::parse_colon() {
    const int c = peek_after_space();
    if (c == END) {
        fail_at_next("EOF while parsing an object");
    }
    if (c != ':') {
        fail_at_next("expected `:`");
    }
    ++index_;
}

// The first byte of the value that comes next; a member's value starts after its colon.
int JsonReader::begin_value() {
    if (std::exchange(colon_pending_, false)) {
        parse_colon();
    }
    const int c = peek_after_space();
    if (c == END) {
        fail_at_next("EOF while parsing a value");
    }
    return c;
}

// `null`, `true` or `false`, whichever starts here.
nlohmann::json JsonReader::parse_literal() {
    const char first = text_[index_++];
    const std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
    for (const char expected : rest) {
        if (index_ == text_.size()) {
            fail("EOF while parsing a value", index_);
        }
        if (text_[index_++] != expected) {
            fail("expected ident", index_);
        }
    }
    return first == 'n' ? nlohmann::json() : nlohmann::json(first == 't');
}

// A string after its opening quote. A string that is kept must be text: lone surrogate escapes
// and ill-formed UTF-8 are refused. A skipped string is only checked for its shape, and a control
// character in it is placed before that character rather than past it.
std::string JsonReader::parse_string(bool keep) {
    std::string out;
    while (true) {
        const std::size_t chunk = index_;
        while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
               static_cast<unsigned char>(text_[index_]) >= 0x20) {
            ++index_;
        }
        if (keep) {
            out.append(text_.substr(chunk, index_ - chunk));
        }
        if (index_ == text_.size()) {
            fail("EOF while parsing a string", index_);
        }
        if (text_[index_] == '"') {
            ++index_;
            if (keep && !is_valid_utf8(out)) {
                fail("invalid unicode code point", index_);
            }
            return out;
        }
        if (text_[index_] != '\\') {
            fail("control character (\\u0000-\\u001F) found while parsing a string",
                 keep ? index_ + 1 : index_);
        }
        ++index_;
        parse_escape(keep, out);
    }
}

void JsonReader::parse_escape(bool keep, std::string& out) {
    if (index_ == text_.size()) {
        fail("EOF while parsing a string", index_);
    }
    static constexpr std::string_view ESCAPED = "\"\\/bfnrt";
    static constexpr std::string_view MEANT = "\"\\/\b\f\n\r\t";
    const char c = text_[index_++];
    if (const std::size_t at = ESCAPED.find(c); at != std::string_view::npos) {
        out.push_back(MEANT[at]);
        return;
    }
    if (c != 'u') {
        fail("invalid escape", index_);
    }
    const unsigned first = parse_hex();
    if (!keep) {
        return;
    }
    if (first >= 0xdc00 && first <= 0xdfff) {
        fail("lone leading surrogate in hex escape", index_);
    }
    if (first < 0xd800 || first > 0xdbff) {
        append_utf8(out, first);
        return;
    }
    for (const char expected : {'\\', 'u'}) {
        if (index_ == text_.size()) {
            fail("EOF while parsing a string", index_);
        }
        if (text_[index_++] != expected) {
            fail("unexpected end of hex escape", index_);
        }
    }
    const unsigned second = parse_hex();
    if (second < 0xdc00 || second > 0xdfff) {
        fail("lone leading surrogate in hex escape", index_);
    }
    append_utf8(out, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
}

unsigned JsonReader::parse_hex() {
    if (text_.size() - index_ < 4) {
        fail("EOF while parsing a string", text_.size());
    }
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_value(text_[index_++]);
        if (digit < 0) {
            fail("invalid escape", index_);
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// A number, whose first byte is a minus sign or a digit. A skipped number is only checked for
// its shape, never its range, and where it ends too early it reads as an invalid number.
nlohmann::json JsonReader::parse_number(bool typed) {
    const auto peek = [&] { return index_ < text_.size() ? text_[index_] : '\0'; };
    const auto expect_digit = [&] {
        if (index_ == text_.size()) {
            fail(typed ? "EOF while parsing a value" : "invalid number", index_);
        }
        if (!is_digit(text_[index_])) {
            fail("invalid number", index_ + 1);
        }
    };
    bool is_float = false;
    std::uint64_t significand = 0;
    std::int64_t exponent = 0;
    // Digits that no longer fit the significand are dropped: in the integer part each one scales
    // the value by ten, in the fraction it is ignored.
    const auto add_digits = [&](bool fraction) {
        bool full = false;
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(text_[index_++] - '0');
            full = full || overflows(significand, digit, U64_MAX);
            if (!full) {
                significand = significand * 10 + digit;
                exponent -= fraction ? 1 : 0;
            } else {
                is_float = true;
                exponent += fraction ? 0 : 1;
            }
        }
    };
    const bool positive = peek() != '-';
    if (!positive) {
        ++index_;
    }
    expect_digit();
    if (peek() == '0') {
        ++index_;
        if (is_digit(peek())) {
            fail_at_next("invalid number");
        }
    } else {
        add_digits(false);
    }
    if (peek() == '.') {
        ++index_;
        is_float = true;
        if (!is_digit(peek())) {
            fail_at_next(typed && index_ == text_.size() ? "EOF while parsing a value"
                                                         : "invalid number");
        }
        add_digits(true);
    }
    if (peek() == 'e' || peek() == 'E') {
        ++index_;
        is_float = true;
        const bool positive_exp = peek() != '-';
        if (peek() == '+' || peek() == '-') {
            ++index_;
        }
        expect_digit();
        std::int64_t exp = 0;
        bool overflow = false;
        while (is_digit(peek())) {
            const auto digit = text_[index_++] - '0';
            if (!overflow && overflows(static_cast<std::uint64_t>(exp),
                                       static_cast<std::uint64_t>(digit), I32_MAX)) {
                // An exponent beyond 32 bits makes the value zero, unless it would make a
                // non-zero value huge.
                if (typed && significand != 0 && positive_exp) {
                    fail("number out of range", index_);
                }
                overflow = true;
                significand = 0;
            }
            if (!overflow) {
                exp = exp * 10 + digit;
            }
        }
        exponent += positive_exp ? exp : -exp;
    }
    if (!typed) {
        return nullptr;
    }
    if (is_float) {
        const auto exp = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(exponent, std::numeric_limits<std::int32_t>::min(), I32_MAX));
        const double magnitude = from_parts(significand, exp);
        if (std::isinf(magnitude)) {
            fail("number out of range", index_);
        }
        return positive ? magnitude : -magnitude;
    }
    if (positive) {
        return significand;
    }
    // The two's complement negation, as serde_json computes it; -0 and values below the signed
    // range become floats.
    const auto negated = static_cast<std::int64_t>(~significand + 1);
    if (negated >= 0) {
        return -static_cast<double>(significand);
    }
    return negated;
}

// A value that is neither an array nor an object, whose first byte comes next.
nlohmann::json JsonReader::read_scalar() {
    const int c = peek_after_space();
    if (c == 'n' || c == 't' || c == 'f') {
        return parse_literal();
    }
    if (c == '"') {
        ++index_;
        return parse_string(true);
    }
    if (c != '-' && !is_digit(c)) {
        fail_at_next("expected value");
    }
    return parse_number(true);
}

// The value that comes next is not what was expected: it is read, to describe it, and the fault
// placed past it (before it, for an array or object).
void JsonReader::fail_invalid_type(std::string_view expected) {
    const int c = peek_after_space();
    const std::string unexpected = c == '['   ? "sequence"
                                   : c == '{' ? "map"
                                              : describe(read_scalar());
    fail("invalid type: " + unexpected + ", expected " + std::string(expected), index_);
}

std::int64_t JsonReader::read_integer(std::int64_t min, std::int64_t max,
                                      std::string_view expected) {
    const int c = begin_value();
    if (c != '-' && !is_digit(c)) {
        fail_invalid_type(expected);
    }
    const nlohmann::json number = parse_number(true);
    const std::string expecting = ", expected " + std::string(expected);
    if (number.is_number_float()) {
        fail("invalid type: " + describe(number) + expecting, index_);
    }
    // What is not unsigned is negative.
    if (number.is_number_unsigned() ? number.get<std::uint64_t>() > static_cast<std::uint64_t>(max)
                                    : number.get<std::int64_t>() < min) {
        fail("invalid value: " + describe(number) + expecting, index_);
    }
    return number.get<std::int64_t>();
}

std::int32_t JsonReader::read_i32() {
    return static_cast<std::int32_t>(read_integer(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max(), "i32"));
}

std::uint32_t JsonReader::read_u32() {
    return static_cast<std::uint32_t>(
        read_integer(0, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::string JsonReader::read_string() {
    if (begin_value() != '"') {
        fail_invalid_type("a string");
    }
    ++index_;
    return parse_string(true);
}

bool JsonReader::read_bool() {
    const int c = begin_value();
    if (c != 't' && c != 'f') {
        fail_invalid_type("a boolean");
    }
    return parse_literal().get<bool>();
}

bool JsonReader::read_null() {
    if (std::exchange(colon_pending_, false)) {
        parse_colon();
    }
    if (peek_after_space() != 'n') {
        return false;
    }
    parse_literal();
    return true;
}

// Enters the array or object whose opening bracket comes next.
void JsonReader::open_compound() {
    if (--remaining_depth_ == 0) {
        fail_at_next("recursion limit exceeded");
    }
    ++index_;
    first_.push_back(true);
}

// Leaves an array or object once its last element or member has been read.
void JsonReader::close_compound(char closer) {
    const int c = peek_after_space();
    if (c == closer) {
        ++index_;
        first_.pop_back();
        ++remaining_depth_;
        return;
    }
    if (c == END) {
        fail_at_next(closer == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    if (c == ',') {
        if (closer == '}') {
            fail_at_next("trailing comma");
        }
        ++index_;
        fail_at_next(peek_after_space() == ']' ? "trailing comma" : "trailing characters");
    }
    fail_at_next("trailing characters");
}

// A fault the record itself finds (a missing or duplicate field, too few elements): serde_json
// places it after it has tried to close the array or object.
void JsonReader::fail_after_closing(std::string description, char closer) {
    const int c = peek_after_space();
    if (c == closer) {
        ++index_;
    } else if (c == ',' && closer == ']') {
        ++index_;
        peek_after_space();
    }
    fail(std::move(description), index_);
}

// Moves to the next element or member of the innermost array or object; false where it closes.
bool JsonReader::next_entry(char closer) {
    const bool in_list = closer == ']';
    int c = peek_after_space();
    if (c == closer) {
        return false;
    }
    if (c == END) {
        fail_at_next(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    if (first_.back()) {
        first_.back() = false;
        return true;
    }
    if (c != ',') {
        fail_at_next(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    ++index_;
    c = peek_after_space();
    if (c == END) {
        fail_at_next("EOF while parsing a value");
    }
    if (c == closer) {
        fail_at_next("trailing comma");
    }
    return true;
}

bool JsonReader::next_element() { return next_entry(']'); }

// The key of the next member, absent where the object ends; its value is to be read next.
std::optional<std::string> JsonReader::next_key() {
    if (!next_entry('}')) {
        return std::nullopt;
    }
    if (peek_after_space() != '"') {
        fail_at_next("key must be a string");
    }
    ++index_;
    std::string key = parse_string(true);
    colon_pending_ = true;
    return key;
}

nlohmann::json JsonReader::read_value() {
    const int c = begin_value();
    if (c == '[') {
        open_compound();
        nlohmann::json array = nlohmann::json::array();
        while (next_element()) {
            array.push_back(read_value());
        }
        close_compound(']');
        return array;
    }
    if (c == '{') {
        open_compound();
        nlohmann::json object = nlohmann::json::object();
        while (const std::optional<std::string> key = next_key()) {
            object[*key] = read_value();
        }
        close_compound('}');
        return object;
    }
    return read_scalar();
}

void JsonReader::read_struct(std::string_view name, std::span<const std::string_view> fields,
                             const std::function<void(std::size_t)>& read_field) {
    const std::string type = "struct " + std::string(name);
    const int c = begin_value();
    if (c == '[') {
        open_compound();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!next_element()) {
                fail_after_closing("invalid length " + std::to_string(i) + ", expected " + type +
                                       " with " + std::to_string(fields.size()) +
                                       (fields.size() == 1 ? " element" : " elements"),
                                   ']');
            }
            read_field(i);
        }
        close_compound(']');
        return;
    }
    if (c != '{') {
        fail_invalid_type(type);
    }
    open_compound();
    std::vector<bool> seen(fields.size(), false);
    while (const std::optional<std::string> key = next_key()) {
        const auto found = std::find(fields.begin(), fields.end(), *key);
        if (found == fields.end()) {
            skip_value();
            continue;
        }
        const auto i = static_cast<std::size_t>(found - fields.begin());
        if (seen[i]) {
            fail_after_closing("duplicate field `" + *key + "`", '}');
        }
        seen[i] = true;
        read_field(i);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i]) {
            fail_after_closing("missing field `" + std::string(fields[i]) + "`", '}');
        }
    }
    close_compound('}');
}

void JsonReader::read_seq(std::string_view expected, const std::function<void()>& read_elements) {
    if (begin_value() != '[') {
        fail_invalid_type(expected);
    }
    open_compound();
    read_elements();
    close_compound(']');
}

void JsonReader::read_map_or_seq(std::string_view expected,
                                 const std::function<void(const std::string&)>& read_member,
                                 const std::function<void()>& read_elements) {
    const int c = begin_value();
    if (c == '[') {
        read_seq(expected, read_elements);
        return;
    }
    if (c != '{') {
        fail_invalid_type(expected);
    }
    open_compound();
    while (const std::optional<std::string> key = next_key()) {
        read_member(*key);
    }
    close_compound('}');
}

// Skipped values may nest without limit, so this walks them without recursion.
void JsonReader::skip_value() {
    std::vector<char> open;  // the closing bracket of each array or object being skipped
    int c = begin_value();
    while (true) {
        bool after_value = true;
        if (c == '[' || c == '{') {
            ++index_;
            open.push_back(c == '[' ? ']' : '}');
            after_value = false;
        } else if (c == 'n' || c == 't' || c == 'f') {
            parse_literal();
        } else if (c == '"') {
            ++index_;
            parse_string(false);
        } else if (c == '-' || is_digit(c)) {
            parse_number(false);
        } else {
            fail_at_next("expected value");
        }
        // Close what ends here, then move on to the next element or member.
        while (true) {
            if (open.empty()) {
                return;
            }
            const bool in_list = open.back() == ']';
            const int next = peek_after_space();
            if (next == ',' && after_value) {
                ++index_;
                break;
            }
            if (next == open.back()) {
                ++index_;
                open.pop_back();
                after_value = true;
                continue;
            }
            if (next == END) {
                fail_at_next(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
            }
            if (after_value) {
                fail_at_next(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
            }
            break;
        }
        if (open.back() == '}') {
            const int quote = peek_after_space();
            if (quote == END) {
                fail_at_next("EOF while parsing an object");
            }
            if (quote != '"') {
                fail_at_next("key must be a string");
            }
            ++index_;
            parse_string(false);
            parse_colon();
        }
        c = peek_after_space();
        if (c == END) {
            fail_at_next("EOF while parsing a value");
        }
    }
}

void JsonReader::finish() {
    if (peek_after_space() != END) {
        fail_at_next("trailing characters");
    }
}

nlohmann::json parse_json_value(std::string_view text) {
    JsonReader reader(text);
    nlohmann::json value = reader.read_value();
    reader.finish();
    return value;
}

}  // namespace ostrel
