// What belongs to the SQLite engine alone: the folder of schema files.
#include <gtest/gtest.h>

#include "KVXDbConnection.h"
#include "KVXDbCursor.h"
#include "DbFixture.h"
#include "Loopback.h"
#include "TempDir.h"

namespace {

// Builds the file with the sqlite3 program, apart from the code under test. The single lower-case
// row serves the LIKE check and the view test. A failure is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string make_schema(const testing_support::TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name + ".sqlite");
    const auto r = testing_support::run_program(testing_support::Tool("sqlite3"), {path, "CREATE TABLE T(A); INSERT INTO T VALUES ('xview');"});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

// Gives the message of the error that Open throws. The result of Open is not looked at, so a
// refused open (0) also comes back as "<opened>".
std::string message_of_open(const std::string& alias) {
    KVXDbDatabase db(KVXDbDatabase::DB2);
    KVXDbConnection c(db, alias, "", "");
    try {
        c.Open();
    } catch (const KVXDbInternalError& e) {
        return e.GetMessageText();
    }
    return "<opened>";
}

// A path that is no folder, whether absent or a plain file, must give 0 and not an exception; the
// "sqlite:" form of the alias behaves the same.
TEST(Sqlite, AMissingFolderIsARefusedOpen) {
    testing_support::TempDir dir;
    KVXDbDatabase db(KVXDbDatabase::Oracle);
    KVXDbConnection c(db, dir.file("missing"), "user", "secret");
    EXPECT_EQ(c.Open(), 0);
    KVXDbConnection file(db, "sqlite:" + dir.write("plain", "x"), "", "");
    EXPECT_EQ(file.Open(), 0);
}

TEST(Sqlite, SchemaFilesAreAttachedUnderTheirNames) {
    testing_support::TempDir dir;
    make_schema(dir, "My Owner");
    make_schema(dir, "It's");
    // A file without the .sqlite ending must not stop the open.
    dir.write("notes.txt", "not a schema");
    KVXDbDatabase db(KVXDbDatabase::Oracle);
    KVXDbConnection c(db, dir.str(), "", "");
    ASSERT_EQ(c.Open(), 1);
    KVXDbCursor cur(c, "", "", "");
    KVXDbBuffer buf;
    // Each table holds one row, so a sum of 2 needs both schemas attached, one with a blank and
    // one with an apostrophe in its name.
    cur.SetStatement("SELECT (SELECT count(*) FROM \"My Owner\".T) + (SELECT count(*) FROM \"It's\".T)");
    cur.Open(buf, 10);
    ASSERT_TRUE(cur.Fetch());
    EXPECT_EQ(cur.GetValue(1).GetInteger(), 2);
    cur.Close();
    // The LIKE patterns compare case-sensitively.
    cur.SetStatement("SELECT count(*) FROM \"My Owner\".T WHERE A LIKE '%VIEW'");
    cur.Open(buf, 10);
    ASSERT_TRUE(cur.Fetch());
    // SQLite's LIKE ignores ASCII case by default and would count 'xview' here, giving 1.
    EXPECT_EQ(cur.GetValue(1).GetInteger(), 0);
}

// main and temp are SQLite's own database names, and it compares them without regard to case,
// hence "TEMP".
TEST(Sqlite, ReservedNamesAndTooManyFilesFailTheOpenWithAMessage) {
    {
        testing_support::TempDir dir;
        make_schema(dir, "main");
        EXPECT_NE(message_of_open(dir.str()).find("reserves"), std::string::npos);
    }
    {
        testing_support::TempDir dir;
        make_schema(dir, "TEMP");
        EXPECT_NE(message_of_open(dir.str()).find("reserves"), std::string::npos);
    }
    testing_support::TempDir dir;
    // S0 to S10 make eleven files, one more than the limit.
    for (int i = 0; i < 11; ++i) make_schema(dir, "S" + std::to_string(i));
    EXPECT_NE(message_of_open(dir.str()).find("SQLite attaches at most 10"), std::string::npos)
        << message_of_open(dir.str());
}

TEST(Sqlite, AViewKeepsWorkingOnItsSchemaFileAlone) {
    testing_support::TempDir first, dir;
    std::string path = make_schema(first, "O");
    // As written, the view's text names its schema, which the file alone
    // does not know.
    const std::string sqlite3 = testing_support::Tool("sqlite3");
    auto r = testing_support::run_program(
        sqlite3, {":memory:", "ATTACH '" + path + "' AS \"O\"; CREATE VIEW \"O\".W AS SELECT A FROM \"O\".T;"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file is now opened directly, so its schema is called main and "O" is unknown. With -bail
    // the program stops at the error and returns a non-zero status.
    r = testing_support::run_program(sqlite3, {"-bail", path, "SELECT count(*) FROM W"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot reference objects in database O"), std::string::npos) << r.err;
    path = make_schema(dir, "O");

    KVXDbDatabase db(KVXDbDatabase::Oracle);
    KVXDbConnection c(db, dir.str(), "", "");
    ASSERT_EQ(c.Open(), 1);
    // The schema is named both in FROM and in the column "O".T.A; both have to go for the stored
    // view to work in the file alone.
    KVXDbCursor(c, "", "", "").Execute("CREATE VIEW \"O\".V AS SELECT A FROM \"O\".T WHERE \"O\".T.A = 'xview'", 0);
    // The sqlite3 program is another process and sees the view only once it is committed.
    c.Commit();
    r = testing_support::run_program(sqlite3, {"-bail", path, "SELECT * FROM V"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "xview\n");
}

}  // namespace
