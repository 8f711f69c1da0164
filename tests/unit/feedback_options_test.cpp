/*
 * Checks that parse_options reads an Options value from JSON text, either as an object keyed by
 * field name or as a four-element array, and that each malformed input fails with a CommandError
 * whose exact message, line and column included, matches the case. Each Case pairs the input with
 * either the expected Options or the expected message. The parameterised test follows whichever
 * branch the outcome takes and asserts that the other was not expected. A second test checks that
 * options_to_json writes compact JSON in declared field order, and that its output reads back to
 * the same value even at the integer extremes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "feedback/options.hpp"
#include "main/command_error.hpp"

namespace ostrel {
namespace {

// One row of the table; name becomes the test-name suffix through the lambda closing the
// instantiation, so names must be unique and valid identifiers.
struct Case {
    const char* name;
    std::string text;
    std::optional<Options> expected;  // absent: reading fails with `error`
    // Compared only on failure rows; success rows leave it empty, and there it only fills the
    // message of the assertion at 26.
    std::string error;
};

class OptionsReadTest : public testing::TestWithParam<Case> {};

TEST_P(OptionsReadTest, ReadsOrFailsWithTheReaderMessage) {
    const Case& c = GetParam();
    try {
        // parse_options either returns or throws CommandError; any other exception leaves the try
        // block and fails the test as an uncaught exception.
        const Options options = parse_options(c.text);
        // ASSERT rather than EXPECT, so a row that should fail but reads stops here before
        // dereferencing the empty optional on the next line.
        ASSERT_TRUE(c.expected) << "read although it should fail with " << c.error;
        EXPECT_EQ(options, *c.expected);
    } catch (const CommandError& error) {
        // The reader's own message is streamed so that a row expected to read but rejected shows
        // why.
        EXPECT_FALSE(c.expected) << error.what();
        EXPECT_EQ(error.what(), c.error);
    }
}

// Every success row must yield this value, so a field that one form (object, array, bounds as
// object or array) reads differently shows as inequality; the negative x checks signed bounds.
const Options SAMPLE{Bounds{-10, 20, 300, 400}, 4321, true, false};

// Columns name the last byte the reader reached, e.g. in "DuplicateKeyEvenIfEqual" the second
// "flash" key ends at column 40, before its value is read, and in "FirstMissingKeyInDeclaredOrder"
// column 35 is the closing brace, where pid is reported missing because it precedes flash in
// declared order. "ObjectAnyOrderExtraKeyAndSpace" shows unknown keys are skipped, bounds may be
// an array inside the object form, and CR, LF and tab count as whitespace.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsReadTest,
    testing::Values(
        Case{"Object",
             R"({"bounds":{"x":-10,"y":20,"width":300,"height":400},"pid":4321,"flash":true,)"
             R"("animate":false})",
             SAMPLE, ""},
        Case{"ObjectAnyOrderExtraKeyAndSpace",
             " {\"title\":[\"x\",{}],\"animate\":false,\r\n\"flash\":true,\"pid\":4321,"
             "\"bounds\":[-10,20,300,400]}\t",
             SAMPLE, ""},
        Case{"ArrayWithBoundsObject",
             R"([{"x":-10,"y":20,"width":300,"height":400},4321,true,false])", SAMPLE, ""},
        Case{"ArrayWithBoundsArray", "[[-10,20,300,400],4321,true,false]", SAMPLE, ""},
        Case{"DuplicateKeyEvenIfEqual",
             R"({"flash":true,"bounds":[1,2,3,4],"flash":true,"pid":1,"animate":true})",
             std::nullopt, "duplicate field `flash` at line 1 column 40"},
        Case{"FirstMissingKeyInDeclaredOrder", R"({"animate":true,"bounds":[1,2,3,4]})",
             std::nullopt, "missing field `pid` at line 1 column 35"},
        Case{"ThreeElements", "[[1,2,3,4],5,true]", std::nullopt,
             "invalid length 3, expected struct Options with 4 elements at line 1 column 18"},
        Case{"FiveElements", "[[1,2,3,4],5,true,false,null]", std::nullopt,
             "trailing characters at line 1 column 25"},
        Case{"Number", "7", std::nullopt,
             "invalid type: integer `7`, expected struct Options at line 1 column 1"},
        Case{"String", R"("x")", std::nullopt,
             "invalid type: string \"x\", expected struct Options at line 1 column 3"},
        Case{"True", "true", std::nullopt,
             "invalid type: boolean `true`, expected struct Options at line 1 column 4"},
        Case{"Null", "null", std::nullopt,
             "invalid type: null, expected struct Options at line 1 column 4"},
        Case{"FlashNotBoolean", R"({"bounds":[1,2,3,4],"pid":5,"flash":1,"animate":true})",
             std::nullopt, "invalid type: integer `1`, expected a boolean at line 1 column 37"},
        Case{"AnimateNull", R"([[1,2,3,4],5,true,null])", std::nullopt,
             "invalid type: null, expected a boolean at line 1 column 22"},
        Case{"PidNegative", R"([[1,2,3,4],-5,true,true])", std::nullopt,
             "invalid value: integer `-5`, expected u32 at line 1 column 13"},
        Case{"BoundsWrongShape", R"([[1,2,3],5,true,true])", std::nullopt,
             "invalid length 3, expected struct Bounds with 4 elements at line 1 column 8"},
        Case{"ControlCharacterInSkippedString",
             "{\"bounds\":{\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"note\":\"a\tb\"},"
             "\"pid\":1,\"flash\":true,\"animate\":true}",
             std::nullopt,
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
             "53"},
        Case{"TextAfterValue", "[[1,2,3,4],5,true,true] x", std::nullopt,
             "trailing characters at line 1 column 25"},
        Case{"Empty", "", std::nullopt, "EOF while parsing a value at line 1 column 0"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Output has no spaces and keeps the order bounds, pid, flash, animate, matching the text of the
// first success case.
TEST(OptionsToJson, WritesCompactJsonInDeclaredOrder) {
    EXPECT_EQ(options_to_json(SAMPLE),
              R"({"bounds":{"x":-10,"y":20,"width":300,"height":400},"pid":4321,"flash":true,)"
              R"("animate":false})");
    // INT32_MIN is written as an expression because the literal 2147483648 does not fit in int;
    // width and pid at 4294967295 show those fields are unsigned 32-bit.
    const Options extremes{Bounds{-2147483647 - 1, 2147483647, 4294967295u, 1}, 4294967295u, false,
                           true};
    const std::string text = options_to_json(extremes);
    EXPECT_EQ(text, R"({"bounds":{"x":-2147483648,"y":2147483647,"width":4294967295,"height":1},)"
                    R"("pid":4294967295,"flash":false,"animate":true})");
    // The round trip confirms the writer's output at the extremes is accepted by parse_options
    // unchanged.
    EXPECT_EQ(parse_options(text), extremes);
}

}  // namespace
}  // namespace ostrel
