// cli_harness.hpp - spawns the built qvr, captures its console and exit status, and helpers for files and expected text
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace qvr::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RunResult = support::ProcessResult;

// Runs qvr with args in the directory cwd, stdin from the null device; kills it after the time
// limit. env sets variables on top of the test's own.
inline RunResult run_qvr(const std::vector<std::string>& args, const fs::path& cwd,
                         std::chrono::milliseconds limit = 10s, const support::Environment& env = {}) {
    RunResult r = support::run_process(support::from_utf8(QVR_BINARY), args, cwd, limit, env);
    if (!r.failure.empty())
        ADD_FAILURE() << r.failure;
    return r;
}

// Calls fn(0) .. fn(n - 1) on all processors, for runs that are independent of each other.
inline void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < n;)
            fn(i);
    };
    std::vector<std::thread> workers(std::max(1u, std::thread::hardware_concurrency()));
    for (auto& w : workers)
        w = std::thread(work);
    for (auto& w : workers)
        w.join();
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // A name no other test, thread or process holds: creating the directory is what claims it.
        std::random_device entropy;
        char name[32];
        for (int attempt = 0;; ++attempt) {
            std::snprintf(name, sizeof name, "qvr-cli-%08x%04x", entropy(), entropy() & 0xFFFFu);
            path_ = fs::temp_directory_path() / name;
            if (fs::create_directory(path_))
                break;
            if (attempt == 100)
                throw std::runtime_error("no free name for a directory under " + fs::temp_directory_path().string());
        }
        fs::permissions(path_, fs::perms::owner_all);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// What a directory holds: each entry's kind and content (a symlink's target, a file's bytes).
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).string();
        if (e.is_symlink())
            entries[name] = "link -> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            entries[name] = "dir";
        else
            entries[name] = "file " + read_file(e.path());
    }
    return entries;
}

// The 13-byte stream header: size (64-bit LE), content type, mode field (32-bit LE).
inline std::string stream_header(std::uint64_t size, std::uint8_t type, std::uint32_t mode_field) {
    std::string h;
    for (int i = 0; i < 8; ++i)
        h += static_cast<char>(size >> (8 * i));
    h += static_cast<char>(type);
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>(mode_field >> (8 * i));
    return h;
}

inline std::uint64_t header_size_field(const std::string& packed) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(packed[static_cast<std::size_t>(i)]);
    return v;
}

// Deterministic test data: words from a small vocabulary, mixed with runs of random bytes, so that
// both phrases and literals occur and every byte value shows up.
inline std::string filler(std::size_t n, std::uint32_t seed = 1) {
    static const char* const words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog\n", "QVR ", "0123 "};
    std::string s;
    s.reserve(n + 16);
    std::uint32_t x = seed * 2654435761u + 12345u;
    const auto next = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
    while (s.size() < n) {
        if (next() % 4 == 0) {
            for (std::uint32_t k = next() % 12; k > 0; --k)
                s += static_cast<char>(next());
        } else {
            s += words[next() % 10];
        }
    }
    s.resize(n);
    return s;
}

// Bytes with no structure for the coder to find: each the top byte of a 64-bit LCG step.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        c = static_cast<char>(seed >> 56);
    }
    return s;
}

// Expected console text.

inline const std::string kUsage =
    "               _________________________________________\n"
    "              |             QVR   v.0.10                |\n"
    "              |      Quavel file compressor/archiver    |\n"
    "              |_________________________________________|\n"
    "                             INSTRUCTIONS\n"
    " To compress:   qvr c mode in out\n"
    " To decompress: qvr d in out \n"
    " options:\n"
    " 1 - 10 -> 1=fast   10=slow\n";

inline const char* const kDisplayNames[24] = {
    " Default", " LOG file", " IMAGE BMP", " Dictionary", " EXE file", " Help file", " DOC file",
    " Acrobat Reader", " IMAGE JPEG", " Text", " ISO image", " Wave Audio", " Save game", " mpeg stream",
    " pps file", " png file", " Wave Audio - stereo - 16 bit", " Wave Audio - mono - 16 bit",
    " Wave Audio - stereo - 8 bit", " Wave Audio - mono - 8 bit", " Wave Audio - stereo HQ - 24 bit",
    " Wave Audio - mono HQ - 24 bit", " Wave Audio - stereo HQ - 32 bit", " Wave Audio - mono HQ - 32 bit"};

inline std::string regex_escape(const std::string& text) {
    static const std::string meta = R"(\^$.|?*+()[]{})";
    std::string s;
    for (char c : text) {
        if (meta.find(c) != std::string::npos)
            s += '\\';
        s += c;
    }
    return s;
}

// Five lines of lettering (the first indented by 21 blanks, the others by 20, the fifth ending in
// " v0.10"), then the testing notice.
inline const std::string kBannerRe =
    R"( {21}[^ \n][^\n]*\n(?: {20}[^ \n][^\n]*\n){3} {20}[^ \n][^\n]* v0\.10\n {25}Use only for TESTING\.\n)";

inline const std::string kUsageRe = regex_escape(kUsage);

// The summary line; the two figures are patterns, so that a test may leave one open.
inline std::string summary_re(const std::string& in, const std::string& in_figure, const std::string& out,
                              const std::string& out_figure) {
    return regex_escape(in) + " \\(" + in_figure + "\\) to " + regex_escape(out) + " \\(" + out_figure +
           "\\) in [0-9]+\\.[0-9]{2} s\\. -?[0-9]+KB/s\\.\n";
}

// The console of a completed run.
inline std::string completed_re(int type, const std::string& in, std::uint64_t in_bytes, const std::string& out,
                                std::uint64_t out_bytes) {
    return kBannerRe + regex_escape(kDisplayNames[type]) + "\n" +
           summary_re(in, std::to_string(in_bytes), out, std::to_string(out_bytes));
}

// The console of a run that stopped after it started: the banner, perhaps the display name, no summary.
inline const std::string kStoppedRe = kBannerRe + "(?: [^\n]*\n)?";

// Test names of a parameterised table: the row's name.
template <class Row>
std::string case_name(const ::testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

inline ::testing::AssertionResult fully_matches(const std::string& text, const std::string& pattern) {
    if (std::regex_match(text, std::regex(pattern)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "text:\n[" << text << "]\ndoes not match:\n[" << pattern << "]";
}

}  // namespace qvr::cli
