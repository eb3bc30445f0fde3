// bit_reader.hpp - takes fields least significant bit first from a refilled byte buffer
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "page_memory.hpp"

namespace qvr {

// Where a BitReader's bytes come from. read() returns how many bytes it placed (0 at the end).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(std::uint8_t* data, std::size_t size) = 0;
    // How many bytes are left to read, when that is known; 0 when it is not.
    virtual std::uint64_t size_hint() const { return 0; }
};

// Reads from memory: tests and fuzzers.
class SpanSource final : public ByteSource {
public:
    SpanSource(const std::uint8_t* data, std::size_t size) : next_(data), end_(data + size) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        const std::size_t n = std::min(size, static_cast<std::size_t>(end_ - next_));
        if (n > 0)
            std::memcpy(data, next_, n);
        next_ += n;
        return n;
    }
    std::uint64_t size_hint() const override { return static_cast<std::uint64_t>(end_ - next_); }

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
};

// The reader's moving parts, small enough to live in registers. A hot loop copies them into a local
// (a byte store through uint8_t* may alias anything, so state reached through a reference would be
// reloaded after every byte the decoder places) and hands them back when it is done.
//
//   bitbuf:  the unread bits, next one in bit 0; zero above `count` bits
//   count:   0..63 unread bits in bitbuf
//   next/end: the unread bytes of the buffer
//   phantom_bits: zero bits fed past the end of the input, or past what has been read of it so far
//                 (BitReader::refill_lazy); they sit at the top of what was loaded
struct BitCursor {
    std::uint64_t bitbuf = 0;
    std::uint32_t count = 0;
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    std::uint64_t phantom_bits = 0;

    // Takes width bits (0..30) that a refill has made available.
    std::uint32_t get_bits(std::uint32_t width) {
        assert(width <= 30 && width <= count);
        const auto v = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << width) - 1));
        bitbuf >>= width;
        count -= width;
        return v;
    }

    // True once a bit that the input does not hold has been taken.
    bool overran() const { return phantom_bits > count; }

    // True while at least 8 bytes are left in the buffer: a refill then needs one load, and no bit
    // it adds comes from past the end of the input.
    bool holds_word() const { return end - next >= 8; }
};

// Keeps up to 63 bits in a 64-bit word and tops it up 7 bytes at a time. Past the end of the
// input it feeds zero bytes and counts them; overran() then tells whether any bit taken so far
// came from beyond the end, so the decoder can refuse the token before it places any byte.
class BitReader {
public:
    // A source known to hold less than kSmallInput bytes gets a buffer of its size instead.
    explicit BitReader(ByteSource* source, std::size_t buffer_size = std::size_t{1} << 18)
        : source_(source), buf_(buffer_for(*source, buffer_size) + 8) {
        cur_.next = cur_.end = buf_.data();
    }
    // A reader of the caller's buffers (a push restore): no source and no buffer of its own. The
    // bytes come through feed(); where they run dry the decoder stops at the start of the token
    // that needed more (Status::need_input), and goes on from it once the next buffer is fed.
    BitReader() : source_(nullptr) {}
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // Makes at least 56 bits available in c; one call covers a whole token.
    void refill(BitCursor& c) {
        if (c.holds_word()) [[likely]] {
            refill_fast(c);
        } else {
            // By value: a cursor whose address escaped would have to live in memory, not registers.
            c = refill_slow(c);
        }
    }

    // As refill(), but where the buffer has run dry, tops up with zero bits instead of reading:
    // the token ahead may not need more, and a read would wait on a pipe whose writer has sent the
    // whole stream and stays open. Should c.overran() after the token while more_may_come(), the
    // token is taken again from the cursor it started from, after fetch(). It never reads itself,
    // so that the cursor a token started from stays true to the buffer.
    void refill_lazy(BitCursor& c) {
        if (c.holds_word()) [[likely]]
            refill_fast(c);
        else
            c = refill_slow(c, true);
    }

    // True until a read has found the end of the input: zero bits taken since stood in for input
    // not read yet, not for input that is missing.
    bool more_may_come() const { return !at_end_; }

    // ---- Reading the caller's buffers (the reader made without a source) ----

    // True for a reader of the caller's buffers: a token short of bits stops the block instead of
    // reading (pause()).
    bool pushed() const { return source_ == nullptr; }

    // For a token that ran past the buffer fed: c is the cursor from before it. The stand-in zero
    // bits go, and the rest of the buffer joins the cursor (it fits: with it the token was still
    // short, and a token takes at most 30 bits), so that the whole buffer counts as taken and what
    // the cursor holds carries over to the next one.
    static void pause(BitCursor& c) {
        assert(c.phantom_bits <= c.count);
        c.count -= static_cast<std::uint32_t>(c.phantom_bits);
        c.phantom_bits = 0;
        c.bitbuf &= (std::uint64_t{1} << c.count) - 1;
        while (c.next != c.end) {
            assert(c.count <= 56);
            c.bitbuf |= std::uint64_t{*c.next++} << c.count;
            c.count += 8;
        }
    }

