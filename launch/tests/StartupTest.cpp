/*
 * Checks the steps the launcher goes through around its start: finding the program folder,
 * collecting errors for one message box, choosing the language, and turning the arguments into
 * options. The rules that only map text to text are tested with tables of cases. The others act on
 * state of the whole process, such as environment variables, the C locale, the current options and
 * the shared error list, so fixtures and scoped objects put it back. Message boxes are read from
 * the transcript of a scripted shell. For the arguments the order matters: they are set first,
 * then pre-scanned, then parsed.
 */
#include "ErrorList.h"
#include "InstallNames.h"
#include "LaunchApp.h"
#include "LaunchOptions.h"
#include "ScriptShell.h"
#include "CommandLine.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::u16string T(const CWideString& s) { return std::u16string(s.View()); }

// Message boxes go to a scripted shell whose transcript the tests read.
class WithRecordingUi : public ::testing::Test {
protected:
    void SetUp() override {
        // The script is empty: the shell is wanted for its transcript, not for playing steps.
        auto shell = ui::ScriptShell::FromText("");
        script = shell.get();
        ui::SetShell(std::move(shell));
    }
    // script is borrowed from the shell removed here, so Boxes may only be called before this
    // point.
    void TearDown() override { ui::SetShell(nullptr); }
    // The "box" lines of the transcript.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> out;
        // A line break inside a box text is written as backslash and n in the transcript, so one
        // box stays one line and splitting at line ends is enough.
        std::istringstream in(script->Transcript());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("box ", 0) == 0) out.push_back(line);
        return out;
    }
    ui::ScriptShell* script = nullptr;
};

