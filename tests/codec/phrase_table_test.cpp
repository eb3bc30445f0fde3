// phrase_table_test.cpp - the encoder's hash table keeps every key, however its home slots crowd
#include <gtest/gtest.h>

#include <cstdint>

#include "codec/phrase_table.hpp"

namespace qvr {
namespace {

// Every key at one home slot: a single run of full slots that reaches the end of the probe tail,
// so an insert and a growth both meet the case where the run leaves no room.
struct SameHash {
    void prepare() const {}
    std::uint64_t operator()(std::uint64_t, std::uint32_t) const { return 0; }
    void release() const {}
};

// Keys spread over the table, each at the home its own hash picks.
struct SpreadHash {
    void prepare() const {}
    std::uint64_t operator()(std::uint64_t key, std::uint32_t) const { return key * 0x9E3779B97F4A7C15ull; }
    void release() const {}
};

// A probe through the occupancy bits, or through the slots alone, of a key hashed by Hash.
template <bool kOccupancy, class Hash = SameHash>
std::uint32_t find_in(const PhraseTable& table, std::uint64_t key, std::size_t& empty) {
    const std::uint64_t hash = Hash{}(key, 0);
    return table.compact() ? table.lookup<true>().find<kOccupancy>(hash, key, empty)
                           : table.lookup<false>().find<kOccupancy>(hash, key, empty);
}

// Inserts keys first..last (values key + 7) where a probe of each has just missed.
template <bool kOccupancy, class Hash = SameHash>
void insert_keys(PhraseTable& table, std::uint32_t first, std::uint32_t last) {
    table.use_occupancy(kOccupancy);
    for (std::uint32_t k = first; k <= last; ++k) {
        std::size_t empty = 0;
        ASSERT_EQ((find_in<kOccupancy, Hash>(table, k, empty)), 0u) << k;
        table.insert_at<kOccupancy>(empty, Hash{}(k, 0), k, k + 7, Hash{});
    }
}

template <bool kOccupancy>
void expect_all_found(PhraseTable& table, std::uint32_t keys) {
    table.use_occupancy(kOccupancy);
    EXPECT_EQ(table.size(), keys);
    for (std::uint32_t k = 1; k <= keys; ++k) {
        std::size_t empty = 0;
        EXPECT_EQ(find_in<kOccupancy>(table, k, empty), k + 7) << k;
    }
}

TEST(PhraseTable, KeysOfOneHomeSlotAllStayFound) {
    constexpr std::uint32_t kKeys = 300;  // far more than the tail holds
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        PhraseTable table;
        table.clear(compact, 1000);
        ASSERT_EQ(table.compact(), compact);
        insert_keys<false>(table, 1, kKeys);
        expect_all_found<false>(table, kKeys);
        // The occupancy bits, never kept above, are made from the slots when first read.
        expect_all_found<true>(table, kKeys);
    }
}

// Keys inserted while the bits are kept, then without them, then with them again (as the loops of
// one block may take turns): every probe finds what the slots hold, through growths too.
TEST(PhraseTable, OccupancyBitsFollowTheSlots) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        PhraseTable table;
        table.clear(compact, 1000);
        insert_keys<true>(table, 1, 100);
        insert_keys<false>(table, 101, 200);
        insert_keys<true>(table, 201, 5000);  // grows the table several times
        expect_all_found<true>(table, 5000);
        expect_all_found<false>(table, 5000);
        // A new block starts with nothing found either way.
        table.clear(compact);
        std::size_t empty = 0;
        EXPECT_EQ(find_in<true>(table, 7, empty), 0u);
        EXPECT_EQ(find_in<false>(table, 7, empty), 0u);
    }
}

// A table whose bits tell every entry is emptied by clearing the bits alone: the slots keep the
// last block's keys. None of them may come back, whichever way the next block probes, grows or
// lists the table.
TEST(PhraseTable, ClearedByItsBitsTheTableForgetsTheLastBlock) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        PhraseTable table;
        table.clear(compact, 1000);
        insert_keys<true, SpreadHash>(table, 1, 3000);
        table.clear(compact);
        insert_keys<true, SpreadHash>(table, 2001, 2600);  // each was in the last block: each probe must miss
        std::uint32_t listed = 0;
        table.for_each([&](std::uint64_t key, std::uint32_t value) {
            EXPECT_TRUE(key >= 2001 && key <= 2600) << key;
            EXPECT_EQ(value, key + 7);
            ++listed;
        });
        EXPECT_EQ(listed, 600u);
        insert_keys<true, SpreadHash>(table, 5001, 9000);  // grows the table
        table.use_occupancy(false);              // a loop that goes by the slots alone
        for (std::uint32_t k = 1; k <= 9000; ++k) {
            if (k > 3000 && k <= 5000)
                continue;
            const bool current = (k >= 2001 && k <= 2600) || k >= 5001;
            std::size_t empty = 0;
            EXPECT_EQ((find_in<false, SpreadHash>(table, k, empty)), current ? k + 7 : 0u) << k;
        }
        // The next block at once with a loop that reads no bits.
        table.use_occupancy(true);
        table.clear(compact);
        insert_keys<false, SpreadHash>(table, 1, 3000);
    }
}

}  // namespace
}  // namespace qvr
