// The simulated desktop itself, driven by a plain D-Bus client: if these fail, every end-to-end
// test of ostrel would be judging the simulation rather than the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>
#include <tuple>

#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::UniqueFd;

// The screenshot service's bus name, object path and interface all use these constants.
constexpr const char* SCREENSHOT = "org.kde.KWin.ScreenShot2";
constexpr const char* SCREENSHOT_PATH = "/org/kde/KWin/ScreenShot2";
constexpr const char* INVALID_WINDOW = "org.kde.KWin.ScreenShot2.Error.InvalidWindow";
// The substring whose presence in the scripting introspection XML marks support for declarative
// scripts.
constexpr const char* MARKER = R"(name="loadDeclarativeScript")";

// A fresh connection to the Desktop's own bus, not to the user's session bus.
std::unique_ptr<sdbus::IConnection> connect(const Desktop& desktop) {
    return sdbus::createSessionBusConnectionWithAddress(desktop.bus_address());
}

// Read in binary mode so the raw pixel bytes come back unchanged.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Reads until end of stream or an error, which are not told apart; this blocks until every writer
// of the descriptor has closed it.
std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        // A read result of 0 is end of stream and a negative one is an error; both end the loop
        // with whatever was read so far.
        if (got <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

// What exactly came back for the permission probe, read with raw sd-bus: through sdbus-c++ an
// error without a description and one with an empty description look the same.
struct RawAnswer {
    std::string error_name;                  // empty for a method return
    std::optional<std::string> description;  // absent when the error carried none
    std::string signature;                   // of a method return
};

// Builds the same CaptureWindow call the program sends for its check (the handle, an empty option
// map and a descriptor) and sends it with raw sd-bus. sd_bus_call takes microseconds, so 300 ms
// becomes 300000.
RawAnswer probe_raw(const std::string& address, std::chrono::milliseconds timeout) {
    sd_bus* raw_bus = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_GE(sd_bus_new(&raw_bus), 0);
    // The custom deleter flushes and closes the connection on every path out of the function.
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw_bus,
                                                                     &sd_bus_flush_close_unref);
    sd_bus_set_address(raw_bus, address.c_str());
    // Client mode makes sd-bus do the bus Hello handshake, so the call leaves from a unique name
    // like any other client's.
    sd_bus_set_bus_client(raw_bus, 1);
    EXPECT_GE(sd_bus_start(raw_bus), 0);

    sd_bus_message* raw_call = nullptr;
    sd_bus_message_new_method_call(raw_bus, &raw_call, SCREENSHOT, SCREENSHOT_PATH, SCREENSHOT,
                                   "CaptureWindow");
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(raw_call,
                                                                          &sd_bus_message_unref);
    UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    sd_bus_message_append(raw_call, "s", "vantor-permission-check-not-a-window");
    // Opening and at once closing the container appends an empty a{sv} map, the same empty options
    // the program sends.
    sd_bus_message_open_container(raw_call, 'a', "{sv}");
    sd_bus_message_close_container(raw_call);
    sd_bus_message_append(raw_call, "h", null_fd.get());

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw_reply = nullptr;
    const int result = sd_bus_call(raw_bus, raw_call, static_cast<uint64_t>(timeout.count()) * 1000,
                                   &error, &raw_reply);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(raw_reply,
                                                                           &sd_bus_message_unref);
    RawAnswer answer;
    // A negative result covers both an error reply and a local failure such as the time-out; a
    // null message stays absent instead of becoming an empty string.
    if (result < 0) {
        answer.error_name = error.name ? error.name : "";
        if (error.message) answer.description = error.message;
    } else {
        // Passing 1 asks for the complete signature of the reply body, for example "a{sv}" for an
        // option map.
        answer.signature = sd_bus_message_get_signature(raw_reply, 1);
    }
    // The name and message have already been copied into the answer, so the error's strings can be
    // freed.
    sd_bus_error_free(&error);
    return answer;
}

// A test-side object the scripts report to; it remembers who called.
class ReplyCatcher {
  public:
    // The handler runs on the connection's event-loop thread while the test thread waits, so all
    // shared fields go through the mutex.
    explicit ReplyCatcher(sdbus::IConnection& connection)
        : object_(sdbus::createObject(connection, "/test")) {
        object_->registerMethod("Reply")
            .onInterface("org.ostrel.Test")
            .implementedAs([this](const std::string& text) {
                std::lock_guard lock(mutex_);
                // A promise can be fulfilled only once, so every call after the first is ignored
                // instead of throwing.
                if (!replied_) {
                    replied_ = true;
                    // The sender is stored before the value is set, so it is already there when
                    // the waiting test thread wakes.
                    sender_ = object_->getCurrentlyProcessedMessage()->getSender();
                    reply_.set_value(text);
                }
            });
        object_->finishRegistration();
    }
    // Unregister first: a call handled meanwhile must not find the fields gone.
    ~ReplyCatcher() { object_.reset(); }
    std::optional<std::string> wait(std::chrono::milliseconds timeout) {
        // get_future may be called only once per promise, so wait can be used only once per
        // catcher.
        auto future = reply_.get_future();
        if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    std::string sender() {
        std::lock_guard lock(mutex_);
        return sender_;
    }

  private:
    // Members are destroyed in reverse order, so this first-declared object would otherwise
    // outlive the fields its handler uses; the destructor resets it first.
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    bool replied_ = false;
    std::string sender_;
    std::promise<std::string> reply_;
};

// Collects every text that scripts send to /test Reply, and answers Pair(s, i) with (s + "!",
// 2 i) so that a scene can check the values a reply carries.
class ReplyLog {
  public:
    // Registers on the same /test path and interface as ReplyCatcher, adding a Pair method and
    // keeping every reply.
    explicit ReplyLog(sdbus::IConnection& connection)
        : object_(sdbus::createObject(connection, "/test")) {
        object_->registerMethod("Reply")
            .onInterface("org.ostrel.Test")
            .implementedAs([this](const std::string& text) {
                std::lock_guard lock(mutex_);
                // The scene sends JSON.stringify of its report, so a text such as "failed" arrives
                // quoted and parses back to a JSON string.
                texts_.push_back(json::parse(text));
                arrived_.notify_all();
            });
        object_->registerMethod("Pair")
            .onInterface("org.ostrel.Test")
            .implementedAs([](const std::string& text, int32_t number) {
                // For the scene's arguments ("x", 7) this returns ("x!", 14).
                return std::make_tuple(text + "!", number * 2);
            });
        object_->finishRegistration();
    }
    ~ReplyLog() { object_.reset(); }
    // The reply at `index`, or null when it has not come within the timeout.
    json at(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // The predicate covers replies that arrived before the wait began and spurious wake-ups;
        // returning null on time-out lets a comparison fail with a readable value instead of
        // indexing past the end.
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return texts_.size() > index; });
        return texts_.size() > index ? texts_[index] : json();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json> texts_;
};

