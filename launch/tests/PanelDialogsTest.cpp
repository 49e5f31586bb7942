// The Options and CAM interface kit dialogs and the job menu, driven by the
// scripted shell over DEF files, kit folders and registry files of a
// temporary folder.
#include "CamInterfaceDlg.h"
#include "JobMenu.h"
#include "OptionsDlg.h"

#include "LaunchApp.h"
#include "LaunchOptions.h"
#include "Registry.h"
#include "ScriptShell.h"
#include "Settings.h"
#include "Shell.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Runs the Options and CAM interface kit dialogs on scripted input and checks what they leave in
// the options, the CAM settings and the registry; the job menu, the file filter and the job names
// are checked by direct calls. The fixture makes one options record current and fills in its
// output names, and Run shows a dialog on it under a new scripted shell. State carries over from
// one Run to the next within a test, so the order of the runs matters: click 1 is OK, click 2 is
// Cancel.
std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(NarrowToWide(s).c_str()); }
// A text as a quoted script word.
std::string Q(const std::string& s) { return ui::Quote(ui::FromUtf8(s)); }
// Gives a path the form the dialogs and the registry are expected to hold: /t/cl/part7.apt becomes
// \t\cl\part7.apt.
std::string Win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

class PanelDialogsTest : public ::testing::Test {
protected:
    // Has to stay the first member: registry and lib are initialised from its paths, and members
    // are destroyed in reverse order, so the folder goes last.
    TempDir dir;
    ScopedEnv registry{"REGISTRY_DIR", dir.file("registry").c_str()};
    ScopedEnv lib{"tolv_lib", dir.str().c_str()};
    ScopedEnv tap{"tolv_tap", nullptr};
    ScopedEnv lst{"tolv_lst", nullptr};
    ScopedEnv lang{"LANG", "english"};
    SCamSettings cam;
    SLaunchOptions options;
    ui::ScriptShell* script = nullptr;

    void SetUp() override {
        SetupRegistryKey();
        options.camSettings = &cam;
        SetCurrentOptions(&options);
        ResetLaunchOptions();
        options.clFile = W(Win(dir.file("cl/part7.apt")));
        // Needs clFile: from cl\part7.apt it derives part7.tap and part7.lst in the same folder,
        // the names the tests below expect.
        CompleteOutputNames(options);
    }
    void TearDown() override {
        ui::TakeShell();
        SetCurrentOptions(nullptr);
        SetToolTipsEnabled(1);
    }

    // Runs the dialog on the script; every expectation of the script must hold.
    template <class Dialog>
    std::intptr_t Run(const std::string& lines) {
        auto shell = ui::ScriptShell::FromText(lines);
        script = shell.get();
        ui::SetShell(std::move(shell));
        Dialog dialog(&options);
        const std::intptr_t result = dialog.DoModal();
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        return result;
    }
    std::string Transcript() const { return script ? script->Transcript() : std::string(); }
    bool InTranscript(const std::string& text) const { return Transcript().find(text) != std::string::npos; }
    // A kit folder with its DEF file.
    void Kit(const std::string& name, const std::string& body) {
        // The body is pasted between the BEGIN and END lines, so each statement in it must bring
        // its own newline.
        dir.write("kit/" + name + "/DRS160.DEF", "BEGIN DROVANE\n" + body + "END\n");
    }
};

// --- Options dialog ------------------------------------------------------------------

