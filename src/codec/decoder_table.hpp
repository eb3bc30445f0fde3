// decoder_table.hpp - per-context phrase records of the decompressor
#pragma once

#include <bit>
#include <cstdint>

#include "bit_reader.hpp"
#include "page_memory.hpp"
#include "status.hpp"
#include "token_code.hpp"

namespace qvr {

// Everything the decompressor keeps for a run: per context the phrase count and the records.
class DecoderState {
public:
    DecoderState() = default;
    DecoderState(const DecoderState&) = delete;
    DecoderState& operator=(const DecoderState&) = delete;

    // Record arrays for the whole run; they keep their capacity from block to block.
    void table_begin_run();
    // Every context starts the block with no phrases.
    void table_begin_block();

    // Rebuilds the n bytes of a block into `block`, which must have room for n + kBlockSlack bytes
    // (wide copies may write up to kBlockSlack bytes past a phrase; what lies beyond n is garbage).
    // Stops at the first token that is damaged or that needs bits past the end of the body, before
    // it places any byte; `decoded` then tells how many bytes of the block are good.
    Status decode_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                        std::uint32_t& decoded);
    // After decode_block or resume_block stopped with Status::need_input (a reader of the
    // caller's buffers ran dry; `decoded` bytes were final), goes on with the same block from the
    // token it stopped at, once the reader has been fed.
    Status resume_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                        std::uint32_t& decoded);

    static constexpr std::uint32_t kBlockSlack = 16;
    // Blocks above kSplitAbove and up to kSplitBlockLimit bytes may keep records in split pieces
    // (see linked_pieces_). In smaller ones the records stay in the L3 either way, and the split
    // form's extra steps cost more than they save (random bytes at mode 3 restore 13% slower with
    // it, at mode 4 4%; at mode 5 16% faster, at mode 8 32%).
    static constexpr std::uint32_t kSplitAbove = std::uint32_t{4} << 20;
    static constexpr std::uint32_t kSplitBlockLimit = std::uint32_t{1} << 26;
    static constexpr bool may_split(std::uint32_t n) { return n > kSplitAbove && n <= kSplitBlockLimit; }

