/*
 * Looks up a KWin window by id, or the active window, and checks whether a stored window is still
 * unchanged. window_query_body splices a JavaScript expression into the embedded query script,
 * find_window runs it through run_kwin_script and parses the reply, and confirm_same_window
 * compares the stored record with a fresh lookup. Titles are compared after
 * normalize_window_title, which uses the small UTF-8 helpers here to trim whitespace and one
 * leading spinner frame.
 */
#include "main/window_lookup.hpp"

#include <algorithm>

#include "main/command_error.hpp"
#include "main/embedded_scripts.hpp"
#include "main/json_quote.hpp"
#include "main/script_bridge.hpp"

namespace ostrel {
namespace {

constexpr std::string_view WINDOW_PLACEHOLDER = "__WINDOW__";

// Decodes the code point that starts at text[at]; length 0 for a byte that starts none.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

// Decoding stops at bad lead bytes, truncation and bad continuation bytes, but does not reject
// overlong forms or surrogates.
CodePoint decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xe0) == 0xc0 ? 2
                         : (lead & 0xf0) == 0xe0 ? 3
                         : (lead & 0xf8) == 0xf0 ? 4
                                                 : 0;
    if (length == 0 || at + length > text.size()) {
        return {0, 0};
    }
    // The mask keeps the lead's payload bits: 0x7f >> 2 is 0x1f, >> 3 is 0x0f, >> 4 is 0x07.
    char32_t value = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xc0) != 0x80) {
            return {0, 0};
        }
        value = (value << 6) | (next & 0x3f);
    }
    return {value, length};
}

// The start of the code point that ends just before text[end].
std::size_t start_before(std::string_view text, std::size_t end) {
    // Steps back over continuation bytes until the start, stopping at index 0 or at end - 4, so a
    // four-byte sequence is the longest found. end must be at least 1.
    std::size_t at = end - 1;
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) {
        --at;
    }
    return at;
}

// The listed code points are the Unicode White_Space set.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        const CodePoint first = decode_at(text, 0);
        if (first.length == 0 || !is_white_space(first.value)) {
            break;
        }
        text.remove_prefix(first.length);
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        const std::size_t at = start_before(text, text.size());
        const CodePoint last = decode_at(text, at);
        // A decoded sequence that does not end exactly at the text's end, such as a stray
        // continuation byte, stops trimming rather than dropping the wrong bytes.
        if (last.length == 0 || at + last.length != text.size() || !is_white_space(last.value)) {
            break;
        }
        text.remove_suffix(last.length);
    }
    return text;
}

}  // namespace

std::string window_query_body(const std::optional<std::string>& id) {
    // The id goes in through script_quote and is compared with each window's internalId converted
    // to a string; without an id the expression is KWin's active window.
    const std::string expression =
        id ? "workspace.windowList().find(w => String(w.internalId) === " + script_quote(*id) + ")"
           : std::string("workspace.activeWindow");
    const std::string_view query = scripts::window_query_js;
    // Only the first __WINDOW__ in the query script is replaced.
    const std::size_t at = query.find(WINDOW_PLACEHOLDER);
    std::string body;
    body.reserve(query.size() + expression.size());
    body.append(query.substr(0, at));
    body.append(expression);
    body.append(query.substr(at + WINDOW_PLACEHOLDER.size()));
    return body;
}

std::optional<Window> find_window(Connection& connection, const std::string& directory,
                                  const std::optional<std::string>& id) {
    return parse_window_reply(run_kwin_script(connection, directory, window_query_body(id)));
}

std::string_view normalize_window_title(std::string_view title) {
    const std::string_view trimmed = trim_end(trim_start(title));
    if (trimmed.empty()) {
        return trimmed;
    }
    const CodePoint first = decode_at(trimmed, 0);
    // A title is left as trimmed unless it starts with one of the ten spinner glyphs.
    if (first.length == 0 || std::find(SPINNER_GLYPHS.begin(), SPINNER_GLYPHS.end(), first.value) ==
                                 SPINNER_GLYPHS.end()) {
        return trimmed;
    }
    const std::string_view rest = trimmed.substr(first.length);
    const CodePoint next = rest.empty() ? CodePoint{0, 0} : decode_at(rest, 0);
    // The glyph must be followed by whitespace: "⠋ Build" becomes "Build", while "⠋Build" stays
    // unchanged.
    if (next.length == 0 || !is_white_space(next.value)) {
        return trimmed;
    }
    // rest was already end-trimmed with the whole title, so only its start needs trimming; a
    // second spinner glyph after this one is kept.
    return trim_start(rest);
}

bool same_window(const Window& stored, const Window& fresh) {
    // Every field must match exactly except the title, which is compared after normalization, so a
    // new spinner frame alone does not count as a change.
    return stored.id == fresh.id && stored.appName == fresh.appName &&
           stored.appIdentifier == fresh.appIdentifier && stored.processId == fresh.processId &&
           stored.bounds == fresh.bounds && stored.clientBounds == fresh.clientBounds &&
           normalize_window_title(stored.title) == normalize_window_title(fresh.title);
}

std::optional<Window> confirm_same_window(const std::optional<Window>& stored,
                                          Connection& connection, const std::string& directory) {
    if (!stored) {
        return std::nullopt;
    }
    std::optional<Window> fresh;
    try {
        // The lookup is by the stored id, not the active window.
        fresh = find_window(connection, directory, stored->id);
    } catch (const CommandError&) {
        return std::nullopt;
    }
    if (!fresh || !same_window(*stored, *fresh)) {
        return std::nullopt;
    }
    // The stored record is returned, not the fresh one, so its original title survives.
    return stored;
}

}  // namespace ostrel
