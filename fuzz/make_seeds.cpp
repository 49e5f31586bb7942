// Writes the seeds of the fuzz targets with the suite's own writers:
//   make_seeds FOLDER      (FOLDER/<target>/... ; normally fuzz/seeds)
// Seeds are kept small; rerun it when a format changes. The message
// catalogue's seeds come from mklng, the .dp seeds from the test fixture
// writer (postdb/tests/dpfixture.py).
#include "DefFile.h"
#include "EntryData.h"
#include "JobFile.h"
#include "LaunchOptions.h"
#include "Messages.h"
#include "PostData.h"
#include "PostDatabase.h"
#include "QRNFCSMessage.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDSave.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNPFSBTree.h"
#include "QRNPFSCompress.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "SettingsFile.h"
#include "qrnbasic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// main sets both paths before the first writer runs. Seeds land in g_out/target/name; g_work takes
// the stores, logs and databases they are read from, and main deletes it at the end.
fs::path g_out;
fs::path g_work;

// A failed step ends the program with status 1, so no seed is cut from a store that was only half
// made. std::exit skips the fs::remove_all at the end of main, so g_work stays on disk, and seeds
// written before the failure stay in g_out.
void check(bool ok, const char* what) {
    if (!ok) {
        std::cerr << "make_seeds: " << what << " failed\n";
        err_display();
        std::exit(1);
    }
}

std::string slurp(const fs::path& p) {
    // Binary mode and istreambuf_iterator take the file byte for byte; a formatted read would skip
    // white space.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating lets a rerun replace a seed of the same name. Files under other names stay, so a
// renamed seed leaves its old file in the folder.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(g_out / target);
    std::ofstream(g_out / target / name, std::ios::binary | std::ios::trunc) << bytes;
}
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    // Built from the iterator pair, so zero bytes inside the data do not cut the seed short.
    put(target, name, std::string(bytes.begin(), bytes.end()));
}

// The file without its trailing pages of zeros (the page-cache files are made
// in large steps).
std::string trim_pages(std::string bytes) {
    // Counts whole pages only: 10000 bytes give end = 2, and the resize drops the last 1808. The
    // loop then lowers end while the last page holds nothing but zeros, but not below 1, so a file
    // of zero pages keeps one. Zero pages between written ones stay, since the loop stops at the
    // last page with a non-zero byte.
    size_t end = bytes.size() / 4096;
    while (end > 1 && bytes.find_first_not_of('\0', (end - 1) * 4096) >= end * 4096) --end;
    bytes.resize(end * 4096);
    return bytes;
}

// The words come from a fixed generator, so the same n and seed give the same bytes on each run.
Bytes text_bytes(size_t n, unsigned seed) {
    static const char* words[] = {"put ", "get ", "version ", "archive ", "store ", "\n", "element ", "0123 "};
    Bytes out;
    unsigned x = seed;
    while (out.size() < n) {
        // The unsigned product wraps, which is well defined. The word is taken from bits 16 to 18,
        // because the low bits of such a generator repeat after a few steps. Seed 2 gives x =
        // 2207042835, and (x >> 16) % 8 = 4 picks "store ".
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 8];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last word may run past n; the cut makes the length exactly n.
    out.resize(n);
    return out;
}

// --- the store's engine ----------------------------------------------------------------

int sink(int32_t, int32_t length, int, const uint8_t* bytes, void* user, void*, void*) {
    // user is the out vector that compress hands to comp_begin; the blocks are joined in the order
    // they arrive.
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), bytes, bytes + length);
    return 0;
}

Bytes compress(const Bytes& data) {
    // The unique_ptr gives the context back through comp_free on return. out is taken only after
    // comp_end has succeeded, since the sink may be called up to that point.
    std::unique_ptr<comp_ctx, void (*)(comp_ctx*)> ctx(comp_alloc(), comp_free);
    Bytes out;
    check(comp_begin(ctx.get(), sink, &out, nullptr, nullptr) == 0, "comp_begin");
    check(comp_compress(ctx.get(), int64_t(data.size()), data.data()) == 0, "comp_compress");
    check(comp_end(ctx.get()) == 0, "comp_end");
    return out;
}

