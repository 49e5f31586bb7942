// The launch panel (dialog 451) driven by the scripted shell over fixture
// databases written from the file layout alone (postdb/tests/dbfixture.py).
#include "LaunchPanel.h"

#include "LaunchApp.h"
#include "PathUtils.h"
#include "PostData.h"
#include "PostDatabase.h"
#include "Registry.h"
#include "ScriptShell.h"
#include "Settings.h"
#include "Shell.h"
#include "StartupSteps.h"
#include "PostDbFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;

std::string Utf8(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString Wide(const std::string& s) { return CWideString(NarrowToWide(s).c_str()); }
// A host path as the program holds it after a file dialog.
std::string Win(std::string s) {
    // Replaces slashes only and adds no drive letter. Paths chosen through a file dialog come back
    // in this form, while a path put straight into the options keeps its slashes, so expected
    // values use this only after browsing.
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}
// A text as a quoted script word.
std::string Q(const std::string& s) { return ui::Quote(ui::FromUtf8(s)); }


// Posts in directory order: DED (dedicated), LATHE (one version with
// inconsistencies), MILL (versions 1 to 3), NOGEN (not generated only, not
// listed), and a machine model (never listed).
constexpr const char* kPosts = R"({"entries": [
  {"name": "MILL", "version": "01", "machine": "FANUC 0M", "description": "first mill"},
  {"name": "MILL", "version": "02", "machine": "FANUC 0M", "description": "second mill"},
  {"name": "MILL", "version": "03", "machine": "FANUC 0M", "description": "third mill",
   "date": "17-Mar-2009", "time": " 14:05:59.10"},
  {"name": "LATHE", "version": "01", "machine_number": 1, "description": "lathe"},
  {"name": "DED", "version": "01", "second": 1, "description": "dedicated"},
  {"name": "NOGEN", "version": "01", "machine_number": -1},
  {"name": "MODEL1", "version": "01", "kind": 1}
]})";

// Gives a test its own folder with a registry, a default database path and a CL file. A test sets
// up options and cam, then calls Run with a script. The panel writes its results back into the
// same options, so a second Run in one test starts from what the first one left there.
class LaunchPanelTest : public ::testing::Test {
protected:
    // Declared first because the initialisers of the environment members below call dir.file, and
    // members are built in declaration order.
    TempDir dir;
    ScopedEnv registry{"REGISTRY_DIR", dir.file("registry").c_str()};
    // Only the path is set here. No file is written, so the panel meets a missing default database
    // unless a test creates one.
    ScopedEnv dbf{"tolv_dbf", dir.file("default.dbf").c_str()};
    ScopedEnv lib{"tolv_lib", dir.str().c_str()};
    ScopedEnv cl{"tolv_cl", nullptr};
    SCamSettings cam;
    SLaunchOptions options;
    // Not an owner: the shell itself is handed to ui::SetShell. The pointer serves to read the
    // transcript while that shell is still installed, and Run replaces it.
    ui::ScriptShell* script = nullptr;

    void SetUp() override {
        SetupRegistryKey();
        // The options hold a pointer to cam, so a test can still change cam after SetUp and the
        // panel sees the change.
        options.camSettings = &cam;
        // A CL file has to be named, because an empty CL field disables OK and the scripts could
        // not finish with "click 1".
        options.clFile = Wide(dir.write("part.cl", "FINI\n"));
    }
    // Takes the shell out again so that the next test does not start with this one's script. The
    // script pointer must not be used after this.
    void TearDown() override { ui::TakeShell(); }

    // Returns the host path of the written fixture. An empty path means that writing failed; it is
    // reported here, but the test goes on.
    std::string Database(const std::string& name, const std::string& json = kPosts) {
        const std::string path = testing_support::WritePostDbFixture(dir, name, json);
        EXPECT_FALSE(path.empty()) << name;
        return path;
    }

