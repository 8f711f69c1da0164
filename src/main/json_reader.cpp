#include "main/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

#include "main/command_error.hpp"

namespace ostrel {
namespace {

using Event = JsonReader::Event;
using Kind = JsonReader::Event::Kind;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr int NLOHMANN_NUMBER_OVERFLOW = 406;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_number_char(char c) {
    return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::size_t skip_ws(std::string_view text, std::size_t at) {
    while (at < text.size() && is_ws(text[at])) {
        ++at;
    }
    return at;
}

// Line and column of the byte before `index` (column 0 right after a line feed).
std::string position_suffix(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    const std::string_view before = text.substr(0, index);
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    const auto line =
        1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line),
                       '\n');
    return " at line " + std::to_string(line) + " column " + std::to_string(index - start_of_line);
}

// A syntax fault found by re-reading the text the way serde_json reads it.
struct Failure {
    std::string description;
    std::size_t index;
};

std::optional<Failure> scan_ident(std::string_view text, std::size_t at, std::string_view rest) {
    std::size_t i = at + 1;
    for (const char expected : rest) {
        if (i == text.size()) {
            return Failure{"EOF while parsing a value", i};
        }
        if (text[i++] != expected) {
            return Failure{"expected ident", i};
        }
    }
    return std::nullopt;
}

// Decodes one UTF-8 sequence at `at`; returns its length, 0 when it is not well formed.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code_point = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code_point = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code_point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        code_point = (code_point << 6) | (byte(at + i) & 0x3f);
    }
    if (code_point < min || code_point > 0x10ffff ||
        (code_point >= 0xd800 && code_point <= 0xdfff)) {
        return 0;
    }
    return length;
}

bool well_formed_utf8(std::string_view text) {
    char32_t ignored = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i, ignored);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JSON string starting at the quote at `at`. Validating (typed) reads reject what cannot be
