// Version archives.
#include "ByteOrder.h"
#include "Catalogue.h"
#include "FaultFs.h"
#include "QRNError.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSDArchiveSteps.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "StreamHelpers.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::FaultInjector;
using testing_support::ScopedIoHook;
using testing_support::TempDir;
namespace fs = std::filesystem;

// This literal has 21 characters, while a record keeps 20 and a closing zero, so the checks
// compare std::string(kContent, 20) and not the whole literal. kElem is 20 characters long and
// fits its field exactly.
const char kContent[] = "content_id_0000000001";
const char kElem[] = "element_id_000000001";

// Reads through the file system and not through the archive calls, so that what is compared is
// what lies on disk. Archives are closed first in the checks that compare a finished file.
Bytes file_bytes(const std::string& path) {
    std::string s = testing_support::read_file(path);
    return Bytes(s.begin(), s.end());
}

// Truncates before writing, so a shorter image leaves no tail of the file it replaces. The tests
// use it to swap a damaged copy in under the same archive name.
void put_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

using testing_support::decompress;

// Builds n bytes of repetitive text that depend only on n and seed, so a failing run can be
// repeated. The loop may overshoot by part of a word, and resize then cuts to exactly n.
Bytes text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"archive ", "version ", "of ", "the ", "store\n", "element "};
    std::string s;
    while (s.size() < n) s += words[rng() % 6];
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Closes with a null directory, which keeps the file; passing a directory to arch_close deletes
// the archive instead. The result of the close is dropped here, so a test that cares about it
// calls arch_close on a.release(), which also prevents a second close.
struct ArchCloser {
    void operator()(arch_desc* d) const { arch_close(d, nullptr); }
};
using Arch = std::unique_ptr<arch_desc, ArchCloser>;

// Fixture giving each test its own temporary directory, with the semaphore and shared memory
// services started and no pending errors. Archive handles are locals of the test bodies, so they
// are closed before TearDown stops the shared memory.
class Archive : public ::testing::Test {
protected:
    // Errors are cleared first because many tests compare the pending report or its count and
    // would otherwise see leftovers. If shm_start fails, the assertion leaves SetUp before d is
    // set, and the test body does not run.
    void SetUp() override {
        err_clear();
        sem_start(0);
        ASSERT_EQ(shm_start(0, nullptr), 0);
        d = dir.str();
    }
    void TearDown() override {
        shm_stop();
        err_clear();
    }

    // ARCH_CREATE_NEW fails when the file exists, so a test that creates the same name repeatedly
    // in a loop has to remove the file first.
    Arch create(const char* name = "AAAAAAAA") { return Arch(arch_open(d.c_str(), name, 1, ARCH_CREATE_NEW)); }
    // A null Arch stands for a refused open. The write argument is 0 for reading or 1 for writing,
    // and one test passes ARCH_OPEN_MARKS, a mode used for setting marks.
    Arch open(const char* name = "AAAAAAAA", int write = 1) { return Arch(arch_open(d.c_str(), name, write, 0)); }
    std::string path(const char* name = "AAAAAAAA") const { return dir.file(name); }

    // Appends one version and returns its data offset.
    int64_t append(arch_desc* a, const Bytes& stored, int32_t size, const char* content = kContent,
                   const char* elem = kElem, int binary = 0) {
        // The three calls must come in this order: the header returns the offset where the data
        // will start, the data follows, and the footer finishes the version with its decoded size.
        // That offset is the handle by which the other calls name the version. EXPECT is used
        // because the ASSERT macros cannot return from a function that yields a value.
        int64_t off = arch_write_header(a, content, elem, 0x12345678, binary, 0, 0);
        EXPECT_GT(off, 0);
        EXPECT_EQ(arch_write_data(a, stored.data(), static_cast<int64_t>(stored.size())), 0);
        EXPECT_EQ(arch_write_footer(a, size), 0);
        return off;
    }

    // The whole stored stream of the current version, read in pieces of n bytes.
    Bytes read_all(arch_desc* a, int64_t n = 1000) {
        Bytes out, buf(static_cast<size_t>(n));
        int end = 0;
        while (!end) {
            int64_t got = arch_read_data(a, buf.data(), n, &end);
            if (got < 0) return {};
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
        return out;
    }

    bool reported(const char* key) {
        // Formatting the report leaves the errors pending, so a test can call this and still
        // inspect the full report afterwards. The catalogue's whole text for the key has to occur
        // in it.
        std::string report = err_format_pending();
        return report.find(*catalogue_text("QRNFSD", key)) != std::string::npos;
    }

    TempDir dir;
    std::string d;
};

// Fixes the byte layout. Block 0 is 512 bytes, and a version has the same 68-byte record twice:
// the leading one in the 68 bytes before its data, the closing one 136 bytes before the end of its
// last block. The 68 bytes after the closing record are where the next version's leading record
// goes.
TEST_F(Archive, LayoutOfAnArchiveWithOneVersion) {
    Arch a = create();
    ASSERT_TRUE(a);
    EXPECT_EQ(arch_file_size(a.get()), 512);
    // The limit for stored bytes is 2147483000, which is 136 below the block boundary 2147483136.
    // Those 136 bytes are the room that the closing record and the place for the next leading
    // record take.
    EXPECT_EQ(arch_free_size(a.get()), 2147483000 - 512);
    a.reset();
    EXPECT_EQ(file_bytes(path()), Bytes(512, 0));

    Bytes data(100);
    // The values run from 1 to 100 and are never zero, so a byte of data that strays into the
    // padding shows up in the zero checks below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    a = open();
    ASSERT_TRUE(a);
    EXPECT_EQ(append(a.get(), data, 5000, kContent, kElem, 1), 512);
    EXPECT_EQ(arch_file_size(a.get()), 1024);
    a.reset();

    Bytes f = file_bytes(path());
    ASSERT_EQ(f.size(), 1024u);
    // 444 is 512 - 68, the leading record; 888 is 1024 - 136, the closing one. Both must hold
    // identical fields: magic, layout, decoded size, stored length, time and flags as
    // little-endian words at 0 to 20, then the two idents at 24 and 45, each with a terminating
    // zero.
    for (size_t at : {size_t(444), size_t(888)}) {
        EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + 4), (Bytes{0x41, 0x4E, 0x52, 0x51})) << at;
        EXPECT_EQ(base::load_u32le(&f[at + 4]), 2u);
        EXPECT_EQ(base::load_u32le(&f[at + 8]), 5000u);
        EXPECT_EQ(base::load_u32le(&f[at + 12]), 100u);
        EXPECT_EQ(base::load_u32le(&f[at + 16]), 0x12345678u);
        // Bit 1 of the flags word means binary. Bit 0 is the deleted mark, which is clear here, so
        // the word is exactly 2.
        EXPECT_EQ(base::load_u32le(&f[at + 20]), 2u);  // binary
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[at + 24]), 21), std::string(kContent, 20) + '\0');
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[at + 45]), 21), std::string(kElem, 20) + '\0');
        EXPECT_EQ(f[at + 66], 0);
        EXPECT_EQ(f[at + 67], 0);
    }
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 444), Bytes(444, 0));
    EXPECT_EQ(Bytes(f.begin() + 512, f.begin() + 612), data);
    // 612 is the end of the 100 data bytes at 512, and the gap up to the closing record at 888 is
    // zero-filled.
    EXPECT_EQ(Bytes(f.begin() + 612, f.begin() + 888), Bytes(276, 0));
    EXPECT_EQ(Bytes(f.begin() + 956, f.end()), Bytes(68, 0));
}

TEST_F(Archive, VersionEndsOnTheNextBlockWithRoomForTheClosingRecord) {
    // 376 stored bytes leave exactly 136 to the block boundary; 377 leave 135.
    struct Case {
        size_t stored;
        int64_t end;
    };
    // The end is (offset + stored + 647) rounded down to 512, where 647 is 136 + 511. With offset
    // 512, 376 bytes give 1535 and so 1024, while 377 give 1536, which is itself a boundary. An
    // empty version still takes a block for its closing record.
    for (Case c : {Case{376, 1024}, Case{377, 1536}, Case{0, 1024}, Case{1000, 2048}}) {
        fs::remove(path());
        Arch a = create();
        ASSERT_TRUE(a);
        append(a.get(), Bytes(c.stored, 7), 1);
        EXPECT_EQ(arch_file_size(a.get()), c.end) << c.stored;
        a.reset();
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(path())), c.end) << c.stored;
    }
}

