// -repair, -restore and the upgrade of a first-layout store, run as the
// program and compared with the tables of a served store.
#include "Eventually.h"
#include "FaultFs.h"
#include "Loopback.h"
#include "QRNFSStoreCheck.h"
#include "QRNFSV1Store.h"
#include "TempDir.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDOffline.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSFormat.h"
#include "QRNFSRepair.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "StreamHelpers.h"
#include "qrnbasic.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 7 + 'a');  // compressible
    return s;
}

void write_all(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ident(const std::string& prefix, int n) {
    std::string s = prefix + std::to_string(n);
    s.resize(20, '_');
    return s;
}

std::string dump_text(const store_check::Dump& d) {
    return "versions:\n" + d.versions + "elements:\n" + d.elements + "deleted:\n" + d.deleted;
}

// Leaves a log named "left" in the store's log file (as a server that was
// cut off would), or removes it again.
void plant_log(const std::string& data, bool leave) {
    ASSERT_EQ(sem_start(0), 0);
    ASSERT_EQ(shm_start(0, nullptr), 0);
    ASSERT_EQ(log_start(data.c_str(), 0), 0);
    ASSERT_EQ(log_recovery(), 0);
    if (leave) {
        ASSERT_NE(log_create("left", 3), nullptr);
        ASSERT_EQ(log_sync(), 0);
        log_break();  // stops without a checkpoint: the log stays in the file
    } else {
        log_desc* l = log_find("left");
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(log_delete(l), 0);
    }
    log_stop();
    shm_stop();
    sem_stop();
}

// Where, in the bytes of a log file, the data of the first whole redo record
// that adds the leaf item `key` to the version table lies (the record's
// operation word first), or 0. Pages are followed through their record chains.
size_t redo_item_add(const std::string& log, const std::string& key) {
    uint32_t redo_id = UINT32_MAX;
    for (size_t page = 1; (page + 1) * 4096 <= log.size(); ++page) {
        const size_t base = page * 4096;
        for (uint16_t at = 8; at != 0 && at + 16 <= 4096;) {
            const char* r = log.data() + base + at;
            const uint32_t id = base::load_u32le(r + 4), rec_ident = base::load_u32le(r + 8);
            const uint16_t flags = base::load_u16le(r + 12), len = base::load_u16le(r + 14);
            if ((flags & 7) == 1 && std::strncmp(r + 16, "redo", 5) == 0) redo_id = id;
            if ((flags & 7) == 4 && id == redo_id && rec_ident == 0 && (flags & 0x300) == 0x300 && len >= 44 &&
                base::load_u32le(r + 16) == 5 && base::load_u32le(r + 28) == 1 && base::load_u32le(r + 32) == 20 &&
                std::string(r + 36, 20) == key)
                return base + at + 16;
            at = base::load_u16le(r);
        }
    }
    return 0;
}

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.file("data");
        files_ = dir_.file("files");
        saves_ = dir_.file("saves");
        fs::create_directories(data_);
        fs::create_directories(files_);
        fs::create_directories(saves_);
        env_ = {{"QRN_FS_DATA", data_}, {"QRN_FS_FILES", files_}, {"QRN_TRACE", std::nullopt},
                {"QRN_FS_TICK_MS", "50"}};
    }
    void TearDown() override {
        if (server_ && server_->started()) stop();
    }
    RunResult run(const std::vector<std::string>& args) { return run_program(QRNFS_PROGRAM, args, env_, 60s); }
    void format() {
        RunResult r = run({"-format"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void start() {
        server_ = std::make_unique<ChildProcess>(
            QRNFS_PROGRAM, std::vector<std::string>{"-port", "0", "-bind", "127.0.0.1", "-save_dir", saves_}, env_);
        std::optional<int> port = server_->read_port();
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    void stop() {
        server_->signal(SIGTERM);
        std::optional<int> status = server_->wait_exit(30s);
        EXPECT_EQ(status, 0) << server_->err();
        server_.reset();
    }
    void kill9() {
        server_->signal(SIGKILL);
        server_->wait_exit(10s);
        server_.reset();
    }
    std::string client(const std::string& script, const EnvChanges& env = {}) {
        const std::string path = dir_.file("script" + std::to_string(++scripts_));
        std::ofstream(path) << script;
        RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port_), path}, env, 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
        return r.out;
    }
    // Puts `count` versions of element `elem` in one transaction; with
    // `stream`, sent compressed as the real clients send them.
    void put(const std::string& prefix, int first, int count, const std::string& elem, bool stream = false) {
        std::string script = "context\nbegin t\nput";
        for (int i = first; i < first + count; ++i) {
            const std::string path = dir_.file("src" + ident(prefix, i));
            write_all(path, random_bytes(1000 + 3000 * size_t(i), unsigned(i)));
            contents_[ident(prefix, i)] = path;
            if (stream) plain_.insert(ident(prefix, i));
            script += " " + ident(prefix, i) + ":" + elem + (stream ? ":0:z@" : ":0:@") + path;
        }
        client(script + "\ncommit1 t\ncommit2 t\n");
    }
    // Every version put is served with its bytes.
    void expect_all_served() {
        const std::string got = dir_.file("got" + std::to_string(++scripts_));
        fs::create_directories(got);
        std::string script = "context\nget";
        for (const auto& [id, src] : contents_) script += " " + id;
        client(script + "\n", {{"QRN_TEST_CLIENT_SAVE", got}});
        for (const auto& [id, src] : contents_) {
            const std::string saved = read_file(got + "/" + id);
            std::string served;
            if (!plain_.count(id))
                served = saved;
            else if (!testing_support::decompress(saved, &served))
                served = "(not a stream)";
            EXPECT_TRUE(served == read_file(src)) << id << ": " << saved.size() << " bytes for " << read_file(src).size();
        }
    }
    store_check::Dump dump() {
        store_check::Dump d;
        std::string error;
        EXPECT_TRUE(store_check::dump(data_, files_, d, error)) << error;
        return d;
    }
    size_t incoming_count() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(files_ + "/incoming"))
            n += e.is_regular_file() && e.path().filename().string()[0] != '.';
        return n;
    }
    // Waits until the classifier has taken every incoming archive.
    void wait_classified() {
        for (int i = 0; i < 1200; ++i) {
            size_t n = 0;
            for (const auto& e : fs::directory_iterator(files_ + "/incoming")) n += e.is_regular_file();
            if (n == 0) return;
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "incoming archives left";
    }
    // A served store: three elements, some versions classified, one deleted,
    // the last batch left in the incoming directory.
    void served_store(bool leave_incoming) {
        format();
        start();
        put("A", 0, 3, "EA________________________");
        put("B", 0, 2, "EB________________________");
        wait_classified();
        put("A", 3, 2, "EA________________________");
        client("context\ndelete " + ident("B", 1) + "\n");
        contents_.erase(ident("B", 1));
        if (!leave_incoming) wait_classified();
    }

    // The script's output, whatever the replies' statuses.
    std::string client_output(const std::string& script) {
        const std::string path = dir_.file("script" + std::to_string(++scripts_));
        std::ofstream(path) << script;
        RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port_), path}, {}, 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Changes one version's record in the stopped store's table.
    void change_version(const std::string& id, const std::function<void(ver_record&)>& change) {
        fsd_offline store;
        ASSERT_EQ(fsd_offline_open(store, data_.c_str(), files_.c_str(), "test", FSD_OFFLINE_VERSIONS), 0)
            << err_format_pending();
        ver_record* v = nullptr;
        ASSERT_EQ(ver_lookup(id.c_str(), &v), 0);
        ASSERT_NE(v, nullptr) << id;
        change(*v);
        EXPECT_EQ(ver_update(v), 0) << err_format_pending();
        ver_free(v);
        ASSERT_EQ(fsd_offline_close(store), 0) << err_format_pending();
    }
    // A classified version's table record (from the dump).
    struct Listed {
        std::string id, dir, name;
        int32_t offset = 0, size = 0;
    };
    std::vector<Listed> listed() {
        std::vector<Listed> out;
        std::istringstream in(dump().versions);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            Listed l;
            std::string flags;
            words >> l.id >> l.dir >> l.name >> flags >> l.offset >> l.size;  // the folder in quotes
            l.dir = l.dir.substr(1, l.dir.size() - 2);
            if (flags == "0" || flags == "1") out.push_back(l);  // classified
        }
        return out;
    }
    // Every file of the store with its bytes.
    std::map<std::string, std::string> store_files() {
        std::map<std::string, std::string> out;
        for (const std::string& top : {data_, files_})
            for (const auto& e : fs::recursive_directory_iterator(top))
                if (e.is_regular_file()) out[e.path().string()] = read_file(e.path().string());
        return out;
    }

    TempDir dir_;
    std::string data_, files_, saves_;
    EnvChanges env_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
    int scripts_ = 0;
    std::map<std::string, std::string> contents_;  // id -> file of the bytes put
    std::set<std::string> plain_;  // versions stored plain: served as a stream made on the fly
};