private:
    // A phrase record of the linked form (see decoder_table.cpp), in two halves kept apart: what
    // the chain from one token to the next reads, and the start, which only the copy needs.
    struct LinkedFacts {
        std::uint16_t extent;
        std::uint8_t first;
        std::uint8_t context_after;
    };
    static_assert(sizeof(LinkedFacts) == 4);

    void prepare_block(std::uint32_t n);
    Status run_block(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                     std::uint32_t& decoded, bool resume);
    // The loops of the token code's profile; kPush for a reader of the caller's buffers, whose
    // instances are compiled apart (decoder_push.cpp) and reached through run_push_loops.
    template <bool kPush>
    Status run_loops(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                     std::uint32_t& decoded, bool resume);
    Status run_push_loops(std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitReader& in,
                          std::uint32_t& decoded, bool resume);
    // What the compact loop carries from token to token.
    struct CompactLoop {
        BitCursor bits;
        std::uint32_t p;
        std::uint32_t pair;          // the pair value of p
        std::uint8_t* unfinished;    // context_after of the previous token's record
        Status status;
    };
    template <bool kFlag, bool kPush, class Loop>
    void start_loop(Loop& loop, bool resume);
    template <class Loop>
    void pause_loop(const Loop& loop, std::uint32_t decoded, const std::uint8_t* no_record);
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kFast, bool kRefill>
    bool compact_step(CompactLoop& loop, std::uint8_t* block, std::uint32_t n, std::uint32_t context, BitReader& in);
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
    CompactLoop compact_run(CompactLoop start, std::uint8_t* block, std::uint32_t n, BitReader& in);
    // What the linked loop carries from token to token, and its copies waiting to be carried out
    // (see decoder_table.cpp).
    struct PendingCopy {
        const std::uint8_t* start;  // the phrase's start, in its record (4 bytes, maybe unaligned)
        std::uint32_t at;
        std::uint32_t length;
    };
    static constexpr std::uint32_t kPendingCopies = 16;
    static void carry_out(std::uint8_t* block, const PendingCopy& op);
    struct LinkedLoop {
        BitCursor bits;
        std::uint32_t p;
        std::uint32_t pair;
        std::uint8_t* unfinished;
        Status status;
        PendingCopy* pending;  // kPendingCopies of them, the oldest at [oldest]
        std::uint32_t oldest;
        // Where records are shared (see shared_rows_): the tokens ahead as foreseen, their widths
        // a byte each, the next token's in the low byte, and the bit after the last of them (its
        // byte's address times 8, plus the bit).
        std::uint32_t foreseen;
        std::uint64_t ahead;
    };
    static constexpr std::uint32_t kForeseen = 4;
    template <bool kFlag>
    void foresee_one(LinkedLoop& loop, std::uint32_t mask, std::uint32_t k, std::uint32_t shorts) const;
    template <bool kFlag>
    void foresee_from(LinkedLoop& loop, std::uint32_t mask, std::uint32_t k, std::uint32_t shorts) const;
    // kPairs: phrases of two bytes are placed from their facts (see linked_step). kSplit: the
    // block may keep records in split pieces (see linked_pieces_); without it, no test for them.
    // kShared: some of those may be shared pieces (see shared_rows_).
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kFast, bool kPairs, bool kSplit, bool kShared>
    bool linked_step(LinkedLoop& loop, std::uint8_t* block, std::uint32_t n, std::uint32_t context, BitReader& in);
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kPairs, bool kSplit, bool kShared>
    LinkedLoop linked_run(LinkedLoop start, std::uint8_t* block, std::uint32_t n, BitReader& in);
    // kPush: for a reader of the caller's buffers, a block that may stop for input and resume.
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kPush>
    Status decode_block_compact(std::uint8_t* block, std::uint32_t n, BitReader& in, std::uint32_t& decoded,
                                bool resume);
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2, bool kPush, bool kSplit>
    Status decode_block_linked(std::uint8_t* block, std::uint32_t n, BitReader& in, std::uint32_t& decoded,
                               bool resume);

    // Where a block stopped for input (Status::need_input): the next position, its pair value,
    // and the record waiting for its context_after (compact: the byte; linked: the record; null
    // for none). Everything else the loops carry is either in contexts_ or settled before they
    // stop (the linked loop's pending placements).
    struct Paused {
        std::uint32_t p;
        std::uint32_t pair;
        void* unfinished;
    };
    Paused paused_{};

    // Per context: the phrase count, and the room for records. Compact records sit in one array
    // per context and linked ones in pieces (linked_pieces_); either way they live in the arena
    // and die with their block, and as a record is read only after it is written, none is cleared.
    // Kept as one array per field, indexed by context: each load that a token's context leads to
    // is then one instruction, not an address worked out first, and the chain from one token to
    // the next is shorter for it.
    struct Contexts {
        std::uint32_t phrase_count[kContextCount];
        std::uint32_t capacity[kContextCount];  // records
        // The shape of the truncated code of the context's alphabet, kept as the count grows so
        // that a token's decoding does not first have to work it out from the count: the mask
        // of the k short bits, k, and how many values take k bits. Set at the start of each
        // block, as it depends on the token code. The mask and k in arrays of their own: packed
        // in one word, k had to be shifted out first, a step more on the way to the value.
        std::uint32_t mask[kContextCount];
        std::uint32_t kbits[kContextCount];
        std::uint32_t shorts[kContextCount];
        std::uint32_t* records[kContextCount];  // compact records
        std::uint8_t* after[kContextCount];     // compact records' context_after, by record number
    };
    // The shapes of every context's empty alphabet, and the shape after one more phrase.
    template <bool kFlag>
    void reset_alphabets();
    template <bool kFlag>
    void widen_alphabet(std::uint32_t context, std::uint32_t count);
    // Makes room for one more compact record in the context's arrays.
    [[gnu::noinline]] void grow_records(std::uint32_t context);
    Contexts contexts_{};
    std::uint32_t initial_records_ = 0;  // a context's first record array, set per block
    Arena arena_;

    // Linked records by piece (see add_linked_piece): piece k of a context, offset so that
    // record number i of the piece is at record_offset(i). Pieces double from 2^kFirstPieceBits
    // records; 19 more reach 2^29. Within a piece the records go in groups of 16: their facts in
    // one cache line, their starts in the next. The chain's loads find 16 facts a line, as in an
    // array of their own, while a context's records, facts and starts alike, fill one region from
    // its start: two arrays a context had each their newest 2 MiB page partly filled, 512 MiB more
    // held on random bytes at mode 10.
    static constexpr std::uint32_t kFirstPieceBits = 10;
    static constexpr std::uint32_t kLinkedPieces = 20;
    static constexpr std::size_t kGroupBytes = 128;
    static constexpr std::size_t kStartsAfter = 64;  // the starts' line, past the facts'
    static std::size_t record_offset(std::uint32_t i) { return std::size_t{i >> 4} * kGroupBytes + (i & 15) * 4; }
    static LinkedFacts* linked_facts(std::uint8_t* piece, std::uint32_t i) {
        return reinterpret_cast<LinkedFacts*>(piece + record_offset(i));
    }
    static std::uint32_t* linked_start(std::uint8_t* piece, std::uint32_t i) {
        return reinterpret_cast<std::uint32_t*>(piece + record_offset(i) + kStartsAfter);
    }
    //
    // Split pieces, made where tokens are short (see split_pieces_) in blocks that may_split: per
    // record, its first byte and context_after in an array of 2-byte entries, its start and extent
    // (6 bytes) in another, and a bit, set for a phrase of more than two bytes, in a bitmap. Where
    // nearly every phrase is two bytes, a token's chain reads an entry and the bitmap only. On
    // blocks far larger than the caches, entries side by side take a quarter of the cache room
    // that 4-byte facts, one line in two beside the starts' lines, took: data read at random from
    // every other line uses half the cache's sets, and its neighbour line often comes with it from
    // memory. Piece k of a context holds records [lo, 2 lo) with 2 lo = 1024 << k, in one region:
    // the entries, then the rest. The table holds the entries' pointer, offset so that record i is
    // at 2 i, with its low bit set; record i's rest lies at that pointer plus 6 i - 2 lo. Each
    // record is written in two places rather than three (random bytes at mode 5 restore 3% faster
    // so than with starts and extents apart). A context's newest piece is resident up to its
    // current page twice over, and its bitmap's too, rather than once, which is why larger blocks,
    // whose pieces outgrow a page, keep the one form.
    static std::uint8_t* split_entry(std::uint8_t* entries, std::uint32_t i) { return entries + std::size_t{2} * i; }
    // two_lo: 2 lo of the record's piece.
    static std::uint8_t* split_rest(std::uint8_t* entries, std::uint32_t i, std::size_t two_lo) {
        return entries + std::size_t{6} * i - two_lo;
    }
    static bool is_split(const std::uint8_t* tagged) { return (reinterpret_cast<std::uintptr_t>(tagged) & 1) != 0; }
    static std::uint8_t* untagged(std::uint8_t* tagged) { return tagged - (reinterpret_cast<std::uintptr_t>(tagged) & 1); }
    void add_linked_piece(std::uint32_t context);
    static std::uint32_t piece_of(std::uint32_t i) { return static_cast<std::uint32_t>(std::bit_width(i >> kFirstPieceBits)); }
    std::uint8_t* linked_pieces_[kContextCount][kLinkedPieces] = {};
    std::uint8_t* newest_piece_[kContextCount] = {};  // the piece that the next record goes into
    // A split piece's bitmap, offset so that record i's bit is bit i % 8 of byte i / 8.
    std::uint8_t* linked_flags_[kContextCount][kLinkedPieces] = {};
    std::uint8_t* newest_flags_[kContextCount] = {};
    bool split_pieces_ = false;  // the pieces made from now on are split
    //
    // Shared pieces, in blocks of more than kShareAbove bytes whose first MiB shows contexts that
    // fill their records at about the same pace and phrases of nearly all two bytes (data that
    // hardly repeats): split piece k may be one region for all 256 contexts, record i of context
    // c in row i, column c; entries of 2 bytes (a row of 512), rests of 6 (a row of 1536) and bits
    // (a row of 32 bytes). A token's record then lies in a row that follows from its phrase number
    // alone, not from its context, which waits on the token before; and the phrase number of a
    // token ahead can be read before its context is known, because in such blocks every context's
    // alphabet has nearly the same shape. The loop reads the tokens a few ahead with the shape of
    // the current one and fetches their rows (see foresee_one), so that the chain from one token
    // to the next waits on memory less (for values of the short form: see foresee_one). Blocks
    // of 16 MiB and less keep their own pieces: their records stay in the L3 either way, and the
    // rows' fetches only add to the traffic (random bytes at mode 6 restored 1.07 times as long,
    // at mode 5 1.5 times).
    //
    // Rows are touched as records are written, 2080 bytes a row whatever the columns used. So that
    // a context that runs ahead of the others cannot touch rows that hold little else, a shared
    // piece is written only below its fence: the rows its records fill on average, and a margin
    // (fence_margin, about four standard deviations of where random counts stand). A context that
    // reaches the fence when the others have not caught up goes on in a piece of its own; its
    // records below cut_ stay in the rows (see reach_fence). The rows touched so stay within 2080 /
    // 256 bytes a record and the margins' rows (shared_excess), against the own forms' 8 bytes.
    //
    // shared_rows_ and shared_flag_rows_ are offset so that record i of context c has its entry
    // at + 512 i + 2 c and its bit at bit c of + 32 i (shared_rests_: + 1536 i + 6 c); null where
    // piece k is not shared.
    enum : std::uint8_t { kFormUndecided = 0, kFormOwn = 1, kFormShared = 2 };
    std::uint8_t piece_form_[kLinkedPieces] = {};
    // Per context and piece: records below it are in the shared rows (0 where the piece is the
    // context's own); and whether the context's next record goes there.
    std::uint32_t cut_[kContextCount][kLinkedPieces] = {};
    bool newest_shared_[kContextCount] = {};
    std::uint8_t* newest_rests_[kContextCount] = {};  // where the newest piece is shared
    std::uint8_t* shared_rows_[kLinkedPieces] = {};
    std::uint8_t* shared_flag_rows_[kLinkedPieces] = {};
    std::uint8_t* shared_rests_[kLinkedPieces] = {};  // record i of context c at + 1536 i + 6 c
    std::uint32_t fence_[kLinkedPieces] = {};          // shared records are written below it
    // The count at which a context's next record needs reach_limit: its capacity, or the fence of
    // the shared piece it writes in.
    std::uint32_t write_limit_[kContextCount] = {};
    bool interleave_ = false;    // split pieces from now on may be shared
    bool own_split_ = false;     // pieces of a context's own may be split (see may_split)
    std::uint32_t share_above_ = kShareAbove;
    // A shared row's entries (2 bytes a context), rests (6) and bits (1).
    static constexpr std::size_t kEntryRow = 2 * kContextCount;
    static constexpr std::size_t kRestRow = 6 * kContextCount;
    static constexpr std::size_t kBitRow = kContextCount / 8;
    static constexpr std::size_t kSharedRowBytes = kEntryRow + kRestRow + kBitRow;
    // Phrase counts of all contexts: the records of the block so far.
    std::uint64_t records_made() const;
    bool keeps_pace() const;
    bool shared_pays(std::uint32_t lo) const;
    static std::uint32_t fence_margin(std::uint32_t lo) {
        return 64 + (std::uint32_t{4} << (std::bit_width(lo) / 2));
    }
    // Makes room for context's next record: a new piece, or past a shared piece's fence.
    [[gnu::noinline]] void reach_limit(std::uint32_t context);
    void reach_fence(std::uint32_t context, std::uint32_t piece);
    void make_own_piece(std::uint32_t context, std::uint32_t piece, std::uint32_t lo, std::uint32_t records);

public:
    static constexpr std::uint32_t kShareAbove = std::uint32_t{16} << 20;
    // What shared pieces of a block of n bytes may hold beyond the own forms' 8 bytes a record:
    // an eighth of a byte a record, and the rows of the fences' margins.
    static std::uint64_t shared_excess(std::uint32_t n) {
        std::uint64_t rows = 0;
        // A piece is shared only while the contexts average half its first record.
        for (std::uint64_t lo = std::uint64_t{1} << kFirstPieceBits; lo / 2 * kContextCount <= n; lo *= 2)
            rows += fence_margin(static_cast<std::uint32_t>(lo));
        return n / 8 + rows * kSharedRowBytes;
    }
    // For tests only: blocks above `bytes` (rather than kShareAbove) may share pieces, so that a
    // small block can reach the fences. A run never calls it.
    void table_set_share_above(std::uint32_t bytes) { share_above_ = bytes; }
    // For tests: pieces made shared in this run, and records moved from them to a context's own.
    std::uint32_t table_shared_pieces() const { return shared_made_; }
    std::uint32_t table_moved_pieces() const { return moved_; }

private:
    std::uint32_t shared_made_ = 0;
    std::uint32_t moved_ = 0;
};

}  // namespace qvr
