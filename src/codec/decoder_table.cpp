// decoder_table.cpp - reads tokens, copies phrases and records the phrases they create
#include "decoder_table.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qvr {

namespace {

constexpr std::uint32_t kInitialRecords = 1024;
// Larger blocks chain further arena regions as they need them.
constexpr std::uint32_t kReserveTokens = std::uint32_t{1} << 24;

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

// A phrase is the bytes block[start] .. block[start + extent] of the block being rebuilt; extent is
// the phrase's length minus 1. Records take one of two forms, chosen per block; both give the same
// phrases as the classic 7-byte packed record.
//
// Compact, for blocks of up to 2^20 bytes, in one of two forms:
//   bit 31 clear: the start in the low 20 bits and the extent in bits 20-30. Extents of such a
//                 block stay below 1448 (tokens of every length up to the extent fit in the block,
//                 whatever the stream), so 11 bits hold them.
//   bit 31 set:   a pair record, in blocks that make them (chosen per block, see the end of
//                 decode_block_compact): the two-byte phrase (extent 1) a literal makes, by its
//                 bytes, the first in bits 0-7 and the second in bits 8-15. The second is the next
//                 token's first byte and is filled in once that is known. A token that names such a
//                 phrase needs no load from the block, which on literal-heavy data (audio: two
//                 tokens in three name one) takes a cache miss off every such token.
// Half the size of a linked record, and the record loads are the decoder's main cache misses.
constexpr std::uint32_t kCompactBlockLimit = std::uint32_t{1} << 20;

using CompactRecord = std::uint32_t;
constexpr CompactRecord kPairRecord = CompactRecord{1} << 31;
inline CompactRecord compact_record(std::uint32_t start, std::uint32_t extent) { return start | extent << 20; }
inline std::uint32_t compact_start(CompactRecord r) { return r & 0xFFFFF; }
inline std::uint32_t compact_extent(CompactRecord r) { return r >> 20; }

// Linked (DecoderState::LinkedRecord), for larger blocks: a record that also carries what the bytes around the phrase tell the
// context, so the decoder can find the context after a copied phrase without reading the copy
// back: the next token's record load then overlaps the copy's source load instead of waiting for
// it (two cache misses in a row per token otherwise, on blocks too large for the caches).
//   start, extent: as above (extents stay below 23170 in any block, see decode_block_linked)
//   first:         block[start]
//   context_after: the pair value (below) of the two bytes that end the phrase; known only once the
//                  token after the one that made the record has its first byte, and filled in then

// The pair value of position p: ((block[p-2] >> kS2) << 4) + (block[p-1] >> kS1), with bytes
// before the block taken as 0; it is the context wherever p >= 2. For both shift pairs in use it
// follows from the previous pair value and the newest byte alone.
template <std::uint32_t kS1, std::uint32_t kS2>
inline std::uint32_t next_pair(std::uint32_t pair, std::uint32_t byte) {
    static_assert((kS1 == 0 && kS2 == 8) || (kS1 == 4 && kS2 == 4));
    if constexpr (kS2 == 8)
        return byte;
    else
        return (pair & 0xF) << 4 | byte >> 4;
}

// The end of a block: the tail literals after the last token (at most three), then the cursor goes
// back to the reader and `decoded` says how much of the block is good.
[[gnu::always_inline]] inline Status finish_block(std::uint8_t* block, std::uint32_t n, std::uint32_t p, Status status, BitReader& in,
                    BitCursor& bits, std::uint32_t& decoded) {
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

}  // namespace

void DecoderState::table_begin_run() { table_begin_block(); }

void DecoderState::grow_records(Context& ctx) {
    // Arrays are made on a context's first record and grow by doubling: a small file touches a
    // handful of contexts, and a large block does not copy its busiest ones over and over.
    constexpr std::size_t kSize = sizeof(CompactRecord);
    const std::uint32_t capacity = std::max<std::uint32_t>(kInitialRecords, ctx.capacity * 2);
    ctx.records = static_cast<CompactRecord*>(
        ctx.capacity == 0 ? arena_.allocate(capacity * kSize)
                          : arena_.reallocate(ctx.records, ctx.capacity * kSize, capacity * kSize,
                                              ctx.phrase_count * kSize));
    ctx.capacity = capacity;
}

// Linked records live in pieces that double, none of which ever moves: records [0, 1024) in the
// first, then [1024 << (k - 1), 1024 << k) in piece k. A growing array is not copied, and no old
// copy is left holding memory: on large blocks, where many contexts grow in step, copies that
// could not be reused doubled the tables' memory. Finding a piece is one more load, from a small
// table that stays in the first-level cache.
void DecoderState::add_linked_piece(std::uint32_t context) {
    Context& ctx = contexts_[context];
    const std::uint32_t piece = std::bit_width(ctx.capacity >> kFirstPieceBits);
    const std::uint32_t records = ctx.capacity == 0 ? std::uint32_t{1} << kFirstPieceBits : ctx.capacity;
    auto* const memory = static_cast<LinkedRecord*>(arena_.allocate(std::size_t{records} * sizeof(LinkedRecord)));
    // Biased so that the piece is indexed by record number.
    linked_pieces_[context][piece] = memory - ctx.capacity;
    ctx.capacity += records;
}

void DecoderState::table_begin_block() {
    for (Context& ctx : contexts_)
        ctx = Context{};
    arena_.reset();
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kPairs>
Status DecoderState::decode_block_compact(std::uint8_t* block, const std::uint32_t n, BitReader& in,
                                          std::uint32_t& decoded) {
    assert(n <= kCompactBlockLimit);
    BitCursor bits = in.cursor();
    std::uint32_t p = 0;
    // The pair value of p, kept in a register: reading the context back from the bytes just
    // placed would wait on the copy's stores.
    std::uint32_t pair = 0;
    CompactRecord* unfinished = nullptr;  // kPairs: the previous token's pair record, waiting for its second byte
    std::uint32_t phrases = 0;            // phrase tokens of the block
    std::uint32_t two_byte_phrases = 0;   // those that name a two-byte phrase
    Status status = Status::ok;
    while (p + kTailSpan <= n) {
        const std::uint32_t c = p < 2 ? 0 : pair;
        Context& ctx = contexts_[c];
        const std::uint32_t count = ctx.phrase_count;
        in.refill(bits);
        const Token t = get_token<kFlag>(bits, count);
        if (bits.overran()) [[unlikely]] {
            status = Status::truncated_body;
            break;
        }
        std::uint32_t len;
        CompactRecord made;       // the record of the phrase this token makes
        std::uint32_t first = 0;  // kPairs: the token's first byte
        if (!t.is_phrase) {
            first = t.value;
            block[p] = static_cast<std::uint8_t>(first);
            pair = next_pair<kS1, kS2>(pair, first);
            len = 1;
            made = kPairs ? kPairRecord | first : compact_record(p, 1);
        } else {
            if (t.value >= count) [[unlikely]] {
                status = Status::missing_phrase;
                break;
            }
            CompactRecord* const named = ctx.records + t.value;
            const CompactRecord rec = *named;
            if (kPairs && (rec & kPairRecord) != 0) {
                // Two bytes, and at least kTailSpan are left. A token may name the pair record the
                // token before it made, whose second byte is this token's first: the first again.
                first = rec & 0xFF;
                const std::uint32_t second = named == unfinished ? first : (rec >> 8) & 0xFF;
                block[p] = static_cast<std::uint8_t>(first);
                block[p + 1] = static_cast<std::uint8_t>(second);
                pair = next_pair<kS1, kS2>(next_pair<kS1, kS2>(0, first), second);
                len = 2;
            } else {
                const std::uint32_t extent = compact_extent(rec);
                // A phrase of length L needs tokens of every length 1..L-1 before it in the block,
                // so extents stay below 23170 in any block; this test alone keeps every copy inside it.
                if (extent >= n - p) [[unlikely]] {
                    status = Status::phrase_overrun;
                    break;
                }
                const std::uint32_t start = compact_start(rec);
                if constexpr (kPairs)
                    first = block[start];
                // The phrase's last two bytes (extent is at least 1), from where it is copied from
                // when that ends before p: loads that need not wait for the copy.
                const std::uint8_t* const last = p - start > extent ? block + start + extent : block + p + extent;
                expand_phrase(block, start, p, extent);
                pair = next_pair<kS1, kS2>(next_pair<kS1, kS2>(0, last[-1]), last[0]);
                len = extent + 1;
            }
            made = compact_record(p, len);
            ++phrases;
            two_byte_phrases += len == 2 ? 1 : 0;
        }
        if constexpr (kPairs) {
            if (unfinished != nullptr)
                *unfinished |= first << 8;
        }
        if (count == ctx.capacity) [[unlikely]]
            grow_records(ctx);
        CompactRecord* const slot = ctx.records + count;
        *slot = made;
        if constexpr (kPairs)
            unfinished = t.is_phrase ? nullptr : slot;
        ctx.phrase_count = count + 1;
        p += len;
    }
    // Pair records pay where nearly every phrase token names one (audio); where the two kinds mix,
    // the branch between them mispredicts and costs more than the loads it saves (ooffice, 10%).
    pair_records_ = two_byte_phrases > phrases / 4 * 3;
    return finish_block(block, n, p, status, in, bits, decoded);
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
Status DecoderState::decode_block_linked(std::uint8_t* block, const std::uint32_t n, BitReader& in,
                                         std::uint32_t& decoded) {
    BitCursor bits = in.cursor();
    std::uint32_t p = 0;
    std::uint32_t pair = 0;             // pair value of p
    LinkedRecord* unfinished = nullptr;  // the previous token's record, waiting for its context_after
    Status status = Status::ok;
    while (p + kTailSpan <= n) {
        const std::uint32_t c = p < 2 ? 0 : pair;
        Context& ctx = contexts_[c];
        const std::uint32_t count = ctx.phrase_count;
        in.refill(bits);
        const Token t = get_token<kFlag>(bits, count);
        if (bits.overran()) [[unlikely]] {
            status = Status::truncated_body;
            break;
        }
        std::uint32_t len;
        std::uint32_t first;
        std::uint32_t next;  // pair value after this token
        if (!t.is_phrase) {
            first = t.value;
            len = 1;
            next = next_pair<kS1, kS2>(pair, first);
            if (unfinished != nullptr)
                unfinished->context_after = static_cast<std::uint8_t>(next);
            block[p] = static_cast<std::uint8_t>(first);
        } else {
            if (t.value >= count) [[unlikely]] {
                status = Status::missing_phrase;
                break;
            }
            LinkedRecord* const rec = linked_record(c, t.value);
            // Tokens of every length up to a phrase's extent lie in the block, so extents stay below
            // 23170 in any stream (16 bits hold them); this test keeps every copy inside the block.
            if (rec->extent >= n - p) [[unlikely]] {
                status = Status::phrase_overrun;
                break;
            }
            first = rec->first;
            if (unfinished != nullptr)
                unfinished->context_after = static_cast<std::uint8_t>(next_pair<kS1, kS2>(pair, first));
            // Read after the line above: the phrase may be the one that was just finished.
            next = rec->context_after;
            len = std::uint32_t{rec->extent} + 1;
            expand_phrase(block, rec->start, p, rec->extent);
        }
        if (count == ctx.capacity) [[unlikely]]
            add_linked_piece(c);
        unfinished = linked_record(c, count);
        *unfinished = LinkedRecord{p, static_cast<std::uint16_t>(len), static_cast<std::uint8_t>(first), 0};
        ctx.phrase_count = count + 1;
        pair = next;
        p += len;
    }
    return finish_block(block, n, p, status, in, bits, decoded);
}

Status DecoderState::decode_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                                  std::uint32_t& decoded) {
    // Up to 1 MiB the compact records keep the tables in the caches, which pays more than
    // overlapping the misses; above it the linked records win (1.3 to 1.5 times on 10 MB blocks).
    const bool compact = n <= kCompactBlockLimit;
    // A block has fewer tokens than bytes, and doubling arrays take at most twice their records.
    arena_.reserve(2 * std::size_t{std::min(n, kReserveTokens)} * (compact ? sizeof(CompactRecord) : sizeof(LinkedRecord)) +
                   (std::size_t{64} << 10));
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    const auto run = [&]<bool kFlag, std::uint32_t kS1, std::uint32_t kS2>() {
        if (!compact)
            return decode_block_linked<kFlag, kS1, kS2>(block, n, in, decoded);
        return pair_records_ ? decode_block_compact<kFlag, kS1, kS2, true>(block, n, in, decoded)
                             : decode_block_compact<kFlag, kS1, kS2, false>(block, n, in, decoded);
    };
    if (coding.flag_coding)
        return nibbles ? run.template operator()<true, 4, 4>() : run.template operator()<true, 0, 8>();
    return nibbles ? run.template operator()<false, 4, 4>() : run.template operator()<false, 0, 8>();
}

}  // namespace qvr