// text: lone surrogate escapes and ill-formed UTF-8; skipped strings let both through.
std::optional<Failure> scan_string(std::string_view text, std::size_t at, bool validate,
                                   std::size_t& end) {
    const std::size_t n = text.size();
    std::size_t i = at + 1;
    std::size_t raw_start = i;
    bool ill_formed = false;
    const auto decode_hex = [&](unsigned& value) -> std::optional<Failure> {
        if (i + 4 > n) {
            return Failure{"EOF while parsing a string", n};
        }
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex_value(text[i++]);
            if (digit < 0) {
                return Failure{"invalid escape", i};
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return std::nullopt;
    };
    while (true) {
        while (i < n && text[i] != '"' && text[i] != '\\' &&
               static_cast<unsigned char>(text[i]) >= 0x20) {
            ++i;
        }
        if (i == n) {
            return Failure{"EOF while parsing a string", n};
        }
        if (validate && !well_formed_utf8(text.substr(raw_start, i - raw_start))) {
            ill_formed = true;
        }
        if (text[i] == '"') {
            end = ++i;
            if (ill_formed) {
                return Failure{"invalid unicode code point", i};
            }
            return std::nullopt;
        }
        if (text[i] != '\\') {
            return Failure{"control character (\\u0000-\\u001F) found while parsing a string",
                           i + 1};
        }
        ++i;
        if (i == n) {
            return Failure{"EOF while parsing a string", n};
        }
        switch (text[i++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u': {
                unsigned first = 0;
                if (auto failure = decode_hex(first)) return failure;
                if (!validate) break;
                if (first >= 0xdc00 && first <= 0xdfff) {
                    return Failure{"lone leading surrogate in hex escape", i};
                }
                if (first < 0xd800 || first > 0xdbff) break;
                for (const char expected : {'\\', 'u'}) {
                    if (i == n) {
                        return Failure{"EOF while parsing a string", n};
                    }
                    if (text[i++] != expected) {
                        return Failure{"unexpected end of hex escape", i};
                    }
                }
                unsigned second = 0;
                if (auto failure = decode_hex(second)) return failure;
                if (second < 0xdc00 || second > 0xdfff) {
                    return Failure{"lone leading surrogate in hex escape", i};
                }
                break;
            }
            default:
                return Failure{"invalid escape", i};
        }
        raw_start = i;
    }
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

// A number in a typed read, evaluated the way serde_json does it (its fast float
// path, not correctly rounded in every case), since the value shows up in messages.
class TypedNumberScanner {
  public:
    TypedNumberScanner(std::string_view text, std::size_t at) : text_(text), i_(at) {}

    std::optional<Failure> scan(bool& is_float, std::uint64_t& unsigned_value,
                                std::int64_t& signed_value, double& float_value) {
        bool positive = true;
        if (text_[i_] == '-') {
            ++i_;
            positive = false;
        }
        if (i_ == text_.size()) {
            return Failure{"EOF while parsing a value", i_};
        }
        const char first = text_[i_++];
        std::uint64_t significand = 0;
        if (first == '0') {
            if (is_digit(peek())) {
                return Failure{"invalid number", i_ + 1};
            }
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            while (is_digit(peek())) {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (overflows(significand, digit, U64_MAX)) {
                    is_float = true;
                    return long_integer(positive, significand, float_value);
                }
                ++i_;
                significand = significand * 10 + digit;
            }
        } else {
            return Failure{"invalid number", i_};
        }
        if (peek() == '.') {
            is_float = true;
            return decimal(positive, significand, 0, float_value);
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            return exponent(positive, significand, 0, float_value);
        }
        if (positive) {
            is_float = false;
            unsigned_value = significand;
            return std::nullopt;
        }
        // The two's complement negation, as serde_json computes it; -0 and values
        // below the signed range become floats.
        const auto negated = static_cast<std::int64_t>(~significand + 1);
        if (negated >= 0) {
            is_float = true;
            float_value = -static_cast<double>(significand);
        } else {
            is_float = false;
            signed_value = negated;
        }
        return std::nullopt;
    }

    std::size_t end() const { return i_; }

  private:
    char peek() const { return i_ < text_.size() ? text_[i_] : '\0'; }

    std::optional<Failure> long_integer(bool positive, std::uint64_t significand, double& out) {
        std::int32_t exp = 0;
        while (is_digit(peek())) {
            ++i_;
            ++exp;
        }
        if (peek() == '.') return decimal(positive, significand, exp, out);
        if (peek() == 'e' || peek() == 'E') return exponent(positive, significand, exp, out);
        return from_parts(positive, significand, exp, out);
    }

    std::optional<Failure> decimal(bool positive, std::uint64_t significand,
                                   std::int32_t exp_before_point, double& out) {
        ++i_;
        std::int32_t exp_after_point = 0;
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            if (overflows(significand, digit, U64_MAX)) {
                // Further digits cannot change the value serde_json computes.
                while (is_digit(peek())) {
                    ++i_;
                }
                const std::int32_t exp = exp_before_point + exp_after_point;
                if (peek() == 'e' || peek() == 'E')
                    return exponent(positive, significand, exp, out);
                return from_parts(positive, significand, exp, out);
            }
            ++i_;
            significand = significand * 10 + digit;
            --exp_after_point;
        }
        if (exp_after_point == 0) {
            if (i_ < text_.size()) {
                return Failure{"invalid number", i_ + 1};
            }
            return Failure{"EOF while parsing a value", i_};
        }
        const std::int32_t exp = exp_before_point + exp_after_point;
        if (peek() == 'e' || peek() == 'E') return exponent(positive, significand, exp, out);
        return from_parts(positive, significand, exp, out);
    }

    std::optional<Failure> exponent(bool positive, std::uint64_t significand,
                                    std::int32_t starting_exp, double& out) {
        ++i_;
        bool positive_exp = true;
        if (peek() == '+') {
            ++i_;
        } else if (peek() == '-') {
            ++i_;
            positive_exp = false;
        }
        if (i_ == text_.size()) {
            return Failure{"EOF while parsing a value", i_};
        }
        const char first = text_[i_++];
        if (!is_digit(first)) {
            return Failure{"invalid number", i_};
        }
        std::int32_t exp = first - '0';
        while (is_digit(peek())) {
            ++i_;
            const auto digit = static_cast<std::int32_t>(text_[i_ - 1] - '0');
            if (overflows(static_cast<std::uint64_t>(exp), static_cast<std::uint64_t>(digit),
                          static_cast<std::uint64_t>(I32_MAX))) {
                if (significand != 0 && positive_exp) {
                    return Failure{"number out of range", i_};
                }
                while (is_digit(peek())) {
                    ++i_;
                }
                out = positive ? 0.0 : -0.0;
                return std::nullopt;
            }
            exp = exp * 10 + digit;
        }
        const std::int64_t total =
            positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
        const auto saturated = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(), I32_MAX));
        return from_parts(positive, significand, saturated, out);
    }

    std::optional<Failure> from_parts(bool positive, std::uint64_t significand, std::int32_t exp,
                                      double& out) {
        double value = static_cast<double>(significand);
        std::int64_t exponent = exp;
        while (true) {
            const std::int64_t magnitude = exponent < 0 ? -exponent : exponent;
            if (magnitude < static_cast<std::int64_t>(powers_of_ten().size())) {
                const double power = powers_of_ten()[static_cast<std::size_t>(magnitude)];
                if (exponent >= 0) {
                    value *= power;
                    if (std::isinf(value)) {
                        return Failure{"number out of range", i_};
                    }
                } else {
                    value /= power;
                }
                break;
            }
            if (value == 0.0) {
                break;
            }
            if (exponent >= 0) {
                return Failure{"number out of range", i_};
            }
            value /= 1e308;
            exponent += 308;
        }
        out = positive ? value : -value;
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t i_;
};

