// files.hpp - the few operating-system calls the library makes: files by handle and by name, a
// temporary spool, the usable CPUs, and holding signals back around steps that must not be cut.
//
// One implementation per system (posix_files.cpp, windows_files.cpp), chosen by the build; the
// rest of the library sees only this. Paths are UTF-8 everywhere. Every call that can fail
// returns 0 or the system's error number (errno, or GetLastError() on Windows), which
// error_text() turns into the system's own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvr::platform {

// An open file: a descriptor, or a Windows HANDLE, carried as an integer.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// What a file is, asked of an open handle or of a name.
struct FileStatus {
    enum class Kind { regular, directory, other };  // other: a pipe, a FIFO, a device, a console
    Kind kind = Kind::other;
    bool link = false;        // asked of a name without following it, and the name is a link
    std::uint64_t size = 0;   // regular files only
    // Which file it is: device and inode, or volume serial and file index. Equal for two names
    // of one file, and for a name and a handle of it.
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool same_file(const FileStatus& other) const { return device == other.device && index == other.index; }
};

std::string error_text(int error);

int open_for_reading(const char* path, NativeFile& file);
// Creates the file if it is missing and keeps what it holds: the caller empties it once it has
// seen that it is not the input. With `may_wait` false, a name that would hold the open (a FIFO
// with no reader yet) gives kWouldWait at once instead.
int open_for_writing(const char* path, bool may_wait, NativeFile& file);
extern const int kWouldWait;
int close_file(NativeFile file);

// Reads what one call gives (0 at the end; a pipe gives what has arrived); retries interruptions.
int read_some(NativeFile file, void* data, std::size_t size, std::size_t& got);
// Writes all of it, retrying interruptions and short writes.
int write_all(NativeFile file, const void* data, std::size_t size);

int status_of(NativeFile file, FileStatus& status);
// Follows links when `follow` is set; otherwise describes the name itself.
int status_of_name(const char* path, bool follow, FileStatus& status);
// A regular file's bytes from the current position to its end; 0 for anything else.
std::uint64_t bytes_left(NativeFile file);
int make_empty(NativeFile file);
int rewind(NativeFile file);
int remove_name(const char* path);

// A temporary file for an input of unknown size, in the system's temporary folder ($TMPDIR or
// /tmp, GetTempPath on Windows), gone from the folder once closed or at once where the system
// allows. `where` names it for messages.
int create_spool(NativeFile& file, std::string& where);

// The CPUs this process may run on.
unsigned usable_cpus();

// Bytes of a core's second-level cache, 0 where the system does not tell.
std::size_t second_level_cache_bytes();

// Zeroed memory straight from the system, made resident only as it is touched. With `huge`, the
// region starts on a 2 MiB boundary and is advised into 2 MiB pages where the system has them
// (Linux). `mapped` receives the length to hand back to unmap_pages. Null when refused.
void* map_pages(std::size_t bytes, bool huge, std::size_t& mapped);
void unmap_pages(void* data, std::size_t mapped);
// Gives the pages of [data, data + bytes), whole pages of 4 KiB, back to the system; they read
// as zero afterwards.
void discard_pages(void* data, std::size_t bytes);

// Holds back, on this thread and for its lifetime, the signals that end a process on request
// (SIGINT, SIGTERM, SIGHUP), so that a handler removing an announced output never runs between
// creating the file and announcing it. Nothing on systems whose interruption is not a signal
// delivered to a thread of the call.
class InterruptHold {
public:
    explicit InterruptHold(bool active);
    ~InterruptHold();
    InterruptHold(const InterruptHold&) = delete;
    InterruptHold& operator=(const InterruptHold&) = delete;

private:
    bool active_;
    alignas(16) unsigned char saved_[128];  // the thread's signal mask before, as the system keeps it
};

// Turns the signals a failed write raises (SIGPIPE, SIGXFSZ) into the write's error for the
// lifetime of the object on this thread; one raised meanwhile is taken off again, one pending
// before is left to the caller. Nothing where writes raise no signal.
class WriteSignalBlock {
public:
    WriteSignalBlock();
    ~WriteSignalBlock();
    WriteSignalBlock(const WriteSignalBlock&) = delete;
    WriteSignalBlock& operator=(const WriteSignalBlock&) = delete;

private:
    alignas(16) unsigned char saved_[128];
    alignas(16) unsigned char pending_before_[128];
};

}  // namespace qvr::platform
