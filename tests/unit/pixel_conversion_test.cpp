/*
 * Tests the conversion of screenshot buffers in several 32-bit pixel formats into tightly packed
 * straight-alpha RGBA, through test::converted_rgba and convert_screenshot_frame. Parameterised
 * cases fix small inputs and outputs per format; each is replayed with rows widened eleven times,
 * so that grouped processing of a row gives the same bytes. Larger tests check the inclusive size
 * limit, row placement in multi-megabyte frames, and exact unpremultiply rounding for every colour
 * and alpha pair. Rejection cases fix which message each bad geometry or format produces, and
 * which check wins when several fail.
 */
#include "main/pixel_conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "main/command_error.hpp"
#include "support/command_failure.hpp"
#include "support/converted_rgba.hpp"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Format codes accepted by the converter; any other value, such as the 16 used in the rejection
// cases, fails with BAD_FORMAT.
constexpr std::uint32_t RGB32 = 4;
constexpr std::uint32_t ARGB32 = 5;
constexpr std::uint32_t ARGB32_PREMULTIPLIED = 6;
constexpr std::uint32_t RGBA8888 = 17;
constexpr std::uint32_t RGBA8888_PREMULTIPLIED = 18;

std::string error_of(const Bytes& buffer, std::uint64_t width, std::uint64_t height,
                     std::uint64_t stride, std::uint32_t format) {
    return test::failure_of([&] { test::converted_rgba(buffer, width, height, stride, format); });
}

struct ConversionCase {
    const char* name;
    std::uint32_t format;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t stride;
    Bytes input;
    Bytes expected;
};

// Lets gtest print a case by its name instead of dumping the byte vectors.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.name; }

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

// Output rows are exactly width * 4 bytes, with no padding.
TEST_P(ConversionTest, ProducesStraightRgbaRows) {
    const ConversionCase& c = GetParam();
    // E.g. ARGB32_PREMULTIPLIED bytes 0 128 64 128 are B G R A. Red is (64 * 255 + 64) / 128 =
    // 128, and green is (128 * 255 + 64) / 128 = 255, giving 128 255 0 128. With colour above
    // alpha, (200 * 255 + 50) / 100 = 510 clamps to 255.
    EXPECT_EQ(test::converted_rgba(c.input, c.width, c.height, c.stride, c.format), c.expected);
}

// Long rows are converted several pixels at a time: each row's pixels repeated 11 times give at
// least one full group and a remainder, with the row padding kept.
TEST_P(ConversionTest, SameResultInLongRows) {
    const ConversionCase& c = GetParam();
    constexpr std::size_t REPEAT = 11;
    const std::size_t in_row = c.width * 4;
    // Padding is taken from the original stride and kept, so each widened row still ends in the
    // same number of bytes.
    const std::size_t padding = c.stride - in_row;
    Bytes input;
    Bytes expected;
    for (std::size_t row = 0; row < c.height; ++row) {
        const auto in_begin = c.input.begin() + static_cast<std::ptrdiff_t>(row * c.stride);
        const auto out_begin = c.expected.begin() + static_cast<std::ptrdiff_t>(row * in_row);
        for (std::size_t i = 0; i < REPEAT; ++i) {
            input.insert(input.end(), in_begin, in_begin + static_cast<std::ptrdiff_t>(in_row));
            expected.insert(expected.end(), out_begin,
                            out_begin + static_cast<std::ptrdiff_t>(in_row));
        }
        input.insert(input.end(), padding, 0xee);
    }
    // New stride is the widened row plus the same padding, e.g. StridePaddingIsDropped: 22 pixels,
    // 88 bytes and 12 padding, so 100.
    EXPECT_EQ(test::converted_rgba(input, c.width * REPEAT, c.height,
                                   c.width * REPEAT * 4 + padding, c.format),
              expected);
}

