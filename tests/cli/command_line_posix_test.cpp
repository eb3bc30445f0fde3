// command_line_posix_test.cpp - the rows of the command-line table that need POSIX files: outputs
// and inputs that are symlinks to the other file, and a device that is always full
#include "cli/command_line_table.hpp"

namespace qvr::cli {
namespace {

void add_symlinks(const fs::path& p) {
    fs::create_symlink("in.txt", p / "sym.txt");
    fs::create_symlink("in.qvr", p / "sym.qvr");
}

const bool symlinks_added = (more_scenery().push_back(add_symlinks), true);

std::vector<CliCase> posix_cases() {
    const std::string c = "c", d = "d";
    return {
        // The output is the input under some name: refused before the input is truncated.
        refused("symlink_output_c", {c, "1", "in.txt", "sym.txt"}, ".*sym\\.txt.*\n"),
        refused("symlink_output_d", {d, "in.qvr", "sym.qvr"}, ".*sym\\.qvr.*\n"),
        refused("symlink_input_d", {d, "sym.qvr", "in.qvr"}, ".*in\\.qvr.*\n"),
        // A full disk fails the run.
        refused("output_dev_full_c", {c, "1", "in.txt", "/dev/full"}, ".*/dev/full.*\n"),
        refused("output_dev_full_d", {d, "in.qvr", "/dev/full"}, ".*/dev/full.*\n"),
    };
}

INSTANTIATE_TEST_SUITE_P(Posix, CommandLine, ::testing::ValuesIn(posix_cases()), case_name<CliCase>);

}  // namespace
}  // namespace qvr::cli
