// The simulated desktop itself, driven by a plain D-Bus client: if these fail, every end-to-end
// test of ostrel would be judging the simulation rather than the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::UniqueFd;

constexpr const char* SCREENSHOT = "org.kde.KWin.ScreenShot2";
constexpr const char* SCREENSHOT_PATH = "/org/kde/KWin/ScreenShot2";
constexpr const char* INVALID_WINDOW = "org.kde.KWin.ScreenShot2.Error.InvalidWindow";
constexpr const char* MARKER = R"(name="loadDeclarativeScript")";

std::unique_ptr<sdbus::IConnection> connect(const Desktop& desktop) {
    return sdbus::createSessionBusConnectionWithAddress(desktop.bus_address());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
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

RawAnswer probe_raw(const std::string& address, std::chrono::milliseconds timeout) {
    sd_bus* raw_bus = nullptr;
    EXPECT_GE(sd_bus_new(&raw_bus), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw_bus,
                                                                     &sd_bus_flush_close_unref);
    sd_bus_set_address(raw_bus, address.c_str());
    sd_bus_set_bus_client(raw_bus, 1);
    EXPECT_GE(sd_bus_start(raw_bus), 0);

    sd_bus_message* raw_call = nullptr;
    sd_bus_message_new_method_call(raw_bus, &raw_call, SCREENSHOT, SCREENSHOT_PATH, SCREENSHOT,
                                   "CaptureWindow");
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(raw_call,
                                                                          &sd_bus_message_unref);
    UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    sd_bus_message_append(raw_call, "s", "vantor-permission-check-not-a-window");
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
    if (result < 0) {
        answer.error_name = error.name ? error.name : "";
        if (error.message) answer.description = error.message;
    } else {
        answer.signature = sd_bus_message_get_signature(raw_reply, 1);
    }
    sd_bus_error_free(&error);
    return answer;
}

// A test-side object the scripts report to; it remembers who called.
class ReplyCatcher {
  public:
    explicit ReplyCatcher(sdbus::IConnection& connection)
        : object_(sdbus::createObject(connection, "/test")) {
        object_->registerMethod("Reply")
            .onInterface("org.ostrel.Test")
            .implementedAs([this](const std::string& text) {
                std::lock_guard lock(mutex_);
                if (!replied_) {
                    replied_ = true;
                    sender_ = object_->getCurrentlyProcessedMessage()->getSender();
                    reply_.set_value(text);
                }
            });
        object_->finishRegistration();
    }
    std::optional<std::string> wait(std::chrono::milliseconds timeout) {
        auto future = reply_.get_future();
        if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    std::string sender() {
        std::lock_guard lock(mutex_);
        return sender_;
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    bool replied_ = false;
    std::string sender_;
    std::promise<std::string> reply_;
};

struct LoadedScript {
    int32_t id;
    std::unique_ptr<sdbus::IProxy> scripting;
};

// Writes `source` into the work directory and has the desktop load and run it.
int32_t load_and_run(sdbus::IConnection& connection, const Desktop& desktop,
                     const std::string& source, const std::string& name) {
    const auto path = desktop.work_dir() / (name + ".js");
    std::ofstream(path) << source;
    auto scripting = sdbus::createProxy(connection, "org.kde.KWin", "/Scripting");
    int32_t id = -1;
    scripting->callMethod("loadScript")
        .onInterface("org.kde.kwin.Scripting")
        .withArguments(path.string(), name)
        .storeResultsTo(id);
    if (id < 0) return id;
    auto script =
        sdbus::createProxy(connection, "org.kde.KWin", "/Scripting/Script" + std::to_string(id));
    script->callMethod("run").onInterface("org.kde.kwin.Script");
    return id;
}

bool unload(sdbus::IConnection& connection, const std::string& name) {
    auto scripting = sdbus::createProxy(connection, "org.kde.KWin", "/Scripting");
    bool unloaded = false;
    scripting->callMethod("unloadScript")
        .onInterface("org.kde.kwin.Scripting")
        .withArguments(name)
        .storeResultsTo(unloaded);
    return unloaded;
}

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
        if (!c.version.is_null()) scenario["screenshot"]["version"] = c.version;
        Desktop desktop(scenario);
        auto connection = connect(desktop);
        auto proxy = sdbus::createProxy(*connection, SCREENSHOT, SCREENSHOT_PATH);
        try {
            const sdbus::Variant value = proxy->getProperty("Version").onInterface(SCREENSHOT);
            EXPECT_EQ(value.peekValueType(), c.type);
            if (c.type == "u") {
                EXPECT_EQ(value.get<uint32_t>(), c.version.is_number() ? 1u : 4u);
            }
        } catch (const sdbus::Error& error) {
            EXPECT_EQ(error.getName() + ": " + error.getMessage(), c.error);
        }
        const auto gets = desktop.calls("Get");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0]["property"], "Version");
    }
}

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
        const RawAnswer answer = probe_raw(desktop.bus_address(), std::chrono::milliseconds(300));
        EXPECT_EQ(answer.error_name, c.error_name);
        if (c.error_name != "org.freedesktop.DBus.Error.Timeout") {
            EXPECT_EQ(answer.description, c.description);
        }
        EXPECT_EQ(answer.signature, c.signature);

        const auto probes = desktop.calls("CaptureWindow");
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0]["handle"], "vantor-permission-check-not-a-window");
        EXPECT_EQ(probes[0]["fd"], "char");
        EXPECT_EQ(probes[0]["fd_mode"], "w");
        EXPECT_EQ(probes[0]["fd_target"], "/dev/null");
        EXPECT_EQ(probes[0]["window"], false);
    }
}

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
            has_marker = xml.find(MARKER) != std::string::npos;
        } catch (const sdbus::Error&) {
        }
        EXPECT_EQ(has_marker, c.has_marker);
    }
}

