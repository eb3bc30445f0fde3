// windows_process.cpp - the command-line program's system calls on Windows
#include "windows_text.hpp"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <mutex>

#include "files.hpp"
#include "process.hpp"

namespace qvr::platform {

namespace {

// The one piece of process-wide state: the output the library announced as partial. Ctrl-C and a
// closing console are delivered as a call on a thread of their own, so a lock is enough to keep
// the handler from reading it half written.
std::mutex partial_lock;
std::string partial_output;
FileStatus partial_identity;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
    }
    {
        const std::lock_guard<std::mutex> hold(partial_lock);
        // Only the file announced, and only while the name still leads to it. The output is still
        // open on the working thread; it was opened to allow this, and the name goes when the
        // process ends and closes it.
        FileStatus by_name;
        if (!partial_output.empty() && status_of_name(partial_output.c_str(), false, by_name) == 0 &&
            by_name.kind == FileStatus::Kind::regular && by_name.same_file(partial_identity))
            remove_name(partial_output.c_str());
        partial_output.clear();
    }
    // The status the system's own handler ends an interrupted program with.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void prepare_process() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // The console text is the same bytes as on other systems ("\n" ends a line), for the scripts
    // that read it.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Names are UTF-8 inside the program and are printed as such.
    SetConsoleOutputCP(CP_UTF8);
    // The progress line redraws itself with terminal sequences.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD console_mode = 0;
    if (err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &console_mode))
        SetConsoleMode(err, console_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void watch_output(void*, const char* path) {
    const std::lock_guard<std::mutex> hold(partial_lock);
    partial_output.clear();
    FileStatus status;
    if (path == nullptr || status_of_name(path, false, status) != 0)
        return;
    partial_output = path;
    partial_identity = status;
}

std::vector<std::string> arguments(int argc, char** argv) {
    // The narrow argv is in the console's code page and loses what it cannot show; the wide
    // command line has every name as typed.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

std::uint64_t memory_budget() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return 0;
    // The tighter of the physical memory available and what the process may still commit.
    return std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailPageFile);
}

}  // namespace qvr::platform