// Pixels of the 32-bit formats are little-endian words, so 0x80112233 is stored 33 22 11 80.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionTest,
    testing::Values(ConversionCase{"Rgb32IgnoresTopByte",
                                   RGB32,
                                   1,
                                   1,
                                   4,
                                   {0x33, 0x22, 0x11, 0x80},
                                   {0x11, 0x22, 0x33, 0xff}},
                    ConversionCase{"Argb32KeepsAlpha",
                                   ARGB32,
                                   1,
                                   1,
                                   4,
                                   {0x33, 0x22, 0x11, 0x80},
                                   {0x11, 0x22, 0x33, 0x80}},
                    ConversionCase{"Rgba8888PassesThrough",
                                   RGBA8888,
                                   2,
                                   1,
                                   8,
                                   {0x11, 0x22, 0x33, 0x80, 0x00, 0xff, 0x01, 0x00},
                                   {0x11, 0x22, 0x33, 0x80, 0x00, 0xff, 0x01, 0x00}},
                    ConversionCase{"ArgbPremultipliedUnpremultiplies",
                                   ARGB32_PREMULTIPLIED,
                                   1,
                                   1,
                                   4,
                                   {0, 128, 64, 128},
                                   {128, 255, 0, 128}},
                    ConversionCase{"RgbaPremultipliedUnpremultiplies",
                                   RGBA8888_PREMULTIPLIED,
                                   1,
                                   1,
                                   4,
                                   {64, 128, 0, 128},
                                   {128, 255, 0, 128}},
                    ConversionCase{"ArgbPremultipliedTransparentIsZero",
                                   ARGB32_PREMULTIPLIED,
                                   1,
                                   1,
                                   4,
                                   {10, 20, 30, 0},
                                   {0, 0, 0, 0}},
                    ConversionCase{"RgbaPremultipliedTransparentIsZero",
                                   RGBA8888_PREMULTIPLIED,
                                   1,
                                   1,
                                   4,
                                   {10, 20, 30, 0},
                                   {0, 0, 0, 0}},
                    // Not a valid premultiplied pixel, but the compositor can hand one over.
                    ConversionCase{"ColourAboveAlphaSaturates",
                                   RGBA8888_PREMULTIPLIED,
                                   1,
                                   1,
                                   4,
                                   {200, 100, 50, 100},
                                   {255, 255, 128, 100}},
                    ConversionCase{"OpaquePremultipliedIsUnchanged",
                                   ARGB32_PREMULTIPLIED,
                                   1,
                                   1,
                                   4,
                                   {1, 2, 3, 255},
                                   {3, 2, 1, 255}},
                    // Two rows of two pixels with 12 bytes of padding (0xee) after each row.
                    ConversionCase{"StridePaddingIsDropped",
                                   ARGB32_PREMULTIPLIED,
                                   2,
                                   2,
                                   4 * 2 + 12,
                                   {1,    2,    3,    255,  0,    0,    64,   128,  0xee, 0xee,
                                    0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee,
                                    4,    5,    6,    255,  7,    8,    9,    0,    0xee, 0xee,
                                    0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee},
                                   {3, 2, 1, 255, 128, 0, 0, 128, 6, 5, 4, 255, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConversionTest, UnpaddedRowsReadExactlyTheBuffer) {
    // Stride equals width * 4, so the buffer has no padding and RGBA8888 must return it byte for
    // byte; the pattern term i / 256 keeps it from repeating every 256 bytes.
    Bytes input(100 * 50 * 4);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    }
    EXPECT_EQ(test::converted_rgba(input, 100, 50, 400, RGBA8888), input);
}

// One buffer of 8192 x 4097 pixels serves both sides of the limit.
TEST(ConversionTest, SizeLimitIsInclusive) {
    constexpr std::uint64_t WIDTH = 8192;
    constexpr std::uint64_t STRIDE = WIDTH * 4;
    // One row longer than the limit, so the same buffer, cut to MAX_SCREENSHOT_BYTES, serves the
    // accepted case, and in full, the rejected one. The first half passes only if the limit equals
    // 4096 rows of STRIDE.
    Bytes buffer(MAX_SCREENSHOT_BYTES + STRIDE);
    // The mark on the last byte inside the limit shows that the conversion copies through to the
    // final byte.
    buffer[MAX_SCREENSHOT_BYTES - 1] = 0x7f;

    const std::span<const std::uint8_t> at_limit(buffer.data(), MAX_SCREENSHOT_BYTES);
    const Bytes rgba = test::converted_rgba(at_limit, WIDTH, 4096, STRIDE, RGBA8888);
    ASSERT_EQ(rgba.size(), MAX_SCREENSHOT_BYTES);
    EXPECT_EQ(rgba.back(), 0x7f);

    // 4097 rows exceed the limit by one row and fail with the general dimensions message, not the
    // overflow one.
    EXPECT_EQ(error_of(buffer, WIDTH, 4097, STRIDE, RGBA8888),
              "Invalid or oversized screenshot dimensions");
}

// A frame of several MB is converted in parts on several threads: every row must still land
// in its place. Each row converted on its own is the reference.
TEST(ConversionTest, LargeFramesKeepEveryRowInPlace) {
    // The row index term in the fill pattern below makes rows differ, so a row written to the
    // wrong place changes the result.
    constexpr std::uint64_t WIDTH = 701;
    constexpr std::uint64_t HEIGHT = 1103;
    constexpr std::uint64_t STRIDE = WIDTH * 4 + 12;
    Bytes buffer(STRIDE * HEIGHT);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<std::uint8_t>(i * 131 + i / STRIDE);
    }
    Bytes expected;
    for (std::uint64_t row = 0; row < HEIGHT; ++row) {
        // Each row is converted alone, as a one-row frame whose buffer is exactly one stride long.
        const Bytes one = test::converted_rgba({buffer.data() + row * STRIDE, STRIDE}, WIDTH, 1,
                                               STRIDE, ARGB32_PREMULTIPLIED);
        expected.insert(expected.end(), one.begin(), one.end());
    }

    EXPECT_EQ(test::converted_rgba(buffer, WIDTH, HEIGHT, STRIDE, ARGB32_PREMULTIPLIED), expected);
    // convert_screenshot_frame must give the same bytes, and with one extra row over an unchanged
    // buffer it applies the same size check.
    const FrameBuffer frame =
        convert_screenshot_frame(buffer, WIDTH, HEIGHT, STRIDE, ARGB32_PREMULTIPLIED);
    EXPECT_TRUE(std::ranges::equal(frame.bytes(), expected));
    EXPECT_EQ(test::failure_of([&] {
                  convert_screenshot_frame(buffer, WIDTH, HEIGHT + 1, STRIDE, ARGB32_PREMULTIPLIED);
              }),
              "Invalid or oversized screenshot dimensions");
}

