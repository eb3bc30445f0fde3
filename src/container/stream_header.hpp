// stream_header.hpp - the 13 bytes that open every compressed file
#pragma once

#include <array>
#include <cstdint>

namespace qvr {

//   offset 0  8 bytes  uncompressed size, little-endian
//   offset 8  1 byte   content type, 0..23
//   offset 9  4 bytes  mode field, little-endian; the mode is its low 16 bits, the rest is ignored
inline constexpr std::size_t kHeaderSize = 13;
inline constexpr int kMinMode = 1;
inline constexpr int kMaxMode = 10;

struct StreamHeader {
    std::uint64_t uncompressed_size = 0;
    std::uint8_t content_type = 0;
    std::uint32_t mode = 0;  // as read: the low 16 bits of the field
};

std::array<std::uint8_t, kHeaderSize> header_bytes(const StreamHeader& h);
StreamHeader parse_header(const std::array<std::uint8_t, kHeaderSize>& bytes);

// 2^(mode + 18), or the uncompressed size when that is smaller. mode must be 1..10.
std::uint32_t block_size_for(int mode, std::uint64_t uncompressed_size);

}  // namespace qvr
