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
    IoError(const std::string& path, const std::string& what) : std::runtime_error(path + ": " + what) {}
};

class InputFile final : public ByteSource {
public:
    InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    std::size_t read(std::uint8_t* data, std::size_t size) override;  // throws IoError
    int fd() const { return fd_; }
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

class OutputFile final : public ByteSink {
public:
    OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(const std::uint8_t* data, std::size_t size) override;  // throws IoError
    void close();                                                     // throws IoError
    int fd() const { return fd_; }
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

}  // namespace qvr
