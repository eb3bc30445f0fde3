// sample_data.hpp - deterministic test inputs that exercise phrases, filters and block edges
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

namespace qvr::testdata {

// A small xorshift generator: the same numbers with every standard library.
class Rng {
public:
    // Multiplying by a large odd constant spreads neighbouring seeds far apart, and the + 1 turns
    // seed 0 into state 1. A state of zero would stay zero and yield only zeros.
    explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    // Gives 0 to n - 1; n must not be zero, since it is the divisor.
    std::uint32_t below(std::uint64_t n) { return static_cast<std::uint32_t>(next() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 24); }

private:
    std::uint64_t s_;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<std::uint8_t> v(size);
    for (std::uint8_t& b : v)
        b = rng.byte();
    return v;
}

inline std::vector<std::uint8_t> repetitive_text(std::size_t size, std::uint64_t seed) {
    static constexpr std::string_view kWords[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ",
                                                  "lazy ", "dog ", "and ", "a ", "phrase ", "grows ",
                                                  "\n", ", ", "block ", "context "};
    Rng rng(seed);
    std::vector<std::uint8_t> v;
    v.reserve(size);
    while (v.size() < size) {
        const std::string_view w = kWords[rng.below(std::size(kWords))];
        for (const char ch : w)
            if (v.size() < size)
                v.push_back(static_cast<std::uint8_t>(ch));
    }
    return v;
}

// A mixture of the shapes real files have: text, noise, runs, long repeats of earlier material,
// x86 call/jump instructions, and smooth 16-bit-like samples.
inline std::vector<std::uint8_t> mixed_data(std::size_t size, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<std::uint8_t> v;
    // One round adds at most 4000 bytes (2000 two-byte samples), so the overshoot past `size` fits
    // in the extra room.
    v.reserve(size + 4096);
    const std::vector<std::uint8_t> text = repetitive_text(4096, seed + 1);
    while (v.size() < size) {
        // Every draw advances the one generator, so adding or reordering draws changes all data
        // after that point for a given seed.
        const std::uint32_t span = 1 + rng.below(2000);
        switch (rng.below(6)) {
        case 0: {
            // span is at most 2000, so span % 2048 is span itself and from + span stays below the
            // 4096 bytes of text.
            const std::uint32_t from = rng.below(static_cast<std::uint32_t>(text.size() - span % 2048));
            v.insert(v.end(), text.begin() + from, text.begin() + from + span % 2048);
            break;
        }
        case 1:
            for (std::uint32_t i = 0; i < span; ++i)
                v.push_back(rng.byte());
            break;
        case 2:
            v.insert(v.end(), span, static_cast<std::uint8_t>(rng.below(3) == 0 ? rng.byte() : 0));
            break;
        case 3:
            // Without this test, below() could get zero or a wrapped difference. When too little
            // data exists the round adds nothing and the loop draws again.
            if (v.size() > span) {
                const std::size_t from = rng.below(v.size() - span);
                for (std::size_t i = 0; i < span; ++i)
                    v.push_back(v[from + i]);
            }
            break;
        case 4:
            for (std::uint32_t i = 0; i < span / 5 + 1; ++i) {
                v.push_back(rng.below(2) ? 0xE8 : 0xE9);
                // A quarter of the operands are arbitrary 32-bit values; the rest lie in -524288
                // to 524287, with negatives wrapped: a draw of 0 gives 0xFFF80000.
                const std::uint32_t operand = rng.below(4) == 0 ? static_cast<std::uint32_t>(rng.next())
                                                                 : rng.below(1u << 20) - (1u << 19);
                for (int k = 0; k < 4; ++k)
                    v.push_back(static_cast<std::uint8_t>(operand >> (8 * k)));
            }
            break;
        default: {
            std::uint32_t level = rng.below(65536);
            for (std::uint32_t i = 0; i < span; ++i) {
                // Moves by -32 to +31 and wraps at 16 bits: level 0 with a draw of 0 becomes
                // 0xFFE0.
                level = (level + rng.below(64) - 32) & 0xFFFF;
                v.push_back(static_cast<std::uint8_t>(level));
                v.push_back(static_cast<std::uint8_t>(level >> 8));
            }
            break;
        }
        }
    }
    // Trims the last round's overshoot, which may split an instruction or a sample.
    v.resize(size);
    return v;
}

}  // namespace qvr::testdata
