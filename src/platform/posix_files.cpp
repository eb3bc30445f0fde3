// posix_files.cpp - the library's system calls on Linux, the BSDs and macOS
#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

namespace qvr::platform {

namespace {

static_assert(sizeof(sigset_t) <= 128, "the signal masks are kept in 128 bytes");

sigset_t& mask_in(unsigned char* bytes) { return *reinterpret_cast<sigset_t*>(bytes); }

int fd_of(NativeFile file) { return static_cast<int>(file); }

int open_retrying(const char* path, int flags, NativeFile& file) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    file = fd;
    return 0;
}

void describe(const struct stat& st, FileStatus& status) {
    status.kind = S_ISREG(st.st_mode)   ? FileStatus::Kind::regular
                  : S_ISDIR(st.st_mode) ? FileStatus::Kind::directory
                                        : FileStatus::Kind::other;
    status.link = S_ISLNK(st.st_mode);
    status.size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.index = static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

const int kWouldWait = ENXIO;

std::string error_text(int error) { return std::strerror(error); }

int open_for_reading(const char* path, NativeFile& file) { return open_retrying(path, O_RDONLY, file); }

int open_for_writing(const char* path, bool may_wait, NativeFile& file) {
    if (may_wait)
        return open_retrying(path, O_WRONLY | O_CREAT, file);
    // A regular file opens at once; a FIFO with no reader fails (ENXIO) rather than wait.
    if (const int error = open_retrying(path, O_WRONLY | O_CREAT | O_NONBLOCK, file); error != 0)
        return error;
    // The writes that follow block as any write does.
    const int flags = ::fcntl(fd_of(file), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        ::fcntl(fd_of(file), F_SETFL, flags & ~O_NONBLOCK);
    return 0;
}

int close_file(NativeFile file) {
    // A close interrupted by a signal has still released the descriptor (Linux); it is not retried.
    if (::close(fd_of(file)) != 0 && errno != EINTR)
        return errno;
    return 0;
}

int read_some(NativeFile file, void* data, std::size_t size, std::size_t& got) {
    for (;;) {
        const ssize_t n = ::read(fd_of(file), data, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int write_all(NativeFile file, const void* data, std::size_t size) {
    auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd_of(file), at, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

int status_of(NativeFile file, FileStatus& status) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0)
        return errno;
    describe(st, status);
    return 0;
}

int status_of_name(const char* path, bool follow, FileStatus& status) {
    struct stat st {};
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0)
        return errno;
    describe(st, status);
    return 0;
}

std::uint64_t bytes_left(NativeFile file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    const off_t at = ::lseek(fd_of(file), 0, SEEK_CUR);
    if (at < 0 || at >= st.st_size)
        return 0;
    return static_cast<std::uint64_t>(st.st_size - at);
}

int make_empty(NativeFile file) { return ::ftruncate(fd_of(file), 0) == 0 ? 0 : errno; }

int rewind(NativeFile file) { return ::lseek(fd_of(file), 0, SEEK_SET) == 0 ? 0 : errno; }

int remove_name(const char* path) { return ::unlink(path) == 0 ? 0 : errno; }

int create_spool(NativeFile& file, std::string& where) {
    const char* dir = std::getenv("TMPDIR");
    where = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qvr-spool-XXXXXX";
    const int fd = ::mkostemp(where.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Nameless from here on: nothing is left behind however the run ends.
    ::unlink(where.c_str());
    file = fd;
    return 0;
}

unsigned usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t second_level_cache_bytes() {
#if defined(_SC_LEVEL2_CACHE_SIZE)
    const long bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
#else
    return 0;
#endif
}

void* map_pages(std::size_t bytes, bool huge, std::size_t& mapped) {
    constexpr std::size_t kSmallPage = std::size_t{4} << 10;
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const auto round_up = [](std::size_t n, std::size_t to) { return (n + to - 1) / to * to; };
    if (!huge) {
        const std::size_t length = round_up(bytes, kSmallPage);
        void* const raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            return nullptr;
        mapped = length;
        return raw;
    }
    // One huge page more than needed, both ends trimmed, so the region starts on a 2 MiB boundary
    // and every page of it can be a huge one.
    const std::size_t length = round_up(bytes, kHugePage);
    if (length < bytes)
        return nullptr;
    void* const raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + length;
    const std::uintptr_t map_end = start + length + kHugePage;
    if (map_end > tail)
        ::munmap(reinterpret_cast<void*>(tail), map_end - tail);
#if defined(MADV_HUGEPAGE)
    // Advice only: without transparent huge pages the region works in small pages.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    mapped = length;
    return reinterpret_cast<void*>(aligned);
}

void unmap_pages(void* data, std::size_t mapped) { ::munmap(data, mapped); }

void discard_pages(void* data, std::size_t bytes) {
#if defined(__linux__)
    // Linux gives private anonymous pages back at once, and they read as zero afterwards.
    ::madvise(data, bytes, MADV_DONTNEED);
#else
    // Elsewhere MADV_DONTNEED may keep the content; fresh pages mapped over the range do not.
    ::mmap(data, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#endif
}

InterruptHold::InterruptHold(bool active) : active_(active) {
    if (!active_)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &mask_in(saved_));
}

InterruptHold::~InterruptHold() {
    if (active_)
        pthread_sigmask(SIG_SETMASK, &mask_in(saved_), nullptr);
}

// A write past a file-size limit raises SIGXFSZ, and one into a pipe whose reader has gone raises
// SIGPIPE; by default either ends the process, the caller's with it, before the failed write can
// be reported and the partial output removed. Both are sent to the thread that wrote, and every
// write of a file call happens on the calling thread, so holding them back there for the call
// turns them into the write's error (EFBIG, EPIPE).
WriteSignalBlock::WriteSignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &set, &mask_in(saved_));
    sigemptyset(&mask_in(pending_before_));
    sigpending(&mask_in(pending_before_));
}

WriteSignalBlock::~WriteSignalBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int sig : {SIGPIPE, SIGXFSZ}) {
        if (!sigismember(&pending, sig) || sigismember(&mask_in(pending_before_), sig) ||
            sigismember(&mask_in(saved_), sig))
            continue;
        // Taken off by waiting for it, which returns at once as it is pending. macOS has no
        // sigtimedwait; sigwait does the same there for a signal known to be pending.
#if defined(__APPLE__)
        int taken = 0;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigwait(&one, &taken);
#else
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{0, 0};
        while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
        }
#endif
    }
    pthread_sigmask(SIG_SETMASK, &mask_in(saved_), nullptr);
}

}  // namespace qvr::platform
