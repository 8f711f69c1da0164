#include "main/png_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "main/command_error.hpp"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

class TempFile {
  public:
    TempFile() : path_(testing::TempDir() + "ostrel_png_XXXXXX") {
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

    Bytes contents() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
    int fd_ = -1;
};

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
            const std::uint32_t kind = (x + 2 * y) % 3;
            rgba.push_back(kind == 0 ? 0 : kind == 1 ? 255 : static_cast<std::uint8_t>(x * 11 + 1));
        }
    }
    return rgba;
}

std::uint32_t read_u32_be(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} << 24 | std::uint32_t{bytes.at(at + 1)} << 16 |
           std::uint32_t{bytes.at(at + 2)} << 8 | std::uint32_t{bytes.at(at + 3)};
}

struct Chunk {
    std::string type;
    Bytes data;
};

std::vector<Chunk> read_chunks(const Bytes& file) {
    constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(file.size() >= 8 &&
                std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), file.begin()));
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = read_u32_be(file, at);
        if (at + 12 + length > file.size()) {
            ADD_FAILURE() << "chunk runs past the end of the file";
            break;
        }
        const auto data = file.begin() + static_cast<std::ptrdiff_t>(at + 8);
        chunks.push_back({std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4), data),
                          Bytes(data, data + length)});
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last chunk";
    return chunks;
}

Bytes decode_rgba(const Bytes& file, std::uint32_t& width, std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(image));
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

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class PngRoundTripTest : public testing::TestWithParam<ImageCase> {};

TEST_P(PngRoundTripTest, DecodesToTheSamePixels) {
    const ImageCase& c = GetParam();
    const Bytes rgba = test_image(c.width, c.height);
    const TempFile file;
    write_png(file.fd(), rgba, c.width, c.height);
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
        const std::size_t row_bytes = 1 + std::size_t{4} * c.width;
        Bytes filtered(row_bytes * c.height);
        uLongf size = filtered.size();
        ASSERT_EQ(uncompress(filtered.data(), &size, compressed.data(), compressed.size()), Z_OK);
        ASSERT_EQ(size, filtered.size());
        // libpng has no predicting filter left for a single pixel.
        const int lowest = c.width == 1 && c.height == 1 ? 0 : 1;
        for (std::uint32_t row = 0; row < c.height; ++row) {
            const int filter = filtered[row * row_bytes];
            EXPECT_TRUE(filter >= lowest && filter <= 4) << "row " << row << " filter " << filter;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, PngRoundTripTest,
                         testing::Values(ImageCase{"OnePixel", 1, 1}, ImageCase{"Small", 3, 2},
                                         ImageCase{"OddSize", 37, 19},
                                         ImageCase{"OneWideRow", 1000, 1},
                                         ImageCase{"OneTallColumn", 1, 1000},
                                         ImageCase{"ManyDataChunks", 192, 144}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    // Opens the fd to write into; a temporary file's path is at hand for those that need one.
    int (*open_fd)(const std::string& temp_path);
    std::uint32_t width;
    std::uint32_t height;
    std::size_t buffer_size;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PngFailureTest : public testing::TestWithParam<FailureCase> {};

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

int open_full_device(const std::string&) { return open("/dev/full", O_WRONLY | O_CLOEXEC); }
int open_read_only(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int open_writable(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CLOEXEC); }

INSTANTIATE_TEST_SUITE_P(
    Failures, PngFailureTest,
    testing::Values(FailureCase{"DiskFull", open_full_device, 64, 64, 64 * 64 * 4,
                                "No space left on device (os error 28)"},
                    FailureCase{"NotWritable", open_read_only, 2, 2, 16,
                                "Bad file descriptor (os error 9)"},
                    FailureCase{"RejectedByLibpng", open_writable, 0, 2, 0, "Invalid IHDR data"},
                    FailureCase{"BufferTooShort", open_writable, 2, 2, 15,
                                "PNG pixel buffer does not match the image size"},
                    FailureCase{"BufferTooLong", open_writable, 2, 2, 17,
                                "PNG pixel buffer does not match the image size"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
