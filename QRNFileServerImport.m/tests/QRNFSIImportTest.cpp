// QRNFileServerImport over stores made through the file server: the whole
// import and what a server on the merged store serves, the stores it refuses
// before changing anything, and runs cut by injected faults or by a crash,
// each followed by a run that finishes the import.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "FaultFs.h"
#include "Loopback.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSIImport.h"
#include "QRNFSStoreCheck.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"
#include "qrnbasic.h"

#if defined(QRNFS_PROGRAM) && defined(QRN_TEST_CLIENT) && defined(QRNFSI_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pads with underscores to exactly 20 characters, and a longer text would be cut to 20.
// ident("AE", 7) gives "AE7" and 17 underscores. The tests compare idents as whole strings, so
// whatever looks one up has to build it here too.
std::string ident(const std::string& prefix, int n) {
    std::string s = prefix + std::to_string(n);
    s.resize(20, '_');
    return s;
}

// The same n and seed give the same bytes on each run, since the generator is seeded only from the
// argument. The text uses the eleven letters a to k.
std::string bytes_of(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 11 + 'a');
    return s;
}

// The one element ident that both golden stores carry, "SHARED_ELEMENT0" and five underscores.
// Importing it collides with this store's own element, which forces the import to give the
// incoming one a new ident and to rewrite its archive records.
const std::string kShared = ident("SHARED_ELEMENT", 0);

// One store as made through a server: its folders and what was put.
struct Store {
    // Both paths stand without a closing slash: the directory text in a table record begins with
    // one ("/++/++"), so the two are joined by plain concatenation.
    std::string data, files;
};

// Holds the semaphores and the shared memory for as long as a test uses the table, log or archive
// functions in its own process. The shared memory starts second and stops first. The checks are
// EXPECT because a fatal gtest assertion returns from its function, which a constructor does not
// allow.
struct Session {
    Session() {
        EXPECT_EQ(sem_start(0), 0);
        EXPECT_EQ(shm_start(0, nullptr), 0);
    }
    ~Session() {
        shm_stop();
        sem_stop();
    }
};

// The golden stores, made once for the whole program: A with three elements,
// B with 250 (one of them with A's element ident), all classified.
class Golden {
public:
    // Built on the first call and shared by all tests after that. An import moves archives out of
    // one store and changes the tables of both, so a test must work on a copy and leave these
    // folders alone.
    static Golden& get() {
        static Golden g;
        return g;
    }
    std::string root() const { return dir_.str(); }
    const std::map<std::string, std::string>& contents() const { return contents_; }
    // What was put into each store. The shared ident is in both sets, so their sizes add up to 253
    // elements although they hold 252 different idents.
    std::set<std::string> a_elements, b_elements;
    std::set<std::string> a_versions, b_versions;
    // Empty when both stores were made. The constructor cannot stop a test by itself, so it leaves
    // the reason here and SetUp asserts on it.
    std::string error;

private:
    Golden() {
        make("A", 3, "AV", "AE");
        if (error.empty()) make("B", 250, "BV", "BE");
    }
    // Formats a store, starts a server on it, puts the elements in several transactions through
    // the test client, waits for the archives to leave the incoming folder and stops the server.
    // The tables are read last, when no server holds them any more. A failed step sets `error`,
    // and the later steps that depend on it are left out.
    void make(const std::string& name, int elements, const std::string& vprefix, const std::string& eprefix) {
        const std::string data = dir_.file(name + "/data"), files = dir_.file(name + "/files");
        fs::create_directories(data);
        fs::create_directories(files);
        const EnvChanges env = {{"QRN_FS_DATA", data},          {"QRN_FS_FILES", files}, {"QRN_TRACE", std::nullopt},
                                {"QRN_FS_TICK_MS", "20"},       {"QRN_FS_CRASH", std::nullopt}};
        RunResult f = run_program(QRNFS_PROGRAM, {"-format"}, env, 60s);
        if (f.status != 0) {
            error = "format: " + f.err;
            return;
        }
        // Port 0 lets the system choose a free port, so runs side by side do not collide. The
        // server's real port is then read from what it prints.
        ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env);
        std::optional<int> port = server.read_port(120s);
        if (!port) {
            error = "server: " + server.err();
            return;
        }
        auto& versions = name == "A" ? a_versions : b_versions;
        auto& elems = name == "A" ? a_elements : b_elements;
        // A script is built up as one transaction: this head, then the items appended to the put
        // line, then the two commit lines that send() adds. send() puts the head back for the next
        // transaction.
        std::string script = "context\nbegin t\nput";
        int items = 0, scripts = 0;
        auto send = [&] {
            const std::string path = dir_.file(name + "-script" + std::to_string(++scripts));
            std::ofstream(path) << script << "\ncommit1 t\ncommit2 t\n";
            RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(*port), path}, {}, 120s);
            // Both signs of failure are looked at: the client's exit status, and a "status -1" in
            // its output for a request that did not succeed.
            if (r.status != 0 || r.out.find("status -1") != std::string::npos) error = "put: " + r.out + r.err;
            script = "context\nbegin t\nput";
            items = 0;
        };
        for (int e = 0; e < elements && error.empty(); ++e) {
            // The last element of each store carries the ident both share.
            const std::string elem = e == elements - 1 ? kShared : ident(eprefix, e);
            elems.insert(elem);
            // Elements 0, 7, 14 and so on get two versions and the others one. A thus holds 4
            // versions in 3 elements, and B holds 286 in 250, because 36 of the numbers 0 to 249
            // are multiples of 7. The shared element is number 2 in A and 249 in B, so it has a
            // single version in each.
            const int count = e % 7 == 0 ? 2 : 1;
            for (int v = 0; v < count; ++v) {
                const std::string id = ident(vprefix + std::to_string(v) + "x", e);
                // Within one store no two versions have the same size, as 1000 is not a multiple
                // of 37. Version 0 of element 249 has 200 + 37 * 249 = 9413 bytes. The seed also
                // differs for each version of a store, so bytes served under a wrong ident show up
                // in a comparison.
                const std::string src = dir_.write("src/" + id, bytes_of(200 + 37 * size_t(e) + 1000 * size_t(v), unsigned(e * 3 + v)));
                // Keeps the path of the source file, not the bytes; the tests read the file again
                // when they compare.
                contents_[id] = src;
                versions.insert(id);
                script += " " + id + ":" + elem + ":1:@" + src;
                ++items;
            }
            // Tested after a whole element, so both versions of one element go into the same
            // transaction. A transaction therefore holds at most 61 items.
            if (items >= 60) send();
        }
        // Sends the rest. Without the test for items, a store whose last element had just filled a
        // transaction would send a put with nothing in it.
        if (items > 0 && error.empty()) send();
        // Classified once the incoming folder is empty.
        const fs::path incoming = fs::path(files) / "incoming";
        // Waits up to 2400 * 50 ms, two minutes. Running out of time is not reported here; the
        // flag check on the version table below catches a version that is still new.
        for (int i = 0; i < 2400; ++i) {
            bool empty = true;
            for (const auto& x : fs::directory_iterator(incoming))
                if (x.is_regular_file()) empty = false;
            if (empty) break;
            std::this_thread::sleep_for(50ms);
        }
        server.signal(SIGTERM);
        std::optional<int> status = server.wait_exit(120s);
        // An empty optional compares unequal to 0, so a server that did not stop in time counts as
        // an error just like one with a bad exit status.
        if (status != 0) error = "stop: " + server.err();
        store_check::Dump d;
        std::string e;
        if (error.empty() && !store_check::dump(data, files, d, e)) error = e;
        std::istringstream in(d.versions);
        // Each line of the dump starts with the ident, directory, archive name and flags of one
        // version. The import refuses a store with an unclassified version, so one with
        // VER_FLAG_NEW would spoil the tests built on this store.
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string id, dir, nm;
            unsigned flags = 0;
            w >> id >> dir >> nm >> flags;
            if (flags & VER_FLAG_NEW) error = "version " + id + " not classified";
        }
    }
    TempDir dir_;
    std::map<std::string, std::string> contents_;
};

