// The new-files check, the new-files dialog (907), the import chooser with
// its extra panel (908) and ImportFiles, driven by the scripted shell over an
// import folder and fixture databases of a temporary folder.
#include "NewFiles.h"

#include "LaunchApp.h"
#include "PostDatabase.h"
#include "PostDbFixture.h"
#include "Registry.h"
#include "ScriptShell.h"
#include "Settings.h"
#include "Shell.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(NarrowToWide(s).c_str()); }
std::string Q(const std::string& s) { return ui::Quote(ui::FromUtf8(s)); }
std::string Win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Sets a file's last-write time (seconds since 1970).
void SetWritten(const std::string& path, std::int64_t seconds) {
    // The two entries are access time and write time. Both get whole seconds, so the later
    // comparisons with a stamp are exact.
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One generated post (machine number 0) in a dedicated post file.
constexpr const char* kOneGeneratedPost = R"({"posts": [
  {"name": "MILL01.160;1", "release": 16.0, "sections": [{"name": "GDESC", "words": {"208": 3}, "size": 624}]}]})";

// A test puts files with fixed write times into the import folder, installs a script and then
// calls the import code with a Context. Results are read from the transcript, the registry stamp,
// the refill counter and the database itself.
class NewFilesTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv registry{"REGISTRY_DIR", dir.file("registry").c_str()};
    ScopedEnv lib{"tolv_lib", dir.str().c_str()};
    ui::ScriptShell* script = nullptr;
    std::string folder;
    std::string database;
    int refills = 0;

    void SetUp() override {
        SetupRegistryKey();
        folder = dir.file("import");
        std::filesystem::create_directories(folder);
        // The new-files check takes its folder from this setting, which is stored with backslashes
        // as the program would have saved it.
        SaveBrowseFolder(BrowseFolder::Import, W(Win(folder)));
        database = testing_support::WritePostDbFixture(dir, "work.dbf", R"({"entries": [{"name": "OLD"}]})");
        ASSERT_FALSE(database.empty());
    }
    void TearDown() override { ui::TakeShell(); }

    // Creates a file that only looks importable by its name. That is enough for the search, which
    // goes by extension and time, but an import of it adds nothing.
    std::string Import(const std::string& name, std::int64_t written) {
        const std::string path = folder + "/" + name;
        dir.write("import/" + name, "not a post file");
        // Must come after the write, which would set the time to now.
        SetWritten(path, written);
        return path;
    }
    // Builds a real post file by running the Python fixture script on a JSON description. The
    // description lies outside the import folder, so only the result can be found there.
    std::string DedicatedPost(const std::string& name, std::int64_t written) {
        const std::string spec = dir.write(name + ".json", kOneGeneratedPost);
        const std::string path = folder + "/" + name;
        const std::string script =
            (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../postdb/tests/dpfixture.py").lexically_normal().string();
        EXPECT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + path + "' '" + spec + "'").c_str()), 0);
        SetWritten(path, written);
        return path;
    }
    ImportContext Context(const std::string& db) {
        ImportContext context;
        context.database = W(db);
        // Counts the calls so that a test can tell whether the import asked for the post list to
        // be filled again. The callback holds this fixture, so the context must not outlive it.
        context.refillPostList = [this] { ++refills; };
        return context;
    }
    void Script(const std::string& lines) {
        auto shell = ui::ScriptShell::FromText(lines);
        script = shell.get();
        ui::SetShell(std::move(shell));
    }
    // Besides failed expectations, this refuses dialogs the script did not foresee and script
    // steps that were never used.
    void ExpectScriptHeld() {
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        EXPECT_EQ(script->Transcript().find("not expected"), std::string::npos) << script->Transcript();
        EXPECT_EQ(script->Transcript().find("unused:"), std::string::npos) << script->Transcript();
    }
    bool InTranscript(const std::string& text) const { return script->Transcript().find(text) != std::string::npos; }
    // Tests pass 7 as the fallback where a stored 0 or 1 is expected, so a missing value cannot
    // pass for a real one.
    std::uint32_t Setting(const char16_t* name, std::uint32_t fallback) {
        return win::GetProfileInt(u"Settings", name, fallback);
    }
};

