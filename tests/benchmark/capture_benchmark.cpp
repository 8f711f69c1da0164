// Timings of the capture path. Build with -DOSTREL_BUILD_BENCHMARKS=ON in a Release or
// RelWithDebInfo tree and run ostrel_benchmarks.
//
// BM_WholeCapture times `ostrel capture` end to end against the simulated desktop. Its wall time
// includes the desktop drawing the buffer (BM_DesktopUiPattern) and converting and encoding that
// same image (BM_ConvertAndEncodeUiPattern); what is left is the capture's own cost: start-up,
// the two window lookups, the D-Bus call and the socket transfer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/pixel_pattern.hpp"
#include "main/pixel_conversion.hpp"
#include "main/png_writer.hpp"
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
    return convert_screenshot_pixels(raw.pixels, raw.width, raw.height, raw.stride, raw.format);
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
        const std::vector<std::uint8_t> rgba = convert_screenshot_pixels(
            pixels, UI_WIDTH, UI_HEIGHT, std::uint64_t{UI_WIDTH} * 4, ARGB32_PREMULTIPLIED);
        write_png(out.get(), rgba, UI_WIDTH, UI_HEIGHT);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_ConvertAndEncodeUiPattern)->Unit(benchmark::kMillisecond);

// One desktop for all runs; each run writes into a directory of its own, made and removed
// outside the timed part.
void BM_WholeCapture(benchmark::State& state) {
    const test::Desktop desktop({{"windows", {{{"id", "w1"}, {"caption", "Vantor"}}}},
                                 {"active", "w1"},
                                 {"screenshot",
                                  {{"capture",
                                    {{"width", UI_WIDTH},
                                     {"height", UI_HEIGHT},
                                     {"format", ARGB32_PREMULTIPLIED},
                                     {"pattern", "ui"},
                                     {"save_raw", false}}}}}});
    int run = 0;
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
BENCHMARK(BM_WholeCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
}  // namespace ostrel
