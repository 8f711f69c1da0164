// The script bridge and the reply object, driven in-process against the simulated desktop's
// real JavaScript engine.
#include "main/script_bridge.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "main/command_error.hpp"
#include "main/connection.hpp"
#include "support/bus_monitor.hpp"
#include "support/command_failure.hpp"
#include "support/desktop.hpp"

namespace ostrel {
namespace {

using nlohmann::json;
using test::Desktop;
using test::failure_of;
using namespace std::chrono_literals;

// Runs a command line with the desktop's bus and returns what it printed on both streams.
std::string shell_output(const std::string& command) {
    // Stderr is folded into stdout with "2>&1", so a dbus-send error line lands in the returned
    // text; the output is read in 512-byte pieces until end of file, and a line longer than the
    // buffer is simply appended across reads.
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    // A failed popen returns a marker string instead of throwing, so a comparing test fails with
    // readable text.
    if (pipe == nullptr) {
        return "(popen failed)";
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    return output;
}

// Each test calls start before run; a looping test calls start again per case to get a fresh
// desktop with empty call records.
class ScriptBridge : public testing::Test {
  protected:
    void start(const json& scenario) {
        // The connection goes before the bus it is on.
        connection_.reset();
        // The bus scope is released before the old desktop is replaced, and the new scope is made
        // before open_connection runs, so the new connection is opened with the new desktop's
        // address in place.
        bus_.reset();
        desktop_ = std::make_unique<Desktop>(scenario);
        bus_ = std::make_unique<test::ScopedBusAddress>(desktop_->bus_address());
        connection_ = open_connection();
        // Tests may overwrite directory_ after start to make run write its script somewhere else.
        directory_ = desktop_->work_dir().string();
    }

    std::string run(std::string_view body) {
        // Failures of run_kwin_script propagate as exceptions, which the tests turn into their
        // message with failure_of.
        return run_kwin_script(**connection_, directory_, body);
    }

    // What the program's own reply object answers a caller that is not KWin: "Not KWin" while
    // it is served, the bus library's unknown-object error once it is gone.
    std::string reply_object_answer() {
        // The destination is the connection's unique name, so the call reaches this process's
        // reply object without any well-known name.
        return shell_output(
            "dbus-send --session --print-reply --dest=" + (*connection_)->getUniqueName() +
            " /com/quorvel/Ostrel com.quorvel.Ostrel.Reply string:x");
    }

    // After a run, the script file is gone, exactly `unloads` unloadScript calls were made, and
    // the reply object no longer answers "Not KWin", which means it is no longer served.
    void expect_cleaned_up(std::size_t unloads) {
        EXPECT_FALSE(std::filesystem::exists(desktop_->work_dir() / "window.js"));
        EXPECT_EQ(desktop_->calls("unloadScript").size(), unloads);
        EXPECT_EQ(reply_object_answer().find("Not KWin"), std::string::npos);
    }

    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<test::ScopedBusAddress> bus_;
    std::unique_ptr<OpenConnection> connection_;
    std::string directory_;
};

TEST_F(ScriptBridge, ReturnsTheFirstReplyAndCleansUp) {
    start(json::object());
    // Only the first reply counts, and it comes back as the JSON text the script produced; the
    // later reply(2) is ignored.
    EXPECT_EQ(run("reply({a: 1, b: 'x'}); reply(2);"), R"({"a":1,"b":"x"})");
    expect_cleaned_up(1);

    // A second run in the same process uses the same file and script name again.
    EXPECT_EQ(run("reply(null);"), "null");
    // Both runs used the same desktop, so its records hold both loads.
    const auto loads = desktop_->calls("loadScript");
    ASSERT_EQ(loads.size(), 2u);
    // The script name depends only on the process id, which is why both runs share it.
    const std::string name = "vantor-capture-" + std::to_string(::getpid());
    for (const json& load : loads) {
        EXPECT_EQ(load["path"], (desktop_->work_dir() / "window.js").string());
        EXPECT_EQ(load["name"], name);
    }
    EXPECT_EQ(loads[1]["content"],
              compose_reply_wrapper((*connection_)->getUniqueName(), "reply(null);"));
    const auto unloads = desktop_->calls("unloadScript");
    ASSERT_EQ(unloads.size(), 2u);
    EXPECT_EQ(unloads[1]["name"], name);
    // The run call must target the id that the same run's load returned.
    EXPECT_EQ(desktop_->calls("run")[1]["id"], loads[1]["id"]);
}

TEST_F(ScriptBridge, HandsBackTheErrorOfABodyThatThrows) {
    start(json::object());
    // A thrown error comes back as an ordinary reply object with an "error" field, not as a
    // failure, and cleanup still unloads once.
    EXPECT_EQ(run("noSuchName.x = 1;"), R"({"error":"ReferenceError: noSuchName is not defined"})");
    expect_cleaned_up(1);
}

TEST_F(ScriptBridge, FailsWhenKWinCannotLoadTheScript) {
    struct Case {
        const char* name;
        json load;
        const char* message;
    };
    const Case cases[] = {
        {"negative id", {{"result", -1}}, "KWin could not load the capture helper script"},
        {"an id and a second value", {{"extra", {"x"}}}, "incorrect type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({{"scripting", {{"load", c.load}}}});
        // A load that fails, either by a negative id or by a reply whose signature does not match,
        // ends the run before any run call, and nothing is unloaded since nothing was loaded.
        EXPECT_EQ(failure_of([&] { run("reply(1);"); }), c.message);
        EXPECT_TRUE(desktop_->calls("run").empty());
        expect_cleaned_up(0);
    }
}

TEST_F(ScriptBridge, UnloadsAfterAFailedStart) {
    start({{"scripting", {{"run", {{"error", "org.kde.kwin.Error.Failed"}, {"message", "no"}}}}}});
    // A failed run call reports the KWin error name and message joined by ": ", and the loaded
    // script is still unloaded once.
    EXPECT_EQ(failure_of([&] { run("reply(1);"); }), "org.kde.kwin.Error.Failed: no");
    expect_cleaned_up(1);
}

TEST_F(ScriptBridge, FailsBeforeWritingAnythingWithoutKWin) {
    start({{"scripting", {{"present", false}}}});
    EXPECT_EQ(failure_of([&] { run("reply(1);"); }),
              "org.freedesktop.DBus.Error.NameHasNoOwner: Could not get owner of name "
              "'org.kde.KWin': no such name");
    // The missing KWin owner is detected before the script file is written, so the work directory
    // stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(desktop_->work_dir()));
}

TEST_F(ScriptBridge, RefusesAScriptPathThatIsNotText) {
    start(json::object());
    // A directory whose name is not valid text makes the script path unusable; the run fails
    // before any load or write.
    const auto odd = desktop_->work_dir() / "\xff";
    std::filesystem::create_directory(odd);
    directory_ = odd.string();
    EXPECT_EQ(failure_of([&] { run("reply(1);"); }), "Invalid script path");
    EXPECT_TRUE(desktop_->calls("loadScript").empty());
    EXPECT_FALSE(std::filesystem::exists(odd / "window.js"));
}

TEST_F(ScriptBridge, ReportsAScriptFileThatCannotBeWritten) {
    start(json::object());
    directory_ = (desktop_->work_dir() / "missing").string();
    // The operating system's error text comes back as the failure, and no load is attempted.
    EXPECT_EQ(failure_of([&] { run("reply(1);"); }), "No such file or directory (os error 2)");
    EXPECT_TRUE(desktop_->calls("loadScript").empty());
}

TEST_F(ScriptBridge, AcceptsRepliesUpToTheSizeLimit) {
    start(json::object());
    // JSON.stringify adds the two quotes: 65,536 bytes in all.
    EXPECT_EQ(run("reply('x'.repeat(65534));").size(), 65536u);
}

TEST_F(ScriptBridge, TimesOutWhenNoReplyComes) {
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"body never replies", ""},
        {"reply one byte too long", "reply('x'.repeat(65535));"},
    };
    for (const Case& c : cases) {
        // Each case restarts the desktop; both end with the channel timeout after at least five
        // seconds and less than six.
        start(json::object());
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { run(c.body); }), "timed out waiting on channel") << c.name;
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(elapsed, 5s) << c.name;
        EXPECT_LT(elapsed, 6s) << c.name;
        expect_cleaned_up(1);
    }
    // desktop_ is the last case's, so these calls belong only to the oversized reply: it is
    // rejected with InvalidArgs, and the run then waits out the timeout.
    const auto replies = desktop_->calls("callDBus");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["outcome"],
              "org.freedesktop.DBus.Error.InvalidArgs: Oversized window metadata");
}

