// process_windows.cpp - process.hpp on Windows: CreateProcessW with a quoted UTF-16 command line,
// the console drained by one thread per pipe, and a job object so that the time limit ends
// everything the program started
#include "support/process.hpp"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qvr::support {

namespace {

// A handle closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        std::swap(h_, other.h_);
        return *this;
    }
    ~Handle() {
        if (h_ != nullptr)
            ::CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

std::string system_error(const char* what) {
    return std::string(what) + " failed: error " + std::to_string(::GetLastError());
}

std::wstring widen(const std::string& s) {
    if (s.empty())
        return {};
    const int size = static_cast<int>(s.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, nullptr, 0);
    if (n <= 0)
        throw std::invalid_argument("not UTF-8: " + s);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Appends one argument so that the C runtime's parser gives it back unchanged: quoted when empty
// or when it holds blanks or quotes; inside the quotes, a run of backslashes is doubled where a
// quote follows it (an escaped quote inside, the closing quote at the end) and kept elsewhere.
void append_argument(std::wstring& line, const std::wstring& arg) {
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        for (; it != arg.end() && *it == L'\\'; ++it)
            ++backslashes;
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        line += *it;
    }
    line += L'"';
}

// Compares the names of two environment entries as the system does, without regard to case.
// Entries such as "=C:=C:\dir" start with their '='.
int compare_names(std::wstring_view a, std::wstring_view b) {
    a = a.substr(0, a.find(L'=', 1));
    b = b.substr(0, b.find(L'=', 1));
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// The test's environment with `env` set on top, as the block CreateProcessW takes: entries sorted
// by name without regard to case, each ended by a null character, the block by another. Empty when
// there is nothing to set, and the program inherits the test's block.
std::wstring environment_block(const Environment& env) {
    if (env.empty())
        return {};
    std::vector<std::wstring> entries;
    for (const auto& [name, value] : env)
        entries.push_back(widen(name) + L"=" + widen(value));
    wchar_t* const own = ::GetEnvironmentStringsW();
    for (const wchar_t* e = own; *e != L'\0'; e += std::wcslen(e) + 1) {
        const auto set_here = entries.begin() + static_cast<std::ptrdiff_t>(env.size());
        const bool replaced = std::any_of(entries.begin(), set_here,
                                          [&](const std::wstring& set) { return compare_names(set, e) == CSTR_EQUAL; });
        if (!replaced)
            entries.emplace_back(e);
    }
    ::FreeEnvironmentStringsW(own);
    std::sort(entries.begin(), entries.end(),
              [](const std::wstring& a, const std::wstring& b) { return compare_names(a, b) == CSTR_LESS_THAN; });
    std::wstring block;
    for (const auto& e : entries)
        block += e + L'\0';
    return block + L'\0';
}

// Reads both console pipes to their ends, one thread each, so that a program that fills one while
// the other is being waited on never blocks; tells when both have ended.
class Drain {
public:
    Drain(HANDLE out, HANDLE err, std::string& out_text, std::string& err_text)
        : threads_{std::thread([=, this, &out_text] { read_all(out, out_text); }),
                   std::thread([=, this, &err_text] { read_all(err, err_text); })} {}
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    ~Drain() {
        for (auto& t : threads_)
            t.join();
    }
    bool ended_by(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> hold(lock_);
        return ended_.wait_until(hold, deadline, [this] { return open_ == 0; });
    }

private:
    void read_all(HANDLE pipe, std::string& text) {
        char buf[4096];
        DWORD n = 0;
        // A pipe reports its end as a failed read (the writers are gone); a zero-byte read is a
        // zero-byte write on the other side, not the end.
        while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr))
            text.append(buf, n);
        const std::lock_guard<std::mutex> hold(lock_);
        --open_;
        ended_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable ended_;
    int open_ = 2;
    std::thread threads_[2];
};

// A pipe whose write end the program inherits and whose read end stays here.
bool console_pipe(Handle& read, Handle& write, SECURITY_ATTRIBUTES& inheritable) {
    return ::CreatePipe(read.out(), write.out(), &inheritable, 0) &&
           ::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
}

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, std::chrono::milliseconds limit, const Environment& env) {
    ProcessResult r;
    const auto start = std::chrono::steady_clock::now();
    std::wstring command_line, environment;
    try {
        // The program's own name is read up to the next quote, without escapes: quotes cannot be
        // part of a file name.
        command_line = L"\"" + program.wstring() + L"\"";
        for (const auto& a : args)
            append_argument(command_line, widen(a));
        environment = environment_block(env);
    } catch (const std::exception& e) {
        r.failure = e.what();
        return r;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_in{::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 0, nullptr)};
    Handle out_read, out_write, err_read, err_write;
    if (!null_in || !console_pipe(out_read, out_write, inheritable) ||
        !console_pipe(err_read, err_write, inheritable)) {
        r.failure = system_error("opening the console pipes");
        return r;
    }

    // The program inherits these three handles and no others: tests start programs from several
    // threads at once, and a write end inherited by another program would hold that pipe open.
    HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_store(list_size);
    auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_store.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        r.failure = system_error("InitializeProcThreadAttributeList");
        return r;
    }
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    // A program that crashes must end with its exception code, not wait on a crash dialog or a
    // debugger (wine starts one): the error mode is inherited, so it is set here for the child.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    const BOOL created =
        listed && ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                       CREATE_NO_WINDOW,
                                   environment.empty() ? nullptr : environment.data(), cwd.c_str(),
                                   &startup.StartupInfo, &info);
    if (!created)
        r.failure = system_error(listed ? "CreateProcessW" : "UpdateProcThreadAttribute");
    ::DeleteProcThreadAttributeList(list);
    // Only the program holds the write ends now: its exit ends the pipes.
    out_write = Handle();
    err_write = Handle();
    null_in = Handle();
    if (!created)
        return r;
    const Handle process(info.hProcess), thread(info.hThread);
    Handle job{::CreateJobObjectW(nullptr, nullptr)};
    if (job && !::AssignProcessToJobObject(job.get(), process.get()))
        job = Handle();  // in a job that allows no other: the time limit ends the program alone
    ::ResumeThread(thread.get());

    bool killed = false;
    {
        Drain drain(out_read.get(), err_read.get(), r.out, r.err);
        // A program that exits while something it started still holds its console is caught too.
        const auto deadline = start + limit;
        const bool exited = ::WaitForSingleObject(process.get(), milliseconds_until(deadline)) == WAIT_OBJECT_0;
        if (!exited || !drain.ended_by(deadline)) {
            if (!job || !::TerminateJobObject(job.get(), 1))
                ::TerminateProcess(process.get(), 1);
            killed = true;
        }
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    if (killed) {
        r.timed_out = true;
    } else if ((code & 0xF0000000u) == 0xC0000000u) {
        r.signal = static_cast<int>(code);  // an exception code: an access violation, a stack overflow...
    } else {
        r.status = static_cast<int>(code);
    }
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

std::vector<std::string> program_arguments(int, char**) {
    int n = 0;
    wchar_t** const wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i)
        args.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

void binary_console() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

const char* null_device() { return "NUL"; }

bool null_device_is_a_device() {
    // The C runtime's stat does not know the device: ask the handle.
    const Handle null{
        ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)};
    return null && ::GetFileType(null.get()) == FILE_TYPE_CHAR;
}

std::uint64_t peak_resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

}  // namespace qvr::support