TEST(ConversionTest, UnpremultiplyIsExactForEveryColourAndAlpha) {
    // Row y has colour y and alpha (x + y) mod 256, so every (colour, alpha) pair occurs and an
    // opaque pixel sits at every place within a row's groups of pixels. Green and blue are
    // scrambled so that a swapped channel shows.
    auto green_of = [](unsigned c) { return 255 - c; };
    auto blue_of = [](unsigned c) { return (c * 7 + 3) & 0xff; };
    // Reference formula: adding a / 2 before dividing rounds to nearest, the result clamps at 255,
    // and alpha 0 gives 0, e.g. c = 1, a = 3 gives (255 + 1) / 3 = 85.
    auto unpremultiply = [](unsigned c, unsigned a) {
        return a == 0 ? 0U : std::min(255U, (c * 255 + a / 2) / a);
    };
    Bytes argb(256 * 256 * 4);
    Bytes rgba(256 * 256 * 4);
    Bytes expected(256 * 256 * 4);
    for (unsigned y = 0; y < 256; ++y) {
        for (unsigned x = 0; x < 256; ++x) {
            const std::size_t i = (y * 256 + x) * 4;
            const unsigned r = y;
            const unsigned g = green_of(y);
            const unsigned b = blue_of(y);
            // Within row y, alpha takes all 256 values, so all 65536 colour and alpha pairs occur;
            // the opaque pixel sits at x = 255 - y and moves across the row's groups.
            const unsigned a = (x + y) & 0xff;
            // ARGB is stored B G R A, as a little-endian word, and RGBA as R G B A; both must
            // convert to the same expected bytes.
            argb[i] = b, argb[i + 1] = g, argb[i + 2] = r, argb[i + 3] = a;
            rgba[i] = r, rgba[i + 1] = g, rgba[i + 2] = b, rgba[i + 3] = a;
            expected[i] = unpremultiply(r, a);
            expected[i + 1] = unpremultiply(g, a);
            expected[i + 2] = unpremultiply(b, a);
            expected[i + 3] = a;
        }
    }
    EXPECT_EQ(test::converted_rgba(argb, 256, 256, 1024, ARGB32_PREMULTIPLIED), expected);
    EXPECT_EQ(test::converted_rgba(rgba, 256, 256, 1024, RGBA8888_PREMULTIPLIED), expected);
}

