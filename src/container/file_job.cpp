// file_job.cpp - file to file: opening, spooling pipes, guarding the output, and cleaning up
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "context.hpp"
#include "stream_header.hpp"

namespace qvr {
namespace {

// Holds SIGINT, SIGTERM and SIGHUP back on this thread for its lifetime, so that a handler that
// removes the announced output never runs between creating the file and announcing it. Only
// around steps that cannot wait: a signal must still be able to end a run stuck in a blocking
// open (a FIFO with no reader).
class SignalHold {
public:
    explicit SignalHold(bool active) : active_(active) {
        if (!active_)
            return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalHold() {
        if (active_)
            pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    bool active_;
    sigset_t saved_{};
};

std::string system_reason(int error) { return std::strerror(error); }

int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The output of a run. Removed again when the run fails, so that no partial file remains under
// the final name, but only when it is a regular file this run created or truncated and the name
// still leads to it: never a symlink (its target keeps whatever it holds; the link stays), a
// device or a FIFO.
class OutputGuard {
public:
    explicit OutputGuard(qvr_context& ctx) : ctx_(ctx) {}
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;

    // Opens `path` for writing; -1 with errno set on failure.
    int open(const char* path) {
        path_ = path;
        struct stat before {};
        const bool special = ::stat(path, &before) == 0 && !S_ISREG(before.st_mode);
        if (special)
            return open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC);  // may wait; nothing to remove
        int fd;
        {
            // A regular file opens at once; should the name turn into a FIFO meanwhile, the
            // non-blocking open fails rather than wait with the signals held.
            const SignalHold hold(ctx_.output_watch != nullptr);
            fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK);
            if (fd >= 0) {
                struct stat by_fd {}, by_name {};
                if (::fstat(fd, &by_fd) == 0 && S_ISREG(by_fd.st_mode) && ::lstat(path, &by_name) == 0 &&
                    S_ISREG(by_name.st_mode) && by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino) {
                    owned_ = true;
                    device_ = by_fd.st_dev;
                    inode_ = by_fd.st_ino;
                    if (ctx_.output_watch != nullptr)
                        ctx_.output_watch(ctx_.output_watch_user, path);
                }
            }
        }
        if (fd < 0 && errno == ENXIO)
            return open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd >= 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0)
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        }
        return fd;
    }

    // The output is complete, or is to be kept as it is.
    void keep() {
        if (!owned_)
            return;
        const SignalHold hold(ctx_.output_watch != nullptr);
        owned_ = false;
        if (ctx_.output_watch != nullptr)
            ctx_.output_watch(ctx_.output_watch_user, nullptr);
    }

    ~OutputGuard() {
        if (!owned_)
            return;
        const SignalHold hold(ctx_.output_watch != nullptr);
        struct stat by_name {};
        if (::lstat(path_, &by_name) == 0 && S_ISREG(by_name.st_mode) && by_name.st_dev == device_ &&
            by_name.st_ino == inode_)
            ::unlink(path_);
        if (ctx_.output_watch != nullptr)
            ctx_.output_watch(ctx_.output_watch_user, nullptr);
    }

private:
    qvr_context& ctx_;
    const char* path_ = nullptr;
    bool owned_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Copies an input whose size cannot be known in advance (a pipe, a terminal, a file that reports
// size 0 but has content) into an anonymous temporary file, after the `head` bytes already taken
// from it. Returns the new descriptor, positioned at the start; throws IoError.
int spool_input(InputFile& source, const char* name, const std::uint8_t* head, std::size_t head_size) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qvr-spool-XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        throw IoError(IoError::Kind::read, name,
                      "cannot create a temporary file to hold the input: " + system_reason(errno));
    ::unlink(path.c_str());
    OutputFile spool(fd, path);
    spool.write(head, head_size);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        const std::size_t got = source.read(buffer.data(), buffer.size());
        if (got == 0)
            break;
        spool.write(buffer.data(), got);
    }
    const int kept = spool.release();
    if (::lseek(kept, 0, SEEK_SET) != 0) {
        const int error = errno;
        ::close(kept);
        throw IoError(IoError::Kind::read, path, "cannot rewind: " + system_reason(error));
    }
    return kept;
}

