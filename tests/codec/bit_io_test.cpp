// bit_io_test.cpp - the bit writer and reader against a naive bit-at-a-time model
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "container/block_loops.hpp"
#include "reference/reference_codec.hpp"
#include "reference/sample_data.hpp"

namespace qvr {
namespace {

struct Field {
    std::uint32_t value;
    std::uint32_t width;
};

// Writes the fields with the real writer (small buffers, so drains happen mid-stream) and with
// the naive model; both must give the same bytes.
std::vector<std::uint8_t> write_fields(const std::vector<Field>& fields, std::size_t buffer_size = 64) {
    VectorSink sink;
    BitWriter w(&sink, buffer_size);
    reference::BitSink naive;
    for (const Field& f : fields) {
        w.reserve_token();
        w.put_bits(f.value, f.width);
        naive.put_bits(f.value, f.width);
    }
    EXPECT_EQ(w.bit_count(), naive.bit_count);
    w.flush_bits();
    naive.flush_bits();
    EXPECT_EQ(sink.bytes, naive.bytes);
    return sink.bytes;
}

// Reads the fields back, a refill before each, from a reader with a tiny buffer.
void expect_reads(const std::vector<std::uint8_t>& bytes, const std::vector<Field>& fields, std::size_t buffer_size = 16) {
    SpanSource src(bytes.data(), bytes.size());
    BitReader r(&src, buffer_size);
    std::uint64_t bits = 0;
    for (const Field& f : fields) {
        r.refill();
        ASSERT_EQ(r.get_bits(f.width), f.value) << "field at bit " << bits << ", width " << f.width;
        bits += f.width;
    }
    EXPECT_FALSE(r.overran());
    EXPECT_EQ(r.bytes_consumed(), (bits + 7) / 8);
}

TEST(BitIo, WorkedExample) {
    const std::vector<std::uint8_t> bytes = write_fields({{5, 3}, {130, 9}});
    ASSERT_EQ(bytes, (std::vector<std::uint8_t>{0x15, 0x04}));
    expect_reads(bytes, {{5, 3}, {130, 9}});
    // A reader may split the fields differently from the writer.
    expect_reads(bytes, {{5, 3}, {0, 1}, {65, 8}});
}

TEST(BitIo, FlushAndZeroWidth) {
    EXPECT_TRUE(write_fields({}).empty());
    EXPECT_TRUE(write_fields({{0, 0}, {0, 0}}).empty());
    // A field that completes a byte leaves nothing for the flush.
    EXPECT_EQ(write_fields({{0x3, 2}, {0x3F, 6}}), (std::vector<std::uint8_t>{0xFF}));
    EXPECT_EQ(write_fields({{0xABCD, 16}, {0, 0}}), (std::vector<std::uint8_t>{0xCD, 0xAB}));
    // Five pending bits become one byte whose three high bits are zero.
    EXPECT_EQ(write_fields({{0x1F, 5}}), (std::vector<std::uint8_t>{0x1F}));
    // A 0-bit read takes nothing.
    expect_reads({0xA5}, {{0, 0}, {0x5, 4}, {0, 0}, {0xA, 4}});
}

// Every width 0..30 behind every pending count 0..7, with all-ones, alternating and random
// values, followed by a field that shows where the previous one ended.
TEST(BitIo, EveryWidthAfterEveryPendingCount) {
    testdata::Rng rng(7);
    for (std::uint32_t pending = 0; pending <= 7; ++pending) {
        for (std::uint32_t width = 0; width <= 30; ++width) {
            const std::uint32_t mask = width == 0 ? 0 : (~0u >> (32 - width));
            for (const std::uint32_t pattern : {~0u, 0x55555555u, 0xAAAAAAAAu, static_cast<std::uint32_t>(rng.next())}) {
                const std::vector<Field> fields = {{static_cast<std::uint32_t>(rng.next()) & ((1u << pending) - 1), pending},
                                                   {pattern & mask, width},
                                                   {0x5A, 7}};
                SCOPED_TRACE(testing::Message() << "pending " << pending << ", width " << width);
                const std::vector<std::uint8_t> bytes = write_fields(fields);
                ASSERT_EQ(bytes.size(), (pending + width + 7 + 7) / 8);
                expect_reads(bytes, fields);
            }
        }
    }
}

// A long stream of mixed widths across many buffer drains and refills, and the same bits read
// back one at a time against the naive model.
TEST(BitIo, LongMixedStream) {
    testdata::Rng rng(11);
    std::vector<Field> fields;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t width = rng.below(31);
        const std::uint32_t value = width == 0 ? 0 : static_cast<std::uint32_t>(rng.next()) >> (32 - width);
        fields.push_back({value, width});
    }
    const std::vector<std::uint8_t> bytes = write_fields(fields, 100);
    expect_reads(bytes, fields, 24);

