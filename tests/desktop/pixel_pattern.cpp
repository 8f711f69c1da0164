/*
 * Fills a test image buffer with one of two pixel patterns in the layout's rows and byte order.
 * make_pixels picks the pattern for each pixel, premultiplies it when asked, and writes the
 * channels as R,G,B,A or B,G,R,A.
 */
#include "pixel_pattern.hpp"

#include <algorithm>
#include <array>

namespace ostrel::desktop {

namespace {

using Rgba = std::array<std::uint32_t, 4>;

// Every channel mixes x and y, so a swapped or shifted channel changes the bytes. Where x + 2y is
// a multiple of 7, alpha drops below 255: (0,0) gives {0,0,0,0} and (1,3) gives {16,36,40,104}.
Rgba deterministic_pixel(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t alpha = (x + 2 * y) % 7 == 0 ? (x * 17 + y * 29) & 0xFF : 255;
    return {(x * 7 + y * 3) & 0xFF, ((x * 5) ^ (y * 11)) & 0xFF, (x + y * 13) & 0xFF, alpha};
}

Rgba ui_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t SHADOW = 4;
    // Distance to the nearest border, which cannot wrap because x < width and y < height. The four
    // outer rings get black at alpha 40, 80, 120 and 160.
    const std::uint32_t edge = std::min({x, y, width - 1 - x, height - 1 - y});
    if (edge < SHADOW) return {0, 0, 0, 40 * (edge + 1)};
    if (y < SHADOW + 24) return {46, 52, 64, 255};  // title bar
    if (y >= height - height / 4) {                 // gradient strip
        // For width 64, x = 63 gives 255. The max keeps a one-pixel-wide image from dividing by
        // zero.
        const std::uint32_t level = x * 255 / std::max(width - 1, 1u);
        return {level, 128, 255 - level, 255};
    }
    // Text rows come as two 6-pixel bands followed by a 6-pixel gap, and columns as 70-pixel runs
    // with 20-pixel gaps.
    const bool in_text_line = (y / 6) % 3 != 2 && x % 90 < 70;
    const bool glyph_dot = ((x * 7) ^ (y * 3)) % 5 < 2 && x % 8 < 6;
    if (in_text_line && glyph_dot) return {24, 24, 28, 255};
    return {239, 240, 241, 255};
}

}  // namespace

std::vector<std::uint8_t> make_pixels(const PixelLayout& layout, const std::string& pattern,
                                      bool premultiplied_safe) {
    // The 0xAB filler stays in every byte no pixel covers, such as row padding when stride exceeds
    // 4 * width.
    std::vector<std::uint8_t> buffer(layout.stride * layout.height, 0xAB);
    const bool bgra = layout.format == 4 || layout.format == 5 || layout.format == 6;
    const bool premultiplied = layout.format == 6 || layout.format == 18;
    const std::uint64_t row_bytes = std::min<std::uint64_t>(layout.stride, 4ull * layout.width);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        std::uint8_t* row = buffer.data() + y * layout.stride;
        // Only whole pixels within min(stride, 4 * width) are written, so stride 10 with width 4
        // gives two pixels per row.
        for (std::uint32_t x = 0; x < layout.width && 4ull * x + 4 <= row_bytes; ++x) {
            Rgba p = pattern == "ui" ? ui_pixel(x, y, layout.width, layout.height)
                                     : deterministic_pixel(x, y);
            if (premultiplied && premultiplied_safe) {
                // Rounds to nearest: colour 200 at alpha 104 gives (20800 + 127) / 255 = 82.
                for (int c = 0; c < 3; ++c) p[c] = (p[c] * p[3] + 127) / 255;
            }
            // RGB32 ignores its fourth byte; fill it with something that is not 255 so that a
            // reader relying on it shows.
            if (layout.format == 4) p[3] = (x * 31 + y) & 0xFF;
            std::uint8_t* out = row + 4ull * x;
            out[0] = static_cast<std::uint8_t>(bgra ? p[2] : p[0]);
            out[1] = static_cast<std::uint8_t>(p[1]);
            out[2] = static_cast<std::uint8_t>(bgra ? p[0] : p[2]);
            out[3] = static_cast<std::uint8_t>(p[3]);
        }
    }
    return buffer;
}

}  // namespace ostrel::desktop