void stream_seeds() {
    // Four shapes of input: repetitive text, a long run of one byte, nothing at all, and a text of
    // only 40 bytes.
    const std::vector<std::pair<std::string, Bytes>> plain = {
        {"text", text_bytes(3000, 1)}, {"zeros", Bytes(5000, 0)}, {"empty", {}}, {"short", text_bytes(40, 2)}};
    for (const auto& [name, data] : plain) {
        Bytes s = compress(data);
        s.insert(s.begin(), 63);  // the decoder's later blocks: 64 bytes
        put("stream_decoder", name, s);
    }
}

void archive_seeds() {
    const fs::path dir = g_work / "arch";
    fs::create_directories(dir);
    arch_desc* a = arch_open(dir.c_str(), "AAAAAAAA", 1, ARCH_CREATE_NEW);
    check(a, "arch_open");
    for (int i = 0; i < 3; ++i) {
        // The plain sizes are 200, 700 and 1200 bytes, and the seeds 10, 11 and 12 make the texts
        // differ.
        const Bytes plain = text_bytes(size_t(200 + 500 * i), unsigned(10 + i));
        const Bytes stored = compress(plain);
        // Each version is written as header, data and footer, in that order. The header call
        // reports success by a value above 0, the other two by 0.
        check(arch_write_header(a, "content_id_000000000", "element_id_00000000", 0x12345678, i == 2, 0, 0) > 0,
              "arch_write_header");
        check(arch_write_data(a, stored.data(), int64_t(stored.size())) == 0, "arch_write_data");
        // The footer takes the length before compression, while arch_write_data took the
        // compressed length.
        check(arch_write_footer(a, int32_t(plain.size())) == 0, "arch_write_footer");
    }
    // Closed before slurp reads the file, so the seeds hold the finished archive.
    check(arch_close(a, nullptr) == 0, "arch_close");
    put("version_archive", "three-versions", slurp(dir / "AAAAAAAA"));
    put("archive_admin", "three-versions", slurp(dir / "AAAAAAAA"));
}

// A store's data folder with a log and its redo log.
struct Store {
    fs::path data, files;
    log_desc* redo = nullptr;
};

// The log calls build on each other, and the && keeps them in order: format, start, recovery, then
// log_create. log_stop takes no handle, so each caller stops this log before another one is
// started.
Store start_store(const std::string& name) {
    Store s{g_work / name / "data", g_work / name / "files", nullptr};
    fs::create_directories(s.data);
    fs::create_directories(s.files);
    check(log_format(s.data.c_str()) == 0 && log_start(s.data.c_str(), 0) == 0 && log_recovery() == 0, "log start");
    s.redo = log_create("redo", 0);
    check(s.redo, "redo log");
    return s;
}

void list_seeds() {
    Store s = start_store("lists");
    check(dir_format(s.data.c_str(), s.files.c_str()) == 0, "dir_format");
    check(dir_start(s.data.c_str(), s.files.c_str(), s.redo) == 0, "dir_start");
    for (int i = 0; i < 20; ++i) check(dir_alloc() != nullptr, "dir_alloc");
    check(dir_flush() == 0, "dir_flush");
    check(del_format(s.data.c_str()) == 0 && del_start(s.redo, s.data.c_str()) == 0, "del_start");
    for (const char* n : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}) check(del_add("/++/++", n) == 0, "del_add");
    // Three names go in and one is taken out again, which leaves the two that the seed is named
    // for.
    check(del_remove("/++/++", "BBBBBBBB") == 0, "del_remove");
    // The log is synced before the table is flushed, the usual order of a write-ahead log: an
    // entry is on disk before the change it describes.
    check(log_sync() == 0 && del_flush() == 0, "del_flush");
    // The newer of the two tree files.
    const fs::path dir0 = s.data / "dir0", dir1 = s.data / "dir1";
    const std::string t0 = slurp(dir0), t1 = slurp(dir1);
    // On equal times dir0 is taken.
    put("tree_files", "twenty-folders", fs::last_write_time(dir0) >= fs::last_write_time(dir1) ? t0 : t1);
    put("deleted_journal", "two-archives", slurp(s.data / "deleted"));
    const fs::path save = g_work / "lists.save";
    const int h = save_open(save.c_str());
    check(h >= 0, "save_open");
    // The records a save holds: the two tree files and the two tables (any
    // small files stand for the tables here).
    check(save_add(dir0.c_str(), "dir0", SAVE_AREA_DATA, h, save.c_str()) == 0, "save_add");
    check(save_add(dir1.c_str(), "dir1", SAVE_AREA_DATA, h, save.c_str()) == 0, "save_add");
    check(save_add((s.data / "deleted").c_str(), "versions", SAVE_AREA_DATA, h, save.c_str()) == 0, "save_add");
    check(save_add((s.data / "deleted").c_str(), "elements", SAVE_AREA_DATA, h, save.c_str()) == 0, "save_add");
    check(save_close(h, save.c_str()) == 0, "save_close");
    put("save_file", "four-records", slurp(save));
    // dir_start and del_start were given s.redo, so both are stopped before the log it belongs to.
    dir_stop();
    del_stop();
    check(log_stop() == 0, "log_stop");
}

