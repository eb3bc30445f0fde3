// encoder_trie.cpp - finds the longest phrase of a context and codes each position
#include "encoder_trie.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "compiler_hints.hpp"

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

// The root key of position p >= 2, straight from the four bytes from p - 2: the bits of the two
// before p that form the context (as they stand: the context itself is worked out only for the
// positions that start a token, not for every position warmed), the two from p, and bit 32 so
// that no key is 0. Positions 0 and 1 are in context 0, whose bits are all 0.
template <std::uint32_t kS1, std::uint32_t kS2>
inline constexpr std::uint32_t kContextBits = (0xFFu >> kS2 << kS2) | (0xFFu >> kS1 << kS1 << 8);

template <std::uint32_t kS1, std::uint32_t kS2>
inline std::uint64_t root_key_inside(const std::uint8_t* block, std::uint32_t p) {
    std::uint32_t w;
    std::memcpy(&w, block + p - 2, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap32(w);
    return std::uint64_t{1} << 32 | (w & (0xFFFF0000u | kContextBits<kS1, kS2>));
}

// The root key of any position: positions 0 and 1 have context 0.
template <std::uint32_t kS1, std::uint32_t kS2>
inline std::uint64_t root_key_at(const std::uint8_t* block, std::uint32_t p) {
    if (p < 2) [[unlikely]]
        return std::uint64_t{1} << 32 | (std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8) << 16;
    return root_key_inside<kS1, kS2>(block, p);
}

template <std::uint32_t kS1, std::uint32_t kS2>
inline std::uint32_t context_of_root_key(std::uint64_t key) {
    const auto w = static_cast<std::uint32_t>(key);
    return ((w & 0xFF) >> kS2 << 4) + ((w >> 8 & 0xFF) >> kS1);
}

// The direct root table: an entry per context and two-byte key, the block's stamp in the top 8
// bits and the root's number (below 2^24 in a narrow block) in the low 24.
constexpr std::uint32_t kDirectNumberBits = 24;
constexpr std::uint32_t kDirectNumberMask = (std::uint32_t{1} << kDirectNumberBits) - 1;
constexpr std::size_t kDirectEntries = std::size_t{kContextCount} << 16;

// A root key's entry in the direct table: its context, then its two bytes.
template <std::uint32_t kS1, std::uint32_t kS2>
inline std::uint32_t direct_index(std::uint64_t key) {
    return context_of_root_key<kS1, kS2>(key) << 16 | static_cast<std::uint32_t>(key >> 16 & 0xFFFF);
}

// The root key, as the coding loop forms it, of a direct table's entry: the two bytes, and the
// context's bits in the places root_key_inside leaves them.
template <std::uint32_t kS1, std::uint32_t kS2>
inline std::uint64_t root_key_of_index(std::uint32_t index) {
    static_assert((kS1 == 0 && kS2 == 8) || (kS1 == 4 && kS2 == 4));
    const std::uint32_t c = index >> 16;
    const std::uint32_t context_bits = kS2 == 8 ? c << 8 : (c & 0xF0) | (c & 0x0F) << 12;
    return std::uint64_t{1} << 32 | (index & 0xFFFF) << 16 | context_bits;
}

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

inline std::uint64_t root_hash(std::uint64_t key) { return key * kGolden; }

// Hash of a phrase one byte longer than the phrase hashed by h. A phrase's hash depends only on its
// context and bytes, so a walk can compute the slots of levels it has not reached yet.
//
// Slots are found from the top 32 bits alone, and every bit of h reaches them through the
// product, so the byte is simply mixed into the low bits: for one h, distinct bytes give distinct
// hashes whose top bits lie far apart. Rotating h first, as this once did, took two instructions
// more on the chain of every level of a walk and of every position warmed; without them,
// compressing at mode 1 takes 5 to 6% fewer instructions (dickens, samba, xml) and 1 to 8% less
// time, with the same misses in every cache model.
inline std::uint64_t extend_hash(std::uint64_t h, std::uint32_t byte) {
    return (h ^ byte) * kGolden;
}

// Whether the contexts are the high nibbles of the two previous bytes, (4, 4); the only other
// shift pair in use is the previous byte, (0, 8). Each picks its own build of the coding loops.
inline bool nibble_contexts(const TokenCoding& coding) {
    const bool nibbles = coding.prev_shift == 4 && coding.prev2_shift == 4;
    assert(nibbles || (coding.prev_shift == 0 && coding.prev2_shift == 8));
    return nibbles;
}

// How many positions ahead of a token's start its first two slots are warmed: further where the
// tables outgrow a large L3, whose misses go to memory and take longer to come back (random bytes
// at modes 3 to 5 compress 5 to 6% faster warmed 20 ahead, the wave at mode 4 3%), nearer where
// they fit it (the wave at mode 1: 1.4% slower 16 ahead, 6% at 24; at mode 3, with 28 MB of
// tables, 1 to 2% slower 20 ahead). Where memory is farther still (150 ns on the EPYC of family 26),
// 20 ahead left the root entry's load waiting: 32 ahead, random bytes compress at modes 4 to 6 in
// 0.82 to 0.88 of the time there, at mode 3 0.91; 48 and 64 gain no more.
constexpr std::uint32_t kWarmAhead = 10;
constexpr std::uint32_t kFarWarmAhead = 32;
constexpr std::size_t kFarWarmAboveBytes = std::size_t{32} << 20;
// The wide tables: how far ahead a position's root entry and first child slot are warmed, and how
// far ahead the facts of the nodes they lead to.
constexpr std::uint32_t kWideWarmAhead = 16;
constexpr std::uint32_t kWideFollowAhead = 8;
// How many levels of the child table a walk holds in flight: the one being probed and the next,
// warmed. Where tokens are long a third level paid (text, samba and nci 3 to 4%) while the probe
// that ends a walk waited on the table; since it reads the occupancy bits instead, the third
// level's hash and warming cost more than they hide (two levels: dickens 2 to 4% faster at modes
// 1 to 5, osdb 2.4%, samba, mr and xml 1%).
constexpr std::uint32_t kProbeAhead = 2;
// Blocks whose phrases (tokens other than literals) average fewer bytes than this warm every
// position ahead; the others warm the levels of each walk.
constexpr std::uint64_t kShortPhraseBytes = 4;
// Tables larger than this (about a core's L2) make the walk wait on memory; smaller ones do not.
constexpr std::size_t kPrefetchAboveBytes = std::size_t{512} << 10;
// Blocks from this size reserve their root table from their first eighth too.
constexpr std::uint32_t kReserveRootsFrom = std::uint32_t{4} << 20;
// First-block table sizes: one entry per this many bytes of the block.
constexpr std::uint32_t kFirstChildrenPer = 8;
constexpr std::uint32_t kFirstRootsPer = 16;

// Wide form.
constexpr std::uint32_t kKeyCount = 65536;  // two-byte keys per context
constexpr std::uint32_t kWideNumberBits = 28;  // node numbers of blocks up to 2^28 bytes
constexpr std::uint64_t kWideNumberMask = (std::uint64_t{1} << kWideNumberBits) - 1;
static_assert(kWideNumberBits + 8 + kWideNumberBits == 64, "a child slot is one word");
// The child table grows at 3 entries in 4 slots; a block's table is sized for its expected nodes
// at 65 in 100. Linear probing then stays within a cache line or two even for a miss, which every
// token ends with.
constexpr std::uint64_t kGrowLoadPercent = 75;
constexpr std::uint64_t kSizeLoadPercent = 65;
constexpr std::uint32_t kMinChildSlots = std::uint32_t{1} << 16;
// The first wide block has no earlier one to go by: it starts small, and its first growth
// extrapolates from the part of the block coded so far.
constexpr std::uint32_t kFirstWideBytesPerNode = 64;
// How far into its first block a block looks for data that hardly repeats: wide blocks, and narrow
// ones from kEarlyLookFrom bytes (in smaller ones the part before the first eighth is too short to
// matter).
constexpr std::uint32_t kEarlyLook = std::uint32_t{1} << 20;
constexpr std::uint32_t kEarlyLookFrom = std::uint32_t{4} << 20;

// A node's facts: its number within the context in the low 28 bits, the top half of its phrase's
// hash in the top 32.
constexpr std::uint64_t kFactNumberMask = kWideNumberMask;

// e^-x for x >= 0, without the math library, which a static library's callers would have to link
// too: halved until small, a few terms of the series, then squared back.
inline double exp_minus(double x) {
    int halvings = 0;
    for (; x > 0.5 && halvings < 64; ++halvings)
        x /= 2;
    double term = 1;
    double sum = 1;
    for (int i = 1; i <= 16; ++i) {
        term *= -x / i;
        sum += term;
    }
    for (; halvings > 0; --halvings)
        sum *= sum;
    return sum;
}

// The slot a phrase's hash starts at: the hash's top 32 bits scaled to the size, so homes keep
// the order of the hashes at any size.
inline std::uint32_t wide_home(std::uint64_t hash, std::uint32_t size) {
    return static_cast<std::uint32_t>((hash >> 32) * size >> 32);
}

}  // namespace