    // Runs the panel on the script; the script's expectations must all hold.
    PanelResult Run(const std::string& lines) {
        auto shell = ui::ScriptShell::FromText(lines);
        // The raw pointer has to be fetched before the move below, which leaves the local owner
        // empty.
        script = shell.get();
        ui::SetShell(std::move(shell));
        const PanelResult result = RunLaunchPanelDialog(options);
        // The transcript is printed with a failure, since the count alone does not tell which
        // expectation broke.
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        return result;
    }
    std::string Transcript() const { return script ? script->Transcript() : std::string(); }
    // The fallback is an empty text, so a value that was never stored and one stored empty look
    // the same to a test.
    static std::string Setting(const char16_t* name) {
        return WideToNarrow(win::GetProfileString(u"Settings", name, u""));
    }
};

// The count of 4 is the MACHIN entry at index 0 plus DED, LATHE and MILL, sorted by name although
// the fixture names MILL first. Selection starts at 1, the first real post. Revisions are listed
// newest first, so for MILL item 0 is "3" and item 2 is "1".
TEST_F(LaunchPanelTest, ListsPostsAndOkStoresTheNewestRevision) {
    options.dbFile = Wide(Database("posts.dbf"));
    const PanelResult r = Run(
        "dialog 451\n"
        "expect count 1018 4\n"
        "expect item 1018 0 \"Use MACHIN statement\"\n"
        "expect item 1018 1 \"DED\"\n"
        "expect item 1018 2 \"LATHE\"\n"
        "expect item 1018 3 \"MILL\"\n"
        "expect selection 1018 1\n"
        "expect enabled 1\n"
        "select 1018 \"MILL\"\n"
        "expect count 1071 3\n"
        "expect item 1071 0 \"3\"\n"
        "expect item 1071 2 \"1\"\n"
        "expect text 1071 \"3\"\n"
        "expect enabled 1071\n"
        "expect visible 1004\n"
        "expect hidden 1021\n"
        "click 1\n");
    EXPECT_EQ(r, PanelResult::Ok);
    // The newest revision is stored without a number. An older one gets a suffix, as in
    // "MILL.160;2".
    EXPECT_EQ(Utf8(options.postName), "MILL.160");
    EXPECT_EQ(Utf8(options.dbFile), dir.file("posts.dbf"));
    // OK is also what records the CL file, the database and the window position in the settings.
    EXPECT_EQ(Setting(u"CL MRU01"), dir.file("part.cl"));
    EXPECT_EQ(Setting(u"DBF MRU01"), dir.file("posts.dbf"));
    EXPECT_FALSE(Setting(u"Last Position").empty());
}

// What the panel shows when OK is pressed.
class ProbePanel : public CLaunchPanelDlg {
public:
    using CLaunchPanelDlg::CLaunchPanelDlg;
    // Reads the controls before calling the base class, because the base OnOK ends the dialog and
    // the controls may no longer be readable after it.
    void OnOK() override {
        const int sel = m_cbPost.GetCurSel();
        for (int i = 0; i < m_cbPost.GetCount(); ++i) images.push_back(m_cbPost.GetItemImage(i));
        selected = sel;
        description = WideToNarrow(m_txtDescription.GetWindowText());
        CLaunchPanelDlg::OnOK();
    }
    // One image index per list entry, in list order, so element 0 belongs to the MACHIN entry.
    std::vector<int> images;
    int selected = -1;
    std::string description;
};

