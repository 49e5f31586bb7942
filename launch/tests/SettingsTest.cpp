// Registry settings: the record round trip, the DEF check, recently used lists, browse folders.
#include "LaunchOptions.h"
#include "Registry.h"
#include "Settings.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;

// N and W convert between the program's wide strings and std::string, so that expectations
// compare, and print, plain text.
std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(s.c_str()); }

// Sets access and modification time to a whole second. The ASSERT leaves only this helper: the
// test is marked as failed but goes on.
void SetTime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives each test fresh options and a registry in its own temporary folder. The members are built
// before SetUp runs, so the environment already points there when the registry key is set up.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The CAM settings are attached and the options made current first, because
        // ResetLaunchOptions takes no argument and has to find them that way.
        o.camSettings = &cam;
        SetCurrentOptions(&o);
        ResetLaunchOptions();
        SetupRegistryKey();
    }
    // The options are a member of the fixture and go away with it, so the global pointer must not
    // outlive them.
    void TearDown() override { SetCurrentOptions(nullptr); }
    // The registry file as it stands on disk, for checks on how a value is stored or that it is
    // not stored at all.
    std::string Hive() { return read_file(win::HiveFile(win::Hive::CurrentUser)); }

    // The order of the members counts: dir comes first because the paths are made from it, and
    // each string stands before the ScopedEnv that takes its pointer.
    TempDir dir;
    std::string regDir = dir.file("registry");
    ScopedEnv reg{"REGISTRY_DIR", regDir.c_str()};
    std::string libDir = dir.file("lib");
    ScopedEnv lib{"tolv_lib", libDir.c_str()};
    // Unset, because with tolv_dbf set the stored "Database" is not read and the round trip could
    // not show it.
    ScopedEnv dbf{"tolv_dbf", nullptr};
    ScopedEnv homeDrive{"HOMEDRIVE", nullptr};
    ScopedEnv homePath{"HOMEPATH", nullptr};
    SLaunchOptions o;
    SCamSettings cam;
};

// A registry that cannot be written (a full disk, a folder not writable):
// the save says which failure came first, and its warning names where, why
// and what to do.
TEST_F(SettingsTest, ASaveThatFailsSaysWhy) {
    const struct {
        const char* hook;
        // Windows error codes: 112 is a full disk, 5 is access denied, 0 is success.
        win::DWORD code;
        const char* cause;
    } cases[] = {
        {nullptr, 0, nullptr},
        {"1:ENOSPC", 112, "There is not enough space on the disk"},
        {"7:ENOSPC", 112, "There is not enough space on the disk"},
        {"2", 5, "Access is denied"},
    };
    // The first case has no hook and shows that an ordinary save returns 0; it has no cause, so
    // the warning text is skipped for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook ? c.hook : "no failure");
        ScopedEnv hook("REGISTRY_TEST_FAIL_WRITE", c.hook);
        o.postName = "P1";
        EXPECT_EQ(SaveSettings(o), c.code);
        if (!c.cause) continue;
        const std::string text = WideToNarrow(SettingsNotSavedText(c.code));
        // Searching backwards from position 0 can only match at the start, so this checks that the
        // warning begins with this text.
        EXPECT_EQ(text.rfind("Warning: The settings could not be saved in the registry (" +
                                 win::HiveFile(win::Hive::CurrentUser) + "): " + c.cause + ". ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("Free some space there, or make the folder writable (REGISTRY_DIR names it)"),
                  std::string::npos)
            << text;
    }
}

