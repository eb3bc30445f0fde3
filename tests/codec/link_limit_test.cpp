// link_limit_test.cpp - the wide tries code like the narrow ones, and stop at the exact link too long
//
// Only a block of more than 2^24 bytes can make a trie link longer than kMaxLinkDistance, so the
// stop used to be reached only by a slow test of a 128 MiB bitmap. A lowered limit brings it
// within a small block; it also makes a small block take the wide tables, which otherwise only
// large blocks exercise.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "codec/encoder_trie.hpp"
#include "reference/reference_codec.hpp"
#include "reference/sample_data.hpp"

namespace qvr {
namespace {

using Block = std::vector<std::uint8_t>;

constexpr TokenCoding kNibbles{4, 4, false};  // bytes below 16 keep every position in context 0

struct Coded {
    Status status = Status::ok;
    std::vector<std::uint8_t> bytes;
    std::uint64_t bits = 0;
};

// limit 0: the run's own limit, and the narrow tables for blocks this small.
Coded encode(const std::vector<Block>& blocks, const TokenCoding& coding, std::uint32_t limit) {
    VectorSink sink;
    BitWriter w(&sink);
    EncoderState enc;
    if (limit != 0)
        enc.trie_set_link_limit(limit);
    Coded out;
    for (const Block& b : blocks) {
        const auto n = static_cast<std::uint32_t>(b.size());
        Block padded = b;
        padded.resize(n + EncoderState::kBlockSlack);
        enc.trie_begin_block(n);
        out.status = enc.encode_block(padded.data(), n, coding, w);
        if (out.status != Status::ok)
            break;
    }
    out.bits = w.bit_count();
    w.flush_bits();
    out.bytes = sink.bytes;
    return out;
}

// The wide tables give the narrow tables' output bit for bit, block after block (the root table
// lives for the run and must not let an earlier block's roots through).
TEST(LinkLimit, WideTablesCodeLikeNarrowOnes) {
    const std::vector<Block> inputs = {testdata::mixed_data(150000, 5), testdata::repetitive_text(120000, 6),
                                       testdata::random_bytes(50000, 7), Block(3000, 0), Block{1, 2, 3, 4}};
    for (const TokenCoding coding :
         {TokenCoding{0, 8, false}, TokenCoding{0, 8, true}, TokenCoding{4, 4, false}, TokenCoding{4, 4, true}}) {
        SCOPED_TRACE(testing::Message() << "shifts " << coding.prev_shift << "/" << coding.prev2_shift << " flag "
                                        << coding.flag_coding);
        const Coded narrow = encode(inputs, coding, 0);
        const Coded wide = encode(inputs, coding, kMaxLinkDistance - 1);
        ASSERT_EQ(wide.status, Status::ok);
        EXPECT_EQ(wide.bits, narrow.bits);
        EXPECT_EQ(wide.bytes, narrow.bytes);
    }
}

// The wide child table grows by copying its slots in 2 MiB chunks, 262,144 slots each; a slot lost
// at a chunk's edge drops a child, which the next walk to it makes again under a new number. Only
// a table past one chunk shows it, which in a run takes a block of mode 7 or more. Here a block
// whose long run of one byte makes the first growth underestimate what follows: random bytes of a
// 16-letter alphabet, which make children at a steady rate, so the table grows again and again,
// the later times from well past one chunk.
TEST(LinkLimit, WideChildTableGrowsPastOneChunkIntact) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Block block(std::size_t{2} << 20, 'a');
        testdata::Rng rng(seed);
        for (std::size_t i = 0; i < (std::size_t{3} << 20); ++i)
            block.push_back(static_cast<std::uint8_t>('a' + rng.below(16)));
        const TokenCoding coding{0, 8, false};
        const Coded narrow = encode({block}, coding, 0);
        const Coded wide = encode({block}, coding, kMaxLinkDistance - 1);
        ASSERT_EQ(wide.status, Status::ok);
        EXPECT_EQ(wide.bits, narrow.bits);
        EXPECT_TRUE(wide.bytes == narrow.bytes);
    }
}

