// api.cpp - the C interface: contexts, settings, results, memory and callback streams
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "../../include/qvr.h"
#include "../classify/profile.hpp"
#include "context.hpp"
#include "stream_header.hpp"

namespace qvr {

qvr_status fail(qvr_context& ctx, qvr_status status, std::string message) {
    ctx.status = status;
    ctx.message = std::move(message);
    return status;
}

CompressOptions compress_options(qvr_context& ctx, std::string_view input_name) {
    CompressOptions options;
    options.mode = ctx.mode;
    options.input_name = input_name;
    options.threads = ctx.threads;
    options.content_type = ctx.content_type;
    options.memory_budget = ctx.memory_budget;
    options.on_progress = progress_hook(ctx);
    options.before_coding_block = ctx.before_coding_block;
    options.link_limit = ctx.link_limit;
    return options;
}

ContentTypeHook content_type_hook(qvr_context& ctx) {
    return [&ctx](std::uint8_t type) {
        ctx.result.content_type = type;
        ctx.type_known = true;
    };
}

ProgressHook progress_hook(qvr_context& ctx) {
    if (ctx.progress == nullptr)
        return {};
    return [&ctx](std::uint64_t done, std::uint64_t total) {
        if (ctx.progress(ctx.progress_user, done, total) != 0)
            throw StopRequested();
    };
}

namespace {

qvr_status status_of(LoopStatus status) {
    switch (status) {
    case LoopStatus::ok: return QVR_OK;
    case LoopStatus::no_memory: return QVR_ERROR_NO_MEMORY;
    case LoopStatus::short_header:
    case LoopStatus::bad_mode:
    case LoopStatus::bad_content_type: return QVR_ERROR_NOT_COMPRESSED;
    case LoopStatus::truncated_body: return QVR_ERROR_TRUNCATED;
    case LoopStatus::missing_phrase:
    case LoopStatus::phrase_overrun: return QVR_ERROR_DAMAGED;
    case LoopStatus::short_input: return QVR_ERROR_INPUT_CHANGED;
    }
    return QVR_ERROR_DAMAGED;
}

}  // namespace

qvr_status finish_loop(qvr_context& ctx, const LoopResult& result, const std::string& subject) {
    const bool known = ctx.type_known;
    ctx.result = result;
    ctx.type_known = known;
    if (result.status == LoopStatus::ok)
        return QVR_OK;
    return fail(ctx, status_of(result.status), subject + ": " + describe(result.status));
}

namespace {

// Starts a call: clears the last outcome.
void begin_call(qvr_context& ctx, bool compress) {
    ctx.compressed = compress;
    ctx.status = QVR_OK;
    ctx.message.clear();
    ctx.result = LoopResult{};
    ctx.type_known = false;
}

// The caller's buffer as a sink that refuses to go past its capacity.
class BufferSink final : public ByteSink {
public:
    BufferSink(std::uint8_t* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
    void write(const std::uint8_t* data, std::size_t size) override {
        if (size > capacity_ - used_)
            throw OutputTooSmall();
        if (size != 0)
            std::memcpy(data_ + used_, data, size);
        used_ += size;
    }
    std::size_t used() const { return used_; }

private:
    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

class CallbackSource final : public ByteSource {
public:
    CallbackSource(qvr_read_fn fn, void* user) : fn_(fn), user_(user) {}
    // What one call gives: insisting on a full buffer would wait on a pipe whose writer has sent
    // the whole stream but stays open, and take more of what follows the stream than it must.
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        const std::ptrdiff_t got = fn_(user_, data, size);
        if (got < 0 || static_cast<std::size_t>(got) > size)
            throw IoError(IoError::Kind::read, "stream", "the read callback failed");
        return static_cast<std::size_t>(got);
    }

private:
    qvr_read_fn fn_;
    void* user_;
};

class CallbackSink final : public ByteSink {
public:
    CallbackSink(qvr_write_fn fn, void* user) : fn_(fn), user_(user) {}
    void write(const std::uint8_t* data, std::size_t size) override {
        if (size != 0 && fn_(user_, data, size) != 0)
            throw IoError(IoError::Kind::write, "stream", "the write callback failed");
    }

private:
    qvr_write_fn fn_;
    void* user_;
};

std::string subject_name(const qvr_context& ctx, const char* fallback) {
    return ctx.name.empty() ? fallback : ctx.name;
}

// Ends the push stream in progress, if any, and gives back its memory.
void end_push(qvr_context& ctx) {
    ctx.push.reset();
    ctx.push_ended = false;
}

qvr_status push_begin(qvr_context* ctx, const bool compress, const std::uint64_t size) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    begin_call(*ctx, compress);
    end_push(*ctx);
    ctx->push_compresses = compress;
    return run_call(*ctx, subject_name(*ctx, "stream"), [&] {
        ctx->push = compress ? push_compress(compress_options(*ctx, ctx->name), size, content_type_hook(*ctx))
                             : push_restore(content_type_hook(*ctx), ctx->memory_budget);
        ctx->result = ctx->push->result();
        return QVR_OK;
    });
}

qvr_status push_next(qvr_context* ctx, const bool compress, qvr_in* in, qvr_out* out, int* ended) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    if (ended != nullptr)
        *ended = 0;
    if (ctx->push == nullptr || ctx->push_compresses != compress) {
        if (ctx->push == nullptr && ctx->push_ended && ctx->push_compresses == compress) {
            if (ended != nullptr)
                *ended = 1;
            return QVR_OK;
        }
        return fail(*ctx, QVR_ERROR_ARGUMENT,
                    compress ? "stream: no compression in progress (qvr_compress_begin starts one)"
                             : "stream: no restore in progress (qvr_decompress_begin starts one)");
    }
    ctx->compressed = compress;
    if (in == nullptr || out == nullptr || (in->src == nullptr && in->size != 0) ||
        (out->dst == nullptr && out->size != 0) || in->pos > in->size || out->pos > out->size) {
        end_push(*ctx);
        return fail(*ctx, QVR_ERROR_ARGUMENT, "stream: a buffer is missing, or its position lies past its end");
    }
    ctx->status = QVR_OK;
    ctx->message.clear();
    const std::string subject = subject_name(*ctx, "stream");
    bool done = false;
    const qvr_status status = run_call(*ctx, subject, [&] {
        // A failure thrown from the step leaves the results of a call that got nowhere.
        ctx->result = LoopResult{};
        done = ctx->push->step(static_cast<const std::uint8_t*>(in->src), in->size, in->pos,
                               static_cast<std::uint8_t*>(out->dst), out->size, out->pos);
        return finish_loop(*ctx, ctx->push->result(), subject);
    });
    if (status != QVR_OK || done)
        end_push(*ctx);
    if (status == QVR_OK && done) {
        ctx->push_ended = true;
        if (ended != nullptr)
            *ended = 1;
    }
    return status;
}

}  // namespace
}  // namespace qvr

