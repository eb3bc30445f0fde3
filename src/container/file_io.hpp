// file_io.hpp - the run's input and output files as byte sources and sinks
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "../codec/bit_reader.hpp"
#include "../codec/bit_writer.hpp"

namespace qvr {

// A failed read, write or close: names the file and carries the system's reason.
class IoError : public std::runtime_error {
public:
    enum class Kind { read, write };
    IoError(Kind what_failed, const std::string& path, const std::string& what)
        : std::runtime_error(path + ": " + what), kind(what_failed) {}
    Kind kind;
};

// An open descriptor and the name to report it by; closed when dropped unless released.
class FileHandle {
public:
    FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Gives up ownership of the descriptor without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
    std::string path_;
};

class InputFile final : public ByteSource {
public:
    InputFile(int fd, std::string path) : file_(fd, std::move(path)) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override;  // throws IoError
    std::uint64_t size_hint() const override;
    int release() { return file_.release(); }

private:
    FileHandle file_;
};

class OutputFile final : public ByteSink {
public:
    OutputFile(int fd, std::string path) : file_(fd, std::move(path)) {}
    void write(const std::uint8_t* data, std::size_t size) override;  // throws IoError
    void close();                                                     // throws IoError
    int release() { return file_.release(); }

private:
    FileHandle file_;
};

}  // namespace qvr
