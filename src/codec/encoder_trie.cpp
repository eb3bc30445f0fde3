// encoder_trie.cpp - finds the longest phrase of a context and codes each position
#include "encoder_trie.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qvr {

namespace {

constexpr std::size_t kKeysPerContext = 65536;
constexpr std::size_t kLastSeenEntries = kContextCount * kKeysPerContext;

}  // namespace

void EncoderState::FreeDeleter::operator()(std::uint32_t* p) const { std::free(p); }

EncoderState::EncoderState() {
    // calloc hands out untouched zero pages: only the entries the data uses cost memory.
    auto* table = static_cast<std::uint32_t*>(std::calloc(kLastSeenEntries, sizeof(std::uint32_t)));
    if (table == nullptr)
        throw std::bad_alloc();
    last_seen_.reset(table);
}

void EncoderState::trie_begin_block(std::uint32_t block_length) {
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
        Context& ctx = contexts_[c];
        ctx.phrase_base += ctx.phrase_count;
        ctx.phrase_count = 0;
        // Entries are base + node number and must never wrap. A context whose base could pass
        // 2^32 - 1 in this block starts over from a cleared slice: no entry is then above the base,
        // exactly as after an ordinary advance, so the output is unchanged.
        if (ctx.phrase_base > UINT32_MAX - block_length) {
            std::memset(last_seen_.get() + std::size_t{c} * kKeysPerContext, 0,
                        kKeysPerContext * sizeof(std::uint32_t));
            ctx.phrase_base = 0;
        }
    }
}

void EncoderState::set_phrase_base_for_testing(std::uint32_t base) {
    for (Context& ctx : contexts_)
        ctx.phrase_base = base;
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
Status EncoderState::encode_block_as(const std::uint8_t* block, const std::uint32_t n, BitWriter& out) {
    std::uint32_t* const last_seen = last_seen_.get();
    std::uint32_t p = 0;
    // Non-tail positions: every one of them is a token that adds one node to its context.
    while (p + kTailSpan <= n) {
        const std::uint32_t c = coding_context<kS1, kS2>(block, p);
        Context& ctx = contexts_[c];
        // At most one node per token: make room before the walk, not inside it.
        if (ctx.nodes.size() < std::size_t{ctx.phrase_count} + 2) [[unlikely]]
            ctx.nodes.resize(std::max<std::size_t>(std::size_t{ctx.phrase_count} + 2, ctx.nodes.size() * 2 + 4096));
        TrieNode* const nodes = ctx.nodes.data();
        const std::uint32_t count_before = ctx.phrase_count;
        const std::uint32_t node_number = count_before + 1;

        const std::uint32_t key = std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8;
        std::uint32_t& entry = last_seen[(std::size_t{c} << 16) | key];
        out.reserve_token();
        if (entry <= ctx.phrase_base) {
            // First time this key starts a phrase in this context and block: a literal, and the root.
            nodes[node_number].child = 0;
            entry = ctx.phrase_base + node_number;
            ctx.phrase_count = node_number;
            put_token<kFlag>(out, Token{false, block[p]}, count_before);
            p += 1;
            continue;
        }

        // Walk down from the root, taking in each child list the first child whose byte matches.
        std::uint32_t best = entry - ctx.phrase_base;
        std::uint32_t len = 2;
        std::uint32_t owner;       // the node whose link receives the new node
        bool as_child;             // ... in its child link, else in its sibling link
        for (;;) {
            std::uint32_t x = nodes[best].child;
            if (x == 0) {
                owner = best;
                as_child = true;
                break;
            }
            if (p + len < n) {
                const std::uint32_t want = block[p + len];
                for (;;) {
                    const std::uint32_t bs = nodes[x].byte_sib;
                    if ((bs & 0xFF) == want)
                        break;
                    if ((bs >> 8) == 0) {
                        owner = x;
                        as_child = false;
                        goto insert;
                    }
                    x += bs >> 8;
                }
                best = x;
                ++len;
            } else {
                // At the block's end nothing can match: the new node joins the end of the list.
                for (std::uint32_t bs; (bs = nodes[x].byte_sib >> 8) != 0;)
                    x += bs;
                owner = x;
                as_child = false;
                break;
            }
        }
    insert:
        if (node_number - owner > kMaxLinkDistance) [[unlikely]]
            return Status::no_memory;
        if (as_child)
            nodes[owner].child = node_number;
        else
            nodes[owner].byte_sib |= (node_number - owner) << 8;
        nodes[node_number].child = 0;
        nodes[node_number].byte_sib = p + len < n ? block[p + len] : 0;
        ctx.phrase_count = node_number;
        put_token<kFlag>(out, Token{true, best - 1}, count_before);
        p += len;
    }
    out.reserve_token();
    for (; p < n; ++p)
        put_tail_literal(out, block[p]);
    return Status::ok;
}

Status EncoderState::encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                  BitWriter& out) {
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    assert(nibbles || (coding.prev_shift == 0 && coding.prev2_shift == 8));
    if (coding.flag_coding)
        return nibbles ? encode_block_as<true, 4, 4>(block, n, out) : encode_block_as<true, 0, 8>(block, n, out);
    return nibbles ? encode_block_as<false, 4, 4>(block, n, out) : encode_block_as<false, 0, 8>(block, n, out);
}

}  // namespace qvr