// What a store's tables hold, for before-and-after comparisons.
std::string dump_text(const Store& s) {
    // The three tables are joined into one text, so a single string comparison covers them. A
    // store that cannot be dumped gives a text beginning with "cannot dump: " instead.
    store_check::Dump d;
    std::string error;
    if (!store_check::dump(s.data, s.files, d, error)) return "cannot dump: " + error;
    return d.versions + "--\n" + d.elements + "--\n" + d.deleted;
}

// Every file below a folder with its size and a checksum of its bytes.
std::string tree_text(const std::string& root) {
    // The lines are sorted because a directory walk comes in no defined order. std::hash need only
    // be stable within one run of the program, which is enough as both texts of a comparison are
    // made in the same process. The walk does not enter folders that are symbolic links.
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string bytes = read_file(e.path().string());
        lines.push_back(fs::relative(e.path(), root).string() + " " + std::to_string(bytes.size()) + " " +
                        std::to_string(std::hash<std::string>{}(bytes)));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Looks in the store's log file for a log that a run left behind. The log has to go through
// recovery before log_find can be asked. The answer is also false when the log file cannot be
// opened or recovered.
bool has_log(const std::string& data, const char* name) {
    Session s;
    if (log_start(data.c_str(), 1) != 0) return false;
    bool found = log_recovery() == 0 && log_find(name) != nullptr;
    log_stop();
    err_clear();
    return found;
}

// The stored bytes of a version, read through the archive in this process
// (the test client stores what it sends as it is).
bool read_version(const Store& s, const ver_record& v, std::string& stored) {
    // One archive can hold several versions of an element, so the read starts at the offset that
    // the version's record gives.
    arch_desc* a = arch_open((s.files + v.dir).c_str(), v.name, 0, ARCH_OPEN);
    if (!a) return false;
    stored.clear();
    bool ok = arch_seek(a, v.offset) == 0;
    std::vector<char> buf(65536);
    // Reads pieces of up to 64 KB until the archive reports the end of this version through `end`.
    // A negative count ends the loop as a failure, and the archive is closed in either case.
    for (int end = 0; ok && !end;) {
        const int64_t n = arch_read_data(a, buf.data(), int64_t(buf.size()), &end);
        if (n < 0)
            ok = false;
        else
            stored.append(buf.data(), size_t(n));
    }
    arch_close(a, nullptr);
    return ok;
}

// Copies of the records, which stay usable after the tables they were read from are stopped.
struct Tables {
    std::vector<ver_record> versions;
    std::vector<elem_record> elements;
};

// Reads one table after the other in a session of its own, with no log given to either. The
// records are appended to `t`, so the caller passes an empty one. False means that a start, a walk
// or a stop failed.
bool load_tables(const std::string& data, Tables& t) {
    Session s;
    bool ok = ver_start(data.c_str(), nullptr) == 0;
    if (ok) {
        // The callback is a plain function pointer, so the lambda captures nothing and gets the
        // vector through the user pointer. Returning 0 lets the walk go on.
        ok = ver_walk([](ver_record* r, void* u) {
                 static_cast<std::vector<ver_record>*>(u)->push_back(*r);
                 return 0;
             }, &t.versions) == 0;
        // The stop stands on the left of && so that it runs even after a failed walk. With `ok`
        // first, the table would stay started.
        ok = ver_stop() == 0 && ok;
    }
    if (ok && elem_start(data.c_str(), nullptr) == 0) {
        ok = elem_walk([](elem_record* r, void* u) {
                 static_cast<std::vector<elem_record>*>(u)->push_back(*r);
                 return 0;
             }, &t.elements) == 0;
        ok = elem_stop() == 0 && ok;
    } else {
        ok = false;
    }
    err_clear();
    return ok;
}

// Files directly in a folder named "incoming" are left out, because they are not classified yet.
// The rest should number one for each element, which is how expect_merged finds an archive lost or
// left over.
size_t archive_files(const std::string& files) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(files))
        if (e.is_regular_file() && e.path().parent_path().filename() != "incoming") ++n;
    return n;
}

