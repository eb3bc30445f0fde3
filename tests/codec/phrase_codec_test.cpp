// phrase_codec_test.cpp - the encoder's tries and the decoder's tables on hand-checked blocks
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "classify/filters.hpp"
#include "codec/decoder_table.hpp"
#include "codec/encoder_trie.hpp"
#include "reference/reference_codec.hpp"
#include "reference/sample_data.hpp"

namespace qvr {
namespace {

using Block = std::vector<std::uint8_t>;

constexpr TokenCoding kJoint{0, 8, false};
constexpr TokenCoding kFlag{0, 8, true};
constexpr TokenCoding kCodings[] = {{0, 8, false}, {0, 8, true}, {4, 4, false}, {4, 4, true}};

struct Encoded {
    std::vector<std::uint8_t> bytes;
    std::uint64_t bits = 0;
};

constexpr std::size_t kThisMachine = SIZE_MAX;

// Codes the blocks one after another into one body, the way a run does; cache_budget: what the
// encoder's hash tables are sized for (see PhraseTable), if not this machine's cache.
// before_block, when given, is called with the encoder and the block's index before each block.
Encoded encode_blocks(const std::vector<Block>& blocks, const TokenCoding& coding,
                      std::size_t cache_budget = kThisMachine,
                      const std::function<void(EncoderState&, std::size_t)>& before_block = {}) {
    VectorSink sink;
    BitWriter w(&sink);
    EncoderState enc;
    if (cache_budget != kThisMachine)
        enc.trie_set_cache_budget(cache_budget);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        const auto n = static_cast<std::uint32_t>(b.size());
        Block padded = b;
        padded.resize(n + EncoderState::kBlockSlack);
        if (before_block)
            before_block(enc, i);
        enc.trie_begin_block(n);
        EXPECT_EQ(enc.encode_block(padded.data(), n, coding, w), Status::ok);
    }
    const std::uint64_t bits = w.bit_count();
    w.flush_bits();
    return {sink.bytes, bits};
}

std::vector<Block> decode_blocks(const std::vector<std::uint8_t>& body, const std::vector<Block>& shapes,
                                 const TokenCoding& coding, DecoderState& dec) {
    SpanSource src(body.data(), body.size());
    BitReader r(&src);
    dec.table_begin_run();
    std::vector<Block> out;
    for (const Block& shape : shapes) {
        const auto n = static_cast<std::uint32_t>(shape.size());
        Block b(n + DecoderState::kBlockSlack);
        dec.table_begin_block();
        std::uint32_t decoded = 0;
        EXPECT_EQ(dec.decode_block(b.data(), n, coding, r, decoded), Status::ok);
        EXPECT_EQ(decoded, n);
        b.resize(n);
        out.push_back(b);
    }
    EXPECT_FALSE(r.overran());
    EXPECT_EQ(r.bytes_consumed(), body.size());
    return out;
}

std::vector<Block> decode_blocks(const std::vector<std::uint8_t>& body, const std::vector<Block>& shapes,
                                 const TokenCoding& coding) {
    DecoderState dec;
    return decode_blocks(body, shapes, coding, dec);
}

void expect_round_trip(const std::vector<Block>& blocks, const TokenCoding& coding) {
    const Encoded e = encode_blocks(blocks, coding);
    EXPECT_EQ(decode_blocks(e.bytes, blocks, coding), blocks);
}

// Twelve zero bytes: literal 0 (node 1), then references to phrases 0, 1 and 2 of lengths 2, 3
// and 4 (nodes 2 to 4, each a child of the one before), then tail literals at 10 and 11.
// Ten zero bytes: the same four tokens, the last one ending the block, and no tail.
TEST(PhraseCodec, RunsOfZeros) {
    struct Case {
        std::size_t size;
        TokenCoding coding;
        std::uint64_t bits;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        // joint: 8 zero bits; 256 (N 257), 257 (N 258), 258 (N 259) each eight 1s then 1; two raw bytes
        {12, kJoint, 8 + 3 * 9 + 16, {0x00, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00}},
        {10, kJoint, 8 + 3 * 9, {0x00, 0xFF, 0xFF, 0xFF, 0x07}},
        // flag: 0 and 8 zero bits; 1; 1 then 1 (N 2); 1 then 1, 1 (N 3); two raw bytes
        {12, kFlag, 9 + 1 + 2 + 3 + 16, {0x00, 0x7E, 0x00, 0x00}},
        {10, kFlag, 9 + 1 + 2 + 3, {0x00, 0x7E}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " zeros, flag " << c.coding.flag_coding);
        const std::vector<Block> blocks{Block(c.size, 0)};
        const Encoded e = encode_blocks(blocks, c.coding);
        EXPECT_EQ(e.bits, c.bits);
        EXPECT_EQ(e.bytes, c.bytes);
        EXPECT_EQ(decode_blocks(e.bytes, blocks, c.coding), blocks);
    }
}

// Blocks of 1 to 3 bytes are raw bytes; 4 bytes are one token and three raw bytes.
TEST(PhraseCodec, ShortBlocks) {
    for (const TokenCoding& coding : kCodings) {
        const std::vector<Block> raw{{0xAB}, {0x01, 0x02}, {0xFF, 0x00, 0x7F}};
        const Encoded e = encode_blocks(raw, coding);
        EXPECT_EQ(e.bytes, (std::vector<std::uint8_t>{0xAB, 0x01, 0x02, 0xFF, 0x00, 0x7F}));
        EXPECT_EQ(decode_blocks(e.bytes, raw, coding), raw);
        const Encoded four = encode_blocks({{0x10, 0x20, 0x30, 0x40}}, coding);
        EXPECT_EQ(four.bits, (coding.flag_coding ? 9u : 8u) + 24u);
        expect_round_trip({{0x10, 0x20, 0x30, 0x40}, {}, {0x11}}, coding);
    }
}

// A later block must not see an earlier block's phrases: identical blocks code identically,
// whether the block before ended on a byte boundary or not, however many blocks came before.
TEST(PhraseCodec, IdenticalBlocksCodeIdentically) {
    const Block block = testdata::mixed_data(30000, 3);
    constexpr int kCopies = 4;
    for (const TokenCoding& coding : kCodings) {
        const Encoded once = encode_blocks({block}, coding);
        const std::vector<Block> blocks(kCopies, block);
        const Encoded many = encode_blocks(blocks, coding);
        ASSERT_EQ(many.bits, kCopies * once.bits);
        for (int copy = 1; copy < kCopies; ++copy)
            for (std::uint64_t i = 0; i < once.bits; ++i)
                ASSERT_EQ(reference::bit_at(many.bytes, copy * once.bits + i), reference::bit_at(once.bytes, i))
                    << "copy " << copy << ", bit " << i;
        EXPECT_EQ(decode_blocks(many.bytes, blocks, coding), blocks);
    }
}

TEST(PhraseCodec, RoundTripsMixedBlocks) {
    const Block data = testdata::mixed_data(200000, 9);
    std::vector<Block> blocks;
    for (std::size_t at = 0, len = 1; at < data.size(); at += len, len = len * 3 + 1)
        blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + len)));
    for (const TokenCoding& coding : kCodings)
        expect_round_trip(blocks, coding);
}

