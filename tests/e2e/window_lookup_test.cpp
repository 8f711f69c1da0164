// Window lookup against the simulated desktop: the real query text running in its engine.
#include "main/window_lookup.hpp"

#include <gtest/gtest.h>

#include "main/command_error.hpp"
#include "support/desktop.hpp"

namespace ostrel {
namespace {

using nlohmann::json;
using test::Desktop;

// Members are built in declaration order: the desktop first, then its bus address scope, then the
// connection that uses it.
struct Lookup {
    explicit Lookup(const json& scenario)
        : desktop(scenario), bus(desktop.bus_address()), connection(open_connection()) {}
    // Lets a test pass a braced scenario straight to the constructor.
    explicit Lookup(json::initializer_list_t scenario) : Lookup(json(scenario)) {}

    // With no id the lookup answers the active window; with an id it answers that window.
    std::optional<Window> find(const std::optional<std::string>& id = std::nullopt) {
        return find_window(**connection, desktop.work_dir().string(), id);
    }
    std::optional<Window> confirm(const std::optional<Window>& stored) {
        return confirm_same_window(stored, **connection, desktop.work_dir().string());
    }

    Desktop desktop;
    test::ScopedBusAddress bus;
    std::unique_ptr<OpenConnection> connection;
};

// Only the names and the frame vary; pid and client area are fixed, so every expected record
// carries 4242 and the same client bounds.
json window(const std::string& id, const std::string& caption, const std::string& resource_class,
            const std::string& desktop_file, json frame) {
    return {{"id", id},
            {"caption", caption},
            {"resourceClass", resource_class},
            {"desktopFileName", desktop_file},
            {"pid", 4242},
            {"frame", frame},
            {"client", {{"x", 12}, {"y", 40}, {"width", 796}, {"height", 550}}}};
}

TEST(FindWindow, ReportsTheActiveWindow) {
    struct Case {
        const char* name;
        json window;
        Window expected;
    };
    const json frame = {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}};
    const Bounds bounds{10, 20, 800, 600};
    const Bounds client{12, 40, 796, 550};
    // The cases trace the fallbacks: an empty resource class takes the desktop file name, an empty
    // desktop file name takes the resource class, and with neither the third field reads
    // "Application" and the fourth stays empty. Frames round halves upward: 10.5 becomes 11, -3.5
    // becomes -3, -2.5 becomes -2, 99.49 becomes 99, and -0.4 becomes 0.
    const Case cases[] = {
        {"both names",
         window("{a}", "Inbox", "vantor", "com.quorvel.vantor", frame),
         {"{a}", "Inbox", "vantor", "com.quorvel.vantor", 4242, bounds, client}},
        {"no resource class",
         window("{a}", "Inbox", "", "com.quorvel.vantor", frame),
         {"{a}", "Inbox", "com.quorvel.vantor", "com.quorvel.vantor", 4242, bounds, client}},
        {"no desktop file",
         window("{a}", "Inbox", "vantor", "", frame),
         {"{a}", "Inbox", "vantor", "vantor", 4242, bounds, client}},
        {"no names",
         window("{a}", "", "", "", frame),
         {"{a}", "", "Application", "", 4242, bounds, client}},
        {"halves round up",
         window("{a}", "Inbox", "v", "d",
                {{"x", 10.5}, {"y", -3.5}, {"width", 2.5}, {"height", 99.49}}),
         {"{a}", "Inbox", "v", "d", 4242, {11, -3, 3, 99}, client}},
        {"negative halves round up",
         window("{a}", "Inbox", "v", "d",
                {{"x", -2.5}, {"y", -0.4}, {"width", 0}, {"height", 1.5}}),
         {"{a}", "Inbox", "v", "d", 4242, {-2, 0, 0, 2}, client}},
        {"line separators and quotes in the title",
         window("{a}", "a\u2028b \"q\" \\ \n", "v", "d", frame),
         {"{a}", "a\u2028b \"q\" \\ \n", "v", "d", 4242, bounds, client}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh desktop holding only its window, which is also the active one.
        Lookup lookup({{"windows", {c.window}}, {"active", c.window["id"]}});
        EXPECT_EQ(lookup.find(), c.expected) << c.name;
    }
}

TEST(FindWindow, AnswersNothingWithoutAnActiveWindow) {
    // Without an active window, find() answers nothing, and an unknown id answers nothing as well.
    Lookup lookup({{"windows", {window("{a}", "Inbox", "v", "d", json::object())}}});
    EXPECT_EQ(lookup.find(), std::nullopt);
    EXPECT_EQ(lookup.find(std::string("{gone}")), std::nullopt);
}

TEST(FindWindow, MatchesAnIdExactly) {
    // Ids that only a correctly escaped literal can match, next to near misses.
    const std::string ids[] = {"a\"b", "a\\b", "a\u2028b", "a\\\"b", "ab"};
    json windows = json::array();
    for (const std::string& id : ids) {
        windows.push_back(window(id, "title of " + id, "v", "d", json::object()));
    }
    Lookup lookup({{"windows", windows}});
    for (const std::string& id : ids) {
        const std::optional<Window> found = lookup.find(id);
        ASSERT_TRUE(found) << id;
        EXPECT_EQ(found->id, id);
        EXPECT_EQ(found->title, "title of " + id);
    }
}

TEST(ConfirmSameWindow, KeepsTheRecordOnlyForAnUnchangedWindow) {
    struct Case {
        const char* name;
        json change;  // applied between the two lookups; null for none
        bool kept;
    };
    // Only a change in the caption's leading character keeps the record; any other title change, a
    // one-pixel move of the frame, a one-pixel resize of the client, or closing the window loses
    // it.
    const Case cases[] = {
        {"unchanged", nullptr, true},
        {"spinner frame", {{"type", "caption"}, {"id", "{a}"}, {"caption", "\u2819 Build"}}, true},
        {"other title", {{"type", "caption"}, {"id", "{a}"}, {"caption", "\u2819 Built"}}, false},
        {"moved by one",
         {{"type", "geometry"},
          {"id", "{a}"},
          {"frame", {{"x", 11}, {"y", 20}, {"width", 800}, {"height", 600}}}},
         false},
        {"client resized by one",
         {{"type", "geometry"},
          {"id", "{a}"},
          {"client", {{"x", 12}, {"y", 40}, {"width", 796}, {"height", 551}}}},
         false},
        {"closed", {{"type", "close"}, {"id", "{a}"}}, false},
    };
    for (const Case& c : cases) {
        Lookup lookup({{"windows",
                        {window("{a}", "\u280B Build", "v", "d",
                                {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}})}},
                       {"active", "{a}"}});
        const std::optional<Window> stored = lookup.find();
        ASSERT_TRUE(stored) << c.name;
        // A null change means the desktop is left as it was.
        if (!c.change.is_null()) {
            lookup.desktop.apply(c.change);
        }
        const std::optional<Window> confirmed = lookup.confirm(stored);
        EXPECT_EQ(confirmed.has_value(), c.kept) << c.name;
        if (confirmed) {
            // A kept record holds the title seen at the first lookup, not the changed spinner
            // frame.
            EXPECT_EQ(confirmed->title, "\u280B Build") << c.name;
        }
    }
}

TEST(ConfirmSameWindow, CountsAFailedLookupAsAChangedWindow) {
    // The scripted load failure leaves the first lookup working, so the failure hits the lookup
    // made by confirm.
    Lookup lookup({{"windows", {window("{a}", "Build", "v", "d", json::object())}},
                   {"active", "{a}"},
                   {"scripting", {{"load", {{"result", -1}, {"calls", 1}}}}}});
    const std::optional<Window> stored = lookup.find();
    ASSERT_TRUE(stored);
    EXPECT_EQ(lookup.confirm(stored), std::nullopt);
    EXPECT_EQ(lookup.confirm(std::nullopt), std::nullopt);
    // Nothing absent is looked up.
    EXPECT_EQ(lookup.desktop.calls("loadScript").size(), 2u);
}

}  // namespace
}  // namespace ostrel