// What is wrong with the records of an archive whose every version should
// carry the element ident `elem`: "" when the verified walk proves each of
// its records, both copies agreeing, with that ident (at least one).
std::string element_records(const std::string& folder, const char* name, const char* elem) {
    Session s;
    arch_desc* arch = arch_open(folder.c_str(), name, 0, ARCH_OPEN);
    if (!arch) return "cannot open: " + err_format_pending();
    std::string wrong;
    int records = 0;
    arch_walk_result res;
    // The walk calls back once for each version record it reports. The callback only collects
    // complaints and returns 0, so one bad record does not hide the next.
    const int rc = arch_walk(
        arch, nullptr,
        [&](const arch_walk_version& v) {
            ++records;
            if (std::string(v.elem_id) != elem) wrong += std::string(v.content_id) + " names " + v.elem_id + "; ";
            if (v.copy != ARCH_COPIES_AGREE) wrong += std::string(v.content_id) + ": its copies differ; ";
            return 0;
        },
        &res);
    arch_close(arch, nullptr);
    // A negative result means the walk itself broke off. Damage met on the way is reported
    // separately, through `res`.
    if (rc < 0) return "walk failed: " + err_format_pending();
    if (!res.clean()) wrong += arch_walk_damage_text(res);
    // Without this an archive in which no record was found would pass, because nothing in it had a
    // wrong ident.
    if (records == 0) wrong += "no record";
    return wrong;
}

// The shared element's archive in a store, and the leading copy of its
// first version's record.
std::string shared_archive(const std::string& data, const std::string& files) {
    // Finds the archive through the element table, since its folder and name were chosen by the
    // server and are not known beforehand. Gives "" when the tables cannot be read or hold no such
    // element.
    Tables t;
    if (!load_tables(data, t)) return "";
    for (const elem_record& e : t.elements)
        if (kShared == e.id) return files + e.dir + "/" + e.name;
    return "";
}

class Import : public ::testing::Test {
protected:
    // Gives each test its own copy of both golden stores. The error record and the trace
    // components are cleared before and after a test because they belong to the process and would
    // otherwise carry over to the next one.
    void SetUp() override {
        Golden& g = Golden::get();
        ASSERT_EQ(g.error, "");
        fs::copy(g.root() + "/A", dir_.file("A"), fs::copy_options::recursive);
        fs::copy(g.root() + "/B", dir_.file("B"), fs::copy_options::recursive);
        a_ = {dir_.file("A/data"), dir_.file("A/files")};
        b_ = {dir_.file("B/data"), dir_.file("B/files")};
        err_clear();
        trc_clear_components();
    }
    void TearDown() override {
        err_clear();
        trc_clear_components();
    }
    // The same four folders in the two forms the tests need: here for an import inside this
    // process, where faults can be injected, and in args() for the program run as a child.
    ImportOptions options(bool verbose = false) const { return {a_.data, a_.files, b_.data, b_.files, verbose}; }
    std::vector<std::string> args(bool verbose = false) const {
        // Option names stand at the even positions and their folders at the odd ones. UsageLine
        // changes single entries by position, so this order must stay as it is.
        std::vector<std::string> v = {"-data", a_.data, "-files", a_.files, "-imp_data", b_.data, "-imp_files", b_.files};
        if (verbose) v.push_back("-verbose");
        return v;
    }
    RunResult program(bool verbose = false) const {
        return run_program(QRNFSI_PROGRAM, args(verbose), {{"QRN_TRACE", std::nullopt}}, 300s);
    }

    // The merged store holds every version of both stores byte-identical, in
    // as many archives as it has elements, and passes the invariant check;
    // the imported store's tables are empty.
    void expect_merged() {
        // With the golden stores this expects 4 + 286 = 290 versions and 3 + 250 = 253 elements.
        // The element count only comes out if the imported shared element stays an element of its
        // own and is not merged into A's.
        const Golden& g = Golden::get();
        Tables a, b;
        ASSERT_TRUE(load_tables(a_.data, a));
        ASSERT_TRUE(load_tables(b_.data, b));
        EXPECT_EQ(b.versions.size(), 0u);
        EXPECT_EQ(b.elements.size(), 0u);
        EXPECT_EQ(a.versions.size(), g.a_versions.size() + g.b_versions.size());
        EXPECT_EQ(a.elements.size(), g.a_elements.size() + g.b_elements.size());
        EXPECT_EQ(archive_files(a_.files), a.elements.size());
        EXPECT_EQ(archive_files(b_.files), 0u);
        Session s;
        // The idents met in the table. The row count alone would not show one version lost and
        // another present twice, so the idents are also checked against what was put.
        std::set<std::string> seen;
        for (const ver_record& v : a.versions) {
            seen.insert(v.id);
            std::string plain;
            ASSERT_TRUE(read_version(a_, v, plain)) << v.id << " " << err_format_pending();
            auto it = g.contents().find(v.id);
            ASSERT_NE(it, g.contents().end()) << v.id;
            EXPECT_TRUE(plain == read_file(it->second)) << v.id;
        }
        for (const auto& [id, src] : g.contents()) EXPECT_TRUE(seen.count(id)) << id << " lost";
        EXPECT_EQ(store_check::check(a_.data, a_.files), "");
        // A finished import deletes its log. One left behind would make the next run replay it.
        EXPECT_FALSE(has_log(a_.data, "import"));
    }

    TempDir dir_;
    Store a_, b_;
};

