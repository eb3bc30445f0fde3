// process_child.cpp - the program process_test.cpp starts: each command shows one thing the
// starting side must get right.
//
//   echo ARG...   writes each argument as it arrived, each followed by a null byte
//   streams N     writes N bytes to stdout and N to stderr, in turns of 1000
//   exit K        exits with status K
//   sleep MS      sleeps, then exits 0
//   env NAME      writes the variable's value; exits 3 when it is not set
//   cwd           writes the working directory
//   stdin         reads stdin to its end and writes how many bytes came
//   trap          ends in a processor trap, the way a crash ends
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace {

void put(std::FILE* to, const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), to); }

}  // namespace

int main(int argc, char** argv) {
    qvr::support::binary_console();
    const std::vector<std::string> args = qvr::support::program_arguments(argc, argv);
    const std::string command = args.size() > 1 ? args[1] : "";
    const std::string arg = args.size() > 2 ? args[2] : "";
    if (command == "echo") {
        for (std::size_t i = 2; i < args.size(); ++i)
            put(stdout, args[i] + '\0');
    } else if (command == "streams") {
        const std::size_t n = std::stoul(arg);
        for (std::size_t at = 0; at < n; at += 1000) {
            std::string out, err;
            for (std::size_t i = at; i < std::min(n, at + 1000); ++i) {
                out += static_cast<char>('a' + i % 26);
                err += static_cast<char>('A' + i % 26);
            }
            put(stdout, out);
            std::fflush(stdout);
            put(stderr, err);
        }
    } else if (command == "exit") {
        return std::stoi(arg);
    } else if (command == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (command == "env") {
        const char* value = std::getenv(arg.c_str());
        if (value == nullptr)
            return 3;
        put(stdout, value);
    } else if (command == "cwd") {
        put(stdout, qvr::support::utf8(std::filesystem::current_path()));
    } else if (command == "stdin") {
        std::size_t n = 0;
        while (std::getchar() != EOF)
            ++n;
        put(stdout, std::to_string(n));
    } else if (command == "trap") {
        __builtin_trap();
    } else {
        put(stderr, "unknown command: " + command + "\n");
        return 2;
    }
    return 0;
}