TEST_F(NewFilesTest, FilesNewerThanTheStampDotDpFirst) {
    Import("c.dmp", 1'600'000'300);
    Import("b.dp", 1'600'000'200);
    Import("a.DP", 1'600'000'100);
    // This file and the next carry the latest time on purpose. If either were counted, the newest
    // time below would be wrong.
    Import("notes.txt", 1'700'000'000);
    Import(".dp", 1'700'000'000);  // no name before the extension
    const std::string f = Win(folder);
    auto names = [](const FileList& list) {
        std::string out;
        for (const CWideString& p : list) out += N(p) + ";";
        return out;
    };
    // The .dp files come first although c.dmp is the newest, and "a.DP" shows that the case of the
    // extension does not matter.
    EXPECT_EQ(names(FindImportFiles(W(f), {})), f + "\\a.DP;" + f + "\\b.dp;" + f + "\\c.dmp;");
    const base::FileTime newest = NewestImportTime(W(f));
    EXPECT_EQ(newest, base::filetime_from_unix(1'600'000'300));
    // Strictly newer: the file written at the stamp is not offered.
    EXPECT_EQ(names(FindImportFiles(W(f), base::filetime_from_unix(1'600'000'200))), f + "\\c.dmp;");
    EXPECT_EQ(names(FindImportFiles(W(f), newest)), "");
    // A missing folder gives time zero and an empty list, not an error.
    EXPECT_EQ(NewestImportTime(W(f + "\\missing")).ticks(), 0u);
    EXPECT_TRUE(FindImportFiles(W(f + "\\missing"), {}).empty());

    // The stamp is kept as its two halves.
    SaveImportStamp(newest);
    EXPECT_EQ(Setting(u"Last Import TimeStampHI", 7), newest.high);
    EXPECT_EQ(Setting(u"Last Import TimeStampLO", 7), newest.low);
    EXPECT_EQ(LoadImportStamp(), newest);
}

TEST_F(NewFilesTest, CancelStoresTheStampAndTheNextRunOffersOnlyNewerFiles) {
    Import("c.dmp", 1'600'000'300);
    Import("a.dp", 1'600'000'100);
    Import("b.dp", 1'600'000'200);
    const std::string f = Win(folder);
    Script("dialog 907\nexpect caption \"New / Updated files detected\"\n"
           "expect text 1079 " + Q(f + "\\a.dp\r\n" + f + "\\b.dp\r\n" + f + "\\c.dmp\r\n") + "\n"
           "expect text 1081 " + Q(database) + "\nexpect checked 1076\nclick 1075\n");
    // Cancelling returns 0, yet the stamp moves to the newest file seen (c.dmp at 300), so the
    // same files are not offered again.
    EXPECT_EQ(CheckNewFiles(Context(database)), 0);
    ExpectScriptHeld();
    EXPECT_EQ(LoadImportStamp(), base::filetime_from_unix(1'600'000'300));
    // The registry started without this value, so the 1 was written by the run itself.
    EXPECT_EQ(Setting(u"Use Auto Import", 7), 1u);
    EXPECT_EQ(refills, 0);

    // With an empty script, a dialog that opened after all would leave its number in the
    // transcript.
    Script("");
    CheckNewFiles(Context(database));
    EXPECT_FALSE(InTranscript("907")) << script->Transcript();

    Import("d.dp", 1'600'000'400);
    // Only d.dp is later than the stamp. Closing the window stores the stamp just as the cancel
    // button does.
    Script("dialog 907\nexpect text 1079 " + Q(f + "\\d.dp\r\n") + "\nclose\n");
    CheckNewFiles(Context(database));
    ExpectScriptHeld();
    EXPECT_EQ(LoadImportStamp(), base::filetime_from_unix(1'600'000'400));

    // Switched off: nothing is looked at.
    Import("e.dp", 1'600'000'500);
    win::WriteProfileInt(u"Settings", u"Use Auto Import", 0);
    Script("");
    CheckNewFiles(Context(database));
    EXPECT_FALSE(InTranscript("907"));
}

TEST_F(NewFilesTest, ImportFromTheDialogShowsTheSummaryAndCanSwitchTheCheckOff) {
    DedicatedPost("mill.dp", 1'600'000'100);
    // Clicking 1076 clears the check box before the import starts, so the import and the
    // switched-off check are tested in one pass.
    Script("dialog 907\nclick 1076\nexpect unchecked 1076\nclick 1064\n");
    CheckNewFiles(Context(database));
    ExpectScriptHeld();
    EXPECT_TRUE(InTranscript("Imported Objects :")) << script->Transcript();
    EXPECT_TRUE(InTranscript("Generated Post-processors : 1")) << script->Transcript();
    // Kinds of which nothing was imported are left out of the summary.
    EXPECT_FALSE(InTranscript("Dedicated Post-processors")) << script->Transcript();
    EXPECT_EQ(Setting(u"Use Auto Import", 7), 0u);
    EXPECT_EQ(refills, 1);
    EXPECT_EQ(LoadImportStamp(), base::filetime_from_unix(1'600'000'100));
    EXPECT_EQ(N(LoadBrowseFolder(BrowseFolder::Import)), Win(folder));

    // Opens the file again with a separate object, so the entry has to be on disk and not just in
    // the importer's memory.
    CPostDatabase check(1, CWideString(""));
    ASSERT_EQ(check.SetFileAndReadDirectory(W(database), 0), 0);
    EXPECT_EQ(check.FindEntry(W("MILL01.160;1"), nullptr), 1);

    // A path with "/" separators: the stamp still follows its folder.
    Script("");
    const std::string later = DedicatedPost("later.dp", 1'600'000'900);
    ImportFiles({W(later)}, Context(database));
    EXPECT_EQ(LoadImportStamp(), base::filetime_from_unix(1'600'000'900));

    // Nothing added: no summary.
    Script("");
    // The file does not exist, so nothing can be added.
    ImportFiles({W(Win(folder) + "\\missing.dmp")}, Context(database));
    EXPECT_FALSE(InTranscript("Imported Objects")) << script->Transcript();
}

// The sample post file that the program's page imports
// (samples/data/make-post-file) holds one generated post, MILL01.
TEST_F(NewFilesTest, TheSamplePostFileImportsItsPost) {
    const std::string path = folder + "/mill01.dp";
    const std::string maker =
        (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../samples/data/make-post-file")
            .lexically_normal()
            .string();
    // The maker is run as a program of its own, with the path of the file to write as its
    // argument.
    ASSERT_EQ(std::system(("'" + maker + "' '" + path + "'").c_str()), 0);
    Script("");
    EXPECT_EQ(ImportFiles({W(path)}, Context(database)), 1);
    EXPECT_TRUE(InTranscript("Generated Post-processors : 1")) << script->Transcript();
    CPostDatabase check(1, CWideString(""));
    ASSERT_EQ(check.SetFileAndReadDirectory(W(database), 0), 0);
    EXPECT_EQ(check.FindEntry(W("MILL01.160;1"), nullptr), 1);
}

TEST_F(NewFilesTest, DatabasesThatRefuseTheImport) {
    const std::string dp = DedicatedPost("mill.dp", 1'600'000'100);
    struct Case {
        const char* name;
        const char* header;
        const char* reason;
    };
    const Case cases[] = {
        {"old.dbf", R"("release": 140, )", "You can not write to a database that has been created"},
        {"sub.dbf", R"("subrev": "0250", )", "You can not write to a database that has been created"},
        {"export.dmp", R"("class": 2, )", "file format, not a database file format"},
        {"locked.dbf", R"("lock": "SECRET", )", "This database has been locked by a password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = testing_support::WritePostDbFixture(
            dir, c.name, std::string("{") + c.header + R"("entries": [{"name": "OLD"}]})");
        ASSERT_FALSE(db.empty());
        Script("");
        EXPECT_EQ(ImportFiles({W(dp)}, Context(db)), 0);
        // The doubled backslashes are meant: the transcript writes a line break as a backslash and
        // an "n".
        EXPECT_TRUE(InTranscript("It is not possible to Import to the selected database:\\n" + db + "\\n\\n"))
            << script->Transcript();
        EXPECT_TRUE(InTranscript(c.reason)) << script->Transcript();
        // A refused import must not move the stamp, or the files would no longer be offered for
        // another database.
        EXPECT_EQ(LoadImportStamp().ticks(), 0u);
    }
    EXPECT_EQ(refills, 0);

    Script("");
    EXPECT_EQ(ImportFiles({W(dp)}, Context("")), 0);
    EXPECT_TRUE(InTranscript("You must first select a database")) << script->Transcript();

    // Root may write to a file regardless of its permission bits, so this part would prove nothing
    // for that user.
    if (::geteuid() != 0) {
        ::chmod(database.c_str(), 0444);
        Script("");
        EXPECT_EQ(ImportFiles({W(dp)}, Context(database)), 0);
        EXPECT_TRUE(InTranscript("read-only attribute")) << script->Transcript();
    }
    EXPECT_EQ(refills, 0);
}

TEST_F(NewFilesTest, ChooserTakesSeveralFilesAndItsPanelSetsTheCheck) {
    const std::string a = DedicatedPost("a.dp", 1'600'000'100);
    const std::string b = Import("b.dmp", 1'600'000'200);  // refused by the database layer; a is still imported
    // Browse from the dialog opens the chooser; its panel shows and sets the switch.
    Script("dialog 907\nclick 1073\nexpect checked 1080\ncheck 1080 0\nfile " + Q(a) + " " + Q(b) + "\n");
    CheckNewFiles(Context(database));
    ExpectScriptHeld();
    EXPECT_TRUE(InTranscript("Open a File")) << script->Transcript();
    EXPECT_TRUE(InTranscript("Generated Post-processors : 1")) << script->Transcript();
    EXPECT_EQ(Setting(u"Use Auto Import", 7), 0u);
    // The stamp follows b.dmp, the newer of the two, although only a.dp could be imported.
    EXPECT_EQ(LoadImportStamp(), base::filetime_from_unix(1'600'000'200));

    // Names that do not fit the chooser's buffer count as cancel.
    const std::string longName = std::string(250, 'x') + ".dp";
    const std::string c = Import(longName, 1'600'000'300);
    CImportFileChooser chooser(0x120C, W("All files (*.*)|*.*||"), nullptr);
    Script("file " + Q(a) + " " + Q(c) + "\n");
    // 2 is the result for cancel and 1, below, for accepted files.
    EXPECT_EQ(chooser.Choose(), 2);
    Script("file " + Q(a) + "\n");
    EXPECT_EQ(chooser.Choose(), 1);
    // The same chooser is used again after the refused choice, so this also shows that no names
    // are left over from it.
    ASSERT_EQ(chooser.Files().size(), 1u);
    EXPECT_EQ(N(chooser.Files()[0]), Win(a));
}

}  // namespace
