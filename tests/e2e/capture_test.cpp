// `ostrel capture DIR` against the simulated desktop: the printed record, the PNG on disk, and
// every way the screenshot service's answer can be unusable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "main/pixel_conversion.hpp"
#include "main/png_writer.hpp"
#include "support/converted_rgba.hpp"
#include "support/desktop.hpp"
#include "support/thread_count.hpp"

namespace {

using nlohmann::json;
using ostrel::test::Desktop;
using ostrel::test::RunResult;
using namespace std::chrono_literals;

// Expected stdout when no window record can be given.
constexpr const char* NULL_LINE = "{\"window\":null}\n";
// The stderr message for a pixel buffer shorter than the dimensions require.
constexpr const char* SHORT_READ = "failed to fill whole buffer";
constexpr const char* BAD_DIMENSIONS = "Invalid or oversized screenshot dimensions";

// The window every scenario starts from. The fractional frame shows the rounding the printed
// record goes through.
json vantor_window(const std::string& caption = "Vantor — notes.txt") {
    return {{"id", "{6f1c-7a}"},
            {"caption", caption},
            {"resourceClass", "vantor"},
            {"desktopFileName", "com.quorvel.vantor"},
            {"pid", 4242},
            {"frame", {{"x", 10.5}, {"y", -3.5}, {"width", 800}, {"height", 600}}},
            {"client", {{"x", 12}, {"y", 20}, {"width", 796}, {"height", 578}}}};
}

// Keys appear in sorted order. The frame's 10.5 becomes 11 and -3.5 becomes -3, so halves round
// upward rather than away from zero. The title is spliced in unescaped, so it must need no JSON
// escapes.
std::string vantor_line(const std::string& title = "Vantor — notes.txt") {
    return R"({"window":{"appIdentifier":"com.quorvel.vantor","appName":"vantor",)"
           R"("bounds":{"height":600,"width":800,"x":11,"y":-3},)"
           R"("clientBounds":{"height":578,"width":796,"x":12,"y":20},)"
           R"("id":"{6f1c-7a}","processId":4242,"title":")" +
           title + "\"}}\n";
}

// The capture value becomes the screenshot service's answer; it can be a single object or, as
// RejectsAnUnusableResultMap passes, an array of per-call answers.
json active_vantor(const json& capture = json::object()) {
    return {{"windows", {vantor_window()}},
            {"active", "{6f1c-7a}"},
            {"screenshot", {{"capture", capture}}}};
}

// A missing file yields an empty string, because the failed stream produces no characters.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// For example, bytes 00 00 20 00 give 8192. at() throws if fewer than four bytes remain.
std::uint32_t big_endian_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + k));
    }
    return value;
}

// Chunk names in file order; the decoder below checks the CRCs.
std::vector<std::string> png_chunks(const std::string& png) {
    std::vector<std::string> names;
    // Parsing starts after the 8-byte PNG signature.
    std::size_t at = 8;
    // Each chunk holds a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so the next
    // chunk starts at at + 12 + length.
    while (at + 8 <= png.size()) {
        names.push_back(png.substr(at + 4, 4));
        at += 12 + big_endian_u32(png, at);
    }
    // A final offset past the end means the last chunk was cut short; one short of the end is
    // caught by the loop condition and reported here too.
    EXPECT_EQ(at, png.size()) << "trailing bytes after the last chunk";
    return names;
}

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// libpng's own reader; for an 8-bit RGBA file read as RGBA it hands the samples back unchanged.
std::optional<DecodedImage> decode_png(const std::string& png) {
    // The simplified libpng API needs a zeroed struct with its version set before reading.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return std::nullopt;
    }
    // Setting the format after begin_read asks finish_read to deliver RGBA whatever the file's own
    // format.
    image.format = PNG_FORMAT_RGBA;
    DecodedImage decoded{image.width, image.height,
                         std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 means tightly packed rows; no background or colormap is needed for RGBA
    // output.
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
        ADD_FAILURE() << "PNG does not decode: " << image.message;
        // Only the failure path frees here, because a successful finish_read releases the reader
        // itself.
        png_image_free(&image);
        return std::nullopt;
    }
    return decoded;
}

