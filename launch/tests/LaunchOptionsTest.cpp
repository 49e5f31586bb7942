/*
 * Checks how numbered command-line options turn into fields of a launch record. The fixture makes
 * its record current and resets it, then Apply passes a code with its text to ApplyLaunchOption,
 * and the tests read the fields back. Some state lives outside the record and has to be put in
 * order first: the collected error messages, the memory of an earlier verbose option, and the
 * switches that decide whether a macro replaces its list or is appended.
 */
#include "ErrorList.h"
#include "LaunchOptions.h"
#include "CommandLine.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::u16string T(const CWideString& s) { return std::u16string(s.View()); }

// Links and registers the record before resetting it, because the reset finds it through
// SetCurrentOptions and also fills the settings behind camSettings.
class LaunchOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        o.camSettings = &cam;
        SetCurrentOptions(&o);
        ResetLaunchOptions();
        // The error list is shared by the whole process, so messages of an earlier test would
        // otherwise show up here.
        CErrorList::Instance().Clear();
    }
    void TearDown() override { SetCurrentOptions(nullptr); }
    // Expects 0 for every code sent through it, including the ignored ones and those that report
    // an error; failures show only in the error list.
    void Apply(int code, const char* text) {
        EXPECT_EQ(ApplyLaunchOption(code, text, static_cast<std::int32_t>(std::strlen(text))), 0);
    }
    // Must be in place before the reset, which builds the default file names from it.
    testing_support::ScopedEnv lib{"tolv_lib", "/opt/tolv"};
    testing_support::ScopedEnv dbf{"tolv_dbf", nullptr};
    SLaunchOptions o;
    SCamSettings cam;
};

TEST_F(LaunchOptionsTest, ResetSetsTheDefaults) {
    // Each of these is moved off its default first, so that the checks can tell a field that was
    // reset from one that was left alone.
    o.createLog = 1;
    o.reservedA = 5;
    o.quiet = o.detail = o.noVm = 1;
    o.tapeNameState = 3;
    cam.launcherThreadId = 77;
    cam.camCustomized = 1;
    ResetLaunchOptions();
    // The variable's text is used as it stands and joined with a backslash, hence the mixed
    // separators.
    EXPECT_EQ(T(o.dbFile), u"/opt/tolv\\work\\drovane.dbf");
    EXPECT_EQ(T(o.wordsFile), u"/opt/tolv\\dwords.dat");
    EXPECT_EQ(T(o.inputFormat), u"APT");
    EXPECT_EQ(T(cam.plotExtension), u"bkp");
    EXPECT_EQ(T(cam.listingExtension), u"lst");
    EXPECT_EQ(T(cam.tapeExtension), u"tap");
    EXPECT_EQ(T(cam.logExtension), u"log");
    EXPECT_EQ(T(cam.vswExtension), u"vsw");
    EXPECT_EQ(o.kitUsed, 1);
    EXPECT_EQ(o.quiet + o.detail + o.noVm + o.tapeNameState + cam.camCustomized, 0);
    // Not touched by a reset.
    EXPECT_EQ(o.createLog, 1);
    EXPECT_EQ(o.reservedA, 5);
    EXPECT_EQ(cam.launcherThreadId, 77);
}

TEST_F(LaunchOptionsTest, CopyLeavesNameStatesAndAcceptedFlags) {
    SLaunchOptions d;
    // The target's marks differ from the source's, 3 against 1 for the tape name, so copying them
    // by mistake would show.
    d.tapeNameState = 3;
    d.optionsAccepted = 1;
    d.vswAccepted = 1;
    o.tapeNameState = 1;
    o.optionsAccepted = 0;
    o.clFile = "part.cl";
    o.verifyOption = "v";
    o.noVm = 1;
    o.reservedB = 9;
    CopyLaunchOptions(d, o);
    EXPECT_EQ(T(d.clFile), u"part.cl");
    EXPECT_EQ(T(d.verifyOption), u"v");
    EXPECT_EQ(d.noVm, 1);
    EXPECT_EQ(d.reservedB, 9);
    // Only the pointer is copied: both records now share one settings object, and a change through
    // either is seen by both.
    EXPECT_EQ(d.camSettings, &cam);
    EXPECT_EQ(d.tapeNameState, 3);
    EXPECT_EQ(d.optionsAccepted, 1);
    EXPECT_EQ(d.vswAccepted, 1);
}

