// The classifier, cleaner and writer over the real data layer: versions put
// into incoming archives as the server's put leaves them, a daemon round,
// then the tables, archives and tree checked; crashes at every named crash
// point and failures of the file layer in a child process, then a restart
// that recovers.
#include "QRNFSClassifier.h"
#include "QRNFSCleaner.h"
#include "QRNFSDaemon.h"
#include "QRNFSMain.h"
#include "QRNFSServer.h"
#include "QRNFSTask.h"
#include "QRNFSWriter.h"

#include "ByteOrder.h"
#include "Eventually.h"
#include "FaultFs.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "SleepingThread.h"
#include "StreamHelpers.h"
#include "TempDir.h"
#include "TestTime.h"
#include "qrnbasic.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;


std::string ident(const char* prefix, int n) {
    char b[32];
    std::snprintf(b, sizeof b, "%s%0*d", prefix, int(20 - std::strlen(prefix)), n);
    return b;
}

Bytes contents(int n, int size) {
    Bytes b(static_cast<size_t>(size));
    uint32_t x = 0x9E3779B9u * uint32_t(n + 1);
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t((x >> 16) % 7 + 'a');  // compressible, different per version
    }
    return b;
}

struct Version {
    std::string elem;
    Bytes plain;
};

struct VerDel {
    void operator()(ver_record* v) const { ver_free(v); }
};
struct ElemDel {
    void operator()(elem_record* e) const { elem_free(e); }
};
using Ver = std::unique_ptr<ver_record, VerDel>;
using Elem = std::unique_ptr<elem_record, ElemDel>;

std::string errors() { return err_format_pending(); }