// A number inside a skipped value: only its shape is checked, never its range.
std::optional<Failure> scan_ignored_number(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    std::size_t i = at;
    const auto peek = [&] { return i < n ? text[i] : '\0'; };
    // Takes the next byte, or '\0' without moving at the end of the text.
    const auto next = [&] { return i < n ? text[i++] : '\0'; };
    if (peek() == '-') {
        ++i;
    }
    const char first = next();
    if (first == '0') {
        if (is_digit(peek())) {
            return Failure{"invalid number", i + 1};
        }
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) {
            ++i;
        }
    } else {
        return Failure{"invalid number", i};
    }
    if (peek() == '.') {
        ++i;
        if (!is_digit(peek())) {
            return Failure{"invalid number", std::min(n, i + 1)};
        }
        while (is_digit(peek())) {
            ++i;
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        ++i;
        if (peek() == '+' || peek() == '-') {
            ++i;
        }
        if (!is_digit(next())) {
            return Failure{"invalid number", i};
        }
    }
    return std::nullopt;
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

std::string debug_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = utf8_sequence(text, i, c);
        if (length == 0) {
            // Cannot happen for text that passed the parser; keep the byte rather than loop.
            length = 1;
            c = 0xfffd;
        }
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

// Iterator over the text that records how far nlohmann's lexer has read and whether it has run
// into the end, so each SAX event can be given the offset where its token ended.
struct ReadProgress {
    const char* begin = nullptr;
    std::size_t consumed = 0;
    bool at_end = false;
};

class ProgressIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ProgressIterator() = default;
    ProgressIterator(const char* at, ReadProgress* progress) : at_(at), progress_(progress) {}

    reference operator*() const { return *at_; }
    ProgressIterator& operator++() {
        ++at_;
        progress_->consumed = static_cast<std::size_t>(at_ - progress_->begin);
        return *this;
    }
    ProgressIterator operator++(int) {
        ProgressIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const ProgressIterator& other) const {
        const bool same = at_ == other.at_;
        if (same && progress_ != nullptr) {
            progress_->at_end = true;
        }
        return same;
    }

  private:
    const char* at_ = nullptr;
    ReadProgress* progress_ = nullptr;
};

class EventCollector {
  public:
    EventCollector(const ReadProgress& progress, std::vector<Event>& events)
        : progress_(progress), events_(events) {}

