// stream_header.cpp - writes and reads the stream header
#include "stream_header.hpp"

#include <cassert>

namespace qvr {

std::array<std::uint8_t, kHeaderSize> header_bytes(const StreamHeader& h) {
    std::array<std::uint8_t, kHeaderSize> b{};
    for (int i = 0; i < 8; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.uncompressed_size >> (8 * i));
    b[8] = h.content_type;
    b[9] = static_cast<std::uint8_t>(h.mode);
    b[10] = static_cast<std::uint8_t>(h.mode >> 8);
    // Offsets 11 and 12 stay zero.
    return b;
}

// Range checks are left to the caller: decompress_stream tests mode and content type before using
// them.
StreamHeader parse_header(const std::array<std::uint8_t, kHeaderSize>& b) {
    StreamHeader h;
    // Starts at the top byte, offset 7, so each shift makes room for the next lower one; bytes 00
    // 02 followed by zeros give 512.
    for (int i = 7; i >= 0; --i)
        h.uncompressed_size = h.uncompressed_size << 8 | b[static_cast<std::size_t>(i)];
    h.content_type = b[8];
    h.mode = std::uint32_t{b[9]} | std::uint32_t{b[10]} << 8;
    return h;
}

std::uint32_t block_size_for(int mode, std::uint64_t uncompressed_size) {
    assert(mode >= kMinMode && mode <= kMaxMode);
    // Mode 1 gives 512 KiB and mode 10 gives 256 MiB, so the result fits 32 bits.
    const std::uint64_t size = std::uint64_t{1} << (mode + 18);
    // An empty input yields 0, which compress_stream must test before dividing by it.
    return static_cast<std::uint32_t>(size < uncompressed_size ? size : uncompressed_size);
}

}  // namespace qvr
