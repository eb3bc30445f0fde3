// phrase_table.hpp - the encoder's open-addressing map from phrase keys to node numbers
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "page_memory.hpp"

namespace qvr {

// Maps a nonzero key to a nonzero node number. Linear probing; cleared per block with one memset
// over the slots the previous blocks needed, so its cost follows the data (or over the occupancy
// bits alone, where they tell every entry: see stale_).
//
// How full the table runs depends on where it fits. Loose: a power-of-two number of slots, a
// quarter to an eighth full after a block and doubled at half full, so probes are short. Compact:
// 3/5 full after a block and grown at 4/5, which holds the same entries in less than half the
// memory, chosen when that fits the table into the core's second-level cache (`cache_budget`,
// from the caller) and the loose table would not. A core whose next level is far (a 2 MiB L2 in
// front of a distant L3) waits on every probe that leaves the L2; one whose next level is close
// runs faster with short probes. The table's contents, and so every byte written, are the same
// either way; only the slots differ.
//
// A compact table's home slot scales the hash to any size, so it is not rounded up to a power of
// two. Probes run on past the last home slot into a short tail rather than wrapping.
//
// The caller chooses where a key lives by passing a 64-bit hash with every call (the top half picks
// the home slot). The child table hashes a phrase's bytes rather than its key, so the slots of the
// next levels of a walk are known, and can be prefetched, before the current level is resolved;
// growing then asks the caller for each entry's hash again, through a Rehash:
//
//   void prepare() const;                                     before the first entry
//   std::uint64_t operator()(std::uint64_t key, std::uint32_t value) const;  the entry's hash
//   void release() const;                                     after the last
//
// A slot packs a 40-bit key above a 24-bit value in one word: the table serves blocks of at most
// 2^24 bytes, whose node numbers stay below 2^24.
//
// Beside the slots, a bit per slot tells whether it holds an entry (the occupancy bits, 1/64 of
// the table's size). A loose table is many times the L2 and its probes come from the L3 or
// further; its occupancy bits mostly stay in the L2. Every walk ends with a probe that misses,
// nearly always at an empty home slot, and that end is the branch the next token waits on:
// read from the bits, it is known several times sooner than from the slot (dickens compressing
// 8% faster, xml, samba and nci 2 to 4%). Where every position's first slots are warmed ahead
// (short tokens), the slots are in the L1 by the time they are probed and the bits would only add
// a load: those loops neither read nor set them, and a table remembers that its bits have fallen
// behind (see use_occupancy).
class PhraseTable {
public:
    static constexpr std::uint32_t kValueBits = 24;
    static constexpr std::uint32_t kKeyBits = 40;

    PhraseTable() { allocate(kMinSlots); }
    PhraseTable(const PhraseTable&) = delete;
    PhraseTable& operator=(const PhraseTable&) = delete;

    // Bytes of the table that fit a core's second-level cache; 0 keeps the table loose.
    void set_cache_budget(std::size_t bytes) { cache_budget_ = bytes; }

    // Empties the table for a new block. A table much larger than the last block needed is cut
    // down: the slots in use spread over all of it, so an oversized table costs cache misses on
    // every probe (one literal-heavy block of a file would otherwise slow all later blocks).
    //
    // expected: entries the caller expects when there is no earlier block to go by; sizing for
    // them at once saves the doublings, each a rehash into fresh pages, that a small file would
    // otherwise spend most of its time on.
    //
    // A table whose entries would fit the cache packed compact, where loose they would take more
    // than half of it (the rest is for the block and the other table), tells so by
    // wants_compact(); the caller passes `compact` to every table that its hot loop reads at the
    // same time, so that one build of the loop, which finds home slots one way or the other,
    // serves them all.
    bool wants_compact(std::size_t expected = 0) const {
        return fits(compact_slots(std::max(count_, expected))) &&
               !fits(2 * loose_slots(std::max(count_ * 4, expected * 2)));
    }
    void clear(bool compact, std::size_t expected = 0) {
        const std::size_t entries = std::max(count_, expected);
        if (compact) {
            const std::size_t compact_size = compact_slots(entries);
            // Kept while it holds as many entries as the last block below 4/5 full, and above
            // about half: a new table is fresh pages, each a fault and a clearing by the kernel.
            if (!compact_ || size_ * 4 / 5 < entries || size_ > compact_size * 5 / 4)
                return allocate(compact_size, true);
            grow_at_ = size_ * 4 / 5;
        } else {
            const std::size_t want = loose_slots(std::max(count_ * 4, expected * 2));
            if (want * 4 <= size_ || (expected > 0 && want > size_) || compact_)
                return allocate(want, false);
        }
        if (count_ > 0) {
            // Where the bits tell every entry, clearing them empties the table: the slots keep
            // their old contents, which nothing reads while their bits are clear (see stale_).
            // The slots are many times the bits, and on text a loose table's clearing was 1 to 2%
            // of the time.
            if (!occupancy_current_)
                std::memset(static_cast<void*>(slots_), 0, bytes());
            stale_ = occupancy_current_;
            std::memset(static_cast<void*>(occupied_), 0, occupied_bytes(size_));
        }
        count_ = 0;
        occupancy_current_ = true;
    }

