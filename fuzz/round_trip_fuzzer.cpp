// round_trip_fuzzer.cpp - compresses arbitrary data as each content type and requires it back exactly
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classify/profile.hpp"
#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "container/block_loops.hpp"
#include "container/stream_header.hpp"
#include "fuzz_support.hpp"

namespace {

using qvr::fuzz::check;

// The input a content type needs: a file name whose extension selects it, or leading bytes that
// the magic tests recognise (the wave kinds have no extension of their own).
struct Shape {
    std::string name;
    std::vector<std::uint8_t> prefix;
};

// A 36-byte RIFF/WAVE header; the classifier reads the channel count at 22 and the sample width
// at 34.
std::vector<std::uint8_t> wave_header(std::uint16_t channels, std::uint16_t bits) {
    std::vector<std::uint8_t> h = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                   16,  0,   0,   0,   1, 0, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    h[22] = static_cast<std::uint8_t>(channels);
    h[23] = static_cast<std::uint8_t>(channels >> 8);
    h[34] = static_cast<std::uint8_t>(bits);
    h[35] = static_cast<std::uint8_t>(bits >> 8);
    return h;
}

Shape shape_for(std::uint8_t type, bool upper) {
    // Extensions by type; empty where the type is reached by leading bytes instead.
    static constexpr std::array<const char*, qvr::kContentTypeCount> kLower = {
        "", "log", "bmp", "dic", "exe", "hlp", "doc", "pdf", "jpg", "txt", "iso", "",
        "save", "mp3", "pps", "png", "", "", "", "", "", "", "", ""};
    static constexpr std::array<const char*, qvr::kContentTypeCount> kUpper = {
        "", "LOG", "BMP", "DIC", "DLL", "HLP", "XLS", "PDF", "JPG", "TXT", "ISO", "",
        "SAVE", "VOB", "PPS", "PNG", "", "", "", "", "", "", "", ""};
    const char* ext = upper ? kUpper[type] : kLower[type];
    if (ext[0] != '\0')
        return {std::string("fuzz.") + ext, {}};
    switch (type) {
    case 0: return {"fuzz", {0x00}};  // no magic test starts with a zero byte
    case 11: return {"fuzz", wave_header(2, 12)};  // RIFF, but a sample width with no wave kind
    default: break;
    }
    // 16..23: stereo/mono pairs for 16, 8, 24 and 32 bits.
    static constexpr std::uint16_t kBits[4] = {16, 8, 24, 32};
    const unsigned k = type - 16u;
    const auto channels = static_cast<std::uint16_t>(k % 2 == 0 ? 2 : 1);
    return {upper ? "FUZZ" : "fuzz", wave_header(channels, kBits[k / 2])};
}

struct Choice {
    std::uint8_t type;
    int mode;
    bool large;  // more than one block
};

// 0..231 give every (type, mode) pair with small data; 232..255 give each type once, at mode 1,
// with data spread over two blocks, so the state carried from block to block (delta filter,
// phrase base, last-seen table) is fuzzed too. Large cases cost a few hundred times a small one
// under the sanitizers, hence only one mode and about one input in ten.
Choice choose(std::uint8_t b) {
    if (b >= 232)
        return {static_cast<std::uint8_t>(b - 232), 1, true};
    return {static_cast<std::uint8_t>(b % 24), static_cast<int>(1 + (b / 24) % 2), false};
}

// The data of a large case: the fuzzer's bytes repeated, each copy with its first byte bumped, to
// one block plus as many bytes as the fuzzer gave. Repeats make long phrases; the bumps keep the
// phrases from running the whole block.
std::vector<std::uint8_t> spread(const std::uint8_t* data, std::size_t size, int mode) {
    const std::size_t block = std::size_t{1} << (mode + 18);
    std::vector<std::uint8_t> out(block + size);
    if (size == 0)
        return out;
    for (std::size_t i = 0, copy = 0; i < out.size(); i += size, ++copy) {
        const std::size_t n = std::min(size, out.size() - i);
        std::memcpy(out.data() + i, data, n);
        out[i] = static_cast<std::uint8_t>(out[i] + copy);
    }
    return out;
}

struct Decoded {
    qvr::LoopResult result;
    std::vector<std::uint8_t> bytes;
};

Decoded decode(const std::vector<std::uint8_t>& compressed, std::size_t length) {
    Decoded d;
    qvr::SpanSource source(compressed.data(), length);
    qvr::VectorSink sink;
    d.result = qvr::decompress_stream(source, sink, {});
    d.bytes = std::move(sink.bytes);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Choice choice = choose(data[0]);
    const Shape shape = shape_for(choice.type, choice.mode == 2);

    std::vector<std::uint8_t> file = shape.prefix;
    if (choice.large) {
        const std::vector<std::uint8_t> body = spread(data + 1, size - 1, choice.mode);
        file.insert(file.end(), body.begin(), body.end());
    } else {
        file.insert(file.end(), data + 1, data + size);
    }

    qvr::SpanSource in(file.data(), file.size());
    qvr::VectorSink packed;
    int hook_calls = 0;
    qvr::CompressOptions options;
    options.mode = choice.mode;
    options.input_name = shape.name;
    const qvr::LoopResult c = qvr::compress_stream(in, file.size(), packed, options, [&](std::uint8_t type) {
        ++hook_calls;
        check(type == choice.type, "content type hook saw another type");
    });
    const std::vector<std::uint8_t>& z = packed.bytes;
    check(c.status == qvr::LoopStatus::ok, "compression failed");
    check(hook_calls == 1, "content type hook not called exactly once");
    check(c.content_type == choice.type, "the input was not classified as the type it was made for");
    check(c.bytes_in == file.size(), "compression did not take the whole input");
    check(c.bytes_out == z.size(), "bytes_out differs from what reached the sink");

    // Header: size, type, mode, two zero bytes.
    check(z.size() >= qvr::kHeaderSize, "compressed output shorter than the header");
    std::uint64_t stored = 0;
    for (int i = 7; i >= 0; --i)
        stored = stored << 8 | z[static_cast<std::size_t>(i)];
    check(stored == file.size(), "header size differs from the input size");
    check(z[8] == choice.type, "header content type differs");
    check((std::uint32_t{z[9]} | std::uint32_t{z[10]} << 8) == static_cast<std::uint32_t>(choice.mode),
          "header mode differs");
    check(z[11] == 0 && z[12] == 0, "header padding is not zero");

    // A token covers at least one byte and takes at most max(9, 1 + bit_width(256 + block)) bits,
    // so the body can never be bigger than that many bits per input byte.
    const std::uint64_t n = file.size();
    const std::uint64_t block = std::min<std::uint64_t>(n, std::uint64_t{1} << (choice.mode + 18));
    const std::uint64_t bits_per_byte = std::max<std::uint64_t>(9, 1 + std::bit_width(256 + block));
    check(z.size() <= qvr::kHeaderSize + (n * bits_per_byte + 7) / 8, "compressed output bigger than any token code allows");
    check((n == 0) == (z.size() == qvr::kHeaderSize), "an empty body for data, or a body for no data");

    // Every decode sets up the decoder's tables afresh, which dominates the time of a small case,
    // so the two extra properties below take turns by the input's length rather than both always
    // running. Odd lengths decode the body with bytes after it, which must be ignored.
    std::vector<std::uint8_t> body = z;
    if (size % 2 == 1)
        body.insert(body.end(), data, data + std::min<std::size_t>(size, 16));
    const Decoded d = decode(body, body.size());
    check(d.result.status == qvr::LoopStatus::ok, "our own output did not decode");
    check(d.result.content_type == choice.type && d.result.mode == static_cast<std::uint32_t>(choice.mode),
          "decoder read back another header");
    check(d.result.bytes_in == z.size(), "decoder did not take exactly the body we wrote");
    check(d.result.bytes_out == file.size(), "decoder bytes_out differs from the input size");
    check(d.bytes == file, "round trip changed the data");

    // Without its last byte the body must be refused, and nothing it did deliver may be wrong.
    if (n > 0 && size % 4 < 2) {
        const Decoded t = decode(z, z.size() - 1);
        check(t.result.status != qvr::LoopStatus::ok, "a body without its last byte decoded as complete");
        check(t.bytes.size() < file.size() && std::equal(t.bytes.begin(), t.bytes.end(), file.begin()),
              "a truncated body delivered wrong bytes");
    }
    return 0;
}
