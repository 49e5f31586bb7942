// The store's compressed stream and CRC beside zlib (compress2 at level 1,
// uncompress, crc32), single-threaded, on the corpora a user would store (a
// tar of this source tree, a system binary, a SQLite database, zeros, random
// bytes). Every repetition measures ours and zlib's side by side on each
// corpus, in the thread's CPU time (the machine may be shared); the run ends
// with one table of ratios (ours / zlib, min and median).
//
//   scripts/build bench && build/bench/bench/pfs_stream_bench [repetitions]
#include "BenchSupport.h"
#include "QRNPFSCompress.h"
#include "QRNPFSUncompress.h"
#include "TempDir.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::Bytes;

int to_vector(int32_t, int32_t length, int, const uint8_t* bytes, void* u, void*, void*) {
    auto* out = static_cast<Bytes*>(u);
    out->insert(out->end(), bytes, bytes + length);
    return 0;
}

// The decoder's output goes into a buffer made before the timing, as zlib's
// does: (buffer, bytes written so far).
struct Sink {
    Bytes* out;
    size_t at;
};

int to_buffer(int32_t length, const uint8_t* bytes, void* u, void*, void*) {
    auto* s = static_cast<Sink*>(u);
    if (s->at + static_cast<size_t>(length) > s->out->size()) return -1;
    std::memcpy(s->out->data() + s->at, bytes, static_cast<size_t>(length));
    s->at += static_cast<size_t>(length);
    return 0;
}

struct CompFree {
    void operator()(comp_ctx* c) const { comp_free(c); }
};
struct UncompFree {
    void operator()(uncomp_ctx* c) const { uncomp_free(c); }
};

bool ours_compress(comp_ctx* c, const Bytes& plain, Bytes& out) {
    out.clear();
    return comp_begin(c, to_vector, &out, nullptr, nullptr) == 0 &&
           comp_compress(c, static_cast<int64_t>(plain.size()), plain.data()) == 0 && comp_end(c) == 0;
}

bool ours_uncompress(uncomp_ctx* u, const Bytes& packed, Bytes& out) {
    Sink sink{&out, 0};
    uncomp_begin(u, to_buffer, &sink, nullptr, nullptr);
    return uncomp_uncompress(u, static_cast<int64_t>(packed.size()), packed.data()) == 0 && uncomp_end(u) == 0 &&
           sink.at == out.size();
}

bool zlib_compress(const Bytes& plain, Bytes& out) {
    out.resize(compressBound(plain.size()));  // within the capacity made before the timing
    uLongf n = out.size();
    const bool ok = compress2(out.data(), &n, plain.data(), plain.size(), 1) == Z_OK;
    out.resize(n);
    return ok;
}

bool zlib_uncompress(const Bytes& packed, Bytes& out) {
    uLongf n = out.size();
    return uncompress(out.data(), &n, packed.data(), packed.size()) == Z_OK && n == out.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 5);
    testing_support::TempDir dir;
    const std::vector<bench::Corpus> corpora = bench::make_corpora(dir.str());
    if (corpora.empty()) return 1;
    std::unique_ptr<comp_ctx, CompFree> comp(comp_alloc());
    std::unique_ptr<uncomp_ctx, UncompFree> uncomp(uncomp_alloc());
    // Output buffers are made and touched once, outside the timing: what is
    // timed is the coding, not the allocation of its output.
    struct Buffers {
        Bytes ours, zlib, plain, ours_plain;
    };
    std::vector<Buffers> buffers(corpora.size());
    std::printf("corpus sizes: compressed / plain, ours and zlib -1\n");
    for (size_t i = 0; i < corpora.size(); ++i) {
        const bench::Corpus& c = corpora[i];
        Buffers& b = buffers[i];
        b.ours.reserve(c.bytes.size() + c.bytes.size() / 8 + 64);
        b.ours.assign(b.ours.capacity(), 0);
        b.zlib.assign(compressBound(c.bytes.size()), 0);
        b.plain.assign(c.bytes.size(), 0);
        b.ours_plain.assign(c.bytes.size(), 0);
        ours_compress(comp.get(), c.bytes, b.ours);
        zlib_compress(c.bytes, b.zlib);
        if (!ours_uncompress(uncomp.get(), b.ours, b.ours_plain) || b.ours_plain != c.bytes) {
            std::fprintf(stderr, "%s: our stream does not give back its bytes\n", c.name.c_str());
            return 1;
        }
        std::printf("  %-24s %10zu bytes  ours %.3f  zlib -1 %.3f\n", c.name.c_str(), c.bytes.size(),
                    double(b.ours.size()) / double(c.bytes.size()), double(b.zlib.size()) / double(c.bytes.size()));
    }
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        std::printf("repetition %d\n", r + 1);
        for (size_t i = 0; i < corpora.size(); ++i) {
            const bench::Corpus& c = corpora[i];
            Buffers& b = buffers[i];
            const double mb = double(c.bytes.size()) / 1e6;
            const double oc = bench::cpu_rate_of(mb, [&] { return ours_compress(comp.get(), c.bytes, b.ours); });
            const double zc = bench::cpu_rate_of(mb, [&] { return zlib_compress(c.bytes, b.zlib); });
            table.add("compression, " + c.name + " / zlib -1", oc, zc, "MB/s");
            const double od =
                bench::cpu_rate_of(mb, [&] { return ours_uncompress(uncomp.get(), b.ours, b.ours_plain); });
            const double zd = bench::cpu_rate_of(mb, [&] { return zlib_uncompress(b.zlib, b.plain); });
            table.add("decompression, " + c.name + " / zlib", od, zd, "MB/s");
            uint32_t ours_crc = 0;
            uLong zlib_crc = 0;
            const double ocrc = bench::cpu_rate_of(mb, [&] {
                ours_crc = crc_update(static_cast<int64_t>(c.bytes.size()), c.bytes.data(), 0);
                return true;
            });
            const double zcrc = bench::cpu_rate_of(mb, [&] {
                zlib_crc = crc32(0, c.bytes.data(), static_cast<uInt>(c.bytes.size()));
                return true;
            });
            if (ours_crc == 0x12345678u && zlib_crc == 0x12345678u) std::printf(" ");  // keeps both CRCs computed
            table.add("CRC, " + c.name + " / zlib crc32", ocrc, zcrc, "MB/s");
        }
    }
    table.print_table("stream codec and CRC, single-threaded");
    return 0;
}
