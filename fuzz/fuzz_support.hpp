// fuzz_support.hpp - sinks and sources shared by the fuzz targets
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"

namespace qvr::fuzz {

// A failed property: print what broke and abort, so libFuzzer keeps the input as a crash and the
// replay test fails with the file name already printed.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

// Thrown by CappedSink once a run has produced more than its cap; not a failure of the program.
struct OutputCapReached {};

// Hashes and counts what the decoder hands out, without keeping it. Reading every byte lets
// AddressSanitizer see a write() that points past the block buffer. Past `cap` bytes it throws,
// which stops a damaged stream that claims (and can almost deliver) a huge size well before
// libFuzzer's time or memory limits would.
class CappedSink final : public ByteSink {
public:
    explicit CappedSink(std::uint64_t cap) : cap_(cap) {}

    void write(const std::uint8_t* data, std::size_t size) override {
        if (size > cap_ - count)
            throw OutputCapReached{};
        count += size;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            mix(w);
        }
        for (; i < size; ++i)
            mix(data[i]);
    }

    std::uint64_t count = 0;
    std::uint64_t hash = 0x9E3779B97F4A7C15u;

private:
    void mix(std::uint64_t v) {
        hash ^= v;
        hash *= 0xFF51AFD7ED558CCDu;
        hash ^= hash >> 29;
    }

    std::uint64_t cap_;
};

// Hands the bytes out in small pieces of changing size (1 to 23 bytes), as a pipe or a slow
// device might, so the bit reader's slow refill path and its buffer edges get exercised even by
// inputs far smaller than its 256 KiB buffer.
class ChunkedSource final : public ByteSource {
public:
    ChunkedSource(const std::uint8_t* data, std::size_t size, std::uint32_t seed)
        : next_(data), end_(data + size), state_(seed | 1) {}

    std::size_t read(std::uint8_t* data, std::size_t size) override {
        state_ = state_ * 1103515245u + 12345u;
        const std::size_t piece = 1 + (state_ >> 16) % 23;
        const std::size_t n = std::min({size, piece, static_cast<std::size_t>(end_ - next_)});
        if (n > 0)
            std::memcpy(data, next_, n);
        next_ += n;
        return n;
    }

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint32_t state_;
};

}  // namespace qvr::fuzz