// What passed between a caller and the program, as a bus monitor saw it, in words: "call MEMBER"
// with " (no reply expected)" when so flagged, "signal MEMBER", and "ERROR to call N" or
// "method_return to call N", N counting the calls from 1. The list ends with the answer to the
// caller's second call, or after five seconds. (The bus's own words to the monitor are left out.)
std::vector<std::string> conversation(test::BusMonitor& monitor, const std::string& caller,
                                      const std::string& program) {
    // calls keeps the cookies of the calls seen in order, so an answer's reply cookie maps to its
    // call number; for example, the answer to the second call seen reads "... to call 2".
    std::vector<std::uint64_t> calls;
    std::vector<std::string> words;
    monitor.until(
        [&](const test::MonitoredMessage& message) {
            // Messages that come from neither party, such as the bus's own, add nothing and never
            // end the wait.
            if (message.sender != caller && message.sender != program) {
                return false;
            }
            if (message.type == "method_call" || message.type == "signal") {
                const std::string name = message.interface + "." + message.member;
                if (message.type == "method_call") {
                    calls.push_back(message.cookie);
                    words.push_back("call " + name +
                                    (message.expects_reply ? "" : " (no reply expected)"));
                } else {
                    words.push_back("signal " + name);
                }
                return false;
            }
            const auto answered = std::find(calls.begin(), calls.end(), message.reply_cookie);
            const std::string what = message.type == "error" ? message.error_name : message.type;
            words.push_back(what + " to call " +
                            (answered == calls.end()
                                 ? std::string("?")
                                 : std::to_string(answered - calls.begin() + 1)));
            // The first call expects no answer, so the list ends when the second call is answered;
            // if that never happens, until stops after five seconds with whatever was gathered.
            return calls.size() >= 2 && message.reply_cookie == calls[1];
        },
        5s);
    return words;
}

