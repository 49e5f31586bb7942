// Page memory and page cache.
#include "QRNError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSPageCache.h"
#include "QRNPFSPageMem.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "FaultFs.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using testing_support::FaultInjector;
using testing_support::ScopedIoHook;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Fixture that brings up the error state, semaphores, shared region and page cache in that order
// and takes them down in reverse. A test makes its file with make_file, opens it with pc_open,
// pins pages with pc_get, announces changes with pc_modify, unpins with pc_release and checks
// counters or the bytes on the disk. The page number written into each page lets a test tell which
// page a frame really holds.
class PageCache : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so the stop
    // calls there also run after a partial start.
    void SetUp() override {
        err_clear();
        sem_start(0);
        ASSERT_EQ(shm_start(16 << 20, nullptr), 0);
        ASSERT_EQ(pc_start(), 0);
    }
    void TearDown() override {
        pc_stop();
        // The region is measured between pc_stop and shm_stop: before the first the cache may
        // still hold its own records, and after the second there is no region left to ask. Equal
        // totals mean that everything allocated was given back.
        int64_t total = 0, free = 0;
        shm_info(&total, &free);
        EXPECT_EQ(total, free) << "records of the shared region left allocated";
        shm_stop();
        sem_stop();
        err_clear();
    }
    // A file of `pages` pages, page p filled with the byte p & 0xFF and its number at offset 0.
    std::string make_file(const std::string& name, int pages, int64_t extra = 0) {
        std::string path = dir.file(name);
        // The extra bytes follow the last whole page and stay zero. With 0 pages and no extra the
        // string is empty and the loop does nothing, which gives an empty file.
        std::string data(size_t(pages) * PC_PAGE_SIZE + size_t(extra), '\0');
        for (int p = 0; p < pages; ++p) {
            std::memset(&data[size_t(p) * PC_PAGE_SIZE], p & 0xFF, PC_PAGE_SIZE);
            // The fill byte repeats every 256 pages, so page 1500 is filled with 220 just as page
            // 220 is; the number at offset 0 tells them apart. Tests that change a page and check
            // its tag later write past these four bytes.
            std::memcpy(&data[size_t(p) * PC_PAGE_SIZE], &p, sizeof p);
        }
        dir.write(name, data);
        return path;
    }
    static int page_tag(const void* frame) {
        int v;
        // Copies the number out instead of casting the frame to int*, so no alignment or aliasing
        // rule is at stake.
        std::memcpy(&v, frame, sizeof v);
        return v;
    }
    static std::string errors() { return err_format_pending(); }

    TempDir dir;
};

// Shared between count_callback and the tests that install it. They keep their values from one
// test to the next, so a test sets the counter and the result before it relies on them.
int g_callback_calls = 0;
int g_callback_result = 0;
std::vector<unsigned char> g_before;
// Counts its calls, keeps the first 8 bytes of the frame as they are at that moment, and hands
// back g_callback_result, so a test can refuse a change with -1. The user pointer must be the
// address of the counter; a file that gets this callback therefore has to be opened with that
// pointer.
int count_callback(int page, void* frame, void* user) {
    ++g_callback_calls;
    EXPECT_EQ(user, &g_callback_calls);
    g_before.assign(static_cast<unsigned char*>(frame), static_cast<unsigned char*>(frame) + 8);
    (void)page;
    return g_callback_result;
}

