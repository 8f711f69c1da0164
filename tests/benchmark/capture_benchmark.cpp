// Timings of the capture path. Build with -DOSTREL_BUILD_BENCHMARKS=ON in a Release or
// RelWithDebInfo tree and run ostrel_benchmarks.
//
// BM_WholeCapture times `ostrel capture` end to end against the simulated desktop, which has
// drawn its frame before the timing starts. BM_LibpngReference encodes the same frame with
// libpng on one thread (level 6, the four predicting filters chosen adaptively): the yardstick
// for the whole capture, which should take no more than about a third of it. BM_Encode is our
// encoder on all cores, BM_EncodeOneBand the same work on one thread. The `png_bytes` counters
// give each encoder's file size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/pixel_pattern.hpp"
#include "main/pixel_conversion.hpp"
#include "main/png_writer.hpp"
#include "support/converted_rgba.hpp"
#include "support/desktop.hpp"

namespace ostrel {
namespace {

constexpr std::uint32_t ARGB32_PREMULTIPLIED = 6;

// -------------------------------------------------------------------------------------------
// Test images

struct RawScreenshot {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
    std::uint32_t format;
    std::vector<std::uint8_t> pixels;
};

class Canvas {
  public:
    Canvas(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), pixels_(std::size_t{width} * height * 4) {}

    // Colours are straight; they are stored premultiplied as the compositor would hand them.
    void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
             std::uint8_t a) {
        auto premultiply = [a](std::uint8_t c) {
            return static_cast<std::uint8_t>((c * a + 127) / 255);
        };
        std::uint8_t* p = &pixels_[(std::size_t{y} * width_ + x) * 4];
        p[0] = premultiply(b);
        p[1] = premultiply(g);
        p[2] = premultiply(r);
        p[3] = a;
    }

    void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
              std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
        for (std::uint32_t y = y0; y < std::min(y1, height_); ++y) {
            for (std::uint32_t x = x0; x < std::min(x1, width_); ++x) {
                set(x, y, r, g, b, a);
            }
        }
    }

    RawScreenshot release() && {
        return {width_, height_, width_ * 4, ARGB32_PREMULTIPLIED, std::move(pixels_)};
    }

  private:
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> pixels_;
};

// A 4K desktop-like frame: flat panels, a gradient title bar, lines of glyph-sized detail,
// a translucent panel and soft shadow edges, so that conversion meets opaque, translucent
// and transparent pixels in roughly the proportions of a real window capture.
RawScreenshot make_desktop_screenshot() {
    constexpr std::uint32_t WIDTH = 3840;
    constexpr std::uint32_t HEIGHT = 2160;
    Canvas canvas(WIDTH, HEIGHT);
    canvas.fill(0, 0, WIDTH, HEIGHT, 0xef, 0xf0, 0xf1);

    // Title bar with a horizontal gradient.
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < WIDTH; ++x) {
            const auto shade = static_cast<std::uint8_t>(0x30 + x * 0x60 / WIDTH);
            canvas.set(x, y, shade, static_cast<std::uint8_t>(shade + 0x10), 0x80, 255);
        }
    }

    // Sidebar and a text area with lines of pseudo-random glyph strokes.
    canvas.fill(0, 64, 600, HEIGHT, 0xdc, 0xde, 0xe0);
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525 + 1013904223; };
    for (std::uint32_t line_top = 100; line_top + 28 < HEIGHT - 200; line_top += 36) {
        std::uint32_t x = 640;
        while (x + 16 < WIDTH - 120) {
            if (next() % 8 == 0) {
                x += 12;  // space between words
                continue;
            }
            for (std::uint32_t y = line_top; y < line_top + 24; ++y) {
                for (std::uint32_t dx = 0; dx < 12; ++dx) {
                    if (next() % 3 == 0) {
                        const auto ink = static_cast<std::uint8_t>(0x20 + next() % 0x60);
                        canvas.set(x + dx, y, ink, ink, ink, 255);
                    }
                }
            }
            x += 14;
        }
    }

    // Translucent panel with a soft shadow fading out to full transparency at the edge.
    canvas.fill(1200, 1500, 3400, 2000, 0x20, 0x24, 0x28, 200);
    for (std::uint32_t y = 2000; y < 2040; ++y) {
        const auto alpha = static_cast<std::uint8_t>((2040 - y) * 120 / 40);
        canvas.fill(1200, y, 3400, y + 1, 0, 0, 0, alpha);
    }
    canvas.fill(0, HEIGHT - 40, WIDTH, HEIGHT, 0, 0, 0, 0);
    return std::move(canvas).release();
}