TEST_F(ScriptBridge, AnswersOnlyKWin) {
    start(json::object());
    const std::string program = (*connection_)->getUniqueName();
    const auto stranger = open_connection();
    // The stranger is a second connection in this process, so its calls to the reply object come
    // from a sender other than KWin.
    const auto reply_object = sdbus::createProxy(**stranger, program, "/com/quorvel/Ostrel");
    const std::string stranger_name = (*stranger)->getUniqueName();
    // The monitor starts before the outsider task, so it sees the stranger's first call, and its
    // rules cover only traffic between the stranger and the program; the dbus-send callers below
    // are left out.
    test::BusMonitor monitor(desktop_->bus_address(),
                             {"sender='" + stranger_name + "',destination='" + program + "'",
                              "sender='" + program + "',destination='" + stranger_name + "'"});

    // The script replies after a second; meanwhile strangers call the reply object.
    auto outsider = std::async(std::launch::async, [&] {
        // Waiting for the run call means the reply object is already served when the stranger
        // calls.
        while (desktop_->calls("run").empty()) {
            std::this_thread::sleep_for(10ms);
        }
        // A call that asks for no answer gets none; the call after it, answered, shows that the
        // program has handled it by then.
        auto quiet = reply_object->createMethodCall("com.quorvel.Ostrel", "Reply");
        quiet << std::string("quiet");
        quiet.dontExpectReply();
        // With no answer expected, a refusal would be dropped silently; the conversation shows
        // that none was sent for this call.
        reply_object->callMethod(quiet);
        std::string after_quiet;
        try {
            // The AccessDenied answer raises sdbus::Error, which is caught and kept as "name:
            // message".
            reply_object->callMethod("Reply")
                .onInterface("com.quorvel.Ostrel")
                .withArguments(std::string("after"));
        } catch (const sdbus::Error& error) {
            after_quiet = error.getName() + ": " + error.getMessage();
        }

        const std::string address =
            "dbus-send --session --print-reply --dest=" + program + " /com/quorvel/Ostrel ";
        // The 70,000-byte string is still refused as "Not KWin", so the caller check comes before
        // the size check; int32 fails the signature with InvalidArgs; GetAll returns an empty
        // array with no dict entries.
        return std::array<std::string, 5>{
            after_quiet,
            shell_output(address + "com.quorvel.Ostrel.Reply string:short"),
            shell_output(address + "com.quorvel.Ostrel.Reply string:" + std::string(70000, 'y')),
            shell_output(address + "com.quorvel.Ostrel.Reply int32:5"),
            shell_output(address +
                         "org.freedesktop.DBus.Properties.GetAll string:com.quorvel.Ostrel"),
        };
    });
    // The script replies after one second through a single-shot timer, which keeps run blocked
    // while the outsider task makes its calls.
    EXPECT_EQ(run("const t = new QTimer(); t.singleShot = true; t.interval = 1000; "
                  "t.timeout.connect(() => reply('from KWin')); t.start();"),
              "\"from KWin\"");
    const auto answers = outsider.get();
    EXPECT_EQ(conversation(monitor, stranger_name, program),
              (std::vector<std::string>{
                  "call com.quorvel.Ostrel.Reply (no reply expected)",
                  "call com.quorvel.Ostrel.Reply",
                  "org.freedesktop.DBus.Error.AccessDenied to call 2",
              }));
    EXPECT_EQ(answers[0], "org.freedesktop.DBus.Error.AccessDenied: Not KWin");
    EXPECT_EQ(answers[1], "Error org.freedesktop.DBus.Error.AccessDenied: Not KWin\n");
    EXPECT_EQ(answers[2], "Error org.freedesktop.DBus.Error.AccessDenied: Not KWin\n");
    EXPECT_TRUE(answers[3].starts_with("Error org.freedesktop.DBus.Error.InvalidArgs"))
        << answers[3];
    EXPECT_NE(answers[4].find("array ["), std::string::npos) << answers[4];
    EXPECT_EQ(answers[4].find("dict entry"), std::string::npos) << answers[4];
}

}  // namespace
}  // namespace ostrel
