// The feedback command end to end: ostrel loads the real overlay scene into the simulated
// desktop's QML runtime, feeds it the commands written on its standard input and prints the
// events that the scene reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::RunningOstrel;
using ostrel::test::RunResult;
using std::chrono::milliseconds;

// Event lines as split_lines returns them, without the line feed. CLOSE is written to standard
// input and so keeps its own.
constexpr const char* READY = R"({"event":"ready","animate":true})";
constexpr const char* READY_STILL = R"({"event":"ready","animate":false})";
constexpr const char* LANDED = R"({"event":"landed"})";
constexpr const char* DONE = R"({"event":"done"})";
constexpr const char* CLOSE = "{\"command\":\"close\"}\n";

// Five seconds: how long to wait for an output line, and the deadline of each polling loop below.
constexpr milliseconds LINE_WAIT{5000};

// Options as ostrel receives them: the captured bounds, the pid 4242 that the destination window
// in scenario() carries, and the two switches that StillSceneRefusesTheFlight turns off.
json feedback_options(bool flash = true, bool animate = true) {
    return {{"bounds", {{"x", 100}, {"y", 50}, {"width", 400}, {"height", 300}}},
            {"pid", 4242},
            {"flash", flash},
            {"animate", animate}};
}

// The destination window of every flight, far from the captured frame.
json scenario(json extra = json::object()) {
    // update() replaces whole top-level keys. Extra keys such as animationFactor are added, while
    // an extra "windows" replaces this list entirely, as FlightDurationFollowsDistanceAndFactor
    // does.
    json base = {{"windows",
                  {{{"id", "dest"},
                    {"pid", 4242},
                    {"caption", "Vantor"},
                    {"client", {{"x", 1000}, {"y", 600}, {"width", 800}, {"height", 400}}}}}}};
    base.update(extra);
    return base;
}

// Builds one JSON line ending in a line feed. The default title matches the destination's caption,
// and the default frame is 0.5 by 0.5 at 0, 0.
std::string animate_command(const std::string& title = "Vantor",
                            json frame = {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}) {
    return json({{"command", "animate"}, {"title", title}, {"frame", frame}}).dump() + "\n";
}

// Only text ended by a line feed counts: "a\nb\n" gives {"a", "b"}, "a\nb" gives {"a"} and ""
// gives none, so a half-written last line is never compared.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::unique_ptr<RunningOstrel> start_feedback(const Desktop& desktop,
                                              const json& options = feedback_options()) {
    // Starts ostrel with the feedback command, the desktop's work directory and the options as one
    // JSON argument.
    return desktop.start({"feedback", desktop.work_dir().string(), options.dump()});
}

// Waits for the stdout line at `index` and checks its text.
void expect_line(RunningOstrel& running, std::size_t index, const std::string& text) {
    const auto line = running.line(index, LINE_WAIT);
    ASSERT_TRUE(line.has_value()) << "no line " << index << ", expected " << text;
    EXPECT_EQ(line->text, text);
}

// The scene's calls to ostrel, as "Method arg", in the order made. (Its own unload request is
// left out: ostrel's unload may destroy the scene before the answer to done lets it ask.)
std::vector<std::string> scene_calls(const Desktop& desktop) {
    // Each DBusCall becomes its method and its string arguments joined by spaces, so an Event
    // carrying READY reads "Event " followed by READY.
    std::vector<std::string> made;
    for (const json& call : desktop.calls("DBusCall")) {
        if (call["method"] == "unloadScript") continue;
        std::string text = call["method"].get<std::string>();
        for (const json& arg : call["args"]) {
            // Two appends: g++ 12 at -O2 warns falsely (-Wrestrict) on " " + std::string&&.
            text += ' ';
            text += arg.get<std::string>();
        }
        made.push_back(text);
    }
    return made;
}

// The scene makes its second Next call right after the flight starts.
void wait_for_flight(const Desktop& desktop) {
    // Polls every 10 ms. A failure is only recorded, so the test goes on and its later checks show
    // what happened.
    const auto deadline = std::chrono::steady_clock::now() + LINE_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto made = scene_calls(desktop);
        if (std::count(made.begin(), made.end(), "Next") >= 2) return;
        std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "the flight did not start";
}

