#include "main/png_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "main/byte_vector.hpp"
#include "main/command_error.hpp"
#include "main/os_error.hpp"
#include "main/output.hpp"
#include "main/parallel.hpp"
#include "main/png_filter.hpp"

namespace ostrel {
namespace {

constexpr std::size_t BYTES_PER_PIXEL = 4;
constexpr int COMPRESSION_LEVEL = 6;
constexpr int WINDOW_BITS = 15;
constexpr std::size_t WINDOW_BYTES = std::size_t{1} << WINDOW_BITS;
constexpr int MEMORY_LEVEL = 8;
// A band's share of deflate's set-up and of the matches lost at its start stays well below a
// per cent from this size on.
constexpr std::size_t MIN_BAND_BYTES = 256 * 1024;
// Threads take bands as they finish the last, so with a few bands each the work evens out
// when some cores are slower or busy.
constexpr std::size_t BANDS_PER_THREAD = 4;
// Filtered bytes are handed to deflate in pieces of this size, small enough to stay in cache.
constexpr std::size_t PIECE_BYTES = 64 * 1024;
// A zlib stream header: deflate with a 32 KiB window, no preset dictionary, and the level
// field that zlib writes for level 6, its default.
constexpr std::array<std::uint8_t, 2> ZLIB_HEADER = {0x78, 0x9c};
constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// How zlib's failures read, in the words PNG encoders have always used for them.
std::string zlib_error_message(int code, const char* message) {
    if (message != nullptr) {
        return message;
    }
    switch (code) {
        case Z_MEM_ERROR:
            return "insufficient memory";
        case Z_STREAM_ERROR:
            return "bad parameters to zlib";
        case Z_VERSION_ERROR:
            return "unsupported zlib version";
        case Z_BUF_ERROR:
            return "truncated";
        default:
            return "unexpected zlib return code";
    }
}

class Deflater {
  public:
    Deflater() {
        // Z_FILTERED: the input is filtered rows, mostly small values.
        const int result = deflateInit2(&stream_, COMPRESSION_LEVEL, Z_DEFLATED, -WINDOW_BITS,
                                        MEMORY_LEVEL, Z_FILTERED);
        if (result != Z_OK) {
            throw CommandError(zlib_error_message(result, stream_.msg));
        }
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::size_t bound(std::uint64_t input) {
        return deflateBound(&stream_, static_cast<uLong>(input));
    }

    void set_dictionary(const std::uint8_t* bytes, std::size_t length) {
        check(deflateSetDictionary(&stream_, bytes, static_cast<uInt>(length)));
    }

    // Compresses the input into out after its first `used` bytes, growing it as needed; returns
    // the new count of used bytes.
    std::size_t deflate_into(const std::uint8_t* input, std::size_t length, int flush,
                             ByteVector& out, std::size_t used) {
        stream_.next_in = const_cast<std::uint8_t*>(input);
        stream_.avail_in = static_cast<uInt>(length);
        while (true) {
            if (used == out.size()) {
                out.resize(out.size() + out.size() / 2 + PIECE_BYTES);
            }
            stream_.next_out = out.data() + used;
            stream_.avail_out =
                static_cast<uInt>(std::min<std::size_t>(out.size() - used, UINT_MAX));
            const int result = ::deflate(&stream_, flush);
            used = static_cast<std::size_t>(stream_.next_out - out.data());
            if (result == Z_STREAM_END) {
                return used;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                check(result);
            }
            // Done once all input is taken and deflate had room to spare for what it holds.
            if (stream_.avail_in == 0 && stream_.avail_out != 0 && flush != Z_FINISH) {
                return used;
            }
        }
    }

  private:
    void check(int result) {
        if (result != Z_OK) {
            throw CommandError(zlib_error_message(result, stream_.msg));
        }
    }

    z_stream stream_{};
};

// One band's share of the zlib stream: its compressed bytes ending on a byte boundary (the
// last band's ending the stream), the Adler-32 of its uncompressed bytes, and the CRC of the
// IDAT chunk that carries it.
struct Band {
    std::size_t first_row = 0;
    std::size_t end_row = 0;
    ByteVector data;
    std::size_t size = 0;
    uLong adler = 1;
    std::uint64_t input_bytes = 0;
    uLong crc = 0;
};

constexpr char IDAT[] = "IDAT";

void encode_band(const std::uint8_t* rgba, std::size_t row_bytes, std::size_t height, Band& band,
                 bool first, bool last) {
    FilteredImage filtered(rgba, row_bytes, height);
    const std::uint64_t begin = filtered.row_start(band.first_row);
    const std::uint64_t end = filtered.row_start(band.end_row);
    band.input_bytes = end - begin;

    Deflater deflater;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(
        std::min<std::uint64_t>(PIECE_BYTES, std::max(band.input_bytes, std::uint64_t{1}))));
    if (begin > 0) {
        // Priming with the window of filtered bytes before the band lets matches reach back
        // across the band's start, as they would in one stream.
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW_BYTES, begin));
        std::vector<std::uint8_t> window(length);
        filtered.read(begin - length, length, window.data());
        deflater.set_dictionary(window.data(), length);
    }

