// bit_writer.hpp - packs fields least significant bit first into a byte buffer
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "page_memory.hpp"

namespace qvr {

// Where a BitWriter's full bytes go when its buffer runs low. One virtual call per drain
// (every few hundred KiB), never per field.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
};

// The body is a plain concatenation of fields, each least significant bit first, filling bytes
// from bit 0 up. Bytes leave the accumulator four at a time, which gives the same bytes as
// leaving one at a time.
//
//   acc:     pending bits, oldest in bit 0, zero above them
//   pending: 0..31 between calls (a 30-bit field then fits: at most 61 live bits)
//   next:    the next free byte of buf; at least kSlack bytes before the end between tokens
class BitWriter {
public:
    static constexpr std::size_t kSlack = 64;  // a token writes at most 2 words: 8 bytes

    explicit BitWriter(ByteSink* sink, std::size_t buffer_size = std::size_t{1} << 18)
        : sink_(sink), buf_(buffer_size + kSlack) {
        next_ = buf_.data();
        limit_ = buf_.data() + buffer_size;
    }
    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    // Appends the low `width` bits of value; value must have no bits above them.
    void put_bits(std::uint32_t value, std::uint32_t width) { put_field(acc_, pending_, next_, value, width); }

    // Called once per token by the coding loops: drains when the buffer runs low.
    void reserve_token() {
        if (next_ >= limit_) [[unlikely]]
            drain();
    }

    // Appends the whole bytes of an already packed bit stream of `bits` bits (its last partial
    // byte holds zeros above the bits), at whatever bit position this writer is.
    void put_stream(const std::uint8_t* data, std::uint64_t bits) {
        // Whole 64-bit words first, as many at a time as the buffer holds before its limit: with
        // fewer than 32 bits pending, each word leaves exactly eight bytes and the same pending
        // count behind, its top bits pending (none when nothing was). Then at most one 32-bit
        // word the same way, and the last bits.
        while (bits >= 64) {
            reserve_token();
            // next_ is below limit_, and the slack past it takes the last word's 8 bytes.
            const auto room = static_cast<std::uint64_t>(limit_ - next_) / 8 + 1;
            std::uint64_t words = std::min<std::uint64_t>(bits / 64, room);
            bits -= words * 64;
            for (; words > 0; --words) {
                std::uint64_t word;
                std::memcpy(&word, data, 8);
                if constexpr (std::endian::native == std::endian::big)
                    word = __builtin_bswap64(word);
                store_le64(next_, acc_ | word << pending_);
                acc_ = word >> 1 >> (63 - pending_);
                next_ += 8;
                data += 8;
            }
        }
        if (bits >= 32) {
            reserve_token();
            std::uint32_t word;
            std::memcpy(&word, data, 4);
            if constexpr (std::endian::native == std::endian::big)
                word = __builtin_bswap32(word);
            acc_ |= std::uint64_t{word} << pending_;
            store_le32(next_, static_cast<std::uint32_t>(acc_));
            next_ += 4;
            acc_ >>= 32;
            data += 4;
            bits -= 32;
        }
        reserve_token();
        while (bits > 0) {
            const std::uint32_t w = bits >= 8 ? 8 : static_cast<std::uint32_t>(bits);
            put_bits(data[0] & ((1u << w) - 1), w);
            ++data;
            bits -= w;
        }
    }

    // Completes the last partial byte with zero bits and hands every byte to the sink.
    void flush_bits() {
        while (pending_ > 0) {
            *next_++ = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            pending_ = pending_ >= 8 ? pending_ - 8 : 0;
        }
        acc_ = 0;
        drain();
    }

    // Hands every whole byte to the sink and drops the bits of an incomplete last byte: what a
    // stopped run leaves behind.
    void drain_whole_bytes() {
        while (pending_ >= 8) {
            *next_++ = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            pending_ -= 8;
        }
        drain();
    }

    // Bits written so far, including those still pending.
    std::uint64_t bit_count() const {
        return (drained_ + static_cast<std::uint64_t>(next_ - buf_.data())) * 8 + pending_;
    }

private:
    friend class BitWriteCursor;

    // The one field store of the writer and its cursor. Without a branch: whether a field
    // completes a word follows no pattern a predictor can learn, so the low word is stored every
    // time (the buffer's slack has room) and kept only when it is full.
    static void put_field(std::uint64_t& acc, std::uint32_t& pending, std::uint8_t*& next, std::uint32_t value,
                          std::uint32_t width) {
        assert(width <= 30 && (std::uint64_t{value} >> width) == 0);
        acc |= std::uint64_t{value} << pending;
        pending += width;
        store_le32(next, static_cast<std::uint32_t>(acc));
        const std::uint32_t full = pending >> 5;  // 1 when a whole word is pending
        next += full * 4;
        acc >>= full * 32;
        pending &= 31;
    }

    static void store_le64(std::uint8_t* p, std::uint64_t v) {
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
    }

    static void store_le32(std::uint8_t* p, std::uint32_t v) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, &v, 4);
        } else {
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(v >> 8);
            p[2] = static_cast<std::uint8_t>(v >> 16);
            p[3] = static_cast<std::uint8_t>(v >> 24);
        }
    }

    [[gnu::noinline]] void drain() {
        const std::size_t size = static_cast<std::size_t>(next_ - buf_.data());
        if (size > 0)
            sink_->write(buf_.data(), size);
        drained_ += size;
        next_ = buf_.data();
    }

    ByteSink* sink_;
    PageMemory buf_;
    std::uint8_t* next_;
    std::uint8_t* limit_;
    std::uint64_t acc_ = 0;
    std::uint32_t pending_ = 0;
    std::uint64_t drained_ = 0;  // bytes already handed to the sink
};

// A BitWriter's state held in locals for the length of one coding loop. Kept in the writer, the
// accumulator, the pending count and the buffer position would be loaded and stored around every
// field, since each byte the loop stores might alias them; a cursor that never escapes stays in
// registers. Writes the same bits as the writer would. Hand the state back with commit() before
// the writer is used again.
class BitWriteCursor {
public:
    explicit BitWriteCursor(BitWriter& w)
        : w_(w), acc_(w.acc_), next_(w.next_), limit_(w.limit_), pending_(w.pending_) {}
    BitWriteCursor(const BitWriteCursor&) = delete;
    BitWriteCursor& operator=(const BitWriteCursor&) = delete;

    void put_bits(std::uint32_t value, std::uint32_t width) {
        BitWriter::put_field(acc_, pending_, next_, value, width);
    }

    void reserve_token() {
        if (next_ >= limit_) [[unlikely]]
            next_ = drain(w_, next_);
    }

    void commit() {
        w_.acc_ = acc_;
        w_.next_ = next_;
        w_.pending_ = pending_;
    }

private:
    // Takes the position alone, so that the cursor's address never escapes.
    [[gnu::noinline]] static std::uint8_t* drain(BitWriter& w, std::uint8_t* next) {
        w.next_ = next;
        w.drain();
        return w.next_;
    }

    BitWriter& w_;
    std::uint64_t acc_;
    std::uint8_t* next_;
    std::uint8_t* const limit_;
    std::uint32_t pending_;
};

// Collects bytes in memory: tests, and blocks coded apart from the file.
class VectorSink final : public ByteSink {
public:
    void write(const std::uint8_t* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
    }
    std::vector<std::uint8_t> bytes;
};

}  // namespace qvr
