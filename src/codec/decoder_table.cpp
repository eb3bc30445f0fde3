// decoder_table.cpp - reads tokens, copies phrases and records the phrases they create
#include "decoder_table.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "compiler_hints.hpp"

namespace qvr {

namespace {

// A linked block decides from this many bytes on whether its tokens are short (see
// decode_block_linked).
constexpr std::uint32_t kPairsAfter = std::uint32_t{1} << 16;
// Where a block's records may be shared (see decode_block_linked), decided by this many bytes.
constexpr std::uint32_t kShareDecidedBy = std::uint32_t{1} << 20;
// A context's first record array holds this many (fewer in small blocks, see decode_block).
constexpr std::uint32_t kInitialRecords = 1024;
// Larger blocks chain further arena regions as they need them.
constexpr std::uint32_t kReserveTokens = std::uint32_t{1} << 24;

// dst - src < 8: the phrase overlaps the bytes being written too closely for wide copies.
inline void expand_near(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t len) {
    for (std::uint32_t k = 0; k < len; ++k)
        dst[k] = src[k];
}

// The rest of a long phrase, from byte `done` on (distance at least 8), and a phrase that overlaps
// its own bytes too closely for wide copies. Out of line: inlined, the values they need were kept
// on the stack across every phrase's copy, three stores a phrase; apart, text, tables and images
// restore 1 to 2% faster, and data of nothing but short runs 1.5% slower.
[[gnu::noinline]] void expand_rest(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t done, std::uint32_t len) {
    if (dst - src >= 16) {
        for (std::uint32_t k = done; k < len; k += 16)
            std::memcpy(dst + k, src + k, 16);
    } else {
        for (std::uint32_t k = done; k < len; k += 8)
            std::memcpy(dst + k, src + k, 8);
    }
}

[[gnu::noinline]] void expand_close(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t len) {
    expand_near(dst, src, len);
}

// Copies the phrase at s (s < p) to p, x + 1 bytes, with the meaning of a forward byte-by-byte
// copy: where the phrase overlaps the bytes being written, it repeats block[s..p-1] like a run.
// Writes up to kBlockSlack bytes past the phrase when the distance allows wide copies.
//
// kSecondWord: copy bytes 8 to 15 without a branch, from the phrase when it is longer than 8 and
// else the first 8 again (harmless past the phrase's end, and already in the cache), so that only
// phrases beyond 16 bytes take a branch that the data decides. Joint-coded data (text, tables,
// executables) gains 3 to 6% by it; behind the flag (audio above all, whose phrases rarely pass 8
// bytes) the extra load and store cost 2 to 3%, and the branch stays.
template <bool kSecondWord>
inline void expand_phrase(std::uint8_t* block, std::uint32_t s, std::uint32_t p, std::uint32_t x) {
    std::uint8_t* dst = block + p;
    const std::uint8_t* src = block + s;
    const std::uint32_t len = x + 1;
    if (p - s >= 8) {
        // Every 8-byte load reads bytes that are already final. Most phrases fit in the first,
        // and the rest loop apart, so that the common case is not a loop the compiler versions.
        // Long phrases, frequent in large blocks, go 16 bytes at a time where the distance
        // allows it.
        std::memcpy(dst, src, 8);
        std::uint32_t done = 8;
        if constexpr (kSecondWord) {
            // 8 - len wraps to a value with its top bit set exactly when len > 8: a comparison
            // would be turned back into a branch.
            std::memcpy(dst + 8, src + (((std::uint64_t{8} - len) >> 63) << 3), 8);
            done = 16;
        }
        if (len > done) [[unlikely]]
            expand_rest(dst, src, done, len);
    } else {
        expand_close(dst, src, len);
    }
}

// As expand_phrase where dst - src >= 8, but writes the phrase's own bytes and nothing past them:
// a byte beyond the phrase that a word covers is written back as it was.
inline void expand_exact(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t len) {
    // The low len bytes of a word as it lies in memory (len 1..8).
    const auto merge = [](std::uint8_t* to, const std::uint8_t* from, std::uint32_t bytes) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, to, 8);
        const std::uint64_t ones = ~std::uint64_t{0};
        const std::uint64_t mask = std::endian::native == std::endian::little ? ones >> (64 - 8 * bytes)
                                                                               : ones << (64 - 8 * bytes);
        a = (a & mask) | (b & ~mask);
        std::memcpy(to, &a, 8);
    };
    assert(len >= 1);
    if (len <= 8) {
        merge(dst, src, len);
        return;
    }
    // Words in order, then the last one ending with the phrase; each reads bytes that are final
    // (dst - src >= 8), its own copy's among them where the phrase overlaps what it writes.
    std::uint32_t k = 0;
    if (dst - src >= 16)
        for (; k + 16 < len; k += 16)
            std::memcpy(dst + k, src + k, 16);
    for (; k + 8 < len; k += 8)
        std::memcpy(dst + k, src + k, 8);
    merge(dst + k, src + k, len - k);
}

// A phrase is the bytes block[start] .. block[start + extent] of the block being rebuilt; extent is
// the phrase's length minus 1. Records take one of two forms, chosen per block; both give the same
// phrases as the classic 7-byte packed record.
//
// Compact, for blocks of up to 2^20 bytes: the start in the low 20 bits and the extent in bits
// 20-30. Extents of such a block stay below 1448 (tokens of every length up to the extent fit in
// the block, whatever the stream), so 11 bits hold them. Half the size of a linked record, and the
// record loads are the decoder's main cache misses. Beside the records, a byte array per context
// holds each phrase's context_after (below, as in the linked form): the next token's context then
// comes from a load beside the record's, not from the phrase's bytes, which wait on the record.
constexpr std::uint32_t kCompactBlockLimit = std::uint32_t{1} << 20;

using CompactRecord = std::uint32_t;
inline CompactRecord compact_record(std::uint32_t start, std::uint32_t extent) { return start | extent << 20; }
inline std::uint32_t compact_start(CompactRecord r) { return r & 0xFFFFF; }
inline std::uint32_t compact_extent(CompactRecord r) { return r >> 20; }

// The most bits a token of a compact block takes: fewer than 2^20 phrases per context make
// alphabets below 2^21 in joint coding and below 2^20 behind the flag, so 21 bits either way.
constexpr std::uint32_t kMaxCompactTokenBits = 21;

