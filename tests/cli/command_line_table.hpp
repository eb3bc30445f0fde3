// command_line_table.hpp - the table of whole qvr runs: its rows, the directory each runs in, and the
// fixture; command_line_test.cpp holds the rows every system runs, command_line_posix_test.cpp
// those that need POSIX files (symlinks, /dev/full)
#pragma once

#include "cli/cli_harness.hpp"

namespace qvr::cli {

// One run in a directory that holds in.txt ("abc"), in.qvr (its compressed form), junk.qvr (the
// same with bytes after the body), links to both (hard links, and symlinks where the system has
// them), and a subdirectory. Afterwards the directory must hold exactly what it held before plus,
// when out_bytes is set, the file "out" with those bytes.
struct CliCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string stdout_re;
    std::string stderr_re;
    std::optional<std::string> out_bytes;
};

inline void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

inline const std::string kText = "abc";
inline const std::string kPacked = stream_header(3, 9, 1) + kText; // three tail literals, no filter for text
inline const std::string kTrailing = "bytes after the end of the body";

inline CliCase usage(std::string name, std::vector<std::string> args) {
    return {std::move(name), std::move(args), 1, kUsageRe, "", std::nullopt};
}

inline CliCase compresses(std::string name, std::vector<std::string> args, std::uint32_t mode) {
    return {std::move(name), std::move(args), 0, completed_re(9, "in.txt", 3, "out", kPacked.size()), "",
            stream_header(3, 9, mode) + kText};
}

inline CliCase decompresses(std::string name, std::vector<std::string> args) {
    const std::string in = args[1];
    return {std::move(name), std::move(args), 0, completed_re(9, in, kPacked.size(), "out", 3), "", kText};
}

// Stops after the banner with a message on stderr; nothing in the directory changes.
inline CliCase refused(std::string name, std::vector<std::string> args, std::string stderr_re) {
    return {std::move(name), std::move(args), 1, kStoppedRe, std::move(stderr_re), std::nullopt};
}

// What the directory gets beyond the files every system can make, from the sources built where
// the system can make more (command_line_posix_test.cpp adds the symlinks): every row runs beside
// it, so that a run that disturbs a link is caught whichever row it is.
inline std::vector<void (*)(const fs::path&)>& more_scenery() {
    static std::vector<void (*)(const fs::path&)> steps;
    return steps;
}

class CommandLine : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override {
        const fs::path& p = dir_.path();
        write_file(p / "in.txt", kText);
        write_file(p / "in.qvr", kPacked);
        write_file(p / "junk.qvr", kPacked + kTrailing);
        fs::create_hard_link(p / "in.txt", p / "hard.txt");
        fs::create_hard_link(p / "in.qvr", p / "hard.qvr");
        for (const auto step : more_scenery())
            step(p);
        fs::create_directory(p / "sub");
    }
    TempDir dir_;
};

}  // namespace qvr::cli
