/*
 * Table-driven tests for parse_event and event_line: each accepted text must print back as the
 * canonical one-line JSON form of one of three events, ready with its animate flag, landed or
 * done, and each refused text must give std::nullopt.
 */
#include "feedback/feedback_event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> line;  // the printed line without its line feed; absent: refused
};

class EventReadTest : public testing::TestWithParam<Case> {};

TEST_P(EventReadTest, PrintsTheCanonicalLineOrRefuses) {
    const Case& c = GetParam();
    const std::optional<Event> event = parse_event(c.text);
    // ASSERT rather than EXPECT, so a wrong outcome stops before *c.line or *event could be read.
    ASSERT_EQ(event.has_value(), c.line.has_value());
    if (event) {
        EXPECT_EQ(event_line(*event), *c.line + "\n");
    }
}

// The canonical lines put "event" before "animate", with no spaces.
constexpr const char* READY_TRUE = R"({"event":"ready","animate":true})";
constexpr const char* READY_FALSE = R"({"event":"ready","animate":false})";
constexpr const char* LANDED = R"({"event":"landed"})";
constexpr const char* DONE = R"({"event":"done"})";

// Members may come in any order and unknown ones are ignored, but they must still be valid JSON,
// with no lone surrogate and nesting of 100 but not 200. A repeated "event", or a repeated
// "animate" on ready, is refused, while animate on landed or done is ignored whatever it holds.
// Names and tags are matched case-sensitively after escapes are decoded. The array form is the tag
// alone, or ready with exactly one boolean.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventReadTest,
    testing::Values(
        Case{"ReadyTrue", READY_TRUE, READY_TRUE},
        Case{"ReadyAnyOrderExtraMembers",
             R"({"animate":false,"event":"ready","extra":[1,{"a":null}]})", READY_FALSE},
        Case{"WhiteSpaceEverywhere", " \t{ \"event\" :\r\n\"landed\" }\n ", LANDED},
        Case{"LandedIgnoresOthers", R"({"event":"landed","animate":"yes"})", LANDED},
        Case{"DoneIgnoresRepeatedAnimate", R"({"animate":1,"event":"done","animate":[]})", DONE},
        Case{"EscapedNameAndTag", R"({"\u0065vent":"d\u006fne"})", DONE},
        Case{"ArrayReady", R"(["ready",true])", READY_TRUE},
        Case{"ArrayReadyFalse", R"(["ready", false])", READY_FALSE},
        Case{"ArrayDone", R"(["done"])", DONE}, Case{"ArrayLanded", R"(["landed"])", LANDED},
        Case{"CharacterAfterDocument", R"({"event":"done"}x)", std::nullopt},
        Case{"SecondDocument", R"({"event":"done"}{})", std::nullopt},
        Case{"ArrayReadyWithoutAnimate", R"(["ready"])", std::nullopt},
        Case{"ArrayReadyTwoFlags", R"(["ready",true,false])", std::nullopt},
        Case{"ArrayReadyNumber", R"(["ready",1])", std::nullopt},
        Case{"EmptyArray", "[]", std::nullopt},
        Case{"ArrayDoneWithMore", R"(["done",null])", std::nullopt},
        Case{"ArrayTagNotString", R"([1])", std::nullopt},
        Case{"ReadyWithoutAnimate", R"({"event":"ready"})", std::nullopt},
        Case{"ReadyTwoAnimates", R"({"event":"ready","animate":true,"animate":true})",
             std::nullopt},
        Case{"ReadyAnimateString", R"({"event":"ready","animate":"true"})", std::nullopt},
        Case{"ReadyAnimateNull", R"({"event":"ready","animate":null})", std::nullopt},
        Case{"TwoTags", R"({"event":"done","event":"done"})", std::nullopt},
        Case{"TagCase", R"({"event":"Done"})", std::nullopt},
        Case{"NameCase", R"({"Event":"done"})", std::nullopt},
        Case{"TagNumber", R"({"event":1})", std::nullopt},
        Case{"NoTag", R"({"animate":true})", std::nullopt},
        Case{"BareString", R"("done")", std::nullopt}, Case{"BareNull", "null", std::nullopt},
        Case{"Empty", "", std::nullopt}, Case{"OnlyWhiteSpace", " \n", std::nullopt},
        Case{"MalformedIgnoredMember", R"({"event":"done","x":[1,]})", std::nullopt},
        Case{"LoneSurrogateInIgnoredMember", R"({"event":"done","x":"\ud800"})", std::nullopt},
        Case{"NestedTooDeep",
             R"({"event":"done","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
             std::nullopt},
        Case{"NestedWithinLimit",
             R"({"event":"done","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
             DONE}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel
