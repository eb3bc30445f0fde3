// push_stream_test.cpp - the push calls (qvr_compress_next, qvr_decompress_next) against the buffer
// calls: the same bytes and the same outcome whatever the chunking of either buffer
#include <gtest/gtest.h>
#include <qvr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/context_guard.hpp"
#include "cli/cli_harness.hpp"
#include "container/context.hpp"
#include "reference/sample_data.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qvr::testing::Context;

// What a buffer call or a push stream gave.
struct Outcome {
    qvr_status status = QVR_OK;
    Bytes bytes;
    std::uint64_t bytes_in = 0;
    std::uint64_t compressed_size = 0;
    int content_type = -1;
};

Outcome compress_buffer(qvr_context* ctx, const Bytes& in) {
    Outcome o;
    Bytes out(qvr_compress_bound(in.size(), 10) + 64);
    std::size_t size = 0;
    o.status = qvr_compress_buffer(ctx, in.data(), in.size(), out.data(), out.size(), &size);
    out.resize(size);
    o.bytes = out;
    o.compressed_size = qvr_result_compressed_size(ctx);
    o.content_type = qvr_result_content_type(ctx);
    return o;
}

Outcome restore_buffer(qvr_context* ctx, const Bytes& in, std::size_t capacity) {
    Outcome o;
    Bytes out(capacity + 1);
    std::size_t size = 0;
    o.status = qvr_decompress_buffer(ctx, in.data(), in.size(), out.data(), capacity, &size);
    out.resize(size);
    o.bytes = out;
    o.bytes_in = qvr_result_bytes_in(ctx);
    o.compressed_size = qvr_result_compressed_size(ctx);
    o.content_type = qvr_result_content_type(ctx);
    return o;
}

// How a test hands out the buffers: the input `in_piece` bytes at a time and room for `out_piece`
// bytes per call (0: all that is left), or random sizes of up to those from a seeded generator.
struct Chunking {
    std::size_t in_piece = 0;
    std::size_t out_piece = 0;
    bool random = false;
    std::uint32_t seed = 1;
};

const Chunking kChunkings[] = {{1, 0}, {0, 1}, {1, 1}, {7, 3}, {1000, 0, true, 5}, {300, 300, true, 9}};

std::string describe(const Chunking& c) {
    return (c.random ? "random up to " : "") + std::to_string(c.in_piece) + " in, " + std::to_string(c.out_piece) +
           " out";
}

using NextFn = qvr_status (*)(qvr_context*, qvr_in*, qvr_out*, int*);

// Runs a stream that begin has started over all of `in` (starting at `at`) until it ends or fails;
// `at` is left where the stream stopped taking input.
Outcome drive(qvr_context* ctx, NextFn next, const Bytes& in, std::size_t& at, const Chunking& c) {
    std::mt19937 random(c.seed);
    const auto piece = [&](std::size_t limit, std::size_t left) {
        if (limit == 0)
            return left;
        const std::size_t n = c.random ? 1 + random() % limit : limit;
        return std::min(n, left);
    };
    Outcome o;
    Bytes room(1 << 16);
    for (int idle = 0; idle < 3;) {
        qvr_in src{in.data() + at, piece(c.in_piece, in.size() - at), 0};
        qvr_out dst{room.data(), piece(c.out_piece, room.size()), 0};
        int ended = -1;
        o.status = next(ctx, &src, &dst, &ended);
        EXPECT_LE(src.pos, src.size);
        EXPECT_LE(dst.pos, dst.size);
        at += src.pos;
        o.bytes.insert(o.bytes.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(dst.pos));
        if (o.status != QVR_OK || ended == 1)
            break;
        EXPECT_EQ(ended, 0);
        // With nothing more to give and nothing coming out, the stream wants what is not there.
        idle = at == in.size() && dst.pos == 0 ? idle + 1 : 0;
        if (idle != 0)
            o.status = QVR_ERROR_TRUNCATED;
    }
    o.bytes_in = qvr_result_bytes_in(ctx);
    o.compressed_size = qvr_result_compressed_size(ctx);
    o.content_type = qvr_result_content_type(ctx);
    return o;
}

Outcome push_restore(qvr_context* ctx, const Bytes& in, const Chunking& c) {
    EXPECT_EQ(qvr_decompress_begin(ctx), QVR_OK);
    std::size_t at = 0;
    Outcome o = drive(ctx, qvr_decompress_next, in, at, c);
    if (o.status == QVR_OK) {
        EXPECT_EQ(at, o.compressed_size);
    }
    return o;
}

