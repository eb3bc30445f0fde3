// block_loops.hpp - the compress and decompress loops over a file's blocks
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "../codec/bit_reader.hpp"
#include "../codec/bit_writer.hpp"
#include "../codec/status.hpp"

namespace qvr {

// Raised by the loops for what is wrong with the data itself; I/O failures and failed
// allocations reach the caller as exceptions of their own (the sinks' and std::bad_alloc).
enum class LoopStatus {
    ok,
    no_memory,         // the encoder's trie link limit (only with blocks above 2^24 bytes)
    short_header,      // fewer than 13 bytes
    bad_mode,          // mode outside 1..10
    bad_content_type,  // content type above 23
    truncated_body,    // the body ends before the last block is complete
    missing_phrase,    // a phrase number with no phrase behind it
    phrase_overrun,    // a phrase that would run past the end of its block
    short_input,       // compress: the input delivered fewer bytes than its measured size
};

// Plain words for a LoopStatus, for the run's message.
const char* describe(LoopStatus status);

struct LoopResult {
    LoopStatus status = LoopStatus::ok;
    std::uint64_t uncompressed_size = 0;  // measured (compress) or read from the header (decompress)
    std::uint64_t bytes_in = 0;           // input bytes taken: decompress counts only the body bits used
    std::uint64_t bytes_out = 0;          // bytes handed to the output sink
    std::uint32_t mode = 0;               // decompress: as read from the header
    std::uint8_t content_type = 0;
};

// Called once, as soon as the content type is known (compress: after the first block has been
// read; decompress: after the header), so the run can print its name before the work begins.
using ContentTypeHook = std::function<void(std::uint8_t content_type)>;

// Called on the calling thread with the uncompressed bytes done so far and the total: once with 0
// right after the content type hook, then after each block. It may throw to end the run: the
// loops let the exception through once their workers are joined.
using ProgressHook = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct CompressOptions {
    int mode = 1;                 // 1..10
    std::string_view input_name;  // its extension takes part in classification
    unsigned threads = 1;         // blocks coded at once; the output is the same for any count
    int content_type = -1;        // 0..23 to store that type instead of classifying
    // Bytes the run may hold; fewer blocks are coded at once to stay within it, and a run of which
    // not even one block fits throws std::bad_alloc before it reads anything. 0 = no limit.
    std::uint64_t memory_budget = 0;
    ProgressHook on_progress;
    // Test seam: called on the thread that is about to code block `index` (from 0), so that a test
    // can make that block fail (throw std::bad_alloc, say) on a worker or on the calling thread.
    std::function<void(std::uint64_t index)> before_coding_block;
    // Test seam: a lower link limit for every encoder of the run (see trie_set_link_limit), so
    // that a small input can reach the "no memory" stop. 0 keeps the format's limit.
    std::uint32_t link_limit = 0;
};

// Compresses `size` bytes from `in` into `out`.
LoopResult compress_stream(ByteSource& in, std::uint64_t size, ByteSink& out, const CompressOptions& options,
                           const ContentTypeHook& on_content_type);

// Restores the file of the compressed stream in `in` into `out`. With a memory budget (bytes, 0 =
// no limit), a stream whose blocks would need more than that throws std::bad_alloc once its
// header is read, before the block and the tables are allocated.
LoopResult decompress_stream(ByteSource& in, ByteSink& out, const ContentTypeHook& on_content_type,
                             const ProgressHook& on_progress = {}, std::uint64_t memory_budget = 0,
                             unsigned threads = 1);

// A compression or a restore driven by the caller's buffers (the push calls): all its state
// lives here between steps, and a step runs on the calling thread, starting none.
class PushLoop {
public:
    virtual ~PushLoop() = default;

    // Takes what it can from in[in_pos, in_size), writes what it can into out[out_pos, out_size),
    // and moves the two positions past what it took and gave. Returns true once the whole stream
    // has gone out; result().status not ok once it has failed (the bytes that stand are out
    // first). A restore takes no byte past the end of the stream's body, a compression none past
    // its size. May throw std::bad_alloc; the loop is then of no further use.
    virtual bool step(const std::uint8_t* in, std::size_t in_size, std::size_t& in_pos, std::uint8_t* out,
                      std::size_t out_size, std::size_t& out_pos) = 0;

    // So far: compressing, bytes_out counts what has gone to the caller; restoring, bytes_in the
    // compressed bytes the stream has taken, header included.
    const LoopResult& result() const { return result_; }

protected:
    LoopResult result_;
};

// A compression of exactly `size` bytes, as compress_stream with one lane makes it. Throws
// std::bad_alloc when not even that fits the options' memory budget. The progress hook is not
// called.
std::unique_ptr<PushLoop> push_compress(const CompressOptions& options, std::uint64_t size,
                                        const ContentTypeHook& on_content_type);

// A restore, as decompress_stream gives it; the budget is weighed once the header is in.
std::unique_ptr<PushLoop> push_restore(const ContentTypeHook& on_content_type, std::uint64_t memory_budget);

// What one encoder's tables take at most for blocks of this size, on any data; memory budgets
// count on it.
std::uint64_t encoder_memory(std::uint32_t block_size);

// What a restore holds at most for blocks of this size, on any data: the block, the decoder's
// records and the reader's buffer.
std::uint64_t decoder_memory(std::uint32_t block_size);

// What a compression holds at most, on any data, with `lanes` blocks coded at once and `slots`
// blocks in memory: the budget's measure.
std::uint64_t compress_memory(std::uint32_t block_size, std::size_t lanes, std::size_t slots);

}  // namespace qvr
