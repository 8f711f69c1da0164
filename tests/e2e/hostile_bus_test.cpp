// Other processes on the same session bus that do not play by the rules: strangers calling the
// objects ostrel serves while it adds and removes them, strangers sending it signals, and command
// texts that the D-Bus library will not carry.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_monitor.hpp"
#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::RunningOstrel;
using ostrel::test::RunResult;
using namespace std::chrono_literals;

constexpr const char* REPLY_PATH = "/com/quorvel/Ostrel";
constexpr const char* REPLY_INTERFACE = "com.quorvel.Ostrel";
constexpr const char* FEEDBACK_PATH = "/com/quorvel/Ostrel/Feedback";
constexpr const char* FEEDBACK_INTERFACE = "com.quorvel.Ostrel.Feedback";

// Options for an overlay over a 400×300 rectangle, flying into the window of process 4242.
std::string feedback_options(bool flash, bool animate) {
    return json({{"bounds", {{"x", 100}, {"y", 50}, {"width", 400}, {"height", 300}}},
                 {"pid", 4242},
                 {"flash", flash},
                 {"animate", animate}})
        .dump();
}

// Another client of the bus that calls Reply, Next and Event on the newest connection to appear,
// without pause, from several connections at once, so that calls reach ostrel's objects at every
// moment of their lives: being served, answering, being removed.
class Stranger {
    static constexpr int BURST = 4;

