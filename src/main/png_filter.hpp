#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

// PNG filter types, as they appear in the byte before each filtered row.
enum class PngFilter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// The adaptive choice for one row of 8-bit RGBA pixels: the one of Sub, Up, Average and Paeth
// whose output bytes, read as signed, have the smallest sum of absolute values; on a tie the
// earliest of the four in that order. `prior` is the row above, or null for the image's first
// row (taken as all zeros).
PngFilter choose_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes);

// Writes bytes [begin, end) of the row filtered with `filter` to out.
void apply_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior,
                  std::size_t begin, std::size_t end, std::uint8_t* out);

// The filtered image as PNG stores it before compression: per row, the filter type byte and
// the filtered row. Reads any range of it, computing it on the way; the memory it needs does
// not grow with the image.
class FilteredImage {
  public:
    FilteredImage(const std::uint8_t* rgba, std::size_t row_bytes, std::size_t height);

    std::uint64_t size() const { return std::uint64_t{row_bytes_ + 1} * height_; }
    std::uint64_t row_start(std::size_t row) const { return std::uint64_t{row_bytes_ + 1} * row; }

    // Copies bytes [begin, begin + length) of the filtered image to out.
    void read(std::uint64_t begin, std::size_t length, std::uint8_t* out);

  private:
    const std::uint8_t* rgba_;
    std::size_t row_bytes_;
    std::size_t height_;
    // The last row whose filter was chosen, so that reading a row in pieces chooses once.
    std::size_t chosen_row_ = SIZE_MAX;
    PngFilter chosen_filter_ = PngFilter::None;
};

}  // namespace ostrel
