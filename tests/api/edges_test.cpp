// edges_test.cpp - promises that hold only if the edges hold: an output name switched under a run,
// streams that end where their body ends, signals from failed writes, counts after a truncation,
// bounds near 2^64, a context shared by mistake, and the restore's memory budget
#include <gtest/gtest.h>
#include <qvr.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/cli_harness.hpp"
#include "container/block_loops.hpp"
#include "api/context_guard.hpp"
#include "container/context.hpp"

namespace {

using qvr::cli::filler;
using qvr::cli::read_file;
using qvr::cli::TempDir;
using qvr::cli::write_file;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using qvr::testing::Context;

Bytes noise(std::size_t n, std::uint64_t seed) {
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>((seed = seed * 6364136223846793005u + 1442695040888963407u) >> 56);
    return out;
}

Bytes packed(const std::string& text, int mode = 1) {
    Context ctx;
    qvr_set_mode(ctx, mode);
    Bytes out(qvr_compress_bound(text.size(), mode));
    std::size_t size = 0;
    EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), out.data(), out.size(), &size), QVR_OK);
    out.resize(size);
    return out;
}

// The output's name switched, between the run's look at it and its open, to a link to the input:
// the run must see that the file it opened is the input, and leave it whole.
TEST(Edges, OutputNameSwitchedToTheInputBeforeItsOpenIsRefused) {
    TempDir dir;
    const std::string text = filler(300000, 3);
    const Bytes stream = packed(text);
    write_file(dir.path() / "in.txt", text);
    write_file(dir.path() / "in.qvr", std::string(stream.begin(), stream.end()));
    struct Case {
        const char* link;
        bool compress;
    };
    for (const Case c : {Case{"symlink", true}, Case{"hard link", true}, Case{"symlink", false}, Case{"hard link", false}}) {
        SCOPED_TRACE(std::string(c.link) + (c.compress ? ", compressing" : ", restoring"));
        const fs::path in = dir.path() / (c.compress ? "in.txt" : "in.qvr");
        const fs::path out = dir.path() / "out";
        const std::string before = read_file(in);
        write_file(out, "an older output");
        Context ctx;
        static_cast<qvr_context*>(ctx)->before_output_open = [&] {
            fs::remove(out);
            if (std::string(c.link) == "symlink")
                fs::create_symlink(in, out);
            else
                fs::create_hard_link(in, out);
        };
        const qvr_status s = c.compress ? qvr_compress_file(ctx, in.c_str(), out.c_str())
                                        : qvr_decompress_file(ctx, in.c_str(), out.c_str());
        EXPECT_EQ(s, QVR_ERROR_SAME_FILE) << qvr_message(ctx);
        EXPECT_EQ(read_file(in), before);
        fs::remove(out);
    }
}

