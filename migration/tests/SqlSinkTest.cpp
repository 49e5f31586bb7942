// The two variants of the sink family: scripts byte for byte, the split
// table, the script file's safety and checks, and the database sinks on both
// engines.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "DbFixture.h"
#include "SqlSink.h"

using namespace migration;
using testing_support::read_file;

namespace {

// Runs the datadomain and electrical sinks, each as a script writer and as a database executor.
// Script tests feed orders, let the sink close, then compare the whole file with the header
// constants plus the expected body. Database tests run orders on a live connection and look at the
// tables, the trace and the error output. Fatal errors end the process, so they run in forked
// children, and the exit code tells both variant and cause: 2, 3 and 4 for datadomain, 20, 21, 22
// and 30 for electrical.
const std::string kDdHeader = "-- -- \n-- -- Generated File For DataDomain Columns Migration (T6R10 -> T6R11)\n-- -- \n";
const std::string kElHeader = "-- -- \n-- -- Generated File For Electrical Extension Migration (T6R10 -> T6R11)\n-- -- \n";

// The death tests look at the files the child leaves, so the child must
// share the parent's folders: fork without exec.
class Sink : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // GoogleTest builds a new fixture for each test, so the folder starts empty; the file counts
    // below depend on that.
    testing_support::TempDir dir_;
};

std::string words(std::size_t first_len, std::string rest) { return std::string(first_len, 'a') + rest; }