// Saves of whole tables, as the writer makes them, for the restore of a save
// into a store: those of an empty store, and of one that lists versions.
void restore_seeds() {
    Store s = start_store("restore");
    check(dir_format(s.data.c_str(), s.files.c_str()) == 0, "dir_format");
    check(ver_format(s.data.c_str()) == 0 && elem_format(s.data.c_str()) == 0, "table format");
    int n = 0;
    // Saves the four store files as they are on disk at the moment of the call, so changes must be
    // flushed first. n keeps the saves apart: restore1.save, then restore2.save.
    auto save_tables = [&](const char* seed) {
        const fs::path save = g_work / ("restore" + std::to_string(++n) + ".save");
        const int h = save_open(save.c_str());
        check(h >= 0, "save_open");
        for (const char* name : {"dir0", "dir1", "versions", "elements"})
            check(save_add((s.data / name).c_str(), name, SAVE_AREA_DATA, h, save.c_str()) == 0, "save_add");
        check(save_close(h, save.c_str()) == 0, "save_close");
        put("store_restore", seed, slurp(save));
    };
    // Called before ver_start and elem_start, so the tables are as their format calls left them.
    save_tables("empty-store");
    check(ver_start(s.data.c_str(), s.redo) == 0 && elem_start(s.data.c_str(), s.redo) == 0, "table start");
    for (int i = 0; i < 3; ++i) {
        ver_record v{};
        // Four letters and 16 digits make an id of 20 characters.
        std::snprintf(v.id, sizeof v.id, "SEED%016d", i);
        std::snprintf(v.name, sizeof v.name, "%s", i < 2 ? "AAAAAAAA" : "BBBBBBBB");
        std::snprintf(v.dir, sizeof v.dir, "%s", i < 2 ? "" : "/++/++");
        v.flags = i < 2 ? VER_FLAG_NEW : 0;
        // Offsets are 512, 1024 and 512 again: versions 0 and 1 share an archive and need
        // different places, version 2 is alone in its own. Size and stored grow with i, up to 300
        // and 120, so stored stays under size.
        v.offset = 512 * (1 + i % 2);
        v.size = 100 * (i + 1);
        v.stored = 40 * (i + 1);
        check(ver_add(&v) == 0, "ver_add");
    }
    // The element names the folder and archive of version 2, so both tables refer to the same
    // archive.
    elem_record* e = elem_new("SEEDELEMENT_________", "/++/++", "BBBBBBBB");
    check(e && elem_add(e) == 0, "elem_add");
    // The record is still the caller's after elem_add.
    elem_free(e);
    int done = 0;
    // done must be non-zero too: a log_clean that returns 0 without setting it counts as a failure
    // here.
    check(log_sync() == 0 && ver_flush() == 0 && elem_flush() == 0 && log_clean(1, &done) == 0 && done, "flush");
    save_tables("three-versions");
    check(ver_stop() == 0 && elem_stop() == 0, "table stop");
    check(log_stop() == 0, "log_stop");
}