    band.data.resize(deflater.bound(band.input_bytes) + ZLIB_HEADER.size() + 4);
    if (first) {
        std::copy(ZLIB_HEADER.begin(), ZLIB_HEADER.end(), band.data.begin());
        band.size = ZLIB_HEADER.size();
    }
    band.adler = adler32(0, nullptr, 0);
    for (std::uint64_t at = begin; at < end;) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
        filtered.read(at, length, piece.data());
        band.adler = adler32_z(band.adler, piece.data(), length);
        at += length;
        // A sync flush ends the band on a byte boundary, so the next band's bytes can follow.
        const int flush = at < end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        band.size = deflater.deflate_into(piece.data(), length, flush, band.data, band.size);
    }
    band.crc =
        crc32_z(crc32(0, reinterpret_cast<const Bytef*>(IDAT), 4), band.data.data(), band.size);
}

void put_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// A whole chunk with its length and CRC.
std::string chunk(std::string_view type, std::string_view data) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out.append(type).append(data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    // Only with bytes to add: given no buffer, zlib answers the initial value instead.
    if (!data.empty()) {
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
    }
    put_u32(out, static_cast<std::uint32_t>(crc));
    return out;
}

void write_or_throw(int fd, std::string_view bytes) {
    if (const int error = write_all(fd, bytes); error != 0) {
        throw CommandError(os_error_message(error));
    }
}

std::string file_header(std::uint32_t width, std::uint32_t height) {
    std::string header(SIGNATURE.begin(), SIGNATURE.end());
    std::string fields;
    put_u32(fields, width);
    put_u32(fields, height);
    // 8 bits per sample, colour type 6 (RGBA), deflate, adaptive filtering, not interlaced.
    fields.append({'\x08', '\x06', '\x00', '\x00', '\x00'});
    return header + chunk("IHDR", fields);
}

}  // namespace

std::size_t png_band_count(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t image_bytes = std::uint64_t{width} * height * BYTES_PER_PIXEL;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min<std::uint64_t>(image_bytes / MIN_BAND_BYTES,
                                                          BANDS_PER_THREAD * hardware_threads()),
                                  1, height));
}

void write_png(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width,
               std::uint32_t height) {
    write_png_in_bands(fd, rgba, width, height, png_band_count(width, height));
}

void write_png_in_bands(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width,
                        std::uint32_t height, std::size_t band_count) {
    const std::size_t row_bytes = std::size_t{width} * BYTES_PER_PIXEL;
    std::size_t image_bytes = 0;
    if (__builtin_mul_overflow(row_bytes, std::size_t{height}, &image_bytes) ||
        rgba.size() != image_bytes) {
        throw CommandError("PNG pixel buffer does not match the image size");
    }
    // PNG's limits on the header's fields.
    constexpr std::uint32_t MAX_DIMENSION = 0x7fffffff;
    if (width == 0 || height == 0 || width > MAX_DIMENSION || height > MAX_DIMENSION) {
        throw CommandError("Invalid IHDR data");
    }
    write_or_throw(fd, file_header(width, height));

    band_count = std::clamp<std::size_t>(band_count, 1, height);
    std::vector<Band> bands(band_count);
    for (std::size_t i = 0; i < band_count; ++i) {
        bands[i].first_row = height * i / band_count;
        bands[i].end_row = height * (i + 1) / band_count;
    }
    run_in_parallel(band_count, hardware_threads(), [&](std::size_t i) {
        encode_band(rgba.data(), row_bytes, height, bands[i], i == 0, i + 1 == band_count);
    });

    uLong adler = bands[0].adler;
    for (std::size_t i = 1; i < band_count; ++i) {
        adler = adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].input_bytes));
    }
    Band& last = bands.back();
    const std::array<std::uint8_t, 4> trailer = {
        static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
        static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
    last.data.resize(std::max(last.data.size(), last.size + trailer.size()));
    std::copy(trailer.begin(), trailer.end(),
              last.data.begin() + static_cast<std::ptrdiff_t>(last.size));
    last.size += trailer.size();
    last.crc = crc32(last.crc, trailer.data(), trailer.size());

    for (const Band& band : bands) {
        std::string head;
        put_u32(head, static_cast<std::uint32_t>(band.size));
        head.append(IDAT, 4);
        write_or_throw(fd, head);
        write_or_throw(fd, {reinterpret_cast<const char*>(band.data.data()), band.size});
        std::string tail;
        put_u32(tail, static_cast<std::uint32_t>(band.crc));
        write_or_throw(fd, tail);
    }
    write_or_throw(fd, chunk("IEND", {}));
}

}  // namespace ostrel