// Delta-filtered 16-bit stereo tones with noise: nearly every phrase token is two bytes long, so
// after the first block the decoder records a literal's phrase by its two bytes. Four blocks of
// mode 1's size, each coding and decoding like any other.
TEST(PhraseCodec, RoundTripsAudioLikeBlocks) {
    std::uint64_t seed = 7;
    const auto noise = [&seed]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((seed >> 33) % 129) - 64;
    };
    Block data;
    for (int i = 0; i < 400000; ++i) {
        for (const int sample : {static_cast<int>(3000 * std::sin(i * 0.01)) + noise(),
                                 static_cast<int>(2000 * std::sin(i * 0.013)) + noise()}) {
            data.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            data.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
        }
    }
    DeltaState delta(4);
    delta_encode(delta, data.data(), static_cast<std::uint32_t>(data.size()));
    std::vector<Block> blocks;
    for (std::size_t at = 0; at < data.size(); at += std::size_t{1} << 19)
        blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + (std::size_t{1} << 19))));
    // Then zeros: the second token names the literal's phrase before its second byte is known.
    blocks.emplace_back(64, 0);
    expect_round_trip(blocks, TokenCoding{4, 4, true});
    expect_round_trip(blocks, TokenCoding{0, 8, false});
}

// Blocks whose bytes, and so busy contexts, change from one to the next, and whose lengths
// shrink and grow: every context's records start again each block, whatever the last one left.
TEST(PhraseCodec, RoundTripsBlocksWhoseContextsChange) {
    std::uint64_t seed = 11;
    const auto block_over = [&seed](std::size_t n, std::uint8_t low, std::uint32_t values) {
        Block b(n);
        for (std::uint8_t& byte : b) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<std::uint8_t>(low + (seed >> 33) % values);
        }
        return b;
    };
    const Block low = block_over(150000, 0, 16);
    const std::vector<Block> blocks{low, block_over(150000, 200, 16), low, block_over(9000, 0, 4),
                                    block_over(300000, 0, 16)};
    for (const TokenCoding& coding : kCodings)
        expect_round_trip(blocks, coding);
}

// Blocks above 1 MiB, whose records take the linked form, of data that hardly repeats: after the
// first 64 KiB the decoder places phrases of two bytes from their records alone. In the second
// block a quarter of the bytes repeat the one before, so that many such phrases overlap the bytes
// they write. Text after them goes back to the usual copies within one block.
TEST(PhraseCodec, RoundTripsLargeBlocksOfFewRepeats) {
    Block doubled = testdata::random_bytes(1200000, 12);
    for (std::size_t i = 1; i < doubled.size(); ++i)
        if (doubled[i] % 4 == 0)
            doubled[i] = doubled[i - 1];
    Block mixed = testdata::random_bytes(700000, 13);
    const Block text = testdata::repetitive_text(600000, 14);
    mixed.insert(mixed.end(), text.begin(), text.end());
    const std::vector<Block> blocks{testdata::random_bytes(1300000, 11), doubled, mixed};
    for (const TokenCoding& coding : kCodings)
        expect_round_trip(blocks, coding);
}

