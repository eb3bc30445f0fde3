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

template <bool kWide>
constexpr std::uint32_t kNumberBits = kWide ? 28 : 24;

template <bool kWide>
inline std::uint64_t child_key(std::uint32_t c, std::uint32_t parent, std::uint32_t byte) {
    return (std::uint64_t{c} << kNumberBits<kWide> | parent) << 8 | byte;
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

}  // namespace

template <>
PhraseTable<false>& EncoderState::roots<false>() { return roots_narrow_; }
template <>
PhraseTable<true>& EncoderState::roots<true>() { return roots_wide_; }
template <>
PhraseTable<false>& EncoderState::children<false>() { return children_narrow_; }
template <>
PhraseTable<true>& EncoderState::children<true>() { return children_wide_; }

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
    for (std::uint32_t& count : phrase_count_)
        count = 0;
    for (NodeArray& a : node_hash_)
        a = NodeArray{};
    for (NodeArray& a : last_child_)
        a = NodeArray{};
    arena_.reset();
    // At most one node per byte, one hash each, in arrays that double: 8 bytes per byte of block.
    arena_.reserve(std::size_t{std::min(block_length, kNarrowBlockLimit)} * 8 + (std::size_t{64} << 10));
    // The first block has no earlier one to size the tables by: guess from its length (text makes
    // a node per 3 to 5 bytes, mostly children; binary data more roots).
    const std::size_t children = first_block_ ? block_length / kFirstChildrenPer : 0;
    const std::size_t roots = first_block_ ? block_length / kFirstRootsPer : 0;
    first_block_ = false;
    const bool wide = block_length > kNarrowBlockLimit;
    roots_narrow_.clear(wide ? 0 : roots);
    children_narrow_.clear(wide ? 0 : children);
    roots_wide_.clear(wide ? roots : 0);
    children_wide_.clear(wide ? children : 0);
}

template <bool kWide, bool kFlag, EncoderState::Warming kWarm, std::uint32_t kS1, std::uint32_t kS2>
Status EncoderState::encode_block_as(const std::uint8_t* block, const std::uint32_t n, BitWriter& out,
                                     std::uint32_t& at, const std::uint32_t stop) {
    PhraseTable<kWide>& roots = this->roots<kWide>();
    PhraseTable<kWide>& children = this->children<kWide>();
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
            if constexpr (kWide) {
                ensure(last_child_[c], number);
                last_child_[c].data[number] = 0;
            }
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
            const std::uint32_t child = child_lookup.find(next_hash, child_key<kWide>(c, best, block[p + len]));
            if (child == 0)
                break;
            best = child;
            hash = next_hash;
            ++len;
        }

        if constexpr (kWide) {
            // In list form the new node hangs from best's newest child, or from best itself.
            NodeArray& last = last_child_[c];
            const std::uint32_t owner = last.data[best] != 0 ? last.data[best] : best;
            if (number - owner > kMaxLinkDistance) [[unlikely]] {
                at = p;
                return Status::no_memory;
            }
            ensure(last, number);
            last.data[best] = number;
            last.data[number] = 0;
        }
        // The new node is best's phrase plus the next byte. One made at the block's end is never
        // looked up, since the block ends with its token.
        if (p + len < n) {
            const std::uint64_t child_hash = extend_hash(hash, block[p + len]);
            ensure(node_hash_[c], number);
            node_hash_[c].data[number] = static_cast<std::uint32_t>(child_hash >> 32);
            if (children.insert(child_hash, child_key<kWide>(c, best, block[p + len]), number,
                                [this](std::uint64_t key, std::uint32_t value) {
                                    const auto context = static_cast<std::uint32_t>(key >> (kNumberBits<kWide> + 8));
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
    return Status::ok;
}

template <bool kWide>
Status EncoderState::encode_block_width(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                        BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    // Warming pays only when the tables outgrow the caches (they start each block at the size the
    // previous block needed) and tokens are short (audio, images, much of a binary): a token's
    // walk is then a probe or two, all misses, so every position is warmed ahead. Where tokens are
    // long, most positions start no token and warming them costs more than it saves; the walk has
    // work enough between misses.
    if (short_tokens_ && roots<kWide>().bytes() + children<kWide>().bytes() > kPrefetchAboveBytes)
        return encode_block_profile<kWide, Warming::positions>(block, n, coding, out, at, stop);
    return encode_block_profile<kWide, Warming::none>(block, n, coding, out, at, stop);
}

template <bool kWide, EncoderState::Warming kWarm>
Status EncoderState::encode_block_profile(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                          BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    assert(nibbles || (coding.prev_shift == 0 && coding.prev2_shift == 8));
    if (coding.flag_coding)
        return nibbles ? encode_block_as<kWide, true, kWarm, 4, 4>(block, n, out, at, stop)
                       : encode_block_as<kWide, true, kWarm, 0, 8>(block, n, out, at, stop);
    return nibbles ? encode_block_as<kWide, false, kWarm, 4, 4>(block, n, out, at, stop)
                   : encode_block_as<kWide, false, kWarm, 0, 8>(block, n, out, at, stop);
}

Status EncoderState::encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                  BitWriter& out) {
    const auto code = [&](std::uint32_t& at, std::uint32_t stop) {
        return n <= kNarrowBlockLimit ? encode_block_width<false>(block, n, coding, out, at, stop)
                                      : encode_block_width<true>(block, n, coding, out, at, stop);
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
        const Status status = code(p, n / 8);
        if (status != Status::ok)
            return status;
        measure(p);
    }
    const Status status = code(p, n);
    measure(n);
    return status;
}

}  // namespace qvr
