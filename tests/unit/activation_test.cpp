/*
 * Unit tests for the activation helpers: parse_pid's accepted forms and exact error texts, the
 * first line activation_body puts before the embedded script, and how activation_confirmed reads a
 * JSON reply. Each failure is checked by catching CommandError and comparing what() word for word.
 */
#include "main/activation.hpp"

#include <gtest/gtest.h>

#include "main/command_error.hpp"
#include "main/embedded_scripts.hpp"

namespace ostrel {
namespace {

TEST(ParsePid, FollowsTheStandardIntegerParser) {
    struct Case {
        const char* text;
        // The error field selects the kind of case: an empty string marks success, and only then
        // is value compared.
        std::uint32_t value;  // when error is empty
        const char* error;
    };
    // A plus sign and leading zeros are accepted, but whitespace and any minus sign, even on zero,
    // are refused. 4294967295 is the largest 32-bit unsigned value and 4294967296 overflows.
    // "99999999999x" reports the overflow rather than the bad digit, and twenty digits padded with
    // zeros still fit.
    const Case cases[] = {
        {"42", 42, ""},
        {"+42", 42, ""},
        {"042", 42, ""},
        {"0", 0, ""},
        {"4294967295", 4294967295u, ""},
        {"", 0, "cannot parse integer from empty string"},
        {"+", 0, "invalid digit found in string"},
        {"-1", 0, "invalid digit found in string"},
        {"-0", 0, "invalid digit found in string"},
        {"++1", 0, "invalid digit found in string"},
        {" 42", 0, "invalid digit found in string"},
        {"42 ", 0, "invalid digit found in string"},
        {"4x", 0, "invalid digit found in string"},
        {"4294967296", 0, "number too large to fit in target type"},
        {"99999999999x", 0, "number too large to fit in target type"},
        {"00000000004294967295", 4294967295u, ""},
    };
    for (const Case& c : cases) {
        if (*c.error == '\0') {
            EXPECT_EQ(parse_pid(c.text), c.value) << c.text;
        } else {
            try {
                parse_pid(c.text);
                // Reached only when parse_pid returned; a CommandError with other text fails
                // below, and any other exception escapes and fails the test.
                ADD_FAILURE() << "no failure for \"" << c.text << '"';
            } catch (const CommandError& error) {
                EXPECT_STREQ(error.what(), c.error) << c.text;
            }
        }
    }
}

TEST(ActivationBody, DeclaresTheTargetOnTheFirstLine) {
    // The title holds a quote, a backslash, a line feed and U+2028, each of which must come out as
    // a JavaScript string escape.
    const std::string body = activation_body(42, "Say \"hi\"\\\n\u2028");
    const std::string head =
        "const targetPid = 42; const targetTitle = \"Say \\\"hi\\\"\\\\\\n\\u2028\";\n//";
    EXPECT_EQ(body.substr(0, head.size()), head);
    // The script follows the declaration line unchanged, at the very end of the body.
    EXPECT_EQ(body.substr(body.size() - scripts::activation_js.size()), scripts::activation_js);
}

TEST(ActivationConfirmed, OnlyTheBooleanTrueCounts) {
    struct Case {
        const char* reply;
        bool confirmed;
    };
    // Only a top-level object whose case-sensitive "activated" member is exactly the JSON value
    // true confirms; nested, wrapped or differently typed values give false, and so does an error
    // reply.
    const Case cases[] = {
        {R"({"activated":true})", true},
        {" {\"activated\" : true}\n", true},
        {R"({"other":1,"activated":true})", true},
        {R"({"activated":false})", false},
        {R"({"activated":1})", false},
        {R"({"activated":"true"})", false},
        {R"({"activated":null})", false},
        {R"({"activated":[true]})", false},
        {R"({"Activated":true})", false},
        {R"({"result":{"activated":true}})", false},
        {R"({})", false},
        {R"({"error":"ReferenceError: workspace is not defined"})", false},
        {"true", false},
        {R"([{"activated":true}])", false},
        {R"("activated")", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(activation_confirmed(c.reply), c.confirmed) << c.reply;
    }
}

TEST(ActivationConfirmed, ReportsTextThatIsNotJson) {
    struct Case {
        const char* reply;
        const char* error;
    };
    // Text that is not JSON throws with the parser's position: "{\"activated\":true}" is 18
    // characters, so the x after the space is column 20, and the T of True is column 14.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"activated":true} x)", "trailing characters at line 1 column 20"},
        {R"({"activated":True})", "expected value at line 1 column 14"},
    };
    for (const Case& c : cases) {
        try {
            activation_confirmed(c.reply);
            ADD_FAILURE() << "no failure for " << c.reply;
        } catch (const CommandError& error) {
            EXPECT_STREQ(error.what(), c.error) << c.reply;
        }
    }
}

}  // namespace
}  // namespace ostrel
