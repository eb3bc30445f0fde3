// compress_buffer_fuzzer.cpp - qvr_compress_buffer at the fuzzer's mode, content type and thread
// count: within qvr_compress_bound, the same bytes into a buffer of exactly their size, refused by
// one a byte smaller, and restored byte for byte
//
// The input is three control bytes and then the data:
//   [0] mode 1 + [0] % 10    [1] content type [1] % 25, 24 meaning detect    [2] threads 1 + [2] % 4
// The mode reaches the coding only through the block size, which is capped at the data's size, so
// the small inputs of a fuzzing run cost the same at every mode.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "qvr.h"

namespace {

using qvr::fuzz::check;

constexpr std::size_t kControl = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kControl)
        return 0;
    const int mode = 1 + data[0] % 10;
    const int chosen_type = data[1] % 25 == 24 ? QVR_CONTENT_TYPE_DETECT : data[1] % 25;
    const unsigned threads = 1 + data[2] % 4u;
    const std::uint8_t* const src = data + kControl;
    const std::size_t n = size - kControl;

    const qvr::fuzz::Context ctx = qvr::fuzz::new_context();
    check(qvr_set_mode(ctx.get(), mode) == QVR_OK && qvr_set_content_type(ctx.get(), chosen_type) == QVR_OK &&
              qvr_set_threads(ctx.get(), threads) == QVR_OK,
          "a setting in range was refused");

    // Into a buffer of the bound: must succeed.
    const std::size_t bound = qvr_compress_bound(n, mode);
    check(bound >= 13, "qvr_compress_bound is below the header's size");
    const auto first = qvr::fuzz::exact_buffer(bound);
    std::size_t packed = 0;
    check(qvr_compress_buffer(ctx.get(), src, n, first.get(), bound, &packed) == QVR_OK,
          "compression into a buffer of qvr_compress_bound failed");
    check(packed >= 13 && packed <= bound, "the compressed size is outside [header, bound]");
    check(qvr_result_bytes_in(ctx.get()) == n && qvr_result_bytes_out(ctx.get()) == packed &&
              qvr_result_compressed_size(ctx.get()) == packed && qvr_result_uncompressed_size(ctx.get()) == n,
          "the context's sizes differ from the call's");
    const int type = qvr_result_content_type(ctx.get());
    check(chosen_type == QVR_CONTENT_TYPE_DETECT ? type >= 0 && type < QVR_CONTENT_TYPE_COUNT : type == chosen_type,
          "the result's content type is not the one chosen, or not a type at all");

    qvr_header header{};
    check(qvr_read_header(first.get(), packed, &header) == QVR_OK && header.uncompressed_size == n &&
              header.mode == mode && header.content_type == type,
          "the header does not read back as written");

    // Into exactly that many bytes: the same bytes.
    const auto exact = qvr::fuzz::exact_buffer(packed);
    std::size_t again = 0;
    check(qvr_compress_buffer(ctx.get(), src, n, exact.get(), packed, &again) == QVR_OK && again == packed &&
              std::memcmp(exact.get(), first.get(), packed) == 0,
          "compression into a buffer of exactly the compressed size failed or differs");

    // One byte less: refused, and nothing written past it.
    const auto short_by_one = qvr::fuzz::exact_buffer(packed - 1);
    std::size_t partial = packed;
    check(qvr_compress_buffer(ctx.get(), src, n, short_by_one.get(), packed - 1, &partial) == QVR_ERROR_OUTPUT_TOO_SMALL,
          "compression into a buffer a byte short was not refused");
    check(partial <= packed - 1, "*dst_size is larger than the buffer");

    const qvr::fuzz::Restored back = qvr::fuzz::restore_buffer(first.get(), packed, n);
    check(back.status == QVR_OK && back.size == n && back.bytes_in == packed &&
              (n == 0 || std::memcmp(back.data.get(), src, n) == 0),
          "the round trip did not restore the data byte for byte");
    return 0;
}