// The PNG must be an 8-bit RGBA image of exactly these pixels, in IHDR, IDAT..., IEND only.
void expect_png_of(const std::string& png, std::uint32_t width, std::uint32_t height,
                   const std::vector<std::uint8_t>& rgba, const std::string& what) {
    const std::vector<std::string> chunks = png_chunks(png);
    ASSERT_GE(chunks.size(), 3u) << what;
    EXPECT_EQ(chunks.front(), "IHDR") << what;
    EXPECT_EQ(chunks.back(), "IEND") << what;
    for (std::size_t k = 1; k + 1 < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k], "IDAT") << what << ", chunk " << k;
    }
    // The signature, length and type take 16 bytes, width and height the next 8, so IHDR's bit
    // depth is at 24 and its colour type at 25; type 6 is truecolour with alpha.
    EXPECT_EQ(png.at(24), 8) << what << ": bit depth";
    EXPECT_EQ(png.at(25), 6) << what << ": colour type";
    const std::optional<DecodedImage> decoded = decode_png(png);
    ASSERT_TRUE(decoded) << what;
    EXPECT_EQ(decoded->width, width) << what;
    EXPECT_EQ(decoded->height, height) << what;
    EXPECT_TRUE(decoded->rgba == rgba) << what << ": pixels differ";
}

// What the capture must contain: the buffer the desktop wrote, converted.
std::vector<std::uint8_t> expected_rgba(const json& entry, std::uint32_t width,
                                        std::uint32_t height, std::uint64_t stride,
                                        std::uint32_t format) {
    // "raw" in the log entry is the path where the desktop saved the buffer it sent.
    const std::string raw = read_file(entry.at("raw").get<std::string>());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    // Only stride × height bytes are converted, so extra bytes beyond the last row do not affect
    // the expected image.
    return ostrel::test::converted_rgba({bytes, std::size_t{stride} * height}, width, height,
                                        stride, format);
}

// Sets the process umask for its lifetime and puts back the previous mask on destruction.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous_;
};

// A failure prints nothing on stdout, exactly the message and a newline on stderr, and exits with
// status 1.
void expect_failure(const RunResult& result, const std::string& message, const std::string& what) {
    EXPECT_EQ(result.out, "") << what;
    EXPECT_EQ(result.err, message + "\n") << what;
    EXPECT_EQ(result.status, 1) << what;
}

TEST(Capture, WritesThePixelsOfEveryFormatAndPrintsTheWindow) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::uint32_t width;
        std::uint32_t height;
        std::uint64_t stride;
    };
    const Case cases[] = {
        {"RGB32", 4, 64, 48, 256},
        {"ARGB32", 5, 64, 48, 256},
        {"ARGB32 premultiplied", 6, 64, 48, 256},
        {"RGBA8888", 17, 64, 48, 256},
        {"RGBA8888 premultiplied", 18, 64, 48, 256},
        // Odd width and padded rows: the padding must not leak into the image.
        {"padded rows", 6, 37, 23, 37 * 4 + 12},
    };
    // Under umask 002, a file created with mode 0666 ends up 0664, which is the mode checked
    // below.
    const ScopedUmask umask(002);
    for (const Case& c : cases) {
        const Desktop desktop(active_vantor({{"format", c.format},
                                             {"width", c.width},
                                             {"height", c.height},
                                             {"stride", c.stride}}));
        const RunResult result = desktop.run({"capture", desktop.work_dir().string()});
        EXPECT_EQ(result.out, vantor_line()) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 0) << c.name;

        const auto captures = desktop.calls("CaptureWindow");
        ASSERT_EQ(captures.size(), 1u) << c.name;
        EXPECT_EQ(captures[0]["handle"], "{6f1c-7a}") << c.name;
        EXPECT_EQ(captures[0]["options"], json({{"include-cursor", false},
                                                {"include-decoration", true},
                                                {"include-shadow", false},
                                                {"native-resolution", true}}))
            << c.name;
        // The desktop logs what kind of descriptor the service was handed for the pixels.
        EXPECT_EQ(captures[0]["fd"], "socket") << c.name;
        EXPECT_TRUE(desktop.calls("CaptureActiveWindow").empty()) << c.name;

        const std::filesystem::path file = desktop.work_dir() / "capture.png";
        expect_png_of(read_file(file), c.width, c.height,
                      expected_rgba(captures[0], c.width, c.height, c.stride, c.format), c.name);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << c.name;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
        EXPECT_EQ(info.st_mode & 07777, 0664u) << c.name;
        // Only the capture is left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(desktop.work_dir()),
                                std::filesystem::directory_iterator()),
                  1)
            << c.name;
    }
}

