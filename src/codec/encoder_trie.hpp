// encoder_trie.hpp - per-context phrase tries of the compressor
#pragma once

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

// Blocks up to this size use the narrow tables and cannot reach kMaxLinkDistance: a context has at
// most 2^24 - 3 nodes in them.
inline constexpr std::uint32_t kNarrowBlockLimit = std::uint32_t{1} << 24;

// The compressor's phrases. Each context's phrases form a trie: a root per two-byte key, and each
// later phrase a child of the phrase it extends, one byte longer. A position is coded as the
// longest phrase of its context that the block repeats there, and adds that phrase plus the next
// byte as a new phrase. Nodes are numbered from 1 per context and block, in order of creation;
// node number k is phrase number k - 1 in the token code.
//
// The children of a node carry distinct bytes, so which child matches does not depend on how the
// children are kept: here a hash table maps (context, parent, byte) to the child, and another maps
// (context, two-byte key) to the root. Both are cleared per block, so nothing of an earlier block
// can ever be mistaken for a phrase of this one, at any input size. Compared with child lists
// walked node by node and a 64 MiB table of roots, this touches a fraction of the memory and gives
// the same phrases, numbers and output.
//
// The one trace of list order is the link-length limit: in list form a new node is linked from its
// parent's newest child, or from the parent when it has none, and that link may not span more than
// kMaxLinkDistance nodes. Large blocks therefore remember each node's newest child.
class EncoderState {
public:
    EncoderState() = default;
    EncoderState(const EncoderState&) = delete;
    EncoderState& operator=(const EncoderState&) = delete;

    // Every context starts the block with no phrases.
    void trie_begin_block(std::uint32_t block_length);

    // Codes the whole block, position by position, through `out`. Call trie_begin_block first.
    Status encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out);

private:
    // How a block's walk hides the tables' misses, chosen per block (see encode_block_width).
    enum class Warming {
        none,       // tables that fit the caches, or long tokens
        positions,  // the first two slots of every position a fixed distance ahead, and the
                    // child slots a few levels below the one being probed
    };
    // Codes the tokens of the block from `at` until one starts at or past `stop`, and the tail
    // when stop is n; `at` comes back as where coding stopped.
    template <bool kWide, bool kFlag, Warming kWarm, std::uint32_t kS1, std::uint32_t kS2>
    Status encode_block_as(const std::uint8_t* block, std::uint32_t n, BitWriter& out, std::uint32_t& at,
                           std::uint32_t stop);
    template <bool kWide, Warming kWarm>
    Status encode_block_profile(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                BitWriter& out, std::uint32_t& at, std::uint32_t stop);
    template <bool kWide>
    Status encode_block_width(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out,
                              std::uint32_t& at, std::uint32_t stop);

    template <bool kWide>
    PhraseTable<kWide>& roots();
    template <bool kWide>
    PhraseTable<kWide>& children();

    // A per-context array of node facts, grown by doubling in the arena and dropped with the block.
    struct NodeArray {
        std::uint32_t* data = nullptr;
        std::uint32_t capacity = 0;
    };
    // Makes room for index `number` in a; what was stored stays.
    void ensure(NodeArray& a, std::uint32_t number) {
        if (number >= a.capacity) [[unlikely]]
            grow(a, number);
    }
    void grow(NodeArray& a, std::uint32_t number);

    std::uint32_t phrase_count_[kContextCount] = {};  // nodes of each context in this block
    bool first_block_ = true;
    bool short_tokens_ = false;  // the last block averaged under 4 bytes per token
    bool measured_ = false;      // a block, or the first eighth of one, has been coded

    PhraseTable<false> roots_narrow_;
    PhraseTable<false> children_narrow_;
    PhraseTable<true> roots_wide_;
    PhraseTable<true> children_wide_;
    // Per context, the top half of each child node's hash, by node number: what the child table
    // needs to move its entries when it grows.
    NodeArray node_hash_[kContextCount];
    // Large blocks only: per context, the node number of each node's newest child (0 for none).
    NodeArray last_child_[kContextCount];
    Arena arena_;  // holds the arrays above
};

}  // namespace qvr
