// B-tree inserts and lookups beside SQLite and LMDB on the same machine and
// file system (TMPDIR, default /tmp): 20-byte keys, 36-byte values, 10^5 and
// 10^6 items, inserted in key order or in random order, then looked up in
// random order.
//
// Sync level, the same for all three: a commit every 1000 inserts is durable
// when it returns.
//   - B-tree: each insert is one logged operation on a tree with the redo log
//     attached; log_sync after every 1000 inserts (one fdatasync of the log);
//     a checkpoint (bt_flush: log sync, page writes, fdatasync; then
//     log_clean) every 100 000 inserts and at the end, as the server's writer
//     does.
//   - SQLite: a WITHOUT ROWID table (key BLOB PRIMARY KEY, value BLOB),
//     journal_mode=WAL, synchronous=FULL (the WAL is synced at every commit),
//     one transaction per 1000 inserts.
//   - LMDB: default environment flags (the data file is synced at every
//     commit), one write transaction per 1000 inserts.
// Lookups read committed data: the B-tree through its page cache, SQLite
// through a prepared SELECT, LMDB in one read transaction per 1000 lookups;
// they are timed in the thread's CPU time (inserts, which wait for syncs, in
// wall-clock time).
//
// Every repetition runs the three side by side on each case. Inserts: ours,
// then SQLite, then LMDB, each on a fresh folder. Lookups: the three stores
// are filled, each in its own folder, and kept open together; the lookups
// then run in turns of 20 000 (the same keys for each store), the order of
// the stores changing from turn to turn so that none always goes first, and
// each store's CPU time is summed over its turns. The run ends with one
// table of ratios (ours / SQLite and ours / LMDB, min and median).
//
// Two further rows per size: the lookups with the whole-page check that every
// page read gets turned off (bt_set_page_check), the anchor of what the check
// costs, run as a fourth store in the same turns on the same tree (the
// checked figure is also the one set beside SQLite and LMDB); and the server
// start's table check as the start runs it (the table file opened and
// checked whole with bt_check once, in a fresh process of its own, the file
// in the system's cache) beside `cat` of the same file to /dev/null, seven
// turns each, interleaved, the median of each kept, with the read system
// calls the check made per 8 pages of the file.
//
//   scripts/build bench && build/bench/bench/btree_bench [repetitions] [only]
// `only` keeps the kinds of rows whose text holds it ("inserts", "lookups",
// "table check").
#include "QRNError.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSPageCache.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "Loopback.h"
#include "Process.h"
#include "TempDir.h"

#include "BenchSupport.h"

#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int KEY = 20, VALUE = 36, BATCH = 1000;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Key i: 16 hex digits (of i itself, or of a bijective mix of i) and "-key".
std::string key_of(int64_t i, bool random) {
    char buf[KEY + 1];
    std::snprintf(buf, sizeof buf, "%016llx-key", static_cast<unsigned long long>(random ? mix(uint64_t(i)) : uint64_t(i)));
    return std::string(buf, KEY);
}
std::string value_of(int64_t i) {
    std::string v(VALUE, 'v');
    std::memcpy(v.data(), &i, sizeof i);
    return v;
}

class Store {
public:
    virtual ~Store() = default;
    virtual bool insert(const std::string& k, const std::string& v) = 0;
    virtual bool commit() = 0;
    virtual bool checkpoint() { return true; }
    virtual bool lookup(const std::string& k, std::string* v) = 0;
    virtual bool end_reads() { return true; }
};

class BTreeStore final : public Store {
public:
    explicit BTreeStore(const std::string& dir) {
        ErrorProcessingStart();
        sem_start(0);
        shm_start(int64_t(64) << 20, nullptr);
        const std::string path = dir + "/table.bt";
        ok_ = log_format(dir.c_str()) == 0 && log_start(dir.c_str(), 0) == 0 && log_recovery() == 0 &&
              bt_begin() == 0 && bt_create(path.c_str()) == 0;
        if (ok_) tree_ = bt_open(path.c_str(), 0, 1);
        log_desc* redo = ok_ && tree_ ? log_create("redo", 0) : nullptr;
        ok_ = redo != nullptr;
        if (ok_) bt_set_log(tree_, redo);
        if (!ok_) err_display();
    }
    ~BTreeStore() override {
        if (tree_) bt_close(tree_);
        bt_end();
        log_stop();
        shm_stop();
        sem_stop();
    }
    bool ok() const { return ok_; }
    bool insert(const std::string& k, const std::string& v) override {
        const auto ks = bt_string(k), vs = bt_string(v);
        return bt_insert(tree_, ks.data(), vs.data(), 0) == 0;
    }
    bool commit() override { return log_sync() == 0; }
    bool checkpoint() override {
        int cleaned = 0;
        return bt_flush(tree_) == 0 && log_clean(1, &cleaned) == 0;
    }
    bool lookup(const std::string& k, std::string* v) override {
        // The key in page form on the stack: SQLite and LMDB are given the
        // key's bytes as they are, with nothing taken from the heap per lookup.
        unsigned char ks[4 + KEY];
        base::store_u32le(ks, uint32_t(k.size()));
        std::memcpy(ks + 4, k.data(), k.size());
        unsigned char buf[4 + BT_DATA_MAX];
        int found = 0;
        if (bt_lookup(tree_, ks, buf, int(sizeof buf), &found) != 0 || !found) return false;
        v->assign(bt_string_view(buf));
        return true;
    }

private:
    bool ok_ = false;
    bt_desc* tree_ = nullptr;
};

