#include "platform/page_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace orvinex::platform {

PageBuffer::PageBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity < kHugePage) {
        data_ = new char[capacity];
        return;
    }
    // Whole huge pages, on a huge-page boundary: map one page more and cut off the ends.
    capacity_ = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t span = capacity_ + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (const std::uintptr_t tail = start + span - (aligned + capacity_); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + capacity_), tail);
    data_ = reinterpret_cast<char*>(aligned);
    mapped_ = true;
    // Only advice: without huge pages the buffer works the same, page by page.
    (void)::madvise(data_, capacity_, MADV_HUGEPAGE);
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void PageBuffer::release() noexcept {
    if (data_ == nullptr) return;
    if (mapped_) ::munmap(data_, capacity_);
    else delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
}

}  // namespace orvinex::platform