// A token read from the low bits of a word, with the number of bits it takes.
struct CompactToken {
    bool is_phrase;
    std::uint32_t value;  // the literal's byte or the phrase number
    std::uint32_t width;
};

// The truncated binary code of an alphabet of size (1 <= size < 2^21) from the low bits of w, as
// get_truncated reads it, with the alphabet's shape at hand: mask = 2^k - 1 and u = 2^(k+1) - size.
// No branches: which form a value takes follows no pattern.
inline void peek_shaped(std::uint32_t w, std::uint32_t mask, std::uint32_t k, std::uint32_t u, std::uint32_t& value,
                        std::uint32_t& width) {
    const std::uint32_t v = w & mask;
    const std::uint32_t longer = 2 * v - u + ((w >> k) & 1);
    const std::uint32_t is_long = v >= u ? 1 : 0;
#if defined(__x86_64__)
    // A conditional move: the value is ready one step after the comparison, where the mask takes
    // three; compilers turn a plain conditional back into a branch.
    value = v;
    asm("cmpl %[u], %[v]\n\tcmovael %[longer], %[value]"
        : [value] "+r"(value)
        : [u] "r"(u), [v] "r"(v), [longer] "r"(longer)
        : "cc");
#else
    value = v ^ ((v ^ longer) & (0 - is_long));
#endif
    width = k + is_long;
}

// Linked, for larger blocks: a record that also carries what the bytes around the phrase tell the
// context, so the decoder can find the context after a copied phrase without reading the copy
// back: the next token's record load then overlaps the copy's source load instead of waiting for
// it (two cache misses in a row per token otherwise, on blocks too large for the caches).
//   start:         as above, in a line of its own (DecoderState::record_offset)
//   extent:        as above (extents stay below 23170 in any block, see decode_block_linked)
//   first:         block[start]
//   context_after: the pair value (below) of the two bytes that end the phrase; known only once the
//                  token after the one that made the record has its first byte, and filled in then
// extent, first and context_after (DecoderState::LinkedFacts) are all that the chain from one token
// to the next reads, and they take 4 bytes a record: on blocks far larger than the caches, half
// the lines an 8-byte record with its start took, so that more of them stay in the caches.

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

// Takes a token that began with BitReader::refill_lazy: `take` returns false when the token could
// not be taken, and changes nothing but `bits` and `status` before it knows. When the token needed
// bits that have not been read yet (rather than bits past the end of the input), it is taken again
// from where it began, after a read. kPush, for a reader of the caller's buffers: it stops there
// instead, with the cursor back at the token's start, for the caller to feed it more
// (Status::need_input).
template <bool kPush, class Take>
inline bool take_again_if_short(BitReader& in, BitCursor& bits, Status& status, const Take& take) {
    for (;;) {
        const BitCursor before = bits;
        if (take())
            return true;
        if (status != Status::truncated_body || !in.more_may_come())
            return false;
        bits = before;
        if constexpr (kPush) {
            BitReader::pause(bits);
            status = Status::need_input;
            return false;
        }
        status = Status::ok;
        in.fetch(bits);
    }
}

// The end of a block: the tail literals after the last token (at most three), then the cursor goes
// back to the reader and `decoded` says how much of the block is good. A block that ends with its
// last token reads nothing more: the body may end there.
template <bool kPush>
[[gnu::always_inline]] inline Status finish_block(std::uint8_t* block, std::uint32_t n, std::uint32_t p, Status status, BitReader& in,
                    BitCursor& bits, std::uint32_t& decoded) {
    if (status == Status::ok && p < n) {
        take_again_if_short<kPush>(in, bits, status, [&] {
            in.refill_lazy(bits);
            for (std::uint32_t q = p; q < n; ++q)
                block[q] = get_tail_literal(bits);
            if (!bits.overran())
                return true;
            status = Status::truncated_body;
            return false;
        });
    }
    if (status == Status::ok)
        p = n;
    in.set_cursor(bits);
    decoded = p;
    return status;
}

}  // namespace

// decoder_push.cpp compiles this file again for the loops of a push restore alone (see run_block).
#ifndef QVR_DECODER_PUSH_LOOPS
void DecoderState::table_begin_run() { table_begin_block(); }

void DecoderState::grow_records(const std::uint32_t context) {
    // Arrays are made on a context's first record and grow by doubling: a small file touches a
    // handful of contexts, and a large block does not copy its busiest ones over and over.
    constexpr std::size_t kSize = sizeof(CompactRecord);
    const std::uint32_t old = contexts_.capacity[context];
    const std::uint32_t count = contexts_.phrase_count[context];
    const std::uint32_t capacity = std::max<std::uint32_t>(initial_records_, old * 2);
    CompactRecord*& records = contexts_.records[context];
    std::uint8_t*& after = contexts_.after[context];
    if (old == 0) {
        records = static_cast<CompactRecord*>(arena_.allocate(capacity * kSize));
        after = static_cast<std::uint8_t*>(arena_.allocate(capacity));
    } else {
        records = static_cast<CompactRecord*>(arena_.reallocate(records, old * kSize, capacity * kSize, count * kSize));
        after = static_cast<std::uint8_t*>(arena_.reallocate(after, old, capacity, count));
    }
    contexts_.capacity[context] = capacity;
}

