// What the overlay scene draws, seen in its screen windows: the desktop holds the animation clock,
// so each picture shows the scene at a moment the test chose, and on two screens, the second
// away from the origin, each window must show its own part of the flash and of the snapshot.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::RunningOstrel;
using std::chrono::milliseconds;

constexpr const char* READY = R"({"event":"ready","animate":true})";
constexpr const char* LANDED = R"({"event":"landed"})";
constexpr const char* DONE = R"({"event":"done"})";
constexpr milliseconds LINE_WAIT{5000};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
};

std::ostream& operator<<(std::ostream& out, const Rect& rect) {
    return out << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
}

Rect intersect(const Rect& a, const Rect& b) {
    const double x = std::max(a.x, b.x);
    const double y = std::max(a.y, b.y);
    return {x, y, std::min(a.right(), b.right()) - x, std::min(a.bottom(), b.bottom()) - y};
}

Rect lerp(const Rect& from, const Rect& to, double t) {
    return {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t,
            from.width + (to.width - from.width) * t, from.height + (to.height - from.height) * t};
}

// Every rectangle given to the desktop or to ostrel has whole coordinates.
json to_json(const Rect& rect) {
    const auto whole = [](double value) { return static_cast<std::int64_t>(value); };
    return {{"x", whole(rect.x)},
            {"y", whole(rect.y)},
            {"width", whole(rect.width)},
            {"height", whole(rect.height)}};
}

// Two screens: the second right of the first and lower, so that every coordinate of a window on
// it differs from the compositor's.
const Rect SCREEN_A{0, 0, 800, 600};
const Rect SCREEN_B{800, 100, 640, 480};
// The captured frame lies across both screens.
const Rect BOUNDS{600, 150, 400, 300};
// The destination's client area, on the second screen; the flight lands on 5–95 % of it.
const Rect CLIENT{900, 200, 500, 300};
const Rect LANDING{925, 215, 450, 270};

json scenario() {
    return {
        {"clock", "held"},
        {"screens", {to_json(SCREEN_A), to_json(SCREEN_B)}},
        {"windows",
         {{{"id", "dest"}, {"pid", 4242}, {"caption", "Vantor"}, {"client", to_json(CLIENT)}}}}};
}

std::unique_ptr<RunningOstrel> start_feedback(const Desktop& desktop) {
    desktop.write_red_capture();
    const json options = {
        {"bounds", to_json(BOUNDS)}, {"pid", 4242}, {"flash", true}, {"animate", true}};
    return desktop.start({"feedback", desktop.work_dir().string(), options.dump()});
}

void expect_line(RunningOstrel& running, std::size_t index, const std::string& text) {
    const auto line = running.line(index, LINE_WAIT);
    ASSERT_TRUE(line.has_value()) << "no line " << index << ", expected " << text;
    EXPECT_EQ(line->text, text);
}

std::unique_ptr<sdbus::IProxy> control(const Desktop& desktop,
                                       std::unique_ptr<sdbus::IConnection>& connection) {
    connection = sdbus::createSessionBusConnectionWithAddress(desktop.bus_address());
    return sdbus::createProxy(*connection, "org.ostrel.Desktop", "/org/ostrel/Control");
}

// Moves the held animation clock on; the scene has taken the step when this returns.
void advance_clock(const Desktop& desktop, std::uint32_t ms) {
    std::unique_ptr<sdbus::IConnection> connection;
    control(desktop, connection)
        ->callMethod("AdvanceClock")
        .onInterface("org.ostrel.Control")
        .withArguments(ms);
}

// One screen window as it is drawn now, premultiplied RGBA.
struct Picture {
    Rect screen;
    bool visible = false;
    std::vector<std::uint8_t> pixels;

    std::array<int, 4> at(int x, int y) const {
        const std::size_t i =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(screen.width) +
             static_cast<std::size_t>(x)) *
            4;
        return {pixels.at(i), pixels.at(i + 1), pixels.at(i + 2), pixels.at(i + 3)};
    }
};

