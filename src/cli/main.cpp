// main.cpp - the qvr command: arguments, console text, signals, and one call into the library
#include <qvr.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <string>

#include "command_line.hpp"
#include "console.hpp"

namespace {

// ---- What a fatal signal must clean up -------------------------------------------------------
// The one piece of process-wide state: the output file the library announced as partial. Written
// only while SIGINT, SIGTERM and SIGHUP are blocked (the library blocks them around the output
// watch), read by the handler.
char partial_output[PATH_MAX];
dev_t partial_device;
ino_t partial_inode;
volatile std::sig_atomic_t has_partial_output = 0;

void remove_partial_output(int signal_number) {
    // Only the file announced, and only while the name still leads to it. The name could be
    // switched between the check and the unlink; that cannot cost data, as unlink removes a name
    // and never the content of a file that has another, and whoever can switch the name can write
    // to its folder and remove it as well.
    struct stat st {};
    if (has_partial_output && ::lstat(partial_output, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == partial_device && st.st_ino == partial_inode)
        ::unlink(partial_output);
    // End the process by the same signal, so the caller sees how it died.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void watch_output(void*, const char* path) {
    has_partial_output = 0;
    struct stat st {};
    if (path == nullptr || std::strlen(path) >= sizeof partial_output || ::lstat(path, &st) != 0)
        return;  // settled; or a name too long to hold, which is left behind if the process is killed
    std::strcpy(partial_output, path);
    partial_device = st.st_dev;
    partial_inode = st.st_ino;
    has_partial_output = 1;
}

void install_handlers() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN)
            continue;  // started ignoring it (nohup, a background job): keep ignoring it
        struct sigaction action {};
        action.sa_handler = remove_partial_output;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    // A console that went away (`qvr ... | head -1`) or a file-size limit must not kill the run
    // half way: the write fails instead, and the run ends as any failed write does, or, when only
    // the console is gone, completes its output.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// A run started with standard input, output or error closed would otherwise open its files on
// those numbers, and the console text would land in the output file.
void reopen_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// ---- Settings from the machine ---------------------------------------------------------------

// QVR_THREADS, when set to a positive number, fixes the count of blocks coded at once; otherwise
// the library takes every CPU the process may use.
unsigned threads_from_environment() {
    const char* text = std::getenv("QVR_THREADS");
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 1024)
        return 0;
    return static_cast<unsigned>(value);
}

std::uint64_t read_number(const char* path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

// The tightest memory limit of this process's cgroup and its ancestors, 0 when none is set.
// cgroup v2 names its limit "max" when there is none, which reads as no number here; v1 writes a
// huge number instead.
std::uint64_t cgroup_memory_limit() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    std::uint64_t limit = 0;
    const auto tighten = [&limit](std::uint64_t value) {
        if (value != 0 && value < (std::uint64_t{1} << 60) && (limit == 0 || value < limit))
            limit = value;
    };
    while (std::getline(self, line)) {
        // "hierarchy:controllers:path"; v2 is "0::path", v1's memory controller "N:memory:path".
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::string base, file;
        if (controllers.empty()) {
            base = "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (controllers == "memory" || controllers.find("memory,") != std::string::npos ||
                   controllers.find(",memory") != std::string::npos) {
            base = "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        for (;;) {
            tighten(read_number((base + path + file).c_str()));
            if (path.empty() || path == "/")
                break;
            path.erase(path.rfind('/'));
        }
    }
    return limit;
}

// The memory this process may use: the tighter of its cgroup's limit and the memory the system
// has available; 0 when neither is known.
std::uint64_t memory_budget() {
    std::uint64_t budget = cgroup_memory_limit();
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            if (budget == 0 || kib * 1024 < budget)
                budget = kib * 1024;
            break;
        }
    }
    return budget;
}

// ---- The run ---------------------------------------------------------------------------------

// The summary's speed: uncompressed KiB per second, truncated, 0 when no tick elapsed; the low
// 32 bits of the 64-bit truncation are what gets printed.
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

struct ProgressState {
    qvr_context* ctx;
    cli::ProgressLine* line;
    std::FILE* out;
    bool named = false;
};

// The first call comes as soon as the content type is known: its name is printed then, before
// the work, as it always has been.
int on_progress(void* user, std::uint64_t done, std::uint64_t total) {
    auto& state = *static_cast<ProgressState*>(user);
    if (!state.named) {
        state.named = true;
        std::fprintf(state.out, "%s\n", qvr_content_type_name(qvr_result_content_type(state.ctx)));
        std::fflush(state.out);
    }
    state.line->update(done, total);
    return 0;
}

int run(int argc, const char* const* argv) {
    const cli::Command cmd = cli::parse_command_line(argc, argv);
    if (cmd.kind == cli::Command::Kind::usage) {
        std::printf("%s\n", cli::kUsageText);
        return 1;
    }
    const bool compress = cmd.kind == cli::Command::Kind::compress;

    const auto start = std::chrono::steady_clock::now();
    std::printf("%s\n", cli::kBanner);
    std::fflush(stdout);

    qvr_context* ctx = qvr_create();
    if (ctx == nullptr) {
        std::fprintf(stderr, "qvr: %s: out of memory\n", compress ? cmd.input : cmd.output);
        return 1;
    }
    cli::ProgressLine line(stderr, ::isatty(STDERR_FILENO) == 1);
    ProgressState progress{ctx, &line, stdout};
    qvr_set_progress(ctx, on_progress, &progress);
    qvr_set_output_watch(ctx, watch_output, nullptr);
    qvr_set_memory_budget(ctx, memory_budget());
    qvr_status status;
    if (compress) {
        qvr_set_mode(ctx, cmd.mode);
        qvr_set_threads(ctx, threads_from_environment());
        status = qvr_compress_file(ctx, cmd.input, cmd.output);
    } else {
        status = qvr_decompress_file(ctx, cmd.input, cmd.output);
    }
    line.erase();

    int exit_status = 0;
    switch (status) {
    case QVR_OK: {
        const auto ticks = static_cast<std::int32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        const float seconds = static_cast<float>(ticks) * 0.001f;
        // Sizes as 64-bit values: long is 32 bits on 32-bit systems and on Windows, where a file of
        // 2 GiB or more printed a negative size.
        std::printf("%s (%lld) to %s (%lld) in %1.2f s. %dKB/s.\n", cmd.input,
                    static_cast<long long>(qvr_result_bytes_in(ctx)), cmd.output,
                    static_cast<long long>(qvr_result_bytes_out(ctx)), static_cast<double>(seconds),
                    summary_speed(qvr_result_uncompressed_size(ctx), seconds));
        break;
    }
    case QVR_ERROR_NO_MEMORY:
        std::printf("no memory\n");
        exit_status = 1;
        break;
    case QVR_ERROR_OPEN_INPUT:
    case QVR_ERROR_OPEN_OUTPUT:
        // As perror prints it: the name as typed and the system's reason.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", qvr_message(ctx));
        exit_status = 1;
        break;
    default:
        std::fprintf(stderr, "qvr: %s\n", qvr_message(ctx));
        exit_status = 1;
        break;
    }
    qvr_free(ctx);
    return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_descriptors();
    install_handlers();
    return run(argc, argv);
}