    // Called before a loop that inserts with insert_at<reads>: true when that loop reads the
    // occupancy bits (find<true>) and so keeps them, false when it does neither. Bits that fell
    // behind under an earlier loop of the same block are made again from the slots first.
    void use_occupancy(bool reads) {
        if (!reads && stale_)
            drop_stale();
        if (reads && !occupancy_current_) {
            std::memset(static_cast<void*>(occupied_), 0, occupied_bytes(size_));
            for (std::size_t i = 0; i < size_ + kTail; ++i)
                if (!is_empty(slots_[i]))
                    mark(i);
        }
        occupancy_current_ = reads;
    }

    // Stores a key that a lookup of this table has just missed, in the empty slot where that
    // lookup stopped: linear probing would put it there anyway, so the probes are not repeated.
    // `slot` must come from a Lookup taken after the last insert. True when the table grew (the
    // key then goes where its hash leads in the grown table), which ends every Lookup taken before;
    // true as well when the growth was refused (see refuse_growth_from).
    // `rehash` gives the hash that each stored entry was inserted with (see above). kMark: keep the
    // occupancy bits, as use_occupancy was told.
    template <bool kMark, class Rehash>
    bool insert_at(std::size_t slot, std::uint64_t hash, std::uint64_t key, std::uint32_t value,
                   const Rehash& rehash) {
        if (count_ >= grow_at_ || slot == size_ + kTail - 1) [[unlikely]] {
            refused_ = count_ >= refuse_from_;
            if (!refused_)
                grow_and_insert(hash, key, value, rehash);
            return true;
        }
        slots_[slot] = make(key, value);
        if constexpr (kMark)
            mark(slot);
        ++count_;
        return false;
    }

    // Empties the table and gives back its slots but the fewest, for a block whose entries are
    // kept elsewhere.
    void shrink() { allocate(kMinSlots); }

    // Memory the slots take now.
    std::size_t bytes() const { return sizeof(Slot) * (size_ + kTail); }
    std::size_t size() const { return count_; }
    // From this many entries on, an insert that would grow the table stores nothing instead and
    // says so by refused() (the caller keeps the entries elsewhere from then on).
    void refuse_growth_from(std::size_t entries) { refuse_from_ = entries; }
    bool refused() const { return refused_; }
    bool compact() const { return compact_; }

    // Grows the table now, if it must, so that it holds `entries` without growing again; `rehash`
    // as for insert_at. Ends every Lookup taken before.
    template <class Rehash>
    void reserve(std::size_t entries, const Rehash& rehash) {
        if (entries <= grow_at_)
            return;
        grow(rehash, compact_ ? compact_slots(entries) : loose_slots(entries * 2));
    }

    // Calls f(key, value) for every entry, in slot order.
    template <class F>
    void for_each(const F& f) const {
        for (std::size_t i = 0; i < size_ + kTail; ++i)
            if (holds(i))
                f(key_of(slots_[i]), value_of(slots_[i]));
    }

private:
    static constexpr std::size_t kMinSlots = 4096;
    // Probes run on past the last home slot into this many more rather than wrapping; the last of
    // them is never filled (an insert that would fill it grows the table instead), so every probe
    // ends inside.
    static constexpr std::size_t kTail = 64;

    using Slot = std::uint64_t;

    // A power of two above `want`, as the table was always sized. A compact table never holds more
    // slots than the loose one for the same entries, and grows at 4/5 where a loose one grows at
    // 1/2: the bounds on the encoder's memory hold for both.
    static std::size_t loose_slots(std::size_t want) {
        return std::max(kMinSlots, std::size_t{1} << std::bit_width(want));
    }
    static std::size_t compact_slots(std::size_t entries) { return std::max(kMinSlots, entries * 5 / 3); }
    bool fits(std::size_t slots) const { return slots * sizeof(Slot) <= cache_budget_; }