    bool null() { return add(Kind::NUL); }
    bool boolean(bool value) {
        add(Kind::BOOLEAN);
        events_.back().flag = value;
        return true;
    }
    bool number_integer(nlohmann::json::number_integer_t) { return add_number(); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return add_number(); }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return add_number(); }
    bool string(std::string& value) { return add_text(Kind::STRING, value); }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) { return add(Kind::BEGIN_OBJECT); }
    bool key(std::string& value) { return add_text(Kind::KEY, value); }
    bool end_object() { return add(Kind::END_OBJECT); }
    bool start_array(std::size_t) { return add(Kind::BEGIN_ARRAY); }
    bool end_array() { return add(Kind::END_ARRAY); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_id = error.id;
        error_message = error.what();
        return false;
    }

    int error_id = 0;
    std::string error_message;

  private:
    bool add(Kind kind) {
        events_.push_back(Event{kind, false, progress_.consumed, 0, {}});
        return true;
    }
    // The lexer reads one byte past a number unless the text ends there.
    bool add_number() {
        events_.push_back(Event{Kind::NUMBER,
                                false,
                                progress_.at_end ? progress_.consumed : progress_.consumed - 1,
                                0,
                                {}});
        return true;
    }
    bool add_text(Kind kind, std::string& value) {
        events_.push_back(Event{kind, false, progress_.consumed, 0, std::move(value)});
        return true;
    }

    const ReadProgress& progress_;
    std::vector<Event>& events_;
};

}  // namespace

JsonReader::JsonReader(std::string_view text) : text_(text) {
    // nlohmann accepts a few things serde_json does not (a byte order mark) and
    // rejects a few that it lets through inside skipped values (lone surrogate escapes and
    // ill-formed UTF-8 in strings, numbers too large for a double). Those are overwritten in a
    // copy with harmless text of the same length, so offsets still match, and the SAX pass is
    // run again; typed reads check such tokens against the original text.
    std::string input(text);
    std::vector<std::pair<std::size_t, std::size_t>> unreadable_strings;  // (end, start)
    if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xef) {
        input[0] = '#';
    }
    while (true) {
        events_.clear();
        ReadProgress progress{input.data()};
        EventCollector collector(progress, events_);
        nlohmann::json::sax_parse(ProgressIterator(input.data(), &progress),
                                  ProgressIterator(input.data() + input.size(), &progress),
                                  &collector, nlohmann::json::input_format_t::json, false);
        if (collector.error_message.empty()) {
            break;
        }
        const std::size_t last_end = events_.empty() ? 0 : events_.back().end;
        events_.push_back(Event{Kind::SYNTAX_ERROR, false, last_end, 0, collector.error_message});
        std::size_t at = skip_ws(text_, last_end);
        if (at < text_.size() && (text_[at] == ',' || text_[at] == ':')) {
            at = skip_ws(text_, at + 1);
        }
        if (at == text_.size()) {
            break;
        }
        if (collector.error_id == NLOHMANN_NUMBER_OVERFLOW &&
            (text_[at] == '-' || is_digit(text_[at]))) {
            std::size_t end = at;
            while (end < text_.size() && is_number_char(text_[end])) {
                ++end;
            }
            const std::string zero = text_[at] == '-' ? "-0." : "0.";
            if (end - at < zero.size()) {
                break;
            }
            input.replace(at, end - at, zero + std::string(end - at - zero.size(), '0'));
            continue;
        }
        std::size_t end = 0;
        const bool patched_before =
            std::any_of(unreadable_strings.begin(), unreadable_strings.end(),
                        [at](const auto& string) { return string.second == at; });
        if (text_[at] == '"' && !patched_before &&
            collector.error_message.find("invalid string") != std::string::npos &&
            !scan_string(text_, at, false, end)) {
            input.replace(at + 1, end - at - 2, std::string(end - at - 2, 'a'));
            unreadable_strings.emplace_back(end, at);
            continue;
        }
        break;
    }
    for (Event& event : events_) {
        if (event.kind != Kind::STRING && event.kind != Kind::KEY) {
            continue;
        }
        for (const auto& [end, start] : unreadable_strings) {
            if (event.end == end) {
                event.flag = true;
                event.start = start;
            }
        }
    }
}

const JsonReader::Event& JsonReader::peek_event() const {
    static const Event PAST_END{Kind::SYNTAX_ERROR, false, 0, 0, {}};
    return next_event_ < events_.size() ? events_[next_event_] : PAST_END;
}

void JsonReader::consume(const Event& event) {
    ++next_event_;
    index_ = event.end;
}

void JsonReader::fail(std::string description, std::size_t index) const {
    throw CommandError(description + position_suffix(text_, index));
}

// Only reached if the re-reading of the text finds nothing wrong where nlohmann did.
void JsonReader::fail_unexplained() const {
    fail("expected value", std::min(text_.size(), skip_ws(text_, index_) + 1));
}

