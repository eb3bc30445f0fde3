// encoder_trie.hpp - per-context phrase tries of the compressor
#pragma once

#include <cstddef>
#include <cstdint>

#include "bit_writer.hpp"
#include "page_memory.hpp"
#include "phrase_table.hpp"
#include "status.hpp"
#include "token_code.hpp"

namespace qvr {

// A trie link may lead at most this many nodes forward within its context; one longer stops the
// run ("no memory"). Only a block of more than 2^24 bytes can get there.
inline constexpr std::uint32_t kMaxLinkDistance = 16777213;

// Blocks up to this size use the hash tables and cannot reach kMaxLinkDistance: a context has at
// most 2^24 - 3 nodes in them. Larger blocks use the wide tables.
inline constexpr std::uint32_t kNarrowBlockLimit = std::uint32_t{1} << 24;

// The compressor's phrases. Each context's phrases form a trie: a root per two-byte key, and each
// later phrase a child of the phrase it extends, one byte longer. A position is coded as the
// longest phrase of its context that the block repeats there, and adds that phrase plus the next
// byte as a new phrase. Nodes are numbered from 1 per context and block, in order of creation;
// node number k is phrase number k - 1 in the token code.
//
// The children of a node carry distinct bytes, so which child matches does not depend on how the
// children are kept, and the trie is kept in one of two forms with the same phrases, numbers and
// output:
//
// - Narrow (blocks of at most kNarrowBlockLimit bytes): one hash table maps (context, parent,
//   byte) to the child, another (context, two-byte key) to the root. Both are cleared per block and
//   sized by what the previous block needed, so a small block touches little memory, and a child's
//   slot follows from the phrase's bytes, so a walk can warm the slots of levels it has not reached.
// - Wide (larger blocks): nodes are also numbered across all contexts, and the child table maps
//   (that number of the parent, byte) to the child's, which with numbers below 2^28 packs key and
//   value in one word; a run-wide table indexed by (context, key) leads to the roots in one access;
//   per node, 8 bytes hold its number within the context and that of its newest child. Wide slots
//   of two words, tables sized up front by a guess and doubled at half load took a 256 MiB block
//   past 3.5 GiB; this takes about 20 bytes a node.
//
// The one trace of list order is the link-length limit: kept as lists, a node's children would be
// chained in order of creation, and a new node linked from its parent's newest child, or from the
// parent when it has none; that link may not span more than kMaxLinkDistance nodes of the context.
// Only the wide form checks it, and only a wide block can exceed it.
class EncoderState {
public:
    EncoderState();
    EncoderState(const EncoderState&) = delete;
    EncoderState& operator=(const EncoderState&) = delete;

    // Every context starts the block with no phrases.
    void trie_begin_block(std::uint32_t block_length);

    // Bytes past a block's end that encode_block may read, whatever they hold: the walk hashes
    // the bytes ahead of the one it probes without testing each for the end.
    static constexpr std::uint32_t kBlockSlack = 8;

    // Codes the whole block, position by position, through `out`; block[n, n + kBlockSlack) must
    // be readable. Call trie_begin_block first.
    // Status::no_memory: a link was too long; `out` holds the tokens before the one that needed it.
    Status encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out);

    // For tests only: lowers the link limit, so that a small block can meet it, and codes every
    // block with the wide tables, where the limit is checked. A run never calls it.
    void trie_set_link_limit(std::uint32_t limit) { link_limit_ = limit; }
    // For tests and models: the second-level cache the hash tables are sized for (see
    // PhraseTable), in place of this machine's.
    void trie_set_cache_budget(std::size_t bytes) {
        roots_.set_cache_budget(bytes);
        children_.set_cache_budget(bytes);
    }
    // For tests only: narrow blocks of any size keep their roots in the direct table (see
    // direct_roots_) once they make `roots` of them, none with 0; and the stamp the table's next
    // block takes, so that a few blocks reach the last one.
    void trie_set_direct_roots(std::uint64_t roots) {
        direct_from_roots_ = roots == 0 ? UINT64_MAX : roots;
        direct_above_ = 0;
    }
    void trie_set_direct_stamp(std::uint8_t stamp) { direct_stamp_ = std::uint32_t{stamp} << 24; }
    // For tests: how many times the wide child table has been made larger in this run.
    std::uint32_t trie_wide_child_growths() const { return wide_child_growths_; }

private:
    // How a block's walk hides the tables' misses, chosen per block (see encode_block_hashed).
    enum class Warming {
        none,       // tables that fit the caches
        positions,  // the first two slots of every position a fixed distance ahead, and the
                    // child slot a level below the one being probed
        walk,       // only the child slot a level below the one being probed, and the
                    // occupancy bits for the probes (long phrases)
    };
    // Codes the tokens of the block from `at` until one starts at or past `stop`, and the tail
    // when stop is n; `at` comes back as where coding stopped.
    // kScaled: the hash tables are compact (see PhraseTable), which changes how home slots are found.
    // kDirect: the roots are in the direct table (see direct_roots_), the child table loose.
    template <bool kFlag, Warming kWarm, std::uint32_t kS1, std::uint32_t kS2, bool kScaled, bool kDirect>
    void encode_block_as(const std::uint8_t* block, std::uint32_t n, BitWriter& out, std::uint32_t& at,
                         std::uint32_t stop);
    template <bool kScaled>
    void encode_block_warmed(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out,
                             std::uint32_t& at, std::uint32_t stop);
    template <Warming kWarm, bool kScaled, bool kDirect>
    void encode_block_profile(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out,
                              std::uint32_t& at, std::uint32_t stop);
    void encode_block_hashed(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out,
                             std::uint32_t& at, std::uint32_t stop);

