/*
 * Checks how an alias is turned into an engine and a place, from prefixed forms, from an alias
 * file and from the fallback to a folder. Each test writes its file into a temporary folder and
 * points environment variables at it before it resolves a name. FindAlias is also called directly
 * on a text, to look at the error it reports.
 */
#include <gtest/gtest.h>

#include "KVXDbAlias.h"
#include "KVXDbInternalError.h"
#include "TempDir.h"

using px5base::DbTarget;

// The file defines prod twice and the first entry wins, giving proddb. PROD matches neither, since
// names are case-sensitive, and is taken as a folder.
TEST(Alias, FormsFileAndDefault) {
    testing_support::TempDir dir;
    const std::string file = dir.write("aliases",
                                       "# test aliases\n\n  prod = pg:proddb \nlocal=sqlite:/srv/db\nprod = pg:other\n");
    testing_support::ScopedEnv env("KVX_DB_ALIASES", file.c_str());
    struct Case {
        const char* alias;
        DbTarget::Kind kind;
        const char* where;
    } cases[] = {
        {"sqlite:/a b", DbTarget::Kind::Sqlite, "/a b"}, {"pg:db1", DbTarget::Kind::Postgres, "db1"},
        {"prod", DbTarget::Kind::Postgres, "proddb"},    {"local", DbTarget::Kind::Sqlite, "/srv/db"},
        {"./folder", DbTarget::Kind::Sqlite, "./folder"}, {"PROD", DbTarget::Kind::Sqlite, "PROD"},
    };
    for (const auto& c : cases) {
        const DbTarget t = px5base::ResolveAlias(c.alias);
        EXPECT_EQ(t.kind, c.kind) << c.alias;
        EXPECT_EQ(t.where, c.where) << c.alias;
    }
}

TEST(Alias, MalformedFileIsAnErrorNamingTheLine) {
    testing_support::TempDir dir;
    const std::string file = dir.write("aliases", "a = pg:x\nbroken line\n");
    testing_support::ScopedEnv env("KVX_DB_ALIASES", file.c_str());
    try {
        px5base::ResolveAlias("a");
        FAIL() << "no error";
    } catch (const KVXDbInternalError& e) {
        // The comment-free first line is valid and defines the very alias asked for, yet the fault
        // on the second must still be reported.
        EXPECT_NE(std::string(e.GetMessageText()).find("line 2"), std::string::npos) << e.GetMessageText();
        EXPECT_STREQ(e.GetClassName(), "KVXDbInternalError");
        EXPECT_TRUE(e.IsAKindOf("KVXOutsideError"));
    }
    std::string error;
    EXPECT_FALSE(px5base::FindAlias("x = mysql:db\n", "x", error));
    EXPECT_NE(error.find("line 1"), std::string::npos);
    // An entry without a name is an error even when the name looked up is empty too.
    EXPECT_FALSE(px5base::FindAlias("= pg:db\n", "", error));
    EXPECT_FALSE(error.empty());
}

TEST(Alias, FileFromXdgConfigHomeAndAFolderInItsPlaceIsRefused) {
    testing_support::TempDir dir;
    dir.write("kvxdb/aliases", "mine = pg:mydb\n");
    testing_support::ScopedEnv unset("KVX_DB_ALIASES", nullptr);
    testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", dir.str().c_str());
    EXPECT_EQ(px5base::ResolveAlias("mine").where, "mydb");
    // Set over the earlier unset, this variable takes precedence over the XDG folder, and a folder
    // where a file is expected must throw.
    testing_support::ScopedEnv folder("KVX_DB_ALIASES", dir.str().c_str());
    EXPECT_THROW(px5base::ResolveAlias("mine"), KVXDbInternalError);
}