const JsonReader::Event& JsonReader::begin_value(Mode mode) {
    const Event& event = peek_event();
    const bool member = !frames_.empty() && frames_.back().in_object;
    if (event.kind == Kind::SYNTAX_ERROR) {
        if (member && frames_.back().awaiting_colon) {
            fail_member_value_syntax(mode);
        }
        fail_value_syntax(index_, mode);
    }
    if (member) {
        frames_.back().awaiting_colon = false;
    }
    return event;
}

void JsonReader::fail_member_value_syntax(Mode mode) const {
    const std::size_t at = skip_ws(text_, index_);
    if (at == text_.size()) {
        fail("EOF while parsing an object", at);
    }
    if (text_[at] != ':') {
        fail("expected `:`", at + 1);
    }
    fail_value_syntax(at + 1, mode);
}

void JsonReader::fail_value_syntax(std::size_t from, Mode mode) const {
    const std::size_t at = skip_ws(text_, from);
    if (at == text_.size()) {
        fail("EOF while parsing a value", at);
    }
    std::optional<Failure> failure;
    switch (text_[at]) {
        case 'n':
            failure = scan_ident(text_, at, "ull");
            break;
        case 't':
            failure = scan_ident(text_, at, "rue");
            break;
        case 'f':
            failure = scan_ident(text_, at, "alse");
            break;
        case '"':
            check_string(at, mode);
            break;
        case '[':
        case '{':
            break;
        default:
            if (text_[at] == '-' || is_digit(text_[at])) {
                if (mode == Mode::IGNORED) {
                    failure = scan_ignored_number(text_, at);
                } else {
                    bool is_float = false;
                    std::uint64_t u = 0;
                    std::int64_t i = 0;
                    double f = 0;
                    failure = TypedNumberScanner(text_, at).scan(is_float, u, i, f);
                }
            } else {
                failure = Failure{"expected value", at + 1};
            }
    }
    if (failure) {
        fail(failure->description, failure->index);
    }
    fail_unexplained();
}

std::size_t JsonReader::check_string(std::size_t start, Mode mode) const {
    std::size_t end = 0;
    if (auto failure = scan_string(text_, start, mode == Mode::TYPED, end)) {
        fail(failure->description, failure->index);
    }
    return end;
}

void JsonReader::check_ignored_number(const Event& event) const {
    std::size_t start = event.end;
    while (start > 0 && is_number_char(text_[start - 1])) {
        --start;
    }
    if (auto failure = scan_ignored_number(text_, start)) {
        fail(failure->description, failure->index);
    }
}

JsonReader::Number JsonReader::read_number(const Event& event) const {
    std::size_t start = event.end;
    while (start > 0 && is_number_char(text_[start - 1])) {
        --start;
    }
    Number number;
    bool is_float = false;
    if (auto failure =
            TypedNumberScanner(text_, start)
                .scan(is_float, number.unsigned_value, number.signed_value, number.float_value)) {
        fail(failure->description, failure->index);
    }
    if (is_float) {
        number.kind = Number::Kind::FLOAT;
    } else if (text_[start] == '-') {
        number.kind = Number::Kind::SIGNED;
    }
    return number;
}

std::string JsonReader::checked_string(const Event& event) const {
    if (event.flag) {
        check_string(event.start, Mode::TYPED);
        fail_unexplained();
    }
    return event.text;
}

