#include "main/pixel_conversion.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "main/command_error.hpp"
#include "main/parallel.hpp"

namespace ostrel {
namespace {

constexpr std::uint32_t FORMAT_RGB32 = 4;
constexpr std::uint32_t FORMAT_ARGB32 = 5;
constexpr std::uint32_t FORMAT_ARGB32_PREMULTIPLIED = 6;
constexpr std::uint32_t FORMAT_RGBA8888 = 17;
constexpr std::uint32_t FORMAT_RGBA8888_PREMULTIPLIED = 18;

constexpr std::size_t BYTES_PER_PIXEL = 4;
// Below this many bytes a part, starting a thread costs more than it saves.
constexpr std::size_t MIN_PART_BYTES = 1024 * 1024;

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

// Pixels are handled as little-endian words: red in bits 0..7 of the output word, alpha in
// bits 24..31.
static_assert(std::endian::native == std::endian::little);

template <ByteOrder ORDER, Alpha ALPHA>
std::uint32_t convert_pixel(std::uint32_t pixel) {
    if constexpr (ORDER == ByteOrder::Bgra) {
        pixel = (pixel & 0xff00ff00U) | ((pixel >> 16) & 0xffU) | ((pixel & 0xffU) << 16);
    }
    if constexpr (ALPHA == Alpha::Ignored) {
        pixel |= 0xff000000U;
    }
    if constexpr (ALPHA == Alpha::Premultiplied) {
        const std::uint32_t alpha = pixel >> 24;
        // An opaque pixel would come back from the table unchanged.
        if (alpha != 255) {
            const std::uint8_t* unpremultiplied = &UNPREMULTIPLY_TABLE[alpha * 256];
            pixel = std::uint32_t{unpremultiplied[pixel & 0xffU]} |
                    std::uint32_t{unpremultiplied[(pixel >> 8) & 0xffU]} << 8 |
                    std::uint32_t{unpremultiplied[(pixel >> 16) & 0xffU]} << 16 | alpha << 24;
        }
    }
    return pixel;
}

// Pixels go in blocks so that a block of opaque pixels, by far the most common kind in a
// screenshot, is converted without a branch per pixel and the compiler can vectorise it.
template <ByteOrder ORDER, Alpha ALPHA>
void convert_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    constexpr std::size_t BLOCK = 8;
    std::uint32_t block[BLOCK];
    std::size_t x = 0;
    for (; x + BLOCK <= width; x += BLOCK) {
        std::memcpy(block, in + x * BYTES_PER_PIXEL, sizeof block);
        std::uint32_t all_bits = ~0U;
        for (const std::uint32_t pixel : block) {
            all_bits &= pixel;
        }
        if (ALPHA != Alpha::Premultiplied || all_bits >> 24 == 255) {
            // Where every alpha is 255, premultiplied colours are already straight.
            constexpr Alpha FAST = ALPHA == Alpha::Premultiplied ? Alpha::Straight : ALPHA;
            for (std::uint32_t& pixel : block) {
                pixel = convert_pixel<ORDER, FAST>(pixel);
            }
        } else {
            for (std::uint32_t& pixel : block) {
                pixel = convert_pixel<ORDER, ALPHA>(pixel);
            }
        }
        std::memcpy(out + x * BYTES_PER_PIXEL, block, sizeof block);
    }
    for (; x < width; ++x) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, in + x * BYTES_PER_PIXEL, BYTES_PER_PIXEL);
        pixel = convert_pixel<ORDER, ALPHA>(pixel);
        std::memcpy(out + x * BYTES_PER_PIXEL, &pixel, BYTES_PER_PIXEL);
    }
}

void copy_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    std::memcpy(out, in, width * BYTES_PER_PIXEL);
}

using RowConverter = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

RowConverter row_converter_for(std::uint32_t format) {
    switch (format) {
        case FORMAT_RGB32:
            return convert_row<ByteOrder::Bgra, Alpha::Ignored>;
        case FORMAT_ARGB32:
            return convert_row<ByteOrder::Bgra, Alpha::Straight>;
        case FORMAT_ARGB32_PREMULTIPLIED:
            return convert_row<ByteOrder::Bgra, Alpha::Premultiplied>;
        case FORMAT_RGBA8888:
            return copy_row;
        case FORMAT_RGBA8888_PREMULTIPLIED:
            return convert_row<ByteOrder::Rgba, Alpha::Premultiplied>;
        default:
            throw CommandError("Unsupported KDE screenshot pixel format");
    }
}

// Checks the buffer's description in the documented order and answers the converter of one
// row.
RowConverter checked_converter(std::span<const std::uint8_t> buffer, std::uint64_t width,
                               std::uint64_t height, std::uint64_t stride, std::uint32_t format) {
    std::uint64_t total_bytes = 0;
    if (__builtin_mul_overflow(stride, height, &total_bytes)) {
        throw CommandError("Invalid screenshot dimensions");
    }
    // stride / 4 >= width is stride >= 4 * width without the product overflowing.
    if (buffer.size() != total_bytes || width == 0 || height == 0 ||
        stride / BYTES_PER_PIXEL < width || total_bytes > MAX_SCREENSHOT_BYTES) {
        throw CommandError("Invalid or oversized screenshot dimensions");
    }
    return row_converter_for(format);
}

// Converts every row into out, 4 * width bytes a row. Every size here is at most the buffer's,
// which the checks capped, so none of them can overflow.
void convert_rows(RowConverter convert, std::span<const std::uint8_t> buffer, std::uint64_t width,
                  std::uint64_t height, std::uint64_t stride, std::uint8_t* out) {
    const auto pixel_width = static_cast<std::size_t>(width);
    const auto rows = static_cast<std::size_t>(height);
    const auto in_stride = static_cast<std::size_t>(stride);
    const std::size_t out_stride = pixel_width * BYTES_PER_PIXEL;
    // Rows convert independently, so parts of whole rows go to all cores.
    const std::size_t parts = std::clamp<std::size_t>(out_stride * rows / MIN_PART_BYTES, 1,
                                                      std::min(rows, hardware_threads()));
    run_in_parallel(parts, parts, [&](std::size_t part) {
        for (std::size_t row = rows * part / parts; row < rows * (part + 1) / parts; ++row) {
            convert(buffer.data() + row * in_stride, out + row * out_stride, pixel_width);
        }
    });
}

}  // namespace

FrameBuffer convert_screenshot_frame(std::span<const std::uint8_t> buffer, std::uint64_t width,
                                     std::uint64_t height, std::uint64_t stride,
                                     std::uint32_t format) {
    const RowConverter convert = checked_converter(buffer, width, height, stride, format);
    FrameBuffer rgba(static_cast<std::size_t>(width * BYTES_PER_PIXEL * height));
    convert_rows(convert, buffer, width, height, stride, rgba.data());
    return rgba;
}

}  // namespace ostrel
