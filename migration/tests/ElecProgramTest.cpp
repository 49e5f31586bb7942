// MigrateElectricalExtensionsT6R11 as a user runs it, on a SQLite folder and
// on a PostgreSQL database: the T6R10 database written by the Python fixture
// (which holds its own copy of the tables and rules), prepare, the
// data-model change, migrate, each checked with the engines' own clients;
// the -f scripts against the fixture's, and replayed through kvxsqlreplay;
// the command line and the exit codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "DbFixture.h"
#include "ElecMigrateur.h"
#include "ElecTables.h"

using testing_support::chomp;
using testing_support::EnvChanges;
using testing_support::Eng;
using testing_support::PgServer;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::Tool;

namespace {

const std::string kFixture = (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "elecfixture.py").string();
constexpr auto kLong = std::chrono::seconds(180);

// The two schemas: Oracle naming and DB2 naming, owners that need quoting.
struct Schema {
    const char* vendor;
    std::string owner;
};
const Schema kSchemas[] = {{"oracle", "Own\"er"}, {"db2", "Db2 \"Own\"; er"}};

RunResult Elec(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    return run_program(ELEC_PROGRAM, args, env, kLong);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The entity tables the program reports with -t, in its order.
std::vector<std::string> retrieved(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream in(out);
    const std::string head = "  Retrieved Table : \"";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(head, 0) == 0 && line.back() == '"') names.push_back(line.substr(head.size(), line.size() - head.size() - 1));
    return names;
}

class ElecDb : public ::testing::TestWithParam<Eng> {
protected:
    void SetUp() override {
        if (GetParam() == Eng::Pg) {
            auto& pg = PgServer::Shared();
            if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
            db_ = pg.CreateDatabase();
            ASSERT_FALSE(db_.empty());
            env_ = pg.ClientEnv();
            alias_ = "pg:" + db_;
        } else {
            alias_ = "sqlite:" + dir_.str();
        }
    }

    bool pg() const { return GetParam() == Eng::Pg; }