// Selects one post of each type and compares the description text and the list images at the
// moment OK is pressed.
TEST_F(LaunchPanelTest, DescriptionsTypesAndImages) {
    options.dbFile = Wide(Database("posts.dbf"));
    struct Case {
        const char* post;
        const char* type;
        const char* texts;
        // True when the revision box should be enabled. DED and LATHE have a single version and
        // leave it disabled; MILL has three.
        bool revisions;
    };
    for (const Case& c : {Case{"DED", "Post type:\t\tDedicated", "dedicated", false},
                          Case{"LATHE", "Post type:\t\tGenerated with inconsistencies", "lathe", false},
                          Case{"MILL", "Post type:\t\tGenerated", "Description:\t\tthird mill\nMachine descriptor:\tFANUC 0M", true}}) {
        SCOPED_TRACE(c.post);
        // The shell is installed by hand instead of through Run, because Run opens the panel by
        // its public function and the probe class has to be opened directly.
        auto shell = ui::ScriptShell::FromText(std::string("dialog 451\nselect 1018 \"") + c.post + "\"\n" +
                                               (c.revisions ? "expect enabled 1071\n" : "expect disabled 1071\n") +
                                               "click 1\n");
        script = shell.get();
        ui::SetShell(std::move(shell));
        ProbePanel dialog(options);
        EXPECT_EQ(dialog.DoModal(), ui::IDOK);
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        // The MACHIN entry has no image (-1), the dedicated DED has 2, and the generated LATHE and
        // MILL have 0. Inconsistencies change the type text of LATHE but not its image. The list
        // is the same in the three cases, as the selection stays on the newest revision.
        EXPECT_EQ(dialog.images, (std::vector<int>{-1, 2, 0, 0}));
        EXPECT_NE(dialog.description.find(c.type), std::string::npos) << dialog.description;
        EXPECT_NE(dialog.description.find(c.texts), std::string::npos) << dialog.description;
        // Position 0 means that the description has to start with the full name, for example "Full
        // postname:", two tabs and "MILL.160;". The revision after the semicolon is not compared.
        EXPECT_EQ(dialog.description.find("Full postname:\t\t" + std::string(c.post) + ".160;"), 0u) << dialog.description;
    }
}

// Only the selected post shows the image of its chosen revision.
TEST_F(LaunchPanelTest, RevisionImages) {
    // MIX changes its type between versions: 01 is dedicated and 02 is generated. That makes the
    // image depend on the revision chosen.
    options.dbFile = Wide(Database("mixed.dbf", R"({"entries": [
      {"name": "MIX", "version": "01", "second": 1}, {"name": "MIX", "version": "02"}, {"name": "ZED"}]})"));
    struct Case {
        const char* lines;
        std::vector<int> images;
    };
    // The images stand for MACHIN, MIX and ZED. Selecting MIX shows its newest version 02, so 0.
    // Choosing revision 1 turns it to 2. Moving on to ZED puts MIX back to 0, because the revision
    // choice does not outlive the selection.
    for (const Case& c : {Case{"select 1018 \"MIX\"\n", {-1, 0, 0}},
                          Case{"select 1018 \"MIX\"\nselect 1071 \"1\"\n", {-1, 2, 0}},
                          Case{"select 1018 \"MIX\"\nselect 1071 \"1\"\nselect 1018 \"ZED\"\n", {-1, 0, 0}}}) {
        SCOPED_TRACE(c.lines);
        auto shell = ui::ScriptShell::FromText(std::string("dialog 451\n") + c.lines + "click 1\n");
        script = shell.get();
        ui::SetShell(std::move(shell));
        ProbePanel dialog(options);
        EXPECT_EQ(dialog.DoModal(), ui::IDOK);
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        EXPECT_EQ(dialog.images, c.images);
    }
}

// Tips of disabled controls come through the panel; the edit part of the CL
// box shows none.
TEST_F(LaunchPanelTest, TipsOfDisabledControls) {
    options.dbFile = Wide(Database("posts.dbf"));
    // Emptying the CL field disables OK, so hovering over 1 asks for the tip of a disabled
    // control.
    Run("dialog 451\ntext 1038 \"\"\nhover 1\nhover 1038\nclick 2\n");
    const std::string t = Transcript();
    EXPECT_NE(t.find("tip 1 \"Press this button when you are ready"), std::string::npos) << t;
    EXPECT_EQ(t.find("tip 1038"), std::string::npos) << t;
}