    SpanSource src(bytes.data(), bytes.size());
    BitReader r(&src, 8);
    for (std::uint64_t i = 0; i < bytes.size() * 8; ++i) {
        r.refill();
        ASSERT_EQ(r.get_bits(1), reference::bit_at(bytes, i)) << "bit " << i;
    }
}

// A source that says it holds less than it does (a file that grew after it was measured) gets a
// buffer of the size it claims; the rest of the input must still come through it.
TEST(BitIo, SourceLargerThanItsHint) {
    class Understated final : public ByteSource {
    public:
        explicit Understated(const std::vector<std::uint8_t>& bytes) : span_(bytes.data(), bytes.size()) {}
        std::size_t read(std::uint8_t* data, std::size_t size) override { return span_.read(data, size); }
        std::uint64_t size_hint() const override { return 10; }

    private:
        SpanSource span_;
    };
    testdata::Rng rng(5);
    std::vector<Field> fields;
    for (int i = 0; i < 5000; ++i)
        fields.push_back({static_cast<std::uint32_t>(rng.next()) >> 12, 20});
    const std::vector<std::uint8_t> bytes = write_fields(fields, 1000);
    Understated src(bytes);
    BitReader r(&src);
    for (const Field& f : fields) {
        r.refill();
        ASSERT_EQ(r.get_bits(f.width), f.value);
    }
    EXPECT_FALSE(r.overran());
    EXPECT_EQ(r.bytes_consumed(), bytes.size());
}

// Hands its bytes over in pieces of uneven sizes, as a pipe or a read callback may: each piece is
// a buffer fill of its own, with the bytes of an earlier, longer fill still lying past its end.
class Pieces final : public ByteSource {
public:
    explicit Pieces(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        static constexpr std::size_t kPieces[] = {4093, 7, 1, 13, 8, 250, 9, 7, 1500, 6, 65, 31, 15, 700};
        const std::size_t n = std::min({size, bytes_.size() - at_, kPieces[reads_++ % std::size(kPieces)]});
        std::copy_n(bytes_.data() + at_, n, data);
        at_ += n;
        return n;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
};

// A refill promises 56 bits: here every refill is followed by fields of exactly 56 bits, so the
// next one finds fewer than 8 bits left, the case where a word loaded while only 7 bytes remain
// in the fill would leave a byte from past its end above the bits it counts, to be mixed into
// the next fill's. Then, past the end of the input, zero bits and overran().
TEST(BitIo, FullRefillsThroughUnevenShortReads) {
    testdata::Rng rng(13);
    std::vector<Field> fields;
    for (int group = 0; group < 4000; ++group) {
        const std::uint32_t width = 26 + rng.below(5);
        for (const std::uint32_t w : {width, 56 - width})
            fields.push_back({static_cast<std::uint32_t>(rng.next()) >> (32 - w), w});
    }
    const std::vector<std::uint8_t> bytes = write_fields(fields, 1000);
    for (const std::size_t buffer_size : {std::size_t{64}, std::size_t{1} << 18}) {
        SCOPED_TRACE(buffer_size);
        Pieces src(bytes);
        BitReader r(&src, buffer_size);
        for (std::size_t i = 0; i < fields.size(); i += 2) {
            r.refill();
            ASSERT_EQ(r.get_bits(fields[i].width), fields[i].value) << "field " << i;
            ASSERT_EQ(r.get_bits(fields[i + 1].width), fields[i + 1].value) << "field " << i + 1;
        }
        EXPECT_FALSE(r.overran());
        r.refill();
        EXPECT_EQ(r.get_bits(30), 0u);
        EXPECT_TRUE(r.overran());
    }
}

// Fields taken as the decoder takes tokens near the end of what has been read: a lazy refill, and
// after a field that overran while more may come, the field again from where it began after a
// fetch. Every field comes back, through reads of any size, and read a byte at a time the source
// gives no byte past the last field's.
TEST(BitIo, LazyRefillsTakeAgainWhatOverran) {
    testdata::Rng rng(21);
    std::vector<Field> fields;
    std::uint64_t bits = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t w = 1 + rng.below(30);
        fields.push_back({static_cast<std::uint32_t>(rng.next()) >> (32 - w), w});
        bits += w;
    }
    const std::vector<std::uint8_t> bytes = write_fields(fields, 1000);
    class OneByOne final : public ByteSource {
    public:
        OneByOne(const std::vector<std::uint8_t>& b, bool single) : b_(b), single_(single) {}
        std::size_t read(std::uint8_t* data, std::size_t size) override {
            static constexpr std::size_t kPieces[] = {3, 1, 9, 2, 700, 5, 1, 64};
            const std::size_t n = std::min({size, b_.size() - at, single_ ? 1 : kPieces[reads++ % std::size(kPieces)]});
            std::copy_n(b_.data() + at, n, data);
            at += n;
            return n;
        }
        std::size_t at = 0, reads = 0;

