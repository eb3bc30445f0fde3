// decode_fuzzer.cpp - decompresses arbitrary bytes and checks that the decoder refuses or delivers cleanly
#include <cstddef>
#include <cstdint>
#include <vector>

#include "classify/profile.hpp"
#include "codec/bit_reader.hpp"
#include "container/block_loops.hpp"
#include "container/stream_header.hpp"
#include "fuzz_support.hpp"

namespace {

// Far above what a few KiB of body can legitimately expand to, far below libFuzzer's limits.
constexpr std::uint64_t kOutputCap = std::uint64_t{64} << 20;

// Modes 4..10 only make the block buffer bigger (up to 256 MiB), which would slow every run and
// break libFuzzer's rss limit without reaching any code that modes 1..3 do not. Fold them onto
// 1..3; modes outside 1..10 stay as they are, so their refusal is still fuzzed.
void fold_mode(std::vector<std::uint8_t>& input) {
    if (input.size() < qvr::kHeaderSize)
        return;
    const std::uint32_t mode = std::uint32_t{input[9]} | std::uint32_t{input[10]} << 8;
    if (mode > 3 && mode <= static_cast<std::uint32_t>(qvr::kMaxMode)) {
        input[9] = static_cast<std::uint8_t>(1 + (mode - 1) % 3);
        input[10] = 0;
    }
}

struct Outcome {
    qvr::LoopResult result;
    bool capped = false;
    std::uint64_t count = 0;
    std::uint64_t hash = 0;
};

Outcome decode(qvr::ByteSource& source) {
    Outcome o;
    qvr::fuzz::CappedSink sink(kOutputCap);
    int hook_calls = 0;
    try {
        o.result = qvr::decompress_stream(source, sink, [&](std::uint8_t type) {
            ++hook_calls;
            qvr::fuzz::check(type < qvr::kContentTypeCount, "content type hook called with a bad type");
        });
    } catch (const qvr::fuzz::OutputCapReached&) {
        o.capped = true;
    }
    qvr::fuzz::check(hook_calls <= 1, "content type hook called more than once");
    o.count = sink.count;
    o.hash = sink.hash;
    return o;
}

// What every decode must satisfy, given the header it was handed.
void check_outcome(const Outcome& o, const std::uint8_t* data, std::size_t size) {
    using qvr::LoopStatus;
    using qvr::fuzz::check;
    if (o.capped)
        return;
    const qvr::LoopResult& r = o.result;
    check(o.count == r.bytes_out, "bytes_out differs from what reached the sink");
    if (size < qvr::kHeaderSize) {
        check(r.status == LoopStatus::short_header, "a short input was not refused as a short header");
        check(r.bytes_out == 0, "a short header produced output");
        return;
    }
    check(r.status != LoopStatus::short_header, "a full header was refused as short");
    check(r.status != LoopStatus::no_memory && r.status != LoopStatus::short_input,
          "the decoder reported a compressor-only status");

    std::uint64_t claimed = 0;
    for (int i = 7; i >= 0; --i)
        claimed = claimed << 8 | data[i];
    const std::uint32_t mode = std::uint32_t{data[9]} | std::uint32_t{data[10]} << 8;
    const bool mode_ok = mode >= static_cast<std::uint32_t>(qvr::kMinMode) && mode <= static_cast<std::uint32_t>(qvr::kMaxMode);
    const bool type_ok = data[8] < qvr::kContentTypeCount;
    check(r.uncompressed_size == claimed, "uncompressed size differs from the header");
    check(r.mode == mode, "mode differs from the header");
    check(r.content_type == data[8], "content type differs from the header");
    if (!mode_ok) {
        check(r.status == LoopStatus::bad_mode, "a bad mode was not refused");
    } else if (!type_ok) {
        check(r.status == LoopStatus::bad_content_type, "a bad content type was not refused");
    } else {
        check(r.status != LoopStatus::bad_mode && r.status != LoopStatus::bad_content_type,
              "a good header was refused");
    }
    if (r.status != LoopStatus::ok && r.status != LoopStatus::bad_mode && r.status != LoopStatus::bad_content_type)
        check(r.bytes_out < claimed, "a failed decode delivered the whole claimed size");
    check(r.bytes_out <= claimed, "more output than the header claims");
    if (r.status == LoopStatus::ok) {
        check(r.bytes_out == claimed, "a successful decode delivered less than the header claims");
        check(r.bytes_in <= size, "a successful decode used bits beyond the end of the input");
    }
    check(qvr::describe(r.status) != nullptr, "a status without a description");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    fold_mode(input);

    qvr::SpanSource whole(input.data(), input.size());
    const Outcome a = decode(whole);
    check_outcome(a, input.data(), input.size());

    // The same bytes in small reads must decode to the same result: the bit reader's buffering
    // must not show through. Every decode sets up the decoder's tables afresh, which is most of
    // the time of a run, so only inputs of odd length take this second pass.
    if (size % 2 == 1) {
        qvr::fuzz::ChunkedSource pieces(input.data(), input.size(), static_cast<std::uint32_t>(size));
        const Outcome b = decode(pieces);
        qvr::fuzz::check(a.capped == b.capped, "the output cap was reached with one source and not the other");
        if (!a.capped) {
            qvr::fuzz::check(a.result.status == b.result.status, "status depends on how the input is read");
            qvr::fuzz::check(a.result.bytes_in == b.result.bytes_in, "bytes_in depends on how the input is read");
            qvr::fuzz::check(a.count == b.count && a.hash == b.hash, "output depends on how the input is read");
        }
    }
    return 0;
}
