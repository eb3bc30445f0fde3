// decoder_table.cpp - reads tokens, copies phrases and records the phrases they create
#include "decoder_table.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qvr {

namespace {

constexpr std::size_t kInitialRecords = 1024;

// Copies the phrase at s (s < p) to p, x + 1 bytes, with the meaning of a forward byte-by-byte
// copy: where the phrase overlaps the bytes being written, it repeats block[s..p-1] like a run.
// Writes up to kBlockSlack bytes past the phrase when the distance allows wide copies.
inline void expand_phrase(std::uint8_t* block, std::uint32_t s, std::uint32_t p, std::uint32_t x) {
    std::uint8_t* dst = block + p;
    const std::uint8_t* src = block + s;
    const std::uint32_t len = x + 1;
    if (p - s >= 8) {
        // Every 8-byte load reads bytes that are already final.
        std::uint8_t* const end = dst + len;
        do {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
        } while (dst < end);
    } else {
        for (std::uint32_t k = 0; k < len; ++k)
            dst[k] = src[k];
    }
}

// A record in 32 bits for blocks of up to 2^20 bytes: the start in the low 20 bits and the extent
// above it. Extents of such a block stay below 1448 (tokens of every length up to the extent fit in
// the block, whatever the stream), so 12 bits hold them. Half the size of the general record, and
// the record loads are the decoder's main cache misses.
constexpr std::uint32_t kCompactBlockLimit = std::uint32_t{1} << 20;

template <bool kCompact>
struct RecordFormat;

template <>
struct RecordFormat<true> {
    using Stored = std::uint32_t;
    static Stored make(std::uint32_t start, std::uint32_t extent) { return start | extent << 20; }
    static std::uint32_t start(Stored r) { return r & 0xFFFFF; }
    static std::uint32_t extent(Stored r) { return r >> 20; }
};

template <>
struct RecordFormat<false> {
    using Stored = PhraseRecord;
    static Stored make(std::uint32_t start, std::uint32_t extent) { return {start, extent}; }
    static std::uint32_t start(Stored r) { return r.start; }
    static std::uint32_t extent(Stored r) { return r.extent; }
};

}  // namespace

DecoderState::~DecoderState() {
    for (Context& ctx : contexts_)
        std::free(ctx.records);
}

void DecoderState::table_begin_run() {
    // Arrays are made on a context's first record and grow by doubling: a small file touches a
    // handful of contexts, and a large block does not realloc its busiest ones over and over.
    for (Context& ctx : contexts_)
        ctx.phrase_count = 0;
}

void DecoderState::grow_records(std::uint32_t context) {
    Context& ctx = contexts_[context];
    const std::size_t capacity = std::max(kInitialRecords * sizeof(PhraseRecord), ctx.capacity_bytes * 2);
    void* grown = std::realloc(ctx.records, capacity);
    if (grown == nullptr)
        throw std::bad_alloc();
    ctx.records = grown;
    ctx.capacity_bytes = capacity;
}

void DecoderState::table_begin_block() {
    for (Context& ctx : contexts_)
        ctx.phrase_count = 0;
}

template <bool kCompact, bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
Status DecoderState::decode_block_as(std::uint8_t* block, const std::uint32_t n, BitReader& in,
                                     std::uint32_t& decoded) {
    using Format = RecordFormat<kCompact>;
    using Stored = typename Format::Stored;
    assert(!kCompact || n <= kCompactBlockLimit);
    BitCursor bits = in.cursor();
    std::uint32_t p = 0;
    Status status = Status::ok;
    while (p + kTailSpan <= n) {
        const std::uint32_t c = coding_context<kS1, kS2>(block, p);
        Context& ctx = contexts_[c];
        const std::uint32_t count = ctx.phrase_count;
        in.refill(bits);
        const Token t = get_token<kFlag>(bits, count);
        if (bits.overran()) [[unlikely]] {
            status = Status::truncated_body;
            break;
        }
        std::uint32_t len;
        if (!t.is_phrase) {
            block[p] = static_cast<std::uint8_t>(t.value);
            len = 1;
        } else {
            if (t.value >= count) [[unlikely]] {
                status = Status::missing_phrase;
                break;
            }
            const Stored rec = static_cast<const Stored*>(ctx.records)[t.value];
            const std::uint32_t extent = Format::extent(rec);
            // A phrase of length L needs tokens of every length 1..L-1 before it in the block, so
            // extents stay below 23170 in any block; this test alone keeps every copy inside it.
            if (extent >= n - p) [[unlikely]] {
                status = Status::phrase_overrun;
                break;
            }
            expand_phrase(block, Format::start(rec), p, extent);
            len = extent + 1;
        }
        if ((std::size_t{count} + 1) * sizeof(Stored) > ctx.capacity_bytes) [[unlikely]]
            grow_records(c);
        static_cast<Stored*>(ctx.records)[count] = Format::make(p, len);
        ctx.phrase_count = count + 1;
        p += len;
    }
    if (status == Status::ok) {
        in.refill(bits);
        for (std::uint32_t q = p; q < n; ++q)
            block[q] = get_tail_literal(bits);
        if (bits.overran())
            status = Status::truncated_body;
        else
            p = n;
    }
    in.set_cursor(bits);
    decoded = p;
    return status;
}

Status DecoderState::decode_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                                  std::uint32_t& decoded) {
    if (n <= kCompactBlockLimit)
        return decode_block_sized<true>(block, n, coding, in, decoded);
    return decode_block_sized<false>(block, n, coding, in, decoded);
}

template <bool kCompact>
Status DecoderState::decode_block_sized(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                        BitReader& in, std::uint32_t& decoded) {
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    if (coding.flag_coding)
        return nibbles ? decode_block_as<kCompact, true, 4, 4>(block, n, in, decoded)
                       : decode_block_as<kCompact, true, 0, 8>(block, n, in, decoded);
    return nibbles ? decode_block_as<kCompact, false, 4, 4>(block, n, in, decoded)
                   : decode_block_as<kCompact, false, 0, 8>(block, n, in, decoded);
}

}  // namespace qvr