// Accepted Options settings: a new CL file asks 580 (No asks again next
// time), a post choice asks 579 unless the tape name has its own extension.
TEST_F(LaunchPanelTest, QuestionsAfterAcceptedOptions) {
    options.dbFile = Wide(Database("posts.dbf"));
    const std::string a = dir.write("a.cl", "x"), b = dir.write("b.cl", "x");
    // The questions depend on this flag. Answering yes clears it, so it has to be set again before
    // the second run.
    options.optionsAccepted = 1;
    options.tapeNameState = 3;
    // Answering no keeps the accepted settings, so the change to b.cl asks once more. Answering
    // yes drops them. That makes two questions for two changes.
    Run("dialog 451\ntext 1038 " + Q(a) + "\nanswer no\ntext 1038 " + Q(b) + "\nanswer yes\nclick 1\n");
    // Counts how often a text occurs by searching again from one character past the last hit.
    const auto count = [](const std::string& t, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(Transcript(), "The CL file has changed"), 2u) << Transcript();
    EXPECT_EQ(options.optionsAccepted, 0);

    options.optionsAccepted = 1;
    // With 1 a post choice asks about the tape extension, which did not happen with the 3 used
    // above.
    options.tapeNameState = 1;
    // Two answers come before the select, because the question already appears while the panel is
    // opening. Both are no, which keeps the flag set, so choosing MILL asks a third time and yes
    // clears it.
    Run("dialog 451\nanswer no\nanswer no\nselect 1018 \"MILL\"\nanswer yes\nclick 1\n");
    EXPECT_GE(count(Transcript(), "A new tape file extension need to be applied"), 3u) << Transcript();
    EXPECT_EQ(options.optionsAccepted, 0);
}

TEST_F(LaunchPanelTest, RevisionsMachinAndTheRangeMessage) {
    options.dbFile = Wide(Database("posts.dbf"));
    Run("dialog 451\nselect 1018 \"MILL\"\nselect 1071 \"2\"\nclick 1\n");
    // Revision 2 is not the newest of MILL, so its number is added after a semicolon.
    EXPECT_EQ(Utf8(options.postName), "MILL.160;2");

    // The MACHIN entry shows its number field; 0 keeps the panel open with
    // the range message, 12 is stored as the post name.
    Run("dialog 451\nselect 1018 0\nexpect visible 1021\nexpect visible 1023\nexpect hidden 1004\n"
        "expect disabled 1071\ntext 1021 \"0\"\nclick 1\nanswer ok\nexpect text 1021 \"0\"\n"
        "text 1021 \"12\"\nclick 1\n");
    EXPECT_NE(Transcript().find("Please enter an integer between 1 and 99."), std::string::npos) << Transcript();
    // A MACHIN number is stored as bare digits, without the ".160" that a listed post gets.
    EXPECT_EQ(Utf8(options.postName), "12");
    // 100 is the first value above the range. The message leaves the panel open, so the script
    // needs the final "click 2" to get out.
    Run("dialog 451\nselect 1018 0\ntext 1021 \"100\"\nclick 1\nanswer ok\nclick 2\n");
    EXPECT_NE(Transcript().find("between 1 and 99"), std::string::npos) << Transcript();
}