// Writes `source` into the work directory and has the desktop load and run it.
int32_t load_and_run(sdbus::IConnection& connection, const Desktop& desktop,
                     const std::string& source, const std::string& name) {
    // The file is named after the script, so loadScript sees the work directory path.
    const auto path = desktop.work_dir() / (name + ".js");
    // The temporary stream is flushed and closed at the end of this statement, before loadScript
    // reads the file.
    std::ofstream(path) << source;
    auto scripting = sdbus::createProxy(connection, "org.kde.KWin", "/Scripting");
    int32_t id = -1;
    scripting->callMethod("loadScript")
        .onInterface("org.kde.kwin.Scripting")
        .withArguments(path.string(), name)
        .storeResultsTo(id);
    // A negative id means the desktop refused the load, and then no run is sent; otherwise id 0
    // leads to the object /Scripting/Script0.
    if (id < 0) return id;
    auto script =
        sdbus::createProxy(connection, "org.kde.KWin", "/Scripting/Script" + std::to_string(id));
    script->callMethod("run").onInterface("org.kde.kwin.Script");
    return id;
}

// Returns the desktop's answer, which is false when no script of that name is loaded any more.
bool unload(sdbus::IConnection& connection, const std::string& name) {
    auto scripting = sdbus::createProxy(connection, "org.kde.KWin", "/Scripting");
    bool unloaded = false;
    scripting->callMethod("unloadScript")
        .onInterface("org.kde.kwin.Scripting")
        .withArguments(name)
        .storeResultsTo(unloaded);
    return unloaded;
}

// Each case sets the version property's value or error and checks the type or "name: message" a
// plain client sees.
TEST(DesktopSmoke, VersionHasTheScenariosTypeOrError) {
    struct Case {
        const char* what;
        json version;
        std::string type;   // empty: an error is expected
        std::string error;  // "name: message"
    };
    const Case cases[] = {
        {"default is u 4", nullptr, "u", ""},
        {"plain number stays u", 1, "u", ""},
        {"signed on request", {{"value", 2}, {"type", "i"}}, "i", ""},
        {"text on request", {{"value", "4"}, {"type", "s"}}, "s", ""},
        {"error reply",
         {{"error", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "no"}},
         "",
         "org.freedesktop.DBus.Error.AccessDenied: no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json scenario = json::object();
        // A null version leaves the scenario empty, so the default value applies.
        if (!c.version.is_null()) scenario["screenshot"]["version"] = c.version;
        Desktop desktop(scenario);
        auto connection = connect(desktop);
        auto proxy = sdbus::createProxy(*connection, SCREENSHOT, SCREENSHOT_PATH);
        try {
            // getProperty goes through the standard Properties interface, which the desktop logs
            // as a "Get" call.
            const sdbus::Variant value = proxy->getProperty("Version").onInterface(SCREENSHOT);
            EXPECT_EQ(value.peekValueType(), c.type);
            if (c.type == "u") {
                // Only the plain-number case sets 1; the default case expects 4.
                EXPECT_EQ(value.get<uint32_t>(), c.version.is_number() ? 1u : 4u);
            }
        } catch (const sdbus::Error& error) {
            // An unexpected exception fails here, because c.error is empty for the cases that
            // expect a value.
            EXPECT_EQ(error.getName() + ": " + error.getMessage(), c.error);
        }
        const auto gets = desktop.calls("Get");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0]["property"], "Version");
    }
}