// Linked records live in pieces that double, none of which ever moves: records [0, 1024) in the
// first, then [1024 << (k - 1), 1024 << k) in piece k. A growing array is not copied, and no old
// copy is left holding memory: on large blocks, where many contexts grow in step, copies that
// could not be reused doubled the tables' memory. Finding a piece is one more load, from a small
// table that stays in the first-level cache.
void DecoderState::add_linked_piece(std::uint32_t context) {
    std::uint32_t& capacity = contexts_.capacity[context];
    const std::uint32_t piece = std::bit_width(capacity >> kFirstPieceBits);
    const std::uint32_t records = capacity == 0 ? std::uint32_t{1} << kFirstPieceBits : capacity;
    // The first context to reach a piece decides for all whether it is shared: none has it in
    // another form then.
    if (piece_form_[piece] == kFormUndecided) {
        const bool share = capacity != 0 && split_pieces_ && interleave_ && shared_pays(capacity);
        piece_form_[piece] = share ? kFormShared : kFormOwn;
        if (share) {
            const std::size_t lo = capacity;
            auto* const rows = static_cast<std::uint8_t*>(arena_.allocate(kEntryRow * lo));
            // The arena's pieces are powers of two: of the rests' piece, the first 3/4 are used.
            auto* const rests = static_cast<std::uint8_t*>(arena_.allocate(std::bit_ceil(kRestRow) * lo));
            auto* const bits = static_cast<std::uint8_t*>(arena_.allocate(kBitRow * lo));
            shared_rows_[piece] = rows - kEntryRow * lo;
            shared_rests_[piece] = rests - kRestRow * lo;
            shared_flag_rows_[piece] = bits - kBitRow * lo;
            fence_[piece] = capacity + fence_margin(capacity);
            ++shared_made_;
        }
    }
    if (piece_form_[piece] == kFormShared) {
        linked_pieces_[context][piece] = nullptr;  // the rows are reached through cut_ and shared_rows_
        capacity += records;
        cut_[context][piece] = capacity;
        newest_shared_[context] = true;
        newest_piece_[context] = shared_rows_[piece] + std::size_t{2} * context;
        newest_rests_[context] = shared_rests_[piece] + std::size_t{6} * context;
        newest_flags_[context] = shared_flag_rows_[piece] + (context >> 3);
        write_limit_[context] = std::min(capacity, fence_[piece]);
        return;
    }
    make_own_piece(context, piece, capacity, records);
    capacity += records;
    write_limit_[context] = capacity;
}

void DecoderState::make_own_piece(const std::uint32_t context, const std::uint32_t piece, const std::uint32_t lo,
                                  const std::uint32_t records) {
    static_assert(sizeof(LinkedFacts) == 4 && kGroupBytes == 2 * kStartsAfter && kStartsAfter == 16 * 4);
    // The first piece of every context keeps 4-byte facts: the choice of form comes 64 KiB into the
    // block (see decode_block_linked), when no context has filled more than its first piece but
    // where tokens are long.
    if (split_pieces_ && own_split_ && lo != 0) {
        // 2 + 2 + 4 bytes a record (records == lo).
        auto* const memory = static_cast<std::uint8_t*>(arena_.allocate(std::size_t{8} * records));
        auto* const flags = static_cast<std::uint8_t*>(arena_.allocate(records / 8));
        // Offset so that split_entry(pointer, lo) is the region's start; tagged.
        linked_pieces_[context][piece] = memory - std::size_t{2} * lo + 1;
        linked_flags_[context][piece] = flags - lo / 8;
        newest_flags_[context] = linked_flags_[context][piece];
    } else {
        auto* const memory = static_cast<std::uint8_t*>(arena_.allocate(record_offset(records)));
        // Biased so that the piece is indexed by record number (lo is a whole number of groups).
        linked_pieces_[context][piece] = memory - record_offset(lo);
    }
    newest_piece_[context] = linked_pieces_[context][piece];
    newest_shared_[context] = false;
}

void DecoderState::reach_limit(const std::uint32_t context) {
    if (contexts_.phrase_count[context] == contexts_.capacity[context])
        add_linked_piece(context);
    else
        reach_fence(context, piece_of(contexts_.phrase_count[context]));
}

void DecoderState::reach_fence(const std::uint32_t context, const std::uint32_t piece) {
    const std::uint32_t count = contexts_.phrase_count[context];
    const std::uint32_t capacity = contexts_.capacity[context];  // 2 lo
    const std::uint32_t lo = capacity / 2;
    if (count < fence_[piece]) {  // moved on by another context
        write_limit_[context] = std::min(capacity, fence_[piece]);
        return;
    }
    // The rows the piece's records fill on average, over all 256 columns. Records stay in the rows
    // they were written to: those of a context that moved on count too.
    std::uint64_t filled = 0;
    for (std::uint32_t c = 0; c < kContextCount; ++c)
        if (cut_[c][piece] > lo)
            filled += std::min(contexts_.phrase_count[c], cut_[c][piece]) - lo;
    const std::uint64_t allowed = lo + filled / kContextCount + fence_margin(lo);
    if (allowed > count) {
        fence_[piece] = static_cast<std::uint32_t>(std::min<std::uint64_t>(allowed, capacity));
        write_limit_[context] = std::min(capacity, fence_[piece]);
        return;
    }
    // Far ahead of the others: the context's later records of the piece go to one of its own,
    // those below the cut stay where they are.
    make_own_piece(context, piece, lo, lo);
    cut_[context][piece] = count;
    ++moved_;
    write_limit_[context] = capacity;
}

std::uint64_t DecoderState::records_made() const {
    std::uint64_t records = 0;
    for (const std::uint32_t count : contexts_.phrase_count)
        records += count;
    return records;
}

bool DecoderState::keeps_pace() const {
    // Every context within half and twice the mean count: where they are far apart (audio,
    // images), most of a shared row would stay empty.
    const std::uint64_t records = records_made();
    const auto [least, most] = std::minmax_element(std::begin(contexts_.phrase_count), std::end(contexts_.phrase_count));
    return std::uint64_t{*least} * 2 * kContextCount >= records && std::uint64_t{*most} * kContextCount <= 2 * records;
}

bool DecoderState::shared_pays(const std::uint32_t lo) const {
    // The contexts have filled on average half of the piece before this one.
    return records_made() >= std::uint64_t{kContextCount / 2} * lo;
}

void DecoderState::table_begin_block() {
    contexts_ = Contexts{};
    split_pieces_ = false;
    interleave_ = false;
    std::fill(std::begin(piece_form_), std::end(piece_form_), kFormUndecided);
    std::memset(cut_, 0, sizeof cut_);
    std::fill(std::begin(write_limit_), std::end(write_limit_), 0u);
    std::fill(std::begin(shared_rows_), std::end(shared_rows_), nullptr);
    std::fill(std::begin(shared_flag_rows_), std::end(shared_flag_rows_), nullptr);
    std::fill(std::begin(shared_rests_), std::end(shared_rests_), nullptr);
    arena_.reset();
}
#endif

