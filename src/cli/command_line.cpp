// command_line.cpp - argument rules, usage text and start banner
#include "command_line.hpp"

#include <climits>

namespace cli {

const char* const kUsageText =
    "               _________________________________________\n"
    "              |             QVR   v.0.10                |\n"
    "              |      Quavel file compressor/archiver    |\n"
    "              |_________________________________________|\n"
    "                             INSTRUCTIONS\n"
    " To compress:   qvr c mode in out\n"
    " To decompress: qvr d in out \n"
    " options:\n"
    " 1 - 10 -> 1=fast   10=slow";

const char* const kBanner =
    "                     _____    __     __  _____\n"
    "                    |  _  |   \\ \\   / / |  __ \\\n"
    "                    | | | |    \\ \\ / /  | |__) |\n"
    "                    | |_| |_    \\ V /   |  _  /\n"
    "                    |_____\\_\\    \\_/    |_| \\_\\ v0.10\n"
    "                         Use only for TESTING.";

namespace {

// The leading decimal digits of text, as "%d" would read them; -1 when they exceed an int.
int leading_number(const char* text) {
    long long value = 0;
    for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + (*c - '0');
        if (value > INT_MAX)
            return -1;
    }
    return static_cast<int>(value);
}

}  // namespace

Command parse_command_line(int argc, const char* const* argv) {
    Command cmd;
    const char verb = argc >= 2 ? argv[1][0] : '\0';
    if (argc == 5 && verb == 'c' && argv[2][0] >= '0' && argv[2][0] <= '9')
        cmd.mode = leading_number(argv[2]);
    if (argc != 4 && argc != 5)
        return cmd;
    if (verb == 'c') {
        if (cmd.mode < 1 || cmd.mode > 10)
            return cmd;
        cmd.kind = Command::Kind::compress;
        cmd.input = argv[3];
        cmd.output = argv[4];
    } else if (verb == 'd') {
        if (argc != 4)
            return cmd;
        cmd.kind = Command::Kind::decompress;
        cmd.input = argv[2];
        cmd.output = argv[3];
    }
    return cmd;
}

}  // namespace cli