class Daemons : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        daemon_set_tick_ms(10);
        fs::create_directories(data);
        fs::create_directories(files);
        sem_start(multi);
        ASSERT_EQ(shm_start(32 << 20, nullptr), 0);
        ASSERT_EQ(log_format(data.c_str()), 0) << errors();
        ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0) << errors();
        ASSERT_EQ(ver_format(data.c_str()), 0) << errors();
        ASSERT_EQ(elem_format(data.c_str()), 0) << errors();
        ASSERT_EQ(del_format(data.c_str()), 0) << errors();
        ASSERT_EQ(ic_format(files.c_str()), 0) << errors();
        ASSERT_EQ(open(), 0) << errors();
    }
    void TearDown() override {
        pfs_io::set_hook(nullptr);
        close();
        shm_stop();
        sem_stop();
        daemon_set_tick_ms(0);
        err_clear();
    }

    // Starts the store as the server does, recovery included.
    int open() {
        if (fn_start() < 0 || log_start(data.c_str(), 0) < 0 || log_recovery() < 0) return -1;
        opened = true;
        if (redo_open(&redo) < 0) return -1;
        if (dir_start(data.c_str(), files.c_str(), redo) < 0 || ic_start(files.c_str()) < 0 ||
            ver_start(data.c_str(), redo) < 0 || elem_start(data.c_str(), redo) < 0 ||
            del_start(redo, data.c_str()) < 0)
            return -1;
        if (writer_init() < 0 || cl_init(files.c_str()) < 0 || clean_init(files.c_str()) < 0) return -1;
        writer_set_log_path((data + "/log").c_str());
        if (redo_replay(redo) < 0 || cl_recovery() < 0 || clean_recovery() < 0) return -1;
        return 0;
    }
    // Stops it without a flush, as a crash would leave it (only what was
    // synced counts at the next open).
    void close() {
        if (!opened) return;
        clean_fini();
        cl_fini();
        writer_fini();
        del_stop();
        elem_stop();
        ver_stop();
        ic_stop();
        dir_stop();
        log_stop();
        fn_stop();
        opened = false;
    }
    int reopen() {
        close();
        return open();
    }

    // An incoming archive with the versions, recorded as a put records them.
    void put(const std::vector<std::pair<std::string, Version>>& versions) {
        const std::string name = fn_alloc_free(ic_path());
        arch_desc* a = arch_open(ic_path(), name.c_str(), 1, ARCH_CREATE_NEW);
        ASSERT_NE(a, nullptr) << errors();
        for (const auto& [id, v] : versions) {
            const Bytes stream = testing_support::compress<Bytes>(v.plain);
            const int64_t off = arch_write_header(a, id.c_str(), v.elem.c_str(), 1000, 1, 0, 0);
            ASSERT_GT(off, 0) << errors();
            ASSERT_EQ(arch_write_data(a, stream.data(), int64_t(stream.size())), 0);
            ASSERT_EQ(arch_write_footer(a, int32_t(v.plain.size())), 0);
            Ver r(ver_new(id.c_str()));
            std::snprintf(r->name, sizeof r->name, "%s", name.c_str());
            r->flags = VER_FLAG_NEW | VER_FLAG_BINARY;
            r->offset = int32_t(off);
            r->size = int32_t(v.plain.size());
            r->stored = int32_t(stream.size());
            r->time = 1000;
            ASSERT_EQ(ver_add(r.get()), 0) << errors();
            expected[id] = v;
        }
        ASSERT_EQ(arch_close(a, nullptr), 0);
        ASSERT_EQ(log_sync(), 0);
    }
    // n versions of elements elem_base.. (one each), contents seeded by `seed`.
    void put_many(int n, int seed, int elem_base = 0, int size = 3000) {
        std::vector<std::pair<std::string, Version>> v;
        for (int i = 0; i < n; ++i)
            v.push_back({ident("ver", seed + i), {ident("elem", elem_base + i), contents(seed + i, size + i)}});
        put(v);
    }

    // A deletion outside a transaction, as the server makes it.
    void remove_version(const std::string& id) {
        ver_record* found = nullptr;
        ASSERT_EQ(ver_lookup(id.c_str(), &found), 0);
        Ver v(found);
        ASSERT_TRUE(v);
        ASSERT_FALSE(v->flags & VER_FLAG_NEW);
        arch_desc* a = arch_open((files + v->dir).c_str(), v->name, 1, ARCH_OPEN);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(arch_remove(a, v->offset), 0);
        ASSERT_EQ(arch_close(a, nullptr), 0);
        ASSERT_EQ(ver_remove(v->id), 0);
        ASSERT_EQ(del_add(v->dir, v->name), 0);
        ASSERT_EQ(log_sync(), 0);
        expected.erase(id);
    }

    // Both copies of a listed version's record marked deleted, the table
    // left as it is.
    void mark_only(const std::string& id) {
        Ver v = lookup(id);
        ASSERT_TRUE(v);
        const std::string dir = (v->flags & VER_FLAG_NEW) ? std::string(ic_path()) : files + v->dir;
        arch_desc* a = arch_open(dir.c_str(), v->name, 1, ARCH_OPEN);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(arch_remove(a, v->offset), 0);
        ASSERT_EQ(arch_close(a, nullptr), 0);
        expected.erase(id);
    }

    Ver lookup(const std::string& id) {
        ver_record* found = nullptr;
        EXPECT_EQ(ver_lookup(id.c_str(), &found), 0) << errors();
        return Ver(found);
    }

    // The version's bytes as a get reads them; empty with a failure.
    ::testing::AssertionResult reads_back(const std::string& id, const Bytes& plain) {
        Ver v = lookup(id);
        if (!v) return ::testing::AssertionFailure() << id << " not in the table";
        const std::string dir = (v->flags & VER_FLAG_NEW) ? std::string(ic_path()) : files + v->dir;
        arch_desc* a = arch_open(dir.c_str(), v->name, 0, ARCH_OPEN);
        if (!a) return ::testing::AssertionFailure() << id << ": " << errors();
        Bytes stream, buf(65536);
        int end = 0;
        char content[21] = {};
        arch_seek(a, v->offset);
        arch_read_header(a, content, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        while (!end) {
            const int64_t n = arch_read_data(a, buf.data(), int64_t(buf.size()), &end);
            if (n < 0) break;
            stream.insert(stream.end(), buf.begin(), buf.begin() + n);
        }
        arch_close(a, nullptr);
        if (id != content) return ::testing::AssertionFailure() << id << " finds version " << content;
        if (int32_t(stream.size()) != v->stored) return ::testing::AssertionFailure() << id << ": stored length";
        Bytes back;
        if (!testing_support::decompress(stream, &back) || back != plain)
            return ::testing::AssertionFailure() << id << ": other bytes";
        return ::testing::AssertionSuccess();
    }
    void expect_all_read_back() {
        for (const auto& [id, v] : expected) EXPECT_TRUE(reads_back(id, v.plain));
    }

    int incoming_count() {
        int n = 0;
        for (const auto& e : fs::directory_iterator(ic_path()))
            if (e.path().filename().string()[0] != '.') ++n;
        return n;
    }
    static int versions_in(const std::string& dir, const char* name, bool include_deleted) {
        arch_desc* a = arch_open(dir.c_str(), name, 0, ARCH_OPEN);
        if (!a) return -1;
        int n = 0;
        arch_walk_result res;
        arch_walk(
            a, nullptr,
            [&](const arch_walk_version& v) {
                if (include_deleted || !v.deleted) ++n;
                return 0;
            },
            &res);
        arch_close(a, nullptr);
        return n;
    }
    void classify_all() {
        int r;
        while ((r = cl_classify_oldest()) == 1) {
        }
        ASSERT_EQ(r, 0) << errors();
    }
    void clean_all() {
        int r;
        while ((r = clean_first_listed()) == 1) {
        }
        ASSERT_EQ(r, 0) << errors();
    }

    // Runs `work` in a child process on the store as it is on the disk; the
    // child's exit status (or 128 + signal).
    int in_child(const std::function<void()>& work) {
        close();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (open() < 0) _exit(90);
            work();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    testing_support::TempDir root;
    std::string data = root.file("data");
    std::string files = root.file("files");
    log_desc* redo = nullptr;
    bool opened = false;
    int multi = 0;  // semaphores in multi-task mode (daemon threads)
    std::map<std::string, Version> expected;
};

TEST_F(Daemons, ClassifierEmptiesIncomingIntoElementArchives) {
    // 25 versions of 25 elements (groups of 10, 10, 5), then an archive with
    // two versions of one element and one of another.
    put_many(25, 0);
    put({{ident("ver", 100), {ident("elem", 60), contents(100, 5000)}},
         {ident("ver", 101), {ident("elem", 60), contents(101, 6000)}},
         {ident("ver", 102), {ident("elem", 50), contents(102, 10)}}});
    classify_all();
    EXPECT_EQ(incoming_count(), 0);
    EXPECT_EQ(log_count(), 1) << "only the redo log";
    expect_all_read_back();
    for (const auto& [id, v] : expected) {
        Ver r = lookup(id);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->flags & VER_FLAG_NEW);
        EXPECT_TRUE(r->flags & VER_FLAG_BINARY);
        EXPECT_TRUE(dir_path_valid(r->dir) && std::strlen(r->dir) == 6) << r->dir;
        elem_record* e = nullptr;
        ASSERT_EQ(elem_lookup(v.elem.c_str(), &e), 0);
        Elem el(e);
        ASSERT_TRUE(el) << v.elem;
        EXPECT_STREQ(el->dir, r->dir);
        EXPECT_STREQ(el->name, r->name);
    }
    // The element with two versions holds them in put order, the first at 512.
    Ver a = lookup(ident("ver", 100)), b = lookup(ident("ver", 101));
    EXPECT_EQ(a->offset, 512);
    EXPECT_GT(b->offset, a->offset);
    EXPECT_STREQ(a->name, b->name);
    EXPECT_EQ(versions_in(files + a->dir, a->name, true), 2);
    // Everything survives a restart from the log alone.
    ASSERT_EQ(reopen(), 0) << errors();
    expect_all_read_back();
}

