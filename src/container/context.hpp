// context.hpp - what a qvr_context holds: the caller's settings and the last call's outcome
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <exception>
#include <new>
#include <string>

#include "../../include/qvr.h"
#include "block_loops.hpp"
#include "file_io.hpp"

struct qvr_context {
    // Settings, kept from call to call.
    int mode = 1;
    std::string name;
    int content_type = QVR_CONTENT_TYPE_DETECT;
    unsigned threads = 0;
    std::uint64_t memory_budget = 0;
    qvr_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    qvr_output_fn output_watch = nullptr;
    void* output_watch_user = nullptr;
    // Test seam: see CompressOptions::before_coding_block.
    std::function<void(std::uint64_t)> before_coding_block;
    // Test seam: called by a file call after the output's name has been checked and before it is
    // opened, so that a test can switch the name at that moment.
    std::function<void()> before_output_open;
    // Test seam: see CompressOptions::link_limit.
    std::uint32_t link_limit = 0;

    // Set while a call runs: a second call made meanwhile, from another thread, is refused before
    // it touches anything (see qvr::CallClaim).
    std::atomic<bool> busy{false};

    // A push stream in progress (qvr_compress_begin, qvr_decompress_begin), null when none; it
    // holds the stream's memory and its results so far.
    std::unique_ptr<qvr::PushLoop> push;
    bool push_compresses = false;  // the direction of `push`, or of the last push stream
    // The last push stream ended whole: its next call says so again, touching nothing.
    bool push_ended = false;

    // The last call's outcome.
    qvr_status status = QVR_OK;
    std::string message;
    qvr::LoopResult result;
    bool type_known = false;
    bool compressed = false;  // the last call compressed
};

namespace qvr {

// The progress callback asked to stop; thrown from the loops' hooks and caught by the call.
struct StopRequested {};

// A memory-to-memory call's result did not fit the caller's buffer.
struct OutputTooSmall {};

// Claims the context for one call; a call that finds it claimed already returns
// QVR_ERROR_ARGUMENT at once and leaves the context to the call that holds it, whose state and
// message it must not touch. One context serves one call at a time; this makes a caller's race a
// refusal instead of a corrupted heap.
class CallClaim {
public:
    explicit CallClaim(qvr_context* ctx)
        : ctx_(ctx != nullptr && !ctx->busy.exchange(true, std::memory_order_acquire) ? ctx : nullptr) {}
    ~CallClaim() {
        if (ctx_ != nullptr)
            ctx_->busy.store(false, std::memory_order_release);
    }
    CallClaim(const CallClaim&) = delete;
    CallClaim& operator=(const CallClaim&) = delete;
    // False for a null context or one that another call holds.
    explicit operator bool() const { return ctx_ != nullptr; }

private:
    qvr_context* ctx_;
};

// Stores a failure and returns its status.
qvr_status fail(qvr_context& ctx, qvr_status status, std::string message);

// Runs one call's body (which returns its status), turns whatever it throws into the context's
// status and message, and returns the status: nothing thrown may cross the C interface.
// `subject` names what a failed allocation is reported against.
template <class Body>
qvr_status run_call(qvr_context& ctx, const std::string& subject, Body&& body) {
    try {
        return body();
    } catch (const IoError& e) {
        return fail(ctx, e.kind == IoError::Kind::read ? QVR_ERROR_READ : QVR_ERROR_WRITE, e.what());
    } catch (const StopRequested&) {
        return fail(ctx, QVR_ERROR_STOPPED, subject + ": stopped by the progress callback");
    } catch (const OutputTooSmall&) {
        return fail(ctx, QVR_ERROR_OUTPUT_TOO_SMALL, subject + ": the output does not fit the buffer given");
    } catch (const std::bad_alloc&) {
        return fail(ctx, QVR_ERROR_OUT_OF_MEMORY, subject + ": out of memory");
    } catch (const std::exception& e) {
        // A thread or lock the system would not give (std::system_error): resources ran out.
        return fail(ctx, QVR_ERROR_OUT_OF_MEMORY, subject + ": " + e.what());
    }
}

// The loop options of the context's settings; the hooks report to ctx.
CompressOptions compress_options(qvr_context& ctx, std::string_view input_name);
ContentTypeHook content_type_hook(qvr_context& ctx);
ProgressHook progress_hook(qvr_context& ctx);

// Sets the context's status and message from a loop's result; `subject` names the input.
qvr_status finish_loop(qvr_context& ctx, const LoopResult& result, const std::string& subject);

// File to file, as qvr_compress_file and qvr_decompress_file.
qvr_status run_file_job(qvr_context& ctx, bool compress, const char* in_path, const char* out_path);

}  // namespace qvr
