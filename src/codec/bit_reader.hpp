// bit_reader.hpp - takes fields least significant bit first from a refilled byte buffer
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qvr {

// Where a BitReader's bytes come from. read() returns how many bytes it placed (0 at the end).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(std::uint8_t* data, std::size_t size) = 0;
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

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
};

// Keeps up to 63 bits in a 64-bit word and tops it up 7 bytes at a time. Past the end of the
// input it feeds zero bytes and counts them; overran() then tells whether any bit taken so far
// came from beyond the end, so the decoder can refuse the token before it places any byte.
//
//   bitbuf: the unread bits, next one in bit 0; zero above `count` bits
//   count:  0..63 unread bits in bitbuf
class BitReader {
public:
    explicit BitReader(ByteSource* source, std::size_t buffer_size = std::size_t{1} << 18)
        : source_(source), buf_(buffer_size + 8) {
        next_ = end_ = buf_.data();
    }
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // Makes at least 56 bits available; one call covers a whole token.
    void refill() {
        if (end_ - next_ >= 8) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, next_, 8);
            if constexpr (std::endian::native == std::endian::big)
                word = __builtin_bswap64(word);
            bitbuf_ |= word << count_;
            const std::uint32_t taken = (63 - count_) >> 3;
            next_ += taken;
            loaded_ += taken;
            count_ |= 56;
        } else {
            refill_slow();
        }
    }

    // Takes width bits (0..30) that a refill() has made available.
    std::uint32_t get_bits(std::uint32_t width) {
        assert(width <= 30 && width <= count_);
        const std::uint32_t v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << width) - 1));
        bitbuf_ >>= width;
        count_ -= width;
        return v;
    }

    // True once a bit that the input does not hold has been taken.
    bool overran() const { return phantom_bits_ > count_; }

    // Bytes of the input that hold the bits taken so far.
    std::uint64_t bytes_consumed() const {
        const std::uint64_t bits = loaded_ * 8 - count_;
        return (bits + 7) / 8;
    }

private:
    [[gnu::noinline]] void refill_slow() {
        while (count_ < 56) {
            if (next_ == end_ && !at_end_) {
                next_ = buf_.data();
                const std::size_t got = source_->read(buf_.data(), buf_.size() - 8);
                end_ = next_ + got;
                if (got == 0)
                    at_end_ = true;
            }
            if (next_ != end_) {
                bitbuf_ |= std::uint64_t{*next_++} << count_;
            } else {
                // Past the end: a zero byte that the input does not hold.
                phantom_bits_ += 8;
            }
            ++loaded_;
            count_ += 8;
            if (end_ - next_ >= 8 && count_ < 56)
                return refill();
        }
    }

    ByteSource* source_;
    std::vector<std::uint8_t> buf_;
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t bitbuf_ = 0;
    std::uint32_t count_ = 0;
    bool at_end_ = false;
    std::uint64_t phantom_bits_ = 0;  // zero bits fed past the end; they sit at the top of bitbuf
    std::uint64_t loaded_ = 0;        // bytes moved into bitbuf, phantom ones included
};

}  // namespace qvr
