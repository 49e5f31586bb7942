/*
 * Checks the names GetInstallName returns for a name type and a product letter. Folder names are
 * built from environment variables, which each test sets or removes for a scope before asking; the
 * other names are fixed or depend on the letter.
 */
#include "InstallNames.h"

#include "TempDir.h"

#include <gtest/gtest.h>

using testing_support::ScopedEnv;

namespace {
// Copies the characters into a string of its own, as a view would depend on the object it came
// from.
std::u16string Name(int type, int letter) { return std::u16string(GetInstallName(type, letter).View()); }
}  // namespace

TEST(InstallNames, FoldersFollowTheEnvironmentAtEveryCall) {
    // Removed for the whole test, so the default database name first follows the folder.
    ScopedEnv dbf("tolv_dbf", nullptr);
    {
        ScopedEnv lib("tolv_lib", nullptr);
        EXPECT_EQ(Name(kNameInstallFolder, 0), u"\\tolv\\");
        EXPECT_EQ(Name(kNameWorkFolder, 0), u"\\tolv\\work\\");
        EXPECT_EQ(Name(kNameDefaultDatabase, 0), u"\\tolv\\work\\drovane.dbf");
    }
    {
        ScopedEnv lib("tolv_lib", "/opt/tolv");
        // The closing backslash is added even after a path written with forward slashes.
        EXPECT_EQ(Name(kNameInstallFolder, 5), u"/opt/tolv\\");
        EXPECT_EQ(Name(kNameLanguageFolder, 1), u"/opt/tolv\\");
        EXPECT_EQ(Name(kNameWordsFile, 0), u"/opt/tolv\\dwords.dat");
    }
    {
        ScopedEnv lib("tolv_lib", "C:\\tolv\\");
        // A folder that already ends in a backslash gets no second one.
        EXPECT_EQ(Name(kNameInstallFolder, 0), u"C:\\tolv\\");
        ScopedEnv db("tolv_dbf", "x.dbf");
        // tolv_dbf replaces the whole path; the name is not placed in the work folder.
        EXPECT_EQ(Name(kNameDefaultDatabase, 0), u"x.dbf");
    }
}

TEST(InstallNames, HomeFolder) {
    // Removes the three variables of the machine running the test, which would otherwise decide
    // the result.
    ScopedEnv drive("HOMEDRIVE", nullptr), path("HOMEPATH", nullptr), home("HOME", nullptr);
    EXPECT_EQ(Name(kNameHomeFolder, 0), u"");
    {
        ScopedEnv h("HOME", "/home/ann");
        EXPECT_EQ(Name(kNameHomeFolder, 0), u"/home/ann\\");
    }
    // Drive and path are joined as they stand, \"C:\" and \"\\Users\\ann\\\", with HOME still
    // absent.
    ScopedEnv d("HOMEDRIVE", "C:"), p("HOMEPATH", "\\Users\\ann\\");
    EXPECT_EQ(Name(kNameHomeFolder, 0), u"C:\\Users\\ann\\");
}

TEST(InstallNames, FixedNamesAndProductLetters) {
    EXPECT_EQ(Name(kNameDefaultDefFile, 0), u"DRS160.DEF");
    EXPECT_EQ(Name(kNameProductWord, 0), u"DROVANE");
    EXPECT_EQ(Name(kNameDatabaseMagic, 0), u"DVDB");
    EXPECT_EQ(Name(kNameLockMode, 0), u"");
    EXPECT_EQ(Name(kNameInputFormat, 0), u"APT");
    EXPECT_EQ(Name(kNameRegistryKey, 5), u"TOLV\\DROVANE\\drg160");
    EXPECT_EQ(Name(7, 0), u"");  // not used by this system
    // The last two rows, 0 and 42, show the fallback for letters without names of their own:
    // prefix drs160, language file drs160s.lng, no help file and no profile.
    struct {
        int letter;
        const char16_t *prefix, *language, *help, *profile;
    } letters[] = {
        {1, u"drq160", u"drs160q.lng", u"pivrahlp.chm", u"Interface"},
        {2, u"drs160", u"drs160qwu.dll", u"", u""},
        {3, u"drg160", u"drs160g.lng", u"molte.hlp", u"Interface"},
        {4, u"drl160", u"drs160l.lng", u"", u""},
        {5, u"drg160", u"drs160gwu.dll", u"molte.hlp", u"Launch"},
        {6, u"drb160", u"drs160s.lng", u"drb160c.hlp", u""},
        {7, u"drb160", u"drs160s.lng", u"drb160m.hlp", u""},
        {8, u"emu160", u"drs160s.lng", u"", u""},
        {9, u"kal160", u"kal160k.lng", u"", u"Interface"},
        {10, u"kal160", u"drs160s.lng", u"", u"Launch"},
        {0, u"drs160", u"drs160s.lng", u"", u""},
        {42, u"drs160", u"drs160s.lng", u"", u""},
    };
    for (const auto& l : letters) {
        EXPECT_EQ(Name(kNameFamilyPrefix, l.letter), l.prefix) << l.letter;
        EXPECT_EQ(Name(kNameLanguageFile, l.letter), l.language) << l.letter;
        EXPECT_EQ(Name(kNameHelpFile, l.letter), l.help) << l.letter;
        EXPECT_EQ(Name(kNameRegistryProfile, l.letter), l.profile) << l.letter;
    }
    EXPECT_EQ(GetPlatformCode(), 1);
    EXPECT_EQ(GetPlatformNumber(), 1);
}
