// The shared region: one arena taken at start-up from which the engine's
// long-lived records are carved, first fit over an address-ordered free list
// with immediate coalescing. Started with size 0 it hands every request to
// mem_alloc / mem_free.
//
// Layout, all fields 32-bit: a 16-byte region header {total bytes (arena size
// - 16), free bytes, high-water mark of used bytes, offset of the first free
// block}; free blocks {offset of the next free block, size}; allocated blocks
// {0xDEADBEEF, size} followed by the caller's bytes. Offsets count from the
// start of the arena (0: none). A request of n bytes takes (n + 15) & ~7 bytes.
// Blocks are 8-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SHM_MAGIC = 0xDEADBEEF;
inline constexpr size_t SHM_REGION_HEADER = 16;
inline constexpr size_t SHM_BLOCK_HEADER = 8;

// Called when no free block is large enough; the request is tried again as
// long as it returns non-zero.
using shm_full_callback = int (*)();

int shm_start(int64_t size, shm_full_callback full);
void* shm_alloc(size_t size);
int shm_free(void* block);
int shm_stop();
void shm_info(int64_t* total, int64_t* free_bytes);
int shm_check();
void shm_print();

// The block size (header included) that a request of n bytes takes.
constexpr size_t shm_block_size(size_t n) noexcept { return (n + 15) & ~size_t(7); }
