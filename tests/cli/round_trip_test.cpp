// round_trip_test.cpp - compresses and restores files of every content type and many sizes through the qvr binary
#include "cli/cli_harness.hpp"

#include <tuple>

namespace qvr::cli {
namespace {

// One file compressed at one mode and restored. The compressed file must carry the size, the
// content type and the mode in its header; packed_size and literal_body pin it down further.
struct RoundTripCase {
    std::string name;
    std::string file_name; // relative: written in the test's directory; from the root: an existing file to read
    std::string content;   // ignored for an existing file
    std::uint32_t mode;
    int type;
    std::optional<std::uint64_t> packed_size;
    bool literal_body = false; // the body is the input itself (tiny unfiltered inputs)
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The 36 bytes the wave tests read: RIFF, the channel count at 22, the sample width at 34.
std::string riff(unsigned channels, unsigned width) {
    return "RIFF" + std::string(18, '\x11') + le16(channels) + std::string(10, '\x22') + le16(width);
}

const std::string kMz("MZ\x90\x00\x03\x00\x00\x00", 8);
const std::string kCompound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
const std::string kPng("\x89PNG\r\n\x1A\n", 8);

RoundTripCase typed(std::string name, std::string file_name, std::string head, int type, std::size_t tail = 3001) {
    return {std::move(name), std::move(file_name), head + filler(tail, 7), 1, type, std::nullopt};
}

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases = {
        // Magic tests, on a name without a known extension.
        typed("magic_none", "x.dat", "", 0),
        typed("magic_bm", "x.dat", "BM", 2),
        typed("magic_mz", "x.dat", kMz, 4),
        typed("magic_mz_other_bytes", "x.dat", std::string("MZ\x90\x00\x03\x00\x00\x01", 8), 0),
        typed("magic_pdf", "x.dat", "%PDF", 7),
        typed("magic_help", "x.dat", std::string("?_\x03\x00", 4), 5),
        typed("magic_doc", "x.dat", std::string("\xD0\xCF\x11\xE0\x00", 5), 6),
        typed("magic_jfif", "x.dat", std::string("\xFF\xD8\xFF\xE0\x12\x34JFIF", 10), 8),
        typed("magic_riff", "x.dat", "RIFF", 11),
        typed("magic_riff_35_bytes", "x.dat", riff(2, 16).substr(0, 35), 11, 0),
        typed("magic_riff_no_channels", "x.dat", riff(0, 16), 11),
        typed("magic_riff_width_12", "x.dat", riff(2, 12), 11),
        typed("magic_doom", "x.dat", std::string("\x06\x01\x02\x03" "DOOM ", 9), 12),
        typed("magic_compound", "x.dat", kCompound, 14),
        typed("magic_png", "x.dat", kPng, 15),
        typed("magic_id3", "x.dat", "ID3\x03", 13),
        typed("magic_id3_v4", "x.dat", "ID3\x04", 0),
        typed("magic_wave_stereo_16", "x.dat", riff(2, 16), 16),
        typed("magic_wave_mono_16", "x.dat", riff(1, 16), 17),
        typed("magic_wave_stereo_8", "x.dat", riff(2, 8), 18),
        typed("magic_wave_mono_8", "x.dat", riff(1, 8), 19),
        typed("magic_wave_six_channels_24", "x.dat", riff(6, 24), 20),
        typed("magic_wave_mono_24", "x.dat", riff(1, 24), 21),
        typed("magic_wave_stereo_32", "x.dat", riff(2, 32), 22),
        typed("magic_wave_mono_32", "x.dat", riff(1, 32), 23),
        typed("magic_one_byte_b", "x.dat", "B", 0, 0),
        // Extension tests; the extension overrides the magic tests.
        typed("ext_bm_named_txt", "x.txt", "BM", 9),
        typed("ext_empty_exe", "x.exe", "", 4, 0),
        typed("ext_mixed_case", "x.Txt", "", 0),
        typed("ext_two_dots", "notes.txt.bak", "", 0),
        typed("ext_dot_in_directory", "dir.old/data.bmp", "", 0),
        typed("ext_trailing_dot", "file.", "", 0),
        typed("ext_none", "noext", "", 0),
        typed("ext_sav", "x.sav", "", 0),
    };
    const std::pair<const char*, int> extensions[] = {
        {"log", 1}, {"LOG", 1}, {"bmp", 2}, {"BMP", 2}, {"dic", 3}, {"DIC", 3}, {"exe", 4}, {"EXE", 4},
        {"hlp", 5}, {"HLP", 5}, {"doc", 6}, {"DOC", 6}, {"xls", 6}, {"XLS", 6}, {"pdf", 7}, {"PDF", 7},
        {"jpg", 8}, {"JPG", 8}, {"dll", 4}, {"DLL", 4}, {"txt", 9}, {"TXT", 9}, {"iso", 10}, {"ISO", 10},
        {"save", 12}, {"SAVE", 12}, {"mp3", 13}, {"MP3", 13}, {"mp2", 13}, {"MP2", 13}, {"m2a", 13},
        {"M2A", 13}, {"aac", 13}, {"AAC", 13}, {"vob", 13}, {"VOB", 13}, {"pps", 14}, {"PPS", 14},
        {"png", 15}, {"PNG", 15}};
    for (const auto& [ext, type] : extensions)
        cases.push_back(typed(std::string("ext_") + ext + (std::isupper(ext[0]) ? "_upper" : ""), std::string("x.") + ext, "", type));

