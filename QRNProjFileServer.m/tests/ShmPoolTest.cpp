// Shared region and pools.
#include "QRNError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSMemPool.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "FaultFs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// Gives each test an arena of 64 KiB with no callback for a full region. The semaphores run in
// single-task mode, so no lock can block the one thread that uses the arena.
class SharedRegion : public ::testing::Test {
protected:
    static constexpr int64_t kSize = 64 * 1024;
    void SetUp() override {
        err_clear();
        // Semaphores come up before the region and go down after it, in the reverse order.
        sem_start(0);
        ASSERT_EQ(shm_start(kSize, nullptr), 0);
    }
    void TearDown() override {
        shm_stop();
        sem_stop();
        err_clear();
    }
    static int64_t free_bytes() {
        int64_t total = 0, free = 0;
        shm_info(&total, &free);
        return free;
    }
    static int64_t total_bytes() {
        int64_t total = 0, free = 0;
        shm_info(&total, &free);
        return total;
    }
};

}  // namespace

TEST_F(SharedRegion, RequestsTakeRoundedBlocks) {
    // 16 bytes of the arena are not available for blocks: 65536 - 16 = 65520.
    EXPECT_EQ(total_bytes(), kSize - 16);
    // A block is the request plus an 8-byte header, rounded up to a multiple of 8. So 1 gives 9
    // and then 16, 9 gives 17 and then 24, and 100 gives 108 and then 112.
    const struct {
        size_t request, block;
    } cases[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}};
    for (const auto& c : cases) {
        int64_t before = free_bytes();
        void* p = shm_alloc(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(before - free_bytes(), int64_t(c.block)) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // Writes every byte asked for, so a block that was too small would damage what follows it
        // and show in the free or in shm_check.
        std::memset(p, 0x5A, c.request);
        EXPECT_EQ(shm_free(p), 0);
        EXPECT_EQ(free_bytes(), before);
    }
    // A request for nothing gives null, and freeing null succeeds, so the pair can be used without
    // a test for null.
    EXPECT_EQ(shm_alloc(0), nullptr);
    EXPECT_EQ(shm_free(nullptr), 0);
    EXPECT_EQ(shm_check(), 0);
}

// Neighbours freed in every order end as one free block the size of the arena.
TEST_F(SharedRegion, NeighboursCoalesceInAnyFreeOrder) {
    // All six orders of three blocks. In {0, 2, 1} the middle one goes last and must join free
    // room on both sides at once.
    const std::vector<std::vector<int>> orders = {{0, 2, 1}, {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& order : orders) {
        void* p[3] = {shm_alloc(40), shm_alloc(40), shm_alloc(40)};
        for (int i : order) {
            ASSERT_EQ(shm_free(p[i]), 0);
            ASSERT_EQ(shm_check(), 0);
        }
        EXPECT_EQ(free_bytes(), total_bytes());
        // One block: the whole free room can be taken at once.
        void* all = shm_alloc(size_t(total_bytes()) - 8);
        ASSERT_NE(all, nullptr);
        // The request of 65520 - 8 bytes and its header fill the arena exactly, so no byte is left
        // over.
        EXPECT_EQ(free_bytes(), 0);
        EXPECT_EQ(shm_free(all), 0);
    }
}

TEST_F(SharedRegion, BadFreesAreReportedAndChangeNothing) {
    void* a = shm_alloc(32);
    void* b = shm_alloc(32);
    ASSERT_NE(b, nullptr);
    const int64_t before = free_bytes();

    uint32_t saved;
    // The header lies in the 8 bytes before the address handed out. Its first four bytes are
    // saved, because block a has to be valid again for the frees further down.
    auto* header = static_cast<char*>(a) - 8;
    std::memcpy(&saved, header, 4);
    uint32_t bad = 0xDEADBEEE;
    std::memcpy(header, &bad, 4);
    EXPECT_EQ(shm_free(a), -1);
    EXPECT_NE(err_format_pending().find("Shared memory block header corrupted (0xdeadbeee)"), std::string::npos)
        << err_format_pending();
    // The refused free must not have given the block back in part.
    EXPECT_EQ(free_bytes(), before);
    std::memcpy(header, &saved, 4);
    err_clear();

    // An address on the stack, which lies outside the arena.
    int outside = 0;
    EXPECT_EQ(shm_free(&outside), -1);
    EXPECT_NE(err_format_pending().find("Wrong address"), std::string::npos);
    err_clear();

    // A second free is caught, also when the block joined its free neighbour.
    EXPECT_EQ(shm_free(b), 0);
    EXPECT_EQ(shm_free(b), -1);
    EXPECT_EQ(shm_free(a), 0);
    EXPECT_EQ(shm_free(a), -1);
    // Had a refused second free been counted, the free bytes would now exceed the total.
    EXPECT_EQ(free_bytes(), total_bytes());
    EXPECT_EQ(shm_check(), 0);
}

TEST_F(SharedRegion, RandomAllocFreeKeepsTheListSound) {
    // The fixed seed makes a failing run repeat step by step.
    std::mt19937 rng(1234);
    // Address to requested size and fill byte, for each block not yet freed.
    std::map<char*, std::pair<size_t, unsigned char>> live;
    int64_t used = 0;
    for (int step = 0; step < 4000; ++step) {
        // An empty map must lead to an allocation, since the other branch takes a remainder by
        // live.size(). At 55 in 100, allocations outnumber frees, so the arena tends to fill up.
        bool alloc = live.empty() || rng() % 100 < 55;
        if (alloc) {
            // From 1 to 600. Zero is left out because it gives null, which would be mistaken for a
            // full arena.
            size_t n = 1 + rng() % 600;
            auto* p = static_cast<char*>(shm_alloc(n));
            if (!p) {
                err_clear();  // full: free something next
                continue;
            }
            unsigned char fill = static_cast<unsigned char>(rng());
            std::memset(p, fill, n);
            live[p] = {n, fill};
            used += int64_t(shm_block_size(n));
        } else {
            auto it = live.begin();
            std::advance(it, long(rng() % live.size()));
            auto [n, fill] = it->second;
            // A changed byte means that another block or a header was written over this one.
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<unsigned char>(it->first[i]), fill);
            ASSERT_EQ(shm_free(it->first), 0);
            used -= int64_t(shm_block_size(n));
            live.erase(it);
        }
        ASSERT_EQ(shm_check(), 0) << err_format_pending();
        // A block may be a few bytes larger than asked when a remnant was absorbed.
        ASSERT_LE(used, total_bytes() - free_bytes());
    }
    for (auto& [p, v] : live) ASSERT_EQ(shm_free(p), 0);
    // Equal here, though only bounded during the run: bytes absorbed into larger blocks come back
    // with them.
    EXPECT_EQ(free_bytes(), total_bytes());
}

