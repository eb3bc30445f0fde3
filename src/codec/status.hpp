// status.hpp - result of the codec's block-level entry points
#pragma once

namespace qvr {

// The inner coding steps return nothing; only the per-block entry points report, and only these.
enum class [[nodiscard]] Status {
    ok,
    no_memory,        // encoder: a trie link would span more than kMaxLinkDistance nodes
    truncated_body,   // decoder: the body ended before the block was complete
    missing_phrase,   // decoder: a phrase number at or above the context's phrase count
    phrase_overrun,   // decoder: a phrase reference would run past the end of the block
    need_input,       // decoder, reading from the caller's buffers: they ran dry before a token was
                      // complete; DecoderState::resume_block goes on from that token
};

}  // namespace qvr