using namespace qvr;

extern "C" {

const char* qvr_version_string(void) { return QVR_VERSION_STRING; }
unsigned qvr_version_number(void) { return QVR_VERSION_NUMBER; }

const char* qvr_status_text(qvr_status status) {
    switch (status) {
    case QVR_OK: return "no error";
    case QVR_ERROR_ARGUMENT: return "invalid argument";
    case QVR_ERROR_OPEN_INPUT: return "cannot open the input";
    case QVR_ERROR_OPEN_OUTPUT: return "cannot create the output";
    case QVR_ERROR_SAME_FILE: return "the output is the input";
    case QVR_ERROR_READ: return "read failed";
    case QVR_ERROR_WRITE: return "write failed";
    case QVR_ERROR_INPUT_CHANGED: return "the input ended before its size";
    case QVR_ERROR_NOT_COMPRESSED: return "not a compressed file";
    case QVR_ERROR_TRUNCATED: return "compressed data is truncated";
    case QVR_ERROR_DAMAGED: return "compressed data is damaged";
    case QVR_ERROR_NO_MEMORY: return "no memory";
    case QVR_ERROR_OUT_OF_MEMORY: return "out of memory";
    case QVR_ERROR_OUTPUT_TOO_SMALL: return "the output buffer is too small";
    case QVR_ERROR_STOPPED: return "stopped by the progress callback";
    }
    return "unknown status";
}

const char* qvr_content_type_display_name(int content_type) {
    if (content_type < 0 || content_type >= static_cast<int>(kContentTypeCount))
        return nullptr;
    return kContentTypes[content_type].display_name;
}

const char* qvr_content_type_name(int content_type) {
    const char* display = qvr_content_type_display_name(content_type);
    return display == nullptr ? nullptr : display + 1;
}

qvr_context* qvr_create(void) { return new (std::nothrow) qvr_context; }
void qvr_free(qvr_context* ctx) { delete ctx; }

qvr_status qvr_set_mode(qvr_context* ctx, int mode) {
    const CallClaim claim(ctx);
    if (!claim || mode < kMinMode || mode > kMaxMode)
        return QVR_ERROR_ARGUMENT;
    ctx->mode = mode;
    return QVR_OK;
}

qvr_status qvr_set_name(qvr_context* ctx, const char* name) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    try {
        ctx->name = name != nullptr ? name : "";
    } catch (const std::bad_alloc&) {
        return QVR_ERROR_OUT_OF_MEMORY;
    }
    return QVR_OK;
}

