// QD0IMPCFG run as a user runs it: an installation made with sqlite3 (or psql
// on the test's PostgreSQL server) from platform/qdm/schema.sql, an export
// folder, and the CFG_ tables dumped afterwards with fixed SELECTs through
// the engine's own client.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DbFixture.h"
#include "ExportWords.h"
#include "Loopback.h"
#include "PgServer.h"
#include "TempDir.h"

namespace {

using testing_support::EnvChanges;
using testing_support::PgServer;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::Tool;

const std::string Fixtures = QD0IMPCFG_FIXTURES;
const std::string Export = Fixtures + "/export";
const std::string Stars(54, '*');

class Installation {
public:
    // A SQLite installation in a folder of its own.
    Installation() {
        const RunResult r = run_program(Tool("sqlite3"), {"-bail", dir_.file("QDM.sqlite"), ".read " + std::string(QDM_SCHEMA_SQL)});
        EXPECT_EQ(r.status, 0) << r.err;
        alias_ = "sqlite:" + dir_.str();
    }
    // A PostgreSQL installation (schema "QDM") in a fresh database.
    explicit Installation(PgServer& pg) : pg_(&pg) {
        db_ = pg.CreateDatabase();
        const std::string setup = dir_.write("setup.sql", "CREATE SCHEMA \"QDM\";\nSET search_path TO \"QDM\";\n\\i " +
                                                               std::string(QDM_SCHEMA_SQL) + "\n");
        const RunResult r = pg.PsqlFile(db_, setup, {"-v", "ON_ERROR_STOP=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        alias_ = "pg:" + db_;
    }

    // Runs QD0IMPCFG on an export folder ("": QD0_EXPORT_DIR unset, the
    // program runs in `workdir`), with `output` its standard output is not
    // writable.
    RunResult Run(const std::string& folder, const EnvChanges& more = {}, const std::string& workdir = {},
                  const std::vector<std::string>& args = {},
                  const testing_support::UnwritableOutput* output = nullptr) const {
        EnvChanges env = {{"QD0_EXPORT_DIR", folder.empty() ? std::nullopt : std::optional<std::string>(folder)},
                          {"QDM_DATABASE", alias_},
                          {"QDM_SCHEMA", std::nullopt},
                          {"QDM_USER", std::nullopt},  {"QDM_FAIL", std::nullopt}, {"KVX_DB_TRACE", std::nullopt}};
        if (pg_)
            for (const auto& change : pg_->ClientEnv()) env.push_back(change);
        for (const auto& change : more) env.push_back(change);
        if (output)
            return testing_support::run_program_unwritable(*output, QD0IMPCFG_PROGRAM, args, env,
                                                           std::chrono::seconds(60), workdir);
        return run_program(QD0IMPCFG_PROGRAM, args, env, std::chrono::seconds(60), workdir);
    }

    // The CFG_ tables through sqlite3 or psql.
    std::string Dump(const std::string& sql_file = Fixtures + "/cfg_dump.sql") const {
        RunResult r;
        if (pg_)
            r = pg_->PsqlFile(db_, sql_file, {"-v", "ON_ERROR_STOP=1"});
        else
            r = run_program(Tool("sqlite3"), {"-bail", ":memory:", "ATTACH '" + dir_.file("QDM.sqlite") + "' AS \"QDM\"",
                                              ".read " + sql_file});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // One query's rows ("|" between fields).
    std::string Query(const std::string& sql) const {
        const std::string file = dir_.write("query.sql", sql + "\n");
        return Dump(file);
    }

private:
    TempDir dir_;
    PgServer* pg_ = nullptr;
    std::string db_;
    std::string alias_;
};

std::string Processed(const std::string& name) { return name + " trait\xC3\xA9\n" + Stars + "\n"; }
std::string NotProcessed(const std::string& name) { return name + " non trait\xC3\xA9\n" + Stars + "\n"; }

TEST(QD0IMPCFGTest, ImportsTheExportFolderOnSqlite) {
    const Installation installation;
    const RunResult r = installation.Run(Export);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(Fixtures + "/console.golden"));
    EXPECT_EQ(installation.Dump(), read_file(Fixtures + "/cfg_dump.golden"));
}

TEST(QD0IMPCFGTest, ImportsTheExportFolderOnPostgres) {
    auto& pg = PgServer::Shared();
    if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
    const Installation installation(pg);
    const RunResult r = installation.Run(Export);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(Fixtures + "/console.golden"));
    EXPECT_EQ(installation.Dump(), read_file(Fixtures + "/cfg_dump.golden"));
}

// The same folder again: every category and configured object is refused
// as there already, each with its line, and nothing is doubled.
TEST(QD0IMPCFGTest, ASecondRunRefusesWhatIsThereAndDoublesNothing) {
    const Installation installation;
    ASSERT_EQ(installation.Run(Export).status, 0);
    const RunResult r = installation.Run(Export);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, read_file(Fixtures + "/console.golden"));
    EXPECT_EQ(r.err, Export + "/CATEGORY_A.txt : CreateSpecCategory failed (0x800700B7)\n" + Export +
                         "/CATEGORY_CO.txt : CreateSpecCategory failed (0x800700B7)\n" + Export +
                         "/CATEGORY_CO.txt : CreateConfiguredObject failed (0x800700B7)\n" + Export +
                         "/CO_1.txt : CreateConfiguredObject failed (0x800700B7)\n");
    EXPECT_EQ(installation.Dump(), read_file(Fixtures + "/cfg_dump.golden"));
}

// The program takes no arguments: a request for help, or any other word, is
// refused with the usage line and imports nothing.
TEST(QD0IMPCFGTest, AnyArgumentIsRefusedAndImportsNothing) {
    const Installation installation;
    const TempDir work;
    work.write("CATEGORY_X.txt", read_file(Export + "/CATEGORY_A.txt"));
    for (const char* arg : {"-h", "--help", "x", ""}) {
        const RunResult r = installation.Run("", {}, work.str(), {arg});
        EXPECT_EQ(r.status, 2) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.err.rfind("Usage: QD0IMPCFG\n", 0), 0u) << r.err;
    }
    EXPECT_EQ(installation.Query("SELECT ID FROM \"QDM\".CFG_CATEGORY;"), "");
    // Without arguments the same folder is imported.
    ASSERT_EQ(installation.Run("", {}, work.str()).status, 0);
    EXPECT_EQ(installation.Query("SELECT ID FROM \"QDM\".CFG_CATEGORY;"), "ENGINE\n");
}

