// failure_cli_test.cpp - the binary under a full disk, a size limit, a closed console, symlinks,
// FIFOs and files that misreport their size: never an abort, never a hang, never lost data.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

#include "../cli/cli_harness.hpp"

namespace qvr::cli {
namespace {

struct Shell {
    int status = -1;  // exit status of the script
    std::string out;  // its stdout and stderr, together
};

// Runs a bash script in dir with $Q naming the binary; a hang ends at `timeout`'s limit.
Shell sh(const fs::path& dir, const std::string& script, const std::string& env = "") {
    const fs::path log = dir / ".log";
    const std::string command = "cd '" + dir.string() + "' && " + env + " Q='" + QVR_BINARY +
                                "' timeout -s KILL 60 bash -c '" + script + "' >'" + log.string() + "' 2>&1";
    const int raw = std::system(command.c_str());
    Shell r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(log);
    fs::remove(log);
    return r;
}

// The fault it pins: a write error on the thread that joins the blocks, while workers were still
// running, ended in std::terminate (exit status 134) and left the partial output behind. The same
// for a restore cut short is in damaged_input_test.cpp, where every system runs it.
TEST(FailureCli, FullDiskAndSizeLimitAtEveryThreadCount) {
    TempDir dir;
    write_file(dir.path() / "in.txt", filler(3000000));
    write_file(dir.path() / "noise.bin", random_bytes(3000000, 9));
    // Packed once, for the decompression rows: a restore under the same faults must end the same way.
    ASSERT_EQ(sh(dir.path(), "$Q c 1 in.txt in.qvr >/dev/null && $Q c 1 noise.bin noise.qvr >/dev/null").status, 0);
    struct Case {
        const char* script;
        const char* message;  // all the run prints besides its console text
        const char* left;     // a file that must not be left behind, or ""
    };
    const Case cases[] = {
        {"$Q c 1 in.txt /dev/full", "qvr: /dev/full: write failed: No space left on device\n", ""},
        {"ulimit -f 500; $Q c 1 noise.bin out.qvr", "qvr: out.qvr: write failed: File too large\n", "out.qvr"},
        {"$Q d in.qvr /dev/full", "qvr: /dev/full: write failed: No space left on device\n", ""},
        {"ulimit -f 500; $Q d noise.qvr out.bin", "qvr: out.bin: write failed: File too large\n", "out.bin"},
    };
    for (const char* threads : {"1", "2", "4"})
        for (int round = 0; round < 4; ++round)
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.script << ", " << threads << " threads, round " << round);
                const Shell r = sh(dir.path(), std::string(c.script) + " >/dev/null", std::string("QVR_THREADS=") + threads);
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_EQ(r.out, c.message);
                if (*c.left != '\0') {
                    EXPECT_FALSE(fs::exists(dir.path() / c.left)) << "partial output left behind";
                }
            }
}

// a.txt and good.qvr, its compressed form at mode 1, which the review findings' scripts start from.
void pack_text(const fs::path& dir) {
    write_file(dir / "a.txt", filler(700000, 5));
    ASSERT_EQ(sh(dir, "$Q c 1 a.txt good.qvr >/dev/null").status, 0);
}