// Each case sets the probe's answer and compares exactly what a raw client receives.
TEST(DesktopSmoke, ProbeAnswersAsTheScenarioSays) {
    struct Case {
        const char* what;
        json probe;
        std::string error_name;
        std::optional<std::string> description;
        std::string signature;
    };
    const Case cases[] = {
        {"default: invalid window with a description", nullptr, INVALID_WINDOW,
         "Invalid window requested", ""},
        {"invalid window without any description",
         {{"error", INVALID_WINDOW}},
         INVALID_WINDOW,
         std::nullopt,
         ""},
        {"another error",
         {{"error", "org.example.Denied"}, {"message", "go away"}},
         "org.example.Denied",
         "go away",
         ""},
        {"empty success map", {{"result", json::object()}}, "", std::nullopt, "a{sv}"},
        {"silence ends in the caller's time-out",
         {{"no_reply", true}},
         "org.freedesktop.DBus.Error.Timeout",
         "Connection timed out",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json scenario = json::object();
        if (!c.probe.is_null()) scenario["screenshot"]["probe"] = c.probe;
        Desktop desktop(scenario);
        // A 300 ms limit keeps the no-reply case short; that time-out is produced by the client,
        // not the desktop.
        const RawAnswer answer = probe_raw(desktop.bus_address(), std::chrono::milliseconds(300));
        EXPECT_EQ(answer.error_name, c.error_name);
        // A local time-out's description comes from sd-bus, not from the scenario, so it is not
        // compared.
        if (c.error_name != "org.freedesktop.DBus.Error.Timeout") {
            EXPECT_EQ(answer.description, c.description);
        }
        EXPECT_EQ(answer.signature, c.signature);

        const auto probes = desktop.calls("CaptureWindow");
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0]["handle"], "vantor-permission-check-not-a-window");
        // "char" records that the descriptor reached the desktop as a character device (/dev/null
        // here); window false shows the handle matched no window.
        EXPECT_EQ(probes[0]["fd"], "char");
        EXPECT_EQ(probes[0]["fd_mode"], "w");
        EXPECT_EQ(probes[0]["fd_target"], "/dev/null");
        EXPECT_EQ(probes[0]["window"], false);
    }
}

// Checks the scripting object's introspection against the scenario; the optional stays empty when
// Introspect itself fails.
TEST(DesktopSmoke, ScriptingServiceShapes) {
    struct Case {
        const char* what;
        json scripting;
        std::optional<bool> has_marker;  // absent: Introspect must fail
    };
    const Case cases[] = {
        {"current service offers declarative scripts", json::object(), true},
        {"old service lacks them", {{"declarative", false}}, false},
        {"custom text", {{"introspect", {{"text", MARKER}}}}, true},
        {"no /Scripting object", {{"object", false}}, std::nullopt},
        {"org.kde.KWin not owned", {{"present", false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop({{"scripting", c.scripting}});
        auto connection = connect(desktop);
        auto proxy = sdbus::createProxy(*connection, "org.kde.KWin", "/Scripting");
        std::optional<bool> has_marker;
        try {
            std::string xml;
            proxy->callMethod("Introspect")
                .onInterface("org.freedesktop.DBus.Introspectable")
                .storeResultsTo(xml);
            // A plain substring search, the same marker test the readiness check relies on.
            has_marker = xml.find(MARKER) != std::string::npos;
        } catch (const sdbus::Error&) {
        }
        EXPECT_EQ(has_marker, c.has_marker);
    }
}

TEST(DesktopSmoke, ScriptSeesTheSceneAndCallsBackAsKWin) {
    // An id with a quote, a backslash and a line separator checks that ids survive the JSON
    // encoding into the script and back unchanged.
    const std::string tricky_id = "quote\" backslash\\ separator\u2028";
    // The load setting makes the second loadScript call (index 1) return -1, so the "refused" load
    // below fails while the first one gets id 0.
    Desktop desktop({
        {"windows",
         {{{"id", tricky_id},
           {"caption", "Vantor"},
           {"resourceClass", "vantor"},
           {"pid", 4242},
           {"frame", {{"x", 10.5}, {"y", -3.5}, {"width", 800}, {"height", 600}}},
           {"client", {{"x", 12}, {"y", 20}, {"width", 796.25}, {"height", 578}}},
           {"minimized", true}},
          {{"id", "{6f1c0d3e-0000-4000-8000-000000000002}"}, {"caption", "Other"}}}},
        {"active", "{6f1c0d3e-0000-4000-8000-000000000002}"},
        {"scripting", {{"load", {{"calls", {1}}, {"result", -1}}}}},
    });
    auto connection = connect(desktop);
    // Registered before the script is loaded, so the Reply call cannot reach /test before the
    // object exists.
    ReplyCatcher catcher(*connection);
    // The event loop runs on a background thread, so the handler can run while this thread blocks
    // in wait.
    connection->enterEventLoopAsync();

    // The reply comes from a timer and the workspace signals, so both are exercised.
    const std::string source = "const service = " + json(connection->getUniqueName()).dump() +
                               R"js(;
let activated = null;
workspace.windowActivated.connect(function (w) { activated = String(w.internalId); });
const timer = new QTimer();
timer.singleShot = true;
timer.interval = 20;
timer.timeout.connect(function () {
    const list = workspace.windowList();
    const target = list[0];
    target.minimized = false;
    workspace.activeWindow = target;
    callDBus(service, '/test', 'org.ostrel.Test', 'Reply', JSON.stringify({
        ids: list.map(function (w) { return String(w.internalId); }),
        same: workspace.activeWindow === target && workspace.windowList()[0] === target,
        activated: activated,
        caption: target.caption, pid: target.pid, minimized: target.minimized,
        x: target.frameGeometry.x, width: target.clientGeometry.width
    }));
});
timer.start();
)js";
    // Id 0 is expected because this is the first load on a fresh desktop.
    ASSERT_EQ(load_and_run(*connection, desktop, source, "smoke"), 0);
    const auto text = catcher.wait(std::chrono::seconds(5));
    ASSERT_TRUE(text.has_value()) << "the script never called back";
    // "activated" already holds the target's id because the activation signal fires on the
    // assignment, before callDBus runs; x comes from the frame and width from the client geometry,
    // and both keep their fractions.
    EXPECT_EQ(json::parse(*text),
              json({{"ids", {tricky_id, "{6f1c0d3e-0000-4000-8000-000000000002}"}},
                    {"same", true},
                    {"activated", tricky_id},
                    {"caption", "Vantor"},
                    {"pid", 4242},
                    {"minimized", false},
                    {"x", 10.5},
                    {"width", 796.25}}));

    // The unique owner of the desktop's well-known name is what a script's calls must appear to
    // come from.
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string kwin;
    bus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.kde.KWin"))
        .storeResultsTo(kwin);
    EXPECT_EQ(catcher.sender(), kwin);

    // The empty source does not matter; the scenario's load setting alone makes this call return
    // -1.
    EXPECT_EQ(load_and_run(*connection, desktop, "", "refused"), -1);
    EXPECT_TRUE(unload(*connection, "smoke"));
    // The second unload fails because the first already removed the script.
    EXPECT_FALSE(unload(*connection, "smoke"));

    // The refused load is logged as well, which is why there are two entries.
    const auto loads = desktop.calls("loadScript");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0]["name"], "smoke");
    EXPECT_EQ(loads[0]["content"], source);
    // Only the accepted script was run; the refused load never got a run call.
    EXPECT_EQ(desktop.calls("run"), std::vector<json>({{{"call", "run"}, {"id", 0}}}));
    const auto sent = desktop.calls("callDBus");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "Reply");
    EXPECT_EQ(sent[0]["args"], json::array({*text}));
    std::vector<json> events;
    // callDBusOutcome entries are left out, so only the scene changes the script made remain, in
    // the order they happened.
    for (const json& entry : desktop.calls()) {
        if (entry.contains("event") && entry["event"] != "callDBusOutcome") events.push_back(entry);
    }
    EXPECT_EQ(events,
              std::vector<json>({{{"event", "minimized"}, {"id", tricky_id}, {"value", false}},
                                 {{"event", "activeWindow"}, {"id", tricky_id}},
                                 {{"event", "activated"}, {"id", tricky_id}}}));
}