// Without a stride entry a row is 4 * width bytes, and exactly height rows are read: a service
// that sends more does not change the image.
TEST(Capture, ReadsFourBytesAPixelWithoutStride) {
    struct Case {
        const char* name;
        json capture;
        std::size_t sent;
    };
    // Without a stride, 100 × 4 × 50 = 20000 bytes are read. In the second case the service writes
    // 420 × 50 = 21000, but the stride key is left out of the answer, so the reader still uses
    // 400.
    const Case cases[] = {
        {"exact buffer", {{"width", 100}, {"height", 50}, {"omit", {"stride"}}}, 20000},
        {"service sends more",
         {{"width", 100}, {"height", 50}, {"stride", 420}, {"omit", {"stride"}}},
         21000},
    };
    for (const Case& c : cases) {
        const Desktop desktop(active_vantor(c.capture));
        const RunResult result = desktop.run({"capture", desktop.work_dir().string()});
        EXPECT_EQ(result.out, vantor_line()) << c.name;
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        const auto captures = desktop.calls("CaptureWindow");
        ASSERT_EQ(captures.size(), 1u) << c.name;
        EXPECT_EQ(captures[0]["bytes"], c.sent) << c.name;
        // Stride 400 is the packed row, and format 6 is the one these default answers use.
        expect_png_of(read_file(desktop.work_dir() / "capture.png"), 100, 50,
                      expected_rgba(captures[0], 100, 50, 400, 6), c.name);
    }
}

// 8192 × 4096 at 4 bytes per pixel is 134217728 bytes. The one-row-too-many case, with a stride
// only 4 bytes wider, is rejected, so this size is the limit. save_raw is off, so the pixels are
// not compared; only the IHDR size is.
TEST(Capture, AcceptsTheLargestScreenshot) {
    const Desktop desktop(active_vantor({{"width", 8192},
                                         {"height", 4096},
                                         {"stride", 32768},
                                         {"pattern", "ui"},
                                         {"save_raw", false}}));
    const RunResult result = desktop.run({"capture", desktop.work_dir().string()});
    EXPECT_EQ(result.out, vantor_line());
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string png = read_file(desktop.work_dir() / "capture.png");
    ASSERT_GE(png.size(), 24u);
    // The first chunk's type sits at 12 to 15, after the signature and its length field; width and
    // height follow at 16 and 20.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian_u32(png, 16), 8192u);
    EXPECT_EQ(big_endian_u32(png, 20), 4096u);
}

// Past a process's file-size limit the kernel fails the write and also sends SIGXFSZ, whose
// default action would end the program without a word.
TEST(Capture, ReportsAFileSizeLimitInsteadOfDying) {
    // A 1920 × 1080 image is far larger than the 16384-byte limit set below.
    const Desktop desktop(active_vantor({{"width", 1920}, {"height", 1080}, {"pattern", "ui"}}));
    // Room for the window script, not for the image.
    auto running = desktop.start({"capture", desktop.work_dir().string()}, {},
                                 ostrel::test::ChildLimits{.file_size = 16384});
    // Error 27 is EFBIG; the capture must report it and exit instead of dying from the signal.
    expect_failure(running->wait(), "File too large (os error 27)", "file-size limit");
    EXPECT_EQ(desktop.calls("CaptureWindow").size(), 1u);
}

