// command_line.hpp - reads the arguments into a Command; the usage text and the banner
#pragma once

namespace cli {

struct Command {
    enum class Kind { usage, compress, decompress };
    Kind kind = Kind::usage;
    int mode = 0;                  // compress only: 1..10
    const char* input = nullptr;   // names exactly as typed
    const char* output = nullptr;
};

// `qvr c mode in out` or `qvr d in out`; only the first character of the first argument counts,
// and the mode is the leading decimal digits of its argument.
Command parse_command_line(int argc, const char* const* argv);

extern const char* const kUsageText;
extern const char* const kBanner;

}  // namespace cli