void log_seeds() {
    const fs::path dir = g_work / "log";
    fs::create_directories(dir);
    check(log_format(dir.c_str()) == 0 && log_start(dir.c_str(), 0) == 0 && log_recovery() == 0, "log start");
    log_desc* replay = log_create("replay", 0);
    log_desc* back = log_create("back", 1);
    log_desc* check_log = log_create("validate", 2);
    check(replay && back && check_log, "log_create");
    // The two data logs get eight records of 700 bytes, 5600 bytes together, more than one
    // 4096-byte page can hold.
    std::string bytes(700, 'r');
    for (int i = 0; i < 4; ++i) {
        log_entry e{i, int32_t(bytes.size()), bytes.data()};
        check(log_add(replay, LOG_DATA, &e) == 0 && log_add(back, LOG_DATA, &e) == 0, "log_add");
        // Takes the first 20 of the same bytes; the buffer outlives the loop, so the entries can
        // point into it.
        log_entry v{i, 20, bytes.data()};
        check(log_add(check_log, LOG_VALIDATION, &v) == 0, "log_add");
        check(log_sync() == 0, "log_sync");
    }
    // The log_recovery target skips logs that are not replaying, rolling back or validating, so
    // each of the three is put into one of these states. log_stop then follows with none of them
    // read, which leaves the reading to the target.
    check(log_set_state(replay, LOG_REPLAYING) == 0, "replaying");
    check(log_set_state(back, LOG_ROLLING_BACK) == 0, "rolling back");
    check(log_set_state(check_log, LOG_COMMITTED) == 0 && log_set_state(check_log, LOG_VALIDATING) == 0,
          "validating");
    check(log_stop() == 0, "log_stop");
    // The file is made at its checkpoint size; the pages past the last written one are left out.
    const std::string log = trim_pages(slurp(dir / "log"));
    // trim_pages leaves a multiple of 4096 bytes, an even size, and the target takes size % 2 as
    // its read-only flag, so this seed starts for writing.
    put("log_recovery", "three-logs", log);
    put("log_recovery", "three-logs-read-only", log + std::string(1, '\0'));  // odd size: read-only start
}

void btree_seeds() {
    Store s = start_store("btree");
    check(bt_begin() == 0, "bt_begin");
    // The folder exists already: start_store made btree/data inside it.
    const fs::path path = g_work / "btree" / "t.bt";
    check(bt_create(path.c_str()) == 0, "bt_create");
    bt_desc* tree = bt_open(path.c_str(), 0, 7);
    check(tree && bt_set_log(tree, s.redo) == 0, "bt_open");
    for (int i = 0; i < 40; ++i) {
        // 7919 and 1000 share no factor, so the 40 numbers all differ. They begin 0, 919, 838,
        // 757, so the keys do not arrive in sorted order.
        const auto key = bt_string("key" + std::to_string(i * 7919 % 1000));
        // Data lengths run from 10 to 127 bytes, so the items differ in size as well as in
        // content.
        const auto data = bt_string(std::string(size_t(10 + i * 3), char('a' + i % 26)));
        check(bt_insert(tree, key.data(), data.data(), 1) == 0, "bt_insert");
    }
    check(bt_close(tree) == 0, "bt_close");
    bt_end();
    check(log_stop() == 0, "log_stop");
    put("btree", "forty-keys", trim_pages(slurp(path)));
}

// --- the wire ----------------------------------------------------------------------------

Bytes frame_of(const vm_message& m) {
    // msg_encode hands over a buffer that the caller must give back with mem_free, so the frame is
    // copied out first.
    unsigned char* f = nullptr;
    size_t n = 0;
    check(msg_encode(&m, &f, &n) == 0, "msg_encode");
    Bytes out(f, f + n);
    mem_free(f);
    return out;
}

