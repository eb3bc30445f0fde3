// bit_io_test.cpp - the bit writer and reader against a naive bit-at-a-time model
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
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

}  // namespace
}  // namespace qvr
