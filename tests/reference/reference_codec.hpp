// reference_codec.hpp - a slow, literal-minded second implementation of the compressed format, for cross-checks
#pragma once

// Everything here is written for clarity rather than speed: bits are appended one at a time,
// trie nodes are real 7-byte records with 24-bit big-endian relative links, the last-seen table
// is a hash map, and each operation follows the format's steps one for one. It shares nothing
// with src/codec or src/driver; only the content classifier is borrowed, as it is a plain table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "classify/content_type.hpp"

namespace qvr::reference {

// Appends fields least significant bit first, one bit at a time. The bytes already in `bytes`
// (a stream header) stay in front; the first bit starts a new byte.
class BitSink {
public:
    void put_bit(std::uint32_t bit) {
        if (used_ == 0)
            bytes.push_back(0);
        if (bit != 0)
            bytes.back() = static_cast<std::uint8_t>(bytes.back() | (1u << used_));
        used_ = (used_ + 1) & 7;
        ++bit_count;
    }
    void put_bits(std::uint32_t value, std::uint32_t width) {
        if (width < 32 && (std::uint64_t{value} >> width) != 0)
            throw std::logic_error("field value wider than its width");
        for (std::uint32_t i = 0; i < width; ++i)
            put_bit((value >> i) & 1);
    }
    // The unused high bits of the last byte are already zero; nothing more is needed.
    void flush_bits() { used_ = 0; }

    std::vector<std::uint8_t> bytes;
    std::uint64_t bit_count = 0;  // body bits only

private:
    std::uint32_t used_ = 0;
};

// Bit i of a least-significant-first stream.
inline std::uint32_t bit_at(const std::vector<std::uint8_t>& bytes, std::uint64_t i) {
    return (bytes[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1;
}

// ---- Coding profiles ------------------------------------------------------------------------

struct Profile {
    std::uint32_t prev_shift = 0;
    std::uint32_t prev2_shift = 8;
    bool flag_coding = false;
    int filter = 0;  // 0 none, 1 call addresses, 2 or 3 delta
    int delta_stride = 1;
};

inline Profile profile_of(std::uint8_t content_type) {
    static const int kWaveStrides[8] = {4, 2, 2, 1, 6, 3, 8, 4};
    if (content_type == 2)
        return {4, 4, false, 2, 1};
    if (content_type >= 16 && content_type <= 23)
        return {4, 4, true, 3, kWaveStrides[content_type - 16]};
    if (content_type == 4)
        return {0, 8, true, 1, 1};
    const bool flag = content_type == 6 || content_type == 7 || content_type == 8 || content_type == 11 ||
                      content_type == 13 || content_type == 14 || content_type == 15;
    return {0, 8, flag, 0, 1};
}

// Everything after the first '.' at positions 0..L-2 of a name of L < 256 characters.
inline std::string extension_of(std::string_view name) {
    if (name.size() > 255)
        throw std::logic_error("the model only knows names below 256 characters");
    std::string ext;
    bool copying = false;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '.')
            copying = true;
        if (copying)
            ext.push_back(name[i + 1]);
    }
    return ext;
}

// ---- Filters ----------------------------------------------------------------------------------

inline void call_address(std::vector<std::uint8_t>& block, bool encode) {
    const auto n = static_cast<std::int32_t>(block.size());
    std::int32_t i = 0;
    while (i < n - 4) {
        if (block[static_cast<std::size_t>(i)] != 0xE8 && block[static_cast<std::size_t>(i)] != 0xE9) {
            i = i + 1;
            continue;
        }
        const std::int32_t p = i + 1;
        std::uint32_t raw = 0;
        for (int k = 3; k >= 0; --k)
            raw = raw << 8 | block[static_cast<std::size_t>(p + k)];
        const auto x = static_cast<std::int32_t>(raw);
        std::int32_t y = x;
        if (encode) {
            if (x < -p)
                y = x;
            else if (x < n - p)
                y = x + p;
            else if (x < n)
                y = x - n;
        } else {
            if (x < -p)
                y = x;
            else if (x < 0)
                y = x + n;
            else if (x < n)
                y = x - p;
        }
        for (int k = 0; k < 4; ++k)
            block[static_cast<std::size_t>(p + k)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(y) >> (8 * k));
        i = i + 5;
    }
}

struct Delta {
    int stride = 1;
    int channel = 0;
    std::uint8_t previous[8] = {};