// The listed edge cases of the page cache, one row each, on a fresh file.
TEST_F(PageCache, EdgeCases) {
    struct Case {
        const char* name;
        // An ASSERT that fails inside a row returns from that lambda alone; the loop below still
        // closes the file and goes on to the next row.
        std::function<void(pc_file*, const std::string& path)> run;
    };
    const Case cases[] = {
        {"a file of 300 000 bytes is cut to 262 144 bytes (64 pages)",
         [](pc_file* f, const std::string& path) {
             // 300000 bytes hold one whole block of 262144, and 262144 / 4096 gives 64 pages; the
             // last 37856 bytes are dropped by the open.
             EXPECT_EQ(pc_pages(f), 64);
             EXPECT_EQ(fs::file_size(path), 262144u);
         }},
        {"a fresh page beyond the end is zeroed and cannot be written until the file grows",
         [](pc_file* f, const std::string&) {
             // The file has pages 0 to 63, so 64 is the first one past its end. The last argument
             // asks for a fresh page, which needs no read; with 0 the same request would fail.
             auto* frame = static_cast<unsigned char*>(pc_get(f, 64, 1));
             ASSERT_NE(frame, nullptr);
             EXPECT_EQ(std::count(frame, frame + PC_PAGE_SIZE, 0), PC_PAGE_SIZE);
             ASSERT_EQ(pc_modify(f, 64), 0);
             pc_release(f, 64);
             EXPECT_EQ(pc_flush(f), -1);
             EXPECT_NE(errors().find("File is too small"), std::string::npos);
             err_clear();
             // The refused page stayed modified, so growing the file from 64 to 128 pages is
             // enough for the next flush to write it.
             ASSERT_EQ(pc_extend(f), 0);
             EXPECT_EQ(pc_flush(f), 0);
         }},
        {"with 1024 clean pages pinned another page fails; modified pages stay until a flush",
         [](pc_file* f, const std::string&) {
             while (pc_pages(f) < 1100) ASSERT_EQ(pc_extend(f), 0);
             // The file has grown in steps of 64 pages to 1152, so page 1090 exists and its
             // refusal below can come only from the cache. Page 0 is modified and does not count
             // towards the clean limit, which is why pages 1 to 1024 still fit.
             ASSERT_NE(pc_get(f, 0, 0), nullptr);
             ASSERT_EQ(pc_modify(f, 0), 0);
             for (int p = 1; p <= PC_MAX_CLEAN; ++p) ASSERT_NE(pc_get(f, p, 0), nullptr);
             EXPECT_EQ(pc_get(f, 1090, 0), nullptr);
             EXPECT_NE(errors().find("No more unused page"), std::string::npos);
             err_clear();
             for (int p = 0; p <= PC_MAX_CLEAN; ++p) pc_release(f, p);
             // Each of these 75 pages needs the place of another one. The count of one modified
             // page afterwards shows that page 0 was passed over as a victim.
             for (int p = 1025; p < 1100; ++p) {
                 ASSERT_NE(pc_get(f, p, 0), nullptr);
                 pc_release(f, p);
             }
             EXPECT_EQ(pc_get_counts(f).modified, 1);
         }},
        {"a second pc_modify does not call the change callback again until a flush",
         [](pc_file* f, const std::string&) {
             g_callback_calls = 0;
             g_callback_result = 0;
             pc_set_callback(f, count_callback);
             ASSERT_NE(pc_get(f, 2, 0), nullptr);
             ASSERT_EQ(pc_modify(f, 2), 0);
             ASSERT_EQ(pc_modify(f, 2), 0);
             EXPECT_EQ(g_callback_calls, 1);
             pc_release(f, 2);
             // The flush turns page 2 clean again, so the next pc_modify is a new change from
             // clean to modified and brings the second call.
             ASSERT_EQ(pc_flush(f), 0);
             ASSERT_NE(pc_get(f, 2, 0), nullptr);
             ASSERT_EQ(pc_modify(f, 2), 0);
             EXPECT_EQ(g_callback_calls, 2);
             pc_release(f, 2);
             pc_set_callback(f, nullptr);
         }},
        {"pc_truncate to a larger size does nothing and succeeds",
         [](pc_file* f, const std::string& path) {
             EXPECT_EQ(pc_truncate(f, 128 * PC_PAGE_SIZE), 0);
             EXPECT_EQ(pc_pages(f), 64);
             EXPECT_EQ(fs::file_size(path), 262144u);
         }},
        {"pc_discard keeps clean pages above the limit cached",
         [](pc_file* f, const std::string&) {
             for (int p = 10; p < 20; ++p) {
                 ASSERT_NE(pc_get(f, p, 0), nullptr);
                 // Odd pages 11 to 19 are modified and the five even ones stay clean. The discard
                 // from page 10 covers all ten but drops just the modified ones, hence the count
                 // of 5.
                 if (p % 2) {
                     ASSERT_EQ(pc_modify(f, p), 0);
                 }
                 pc_release(f, p);
             }
             pc_discard(f, 10);
             const pc_counts c = pc_get_counts(f);
             EXPECT_EQ(c.modified, 0);
             EXPECT_EQ(c.clean, 5);
             // The read counter is taken before page 12 is asked for again; an unchanged value
             // proves that the page came from the cache.
             const int64_t reads = c.reads;
             ASSERT_NE(pc_get(f, 12, 0), nullptr);
             pc_release(f, 12);
             EXPECT_EQ(pc_get_counts(f).reads, reads);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row because rows cut or grow the file. The user pointer is given
        // at the open since pc_set_callback, used by one row, takes just the function.
        const std::string path = dir.write("edge", std::string(300000, 'e'));
        pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, &g_callback_calls);
        ASSERT_NE(f, nullptr);
        c.run(f, path);
        EXPECT_EQ(pc_close(f), 0) << errors();
        // Several rows search the pending messages for a text, so nothing a row leaves behind may
        // reach the next one.
        err_clear();
    }
}

TEST_F(PageCache, OpenCutsWritableFilesToWholeGrowthBlocksOnly) {
    struct Case {
        int64_t length;
        int read_only;
        // The length and page count expected for a writable file are rounded down to whole growth
        // blocks, so 100 bytes become none. A read-only file counts whole pages instead: 300000 /
        // 4096 is 73 and a part, and the part is not counted.
        int64_t length_after;
        int pages;
    } cases[] = {
        {300000, 0, 262144, 64},   // cut to the largest multiple of 256 KB
        {300000, 1, 300000, 73},   // read-only: the file is left as it is
        {262144, 0, 262144, 64},
        {100, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The name carries both values because the length 300000 appears twice, and each row
        // should start with its own untouched file.
        std::string path = dir.write("f" + std::to_string(c.length) + "_" + std::to_string(c.read_only),
                                     std::string(size_t(c.length), 'x'));
        pc_file* f = pc_open(path.c_str(), c.read_only, 0, nullptr, nullptr);
        ASSERT_NE(f, nullptr) << errors();
        EXPECT_EQ(pc_pages(f), c.pages);
        EXPECT_EQ(pc_close(f), 0);
        EXPECT_EQ(int64_t(fs::file_size(path)), c.length_after) << c.length << " " << c.read_only;
    }
}

TEST_F(PageCache, OpenFailuresAndSecondWriterAreRefused) {
    // Without the create flag a missing file is an error that names the path, not a reason to make
    // an empty file.
    EXPECT_EQ(pc_open(dir.file("missing").c_str(), 0, 0, nullptr, nullptr), nullptr);
    EXPECT_NE(errors().find("missing"), std::string::npos);
    err_clear();

    std::string path = make_file("data", 64);
    pc_file* writer = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(writer, nullptr);
    // Both handles belong to this one process, so the exclusion has to work between two opens and
    // not just between processes. Classic fcntl record locks, which belong to the process, would
    // let the second open through.
    EXPECT_EQ(pc_open(path.c_str(), 0, 0, nullptr, nullptr), nullptr) << "a second writer must be refused";
    err_clear();
    // A create is refused too, and the held file keeps its contents.
    EXPECT_EQ(pc_open(path.c_str(), 0, 1, nullptr, nullptr), nullptr) << "a create beside a writer must be refused";
    EXPECT_NE(errors().find("Another process holds the file open."), std::string::npos) << errors();
    err_clear();
    // A create empties the file, so it must win the exclusion before it cuts anything. The
    // unchanged length shows that the refused create did no harm to the writer's data.
    EXPECT_EQ(fs::file_size(path), uint64_t(64) * PC_PAGE_SIZE);
    pc_file* reader = pc_open(path.c_str(), 1, 0, nullptr, nullptr);
    ASSERT_NE(reader, nullptr) << "readers are allowed beside the writer";
    EXPECT_EQ(pc_close(reader), 0);
    EXPECT_EQ(pc_close(writer), 0);

    pc_file* created = pc_open(path.c_str(), 0, 1, nullptr, nullptr);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(pc_pages(created), 0) << "create empties an existing file";
    EXPECT_EQ(pc_close(created), 0);
}

TEST_F(PageCache, FreshPageBeyondTheEndIsZeroAndCannotBeWrittenUntilExtended) {
    std::string path = make_file("data", 0);
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    auto* frame = static_cast<unsigned char*>(pc_get(f, 3, 1));
    ASSERT_NE(frame, nullptr);
    for (int i = 0; i < PC_PAGE_SIZE; ++i) ASSERT_EQ(frame[i], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame) % PC_PAGE_SIZE, 0u) << "frames are page aligned";
    // The change is announced before the frame is written and while the page is pinned. Releasing
    // it afterwards does not lose the data: a modified page stays in the cache until it is flushed
    // or discarded.
    ASSERT_EQ(pc_modify(f, 3), 0);
    std::memset(frame, 0xAB, PC_PAGE_SIZE);
    ASSERT_EQ(pc_release(f, 3), 0);
    EXPECT_EQ(pc_flush(f), -1);
    EXPECT_NE(errors().find("File is too small"), std::string::npos);
    err_clear();
    EXPECT_EQ(pc_get_counts(f).modified, 1) << "the page is still to be written";

    ASSERT_EQ(pc_extend(f), 0);
    EXPECT_EQ(pc_pages(f), 64);
    EXPECT_EQ(pc_flush(f), 0);
    EXPECT_EQ(pc_close(f), 0);
    std::string bytes = testing_support::read_file(path);
    // One extension takes the empty file to a full growth block of 64 pages. Page 3 lies at bytes
    // 12288 to 16383 and holds the pattern, while page 0, which was not touched, reads as zeros.
    ASSERT_EQ(bytes.size(), size_t(PC_GROWTH));
    EXPECT_EQ(bytes.substr(3 * PC_PAGE_SIZE, PC_PAGE_SIZE), std::string(PC_PAGE_SIZE, '\xAB'));
    EXPECT_EQ(bytes.substr(0, PC_PAGE_SIZE), std::string(PC_PAGE_SIZE, '\0'));
}

TEST_F(PageCache, CacheLimitPinningAndModifiedPagesStayUntilFlushed) {
    std::string path = make_file("data", 2048);
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // 1024 clean pages, all pinned: no page is left for another one.
    for (int p = 0; p < PC_MAX_CLEAN; ++p) ASSERT_NE(pc_get(f, p, 0), nullptr) << p;
    EXPECT_EQ(pc_get(f, 1500, 0), nullptr);
    EXPECT_NE(errors().find("No more unused page"), std::string::npos);
    err_clear();
    // Modify pages 0-9, unpin everything; the modified ones never become victims.
    for (int p = 0; p < 10; ++p) {
        ASSERT_EQ(pc_modify(f, p), 0);
        // This pc_get adds a second pin to a page that is still pinned from the first loop, and
        // the release below takes back just that one. The last pin goes in the loop after this
        // one, so pins are counted per page.
        std::memset(static_cast<char*>(pc_get(f, p, 0)) + 100, 0x5A, 10);
        pc_release(f, p);
    }
    for (int p = 0; p < PC_MAX_CLEAN; ++p) ASSERT_EQ(pc_release(f, p), 0);
    // These 1024 pages push out the clean ones. The tag check makes sure that a reused frame holds
    // the new page and not its former content.
    for (int p = 1024; p < 2048; ++p) {
        void* frame = pc_get(f, p, 0);
        ASSERT_NE(frame, nullptr) << p;
        EXPECT_EQ(page_tag(frame), p);
        pc_release(f, p);
    }
    pc_counts c = pc_get_counts(f);
    EXPECT_EQ(c.modified, 10);
    EXPECT_LE(c.clean, PC_MAX_CLEAN);
    for (int p = 0; p < 10; ++p) {
        auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
        EXPECT_EQ(frame[100], 0x5A) << "a modified page was replaced before the flush";
        pc_release(f, p);
    }
    EXPECT_EQ(c.max_modified, 10);
    // The ten pages have not been flushed so far, so it is this close that writes them; the byte
    // read from page 9 below depends on it.
    EXPECT_EQ(pc_close(f), 0);
    std::string bytes = testing_support::read_file(path);
    EXPECT_EQ(uint8_t(bytes[9 * PC_PAGE_SIZE + 100]), 0x5A);
}

// The victim is the least recently used page that is clean and unpinned, also
// for pages that became clean by a flush.
TEST_F(PageCache, VictimIsTheLeastRecentlyUsedCleanUnpinnedPage) {
    std::string path = make_file("data", 2048);
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    auto touch = [&](int p) {
        ASSERT_NE(pc_get(f, p, 0), nullptr) << p;
        ASSERT_EQ(pc_release(f, p), 0);
    };
    // Fills the cache to its limit, leaving page 0 as the oldest and page 1023 as the newest.
    for (int p = 0; p < PC_MAX_CLEAN; ++p) touch(p);
    ASSERT_NE(pc_get(f, 0, 0), nullptr);
    ASSERT_EQ(pc_modify(f, 0), 0);
    ASSERT_EQ(pc_release(f, 0), 0);
    // Page 1 is fetched before page 2 is touched but released after it, and it ends up newer than
    // page 2. The place in the order thus follows the release, not the fetch.
    ASSERT_NE(pc_get(f, 1, 0), nullptr);  // stays pinned
    touch(2);
    ASSERT_EQ(pc_release(f, 1), 0);
    // Least recently used first: 3, 4, ..., 1023, 0, 2, 1.
    ASSERT_EQ(pc_flush(f), 0);
    // The flush made page 0 clean, so there are 1024 clean pages and each new page needs a victim:
    // 2000 takes the place of 3, and 2001 that of 4.
    touch(2000);
    touch(2001);
    const int64_t reads = pc_get_counts(f).reads;
    // These five pages must all be hits. Page 5 would have been the next victim, and pages 0, 1
    // and 2 would be gone if their later use had not moved them back.
    for (int p : {0, 1, 2, 5, 1023}) touch(p);
    EXPECT_EQ(pc_get_counts(f).reads, reads) << "pages 3 and 4 were the victims";
    touch(3);
    EXPECT_EQ(pc_get_counts(f).reads, reads + 1);
    EXPECT_EQ(pc_close(f), 0);
}

TEST_F(PageCache, ChangeCallbackGetsTheBeforeImageOncePerCleanToModified) {
    std::string path = make_file("data", 64);
    pc_file* f = pc_open(path.c_str(), 0, 0, count_callback, &g_callback_calls);
    ASSERT_NE(f, nullptr);
    g_callback_calls = 0;
    // With -1 the callback refuses the change, so pc_modify fails and the page stays clean. The
    // refused try counts as a call, which is why the accepted one brings the counter to 2.
    g_callback_result = -1;
    auto* frame = static_cast<unsigned char*>(pc_get(f, 7, 0));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(pc_modify(f, 7), -1) << "a refused change leaves the page clean";
    EXPECT_EQ(pc_get_counts(f).modified, 0);
    g_callback_result = 0;
    ASSERT_EQ(pc_modify(f, 7), 0);
    EXPECT_EQ(g_callback_calls, 2);
    EXPECT_EQ(g_before[0], 7);
    // Written after pc_modify, so the callback saw the 7 from the file. After the flush the next
    // callback sees 0xEE, because the before image is the content of the last clean state.
    frame[0] = 0xEE;
    EXPECT_EQ(pc_modify(f, 7), 0);
    EXPECT_EQ(g_callback_calls, 2) << "already modified: no second call";
    pc_release(f, 7);
    ASSERT_EQ(pc_flush(f), 0);
    frame = static_cast<unsigned char*>(pc_get(f, 7, 0));
    ASSERT_EQ(pc_modify(f, 7), 0);
    EXPECT_EQ(g_callback_calls, 3) << "clean again after the flush";
    EXPECT_EQ(g_before[0], 0xEE);
    pc_release(f, 7);
    pc_set_callback(f, nullptr);
    EXPECT_EQ(pc_close(f), 0);

    // The file is opened again inside the argument, so f is the new handle from here on. Its cache
    // is empty, and page 5 was not fetched through it, so both calls fail.
    EXPECT_EQ(pc_release(f = pc_open(path.c_str(), 1, 0, nullptr, nullptr), 5), -1);
    EXPECT_EQ(pc_modify(f, 5), -1);
    EXPECT_NE(errors().find("Unknown page (5)"), std::string::npos);
    EXPECT_EQ(pc_close(f), 0);
}

TEST_F(PageCache, TruncateAndDiscard) {
    std::string path = make_file("data", 64);
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // 100 bytes are not a whole number of pages. A whole growth block is not demanded, as the cut
    // to 8 pages at the end of this test succeeds.
    EXPECT_EQ(pc_truncate(f, 100), -1);
    EXPECT_NE(errors().find("Wrong file size: 100"), std::string::npos);
    err_clear();
    EXPECT_EQ(pc_truncate(f, 64 * PC_PAGE_SIZE), 0);
    EXPECT_EQ(pc_truncate(f, 1 << 30), 0) << "a larger size does nothing";
    EXPECT_EQ(int64_t(fs::file_size(path)), 64 * PC_PAGE_SIZE);

    // Clean pages 0-29 and modified pages 30-39: discarding from 20 forgets only the modified ones.
    for (int p = 0; p < 40; ++p) {
        auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
        if (p >= 30) {
            ASSERT_EQ(pc_modify(f, p), 0);
            frame[8] = 0xCC;
        }
        pc_release(f, p);
    }
    // Page 20 is the start of the range, yet the clean pages 20 to 29 survive with 0 to 19, which
    // makes 30. The ten modified pages 30 to 39 lose their changes.
    pc_discard(f, 20);
    pc_counts c = pc_get_counts(f);
    EXPECT_EQ(c.modified, 0);
    EXPECT_EQ(c.clean, 30);
    int64_t reads = c.reads;
    pc_release(f, 25), pc_get(f, 25, 0);
    EXPECT_EQ(pc_get_counts(f).reads, reads) << "clean pages stay cached";
    pc_release(f, 25);
    // The changed byte was 0xCC in the cache; 35 is the fill byte from the file, so the page was
    // fetched from there again.
    auto* frame = static_cast<unsigned char*>(pc_get(f, 35, 0));
    EXPECT_EQ(frame[8], 35) << "a discarded page is read again as it is on the disk";
    pc_release(f, 35);

    EXPECT_EQ(pc_truncate(f, 8 * PC_PAGE_SIZE), 0);
    EXPECT_EQ(pc_pages(f), 8);
    EXPECT_EQ(pc_close(f), 0);
    // The close does not round the length back to a growth block. Opening such a file for writing
    // again would cut its 8 pages to none, since they are less than one block.
    EXPECT_EQ(int64_t(fs::file_size(path)), 8 * PC_PAGE_SIZE);
}

// Flushes write, then sync; pages are clean only after the sync.
TEST_F(PageCache, FlushSyncsAndAFailedSyncPutsTheFileOutOfOrder) {
    std::string path = make_file("data", 64);
    FaultInjector faults;
    ScopedIoHook hook({&faults});
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pc_flush(f), 0);
    EXPECT_EQ(faults.calls(pfs_io::Op::sync), 0) << "nothing to write, nothing to sync";

    auto change = [&](int p, unsigned char v) {
        // The order matters: pc_modify needs the page in the cache and has to come before the byte
        // changes, and the pin keeps the frame in place until the release.
        auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(pc_modify(f, p), 0);
        frame[16] = v;
        pc_release(f, p);
    };
    // Adjacent pages go out in one gathered write, others in one write per run.
    change(2, 0x22);
    change(1, 0x11);
    change(9, 0x99);
    ASSERT_EQ(pc_flush(f), 0);
    // The pages were changed in the order 2, 1, 9 but are written in page order: 1 and 2 in one
    // write, 9 in another, then a single sync for both.
    EXPECT_EQ(faults.calls(pfs_io::Op::write), 2);
    EXPECT_EQ(faults.calls(pfs_io::Op::sync), 1);
    {
        std::string bytes = testing_support::read_file(path);
        EXPECT_EQ(uint8_t(bytes[1 * PC_PAGE_SIZE + 16]), 0x11);
        EXPECT_EQ(uint8_t(bytes[2 * PC_PAGE_SIZE + 16]), 0x22);
        EXPECT_EQ(uint8_t(bytes[9 * PC_PAGE_SIZE + 16]), 0x99);
        EXPECT_EQ(uint8_t(bytes[3 * PC_PAGE_SIZE + 16]), 3) << "a page between runs is not written";
    }

    // A failed write: nothing is clean yet, and a later flush writes it all.
    change(3, 0x33);
    change(6, 0x44);
    // Pages 3 and 6 are not adjacent and need two writes, of which the second fails. Page 3 has
    // been written by then but not synced, so it counts as modified along with page 6.
    faults.fail_nth(pfs_io::Op::write, 2, ENOSPC);
    EXPECT_EQ(pc_flush(f), -1);
    EXPECT_EQ(pc_get_counts(f).modified, 2);
    err_clear();
    ASSERT_EQ(pc_flush(f), 0);
    EXPECT_EQ(pc_get_counts(f).modified, 0);

    // A failed sync: the pages stay modified, and the file takes no more flushes.
    change(5, 0x55);
    // After a failed sync the system may regard the lost pages as written, and a repeated sync
    // could then succeed without the data being on the disk. That is why the failure is final for
    // this open file and nothing is written or synced again.
    faults.fail_nth(pfs_io::Op::sync, 1, EIO);
    EXPECT_EQ(pc_flush(f), -1);
    EXPECT_TRUE(pc_get_counts(f).sync_failed);
    EXPECT_EQ(pc_get_counts(f).modified, 1);
    err_clear();
    const int writes = faults.calls(pfs_io::Op::write);
    EXPECT_EQ(pc_flush(f), -1);
    EXPECT_EQ(pc_close(f), -1) << "closed without writing";
    EXPECT_EQ(faults.calls(pfs_io::Op::write), writes);
    err_clear();
    std::string bytes = testing_support::read_file(path);
    // Page 6 was written and synced by the flush that succeeded before the failure, so it is in
    // the file whatever happened later.
    EXPECT_EQ(uint8_t(bytes[6 * PC_PAGE_SIZE + 16]), 0x44);
}

