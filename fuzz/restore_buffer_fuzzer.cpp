// restore_buffer_fuzzer.cpp - qvr_decompress_buffer on arbitrary bytes, into a buffer of exactly the
// size the header claims and into one a byte smaller
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "qvr.h"

using qvr::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvr_header header{};
    if (qvr_read_header(data, size, &header) != QVR_OK) {
        qvr::fuzz::restore_buffer(data, size, 16);  // which must refuse it as not compressed
        return 0;
    }
    const std::uint64_t claim = header.uncompressed_size;
    if (claim > qvr::fuzz::kClaimCap) {
        // Too large to allocate here, but a small buffer must still be refused before any work.
        const qvr::fuzz::Restored r = qvr::fuzz::restore_buffer(data, size, 64);
        check(r.status == QVR_ERROR_OUTPUT_TOO_SMALL, "a buffer smaller than the claimed size was not refused");
        return 0;
    }

    const auto capacity = static_cast<std::size_t>(claim);
    const qvr::fuzz::Restored exact = qvr::fuzz::restore_buffer(data, size, capacity);
    check(exact.status == QVR_OK || exact.status == QVR_ERROR_TRUNCATED || exact.status == QVR_ERROR_DAMAGED,
          "a valid header with a buffer of its claimed size gave neither success nor damage");
    if (exact.status == QVR_OK)
        check(exact.size == capacity, "a successful restore filled less than the claimed size");
    else
        check(exact.size < capacity, "a failed restore filled the whole claimed size");

    if (capacity > 0) {
        const qvr::fuzz::Restored less = qvr::fuzz::restore_buffer(data, size, capacity - 1);
        check(less.status == QVR_ERROR_OUTPUT_TOO_SMALL, "a buffer one byte short of the claimed size was not refused");
    }
    return 0;
}
