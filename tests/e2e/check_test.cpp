// The command line, the connection and the readiness check, as a caller of ostrel sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::RunResult;
using namespace std::chrono_literals;

// The exact standard-error text for every rejected command line, trailing newline included, since
// the tests compare it byte for byte.
constexpr const char* USAGE =
    "Expected check, capture <directory>, feedback <directory> <options>, or activate "
    "<directory> <pid> <title>\n";
// One JSON line on standard output when capture is usable and the scripting service advertises
// declarative scripts; the key order and the trailing newline are part of the comparison.
constexpr const char* READY_LINE = "{\"feedbackAvailable\":true,\"ready\":true}\n";
// Readiness stays true here, so the run still exits with 0; only the overlay is reported as
// unavailable.
constexpr const char* NOT_FEEDBACK_LINE = "{\"feedbackAvailable\":false,\"ready\":true}\n";

// Shared check for every failing run: nothing on standard output, exactly one line on standard
// error, and exit status 1.
void expect_failure(const RunResult& result, const std::string& message) {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(result.status, 1);
}

// Both an unparseable address and a socket path that does not exist fail at connect time; with no
// arguments the command line alone would have produced the usage message, so getting the bus error
// proves the connection is tried first.
TEST(Driver, ReportsAConnectionFailureBeforeLookingAtTheCommandLine) {
    for (const char* address : {"garbage", "unix:path=/nonexistent/bus"}) {
        const RunResult result =
            ostrel::test::run_ostrel({}, {{"DBUS_SESSION_BUS_ADDRESS", address}});
        EXPECT_EQ(result.out, "") << address;
        EXPECT_EQ(result.status, 1) << address;
        EXPECT_TRUE(result.err.starts_with("Failed to open bus")) << result.err;
        // Counting line feeds pins the report to a single line, whatever text follows the fixed
        // prefix.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

TEST(Driver, RefusesArgumentsThatAreNotUtf8BeforeConnecting) {
    // The bus address is malformed too: only a run that never connects reports the arguments.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "\xff"}, {"capture", "dir\xc3"}, {"\xed\xa0\x80"}}) {
        // No Desktop is started here, so there is no bus to reach at all.
        const RunResult result =
            ostrel::test::run_ostrel(args, {{"DBUS_SESSION_BUS_ADDRESS", "garbage"}});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Command-line arguments must be valid UTF-8\n");
        EXPECT_EQ(result.status, 1);
    }
}

// Closed standard streams must not lend their numbers to descriptors the program opens.
TEST(Driver, RunsWithClosedStandardStreams) {
    // An empty scenario leaves every service at its default, which is enough for check to succeed.
    const Desktop desktop(json::object());
    const std::string err = (desktop.work_dir() / "err").string();
    // The shell closes standard input and output and sends standard error to a file, so any stray
    // write to descriptor 2 would show up in that file.
    const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + desktop.bus_address() + "' '" +
                                ostrel::test::ostrel_binary() + "' check <&- >&- 2>'" + err + "'";
    // std::system returns the wait status, so 0 means the shell saw the program exit with 0.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(err));
    // One Introspect call means the run went all the way to the overlay probe, which comes last in
    // check.
    EXPECT_EQ(desktop.calls("Introspect").size(), 1u);
}

TEST(Driver, GivesTheUsageMessageForAnyOtherCommandLine) {
    const Desktop desktop(json::object());
    // Case changes, a trailing blank, the wrong argument count for each command and unknown words
    // are all rejected. Capture takes exactly one argument, feedback two and activate three; check
    // is the one command that accepts extra words.
    const std::vector<std::vector<std::string>> command_lines = {
        {},
        {"Check"},
        {"check "},
        {"CAPTURE", "dir"},
        {"capture"},
        {"capture", "a", "b"},
        {"feedback", "dir"},
        {"feedback", "dir", "{}", "extra"},
        {"activate", "dir", "42"},
        {"activate", "dir", "42", "Title", "extra"},
        {"help"},
        {""},
    };
    for (const auto& args : command_lines) {
        const RunResult result = desktop.run(args);
        EXPECT_EQ(result.err, USAGE) << testing::PrintToString(args);
        EXPECT_EQ(result.out, "") << testing::PrintToString(args);
        EXPECT_EQ(result.status, 1) << testing::PrintToString(args);
    }
    // Nothing but the connection was used: no call reached the desktop.
    EXPECT_TRUE(desktop.calls().empty());
}

// Every case here must exit with 0 and print one of the two readiness lines.
TEST(Check, PrintsReadinessAndWhetherTheOverlayCanLoad) {
    struct Case {
        const char* name;
        json scenario;
        const char* line;
    };
    // The version check has no upper bound: the largest unsigned 32-bit value is accepted. The
    // marker must appear exactly as name="loadDeclarativeScript", with double quotes and no
    // blanks, and a bare marker with no surrounding XML is enough. A failed or malformed
    // introspection only costs the overlay, never readiness.
    const Case cases[] = {
        {"current desktop", json::object(), READY_LINE},
        {"extra words ignored", json::object(), READY_LINE},
        {"newest version", {{"screenshot", {{"version", 4294967295u}}}}, READY_LINE},
        {"version 2", {{"screenshot", {{"version", 2}}}}, READY_LINE},
        {"ready without a description",
         {{"screenshot", {{"probe", {{"error", "org.kde.KWin.ScreenShot2.Error.InvalidWindow"}}}}}},
         READY_LINE},
        {"old scripting service", {{"scripting", {{"declarative", false}}}}, NOT_FEEDBACK_LINE},
        {"no scripting object", {{"scripting", {{"object", false}}}}, NOT_FEEDBACK_LINE},
        {"no KWin scripting at all", {{"scripting", {{"present", false}}}}, NOT_FEEDBACK_LINE},
        {"marker with single quotes",
         {{"scripting", {{"introspect", {{"text", "<method name='loadDeclarativeScript'/>"}}}}}},
         NOT_FEEDBACK_LINE},
        {"marker with blanks",
         {{"scripting",
           {{"introspect", {{"text", "<method name = \"loadDeclarativeScript\"/>"}}}}}},
         NOT_FEEDBACK_LINE},
        {"empty introspection",
         {{"scripting", {{"introspect", {{"text", ""}}}}}},
         NOT_FEEDBACK_LINE},
        {"the marker alone",
         {{"scripting", {{"introspect", {{"text", "name=\"loadDeclarativeScript\""}}}}}},
         READY_LINE},
        {"introspection fails",
         {{"scripting", {{"introspect", {{"error", "org.example.Error.Broken"}}}}}},
         NOT_FEEDBACK_LINE},
        {"introspection with a second text after the marked one",
         {{"scripting", {{"introspect", {{"extra", {"x"}}}}}}},
         NOT_FEEDBACK_LINE},
    };
    for (const Case& c : cases) {
        const Desktop desktop(c.scenario);
        std::vector<std::string> args = {"check"};
        // This case shares the default scenario and differs only in the arguments, which the case
        // name selects.
        if (std::string_view(c.name) == "extra words ignored") {
            args.insert(args.end(), {"more", "words"});
        }
        const RunResult result = desktop.run(args);
        EXPECT_EQ(result.out, c.line) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
    }
}

TEST(Check, SendsTheProbeWithAWriteOnlyDevNull) {
    const Desktop desktop(json::object());
    // ASSERT stops the test here, because the call log below is only meaningful after a successful
    // run.
    ASSERT_EQ(desktop.run({"check"}).status, 0);
    const auto probes = desktop.calls("CaptureWindow");
    ASSERT_EQ(probes.size(), 1u);
    // The handle is chosen to match no window, so the screenshot service is expected to answer
    // with an error rather than capture anything.
    EXPECT_EQ(probes[0]["handle"], "vantor-permission-check-not-a-window");
    EXPECT_EQ(probes[0]["options"], json::object());
    EXPECT_EQ(probes[0]["fd_target"], "/dev/null");
    EXPECT_EQ(probes[0]["fd_mode"], "w");
    // One property Get (the version) and one Introspect are the only other calls a successful
    // check makes.
    EXPECT_EQ(desktop.calls("Get").size(), 1u);
    EXPECT_EQ(desktop.calls("Introspect").size(), 1u);
}

// Each case gives the exact message and whether the capture probe was reached. The version must be
// an unsigned value of at least 2 before the probe is sent, and the probe must fail with exactly
// the InvalidWindow error name; D-Bus errors are shown as "name: message", with "no details" when
// the message is missing.
TEST(Check, FailsWithTheReasonCaptureIsNotUsable) {
    struct Case {
        const char* name;
        json scenario;
        std::string message;
        bool probed;
    };
    // A version of the wrong D-Bus type, or a reply with a second value, gives "incorrect type"
    // whatever the number is; a successful probe is a failure too, because only the expected error
    // proves capture is permitted.
    const Case cases[] = {
        {"version 1", {{"screenshot", {{"version", 1}}}}, "KDE's screenshot API is too old", false},
        {"version 0", {{"screenshot", {{"version", 0}}}}, "KDE's screenshot API is too old", false},
        {"signed version",
         {{"screenshot", {{"version", {{"value", 2}, {"type", "i"}}}}}},
         "incorrect type",
         false},
        {"text version",
         {{"screenshot", {{"version", {{"value", "2"}, {"type", "s"}}}}}},
         "incorrect type",
         false},
        {"version and a second value",
         {{"screenshot", {{"version", {{"value", 4}, {"type", "u"}, {"extra", {"x"}}}}}}},
         "incorrect type",
         false},
        // Only a call of ours that ran out of time reads as a time-out.
        {"time-out error sent by the service",
         {{"screenshot",
           {{"version",
             {{"error", "org.freedesktop.DBus.Error.Timeout"}, {"message", "Gave up"}}}}}},
         "org.freedesktop.DBus.Error.Timeout: Gave up",
         false},
        {"property refused",
         {{"screenshot",
           {{"version",
             {{"error", "org.freedesktop.DBus.Error.UnknownProperty"},
              {"message", "No Version"}}}}}},
         "org.freedesktop.DBus.Error.UnknownProperty: No Version",
         false},
        {"no screenshot service",
         {{"screenshot", {{"present", false}}}},
         "org.freedesktop.DBus.Error.ServiceUnknown: The name org.kde.KWin.ScreenShot2 was not "
         "provided by any .service files",
         false},
        {"probe succeeds",
         {{"screenshot", {{"probe", {{"result", json::object()}}}}}},
         "KWin returned an unexpected permission-check result",
         true},
        {"probe succeeds with a second value",
         {{"screenshot", {{"probe", {{"result", json::object()}, {"extra", {"x"}}}}}}},
         "incorrect type",
         true},
        {"probe answered with a time-out error without details",
         {{"screenshot", {{"probe", {{"error", "org.freedesktop.DBus.Error.Timeout"}}}}}},
         "org.freedesktop.DBus.Error.Timeout: no details",
         true},
        {"probe error in other letter case",
         {{"screenshot",
           {{"probe",
             {{"error", "org.kde.KWin.ScreenShot2.Error.invalidWindow"}, {"message", "nope"}}}}}},
         "org.kde.KWin.ScreenShot2.Error.invalidWindow: nope",
         true},
        {"probe error with a suffix",
         {{"screenshot",
           {{"probe",
             {{"error", "org.kde.KWin.ScreenShot2.Error.InvalidWindowX"}, {"message", "x"}}}}}},
         "org.kde.KWin.ScreenShot2.Error.InvalidWindowX: x",
         true},
        {"probe refused without details",
         {{"screenshot", {{"probe", {{"error", "org.kde.KWin.ScreenShot2.Error.NoAuthorized"}}}}}},
         "org.kde.KWin.ScreenShot2.Error.NoAuthorized: no details",
         true},
    };
    for (const Case& c : cases) {
        const Desktop desktop(c.scenario);
        expect_failure(desktop.run({"check"}), c.message);
        // Version failures stop the run before the probe, so the probe count tells which stage
        // failed.
        EXPECT_EQ(desktop.calls("CaptureWindow").size(), c.probed ? 1u : 0u) << c.name;
        // The overlay probe only runs once readiness is confirmed.
        EXPECT_TRUE(desktop.calls("Introspect").empty()) << c.name;
    }
}

// A service that never answers costs the caller the five seconds of the call limit, no more.
TEST(CheckTimeout, ProbeWithoutAnswerFailsAfterFiveSeconds) {
    // With no reply the run ends on the program's own call limit, reported as an I/O time-out
    // rather than the D-Bus Timeout error name shown in the case above.
    const Desktop desktop{{"screenshot", {{"probe", {{"no_reply", true}}}}}};
    const RunResult result = desktop.run({"check"});
    expect_failure(result, "I/O error: timed out");
    // The bounds leave room for process start-up and scheduling around the five-second limit.
    EXPECT_GE(result.elapsed, 4900ms);
    EXPECT_LT(result.elapsed, 6500ms);
}

TEST(CheckTimeout, VersionWithoutAnswerFailsAfterFiveSeconds) {
    const Desktop desktop{{"screenshot", {{"version", {{"no_reply", true}}}}}};
    const RunResult result = desktop.run({"check"});
    expect_failure(result, "I/O error: timed out");
    EXPECT_GE(result.elapsed, 4900ms);
    EXPECT_LT(result.elapsed, 6500ms);
    // The probe is never sent after the version lookup fails.
    EXPECT_TRUE(desktop.calls("CaptureWindow").empty());
}

// A silent scripting service costs the same five seconds, but the outcome is still a successful
// readiness line without the overlay.
TEST(CheckTimeout, IntrospectionWithoutAnswerCountsAsNoOverlay) {
    const Desktop desktop{{"scripting", {{"introspect", {{"no_reply", true}}}}}};
    const RunResult result = desktop.run({"check"});
    EXPECT_EQ(result.out, NOT_FEEDBACK_LINE);
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(result.elapsed, 4900ms);
    EXPECT_LT(result.elapsed, 6500ms);
}

}  // namespace
