// api_test.cpp - the C interface as a caller sees it: round trips through every entry point, each
// status reached by the call that should give it, buffers never overrun, contexts independent
#include <gtest/gtest.h>
#include <qvr.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_harness.hpp"
#include "api/context_guard.hpp"
#include "container/context.hpp"

namespace {

using qvr::cli::filler;
using qvr::cli::read_file;
using qvr::cli::TempDir;
using qvr::cli::write_file;
using qvr::support::utf8;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using qvr::testing::Context;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compresses into a heap block of exactly the bound, so that AddressSanitizer sees any overrun.
Bytes compress(qvr_context* ctx, const Bytes& in, int mode) {
    const std::size_t bound = qvr_compress_bound(in.size(), mode);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[bound]);
    std::size_t size = 0;
    EXPECT_EQ(qvr_set_mode(ctx, mode), QVR_OK);
    EXPECT_EQ(qvr_compress_buffer(ctx, in.data(), in.size(), out.get(), bound, &size), QVR_OK) << qvr_message(ctx);
    return Bytes(out.get(), out.get() + size);
}

Bytes decompress(qvr_context* ctx, const Bytes& packed) {
    qvr_header h{};
    EXPECT_EQ(qvr_read_header(packed.data(), packed.size(), &h), QVR_OK);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[h.uncompressed_size + 1]);
    std::size_t size = 0;
    EXPECT_EQ(qvr_decompress_buffer(ctx, packed.data(), packed.size(), out.get(), h.uncompressed_size, &size), QVR_OK)
        << qvr_message(ctx);
    return Bytes(out.get(), out.get() + size);
}

// A read callback over bytes, `piece` of them at most per call, and a write callback that appends.
struct Reader {
    const Bytes* data;
    std::size_t at = 0;
    std::size_t piece = SIZE_MAX;
};
std::ptrdiff_t read_pieces(void* user, void* buf, std::size_t size) {
    auto& r = *static_cast<Reader*>(user);
    const std::size_t n = std::min({size, r.data->size() - r.at, r.piece});
    std::memcpy(buf, r.data->data() + r.at, n);
    r.at += n;
    return static_cast<std::ptrdiff_t>(n);
}
int append(void* user, const void* buf, std::size_t size) {
    auto& out = *static_cast<Bytes*>(user);
    out.insert(out.end(), static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + size);
    return 0;
}

