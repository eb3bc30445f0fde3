// phrase_table.hpp - the encoder's open-addressing map from phrase keys to node numbers
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "page_memory.hpp"

namespace qvr {

// Maps a nonzero key to a nonzero node number. Linear probing, at most half full; cleared per block
// with one memset over the slots the previous blocks needed, so its cost follows the data.
//
// The caller chooses where a key lives by passing a 64-bit hash with every call (the low bits of its
// top half pick the home slot). The child table hashes a phrase's bytes rather than its key, so the
// slots of the next levels of a walk are known, and can be prefetched, before the current level is
// resolved; growing then asks the caller for each entry's hash again, through a Rehash:
//
//   void prepare() const;                                     before the first entry
//   std::uint64_t operator()(std::uint64_t key, std::uint32_t value) const;  the entry's hash
//   void release() const;                                     after the last
//
// A slot packs a 40-bit key above a 24-bit value in one word: the table serves blocks of at most
// 2^24 bytes, whose node numbers stay below 2^24.
class PhraseTable {
public:
    static constexpr std::uint32_t kValueBits = 24;
    static constexpr std::uint32_t kKeyBits = 40;

    PhraseTable() { allocate(kMinBits); }
    PhraseTable(const PhraseTable&) = delete;
    PhraseTable& operator=(const PhraseTable&) = delete;

    // Empties the table for a new block. A table much larger than the last block needed is cut
    // down: the slots in use spread over all of it, so an oversized table costs cache misses on
    // every probe (one literal-heavy block of a file would otherwise slow all later blocks).
    //
    // expected: entries the caller expects when there is no earlier block to go by; sizing for
    // them at once saves the doublings, each a rehash into fresh pages, that a small file would
    // otherwise spend most of its time on.
    void clear(std::size_t expected = 0) {
        const std::size_t want = std::max<std::size_t>(count_ * 4, expected * 2);
        const std::uint32_t fit = std::max<std::uint32_t>(kMinBits, static_cast<std::uint32_t>(std::bit_width(want)));
        if (fit + 2 <= bits_ || (expected > 0 && fit > bits_)) {
            allocate(fit);
        } else if (count_ > 0) {
            std::memset(static_cast<void*>(slots_), 0, sizeof(Slot) << bits_);
        }
        count_ = 0;
    }


    // Stores a key that a lookup of this table has just missed, in the empty slot where that
    // lookup stopped: linear probing would put it there anyway, so the probes are not repeated.
    // `slot` must come from a Lookup taken after the last insert. True when the table grew (the
    // key then goes where its hash leads in the grown table), which ends every Lookup taken before.
    // `rehash` gives the hash that each stored entry was inserted with (see above).
    template <class Rehash>
    bool insert_at(std::size_t slot, std::uint64_t hash, std::uint64_t key, std::uint32_t value,
                   const Rehash& rehash) {
        if (count_ >= half_) [[unlikely]] {
            grow_and_insert(hash, key, value, rehash);
            return true;
        }
        slots_[slot] = make(key, value);
        ++count_;
        return false;
    }

    // Memory the slots take now.
    std::size_t bytes() const { return sizeof(Slot) << bits_; }
    std::size_t size() const { return count_; }

    // Grows the table now, if it must, so that it holds `entries` without growing again; `rehash`
    // as for insert_at. Ends every Lookup taken before.
    template <class Rehash>
    void reserve(std::size_t entries, const Rehash& rehash) {
        if (entries <= half_)
            return;
        grow(rehash, static_cast<std::uint32_t>(std::bit_width(entries * 2)));
    }

    // Calls f(key, value) for every entry, in slot order.
    template <class F>
    void for_each(const F& f) const {
        const std::size_t size = std::size_t{1} << bits_;
        for (std::size_t i = 0; i < size; ++i)
            if (!is_empty(slots_[i]))
                f(key_of(slots_[i]), value_of(slots_[i]));
    }


private:
    static constexpr std::uint32_t kMinBits = 12;

    using Slot = std::uint64_t;