// A scene in the overlay's own terms: the org.kde.kwin module, a window per screen whose first
// frame starts things, DBusCall replies and failures, and the workspace and window signals.
constexpr const char* PROBE_SCENE = R"qml(
import QtQuick
import QtQuick.Window
import QtQml.Models
import org.kde.kwin

Item {
    id: root
    property bool shown: false
    property var watched: null
    Component.onCompleted: watched = Workspace.windows[0]
    function report(what) {
        reply.arguments = [JSON.stringify(what)];
        reply.call();
    }
    Instantiator {
        model: Workspace.screens
        delegate: Window {
            x: modelData.geometry.x
            y: modelData.geometry.y
            width: modelData.geometry.width
            height: modelData.geometry.height
            visible: true
            color: "transparent"
            onFrameSwapped: {
                if (root.shown) return;
                root.shown = true;
                pair.call();
            }
            Connections {
                target: modelData
                function onGeometryChanged() { root.report("screen geometry"); }
            }
        }
    }
    DBusCall {
        id: pair
        service: "SERVICE"; path: "/test"; dbusInterface: "org.ostrel.Test"; method: "Pair"
        arguments: ["x", 7]
        onFinished: function (returnValue) {
            root.report({
                returned: returnValue,
                screens: Workspace.screens.map(function (s) {
                    return [s.geometry.x, s.geometry.y, s.geometry.width, s.geometry.height];
                }),
                windows: Array.prototype.map.call(Workspace.windows, function (w) {
                    const g = w.clientGeometry;
                    return [w.pid, w.caption, w.minimized, g.x, g.y, g.width, g.height];
                })
            });
            nowhere.call();
        }
    }
    DBusCall {
        id: nowhere
        service: "SERVICE"; path: "/nowhere"; dbusInterface: "org.ostrel.Test"; method: "Gone"
        onFinished: root.report("nowhere answered")
        onFailed: root.report("failed")
    }
    DBusCall {
        id: reply
        service: "SERVICE"; path: "/test"; dbusInterface: "org.ostrel.Test"; method: "Reply"
    }
    Connections {
        target: Workspace
        function onScreensChanged() { root.report("screens"); }
        function onVirtualScreenGeometryChanged() { root.report("virtual geometry"); }
        function onCurrentDesktopChanged() { root.report("desktop"); }
        function onCurrentActivityChanged() { root.report("activity"); }
    }
    Connections {
        target: root.watched
        function onClientGeometryChanged() { root.report("client geometry"); }
        function onMinimizedChanged() { root.report("minimized"); }
        function onClosed() { root.report("closed"); }
    }
}
)qml";

