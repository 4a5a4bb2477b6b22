#pragma once
// A byte buffer of fixed capacity. One of at least kHugePage bytes is mapped on its own and
// asks the kernel for huge pages where the system allows them (transparent huge pages on
// "madvise" or "always"): filling it then takes one page fault per 2 MiB instead of one
// per 4 KiB. Smaller ones come from the allocator.

#include <cstddef>

namespace orvinex::platform {

class PageBuffer {
public:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    PageBuffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit PageBuffer(std::size_t capacity);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    bool mapped() const { return mapped_; }

private:
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

}  // namespace orvinex::platform