std::uint64_t EncoderState::RootRehash::operator()(std::uint64_t key, std::uint32_t) const {
    return root_hash(key);
}

template <std::uint32_t kS1, std::uint32_t kS2>
std::uint64_t EncoderState::ChildRehash<kS1, kS2>::operator()(std::uint64_t key, std::uint32_t value) const {
    const auto context = static_cast<std::uint32_t>(key >> (kNumberBits + 8));
    return reinterpret_cast<const std::uint64_t*>(state->node_hashes_.data())[state->node_base_[context] + value];
}

template <std::uint32_t kS1, std::uint32_t kS2>
void EncoderState::gather_node_hashes() {
    std::uint64_t total = 0;
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
        node_base_[c] = static_cast<std::uint32_t>(total);
        total += std::uint64_t{phrase_count_[c]} + 1;
    }
    node_hashes_.allocate(total * sizeof(std::uint64_t));
    auto* const hashes = reinterpret_cast<std::uint64_t*>(node_hashes_.data());
    // First what each node's hash follows from: a root's key (below 2^33), or a child's parent and
    // byte, marked by bit 40. A node in neither table (one made by a block's last token) has no
    // children and keeps 0.
    constexpr std::uint64_t kChildMark = std::uint64_t{1} << 40;
    if (direct_) {
        const auto* const direct = reinterpret_cast<const std::uint32_t*>(direct_roots_.data());
        for (std::uint32_t i = 0; i < kDirectEntries; ++i) {
            const std::uint32_t number = direct[i] ^ direct_stamp_;
            if (number <= kDirectNumberMask)
                hashes[node_base_[i >> 16] + number] = root_key_of_index<kS1, kS2>(i);
        }
    } else {
        roots_.for_each([&](std::uint64_t key, std::uint32_t value) {
            hashes[node_base_[context_of_root_key<kS1, kS2>(key)] + value] = key;
        });
    }
    children_.for_each([&](std::uint64_t key, std::uint32_t value) {
        const auto context = static_cast<std::uint32_t>(key >> (kNumberBits + 8));
        hashes[node_base_[context] + value] = kChildMark | (key & 0xFFFFFFFF);
    });
    // Then the hashes, in order of creation: a parent is older than its children.
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
        std::uint64_t* const h = hashes + node_base_[c];
        for (std::uint32_t k = 1; k <= phrase_count_[c]; ++k) {
            const std::uint64_t from = h[k];
            h[k] = (from & kChildMark) != 0 ? extend_hash(h[from >> 8 & 0xFFFFFF], from & 0xFF) : root_hash(from);
        }
    }
}

// The compact tables pay where the second-level cache is large and what lies past it is far: with
// the Intel Xeon's 2 MiB L2 as the model (cachegrind), mode 1 on dickens misses past the L2 7 times
// less often. On the AMD EPYC, whose 1 MiB L2 has a near L3 behind it, the longer probes cost more
// than the misses they save (samba 6 to 18% slower): there the tables stay loose.
constexpr std::size_t kCompactFromCache = std::size_t{2} << 20;

EncoderState::EncoderState() {
    const std::size_t cache = second_level_cache_bytes();
    trie_set_cache_budget(cache >= kCompactFromCache ? cache : 0);
}

std::uint64_t EncoderState::nodes_made() const {
    std::uint64_t nodes = 0;
    for (const std::uint32_t count : phrase_count_)
        nodes += count;
    return nodes;
}

