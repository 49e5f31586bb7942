/*
 * Checks how message texts are found by catalogue name and key, how parameters fill the %s places,
 * and when the caller's default text is given instead. KVX_MSG_PATH and KVX_MSG_SHOW_KEYS steer
 * the lookup through the process environment, so the tests set or clear them with ScopedEnv
 * objects whose scope decides which checks they affect. The first test reads the catalogues beside
 * the program, and the second puts folders of its own on the search path.
 */
#include <gtest/gtest.h>

#include "KVXMsgCatalog.h"
#include "TempDir.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// The test program's own catalogues are copied into msg/ beside it.
TEST(KVXMsgCatalogTest, TextsFromTheCatalogueBesideTheProgram) {
    // Both variables are unset first, so that settings of the shell that runs the tests cannot
    // change the results.
    ScopedEnv path("KVX_MSG_PATH", nullptr);
    ScopedEnv keys("KVX_MSG_SHOW_KEYS", nullptr);
    KVXUnicodeString two[] = {"Ann", "late"};
    KVXUnicodeString one[] = {"50"};
    // A %s without a parameter becomes empty text, as in the second row, where only one of the two
    // is counted. A key that is listed with an empty text gives that empty text and not the
    // default.
    struct Case {
        const char* key;
        const KVXUnicodeString* params;
        int count;
        const char* defaultText;
        const char* want;
    } cases[] = {
        {"IDS_GREETING", two, 2, "unused", "Hello Ann, you are late."},
        {"IDS_GREETING", two, 1, "", "Hello Ann, you are ."},
        {"IDS_PERCENT", one, 1, "", "100% of 50"},
        {"IDS_TWO_LINES", nullptr, 0, "", "First line\n  indented second line"},
        {"IDS_EMPTY", two, 0, "default", ""},
        {"IDS_MISSING", two, 2, "No %s here (%s)", "No Ann here (late)"},
        {"IDS_MISSING", nullptr, 0, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVXMsgCatalog::BuildMessage("KVXTestCatalog", c.key, c.params, c.count, c.defaultText), c.want) << c.key;
    EXPECT_EQ(KVXMsgCatalog::BuildMessage("KVXNoCatalog", "IDS_GREETING", two, 2, "Hi %s"), "Hi Ann");
    // A catalogue name with folder parts gives the default, although the plain name finds "100% of
    // 50" for the same key.
    EXPECT_EQ(KVXMsgCatalog::BuildMessage("../tests/msg/KVXTestCatalog", "IDS_PERCENT", one, 1, "d"), "d");
    EXPECT_EQ(KVXRscCatalog::BuildResource("KVXTestCatalog", "IDS_SEPARATOR"), "----");
    EXPECT_EQ(KVXRscCatalog::BuildResource("KVXTestCatalog", "IDS_GREETING", nullptr, 0, "none"), "none");
}

TEST(KVXMsgCatalogTest, SearchPathComesFirstAndKeysCanBeShown) {
    TempDir a, b;
    a.write("Other.msg", "IDS_ONLY_A  from a\n");
    b.write("KVXTestCatalog.msg", "IDS_GREETING  Override %s\n");
    KVXUnicodeString p[] = {"x", "y|z"};
    {
        // The empty entry between the two colons must not end the search: KVXTestCatalog is found
        // only in the second folder.
        ScopedEnv path("KVX_MSG_PATH", (a.str() + "::" + b.str()).c_str());
        EXPECT_EQ(KVXMsgCatalog::BuildMessage("KVXTestCatalog", "IDS_GREETING", p, 1, ""), "Override x");
        // The first file found is the catalogue: its missing keys are not looked up further on.
        EXPECT_EQ(KVXMsgCatalog::BuildMessage("KVXTestCatalog", "IDS_PERCENT", p, 1, "dflt"), "dflt");
        EXPECT_EQ(KVXMsgCatalog::BuildMessage("Other", "IDS_ONLY_A", nullptr, 0, ""), "from a");
        // From here to the end of the block the key and its parameters stand in for the text, even
        // when the catalogue does not exist. A "|" inside a parameter is not escaped, so "x" and
        // "y|z" read like three parameters.
        ScopedEnv keys("KVX_MSG_SHOW_KEYS", "1");
        EXPECT_EQ(KVXMsgCatalog::BuildMessage("KVXTestCatalog", "IDS_GREETING", p, 2, ""), "[IDS_GREETING|x|y|z]");
        EXPECT_EQ(KVXMsgCatalog::BuildMessage("KVXNoCatalog", "IDS_X", nullptr, 0, "dflt"), "[IDS_X]");
        EXPECT_EQ(KVXRscCatalog::BuildResource("KVXTestCatalog", "IDS_SEPARATOR"), "[IDS_SEPARATOR]");
    }
    // The same catalogue name must now give the text beside the program again, so a catalogue read
    // earlier from another folder must not be reused.
    ScopedEnv path("KVX_MSG_PATH", nullptr);
    EXPECT_EQ(KVXMsgCatalog::BuildMessage("KVXTestCatalog", "IDS_GREETING", p, 2, ""), "Hello x, you are y|z.");
}

}  // namespace