void wire_seeds() {
    check(vm_register() == 0, "vm_register");
    // The arrays are writable because a request's names are char*, and static so that pointers to
    // them stay valid in each copied message. A null pointer ends the list.
    static char n0[] = "AAAAAAAAAAAAAAAAAAAA", n1[] = "BBBBBBBBBBBBBBBBBBBB";
    static char* names[] = {n0, n1, nullptr};
    std::vector<vm_message> all(VM_SUBTYPE_COUNT);
    // The literal indexes below are subtype numbers. If the order of the subtypes changes they
    // have to follow, or frame_of encodes a message whose fields were not set. all[7] has no line
    // of its own and goes out with its initial fields.
    for (int i = 0; i < VM_SUBTYPE_COUNT; ++i) all[size_t(i)].subtype = i;
    all[0].admin = {6, "/save"};
    all[1].context = {"host", "LINUX", "user", 1, 0};
    all[2].data = {5, 5, 1, "abcde"};
    all[3].element = {"E", "D", "A"};
    all[4].header = {n0, n1, 0, 5, 7};
    all[5].version = {6};
    all[6].request = {VM_REQ_GET, 2, names};
    all[8].state = {0, 1};
    all[9].status = {0, "ok"};
    all[10].task = {1, 2, 3, 4, "h", "s", "u", 5};
    all[11].transaction = {0, "t"};
    all[12].version_record = {n0, "D", "A", 1, 2, 3, 4, 5};
    for (int i = 0; i < VM_SUBTYPE_COUNT; ++i) put("version_messages", "subtype-" + std::to_string(i), frame_of(all[size_t(i)]));

    // Client sessions for the protocol: four bytes of failing operations, then frames.
    auto session = [&](std::vector<vm_message> messages, uint32_t fail = 0) {
        // fail is copied in the machine's byte order, and the frames follow with nothing between
        // them.
        Bytes out(4);
        std::memcpy(out.data(), &fail, 4);
        for (const auto& m : messages) {
            const Bytes f = frame_of(m);
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    };
    vm_message context = all[1], status = all[9], get = all[6], header = all[4], data = all[2];
    vm_message put_request = all[6];
    put_request.request = {VM_REQ_PUT, 2, names};
    vm_message stat = all[6], del = all[6];
    stat.request = {VM_REQ_STAT, 2, names};
    del.request = {VM_REQ_DELETE, 1, names};
    vm_message begin = all[11], commit = all[11];
    commit.transaction = {1, "t"};
    vm_message admin = all[0];
    admin.admin = {9, ""};
    vm_message null_header = all[4];
    // Empty ids and zero sizes. In put-two-items this header stands where the second item's would,
    // right after the first item's data.
    null_header.header = {"", "", 0, 0, 0};
    put("protocol", "context-get", session({context, get, status}));
    put("protocol", "put-two-items", session({context, begin, put_request, header, data, null_header, status, commit}));
    put("protocol", "stat-delete-admin", session({context, stat, status, del, admin, status}));
    put("protocol", "put-failing", session({context, put_request, header, data}, 1u << 18));
}

// --- the launch panel's files ----------------------------------------------------------

void settings_seeds() {
    CSettingsFile f;
    f.SetMessageFlag(0);
    // The values carry their own quotes: these four cover single quotes, double quotes and bare
    // words.
    f.SetValue(CWideString("DROVANE.WORDS"), CWideString("'$tolv_lib\\words.dat'"), 1);
    f.SetValue(CWideString("DROVANE.VERBOSE_START"), CWideString("MINIMIZE"), 1);
    f.SetValue(CWideString("DROVANE.INNER.FLAG"), CWideString("TRUE"), 1);
    f.SetValue(CWideString("JOB.CL_FILE"), CWideString("\"part.cl\""), 1);
    const fs::path p = g_work / "settings.def";
    check(f.Save(CWideString(p.c_str()), 1, -1, 0) == 1, "settings save");
    put("settings_file", "blocks", slurp(p));
    // Written by hand for forms the four values above do not ask for: comments, a doubled quote
    // inside a string, an empty value, keywords in both cases, an end without a name, ENDOPTS, and
    // $ names in several spellings.
    put("settings_file", "comments-quotes",
        "# job\nbegin files\n  let cl = 'c:\\cam\\part.cl'  # the CL file\n  let \"db\" = \"x\"\"y\"\n"
        "  begin inner\n    let flag = TRUE\n    let empty =\n  end inner\nend\n"
        "BEGIN Opts\nLET level=3\nLET path='$HOME/${USER}/$$'\nENDOPTS\n");
}

void launch_seeds() {
    const fs::path lib = g_work / "lib";
    fs::create_directories(lib);
    ::setenv("tolv_lib", lib.c_str(), 1);
    SLaunchOptions o;
    SCamSettings cam;
    o.camSettings = &cam;
    // The options are reached through a global pointer, so o must be current before
    // ResetLaunchOptions. The fields are filled after the reset, which could otherwise clear them.
    SetCurrentOptions(&o);
    ResetLaunchOptions();
    // Only jobs is created below, not jobs/sub, so the job names a CL file that does not exist.
    o.clFile = CWideString((g_work / "jobs/sub/p.cl").c_str());
    o.macrosBefore = CWideString("a.mac,b.mac");
    o.defFile = CWideString("DRS160.DEF");
    o.postName = CWideString("P1");
    o.interfaceKit = CWideString("kitC");
    cam.comment = CWideString("say \"hi\"");
    fs::create_directories(g_work / "jobs");
    const fs::path job = g_work / "jobs/a.dwj";
    check(WriteJobFile(o, CWideString(job.c_str())) == 1, "WriteJobFile");
    // The first byte tells the two def_job seeds apart: 1 before a job file, 0 before a definition
    // file.
    put("def_job", "job", "\x01" + slurp(job));
    // o and cam are locals, so the global pointer is cleared before they go out of scope.
    SetCurrentOptions(nullptr);
    // The explicit length of 1 keeps the leading zero byte; a string made from the bare literal
    // would be empty.
    put("def_job", "def",
        std::string("\x00", 1) +
            "BEGIN DROVANE\n  LET WORDS = 'words.dat'\n  LET MBDEF = 'a.mac,,b.mac'\n  LET INPUT_FORMAT = APT\n"
            "  LET INTERFACE_KIT = 'kitA'\n  LET VERBOSE_START = MINIMIZE\n  LET LANGUAGE = GERMAN\n"
            "  LET CIRCLES = YES\n  LET INPUT_WIDTH = 72\n  LET FILE_EXT_PLOT = 'plt'\n  LET USE_HTML_NCLIST = YES\nEND\n");
}

void database_seeds() {
    SetMessageSink([](std::u16string_view) {});
    // Compressed only: a plain standard post takes some 170 KB.
    for (int compression : {1}) {
        const fs::path p = g_work / ("posts" + std::to_string(compression) + ".dbf");
        fs::remove(p);
        CPostDatabase db(1, CWideString(""));
        check(db.CreateDatabase(1, 1, CWideString(p.c_str()), 2, compression) == 0, "CreateDatabase");
        check(db.ReadDirectory(0) == 0, "ReadDirectory");
        // MILL01 comes twice, so one save meets a name that was already saved.
        for (const char* name : {"MILL01", "LATHE02", "MILL01"}) {
            auto entry = MakeStandardEntry(kEntryPost);
            CWideString full(name);
            check(db.SaveEntry(full, *entry, 0, 0, 0, 0) == 1, "SaveEntry");
        }
        auto model = MakeStandardEntry(kEntryModel);
        CWideString full("MODEL01");
        check(db.SaveEntry(full, *model, 0, 0, 0, 0) == 1, "SaveEntry");
        put("post_database", compression ? "compressed" : "plain", slurp(p));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds FOLDER\n";
        return 2;
    }
    g_out = argv[1];
    // The process id keeps two runs at the same time out of each other's folder.
    g_work = fs::temp_directory_path() / ("make_seeds." + std::to_string(::getpid()));
    fs::create_directories(g_work);
    // Semaphores and then shared memory (32 << 20 bytes, 32 MiB) are started before the first
    // writer, and stopped in reverse order after the last.
    sem_start(0);
    check(shm_start(32 << 20, nullptr) == 0, "shm_start");
    stream_seeds();
    archive_seeds();
    list_seeds();
    restore_seeds();
    log_seeds();
    btree_seeds();
    wire_seeds();
    settings_seeds();
    launch_seeds();
    database_seeds();
    shm_stop();
    sem_stop();
    fs::remove_all(g_work);
    return 0;
}
