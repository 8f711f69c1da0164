#pragma once

#include <cstdint>
#include <span>

namespace ostrel {

// Encodes width x height pixels of 8-bit straight-alpha RGBA (rows top to bottom, no padding)
// as a PNG file into fd at its current offset. The fd stays open: the caller owns it.
void write_png(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width,
               std::uint32_t height);

}  // namespace ostrel