// Checks how a post name given in advance is matched against the list, and what is selected when
// nothing matches.
TEST_F(LaunchPanelTest, NamedPosts) {
    options.dbFile = Wide(Database("posts.dbf"));
    cam.postGiven = 1;
    struct Case {
        const char* name;
        // Index in the post list: 0 is MACHIN, 1 DED, 2 LATHE and 3 MILL. On a miss the panel
        // falls back to 1, so only the message tells a miss from a real match on DED.
        int selection;
        const char* revision;  // "" for none
        bool message;
    };
    // "7" and "0" are taken as MACHIN numbers, but "00" is not and misses. "MILL.160;2" finds MILL
    // yet shows its newest revision 3. "mill" shows that case does not matter, and "ATH" that a
    // part of LATHE is enough. "MILL;2" without ".160" is not found.
    for (const Case& c : {Case{"7", 0, "", false}, Case{"0", 0, "", false}, Case{"00", 1, "1", true}, Case{"MILL.160;2", 3, "3", false},
                          Case{"mill", 3, "3", false}, Case{"MILL;2", 1, "1", true}, Case{"ATH", 2, "1", false},
                          Case{"NOPE.160", 1, "1", true}}) {
        SCOPED_TRACE(c.name);
        options.postName = c.name;
        std::string lines = "dialog 451\nexpect selection 1018 " + std::to_string(c.selection) + "\n";
        // The MACHIN cases have no revision, so they skip this check and test the number field
        // instead.
        if (*c.revision) lines += std::string("expect text 1071 \"") + c.revision + "\"\n";
        if (c.selection == 0) lines += std::string("expect text 1021 \"") + c.name + "\"\n";
        lines += "click 2\n";
        Run(lines);
        // The script does not answer the message. Its text is looked up in the transcript of the
        // run that just ended.
        const bool shown = Transcript().find("Unable to find post") != std::string::npos;
        EXPECT_EQ(shown, c.message) << Transcript();
    }
    // Inside a calling program's window the miss is not reported.
    cam.parentWindow = 5;
    options.postName = "NOPE";
    Run("dialog 451\nclick 2\n");
    EXPECT_EQ(Transcript().find("Unable to find post"), std::string::npos) << Transcript();
}

TEST_F(LaunchPanelTest, MissingDatabasesAndTheDefaultOne) {
    // A missing database empties the field; the missing default one is
    // created (5632 bytes); nothing is listed and OK stays disabled.
    options.dbFile = Wide(dir.file("gone.dbf"));
    // The count of 0 shows that even the MACHIN entry is left out when no database is open.
    Run("dialog 451\nexpect text 1032 \"\"\nexpect count 1018 0\nexpect disabled 1\nexpect disabled 1001\nclick 2\n");
    // 5632 bytes is the size of a newly created, empty database. The other creation tests expect
    // the same number.
    EXPECT_EQ(std::filesystem::file_size(dir.file("default.dbf")), 5632u);

    // An existing default database is left as it is.
    std::filesystem::remove(dir.file("default.dbf"));
    // The first run created this file, so it had to be removed before the fixture could take its
    // name.
    const std::string posts = Database("default.dbf");
    const auto size = std::filesystem::file_size(posts);
    // The options still name the missing gone.dbf, since cancelling did not change them. The posts
    // in the default database are therefore not listed in its place.
    Run("dialog 451\nexpect count 1018 0\nclick 2\n");
    EXPECT_EQ(std::filesystem::file_size(posts), size);

    // A file that is no database: message 538; a database of models only: string 554.
    options.dbFile = Wide(dir.write("junk.dbf", std::string(600, 'x')));
    // The file exists but holds only 600 letters, so it fails when it is loaded and not when it is
    // looked up.
    Run("dialog 451\nexpect count 1018 0\nexpect disabled 1\nclick 2\n");
    EXPECT_NE(Transcript().find("Error: Unable to load " + dir.file("junk.dbf") + " database."), std::string::npos)
        << Transcript();
    // The single entry is a machine model, which the list leaves out. The database opens without
    // an error but has nothing to offer, and the hint appears in the description control 1004.
    options.dbFile = Wide(Database("models.dbf", R"({"entries": [{"name": "M1", "kind": 1}]})"));
    Run("dialog 451\nexpect count 1018 0\nexpect disabled 1\nexpect visible 1004\nexpect text 1004 " +
        Q("There are no generated or dedicated post-processors\nin the selected database. Use the \"Import\" button "
          "to\nread in external .DP or .DMP files.") +
        "\nclick 2\n");
}