class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::string& dir) {
        ok_ = sqlite3_open((dir + "/table.db").c_str(), &db_) == SQLITE_OK &&
              exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
              exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID") &&
              sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?)", -1, &ins_, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?", -1, &sel_, nullptr) == SQLITE_OK &&
              exec("BEGIN");
    }
    ~SqliteStore() override {
        sqlite3_finalize(ins_);
        sqlite3_finalize(sel_);
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }
    bool insert(const std::string& k, const std::string& v) override {
        sqlite3_bind_blob(ins_, 1, k.data(), int(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(ins_, 2, v.data(), int(v.size()), SQLITE_STATIC);
        const bool r = sqlite3_step(ins_) == SQLITE_DONE;
        sqlite3_reset(ins_);
        return r;
    }
    bool commit() override { return exec("COMMIT") && exec("BEGIN"); }
    bool lookup(const std::string& k, std::string* v) override {
        sqlite3_bind_blob(sel_, 1, k.data(), int(k.size()), SQLITE_STATIC);
        const bool r = sqlite3_step(sel_) == SQLITE_ROW;
        if (r) v->assign(static_cast<const char*>(sqlite3_column_blob(sel_, 0)), size_t(sqlite3_column_bytes(sel_, 0)));
        sqlite3_reset(sel_);
        return r;
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* ins_ = nullptr;
    sqlite3_stmt* sel_ = nullptr;
    bool ok_ = false;
};

class LmdbStore final : public Store {
public:
    explicit LmdbStore(const std::string& dir) {
        ok_ = mdb_env_create(&env_) == 0 && mdb_env_set_mapsize(env_, size_t(4) << 30) == 0 &&
              mdb_env_open(env_, dir.c_str(), 0, 0644) == 0 && begin(0) && mdb_dbi_open(txn_, nullptr, 0, &dbi_) == 0;
    }
    ~LmdbStore() override {
        if (txn_) mdb_txn_abort(txn_);
        mdb_env_close(env_);
    }
    bool ok() const { return ok_; }
    bool insert(const std::string& k, const std::string& v) override {
        MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), const_cast<char*>(v.data())};
        return mdb_put(txn_, dbi_, &mk, &mv, MDB_NOOVERWRITE) == 0;
    }
    bool commit() override {
        const bool r = mdb_txn_commit(txn_) == 0;
        txn_ = nullptr;
        return r && begin(0);
    }
    bool lookup(const std::string& k, std::string* v) override {
        if (!txn_ || !reading_) {
            if (txn_ && mdb_txn_commit(txn_) != 0) return false;
            txn_ = nullptr;
            if (!begin(MDB_RDONLY)) return false;
            reading_ = true;
        }
        MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{};
        if (mdb_get(txn_, dbi_, &mk, &mv) != 0) return false;
        v->assign(static_cast<const char*>(mv.mv_data), mv.mv_size);
        return true;
    }
    bool end_reads() override {
        if (txn_ && reading_) mdb_txn_abort(txn_);
        txn_ = nullptr;
        reading_ = false;
        return true;
    }

private:
    bool begin(unsigned flags) { return mdb_txn_begin(env_, nullptr, flags, &txn_) == 0; }
    MDB_env* env_ = nullptr;
    MDB_txn* txn_ = nullptr;
    MDB_dbi dbi_ = 0;
    bool ok_ = false;
    bool reading_ = false;
};

template <class S>
bool fill(S& s, int64_t n, bool random) {
    for (int64_t i = 0; i < n; ++i) {
        if (!s.insert(key_of(i, random), value_of(i))) return false;
        if ((i + 1) % BATCH == 0 && !s.commit()) return false;
        if ((i + 1) % 100000 == 0 && !s.checkpoint()) return false;
    }
    return s.commit() && s.checkpoint();
}