// Faults found in review, each a line of the table: the script, the exit status it must end
// with, and a check of what it leaves (a shell condition that must hold).
TEST(FailureCli, ReviewFindings) {
    struct Case {
        const char* name;
        const char* script;
        int status;
        const char* holds;
    };
    const Case cases[] = {
        // A symlink as output was removed, by path, after a failure; the link must stay.
        {"symlink output", "mkdir -p other && : > other/real && ln -sf other/real link2 && "
                           "head -c 4000 good.qvr > damaged.qvr && $Q d damaged.qvr link2 >/dev/null",
         1, "test -L link2"},
        // Console text landed in the output when the run started with stdout closed.
        {"stdout closed, piped input", "cat a.txt | $Q c 1 /dev/stdin p1.qvr >&- && $Q d p1.qvr p1.txt >/dev/null", 0,
         "cmp -s a.txt p1.txt"},
        {"stdin and stdout closed", "$Q d good.qvr r.txt <&- >&-", 0, "cmp -s a.txt r.txt"},
        // SIGPIPE from a console that went away killed the run and left an empty output.
        {"console closed early", "$Q c 7 a.txt piped.qvr | head -1 >/dev/null; exit ${PIPESTATUS[0]}", 0,
         "$Q d piped.qvr back.txt >/dev/null && cmp -s a.txt back.txt"},
        // A file that reports size 0 but has content compressed to an empty file.
        {"size 0 with content", "$Q c 1 /proc/self/status st.qvr >/dev/null && $Q d st.qvr st.txt >/dev/null", 0,
         "grep -q ^Name: st.txt"},
    };
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(pack_text(dir.path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shell r = sh(dir.path(), c.script);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(sh(dir.path(), c.holds).status, 0) << "does not hold: " << c.holds;
    }
}

// A thread that could not start (here: its stack does not fit the address space) aborted the run;
// it must go on with fewer threads and write the same bytes. A restore whose writing thread
// cannot start writes on its own thread.
TEST(FailureCli, ThreadThatCannotStartLeavesFewerThreads) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory alone exceeds any address-space limit";
#elif defined(QVR_EMULATED)
    GTEST_SKIP() << "under user-mode QEMU the limit stops the emulator itself: it aborts when it cannot "
                    "start the host thread behind a new thread of the program";
#endif
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(pack_text(dir.path()));
    const Shell r = sh(dir.path(), "ulimit -s 1000000; ulimit -v 900000; QVR_THREADS=4 $Q c 1 a.txt t4.qvr >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh(dir.path(), "cmp -s t4.qvr good.qvr").status, 0);
    const Shell d =
        sh(dir.path(), "ulimit -s 1000000; ulimit -v 900000; QVR_THREADS=4 $Q d good.qvr back.txt >/dev/null");
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(sh(dir.path(), "cmp -s back.txt a.txt").status, 0);
}

// Every coding thread had a heap of its own from the C library (glibc reserves 64 MiB of address
// space for each): under an address-space limit that one thread fits eight times over, four
// threads compressing random bytes stopped with "out of memory". Every thread count must run there
// and write the bytes of one thread, and restore them.
TEST(FailureCli, AddressSpaceLimitHoldsEveryThreadCount) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory alone exceeds any address-space limit";
#elif defined(QVR_EMULATED)
    GTEST_SKIP() << "under user-mode QEMU the limit counts the emulator's own reservations";
#endif
    TempDir dir;
    write_file(dir.path() / "noise.bin", random_bytes(3000000, 4));
    ASSERT_EQ(sh(dir.path(), "$Q c 1 noise.bin one.qvr >/dev/null", "QVR_THREADS=1").status, 0);
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const Shell c = sh(dir.path(), "ulimit -v 250000; $Q c 1 noise.bin t.qvr >/dev/null",
                           std::string("QVR_THREADS=") + threads);
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_EQ(sh(dir.path(), "cmp -s t.qvr one.qvr").status, 0);
        const Shell d = sh(dir.path(), "ulimit -v 250000; $Q d one.qvr back.bin >/dev/null",
                           std::string("QVR_THREADS=") + threads);
        EXPECT_EQ(d.status, 0) << d.out;
        EXPECT_EQ(sh(dir.path(), "cmp -s back.bin noise.bin").status, 0);
    }
}

// A FIFO output with no reader blocks in open; the signals that end a run must still end it.
TEST(FailureCli, SignalEndsARunWaitingToOpenItsOutput) {
    TempDir dir;
    write_file(dir.path() / "a.txt", filler(1000, 2));
    const Shell r = sh(dir.path(),
                       "mkfifo fifo && { $Q c 1 a.txt fifo >/dev/null & pid=$!; sleep 0.5; kill -TERM $pid; "
                       "wait $pid; echo \"status $?\"; }");
    EXPECT_EQ(r.out, "status 143\n");
}

}  // namespace
}  // namespace qvr::cli