  public:
    Stranger(const std::string& address, int callers) : watcher_(connect(address)) {
        // Connected before the watch begins, so that none of our own names becomes a target.
        std::vector<std::unique_ptr<sdbus::IConnection>> connections;
        for (int i = 0; i < callers; ++i) {
            connections.push_back(connect(address));
        }
        bus_ = sdbus::createProxy(*watcher_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus_->uponSignal("NameOwnerChanged")
            .onInterface("org.freedesktop.DBus")
            .call([this](const std::string& name, const std::string&, const std::string& owner) {
                if (name.starts_with(':') && owner == name) {
                    std::lock_guard guard(mutex_);
                    target_ = name;
                }
            });
        bus_->finishRegistration();
        watcher_->enterEventLoopAsync();
        for (auto& connection : connections) {
            threads_.emplace_back([this, connection = std::move(connection)]() mutable {
                keep_calling(std::move(connection));
            });
        }
    }
    ~Stranger() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
        watcher_->leaveEventLoop();
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    // The error names that the last call of each burst got; one that succeeded shows as
    // "success".
    std::set<std::string> answers() const {
        std::lock_guard guard(mutex_);
        return answers_;
    }

  private:
    static std::unique_ptr<sdbus::IConnection> connect(const std::string& address) {
        return sdbus::createSessionBusConnectionWithAddress(address);
    }

    std::string target() const {
        std::lock_guard guard(mutex_);
        return target_;
    }

    void keep_calling(std::unique_ptr<sdbus::IConnection> connection) {
        std::string called;
        std::unique_ptr<sdbus::IProxy> reply;
        std::unique_ptr<sdbus::IProxy> feedback;
        for (unsigned i = 0; !stop_; ++i) {
            const std::string name = target();
            if (name.empty()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (name != called) {
                reply = sdbus::createProxy(*connection, name, REPLY_PATH);
                feedback = sdbus::createProxy(*connection, name, FEEDBACK_PATH);
                called = name;
            }
            // A burst that asks for no answers keeps ostrel's queue full; the one call after it,
            // which waits for its answer, keeps the burst from piling up.
            std::string answer = "success";
            try {
                for (int burst = 0; burst <= BURST; ++burst) {
                    sdbus::MethodCall call;
                    sdbus::IProxy& proxy = (i + burst) % 3 == 0 ? *reply : *feedback;
                    switch ((i + burst) % 3) {
                        case 0:
                            call = proxy.createMethodCall(REPLY_INTERFACE, "Reply");
                            call << std::string(R"({"activated":false})");
                            break;
                        case 1:
                            call = proxy.createMethodCall(FEEDBACK_INTERFACE, "Next");
                            break;
                        default:
                            call = proxy.createMethodCall(FEEDBACK_INTERFACE, "Event");
                            call << std::string(R"({"event":"done"})");
                            break;
                    }
                    if (burst < BURST) {
                        call.dontExpectReply();
                    }
                    (void)proxy.callMethod(call, 2'000'000);
                }
            } catch (const sdbus::Error& error) {
                answer = error.getName();
            }
            std::lock_guard guard(mutex_);
            answers_.insert(answer);
        }
    }

    std::unique_ptr<sdbus::IConnection> watcher_;
    std::unique_ptr<sdbus::IProxy> bus_;
    mutable std::mutex mutex_;
    std::string target_;
    std::set<std::string> answers_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Many short runs of both commands that serve an object, with a stranger calling all the time.
// A call that comes while an object is being removed must never find it half destroyed. Every
// run that fits in the time is checked; how many fit depends on the machine, and only bounds
// the test's length.
TEST(HostileBus, StrangerCallingTheServedObjectsNeverBreaksARun) {
    // Runs go on for 20 s, and past that until both commands have run twice and a served object
    // has refused the stranger; at 40 s they stop whatever happened.
    constexpr int MAX_RUNS = 400;
    constexpr int MIN_RUNS = 4;
    const Desktop desktop{{"windows", {{{"id", "w1"}, {"pid", 4242}, {"caption", "Vantor"}}}}};
    const std::string options = feedback_options(false, false);
    const std::string dir = desktop.work_dir().string();
    desktop.write_red_capture();
    Stranger stranger(desktop.bus_address(), 8);

    const auto start = std::chrono::steady_clock::now();
    auto refused = [&] {
        return stranger.answers().contains("org.freedesktop.DBus.Error.AccessDenied");
    };
    for (int runs = 0; runs < MAX_RUNS; ++runs) {
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= 40s || (spent >= 20s && runs >= MIN_RUNS && refused())) {
            break;
        }
        const bool activate = runs % 2 == 0;
        const RunResult result = activate ? desktop.run({"activate", dir, "4242", "Vantor"})
                                          : desktop.run({"feedback", dir, options});
        SCOPED_TRACE(activate ? "activate" : "feedback");
        ASSERT_EQ(result.status, 0) << "run " << runs << ": " << result.err;
        ASSERT_EQ(result.err, "");
        ASSERT_EQ(result.out,
                  activate ? "{\"activated\":true}\n"
                           : "{\"event\":\"ready\",\"animate\":false}\n{\"event\":\"done\"}\n");
        ASSERT_FALSE(std::filesystem::exists(desktop.work_dir() / "window.js"));
    }
    // Refused while the object was served, missing before and after, or lost with the process:
    // never answered as if it came from KWin.
    EXPECT_TRUE(refused()) << "the stranger never reached a served object";
    EXPECT_FALSE(stranger.answers().contains("success"));
}

// The unique name of the process's connection to the bus, once it has one.
std::string unique_name_of(sdbus::IConnection& connection, pid_t pid) {
    const auto bus =
        sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::vector<std::string> names;
        bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        for (const std::string& name : names) {
            std::uint32_t owner_pid = 0;
            try {
                bus->callMethod("GetConnectionUnixProcessID")
                    .onInterface("org.freedesktop.DBus")
                    .withArguments(name)
                    .storeResultsTo(owner_pid);
            } catch (const sdbus::Error&) {
                continue;
            }
            if (name.starts_with(':') && owner_pid == static_cast<std::uint32_t>(pid)) {
                return name;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// What each of the scene's Next calls came to: "ok", the error, or "(none)" while unanswered.
std::vector<std::string> next_outcomes(const Desktop& desktop) {
    std::vector<std::string> outcomes;
    for (const json& call : desktop.calls("DBusCall")) {
        if (call["method"] == "Next") {
            outcomes.push_back(call.value("outcome", "(none)"));
        }
    }
    return outcomes;
}

// The method calls that GetActive's caller made of the bus and of the screen saver, as
// "interface.member", in order, up to and including GetActive.
std::vector<std::string> calls_until_get_active(ostrel::test::BusMonitor& monitor) {
    const std::vector<ostrel::test::MonitoredMessage> seen = monitor.until(
        [](const ostrel::test::MonitoredMessage& message) { return message.member == "GetActive"; },
        10s);
    if (seen.empty() || seen.back().member != "GetActive") {
        return {"(no GetActive)"};
    }
    std::vector<std::string> calls;
    for (const ostrel::test::MonitoredMessage& message : seen) {
        if (message.sender == seen.back().sender) {
            calls.push_back(message.interface + "." + message.member);
        }
    }
    return calls;
}

// The screen-lock check is three steps: subscribe to ActiveChanged, then ask GetActive, whose
// answer comes from the screen saver's own connection. Only that connection's signals say that
// the screen is locked, one that came while GetActive was on its way included. Another client's
// ActiveChanged(true), sent to everyone or to ostrel's name alone (which the bus delivers
// whatever ostrel's match rule says), closes nothing: the overlay runs to its own end.
TEST(HostileBus, OnlyTheScreenSaverSaysTheScreenIsLocked) {
    const std::string ready_and_done =
        "{\"event\":\"ready\",\"animate\":true}\n{\"event\":\"done\"}\n";
    const json window = {{"id", "dest"}, {"pid", 4242}, {"caption", "Vantor"}};
    struct Case {
        const char* what;
        json scenario;
        bool stranger_locks;      // once the overlay is up
        bool screen_saver_locks;  // after that
        int status;
        std::string out;
        std::string err;
        bool closed_by_lock;
    };
    const Case cases[] = {
        {"a stranger locks", {{"windows", {window}}}, true, false, 0, ready_and_done, "", false},
        {"a stranger, then the screen saver locks",
         {{"windows", {window}}},
         true,
         true,
         0,
         ready_and_done,
         "",
         true},
        {"the screen saver locks while GetActive is on its way",
         {{"windows", {window}},
          {"changes",
           {{{"type", "lock"}, {"value", true}, {"on", "GetActive"}, {"before_reply", true}}}}},
         false,
         false,
         0,
         ready_and_done,
         "",
         true},
        {"no screen saver",
         {{"windows", {window}}, {"screensaver", {{"present", false}}}},
         false,
         false,
         1,
         "",
         "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.ScreenSaver was not "
         "provided by any .service files\n",
         false},
    };
    const std::string options = feedback_options(true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop(c.scenario);
        desktop.write_red_capture();
        ostrel::test::BusMonitor monitor(
            desktop.bus_address(), {"type='method_call',destination='org.freedesktop.DBus'",
                                    "type='method_call',interface='org.freedesktop.ScreenSaver'"});
        auto running = desktop.start({"feedback", desktop.work_dir().string(), options});
        EXPECT_EQ(calls_until_get_active(monitor),
                  (std::vector<std::string>{
                      "org.freedesktop.DBus.Hello", "org.freedesktop.DBus.GetNameOwner",
                      "org.freedesktop.DBus.AddMatch", "org.freedesktop.ScreenSaver.GetActive"}));

        if (c.stranger_locks) {
            ASSERT_TRUE(running->line(0, 5000ms).has_value());
            const auto stranger =
                sdbus::createSessionBusConnectionWithAddress(desktop.bus_address());
            const std::string ostrel = unique_name_of(*stranger, running->pid());
            ASSERT_FALSE(ostrel.empty());
            const auto screen_saver = sdbus::createObject(*stranger, "/ScreenSaver");
            for (const std::string& destination : {ostrel, std::string()}) {
                auto signal =
                    screen_saver->createSignal("org.freedesktop.ScreenSaver", "ActiveChanged");
                signal << true;
                if (!destination.empty()) {
                    signal.setDestination(destination);
                }
                screen_saver->emitSignal(signal);
            }
            EXPECT_FALSE(running->line(1, 1500ms).has_value()) << "closed by a stranger";
        }
        if (c.screen_saver_locks) {
            desktop.apply({{"type", "lock"}, {"value", true}});
        }
        const RunResult result = running->wait();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "feedback.qml"));
            EXPECT_TRUE(desktop.calls("loadDeclarativeScript").empty());
        } else {
            // Standard input stays open and silent, so a Next can only have been answered with
            // the close command of a lock; otherwise the overlay ran to its own end.
            const std::vector<std::string> outcomes = next_outcomes(desktop);
            EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), c.closed_by_lock ? 1 : 0);
        }
    }
}

