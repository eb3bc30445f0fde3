// file_io.hpp - the run's input and output files as byte sources and sinks
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "../codec/bit_reader.hpp"
#include "../codec/bit_writer.hpp"
#include "../platform/files.hpp"

namespace qvr {

// A failed read, write or close: names the file and carries the system's reason.
class IoError : public std::runtime_error {
public:
    enum class Kind { read, write };
    IoError(Kind what_failed, const std::string& path, const std::string& what)
        : std::runtime_error(path + ": " + what), kind(what_failed) {}
    Kind kind;
};

// An open file and the name to report it by; closed when dropped unless released.
class FileHandle {
public:
    FileHandle(platform::NativeFile file, std::string path) : file_(file), path_(std::move(path)) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    platform::NativeFile get() const { return file_; }
    const std::string& path() const { return path_; }
    // Gives up ownership of the file without closing it.
    platform::NativeFile release() {
        const platform::NativeFile file = file_;
        file_ = platform::kNoFile;
        return file;
    }

private:
    platform::NativeFile file_;
    std::string path_;
};

class InputFile final : public ByteSource {
public:
    InputFile(platform::NativeFile file, std::string path) : file_(file, std::move(path)) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override;  // throws IoError
    std::uint64_t size_hint() const override;
    platform::NativeFile release() { return file_.release(); }

private:
    FileHandle file_;
};

class OutputFile final : public ByteSink {
public:
    OutputFile(platform::NativeFile file, std::string path) : file_(file, std::move(path)) {}
    void write(const std::uint8_t* data, std::size_t size) override;  // throws IoError
    void close();                                                     // throws IoError
    platform::NativeFile release() { return file_.release(); }

private:
    FileHandle file_;
};

}  // namespace qvr
