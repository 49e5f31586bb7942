/*
 * Hands out fixed-size items from chunks, keeping free items on a chain threaded through their own
 * first bytes. A descriptor moves between a free list and a used list as pools are created and
 * deleted, so pool_start must run before pool_create can find one. Allocation pops the chain and
 * gets a new chunk only when it is empty; freeing pushes the item back. Chunks go back to the
 * allocator only when their pool is deleted or pool_stop runs.
 */
#include "QRNPFSMemPool.h"

#include "QRNError.h"
#include "QRNMemory.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSWinError.h"

#include <cstring>
#include <string>

struct pool_desc {
    void* free_items = nullptr;  // first free item; each holds the next in its first bytes
    void* chunks = nullptr;      // newest chunk; each starts with the previous one
    size_t item_size = 0;
    pool_desc* next = nullptr;
    pool_desc* prev = nullptr;
    bool used = false;
};

namespace {

constexpr size_t kChunkLink = sizeof(void*);
static_assert(kChunkLink == 8, "chunks keep an 8-byte link before their items");

pool_desc g_table[POOL_DESCRIPTORS];
pool_desc* g_free = nullptr;
pool_desc* g_used = nullptr;

// Copies the link bytewise because items can lie off 8-byte boundaries: with 12-byte items the
// second starts at chunk offset 20.
void* link_of(const void* p) {
    void* v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void set_link(void* p, void* v) { std::memcpy(p, &v, sizeof v); }

// 12-byte items give 4072 / 12 = 339 per chunk; a 5000-byte item gets a chunk of its own.
size_t items_per_chunk(size_t item) { return item <= POOL_CHUNK_ROOM ? POOL_CHUNK_ROOM / item : 1; }

void unlink(pool_desc*& list, pool_desc* d) {
    if (d->prev) d->prev->next = d->next;
    else list = d->next;
    if (d->next) d->next->prev = d->prev;
    d->next = d->prev = nullptr;
}

void push(pool_desc*& list, pool_desc* d) {
    d->prev = nullptr;
    d->next = list;
    if (list) list->prev = d;
    list = d;
}

// Reads each chunk's link before freeing it, and clears the item chain, which pointed into those
// chunks.
void free_chunks(pool_desc* d) {
    for (void* c = d->chunks; c;) {
        void* prev = link_of(c);
        mem_free(c);
        c = prev;
    }
    d->chunks = nullptr;
    d->free_items = nullptr;
}

}  // namespace

void pool_start() {
    g_free = g_used = nullptr;
    // Counts down so that g_table[0] ends up at the head of the free list.
    for (int i = POOL_DESCRIPTORS - 1; i >= 0; --i) {
        g_table[i] = pool_desc{};
        push(g_free, &g_table[i]);
    }
}

void pool_stop() {
    while (g_used) {
        pool_desc* d = g_used;
        free_chunks(d);
        unlink(g_used, d);
        d->used = false;
        push(g_free, d);
    }
}

pool_desc* pool_create(int item_size) {
    if (item_size <= 0) {
        err_prog(__FILE__, __LINE__, "Wrong pool size %d", item_size);
        return nullptr;
    }
    if (!g_free) {
        err_prog(__FILE__, __LINE__, "No more pool descriptor");
        return nullptr;
    }
    pool_desc* d = g_free;
    unlink(g_free, d);
    // A request for 10 bytes becomes 12; one for 3 becomes 4 and then 8.
    size_t size = (size_t(item_size) + 3) & ~size_t(3);
    if (size < sizeof(void*)) size = sizeof(void*);
    d->item_size = size;
    d->free_items = d->chunks = nullptr;
    d->used = true;
    push(g_used, d);
    return d;
}

void pool_delete(pool_desc* d) {
    // The used flag makes a second delete harmless until pool_create hands the descriptor out
    // again.
    if (!d || !d->used) return;
    free_chunks(d);
    unlink(g_used, d);
    d->used = false;
    push(g_free, d);
}

void* pool_alloc(pool_desc* d) {
    if (!d) return nullptr;
    if (!d->free_items) {
        size_t n = items_per_chunk(d->item_size);
        size_t bytes = n * d->item_size + kChunkLink;
        char* chunk = nullptr;
        if (pfs_io::alloc_check(int64_t(bytes)) == 0) chunk = static_cast<char*>(mem_alloc(bytes));
        if (!chunk) {
            std::string text = std::to_string(bytes);
            WIN_ERROR(WINOP_ALLOC, text.c_str());
            return nullptr;
        }
        set_link(chunk, d->chunks);
        d->chunks = chunk;
        // Chain the items so that the first one comes out first.
        char* items = chunk + kChunkLink;
        // The chain is empty here, so the last item gets the null link that ends it.
        for (size_t i = n; i-- > 0;) {
            set_link(items + i * d->item_size, d->free_items);
            d->free_items = items + i * d->item_size;
        }
    }
    void* item = d->free_items;
    d->free_items = link_of(item);
    return item;
}

void pool_free(pool_desc* d, void* item) {
    if (!d || !item) return;
    // Overwrites the item's first 8 bytes; the next pool_alloc returns this same item.
    set_link(item, d->free_items);
    d->free_items = item;
}

size_t pool_item_size(const pool_desc* d) { return d ? d->item_size : 0; }
size_t pool_items_per_chunk(const pool_desc* d) { return d ? items_per_chunk(d->item_size) : 0; }
