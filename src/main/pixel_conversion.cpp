#include "main/pixel_conversion.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

#include "main/command_error.hpp"

namespace ostrel {
namespace {

constexpr std::uint32_t FORMAT_RGB32 = 4;
constexpr std::uint32_t FORMAT_ARGB32 = 5;
constexpr std::uint32_t FORMAT_ARGB32_PREMULTIPLIED = 6;
constexpr std::uint32_t FORMAT_RGBA8888 = 17;
constexpr std::uint32_t FORMAT_RGBA8888_PREMULTIPLIED = 18;

constexpr std::size_t BYTES_PER_PIXEL = 4;

// Indexed by alpha * 256 + colour. Built at compile time so that un-premultiplying costs a
// load instead of a division per channel; the alpha 0 row is all zeros, which is what a fully
// transparent pixel must become.
using UnpremultiplyTable = std::array<std::uint8_t, 256 * 256>;

constexpr UnpremultiplyTable make_unpremultiply_table() {
    UnpremultiplyTable table{};
    for (unsigned alpha = 1; alpha < 256; ++alpha) {
        for (unsigned colour = 0; colour < 256; ++colour) {
            table[alpha * 256 + colour] =
                static_cast<std::uint8_t>(std::min(255U, (colour * 255 + alpha / 2) / alpha));
        }
    }
    return table;
}

constexpr UnpremultiplyTable UNPREMULTIPLY_TABLE = make_unpremultiply_table();

enum class ByteOrder { Bgra, Rgba };
enum class Alpha { Ignored, Straight, Premultiplied };

// Works on whole little-endian pixel words: a word per pixel is what lets the compiler keep the
// opaque path, by far the most common one, free of byte loads and stores.
template <ByteOrder ORDER, Alpha ALPHA>
void convert_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, in += BYTES_PER_PIXEL, out += BYTES_PER_PIXEL) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, in, BYTES_PER_PIXEL);
        if constexpr (ORDER == ByteOrder::Bgra) {
            pixel = (pixel & 0xff00ff00U) | ((pixel >> 16) & 0xffU) | ((pixel & 0xffU) << 16);
        }
        if constexpr (ALPHA == Alpha::Ignored) {
            pixel |= 0xff000000U;
        }
        if constexpr (ALPHA == Alpha::Premultiplied) {
            const std::uint32_t alpha = pixel >> 24;
            // Opaque pixels would come back from the table unchanged.
            if (alpha != 255) {
                const std::uint8_t* unpremultiplied = &UNPREMULTIPLY_TABLE[alpha * 256];
                pixel = std::uint32_t{unpremultiplied[pixel & 0xffU]} |
                        std::uint32_t{unpremultiplied[(pixel >> 8) & 0xffU]} << 8 |
                        std::uint32_t{unpremultiplied[(pixel >> 16) & 0xffU]} << 16 |
                        alpha << 24;
            }
        }
        std::memcpy(out, &pixel, BYTES_PER_PIXEL);
    }
}

void copy_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    std::memcpy(out, in, width * BYTES_PER_PIXEL);
}

using RowConverter = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

RowConverter row_converter_for(std::uint32_t format) {
    switch (format) {
        case FORMAT_RGB32: return convert_row<ByteOrder::Bgra, Alpha::Ignored>;
        case FORMAT_ARGB32: return convert_row<ByteOrder::Bgra, Alpha::Straight>;
        case FORMAT_ARGB32_PREMULTIPLIED: return convert_row<ByteOrder::Bgra, Alpha::Premultiplied>;
        case FORMAT_RGBA8888: return copy_row;
        case FORMAT_RGBA8888_PREMULTIPLIED:
            return convert_row<ByteOrder::Rgba, Alpha::Premultiplied>;
        default: throw CommandError("Unsupported KDE screenshot pixel format");
    }
}

}  // namespace

std::vector<std::uint8_t> convert_screenshot_pixels(std::span<const std::uint8_t> buffer,
                                                    std::uint64_t width, std::uint64_t height,
                                                    std::uint64_t stride, std::uint32_t format) {
    std::uint64_t total_bytes = 0;
    if (__builtin_mul_overflow(stride, height, &total_bytes)) {
        throw CommandError("Invalid screenshot dimensions");
    }
    // stride / 4 >= width is stride >= 4 * width without the product overflowing.
    if (buffer.size() != total_bytes || width == 0 || height == 0 ||
        stride / BYTES_PER_PIXEL < width || total_bytes > MAX_SCREENSHOT_BYTES) {
        throw CommandError("Invalid or oversized screenshot dimensions");
    }
    const RowConverter convert = row_converter_for(format);

    // Every size below is at most total_bytes, so none of them can overflow.
    const auto pixel_width = static_cast<std::size_t>(width);
    const auto rows = static_cast<std::size_t>(height);
    const auto in_stride = static_cast<std::size_t>(stride);
    const std::size_t out_stride = pixel_width * BYTES_PER_PIXEL;
    std::vector<std::uint8_t> rgba(out_stride * rows);
    for (std::size_t row = 0; row < rows; ++row) {
        convert(buffer.data() + row * in_stride, rgba.data() + row * out_stride, pixel_width);
    }
    return rgba;
}

}  // namespace ostrel