    // Reads on from data[0, size), after any bits the cursor still holds.
    void feed(const std::uint8_t* data, std::size_t size) {
        assert(pushed() && cur_.next == cur_.end);
        chunk_ = data;
        cur_.next = data;
        cur_.end = data + size;
    }

    // Before the call returns to its caller: the cursor lets go of the buffer fed, and returns how
    // many of its bytes it took. After a pause the cursor keeps all it holds, the start of a token
    // still short. Otherwise the whole bytes that it loaded from the buffer but has not taken go
    // back, so that they are read again from the next buffer (and, after the stream's last token,
    // stay the caller's).
    std::size_t settle(const bool paused) {
        BitCursor& c = cur_;
        if (c.next == c.end || paused)
            pause(c);
        const auto loaded = static_cast<std::size_t>(c.next - chunk_);
        const std::size_t back = paused ? 0 : std::min<std::size_t>(c.count / 8, loaded);
        c.count -= static_cast<std::uint32_t>(8 * back);
        c.bitbuf &= (std::uint64_t{1} << c.count) - 1;
        c.next = c.end = nullptr;
        chunk_ = nullptr;
        return loaded - back;
    }

    // Whole bytes that the cursor holds untaken: the body has taken the bytes fed less these.
    std::uint32_t held_bytes() const { return cur_.count / 8; }

    // For a token that took zero bits past what c held after refill_lazy: reads once more, and
    // tops up as refill_lazy does. c is the cursor from before the token; the stand-in zero bits
    // at its top go, so that the bytes read take their place, and whatever the buffer still holds
    // is taken first, so that the read always comes (a token that overran took all of it).
    [[gnu::noinline]] void fetch(BitCursor& c) {
        assert(c.phantom_bits <= c.count);
        c.count -= static_cast<std::uint32_t>(c.phantom_bits);
        c.phantom_bits = 0;
        while (c.next != c.end && c.count <= 56) {
            c.bitbuf |= std::uint64_t{*c.next++} << c.count;
            c.count += 8;
        }
        if (c.next == c.end && !at_end_)
            read_more(c);
        c = refill_slow(c, true);
    }

    // refill() where the caller knows that c.holds_word().
    static void refill_fast(BitCursor& c) {
        assert(c.holds_word());
        std::uint64_t word;
        std::memcpy(&word, c.next, 8);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        c.bitbuf |= word << c.count;
        c.next += (63 - c.count) >> 3;
        c.count |= 56;
    }

    // The same on the reader's own cursor, for code outside the hot loops.
    void refill() { refill(cur_); }
    std::uint32_t get_bits(std::uint32_t width) { return cur_.get_bits(width); }
    bool overran() const { return cur_.overran(); }

    // Lends the cursor to a hot loop, which must give it back before any other call.
    BitCursor cursor() const { return cur_; }
    void set_cursor(const BitCursor& c) { cur_ = c; }

    // Bytes of the input that hold the bits taken so far; after an overrun, the whole input (the
    // zero bytes fed past its end are not the input's).
    std::uint64_t bytes_consumed() const {
        const std::uint64_t real = earlier_ + static_cast<std::uint64_t>(cur_.next - buf_.data());
        const std::uint64_t bits = (real + cur_.phantom_bits / 8) * 8 - cur_.count;
        return std::min(real, (bits + 7) / 8);
    }

private:
    static std::size_t buffer_for(const ByteSource& source, std::size_t buffer_size) {
        const std::uint64_t known = source.size_hint();
        if (known == 0 || known >= kSmallInput)
            return buffer_size;
        // One byte more than the input, so that the read after the one that took it all finds the
        // end; were the input to grow meanwhile, the rest would come through this buffer too.
        return static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, known + 1));
    }

    void read_more(BitCursor& c) {
        earlier_ += static_cast<std::uint64_t>(c.end - buf_.data());
        c.next = buf_.data();
        const std::size_t got = source_->read(buf_.data(), buf_.size() - 8);
        c.end = c.next + got;
        if (got == 0)
            at_end_ = true;
    }

    // lazy: once the buffer is empty, the cursor is topped up with zero bits instead of reading
    // (see refill_lazy).
    [[gnu::noinline]] BitCursor refill_slow(BitCursor c, bool lazy = false) {
        while (c.count < 56) {
            if (c.next == c.end && !at_end_ && !lazy)
                read_more(c);
            if (c.next != c.end)
                c.bitbuf |= std::uint64_t{*c.next++} << c.count;
            else
                c.phantom_bits += 8;  // a zero byte that the input does not hold, or not yet
            c.count += 8;
            if (c.holds_word() && c.count < 56) {
                refill(c);
                return c;
            }
        }
        return c;
    }

    ByteSource* source_;
    PageMemory buf_;
    BitCursor cur_;
    std::uint64_t earlier_ = 0;  // bytes of the buffer fills before the current one
    bool at_end_ = false;
    const std::uint8_t* chunk_ = nullptr;  // reading the caller's buffers: the one fed last
};

}  // namespace qvr
