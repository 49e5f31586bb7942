// The store's file layer and its test harness: injected failures and crash images.
#include "FaultFs.h"
#include "QRNPFSFileIo.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using pfs_io::Op;
using testing_support::CrashRecorder;
using testing_support::FaultInjector;
using testing_support::ScopedIoHook;
using testing_support::TempDir;
using testing_support::read_file;

namespace {

// O_TRUNC empties a file that is already there, and since the open goes through the layer an
// installed hook sees that too; EmptiedFileMayComeBackWithItsOldContent relies on it.
int create(const std::string& path) { return pfs_io::open_file(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); }

// A failed ASSERT returns from this helper alone: the test is marked failed but the calling test
// body runs on.
void put(int fd, const std::string& bytes, int64_t offset) {
    ASSERT_EQ(pfs_io::write_at(fd, bytes.data(), int64_t(bytes.size()), offset), int64_t(bytes.size()));
}

}  // namespace

// The positioned calls must leave the descriptor's own position alone. It is still 0 after the
// first write and read, so AB lands at 0 and CD at 2, and the next read starts at 4.
TEST(FileIo, WholeTransfersAndPositions) {
    TempDir dir;
    int fd = create(dir.file("f"));
    ASSERT_GE(fd, 0);
    put(fd, "hello world", 0);
    char buf[32] = {};
    // The file has 11 bytes, so asking for 32 from offset 6 can give just 5.
    EXPECT_EQ(pfs_io::read_at(fd, buf, sizeof buf, 6), 5);  // short only at the end
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(pfs_io::write_here(fd, "AB", 2), 2);
    EXPECT_EQ(pfs_io::write_here(fd, "CD", 2), 2);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4);
    EXPECT_EQ(pfs_io::read_here(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "o w");
    // A negative length is refused with EINVAL, not taken as an empty read.
    EXPECT_EQ(pfs_io::read_at(fd, buf, -1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pfs_io::close_file(fd), 0);
    EXPECT_EQ(read_file(dir.file("f")), "ABCDo world");
}

// The last failed change keeps its errno, which tells a stopping program
// why; a read, or a name missing or present already, says nothing of the
// disk and leaves it.
TEST(FileIo, LastFailedChangeKeepsItsCause) {
    TempDir dir;
    int fd = create(dir.file("f"));
    ASSERT_GE(fd, 0);
    // The order of the cases matters at the end of the test: the rename comes last, so its EDQUOT
    // is the cause that has to outlive the calls after the loop.
    const struct {
        Op op;
        int err;
        std::function<bool()> call;
    } cases[] = {
        {Op::write, ENOSPC, [&] { return pfs_io::write_at(fd, "x", 1, 0) < 0; }},
        {Op::sync, EROFS, [&] { return pfs_io::sync_data(fd) < 0; }},
        {Op::truncate, EIO, [&] { return pfs_io::truncate_fd(fd, 0) < 0; }},
        {Op::create, EACCES, [&] { return pfs_io::open_file(dir.file("g").c_str(), O_RDWR | O_CREAT) < 0; }},
        {Op::rename, EDQUOT, [&] { return pfs_io::rename_path(dir.file("f").c_str(), dir.file("h").c_str()) < 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pfs_io::op_name(c.op));
        // A fresh injector for each case starts counting at one, and the hook goes away at the end
        // of the round, so no fault reaches the next case.
        FaultInjector faults;
        faults.fail_nth(c.op, 1, c.err);
        ScopedIoHook hook({&faults});
        ASSERT_TRUE(c.call());
        EXPECT_EQ(pfs_io::last_change_error(), c.err);
    }
    char b[4];
    {
        // The scope takes the hook down again before the two calls below, which have to fail by
        // themselves, without injection.
        FaultInjector faults;
        faults.fail_nth(Op::read, 1, EIO);
        ScopedIoHook hook({&faults});
        EXPECT_LT(pfs_io::read_at(fd, b, 1, 0), 0);
    }
    EXPECT_LT(pfs_io::remove_file(dir.file("missing").c_str()), 0);
    // f is still there because its rename was made to fail above, so O_EXCL refuses it as present
    // already.
    EXPECT_LT(pfs_io::open_file(dir.file("f").c_str(), O_RDWR | O_CREAT | O_EXCL), 0);
    EXPECT_EQ(pfs_io::last_change_error(), EDQUOT);
    EXPECT_EQ(pfs_io::close_file(fd), 0);
}

// Passes whether or not the file system takes direct access: the last argument asks for it, and
// the test just wants a usable descriptor back.
TEST(FileIo, DirectOpenFallsBackWhereRefused) {
    TempDir dir;
    int fd = pfs_io::open_file(dir.file("d").c_str(), O_RDWR | O_CREAT, 0644, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pfs_io::close_file(fd), 0);
}

TEST(FileIo, SecondExclusiveLockIsRefused) {
    TempDir dir;
    int a = create(dir.file("log"));
    // A second open of its own, not a dup of the first descriptor: the two locks have to conflict
    // even though one process holds both descriptors.
    int b = pfs_io::open_file(dir.file("log").c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(pfs_io::lock_exclusive(a), 0);
    EXPECT_EQ(pfs_io::lock_exclusive(b), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    pfs_io::close_file(a);
    EXPECT_EQ(pfs_io::lock_exclusive(b), 0);  // free again once the holder closes
    pfs_io::close_file(b);
}

// Each kind of call fails exactly where asked, leaves nothing done, and the
// next call of the kind goes through again.
TEST(FaultInjection, FailsTheNthCallOfEachKind) {
    // One row for each kind of call. The call gets a folder and its number i, and done looks at
    // what is on disk afterwards, so a failure that was reported but still took effect is caught.
    struct Case {
        Op op;
        int err;
        std::function<int(const TempDir&, int)> call;  // i-th call, -1 on failure
        std::function<bool(const TempDir&, int)> done; // did the i-th call take effect
    };
    auto name = [](const char* base, int i) { return std::string(base) + std::to_string(i); };
    const Case cases[] = {
        {Op::write, ENOSPC,
         [](const TempDir& d, int i) {
             // No O_TRUNC here, so the bytes of earlier calls stay. Call 1 writes at offset 1 and
             // leaves 2 bytes; if call 2 fails the size is still 2, which is not above 2; call 3
             // writes at offset 3 and makes it 4.
             int fd = pfs_io::open_file(d.file("w").c_str(), O_RDWR | O_CREAT, 0644);
             char c = char('a' + i);
             int64_t n = pfs_io::write_at(fd, &c, 1, i);
             // The close may change errno, and the test compares it with the injected error after
             // this returns.
             int saved = errno;
             ::close(fd);
             errno = saved;
             return n == 1 ? 0 : -1;
         },
         [](const TempDir& d, int i) { return read_file(d.file("w")).size() > size_t(i); }},
        {Op::mkdir, EROFS,
         [&](const TempDir& d, int i) { return pfs_io::make_dir(d.file(name("m", i)).c_str()); },
         [&](const TempDir& d, int i) { return fs::is_directory(d.file(name("m", i))); }},
        {Op::rename, EIO,
         [&](const TempDir& d, int i) {
             // Each call brings its own source file, so a failed rename cannot take away what the
             // next one needs.
             d.write(name("r", i), "x");
             return pfs_io::rename_path(d.file(name("r", i)).c_str(), d.file(name("s", i)).c_str());
         },
         [&](const TempDir& d, int i) { return fs::exists(d.file(name("s", i))); }},
        {Op::create, EMFILE,
         [&](const TempDir& d, int i) {
             // A new name for each call, so that the file's existence tells whether this very call
             // created it.
             int fd = pfs_io::open_file(d.file(name("c", i)).c_str(), O_RDWR | O_CREAT, 0644);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0 : -1;
         },
         [&](const TempDir& d, int i) { return fs::exists(d.file(name("c", i))); }},
        {Op::truncate, EIO,
         [](const TempDir& d, int i) {
             // Refilled to ten bytes for each call: a failed cut to 2 leaves 10, while a cut to 3
             // that works leaves exactly 3.
             d.write("t", "0123456789");
             int fd = pfs_io::open_file(d.file("t").c_str(), O_RDWR);
             int rc = pfs_io::truncate_fd(fd, i);
             int saved = errno;
             ::close(fd);
             errno = saved;
             return rc;
         },
         [](const TempDir& d, int i) { return read_file(d.file("t")).size() == size_t(i); }},
        {Op::remove, EACCES,
         [&](const TempDir& d, int i) {
             d.write(name("x", i), "x");
             return pfs_io::remove_file(d.file(name("x", i)).c_str());
         },
         [&](const TempDir& d, int i) { return !fs::exists(d.file(name("x", i))); }},
        {Op::alloc, ENOMEM, [](const TempDir&, int) { return pfs_io::alloc_check(64); },
         [](const TempDir&, int) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pfs_io::op_name(c.op));
        TempDir dir;
        FaultInjector faults;
        // Aims at the second call, so that the first shows nothing fails too early and the third
        // that the fault is used up.
        faults.fail_nth(c.op, 2, c.err);
        ScopedIoHook hook{&faults};
        EXPECT_EQ(c.call(dir, 1), 0);
        // Cleared so that an errno left over from before cannot pass for the injected one.
        errno = 0;
        EXPECT_EQ(c.call(dir, 2), -1);
        EXPECT_EQ(errno, c.err);
        // An allocation check leaves nothing on disk, and its done answers true regardless, so
        // asking it about the failed call would be wrong.
        if (c.op != Op::alloc) {
            EXPECT_FALSE(c.done(dir, 2));
        }
        EXPECT_EQ(c.call(dir, 3), 0);
        EXPECT_TRUE(c.done(dir, 3));
        EXPECT_EQ(faults.failed(), 1);
    }
}

TEST(FaultInjection, SyncFailuresFromTheNthOnAndPathFilter) {
    TempDir dir;
    FaultInjector faults;
    // Unlike fail_nth, fail_from keeps failing: sync 1 of data passes, 2 and 3 both fail. Failed
    // calls are counted as well, which gives the 3 below.
    faults.only_paths_containing("data").fail_from(Op::sync, 2, EIO);
    ScopedIoHook hook{&faults};
    int data = create(dir.file("data"));
    int other = create(dir.file("other"));
    EXPECT_EQ(pfs_io::sync_data(data), 0);
    EXPECT_EQ(pfs_io::sync_data(data), -1);
    EXPECT_EQ(pfs_io::sync_data(data), -1);
    EXPECT_EQ(pfs_io::sync_data(other), 0);  // not counted: outside the filter
    EXPECT_EQ(faults.calls(Op::sync), 3);
    ::close(data);
    ::close(other);
}

TEST(CrashImage, SyncedWriteSurvivesEveryImage) {
    TempDir dir;
    fs::create_directory(dir.file("store"));
    // Made while the folder is still empty, so the file and its content are known to the recorder
    // through the hook.
    CrashRecorder rec(dir.file("store"));
    ScopedIoHook hook{&rec};
    int fd = create(dir.file("store/table"));
    std::string synced(1500, 'S');
    put(fd, synced, 0);
    ASSERT_EQ(pfs_io::sync_data(fd), 0);
    // Starts inside a sector: bytes 1500 to 1535 share it with synced data, so a torn image must
    // still keep what lies before 1500.
    put(fd, std::string(700, 'a'), 1500);
    put(fd, std::string(900, 'b'), 4000);
    ASSERT_EQ(pfs_io::truncate_fd(fd, 6000), 0);
    ::close(fd);
    // Two writes and the truncate; closing a file does not count as a sync.
    EXPECT_EQ(rec.unsynced_changes(), 3);
    for (uint32_t seed = 0; seed < 100; ++seed) {
        for (bool torn : {false, true}) {
            std::string img = dir.file("img" + std::to_string(seed) + (torn ? "t" : ""));
            rec.build_image(img, {.seed = seed, .torn = torn});
            std::string got = read_file(img + "/table");
            // Unsynced changes may lengthen the file but not shorten it. Checked first, so that a
            // short file ends the test before its content is compared.
            ASSERT_GE(got.size(), synced.size()) << seed;
            EXPECT_EQ(got.substr(0, synced.size()), synced) << seed;
        }
    }
    // With the unsynced changes dropped, exactly the 1500 synced bytes remain.
    rec.build_image(dir.file("clean"), {.lose_unsynced = true});
    EXPECT_EQ(read_file(dir.file("clean/table")), synced);
}

TEST(CrashImage, UnsyncedWritesAppearAsSubsets) {
    TempDir dir;
    fs::create_directory(dir.file("store"));
    dir.write("store/f", std::string(30, '.'));  // there before: counts as synced
    CrashRecorder rec(dir.file("store"));
    ScopedIoHook hook{&rec};
    // Opened without O_TRUNC, so the three writes are the sole changes and fall within the 30
    // bytes: losing some of them cannot alter the size.
    int fd = pfs_io::open_file(dir.file("store/f").c_str(), O_RDWR);
    put(fd, "AAAAAAAAAA", 0);
    put(fd, "BBBBBBBBBB", 10);
    put(fd, "CCCCCCCCCC", 20);
    ::close(fd);
    std::set<std::string> seen;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        std::string img = dir.file("i" + std::to_string(seed));
        rec.build_image(img, {.seed = seed});
        std::string got = read_file(img + "/f");
        ASSERT_EQ(got.size(), 30u);
        // Part 1, for example, covers bytes 10 to 19 and must be ten dots or ten Bs; a mixture
        // would mean that an untorn write was split.
        for (int part = 0; part < 3; ++part) {
            std::string piece = got.substr(size_t(part) * 10, 10);
            EXPECT_TRUE(piece == std::string(10, '.') || piece == std::string(10, char('A' + part))) << got;
        }
        seen.insert(got);
    }
    EXPECT_EQ(seen.size(), 8u);  // every subset shows up
}

// A gathered write is one write for the fault injector, and its pieces reach a
// crash image each on its own (whole, lost or torn).
TEST(CrashImage, GatheredWriteIsOneCallWhosePiecesSurviveApart) {
    TempDir dir;
    fs::create_directory(dir.file("store"));
    CrashRecorder rec(dir.file("store"));
    FaultInjector faults;
    // Both hooks watch the same calls: the injector counts them while the recorder collects what
    // the images are built from.
    ScopedIoHook hook{&faults, &rec};
    int fd = create(dir.file("store/f"));
    // A synced ground of dots, so that a lost piece can be told from one that arrived.
    put(fd, std::string(3 * 1024, '.'), 0);
    ASSERT_EQ(pfs_io::sync_data(fd), 0);
    std::string a(1024, 'A'), b(1024, 'B'), c(1024, 'C');
    iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    // Taken as a difference, because the put above has been counted already.
    const int before = faults.calls(Op::write);
    ASSERT_EQ(pfs_io::write_vec_at(fd, iov, 3, 0), 3 * 1024);
    EXPECT_EQ(faults.calls(Op::write), before + 1);
    EXPECT_EQ(read_file(dir.file("store/f")), a + b + c);
    // The 1 counts from this arming, not from the start of the test: two writes have gone through
    // before it.
    faults.fail_nth(Op::write, 1, ENOSPC);
    EXPECT_EQ(pfs_io::write_vec_at(fd, iov, 3, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    for (bool torn : {false, true}) {
        std::set<std::string> patterns;
        for (uint32_t seed = 0; seed < 300; ++seed) {
            std::string img = dir.file("i" + std::to_string(seed) + (torn ? "t" : ""));
            rec.build_image(img, {.seed = seed, .torn = torn});
            std::string got = read_file(img + "/f");
            ASSERT_EQ(got.size(), 3u * 1024);
            std::string pattern;
            // Each 1024-byte piece spans two sectors, so sector 3 belongs to piece 3 / 2 = 1 and
            // must hold Bs or dots. Since a sector is uniform, its first byte stands for it in the
            // pattern.
            for (size_t sector = 0; sector < 6; ++sector) {
                std::string piece = got.substr(sector * 512, 512);
                const char mine = char('A' + sector / 2);
                EXPECT_TRUE(piece == std::string(512, '.') || piece == std::string(512, mine)) << seed;
                pattern += piece[0];
            }
            patterns.insert(pattern);
            // Removed at once, or the two rounds would pile up 600 images.
            fs::remove_all(img);
        }
        // Whole pieces: every subset of the three; torn: sectors of a piece apart.
        if (!torn) EXPECT_EQ(patterns.size(), 8u);
        else EXPECT_GT(patterns.size(), 8u);
    }
}

// The write covers bytes 256 to 1791, touching four sectors, the outer two by half. Each touched
// part has to be wholly old or wholly new.
TEST(CrashImage, TornWritesKeepWholeSectors) {
    TempDir dir;
    fs::create_directory(dir.file("store"));
    CrashRecorder rec(dir.file("store"));
    ScopedIoHook hook{&rec};
    int fd = create(dir.file("store/f"));
    put(fd, std::string(2048, '0'), 0);
    ASSERT_EQ(pfs_io::sync_data(fd), 0);
    put(fd, std::string(1536, 'x'), 256);  // sectors 0 (half), 1, 2, 3 (half)
    ::close(fd);
    std::set<std::string> patterns;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        std::string img = dir.file("i" + std::to_string(seed));
        rec.build_image(img, {.seed = seed, .torn = true});
        std::string got = read_file(img + "/f");
        ASSERT_EQ(got.size(), 2048u);
        std::string pattern;
        for (size_t s = 0; s < 4; ++s) {
            // Cuts the outer sectors down to what was written: 256 to 512 for the first and 1536
            // to 1792 for the last.
            size_t from = s == 0 ? 256 : s * 512, to = s == 3 ? 1792 : (s + 1) * 512;
            std::string piece = got.substr(from, to - from);
            bool old = piece == std::string(piece.size(), '0');
            EXPECT_TRUE(old || piece == std::string(piece.size(), 'x')) << seed;
            pattern += old ? '0' : 'x';
        }
        EXPECT_EQ(got.substr(0, 256), std::string(256, '0'));
        patterns.insert(pattern);
    }
    EXPECT_GT(patterns.size(), 2u);  // torn images, not just all or nothing
}

// An entry change whose folder sync failed reaches the disk or not, but a
// rename never loses both names.
TEST(CrashImage, RenameWithoutFolderSyncKeepsOneName) {
    TempDir dir;
    fs::create_directory(dir.file("store"));
    dir.write("store/old", "content");
    CrashRecorder rec(dir.file("store"));
    FaultInjector faults;
    // The rename itself is carried out and just the folder sync after it fails, so the call
    // returns -1 with the new name in place but not yet certain to last.
    faults.fail_from(Op::dir_sync, 1, EIO);
    ScopedIoHook hook{&faults, &rec};
    EXPECT_EQ(pfs_io::rename_path(dir.file("store/old").c_str(), dir.file("store/new").c_str()), -1);
    EXPECT_EQ(rec.unsynced_entries(), 1);
    int old_seen = 0, new_seen = 0;
    for (uint32_t seed = 0; seed < 50; ++seed) {
        std::string img = dir.file("i" + std::to_string(seed));
        rec.build_image(img, {.seed = seed});
        bool o = fs::exists(img + "/old"), n = fs::exists(img + "/new");
        // Exactly one of the names: both or neither would mean that the rename was split into two
        // separate changes.
        EXPECT_NE(o, n) << seed;
        old_seen += o;
        new_seen += n;
        EXPECT_EQ(read_file(img + (o ? "/old" : "/new")), "content");
    }
    // Both outcomes have to turn up among the seeds, or the images would not show that the rename
    // is still open.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

TEST(CrashImage, LayerSyncsFoldersOfNewRenamedAndRemovedEntries) {
    TempDir dir;
    fs::create_directory(dir.file("store"));
    dir.write("store/gone", "x");
    CrashRecorder rec(dir.file("store"));
    ScopedIoHook hook{&rec};
    ASSERT_EQ(pfs_io::make_dir(dir.file("store/sub").c_str()), 0);
    int fd = create(dir.file("store/sub/a"));
    put(fd, "data", 0);
    // The layer syncs folders for entry changes, but the bytes of the file need this call; without
    // it an image could hold b without its data.
    ASSERT_EQ(pfs_io::sync_data(fd), 0);
    ::close(fd);
    // Moves between two folders, so both have to be synced: store for the new name and sub for the
    // old one.
    ASSERT_EQ(pfs_io::rename_path(dir.file("store/sub/a").c_str(), dir.file("store/b").c_str()), 0);
    ASSERT_EQ(pfs_io::remove_file(dir.file("store/gone").c_str()), 0);
    // No folder sync is asked for in this test, so zero shows that the layer made them itself.
    EXPECT_EQ(rec.unsynced_entries(), 0);
    for (uint32_t seed = 0; seed < 20; ++seed) {
        std::string img = dir.file("i" + std::to_string(seed));
        rec.build_image(img, {.seed = seed, .torn = true});
        EXPECT_EQ(read_file(img + "/b"), "data");
        EXPECT_TRUE(fs::is_directory(img + "/sub"));
        EXPECT_FALSE(fs::exists(img + "/sub/a"));
        EXPECT_FALSE(fs::exists(img + "/gone"));
    }
}

TEST(CrashImage, EmptiedFileMayComeBackWithItsOldContent) {
    TempDir dir;
    fs::create_directory(dir.file("store"));
    dir.write("store/f", "old content");
    CrashRecorder rec(dir.file("store"));
    ScopedIoHook hook{&rec};
    int fd = create(dir.file("store/f"));  // O_TRUNC on an existing file
    put(fd, "new", 0);
    ::close(fd);
    std::set<std::string> seen;
    for (uint32_t seed = 0; seed < 100; ++seed) {
        std::string img = dir.file("i" + std::to_string(seed));
        rec.build_image(img, {.seed = seed});
        seen.insert(read_file(img + "/f"));
    }
    // Two unsynced changes, the emptying and the write, give four outcomes. With neither the old
    // text stays; the emptying alone leaves nothing; both give new; the write alone replaces the
    // first three bytes, turning old content into new content.
    EXPECT_EQ(seen, (std::set<std::string>{"old content", "", "new", "new content"}));
}