// The lines it prints that cannot be written fail the run (1), with the
// cause; the import itself is done.
TEST(QD0IMPCFGTest, LinesThatCannotBeWrittenFailTheRun) {
    for (const auto& output : testing_support::kUnwritableOutputs) {
        const Installation installation;
        const TempDir work;
        work.write("CATEGORY_X.txt", read_file(Export + "/CATEGORY_A.txt"));
        const RunResult r = installation.Run("", {}, work.str(), {}, &output);
        EXPECT_EQ(r.status, 1) << output.redirect << "\n" << r.err;
        EXPECT_EQ(r.err, std::string("cannot write the standard output: ") + output.cause + "\n") << output.redirect;
        EXPECT_EQ(installation.Query("SELECT ID FROM \"QDM\".CFG_CATEGORY;"), "ENGINE\n");
    }
}

TEST(QD0IMPCFGTest, NoInstallationIsAFatalError) {
    const RunResult r = run_program(QD0IMPCFG_PROGRAM, {},
                                    {{"QD0_EXPORT_DIR", Export}, {"QDM_DATABASE", std::nullopt}, {"QDM_FAIL", std::nullopt}});
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.out, "On traite le fichier CATEGORY_A.txt\n");
    EXPECT_NE(r.err.find("QDM_DATABASE is not set"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Fatal error: AssertionFailed:NULL != session (file "), std::string::npos) << r.err;
    // The source is named from the top of the tree, not by a build machine's path.
    EXPECT_NE(r.err.find("(file QD0IMPCFG.m/src/KVXReadCategory.cpp, line "), std::string::npos) << r.err;
}

TEST(QD0IMPCFGTest, TheExportFolderDefaultsToTheCurrentFolder) {
    const Installation installation;
    const TempDir work;
    work.write("CATEGORY_X.txt", read_file(Export + "/CATEGORY_A.txt"));
    const RunResult r = installation.Run("", {}, work.str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "On traite le fichier CATEGORY_X.txt\n" + Processed("CATEGORY_X.txt"));
    EXPECT_EQ(installation.Query("SELECT ID FROM \"QDM\".CFG_CATEGORY;"), "ENGINE\n");
}

// The category reader's own line of export text, for the cases below.
std::string Instance(const std::string& oid, const std::string& type) {
    return "<LUMARA:INSTANCE OID=" + oid + " LATETYPE=" + type + ">\n";
}
std::string Attribute(const std::string& name, const std::string& value) {
    return "<LUMARA:ATTRIBUTE NAME=" + name + " TYPE=STRING>\n<LUMARA:VALUE>" + value +
           "</LUMARA:VALUE>\n</LUMARA:ATTRIBUTE>\n";
}
const std::string End = "</LUMARA:INSTANCE>\n";

std::string Category(const std::string& id, const std::string& description) {
    return Instance("x1", "CATEGORYSPEC") + Attribute("ID", id) + Attribute("DESCRIPTION", description);
}
std::string SimpleChoice(const std::string& oid, const std::string& id, const std::string& description) {
    return Instance(oid, std::string(qd0::SimpleChoiceType)) + Attribute("ID", id) + Attribute("DESCRIPTION", description) + End;
}

// A file cut after a simple choice's OID fails with its message while the
// other files of the folder are imported as sound files are: a value before
// any instance (a warning), a 5000-character line, and a last line without
// a line end that holds the value "0" of SPECEXCLU.
TEST(QD0IMPCFGTest, MendedCasesOfTheReaderAndTheImporters) {
    const Installation installation;
    const TempDir folder;
    folder.write("CATEGORY_cut.txt", Category("CUT", "cut short") + SimpleChoice("x2", "S1", "first") +
                                         Instance("x3", std::string(qd0::SimpleChoiceType)));
    folder.write("CATEGORY_long.txt", Category("LONG", std::string(5000, 'L')) + SimpleChoice("x2", "S2", "second") + End);
    folder.write("CATEGORY_noeol.txt", Category("NOEOL", "no line end") +
                                           "<LUMARA:ATTRIBUTE NAME=SPECEXCLU TYPE=INTEGER>\n"
                                           "<LUMARA:VALUE>0</LUMARA:VALUE>");
    folder.write("CATEGORY_value_first.txt", "<LUMARA:VALUE>stray</LUMARA:VALUE>\n" + Category("FIRST", "after a stray value") + End);
    const RunResult r = installation.Run(folder.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder.str() + "/CATEGORY_cut.txt : key missing after " +
                         qd0::ExportKey(qd0::SimpleChoiceType, "OID") + "x3\n" +
                         folder.str() + "/CATEGORY_value_first.txt : value outside an instance or attribute : stray\n");
    EXPECT_EQ(r.out, "On traite le fichier CATEGORY_cut.txt\n" + Processed("CATEGORY_cut.txt") +
                         "On traite le fichier CATEGORY_long.txt\n" + Processed("CATEGORY_long.txt") +
                         "On traite le fichier CATEGORY_noeol.txt\n" + Processed("CATEGORY_noeol.txt") +
                         "On traite le fichier CATEGORY_value_first.txt\n" + Processed("CATEGORY_value_first.txt"));
    EXPECT_EQ(installation.Query("SELECT OID, ID, LENGTH(DESCRIPTION), EXCLUSIVE FROM \"QDM\".CFG_CATEGORY ORDER BY OID;"),
              "1|CUT|9|Y\n2|LONG|5000|Y\n3|NOEOL|11|N\n4|FIRST|19|Y\n");
    EXPECT_EQ(installation.Query("SELECT CATEGORY, ID, DESCRIPTION FROM \"QDM\".CFG_SPECIFICATION ORDER BY OID;"),
              "1|S1|first\n2|S2|second\n");
}

// A category file with two categories makes one, from the first key of each
// prefix, and every simple choice goes to it; a modification of type M
// without a sign adds its items as negative ones and, without a proposed
// value at the fourth key, gets no condition; a configured object whose
// NAME key is missing ends the import with its message.
TEST(QD0IMPCFGTest, EdgeCasesOfTheImporters) {
    const Installation installation;
    const TempDir folder;
    folder.write("CATEGORY_two.txt", Category("ONE", "first") + SimpleChoice("x2", "A", "a") + End +
                                         Category("TWO", "second") + SimpleChoice("x4", "B", "b") + End);
    folder.write("CO_nosign.txt", Instance("x10", "CFGABLE") + Attribute("DESIGN", "D-1") +
                                      Instance("x11", "CFGABLE_OBJECT") + Attribute("NAME", "obj") + Attribute("DESIGN", "D-1") +
                                      Instance("x12", "EFF_MOD") + Attribute("FILTERABLE", "I-1") +
                                      Attribute("EFF_TYPE", "M") + Attribute("MOD_NAME", "UNSIGNED") +
                                      Attribute("PROPOSED_VALUE", "OR") + End + End + Instance("x13", "CFGABLE_OBJECT") +
                                      Attribute("DESIGN", "D-1") + End + End);
    const RunResult r = installation.Run(folder.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder.str() + "/CO_nosign.txt : key missing after CFGABLE_OBJECT@@_@@OID@@_@@x13\n");
    EXPECT_EQ(installation.Query("SELECT OID, ID, DESCRIPTION FROM \"QDM\".CFG_CATEGORY;"), "1|ONE|first\n");
    EXPECT_EQ(installation.Query("SELECT CATEGORY, ID FROM \"QDM\".CFG_SPECIFICATION ORDER BY OID;"), "1|A\n1|B\n");
    EXPECT_EQ(installation.Query("SELECT M.NAME, M.EXPRESSION, I.ITEM, I.POSITIVE FROM \"QDM\".CFG_MODIFICATION M, "
                                 "\"QDM\".CFG_MODITEM I WHERE I.MODIFICATION = M.OID;"),
              "UNSIGNED||492D31|N\n");
}

// Files that cannot be read are failures of their own; the other files are
// imported.
TEST(QD0IMPCFGTest, FilesThatCannotBeOpenedAreFailures) {
    const Installation installation;
    const TempDir folder;
    ASSERT_EQ(::mkdir(folder.file("CO_folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(folder.file("gone").c_str(), folder.file("CATEGORY_gone.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo(folder.file("CATEGORY_fifo").c_str(), 0600), 0);
    folder.write("CATEGORY_ok.txt", Category("OK", "sound") + End);
    const RunResult r = installation.Run(folder.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder.str() + "/CATEGORY_fifo : open failed (not a regular file)\n" + folder.str() +
                         "/CATEGORY_gone.txt : open failed (No such file or directory)\n" + folder.str() +
                         "/CO_folder : open failed (not a regular file)\n");
    EXPECT_EQ(r.out, "On traite le fichier CATEGORY_fifo\n" + NotProcessed("CATEGORY_fifo") +
                         "On traite le fichier CATEGORY_gone.txt\n" + NotProcessed("CATEGORY_gone.txt") +
                         "On traite le fichier CATEGORY_ok.txt\n" + Processed("CATEGORY_ok.txt") +
                         "On traite le fichier CO_folder\n" + NotProcessed("CO_folder"));
    EXPECT_EQ(installation.Query("SELECT ID FROM \"QDM\".CFG_CATEGORY;"), "OK\n");
}

// Files that are not export files are refused, each alone in its folder so
// that the exit code is its own: nothing reaches the model, and the console
// does not call them processed.
TEST(QD0IMPCFGTest, FilesThatAreNotExportFilesAreRefused) {
    std::string random(4096, '\0');
    std::uint32_t state = 63;
    for (char& c : random) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"CATEGORY_random.bin", random},
        {"CO_random.bin", random},
        {"CATEGORY_CO_random.bin", random},
        {"CATEGORY_empty.txt", ""},
        {"CO_notes.txt", "Configuration notes\nID=ENGINE\n"},
        // Values with no instance to hold them give no key either.
        {"CATEGORY_values.txt", "<LUMARA:ATTRIBUTE NAME=ID TYPE=STRING>\n<LUMARA:VALUE>X</LUMARA:VALUE>\n"},
    };
    const std::string refused = " : not an export file (no line <LUMARA:INSTANCE OID=... LATETYPE=...>): nothing imported\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Installation installation;
        const TempDir folder;
        folder.write(c.name, c.text);
        const RunResult r = installation.Run(folder.str());
        EXPECT_EQ(r.status, 1);
        const std::string name = c.name;
        const int passes = (name.find("CATEGORY") != std::string::npos) + (name.find("CO") != std::string::npos);
        std::string out = "On traite le fichier " + name + "\n", err;
        for (int i = 0; i < passes; ++i) {
            out += NotProcessed(name);
            err += folder.file(name) + refused;
        }
        EXPECT_EQ(r.out, out);
        EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(name + " trait\xC3\xA9\n"), std::string::npos);
        EXPECT_EQ(installation.Query("SELECT COUNT(*) FROM \"QDM\".CFG_CATEGORY;"), "0\n");
        EXPECT_EQ(installation.Query("SELECT COUNT(*) FROM \"QDM\".CFG_OBJECT;"), "0\n");
    }
}

