// token_code.hpp - contexts, truncated binary codes and the two token codes
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>

#include "bit_reader.hpp"
#include "bit_writer.hpp"

namespace qvr {

// What the token code needs from the content type's profile. Only two shift pairs occur:
// (0, 8), the previous byte, and (4, 4), the high nibbles of the two previous bytes.
struct TokenCoding {
    std::uint32_t prev_shift = 0;
    std::uint32_t prev2_shift = 8;
    bool flag_coding = false;
};

inline constexpr std::uint32_t kContextCount = 256;
// Positions p with p + kTailSpan > len are coded as tail literals.
inline constexpr std::uint32_t kTailSpan = 4;

// The context of position p: 0 for p < 2, else formed from the two bytes before p.
template <std::uint32_t kPrevShift, std::uint32_t kPrev2Shift>
inline std::uint32_t coding_context(const std::uint8_t* block, std::uint32_t p) {
    static_assert(((255u >> kPrev2Shift) << 4) + (255u >> kPrevShift) < kContextCount);
    if (p < 2)
        return 0;
    return ((std::uint32_t{block[p - 2]} >> kPrev2Shift) << 4) + (std::uint32_t{block[p - 1]} >> kPrevShift);
}

// k = floor(log2 n) (0 for n = 1) and u = 2^(k+1) - n: the first u values take k bits.
struct TruncatedShape {
    std::uint32_t k;
    std::uint32_t u;
};
inline TruncatedShape truncated_shape(std::uint32_t n) {
    assert(n >= 1 && n < (1u << 30));
    const std::uint32_t k = static_cast<std::uint32_t>(std::bit_width(n)) - 1;
    return {k, (2u << k) - n};
}

// The truncated binary code of x < n as one field: the short form is x in k bits; the long form
// is (x + u) >> 1 in k bits followed by the low bit of x + u.
struct Field {
    std::uint32_t value;
    std::uint32_t width;
};
// Without a branch: which form a value takes follows no pattern a predictor can learn.
inline Field truncated_field(std::uint32_t x, std::uint32_t n) {
    assert(x < n);
    const TruncatedShape s = truncated_shape(n);
    const std::uint32_t t = x + s.u;
    const std::uint32_t longer = (t >> 1) | ((t & 1) << s.k);
    const std::uint32_t is_long = x >= s.u ? 1 : 0;
    // A mask rather than a conditional, which compilers may turn back into a branch.
    return {x ^ ((x ^ longer) & (0 - is_long)), s.k + is_long};
}

template <class Writer>
inline void put_truncated(Writer& w, std::uint32_t x, std::uint32_t n) {
    const Field f = truncated_field(x, n);
    w.put_bits(f.value, f.width);
}

// Needs k + 1 bits available (one refill covers it).
template <class Reader>
inline std::uint32_t get_truncated(Reader& r, std::uint32_t n) {
    const TruncatedShape s = truncated_shape(n);
    const std::uint32_t v = r.get_bits(s.k);
    if (v < s.u)
        return v;
    return 2 * v - s.u + r.get_bits(1);
}

struct Token {
    bool is_phrase;       // phrase reference, else literal
    std::uint32_t value;  // the literal's byte or the phrase number
};

// phrase_count: the context's phrase count before this token. Writer: a BitWriter or a BitWriteCursor.
template <bool kFlagCoding, class Writer>
inline void put_token(Writer& w, Token t, std::uint32_t phrase_count) {
    if constexpr (kFlagCoding) {
        if (!t.is_phrase) {
            w.put_bits(t.value << 1, 9);  // flag 0 and the byte, as one field
        } else {
            const Field f = truncated_field(t.value, phrase_count);
            w.put_bits(1 | (f.value << 1), f.width + 1);  // flag 1 and the code, as one field
        }
    } else {
        put_truncated(w, t.is_phrase ? 256 + t.value : t.value, 256 + phrase_count);
    }
}

// Reads a token after a refill. In flag coding a phrase flag with phrase_count 0 names no phrase;
// it comes back as phrase number 0, which the caller refuses (0 is not below the count).
template <bool kFlagCoding, class Reader>
inline Token get_token(Reader& r, std::uint32_t phrase_count) {
    if constexpr (kFlagCoding) {
        if (r.get_bits(1) == 0)
            return {false, r.get_bits(8)};
        if (phrase_count == 0)
            return {true, 0};
        return {true, get_truncated(r, phrase_count)};
    } else {
        const std::uint32_t x = get_truncated(r, 256 + phrase_count);
        return x < 256 ? Token{false, x} : Token{true, x - 256};
    }
}

template <class Writer>
inline void put_tail_literal(Writer& w, std::uint8_t byte) { w.put_bits(byte, 8); }
template <class Reader>
inline std::uint8_t get_tail_literal(Reader& r) { return static_cast<std::uint8_t>(r.get_bits(8)); }

}  // namespace qvr