// A free finds the free blocks on either side however far they lie: blocks
// of a few bytes to a few MiB in a 16 MiB arena, freed in random order, some
// next to free room and some megabytes from any, coalesce into one block.
TEST(SharedRegionFarApart, FreesFindTheirNeighboursAtAnyDistance) {
    err_clear();
    sem_start(0);
    ASSERT_EQ(shm_start(int64_t(16) << 20, nullptr), 0);
    std::mt19937 rng(76);
    std::vector<void*> blocks;
    // One round takes about 5.3 MiB and two about 10.7, so all the requests fit into the 16 MiB.
    // Small sizes stand between the large ones to put free blocks far apart.
    const size_t sizes[] = {24, 3 << 20, 200, 40 << 10, 8, 2 << 20, 72, 300 << 10};
    for (int round = 0; round < 2; ++round)
        for (size_t n : sizes) {
            void* p = shm_alloc(n);
            ASSERT_NE(p, nullptr) << n;
            blocks.push_back(p);
        }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (void* p : blocks) {
        ASSERT_EQ(shm_free(p), 0) << err_format_pending();
        // Checked after each free, so a failure points to the free that broke the list.
        ASSERT_EQ(shm_check(), 0) << err_format_pending();
    }
    int64_t total = 0, free = 0;
    shm_info(&total, &free);
    EXPECT_EQ(free, total);
    void* all = shm_alloc(size_t(total) - 8);
    EXPECT_NE(all, nullptr) << "one free block";
    EXPECT_EQ(shm_free(all), 0);
    shm_stop();
    sem_stop();
    err_clear();
}

TEST_F(SharedRegion, ExhaustionCallsBackThenReportsNoRoom) {
    // Static because the callback captures nothing and can reach only variables that outlive the
    // call.
    static void* reserve = nullptr;
    static int calls = 0;
    // SetUp started the region without a callback, so it is started anew with one.
    shm_stop();
    // The callback frees a reserve once, which lets one request through.
    ASSERT_EQ(shm_start(kSize,
                        [] {
                            ++calls;
                            if (!reserve) return 0;
                            shm_free(reserve);
                            reserve = nullptr;
                            return 1;
                        }),
              0);
    // The reserve takes a block of 1008 bytes and big all the rest. The request for 500 needs 512,
    // finds them only once the callback has freed the reserve, and leaves 496, too few for the
    // next one.
    reserve = shm_alloc(1000);
    void* big = shm_alloc(size_t(free_bytes()) - 8);
    ASSERT_NE(big, nullptr);
    void* p = shm_alloc(500);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(shm_alloc(500), nullptr);
    // The callback ran again but had nothing to free. Its 0 ends the attempt, where its 1 had the
    // request tried again.
    EXPECT_EQ(calls, 2);
    EXPECT_NE(err_format_pending().find("The shared region is full."), std::string::npos) << err_format_pending();
    err_clear();
    shm_free(p);
    shm_free(big);
}