Outcome push_compress(qvr_context* ctx, const Bytes& in, const Chunking& c) {
    EXPECT_EQ(qvr_compress_begin(ctx, in.size()), QVR_OK);
    std::size_t at = 0;
    Outcome o = drive(ctx, qvr_compress_next, in, at, c);
    if (o.status == QVR_OK) {
        EXPECT_EQ(at, in.size());
    }
    return o;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Case {
    std::string name;
    Bytes data;
    int mode = 1;
    int content_type = QVR_CONTENT_TYPE_DETECT;
    const char* file_name = nullptr;
};

std::vector<Case> cases() {
    std::vector<Case> all = {
        {"empty", {}},
        {"three_bytes", to_bytes("abc")},
        {"text", to_bytes(qvr::cli::filler(70000, 3)), 1, QVR_CONTENT_TYPE_DETECT, "a.txt"},
        {"random", qvr::testdata::random_bytes(20000, 4)},
        {"mixed_mode_2", qvr::testdata::mixed_data(40000, 5), 2},
        // Three blocks at mode 1, the last one short.
        {"three_blocks", to_bytes(qvr::cli::filler(1100000, 6))},
        // One block past 1 MiB, whose phrase records take the other form, paused at every token.
        {"mixed_mode_3", qvr::testdata::mixed_data(1200000, 7), 3},
    };
    // The real files every round trip of the command line runs, each as its name makes it detected.
    for (const char* file : {"alice29.txt", "cp.html", "fields.c", "grammar.lsp", "sum", "xargs.1"}) {
        const std::string data = qvr::cli::read_file(std::string(QVR_TEST_DATA_DIR) + "/canterbury/" + file);
        EXPECT_FALSE(data.empty()) << file << " is missing from tests/data";
        all.push_back({std::string("canterbury_") + file, to_bytes(data), 1, QVR_CONTENT_TYPE_DETECT, file});
    }
    // Every content type, stored as asked: every filter and token code on the same data.
    for (int type = 0; type < QVR_CONTENT_TYPE_COUNT; ++type)
        all.push_back({"type_" + std::to_string(type), qvr::testdata::mixed_data(9000 + 37 * type, type), 1, type});
    return all;
}

void set_up(qvr_context* ctx, const Case& c) {
    qvr_set_mode(ctx, c.mode);
    qvr_set_content_type(ctx, c.content_type);
    qvr_set_name(ctx, c.file_name);
}

TEST(PushStream, EveryChunkingGivesTheBufferCallsBytes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Context ctx;
        set_up(ctx, c);
        const Outcome packed = compress_buffer(ctx, c.data);
        ASSERT_EQ(packed.status, QVR_OK) << qvr_message(ctx);
        const Outcome restored = restore_buffer(ctx, packed.bytes, c.data.size());
        ASSERT_EQ(restored.status, QVR_OK);
        ASSERT_EQ(restored.bytes, c.data);
        // The large case only with the two extremes: one byte at a time in each direction.
        const bool large = c.data.size() > 100000;
        for (const Chunking& chunking : kChunkings) {
            if (large && chunking.out_piece != 0 && chunking.in_piece != 0)
                continue;
            SCOPED_TRACE(describe(chunking));
            const Outcome pushed = push_compress(ctx, c.data, chunking);
            EXPECT_EQ(pushed.status, QVR_OK) << qvr_message(ctx);
            EXPECT_TRUE(pushed.bytes == packed.bytes);
            EXPECT_EQ(pushed.compressed_size, packed.compressed_size);
            EXPECT_EQ(pushed.content_type, packed.content_type);
            const Outcome back = push_restore(ctx, packed.bytes, chunking);
            EXPECT_EQ(back.status, QVR_OK) << qvr_message(ctx);
            EXPECT_TRUE(back.bytes == c.data);
            EXPECT_EQ(back.bytes_in, restored.bytes_in);
            EXPECT_EQ(back.content_type, restored.content_type);
        }
    }
}

TEST(PushStream, StreamsBackToBackAreRestoredOneAfterTheOther) {
    Context ctx;
    const Bytes first = to_bytes(qvr::cli::filler(30000, 1));
    const Bytes second = qvr::testdata::mixed_data(20000, 2);
    Bytes joined = compress_buffer(ctx, first).bytes;
    const Bytes packed_second = compress_buffer(ctx, second).bytes;
    joined.insert(joined.end(), packed_second.begin(), packed_second.end());
    joined.push_back(0x5A);  // what follows the streams stays the caller's
    for (const Chunking& chunking : {Chunking{1, 0}, Chunking{0, 0}, Chunking{500, 100, true, 3}}) {
        SCOPED_TRACE(describe(chunking));
        std::size_t at = 0;
        for (const Bytes* expected : {&first, &second}) {
            ASSERT_EQ(qvr_decompress_begin(ctx), QVR_OK);
            const std::size_t start = at;
            const Outcome o = drive(ctx, qvr_decompress_next, joined, at, chunking);
            ASSERT_EQ(o.status, QVR_OK) << qvr_message(ctx);
            EXPECT_TRUE(o.bytes == *expected);
            EXPECT_EQ(at - start, o.compressed_size);
        }
        EXPECT_EQ(at, joined.size() - 1);
    }
}