TEST(OutputFilterTest, SecondPatternOnlyForAnotherExtension) {
    struct Case {
        const char* filter;
        const char* extension;
        const char* standard;
        const char* expected;
    };
    // OutputFilter widens both the label and the pattern: with nc against the standard tap,
    // (*.tap)|*.tap becomes (*.tap;*.nc)|*.tap;*.nc. An empty extension or one equal to the
    // standard leaves the filter alone.
    const Case cases[] = {
        {"Tape Files (*.tap)|*.tap|All Files (*.*)|*.*||", "tap", "tap", "Tape Files (*.tap)|*.tap|All Files (*.*)|*.*||"},
        {"Tape Files (*.tap)|*.tap|All Files (*.*)|*.*||", "", "tap", "Tape Files (*.tap)|*.tap|All Files (*.*)|*.*||"},
        {"Tape Files (*.tap)|*.tap|All Files (*.*)|*.*||", "nc", "tap",
         "Tape Files (*.tap;*.nc)|*.tap;*.nc|All Files (*.*)|*.*||"},
        {"Error Files (*.log)|*.log|All Files (*.*)|*.*||", "err", "log",
         "Error Files (*.log;*.err)|*.log;*.err|All Files (*.*)|*.*||"},
        // A translated text without the marker stays as it is.
        {"Bandfiler [*.tap]|*.tap||", "nc", "tap", "Bandfiler [*.tap]|*.tap||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(N(OutputFilter(c.filter, c.extension, c.standard)), c.expected);
    }
}

TEST_F(PanelDialogsTest, OptionsOkStoresAndCancelKeeps) {
    const std::string folder = Win(dir.file("cl")) + "\\";
    // While 1007 is unchecked, 1020, 1029 and 1037 are disabled; one click on 1007 enables 1020
    // and 1029 before any OK. Cancel then has to drop the edits.
    EXPECT_EQ(Run<COptionsDlg>("dialog 450\n"
                               "expect caption \"Post Options\"\n"
                               "expect text 1011 " + Q(folder + "part7.tap") + "\n"
                               "expect unchecked 1007\nexpect disabled 1020\nexpect disabled 1029\nexpect disabled 1037\n"
                               "expect checked 1072\n"
                               "text 1011 \"x.nc\"\nclick 1027\nclick 1054\nclick 1007\n"
                               "expect enabled 1020\nexpect enabled 1029\ntext 1020 \"run.log\"\n"
                               "click 2\n"),
              ui::IDCANCEL);
    EXPECT_EQ(N(options.tapeFile), folder + "part7.tap");
    EXPECT_EQ(options.traceCl, 0);
    EXPECT_EQ(options.optionsAccepted, 0);

    // The same edits again, now with OK, and four more clicks. Apart from 1007, six boxes are
    // clicked, which gives the sums 4 and 2 below.
    EXPECT_EQ(Run<COptionsDlg>("dialog 450\ntext 1011 \"x.nc\"\nclick 1027\nclick 1054\nclick 1007\n"
                               "text 1020 \"run.log\"\nclick 1050\nclick 1052\nclick 1053\nclick 1048\nclick 1\n"),
              ui::IDOK);
    EXPECT_EQ(N(options.tapeFile), "x.nc");
    EXPECT_EQ(N(options.logFile), "run.log");
    EXPECT_EQ(options.createLog, 1);
    EXPECT_EQ(options.traceCl + options.traceErrors + options.traceMacros + options.traceBaMacros, 4);
    EXPECT_EQ(options.showOriginal + options.showLookAhead, 2);
    EXPECT_EQ(options.optionsAccepted, 1);

    // Unchecking "Create log file" disables the log controls at once; OK
    // keeps the name.
    Run<COptionsDlg>("dialog 450\nexpect enabled 1020\nclick 1007\nexpect disabled 1020\nexpect disabled 1029\nclick 1\n");
    EXPECT_EQ(options.createLog, 0);
    EXPECT_EQ(N(options.logFile), "run.log");
}

TEST_F(PanelDialogsTest, ToolTipSwitchActsAtOnceAndIsStoredOnOk) {
    // The first hover shows a tip, the click switches tips off, and the hover over 1014 must then
    // show none. Cancel does not switch them on again.
    Run<COptionsDlg>("dialog 450\nhover 1011\nclick 1072\nexpect unchecked 1072\nhover 1014\nclick 2\n");
    EXPECT_TRUE(InTranscript("tip 1011 \"Specifies the NC tape file name.")) << Transcript();
    EXPECT_FALSE(InTranscript("tip 1014")) << Transcript();  // off at once
    EXPECT_EQ(ToolTipsEnabled(), 0);
    // 7 is a default that the dialog does not write, so getting it back means that the value is
    // absent.
    EXPECT_EQ(win::GetProfileInt(u"Settings", u"Use ToolTip", 7), 7u);  // nothing written

    // The box opens checked although tips are off, so it does not follow the live switch; the
    // cancelled run stored nothing.
    Run<COptionsDlg>("dialog 450\nexpect checked 1072\nclick 1072\nclick 1\n");
    EXPECT_EQ(ToolTipsEnabled(), 0);
    EXPECT_EQ(win::GetProfileInt(u"Settings", u"Use ToolTip", 7), 0u);
    Run<COptionsDlg>("dialog 450\nexpect unchecked 1072\nclick 1072\nclick 1\n");
    EXPECT_EQ(ToolTipsEnabled(), 1);
    EXPECT_EQ(win::GetProfileInt(u"Settings", u"Use ToolTip", 7), 1u);
}

TEST_F(PanelDialogsTest, OptionsResetRebuildsUnlessAccepted) {
    const std::string folder = Win(dir.file("cl")) + "\\";
    // Click 1000 rebuilds the names in the dialog from the CL file while optionsAccepted is 0, so
    // the typed mine.lst gives way to part7.lst.
    Run<COptionsDlg>("dialog 450\ntext 1014 \"mine.lst\"\nclick 1000\nexpect text 1014 " + Q(folder + "part7.lst") + "\nclick 2\n");
    EXPECT_EQ(N(options.listingFile), folder + "part7.lst");

    options.listingFile = "kept.lst";
    options.optionsAccepted = 1;
    Run<COptionsDlg>("dialog 450\ntext 1014 \"other.lst\"\nclick 1000\nexpect text 1014 \"kept.lst\"\nclick 2\n");
    EXPECT_EQ(N(options.listingFile), "kept.lst");
}

TEST_F(PanelDialogsTest, OptionsBrowseFoldersFiltersAndHelp) {
    cam.tapeExtension = "nc";
    // The tolv_lst folder set below takes precedence over this remembered one, which must not show
    // up in the transcript.
    win::WriteProfileString(u"Browse", u"Last LST directory", u"C:\\remembered");
    ScopedEnv listings("tolv_lst", "/lists");
    const std::string chosen = dir.file("out/p.nc");
    Run<COptionsDlg>("dialog 450\n"
                     "click 1034\nfile " + Q(chosen) + "\nexpect text 1011 " + Q(Win(chosen)) + "\n"
                     "click 1031\nfile cancel\n"
                     "key 0 f1\n"
                     "click 1\n");
    EXPECT_EQ(N(options.tapeFile), Win(chosen));
    EXPECT_EQ(WideToNarrow(win::GetProfileString(u"Browse", u"Last TAP directory", u"")), Win(dir.file("out")));
    EXPECT_TRUE(InTranscript("Tape Files (*.tap;*.nc)|*.tap;*.nc|All Files (*.*)|*.*||")) << Transcript();
    EXPECT_TRUE(InTranscript("Listing Files (*.lst)|*.lst|All Files (*.*)|*.*||")) << Transcript();
    EXPECT_TRUE(InTranscript("/lists")) << Transcript();
    EXPECT_FALSE(InTranscript("remembered")) << Transcript();
    // 0x1C2 is 450, the dialog's number; the help context adds 0x20000 to it.
    EXPECT_TRUE(InTranscript("0x201C2")) << Transcript();  // help at the dialog's context
}

// --- CAM interface kit dialog ------------------------------------------------------------------

TEST_F(PanelDialogsTest, KitListHoldsOnlyFoldersWithTheDefFile) {
    Kit("ZETA", "");
    Kit("ALPHA", "");
    dir.write("kit/EMPTY/readme.txt", "no DEF file here");
    dir.write("kit/.hidden/DRS160.DEF", "BEGIN DROVANE\nEND\n");
    dir.write("kit/loose.def", "");
    std::vector<std::string> kits;
    for (const CWideString& k : ListInterfaceKits()) kits.push_back(N(k));
    EXPECT_EQ(kits, (std::vector<std::string>{"ALPHA", "ZETA"}));
    // Three items: the fixed first entry for no kit, then the two kits. Entry 0 is selected
    // because interfaceKit is empty.
    Run<CCamInterfaceDlg>("dialog 452\nexpect count 1005 3\nexpect item 1005 0 \"No CAM interface kit\"\n"
                          "expect selection 1005 0\nclick 2\n");
}

TEST_F(PanelDialogsTest, KitChoiceReadsItsDefFileAndOkWritesTheWords) {
    const std::string def = dir.write("site.def", "BEGIN DROVANE\nLET COMMENT = '$'\nLET INPUT_WIDTH = '80'\nEND\n");
    // ccLw and zero are stored as CCLW and ZERO, while the control shows Zero. The relative
    // before.obj is resolved against the kit's own folder.
    Kit("CATIA", "LET INPUT_FORMAT = 'APT'\nLET MBDEF = 'before.obj'\nLET CIR_DIR = 'ccLw'\n"
                 "LET NULL_INPUT = 'zero'\nLET CIRCLES = 'unsegmented'\n");
    options.defFile = W(def);
    SLaunchOptions* current = &options;
    // Opening the dialog does not read site.def: the width is still 72. Choosing the kit applies
    // both files, so 80 and $ come from site.def and APT from the kit. The fields stay disabled
    // because customization is off.
    const std::intptr_t r = Run<CCamInterfaceDlg>(
        "dialog 452\nexpect text 1033 \"72\"\nexpect disabled 1025\n"
        "select 1005 \"CATIA\"\n"
        "expect text 1025 \"APT\"\nexpect text 1008 " + Q(Win(dir.file("kit/CATIA/before.obj"))) + "\n"
        "expect text 1030 \"$\"\nexpect text 1033 \"80\"\nexpect checked 1043\nexpect checked 1049\n"
        "expect text 1026 \"Zero\"\nexpect disabled 1008\nexpect unchecked 1006\n"
        "click 1\n");
    EXPECT_EQ(r, ui::IDOK);
    EXPECT_EQ(CurrentOptions(), current);  // the scratch record is not left current
    EXPECT_EQ(N(options.interfaceKit), "CATIA");
    EXPECT_EQ(options.kitUsed, 1);
    EXPECT_EQ(options.kitAccepted, 1);
    EXPECT_EQ(N(options.inputFormat), "APT");
    EXPECT_EQ(N(cam.comment), "$");
    EXPECT_EQ(N(cam.inputWidth), "80");
    EXPECT_EQ(N(cam.circleDirection), "CCLW");
    EXPECT_EQ(N(cam.nullInput), "ZERO");
    EXPECT_EQ(N(cam.circles), "UNSEGMENTED");
    EXPECT_EQ(cam.camCustomized, 0);

    // "No CAM interface kit" empties the kit but leaves kitUsed.
    options.kitUsed = 0;
    Run<CCamInterfaceDlg>("dialog 452\nexpect text 1005 \"CATIA\"\nselect 1005 0\nclick 1\n");
    EXPECT_TRUE(options.interfaceKit.IsEmpty());
    EXPECT_EQ(options.kitUsed, 0);
}

TEST_F(PanelDialogsTest, RemovingCustomizationAsksFirst) {
    options.inputFormat = "ISO";
    cam.camCustomized = 1;
    // Unchecking 1006 asks first: No restores the check and keeps CV, Yes disables the fields.
    // Checking it again has no answer line, since nothing is asked.
    Run<CCamInterfaceDlg>("dialog 452\nexpect enabled 1025\ntext 1025 \"CV\"\n"
                          "click 1006\nanswer no\nexpect checked 1006\nexpect enabled 1025\nexpect text 1025 \"CV\"\n"
                          "click 1006\nanswer yes\nexpect unchecked 1006\nexpect disabled 1025\nexpect disabled 1046\n"
                          "click 1006\nexpect enabled 1025\nclick 2\n");
    EXPECT_TRUE(InTranscript("Disabling customization will ignore any change")) << Transcript();
    EXPECT_TRUE(InTranscript("YesNo")) << Transcript();
    EXPECT_EQ(N(options.inputFormat), "ISO");  // Cancel
    EXPECT_EQ(cam.camCustomized, 1);
}

TEST_F(PanelDialogsTest, InputWidthOutOfRangeKeepsTheDialogOpen) {
    cam.camCustomized = 1;
    cam.inputWidth = "100";
    // 300 is above the limit of 256, so OK brings a message and leaves the dialog open with the
    // typed text. 256 itself is accepted.
    Run<CCamInterfaceDlg>("dialog 452\nexpect text 1033 \"100\"\ntext 1033 \"300\"\nclick 1\nanswer ok\n"
                          "expect text 1033 \"300\"\ntext 1033 \"256\"\nclick 1\n");
    EXPECT_TRUE(InTranscript("Please enter an integer between 40 and 256.")) << Transcript();
    EXPECT_EQ(N(cam.inputWidth), "256");
}

TEST_F(PanelDialogsTest, KitTapeExtensionEmptiesTheTapeName) {
    Kit("NCKIT", "LET FILE_EXT_TAPE = 'nc'\n");
    const std::string folder = Win(dir.file("cl")) + "\\";
    Run<CCamInterfaceDlg>("dialog 452\nselect 1005 \"NCKIT\"\nclick 1\n");
    EXPECT_EQ(N(cam.tapeExtension), "nc");
    EXPECT_EQ(N(options.tapeFile), folder + "part7.nc");   // rebuilt while the names are not accepted
    EXPECT_EQ(N(options.listingFile), folder + "part7.lst");

    // Accepted names are not rebuilt: the emptied tape name stays empty, ...
    cam.tapeExtension = "tap";
    // The extension is back at tap, so the kit's nc is a change again. A changed extension empties
    // the tape name, and with accepted names nothing fills it in.
    options.optionsAccepted = 1;
    Run<CCamInterfaceDlg>("dialog 452\nexpect text 1005 \"NCKIT\"\nclick 1000\nselect 1005 \"NCKIT\"\nclick 1\n");
    EXPECT_EQ(N(cam.tapeExtension), "nc");
    EXPECT_TRUE(options.tapeFile.IsEmpty());
    // ... unless the post asks for its own tape extension.
    cam.tapeExtension = "tap";
    cam.postTapeExtension = "h";
    options.tapeFile = "keep.h";
    // With h asked for by the post, the change from tap to nc still reaches tapeExtension but
    // spares keep.h.
    Run<CCamInterfaceDlg>("dialog 452\nselect 1005 \"NCKIT\"\nclick 1\n");
    EXPECT_EQ(N(cam.tapeExtension), "nc");
    EXPECT_EQ(N(options.tapeFile), "keep.h");
}

TEST_F(PanelDialogsTest, DefFileTypedOrBrowsedIsAppliedOnlyWhenChanged) {
    Kit("K1", "LET INPUT_FORMAT = 'UG2'\n");
    // The DEF file names its kit, so applying it also selects K1 and reads that kit: UG2 comes
    // from the kit and ! from a.def.
    const std::string def = dir.write("a.def", "BEGIN DROVANE\nLET INTERFACE_KIT = 'K1'\nLET COMMENT = '!'\nEND\n");
    Run<CCamInterfaceDlg>("dialog 452\nexpect text 1005 \"No CAM interface kit\"\n"
                          "text 1003 " + Q(Win(def)) + "\nleave 1003\n"
                          "expect text 1005 \"K1\"\nexpect text 1025 \"UG2\"\nexpect text 1030 \"!\"\nclick 1\n");
    EXPECT_EQ(N(options.defFile), Win(def));
    EXPECT_EQ(N(options.interfaceKit), "K1");

    // A DEF file that cannot be read says so and goes on.
    Run<CCamInterfaceDlg>("dialog 452\ntext 1003 " + Q(Win(dir.file("missing.def"))) + "\nleave 1003\nanswer ok\nclick 2\n");
    EXPECT_TRUE(InTranscript("Error: Unable to open DEF file")) << Transcript();
    // The same text again reads nothing.
    Run<CCamInterfaceDlg>("dialog 452\ntext 1003 " + Q(Win(def)) + "\nleave 1003\nclick 2\n");
    // The run with the missing file was cancelled, so defFile still names a.def and typing it is
    // no change.
    EXPECT_FALSE(InTranscript("box")) << Transcript();

    // Customization is switched on before the macro files are browsed. The second file picked
    // through 1010 is appended to the first after a comma, both with their full folders.
    Run<CCamInterfaceDlg>("dialog 452\nclick 1051\nfile " + Q(def) + "\nexpect text 1025 \"UG2\"\n"
                          "click 1006\nclick 1010\nfile " + Q(dir.file("m/a.obj")) + "\nclick 1010\nfile " +
                          Q(dir.file("m/b.obj")) + "\nclick 1019\nfile cancel\nclick 1\n");
    EXPECT_EQ(N(options.macrosBefore), Win(dir.file("m/a.obj")) + "," + Win(dir.file("m/b.obj")));
    EXPECT_EQ(WideToNarrow(win::GetProfileString(u"Browse", u"Last OBJ directory", u"")), Win(dir.file("m")));
    EXPECT_TRUE(InTranscript("Definition Files (*.def)")) << Transcript();
    EXPECT_TRUE(InTranscript("filter=\"All CL Files")) << Transcript();  // the insert file
}

// --- job menu ----------------------------------------------------------------------------------

TEST_F(PanelDialogsTest, JobMenuShowsTheRecentlyUsedJobs) {
    ui::CMenu menu;
    std::vector<CWideString> paths;
    ui::CMenu* popup = BuildJobMenu(menu, paths);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->GetMenuItemCount(), 2);  // no separator without entries
    EXPECT_EQ(popup->GetMenuItemID(0), job_menu::kLoad);
    EXPECT_EQ(popup->GetMenuItemID(1), job_menu::kSave);
    // paths has five slots even when the registry lists no job; the empty ones get no menu item.
    EXPECT_EQ(paths.size(), 5u);

    win::WriteProfileString(u"Settings", u"JOB MRU01", u"C:\\jobs\\a.dwj");
    // The second slot is left out. Item numbers follow the slot and not the position: JOB MRU03 is
    // index 2, so its id is 5000 + 2 = 5002.
    win::WriteProfileString(u"Settings", u"JOB MRU03", u"plain.dwj");
    ui::CMenu again;
    popup = BuildJobMenu(again, paths);
    ASSERT_NE(popup, nullptr);
    // Load, Save, the separator and two jobs, so the first job stands at position 3.
    ASSERT_EQ(popup->GetMenuItemCount(), 5);
    EXPECT_EQ(ui::ToUtf8(popup->GetMenuString(3)), "a.dwj");
    EXPECT_EQ(popup->GetMenuItemID(3), 5000);
    EXPECT_EQ(ui::ToUtf8(popup->GetMenuString(4)), "plain.dwj");
    EXPECT_EQ(popup->GetMenuItemID(4), 5002);
    ASSERT_EQ(paths.size(), 5u);
    EXPECT_EQ(N(paths[2]), "plain.dwj");
    EXPECT_TRUE(paths[1].IsEmpty());
}

