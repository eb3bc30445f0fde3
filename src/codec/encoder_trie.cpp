// encoder_trie.cpp - finds the longest phrase of a context and codes each position
#include "encoder_trie.hpp"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qvr {

namespace {

constexpr std::size_t kKeysPerContext = 65536;
constexpr std::size_t kRootEntries = kContextCount * kKeysPerContext;
constexpr std::uint32_t kIdBits = 28;
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << kIdBits) - 1;
constexpr std::uint32_t kMinChildBits = 12;

void* checked_alloc(std::size_t bytes, bool zero) {
    void* p = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

inline std::size_t child_slot(std::uint64_t key, std::uint32_t bits) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

}  // namespace

EncoderState::EncoderState() {
    // calloc hands out untouched zero pages: only the entries the data uses cost memory.
    last_seen_ = static_cast<std::uint32_t*>(checked_alloc(kRootEntries * sizeof(std::uint32_t), true));
    child_bits_ = kMinChildBits;
    children_ = static_cast<std::uint64_t*>(checked_alloc(sizeof(std::uint64_t) << child_bits_, true));
}

EncoderState::~EncoderState() {
    std::free(last_seen_);
    std::free(nodes_);
    std::free(children_);
}

void EncoderState::trie_begin_block(std::uint32_t block_length) {
    assert(block_length <= (1u << kIdBits));
    root_base_ += node_count_;
    // Entries are base + id and must never wrap; once the base could pass 2^32 - 1 within this
    // block, start over from a cleared table. No entry is then above the base, exactly as after an
    // ordinary advance, so the output is unchanged. Happens once per 4 G nodes at most.
    if (root_base_ > UINT32_MAX - block_length) {
        std::memset(last_seen_, 0, kRootEntries * sizeof(std::uint32_t));
        root_base_ = 0;
    }
    node_count_ = 0;
    std::memset(phrase_count_, 0, sizeof phrase_count_);
    if (child_count_ > 0)
        std::memset(children_, 0, sizeof(std::uint64_t) << child_bits_);
    child_count_ = 0;
    // Each non-tail position adds one node: size the node array for the whole block up front.
    if (node_capacity_ < block_length + 1)
        grow_nodes(block_length + 1);
}

void EncoderState::grow_nodes(std::uint32_t needed) {
    std::free(nodes_);
    nodes_ = nullptr;
    // Not initialised: every field is written when its node is created.
    nodes_ = static_cast<Node*>(checked_alloc(std::size_t{needed} * sizeof(Node), false));
    node_capacity_ = needed;
}

void EncoderState::grow_children() {
    const std::uint32_t old_bits = child_bits_;
    std::uint64_t* const old = children_;
    const std::uint32_t bits = old_bits + 1;
    auto* fresh = static_cast<std::uint64_t*>(checked_alloc(sizeof(std::uint64_t) << bits, true));
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    for (std::size_t i = 0; i < (std::size_t{1} << old_bits); ++i) {
        const std::uint64_t e = old[i];
        if (e == 0)
            continue;
        std::size_t s = child_slot(e >> kIdBits, bits);
        while (fresh[s] != 0)
            s = (s + 1) & mask;
        fresh[s] = e;
    }
    children_ = fresh;
    child_bits_ = bits;
    std::free(old);
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
Status EncoderState::encode_block_as(const std::uint8_t* block, const std::uint32_t n, BitWriter& out) {
    std::uint32_t* const last_seen = last_seen_;
    const std::uint32_t root_base = root_base_;
    Node* const nodes = nodes_;
    std::uint32_t node_count = node_count_;
    std::uint32_t p = 0;
    Status status = Status::ok;

    // Non-tail positions: each is one token that adds one node to its context.
    while (p + kTailSpan <= n) {
        const std::uint32_t c = coding_context<kS1, kS2>(block, p);
        const std::uint32_t count_before = phrase_count_[c];
        const std::uint32_t number = count_before + 1;
        const std::uint32_t id = node_count + 1;
        out.reserve_token();

        const std::uint32_t key = std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8;
        std::uint32_t& entry = last_seen[(std::size_t{c} << 16) | key];
        if (entry <= root_base) {
            // The first time this key starts a phrase in this context and block: a literal, and the
            // key's root.
            entry = root_base + id;
            nodes[id] = Node{number, 0};
            node_count = id;
            phrase_count_[c] = number;
            put_token<kFlag>(out, Token{false, block[p]}, count_before);
            p += 1;
            continue;
        }

        // Down from the root, one byte per level, while the phrase stays inside the block.
        std::uint32_t best = entry - root_base;
        std::uint32_t len = 2;
        const std::uint32_t bits = child_bits_;
        const std::size_t mask = (std::size_t{1} << bits) - 1;
        const std::uint64_t* const children = children_;
        while (p + len < n) {
            const std::uint64_t want = std::uint64_t{best} << 8 | block[p + len];
            std::size_t s = child_slot(want, bits);
            std::uint64_t e;
            while ((e = children[s]) != 0 && (e >> kIdBits) != want)
                s = (s + 1) & mask;
            if (e == 0)
                break;
            best = static_cast<std::uint32_t>(e & kIdMask);
            ++len;
        }

        // The new node: best's phrase plus the next byte. In list terms it would hang from best's
        // newest child, or from best itself when best has none; that link must not be too long.
        Node& parent = nodes[best];
        const std::uint32_t owner = parent.last_child != 0 ? parent.last_child : parent.number;
        if (number - owner > kMaxLinkDistance) [[unlikely]] {
            status = Status::no_memory;
            break;
        }
        parent.last_child = number;
        nodes[id] = Node{number, 0};
        node_count = id;
        phrase_count_[c] = number;
        // A node made at the block's end is never looked up: the block ends with its token.
        if (p + len < n) {
            if (child_count_ + 1 > (std::uint32_t{1} << child_bits_) / 2) [[unlikely]]
                grow_children();
            const std::uint64_t k = std::uint64_t{best} << 8 | block[p + len];
            const std::size_t m = (std::size_t{1} << child_bits_) - 1;
            std::size_t s = child_slot(k, child_bits_);
            while (children_[s] != 0)
                s = (s + 1) & m;
            children_[s] = k << kIdBits | id;
            ++child_count_;
        }
        put_token<kFlag>(out, Token{true, nodes[best].number - 1}, count_before);
        p += len;
    }
    node_count_ = node_count;
    if (status != Status::ok)
        return status;
    out.reserve_token();
    for (; p < n; ++p)
        put_tail_literal(out, block[p]);
    return Status::ok;
}

Status EncoderState::encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                  BitWriter& out) {
    assert(node_capacity_ > n);
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    assert(nibbles || (coding.prev_shift == 0 && coding.prev2_shift == 8));
    if (coding.flag_coding)
        return nibbles ? encode_block_as<true, 4, 4>(block, n, out) : encode_block_as<true, 0, 8>(block, n, out);
    return nibbles ? encode_block_as<false, 4, 4>(block, n, out) : encode_block_as<false, 0, 8>(block, n, out);
}

}  // namespace qvr