TEST_F(Archive, WalksForwardAndBackwardOverDeletedVersions) {
    Arch a = create();
    ASSERT_TRUE(a);
    const char* ids[] = {"content_id_00000000A", "content_id_00000000B", "content_id_00000000C"};
    int64_t off[3];
    // Stored lengths are 300, 700 and 1100, so the versions span different numbers of blocks and a
    // walk cannot succeed by stepping a fixed distance.
    for (int i = 0; i < 3; ++i) off[i] = append(a.get(), text(300 + 400 * i, i), 1000 + i, ids[i]);
    ASSERT_EQ(arch_remove(a.get(), off[1]), 0);

    // Reads the header of the version the archive is positioned on, without moving it. Outputs
    // that are not wanted are passed as null, and the ident needs 21 bytes for its closing zero.
    auto current = [&] {
        char content[21];
        int64_t at = arch_read_header(a.get(), content, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return std::make_pair(at, std::string(content));
    };
    int found = -1, deleted = -1;
    ASSERT_EQ(arch_first(a.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(current(), std::make_pair(off[0], std::string(ids[0])));
    // The middle version is marked deleted, so a step that excludes deleted versions passes over
    // it and lands on the third.
    ASSERT_EQ(arch_next(a.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(current(), std::make_pair(off[2], std::string(ids[2])));
    ASSERT_EQ(arch_next(a.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(found, 0);
    // Running off either end returns 0 with found at 0 and keeps the position. The backward steps
    // that follow rely on this: they start from the third version, not from somewhere past it.
    EXPECT_EQ(current().first, off[2]) << "a failed next stays at the version";

    ASSERT_EQ(arch_prev(a.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(current().first, off[0]);
    ASSERT_EQ(arch_prev(a.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(current().first, off[0]);

    // With the deleted ones.
    ASSERT_EQ(arch_next(a.get(), 1, &found, &deleted), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(current().first, off[1]);
    ASSERT_EQ(arch_last(a.get(), 1, &found, &deleted), 0);
    EXPECT_EQ(current().first, off[2]);
    ASSERT_EQ(arch_prev(a.get(), 1, &found, &deleted), 0);
    EXPECT_EQ(current().first, off[1]);
    EXPECT_EQ(deleted, 1);

    // All deleted: nothing is found either way.
    ASSERT_EQ(arch_remove(a.get(), off[0]), 0);
    ASSERT_EQ(arch_remove(a.get(), off[2]), 0);
    ASSERT_EQ(arch_first(a.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(arch_last(a.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(found, 0);
    // Finding nothing is an ordinary answer and not an error, so no message may be left pending
    // after all these walks.
    EXPECT_EQ(err_pending_count(), 0) << err_format_pending();
}

TEST_F(Archive, EmptyArchiveHasNoVersionAnyWay) {
    Arch a = create();
    ASSERT_TRUE(a);
    int found = -1, deleted = -1;
    // Both ends of the walk are tried with and without deleted versions. found is set to -1 before
    // each call so that a 0 afterwards was really written by the call.
    for (auto walk : {arch_first, arch_last}) {
        for (int include : {0, 1}) {
            found = -1;
            ASSERT_EQ(walk(a.get(), include, &found, &deleted), 0);
            EXPECT_EQ(found, 0);
        }
    }
    EXPECT_EQ(err_pending_count(), 0) << err_format_pending();
}

TEST_F(Archive, RemoveThenRestoreLeavesTheFileAsItWas) {
    Arch a = create();
    ASSERT_TRUE(a);
    int64_t o1 = append(a.get(), text(2000, 1), 2000);
    int64_t o2 = append(a.get(), text(10, 2), 10, "content_id_00000000B");
    a.reset();
    // Taken after the archive is closed, as the image that the two restores have to reproduce byte
    // for byte. Marking may therefore change nothing in a record beyond what restoring undoes.
    const Bytes before = file_bytes(path());
    a = open();
    ASSERT_EQ(arch_remove(a.get(), o2), 0);
    ASSERT_EQ(arch_remove(a.get(), o1), 0);
    a.reset();
    Bytes removed = file_bytes(path());
    EXPECT_NE(removed, before);
    // The leading record starts at o1 - 68 and its flags word is at +20; bit 0 of it is the
    // deleted mark.
    EXPECT_EQ(removed[o1 - 68 + 20] & 1, 1);
    a = open();
    ASSERT_EQ(arch_restore(a.get(), o1), 0);
    ASSERT_EQ(arch_restore(a.get(), o2), 0);
    a.reset();
    EXPECT_EQ(file_bytes(path()), before);

    // Marks need an archive open for writing.
    a = open("AAAAAAAA", 0);
    EXPECT_EQ(arch_remove(a.get(), o1), -1);
    EXPECT_NE(err_format_pending().find("Unable to remove version in file \"AAAAAAAA\""), std::string::npos);
}

TEST_F(Archive, ReplaceElementRewritesBothRecords) {
    Arch a = create();
    int64_t off = append(a.get(), text(600, 3), 600);
    // arch_replace_elem takes no offset and works on the version the archive is positioned on, so
    // the seek must come first.
    ASSERT_EQ(arch_seek(a.get(), off), 0);
    ASSERT_EQ(arch_replace_elem(a.get(), "new_element_00000001"), 0);
    a.reset();
    Bytes f = file_bytes(path());
    // The element ident is at +45 in a record. The leading copy is found from the data offset, the
    // closing copy from the end of the file, as this is the last version; replacing one copy alone
    // would leave them disagreeing.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[off - 68 + 45]), 20), "new_element_00000001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[f.size() - 136 + 45]), 20), "new_element_00000001");
}

TEST_F(Archive, SizeLimitRefusesTheWriteAndLeavesTheFile) {
    // A sparse archive just below the limit.
    const int64_t end = 0x7FFFFC00;
    {
        std::ofstream f(path(), std::ios::binary);
    }
    fs::resize_file(path(), static_cast<uintmax_t>(end));
    Arch a = open();
    ASSERT_TRUE(a);
    EXPECT_EQ(arch_free_size(a.get()), 2147483000 - end);
    ASSERT_EQ(arch_write_header(a.get(), kContent, kElem, 1, 0, 0, 0), end);
    // One byte too many: 0x7FFFFC00 + 377 + 647 is exactly 0x80000000, which no longer fits a
    // signed 32-bit offset. With 376 the sum is one less and rounds down to 0x7FFFFE00.
    Bytes piece(377, 1);
    EXPECT_EQ(arch_write_data(a.get(), piece.data(), 377), -1);
    EXPECT_TRUE(reported("OVERFLOW"));
    // The refused write must come before any byte goes out, so the file keeps its length. The
    // version begun by the header stays usable, and the smaller write below goes into it.
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path())), end);
    err_clear();
    EXPECT_EQ(arch_write_data(a.get(), piece.data(), 376), 0);  // reaches the limit exactly
    EXPECT_EQ(arch_write_footer(a.get(), 376), 0);
    EXPECT_EQ(arch_file_size(a.get()), ARCH_MAX_SIZE);
}

TEST_F(Archive, DamagedArchivesAreReported) {
    Arch a = create();
    append(a.get(), text(700, 4), 700);
    a.reset();
    const Bytes good = file_bytes(path());
    // One damaged image and where it must be noticed: at the open itself, or at the first step of
    // the walk. The error key tells the kinds of damage apart, and write defaults to 0, so the
    // cases that leave it out are opened for reading.
    struct Case {
        const char* name;
        Bytes file;
        bool open_fails;
        const char* key;
        int write = 0;
    };
    Bytes odd_length = good;
    odd_length.push_back(0);
    Bytes magic = good;
    magic[444] = 'X';
    Bytes layout = good;
    layout[448] = 3;
    // The good file is 1536 bytes long, with data from 512 to 1212 and the closing record at 1400.
    // Cutting at 1024 loses the end of the data too, yet the length is still a multiple of 512, so
    // the open succeeds and the walk finds the damage.
    Bytes cut(good.begin(), good.begin() + 1024);  // the closing record is gone
    Bytes huge = good;
    base::store_u32le(&huge[444 + 12], 0x7FFF0000);  // stored length past the end
    const Case cases[] = {
        {"length, for writing", odd_length, true, "ARCH_SIZE", 1},
        {"empty file", Bytes{}, true, "ARCH_SIZE"},
        {"magic", magic, false, "ARCH_MAGIC"},
        {"layout", layout, false, "ARCH_VERSION"},
        {"cut", cut, false, "ARCH_SIZE"},
        {"stored length", huge, false, "ARCH_SIZE"},
    };
    for (const Case& c : cases) {
        err_clear();
        put_file(path(), c.file);
        Arch b = open("AAAAAAAA", c.write);
        EXPECT_EQ(!b, c.open_fails) << c.name;
        if (b) {
            int found = -1, deleted = -1;
            EXPECT_EQ(arch_first(b.get(), 1, &found, &deleted), -1) << c.name;
        }
        EXPECT_TRUE(reported(c.key)) << c.name << ": " << err_format_pending();
        EXPECT_NE(err_format_pending().find("AAAAAAAA"), std::string::npos) << c.name;
    }
    // Data shorter than the record says is a short read.
    err_clear();
    put_file(path(), good);
    Arch b = open("AAAAAAAA", 0);
    ASSERT_EQ(arch_seek(b.get(), 512), 0);
    // The seek has already accepted the version when the file shrinks, so the shortage can first
    // be noticed by the read: 88 of the 700 recorded bytes are left. It must fail rather than
    // return the short piece as a complete version.
    fs::resize_file(path(), 600);  // the file shrinks behind the archive's back
    Bytes buf(2000);
    int end = 0;
    EXPECT_EQ(arch_read_data(b.get(), buf.data(), 2000, &end), -1);
    EXPECT_TRUE(reported("READ")) << err_format_pending();
}

// An archive whose tail is cut (or that a crash left with a version begun)
// is read up to the damage: a version whose record and stored bytes are whole
// is walked to, sought and read; the walk stops at the first version that is
// not, reports it, and tells how many versions lie from there on. Such an
// archive is never opened for writing.
TEST_F(Archive, ArchiveWithItsTailCutGivesItsWholeVersions) {
    const Bytes first = text(700, 8), second = text(300, 9);
    int64_t d2 = 0;
    {
        Arch a = create();
        append(a.get(), first, 700);
        d2 = append(a.get(), second, 300);
    }
    // The first version occupies 512 to 1536, so d2 is 1536, and the second ends at 2048. The
    // cases below cut or extend this image.
    const Bytes good = file_bytes(path());
    ASSERT_EQ(good.size() % 512, 0u);
    Bytes begun = good;  // a third version's header and some of its bytes, never finished
    {
        Arch a = open();
        // A header and 50 bytes of data without arch_write_footer leave a record whose version is
        // not finished. The archive is closed explicitly, so that the result is checked, before
        // the file is read back.
        ASSERT_GT(arch_write_header(a.get(), "begun_content_000003", kElem, 1, 0, 0, 0), 0);
        ASSERT_EQ(arch_write_data(a.get(), first.data(), 50), 0);
        ASSERT_EQ(arch_close(a.release(), nullptr), 0);
        begun = file_bytes(path());
    }
    Bytes appended = good;
    appended.push_back(0);
    struct Case {
        const char* what;
        Bytes file;
        bool second_whole;    // the second version is walked to and read
        const char* stop;     // what the walk past the whole versions reports, or null at a clean end
        int64_t stop_offset;  // where it stopped
        int unread;           // versions from there on
    };
    // Taking 100 bytes off removes the last 68 bytes and the final 32 of the closing record, yet
    // the version is still served, since its leading record and data are whole. A cut at d2 + 10
    // leaves the leading record and loses data; a cut at d2 - 30 falls inside that record, so
    // reading it fails. A single appended byte is reported as damage but counts as no version.
    const Case cases[] = {
        {"padding cut by 100 bytes", Bytes(good.begin(), good.end() - 100), true, nullptr, -1, 0},
        {"cut in the second version's data", Bytes(good.begin(), good.begin() + d2 + 10), false, "ARCH_SIZE", d2, 1},
        {"cut in the second version's record", Bytes(good.begin(), good.begin() + d2 - 30), false, "READ", d2, 1},
        {"a version begun, its footer never written", begun, true, "ARCH_SIZE", int64_t(good.size()), 1},
        {"a byte appended", appended, true, "ARCH_MAGIC", int64_t(good.size()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file(path(), c.file);
        err_clear();
        // Opening for writing is refused in each case, because appending needs an end on a block
        // boundary. Opening for reading, below, accepts the same file.
        EXPECT_FALSE(open("AAAAAAAA", 1)) << "a cut archive is not written";
        EXPECT_TRUE(reported("ARCH_SIZE")) << err_format_pending();
        err_clear();
        Arch a = open("AAAAAAAA", 0);
        ASSERT_TRUE(a) << err_format_pending();
        int found = 0, deleted = 0;
        ASSERT_EQ(arch_first(a.get(), 1, &found, &deleted), 0) << err_format_pending();
        ASSERT_EQ(found, 1);
        EXPECT_TRUE(read_all(a.get()) == first);
        int r = arch_next(a.get(), 1, &found, &deleted);
        if (c.second_whole) {
            ASSERT_EQ(r, 0) << err_format_pending();
            ASSERT_EQ(found, 1);
            EXPECT_EQ(arch_read_header(a.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                      d2);
            EXPECT_TRUE(read_all(a.get()) == second);
            r = arch_next(a.get(), 1, &found, &deleted);
        }
        if (c.stop) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(reported(c.stop)) << err_format_pending();
        } else {
            EXPECT_EQ(r, 0) << err_format_pending();
            EXPECT_EQ(found, 0);
        }
        // Starts at 0 so that the expected -1 after a clean end shows that the call wrote it.
        int64_t at = 0;
        EXPECT_EQ(arch_unread_versions(a.get(), &at), c.unread);
        EXPECT_EQ(at, c.stop_offset);
        // Sought directly, as a get finds a version through the tables.
        err_clear();
        // Goes to the version by offset although the walk has stopped at the damage, so a failed
        // walk must not block later seeks on the same handle. The second version is refused in the
        // cases where the walk could not read it either.
        EXPECT_EQ(arch_seek_version(a.get(), 512, kContent, 700), 0) << err_format_pending();
        EXPECT_TRUE(read_all(a.get()) == first);
        EXPECT_EQ(arch_seek_version(a.get(), d2, kContent, 300), c.second_whole ? 0 : -1);
        if (c.second_whole) {
            EXPECT_TRUE(read_all(a.get()) == second);
        }
        err_clear();
    }
}

TEST_F(Archive, EmptyAndMissingData) {
    Arch a = create();
    // A version of size 0 with no stored bytes reads as ended at once.
    int64_t empty = append(a.get(), {}, 0);
    // A version of some size with no stored bytes is refused (its data never came).
    int64_t lost = append(a.get(), {}, 500, "content_id_00000000B");
    Bytes buf(100);
    int end = 0;
    ASSERT_EQ(arch_seek(a.get(), empty), 0);
    // A decoded size of 0 with no stored bytes is a complete empty version: the read returns 0 and
    // sets end in the same call. A size of 500 with no stored bytes is a failed read, so lost data
    // cannot pass for an empty version.
    EXPECT_EQ(arch_read_data(a.get(), buf.data(), 100, &end), 0);
    EXPECT_EQ(end, 1);
    ASSERT_EQ(arch_seek(a.get(), lost), 0);
    EXPECT_EQ(arch_read_data(a.get(), buf.data(), 100, &end), -1);
    EXPECT_TRUE(reported("READ"));
}

TEST_F(Archive, CreatingNeverReplacesAnotherArchive) {
    Arch a = create();
    append(a.get(), text(100, 5), 100);
    a.reset();
    const Bytes kept = file_bytes(path());
    // The refused creation must leave the existing file untouched as well as return null, since a
    // creation that truncated first would destroy the stored versions.
    EXPECT_FALSE(create());
    EXPECT_EQ(file_bytes(path()), kept);
    err_clear();
    // Recovery and temporary archives start afresh on purpose.
    Arch r(arch_open(d.c_str(), "AAAAAAAA", 1, ARCH_CREATE_REPLACE));
    ASSERT_TRUE(r);
    r.reset();
    EXPECT_EQ(file_bytes(path()), Bytes(512, 0));
    // Creating needs writing.
    EXPECT_EQ(arch_open(d.c_str(), "BBBBBBBB", 0, ARCH_CREATE_NEW), nullptr);
    EXPECT_NE(err_format_pending().find("Wrong value for \"write_mode\""), std::string::npos);
    EXPECT_FALSE(fs::exists(path("BBBBBBBB")));
}

TEST_F(Archive, FailedCreationKeepsNothing) {
    FaultInjector faults;
    // Makes the first write fail with ENOSPC, as on a full disk. That hits the creation after the
    // file has come into being, so the call has to remove it again. The hook is limited to the
    // inner scope, and the checks afterwards use the real file system.
    faults.fail_nth(pfs_io::Op::write, 1, ENOSPC);
    {
        ScopedIoHook hook({&faults});
        EXPECT_EQ(arch_open(d.c_str(), "AAAAAAAA", 1, ARCH_CREATE_NEW), nullptr);
    }
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_GT(err_pending_count(), 0);
}

TEST_F(Archive, CloseWithDirectoryDeletesCopyAndTruncate) {
    Arch a = create();
    int64_t o1 = append(a.get(), text(3000, 6), 3000);
    append(a.get(), text(100, 7), 100);
    a.reset();
    // The last argument says whether a missing source is tolerated. With 1 the copy of a missing
    // archive returns 0 and makes no target; with 0 it returns -1.
    ASSERT_EQ(arch_copy(d.c_str(), "AAAAAAAA", d.c_str(), "CCCCCCCC", 0), 0);
    EXPECT_EQ(file_bytes(path("CCCCCCCC")), file_bytes(path()));
    EXPECT_EQ(arch_copy(d.c_str(), "MISSING0", d.c_str(), "DDDDDDDD", 1), 0);
    EXPECT_FALSE(fs::exists(path("DDDDDDDD")));
    EXPECT_EQ(arch_copy(d.c_str(), "MISSING0", d.c_str(), "DDDDDDDD", 0), -1);
    err_clear();

    // Cutting back to the second version's data offset leaves the first one whole.
    Arch c = open("CCCCCCCC");
    int found = 0, deleted = 0;
    ASSERT_EQ(arch_last(c.get(), 0, &found, &deleted), 0);
    // The data offset of the last version is also the block boundary where the version before it
    // ends. Truncating there removes the last version's data and keeps the first version's closing
    // record.
    int64_t o2 = arch_read_header(c.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    c.reset();
    ASSERT_EQ(arch_truncate(d.c_str(), "CCCCCCCC", o2), 0);
    c = open("CCCCCCCC", 0);
    ASSERT_EQ(arch_last(c.get(), 0, &found, &deleted), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(arch_read_header(c.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), o1);
    c.reset();

    Arch n = create("NNNNNNNN");
    // Closing with a directory deletes the archive. The handle is released first, because
    // arch_close ends it and the Arch must not close it a second time.
    ASSERT_EQ(arch_close(n.release(), d.c_str()), 0);
    EXPECT_FALSE(fs::exists(path("NNNNNNNN")));
    EXPECT_EQ(arch_delete(d.c_str(), "CCCCCCCC", 0), 0);
    // With the last argument at 1, deleting an archive that is already gone counts as success;
    // with 0 the same call fails.
    EXPECT_EQ(arch_delete(d.c_str(), "CCCCCCCC", 1), 0);
    EXPECT_EQ(arch_delete(d.c_str(), "CCCCCCCC", 0), -1);
    err_clear();
    EXPECT_EQ(arch_pack("AAAAAAAA"), -1);
    EXPECT_NE(err_format_pending().find("Not implemented yet"), std::string::npos);
}

// An archive of the old layout: plain data, layout-1 records.
Bytes old_archive(const Bytes& plain, bool binary) {
    const int64_t dofs = 512;
    // The same rounding as in the current layout: for 100000 plain bytes, 512 + 100000 + 647 is
    // 101159, which rounds down to 100864, and the closing record starts 136 before that.
    const int64_t e = (dofs + static_cast<int64_t>(plain.size()) + 647) & ~int64_t(511);
    Bytes f(static_cast<size_t>(e), 0);
    uint8_t rec[68] = {};
    base::store_u32le(rec, ARCH_MAGIC);
    base::store_u32le(rec + 4, 1);
    // Layout 1 uses the word at +8 for flags, where layout 2 keeps the decoded size. The length of
    // the plain bytes is at +12 and the binary indication at +20.
    base::store_u32le(rec + 8, 0);
    base::store_u32le(rec + 12, static_cast<uint32_t>(plain.size()));
    base::store_u32le(rec + 16, 0x01020304);
    // Writes 7 and not 1, so that the reader has to turn a nonzero value into exactly 1.
    base::store_u32le(rec + 20, binary ? 7 : 0);
    std::memcpy(rec + 24, kContent, 20);
    std::memcpy(rec + 45, kElem, 20);
    std::memcpy(&f[444], rec, 68);
    std::memcpy(&f[static_cast<size_t>(e - 136)], rec, 68);
    std::memcpy(&f[512], plain.data(), plain.size());
    return f;
}

TEST_F(Archive, OldLayoutIsReadAsACompressedStream) {
    const Bytes plain = text(100000, 8);
    put_file(path(), old_archive(plain, true));
    Arch a = open();
    ASSERT_TRUE(a);
    ASSERT_EQ(arch_seek(a.get(), 512), 0);
    int32_t size = 0, stored = 0;
    int binary = 0;
    arch_read_header(a.get(), nullptr, nullptr, &size, &stored, nullptr, &binary, nullptr, nullptr);
    EXPECT_EQ(size, 100000);
    // The file holds plain bytes and the reader delivers them compressed, so the length of the
    // stream is not known in advance and comes back as -1.
    EXPECT_EQ(stored, -1);
    EXPECT_EQ(binary, 1);

    // One byte under 32 KiB is refused for this layout. The refusal must not use up any data,
    // because the complete read below continues on the same handle without a new seek.
    Bytes small(32767);
    int end = 0;
    EXPECT_EQ(arch_read_data(a.get(), small.data(), 32767, &end), -1);
    EXPECT_NE(err_format_pending().find("Buffer too small"), std::string::npos);
    err_clear();

    Bytes stream = read_all(a.get(), 65536);
    ASSERT_FALSE(stream.empty()) << err_format_pending();
    // The stream made while reading equals a one-shot compression byte for byte. That is a
    // stricter check than the decompression that follows, which other encodings of the same text
    // would pass too.
    EXPECT_EQ(stream, testing_support::compress<Bytes>(plain));
    Bytes back;
    ASSERT_TRUE(decompress(stream, &back));
    EXPECT_EQ(back, plain);

    // Its records stay in layout 1 when marked.
    const Bytes before = file_bytes(path());
    ASSERT_EQ(arch_remove(a.get(), 512), 0);
    a.reset();
    Bytes after = file_bytes(path());
    Bytes expect = before;
    // The deleted mark is bit 0 of the word at +8 in layout 1. If the mark were written at +20, as
    // for layout 2, it would land in the binary indication.
    expect[444 + 8] |= 1;
    expect[before.size() - 136 + 8] |= 1;
    EXPECT_EQ(after, expect);
}

TEST_F(Archive, EndToEndWithAVersionRecord) {
    const Bytes plain = text(200000, 9);
    const Bytes stream = testing_support::compress<Bytes>(plain);
    ASSERT_EQ(fn_start(), 0);
    const char* name = fn_alloc_free(d.c_str());
    ASSERT_NE(name, nullptr);
    // Copied into a string before fn_stop, so that the name used below does not depend on what the
    // allocator keeps.
    std::string arch_name(name);
    fn_stop();

    Arch a(arch_open(d.c_str(), arch_name.c_str(), 1, ARCH_CREATE_NEW));
    ASSERT_TRUE(a);
    append(a.get(), text(50, 1), 50, "content_id_0000000000");
    int64_t off = arch_write_header(a.get(), kContent, kElem, 77, 0, 0, 0);
    // Feeds the stream in pieces of 16384, the last one shorter. Several data calls between one
    // header and one footer make up a single version, and the reads below use 7000 so that the
    // piece boundaries do not coincide.
    for (size_t at = 0; at < stream.size(); at += 16384) {
        size_t n = std::min<size_t>(16384, stream.size() - at);
        ASSERT_EQ(arch_write_data(a.get(), stream.data() + at, static_cast<int64_t>(n)), 0);
    }
    ASSERT_EQ(arch_write_footer(a.get(), static_cast<int32_t>(plain.size())), 0);
    a.reset();

    // The version record as the table keeps it: 36 data bytes.
    std::unique_ptr<ver_record, void (*)(ver_record*)> rec(ver_new(kContent), ver_free);
    std::strcpy(rec->dir, "/+-");
    std::strcpy(rec->name, arch_name.c_str());
    rec->flags = 0;
    // An archive stays below 2^31 bytes, so the offset fits the 32-bit field of the record.
    rec->offset = static_cast<int32_t>(off);
    rec->size = static_cast<int32_t>(plain.size());
    rec->stored = static_cast<int32_t>(stream.size());
    rec->time = 77;
    uint8_t data[VER_DATA_SIZE];
    ver_to_data(rec.get(), data);
    std::unique_ptr<ver_record, void (*)(ver_record*)> found(ver_new(kContent), ver_free);
    // Fills a second record from the packed bytes alone. The archive is then opened from what came
    // back, which ties the packed form to the offset, size and stored length that the archive
    // reports itself.
    ver_from_data(found.get(), data);
    EXPECT_EQ(std::string(found->name), arch_name);

    a = open(arch_name.c_str(), 0);
    ASSERT_EQ(arch_seek(a.get(), found->offset), 0);
    int32_t size = 0, stored = 0;
    arch_read_header(a.get(), nullptr, nullptr, &size, &stored, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(size, found->size);
    EXPECT_EQ(stored, found->stored);
    Bytes got = read_all(a.get(), 7000);
    EXPECT_EQ(got, stream);
    Bytes back;
    ASSERT_TRUE(decompress(got, &back));
    EXPECT_EQ(back, plain);
}

// A read that comes through the tables lands on the record of the version
// asked for, or is refused as a damaged store: never another version's bytes.
TEST_F(Archive, SeekingAVersionChecksTheRecordItLandsOn) {
    const char kOther[] = "other_content_000002";
    const char kGone[] = "deleted_content_00003";
    const Bytes big = text(3000, 11), small = text(40, 12), gone = text(50, 13);
    Arch a = create();
    // The three versions start at 512, 4096 and 4608, and the file ends at 5120. So first + 2048
    // is a block boundary in the middle of the first version's data, and the refusal there depends
    // on the contents and not on alignment.
    const int64_t first = append(a.get(), big, 3000);
    const int64_t second = append(a.get(), small, 40, kOther);
    const int64_t third = append(a.get(), gone, 50, kGone);
    ASSERT_EQ(arch_remove(a.get(), third), 0);
    a.reset();
    const Bytes before = file_bytes(path());
    struct Case {
        const char* what;
        int64_t offset;
        const char* content;
        int64_t size;
        const char* key;  // nullptr: served
    } cases[] = {
        {"the version", first, kContent, 3000, nullptr},
        {"the version, size not checked", second, kOther, -1, nullptr},
        {"another version's offset", second, kContent, 3000, "ARCH_WRONG"},
        {"a deleted version", third, kGone, 50, "ARCH_GONE"},
        {"inside the data", first + 2048, kContent, 3000, "ARCH_WRONG"},
        {"another size", first, kContent, 3001, "ARCH_WRONG"},
        {"block 0", 0, kContent, 3000, "ARCH_WRONG"},
        {"not a block boundary", first + 4, kContent, 3000, "ARCH_WRONG"},
        {"past the end", int64_t(before.size()) + 512, kContent, 3000, "ARCH_WRONG"},
        {"far past the end", int64_t(1) << 40, kContent, 3000, "ARCH_WRONG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        err_clear();
        Arch b = open("AAAAAAAA", 0);
        ASSERT_TRUE(b);
        // arch_holds_version answers the same question as arch_seek_version with 1 or 0 and leaves
        // no message, so callers can probe without having to clear errors.
        EXPECT_EQ(arch_holds_version(b.get(), c.offset, c.content, c.size), c.key ? 0 : 1);
        EXPECT_EQ(err_format_pending(), "") << "the probe reports nothing";
        if (!c.key) {
            ASSERT_EQ(arch_seek_version(b.get(), c.offset, c.content, c.size), 0) << err_format_pending();
            EXPECT_EQ(read_all(b.get()), c.offset == first ? big : small);
            continue;
        }
        EXPECT_EQ(arch_seek_version(b.get(), c.offset, c.content, c.size), -1);
        const std::string report = err_format_pending();
        EXPECT_TRUE(reported(c.key)) << report;
        EXPECT_NE(report.find(path()), std::string::npos) << "names the archive: " << report;
        EXPECT_NE(report.find(std::string(c.content, 20)), std::string::npos) << "names the version: " << report;
        EXPECT_NE(report.find("-repair"), std::string::npos) << report;
        Bytes buf(100);
        int end = 0;
        // The refused seek must leave the handle without a current version; otherwise a caller
        // that ignored the result would read some other version's bytes.
        EXPECT_EQ(arch_read_data(b.get(), buf.data(), 100, &end), -1) << "nothing is positioned";
    }
    EXPECT_EQ(file_bytes(path()), before);

    // A version of the first layout is named at the same place.
    put_file(path(), old_archive(big, false));
    Arch old = open("AAAAAAAA", 0);
    err_clear();
    // In layout 1 the size field at +8 holds flags, so the 3000 asked for has to be checked
    // against the length of the plain bytes.
    EXPECT_EQ(arch_seek_version(old.get(), 512, kContent, 3000), 0) << err_format_pending();
    EXPECT_EQ(arch_seek_version(old.get(), 512, kOther, -1), -1);
    EXPECT_TRUE(reported("ARCH_WRONG")) << err_format_pending();
    old.reset();
    Bytes marked = old_archive(big, false);
    // Sets the mark in the leading copy alone, at +8 as layout 1 has it. That is enough for the
    // seek to report the version as deleted.
    marked[444 + 8] |= 1;
    put_file(path(), marked);
    old = open("AAAAAAAA", 0);
    err_clear();
    EXPECT_EQ(arch_seek_version(old.get(), 512, kContent, 3000), -1);
    EXPECT_TRUE(reported("ARCH_GONE")) << err_format_pending();
}

// A bounded random-mutation fuzz of archive reading: damaged records and
// lengths are reported, never read out of bounds, and walks end.
// Whether a version's bytes are whole is its stream's word (the CRC and the
// size it decodes to), whatever its deleted mark says.
TEST_F(Archive, VersionIsWholeWhenItsStreamDecodesToItsSize) {
    const Bytes plain = text(5000, 7);
    const Bytes stream = testing_support::compress<Bytes>(plain);
    // One change to a file whose version starts at the given offset. The changes to record fields
    // hit the leading copy at offset - 68 and leave the closing one alone.
    struct Case {
        const char* what;
        std::function<void(Bytes&, int64_t)> damage;
        int whole;
    };
    const Case cases[] = {
        {"untouched", [](Bytes&, int64_t) {}, 1},
        {"marked deleted", [](Bytes& f, int64_t d) { f[size_t(d - 68 + 20)] |= 1; }, 1},
        {"a flipped bit in the middle of the stream", [&](Bytes& f, int64_t d) { f[size_t(d) + stream.size() / 2] ^= 4; },
         0},
        {"a flipped bit of the CRC", [&](Bytes& f, int64_t d) { f[size_t(d) + stream.size() - 3] ^= 0x10; }, 0},
        {"another size in the record", [](Bytes& f, int64_t d) { f[size_t(d - 68 + 8)] ^= 1; }, 0},
        {"the stream cut short in the record",
         [](Bytes& f, int64_t d) {
             uint8_t* stored = &f[size_t(d - 68 + 12)];
             // Makes the recorded length 16 bytes less than the stream, so the end of the stream
             // falls outside what the record covers and it cannot decode completely.
             base::store_u32le(stored, base::load_u32le(stored) - 16);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path());
        int64_t d = 0;
        {
            Arch a = create();
            append(a.get(), text(300, 1), 300);  // not a stream: the next version's neighbour only
            d = append(a.get(), stream, int32_t(plain.size()));
        }
        Bytes f = file_bytes(path());
        c.damage(f, d);
        put_file(path(), f);
        Arch a = open("AAAAAAAA", 0);
        ASSERT_TRUE(a);
        EXPECT_EQ(arch_version_whole(a.get(), d), c.whole) << err_format_pending();
        // Damage is part of the answer here: a version that is not whole gives 0 and leaves no
        // error pending.
        EXPECT_EQ(err_pending_count(), 0) << err_format_pending();
    }
}

// The verified walk trusts a record when its two copies agree; where they do
// not, the copy that the version table and the stored bytes prove is kept;
// where neither is proven the version is left out, and the walk goes on only
// from a record whose copies agree. Four versions: stored as sent (plain,
// their stored length their size) and as compressed streams, alternately.
TEST_F(Archive, VerifiedWalkKeepsTheCopyTheTableAndTheStreamProve) {
    const char* ids[4] = {"walk_content_0000000", "walk_content_0000001", "walk_content_0000002",
                          "walk_content_0000003"};
    const Bytes plain1 = text(3000, 31), plain3 = text(5000, 33);
    const Bytes stored[4] = {text(40, 30), testing_support::compress<Bytes>(plain1), text(40, 32),
                             testing_support::compress<Bytes>(plain3)};
    const int32_t sizes[4] = {40, int32_t(plain1.size()), 40, int32_t(plain3.size())};
    int64_t offset[4] = {};
    {
        Arch a = create();
        for (int i = 0; i < 4; ++i) offset[i] = append(a.get(), stored[i], sizes[i], ids[i]);
    }
    const Bytes good = file_bytes(path());
    // File position of version i's closing record, by the same rounding as the writer. For version
    // 0 that is 512 + 40 + 647 = 1199, rounded down to 1024, less 136: 888.
    auto closing = [&](int i) {
        return size_t(((offset[i] + int64_t(stored[i].size()) + 647) & ~int64_t(511)) - 136);
    };
    auto leading = [&](int i) { return size_t(offset[i] - 68); };
    // The version table: every version where it was written.
    const arch_walk_table table = [&](const char* id, int64_t off, int32_t size, int32_t st) {
        for (int i = 0; i < 4; ++i)
            if (std::memcmp(id, ids[i], 20) == 0)
                return off == offset[i] && size == sizes[i] && st == int32_t(stored[i].size()) ? 1 : 0;
        return 0;
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        bool with_table;
        std::string met;  // per version met: its number and the copy kept (a agree, l leading, c closing)
        int left_out;
        bool damaged, tail_cut;
    };
    // A field's bytes are little-endian, so bit 9 of the stored length is bit 0x02 of the byte at
    // +13. It turns the 40 of a plain version into 552.
    auto flip = [](size_t at, uint8_t bit) { return [at, bit](Bytes& f) { f[at] ^= bit; }; };
    // Without a table a stream can still prove a stored length by its CRC, but a plain version
    // cannot, so the same flip costs version 0 and not version 1. A stream proves nothing about
    // the ident, which lies outside it, and neither table nor stream proves the element. Cutting
    // 144 bytes removes the whole closing record with the 68 bytes after it and 8 before it, and
    // version 3 is then taken from its leading copy.
    const Case cases[] = {
        {"untouched", [](Bytes&) {}, true, "0a1a2a3a", 0, false, false},
        {"untouched, no table", [](Bytes&) {}, false, "0a1a2a3a", 0, false, false},
        {"bit 9 of a plain version's stored length", flip(leading(0) + 12 + 1, 0x02), true, "0c1a2a3a", 0, false,
         false},
        {"the same, no table: no CRC proves either copy", flip(leading(0) + 12 + 1, 0x02), false, "1a2a3a", 1, true,
         false},
        {"bit 9 of a stream's stored length", flip(leading(1) + 12 + 1, 0x02), true, "0a1c2a3a", 0, false, false},
        {"the same, no table: its CRC proves the closing copy", flip(leading(1) + 12 + 1, 0x02), false, "0a1c2a3a",
         0, false, false},
        {"a stream's closing copy", flip(closing(1) + 12, 0x01), true, "0a1l2a3a", 0, false, false},
        {"a bit of the ident in the leading copy", flip(leading(1) + 24 + 3, 0x01), true, "0a1c2a3a", 0, false,
         false},
        {"the same, no table: the stream proves both", flip(leading(1) + 24 + 3, 0x01), false, "0a2a3a", 1, true,
         false},
        {"a bit of the element in the closing copy", flip(closing(2) + 45 + 3, 0x01), true, "0a1a3a", 1, true, false},
        {"the magic of a leading copy", flip(leading(2), 0x01), true, "0a1a2c3a", 0, false, false},
        {"the last byte cut", [](Bytes& f) { f.pop_back(); }, true, "0a1a2a3a", 0, false, true},
        {"padding and the last closing copy cut", [](Bytes& f) { f.resize(f.size() - 144); }, true, "0a1a2a3l", 0,
         false, true},
        {"the same, no table", [](Bytes& f) { f.resize(f.size() - 144); }, false, "0a1a2a3l", 0, false, true},
        {"the last stream cut", [&](Bytes& f) { f.resize(size_t(offset[3]) + 100); }, true, "0a1a2a", 1, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = good;
        c.damage(f);
        put_file(path(), f);
        err_clear();
        Arch a = open("AAAAAAAA", 0);
        ASSERT_TRUE(a) << err_format_pending();
        std::string met;
        arch_walk_result res;
        // An empty function means that no version table is available, and the records have to be
        // proven from the archive alone.
        ASSERT_EQ(arch_walk(a.get(), c.with_table ? table : arch_walk_table{},
                            [&](const arch_walk_version& v) {
                                int i = 0;
                                while (i < 4 && std::memcmp(v.content_id, ids[i], 20) != 0) ++i;
                                // v.copy indexes the letters: 0 for copies that agree, 1 for the
                                // leading one, 2 for the closing one. Version 1 taken from its
                                // closing record adds "1c".
                                met += std::to_string(i) + "alc"[v.copy];
                                if (i == 4) return 0;
                                // What the walk gives is what was written.
                                EXPECT_EQ(v.offset, offset[i]);
                                EXPECT_EQ(v.size, sizes[i]);
                                EXPECT_EQ(v.stored, int32_t(stored[i].size()));
                                EXPECT_EQ(std::string(v.elem_id), kElem);
                                // Seeks and reads the whole version from inside the callback. The
                                // walk must keep its own place and not the handle's read position,
                                // or the next version would be missed.
                                EXPECT_EQ(arch_seek_proven(a.get(), v), 0);
                                EXPECT_EQ(read_all(a.get()), stored[i]);
                                return 0;
                            },
                            &res),
                  0)
            << err_format_pending();
        EXPECT_EQ(met, c.met);
        EXPECT_EQ(res.left_out, c.left_out);
        EXPECT_EQ(res.damaged, c.damaged);
        EXPECT_EQ(res.tail_cut, c.tail_cut);
        // A walk counts as clean when no copy had to be chosen and the tail is whole. Keeping a
        // proven copy, as in "0c1a2a3a", leaves nothing out but is not clean.
        EXPECT_EQ(res.clean(), c.met == "0a1a2a3a" && !c.tail_cut);
        EXPECT_EQ(arch_walk_damage_text(res).empty(), res.faults.empty());
        EXPECT_EQ(err_format_pending(), "") << "the walk reports nothing";
        a.reset();
        EXPECT_EQ(file_bytes(path()), f) << "the walk writes nothing";
    }
}

// What a walk proves mends what a failing disk cut or flipped: a tail cut
// short is written back from the proven record, and a proven version marked
// through both its places makes its copies agree. A mark through the
// leading copy alone never writes where an unproven stored length points.
TEST_F(Archive, ProvenRecordsMendTheArchive) {
    const Bytes one = text(40, 41), two = testing_support::compress<Bytes>(text(2000, 42));
    int64_t second = 0;
    {
        Arch a = create();
        append(a.get(), one, 40, "mend_content_0000000");
        second = append(a.get(), two, 2000, "mend_content_0000001");
    }
    const Bytes good = file_bytes(path());
    // The cuts fall in three places: in the 68 bytes after the closing record, inside the record
    // (68 + 32), and before it (136 + 8). In each the leading copy is left to rebuild from, and
    // the mended file must equal the original.
    for (size_t cut : {size_t(1), size_t(100), size_t(144)}) {
        SCOPED_TRACE(cut);
        put_file(path(), Bytes(good.begin(), good.end() - long(cut)));
        Arch a = open("AAAAAAAA", 1);
        EXPECT_FALSE(a) << "a cut archive is not appended to";
        err_clear();
        a = open("AAAAAAAA", 0);
        arch_walk_result res;
        // No table and no callback: only the result is wanted, and it carries what arch_mend_tail
        // needs. The handle is closed before the mend, which opens the archive by name.
        ASSERT_EQ(arch_walk(a.get(), nullptr, nullptr, &res), 0);
        a.reset();
        ASSERT_TRUE(res.tail_cut && !res.damaged);
        ASSERT_EQ(arch_mend_tail(d.c_str(), "AAAAAAAA", res), 0) << err_format_pending();
        EXPECT_EQ(file_bytes(path()), good);
    }

    // The stored length of the first version flipped in its leading copy: a
    // mark through that copy is written from the closing one, which names the
    // same version and whose bytes check; damaged in both copies, nothing is
    // written.
    Bytes flipped = good;
    // Byte +13 is the second byte of the stored length, so 40 becomes 552. Followed blindly, that
    // length would put the closing record in a different place from the real one at 888.
    flipped[444 + 13] ^= 0x02;
    Bytes both = flipped;
    // second is 1024, so the closing copy of the first version is at 888, and this changes its
    // ident. Now one copy has a wrong length and the other a wrong name, and they no longer name
    // the same version.
    both[size_t(second) - 136 + 24 + 2] ^= 0x01;  // the first version's closing copy: its ident
    put_file(path(), both);
    {
        Arch a = open("AAAAAAAA", 1);
        err_clear();
        EXPECT_EQ(arch_remove(a.get(), 512), -1);
        EXPECT_NE(err_format_pending().find("nothing proves either"), std::string::npos) << err_format_pending();
    }
    EXPECT_EQ(file_bytes(path()), both) << "nothing written";
    put_file(path(), flipped);
    {
        Arch a = open("AAAAAAAA", 1);
        err_clear();
        ASSERT_EQ(arch_remove(a.get(), 512), 0) << err_format_pending();
        // Removing and restoring rewrites both places from the proven copy, so the file ends equal
        // to the undamaged one and not to the flipped one it started from.
        ASSERT_EQ(arch_restore(a.get(), 512), 0) << err_format_pending();
    }
    EXPECT_EQ(file_bytes(path()), good) << "both copies as written";
    put_file(path(), flipped);
    err_clear();
    Arch a = open("AAAAAAAA", ARCH_OPEN_MARKS);
    ASSERT_TRUE(a);
    arch_walk_version v;
    const arch_walk_table table = [&](const char*, int64_t off, int32_t size, int32_t stored) {
        return (off == 512 && size == 40 && stored == 40) || (off == second && size == 2000) ? 1 : 0;
    };
    ASSERT_EQ(arch_walk_find(a.get(), 512, table, &v), 1);
    EXPECT_EQ(v.copy, ARCH_COPY_CLOSING);
    // The same v serves for both calls although the first has changed the file. Setting and then
    // clearing the mark must leave two agreeing copies without the flipped bit.
    ASSERT_EQ(arch_mark_proven(a.get(), v, 1), 0);
    ASSERT_EQ(arch_mark_proven(a.get(), v, 0), 0);
    a.reset();
    EXPECT_EQ(file_bytes(path()), good) << "both copies as written";
}

// A version stored as sent can hold anything in its bytes, a pair of
// agreeing records too. Once its own record is damaged, the walk takes no
// record from inside those bytes (up to where one of its copies says they
// end) unless the table places that version there: the version after it is
// still met, the planted one never.
TEST_F(Archive, AWalkTakesNoRecordFromInsideTheBytesOfAVersionLeftOut) {
    const char* host = "host_content_0000000";
    const char* planted = "planted_content_0000";
    const char* after = "after_content_000000";
    // The planted version's two records, 512 bytes apart inside the host's
    // bytes: what an append of 100 bytes at data offset 1024 writes.
    Bytes inner = text(4000, 51);
    // planted_at is an offset in the file. The planted pair lies at 1468 and 1912, which is 956
    // and 1400 within the host's bytes, where real records for that offset would be.
    const int64_t host_at = 512, planted_at = 1536;
    {
        uint8_t rec[68] = {};
        base::store_u32le(rec, ARCH_MAGIC);
        base::store_u32le(rec + 4, 2);
        // Size and stored length are both 100, so the planted version counts as stored as sent. It
        // has no CRC to fail, and its copies agree, so it must be turned down because of where it
        // lies.
        base::store_u32le(rec + 8, 100);
        base::store_u32le(rec + 12, 100);
        base::store_u32le(rec + 16, 7);
        std::memcpy(rec + 24, planted, 20);
        std::memcpy(rec + 45, kElem, 20);
        const size_t lead = size_t(planted_at - 68 - host_at);
        const size_t close = size_t(((planted_at + 100 + 647) & ~int64_t(511)) - 136 - host_at);
        std::copy(rec, rec + 68, inner.begin() + long(lead));
        std::copy(rec, rec + 68, inner.begin() + long(close));
    }
    const Bytes last = text(300, 52);
    int64_t next = 0;
    {
        Arch a = create();
        // The host's 4000 bytes run from 512 to 4512 and its last block ends at 5120, which is
        // where the next version's data starts.
        ASSERT_EQ(append(a.get(), inner, int32_t(inner.size()), host), host_at);
        next = append(a.get(), last, int32_t(last.size()), after);
    }
    const Bytes good = file_bytes(path());
    {
        // As written, the pair inside is data: nothing but the two versions.
        Arch a = open("AAAAAAAA", 0);
        arch_walk_result res;
        int met = 0;
        // The comma expression counts the version and then returns 0, the value that the other
        // callbacks return to go on.
        ASSERT_EQ(arch_walk(a.get(), nullptr, [&](const arch_walk_version&) { return ++met, 0; }, &res), 0);
        EXPECT_EQ(met, 2);
    }
    // The planted ident matches neither branch and gets 0, so the table never vouches for it. For
    // the host the offset and size must match; for the version after it the offset is enough.
    const arch_walk_table table = [&](const char* id, int64_t off, int32_t size, int32_t) {
        if (std::memcmp(id, host, 20) == 0) return off == host_at && size == int32_t(inner.size()) ? 1 : 0;
        if (std::memcmp(id, after, 20) == 0) return off == next ? 1 : 0;
        return 0;
    };
    const size_t lead = size_t(host_at - 68);
    struct Case {
        const char* what;
        size_t at;
        uint8_t bit;
        bool with_table;
        const char* met;  // h the host, p the planted version, a the one after
        int left_out;
    };
    // Without the table the host cannot be proven, as plain bytes have no CRC, and the planted
    // version is turned down with it: that makes 2 left out. With the table the closing copy
    // proves the host, the walk steps over its bytes, and the planted pair is never considered.
    // Bit 30 makes the stored length point far past the end of the file.
    const Case cases[] = {
        {"a bit of the host's time, no table", lead + 16, 0x01, false, "a", 2},
        {"a bit of the host's ident, no table", lead + 24 + 2, 0x01, false, "a", 2},
        {"bit 30 of the host's stored length, no table", lead + 12 + 3, 0x40, false, "a", 2},
        {"the host's magic, no table", lead, 0x01, false, "a", 2},
        {"a bit of the host's ident, with the table", lead + 24 + 2, 0x01, true, "ha", 0},
        {"bit 30 of the host's stored length, with the table", lead + 12 + 3, 0x40, true, "ha", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = good;
        f[c.at] ^= c.bit;
        put_file(path(), f);
        err_clear();
        Arch a = open("AAAAAAAA", 0);
        ASSERT_TRUE(a);
        std::string met;
        arch_walk_result res;
        ASSERT_EQ(arch_walk(a.get(), c.with_table ? table : arch_walk_table{},
                            [&](const arch_walk_version& v) {
                                met += std::memcmp(v.content_id, host, 20) == 0      ? "h"
                                       : std::memcmp(v.content_id, planted, 20) == 0 ? "p"
                                       : std::memcmp(v.content_id, after, 20) == 0   ? "a"
                                                                                     : "?";
                                return 0;
                            },
                            &res),
                  0)
            << err_format_pending();
        EXPECT_EQ(met, c.met);
        EXPECT_EQ(res.left_out, c.left_out);
        EXPECT_EQ(res.damaged, c.left_out > 0);
        if (c.left_out > 0) {
            EXPECT_NE(arch_walk_damage_text(res).find("lies in the bytes of the version left out"), std::string::npos)
                << arch_walk_damage_text(res);
        }
    }
}

// A mark where the two copies of a record differ writes the copy that is
// proven, never one that vouches only for itself: a copy whose stream's CRC
// holds where the other's does not, or whose stored length the file bears
// out where both name the same version. Copies that name different versions
// or elements prove nothing without a version table: the mark is refused,
// naming the damage, and nothing is written.
TEST_F(Archive, AMarkWritesOnlyACopyThatIsProven) {
    const Bytes plain = text(2000, 61);
    const Bytes stream = testing_support::compress<Bytes>(plain);
    const Bytes sent = text(40, 62);
    int64_t second = 0;
    {
        Arch a = create();
        append(a.get(), stream, int32_t(plain.size()), "mark_content_0000000");
        second = append(a.get(), sent, 40, "mark_content_0000001");
    }
    const Bytes good = file_bytes(path());
    // With second the data offset of the next version, the first version's closing copy is 136
    // bytes before it and the second version's leading copy 68 bytes before it.
    const size_t close0 = size_t(second - 136), lead1 = size_t(second - 68);
    struct Case {
        const char* what;
        size_t at;
        uint8_t bit;
        int64_t offset;
        bool mended;  // else refused
    };
    // The refused cases change an ident or an element, about which the stored bytes say nothing.
    // The mended ones change a size or a stored length, where both copies still name the same
    // version and the stream's CRC or the file itself decides.
    const Case cases[] = {
        {"a byte of a stream's ident in its leading copy", 444 + 24 + 5, 0x04, 512, false},
        {"a byte of a stream's ident in its closing copy", close0 + 24 + 5, 0x04, 512, false},
        {"a byte of a stream's element in its leading copy", 444 + 45 + 5, 0x04, 512, false},
        {"a byte of a plain version's ident in its leading copy", lead1 + 24 + 5, 0x04, second, false},
        {"a stream's size in its leading copy", 444 + 8, 0x01, 512, true},
        {"a stream's stored length in its leading copy", 444 + 13, 0x02, 512, true},
        {"a plain version's stored length in its leading copy", lead1 + 13, 0x02, second, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = good;
        f[c.at] ^= c.bit;
        // The damaged file is written anew for both passes, so the restore is tried on the damage
        // itself and not on what the remove has already mended. The version is not marked at that
        // point, and the restore still has to make the copies agree.
        for (int deleted = 1; deleted >= 0; --deleted) {
            put_file(path(), f);
            err_clear();
            Arch a = open("AAAAAAAA", 1);
            ASSERT_TRUE(a);
            const int rc = deleted ? arch_remove(a.get(), c.offset) : arch_restore(a.get(), c.offset);
            a.reset();
            if (c.mended) {
                EXPECT_EQ(rc, 0) << err_format_pending();
                Bytes want = good;
                if (deleted) {
                    want[size_t(c.offset - 68 + 20)] |= 1;
                    // The closing copy's place is computed from the true stored length, the
                    // stream's size for the version at 512 and 40 for the other. A mark placed by
                    // the damaged length would miss it.
                    want[size_t(((c.offset + (c.offset == 512 ? int64_t(stream.size()) : 40) + 647) & ~int64_t(511)) -
                                136 + 20)] |= 1;
                }
                EXPECT_EQ(file_bytes(path()), want) << "the proven copy in both places";
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_NE(err_format_pending().find("nothing proves either"), std::string::npos) << err_format_pending();
                EXPECT_EQ(file_bytes(path()), f) << "nothing written";
            }
        }
    }
}

// The record's compression flag decides how a version is checked: the first
// layout and a version stored as the client sent it (its stored length its
// size) are plain bytes, whole when they are in the file.
TEST_F(Archive, PlainVersionsAreWholeWithoutAStream) {
    {
        Arch a = create();
        append(a.get(), text(300, 51), 300);
    }
    Arch a = open("AAAAAAAA", 0);
    EXPECT_EQ(arch_version_whole(a.get(), 512), 1) << err_format_pending();
    // The optional last argument is the size the caller expects. 300 bytes are there, so asking
    // for 301 gives 0 although the version itself is whole.
    EXPECT_EQ(arch_version_whole(a.get(), 512, 301), 0);
    a.reset();
    put_file(path(), old_archive(text(5000, 52), false));
    a = open("AAAAAAAA", 0);
    EXPECT_EQ(arch_version_whole(a.get(), 512), 1) << err_format_pending();
    EXPECT_EQ(err_pending_count(), 0) << err_format_pending();
}

TEST_F(Archive, ReadingFuzz) {
    Arch a = create();
    // Four compressed versions with decoded sizes 300, 1000, 1700 and 2400, so the mutations can
    // hit both records and streams.
    for (int i = 0; i < 4; ++i) append(a.get(), testing_support::compress<Bytes>(text(300 + 700 * i, 20 + i)), 300 + 700 * i);
    a.reset();
    const Bytes good = file_bytes(path());
    // The fixed seed makes all 300 rounds repeatable.
    std::mt19937 rng(1215);
    // Large enough for layout 1 as well, which refuses a buffer of 32767: a mutation can turn a
    // record's layout from 2 into 1.
    Bytes buf(65536);
    for (int round = 0; round < 300; ++round) {
        Bytes f = good;
        for (int e = 1 + static_cast<int>(rng() % 6); e > 0; --e) {
            size_t at = rng() % f.size();
            switch (rng() % 3) {
            case 0: f[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: f[at] = static_cast<uint8_t>(rng()); break;
            // Overwrites a whole word at a multiple of 4, the alignment of the numeric fields when
            // the record starts at such a multiple, as at 444. The file length is a multiple of
            // 512, so the four bytes stay inside it.
            default: base::store_u32le(&f[at & ~size_t(3)], static_cast<uint32_t>(rng())); break;
            }
        }
        // In about one round of four the file is also cut to a multiple of 512. That can be 0, and
        // an empty file does not open, which is why b is tested below.
        if (rng() % 4 == 0) f.resize((rng() % f.size()) & ~size_t(511));
        put_file(path(), f);
        Arch b = open("AAAAAAAA", 0);
        if (b) {
            int include = static_cast<int>(rng() % 2), found = 0, deleted = 0;
            int steps = 0;
            // Errors are acceptable outcomes here and end the loop. The limit of 100 steps turns a
            // walk that circles through damaged records into a failed check instead of a hang, as
            // the undamaged file has just four versions.
            for (int r = arch_first(b.get(), include, &found, &deleted); r == 0 && found && steps < 100;
                 r = arch_next(b.get(), include, &found, &deleted), ++steps) {
                int end = 0;
                // The limit on pieces does the same for a read that never sets end. A failed read
                // leaves this loop alone, and the walk goes on to the next version.
                for (int pieces = 0; !end && pieces < 100; ++pieces)
                    if (arch_read_data(b.get(), buf.data(), static_cast<int64_t>(buf.size()), &end) < 0) break;
            }
            EXPECT_LT(steps, 100);
            steps = 0;
            // Walks backward with an empty body, because finding the previous version follows
            // damaged lengths in its own way and has to end as well.
            for (int r = arch_last(b.get(), include, &found, &deleted); r == 0 && found && steps < 100;
                 r = arch_prev(b.get(), include, &found, &deleted), ++steps) {
            }
            EXPECT_LT(steps, 100);
        }
        err_clear();
    }
}

}  // namespace