template <bool kFlag>
void DecoderState::reset_alphabets() {
    // Every context starts with no phrase. Behind a flag its alphabet is then one value (k = 0, one
    // short value); the joint alphabet is the 256 bytes (k = 8, all 256 short).
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
        contexts_.mask[c] = kFlag ? 0 : 0xFF;
        contexts_.kbits[c] = kFlag ? 0 : 8;
        contexts_.shorts[c] = kFlag ? 1 : 256;
    }
}

template <bool kFlag>
[[gnu::always_inline]] inline void DecoderState::widen_alphabet(std::uint32_t c, std::uint32_t count) {
    // One more value in the alphabet: one fewer takes the short form, and when none is left every
    // value takes one bit more. Behind a flag the alphabet is the count, but 1 for 0; joint, it is
    // 256 plus the count. The shape is read again here rather than kept from the token's decoding:
    // kept, it was parked in memory across the copy, and a phrase's decoding waited on the reload.
    if (!kFlag || count != 0) {
        const std::uint32_t d = hide_value(c);
        const std::uint32_t shorts = contexts_.shorts[d];
        if (shorts == 1) [[unlikely]] {
            const std::uint32_t k = contexts_.kbits[d] + 1;
            contexts_.mask[d] = contexts_.mask[d] * 2 + 1;
            contexts_.kbits[d] = k;
            contexts_.shorts[d] = std::uint32_t{1} << k;
        } else {
            contexts_.shorts[d] = shorts - 1;
        }
    }
}

// A block's loop starts at its first token, every context with no phrase; or, where a push
// restore stopped for input, at the token it stopped at (see pause_loop).
template <bool kFlag, bool kPush, class Loop>
void DecoderState::start_loop(Loop& L, const bool resume) {
    if (kPush && resume) {
        L.p = paused_.p;
        L.pair = paused_.pair;
        if (paused_.unfinished != nullptr)
            L.unfinished = static_cast<std::uint8_t*>(paused_.unfinished);
    } else {
        reset_alphabets<kFlag>();
    }
}

// Keeps what the loop carries from token to token for start_loop; no_record: the loop's stand-in
// for the record of a token before the block's first.
template <class Loop>
void DecoderState::pause_loop(const Loop& L, const std::uint32_t decoded, const std::uint8_t* no_record) {
    paused_ = Paused{decoded, L.pair, L.unfinished == no_record ? nullptr : L.unfinished};
}

// One token of a compact block in context c; false when it is damaged or needs bits past the end of
// the body (L.status says which). kFast: the caller has seen at least 8 bytes left in the reader's
// buffer, so the refill needs no test and no bit can come from past the end of the input (the test
// for that goes too); without kRefill the caller knows the bits of the last refill still cover
// this token. Behind both, 8 to 9% fewer instructions a token.
template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kFast, bool kRefill>
[[gnu::always_inline]] inline bool DecoderState::compact_step(CompactLoop& L, std::uint8_t* block,
                                                              const std::uint32_t n, const std::uint32_t c,
                                                              BitReader& in) {
    const std::uint32_t count = contexts_.phrase_count[c];
    if constexpr (!kFast)
        in.refill_lazy(L.bits);
    else if constexpr (kRefill)
        BitReader::refill_fast(L.bits);
    const auto word = static_cast<std::uint32_t>(L.bits.bitbuf);
    // The token's code comes from the shape kept with the context, not from the count: the chain
    // from one token's context to the next one's is a few cycles shorter (behind a flag 5% on wave
    // audio and 3% on executables; joint, 2 to 5% on text and tables). A phrase flag in an empty
    // context takes one bit and comes back as phrase 0, which the count test below refuses.
    CompactToken t;
    if constexpr (kFlag) {
        if ((word & 1) == 0) {
            t = {false, (word >> 1) & 0xFF, 9};
        } else {
            peek_shaped(word >> 1, contexts_.mask[c], contexts_.kbits[c], contexts_.shorts[c], t.value, t.width);
            t.is_phrase = true;
            t.width += 1;
        }
    } else {
        std::uint32_t value;
        std::uint32_t width;
        peek_shaped(word, contexts_.mask[c], contexts_.kbits[c], contexts_.shorts[c], value, width);
        t = {value >= 256, value >= 256 ? value - 256 : value, width};
    }
    assert(t.width <= kMaxCompactTokenBits);
    L.bits.bitbuf >>= t.width;
    L.bits.count -= t.width;
    if (!kFast && L.bits.overran()) [[unlikely]] {
        L.status = Status::truncated_body;
        return false;
    }
    // Records the token that ends at p + len and moves p past it. Written out in each branch below:
    // with one tail for both, the optimizer kept the length and the phrase count in memory where the
    // branches meet (4 to 7% more instructions, 3 to 5% slower on audio).
    const auto finish = [&](const std::uint32_t len) __attribute__((always_inline)) {
        if (count == contexts_.capacity[c]) [[unlikely]]
            grow_records(c);
        contexts_.records[c][count] = compact_record(L.p, len);
        L.unfinished = contexts_.after[c] + count;
        contexts_.phrase_count[c] = count + 1;
        widen_alphabet<kFlag>(c, count);
        L.p += len;
    };
    std::uint32_t first;  // the token's first byte
    if (!t.is_phrase) {
        first = t.value;
        block[L.p] = static_cast<std::uint8_t>(first);
        *L.unfinished = static_cast<std::uint8_t>(next_pair<kS1, kS2>(L.pair, first));
        L.pair = next_pair<kS1, kS2>(L.pair, first);
        finish(1);
    } else {
        if (t.value >= count) [[unlikely]] {
            L.status = Status::missing_phrase;
            return false;
        }
        const CompactRecord rec = contexts_.records[c][t.value];
        const std::uint32_t extent = compact_extent(rec);
        // A phrase of length L needs tokens of every length 1..L-1 before it in the block, so
        // extents stay below 23170 in any block; this test alone keeps every copy inside it.
        if (extent >= n - L.p) [[unlikely]] {
            L.status = Status::phrase_overrun;
            return false;
        }
        const std::uint32_t start = compact_start(rec);
        first = block[start];
        *L.unfinished = static_cast<std::uint8_t>(next_pair<kS1, kS2>(L.pair, first));
        // Read after the store above: the phrase may be the one that store just finished. In a
        // register: parked in memory across the copy, as the optimizer chose to, the next token's
        // context waited on a store and a reload of its own (5 to 13% slower).
        L.pair = hide_value(std::uint32_t{contexts_.after[c][t.value]});
        expand_phrase<!kFlag>(block, start, L.p, extent);
        finish(extent + 1);
    }
    L.pair = hide_value(L.pair);
    return true;
}

