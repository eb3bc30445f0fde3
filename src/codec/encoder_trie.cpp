// encoder_trie.cpp - finds the longest phrase of a context and codes each position
#include "encoder_trie.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace qvr {

namespace {

// Root keys have bit 24 set; child keys have a parent number of at least 1 above the byte, so the
// two kinds never meet and no key is 0.
inline std::uint64_t root_key(std::uint32_t c, std::uint32_t two_bytes) {
    return std::uint64_t{1} << 24 | std::uint64_t{c} << 16 | two_bytes;
}

constexpr std::uint32_t kNumberBits = 24;

inline std::uint64_t child_key(std::uint32_t c, std::uint32_t parent, std::uint32_t byte) {
    return (std::uint64_t{c} << kNumberBits | parent) << 8 | byte;
}

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

inline std::uint64_t root_hash(std::uint64_t key) { return key * kGolden; }

// Hash of a phrase one byte longer than the phrase hashed by h. A phrase's hash depends only on its
// context and bytes, so a walk can compute the slots of levels it has not reached yet.
inline std::uint64_t extend_hash(std::uint64_t h, std::uint32_t byte) {
    return (std::rotl(h, 23) ^ (byte + 0x100)) * kGolden;
}

// How many positions ahead of a token's start its first two slots are warmed.
constexpr std::uint32_t kWarmAhead = 10;
// How many levels ahead of the one being probed a walk warms the child table.
constexpr std::uint32_t kProbeAhead = 3;
// Tables larger than this (about a core's L2) make the walk wait on memory; smaller ones do not.
constexpr std::size_t kPrefetchAboveBytes = std::size_t{512} << 10;
static_assert(kProbeAhead >= 1);
// First-block table sizes: one entry per this many bytes of the block.
constexpr std::uint32_t kFirstChildrenPer = 8;
constexpr std::uint32_t kFirstRootsPer = 16;

// Node lists. A node is 7 bytes, little-endian:
//
//   byte  0 1 2 | 3    | 4 5 6
//         sibling | byte | child
//
// A link of value L held by node X leads to node X + L - 1 when L >= 2; below 2 there is none. A
// new child has sibling link 1 and child link 0; a root's sibling link and byte are never read.
// Nodes are read and written 8 bytes at a time, so each array ends with a byte of slack.
constexpr std::size_t kNodeBytes = 7;
constexpr std::size_t kNodeSlack = 1;
constexpr std::uint32_t kSiblingField = 0;
constexpr std::uint32_t kChildField = 4;
constexpr std::uint64_t kNoSibling = 1;
constexpr std::uint32_t kNoByte = 0x100;  // no node carries it: the phrase has reached the block's end
constexpr std::uint32_t kKeyCount = 65536;  // two-byte keys
// A context's first array holds this many nodes; arrays double from there.
constexpr std::uint32_t kFirstNodeCapacity = std::uint32_t{1} << 15;
// From this many nodes on (about 28 MiB) an array may use huge pages: with one per context, a
// smaller array would waste most of its last 2 MiB page.
constexpr std::uint32_t kHugeNodeCapacity = std::uint32_t{1} << 22;

inline std::uint64_t load_node(const std::uint8_t* nodes, std::uint32_t x) {
    std::uint64_t v;
    std::memcpy(&v, nodes + std::size_t{x} * kNodeBytes, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}
inline std::uint32_t sibling_link(std::uint64_t node) { return static_cast<std::uint32_t>(node) & 0xFFFFFF; }
inline std::uint32_t node_byte(std::uint64_t node) { return static_cast<std::uint32_t>(node >> 24) & 0xFF; }
inline std::uint32_t child_link(std::uint64_t node) { return static_cast<std::uint32_t>(node >> 32) & 0xFFFFFF; }

// Writes node x's 7 bytes from the low 56 bits of value; its eighth byte, the first of node x + 1,
// is not made yet and is written when that node is.
inline void store_node(std::uint8_t* nodes, std::uint32_t x, std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    std::memcpy(nodes + std::size_t{x} * kNodeBytes, &value, sizeof value);
}

inline void store_link(std::uint8_t* nodes, std::uint32_t x, std::uint32_t field, std::uint32_t link) {
    std::uint8_t* const at = nodes + std::size_t{x} * kNodeBytes + field;
    at[0] = static_cast<std::uint8_t>(link);
    at[1] = static_cast<std::uint8_t>(link >> 8);
    at[2] = static_cast<std::uint8_t>(link >> 16);
}

}  // namespace

void EncoderState::grow(NodeArray& a, std::uint32_t number) {
    std::uint32_t capacity = std::max<std::uint32_t>(a.capacity, 1024);
    while (capacity <= number)
        capacity *= 2;
    constexpr std::size_t kEntry = sizeof(std::uint32_t);
    a.data = static_cast<std::uint32_t*>(
        a.capacity == 0 ? arena_.allocate(capacity * kEntry)
                        : arena_.reallocate(a.data, a.capacity * kEntry, capacity * kEntry, a.capacity * kEntry));
    a.capacity = capacity;
}

void EncoderState::trie_begin_block(std::uint32_t block_length) {
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
        // Every entry of the last-seen table was written as the phrase base plus a count that the
        // new base includes, so no root of an earlier block counts as current.
        std::uint32_t& base = phrase_base_[c];
        base += phrase_count_[c];
        if (base > UINT32_MAX - block_length) [[unlikely]] {
            // Beyond 2^32 nodes in a run: start the context again at 0, with no entry above it.
            if (last_seen_.data() != nullptr)
                std::memset(last_seen_.data() + std::size_t{c} * kKeyCount * sizeof(std::uint32_t), 0,
                            kKeyCount * sizeof(std::uint32_t));
            base = 0;
        }
        phrase_count_[c] = 0;
    }
    if (uses_lists(block_length)) {
        if (last_seen_.data() == nullptr)
            last_seen_.allocate(std::size_t{kContextCount} * kKeyCount * sizeof(std::uint32_t));
        return;
    }
    for (NodeArray& a : node_hash_)
        a = NodeArray{};
    arena_.reset();
    // At most one node per byte, one hash each, in arrays that double: 8 bytes per byte of block.
    arena_.reserve(std::size_t{block_length} * 8 + (std::size_t{64} << 10));
    // The first block has no earlier one to size the tables by: guess from its length (text makes
    // a node per 3 to 5 bytes, mostly children; binary data more roots).
    roots_.clear(first_block_ ? block_length / kFirstRootsPer : 0);
    children_.clear(first_block_ ? block_length / kFirstChildrenPer : 0);
    first_block_ = false;
}