std::uint64_t EncoderState::roots_made() const {
    if (!direct_)
        return roots_.size();
    // Every node is a root or a child; the few that a block's end leaves out of the child table
    // count as roots here, which only sizing reads.
    const std::uint64_t nodes = nodes_made();
    return nodes - std::min<std::uint64_t>(nodes, children_.size());
}

void EncoderState::open_direct_roots() {
    // Made afresh: no stamp is in it yet.
    direct_roots_.allocate(kDirectRootBytes);
    direct_stamp_ = std::uint32_t{1} << kDirectNumberBits;
    direct_ = true;
}

template <std::uint32_t kS1, std::uint32_t kS2>
void EncoderState::start_direct_roots() {
    open_direct_roots();
    auto* const direct = reinterpret_cast<std::uint32_t*>(direct_roots_.data());
    roots_.for_each([&](std::uint64_t key, std::uint32_t value) {
        direct[direct_index<kS1, kS2>(key)] = direct_stamp_ | value;
    });
    roots_.shrink();
}

void EncoderState::next_direct_stamp() {
    direct_stamp_ += std::uint32_t{1} << kDirectNumberBits;
    if (direct_stamp_ == 0) {
        // 255 blocks on: no stamp is left that the table does not hold already.
        std::memset(direct_roots_.data(), 0, direct_roots_.size());
        direct_stamp_ = std::uint32_t{1} << kDirectNumberBits;
    }
}

void EncoderState::trie_begin_block(std::uint32_t block_length) {
    const std::uint64_t last_roots = roots_made();
    for (std::uint32_t& count : phrase_count_)
        count = 0;
    if (uses_wide(block_length)) {
        // Every entry of the last-seen table was written as the base plus a number that the new
        // base includes, so no root of an earlier block counts as current.
        wide_base_ += wide_nodes_;
        wide_nodes_ = 0;
        if (last_seen_.data() == nullptr) {
            last_seen_.allocate(std::size_t{kContextCount} * kKeyCount * sizeof(std::uint32_t));
        } else if (wide_base_ > UINT32_MAX - block_length) [[unlikely]] {
            // Beyond 2^32 nodes in a run: start again at 0, with no entry above it.
            std::memset(last_seen_.data(), 0, last_seen_.size());
            wide_base_ = 0;
        }
        // Room for a node per position, so the loop never tests it; only the pages written count.
        if (node_facts_capacity_ <= block_length) {
            node_facts_capacity_ = block_length + 1;
            node_facts_.allocate(std::size_t{node_facts_capacity_} * sizeof(std::uint64_t));
        }
        wide_mark_at_ = 0;
        wide_mark_children_ = 0;
        wide_last_rate_ = 0;
        wide_rising_ = false;
        const std::uint64_t expected = last_wide_length_ != 0
                                           ? last_wide_nodes_ * block_length / last_wide_length_ * 9 / 8
                                           : block_length / kFirstWideBytesPerNode;
        size_wide_children(expected);
        return;
    }
    if (last_seen_.data() != nullptr) {
        // A narrow block after wide ones (a run's short last block): the wide tables are not
        // needed again, and kept they would hold their hundreds of MiB beside the hash tables.
        last_seen_.release();
        node_facts_.release();
        node_facts_capacity_ = 0;
        child_slots_.release();
        child_size_ = 0;
        wide_base_ = 0;
        wide_nodes_ = 0;
    }
    std::size_t expected_roots = first_block_ ? block_length / kFirstRootsPer : 0;
    // The first block has no earlier one to size the tables by: guess from its length (text makes
    // a node per 3 to 5 bytes, mostly children; binary data more roots).
    // Both tables packed one way, so that one build of the coding loop reads them: compact when
    // that keeps the child table, the larger, within the core's second-level cache.
    const std::size_t expected_children = first_block_ ? block_length / kFirstChildrenPer : 0;
    const bool compact = children_.wants_compact(expected_children);
    // The direct table is kept while the blocks make as many roots, and given back once they do not.
    const bool direct = !first_block_ && !compact && direct_pays(last_roots, block_length);
    if (direct_ && !direct) {
        direct_roots_.release();
        direct_ = false;
        expected_roots = block_length / kFirstRootsPer;
    } else if (direct_) {
        next_direct_stamp();
    } else if (direct) {
        // The hash table's entries are of the block before: none moves.
        open_direct_roots();
        roots_.shrink();
    }
    roots_.clear(compact, expected_roots);
    children_.clear(compact, expected_children);
    first_block_ = false;
}

void EncoderState::size_wide_children(std::uint64_t expected) {
    const std::uint64_t want = std::max<std::uint64_t>(expected * 100 / kSizeLoadPercent, kMinChildSlots);
    if (child_size_ >= want && child_size_ <= want * 2) {
        // A table that fits is cleared rather than mapped again: its pages are in place.
        std::memset(child_slots_.data(), 0, std::size_t{child_size_} * sizeof(std::uint64_t));
    } else {
        child_size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, UINT32_MAX));
        child_slots_.allocate(std::size_t{child_size_} * sizeof(std::uint64_t));
    }
    child_count_ = 0;
    child_grow_at_ = static_cast<std::uint32_t>(std::uint64_t{child_size_} * kGrowLoadPercent / 100);
}

std::uint64_t EncoderState::wide_children_at_end(std::uint32_t done, std::uint32_t n, bool steady) const {
    // Where tokens are short, the rest comes at the rate since the mark, and a quarter more while
    // that rate rises from span to span: ever more of the block's keys have their root, so ever
    // more tokens are phrases. At the rate so far, random bytes at mode 8 (0.4 M children in the
    // first eighth, 1.8 M in the last) had their table made larger three times in the block: at
    // the first eighth and in two growths after it; now once after it.
    // At most n / 2 in all, a child taking a token of two bytes or more, and at most one per two
    // bytes for the rest: so the bound on the table holds as before.
    if (steady && done > wide_mark_at_ && child_count_ >= wide_mark_children_) {
        std::uint64_t rest =
            std::uint64_t{child_count_ - wide_mark_children_} * (n - done) / (done - wide_mark_at_);
        if (wide_rising_ || wide_rate_above(done, wide_mark_at_, wide_mark_children_, wide_last_rate_))
            rest += rest / 4;
        return std::min<std::uint64_t>(child_count_ + std::min<std::uint64_t>(rest, (n - done) / 2), n / 2);
    }
    const std::uint64_t rest = std::uint64_t{child_count_} * (n - done) / std::max<std::uint32_t>(done, 1);
    return child_count_ + (steady ? rest : rest / 2);
}

