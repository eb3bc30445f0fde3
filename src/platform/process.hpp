// process.hpp - what the command-line program asks of the system: its arguments, its console,
// the memory it may use, and removing a partial output when the process is stopped from outside.
//
// The program's own; the library never uses this (it holds no process-wide state and installs no
// handlers). One implementation per system (posix_process.cpp, windows_process.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvr::platform {

// Called first in main: makes sure the standard streams are open (so that no file is opened on
// their numbers), and installs what removes an announced partial output when the process is
// interrupted (SIGINT, SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break and a closed console on Windows) before
// ending it as the interruption would have. Writes into a closed pipe or past a size limit fail
// instead of ending the process. With glibc, all threads share one heap (see posix_process.cpp).
void prepare_process();

// The library's output watch (qvr_set_output_watch): `path` is the output it has just created
// and will remove itself unless the process is ended; null once that is settled.
void watch_output(void* user, const char* path);

// The command line as UTF-8 strings, the program's name first.
std::vector<std::string> arguments(int argc, char** argv);

bool is_terminal(std::FILE* stream);

// The memory this process may use: the tighter of its control group's limit and the memory the
// system has available; 0 when neither is known.
std::uint64_t memory_budget();

}  // namespace qvr::platform