    // The wide form: the tokens from `at` until one starts at or past `stop` (and the tail when
    // stop is n), or up to the token whose link is too long; `at` comes back as where coding
    // stopped. kWarm: warm the first lookups of the positions a few ahead (short tokens).
    template <bool kFlag, bool kWarm, std::uint32_t kS1, std::uint32_t kS2>
    Status encode_block_wide(const std::uint8_t* block, std::uint32_t n, BitWriter& out, std::uint32_t& at,
                             std::uint32_t stop);
    Status encode_block_wide_as(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out,
                                std::uint32_t& at, std::uint32_t stop);
    bool uses_wide(std::uint32_t block_length) const {
        return block_length > kNarrowBlockLimit || link_limit_ < kMaxLinkDistance;
    }
    // The number within the context of node `best`'s newest child, or `number`, best's own, when
    // it has none; hash is that of best's phrase.
    [[gnu::noinline]] std::uint32_t newest_child(std::uint32_t best, std::uint64_t hash, std::uint32_t number) const;
    [[gnu::noinline]] void grow_wide_children(std::uint32_t p, std::uint32_t n);
    void grow_wide_children_to(std::uint64_t slots);
    // The children the wide block of n bytes will have, as the first `done` bytes predict: where
    // `steady`, at the rate since the last mark (see wide_mark_at_); elsewhere, at half the rate so
    // far for the rest.
    std::uint64_t wide_children_at_end(std::uint32_t done, std::uint32_t n, bool steady) const;
    void mark_wide_rate(std::uint32_t done) {
        wide_rising_ = wide_rate_above(done, wide_mark_at_, wide_mark_children_, wide_last_rate_);
        wide_last_rate_ = rate_since(done, wide_mark_at_, wide_mark_children_);
        wide_mark_at_ = done;
        wide_mark_children_ = child_count_;
    }
    // Children per 2^16 bytes since the mark at `from`.
    std::uint64_t rate_since(std::uint32_t done, std::uint32_t from, std::uint32_t children_then) const {
        return done > from ? std::uint64_t{child_count_ - children_then} * 65536 / (done - from) : 0;
    }
    bool wide_rate_above(std::uint32_t done, std::uint32_t from, std::uint32_t children_then,
                         std::uint64_t rate) const {
        return rate != 0 && rate_since(done, from, children_then) > rate;
    }
    // Grows the wide child table to what the first `done` bytes of the block predict for it all.
    void size_wide_children_for(std::uint32_t done, std::uint32_t n);
    // Children at the block's end as data that hardly repeats makes them (see the definition); 0
    // where the block so far does not look like it.
    std::uint64_t saturating_children_at_end(std::uint32_t done, std::uint32_t n) const;
    void size_wide_children(std::uint64_t expected);

    // What the tables need to grow: a root's hash follows from its key; a child's, that of its
    // phrase, from its parent's and its byte, which a grown child table works out for all nodes at
    // once (gather_node_hashes) rather than each new node storing its own.
    struct RootRehash {
        void prepare() const {}
        std::uint64_t operator()(std::uint64_t key, std::uint32_t value) const;
        void release() const {}
    };
    template <std::uint32_t kS1, std::uint32_t kS2>
    struct ChildRehash {
        EncoderState* state;
        void prepare() const { state->gather_node_hashes<kS1, kS2>(); }
        std::uint64_t operator()(std::uint64_t key, std::uint32_t value) const;
        void release() const { state->node_hashes_.release(); }
    };
    template <std::uint32_t kS1, std::uint32_t kS2>
    void gather_node_hashes();
    // Sizes the child table for the whole block as the part coded so far, `done` bytes of n,
    // predicts.
    template <std::uint32_t kS1, std::uint32_t kS2>
    void size_children_for(std::uint32_t done, std::uint32_t n);

