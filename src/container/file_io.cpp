// file_io.cpp - reads and writes with a check on every result
#include "file_io.hpp"

namespace qvr {

FileHandle::~FileHandle() {
    if (file_ != platform::kNoFile)
        platform::close_file(file_);
}

std::size_t InputFile::read(std::uint8_t* data, std::size_t size) {
    // What one read gives, as a pipe delivers it: waiting for a full buffer would hold a restore
    // whose stream has all arrived until the writer closes the pipe.
    std::size_t got = 0;
    if (const int error = platform::read_some(file_.get(), data, size, got); error != 0)
        throw IoError(IoError::Kind::read, file_.path(), "read failed: " + platform::error_text(error));
    return got;
}

std::uint64_t InputFile::size_hint() const {
    // A regular file's size as it stands; a pipe or a device cannot tell. Only a guess at the
    // buffer to read into: the reads themselves find the end.
    return platform::bytes_left(file_.get());
}

void OutputFile::write(const std::uint8_t* data, std::size_t size) {
    if (const int error = platform::write_all(file_.get(), data, size); error != 0)
        throw IoError(IoError::Kind::write, file_.path(), "write failed: " + platform::error_text(error));
}

void OutputFile::close() {
    if (const int error = platform::close_file(file_.release()); error != 0)
        throw IoError(IoError::Kind::write, file_.path(), "close failed: " + platform::error_text(error));
}

}  // namespace qvr
