// command_line_test.cpp - the argument rules, console text, exit status and file effects of whole qvr runs
#include "cli/command_line_table.hpp"

namespace qvr::cli {
namespace {

// Each helper fixes a whole outcome. usage expects status 1 and the usage text without a banner,
// refused expects status 1 with the banner and a message on stderr, and compresses and
// decompresses expect status 0 and a file "out". Rows that fit none of these are written out in
// full.
std::vector<CliCase> cli_cases() {
    const std::string c = "c", d = "d", nul = support::null_device();
    // The first letter of the first argument picks the direction, in lower case only, and c takes
    // exactly four arguments, d exactly three. A level is read from its leading decimal digits and
    // must be 1 to 10: "7abc" is 7, "010" is 10 and not octal 8, while a sign or blank in front is
    // refused. 4294967297 is 2^32 + 1, which would pass as level 1 if it were cut to 32 bits.
    return {
        // Argument count and direction.
        usage("no_arguments", {}),
        usage("one_argument", {c}),
        usage("two_arguments", {c, "1"}),
        usage("c_without_mode", {c, "in.txt", "out"}),
        usage("c_five_arguments", {c, "1", "in.txt", "out", "x"}),
        usage("c_six_arguments", {c, "1", "in.txt", "out", "x", "y"}),
        usage("d_three_arguments", {d, "in.qvr", "out", "x"}),
        usage("d_four_arguments", {d, "in.qvr", "out", "x", "y"}),
        usage("empty_first_argument", {"", "1", "in.txt", "out"}),
        usage("empty_first_argument_three", {"", "in.qvr", "out"}),
        usage("upper_case_c", {"C", "1", "in.txt", "out"}),
        usage("upper_case_d", {"D", "in.qvr", "out"}),
        usage("other_letter", {"x", "1", "in.txt", "out"}),
        // Levels.
        usage("level_0", {c, "0", "in.txt", "out"}),
        usage("level_11", {c, "11", "in.txt", "out"}),
        usage("level_100", {c, "100", "in.txt", "out"}),
        usage("level_plus_7", {c, "+7", "in.txt", "out"}),
        usage("level_minus_7", {c, "-7", "in.txt", "out"}),
        usage("level_x5", {c, "x5", "in.txt", "out"}),
        usage("level_blank_7", {c, " 7", "in.txt", "out"}),
        usage("level_empty", {c, "", "in.txt", "out"}),
        usage("level_int_max", {c, "2147483647", "in.txt", "out"}),
        usage("level_int_max_plus_1", {c, "2147483648", "in.txt", "out"}),
        usage("level_wraps_to_1", {c, "4294967297", "in.txt", "out"}),
        usage("level_wraps_to_10", {c, "4294967306", "in.txt", "out"}),
        usage("level_99999999999", {c, "99999999999", "in.txt", "out"}),
        compresses("level_1", {c, "1", "in.txt", "out"}, 1),
        compresses("level_10", {c, "10", "in.txt", "out"}, 10),
        compresses("level_7abc", {c, "7abc", "in.txt", "out"}, 7),
        compresses("level_010", {c, "010", "in.txt", "out"}, 10),
        compresses("level_0005", {c, "0005", "in.txt", "out"}, 5),
        compresses("level_1_point_5", {c, "1.5", "in.txt", "out"}, 1),
        compresses("level_10x", {c, "10x", "in.txt", "out"}, 10),
        compresses("word_compress", {"compress", "5", "in.txt", "out"}, 5),
        compresses("word_cx", {"cx", "3", "in.txt", "out"}, 3),
        decompresses("letter_d", {d, "in.qvr", "out"}),
        decompresses("word_decode", {"decode", "in.qvr", "out"}),
        // The input figure is the compressed bytes consumed, not the file's size.
        {"trailing_bytes_ignored", {d, "junk.qvr", "out"}, 0, completed_re(9, "junk.qvr", kPacked.size(), "out", 3), "", kText},
        // Files that cannot be opened: perror's line with the name as typed.
        refused("missing_input_c", {c, "1", "nope.txt", "out"}, "nope\\.txt: No such file or directory\n"),
        refused("missing_input_d", {d, "nope.qvr", "out"}, "nope\\.qvr: No such file or directory\n"),
        refused("d_level_looks_like_input", {d, "5", "in.qvr"}, "5: No such file or directory\n"),
        refused("output_dir_missing_c", {c, "1", "in.txt", "nodir/out"}, "nodir/out: No such file or directory\n"),
        refused("output_dir_missing_d", {d, "in.qvr", "nodir/out"}, "nodir/out: No such file or directory\n"),
        refused("output_is_directory", {c, "1", "in.txt", "sub"}, "sub: Is a directory\n"),
        // A directory as input, refused before the output, which already exists, is touched.
        refused("input_is_directory_c", {c, "1", "sub", "in.qvr"}, "qvr: sub: is a directory\n"),
        refused("input_is_directory_d", {d, "sub", "in.txt"}, "qvr: sub: is a directory\n"),
        // The output is the input under some name: refused before the input is truncated.
        refused("same_path_c", {c, "1", "in.txt", "in.txt"}, ".*in\\.txt.*\n"),
        refused("same_path_d", {d, "in.qvr", "in.qvr"}, ".*in\\.qvr.*\n"),
        refused("same_file_dot_slash", {d, "in.qvr", "./in.qvr"}, ".*in\\.qvr.*\n"),
        refused("hard_link_c", {c, "1", "in.txt", "hard.txt"}, ".*hard\\.txt.*\n"),
        refused("hard_link_d", {d, "in.qvr", "hard.qvr"}, ".*hard\\.qvr.*\n"),
        // The null device takes the output and stays.
        {"output_null_device_c", {c, "1", "in.txt", nul}, 0, completed_re(9, "in.txt", 3, nul, kPacked.size()), "", std::nullopt},
        {"output_null_device_d", {d, "in.qvr", nul}, 0, completed_re(9, "in.qvr", kPacked.size(), nul, 3), "", std::nullopt},
    };
}

TEST_P(CommandLine, Run) {
    const CliCase& c = GetParam();
    // Taken before the run, as the baseline for the comparison at the end. With no out_bytes it
    // stays as it is, so a refused run that leaves a partial "out" or empties an input fails its
    // row.
    auto expected_files = snapshot(dir_.path());
    if (c.out_bytes)
        expected_files["out"] = "file " + *c.out_bytes;

    // The rows use relative names, so the run must start in the fixture's directory.
    const RunResult r = run_qvr(c.args, dir_.path());

    EXPECT_EQ(r.status, c.status) << r;
    // The pattern must cover the whole text, so stray output before or after it fails too.
    EXPECT_TRUE(fully_matches(r.out, c.stdout_re));
    // An empty pattern matches only an empty stderr, which is what the usage and successful rows
    // require.
    EXPECT_TRUE(fully_matches(r.err, c.stderr_re));
    EXPECT_EQ(snapshot(dir_.path()), expected_files);
    // The null device lies outside the directory, so the snapshot can't show a run that replaced
    // it with a plain file.
    EXPECT_TRUE(support::null_device_is_a_device());
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(cli_cases()), case_name<CliCase>);

}  // namespace
}  // namespace qvr::cli