    // Sizes and block framing. Tiny unfiltered inputs are tail literals: the body is the input.
    const auto sized = [](std::string name, std::string file_name, std::string head, std::size_t size,
                          std::uint32_t mode, int type) {
        RoundTripCase c{std::move(name), std::move(file_name), head + filler(size - head.size(), 3), mode, type, std::nullopt};
        return c;
    };
    const auto tiny = [](std::string name, std::string file_name, std::string content, std::uint32_t mode, int type,
                         bool literal) {
        const std::uint64_t packed = 13 + content.size();
        return RoundTripCase{std::move(name), std::move(file_name), std::move(content), mode, type, packed, literal};
    };
    const RoundTripCase more[] = {
        tiny("empty", "x.dat", "", 1, 0, true),
        tiny("empty_mode_10", "x.dat", "", 10, 0, true),
        tiny("one_byte", "x.dat", "\x42", 1, 0, true),
        tiny("two_bytes", "x.dat", std::string("\x00\xFF", 2), 1, 0, true),
        tiny("three_bytes", "x.dat", "xyz", 2, 0, true),
        tiny("three_bytes_bmp", "x.bmp", "BM\x07", 1, 2, false),
        tiny("three_bytes_exe", "x.exe", "\xE8\x01\x02", 1, 4, false),
        tiny("three_bytes_riff_prefix", "x.dat", "RIF", 1, 0, true),
        sized("block_size_mode_1", "x.dat", "", 524288, 1, 0),
        sized("block_size_plus_1_mode_1", "x.dat", "", 524289, 1, 0),
        sized("two_blocks_mode_1", "x.dat", "", 600000, 1, 0),
        sized("one_block_mode_2", "x.dat", "", 600000, 2, 0),
        sized("three_blocks_mode_1", "x.dat", "", 1200001, 1, 0),
        sized("three_blocks_mode_2", "x.dat", "", 2097153, 2, 0),
        sized("two_blocks_bitmap", "x.dat", "BM", 600000, 1, 2),
        sized("two_blocks_exe", "x.dat", kMz, 600000, 1, 4),
        sized("two_blocks_wave_stereo_16", "x.dat", riff(2, 16), 600000, 1, 16),
        sized("two_blocks_wave_six_channels_24", "x.dat", riff(6, 24), 600001, 1, 20),
        sized("two_blocks_wave_stereo_32", "x.dat", riff(2, 32), 600003, 1, 22),
        sized("two_blocks_flagged", "x.dat", kPng, 600000, 1, 15),
        sized("two_blocks_document", "x.dat", std::string("\xD0\xCF\x11\xE0\x00", 5), 600000, 1, 6),
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));