// (code, text) -> the field it sets.
TEST_F(LaunchOptionsTest, CodeTable) {
    struct Case {
        int code;
        const char* text;
        // A pointer to member lets each row name the field that its code should fill.
        CWideString SLaunchOptions::*field;
        const char16_t* want;
    } cases[] = {
        {2, "part.cl", &SLaunchOptions::clFile, u"part.cl"},
        {4, "pid7", &SLaunchOptions::pid, u"pid7"},
        {8, "x.dbf", &SLaunchOptions::dbFile, u"x.dbf"},
        {15, "my.def", &SLaunchOptions::defFile, u"my.def"},
        {20, "secret", &SLaunchOptions::dbPassword, u"secret"},
        {22, "full", &SLaunchOptions::verifyOption, u"full"},
        {25, "a b ", &SLaunchOptions::userParameters, u"a b "},
        {29, "m.dbf", &SLaunchOptions::modelDbFile, u"m.dbf"},
        {31, "job.job", &SLaunchOptions::jobFile, u"job.job"},
        {32, "player", &SLaunchOptions::vmPlayer, u"player"},
    };
    for (const auto& c : cases) {
        Apply(c.code, c.text);
        EXPECT_EQ(T(o.*c.field), c.want) << c.code;
    }
    // The post name goes into the record, but the mark that it was given goes into the settings.
    Apply(3, "P1");
    EXPECT_EQ(T(o.postName), u"P1");
    EXPECT_EQ(cam.postGiven, 1);
    Apply(17, "CLDATA");
    Apply(19, "x.ins");
    Apply(21, "w.dat");
    EXPECT_EQ(T(o.inputFormat), u"CLDATA");
    EXPECT_EQ(T(o.insertFile), u"x.ins");
    EXPECT_EQ(T(o.wordsFile), u"w.dat");
    EXPECT_EQ(cam.camCustomized, 1);
    // Here only the presence of text counts: an empty one gives 0, any word such as mill gives 1.
    Apply(30, "");
    EXPECT_EQ(o.simulation, 0);
    Apply(30, "mill");
    EXPECT_EQ(o.simulation, 1);
    Apply(14, "");
    Apply(33, "");
    EXPECT_EQ(o.debugErrorFile + o.background, 2);
    // Leading digits are read up to the first other character, so 123abc gives 123, and x, with no
    // digits, gives 0.
    Apply(100, "123abc");
    Apply(101, "x");
    EXPECT_EQ(cam.parentWindow, 123);
    EXPECT_EQ(cam.memoryDatabase, 0);
    // The length counts: only the first characters are taken.
    ApplyLaunchOption(2, "abcdef", 3);
    EXPECT_EQ(T(o.clFile), u"abc");
}

TEST_F(LaunchOptionsTest, IgnoredCodesChangeNothing) {
    o.clFile = "keep";
    // The list includes a negative code; none of them may touch the file name or add a message.
    for (int code : {1, 27, 28, 34, 49, 54, 99, 102, -1}) Apply(code, "whatever");
    EXPECT_EQ(T(o.clFile), u"keep");
    EXPECT_TRUE(CErrorList::Instance().Text().IsEmpty());
}

TEST_F(LaunchOptionsTest, QuietAndVerbose) {
    // Quiet and verbose may come in either order, and the detail chosen by verbose must hold in
    // both. Here p sets it to 1 after quiet.
    Apply(9, "");
    Apply(10, "p");
    EXPECT_EQ(o.quiet, 1);
    EXPECT_EQ(o.detail, 1);
    ResetLaunchOptions();
    // Verbose comes first this time, and the later quiet must not overwrite its detail of 0.
    Apply(10, "sL");
    Apply(9, "");
    EXPECT_EQ(o.detail, 0);
    EXPECT_EQ(o.showOriginal, 1);
    EXPECT_EQ(o.showLookAhead, 1);
    ResetLaunchOptions();  // clears the verbose switch
    // With no verbose option remembered, quiet by itself sets detail to 2.
    Apply(9, "");
    EXPECT_EQ(o.detail, 2);
}

TEST_F(LaunchOptionsTest, TraceFlags) {
    // Without letters, only the cl trace is switched on.
    Apply(16, "");
    EXPECT_EQ(o.traceCl, 1);
    EXPECT_EQ(o.traceErrors + o.traceMacros + o.traceBaMacros, 0);
    // Each use replaces the whole set and adds nothing to the last one: m and e turn their flags
    // on and the cl trace off.
    Apply(16, "me");
    EXPECT_EQ(o.traceCl, 0);
    EXPECT_EQ(o.traceMacros, 1);
    EXPECT_EQ(o.traceErrors, 1);
    EXPECT_EQ(o.traceBaMacros, 0);
    // Letters count in either case; C and H set their two flags and clear those of m and e.
    Apply(16, "CH");
    EXPECT_EQ(o.traceCl + o.traceBaMacros, 2);
    EXPECT_EQ(o.traceErrors + o.traceMacros, 0);
}