// Saves values that mostly differ from the defaults and loads them into a second, fresh record, so
// that nothing left in the first can make the test pass. The password and the player are the
// exceptions: they do not come back.
TEST_F(SettingsTest, SaveThenLoadRoundTrips) {
    o.dbFile = "/db/posts.dbf";
    o.postName = "P1";
    o.modelDbFile = "/db/models.dbf";
    o.modelName = "M1";
    // With a model name set, a missing "Sim Enabled" would load as 1, so getting 0 back shows that
    // the stored zero is what counts.
    o.simulation = 0;
    o.pid = "pid";
    o.wordsFile = "/w/words.dat";
    o.macrosBefore = "a.obj,b.obj";
    o.inputFormat = "ISO";
    o.defFile = "site.def";
    // The quotes inside the value must survive a file format that itself puts strings in quotes.
    o.userParameters = "u \"p\"";
    o.interfaceKit = "kitA";
    o.detail = 1;
    o.traceMacros = 1;
    o.createLog = 1;
    o.dbPassword = "s3cret";
    o.vmPlayer = "player";
    cam.language = "german";
    cam.nullInput = "ZERO";
    cam.inputWidth = "80";
    cam.tapeExtension = "nc";
    cam.camCustomized = 1;
    SaveSettings(o);
    const std::string hive = Hive();
    EXPECT_EQ(hive.find("s3cret"), std::string::npos) << hive;
    // A zero is written out, not left away. No file was made for site.def or kitA, so the record
    // for the DEF check holds an empty name and a size of 0.
    for (const char* name : {"\"Costum Settings\"=dword:00000001", "\"TAP Extention\"=\"nc\"", "\"Sim Enabled\"=dword:00000000",
                             "\"Last Used Def File\"=\"\"", "\"Last Used Kit Size\"=dword:00000000"})
        EXPECT_NE(hive.find(name), std::string::npos) << name << "\n" << hive;

    SLaunchOptions back;
    SCamSettings backCam;
    back.camSettings = &backCam;
    // Loading has to clear this old value; a field that was merely skipped would still say
    // "stale".
    back.vmPlayer = "stale";
    LoadSettings(back);
    EXPECT_EQ(N(back.dbFile), "/db/posts.dbf");
    EXPECT_EQ(N(back.postName), "P1");
    EXPECT_EQ(N(back.modelDbFile), "/db/models.dbf");
    EXPECT_EQ(N(back.modelName), "M1");
    EXPECT_EQ(back.simulation, 0);
    EXPECT_EQ(N(back.wordsFile), "/w/words.dat");
    EXPECT_EQ(N(back.macrosBefore), "a.obj,b.obj");
    EXPECT_EQ(N(back.inputFormat), "ISO");
    EXPECT_EQ(N(back.defFile), "site.def");
    EXPECT_EQ(N(back.userParameters), "u \"p\"");
    EXPECT_EQ(N(back.interfaceKit), "kitA");
    EXPECT_EQ(back.detail, 1);
    EXPECT_EQ(back.traceMacros, 1);
    EXPECT_EQ(back.createLog, 1);
    EXPECT_EQ(N(back.dbPassword), "");
    EXPECT_EQ(N(back.vmPlayer), "");
    EXPECT_EQ(N(backCam.language), "german");
    EXPECT_EQ(N(backCam.nullInput), "ZERO");
    EXPECT_EQ(N(backCam.inputWidth), "80");
    EXPECT_EQ(N(backCam.tapeExtension), "nc");
    EXPECT_EQ(backCam.camCustomized, 1);
}

// The steps build on one another: each starts from the options and the registry that the step
// before left behind.
TEST_F(SettingsTest, DefaultsAndDatabaseRules) {
    LoadSettings(o);  // nothing stored yet
    EXPECT_EQ(N(cam.nullInput), "ERROR");
    EXPECT_EQ(N(cam.circleDirection), "AUTOMATIC");
    EXPECT_EQ(N(cam.inputWidth), "72");
    EXPECT_EQ(N(cam.plotExtension), "bkp");
    EXPECT_EQ(o.simulation, 0);

    // "Sim Enabled" missing: a model name turns simulation on.
    win::WriteProfileString(kSectionSettings, u"Model Name", u"M");
    LoadSettings(o);
    EXPECT_EQ(o.simulation, 1);

    // With tolv_dbf set "Database" is not read, but still written.
    win::WriteProfileString(kSectionSettings, u"Database", u"/stored.dbf");
    {
        ScopedEnv set("tolv_dbf", "/env.dbf");
        // The registry holds /stored.dbf at this point; loading must not put it in place of this
        // name.
        o.dbFile = "/env.dbf";
        LoadSettings(o);
        EXPECT_EQ(N(o.dbFile), "/env.dbf");
        SaveSettings(o);
        EXPECT_EQ(win::GetProfileString(kSectionSettings, u"Database"), u"/env.dbf");
    }
    // doNotSaveDbNames keeps both stored names.
    cam.doNotSaveDbNames = 1;
    o.dbFile = "/new.dbf";
    o.modelDbFile = "/new-models.dbf";
    SaveSettings(o);
    // Still the name saved inside the block above, not /new.dbf. No model database name was ever
    // stored, so that one reads as empty.
    EXPECT_EQ(win::GetProfileString(kSectionSettings, u"Database"), u"/env.dbf");
    EXPECT_EQ(win::GetProfileString(kSectionSettings, u"Model Database"), u"");
}