namespace {

std::string describe(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string describe(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string describe(double f) { return "floating point `" + format_float(f) + "`"; }

}  // namespace

void JsonReader::fail_invalid_type(const Event& event, std::string_view expected) const {
    std::string unexpected;
    std::size_t index = event.end;
    switch (event.kind) {
        case Kind::NUL:
            unexpected = "null";
            break;
        case Kind::BOOLEAN:
            unexpected = event.flag ? "boolean `true`" : "boolean `false`";
            break;
        case Kind::STRING:
            unexpected = "string " + debug_quoted(checked_string(event));
            break;
        case Kind::BEGIN_ARRAY:
            unexpected = "sequence";
            index = event.end - 1;
            break;
        case Kind::BEGIN_OBJECT:
            unexpected = "map";
            index = event.end - 1;
            break;
        case Kind::NUMBER: {
            const Number number = read_number(event);
            switch (number.kind) {
                case Number::Kind::UNSIGNED:
                    unexpected = describe(number.unsigned_value);
                    break;
                case Number::Kind::SIGNED:
                    unexpected = describe(number.signed_value);
                    break;
                case Number::Kind::FLOAT:
                    unexpected = describe(number.float_value);
                    break;
            }
            break;
        }
        default:
            fail_unexplained();
    }
    fail("invalid type: " + unexpected + ", expected " + std::string(expected), index);
}

std::int64_t JsonReader::read_integer(std::int64_t min, std::int64_t max,
                                      std::string_view expected) {
    const Event& event = begin_value(Mode::TYPED);
    if (event.kind != Kind::NUMBER) {
        fail_invalid_type(event, expected);
    }
    const Number number = read_number(event);
    consume(event);
    const std::string expecting = ", expected " + std::string(expected);
    switch (number.kind) {
        case Number::Kind::UNSIGNED:
            if (number.unsigned_value > static_cast<std::uint64_t>(max)) {
                fail("invalid value: " + describe(number.unsigned_value) + expecting, index_);
            }
            return static_cast<std::int64_t>(number.unsigned_value);
        case Number::Kind::SIGNED:
            if (number.signed_value < min || number.signed_value > max) {
                fail("invalid value: " + describe(number.signed_value) + expecting, index_);
            }
            return number.signed_value;
        case Number::Kind::FLOAT:
            break;
    }
    fail("invalid type: " + describe(number.float_value) + expecting, index_);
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
    const Event& event = begin_value(Mode::TYPED);
    if (event.kind != Kind::STRING) {
        fail_invalid_type(event, "a string");
    }
    std::string value = checked_string(event);
    consume(event);
    return value;
}

bool JsonReader::read_bool() {
    const Event& event = begin_value(Mode::TYPED);
    if (event.kind != Kind::BOOLEAN) {
        fail_invalid_type(event, "a boolean");
    }
    const bool value = event.flag;
    consume(event);
    return value;
}

bool JsonReader::read_null() {
    const Event& event = begin_value(Mode::TYPED);
    if (event.kind != Kind::NUL) {
        return false;
    }
    consume(event);
    return true;
}

void JsonReader::enter_nested(const Event& opener) {
    if (--remaining_depth_ == 0) {
        fail("recursion limit exceeded", opener.end);
    }
}

void JsonReader::leave_nested() { ++remaining_depth_; }

nlohmann::json JsonReader::read_value() {
    const Event& event = begin_value(Mode::TYPED);
    switch (event.kind) {
        case Kind::NUL:
            consume(event);
            return nullptr;
        case Kind::BOOLEAN:
            consume(event);
            return event.flag;
        case Kind::STRING: {
            std::string value = checked_string(event);
            consume(event);
            return value;
        }
        case Kind::NUMBER: {
            const Number number = read_number(event);
            consume(event);
            switch (number.kind) {
                case Number::Kind::UNSIGNED:
                    return number.unsigned_value;
                case Number::Kind::SIGNED:
                    return number.signed_value;
                case Number::Kind::FLOAT:
                    return number.float_value;
            }
            break;
        }
        case Kind::BEGIN_ARRAY: {
            enter_nested(event);
            consume(event);
            frames_.push_back(Frame{});
            nlohmann::json array = nlohmann::json::array();
            while (next_element()) {
                array.push_back(read_value());
            }
            frames_.pop_back();
            leave_nested();
            return array;
        }
        case Kind::BEGIN_OBJECT: {
            enter_nested(event);
            consume(event);
            frames_.push_back(Frame{.in_object = true});
            nlohmann::json object = nlohmann::json::object();
            while (const std::optional<std::string> key = next_key()) {
                object[*key] = read_value();
            }
            frames_.pop_back();
            leave_nested();
            return object;
        }
        default:
            break;
    }
    fail_unexplained();
}

bool JsonReader::next_element() {
    const Event& event = peek_event();
    if (event.kind == Kind::END_ARRAY) {
        consume(event);
        frames_.back().closed = true;
        return false;
    }
    const bool first = std::exchange(frames_.back().first, false);
    if (event.kind != Kind::SYNTAX_ERROR) {
        return true;
    }
    const std::size_t at = skip_ws(text_, index_);
    if (at == text_.size()) {
        fail("EOF while parsing a list", at);
    }
    if (first) {
        index_ = at;
        return true;
    }
    if (text_[at] != ',') {
        fail("expected `,` or `]`", at + 1);
    }
    const std::size_t element = skip_ws(text_, at + 1);
    if (element == text_.size()) {
        fail("EOF while parsing a value", element);
    }
    if (text_[element] == ']') {
        fail("trailing comma", element + 1);
    }
    index_ = element;
    return true;
}

std::optional<std::string> JsonReader::next_key() {
    const Event& event = peek_event();
    Frame& frame = frames_.back();
    if (event.kind == Kind::END_OBJECT) {
        consume(event);
        frame.closed = true;
        return std::nullopt;
    }
    if (event.kind == Kind::KEY) {
        std::string key = checked_string(event);
        consume(event);
        frame.first = false;
        frame.awaiting_colon = true;
        return key;
    }
    std::size_t at = skip_ws(text_, index_);
    if (at == text_.size()) {
        fail("EOF while parsing an object", at);
    }
    if (!frame.first) {
        if (text_[at] != ',') {
            fail("expected `,` or `}`", at + 1);
        }
        at = skip_ws(text_, at + 1);
        if (at == text_.size()) {
            fail("EOF while parsing a value", at);
        }
    }
    if (text_[at] == '"') {
        check_string(at, Mode::TYPED);
        fail_unexplained();
    }
    fail(text_[at] == '}' && !frame.first ? "trailing comma" : "key must be a string", at + 1);
}

void JsonReader::end_seq() {
    if (frames_.back().closed) {
        return;
    }
    const Event& event = peek_event();
    if (event.kind == Kind::END_ARRAY) {
        consume(event);
        frames_.back().closed = true;
        return;
    }
    const std::size_t at = skip_ws(text_, index_);
    if (at == text_.size()) {
        fail("EOF while parsing a list", at);
    }
    if (text_[at] == ',') {
        const std::size_t after = skip_ws(text_, at + 1);
        if (after < text_.size() && text_[after] == ']') {
            fail("trailing comma", after + 1);
        }
        fail("trailing characters", std::min(text_.size(), after + 1));
    }
    fail("trailing characters", at + 1);
}

// A fault the record itself finds (a missing, duplicate or extra field): serde_json places
// it after it has tried to close the array or object.
void JsonReader::fail_in_open_compound(std::string description) const {
    const Frame& frame = frames_.back();
    if (frame.closed) {
        fail(std::move(description), index_);
    }
    const std::size_t at = skip_ws(text_, index_);
    if (at < text_.size() && text_[at] == (frame.in_object ? '}' : ']')) {
        fail(std::move(description), at + 1);
    }
    if (!frame.in_object && at < text_.size() && text_[at] == ',') {
        fail(std::move(description), skip_ws(text_, at + 1));
    }
    fail(std::move(description), at);
}

void JsonReader::read_struct(std::string_view name, std::span<const std::string_view> fields,
                             const std::function<void(std::size_t)>& read_field) {
    const Event& event = begin_value(Mode::TYPED);
    const std::string type = "struct " + std::string(name);
    if (event.kind == Kind::BEGIN_ARRAY) {
        enter_nested(event);
        consume(event);
        frames_.push_back(Frame{});
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!next_element()) {
                fail_in_open_compound("invalid length " + std::to_string(i) + ", expected " + type +
                                      " with " + std::to_string(fields.size()) +
                                      (fields.size() == 1 ? " element" : " elements"));
            }
            read_field(i);
        }
        end_seq();
        frames_.pop_back();
        leave_nested();
        return;
    }
    if (event.kind != Kind::BEGIN_OBJECT) {
        fail_invalid_type(event, type);
    }
    enter_nested(event);
    consume(event);
    frames_.push_back(Frame{.in_object = true});
    std::vector<bool> seen(fields.size(), false);
    while (const std::optional<std::string> key = next_key()) {
        const auto found = std::find(fields.begin(), fields.end(), *key);
        if (found == fields.end()) {
            skip_value();
            continue;
        }
        const auto i = static_cast<std::size_t>(found - fields.begin());
        if (seen[i]) {
            fail_in_open_compound("duplicate field `" + *key + "`");
        }
        seen[i] = true;
        read_field(i);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i]) {
            fail_in_open_compound("missing field `" + std::string(fields[i]) + "`");
        }
    }
    frames_.pop_back();
    leave_nested();
}