const RawScreenshot& desktop_screenshot() {
    static const RawScreenshot screenshot = make_desktop_screenshot();
    return screenshot;
}

std::vector<std::uint8_t> convert(const RawScreenshot& raw) {
    return test::converted_rgba(raw.pixels, raw.width, raw.height, raw.stride, raw.format);
}

class NullFd {
  public:
    NullFd() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open /dev/null");
        }
    }
    ~NullFd() { ::close(fd_); }
    NullFd(const NullFd&) = delete;
    NullFd& operator=(const NullFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// An in-memory file, so that an encoder's output size can be read back.
class MemoryFile {
  public:
    MemoryFile() : fd_(::memfd_create("png", MFD_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot create a memory file");
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int get() const { return fd_; }
    void clear() const {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
            throw std::runtime_error("cannot clear the memory file");
        }
    }
    std::int64_t size() const { return ::lseek(fd_, 0, SEEK_CUR); }

  private:
    int fd_;
};

// -------------------------------------------------------------------------------------------
// The reference: libpng on one thread, set up as a single-stream encoder would be for this job.

void on_libpng_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_libpng_write(png_structp png, png_bytep data, std::size_t length) {
    const int fd = *static_cast<int*>(png_get_io_ptr(png));
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0) {
            png_error(png, "write failed");
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void on_libpng_flush(png_structp) {}

// Holds no object with a destructor, so that libpng's longjmp skips nothing.
bool libpng_encode_rows(png_structp png, png_infop info, int* fd, png_bytepp rows,
                        std::uint32_t width, std::uint32_t height) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, fd, on_libpng_write, on_libpng_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

void libpng_encode(int fd, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                   std::uint32_t height) {
    std::vector<png_bytep> rows(height);
    for (std::uint32_t row = 0; row < height; ++row) {
        rows[row] = const_cast<png_bytep>(rgba.data() + std::size_t{row} * width * 4);
    }
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_libpng_error, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool written = libpng_encode_rows(png, info, &fd, rows.data(), width, height);
    png_destroy_write_struct(&png, &info);
    if (!written) {
        throw std::runtime_error("libpng failed");
    }
}

// -------------------------------------------------------------------------------------------
// Benchmarks. Byte rates are of the raw screenshot buffer.

void BM_ConvertPremultipliedArgb(benchmark::State& state) {
    const RawScreenshot& raw = desktop_screenshot();
    for (auto _ : state) {
        std::vector<std::uint8_t> rgba = convert(raw);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.pixels.size()));
}
BENCHMARK(BM_ConvertPremultipliedArgb)->Unit(benchmark::kMillisecond);

void BM_EncodePng(benchmark::State& state) {
    const RawScreenshot& raw = desktop_screenshot();
    const std::vector<std::uint8_t> rgba = convert(raw);
    const NullFd out;
    for (auto _ : state) {
        write_png(out.get(), rgba, raw.width, raw.height);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.pixels.size()));
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

void BM_ConvertAndEncode(benchmark::State& state) {
    const RawScreenshot& raw = desktop_screenshot();
    const NullFd out;
    for (auto _ : state) {
        const std::vector<std::uint8_t> rgba = convert(raw);
        write_png(out.get(), rgba, raw.width, raw.height);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.pixels.size()));
}
BENCHMARK(BM_ConvertAndEncode)->Unit(benchmark::kMillisecond);

// -------------------------------------------------------------------------------------------
// The whole command, with the image the simulated desktop serves.

constexpr std::uint32_t UI_WIDTH = 3840;
constexpr std::uint32_t UI_HEIGHT = 2160;

desktop::PixelLayout ui_layout() {
    return {UI_WIDTH, UI_HEIGHT, std::uint64_t{UI_WIDTH} * 4, ARGB32_PREMULTIPLIED};
}

void BM_DesktopUiPattern(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::uint8_t> pixels = desktop::make_pixels(ui_layout(), "ui", true);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_DesktopUiPattern)->Unit(benchmark::kMillisecond);

void BM_ConvertAndEncodeUiPattern(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = desktop::make_pixels(ui_layout(), "ui", true);
    const NullFd out;
    for (auto _ : state) {
        const FrameBuffer rgba = convert_screenshot_frame(
            pixels, UI_WIDTH, UI_HEIGHT, std::uint64_t{UI_WIDTH} * 4, ARGB32_PREMULTIPLIED);
        write_png(out.get(), rgba.bytes(), UI_WIDTH, UI_HEIGHT);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_ConvertAndEncodeUiPattern)->Unit(benchmark::kMillisecond);

const std::vector<std::uint8_t>& ui_rgba() {
    static const std::vector<std::uint8_t> rgba = [] {
        const std::vector<std::uint8_t> pixels = desktop::make_pixels(ui_layout(), "ui", true);
        return test::converted_rgba(pixels, UI_WIDTH, UI_HEIGHT, std::uint64_t{UI_WIDTH} * 4,
                                    ARGB32_PREMULTIPLIED);
    }();
    return rgba;
}

const std::vector<std::uint8_t>& desktop_rgba() {
    static const std::vector<std::uint8_t> rgba = convert(desktop_screenshot());
    return rgba;
}

using Encoder = void (*)(int, const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t);

void our_encode(int fd, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                std::uint32_t height) {
    write_png(fd, rgba, width, height);
}

void our_encode_one_band(int fd, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                         std::uint32_t height) {
    write_png_in_bands(fd, rgba, width, height, 1);
}

// Encodes one of the two 4K frames; the file size goes into the `png_bytes` counter.
void encode_frame(benchmark::State& state, Encoder encode,
                  const std::vector<std::uint8_t>& (*frame)()) {
    const std::vector<std::uint8_t>& rgba = frame();
    const MemoryFile out;
    for (auto _ : state) {
        state.PauseTiming();
        out.clear();
        state.ResumeTiming();
        encode(out.get(), rgba, UI_WIDTH, UI_HEIGHT);
    }
    state.counters["png_bytes"] = static_cast<double>(out.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgba.size()));
}

void BM_LibpngReference(benchmark::State& state, const std::vector<std::uint8_t>& (*frame)()) {
    encode_frame(state, libpng_encode, frame);
}
BENCHMARK_CAPTURE(BM_LibpngReference, ui, ui_rgba)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibpngReference, desktop, desktop_rgba)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Encode(benchmark::State& state, const std::vector<std::uint8_t>& (*frame)()) {
    encode_frame(state, our_encode, frame);
}
BENCHMARK_CAPTURE(BM_Encode, ui, ui_rgba)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, desktop, desktop_rgba)->Unit(benchmark::kMillisecond)->UseRealTime();