// A result of 1 means the recorded DEF file and kit still hold, 0 that they must be read again.
// Each SaveSettings records the current state anew, so every step compares with the latest save.
TEST_F(SettingsTest, DefFilesUnchanged) {
    const std::string def = dir.write("site/site.def", "BEGIN DROVANE\nLET COMMENT = 'c'\nEND\n");
    const std::string kitDef = dir.write("lib/kit/kitA/DRS160.DEF", "BEGIN DROVANE\nLET COMMENT = 'k'\nEND\n");
    // Fixed times keep the clock out of the test; later steps move them by whole seconds.
    SetTime(def, 1000000000);
    SetTime(kitDef, 1000000000);

    // A first start has nothing recorded.
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 1), 0);

    o.defFile = W(def);
    o.interfaceKit.Empty();
    SaveSettings(o);
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 1), 1);
    // An empty name is the registry's "DEF File".
    EXPECT_EQ(DefFilesUnchanged(CWideString(), CWideString(), 1), 1);

    // Recorded in another case and another form, still the same file.
    std::string upper = def;
    // toupper is only defined for unsigned char values and EOF, hence the inner cast for bytes
    // above 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Replaces only the recorded name; the time and size from the last save stay as they were.
    win::WriteProfileString(kSectionSettings, u"Last Used Def File", W(upper).View());
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 1), 1);
    EXPECT_EQ(DefFilesUnchanged(W(dir.file("site/../site/site.def")), CWideString(), 1), 1);

    // Touched or grown: the DEF file is read again.
    SetTime(def, 1000000001);
    // One second later with the same content: the time alone is enough.
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 1), 0);
    SaveSettings(o);
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 1), 1);
    dir.write("site/site.def", "BEGIN DROVANE\nLET COMMENT = 'longer'\nEND\n");
    // Writing the file changed its time, so it is set back to the recorded one. Only the size
    // differs now: 'longer' is five bytes more than 'c'.
    SetTime(def, 1000000001);
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 1), 0);
    SaveSettings(o);
    EXPECT_EQ(DefFilesUnchanged(W(dir.file("missing.def")), CWideString(), 1), 0);

    // The kit: the registry's kit must be the one asked for, and unchanged.
    o.interfaceKit = "kitA";
    SaveSettings(o);
    EXPECT_EQ(DefFilesUnchanged(W(def), W("kitA"), 1), 1);
    // An empty kit name stands for the stored kit, just as an empty DEF name does.
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 1), 1);
    EXPECT_EQ(DefFilesUnchanged(W(def), W("KITA"), 1), 0);  // case counts
    EXPECT_EQ(DefFilesUnchanged(W(def), CWideString(), 0), 0);  // kits off, yet one stored
    SetTime(kitDef, 1000000005);
    // The DEF file is untouched here; a newer DRS160.DEF in the kit's folder is enough.
    EXPECT_EQ(DefFilesUnchanged(W(def), W("kitA"), 1), 0);
}

TEST_F(SettingsTest, RecentLists) {
    // Reads every place of a list, including empty ones, so that the order and the gaps can be
    // checked.
    auto values = [](RecentList list) {
        std::vector<std::string> out;
        for (int n = 1; n <= RecentListSize(list); ++n)
            out.push_back(WideToNarrow(win::GetProfileString(kSectionSettings, RecentValueName(list, n).View())));
        return out;
    };
    EXPECT_EQ(N(RecentValueName(RecentList::ModelDbf, 3)), "MODEL DBF MRU03");
    EXPECT_EQ(RecentListSize(RecentList::Job), 5);
    // Each save puts its name in front, so saving D first and A last gives A, B, C, D.
    for (const char* name : {"D", "C", "B", "A"}) SaveRecentList(RecentList::Cl, W(name));
    EXPECT_EQ(values(RecentList::Cl), (std::vector<std::string>{"A", "B", "C", "D"}));
    SaveRecentList(RecentList::Cl, W("c"));  // the same name in another case moves up
    EXPECT_EQ(values(RecentList::Cl), (std::vector<std::string>{"c", "A", "B", "D"}));
    SaveRecentList(RecentList::Cl, W("E"));
    // The list holds four names, so the new one in front pushes out the last, D.
    EXPECT_EQ(values(RecentList::Cl), (std::vector<std::string>{"E", "c", "A", "B"}));
    SaveRecentList(RecentList::Cl, W("E"));
    EXPECT_EQ(values(RecentList::Cl), (std::vector<std::string>{"E", "c", "A", "B"}));
    EXPECT_EQ(values(RecentList::Dbf), (std::vector<std::string>{"", "", "", ""}));  // lists are apart

    // Offered: only entries whose files exist, value 01 first.
    const std::string a = dir.write("a.dwj", "x"), c = dir.write("c.dwj", "x");
    // The list is stored as a, gone, c, the reverse of this order; the offer leaves out the middle
    // one and keeps the order of the rest.
    for (const std::string& name : {c, dir.file("gone.dwj"), a}) SaveRecentList(RecentList::Job, W(name));
    const auto offered = LoadRecentList(RecentList::Job);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(N(offered[0]), a);
    EXPECT_EQ(N(offered[1]), c);
    EXPECT_EQ(values(RecentList::Job)[1], dir.file("gone.dwj"));  // still stored
}

TEST_F(SettingsTest, BrowseFolders) {
    EXPECT_EQ(std::u16string(BrowseValueName(BrowseFolder::ModelDbf)), u"Last Model DBF directory");
    EXPECT_EQ(std::u16string(BrowseValueName(BrowseFolder::Obj)), u"Last OBJ directory");
    EXPECT_EQ(N(LoadBrowseFolder(BrowseFolder::Cl)), "");
    SaveBrowseFolder(BrowseFolder::Cl, W("/home/u/cl"));
    EXPECT_EQ(N(LoadBrowseFolder(BrowseFolder::Cl)), "/home/u/cl");
    // Reads the value by its full key path, so a changed key or value name is noticed even if
    // saving and loading still agree with each other.
    EXPECT_EQ(win::RegGetString(win::Hive::CurrentUser, u"Software\\TOLV\\DROVANE\\drg160\\Launch\\Browse",
                                u"Last CL directory"),
              u"/home/u/cl");
    // Saving the CL folder must not show up as the folder of another kind.
    EXPECT_EQ(N(LoadBrowseFolder(BrowseFolder::Vsw)), "");
}

}  // namespace
