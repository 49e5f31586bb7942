// The store's compressed stream decoder, fed in pieces whose sizes come from
// the first input byte: damaged streams are refused, never read outside.
#include "QRNPFSUncompress.h"
#include "qrnbasic.h"

#include <memory>

namespace {

int sink(int32_t length, const uint8_t* bytes, void*, void*, void*) {
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return 0;
}

struct Free {
    void operator()(uncomp_ctx* c) const { uncomp_free(c); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first block must hold the 12 header bytes; later blocks are 1 to 256 bytes.
    const size_t piece = size_t(data[0]) + 1;
    ++data;
    --size;
    static std::unique_ptr<uncomp_ctx, Free> ctx(uncomp_alloc());
    uncomp_begin(ctx.get(), sink, nullptr, nullptr, nullptr);
    size_t at = 0;
    for (bool head = true; at < size; head = false) {
        size_t n = head ? 12 : piece;
        if (n > size - at) n = size - at;
        const int r = uncomp_uncompress(ctx.get(), static_cast<int64_t>(n), data + at);
        at += n;
        if (r != 0) break;
    }
    uncomp_end(ctx.get());
    err_clear();
    return 0;
}