TEST_F(LaunchPanelTest, BrowsingToADatabase) {
    options.dbFile = Wide(Database("posts.dbf"));
    // "x" when "x.dbf" exists: opened as it is.
    const std::string other = Database("other.dbf", R"({"entries": [{"name": "ONLY"}]})");
    // Remembered so that the check after the run can tell whether browsing to an existing database
    // left its size alone.
    const auto size = std::filesystem::file_size(other);
    // The file dialog gets the name without its extension. The field then shows the full name with
    // ".dbf" and backslashes, and ONLY is item 1 because MACHIN is item 0.
    Run("dialog 451\nclick 1035\nfile " + Q(dir.file("other")) + "\nexpect text 1032 " + Q(Win(other)) +
        "\nexpect item 1018 1 \"ONLY\"\nclick 1\n");
    EXPECT_EQ(std::filesystem::file_size(other), size);
    EXPECT_EQ(Utf8(options.postName), "ONLY.160");
    EXPECT_EQ(Utf8(options.dbFile), Win(other));
    EXPECT_NE(Transcript().find("Open/Create"), std::string::npos) << Transcript();

    // A new name: created with ".dbf" appended, listed empty.
    Run("dialog 451\nclick 1035\nfile " + Q(dir.file("fresh")) + "\nexpect text 1032 " + Q(Win(dir.file("fresh.dbf"))) +
        "\nexpect count 1018 0\nexpect disabled 1\nclick 2\n");
    // Cancelling does not remove the file that browsing created. It also leaves the options on
    // other.dbf, which is why the next run starts from that database and returns to it.
    EXPECT_EQ(std::filesystem::file_size(dir.file("fresh.dbf")), 5632u);

    // A name that cannot be created: the previous database comes back.
    Run("dialog 451\nclick 1035\nfile " + Q(dir.file("no/such/folder/x")) + "\nexpect text 1032 " + Q(Win(other)) +
        "\nexpect count 1018 2\nclick 2\n");
}

TEST_F(LaunchPanelTest, RecentListsAndPosition) {
    options.dbFile = Wide(Database("posts.dbf"));
    const std::string a = dir.write("a.cl", "x"), b = dir.write("b.cl", "x"), c = dir.write("c.cl", "x");
    win::WriteProfileString(u"Settings", u"CL MRU01", NarrowToWide(a));
    // Sits between two existing files, so the expected list also shows that a gap does not cut off
    // the later entries.
    win::WriteProfileString(u"Settings", u"CL MRU02", NarrowToWide(dir.file("missing.cl")));
    win::WriteProfileString(u"Settings", u"CL MRU03", NarrowToWide(b));
    // A negative left coordinate, to see what the panel stores when it closes.
    win::WriteProfileString(u"Settings", u"Last Position", u"-50,20");
    // c.cl is the current file but was never stored as recent, so the drop-down still counts only
    // a.cl and b.cl.
    options.clFile = Wide(c);
    // Missing files are not offered; a picked entry updates the CL field.
    Run("dialog 451\nexpect count 1038 2\nexpect item 1038 0 \"" + a + "\"\nexpect item 1038 1 \"" + b +
        "\"\nselect 1038 1\nexpect text 1038 \"" + b + "\"\nclick 1\n");
    EXPECT_EQ(Utf8(options.clFile), b);
    EXPECT_EQ(Setting(u"CL MRU01"), b);
    // The picked b.cl moved to the front and a.cl moved down one place, which pushed out the
    // missing file.
    EXPECT_EQ(Setting(u"CL MRU02"), a);
    // The stored "-50,20" becomes "1,20": the negative coordinate is replaced by 1 and the other
    // one is kept.
    EXPECT_EQ(Setting(u"Last Position"), "1,20");

    // An empty CL field disables OK, Options and SIM.
    Run("dialog 451\ntext 1038 \"\"\nexpect disabled 1\nexpect disabled 1001\nexpect disabled 1057\n"
        "text 1038 \"" + a + "\"\nexpect enabled 1\nclick 2\n");
}

