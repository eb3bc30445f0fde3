// edges_test.cpp - promises that hold only if the edges hold: an output name switched under a run,
// streams that end where their body ends, counts after a truncation, bounds near 2^64, a context
// shared by mistake, and the restore's memory budget (the edges that need POSIX signals, pipes and
// symlinks are in edges_posix_test.cpp)
#include <gtest/gtest.h>
#include <qvr.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/edges.hpp"
#include "container/block_loops.hpp"

namespace {

using qvr::cli::filler;
using qvr::edges::Bytes;
using qvr::edges::packed;
namespace fs = std::filesystem;

using qvr::testing::Context;

TEST(Edges, OutputNameSwitchedToAHardLinkToTheInputBeforeItsOpenIsRefused) {
    qvr::edges::expect_output_switched_to_the_input_refused(
        [](const fs::path& target, const fs::path& name) { fs::create_hard_link(target, name); });
}

// Hands out a buffer in pieces of `piece` bytes and counts what it gave.
struct Pieces {
    const Bytes* data;
    std::size_t piece;
    std::size_t at = 0;
    static std::ptrdiff_t read(void* user, void* buf, std::size_t size) {
        auto& self = *static_cast<Pieces*>(user);
        const std::size_t n = std::min({size, self.piece, self.data->size() - self.at});
        std::memcpy(buf, self.data->data() + self.at, n);
        self.at += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

int append(void* user, const void* data, std::size_t size) {
    auto& out = *static_cast<std::string*>(user);
    out.append(static_cast<const char*>(data), size);
    return 0;
}

// A restore asks for no byte past those its body needs once they have come: a reader that gives
// one stream and then would wait (here: fails) is not asked again, and two streams behind one
// reader of short pieces restore one after the other.
TEST(Edges, StreamRestoreStopsWhereTheBodyEnds) {
    const std::string a = filler(700000, 4), b = "second stream";
    const Bytes pa = packed(a), pb = packed(b);
    {
        Context ctx;
        std::string out;
        bool asked_again = false;
        struct Once {
            const Bytes* data;
            bool given = false;
            bool* asked_again;
        } once{&pa, false, &asked_again};
        const auto read = [](void* user, void* buf, std::size_t size) -> std::ptrdiff_t {
            auto& self = *static_cast<Once*>(user);
            if (self.given) {
                *self.asked_again = true;
                return -1;  // a pipe whose writer stays open would block here
            }
            self.given = true;
            const std::size_t n = std::min(size, self.data->size());
            std::memcpy(buf, self.data->data(), n);
            return static_cast<std::ptrdiff_t>(n);
        };
        // Small streams arrive in one read; this one needs the reader's whole buffer twice or more.
        Bytes small = packed("a short stream, whole in one read");
        once.data = &small;
        EXPECT_EQ(qvr_decompress_stream(ctx, read, &once, append, &out), QVR_OK) << qvr_message(ctx);
        EXPECT_FALSE(asked_again);
        EXPECT_EQ(out, "a short stream, whole in one read");
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
        SCOPED_TRACE(piece);
        Bytes both = pa;
        both.insert(both.end(), pb.begin(), pb.end());
        Pieces reader{&both, piece};
        Context ctx;
        std::string first, second;
        ASSERT_EQ(qvr_decompress_stream(ctx, Pieces::read, &reader, append, &first), QVR_OK) << qvr_message(ctx);
        EXPECT_EQ(first, a);
        EXPECT_EQ(qvr_result_compressed_size(ctx), pa.size());
        if (piece == 1) {
            EXPECT_EQ(reader.at, pa.size());  // read byte by byte: not one byte past the body
        }
        reader.at = std::min<std::size_t>(reader.at, pa.size());  // what a caller keeps of a larger piece
        ASSERT_EQ(qvr_decompress_stream(ctx, Pieces::read, &reader, append, &second), QVR_OK) << qvr_message(ctx);
        EXPECT_EQ(second, b);
    }
}

// After a truncation the counts are the input's, not the input's and the zero bits read past it.
TEST(Edges, CountsAfterATruncationStopAtTheInputsEnd) {
    const std::string text = filler(400000, 8);
    const Bytes whole = packed(text);
    Bytes out(text.size());
    for (const std::size_t cut : {std::size_t{14}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        Context ctx;
        std::size_t size = 0;
        EXPECT_EQ(qvr_decompress_buffer(ctx, whole.data(), cut, out.data(), out.size(), &size), QVR_ERROR_TRUNCATED);
        EXPECT_EQ(qvr_result_compressed_size(ctx), cut);
        EXPECT_EQ(qvr_result_bytes_in(ctx), cut);
    }
}

TEST(Edges, CompressBoundHoldsUpToWhereItPassesSizeMax) {
    for (int mode = 1; mode <= 10; ++mode) {
        SCOPED_TRACE(mode);
        // Whole blocks take at most 2 + log2(256 + block) bits a byte. A bound past SIZE_MAX comes
        // back as 0: with a 32-bit size_t, that of 2^58 bytes does (that of 2^30 bytes fits).
        const std::uint64_t per_byte_bits = 2 + 18 + static_cast<std::uint64_t>(mode);
        for (const std::uint64_t size : {std::uint64_t{1} << 30, std::uint64_t{1} << 58}) {
            SCOPED_TRACE(size);
            const std::uint64_t bound = 13 + size / 8 * per_byte_bits;
            EXPECT_EQ(qvr_compress_bound(size, mode), bound <= std::numeric_limits<size_t>::max() ? bound : 0u);
            if (bound + 12345 <= std::numeric_limits<size_t>::max()) {
                EXPECT_GE(qvr_compress_bound(size + 12345, mode), qvr_compress_bound(size, mode));
            }
        }
        EXPECT_EQ(qvr_compress_bound(std::numeric_limits<std::uint64_t>::max(), mode), 0u);  // past SIZE_MAX
    }
}

// One context used by two threads at once: the second call is refused and leaves the first alone.
TEST(Edges, ASecondCallOnABusyContextIsRefused) {
    const std::string text = filler(1 << 20, 9);
    Context ctx;
    std::atomic<int> phase{0};
    qvr_set_progress(
        ctx,
        [](void* user, std::uint64_t, std::uint64_t) {
            auto& p = *static_cast<std::atomic<int>*>(user);
            if (p == 0) {
                p = 1;
                while (p != 2)
                    std::this_thread::yield();
            }
            return 0;
        },
        &phase);
    Bytes out(qvr_compress_bound(text.size(), 1));
    std::size_t size = 0;
    qvr_status first = QVR_ERROR_ARGUMENT;
    std::thread t([&] { first = qvr_compress_buffer(ctx, text.data(), text.size(), out.data(), out.size(), &size); });
    while (phase != 1)
        std::this_thread::yield();
    Bytes other(out.size());
    std::size_t other_size = 7;
    EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), other.data(), other.size(), &other_size),
              QVR_ERROR_ARGUMENT);
    EXPECT_EQ(other_size, 7u);  // refused before it touched anything
    EXPECT_EQ(qvr_set_mode(ctx, 5), QVR_ERROR_ARGUMENT);
    qvr_header h{};
    EXPECT_EQ(qvr_read_header_file(ctx, "/nonexistent", &h), QVR_ERROR_ARGUMENT);
    phase = 2;
    t.join();
    EXPECT_EQ(first, QVR_OK);
    EXPECT_STREQ(qvr_message(ctx), "");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), packed(text));
    EXPECT_EQ(qvr_set_mode(ctx, 5), QVR_OK);  // free again
}