template <bool kFlag, EncoderState::Warming kWarm, std::uint32_t kS1, std::uint32_t kS2>
void EncoderState::encode_block_as(const std::uint8_t* block, const std::uint32_t n, BitWriter& out,
                                   std::uint32_t& at, const std::uint32_t stop) {
    PhraseTable& roots = roots_;
    PhraseTable& children = children_;
    std::uint32_t p = at;
    std::uint32_t warmed = p;  // positions below it have had their slots warmed
    const std::uint32_t last_start = n >= kTailSpan ? n - kTailSpan + 1 : 0;  // tokens start below it

    // Non-tail positions: each is one token that adds one node to its context.
    constexpr bool kPrefetch = kWarm != Warming::none;
    auto root_lookup = roots.lookup();
    auto child_lookup = children.lookup();
    while (p < stop && p + kTailSpan <= n) {
        if constexpr (kWarm == Warming::positions) {
            // Any position may start a token. Warm, a few positions ahead, the two slots a token
            // starting there probes first: its root and the child one byte longer. Both hashes
            // need only the block's bytes, so the misses overlap the tokens in between.
            const std::uint32_t until = std::min(p + kWarmAhead, last_start);
            for (; warmed < until; ++warmed) {
                const std::uint32_t q = warmed;
                const std::uint64_t h = root_hash(root_key(coding_context<kS1, kS2>(block, q),
                                                           std::uint32_t{block[q]} | std::uint32_t{block[q + 1]} << 8));
                root_lookup.prefetch(h);
                child_lookup.prefetch(extend_hash(h, block[q + 2]));
            }
        }
        const std::uint32_t c = coding_context<kS1, kS2>(block, p);
        const std::uint32_t count_before = phrase_count_[c];
        const std::uint32_t number = count_before + 1;
        out.reserve_token();

        const std::uint64_t rkey = root_key(c, std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8);
        const std::uint32_t root = root_lookup.find(root_hash(rkey), rkey);
        if (root == 0) {
            // The first time this key starts a phrase in this context and block: a literal, and the
            // key's root.
            if (roots.insert(root_hash(rkey), rkey, number,
                             [](std::uint64_t key, std::uint32_t) { return root_hash(key); }))
                root_lookup = roots.lookup();
            phrase_count_[c] = number;
            put_token<kFlag>(out, Token{false, block[p]}, count_before);
            p += 1;
            continue;
        }

        // Down from the root, one byte per level, while the phrase stays inside the block.
        std::uint32_t best = root;
        std::uint32_t len = 2;
        std::uint64_t hash = root_hash(rkey);  // of the phrase of length len
        // Warm the child slot kProbeAhead levels below the one being probed: its hash needs only
        // the block's bytes, not the outcome of the probes in between.
        std::uint64_t ahead_hash = hash;  // of the phrase of length ahead_len
        std::uint32_t ahead_len = len;
        const std::uint32_t ahead_end = n - p;  // phrases stop at the block's end
        while (kPrefetch && ahead_len < len + kProbeAhead - 1 && ahead_len < ahead_end) {
            ahead_hash = extend_hash(ahead_hash, block[p + ahead_len]);
            ++ahead_len;
            child_lookup.prefetch(ahead_hash);
        }
        while (p + len < n) {
            if (kPrefetch && ahead_len < ahead_end) {
                ahead_hash = extend_hash(ahead_hash, block[p + ahead_len]);
                ++ahead_len;
                child_lookup.prefetch(ahead_hash);
            }
            const std::uint64_t next_hash = extend_hash(hash, block[p + len]);
            const std::uint32_t child = child_lookup.find(next_hash, child_key(c, best, block[p + len]));
            if (child == 0)
                break;
            best = child;
            hash = next_hash;
            ++len;
        }

        // The new node is best's phrase plus the next byte. One made at the block's end is never
        // looked up, since the block ends with its token.
        if (p + len < n) {
            const std::uint64_t child_hash = extend_hash(hash, block[p + len]);
            ensure(node_hash_[c], number);
            node_hash_[c].data[number] = static_cast<std::uint32_t>(child_hash >> 32);
            if (children.insert(child_hash, child_key(c, best, block[p + len]), number,
                                [this](std::uint64_t key, std::uint32_t value) {
                                    const auto context = static_cast<std::uint32_t>(key >> (kNumberBits + 8));
                                    return std::uint64_t{node_hash_[context].data[value]} << 32;
                                }))
                child_lookup = children.lookup();
        }
        phrase_count_[c] = number;
        put_token<kFlag>(out, Token{true, best - 1}, count_before);
        p += len;
    }
    if (stop == n) {
        out.reserve_token();
        for (; p < n; ++p)
            put_tail_literal(out, block[p]);
    }
    at = p;
}