// Texts that are valid UTF-8 and allowed in a D-Bus string, but that the D-Bus library will not
// put into one: the Next that should carry them fails with the library's own error, and the
// overlay ends at once instead of waiting for its own deadline.
TEST(HostileText, CommandTheLibraryCannotSendFailsTheNext) {
    const struct {
        const char* what;
        const char* character;
    } cases[] = {
        {"U+FFFE", "\xef\xbf\xbe"},
        {"U+FDD0", "\xef\xb7\x90"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf"},
    };
    const std::string options = feedback_options(true, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Desktop desktop{
            {"windows", {{{"id", "dest"}, {"pid", 4242}, {"caption", "Vantor"}}}}};
        desktop.write_red_capture();
        auto running = desktop.start({"feedback", desktop.work_dir().string(), options});
        const auto ready = running->line(0, 5000ms);
        ASSERT_TRUE(ready.has_value());
        EXPECT_EQ(ready->text, R"({"event":"ready","animate":true})");
        running->write_stdin(std::string(R"({"command":"animate","title":"Vantor)") + c.character +
                             R"(","frame":{"x":0,"y":0,"width":0.5,"height":0.5}})" + "\n");
        const RunResult result = running->wait();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "{\"event\":\"ready\",\"animate\":true}\n{\"event\":\"done\"}\n");
        EXPECT_LT(result.elapsed, 4000ms) << "ended by the overlay's deadline, not the failed call";

        const std::vector<std::string> outcomes = next_outcomes(desktop);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0],
                  "org.freedesktop.DBus.Error.InvalidArgs: Failed to serialize a string value "
                  "(Invalid argument)");
    }
}

}  // namespace