TEST(JobNamesTest, ProposalsAndExtensions) {
    // The part after the last slash or backslash is kept, and its last extension gives way to
    // .dwj: a.b.c becomes a.b.dwj, while the dot in folder b.c does not count. An empty CL name
    // proposes nothing.
    const std::pair<const char*, const char*> proposals[] = {
        {"D:\\cl\\part7.apt", "part7.dwj"}, {"D:\\cl\\part7", "part7.dwj"}, {"/a/b.c/x.cl", "x.dwj"},
        {"", ""}, {"a.b.c", "a.b.dwj"}};
    for (const auto& [cl, name] : proposals) EXPECT_EQ(N(ProposedJobName(cl)), name) << cl;
    // A long name is cut: 2000 characters without an extension give 1023 and not 2004.
    EXPECT_EQ(ProposedJobName(CWideString(std::string(2000, 'x').c_str())).GetLength(), 1023);
    // The extension is appended and not exchanged, and .dwj counts in any letter case. Without a
    // dot, dwj is only a name and gets the extension too.
    EXPECT_EQ(N(WithJobExtension("report.txt")), "report.txt.dwj");
    EXPECT_EQ(N(WithJobExtension("x.DwJ")), "x.DwJ");
    EXPECT_EQ(N(WithJobExtension("dwj")), "dwj.dwj");
}

TEST_F(PanelDialogsTest, KitDefinitionsReplaceTheJobsOwnUnlessUnreadable) {
    Kit("KX", "LET INPUT_FORMAT = 'PTC'\nLET MADEF = 'after.obj'\nLET COMMENT = '#'\nLET FILE_EXT_TAPE = 'nc'\n");
    options.inputFormat = "APT";
    options.macrosAfter = "job.obj";
    cam.comment = ";";
    ApplyKitDefinitions(options, "KX");
    EXPECT_EQ(CurrentOptions(), &options);
    EXPECT_EQ(N(options.inputFormat), "PTC");
    EXPECT_EQ(N(options.macrosAfter), Win(dir.file("kit/KX/after.obj")));
    EXPECT_EQ(N(cam.comment), "#");
    EXPECT_EQ(N(cam.tapeExtension), "tap");  // extensions are not copied

    // No folder of that name exists, so the values read from KX must survive the call.
    ApplyKitDefinitions(options, "NOSUCHKIT");
    EXPECT_EQ(N(options.inputFormat), "PTC");
    EXPECT_EQ(N(cam.comment), "#");
    EXPECT_FALSE(options.wordsFile.IsEmpty());
}

}  // namespace
