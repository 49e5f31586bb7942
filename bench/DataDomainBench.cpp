// MigrateDataDomainT6R11 in run mode on an entity table of a million rows
// (one reference pair and the extension columns, 100 types of one metadata)
// beside sqlite3 applying the same migration as a script: the -F script the
// program writes, printed for the shell by kvxsqlreplay --print, run on a
// copy of the same database in the same repetition. A repetition counts
// only when both databases hold the migrated rows afterwards.
//   data_domain_bench [repetitions] [rows]
// The database is made in a temporary folder beside the program and removed
// at the end.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Process.h"

namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> uid(int kind, int n) {
    std::vector<unsigned char> b(16, static_cast<unsigned char>(kind));
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(n >> (8 * (3 - i)));
    return b;
}

bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    sqlite3_free(error);
    return false;
}

// The schema file of owner PDM: the mapping tables, ADMINID and ENT_BIG.
bool make_database(const std::string& file, long long rows, int types) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    bool ok = exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
                       "CREATE TABLE RDBENTITYMAPPING (ENTITYNAME TEXT, SCHEMANAME TEXT, ENTITYUUID BLOB, MAPPINGW TEXT,"
                       " SUPERTYPEUUID BLOB, TYPE INTEGER);"
                       "CREATE TABLE RDBATTRMAPPING (ENTITYUUID BLOB, ATTRIBUTENAME TEXT, COLUMNNAME TEXT, SCHEMANAME TEXT);"
                       "CREATE TABLE ADMINID (OID BLOB, VMETADATANAME TEXT, VOID BLOB, VBUSINESSDOMAIN BLOB);"
                       "CREATE TABLE ENT_BIG (OID BLOB, TYPE BLOB, DATADOMAIN BLOB, REF_REF BLOB, REF_DD BLOB,"
                       " BASEOID BLOB, BASETYPE BLOB, BASEDD BLOB);"
                       "INSERT INTO RDBENTITYMAPPING VALUES ('Mech', 'Mech', x'01010101010101010101010101010101', NULL, NULL, 0);"
                       "INSERT INTO ADMINID VALUES (x'B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1', 'Mech', NULL, NULL);"
                       "INSERT INTO ADMINID VALUES (x'C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1', NULL,"
                       " x'D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1', x'B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1');");
    sqlite3_stmt* type = nullptr;
    sqlite3_stmt* attr = nullptr;
    sqlite3_stmt* row = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO RDBENTITYMAPPING VALUES (?, 'Mech', ?, 'ENT_BIG', NULL, 1)", -1, &type, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO RDBATTRMAPPING VALUES (?, ?, ?, 'Mech')", -1, &attr, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO ENT_BIG (OID, TYPE, REF_REF, BASETYPE) VALUES (?, ?, ?, ?)", -1, &row,
                                  nullptr) == SQLITE_OK;
    for (int t = 0; ok && t < types; ++t) {
        const auto id = uid(0x21, t);
        const std::string name = "Type" + std::to_string(t);
        sqlite3_bind_text(type, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(type, 2, id.data(), 16, SQLITE_TRANSIENT);
        ok = sqlite3_step(type) == SQLITE_DONE && sqlite3_reset(type) == SQLITE_OK;
        for (const auto& [a, c] : {std::pair{"Ref#", "REF_DD"}, std::pair{"Ref_", "REF_REF"}}) {
            sqlite3_bind_blob(attr, 1, id.data(), 16, SQLITE_TRANSIENT);
            sqlite3_bind_text(attr, 2, a, -1, SQLITE_STATIC);
            sqlite3_bind_text(attr, 3, c, -1, SQLITE_STATIC);
            ok = ok && sqlite3_step(attr) == SQLITE_DONE && sqlite3_reset(attr) == SQLITE_OK;
        }
    }
    for (long long i = 0; ok && i < rows; ++i) {
        const auto oid = uid(0xE0, static_cast<int>(i));
        const auto t = uid(0x21, static_cast<int>(i % types));
        const auto r = uid(0x21, static_cast<int>((i * 7) % types));
        sqlite3_bind_blob(row, 1, oid.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(row, 2, t.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(row, 3, r.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(row, 4, t.data(), 16, SQLITE_TRANSIENT);
        ok = sqlite3_step(row) == SQLITE_DONE && sqlite3_reset(row) == SQLITE_OK;
    }
    sqlite3_finalize(type);
    sqlite3_finalize(attr);
    sqlite3_finalize(row);
    ok = ok && exec(db, "COMMIT;");
    sqlite3_close(db);
    return ok;
}

// What a migration of the database in `folder` must have left: every row of
// ENT_BIG with its three data-domain columns set to the one data domain, and
// no temporary table. Empty when it did; else what is wrong.
std::string migration_left_undone(const std::string& folder, long long rows) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/PDM.sqlite";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + file;
    }
    const auto count = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    const char* const dd = "x'D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1'";
    const std::string filled = std::string("SELECT count(*) FROM ENT_BIG WHERE DATADOMAIN = ") + dd + " AND REF_DD = " + dd +
                               " AND BASEDD = " + dd;
    const long long migrated = count(filled.c_str());
    const long long temporary = count("SELECT count(*) FROM sqlite_master WHERE name = 'RDBTMPDDMIGR11'");
    sqlite3_close(db);
    std::string wrong;
    if (migrated != rows)
        wrong = std::to_string(migrated) + " of " + std::to_string(rows) + " rows with their data domains";
    if (temporary != 0) wrong += std::string(wrong.empty() ? "" : ", ") + "the temporary table left";
    return wrong;
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& out = "") {
    base::SpawnOptions options;
    options.argv = argv;
    if (!env.empty()) {
        std::vector<std::string> all = base::current_environment();
        all.insert(all.end(), env.begin(), env.end());
        options.env = all;
    }
    options.out = out.empty() ? base::Redirect::null() : base::Redirect::file(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    options.err = base::Redirect::null();
    std::string error;
    const auto code = base::run_and_wait(options, std::nullopt, &error);
    if (!code) std::fprintf(stderr, "%s\n", error.c_str());
    return code ? *code : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 3);
    const long long rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
    const int types = 100;
    const fs::path work = fs::path(argv[0]).parent_path() / ("data_domain_bench." + std::to_string(::getpid()));
    fs::create_directories(work / "dic");
    // Removed at the end, a failed run's end included.
    static const struct Remover {
        fs::path folder;
        ~Remover() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } remover{work};
    const std::string master = (work / "PDM.sqlite.master").string();
    std::printf("making %lld rows of %d types...\n", rows, types);
    if (!make_database(master, rows, types)) return 1;
    {
        std::ofstream dic(work / "dic" / "Mech.dic");
        for (int t = 0; t < types; ++t) {
            std::string hex;
            for (unsigned char b : uid(0x21, t)) {
                char two[3];
                std::snprintf(two, sizeof two, "%02X", b);
                hex += two;
            }
            dic << "ELEMENT " << hex << " Type" << t << "\n";
        }
    }
    const std::string dictionary = "QDM_DICTIONARY_PATH=" + (work / "dic").string();
    const std::string sqlite3 = base::find_program("sqlite3", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");

    bench::RatioTable table;
    for (int rep = 0; rep < reps; ++rep) {
        const fs::path a = work / ("a" + std::to_string(rep));
        const fs::path b = work / ("b" + std::to_string(rep));
        fs::create_directories(a);
        fs::create_directories(b);
        fs::copy_file(master, a / "PDM.sqlite");
        fs::copy_file(master, b / "PDM.sqlite");
        const std::vector<std::string> common = {"-v", "oracle", "-o", "PDM", "-u", "u", "-p", ""};
        // The script and its printed form, made on b beforehand (untimed).
        const std::string script = (work / ("script" + std::to_string(rep) + ".sql")).string();
        const std::string printed = (work / ("printed" + std::to_string(rep) + ".sql")).string();
        std::vector<std::string> make = {MIGRATE_DATADOMAIN, "-d", "sqlite:" + b.string(), "-F", script};
        make.insert(make.end(), common.begin(), common.end());
        if (run(make, {dictionary}) != 0 || run({KVXSQLREPLAY, "--print", "sqlite:" + b.string(), script}, {}, printed) != 0)
            bench::run_failed("making the script");
        std::vector<std::string> migrate = {MIGRATE_DATADOMAIN, "-d", "sqlite:" + a.string()};
        migrate.insert(migrate.end(), common.begin(), common.end());
        double ours = 0, reference = 0;
        const auto timed = [](const std::vector<std::string>& argv, const std::vector<std::string>& env, double& seconds) {
            const double t0 = bench::now_seconds();
            const int code = run(argv, env);
            seconds = bench::now_seconds() - t0;
            return code;
        };
        // Which runs first turns each repetition.
        int ca = 0, cb = 0;
        if (rep % 2 == 0) {
            ca = timed(migrate, {dictionary}, ours);
            cb = timed({sqlite3, ":memory:", ".read " + printed}, {}, reference);
        } else {
            cb = timed({sqlite3, ":memory:", ".read " + printed}, {}, reference);
            ca = timed(migrate, {dictionary}, ours);
        }
        // Both must have done the whole migration. The script's clean-up DROP
        // fails on a fresh database, so the shell ends with 1 even when the
        // script did all its work: its exit says nothing, the rows do.
        if (ca != 0) bench::run_failed("MigrateDataDomainT6R11 (exit " + std::to_string(ca) + ")");
        if (const std::string wrong = migration_left_undone(a.string(), rows); !wrong.empty())
            bench::run_failed("MigrateDataDomainT6R11 (" + wrong + ")");
        if (const std::string wrong = migration_left_undone(b.string(), rows); !wrong.empty())
            bench::run_failed("sqlite3 with the script (exit " + std::to_string(cb) + ", " + wrong + ")");
        // Speeds: rows migrated per second, ours and sqlite3's.
        table.add("run mode, " + std::to_string(rows) + " rows / sqlite3 running the script", rows / ours,
                  rows / reference, "rows/s");
        fs::remove_all(a);
        fs::remove_all(b);
    }
    table.print_table("data_domain_bench");
    return 0;
}