    void encode(std::vector<std::uint8_t>& block) {
        for (std::uint8_t& v : block) {
            const std::uint8_t b = v;
            v = static_cast<std::uint8_t>((b - previous[channel] + 256) % 256);
            previous[channel] = b;
            channel = channel + 1 == stride ? 0 : channel + 1;
        }
    }
    void decode(std::vector<std::uint8_t>& block) {
        for (std::uint8_t& v : block) {
            const auto b = static_cast<std::uint8_t>((v + previous[channel]) % 256);
            v = b;
            previous[channel] = b;
            channel = channel + 1 == stride ? 0 : channel + 1;
        }
    }
};

// ---- Token code ---------------------------------------------------------------------------------

inline std::uint32_t context_of(const std::vector<std::uint8_t>& block, std::size_t p, const Profile& pr) {
    if (p < 2)
        return 0;
    return ((std::uint32_t{block[p - 2]} >> pr.prev2_shift) << 4) + (std::uint32_t{block[p - 1]} >> pr.prev_shift);
}

inline void put_truncated(BitSink& out, std::uint32_t x, std::uint32_t n) {
    if (n == 0 || x >= n)
        throw std::logic_error("value outside the alphabet");
    std::uint32_t k = 0;
    while ((std::uint64_t{1} << (k + 1)) <= n)
        ++k;
    const std::uint32_t u = (2u << k) - n;
    if (x < u) {
        out.put_bits(x, k);
    } else {
        out.put_bits((x + u) >> 1, k);
        out.put_bits((x + u) & 1, 1);
    }
}

// P: the context's phrase count before the token.
inline void put_token(BitSink& out, bool flag_coding, bool is_phrase, std::uint32_t value, std::uint32_t phrase_count) {
    if (flag_coding) {
        out.put_bits(is_phrase ? 1 : 0, 1);
        if (is_phrase)
            put_truncated(out, value, phrase_count);
        else
            out.put_bits(value, 8);
    } else {
        put_truncated(out, is_phrase ? 256 + value : value, 256 + phrase_count);
    }
}

// ---- Encoder ------------------------------------------------------------------------------------

// Per context: packed 7-byte nodes (sibling link, byte, child link; links 24-bit big-endian and
// relative to the node that holds them), a phrase count and a phrase base; one last-seen table.
class Encoder {
public:
    explicit Encoder(const Profile& profile) : profile_(profile) {}

    void begin_block() {
        for (int c = 0; c < 256; ++c) {
            base_[c] += count_[c];
            count_[c] = 0;
            nodes_[c].assign(7, 0xCD);  // index 0 holds no node; new nodes start as garbage
        }
    }