    private:
        const std::vector<std::uint8_t>& b_;
        bool single_;
    };
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "one byte a read" : "uneven reads");
        OneByOne src(bytes, single);
        BitReader r(&src, 64);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            BitCursor c = r.cursor();
            std::uint32_t v = 0;
            for (int again = 0;; ++again) {
                ASSERT_LT(again, 8) << "field " << i << ": fetches bring nothing";  // each brings a byte or more
                BitCursor attempt = c;
                r.refill_lazy(attempt);
                v = attempt.get_bits(fields[i].width);
                if (!attempt.overran() || !r.more_may_come()) {
                    c = attempt;
                    break;
                }
                r.fetch(c);
            }
            r.set_cursor(c);
            ASSERT_FALSE(c.overran()) << "field " << i;
            ASSERT_EQ(v, fields[i].value) << "field " << i;
        }
        if (single) {
            EXPECT_EQ(src.at, (bits + 7) / 8);
        }
    }
}

// Whole files and cut ones restore through reads of uneven sizes as through one read, for blocks
// of both record forms of the decoder (up to 1 MiB, and above).
TEST(BitIo, RestoresThroughUnevenShortReads) {
    const std::vector<std::uint8_t> data = testdata::mixed_data(1200000, 3);
    for (const int mode : {1, 3}) {  // blocks of 512 KiB, and one of 1.2 MB
        SpanSource plain(data.data(), data.size());
        VectorSink packed;
        CompressOptions options;
        options.mode = mode;
        options.content_type = 0;  // no filter: a cut file restores its good prefix
        ASSERT_EQ(compress_stream(plain, data.size(), packed, options, nullptr).status, LoopStatus::ok);
        const std::size_t size = packed.bytes.size();
        for (const std::size_t length : {size, size - 1, size - 7, size / 2, size / 2 - 7}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << length << " of " << size << " bytes");
            const std::vector<std::uint8_t> file(packed.bytes.begin(),
                                                 packed.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            SpanSource whole(file.data(), file.size());
            Pieces pieces(file);
            VectorSink at_once, in_pieces;
            const LoopResult expected = decompress_stream(whole, at_once, nullptr);
            const LoopResult r = decompress_stream(pieces, in_pieces, nullptr);
            ASSERT_EQ(r.status, expected.status);
            ASSERT_EQ(r.status, length == size ? LoopStatus::ok : LoopStatus::truncated_body);
            ASSERT_GT(in_pieces.bytes.size(), 0u);
            ASSERT_TRUE(in_pieces.bytes == at_once.bytes);
            ASSERT_TRUE(std::equal(in_pieces.bytes.begin(), in_pieces.bytes.end(), data.begin()));
        }
    }
}

}  // namespace
}  // namespace qvr
