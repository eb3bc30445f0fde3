// big_runs_slow.cpp - runs too long for the default suite: a file above 2 GiB, the link-length stop
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status;
    std::string out;
};

Result run(const std::string& command) {
    Result r{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return r;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        r.out.append(buf, got);
    const int st = ::pclose(pipe);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

fs::path scratch_dir(const std::string& name) {
    const char* base = std::getenv("QVR_SLOW_DIR");
    const fs::path dir = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) / ("qvr-slow-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// 2.5 GiB, mostly a hole, with random stretches at the start, across the 2 GiB and 4 GiB-block
// boundaries of the 32-bit world, and at the end.
TEST(SlowBigFile, RoundTripAbove2GiB) {
    const fs::path dir = scratch_dir("big");
    const fs::path in = dir / "big.dat";
    const std::uint64_t size = (std::uint64_t{5} << 29) + 12345;  // 2.5 GiB and a bit
    {
        std::ofstream f(in, std::ios::binary);
        std::mt19937_64 rng(1);
        std::vector<char> chunk(1 << 20);
        for (const std::uint64_t at : {std::uint64_t{0}, (std::uint64_t{1} << 31) - 4096, size - chunk.size()}) {
            for (char& c : chunk)
                c = static_cast<char>(rng() % 7 + 'a');
            f.seekp(static_cast<std::streamoff>(at));
            f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    ASSERT_EQ(fs::file_size(in), size);
    const std::string bin = QVR_BINARY;
    const Result c = run(bin + " c 1 " + in.string() + " " + (dir / "big.qvr").string());
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("big.dat (" + std::to_string(size) + ")"), std::string::npos) << c.out;
    const Result d = run(bin + " d " + (dir / "big.qvr").string() + " " + (dir / "back.dat").string());
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_NE(d.out.find("back.dat (" + std::to_string(size) + ")"), std::string::npos) << d.out;
    EXPECT_EQ(run("cmp -s " + in.string() + " " + (dir / "back.dat").string()).status, 0);
    std::printf("%s%s", c.out.c_str(), d.out.c_str());
    fs::remove_all(dir);
}

// A 128 MiB block whose filtered bytes are all below 16 keeps every position of a bitmap in
// context 0; random nibbles then make a node that is revisited only after more than 16777213
// newer nodes, and the run must stop with "no memory", keeping what it wrote.
TEST(SlowBigFile, LinkLengthStopAtMode9) {
    const fs::path dir = scratch_dir("nomem");
    const fs::path in = dir / "x.bmp";
    {
        std::mt19937_64 rng(3);
        std::vector<unsigned char> data(std::size_t{1} << 27);
        unsigned char sum = 0;  // the delta filter turns these running sums back into the nibbles
        for (auto& b : data) {
            sum = static_cast<unsigned char>(sum + (rng() & 15));
            b = sum;
        }
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const fs::path out = dir / "x.qvr";
    const Result r = run(std::string(QVR_BINARY) + " c 9 " + in.string() + " " + out.string());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(" IMAGE BMP\nno memory\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(out));
    std::printf("%s", r.out.c_str());
    fs::remove_all(dir);
}

}  // namespace