std::uint64_t EncoderState::saturating_children_at_end(std::uint32_t done, std::uint32_t n) const {
    // Where nearly every byte of a first block's first MiB was a token (see encode_block), and
    // phrases stay two bytes long, a token is a literal, and makes a root, where its
    // context and two bytes have started none before in the block; else it is a phrase of the
    // root's two bytes, and makes a child. With K keys in play, t tokens leave K (1 - e^(-t/K))
    // roots and the rest children: at first a phrase in a hundred tokens, at the end of 32 MiB of
    // random bytes nearly half. The rate so far, even rising, then falls far short (5.4 M
    // children foreseen at the first eighth, 10.5 M made), and the table grew once more, into
    // fresh pages: 66 MB more of them at mode 8, 1.4 GB at mode 10. K follows from the roots and
    // tokens so far, and the tokens at the end from the block's length; random bytes come within
    // 1% of both.
    const auto tokens = static_cast<double>(wide_nodes_);
    const auto children = static_cast<double>(child_count_);
    const double roots = tokens - children;
    if (!unrepeating_ || done >= n || children < 1024 || roots <= 0)
        return 0;
    // Bytes a phrase: 2 where phrases are the root's two bytes; more, and the data repeats.
    const double phrase_bytes = (static_cast<double>(done) - roots) / children;
    if (phrase_bytes < 2 || phrase_bytes > 2.25)
        return 0;
    const auto roots_after = [](double k, double t) { return k * (1 - exp_minus(t / k)); };
    // roots_after(k, tokens) rises with k toward tokens, which it passes nowhere.
    double low = roots;
    double high = roots * 1e6;
    for (int i = 0; i < 200 && high - low > 1; ++i) {
        const double mid = (low + high) / 2;
        (roots_after(mid, tokens) < roots ? low : high) = mid;
    }
    const double keys = high;
    // The tokens at which the block's bytes are all covered; bytes rise with tokens.
    double t_low = tokens;
    auto t_high = static_cast<double>(n);
    for (int i = 0; i < 200 && t_high - t_low > 1; ++i) {
        const double mid = (t_low + t_high) / 2;
        const double r = roots_after(keys, mid);
        (r + phrase_bytes * (mid - r) < n ? t_low : t_high) = mid;
    }
    const double at_end = t_high - roots_after(keys, t_high);
    return static_cast<std::uint64_t>(std::clamp(at_end, 0.0, static_cast<double>(n) / 2));
}

void EncoderState::size_wide_children_for(std::uint32_t done, std::uint32_t n) {
    // Where tokens are short (data that hardly repeats) children come at the recent rate or faster
    // (see wide_children_at_end); elsewhere phrases lengthen along the block, and the rest counts
    // at half the rate so far, as in a growth (at the full rate, Silesia at mode 9 held 14% more
    // and ran 14% slower). At most n / 2 children, since a child takes a token of two bytes or
    // more.
    if (child_count_ == 0)
        return;
    const std::uint64_t saturating = saturating_children_at_end(done, n);
    // A table made for such data at a growth already holds what it foresees.
    if (saturating != 0 && saturating < child_grow_at_)
        return;
    const std::uint64_t at_end = std::max(wide_children_at_end(done, n, short_tokens_), saturating);
    const std::uint64_t slots = std::min<std::uint64_t>(at_end, n / 2) * 100 / kSizeLoadPercent;
    if (slots > child_size_)
        grow_wide_children_to(slots);
}

void EncoderState::grow_wide_children(std::uint32_t p, std::uint32_t n) {
    // Sized for the whole block as the part coded so far predicts; a short guess costs another
    // growth, a long one memory for the rest of the block. Phrases lengthen as a block goes on, so
    // the rest is counted at half the rate so far; where tokens are short the children come at
    // the recent rate or faster (see wide_children_at_end), and each growth marks where the next
    // one counts its rate from. Either way no more than n / 2 children, one per token of two bytes
    // or more.
    const std::uint64_t at_end = std::max(wide_children_at_end(p, n, short_tokens_), saturating_children_at_end(p, n));
    const std::uint64_t want =
        std::max<std::uint64_t>(at_end * 100 / kSizeLoadPercent, std::uint64_t{child_size_} * 5 / 4);
    grow_wide_children_to(want);
    mark_wide_rate(p);
}

void EncoderState::grow_wide_children_to(std::uint64_t slots) {
    ++wide_child_growths_;
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, UINT32_MAX));
    PageMemory grown(std::size_t{size} * sizeof(std::uint64_t));
    auto* const to = reinterpret_cast<std::uint64_t*>(grown.data());
    const auto* const from = reinterpret_cast<const std::uint64_t*>(child_slots_.data());
    const auto* const facts = reinterpret_cast<const std::uint64_t*>(node_facts_.data());
    // Homes keep the order of the hashes at any size, so the old table is read and the new one
    // written front to back; the old pages go back as they are read, and the two tables together
    // hold little more than the new one.
    constexpr std::uint32_t kChunk = (std::uint32_t{2} << 20) / sizeof(std::uint64_t);
    for (std::uint32_t at = 0; at < child_size_; at += kChunk) {
        const std::uint32_t end = std::min(child_size_ - at, kChunk) + at;
        for (std::uint32_t i = at; i < end; ++i) {
            // A child's facts (its hash) lie anywhere among the block's nodes: fetched a few
            // slots ahead, their misses overlap instead of costing one after another.
            constexpr std::uint32_t kAhead = 16;
            if (i + kAhead < child_size_) [[likely]]
                __builtin_prefetch(&facts[from[i + kAhead] & kWideNumberMask]);
            const std::uint64_t slot = from[i];
            if (slot == 0)
                continue;
            const std::uint32_t child = static_cast<std::uint32_t>(slot & kWideNumberMask);
            std::uint32_t s = wide_home(facts[child], size);
            while (to[s] != 0)
                s = s + 1 == size ? 0 : s + 1;
            to[s] = slot;
        }
        child_slots_.discard(std::size_t{at} * sizeof(std::uint64_t), std::size_t{end - at} * sizeof(std::uint64_t));
    }
    child_slots_ = std::move(grown);
    child_size_ = size;
    child_grow_at_ = static_cast<std::uint32_t>(std::uint64_t{size} * kGrowLoadPercent / 100);
}

