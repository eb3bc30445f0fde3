// fuzz_support.hpp - sinks, sources and public-interface helpers shared by the fuzz targets
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "qvr.h"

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

// ---- The public interface --------------------------------------------------------------

using Context = std::unique_ptr<qvr_context, decltype(&qvr_free)>;

inline Context new_context() {
    Context ctx(qvr_create(), &qvr_free);
    check(ctx != nullptr, "qvr_create failed");
    return ctx;
}

// A caller's buffer: on the heap at exactly its size, so that AddressSanitizer catches a write of
// even one byte past its capacity.
inline std::unique_ptr<std::uint8_t[]> exact_buffer(std::size_t size) {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

// A header may claim any size up to 2^64 - 1. Restoring into a buffer of the claimed size is
// tried up to this much: more than a few blocks of modes 1 and 2, and every size a body of
// libFuzzer's few KiB can plausibly expand to.
inline constexpr std::uint64_t kClaimCap = std::uint64_t{8} << 20;

// What qvr_decompress_buffer gave, and the context's account of it.
struct Restored {
    qvr_status status = QVR_OK;
    std::size_t size = 0;      // *dst_size
    std::uint64_t bytes_in = 0;  // qvr_result_bytes_in
    std::unique_ptr<std::uint8_t[]> data;

    bool same_as(const Restored& o) const {
        return status == o.status && size == o.size && bytes_in == o.bytes_in &&
               (size == 0 || std::memcmp(data.get(), o.data.get(), size) == 0);
    }
};

// Restores src into a buffer of exactly `capacity` bytes, with the checks that hold for any input:
// only the statuses a restore may give, never more bytes than the buffer holds, and a status,
// message and byte count on the context that agree with the call's.
inline Restored restore_buffer(const std::uint8_t* src, std::size_t src_size, std::size_t capacity) {
    const Context ctx = new_context();
    Restored r;
    r.data = exact_buffer(capacity);
    r.size = capacity + 1;  // must be overwritten
    r.status = qvr_decompress_buffer(ctx.get(), src, src_size, r.data.get(), capacity, &r.size);
    check(r.status == QVR_OK || r.status == QVR_ERROR_NOT_COMPRESSED || r.status == QVR_ERROR_TRUNCATED ||
              r.status == QVR_ERROR_DAMAGED || r.status == QVR_ERROR_OUTPUT_TOO_SMALL,
          "qvr_decompress_buffer gave a status a restore cannot have");
    check(r.size <= capacity, "*dst_size is larger than the buffer");
    check(qvr_last_status(ctx.get()) == r.status, "qvr_last_status differs from the call's status");
    check((r.status == QVR_OK) == (qvr_message(ctx.get())[0] == '\0'), "a message after success, or none after a failure");
    if (r.status == QVR_ERROR_NOT_COMPRESSED || r.status == QVR_ERROR_OUTPUT_TOO_SMALL)
        check(r.size == 0, "a refused restore reports bytes written");
    else
        check(qvr_result_bytes_out(ctx.get()) == r.size, "qvr_result_bytes_out differs from *dst_size");
    qvr_header header{};
    if (qvr_read_header(src, src_size, &header) != QVR_OK) {
        check(r.status == QVR_ERROR_NOT_COMPRESSED, "bytes without a valid header were not refused as such");
    } else if (r.status != QVR_ERROR_OUTPUT_TOO_SMALL) {
        check(qvr_result_uncompressed_size(ctx.get()) == header.uncompressed_size &&
                  qvr_result_content_type(ctx.get()) == header.content_type,
              "the context reports another size or content type than the header");
    }
    r.bytes_in = qvr_result_bytes_in(ctx.get());
    if (r.status == QVR_OK)
        check(r.bytes_in <= src_size, "a restore took more bytes than it was given");
    return r;
}

}  // namespace qvr::fuzz
