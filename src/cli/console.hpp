// console.hpp - what the command line shows while a run works: the progress line on a terminal
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace cli {

// One line on standard error, drawn only when it is a terminal, only after about a second of
// work, at most a few times a second, and erased when the run ends: the terminal afterwards holds
// exactly the text a run prints anyway, and a script reading standard error sees nothing of it.
class ProgressLine {
public:
    ProgressLine(std::FILE* err, bool enabled);
    ~ProgressLine() { erase(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(std::uint64_t done, std::uint64_t total);
    void erase();

private:
    std::FILE* err_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace cli
