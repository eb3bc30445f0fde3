// big_runs_slow.cpp - runs too long for the default suite: a file above 2 GiB, the link-length stop
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the built qvr. The runs take minutes: the limit only stops one that hangs.
struct Result {
    int status;      // the exit status, 128 + the signal that ended it, or -1
    std::string out; // stdout
    std::string err; // stderr, and why the run could not start
};

Result run(const std::vector<std::string>& args) {
    const qvr::support::ProcessResult r = qvr::support::run_process(
        qvr::support::from_utf8(QVR_BINARY), args, fs::temp_directory_path(), std::chrono::hours(6));
    const int status = r.timed_out || !r.failure.empty() ? -1 : r.status != -1 ? r.status : 128 + r.signal;
    return {status, r.out, r.failure + r.err};
}

// Whether two files hold the same bytes, read a piece at a time: they are larger than memory may be.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
    }
    return x.eof() && y.eof();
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
    using qvr::support::utf8;
    const Result c = run({"c", "1", utf8(in), utf8(dir / "big.qvr")});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("big.dat (" + std::to_string(size) + ")"), std::string::npos) << c.out;
    const Result d = run({"d", utf8(dir / "big.qvr"), utf8(dir / "back.dat")});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_NE(d.out.find("back.dat (" + std::to_string(size) + ")"), std::string::npos) << d.out;
    EXPECT_TRUE(same_bytes(in, dir / "back.dat"));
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
    const Result r = run({"c", "9", qvr::support::utf8(in), qvr::support::utf8(out)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(" IMAGE BMP\nno memory\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(out));
    std::printf("%s%s", r.out.c_str(), r.err.c_str());
    fs::remove_all(dir);
}

}  // namespace
