// interrupt_and_pipe_test.cpp - a killed run leaves no partial output; piped input is spooled
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path scratch_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("qvr-run-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write_random(const fs::path& path, std::size_t size) {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> words(size / 8 + 1);
    for (auto& w : words)
        w = rng();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                                static_cast<std::streamsize>(size));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

pid_t spawn_quiet(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Starts the run, signals it once `out` holds data, and checks that it died of that signal and left
// no output. False when the run finished before the signal could arrive.
bool signal_mid_run(const std::vector<std::string>& args, const fs::path& out, int sig) {
    const pid_t pid = spawn_quiet(args);
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return true;
    // Wait until the output holds data, so the signal arrives in the middle of the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fs::exists(out) && fs::file_size(out) > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, sig);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status))
        return false;
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(out)) << "partial output left behind";
    return true;
}

TEST(Interrupt, TerminatedRunRemovesItsPartialOutput) {
    const fs::path dir = scratch_dir("term");
    const fs::path in = dir / "big.dat";
    const fs::path out = dir / "big.qvr";
    write_random(in, 64u << 20);  // random data codes slowly enough to be caught mid-run
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        if (!signal_mid_run({QVR_BINARY, "c", "1", in.string(), out.string()}, out, sig))
            GTEST_SKIP() << "the run finished before the signal arrived";
    }
    fs::remove_all(dir);
}

// A restore caught mid-run by a signal must not leave the partial file either.
TEST(Interrupt, TerminatedDecompressionRemovesItsPartialOutput) {
    const fs::path dir = scratch_dir("dterm");
    const fs::path in = dir / "big.dat";
    const fs::path packed = dir / "big.qvr";
    const fs::path out = dir / "big.out";
    write_random(in, 64u << 20);
    ASSERT_EQ(std::system((std::string(QVR_BINARY) + " c 1 " + in.string() + " " + packed.string() + " >/dev/null").c_str()), 0);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        if (!signal_mid_run({QVR_BINARY, "d", packed.string(), out.string()}, out, sig))
            GTEST_SKIP() << "the run finished before the signal arrived";
    }
    fs::remove_all(dir);
}

TEST(Pipe, InputFromAPipeCompressesLikeTheFile) {
    const fs::path dir = scratch_dir("pipe");
    const fs::path in = dir / "data";  // no extension: /dev/stdin has none either
    std::string text;
    for (int i = 0; i < 60000; ++i)
        text += "line " + std::to_string(i % 977) + " of the piped input\n";
    std::ofstream(in, std::ios::binary) << text;
    const std::string bin = QVR_BINARY;
    const std::string direct = (dir / "direct.qvr").string();
    const std::string piped = (dir / "piped.qvr").string();
    ASSERT_EQ(std::system((bin + " c 1 " + in.string() + " " + direct + " >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("cat " + in.string() + " | " + bin + " c 1 /dev/stdin " + piped + " >/dev/null").c_str()), 0);
    EXPECT_EQ(read_file(piped), read_file(direct));
    fs::remove_all(dir);
}

}  // namespace
