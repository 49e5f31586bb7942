// The store's compressed stream in tests: output callbacks that collect what
// the compressor or the decompressor gives, and whole-buffer compress and
// decompress, for a std::string or a byte vector alike.
#pragma once

#include "QRNPFSCompress.h"
#include "QRNPFSUncompress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace testing_support {

// A compressor output callback (comp_begin) that appends each block to the
// container (std::string or std::vector<uint8_t>) given as the first user value.
template <typename Out>
int stream_sink(int32_t, int32_t length, int, const uint8_t* bytes, void* out, void*, void*) {
    auto* o = static_cast<Out*>(out);
    o->insert(o->end(), bytes, bytes + length);
    return 0;
}

// A decompressor output callback (uncomp_begin), the same for plain bytes.
template <typename Out>
int plain_sink(int32_t length, const uint8_t* bytes, void* out, void*, void*) {
    auto* o = static_cast<Out*>(out);
    o->insert(o->end(), bytes, bytes + length);
    return 0;
}

// The compressed stream of `plain`, in one piece; a failing step of the
// compressor fails the test.
template <typename Out = std::string, typename In>
Out compress(const In& plain) {
    Out stream;
    std::unique_ptr<comp_ctx, void (*)(comp_ctx*)> c(comp_alloc(), comp_free);
    if (!c) {
        ADD_FAILURE() << "no compressor";
        return stream;
    }
    EXPECT_EQ(comp_begin(c.get(), stream_sink<Out>, &stream, nullptr, nullptr), 0);
    EXPECT_EQ(comp_compress(c.get(), static_cast<int64_t>(plain.size()), plain.data()), 0);
    EXPECT_EQ(comp_end(c.get()), 0);
    return stream;
}

// Decompresses a whole stream, appending to *plain; false when the
// decompressor refuses it.
template <typename In, typename Out>
bool decompress(const In& stream, Out* plain) {
    std::unique_ptr<uncomp_ctx, void (*)(uncomp_ctx*)> u(uncomp_alloc(), uncomp_free);
    if (!u) return false;
    uncomp_begin(u.get(), plain_sink<Out>, plain, nullptr, nullptr);
    const bool fed = uncomp_uncompress(u.get(), static_cast<int64_t>(stream.size()), stream.data()) == 0;
    return uncomp_end(u.get()) == 0 && fed;
}

}  // namespace testing_support