// A close lets go of the file whatever its flush did; a failed two-step sync
// puts the file out of order as a failed flush does.
TEST_F(PageCache, CloseLetsGoOfTheFileAfterAFailedSync) {
    std::string path = make_file("data", 64);
    FaultInjector faults;
    ScopedIoHook hook({&faults});
    auto change = [&](pc_file* f, int p) {
        auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(pc_modify(f, p), 0);
        // Flips bits instead of setting a value, so the byte differs from what the page held
        // before, whichever block calls this.
        frame[16] ^= 0x5A;
        pc_release(f, p);
    };
    {
        SCOPED_TRACE("the close's own sync fails");
        pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        change(f, 3);
        faults.fail_nth(pfs_io::Op::sync, 1, EIO);
        EXPECT_EQ(pc_close(f), -1);
        EXPECT_NE(errors().find("data"), std::string::npos);
        err_clear();
    }
    {
        SCOPED_TRACE("pc_sync fails");
        // Opening for writing succeeds only if the failed close gave up its hold on the file. The
        // failed sync is remembered by the open file, not by the path, so this handle starts in
        // order.
        pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
        ASSERT_NE(f, nullptr) << "the failed close kept the file locked: " << errors();
        change(f, 4);
        int64_t gen = 0;
        // pc_write and pc_sync are the two halves of a flush. The write succeeds here, so the
        // failure that follows belongs to the sync alone.
        ASSERT_EQ(pc_write(f, &gen), 0);
        faults.fail_nth(pfs_io::Op::sync, 1, EIO);
        EXPECT_EQ(pc_sync(f), -1);
        EXPECT_TRUE(pc_get_counts(f).sync_failed);
        err_clear();
        change(f, 5);
        EXPECT_EQ(pc_write(f, &gen), -1) << "no write after a failed sync";
        // The counters are taken after the refused pc_write, so that the comparison below covers
        // what the close does and nothing else.
        const int syncs = faults.calls(pfs_io::Op::sync), writes = faults.calls(pfs_io::Op::write);
        EXPECT_EQ(pc_close(f), -1);
        EXPECT_EQ(faults.calls(pfs_io::Op::sync), syncs) << "closed without syncing again";
        EXPECT_EQ(faults.calls(pfs_io::Op::write), writes);
        err_clear();
    }
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << errors();
    EXPECT_EQ(pc_close(f), 0);
}

