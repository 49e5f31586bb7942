// Names of archives and storage directories, in the 64-symbol alphabet
// "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz".
//
// An archive name is 8 symbols: the 32-bit time (seconds since 1970) and a
// 16-bit counter, both little-endian, written 6 bits at a time. The time used
// never goes back within a run (the larger of the clock and the last time
// used), and when the counter comes round to 0 the time moves on by one
// second, so that one run never makes the same name twice. Names of an earlier
// run may come again (the counter starts at 0 at every start, and the clock
// may have been put back): fn_alloc_free takes names until one is free in a
// folder, and archives are created exclusively (arch_open).
#pragma once

#include <cstdint>

inline constexpr char FSD_ALPHABET[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr int FSD_NAME_LEN = 8;
inline constexpr int FSD_NAME_SIZE = FSD_NAME_LEN + 1;  // with its zero byte

// Takes the name counter from the shared region (0, or -1 when it cannot be
// allocated) and sets it to 0; fn_stop releases it.
int fn_start();
void fn_stop();

// A new archive name, in a buffer of the allocator that stays valid until the
// next call (copy it before releasing the data lock). Null before fn_start.
const char* fn_alloc();
// A new archive name that names no entry of `directory` yet (a missing
// directory has every name free). Null on failure (reported).
const char* fn_alloc_free(const char* directory);

// `number` in 2 symbols (short) or 6, most significant first; higher bits are
// dropped. The buffer is the encoder's, valid until the next call.
const char* num_to_name(uint32_t number, int short_form);

// The 8 symbols of a time and a counter (the encoding fn_alloc uses).
void fn_encode(uint32_t time, uint16_t counter, char out[FSD_NAME_LEN + 1]);

// Whether an archive name and a storage folder read from a table are ones the
// store writes, before they become a path: the name 8 symbols of the
// alphabet; the folder a leaf folder ("/", two symbols, "/", two symbols),
// or, for a version in the incoming folder (`incoming`), not used at all.
// Both are zero-terminated texts. Any other text is a damaged table.
bool fn_fields_sound(const char* dir, const char* name, bool incoming);

// Tests: replaces the clock (seconds since 1970) that fn_alloc reads; null
// restores the system clock.
void fn_set_clock(int64_t (*clock)());
