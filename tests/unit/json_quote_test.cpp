#include "main/json_quote.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(JsonQuote, EscapesExactlyWhatJsonRequires) {
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "Inbox", R"("Inbox")"},
        {"empty", "", R"("")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3),
         R"("\u0000\u0001\u001f")"},
        {"DEL and non-ASCII unchanged", "\x7f\xc3\xa9\xe2\xa0\x8b", "\"\x7f\xc3\xa9\xe2\xa0\x8b\""},
        {"line separators unchanged", "a\u2028b\u2029", "\"a\u2028b\u2029\""},
        {"slash unchanged", "a/b", R"("a/b")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_quote(c.text), c.quoted) << c.name;
    }
}

TEST(JsonQuote, ScriptQuotingEscapesLineSeparatorsOnly) {
    EXPECT_EQ(script_quote("a\u2028b\u2029c\"\n"), R"("a\u2028b\u2029c\"\n")");
    // Neighbouring code points share the lead bytes and must pass unchanged.
    EXPECT_EQ(script_quote("\u2027\u202a\u280b"), "\"\u2027\u202a\u280b\"");
    // A truncated sequence at the end is copied as it is.
    EXPECT_EQ(script_quote("\xe2\x80"), "\"\xe2\x80\"");
}

}  // namespace
}  // namespace ostrel
