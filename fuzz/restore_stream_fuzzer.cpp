// restore_stream_fuzzer.cpp - qvr_decompress_stream with reads of the fuzzer's sizes and a read that
// fails where the fuzzer says, against qvr_decompress_buffer on the same bytes
//
// The input is a few control bytes and then the compressed data:
//   [0]     bit 0: make a read fail
//   [1..2]  where, little-endian, modulo (data size + 1): the read that would deliver that byte
//           fails; at the data size it is the read that would report the end
//   [3]     k = [3] % 16, then k bytes [4..4+k): the size of each read in turn, cycling; 0 gives
//           all that was asked for. k = 0 gives every read all it asks for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "qvr.h"

namespace {

using qvr::fuzz::check;

constexpr std::size_t kControl = 4;

struct Feed {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    const std::uint8_t* steps = nullptr;
    std::size_t step_count = 0;
    std::size_t calls = 0;
    bool fail = false;
    std::size_t fail_at = 0;
    bool failed = false;
};

std::ptrdiff_t feed(void* user, void* buf, std::size_t want) {
    Feed& f = *static_cast<Feed*>(user);
    check(!f.failed, "the read callback was called again after it failed");
    check(want > 0, "a read of no bytes, whose answer 0 would mean the end");
    const std::size_t stop = f.fail ? f.fail_at : f.size;
    if (f.at == stop) {
        f.failed = f.fail;
        return f.fail ? -1 : 0;
    }
    std::size_t n = std::min(want, stop - f.at);
    if (f.step_count > 0) {
        const std::uint8_t step = f.steps[f.calls++ % f.step_count];
        if (step != 0)
            n = std::min<std::size_t>(n, step);
    }
    std::memcpy(buf, f.data + f.at, n);
    f.at += n;
    return static_cast<std::ptrdiff_t>(n);
}

// Keeps what the restore writes, refusing more than the header claims.
struct Collect {
    std::vector<std::uint8_t> bytes;
    std::size_t limit = 0;
};

int collect(void* user, const void* buf, std::size_t size) {
    Collect& c = *static_cast<Collect*>(user);
    if (size > c.limit - c.bytes.size())
        return 1;
    const auto* const p = static_cast<const std::uint8_t*>(buf);
    c.bytes.insert(c.bytes.end(), p, p + size);
    return 0;
}

bool delivered(const Collect& c, const qvr::fuzz::Restored& r) {
    return c.bytes.size() == r.size && (r.size == 0 || std::memcmp(c.bytes.data(), r.data.get(), r.size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kControl)
        return 0;
    const std::size_t step_count = std::min<std::size_t>(data[3] % 16, size - kControl);
    Feed f;
    f.steps = data + kControl;
    f.step_count = step_count;
    f.data = data + kControl + step_count;
    f.size = size - kControl - step_count;
    f.fail = (data[0] & 1) != 0;
    f.fail_at = (std::size_t{data[1]} | std::size_t{data[2]} << 8) % (f.size + 1);

    qvr_header header{};
    std::size_t claim = 0;
    if (qvr_read_header(f.data, f.size, &header) == QVR_OK) {
        if (header.uncompressed_size > qvr::fuzz::kClaimCap)
            return 0;
        claim = static_cast<std::size_t>(header.uncompressed_size);
    }
    const qvr::fuzz::Restored whole = qvr::fuzz::restore_buffer(f.data, f.size, claim);

    const qvr::fuzz::Context ctx = qvr::fuzz::new_context();
    Collect out;
    out.limit = claim;
    const qvr_status s = qvr_decompress_stream(ctx.get(), feed, &f, collect, &out);
    check(s != QVR_ERROR_WRITE, "the stream restore wrote more than the header claims");
    check(qvr_last_status(ctx.get()) == s, "qvr_last_status differs from the call's status");
    check((s == QVR_OK) == (qvr_message(ctx.get())[0] == '\0'), "a message after success, or none after a failure");
    check(f.failed == (s == QVR_ERROR_READ), "a failed read and QVR_ERROR_READ do not go together");

    if (s == QVR_ERROR_READ) {
        // It stopped at the failure, having delivered whole blocks of what the data holds.
        check(out.bytes.size() <= whole.size &&
                  std::equal(out.bytes.begin(), out.bytes.end(), whole.data.get()),
              "a restore stopped by a failed read delivered bytes the data does not hold");
        return 0;
    }
    // Otherwise the failure, if any, lay beyond every byte the restore asked for: the data up to
    // it gives the same result, and so does all of it.
    check(s == whole.status && delivered(out, whole) && qvr_result_bytes_in(ctx.get()) == whole.bytes_in,
          "the stream restore differs from the buffer restore of the same bytes");
    if (f.fail && f.fail_at < f.size) {
        const qvr::fuzz::Restored head = qvr::fuzz::restore_buffer(f.data, f.fail_at, claim);
        check(head.same_as(whole), "a restore that never reached the failed read differs from one of the data before it");
    }
    return 0;
}
