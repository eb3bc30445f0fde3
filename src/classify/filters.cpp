// filters.cpp - call-address transform and delta filter
#include "filters.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Rewrites the operand at p, after an opcode at p - 1, of a block of len bytes.
inline void transform_operand(std::uint8_t* block, const std::int64_t len, const std::int64_t p,
                              const Direction direction) {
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
}

#if !defined(__SSE2__)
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
#endif

}  // namespace

void call_address_transform(std::uint8_t* block, std::uint32_t n, Direction direction) {
    // Blocks are at most 2^28 bytes, so n and every position fit a signed 32-bit value and no
    // sum below can overflow.
    const auto len = static_cast<std::int64_t>(n);
    std::int64_t i = 0;
#if defined(__SSE2__)
    // Opcodes are a percent or two of machine code. One compare finds the candidates of 16 bytes,
    // taken from its mask lowest first, each operand clearing the four bits after its opcode; the
    // scan loads again past the window, or past an operand that runs out of it. Skipping word by
    // word to the next candidate, one branch a word, the transform took 1.3 (ooffice) to 1.9 (a
    // node binary) times as long.
    const __m128i low_bit_off = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i opcode = _mm_set1_epi8(static_cast<char>(0xE8));
    // An opcode in the last byte of a window still has its operand inside the block.
    while (i + 20 <= len) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        auto found = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, low_bit_off), opcode)));
        std::int64_t next = i + 16;
        while (found != 0) {
            const auto j = static_cast<std::uint32_t>(std::countr_zero(found));  // below 16
            transform_operand(block, len, i + j + 1, direction);
            next = std::max(next, i + j + 5);
            found &= ~std::uint32_t{0} << (j + 5);  // the operand's bytes are never opcodes
        }
        i = next;
    }
#else
    // Eight bytes at a time to the next candidate.
    while (i + 8 <= len) {
        const std::int64_t skip = first_opcode_in_word(block + i);
        if (skip != 0) {
            i += skip;
            continue;
        }
        transform_operand(block, len, i + 1, direction);
        i += 5;  // the operand's bytes are never opcodes
    }
#endif
    // The rest a byte at a time: an opcode needs its four operand bytes inside the block.
    while (i < len - 4) {
        if ((block[i] & 0xFE) != 0xE8) {
            ++i;
            continue;
        }
        transform_operand(block, len, i + 1, direction);
        i += 5;
    }
}

namespace {

#if defined(__SSE2__)
// The whole 16-byte groups of a block for a stride that divides 16, so lane k of every group is in
// the channel of relative position k; acc as in delta_run, on entry and on return. Returns the
// bytes done. Decoding is a prefix sum per channel: within a group by shifted adds, across groups
// by adding the previous group's last byte of each channel to every lane of that channel.
// Needs SSE2 only, part of every x86-64.
template <std::uint32_t kStride, bool kEncode>
std::uint32_t delta_vectors(std::uint8_t (&acc)[kStride], std::uint8_t* block, std::uint32_t n) {
    alignas(16) std::uint8_t lanes[16];
    for (std::uint32_t k = 0; k < 16; ++k)
        lanes[k] = acc[k % kStride];
    // carry: in every lane, the channel's byte before the group (decoded value, or for encoding the
    // input value), which is where lane 16 - kStride + k of the previous group sits too.
    __m128i carry = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    std::uint32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        auto* const at = reinterpret_cast<__m128i*>(block + j);
        __m128i v = _mm_loadu_si128(at);
        if constexpr (kEncode) {
            const __m128i before = _mm_or_si128(_mm_slli_si128(v, kStride), _mm_srli_si128(carry, 16 - kStride));
            _mm_storeu_si128(at, _mm_sub_epi8(v, before));
            carry = v;
        } else {
            v = _mm_add_epi8(v, _mm_slli_si128(v, kStride));
            if constexpr (2 * kStride < 16)
                v = _mm_add_epi8(v, _mm_slli_si128(v, 2 * kStride));
            if constexpr (4 * kStride < 16)
                v = _mm_add_epi8(v, _mm_slli_si128(v, 4 * kStride));
            if constexpr (8 * kStride < 16)
                v = _mm_add_epi8(v, _mm_slli_si128(v, 8 * kStride));
            // The group's last byte of each channel, in every lane of that channel. Taken before the
            // carry is added (it adds the same to both), so the only chain from group to group is
            // one add.
            __m128i last;
            if constexpr (kStride == 1) {
                const __m128i top = _mm_srli_epi16(_mm_unpackhi_epi64(v, v), 8);  // byte 15 low in word 7
                const __m128i word = _mm_shufflehi_epi16(top, 0xFF);
                const __m128i words = _mm_unpackhi_epi64(word, word);
                last = _mm_or_si128(words, _mm_slli_epi16(words, 8));
            } else if constexpr (kStride == 2) {
                const __m128i word = _mm_shufflehi_epi16(v, 0xFF);
                last = _mm_unpackhi_epi64(word, word);
            } else if constexpr (kStride == 4) {
                last = _mm_shuffle_epi32(v, 0xFF);
            } else {
                last = _mm_shuffle_epi32(v, 0xEE);
            }
            _mm_storeu_si128(at, _mm_add_epi8(v, carry));
            carry = _mm_add_epi8(carry, last);
        }
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), carry);
    for (std::uint32_t k = 0; k < kStride; ++k)
        acc[k] = lanes[16 - kStride + k];
    return j;
}
#endif