// The tokens of a compact block while at least 8 bytes are left in the reader's buffer, from
// position 2 on (where the context is the pair value), up to the tail or the first token that is
// damaged. A function of its own, whose locals nothing else can reach: within decode_block_compact,
// whose cursor the reader's calls take by reference, the optimizer kept the cursor, the position
// and the pair value in memory, a store and a reload on the chain from one token to the next.
template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
[[gnu::noinline]] DecoderState::CompactLoop DecoderState::compact_run(const CompactLoop start, std::uint8_t* block,
                                                                      const std::uint32_t n, BitReader& in) {
    CompactLoop L = start;
    while (L.p + kTailSpan <= n && L.bits.holds_word()) {
        if (!compact_step<kFlag, kS1, kS2, true, true>(L, block, n, L.pair, in))
            break;
        // A refill leaves at least 56 bits, enough for two tokens.
        if (L.p + kTailSpan > n)
            break;
        if (!compact_step<kFlag, kS1, kS2, true, false>(L, block, n, L.pair, in))
            break;
    }
    // A copy: returned itself, L would be built in the caller's memory from the start.
    return CompactLoop(L);
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kPush>
Status DecoderState::decode_block_compact(std::uint8_t* block, const std::uint32_t n, BitReader& in,
                                          std::uint32_t& decoded, const bool resume) {
    assert(n <= kCompactBlockLimit);
    static_assert(2 * kMaxCompactTokenBits <= 56);  // one refill covers two tokens
    // The pair value of p is carried by the loop: reading the context back from the bytes just
    // placed would wait on the copy's stores.
    std::uint8_t no_record = 0;
    // unfinished: context_after of the previous token's record
    CompactLoop L{in.cursor(), 0, 0, &no_record, Status::ok};
    start_loop<kFlag, kPush>(L, resume);
    // Every way out of the block; a pause keeps what the loop carries from token to token.
    const auto stop = [&] {
        const Status s = finish_block<kPush>(block, n, L.p, L.status, in, L.bits, decoded);
        if (kPush && s == Status::need_input)
            pause_loop(L, decoded, &no_record);
        return s;
    };
    const auto slow_step = [&](const std::uint32_t c) {
        return take_again_if_short<kPush>(in, L.bits, L.status, [&] {
            return compact_step<kFlag, kS1, kS2, false, true>(L, block, n, c, in);
        });
    };

    // Positions 0 and 1 are in context 0 whatever the pair value says; after them the context is
    // the pair value itself, which then never waits on p.
    while (L.p < 2 && L.p + kTailSpan <= n)
        if (!slow_step(0))
            return stop();
    for (;;) {
        if (L.bits.holds_word()) {
            L = compact_run<kFlag, kS1, kS2>(L, block, n, in);
            if (L.status != Status::ok)
                return stop();
        }
        if (L.p + kTailSpan > n || !slow_step(L.pair))
            break;
    }
    return stop();
}

// A phrase's bytes are placed a few phrases after its token is read. Its source lies anywhere in
// a block too large for the caches, and its load, right behind the record's, stalled the loop as
// long again (a third of the time on random bytes at mode 5): fetched when the token is read and
// copied kPending phrases later, it arrives while the tokens in between are read. Nothing in the
// linked loop reads the block (a token's first byte and the context after it come from the
// records), and the copies keep their order and write their own bytes only (expand_exact), so a
// literal goes into place at once: a copy reads only bytes before its own end, all final by the
// time it runs, and leaves the later ones alone. Every copy is carried out before the block ends
// or the loop stops.
//
// The ring is always full: it starts with copies of no bytes, and each phrase carries out the
// oldest copy as it queues its own.
[[gnu::always_inline]] inline void DecoderState::carry_out(std::uint8_t* block, const PendingCopy& op) {
    std::uint32_t from;
    std::memcpy(&from, op.start, sizeof from);
    if (op.at - from >= 8) [[likely]]
        expand_exact(block + op.at, block + from, op.length);
    else
        expand_near(block + op.at, block + from, op.length);
}

// The token ahead whose bits start at L.ahead, read with the alphabet shape of the token just
// taken: its width joins L.foreseen, and where it is a phrase whose record lies in a shared
// piece, that record's row (the entries of every context, and their bits) is fetched. Near the
// end of the reader's buffer it is given width 0, which the next token's check takes as a miss.
// A value of the short form is the token's own; one of the longer form, 2 v - u + b, depends on
// u, the short values of the token's context, which differs from context to context by about as
// much as their counts do: its row is then often another (random bytes: a third of the phrases
// at mode 10, nearly half at mode 8). Fetching only the short form's rows was no faster.
template <bool kFlag>
[[gnu::always_inline]] inline void DecoderState::foresee_one(LinkedLoop& L, const std::uint32_t mask,
                                                             const std::uint32_t k, const std::uint32_t shorts) const {
    const std::uint64_t byte = L.ahead >> 3;
    std::uint32_t width = 0;
    if (byte + 8 <= reinterpret_cast<std::uintptr_t>(L.bits.end)) [[likely]] {
        const auto* const at = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(byte));
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        const auto w = static_cast<std::uint32_t>(word >> (L.ahead & 7));
        bool is_phrase;
        std::uint32_t value;
        if constexpr (kFlag) {
            is_phrase = (w & 1) != 0;
            peek_shaped(w >> 1, mask, k, shorts, value, width);
            width = is_phrase ? width + 1 : 9;
        } else {
            peek_shaped(w, mask, k, shorts, value, width);
            is_phrase = value >= 256;
            value -= 256;
        }
        const std::uint32_t piece = piece_of(value);
        if (is_phrase && piece < kLinkedPieces) {
            const std::uint8_t* const rows = shared_rows_[piece];
            if (rows != nullptr) {
                const std::uint8_t* const row = rows + kEntryRow * value;
                for (std::size_t line = 0; line < kEntryRow; line += 64)
                    __builtin_prefetch(row + line);
                __builtin_prefetch(shared_flag_rows_[piece] + kBitRow * value);
            }
        }
    }
    L.ahead += width;
    L.foreseen = L.foreseen >> 8 | width << 8 * (kForeseen - 1);
}