void EncoderState::encode_block_hashed(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                       BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    // Warming pays only when the tables outgrow the caches (they start each block at the size the
    // previous block needed) and tokens are short (audio, images, much of a binary): a token's
    // walk is then a probe or two, all misses, so every position is warmed ahead. Where tokens are
    // long, most positions start no token and warming them costs more than it saves; the walk has
    // work enough between misses.
    if (short_tokens_ && roots_.bytes() + children_.bytes() > kPrefetchAboveBytes)
        encode_block_profile<Warming::positions>(block, n, coding, out, at, stop);
    else
        encode_block_profile<Warming::none>(block, n, coding, out, at, stop);
}

template <EncoderState::Warming kWarm>
void EncoderState::encode_block_profile(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                        BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    assert(nibbles || (coding.prev_shift == 0 && coding.prev2_shift == 8));
    if (coding.flag_coding)
        nibbles ? encode_block_as<true, kWarm, 4, 4>(block, n, out, at, stop)
                : encode_block_as<true, kWarm, 0, 8>(block, n, out, at, stop);
    else
        nibbles ? encode_block_as<false, kWarm, 4, 4>(block, n, out, at, stop)
                : encode_block_as<false, kWarm, 0, 8>(block, n, out, at, stop);
}

void EncoderState::grow_nodes(std::uint32_t c) {
    const std::uint32_t capacity = std::max(node_capacity_[c] * 2, kFirstNodeCapacity);
    PageMemory& memory = node_memory_[c];
    if (memory.data() == nullptr)
        memory.allocate(std::size_t{capacity} * kNodeBytes + kNodeSlack, PageMemory::Pages::small);
    else
        memory.resize(std::size_t{capacity} * kNodeBytes + kNodeSlack);
    if (capacity >= kHugeNodeCapacity && node_capacity_[c] < kHugeNodeCapacity)
        memory.advise_huge_pages();
    node_bytes_[c] = memory.data();
    node_capacity_[c] = capacity;
}

