// damaged_input_test.cpp - qvr d on bad headers, truncated and corrupted files: a clean refusal or a complete file, never a crash or hang
#include "cli/cli_harness.hpp"

namespace qvr::cli {
namespace {

// What one run on a damaged file must look like; empty when it holds. A failed run exits 1 with a
// message naming the input and no summary, and leaves no output; a completed run leaves the whole
// file that the header promises.
std::string judge_damaged_run(const RunResult& r, const fs::path& dir, const std::string& in, const std::string& bytes,
                              const std::string& out) {
    std::ostringstream problem;
    const bool out_exists = fs::exists(fs::symlink_status(dir / out));
    if (r.timed_out || r.signal != 0) {
        problem << "crashed or hung";
    } else if (r.status == 1) {
        if (r.err.find(in) == std::string::npos)
            problem << "stderr does not name " << in;
        else if (!fully_matches(r.out, kStoppedRe))
            problem << "unexpected console";
        else if (out_exists)
            problem << "output left behind";
    } else if (r.status == 0) {
        const auto type = static_cast<unsigned char>(bytes.at(8));
        const std::string size = std::to_string(header_size_field(bytes));
        if (type > 23 ||
            !fully_matches(r.out, kBannerRe + regex_escape(kDisplayNames[type]) + "\n" + summary_re(in, "[0-9]+", out, size)))
            problem << "unexpected console";
        else if (!out_exists || std::to_string(fs::file_size(dir / out)) != size)
            problem << "output missing or not of the size in the header";
    } else {
        problem << "unexpected exit status";
    }
    if (problem.tellp() > 0)
        problem << "\n" << r;
    return problem.str();
}

// A header made from a good compressed file; expect_out set means the run completes with it.
struct BadHeaderCase {
    std::string name;
    std::function<std::string(const std::string& packed)> make;
    std::optional<std::string> expect_out;
};

void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }

const std::string kOriginal = filler(5000, 5);

std::string patched(std::string bytes, std::size_t at, const std::string& with) {
    return bytes.replace(at, with.size(), with);
}

std::function<std::string(const std::string&)> with_mode_field(std::uint32_t field) {
    return [field](const std::string& p) { return patched(p, 9, stream_header(0, 0, field).substr(9)); };
}

std::function<std::string(const std::string&)> with_type(std::uint8_t type) {
    return [type](const std::string& p) { return patched(p, 8, std::string(1, static_cast<char>(type))); };
}

std::function<std::string(const std::string&)> with_size(std::uint64_t size) {
    return [size](const std::string& p) { return patched(p, 0, stream_header(size, 0, 0).substr(0, 8)); };
}

std::vector<BadHeaderCase> bad_header_cases() {
    std::vector<BadHeaderCase> cases = {
        {"mode_0", with_mode_field(0), std::nullopt},
        {"mode_11", with_mode_field(11), std::nullopt},
        {"mode_65535", with_mode_field(65535), std::nullopt},
        {"mode_high_half_0x10000", with_mode_field(0x10000), std::nullopt},
        {"type_24", with_type(24), std::nullopt},
        {"type_255", with_type(255), std::nullopt},
        {"size_plus_1", with_size(kOriginal.size() + 1), std::nullopt},
        {"size_2_pow_40", with_size(std::uint64_t{1} << 40), std::nullopt},
        {"size_2_pow_64_minus_1", with_size(~std::uint64_t{0}), std::nullopt},
        // The reader takes the mode from the low 16 bits only.
        {"mode_field_high_bytes_ignored", with_mode_field(0xFFFF0001u), kOriginal},
        {"size_0_then_garbage", with_size(0), ""},
        {"trailing_bytes", [](const std::string& p) { return p + "more"; }, kOriginal},
    };
    for (std::size_t n = 0; n < 13; ++n)
        cases.push_back({"header_of_" + std::to_string(n) + "_bytes", [n](const std::string& p) { return p.substr(0, n); }, std::nullopt});
    return cases;
}

class BadHeader : public ::testing::TestWithParam<BadHeaderCase> {
protected:
    TempDir dir_;
};

TEST_P(BadHeader, RefusedOrRestored) {
    const BadHeaderCase& c = GetParam();
    const fs::path& dir = dir_.path();
    write_file(dir / "good.txt", kOriginal);
    const RunResult packing = run_qvr({"c", "1", "good.txt", "good.qvr"}, dir);
    ASSERT_EQ(packing.status, 0) << packing;
    const std::string good = read_file(dir / "good.qvr");
    const std::string bad = c.make(good);
    write_file(dir / "bad.qvr", bad);

    const RunResult r = run_qvr({"d", "bad.qvr", "out"}, dir);

    EXPECT_EQ(judge_damaged_run(r, dir, "bad.qvr", bad, "out"), "");
    EXPECT_LT(r.elapsed, 5s) << "a claimed size must not cost time in proportion to it";
    if (c.expect_out) {
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(dir / "out") == *c.expect_out);
        // The input figure counts the header and the body, not the bytes after it.
        const std::uint64_t consumed = c.expect_out->empty() ? 13 : good.size();
        EXPECT_TRUE(fully_matches(r.out, completed_re(9, "bad.qvr", consumed, "out", c.expect_out->size())));
    } else {
        EXPECT_EQ(r.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadHeader, ::testing::ValuesIn(bad_header_cases()), case_name<BadHeaderCase>);

// Every way to cut or corrupt one compressed file. By default the cut lengths are all header
// lengths, the first and last 64 and a spread between, and 100 corruptions of each kind; with
// QVR_SLOW_TESTS set, every length and 200 of each.
TEST(DamagedFile, TruncationsAndCorruptions) {
    TempDir dir;
    const std::string original = filler(20000, 9);
    write_file(dir.path() / "text.txt", original);
    const RunResult packing = run_qvr({"c", "1", "text.txt", "text.qvr"}, dir.path());
    ASSERT_EQ(packing.status, 0) << packing;
    const std::string packed = read_file(dir.path() / "text.qvr");
    const std::size_t size = packed.size();
    const bool slow = std::getenv("QVR_SLOW_TESTS") != nullptr;

    struct Damage {
        std::string what;
        std::string bytes;
    };
    std::vector<Damage> damages;
    for (std::size_t len = 0; len <= size; ++len) {
        const bool near_an_end = len <= 13 + 64 || len + 64 >= size;
        if (slow || near_an_end || len % std::max<std::size_t>(1, size / 100) == 0)
            damages.push_back({"cut to " + std::to_string(len) + " bytes", packed.substr(0, len)});
    }
    const std::size_t cuts = damages.size();
    const std::size_t offsets = slow ? 200 : 100;
    for (std::size_t k = 0; k < offsets; ++k) {
        // All header bytes first, then offsets spread over the body.
        const std::size_t at = k < 13 ? k : 13 + (k - 13) * (size - 14) / (offsets - 14);
        std::string byte = packed, bit = packed;
        byte[at] = static_cast<char>(byte[at] ^ (1 + (k * 37) % 255));
        bit[at] = static_cast<char>(bit[at] ^ (1 << (k % 8)));
        damages.push_back({"byte " + std::to_string(at) + " changed", byte});
        damages.push_back({"bit " + std::to_string(k % 8) + " of byte " + std::to_string(at) + " flipped", bit});
    }

    std::vector<std::string> problems(damages.size());
    std::vector<int> statuses(damages.size());
    parallel_for(damages.size(), [&](std::size_t i) {
        const std::string in = "damaged" + std::to_string(i) + ".qvr", out = "out" + std::to_string(i);
        write_file(dir.path() / in, damages[i].bytes);
        const RunResult r = run_qvr({"d", in, out}, dir.path());
        statuses[i] = r.status;
        problems[i] = judge_damaged_run(r, dir.path(), in, damages[i].bytes, out);
        // Every cut short of the whole file takes bits that the last token needs.
        if (problems[i].empty() && i < cuts && damages[i].bytes.size() < size && r.status != 1)
            problems[i] = "a cut file was accepted";
        if (problems[i].empty() && i < cuts && damages[i].bytes.size() == size && read_file(dir.path() / out) != original)
            problems[i] = "the whole file did not restore";
        fs::remove(dir.path() / in);
        fs::remove(dir.path() / out);
    });

    std::size_t failed = 0;
    for (std::size_t i = 0; i < damages.size(); ++i) {
        if (!problems[i].empty() && ++failed <= 10)
            ADD_FAILURE() << damages[i].what << ": " << problems[i];
    }
    EXPECT_EQ(failed, 0u) << "of " << damages.size() << " damaged files (" << cuts << " cuts)";
    EXPECT_EQ(statuses[cuts - 1], 0) << "the uncut file must restore";
    std::cout << "[ note     ] " << damages.size() << " damaged files tried (" << cuts << " cuts of a " << size
              << "-byte file)\n";
}

// A restore cut short in its fourth block, at every thread count and a few times over: an error
// on the thread that joins the blocks, while workers still run, must end the run with its message
// (it once ended in std::terminate) and remove the partial output.
TEST(DamagedFile, CutInALaterBlockAtEveryThreadCount) {
    TempDir dir;
    write_file(dir.path() / "noise.bin", random_bytes(3000000, 9));
    const RunResult packing = run_qvr({"c", "1", "noise.bin", "noise.qvr"}, dir.path(), 60s);
    ASSERT_EQ(packing.status, 0) << packing;
    write_file(dir.path() / "cut.qvr", read_file(dir.path() / "noise.qvr").substr(0, 2000000));
    for (const char* threads : {"1", "2", "4"})
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
            const RunResult r = run_qvr({"d", "cut.qvr", "cut.bin"}, dir.path(), 60s, {{"QVR_THREADS", threads}});
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_EQ(r.err, "qvr: cut.qvr: compressed data is truncated: the body ends before the last block\n");
            EXPECT_FALSE(fs::exists(dir.path() / "cut.bin")) << "partial output left behind";
        }
}

}  // namespace
}  // namespace qvr::cli
