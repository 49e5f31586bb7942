// The store's compressed stream and CRC beside zlib level 1, lz4 and zstd -1,
// single-threaded, over one corpus: text, random bytes, zeros and a binary.
// Compression benchmarks report the ratio (compressed / plain) as a counter.
#include "QRNPFSCompress.h"
#include "QRNPFSUncompress.h"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 4 << 20;

Bytes make_text() {
    static const char* words[] = {"version ", "archive ", "the ",     "store ",   "of ",    "element ", "a ",
                                  "server ",  "table ",   "record\n", "client ",  "daemon ", "and ",    "file "};
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < kSize) s += words[rng() % std::size(words)];
    s.resize(kSize);
    return Bytes(s.begin(), s.end());
}

Bytes make_random() {
    std::mt19937 rng(2);
    Bytes b(kSize);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes make_binary() {
    std::ifstream f("/proc/self/exe", std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Bytes out;
    while (out.size() < kSize && !b.empty()) out.insert(out.end(), b.begin(), b.end());
    out.resize(kSize);
    return out;
}

const Bytes& corpus(int which) {
    static const Bytes text = make_text(), random = make_random(), zeros(kSize, 0), binary = make_binary();
    switch (which) {
    case 0: return text;
    case 1: return random;
    case 2: return zeros;
    default: return binary;
    }
}

const char* corpus_name(int which) {
    static const char* names[] = {"text", "random", "zeros", "binary"};
    return names[which];
}

int to_vector(int32_t, int32_t length, int, const uint8_t* bytes, void* u, void*, void*) {
    auto* out = static_cast<Bytes*>(u);
    out->insert(out->end(), bytes, bytes + length);
    return 0;
}

int count_only(int32_t, const uint8_t*, void*, void*, void*) { return 0; }

Bytes qrn_compress(comp_ctx* c, const Bytes& plain) {
    Bytes out;
    out.reserve(plain.size() + plain.size() / 8 + 64);
    comp_begin(c, to_vector, &out, nullptr, nullptr);
    comp_compress(c, static_cast<int64_t>(plain.size()), plain.data());
    comp_end(c);
    return out;
}

void finish(benchmark::State& state, size_t plain, size_t packed, bool with_ratio) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
    state.SetLabel(corpus_name(static_cast<int>(state.range(0))));
    if (with_ratio) state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(plain);
}

void BM_QrnCompress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    comp_ctx* c = comp_alloc();
    size_t packed = 0;
    for (auto _ : state) packed = qrn_compress(c, plain).size();
    comp_free(c);
    finish(state, plain.size(), packed, true);
}

void BM_QrnUncompress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    comp_ctx* c = comp_alloc();
    Bytes packed = qrn_compress(c, plain);
    comp_free(c);
    uncomp_ctx* u = uncomp_alloc();
    for (auto _ : state) {
        uncomp_begin(u, count_only, nullptr, nullptr, nullptr);
        if (uncomp_uncompress(u, static_cast<int64_t>(packed.size()), packed.data()) != 0 || uncomp_end(u) != 0)
            state.SkipWithError("stream refused");
    }
    uncomp_free(u);
    finish(state, plain.size(), packed.size(), false);
}

void BM_ZlibCompress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    Bytes out(compressBound(plain.size()));
    uLongf n = 0;
    for (auto _ : state) {
        n = out.size();
        compress2(out.data(), &n, plain.data(), plain.size(), 1);
    }
    finish(state, plain.size(), n, true);
}

void BM_ZlibUncompress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    Bytes packed(compressBound(plain.size()));
    uLongf n = packed.size();
    compress2(packed.data(), &n, plain.data(), plain.size(), 1);
    Bytes out(plain.size());
    for (auto _ : state) {
        uLongf m = out.size();
        uncompress(out.data(), &m, packed.data(), n);
    }
    finish(state, plain.size(), n, false);
}

void BM_Lz4Compress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    int n = 0;
    for (auto _ : state)
        n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(plain.size()), static_cast<int>(out.size()));
    finish(state, plain.size(), static_cast<size_t>(n), true);
}

void BM_Lz4Uncompress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    Bytes packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(packed.data()),
                                 static_cast<int>(plain.size()), static_cast<int>(packed.size()));
    Bytes out(plain.size());
    for (auto _ : state)
        LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(out.data()), n,
                            static_cast<int>(out.size()));
    finish(state, plain.size(), static_cast<size_t>(n), false);
}

void BM_ZstdCompress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    Bytes out(ZSTD_compressBound(plain.size()));
    size_t n = 0;
    for (auto _ : state) n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1);
    finish(state, plain.size(), n, true);
}

void BM_ZstdUncompress(benchmark::State& state) {
    const Bytes& plain = corpus(static_cast<int>(state.range(0)));
    Bytes packed(ZSTD_compressBound(plain.size()));
    size_t n = ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 1);
    Bytes out(plain.size());
    for (auto _ : state) ZSTD_decompress(out.data(), out.size(), packed.data(), n);
    finish(state, plain.size(), n, false);
}

void BM_QrnCrc(benchmark::State& state) {
    const Bytes& data = corpus(1);
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = crc_update(static_cast<int64_t>(data.size()), data.data(), 0);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const Bytes& data = corpus(1);
    uLong crc = 0;
    for (auto _ : state) {
        crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

#define CORPUS DenseRange(0, 3)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_QrnCompress)->CORPUS;
BENCHMARK(BM_ZlibCompress)->CORPUS;
BENCHMARK(BM_Lz4Compress)->CORPUS;
BENCHMARK(BM_ZstdCompress)->CORPUS;
BENCHMARK(BM_QrnUncompress)->CORPUS;
BENCHMARK(BM_ZlibUncompress)->CORPUS;
BENCHMARK(BM_Lz4Uncompress)->CORPUS;
BENCHMARK(BM_ZstdUncompress)->CORPUS;
BENCHMARK(BM_QrnCrc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
