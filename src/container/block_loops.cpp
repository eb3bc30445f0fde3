// block_loops.cpp - header, classification, filters and codec, in the format's order
#include "block_loops.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "../classify/content_type.hpp"
#include "../classify/filters.hpp"
#include "../classify/profile.hpp"
#include "../codec/decoder_table.hpp"
#include "../codec/encoder_trie.hpp"
#include "../codec/page_memory.hpp"
#include "../platform/files.hpp"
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
    case Status::need_input: break;  // a push restore's pause, never a result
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

// Gives a decoded block its bytes back from the profile's filter.
void undo_filter(const CodingProfile& profile, DeltaState& delta, std::uint8_t* block, std::uint32_t length) {
    if (profile.filter == Filter::call_address)
        call_address_transform(block, length, Direction::decode);
    else if (profile.filter != Filter::none && length != 0)
        delta_decode(delta, block, length);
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

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Buffers and tables of 128 KiB or more are mapped in 2 MiB pages, resident whole once touched.
constexpr std::uint64_t kHugePage = 2 * kMiB;
std::uint64_t in_pages(std::uint64_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
// The process beside the call (code, the C library, stacks): 2.4 MiB measured.
constexpr std::uint64_t kProcess = 4 * kMiB;
// The 256 KiB buffer of the bit writer or reader, in one 2 MiB page.
constexpr std::uint64_t kIoBuffer = kHugePage;

// Nodes, one per token, that a block of n bytes can make: a literal takes one byte and needs a
// (context, two-byte key) new in the block, of which there are 2^24; every other token takes two
// bytes or more.
std::uint64_t max_nodes(std::uint64_t n) { return (n + std::min<std::uint64_t>(n, kNarrowBlockLimit)) / 2; }

// The hash tables of a narrow block: 8-byte slots, doubled when half full, fewer than n roots and
// fewer than n/2 children; with N = bit_ceil(n), at most 2N root slots (16N bytes) and N child slots
// (8N). A doubling holds the new table and 2 MiB of the old; a child doubling also 8 bytes per node
// so far (fewer than n - N/4 when the child table reaches N slots):
//   roots double:     16N + children 8N                 = 24N
//   children double:  roots 16N + 8N + 8(n - N/4)       = 22N + 8n
// and each of the four mappings (two tables, a chunk of the old one, the hashes) rounds up to a page.
// Each table also keeps a bit per slot (occupancy), in small pages of its own that a growth
// reuses or replaces: 3N/8 bytes for the 2N root slots and N child slots, rounded up to pages.
std::uint64_t narrow_tables(std::uint64_t n) {
    const std::uint64_t big_n = std::bit_ceil(std::max<std::uint64_t>(n, 1));
    return std::max(24 * big_n, 22 * big_n + 8 * n) + big_n / 2 + 4 * kHugePage;
}

// A block's coded stream at worst: a token per node, each at most 1 + bit_width(256 + nodes) bits.
std::uint64_t coded_memory(std::uint32_t block_size) {
    const std::uint64_t t = max_nodes(block_size);
    return t * static_cast<std::uint64_t>(1 + std::bit_width(256 + t)) / 8 + 8;
}

}  // namespace

// Bounds worked out from how the tables grow, and checked against the largest peaks measured on
// random bytes, text and inputs made to fill the tables fastest (bench/worst_memory.sh): every
// peak lies below, by 1 to 2% on the worst inputs of the wide modes.
std::uint64_t encoder_memory(std::uint32_t block_size) {
    const std::uint64_t n = block_size;
    if (n <= kNarrowBlockLimit)
        return narrow_tables(n);
    // The run-wide root table (256 contexts x 65536 keys x 4 bytes); 8 bytes per node, at most
    // (n + 2^24) / 2 nodes; the child table sized for the last block's nodes x 9/8 at 65% load
    // (0.866 (n + 2^24) slots, 6.93 bytes per byte) and grown to at most 0.84 n slots, the old
    // pages given back as the new fill: under 11 bytes per byte of n + 2^24.
    return 64 * kMiB + 11 * (n + kNarrowBlockLimit) + 2 * kHugePage;
}

std::uint64_t decoder_memory(std::uint32_t block_size) {
    const std::uint64_t n = block_size;
    const std::uint64_t fixed = in_pages(n + DecoderState::kBlockSlack) + kIoBuffer + kProcess + 2 * kHugePage;
    // Up to 1 MiB, compact records: 5 bytes each, in doubling arrays whose old copies are kept for
    // reuse (at most 4 times the records).
    if (n <= (std::uint64_t{1} << 20))
        return fixed + 20 * n;
    // Linked records, one per token and so at most n in any stream (a hand-made one included): 8
    // bytes each, in pieces that double (at most twice the records), and the newest piece of each
    // of the 256 contexts resident up to its current 2 MiB page; split pieces (blocks of 8 to 64
    // MiB) also a bit a record, in bitmaps that double as well (n / 4 bytes at most).
    const std::uint64_t flags = DecoderState::may_split(block_size) ? n / 4 : 0;
    // Records in rows shared by all contexts (blocks above kShareAbove, data that hardly repeats):
    // the rows written hold at most 2080 / 256 bytes a record, and the fences' margins.
    const std::uint64_t shared = n > DecoderState::kShareAbove ? DecoderState::shared_excess(block_size) : 0;
    return fixed + std::min(16 * n, 8 * n + 256 * kHugePage) + flags + shared;
}

std::uint64_t compress_memory(std::uint32_t block_size, std::size_t lanes, std::size_t slots) {
    const std::uint64_t block = in_pages(std::uint64_t{block_size} + EncoderState::kBlockSlack);
    const std::uint64_t encoder = encoder_memory(block_size);
    // One lane codes in place: one block, one encoder. More lanes each have an encoder, and every
    // slot holds a block and room for its coded stream, reserved at its worst so that it never
    // grows by copying.
    if (lanes <= 1)
        return block + encoder + kIoBuffer + kProcess;
    return lanes * encoder + slots * (block + coded_memory(block_size)) + kIoBuffer + kProcess;
}

namespace {

// Bytes of block buffers a parallel run may hold at once; beyond it, fewer blocks go in parallel.
constexpr std::uint64_t kParallelBufferBudget = std::uint64_t{512} << 20;

// One block coded on its own: its tokens start at bit 0 of its own stream, which is later appended
// at whatever bit the previous block ended. The body is the same as coding the blocks in sequence
// into one stream, because no token refers to an earlier block and the bit stream is a plain
// concatenation.
struct BlockJob {
    PageMemory data;  // the filtered block
    std::uint32_t length = 0;
    std::uint64_t index = 0;  // the block's number in the file
    VectorSink coded;
    std::uint64_t coded_bits = 0;
    Status status = Status::ok;
};

void prepare_encoder(EncoderState& encoder, const CompressOptions& options) {
    if (options.link_limit != 0)
        encoder.trie_set_link_limit(options.link_limit);
}

void code_block(EncoderState& encoder, BlockJob& job, const TokenCoding& coding, const CompressOptions& options) {
    if (options.before_coding_block)
        options.before_coding_block(job.index);
    job.coded.bytes.clear();
    BitWriter writer(&job.coded, std::size_t{1} << 16);
    encoder.trie_begin_block(job.length);
    job.status = encoder.encode_block(job.data.data(), job.length, coding, writer);
    // A stopped block keeps every bit it wrote too: the joined stream is rounded down to whole
    // bytes once, at its end, as a sequential run's is. Rounding here as well would lose a byte
    // whenever this block's leftover bits and the join offset add up past eight.
    job.coded_bits = writer.bit_count();
    writer.flush_bits();
}

}  // namespace

namespace {

// Reads the input block by block, in order: classifies the first block (and writes the header),
// then filters each block. The delta filter's state runs from block to block, so this part stays
// sequential whatever codes the blocks.
class BlockReader {
public:
    BlockReader(ByteSource& in, std::uint64_t size, std::uint32_t block_size, const CompressOptions& options,
                const ContentTypeHook& on_content_type, BitWriter& bits, LoopResult& result)
        : in_(in), size_(size), block_size_(block_size), options_(options), on_content_type_(on_content_type),
          bits_(bits), result_(result), extension_(file_extension(options.input_name)) {}

    // True when every block has been read (an empty input still has its one empty block).
    bool done() const { return started_ && offset_ >= size_; }

    // Reads the next block into job; false, with the status set, when the input ends early.
    bool next(BlockJob& job) {
        const std::uint32_t length = next_length();
        make_room(job);
        const std::size_t got = read_fully(in_, job.data.data(), length);
        result_.bytes_in += got;
        if (got != length) {
            result_.status = LoopStatus::short_input;
            return false;
        }
        take(job, length);
        return true;
    }

    // The length of the next block.
    std::uint32_t next_length() const {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size_, size_ - offset_));
    }

    // Gives job a buffer that holds a block.
    void make_room(BlockJob& job) const {
        if (job.data.size() < std::size_t{next_length()} + EncoderState::kBlockSlack)
            job.data.allocate(std::size_t{block_size_} + EncoderState::kBlockSlack);
    }

    // The next block, whose `length` bytes the caller has placed in job's buffer: classified if it
    // is the first (the header then goes out), and filtered.
    void take(BlockJob& job, const std::uint32_t length) {
        started_ = true;
        job.length = length;
        job.index = blocks_read_++;
        if (!delta_) {
            result_.content_type = options_.content_type >= 0 ? static_cast<std::uint8_t>(options_.content_type)
                                                               : classify_content(job.data.data(), length, extension_);
            profile_ = kContentTypes[result_.content_type].profile;
            delta_ = std::make_unique<DeltaState>(profile_.delta_stride);
            if (on_content_type_)
                on_content_type_(result_.content_type);
            if (options_.on_progress)
                options_.on_progress(0, size_);
            const StreamHeader header{size_, result_.content_type, static_cast<std::uint32_t>(options_.mode)};
            for (const std::uint8_t b : header_bytes(header))
                bits_.put_bits(b, 8);
        }
        if (profile_.filter == Filter::call_address)
            call_address_transform(job.data.data(), length, Direction::encode);
        else if (profile_.filter != Filter::none && length != 0)
            delta_encode(*delta_, job.data.data(), length);
        offset_ += length;
    }

    TokenCoding coding() const { return token_coding(profile_); }
    std::uint32_t block_size() const { return block_size_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t offset() const { return offset_; }

private:
    ByteSource& in_;
    const std::uint64_t size_;
    const std::uint32_t block_size_;
    const CompressOptions& options_;
    const ContentTypeHook& on_content_type_;
    BitWriter& bits_;
    LoopResult& result_;
    const std::string extension_;
    CodingProfile profile_;
    std::unique_ptr<DeltaState> delta_;  // made with the profile, on the first block
    std::uint64_t offset_ = 0;
    std::uint64_t blocks_read_ = 0;
    bool started_ = false;
};

// Blocks coded by up to `lanes` worker threads while this thread reads ahead and joins the coded
// blocks in order. Up to `slots` blocks are in flight: read, waiting, being coded, or waiting to be
// joined. Whatever leaves this function, a failed read or write on this thread included, the
// workers are told to stop and joined first: a std::thread still joinable when destroyed ends the
// process.
void compress_in_parallel(BlockReader& reader, BitWriter& bits, LoopResult& result, const CompressOptions& options,
                          std::size_t lanes, std::size_t slot_count) {
    enum class SlotState { free, queued, done };
    std::vector<BlockJob> slots(slot_count);
    // Room for a coded block at its worst, so that a stream never grows by copying itself (the
    // memory budget counts on it). Only the pages written become resident.
    for (BlockJob& job : slots)
        job.coded.bytes.reserve(static_cast<std::size_t>(coded_memory(reader.block_size())));
    std::vector<SlotState> state(slot_count, SlotState::free);
    std::mutex lock;
    std::condition_variable work_ready, work_done;
    std::uint64_t queued = 0;  // blocks read so far
    std::uint64_t taken = 0;   // blocks a coder has started on
    bool stopping = false;
    std::exception_ptr failure;

    // The first block fixes the coding profile; the workers start after it.
    if (!reader.next(slots[0]))
        return;
    state[0] = SlotState::queued;
    queued = 1;
    const TokenCoding coding = reader.coding();

    const auto work = [&]() {
        std::unique_lock<std::mutex> hold(lock);
        try {
            EncoderState encoder;  // each worker's own tables, reused block after block
            prepare_encoder(encoder, options);
            for (;;) {
                work_ready.wait(hold, [&] { return stopping || taken < queued; });
                if (stopping)
                    return;
                const std::size_t slot = taken++ % slot_count;
                hold.unlock();
                code_block(encoder, slots[slot], coding, options);
                hold.lock();
                state[slot] = SlotState::done;
                work_done.notify_all();
            }
        } catch (...) {
            if (!hold.owns_lock())
                hold.lock();
            if (!failure)
                failure = std::current_exception();
            stopping = true;
            work_done.notify_all();
            work_ready.notify_all();
        }
    };

    // Stops and joins the workers on every way out of this function.
    struct Crew {
        std::vector<std::thread> threads;
        std::mutex& lock;
        bool& stopping;
        std::condition_variable& work_ready;
        ~Crew() {
            {
                const std::lock_guard<std::mutex> hold(lock);
                stopping = true;
            }
            work_ready.notify_all();
            for (std::thread& t : threads)
                t.join();
        }
    };
    {
        Crew crew{{}, lock, stopping, work_ready};
        crew.threads.reserve(lanes);
        // A thread that cannot start (a process limit, little address space) leaves fewer lanes; with
        // none at all this thread codes every block itself.
        for (std::size_t i = 0; i < lanes; ++i) {
            try {
                crew.threads.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        std::unique_ptr<EncoderState> own_encoder;  // only when no worker could start

        std::uint64_t joined = 0;
        while (result.status == LoopStatus::ok) {
            // Keep every slot busy: read ahead while there is room.
            while (!reader.done() && queued - joined < slot_count) {
                BlockJob& job = slots[queued % slot_count];
                if (!reader.next(job))
                    break;
                const std::lock_guard<std::mutex> hold(lock);
                state[queued % slot_count] = SlotState::queued;
                ++queued;
                work_ready.notify_one();
            }
            if (result.status != LoopStatus::ok || joined == queued)
                break;
            // Join the oldest block as soon as it is coded.
            const std::size_t slot = joined % slot_count;
            if (crew.threads.empty()) {
                if (!own_encoder) {
                    own_encoder = std::make_unique<EncoderState>();
                    prepare_encoder(*own_encoder, options);
                }
                code_block(*own_encoder, slots[slot], coding, options);
                ++taken;
            } else {
                std::unique_lock<std::mutex> hold(lock);
                work_done.wait(hold, [&] { return state[slot] == SlotState::done || failure; });
                if (failure)
                    break;
            }
            bits.put_stream(slots[slot].coded.bytes.data(), slots[slot].coded_bits);
            result.status = from_codec(slots[slot].status);
            if (options.on_progress && result.status == LoopStatus::ok)
                options.on_progress(std::min<std::uint64_t>((joined + 1) * reader.block_size(), reader.size()),
                                    reader.size());
            {
                const std::lock_guard<std::mutex> hold(lock);
                state[slot] = SlotState::free;
            }
            ++joined;
        }
    }  // the workers are joined here, so nothing writes `failure` any more
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

LoopResult compress_stream(ByteSource& in, const std::uint64_t size, ByteSink& out_sink,
                           const CompressOptions& options, const ContentTypeHook& on_content_type) {
    LoopResult result;
    result.uncompressed_size = size;
    result.mode = static_cast<std::uint32_t>(options.mode);
    CountingSink out(out_sink);
    // A small input's output buffer no larger than the input (see kSmallInput); output that
    // outgrows it (an input that does not compress) drains once more.
    BitWriter bits(&out, size < kSmallInput ? static_cast<std::size_t>(std::max<std::uint64_t>(size, 4096)) : std::size_t{1} << 18);

    const std::uint32_t block_size = block_size_for(options.mode, size);
    const std::uint64_t block_count = block_size == 0 ? 1 : (size + block_size - 1) / block_size;
    // Blocks in memory at once, within the budget; two lanes need at least three.
    const std::uint64_t max_slots =
        std::max<std::uint64_t>(2, kParallelBufferBudget / std::max<std::uint32_t>(block_size, 1));
    const unsigned threads = options.threads != 0 ? options.threads : platform::usable_cpus();
    auto lanes = static_cast<std::size_t>(std::min<std::uint64_t>({threads, block_count, max_slots - 1}));
    const auto slots_for = [&](std::size_t n) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(2 * n, max_slots));
    };
    if (options.memory_budget != 0) {
        const auto need = [&](std::size_t n) { return compress_memory(block_size, n, slots_for(n)); };
        while (lanes > 1 && need(lanes) > options.memory_budget)
            --lanes;
        if (need(1) > options.memory_budget)
            throw std::bad_alloc();
    }

    BlockReader reader(in, size, block_size, options, on_content_type, bits, result);
    if (lanes <= 1) {
        // One lane: code each block straight into the output stream, with no copy.
        EncoderState encoder;
        prepare_encoder(encoder, options);
        BlockJob job;
        do {
            if (!reader.next(job))
                break;
            if (options.before_coding_block)
                options.before_coding_block(job.index);
            encoder.trie_begin_block(job.length);
            result.status = from_codec(encoder.encode_block(job.data.data(), job.length, reader.coding(), bits));
            if (options.on_progress && result.status == LoopStatus::ok)
                options.on_progress(reader.offset(), reader.size());
        } while (result.status == LoopStatus::ok && !reader.done());
    } else {
        compress_in_parallel(reader, bits, result, options, lanes, slots_for(lanes));
    }
    // A stopped run keeps the whole bytes it has coded; a completed one gets its last byte.
    if (result.status == LoopStatus::ok)
        bits.flush_bits();
    else
        bits.drain_whole_bytes();
    result.bytes_out = out.count;
    return result;
}

namespace {

// The writing thread of a restore: takes the decoded blocks one at a time, in order, undoes their
// filter and writes them. Whatever ends the restore, the thread is stopped and joined before the
// writer is gone; a failure on it (a write error, say) is raised again on the restoring thread at
// its next hand_over or wait.
class BlockWriter {
public:
    // Null when the thread cannot start (a process limit): the restore then writes itself.
    static std::unique_ptr<BlockWriter> start(const CodingProfile& profile, DeltaState& delta, ByteSink& out) {
        auto writer = std::unique_ptr<BlockWriter>(new BlockWriter(profile, delta, out));
        try {
            writer->thread_ = std::thread([w = writer.get()] { w->run(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return writer;
    }

    ~BlockWriter() {
        // No thread when it could not start (see start): joining that one would throw.
        if (!thread_.joinable())
            return;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Once the block before has gone out, gives the thread this one; its buffer stays untouched
    // until the next hand_over or wait returns.
    void hand_over(std::uint8_t* data, std::uint32_t length) {
        std::unique_lock<std::mutex> hold(lock_);
        settle(hold);
        data_ = data;
        length_ = length;
        changed_.notify_all();
    }

    // Returns once every block handed over has gone out.
    void wait() {
        std::unique_lock<std::mutex> hold(lock_);
        settle(hold);
    }

private:
    BlockWriter(const CodingProfile& profile, DeltaState& delta, ByteSink& out)
        : profile_(profile), delta_(delta), out_(out) {}

    void settle(std::unique_lock<std::mutex>& hold) {
        changed_.wait(hold, [&] { return data_ == nullptr || failure_; });
        if (failure_)
            std::rethrow_exception(failure_);
    }

    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return stopping_ || data_ != nullptr; });
            if (stopping_)
                return;
            std::uint8_t* const data = data_;
            const std::uint32_t length = length_;
            hold.unlock();
            try {
                undo_filter(profile_, delta_, data, length);
                out_.write(data, length);
            } catch (...) {
                hold.lock();
                failure_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            hold.lock();
            data_ = nullptr;
            changed_.notify_all();
        }
    }

    const CodingProfile& profile_;
    DeltaState& delta_;
    ByteSink& out_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint8_t* data_ = nullptr;  // the block being written, or null
    std::uint32_t length_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace

LoopResult decompress_stream(ByteSource& in, ByteSink& out_sink, const ContentTypeHook& on_content_type,
                             const ProgressHook& on_progress, const std::uint64_t memory_budget,
                             const unsigned threads) {
    LoopResult result;
    CountingSink out(out_sink);
    BitReader bits(&in);

    std::array<std::uint8_t, kHeaderSize> raw{};
    for (std::uint8_t& b : raw) {
        // Read no further than the header needs: the stream may be all there is for now.
        BitCursor c = bits.cursor();
        for (;;) {
            BitCursor attempt = c;
            bits.refill_lazy(attempt);
            b = static_cast<std::uint8_t>(attempt.get_bits(8));
            if (!attempt.overran() || !bits.more_may_come()) {
                c = attempt;
                break;
            }
            bits.fetch(c);
        }
        bits.set_cursor(c);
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
    // The claimed size is not checked until the body has been decoded; a claim can only ask for
    // a larger block, up to the mode's, which the budget then weighs.
    if (memory_budget != 0 && decoder_memory(block_size) > memory_budget)
        throw std::bad_alloc();
    if (on_content_type)
        on_content_type(header.content_type);
    if (on_progress)
        on_progress(0, size);
    // The block buffer is bounded by the mode, whatever size the header claims.
    // Page memory is mapped, not written: a header may claim a large block that a short body never
    // fills, and untouched pages cost nothing.
    const std::size_t buffer_bytes = std::size_t{block_size} + DecoderState::kBlockSlack;
    const PageMemory block(buffer_bytes);
    auto decoder = std::make_unique<DecoderState>();
    decoder->table_begin_run();
    DeltaState delta(profile.delta_stride);

    // With a second CPU, a decoded block is copied aside and its last steps (undoing the filter,
    // the write) run on a thread of their own while the next block is decoded: the write took a
    // third of the time of a restore at mode 1 (AMD EPYC, into tmpfs). The copy costs less than it
    // saves: decoding straight into a buffer that the writing core had just read, turn about with
    // a second one, made the decoding itself 13% slower (every line written had to be taken back
    // from that core). Only where the file has several blocks and a budget holds the copy; else,
    // or when no thread can start, all on this thread.
    const std::uint64_t block_count = block_size == 0 ? 1 : (size + block_size - 1) / block_size;
    const unsigned cpus = threads != 0 ? threads : platform::usable_cpus();
    PageMemory aside;
    std::unique_ptr<BlockWriter> writer;
    if (cpus > 1 && block_count > 1 &&
        (memory_budget == 0 || decoder_memory(block_size) + in_pages(buffer_bytes) <= memory_budget)) {
        // The copy's buffer is an extra that the restore can do without: where it does not fit
        // (an address-space limit the budget does not see), this thread writes.
        try {
            aside.allocate(buffer_bytes);
            writer = BlockWriter::start(profile, delta, out);
        } catch (const std::bad_alloc&) {
            aside.release();
        }
    }
    // With the writer, a block's progress is told once it has gone out: when the next one is
    // handed over, or at the end.
    std::uint64_t reported = 0;
    const auto report_written = [&](std::uint64_t done) {
        if (on_progress && done != reported)
            on_progress(done, size);
        reported = done;
    };

    std::uint64_t offset = 0;
    do {
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, size - offset));
        decoder->table_begin_block();
        std::uint32_t decoded = 0;
        const Status s = decoder->decode_block(block.data(), length, token_coding(profile), bits, decoded);
        if (s != Status::ok) {
            // Every block before this one goes out first; without a filter, so does every good byte
            // of this one.
            if (writer) {
                writer->wait();
                report_written(offset);
            }
            if (profile.filter == Filter::none)
                out.write(block.data(), decoded);
            result.status = from_codec(s);
            break;
        }
        if (writer) {
            writer->wait();  // the block before has gone out, and the copy is free
            std::memcpy(aside.data(), block.data(), length);
            writer->hand_over(aside.data(), length);
            report_written(offset);
        } else {
            undo_filter(profile, delta, block.data(), length);
            out.write(block.data(), length);
            if (on_progress)
                on_progress(offset + length, size);
        }
        offset += length;
    } while (offset < size);
    if (writer) {
        writer->wait();
        if (result.status == LoopStatus::ok)
            report_written(offset);
    }
    result.bytes_in = bits.bytes_consumed();
    result.bytes_out = out.count;
    return result;
}

namespace {

// Copies what fits of from[sent, size) into out[out_pos, out_size) and moves both; true once all
// of it has gone.
bool hand_out(const std::uint8_t* from, std::size_t size, std::size_t& sent, std::uint8_t* out,
              std::size_t out_size, std::size_t& out_pos, LoopResult& result) {
    const std::size_t n = std::min(size - sent, out_size - out_pos);
    if (n != 0)
        std::memcpy(out + out_pos, from + sent, n);
    sent += n;
    out_pos += n;
    result.bytes_out += n;
    return sent == size;
}

// Takes up to `want` bytes of in[in_pos, in_size) into to; returns how many.
std::size_t take_in(std::uint8_t* to, std::size_t want, const std::uint8_t* in, std::size_t in_size,
                    std::size_t& in_pos) {
    const std::size_t n = std::min(want, in_size - in_pos);
    if (n != 0)
        std::memcpy(to, in + in_pos, n);
    in_pos += n;
    return n;
}

// The caller's bytes gather in the block buffer until a block is whole (or the last, short one);
// it is then coded on the spot, through the one bit writer of the stream, whose whole bytes wait
// in `coded_` for room in the caller's buffer. The same blocks, classification and bit stream as
// compress_stream with one lane, so the same bytes.
class PushCompression final : public PushLoop {
public:
    PushCompression(const CompressOptions& options, const std::uint64_t size, const ContentTypeHook& on_content_type)
        : name_(options.input_name), options_(own_options(options, name_)), on_content_type_(on_content_type),
          bits_(&coded_, std::size_t{1} << 16),
          reader_(no_source_, size, block_size_for(options.mode, size), options_, on_content_type_, bits_, result_) {
        // Room for a coded block at its worst, as the memory budget counts it: a vector that grew
        // by doubling would hold two copies for a while.
        coded_.bytes.reserve(static_cast<std::size_t>(coded_memory(reader_.block_size())));
        result_.uncompressed_size = size;
        result_.mode = static_cast<std::uint32_t>(options.mode);
        prepare_encoder(encoder_, options_);
    }

    bool step(const std::uint8_t* in, const std::size_t in_size, std::size_t& in_pos, std::uint8_t* out,
              const std::size_t out_size, std::size_t& out_pos) override {
        for (;;) {
            if (!hand_out(coded_.bytes.data(), coded_.bytes.size(), sent_, out, out_size, out_pos, result_))
                return false;
            coded_.bytes.clear();
            sent_ = 0;
            if (stop_ != LoopStatus::ok) {
                result_.status = stop_;
                return false;
            }
            if (flushed_)
                return true;
            if (reader_.done()) {
                bits_.flush_bits();
                flushed_ = true;
                continue;
            }
            const std::uint32_t length = reader_.next_length();
            if (filled_ == 0)
                reader_.make_room(job_);
            const std::size_t got = take_in(job_.data.data() + filled_, length - filled_, in, in_size, in_pos);
            filled_ += static_cast<std::uint32_t>(got);
            result_.bytes_in += got;
            if (filled_ < length)
                return false;
            filled_ = 0;
            reader_.take(job_, length);
            if (options_.before_coding_block)
                options_.before_coding_block(job_.index);
            encoder_.trie_begin_block(length);
            stop_ = from_codec(encoder_.encode_block(job_.data.data(), length, reader_.coding(), bits_));
            // The whole bytes go out; the bits of a last partial byte wait for the next block. A
            // stopped stream keeps its whole bytes, as compress_stream's does.
            bits_.drain_whole_bytes();
        }
    }

private:
    // The caller's options, with the name held here and no progress hook.
    static CompressOptions own_options(const CompressOptions& options, const std::string& name) {
        CompressOptions own = options;
        own.input_name = name;
        own.on_progress = {};
        return own;
    }

    std::string name_;
    CompressOptions options_;
    ContentTypeHook on_content_type_;
    SpanSource no_source_{nullptr, 0};  // the reader's source, never read: blocks come from step()
    VectorSink coded_;
    std::size_t sent_ = 0;  // bytes of coded_ handed out
    BitWriter bits_;
    BlockReader reader_;
    EncoderState encoder_;
    BlockJob job_;
    std::uint32_t filled_ = 0;  // bytes of the next block in job_ so far
    LoopStatus stop_ = LoopStatus::ok;
    bool flushed_ = false;
};

// The header gathers first; then each block is decoded as far as the caller's bytes go, the
// decoder stopping at the start of the token that ran short and going on from it at the next
// step. Bytes go out as soon as they are final: as they are decoded without a filter, else once
// the block is whole and unfiltered. Whatever the chunking, the same bytes and the same outcome
// as decompress_stream.
class PushRestore final : public PushLoop {
public:
    PushRestore(const ContentTypeHook& on_content_type, const std::uint64_t memory_budget)
        : on_content_type_(on_content_type), memory_budget_(memory_budget) {}

    bool step(const std::uint8_t* in, const std::size_t in_size, std::size_t& in_pos, std::uint8_t* out,
              const std::size_t out_size, std::size_t& out_pos) override {
        if (decoder_ == nullptr) {
            const std::size_t got = take_in(raw_.data() + raw_size_, kHeaderSize - raw_size_, in, in_size, in_pos);
            raw_size_ += got;
            result_.bytes_in += got;
            if (raw_size_ < kHeaderSize || !begin_body())
                return false;
        }
        for (;;) {
            if (!hand_out(block_.data(), ready_, sent_, out, out_size, out_pos, result_))
                return false;
            if (stop_ != LoopStatus::ok) {
                result_.status = stop_;
                return false;
            }
            if (block_done_) {
                offset_ += length_;
                if (offset_ >= size_)
                    return true;
                open_block();
            }
            bits_.feed(in + in_pos, in_size - in_pos);
            std::uint32_t decoded = 0;
            const TokenCoding coding = token_coding(profile_);
            const Status s = block_started_ ? decoder_->resume_block(block_.data(), length_, coding, bits_, decoded)
                                            : decoder_->decode_block(block_.data(), length_, coding, bits_, decoded);
            block_started_ = true;
            const std::size_t taken = bits_.settle(s == Status::need_input);
            in_pos += taken;
            body_taken_ += taken;
            result_.bytes_in = kHeaderSize + body_taken_ - bits_.held_bytes();
            if (s == Status::ok) {
                undo_filter(profile_, *delta_, block_.data(), length_);
                ready_ = length_;
                block_done_ = true;
                continue;
            }
            // Without a filter the bytes before the token that stopped the block are final.
            if (profile_.filter == Filter::none)
                ready_ = decoded;
            if (s == Status::need_input) {
                hand_out(block_.data(), ready_, sent_, out, out_size, out_pos, result_);
                return false;
            }
            stop_ = from_codec(s);
        }
    }

private:
    // The header is in: checks it and sets up the run. False when it is refused.
    bool begin_body() {
        const StreamHeader header = parse_header(raw_);
        result_.uncompressed_size = header.uncompressed_size;
        result_.content_type = header.content_type;
        result_.mode = header.mode;
        if (header.mode < kMinMode || header.mode > kMaxMode) {
            result_.status = LoopStatus::bad_mode;
            return false;
        }
        if (header.content_type >= kContentTypeCount) {
            result_.status = LoopStatus::bad_content_type;
            return false;
        }
        size_ = header.uncompressed_size;
        block_size_ = block_size_for(static_cast<int>(header.mode), size_);
        profile_ = kContentTypes[header.content_type].profile;
        if (memory_budget_ != 0 && decoder_memory(block_size_) > memory_budget_)
            throw std::bad_alloc();
        if (on_content_type_)
            on_content_type_(header.content_type);
        block_.allocate(std::size_t{block_size_} + DecoderState::kBlockSlack);
        delta_ = std::make_unique<DeltaState>(profile_.delta_stride);
        auto decoder = std::make_unique<DecoderState>();
        decoder->table_begin_run();
        decoder_ = std::move(decoder);
        open_block();
        return true;
    }

    void open_block() {
        length_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size_, size_ - offset_));
        decoder_->table_begin_block();
        block_started_ = false;
        block_done_ = false;
        ready_ = 0;
        sent_ = 0;
    }

    ContentTypeHook on_content_type_;
    const std::uint64_t memory_budget_;
    std::array<std::uint8_t, kHeaderSize> raw_{};
    std::size_t raw_size_ = 0;
    std::uint64_t size_ = 0;
    std::uint32_t block_size_ = 0;
    CodingProfile profile_;
    PageMemory block_;
    std::unique_ptr<DeltaState> delta_;
    std::unique_ptr<DecoderState> decoder_;  // made once the header is in
    BitReader bits_;                         // reads the caller's buffers
    std::uint64_t body_taken_ = 0;           // bytes of the body taken from them, net of those given back
    std::uint64_t offset_ = 0;               // where the block starts in the restored file
    std::uint32_t length_ = 0;
    bool block_started_ = false;  // decode_block has run on it: resume_block goes on
    bool block_done_ = false;     // decoded and unfiltered
    std::size_t ready_ = 0;       // bytes of the block that are final
    std::size_t sent_ = 0;        // of them, handed out
    LoopStatus stop_ = LoopStatus::ok;  // a failure, reported once the bytes before it are out
};

}  // namespace

std::unique_ptr<PushLoop> push_compress(const CompressOptions& options, const std::uint64_t size,
                                        const ContentTypeHook& on_content_type) {
    const std::uint32_t block_size = block_size_for(options.mode, size);
    // One lane, and the coded block beside it until it has gone out.
    if (options.memory_budget != 0 &&
        compress_memory(block_size, 1, 1) + coded_memory(block_size) > options.memory_budget)
        throw std::bad_alloc();
    return std::make_unique<PushCompression>(options, size, on_content_type);
}

std::unique_ptr<PushLoop> push_restore(const ContentTypeHook& on_content_type, const std::uint64_t memory_budget) {
    return std::make_unique<PushRestore>(on_content_type, memory_budget);
}

}  // namespace qvr
