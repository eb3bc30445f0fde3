// run.cpp - checks the command line, opens the files, runs a block loop and reports
#include "run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <vector>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "../classify/profile.hpp"
#include "block_loops.hpp"
#include "command_line.hpp"
#include "file_io.hpp"

namespace qvr {

std::int32_t summary_speed(std::uint64_t uncompressed_size, float seconds) {
    const float speed = static_cast<float>(uncompressed_size) / seconds * 0.0009765625f;
    // No tick elapsed gives a quotient that is not finite; print 0 rather than convert it.
    if (!std::isfinite(speed))
        return 0;
    // Far beyond any real speed, but a float-to-integer conversion out of range is undefined.
    if (speed >= 9.2e18f || speed <= -9.2e18f)
        return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(speed)));
}

namespace {

void report(std::FILE* err, const std::string& path, const std::string& what) {
    std::fprintf(err, "qvr: %s: %s\n", path.c_str(), what.c_str());
}

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime, so that creating the output and
// reporting it to the watch cannot be split by an interruption.
class SignalHold {
public:
    SignalHold() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalHold() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t saved_;
};

// The output file of a run: removed again when the run fails, so that no partial file remains
// under the final name; never removed when it is not a regular file (/dev/null, a FIFO).
class OutputGuard {
public:
    OutputGuard(const char* path, const OutputWatch& watch) : path_(path), watch_(watch) {}
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    void created(bool regular) {
        created_ = regular;
        if (created_ && watch_.incomplete)
            watch_.incomplete(path_);
    }
    void keep() {
        const SignalHold hold;
        created_ = false;
        if (watch_.settled)
            watch_.settled();
    }
    ~OutputGuard() {
        if (!created_)
            return;
        const SignalHold hold;
        ::unlink(path_);
        if (watch_.settled)
            watch_.settled();
    }

private:
    const char* path_;
    const OutputWatch& watch_;
    bool created_ = false;
};

// Copies an input whose size cannot be known in advance (a pipe, a terminal) into an anonymous
// temporary file and returns its descriptor, positioned at the start; -1 after reporting a failure.
int spool_input(int in_fd, const char* name, std::FILE* err) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qvr-spool-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        report(err, name, std::string("cannot create a temporary file to hold the input: ") + std::strerror(errno));
        return -1;
    }
    ::unlink(path.c_str());
    try {
        InputFile source(in_fd, name);
        OutputFile spool(fd, path);
        std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
        for (;;) {
            const std::size_t got = source.read(buffer.data(), buffer.size());
            if (got == 0)
                break;
            spool.write(buffer.data(), got);
        }
        const int kept = spool.release();
        if (::lseek(kept, 0, SEEK_SET) != 0)
            throw IoError(path, std::string("cannot rewind: ") + std::strerror(errno));
        return kept;
    } catch (const IoError& e) {
        std::fprintf(err, "qvr: %s\n", e.what());
        return -1;
    }
}

// CPUs this process may run on: its affinity mask, not the machine's count, so that a run pinned
// to one CPU (taskset, a container's cpuset) does not split its blocks over threads that would only
// take turns.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int open_or_perror(const char* path, int flags, std::FILE* err) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        std::fflush(stdout);
        const int saved = errno;
        std::fprintf(err, "%s: %s\n", path, std::strerror(saved));
    }
    return fd;
}

}  // namespace

int run_main(int argc, const char* const* argv, std::FILE* out, std::FILE* err, const OutputWatch& watch) {
    const Command cmd = parse_command_line(argc, argv);
    if (cmd.kind == Command::Kind::usage) {
        std::fprintf(out, "%s\n", kUsageText);
        return 1;
    }
    const bool compress = cmd.kind == Command::Kind::compress;

    const auto start = std::chrono::steady_clock::now();
    std::fprintf(out, "%s\n", kBanner);
    std::fflush(out);

    int in_fd = open_or_perror(cmd.input, O_RDONLY, err);
    if (in_fd < 0)
        return 1;
    struct stat in_stat {};
    if (::fstat(in_fd, &in_stat) != 0) {
        report(err, cmd.input, std::string("cannot examine: ") + std::strerror(errno));
        ::close(in_fd);
        return 1;
    }
    if (S_ISDIR(in_stat.st_mode)) {
        report(err, cmd.input, "is a directory");
        ::close(in_fd);
        return 1;
    }
    // The header needs the size before the first block: take the whole of a pipe first.
    const struct stat original_in_stat = in_stat;
    if (compress && !S_ISREG(in_stat.st_mode)) {
        in_fd = spool_input(in_fd, cmd.input, err);
        if (in_fd < 0)
            return 1;
        if (::fstat(in_fd, &in_stat) != 0) {
            report(err, cmd.input, std::string("cannot examine the spooled input: ") + std::strerror(errno));
            ::close(in_fd);
            return 1;
        }
    }
    InputFile input(in_fd, cmd.input);
    // Opening the output truncates it: if it is the input under any name, the input would be lost.
    struct stat out_stat {};
    if (::stat(cmd.output, &out_stat) == 0 && out_stat.st_dev == original_in_stat.st_dev &&
        out_stat.st_ino == original_in_stat.st_ino && S_ISREG(out_stat.st_mode)) {
        report(err, cmd.output, std::string("is the same file as the input ") + cmd.input + "; refusing to overwrite it");
        return 1;
    }

    OutputGuard guard(cmd.output, watch);
    int out_fd;
    {
        const SignalHold hold;
        out_fd = open_or_perror(cmd.output, O_WRONLY | O_CREAT | O_TRUNC, err);
        if (out_fd < 0)
            return 1;
        struct stat st {};
        guard.created(::fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode));
    }
    OutputFile output(out_fd, cmd.output);

    const auto print_type = [out](std::uint8_t type) {
        std::fprintf(out, "%s\n", kContentTypes[type].display_name);
        std::fflush(out);
    };

    LoopResult result;
    try {
        if (compress) {
            CompressOptions options;
            options.mode = cmd.mode;
            options.input_name = cmd.input;
            options.threads = usable_cpus();
            result = compress_stream(input, static_cast<std::uint64_t>(in_stat.st_size), output, options, print_type);
        } else {
            result = decompress_stream(input, output, print_type);
        }
        if (result.status == LoopStatus::no_memory) {
            // The stop keeps whatever was written, as it always has.
            guard.keep();
            output.close();
            std::fprintf(out, "no memory\n");
            return 1;
        }
        if (result.status != LoopStatus::ok) {
            report(err, cmd.input, describe(result.status));
            return 1;
        }
        output.close();
    } catch (const IoError& e) {
        std::fprintf(err, "qvr: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        report(err, compress ? cmd.input : cmd.output, "out of memory");
        return 1;
    }
    const auto ticks = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    const float seconds = static_cast<float>(ticks) * 0.001f;
    guard.keep();
    std::fprintf(out, "%s (%ld) to %s (%ld) in %1.2f s. %dKB/s.\n", cmd.input, static_cast<long>(result.bytes_in),
                 cmd.output, static_cast<long>(result.bytes_out), static_cast<double>(seconds),
                 summary_speed(result.uncompressed_size, seconds));
    return 0;
}

}  // namespace qvr