// The tokens ahead foreseen again from the cursor's position.
template <bool kFlag>
void DecoderState::foresee_from(LinkedLoop& L, const std::uint32_t mask, const std::uint32_t k,
                                const std::uint32_t shorts) const {
    L.ahead = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(L.bits.next)) * 8 - L.bits.count;
    L.foreseen = 0;
    for (std::uint32_t i = 0; i < kForeseen; ++i)
        foresee_one<kFlag>(L, mask, k, shorts);
}

// One token of a linked block; false when it is damaged or needs bits past the end of the body.
// kFast as in the compact loop: at least 8 bytes are left in the reader's buffer. The token's code
// comes from the shape kept with its context, as in the compact loop, without a branch on its form.
template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kFast, bool kPairs, bool kSplit, bool kShared>
[[gnu::always_inline]] inline bool DecoderState::linked_step(LinkedLoop& L, std::uint8_t* block, const std::uint32_t n,
                                                             const std::uint32_t c, BitReader& in) {
    // The tokens ahead are foreseen where records may be shared and nearly every phrase is two bytes.
    constexpr bool kForesee = kShared && kPairs && kFast;
    const std::uint32_t count = contexts_.phrase_count[c];
    if constexpr (kFast)
        BitReader::refill_fast(L.bits);
    else
        in.refill_lazy(L.bits);
    const auto word = static_cast<std::uint32_t>(L.bits.bitbuf);
    const std::uint32_t mask = contexts_.mask[c];
    const std::uint32_t kbits = contexts_.kbits[c];
    const std::uint32_t shorts = contexts_.shorts[c];
    bool is_phrase;
    std::uint32_t value;
    std::uint32_t width;
    if constexpr (kFlag) {
        if ((word & 1) == 0) {
            is_phrase = false;
            value = (word >> 1) & 0xFF;
            width = 9;
        } else {
            peek_shaped(word >> 1, mask, kbits, shorts, value, width);
            is_phrase = true;
            width += 1;
        }
    } else {
        std::uint32_t x;
        peek_shaped(word, mask, kbits, shorts, x, width);
        is_phrase = x >= 256;
        value = x >= 256 ? x - 256 : x;
    }
    L.bits.bitbuf >>= width;
    L.bits.count -= width;
    if (!kFast && L.bits.overran()) [[unlikely]] {
        L.status = Status::truncated_body;
        return false;
    }
    if constexpr (kForesee) {
        // Where this token is where it was foreseen, so are the ones after it: one more is read
        // ahead. Elsewhere (an alphabet of another shape), all of them again from here.
        if ((L.foreseen & 0xFF) == width) [[likely]]
            foresee_one<kFlag>(L, mask, kbits, shorts);
        else
            foresee_from<kFlag>(L, mask, kbits, shorts);
    }
    // Records the token of len bytes whose first byte is first, and moves p past it; written out in
    // each branch, as in the compact loop.
    const auto finish = [&](const std::uint32_t len, const std::uint32_t first, const std::uint32_t next)
                            __attribute__((always_inline)) {
        if constexpr (kShared) {
            if (count >= write_limit_[c]) [[unlikely]]
                reach_limit(c);
        } else if (count == contexts_.capacity[c]) [[unlikely]] {
            add_linked_piece(c);
        }
        // A record goes into its context's newest piece: pieces are added as the count reaches them.
        std::uint8_t* const newest = newest_piece_[c];
        // A split record, in either form: its entry, its rest, and its bit, at of bits, where the
        // bits of `cleared` are cleared first.
        const auto write_split = [&](std::uint8_t* const entry, std::uint8_t* const rest, std::uint8_t& bits,
                                     const std::uint32_t at, const std::uint32_t cleared) __attribute__((always_inline)) {
            // Byte by byte, the same on every machine: a 2-byte store of the pair would put the
            // first byte second where the high byte goes first.
            entry[0] = static_cast<std::uint8_t>(first);
            entry[1] = 0;  // the context after, known with the next token's first byte
            // A phrase of two bytes is read from its entry alone (see linked_step): its start and
            // extent are left unwritten.
            if (len > 1) {
                const auto extent = static_cast<std::uint16_t>(len);
                std::memcpy(rest, &L.p, 4);
                std::memcpy(rest + 4, &extent, 2);
            }
            bits = static_cast<std::uint8_t>((bits & ~cleared) | std::uint32_t{len > 1} << at);
            L.unfinished = entry + 1;
        };
        if (kShared && newest_shared_[c]) {
            // newest_piece_, newest_rests_ and newest_flags_ lead to the context's column. The
            // bits of a row are of other contexts: only this record's is set or cleared.
            write_split(newest + kEntryRow * count, newest_rests_[c] + kRestRow * count,
                        newest_flags_[c][kBitRow * count], c & 7, 1u << (c & 7));
        } else if (kSplit && is_split(newest)) {
            std::uint8_t* const entries = untagged(newest);
            // capacity == 2 lo. The byte's later bits are of an earlier block: cleared as this one
            // is written.
            write_split(split_entry(entries, count), split_rest(entries, count, contexts_.capacity[c]),
                        newest_flags_[c][count >> 3], count & 7, 0xFFu << (count & 7));
        } else {
            LinkedFacts* const facts = linked_facts(newest, count);
            *facts = LinkedFacts{static_cast<std::uint16_t>(len), static_cast<std::uint8_t>(first), 0};
            *linked_start(newest, count) = L.p;
            L.unfinished = &facts->context_after;
        }
        contexts_.phrase_count[c] = count + 1;
        widen_alphabet<kFlag>(c, count);
        L.pair = hide_value(next);
        L.p += len;
    };
    if (!is_phrase) {
        const std::uint32_t first = value;
        const std::uint32_t next = next_pair<kS1, kS2>(L.pair, first);
        *L.unfinished = static_cast<std::uint8_t>(next);
        block[L.p] = static_cast<std::uint8_t>(first);
        finish(1, first, next);
    } else {
        if (value >= count) [[unlikely]] {
            L.status = Status::missing_phrase;
            return false;
        }
        const std::uint32_t k = piece_of(value);
        std::uint8_t* const tagged = linked_pieces_[c][k];
        std::uint32_t extent;
        std::uint32_t first;
        std::uint32_t next;
        const std::uint8_t* start;
        // The two forms of split records: the same steps, apart from where the fields lie. True
        // where the phrase, of two bytes, has been placed.
        const auto split = [&](const std::uint8_t* const entry, const std::uint8_t& bits, const std::uint32_t bit,
                               const auto rest_of) __attribute__((always_inline)) {
            first = entry[0];
            *L.unfinished = static_cast<std::uint8_t>(next_pair<kS1, kS2>(L.pair, first));
            next = hide_value(std::uint32_t{entry[1]});  // read after the line above, as below
            if constexpr (kSplit) {
                // A phrase of two bytes, as below, from the entry alone: its rest is never written
                // (see finish). No step runs within kTailSpan of the end, so the bytes fit.
                static_assert(kS2 == 8 && kTailSpan >= 2);
                if ((bits >> bit & 1) == 0) {
                    block[L.p] = static_cast<std::uint8_t>(first);
                    block[L.p + 1] = static_cast<std::uint8_t>(next);
                    finish(2, first, next);
                    return true;
                }
            }
            // Worked out only here: most phrases of such blocks have two bytes.
            const std::uint8_t* const rest = rest_of();
            std::uint16_t stored;
            std::memcpy(&stored, rest + 4, 2);
            extent = stored;
            start = rest;
            return false;
        };
        if (kShared && value < cut_[c][k]) {
            if (split(shared_rows_[k] + kEntryRow * value + 2 * c, shared_flag_rows_[k][kBitRow * value + (c >> 3)],
                      c & 7, [&] { return shared_rests_[k] + kRestRow * value + 6 * c; }))
                return true;
        } else if (kSplit && is_split(tagged)) {
            std::uint8_t* const entries = untagged(tagged);
            if (split(split_entry(entries, value), linked_flags_[c][k][value >> 3], value & 7,
                      [&] { return split_rest(entries, value, std::size_t{1} << (kFirstPieceBits + k)); }))
                return true;
        } else {
            std::uint8_t* const piece = tagged;
            const LinkedFacts* const facts = linked_facts(piece, value);
            extent = facts->extent;
            first = facts->first;
            *L.unfinished = static_cast<std::uint8_t>(next_pair<kS1, kS2>(L.pair, first));
            // Read after the line above: the phrase may be the one that was just finished.
            // In a register, as in the compact loop.
            next = hide_value(std::uint32_t{facts->context_after});
            start = reinterpret_cast<const std::uint8_t*>(linked_start(piece, value));
        }
        // Tokens of every length up to a phrase's extent lie in the block, so extents stay below
        // 23170 in any stream (16 bits hold them); this test keeps every copy inside the block.
        if (extent >= n - L.p) [[unlikely]] {
            L.status = Status::phrase_overrun;
            return false;
        }
        if constexpr (kPairs) {
            // Where the context is the previous byte, the context after a phrase is its last byte:
            // a phrase of two bytes is all in its facts, and needs neither its start nor its
            // source, each a miss of its own on a block far larger than the caches. Its bytes are
            // final at once, as a literal's.
            static_assert(kS2 == 8);
            if (extent == 1) {
                block[L.p] = static_cast<std::uint8_t>(first);
                block[L.p + 1] = static_cast<std::uint8_t>(next);
                finish(2, first, next);
                return true;
            }
        }
        // The start is read halfway along the ring, and the source it leads to fetched then: read
        // at once, its own miss stood beside the record's on a block far larger than the caches.
        __builtin_prefetch(start);
        std::uint32_t halfway;
        std::memcpy(&halfway, L.pending[(L.oldest + kPendingCopies / 2) % kPendingCopies].start, sizeof halfway);
        __builtin_prefetch(block + halfway);
        PendingCopy& op = L.pending[L.oldest];
        carry_out(block, op);
        op = PendingCopy{start, L.p, extent + 1};
        L.oldest = (L.oldest + 1) % kPendingCopies;
        finish(extent + 1, first, next);
    }
    return true;
}