qvr_status qvr_set_content_type(qvr_context* ctx, int content_type) {
    const CallClaim claim(ctx);
    if (!claim || content_type < QVR_CONTENT_TYPE_DETECT || content_type >= QVR_CONTENT_TYPE_COUNT)
        return QVR_ERROR_ARGUMENT;
    ctx->content_type = content_type;
    return QVR_OK;
}

qvr_status qvr_set_threads(qvr_context* ctx, unsigned threads) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    ctx->threads = threads;
    return QVR_OK;
}

qvr_status qvr_set_memory_budget(qvr_context* ctx, uint64_t bytes) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    ctx->memory_budget = bytes;
    return QVR_OK;
}

qvr_status qvr_set_progress(qvr_context* ctx, qvr_progress_fn fn, void* user) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    ctx->progress = fn;
    ctx->progress_user = user;
    return QVR_OK;
}

qvr_status qvr_set_output_watch(qvr_context* ctx, qvr_output_fn fn, void* user) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    ctx->output_watch = fn;
    ctx->output_watch_user = user;
    return QVR_OK;
}

qvr_status qvr_last_status(const qvr_context* ctx) { return ctx != nullptr ? ctx->status : QVR_ERROR_ARGUMENT; }
const char* qvr_message(const qvr_context* ctx) { return ctx != nullptr ? ctx->message.c_str() : ""; }

uint64_t qvr_result_uncompressed_size(const qvr_context* ctx) {
    return ctx != nullptr ? ctx->result.uncompressed_size : 0;
}
int qvr_result_content_type(const qvr_context* ctx) {
    return ctx != nullptr && ctx->type_known ? ctx->result.content_type : -1;
}
uint64_t qvr_result_bytes_in(const qvr_context* ctx) { return ctx != nullptr ? ctx->result.bytes_in : 0; }
uint64_t qvr_result_bytes_out(const qvr_context* ctx) { return ctx != nullptr ? ctx->result.bytes_out : 0; }
uint64_t qvr_result_compressed_size(const qvr_context* ctx) {
    if (ctx == nullptr)
        return 0;
    return ctx->compressed ? ctx->result.bytes_out : ctx->result.bytes_in;
}

qvr_status qvr_compress_file(qvr_context* ctx, const char* in_path, const char* out_path) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    begin_call(*ctx, true);
    if (in_path == nullptr || out_path == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a file name is missing");
    return run_file_job(*ctx, true, in_path, out_path);
}

qvr_status qvr_decompress_file(qvr_context* ctx, const char* in_path, const char* out_path) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    begin_call(*ctx, false);
    if (in_path == nullptr || out_path == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a file name is missing");
    return run_file_job(*ctx, false, in_path, out_path);
}

size_t qvr_compress_bound(uint64_t size, int mode) {
    if (mode < kMinMode || mode > kMaxMode)
        return 0;
    // Every token covers at least one byte and takes at most 2 + floor(log2(256 + b)) bits in a
    // block of b bytes: its alphabet counts 256 literals (or a flag) and fewer phrases than the
    // block has bytes. Tail literals take 8 bits. A whole block's bits are a whole number of bytes
    // (b is a power of two of at least 2^19), so they are counted in bytes: counted in bits, a
    // size near 2^64 would overflow long before its bound passes SIZE_MAX.
    const std::uint64_t block = std::uint64_t{1} << (mode + 18);
    const auto bits_per_byte = [](std::uint64_t b) {
        return std::uint64_t{2} + static_cast<std::uint64_t>(std::bit_width(256 + b) - 1);
    };
    const std::uint64_t whole = size / block;
    const std::uint64_t rest = size % block;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(whole, block / 8 * bits_per_byte(block), &bytes) ||
        __builtin_add_overflow(bytes, kHeaderSize + (rest * bits_per_byte(rest) + 7) / 8, &bytes) ||
        bytes > std::numeric_limits<size_t>::max())
        return 0;
    return static_cast<size_t>(bytes);
}

