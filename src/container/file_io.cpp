// file_io.cpp - reads and writes with retries on interruption and checks on every result
#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qvr {

FileHandle::~FileHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t InputFile::read(std::uint8_t* data, std::size_t size) {
    // What one read gives, as a pipe delivers it: waiting for a full buffer would hold a restore
    // whose stream has all arrived until the writer closes the pipe.
    for (;;) {
        const ssize_t got = ::read(file_.fd(), data, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw IoError(IoError::Kind::read, file_.path(), std::string("read failed: ") + std::strerror(errno));
    }
}

std::uint64_t InputFile::size_hint() const {
    // A regular file's size as it stands; a pipe or a device cannot tell. Only a guess at the
    // buffer to read into: the reads themselves find the end.
    struct stat st {};
    if (::fstat(file_.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    const off_t at = ::lseek(file_.fd(), 0, SEEK_CUR);
    if (at < 0 || at >= st.st_size)
        return 0;
    return static_cast<std::uint64_t>(st.st_size - at);
}

void OutputFile::write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(file_.fd(), data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throw IoError(IoError::Kind::write, file_.path(), std::string("write failed: ") + std::strerror(errno));
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void OutputFile::close() {
    const int fd = file_.release();
    if (::close(fd) != 0 && errno != EINTR)
        throw IoError(IoError::Kind::write, file_.path(), std::string("close failed: ") + std::strerror(errno));
}

}  // namespace qvr