TEST_F(Daemons, ClassifierSkipsUnknownAndClassifiedVersions) {
    put_many(3, 0);
    ASSERT_EQ(ver_remove(ident("ver", 1).c_str()), 0);  // unknown now
    Ver c = lookup(ident("ver", 2));
    c->flags &= ~VER_FLAG_NEW;  // as if classified already
    ASSERT_EQ(ver_update(c.get()), 0);
    expected.erase(ident("ver", 1));
    expected.erase(ident("ver", 2));
    ::testing::internal::CaptureStderr();
    classify_all();
    const std::string shown = ::testing::internal::GetCapturedStderr();
    // Neither is moved, and neither is proven deleted: no deleted mark says
    // so, and a table's silence proves nothing. The archive stays, named.
    EXPECT_EQ(shown.find("Program"), std::string::npos) << shown;
    EXPECT_NE(shown.find(ident("ver", 1) + ", " + ident("ver", 2)), std::string::npos) << shown;
    EXPECT_NE(shown.find("-repair"), std::string::npos) << shown;
    err_clear();
    EXPECT_EQ(incoming_count(), 1);
    expect_all_read_back();
    // Named once: the next round passes it over.
    ::testing::internal::CaptureStderr();
    classify_all();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    elem_record* e = nullptr;
    ASSERT_EQ(elem_lookup(ident("elem", 1).c_str(), &e), 0);
    EXPECT_EQ(e, nullptr) << "a skipped version gets no element";
    elem_free(e);
}

