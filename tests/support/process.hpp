// process.hpp - what the tests ask of the system beyond the standard library: start a program and
// collect its console and exit status within a time limit, the null device's name, and the test
// process's own peak memory. One source per system implements it (process_posix.cpp,
// process_windows.cpp); CMake picks the one that is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qvr::support {

// Variables set for the started program on top of the test's own environment: name, value.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
    int status = -1;        // exit status, or -1 when the process did not exit normally
    int signal = 0;         // what ended it otherwise: the signal, or on Windows the exception code
    bool timed_out = false; // killed by us after the time limit
    std::chrono::milliseconds elapsed{0};
    std::string out;
    std::string err;
    std::string failure; // why the program could not be started; empty when it was
};

inline std::ostream& operator<<(std::ostream& os, const ProcessResult& r) {
    return os << "status " << r.status << ", signal " << r.signal << (r.timed_out ? ", timed out" : "")
              << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err << "---";
}

// Runs `program` with `args` (UTF-8, passed to it unchanged) in the directory `cwd`, with stdin on
// the null device and stdout and stderr collected in full. Kills the program, and on Windows
// whatever it started, once `limit` has passed, also when it has exited but something it left
// behind keeps its console open.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, std::chrono::milliseconds limit,
                          const Environment& env = {});

// This program's arguments as UTF-8, its own name first; on Windows read from the UTF-16 command
// line, since argv holds them in the system's narrow code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes stdout and stderr pass bytes unchanged: Windows opens them translating "\n" to "\r\n".
void binary_console();

// The name under which the system's null device is opened: "/dev/null", "NUL".
const char* null_device();

// True while the null device is still the system's device, not a file a run put in its place.
bool null_device_is_a_device();

// The most memory this process has held resident so far, in bytes; 0 when the system does not say.
std::uint64_t peak_resident_bytes();

// A path as the C interface and the command line take it: UTF-8 bytes.
inline std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A path from UTF-8 bytes, whatever the system's narrow encoding.
inline std::filesystem::path from_utf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace qvr::support
