// process_test.cpp - the tests' way of starting a program (support/process.hpp), on the little
// program process_child.cpp: arguments arrive unchanged, both console streams come back whole,
// and the exit status, the environment, the directory, stdin and the time limit are as asked
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace qvr::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessResult child(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s,
                    const Environment& env = {}, const fs::path& cwd = fs::temp_directory_path()) {
    ProcessResult r = run_process(from_utf8(QVR_PROCESS_CHILD), args, cwd, limit, env);
    EXPECT_EQ(r.failure, "");
    return r;
}

// Quoting on Windows is where arguments go wrong: blanks, quotes, backslashes before a quote or
// at the end, empty ones, and text outside ASCII.
TEST(Process, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "plain", "two words", "", "tab\there", "line\nbreak", "quote\"inside", "\"", "\"\"", "back\\slash",
        "trailing\\", "trailing two\\\\", "\\\"", "a\\\\\"b", "\\\\server\\share\\x y", " leading and trailing ",
        "%PATH%", "$HOME", "*.txt", "semi;colon&amp|pipe<>", "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", "-", "nul"};
    std::vector<std::string> command = {"echo"};
    command.insert(command.end(), args.begin(), args.end());
    const ProcessResult r = child(command);
    ASSERT_EQ(r.status, 0) << r;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\0', at);
        got.push_back(r.out.substr(at, end - at));
        at = end == std::string::npos ? end : end + 1;
    }
    EXPECT_EQ(got, args);
}

// Megabytes on both pipes at once: a program that fills one while the other is waited on must not
// block, and nothing is lost or mixed up.
TEST(Process, BothStreamsComeBackWhole) {
    const std::size_t n = 3 << 20;
    const ProcessResult r = child({"streams", std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_EQ(r.out.size(), n);
    ASSERT_EQ(r.err.size(), n);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i)
        wrong += (r.out[i] != static_cast<char>('a' + i % 26)) + (r.err[i] != static_cast<char>('A' + i % 26));
    EXPECT_EQ(wrong, 0u);
}

TEST(Process, StatusEnvironmentDirectoryAndStdin) {
    for (const int status : {0, 1, 7, 255})
        EXPECT_EQ(child({"exit", std::to_string(status)}).status, status);

    const ProcessResult set = child({"env", "QVR_PROCESS_TEST"}, 30s, {{"QVR_PROCESS_TEST", "a value"}});
    EXPECT_EQ(set.status, 0) << set;
    EXPECT_EQ(set.out, "a value");
    EXPECT_EQ(child({"env", "QVR_PROCESS_TEST"}).status, 3);
    const ProcessResult inherited = child({"env", "PATH"}, 30s, {{"QVR_PROCESS_TEST", "x"}});
    EXPECT_EQ(inherited.status, 0) << "the test's own variables must stay";
    EXPECT_FALSE(inherited.out.empty());

    const fs::path dir = fs::temp_directory_path() / "qvr-process-test dir";
    fs::create_directories(dir);
    const ProcessResult cwd = child({"cwd"}, 30s, {}, dir);
    EXPECT_TRUE(fs::equivalent(from_utf8(cwd.out), dir)) << cwd.out;
    fs::remove(dir);

    const ProcessResult in = child({"stdin"});
    EXPECT_EQ(in.out, "0") << "stdin must be the null device";
}

TEST(Process, TimeLimitKillsTheProgram) {
    const ProcessResult r = child({"sleep", "60000"}, 500ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    EXPECT_LT(r.elapsed, 20s);
    EXPECT_GE(r.elapsed, 500ms);

    const ProcessResult quick = child({"sleep", "10"}, 30s);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.status, 0);
}

TEST(Process, CrashAndMissingProgramAreReported) {
    const ProcessResult crash = child({"trap"});
    EXPECT_EQ(crash.status, -1) << crash;
    EXPECT_NE(crash.signal, 0);
    EXPECT_FALSE(crash.timed_out);

    const ProcessResult missing =
        run_process(fs::temp_directory_path() / "qvr-no-such-program.exe", {}, fs::temp_directory_path(), 30s);
#if defined(QVR_EMULATED)
    // Under a user-mode emulator the spawn cannot see the failed exec (the emulator runs the child
    // as a plain fork); the child's status 127, as a shell gives it, says the same.
    EXPECT_TRUE(missing.failure != "" || missing.status == 127) << missing;
#else
    EXPECT_NE(missing.failure, "");
#endif
}

}  // namespace
}  // namespace qvr::support