// The tokens of a linked block while at least 8 bytes are left in the reader's buffer, from
// position 2 on, up to the tail or the first token that is damaged: a function of its own, as
// compact_run.
template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kPairs, bool kSplit, bool kShared>
[[gnu::noinline]] DecoderState::LinkedLoop DecoderState::linked_run(const LinkedLoop start, std::uint8_t* block,
                                                                    const std::uint32_t n, BitReader& in) {
    LinkedLoop L = start;
    if constexpr (kShared && kPairs)
        foresee_from<kFlag>(L, contexts_.mask[L.pair], contexts_.kbits[L.pair], contexts_.shorts[L.pair]);
    while (L.p + kTailSpan <= n && L.bits.holds_word())
        if (!linked_step<kFlag, kS1, kS2, true, kPairs, kSplit, kShared>(L, block, n, L.pair, in))
            break;
    // A copy: returned itself, L would be built in the caller's memory from the start.
    return LinkedLoop(L);
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kPush, bool kSplit>
Status DecoderState::decode_block_linked(std::uint8_t* block, const std::uint32_t n, BitReader& in,
                                         std::uint32_t& decoded, const bool resume) {
    std::uint8_t no_record = 0;
    PendingCopy pending[kPendingCopies];
    static constexpr std::uint8_t kNoStart[4] = {};
    for (PendingCopy& op : pending)
        op = PendingCopy{kNoStart, 0, 0};  // no bytes
    LinkedLoop L{in.cursor(), 0, 0, &no_record, Status::ok, pending, 0, 0, 0};
    start_loop<kFlag, kPush>(L, resume);
    const auto finish_all = [&] {
        for (std::uint32_t i = 0; i < kPendingCopies; ++i)
            carry_out(block, pending[(L.oldest + i) % kPendingCopies]);
        const Status s = finish_block<kPush>(block, n, L.p, L.status, in, L.bits, decoded);
        if (kPush && s == Status::need_input)
            pause_loop(L, decoded, &no_record);
        return s;
    };
    // The records the loops must be able to read: shared rows (and everything else), the contexts'
    // own split pieces, or facts alone. Blocks that may not split their own pieces have none until
    // they share some, and keep the loops without the test for split records till then (text at
    // mode 10 restored 5% slower with it).
    const auto with_records = [&](const auto& go) {
        if (kSplit && interleave_)
            return go.template operator()<kSplit, kSplit>();
        if (kSplit && own_split_)
            return go.template operator()<kSplit, false>();
        return go.template operator()<false, false>();
    };
    const auto slow_step = [&](const std::uint32_t c) {
        return take_again_if_short<kPush>(in, L.bits, L.status, [&] {
            return with_records([&]<bool kSplitOnes, bool kShared>() {
                return linked_step<kFlag, kS1, kS2, false, false, kSplitOnes, kShared>(L, block, n, c, in);
            });
        });
    };
    // Positions 0 and 1 are in context 0, as in the compact loop.
    while (L.p < 2 && L.p + kTailSpan <= n)
        if (!slow_step(0))
            return finish_all();
    // Data that hardly repeats (tokens of under two bytes so far) references phrases of two bytes
    // mostly, which a loop of its own places from their facts; elsewhere the test of each
    // phrase's length would be a branch no predictor learns. Looked at again every kPairsAfter
    // bytes, so that a reader fed a few bytes at a time does not count the tokens at every call.
    [[maybe_unused]] bool pairs = false;
    [[maybe_unused]] std::uint32_t look_again = kPairsAfter;
    for (;;) {
        if (L.bits.holds_word()) {
            if constexpr (kS2 == 8) {
                if (L.p >= look_again) {
                    pairs = records_made() * 2 > L.p;
                    split_pieces_ = kSplit && pairs;
                    // Once shared pieces may be made, every loop of the block has to read them.
                    // Decided in the block's first MiB only: where the records of the data before
                    // are the context's own, the phrases referring to them gain nothing from the
                    // rows, and the rows' writes, scattered over many lines, cost (random bytes
                    // after 16 MiB of distinct triples restore at mode 10 in 1.10 of the time).
                    interleave_ = interleave_ ||
                                  (split_pieces_ && n > share_above_ && L.p <= kShareDecidedBy && keeps_pace());
                    look_again = L.p + kPairsAfter;
                }
                L = with_records([&]<bool kSplitOnes, bool kShared>() {
                    return pairs ? linked_run<kFlag, kS1, kS2, true, kSplitOnes, kShared>(L, block, n, in)
                                 : linked_run<kFlag, kS1, kS2, false, kSplitOnes, kShared>(L, block, n, in);
                });
            } else {
                L = linked_run<kFlag, kS1, kS2, false, kSplit, false>(L, block, n, in);
            }
            if (L.status != Status::ok)
                return finish_all();
        }
        if (L.p + kTailSpan > n || !slow_step(L.pair))
            break;
    }
    return finish_all();
}

#ifndef QVR_DECODER_PUSH_LOOPS
Status DecoderState::decode_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                                  std::uint32_t& decoded) {
    prepare_block(n);
    return run_block(block, n, coding, in, decoded, false);
}

