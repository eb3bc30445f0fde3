// codec_bench.cpp - micro-benchmarks of the hot loops: one block through the encoder, one block
// through the decoder, and the bit writer and reader on their own.
//
// Blocks are 512 KiB (the block size of mode 1). Throughput is reported in bytes of uncompressed
// block per second for the codec, and in bytes of bit stream per second for the bit I/O.
// QVR_BENCH_TEXT=path uses the first 512 KiB of a real file as the text block instead of the
// built-in synthetic text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/bit_reader.hpp"
#include "codec/bit_writer.hpp"
#include "codec/decoder_table.hpp"
#include "codec/encoder_trie.hpp"
#include "codec/status.hpp"
#include "codec/token_code.hpp"

namespace {

constexpr std::uint32_t kBlockSize = 512 * 1024;

// Deterministic generator (xorshift64*), so every run measures the same bytes.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1Dull;
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) % n); }

private:
    std::uint64_t s_;
};

enum class Data { text, random };

// Text-like: words of a 4000-word vocabulary picked with a skewed (roughly Zipf) frequency,
// capitalised after a full stop, with commas, full stops and lines of about 70 columns.
std::vector<std::uint8_t> synthetic_text(std::uint32_t n) {
    Rng rng(12345);
    std::vector<std::string> vocab;
    const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
    for (int i = 0; i < 4000; ++i) {
        std::string w;
        const std::uint32_t len = 1 + rng.below(3) + rng.below(4) + rng.below(4);
        for (std::uint32_t k = 0; k < len; ++k) {
            const std::uint32_t r = rng.below(26 * 26);
            w += letters[std::min<std::uint32_t>(25, r / 26 * r / (26 * 26) + rng.below(3))];
        }
        vocab.push_back(w);
    }
    std::vector<std::uint8_t> out;
    out.reserve(n + 64);
    std::uint32_t column = 0;
    bool capital = true;
    while (out.size() < n) {
        const double u = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
        const auto idx = static_cast<std::size_t>(u * u * u * static_cast<double>(vocab.size()));
        std::string w = vocab[std::min(idx, vocab.size() - 1)];
        if (capital)
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
        capital = false;
        const std::uint32_t p = rng.below(100);
        if (p < 6) {
            w += '.';
            capital = true;
        } else if (p < 12) {
            w += ',';
        }
        if (column > 0 && column + 1 + w.size() > 70) {
            out.push_back('\n');
            column = 0;
        } else if (column > 0) {
            out.push_back(' ');
            ++column;
        }
        out.insert(out.end(), w.begin(), w.end());
        column += static_cast<std::uint32_t>(w.size());
    }
    out.resize(n);
    return out;
}

std::vector<std::uint8_t> random_bytes(std::uint32_t n) {
    Rng rng(999);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng.next() >> 56);
    return out;
}

const std::vector<std::uint8_t>& block_of(Data d) {
    static const std::vector<std::uint8_t> text = [] {
        if (const char* path = std::getenv("QVR_BENCH_TEXT")) {
            std::vector<std::uint8_t> buf(kBlockSize);
            if (std::FILE* f = std::fopen(path, "rb")) {
                const std::size_t got = std::fread(buf.data(), 1, buf.size(), f);
                std::fclose(f);
                if (got == buf.size())
                    return buf;
            }
            std::fprintf(stderr, "QVR_BENCH_TEXT: cannot read %u bytes from %s; using synthetic text\n", kBlockSize,
                         path);
        }
        return synthetic_text(kBlockSize);
    }();
    static const std::vector<std::uint8_t> random = random_bytes(kBlockSize);
    return d == Data::text ? text : random;
}

// The three token codings the content types use.
constexpr qvr::TokenCoding kJoint{0, 8, false};   // text, default: previous byte, one alphabet
constexpr qvr::TokenCoding kFlag{0, 8, true};     // programs, documents, compressed media
constexpr qvr::TokenCoding kNibble{4, 4, true};   // bitmaps and wave audio: two high nibbles

// ---- encoder -------------------------------------------------------------------------------

void BM_EncodeBlock(benchmark::State& state, Data data, qvr::TokenCoding coding) {
    std::vector<std::uint8_t> block = block_of(data);
    const auto n = static_cast<std::uint32_t>(block.size());
    block.resize(n + qvr::EncoderState::kBlockSlack);  // what the encoder may read past the end
    auto encoder = std::make_unique<qvr::EncoderState>();
    qvr::VectorSink sink;
    qvr::BitWriter writer(&sink);
    for (auto _ : state) {
        encoder->trie_begin_block(n);
        const qvr::Status s = encoder->encode_block(block.data(), n, coding, writer);
        if (s != qvr::Status::ok) {
            state.SkipWithError("encode_block failed");
            break;
        }
        sink.bytes.clear();  // keeps its capacity
        benchmark::ClobberMemory();
    }
    const std::uint64_t bits = writer.bit_count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    if (bits > 0)
        state.counters["ratio"] = static_cast<double>(n) * 8.0 * static_cast<double>(state.iterations()) /
                                  static_cast<double>(bits);
}