qvr_status qvr_compress_buffer(qvr_context* ctx, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                               size_t* dst_size) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    begin_call(*ctx, true);
    if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) || dst_size == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a buffer is missing");
    *dst_size = 0;
    const std::string subject = subject_name(*ctx, "memory");
    return run_call(*ctx, subject, [&] {
        SpanSource in(static_cast<const std::uint8_t*>(src), src_size);
        BufferSink out(static_cast<std::uint8_t*>(dst), dst_capacity);
        const LoopResult r =
            compress_stream(in, src_size, out, compress_options(*ctx, ctx->name), content_type_hook(*ctx));
        *dst_size = out.used();
        return finish_loop(*ctx, r, subject);
    });
}

qvr_status qvr_decompress_buffer(qvr_context* ctx, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                 size_t* dst_size) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    begin_call(*ctx, false);
    if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) || dst_size == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a buffer is missing");
    *dst_size = 0;
    const std::string subject = subject_name(*ctx, "memory");
    return run_call(*ctx, subject, [&] {
        qvr_header header{};
        if (qvr_read_header(src, src_size, &header) == QVR_OK && header.uncompressed_size > dst_capacity)
            throw OutputTooSmall();  // refused before any work, not after filling the buffer
        SpanSource in(static_cast<const std::uint8_t*>(src), src_size);
        BufferSink out(static_cast<std::uint8_t*>(dst), dst_capacity);
        // The caller's buffer, written on a second thread where that pays; a callback stream calls
        // the write function on the calling thread only, as it always has.
        const LoopResult r =
            decompress_stream(in, out, content_type_hook(*ctx), progress_hook(*ctx), ctx->memory_budget, ctx->threads);
        *dst_size = out.used();
        return finish_loop(*ctx, r, subject);
    });
}

qvr_status qvr_compress_stream(qvr_context* ctx, uint64_t size, qvr_read_fn read, void* read_user,
                               qvr_write_fn write, void* write_user) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    begin_call(*ctx, true);
    if (read == nullptr || write == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a callback is missing");
    const std::string subject = subject_name(*ctx, "stream");
    return run_call(*ctx, subject, [&] {
        CallbackSource in(read, read_user);
        CallbackSink out(write, write_user);
        const LoopResult r = compress_stream(in, size, out, compress_options(*ctx, ctx->name), content_type_hook(*ctx));
        return finish_loop(*ctx, r, subject);
    });
}

qvr_status qvr_decompress_stream(qvr_context* ctx, qvr_read_fn read, void* read_user, qvr_write_fn write,
                                 void* write_user) {
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    begin_call(*ctx, false);
    if (read == nullptr || write == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a callback is missing");
    const std::string subject = subject_name(*ctx, "stream");
    return run_call(*ctx, subject, [&] {
        CallbackSource in(read, read_user);
        CallbackSink out(write, write_user);
        const LoopResult r = decompress_stream(in, out, content_type_hook(*ctx), progress_hook(*ctx), ctx->memory_budget);
        return finish_loop(*ctx, r, subject);
    });
}

qvr_status qvr_compress_begin(qvr_context* ctx, uint64_t size) { return push_begin(ctx, true, size); }
qvr_status qvr_decompress_begin(qvr_context* ctx) { return push_begin(ctx, false, 0); }

qvr_status qvr_compress_next(qvr_context* ctx, qvr_in* in, qvr_out* out, int* ended) {
    return push_next(ctx, true, in, out, ended);
}
qvr_status qvr_decompress_next(qvr_context* ctx, qvr_in* in, qvr_out* out, int* ended) {
    return push_next(ctx, false, in, out, ended);
}

void qvr_stream_reset(qvr_context* ctx) {
    const CallClaim claim(ctx);
    if (claim)
        end_push(*ctx);
}

qvr_status qvr_read_header(const void* src, size_t src_size, qvr_header* header) {
    if (header == nullptr || (src == nullptr && src_size != 0))
        return QVR_ERROR_ARGUMENT;
    if (src_size < kHeaderSize)
        return QVR_ERROR_NOT_COMPRESSED;
    std::array<std::uint8_t, kHeaderSize> raw{};
    std::memcpy(raw.data(), src, kHeaderSize);
    const StreamHeader h = parse_header(raw);
    if (h.mode < static_cast<std::uint32_t>(kMinMode) || h.mode > static_cast<std::uint32_t>(kMaxMode) ||
        h.content_type >= kContentTypeCount)
        return QVR_ERROR_NOT_COMPRESSED;
    header->uncompressed_size = h.uncompressed_size;
    header->content_type = h.content_type;
    header->content_type_name = qvr_content_type_name(h.content_type);
    header->mode = static_cast<int>(h.mode);
    return QVR_OK;
}

}  // extern "C"
