// windows_files.cpp - the library's system calls on Windows
//
// Files are opened through the Win32 calls, never the C runtime's: the runtime's text mode would
// change the bytes, its stat gives no file identity (so the guard against overwriting the input
// under another name would see nothing), and its sizes are 32 bits in places. Paths arrive as
// UTF-8 and are handed to the wide calls.
#include "files.hpp"

#include "windows_text.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qvr::platform {

namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile file_of(HANDLE handle) { return reinterpret_cast<NativeFile>(handle); }

// Errors are the C runtime's errno values where one means the same, so that a message reads as
// it does on every other system ("No such file or directory", "Permission denied", "Is a
// directory"); any other system error is kept, negated, and described in Windows' own words.
int from_system(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_NO_UNICODE_TRANSLATION: return EINVAL;
    default: return -static_cast<int>(error);
    }
}

int last_error() { return from_system(GetLastError()); }

// Others may read, write and remove the file meanwhile, as on POSIX systems; removing an open
// output is how an interrupted run takes its partial file away.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int open_name(const char* path, DWORD access, DWORD disposition, DWORD flags, NativeFile& file) {
    const std::wstring name = wide(path);
    if (name.empty() && *path != '\0')
        return EINVAL;
    const HANDLE h = CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    file = file_of(h);
    return 0;
}

int describe(HANDLE h, FileStatus& status) {
    status = FileStatus();
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        // A pipe or a console: no size, no identity to compare (each is its own).
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
            return last_error();
        status.kind = FileStatus::Kind::other;
        status.device = ~std::uint64_t{0};
        status.index = reinterpret_cast<std::uintptr_t>(h);
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return last_error();
    status.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    status.kind = status.link ? FileStatus::Kind::other
                  : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileStatus::Kind::directory
                                                                              : FileStatus::Kind::regular;
    if (status.kind == FileStatus::Kind::regular)
        status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    status.device = info.dwVolumeSerialNumber;
    status.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return 0;
}

// One ReadFile or WriteFile moves at most this much: their counts are 32 bits.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

}  // namespace

const int kWouldWait = -ERROR_PIPE_BUSY;

std::string error_text(int error) {
    if (error > 0)
        return std::strerror(error);
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(-error), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                        nullptr);
    std::string message = length != 0 && text != nullptr ? narrow(text) : "error " + std::to_string(-error);
    LocalFree(text);
    // The system's sentences end in a full stop and a line break; the messages put them mid-line.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' '))
        message.pop_back();
    return message;
}

int open_for_reading(const char* path, NativeFile& file) {
    // Directories open only with backup semantics; they are then refused as a directory, not as
    // an access denied.
    return open_name(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, file);
}

int open_for_writing(const char* path, bool, NativeFile& file) {
    // Nothing here waits for a reader the way a POSIX FIFO does.
    const int error = open_name(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0, file);
    // A directory refuses with an access denied; said as other systems say it.
    FileStatus status;
    if (error == EACCES && status_of_name(path, true, status) == 0 && status.kind == FileStatus::Kind::directory)
        return EISDIR;
    return error;
}

int close_file(NativeFile file) { return CloseHandle(handle_of(file)) ? 0 : last_error(); }

int read_some(NativeFile file, void* data, std::size_t size, std::size_t& got) {
    DWORD n = 0;
    if (!ReadFile(handle_of(file), data, static_cast<DWORD>(std::min(size, kMaxTransfer)), &n, nullptr)) {
        const DWORD error = GetLastError();
        // The writing end of a pipe closed: the end of the input, as on POSIX systems.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            got = 0;
            return 0;
        }
        return from_system(error);
    }
    got = n;
    return 0;
}

int write_all(NativeFile file, const void* data, std::size_t size) {
    auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(handle_of(file), at, static_cast<DWORD>(std::min(size, kMaxTransfer)), &put, nullptr))
            return last_error();
        if (put == 0)
            return EIO;
        at += put;
        size -= put;
    }
    return 0;
}

int status_of(NativeFile file, FileStatus& status) { return describe(handle_of(file), status); }

int status_of_name(const char* path, bool follow, FileStatus& status) {
    NativeFile file = kNoFile;
    // No access asked: the attributes and the identity need none, and a file open elsewhere
    // without sharing still answers.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    if (const int error = open_name(path, 0, OPEN_EXISTING, flags, file); error != 0)
        return error;
    const int error = describe(handle_of(file), status);
    CloseHandle(handle_of(file));
    return error;
}

std::uint64_t bytes_left(NativeFile file) {
    const HANDLE h = handle_of(file);
    LARGE_INTEGER size{}, at{}, zero{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) ||
        !SetFilePointerEx(h, zero, &at, FILE_CURRENT) || at.QuadPart >= size.QuadPart)
        return 0;
    return static_cast<std::uint64_t>(size.QuadPart - at.QuadPart);
}

int make_empty(NativeFile file) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle_of(file), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_of(file)))
        return last_error();
    return 0;
}

int rewind(NativeFile file) {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(handle_of(file), zero, nullptr, FILE_BEGIN) ? 0 : last_error();
}

int remove_name(const char* path) {
    const std::wstring name = wide(path);
    return DeleteFileW(name.c_str()) ? 0 : last_error();
}

int create_spool(NativeFile& file, std::string& where) {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        return length == 0 ? last_error() : ENAMETOOLONG;
    wchar_t name[MAX_PATH + 1];
    if (GetTempFileNameW(folder, L"qvr", 0, name) == 0)
        return last_error();
    where = narrow(name);
    // Deleted by the system when the last handle closes, however the process ends; an open file
    // cannot lose its name here as it can on POSIX systems.
    const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int error = last_error();
        DeleteFileW(name);
        return error;
    }
    file = file_of(h);
    return 0;
}

unsigned usable_cpus() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t second_level_cache_bytes() {
    DWORD bytes = 0;
    GetLogicalProcessorInformation(nullptr, &bytes);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (info.empty() || !GetLogicalProcessorInformation(info.data(), &bytes))
        return 0;
    for (const auto& entry : info) {
        if (entry.Relationship == RelationCache && entry.Cache.Level == 2 &&
            (entry.Cache.Type == CacheUnified || entry.Cache.Type == CacheData))
            return entry.Cache.Size;
    }
    return 0;
}

void* map_pages(std::size_t bytes, bool, std::size_t& mapped) {
    // Committed pages read as zero and become resident on first touch. Large pages would need a
    // privilege that ordinary accounts lack.
    void* const p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p != nullptr)
        mapped = bytes;
    return p;
}

void unmap_pages(void* data, std::size_t) { VirtualFree(data, 0, MEM_RELEASE); }

void discard_pages(void* data, std::size_t bytes) {
    // Decommitted and committed again: the pages leave the working set and read as zero.
    VirtualFree(data, bytes, MEM_DECOMMIT);
    VirtualAlloc(data, bytes, MEM_COMMIT, PAGE_READWRITE);
}

// Ctrl-C and a closed console reach a Windows program as a call on a thread of their own, not as a
// signal to the thread that writes; a write that fails raises nothing. Nothing to hold back.
InterruptHold::InterruptHold(bool active) : active_(active), saved_{} { (void)active_; }
InterruptHold::~InterruptHold() = default;
WriteSignalBlock::WriteSignalBlock() : saved_{}, pending_before_{} {}
WriteSignalBlock::~WriteSignalBlock() = default;

}  // namespace qvr::platform
