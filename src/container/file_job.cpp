// file_job.cpp - file to file: opening, spooling pipes, guarding the output, and cleaning up
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../platform/files.hpp"
#include "context.hpp"
#include "stream_header.hpp"

namespace qvr {
namespace {

using platform::FileStatus;
using platform::NativeFile;

// The output of a run. Removed again when the run fails, so that no partial file remains under
// the final name, but only when it is a regular file this run created or truncated and the name
// still leads to it: never a symlink (its target keeps whatever it holds; the link stays), a
// device or a FIFO.
class OutputGuard {
public:
    OutputGuard(qvr_context& ctx, const FileStatus& input) : ctx_(ctx), input_(input) {}
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;

    enum class Opened { ok, failed, same_file };

    // Opens `path` for writing and empties it; on failure error() tells why.
    //
    // The name is opened without truncating it, and the file is emptied through the handle only
    // once the handle has shown that it is not the input. A check of the name before the open
    // would leave a window in which the name could be switched to a link to the input, and a
    // truncating open would then empty the input.
    Opened open(const char* path) {
        path_ = path;
        FileStatus before;
        const bool special = platform::status_of_name(path, true, before) == 0 && before.kind != FileStatus::Kind::regular;
        if (!special) {
            // A regular file opens at once; should the name turn into a FIFO meanwhile, the open
            // fails rather than wait with the signals held.
            const platform::InterruptHold hold(ctx_.output_watch != nullptr);
            error_ = platform::open_for_writing(path, false, file_);
            if (error_ == 0)
                return adopt();
            if (error_ != platform::kWouldWait)
                return Opened::failed;
        }
        error_ = platform::open_for_writing(path, true, file_);  // a FIFO or a device: may wait
        if (error_ != 0)
            return Opened::failed;
        const platform::InterruptHold hold(ctx_.output_watch != nullptr);
        return adopt();
    }

    // The file open() gave; the caller owns it from then on.
    NativeFile file() const { return file_; }
    // Why open() failed: the system's error number.
    int error() const { return error_; }

    // The output is complete, or is to be kept as it is.
    void keep() {
        if (!owned_)
            return;
        const platform::InterruptHold hold(ctx_.output_watch != nullptr);
        owned_ = false;
        if (ctx_.output_watch != nullptr)
            ctx_.output_watch(ctx_.output_watch_user, nullptr);
    }

    ~OutputGuard() {
        if (!owned_)
            return;
        const platform::InterruptHold hold(ctx_.output_watch != nullptr);
        // The name is checked and then removed, and it could be switched in between. That cannot
        // cost data: removing a name never removes the content of a file that has another (a hard
        // link's other names, a symlink's target, the input's own name), and whoever can switch
        // the name can write to its folder, and so remove the name as well.
        FileStatus by_name;
        if (platform::status_of_name(path_, false, by_name) == 0 && by_name.kind == FileStatus::Kind::regular &&
            by_name.same_file(output_))
            platform::remove_name(path_);
        if (ctx_.output_watch != nullptr)
            ctx_.output_watch(ctx_.output_watch_user, nullptr);
    }

private:
    // Takes the open file as the output: refuses the input, empties a regular file, and announces
    // it when the name leads to it directly. Called with the signals held.
    Opened adopt() {
        const auto give_up = [this](Opened why, int error) {
            platform::close_file(file_);
            file_ = platform::kNoFile;
            error_ = error;
            return why;
        };
        FileStatus by_file;
        if (const int error = platform::status_of(file_, by_file); error != 0)
            return give_up(Opened::failed, error);
        if (by_file.kind != FileStatus::Kind::regular)
            return Opened::ok;  // a device or a FIFO: nothing to empty, nothing to remove
        if (by_file.same_file(input_))
            return give_up(Opened::same_file, 0);
        if (by_file.size != 0) {
            if (const int error = platform::make_empty(file_); error != 0)
                return give_up(Opened::failed, error);
        }
        FileStatus by_name;
        if (platform::status_of_name(path_, false, by_name) == 0 && by_name.kind == FileStatus::Kind::regular &&
            by_name.same_file(by_file)) {
            owned_ = true;
            output_ = by_file;
            if (ctx_.output_watch != nullptr)
                ctx_.output_watch(ctx_.output_watch_user, path_);
        }
        return Opened::ok;
    }