TEST(Api, RoundTripsThroughEveryEntryPointGiveTheSameBytes) {
    TempDir dir;
    const std::string text = filler(1300000, 4);  // three blocks at mode 1
    write_file(dir.path() / "in.txt", text);
    Context ctx;
    qvr_set_name(ctx, "in.txt");
    const Bytes packed = compress(ctx, to_bytes(text), 1);
    EXPECT_EQ(qvr_result_bytes_in(ctx), text.size());
    EXPECT_EQ(qvr_result_bytes_out(ctx), packed.size());
    EXPECT_EQ(qvr_result_compressed_size(ctx), packed.size());
    EXPECT_EQ(qvr_result_content_type(ctx), 9);  // Text, by the extension

    ASSERT_EQ(qvr_compress_file(ctx, utf8(dir.path() / "in.txt").c_str(), utf8(dir.path() / "f.qvr").c_str()), QVR_OK);
    EXPECT_EQ(to_bytes(read_file(dir.path() / "f.qvr")), packed);

    // Streams, fed in odd-sized pieces.
    Reader reader{&packed, 0, 777};
    Bytes restored;
    ASSERT_EQ(qvr_decompress_stream(ctx, read_pieces, &reader, append, &restored), QVR_OK) << qvr_message(ctx);
    EXPECT_EQ(restored, to_bytes(text));
    EXPECT_EQ(qvr_result_compressed_size(ctx), packed.size());
    EXPECT_EQ(qvr_result_uncompressed_size(ctx), text.size());
    EXPECT_EQ(decompress(ctx, packed), to_bytes(text));

    const Bytes original = to_bytes(text);
    Reader plain{&original, 0, 777};
    Bytes streamed;
    ASSERT_EQ(qvr_compress_stream(ctx, original.size(), read_pieces, &plain, append, &streamed), QVR_OK);
    EXPECT_EQ(streamed, packed);

    // Progress: first (0, total) once the content type is known, then rising to (total, total).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    const auto record = [](void* user, std::uint64_t done, std::uint64_t total) {
        static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(user)->emplace_back(done, total);
        return 0;
    };
    qvr_set_progress(ctx, record, &steps);
    ASSERT_EQ(qvr_decompress_file(ctx, utf8(dir.path() / "f.qvr").c_str(), utf8(dir.path() / "back.txt").c_str()),
              QVR_OK);
    EXPECT_EQ(read_file(dir.path() / "back.txt"), text);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {0, text.size()}, {524288, text.size()}, {1048576, text.size()}, {text.size(), text.size()}};
    EXPECT_EQ(steps, expected);
    steps.clear();
    ASSERT_EQ(qvr_compress_file(ctx, utf8(dir.path() / "in.txt").c_str(), utf8(dir.path() / "f.qvr").c_str()), QVR_OK);
    EXPECT_EQ(steps, expected);
    qvr_set_progress(ctx, nullptr, nullptr);

    qvr_header h{};
    ASSERT_EQ(qvr_read_header_file(ctx, utf8(dir.path() / "f.qvr").c_str(), &h), QVR_OK);
    EXPECT_EQ(h.uncompressed_size, text.size());
    EXPECT_EQ(h.mode, 1);
    EXPECT_EQ(h.content_type, 9);
    EXPECT_STREQ(h.content_type_name, "Text");
    EXPECT_STREQ(qvr_version_string(), QVR_VERSION_STRING);
    EXPECT_EQ(qvr_version_number(), static_cast<unsigned>(QVR_VERSION_NUMBER));
}

// The plain name is what a program shows in its own text; the display name is the command's line,
// the same name after one blank.
TEST(Api, ContentTypeNamesArePlainAndDisplayNamesAreTheCommandsLines) {
    for (int type = 0; type < QVR_CONTENT_TYPE_COUNT; ++type) {
        SCOPED_TRACE(type);
        const char* plain = qvr_content_type_name(type);
        const char* display = qvr_content_type_display_name(type);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(display, nullptr);
        EXPECT_STREQ(display, qvr::cli::kDisplayNames[type]);
        EXPECT_EQ(display[0], ' ');
        EXPECT_STREQ(plain, display + 1);
        EXPECT_NE(plain[0], ' ');
        EXPECT_NE(plain[0], '\0');
    }
    EXPECT_STREQ(qvr_content_type_name(0), "Default");
    EXPECT_STREQ(qvr_content_type_name(16), "Wave Audio - stereo - 16 bit");
    for (const int outside : {-1, QVR_CONTENT_TYPE_COUNT, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(qvr_content_type_name(outside), nullptr);
        EXPECT_EQ(qvr_content_type_display_name(outside), nullptr);
    }
}

TEST(Api, BoundHoldsForIncompressibleAndTinyInputs) {
    Context ctx;
    Bytes noise(600000);
    std::uint64_t x = 1;
    for (auto& b : noise)
        b = static_cast<std::uint8_t>((x = x * 6364136223846793005u + 1) >> 56);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, noise.size()})
        for (const int mode : {1, 10}) {
            const Bytes in(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(decompress(ctx, compress(ctx, in, mode)), in) << n << " bytes, mode " << mode;
        }
    EXPECT_EQ(qvr_compress_bound(100, 0), 0u);
    EXPECT_EQ(qvr_compress_bound(100, 11), 0u);
}

