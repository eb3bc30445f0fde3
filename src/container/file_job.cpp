// file_job.cpp - file to file: opening, spooling pipes, guarding the output, and cleaning up
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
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

// Holds signals back on this thread for its lifetime.
class SignalBlock {
public:
    SignalBlock(bool active, std::initializer_list<int> signals) : active_(active) {
        if (!active_)
            return;
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : signals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() {
        if (active_)
            pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

protected:
    const sigset_t& saved() const { return saved_; }

private:
    bool active_;
    sigset_t saved_{};
};

// Holds SIGINT, SIGTERM and SIGHUP back, so that a handler that removes the announced output
// never runs between creating the file and announcing it. Only around steps that cannot wait: a
// signal must still be able to end a run stuck in a blocking open (a FIFO with no reader).
class SignalHold : public SignalBlock {
public:
    explicit SignalHold(bool active) : SignalBlock(active, {SIGINT, SIGTERM, SIGHUP}) {}
};

// A write past a file-size limit raises SIGXFSZ, and one into a pipe whose reader has gone
// raises SIGPIPE; by default either ends the process, the caller's with it, before the failed
// write can be reported and the partial output removed. Both are sent to the thread that wrote,
// and every write of a file call happens on the calling thread, so holding them back there for
// the call turns them into the write's error (EFBIG, EPIPE). One raised meanwhile is taken off
// again before the mask is restored, unless it was already pending when the call began: that one
// is the caller's.
class WriteSignalBlock : public SignalBlock {
public:
    WriteSignalBlock() : SignalBlock(true, {SIGPIPE, SIGXFSZ}) { sigpending(&pending_before_); }
    ~WriteSignalBlock() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        for (const int sig : {SIGPIPE, SIGXFSZ}) {
            if (!sigismember(&pending, sig) || sigismember(&pending_before_, sig) || sigismember(&saved(), sig))
                continue;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            const timespec now{0, 0};
            while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }

private:
    sigset_t pending_before_{};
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
    OutputGuard(qvr_context& ctx, const struct stat& input) : ctx_(ctx), input_(input) {}
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;

    enum class Opened { ok, failed, same_file };

    // Opens `path` for writing and empties it; on failure errno tells why.
    //
    // The name is opened without O_TRUNC, and the file is emptied through the descriptor only
    // once the descriptor has shown that it is not the input. A check of the name before the open
    // would leave a window in which the name could be switched to a link to the input, and the
    // open's truncation would then empty the input.
    Opened open(const char* path) {
        path_ = path;
        struct stat before {};
        const bool special = ::stat(path, &before) == 0 && !S_ISREG(before.st_mode);
        if (!special) {
            // A regular file opens at once; should the name turn into a FIFO meanwhile, the
            // non-blocking open fails rather than wait with the signals held.
            const SignalHold hold(ctx_.output_watch != nullptr);
            fd_ = open_retrying(path, O_WRONLY | O_CREAT | O_NONBLOCK);
            if (fd_ >= 0)
                return adopt();
            if (errno != ENXIO)
                return Opened::failed;
        }
        fd_ = open_retrying(path, O_WRONLY | O_CREAT);  // a FIFO or a device: may wait
        if (fd_ < 0)
            return Opened::failed;
        const SignalHold hold(ctx_.output_watch != nullptr);
        return adopt();
    }

    // The descriptor open() gave; the caller owns it from then on.
    int fd() const { return fd_; }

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
        // The name is checked and then removed, and it could be switched in between. That cannot
        // cost data: unlink removes a name, never the content of a file that has another (a hard
        // link's other names, a symlink's target, the input's own name), and whoever can switch
        // the name can write to its folder, and so remove the name as well.
        struct stat by_name {};
        if (::lstat(path_, &by_name) == 0 && S_ISREG(by_name.st_mode) && by_name.st_dev == device_ &&
            by_name.st_ino == inode_)
            ::unlink(path_);
        if (ctx_.output_watch != nullptr)
            ctx_.output_watch(ctx_.output_watch_user, nullptr);
    }

private:
    // Takes the open descriptor as the output: refuses the input, empties a regular file, and
    // announces it when the name leads to it directly. Called with the signals held.
    Opened adopt() {
        const auto give_up = [this](Opened why) {
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            errno = error;
            return why;
        };
        struct stat by_fd {};
        if (::fstat(fd_, &by_fd) != 0)
            return give_up(Opened::failed);
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0)
            ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        if (!S_ISREG(by_fd.st_mode))
            return Opened::ok;  // a device or a FIFO: nothing to empty, nothing to remove
        if (by_fd.st_dev == input_.st_dev && by_fd.st_ino == input_.st_ino)
            return give_up(Opened::same_file);
        if (by_fd.st_size != 0 && ::ftruncate(fd_, 0) != 0)
            return give_up(Opened::failed);
        struct stat by_name {};
        if (::lstat(path_, &by_name) == 0 && S_ISREG(by_name.st_mode) && by_fd.st_dev == by_name.st_dev &&
            by_fd.st_ino == by_name.st_ino) {
            owned_ = true;
            device_ = by_fd.st_dev;
            inode_ = by_fd.st_ino;
            if (ctx_.output_watch != nullptr)
                ctx_.output_watch(ctx_.output_watch_user, path_);
        }
        return Opened::ok;
    }

    qvr_context& ctx_;
    const struct stat& input_;
    const char* path_ = nullptr;
    int fd_ = -1;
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
    const WriteSignalBlock quiet_writes;
    return run_call(ctx, compress ? in_path : out_path, [&]() -> qvr_status {
        std::optional<InputFile> input;
        struct stat in_stat {};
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
        struct stat out_stat {};
        if (::stat(out_path, &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino &&
            S_ISREG(out_stat.st_mode))
            return same_file();

        if (ctx.before_output_open)
            ctx.before_output_open();
        OutputGuard guard(ctx, in_stat);
        switch (guard.open(out_path)) {
        case OutputGuard::Opened::ok: break;
        case OutputGuard::Opened::same_file: return same_file();
        case OutputGuard::Opened::failed:
            return fail(ctx, QVR_ERROR_OPEN_OUTPUT, std::string(out_path) + ": " + system_reason(errno));
        }
        OutputFile output(guard.fd(), out_path);

        LoopResult result;
        if (compress) {
            result = compress_stream(*input, size, output, compress_options(ctx, in_path), content_type_hook(ctx));
        } else {
            result = decompress_stream(*input, output, content_type_hook(ctx), progress_hook(ctx), ctx.memory_budget);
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
        const int fd = open_retrying(path, O_RDONLY);
        if (fd < 0)
            return fail(*ctx, QVR_ERROR_OPEN_INPUT, std::string(path) + ": " + system_reason(errno));
        InputFile file(fd, path);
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
