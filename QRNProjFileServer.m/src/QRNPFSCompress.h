// The compressed stream of the store and its CRC: the compressor.
//
// A stream is a sequence of bits packed most significant bit first:
//   "QRNC" (32 bits), version 1 (32), reserved 0 (32),
//   tokens: literal  = 0, byte (8)
//           match    = 1, length - 3 (5), distance - 1 (15)   lengths 3-34, distances 1-32768
//   end marker = 1, 0 (5), 0x7FFF (15)   (the code of length 3 at distance 32768)
//   CRC of the plain bytes (32), zero bits to the next byte boundary.
//
// The compressor's choices are part of the format: a token is chosen only
// while at least 35 plain bytes are pending; the candidates are the positions
// of the hash chain of (b[p] + 16 b[p+1] + 256 b[p+2]) mod 32768, newest
// first, at most 256 of them; the first longest match (at most 34 bytes)
// wins; a 3-byte match at distance 32768 is written as a literal. Every
// position is entered into the chains as it is passed. A position whose hash
// needs a byte that has not arrived yet is entered when that byte arrives, so
// the stream never depends on how the input is split into comp_compress calls.
//
// Output comes in blocks through a callback: exactly 16384 bytes with last 0,
// and from comp_end one block of 1 to 16384 bytes with last 1.
//
// The CRC (crc_update) is the store's own 32-bit CRC: polynomial 0xC5,
// reflected (table step 0xA3000000), start 0, no final inversion. It is not
// zlib's crc32.
#pragma once

#include <cstddef>
#include <cstdint>

struct comp_ctx;

// (plain bytes taken since the previous call, output length, last flag,
//  output bytes, user values); a negative result aborts the compression.
using comp_output_fn = int (*)(int32_t taken, int32_t length, int last, const uint8_t* bytes, void* user1,
                               void* user2, void* user3);

inline constexpr int COMP_OUTPUT_BLOCK = 16384;

// Size and alignment of a compression context, for callers that hand the
// compressor a work area of their own (comp_place).
size_t comp_ctx_size();
size_t comp_ctx_align();

// A new context from the base library's memory service, or null (reported).
comp_ctx* comp_alloc();
void comp_free(comp_ctx* ctx);
// A context built in a caller's work area of at least comp_ctx_size() bytes,
// aligned to comp_ctx_align(); null when the area does not fit. The area stays
// the caller's; nothing needs releasing.
comp_ctx* comp_place(void* area, size_t size);

int comp_begin(comp_ctx* ctx, comp_output_fn output, void* user1, void* user2, void* user3);
int comp_compress(comp_ctx* ctx, int64_t length, const void* bytes);
int comp_end(comp_ctx* ctx);

// The CRC of `length` more bytes after `crc` (0 to start).
uint32_t crc_update(int64_t length, const void* bytes, uint32_t crc);
