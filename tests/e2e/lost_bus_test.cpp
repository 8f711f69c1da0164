// The session bus going away in the middle of a command: the steps that need the bus fail with
// the D-Bus library's own words, the local steps go on, and the process ends by itself within
// the limits that hold anyway.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "main/pixel_conversion.hpp"
#include "support/converted_rgba.hpp"
#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::RunningOstrel;
using ostrel::test::RunResult;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a bus that has gone looks like to a call, as the D-Bus library words it: a call in
// flight is failed when the library notices, a later one at once.
constexpr const char* IN_FLIGHT_ENDED = "org.freedesktop.DBus.Error.NoReply: Connection terminated";
constexpr const char* IN_FLIGHT_RESET =
    "org.freedesktop.DBus.Error.Disconnected: Connection reset by peer";
constexpr const char* NOT_CONNECTED = "System.Error.ENOTCONN: Transport endpoint is not connected";
constexpr const char* REPLY_WAIT_OVER = "timed out waiting on channel";

// Room on top of each limit for a loaded machine and sanitizer builds.
constexpr milliseconds SLACK{2500};
constexpr milliseconds TRIGGER_WAIT{10000};
// Ample for a reply to go from the desktop through the bus to ostrel; well inside every limit.
constexpr milliseconds ANSWER_TRAVEL{1000};

json vantor_window() { return {{"id", "w1"}, {"caption", "Vantor"}, {"pid", 4242}}; }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Waits until the desktop has taken a call of this name, and then for its answer, if any, to
// reach ostrel: the desktop logs a call before it answers.
bool wait_past_call(const Desktop& desktop, const std::string& name) {
    for (const auto deadline = Clock::now() + TRIGGER_WAIT; Clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        if (!desktop.calls(name).empty()) {
            std::this_thread::sleep_for(ANSWER_TRAVEL);
            return true;
        }
    }
    return false;
}

// How a run ended, and how long after the bus had gone.
struct LostBusRun {
    RunResult result;
    milliseconds after_kill{0};
};

// Starts ostrel and kills the bus once `trigger` has returned.
template <typename Trigger>
LostBusRun run_losing_the_bus(Desktop& desktop, const std::vector<std::string>& args,
                              Trigger trigger) {
    const auto started = Clock::now();
    const std::unique_ptr<RunningOstrel> running = desktop.start(args);
    const bool triggered = trigger(*running);
    EXPECT_TRUE(triggered) << "the run never reached the point where the bus is to go";
    desktop.kill_bus();
    const auto killed = Clock::now();
    LostBusRun run{running->wait()};
    run.after_kill =
        std::chrono::duration_cast<milliseconds>(started + run.result.elapsed - killed);
    return run;
}

// libpng's own reader: the whole file must decode to these pixels.
void expect_png_of(const std::string& png, std::uint32_t width, std::uint32_t height,
                   const std::vector<std::uint8_t>& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
    const bool finished = png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr);
    png_image_free(&image);
    ASSERT_TRUE(finished) << image.message;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    EXPECT_TRUE(decoded == rgba) << "pixels differ";
}

