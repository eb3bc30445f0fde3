// page_memory_test.cpp - page memory is zeroed and sized as asked, discarded pages read as zero; arena
// pieces never overlap
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/page_memory.hpp"

namespace qvr {
namespace {

TEST(PageMemory, ZeroedOnBothSidesOfTheHugeThreshold) {
    for (const std::size_t size : {std::size_t{1}, PageMemory::kHugeFrom - 1, PageMemory::kHugeFrom,
                                   (std::size_t{5} << 20) + 3}) {
        PageMemory m(size);
        ASSERT_NE(m.data(), nullptr);
        EXPECT_EQ(m.size(), size);
        EXPECT_TRUE(std::all_of(m.data(), m.data() + size, [](std::uint8_t b) { return b == 0; })) << size;
        m.data()[size - 1] = 7;  // the last byte is writable
        PageMemory moved = std::move(m);
        EXPECT_EQ(m.data(), nullptr);
        EXPECT_EQ(moved.data()[size - 1], 7);
        moved.allocate(size);  // a fresh allocation is zeroed again
        EXPECT_EQ(moved.data()[size - 1], 0);
    }
}

// The whole pages within the range read as zero afterwards, and the bytes around them keep their
// value; alike in mapped pages and in heap buffers (QVR_HEAP_BUFFERS), where they are cleared.
TEST(PageMemory, DiscardZeroesTheWholePagesWithinTheRange) {
    constexpr std::size_t kPage = 4096;
    PageMemory m(PageMemory::kHugeFrom + 5);
    std::memset(m.data(), 0xA5, m.size());
    m.discard(100, 3 * kPage);  // pages 1 and 2 lie wholly inside; page 0 and page 3 do not
    for (std::size_t i = 0; i < m.size(); ++i) {
        const bool inside = i >= kPage && i < 3 * kPage;
        ASSERT_EQ(m.data()[i], inside ? 0 : 0xA5) << i;
    }
    m.discard(m.size() - 5, 5);  // less than a page: nothing changes
    EXPECT_EQ(m.data()[m.size() - 1], 0xA5);
}

// Arrays grow by doubling in a shuffled order, so pieces are reused, grown in place and moved;
// each array is filled with its own tag and must keep it, across resets that merge regions.
TEST(Arena, GrowingArraysKeepTheirBytesAcrossResets) {
    struct Array {
        std::uint8_t* data = nullptr;
        std::size_t bytes = 0;
    };
    Arena arena;
    std::uint32_t seed = 12345;
    for (int block = 0; block < 3; ++block) {
        std::vector<Array> arrays(20);
        for (int step = 0; step < 400; ++step) {
            seed = seed * 1103515245 + 12345;
            const std::size_t i = (seed >> 16) % arrays.size();
            Array& a = arrays[i];
            if (a.bytes >= (std::size_t{1} << 20))
                continue;
            const std::size_t grown = a.bytes == 0 ? 64 : a.bytes * 2;
            a.data = static_cast<std::uint8_t*>(a.bytes == 0 ? arena.allocate(grown)
                                                             : arena.reallocate(a.data, a.bytes, grown, a.bytes));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data) % 64, 0u);
            std::memset(a.data + a.bytes, static_cast<int>(i + 1), grown - a.bytes);
            a.bytes = grown;
        }
        for (std::size_t i = 0; i < arrays.size(); ++i) {
            const Array& a = arrays[i];
            const auto tag = static_cast<std::uint8_t>(i + 1);
            EXPECT_TRUE(std::all_of(a.data, a.data + a.bytes, [tag](std::uint8_t b) { return b == tag; }))
                << block << " " << i;
        }
        arena.reset();
    }
}

}  // namespace
}  // namespace qvr