// Unbuffered files (the setting) take the same gathered writes from page frames.
TEST_F(PageCache, DirectIoSettingWritesAndReadsTheSamePages) {
    testing_support::ScopedEnv direct("QRN_FS_DIRECT_IO", "1");
    std::string path = make_file("data", 64);
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // Pages 4, 5 and 6 form one run and 20 stands alone, so both a gathered write and a single one
    // are tried.
    for (int p : {4, 5, 6, 20}) {
        auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(pc_modify(f, p), 0);
        frame[32] = static_cast<unsigned char>(0xA0 + p);
        pc_release(f, p);
    }
    ASSERT_EQ(pc_close(f), 0) << errors();
    f = pc_open(path.c_str(), 1, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    for (int p : {4, 5, 6, 7, 20}) {
        auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
        ASSERT_NE(frame, nullptr);
        // Page 7 follows the run directly and was not changed; its fill byte shows that the write
        // ended where it should. Page 20 is expected to hold 0xA0 + 20 = 0xB4.
        EXPECT_EQ(frame[32], p == 7 ? 7 : 0xA0 + p) << p;
        EXPECT_EQ(page_tag(frame), p);
        pc_release(f, p);
    }
    EXPECT_EQ(pc_close(f), 0);
}

// The probe of the system's cache tells a file that was read from one whose
// pages the system dropped, at its start or at its end (the pages asked for
// without waiting for the disk reach both), and tells a file read past the
// system's cache (the setting) as cached, with nothing to read ahead. The
// system keeps a file read ahead in runs of pages of up to hundreds of
// KiB, each dropped only whole: the parts dropped are a third of the file.
TEST_F(PageCache, SystemCacheProbeTellsFilesDroppedFromTheSystemsCache) {
    const std::string path = make_file("data", 192);
    // Takes the range in pages. The fdatasync comes first because the system does not drop pages
    // that still wait to be written, and a file made a moment ago may have such pages.
    const auto drop = [&](int64_t first_page, int64_t pages) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fdatasync(fd);
        ::posix_fadvise(fd, first_page * PC_PAGE_SIZE, pages * PC_PAGE_SIZE, POSIX_FADV_DONTNEED);
        ::close(fd);
    };
    const auto read_all = [&] { (void)testing_support::read_file(path); };
    pc_file* f = pc_open(path.c_str(), 1, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << errors();
    read_all();
    EXPECT_TRUE(pc_in_system_cache(f));
    drop(0, 192);
    {
        // A file system that keeps every file in memory drops nothing.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char byte;
        iovec iov{&byte, 1};
        // RWF_NOWAIT makes the read give up instead of waiting for the disk, so getting the byte
        // means that the first page is still in memory after the drop. The test cannot show
        // anything then and is skipped.
        const bool still = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT) == 1;
        ::close(fd);
        if (still) {
            // GTEST_SKIP returns from the test at once, so the file has to be closed before it.
            EXPECT_EQ(pc_close(f), 0);
            GTEST_SKIP() << "this file system keeps the file's pages cached";
        }
    }
    EXPECT_FALSE(pc_in_system_cache(f)) << "the whole file dropped";
    read_all();
    EXPECT_TRUE(pc_in_system_cache(f));
    // Each part is dropped from a fully cached file, as read_all restores it in between; otherwise
    // the check of the last third could be answered by the missing first third.
    drop(0, 64);
    EXPECT_FALSE(pc_in_system_cache(f)) << "the first pages dropped";
    read_all();
    EXPECT_TRUE(pc_in_system_cache(f));
    drop(128, 64);
    EXPECT_FALSE(pc_in_system_cache(f)) << "the last pages dropped";
    EXPECT_EQ(pc_close(f), 0);
    testing_support::ScopedEnv direct("QRN_FS_DIRECT_IO", "1");
    f = pc_open(path.c_str(), 1, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << errors();
    EXPECT_TRUE(pc_in_system_cache(f)) << "read past the system's cache";
    EXPECT_EQ(pc_close(f), 0);
}

TEST_F(PageCache, FailedReadAndFailedGrowthLeaveTheFileConsistent) {
    std::string path = make_file("data", 64);
    FaultInjector faults;
    ScopedIoHook hook({&faults});
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // A read that fails must not leave a half-filled page behind. The clean count of 0 confirms
    // it, and the next pc_get goes to the disk again.
    faults.fail_nth(pfs_io::Op::read, 1, EIO);
    EXPECT_EQ(pc_get(f, 3, 0), nullptr);
    EXPECT_EQ(pc_get_counts(f).clean, 0);
    err_clear();
    void* frame = pc_get(f, 3, 0);
    ASSERT_NE(frame, nullptr) << "the page is read again";
    EXPECT_EQ(page_tag(frame), 3);
    pc_release(f, 3);
    EXPECT_EQ(pc_get(f, 64, 0), nullptr) << "a page past the end cannot be read";
    EXPECT_NE(errors().find("Cannot read a page of"), std::string::npos);
    err_clear();

    // Growing the file goes through a write, which fails here. Neither the page count nor the
    // length may then show a partial extension, so the repeated call starts again from 64 pages
    // and reaches 128.
    faults.fail_nth(pfs_io::Op::write, 1, ENOSPC);
    EXPECT_EQ(pc_extend(f), -1);
    EXPECT_EQ(pc_pages(f), 64);
    EXPECT_EQ(int64_t(fs::file_size(path)), 64 * PC_PAGE_SIZE);
    err_clear();
    ASSERT_EQ(pc_extend(f), 0);
    EXPECT_EQ(int64_t(fs::file_size(path)), 128 * PC_PAGE_SIZE);
    EXPECT_EQ(pc_close(f), 0);
}

TEST_F(PageCache, PageMemoryHandsOutAlignedFramesAndRefusesTinyFrames) {
    // pc_start already runs a 4096-byte page memory.
    std::set<void*> frames;
    // 70 frames are more than two extensions of 32, so the alignment and the distinct addresses
    // are checked across extensions.
    for (int i = 0; i < 70; ++i) {
        void* frame = pmem_alloc();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frame) % 4096, 0u);
        EXPECT_TRUE(frames.insert(frame).second);
    }
    void* some = *frames.begin();
    pmem_free(some);
    EXPECT_EQ(pmem_alloc(), some) << "freed frames are handed out again first";
    for (void* frame : frames) pmem_free(frame);
    {
        FaultInjector faults;
        ScopedIoHook hook({&faults});
        for (int i = 0; i < 70; ++i) pmem_alloc();  // the free list holds 96 frames
        faults.fail_nth(pfs_io::Op::alloc, 1, ENOMEM);
        // The 70 frames taken above and these 26 use up all 96 on the free list without a new
        // allocation. The next request is the first that needs an extension, and it meets the
        // armed failure.
        for (int i = 0; i < 26; ++i) ASSERT_NE(pmem_alloc(), nullptr);
        EXPECT_EQ(pmem_alloc(), nullptr) << "no extension could be added";
        err_clear();
    }
    pmem_stop();
    EXPECT_EQ(pmem_start(3), -1);
    EXPECT_NE(errors().find("Page size too small (3)"), std::string::npos);
    // Starts the page memory again with the size pc_start uses, so that pc_stop in TearDown finds
    // it running.
    ASSERT_EQ(pmem_start(4096), 0);
}

