/*
 * Checks that compose_feedback_scene puts each value into the embedded feedback QML template
 * exactly where its placeholder stood. count tallies occurrences of a text, and in_context
 * rebuilds the expected snippet: up to 16 template bytes on each side of a placeholder, with the
 * value between them. For each row, the test composes a scene and requires the template to hold
 * the placeholder once, the scene none, and the rebuilt snippet once. The rows also fix the text
 * written for the bus and name, which become quoted strings, and for several factors, e.g. 1e-7 is
 * written as 0.0000001 and -0.0 as -0.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "feedback/feedback_command.hpp"
#include "main/embedded_scripts.hpp"

namespace ostrel {
namespace {

// Overlapping matches are counted because each search restarts one byte after the previous match's
// start, e.g. "aa" occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

// The placeholder's value with the text that surrounds the placeholder in the template.
std::string in_context(std::string_view placeholder, const std::string& value) {
    const std::string_view qml = scripts::feedback_qml;
    const std::size_t at = qml.find(placeholder);
    // Clamps at 0 so that a placeholder within the first 16 bytes does not wrap around in unsigned
    // subtraction.
    const std::size_t from = at < 16 ? 0 : at - 16;
    const std::size_t after = at + placeholder.size();
    // substr shortens the trailing part on its own when fewer than 16 bytes follow the
    // placeholder.
    return std::string(qml.substr(from, at - from)) + value + std::string(qml.substr(after, 16));
}

TEST(FeedbackScene, PutsEachValueWhereItsPlaceholderWas) {
    const Options options{Bounds{-5, 6, 7, 8}, 9, true, false};
    struct Filled {
        std::string_view placeholder;
        double factor;
        std::string value;
    };
    const Filled cases[] = {
        {OPTIONS_PLACEHOLDER, 1, options_to_json(options)},
        {BUS_PLACEHOLDER, 1, "\":1.42\""},
        {NAME_PLACEHOLDER, 1, "\"vantor-capture-feedback-77\""},
        {FACTOR_PLACEHOLDER, 5, "3"},
        {FACTOR_PLACEHOLDER, -0.0, "-0"},
        {FACTOR_PLACEHOLDER, 1e-7, "0.0000001"},
    };
    for (const Filled& c : cases) {
        const std::string scene =
            compose_feedback_scene(options, ":1.42", "vantor-capture-feedback-77", c.factor);
        // A second copy in the template would make in_context describe only the first one, so
        // uniqueness is checked first.
        EXPECT_EQ(count(scripts::feedback_qml, c.placeholder), 1u) << c.placeholder;
        EXPECT_EQ(count(scene, c.placeholder), 0u) << c.placeholder;
        EXPECT_EQ(count(scene, in_context(c.placeholder, c.value)), 1u) << c.value;
    }
}

}  // namespace
}  // namespace ostrel
