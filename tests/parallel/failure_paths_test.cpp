// failure_paths_test.cpp - a failed read, write or allocation in the middle of a multi-block run
// ends it with that failure on every thread count: the workers are stopped and joined first.
//
// The fault it pins: a write that failed on the thread joining the blocks left the function while
// the workers were still joinable, and the process ended in std::terminate (exit status 134).
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "container/block_loops.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlock = std::size_t{1} << 19;  // mode 1
constexpr std::size_t kBlocks = 8;

struct Injected : std::runtime_error {
    Injected() : std::runtime_error("injected failure") {}
};

// Serves `data`, then fails once the reader asks for anything at or past `fail_at`.
class FailingSource final : public ByteSource {
public:
    FailingSource(const Bytes& data, std::size_t fail_at) : data_(data), fail_at_(fail_at) {}
    std::size_t read(std::uint8_t* out, std::size_t size) override {
        if (offset_ >= fail_at_)
            throw Injected();
        const std::size_t n = std::min({size, data_.size() - offset_, fail_at_ - offset_});
        std::copy_n(data_.data() + offset_, n, out);
        offset_ += n;
        return n;
    }

private:
    const Bytes& data_;
    std::size_t fail_at_;
    std::size_t offset_ = 0;
};

// Takes `room` bytes, then fails every write, as a full disk does.
class FullSink final : public ByteSink {
public:
    explicit FullSink(std::size_t room) : room_(room) {}
    void write(const std::uint8_t*, std::size_t size) override {
        if (size > room_)
            throw Injected();
        room_ -= size;
    }

private:
    std::size_t room_;
};

Bytes sample() {
    std::mt19937 rng(3);
    Bytes out(kBlock * kBlocks - 1000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 'a' + i % 7);
    return out;
}

TEST(FailurePaths, EveryFailureEndsTheRunOnEveryThreadCount) {
    const Bytes data = sample();
    enum class Fault { read, write, allocation };
    struct Case {
        Fault fault;
        std::size_t block;  // where it strikes
    };
    const Case cases[] = {{Fault::read, 1}, {Fault::read, 5},      {Fault::write, 0},
                          {Fault::write, 3}, {Fault::allocation, 0}, {Fault::allocation, 6}};
    for (const Case& c : cases)
        for (const unsigned threads : {1u, 2u, 4u})
            for (int round = 0; round < 5; ++round) {  // the failure races the workers: try several times
                SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(c.fault) << " at block " << c.block
                                                << ", " << threads << " threads");
                FailingSource source(data, c.fault == Fault::read ? c.block * kBlock + 17 : data.size());
                FullSink sink(c.fault == Fault::write ? c.block * kBlock / 3 + 5 : SIZE_MAX);
                CompressOptions options;
                options.mode = 1;
                options.threads = threads;
                if (c.fault == Fault::allocation)
                    options.before_coding_block = [&](std::uint64_t index) {
                        if (index == c.block)
                            throw std::bad_alloc();
                    };
                if (c.fault == Fault::allocation)
                    EXPECT_THROW(compress_stream(source, data.size(), sink, options, nullptr), std::bad_alloc);
                else
                    EXPECT_THROW(compress_stream(source, data.size(), sink, options, nullptr), Injected);
            }
}

// A restore writes on a thread of its own with more than one: a write that fails there, a read that
// fails, and a progress hook that stops the run all end it with their own exception.
TEST(FailurePaths, EveryRestoreFailureEndsTheRunOnEveryThreadCount) {
    const Bytes data = sample();
    VectorSink coded;
    {
        SpanSource source(data.data(), data.size());
        CompressOptions options;
        ASSERT_EQ(compress_stream(source, data.size(), coded, options, nullptr).status, LoopStatus::ok);
    }
    const Bytes& stream = coded.bytes;
    enum class Fault { read, write, progress };
    struct Case {
        Fault fault;
        std::size_t block;
    };
    const Case cases[] = {{Fault::read, 2}, {Fault::write, 0}, {Fault::write, 3},
                          {Fault::write, kBlocks - 1}, {Fault::progress, 1}, {Fault::progress, 6}};
    for (const Case& c : cases)
        for (const unsigned threads : {1u, 2u, 4u})
            for (int round = 0; round < 5; ++round) {
                SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(c.fault) << " at block " << c.block
                                                << ", " << threads << " threads");
                FailingSource source(stream, c.fault == Fault::read ? stream.size() * c.block / kBlocks : SIZE_MAX);
                FullSink sink(c.fault == Fault::write ? c.block * kBlock + 5 : SIZE_MAX);
                const ProgressHook progress = [&](std::uint64_t done, std::uint64_t) {
                    if (c.fault == Fault::progress && done >= c.block * kBlock && done != 0)
                        throw Injected();
                };
                EXPECT_THROW(decompress_stream(source, sink, nullptr, progress, 0, threads), Injected);
            }
}

}  // namespace
}  // namespace qvr