// A new version both copies of whose incoming record mark it deleted while
// the table still lists it (a delete cut off between its marks and its table
// change): never moved, and its listing goes with the archive.
TEST_F(Daemons, ClassifierNeverMovesAVersionBothCopiesMarkDeleted) {
    put_many(3, 0);
    mark_only(ident("ver", 1));
    ::testing::internal::CaptureStderr();
    classify_all();
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown.find("Program"), std::string::npos) << shown;
    EXPECT_NE(shown.find(ident("ver", 1)), std::string::npos) << shown;
    EXPECT_EQ(incoming_count(), 0);
    EXPECT_FALSE(lookup(ident("ver", 1))) << "no delete back";
    expect_all_read_back();
    ASSERT_EQ(reopen(), 0) << errors();
    EXPECT_FALSE(lookup(ident("ver", 1)));
    expect_all_read_back();
}

// An incoming archive the table does not name (a put cut off by a crash, a
// damaged table); when the same version was put again into another archive,
// the leftover copy is not the one classified, and since nothing marks it
// deleted its bytes stay.
TEST_F(Daemons, ClassifierKeepsTheCopyACutOffPutLeftBehind) {
    put({{ident("ver", 7), {ident("elem", 7), contents(7, 4000)}}});
    const std::string left = fn_alloc_free(ic_path());
    arch_desc* a = arch_open(ic_path(), left.c_str(), 1, ARCH_CREATE_NEW);
    ASSERT_NE(a, nullptr) << errors();
    const Bytes other = testing_support::compress<Bytes>(contents(8, 4000));
    ASSERT_GT(arch_write_header(a, ident("ver", 7).c_str(), ident("elem", 7).c_str(), 1000, 1, 0, 0), 0);
    ASSERT_EQ(arch_write_data(a, other.data(), int64_t(other.size())), 0);
    ASSERT_EQ(arch_write_footer(a, 4000), 0);
    ASSERT_EQ(arch_close(a, nullptr), 0);
    // The leftover is the older archive, so it is classified first.
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (std::string(ic_path()) + "/" + left).c_str(), old_times, 0), 0);
    ::testing::internal::CaptureStderr();
    classify_all();
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown.find("Program"), std::string::npos) << shown;
    EXPECT_NE(shown.find(left), std::string::npos) << shown;
    err_clear();
    EXPECT_EQ(incoming_count(), 1);
    EXPECT_TRUE(fs::exists(std::string(ic_path()) + "/" + left));
    EXPECT_FALSE(lookup(ident("ver", 7))->flags & VER_FLAG_NEW) << "the listed copy is classified";
    expect_all_read_back();
}

