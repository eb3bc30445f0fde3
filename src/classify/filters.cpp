// filters.cpp - call-address transform and delta filter
#include "filters.hpp"

#include <bit>
#include <cassert>
#include <cstring>

namespace qvr {

namespace {

std::int32_t load_le32s(const std::uint8_t* p) {
    const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                            std::uint32_t{p[3]} << 24;
    return static_cast<std::int32_t>(v);
}

void store_le32s(std::uint8_t* p, std::int32_t s) {
    const auto v = static_cast<std::uint32_t>(s);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Offset of the first byte of the 8 at p that is 0xE8 or 0xE9, or 8 when there is none. Only the
// lowest flagged byte of the zero-byte test is exact, and only that one is used.
inline std::int64_t first_opcode_in_word(const std::uint8_t* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    const std::uint64_t x = (w & (kOnes * 0xFE)) ^ (kOnes * 0xE8);  // zero bytes mark the opcodes
    const std::uint64_t found = (x - kOnes) & ~x & (kOnes * 0x80);
    return found == 0 ? 8 : std::countr_zero(found) / 8;
}

}  // namespace

void call_address_transform(std::uint8_t* block, std::uint32_t n, Direction direction) {
    // Blocks are at most 2^28 bytes, so n and every position fit a signed 32-bit value and no
    // sum below can overflow.
    const auto len = static_cast<std::int64_t>(n);
    for (std::int64_t i = 0; i < len - 4;) {
        // Opcodes are a percent or two of machine code: skip eight bytes at a time to the next one.
        if (i + 8 <= len) {
            const std::int64_t skip = first_opcode_in_word(block + i);
            if (skip != 0) {
                i += skip;
                continue;
            }
        } else if ((block[i] & 0xFE) != 0xE8) {
            ++i;
            continue;
        }
        const std::int64_t p = i + 1;
        const std::int64_t x = load_le32s(block + p);
        std::int64_t y = x;
        if (direction == Direction::encode) {
            if (x >= -p && x < len - p)
                y = x + p;
            else if (x >= len - p && x < len)
                y = x - len;
        } else {
            if (x >= -p && x < 0)
                y = x + len;
            else if (x >= 0 && x < len)
                y = x - p;
        }
        store_le32s(block + p, static_cast<std::int32_t>(y));
        i += 5;  // the operand's bytes are never opcodes
    }
}

void delta_encode(DeltaState& s, std::uint8_t* block, std::uint32_t n) {
    assert(s.stride >= 1 && s.stride <= 8);
    std::uint32_t c = s.channel;
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint8_t b = block[j];
        block[j] = static_cast<std::uint8_t>(b - s.previous[c]);
        s.previous[c] = b;
        if (++c == s.stride)
            c = 0;
    }
    s.channel = static_cast<std::uint8_t>(c);
}

void delta_decode(DeltaState& s, std::uint8_t* block, std::uint32_t n) {
    assert(s.stride >= 1 && s.stride <= 8);
    std::uint32_t c = s.channel;
    for (std::uint32_t j = 0; j < n; ++j) {
        const auto b = static_cast<std::uint8_t>(block[j] + s.previous[c]);
        block[j] = b;
        s.previous[c] = b;
        if (++c == s.stride)
            c = 0;
    }
    s.channel = static_cast<std::uint8_t>(c);
}

}  // namespace qvr
