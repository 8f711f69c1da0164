/*
 * Checks that a byte string is well-formed UTF-8: each lead byte sets a length of one to four,
 * every following byte must be a continuation byte, and the decoded code point must lie in the
 * range for its length, not exceed U+10FFFF and not be a surrogate.
 */
#include "main/utf8.hpp"

#include <cstdint>

namespace ostrel {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code_point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2;
            code_point = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            code_point = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            code_point = lead & 0x07;
        } else {
            // Continuation bytes 0x80 to 0xBF and bytes 0xF8 and above cannot start a sequence.
            return false;
        }
        // A sequence cut off by the end of the text is rejected rather than read past the end.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code_point = (code_point << 6) | (next & 0x3f);
        }
        constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, for example C0 80, which decodes to 0, below the two-byte
        // minimum 0x80. Also rejects F4 90 80 80, which decodes to 0x110000, and ED A0 80, which
        // decodes to the surrogate 0xD800.
        if (code_point < MIN_FOR_LENGTH[length] || code_point > 0x10ffff ||
            (code_point >= 0xd800 && code_point <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace ostrel