// Byte j of a block belongs to channel (s.channel + j) mod stride. With the stride fixed at compile
// time, each channel's previous byte lives in a register of its own (acc[k] for the channel of
// relative position k), instead of in the state, which every byte store might overwrite.
template <std::uint32_t kStride, bool kEncode>
void delta_run(DeltaState& s, std::uint8_t* block, std::uint32_t n) {
    std::uint8_t acc[kStride];
    for (std::uint32_t k = 0; k < kStride; ++k)
        acc[k] = s.previous[(s.channel + k) % kStride];
    const auto step = [&acc, block](std::uint32_t j, std::uint32_t k) {
        const std::uint8_t b = block[j];
        if constexpr (kEncode) {
            block[j] = static_cast<std::uint8_t>(b - acc[k]);
            acc[k] = b;
        } else {
            acc[k] = static_cast<std::uint8_t>(b + acc[k]);
            block[j] = acc[k];
        }
    };
    std::uint32_t j = 0;
#if defined(__SSE2__)
    if constexpr (16 % kStride == 0)
        j = delta_vectors<kStride, kEncode>(acc, block, n);
#endif
    for (; j + kStride <= n; j += kStride)
        for (std::uint32_t k = 0; k < kStride; ++k)
            step(j + k, k);
    // Fewer than kStride bytes are left. Bounding k by the stride as well says so to the compiler,
    // which otherwise cannot see that acc[k] stays in bounds (GCC's -Wstringop-overflow on i686).
    for (std::uint32_t k = 0; k < kStride && j + k < n; ++k)
        step(j + k, k);
    for (std::uint32_t k = 0; k < kStride; ++k)
        s.previous[(s.channel + k) % kStride] = acc[k];
    s.channel = static_cast<std::uint8_t>((s.channel + n) % kStride);
}

template <bool kEncode>
void delta(DeltaState& s, std::uint8_t* block, std::uint32_t n) {
    switch (s.stride) {
    case 1: return delta_run<1, kEncode>(s, block, n);
    case 2: return delta_run<2, kEncode>(s, block, n);
    case 3: return delta_run<3, kEncode>(s, block, n);
    case 4: return delta_run<4, kEncode>(s, block, n);
    case 5: return delta_run<5, kEncode>(s, block, n);
    case 6: return delta_run<6, kEncode>(s, block, n);
    case 7: return delta_run<7, kEncode>(s, block, n);
    case 8: return delta_run<8, kEncode>(s, block, n);
    }
    assert(false && "stride outside 1..8");
}

}  // namespace

void delta_encode(DeltaState& s, std::uint8_t* block, std::uint32_t n) { delta<true>(s, block, n); }

void delta_decode(DeltaState& s, std::uint8_t* block, std::uint32_t n) { delta<false>(s, block, n); }

}  // namespace qvr
