#include "QRNPFSSharedMem.h"

#include "QRNError.h"
#include "QRNMemory.h"
#include "QRNPFSError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSSemaphore.h"
#include "QRNTrace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace {

// The records inside the arena: fixed-width fields, read and written through
// memcpy at their offsets so that no alignment is assumed.
struct RegionHeader {
    uint32_t total;
    uint32_t free_bytes;
    uint32_t high_water;
    uint32_t first_free;
};
struct FreeBlock {
    uint32_t next;
    uint32_t size;
};
struct BlockHeader {
    uint32_t magic;
    uint32_t size;
};
static_assert(sizeof(RegionHeader) == SHM_REGION_HEADER);
static_assert(sizeof(FreeBlock) == 8 && sizeof(BlockHeader) == SHM_BLOCK_HEADER);
static_assert(shm_block_size(1) == 16 && shm_block_size(8) == 16 && shm_block_size(9) == 24);

// Where the free blocks start, one bit per 8-byte unit of the arena, with
// two summary levels (a bit per non-zero word of the level below): a free
// finds the free block before it without walking the list, in a few word
// scans. It lives beside the arena, in a mapping of its own: an anonymous
// mapping starts zeroed, and only the words of the blocks freed are ever
// committed (a 64 MB arena has a 1 MiB index, which the start would
// otherwise fault in whole, page by page, to zero it).
class FreeStarts {
public:
    bool init(uint32_t arena_size) {
        n0_ = (arena_size / 8 + 63) / 64;
        n1_ = (n0_ + 63) / 64;
        n2_ = (n1_ + 63) / 64;
        bytes_ = size_t(n0_ + n1_ + n2_) * sizeof(uint64_t);
        void* m = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            *this = FreeStarts{};
            return false;
        }
        words_ = static_cast<uint64_t*>(m);
        return true;
    }
    void release() {
        if (words_) ::munmap(words_, bytes_);
        *this = FreeStarts{};
    }
    void set(uint32_t off) {
        const uint32_t u = off / 8;
        l0()[u / 64] |= bit(u % 64);
        l1()[u / 4096] |= bit(u / 64 % 64);
        l2()[u / 262144] |= bit(u / 4096 % 64);
    }
    void clear(uint32_t off) {
        const uint32_t u = off / 8;
        if ((l0()[u / 64] &= ~bit(u % 64)) != 0) return;
        if ((l1()[u / 4096] &= ~bit(u / 64 % 64)) != 0) return;
        l2()[u / 262144] &= ~bit(u / 4096 % 64);
    }
    // The offset of the last free block that starts below `off`, or 0.
    uint32_t before(uint32_t off) const {
        const uint32_t u = off / 8;
        uint32_t w0 = u / 64;
        if (const uint64_t m = l0()[w0] & below(u % 64)) return (w0 * 64 + top(m)) * 8;
        uint32_t w1 = w0 / 64;
        if (const uint64_t m = l1()[w1] & below(w0 % 64)) {
            w0 = w1 * 64 + top(m);
            return (w0 * 64 + top(l0()[w0])) * 8;
        }
        uint32_t w2 = w1 / 64;
        uint64_t m = l2()[w2] & below(w1 % 64);
        while (m == 0) {
            if (w2 == 0) return 0;
            m = l2()[--w2];
        }
        w1 = w2 * 64 + top(m);
        w0 = w1 * 64 + top(l1()[w1]);
        return (w0 * 64 + top(l0()[w0])) * 8;
    }

private:
    static uint64_t bit(uint32_t i) { return uint64_t(1) << i; }
    static uint64_t below(uint32_t i) { return bit(i) - 1; }
    static uint32_t top(uint64_t m) { return 63 - uint32_t(__builtin_clzll(m)); }
    uint64_t* l0() const { return words_; }
    uint64_t* l1() const { return words_ + n0_; }
    uint64_t* l2() const { return words_ + n0_ + n1_; }
    uint64_t* words_ = nullptr;
    size_t bytes_ = 0;
    uint32_t n0_ = 0, n1_ = 0, n2_ = 0;
};

struct Region {
    char* arena = nullptr;
    uint32_t size = 0;  // whole arena, header included
    int lock = -1;
    shm_full_callback full = nullptr;
    FreeStarts starts;
};
Region g;

template <typename T>
T load(uint32_t off) {
    T v;
    std::memcpy(&v, g.arena + off, sizeof v);
    return v;
}
template <typename T>
void store(uint32_t off, const T& v) {
    std::memcpy(g.arena + off, &v, sizeof v);
}
RegionHeader head() { return load<RegionHeader>(0); }
void set_head(const RegionHeader& h) { store(0, h); }

