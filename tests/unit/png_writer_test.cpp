/*
 * Tests the PNG writer by encoding generated RGBA buffers through a temporary file's descriptor
 * and checking the result two ways. First, it decodes the output with libpng's simplified API and
 * compares the pixels. Second, it walks the raw chunk list to check chunk order, IHDR fields,
 * CRCs, the zlib header and trailing Adler-32, and each row's filter byte. For banded encoding,
 * the filter byte of every row must match an independent reimplementation of PNG's adaptive filter
 * choice. Failure tests pass descriptors that cannot be written, or cap the file size, and expect
 * a CommandError carrying the system message, with the descriptor still open and the thread count
 * restored.
 */
#include "main/png_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/command_error.hpp"
#include "support/thread_count.hpp"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Creates a unique file under gtest's temporary directory and owns both its descriptor and its
// name; the destructor closes and unlinks it, and copying is deleted so the descriptor is never
// closed twice.
class TempFile {
  public:
    TempFile() : path_(testing::TempDir() + "ostrel_png_XXXXXX") {
        // mkstemp rewrites the trailing XXXXXX in place, which is why path_ is a mutable string
        // passed through data(); afterwards path_ holds the real name that contents() and the
        // failure tests reopen.
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) {
            throw std::runtime_error("mkstemp failed");
        }
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Reopens the file by path instead of reading through fd_, so the offset the writer left on
    // fd_ does not matter and everything written through it is seen.
    Bytes contents() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// Owns a descriptor from one of the open_* helpers; a negative result from a failed open is kept
// but never closed, and the tests assert on it instead.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// fcntl with F_GETFD fails with -1 on a closed descriptor, so this tells whether the writer closed
// the descriptor it was handed.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Fully transparent, translucent and opaque pixels mixed, so that any alpha handling shows.
Bytes test_image(std::uint32_t width, std::uint32_t height) {
    Bytes rgba;
    rgba.reserve(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            rgba.push_back(static_cast<std::uint8_t>(x * 37 + y));
            rgba.push_back(static_cast<std::uint8_t>((y * 53) ^ x));
            rgba.push_back(static_cast<std::uint8_t>(x * y));
            // kind cycles 0, 1, 2 along both axes, giving alpha 0, 255, or a varying value; for
            // example x=2, y=0 gives kind 2 and alpha 2*11+1 = 23, while x=1, y=0 gives kind 1 and
            // alpha 255.
            const std::uint32_t kind = (x + 2 * y) % 3;
            rgba.push_back(kind == 0 ? 0 : kind == 1 ? 255 : static_cast<std::uint8_t>(x * 11 + 1));
        }
    }
    return rgba;
}

// Reads four bytes as a big-endian value, the order PNG uses for lengths, dimensions and CRCs; for
// example 00 00 01 2C gives 300. at() throws rather than reading past the buffer.
std::uint32_t read_u32_be(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} << 24 | std::uint32_t{bytes.at(at + 1)} << 16 |
           std::uint32_t{bytes.at(at + 2)} << 8 | std::uint32_t{bytes.at(at + 3)};
}

struct Chunk {
    std::string type;
    Bytes data;
};

// Splits a PNG into chunks after checking the 8-byte signature. Each chunk is a 4-byte length, a
// 4-byte type, the data and a 4-byte CRC, hence the 12 extra bytes per chunk. CRCs are not checked
// here; idat_stream does that.
std::vector<Chunk> read_chunks(const Bytes& file) {
    constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(file.size() >= 8 &&
                std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), file.begin()));
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    // Fewer than 12 remaining bytes cannot hold a chunk, so the loop stops and the check after it
    // reports the leftover bytes.
    while (at + 12 <= file.size()) {
        const std::uint32_t length = read_u32_be(file, at);
        // A length reaching past the end is reported once and stops the walk, which leaves at
        // short of the file size, so the final check fails as well.
        if (at + 12 + length > file.size()) {
            ADD_FAILURE() << "chunk runs past the end of the file";
            break;
        }
        const auto data = file.begin() + static_cast<std::ptrdiff_t>(at + 8);
        // The type is the four bytes between the length and the data, kept as a string so tests
        // can compare it with "IHDR", "IDAT" or "IEND".
        chunks.push_back({std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4), data),
                          Bytes(data, data + length)});
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last chunk";
    return chunks;
}