struct RejectionCase {
    const char* name;
    // Size of a zero-filled buffer; only the geometry and format decide the outcome.
    std::size_t buffer_size;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t stride;
    std::uint32_t format;
    const char* message;
};

void PrintTo(const RejectionCase& c, std::ostream* out) { *out << c.name; }

class RejectionTest : public testing::TestWithParam<RejectionCase> {};

TEST_P(RejectionTest, ThrowsCommandError) {
    const RejectionCase& c = GetParam();
    EXPECT_EQ(error_of(Bytes(c.buffer_size), c.width, c.height, c.stride, c.format), c.message);
}

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr const char* BAD_DIMENSIONS = "Invalid or oversized screenshot dimensions";
constexpr const char* TOO_LARGE_TO_MULTIPLY = "Invalid screenshot dimensions";
constexpr const char* BAD_FORMAT = "Unsupported KDE screenshot pixel format";

// In "StrideTimesHeightOverflows", 2^63 * 2 = 2^64 wraps to 0, equal to the empty buffer, so the
// overflow must be detected and reported with its own message.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RejectionTest,
    testing::Values(
        RejectionCase{"ZeroWidth", 4, 0, 1, 4, RGBA8888, BAD_DIMENSIONS},
        RejectionCase{"ZeroHeight", 0, 1, 0, 4, RGBA8888, BAD_DIMENSIONS},
        RejectionCase{"StrideShorterThanRow", 7, 2, 1, 7, RGBA8888, BAD_DIMENSIONS},
        // 4 * width wraps to 4: the stride check must not multiply.
        RejectionCase{"RowSizeOverflows", 4, (U64_MAX >> 2) + 2, 1, 4, RGBA8888, BAD_DIMENSIONS},
        RejectionCase{"BufferShort", 7, 1, 2, 4, RGBA8888, BAD_DIMENSIONS},
        RejectionCase{"BufferLong", 9, 1, 2, 4, RGBA8888, BAD_DIMENSIONS},
        RejectionCase{"UnknownFormat", 4, 1, 1, 4, 16, BAD_FORMAT},
        RejectionCase{"StrideTimesHeightOverflows", 0, 1, 2, (U64_MAX >> 1) + 1, RGBA8888,
                      TOO_LARGE_TO_MULTIPLY},
        // The order of the checks decides the message when several fail.
        RejectionCase{"OverflowBeforeFormat", 0, 1, 2, U64_MAX, 16, TOO_LARGE_TO_MULTIPLY},
        RejectionCase{"DimensionsBeforeFormat", 4, 0, 1, 4, 16, BAD_DIMENSIONS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
