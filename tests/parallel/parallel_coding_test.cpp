// parallel_coding_test.cpp - blocks coded on several threads give the bytes of a sequential run
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classify/profile.hpp"
#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "codec/encoder_trie.hpp"
#include "container/block_loops.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes compress(const Bytes& in, const std::string& name, int mode, unsigned threads) {
    SpanSource source(in.data(), in.size());
    VectorSink sink;
    CompressOptions options;
    options.mode = mode;
    options.input_name = name;
    options.threads = threads;
    const LoopResult r = compress_stream(source, in.size(), sink, options, nullptr);
    EXPECT_EQ(r.status, LoopStatus::ok);
    return sink.bytes;
}

struct Restored {
    LoopStatus status;
    Bytes bytes;
    std::vector<std::uint64_t> progress;  // the done figure of each call
};

Restored restore(const Bytes& stream, unsigned threads) {
    SpanSource source(stream.data(), stream.size());
    VectorSink sink;
    Restored out;
    const auto progress = [&](std::uint64_t done, std::uint64_t) { out.progress.push_back(done); };
    out.status = decompress_stream(source, sink, nullptr, progress, 0, threads).status;
    out.bytes = sink.bytes;
    return out;
}

// Text-like bytes with enough repetition for long phrases, and a random stretch so that some
// blocks code mostly literals; the length is not a multiple of any delta stride.
Bytes sample(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::string words[] = {"alpha ", "beta ", "gamma ", "delta\n", "\xE8\x10\x00\x00\x00", "zeta "};
    Bytes out;
    while (out.size() < size) {
        if (rng() % 50 == 0) {
            for (int i = 0; i < 300; ++i)
                out.push_back(static_cast<std::uint8_t>(rng()));
        } else {
            const std::string& w = words[rng() % 6];
            out.insert(out.end(), w.begin(), w.end());
        }
    }
    out.resize(size);
    return out;
}

// A 36-byte RIFF header with the given channel count and sample width.
Bytes with_riff(Bytes body, std::uint8_t channels, std::uint8_t width) {
    Bytes h(36, 0);
    h[0] = 'R', h[1] = 'I', h[2] = 'F', h[3] = 'F';
    h[22] = channels;
    h[34] = width;
    std::copy(h.begin(), h.end(), body.begin());
    return body;
}

// Joining a coded block at any bit position must give the bytes of writing its bits one by one.
TEST(ParallelCoding, StreamJoinAtEveryBitPosition) {
    std::mt19937 rng(5);
    Bytes stream(40);
    for (auto& b : stream)
        b = static_cast<std::uint8_t>(rng());
    for (std::uint32_t lead = 0; lead < 40; ++lead)
        for (std::uint64_t bits = 0; bits <= stream.size() * 8; bits += 7) {
            Bytes block = stream;
            if (bits % 8 != 0)
                block[bits / 8] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);  // zeros above the bits
            VectorSink joined, one_by_one;
            BitWriter a(&joined, 64), b(&one_by_one, 64);
            for (std::uint32_t i = 0; i < lead; ++i) {
                a.put_bits(i & 1, 1);
                b.put_bits(i & 1, 1);
            }
            a.put_stream(block.data(), bits);
            for (std::uint64_t i = 0; i < bits; ++i) {
                b.reserve_token();
                b.put_bits((block[i / 8] >> (i % 8)) & 1, 1);
            }
            a.flush_bits();
            b.flush_bits();
            ASSERT_EQ(joined.bytes, one_by_one.bytes) << "lead " << lead << ", bits " << bits;
        }
}