void JsonReader::read_seq(std::string_view expected, const std::function<void()>& read_elements) {
    const Event& event = begin_value(Mode::TYPED);
    if (event.kind != Kind::BEGIN_ARRAY) {
        fail_invalid_type(event, expected);
    }
    enter_nested(event);
    consume(event);
    frames_.push_back(Frame{});
    read_elements();
    end_seq();
    frames_.pop_back();
    leave_nested();
}

void JsonReader::read_map_or_seq(std::string_view expected,
                                 const std::function<void(const std::string&)>& read_member,
                                 const std::function<void()>& read_elements) {
    const Event& event = begin_value(Mode::TYPED);
    if (event.kind == Kind::BEGIN_ARRAY) {
        read_seq(expected, read_elements);
        return;
    }
    if (event.kind != Kind::BEGIN_OBJECT) {
        fail_invalid_type(event, expected);
    }
    enter_nested(event);
    consume(event);
    frames_.push_back(Frame{.in_object = true});
    while (const std::optional<std::string> key = next_key()) {
        read_member(*key);
    }
    frames_.pop_back();
    leave_nested();
}

// Skipped values may nest without limit, so this walks them without recursion.
void JsonReader::skip_value() {
    const Event* event = &begin_value(Mode::IGNORED);
    std::vector<bool> open;  // for each array or object being skipped: whether it is an object
    while (true) {
        bool after_value = true;
        switch (event->kind) {
            case Kind::NUMBER:
                check_ignored_number(*event);
                break;
            case Kind::NUL:
            case Kind::BOOLEAN:
            case Kind::STRING:
                break;
            case Kind::BEGIN_ARRAY:
            case Kind::BEGIN_OBJECT:
                open.push_back(event->kind == Kind::BEGIN_OBJECT);
                after_value = false;
                break;
            default:
                fail_unexplained();
        }
        consume(*event);
        while (true) {
            if (open.empty()) {
                return;
            }
            event = &peek_event();
            if (event->kind == Kind::END_ARRAY || event->kind == Kind::END_OBJECT) {
                consume(*event);
                open.pop_back();
                after_value = true;
                continue;
            }
            if (event->kind == Kind::SYNTAX_ERROR) {
                fail_ignored_syntax(open.back(), after_value);
            }
            if (open.back()) {
                consume(*event);  // the key
                event = &peek_event();
                if (event->kind == Kind::SYNTAX_ERROR) {
                    fail_member_value_syntax(Mode::IGNORED);
                }
            }
            break;
        }
    }
}