TEST_F(SharedRegion, InjectedAllocationFailureIsReported) {
    testing_support::FaultInjector faults;
    // The arena has room, so only the injected failure can refuse the request. It hits the first
    // allocation alone, and the second passes with the hook still in place.
    faults.fail_nth(pfs_io::Op::alloc, 1, ENOMEM);
    testing_support::ScopedIoHook hook{&faults};
    EXPECT_EQ(shm_alloc(10), nullptr);
    EXPECT_NE(err_format_pending().find("The shared region is full."), std::string::npos);
    err_clear();
    void* p = shm_alloc(10);
    EXPECT_NE(p, nullptr);
    shm_free(p);
}

TEST_F(SharedRegion, StopReportsLeaksButNotWithoutArena) {
    void* p = shm_alloc(20);
    ASSERT_NE(p, nullptr);
    shm_stop();
    // The leak is given in block bytes: 20 and the header make 28, rounded up to 32.
    EXPECT_NE(err_format_pending().find("Shared memory leak: 32"), std::string::npos) << err_format_pending();
    err_clear();

    // Size 0 starts without an arena. shm_info then has no figures to give and sets both to -1.
    ASSERT_EQ(shm_start(0, nullptr), 0);
    int64_t total = 0, free = 0;
    shm_info(&total, &free);
    EXPECT_EQ(total, -1);
    EXPECT_EQ(free, -1);
    void* q = shm_alloc(20);  // straight from mem_alloc
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(shm_free(q), 0);
    shm_stop();
    EXPECT_EQ(err_pending_count(), 0);
}

TEST(MemPool, ItemSizesAndChunks) {
    pool_start();
    // An item has at least 8 bytes, while 12 stays 12. A chunk holds 4072 bytes of items: 509 of 8
    // or 339 of 12, and a larger item has a chunk to itself.
    const struct {
        int request;
        size_t item, per_chunk;
    } cases[] = {{5, 8, 509}, {1, 8, 509}, {8, 8, 509}, {12, 12, 339}, {4072, 4072, 1}, {5000, 5000, 1}};
    for (const auto& c : cases) {
        pool_desc* pool = pool_create(c.request);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool_item_size(pool), c.item) << c.request;
        EXPECT_EQ(pool_items_per_chunk(pool), c.per_chunk) << c.request;
        // Items of two chunks are distinct and do not overlap.
        std::set<char*> items;
        // One item more than a chunk holds, which forces a second chunk.
        for (size_t i = 0; i < c.per_chunk + 1; ++i) {
            auto* it = static_cast<char*>(pool_alloc(pool));
            ASSERT_NE(it, nullptr);
            std::memset(it, int(i), c.item);
            items.insert(it);
        }
        EXPECT_EQ(items.size(), c.per_chunk + 1);
        // The set is ordered by address, so comparing each item with the next one is enough to
        // find an overlap.
        for (auto a = items.begin(), b = std::next(a); b != items.end(); ++a, ++b)
            if (*b - *a < std::ptrdiff_t(c.item)) ADD_FAILURE() << "items overlap";
        char* last = *items.begin();
        pool_free(pool, last);
        EXPECT_EQ(pool_alloc(pool), last);  // the freed item comes back first
        // Deletes the pool with its items still handed out. They need not be freed one by one.
        pool_delete(pool);
    }
    pool_stop();
}

TEST(MemPool, RefusesBadSizesAndRunsOutOfDescriptors) {
    err_clear();
    pool_start();
    EXPECT_EQ(pool_create(0), nullptr);
    EXPECT_NE(err_format_pending().find("Wrong pool size 0"), std::string::npos);
    err_clear();
    std::vector<pool_desc*> pools;
    for (int i = 0; i < POOL_DESCRIPTORS; ++i) {
        pools.push_back(pool_create(16));
        ASSERT_NE(pools.back(), nullptr) << i;
        // Each pool takes an item and with it a chunk, so that pool_stop has memory to free for
        // all of them.
        ASSERT_NE(pool_alloc(pools.back()), nullptr);
    }
    EXPECT_EQ(pool_create(16), nullptr);
    EXPECT_NE(err_format_pending().find("No more pool descriptor"), std::string::npos);
    err_clear();
    pool_delete(pools[7]);
    EXPECT_NE(pool_create(16), nullptr);  // a deleted descriptor is free again
    pool_stop();                          // frees every chunk (ASan checks)
}

TEST(MemPool, FailedChunkAllocationGivesNull) {
    err_clear();
    pool_start();
    // Created before the hook is set. The chunk comes with the first pool_alloc, and that is the
    // allocation which fails.
    pool_desc* pool = pool_create(64);
    testing_support::FaultInjector faults;
    faults.fail_nth(pfs_io::Op::alloc, 1, ENOMEM);
    {
        testing_support::ScopedIoHook hook{&faults};
        EXPECT_EQ(pool_alloc(pool), nullptr);
    }
    // The failure leaves the pool usable, and the next call gets its chunk.
    EXPECT_NE(pool_alloc(pool), nullptr);
    pool_stop();
    err_clear();
}
