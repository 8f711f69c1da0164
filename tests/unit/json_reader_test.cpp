/*
 * Tests the JSON reading layer in two modes: parse_json_value, which builds an nlohmann::json tree
 * from text, and JsonReader with read_record, which reads typed fields directly and skips unknown
 * members. Failures are compared as exact message strings, with line and column, through
 * test::failure_of. Probe, a record with one i32 field "a", exercises member skipping, typed
 * reads, the array form and duplicate detection. read_probe shows the call order: construct the
 * reader, call read_record, then call finish to reject trailing text. Skipped members are checked
 * only for shape, so they accept strings and numbers that typed reads reject, and they nest beyond
 * the depth at which parse_json_value stops.
 */
#include "main/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "main/command_error.hpp"
#include "support/command_failure.hpp"

namespace ostrel {
namespace {

// Returns the text failure_of yields for the error parse_json_value throws on this input.
std::string error_of_value(const std::string& text) {
    return test::failure_of([&] { parse_json_value(text); });
}

// Shared with the plain vectors further down, which leave name empty because only parameterised
// rows need it for test names.
struct Case {
    const char* name;
    std::string text;
    std::string message;
};

class ValueSyntaxTest : public testing::TestWithParam<Case> {};

TEST_P(ValueSyntaxTest, FailsWithTheReferenceMessageAndPosition) {
    EXPECT_EQ(error_of_value(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ValueSyntaxTest,
    testing::Values(
        Case{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        Case{"OnlySpace", " \t\r ", "EOF while parsing a value at line 1 column 4"},
        Case{"UnknownByte", "x", "expected value at line 1 column 1"},
        Case{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Case{"OpenList", "[1,2", "EOF while parsing a list at line 1 column 4"},
        Case{"ListAfterComma", "[1,\n", "EOF while parsing a value at line 2 column 0"},
        Case{"ListTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
        Case{"ListTrailingCommaLaterLine", "[\n1,\n]", "trailing comma at line 3 column 1"},
        Case{"ListMissingComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"ListCommaFirst", "[,1]", "expected value at line 1 column 2"},
        Case{"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        Case{"ColonAtEnd", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"KeyNotString", "{1:2}", "key must be a string at line 1 column 2"},
        Case{"ObjectTrailingComma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        Case{"ObjectMissingComma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Case{"OpenObject", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        Case{"ObjectAfterComma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Case{"OpenString", "\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"ControlInString", "\"a\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 3"},
        Case{"BadEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
        Case{"BadHexDigit", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
        Case{"ShortHexAtEnd", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        Case{"LoneTrailingSurrogate", "\"\\udc00\"",
             "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"LeadingSurrogateThenOther", "\"\\ud800\\u0041\"",
             "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"LeadingSurrogateAlone", "\"\\ud800\"",
             "unexpected end of hex escape at line 1 column 8"},
        Case{"IllFormedUtf8", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        Case{"ControlAfterIllFormedUtf8", "\"\xff\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 3"},
        Case{"ShortLiteral", "nul", "EOF while parsing a value at line 1 column 3"},
        Case{"WrongLiteral", "tru e", "expected ident at line 1 column 4"},
        Case{"LoneMinus", "-", "EOF while parsing a value at line 1 column 1"},
        Case{"MinusLetter", "-a", "invalid number at line 1 column 2"},
        Case{"LeadingZero", "01", "invalid number at line 1 column 2"},
        Case{"LeadingZeroInList", "[-00]", "invalid number at line 1 column 4"},
        Case{"PointAtEnd", "1.", "EOF while parsing a value at line 1 column 2"},
        Case{"PointLetter", "1.a", "invalid number at line 1 column 3"},
        Case{"ExponentAtEnd", "1e", "EOF while parsing a value at line 1 column 2"},
        Case{"ExponentLetter", "1e+x", "invalid number at line 1 column 4"},
        Case{"TooLarge", "[1e400]", "number out of range at line 1 column 6"},
        Case{"ExponentOverflow", "1e99999999999", "number out of range at line 1 column 12"},
        Case{"Trailing", "[1] x", "trailing characters at line 1 column 5"},
        Case{"TrailingValue", "1 2", "trailing characters at line 1 column 3"},
        Case{"TooDeep", std::string(128, '['), "recursion limit exceeded at line 1 column 128"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Objects compare by content, not key order, so "b" before "a" still matches; escapes are decoded,
// and the surrogate pair joins into one code point, checked against nlohmann's own parse of the
// same escapes.
TEST(ParseJsonValue, ReadsEveryKindOfValue) {
    const nlohmann::json value = parse_json_value(
        " {\"b\": [1, -2, 3.5, true, false, null, \"x\\n\\u00e9\\ud83d\\ude00\"], \"a\": {}} ");
    EXPECT_EQ(value, nlohmann::json::parse(
                         R"({"a":{},"b":[1,-2,3.5,true,false,null,"x\n\u00e9\ud83d\ude00"]})"));
}

// The largest u64 stays unsigned and INT64_MIN signed. Plain 0 is unsigned, so non-negative
// integers take the unsigned kind. "-0" becomes a double because only a floating value can carry
// the sign bit.
TEST(ParseJsonValue, KeepsIntegerKindsAndNegativeZero) {
    const nlohmann::json value =
        parse_json_value("[18446744073709551615, -9223372036854775808, -0, 0]");
    EXPECT_TRUE(value[0].is_number_unsigned());
    EXPECT_EQ(value[0].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_TRUE(value[1].is_number_integer() && !value[1].is_number_unsigned());
    EXPECT_EQ(value[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(value[2].is_number_float());
    EXPECT_TRUE(std::signbit(value[2].get<double>()));
    EXPECT_TRUE(value[3].is_number_unsigned());
}

// The tree parser keeps the last value, whereas read_record rejects any repeated field (see the
// duplicate cases under TypedRead).
TEST(ParseJsonValue, LaterDuplicateKeyWins) {
    EXPECT_EQ(parse_json_value(R"({"a":1,"a":2})"), nlohmann::json::parse(R"({"a":2})"));
}

// Together with "TooDeep" this places the limit: 127 nested arrays pass, 128 fail.
TEST(ParseJsonValue, AcceptsNestingJustBelowTheLimit) {
    EXPECT_NO_THROW(parse_json_value(std::string(127, '[') + std::string(127, ']')));
}

// A one-field record: enough to exercise the members read around it and skipped beside it.
struct Probe {
    std::int32_t a = 0;
};

// read_record accepts the record as an object or as an array whose length must equal the field
// count, 1 here, which yields the "1 element" wording; the lambda runs when member "a" is met.
Probe read_probe(const std::string& text) {
    JsonReader reader(text);
    const Probe probe = read_record(reader, "Probe",
                                    std::array<FieldReader<Probe>, 1>{{
                                        {"a", [](JsonReader& r, Probe& p) { p.a = r.read_i32(); }},
                                    }});
    // Without finish, text after the record, as in "{\"a\":1} {", would go unreported.
    reader.finish();
    return probe;
}

std::string error_of_probe(const std::string& text) {
    return test::failure_of([&] { read_probe(text); });
}

// What a skipped member may hold: the reference reader only checks its shape.
TEST(SkippedMember, AcceptsWhatOnlyTypedReadsReject) {
    // A lone surrogate escape, ill-formed UTF-8 bytes, numbers beyond double range, and nested
    // containers with a surrogate key; all of them are rejected when read as typed values.
    for (const std::string value : {"\"\\ud800\"", "\"\\udc00x\"", "\"\xff\xfe\"", "1e400",
                                    "-1e99999", "[{\"\\ud800\":[]}]", "{\"k\":{\"l\":[1,2,{}]}}"}) {
        SCOPED_TRACE(value);
        // "z" comes first, so the reader must skip it fully and still find a = 7 after it.
        EXPECT_EQ(read_probe("{\"z\":" + value + ",\"a\":7}").a, 7);
    }
}

TEST(SkippedMember, NestsWithoutLimit) {
    // 100000 levels, far past the 127 that parse_json_value allows, on the skip path.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(read_probe("{\"z\":" + deep + ",\"a\":1}").a, 1);
}

TEST(SkippedMember, SyntaxErrorsAreWordedAsForSkippedValues) {
    // Skipped values word some errors differently from parse_json_value, e.g. "[1,]" gives
    // "expected value" at the bracket instead of "trailing comma", and "1." gives "invalid number"
    // at the next byte instead of an EOF message.
    const std::vector<Case> cases = {
        {"", "{\"z\":[1,]}", "expected value at line 1 column 9"},
        {"", "{\"z\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
        {"", "{\"z\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"", "{\"z\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
        {"", "{\"z\":-}", "invalid number at line 1 column 7"},
        {"", "{\"z\":[1.]}", "invalid number at line 1 column 9"},
        {"", "{\"z\":01}", "invalid number at line 1 column 7"},
        {"", "{\"z\":\"\\q\"}", "invalid escape at line 1 column 8"},
        {"", "{\"z\":[", "EOF while parsing a list at line 1 column 6"},
        {"", "{\"z\" [", "expected `:` at line 1 column 6"},
        // A skipped string stops in front of a control character, even a line feed.
        {"", "{\"z\":\n\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 2"},
        {"", "{\"z\":{\"k\x01\":1}}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"", "{\"z\":[\"\\ud800\x01\"]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        // A number too large for a double ends where its shape ends.
        {"", "{\"z\":1e400.5,\"a\":1}", "expected `,` or `}` at line 1 column 11"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of_probe(c.text), c.message) << c.text;
    }
}

// A typed read decodes the string, keys included, so a lone surrogate key or value and ill-formed
// UTF-8 fail here, though the skip accepted them.
TEST(TypedRead, RejectsStringsThatAreNotText) {
    EXPECT_EQ(error_of_probe("{\"a\":\"\\ud800\"}"),
              "unexpected end of hex escape at line 1 column 13");
    EXPECT_EQ(error_of_probe("{\"\\udc00\":1}"),
              "lone leading surrogate in hex escape at line 1 column 8");
    EXPECT_EQ(error_of_probe("{\"a\":\"\xff\"}"), "invalid unicode code point at line 1 column 8");
}

TEST(TypedRead, DescribesUnexpectedValues) {
    const std::vector<Case> cases = {
        {"", "{\"a\":1e2}",
         "invalid type: floating point `100.0`, expected i32 at line 1 column 8"},
        {"", "{\"a\":1.5}", "invalid type: floating point `1.5`, expected i32 at line 1 column 8"},
        {"", "{\"a\":1e-7}",
         "invalid type: floating point `0.0000001`, expected i32 at line 1 column 9"},
        {"", "{\"a\":18446744073709551616}",
         "invalid type: floating point `18446744073709552000.0`, expected i32 at line 1 column "
         "25"},
        {"", "{\"a\":-9223372036854775809}",
         "invalid type: floating point `-9223372036854776000.0`, expected i32 at line 1 column "
         "25"},
        {"", "{\"a\":\"q\\\"\\\\\\n\\t\\u0001\\u0000\\u00e9\"}",
         "invalid type: string \"q\\\"\\\\\\n\\t\\u{1}\\0\u00e9\", expected i32 at line 1 "
         "column 34"},
        {"", "{\"a\": [}", "invalid type: sequence, expected i32 at line 1 column 6"},
        {"", "{\"a\":false}", "invalid type: boolean `false`, expected i32 at line 1 column 10"},
        {"", "[null]", "invalid type: null, expected i32 at line 1 column 5"},
        {"", "5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        {"", "[1,2]", "trailing characters at line 1 column 4"},
        {"", "[]", "invalid length 0, expected struct Probe with 1 element at line 1 column 2"},
        {"", "{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"", "{\"a\":1,\"a\"}", "duplicate field `a` at line 1 column 11"},
        {"", "{\"a\":1} {", "trailing characters at line 1 column 9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of_probe(c.text), c.message) << c.text;
    }
}

// The callback pulls elements with next_element until it returns false; the closing bracket is
// consumed by then, and finish accepts the trailing space.
TEST(ReadSeq, PullsElementsUntilTheArrayEnds) {
    JsonReader reader(" [ 1 , 2 ] ");
    std::vector<std::int32_t> values;
    reader.read_seq("a sequence", [&] {
        while (reader.next_element()) {
            values.push_back(reader.read_i32());
        }
    });
    reader.finish();
    EXPECT_EQ(values, (std::vector<std::int32_t>{1, 2}));
}

// The description given to read_seq becomes the "expected" part of the message when the value is a
// map.
TEST(ReadSeq, RejectsOtherValues) {
    JsonReader reader("{}");
    try {
        reader.read_seq("a sequence", [] {});
        FAIL() << "no error";
    } catch (const CommandError& error) {
        EXPECT_STREQ(error.what(), "invalid type: map, expected a sequence at line 1 column 0");
    }
}

}  // namespace
}  // namespace ostrel
