// run.hpp - one run of the program, from the command line to the exit status
#pragma once

#include <cstdint>
#include <cstdio>

namespace qvr {

// Tells the program around a run which file it may have to remove if the process is killed: the
// run's output while it is incomplete. Both calls are made with SIGINT, SIGTERM and SIGHUP blocked.
struct OutputWatch {
    void (*incomplete)(const char* path) = nullptr;  // a regular output file now exists and is partial
    void (*settled)() = nullptr;                     // it is complete, removed, or not ours to remove
};

// Runs `qvr c mode in out` or `qvr d in out` and returns the exit status (0 done, 1 failed).
// Normal output goes to `out`, system and failure messages to `err`.
int run_main(int argc, const char* const* argv, std::FILE* out, std::FILE* err, const OutputWatch& watch = {});

// The summary's speed: uncompressed KiB per second, truncated, 0 when no tick elapsed; the low
// 32 bits of the 64-bit truncation are what gets printed.
std::int32_t summary_speed(std::uint64_t uncompressed_size, float seconds);

}  // namespace qvr