    // Codes the token at p and returns how many bytes it covers.
    std::uint32_t encode_token(const std::vector<std::uint8_t>& block, std::uint32_t p, BitSink& out) {
        const auto n = static_cast<std::uint32_t>(block.size());
        const std::uint32_t c = context_of(block, p, profile_);
        if (p + 4 > n) {
            out.put_bits(block[p], 8);
            return 1;
        }
        const std::uint32_t key = block[p] + 256u * block[p + 1];
        const std::uint32_t slot = c * 65536 + key;
        const auto found = last_seen_.find(slot);
        const std::uint32_t e = found == last_seen_.end() ? 0 : found->second;
        if (!(e > base_[c])) {
            count_[c] += 1;
            new_node(c);
            set24(c, count_[c], 4, 0);
            last_seen_[slot] = base_[c] + count_[c];
            put_token(out, profile_.flag_coding, false, block[p], count_[c] - 1);
            return 1;
        }
        const std::uint32_t m = e - base_[c];
        std::uint32_t best = m;
        std::uint32_t len = 2;
        std::uint32_t owner = m;
        std::uint32_t field = 4;  // the child link of owner; 0 would be its sibling link
        for (;;) {
            const std::uint32_t link = get24(c, owner, field);
            if (link < 2)
                break;
            const std::uint32_t x = owner + link - 1;
            if (p + len < n && byte_of(c, x) == block[p + len]) {
                best = x;
                len = len + 1;
                field = 4;
            } else {
                field = 0;
            }
            owner = x;
        }
        count_[c] += 1;
        const std::uint32_t fresh = count_[c];
        if (fresh - owner > 16777213)
            throw std::runtime_error("no memory");
        new_node(c);
        set24(c, owner, field, fresh - owner + 1);
        set24(c, fresh, 0, 1);
        nodes_[c][std::size_t{fresh} * 7 + 3] = p + len < n ? block[p + len] : 0;
        set24(c, fresh, 4, 0);
        put_token(out, profile_.flag_coding, true, best - 1, count_[c] - 1);
        return len;
    }

private:
    void new_node(std::uint32_t c) { nodes_[c].resize(nodes_[c].size() + 7, 0xCD); }
    std::uint32_t get24(std::uint32_t c, std::uint32_t node, std::uint32_t off) const {
        const std::uint8_t* b = &nodes_[c][std::size_t{node} * 7 + off];
        return std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2];
    }
    void set24(std::uint32_t c, std::uint32_t node, std::uint32_t off, std::uint32_t v) {
        std::uint8_t* b = &nodes_[c][std::size_t{node} * 7 + off];
        b[0] = static_cast<std::uint8_t>(v >> 16);
        b[1] = static_cast<std::uint8_t>(v >> 8);
        b[2] = static_cast<std::uint8_t>(v);
    }
    std::uint8_t byte_of(std::uint32_t c, std::uint32_t node) const { return nodes_[c][std::size_t{node} * 7 + 3]; }

    Profile profile_;
    std::unordered_map<std::uint32_t, std::uint32_t> last_seen_;  // absent means 0
    std::uint32_t base_[256] = {};
    std::uint32_t count_[256] = {};
    std::vector<std::uint8_t> nodes_[256];
};

// The whole compressed file for an input called `name` at `mode`.
inline std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input, std::string_view name, int mode) {
    const std::uint64_t size = input.size();
    std::uint64_t block_size = std::uint64_t{1} << (mode + 18);
    if (block_size > size)
        block_size = size;
    BitSink out;
    for (int i = 0; i < 8; ++i)
        out.bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    const std::string ext = extension_of(name);

    Profile profile;
    Delta delta;
    std::unique_ptr<Encoder> encoder;
    std::uint64_t offset = 0;
    bool first = true;
    do {
        const std::uint64_t length = offset + block_size > size ? size - offset : block_size;
        std::vector<std::uint8_t> block(input.begin() + static_cast<std::ptrdiff_t>(offset),
                                        input.begin() + static_cast<std::ptrdiff_t>(offset + length));
        if (first) {
            first = false;
            const std::uint8_t type = classify_content(block.data(), block.size(), ext);
            profile = profile_of(type);
            delta.stride = profile.delta_stride;
            encoder = std::make_unique<Encoder>(profile);
            out.bytes.push_back(type);
            for (int i = 0; i < 4; ++i)
                out.bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(mode) >> (8 * i)));
        }
        if (profile.filter == 1)
            call_address(block, true);
        else if (profile.filter >= 2 && length != 0)
            delta.encode(block);
        encoder->begin_block();
        std::uint32_t p = 0;
        while (p < length)
            p += encoder->encode_token(block, p, out);
        offset += length;
    } while (offset < size);
    out.flush_bits();
    return out.bytes;
}

}  // namespace qvr::reference