// Decodes in memory and converts to 8-bit RGBA whatever the stored format, so the result compares
// byte for byte with the input buffer. width and height are written only on success; on failure it
// records libpng's message and returns an empty buffer.
Bytes decode_rgba(const Bytes& file, std::uint32_t& width, std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << image.message;
        return {};
    }
    // The format must be set before PNG_IMAGE_SIZE because the buffer size depends on it; a 3x2
    // image in RGBA needs 3*2*4 = 24 bytes.
    image.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    // A null background and colormap, with a row stride of 0, ask for tightly packed rows.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << image.message;
        return {};
    }
    width = image.width;
    height = image.height;
    return pixels;
}

struct ImageCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
};

// Makes gtest print the case name in failure output instead of the struct's raw bytes.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class PngRoundTripTest : public testing::TestWithParam<ImageCase> {};

TEST_P(PngRoundTripTest, DecodesToTheSamePixels) {
    const ImageCase& c = GetParam();
    const Bytes rgba = test_image(c.width, c.height);
    const TempFile file;
    write_png(file.fd(), rgba, c.width, c.height);
    // The writer must leave the caller's descriptor open, because the caller still owns it.
    EXPECT_TRUE(is_open(file.fd()));

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const Bytes decoded = decode_rgba(file.contents(), width, height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(decoded, rgba);
}

TEST_P(PngRoundTripTest, WritesOnlyHeaderDataAndEnd) {
    const ImageCase& c = GetParam();
    const TempFile file;
    write_png(file.fd(), test_image(c.width, c.height), c.width, c.height);

    const std::vector<Chunk> chunks = read_chunks(file.contents());
    // At least one IDAT must sit between IHDR and IEND; the loop below rejects any other chunk
    // type in between.
    ASSERT_GE(chunks.size(), 3U);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].type, "IDAT") << "chunk " << i;
    }

    const Bytes& header = chunks.front().data;
    ASSERT_EQ(header.size(), 13U);
    EXPECT_EQ(read_u32_be(header, 0), c.width);
    EXPECT_EQ(read_u32_be(header, 4), c.height);
    // By the PNG definition, bit depth 8 with colour type 6 is 8 bits per channel RGBA.
    EXPECT_EQ(header[8], 8) << "bit depth";
    EXPECT_EQ(header[9], 6) << "colour type";
    EXPECT_EQ(header[10], 0) << "compression method";
    EXPECT_EQ(header[11], 0) << "filter method";
    EXPECT_EQ(header[12], 0) << "interlace method";

    // zlib records the level class in its header: 2 is the default level, 6.
    const Bytes& first_data = chunks[1].data;
    ASSERT_GE(first_data.size(), 2U);
    EXPECT_EQ(first_data[1] >> 6, 2) << "compression level class";
}

// Decompresses all IDAT data together and reads the filter-type byte that leads each row; types 1
// to 4 are Sub, Up, Average and Paeth, so None (0) fails the check.
TEST_P(PngRoundTripTest, FiltersEveryRowWithAPredictingFilter) {
    const ImageCase& c = GetParam();
    // On a blank image every filter ties with leaving the row unfiltered.
    for (const Bytes& rgba :
         {test_image(c.width, c.height), Bytes(std::size_t{4} * c.width * c.height, 0)}) {
        const TempFile file;
        write_png(file.fd(), rgba, c.width, c.height);
        Bytes compressed;
        for (const Chunk& chunk : read_chunks(file.contents())) {
            if (chunk.type == "IDAT") {
                compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
            }
        }
        // Each filtered row is one filter byte plus 4 bytes per pixel; width 37 gives 149 bytes.
        const std::size_t row_bytes = 1 + std::size_t{4} * c.width;
        Bytes filtered(row_bytes * c.height);
        // uncompress takes the buffer capacity in size and returns the bytes actually produced, so
        // the equality check below catches a short stream.
        uLongf size = filtered.size();
        ASSERT_EQ(uncompress(filtered.data(), &size, compressed.data(), compressed.size()), Z_OK);
        ASSERT_EQ(size, filtered.size());
        // A predicting filter even where a single pixel leaves nothing to predict from.
        const int lowest = 1;
        for (std::uint32_t row = 0; row < c.height; ++row) {
            const int filter = filtered[row * row_bytes];
            EXPECT_TRUE(filter >= lowest && filter <= 4) << "row " << row << " filter " << filter;
        }
    }
}