TEST_F(Import, MergesEveryElementInBatchesAndAServerServesBothStores) {
    const Golden& g = Golden::get();
    RunResult r = program(true);
    ASSERT_EQ(r.status, 0) << r.err;
    // The verbose trace: 100 imports, their 100 renames, and so on.
    std::vector<std::pair<char, int>> runs;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        // Tells the two kinds of trace line apart by how they begin. Other lines give 0 and are
        // skipped, so more trace output does not disturb the count.
        const char kind = line.rfind("Importing element \"", 0) == 0 ? 'I' : line.rfind("Renaming \"", 0) == 0 ? 'R' : 0;
        if (!kind) continue;
        // Counts lines of one kind in a row and opens a new entry when the kind changes. The
        // result shows the order of the work as well as its amount.
        if (runs.empty() || runs.back().first != kind) runs.push_back({kind, 0});
        ++runs.back().second;
    }
    // 250 elements in batches of FSI_BATCH make two full batches and a rest of 50. The alternation
    // shows that the renames of a batch come after all its elements were handled and before the
    // next batch begins.
    const std::vector<std::pair<char, int>> want = {{'I', 100}, {'R', 100}, {'I', 100}, {'R', 100}, {'I', 50}, {'R', 50}};
    EXPECT_EQ(runs, want) << r.err.substr(0, 2000);
    ASSERT_NO_FATAL_FAILURE(expect_merged());

    // The shared element came in under a new ident, which every record of
    // its archive carries, deleted ones included.
    Tables a;
    ASSERT_TRUE(load_tables(a_.data, a));
    // An ident that neither golden store knew can only have been given out by the import. Exactly
    // one is expected, for the one ident that both stores share.
    std::vector<elem_record> fresh;
    for (const elem_record& e : a.elements)
        if (!g.a_elements.count(e.id) && !g.b_elements.count(e.id)) fresh.push_back(e);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(element_records(a_.files + fresh[0].dir, fresh[0].name, fresh[0].id), "") << "every record";

    // A server on the merged store serves every version of both stores.
    const EnvChanges env = {{"QRN_FS_DATA", a_.data}, {"QRN_FS_FILES", a_.files}, {"QRN_TRACE", std::nullopt},
                            {"QRN_FS_TICK_MS", std::nullopt}, {"QRN_FS_CRASH", std::nullopt}};
    ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env);
    std::optional<int> port = server.read_port(120s);
    ASSERT_TRUE(port) << server.err();
    // The client writes each version it gets into this folder under the version's ident, where the
    // loop below compares it with the source file.
    const std::string got = dir_.file("got");
    fs::create_directories(got);
    std::string script = "context\nget";
    for (const auto& [id, src] : g.contents()) script += " " + id;
    const std::string path = dir_.write("get-script", script + "\n");
    RunResult c = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(*port), path},
                              {{"QRN_TEST_CLIENT_SAVE", got}}, 120s);
    EXPECT_EQ(c.status, 0) << c.err;
    // Compares with EXPECT_TRUE on ==, so that a difference prints the ident and not kilobytes of
    // content.
    for (const auto& [id, src] : g.contents()) EXPECT_TRUE(read_file(got + "/" + id) == read_file(src)) << id;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.err();
}

// The shared element's archive, whose records all take a new element ident,
// with the stored length of its first version damaged in the leading copy:
// the rewrite follows no stored length that no copy proves; each version
// gets its proven copy, with the new ident, in both places.
TEST_F(Import, AnArchiveRewrittenWithADamagedStoredLengthGetsItsProvenCopies) {
    const std::string path = shared_archive(b_.data, b_.files);
    ASSERT_NE(path, "");
    std::string bytes = read_file(path);
    // The stored length is a little-endian 32-bit number at byte 12 of the record that starts at
    // 444. Byte 13 holds its bits 8 to 15, so flipping 0x02 there moves the length up or down by
    // 512.
    bytes[444 + 13] ^= 0x02;  // bit 9 of the stored length
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    RunResult r = program();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NO_FATAL_FAILURE(expect_merged());
    const Golden& g = Golden::get();
    Tables a;
    ASSERT_TRUE(load_tables(a_.data, a));
    // Counts the elements with a new ident. The final check for 1 also keeps the loop from passing
    // without having looked at an archive.
    int fresh = 0;
    for (const elem_record& e : a.elements)
        if (!g.a_elements.count(e.id) && !g.b_elements.count(e.id)) {
            ++fresh;
            EXPECT_EQ(element_records(a_.files + e.dir, e.name, e.id), "");
        }
    EXPECT_EQ(fresh, 1);
}

TEST_F(Import, UsageLine) {
    const std::string usage = "usage: " + std::string(QRNFSI_PROGRAM) +
                              " -data data_dir -files files_dir -imp_data imported_data -imp_files imported_files "
                              "[-verbose]\n";
    // Four command lines that must give the bare usage text: 7 arguments with the last folder
    // missing, 10 with one too many, an unknown option in place of -data, and -data given twice so
    // that -files is absent. The right number is 8, or 9 with -verbose.
    std::vector<std::vector<std::string>> bad;
    std::vector<std::string> seven = args();
    seven.pop_back();
    bad.push_back(seven);
    std::vector<std::string> ten = args(true);
    ten.push_back("-verbose");
    bad.push_back(ten);
    std::vector<std::string> unknown = args();
    unknown[0] = "-date";
    bad.push_back(unknown);
    std::vector<std::string> twice = args(true);
    twice[2] = "-data";
    bad.push_back(twice);
    for (const auto& a : bad) {
        RunResult r = run_program(QRNFSI_PROGRAM, a, {}, 60s);
        EXPECT_EQ(r.status, 1);
        // Compares the whole error output, so any further message would fail the test as well.
        EXPECT_EQ(r.err, usage);
    }
    EXPECT_EQ(dump_text(b_).find("cannot"), std::string::npos);
    // An empty folder is refused by name, never opened as the root folder.
    for (const int at : {1, 3, 5, 7}) {
        // `at` is the position of a folder and at - 1 that of its option, whose name the message
        // must give. Position 3, for example, empties the folder of -files.
        std::vector<std::string> a = args();
        a[static_cast<size_t>(at)] = "";
        RunResult r = run_program(QRNFSI_PROGRAM, a, {}, 60s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(QRNFSI_PROGRAM) + ": the option " + a[static_cast<size_t>(at - 1)] +
                             " needs a folder, not the empty text\n" + usage);
    }
}

// --- refused before any change ------------------------------------------------------

// A log of the given name and type left in a store's log file.
void leave_log(const std::string& data, const char* name, int type) {
    Session s;
    ASSERT_EQ(log_start(data.c_str(), 0), 0) << err_format_pending();
    ASSERT_EQ(log_recovery(), 0);
    ASSERT_NE(log_create(name, type), nullptr);
    // The log must be in the file before log_break ends its use, or the import would find nothing
    // to refuse.
    ASSERT_EQ(log_sync(), 0);
    log_break();  // stops without a checkpoint: the log stays in the file
    log_stop();
    err_clear();
}