TEST(DesktopSmoke, ScriptSeesTheSceneAndCallsBackAsKWin) {
    const std::string tricky_id = "quote\" backslash\\ separator\u2028";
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
    ReplyCatcher catcher(*connection);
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
    ASSERT_EQ(load_and_run(*connection, desktop, source, "smoke"), 0);
    const auto text = catcher.wait(std::chrono::seconds(5));
    ASSERT_TRUE(text.has_value()) << "the script never called back";
    EXPECT_EQ(json::parse(*text),
              json({{"ids", {tricky_id, "{6f1c0d3e-0000-4000-8000-000000000002}"}},
                    {"same", true},
                    {"activated", tricky_id},
                    {"caption", "Vantor"},
                    {"pid", 4242},
                    {"minimized", false},
                    {"x", 10.5},
                    {"width", 796.25}}));

    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string kwin;
    bus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.kde.KWin"))
        .storeResultsTo(kwin);
    EXPECT_EQ(catcher.sender(), kwin);

    EXPECT_EQ(load_and_run(*connection, desktop, "", "refused"), -1);
    EXPECT_TRUE(unload(*connection, "smoke"));
    EXPECT_FALSE(unload(*connection, "smoke"));

    const auto loads = desktop.calls("loadScript");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0]["name"], "smoke");
    EXPECT_EQ(loads[0]["content"], source);
    EXPECT_EQ(desktop.calls("run"), std::vector<json>({{{"call", "run"}, {"id", 0}}}));
    const auto sent = desktop.calls("callDBus");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "Reply");
    EXPECT_EQ(sent[0]["args"], json::array({*text}));
    std::vector<json> events;
    for (const json& entry : desktop.calls()) {
        if (entry.contains("event") && entry["event"] != "callDBusOutcome") events.push_back(entry);
    }
    EXPECT_EQ(events,
              std::vector<json>({{{"event", "minimized"}, {"id", tricky_id}, {"value", false}},
                                 {{"event", "activeWindow"}, {"id", tricky_id}},
                                 {{"event", "activated"}, {"id", tricky_id}}}));
}

TEST(DesktopSmoke, UnloadStopsTheScriptsTimers) {
    Desktop desktop(json::object());
    auto connection = connect(desktop);
    const std::string source =
        "const t = new QTimer(); t.interval = 100; t.timeout.connect("
        "function () { callDBus('org.example.Nobody', '/', 'x.y', 'Z'); });"
        " t.start();";
    ASSERT_EQ(load_and_run(*connection, desktop, source, "ticking"), 0);
    EXPECT_TRUE(unload(*connection, "ticking"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(desktop.calls("callDBus").empty());
}

TEST(DesktopSmoke, CaptureWritesWhatTheResultMapPromises) {
    struct Case {
        const char* what;
        json capture;
        std::map<std::string, std::string> types;  // result key -> variant type
        std::size_t bytes;
    };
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
        writer.reset();
        std::map<std::string, std::string> types;
        for (const auto& [key, value] : result) types[key] = value.peekValueType();
        EXPECT_EQ(types, c.types);

        const std::string pixels = read_all(reader.get());
        EXPECT_EQ(pixels.size(), c.bytes);
        const auto captures = desktop.calls("CaptureWindow");
        ASSERT_EQ(captures.size(), 1u);
        EXPECT_EQ(captures[0]["fd"], "socket");
        EXPECT_EQ(captures[0]["window"], true);
        EXPECT_EQ(captures[0]["options"], json({{"include-cursor", false}}));
        EXPECT_EQ(read_file(captures[0]["raw"].get<std::string>()), pixels);
    }
}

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
        UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        proxy->callMethod("CaptureActiveWindow")
            .onInterface(SCREENSHOT)
            .withArguments(std::map<std::string, sdbus::Variant>{}, sdbus::UnixFd(sink.get()))
            .storeResultsTo(result);
        const std::string raw = read_file(desktop.calls("CaptureActiveWindow")[0]["raw"]);
        ASSERT_EQ(raw.size(), 40u * 30 * 4);
        bool translucent = false;
        for (std::size_t i = 0; i < raw.size(); i += 4) {
            const auto alpha = static_cast<uint8_t>(raw[i + 3]);
            translucent = translucent || alpha < 255;
            for (int c = 0; c < 3; ++c) ASSERT_LE(static_cast<uint8_t>(raw[i + c]), alpha);
        }
        EXPECT_TRUE(translucent);
    }
}

TEST(DesktopSmoke, SceneChangesOnTriggersAndLive) {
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
    desktop.apply({{"type", "add"}, {"window", {{"id", "w2"}, {"caption", "late"}}}});
    EXPECT_EQ(capture("w2"), "captured");
    EXPECT_THROW(desktop.apply({{"type", "close"}, {"id", "nope"}}), sdbus::Error);
}

TEST(DesktopSmoke, RunPassesArgumentsEnvironmentAndStdin) {
    Desktop desktop(json::object());
    // Any program stands in for ostrel here: what is checked is the plumbing around it.
    ::setenv("OSTREL_BINARY", "/bin/sh", 1);
    const ostrel::test::RunResult result = desktop.run(
        {"-c", R"(cat; printf '%s|%s|%s' "$DBUS_SESSION_BUS_ADDRESS" "$EXTRA" "$PWD" >&2; exit 3)"},
        {{"EXTRA", "x"}}, "from stdin");
    ::unsetenv("OSTREL_BINARY");
    EXPECT_EQ(result.out, "from stdin");
    EXPECT_EQ(result.err, desktop.bus_address() + "|x|" + desktop.work_dir().string());
    EXPECT_EQ(result.status, 3);
}

}  // namespace