// The cases cover a single pixel, odd sizes, a single row and a single column of 1000 pixels, and
// a 192x144 image of 110592 RGBA bytes. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Images, PngRoundTripTest,
                         testing::Values(ImageCase{"OnePixel", 1, 1}, ImageCase{"Small", 3, 2},
                                         ImageCase{"OddSize", 37, 19},
                                         ImageCase{"OneWideRow", 1000, 1},
                                         ImageCase{"OneTallColumn", 1, 1000},
                                         ImageCase{"ManyDataChunks", 192, 144}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Encoding in bands

// The zlib stream of all IDAT chunks, after checking that every chunk's CRC is right.
Bytes idat_stream(const Bytes& file) {
    Bytes stream;
    std::size_t at = 8;
    for (const Chunk& chunk : read_chunks(file)) {
        // at tracks each chunk's start on its own, advancing by 12 plus the data size just as
        // read_chunks does, so the stored CRC is found right after the type and data.
        const std::uint32_t stored = read_u32_be(file, at + 8 + chunk.data.size());
        // PNG's CRC covers the type and data but not the length; zlib's crc32 chained from 0
        // starts from its initial value.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
        // A chunk with no data, such as IEND, skips the second call, so its CRC covers the type
        // alone.
        if (!chunk.data.empty()) {
            crc = crc32(crc, chunk.data.data(), static_cast<uInt>(chunk.data.size()));
        }
        EXPECT_EQ(stored, crc) << chunk.type << " chunk at byte " << at;
        if (chunk.type == "IDAT") {
            stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
        }
        at += 12 + chunk.data.size();
    }
    return stream;
}

// The filter PNG's adaptive rule picks for a row, worked out byte by byte from the PNG
// definitions: of Sub, Up, Average and Paeth the one whose bytes, read as signed, have the
// smallest sum of magnitudes; the earlier one on a tie.
int adaptive_filter(const Bytes& rgba, std::size_t row_bytes, std::size_t row) {
    // Here row_bytes counts pixel bytes only, with no filter byte, so at(r, i) indexes the
    // unfiltered RGBA directly.
    auto at = [&](std::size_t r, std::size_t i) { return int{rgba[r * row_bytes + i]}; };
    long sums[4] = {};
    for (std::size_t i = 0; i < row_bytes; ++i) {
        const int x = at(row, i);
        // With 4 bytes per pixel, a is the same channel one pixel to the left, b the byte above
        // and c the byte above-left; each is 0 outside the image, as PNG defines for the first row
        // and column.
        const int a = i >= 4 ? at(row, i - 4) : 0;
        const int b = row > 0 ? at(row - 1, i) : 0;
        const int c = row > 0 && i >= 4 ? at(row - 1, i - 4) : 0;
        const int p = a + b - c;
        const int pa = std::abs(p - a);
        const int pb = std::abs(p - b);
        const int pc = std::abs(p - c);
        // Paeth picks whichever of a, b, c is closest to a+b-c, preferring a, then b, on ties; for
        // a=10, b=20, c=15 it gets p=15, pa=5, pb=5, pc=0 and picks c.
        const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        const int predictions[4] = {a, b, (a + b) / 2, paeth};
        for (int f = 0; f < 4; ++f) {
            // The residual is taken mod 256 and read as signed, so near misses on both sides cost
            // little: x=5 predicted 250 gives byte 11, x=250 predicted 5 gives byte 245, read as
            // -11; both add 11.
            const auto value =
                static_cast<std::int8_t>(static_cast<std::uint8_t>(x - predictions[f]));
            sums[f] += std::abs(int{value});
        }
    }
    // A strict less-than keeps the earlier filter on a tie, giving Sub < Up < Average < Paeth
    // priority; None is never a candidate.
    int best = 0;
    for (int f = 1; f < 4; ++f) {
        if (sums[f] < sums[best]) {
            best = f;
        }
    }
    // Shifts the index 0..3 to the PNG filter type numbers 1..4.
    return best + 1;
}

// Rows of every kind a screen holds, so that each of the four filters wins somewhere: smooth
// horizontal ramps (Sub), rows repeating the one above (Up), planes sloping both ways
// (Paeth), the mean of left and above (Average), and noisy rows.
Bytes mixed_image(std::uint32_t width, std::uint32_t height) {
    // Bands of 3 rows cycle through five patterns every 15 rows: rows 0 to 2 are ramps, 3 to 5
    // copy the row above, 6 to 8 are planes, 9 to 11 average left and above, and 12 to 14 are
    // noise.
    Bytes rgba = test_image(width, height);
    std::uint32_t seed = 7;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rgba.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = row + std::size_t{x} * 4;
            // above is null only on row 0, which always falls in the ramp case, so the cases that
            // read it still guard against null.
            const std::uint8_t* above = y > 0 ? p - std::size_t{width} * 4 : nullptr;
            switch (y / 3 % 5) {
                case 0:
                    p[0] = static_cast<std::uint8_t>(x * 3);
                    p[1] = static_cast<std::uint8_t>(x * 5 + y * 40);
                    p[2] = static_cast<std::uint8_t>(200 - x);
                    p[3] = 255;
                    break;
                case 1:
                    // The row above has already been rewritten in this pass, so the copy repeats
                    // its final values.
                    if (above != nullptr) {
                        std::copy(above, above + 4, p);
                    }
                    break;
                case 2:
                    for (int k = 0; k < 4; ++k) {
                        p[k] = static_cast<std::uint8_t>(x * (k + 1) + y * (5 - k));
                    }
                    break;
                case 3:
                    for (int k = 0; k < 4; ++k) {
                        // p[k - 4] is the pixel just written to the left in this same row.
                        const int left = x > 0 ? p[k - 4] : 0;
                        p[k] = static_cast<std::uint8_t>((left + (above ? above[k] : 0)) / 2);
                    }
                    break;
                default:
                    // A linear congruential step runs once per noisy pixel, so the image is the
                    // same on every run. seed >> 30 selects one channel, 0 to 3, to overwrite, and
                    // the other three keep their test_image values.
                    seed = seed * 1664525 + 1013904223;
                    p[seed >> 30] = static_cast<std::uint8_t>(seed >> 8);
                    break;
            }
        }
    }
    return rgba;
}