// Opens the input and measures it; for compression, an input of unknown size is spooled first.
// Returns the descriptor (owned by `file`) or the failure's status.
qvr_status open_input(qvr_context& ctx, bool compress, const char* path, std::optional<InputFile>& file,
                      struct stat& original, std::uint64_t& size) {
    const int fd = open_retrying(path, O_RDONLY);
    if (fd < 0)
        return fail(ctx, QVR_ERROR_OPEN_INPUT, std::string(path) + ": " + system_reason(errno));
    file.emplace(fd, path);
    if (::fstat(fd, &original) != 0)
        return fail(ctx, QVR_ERROR_READ, std::string(path) + ": cannot examine: " + system_reason(errno));
    if (S_ISDIR(original.st_mode))
        return fail(ctx, QVR_ERROR_READ, std::string(path) + ": is a directory");
    size = static_cast<std::uint64_t>(original.st_size);
    if (!compress)
        return QVR_OK;
    // The header needs the size before the first block. A regular file's size is known; but some
    // (in /proc, /sys) report 0 and still have content: one byte tells.
    std::uint8_t probe = 0;
    std::size_t probed = 0;
    if (S_ISREG(original.st_mode)) {
        if (original.st_size != 0)
            return QVR_OK;
        probed = file->read(&probe, 1);
        if (probed == 0)
            return QVR_OK;
    }
    const int spooled = spool_input(*file, path, &probe, probed);
    file.emplace(spooled, path);
    struct stat st {};
    if (::fstat(spooled, &st) != 0)
        return fail(ctx, QVR_ERROR_READ, std::string(path) + ": cannot examine the spooled input: " + system_reason(errno));
    size = static_cast<std::uint64_t>(st.st_size);
    return QVR_OK;
}

}  // namespace

qvr_status run_file_job(qvr_context& ctx, const bool compress, const char* in_path, const char* out_path) {
    return run_call(ctx, compress ? in_path : out_path, [&]() -> qvr_status {
        std::optional<InputFile> input;
        struct stat in_stat {};
        std::uint64_t size = 0;
        if (const qvr_status s = open_input(ctx, compress, in_path, input, in_stat, size); s != QVR_OK)
            return s;
        // Opening the output truncates it: if it is the input under any name, the input would be lost.
        struct stat out_stat {};
        if (::stat(out_path, &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino &&
            S_ISREG(out_stat.st_mode))
            return fail(ctx, QVR_ERROR_SAME_FILE,
                        std::string(out_path) + ": is the same file as the input " + in_path + "; refusing to overwrite it");

        OutputGuard guard(ctx);
        const int out_fd = guard.open(out_path);
        if (out_fd < 0)
            return fail(ctx, QVR_ERROR_OPEN_OUTPUT, std::string(out_path) + ": " + system_reason(errno));
        OutputFile output(out_fd, out_path);

        LoopResult result;
        if (compress) {
            result = compress_stream(*input, size, output, compress_options(ctx, in_path), content_type_hook(ctx));
        } else {
            result = decompress_stream(*input, output, content_type_hook(ctx), progress_hook(ctx));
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
    if (ctx == nullptr)
        return QVR_ERROR_ARGUMENT;
    ctx->status = QVR_OK;
    ctx->message.clear();
    if (path == nullptr || header == nullptr)
        return fail(*ctx, QVR_ERROR_ARGUMENT, "a file name or the header is missing");
    return run_call(*ctx, path, [&]() -> qvr_status {
        const int fd = open_retrying(path, O_RDONLY);
        if (fd < 0)
            return fail(*ctx, QVR_ERROR_OPEN_INPUT, std::string(path) + ": " + system_reason(errno));
        InputFile file(fd, path);
        std::uint8_t raw[kHeaderSize];
        const std::size_t got = file.read(raw, kHeaderSize);  // short only at the end of the file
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
