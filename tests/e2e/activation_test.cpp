// `ostrel activate`: finding the one window of a process with a title and bringing it forward,
// judged by what the simulated KWin saw and how long the caller waited.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::RunResult;
using namespace std::chrono_literals;

constexpr const char* ACTIVATED_LINE = "{\"activated\":true}\n";
constexpr const char* NOT_IDENTIFIED = "KDE could not identify the Vantor window to activate\n";
constexpr std::uint32_t PID = 4242;

json window(const char* id, const std::string& caption, std::uint32_t pid = PID) {
    return {{"id", id}, {"caption", caption}, {"pid", pid}};
}

std::vector<json> events(const Desktop& desktop, std::string_view name) {
    std::vector<json> found;
    for (json& entry : desktop.calls()) {
        if (entry.value("event", "") == name) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

RunResult activate(const Desktop& desktop, const std::string& pid, const std::string& title) {
    return desktop.run({"activate", desktop.work_dir().string(), pid, title});
}

TEST(Activate, RestoresAndActivatesTheOneMatchingWindow) {
    json minimized = window("w1", "Vantor");
    minimized["minimized"] = true;
    const Desktop desktop{{"windows", {window("w0", "Editor", 7), minimized}}, {"active", "w0"}};

    const RunResult result = activate(desktop, "4242", "Vantor");
    EXPECT_EQ(result.out, ACTIVATED_LINE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // Ended by the script's reply, not by the 5-second wait for it.
    EXPECT_LT(result.elapsed, 4000ms);

    const auto restored = events(desktop, "minimized");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["id"], "w1");
    EXPECT_EQ(restored[0]["value"], false);
    const auto requested = events(desktop, "activeWindow");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["id"], "w1");

    // The helper script is gone from KWin and from the directory once the answer is in.
    const auto loads = desktop.calls("loadScript");
    const auto unloads = desktop.calls("unloadScript");
    ASSERT_EQ(loads.size(), 1u);
    ASSERT_EQ(unloads.size(), 1u);
    EXPECT_EQ(unloads[0]["name"], loads[0]["name"]);
    EXPECT_EQ(unloads[0]["result"], true);
    EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "window.js"));
    EXPECT_TRUE(events(desktop, "scriptError").empty());
    EXPECT_TRUE(events(desktop, "warning").empty());
}

TEST(Activate, MatchesTheTitleExactly) {
    const std::string title = "Say \"hi\" \\ to\nVantor\u2028\u2029";
    // Were any near miss taken for a match, the title would be ambiguous and activation fail.
    const Desktop desktop{
        {"windows",
         {window("case", "say \"HI\" \\ to\nvantor\u2028\u2029"),
          window("spaces", "Say \"hi\" \\ to\nVantor\u2028\u2029 "),
          window("escaped", "Say \\\"hi\\\" \\\\ to\\nVantor\\u2028\\u2029"),
          window("exact", title), window("unbroken", "Say \"hi\" \\ to Vantor")}}};

    const RunResult result = activate(desktop, "+004242", title);
    EXPECT_EQ(result.out, ACTIVATED_LINE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const auto requested = events(desktop, "activeWindow");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["id"], "exact");
}

// Qt's default (coarse) timers, KWin's included, may fire up to 5 % early: lower time bounds
// are the nominal delays less that.

// Each case succeeds, in a window of time that shows what it waited for.
TEST(Activate, SucceedsOnceKWinConfirms) {
    struct Case {
        const char* name;
        json scenario;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        // No activation signal comes for a window that is already active.
        {"already active, never re-confirmed",
         {{"windows", {window("w1", "Vantor")}}, {"active", "w1"}, {"activation", "never"}},
         0ms,
         1500ms},
        {"confirmed late",
         {{"windows", {window("w1", "Vantor")}}, {"activation", {{"delay_ms", 500}}}},
         475ms,
         2000ms},
        {"window appears later",
         {{"windows", {window("w0", "Vantor", 7)}},
          {"changes", {{{"after_ms", 2000}, {"type", "add"}, {"window", window("w1", "Vantor")}}}}},
         1900ms,
         3500ms},
        {"new window takes the title later",
         {{"changes",
           {{{"after_ms", 1000}, {"type", "add"}, {"window", window("w1", "Loading")}},
            {{"after_ms", 2000}, {"type", "caption"}, {"id", "w1"}, {"caption", "Vantor"}}}}},
         1900ms,
         3500ms},
        {"window takes the title later",
         {{"windows", {window("w1", "Loading")}},
          {"changes",
           {{{"after_ms", 2000}, {"type", "caption"}, {"id", "w1"}, {"caption", "Vantor"}}}}},
         1900ms,
         3500ms},
    };
    for (const Case& c : cases) {
        const Desktop desktop(c.scenario);
        const RunResult result = activate(desktop, "4242", "Vantor");
        EXPECT_EQ(result.out, ACTIVATED_LINE) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_GE(result.elapsed, c.at_least) << c.name;
        EXPECT_LT(result.elapsed, c.below) << c.name;
        const auto requested = events(desktop, "activeWindow");
        ASSERT_FALSE(requested.empty()) << c.name;
        EXPECT_EQ(requested.back()["id"], "w1") << c.name;
    }
}