// One band on one thread: what the parallel encoder's bands cost in sum.
void BM_EncodeOneBand(benchmark::State& state, const std::vector<std::uint8_t>& (*frame)()) {
    encode_frame(state, our_encode_one_band, frame);
}
BENCHMARK_CAPTURE(BM_EncodeOneBand, ui, ui_rgba)->Unit(benchmark::kMillisecond)->UseRealTime();

// One desktop for all runs; each run writes into a directory of its own, made and removed
// outside the timed part. The desktop draws its frame on the first capture and serves the same
// frame after that, so an untimed first capture leaves only ostrel's work in the timing.
void BM_WholeCapture(benchmark::State& state) {
    const test::Desktop desktop({{"windows", {{{"id", "w1"}, {"caption", "Vantor"}}}},
                                 {"active", "w1"},
                                 {"screenshot",
                                  {{"capture",
                                    {{"width", state.range(0)},
                                     {"height", state.range(1)},
                                     {"format", ARGB32_PREMULTIPLIED},
                                     {"pattern", "ui"},
                                     {"save_raw", false}}}}}});
    int run = 0;
    const std::filesystem::path warm_up = desktop.work_dir() / "warm-up";
    std::filesystem::create_directory(warm_up);
    if (const test::RunResult first = desktop.run({"capture", warm_up.string()});
        first.status != 0) {
        state.SkipWithError(("capture failed: " + first.err).c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path directory =
            desktop.work_dir() / ("run-" + std::to_string(run++));
        std::filesystem::create_directory(directory);
        state.ResumeTiming();

        const test::RunResult result = desktop.run({"capture", directory.string()});

        state.PauseTiming();
        if (result.status != 0 || result.out == "{\"window\":null}\n") {
            state.SkipWithError(("capture failed: " + result.err + result.out).c_str());
            break;
        }
        std::filesystem::remove_all(directory);
        state.ResumeTiming();
    }
}
// The 4K frame, and a frame so small that the time is the capture's fixed cost: start-up, the
// two window lookups and the D-Bus call.
BENCHMARK(BM_WholeCapture)
    ->Args({UI_WIDTH, UI_HEIGHT})
    ->Args({64, 48})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

}  // namespace
}  // namespace ostrel