// Blocks of data that hardly repeats, of 5 MiB: the decoder keeps their records in split pieces of
// each context's own, or, allowed here from 1 MiB blocks on, in rows shared by all contexts.
// Random bytes; random bytes and then bytes of which every other one is the same, so that one
// context runs far ahead of the others, past a shared piece's fence, and goes on in pieces of its
// own; and random bytes then text, whose longer phrases come from the split records as well.
TEST(PhraseCodec, SharedRecordsRestoreLikeOwnOnes) {
    Block racing = testdata::random_bytes(std::size_t{3} << 20, 21);
    Block ahead = testdata::random_bytes(std::size_t{2} << 20, 22);
    for (std::size_t i = 0; i < ahead.size(); i += 2)
        ahead[i] = 'x';
    racing.insert(racing.end(), ahead.begin(), ahead.end());
    Block mixed = testdata::random_bytes(std::size_t{3} << 20, 23);
    const Block text = testdata::repetitive_text(std::size_t{2} << 20, 24);
    mixed.insert(mixed.end(), text.begin(), text.end());
    const std::vector<Block> blocks{testdata::random_bytes(std::size_t{5} << 20, 20), racing, mixed};
    for (const TokenCoding& coding : {kJoint, kFlag}) {
        const Encoded e = encode_blocks(blocks, coding);
        DecoderState own;
        EXPECT_EQ(decode_blocks(e.bytes, blocks, coding, own), blocks);
        EXPECT_EQ(own.table_shared_pieces(), 0u);
        DecoderState shared;
        shared.table_set_share_above(std::uint32_t{1} << 20);
        EXPECT_EQ(decode_blocks(e.bytes, blocks, coding, shared), blocks);
        EXPECT_GT(shared.table_shared_pieces(), 0u);
        EXPECT_GT(shared.table_moved_pieces(), 0u);
    }
}

// Blocks whose tables change size from one to the next, so that a run switches between loose and
// compact tables, keeps, shrinks and regrows them: the bits stay those of loose tables throughout.
TEST(PhraseCodec, CompactTablesCodeLikeLooseOnes) {
    const std::vector<Block> blocks = {
        testdata::repetitive_text(200000, 1), testdata::repetitive_text(190000, 2), testdata::random_bytes(150000, 3),
        testdata::mixed_data(180000, 4),      testdata::repetitive_text(60000, 5),  testdata::repetitive_text(70000, 6),
        Block(5000, 0),                       testdata::random_bytes(40000, 7),     testdata::random_bytes(45000, 8),
        testdata::repetitive_text(200000, 9), Block{9, 8, 7, 6, 5}};
    for (const TokenCoding coding : {TokenCoding{0, 8, false}, TokenCoding{4, 4, true}}) {
        SCOPED_TRACE(coding.flag_coding);
        const Encoded loose = encode_blocks(blocks, coding, 0);
        for (const std::size_t budget : {std::size_t{128} << 10, std::size_t{256} << 10, std::size_t{512} << 10,
                                         std::size_t{1} << 20}) {
            SCOPED_TRACE(budget);
            EXPECT_TRUE(encode_blocks(blocks, coding, budget).bytes == loose.bytes);
        }
    }
}

// Roots kept in the direct table, here from 100,000 of them in blocks of any size, code as the
// hash table does: entered in a first block's first eighth (the random blocks make nearly a root
// a byte, text a tenth of that) and at a block's start, left for a block of few roots, and past
// the last stamp, where the table starts again and the first block's entries, stamped as the new
// block is, must not count.
TEST(PhraseCodec, DirectRootsCodeLikeHashedOnes) {
    std::vector<Block> blocks;
    for (const std::uint32_t seed : {21, 22, 23})
        blocks.push_back(testdata::random_bytes(300000, seed));
    blocks.push_back(testdata::repetitive_text(200000, 24));
    for (const std::uint32_t seed : {25, 26})
        blocks.push_back(testdata::random_bytes(300000, seed));
    for (const TokenCoding& coding : kCodings) {
        SCOPED_TRACE(coding.prev_shift * 10 + coding.flag_coding);
        const Encoded hashed = encode_blocks(blocks, coding, 0);
        const Encoded direct = encode_blocks(blocks, coding, 0, [](EncoderState& enc, std::size_t i) {
            if (i == 0)
                enc.trie_set_direct_roots(100000);
            if (i == 1)
                enc.trie_set_direct_stamp(254);  // block 1 takes 255, block 2 starts again at 1
        });
        EXPECT_TRUE(direct.bytes == hashed.bytes);
        EXPECT_EQ(decode_blocks(direct.bytes, blocks, coding), blocks);
    }
}

}  // namespace
}  // namespace qvr
