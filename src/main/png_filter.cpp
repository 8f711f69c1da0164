/*
 * Turns rows of 8-bit RGBA into PNG's filtered form: choose scores Sub, Up, Average and Paeth on a
 * row and keeps the cheapest, and apply writes a row's bytes with the filter chosen. Both run a
 * scalar path for the first pixel and the leftover tail, and a 16-byte vector path between, since
 * a vector block also loads the pixel to its left. The HAS_PRIOR template argument fixes at
 * compile time whether the row above is read or taken as zeros. FilteredImage::read joins them
 * into PNG's stream of a type byte per row followed by that row filtered, choosing each row's
 * filter once while its pieces are read in order.
 */
#include "main/png_filter.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ostrel {
namespace {

constexpr std::size_t BYTES_PER_PIXEL = 4;

// Each distance is that of the estimate a + b - c from one neighbour, so |b - c| is its distance
// from left; e.g. a=10, b=20, c=15 gives 5, 5 and 0, and upper_left wins.
std::uint8_t paeth_predictor(int left, int above, int upper_left) {
    const int distance_left = std::abs(above - upper_left);
    const int distance_above = std::abs(left - upper_left);
    const int distance_upper_left = std::abs(left + above - 2 * upper_left);
    if (distance_left <= distance_above && distance_left <= distance_upper_left) {
        return static_cast<std::uint8_t>(left);
    }
    return static_cast<std::uint8_t>(distance_above <= distance_upper_left ? above : upper_left);
}

// The magnitude of a byte read as a signed value.
std::uint32_t signed_magnitude(std::uint8_t value) { return value < 128 ? value : 256 - value; }

// Neighbours of byte i: left (a), above (b) and upper left (c); zero outside the image.
struct Neighbours {
    std::uint8_t a;
    std::uint8_t b;
    std::uint8_t c;
};

inline Neighbours neighbours(const std::uint8_t* row, const std::uint8_t* prior, std::size_t i) {
    // The first pixel's bytes have no left neighbour, and PNG takes it as zero.
    const bool has_left = i >= BYTES_PER_PIXEL;
    return {has_left ? row[i - BYTES_PER_PIXEL] : std::uint8_t{0},
            prior != nullptr ? prior[i] : std::uint8_t{0},
            prior != nullptr && has_left ? prior[i - BYTES_PER_PIXEL] : std::uint8_t{0}};
}

inline std::uint8_t filtered_byte(PngFilter filter, std::uint8_t x, Neighbours n) {
    switch (filter) {
        case PngFilter::Sub:
            return static_cast<std::uint8_t>(x - n.a);
        case PngFilter::Up:
            return static_cast<std::uint8_t>(x - n.b);
        case PngFilter::Average:
            // The sum is done in int, so a=255, b=255 gives 255 rather than wrapping.
            return static_cast<std::uint8_t>(x - ((n.a + n.b) >> 1));
        case PngFilter::Paeth:
            return static_cast<std::uint8_t>(x - paeth_predictor(n.a, n.b, n.c));
        case PngFilter::None:
            break;
    }
    return x;
}

// Sixteen bytes at a time in a portable vector type that the compiler maps onto the target's
// SIMD registers. Everything stays in 8-bit lanes; comparisons give lanes of all ones or zeros.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Counts8 = std::uint16_t __attribute__((vector_size(16)));
constexpr std::size_t BLOCK = sizeof(Bytes16);

inline Bytes16 load(const std::uint8_t* at) {
    Bytes16 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline void store(std::uint8_t* at, Bytes16 value) { std::memcpy(at, &value, sizeof value); }

// Vector comparisons give signed lanes of 0 or -1; reinterpreting them as bytes gives masks of
// 0x00 or 0xff.
inline Bytes16 as_bytes(auto mask) { return reinterpret_cast<Bytes16>(mask); }
inline Bytes16 min_of(Bytes16 x, Bytes16 y) { return x < y ? x : y; }
inline Bytes16 max_of(Bytes16 x, Bytes16 y) { return x < y ? y : x; }
// Only correct with a mask whose lanes are all ones or all zeros, as comparisons give.
inline Bytes16 select(Bytes16 mask, Bytes16 if_set, Bytes16 if_clear) {
    return (mask & if_set) | (~mask & if_clear);
}

struct Block {
    Bytes16 x;
    Bytes16 a;
    Bytes16 b;
    Bytes16 c;
};

// The 16 bytes from i on, with their neighbours; i must be at least one pixel in.
template <bool HAS_PRIOR>
inline Block block_at(const std::uint8_t* row, const std::uint8_t* prior, std::size_t i) {
    // Reading i - 4 is why i must be at least one pixel in; without a prior row, b and c are zero
    // lanes.
    return {load(row + i), load(row + i - BYTES_PER_PIXEL), HAS_PRIOR ? load(prior + i) : Bytes16{},
            HAS_PRIOR ? load(prior + i - BYTES_PER_PIXEL) : Bytes16{}};
}

// The floor of (a + b) / 2 without passing 8 bits: a=3, b=4 gives 0 + 3 = 3; a=255, b=255 gives
// 255 + 0.
inline Bytes16 average_of(Block n) { return (n.a & n.b) + ((n.a ^ n.b) >> 1); }

// Paeth's third distance |a + b - 2c| can pass 255. It is only ever compared with the other
// two, which are at most 255, so saturating it at 255 changes no comparison and keeps every
// lane in 8 bits: it is the sum of the other two when b - c and a - c have the same sign, and
// their difference when not.
inline Bytes16 paeth_of(Block n) {
    const Bytes16 distance_left = max_of(n.b, n.c) - min_of(n.b, n.c);
    const Bytes16 distance_above = max_of(n.a, n.c) - min_of(n.a, n.c);
    // Equal masks mean both differences have the same sign; where b equals c either branch gives
    // |a - c|, so the tie is harmless.
    const Bytes16 same_sign = as_bytes((n.b < n.c) == (n.a < n.c));
    const Bytes16 sum = distance_left + distance_above;
    // A sum that wrapped is smaller than either addend: 200 + 100 wraps to 44 < 200, and the
    // all-ones mask turns it into 255.
    const Bytes16 saturated_sum = sum | as_bytes(sum < distance_left);
    const Bytes16 difference =
        max_of(distance_left, distance_above) - min_of(distance_left, distance_above);
    const Bytes16 distance_upper_left = select(same_sign, saturated_sum, difference);
    const Bytes16 left_is_closest =
        as_bytes(distance_left <= distance_above) & as_bytes(distance_left <= distance_upper_left);
    const Bytes16 above_is_closer = as_bytes(distance_above <= distance_upper_left);
    // The order of the tests keeps the scalar predictor's ties: left, then above, then upper left.
    return select(left_is_closest, n.a, select(above_is_closer, n.b, n.c));
}

inline Bytes16 filtered_block(PngFilter filter, Block n) {
    switch (filter) {
        case PngFilter::Sub:
            return n.x - n.a;
        case PngFilter::Up:
            return n.x - n.b;
        case PngFilter::Average:
            return n.x - average_of(n);
        case PngFilter::Paeth:
            return n.x - paeth_of(n);
        case PngFilter::None:
            break;
    }
    return n.x;
}

// The signed magnitudes of 16 bytes, summed pairwise into eight 16-bit lanes.
inline Counts8 signed_magnitudes(Bytes16 v) {
    // For a byte v, min(v, 256 - v) is its signed magnitude; the two bytes of each 16-bit lane are
    // then added as low byte plus high byte.
    const auto pairs = reinterpret_cast<Counts8>(min_of(v, -v));
    return (pairs & 0xff) + (pairs >> 8);
}

template <bool HAS_PRIOR>
PngFilter choose(const std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    // Indexed by filter type minus one (Sub first), which is why the result adds one.
    std::uint64_t sums[4] = {};
    auto add_byte = [&](std::size_t i) {
        const Neighbours n = neighbours(row, prior, i);
        sums[0] += signed_magnitude(filtered_byte(PngFilter::Sub, row[i], n));
        sums[1] += signed_magnitude(filtered_byte(PngFilter::Up, row[i], n));
        sums[2] += signed_magnitude(filtered_byte(PngFilter::Average, row[i], n));
        sums[3] += signed_magnitude(filtered_byte(PngFilter::Paeth, row[i], n));
    };
    std::size_t i = 0;
    // The first pixel goes byte by byte because block_at reads one pixel back.
    for (; i < std::min(row_bytes, BYTES_PER_PIXEL); ++i) {
        add_byte(i);
    }
    // A 16-bit lane takes two magnitudes of at most 128 per block: 255 blocks fit.
    constexpr std::size_t BLOCKS_PER_ROUND = 255;
    while (i + BLOCK <= row_bytes) {
        // Lanes restart each round; 255 blocks add at most 255 * 2 * 128 = 65280 to a lane, below
        // 65536.
        Counts8 lanes[4] = {};
        for (std::size_t round = 0; round < BLOCKS_PER_ROUND && i + BLOCK <= row_bytes;
             ++round, i += BLOCK) {
            const Block n = block_at<HAS_PRIOR>(row, prior, i);
            lanes[0] += signed_magnitudes(n.x - n.a);
            lanes[1] += signed_magnitudes(n.x - n.b);
            lanes[2] += signed_magnitudes(n.x - average_of(n));
            lanes[3] += signed_magnitudes(n.x - paeth_of(n));
        }
        for (std::size_t f = 0; f < 4; ++f) {
            for (std::size_t lane = 0; lane < BLOCK / 2; ++lane) {
                sums[f] += lanes[f][lane];
            }
        }
    }
    for (; i < row_bytes; ++i) {
        add_byte(i);
    }
    // Only a strictly smaller sum replaces the best, so ties keep the earliest filter.
    std::size_t best = 0;
    for (std::size_t candidate = 1; candidate < 4; ++candidate) {
        if (sums[candidate] < sums[best]) {
            best = candidate;
        }
    }
    return static_cast<PngFilter>(best + 1);
}

template <bool HAS_PRIOR>
void apply(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
           std::size_t end, std::uint8_t* out) {
    std::size_t i = begin;
    // begin may fall inside the row; out receives exactly end - begin bytes, and bytes still in
    // the first pixel take the scalar path.
    for (; i < end && i < BYTES_PER_PIXEL; ++i) {
        *out++ = filtered_byte(filter, row[i], neighbours(row, prior, i));
    }
    for (; i + BLOCK <= end; i += BLOCK, out += BLOCK) {
        store(out, filtered_block(filter, block_at<HAS_PRIOR>(row, prior, i)));
    }
    for (; i < end; ++i) {
        *out++ = filtered_byte(filter, row[i], neighbours(row, prior, i));
    }
}

}  // namespace

PngFilter choose_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    return prior != nullptr ? choose<true>(row, prior, row_bytes)
                            : choose<false>(row, prior, row_bytes);
}