// Hands out a buffer in pieces of `piece` bytes and counts what it gave.
struct Pieces {
    const Bytes* data;
    std::size_t piece;
    std::size_t at = 0;
    static std::ptrdiff_t read(void* user, void* buf, std::size_t size) {
        auto& self = *static_cast<Pieces*>(user);
        const std::size_t n = std::min({size, self.piece, self.data->size() - self.at});
        std::memcpy(buf, self.data->data() + self.at, n);
        self.at += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

int append(void* user, const void* data, std::size_t size) {
    auto& out = *static_cast<std::string*>(user);
    out.append(static_cast<const char*>(data), size);
    return 0;
}

// A restore asks for no byte past those its body needs once they have come: a reader that gives
// one stream and then would wait (here: fails) is not asked again, and two streams behind one
// reader of short pieces restore one after the other.
TEST(Edges, StreamRestoreStopsWhereTheBodyEnds) {
    const std::string a = filler(700000, 4), b = "second stream";
    const Bytes pa = packed(a), pb = packed(b);
    {
        Context ctx;
        std::string out;
        bool asked_again = false;
        struct Once {
            const Bytes* data;
            bool given = false;
            bool* asked_again;
        } once{&pa, false, &asked_again};
        const auto read = [](void* user, void* buf, std::size_t size) -> std::ptrdiff_t {
            auto& self = *static_cast<Once*>(user);
            if (self.given) {
                *self.asked_again = true;
                return -1;  // a pipe whose writer stays open would block here
            }
            self.given = true;
            const std::size_t n = std::min(size, self.data->size());
            std::memcpy(buf, self.data->data(), n);
            return static_cast<std::ptrdiff_t>(n);
        };
        // Small streams arrive in one read; this one needs the reader's whole buffer twice or more.
        Bytes small = packed("a short stream, whole in one read");
        once.data = &small;
        EXPECT_EQ(qvr_decompress_stream(ctx, read, &once, append, &out), QVR_OK) << qvr_message(ctx);
        EXPECT_FALSE(asked_again);
        EXPECT_EQ(out, "a short stream, whole in one read");
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
        SCOPED_TRACE(piece);
        Bytes both = pa;
        both.insert(both.end(), pb.begin(), pb.end());
        Pieces reader{&both, piece};
        Context ctx;
        std::string first, second;
        ASSERT_EQ(qvr_decompress_stream(ctx, Pieces::read, &reader, append, &first), QVR_OK) << qvr_message(ctx);
        EXPECT_EQ(first, a);
        EXPECT_EQ(qvr_result_compressed_size(ctx), pa.size());
        if (piece == 1) {
            EXPECT_EQ(reader.at, pa.size());  // read byte by byte: not one byte past the body
        }
        reader.at = std::min<std::size_t>(reader.at, pa.size());  // what a caller keeps of a larger piece
        ASSERT_EQ(qvr_decompress_stream(ctx, Pieces::read, &reader, append, &second), QVR_OK) << qvr_message(ctx);
        EXPECT_EQ(second, b);
    }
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
    const Bytes data = noise(1 << 20, 5);
    write_file(dir.path() / "in.bin", std::string(data.begin(), data.end()));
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

// After a truncation the counts are the input's, not the input's and the zero bits read past it.
TEST(Edges, CountsAfterATruncationStopAtTheInputsEnd) {
    const std::string text = filler(400000, 8);
    const Bytes whole = packed(text);
    Bytes out(text.size());
    for (const std::size_t cut : {std::size_t{14}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        Context ctx;
        std::size_t size = 0;
        EXPECT_EQ(qvr_decompress_buffer(ctx, whole.data(), cut, out.data(), out.size(), &size), QVR_ERROR_TRUNCATED);
        EXPECT_EQ(qvr_result_compressed_size(ctx), cut);
        EXPECT_EQ(qvr_result_bytes_in(ctx), cut);
    }
}

TEST(Edges, CompressBoundHoldsUpToWhereItPassesSizeMax) {
    for (int mode = 1; mode <= 10; ++mode) {
        SCOPED_TRACE(mode);
        // Whole blocks take at most 2 + log2(256 + block) bits a byte.
        const std::uint64_t per_byte_bits = 2 + 18 + static_cast<std::uint64_t>(mode);
        const std::uint64_t size = std::uint64_t{1} << 58;
        EXPECT_EQ(qvr_compress_bound(size, mode), 13 + size / 8 * per_byte_bits);
        EXPECT_GE(qvr_compress_bound(size + 12345, mode), qvr_compress_bound(size, mode));
        EXPECT_EQ(qvr_compress_bound(std::numeric_limits<std::uint64_t>::max(), mode), 0u);  // past SIZE_MAX
    }
}

// One context used by two threads at once: the second call is refused and leaves the first alone.
TEST(Edges, ASecondCallOnABusyContextIsRefused) {
    const std::string text = filler(1 << 20, 9);
    Context ctx;
    std::atomic<int> phase{0};
    qvr_set_progress(
        ctx,
        [](void* user, std::uint64_t, std::uint64_t) {
            auto& p = *static_cast<std::atomic<int>*>(user);
            if (p == 0) {
                p = 1;
                while (p != 2)
                    std::this_thread::yield();
            }
            return 0;
        },
        &phase);
    Bytes out(qvr_compress_bound(text.size(), 1));
    std::size_t size = 0;
    qvr_status first = QVR_ERROR_ARGUMENT;
    std::thread t([&] { first = qvr_compress_buffer(ctx, text.data(), text.size(), out.data(), out.size(), &size); });
    while (phase != 1)
        std::this_thread::yield();
    Bytes other(out.size());
    std::size_t other_size = 7;
    EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), other.data(), other.size(), &other_size),
              QVR_ERROR_ARGUMENT);
    EXPECT_EQ(other_size, 7u);  // refused before it touched anything
    EXPECT_EQ(qvr_set_mode(ctx, 5), QVR_ERROR_ARGUMENT);
    qvr_header h{};
    EXPECT_EQ(qvr_read_header_file(ctx, "/nonexistent", &h), QVR_ERROR_ARGUMENT);
    phase = 2;
    t.join();
    EXPECT_EQ(first, QVR_OK);
    EXPECT_STREQ(qvr_message(ctx), "");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), packed(text));
    EXPECT_EQ(qvr_set_mode(ctx, 5), QVR_OK);  // free again
}

// A restore weighs its blocks against the budget once it has read the header, before it takes
// the memory: a claimed size can only ask for a larger block, up to the mode's.
TEST(Edges, RestoreBudgetRefusesBeforeItAllocates) {
    const std::string text = filler(600000, 10);
    const Bytes stream = packed(text, 2);  // one block of 600,000 bytes
    Bytes out(text.size());
    const std::uint64_t need = qvr::decoder_memory(600000);
    for (const std::uint64_t budget : {need - 1, need}) {
        Context ctx;
        qvr_set_memory_budget(ctx, budget);
        std::size_t size = 0;
        EXPECT_EQ(qvr_decompress_buffer(ctx, stream.data(), stream.size(), out.data(), out.size(), &size),
                  budget < need ? QVR_ERROR_OUT_OF_MEMORY : QVR_OK)
            << qvr_message(ctx);
    }
    // A header alone that claims 2^64 - 1 bytes at mode 10: a 256 MiB block, refused by a budget
    // of 100 MiB; without a budget the missing body is what stops it.
    const std::string header = qvr::cli::stream_header(~std::uint64_t{0}, 0, 10);
    std::string sink;
    for (const std::uint64_t budget : {std::uint64_t{100} << 20, std::uint64_t{0}}) {
        Context ctx;
        qvr_set_memory_budget(ctx, budget);
        Bytes h(header.begin(), header.end());
        Pieces reader{&h, h.size()};
        EXPECT_EQ(qvr_decompress_stream(ctx, Pieces::read, &reader, append, &sink),
                  budget != 0 ? QVR_ERROR_OUT_OF_MEMORY : QVR_ERROR_TRUNCATED);
    }
}

}  // namespace
