// MigrateDataDomainT6R11 end to end, as a user runs it: a fixture written by
// fixture.py (tables for sqlite3 and psql, the dictionary, the values each
// mode must give), the program run on a SQLite folder and on a PostgreSQL
// database, and the data-domain columns read back with the engines' own
// clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "DbFixture.h"
#include "TempDir.h"

using testing_support::chomp;
using testing_support::Eng;
using testing_support::PgServer;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::Tool;

namespace {

// Runs MigrateDataDomainT6R11 as a child process on freshly loaded databases and compares the
// resulting columns with the values that fixture.py computed. The parameterised tests follow one
// path: Load creates the fixture and sets the paths and the alias, Migrate runs the program on
// them, and Check reads the tables back for comparison with Expected. Load has to come first,
// since the other methods use the members it fills. Scripts take a detour through Replay, which
// has the engine's own client execute them. The login test stands apart, with a server of its own
// that demands a password.
const std::string kGolden = std::string(DATADOMAIN_TESTS) + "/golden/";

// Makes results comparable between engines and runs: empty lines are dropped and the rest is put
// in byte order, so "b\n\na\n" becomes "a\nb\n".
std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class DataDomain : public ::testing::TestWithParam<Eng> {
protected:
    bool sqlite() const { return GetParam() == Eng::Sqlite; }

    // A fresh database holding the fixture (`options` for fixture.py).
    void Load(const std::vector<std::string>& options = {}) {
        // Each load gets its own number, so a test can load many times in one temporary folder:
        // fx1 and db1, then fx2 and db2. Nothing of an earlier migration is seen by a later one.
        ++loads_;
        fx_ = dir_.file("fx" + std::to_string(loads_));
        std::vector<std::string> args = {std::string(DATADOMAIN_TESTS) + "/fixture.py", fx_};
        args.insert(args.end(), options.begin(), options.end());
        const auto made = run_program(Tool("python3"), args);
        ASSERT_EQ(made.status, 0) << made.err;
        if (sqlite()) {
            folder_ = dir_.file("db" + std::to_string(loads_));
            std::filesystem::create_directories(folder_);
            alias_ = "sqlite:" + folder_;
            const auto r = run_program(Tool("sqlite3"), {"-bail", folder_ + "/PDM.sqlite", ".read " + fx_ + "/sqlite.sql"});
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            // The server is shared by the tests, as starting one is slow; the separate database
            // made for each load keeps them apart.
            auto& pg = PgServer::Shared();
            if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
            db_ = pg.CreateDatabase();
            alias_ = "pg:" + db_;
            // By default psql goes on after a failing statement and still ends with 0.
            // ON_ERROR_STOP makes an incomplete fixture show in the status.
            const auto r = pg.PsqlFile(db_, fx_ + "/pg.sql", {"-v", "ON_ERROR_STOP=1"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    testing_support::EnvChanges Env() const {
        // The dictionary variable must stay the first entry: the connection test reaches it as
        // env[0] to take it out.
        testing_support::EnvChanges env = {{"QDM_DICTIONARY_PATH", fx_ + "/dic"}};
        if (!sqlite()) {
            for (const auto& e : PgServer::Shared().ClientEnv()) env.push_back(e);
        }
        return env;
    }

    // The extra options come last, behind a complete set. The environment is built anew at each
    // call, so a test can change `fx_` or `alias_` between two runs.
    RunResult Migrate(const std::string& vendor, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-v", vendor, "-d", alias_, "-o", "PDM", "-u", "postgres", "-p", ""};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(MIGRATE_DATADOMAIN, args, Env(), std::chrono::seconds(120));
    }

    // The check of the fixture through the engine's client, sorted.
    std::string Check() {
        RunResult r;
        if (sqlite())
            r = run_program(Tool("sqlite3"), {"-bail", folder_ + "/PDM.sqlite", ".read " + fx_ + "/check_sqlite.sql"});
        else
            r = PgServer::Shared().PsqlFile(db_, fx_ + "/check_pg.sql", {"-v", "ON_ERROR_STOP=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Sorted because the order of rows is not fixed, least of all after updates. The expected
        // files are read as they are and so must already be in this order.
        return sorted_lines(r.out);
    }
    std::string Expected(int mode) { return read_file(fx_ + "/expected_mode" + std::to_string(mode) + ".txt"); }

    // Prints a script for the engine's client and runs it there.
    RunResult Replay(const std::string& script) {
        // The script is written for Oracle or DB2, which neither client understands, so the replay
        // tool first prints it in the form of the engine behind the alias.
        const auto printed = run_program(KVXSQLREPLAY, {"--print", alias_, script}, Env(), std::chrono::seconds(60));
        EXPECT_EQ(printed.status, 0) << printed.err;
        const std::string file = dir_.write("printed" + std::to_string(loads_) + ".sql", printed.out);
        // The client opens an empty memory database, so the printed script itself has to reach the
        // schema file. Unlike in Load, no option stops at an error: the first clean-up DROP is
        // expected to fail and the rest must still run.
        if (sqlite()) return run_program(Tool("sqlite3"), {":memory:", ".read " + file});
        return PgServer::Shared().PsqlFile(db_, file);
    }

    TempDir dir_;
    int loads_ = 0;
    std::string fx_, folder_, db_, alias_;
};

// The index is the mode, which also selects the file expected_mode0.txt, expected_mode1.txt or
// expected_mode2.txt.
const std::vector<std::string> kModeArgs[] = {{}, {"-n"}, {"-force_a_NULL"}};

TEST_P(DataDomain, RunModeFillsTheColumnsOfEveryMode) {
    for (const char* vendor : {"oracle", "db2"}) {
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE(std::string(vendor) + " mode " + std::to_string(mode));
            // A run changes the tables, so each of the six pairs of vendor and mode starts from a
            // new database; otherwise values of an earlier mode could pass for results of this
            // one.
            Load();
            const auto r = Migrate(vendor, kModeArgs[mode]);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");  // no trace without -t
            EXPECT_EQ(Check(), Expected(mode));
            // A second run over a migrated database gives the same values.
            if (mode == 0) {
                // The migration can be repeated: the first run's helper objects must not get in
                // the way of the second, and columns already filled are filled with the same
                // values.
                EXPECT_EQ(Migrate(vendor, kModeArgs[mode]).status, 0);
                EXPECT_EQ(Check(), Expected(mode));
            }
        }
    }
}

TEST_P(DataDomain, ScriptsReplayedByTheClientsGiveTheSameTables) {
    for (const char* vendor : {"oracle", "db2"}) {
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE(std::string(vendor) + " mode " + std::to_string(mode));
            Load();
            const std::string before = Check();
            const std::string script = dir_.file("s" + std::to_string(loads_) + ".sql");
            // A copy, because the shared table of options must not collect the -f of each round.
            auto args = kModeArgs[mode];
            args.insert(args.end(), {"-f", script});
            const auto r = Migrate(vendor, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Check(), before);  // the database itself is left as it was
            const auto replay = Replay(script);
            // The database was unchanged just before, so these values can only come from the
            // replayed script.
            EXPECT_EQ(Check(), Expected(mode));
            // The one failing order: the clean-up DROP on a fresh database.
            const std::string marker = sqlite() ? "Parse error" : "ERROR:";
            // Counting the error marks shows more than a status would: with 0 the expected DROP
            // failure is missing, and with 2 or more another order of the script failed as well.
            std::size_t failures = 0;
            for (std::size_t at = replay.err.find(marker); at != std::string::npos;
                 at = replay.err.find(marker, at + 1))
                ++failures;
            EXPECT_EQ(failures, 1u) << replay.err;
            EXPECT_NE(replay.err.find(sqlite() ? "no such table" : "does not exist"), std::string::npos) << replay.err;
        }
    }
}

// The broken fixtures: each ends with its message and exit code.
TEST_P(DataDomain, BrokenFixturesEndWithTheirCodes) {
    struct Case {
        const char* variant;
        const char* vendor;
        std::vector<std::string> extra;
        int code;
        std::string message;  // found in standard error
    };
    const std::string no_table = sqlite() ? "no such column" : "does not exist";
    // The same damage can end differently for each vendor: "base-one" gives 37 for oracle and 41
    // for db2, and "entity-missing" 38 and 41, because the two check their columns in different
    // ways. The empty variant is the sound fixture, where -m replaces the default list of ignored
    // metadata, so that Tol is no longer skipped and is found to have no domain.
    const Case cases[] = {
        {"no-entityname", "oracle", {}, 13, "SQL Order : SELECT ENTITYNAME from \"PDM\".RDBENTITYMAPPING WHERE TYPE=0 "
                                            "AND SCHEMANAME NOT IN ('QD0ADMIN', 'QD0MOISE')\n\n"},
        {"no-void", "oracle", {}, 17, "SQL Order : SELECT BD.VMETADATANAME AS METADATA, DD.VOID AS DATADOMAIN FROM "
                                      "\"PDM\".ADMINID BD, \"PDM\".ADMINID DD WHERE BD.OID = DD.VBUSINESSDOMAIN\n\n"},
        {"no-entityuuid", "oracle", {}, 25, "SQL Order : SELECT SCHEMANAME, ENTITYUUID, ENTITYNAME from"},
        {"no-mappingw", "db2", {}, 28, "SQL Order : SELECT DISTINCT MAPPINGW FROM"},
        {"no-columnname", "oracle", {}, 32, "SQL Order : SELECT A.ATTRIBUTENAME AS AN"},
        {"no-columnname-agg", "db2", {}, 34, "SQL Order : SELECT DISTINCT COLUMNNAME FROM \"PDM\".RDBATTRMAPPING WHERE "
                                             "(ATTRIBUTENAME LIKE '%VIEW'    OR ATTRIBUTENAME LIKE '%:Ext') AND "
                                             "SCHEMANAME NOT IN ('QD0ADMIN', 'QD0MOISE')\n\n"},
        {"ghost-package", "oracle", {}, 12, "Problem to LoadPackage : \"Ghost\"\n"},
        {"short-dd", "oracle", {}, 16, "No 16 bytes long DataDomain UUID found for type metadata \"Mech\"\n"},
        {"missing-element", "db2", {}, 21,
         "Impossible to find element 24242424242424242424242424242424 (\"Lost\") of schema Mech in metadata files\n"},
        {"name-mismatch", "oracle", {}, 23,
         "Name mismatch for 21212121212121212121212121212121 : \"Piece\" in metadata, \"Part\" in mapping\n"},
        {"", "oracle", {"-m", "QDMAdminSchema"}, 24, "No DataDomain found for Metadata file Tol\n"},
        {"two-refs", "oracle", {}, 31, "error while retrieving mapped columns of entity tables\n\nSELECT A.ATTRIBUTENAME"},
        {"agg-two", "oracle", {}, 35, " => ERROR\n"},
        {"agg-missing", "db2", {}, 36, "\nno table AGG_LOST in schema \"PDM\"\n"},
        {"base-one", "oracle", {}, 37, " => ERROR\n"},
        {"base-two", "oracle", {}, 37, " => ERROR\n"},
        {"entity-missing", "oracle", {}, 38, "\nno table ENT_LOST in schema \"PDM\"\n"},
        {"base-one", "db2", {}, 41, "ERROR : 2 rows selected for query \"SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE "
                                    "TABSCHEMA='PDM' AND TABNAME='ENT_WIRE' AND COLNAME in "
                                    "('OID','BASEOID','BASETYPE','BASEDD')\""},
        {"base-two", "db2", {}, 41, "ERROR : 3 rows selected for query"},
        {"entity-missing", "db2", {}, 41, "ERROR : 0 row selected for query \"SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE "
                                          "TABSCHEMA='PDM' AND TABNAME='ENT_LOST'"},
        {"obrien", "oracle", {}, 12, "Problem to LoadPackage : \"Ghost\"\n"},
        {"two-refs", "db2", {"-s", "O'Brien", "QD0ADMIN"}, 31, "AND A.SCHEMANAME NOT IN ('O''Brien', 'QD0ADMIN')ORDER BY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.vendor);
        // An empty variant name stands for the plain fixture and must not be handed to fixture.py
        // as an option value.
        if (*c.variant)
            Load({"--variant", c.variant});
        else
            Load();
        const auto r = Migrate(c.vendor, c.extra);
        EXPECT_EQ(r.status, c.code) << r.err;
        // A search and not a comparison, since the database's own message follows or precedes the
        // program's text and differs between the engines.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.code == 37 || c.code == 41) {
            EXPECT_EQ(r.err.back(), c.code == 37 ? '\n' : '"');  // the DB2 messages end without a line end
        }
        if (c.code == 36) {
            // Each table is committed on its own: the entity tables before the
            // failure are migrated.
            std::string got, want;
            // Both results are cut down to the lines of the entity tables. The aggregation tables
            // are left out, as the run ended while it was working on them.
            std::istringstream g(Check()), w(Expected(0));
            for (std::string l; std::getline(g, l);)
                if (l.rfind("ENT_", 0) == 0) got += l + "\n";
            for (std::string l; std::getline(w, l);)
                if (l.rfind("ENT_", 0) == 0) want += l + "\n";
            EXPECT_EQ(got, want);
        }
    }
}

TEST_P(DataDomain, BoundValuesIgnoreQuotedSchemaNames) {
    // Without -s this fixture ends with code 12, because the package of the schema O'Brien cannot
    // be loaded. Success therefore shows that the name with its quote was matched and the schema
    // skipped.
    Load({"--variant", "obrien"});
    // The second vendor runs over the database the first has already migrated; the values must
    // stay the same.
    for (const char* vendor : {"oracle", "db2"}) {
        const auto r = Migrate(vendor, {"-s", "O'Brien", "QD0ADMIN"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Check(), Expected(0));
    }
}

// The helper indexes cannot be made: two warnings, and the run goes on.
TEST_P(DataDomain, HelperIndexFailuresAreWarnings) {
    // In this variant a table already has the name of the helper index, so CREATE INDEX fails, and
    // so does the DROP INDEX at the end, as there is no such index.
    Load({"--variant", "index-name-taken"});
    const auto r = Migrate("oracle");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning : Unable to create some indexes dedicated to performances (for this tool only)\n"
                         "-------\nSQL order was       : CREATE  INDEX \"PDM\".RDBTMPDDMIGR112I ON "
                         "\"PDM\".RDBENTITYMAPPING (ENTITYUUID)\nDatabase message is : "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Warning : Unable to drop some indexes dedicated to performances ; the current user\n"
                         "-------   probably didn't had the rights to create them.\n"
                         "SQL order was       : DROP INDEX \"PDM\".RDBTMPDDMIGR112I\nDatabase message is : "),
              std::string::npos)
        << r.err;
    // The table of that name is all that is left.
    std::string rows = Check();
    // PostgreSQL folds names without quotes to lower case, while SQLite reports them as they were
    // written.
    const std::string left = sqlite() ? "LEFT|RDBTMPDDMIGR112I\n" : "LEFT|rdbtmpddmigr112i\n";
    const auto at = rows.find(left);
    ASSERT_NE(at, std::string::npos) << rows;
    // The line of the blocking table is the one permitted difference. With it removed, the rest
    // must equal a normal run, which also shows that the helper table was dropped.
    rows.erase(at, left.size());
    EXPECT_EQ(rows, Expected(0));
}

TEST_P(DataDomain, GraphEditorOfAdminIdWinsOverTheFixedIdentifier) {
    Load({"--variant", "graph-in-admin"});
    const auto r = Migrate("db2", {"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Retrieved metadata/datadomain : GraphEditor -> D4D4D4D4D4D4D4D4D4D4D4D4D4D4D4D4\n"),
              std::string::npos);
    EXPECT_EQ(Check(), Expected(0));
    // Looks into the expected values themselves: the comparison above proves the choice of domain
    // only if the fixture really expects the D4 identifier for this node.
    EXPECT_NE(Expected(0).find("ENT_NODE|E5E5E5E5E5E5E5E5E5E5E5E5E5E5E5E5|DATADOMAIN|D4D4D4D4D4D4D4D4D4D4D4D4D4D4D4D4"),
              std::string::npos);
}

TEST_P(DataDomain, ConnectionFailures) {
    Load();
    if (sqlite()) {
        alias_ = "sqlite:" + dir_.file("nowhere");
        const auto r = Migrate("oracle");
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.err, "erreur KVXDbConnection::Open()\nthe SQLite folder " + dir_.file("nowhere") +
                             " does not exist: give -d a folder of schema files (SCHEMA.sqlite) as sqlite:FOLDER, a "
                             "PostgreSQL database as pg:DBNAME, or a name of the alias file\n");
    }
    const std::string good = fx_;
    fx_ = dir_.file("nodic");  // QDM_DICTIONARY_PATH names no folder
    // For SQLite the alias still names the missing folder, yet the run ends with 7 and not 8: the
    // dictionary is set up before the connection is opened.
    const auto init = Migrate("oracle");
    EXPECT_EQ(init.status, 7);
    EXPECT_EQ(init.err.rfind("Problem to Init QDMIDicMgr : \nNone of the folders of QDM_DICTIONARY_PATH=\"", 0), 0u)
        << init.err;
    EXPECT_NE(init.err.find(dir_.file("nodic")), std::string::npos) << init.err;
    fx_ = good;
    auto env = Env();
    // An entry without a value takes the variable out of the child's environment. This is a
    // different case from a path that leads nowhere, with a code of its own: 6 in place of 7.
    env[0].second.reset();
    const auto r = run_program(MIGRATE_DATADOMAIN, {"-v", "db2", "-d", alias_, "-o", "PDM", "-u", "u", "-p", ""}, env);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err,
              "Problem to get QDMIDicMgr \nQDM_DICTIONARY_PATH is not set: set it to the folders (separated by \":\") "
              "that hold the dictionary packages (NAME.dic)\n");
}

// Each TEST_P above runs once for each engine, and EngName gives the engine's name to the test.
INSTANTIATE_TEST_SUITE_P(Engines, DataDomain, ::testing::Values(Eng::Sqlite, Eng::Pg), testing_support::EngName);

// A wrong password on a server that asks for one: exit 9, and the password
// shows nowhere (trace included).
TEST(DataDomainLogin, WrongPasswordEndsWithNineAndIsNeverShown) {
    PgServer::Options options;
    options.password = "Right-Pass";
    PgServer pg(options);
    if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
    TempDir dir;
    testing_support::EnvChanges env = pg.ClientEnv();
    // An empty folder is enough as a dictionary: it exists, so the setup succeeds, and the run
    // ends at the login before a package is needed.
    env.emplace_back("QDM_DICTIONARY_PATH", dir.str());
    const auto r = run_program(MIGRATE_DATADOMAIN,
                               {"-v", "oracle", "-d", "pg:postgres", "-o", "PDM", "-u", "postgres", "-p",
                                "Wrong-Secret-77", "-t"},
                               env, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_EQ(r.err.rfind("CATCH ERROR KVXDbConnection::Open() ", 0), 0u) << r.err;
    // The trace holds the line written before the connection attempt and nothing after it, so the
    // run stopped at the refused login.
    EXPECT_EQ(r.out, "Init Database Connection\n");
    // Both streams are searched, since the server's message goes to standard error and the trace
    // to standard output.
    EXPECT_EQ((r.out + r.err).find("Wrong-Secret-77"), std::string::npos);
}

}  // namespace