// Returns the lowest CPU in this process's affinity mask, or 0 if the mask cannot be read.
int first_allowed_cpu() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &cpus)) {
                return cpu;
            }
        }
    }
    return 0;
}

// The bands that the encoder cuts an image into on that one CPU.
std::size_t bands_on_one_cpu(int cpu, std::uint32_t width, std::uint32_t height) {
    // The test thread is pinned to that CPU only while png_band_count runs, so it sees the same
    // one-CPU view as the child; the old mask is then restored.
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    const std::size_t bands = ostrel::png_band_count(width, height);
    sched_setaffinity(0, sizeof saved, &saved);
    return bands;
}

// Started on one CPU, the capture converts and encodes on its main thread: no thread beyond
// the main and bus threads takes turns with it. The file is the one that many bands encoded on
// one thread give.
TEST(Capture, KeepsToTheOneCpuItMayRunOn) {
#ifdef __SANITIZE_THREAD__
    constexpr std::size_t SANITIZER_THREADS = 1;  // the runtime's own background thread
#else
    constexpr std::size_t SANITIZER_THREADS = 0;
#endif
    const Desktop desktop(active_vantor({{"width", 1920}, {"height", 1080}, {"pattern", "ui"}}));
    const int cpu = first_allowed_cpu();
    auto running = desktop.start({"capture", desktop.work_dir().string()}, {},
                                 ostrel::test::ChildLimits{.cpu = cpu});
    // The counter thread polls every 100 µs and keeps the highest thread count seen; most is read
    // only after join, so no synchronisation beyond the atomic flag is needed.
    std::atomic<bool> ended{false};
    std::size_t most = 0;
    std::thread counter([&] {
        while (!ended) {
            most = std::max(most, ostrel::test::thread_count(running->pid()));
            std::this_thread::sleep_for(100us);
        }
    });
    const RunResult result = running->wait();
    ended = true;
    counter.join();
    EXPECT_EQ(result.out, vantor_line());
    EXPECT_EQ(result.status, 0) << result.err;
    // Two is the main thread and the bus thread.
    EXPECT_LE(most, 2 + SANITIZER_THREADS);

    const auto captures = desktop.calls("CaptureWindow");
    ASSERT_EQ(captures.size(), 1u);
    const std::vector<std::uint8_t> rgba = expected_rgba(captures[0], 1920, 1080, 1920 * 4, 6);
    const std::filesystem::path expected = desktop.state_dir() / "expected.png";
    // The reference file goes in the state directory, so the work directory still holds only the
    // capture.
    const int fd = ::open(expected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The same pixels are encoded here on one thread with the band count a one-CPU process would
    // choose; byte-identical output shows the child used that banding.
    ostrel::write_png_in_bands(fd, rgba, 1920, 1080, bands_on_one_cpu(cpu, 1920, 1080));
    ::close(fd);
    EXPECT_TRUE(read_file(desktop.work_dir() / "capture.png") == read_file(expected))
        << "not the file that one thread encodes";
}

TEST(Capture, NeverOverwritesAnEarlierCapture) {
    const Desktop desktop(active_vantor({{"pattern", "ui"}}));
    const std::filesystem::path file = desktop.work_dir() / "capture.png";
    ASSERT_EQ(desktop.run({"capture", desktop.work_dir().string()}).status, 0);
    const std::string first = read_file(file);

    expect_failure(desktop.run({"capture", desktop.work_dir().string()}),
                   "File exists (os error 17)", "second capture");
    EXPECT_EQ(read_file(file), first);
    // The refusal comes at the end: the screenshot was taken all the same.
    EXPECT_EQ(desktop.calls("CaptureWindow").size(), 2u);
}

// Without a window record the active window is captured anyway, and nothing is confirmed.
TEST(Capture, CapturesTheActiveWindowWhenTheLookupHasNoWindow) {
    struct Case {
        const char* name;
        json scenario;
        std::size_t loads;
    };
    json no_active = active_vantor();
    no_active.erase("active");
    json load_fails = active_vantor();
    // The load answer tagged with call 0 returns -1, so the window script reports no id.
    load_fails["scripting"] = {{"load", {{"result", -1}, {"calls", 0}}}};
    json no_scripting = active_vantor();
    no_scripting["scripting"] = {{"present", false}};
    const Case cases[] = {
        {"no active window", no_active, 1},
        {"script not loaded", load_fails, 1},
        {"no scripting service", no_scripting, 0},
    };
    for (const Case& c : cases) {
        const Desktop desktop(c.scenario);
        const RunResult result = desktop.run({"capture", desktop.work_dir().string()});
        EXPECT_EQ(result.out, NULL_LINE) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_TRUE(desktop.calls("CaptureWindow").empty()) << c.name;
        const auto captures = desktop.calls("CaptureActiveWindow");
        ASSERT_EQ(captures.size(), 1u) << c.name;
        EXPECT_EQ(captures[0]["fd"], "socket") << c.name;
        // Four options, as in the CaptureWindow request checked above.
        EXPECT_EQ(captures[0]["options"].size(), 4u) << c.name;
        // 64 × 48 with stride 256 is the desktop's default capture, as in the first format cases.
        expect_png_of(read_file(desktop.work_dir() / "capture.png"), 64, 48,
                      expected_rgba(captures[0], 64, 48, 256, 6), c.name);
        // With the scripting service absent, not even a load is attempted.
        EXPECT_EQ(desktop.calls("loadScript").size(), c.loads) << c.name;
    }
}

// The record is only printed if the window looked the same after the capture as before it.
TEST(Capture, ReportsNoWindowWhenItChangedDuringTheCapture) {
    struct Case {
        const char* name;
        json change;
        bool kept;
    };
    // The window is moved 30 pixels to the right, with its size unchanged.
    const json moved_frame = {{"x", 40.5}, {"y", -3.5}, {"width", 800}, {"height", 600}};
    const json moved_client = {{"x", 42}, {"y", 20}, {"width", 796}, {"height", 578}};
    const Case cases[] = {
        {"moved", {{"type", "geometry"}, {"frame", moved_frame}, {"client", moved_client}}, false},
        {"resized",
         {{"type", "geometry"},
          {"frame", {{"x", 10.5}, {"y", -3.5}, {"width", 801}, {"height", 600}}},
          {"client", {{"x", 12}, {"y", 20}, {"width", 797}, {"height", 578}}}},
         false},
        {"client area only",
         {{"type", "geometry"},
          {"client", {{"x", 12}, {"y", 40}, {"width", 796}, {"height", 558}}}},
         false},
        {"closed", {{"type", "close"}}, false},
        {"retitled", {{"type", "caption"}, {"caption", "\u280B Built"}}, false},
        {"spinner frame only", {{"type", "caption"}, {"caption", "\u2819 Building"}}, true},
        {"no longer active",
         {{"type", "activate"}, {"id", "{00000000-0000-4000-8000-000000000002}"}},
         true},
    };
    for (const Case& c : cases) {
        json change = c.change;
        // The change fires when CaptureWindow is called, so it falls between the lookups before
        // and after the capture.
        change["on"] = "CaptureWindow";
        if (!change.contains("id")) {
            change["id"] = "{6f1c-7a}";
        }
        // The second window, with only a caption, gives the lookup something other than the target
        // to pass over.
        const Desktop desktop(
            {{"windows", {vantor_window("\u280B Building"), {{"caption", "Other"}}}},
             {"active", "{6f1c-7a}"},
             {"changes", {change}}});
        const RunResult result = desktop.run({"capture", desktop.work_dir().string()});
        // A change only to the title's leading character, or a change of the active window, still
        // keeps the record, printed with the title from before the capture.
        EXPECT_EQ(result.out, c.kept ? vantor_line("\u280B Building") : NULL_LINE) << c.name;
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_EQ(desktop.calls("CaptureWindow").size(), 1u) << c.name;
        // One load for the lookup before the capture and one for the check after it.
        EXPECT_EQ(desktop.calls("loadScript").size(), 2u) << c.name;
        const auto log = desktop.calls();
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(),
                          [](const json& entry) { return entry.value("event", "") == "change"; }),
            1)
            << c.name << ": the change did not happen";
        EXPECT_TRUE(std::filesystem::exists(desktop.work_dir() / "capture.png")) << c.name;
    }
}