TEST(QD0IMPCFGTest, AFolderThatCannotBeListedFails) {
    const Installation installation;
    const TempDir folder;
    const RunResult r = installation.Run(folder.file("missing"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, folder.file("missing") + " : cannot list the export folder\n");
}

// A failing model call is reported and ends that import; what the import
// created before it is committed by the end of the file, and the
// configured-object import of the same file still runs.
TEST(QD0IMPCFGTest, AFailingCallEndsTheImportAndKeepsWhatWasMade) {
    const Installation installation;
    const TempDir folder;
    folder.write("CATEGORY_CO.txt", read_file(Export + "/CATEGORY_CO.txt"));
    const RunResult r = installation.Run(folder.str(), {{"QDM_FAIL", "KVXICfgSpecCategory.SetExclusive"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder.str() + "/CATEGORY_CO.txt : SetExclusive failed (0x80004005)\n");
    EXPECT_EQ(installation.Query("SELECT ID, EXCLUSIVE FROM \"QDM\".CFG_CATEGORY;"), "BRAKES|N\n");
    EXPECT_EQ(installation.Query("SELECT COUNT(*) FROM \"QDM\".CFG_SPECIFICATION;"), "0\n");
    EXPECT_EQ(installation.Query("SELECT TARGETKIND, NAME FROM \"QDM\".CFG_DESIGNUSE, \"QDM\".CFG_OBJECT;"),
              "CATEGORY|Brake kit\n");
}

TEST(QD0IMPCFGTest, AFailedCommitIsReportedAndKeepsNothing) {
    const Installation installation;
    const TempDir folder;
    folder.write("CATEGORY_A.txt", read_file(Export + "/CATEGORY_A.txt"));
    const RunResult r = installation.Run(folder.str(), {{"QDM_FAIL", "KVXICfgManager.Commit"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder.str() + "/CATEGORY_A.txt : Commit failed (0x80004005)\n");
    EXPECT_EQ(installation.Query("SELECT COUNT(*) FROM \"QDM\".CFG_CATEGORY;"), "0\n");
}

}  // namespace