// Random bytes in a first block: the child table, sized at the first eighth for what such data
// makes by the block's end, grows no more after that, and the coding is the narrow tables'.
TEST(LinkLimit, WideChildTableSizedOnceForBytesThatHardlyRepeat) {
    const Block block = testdata::random_bytes(std::size_t{6} << 20, 11);
    for (const TokenCoding coding : {TokenCoding{0, 8, false}, TokenCoding{4, 4, true}}) {
        SCOPED_TRACE(testing::Message() << "shifts " << coding.prev_shift << "/" << coding.prev2_shift);
        const Coded narrow = encode({block}, coding, 0);
        VectorSink sink;
        BitWriter w(&sink);
        EncoderState enc;
        enc.trie_set_link_limit(kMaxLinkDistance - 1);
        const auto n = static_cast<std::uint32_t>(block.size());
        Block padded = block;
        padded.resize(n + EncoderState::kBlockSlack);
        enc.trie_begin_block(n);
        ASSERT_EQ(enc.encode_block(padded.data(), n, coding, w), Status::ok);
        EXPECT_EQ(enc.trie_wide_child_growths(), 1u);  // at the first eighth, from its first size
        EXPECT_EQ(w.bit_count(), narrow.bits);
        w.flush_bits();
        EXPECT_TRUE(sink.bytes == narrow.bytes);
    }
}

// Bytes 0..12, every two neighbours a pair that occurs nowhere else in it: each of its positions
// is a literal that makes a new root.
Block distinct_pairs(std::size_t length) {
    Block out{0};
    std::set<std::pair<int, int>> used;
    while (out.size() < length) {
        int next = -1;
        for (int b = 12; b >= 0 && next < 0; --b)
            if (!used.count({out.back(), b}))
                next = b;
        if (next < 0)
            break;
        used.insert({out.back(), next});
        out.push_back(static_cast<std::uint8_t>(next));
    }
    return out;
}

constexpr std::uint8_t kX = 15, kY = 14, kA = 13, kZ = 0;

// A block whose last token references the root of key (X, Y) and adds a node `distance` nodes
// after the node that must link to it, then three tail literals. With a sibling, that node is the
// root's child made by an earlier (X, Y, A); without, the root itself.
struct Shape {
    Block block;
    std::uint32_t phrases_before;  // the context's phrase count before the last token
};
Shape make_block(std::uint32_t distance, bool with_sibling) {
    // root (node 1), [literal (Y, X) node 2, reference making child node 3 of byte A,]
    // literals of the filler, then the reference: the new node is `distance` after its link's holder.
    Block b = with_sibling ? Block{kX, kY, kX, kY, kA} : Block{kX, kY};
    const Block filler = distinct_pairs(distance - 2);
    EXPECT_EQ(filler.size(), distance - 2u);
    b.insert(b.end(), filler.begin(), filler.end());
    b.insert(b.end(), {kX, kY, kZ, kZ, kZ});
    return {b, with_sibling ? distance + 2 : distance};
}

TEST(LinkLimit, StopsAtTheFirstLinkLongerThanTheLimit) {
    constexpr std::uint32_t kLimit = 100;
    struct Case {
        std::uint32_t distance;
        bool with_sibling;
        Status expected;
    };
    const Case cases[] = {
        {kLimit, false, Status::ok},              {kLimit + 1, false, Status::no_memory},
        {kLimit, true, Status::ok},               {kLimit + 1, true, Status::no_memory},
        {kLimit - 1, true, Status::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "distance " << c.distance << (c.with_sibling ? ", from a sibling" : ""));
        const Shape shape = make_block(c.distance, c.with_sibling);
        const Coded full = encode({shape.block}, kNibbles, 0);
        ASSERT_EQ(full.status, Status::ok);
        const Coded limited = encode({shape.block}, kNibbles, kLimit);
        ASSERT_EQ(limited.status, c.expected);
        if (c.expected == Status::ok) {
            EXPECT_EQ(limited.bytes, full.bytes);
            continue;
        }
        // Stopped just before the last token: everything before it is written, as without a limit;
        // the reference to phrase 0 and the three tail literals are not.
        const std::uint32_t reference_bits = truncated_field(256 + 0, 256 + shape.phrases_before).width;
        EXPECT_EQ(limited.bits + reference_bits + 3 * 8, full.bits);
        for (std::uint64_t i = 0; i < limited.bits; ++i)
            ASSERT_EQ(reference::bit_at(limited.bytes, i), reference::bit_at(full.bytes, i)) << "bit " << i;
    }
}

}  // namespace
}  // namespace qvr
