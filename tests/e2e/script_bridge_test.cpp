// The script bridge and the reply object, driven in-process against the simulated desktop's
// real JavaScript engine.
#include "main/script_bridge.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "main/command_error.hpp"
#include "main/connection.hpp"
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
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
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

class ScriptBridge : public testing::Test {
  protected:
    void start(const json& scenario) {
        // The connection goes before the bus it is on.
        connection_.reset();
        bus_.reset();
        desktop_ = std::make_unique<Desktop>(scenario);
        bus_ = std::make_unique<test::ScopedBusAddress>(desktop_->bus_address());
        connection_ = open_connection();
        directory_ = desktop_->work_dir().string();
    }

    std::string run(std::string_view body) {
        return run_kwin_script(**connection_, directory_, body);
    }

    // What the program's own reply object answers a caller that is not KWin: "Not KWin" while
    // it is served, the bus library's unknown-object error once it is gone.
    std::string reply_object_answer() {
        return shell_output(
            "dbus-send --session --print-reply --dest=" + (*connection_)->getUniqueName() +
            " /com/quorvel/Ostrel com.quorvel.Ostrel.Reply string:x");
    }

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
    EXPECT_EQ(run("reply({a: 1, b: 'x'}); reply(2);"), R"({"a":1,"b":"x"})");
    expect_cleaned_up(1);

    // A second run in the same process uses the same file and script name again.
    EXPECT_EQ(run("reply(null);"), "null");
    const auto loads = desktop_->calls("loadScript");
    ASSERT_EQ(loads.size(), 2u);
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
    EXPECT_EQ(desktop_->calls("run")[1]["id"], loads[1]["id"]);
}

TEST_F(ScriptBridge, HandsBackTheErrorOfABodyThatThrows) {
    start(json::object());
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
        EXPECT_EQ(failure_of([&] { run("reply(1);"); }), c.message);
        EXPECT_TRUE(desktop_->calls("run").empty());
        expect_cleaned_up(0);
    }
}

TEST_F(ScriptBridge, UnloadsAfterAFailedStart) {
    start({{"scripting", {{"run", {{"error", "org.kde.kwin.Error.Failed"}, {"message", "no"}}}}}});
    EXPECT_EQ(failure_of([&] { run("reply(1);"); }), "org.kde.kwin.Error.Failed: no");
    expect_cleaned_up(1);
}

TEST_F(ScriptBridge, FailsBeforeWritingAnythingWithoutKWin) {
    start({{"scripting", {{"present", false}}}});
    EXPECT_EQ(failure_of([&] { run("reply(1);"); }),
              "org.freedesktop.DBus.Error.NameHasNoOwner: Could not get owner of name "
              "'org.kde.KWin': no such name");
    EXPECT_TRUE(std::filesystem::is_empty(desktop_->work_dir()));
}

TEST_F(ScriptBridge, RefusesAScriptPathThatIsNotText) {
    start(json::object());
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
        start(json::object());
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { run(c.body); }), "timed out waiting on channel") << c.name;
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(elapsed, 5s) << c.name;
        EXPECT_LT(elapsed, 6s) << c.name;
        expect_cleaned_up(1);
    }
    const auto replies = desktop_->calls("callDBus");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["outcome"],
              "org.freedesktop.DBus.Error.InvalidArgs: Oversized window metadata");
}

TEST_F(ScriptBridge, AnswersOnlyKWin) {
    start(json::object());
    // The script replies after a second; meanwhile an outsider calls the reply object.
    auto outsider = std::async(std::launch::async, [&] {
        while (desktop_->calls("run").empty()) {
            std::this_thread::sleep_for(10ms);
        }
        const std::string address =
            "dbus-send --session --print-reply --dest=" + (*connection_)->getUniqueName() +
            " /com/quorvel/Ostrel ";
        // Without --print-reply dbus-send asks for no answer at all.
        const std::string quiet =
            shell_output("dbus-send --session --dest=" + (*connection_)->getUniqueName() +
                         " /com/quorvel/Ostrel com.quorvel.Ostrel.Reply string:quiet");
        return std::array<std::string, 5>{
            quiet,
            shell_output(address + "com.quorvel.Ostrel.Reply string:short"),
            shell_output(address + "com.quorvel.Ostrel.Reply string:" + std::string(70000, 'y')),
            shell_output(address + "com.quorvel.Ostrel.Reply int32:5"),
            shell_output(address +
                         "org.freedesktop.DBus.Properties.GetAll string:com.quorvel.Ostrel"),
        };
    });
    EXPECT_EQ(run("const t = new QTimer(); t.singleShot = true; t.interval = 1000; "
                  "t.timeout.connect(() => reply('from KWin')); t.start();"),
              "\"from KWin\"");
    const auto answers = outsider.get();
    EXPECT_EQ(answers[0], "");
    EXPECT_EQ(answers[1], "Error org.freedesktop.DBus.Error.AccessDenied: Not KWin\n");
    EXPECT_EQ(answers[2], "Error org.freedesktop.DBus.Error.AccessDenied: Not KWin\n");
    EXPECT_TRUE(answers[3].starts_with("Error org.freedesktop.DBus.Error.InvalidArgs"))
        << answers[3];
    EXPECT_NE(answers[4].find("array ["), std::string::npos) << answers[4];
    EXPECT_EQ(answers[4].find("dict entry"), std::string::npos) << answers[4];
}

}  // namespace
}  // namespace ostrel
