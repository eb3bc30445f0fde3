// page_memory.hpp - zeroed memory from the kernel for the large buffers of a run
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvr {

// An input below this size gets read and write buffers of its own size instead of full-size ones,
// which come in a 2 MiB page: its first touch alone cost a small input more than its coding. Up
// to here, the few 4 KiB pages of a buffer that fits cost less than that one page.
inline constexpr std::uint64_t kSmallInput = std::uint64_t{32} << 10;

// Large buffers (block buffers, hash tables, record arrays, I/O buffers) come straight from the
// kernel, in 2 MiB pages where it grants them. A fresh 4 KiB page costs a fault on first touch,
// and on a virtual machine that fault is dear: about 11 us measured here, against about 130 us for
// a whole 2 MiB page, 40 times less per byte. A run that touched a few MiB in small pages spent
// more time faulting than coding. Below kHugeFrom bytes the memory comes from the heap: a 2 MiB
// page would save little there and hold many times the memory asked for.
//
// Built with QVR_HEAP_BUFFERS, every buffer comes from the heap at exactly its size instead, so
// that AddressSanitizer sees an overrun of its end (the sanitizer and fuzz builds). That costs
// time in proportion to the memory asked for, touched or not: the sanitizer marks a freed
// buffer's whole shadow, one byte per eight.
//
// The memory is zeroed, like calloc's. Movable, not copyable.
class PageMemory {
public:
    static constexpr std::size_t kHugeFrom = std::size_t{128} << 10;

    PageMemory() = default;
    explicit PageMemory(std::size_t bytes) { allocate(bytes); }
    ~PageMemory() { release(); }
    PageMemory(PageMemory&& other) noexcept { take(other); }
    PageMemory& operator=(PageMemory&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    PageMemory(const PageMemory&) = delete;
    PageMemory& operator=(const PageMemory&) = delete;

    // Whether a mapping asks for 2 MiB pages. Small pages suit arrays that may stay far below a
    // huge page's size each: a huge page is resident as a whole from its first touch.
    enum class Pages { huge, small };

    // Drops what is held and takes `bytes` fresh zeroed bytes; throws std::bad_alloc.
    void allocate(std::size_t bytes, Pages pages = Pages::huge);
    // Gives the whole pages within [offset, offset + bytes) back to the kernel; they read as zero
    // afterwards. Heap memory below kHugeFrom keeps its pages; with QVR_HEAP_BUFFERS they are
    // cleared instead.
    void discard(std::size_t offset, std::size_t bytes);
    void release() noexcept;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void take(PageMemory& other) noexcept {
        data_ = other.data_;
        size_ = other.size_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.mapped_ = 0;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // bytes mapped at data_, or 0 when data_ came from the heap
};

// Bytes of a core's second-level cache, or 0 where the system does not tell. A build for modelling
// another CPU (QVR_MODEL_L2_BYTES) fixes it, so that a cache simulator running here sees the
// choices the code makes there.
std::size_t second_level_cache_bytes();

// Hands out pieces of page memory until reset: for many arrays that grow by doubling within a
// block and all die at its end. Pieces are 64-byte aligned and zeroed on first use only: after a
// reset they hold whatever the last block left.
//
// A piece left behind by a growing array is reused by the next array that grows to its size, and
// the newest piece grows where it lies, so the arena holds little more than the arrays themselves.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // A new piece of `bytes`, a power of two of at least 64.
    void* allocate(std::size_t bytes);

    // Moves a piece of old_bytes to one of new_bytes (both powers of two of at least 64), keeping
    // its first keep_bytes; the old piece is free for reuse.
    void* reallocate(void* old, std::size_t old_bytes, std::size_t new_bytes, std::size_t keep_bytes);

    // After a reset, before the first piece: makes one region hold `bytes`, so a block that
    // needs up to that many bumps through one region instead of a chain of them. Pages are
    // touched, and so cleared by the kernel, only as pieces are used.
    void reserve(std::size_t bytes);

    // Forgets every piece. Memory stays mapped for the next block; when the block needed more than
    // one region, they are replaced by one region of the whole size, so the next block, probably
    // alike, bumps through one.
    void reset();

private:
    [[gnu::noinline]] void* allocate_slow(std::size_t bytes);
    static std::size_t size_class(std::size_t bytes);

    PageMemory current_;
    std::size_t used_ = 0;            // bytes of current_ handed out
    std::vector<PageMemory> full_;    // regions filled earlier in this block
    std::size_t full_bytes_ = 0;      // their sizes, summed
    void* free_[64] = {};             // per power of two, a list of freed pieces linked through their first word
};

}  // namespace qvr