std::string script_name(const Desktop& desktop) {
    const auto loads = desktop.calls("loadDeclarativeScript");
    // Empty when nothing was loaded, which expect_scene_gone treats as a failure.
    return loads.empty() ? "" : loads[0]["name"].get<std::string>();
}

// A finished run: exit 0, nothing on standard error, exactly these event lines.
void expect_events(const RunResult& result, const std::vector<std::string>& events) {
    // The standard error text is printed with a failing status to show why ostrel failed.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(split_lines(result.out), events);
}

// The scene was unloaded by name, by itself or by ostrel (whichever came first), and destroyed
// once, without a script error on the way.
void expect_scene_gone(const Desktop& desktop) {
    const std::string name = script_name(desktop);
    ASSERT_FALSE(name.empty());
    // The desktop destroys an unloaded scene on its next turn, maybe after ostrel has ended.
    std::size_t destroyed = 0;
    // Each pass rescans the whole log and counts every sceneDestroyed in it. The loop stops on the
    // first pass that finds one, and that pass's count must be exactly 1. Every pass also fails
    // the test on any scriptError entry.
    const auto deadline = std::chrono::steady_clock::now() + LINE_WAIT;
    for (; destroyed == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(milliseconds(20))) {
        for (const json& entry : desktop.calls()) {
            destroyed += entry.value("event", "") == "sceneDestroyed";
            EXPECT_NE(entry.value("event", ""), "scriptError") << entry;
        }
    }
    EXPECT_EQ(destroyed, 1u);
    std::vector<bool> results;
    // Every unload names the loaded scene. Among at most two unload calls, exactly one must return
    // true.
    for (const json& unload : desktop.calls("unloadScript")) {
        EXPECT_EQ(unload["name"], name);
        results.push_back(unload["result"].get<bool>());
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), true), 1) << results.size();
    EXPECT_LE(results.size(), 2u);
}

TEST(Feedback, FlightFromReadyToLandedToDone) {
    // A full run: ready, an animate command, landed, then closing standard input ends it with
    // done.
    Desktop desktop(scenario());
    desktop.write_red_capture();
    auto running = start_feedback(desktop);
    expect_line(*running, 0, READY);
    running->write_stdin(animate_command());
    expect_line(*running, 1, LANDED);
    running->close_stdin();
    const RunResult result = running->wait();
    expect_events(result, {READY, LANDED, DONE});

    // One load, of feedback.qml in the work directory, under a name with the expected prefix;
    // rfind at position 0 returns 0 only for a prefix. The options are embedded in the scene as a
    // property, in the key order they are dumped, along with motionFactor 1.
    const auto loads = desktop.calls("loadDeclarativeScript");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["path"], (desktop.work_dir() / "feedback.qml").string());
    EXPECT_EQ(loads[0]["name"].get<std::string>().rfind("vantor-capture-feedback-", 0), 0u);
    const std::string content = loads[0]["content"];
    EXPECT_NE(content.find(R"(property var options: {"bounds":{"x":100,"y":50,"width":400,)"
                           R"("height":300},"pid":4242,"flash":true,"animate":true})"),
              std::string::npos);
    EXPECT_NE(content.find("property real motionFactor: 1\n"), std::string::npos);

    // The first Next is made before ready and is answered by the animate command. The second, made
    // once the flight starts, is answered by the close that follows the end of input.
    EXPECT_EQ(
        scene_calls(desktop),
        std::vector<std::string>({"Next", std::string("Event ") + READY, "Next",
                                  std::string("Event ") + LANDED, std::string("Event ") + DONE}));
    expect_scene_gone(desktop);
    // The scene files stay in the work directory after the scene is gone.
    EXPECT_TRUE(std::filesystem::exists(desktop.work_dir() / "feedback.qml"));
    EXPECT_TRUE(std::filesystem::exists(desktop.work_dir() / "feedbackGeometry.js"));

    // The animation factor is read once by kreadconfig, with its standard input pointed at
    // /dev/null and 1 as the default when the key is absent.
    const auto runs = desktop.kreadconfig_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].stdin_target, "/dev/null");
    EXPECT_EQ(runs[0].args,
              std::vector<std::string>({"--file", "kdeglobals", "--group", "KDE", "--key",
                                        "AnimationDurationFactor", "--default", "1"}));
}

}  // namespace

