// filters.hpp - reversible in-place block filters: call addresses and per-channel delta
#pragma once

#include <cstdint>

namespace qvr {

enum class Direction { encode, decode };

// Rewrites the 32-bit operand after each 0xE8/0xE9 byte between block-relative and absolute
// form when it points into the block. Keeps no state between blocks.
void call_address_transform(std::uint8_t* block, std::uint32_t n, Direction direction);

// Per-channel delta filter; its state runs on across blocks for the whole run.
//   channel:  0..stride-1, the channel of the next byte
//   previous: per channel, the last unfiltered byte
struct DeltaState {
    explicit DeltaState(std::uint8_t stride_) : stride(stride_) {}
    std::uint8_t stride;  // 1..8
    std::uint8_t channel = 0;
    std::uint8_t previous[8] = {};
};

void delta_encode(DeltaState& s, std::uint8_t* block, std::uint32_t n);
void delta_decode(DeltaState& s, std::uint8_t* block, std::uint32_t n);

}  // namespace qvr