// An incoming archive whose first record is damaged in one copy: the copy
// the table and the version's bytes prove is moved; damaged in both, the
// archive stays where its versions are served from, named once, never set
// aside under another name.
TEST_F(Daemons, IncomingArchiveWithADamagedRecordKeepsItsVersions) {
    for (bool both : {false, true}) {
        SCOPED_TRACE(both ? "both copies" : "the leading copy");
        const int first = both ? 20 : 0;
        put_many(2, first);
        std::string bad = std::string(ic_path()) + "/" + lookup(ident("ver", first))->name;
        {
            FILE* f = std::fopen(bad.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, 512 - 68, SEEK_SET);
            std::fputs("garbage!", f);
            if (both) {
                // The closing copy too: where its stored length puts it.
                uint8_t rec[68];
                std::fseek(f, 512 - 68 + 12, SEEK_SET);
                ASSERT_EQ(std::fread(rec, 1, 4, f), 4u);
                const int64_t end = (512 + int64_t(base::load_u32le(rec)) + 647) & ~int64_t(511);
                std::fseek(f, long(end - 136), SEEK_SET);
                std::fputs("garbage!", f);
            }
            std::fclose(f);
        }
        put_many(2, first + 10, first + 10);
        ::testing::internal::CaptureStderr();
        classify_all();
        const std::string shown = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(shown.find("Program"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("set aside"), std::string::npos) << shown;
        EXPECT_FALSE(fs::exists(fs::path(bad).parent_path() / ("." + fs::path(bad).filename().string())));
        EXPECT_NE(shown.find(bad), std::string::npos) << "named: " << shown;
        EXPECT_EQ(incoming_count(), both ? 1 : 0) << shown;
        EXPECT_EQ(fs::exists(bad), both);
        // Neither copy names the first version any more: it stays, unread.
        if (both) expected.erase(ident("ver", first));
        expect_all_read_back();
    }
}

TEST_F(Daemons, CleanerRewritesOrDeletesArchives) {
    // Element 0: three versions, the first and third deleted. Element 1: one
    // version, deleted.
    put({{ident("ver", 0), {ident("elem", 0), contents(0, 4000)}},
         {ident("ver", 1), {ident("elem", 1), contents(1, 100)}},
         {ident("ver", 2), {ident("elem", 0), contents(2, 5000)}},
         {ident("ver", 3), {ident("elem", 0), contents(3, 6000)}}});
    classify_all();
    Ver keep = lookup(ident("ver", 2));
    Ver gone = lookup(ident("ver", 1));
    ASSERT_GT(keep->offset, 512);
    const std::string keep_path = files + keep->dir + "/" + keep->name;
    const auto before = fs::file_size(keep_path);
    const std::string leaf = gone->dir;
    const int files_before = dir_lookup(leaf.c_str())->nfiles;
    remove_version(ident("ver", 0));
    remove_version(ident("ver", 3));
    remove_version(ident("ver", 1));
    EXPECT_EQ(del_count(), 2);
    clean_all();
    EXPECT_EQ(del_count(), 0);
    EXPECT_EQ(log_count(), 1);
    EXPECT_FALSE(fs::exists(files + "/tmp"));
    Ver after = lookup(ident("ver", 2));
    EXPECT_EQ(after->offset, 512);
    EXPECT_LT(fs::file_size(keep_path), before);
    EXPECT_EQ(versions_in(files + keep->dir, keep->name, true), 1);
    expect_all_read_back();
    EXPECT_FALSE(fs::exists(files + gone->dir + "/" + gone->name));
    elem_record* e = nullptr;
    ASSERT_EQ(elem_lookup(ident("elem", 1).c_str(), &e), 0);
    EXPECT_EQ(e, nullptr);
    elem_free(e);
    EXPECT_EQ(dir_lookup(leaf.c_str())->nfiles, files_before - 1);
    ASSERT_EQ(reopen(), 0) << errors();
    expect_all_read_back();
    EXPECT_EQ(del_count(), 0);
}

TEST_F(Daemons, CleanerKeepsAVersionTheTableDoesNotKnow) {
    put_many(2, 0, 0);
    put({{ident("ver", 5), {ident("elem", 0), contents(5, 900)}}});
    classify_all();
    remove_version(ident("ver", 0));
    // A live version of the archive without a record.
    ASSERT_EQ(ver_remove(ident("ver", 5).c_str()), 0);
    expected.erase(ident("ver", 5));
    ::testing::internal::CaptureStderr();
    clean_all();
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("keeps its bytes"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Program"), std::string::npos) << shown;
    EXPECT_EQ(del_count(), 0);
    expect_all_read_back();
}

TEST_F(Daemons, FlushAndSaves) {
    put_many(3, 0);
    classify_all();
    // Another log open: a flush is refused, the last flush at stop skips.
    log_desc* t = log_create("trans", 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(data_flush(nullptr, 0), -1);
    EXPECT_NE(errors().find("There is still an active transaction"), std::string::npos) << errors();
    err_clear();
    EXPECT_EQ(data_flush(nullptr, 1), 0);
    ASSERT_EQ(log_delete(t), 0);
    // An incremental save: four records, dir0, dir1, versions, elements.
    const std::string save = root.file("save1");
    ASSERT_EQ(data_flush(save.c_str(), 0), 0) << errors();
    const std::string bytes = testing_support::read_file(save);
    std::vector<std::string> names;
    for (size_t off = 0; off + 512 <= bytes.size();) {
        names.push_back(bytes.c_str() + off + 12);
        off += 512 + base::load_u32le(bytes.data() + off + 8);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"dir0", "dir1", "versions", "elements"}));
    // A save into a folder that does not exist fails and leaves nothing.
    const std::string bad = root.file("none/save2");
    EXPECT_EQ(data_flush(bad.c_str(), 0), -1);
    err_clear();
    EXPECT_FALSE(fs::exists(bad));
    ASSERT_EQ(reopen(), 0) << errors();
    expect_all_read_back();
}

TEST_F(Daemons, SaveNameSwappedForALinkAfterItsCheckReplacesTheLinkOnly) {
    put_many(2, 0);
    const std::string saves = root.file("saves"), victim = root.file("victim");
    fs::create_directories(saves);
    fs::permissions(saves, fs::perms::owner_all);
    std::ofstream(victim) << "keep";
    srv_set_save_dir(saves.c_str());
    std::string path;
    ASSERT_EQ(srv_save_target("swapped", path), 0) << errors();
    // Between the request's check and the writer's write, the name becomes a
    // link to a file outside the save folder.
    fs::remove(path);
    fs::create_symlink(victim, path);
    ASSERT_EQ(data_flush(path.c_str(), 0), 0) << errors();
    EXPECT_EQ(testing_support::read_file(victim), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing_support::read_file(path).compare(12, 5, std::string("dir0\0", 5)), 0);
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(saves), fs::directory_iterator()), 1);
    srv_set_save_dir(nullptr);
}