namespace {

std::string with_nul_before_line_feed(std::string line) {
    // Puts a NUL and " junk" just before the final line feed, so the text still ends as a line.
    // The line must not be empty.
    line.insert(line.size() - 1, std::string("\0 junk", 6));
    return line;
}

// What is written on standard input once the scene is ready, and ends the scene at once: the
// first Next answers it, so no second one is made.
TEST(Feedback, CommandsThatEndTheSceneAtOnce) {
    // Each case gets a fresh desktop and ostrel. Every case ends with ready then done, with only
    // one Next made, in under four seconds; that shows the input ended the scene rather than its
    // six-second self-ending.
    struct Case {
        const char* what;
        std::string input;  // empty: standard input is closed instead
    };
    // Every input here is answered by the first Next and ends the scene. A title of "Vantor "
    // matches no window of pid 4242 because of its trailing space. In the edge case, x plus width
    // is 0.5 plus 0.52, which passes 1.
    const Case cases[] = {
        {"close", CLOSE},
        {"close with a carriage return", "{\"command\":\"close\"}\r\n"},
        {"end of input", ""},
        {"a line feed alone", "\n"},
        {"not JSON", "hello\n"},
        {"a number", "5\n"},
        {"null", "null\n"},
        {"unknown command", "{\"command\":\"shrink\"}\n"},
        {"animate without a frame", "{\"command\":\"animate\",\"title\":\"Vantor\"}\n"},
        {"animate to a title no window of the pid has", animate_command("Vantor ")},
        {"animate into a frame past the edge",
         animate_command("Vantor", {{"x", 0.5}, {"y", 0}, {"width", 0.52}, {"height", 1}})},
        // No D-Bus string can carry it: the Next call fails rather than hand over a cut text.
        {"animate with a NUL byte", with_nul_before_line_feed(animate_command())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop(scenario());
        desktop.write_red_capture();
        auto running = start_feedback(desktop);
        expect_line(*running, 0, READY);
        if (c.input.empty()) {
            running->close_stdin();
        } else {
            running->write_stdin(c.input);
        }
        const RunResult result = running->wait();
        expect_events(result, {READY, DONE});
        EXPECT_LT(result.elapsed, milliseconds(4000)) << "ended by the deadline, not the command";
        EXPECT_EQ(scene_calls(desktop),
                  std::vector<std::string>(
                      {"Next", std::string("Event ") + READY, std::string("Event ") + DONE}));
        expect_scene_gone(desktop);
    }
}

// A flight that takes about two seconds (factor 3, far destination), and what may follow it.
TEST(Feedback, CommandsDuringAndAfterTheFlight) {
    // wait_for_landing picks whether the second line is written during the flight or after the
    // landed line; events lists the lines expected for that case.
    struct Case {
        const char* what;
        bool wait_for_landing;
        std::string second;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"close during the flight", false, CLOSE, {READY, DONE}},
        {"second animate during the flight", false, animate_command(), {READY, DONE}},
        {"second animate after landing", true, animate_command(), {READY, LANDED, DONE}},
        {"invalid text after landing", true, "{}\n", {READY, LANDED, DONE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Factor 3 stretches the flight, so a second line written at once arrives while it is
        // still going.
        Desktop desktop(scenario({{"animationFactor", "3"}}));
        desktop.write_red_capture();
        auto running = start_feedback(desktop);
        expect_line(*running, 0, READY);
        running->write_stdin(animate_command());
        if (c.wait_for_landing) expect_line(*running, 1, LANDED);
        running->write_stdin(c.second);
        const RunResult result = running->wait();
        expect_events(result, c.events);
        EXPECT_LT(result.elapsed, milliseconds(5000)) << "ended by the deadline, not the command";
        std::size_t nexts = 0;
        // Each case makes exactly two Next calls: the second, made as the flight starts, takes
        // whatever line comes next, and none of these lines leads to a third.
        for (const std::string& call : scene_calls(desktop)) nexts += call == "Next";
        EXPECT_EQ(nexts, 2u);
        expect_scene_gone(desktop);
    }
}

// Once the destination is chosen, any change of it ends the scene, during the flight or after.
TEST(Feedback, DestinationChangesEndTheScene) {
    // after_landing picks factor 1, so the landed line comes quickly, or factor 3, so the flight
    // is still going when the change is applied. wait_for_flight takes the second Next as the sign
    // the flight has started.
    struct Case {
        const char* what;
        json change;
        bool after_landing;
    };
    const Case cases[] = {
        {"moved after landing",
         {{"type", "geometry"}, {"id", "dest"}, {"client", {{"x", 1010}}}},
         true},
        {"resized during the flight",
         {{"type", "geometry"}, {"id", "dest"}, {"client", {{"width", 700}}}},
         false},
        {"minimized after landing", {{"type", "minimized"}, {"id", "dest"}, {"value", true}}, true},
        {"closed during the flight", {{"type", "close"}, {"id", "dest"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop(scenario({{"animationFactor", c.after_landing ? "1" : "3"}}));
        desktop.write_red_capture();
        auto running = start_feedback(desktop);
        expect_line(*running, 0, READY);
        running->write_stdin(animate_command());
        if (c.after_landing) {
            expect_line(*running, 1, LANDED);
        } else {
            wait_for_flight(desktop);
        }
        // Each change touches only the dest window: a 10-pixel move from x 1000 to 1010, a width
        // change, minimizing or closing.
        desktop.apply(c.change);
        const RunResult result = running->wait();
        expect_events(result, c.after_landing ? std::vector<std::string>{READY, LANDED, DONE}
                                              : std::vector<std::string>{READY, DONE});
        EXPECT_LT(result.elapsed, milliseconds(4000)) << "ended by the deadline, not the change";
        expect_scene_gone(desktop);
    }
}

TEST(Feedback, WorkspaceChangesEndTheScene) {
    // The screen layout, one screen's geometry, the virtual desktop and the activity, each changed
    // right after ready with no animate command written.
    const json changes[] = {
        {{"type", "screens"},
         {"screens",
          {{{"width", 1920}, {"height", 1080}}, {{"x", 1920}, {"width", 800}, {"height", 600}}}}},
        {{"type", "screen"}, {"index", 0}, {"geometry", {{"width", 1280}, {"height", 1024}}}},
        {{"type", "desktop"}},
        {{"type", "activity"}},
    };
    for (const json& change : changes) {
        SCOPED_TRACE(change.dump());
        Desktop desktop(scenario());
        desktop.write_red_capture();
        auto running = start_feedback(desktop);
        expect_line(*running, 0, READY);
        desktop.apply(change);
        const RunResult result = running->wait();
        expect_events(result, {READY, DONE});
        EXPECT_LT(result.elapsed, milliseconds(4000));
        expect_scene_gone(desktop);
    }
}

TEST(Feedback, ScreenLockClosesTheSceneAndOtherSignalsDoNot) {
    Desktop desktop(scenario());
    desktop.write_red_capture();
    auto running = start_feedback(desktop);
    expect_line(*running, 0, READY);
    // Neither a non-boolean activeChanged argument nor an unlock ends the scene, so no second line
    // appears within 500 ms. Only the lock that follows does.
    desktop.apply({{"type", "activeChanged"}, {"args", {"true"}}});
    desktop.apply({{"type", "lock"}, {"value", false}});
    EXPECT_FALSE(running->line(1, milliseconds(500)).has_value());
    desktop.apply({{"type", "lock"}, {"value", true}});
    const RunResult result = running->wait();
    expect_events(result, {READY, DONE});
    EXPECT_LT(result.elapsed, milliseconds(4000));
    expect_scene_gone(desktop);
}

TEST(Feedback, WithoutCaptureOnlyDone) {
    // No capture is written, so no ready line comes, yet the scene still reports done and is
    // unloaded.
    Desktop desktop(scenario());
    auto running = start_feedback(desktop);
    const RunResult result = running->wait();
    expect_events(result, {DONE});
    EXPECT_LT(result.elapsed, milliseconds(4000));
    expect_scene_gone(desktop);
}

// Nothing to fly: the ready event says so and an animate command is refused.
TEST(Feedback, StillSceneRefusesTheFlight) {
    // motion_factor is the text expected in the scene's motionFactor property, which here equals
    // the KDE factor. With flash and animate both off, or with a factor of 0, ready says animate
    // false, and the animate command written afterwards brings no landed line.
    struct Case {
        const char* what;
        json options;
        const char* factor;
        std::string motion_factor;
    };
    const Case cases[] = {
        {"neither flash nor flight", feedback_options(false, false), "1", "1"},
        {"animations turned off in KDE", feedback_options(), "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop(scenario({{"animationFactor", c.factor}}));
        desktop.write_red_capture();
        auto running = start_feedback(desktop, c.options);
        expect_line(*running, 0, READY_STILL);
        running->write_stdin(animate_command());
        const RunResult result = running->wait();
        expect_events(result, {READY_STILL, DONE});
        const std::string content = desktop.calls("loadDeclarativeScript").at(0)["content"];
        EXPECT_NE(content.find("\"animate\":false}"), std::string::npos);
        EXPECT_NE(content.find("property real motionFactor: " + c.motion_factor + "\n"),
                  std::string::npos);
        expect_scene_gone(desktop);
    }
}

TEST(Feedback, SceneEndsItselfSixSecondsAfterItsCreation) {
    // Nothing is written on standard input, so only the scene's own deadline can end the run,
    // which must happen between six and nine seconds after the start.
    Desktop desktop(scenario());
    desktop.write_red_capture();
    auto running = start_feedback(desktop);
    expect_line(*running, 0, READY);
    const RunResult result = running->wait();
    expect_events(result, {READY, DONE});
    EXPECT_GE(result.elapsed, milliseconds(6000));
    EXPECT_LT(result.elapsed, milliseconds(9000));
    expect_scene_gone(desktop);
}

// From the command written to the landed line: the flight's duration plus the way there and
// back, which is short next to the gap between the two cases.
TEST(Feedback, FlightDurationFollowsDistanceAndFactor) {
    // The first destination has the same origin as the captured bounds, (100, 50); the second is
    // 10000 pixels to the right, at factor 3. The measured time may fall from 20 ms below to 700
    // ms above each expected duration.
    struct Case {
        const char* what;
        const char* factor;
        json client;
        milliseconds duration;
    };
    const Case cases[] = {
        {"no distance at speed 1",
         "1",
         {{"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}},
         milliseconds(280)},
        {"far at factor 3",
         "3",
         {{"x", 10100}, {"y", 50}, {"width", 800}, {"height", 600}},
         milliseconds(2032)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop(scenario(
            {{"animationFactor", c.factor},
             {"windows",
              {{{"id", "dest"}, {"pid", 4242}, {"caption", "Vantor"}, {"client", c.client}}}}}));
        desktop.write_red_capture();
        auto running = start_feedback(desktop);
        const auto ready = running->line(0, LINE_WAIT);
        ASSERT_TRUE(ready.has_value());
        // Timing starts just before the command is written.
        const auto sent = std::chrono::steady_clock::now();
        running->write_stdin(animate_command());
        const auto landed = running->line(1, LINE_WAIT);
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
        ASSERT_TRUE(landed.has_value());
        EXPECT_EQ(landed->text, LANDED);
        EXPECT_GE(took, c.duration - milliseconds(20));
        EXPECT_LT(took, c.duration + milliseconds(700));
        // Closing standard input after landing ends the scene with done, as in the full flight.
        running->close_stdin();
        expect_events(running->wait(), {READY, LANDED, DONE});
    }
}

// ostrel gone while its Next is pending: the scene still reports done (in vain) and unloads.
TEST(Feedback, SceneUnloadsItselfWhenTheProgramIsGone) {
    // SIGKILL leaves the pending Next without an answer; the helper reports the kill as 128 plus
    // the signal number. The loop then polls until four DBusCall entries are logged and the last
    // one has an outcome.
    Desktop desktop(scenario());
    desktop.write_red_capture();
    auto running = start_feedback(desktop);
    expect_line(*running, 0, READY);
    ASSERT_EQ(::kill(running->pid(), SIGKILL), 0);
    EXPECT_EQ(running->wait().status, 128 + SIGKILL);

    const auto deadline = std::chrono::steady_clock::now() + LINE_WAIT;
    std::vector<json> made;
    while (std::chrono::steady_clock::now() < deadline) {
        made = desktop.calls("DBusCall");
        if (made.size() == 4 && made.back().contains("outcome")) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_EQ(made.size(), 4u);
    // The first Next fails because ostrel is gone, and the done event at index 2 fails too. The
    // scene's own unload, the fourth call, succeeds and unloads it.
    EXPECT_EQ(made[0]["method"], "Next");
    EXPECT_NE(made[0]["outcome"], "ok");
    EXPECT_EQ(made[2]["args"], json({DONE}));
    EXPECT_NE(made[2]["outcome"], "ok");
    EXPECT_EQ(made[3]["method"], "unloadScript");
    EXPECT_EQ(made[3]["outcome"], "ok");
    EXPECT_EQ(desktop.calls("unloadScript").at(0)["result"], true);
}

TEST(Feedback, RefusedLoadStillUnloadsAndKeepsTheFiles) {
    // A load result of -1 makes ostrel fail with status 1 and a message. It still unloads the
    // scene by name, never asks to run it, and leaves the scene files in place.
    Desktop desktop(scenario({{"scripting", {{"load_declarative", {{"result", -1}}}}}}));
    desktop.write_red_capture();
    const RunResult result =
        desktop.run({"feedback", desktop.work_dir().string(), feedback_options().dump()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "KWin could not load capture feedback\n");
    EXPECT_EQ(result.out, "");
    const auto unloads = desktop.calls("unloadScript");
    ASSERT_EQ(unloads.size(), 1u);
    EXPECT_EQ(unloads[0]["name"], script_name(desktop));
    EXPECT_TRUE(desktop.calls("run").empty());
    EXPECT_TRUE(std::filesystem::exists(desktop.work_dir() / "feedback.qml"));
    EXPECT_TRUE(std::filesystem::exists(desktop.work_dir() / "feedbackGeometry.js"));
}

// Failures before the scene is loaded: the message, nothing on standard output, no scene, and
// how far the command got (kreadconfig6 run, scene file written).
TEST(Feedback, FailsBeforeLoadingTheScene) {
    // read_factor says whether kreadconfig6 ran, and wrote_scene whether feedback.qml exists. The
    // cases show the order of steps. The options are parsed and the geometry checked before the
    // factor is read. The factor, KWin and screen saver steps all come before the scene file is
    // written, and loading and starting come after it.
    struct Case {
        const char* what;
        json scenario;
        std::string options;
        std::string message;
        bool read_factor;
        bool wrote_scene;
    };
    const std::string good = feedback_options().dump();
    // Both are built from the good options with one field set to 0, and each fails the geometry
    // check before any preference is read.
    json no_width = feedback_options();
    no_width["bounds"]["width"] = 0;
    json no_pid = feedback_options();
    no_pid["pid"] = 0;
    const Case cases[] = {
        {"options not JSON", scenario(),
         "{\"bounds\":", "EOF while parsing a value at line 1 column 10", false, false},
        {"options without pid", scenario(), R"({"bounds":[1,2,3,4],"flash":true,"animate":true})",
         "missing field `pid` at line 1 column 48", false, false},
        {"zero width", scenario(), no_width.dump(), "Invalid capture feedback geometry", false,
         false},
        {"zero pid", scenario(), no_pid.dump(), "Invalid capture feedback geometry", false, false},
        {"preferences unreadable",
         scenario({{"animationFactor", {{"stdout", "1\n"}, {"status", 1}}}}), good,
         "Couldn't read KDE animation preferences", true, false},
        {"empty preference", scenario({{"animationFactor", {{"stdout", " \n"}}}}), good,
         "cannot parse float from empty string", true, false},
        {"preference not a number", scenario({{"animationFactor", "fast"}}), good,
         "invalid float literal", true, false},
        {"negative preference", scenario({{"animationFactor", "-0.5"}}), good,
         "Invalid KDE animation preference", true, false},
        {"infinite preference", scenario({{"animationFactor", "inf"}}), good,
         "Invalid KDE animation preference", true, false},
        {"no KWin", scenario({{"scripting", {{"present", false}}}}), good,
         "org.freedesktop.DBus.Error.NameHasNoOwner: Could not get owner of name 'org.kde.KWin': "
         "no such name",
         true, false},
        {"screen saver answers with a second value",
         scenario({{"screensaver", {{"get_active", {{"extra", {false}}}}}}}), good,
         "incorrect type", true, false},
        {"screen saver refuses",
         scenario({{"screensaver",
                    {{"get_active", {{"error", "org.example.Error.Nope"}, {"message", "no"}}}}}}),
         good, "org.example.Error.Nope: no", true, false},
        {"load answers with a second value",
         scenario({{"scripting", {{"load_declarative", {{"extra", {"x"}}}}}}}), good,
         "incorrect type", true, true},
        {"start refused",
         scenario({{"scripting",
                    {{"run", {{"error", "org.kde.kwin.Error.Failed"}, {"message", "no"}}}}}}),
         good, "org.kde.kwin.Error.Failed: no", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop(c.scenario);
        desktop.write_red_capture();
        const RunResult result = desktop.run({"feedback", desktop.work_dir().string(), c.options});
        EXPECT_EQ(result.err, c.message + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(!desktop.kreadconfig_runs().empty(), c.read_factor);
        EXPECT_EQ(std::filesystem::exists(desktop.work_dir() / "feedback.qml"), c.wrote_scene);
        // Once loaded, the scene is unloaded whatever happened.
        EXPECT_EQ(desktop.calls("unloadScript").size(),
                  desktop.calls("loadDeclarativeScript").size());
    }
}

TEST(Feedback, LockedScreenRefusesBeforeWritingAnything) {
    // With the screen locked from the start, ostrel refuses before the scene file is written or
    // any load is requested.
    Desktop desktop(scenario({{"screensaver", {{"locked", true}}}}));
    desktop.write_red_capture();
    const RunResult result =
        desktop.run({"feedback", desktop.work_dir().string(), feedback_options().dump()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Screen is locked\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "feedback.qml"));
    EXPECT_TRUE(desktop.calls("loadDeclarativeScript").empty());
}

TEST(Feedback, SceneThatNeverReportsTimesOutAfterTwelveSeconds) {
    // The scene never reports, so ostrel gives up after its twelve-second wait with status 1 and
    // nothing printed. It still unloads the scene once, successfully.
    Desktop desktop(scenario({{"scripting", {{"run", {{"evaluate", false}}}}}}));
    desktop.write_red_capture();
    auto running = start_feedback(desktop);
    const RunResult result = running->wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "timed out waiting on channel\n");
    EXPECT_EQ(result.out, "");
    EXPECT_GE(result.elapsed, milliseconds(12000));
    EXPECT_LT(result.elapsed, milliseconds(14000));
    const auto unloads = desktop.calls("unloadScript");
    ASSERT_EQ(unloads.size(), 1u);
    EXPECT_EQ(unloads[0]["result"], true);
}

}  // namespace
