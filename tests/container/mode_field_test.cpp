// mode_field_test.cpp - the decompress loop takes the mode from header offsets 9 and 10 and ignores 11 and 12
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "container/block_loops.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 19-byte file of 15 zero bytes at content type 0 (previous byte, joint coding, no filter): the
// header up to the mode field, then a literal 0 (8 bits) and references to phrases 0 to 3, of 2 to
// 5 bytes, 9 one bits each.
Bytes file_with_mode_field(const std::array<std::uint8_t, 4>& field) {
    Bytes file = {15, 0, 0, 0, 0, 0, 0, 0, 0};
    file.insert(file.end(), field.begin(), field.end());
    file.insert(file.end(), {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    return file;
}

struct ModeCase {
    const char* name;
    std::array<std::uint8_t, 4> field;  // offsets 9 to 12
    std::uint32_t mode;                 // as the loop reports it
    bool refused;
};
constexpr ModeCase kModeCases[] = {
    {"1", {1, 0, 0, 0}, 1, false},
    {"1, offsets 11 and 12 set", {1, 0, 0xAB, 0xCD}, 1, false},
    {"10, offsets 11 and 12 all ones", {10, 0, 0xFF, 0xFF}, 10, false},
    {"0x0101", {1, 1, 0, 0}, 0x0101, true},
    {"0x0100", {0, 1, 0, 0}, 0x0100, true},
    {"11", {11, 0, 0, 0}, 11, true},
    {"0, offset 11 set", {0, 0, 1, 0}, 0, true},
};

// Regression: the mode read from offset 9 alone took a mode field of 0x0101 for mode 1 and decoded
// the file. Offset 10 is part of the mode, so that file must be refused; offsets 11 and 12 are
// not, so any values there decode the same.
TEST(ModeField, ModeIsOffsets9And10Only) {
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(c.name);
        const Bytes file = file_with_mode_field(c.field);
        ASSERT_EQ(file.size(), 19u);
        SpanSource in(file.data(), file.size());
        VectorSink out;
        const LoopResult r = decompress_stream(in, out, nullptr);
        EXPECT_EQ(r.mode, c.mode);
        if (c.refused) {
            EXPECT_EQ(r.status, LoopStatus::bad_mode);
            EXPECT_STREQ(describe(r.status), "not a compressed file: the mode in the header is outside 1 to 10");
            EXPECT_TRUE(out.bytes.empty());
        } else {
            EXPECT_EQ(r.status, LoopStatus::ok);
            EXPECT_EQ(out.bytes, Bytes(15, 0));
            EXPECT_EQ(r.bytes_in, file.size());
        }
    }
}

}  // namespace
}  // namespace qvr
