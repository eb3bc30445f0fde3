// memory_budget_test.cpp - the memory budget holds on any data: at every mode, a run admitted with
// the least budget it accepts peaks below that budget, compressing and restoring, on random bytes
// (every token short, the coded stream larger than the block), on text, and on bytes that make
// every token a literal (the most phrases a block can make)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_harness.hpp"

namespace {

using qvr::cli::TempDir;
namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    for (auto& c : out) {
        seed ^= seed >> 12;
        seed ^= seed << 25;
        seed ^= seed >> 27;
        c = static_cast<char>((seed * 0x2545F4914F6CDD1Dull) >> 56);
    }
    return out;
}

// The de Bruijn sequence of order 3 over the 256 byte values (the FKM construction, Lyndon words in
// order): no three bytes in a row repeat within 2^24 + 2 bytes, so with the previous byte as
// context every position opens a new phrase key and every token is a one-byte literal.
std::string literal_bytes(std::size_t n) {
    std::string seq;
    seq.reserve((std::size_t{1} << 24) + 2);
    unsigned a[4] = {};
    const auto fkm = [&](auto&& self, unsigned t, unsigned p) -> void {
        if (t > 3) {
            if (3 % p == 0)
                for (unsigned j = 1; j <= p; ++j)
                    seq.push_back(static_cast<char>(a[j]));
            return;
        }
        a[t] = a[t - p];
        self(self, t + 1, p);
        for (unsigned v = a[t - p] + 1; v < 256; ++v) {
            a[t] = v;
            self(self, t + 1, t);
        }
    };
    fkm(fkm, 1, 1);
    std::string out;
    out.reserve(n);
    while (out.size() < n)  // past one period the triples repeat, as in any long input
        out.append(seq, 0, std::min(seq.size(), n - out.size()));
    return out;
}

struct Probe {
    unsigned long long peak = 0, budget = 0;
    int status = -1;
};

Probe probe(const std::vector<std::string>& args) {
    Probe p;
    // No time limit of its own: the test's, in CTest, bounds it.
    const qvr::support::ProcessResult r = qvr::support::run_process(
        qvr::support::from_utf8(QVR_BUDGET_PROBE), args, fs::temp_directory_path(), std::chrono::hours(24));
    std::istringstream in(r.out);
    if (!(in >> p.peak >> p.budget >> p.status) || r.status != 0)
        ADD_FAILURE() << QVR_BUDGET_PROBE << " " << ::testing::PrintToString(args) << ": " << r.failure << r;
    return p;
}

class MemoryBudget : public ::testing::TestWithParam<int> {};

TEST_P(MemoryBudget, PeakStaysWithinTheLeastBudgetAccepted) {
#ifdef QVR_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory would count against the budget";
#endif
    const int mode = GetParam();
    // A full block and a short last one; the largest modes a 20 to 24 MiB block, large enough for
    // the wide tables (blocks above 16 MiB), small enough for the default suite.
    const std::size_t block = std::size_t{1} << (mode + 18);
    const std::size_t size = mode <= 7 ? block + 4096 : (std::size_t{30} - static_cast<std::size_t>(mode)) << 20;
    TempDir dir;
    struct Data {
        const char* name;
        std::string bytes;
    };
    const Data data[] = {
        {"random", random_bytes(size, 0x9E3779B97F4A7C15ull + static_cast<unsigned>(mode))},
        {"text", qvr::cli::filler(size, static_cast<std::uint32_t>(mode))},
        {"literals", literal_bytes(size)},
    };
    for (const Data& d : data) {
        SCOPED_TRACE(d.name);
        const fs::path in = dir.path() / "in", packed = dir.path() / "in.qvr", out = dir.path() / "out";
        qvr::cli::write_file(in, d.bytes);
        using qvr::support::utf8;
        const Probe c = probe({"c", std::to_string(mode), utf8(in), utf8(packed)});
        EXPECT_LE(c.peak, c.budget) << "compressing: peak " << (c.peak >> 20) << " MiB";
        const Probe r = probe({"d", utf8(packed), utf8(out)});
        EXPECT_LE(r.peak, r.budget) << "restoring: peak " << (r.peak >> 20) << " MiB";
        EXPECT_EQ(fs::file_size(out), d.bytes.size());
        EXPECT_TRUE(qvr::cli::read_file(out) == d.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, MemoryBudget, ::testing::Range(1, 11),
                         [](const ::testing::TestParamInfo<int>& row) { return "mode_" + std::to_string(row.param); });

}  // namespace