template <bool kFlag, EncoderState::Warming kWarm, std::uint32_t kS1, std::uint32_t kS2, bool kScaled, bool kDirect>
// Flattened: the loop below is written as a lambda made twice, and every value it shares with
// this function must stay a register of one function, not a field of the lambda's closure.
[[gnu::flatten]] QVR_X86_64_V3_CLONES void EncoderState::encode_block_as(const std::uint8_t* block,
                                                                         const std::uint32_t n, BitWriter& out,
                                                                         std::uint32_t& at, const std::uint32_t stop) {
    static_assert(!kDirect || (!kScaled && kWarm != Warming::none));
    PhraseTable& roots = roots_;
    PhraseTable& children = children_;
    std::uint32_t* const direct = reinterpret_cast<std::uint32_t*>(direct_roots_.data());
    const std::uint32_t stamp = direct_stamp_;
    const std::uint32_t warm_ahead = table_bytes() > kFarWarmAboveBytes ? kFarWarmAhead : kWarmAhead;
    std::uint32_t p = at;
    const std::uint32_t last_start = n >= kTailSpan ? n - kTailSpan + 1 : 0;  // tokens start below it
    const std::uint32_t until = std::min(stop, last_start);
    // Positions below it have had their slots warmed. Positions 0 and 1 never are: warming reads
    // the two bytes before a position.
    std::uint32_t warmed = std::max<std::uint32_t>(p, 2);
    const std::uint8_t* const end = block + n;  // phrases stop at the block's end

    // Non-tail positions: each is one token that adds one node to its context.
    constexpr bool kPrefetch = kWarm != Warming::none;
    // Whether a probe learns that a slot is empty from the table's occupancy bits (see
    // PhraseTable): where walks are long and the tables loose. Compact tables fit the L2 that the
    // bits are for, and where every position is warmed the slots are in the L1 already.
    constexpr bool kOccupancy = kWarm == Warming::walk && !kScaled;
    roots.use_occupancy(kOccupancy);
    children.use_occupancy(kOccupancy);
    auto root_lookup = roots.lookup<kScaled>();
    auto child_lookup = children.lookup<kScaled>();
    // The loop stops at a growth that would make the hash table as large as the direct one, for
    // the roots to go there (see encode_block_hashed). The test is made only where the table would
    // grow.
    constexpr bool kMayGoDirect = !kDirect && !kScaled && kWarm != Warming::none;
    roots.refuse_growth_from(kMayGoDirect && direct_pays_within(direct_from_roots_, n) ? direct_from_roots_ : SIZE_MAX);
    to_direct_ = false;
    BitWriteCursor bits(out);
    // The tokens from p until one starts at or past bound; key_at(p) gives the root key of p. The
    // walk keeps few values live (a pointer to the token's bytes, the hashes, the node), so that
    // they stay in registers: each one spilled would cost a load or a store per level.
    const auto code_tokens = [&](const auto key_at, const std::uint32_t bound) {
        while (p < bound) {
            const std::uint64_t rkey = key_at(p);
            if constexpr (kWarm == Warming::positions) {
                // Any position may start a token. Warm, a few positions ahead, the two slots a token
                // starting there probes first: its root and the child one byte longer. Both hashes
                // need only the block's bytes, so the misses overlap the tokens in between.
                const std::uint32_t ahead = std::min(p + warm_ahead, last_start);
                for (; warmed < ahead; ++warmed) {
                    const std::uint64_t warm_key = root_key_inside<kS1, kS2>(block, warmed);
                    const std::uint64_t h = root_hash(warm_key);
                    if constexpr (kDirect)
                        __builtin_prefetch(&direct[direct_index<kS1, kS2>(warm_key)]);
                    else
                        root_lookup.prefetch(h);
                    child_lookup.prefetch(extend_hash(h, block[warmed + 2]));
                }
            }
            const std::uint32_t c = context_of_root_key<kS1, kS2>(rkey);
            bits.reserve_token();

            const std::uint64_t rhash = root_hash(rkey);
            std::size_t empty = 0;
            std::uint32_t root;
            [[maybe_unused]] std::uint32_t* entry = nullptr;
            if constexpr (kDirect) {
                entry = &direct[direct_index<kS1, kS2>(rkey)];
                const std::uint32_t number = *entry ^ stamp;  // of another block: stamp bits remain
                root = number <= kDirectNumberMask ? number : 0;
            } else {
                root = root_lookup.template find<kOccupancy>(rhash, rkey, empty);
            }
            if (root == 0) {
                // The first time this key starts a phrase in this context and block: a literal, and the
                // key's root.
                const std::uint32_t count_before = phrase_count_[c];
                const std::uint32_t number = count_before + 1;
                if constexpr (kDirect) {
                    *entry = stamp | number;
                } else if (roots.template insert_at<kOccupancy>(empty, rhash, rkey, number, RootRehash{})) {
                    if (kMayGoDirect && roots.refused()) {
                        to_direct_ = true;
                        return;
                    }
                    root_lookup = roots.lookup<kScaled>();
                }
                phrase_count_[c] = number;
                put_token<kFlag>(bits, Token{false, block[p]}, count_before);
                p += 1;
                continue;
            }

            // Down from the root, one byte per level, while the phrase stays inside the block: q is
            // the byte that would make the phrase one longer.
            const std::uint8_t* const from = block + p;
            const std::uint8_t* q = from + 2;
            const std::uint64_t key_high = child_key(c, 0, 0);
            std::uint32_t best = root;
            std::uint64_t probe_hash = 0;  // of the phrase one byte longer than best's, once probed
            std::uint64_t probe_key = 0;   // and its key
            if (q < end) {
                if constexpr (kPrefetch) {
                    // Warm the child slot a level below the one being probed: its hash needs only
                    // the block's bytes, not the outcome of the probe. Length 3 was warmed with the
                    // position where tokens are short. next: the hash of the phrase through q;
                    // after: that of one byte more. Bytes past the block's end (its slack) give
                    // hashes that are never probed.
                    static_assert(kProbeAhead == 2, "the walk holds the hashes of two levels");
                    std::uint64_t next = extend_hash(rhash, q[0]);
                    std::uint64_t after = extend_hash(next, q[1]);
                    child_lookup.prefetch(after);
                    for (;;) {
                        probe_hash = next;
                        probe_key = key_high | std::uint64_t{best} << 8 | q[0];
                        const std::uint32_t child =
                            child_lookup.template find<kOccupancy>(probe_hash, probe_key, empty);
                        if (child == 0)
                            break;
                        best = child;
                        if (++q == end)
                            break;
                        next = after;
                        after = extend_hash(after, q[1]);
                        child_lookup.prefetch(after);
                    }
                } else {
                    std::uint64_t hash = rhash;  // of best's phrase
                    for (;;) {
                        const std::uint32_t byte = *q;
                        probe_hash = extend_hash(hash, byte);
                        probe_key = key_high | std::uint64_t{best} << 8 | byte;
                        const std::uint32_t child = child_lookup.find(probe_hash, probe_key, empty);
                        if (child == 0)
                            break;
                        best = child;
                        hash = probe_hash;
                        if (++q == end)
                            break;
                    }
                }
            }
            const auto len = static_cast<std::uint32_t>(q - from);
            // The context again, from the key of the walk, and its count only now: kept from before
            // the walk, both would hold registers that the walk needs.
            const auto walked = static_cast<std::uint32_t>(hide_value(key_high) >> (kNumberBits + 8));
            const std::uint32_t count_before = phrase_count_[walked];
            const std::uint32_t number = count_before + 1;

            // The new node is best's phrase plus the next byte: the child whose probe just missed.
            // One made at the block's end is never looked up, since the block ends with its token.
            if (q < end) {
                if (children.template insert_at<kOccupancy>(empty, probe_hash, probe_key, number,
                                                            ChildRehash<kS1, kS2>{this}))
                    child_lookup = children.lookup<kScaled>();
            }
            phrase_count_[walked] = number;
            put_token<kFlag>(bits, Token{true, best - 1}, count_before);
            p += len;
        }
    };
    // Positions 0 and 1 take context 0 rather than the two bytes before them; after them the root
    // key needs no test. Each form of the loop is made once, so both are inlined.
    code_tokens([block](std::uint32_t at_p) { return root_key_at<kS1, kS2>(block, at_p); },
                std::min<std::uint32_t>(until, 2));
    if (!to_direct_)
        code_tokens([block](std::uint32_t at_p) { return root_key_inside<kS1, kS2>(block, at_p); }, until);
    if (stop == n && !to_direct_) {
        bits.reserve_token();
        for (; p < n; ++p)
            put_tail_literal(bits, block[p]);
    }
    bits.commit();
    at = p;
}