struct BandCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t bands;
};

void PrintTo(const BandCase& c, std::ostream* out) { *out << c.name; }

class PngBandTest : public testing::TestWithParam<BandCase> {
  protected:
    Bytes encode(const Bytes& rgba) {
        const BandCase& c = GetParam();
        const TempFile file;
        // Writes with the band count of the current parameter; the file is read back before the
        // TempFile goes out of scope and is deleted.
        write_png_in_bands(file.fd(), rgba, c.width, c.height, c.bands);
        return file.contents();
    }
};

TEST_P(PngBandTest, DecodesToTheSamePixels) {
    const BandCase& c = GetParam();
    const Bytes rgba = mixed_image(c.width, c.height);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const Bytes decoded = decode_rgba(encode(rgba), width, height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(decoded, rgba);
}

// Checks that the bands join into one zlib stream rather than several: a single header, a single
// Adler-32 over all rows, and filters chosen as if the image were never split.
TEST_P(PngBandTest, FormsOneLevel6StreamOfAdaptivelyFilteredRows) {
    const BandCase& c = GetParam();
    const Bytes rgba = mixed_image(c.width, c.height);
    const Bytes stream = idat_stream(encode(rgba));
    ASSERT_GE(stream.size(), 6U);
    // zlib requires the first two header bytes, read as a 16-bit value, to be a multiple of 31.
    EXPECT_EQ((stream[0] << 8 | stream[1]) % 31, 0) << "header check bits";
    EXPECT_EQ(stream[0] & 0x0f, 8) << "deflate";
    EXPECT_EQ(stream[1] >> 6, 2) << "level field of level 6";
    EXPECT_EQ(stream[1] & 0x20, 0) << "no preset dictionary";

    // inflate checks the Adler-32 at the end of the stream; it must also be the last 4 bytes.
    const std::size_t row_bytes = std::size_t{4} * c.width;
    Bytes filtered((row_bytes + 1) * c.height);
    uLongf size = filtered.size();
    ASSERT_EQ(uncompress(filtered.data(), &size, stream.data(), stream.size()), Z_OK);
    ASSERT_EQ(size, filtered.size());
    // adler32(0, nullptr, 0) returns the checksum's initial value; the checksum is stored
    // big-endian in the stream's last 4 bytes.
    EXPECT_EQ(read_u32_be(stream, stream.size() - 4),
              adler32(adler32(0, nullptr, 0), filtered.data(), static_cast<uInt>(size)));

    // A row's expected filter depends on the real row above, so the first row of each band must be
    // filtered against the last row of the band before it.
    for (std::size_t row = 0; row < c.height; ++row) {
        EXPECT_EQ(filtered[row * (row_bytes + 1)], adaptive_filter(rgba, row_bytes, row))
            << "row " << row;
    }
}

// Each case names the band count passed to write_png_in_bands; MoreBandsThanRows asks for 8 bands
// on a 3-row image.
INSTANTIATE_TEST_SUITE_P(
    Bands, PngBandTest,
    testing::Values(BandCase{"OneBand", 37, 40, 1}, BandCase{"TwoBands", 37, 40, 2},
                    // Bands longer than deflate's window, which reaches back into the band before.
                    BandCase{"ThreeLongBands", 300, 120, 3},
                    // Bands shorter than the window, which reaches back over several of them.
                    BandCase{"SevenShortBands", 37, 40, 7}, BandCase{"MoreBandsThanRows", 37, 3, 8},
                    BandCase{"OneColumn", 1, 1000, 5}, BandCase{"OneRow", 1000, 1, 4},
                    BandCase{"OnePixel", 1, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards the fixture: if mixed_image stopped making all four filters win somewhere, the per-row
// check above would no longer exercise every filter.
TEST(PngBandTest, TestImageMakesEveryFilterWin) {
    const Bytes rgba = mixed_image(37, 40);
    std::set<int> filters;
    for (std::size_t row = 0; row < 40; ++row) {
        // 37 pixels of 4 bytes give 148 bytes per row.
        filters.insert(adaptive_filter(rgba, 37 * 4, row));
    }
    EXPECT_EQ(filters, (std::set<int>{1, 2, 3, 4}));
}

struct FailureCase {
    const char* name;
    // Opens the fd to write into; a temporary file's path is at hand for those that need one.
    int (*open_fd)(const std::string& temp_path);
    std::uint32_t width;
    std::uint32_t height;
    // Kept separate from width and height so that cases can pass a buffer that does not match the
    // image size.
    std::size_t buffer_size;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PngFailureTest : public testing::TestWithParam<FailureCase> {};

// Only CommandError is caught, and its message must match exactly; any other exception escapes and
// fails the test.
TEST_P(PngFailureTest, ThrowsCommandErrorAndLeavesFdOpen) {
    const FailureCase& c = GetParam();
    const TempFile file;
    const Fd fd(c.open_fd(file.path()));
    ASSERT_GE(fd.get(), 0);
    try {
        write_png(fd.get(), Bytes(c.buffer_size, 0x80), c.width, c.height);
        ADD_FAILURE() << "no error";
    } catch (const CommandError& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_TRUE(is_open(fd.get()));
}

// Writes to /dev/full fail with ENOSPC, which gives the disk-full message without filling a real
// disk.
int open_full_device(const std::string&) { return open("/dev/full", O_WRONLY | O_CLOEXEC); }
// The temporary file opened read-only makes every write fail with EBADF.
int open_read_only(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int open_writable(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CLOEXEC); }

// A 2x2 image needs 2*2*4 = 16 bytes, so 15 and 17 are one short and one long. ZeroWidth passes 0
// bytes, matching 0*2*4, so its expected error is the header one rather than the size mismatch.
INSTANTIATE_TEST_SUITE_P(
    Failures, PngFailureTest,
    testing::Values(FailureCase{"DiskFull", open_full_device, 64, 64, 64 * 64 * 4,
                                "No space left on device (os error 28)"},
                    FailureCase{"NotWritable", open_read_only, 2, 2, 16,
                                "Bad file descriptor (os error 9)"},
                    FailureCase{"ZeroWidth", open_writable, 0, 2, 0, "Invalid IHDR data"},
                    FailureCase{"BufferTooShort", open_writable, 2, 2, 15,
                                "PNG pixel buffer does not match the image size"},
                    FailureCase{"BufferTooLong", open_writable, 2, 2, 17,
                                "PNG pixel buffer does not match the image size"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lets the file grow to `bytes` and no further: a disk that fills up part way through.
class FileSizeLimit {
  public:
    // Only the soft limit is lowered, and the hard maximum is kept, so the destructor can raise
    // the limit back without privilege.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Past the limit a write fails with EFBIG; the signal that comes with it would end us.
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit and the SIGXFSZ handler saved in the constructor.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

struct FailingWriteCase {
    const char* name;
    int (*open_fd)(const std::string& temp_path);
    // 0 means no limit; any other value is the largest size, in bytes, the file may reach.
    rlim_t file_size_limit;  // 0: none
    const char* message;
};

void PrintTo(const FailingWriteCase& c, std::ostream* out) { *out << c.name; }

class PngFailingWriteTest : public testing::TestWithParam<FailingWriteCase> {};

// Runs a banded write of a 512x512 image in 6 bands into a descriptor that fails part way, then
// checks the error message and that every thread the write started is gone.
TEST_P(PngFailingWriteTest, FailsWithTheSystemErrorAndNoThreadLeft) {
    const FailingWriteCase& c = GetParam();
    // 512*512*4 = 1048576 bytes of RGBA.
    const Bytes rgba = mixed_image(512, 512);
    const TempFile file;
    const Fd fd(c.open_fd(file.path()));
    ASSERT_GE(fd.get(), 0);
    {
        // A sanitizer's runtime starts a helper thread of its own along with the process's
        // first thread; a successful run first leaves only our threads to count.
        const TempFile scratch;
        write_png_in_bands(scratch.fd(), rgba, 512, 512, 6);
    }
    const std::size_t threads_before = test::thread_count(::getpid());
    try {
        // Held in an optional so the limit exists only inside the try block; it is lifted as the
        // block unwinds, before the catch runs and before threads are counted.
        std::optional<FileSizeLimit> limit;
        if (c.file_size_limit != 0) {
            limit.emplace(c.file_size_limit);
        }
        write_png_in_bands(fd.get(), rgba, 512, 512, 6);
        ADD_FAILURE() << "no error";
    } catch (const CommandError& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
    // A joined thread can stay listed for a moment while the kernel lets it go; on a busy
    // machine that moment can be long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 seconds, then checks once more so a failure reports the final count.
    while (test::thread_count(::getpid()) != threads_before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(test::thread_count(::getpid()), threads_before);
}

// FullAfterTheHeader lets the file reach only 100 bytes, so writing fails with EFBIG after some
// output has already gone out.
INSTANTIATE_TEST_SUITE_P(Failures, PngFailingWriteTest,
                         testing::Values(FailingWriteCase{"DiskFull", open_full_device, 0,
                                                          "No space left on device (os error 28)"},
                                         FailingWriteCase{"NotWritable", open_read_only, 0,
                                                          "Bad file descriptor (os error 9)"},
                                         FailingWriteCase{"FullAfterTheHeader", open_writable, 100,
                                                          "File too large (os error 27)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