class RegionLock {
public:
    RegionLock() { sem_down(g.lock); }
    ~RegionLock() { sem_up(g.lock); }
    RegionLock(const RegionLock&) = delete;
    RegionLock& operator=(const RegionLock&) = delete;
};

// Takes b bytes first fit; returns the block's offset or 0.
uint32_t take(uint32_t b) {
    RegionHeader h = head();
    uint32_t prev = 0;
    for (uint32_t cur = h.first_free; cur; cur = load<FreeBlock>(cur).next) {
        FreeBlock fb = load<FreeBlock>(cur);
        if (fb.size >= b) {
            uint32_t block;
            if (fb.size - b < 8) {
                // The rest could not hold a free block: take it all.
                b = fb.size;
                block = cur;
                g.starts.clear(cur);
                if (prev) store(prev, FreeBlock{fb.next, load<FreeBlock>(prev).size});
                else h.first_free = fb.next;
            } else {
                // Cut from the end, so the list keeps its order.
                fb.size -= b;
                store(cur, fb);
                block = cur + fb.size;
            }
            h.free_bytes -= b;
            if (h.total - h.free_bytes > h.high_water) h.high_water = h.total - h.free_bytes;
            set_head(h);
            store(block, BlockHeader{SHM_MAGIC, b});
            return block;
        }
        prev = cur;
    }
    return 0;
}

}  // namespace