// Each status, reached by the call that should give it. Buffers are exactly the capacity given,
// so that AddressSanitizer catches a write past it.
TEST(Api, EveryErrorComesFromTheCallThatShouldGiveIt) {
    TempDir dir;
    const std::string text = filler(900000, 6);
    write_file(dir.path() / "in.txt", text);
    Context ctx;
    const Bytes packed = compress(ctx, to_bytes(text), 1);
    const auto path = [&](const char* name) { return utf8(dir.path() / name); };

    // Too small, both ways; nothing written past the capacity.
    {
        std::unique_ptr<std::uint8_t[]> small(new std::uint8_t[100]);
        std::size_t size = 1;
        EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), small.get(), 100, &size), QVR_ERROR_OUTPUT_TOO_SMALL);
        EXPECT_EQ(qvr_decompress_buffer(ctx, packed.data(), packed.size(), small.get(), 100, &size),
                  QVR_ERROR_OUTPUT_TOO_SMALL);
        EXPECT_STREQ(qvr_status_text(QVR_ERROR_OUTPUT_TOO_SMALL), "the output buffer is too small");
    }
    // Damaged, truncated and foreign buffers.
    {
        std::string damaged = qvr::cli::stream_header(100, 6, 1) + '\x01';  // flag coding: a phrase in an empty context
        const Bytes truncated(packed.begin(), packed.begin() + 4000);
        std::vector<std::uint8_t> out(text.size());
        std::size_t size = 0;
        EXPECT_EQ(qvr_decompress_buffer(ctx, damaged.data(), damaged.size(), out.data(), out.size(), &size),
                  QVR_ERROR_DAMAGED);
        EXPECT_STREQ(qvr_message(ctx), "memory: compressed data is damaged: a token names a phrase that does not exist");
        EXPECT_EQ(qvr_decompress_buffer(ctx, truncated.data(), truncated.size(), out.data(), out.size(), &size),
                  QVR_ERROR_TRUNCATED);
        EXPECT_EQ(qvr_decompress_buffer(ctx, "hello", 5, out.data(), out.size(), &size), QVR_ERROR_NOT_COMPRESSED);
        qvr_header h{};
        EXPECT_EQ(qvr_read_header("hello", 5, &h), QVR_ERROR_NOT_COMPRESSED);
    }
    // Files: missing, the same file under another name, a stop asked for by the progress callback.
    {
        EXPECT_EQ(qvr_compress_file(ctx, path("missing").c_str(), path("x.qvr").c_str()), QVR_ERROR_OPEN_INPUT);
        EXPECT_EQ(std::string(qvr_message(ctx)), path("missing") + ": No such file or directory");
        fs::create_hard_link(dir.path() / "in.txt", dir.path() / "link.txt");
        EXPECT_EQ(qvr_compress_file(ctx, path("in.txt").c_str(), path("link.txt").c_str()), QVR_ERROR_SAME_FILE);
        EXPECT_EQ(read_file(dir.path() / "in.txt"), text);

        int calls = 0;
        qvr_set_progress(
            ctx, [](void* user, std::uint64_t, std::uint64_t) { return ++*static_cast<int*>(user) == 2 ? 1 : 0; },
            &calls);
        EXPECT_EQ(qvr_compress_file(ctx, path("in.txt").c_str(), path("stopped.qvr").c_str()), QVR_ERROR_STOPPED);
        EXPECT_FALSE(fs::exists(dir.path() / "stopped.qvr"));
        calls = 0;
        EXPECT_EQ(qvr_decompress_buffer(ctx, packed.data(), packed.size(), nullptr, 0, nullptr), QVR_ERROR_ARGUMENT);
        qvr_set_progress(ctx, nullptr, nullptr);
    }
    // Callbacks that fail, and a stream shorter than its announced size.
    {
        const auto failing_read = [](void*, void*, std::size_t) -> std::ptrdiff_t { return -1; };
        const auto failing_write = [](void*, const void*, std::size_t) { return 1; };
        const auto null_write = [](void*, const void*, std::size_t) { return 0; };
        const auto empty_read = [](void*, void*, std::size_t) -> std::ptrdiff_t { return 0; };
        EXPECT_EQ(qvr_compress_stream(ctx, 10, failing_read, nullptr, null_write, nullptr), QVR_ERROR_READ);
        EXPECT_EQ(qvr_compress_stream(ctx, 10, empty_read, nullptr, null_write, nullptr), QVR_ERROR_INPUT_CHANGED);
        EXPECT_EQ(qvr_compress_stream(ctx, 0, empty_read, nullptr, failing_write, nullptr), QVR_ERROR_WRITE);
    }
    // Settings out of range change nothing; a budget too small for one block.
    {
        EXPECT_EQ(qvr_set_mode(ctx, 11), QVR_ERROR_ARGUMENT);
        EXPECT_EQ(qvr_set_content_type(ctx, 24), QVR_ERROR_ARGUMENT);
        EXPECT_EQ(qvr_set_memory_budget(ctx, 1 << 20), QVR_OK);
        std::vector<std::uint8_t> out(qvr_compress_bound(text.size(), 1));
        std::size_t size = 0;
        EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), out.data(), out.size(), &size),
                  QVR_ERROR_OUT_OF_MEMORY);
        EXPECT_STREQ(qvr_message(ctx), "memory: out of memory");
    }
    std::set<std::string> texts;
    for (int s = QVR_OK; s <= QVR_ERROR_STOPPED; ++s)
        texts.insert(qvr_status_text(static_cast<qvr_status>(s)));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(QVR_ERROR_STOPPED + 1));
}