void EncoderState::encode_block_hashed(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                       BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    // Warming pays only when the tables outgrow the caches (they start each block at the size the
    // previous block needed). Where tokens are short (audio, images, much of a binary) a token's
    // walk is a probe or two, all misses, so every position is warmed ahead. Where tokens are
    // long, most positions start no token and warming them costs more than it saves, but the
    // levels of a walk still miss one after another: warming the levels ahead of the probe
    // overlaps them (2 to 4% on text and samba; warming the next token's root at every level as
    // well cost 20% on nci, whose walks are long).
    if (!direct_) {
        if (children_.compact())
            encode_block_warmed<true>(block, n, coding, out, at, stop);
        else
            encode_block_warmed<false>(block, n, coding, out, at, stop);
        if (!to_direct_)
            return;
        // The roots outgrew the hash table: on from the token that stopped, in the direct table.
        if (nibble_contexts(coding))
            start_direct_roots<4, 4>();
        else
            start_direct_roots<0, 8>();
    }
    // Tables of 64 MiB and more: always warmed.
    if (short_tokens_)
        encode_block_profile<Warming::positions, false, true>(block, n, coding, out, at, stop);
    else
        encode_block_profile<Warming::walk, false, true>(block, n, coding, out, at, stop);
}

template <bool kScaled>
void EncoderState::encode_block_warmed(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                       BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    if (table_bytes() <= kPrefetchAboveBytes)
        encode_block_profile<Warming::none, kScaled, false>(block, n, coding, out, at, stop);
    else if (short_tokens_)
        encode_block_profile<Warming::positions, kScaled, false>(block, n, coding, out, at, stop);
    else
        encode_block_profile<Warming::walk, kScaled, false>(block, n, coding, out, at, stop);
}

template <EncoderState::Warming kWarm, bool kScaled, bool kDirect>
void EncoderState::encode_block_profile(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                        BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    const bool nibbles = nibble_contexts(coding);
    if (coding.flag_coding)
        nibbles ? encode_block_as<true, kWarm, 4, 4, kScaled, kDirect>(block, n, out, at, stop)
                : encode_block_as<true, kWarm, 0, 8, kScaled, kDirect>(block, n, out, at, stop);
    else
        nibbles ? encode_block_as<false, kWarm, 4, 4, kScaled, kDirect>(block, n, out, at, stop)
                : encode_block_as<false, kWarm, 0, 8, kScaled, kDirect>(block, n, out, at, stop);
}

std::uint32_t EncoderState::newest_child(std::uint32_t best, std::uint64_t hash, std::uint32_t number) const {
    // Rare: only a context past kMaxLinkDistance nodes in one block gets here. The children of
    // best are found by trying every byte; the newest has the highest number.
    const auto* const slots = reinterpret_cast<const std::uint64_t*>(child_slots_.data());
    const auto* const facts = reinterpret_cast<const std::uint64_t*>(node_facts_.data());
    std::uint32_t newest = number;
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        const std::uint64_t key = std::uint64_t{best} << 8 | byte;
        std::uint32_t s = wide_home(extend_hash(hash, byte), child_size_);
        std::uint64_t slot;
        while ((slot = slots[s]) != 0 && slot >> kWideNumberBits != key)
            s = s + 1 == child_size_ ? 0 : s + 1;
        if (slot != 0)
            newest = std::max(newest, static_cast<std::uint32_t>(facts[slot & kWideNumberMask] & kFactNumberMask));
    }
    return newest;
}