    std::uint32_t phrase_count_[kContextCount] = {};  // nodes of each context in this block
    bool first_block_ = true;
    bool short_tokens_ = false;  // the last block's phrases averaged under 4 bytes (wide: its tokens)
    bool measured_ = false;      // a block, or the first eighth of one, has been coded
    bool unrepeating_ = false;   // the first block's first MiB made a token nearly every byte (read by
                                 // the wide child table's sizing)
    std::uint32_t link_limit_ = kMaxLinkDistance;

    // Hash-table form.
    std::size_t table_bytes() const {
        return roots_.bytes() + children_.bytes() + (direct_ ? direct_roots_.size() : 0);
    }
    PhraseTable roots_;
    // Where a block makes millions of roots (data that hardly repeats, blocks above 2 MiB), they go
    // in a table indexed by (context, two-byte key) rather than in roots_: 4 bytes an entry, the
    // block's stamp above the root's number, so that it is never cleared and a lookup is one load
    // with neither probe nor key. Its 64 MiB are no more than the hash table would take for them
    // (which also held them at a quarter full), and random bytes at mode 5 made that 128 MiB of
    // fresh pages in the first block and cleared it in every later one.
    PageMemory direct_roots_;
    static constexpr std::size_t kDirectRootBytes = std::size_t{kContextCount} << 18;
    bool direct_ = false;
    bool to_direct_ = false;  // the hash loop stopped for the roots to move to the direct table
    std::uint32_t direct_stamp_ = 0;  // the current block's stamp, shifted into place
    // From as many roots as make the hash table grow to the direct table's size (it grows at half
    // full), at a block's start. Within a block (its first eighth, a growth) only above 4 MiB: the
    // move holds both tables for a moment, which the bound on smaller blocks' memory leaves no
    // room for.
    std::uint64_t direct_from_roots_ = kDirectRootBytes / 32;
    std::uint32_t direct_above_ = std::uint32_t{4} << 20;
    // Nodes of the block so far, one per token, and of them the roots.
    std::uint64_t nodes_made() const;
    std::uint64_t roots_made() const;
    bool direct_pays(std::uint64_t roots, std::uint32_t block_length) const {
        return block_length <= kNarrowBlockLimit && roots >= direct_from_roots_;
    }
    bool direct_pays_within(std::uint64_t roots, std::uint32_t block_length) const {
        return block_length > direct_above_ && direct_pays(roots, block_length);
    }
    template <std::uint32_t kS1, std::uint32_t kS2>
    void start_direct_roots();
    void open_direct_roots();
    void next_direct_stamp();
    PhraseTable children_;
    // While the child table grows: the hash of every node's phrase, node k of context c at
    // node_hashes_[node_base_[c] + k].
    PageMemory node_hashes_;
    std::uint32_t node_base_[kContextCount] = {};

    // Wide form. Per node, by its number in the block (1 up, all contexts): its number within the
    // context (low 28 bits) and the top half of its phrase's hash (top 32 bits).
    PageMemory node_facts_;
    std::uint32_t node_facts_capacity_ = 0;
    std::uint32_t wide_nodes_ = 0;  // nodes of the current block, all contexts
    // Child table: linear probing over child_size_ slots, home by the top 32 bits of the key's hash
    // scaled to the size. A slot is key << 28 | child, key = parent << 8 | byte, 0 when empty.
    PageMemory child_slots_;
    std::uint32_t child_size_ = 0;
    std::uint32_t child_count_ = 0;
    std::uint32_t wide_child_growths_ = 0;
    std::uint32_t child_grow_at_ = 0;  // child_count_ that makes the table grow
    // Where the rate of a steady block's children is counted from: its sixteenth, then each
    // growth (see wide_children_at_end).
    std::uint32_t wide_mark_at_ = 0;
    std::uint32_t wide_mark_children_ = 0;
    std::uint64_t wide_last_rate_ = 0;  // the rate of the span before the mark (see rate_since)
    bool wide_rising_ = false;          // and whether it rose over the span before
    std::uint64_t last_wide_nodes_ = 0;   // nodes of the last wide block, and its length
    std::uint64_t last_wide_length_ = 0;
    // 256 x 65536 entries, by context and two-byte key: wide_base_ plus the block-wide number of
    // the key's root, as of the root's making. An entry at or below wide_base_ is from an earlier
    // block, so the table is never cleared. Made on the first wide block.
    PageMemory last_seen_;
    // Nodes of the earlier wide blocks of the run; restarted at 0, with the table cleared, before it
    // could wrap.
    std::uint32_t wide_base_ = 0;
};

}  // namespace qvr
