/*
 * Checks the window lookup helpers. Title normalization strips at most one leading braille spinner
 * frame, and only when white space follows it. Window comparison treats two windows as the same
 * only if everything matches except that spinner frame. The query script generator finds either
 * the active window or a window by escaped id, and replies with null or a record of its rounded
 * geometry. The query script is compared as exact text.
 */
#include "main/window_lookup.hpp"

#include <gtest/gtest.h>

#include "main/embedded_scripts.hpp"

namespace ostrel {
namespace {

TEST(NormalizeWindowTitle, DropsOneLeadingSpinnerFrameAndSurroundingWhiteSpace) {
    struct Case {
        const char* name;
        std::string title;
        std::string normalized;
    };
    // Trimming uses Unicode white space such as no-break and ideographic space, but not zero width
    // space. Because of that, the frame in that case is not leading and stays. A frame with
    // nothing after it, or glued to text, also stays. Other braille characters, blank ones
    // included, are never treated as frames.
    const Case cases[] = {
        {"frame and space", "\u280B Build", "Build"},
        {"frame glued to text stays", "\u280BBuild", "\u280BBuild"},
        {"spaces around everything", "  \u2819  Build  ", "Build"},
        {"frame alone", "\u280B", "\u280B"},
        {"only the first frame goes", "\u280B \u2819 Build", "\u2819 Build"},
        {"frame at the end stays", "Build \u280B", "Build \u280B"},
        {"blank braille is no frame", "\u2800 Build ", "\u2800 Build"},
        {"other braille is no frame", "\u2801 Build", "\u2801 Build"},
        {"unicode white space", "\u3000\u00a0\u2807\u2003Build\u2029\u0085", "Build"},
        {"zero width space is not white space", "\u200b\u280B Build", "\u200b\u280B Build"},
        {"empty", "", ""},
        {"white space only", " \t\n", ""},
        {"every spinner frame", "\u283C x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_window_title(c.title), c.normalized) << c.name;
    }
}

Window sample_window() {
    // The title starts with a spinner frame so the cases below can test changes that leave the
    // normalized title equal.
    return Window{"{6f1c0d7e-0000-4000-8000-000000000001}",
                  "\u280B Vantor",
                  "vantor",
                  "org.quorvel.vantor",
                  4242,
                  Bounds{10, 20, 800, 600},
                  Bounds{12, 50, 796, 568}};
}

TEST(SameWindow, AllowsOnlyASpinnerFrameChange) {
    struct Case {
        const char* name;
        void (*change)(Window&);
        bool same;
    };
    // Every field except the title is compared exactly, so a one-pixel change in either rectangle
    // makes the windows differ.
    const Case cases[] = {
        {"unchanged", [](Window&) {}, true},
        {"next spinner frame", [](Window& w) { w.title = "\u2819 Vantor"; }, true},
        {"spinner gone", [](Window& w) { w.title = "Vantor"; }, true},
        {"other title", [](Window& w) { w.title = "\u280B Vantor 2"; }, false},
        {"moved by one", [](Window& w) { w.bounds.x += 1; }, false},
        {"client resized by one", [](Window& w) { w.clientBounds.height += 1; }, false},
        {"other process", [](Window& w) { w.processId = 1; }, false},
        {"other id", [](Window& w) { w.id = "{x}"; }, false},
        {"other app name", [](Window& w) { w.appName = "Vantor"; }, false},
        {"other app identifier", [](Window& w) { w.appIdentifier = ""; }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps each change from leaking into later cases.
        Window fresh = sample_window();
        c.change(fresh);
        EXPECT_EQ(same_window(sample_window(), fresh), c.same) << c.name;
    }
}

TEST(WindowQueryBody, IsTheTwoLineQueryAroundTheWindowExpression) {
    const std::string line1 =
        "function bounds(rect) { return { x: Math.round(rect.x), y: Math.round(rect.y), width: "
        "Math.round(rect.width), height: Math.round(rect.height) }; }";
    // The reply is null when no window matched. The app name falls back from resource class to
    // desktop file name to a fixed word, and the identifier falls back in the other order to
    // empty.
    const std::string tail =
        "; reply(!w ? null : { id: String(w.internalId), title: w.caption, appName: "
        "w.resourceClass || w.desktopFileName || 'Application', appIdentifier: w.desktopFileName "
        "|| w.resourceClass || '', processId: w.pid, bounds: bounds(w.frameGeometry), "
        "clientBounds: bounds(w.clientGeometry) });";
    // Without an id the query takes the active window.
    EXPECT_EQ(window_query_body(std::nullopt),
              line1 + "\n             const w = workspace.activeWindow" + tail);
    // The id is embedded as a double-quoted literal with quote, backslash and U+2028 escaped.
    // U+2028 would otherwise act as a line terminator inside older JavaScript string literals.
    EXPECT_EQ(window_query_body(std::string("a\"b\\c\u2028")),
              line1 +
                  "\n             const w = workspace.windowList().find(w => String(w.internalId) "
                  "=== \"a\\\"b\\\\c\\u2028\")" +
                  tail);
}

}  // namespace
}  // namespace ostrel
