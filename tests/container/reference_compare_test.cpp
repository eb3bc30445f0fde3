// reference_compare_test.cpp - whole compressed files from the real loops against the slow reference model
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "container/block_loops.hpp"
#include "reference/reference_codec.hpp"
#include "reference/sample_data.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One row per coding profile (the wave rows differ in their delta stride).
struct ProfileCase {
    const char* name;
    int riff_channels;  // 0: no wave header
    int riff_width;
    std::uint8_t content_type;  // expected once the input holds a whole wave header
};
constexpr ProfileCase kProfiles[] = {
    {"x.txt", 0, 0, 9},   // previous byte, joint coding
    {"x.doc", 0, 0, 6},   // previous byte, flag coding
    {"x.exe", 0, 0, 4},   // flag coding, call addresses
    {"x.bmp", 0, 0, 2},   // nibble contexts, joint coding, delta stride 1
    {"x.wav", 2, 16, 16}, // nibble contexts, flag coding, delta stride 4
    {"x.wav", 6, 24, 20}, // delta stride 6: 2^19 is not a multiple of it
};

// Puts as much of a canonical 44-byte wave header as fits over the start of the input.
void stamp_wave_header(Bytes& data, int channels, int width) {
    Bytes h = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
    const auto le = [&h](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint32_t frame = static_cast<std::uint32_t>(channels * width / 8);
    le(static_cast<std::uint32_t>(channels), 2);
    le(44100, 4);
    le(44100 * frame, 4);
    le(frame, 2);
    le(static_cast<std::uint32_t>(width), 2);
    h.insert(h.end(), {'d', 'a', 't', 'a', 0, 0, 0, 0});
    std::copy_n(h.begin(), std::min(h.size(), data.size()), data.begin());
}

std::string first_difference(const Bytes& got, const Bytes& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size()) + ", first difference at byte " +
           std::to_string(i);
}

void check_against_reference(const Bytes& input, const ProfileCase& profile, int mode) {
    Bytes data = input;
    if (profile.riff_channels != 0)
        stamp_wave_header(data, profile.riff_channels, profile.riff_width);
    SCOPED_TRACE(testing::Message() << profile.name << " (" << profile.riff_channels << " channels), size "
                                    << data.size() << ", mode " << mode);

    const Bytes want = reference::compress(data, profile.name, mode);
    // Blocks coded on several threads must join into the same bytes.
    VectorSink out;
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        SpanSource in(data.data(), data.size());
        out.bytes.clear();
        CompressOptions options;
        options.mode = mode;
        options.input_name = profile.name;
        options.threads = threads;
        const LoopResult c = compress_stream(in, data.size(), out, options, nullptr);
        ASSERT_EQ(c.status, LoopStatus::ok);
        EXPECT_EQ(c.bytes_out, out.bytes.size());
        ASSERT_TRUE(out.bytes == want) << first_difference(out.bytes, want);
    }
    if (data.size() >= 36) {
        EXPECT_EQ(out.bytes[8], profile.content_type);
    }

    SpanSource back(out.bytes.data(), out.bytes.size());
    VectorSink restored;
    const LoopResult d = decompress_stream(back, restored, nullptr);
    ASSERT_EQ(d.status, LoopStatus::ok);
    EXPECT_EQ(d.bytes_in, out.bytes.size());
    ASSERT_TRUE(restored.bytes == data) << first_difference(restored.bytes, data);
}

TEST(ReferenceCompare, SmallInputs) {
    for (const ProfileCase& profile : kProfiles) {
        for (const std::size_t size : {0, 1, 2, 3, 4, 5, 12, 100})
            check_against_reference(testdata::random_bytes(size, size), profile, 1);
        check_against_reference(Bytes(12, 0), profile, 1);
        check_against_reference(testdata::random_bytes(3000, 77), profile, 1);
        check_against_reference(testdata::repetitive_text(20000, 78), profile, 1);
        check_against_reference(testdata::mixed_data(50000, 79), profile, 3);
    }
}

// A first block whose tables start small enough to need no warming and outgrow that after its
// first eighth, so that its loop changes within the block (text and flag-coded profiles).
TEST(ReferenceCompare, LoopChangesWithinTheFirstBlock) {
    const Bytes text = testdata::repetitive_text(120000, 78);
    check_against_reference(text, kProfiles[0], 1);
    check_against_reference(text, kProfiles[1], 1);
}

// Exactly one block, one byte into a second block, a short second block, and three blocks at
// mode 1 (two at mode 2): phrases reset, while the delta state and the bit position carry over.
// Each size runs with the profiles whose boundary behaviour differs most, to keep the time down.
TEST(ReferenceCompare, BlockBoundaries) {
    struct Row {
        std::size_t size;
        int mode;
        std::vector<std::size_t> profiles;  // indexes into kProfiles
    };
    const Row rows[] = {
        {524288, 1, {0, 5}},
        {524289, 1, {0, 1, 2, 3, 4, 5}},
        {600000, 1, {0, 1, 2, 3, 4, 5}},
        {600000, 2, {1, 3}},
        {1258291, 1, {2, 3, 5}},
        {1258291, 2, {0, 4}},
    };
    const Bytes data = testdata::mixed_data(1258291, 80);
    for (const Row& row : rows)
        for (const std::size_t profile : row.profiles)
            check_against_reference(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row.size)),
                                    kProfiles[profile], row.mode);
}

}  // namespace
}  // namespace qvr