TEST(ParallelCoding, SameBytesAsOneThreadForEveryProfile) {
    const std::size_t size = 5 * 524288 + 12345;  // six blocks at mode 1, three at mode 2, two at 3
    const Bytes base = sample(size, 7);
    struct Case {
        const char* name;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"plain.dat", base},                  // joint coding, previous-byte contexts
        {"doc.doc", base},                    // flag coding
        {"prog.exe", base},                   // call-address transform
        {"image.bmp", base},                  // nibble contexts, delta stride 1
        {"song.wav", with_riff(base, 2, 24)}, // delta stride 6 across blocks
    };
    for (const Case& c : cases)
        for (const int mode : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << " mode " << mode);
            const Bytes one = compress(c.data, c.name, mode, 1);
            for (const unsigned threads : {2u, 3u})
                ASSERT_EQ(compress(c.data, c.name, mode, threads), one) << threads << " threads";
            // Restoring writes on a thread of its own with more than one: the same bytes and the
            // same progress, and a stream cut inside a middle block keeps the same prefix (all the
            // blocks before it, and without a filter the good bytes of that one).
            const Restored whole = restore(one, 1);
            ASSERT_EQ(whole.status, LoopStatus::ok);
            ASSERT_EQ(whole.bytes, c.data);
            const Bytes cut(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(one.size() * 3 / 5));
            const Restored part = restore(cut, 1);
            ASSERT_EQ(part.status, LoopStatus::truncated_body);
            if (mode == 1) {
                ASSERT_GE(part.bytes.size(), 3 * std::size_t{524288});  // cut in the fourth of six blocks
            }
            for (const unsigned threads : {2u, 4u}) {
                SCOPED_TRACE(testing::Message() << "restored on " << threads << " threads");
                const Restored w = restore(one, threads);
                EXPECT_EQ(w.status, LoopStatus::ok);
                EXPECT_EQ(w.bytes, c.data);
                EXPECT_EQ(w.progress, whole.progress);
                const Restored p = restore(cut, threads);
                EXPECT_EQ(p.status, LoopStatus::truncated_body);
                EXPECT_EQ(p.bytes, part.bytes);
                EXPECT_EQ(p.progress, part.progress);
            }
        }
}

// The bits of the blocks coded one after another by one encoder, up to and with a stopped one.
std::uint64_t coded_bits(const Bytes& data, std::size_t block, const TokenCoding& coding, std::uint32_t link_limit) {
    VectorSink sink;
    BitWriter bits(&sink);
    EncoderState encoder;
    encoder.trie_set_link_limit(link_limit);
    for (std::size_t at = 0; at < data.size(); at += block) {
        Bytes padded(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, data.size())));
        const auto n = static_cast<std::uint32_t>(padded.size());
        padded.resize(n + EncoderState::kBlockSlack);
        encoder.trie_begin_block(n);
        if (encoder.encode_block(padded.data(), n, coding, bits) != Status::ok)
            break;
    }
    return bits.bit_count();
}

// The faults it pins: a worker rounded its stopped block down to whole bytes before the block was
// joined at a bit offset, and the run rounded again at the end, so "no memory" with threads kept
// one byte less than without whenever the two remainders added up past eight; and a stopped run
// that rounded its last bits up to a byte, which every thread count does alike: the length must
// be the header and the whole bytes of the blocks' bits, as one encoder counts them.
TEST(ParallelCoding, NoMemoryStopKeepsTheSameBytesOnEveryThreadCount) {
    const std::size_t block = 524288;
    const CodingProfile profile = kContentTypes[0].profile;
    const TokenCoding coding{profile.prev_shift, profile.prev2_shift, profile.flag_coding};
    int stops = 0;
    int partial_bytes = 0;  // runs whose bits end inside a byte, where rounding up would show
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        // Blocks of one repeated byte, whose phrases only ever extend the newest one and so never
        // come near the limit, then noise, which reaches it; the seed moves the noise's stop.
        Bytes data(3 * block, 'a');
        std::mt19937 rng(seed);
        for (std::size_t i = 2 * block; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(rng());
        CompressOptions options;
        options.mode = 1;
        options.input_name = "x.dat";
        options.content_type = 0;
        options.link_limit = 1030 + 37 * seed;  // above the repeats' 1024 phrases a block, below the noise's reach
        const auto run = [&](unsigned threads) {
            options.threads = threads;
            SpanSource source(data.data(), data.size());
            VectorSink sink;
            const LoopResult r = compress_stream(source, data.size(), sink, options, nullptr);
            EXPECT_EQ(r.bytes_out, sink.bytes.size());
            stops += r.status == LoopStatus::no_memory;
            return sink.bytes;
        };
        const Bytes one = run(1);
        const std::uint64_t bits = coded_bits(data, block, coding, options.link_limit);
        partial_bytes += bits % 8 != 0;
        EXPECT_EQ(one.size(), 13 + bits / 8) << "seed " << seed;
        for (const unsigned threads : {2u, 4u})
            ASSERT_EQ(run(threads), one) << "seed " << seed << ", " << threads << " threads";
    }
    EXPECT_EQ(stops, 36) << "every run should stop in its last block";
    EXPECT_GT(partial_bytes, 0);
}

}  // namespace
}  // namespace qvr