TEST_F(LaunchPanelTest, BackgroundTipsAndHelp) {
    options.dbFile = Wide(Database("posts.dbf"));
    options.background = 1;
    options.interfaceKit = "CATIA";
    cam.camCustomized = 1;
    Run("dialog 451\nexpect disabled 1042\nexpect disabled 1047\ncheck 1063 0\nexpect enabled 1045\n"
        "help 1018\nhelp 1002\nhelp 1057\nkey 0 f1\nclick 9\nclick 2\n");
    const std::string t = Transcript();
    EXPECT_NE(t.find("tip 1018 \"Selects the PIVRA post processor"), std::string::npos) << t;
    EXPECT_NE(t.find("Currently using CATIA interface kit with customization."), std::string::npos) << t;
    EXPECT_NE(t.find("Simvara is disabled."), std::string::npos) << t;
    std::size_t helps = 0;
    // The help number is expected twice, matching the F1 key and the click on 9. Help asked for a
    // single control shows up as a tip instead.
    for (std::size_t at = t.find("0x201C3"); at != std::string::npos; at = t.find("0x201C3", at + 1)) ++helps;
    EXPECT_EQ(helps, 2u) << t;
}

// A database held in memory by a calling program: listed from its temporary
// file, handed over by that path and never recorded.
TEST_F(LaunchPanelTest, InMemoryDatabase) {
    // Puts the temporary folder inside the test folder, so the file name made below can be mapped
    // back to a host path.
    ScopedEnv tmp("TMPDIR", dir.str().c_str());
    cam.memoryDatabase = 0x51;
    CWideString path;
    // For a given non-zero number the function returns that number, and the panel arrives at the
    // same path from cam.memoryDatabase. The fixture can thus be put there before the panel runs.
    ASSERT_EQ(MakeTempFileName(path, 0x51), 0x51u);
    const std::string windows = Utf8(path);
    // Takes the part after the last backslash of the program's path and joins it to the test
    // folder to get the host file.
    const std::string host = dir.file(windows.substr(windows.rfind('\\') + 1));
    std::filesystem::rename(Database("memory.dbf"), host);
    // A value stored beforehand. Finding it unchanged afterwards proves that the temporary path
    // was not recorded.
    win::WriteProfileString(u"Settings", u"DBF MRU01", u"kept.dbf");
    // The database field shows a fixed label instead of the temporary path, while the posts are
    // listed as usual.
    Run("dialog 451\nexpect text 1032 \"-- Pivra -- (Posts in Memory)\"\nexpect item 1018 3 \"MILL\"\nclick 1\n");
    EXPECT_EQ(Utf8(options.dbFile), Utf8(path));
    EXPECT_EQ(cam.doNotSaveDbNames, 1);
    EXPECT_EQ(Setting(u"DBF MRU01"), "kept.dbf");
}

// The selected post's tape extension is read from its stored common data.
TEST_F(LaunchPanelTest, PostTapeExtension) {
    const std::string path = dir.file("tape.dbf");
    {
        // Lives in its own block so that the database object is gone before the panel opens the
        // same file.
        CPostDatabase database(0, "");
        ASSERT_EQ(CreateNewDatabase(database, Wide(path)), 1);
        for (const char* name : {"NCPOST", "PLAIN"}) {
            CPostData post;
            // strcmp gives 0 for equal texts, so PLAIN gets eight blanks and NCPOST gets "NC"
            // padded to eight. The field has a fixed width and no terminating zero is copied.
            std::memcpy(post.GetImage() + kTapeExtensionOffset, std::strcmp(name, "PLAIN") ? "NC      " : "        ", 8);
            CWideString full(name);
            ASSERT_EQ(database.SaveEntry(full, post, 0, 0, 0, 0), 1) << name;
        }
    }
    options.dbFile = Wide(path);
    Run("dialog 451\nselect 1018 \"NCPOST\"\nclick 1\n");
    // The padding blanks are cut off, so the eight stored characters come back as two.
    EXPECT_EQ(Utf8(cam.postTapeExtension), "NC");
    // cam still holds "NC" from the run before, so this also checks that a blank field clears the
    // old extension.
    Run("dialog 451\nselect 1018 \"PLAIN\"\nclick 1\n");
    EXPECT_EQ(Utf8(cam.postTapeExtension), "");
    Run("dialog 451\nselect 1018 0\nclick 1\n");
    EXPECT_EQ(Utf8(cam.postTapeExtension), "");
}