// Runs `change` on a store's tables under a log of its own, which goes after.
template <class Change>
void change_tables(const std::string& data, Change change) {
    // The tables are started under a log, changed, written and stopped in the reverse order. The
    // log goes last, once no table uses it. It must not stay behind, because the import refuses a
    // store for a leftover log before it would come to the state the test wants to show.
    Session s;
    ASSERT_EQ(log_start(data.c_str(), 0), 0) << err_format_pending();
    ASSERT_EQ(log_recovery(), 0);
    log_desc* l = log_create("fixture", 0);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ver_start(data.c_str(), l), 0);
    ASSERT_EQ(elem_start(data.c_str(), l), 0);
    ASSERT_EQ(del_start(l, data.c_str()), 0);
    // An assertion that fails inside `change` returns only from the lambda, so the stops below
    // still run. The caller sees the failure through ASSERT_NO_FATAL_FAILURE.
    change();
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(del_flush(), 0);
    ASSERT_EQ(del_stop(), 0);
    ASSERT_EQ(elem_stop(), 0);
    ASSERT_EQ(ver_stop(), 0);
    ASSERT_EQ(log_delete(l), 0);
    ASSERT_EQ(log_stop(), 0);
    err_clear();
}

TEST_F(Import, RefusedStoresAreLeftAsTheyWere) {
    const Golden& g = Golden::get();
    // The sets are ordered, so the first ident is the same on every run, and the expected messages
    // can be put together from it.
    const std::string b_version = *g.b_versions.begin();
    const std::string b_element = *g.b_elements.begin();
    // One reason for refusal: `make` brings the two stores into that state, and `message` is a
    // part of the error output that must appear.
    struct Case {
        const char* what;
        std::function<void(const Store& a, const Store& b)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a file in the imported incoming folder",
         [](const Store&, const Store& b) { std::ofstream(b.files + "/incoming/ABCDEFGH") << "x"; },
         "The imported archive \"ABCDEFGH\" is not classified\n"},
        {"a log in the imported store",
         [](const Store&, const Store& b) { leave_log(b.data, "redo", 0); },
         "The origin server has been stopped abnormally\n"},
        {"a deleted list in the imported store",
         [](const Store&, const Store& b) {
             // Puts one entry on the deleted list. No archive of that name has to exist, since the
             // entry alone makes the imported store count as not clean.
             change_tables(b.data, [] { ASSERT_EQ(del_add("/++/++", "ZZZZZZZZ"), 0); });
         },
         "All archives are not clean\n"},
        {"a redo log here", [](const Store& a, const Store&) { leave_log(a.data, "redo", 0); },
         "The server has been stopped abnormally\n"},
        {"a transaction log here", [](const Store& a, const Store&) { leave_log(a.data, "T0000001", 3); },
         "The server has been stopped abnormally\n"},
        {"an import log of another type here", [](const Store& a, const Store&) { leave_log(a.data, "import", 2); },
         "The server has been stopped abnormally\n"},
        {"a content ident in both stores",
         [&](const Store& a, const Store&) {
             change_tables(a.data, [&] {
                 // Gives this store a version record with an ident that the imported store also
                 // has. The record starts zeroed, so the fields not set here are 0.
                 ver_record r{};
                 std::snprintf(r.id, sizeof r.id, "%s", b_version.c_str());
                 std::snprintf(r.dir, sizeof r.dir, "/++/++");
                 std::snprintf(r.name, sizeof r.name, "ZZZZZZZZ");
                 ASSERT_EQ(ver_add(&r), 0);
             });
         },
         "The version \"" + b_version + "\" is already in this store\n"},
        {"an unclassified version in the imported store",
         [&](const Store&, const Store& b) {
             change_tables(b.data, [&] {
                 ver_record* r = nullptr;
                 ASSERT_EQ(ver_lookup(b_version.c_str(), &r), 0);
                 ASSERT_NE(r, nullptr);
                 r->flags |= VER_FLAG_NEW;
                 ASSERT_EQ(ver_update(r), 0);
                 ver_free(r);
             });
         },
         "Version \"" + b_version + "\" is not classified\n"},
        {"a directory text that climbs out",
         [&](const Store&, const Store& b) {
             change_tables(b.data, [&] {
                 // The row is taken out and added again under the same ident, now with a directory
                 // text that leads above the files folder.
                 elem_record* r = nullptr;
                 ASSERT_EQ(elem_lookup(b_element.c_str(), &r), 0);
                 ASSERT_NE(r, nullptr);
                 ASSERT_EQ(elem_remove(b_element.c_str()), 0);
                 std::snprintf(r->dir, sizeof r->dir, "/../..");
                 ASSERT_EQ(elem_add(r), 0);
                 elem_free(r);
             });
         },
         "The element \"" + b_element + "\" names a wrong archive \"/../.."},
        // The shared element's archive, whose every record must take a new
        // element ident, with a record that nothing proves (the two copies
        // name two other versions): refused before anything changes.
        {"an archive to rewrite with a record no copy proves",
         [](const Store&, const Store& b) {
             const std::string path = shared_archive(b.data, b.files);
             ASSERT_NE(path, "");
             std::string bytes = read_file(path);
             // Finds the closing copy of the record from the stored length. 647 is 136 + 511, so
             // the sum rounds 512 + stored + 136 up to a multiple of 512, and the copy starts 136
             // bytes before that. A stored length of 9413 gives 10572, cut down to 10240, and the
             // copy at 10104.
             const uint32_t stored = base::load_u32le(bytes.data() + 444 + 12);
             const size_t closing = size_t(((512 + int64_t(stored) + 647) & ~int64_t(511)) - 136);
             // Flips a bit at a different position of the content ident in each copy. The same
             // flip in both would leave two copies that agree on a wrong ident, which is another
             // case than a record no copy proves.
             bytes[444 + 24 + 2] ^= 0x01;
             bytes[closing + 24 + 3] ^= 0x01;
             std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
         },
         "of the element \"" + kShared + "\" is damaged"},
        // A storage folder that is a link to a folder outside the store: the
        // archives found there are not moved in.
        {"a storage folder that is a symbolic link",
         [](const Store&, const Store& b) {
             // Moves the storage folder out of the files folder and leaves a link in its place.
             // The target is made absolute because a relative one would be resolved from the
             // folder that holds the link.
             fs::rename(b.files + "/++", b.files + "/../outside");
             fs::create_directory_symlink(fs::absolute(b.files + "/../outside"), b.files + "/++");
         },
         "/B/files/++\" of the imported store is a symbolic link: links are not followed"},
        {"an archive that is a symbolic link",
         [](const Store&, const Store& b) {
             // Only the first archive found is replaced by a link. The return leaves the walk at
             // once, as the folder it runs over has just been changed.
             for (const auto& e : fs::recursive_directory_iterator(b.files + "/++"))
                 if (e.is_regular_file()) {
                     fs::rename(e.path(), b.files + "/../elsewhere");
                     fs::create_symlink(fs::absolute(b.files + "/../elsewhere"), e.path());
                     return;
                 }
         },
         "of the imported store is a symbolic link: links are not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from new copies of the golden stores in its own folder, so the change
        // made for one case does not reach the next.
        TempDir dir;
        fs::copy(Golden::get().root(), dir.str(), fs::copy_options::recursive);
        const Store a{dir.file("A/data"), dir.file("A/files")}, b{dir.file("B/data"), dir.file("B/files")};
        ASSERT_NO_FATAL_FAILURE(c.make(a, b));
        // One case leaves an "import" log of another type in this store, so the test asks that the
        // log's presence is unchanged, not that there is none. This and the text below are taken
        // after `make`, so the prepared state is what must survive.
        const bool had_import = has_log(a.data, "import");
        const std::string before = dump_text(a) + dump_text(b) + tree_text(a.files) + tree_text(b.files);
        RunResult r = run_program(QRNFSI_PROGRAM,
                                  {"-data", a.data, "-files", a.files, "-imp_data", b.data, "-imp_files", b.files},
                                  {{"QRN_TRACE", std::nullopt}}, 120s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(dump_text(a) + dump_text(b) + tree_text(a.files) + tree_text(b.files), before);
        EXPECT_EQ(has_log(a.data, "import"), had_import);
    }
}

TEST_F(Import, StoresInUseAreRefused) {
    const std::string before = dump_text(a_) + dump_text(b_) + tree_text(a_.files) + tree_text(b_.files);
    // Serves first this store and then the imported one, since the import meets them by different
    // ways and words the refusal differently.
    for (const Store* served : {&a_, &b_}) {
        const EnvChanges env = {{"QRN_FS_DATA", served->data}, {"QRN_FS_FILES", served->files},
                                {"QRN_TRACE", std::nullopt}, {"QRN_FS_TICK_MS", std::nullopt},
                                {"QRN_FS_CRASH", std::nullopt}};
        ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env);
        ASSERT_TRUE(server.read_port(120s)) << server.err();
        RunResult r = program();
        EXPECT_EQ(r.status, 1);
        const std::string want = served == &a_ ? "Another process holds the file open."
                                               : "The store \"" + b_.data + "/log\" is in use";
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        // A store in use is an ordinary condition and must be reported as one, not as a program
        // error.
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(60s), 0) << server.err();
    }
    // Compared once, after both rounds, with the text taken before the first server started.
    // Starting and stopping a server on the stores must therefore leave their tables and files
    // alone too.
    EXPECT_EQ(dump_text(a_) + dump_text(b_) + tree_text(a_.files) + tree_text(b_.files), before);
    EXPECT_FALSE(has_log(a_.data, "import"));
}

