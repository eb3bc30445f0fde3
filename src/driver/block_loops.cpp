// block_loops.cpp - header, classification, filters and codec, in the format's order
#include "block_loops.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../classify/content_type.hpp"
#include "../classify/filters.hpp"
#include "../classify/profile.hpp"
#include "../codec/decoder_table.hpp"
#include "../codec/encoder_trie.hpp"
#include "stream_header.hpp"

namespace qvr {

const char* describe(LoopStatus status) {
    switch (status) {
    case LoopStatus::ok: return "no error";
    case LoopStatus::no_memory: return "no memory";
    case LoopStatus::short_header: return "not a compressed file: shorter than the 13-byte header";
    case LoopStatus::bad_mode: return "not a compressed file: the mode in the header is outside 1 to 10";
    case LoopStatus::bad_content_type: return "not a compressed file: the content type in the header is above 23";
    case LoopStatus::truncated_body: return "compressed data is truncated: the body ends before the last block";
    case LoopStatus::missing_phrase: return "compressed data is damaged: a token names a phrase that does not exist";
    case LoopStatus::phrase_overrun: return "compressed data is damaged: a phrase runs past the end of its block";
    case LoopStatus::short_input: return "the input ended before its measured size (did it shrink while being read?)";
    }
    return "unknown error";
}

namespace {

TokenCoding token_coding(const CodingProfile& p) { return {p.prev_shift, p.prev2_shift, p.flag_coding}; }

LoopStatus from_codec(Status s) {
    switch (s) {
    case Status::ok: return LoopStatus::ok;
    case Status::no_memory: return LoopStatus::no_memory;
    case Status::truncated_body: return LoopStatus::truncated_body;
    case Status::missing_phrase: return LoopStatus::missing_phrase;
    case Status::phrase_overrun: return LoopStatus::phrase_overrun;
    }
    return LoopStatus::truncated_body;
}

// Reads exactly `size` bytes unless the source ends first; returns the count read.
std::size_t read_fully(ByteSource& in, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t got = in.read(data + done, size - done);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Counts what passes to the real sink, for the summary's output figure.
class CountingSink final : public ByteSink {
public:
    explicit CountingSink(ByteSink& inner) : inner_(inner) {}
    void write(const std::uint8_t* data, std::size_t size) override {
        inner_.write(data, size);
        count += size;
    }
    std::uint64_t count = 0;

private:
    ByteSink& inner_;
};

}  // namespace

namespace {

// Bytes of block buffers a parallel run may hold at once; beyond it, fewer blocks go in parallel.
constexpr std::uint64_t kParallelBufferBudget = std::uint64_t{512} << 20;

// One block coded on its own: its tokens start at bit 0 of its own stream, which is later appended
// at whatever bit the previous block ended. The body is the same as coding the blocks in sequence
// into one stream, because no token refers to an earlier block and the bit stream is a plain
// concatenation.
struct BlockJob {
    std::vector<std::uint8_t> data;  // the filtered block
    std::uint32_t length = 0;
    VectorSink coded;
    std::uint64_t coded_bits = 0;
    Status status = Status::ok;
};

void code_block(EncoderState& encoder, BlockJob& job, const TokenCoding& coding) {
    job.coded.bytes.clear();
    BitWriter writer(&job.coded, std::size_t{1} << 16);
    encoder.trie_begin_block(job.length);
    job.status = encoder.encode_block(job.data.data(), job.length, coding, writer);
    if (job.status == Status::ok) {
        job.coded_bits = writer.bit_count();
        writer.flush_bits();
    } else {
        writer.drain_whole_bytes();  // a stopped block keeps its whole bytes, as a sequential run would
        job.coded_bits = job.coded.bytes.size() * 8;
    }
}

}  // namespace

LoopResult compress_stream(ByteSource& in, const std::uint64_t size, ByteSink& out_sink,
                           const CompressOptions& options, const ContentTypeHook& on_content_type) {
    LoopResult result;
    result.uncompressed_size = size;
    result.mode = static_cast<std::uint32_t>(options.mode);
    CountingSink out(out_sink);
    BitWriter bits(&out);

    const std::uint32_t block_size = block_size_for(options.mode, size);
    const std::uint64_t block_count = block_size == 0 ? 1 : (size + block_size - 1) / block_size;
    const std::uint64_t by_budget = std::max<std::uint64_t>(1, kParallelBufferBudget / std::max<std::uint32_t>(block_size, 1));
    const auto lanes = static_cast<std::size_t>(
        std::min<std::uint64_t>({std::max(1u, options.threads), block_count, by_budget}));

    const std::string extension = file_extension(options.input_name);
    std::vector<BlockJob> jobs(lanes);
    std::vector<std::unique_ptr<EncoderState>> encoders;
    for (std::size_t i = 0; i < lanes; ++i) {
        jobs[i].data.resize(block_size);
        encoders.push_back(std::make_unique<EncoderState>());
    }

    CodingProfile profile;
    std::unique_ptr<DeltaState> delta;
    std::uint64_t offset = 0;
    bool classified = false;
    do {
        // Read and filter the next batch in order: the delta filter's state runs across blocks.
        std::size_t batch = 0;
        for (; batch < lanes && (batch == 0 || offset < size); ++batch) {
            BlockJob& job = jobs[batch];
            const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, size - offset));
            const std::size_t got = read_fully(in, job.data.data(), length);
            result.bytes_in += got;
            if (got != length) {
                result.status = LoopStatus::short_input;
                break;
            }
            job.length = length;
            if (!classified) {
                classified = true;
                result.content_type = classify_content(job.data.data(), length, extension);
                profile = kContentTypes[result.content_type].profile;
                delta = std::make_unique<DeltaState>(profile.delta_stride);
                if (on_content_type)
                    on_content_type(result.content_type);
                const StreamHeader header{size, result.content_type, static_cast<std::uint32_t>(options.mode)};
                for (const std::uint8_t b : header_bytes(header))
                    bits.put_bits(b, 8);
            }
            if (profile.filter == Filter::call_address)
                call_address_transform(job.data.data(), length, Direction::encode);
            else if (profile.filter != Filter::none && length != 0)
                delta_encode(*delta, job.data.data(), length);
            offset += length;
        }
        if (result.status != LoopStatus::ok)
            break;