void JsonReader::fail_ignored_syntax(bool in_object, bool after_value) const {
    std::size_t at = skip_ws(text_, index_);
    if (at == text_.size()) {
        fail(in_object ? "EOF while parsing an object" : "EOF while parsing a list", at);
    }
    if (after_value) {
        if (text_[at] != ',') {
            fail(in_object ? "expected `,` or `}`" : "expected `,` or `]`", at + 1);
        }
        ++at;
    }
    if (!in_object) {
        fail_value_syntax(at, Mode::IGNORED);
    }
    at = skip_ws(text_, at);
    if (at == text_.size()) {
        fail("EOF while parsing an object", at);
    }
    if (text_[at] != '"') {
        fail("key must be a string", at + 1);
    }
    at = skip_ws(text_, check_string(at, Mode::IGNORED));
    if (at == text_.size()) {
        fail("EOF while parsing an object", at);
    }
    if (text_[at] != ':') {
        fail("expected `:`", at + 1);
    }
    fail_value_syntax(at + 1, Mode::IGNORED);
}

void JsonReader::finish() {
    const std::size_t at = skip_ws(text_, index_);
    if (at < text_.size()) {
        fail("trailing characters", at + 1);
    }
}

nlohmann::json parse_json_value(std::string_view text) {
    JsonReader reader(text);
    nlohmann::json value = reader.read_value();
    reader.finish();
    return value;
}

}  // namespace ostrel
