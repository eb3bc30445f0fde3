// encoder_trie.hpp - per-context phrase tries and the last-seen table of the compressor
#pragma once

#include <cstdint>
#include <memory>

#include "bit_writer.hpp"
#include "status.hpp"
#include "token_code.hpp"

namespace qvr {

// A trie link may lead at most this many nodes forward within its context; one longer stops the
// run ("no memory"). Only a block of more than 2^24 bytes can get there.
inline constexpr std::uint32_t kMaxLinkDistance = 16777213;

// The compressor's phrases. Each context's phrases form a trie: a root per two-byte key, and each
// later phrase a child of the phrase it extends, one byte longer. A position is coded as the
// longest phrase of its context that the block repeats there, and adds that phrase plus the next
// byte as a new phrase.
//
// Children of one node always carry distinct bytes, so which child matches a byte does not
// depend on how the children are kept. The classic layout keeps them in linked lists in order of
// creation; this one finds them with one hash probe per level, which on text visits about a third
// as many memory locations and gives the same phrases, numbers and output. The only trace of
// the list order is the link-length limit: a new node would have been linked from its parent's
// newest child (or from the parent itself), so that node is remembered per parent.
//
// Nodes get block-wide ids (1, 2, ... in order of creation over all contexts); each also has its
// node number within its context, which the token code sees as phrase number + 1.
class EncoderState {
public:
    EncoderState();
    ~EncoderState();
    EncoderState(const EncoderState&) = delete;
    EncoderState& operator=(const EncoderState&) = delete;

    // Every context starts the block with no phrases. block_length bounds the nodes it can add.
    void trie_begin_block(std::uint32_t block_length);

    // Codes the whole block, position by position, through `out`. Call trie_begin_block first.
    Status encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out);

    // Test hook: moves the root table's base close to the 32-bit limit, to check the wrap guard.
    void set_root_base_for_testing(std::uint32_t base) { root_base_ = base; }

private:
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
    Status encode_block_as(const std::uint8_t* block, std::uint32_t n, BitWriter& out);

    struct Node {
        std::uint32_t number;      // node number within its context, from 1
        std::uint32_t last_child;  // node number of its newest child, 0 for none
    };

    void grow_nodes(std::uint32_t needed);
    void grow_children();

    // Root table: entry c * 65536 + key holds root_base_ + the block-wide id of the key's root in
    // context c. An entry not above root_base_ was written in an earlier block and names nothing.
    // 64 MiB of zero pages until touched; never cleared except by the wrap guard.
    std::uint32_t* last_seen_ = nullptr;
    std::uint32_t root_base_ = 0;

    std::uint32_t phrase_count_[kContextCount] = {};  // nodes of each context in this block
    std::uint32_t node_count_ = 0;                    // nodes of the block, all contexts

    Node* nodes_ = nullptr;  // indexed by block-wide id; index 0 unused
    std::uint32_t node_capacity_ = 0;

    // Open addressing, linear probing. A slot holds (parent id << 8 | byte) << 28 | child id, or 0.
    // Ids are below 2^28 (a block holds at most 2^28 bytes), so a slot fits 64 bits.
    std::uint64_t* children_ = nullptr;
    std::uint32_t child_bits_ = 0;   // log2 of the slot count
    std::uint32_t child_count_ = 0;  // occupied slots; kept at most half the slots
};

}  // namespace qvr
