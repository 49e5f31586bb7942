// The compressed stream of the store (see QRNPFSCompress.h for its format):
// the decompressor.
//
// Input comes in blocks of any size; the first block after uncomp_begin must
// hold the 12 header bytes. Output goes to a callback in windows of exactly
// 32768 bytes, and at the end marker once more with the rest (possibly 0
// bytes). The CRC that follows the end marker is checked against the output.
//
// A damaged stream is reported through pfs_error (bad magic, unknown version,
// CRC mismatch, end before the end marker or inside the CRC); a match that
// reaches back before the first output byte counts as a CRC mismatch. After a
// failure the stream is abandoned: later calls return -1 without a report.
//
// uncomp_end counts a stream that was never given a byte as complete; callers
// that expect data (a stored size above 0) refuse an empty stream themselves.
#pragma once

#include <cstddef>
#include <cstdint>

struct uncomp_ctx;

// (length, plain bytes, user values); a negative result fails the decoding.
using uncomp_output_fn = int (*)(int32_t length, const uint8_t* bytes, void* user1, void* user2, void* user3);

inline constexpr int UNCOMP_OUTPUT_BLOCK = 32768;

size_t uncomp_ctx_size();
size_t uncomp_ctx_align();

uncomp_ctx* uncomp_alloc();
void uncomp_free(uncomp_ctx* ctx);
// A context built in a caller's work area (see comp_place).
uncomp_ctx* uncomp_place(void* area, size_t size);

void uncomp_begin(uncomp_ctx* ctx, uncomp_output_fn output, void* user1, void* user2, void* user3);
int uncomp_uncompress(uncomp_ctx* ctx, int64_t length, const void* bytes);
int uncomp_end(uncomp_ctx* ctx);