// Contexts share nothing: two threads compressing at once write what one writes alone.
TEST(Api, ContextsOnSeveralThreadsAtOnceGiveTheSameBytes) {
    const Bytes a = to_bytes(filler(1500000, 11));
    const Bytes b = to_bytes(filler(1100000, 12));
    Context one;
    const Bytes alone_a = compress(one, a, 2);
    const Bytes alone_b = compress(one, b, 1);
    for (int round = 0; round < 3; ++round) {
        Bytes got_a, got_b;
        std::thread ta([&] {
            Context c;
            got_a = compress(c, a, 2);
        });
        std::thread tb([&] {
            Context c;
            got_b = compress(c, b, 1);
        });
        ta.join();
        tb.join();
        EXPECT_EQ(got_a, alone_a);
        EXPECT_EQ(got_b, alone_b);
    }
}

// A memory budget caps the blocks coded at once: with room for one lane only, the calling thread
// codes every block itself; the bytes are the same.
TEST(Api, MemoryBudgetCapsThreadsAndKeepsTheBytes) {
    const Bytes data = to_bytes(filler(8 * 524288 + 99, 13));
    std::mutex lock;
    std::set<std::thread::id> coders;
    const auto run = [&](unsigned threads, std::uint64_t budget) {
        Context ctx;
        coders.clear();
        qvr_set_threads(ctx, threads);
        qvr_set_memory_budget(ctx, budget);
        static_cast<qvr_context*>(ctx)->before_coding_block = [&](std::uint64_t) {
            const std::lock_guard<std::mutex> hold(lock);
            coders.insert(std::this_thread::get_id());
        };
        return compress(ctx, data, 1);
    };
    const Bytes wide = run(4, 0);
    EXPECT_GT(coders.size(), 1u);
    EXPECT_EQ(coders.count(std::this_thread::get_id()), 0u);
    const std::uint64_t one_lane = qvr::compress_memory(524288, 1, 1);
    EXPECT_EQ(run(4, one_lane), wide);
    EXPECT_EQ(coders, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(run(1, 0), wide);
    // Two lanes: an encoder each, and two slots each, every slot a block and its coded stream.
    // A byte short of that, the calling thread codes alone; at it, two workers do.
    const std::uint64_t two_lanes = qvr::compress_memory(524288, 2, 4);
    EXPECT_EQ(run(4, two_lanes - 1), wide);
    EXPECT_EQ(coders, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(run(4, two_lanes), wide);
    EXPECT_LE(coders.size(), 2u);
    EXPECT_EQ(coders.count(std::this_thread::get_id()), 0u);
}

// The "no memory" stop, brought within a small input by a lower link limit: a file run keeps
// what it wrote, the same bytes a memory call gives.
TEST(Api, NoMemoryStopKeepsTheOutputFile) {
    TempDir dir;
    Bytes data(3 * 524288, 'a');  // two blocks of repeats that never come near the limit, then noise
    std::uint64_t x = 7;
    for (std::size_t i = 2 * 524288; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((x = x * 6364136223846793005u + 1) >> 56);
    write_file(dir.path() / "in.dat", std::string(data.begin(), data.end()));
    Context ctx;
    static_cast<qvr_context*>(ctx)->link_limit = 1100;
    std::vector<std::uint8_t> out(qvr_compress_bound(data.size(), 1));
    std::size_t size = 0;
    ASSERT_EQ(qvr_compress_buffer(ctx, data.data(), data.size(), out.data(), out.size(), &size), QVR_ERROR_NO_MEMORY);
    ASSERT_GT(size, 13u);
    const fs::path packed = dir.path() / "in.qvr";
    ASSERT_EQ(qvr_compress_file(ctx, utf8(dir.path() / "in.dat").c_str(), utf8(packed).c_str()), QVR_ERROR_NO_MEMORY);
    ASSERT_TRUE(fs::exists(packed)) << "the stopped run's output was removed";
    EXPECT_EQ(to_bytes(read_file(packed)), Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_EQ(qvr_result_bytes_out(ctx), size);
}

// A restore cut short in its only block: an unfiltered type hands over every byte decoded before
// the cut, through each call; a filtered one cannot, since the filter runs over whole blocks.
TEST(Api, TruncatedRestoreKeepsTheGoodPrefixOfAnUnfilteredType) {
    const Bytes text = to_bytes(filler(400000, 21));
    struct Case {
        int content_type;
        bool keeps_prefix;
    };
    for (const Case c : {Case{9, true}, Case{2, false}}) {  // Text; a bitmap, delta-filtered
        SCOPED_TRACE(c.content_type);
        Context ctx;
        qvr_set_content_type(ctx, c.content_type);
        const Bytes packed = compress(ctx, text, 1);
        const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));

        Bytes buffered(text.size());
        std::size_t size = 12345;
        EXPECT_EQ(qvr_decompress_buffer(ctx, cut.data(), cut.size(), buffered.data(), buffered.size(), &size),
                  QVR_ERROR_TRUNCATED);
        buffered.resize(size);

        Reader reader{&cut};
        Bytes streamed;
        EXPECT_EQ(qvr_decompress_stream(ctx, read_pieces, &reader, append, &streamed), QVR_ERROR_TRUNCATED);

        EXPECT_EQ(streamed, buffered);
        if (c.keeps_prefix) {
            EXPECT_GT(buffered.size(), text.size() / 4);
            EXPECT_LT(buffered.size(), text.size());
            EXPECT_TRUE(std::equal(buffered.begin(), buffered.end(), text.begin())) << "not a prefix of the input";
        } else {
            EXPECT_TRUE(buffered.empty());
        }
    }
}

// Header fields at the edge of their range, read alone, from a file, and as a restore's input: a
// refused header leaves the content type unknown, even after a call that knew one.
TEST(Api, HeaderFieldsAtTheEdgesOfTheirRange) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string header;
        qvr_status status;
    };
    using qvr::cli::stream_header;
    const Case cases[] = {
        {"type 23", stream_header(0, 23, 10), QVR_OK},
        {"type 24", stream_header(0, 24, 1), QVR_ERROR_NOT_COMPRESSED},
        {"type 255", stream_header(0, 255, 1), QVR_ERROR_NOT_COMPRESSED},
        {"mode 0", stream_header(0, 5, 0), QVR_ERROR_NOT_COMPRESSED},
        {"mode 11", stream_header(0, 5, 11), QVR_ERROR_NOT_COMPRESSED},
        {"mode 257", stream_header(0, 5, 0x101), QVR_ERROR_NOT_COMPRESSED},
        {"12 bytes", stream_header(0, 5, 1).substr(0, 12), QVR_ERROR_NOT_COMPRESSED},
    };
    Context ctx;
    const Bytes known = compress(ctx, to_bytes("known"), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvr_header h{};
        EXPECT_EQ(qvr_read_header(c.header.data(), c.header.size(), &h), c.status);
        write_file(dir.path() / "h.qvr", c.header);
        EXPECT_EQ(qvr_read_header_file(ctx, utf8(dir.path() / "h.qvr").c_str(), &h), c.status);
        EXPECT_EQ(qvr_last_status(ctx), c.status);

        std::uint8_t out[8];
        std::size_t size = 0;
        ASSERT_EQ(qvr_decompress_buffer(ctx, known.data(), known.size(), out, sizeof out, &size), QVR_OK);
        ASSERT_NE(qvr_result_content_type(ctx), -1);
        EXPECT_EQ(qvr_decompress_buffer(ctx, c.header.data(), c.header.size(), out, sizeof out, &size), c.status);
        EXPECT_EQ(qvr_result_content_type(ctx), c.status == QVR_OK ? 23 : -1);
    }
}

