// posix_process.cpp - the command-line program's system calls on Linux, the BSDs and macOS
#include "process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace qvr::platform {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

void prepare_process() {
    reopen_closed_standard_descriptors();
    install_handlers();
#if defined(__GLIBC__)
    // One heap for every thread. glibc gives each thread that allocates a heap of its own, and
    // reserves 64 MiB of address space for each: with 15 coding threads a compression held 1.3
    // GiB of address space for 170 MiB resident, and under a `ulimit -v` of 1 GB it stopped with
    // "out of memory" where one thread needs 29 MiB. The coding threads allocate a few buffers a
    // block at most, so sharing one heap costs them nothing.
    mallopt(M_ARENA_MAX, 1);
#endif
}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

namespace {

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
        // Plain pointers, not strings: GCC 12 on 32-bit targets warns of an overlap that cannot be
        // (-Wrestrict) when short strings are assigned here.
        const char* base = nullptr;
        const char* file = nullptr;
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
            tighten(read_number((std::string(base) + path + file).c_str()));
            if (path.empty() || path == "/")
                break;
            path.erase(path.rfind('/'));
        }
    }
    return limit;
}

}  // namespace

// Linux's control groups and /proc/meminfo; elsewhere neither file exists and the budget is
// unknown (0), which admits every run.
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

}  // namespace qvr::platform
