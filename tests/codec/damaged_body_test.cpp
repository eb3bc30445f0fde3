// damaged_body_test.cpp - the decoder refuses tokens that no encoder writes: phrases that run past their block, phrases that do not exist
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/decoder_table.hpp"
#include "reference/reference_codec.hpp"

namespace qvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a run of zeros the way the encoder codes one: a literal 0, then `refs` references, each to
// the newest phrase, so that reference k names phrase k, of k + 2 bytes. Zeros keep every position
// in context 0 whatever the shifts. Returns where the run ends: 1 + 2 + 3 + ... + (refs + 1).
std::uint32_t put_zero_run(reference::BitSink& out, bool flag_coding, std::uint32_t refs) {
    reference::put_token(out, flag_coding, false, 0, 0);
    std::uint32_t end = 1;
    for (std::uint32_t k = 0; k < refs; ++k) {
        reference::put_token(out, flag_coding, true, k, k + 1);
        end += k + 2;
    }
    return end;
}

// The decoder keeps its phrase records in a compact form up to 1 MiB per block and in a linked form
// above; each form tests for an overrun in code of its own. A second block reuses the record arrays
// (and the bytes) the first one left behind, which must not change the verdict.
struct OverrunCase {
    const char* form;
    std::uint32_t refs;
    bool after_block;  // decode a short block first, so that this one reuses its record arrays
};
constexpr OverrunCase kOverrunCases[] = {
    {"compact", 4, false},          // the run ends at 15
    {"compact, second block", 4, true},
    {"linked", 1447, false},        // the run ends at 1049076, past 2^20
};

// Regression: the overrun test off by one (`extent >= n - p` loosened to `>`) let the last token of a
// 14-byte block name a 5-byte phrase that ended one byte past the block. The last token of each run
// below ends exactly at the block's end, which must decode, or one byte past it, which must not.
TEST(DamagedBody, PhraseOneBytePastTheBlockIsRefused) {
    for (const OverrunCase& c : kOverrunCases) {
        for (const bool flag : {false, true}) {
            for (const std::uint32_t past : {0u, 1u}) {
                reference::BitSink body;
                if (c.after_block) {
                    // Five zeros: a literal, a reference to its phrase, two tail literals.
                    ASSERT_EQ(put_zero_run(body, flag, 1), 3u);
                    body.put_bits(0, 16);
                }
                const std::uint32_t end = put_zero_run(body, flag, c.refs);
                body.flush_bits();
                const std::uint32_t n = end - past;
                const std::uint32_t last = end - (c.refs + 1);  // where the last token starts
                SCOPED_TRACE(testing::Message() << c.form << ", flag " << flag << ", block of " << n);
                // Both block lengths of a case fall on the same side of 1 MiB.
                ASSERT_EQ(n > (std::uint32_t{1} << 20), c.refs > 4);

                const TokenCoding coding{0, 8, flag};
                SpanSource src(body.bytes.data(), body.bytes.size());
                BitReader in(&src);
                DecoderState dec;
                dec.table_begin_run();
                std::uint32_t decoded = 0;
                if (c.after_block) {
                    Bytes first(5 + DecoderState::kBlockSlack);
                    dec.table_begin_block();
                    ASSERT_EQ(dec.decode_block(first.data(), 5, coding, in, decoded), Status::ok);
                }
                Bytes block(n + DecoderState::kBlockSlack, 0xEE);
                dec.table_begin_block();
                const Status status = dec.decode_block(block.data(), n, coding, in, decoded);
                if (past == 0) {
                    EXPECT_EQ(status, Status::ok);
                    EXPECT_EQ(decoded, n);
                    EXPECT_TRUE(std::all_of(block.begin(), block.begin() + n, [](std::uint8_t b) { return b == 0; }));
                } else {
                    EXPECT_EQ(status, Status::phrase_overrun);
                    EXPECT_EQ(decoded, last);
                    // The good prefix is in place, every byte of it.
                    EXPECT_TRUE(std::all_of(block.begin(), block.begin() + last, [](std::uint8_t b) { return b == 0; }));
                }
            }
        }
    }
}

// Regression: in flag coding a phrase flag in a context with no phrase yet carries no phrase
// number; it must be refused, not read as phrase 0 of a context that has no records. The flag
// comes first in the block, or after two literals (positions 0 and 1, both in context 0), where
// it falls in the context of those two bytes, which has none either; in both record forms.
TEST(DamagedBody, FlagNamingAPhraseInAnEmptyContextIsRefused) {
    const Bytes leads[] = {{}, {'a', 'b'}};
    for (const std::uint32_t n : {16u, (std::uint32_t{1} << 20) + 16}) {
        for (const Bytes& lead : leads) {
            SCOPED_TRACE(testing::Message() << "block of " << n << ", " << lead.size() << " literals first");
            reference::BitSink body;
            for (std::uint32_t i = 0; i < lead.size(); ++i)
                reference::put_token(body, true, false, lead[i], i);
            body.put_bits(1, 1);  // the phrase flag
            body.flush_bits();

            SpanSource src(body.bytes.data(), body.bytes.size());
            BitReader in(&src);
            DecoderState dec;
            dec.table_begin_run();
            dec.table_begin_block();
            Bytes block(n + DecoderState::kBlockSlack);
            std::uint32_t decoded = 0;
            EXPECT_EQ(dec.decode_block(block.data(), n, TokenCoding{0, 8, true}, in, decoded), Status::missing_phrase);
            EXPECT_EQ(decoded, lead.size());
        }
    }
}

}  // namespace
}  // namespace qvr
