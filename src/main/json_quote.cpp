/*
 * Quotes text as a JSON string literal, escaping quotes, backslashes and control bytes, while the
 * script variant also escapes the UTF-8 forms of U+2028 and U+2029. All three entry points share
 * append_quoted, which passes every other byte through unchanged.
 */
#include "main/json_quote.hpp"

namespace ostrel {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_quoted(std::string& out, std::string_view text, bool escape_line_separators) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX_DIGITS[c >> 4]);
                    out.push_back(HEX_DIGITS[c & 0xf]);
                } else if (escape_line_separators && c == 0xe2 && i + 2 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // E2 80 A8 is U+2028 and E2 80 A9 is U+2029. The bounds check keeps a sequence
                    // cut short at the end from being read past, so those bytes go out raw.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

void append_json_quoted(std::string& out, std::string_view text) {
    append_quoted(out, text, false);
}

std::string json_quote(std::string_view text) {
    std::string out;
    // Two more bytes for the quotes; any escapes can still make the string grow.
    out.reserve(text.size() + 2);
    append_quoted(out, text, false);
    return out;
}

std::string script_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text, true);
    return out;
}

}  // namespace ostrel
