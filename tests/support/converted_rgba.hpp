#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "main/pixel_conversion.hpp"

namespace ostrel::test {

// What a capture makes of a raw frame, as plain bytes to compare with a decoded image.
inline std::vector<std::uint8_t> converted_rgba(std::span<const std::uint8_t> raw,
                                                std::uint64_t width, std::uint64_t height,
                                                std::uint64_t stride, std::uint32_t format) {
    const FrameBuffer frame = convert_screenshot_frame(raw, width, height, stride, format);
    return {frame.bytes().begin(), frame.bytes().end()};
}

}  // namespace ostrel::test