// A failed memory call reports no bytes written, whatever *dst_size held before.
TEST(Api, FailedBufferCallsReportNothingWritten) {
    Context ctx;
    const Bytes text = to_bytes(filler(300000, 22));
    const Bytes packed = compress(ctx, text, 1);
    Bytes small(100);
    std::size_t size = 12345;
    EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), small.data(), small.size(), &size),
              QVR_ERROR_OUTPUT_TOO_SMALL);
    EXPECT_EQ(size, 0u);
    size = 12345;
    EXPECT_EQ(qvr_decompress_buffer(ctx, packed.data(), packed.size(), small.data(), small.size(), &size),
              QVR_ERROR_OUTPUT_TOO_SMALL);
    EXPECT_EQ(size, 0u);
}

// Callbacks that break their contract: a reader that claims more bytes than it was asked for,
// and a progress callback that asks to stop with any nonzero value, negative ones too.
TEST(Api, CallbacksThatBreakTheirContractEndTheCall) {
    Context ctx;
    const Bytes text = to_bytes(filler(300000, 23));
    const Bytes packed = compress(ctx, text, 1);
    const auto overlong_read = [](void*, void*, std::size_t size) -> std::ptrdiff_t {
        return static_cast<std::ptrdiff_t>(size) + 1;
    };
    const auto null_write = [](void*, const void*, std::size_t) { return 0; };
    EXPECT_EQ(qvr_compress_stream(ctx, text.size(), overlong_read, nullptr, null_write, nullptr), QVR_ERROR_READ);
    EXPECT_EQ(qvr_decompress_stream(ctx, overlong_read, nullptr, null_write, nullptr), QVR_ERROR_READ);

    for (const int answer : {1, -1}) {
        SCOPED_TRACE(answer);
        int stop_with = answer;
        qvr_set_progress(ctx, [](void* user, std::uint64_t, std::uint64_t) { return *static_cast<int*>(user); },
                         &stop_with);
        Bytes out(std::max(text.size(), packed.size() + 100));
        std::size_t size = 0;
        EXPECT_EQ(qvr_compress_buffer(ctx, text.data(), text.size(), out.data(), out.size(), &size), QVR_ERROR_STOPPED);
        EXPECT_EQ(qvr_decompress_buffer(ctx, packed.data(), packed.size(), out.data(), out.size(), &size),
                  QVR_ERROR_STOPPED);
    }
}

}  // namespace
