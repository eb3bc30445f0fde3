// restore_push_fuzzer.cpp - qvr_decompress_next fed input and output room in pieces of the
// fuzzer's sizes, against qvr_decompress_buffer on the same bytes
//
// The input is a few control bytes and then the compressed data:
//   [0]     k = [0] % 16, then k bytes [1..1+k): the input pieces in turn, cycling (0 gives all
//           that is left); k = 0 gives the whole input at once
//   [1+k]   m = [1+k] % 16, then m bytes: the output room of each call in turn, the same way
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "qvr.h"

namespace {

using qvr::fuzz::check;

// Sizes taken in turn from the fuzzer's list; 0 (or no list) gives all that is left.
struct Pieces {
    const std::uint8_t* sizes = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t take(std::size_t left) {
        if (count == 0)
            return left;
        const std::uint8_t n = sizes[next++ % count];
        return n == 0 ? left : std::min<std::size_t>(n, left);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    Pieces in_pieces{data + 1, std::min<std::size_t>(data[0] % 16, size - 2)};
    std::size_t at = 1 + in_pieces.count;
    Pieces out_pieces{data + at + 1, std::min<std::size_t>(data[at] % 16, size - at - 1)};
    at += 1 + out_pieces.count;
    const std::uint8_t* const src = data + at;
    const std::size_t src_size = size - at;

    qvr_header header{};
    std::size_t claim = 0;
    if (qvr_read_header(src, src_size, &header) == QVR_OK) {
        if (header.uncompressed_size > qvr::fuzz::kClaimCap)
            return 0;
        claim = static_cast<std::size_t>(header.uncompressed_size);
    }
    const qvr::fuzz::Restored whole = qvr::fuzz::restore_buffer(src, src_size, claim);

    const qvr::fuzz::Context ctx = qvr::fuzz::new_context();
    check(qvr_decompress_begin(ctx.get()) == QVR_OK, "qvr_decompress_begin failed");
    std::vector<std::uint8_t> restored;
    std::vector<std::uint8_t> room(256);
    std::size_t taken = 0;
    qvr_status s = QVR_OK;
    int ended = 0;
    // A stream that stops taking input and giving output wants more than there is: truncated.
    for (int idle = 0; idle < 2 && !ended;) {
        qvr_in in{src + taken, in_pieces.take(src_size - taken), 0};
        qvr_out out{room.data(), std::max<std::size_t>(1, out_pieces.take(room.size())), 0};
        s = qvr_decompress_next(ctx.get(), &in, &out, &ended);
        check(in.pos <= in.size && out.pos <= out.size, "a position moved past its buffer's end");
        taken += in.pos;
        restored.insert(restored.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
        check(restored.size() <= std::max<std::size_t>(claim, whole.size), "the push restore gave more than the header claims");
        if (s != QVR_OK)
            break;
        idle = taken == src_size && out.pos == 0 ? idle + 1 : 0;
    }
    check(qvr_last_status(ctx.get()) == s, "qvr_last_status differs from the call's status");
    const bool same_bytes =
        restored.size() == whole.size && (whole.size == 0 || std::memcmp(restored.data(), whole.data.get(), whole.size) == 0);
    if (s == QVR_OK && !ended) {
        // Short input: the buffer call calls it truncated, or not compressed below 13 bytes.
        check(whole.status == QVR_ERROR_TRUNCATED || (whole.status == QVR_ERROR_NOT_COMPRESSED && src_size < 13),
              "the push restore wants more of an input that the buffer restore found whole");
        check(taken == src_size, "a push restore that wants more left input untaken");
        if (whole.status == QVR_ERROR_TRUNCATED)
            check(same_bytes, "a truncated push restore gave other bytes than the buffer restore");
        return 0;
    }
    if (whole.status == QVR_ERROR_OUTPUT_TOO_SMALL)
        return 0;  // the buffer call refused a claim it could not hold; nothing to compare
    check(s == whole.status && same_bytes, "the push restore differs from the buffer restore of the same bytes");
    check(qvr_result_bytes_in(ctx.get()) == whole.bytes_in, "the push restore took another count of bytes");
    if (s == QVR_OK)
        check(taken == whole.bytes_in, "the push restore took input past the end of the body");
    return 0;
}