    static bool is_empty(const Slot& s) { return s == 0; }
    // Whether slot i holds an entry of the table as it stands.
    bool holds(std::size_t i) const { return !is_empty(slots_[i]) && (!stale_ || marked(occupied_, i)); }
    // Empties the slots that hold no entry, for a reader that goes by the slots alone. Out of
    // line, as the rebuild of the bits: inlined where a coding loop starts, it changed how the
    // loop kept its values (the wave 1.5% slower to compress).
    [[gnu::noinline]] void drop_stale() {
        if (count_ == 0) {
            std::memset(static_cast<void*>(slots_), 0, bytes());
        } else {
            for (std::size_t i = 0; i < size_ + kTail; ++i)
                if (!marked(occupied_, i))
                    slots_[i] = 0;
        }
        stale_ = false;
    }
    static std::uint64_t key_of(const Slot& s) { return s >> kValueBits; }
    static std::uint32_t value_of(const Slot& s) {
        return static_cast<std::uint32_t>(s & ((std::uint64_t{1} << kValueBits) - 1));
    }
    static Slot make(std::uint64_t key, std::uint32_t value) { return key << kValueBits | value; }
    // The home slot, from the top 32 bits of the hash (the rehash of the child table keeps only
    // those): a compact table scales them to its size; a loose one, whose size is a power of two,
    // takes their low bits (a mask, where scaling costs a multiplication on the chain from one
    // probe to the next: 2 to 4% of the compressor's time where the loose table is chosen).
    template <bool kScaled>
    static std::size_t home(std::uint64_t hash, std::size_t size_or_mask) {
        if constexpr (kScaled)
            return static_cast<std::size_t>((hash >> 32) * size_or_mask >> 32);
        else
            return static_cast<std::size_t>(hash >> 32) & size_or_mask;
    }
    std::size_t home(std::uint64_t hash) const {
        return compact_ ? home<true>(hash, size_) : home<false>(hash, size_ - 1);
    }

    // Puts an entry where linear probing leads; false, with nothing stored, when that would be the
    // last slot of the tail, which stays empty.
    bool place(std::uint64_t hash, std::uint64_t key, std::uint32_t value) {
        std::size_t s = home(hash);
        while (!is_empty(slots_[s]))
            ++s;
        if (s == size_ + kTail - 1) [[unlikely]]
            return false;
        slots_[s] = make(key, value);
        mark(s);
        return true;
    }

    static std::size_t occupied_bytes(std::size_t size) {
        return (size + kTail + 63) / 64 * sizeof(std::uint64_t);
    }
    void mark(std::size_t s) { occupied_[s >> 6] |= std::uint64_t{1} << (s & 63); }
    static bool marked(const std::uint64_t* occupied, std::size_t s) {
        return (occupied[s >> 6] >> (s & 63) & 1) != 0;
    }

    // The occupancy bits outlive the slots: a table made again (a growth, a new block's size)
    // clears the bits it had rather than mapping new ones, so their pages fault about once a run.
    // Small pages: the bits of a power-of-two table are a few bytes more than a power of two, and
    // in 2 MiB pages that rounding alone would hold a page. Beside the slots in one mapping, they
    // made the last 2 MiB page of every table resident at once (4 to 6 MiB more at mode 1).
    void allocate(std::size_t size, bool compact = false) {
        memory_.allocate(sizeof(Slot) * (size + kTail));
        slots_ = reinterpret_cast<Slot*>(memory_.data());
        const std::size_t bits = occupied_bytes(size);
        if (occupancy_.size() < bits) {
            occupancy_.allocate(bits, PageMemory::Pages::small);
        } else {
            std::memset(static_cast<void*>(occupancy_.data()), 0, bits);
        }
        occupied_ = reinterpret_cast<std::uint64_t*>(occupancy_.data());
        stale_ = false;
        size_ = size;
        compact_ = compact;
        grow_at_ = compact ? size * 4 / 5 : size / 2;
        count_ = 0;
        occupancy_current_ = true;
    }

    // Out of line, so that a hot loop that inserts keeps nothing for it: not even the part of the
    // hash that picks the slot.
    template <class Rehash>
    [[gnu::noinline]] void grow_and_insert(std::uint64_t hash, std::uint64_t key, std::uint32_t value,
                                           const Rehash& rehash) {
        rehash.prepare();  // reads the table as it stands
        move_to(size_ * 2, rehash);
        while (!place(hash, key, value))
            move_to(size_ * 2, rehash);
        ++count_;
        rehash.release();
    }

    template <class Rehash>
    void grow(const Rehash& rehash, std::size_t size) {
        rehash.prepare();
        move_to(size, rehash);
        rehash.release();
    }