// Every call the command still needs fails with the library's message, once; whatever the
// command waits on ends at its own deadline. The script file goes either way.
TEST(LostBus, CommandFailsWithTheLibrarysMessageWithinItsLimits) {
    struct Case {
        const char* name;
        json scenario;
        std::string command;
        std::vector<std::string> arguments;  // after the working directory
        const char* kill_after;             // past a call the desktop took, or "" at the first line
        std::vector<std::string> messages;  // any one of these
        std::vector<std::string> lines;
        milliseconds limit;  // from the loss to the end
    };
    const json silent_scripts = {
        {"windows", {vantor_window()}}, {"active", "w1"}, {"callDBus", {{"drop", true}}}};
    const json feedback_options = {
        {"bounds", {{"x", 100}, {"y", 50}, {"width", 400}, {"height", 300}}},
        {"pid", 4242},
        {"flash", true},
        {"animate", true}};
    const Case cases[] = {
        {"activate, waiting for the script's reply",
         silent_scripts,
         "activate",
         {"4242", "Vantor"},
         "run",
         {REPLY_WAIT_OVER},
         {},
         5000ms},
        {"activate, loading the script",
         {{"windows", {vantor_window()}}, {"scripting", {{"load", {{"no_reply", true}}}}}},
         "activate",
         {"4242", "Vantor"},
         "loadScript",
         {IN_FLIGHT_ENDED, IN_FLIGHT_RESET},
         {},
         // Well before the 5 s call limit would have ended it.
         4000ms},
        // The window lookup fails without a word; the screenshot call then finds no bus.
        {"capture, waiting for the lookup's reply",
         silent_scripts,
         "capture",
         {},
         "run",
         {NOT_CONNECTED},
         {},
         5000ms},
        {"feedback, overlay on screen",
         {{"windows", {{{"id", "dest"}, {"pid", 4242}, {"caption", "Vantor"}}}}},
         "feedback",
         {feedback_options.dump()},
         "",
         {REPLY_WAIT_OVER},
         {R"({"event":"ready","animate":true})"},
         12000ms},
    };
    for (const Case& c : cases) {
        Desktop desktop(c.scenario);
        // Only the overlay needs an earlier capture; no other run here gets as far as writing one.
        const bool feedback = c.command == "feedback";
        if (feedback) {
            desktop.write_red_capture();
        }
        std::vector<std::string> args{c.command, desktop.work_dir().string()};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        const std::string kill_after = c.kill_after;
        const LostBusRun run = run_losing_the_bus(desktop, args, [&](RunningOstrel& running) {
            return kill_after.empty() ? running.line(0, TRIGGER_WAIT).has_value()
                                      : wait_past_call(desktop, kill_after);
        });
        const RunResult& result = run.result;

        EXPECT_EQ(result.status, 1) << c.name << ": " << result.err;
        // One line.
        ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name;
        ASSERT_EQ(result.err.back(), '\n') << c.name;
        const std::string message = result.err.substr(0, result.err.size() - 1);
        EXPECT_TRUE(std::find(c.messages.begin(), c.messages.end(), message) != c.messages.end())
            << c.name << ": " << message;
        std::string lines;
        for (const std::string& line : c.lines) lines += line + "\n";
        EXPECT_EQ(result.out, lines) << c.name;
        EXPECT_LE(run.after_kill, c.limit + SLACK) << c.name;
        EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "window.js")) << c.name;
        EXPECT_EQ(std::filesystem::exists(desktop.work_dir() / "capture.png"), feedback) << c.name;
    }
}

// Pixels that come after the bus has gone are converted and written in full; only the
// confirmation, which needs the bus, is missing, and that means no window to report.
TEST(LostBus, CaptureIsWrittenInFullAndReportsNoWindow) {
    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 200;
    Desktop desktop{
        {"windows", {vantor_window()}},
        {"active", "w1"},
        {"screenshot",
         {{"capture",
           {{"width", width}, {"height", height}, {"pattern", "ui"}, {"write_delay_ms", 3000}}}}}};
    const LostBusRun run = run_losing_the_bus(
        desktop, {"capture", desktop.work_dir().string()},
        [&](RunningOstrel&) { return wait_past_call(desktop, "CaptureWindow"); });

    EXPECT_EQ(run.result.out, "{\"window\":null}\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_LE(run.after_kill, 5000ms + SLACK);
    EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "window.js"));
    const auto captures = desktop.calls("CaptureWindow");
    ASSERT_EQ(captures.size(), 1u);
    const std::string raw = read_file(captures[0].at("raw").get<std::string>());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    expect_png_of(read_file(desktop.work_dir() / "capture.png"), width, height,
                  ostrel::test::converted_rgba({bytes, raw.size()}, width, height, 4 * width, 6));
}

}  // namespace
