// Pools of fixed-size items, carved from chunks of about 4 KB.
//
// 256 pool descriptors live in a fixed table. An item size is rounded up to a
// multiple of 4, and to at least 8 so that a free item can hold its link. A
// chunk is one mem_alloc block: an 8-byte link to the pool's previous chunk,
// then n items, n = 4072 / item size (1 for items above 4072 bytes).
#pragma once

#include <cstddef>

inline constexpr int POOL_DESCRIPTORS = 256;
inline constexpr size_t POOL_CHUNK_ROOM = 4072;

struct pool_desc;

void pool_start();
void pool_stop();
pool_desc* pool_create(int item_size);
void pool_delete(pool_desc* pool);
void* pool_alloc(pool_desc* pool);
void pool_free(pool_desc* pool, void* item);

// A pool's item size and items per chunk (tests and debugging).
size_t pool_item_size(const pool_desc* pool);
size_t pool_items_per_chunk(const pool_desc* pool);