// A confirmation that cannot be had means an unconfirmed window, not a failed capture.
TEST(CaptureTimeout, ConfirmationWithoutAnswerReportsNoWindow) {
    struct Case {
        const char* name;
        json run;
    };
    const Case cases[] = {
        {"run never answered", {{"no_reply", true}, {"calls", 1}}},
        {"script never replies", {{"evaluate", false}, {"calls", 1}}},
    };
    for (const Case& c : cases) {
        json scenario = active_vantor();
        scenario["scripting"] = {{"run", c.run}};
        const Desktop desktop(scenario);
        const RunResult result = desktop.run({"capture", desktop.work_dir().string()});
        EXPECT_EQ(result.out, NULL_LINE) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(desktop.calls("CaptureWindow").size(), 1u) << c.name;
        EXPECT_EQ(desktop.calls("run").size(), 2u) << c.name;
        EXPECT_TRUE(std::filesystem::exists(desktop.work_dir() / "capture.png")) << c.name;
    }
}

// Each case runs twice against one desktop: with the whole buffer written, and with nothing
// written. The second run tells checks made before reading the pixels (same message) from
// those made after (the read fails first).
TEST(Capture, RejectsAnUnusableResultMap) {
    struct Case {
        const char* name;
        json capture;
        std::string message;
        std::string message_without_pixels;
    };
    const Case cases[] = {
        {"no type", {{"omit", {"type"}}}, "Missing screenshot type", "Missing screenshot type"},
        {"a second value after the map", {{"extra", {"x"}}}, "incorrect type", "incorrect type"},
        {"type not a string",
         {{"values", {{"type", 1}}}, {"types", {{"type", "u"}}}},
         "incorrect type",
         "incorrect type"},
        {"type in capitals",
         {{"values", {{"type", "RAW"}}}},
         "Unsupported KDE screenshot type",
         "Unsupported KDE screenshot type"},
        {"no width", {{"omit", {"width"}}}, "Missing screenshot width", "Missing screenshot width"},
        {"no height",
         {{"omit", {"height"}}},
         "Missing screenshot height",
         "Missing screenshot height"},
        {"signed width", {{"types", {{"width", "i"}}}}, "incorrect type", "incorrect type"},
        {"signed stride", {{"types", {{"stride", "i"}}}}, "incorrect type", "incorrect type"},
        {"one row too many bytes",
         {{"values", {{"width", 8192}, {"height", 4096}, {"stride", 32772}}}},
         "Screenshot too large",
         "Screenshot too large"},
        // 4 * 2^31 * 2^31 is 2^64: only a wrapping size would let this through.
        {"size beyond 64 bits",
         {{"values", {{"width", 2147483648u}, {"height", 2147483648u}}}, {"omit", {"stride"}}},
         "Screenshot too large",
         "Screenshot too large"},
        {"short write", {{"write", 100}}, SHORT_READ, SHORT_READ},
        {"no format", {{"omit", {"format"}}}, "Missing screenshot format", SHORT_READ},
        {"signed format", {{"types", {{"format", "i"}}}}, "incorrect type", SHORT_READ},
        // Nothing to read, so the dimensions are judged whatever was written.
        {"width 0 without stride",
         {{"width", 0}, {"omit", {"stride"}}},
         BAD_DIMENSIONS,
         BAD_DIMENSIONS},
        {"stride below four bytes a pixel", {{"stride", 255}}, BAD_DIMENSIONS, SHORT_READ},
        {"format 16", {{"format", 16}}, "Unsupported KDE screenshot pixel format", SHORT_READ},
    };
    for (const Case& c : cases) {
        // Both answers go to one desktop: the one tagged with call 0 writes the whole buffer, and
        // the one tagged with call 1 writes zero bytes.
        json nothing_written = c.capture;
        nothing_written["write"] = 0;
        json full = c.capture;
        full["calls"] = 0;
        nothing_written["calls"] = 1;
        const Desktop desktop(active_vantor(json::array({full, nothing_written})));
        expect_failure(desktop.run({"capture", desktop.work_dir().string()}), c.message, c.name);
        expect_failure(desktop.run({"capture", desktop.work_dir().string()}),
                       c.message_without_pixels, std::string(c.name) + ", nothing written");
        // Both runs reach the service, so every rejection comes after the screenshot was asked
        // for.
        EXPECT_EQ(desktop.calls("CaptureWindow").size(), 2u) << c.name;
        // A rejected answer never leaves a partial capture file behind.
        EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "capture.png")) << c.name;
    }
}