int shm_start(int64_t size, shm_full_callback full) {
    g = Region{};
    if (size <= 0) return 0;
    if (size > int64_t(UINT32_MAX) || size < int64_t(SHM_REGION_HEADER + 16)) {
        err_prog(__FILE__, __LINE__, "Wrong shared memory size (%" PRId64 ")", size);
        return -1;
    }
    uint32_t whole = uint32_t(size) & ~uint32_t(7);  // blocks stay 8-byte aligned
    int lock = sem_create(1);
    if (lock < 0) return -1;
    auto* arena = static_cast<char*>(mem_alloc(whole));
    if (!arena || !g.starts.init(whole)) {
        mem_free(arena);
        g.starts.release();
        std::string n = std::to_string(whole);
        PFS_ERROR(PFS_NOSHM, n.c_str());
        return -1;
    }
    // The arena is touched from its end as blocks are cut: asked to be backed
    // by huge pages, it is committed 2 MiB at a time, not one fault per page.
    {
        constexpr uintptr_t HUGE = uintptr_t(2) << 20;
        const uintptr_t from = (reinterpret_cast<uintptr_t>(arena) + HUGE - 1) & ~(HUGE - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(arena) + whole) & ~(HUGE - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    g.arena = arena;
    g.size = whole;
    g.lock = lock;
    g.full = full;
    uint32_t total = whole - uint32_t(SHM_REGION_HEADER);
    set_head(RegionHeader{total, total, 0, uint32_t(SHM_REGION_HEADER)});
    store(uint32_t(SHM_REGION_HEADER), FreeBlock{0, total});
    g.starts.set(uint32_t(SHM_REGION_HEADER));
    trc_print("shm", "shm_start: %u bytes\n", whole);
    return 0;
}

void* shm_alloc(size_t n) {
    if (n == 0) return nullptr;
    if (!g.arena) {
        void* p = pfs_io::alloc_check(int64_t(n)) == 0 ? mem_alloc(n) : nullptr;
        if (!p) {
            std::string text = std::to_string(n);
            PFS_ERROR(PFS_NOSHM, text.c_str());
        }
        return p;
    }
    for (;;) {
        uint32_t block = 0;
        if (n <= g.size - SHM_REGION_HEADER - SHM_BLOCK_HEADER && pfs_io::alloc_check(int64_t(n)) == 0) {
            RegionLock lock;
            block = take(uint32_t(shm_block_size(n)));
        }
        if (block) return g.arena + block + SHM_BLOCK_HEADER;
        if (!g.full || !g.full()) break;
    }
    shm_print();
    std::string text = std::to_string(n);
    PFS_ERROR(PFS_NOSHM, text.c_str());
    return nullptr;
}

int shm_free(void* p) {
    if (!p) return 0;
    if (!g.arena) {
        mem_free(p);
        return 0;
    }
    auto* c = static_cast<char*>(p);
    // The address is checked before its header is read: a foreign pointer's
    // header is not ours to read.
    if (c < g.arena + SHM_REGION_HEADER + SHM_BLOCK_HEADER || c >= g.arena + g.size) {
        err_prog(__FILE__, __LINE__, "Wrong address (0x%08" PRIxPTR ")", reinterpret_cast<uintptr_t>(p));
        return -1;
    }
    uint32_t block = uint32_t(c - g.arena) - uint32_t(SHM_BLOCK_HEADER);
    RegionLock lock;
    BlockHeader bh = load<BlockHeader>(block);
    if (bh.magic != SHM_MAGIC) {
        err_prog(__FILE__, __LINE__, "Shared memory block header corrupted (0x%08x)\n", bh.magic);
        return -1;
    }
    if (bh.size < 16 || bh.size % 8 != 0 || bh.size > g.size - block) {
        err_prog(__FILE__, __LINE__, "Shared memory block header corrupted (0x%08x)\n", bh.size);
        return -1;
    }
    const uint32_t b = bh.size;
    RegionHeader h = head();

    // The free blocks before and after it in the address-ordered list.
    const uint32_t prev = g.starts.before(block);
    const uint32_t next = prev ? load<FreeBlock>(prev).next : h.first_free;
    if ((prev && prev + load<FreeBlock>(prev).size > block) || (next && block + b > next)) {
        // The block overlaps a free one: it was freed already.
        err_prog(__FILE__, __LINE__, "Internal error (%d)", int(b));
        return -1;
    }
    // A freed block carries no magic any more, so a second free is caught.
    store(block, BlockHeader{0, b});
    if (prev && prev + load<FreeBlock>(prev).size == block) {
        FreeBlock pf = load<FreeBlock>(prev);
        pf.size += b;
        if (next && prev + pf.size == next) {
            FreeBlock nf = load<FreeBlock>(next);
            pf.size += nf.size;
            pf.next = nf.next;
            g.starts.clear(next);
        }
        store(prev, pf);
    } else {
        FreeBlock nb{next, b};
        if (next && block + b == next) {
            FreeBlock nf = load<FreeBlock>(next);
            nb = FreeBlock{nf.next, b + nf.size};
            g.starts.clear(next);
        }
        store(block, nb);
        g.starts.set(block);
        if (prev) store(prev, FreeBlock{block, load<FreeBlock>(prev).size});
        else h.first_free = block;
    }
    h.free_bytes += b;
    set_head(h);
    return 0;
}

int shm_stop() {
    if (!g.arena) {
        g = Region{};
        return 0;
    }
    RegionHeader h = head();
    trc_print("shm", "shm_stop: shared memory used: %d\n", int(h.high_water));
    if (h.free_bytes != h.total) err_prog_warning(__FILE__, __LINE__, "Shared memory leak: %d", int(h.total - h.free_bytes));
    mem_free(g.arena);
    g.starts.release();
    g = Region{};
    return 0;
}

void shm_info(int64_t* total, int64_t* free_bytes) {
    if (!g.arena) {
        if (total) *total = -1;
        if (free_bytes) *free_bytes = -1;
        return;
    }
    RegionLock lock;
    RegionHeader h = head();
    if (total) *total = h.total;
    if (free_bytes) *free_bytes = h.free_bytes;
}

int shm_check() {
    if (!g.arena) return 0;
    RegionLock lock;
    RegionHeader h = head();
    uint64_t sum = 0;
    for (uint32_t cur = h.first_free; cur; cur = load<FreeBlock>(cur).next) {
        FreeBlock fb = load<FreeBlock>(cur);
        if (fb.next && fb.next <= cur) {
            err_prog(__FILE__, __LINE__, "Wrong free list order");
            return -1;
        }
        if (fb.next && cur + fb.size == fb.next) {
            err_prog(__FILE__, __LINE__, "Wrong defragmentation");
            return -1;
        }
        // The index of free block starts names this block and nothing
        // between it and the next one.
        if (g.starts.before(cur + 8) != cur || (fb.next && g.starts.before(fb.next) != cur)) {
            err_prog(__FILE__, __LINE__, "Wrong free block index");
            return -1;
        }
        sum += fb.size;
    }
    if (sum != h.free_bytes) {
        err_prog(__FILE__, __LINE__, "Wrong free byte count (%u, %" PRIu64 ")", h.free_bytes, sum);
        return -1;
    }
    return 0;
}

void shm_print() {
    std::printf("shm_print:\n");
    if (!g.arena) {
        std::printf("\tNo shared memory\n");
        std::fflush(stdout);
        return;
    }
    RegionLock lock;
    for (uint32_t cur = head().first_free; cur; cur = load<FreeBlock>(cur).next)
        std::printf("ADD 0x%08" PRIxPTR " SIZE %d\n", reinterpret_cast<uintptr_t>(g.arena + cur),
                    int(load<FreeBlock>(cur).size));
    std::fflush(stdout);
}