    qvr_context& ctx_;
    const FileStatus& input_;
    const char* path_ = nullptr;
    NativeFile file_ = platform::kNoFile;
    int error_ = 0;
    bool owned_ = false;
    FileStatus output_;
};

// Copies an input whose size cannot be known in advance (a pipe, a terminal, a file that reports
// size 0 but has content) into a temporary file, after the `head` bytes already taken from it.
// Returns the new file, positioned at the start; throws IoError.
NativeFile spool_input(InputFile& source, const char* name, const std::uint8_t* head, std::size_t head_size) {
    NativeFile file = platform::kNoFile;
    std::string where;
    if (const int error = platform::create_spool(file, where); error != 0)
        throw IoError(IoError::Kind::read, name,
                      "cannot create a temporary file to hold the input: " + platform::error_text(error));
    OutputFile spool(file, where);
    spool.write(head, head_size);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        const std::size_t got = source.read(buffer.data(), buffer.size());
        if (got == 0)
            break;
        spool.write(buffer.data(), got);
    }
    const NativeFile kept = spool.release();
    if (const int error = platform::rewind(kept); error != 0) {
        platform::close_file(kept);
        throw IoError(IoError::Kind::read, where, "cannot rewind: " + platform::error_text(error));
    }
    return kept;
}

// Opens the input and measures it; for compression, an input of unknown size is spooled first.
// Returns the file (owned by `file`) or the failure's status.
qvr_status open_input(qvr_context& ctx, bool compress, const char* path, std::optional<InputFile>& file,
                      FileStatus& original, std::uint64_t& size) {
    NativeFile opened = platform::kNoFile;
    if (const int error = platform::open_for_reading(path, opened); error != 0)
        return fail(ctx, QVR_ERROR_OPEN_INPUT, std::string(path) + ": " + platform::error_text(error));
    file.emplace(opened, path);
    if (const int error = platform::status_of(opened, original); error != 0)
        return fail(ctx, QVR_ERROR_READ, std::string(path) + ": cannot examine: " + platform::error_text(error));
    if (original.kind == FileStatus::Kind::directory)
        return fail(ctx, QVR_ERROR_READ, std::string(path) + ": is a directory");
    size = original.size;
    if (!compress)
        return QVR_OK;
    // The header needs the size before the first block. A regular file's size is known; but some
    // (in /proc, /sys) report 0 and still have content: one byte tells.
    std::uint8_t probe = 0;
    std::size_t probed = 0;
    if (original.kind == FileStatus::Kind::regular) {
        if (original.size != 0)
            return QVR_OK;
        probed = file->read(&probe, 1);
        if (probed == 0)
            return QVR_OK;
    }
    const NativeFile spooled = spool_input(*file, path, &probe, probed);
    file.emplace(spooled, path);
    FileStatus st;
    if (const int error = platform::status_of(spooled, st); error != 0)
        return fail(ctx, QVR_ERROR_READ, std::string(path) + ": cannot examine the spooled input: " + platform::error_text(error));
    size = st.size;
    return QVR_OK;
}

}  // namespace

qvr_status run_file_job(qvr_context& ctx, const bool compress, const char* in_path, const char* out_path) {
    const platform::WriteSignalBlock quiet_writes;
    return run_call(ctx, compress ? in_path : out_path, [&]() -> qvr_status {
        std::optional<InputFile> input;
        FileStatus in_stat;
        std::uint64_t size = 0;
        if (const qvr_status s = open_input(ctx, compress, in_path, input, in_stat, size); s != QVR_OK)
            return s;
        // Emptying the output would lose the input if it were the input under any name. Asked of
        // the name first, so that the common mistake is refused before anything is opened, and of
        // the opened file again before it is emptied (OutputGuard::open).
        const auto same_file = [&] {
            return fail(ctx, QVR_ERROR_SAME_FILE,
                        std::string(out_path) + ": is the same file as the input " + in_path + "; refusing to overwrite it");
        };
        FileStatus out_stat;
        if (platform::status_of_name(out_path, true, out_stat) == 0 && out_stat.same_file(in_stat) &&
            out_stat.kind == FileStatus::Kind::regular)
            return same_file();

        if (ctx.before_output_open)
            ctx.before_output_open();
        OutputGuard guard(ctx, in_stat);
        switch (guard.open(out_path)) {
        case OutputGuard::Opened::ok: break;
        case OutputGuard::Opened::same_file: return same_file();
        case OutputGuard::Opened::failed:
            return fail(ctx, QVR_ERROR_OPEN_OUTPUT, std::string(out_path) + ": " + platform::error_text(guard.error()));
        }
        OutputFile output(guard.file(), out_path);

        LoopResult result;
        if (compress) {
            result = compress_stream(*input, size, output, compress_options(ctx, in_path), content_type_hook(ctx));
        } else {
            result = decompress_stream(*input, output, content_type_hook(ctx), progress_hook(ctx), ctx.memory_budget,
                                       ctx.threads);
        }
        if (result.status == LoopStatus::no_memory) {
            // The stop keeps whatever was written, as it always has.
            guard.keep();
            output.close();
        } else if (result.status == LoopStatus::ok) {
            output.close();
            guard.keep();
        }
        return finish_loop(ctx, result, in_path);
    });
}

}  // namespace qvr

extern "C" qvr_status qvr_read_header_file(qvr_context* ctx, const char* path, qvr_header* header) {
    using namespace qvr;
    const CallClaim claim(ctx);
    if (!claim)
        return QVR_ERROR_ARGUMENT;
    ctx->status = QVR_OK;
    ctx->message.clear();
    if (path == nullptr || header == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a file name or the header is missing");
    return run_call(*ctx, path, [&]() -> qvr_status {
        NativeFile opened = platform::kNoFile;
        if (const int error = platform::open_for_reading(path, opened); error != 0)
            return fail(*ctx, QVR_ERROR_OPEN_INPUT, std::string(path) + ": " + platform::error_text(error));
        InputFile file(opened, path);
        std::uint8_t raw[kHeaderSize];
        std::size_t got = 0;  // short only at the end of the file
        while (got < kHeaderSize) {
            const std::size_t more = file.read(raw + got, kHeaderSize - got);
            if (more == 0)
                break;
            got += more;
        }
        const qvr_status s = qvr_read_header(raw, got, header);
        if (s == QVR_OK)
            return QVR_OK;
        LoopStatus why = LoopStatus::short_header;
        if (got == kHeaderSize) {
            std::array<std::uint8_t, kHeaderSize> bytes{};
            std::copy_n(raw, kHeaderSize, bytes.begin());
            const StreamHeader h = parse_header(bytes);
            why = h.mode < static_cast<std::uint32_t>(kMinMode) || h.mode > static_cast<std::uint32_t>(kMaxMode)
                      ? LoopStatus::bad_mode
                      : LoopStatus::bad_content_type;
        }
        return fail(*ctx, s, std::string(path) + ": " + describe(why));
    });
}