TEST(PushStream, DamagedTruncatedAndForeignInputsEndAsTheBufferCallEnds) {
    Context ctx;
    const Bytes text = to_bytes(qvr::cli::filler(60000, 8));
    const Bytes packed = compress_buffer(ctx, text).bytes;
    std::vector<std::pair<std::string, Bytes>> inputs;
    inputs.push_back({"truncated", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2))});
    inputs.push_back({"short_header", Bytes(packed.begin(), packed.begin() + 12)});
    Bytes bad_mode = packed;
    bad_mode[9] = 11;
    inputs.push_back({"bad_mode", bad_mode});
    Bytes bad_type = packed;
    bad_type[8] = 24;
    inputs.push_back({"bad_content_type", bad_type});
    // Damage that the decoder sees: the buffer call tells which of these it is.
    for (std::size_t at : {20u, 200u, 2000u}) {
        Bytes damaged = packed;
        for (std::size_t k = 0; k < 40; ++k)
            damaged[at + k] = static_cast<std::uint8_t>(0xFF);
        inputs.push_back({"damaged_at_" + std::to_string(at), damaged});
    }
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const Outcome whole = restore_buffer(ctx, input, text.size());
        ASSERT_NE(whole.status, QVR_OK);
        for (const Chunking& chunking : {Chunking{1, 0}, Chunking{0, 1}, Chunking{0, 0}}) {
            SCOPED_TRACE(describe(chunking));
            const Outcome o = push_restore(ctx, input, chunking);
            // A push stream cannot tell the end of its input: a short one just wants more.
            const qvr_status expected =
                whole.status == QVR_ERROR_NOT_COMPRESSED && input.size() < 13 ? QVR_ERROR_TRUNCATED : whole.status;
            EXPECT_EQ(o.status, expected) << qvr_message(ctx);
            EXPECT_TRUE(o.bytes == whole.bytes);
            if (o.status != QVR_ERROR_TRUNCATED) {
                EXPECT_EQ(qvr_last_status(ctx), o.status);
                EXPECT_NE(qvr_message(ctx)[0], '\0');
                EXPECT_EQ(o.bytes_in, whole.bytes_in);
            }
        }
    }
}

TEST(PushStream, MisuseErrorsResetAndReuse) {
    Context ctx;
    const Bytes text = to_bytes(qvr::cli::filler(5000, 2));
    const Bytes packed = compress_buffer(ctx, text).bytes;
    Bytes room(text.size() + 100);
    int ended = -1;

    // No stream begun, or one of the other direction.
    qvr_in in{packed.data(), packed.size(), 0};
    qvr_out out{room.data(), room.size(), 0};
    EXPECT_EQ(qvr_decompress_next(ctx, &in, &out, &ended), QVR_ERROR_ARGUMENT);
    ASSERT_EQ(qvr_compress_begin(ctx, text.size()), QVR_OK);
    EXPECT_EQ(qvr_decompress_next(ctx, &in, &out, &ended), QVR_ERROR_ARGUMENT);
    EXPECT_EQ(in.pos, 0u);

    // A failure ends the stream; the next call is refused until a begin.
    Bytes foreign = packed;
    foreign[9] = 0;
    ASSERT_EQ(qvr_decompress_begin(ctx), QVR_OK);
    qvr_in bad{foreign.data(), foreign.size(), 0};
    EXPECT_EQ(qvr_decompress_next(ctx, &bad, &out, &ended), QVR_ERROR_NOT_COMPRESSED);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(qvr_decompress_next(ctx, &in, &out, &ended), QVR_ERROR_ARGUMENT);
    EXPECT_EQ(qvr_decompress_next(ctx, nullptr, &out, nullptr), QVR_ERROR_ARGUMENT);

    // A position past the end is refused and ends the stream.
    ASSERT_EQ(qvr_decompress_begin(ctx), QVR_OK);
    qvr_in past{packed.data(), 4, 5};
    EXPECT_EQ(qvr_decompress_next(ctx, &past, &out, &ended), QVR_ERROR_ARGUMENT);

    // Halfway through, a reset ends the stream, and a new begin starts afresh.
    ASSERT_EQ(qvr_decompress_begin(ctx), QVR_OK);
    qvr_in half{packed.data(), packed.size() / 2, 0};
    EXPECT_EQ(qvr_decompress_next(ctx, &half, &out, &ended), QVR_OK);
    EXPECT_EQ(ended, 0);
    qvr_stream_reset(ctx);
    EXPECT_EQ(qvr_decompress_next(ctx, &in, &out, &ended), QVR_ERROR_ARGUMENT);
    ASSERT_EQ(qvr_compress_begin(ctx, text.size()), QVR_OK);
    ASSERT_EQ(qvr_decompress_begin(ctx), QVR_OK);  // ends the compression begun
    out.pos = 0;
    EXPECT_EQ(qvr_decompress_next(ctx, &in, &out, &ended), QVR_OK);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(in.pos, packed.size());
    EXPECT_TRUE(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos)) == text);
    EXPECT_EQ(qvr_result_bytes_out(ctx), text.size());
    // An ended stream says so again and takes nothing.
    qvr_in more{packed.data(), packed.size(), 0};
    EXPECT_EQ(qvr_decompress_next(ctx, &more, &out, &ended), QVR_OK);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(more.pos, 0u);

    // Compressing: bytes past the size stay the caller's.
    Bytes longer = text;
    longer.push_back('!');
    ASSERT_EQ(qvr_compress_begin(ctx, text.size()), QVR_OK);
    qvr_in src{longer.data(), longer.size(), 0};
    Bytes packed_room(packed.size() + 100);
    qvr_out dst{packed_room.data(), packed_room.size(), 0};
    EXPECT_EQ(qvr_compress_next(ctx, &src, &dst, &ended), QVR_OK);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(src.pos, text.size());
    EXPECT_TRUE(Bytes(packed_room.begin(), packed_room.begin() + static_cast<std::ptrdiff_t>(dst.pos)) == packed);
}

