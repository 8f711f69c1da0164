#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel {

// Encodes width x height pixels of 8-bit straight-alpha RGBA (rows top to bottom, no padding)
// as a PNG file into fd at its current offset. The fd stays open: the caller owns it. Bands of
// rows are encoded on every CPU the process may use (see png_band_count); all threads have
// ended when it returns or throws.
void write_png(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width,
               std::uint32_t height);

// write_png with the image cut into `bands` bands of whole rows (at least 1, at most one per
// row). The file decodes to the same pixels whatever the count; only its compressed size
// varies a little.
void write_png_in_bands(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width,
                        std::uint32_t height, std::size_t bands);

// The number of bands write_png uses: a few per usable CPU, so that a CPU that is busy elsewhere
// holds up no more than its share, but no band smaller than a few hundred KB of pixels, so that
// small images stay one band.
std::size_t png_band_count(std::uint32_t width, std::uint32_t height);

}  // namespace ostrel