// Inserts per second into a fresh store of each kind.
template <class S>
double insert_rate(int64_t n, bool random) {
    testing_support::TempDir dir;
    auto s = std::make_unique<S>(dir.str());
    if (!s->ok()) return 0;
    return bench::rate_of(double(n), [&] { return fill(*s, n, random); });
}

struct LookupFigures {
    double checked = 0, unchecked = 0, sqlite = 0, lmdb = 0;
};

// Lookups per second of present keys in random order, after a random fill of
// each store, in four modes: our tree with the whole-page check and without
// it, SQLite, LMDB. A round runs one turn of 20 000 lookups (the same keys)
// in each mode; each mode's CPU time is summed over its turns. Timed in the
// thread's CPU time: lookups are one thread's work on a file in the page
// cache (a memory map for LMDB), and the machine may be shared. The order
// of the modes goes through the rows of a balanced square, so that in every
// four rounds each mode takes each place once and each of our two modes,
// which share the tree and its page cache, goes before the other twice.
LookupFigures lookup_rates(int64_t n) {
    testing_support::TempDir ours_dir, sqlite_dir, lmdb_dir;
    BTreeStore ours(ours_dir.str());
    if (!ours.ok() || !fill(ours, n, true)) bench::run_failed("the B-tree's fill before the lookups");
    SqliteStore sqlite(sqlite_dir.str());
    if (!sqlite.ok() || !fill(sqlite, n, true)) bench::run_failed("SQLite's fill before the lookups");
    LmdbStore lmdb(lmdb_dir.str());
    if (!lmdb.ok() || !fill(lmdb, n, true)) bench::run_failed("LMDB's fill before the lookups");

    std::string v;
    const auto turn_of = [&](auto& s, int64_t first, int64_t count) {
        const double t0 = bench::thread_cpu_seconds();
        for (int64_t i = first; i < first + count; ++i) {
            const int64_t j = int64_t(mix(uint64_t(i) ^ 0x5555) % uint64_t(n));
            if (!s.lookup(key_of(j, true), &v)) bench::run_failed("a lookup");
            if ((i + 1) % BATCH == 0) s.end_reads();
        }
        s.end_reads();
        return bench::thread_cpu_seconds() - t0;
    };
    enum { CHECKED, UNCHECKED, SQLITE, LMDB };
    static constexpr int order[4][4] = {{0, 1, 3, 2}, {1, 2, 0, 3}, {2, 3, 1, 0}, {3, 0, 2, 1}};
    const int64_t turn = 20000, rounds = 12;
    double t[4] = {0, 0, 0, 0};
    for (int64_t r = 0; r < rounds; ++r) {
        const int64_t first = r * turn;
        for (const int mode : order[r % 4]) {
            switch (mode) {
            case CHECKED:
            case UNCHECKED:
                bt_set_page_check(mode == CHECKED ? 1 : 0);
                t[mode] += turn_of(ours, first, turn);
                break;
            case SQLITE: t[mode] += turn_of(sqlite, first, turn); break;
            default: t[mode] += turn_of(lmdb, first, turn); break;
            }
        }
    }
    bt_set_page_check(1);
    const double lookups = double(turn * rounds);
    return {lookups / t[CHECKED], lookups / t[UNCHECKED], lookups / t[SQLITE], lookups / t[LMDB]};
}

// Read system calls of this process so far (/proc/self/io).
int64_t read_calls() {
    std::ifstream io("/proc/self/io");
    std::string name;
    int64_t v = 0;
    while (io >> name >> v)
        if (name == "syscr:") return v;
    return -1;
}

struct CheckFigures {
    double ours = 0, cat = 0, reads_per_8_pages = 0;
};

// The check as the server's start runs it, in this process (a fresh one,
// started for it): the engine's services, then bt_open and bt_check of the
// table file once. Prints the seconds of bt_open, bt_check and bt_close, the
// read calls they made and the table's pages; the exit status tells whether
// the table was found sound.
int check_once(const char* path) {
    ErrorProcessingStart();
    if (sem_start(0) < 0 || shm_start(int64_t(64) << 20, nullptr) < 0 || bt_begin() < 0) {
        err_display();
        return 2;
    }
    const int64_t before = read_calls();
    const double t0 = bench::now_seconds();
    bt_desc* t = bt_open(path, 0, 1);
    const int64_t pages = t ? pc_pages(t->file) : 0;
    const bool sound = t && bt_check(t) == 0;
    const bool closed = t && bt_close(t) == 0;
    const double took = bench::now_seconds() - t0;
    const int64_t calls = read_calls() - before;
    if (!sound || !closed) err_display();
    std::printf("%.9f %lld %lld\n", took, static_cast<long long>(calls), static_cast<long long>(pages));
    bt_end();
    shm_stop();
    sem_stop();
    return sound && closed ? 0 : 1;
}