Status DecoderState::resume_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                                  std::uint32_t& decoded) {
    return run_block(block, n, coding, in, decoded, true);
}

void DecoderState::prepare_block(const std::uint32_t n) {
    // Up to 1 MiB the compact records keep the tables in the caches, which pays more than
    // overlapping the misses; above it the linked records win (1.3 to 1.5 times on 10 MB blocks).
    const bool compact = n <= kCompactBlockLimit;
    // A small block touches many contexts with a few records each: first arrays of 1024 records
    // each made its arena outgrow the reserve below, into a region of 2 MiB pages whose first
    // touch cost more than the decoding. 64 is the least that keeps every array a piece the arena
    // can hand out.
    initial_records_ = std::clamp<std::uint32_t>(std::bit_ceil(n / 64 + 1), 64, kInitialRecords);
    // A block has fewer tokens than bytes, and doubling arrays take at most twice their records;
    // split pieces a bit a record more.
    const std::size_t tokens = std::min(n, kReserveTokens);
    own_split_ = may_split(n);
    arena_.reserve(2 * tokens * (compact ? sizeof(CompactRecord) + 1 : sizeof(LinkedFacts) + sizeof(std::uint32_t)) +
                   (compact ? 0 : tokens / 4) + (std::size_t{64} << 10));
}

#endif

template <bool kPush>
Status DecoderState::run_loops(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                               std::uint32_t& decoded, const bool resume) {
    const bool compact = n <= kCompactBlockLimit;
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    const auto run = [&]<bool kFlag, std::uint32_t kS1, std::uint32_t kS2>() {
        // Only the pairs loop makes split pieces, and only where the context is the previous byte:
        // a context's own where the block may_split, shared ones in larger blocks too.
        if (!compact && kS2 == 8 && n > kSplitAbove)
            return decode_block_linked<kFlag, kS1, kS2, kPush, kS2 == 8>(block, n, in, decoded, resume);
        if (!compact)
            return decode_block_linked<kFlag, kS1, kS2, kPush, false>(block, n, in, decoded, resume);
        return decode_block_compact<kFlag, kS1, kS2, kPush>(block, n, in, decoded, resume);
    };
    if (coding.flag_coding)
        return nibbles ? run.template operator()<true, 4, 4>() : run.template operator()<true, 0, 8>();
    return nibbles ? run.template operator()<false, 4, 4>() : run.template operator()<false, 0, 8>();
}

#ifndef QVR_DECODER_PUSH_LOOPS
Status DecoderState::run_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                               std::uint32_t& decoded, const bool resume) {
    // The loops of a push restore live in a unit of their own: here, beside the others, they took
    // the compiler's room for inlining in this unit, and the loops of every other restore came
    // out with their slow path called rather than inlined (5 to 15% more instructions a token).
    if (in.pushed())
        return run_push_loops(block, n, coding, in, decoded, resume);
    return run_loops<false>(block, n, coding, in, decoded, resume);
}
#else
Status DecoderState::run_push_loops(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                                    std::uint32_t& decoded, const bool resume) {
    return run_loops<true>(block, n, coding, in, decoded, resume);
}
#endif

}  // namespace qvr