TEST(Capture, ReportsTheServicesRefusal) {
    struct Case {
        const char* name;
        json answer;
        bool active;
        const char* message;
    };
    // A refusal is reported as the error name and its message, or "no details" when the service
    // sends none.
    const Case cases[] = {
        {"with a description",
         {{"error", "org.kde.KWin.ScreenShot2.Error.NoAuthorized"}, {"message", "Denied"}},
         false,
         "org.kde.KWin.ScreenShot2.Error.NoAuthorized: Denied"},
        {"without a description",
         {{"error", "org.kde.KWin.ScreenShot2.Error.InvalidWindow"}},
         false,
         "org.kde.KWin.ScreenShot2.Error.InvalidWindow: no details"},
        {"of the active window",
         {{"error", "org.kde.KWin.ScreenShot2.Error.NoAuthorized"}, {"message", "Denied"}},
         true,
         "org.kde.KWin.ScreenShot2.Error.NoAuthorized: Denied"},
    };
    for (const Case& c : cases) {
        json scenario = active_vantor(c.answer);
        // Without an active window the lookup yields no record, so the capture goes through
        // CaptureActiveWindow.
        if (c.active) {
            scenario.erase("active");
        }
        const Desktop desktop(scenario);
        expect_failure(desktop.run({"capture", desktop.work_dir().string()}), c.message, c.name);
        EXPECT_EQ(desktop.calls(c.active ? "CaptureActiveWindow" : "CaptureWindow").size(), 1u)
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "capture.png")) << c.name;
    }
}

// A service that stalls costs the caller five seconds, whether the answer or the pixels stall.
TEST(CaptureTimeout, StalledServiceFailsAfterFiveSeconds) {
    struct Case {
        const char* name;
        json capture;
        const char* message;
    };
    // A missing reply ends in the bus call timing out. Pixels that never arrive end in a read
    // failing with EAGAIN, error 11.
    const Case cases[] = {
        {"no answer", {{"no_reply", true}}, "I/O error: timed out"},
        {"answer without pixels",
         {{"write", "never"}},
         "Resource temporarily unavailable (os error 11)"},
    };
    for (const Case& c : cases) {
        const Desktop desktop(active_vantor(c.capture));
        const RunResult result = desktop.run({"capture", desktop.work_dir().string()});
        expect_failure(result, c.message, c.name);
        // The lower bound allows for timers that fire up to 5 % early, and the upper bound leaves
        // room for start-up.
        EXPECT_GE(result.elapsed, 4900ms) << c.name;
        EXPECT_LT(result.elapsed, 7000ms) << c.name;
        EXPECT_FALSE(std::filesystem::exists(desktop.work_dir() / "capture.png")) << c.name;
    }
}

}  // namespace