// The writer task: requests, a request pending at stop, a dead writer.
class WriterTask : public Daemons {
protected:
    WriterTask() { multi = 1; }
    void SetUp() override {
        Daemons::SetUp();
        ASSERT_EQ(task_table_start(), 0);
        ASSERT_EQ(sem_activate(), 0);
    }
    void TearDown() override {
        writer_end();
        wait_tasks();
        task_table_stop();
        Daemons::TearDown();
    }
    void wait_tasks() {
        for (int i = 0; i < 500 && task_count(0) > clients; ++i) {
            task_dead_process(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        task_dead_process(nullptr);
    }
    int clients = 0;
};

TEST_F(WriterTask, RequestsAreAnsweredAndAStopAnswersPendingOnes) {
    put_many(2, 0);
    writer_set_timeout(int(testing_support::scaled(std::chrono::seconds(60)).count() / 1000));
    ASSERT_EQ(writer_begin(), 0);
    const std::string save = root.file("save");
    EXPECT_EQ(writer_write(save.c_str()), 0) << errors();
    EXPECT_TRUE(fs::exists(save));
    EXPECT_EQ(writer_write(nullptr), 0) << errors();

    // A connected client without a transaction does not hold a request back.
    task_record* client = task_create(0, nullptr);
    ASSERT_NE(client, nullptr);
    clients = 1;
    EXPECT_EQ(writer_write(root.file("busy").c_str()), 0) << errors();
    EXPECT_TRUE(fs::exists(root.file("busy")));

    // An open transaction does: the request waits, asleep, and the writer's
    // stop answers it with -1.
    data_begin(nullptr);
    log_desc* trans = log_create("trans", 3);
    data_end(nullptr);
    ASSERT_NE(trans, nullptr);
    std::atomic<int> result{1};
    std::atomic<pid_t> waiting{0};
    std::thread waiter([&] {
        waiting = testing_support::this_thread_id();
        result = writer_write(root.file("late").c_str());
    });
    EXPECT_TRUE(testing_support::eventually([&] { return result != 1 || testing_support::thread_asleep(waiting); }));
    EXPECT_EQ(result, 1) << "answered while a transaction is open";
    writer_end();
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(fs::exists(root.file("late")));
    wait_tasks();
    EXPECT_EQ(writer_write(nullptr), -1);
    EXPECT_NE(errors().find("Writer is dead."), std::string::npos) << errors();
    err_clear();
    data_begin(nullptr);
    EXPECT_EQ(log_delete(trans), 0);
    data_end(nullptr);
    task_remove(client);
    clients = 0;
    writer_set_timeout(0);
}

// A request made while a client keeps a transaction open is taken as soon
// as the transaction ends, though the client stays connected.
TEST_F(WriterTask, RequestWaitsForAnOpenTransactionOnly) {
    put_many(2, 0);
    task_record* client = task_create(0, nullptr);
    ASSERT_NE(client, nullptr);
    clients = 1;
    data_begin(nullptr);
    log_desc* trans = log_create("trans", 3);
    data_end(nullptr);
    ASSERT_NE(trans, nullptr);
    writer_set_timeout(int(testing_support::scaled(std::chrono::seconds(60)).count() / 1000));
    ASSERT_EQ(writer_begin(), 0);
    std::atomic<int> result{1};
    std::thread waiter([&] { result = writer_write(root.file("after").c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), 1) << "answered while a transaction is open";
    data_begin(nullptr);
    EXPECT_EQ(log_delete(trans), 0);
    data_end(nullptr);
    waiter.join();
    EXPECT_EQ(result.load(), 0) << errors();
    EXPECT_TRUE(fs::exists(root.file("after")));
    writer_set_timeout(0);
    writer_end();
    wait_tasks();
    task_remove(client);
    clients = 0;
}

TEST_F(WriterTask, LogPastItsLimitIsCheckpointedUnderLoad) {
    task_record* client = task_create(0, nullptr);  // never idle
    ASSERT_NE(client, nullptr);
    clients = 1;
    daemon_set_log_limit(LOG_CLEAN_SIZE + 1);
    ASSERT_EQ(writer_begin(), 0);
    // Fill the log past the limit with records of a log of our own, then
    // let it go so that the writer may checkpoint.
    data_begin(nullptr);
    log_desc* fill = log_create("fill", 3);
    ASSERT_NE(fill, nullptr);
    std::vector<uint8_t> rec(8000, 7);
    log_entry e{0, int32_t(rec.size()), rec.data()};
    for (int i = 0; i < 2600; ++i) ASSERT_EQ(log_add(fill, LOG_DATA, &e), 0);
    ASSERT_EQ(log_sync(), 0);
    data_end(nullptr);
    ASSERT_GT(int64_t(fs::file_size(data + "/log")), LOG_CLEAN_SIZE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(int64_t(fs::file_size(data + "/log")), LOG_CLEAN_SIZE) << "checkpoint with a log open";
    data_begin(nullptr);
    ASSERT_EQ(log_delete(fill), 0);
    data_end(nullptr);
    testing_support::eventually([&] { return int64_t(fs::file_size(data + "/log")) <= LOG_CLEAN_SIZE; });
    EXPECT_LE(int64_t(fs::file_size(data + "/log")), LOG_CLEAN_SIZE);
    daemon_set_log_limit(0);
    writer_end();
    wait_tasks();
    task_remove(client);
    clients = 0;
}

// Crashes at every named crash point: the restart recovers, every version
// reads back, and the daemons finish the work.
TEST_F(Daemons, EveryCrashPointRecovers) {
    for (const char* const* p = daemon_crash_point_names(); *p; ++p) {
        SCOPED_TRACE(*p);
        const std::string point = *p;
        expected.clear();
        ASSERT_EQ(reopen(), 0) << errors();
        const int seed = int(p - daemon_crash_point_names()) * 100;
        put_many(12, seed, seed);
        put({{ident("ver", seed + 50), {ident("elem", seed), contents(seed + 50, 7000)}}});
        std::function<void()> work;
        if (point.rfind("classifier", 0) == 0) {
            work = [] { cl_classify_oldest(); };
        } else if (point.rfind("cleaner", 0) == 0) {
            classify_all();
            remove_version(ident("ver", seed + 1));
            remove_version(ident("ver", seed));  // one of two in its archive
            // The other one marked deleted in both copies while the table
            // still lists it, as a delete cut off between its marks and its
            // table change leaves it: the marks prove it gone.
            mark_only(ident("ver", seed + 50));
            work = [] { clean_first_listed(); };
        } else {
            classify_all();
            work = [] { data_flush(nullptr, 0); };
        }
        setenv("QRN_FS_CRASH", point.c_str(), 1);
        const int status = in_child(work);
        unsetenv("QRN_FS_CRASH");
        EXPECT_EQ(status, 128 + SIGKILL);
        ASSERT_EQ(open(), 0) << errors();
        EXPECT_EQ(log_count(), 1);
        expect_all_read_back();
        classify_all();
        clean_all();
        EXPECT_EQ(incoming_count(), 0);
        EXPECT_EQ(del_count(), 0);
        EXPECT_FALSE(fs::exists(files + "/tmp"));
        expect_all_read_back();
        if (point.rfind("cleaner", 0) == 0) {
            EXPECT_FALSE(lookup(ident("ver", seed + 50))) << "never listed again";
        }
        ASSERT_EQ(data_flush(nullptr, 0), 0) << errors();
        ASSERT_EQ(reopen(), 0) << errors();
        expect_all_read_back();
    }
}

// A failing write of a target archive in the classifier's copy phase, and of
// the cleaner's replacement: the process stops without flushing, and the
// restart completes the work from the synced log.
TEST_F(Daemons, FailuresAfterTheLogStopTheProcessAndRecover) {
    put_many(4, 0);
    const int cl_status = in_child([this] {
        testing_support::FaultInjector inj;
        inj.only_paths_containing(files + "/+").fail_nth(pfs_io::Op::write, 3, EIO);
        pfs_io::set_hook(&inj);
        cl_classify_oldest();
    });
    EXPECT_EQ(cl_status, 1);
    ASSERT_EQ(open(), 0) << errors();
    EXPECT_EQ(log_count(), 1);
    expect_all_read_back();
    classify_all();
    expect_all_read_back();

    put({{ident("ver", 9), {ident("elem", 0), contents(9, 800)}}});
    classify_all();
    remove_version(ident("ver", 0));
    const int clean_status = in_child([this] {
        testing_support::FaultInjector inj;
        inj.only_paths_containing(files + "/+").fail_nth(pfs_io::Op::create, 1, ENOSPC);
        pfs_io::set_hook(&inj);
        clean_first_listed();
    });
    EXPECT_EQ(clean_status, 1);
    ASSERT_EQ(open(), 0) << errors();
    EXPECT_EQ(log_count(), 1);
    expect_all_read_back();
    EXPECT_EQ(lookup(ident("ver", 9))->offset, 512);
    EXPECT_EQ(del_count(), 0);
}

// A disk that fills up, is remounted read-only or refuses the server's
// account under a daemon's work stops the process (nothing more may reach
// the disk), with a message that names the cause and what to do: the
// user's to mend, so no program error and no source line. The restart
// completes the work.
TEST_F(Daemons, DiskThatCannotBeWrittenStopsTheDaemonNamingTheCause) {
    const struct {
        int err;
        const char* cause;
        const char* advice;
    } cases[] = {
        {ENOSPC, "No space is left on the disk that holds the store.", "Make room on that disk"},
        {EROFS, "The disk that holds the store was remounted read-only", "make the disk writable again"},
        {EACCES, "is not writable for the account that runs the program", "Give that account write access"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        put_many(4, 10 * n, 10 * n);
        ++n;
        ::testing::internal::CaptureStderr();
        const int status = in_child([&] {
            testing_support::FaultInjector inj;
            inj.only_paths_containing(files + "/+").fail_nth(pfs_io::Op::write, 2, c.err);
            pfs_io::set_hook(&inj);
            cl_classify_oldest();
        });
        const std::string shown = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1) << shown;
        EXPECT_NE(shown.find("The classifier could not write its work to the store's disk"), std::string::npos)
            << shown;
        EXPECT_NE(shown.find(c.cause), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.advice), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Program error"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(".cpp"), std::string::npos) << shown;
        ASSERT_EQ(open(), 0) << errors();
        classify_all();
        EXPECT_EQ(incoming_count(), 0);
        expect_all_read_back();
    }
}

TEST(ClassifierRecord, FieldsAtTheirOffsetsAndChecked) {
    cl_record r;
    r.size = 1234;
    r.stored = 567;
    r.time = 0x01020304;
    r.binary = 1;
    std::strcpy(r.content_id, "CONTENT_____________");
    std::strcpy(r.elem_id, "ELEMENT_____________");
    std::strcpy(r.incoming, "ABCDEFGH");
    r.in_offset = 1024;
    r.target_new = 1;
    r.target_offset = 512;
    std::strcpy(r.target_dir, "/++/+-");
    std::strcpy(r.target_name, "zzzzzzzz");
    uint8_t b[CL_RECORD_SIZE];
    cl_record_encode(r, b);
    EXPECT_EQ(base::load_u32le(b + 0), 1234u);
    EXPECT_EQ(base::load_u32le(b + 8), 0x01020304u);
    EXPECT_EQ(std::memcmp(b + 16, "CONTENT_", 8), 0);
    EXPECT_EQ(std::memcmp(b + 58, "ABCDEFGH", 9), 0);
    EXPECT_EQ(base::load_u32le(b + 68), 1024u);
    EXPECT_EQ(base::load_u32le(b + 76), 512u);
    EXPECT_EQ(std::memcmp(b + 80, "/++/+-", 7), 0);
    EXPECT_EQ(std::memcmp(b + 87, "zzzzzzzz", 9), 0);
    cl_record back;
    ASSERT_TRUE(cl_record_decode(b, back));
    EXPECT_STREQ(back.target_name, "zzzzzzzz");
    // Paths and offsets read back are checked before use.
    uint8_t bad[CL_RECORD_SIZE];
    std::memcpy(bad, b, sizeof b);
    std::memcpy(bad + 80, "/../..", 7);
    EXPECT_FALSE(cl_record_decode(bad, back));
    std::memcpy(bad, b, sizeof b);
    base::store_u32le(bad + 68, 100);
    EXPECT_FALSE(cl_record_decode(bad, back));
}

}  // namespace
