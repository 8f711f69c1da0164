/*
 * Tests reading Bounds and Window records from JSON text and writing a Window back, pinning both
 * the accepted forms and the exact error message, with line and column, for each kind of bad
 * input. Bounds read from an object, with members in any order and unknown members skipped, or
 * from a 4-element array, and each member of a Window may use either form. Error cases compare the
 * string that failure_of returns for the call. The reply tests add the rule that a bare null means
 * no window, and the writer is checked for key order and for round trips through escapes.
 */
#include "main/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "main/command_error.hpp"
#include "support/command_failure.hpp"

namespace ostrel {
namespace {

using test::failure_of;

// When expected is set, reading must succeed with equal Bounds and error is ignored; otherwise
// only the message is compared.
struct BoundsCase {
    const char* name;
    std::string text;
    std::optional<Bounds> expected;  // absent: reading fails with `error`
    std::string error;
};

class BoundsReadTest : public testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsReadTest, ReadsOrFailsWithTheReferenceMessage) {
    const BoundsCase& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(parse_bounds(c.text), *c.expected);
    } else {
        EXPECT_EQ(failure_of([&] { parse_bounds(c.text); }), c.error);
    }
}

// These are the extremes the Limits case accepts: x and y are read as i32, width and height as
// u32.
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Columns in the expected messages count bytes from 1 up to where the error is found. For example,
// MissingX's input is 7 bytes and fails at column 7 on the closing brace, and a duplicate is
// reported at the end of its second key, at column 10. The cases also show that 1.0, 1e0 and -0
// are read as floating point and rejected for integer fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundsReadTest,
    testing::Values(
        BoundsCase{"Object", R"({"x":1,"y":2,"width":3,"height":4})", Bounds{1, 2, 3, 4}, ""},
        BoundsCase{"ObjectAnyOrderWithSpace", " {\n\"height\" : 4 , \"width\":3,\"y\":2,\"x\":1}\t",
                   Bounds{1, 2, 3, 4}, ""},
        BoundsCase{"Array", " [ -1 , 2 , 3 , 4 ] ", Bounds{-1, 2, 3, 4}, ""},
        BoundsCase{"Limits", R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":0})",
                   Bounds{I32_MIN, I32_MAX, U32_MAX, 0}, ""},
        BoundsCase{
            "NestedUnknownMembers",
            R"({"extra":[1,{"a":[null,{}]}],"x":1,"y":2,"width":3,"height":4,"more":{"b":"c"}})",
            Bounds{1, 2, 3, 4}, ""},
        BoundsCase{"EscapedKey", R"({"\u0078":1,"y":2,"width":3,"height":4})", Bounds{1, 2, 3, 4},
                   ""},
        BoundsCase{"MissingX", R"({"y":1})", std::nullopt, "missing field `x` at line 1 column 7"},
        BoundsCase{"FirstMissingInDeclarationOrder", R"({"y":2,"width":3})", std::nullopt,
                   "missing field `x` at line 1 column 17"},
        BoundsCase{"KeysCompareByteForByte", R"({"X":1,"y":2,"width":3,"height":4})", std::nullopt,
                   "missing field `x` at line 1 column 34"},
        BoundsCase{"KeysCompareByteForByteWidth", R"({"x":1,"y":2,"Width":3,"height":4})",
                   std::nullopt, "missing field `width` at line 1 column 34"},
        BoundsCase{"DuplicateWithSameValue", R"({"x":1,"x":1,"y":2,"width":3,"height":4})",
                   std::nullopt, "duplicate field `x` at line 1 column 10"},
        BoundsCase{"ShortArray", "[1,2,3]", std::nullopt,
                   "invalid length 3, expected struct Bounds with 4 elements at line 1 column 7"},
        BoundsCase{"LongArray", "[1,2,3,4,5]", std::nullopt,
                   "trailing characters at line 1 column 10"},
        BoundsCase{"ArrayTrailingComma", "[1,2,3,4,]", std::nullopt,
                   "trailing comma at line 1 column 10"},
        BoundsCase{"ArrayCommaBeforeEnd", "[1,2,]", std::nullopt,
                   "trailing comma at line 1 column 6"},
        BoundsCase{"Number", "7", std::nullopt,
                   "invalid type: integer `7`, expected struct Bounds at line 1 column 1"},
        BoundsCase{"String", R"("s")", std::nullopt,
                   "invalid type: string \"s\", expected struct Bounds at line 1 column 3"},
        BoundsCase{"XAboveRange", R"({"x":2147483648,"y":0,"width":0,"height":0})", std::nullopt,
                   "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
        BoundsCase{"XBelowRange", R"({"x":-2147483649,"y":0,"width":0,"height":0})", std::nullopt,
                   "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
        BoundsCase{"WidthNegative", R"({"x":0,"y":0,"width":-1,"height":0})", std::nullopt,
                   "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        BoundsCase{"WidthAboveRange", R"({"x":0,"y":0,"width":4294967296,"height":0})",
                   std::nullopt,
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        BoundsCase{"XWholeFloat", R"({"x":1.0,"y":0,"width":0,"height":0})", std::nullopt,
                   "invalid type: floating point `1.0`, expected i32 at line 1 column 8"},
        BoundsCase{"XExponent", R"({"x":1e0,"y":0,"width":0,"height":0})", std::nullopt,
                   "invalid type: floating point `1.0`, expected i32 at line 1 column 8"},
        BoundsCase{"XNegativeZero", R"({"x":-0,"y":0,"width":0,"height":0})", std::nullopt,
                   "invalid type: floating point `-0.0`, expected i32 at line 1 column 7"},
        BoundsCase{"XLeadingZero", R"({"x":01,"y":0,"width":0,"height":0})", std::nullopt,
                   "invalid number at line 1 column 7"},
        BoundsCase{"XString", R"({"x":"1","y":0,"width":0,"height":0})", std::nullopt,
                   "invalid type: string \"1\", expected i32 at line 1 column 8"},
        BoundsCase{"HeightBoolean", R"({"x":0,"y":0,"width":0,"height":true})", std::nullopt,
                   "invalid type: boolean `true`, expected u32 at line 1 column 36"},
        BoundsCase{"WidthNull", R"({"x":0,"y":0,"width":null,"height":0})", std::nullopt,
                   "invalid type: null, expected u32 at line 1 column 25"},
        BoundsCase{"WidthSequence", R"({"x":0,"y":0,"width":[],"height":0})", std::nullopt,
                   "invalid type: sequence, expected u32 at line 1 column 21"},
        BoundsCase{"WidthMap", R"({"x":0,"y":0,"width":{},"height":0})", std::nullopt,
                   "invalid type: map, expected u32 at line 1 column 21"},
        BoundsCase{"TrailingText", R"({"x":1,"y":2,"width":3,"height":4} x)", std::nullopt,
                   "trailing characters at line 1 column 36"}),
    [](const testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

// bounds and clientBounds differ so that swapping them would show; the member order is the one the
// array form uses.
const Window SAMPLE{"{4c1e}",           "Title",           "app", "org.app", 42,
                    Bounds{1, 2, 3, 4}, Bounds{5, 6, 7, 8}};

// bounds arrives as an object and clientBounds as an array, showing that each member chooses its
// form on its own.
TEST(WindowRead, ReadsObjectFormWithEitherBoundsForm) {
    EXPECT_EQ(parse_window(R"({"id":"{4c1e}","title":"Title","appName":"app",)"
                           R"("appIdentifier":"org.app","processId":42,)"
                           R"("bounds":{"x":1,"y":2,"width":3,"height":4},)"
                           R"("clientBounds":[5,6,7,8]})"),
              SAMPLE);
}

TEST(WindowRead, ReadsArrayFormWithMixedBoundsForms) {
    EXPECT_EQ(parse_window(R"(["{4c1e}","Title","app","org.app",42,)"
                           R"({"x":1,"y":2,"width":3,"height":4},[5,6,7,8]])"),
              SAMPLE);
}

TEST(WindowRead, FailsWithTheReferenceMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":"i","appName":"a","appIdentifier":"b","processId":1,"clientBounds":[0,0,0,0]})",
         "missing field `title` at line 1 column 83"},
        {R"(["i","t","a","b",7,{"x":1,"y":2,"width":3,"height":4}])",
         "invalid length 6, expected struct Window with 7 elements at line 1 column 54"},
        {R"({"id":"i","title":5})",
         "invalid type: integer `5`, expected a string at line 1 column 19"},
        {R"({"id":"i","title":1.5})",
         "invalid type: floating point `1.5`, expected a string at line 1 column 21"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"i","title":"t","appName":"a","appIdentifier":"b","processId":-1)",
         "invalid value: integer `-1`, expected u32 at line 1 column 70"},
        {"{\n  \"bounds\": {\"x\": \"1\"}\n}",
         "invalid type: string \"1\", expected i32 at line 2 column 21"},
        {"{\"title\":\"\xff\"}", "invalid unicode code point at line 1 column 12"},
        {R"({"title":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"({"bounds":true})",
         "invalid type: boolean `true`, expected struct Bounds at line 1 column 14"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(failure_of([&] { parse_window(text); }), message) << text;
    }
}

// null may be surrounded by any JSON whitespace, including CR and tab.
TEST(WindowReply, NullMeansNoWindow) {
    EXPECT_EQ(parse_window_reply(" null \n"), std::nullopt);
    EXPECT_EQ(parse_window_reply("\r\n\tnull"), std::nullopt);
}

TEST(WindowReply, ReadsAWindowInEitherForm) {
    // The object form comes from window_to_json, so this also checks that writing and reading
    // agree.
    const std::string object = window_to_json(SAMPLE).dump();
    EXPECT_EQ(parse_window_reply(object + "\n"), SAMPLE);
    EXPECT_EQ(parse_window_reply(R"( ["{4c1e}","Title","app","org.app",42,[1,2,3,4],[5,6,7,8]])"),
              SAMPLE);
}

TEST(WindowReply, FailsWithTheReferenceMessage) {
    // An error object that has none of the Window fields fails as a Window missing `id`. Because
    // the appended "]" is reported at column 183, the dump itself is 182 bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nullx", "trailing characters at line 1 column 5"},
        {"null x", "trailing characters at line 1 column 6"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nope", "expected ident at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"undefined", "expected value at line 1 column 1"},
        {R"({"error":"ReferenceError: x"})", "missing field `id` at line 1 column 29"},
        {window_to_json(SAMPLE).dump() + "]", "trailing characters at line 1 column 183"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(failure_of([&] { parse_window_reply(text); }), message) << text;
    }
}

// Keys are sorted byte by byte at every level, and both bounds are written in object form, with
// negative values kept.
TEST(WindowWrite, PrintsAllMembersInByteOrder) {
    Window window = SAMPLE;
    window.bounds = Bounds{-5, -6, 7, 8};
    EXPECT_EQ(window_to_json(window).dump(), R"({"appIdentifier":"org.app","appName":"app",)"
                                             R"("bounds":{"height":8,"width":7,"x":-5,"y":-6},)"
                                             R"("clientBounds":{"height":8,"width":7,"x":5,"y":6},)"
                                             R"("id":"{4c1e}","processId":42,"title":"Title"})");
}

// Covers quotes, a backslash, a newline, non-ASCII text, a code point beyond the Basic
// Multilingual Plane, and an embedded NUL. The explicit length 8 keeps the NUL in the std::string.
TEST(WindowWrite, RoundTripsTextThatNeedsEscapes) {
    Window window = SAMPLE;
    window.title = "say \"hi\" \\ then\nnext \u00e9 \U0001F600";
    window.appName = std::string("nul\0byte", 8);
    window.bounds = Bounds{I32_MIN, -1, U32_MAX, 0};
    EXPECT_EQ(parse_window(window_to_json(window).dump()), window);
}

// next_bounds_element is called repeatedly inside read_seq's callback, with each element in either
// form, and returns nullopt at the end of the sequence; finish is called only after the sequence
// is done.
TEST(BoundsSequence, NextElementReadsEachFormUntilTheEnd) {
    JsonReader reader(R"([[1,2,3,4], {"x":5,"y":6,"width":7,"height":8}])");
    std::vector<Bounds> all;
    reader.read_seq("a sequence", [&] {
        while (const std::optional<Bounds> bounds = next_bounds_element(reader)) {
            all.push_back(*bounds);
        }
    });
    reader.finish();
    EXPECT_EQ(all, (std::vector<Bounds>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

}  // namespace
}  // namespace ostrel