    // Real files, kept in the repository (tests/data/README.md): text, markup, source code and a
    // program, each as its classifier sees it under its own name.
    const std::string data = std::string(QVR_TEST_DATA_DIR) + "/canterbury/";
    for (std::uint32_t mode : {1u, 5u, 10u})
        cases.push_back({"canterbury_alice29_mode_" + std::to_string(mode), data + "alice29.txt", "", mode, 9, std::nullopt});
    const std::tuple<const char*, const char*, std::uint32_t> data_files[] = {
        {"cp_html", "cp.html", 1}, {"fields_c", "fields.c", 1}, {"grammar_lsp", "grammar.lsp", 1},
        {"sum", "sum", 2}, {"xargs_1", "xargs.1", 1}};
    for (const auto& [id, file, mode] : data_files)
        cases.push_back({std::string("canterbury_") + id + "_mode_" + std::to_string(mode), data + file, "", mode, 0, std::nullopt});

#ifdef QVR_CORPUS_DIR
    // Larger files from a corpus outside the repository, when the build found one (tests/
    // CMakeLists.txt): registered only for the files there, never skipped for want of them.
    const std::tuple<const char*, const char*, std::uint32_t, int> corpus_files[] = {
        {"kennedy_mode_1", "canterbury/kennedy.xls", 1, 6},
        {"ptt5_mode_2", "canterbury/ptt5", 2, 0},
        {"bible_mode_1", "canterbury-large/bible.txt", 1, 9}};
    for (const auto& [id, file, mode, type] : corpus_files) {
        const std::string path = std::string(QVR_CORPUS_DIR) + "/" + file;
        if (fs::exists(support::from_utf8(path)))
            cases.push_back({std::string("corpus_") + id, path, "", mode, type, std::nullopt});
    }
#endif
    return cases;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {
protected:
    TempDir dir_;
};

TEST_P(RoundTrip, CompressAndRestore) {
    const RoundTripCase& c = GetParam();
    const fs::path& dir = dir_.path();
    std::string original = c.content;
    std::string name = c.file_name;
    if (const fs::path existing = support::from_utf8(name); existing.has_root_directory()) {
        // Reached under its own base name, through a link (a copy where the system has no
        // symlinks): a '.' anywhere in the typed name would count for the extension.
        if (!fs::exists(existing))
            FAIL() << name << " is not present";
        original = read_file(existing);
        std::error_code no_symlinks;
        fs::create_symlink(existing, dir / existing.filename(), no_symlinks);
        if (no_symlinks)
            fs::copy_file(existing, dir / existing.filename());
        name = support::utf8(existing.filename());
    } else {
        write_file(dir / name, original);
    }
    const std::uint64_t n = original.size();

    const RunResult packing = run_qvr({"c", std::to_string(c.mode), name, "packed"}, dir);
    ASSERT_EQ(packing.status, 0) << packing;
    const std::string packed = read_file(dir / "packed");
    EXPECT_TRUE(fully_matches(packing.out, completed_re(c.type, name, n, "packed", packed.size())));
    EXPECT_EQ(packing.err, "");
    ASSERT_GE(packed.size(), 13u);
    EXPECT_EQ(packed.substr(0, 13), stream_header(n, static_cast<std::uint8_t>(c.type), c.mode));
    if (c.packed_size) {
        EXPECT_EQ(packed.size(), *c.packed_size);
    }
    if (c.literal_body) {
        EXPECT_EQ(packed.substr(13), original);
    }

    const RunResult restoring = run_qvr({"d", "packed", "restored"}, dir);
    ASSERT_EQ(restoring.status, 0) << restoring;
    EXPECT_TRUE(fully_matches(restoring.out, completed_re(c.type, "packed", packed.size(), "restored", n)));
    EXPECT_EQ(restoring.err, "");
    EXPECT_TRUE(read_file(dir / "restored") == original) << "restored bytes differ from the original";
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTrip, ::testing::ValuesIn(round_trip_cases()), case_name<RoundTripCase>);

}  // namespace
}  // namespace qvr::cli