// The start's table check of a table of n items beside cat of its file, both
// in fresh processes, in turns whose order changes (the median of each kept):
// the check timed inside its process from bt_open to bt_close, as the
// server's start meets it (its first turn in that process), `cat` as a whole
// process.
CheckFigures check_rates(int64_t n) {
    constexpr int TURNS = 7;
    testing_support::TempDir dir;
    {
        BTreeStore s(dir.str());
        if (!s.ok() || !fill(s, n, true)) bench::run_failed("the fill before the table check");
    }
    const std::string path = dir.str() + "/table.bt";
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const auto cat = [&] {
        base::SpawnOptions o;
        o.argv = {"cat", path};
        o.out = base::Redirect::null();
        const double t0 = bench::now_seconds();
        const auto code = base::run_and_wait(o, std::chrono::minutes(5));
        const double t = bench::now_seconds() - t0;
        if (!code || *code != 0) bench::run_failed("cat of the table file");
        return t;
    };
    long long calls = 0, pages = 0;
    const auto ours = [&] {
        const testing_support::RunResult r =
            testing_support::run_program(self, {"--check-once", path}, {}, std::chrono::minutes(5));
        double took = 0;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%lf %lld %lld", &took, &calls, &pages) != 3) {
            std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
            bench::run_failed("the table check in a process of its own");
        }
        return took;
    };
    cat();  // the file in the system's cache
    std::vector<double> t_ours, t_cat;
    for (int turn = 0; turn < TURNS; ++turn) {
        if (turn % 2 == 0) {
            t_ours.push_back(ours());
            t_cat.push_back(cat());
        } else {
            t_cat.push_back(cat());
            t_ours.push_back(ours());
        }
    }
    CheckFigures f;
    f.ours = 1 / bench::median(t_ours);
    f.cat = 1 / bench::median(t_cat);
    f.reads_per_8_pages = pages > 0 ? double(calls) * 8 / double(pages) : 0;
    std::printf("table check, %lld items: %lld pages, %lld read calls, medians of %d turns: check %.2f ms, cat %.2f ms\n",
                static_cast<long long>(n), pages, calls, TURNS, 1e3 / f.ours, 1e3 / f.cat);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--check-once") == 0) return check_once(argv[2]);
    const int reps = bench::repetitions(argc, argv, 3);
    const std::string only = argc > 2 ? argv[2] : "";
    const auto want = [&](const std::string& what) { return only.empty() || what.find(only) != std::string::npos; };
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        std::printf("repetition %d\n", r + 1);
        for (int64_t n : {100000, 1000000}) {
            const std::string items = n == 100000 ? "10^5" : "10^6";
            for (bool random : {false, true}) {
                const std::string what = std::string(random ? "random" : "sequential") + " inserts, " + items;
                if (!want(what)) continue;
                const double ours = insert_rate<BTreeStore>(n, random);
                const double sqlite = insert_rate<SqliteStore>(n, random);
                const double lmdb = insert_rate<LmdbStore>(n, random);
                table.add(what + " / SQLite", ours, sqlite, "per s");
                table.add(what + " / LMDB", ours, lmdb, "per s");
            }
            if (want("random lookups, " + items)) {
                const LookupFigures l = lookup_rates(n);
                table.add("random lookups, " + items + " / SQLite", l.checked, l.sqlite, "per s");
                table.add("random lookups, " + items + " / LMDB", l.checked, l.lmdb, "per s");
                table.add("random lookups, " + items + " / the same without the page check", l.checked, l.unchecked,
                          "per s");
            }
            if (want("the start's table check, " + items)) {
                const CheckFigures c = check_rates(n);
                table.add("the start's table check as the start runs it (bt_open + bt_check + bt_close, once in a "
                          "fresh process, timed inside it), " + items + " / cat of the table file (a whole process)",
                          c.ours, c.cat, "per s");
                table.add("the start's table check, " + items + ": read calls per 8 pages / 1", c.reads_per_8_pages, 1,
                          "calls", bench::Better::Less);
            }
        }
    }
    table.print_table("B-tree beside SQLite and LMDB (a commit every 1000 inserts, durable at its return)");
    return 0;
}