// Reading ahead: the missing pages of the range come in one gathered read
// per run (a cached page splits the run and keeps what it holds), join the
// cache clean and unpinned, and stop at the end of the file; a failed read
// is not reported and leaves the pages to pc_get.
TEST_F(PageCache, ReadAheadReadsRunsOfMissingPagesAndSkipsCachedOnes) {
    std::string path = make_file("data", 256);
    FaultInjector faults;
    ScopedIoHook hook({&faults});
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // Page 5 is cached and changed before the read ahead. It splits the range, and its changed
    // byte would be lost if the read ahead fetched it from the disk again.
    auto* five = static_cast<unsigned char*>(pc_get(f, 5, 0));
    ASSERT_NE(five, nullptr);
    ASSERT_EQ(pc_modify(f, 5), 0);
    five[100] = 0x55;
    ASSERT_EQ(pc_release(f, 5), 0);
    const int reads_before = faults.calls(pfs_io::Op::read);
    EXPECT_EQ(pc_read_ahead(f, 0, 1000), 0) << "at most PC_READ_AHEAD_MAX pages";
    EXPECT_EQ(faults.calls(pfs_io::Op::read) - reads_before, 2) << "pages 0-4 and 6-63";
    pc_counts c = pc_get_counts(f);
    // This counter counts pages, not read calls: one for page 5 and 63 for the rest of pages 0 to
    // 63, although those came in two calls.
    EXPECT_EQ(c.reads, 1 + 63);
    EXPECT_EQ(c.clean, 63);
    EXPECT_EQ(c.modified, 1);
    for (int p : {0, 4, 5, 6, 63}) {
        auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(page_tag(frame), p);
        EXPECT_EQ(frame[100], p == 5 ? 0x55 : p) << "a cached page keeps its contents";
        ASSERT_EQ(pc_release(f, p), 0);
    }
    EXPECT_EQ(pc_get_counts(f).reads, 64) << "read-ahead pages are cache hits";
    EXPECT_EQ(faults.calls(pfs_io::Op::read) - reads_before, 2);

    EXPECT_EQ(pc_read_ahead(f, 250, PC_READ_AHEAD_MAX), 0);
    // The file ends at page 255, so a start at 250 leaves 250 to 255, six pages. A start at the
    // end or before page 0 is no error and reads nothing.
    EXPECT_EQ(pc_get_counts(f).reads, 64 + 6) << "nothing past the end of the file";
    EXPECT_EQ(pc_read_ahead(f, 256, 8), 0);
    EXPECT_EQ(pc_read_ahead(f, -1, 8), 0);
    EXPECT_EQ(pc_get_counts(f).reads, 70);

    faults.fail_nth(pfs_io::Op::read, 1, EIO);
    EXPECT_EQ(pc_read_ahead(f, 100, 16), -1);
    EXPECT_EQ(errors(), "") << "a hint reports nothing";
    c = pc_get_counts(f);
    EXPECT_EQ(c.reads, 70);
    // The failed range added no page to the cache: 63 from the first call and 6 from the second
    // are still all there is.
    EXPECT_EQ(c.clean, 63 + 6);
    auto* frame = pc_get(f, 100, 0);
    ASSERT_NE(frame, nullptr) << "the page is read by pc_get";
    EXPECT_EQ(page_tag(frame), 100);
    ASSERT_EQ(pc_release(f, 100), 0);
    EXPECT_EQ(pc_close(f), 0) << errors();
}