TEST(LaunchPanelHelpers, FormatEntryDate) {
    struct Case {
        const char* text;
        bool formatted;
    };
    // A leading blank, a one-digit hour, a lower-case month and two blanks before the time are
    // accepted. A missing time or missing seconds, no blank between date and time, an unknown
    // month, 31 February and hour 25 are refused.
    for (const Case& c : {Case{" 5-Jan-2006 9:07:05.25", true}, Case{"17-mar-2009  14:05:59", true},
                          Case{" 5-Jan-2006", false}, Case{"05-Jan-200609:07:05.25", false},
                          Case{"5-Xyz-2006 9:07:05", false}, Case{"31-Feb-2006 9:07:05", false},
                          Case{"5-Jan", false}, Case{"", false}, Case{"-", false}, Case{"5-Jan-2006 25:00:00", false},
                          Case{"5-Jan-2006 9:07", false}}) {
        SCOPED_TRACE(c.text);
        // Filled with old text so that a refused date has to empty both results, not just leave
        // them alone.
        CWideString date("stale"), time("stale");
        FormatEntryDate(c.text, date, time);
        EXPECT_EQ(!date.IsEmpty(), c.formatted) << Utf8(date);
        EXPECT_EQ(!time.IsEmpty(), c.formatted) << Utf8(time);
        EXPECT_LT(date.GetLength(), 80);
    }
    CWideString date, time;
    FormatEntryDate("17-Mar-2009 14:05:59.10", date, time);
    EXPECT_NE(Utf8(date).find("2009"), std::string::npos) << Utf8(date);
    // The weekday is not in the input and has to be worked out: 17 March 2009 was a Tuesday.
    EXPECT_NE(Utf8(date).find("Tuesday"), std::string::npos) << Utf8(date);
    // Only "05:59" is compared, which fits both a 24-hour 14:05:59 and a 12-hour 2:05:59.
    EXPECT_NE(Utf8(time).find("05:59"), std::string::npos) << Utf8(time);
}

TEST(LaunchPanelHelpers, NewDatabasesNeverReplaceOldOnes) {
    TempDir dir;
    CPostDatabase database(0, "");
    const std::string path = dir.write("kept.dbf", "precious");
    // An existing file makes the call return 0, and the check below shows that its contents were
    // not touched.
    EXPECT_EQ(CreateNewDatabase(database, Wide(path)), 0);
    EXPECT_EQ(read_file(path), "precious");
    EXPECT_EQ(CreateNewDatabase(database, Wide(dir.file("new.dbf"))), 1);
    EXPECT_EQ(std::filesystem::file_size(dir.file("new.dbf")), 5632u);
    EXPECT_EQ(Utf8(WithDatabaseExtension("x")), "x.dbf");
    EXPECT_EQ(Utf8(WithDatabaseExtension("x.DBF")), "x.DBF");
    // A bare ".dbf" counts as a name without an extension, so one is added. An existing extension
    // is recognised in upper case too, as "x.DBF" shows.
    EXPECT_EQ(Utf8(WithDatabaseExtension(".dbf")), ".dbf.dbf");
}

}  // namespace