TEST_F(Maintenance, RepairRebuildsTheTablesOfAServedStore) {
    served_store(false);
    stop();
    const store_check::Dump served = dump();
    EXPECT_EQ(store_check::check(data_, files_), "");
    ASSERT_NE(served.versions, "");
    ASSERT_NE(served.elements, "");

    fs::remove(data_ + "/versions");
    fs::remove(data_ + "/elements");
    RunResult r = run({"-repair"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(data_ + "/repair.new"));
    EXPECT_TRUE(fs::exists(data_ + "/v2"));
    const store_check::Dump repaired = dump();
    EXPECT_EQ(dump_text(repaired), dump_text(served));
    EXPECT_EQ(store_check::check(data_, files_), "");

    start();
    expect_all_served();
}

TEST_F(Maintenance, RepairEntersIncomingArchivesAsNewAndListsDeletedVersions) {
    served_store(true);
    kill9();  // the classifier may still hold its last archives
    ASSERT_EQ(run({"-recover"}).status, 0);
    const store_check::Dump served = dump();
    RunResult r = run({"-repair"});
    ASSERT_EQ(r.status, 0) << r.err;
    const store_check::Dump repaired = dump();
    EXPECT_EQ(repaired.versions, served.versions);
    EXPECT_EQ(repaired.elements, served.elements);
    // A deleted version stays in its archive until the cleaner rewrites it;
    // the repair lists every archive that still holds one.
    for (const std::string& line : {served.deleted}) EXPECT_NE(repaired.deleted.find(line), std::string::npos);
    EXPECT_EQ(store_check::check(data_, files_), "");
    start();
    expect_all_served();
}

// An archive twice under two names (an element met twice as the first live
// version, every content ident twice): the repair fails and the store keeps
// the tables it had.
TEST_F(Maintenance, FailedRepairLeavesTheStoreAsItWas) {
    served_store(false);
    stop();
    std::string archive;
    for (const auto& e : fs::recursive_directory_iterator(files_))
        if (e.is_regular_file() && e.path().parent_path().filename() != "incoming") archive = e.path().string();
    ASSERT_NE(archive, "");
    const fs::path copy = fs::path(archive).parent_path() / "zzzzzzzz";
    fs::copy_file(archive, copy);
    const std::string versions = read_file(data_ + "/versions");
    const std::string elements = read_file(data_ + "/elements");
    const std::string tree0 = read_file(data_ + "/dir0");

    // Two archives claim the element: a failed repair of its own, naming both.
    RunResult r = run({"-repair"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("two archives hold"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"" + copy.string() + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"" + archive + "\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(data_ + "/versions") == versions);
    EXPECT_TRUE(read_file(data_ + "/elements") == elements);
    EXPECT_TRUE(read_file(data_ + "/dir0") == tree0);
    EXPECT_TRUE(fs::exists(data_ + "/v2"));

    // Without the copy the next repair succeeds over the stage left behind.
    fs::remove(copy);
    r = run({"-repair"});
    ASSERT_EQ(r.status, 0) << r.err;
    start();
    expect_all_served();
}

TEST_F(Maintenance, RepairRefusesAStoreInUse) {
    served_store(false);
    RunResult r = run({"-repair"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is in use"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Stop the file server first"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    // The running server still serves every version.
    expect_all_served();
    stop();
}

TEST_F(Maintenance, RepairCheckpointsEveryIntervalOfArchives) {
    served_store(false);
    stop();
    const store_check::Dump served = dump();
    repair_set_checkpoint_interval(1);
    ASSERT_EQ(srv_repair(data_.c_str(), files_.c_str()), 0) << err_format_pending();
    repair_set_checkpoint_interval(0);
    EXPECT_EQ(dump_text(dump()), dump_text(served));
}

TEST_F(Maintenance, RestoreBringsBackTheTablesOfASave) {
    served_store(false);
    client("context\nadmin 6 s1\n");
    ASSERT_TRUE(fs::exists(saves_ + "/s1"));
    stop();
    const store_check::Dump saved = dump();
    const auto saved_contents = contents_;

    start();
    put("C", 0, 2, "EC________________________");
    // Refused while the server holds the store.
    RunResult r = run({"-restore", saves_ + "/s1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Another process holds the file open."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    kill9();
    ASSERT_EQ(run({"-recover"}).status, 0);
    // Refused while a log waits for recovery.
    plant_log(data_, true);
    r = run({"-restore", saves_ + "/s1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: The save file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Start the file server once with -recover"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    plant_log(data_, false);
    // Refused into a data folder where no store was ever made, with the hint
    // to make one first; nothing is written there.
    const std::string never_formatted = dir_.file("never_formatted");
    fs::create_directories(never_formatted);
    r = run({"-restore", saves_ + "/s1", "-data", never_formatted});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no store was made there.\n  Make an empty store there with -format"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(never_formatted));

    r = run({"-restore", saves_ + "/s1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const store_check::Dump restored = dump();
    EXPECT_EQ(restored.versions, saved.versions);
    EXPECT_EQ(restored.elements, saved.elements);
    contents_ = saved_contents;
    start();
    expect_all_served();
}

TEST_F(Maintenance, BadSaveFilesWriteNothing) {
    format();
    const std::string versions = read_file(data_ + "/versions");
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string header(512, '\0');
    base::store_u32le(reinterpret_cast<uint8_t*>(header.data()), 1);
    base::store_u32le(reinterpret_cast<uint8_t*>(header.data()) + 8, 3);
    auto named = [&](const char* name) {
        std::string h = header;
        std::memcpy(h.data() + 12, name, std::strlen(name));
        return h + "abc";
    };
    const std::vector<Case> cases = {
        {"partial header", named("versions") + std::string(100, '\0')},
        {"climbs out", named("../escape")},
        {"absolute", named("/tmp/escape")},
        {"wrong kind", [&] {
             std::string h = named("versions");
             h[0] = 2;
             return h;
         }()},
        {"longer than the file", named("versions").substr(0, 513)},
    };
    for (const Case& c : cases) {
        write_all(dir_.file("bad"), c.bytes);
        RunResult r = run({"-restore", dir_.file("bad")});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_TRUE(read_file(data_ + "/versions") == versions) << c.what;
        EXPECT_FALSE(fs::exists(dir_.file("escape"))) << c.what;
    }
    EXPECT_EQ(run({"-restore", dir_.file("missing")}).status, 1);

    // What is no save file at all: refused with a message naming it, never
    // a silent success, and a pipe does not hold the restore.
    write_all(dir_.file("empty"), "");
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir_.file("empty"), std::string("/dev/null"), std::string("/dev/zero"), fifo,
                                    dir_.file("")}) {
        RunResult r = run({"-restore", path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_NE(r.err.find(path), std::string::npos) << path << "\n" << r.err;
        EXPECT_TRUE(read_file(data_ + "/versions") == versions) << path;
    }
}

// A table that no longer describes its archive (one field changed, as a
// flipped bit does) never serves other bytes: the get fails, and the server
// names the archive and -repair. Every other version is still served.
TEST_F(Maintenance, GetFromADamagedTableIsRefusedNamingTheArchiveAndRepair) {
    served_store(false);
    stop();
    const std::vector<Listed> versions = listed();
    // A version at the start of its archive and another of the same archive.
    const Listed* v = nullptr;
    const Listed* w = nullptr;
    const Listed* elsewhere = nullptr;
    for (const Listed& a : versions)
        for (const Listed& b : versions)
            if (a.offset == 512 && a.name == b.name && b.offset != 512) v = &a, w = &b;
    ASSERT_TRUE(v && w) << dump().versions;
    for (const Listed& c : versions)
        if (c.name != v->name) elsewhere = &c;
    ASSERT_TRUE(elsewhere);
    const std::string archive = files_ + v->dir + "/" + v->name;
    const std::string versions_file = read_file(data_ + "/versions");
    const std::string archive_bytes = read_file(archive);
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string archive;  // the one the message names
        const char* error;
    };
    const Case cases[] = {
        {"the offset of another version (0x200 -> 0x600 here)",
         [&] { change_version(v->id, [&](ver_record& r) { r.offset = w->offset; }); }, archive, "holds another version"},
        {"an offset past the archive's end",
         [&] { change_version(v->id, [&](ver_record& r) { r.offset ^= 0x40000; }); }, archive, "holds another version"},
        {"another size", [&] { change_version(v->id, [&](ver_record& r) { r.size ^= 1; }); }, archive,
         "holds another version"},
        {"another archive's name",
         [&] {
             change_version(v->id, [&](ver_record& r) {
                 std::snprintf(r.dir, sizeof r.dir, "%s", elsewhere->dir.c_str());
                 std::snprintf(r.name, sizeof r.name, "%s", elsewhere->name.c_str());
             });
         },
         files_ + elsewhere->dir + "/" + elsewhere->name, "holds another version"},
        {"the version marked deleted in its archive",
         [&] {
             std::string bytes = archive_bytes;
             bytes[size_t(v->offset) - 68 + 20] |= 1;
             write_all(archive, bytes);
         },
         archive, "marks the version deleted"},
    };
    const auto all = contents_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        start();
        const std::string out = client_output("context\nget " + v->id + "\n");
        EXPECT_NE(out.find("> get " + v->id + "\n< status -1"), std::string::npos) << out;
        EXPECT_EQ(out.find("< data"), std::string::npos) << "no byte is sent: " << out;
        EXPECT_TRUE(server_->wait_for("-repair", 10s, true)) << server_->err();
        const std::string err = server_->err();
        EXPECT_NE(err.find("\"" + c.archive + "\""), std::string::npos) << err;
        EXPECT_NE(err.find(v->id), std::string::npos) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_NE(err.find("damaged"), std::string::npos) << err;
        EXPECT_EQ(err.find("Program error"), std::string::npos) << err;
        contents_.erase(v->id);
        expect_all_served();
        contents_ = all;
        stop();
        write_all(data_ + "/versions", versions_file);
        write_all(archive, archive_bytes);
    }
    start();
    expect_all_served();
}

// A delete of a version whose record the archive cannot prove (its leading
// copy names another element than its closing copy) is refused before any
// table changes, inside a transaction or not: the answer names the damage
// and -repair, and the version is still listed and served.
TEST_F(Maintenance, DeleteWhoseMarkCannotBeMadeChangesNothing) {
    served_store(false);
    stop();
    const std::vector<Listed> versions = listed();
    ASSERT_FALSE(versions.empty());
    const Listed v = versions.front();
    const std::string archive = files_ + v.dir + "/" + v.name;
    const std::string archive_bytes = read_file(archive);
    const std::string versions_file = read_file(data_ + "/versions");
    std::string damaged = archive_bytes;
    damaged[size_t(v.offset) - 68 + 45 + 3] ^= 0x01;
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"without a transaction", "context\ndelete " + v.id + "\n"},
        {"in a transaction", "context\nbegin t\ndelete " + v.id + "\nrollback t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_all(archive, damaged);
        start();
        const std::string out = client_output(c.script);
        EXPECT_NE(out.find("> delete " + v.id + "\n< status -1"), std::string::npos) << out;
        EXPECT_TRUE(server_->wait_for("-repair", scaled(10s), true)) << server_->err();
        const std::string err = server_->err();
        EXPECT_NE(err.find("cannot be deleted"), std::string::npos) << err;
        EXPECT_NE(err.find("\"" + archive + "\""), std::string::npos) << err;
        EXPECT_NE(err.find(v.id), std::string::npos) << err;
        EXPECT_NE(err.find("damaged"), std::string::npos) << err;
        EXPECT_EQ(err.find("shorter"), std::string::npos) << err;
        EXPECT_EQ(err.find("Program error"), std::string::npos) << err;
        expect_all_served();
        stop();
        EXPECT_NE(dump().versions.find(v.id), std::string::npos) << "still listed";
        EXPECT_TRUE(read_file(data_ + "/versions") == versions_file || dump().versions.find(v.id) != std::string::npos);
        start();
        expect_all_served();
        stop();
    }
    write_all(archive, archive_bytes);
}

// A version table damaged where its own layout shows it (a key out of order,
// a page count that does not fit, a folder or an archive name the store never
// writes): a page's damage is told at the start, every get that meets it is
// refused as a damaged table naming -repair, never as a version the store
// does not hold, and no path outside the files folder is opened; a delete
// removes nothing, a put into the damaged page is refused, and the server
// keeps serving until it is stopped.
TEST_F(Maintenance, DamagedVersionTableIsReportedAsSuch) {
    served_store(false);
    stop();
    const std::vector<Listed> versions = listed();
    ASSERT_GE(versions.size(), 2u);
    const Listed v = versions.front();
    const std::string versions_path = data_ + "/versions";
    const std::string versions_file = read_file(versions_path);
    const size_t root = base::load_u32le(versions_file.data() + 4);
    const std::string first = contents_.begin()->first, last = contents_.rbegin()->first;
    const auto edit = [&](const std::function<void(std::string&)>& change) {
        std::string bytes = versions_file;
        change(bytes);
        write_all(versions_path, bytes);
    };
    const auto set_name = [&](const char* name) {
        change_version(v.id, [&](ver_record& r) { std::snprintf(r.name, sizeof r.name, "%s", name); });
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> ids;  // versions whose gets meet the damage
        bool page;                      // a damaged page: told at the start, puts into it refused
    };
    const Case cases[] = {
        {"one bit of the first key flipped (keys out of order)",
         [&] {
             edit([&](std::string& b) {
                 const size_t at = b.find(first);
                 ASSERT_NE(at, std::string::npos);
                 ASSERT_EQ(b.find(first, at + 1), std::string::npos);
                 b[at] = char(b[at] ^ 0x80);
             });
         },
         {contents_.begin()->first, std::next(contents_.begin())->first, last}, true},
        {"the page's item count one higher",
         [&] {
             edit([&](std::string& b) {
                 base::store_u32le(b.data() + root * 4096, base::load_u32le(b.data() + root * 4096) + 1);
             });
         },
         {first, last}, true},
        {"one bit of a data offset flipped onto its neighbour's record (the page alias)",
         [&] {
             edit([&](std::string& b) {
                 const size_t page = root * 4096, n = base::load_u32le(b.data() + page);
                 const auto doff = [&](size_t i) { return base::load_u16le(b.data() + page + 12 + 4 * i + 2); };
                 for (size_t i = 0; i + 1 < n; ++i) {
                     const unsigned x = unsigned(doff(i) ^ doff(i + 1));
                     if ((x & (x - 1)) == 0) {
                         base::store_u16le(b.data() + page + 12 + 4 * i + 2, uint16_t(doff(i) ^ x));
                         return;
                     }
                 }
                 FAIL() << "no two neighbouring records one bit apart";
             });
         },
         {first, last}, true},
        {"the folder's slash flipped",
         [&] { change_version(v.id, [&](ver_record& r) { r.dir[0] = char(r.dir[0] ^ 0x02); }); }, {v.id}, false},
        {"a folder that climbs out", [&] { change_version(v.id, [&](ver_record& r) { std::snprintf(r.dir, sizeof r.dir, "/../.."); }); },
         {v.id}, false},
        {"an archive name with a slash", [&] { set_name("../../+-"); }, {v.id}, false},
        {"an archive name with a byte outside the alphabet",
         [&] { change_version(v.id, [&](ver_record& r) { r.name[2] = char(r.name[2] ^ 0x80); }); }, {v.id}, false},
        {"an archive name cut short", [&] { set_name("ABC"); }, {v.id}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        start();
        if (c.page) {
            EXPECT_TRUE(server_->wait_for("is damaged", 10s, true)) << "told at the start: " << server_->err();
        }
        std::string out;
        for (const std::string& id : c.ids) {  // a failed get ends its connection
            out = client_output("context\nget " + id + "\n");
            EXPECT_NE(out.find("> get " + id + "\n< status -1"), std::string::npos) << out;
            EXPECT_EQ(out.find("< data"), std::string::npos) << "no byte is sent: " << out;
        }
        out = client_output("context\ndelete " + c.ids.front() + "\n");
        EXPECT_NE(out.find("< status -1"), std::string::npos) << out;
        if (c.page) {
            const std::string src = dir_.file("new-version");
            write_all(src, random_bytes(2000, 7));
            out = client_output("context\nbegin t\nput " + ident("A", 90) + ":EA________________________:0:@" + src +
                                "\ncommit1 t\ncommit2 t\n");
            EXPECT_NE(out.find("< status -1"), std::string::npos) << out;
        }
        EXPECT_TRUE(server_->wait_for("-repair", 10s, true)) << server_->err();
        const std::string err = server_->err();
        EXPECT_NE(err.find("\"" + versions_path + "\" is damaged"), std::string::npos) << err;
        if (!c.page) {
            EXPECT_NE(err.find(v.id), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("Program error"), std::string::npos) << err;
        EXPECT_EQ(err.find("no such version"), std::string::npos) << err;
        EXPECT_EQ(err.find("Check the path"), std::string::npos) << err;
        stop();  // the server kept serving: it stops with status 0
        write_all(versions_path, versions_file);
        if (!c.page) {
            const Listed after = [&] {
                for (const Listed& l : listed())
                    if (l.id == v.id) return l;
                return Listed{};
            }();
            EXPECT_EQ(after.name, v.name) << "the delete removed nothing";
        }
    }
    start();
    expect_all_served();
}

// One damaged page among several of the version table: the start tells it,
// the versions of the sound pages are still served and new versions put and
// classified, a get in the damaged page is refused as a damaged table, and
// the server keeps running until it is stopped.
TEST_F(Maintenance, OneDamagedTablePageLeavesTheOthersServed) {
    format();
    start();
    std::string script = "context\nbegin t\nput";
    for (int i = 0; i < 200; ++i) {
        const std::string id = ident("P", 1000 + i), path = dir_.file("src" + id);
        write_all(path, random_bytes(200, unsigned(i)));
        contents_[id] = path;
        script += " " + id + ":EP________________________:0:@" + path;
    }
    client(script + "\ncommit1 t\ncommit2 t\n");
    wait_classified();
    stop();
    const std::string versions_path = data_ + "/versions";
    std::string bytes = read_file(versions_path);
    const auto u16 = [&](size_t at) { return base::load_u16le(bytes.data() + at); };
    const auto u32 = [&](size_t at) { return base::load_u32le(bytes.data() + at); };
    const size_t root = u32(4) * 4096;
    ASSERT_EQ(u32(root + 8), 0u) << "the root is an internal page";
    ASSERT_GE(u32(root), 3u);
    // The second leaf: its keys, and one bit of its first key flipped.
    const size_t leaf = size_t(u32(root + 12 + u16(root + 12 + 2))) * 4096;
    std::set<std::string> damaged;
    for (uint32_t i = 0; i < u32(leaf); ++i) {
        const size_t key = leaf + 12 + u16(leaf + 12 + 4 * i);
        damaged.insert(bytes.substr(key + 4, u32(key)));
    }
    ASSERT_FALSE(damaged.empty());
    bytes[leaf + 12 + u16(leaf + 12) + 4] ^= char(0x80);
    write_all(versions_path, bytes);

    start();
    EXPECT_TRUE(server_->wait_for("is damaged", 10s, true)) << server_->err();
    const std::string in_damaged = *std::next(damaged.begin());
    const std::string out = client_output("context\nget " + in_damaged + "\n");
    EXPECT_NE(out.find("< status -1"), std::string::npos) << out;
    EXPECT_EQ(out.find("< data"), std::string::npos) << out;
    for (const std::string& id : damaged) contents_.erase(id);
    put("Z", 0, 3, "EZ________________________");  // after every key: the last page
    wait_classified();
    expect_all_served();
    const std::string err = server_->err();
    EXPECT_NE(err.find("\"" + versions_path + "\" is damaged"), std::string::npos) << err;
    EXPECT_NE(err.find("-repair"), std::string::npos) << err;
    EXPECT_EQ(err.find("no such version"), std::string::npos) << err;
    EXPECT_EQ(err.find("Program error"), std::string::npos) << err;
    stop();
}

// A version-table page damaged so that two of its items share their bytes
// (the page check refuses it; a lookup may miss keys it holds) while their
// versions still lie in an incoming archive: the daemons' idle periods move
// what the table places there, and keep the archive, since no deleted mark
// proves the others gone; -repair then serves every version again.
TEST_F(Maintenance, DamagedTablePageKeepsTheIncomingVersionsItHides) {
    format();
    env_.push_back({"QRN_FS_TICK_MS", "3600000"});  // the daemons wait while the store is put
    start();
    std::string script = "context\nbegin t\nput";
    for (int i = 0; i < 200; ++i) {
        const std::string id = ident("P", 1000 + i), path = dir_.file("src" + id);
        write_all(path, random_bytes(200, unsigned(i)));
        contents_[id] = path;
        script += " " + id + ":" + ident("E", 1000 + i) + ":0:@" + path;
    }
    client(script + "\ncommit1 t\ncommit2 t\n");
    stop();
    env_.pop_back();
    ASSERT_EQ(incoming_count(), 1u);
    const fs::path incoming = fs::directory_iterator(files_ + "/incoming")->path();
    const std::string versions_path = data_ + "/versions";
    std::string bytes = read_file(versions_path);
    const auto u16 = [&](size_t at) { return base::load_u16le(bytes.data() + at); };
    const auto u32 = [&](size_t at) { return base::load_u32le(bytes.data() + at); };
    const size_t root = u32(4) * 4096;
    ASSERT_EQ(u32(root + 8), 0u) << "the root is an internal page";
    // The second leaf: its second item given the key bytes of its first.
    const size_t leaf = size_t(u32(root + 12 + u16(root + 12 + 2))) * 4096;
    ASSERT_GE(u32(leaf), 3u);
    std::memcpy(bytes.data() + leaf + 12 + 4, bytes.data() + leaf + 12, 2);
    write_all(versions_path, bytes);

    start();
    // An idle period: the classifier moves what it can and names the rest.
    testing_support::eventually(
        [&] { return !fs::exists(incoming) || server_->wait_for("is kept", 25ms, true); }, scaled(60s), 25ms);
    ASSERT_TRUE(fs::exists(incoming)) << "the incoming archive is kept\n" << server_->err();
    EXPECT_TRUE(server_->wait_for(incoming.string(), scaled(10s), true)) << server_->err();
    EXPECT_EQ(server_->err().find("Program error"), std::string::npos) << server_->err();
    stop();
    RunResult r = run({"-repair"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    start();
    expect_all_served();
    stop();
}

// A save taken while versions were still in the incoming directory, restored
// after the classifier moved them: every version the save lists is served.
TEST_F(Maintenance, RestoreServesVersionsTheClassifierMovedSinceTheSave) {
    format();
    start();
    put("A", 0, 3, "EA________________________");
    wait_classified();
    // One connection: the classifier waits while it is open, so the save
    // holds the new versions as the incoming directory's.
    std::string script = "context\nbegin t\nput";
    for (int i = 0; i < 2; ++i) {
        const std::string path = dir_.file("src" + ident("N", i));
        write_all(path, random_bytes(5000 + 9000 * size_t(i), unsigned(50 + i)));
        contents_[ident("N", i)] = path;
        script += " " + ident("N", i) + ":" + (i ? "EA" : "EN") + "________________________:0:@" + path;
    }
    client(script + "\ncommit1 t\ncommit2 t\nadmin 6 s1\n");
    ASSERT_TRUE(fs::exists(saves_ + "/s1"));
    wait_classified();
    stop();
    const store_check::Dump moved = dump();

    RunResult r = run({"-restore", saves_ + "/s1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_text(dump()), dump_text(moved)) << "the tables say where the versions are now";
    EXPECT_EQ(store_check::check(data_, files_), "");
    start();
    expect_all_served();
}

// A save whose version table places a version on another version's record
// (the server saved a damaged table): the restore enters the version where
// its archive holds it, and every get gives its own bytes.
TEST_F(Maintenance, RestoreOfADamagedTableEntersTheVersionsWhereTheyLie) {
    served_store(false);
    stop();
    const store_check::Dump sound = dump();
    const std::vector<Listed> versions = listed();
    const Listed* v = nullptr;
    const Listed* w = nullptr;
    for (const Listed& a : versions)
        for (const Listed& b : versions)
            if (a.offset == 512 && a.name == b.name && b.offset != 512) v = &a, w = &b;
    ASSERT_TRUE(v && w) << sound.versions;
    change_version(v->id, [&](ver_record& r) { r.offset = w->offset; });
    start();
    client("context\nadmin 6 damaged\n");
    stop();

    RunResult r = run({"-restore", saves_ + "/damaged"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_text(dump()), dump_text(sound));
    EXPECT_EQ(store_check::check(data_, files_), "");
    start();
    expect_all_served();
}

// An archive whose end is cut off, as a careless copy or a full disk leaves
// it: every version whose record and bytes are whole is still served, those
// the cut reaches are refused, and -repair enters what the archive holds,
// naming the archive and what it left out, and keeps what it rebuilt.
TEST_F(Maintenance, ArchiveCutAtItsEndServesAndRepairsWhatItHolds) {
    served_store(false);
    client("context\nadmin 6 s1\n");
    stop();
    const store_check::Dump served = dump();
    // The archive with the most versions, and its last one.
    const std::vector<Listed> versions = listed();
    std::map<std::string, int> per_archive;
    for (const Listed& v : versions) ++per_archive[v.dir + "/" + v.name];
    std::string fullest;
    for (const auto& [name, count] : per_archive)
        if (fullest.empty() || count > per_archive[fullest]) fullest = name;
    const Listed* last = nullptr;
    std::set<std::string> in_archive;
    for (const Listed& v : versions) {
        if (v.dir + "/" + v.name != fullest) continue;
        in_archive.insert(v.id);
        if (!last || v.offset > last->offset) last = &v;
    }
    ASSERT_TRUE(last && in_archive.size() >= 2) << served.versions;
    const std::string archive = files_ + fullest;
    const std::string archive_bytes = read_file(archive);
    std::map<std::string, std::string> tables;
    for (const auto& e : fs::directory_iterator(data_))
        if (e.is_regular_file()) tables[e.path().string()] = read_file(e.path().string());
    // A dump's lines without those that start with one of `ids` or name the archive.
    auto without = [&](const std::string& lines, const std::set<std::string>& ids, bool archive_too) {
        std::istringstream in(lines);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            const bool dropped = ids.count(line.substr(0, line.find(' '))) ||
                                 (archive_too && line.find("' " + last->name) != std::string::npos);
            if (!dropped) out += line + "\n";
        }
        return out;
    };

    struct Case {
        const char* what;
        size_t length;                // of the archive once cut
        std::set<std::string> lost;   // the versions it can no longer give
        int repair_status;
        std::vector<std::string> repair_says;  // texts of the repair's message
    };
    const std::string quoted = "\"" + archive + "\"";
    const std::string kept = std::to_string(in_archive.size() - 1) + " versions entered";
    const Case cases[] = {
        {"the last 100 bytes (padding only)", archive_bytes.size() - 100, {}, 0, {}},
        {"inside the last version's data", size_t(last->offset) + 10, {last->id}, 1,
         {quoted, kept + "; 1 version left out, from offset " + std::to_string(last->offset) + " on"}},
        {"inside the last version's record", size_t(last->offset) - 30, {last->id}, 1,
         {quoted, "1 version left out"}},
        {"to less than one block", 300, in_archive, 1, {quoted, "could not be read", "None of its versions"}},
    };
    const auto all = contents_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_all(archive, archive_bytes.substr(0, c.length));
        // Served before the repair: every whole version, none of the others.
        start();
        for (const std::string& id : c.lost) {
            const std::string out = client_output("context\nget " + id + "\n");
            EXPECT_NE(out.find("> get " + id + "\n< status -1"), std::string::npos) << out;
            EXPECT_EQ(out.find("< data"), std::string::npos) << "no byte is sent: " << out;
            contents_.erase(id);
        }
        expect_all_served();
        stop();

        // A restore of a save taken before the cut serves what the archive
        // still holds and names the versions it lost.
        RunResult r = run({"-restore", saves_ + "/s1"});
        EXPECT_EQ(r.status, c.lost.empty() ? 0 : FS_EXIT_RESTORE_KEPT) << r.err;
        for (const std::string& id : in_archive)
            EXPECT_EQ(r.err.find(id) != std::string::npos, c.lost.count(id) == 1) << id << "\n" << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;

        r = run({"-repair"});
        EXPECT_EQ(r.status, c.repair_status) << r.err;
        for (const std::string& text : c.repair_says) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        if (c.lost.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("left out are not served"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("Rebuild the tables with -repair"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        // What it rebuilt is in place either way: the tables hold every
        // version but those lost, and the store serves them.
        EXPECT_FALSE(fs::exists(data_ + "/repair.new"));
        EXPECT_TRUE(fs::exists(data_ + "/v2"));
        const store_check::Dump repaired = dump();
        const bool archive_lost = c.lost == in_archive;
        EXPECT_EQ(repaired.versions, without(served.versions, c.lost, archive_lost));
        EXPECT_EQ(repaired.elements, without(served.elements, {}, archive_lost));
        start();
        expect_all_served();
        for (const std::string& id : c.lost) {
            const std::string out = client_output("context\nget " + id + "\n");
            EXPECT_NE(out.find("> get " + id + "\n< status -1"), std::string::npos) << out;
        }
        stop();
        contents_ = all;
        write_all(archive, archive_bytes);
        for (const auto& e : fs::directory_iterator(data_))
            if (e.is_regular_file() && !tables.count(e.path().string())) fs::remove(e.path());
        for (const auto& [path, bytes] : tables) write_all(path, bytes);
    }
    start();
    expect_all_served();
}

// A version the save lists that no archive holds any more (deleted since the
// save): the restore ends with status 1 naming it and -repair, which then
// gives a store that serves what the archives hold.
TEST_F(Maintenance, RestoreNamesWhatItCannotServe) {
    format();
    start();
    put("A", 0, 3, "EA________________________");
    wait_classified();
    client("context\nadmin 6 s1\n");
    client("context\ndelete " + ident("A", 1) + "\n");
    contents_.erase(ident("A", 1));
    stop();

    RunResult r = run({"-restore", saves_ + "/s1"});
    EXPECT_EQ(r.status, FS_EXIT_RESTORE_KEPT);
    EXPECT_NE(r.err.find(ident("A", 1)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(ident("A", 0)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-repair"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    // The repair names the version the restored table lists and no archive
    // holds, and ends non-zero; a second one has nothing left to name.
    r = run({"-repair"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(ident("A", 1)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(ident("A", 0)), std::string::npos) << r.err;
    r = run({"-repair"});
    ASSERT_EQ(r.status, 0) << r.err;
    start();
    expect_all_served();
}

// Saves damaged as a careless copy or a hostile hand would: each is refused
// with status 1 before anything is written, the store unchanged to the byte.
TEST_F(Maintenance, DamagedSavesAreRefusedWithTheStoreUnchanged) {
    served_store(false);
    client("context\nadmin 6 s1\n");
    stop();
    const std::string save = read_file(saves_ + "/s1");
    // The records as they lie: header offset, name.
    std::vector<std::pair<size_t, std::string>> records;
    for (size_t at = 0; at + 512 <= save.size();) {
        records.emplace_back(at, std::string(save.c_str() + at + 12));
        at += 512 + base::load_u32le(reinterpret_cast<const uint8_t*>(save.data()) + at + 8);
    }
    ASSERT_EQ(records.size(), 4u);
    auto at_of = [&](const std::string& name) {
        for (const auto& [at, n] : records)
            if (n == name) return at;
        ADD_FAILURE() << name;
        return size_t(0);
    };
    auto record = [&](const std::string& name) {
        const size_t at = at_of(name);
        return save.substr(at, 512 + base::load_u32le(reinterpret_cast<const uint8_t*>(save.data()) + at + 8));
    };
    auto flipped = [&](size_t at, uint8_t bit) {
        std::string s = save;
        s[at] = char(s[at] ^ bit);
        return s;
    };
    std::string log_record = record("versions");
    std::memset(log_record.data() + 12, 0, 500);
    std::memcpy(log_record.data() + 12, "log", 3);
    const std::string dir0 = record("dir0"), dir1 = record("dir1"), versions = record("versions"),
                      elements = record("elements");
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a flipped area bit", flipped(at_of("versions") + 4, 0x01)},
        {"a flipped name bit", flipped(at_of("versions") + 12 + 2, 0x02)},
        {"cut at a record boundary", save.substr(0, at_of("elements"))},
        {"a record named log", save + log_record},
        {"the log in place of the versions", dir0 + dir1 + log_record + elements},
        {"a record twice", save + versions},
        {"a record missing", dir0 + versions + elements},
    };
    const auto before = store_files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = dir_.file("bad.save");
        write_all(bad, c.bytes);
        RunResult r = run({"-restore", bad});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        EXPECT_TRUE(store_files() == before) << "the store is unchanged";
    }
    start();
    expect_all_served();
}

// A stopped store whose daemons have work waiting: the element EA's archive
// holds A0, A2 and the deleted A1 (so it is on the deleted list), and the
// incoming folder holds N0 (of EA) and, put after it, M0 (of a new element).
// One bit flipped or one field changed in it, then the server left idle
// through its classifier and cleaner: every version the tables list is still
// served, or, where its bytes cannot be vouched for, kept and named with
// -repair; the server never stops on it. Then -repair gives a store that
// serves every version whose bytes are whole and names the others.
TEST_F(Maintenance, DaemonsKeepEveryVersionTheTablesList) {
    format();
    start();
    put("A", 0, 3, "EA________________________", true);
    put("D", 0, 1, "ED________________________", true);
    wait_classified();
    stop();
    // Where the versions lie.
    std::map<std::string, std::pair<std::string, int32_t>> where;  // id -> archive file, data offset
    auto locate = [&] {
        std::istringstream in(dump().versions);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string id, dir, name;
            int flags = 0;
            int32_t offset = 0;
            words >> id >> dir >> name >> flags >> offset;
            dir = dir.substr(1, dir.size() - 2);
            where[id] = {((flags & 2) ? files_ + "/incoming" : files_ + dir) + "/" + name, offset};
        }
    };
    locate();  // the versions deleted next are found where they were
    env_.push_back({"QRN_FS_TICK_MS", "3600000"});  // the daemons wait while the work is set up
    start();
    client("context\ndelete " + ident("A", 1) + "\n");
    contents_.erase(ident("A", 1));
    client("context\ndelete " + ident("D", 0) + "\n");
    contents_.erase(ident("D", 0));
    put("N", 0, 2, "EA________________________", true);
    put("M", 0, 1, "EM________________________", true);
    stop();
    env_.pop_back();
    locate();
    const std::string n0 = ident("N", 0), a0 = ident("A", 0), a1 = ident("A", 1), d0 = ident("D", 0);
    ASSERT_TRUE(where.count(n0) && where.count(a0) && where.count(ident("M", 0))) << dump().versions;
    ASSERT_NE(where[n0].first, where[ident("M", 0)].first);
    auto flip = [&](const std::string& id, int at, uint8_t bit) {
        return [&, id, at, bit] {
            std::string bytes = read_file(where[id].first);
            bytes[size_t(where[id].second - 68 + at)] ^= char(bit);
            write_all(where[id].first, bytes);
        };
    };
    // Cut `bytes` off the end of the archive that holds `id`.
    auto cut = [&](const std::string& id, size_t bytes) {
        return [&, id, bytes] {
            const std::string f = read_file(where[id].first);
            write_all(where[id].first, f.substr(0, f.size() - bytes));
        };
    };
    // One bit of the first key of the element table's root page.
    auto flip_element_page = [&] {
        const std::string path = data_ + "/elements";
        std::string bytes = read_file(path);
        const size_t root = size_t(base::load_u32le(bytes.data() + 4)) * 4096;
        bytes[root + 12 + base::load_u16le(bytes.data() + root + 12) + 4] ^= char(0x80);
        write_all(path, bytes);
    };
    const fs::path snapshot = dir_.file("snapshot");
    fs::create_directories(snapshot);
    fs::copy(data_, snapshot / "data", fs::copy_options::recursive);
    fs::copy(files_, snapshot / "files", fs::copy_options::recursive);
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string waits_for;                // a line of the server's that ends the idle period
        size_t incoming_left;                 // archives the classifier keeps
        std::set<std::string> not_served;     // refused until a backup brings them back
        std::vector<std::string> server_says;
        int repair_status;                    // -1: not checked
        std::vector<std::string> repair_says;
    };
    const Case cases[] = {
        {"the deleted mark of a new version in its incoming archive", flip(n0, 20, 0x01),
         "moves it all the same", 0, {}, {n0}, 0, {}},
        // The closing copy, which the table and the version's bytes prove, is
        // the one moved.
        {"a bit of a new version's ident in its incoming archive", flip(n0, 24 + 3, 0x01), "is the one moved", 0, {},
         {n0, "\"" + where[n0].first + "\""}, 0, {}},
        {"the deleted mark of a live version in an archive on the deleted list", flip(a0, 20, 0x01),
         "rewrites the archive with the version live", 0, {}, {a0, "\"" + where[a0].first + "\""}, 0, {}},
        {"a bit of the archive name in an element's record",
         [&] {
             fsd_offline store;
             ASSERT_EQ(fsd_offline_open(store, data_.c_str(), files_.c_str(), "test", FSD_OFFLINE_ELEMENTS), 0)
                 << err_format_pending();
             elem_record* e = nullptr;
             ASSERT_EQ(elem_lookup("EA__________________", &e), 0);
             ASSERT_NE(e, nullptr);
             e->name[5] ^= 0x02;
             EXPECT_EQ(elem_remove(e->id), 0);
             EXPECT_EQ(elem_add(e), 0) << err_format_pending();
             elem_free(e);
             ASSERT_EQ(fsd_offline_close(store), 0) << err_format_pending();
         },
         "is kept", 1, {}, {"EA__________________", "does not exist", "-repair"}, 0, {}},
        // Damage the verified walk and the version table settle.
        {"bit 9 of a new version's stored length in its incoming archive", flip(n0, 12 + 1, 0x02),
         "is the one moved", 0, {}, {n0, "\"" + where[n0].first + "\""}, 0, {}},
        // A deleted version whose record no copy proves: its bytes are not
        // proven dead, so the cleaner leaves the archive as it is, named.
        {"bit 9 of a deleted version's stored length in an archive on the deleted list", flip(a1, 12 + 1, 0x02),
         "is left as it is", 0, {}, {"\"" + where[a0].first + "\"", "cannot be proven", "-repair"}, -1, {}},
        {"the last byte of an incoming archive", cut(n0, 1), "", 0, {}, {}, 0, {}},
        // Written back by whichever daemon comes to the archive first.
        {"the last byte of an element's archive", cut(a0, 1), "", 0, {}, {where[a0].first, "lost its last bytes"}, 0,
         {}},
        {"padding and the last closing copy of an element's archive", cut(a0, 144), "", 0, {},
         {where[a0].first, "lost its last bytes"}, 0, {}},
        // A deleted version whose mark one copy lost: not proven deleted,
        // not listed either; the archive stays as it is until -repair.
        {"the deleted mark of a deleted version cleared in one copy, in an archive on the deleted list",
         flip(a1, 20, 0x01), "is left as it is", 0, {}, {"\"" + where[a1].first + "\"", "one copy only", "-repair"},
         -1, {}},
        {"a bit of the element ident of an archive whose versions are all deleted", flip(d0, 45 + 3, 0x01),
         "is left as it is", 0, {}, {"\"" + where[d0].first + "\"", "cannot be proven", "-repair"}, -1, {}},
        {"a bit of a key in the element table's page", flip_element_page, "versions are not moved", 2, {},
         {"\"" + data_ + "/elements\"", "-repair"}, -1, {}},
        // A table that no longer places a new version in its incoming archive
        // proves no delete: nothing marks it deleted, so the archive stays
        // (named with the version, and -repair), and the others are moved.
        {"a bit of a new version's key in its table record",
         [&] {
             fsd_offline store;
             ASSERT_EQ(fsd_offline_open(store, data_.c_str(), files_.c_str(), "test", FSD_OFFLINE_VERSIONS), 0)
                 << err_format_pending();
             ver_record* v = nullptr;
             ASSERT_EQ(ver_lookup(n0.c_str(), &v), 0);
             ASSERT_NE(v, nullptr);
             EXPECT_EQ(ver_remove(v->id), 0);
             v->id[4] ^= 0x01;
             EXPECT_EQ(ver_add(v), 0) << err_format_pending();
             ver_free(v);
             ASSERT_EQ(fsd_offline_close(store), 0) << err_format_pending();
         },
         "does not place there", 1, {n0}, {n0, "\"" + where[n0].first + "\"", "-repair"}, -1, {}},
        {"a bit of a new version's archive name in its table record",
         [&] { change_version(n0, [](ver_record& r) { r.name[5] ^= 0x02; }); }, "does not place there", 1, {n0},
         {n0, "\"" + where[n0].first + "\"", "-repair"}, -1, {}},
        {"a bit of a new version's folder in its table record",
         [&] { change_version(n0, [](ver_record& r) { r.dir[0] ^= 0x40; }); }, "does not place there", 1, {n0},
         {n0, "\"" + where[n0].first + "\"", "-repair"}, -1, {}},
    };
    const auto all = contents_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        start();
        EXPECT_TRUE(server_->wait_for(c.waits_for, scaled(30s), true)) << server_->err();
        // The classifier is done with what it can move.
        testing_support::eventually([&] { return incoming_count() == c.incoming_left; }, scaled(30s), 25ms);
        EXPECT_EQ(incoming_count(), c.incoming_left);
        for (const std::string& text : c.server_says)
            EXPECT_TRUE(server_->wait_for(text, scaled(30s), true)) << text << "\n" << server_->err();
        EXPECT_EQ(server_->err().find("Program error"), std::string::npos) << server_->err();
        for (const std::string& id : c.not_served) contents_.erase(id);
        expect_all_served();
        stop();
        RunResult r = run({"-repair"});
        if (c.repair_status >= 0) {
            EXPECT_EQ(r.status, c.repair_status) << r.err;
        }
        for (const std::string& text : c.repair_says) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        start();
        expect_all_served();
        stop();
        contents_ = all;
        fs::remove_all(data_);
        fs::remove_all(files_);
        fs::copy(snapshot / "data", data_, fs::copy_options::recursive);
        fs::copy(snapshot / "files", files_, fs::copy_options::recursive);
    }
}

// One archive of four versions damaged as a failing disk leaves it (cut at or
// near a record boundary, a flipped deleted mark, ident or size): -repair
// reads the old version table and names every version it lists that the
// rebuilt one does not hold as it did, keeps those whose bytes are whole, and
// ends non-zero; the store then serves every other version byte for byte.
TEST_F(Maintenance, RepairNamesEveryVersionTheOldTableListed) {
    format();
    start();
    put("A", 0, 4, "EA________________________", true);
    put("B", 0, 1, "EB________________________", true);
    wait_classified();
    stop();
    std::vector<Listed> in_a;
    for (const Listed& v : listed())
        if (v.id[0] == 'A') in_a.push_back(v);
    ASSERT_EQ(in_a.size(), 4u) << dump().versions;
    std::sort(in_a.begin(), in_a.end(), [](const Listed& x, const Listed& y) { return x.offset < y.offset; });
    const std::string archive = files_ + in_a[0].dir + "/" + in_a[0].name;
    const std::string bytes = read_file(archive);
    const std::map<std::string, std::string> before = store_files();
    auto ids_from = [&](size_t k) {
        std::set<std::string> out;
        for (size_t i = k; i < in_a.size(); ++i) out.insert(in_a[i].id);
        return out;
    };
    auto flipped = [&](size_t k, int at, uint8_t bit) {
        std::string b = bytes;
        b[size_t(in_a[k].offset - 68 + at)] ^= char(bit);
        return b;
    };
    struct Case {
        const char* what;
        std::string damaged;
        std::set<std::string> named;       // by the repair
        std::set<std::string> not_served;  // after it
    };
    const size_t d1 = size_t(in_a[1].offset), d3 = size_t(in_a[3].offset);
    const Case cases[] = {
        {"cut at the last version's record", bytes.substr(0, d3 - 68), ids_from(3), ids_from(3)},
        {"cut at the last version's data", bytes.substr(0, d3), ids_from(3), ids_from(3)},
        {"cut at the second version's record", bytes.substr(0, d1 - 68), ids_from(1), ids_from(1)},
        {"cut inside the first version's data", bytes.substr(0, 600), ids_from(0), ids_from(0)},
        {"the second version's deleted mark", flipped(1, 20, 0x01), {in_a[1].id}, {}},
        {"a bit of the second version's ident", flipped(1, 24 + 5, 0x04), {in_a[1].id}, {in_a[1].id}},
        {"a bit of the second version's size", flipped(1, 8, 0x01), {in_a[1].id}, {}},
    };
    const auto all = contents_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_all(archive, c.damaged);
        RunResult r = run({"-repair"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("\"" + archive + "\""), std::string::npos) << r.err;
        for (const Listed& v : in_a)
            EXPECT_EQ(r.err.find(v.id) != std::string::npos, c.named.count(v.id) == 1) << v.id << "\n" << r.err;
        EXPECT_EQ(r.err.find(ident("B", 0)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        for (const std::string& id : c.not_served) contents_.erase(id);
        start();
        expect_all_served();
        stop();
        contents_ = all;
        for (const auto& e : fs::recursive_directory_iterator(dir_.file("")))
            if (e.is_regular_file() && (e.path().string().rfind(data_, 0) == 0 || e.path().string().rfind(files_, 0) == 0) &&
                !before.count(e.path().string()))
                fs::remove(e.path());
        for (const auto& [path, b] : before) write_all(path, b);
    }
}

// A save whose table is damaged (a page header, keys out of order) is
// refused before anything of the store is replaced: the tables are unpacked
// and read whole under temporary names first.
TEST_F(Maintenance, RestoreOfADamagedTableLeavesTheStoreAsItWas) {
    served_store(false);
    client("context\nadmin 6 s1\n");
    stop();
    const std::string save = read_file(saves_ + "/s1");
    auto record_at = [&](const std::string& name) {
        for (size_t at = 0; at + 512 <= save.size();) {
            const size_t n = base::load_u32le(reinterpret_cast<const uint8_t*>(save.data()) + at + 8);
            if (std::string(save.c_str() + at + 12) == name) return std::make_pair(at + 512, n);
            at += 512 + n;
        }
        ADD_FAILURE() << name;
        return std::make_pair(size_t(0), size_t(0));
    };
    // The save with one bit of `table`'s file flipped: in the page that holds
    // `key`, at `from_key` bytes from the key (or, when negative, at the page's
    // start less `-from_key` - 1).
    auto flipped = [&](const std::string& table, const std::string& key, long from_key, uint8_t bit) {
        const auto [at, n] = record_at(table);
        const size_t k = save.find(key, at);
        EXPECT_TRUE(k != std::string::npos && k < at + n) << key;
        const size_t page_start = at + (k - at) / 4096 * 4096;
        const size_t pos = from_key >= 0 ? k + size_t(from_key) : page_start + size_t(-from_key - 1);
        std::string s = save;
        s[pos] ^= char(bit);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* table;
    };
    const Case cases[] = {
        {"a key of the version table out of order", flipped("versions", ident("A", 2), 1, 0x01), "versions"},
        {"the header of a version table page", flipped("versions", ident("A", 2), -1, 0x40), "versions"},
        {"a key of the element table out of order", flipped("elements", "EB__", 1, 0x03), "elements"},
        {"the header of an element table page", flipped("elements", "EB__", -1, 0x40), "elements"},
    };
    const auto before = store_files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = dir_.file("bad.save");
        write_all(bad, c.bytes);
        RunResult r = run({"-restore", bad});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("The save file \"" + bad + "\" is not restored"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("table \"") + c.table + "\" is damaged"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        EXPECT_TRUE(store_files() == before) << "the store is unchanged";
        EXPECT_FALSE(fs::exists(data_ + "/restore.new"));
    }
    start();
    expect_all_served();
}

// A -format that fails at any call of the file layer (a full disk) takes
// away what it made: the folders are as they were, and the next -format,
// once there is room, makes the store.
TEST_F(Maintenance, FailedFormatLeavesNothingBehind) {
    auto listing = [&] {
        std::vector<std::string> out;
        for (const std::string& top : {data_, files_})
            for (const auto& e : fs::recursive_directory_iterator(top)) out.push_back(e.path().string());
        return out;
    };
    const std::vector<std::string> empty = listing();
    int failures = 0;
    for (const pfs_io::Op op : {pfs_io::Op::create, pfs_io::Op::write, pfs_io::Op::sync, pfs_io::Op::mkdir,
                                pfs_io::Op::rename, pfs_io::Op::dir_sync}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(pfs_io::op_name(op)) + " " + std::to_string(n));
            testing_support::FaultInjector inj;
            inj.fail_nth(op, n, ENOSPC);
            pfs_io::set_hook(&inj);
            const int rc = srv_format(data_.c_str(), files_.c_str());
            pfs_io::set_hook(nullptr);
            const std::string said = err_format_pending();
            err_clear();
            if (inj.failed() == 0) {
                // No call of this kind is left to fail: the store is made.
                EXPECT_EQ(rc, 0) << said;
                for (const auto& e : fs::directory_iterator(data_)) fs::remove_all(e.path());
                for (const auto& e : fs::directory_iterator(files_)) fs::remove_all(e.path());
                break;
            }
            ++failures;
            EXPECT_EQ(rc, -1);
            EXPECT_NE(said.find("The disk is full"), std::string::npos) << said;
            EXPECT_EQ(listing(), empty) << said;
            ASSERT_LT(n, 200);
        }
    }
    EXPECT_GT(failures, 10);
    format();
    start();
    put("A", 0, 1, "EA________________________");
    expect_all_served();
}

// The offline check that judges the power-loss images reads every version
// it is given back from its archive: a torn data block under intact records
// is found.
TEST_F(Maintenance, StoreCheckFindsATornDataBlockUnderIntactRecords) {
    served_store(true);
    stop();
    std::map<std::string, std::string> put;
    for (const auto& [id, src] : contents_) put[id] = read_file(src);
    EXPECT_EQ(store_check::check(data_, files_, put), "");
    const std::vector<Listed> versions = listed();
    ASSERT_FALSE(versions.empty());
    const Listed& v = versions.front();
    const std::string archive = files_ + v.dir + "/" + v.name;
    const std::string intact = read_file(archive);
    // A sector of the data as a power cut can leave it (zeros), the records
    // before and after it untouched.
    std::string torn = intact;
    std::fill_n(torn.begin() + v.offset + 100, 64, '\0');
    ASSERT_NE(torn, intact);
    write_all(archive, torn);
    EXPECT_EQ(store_check::check(data_, files_), "") << "ident, size and offset alone do not see it";
    const std::string problems = store_check::check(data_, files_, put);
    EXPECT_EQ(problems, "version " + v.id + ": its bytes differ from those put (" + std::to_string(v.size) + " bytes read, " +
                            std::to_string(put[v.id].size()) + " put)\n");
    write_all(archive, intact);
    EXPECT_EQ(store_check::check(data_, files_, put), "");
}

// --- a store of the first layout -----------------------------------------

TEST_F(Maintenance, FirstLayoutStoreIsUpgradedServedAndRewrittenByTheCleaner) {
    format();
    std::vector<std::vector<V1Version>> archives;
    for (int a = 0; a < 3; ++a) {
        std::vector<V1Version> vs;
        for (int i = 0; i < 3; ++i) {
            const std::string id = ident("U" + std::to_string(a) + "x", i);
            vs.push_back({id, ident("ELEM" + std::to_string(a), 0), random_bytes(700 + 40000 * size_t(i), unsigned(a * 10 + i)),
                          i == 1, a == 2 && i == 0});
        }
        archives.push_back(vs);
    }
    // The leaf the format made.
    ASSERT_NO_FATAL_FAILURE(write_v1_store(data_, files_, "/++/++", archives));
    for (const auto& vs : archives)
        for (const V1Version& v : vs)
            if (!v.deleted) {
                const std::string src = dir_.file("src" + v.id);
                write_all(src, v.bytes);
                contents_[v.id] = src;
                plain_.insert(v.id);
            }

    // The upgrade alone (-recover: start and stop).
    RunResult r = run({"-recover"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(data_ + "/save"));
    EXPECT_TRUE(fs::exists(data_ + "/v2"));
    store_check::Dump d = dump();
    int versions = 0;
    for (size_t at = 0; (at = d.versions.find('\n', at)) != std::string::npos; ++at) ++versions;
    EXPECT_EQ(versions, 8);
    EXPECT_EQ(d.versions.find(" -1 ") == std::string::npos, false);
    for (size_t at = 0; (at = d.versions.find('\n', at)) != std::string::npos; ++at) {
        const size_t begin = d.versions.rfind('\n', at - 1);
        const std::string line = d.versions.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
        EXPECT_NE(line.find(" -1 "), std::string::npos) << line;  // stored size unknown
    }
    EXPECT_EQ(d.deleted, "/++/++ AAAAAA00\n/++/++ AAAAAA01\n/++/++ AAAAAA02\n");
    EXPECT_EQ(store_check::check(data_, files_), "");

    start();
    expect_all_served();
    // The cleaner rewrites every archive in the second layout.
    bool rewritten = false;
    for (int i = 0; i < 400 && !rewritten; ++i) {
        rewritten = true;
        for (int a = 0; a < 3; ++a) {
            const std::string f = read_file(files_ + "/++/++/AAAAAA0" + std::to_string(a));
            rewritten = rewritten && f.size() > 512 && base::load_u32le(f.data() + 512 - 68 + 4) == 2;
        }
        if (!rewritten) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(rewritten);
    expect_all_served();
    stop();
    EXPECT_EQ(dump().deleted, "");
    EXPECT_EQ(store_check::check(data_, files_), "");
}

TEST_F(Maintenance, UpgradeRunAgainAfterACrashKeepsTheConvertedTables) {
    format();
    ASSERT_NO_FATAL_FAILURE(
        write_v1_store(data_, files_, "/++/++", {{{ident("R", 1), ident("RE", 1), random_bytes(5000, 1), false, false}}}));
    ASSERT_EQ(run({"-recover"}).status, 0);
    const store_check::Dump once = dump();
    // As if the store had been cut off before "/save" was removed.
    write_all(data_ + "/save", "x");
    RunResult r = run({"-recover"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_text(dump()), dump_text(once));
}

// Damaged stores that -repair, -restore, a delete and the start mend without
// losing an acknowledged version or bringing back an acknowledged delete.
// Each case makes its own store.
TEST_F(Maintenance, DamagedStoresAreMendedWithoutLossOrReturn) {
    const std::string ea = "EA________________________", eb = "EB________________________";
    auto archive_of = [&](const std::string& prefix) {
        std::vector<Listed> in;
        for (const Listed& v : listed())
            if (v.id.rfind(prefix, 0) == 0) in.push_back(v);
        std::sort(in.begin(), in.end(), [](const Listed& x, const Listed& y) { return x.offset < y.offset; });
        return in;
    };
    struct Case {
        const char* what;
        std::function<void()> run_case;
    };
    const std::string ec = "EC________________________";
    // A served store checkpointed with A0 and A1; then, with no checkpoint,
    // C0 put (left in incoming) and A0 deleted, and the server killed: the
    // redo log alone holds both in the tables.
    auto put_and_delete_after_checkpoint = [&] {
        format();
        start();
        put("A", 0, 2, ea, true);
        wait_classified();
        stop();
        env_.push_back({"QRN_FS_TICK_MS", "3600000"});
        start();
        put("C", 0, 1, ec, true);
        client("context\ndelete " + ident("A", 0) + "\n");
        contents_.erase(ident("A", 0));
        kill9();
        env_.pop_back();
    };
    // After a -repair: what was acknowledged is served, what was deleted stays so.
    auto expect_served_and_deleted = [&](const std::vector<std::string>& deleted) {
        const std::string versions = dump().versions;
        for (const std::string& id : deleted) EXPECT_EQ(versions.find(id), std::string::npos) << id << "\n" << versions;
        start();
        expect_all_served();
        stop();
    };
    const Case cases[] = {
        {"a redo log record that cannot be replayed, then -repair",
         [&] {
             put_and_delete_after_checkpoint();
             std::string log = read_file(data_ + "/log");
             const size_t at = redo_item_add(log, ident("C", 0));
             ASSERT_NE(at, 0u);
             base::store_u32le(log.data() + at, 99);  // no operation of a table
             write_all(data_ + "/log", log);
             RunResult r = run({"-recover"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("of the redo log cannot be trusted"), std::string::npos) << r.err;
             r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("could not be replayed"), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("of the redo log cannot be trusted"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("may be served again"), std::string::npos) << r.err;
             EXPECT_NE(r.err.find(ident("C", 0)), std::string::npos) << r.err;
             expect_served_and_deleted({ident("A", 0)});
         }},
        {"a flipped bit of a key in the redo log: the start, then -repair",
         [&] {
             put_and_delete_after_checkpoint();
             std::string log = read_file(data_ + "/log");
             const size_t at = redo_item_add(log, ident("C", 0));
             ASSERT_NE(at, 0u);
             log[at + 20] ^= 0x01;  // "C0..." -> "B0...": a key of the right form
             write_all(data_ + "/log", log);
             RunResult r = run({"-recover"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("of the redo log cannot be trusted"), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("-repair"), std::string::npos) << r.err;
             r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(ident("C", 0)), std::string::npos) << r.err;
             expect_served_and_deleted({ident("A", 0), ident("B", 0)});
         }},
        {"a redo log cut back to its first page, then -repair",
         [&] {
             put_and_delete_after_checkpoint();
             fs::resize_file(data_ + "/log", 2 * 4096);
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(ident("C", 0)), std::string::npos) << r.err;
             expect_served_and_deleted({ident("A", 0)});
         }},
        {"-restore of an older save, then -repair, with versions put and deleted after the save",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             put("B", 0, 1, eb, true);
             wait_classified();
             client("context\nadmin 6 s1\n");
             put("C", 0, 1, ec, true);  // classified after the save
             wait_classified();
             client("context\ndelete " + ident("A", 1) + "\n");
             contents_.erase(ident("A", 1));
             stop();
             env_.push_back({"QRN_FS_TICK_MS", "3600000"});
             start();
             put("D", 0, 1, "ED________________________", true);  // left in incoming
             stop();
             env_.pop_back();
             RunResult r = run({"-restore", saves_ + "/s1"});
             EXPECT_NE(r.status, 0) << r.err;
             r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             for (const std::string& id : {ident("C", 0), ident("D", 0), ident("A", 1)})
                 EXPECT_NE(r.err.find(id), std::string::npos) << id << "\n" << r.err;
             expect_served_and_deleted({ident("A", 1)});
             r = run({"-repair"});
             EXPECT_EQ(r.status, 0) << r.err;
         }},
        {"a save with one flipped bit of a key, restored, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 3, ea, true);
             wait_classified();
             client("context\nadmin 6 s1\n");
             stop();
             const std::string id = ident("A", 1), flipped = id.substr(0, 19) + "^";
             std::string save = read_file(saves_ + "/s1");
             const size_t versions = save.find("versions");
             ASSERT_NE(versions, std::string::npos);
             const size_t at = save.find(id, versions);
             ASSERT_NE(at, std::string::npos);
             save[at + 19] ^= 0x01;  // "_" -> "^": the keys stay in order
             write_all(saves_ + "/s1", save);
             RunResult r = run({"-restore", saves_ + "/s1"});
             EXPECT_EQ(r.status, FS_EXIT_RESTORE_KEPT) << r.err;
             r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(id), std::string::npos) << r.err;
             expect_served_and_deleted({flipped});
         }},
        {"an archive missing at one -repair, brought back, -repair again",
         [&] {
             format();
             start();
             put("A", 0, 1, ea, true);
             put("B", 0, 1, eb, true);
             wait_classified();
             stop();
             const std::vector<Listed> in_b = archive_of("B");
             ASSERT_EQ(in_b.size(), 1u);
             const std::string archive = files_ + in_b[0].dir + "/" + in_b[0].name;
             const std::string bytes = read_file(archive);
             fs::remove(archive);
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(ident("B", 0)), std::string::npos) << r.err;
             write_all(archive, bytes);  // back from a backup
             r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(ident("B", 0)), std::string::npos) << r.err;
             EXPECT_EQ(dump().deleted.find(in_b[0].name), std::string::npos) << dump().deleted;
             r = run({"-repair"});
             EXPECT_EQ(r.status, 0) << r.err;
             expect_served_and_deleted({});
         }},
        {"a flipped bit of a version's key in the table, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             wait_classified();
             stop();
             const std::string id = ident("A", 1), flipped = "@" + id.substr(1);
             {
                 fsd_offline store;
                 ASSERT_EQ(fsd_offline_open(store, data_.c_str(), files_.c_str(), "test", FSD_OFFLINE_VERSIONS), 0)
                     << err_format_pending();
                 ver_record* v = nullptr;
                 ASSERT_EQ(ver_lookup(id.c_str(), &v), 0);
                 ASSERT_NE(v, nullptr);
                 EXPECT_EQ(ver_remove(id.c_str()), 0);
                 v->id[0] = '@';
                 EXPECT_EQ(ver_add(v), 0) << err_format_pending();
                 ver_free(v);
                 ASSERT_EQ(fsd_offline_close(store), 0) << err_format_pending();
             }
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(id), std::string::npos) << r.err;
             expect_served_and_deleted({flipped});
         }},
        {"a bit of the element ident in one copy of an element archive's last record, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             wait_classified();
             stop();
             const std::vector<Listed> in_a = archive_of("A");
             ASSERT_EQ(in_a.size(), 2u);
             const std::string archive = files_ + in_a[1].dir + "/" + in_a[1].name;
             const std::string bytes = read_file(archive);
             std::string damaged = bytes;
             damaged[damaged.size() - 136 + 45 + 3] ^= 0x01;  // "EA_" -> "EA^" in the closing copy only
             write_all(archive, damaged);
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(in_a[1].id), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("either of its copies"), std::string::npos) << r.err;
             EXPECT_TRUE(read_file(archive) == bytes) << "the closing copy is written back from the leading one";
             r = run({"-repair"});
             EXPECT_EQ(r.status, 0) << r.err;
             start();
             expect_all_served();
             put("A", 2, 1, ea, true);  // appended to the element's archive
             wait_classified();
             stop();
             EXPECT_EQ(archive_of("A").size(), 3u);
             EXPECT_EQ(incoming_count(), 0u);
         }},
        {"a transaction left after its first commit by a crash, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             wait_classified();
             stop();
             env_.push_back({"QRN_FS_TICK_MS", "3600000"});
             start();
             client("context\nbegin t\ndelete " + ident("A", 0) + "\ncommit1 t\n");
             kill9();
             env_.pop_back();
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.err.find("could not be replayed"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
             const bool deleted = dump().versions.find(ident("A", 0)) == std::string::npos;
             if (deleted) contents_.erase(ident("A", 0));
             start();
             expect_all_served();
             stop();
         }},
        {"an archive longer than 2 GB whose walk proves a version past 2 GB, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 1, ea, true);
             wait_classified();
             stop();
             const std::vector<Listed> in_a = archive_of("A");
             ASSERT_EQ(in_a.size(), 1u);
             const std::string archive = files_ + in_a[0].dir + "/" + in_a[0].name;
             const std::string bytes = read_file(archive);
             const std::string record = bytes.substr(size_t(in_a[0].offset - 68), 68);
             const int64_t stored = base::load_u32le(record.data() + 12);
             auto end_of = [](int64_t d, int64_t l) { return (d + l + 647) / 512 * 512; };
             // After A0 a version of 0x7FFFFF00 stored bytes (a sparse hole
             // whose two records agree), then a copy of A0 under another
             // ident, whose data starts past 2 GB.
             const int64_t e1 = int64_t(bytes.size()), big = 0x7FFFFF00, e2 = end_of(e1, big),
                           e3 = end_of(e2, stored);
             ASSERT_GT(e2, int64_t(INT32_MAX));
             std::string r2 = record, r3 = record;
             r2.replace(24, 2, "Z0");
             base::store_u32le(r2.data() + 12, uint32_t(big));
             r3.replace(24, 2, "Y0");
             std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
             auto put_at = [&f](int64_t at, const std::string& b) {
                 f.seekp(at);
                 f.write(b.data(), std::streamsize(b.size()));
             };
             put_at(e1 - 68, r2);
             put_at(e2 - 136, r2);
             put_at(e2 - 68, r3);
             put_at(e2, bytes.substr(size_t(in_a[0].offset), size_t(stored)));
             put_at(e3 - 136, r3);
             put_at(e3 - 68, std::string(68, '\0'));
             f.close();
             ASSERT_EQ(int64_t(fs::file_size(archive)), e3);
             RunResult r = run({"-repair"});
             fs::resize_file(archive, bytes.size());
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("past the 2 GB"), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("Y0__"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("out of range"), std::string::npos) << r.err;
         }},
        {"a crash after an acknowledged delete, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 1, ea, true);
             put("B", 0, 1, eb, true);
             wait_classified();
             stop();
             env_.push_back({"QRN_FS_TICK_MS", "3600000"});  // no checkpoint after the delete
             start();
             client("context\ndelete " + ident("A", 0) + "\n");
             contents_.erase(ident("A", 0));
             kill9();
             env_.pop_back();
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(dump().versions.find(ident("A", 0)), std::string::npos) << dump().versions;
             start();
             expect_all_served();
             stop();
         }},
        {"a bit of an element ident in both copies of an archive's first record, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             put("B", 0, 1, eb, true);
             wait_classified();
             stop();
             const std::string elements = dump().elements;
             const std::vector<Listed> in_a = archive_of("A");
             ASSERT_EQ(in_a.size(), 2u);
             const std::string archive = files_ + in_a[0].dir + "/" + in_a[0].name;
             std::string bytes = read_file(archive);
             // "EA_" -> "EA^" in the leading and the closing copy: the records
             // agree, and only the old element table knows better.
             bytes[size_t(in_a[0].offset - 68 + 45 + 3)] ^= 0x01;
             bytes[size_t(in_a[1].offset - 136 + 45 + 3)] ^= 0x01;
             write_all(archive, bytes);
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("EA__________________"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
             EXPECT_EQ(dump().elements, elements);
             start();
             expect_all_served();
             put("A", 2, 1, ea, true);  // goes into the element's archive
             wait_classified();
             stop();
             const std::vector<Listed> now = archive_of("A");
             ASSERT_EQ(now.size(), 3u);
             EXPECT_EQ(now[2].name, in_a[0].name);
         }},
        {"a bit of a version's ident in its leading record only, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 4, ea, true);
             wait_classified();
             stop();
             const std::vector<Listed> in_a = archive_of("A");
             ASSERT_EQ(in_a.size(), 4u);
             const std::string archive = files_ + in_a[1].dir + "/" + in_a[1].name;
             std::string bytes = read_file(archive);
             bytes[size_t(in_a[1].offset - 68 + 24)] ^= 0x01;  // "A1" -> "@1"; the closing copy is whole
             write_all(archive, bytes);
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(in_a[1].id), std::string::npos) << r.err;
             const std::string flipped = "@" + in_a[1].id.substr(1);
             EXPECT_EQ(r.err.find(flipped), std::string::npos) << r.err;
             EXPECT_EQ(dump().versions.find(flipped), std::string::npos) << dump().versions;
             start();
             expect_all_served();
             stop();
         }},
        {"a table offset that names another version's record, then a delete",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             wait_classified();
             stop();
             const std::vector<Listed> in_a = archive_of("A");
             ASSERT_EQ(in_a.size(), 2u);
             change_version(in_a[1].id, [&](ver_record& v) { v.offset = in_a[0].offset; });
             start();
             const std::string out = client_output("context\ndelete " + in_a[1].id + "\n");
             EXPECT_NE(out.find("status -1"), std::string::npos) << out;
             EXPECT_TRUE(server_->wait_for("-repair", scaled(30s), true)) << server_->err();
             contents_.erase(in_a[1].id);  // its record is the damaged one
             expect_all_served();          // the version at that offset is still there
             stop();
         }},
        {"the newer tree file cut to 0 bytes, the other an older save",
         [&] {
             format();
             start();
             put("A", 0, 1, ea, true);
             put("B", 0, 1, eb, true);
             put("C", 0, 1, "EC________________________", true);
             put("D", 0, 1, "ED________________________", true);
             wait_classified();
             stop();
             ASSERT_TRUE(fs::is_directory(files_ + "/++/+-"));
             const std::string t0 = read_file(data_ + "/dir0"), t1 = read_file(data_ + "/dir1");
             const bool zero_newer = base::load_u32le(t0.data()) >= base::load_u32le(t1.data());
             // The tree of a new store, saved long ago: root, "/++", "/++/++".
             std::string older(16, '\0');
             base::store_u32le(older.data(), 1);
             for (int k = 0; k < 3; ++k) base::store_u32le(older.data() + 4 + 4 * k, 1);
             for (const char* node : {"", "/++", "/++/++"}) {
                 std::string n(15, '\0');
                 std::memcpy(n.data(), node, std::strlen(node));
                 base::store_u32le(n.data() + 7, std::strlen(node) < 6 ? 1 : 0);
                 older += n;
             }
             write_all(data_ + (zero_newer ? "/dir0" : "/dir1"), "");
             write_all(data_ + (zero_newer ? "/dir1" : "/dir0"), older);
             RunResult r = run({"-recover"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("-repair"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Remove"), std::string::npos) << r.err;
             r = run({"-repair"});
             EXPECT_EQ(r.status, 0) << r.err;
             start();
             expect_all_served();
             put("F", 0, 1, "EF________________________", true);
             wait_classified();
             EXPECT_EQ(server_->err().find("Cannot create"), std::string::npos) << server_->err();
             expect_all_served();
             stop();
         }},
        {"an old version table that can be read only in part, then -repair",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             wait_classified();
             stop();
             const std::string versions = read_file(data_ + "/versions");
             ASSERT_GT(versions.size(), 8192u);
             std::string damaged = versions;
             for (size_t i = 4096; i < damaged.size(); ++i) damaged[i] = char(0xA5);  // every page after the header
             write_all(data_ + "/versions", damaged);
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("\"versions\" could be read only in part"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
             start();
             expect_all_served();
             stop();
         }},
        {"a stored stream whose bytes fail their check, then a get",
         [&] {
             format();
             start();
             put("A", 0, 2, ea, true);
             wait_classified();
             stop();
             const std::vector<Listed> in_a = archive_of("A");
             ASSERT_EQ(in_a.size(), 2u);
             const std::string archive = files_ + in_a[0].dir + "/" + in_a[0].name;
             std::string bytes = read_file(archive);
             bytes[size_t(in_a[0].offset + 40)] ^= 0x10;
             write_all(archive, bytes);
             start();
             const std::string out = client_output("context\nget " + in_a[0].id + "\n");
             EXPECT_NE(out.find("< status -1"), std::string::npos) << out;
             EXPECT_EQ(out.find("< data"), std::string::npos) << "no byte is sent: " << out;
             EXPECT_TRUE(server_->wait_for("Its stored bytes are damaged", scaled(30s), true)) << server_->err();
             EXPECT_NE(server_->err().find("\"" + archive + "\""), std::string::npos) << server_->err();
             EXPECT_NE(server_->err().find("-repair"), std::string::npos) << server_->err();
             contents_.erase(in_a[0].id);
             expect_all_served();
             stop();
         }},
        {"an incoming archive a daemon set aside (a dot name), then -repair",
         [&] {
             format();
             env_.push_back({"QRN_FS_TICK_MS", "3600000"});  // the classifier leaves it in incoming
             start();
             put("A", 0, 2, ea, true);
             stop();
             env_.pop_back();
             std::string name;
             for (const auto& e : fs::directory_iterator(files_ + "/incoming"))
                 if (e.is_regular_file()) name = e.path().filename().string();
             ASSERT_EQ(name.size(), 8u);
             fs::rename(files_ + "/incoming/" + name, files_ + "/incoming/." + name);
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_TRUE(fs::exists(files_ + "/incoming/" + name));
             start();
             expect_all_served();
             stop();
         }},
        {"a -repair stopped between its renames",
         [&] {
             format();
             start();
             put("A", 0, 1, ea, true);
             wait_classified();
             stop();
             fs::create_directories(data_ + "/repair.new");  // its stage, the marker gone
             fs::remove(data_ + "/v2");
             RunResult r = run({"-recover"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find("-repair again"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("-format"), std::string::npos) << r.err;
             r = run({"-repair"});
             EXPECT_EQ(r.status, 0) << r.err;
             start();
             expect_all_served();
             stop();
         }},
        // A version stored as sent holds a pair of agreeing records in its
        // bytes; one bit of its own leading record flipped, and no table to
        // say which copy is right: the repair leaves it out and names it,
        // never enters the version planted in its bytes, and enters the
        // version after it.
        {"a version planted in the bytes of a version whose leading record has one bit flipped, then -repair",
         [&] {
             format();
             start();
             std::string host = random_bytes(4000, 77);
             std::string rec(68, '\0');
             base::store_u32le(rec.data(), 0x51524E41);
             base::store_u32le(rec.data() + 4, 2);
             base::store_u32le(rec.data() + 8, 100);
             base::store_u32le(rec.data() + 12, 100);
             rec.replace(24, 20, ident("PLANTED", 0));
             rec.replace(45, 20, ea.substr(0, 20));
             host.replace(1024 - 68, 68, rec);  // a version of 100 bytes 1024 bytes on
             host.replace(1536 - 136, 68, rec);
             const std::string path = dir_.file("src-host");
             write_all(path, host);
             const std::string next = dir_.file("src-next");
             write_all(next, random_bytes(300, 78));
             client("context\nbegin t\nput " + ident("H", 0) + ":" + ea + ":0:@" + path + " " + ident("N", 0) + ":" +
                    ea + ":0:@" + next + "\ncommit1 t\ncommit2 t\n");
             wait_classified();
             stop();
             const std::vector<Listed> in_h = archive_of("H");
             ASSERT_EQ(in_h.size(), 1u);
             const std::string archive = files_ + in_h[0].dir + "/" + in_h[0].name;
             std::string bytes = read_file(archive);
             bytes[size_t(in_h[0].offset - 68 + 16)] ^= 0x01;  // its time
             write_all(archive, bytes);
             fs::remove(data_ + "/versions");
             fs::remove(data_ + "/elements");
             RunResult r = run({"-repair"});
             EXPECT_EQ(r.status, 1) << r.err;
             EXPECT_NE(r.err.find(archive), std::string::npos) << r.err;
             const std::string versions = dump().versions;
             EXPECT_EQ(versions.find(ident("PLANTED", 0)), std::string::npos) << versions;
             EXPECT_NE(versions.find(ident("N", 0)), std::string::npos) << versions;
         }},
        // The restore counts the versions put after the save as the verified
        // walk proves them: a stored length that one copy has wrong is not
        // followed, so the version after it is still named.
        {"a restore whose archive holds, after a record with a wrong stored length, a version put after the save",
         [&] {
             format();
             start();
             put("A", 0, 1, ea, true);
             wait_classified();
             client("context\nadmin 6 s1\n");
             put("C", 0, 1, ea, true);
             wait_classified();
             stop();
             const std::vector<Listed> in_a = archive_of("A");
             ASSERT_EQ(in_a.size(), 1u);
             const std::string archive = files_ + in_a[0].dir + "/" + in_a[0].name;
             std::string bytes = read_file(archive);
             bytes[size_t(in_a[0].offset - 68 + 12 + 1)] ^= 0x02;  // bit 9 of the leading stored length
             write_all(archive, bytes);
             RunResult r = run({"-restore", saves_ + "/s1"});
             EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("put after the save"), std::string::npos) << r.err;
             EXPECT_NE(r.err.find(ident("C", 0)), std::string::npos) << r.err;
         }},
        {"a restore of a save that lists a version no archive holds",
         [&] {
             format();
             start();
             put("A", 0, 1, ea, true);
             put("B", 0, 1, eb, true);
             wait_classified();
             client("context\nadmin 6 s1\n");
             put("C", 0, 1, "EC________________________", true);
             wait_classified();
             stop();
             const std::vector<Listed> in_b = archive_of("B");
             ASSERT_EQ(in_b.size(), 1u);
             fs::remove(files_ + in_b[0].dir + "/" + in_b[0].name);
             contents_.erase(in_b[0].id);
             const std::map<std::string, std::string> tables = {
                 {"versions", read_file(data_ + "/versions")}, {"elements", read_file(data_ + "/elements")},
                 {"dir0", read_file(data_ + "/dir0")}, {"dir1", read_file(data_ + "/dir1")}};
             RunResult r = run({"-restore", saves_ + "/s1"});
             EXPECT_EQ(r.status, FS_EXIT_RESTORE_KEPT) << r.err;
             const std::string kept = data_ + "/replaced-by-restore";
             EXPECT_NE(r.err.find("\"" + kept + "\""), std::string::npos) << r.err;
             EXPECT_NE(r.err.find(ident("B", 0)), std::string::npos) << r.err;
             // The archives hold C0, put after the save, which its tables do not list.
             EXPECT_NE(r.err.find(ident("C", 0)), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("-repair"), std::string::npos) << r.err;
             for (const auto& [name, bytes] : tables) {
                 EXPECT_TRUE(read_file(kept + "/" + name) == bytes) << name;
                 fs::copy_file(kept + "/" + name, data_ + "/" + name, fs::copy_options::overwrite_existing);
             }
             start();  // the tables put back serve what they served
             expect_all_served();
             stop();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& d : {data_, files_, saves_}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        contents_.clear();
        plain_.clear();
        c.run_case();
        if (server_) stop();
    }
}

// A bounded sweep of one-bit damage: to every version record of the table
// (its key, archive name, offset, size) and to the records of a redo log that
// holds a put and a delete no checkpoint has reached. After the advised
// -repair every acknowledged version is served with its bytes, and no
// acknowledged delete is back.
TEST_F(Maintenance, OneBitDamageThenRepairLosesNothingAndBringsNoDeleteBack) {
    const std::string ea = "EA________________________", eb = "EB________________________";
    auto snapshot = [&](const std::string& to) {
        for (const std::string& d : {data_, files_}) {
            fs::create_directories(to + "/" + fs::path(d).filename().string());
            fs::copy(d, to + "/" + fs::path(d).filename().string(), fs::copy_options::recursive);
        }
    };
    auto put_back = [&](const std::string& from) {
        for (const std::string& d : {data_, files_}) {
            fs::remove_all(d);
            fs::copy(from + "/" + fs::path(d).filename().string(), d, fs::copy_options::recursive);
        }
    };
    auto check = [&](const std::set<std::string>& deleted, const std::string& what) {
        SCOPED_TRACE(what);
        RunResult r = run({"-repair"});
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        const std::string versions = dump().versions;
        for (const std::string& id : deleted) EXPECT_EQ(versions.find(id), std::string::npos) << id;
        start();
        expect_all_served();
        stop();
    };
    format();
    start();
    put("A", 0, 4, ea, true);
    put("B", 0, 3, eb, true);
    wait_classified();
    client("context\ndelete " + ident("A", 2) + "\ndelete " + ident("B", 1) + "\n");
    contents_.erase(ident("A", 2));
    contents_.erase(ident("B", 1));
    stop();
    const std::set<std::string> gone = {ident("A", 2), ident("B", 1)};
    const std::string table_store = dir_.file("table-store");
    snapshot(table_store);
    // The table: one bit of each record's key, archive name, offset and size.
    int cases = 0;
    for (const auto& [id, src] : std::map<std::string, std::string>(contents_)) {
        const std::function<void(ver_record&)> flips[] = {
            [](ver_record& v) { v.id[3] ^= 0x02; },
            [](ver_record& v) { v.name[2] ^= 0x01; },
            [](ver_record& v) { v.offset ^= 0x200; },
            [](ver_record& v) { v.size ^= 0x01; },
        };
        for (const auto& flip : flips) {
            put_back(table_store);
            {
                fsd_offline store;
                ASSERT_EQ(fsd_offline_open(store, data_.c_str(), files_.c_str(), "test", FSD_OFFLINE_VERSIONS), 0)
                    << err_format_pending();
                ver_record* v = nullptr;
                ASSERT_EQ(ver_lookup(id.c_str(), &v), 0);
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(ver_remove(id.c_str()), 0);
                flip(*v);
                EXPECT_EQ(ver_update(v), 0) << err_format_pending();
                ver_free(v);
                ASSERT_EQ(fsd_offline_close(store), 0) << err_format_pending();
            }
            check(gone, "table record of " + id + ", flip " + std::to_string(cases % 4));
            ++cases;
        }
    }
    // The redo log: a put and a delete after the last checkpoint, then the
    // server killed; one bit of the log's records flipped at a time.
    put_back(table_store);
    env_.push_back({"QRN_FS_TICK_MS", "3600000"});
    start();
    put("C", 0, 1, "EC________________________", true);
    client("context\ndelete " + ident("A", 0) + "\n");
    contents_.erase(ident("A", 0));
    kill9();
    env_.pop_back();
    std::set<std::string> log_gone = gone;
    log_gone.insert(ident("A", 0));
    const std::string log_store = dir_.file("log-store");
    snapshot(log_store);
    const std::string log = read_file(data_ + "/log");
    // The pages written since the last checkpoint: page 1 and those after it
    // whose sync group follows on.
    size_t end = 2 * 4096;
    for (uint32_t seq = base::load_u32le(log.data() + 4096); end + 4096 <= log.size(); end += 4096) {
        const uint32_t s = base::load_u32le(log.data() + end);
        if (s != seq && s != seq + 1) break;
        seq = s;
    }
    std::mt19937 rng(80);
    for (int k = 0; k < 100; ++k) {
        const size_t at = 4096 + rng() % (end - 4096);
        const int bit = int(rng() % 8);
        put_back(log_store);
        std::string damaged = log;
        damaged[at] ^= char(1 << bit);
        write_all(data_ + "/log", damaged);
        check(log_gone, "log byte " + std::to_string(at) + " bit " + std::to_string(bit));
    }
    // And cut at every page boundary of what was written since.
    for (size_t cut = 2 * 4096; cut < end; cut += 4096) {
        put_back(log_store);
        fs::resize_file(data_ + "/log", cut);
        check(log_gone, "log cut at " + std::to_string(cut));
    }
}

TEST_F(Maintenance, StoresThatCannotBeServed) {
    // Neither "/v2" nor "/save".
    format();
    fs::remove(data_ + "/v2");
    RunResult r = run({"-recover"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"v2\" is missing"), std::string::npos) << r.err;
    // "/save" with a log still open: refused before anything is converted.
    plant_log(data_, true);
    write_all(data_ + "/save", "x");
    const std::string versions = read_file(data_ + "/versions");
    r = run({"-recover"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("log"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(data_ + "/versions") == versions);
    EXPECT_TRUE(fs::exists(data_ + "/save"));
}

}  // namespace
