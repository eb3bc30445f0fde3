// edges_posix_test.cpp - the edges of the C interface and the command line that need POSIX: an
// output name switched to a symlink under a run, a pipe whose writer stays open, and the signals
// of failed writes
#include <gtest/gtest.h>
#include <qvr.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/edges.hpp"

namespace {

using qvr::cli::read_file;
using qvr::cli::TempDir;
using qvr::cli::write_file;
using qvr::edges::Bytes;
using qvr::edges::packed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Edges, OutputNameSwitchedToASymlinkToTheInputBeforeItsOpenIsRefused) {
    qvr::edges::expect_output_switched_to_the_input_refused(
        [](const fs::path& target, const fs::path& name) { fs::create_symlink(target, name); });
}

// The command line restores a stream from a pipe whose writer has sent it all and stays open.
TEST(Edges, CommandLineRestoresFromAPipeThatStaysOpen) {
    TempDir dir;
    const Bytes stream = packed("twenty-seven bytes or so\n");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(126);
        ::execl(QVR_BINARY, QVR_BINARY, "d", "/dev/stdin", (dir.path() / "out").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    // The writer stays open until the run ends or a minute has passed.
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 6000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++waited)
        std::this_thread::sleep_for(10ms);
    ::close(fds[1]);
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the restore waited for the pipe's writer to close";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir.path() / "out"), "twenty-seven bytes or so\n");
}

// With the default dispositions, a write past a file-size limit or into a pipe with no reader
// fails the call, which removes its output; the caller's process lives on. Run in a child, whose
// exit status is the call's.
TEST(Edges, FailedWritesDoNotKillACallerWithDefaultSignals) {
    TempDir dir;
    write_file(dir.path() / "in.bin", qvr::cli::random_bytes(1 << 20, 5));
    const auto in = (dir.path() / "in.bin").string();
    const auto in_child = [](const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::signal(SIGPIPE, SIG_DFL);
            std::signal(SIGXFSZ, SIG_DFL);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        const auto out = (dir.path() / "limited.qvr").string();
        const int limited = in_child([&] {
            const rlimit limit{100000, 100000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            qvr_context* ctx = qvr_create();
            qvr_set_threads(ctx, threads);
            const int s = qvr_compress_file(ctx, in.c_str(), out.c_str());
            sigset_t pending;
            sigpending(&pending);
            // A signal left pending would strike once the caller unblocks it.
            return sigismember(&pending, SIGXFSZ) ? 100 : s;
        });
        ASSERT_TRUE(WIFEXITED(limited)) << "killed by signal " << WTERMSIG(limited);
        EXPECT_EQ(WEXITSTATUS(limited), QVR_ERROR_WRITE);
        EXPECT_FALSE(fs::exists(out));

        const auto fifo = (dir.path() / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int piped = in_child([&] {
            // The reader is there when the run opens the FIFO, and gone when it writes.
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            qvr_context* ctx = qvr_create();
            qvr_set_threads(ctx, threads);
            int fd = reader;
            qvr_set_progress(
                ctx,
                [](void* user, std::uint64_t, std::uint64_t) {
                    int& r = *static_cast<int*>(user);
                    if (r >= 0)
                        ::close(r);
                    r = -1;
                    return 0;
                },
                &fd);
            return static_cast<int>(qvr_compress_file(ctx, in.c_str(), fifo.c_str()));
        });
        ASSERT_TRUE(WIFEXITED(piped)) << "killed by signal " << WTERMSIG(piped);
        EXPECT_EQ(WEXITSTATUS(piped), QVR_ERROR_WRITE);
        fs::remove(fifo);
    }
}

}  // namespace