template <bool kFlag, bool kWarm, std::uint32_t kS1, std::uint32_t kS2>
QVR_X86_64_V3_CLONES Status EncoderState::encode_block_wide(const std::uint8_t* block, const std::uint32_t n,
                                                            BitWriter& out, std::uint32_t& at,
                                                            const std::uint32_t stop) {
    // Locals, not members: every byte the bit writer stores could alias a member.
    auto* const last_seen = reinterpret_cast<std::uint32_t*>(last_seen_.data());
    auto* const facts = reinterpret_cast<std::uint64_t*>(node_facts_.data());
    auto* slots = reinterpret_cast<std::uint64_t*>(child_slots_.data());
    std::uint32_t size = child_size_;
    std::uint32_t children = child_count_;
    std::uint32_t grow_at = child_grow_at_;
    const std::uint32_t base = wide_base_;
    const std::uint32_t link_limit = link_limit_;
    std::uint32_t nodes = wide_nodes_;
    Status status = Status::ok;
    std::uint32_t p = at;
    const std::uint32_t last_start = n >= kTailSpan ? n - kTailSpan + 1 : 0;  // tokens start below it
    const std::uint32_t until = std::min(stop, last_start);
    // Positions below it have had their first lookups warmed (never 0 and 1, whose context does
    // not come from the bytes before them).
    std::uint32_t warmed = std::max<std::uint32_t>(p, 2);
    std::uint32_t followed = warmed;  // and below it, the facts of the nodes they lead to
    // Where the lookups of a token starting at q begin: its root's entry in the last-seen table and
    // the home of the child one byte longer, both from the block's bytes alone.
    struct FirstPlaces {
        std::uint32_t root_entry;
        std::uint32_t child_slot;
    };
    const auto first_places = [&](std::uint32_t q) {
        const std::uint32_t qc = coding_context<kS1, kS2>(block, q);
        const std::uint32_t qkey = std::uint32_t{block[q]} | std::uint32_t{block[q + 1]} << 8;
        return FirstPlaces{qc * kKeyCount + qkey, wide_home(extend_hash(root_hash(root_key(qc, qkey)), block[q + 2]), size)};
    };
    while (p < until) {
        if constexpr (kWarm) {
            // Where tokens are short, every token waits on memory three times, in tables far larger
            // than any cache: for its root entry, its first child slot and the facts of the node it
            // ends at. One token's lookups cannot start before the previous token has ended, but
            // the first two places follow from the bytes alone, so they are warmed far ahead, and
            // the third from what they hold, which is read, once it has arrived, nearer.
            const std::uint32_t ahead = std::min(p + kWideWarmAhead, last_start);
            for (; warmed < ahead; ++warmed) {
                const FirstPlaces at_q = first_places(warmed);
                __builtin_prefetch(&last_seen[at_q.root_entry]);
                __builtin_prefetch(&slots[at_q.child_slot]);
            }
            const std::uint32_t near = std::min(p + kWideFollowAhead, last_start);
            for (followed = std::max(followed, p); followed < near; ++followed) {
                const FirstPlaces at_q = first_places(followed);
                const std::uint32_t root_entry = last_seen[at_q.root_entry];
                if (root_entry <= base)
                    continue;
                const std::uint32_t root = root_entry - base;
                __builtin_prefetch(&facts[root]);
                const std::uint64_t first = slots[at_q.child_slot];
                if (first >> kWideNumberBits == (std::uint64_t{root} << 8 | block[followed + 2]))
                    __builtin_prefetch(&facts[first & kWideNumberMask]);
            }
        }
        const std::uint32_t c = coding_context<kS1, kS2>(block, p);
        const std::uint32_t count_before = phrase_count_[c];
        const std::uint32_t number = count_before + 1;  // within the context
        const std::uint32_t id = nodes + 1;             // within the block
        assert(id < node_facts_capacity_);
        out.reserve_token();

        std::uint32_t& entry = last_seen[c * kKeyCount + (std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8)];
        if (entry <= base) {
            // The first time this key starts a phrase in this context and block: a literal, and
            // the key's root.
            entry = base + id;
            const std::uint64_t hash = root_hash(root_key(c, std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8));
            facts[id] = hash >> 32 << 32 | number;
            nodes = id;
            phrase_count_[c] = number;
            put_token<kFlag>(out, Token{false, block[p]}, count_before);
            p += 1;
            continue;
        }

        // Down from the root, one byte per level, while the phrase stays inside the block. A
        // slot's place follows from the phrase's bytes alone, so the next level's load can start
        // before this one has answered. The probe that finds no child ends at the empty slot
        // where the new node goes.
        const std::uint32_t room = n - p;
        std::uint32_t best = entry - base;
        std::uint32_t len = 2;
        std::uint64_t hash = root_hash(root_key(c, std::uint32_t{block[p]} | std::uint32_t{block[p + 1]} << 8));
        std::uint64_t key = 0;
        std::uint64_t child_hash = 0;
        std::uint32_t s = 0;
        while (len < room) {
            key = std::uint64_t{best} << 8 | block[p + len];
            child_hash = extend_hash(hash, block[p + len]);
            s = wide_home(child_hash, size);
            std::uint64_t slot;
            while ((slot = slots[s]) != 0 && slot >> kWideNumberBits != key)
                s = s + 1 == size ? 0 : s + 1;
            if (slot == 0)
                break;
            best = static_cast<std::uint32_t>(slot & kWideNumberMask);
            if constexpr (kWarm)
                __builtin_prefetch(&facts[best]);  // read for its number once the walk ends
            hash = child_hash;
            ++len;
        }

        // In list form the new node would hang from best's newest child, or from best itself,
        // which is never further from it.
        const std::uint32_t parent = static_cast<std::uint32_t>(facts[best]) & kFactNumberMask;
        if (number - parent > link_limit) [[unlikely]] {
            if (number - newest_child(best, hash, parent) > link_limit) {
                status = Status::no_memory;
                break;
            }
        }
        facts[id] = std::uint64_t{number};
        // A node made at the block's end is never looked up, since the block ends with its token.
        if (len < room) {
            facts[id] |= child_hash >> 32 << 32;
            slots[s] = key << kWideNumberBits | id;
            if (++children >= grow_at) [[unlikely]] {
                child_count_ = children;
                wide_nodes_ = id;
                grow_wide_children(p, n);
                slots = reinterpret_cast<std::uint64_t*>(child_slots_.data());
                size = child_size_;
                grow_at = child_grow_at_;
            }
        }
        const std::uint32_t phrase = parent - 1;
        nodes = id;
        phrase_count_[c] = number;
        put_token<kFlag>(out, Token{true, phrase}, count_before);
        p += len;
    }
    child_count_ = children;
    wide_nodes_ = nodes;
    last_wide_nodes_ = nodes;
    last_wide_length_ = n;
    at = p;
    if (status != Status::ok || stop != n)
        return status;
    out.reserve_token();
    for (; p < n; ++p)
        put_tail_literal(out, block[p]);
    at = p;
    return Status::ok;
}