        const TokenCoding coding = token_coding(profile);
        if (lanes == 1) {
            // One lane: code straight into the output stream, with no copy.
            BlockJob& job = jobs[0];
            encoders[0]->trie_begin_block(job.length);
            const Status st = encoders[0]->encode_block(job.data.data(), job.length, coding, bits);
            result.status = from_codec(st);
        } else {
            std::exception_ptr failure;
            std::mutex failure_lock;
            const auto run_lane = [&](std::size_t i) {
                try {
                    code_block(*encoders[i], jobs[i], coding);
                } catch (...) {
                    const std::lock_guard<std::mutex> hold(failure_lock);
                    failure = std::current_exception();
                }
            };
            std::vector<std::thread> helpers;
            for (std::size_t i = 1; i < batch; ++i)
                helpers.emplace_back(run_lane, i);
            run_lane(0);
            for (std::thread& t : helpers)
                t.join();
            if (failure)
                std::rethrow_exception(failure);
            // Join the blocks' streams in order; a stopped block is the last one that counts.
            for (std::size_t i = 0; i < batch && result.status == LoopStatus::ok; ++i) {
                bits.put_stream(jobs[i].coded.bytes.data(), jobs[i].coded_bits);
                result.status = from_codec(jobs[i].status);
            }
        }
        if (result.status != LoopStatus::ok)
            break;
    } while (offset < size);
    // A stopped run keeps the whole bytes it has coded; a completed one gets its last byte.
    if (result.status == LoopStatus::ok)
        bits.flush_bits();
    else
        bits.drain_whole_bytes();
    result.bytes_out = out.count;
    return result;
}

LoopResult decompress_stream(ByteSource& in, ByteSink& out_sink, const ContentTypeHook& on_content_type) {
    LoopResult result;
    CountingSink out(out_sink);
    BitReader bits(&in);

    std::array<std::uint8_t, kHeaderSize> raw{};
    for (std::uint8_t& b : raw) {
        bits.refill();
        b = static_cast<std::uint8_t>(bits.get_bits(8));
    }
    if (bits.overran()) {
        result.status = LoopStatus::short_header;
        result.bytes_in = bits.bytes_consumed();
        return result;
    }
    const StreamHeader header = parse_header(raw);
    result.uncompressed_size = header.uncompressed_size;
    result.content_type = header.content_type;
    result.mode = header.mode;
    if (header.mode < kMinMode || header.mode > kMaxMode)
        result.status = LoopStatus::bad_mode;
    else if (header.content_type >= kContentTypeCount)
        result.status = LoopStatus::bad_content_type;
    if (result.status != LoopStatus::ok) {
        result.bytes_in = bits.bytes_consumed();
        return result;
    }

    const std::uint64_t size = header.uncompressed_size;
    const std::uint32_t block_size = block_size_for(static_cast<int>(header.mode), size);
    const CodingProfile profile = kContentTypes[header.content_type].profile;
    if (on_content_type)
        on_content_type(header.content_type);
    // The block buffer is bounded by the mode, whatever size the header claims.
    // Not zeroed: a header may claim a large block that a short body never fills, and untouched
    // pages cost nothing. Every byte is written before it is read.
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[std::size_t{block_size} + DecoderState::kBlockSlack]);
    auto decoder = std::make_unique<DecoderState>();
    decoder->table_begin_run();
    DeltaState delta(profile.delta_stride);

    std::uint64_t offset = 0;
    do {
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, size - offset));
        decoder->table_begin_block();
        std::uint32_t decoded = 0;
        const Status s = decoder->decode_block(block.get(), length, token_coding(profile), bits, decoded);
        if (s != Status::ok) {
            // Without a filter every good byte would already have gone out; keep that prefix.
            if (profile.filter == Filter::none)
                out.write(block.get(), decoded);
            result.status = from_codec(s);
            break;
        }
        if (profile.filter == Filter::call_address)
            call_address_transform(block.get(), length, Direction::decode);
        else if (profile.filter != Filter::none && length != 0)
            delta_decode(delta, block.get(), length);
        out.write(block.get(), length);
        offset += length;
    } while (offset < size);
    result.bytes_in = bits.bytes_consumed();
    result.bytes_out = out.count;
    return result;
}

}  // namespace qvr
