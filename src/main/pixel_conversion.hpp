#pragma once

#include <cstdint>
#include <span>

#include "main/frame_buffer.hpp"

namespace ostrel {

// Largest raw screenshot accepted: 8192 x 4096 pixels at 4 bytes each.
constexpr std::uint64_t MAX_SCREENSHOT_BYTES = 134217728;

// Turns the raw buffer of the screenshot service into rows of 8-bit straight-alpha RGBA,
// 4 * width bytes each. `format` is the service's pixel format number; the buffer holds
// `height` rows of `stride` bytes, of which only the first 4 * width are pixels. The result is
// a FrameBuffer, which spares a capture the zero-filling of a vector and most of the page
// faults of a fresh frame.
FrameBuffer convert_screenshot_frame(std::span<const std::uint8_t> buffer, std::uint64_t width,
                                     std::uint64_t height, std::uint64_t stride,
                                     std::uint32_t format);

}  // namespace ostrel