TEST_F(Sink, SplitTable) {
    struct Case {
        std::string order, written;
    };
    const std::string a80(80, 'a');
    // A line breaks at the first blank outside quotes at index 80 or later, and the count restarts
    // on the new line. In the fourth row the blank at index 85 breaks, the one after "x" comes too
    // early, and the one after the 90 b's breaks again. In the fifth, the blank in "My Owner" is
    // at index 81 but quoted, so the break waits until after ".X".
    const std::vector<Case> cases = {
        {a80, a80 + ";\n"},                                         // 80 characters: one line
        {"a b" + std::string(78, 'c'), "a b" + std::string(78, 'c') + ";\n"},  // 81, blanks only before 80
        {a80 + " rest", a80 + "\n  rest;\n"},                       // a blank at index 80
        {words(85, " x ") + std::string(90, 'b') + " y", words(85, "\n  x ") + std::string(90, 'b') + "\n  y;\n"},
        // Blanks inside quotes are never a break: the owner keeps its name.
        {"UPDATE " + std::string(70, 'T') + " \"My Owner\".X SET A = 'a b' WHERE B = 1",
         "UPDATE " + std::string(70, 'T') + " \"My Owner\".X\n  SET A = 'a b' WHERE B = 1;\n"},
        {std::string(79, 'x') + " 'it''s a b' tail", std::string(79, 'x') + " 'it''s a b'\n  tail;\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(datadomain::SplitOrder(c.order), c.written) << c.order;
}

TEST_F(Sink, DataDomainScriptIsWrittenLiterallyAndRenamedIntoPlaceOnClose) {
    // The "%s %d" must reach the file unchanged, which shows that orders are not used as format
    // strings.
    const std::string long_order = std::string(80, 'a') + " %s %d rest";
    for (int split : {1, 0}) {
        const std::string name = dir_.file(split ? "f.sql" : "F.sql");
        datadomain::ScriptSqlSink sink(name, split);
        // The three calls give three different results: no value writes an empty line, an empty
        // string writes the bare "-- -- " prefix, and text follows that prefix.
        sink.Comment(std::nullopt);
        sink.Comment(std::string());
        sink.Comment(std::string("Temporary Table Creation"));
        sink.Execute(long_order, 1);
        sink.Commit();
        // The final name must not exist yet, so a run that stops halfway cannot leave a partial
        // script under it.
        EXPECT_FALSE(std::filesystem::exists(name)) << "written before the close";
        sink.Close();
        const std::string order = split ? std::string(80, 'a') + "\n  %s %d rest;\n" : long_order + ";\n";
        EXPECT_EQ(read_file(name), kDdHeader + "\n-- -- \n-- -- Temporary Table Creation\n" + order + "COMMIT WORK;\n");
    }
    // Nothing is left beside the scripts.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);
}

TEST_F(Sink, AnExistingScriptKeepsItsModeAndOtherKindsOfFileAreRefused) {
    const std::string name = dir_.write("old.sql", "old");
    ::chmod(name.c_str(), 0640);
    { datadomain::ScriptSqlSink sink(name, 0); }
    // The sink was given no order and no explicit Close; leaving its scope was enough to replace
    // "old" with the header.
    EXPECT_EQ(read_file(name), kDdHeader);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // The mask 07777 drops the file type bits and keeps the permissions, so the replacement must
    // have taken over 0640 from the old file.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::string link = dir_.file("link.sql");
    std::filesystem::create_symlink(name, link);
    const std::string fifo = dir_.file("fifo.sql");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The four refused targets are a symbolic link, a FIFO, a directory and a path whose folder
    // does not exist.
    for (const std::string& bad : {link, fifo, dir_.str(), dir_.file("no/such/folder.sql")}) {
        EXPECT_EXIT(datadomain::ScriptSqlSink(bad, 1), ::testing::ExitedWithCode(2),
                    "^Impossible to open file \"" + bad + "\" \\(in write mode\\)\n$");
        EXPECT_EXIT(electrical::ScriptSqlSink(bad, 2), ::testing::ExitedWithCode(30), "Impossible to open file");
    }
    EXPECT_EQ(read_file(name), kDdHeader);  // the link's target is untouched
}

TEST_F(Sink, AFailedWriteEndsTheRunAndLeavesTheOldScript) {
    const std::string name = dir_.write("full.sql", "previous run\n");
    auto fill = [&](bool electrical_variant) {
        // Going over the file size limit raises SIGXFSZ, which kills the process by default.
        // Ignored, it lets the write fail with "File too large", the error the sink has to report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The 300-character order alone exceeds these 200 bytes. The limit is set only in the
        // death test's child, so the parent can still write files.
        const rlimit small{200, 200};
        setrlimit(RLIMIT_FSIZE, &small);
        const std::string big(300, 'x');
        if (electrical_variant) {
            electrical::ScriptSqlSink sink(name, 1);
            sink.Execute(big);
            sink.Commit();
        } else {
            datadomain::ScriptSqlSink sink(name, 0);
            sink.Execute(big, 0);
            sink.Commit();
        }
        // Reached only if the sink let the failure pass; status 0 then fails both expectations.
        // The sink has left its scope by now, so its destructor has run too.
        std::exit(0);
    };
    EXPECT_EXIT(fill(false), ::testing::ExitedWithCode(2), "^Impossible to write file \"" + name + "\" : File too large\n$");
    EXPECT_EXIT(fill(true), ::testing::ExitedWithCode(30), "^Impossible to write file \"" + name + "\" : File too large\n$");
    EXPECT_EQ(read_file(name), "previous run\n");
    // The old script is the only file left, so the partly written one was removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(Sink, AScriptStillOpenWhenTheProgramEndsIsClosedIntoPlace) {
    const std::string name = dir_.file("left.sql");
    auto run = [&] {
        // std::exit destroys static objects but not locals, so a local sink would never be closed
        // here.
        static std::optional<datadomain::ScriptSqlSink> sink;  // outlives the exit below
        sink.emplace(name, 1);
        sink->Execute("DROP TABLE \"O\".T", 1);
        std::exit(13);
    };
    // Status 13 must come through unchanged: closing the script during the exit does not replace
    // it.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(13), "");
    EXPECT_EQ(read_file(name), kDdHeader + "DROP TABLE \"O\".T;\n");
}

TEST_F(Sink, ElectricalScript) {
    const std::string name = dir_.file("e.sql");
    {
        // The number selects the prologue: 2 writes the WHENEVER line, 1 the UPDATE COMMAND
        // OPTIONS line, and 3 nothing beyond the header.
        electrical::ScriptSqlSink sink(name, 2);
        sink.Prologue();
        std::string buffer;
        sink.DropMigrationObjects(std::nullopt, "\"O\"", buffer);
        // The first name in the list is dropped as a view and the following ones as tables. The
        // buffer ends up with the last order, without its semicolon.
        sink.DropMigrationObjects(std::vector<std::string>{"MIG_EXTV", "MIG_A"}, "\"O\"", buffer);
        EXPECT_EQ(buffer, "DROP TABLE \"O\".MIG_A");
        sink.Execute(std::nullopt);
        // In a script "@" becomes a line break, so this order is written as "A", then "B;" on the
        // next line. The database sink turns it into a blank instead.
        sink.Execute(std::string("A@B"));
        sink.Comment(std::string(" "));
        sink.Comment(std::nullopt);
        sink.Commit();
    }
    EXPECT_EQ(read_file(name), kElHeader +
                                   "\nWHENEVER SQLERROR EXIT 1\n\n"
                                   "-- --  \n-- -- Drop temporary tables\n-- --  \n"
                                   "DROP VIEW \"O\".MIG_EXTV;\n\nDROP TABLE \"O\".MIG_A;\n\n"
                                   "A\nB;\n\n-- --  \n\nCOMMIT WORK;\n");
    const std::string db2 = dir_.file("db2.sql"), other = dir_.file("other.sql");
    {
        electrical::ScriptSqlSink a(db2, 1), b(other, 3);
        a.Prologue();
        b.Prologue();
    }
    EXPECT_EQ(read_file(db2), kElHeader + "\nUPDATE COMMAND OPTIONS USING S ON;\n\n");
    EXPECT_EQ(read_file(other), kElHeader);
}

using DatabaseSink = testing_support::DbEngineTest;

TEST_P(DatabaseSink, DataDomainOrdersRunAndFailuresEndTheRun) {
    GTEST_FLAG_SET(death_test_style, "fast");
    auto c = Connect();
    datadomain::DatabaseSqlSink sink(*c);
    sink.Comment(std::string("nothing"));
    sink.Execute("CREATE TABLE \"O\".T (A INTEGER)", 0);
    sink.Execute("INSERT INTO \"O\".T VALUES (1)", 0);
    sink.Commit();
    ::testing::internal::CaptureStderr();
    // The last argument decides what a failure does: with 1 it is swallowed, with 0 the process
    // ends with code 3.
    sink.Execute("DROP TABLE \"O\".RDBTMPDDMIGR11", 1);  // ignored: the run goes on, silently
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    sink.Execute("INSERT INTO \"O\".T VALUES (2)", 0);
    sink.Commit();
    // The count of 2 takes in the row inserted after the ignored failure, so that failure must not
    // spoil the transaction that follows.
    EXPECT_EQ(testing_support::chomp(Outside(sqlite() ? "SELECT count(*) FROM \"O\".T" : "SELECT count(*) FROM \"O\".t").out), "2");
    // The message repeats the order, then a blank line, then the engine's own text, which differs
    // between engines and is matched only as ".+".
    EXPECT_EXIT(sink.Execute("DROP TABLE \"O\".MISSING", 0), ::testing::ExitedWithCode(3),
                "^SQL Order : DROP TABLE \"O\".MISSING\n\n.+\n$");
    EXPECT_EXIT(
        {
            c->Close();
            sink.Commit();
        },
        ::testing::ExitedWithCode(4), "^\nthe database connection is not open\n$");
}

TEST_P(DatabaseSink, ElectricalOrdersAndDropsOfWhatExists) {
    GTEST_FLAG_SET(death_test_style, "fast");
    auto c = Connect();
    electrical::DatabaseSqlSink sink(*c);
    sink.Prologue();
    sink.Execute(std::nullopt);
    sink.Execute(std::string("CREATE@TABLE \"O\".MIG_A (A INTEGER)"));  // "@" runs as a blank
    sink.Execute(std::string("CREATE TABLE \"O\".MIG_C (A INTEGER)"));
    // The view reads from MIG_A, so it has to be dropped first; PostgreSQL refuses to drop a table
    // that a view still depends on.
    sink.Execute(std::string("CREATE VIEW \"O\".MIG_EXTV AS SELECT A FROM \"O\".MIG_A"));
    sink.Commit();

    std::string buffer = "untouched";
    ::testing::internal::CaptureStderr();
    {
        testing_support::ScopedEnv trace("KVX_DB_TRACE", "1");
        // Neither name exists yet, so no DROP may be run and the buffer must keep its old content.
        // The trace on standard error is what shows that no order was sent.
        sink.DropMigrationObjects(std::vector<std::string>{"MIG_NOVIEW", "MIG_B"}, "\"O\"", buffer);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("DROP"), std::string::npos);
    EXPECT_EQ(buffer, "untouched");
    sink.Execute(std::string("CREATE TABLE \"O\".MIG_B (A INTEGER)"));
    sink.Commit();
    ::testing::internal::CaptureStderr();
    {
        testing_support::ScopedEnv trace("KVX_DB_TRACE", "1");
        // MIG_B exists by now and is dropped, while MIG_NONE is skipped. Unlike the script sink,
        // this one drops only what it finds.
        sink.DropMigrationObjects(std::vector<std::string>{"MIG_EXTV", "MIG_A", "MIG_B", "MIG_NONE"}, "\"O\"", buffer);
    }
    std::string drops;
    {
        std::istringstream trace_lines(::testing::internal::GetCapturedStderr());
        // Keeps each traced line from "DROP" onwards, so whatever the trace prints before the
        // order does not matter. The order of the drops is compared as well.
        for (std::string line; std::getline(trace_lines, line);)
            if (line.find("DROP") != std::string::npos) drops += line.substr(line.find("DROP")) + "\n";
    }
    EXPECT_EQ(drops, "DROP VIEW \"O\".MIG_EXTV\nDROP TABLE \"O\".MIG_A\nDROP TABLE \"O\".MIG_B\n");
    // The buffer holds the last order that was run, not one for the skipped MIG_NONE.
    EXPECT_EQ(buffer, "DROP TABLE \"O\".MIG_B");
    sink.Commit();
    // A describe with 0 columns means the object is gone. MIG_C was not in the list and must keep
    // its one column.
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "MIG_EXTV").GetColumnCount(), 0);
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "MIG_A").GetColumnCount(), 0);
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "MIG_B").GetColumnCount(), 0);
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "MIG_C").GetColumnCount(), 1);

    // An owner made only of its two quotes has an empty name; it is refused with its own exit
    // code, 22.
    EXPECT_EXIT(sink.DropMigrationObjects(std::vector<std::string>{"X"}, "\"\"", buffer), ::testing::ExitedWithCode(22),
                "^problem with owner \"\"\n$");
    // The message shows the order with "@" already replaced by a blank, so it is the text as it
    // was run.
    EXPECT_EXIT(sink.Execute(std::string("DROP@TABLE \"O\".MISSING")), ::testing::ExitedWithCode(20),
                "^SQL Order : DROP TABLE \"O\".MISSING\n\n.+\n$");
    EXPECT_EXIT(
        {
            c->Close();
            sink.Commit();
        },
        ::testing::ExitedWithCode(21), "not open");
}

// Only the DatabaseSink tests are repeated for each engine; the Sink tests need no database and
// run once.
INSTANTIATE_TEST_SUITE_P(Engines, DatabaseSink, ::testing::Values(testing_support::Eng::Sqlite, testing_support::Eng::Pg),
                         testing_support::EngName);

}  // namespace
