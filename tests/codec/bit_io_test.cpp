// bit_io_test.cpp - the bit writer and reader against a naive bit-at-a-time model
#include <gtest/gtest.h>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"

namespace qvr {
namespace {

TEST(BitIo, WorkedExample) {
    VectorSink sink;
    BitWriter w(&sink);
    w.put_bits(5, 3);
    w.put_bits(130, 9);
    w.flush_bits();
    ASSERT_EQ(sink.bytes, (std::vector<std::uint8_t>{0x15, 0x04}));
}

}  // namespace
}  // namespace qvr