// Ambiguity ends the wait at once; absence or a refusal only at the script's own 4 s deadline,
// which comes before the caller's 5 s limit for the reply.
TEST(Activate, FailsWhenNoSingleWindowBecomesActive) {
    struct Case {
        const char* name;
        json scenario;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
        bool requested;  // whether a window was asked to become active
    };
    const Case cases[] = {
        {"two matching windows",
         {{"windows", {window("w1", "Vantor"), window("w2", "Vantor")}}},
         0ms,
         1500ms,
         false},
        {"second match while waiting for KWin",
         {{"windows", {window("w1", "Vantor")}},
          {"activation", "never"},
          {"changes", {{{"after_ms", 1000}, {"type", "add"}, {"window", window("w2", "Vantor")}}}}},
         950ms,
         2500ms,
         true},
        {"title only on another process",
         {{"windows", {window("w1", "Vantor", 4243), window("w2", "Vantor-2")}}},
         3800ms,
         5000ms,
         false},
        {"KWin never activates",
         {{"windows", {window("w1", "Vantor")}}, {"activation", "never"}},
         3800ms,
         5000ms,
         true},
    };
    for (const Case& c : cases) {
        const Desktop desktop(c.scenario);
        const RunResult result = activate(desktop, "4242", "Vantor");
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, NOT_IDENTIFIED) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_GE(result.elapsed, c.at_least) << c.name;
        EXPECT_LT(result.elapsed, c.below) << c.name;
        EXPECT_EQ(events(desktop, "activeWindow").size(), c.requested ? 1u : 0u) << c.name;
        EXPECT_EQ(desktop.calls("unloadScript").size(), 1u) << c.name;
        EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "window.js")) << c.name;
    }
}

TEST(Activate, RejectsABadPidBeforeAnythingElse) {
    struct Case {
        const char* pid;
        std::string message;
    };
    const Case cases[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"42 ", "invalid digit found in string"},
        {"0x10", "invalid digit found in string"},
        {"4294967296", "number too large to fit in target type"},
        {"99999999999z", "number too large to fit in target type"},
    };
    const Desktop desktop{{"windows", {window("w1", "Vantor")}}};
    for (const Case& c : cases) {
        const RunResult result = activate(desktop, c.pid, "Vantor");
        EXPECT_EQ(result.out, "") << c.pid;
        EXPECT_EQ(result.err, c.message + "\n") << c.pid;
        EXPECT_EQ(result.status, 1) << c.pid;
    }
    EXPECT_TRUE(desktop.calls("loadScript").empty());
    EXPECT_TRUE(std::filesystem::is_empty(desktop.work_dir()));
}

// The reply wrapper answers {"error": …} when the body throws. Nothing in a scene makes the
// activation script throw, so while KWin is slow to answer loadScript the test swaps the body
// of the written file for one that throws; run then evaluates that.
TEST(Activate, TreatsAScriptErrorAsNoActivation) {
    const Desktop desktop{{"windows", {window("w1", "Vantor")}},
                          {"scripting", {{"load", {{"delay_ms", 1000}}}}}};
    std::jthread swap([&desktop](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto loads = desktop.calls("loadScript");
            if (!loads.empty()) {
                std::string content = loads[0]["content"];
                const std::size_t body = content.find("const targetPid");
                const std::size_t end = content.rfind("activate();");
                if (body == std::string::npos || end == std::string::npos) {
                    return;
                }
                content.replace(body, end + 11 - body, "throw new Error(\"boom\");");
                std::ofstream(loads[0]["path"].get<std::string>(), std::ios::trunc) << content;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    const RunResult result = activate(desktop, "4242", "Vantor");
    swap.request_stop();
    swap.join();

    const auto replies = desktop.calls("callDBus");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["args"], json::array({R"({"error":"Error: boom"})"}));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, NOT_IDENTIFIED);
    EXPECT_EQ(result.status, 1);
    // Ended by the error reply, not by the 5-second wait that follows the 1-second load.
    EXPECT_LT(result.elapsed, 5000ms);
    EXPECT_TRUE(events(desktop, "activeWindow").empty());
}

}  // namespace
