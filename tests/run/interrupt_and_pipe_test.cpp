// interrupt_and_pipe_test.cpp - a killed run leaves no partial output, and keeps a complete one; piped input is spooled
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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

// Starts the binary with stdout on `out_fd`, or on /dev/null when it is -1; stderr on /dev/null.
pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(out_fd >= 0 ? out_fd : null, 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

std::uintmax_t size_of(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Starts the run and, once `out` holds data, stops it (SIGSTOP) to make sure it is mid-way: the
// output short of `final_size`. Then sends `sig` and lets it go on. It must die of that signal and
// leave no output; a run that ignored the signal goes on to complete and exits, which fails here.
void signal_mid_run(const std::vector<std::string>& args, const fs::path& out, std::uintmax_t final_size, int sig) {
    fs::remove(out);
    const pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (size_of(out) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before it could be caught mid-way";
    EXPECT_LT(size_of(out), final_size) << "caught too late to be mid-way";
    ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the signal did not end the run: it exited with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(out)) << "partial output left behind";
}

// 64 MiB of random bytes, and their compressed form: random data codes and restores slowly
// enough to be caught mid-run, and its compressed form is larger than it.
class Interrupt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(scratch_dir("term"));
        write_random(*dir_ / "big.dat", 64u << 20);
        const std::string command = std::string(QVR_BINARY) + " c 1 " + (*dir_ / "big.dat").string() + " " +
                                    (*dir_ / "big.qvr").string() + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static fs::path* dir_;
};
fs::path* Interrupt::dir_ = nullptr;

TEST_F(Interrupt, TerminatedRunRemovesItsPartialOutput) {
    const fs::path out = *dir_ / "c.qvr";
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        signal_mid_run({QVR_BINARY, "c", "1", (*dir_ / "big.dat").string(), out.string()}, out,
                       fs::file_size(*dir_ / "big.qvr"), sig);
    }
}

// A restore caught mid-run by a signal must not leave the partial file either.
TEST_F(Interrupt, TerminatedDecompressionRemovesItsPartialOutput) {
    const fs::path out = *dir_ / "d.out";
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        signal_mid_run({QVR_BINARY, "d", (*dir_ / "big.qvr").string(), out.string()}, out,
                       fs::file_size(*dir_ / "big.dat"), sig);
    }
}

// True when the process has closed every descriptor of `path` and sleeps: past its output,
// waiting to write its summary.
bool done_with_output_and_asleep(pid_t pid, const fs::path& path) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
        std::error_code unreadable;
        if (fs::read_symlink(fd.path(), unreadable) == path)
            return false;
    }
    const std::string stat = read_file(proc / "stat");  // "pid (name) state ..."
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0;
}

// A run whose output is complete no longer owns it: a signal that comes while the run waits to
// print its summary (here on a full pipe that nobody reads) leaves the output in place.
TEST(Signal, AfterTheOutputIsCompleteItStays) {
    const fs::path dir = scratch_dir("done");
    const fs::path in = dir / "small.dat", out = dir / "small.qvr", console = dir / "console.txt";
    write_random(in, 100000);
    const std::string bin = QVR_BINARY;
    ASSERT_EQ(std::system((bin + " c 1 " + in.string() + " " + out.string() + " >" + console.string()).c_str()), 0);
    const std::string packed = read_file(out);
    fs::remove(out);
    // Room in the pipe for the banner and the content type's name, but not for the summary.
    const std::string text = read_file(console);
    const std::size_t before_summary = text.rfind('\n', text.size() - 2) + 1;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int capacity = ::fcntl(pipe_fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, static_cast<int>(before_summary) + 1);
    const std::string filler(static_cast<std::size_t>(capacity) - before_summary - 1, 'x');
    ASSERT_EQ(::write(pipe_fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    const pid_t pid = spawn({bin, "c", "1", in.string(), out.string()}, pipe_fds[1]);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(read_file(out) == packed && done_with_output_and_asleep(pid, out)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGTERM);
    // A run that ignored the signal would wait on the pipe for ever; with no reader left, its
    // write fails and it ends. The signal, already pending, still comes first.
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the run was not waiting on its summary";
    ASSERT_TRUE(fs::exists(out)) << "the complete output was removed";
    EXPECT_TRUE(read_file(out) == packed);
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
