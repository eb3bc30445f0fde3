// decoder_table.cpp - reads tokens, copies phrases and records the phrases they create
#include "decoder_table.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qvr {

namespace {

constexpr std::size_t kInitialRecords = 8192;
constexpr std::size_t kRecordGrowth = 65536;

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

}  // namespace

DecoderState::~DecoderState() {
    for (Context& ctx : contexts_)
        std::free(ctx.records);
}

void DecoderState::table_begin_run() {
    for (Context& ctx : contexts_) {
        std::free(ctx.records);
        ctx.records = static_cast<PhraseRecord*>(std::malloc(kInitialRecords * sizeof(PhraseRecord)));
        if (ctx.records == nullptr)
            throw std::bad_alloc();
        ctx.capacity = kInitialRecords;
        ctx.phrase_count = 0;
    }
}

void DecoderState::grow_records(std::uint32_t context) {
    Context& ctx = contexts_[context];
    const std::size_t capacity = std::size_t{ctx.capacity} + kRecordGrowth;
    void* grown = std::realloc(ctx.records, capacity * sizeof(PhraseRecord));
    if (grown == nullptr)
        throw std::bad_alloc();
    ctx.records = static_cast<PhraseRecord*>(grown);
    ctx.capacity = static_cast<std::uint32_t>(capacity);
}

void DecoderState::table_begin_block() {
    for (Context& ctx : contexts_)
        ctx.phrase_count = 0;
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
Status DecoderState::decode_block_as(std::uint8_t* block, const std::uint32_t n, BitReader& in,
                                     std::uint32_t& decoded) {
    std::uint32_t p = 0;
    Status status = Status::ok;
    while (p + kTailSpan <= n) {
        const std::uint32_t c = coding_context<kS1, kS2>(block, p);
        Context& ctx = contexts_[c];
        const std::uint32_t count = ctx.phrase_count;
        in.refill();
        const Token t = get_token<kFlag>(in, count);
        if (in.overran()) [[unlikely]] {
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
            const PhraseRecord rec = ctx.records[t.value];
            // A phrase of length L needs tokens of every length 1..L-1 before it in the block, so
            // valid extents stay below 23170; this test alone keeps every copy inside the block.
            if (rec.extent >= n - p) [[unlikely]] {
                status = Status::phrase_overrun;
                break;
            }
            expand_phrase(block, rec.start, p, rec.extent);
            len = rec.extent + 1;
        }
        if (count >= ctx.capacity) [[unlikely]]
            grow_records(c);
        ctx.records[count] = PhraseRecord{p, len};
        ctx.phrase_count = count + 1;
        p += len;
    }
    if (status == Status::ok) {
        in.refill();
        for (std::uint32_t q = p; q < n; ++q)
            block[q] = get_tail_literal(in);
        if (in.overran())
            status = Status::truncated_body;
        else
            p = n;
    }
    decoded = p;
    return status;
}

Status DecoderState::decode_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                                  std::uint32_t& decoded) {
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    if (coding.flag_coding)
        return nibbles ? decode_block_as<true, 4, 4>(block, n, in, decoded)
                       : decode_block_as<true, 0, 8>(block, n, in, decoded);
    return nibbles ? decode_block_as<false, 4, 4>(block, n, in, decoded)
                   : decode_block_as<false, 0, 8>(block, n, in, decoded);
}

}  // namespace qvr
