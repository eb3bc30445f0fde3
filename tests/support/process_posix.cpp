// process_posix.cpp - process.hpp on POSIX systems: posix_spawn, the two console pipes and the
// process itself watched by one poll loop
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with posix_spawn and gathers its two output streams through pipes, while one
// poll loop also waits for its exit and enforces the time limit. The order matters: the parent
// closes its write ends after the spawn, drains the pipes until they end, and reaps the child last
// to fill in the status or signal. The environment block and the argument strings live in the
// parent and must outlast the spawn call. The small functions at the end answer the platform
// questions for Linux, partly through /proc.
extern char** environ;

namespace qvr::support {

namespace {

using namespace std::chrono_literals;

// The test's environment with `env` set on top; the test's own block when there is nothing to set.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(const Environment& env) {
        // Leaving pointers_ empty is the signal for get() to hand out environ itself.
        if (env.empty())
            return;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& set : env)
                replaced = replaced || set.first == name;
            if (!replaced)
                entries_.push_back(entry);
        }
        for (const auto& [name, value] : env)
            entries_.push_back(name + "=" + value);
        // Pointers are taken only once entries_ is complete: a later push_back could move the
        // strings and leave them dangling.
        for (auto& e : entries_)
            pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.empty() ? environ : pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, std::chrono::milliseconds limit, const Environment& env) {
    ProcessResult r;
    // Taken before any setup, so both the limit and r.elapsed include the time spent spawning.
    const auto start = std::chrono::steady_clock::now();
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of programs started at the same time by other
    // threads, where a stray write end would hold off end of file. The dup2 copies on 1 and 2 do
    // not carry the flag and survive the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.failure = std::string("pipe2: ") + std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argv_store{program.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EnvironmentBlock envp(env);

    pid_t pid = -1;
    const int spawn_error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.get());
    // The parent's write ends go next; while they stayed open, the reads below would never see end
    // of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawn_error != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // posix_spawn returns its error number, so errno is not consulted here.
        r.failure = std::string("posix_spawn: ") + std::strerror(spawn_error);
        return r;
    }

    // Watch the two pipes and the process itself (pidfd), so that a child that hangs after closing
    // its console is still caught by the time limit.
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {pid_fd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    bool exited = pid_fd < 0; // without a pidfd, wait once both pipes are closed
    const auto deadline = start + limit;
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || !exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ::kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        // The cast above drops the fraction, so one is added to avoid waking early: with 499.7 ms
        // left, left is 499 and poll waits up to 500.
        if (::poll(fds, 3, static_cast<int>(left.count()) + 1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included: buffered bytes still come out first,
            // then a read of 0 closes the pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            // Exit alone does not end the loop, since output may still be waiting in the pipes.
            exited = true;
            fds[2].fd = -1; // poll ignores negative descriptors; closed below
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0)
            ::close(fds[i].fd);
    if (pid_fd >= 0)
        ::close(pid_fd);

    int wstatus = 0;
    // Reaps the child, also after the kill above; a program ended by that SIGKILL keeps status -1
    // and reports the signal.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void binary_console() {}

const char* null_device() { return "/dev/null"; }

bool null_device_is_a_device() { return std::filesystem::is_character_file(null_device()); }

std::uint64_t peak_resident_bytes() {
    // The kernel's own count of the peak.
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long long kib = 0;
    while (status >> key) {
        // The value is in KiB: "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
        if (key == "VmHWM:" && status >> kib)
            return kib * 1024;
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace qvr::support