TEST(PushStream, MemoryBudgetIsWeighedAsTheBufferCallsWeighIt) {
    Context ctx;
    const Bytes text = to_bytes(qvr::cli::filler(5000, 2));
    const Bytes packed = compress_buffer(ctx, text).bytes;
    qvr_set_memory_budget(ctx, 1 << 20);
    // Restoring: refused once the header is in.
    ASSERT_EQ(qvr_decompress_begin(ctx), QVR_OK);
    Bytes room(100);
    qvr_in head{packed.data(), 12, 0};
    qvr_out out{room.data(), room.size(), 0};
    int ended = -1;
    EXPECT_EQ(qvr_decompress_next(ctx, &head, &out, &ended), QVR_OK);
    qvr_in rest{packed.data() + 12, packed.size() - 12, 0};
    EXPECT_EQ(qvr_decompress_next(ctx, &rest, &out, &ended), QVR_ERROR_OUT_OF_MEMORY);
    // Compressing: refused before anything is taken.
    EXPECT_EQ(qvr_compress_begin(ctx, text.size()), QVR_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(qvr_compress_next(ctx, &rest, &out, &ended), QVR_ERROR_ARGUMENT);
}

// The encoder's "no memory" stop: the whole bytes before it go out first, as the buffer call keeps them.
TEST(PushStream, NoMemoryStopGivesTheBytesBeforeIt) {
    Bytes data(3 * 524288, 'a');  // two blocks of repeats that never come near the limit, then noise
    std::uint64_t x = 7;
    for (std::size_t i = 2 * 524288; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((x = x * 6364136223846793005u + 1) >> 56);
    Context ctx;
    static_cast<qvr_context*>(ctx)->link_limit = 1100;
    const Outcome whole = compress_buffer(ctx, data);
    ASSERT_EQ(whole.status, QVR_ERROR_NO_MEMORY);
    const Outcome pushed = push_compress(ctx, data, Chunking{100000, 1000});
    EXPECT_EQ(pushed.status, QVR_ERROR_NO_MEMORY);
    EXPECT_TRUE(pushed.bytes == whole.bytes);
    EXPECT_EQ(pushed.compressed_size, whole.compressed_size);
}

// Whatever the thread setting, a push stream codes every block on the calling thread.
TEST(PushStream, BlocksAreCodedOnTheCallingThread) {
    const Bytes data = to_bytes(qvr::cli::filler(1600000, 4));  // four blocks at mode 1
    Context ctx;
    qvr_set_threads(ctx, 4);
    std::vector<std::thread::id> coders;
    static_cast<qvr_context*>(ctx)->before_coding_block = [&](std::uint64_t) {
        coders.push_back(std::this_thread::get_id());
    };
    const Outcome o = push_compress(ctx, data, Chunking{300000, 1 << 14});
    EXPECT_EQ(o.status, QVR_OK);
    EXPECT_EQ(coders, std::vector<std::thread::id>(4, std::this_thread::get_id()));
}

}  // namespace
