// random_stream_test.cpp - decoding bodies built from random token choices, not only the encoder's
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "codec/decoder_table.hpp"
#include "container/block_loops.hpp"
#include "reference/reference_codec.hpp"
#include "reference/sample_data.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One content type per coding profile.
constexpr std::uint8_t kProfileTypes[] = {0, 6, 4, 2, 16};

// Writes one block of random but valid tokens to `out` and returns the bytes they stand for.
// At each non-tail position the token is a literal or a reference to any phrase of the context
// that fits before the block's end, the newest one (which may overlap the bytes it produces)
// included. The encoder would only ever pick the longest match; the decoder must take anything.
Bytes random_block(testdata::Rng& rng, std::uint32_t n, const reference::Profile& profile, reference::BitSink& out) {
    static constexpr std::uint8_t kSmallAlphabet[] = {0x00, 0x41, 0x42, 0x7F, 0xE8, 0xFF};
    Bytes b(n);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> phrases[256];  // start, extent
    std::uint32_t p = 0;
    while (p < n) {
        const std::uint8_t fresh = rng.below(3) == 0 ? rng.byte() : kSmallAlphabet[rng.below(std::size(kSmallAlphabet))];
        if (p + 4 > n) {
            b[p] = fresh;
            out.put_bits(fresh, 8);
            ++p;
            continue;
        }
        auto& list = phrases[reference::context_of(b, p, profile)];
        const auto count = static_cast<std::uint32_t>(list.size());
        // Pick a phrase: the newest one a quarter of the time, else any; give up after a few misfits.
        std::int64_t pick = -1;
        if (count > 0 && rng.below(4) != 0) {
            for (int tries = 0; tries < 4 && pick < 0; ++tries) {
                const std::uint32_t r = rng.below(4) == 0 ? count - 1 : rng.below(count);
                if (p + list[r].second + 1 <= n)
                    pick = r;
            }
        }
        std::uint32_t len = 1;
        if (pick < 0) {
            b[p] = fresh;
            reference::put_token(out, profile.flag_coding, false, fresh, count);
        } else {
            const auto [start, extent] = list[static_cast<std::size_t>(pick)];
            for (std::uint32_t k = 0; k <= extent; ++k)  // forward, byte by byte: overlaps repeat
                b[p + k] = b[start + k];
            len = extent + 1;
            reference::put_token(out, profile.flag_coding, true, static_cast<std::uint32_t>(pick), count);
        }
        list.emplace_back(p, len);
        p += len;
    }
    return b;
}

TEST(RandomStream, DecoderRestoresEveryValidChoice) {
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t n = 0; n <= 16; ++n)
        lengths.push_back(n);
    // Above 1 MiB the decoder keeps its phrase records in another form: cover both.
    for (const std::uint32_t n : {100u, 1000u, 5000u, 30000u, 4u, 70000u, 1100000u})
        lengths.push_back(n);

    for (const std::uint8_t type : kProfileTypes) {
        const reference::Profile profile = reference::profile_of(type);
        const TokenCoding coding{profile.prev_shift, profile.prev2_shift, profile.flag_coding};
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            testdata::Rng rng(seed * 31 + type);
            reference::BitSink body;
            std::vector<Bytes> blocks;
            for (const std::uint32_t n : lengths)
                blocks.push_back(random_block(rng, n, profile, body));
            body.flush_bits();

            SpanSource src(body.bytes.data(), body.bytes.size());
            BitReader in(&src, 64);
            DecoderState dec;
            dec.table_begin_run();
            for (const Bytes& want : blocks) {
                const auto n = static_cast<std::uint32_t>(want.size());
                SCOPED_TRACE(testing::Message() << "type " << +type << ", seed " << seed << ", block of " << n);
                Bytes got(n + DecoderState::kBlockSlack);
                std::uint32_t decoded = 0;
                dec.table_begin_block();
                ASSERT_EQ(dec.decode_block(got.data(), n, coding, in, decoded), Status::ok);
                ASSERT_EQ(decoded, n);
                got.resize(n);
                ASSERT_EQ(got, want);
            }
            EXPECT_EQ(in.bytes_consumed(), body.bytes.size());
        }
    }
}

// Two blocks at mode 1 behind a header built by hand (with junk in the mode field's high half),
// through the whole decompress loop: filters are undone per block, delta state running on.
TEST(RandomStream, DecompressLoopRestoresHandBuiltFiles) {
    constexpr std::uint32_t kSizes[] = {524288, 75713};
    constexpr std::uint64_t kTotal = kSizes[0] + kSizes[1];
    for (const std::uint8_t type : kProfileTypes) {
        SCOPED_TRACE(testing::Message() << "type " << +type);
        const reference::Profile profile = reference::profile_of(type);
        testdata::Rng rng(type + 1000);
        reference::BitSink file;
        for (int i = 0; i < 8; ++i)
            file.bytes.push_back(static_cast<std::uint8_t>(kTotal >> (8 * i)));
        file.bytes.insert(file.bytes.end(), {type, 1, 0, 0xAB, 0xCD});

        Bytes want;
        reference::Delta delta{profile.delta_stride};
        for (const std::uint32_t n : kSizes) {
            Bytes block = random_block(rng, n, profile, file);
            if (profile.filter == 1)
                reference::call_address(block, false);
            else if (profile.filter >= 2)
                delta.decode(block);
            want.insert(want.end(), block.begin(), block.end());
        }
        file.flush_bits();

        SpanSource in(file.bytes.data(), file.bytes.size());
        VectorSink out;
        const LoopResult r = decompress_stream(in, out, nullptr);
        ASSERT_EQ(r.status, LoopStatus::ok);
        EXPECT_EQ(r.mode, 1u);
        EXPECT_EQ(r.content_type, type);
        EXPECT_EQ(r.bytes_in, file.bytes.size());
        ASSERT_TRUE(out.bytes == want);
    }
}

}  // namespace
}  // namespace qvr