TEST_F(LaunchOptionsTest, NameStates) {
    // A name without an extension gives state 1 and one with an extension gives 3, for the tape,
    // listing, plot and vsw files alike.
    Apply(7, "out");
    EXPECT_EQ(o.tapeNameState, 1);
    Apply(7, "out.nc");
    EXPECT_EQ(o.tapeNameState, 3);
    Apply(7, "");  // an empty name leaves the state
    EXPECT_EQ(o.tapeNameState, 3);
    Apply(6, "l.lis");
    Apply(5, "p");
    Apply(23, "v.vsw");
    EXPECT_EQ(o.listingNameState, 3);
    EXPECT_EQ(o.plotNameState, 1);
    EXPECT_EQ(o.vswNameState, 3);
    // Naming a log file also turns the log on.
    Apply(13, "err");
    EXPECT_EQ(o.createLog, 1);
    EXPECT_EQ(T(o.logFile), u"err");
    EXPECT_EQ(o.logNameState, 1);
}

TEST_F(LaunchOptionsTest, KitVmAndDebugSwitches) {
    Apply(26, "mykit");
    EXPECT_EQ(T(o.interfaceKit), u"mykit");
    EXPECT_EQ(o.kitUsed, 1);
    // An empty kit name does more than clear the text: it also drops kitUsed to 0, which a reset
    // sets to 1.
    Apply(26, "");
    EXPECT_TRUE(o.interfaceKit.IsEmpty());
    EXPECT_EQ(o.kitUsed, 0);
    // Only the first four characters are compared, and their case counts: TRUEX passes as TRUE,
    // while true and the shorter TRU do not. A match gives 0, since both fields are negative
    // switches.
    struct { const char* text; int want; } cases[] = {{"TRUE", 0}, {"TRUEX", 0}, {"true", 1}, {"FALSE", 1}, {"TRU", 1}};
    for (const auto& c : cases) {
        Apply(18, c.text);
        Apply(24, c.text);
        EXPECT_EQ(o.noVm, c.want) << c.text;
        EXPECT_EQ(o.noDebug, c.want) << c.text;
    }
}

// The first macro of the process replaces the list; later ones append, also
// in a later parse. (Process-wide, so one test covers both lists.)
TEST_F(LaunchOptionsTest, MacroListsReplaceOnceThenAppend) {
    ResetMacroListSwitches();  // as a new process starts, whatever ran before
    // These stand for lists filled before the command line is read. The first macro of each code
    // throws its list away, and the two codes keep separate count: z.obj still replaces after code
    // 11 has been used.
    o.macrosBefore = "fromdef.obj";
    o.macrosAfter = "after.obj";
    Apply(11, "a.obj");
    Apply(11, "b.obj");
    EXPECT_EQ(T(o.macrosBefore), u"a.obj,b.obj");
    Apply(12, "z.obj");
    EXPECT_EQ(T(o.macrosAfter), u"z.obj");
    Apply(12, "");  // an empty element
    EXPECT_EQ(T(o.macrosAfter), u"z.obj,");
    // The reset clears neither the list nor the switch, so c.obj joins the two names already
    // there.
    ResetLaunchOptions();
    Apply(11, "c.obj");
    EXPECT_EQ(T(o.macrosBefore), u"a.obj,b.obj,c.obj");
}

TEST_F(LaunchOptionsTest, MessagesAreCollected) {
    Apply(50, "/XYZ");
    Apply(51, "extra.cl");
    Apply(52, "/POST");
    Apply(53, "val");
    // Messages keep the order of the calls and are parted by line breaks, with none after the
    // last.
    EXPECT_EQ(T(CErrorList::Instance().Text()),
              u"Error: Unknown qualifier \"/XYZ\".\n"
              u"Error: Extra parameter \"extra.cl\".\n"
              u"Error: Missing required keyword for qualifier for \"/POST\".\n"
              u"Error: Invalid keyword \"val\".");
    // A text holding "%s" or "%n" is data, never a format.
    CErrorList::Instance().Clear();
    Apply(50, "/%s%n");
    EXPECT_EQ(T(CErrorList::Instance().Text()), u"Error: Unknown qualifier \"/%s%n\".");
}

TEST_F(LaunchOptionsTest, QuietExtensionsFillTheParserFields) {
    o.quiet = 1;
    cam.plotExtension = "plotextension";
    SetQuietExtensions(o);
    // The parser fields are eight characters wide: plotextension is cut to plotexte, and lst is
    // filled up with five blanks. The explicit length compares the blanks as well.
    EXPECT_EQ(std::string(ParserDefaultExtensions().plot, 8), "plotexte");
    EXPECT_EQ(std::string(ParserDefaultExtensions().list, 8), "lst     ");
    o.quiet = 0;
    // Without quiet the fields are blanked, so nothing from the earlier call remains.
    SetQuietExtensions(o);
    EXPECT_EQ(std::string(ParserDefaultExtensions().plot, 8), "        ");
}

}  // namespace
