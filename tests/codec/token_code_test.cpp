// token_code_test.cpp - contexts, truncated binary codes and both token codes, bit for bit
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "codec/token_code.hpp"
#include "reference/reference_codec.hpp"
#include "reference/sample_data.hpp"

namespace qvr {
namespace {

// The bits a writer has produced, in stream order, as '0'/'1' characters.
std::string stream_bits(const std::vector<std::uint8_t>& bytes, std::uint64_t count) {
    std::string s;
    for (std::uint64_t i = 0; i < count; ++i)
        s.push_back(reference::bit_at(bytes, i) ? '1' : '0');
    return s;
}

// Runs `write` on a fresh writer; returns the bits it wrote and the flushed bytes.
template <class Write>
std::pair<std::string, std::vector<std::uint8_t>> written(Write write) {
    VectorSink sink;
    BitWriter w(&sink);
    write(w);
    const std::uint64_t bits = w.bit_count();
    w.flush_bits();
    return {stream_bits(sink.bytes, bits), sink.bytes};
}

TEST(TokenCode, TruncatedCodeOfFiveValues) {
    const char* const kBits[5] = {"00", "10", "01", "110", "111"};
    for (std::uint32_t x = 0; x < 5; ++x)
        EXPECT_EQ(written([&](BitWriter& w) { put_truncated(w, x, 5); }).first, kBits[x]) << "value " << x;
}

TEST(TokenCode, FlagCodingExample) {
    const auto [bits, bytes] = written([](BitWriter& w) {
        put_token<true>(w, {false, 0x41}, 5);
        put_token<true>(w, {true, 3}, 5);
    });
    EXPECT_EQ(bits, "0" "10000010" "1" "11" "0");
    ASSERT_EQ(bytes, (std::vector<std::uint8_t>{0x82, 0x0E}));

    SpanSource src(bytes.data(), bytes.size());
    BitReader r(&src);
    r.refill();
    const Token literal = get_token<true>(r, 5);
    const Token phrase = get_token<true>(r, 5);
    EXPECT_FALSE(literal.is_phrase);
    EXPECT_EQ(literal.value, 0x41u);
    EXPECT_TRUE(phrase.is_phrase);
    EXPECT_EQ(phrase.value, 3u);
    // With one phrase, a reference is the flag alone.
    EXPECT_EQ(written([](BitWriter& w) { put_token<true>(w, {true, 0}, 1); }).first, "1");
}

TEST(TokenCode, JointCodingExample) {
    const auto [bits, bytes] = written([](BitWriter& w) {
        put_token<false>(w, {false, 0x41}, 1);
        put_token<false>(w, {true, 0}, 1);
        put_tail_literal(w, 0x41);
    });
    EXPECT_EQ(bits, "10000010" "11111111" "1" "10000010");
    ASSERT_EQ(bytes, (std::vector<std::uint8_t>{0x41, 0xFF, 0x83, 0x00}));

    SpanSource src(bytes.data(), bytes.size());
    BitReader r(&src);
    r.refill();
    const Token literal = get_token<false>(r, 1);
    const Token phrase = get_token<false>(r, 1);
    EXPECT_FALSE(literal.is_phrase);
    EXPECT_EQ(literal.value, 0x41u);
    EXPECT_TRUE(phrase.is_phrase);
    EXPECT_EQ(phrase.value, 0u);
    EXPECT_EQ(get_tail_literal(r), 0x41);

    // With one phrase, 0xFE still fits 8 bits and 0xFF needs the ninth; with none, every literal is its byte.
    EXPECT_EQ(written([](BitWriter& w) { put_token<false>(w, {false, 0xFE}, 1); }).first, "01111111");
    EXPECT_EQ(written([](BitWriter& w) { put_token<false>(w, {false, 0xFF}, 1); }).first, "111111110");
    EXPECT_EQ(written([](BitWriter& w) { put_token<false>(w, {false, 0xFF}, 0); }).first, "11111111");
}

TEST(TokenCode, Contexts) {
    const std::uint8_t block[] = {0x12, 0x34, 0x56};
    EXPECT_EQ((coding_context<4, 4>(block, 2)), 0x13u);
    EXPECT_EQ((coding_context<0, 8>(block, 2)), 0x34u);
    EXPECT_EQ((coding_context<4, 4>(block, 1)), 0u);
    EXPECT_EQ((coding_context<0, 8>(block, 0)), 0u);
    const std::uint8_t high[] = {0xFF, 0xFF};
    EXPECT_EQ((coding_context<4, 4>(high, 2)), 0xFFu);
    EXPECT_EQ((coding_context<0, 8>(high, 2)), 0xFFu);
}

// Alphabet sizes that are powers of two never use the extra bit.
TEST(TokenCode, PowerOfTwoAlphabets) {
    for (std::uint32_t k = 0; k <= 28; ++k) {
        const std::uint32_t n = 1u << k;
        for (const std::uint32_t x : {0u, n / 2, n - 1})
            EXPECT_EQ(written([&](BitWriter& w) { put_truncated(w, x, n); }).first.size(), k) << "N " << n << " x " << x;
    }
    for (std::uint32_t r = 0; r < 4; ++r)
        EXPECT_EQ(written([&](BitWriter& w) { put_token<true>(w, {true, r}, 4); }).first.size(), 3u);
    for (const Token t : {Token{false, 0}, Token{false, 255}, Token{true, 0}, Token{true, 255}})
        EXPECT_EQ(written([&](BitWriter& w) { put_token<false>(w, t, 256); }).first.size(), 9u);
}

// Alphabet sizes whose codes matter: every size up to 1100, and the neighbours of every power of two.
std::vector<std::uint32_t> alphabet_sizes() {
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t n = 1; n <= 1100; ++n)
        sizes.push_back(n);
    for (std::uint32_t k = 11; k <= 29; ++k)
        for (const std::uint32_t n : {(1u << k) - 1, 1u << k, (1u << k) + 1, (3u << (k - 1)) + 7})
            if (n < (1u << 29))
                sizes.push_back(n);
    return sizes;
}

// Truncated codes and both token codes, written by the real writer and the naive model
// interleaved in one stream, must give the same bytes and read back.
TEST(TokenCode, RoundTripManyAlphabets) {
    struct Item {
        enum { truncated, flag_token, joint_token } kind;
        std::uint32_t n;
        Token t;
    };
    testdata::Rng rng(5);
    std::vector<Item> items;
    for (const std::uint32_t n : alphabet_sizes()) {
        const std::uint32_t k = static_cast<std::uint32_t>(std::bit_width(n)) - 1;
        const std::uint32_t u = (2u << k) - n;
        for (const std::uint32_t x : {0u, u - 1, u, n - 1, rng.below(n)})
            if (x < n)
                items.push_back({Item::truncated, n, {false, x}});
        items.push_back({Item::flag_token, n, {true, rng.below(n)}});
        items.push_back({Item::flag_token, n, {false, rng.below(256)}});
        // Joint tokens over 256 + P values, with P = n - 1 phrases.
        if (n > 1)
            items.push_back({Item::joint_token, n - 1, {true, rng.below(n - 1)}});
        items.push_back({Item::joint_token, n - 1, {false, rng.below(256)}});
    }

    VectorSink sink;
    BitWriter w(&sink, 256);
    reference::BitSink naive;
    for (const Item& it : items) {
        w.reserve_token();
        switch (it.kind) {
        case Item::truncated:
            put_truncated(w, it.t.value, it.n);
            reference::put_truncated(naive, it.t.value, it.n);
            break;
        case Item::flag_token:
            put_token<true>(w, it.t, it.n);
            reference::put_token(naive, true, it.t.is_phrase, it.t.value, it.n);
            break;
        case Item::joint_token:
            put_token<false>(w, it.t, it.n);
            reference::put_token(naive, false, it.t.is_phrase, it.t.value, it.n);
            break;
        }
    }
    w.flush_bits();
    naive.flush_bits();
    ASSERT_EQ(sink.bytes, naive.bytes);

    SpanSource src(sink.bytes.data(), sink.bytes.size());
    BitReader r(&src, 32);
    for (const Item& it : items) {
        r.refill();
        Token got{};
        switch (it.kind) {
        case Item::truncated: got = {false, get_truncated(r, it.n)}; break;
        case Item::flag_token: got = get_token<true>(r, it.n); break;
        case Item::joint_token: got = get_token<false>(r, it.n); break;
        }
        ASSERT_EQ(got.is_phrase, it.t.is_phrase) << "N " << it.n;
        ASSERT_EQ(got.value, it.t.value) << "N " << it.n;
    }
    EXPECT_FALSE(r.overran());
}

}  // namespace
}  // namespace qvr