    static bool is_empty(const Slot& s) { return s == 0; }
    static std::uint64_t key_of(const Slot& s) { return s >> kValueBits; }
    static std::uint32_t value_of(const Slot& s) {
        return static_cast<std::uint32_t>(s & ((std::uint64_t{1} << kValueBits) - 1));
    }
    static Slot make(std::uint64_t key, std::uint32_t value) { return key << kValueBits | value; }
    // The home slot: bits from 32 up of the hash. A fixed shift and the mask that wraps the probes
    // cost a hot loop no register for a shift count; the rehash of the child table keeps only the
    // top half of each hash, which is all this needs.
    static std::size_t home(std::uint64_t hash, std::size_t mask) {
        return static_cast<std::size_t>(hash >> 32) & mask;
    }
    std::size_t mask() const { return (std::size_t{1} << bits_) - 1; }

    void place(std::uint64_t hash, std::uint64_t key, std::uint32_t value) {
        std::size_t s = home(hash, mask());
        while (!is_empty(slots_[s]))
            s = (s + 1) & mask();
        slots_[s] = make(key, value);
    }

    void allocate(std::uint32_t bits) {
        memory_.allocate(sizeof(Slot) << bits);
        slots_ = reinterpret_cast<Slot*>(memory_.data());
        bits_ = bits;
        half_ = (std::size_t{1} << bits) / 2;
    }

    // Out of line, so that a hot loop that inserts keeps nothing for it: not even the part of the
    // hash that picks the slot.
    template <class Rehash>
    [[gnu::noinline]] void grow_and_insert(std::uint64_t hash, std::uint64_t key, std::uint32_t value,
                                           const Rehash& rehash) {
        grow(rehash, bits_ + 1);
        place(hash, key, value);
        ++count_;
    }

    template <class Rehash>
    void grow(const Rehash& rehash, std::uint32_t bits) {
        rehash.prepare();  // reads the table as it stands
        PageMemory old_memory = std::move(memory_);
        const Slot* const old = slots_;
        const std::size_t old_size = std::size_t{1} << bits_;
        allocate(bits);
        // The old slots' pages go back to the kernel as they are read, so that a doubling holds the
        // new table and 2 MiB of the old one rather than both whole: on data of few repeats, the
        // moment a table doubles is the run's peak.
        constexpr std::size_t kChunk = (std::size_t{2} << 20) / sizeof(Slot);
        for (std::size_t from = 0; from < old_size; from += kChunk) {
            const std::size_t to = std::min(old_size, from + kChunk);
            for (std::size_t i = from; i < to; ++i) {
                if (is_empty(old[i]))
                    continue;
                const std::uint64_t key = key_of(old[i]);
                const std::uint32_t value = value_of(old[i]);
                place(rehash(key, value), key, value);
            }
            old_memory.discard(from * sizeof(Slot), (to - from) * sizeof(Slot));
        }
        rehash.release();
    }

public:
    // What lookups need, copied into locals by a hot loop: read through the table, these would be
    // reloaded after every byte the loop stores. Valid until the next insert.
    class Lookup {
    public:
        // The value stored for key, or 0.
        std::uint32_t find(std::uint64_t hash, std::uint64_t key) const {
            std::size_t s = home(hash, mask_);
            for (;;) {
                const Slot slot = slots_[s];
                if (is_empty(slot))
                    return 0;
                if (key_of(slot) == key)
                    return value_of(slot);
                s = (s + 1) & mask_;
            }
        }
        // As find; on a miss, `empty` is the slot where the probes stopped, for insert_at.
        std::uint32_t find(std::uint64_t hash, std::uint64_t key, std::size_t& empty) const {
            std::size_t s = home(hash, mask_);
            for (;;) {
                const Slot slot = slots_[s];
                if (is_empty(slot)) {
                    empty = s;
                    return 0;
                }
                if (key_of(slot) == key) {
                    const std::uint32_t value = value_of(slot);
                    if (value == 0)  // never stored; saves the caller's own test for 0 a branch
                        __builtin_unreachable();
                    return value;
                }
                s = (s + 1) & mask_;
            }
        }
        // Warms the cache line of a hash's home slot.
        void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[home(hash, mask_)]); }

    private:
        friend class PhraseTable;
        Lookup(const Slot* slots, std::uint32_t bits) : slots_(slots), mask_((std::size_t{1} << bits) - 1) {}
        const Slot* slots_;
        std::size_t mask_;
    };
    Lookup lookup() const { return Lookup(slots_, bits_); }

private:
    PageMemory memory_;
    Slot* slots_ = nullptr;
    std::uint32_t bits_ = 0;
    std::size_t half_ = 0;  // entries that fill half the slots: the most before growing
    std::size_t count_ = 0;
};

}  // namespace qvr
