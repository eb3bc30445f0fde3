// page_memory.cpp - large buffers mapped from the system (in 2 MiB pages where it grants them)
#include "page_memory.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <cstdlib>
#include <new>

#include "../platform/files.hpp"

namespace qvr {

namespace {

constexpr std::size_t kSmallPage = std::size_t{4} << 10;
[[maybe_unused]] constexpr std::size_t kPieceAlign = 64;  // an arena piece's alignment

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void PageMemory::allocate(std::size_t bytes, [[maybe_unused]] Pages pages) {
    release();
    if (bytes == 0)
        return;
#if defined(QVR_HEAP_BUFFERS)
    // Every buffer from the heap at exactly its size, so that AddressSanitizer's redzone starts
    // right after its last byte: an overrun of a few bytes into a mapping rounded up to whole pages
    // goes unseen. calloc, because the sanitizer's calloc leaves a large buffer's fresh pages
    // untouched, as a mapping does; clearing tens of MiB by hand made each fuzz run 60 times
    // slower. Where calloc aligns less than an arena piece needs (small sizes; a C library that
    // keeps a header before a large chunk), aligned memory cleared by hand instead.
    void* p = std::calloc(bytes, 1);
    if (p != nullptr && reinterpret_cast<std::uintptr_t>(p) % kPieceAlign != 0) {
        std::free(p);
        if (posix_memalign(&p, kPieceAlign, bytes) != 0)
            p = nullptr;
        else
            std::memset(p, 0, bytes);
    }
    if (p == nullptr)
        throw std::bad_alloc();
#else
    if (bytes >= kHugeFrom) {
        std::size_t mapped = 0;
        void* const raw = platform::map_pages(bytes, pages == Pages::huge, mapped);
        if (raw == nullptr)
            throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(raw);
        size_ = bytes;
        mapped_ = mapped;
        return;
    }
    void* const p = std::calloc(bytes, 1);
    if (p == nullptr)
        throw std::bad_alloc();
#endif
    data_ = static_cast<std::uint8_t*>(p);
    size_ = bytes;
}

std::size_t second_level_cache_bytes() {
#if defined(QVR_MODEL_L2_BYTES)
    return QVR_MODEL_L2_BYTES;
#else
    return platform::second_level_cache_bytes();
#endif
}

void PageMemory::discard(std::size_t offset, std::size_t bytes) {
    assert(offset <= size_ && bytes <= size_ - offset);
    const std::size_t from = round_up(offset, kSmallPage);
    const std::size_t to = (offset + bytes) / kSmallPage * kSmallPage;
    if (to <= from)
        return;
#if defined(QVR_HEAP_BUFFERS)
    // The pages a mapping would give back, cleared by hand: they read as zero afterwards here too,
    // and the bytes around them keep what they held, as they do in a mapping.
    std::memset(data_ + from, 0, to - from);
#else
    if (mapped_ != 0)
        platform::discard_pages(data_ + from, to - from);
#endif
}

void PageMemory::release() noexcept {
    if (data_ == nullptr)
        return;
    if (mapped_ != 0)
        platform::unmap_pages(data_, mapped_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

std::size_t Arena::size_class(std::size_t bytes) {
    assert(bytes >= 64 && std::has_single_bit(bytes));
    return static_cast<std::size_t>(std::countr_zero(bytes));
}

void* Arena::allocate(std::size_t bytes) {
    void*& reuse = free_[size_class(bytes)];
    if (reuse != nullptr) {
        void* const p = reuse;
        std::memcpy(&reuse, p, sizeof(void*));
        return p;
    }
    if (current_.data() != nullptr && current_.size() - used_ >= bytes) {
        void* const p = current_.data() + used_;
        used_ += bytes;
        return p;
    }
    return allocate_slow(bytes);
}

void* Arena::reallocate(void* old, std::size_t old_bytes, std::size_t new_bytes, std::size_t keep_bytes) {
    assert(new_bytes > old_bytes && keep_bytes <= old_bytes);
    auto* const o = static_cast<std::uint8_t*>(old);
    // The newest piece of the region grows in place when the region has room.
    if (o + old_bytes == current_.data() + used_ && current_.size() - used_ >= new_bytes - old_bytes) {
        used_ += new_bytes - old_bytes;
        return old;
    }
    void* const p = allocate(new_bytes);
    std::memcpy(p, old, keep_bytes);
    void*& list = free_[size_class(old_bytes)];
    std::memcpy(old, &list, sizeof(void*));
    list = old;
    return p;
}

void* Arena::allocate_slow(std::size_t bytes) {
    if (current_.data() != nullptr) {
        full_bytes_ += current_.size();
        full_.push_back(std::move(current_));
    }
    // Regions at least double, so a block makes few of them.
    current_.allocate(std::max({bytes, full_bytes_, std::size_t{1} << 20}));
    used_ = bytes;
    return current_.data();
}

void Arena::reserve(std::size_t bytes) {
    assert(used_ == 0 && full_.empty());
    if (current_.size() < bytes)
        current_.allocate(bytes);
}

void Arena::reset() {
    if (!full_.empty()) {
        const std::size_t total = full_bytes_ + current_.size();
        full_.clear();
        full_bytes_ = 0;
        current_.allocate(total);
    }
    used_ = 0;
    for (void*& list : free_)
        list = nullptr;
}

}  // namespace qvr
