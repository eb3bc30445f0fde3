// filters_test.cpp - the call-address transform and the delta filter, against examples and the model
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "classify/filters.hpp"
#include "reference/reference_codec.hpp"
#include "reference/sample_data.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes le32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24)};
}

Bytes transformed(Bytes b, Direction d) {
    call_address_transform(b.data(), static_cast<std::uint32_t>(b.size()), d);
    return b;
}

// A 16-byte block with one call at position 3 (operand at p = 4) carrying x.
Bytes call_block(std::int32_t x, std::uint8_t opcode = 0xE8) {
    Bytes b(16, 0x90);
    b[3] = opcode;
    const Bytes op = le32(x);
    std::copy(op.begin(), op.end(), b.begin() + 4);
    return b;
}

TEST(CallAddress, OperandBoundaries) {
    constexpr std::int32_t n = 16;
    constexpr std::int32_t p = 4;
    struct Case {
        std::int32_t operand;
        std::int32_t stored;
    };
    const Case cases[] = {
        {-p - 1, -p - 1},           // before the block: unchanged
        {-p, 0},                    // the block's first byte
        {n - p - 1, n - 1},         // its last byte
        {n - p, -p},                // the range that wraps to the negative side
        {n - 1, -1},
        {n, n},                     // beyond: unchanged
        {INT32_MIN, INT32_MIN},
        {INT32_MAX, INT32_MAX},
        {0, p},
    };
    for (const std::uint8_t opcode : {0xE8, 0xE9}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "opcode " << +opcode << ", operand " << c.operand);
            const Bytes plain = call_block(c.operand, opcode);
            const Bytes stored = transformed(plain, Direction::encode);
            EXPECT_EQ(stored, call_block(c.stored, opcode));
            EXPECT_EQ(transformed(stored, Direction::decode), plain);
        }
    }
    // 0xEA is not a call or jump.
    EXPECT_EQ(transformed(call_block(0, 0xEA), Direction::encode), call_block(0, 0xEA));
}

TEST(CallAddress, ScanRules) {
    struct Case {
        Bytes plain;
        Bytes stored;
    };
    const Case cases[] = {
        // 8 bytes, 0xE8 at 0 with operand 2: stored as 2 + p = 3.
        {{0xE8, 2, 0, 0, 0, 0, 0, 0}, {0xE8, 3, 0, 0, 0, 0, 0, 0}},
        // The second 0xE8 is the first operand byte, never an opcode: operand 0x000000E8 is at or
        // beyond n = 10, unchanged, and the scan resumes at position 5.
        {{0xE8, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0}, {0xE8, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0xE8, 0x01, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0}, {0xE8, 0x02, 0, 0, 0, 0xE8, 6, 0, 0, 0, 0}},
        // Blocks of 4 bytes or fewer are never changed.
        {{0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}},
        {{0xE8}, {0xE8}},
        {{}, {}},
        // 0xE8 at n - 5 has its operand in the last four bytes; at n - 4 it is not examined.
        {{0x90, 0x90, 0xE8, 1, 0, 0, 0}, {0x90, 0x90, 0xE8, 4, 0, 0, 0}},
        {{0x90, 0x90, 0x90, 0xE8, 1, 0, 0}, {0x90, 0x90, 0x90, 0xE8, 1, 0, 0}},
        // Five bytes: the one examined position is 0.
        {{0xE9, 0, 0, 0, 0}, {0xE9, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.plain.size() << "-byte block");
        EXPECT_EQ(transformed(c.plain, Direction::encode), c.stored);
        EXPECT_EQ(transformed(c.stored, Direction::decode), c.plain);
    }
}

// Random blocks dense in 0xE8/0xE9 against the model, both ways, and decode after encode restores.
TEST(CallAddress, MatchesModelAndInverts) {
    testdata::Rng rng(31);
    for (int round = 0; round < 300; ++round) {
        Bytes b(rng.below(round < 50 ? 12 : 3000));
        for (std::uint8_t& v : b) {
            const std::uint32_t r = rng.below(8);
            v = r < 2 ? static_cast<std::uint8_t>(0xE8 + r) : r < 5 ? static_cast<std::uint8_t>(rng.below(4)) : rng.byte();
            if (r == 5)
                v = 0xFF;
        }
        Bytes model = b;
        reference::call_address(model, true);
        const Bytes stored = transformed(b, Direction::encode);
        ASSERT_EQ(stored, model) << "round " << round;
        reference::call_address(model, false);
        ASSERT_EQ(model, b);
        ASSERT_EQ(transformed(stored, Direction::decode), b) << "round " << round;
    }
}

TEST(Delta, Examples) {
    DeltaState s(1);
    Bytes b = {0x10, 0x20, 0x30};
    delta_encode(s, b.data(), 3);
    EXPECT_EQ(b, (Bytes{0x10, 0x10, 0x10}));
    Bytes wrap = {0xFB, 0x05};
    DeltaState w(1);
    delta_encode(w, wrap.data(), 2);
    EXPECT_EQ(wrap, (Bytes{0xFB, 0x0A}));
    // An empty block leaves the state alone.
    delta_encode(w, wrap.data(), 0);
    EXPECT_EQ(w.channel, 0);
    EXPECT_EQ(w.previous[0], 0x05);
}

// With stride 3 a 2^19-byte block ends at channel 2 (2^19 mod 3), so the next block starts in
// channel 2 and differences against the last channel-2 byte of the block before.
TEST(Delta, StateCarriesAcrossBlocks) {
    const Bytes data = testdata::random_bytes((1u << 19) + 7, 41);
    DeltaState s(3);
    Bytes first(data.begin(), data.begin() + (1 << 19));
    Bytes second(data.begin() + (1 << 19), data.end());
    delta_encode(s, first.data(), static_cast<std::uint32_t>(first.size()));
    EXPECT_EQ(s.channel, 2);
    delta_encode(s, second.data(), static_cast<std::uint32_t>(second.size()));
    EXPECT_EQ(second[0], static_cast<std::uint8_t>(data[1u << 19] - data[(1u << 19) - 3]));
    EXPECT_EQ(second[1], static_cast<std::uint8_t>(data[(1u << 19) + 1] - data[(1u << 19) - 2]));
}

// Every stride, blocks of awkward lengths: the filter against the model, and decode undoes encode.
TEST(Delta, MatchesModelAndInverts) {
    for (std::uint8_t stride = 1; stride <= 8; ++stride) {
        DeltaState enc(stride);
        DeltaState dec(stride);
        reference::Delta model{stride};
        for (const std::uint32_t len : {0u, 1u, 5u, 13u, 64u, 1000u, 4099u}) {
            const Bytes plain = testdata::random_bytes(len, stride * 100 + len);
            Bytes b = plain;
            delta_encode(enc, b.data(), len);
            Bytes m = plain;
            model.encode(m);
            ASSERT_EQ(b, m) << "stride " << +stride << ", length " << len;
            delta_decode(dec, b.data(), len);
            ASSERT_EQ(b, plain) << "stride " << +stride << ", length " << len;
        }
    }
}

}  // namespace
}  // namespace qvr