// A restore weighs its blocks against the budget once it has read the header, before it takes
// the memory: a claimed size can only ask for a larger block, up to the mode's.
TEST(Edges, RestoreBudgetRefusesBeforeItAllocates) {
    const std::string text = filler(600000, 10);
    const Bytes stream = packed(text, 2);  // one block of 600,000 bytes
    Bytes out(text.size());
    const std::uint64_t need = qvr::decoder_memory(600000);
    for (const std::uint64_t budget : {need - 1, need}) {
        Context ctx;
        qvr_set_memory_budget(ctx, budget);
        std::size_t size = 0;
        EXPECT_EQ(qvr_decompress_buffer(ctx, stream.data(), stream.size(), out.data(), out.size(), &size),
                  budget < need ? QVR_ERROR_OUT_OF_MEMORY : QVR_OK)
            << qvr_message(ctx);
    }
    // A header alone that claims 2^64 - 1 bytes at mode 10: a 256 MiB block, refused by a budget
    // of 100 MiB; without a budget the missing body is what stops it.
    const std::string header = qvr::cli::stream_header(~std::uint64_t{0}, 0, 10);
    std::string sink;
    for (const std::uint64_t budget : {std::uint64_t{100} << 20, std::uint64_t{0}}) {
        Context ctx;
        qvr_set_memory_budget(ctx, budget);
        Bytes h(header.begin(), header.end());
        Pieces reader{&h, h.size()};
        EXPECT_EQ(qvr_decompress_stream(ctx, Pieces::read, &reader, append, &sink),
                  budget != 0 ? QVR_ERROR_OUT_OF_MEMORY : QVR_ERROR_TRUNCATED);
    }
}

}  // namespace