template <bool kFlag, std::uint32_t kS1, std::uint32_t kS2>
Status EncoderState::encode_block_lists(const std::uint8_t* block, const std::uint32_t n, BitWriter& out) {
    auto* const last_seen = reinterpret_cast<std::uint32_t*>(last_seen_.data());
    const std::uint32_t link_limit = link_limit_;
    std::uint32_t p = 0;
    while (p + kTailSpan <= n) {
        const std::uint32_t c = coding_context<kS1, kS2>(block, p);
        const std::uint32_t count_before = phrase_count_[c];
        const std::uint32_t number = count_before + 1;
        if (number >= node_capacity_[c]) [[unlikely]]
            grow_nodes(c);
        std::uint8_t* const nodes = node_bytes_[c];
        const std::uint32_t base = phrase_base_[c];
        out.reserve_token();

        std::uint32_t& entry = last_seen[c * kKeyCount + (std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8)];
        if (entry <= base) {
            // The first time this key starts a phrase in this context and block: a literal, and
            // the key's root, which has no children yet.
            entry = base + number;
            store_node(nodes, number, 0);
            phrase_count_[c] = number;
            put_token<kFlag>(out, Token{false, block[p]}, count_before);
            p += 1;
            continue;
        }

        // Down from the root, one byte per level, while the phrase stays inside the block. At the
        // block's end no child matches (kNoByte), but the walk still goes to the end of the list.
        const std::uint32_t room = n - p;
        std::uint32_t best = entry - base;
        std::uint32_t len = 2;
        std::uint32_t next = len < room ? block[p + len] : kNoByte;  // the byte a child must carry
        std::uint32_t owner = best;               // the node whose field leads on
        std::uint32_t field = kChildField;        // which of its links
        std::uint32_t link = child_link(load_node(nodes, best));
        while (link >= 2) {
            const std::uint32_t x = owner + link - 1;
            const std::uint64_t node = load_node(nodes, x);
            owner = x;
            if (node_byte(node) == next) {
                best = x;
                ++len;
                next = len < room ? block[p + len] : kNoByte;
                field = kChildField;
                link = child_link(node);
            } else {
                field = kSiblingField;
                link = sibling_link(node);
            }
        }

        // The new node, best's phrase plus the next byte, goes at the end of best's child list.
        if (number - owner > link_limit) [[unlikely]]
            return Status::no_memory;
        store_link(nodes, owner, field, number - owner + 1);
        store_node(nodes, number, kNoSibling | std::uint64_t{next & 0xFF} << 24);
        phrase_count_[c] = number;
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
    if (uses_lists(n)) {
        const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
        assert(nibbles || (coding.prev_shift == 0 && coding.prev2_shift == 8));
        if (coding.flag_coding)
            return nibbles ? encode_block_lists<true, 4, 4>(block, n, out) : encode_block_lists<true, 0, 8>(block, n, out);
        return nibbles ? encode_block_lists<false, 4, 4>(block, n, out) : encode_block_lists<false, 0, 8>(block, n, out);
    }
    const auto code = [&](std::uint32_t& at, std::uint32_t stop) {
        encode_block_hashed(block, n, coding, out, at, stop);
    };
    // Every token made one node: the token count tells how long tokens are, which decides the
    // warming. The first block has no earlier one to go by: its first eighth decides for the rest.
    const auto measure = [&](std::uint32_t bytes) {
        std::uint64_t tokens = 0;
        for (const std::uint32_t count : phrase_count_)
            tokens += count;
        short_tokens_ = tokens * 4 > bytes;
    };
    std::uint32_t p = 0;
    if (!measured_) {
        measured_ = true;
        code(p, n / 8);
        measure(p);
    }
    code(p, n);
    measure(n);
    return Status::ok;
}

}  // namespace qvr
