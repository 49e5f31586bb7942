// Memory blocks and unique texts of the file-server family.
#pragma once

#include <cstddef>
#include <string>

// A block of at least `size` bytes (a size of 0 gives a valid block), or null.
void* mem_alloc(size_t size);
// The block resized, or null with the old block kept as it was.
void* mem_realloc(void* block, size_t size);
// Frees a block of mem_alloc or mem_realloc; null is allowed.
void mem_free(void* block);

// A new text, unique per call: 32 lower-case hexadecimal digits.
std::string uuid_gen();