// ---- decoder -------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_once(const std::vector<std::uint8_t>& block, qvr::TokenCoding coding) {
    auto encoder = std::make_unique<qvr::EncoderState>();
    qvr::VectorSink sink;
    std::vector<std::uint8_t> padded = block;
    padded.resize(block.size() + qvr::EncoderState::kBlockSlack);
    {
        qvr::BitWriter writer(&sink);
        encoder->trie_begin_block(static_cast<std::uint32_t>(block.size()));
        if (encoder->encode_block(padded.data(), static_cast<std::uint32_t>(block.size()), coding, writer) !=
            qvr::Status::ok)
            return {};
        writer.flush_bits();
    }
    return std::move(sink.bytes);
}

void BM_DecodeBlock(benchmark::State& state, Data data, qvr::TokenCoding coding) {
    const std::vector<std::uint8_t>& block = block_of(data);
    const auto n = static_cast<std::uint32_t>(block.size());
    const std::vector<std::uint8_t> body = encode_once(block, coding);
    if (body.empty()) {
        state.SkipWithError("could not encode the block");
        return;
    }
    std::vector<std::uint8_t> out(n + qvr::DecoderState::kBlockSlack);
    auto decoder = std::make_unique<qvr::DecoderState>();
    decoder->table_begin_run();
    for (auto _ : state) {
        qvr::SpanSource source(body.data(), body.size());
        qvr::BitReader reader(&source);
        decoder->table_begin_block();
        std::uint32_t decoded = 0;
        const qvr::Status s = decoder->decode_block(out.data(), n, coding, reader, decoded);
        if (s != qvr::Status::ok) {
            state.SkipWithError("decode_block failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (!std::equal(block.begin(), block.end(), out.begin()))
        state.SkipWithError("decoded block differs from the input");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(body.size());
}

// ---- bit writer and reader -----------------------------------------------------------------

// Field widths like a token stream's: mostly 8 to 18 bits, some short and some long.
struct Fields {
    std::vector<std::uint32_t> value;
    std::vector<std::uint32_t> width;
    std::uint64_t bits = 0;
};
const Fields& fields() {
    static const Fields f = [] {
        Fields r;
        Rng rng(7);
        const std::size_t count = 1 << 18;
        r.value.resize(count);
        r.width.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t p = rng.below(100);
            const std::uint32_t w = p < 10 ? 1 + rng.below(7) : p < 95 ? 8 + rng.below(11) : 19 + rng.below(12);
            r.width[i] = w;
            r.value[i] = static_cast<std::uint32_t>(rng.next() >> 34) & ((1u << w) - 1);
            r.bits += w;
        }
        return r;
    }();
    return f;
}

void BM_BitWriter(benchmark::State& state) {
    const Fields& f = fields();
    qvr::VectorSink sink;
    qvr::BitWriter writer(&sink);
    const std::size_t count = f.value.size();
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            writer.reserve_token();
            writer.put_bits(f.value[i], f.width[i]);
        }
        sink.bytes.clear();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (f.bits / 8)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_BitReader(benchmark::State& state) {
    const Fields& f = fields();
    qvr::VectorSink sink;
    {
        qvr::BitWriter writer(&sink);
        for (std::size_t i = 0; i < f.value.size(); ++i) {
            writer.reserve_token();
            writer.put_bits(f.value[i], f.width[i]);
        }
        writer.flush_bits();
    }
    const std::size_t count = f.value.size();
    for (auto _ : state) {
        qvr::SpanSource source(sink.bytes.data(), sink.bytes.size());
        qvr::BitReader reader(&source);
        std::uint32_t mix = 0;
        for (std::size_t i = 0; i < count; ++i) {
            reader.refill();
            mix ^= reader.get_bits(f.width[i]);
        }
        benchmark::DoNotOptimize(mix);
        if (reader.overran()) {
            state.SkipWithError("reader ran past the end");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (f.bits / 8)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

}  // namespace

BENCHMARK_CAPTURE(BM_EncodeBlock, text_joint, Data::text, kJoint)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeBlock, text_flag, Data::text, kFlag)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeBlock, text_nibble, Data::text, kNibble)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeBlock, random_joint, Data::random, kJoint)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeBlock, random_flag, Data::random, kFlag)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_DecodeBlock, text_joint, Data::text, kJoint)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBlock, text_flag, Data::text, kFlag)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBlock, text_nibble, Data::text, kNibble)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBlock, random_joint, Data::random, kJoint)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBlock, random_flag, Data::random, kFlag)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BitWriter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BitReader)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
