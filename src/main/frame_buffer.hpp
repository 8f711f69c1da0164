#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace ostrel {

// A large byte buffer straight from the kernel, for whole frames of pixels. Nothing fills it
// first (its pages come zeroed from the kernel when first touched), and it asks for huge pages,
// so that tens of MB cost a few dozen page faults instead of thousands. Throws std::bad_alloc
// when the memory cannot be had.
class FrameBuffer {
  public:
    explicit FrameBuffer(std::size_t size);
    ~FrameBuffer() { release(); }
    FrameBuffer(FrameBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)) {}
    FrameBuffer& operator=(FrameBuffer&&) = delete;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> bytes() const { return {data_, size_}; }

    // Gives the memory back now; the buffer is empty afterwards.
    void release();

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace ostrel
