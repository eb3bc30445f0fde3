// page_memory_test.cpp - page memory is zeroed and sized as asked; arena pieces never overlap
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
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

// Fills every piece with its own tag and checks no other piece overwrote it, across resets that
// merge regions.
TEST(Arena, PiecesAreDistinctAndAlignedAcrossResets) {
    Arena arena;
    for (int block = 0; block < 3; ++block) {
        std::vector<std::pair<std::uint8_t*, std::size_t>> pieces;
        std::size_t size = 100;
        for (int i = 0; i < 26; ++i) {
            auto* p = static_cast<std::uint8_t*>(arena.allocate(size));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
            std::memset(p, i + 1, size);
            pieces.emplace_back(p, size);
            size = size * 3 / 2 + 1;  // past one region, so the block needs several
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto [p, n] = pieces[i];
            const auto tag = static_cast<std::uint8_t>(i + 1);
            EXPECT_TRUE(std::all_of(p, p + n, [tag](std::uint8_t b) { return b == tag; })) << block << " " << i;
        }
        arena.reset();
    }
}

}  // namespace
}  // namespace qvr
