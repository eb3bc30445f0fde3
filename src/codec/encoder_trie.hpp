// encoder_trie.hpp - per-context phrase tries and the last-seen table of the compressor
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bit_writer.hpp"
#include "status.hpp"
#include "token_code.hpp"

namespace qvr {

// A trie link may lead at most this many nodes forward; one longer stops the run ("no memory").
// Only a block of more than 2^24 bytes can get there.
inline constexpr std::uint32_t kMaxLinkDistance = 16777213;

// One phrase node. The original packed layout is 7 bytes with 24-bit relative links; this one
// is 8 bytes and gives the same phrases, the same numbers and the same output.
//   child:    node number of the first child, 0 for none
//   byte_sib: bits 0-7 the node's last byte; bits 8-31 the forward distance to the next sibling,
//             0 for none (never above kMaxLinkDistance, so 24 bits hold it)
struct TrieNode {
    std::uint32_t child;
    std::uint32_t byte_sib;
};

// Everything the compressor keeps for a run: the last-seen table (64 MiB, zero pages until
// touched), and per context the phrase base, the phrase count and the node array.
class EncoderState {
public:
    EncoderState();
    EncoderState(const EncoderState&) = delete;
    EncoderState& operator=(const EncoderState&) = delete;

    // Every context starts the block with no phrases. block_length bounds the phrases the block
    // can add to any one context.
    void trie_begin_block(std::uint32_t block_length);

    // Codes the whole block, position by position, through `out`.
    Status encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding, BitWriter& out);

    // Test hook: moves every phrase base close to the 32-bit limit, to check the wrap guard.
    void set_phrase_base_for_testing(std::uint32_t base);

private:
    template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
    Status encode_block_as(const std::uint8_t* block, std::uint32_t n, BitWriter& out);

    struct Context {
        std::uint32_t phrase_base = 0;   // sum of this context's phrase counts since the last wrap guard reset
        std::uint32_t phrase_count = 0;  // nodes created in this block; also the newest node number
        std::vector<TrieNode> nodes;     // index 0 unused
    };

    struct FreeDeleter {
        void operator()(std::uint32_t* p) const;
    };

    // Entry c * 65536 + key: phrase base + node number of the key's root in c when it was made.
    // An entry not above the context's phrase base names no root of the current block.
    std::unique_ptr<std::uint32_t[], FreeDeleter> last_seen_;
    Context contexts_[kContextCount];
};

}  // namespace qvr
