#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::desktop {

struct PixelLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t stride = 0;  // may be below 4 * width: the buffer is then stride * height anyway
    std::uint32_t format = 6;
};

// A buffer of exactly stride * height bytes in Qt's byte order for `format` (B,G,R,A for 4, 5
// and 6; R,G,B,A otherwise). "deterministic" varies every channel with x and y, alpha 0
// included; "ui" looks like a screenshot: flat areas, text-like detail, a gradient and a
// translucent shadow. With premultiplied_safe, premultiplied formats (6, 18) keep every colour
// at or below its alpha, as a real compositor's buffer does.
std::vector<std::uint8_t> make_pixels(const PixelLayout& layout, const std::string& pattern,
                                      bool premultiplied_safe);

}  // namespace ostrel::desktop