// A store named as both stores, however its folders are spelt, is refused
// as such (not as a store in use) and left as it was.
TEST_F(Import, AStoreIsNotImportedIntoItself) {
    // Gives this store's data folder a second path with a different text, for the case in which
    // only resolving the link shows that the two folders are one.
    fs::create_directory_symlink(a_.data, dir_.file("link_to_data"));
    const std::string before = dump_text(a_) + dump_text(b_) + tree_text(a_.files) + tree_text(b_.files);
    struct Case {
        const char* what;
        std::string imp_data, imp_files;
        std::string message;
    } cases[] = {
        {"the same paths", a_.data, a_.files, "-data and -imp_data name the same folder \"" + a_.data + "\""},
        {"spelt otherwise", a_.data + "/./", fs::path(a_.files).parent_path().string() + "/../A/files",
         "-data and -imp_data name the same folder"},
        {"through a link", dir_.file("link_to_data"), a_.files, "-data and -imp_data name the same folder"},
        {"the files folder alone", b_.data, a_.files, "-files and -imp_files name the same folder \"" + a_.files + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_program(
            QRNFSI_PROGRAM, {"-data", a_.data, "-files", a_.files, "-imp_data", c.imp_data, "-imp_files", c.imp_files},
            {{"QRN_TRACE", std::nullopt}}, 60s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("a store cannot be imported into itself"), std::string::npos) << r.err;
        // Opening the same log file a second time would give this message. Its absence shows that
        // the folders are compared before the logs are opened.
        EXPECT_EQ(r.err.find("Another process holds the file open"), std::string::npos) << r.err;
    }
    EXPECT_EQ(dump_text(a_) + dump_text(b_) + tree_text(a_.files) + tree_text(b_.files), before);
    EXPECT_FALSE(has_log(a_.data, "import"));
}

TEST_F(Import, FilesFoldersOnTwoFileSystemsAreRefused) {
    // First the function by itself: two folders in one temporary folder, then /proc, which is a
    // file system of its own. The refusal is recorded as an error and has to be cleared.
    EXPECT_TRUE(fsi_same_file_system(a_.files, b_.files));
    EXPECT_FALSE(fsi_same_file_system(a_.files, "/proc"));
    err_clear();
    // The run of the whole program needs a real second file system, recognised by a different
    // device number. Where /dev/shm is missing or lies on the same device the rest of the test is
    // skipped.
    struct stat shm {}, here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(a_.files.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // mkdtemp writes the chosen name over the X characters, so it needs an array that can be
    // changed and not a string literal.
    char templ[] = "/dev/shm/qrnfsi-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string other = templ;
    fs::copy(b_.files, other + "/files", fs::copy_options::recursive);
    // Only the files folder lies elsewhere; the data folder stays. program() takes its arguments
    // from b_, so the run uses the new place.
    b_.files = other + "/files";
    const std::string before = dump_text(a_) + dump_text(b_) + tree_text(a_.files) + tree_text(b_.files);
    RunResult r = program();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("are not on one file system"), std::string::npos) << r.err;
    EXPECT_EQ(dump_text(a_) + dump_text(b_) + tree_text(a_.files) + tree_text(b_.files), before);
    EXPECT_FALSE(has_log(a_.data, "import"));
    // Lies outside the test's temporary folder, so the test removes it itself.
    fs::remove_all(other);
}

// --- cut short and finished -----------------------------------------------------------

struct FaultCase {
    // The kind of I/O call that is made to fail. The name goes into the test's name and its
    // failure messages.
    pfs_io::Op op;
    const char* name;
};
// gtest finds this by the type of the parameter and prints the name; otherwise it would print the
// bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ImportFaults : public Import, public ::testing::WithParamInterface<FaultCase> {};

// Counts the calls of one kind in an undisturbed import, then repeats the import with the kth of
// them failing and runs it once more without faults. After that second run the merged store must
// be complete, wherever the first one stopped.
TEST_P(ImportFaults, ARunFailedAtTheKthCallIsFinishedByTheNext) {
    const FaultCase fc = GetParam();
    // How many calls of this kind a whole import makes.
    int total = 0;
    {
        TempDir probe;
        fs::copy(Golden::get().root(), probe.str(), fs::copy_options::recursive);
        FaultInjector counter;
        {
            ScopedIoHook hook({&counter});
            ImportOptions o{probe.file("A/data"), probe.file("A/files"), probe.file("B/data"), probe.file("B/files")};
            ASSERT_EQ(fsi_import(o), 0) << err_format_pending();
        }
        total = counter.calls(fc.op);
        err_clear();
    }
    // With no call of this kind there would be nothing to fail, and the test would pass without
    // having tested anything.
    ASSERT_GT(total, 0);
    std::vector<int> ks;
    // Takes each of the first eight calls and then steps by half: 1 to 8, 12, 18, 27, 40, 60 and
    // so on. The start is covered densely and a long run in few steps. The last call is added
    // afterwards and may then appear twice, which only repeats a round.
    for (int k = 1; k <= total; k = k < 8 ? k + 1 : k * 3 / 2) ks.push_back(k);
    ks.push_back(total);
    for (int k : ks) {
        SCOPED_TRACE(std::string(fc.name) + " " + std::to_string(k) + " of " + std::to_string(total));
        fs::remove_all(dir_.file("A"));
        fs::remove_all(dir_.file("B"));
        fs::copy(Golden::get().root() + "/A", dir_.file("A"), fs::copy_options::recursive);
        fs::copy(Golden::get().root() + "/B", dir_.file("B"), fs::copy_options::recursive);
        FaultInjector faults;
        // The fault hits the kth call with EIO. Its hook lives in the inner block, so the second
        // run meets no faults.
        faults.fail_nth(fc.op, k, EIO);
        {
            ScopedIoHook hook({&faults});
            // The result is not looked at. Should the run succeed in spite of the fault, the next
            // one finds an empty imported store and must still return 0.
            fsi_import(options());
        }
        err_clear();
        // Both runs share this process, while a program started anew would begin with fresh state.
        // What the failed run left in memory is reset so that the second run depends only on the
        // files.
        bt_reset_broken();
        ASSERT_EQ(fsi_import(options()), 0) << err_format_pending();
        err_clear();
        ASSERT_NO_FATAL_FAILURE(expect_merged());
        if (HasFailure()) break;
    }
}

// The last argument names each test after its kind of call. gtest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, ImportFaults,
                         ::testing::Values(FaultCase{pfs_io::Op::write, "write"}, FaultCase{pfs_io::Op::sync, "sync"},
                                           FaultCase{pfs_io::Op::rename, "rename"},
                                           FaultCase{pfs_io::Op::alloc, "alloc"},
                                           FaultCase{pfs_io::Op::dir_sync, "dir_sync"},
                                           FaultCase{pfs_io::Op::mkdir, "mkdir"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The import's calls of ver_add pass through this wrapper (linked with
// --wrap): armed, the nth call fails as a table change can, after the
// element's own record is already in.
int g_fail_ver_add = 0;
}  // namespace
extern "C" {
// With --wrap the linker sends calls of a symbol to __wrap_ plus its name, and __real_ plus its
// name reaches the real function. It works on mangled names: this one is ver_add(const
// ver_record*), so a changed signature needs new names here and in the link options. extern "C"
// keeps the compiler from mangling them again, and they stand outside the unnamed namespace
// because names in it are not visible to the linker.
int __real__Z7ver_addPK10ver_record(const ver_record* record);
int __wrap__Z7ver_addPK10ver_record(const ver_record* record) {
    // Counts down on each call and fails on the one that reaches 0. Armed with 3 it passes two
    // calls on and fails the third. At 0 it is disarmed and the rest go through.
    if (g_fail_ver_add > 0 && --g_fail_ver_add == 0) {
        err_prog(__FILE__, __LINE__, "ver_add failed by the test");
        return -1;
    }
    return __real__Z7ver_addPK10ver_record(record);
}
}
namespace {

TEST_F(Import, AnElementFailedHalfWayIsImportedWholeByTheNextRun) {
    // With one call for each version, 1 to 3 fall into the first batch. 200 elements have at most
    // 236 versions, so call 250 comes in the third batch, when two batches are already committed.
    // All lie below B's 286 versions, so the failure does happen.
    for (int n : {1, 2, 3, 117, 120, 250}) {
        SCOPED_TRACE("ver_add " + std::to_string(n));
        fs::remove_all(dir_.file("A"));
        fs::remove_all(dir_.file("B"));
        fs::copy(Golden::get().root() + "/A", dir_.file("A"), fs::copy_options::recursive);
        fs::copy(Golden::get().root() + "/B", dir_.file("B"), fs::copy_options::recursive);
        g_fail_ver_add = n;
        EXPECT_EQ(fsi_import(options()), -1);
        // Disarmed before the second run, in case the first ended without reaching the nth call.
        g_fail_ver_add = 0;
        // The error record must still carry the first cause, not something that followed while the
        // import was stopping.
        EXPECT_NE(err_format_pending().find("ver_add failed by the test"), std::string::npos);
        err_clear();
        ASSERT_EQ(fsi_import(options()), 0) << err_format_pending();
        err_clear();
        ASSERT_NO_FATAL_FAILURE(expect_merged());
        if (HasFailure()) break;
    }
}

// The moves of a batch are synced once per folder they touch, not twice per
// element: fewer folder syncs in the whole run (the moves' and the new
// storage folders') than elements moved.
TEST_F(Import, TheMovesOfABatchAreSyncedPerFolderNotPerElement) {
    FaultInjector counts;
    // The hook points to a local object, so it is taken away before the first assertion, which
    // could return from the test.
    pfs_io::set_hook(&counts);
    ImportStats stats;
    const int rc = fsi_import(options(), &stats);
    pfs_io::set_hook(nullptr);
    ASSERT_EQ(rc, 0) << err_format_pending();
    const int moved = int(Golden::get().b_elements.size());
    // At least one rename for each of the 250 elements; the import may rename other files as well,
    // so this is no exact count.
    EXPECT_GE(counts.calls(pfs_io::Op::rename), moved);
    // Batches of 100, 100 and 50 elements make three commits.
    EXPECT_EQ(stats.commits, 3);
    EXPECT_LT(counts.calls(pfs_io::Op::dir_sync), moved);
    EXPECT_GT(stats.folder_syncs, 0);
    ASSERT_NO_FATAL_FAILURE(expect_merged());
}

// Builds a crash image of the two stores at the nth sync or rename of a run
// (folder syncs come from several threads at once).
class ImageAt : public pfs_io::IoHook {
public:
    // `n` counts from 1. A value the counter does not reach, such as -1, builds no image and
    // leaves a plain counter, which the test uses to learn how many calls a run makes.
    ImageAt(CrashRecorder& r, std::string dest, int n, CrashRecorder::CrashOptions o)
        : recorder_(r), dest_(std::move(dest)), n_(n), opts_(o) {}
    // Called before the operation takes place, so the image shows the stores without it. Returning
    // 0 lets the operation go on, and the run continues to its end.
    int before(const pfs_io::Event& ev) override {
        if (ev.op != pfs_io::Op::sync && ev.op != pfs_io::Op::dir_sync && ev.op != pfs_io::Op::rename) return 0;
        // fetch_add gives each call its own number even when several threads sync at once, so a
        // single thread builds the image.
        if (seen_.fetch_add(1) + 1 == n_) {
            recorder_.build_image(dest_, opts_);
            built = true;
        }
        return 0;
    }
    int seen() const { return seen_; }
    // Tells the test that the run reached the nth call. Without an image there would be nothing to
    // put in the stores' place.
    std::atomic<bool> built{false};

private:
    CrashRecorder& recorder_;
    std::string dest_;
    int n_;
    CrashRecorder::CrashOptions opts_;
    std::atomic<int> seen_{0};
};

TEST_F(Import, CrashImagesOfARunAreFinishedByTheNext) {
    const std::string root = dir_.file("stores");
    // Puts new copies of the golden stores at the same paths for each round.
    auto fresh = [&] {
        fs::remove_all(root);
        fs::create_directories(root);
        fs::copy(Golden::get().root() + "/A", root + "/A", fs::copy_options::recursive);
        fs::copy(Golden::get().root() + "/B", root + "/B", fs::copy_options::recursive);
    };
    // Both stores now lie below one folder, so that one recorder follows them together and an
    // image holds both as of the same moment. options() and expect_merged() go by a_ and b_ and so
    // follow along.
    a_ = {root + "/A/data", root + "/A/files"};
    b_ = {root + "/B/data", root + "/B/files"};
    int total = 0;
    {
        fresh();
        CrashRecorder recorder(root);
        ImageAt count(recorder, "", -1, {});
        ScopedIoHook hook({&recorder, &count});
        ASSERT_EQ(fsi_import(options()), 0) << err_format_pending();
        total = count.seen();
    }
    ASSERT_GT(total, 10);
    const int points = 9;
    for (int p = 0; p < points; ++p) {
        // Spreads the nine points evenly from the first call to the last. With a total of 101 they
        // are 1, 13, 26, 38, 51, 63, 76, 88 and 101. The product is made in 64 bits so that a
        // large total does not overflow.
        const int n = 1 + int(int64_t(total - 1) * p / (points - 1));
        CrashRecorder::CrashOptions o;
        // A fixed seed for each point, so that a failing image can be built again.
        o.seed = uint32_t(p) * 7919u + 5u;
        // The kinds of image take turns: points 0, 3 and 6 ask for unsynced data to be lost, 2, 5
        // and 8 for torn writes, and 1, 4 and 7 for neither.
        o.lose_unsynced = p % 3 == 0;
        o.torn = p % 3 == 2;
        SCOPED_TRACE("image at call " + std::to_string(n) + " of " + std::to_string(total));
        fresh();
        const std::string image = dir_.file("image");
        fs::remove_all(image);
        {
            CrashRecorder recorder(root);
            ImageAt at(recorder, image, n, o);
            ScopedIoHook hook({&recorder, &at});
            // This run is not interrupted and its result does not matter. Only the image taken on
            // the way is kept; the stores it finished are thrown away below.
            fsi_import(options());
            ASSERT_TRUE(at.built);
        }
        err_clear();
        // The image takes the stores' place: the log names their paths.
        fs::remove_all(root);
        fs::rename(image, root);
        ASSERT_EQ(fsi_import(options()), 0) << err_format_pending();
        err_clear();
        ASSERT_NO_FATAL_FAILURE(expect_merged());
        // expect_merged also has checks that do not stop the test. Leaving here keeps the first
        // bad image's report from being buried under those of later ones.
        if (HasFailure()) break;
    }
}

}  // namespace

#endif
