#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Writes text as a JSON string literal, surrounding quotes included. Non-ASCII text
// (U+007F included) is written unchanged in UTF-8.
std::string json_quote(std::string_view text);
void append_json_quoted(std::string& out, std::string_view text);

// As json_quote, for text that goes into a JavaScript source file: U+2028 and U+2029
// are written as escapes, because KWin's engine rejects them raw inside a string literal.
std::string script_quote(std::string_view text);

}  // namespace ostrel