std::vector<Picture> grab(const Desktop& desktop) {
    std::unique_ptr<sdbus::IConnection> connection;
    std::string described;
    std::vector<std::vector<std::uint8_t>> pixels;
    control(desktop, connection)
        ->callMethod("Grab")
        .onInterface("org.ostrel.Control")
        .storeResultsTo(described, pixels);
    std::vector<Picture> pictures;
    const json windows = json::parse(described);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const json& window = windows[i];
        Picture picture{{window["x"], window["y"], window["width"], window["height"]},
                        window["visible"],
                        std::move(pixels.at(i))};
        if (picture.visible) {
            EXPECT_EQ(picture.pixels.size(),
                      static_cast<std::size_t>(picture.screen.width * picture.screen.height * 4));
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// What the scene lays over a pixel (pictures are drawn over black): the white flash brightens
// every channel by its opacity, the red snapshot only the red one.
bool flash_at(const std::array<int, 4>& pixel) { return pixel[1] >= 2; }
bool copy_at(const std::array<int, 4>& pixel) { return pixel[0] - pixel[1] >= 100; }

// The box of a picture's pixels that show `drawn`, in the window's own coordinates.
std::optional<Rect> box_of(const Picture& picture, bool (*drawn)(const std::array<int, 4>&)) {
    int left = std::numeric_limits<int>::max(), top = left, right = -1, bottom = -1;
    for (int y = 0; y < static_cast<int>(picture.screen.height); ++y) {
        for (int x = 0; x < static_cast<int>(picture.screen.width); ++x) {
            if (!drawn(picture.at(x, y))) continue;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + 1);
            bottom = std::max(bottom, y + 1);
        }
    }
    if (right < 0) return std::nullopt;
    return Rect{double(left), double(top), double(right - left), double(bottom - top)};
}

// Each screen's window shows the part of `place` (compositor coordinates) that falls on its
// screen, moved by the screen's origin, and nothing of it elsewhere; nullopt: nowhere.
void expect_drawn(const std::vector<Picture>& pictures, const char* what,
                  bool (*drawn)(const std::array<int, 4>&), std::optional<Rect> place) {
    ASSERT_EQ(pictures.size(), 2u);
    for (const Picture& picture : pictures) {
        std::ostringstream where;
        where << what << " on the screen " << picture.screen;
        SCOPED_TRACE(where.str());
        ASSERT_TRUE(picture.visible);
        const Rect part = place ? intersect(*place, picture.screen) : Rect{};
        const std::optional<Rect> box = box_of(picture, drawn);
        if (part.empty()) {
            EXPECT_FALSE(box.has_value()) << *box;
            continue;
        }
        const Rect expected{part.x - picture.screen.x, part.y - picture.screen.y, part.width,
                            part.height};
        ASSERT_TRUE(box.has_value()) << "nothing drawn, expected " << expected;
        // Edges at fractions of a pixel are drawn blended into the pixel they cut.
        EXPECT_NEAR(box->x, expected.x, 1.0) << *box << " expected " << expected;
        EXPECT_NEAR(box->y, expected.y, 1.0) << *box << " expected " << expected;
        EXPECT_NEAR(box->right(), expected.right(), 1.0) << *box << " expected " << expected;
        EXPECT_NEAR(box->bottom(), expected.bottom(), 1.0) << *box << " expected " << expected;
    }
}

// The flash's opacity, read in the middle of the captured bounds' part on each screen.
void expect_flash_opacity(const std::vector<Picture>& pictures, double opacity) {
    for (const Picture& picture : pictures) {
        const Rect part = intersect(BOUNDS, picture.screen);
        const auto pixel =
            picture.at(static_cast<int>(part.x + part.width / 2 - picture.screen.x),
                       static_cast<int>(part.y + part.height / 2 - picture.screen.y));
        EXPECT_NEAR(pixel[1] / 255.0, opacity, 1.5 / 255) << "on the screen " << picture.screen;
    }
}

std::size_t next_calls(const Desktop& desktop) {
    std::size_t count = 0;
    for (const json& call : desktop.calls("DBusCall")) count += call["method"] == "Next";
    return count;
}

// The scene asks for the next command right after it has started the flight.
void wait_for_flight(const Desktop& desktop) {
    const auto deadline = std::chrono::steady_clock::now() + LINE_WAIT;
    while (next_calls(desktop) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(next_calls(desktop), 2u) << "the flight did not start";
}

double out_quad(double t) { return 1 - (1 - t) * (1 - t); }
double out_cubic(double t) { return 1 - (1 - t) * (1 - t) * (1 - t); }

// The flash over the captured bounds on its first frame and fading during the flight; the
// snapshot copy over the captured bounds, then on its way, then on the destination; each on
// both screens in that screen's window coordinates.
TEST(OverlayDrawing, FlashAndFlightOnTwoScreens) {
    Desktop desktop(scenario());
    auto running = start_feedback(desktop);
    expect_line(*running, 0, READY);

    {
        SCOPED_TRACE("first frame");
        const auto pictures = grab(desktop);
        expect_drawn(pictures, "flash", flash_at, BOUNDS);
        expect_flash_opacity(pictures, 0.10);
        expect_drawn(pictures, "snapshot", copy_at, BOUNDS);
    }

    running->write_stdin(
        json({{"command", "animate"},
              {"title", "Vantor"},
              {"frame", {{"x", 0.05}, {"y", 0.05}, {"width", 0.9}, {"height", 0.9}}}})
            .dump() +
        "\n");
    wait_for_flight(desktop);
    const double distance = std::hypot(LANDING.x - BOUNDS.x, LANDING.y - BOUNDS.y);
    const double duration = std::round(680 - 400 * std::exp(-distance / 2000));
    // Early in the flight, while the flash still shows and the copy lies across both screens.
    constexpr int MID_FLIGHT_MS = 80;
    advance_clock(desktop, MID_FLIGHT_MS);
    {
        SCOPED_TRACE("mid-flight");
        const auto pictures = grab(desktop);
        expect_drawn(pictures, "flash", flash_at, BOUNDS);
        expect_flash_opacity(pictures, 0.10 * (1 - out_quad(MID_FLIGHT_MS / 180.0)));
        expect_drawn(pictures, "snapshot", copy_at,
                     lerp(BOUNDS, LANDING, out_cubic(MID_FLIGHT_MS / duration)));
    }

    advance_clock(desktop, static_cast<std::uint32_t>(duration));
    expect_line(*running, 1, LANDED);
    {
        SCOPED_TRACE("landed");
        const auto pictures = grab(desktop);
        expect_drawn(pictures, "flash", flash_at, std::nullopt);
        expect_drawn(pictures, "snapshot", copy_at, LANDING);
    }

    running->close_stdin();
    const auto result = running->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(READY) + "\n" + LANDED + "\n" + DONE + "\n");
}

// Each change of the screens on its own, with nothing else that would end the scene: the held
// clock stops the flash at its first frame, and the scene's deadline with it.
TEST(OverlayDrawing, EachScreenChangeAloneEndsTheScene) {
    struct Case {
        const char* what;
        json change;
    };
    const Case cases[] = {
        {"the virtual screen's geometry", {{"type", "virtualScreen"}}},
        {"the list of screens, their union unchanged",
         {{"type", "screens"}, {"screens", {to_json(SCREEN_B), to_json(SCREEN_A)}}}},
        {"the second screen's geometry, the union unchanged",
         {{"type", "screen"},
          {"index", 1},
          {"geometry", to_json({SCREEN_B.x, SCREEN_B.y + 20, SCREEN_B.width, SCREEN_B.height})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop(scenario());
        auto running = start_feedback(desktop);
        expect_line(*running, 0, READY);
        desktop.apply(c.change);
        expect_line(*running, 1, DONE);
        for (const Picture& picture : grab(desktop)) EXPECT_FALSE(picture.visible);
        running->close_stdin();
        const ostrel::test::RunResult result = running->wait();
        EXPECT_EQ(result.status, 0) << result.err;
    }
}

}  // namespace
