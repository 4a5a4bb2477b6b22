/*
 * Checks where a page buffer gets its memory and who holds it after a move. The size test walks a
 * table of requests around the huge page boundary and writes over the whole capacity. The move
 * test follows one address through move construction and then move assignment.
 */
#include "platform/page_buffer.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace orvinex::platform {
namespace {

constexpr std::size_t kHuge = PageBuffer::kHugePage;

TEST(PageBuffer, SizesBelowAHugePageComeFromTheAllocatorLargerOnesAreWholeAlignedHugePages) {
    struct Case {
        std::size_t asked, capacity;
        bool mapped;
    };
    // Below one huge page the capacity is exactly what was asked. From there on it is rounded up
    // to whole pages, so kHuge + 1 gives 2 * kHuge.
    const Case cases[] = {
        {1, 1, false},
        {64 * 1024 - 64, 64 * 1024 - 64, false},
        {kHuge - 1, kHuge - 1, false},
        {kHuge, kHuge, true},
        {kHuge + 1, 2 * kHuge, true},
        {5 * kHuge - 7, 5 * kHuge, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        PageBuffer b(c.asked);
        ASSERT_NE(b.data(), nullptr);
        EXPECT_EQ(b.capacity(), c.capacity);
        EXPECT_EQ(b.mapped(), c.mapped);
        if (c.mapped) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % kHuge, 0u);
        }
        // Every byte of the capacity is writable and keeps what was written.
        std::memset(b.data(), 0x5A, b.capacity());
        EXPECT_EQ(b.data()[0], 0x5A);
        EXPECT_EQ(b.data()[b.capacity() - 1], 0x5A);
    }
}

TEST(PageBuffer, AMoveHandsOverTheMemoryAndLeavesTheSourceEmpty) {
    PageBuffer a(kHuge);
    a.data()[10] = 'x';
    char* const memory = a.data();
    PageBuffer b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(b.data(), memory);
    EXPECT_EQ(b.data()[10], 'x');

    // Starts as a small unmapped buffer, so the assignment has to change the kind of memory as
    // well as the address.
    PageBuffer c(100);
    c = std::move(b);  // c's own memory is given back, b's taken over
    EXPECT_EQ(c.data(), memory);
    EXPECT_TRUE(c.mapped());
    EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
}  // namespace orvinex::platform
