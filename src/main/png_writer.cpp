#include "main/png_writer.hpp"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "main/command_error.hpp"
#include "main/os_error.hpp"

namespace ostrel {
namespace {

constexpr int COMPRESSION_LEVEL = 6;

// Everything libpng's callbacks touch. Plain data only: the error callback leaves through
// longjmp, which must not skip a destructor.
struct EncoderState {
    int fd;
    int write_errno;
    char error_message[256];
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<EncoderState*>(png_get_error_ptr(png));
    std::snprintf(state->error_message, sizeof state->error_message, "%s", message);
    png_longjmp(png, 1);
}

// libpng's warnings are about what it chose to tolerate; the file is still written.
void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, std::size_t length) {
    auto* state = static_cast<EncoderState*>(png_get_io_ptr(png));
    while (length > 0) {
        const ssize_t written = ::write(state->fd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A regular file only writes nothing when it cannot take more.
            state->write_errno = written < 0 ? errno : ENOSPC;
            png_error(png, "write failed");
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Writes go straight to the fd, so there is nothing of ours to flush; without this callback
// libpng would take the fd for a FILE* and fflush it.
void on_png_flush(png_structp) {}

// Holds no object with a destructor, so that a longjmp out of libpng skips nothing.
// Returns false when libpng reported an error into the state.
bool encode(png_structp png, png_infop info, EncoderState* state, png_bytepp rows,
            std::uint32_t width, std::uint32_t height) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, state, on_png_write, on_png_flush);
    // The default limit of a million pixels a side is meant for untrusted input, not for
    // images we produce ourselves.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, COMPRESSION_LEVEL);
    // Every row takes the cheapest of the four predicting filters; unfiltered rows are never
    // chosen.
    png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

class PngWriteStruct {
  public:
    explicit PngWriteStruct(EncoderState* state)
        : png_(
              png_create_write_struct(PNG_LIBPNG_VER_STRING, state, on_png_error, on_png_warning)) {
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
        }
        if (png_ == nullptr || info_ == nullptr) {
            png_destroy_write_struct(&png_, &info_);
            throw CommandError("Out of memory while starting the PNG encoder");
        }
    }
    ~PngWriteStruct() { png_destroy_write_struct(&png_, &info_); }
    PngWriteStruct(const PngWriteStruct&) = delete;
    PngWriteStruct& operator=(const PngWriteStruct&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

  private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

void write_png(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width,
               std::uint32_t height) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    std::size_t image_bytes = 0;
    if (__builtin_mul_overflow(row_bytes, std::size_t{height}, &image_bytes) ||
        rgba.size() != image_bytes) {
        throw CommandError("PNG pixel buffer does not match the image size");
    }
    std::vector<png_bytep> rows(height);
    for (std::size_t row = 0; row < height; ++row) {
        // libpng's row pointers are not const, but writing only reads through them.
        rows[row] = const_cast<png_bytep>(rgba.data() + row * row_bytes);
    }

    EncoderState state{fd, 0, {}};
    const PngWriteStruct png(&state);
    if (!encode(png.png(), png.info(), &state, rows.data(), width, height)) {
        if (state.write_errno != 0) {
            throw CommandError(os_error_message(state.write_errno));
        }
        throw CommandError(state.error_message);
    }
}

}  // namespace ostrel