Status EncoderState::encode_block_wide_as(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                          BitWriter& out, std::uint32_t& at, std::uint32_t stop) {
    const bool nibbles = nibble_contexts(coding);
    const auto pick = [&]<bool kFlag, bool kWarm>() {
        return nibbles ? encode_block_wide<kFlag, kWarm, 4, 4>(block, n, out, at, stop)
                       : encode_block_wide<kFlag, kWarm, 0, 8>(block, n, out, at, stop);
    };
    if (coding.flag_coding)
        return short_tokens_ ? pick.template operator()<true, true>() : pick.template operator()<true, false>();
    return short_tokens_ ? pick.template operator()<false, true>() : pick.template operator()<false, false>();
}

template <std::uint32_t kS1, std::uint32_t kS2>
void EncoderState::size_children_for(std::uint32_t done, std::uint32_t n) {
    // At the rate so far, which phrases lengthening along the block make an overestimate, of at
    // most about two. Not the root table in small blocks: it grows cheaply, from the keys alone, and
    // sized this way it came out too large for the blocks after (the wave 7 to 13% slower at mode
    // 1, its roots spread over twice the slots).
    const std::uint64_t at_end = std::uint64_t{children_.size()} * n / std::max<std::uint32_t>(done, 1);
    children_.reserve(at_end, ChildRehash<kS1, kS2>{this});
    // In blocks whose tables outgrow the caches whatever their size, the roots too: there each
    // doubling is fresh pages, and data that hardly repeats makes a root at most positions (random
    // bytes at mode 5 doubled the root table four times in their first block, 14% of the run in
    // the kernel clearing pages). New keys grow rarer along a block, so the rest counts at half
    // the rate so far, which leaves the table one doubling short at worst.
    const std::uint64_t roots = roots_.size();
    const std::uint64_t roots_at_end = roots + roots * (n - done) / std::max<std::uint32_t>(done, 1) / 2;
    if (!children_.compact() && direct_pays_within(roots_at_end, n))
        start_direct_roots<kS1, kS2>();
    else if (n >= kReserveRootsFrom)
        roots_.reserve(roots_at_end, RootRehash{});
}

Status EncoderState::encode_block(const std::uint8_t* block, std::uint32_t n, const TokenCoding& coding,
                                  BitWriter& out) {
    const bool wide = uses_wide(n);
    const auto code = [&](std::uint32_t& at, std::uint32_t stop) {
        if (wide)
            return encode_block_wide_as(block, n, coding, out, at, stop);
        encode_block_hashed(block, n, coding, out, at, stop);
        return Status::ok;
    };
    // Every token made one node: the token count tells how long tokens are, which decides the
    // warming. The first block has no earlier one to go by: its first eighth decides for the rest.
    // In the hash tables every literal made a root as well, so the phrases' own length is known
    // too, and that is what decides: warming every position pays where phrases are short, however
    // many literals lie between them. Tables and executables mix many literals with long phrases
    // (osdb: 3 bytes a token, half of them literals, phrases of 5 bytes), and there the walk,
    // whose misses the occupancy bits answer, is the faster loop (osdb 4.5% faster, gen-binary 2%,
    // dickens 2%, where some blocks average just under 4 bytes a token); images and audio keep
    // warming every position (phrases of 2 to 3.4 bytes). The wide form keeps no root count.
    const auto measure = [&](std::uint32_t bytes) {
        const std::uint64_t tokens = nodes_made();
        if (wide) {
            short_tokens_ = tokens * 4 > bytes;
            return;
        }
        const std::uint64_t literals = roots_made();
        short_tokens_ = std::uint64_t{bytes} - literals < (tokens - literals) * kShortPhraseBytes;
    };
    std::uint32_t p = 0;
    if (!measured_) {
        measured_ = true;
        if (wide || n >= kEarlyLookFrom) {
            // Data that hardly repeats shows in its first MiB, where nearly every byte is a token
            // (random bytes 0.97 a byte; wave audio 0.54, an image 0.47, the Silesia tar 0.21): it
            // is warmed from there, not from a sixteenth on (wide) or an eighth (narrow). Coded
            // cold, a wide block's first sixteenth of random bytes took 1.7 times as long a byte
            // as warmed, and a narrow one's first eighth 1.6 times. Other data keep that part
            // cold: early in a block its tables are small, and warming them cost wave audio 2%.
            if (const Status first = code(p, std::min(n / 16, kEarlyLook)); first != Status::ok)
                return first;
            short_tokens_ = nodes_made() * 4 > std::uint64_t{p} * 3;
            unrepeating_ = short_tokens_;
        }
        if (wide) {
            // Its first sixteenth apart: the rate of its second is the better guess (see
            // wide_mark_at_), and the second is coded with the warming its first calls for.
            if (const Status first = code(p, n / 16); first != Status::ok)
                return first;
            measure(p);
            mark_wide_rate(p);
        }
        if (const Status first = code(p, n / 8); first != Status::ok)
            return first;
        measure(p);
        // The tables were sized by a guess from the block's length. Grown to what the first eighth
        // predicts now, while they are small, they need not grow again and again later: each growth
        // moves every entry into fresh pages (the wave at mode 5: 7% of its time in two doublings
        // of the child table; random bytes at mode 8: a sixth of it in the wide child table's).
        if (wide)
            size_wide_children_for(p, n);
        else if (nibble_contexts(coding))
            size_children_for<4, 4>(p, n);
        else
            size_children_for<0, 8>(p, n);
    }
    const Status status = code(p, n);
    measure(n);
    unrepeating_ = false;
    return status;
}

}  // namespace qvr
