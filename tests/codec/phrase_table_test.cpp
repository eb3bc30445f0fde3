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

TEST(PhraseTable, KeysOfOneHomeSlotAllStayFound) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        PhraseTable table;
        table.clear(compact, 1000);
        ASSERT_EQ(table.compact(), compact);
        constexpr std::uint32_t kKeys = 300;  // far more than the tail holds
        for (std::uint32_t k = 1; k <= kKeys; ++k) {
            std::size_t empty = 0;
            const bool found = compact ? table.lookup<true>().find(0, k, empty) != 0
                                       : table.lookup<false>().find(0, k, empty) != 0;
            ASSERT_FALSE(found);
            table.insert_at(empty, 0, k, k + 7, SameHash{});
        }
        EXPECT_EQ(table.size(), kKeys);
        for (std::uint32_t k = 1; k <= kKeys; ++k) {
            const std::uint32_t value =
                table.compact() ? table.lookup<true>().find(0, k) : table.lookup<false>().find(0, k);
            EXPECT_EQ(value, k + 7) << k;
        }
    }
}

}  // namespace
}  // namespace qvr