TEST(DesktopSmoke, SceneSeesTheKWinModuleAndCallsAsKWin) {
    // The window sits on the first screen at a negative x, and the third screen lies wholly inside
    // the second.
    Desktop desktop({
        {"windows",
         {{{"id", "w1"},
           {"pid", 4242},
           {"caption", "Vantor"},
           {"client", {{"x", -1900.5}, {"y", 20}, {"width", 796}, {"height", 578}}}}}},
        {"screens",
         {{{"x", -1920}, {"y", 0}, {"width", 1920}, {"height", 1080}},
          {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1024}},
          {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}},
    });
    auto connection = connect(desktop);
    ReplyLog replies(*connection);
    connection->enterEventLoopAsync();

    std::string source = PROBE_SCENE;
    // Every "SERVICE" placeholder, seven characters long, becomes this connection's unique name;
    // the search restarts from the beginning each time, relying on the name not containing the
    // placeholder.
    for (std::size_t at = source.find("SERVICE"); at != std::string::npos;
         at = source.find("SERVICE")) {
        source.replace(at, 7, connection->getUniqueName());
    }
    const auto path = desktop.work_dir() / "probe.qml";
    std::ofstream(path) << source;
    auto scripting = sdbus::createProxy(*connection, "org.kde.KWin", "/Scripting");
    int32_t id = -1;
    scripting->callMethod("loadDeclarativeScript")
        .onInterface("org.kde.kwin.Scripting")
        .withArguments(path.string(), std::string("probe"))
        .storeResultsTo(id);
    // The first declarative script on a fresh desktop gets id 0, which fixes the object path used
    // next.
    ASSERT_EQ(id, 0);
    sdbus::createProxy(*connection, "org.kde.KWin", "/Scripting/Script0")
        ->callMethod("run")
        .onInterface("org.kde.kwin.Script");

    // The first reply is sent once the first frame has been shown and Pair has answered; it
    // carries Pair's values, the screens in scenario order and the one window, which is not
    // minimized by default.
    EXPECT_EQ(replies.at(0),
              json({{"returned", {"x!", 14}},
                    {"screens", {{-1920, 0, 1920, 1080}, {0, 0, 1280, 1024}, {0, 0, 640, 480}}},
                    {"windows", {{4242, "Vantor", false, -1900.5, 20, 796, 578}}}}));
    // The second reply comes from the call to /nowhere, which has no object and therefore fails.
    EXPECT_EQ(replies.at(1), "failed");

    // Each change names the signals the scene must see, in order; the third screen lies inside
    // the second, so moving it leaves the virtual geometry as it was.
    struct Step {
        json change;
        std::vector<json> seen;
    };
    // Before the changes the screens span x -1920 to 1280 and height 1080. Moving the third screen
    // to x 10 keeps it inside the second (0 to 1280), so only its own geometry signal fires.
    // Growing the second screen to 1920 wide stretches the span to 3840, so the virtual geometry
    // signal follows.
    const Step steps[] = {
        {{{"type", "desktop"}}, {"desktop"}},
        {{{"type", "activity"}}, {"activity"}},
        {{{"type", "screen"},
          {"index", 2},
          {"geometry", {{"x", 10}, {"width", 640}, {"height", 480}}}},
         {"screen geometry"}},
        {{{"type", "screen"}, {"index", 1}, {"geometry", {{"width", 1920}, {"height", 1080}}}},
         {"screen geometry", "virtual geometry"}},
        {{{"type", "geometry"}, {"id", "w1"}, {"client", {{"x", 0}}}}, {"client geometry"}},
        {{{"type", "minimized"}, {"id", "w1"}, {"value", true}}, {"minimized"}},
        {{{"type", "close"}, {"id", "w1"}}, {"closed"}},
        {{{"type", "screens"}, {"screens", {{{"width", 800}, {"height", 600}}}}},
         {"screens", "virtual geometry"}},
    };
    // Replies 0 and 1 were checked above, so the steps start reading at index 2.
    std::size_t next = 2;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change.dump());
        desktop.apply(step.change);
        // Each expected reply is awaited with its own five-second limit, and the index advances
        // past it.
        for (const json& seen : step.seen) EXPECT_EQ(replies.at(next++), seen);
    }
    // The pause gives any duplicate signal time to arrive before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(replies.count(), next) << "a change reached the scene twice";

    EXPECT_TRUE(unload(*connection, "probe"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A change after the unload must produce no reply, so the count stays where it was.
    desktop.apply({{"type", "desktop"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(replies.count(), next) << "the unloaded scene still listened";

    // Pair's onFinished reports before it calls nowhere, so entry 1 is that Reply and Gone is
    // entry 2.
    const auto dbus_calls = desktop.calls("DBusCall");
    ASSERT_GE(dbus_calls.size(), 3u);
    EXPECT_EQ(dbus_calls[0]["method"], "Pair");
    EXPECT_EQ(dbus_calls[0]["args"], json({"x", 7}));
    EXPECT_EQ(dbus_calls[0]["script"], 0);
    EXPECT_EQ(dbus_calls[0]["outcome"], "ok");
    EXPECT_EQ(dbus_calls[2]["method"], "Gone");
    EXPECT_NE(dbus_calls[2]["outcome"], "ok");
    // Exactly one destruction of scene 0, which comes from the unload, and no script error
    // anywhere in the log.
    std::size_t destroyed = 0;
    for (const json& entry : desktop.calls()) {
        destroyed += entry == json({{"event", "sceneDestroyed"}, {"id", 0}});
        EXPECT_NE(entry.value("event", ""), "scriptError") << entry;
    }
    EXPECT_EQ(destroyed, 1u);
}

TEST(DesktopSmoke, SceneThatUnloadsItselfAndBrokenScene) {
    Desktop desktop(json::object());
    auto connection = connect(desktop);
    // The id is not checked before run, so a refused load would send run to a Script-1 path.
    auto load_and_run_scene = [&](const std::string& name, const std::string& source) {
        const auto path = desktop.work_dir() / (name + ".qml");
        std::ofstream(path) << source;
        auto scripting = sdbus::createProxy(*connection, "org.kde.KWin", "/Scripting");
        int32_t id = -1;
        scripting->callMethod("loadDeclarativeScript")
            .onInterface("org.kde.kwin.Scripting")
            .withArguments(path.string(), name)
            .storeResultsTo(id);
        sdbus::createProxy(*connection, "org.kde.KWin", "/Scripting/Script" + std::to_string(id))
            ->callMethod("run")
            .onInterface("org.kde.kwin.Script");
        return id;
    };
    // The unload request goes to the desktop's own name from inside a handler of the scene.
    ASSERT_EQ(load_and_run_scene("self", R"qml(
import QtQuick
import org.kde.kwin
Item {
    DBusCall {
        id: unload
        service: "org.kde.KWin"; path: "/Scripting"; dbusInterface: "org.kde.kwin.Scripting"
        method: "unloadScript"; arguments: ["self"]
        onFinished: function (returnValue) { console.log("unloaded " + returnValue[0]); }
    }
    Timer { interval: 10; running: true; onTriggered: unload.call() }
}
)qml"),
              0);
    // The invalid scene still loads and gets id 1; its error is only reported once it is built.
    ASSERT_EQ(load_and_run_scene("broken", "import QtQuick\nItem { nonsense: 1 }\n"), 1);
    // The wait covers the 10 ms timer, the self-unload and the destruction of both scenes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The unload requested from inside the scene was handled by the desktop and succeeded.
    EXPECT_EQ(desktop.calls("unloadScript"),
              std::vector<json>({{{"call", "unloadScript"}, {"name", "self"}, {"result", true}}}));
    std::vector<json> events;
    for (const json& entry : desktop.calls()) {
        if (entry.value("event", "") == "sceneDestroyed") events.push_back(entry);
        if (entry.value("event", "") == "scriptError") {
            EXPECT_NE(entry["message"].get<std::string>().find("nonsense"), std::string::npos);
            // The error line is the line of the Item with the unknown property.
            EXPECT_EQ(entry["line"], 2);
            events.push_back({{"event", "scriptError"}, {"id", entry["id"]}});
        }
    }
    // The two scenes run side by side, so either entry may come first.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, std::vector<json>({{{"event", "sceneDestroyed"}, {"id", 0}},
                                         {{"event", "scriptError"}, {"id", 1}}}));
    // The scene's own unload call is logged as a DBusCall that finished successfully.
    EXPECT_EQ(desktop.calls("DBusCall").at(0)["outcome"], "ok");
}

// Each case sets the screen saver's GetActive answer, or removes the service, and compares the
// value or error name a client sees.
TEST(DesktopSmoke, ScreenSaverAnswersAsTheScenarioSays) {
    struct Case {
        const char* what;
        json screensaver;
        std::string answer;  // "true", "false" or the error name
    };
    const Case cases[] = {
        {"unlocked by default", json::object(), "false"},
        {"locked", {{"locked", true}}, "true"},
        {"error reply",
         {{"get_active", {{"error", "org.freedesktop.DBus.Error.AccessDenied"}}}},
         "org.freedesktop.DBus.Error.AccessDenied"},
        {"no reply", {{"get_active", {{"no_reply", true}}}}, "org.freedesktop.DBus.Error.Timeout"},
        {"not on the bus", {{"present", false}}, "org.freedesktop.DBus.Error.ServiceUnknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop({{"screensaver", c.screensaver}});
        auto connection = connect(desktop);
        // A 300 ms limit keeps the no-reply case short; that case ends in the client's own Timeout
        // error.
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.ScreenSaver", "/ScreenSaver");
        std::string answer;
        try {
            bool active = false;
            proxy->callMethod("GetActive")
                .onInterface("org.freedesktop.ScreenSaver")
                .withTimeout(std::chrono::milliseconds(300))
                .storeResultsTo(active);
            answer = active ? "true" : "false";
        } catch (const sdbus::Error& error) {
            answer = error.getName();
        }
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(DesktopSmoke, ScreenSaverSignalsLockChanges) {
    // The "on" trigger applies the lock only after GetActive has answered, so the first call still
    // returns false.
    Desktop desktop({{"screensaver", {{"locked", false}}},
                     {"changes", {{{"type", "lock"}, {"value", true}, {"on", "GetActive"}}}}});
    // Declared before the connection, so that they outlive its event loop.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> bodies;  // "b:true", "s:yes", ...
    auto connection = connect(desktop);
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.ScreenSaver", "/ScreenSaver");
    // The handler reads the type of the first argument, so both the boolean signal and a hand-made
    // string signal can be recorded.
    proxy->registerSignalHandler("org.freedesktop.ScreenSaver", "ActiveChanged",
                                 [&](sdbus::Signal& signal) {
                                     std::string type;
                                     std::string contents;
                                     signal.peekType(type, contents);
                                     std::string body = type + ":";
                                     if (type == "b") {
                                         bool value = false;
                                         signal >> value;
                                         body += value ? "true" : "false";
                                     } else if (type == "s") {
                                         std::string value;
                                         signal >> value;
                                         body += value;
                                     }
                                     std::lock_guard lock(mutex);
                                     bodies.push_back(body);
                                     arrived.notify_all();
                                 });
    // The handler is registered before the event loop starts, so no signal can arrive unhandled.
    proxy->finishRegistration();
    connection->enterEventLoopAsync();

    auto get_active = [&] {
        bool active = false;
        proxy->callMethod("GetActive")
            .onInterface("org.freedesktop.ScreenSaver")
            .storeResultsTo(active);
        return active;
    };
    EXPECT_FALSE(get_active());  // answered before the change that it triggers
    // activeChanged sends the signal with the given arguments as they are, here one string instead
    // of a boolean.
    desktop.apply({{"type", "activeChanged"}, {"args", {"yes"}}});
    // Unlocking afterwards sends a third signal, this time with false.
    desktop.apply({{"type", "lock"}, {"value", false}});
    std::unique_lock lock(mutex);
    // Waits for all three bodies, or five seconds; the comparison below reports any that are
    // missing.
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return bodies.size() >= 3; });
    EXPECT_EQ(bodies, std::vector<std::string>({"b:true", "s:yes", "b:false"}));
    lock.unlock();
    // The unlock applied above makes GetActive answer false again.
    EXPECT_FALSE(get_active());
}

TEST(DesktopSmoke, UnloadStopsTheScriptsTimers) {
    Desktop desktop(json::object());
    auto connection = connect(desktop);
    // Every 100 ms the timer would call a service that does not exist, and each attempt would be
    // logged as a callDBus.
    const std::string source =
        "const t = new QTimer(); t.interval = 100; t.timeout.connect("
        "function () { callDBus('org.example.Nobody', '/', 'x.y', 'Z'); });"
        " t.start();";
    ASSERT_EQ(load_and_run(*connection, desktop, source, "ticking"), 0);
    EXPECT_TRUE(unload(*connection, "ticking"));
    // 300 ms spans three timer periods, so a timer that survived the unload would have logged a
    // call by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(desktop.calls("callDBus").empty());
}

// Each case sets the capture scenario and checks the types of the result map and how many bytes
// reach the descriptor.
TEST(DesktopSmoke, CaptureWritesWhatTheResultMapPromises) {
    struct Case {
        const char* what;
        json capture;
        std::map<std::string, std::string> types;  // result key -> variant type
        std::size_t bytes;
    };
    // The default is 64 wide and 48 high at 4 bytes a pixel, 12288 bytes. The padded case writes
    // 52-byte rows for 10 pixels (40 bytes) over 3 rows, 156 bytes. Without a stride the whole
    // buffer is still 100 * 4 * 50 = 20000 bytes, and the short-write case stops at 100.
    const Case cases[] = {
        {"default map, whole buffer",
         json::object(),
         {{"type", "s"}, {"width", "u"}, {"height", "u"}, {"stride", "u"}, {"format", "u"}},
         64 * 4 * 48},
        {"padded rows in the ui pattern",
         {{"width", 10}, {"height", 3}, {"stride", 52}, {"format", 18}, {"pattern", "ui"}},
         {{"type", "s"}, {"width", "u"}, {"height", "u"}, {"stride", "u"}, {"format", "u"}},
         52 * 3},
        {"missing stride, width of the wrong type",
         {{"width", 100}, {"height", 50}, {"omit", {"stride"}}, {"types", {{"width", "i"}}}},
         {{"type", "s"}, {"width", "i"}, {"height", "u"}, {"format", "u"}},
         20000},
        {"short write",
         {{"write", 100}},
         {{"type", "s"}, {"width", "u"}, {"height", "u"}, {"stride", "u"}, {"format", "u"}},
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop({{"windows", {{{"id", "w1"}}}}, {"screenshot", {{"capture", c.capture}}}});
        auto connection = connect(desktop);
        auto proxy = sdbus::createProxy(*connection, SCREENSHOT, SCREENSHOT_PATH);
        int pair[2];
        // A socket pair lets the test read back what was written, and the desktop records the
        // descriptor's kind as "socket".
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd reader(pair[0]);
        UniqueFd writer(pair[1]);
        std::map<std::string, sdbus::Variant> result;
        proxy->callMethod("CaptureWindow")
            .onInterface(SCREENSHOT)
            .withArguments(std::string("w1"),
                           std::map<std::string, sdbus::Variant>{{"include-cursor", false}},
                           sdbus::UnixFd(writer.get()))
            .storeResultsTo(result);
        // read_all only returns at end of stream, which needs this end's writer closed as well.
        writer.reset();
        std::map<std::string, std::string> types;
        // Only the variant type of each key is compared, so missing or mistyped keys show up as a
        // map difference.
        for (const auto& [key, value] : result) types[key] = value.peekValueType();
        EXPECT_EQ(types, c.types);

        const std::string pixels = read_all(reader.get());
        EXPECT_EQ(pixels.size(), c.bytes);
        const auto captures = desktop.calls("CaptureWindow");
        ASSERT_EQ(captures.size(), 1u);
        EXPECT_EQ(captures[0]["fd"], "socket");
        EXPECT_EQ(captures[0]["window"], true);
        EXPECT_EQ(captures[0]["options"], json({{"include-cursor", false}}));
        // The raw file the desktop kept holds exactly the bytes sent down the descriptor.
        EXPECT_EQ(read_file(captures[0]["raw"].get<std::string>()), pixels);
    }
}

// For both patterns, no colour byte of a premultiplied pixel may exceed its alpha byte.
TEST(DesktopSmoke, PremultipliedPixelsKeepColourWithinAlpha) {
    for (const char* pattern : {"deterministic", "ui"}) {
        SCOPED_TRACE(pattern);
        Desktop desktop(
            {{"screenshot",
              {{"capture",
                {{"width", 40}, {"height", 30}, {"format", 6}, {"pattern", pattern}}}}}});
        auto connection = connect(desktop);
        auto proxy = sdbus::createProxy(*connection, SCREENSHOT, SCREENSHOT_PATH);
        std::map<std::string, sdbus::Variant> result;
        // The pixels go to /dev/null, so the raw file the desktop keeps is the only copy to
        // inspect.
        UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        proxy->callMethod("CaptureActiveWindow")
            .onInterface(SCREENSHOT)
            .withArguments(std::map<std::string, sdbus::Variant>{}, sdbus::UnixFd(sink.get()))
            .storeResultsTo(result);
        const std::string raw = read_file(desktop.calls("CaptureActiveWindow")[0]["raw"]);
        // 40 * 30 pixels at 4 bytes each is 4800 bytes.
        ASSERT_EQ(raw.size(), 40u * 30 * 4);
        bool translucent = false;
        for (std::size_t i = 0; i < raw.size(); i += 4) {
            const auto alpha = static_cast<uint8_t>(raw[i + 3]);
            translucent = translucent || alpha < 255;
            // Colour bytes are at offsets 0 to 2 and alpha at 3, as the loop reads them.
            for (int c = 0; c < 3; ++c) ASSERT_LE(static_cast<uint8_t>(raw[i + c]), alpha);
        }
        // At least one alpha below 255 keeps the check from passing on fully opaque pixels only.
        EXPECT_TRUE(translucent);
    }
}

TEST(DesktopSmoke, SceneChangesOnTriggersAndLive) {
    // The close is triggered by the first CaptureWindow call (nth 0), so the same handle fails on
    // the second call.
    Desktop desktop(
        {{"windows", {{{"id", "w1"}}}},
         {"changes", {{{"type", "close"}, {"id", "w1"}, {"on", "CaptureWindow"}, {"nth", 0}}}}});
    auto connection = connect(desktop);
    auto proxy = sdbus::createProxy(*connection, SCREENSHOT, SCREENSHOT_PATH);
    auto capture = [&](const std::string& handle) {
        UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        try {
            std::map<std::string, sdbus::Variant> result;
            proxy->callMethod("CaptureWindow")
                .onInterface(SCREENSHOT)
                .withArguments(handle, std::map<std::string, sdbus::Variant>{},
                               sdbus::UnixFd(sink.get()))
                .storeResultsTo(result);
            return std::string("captured");
        } catch (const sdbus::Error& error) {
            return error.getName();
        }
    };
    EXPECT_EQ(capture("w1"), "captured");
    EXPECT_EQ(capture("w1"), INVALID_WINDOW);  // closed right after the first capture
    // Windows can also be added while the desktop runs, and the new one can be captured at once.
    desktop.apply({{"type", "add"}, {"window", {{"id", "w2"}, {"caption", "late"}}}});
    EXPECT_EQ(capture("w2"), "captured");
    // apply reports a change it cannot make, such as closing an unknown id, by throwing
    // sdbus::Error.
    EXPECT_THROW(desktop.apply({{"type", "close"}, {"id", "nope"}}), sdbus::Error);
}

TEST(DesktopSmoke, RunPassesArgumentsEnvironmentAndStdin) {
    Desktop desktop(json::object());
    // Any program stands in for ostrel here: what is checked is the plumbing around it.
    ::setenv("OSTREL_BINARY", "/bin/sh", 1);
    // The program writes standard input back through cat and prints the bus address, the extra
    // variable and its working directory to standard error; its exit status 3 must come through
    // unchanged.
    const ostrel::test::RunResult result = desktop.run(
        {"-c", R"(cat; printf '%s|%s|%s' "$DBUS_SESSION_BUS_ADDRESS" "$EXTRA" "$PWD" >&2; exit 3)"},
        {{"EXTRA", "x"}}, "from stdin");
    ::unsetenv("OSTREL_BINARY");
    EXPECT_EQ(result.out, "from stdin");
    // $PWD matching the work directory shows that runs start in that directory.
    EXPECT_EQ(result.err, desktop.bus_address() + "|x|" + desktop.work_dir().string());
    EXPECT_EQ(result.status, 3);
}

TEST(DesktopSmoke, KreadconfigStandInAnswersTheScenario) {
    struct Case {
        const char* what;
        json factor;
        std::string out;
        int status;
    };
    // Text gets a line feed added, while the hex and stdout forms are written exactly as given;
    // the hex form also sets the exit status.
    const Case cases[] = {
        {"default", nullptr, "1\n", 0},
        {"text with a line feed added", "0.5", "0.5\n", 0},
        {"raw bytes and a status", {{"hex", "ff0a"}, {"status", 3}}, "\xff\n", 3},
        {"plain output", {{"stdout", "abc"}}, "abc", 0},
    };
    ::setenv("OSTREL_BINARY", "/bin/sh", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json scenario = json::object();
        if (!c.factor.is_null()) scenario["animationFactor"] = c.factor;
        Desktop desktop(scenario);
        const ostrel::test::RunResult result =
            desktop.run({"-c", "kreadconfig6 --file 'a b' '' \"$(printf 'x\ny')\" </dev/null"});
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.status);
        const auto runs = desktop.kreadconfig_runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].stdin_target, "/dev/null");
        EXPECT_EQ(runs[0].args, std::vector<std::string>({"--file", "a b", "", "x\ny"}));
    }
    ::unsetenv("OSTREL_BINARY");
}