TEST(ProgramFolder, Rules) {
    testing_support::TempDir dir;
    const std::string bin = dir.file("tolv/win");
    // The row that searches PATH needs a real program file; the folders in the other rows need not
    // exist.
    const std::string exe = dir.write("tolv/win/drs160gw", "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    // The first folder does not exist, which shows that the search goes on after a miss.
    const std::string onPath = "/nonexistent:" + bin;
    // One row: the inputs of ProgramFolder and the folder it should give. A null path or mode
    // stands for an unset variable. A last folder equal to mode, whatever the case, is cut off:
    // /opt/tolv/win with WIN gives /opt/tolv, while with linux it stays whole.
    struct Case {
        std::string argv0, cwd;
        const char* path;
        const char* mode;
        std::string want;
    } cases[] = {
        {"/opt/tolv/drs160gw", "/x", nullptr, nullptr, "/opt/tolv"},
        {"bin/drs160gw", "/home/u", nullptr, nullptr, "/home/u/bin"},
        {"drs160gw", "/x", onPath.c_str(), nullptr, bin},
        {"drs160gw", "/x", "/nonexistent", nullptr, ""},  // not on PATH: the caller asks /proc/self/exe
        {"/opt/tolv/win/drs160gw", "/", nullptr, "WIN", "/opt/tolv"},
        {"/opt/tolv/win/drs160gw", "/", nullptr, "", "/opt/tolv/win"},   // empty mode: unset
        {"/win/drs160gw", "/", nullptr, "/win", "/win"},                  // equal: never cut to nothing
        {"/opt/tolv/win/drs160gw", "/", nullptr, "linux", "/opt/tolv/win"},
        {"/drs160gw", "/", nullptr, nullptr, "/"},
        {"", "/", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ProgramFolder(c.argv0, c.cwd, c.path, c.mode), c.want) << c.argv0;
}

TEST(ProgramFolder, SetupEnvironmentSetsTolvLib) {
    // Starts with another value to show that SetupEnvironment overwrites it.
    testing_support::ScopedEnv lib("tolv_lib", "/old");
    testing_support::ScopedEnv mode("tolv_mode", nullptr);
    SetupEnvironment("/opt/tolv/drs160gw");
    EXPECT_STREQ(std::getenv("tolv_lib"), "/opt/tolv");
    // Nothing usable in argv[0]: the program's own file decides.
    SetupEnvironment("no-such-program-anywhere");
    // Copied at once, as the text getenv returns may change with the environment. The folder
    // depends on where the test program lies, so only a changed, non-empty value can be expected.
    const std::string self = std::getenv("tolv_lib");
    EXPECT_FALSE(self.empty());
    EXPECT_NE(self, "/opt/tolv");
}

// Without a backslash there is no folder part, and the result is empty rather than the name
// itself.
TEST(PathFolder, TextBeforeTheLastBackslash) {
    EXPECT_EQ(T(PathFolder(CWideString("a\\b\\c.def"))), u"a\\b");
    EXPECT_EQ(T(PathFolder(CWideString("c.def"))), u"");
}

TEST_F(WithRecordingUi, ErrorListShowsOneBox) {
    CErrorList list;
    // An empty list shows no box at all.
    list.ShowErrors();
    EXPECT_TRUE(Boxes().empty());
    list.AppendError(CWideString("one"));
    list.AppendError(CWideString("two"));
    list.ShowErrors();
    list.ShowErrors();  // kept: every return to the panel shows it again
    const auto boxes = Boxes();
    // Two calls with the same list give two boxes, each holding both errors on lines of their own.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].find("\"one\\ntwo\" OK stop"), std::string::npos) << boxes[0];
    list.Clear();
    EXPECT_TRUE(list.Text().IsEmpty());
}

class SelectLanguageTest : public WithRecordingUi {
protected:
    // The locale and the narrow code page belong to the process and would reach later tests. The
    // base version has to be called by hand, since this one overrides it.
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        SetNarrowCodePage("");
        WithRecordingUi::TearDown();
    }
    testing_support::TempDir dir;
    testing_support::ScopedEnv lib{"tolv_lib", dir.str().c_str()};
};

TEST_F(SelectLanguageTest, EnglishSetsHelpAndLocale) {
    EXPECT_EQ(SelectLanguage(""), 0);
    EXPECT_EQ(SelectLanguage("English"), 1);
    EXPECT_EQ(CurrentLanguageId(), 9);
    // The folder keeps its slashes, and the parts added to it are joined with backslashes.
    EXPECT_EQ(WideToNarrow(HelpFilePath().View()), dir.str() + "\\English\\molte.hlp");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    // The folder holds no resource file here, so English is shown to work without one.
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(SelectLanguageTest, UnsetLangIsRejected) {
    testing_support::ScopedEnv lang("LANG", nullptr);
    // Sets a known language first, so that the checks below can tell that the rejected call left
    // it alone.
    SelectLanguage("english");
    const std::u16string help(HelpFilePath().View());
    EXPECT_EQ(SelectLanguage("$LANG"), 0);
    EXPECT_EQ(std::u16string(HelpFilePath().View()), help);  // no new help path
    EXPECT_EQ(CurrentLanguageId(), 9);
}

TEST_F(SelectLanguageTest, MissingLanguageResourcesAreReported) {
    // A missing resource file does not reject the language: the call still gives 1 and the id
    // changes, and a box reports the file.
    EXPECT_EQ(SelectLanguage("german"), 1);
    EXPECT_EQ(CurrentLanguageId(), 7);
    ASSERT_EQ(Boxes().size(), 1u);
    // The transcript doubles the backslashes of the path, and the literal doubles them once more.
    EXPECT_NE(Boxes()[0].find("Error: Unable to load language from:\\n " + dir.str() + "\\\\german\\\\drs160gwu.dll"),
              std::string::npos)
        << Boxes()[0];
    // With the resource file in place it is taken.
    dir.write("french/drs160gwu.dll", "resources");
    EXPECT_EQ(SelectLanguage("french"), 1);
    // Still the one box from german, so french added none.
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(WideToNarrow(LanguageResourcePath().View()), dir.str() + "\\french\\drs160gwu.dll");
}

// A leading slash marks a qualifier, so a path such as /home/u/a.cl must be quoted to stay one,
// while /QUIET must not be. After an equals sign only the value is quoted, and only if it needs
// it. Inner quotes are doubled, and an empty argument becomes a pair of quotes so that it is not
// lost.
TEST(JoinArguments, QuotesWhatTheTokenizerWouldSplit) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"/QUIET", "part.cl"}, "/QUIET part.cl"},
        {{"/home/u/a.cl"}, "\"/home/u/a.cl\""},
        {{"my part.cl"}, "\"my part.cl\""},
        {{"say\"hi"}, "\"say\"\"hi\""},
        {{"/DEF=/home/u/x.def"}, "/DEF=/home/u/x.def"},
        {{"/DEF=a b.def"}, "/DEF=\"a b.def\""},
        {{"/U", ""}, "/U \"\""},
        {{"//host/share/a.cl"}, "\"//host/share/a.cl\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinArguments(c.args), c.want);
}

TEST(QualifierParser, TokensAndPreScan) {
    testing_support::ScopedEnv param("tolv_param", "/verb=p");
    SLaunchOptions o;
    SCamSettings cam;
    o.camSettings = &cam;
    // The parser writes through this pointer, and o is a local, so the pointer has to be cleared
    // before the test ends.
    SetCurrentOptions(&o);
    SetProgramArguments({"/home/u/job.cl.3", "/q", "/EF", "\"quoted\" name", "extra"});
    PreScanQualifiers();
    EXPECT_EQ(o.quiet, 1);
    EXPECT_EQ(o.detail, 1);  // /VERBOSE=p from tolv_param
    // Folder, .cl and the version number are all taken off: /home/u/job.cl.3 gives job.
    EXPECT_EQ(T(o.logFile), u"job");  // the CL base name
    ParseQualifiers();
    EXPECT_EQ(T(o.clFile), u"/home/u/job.cl.3");
    // The CL file is already taken, so a further free word goes to the shared error list; Find
    // gives -1 when the text is absent.
    EXPECT_NE(CErrorList::Instance().Text().Find(CWideString("Extra parameter \"\"quoted\" name\"")), -1);
    SetCurrentOptions(nullptr);
    CErrorList::Instance().Clear();
    ResetQualifierParser();
    SetProgramArguments({});
}

}  // namespace