    RunResult Fix(const std::string& command, const Schema& s, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {kFixture, command, "--vendor", s.vendor, "--owner", s.owner};
        if (pg()) {
            args.insert(args.end(), {"--pg", db_});
        } else {
            args.insert(args.end(), {"--sqlite", dir_.str()});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(Tool("python3"), args, env_, kLong);
    }

    void FixOk(const std::string& command, const Schema& s, std::vector<std::string> extra = {}) {
        const auto r = Fix(command, s, std::move(extra));
        ASSERT_EQ(r.status, 0) << command << " " << s.vendor << "\n" << r.out << r.err;
    }

    std::vector<std::string> Args(const char* mode, const Schema& s, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-m", mode, "-v", s.vendor, "-d", alias_, "-o", s.owner, "-u", "postgres",
                                         "-p", ""};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    RunResult Run(const char* mode, const Schema& s, std::vector<std::string> extra = {}, EnvChanges env = {}) {
        env.insert(env.end(), env_.begin(), env_.end());
        return Elec(Args(mode, s, std::move(extra)), env);
    }

    // The script the fixture expects.
    std::string Expected(const char* mode, const Schema& s, const std::vector<std::string>& kept = {}) {
        std::vector<std::string> args = {kFixture, "script", "--vendor", s.vendor, "--mode", mode, "--owner", s.owner};
        for (const auto& k : kept) args.insert(args.end(), {"--kept", k});
        const auto r = run_program(Tool("python3"), args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // A script printed by kvxsqlreplay for the engine's client and run there;
    // the client's result.
    RunResult Replay(const std::string& script) {
        const auto printed = run_program(KVXSQLREPLAY, {"--print", alias_, script}, env_, kLong);
        EXPECT_EQ(printed.status, 0) << printed.err;
        if (!pg()) {
            // The sqlite3 shell stops at its ".bail on" when an order of the
            // same input failed before it, unlike the vendors' clients: what
            // comes before the directive is read as an input of its own.
            const std::size_t bail = printed.out.find("\n.bail on\n");
            const std::size_t cut = bail == std::string::npos ? printed.out.size() : bail + 1;
            const std::string before = dir_.write("printed1.sql", printed.out.substr(0, cut));
            const std::string after = dir_.write("printed2.sql", printed.out.substr(cut));
            const std::string both = dir_.write("printed.sql", ".read " + before + "\n.read " + after + "\n");
            return run_program(Tool("sqlite3"), {":memory:", ".read " + both}, {}, kLong);
        }
        const std::string file = dir_.write("printed.sql", printed.out);
        return run_program(Tool("psql"), {"-X", "-q", "-d", db_, "-f", file}, env_, kLong);
    }

    TempDir dir_;
    std::string db_;
    std::string alias_;
    EnvChanges env_;
};

TEST_P(ElecDb, PrepareChangeAndMigrateCarryEveryExtensionRow) {
    for (const Schema& s : kSchemas) {
        SCOPED_TRACE(s.vendor);
        FixOk("setup", s);
        // No backup object yet: the database sink sends no drop.
        auto r = Run("prepare", s, {}, {{"KVX_DB_TRACE", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, "KVXDB: DROP "), 0u);
        FixOk("check-prepare", s);

        // Run again before the change (a first run that was stopped, say):
        // the leftovers go, view first, and the backups are made again.
        r = Run("prepare", s, {}, {{"KVX_DB_TRACE", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, "KVXDB: DROP TABLE "), 16u);
        EXPECT_EQ(count(r.err, "KVXDB: DROP VIEW "), 1u);
        EXPECT_LT(r.err.find("KVXDB: DROP VIEW "), r.err.find("KVXDB: DROP TABLE "));
        FixOk("check-prepare", s);

        // Migrate before the change: the missing step is named, nothing changes.
        r = Run("migrate", s, {}, {{"KVX_DB_TRACE", "1"}});
        EXPECT_EQ(r.status, 11);
        const auto& table = migration::elec::ExtensionTables().front();
        EXPECT_NE(r.err.find(std::string("migrate refused : table ") +
                             (std::string(s.vendor) == "db2" ? table.source_db2 : table.source_oracle) +
                             " has no column BASEOID, BASETYPE, BASEDD, APPCONTAINER ; the data-model change to "
                             "T6R11 has not been made. Make it, then run migrate\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("SQL Order"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("KVXDB: DELETE"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("KVXDB: INSERT"), std::string::npos) << r.err;
        FixOk("check-prepare", s);

        FixOk("change", s);
        // Run again after it: the backups hold the only copy of the rows.
        r = Run("prepare", s);
        EXPECT_EQ(r.status, 11);
        const auto& first = migration::elec::ExtensionTables().front();
        EXPECT_EQ(r.err, std::string("prepare refused : the migration tables hold extensions and table ") +
                             (std::string(s.vendor) == "db2" ? first.source_db2 : first.source_oracle) +
                             " has no column Z806EXTENSIONOF ; run migrate first\n");
        FixOk("check-prepare", s, {"--backups-only"});

        r = Run("migrate", s, {"-t"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Init Database Connection\n", 0), 0u) << r.out;
        auto kept = retrieved(r.out);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, (std::vector<std::string>{"ELECENTITYONE", "ELECENTITYTHREE", "Ent\"ity two; x"}));
        FixOk("check-migrate", s);

        // A second migrate has no backups left: refused in words, the tables as they were.
        r = Run("migrate", s);
        EXPECT_EQ(r.status, 11);
        EXPECT_EQ(r.err.rfind("migrate refused : the backups of prepare (MIG_EXTV) are not in ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("SQL Order"), std::string::npos) << r.err;
        FixOk("check-migrate", s);
    }
}

TEST_P(ElecDb, ScriptsAreTheFixturesAndReplayToTheSameTables) {
    for (const Schema& s : kSchemas) {
        SCOPED_TRACE(s.vendor);
        FixOk("setup", s);
        const std::string prepare = dir_.file(std::string(s.vendor) + "-prepare.sql");
        auto r = Run("prepare", s, {"-f", prepare});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string script = read_file(prepare);
        EXPECT_EQ(script, Expected("prepare", s));
        // The drops come before the prologue's stop directive: on a fresh
        // database they fail and the rest runs.
        r = Replay(prepare);
        std::istringstream errors(r.err);
        for (std::string line; std::getline(errors, line);)
            if (line.find("rror") != std::string::npos || line.find("RROR") != std::string::npos) {
                EXPECT_TRUE(line.find("does not exist") != std::string::npos || line.find("no such") != std::string::npos)
                    << line;
            }
        FixOk("check-prepare", s);

        FixOk("change", s);
        const std::string migrate = dir_.file(std::string(s.vendor) + "-migrate.sql");
        r = Run("migrate", s, {"-f", migrate, "-t"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto kept = retrieved(r.out);
        EXPECT_EQ(kept.size(), 3u);
        EXPECT_EQ(read_file(migrate), Expected("migrate", s, kept));
        // Only the script changed anything.
        FixOk("check-prepare", s, {"--backups-only"});
        r = Replay(migrate);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        FixOk("check-migrate", s);
    }
}

TEST_P(ElecDb, MigrateWithoutTheMappingTableEndsWithTheQuery) {
    const Schema& s = kSchemas[0];
    if (pg()) {
        ASSERT_EQ(PgServer::Shared().Psql(db_, "CREATE SCHEMA \"Own\"\"er\"").status, 0);
    } else {
        ASSERT_EQ(run_program(Tool("sqlite3"), {dir_.file("Own\"er.sqlite"), "CREATE TABLE Z(A)"}).status, 0);
    }
    const auto r = Run("migrate", s, {"-f", dir_.file("m.sql")});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err.rfind("SQL Order : SELECT DISTINCT A.MAPPINGW FROM \"Own\"\"er\".RDBENTITYMAPPING A WHERE "
                          "A.ENTITYUUID IN (SELECT DISTINCT B.BASETYPE FROM \"Own\"\"er\".MIG_EXTV B)\n\n",
                          0),
              0u)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, ElecDb, ::testing::Values(Eng::Sqlite, Eng::Pg), testing_support::EngName);

// The sample database that the program's page migrates
// (samples/data/make-t6r10-db, whose --t6r11-model stands in for the
// data-model change): the change is refused before a prepare, and after
// prepare, change and migrate the rows are back and their owners marked.
TEST(ElecSample, PrepareChangeAndMigrateOnTheSampleDatabase) {
    TempDir dir;
    const std::string maker =
        (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../samples/data/make-t6r10-db")
            .lexically_normal()
            .string();
    const std::string pdm = dir.file("pdm");
    auto r = run_program(maker, {pdm});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto counts = [&] {
        const auto q = run_program(Tool("sqlite3"), {pdm + "/PDM.sqlite",
                                                     "SELECT COUNT(*) FROM T607ELECFUNCTIONALPRODUCT;"
                                                     "SELECT COUNT(*) FROM T610ELECFMBDE;"
                                                     "SELECT EXTENDED, COUNT(*) FROM ENT_WIRE GROUP BY 1;"
                                                     "SELECT COUNT(*) FROM QDMTPOBJECTBASEEXTA;"});
        EXPECT_EQ(q.status, 0) << q.err;
        return q.out;
    };
    r = run_program(maker, {"--t6r11-model", pdm});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("run MigrateElectricalExtensionsT6R11 -m prepare on it first"), std::string::npos) << r.err;
    EXPECT_EQ(counts(), "3\n3\nN|18\n0\n");

    const auto run = [&](const char* mode) {
        return Elec({"-m", mode, "-v", "oracle", "-d", "sqlite:" + pdm, "-o", "PDM", "-u", "pdm", "-p", ""});
    };
    r = run("prepare");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program(maker, {"--t6r11-model", pdm});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(counts(), "0\n0\nN|18\n0\n");
    r = run("migrate");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(counts(), "3\n3\nN|2\nY|16\n48\n");
}

// ---------------------------------------------------------------- command line

TEST(ElecCommandLine, UsageErrorsAndHelp) {
    TempDir dir;
    const std::string usage = migration::elec::kUsage;
    // Every option the program accepts is described on a line of its own.
    for (const char* option : {"-m", "-v", "-d", "-o", "-u", "-p", "-t", "-f", "-h"})
        EXPECT_NE(usage.find(std::string("\n ") + option + "  "), std::string::npos) << option;
    const std::string d = "sqlite:" + dir.str();
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 3},
        {{"-m", "prepare", "-v", "oracle", "-d", d, "-o", "O"}, 3},             // no -u
        {{"-m", "prepare", "-v", "oracle", "-d", d, "-u", "u"}, 3},             // no -o
        {{"-m", "prepare", "-v", "oracle", "-o", "O", "-u", "u"}, 3},           // no -d
        {{"-m", "prepare", "-d", d, "-o", "O", "-u", "u"}, 3},                  // no -v
        {{"-v", "oracle", "-d", d, "-o", "O", "-u", "u"}, 3},                   // no -m
        {{"-m", "prepare", "-v", "sybase", "-d", d, "-o", "O", "-u", "u"}, 3},  // a bad vendor
        {{"-m", "Prepare", "-v", "oracle", "-d", d, "-o", "O", "-u", "u"}, 3},  // a capital letter
        {{"-m", "prepare", "-v", "Oracle", "-d", d, "-o", "O", "-u", "u"}, 3},
        {{"-m", "prepare", "-v", "oracle", "-d", d, "-o", "O", "-u", "u", "-x"}, 3},  // an unknown word
        {{"-m", "prepare", "-v", "oracle", "-d", d, "-o", "O", "-u", "u", "-p"}, 3},  // no argument
        {{"-m", "prepare", "-v", "oracle", "-d", d, "-o", "O", "-u", "u", "extra"}, 3},
        {{"-x", "-h"}, 3},  // the scan stops at the first error
        {{"-h"}, 0},
        {{"-h", "-x"}, 0},
        {{"-m", "migrate", "-h", "-v", "nothing"}, 0},
    };
    for (const Case& c : cases) {
        const auto r = Elec(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(c.status == 0 ? r.out : r.err, usage) << shown;
        EXPECT_EQ(c.status == 0 ? r.err : r.out, "") << shown;
    }
}

// A usage that cannot be written ends with 30, like a script that cannot.
TEST(ElecCommandLine, AHelpThatCannotBeWrittenFails) {
    for (const auto& output : testing_support::kUnwritableOutputs) {
        const auto r = testing_support::run_program_unwritable(output, ELEC_PROGRAM, {"-h"}, {}, kLong);
        EXPECT_EQ(r.status, 30) << output.redirect << "\n" << r.err;
        EXPECT_EQ(r.err, std::string("cannot write the standard output: ") + output.cause + "\n") << output.redirect;
    }
}

TEST(ElecCommandLine, TheLastValueWins) {
    TempDir dir;
    const auto r = Elec({"-m", "migrate", "-v", "db2", "-d", "sqlite:" + dir.str(), "-o", "X", "-u", "u", "-p", "p",
                         "-m", "prepare", "-v", "ORACLE", "-o", "O", "-f", dir.file("a.sql"), "-f", dir.file("b.sql")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.sql")));
    const std::string script = read_file(dir.file("b.sql"));
    EXPECT_NE(script.find("\nWHENEVER SQLERROR EXIT 1\n\n"), std::string::npos);
    EXPECT_NE(script.find("CREATE TABLE \"O\".MIG_ELECFUNCTIONALPRODUCT ("), std::string::npos);
    EXPECT_EQ(r.out, "");  // no traces without -t
}

// A database that does not open: the connection error, then one line with
// the folder the alias names and what is wrong with it, or the schema file
// of the folder that is no database.
TEST(ElecExitCodes, AConnectionThatDoesNotOpenSaysWhy) {
    TempDir dir;
    dir.write("afile", "text");
    dir.write("db/PDM.sqlite", "");
    const std::string aliases = dir.write("aliases", "listed = sqlite:" + dir.file("gone") + "\n");
    struct Row {
        std::string alias;
        std::string cause;  // the second line, up to its end
    } rows[] = {
        {"sqlite:" + dir.file("missing"), "the SQLite folder " + dir.file("missing") + " does not exist: give -d "},
        {dir.file("missing"), "the SQLite folder " + dir.file("missing") + " does not exist (\"" + dir.file("missing") +
                                  "\" is not a name of the alias file " + aliases + "): give -d "},
        {"listed", "the SQLite folder " + dir.file("gone") + " does not exist (the folder of \"listed\" in the alias file " +
                       aliases + "): give -d "},
        {"sqlite:" + dir.file("afile"), dir.file("afile") + " is not a folder: give -d "},
        {"sqlite:" + dir.file("afile") + "/db", dir.file("afile") + "/db is not a folder (a part of its path is a file)"},
        {"sqlite:" + dir.file("db/PDM.sqlite"),
         dir.file("db/PDM.sqlite") + " is a schema file, not a folder: give -d the folder that holds it\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alias);
        const auto r = Elec({"-m", "prepare", "-v", "db2", "-d", row.alias, "-o", "O", "-u", "u", "-p", ""},
                            {{"KVX_DB_ALIASES", aliases}});
        EXPECT_EQ(r.status, 5);
        const std::string head = "erreur KVXDbConnection::Open()\n";
        ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(head.size(), row.cause.size()), row.cause) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    // A schema file that SQLite cannot attach: the database error, then the file.
    dir.write("bad/O.sqlite", "this is no database, only text long enough\n");
    dir.write("bad/A.sqlite", "");  // an empty file is a new database
    const auto garbage = Elec({"-m", "prepare", "-v", "db2", "-d", "sqlite:" + dir.file("bad"), "-o", "O", "-u", "u",
                               "-p", ""});
    EXPECT_EQ(garbage.status, 6);
    EXPECT_EQ(garbage.err, "CATCH ERROR KVXDbConnection::Open() file is not a database \nthe schema file " +
                               dir.file("bad/O.sqlite") + " is not a SQLite database: every NAME.sqlite file of the folder " +
                               dir.file("bad") + " is attached as the schema NAME; move the others away\n");
    if (::geteuid() != 0) {  // root reads any folder
        std::filesystem::create_directory(dir.file("shut"));
        std::filesystem::permissions(dir.file("shut"), std::filesystem::perms::none);
        const auto r = Elec({"-m", "prepare", "-v", "db2", "-d", "sqlite:" + dir.file("shut"), "-o", "O", "-u", "u",
                             "-p", ""});
        std::filesystem::permissions(dir.file("shut"), std::filesystem::perms::owner_all);
        EXPECT_EQ(r.status, 5);
        EXPECT_NE(r.err.find("the SQLite folder " + dir.file("shut") + " cannot be read: Permission denied\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(ElecExitCodes, OpenOwnerAndScriptFailures) {
    TempDir dir;
    const std::string d = "sqlite:" + dir.str();
    auto r = Elec({"-m", "prepare", "-v", "db2", "-d", "sqlite:" + dir.file("missing"), "-o", "O", "-u", "u", "-p", ""});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err.rfind("erreur KVXDbConnection::Open()\n", 0), 0u) << r.err;
    // An alias file that cannot be read is a database error.
    r = Elec({"-m", "prepare", "-v", "db2", "-d", "somename", "-o", "O", "-u", "u", "-p", "", "-t"},
             {{"KVX_DB_ALIASES", dir.write("aliases", "this is no alias line\n")}});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err.rfind("CATCH ERROR KVXDbConnection::Open() ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), " \n");
    EXPECT_EQ(r.out, "Init Database Connection\n");
    r = Elec({"-m", "prepare", "-v", "oracle", "-d", d, "-o", "", "-u", "u", "-p", ""});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "problem with owner \"\"\n");
    r = Elec({"-m", "prepare", "-v", "oracle", "-d", d, "-o", "O", "-u", "u", "-p", "", "-f", dir.file("no/s.sql")});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.err.rfind("Impossible to open file \"" + dir.file("no/s.sql") + "\" (in write mode)\n", 0), 0u) << r.err;
    // prepare on the empty schema with the database sink: no drop, and the
    // first backup finds no source table.
    ASSERT_EQ(run_program(Tool("sqlite3"), {dir.file("O.sqlite"), "CREATE TABLE Z(A)"}).status, 0);
    r = Elec({"-m", "prepare", "-v", "oracle", "-d", d, "-o", "O", "-u", "u", "-p", ""}, {{"KVX_DB_TRACE", "1"}});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(count(r.err, "KVXDB: DROP"), 0u);
    EXPECT_NE(r.err.find("SQL Order : INSERT INTO \"O\".MIG_ELECFUNCTIONALPRODUCT (OID, TYPE, T607ELECSUBTYPE"),
              std::string::npos);
}

TEST(ElecExitCodes, AWrongPostgresPasswordIsADatabaseError) {
    PgServer::Options options;
    options.password = "right one";
    PgServer pg(options);
    if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
    const auto args = [&](const std::string& password) {
        return std::vector<std::string>{"-m", "prepare", "-v", "oracle", "-d", "pg:postgres", "-o", "O",
                                        "-u", "postgres", "-p", password, "-f", "/dev/null/x"};
    };
    auto r = Elec(args("wrong"), pg.ClientEnv());
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err.rfind("CATCH ERROR KVXDbConnection::Open() ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("wrong"), std::string::npos);
    // The right one opens (and the script then cannot be written).
    r = Elec(args("right one"), pg.ClientEnv());
    EXPECT_EQ(r.status, 30) << r.err;
}

// The prompt on a pseudo-terminal (the fixture's pty runner).
TEST(ElecExitCodes, PasswordPrompt) {
    TempDir dir;
    const auto typed = [&](const std::string& text) {
        const std::string input = dir.write("typed", text);
        // The runner reads what to type from its standard input.
        return run_program(Tool("sh"), {"-c", "exec \"$0\" \"$@\" < \"$INPUT\"", Tool("python3"), kFixture, "pty",
                                        ELEC_PROGRAM, "-m", "prepare", "-v", "oracle", "-d", "sqlite:" + dir.str(),
                                        "-o", "O", "-u", "u", "-f", dir.file("s.sql")},
                           {{"INPUT", input}}, kLong);
    };
    auto r = typed(std::string(64, 'a') + "\r");
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_NE(r.out.find("Enter the password : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("password too long ; give the password as an input argument\r\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("aaaa"), std::string::npos) << "echoed: " << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("s.sql")));
    r = typed(std::string(63, 'b') + "\r");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("bbbb"), std::string::npos) << "echoed: " << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir.file("s.sql")));
}

// migrate with twelve entity tables: the EXTENDED updates run from the last
// table found to the first, with a commit after the tenth and the fifth, and
// one more after the drops.
TEST(ElecMigrateOrders, TwelveEntityTables) {
    TempDir dir;
    std::string sql = "CREATE TABLE MIG_EXTV (BASETYPE BLOB); CREATE TABLE RDBENTITYMAPPING (ENTITYUUID BLOB, "
                      "MAPPINGW VARCHAR(100));";
    for (int i = 1; i <= 12; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", i);
        const std::string name = i == 7 ? "T \"07\"; x" : "T" + std::string(hex);
        sql += std::string("INSERT INTO MIG_EXTV VALUES (x'") + hex + "');";
        sql += std::string("INSERT INTO RDBENTITYMAPPING VALUES (x'") + hex + "', '" + name + "');";
    }
    ASSERT_EQ(run_program(Tool("sqlite3"), {dir.file("O.sqlite"), sql}).status, 0);
    const auto r = Elec({"-m", "migrate", "-v", "oracle", "-d", "sqlite:" + dir.str(), "-o", "O", "-u", "u", "-p", "",
                         "-t", "-f", dir.file("m.sql")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto kept = retrieved(r.out);
    ASSERT_EQ(kept.size(), 12u);
    const std::string script = read_file(dir.file("m.sql"));
    const std::string tail = script.substr(script.find("-- --  End of migration\n-- --  \n") + 32);
    std::string expected;
    for (int n = 12; n >= 1; --n) {
        const std::string& name = kept[static_cast<std::size_t>(n - 1)];
        const std::string sqlname = name.find('"') != std::string::npos ? "\"T \"\"07\"\"; x\"" : name;
        expected += "UPDATE \"O\"." + sqlname + " A SET A.EXTENDED='Y' WHERE A.OID IN (SELECT B.BASEOID FROM "
                    "\"O\".MIG_EXTV B WHERE B.TYPE IN (SELECT ENTITYUUID FROM \"O\".RDBENTITYMAPPING WHERE TYPE=1));\n\n";
        if (n == 10 || n == 5) expected += "COMMIT WORK;\n";
    }
    expected += "-- --  \n-- -- Drop temporary tables\n-- --  \nDROP VIEW \"O\".MIG_EXTV;\n\n";
    ASSERT_EQ(tail.substr(0, expected.size()), expected);
    EXPECT_EQ(count(tail, "DROP TABLE \"O\".MIG_"), 16u);
    const std::string end = "DROP TABLE \"O\".MIG_ELECFMBDE;\n\nCOMMIT WORK;\n";
    EXPECT_EQ(tail.substr(tail.size() - end.size()), end);
}

}  // namespace
