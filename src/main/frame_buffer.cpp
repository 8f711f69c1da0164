#include "main/frame_buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace ostrel {
namespace {

constexpr std::size_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;

}  // namespace

FrameBuffer::FrameBuffer(std::size_t size) : size_(size) {
    if (size == 0) {
        return;
    }
    // Whole huge pages, so that the last one can be huge too.
    mapped_ = (size + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    void* memory =
        ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Only advice: without huge pages the buffer works the same, a little slower.
    (void)::madvise(memory, mapped_, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(memory);
}

void FrameBuffer::release() {
    if (data_ != nullptr) {
        ::munmap(data_, mapped_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

}  // namespace ostrel