TEST(DesktopSmoke, StartedRunTakesStdinOverTime) {
    Desktop desktop(json::object());
    ::setenv("OSTREL_BINARY", "/bin/sh", 1);
    // The variable only matters while start launches the process, so it is cleared at once.
    auto running = desktop.start({"-c", "while read -r line; do echo \"got $line\"; done; exit 4"});
    ::unsetenv("OSTREL_BINARY");
    running->write_stdin("one\n");
    const auto first = running->line(0, std::chrono::seconds(5));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "got one");
    // No second line may appear before the second write; the 200 ms wait is also the gap the
    // timing check below relies on.
    EXPECT_FALSE(running->line(1, std::chrono::milliseconds(200)).has_value());
    running->write_stdin("two\n");
    // Closing standard input ends the read loop, so the shell exits with status 4.
    running->close_stdin();
    const ostrel::test::RunResult result = running->wait();
    EXPECT_EQ(result.out, "got one\ngot two\n");
    EXPECT_EQ(result.status, 4);
    const auto lines = running->lines();
    ASSERT_EQ(lines.size(), 2u);
    // The second line was only written after the 200 ms wait, so it must arrive at least that much
    // after the first.
    EXPECT_GE(lines[1].at, first->at + std::chrono::milliseconds(200));
}

}  // namespace