// Frames of many extensions (more than one mapping's worth) are distinct,
// aligned, and each keeps what is written into it.
TEST_F(PageCache, PageMemoryFramesOfManyExtensionsDoNotOverlap) {
    std::vector<unsigned char*> frames;
    for (int i = 0; i < 32 * 40 + 7; ++i) {
        auto* frame = static_cast<unsigned char*>(pmem_alloc());
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frame) % 4096, 0u);
        std::memset(frame, i & 0xFF, PC_PAGE_SIZE);
        std::memcpy(frame, &i, sizeof i);
        frames.push_back(frame);
    }
    // The frames are read back after all 1287 have been filled, so an overlap would show as a
    // later number or fill byte in an earlier frame. The first word and the last byte cover both
    // ends.
    for (size_t i = 0; i < frames.size(); ++i) {
        int tag;
        std::memcpy(&tag, frames[i], sizeof tag);
        ASSERT_EQ(tag, int(i));
        ASSERT_EQ(frames[i][PC_PAGE_SIZE - 1], i & 0xFF);
    }
    std::set<unsigned char*> distinct(frames.begin(), frames.end());
    EXPECT_EQ(distinct.size(), frames.size());
    for (unsigned char* frame : frames) pmem_free(frame);
}

// Random gets, changes, flushes and discards against a model of the file,
// on more pages than the cache keeps, with hash-bucket neighbours
// (p and p + 16384 share a bucket).
TEST_F(PageCache, RandomUseMatchesAModelOfTheFile) {
    // 192 pages more than the cache keeps clean, so the random steps force replacements all the
    // time.
    constexpr int kPages = 1216;
    const int high = 16384 + 3;  // shares bucket 3*17 & 0x3FFF with page 3
    // The cache's logic is under test, not the disk: the file may live in memory.
    const char* old_tmp = std::getenv("TMPDIR");
    // Set before the folder object is built, so that the folder is made in the chosen place.
    testing_support::ScopedEnv tmp("TMPDIR", fs::is_directory("/dev/shm") ? "/dev/shm" : old_tmp);
    TempDir mem;
    std::string path = mem.write("data", "");
    // The size is rounded up to 257 blocks of 64 pages, 16448 pages, because a writable open would
    // cut off an unfinished block and page 16387 with it. The unwritten parts read as zeros, which
    // the model expects of a page it has no entry for.
    fs::resize_file(path, uint64_t(high + 64 - high % 64) * PC_PAGE_SIZE);  // sparse, whole growth blocks
    pc_file* f = pc_open(path.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_GT(pc_pages(f), high);
    // The first map is the state after the last flush, the second what pc_get has to return now.
    // They can differ only for the pages in dirty.
    std::map<int, uint32_t> disk, memory;  // first word of each page; absent: 0
    std::set<int> dirty;
    // The fixed seed gives the same sequence in each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    std::vector<int> candidates;
    for (int p = 0; p < kPages; ++p) candidates.push_back(p);
    candidates.push_back(high);
    for (int step = 0; step < 3000; ++step) {
        const int p = candidates[rng() % candidates.size()];
        // Out of 100 values, 0 to 34 change a page, 35 to 94 just read it, 95 to 97 flush, and 98
        // and 99 discard from page p on.
        const int what = int(rng() % 100);
        if (what < 95) {
            auto* frame = static_cast<unsigned char*>(pc_get(f, p, 0));
            ASSERT_NE(frame, nullptr) << errors();
            uint32_t v;
            std::memcpy(&v, frame, 4);
            ASSERT_EQ(v, memory.count(p) ? memory[p] : 0u) << "page " << p << " step " << step;
            if (what < 35) {
                ASSERT_EQ(pc_modify(f, p), 0);
                // The lowest bit is set so that a written word is not zero and cannot be mistaken
                // for a page that was never changed.
                v = uint32_t(rng()) | 1u;
                std::memcpy(frame, &v, 4);
                memory[p] = v;
                dirty.insert(p);
            }
            ASSERT_EQ(pc_release(f, p), 0);
        } else if (what < 98) {
            ASSERT_EQ(pc_flush(f), 0);
            disk = memory;
            dirty.clear();
        } else {
            pc_discard(f, p);
            // Follows the discard in the model: changed pages from p on go back to their flushed
            // value, or to no entry if they had none. With 5, 40 and 90 changed and p = 40, page 5
            // keeps its change and the other two lose theirs.
            for (auto it = dirty.begin(); it != dirty.end();) {
                if (*it < p) {
                    ++it;
                    continue;
                }
                if (disk.count(*it)) memory[*it] = disk[*it];
                else memory.erase(*it);
                it = dirty.erase(it);
            }
        }
        const pc_counts c = pc_get_counts(f);
        ASSERT_LE(c.clean, PC_MAX_CLEAN);
        ASSERT_EQ(c.modified, int(dirty.size()));
    }
    // The close writes the pages still modified, so the file is compared with the memory map and
    // not with the state of the last flush.
    ASSERT_EQ(pc_close(f), 0);
    std::string bytes = testing_support::read_file(path);
    for (auto [p, v] : memory) {
        uint32_t got;
        std::memcpy(&got, &bytes[size_t(p) * PC_PAGE_SIZE], 4);
        EXPECT_EQ(got, v) << p;
    }
}

}  // namespace