void apply_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior,
                  std::size_t begin, std::size_t end, std::uint8_t* out) {
    if (prior != nullptr) {
        apply<true>(filter, row, prior, begin, end, out);
    } else {
        apply<false>(filter, row, prior, begin, end, out);
    }
}

FilteredImage::FilteredImage(const std::uint8_t* rgba, std::size_t row_bytes, std::size_t height)
    : rgba_(rgba), row_bytes_(row_bytes), height_(height) {}

void FilteredImage::read(std::uint64_t begin, std::size_t length, std::uint8_t* out) {
    // Each row in the stream is its type byte then row_bytes bytes; with row_bytes 8 the stride is
    // 9, and begin 10 is row 1, offset 1, its pixel byte 0.
    const std::uint64_t stride = row_bytes_ + 1;
    while (length > 0) {
        const auto row = static_cast<std::size_t>(begin / stride);
        auto offset = static_cast<std::size_t>(begin % stride);
        const std::uint8_t* pixels = rgba_ + row * row_bytes_;
        const std::uint8_t* prior = row == 0 ? nullptr : pixels - row_bytes_;
        // Choosing scans the whole row, so reading a row in order chooses once; a read that jumps
        // back to an earlier row chooses again, with the same result.
        if (row != chosen_row_) {
            chosen_filter_ = choose_filter(pixels, prior, row_bytes_);
            chosen_row_ = row;
        }
        std::size_t taken = 0;
        // Offset 0 is the type byte, written before the row's first pixel byte.
        if (offset == 0) {
            *out = static_cast<std::uint8_t>(chosen_filter_);
            taken = 1;
            offset = 1;
        }
        // A piece never passes the row's end; offset - 1 turns a stream offset into a pixel byte
        // index.
        const std::size_t piece = std::min<std::uint64_t>(length - taken, stride - offset);
        apply_filter(chosen_filter_, pixels, prior, offset - 1, offset - 1 + piece, out + taken);
        taken += piece;
        out += taken;
        length -= taken;
        begin += taken;
    }
}

}  // namespace ostrel