    // Moves every entry into a fresh table of `size` home slots, or a larger one should a run of
    // full slots reach the end of the tail (then the table grows again until all fit).
    template <class Rehash>
    void move_to(std::size_t size, const Rehash& rehash) {
        // The bits are made again below, so the slots must tell the entries by themselves first.
        if (stale_)
            drop_stale();
        PageMemory old_memory = std::move(memory_);
        const Slot* const old = slots_;
        const std::size_t old_size = size_ + kTail;
        const std::size_t count = count_;
        const bool occupancy_current = occupancy_current_;
        allocate(size, compact_);
        count_ = count;
        occupancy_current_ = occupancy_current;  // every entry moved is marked; later ones as before
        std::vector<Slot> left;  // entries that found no room
        // The old slots' pages go back to the kernel as they are read, so that a growth holds the
        // new table and 2 MiB of the old one rather than both whole: on data of few repeats, the
        // moment a table grows is the run's peak. Homes keep the order of the hashes at any size,
        // so the new table is written front to back as well.
        constexpr std::size_t kChunk = (std::size_t{2} << 20) / sizeof(Slot);
        for (std::size_t from = 0; from < old_size; from += kChunk) {
            const std::size_t to = std::min(old_size, from + kChunk);
            for (std::size_t i = from; i < to; ++i) {
                if (is_empty(old[i]))
                    continue;
                const std::uint64_t key = key_of(old[i]);
                const std::uint32_t value = value_of(old[i]);
                if (!place(rehash(key, value), key, value)) [[unlikely]]
                    left.push_back(old[i]);
            }
            old_memory.discard(from * sizeof(Slot), (to - from) * sizeof(Slot));
        }
        while (!left.empty()) {
            move_to(size_ * 2, rehash);
            std::vector<Slot> still;
            for (const Slot slot : left)
                if (!place(rehash(key_of(slot), value_of(slot)), key_of(slot), value_of(slot)))
                    still.push_back(slot);
            left.swap(still);
        }
    }

public:
    // What lookups need, copied into locals by a hot loop: read through the table, these would be
    // reloaded after every byte the loop stores. Valid until the next insert.
    template <bool kScaled>
    class Lookup {
    public:
        // The value stored for key, or 0.
        std::uint32_t find(std::uint64_t hash, std::uint64_t key) const {
            std::size_t empty = 0;
            return find(hash, key, empty);
        }
        // As find; on a miss, `empty` is the slot where the probes stopped, for insert_at.
        // kOccupancy: a slot is known empty from its occupancy bit, read before the slot itself
        // (use_occupancy(true) must have been called).
        template <bool kOccupancy = false>
        std::uint32_t find(std::uint64_t hash, std::uint64_t key, std::size_t& empty) const {
            std::size_t s = home<kScaled>(hash, size_or_mask_);
            for (;;) {
                if (kOccupancy && !marked(occupied_, s)) {
                    empty = s;
                    return 0;
                }
                const Slot slot = slots_[s];
                if (!kOccupancy && is_empty(slot)) {
                    empty = s;
                    return 0;
                }
                if (key_of(slot) == key) {
                    const std::uint32_t value = value_of(slot);
                    if (value == 0)  // never stored; saves the caller's own test for 0 a branch
                        __builtin_unreachable();
                    return value;
                }
                ++s;
            }
        }
        // Warms the cache line of a hash's home slot.
        void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[home<kScaled>(hash, size_or_mask_)]); }

    private:
        friend class PhraseTable;
        Lookup(const Slot* slots, const std::uint64_t* occupied, std::size_t size_or_mask)
            : slots_(slots), occupied_(occupied), size_or_mask_(size_or_mask) {}
        const Slot* slots_;
        const std::uint64_t* occupied_;
        std::size_t size_or_mask_;
    };
    // kScaled must be compact().
    template <bool kScaled>
    Lookup<kScaled> lookup() const {
        return Lookup<kScaled>(slots_, occupied_, kScaled ? size_ : size_ - 1);
    }

private:
    PageMemory memory_;
    Slot* slots_ = nullptr;
    PageMemory occupancy_;
    std::uint64_t* occupied_ = nullptr;  // the occupancy bits, slot s at bit s % 64 of word s / 64
    bool occupancy_current_ = true;  // the bits tell every entry
    // The slots may still hold entries of an earlier block, and only those whose bit is set are
    // entries (set only while the bits tell every entry). Every reader that goes by the slots
    // alone comes after drop_stale: a loop that reads no bits (use_occupancy), a growth and
    // for_each (holds).
    bool stale_ = false;
    std::size_t size_ = 0;     // home slots; kTail more follow
    std::size_t grow_at_ = 0;  // entries that make the table grow
    std::size_t count_ = 0;
    std::size_t cache_budget_ = 0;
    bool compact_ = false;
    std::size_t refuse_from_ = SIZE_MAX;
    bool refused_ = false;
};

}  // namespace qvr
