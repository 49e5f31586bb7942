// The qualifier parser over the joined arguments and tolv_param: tokens,
// abbreviations, both passes, the /U text, the extension and directory rules.
#include "CommandLine.h"
#include "ErrorList.h"
#include "LaunchOptions.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedEnv;

// Feeds argument lists and tolv_param values through the pre-scan and the main qualifier pass,
// then compares the option fields and the collected error text with literal expectations. Tests
// reach the parser through Run, which sets up the process-wide arguments, parser state and error
// list before the passes. The passes get no options argument, so the fixture registers its own
// record as the current one and unregisters it at the end. Googletest builds a new fixture for
// each test, but the Run calls inside one test share the same record, so tests empty fields where
// an earlier value would disturb the next case.
std::string N(const CWideString& s) { return WideToNarrow(s.View()); }

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Expectations on cam, such as memoryDatabase and camCustomized, see what the passes write
        // through this pointer.
        o.camSettings = &cam;
        SetCurrentOptions(&o);
        CErrorList::Instance().Clear();
    }
    void TearDown() override {
        // The record is a member of the fixture and dies with it, so a pointer left registered
        // would dangle into the next test.
        SetCurrentOptions(nullptr);
        CErrorList::Instance().Clear();
        ResetQualifierParser();
        SetProgramArguments({});
    }
    // Both passes as the start-up runs them.
    void Run(const std::vector<std::string>& args) {
        // Order matters here. Parser state and old messages go first, so that one case cannot
        // affect the next. The pre-scan must find /QUIET before the quiet extensions are set, and
        // these must be in place before the main pass handles file names: /QUIET with /LIST=out
        // gives "out.lst", while /LIST=out alone stays "out".
        ResetQualifierParser();
        SetProgramArguments(args);
        CErrorList::Instance().Clear();
        PreScanQualifiers();
        SetQuietExtensions(o);
        ParseQualifiers();
    }
    // All messages as one text, in the order they were reported, joined by line breaks with none
    // at the end; exact comparisons therefore also catch extra or reordered messages.
    std::string Errors() { return N(CErrorList::Instance().Text()); }

    ScopedEnv lib{"tolv_lib", "/opt/tolv"};
    // The four variables below start without a value, so that settings of the machine running the
    // tests cannot add tokens or folders. A test that needs one declares its own ScopedEnv.
    ScopedEnv param{"tolv_param", nullptr};
    ScopedEnv cl{"tolv_cl", nullptr};
    ScopedEnv lst{"tolv_lst", nullptr};
    ScopedEnv tap{"tolv_tap", nullptr};
    SLaunchOptions o;
    SCamSettings cam;
};

// A password typed after "/PASSWD" with a blank is never shown, and never
// taken for the CL file or the base of a log name.
TEST_F(CommandLineTest, ValuelessPasswdMasksTheTokenAfterIt) {
    const std::string missing = "Error: Missing required keyword for qualifier for \"/PASSWD\".";
    // The last case shows the order of the passes: the pre-scan reports the keyword of /QUIET,
    // then the main pass reports the missing /PASSWD value and the same keyword again. The masking
    // has to hold in both.
    struct Case {
        std::vector<std::string> args;
        std::string errors;
        std::string clFile;
    } cases[] = {
        {{"part.cl", "/PASSWD", "s3cret"}, missing + "\nError: Extra parameter \"********\".", "part.cl"},
        {{"/PASSWD", "s3cret", "part.cl"}, missing + "\nError: Extra parameter \"********\".", "part.cl"},
        {{"/PASSWD", "/s3cret", "part.cl"}, missing + "\nError: Unknown qualifier \"********\".", "part.cl"},
        {{"/PASSWD", "/QUIET=s3cret"},  // both passes
         "Error: Invalid keyword \"********\".\n" + missing + "\nError: Invalid keyword \"********\".", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // Run does not empty the record itself, and the last case expects no CL file after three
        // cases that set "part.cl".
        o.clFile.Empty();
        Run(c.args);
        EXPECT_EQ(Errors(), c.errors);
        EXPECT_EQ(N(o.clFile), c.clFile);
        EXPECT_EQ(N(o.dbPassword), "");
    }
    // A bare /EF takes the log name from a CL file. The only plain token here follows /PASSWD, so
    // the name must fall back to "error".
    Run({"/EF", "/PASSWD", "s3cret"});
    EXPECT_EQ(N(o.logFile), "error");
    EXPECT_EQ(Errors().find("s3cret"), std::string::npos) << Errors();
}

TEST_F(CommandLineTest, AbbreviationsInTableOrder) {
    // An abbreviation must reach a minimum length of its own and must not run past the full name:
    // "/po" is enough for /POST, while "/T" is too short and "/POSTX" too long. An empty value
    // after "=" counts as a missing one.
    struct Case {
        std::vector<std::string> args;
        std::string errors;
    } cases[] = {
        {{"/po=abc"}, ""},
        {{"/T"}, "Error: Unknown qualifier \"/T\"."},             // shorter than /TAPE and /TRACE
        {{"/VERI=x"}, "Error: Unknown qualifier \"/VERI\"."},      // /VERIFY needs 7
        {{"/VMPLAYE=x"}, "Error: Unknown qualifier \"/VMPLAYE\"."},
        {{"/POSTX=a"}, "Error: Unknown qualifier \"/POSTX\"."},   // longer than the qualifier
        {{"/post"}, "Error: Missing required keyword for qualifier for \"/POST\"."},
        {{"/POST="}, "Error: Missing required keyword for qualifier for \"/POST\"."},
        {{"/QUIET=x"}, "Error: Invalid keyword \"x\".\nError: Invalid keyword \"x\"."},  // both passes
        {{"/BACK=x"}, "Error: Invalid keyword \"x\"."},
        {{"/JOB"}, "Error: Missing required keyword for qualifier for \"/JOB\"."},
        {{"a.cl", "b.cl"}, "Error: Extra parameter \"b.cl\"."},
    };
    for (const auto& c : cases) {
        Run(c.args);
        EXPECT_EQ(Errors(), c.errors) << c.args[0];
    }
    Run({"/po=abc", "/v=p", "/VM", "/q"});
    EXPECT_EQ(N(o.postName), "ABC");
    EXPECT_EQ(cam.postGiven, 1);
    EXPECT_EQ(o.quiet, 1);
    EXPECT_EQ(o.detail, 1);  // /VERBOSE=p before /QUIET keeps progress
    EXPECT_EQ(o.noVm, 0);
    // The /TOLV_PARAM_ names match only in full here: the shortened last token is an error, and
    // memoryDatabase keeps the 5 from the complete name instead of taking 9.
    Run({"/NOVM", "/vmplayer=vp", "/FO=iso", "/wo=Words", "/TOLV_PARAM_MEMDB=5", "/TOLV_PARAM_PARENT_HWND=12",
         "/TOLV_PARAM_MEMD=9"});
    EXPECT_EQ(o.noVm, 1);
    EXPECT_EQ(N(o.vmPlayer), "vp");
    EXPECT_EQ(N(o.inputFormat), "ISO");
    EXPECT_EQ(N(o.wordsFile), "Words.DAT");
    EXPECT_EQ(cam.memoryDatabase, 5);
    EXPECT_EQ(cam.parentWindow, 12);
    EXPECT_EQ(Errors(), "Error: Unknown qualifier \"/TOLV_PARAM_MEMD\".");
}

TEST_F(CommandLineTest, QuotesAndPlainParameters) {
    Run({"my part.cl"});
    EXPECT_EQ(N(o.clFile), "my part.cl");
    Run({"//host/share/A.cl"});  // "//" starts a plain parameter, which keeps its case
    EXPECT_EQ(N(o.clFile), "//host/share/A.cl");
    EXPECT_EQ(Errors(), "");
    {
        ScopedEnv p("tolv_param", "//h/B.cl /Q");
        Run({});
        EXPECT_EQ(N(o.clFile), "//h/B.cl");
        EXPECT_EQ(o.quiet, 1);
    }
    {
        // Inside quotes a doubled quote stands for one, which gives: say "hi" now. Text attached
        // to /U by "=" is dropped, so only "x " is collected up to /NU.
        ScopedEnv p("tolv_param", "\"say \"\"hi\"\" now\" /PID=\"a b\" \"\" /U=ignored x /NU");
        Run({});
        EXPECT_EQ(N(o.clFile), "say \"hi\" now");
        EXPECT_EQ(N(o.pid), "a b");
        EXPECT_EQ(N(o.userParameters), "x ");
        EXPECT_EQ(Errors(), "");  // the empty quoted parameter is skipped
    }
    {
        ScopedEnv p("tolv_param", "/QUIET");  // every start quiet
        Run({"part.cl"});
        EXPECT_EQ(o.quiet, 1);
        EXPECT_EQ(N(o.clFile), "part.cl");
    }
}

TEST_F(CommandLineTest, UserTextBetweenUAndNu) {
    // Each collected token is followed by one blank, the last one too, hence "a b " with a blank
    // at the end.
    Run({"/U", "a", "b", "/NU", "/QUIET"});
    EXPECT_EQ(N(o.userParameters), "a b ");
    EXPECT_EQ(o.quiet, 1);
    EXPECT_EQ(Errors(), "");

    Run({"/U", "/NU", "/PID=p"});
    EXPECT_EQ(N(o.userParameters), "");
    EXPECT_EQ(N(o.pid), "p");

    // The main pass does not interpret the tokens inside; the pre-scan still takes its own.
    Run({"/U", "/QUIET", "/BOGUS", "/NU"});
    EXPECT_EQ(N(o.userParameters), "/QUIET /BOGUS ");
    EXPECT_EQ(o.quiet, 1);
    EXPECT_EQ(Errors(), "");

    // Without /NU the text runs to the end and parsing ends there.
    Run({"/PID=x", "/U", "rest", "of", "it"});
    EXPECT_EQ(N(o.userParameters), "rest of it ");
    EXPECT_EQ(N(o.pid), "x");
}

TEST_F(CommandLineTest, ExtensionRules) {
    struct Case {
        std::vector<std::string> args;
        // A pointer to member lets one table check a different field of the record in each row.
        CWideString SLaunchOptions::*field;
        std::string want;
    } cases[] = {
        {{"/MB=Init"}, &SLaunchOptions::macrosBefore, "Init.OBJ"},
        {{"/MA=init"}, &SLaunchOptions::macrosAfter, "init.obj"},
        {{"/MB=dir.x\\Init"}, &SLaunchOptions::macrosBefore, "dir.x\\Init.OBJ"},
        {{"/MB=a.mac"}, &SLaunchOptions::macrosBefore, "a.mac"},
        {{"C:\\cl\\Part7.cl", "/INSERT"}, &SLaunchOptions::insertFile, "Part7.INS"},
        {{"/INSERT"}, &SLaunchOptions::insertFile, ".ins"},
        {{"/IN=ins/file"}, &SLaunchOptions::insertFile, "ins/file.ins"},
        {{"/INSERT=x", "/NOINSERT"}, &SLaunchOptions::insertFile, ""},
        {{"/WORDS=a.b/W"}, &SLaunchOptions::wordsFile, "a.b/W.DAT"},
        {{"/LIST=out"}, &SLaunchOptions::listingFile, "out"},  // interactive: no default extension
        {{"/PLOT=p"}, &SLaunchOptions::plotFile, "p"},
        {{"/QUIET", "/LIST=out"}, &SLaunchOptions::listingFile, "out.lst"},
        {{"/QUIET", "/PLOT=p"}, &SLaunchOptions::plotFile, "p.bkp"},
        {{"/QUIET", "/PLOT=p.x"}, &SLaunchOptions::plotFile, "p.x"},
    };
    for (const auto& c : cases) {
        // Repeated /MB and /MA values are appended to a comma list, so a name left from an earlier
        // row would show up in front of the expected one.
        o.macrosBefore.Empty();
        o.macrosAfter.Empty();
        o.insertFile.Empty();
        Run(c.args);
        // The default extension follows the case of the name: "Init" gets ".OBJ" and "init" gets
        // ".obj". A dot in a folder, as in "dir.x", does not count as an extension. A bare /INSERT
        // borrows the CL name of its own run, so the row after Part7 yields just ".ins".
        EXPECT_EQ(N(o.*c.field), c.want) << c.args.back();
    }
    o.macrosBefore.Empty();
    // The first value gets its extension, the second keeps its own, and the bare /MB adds an empty
    // entry, which leaves the comma at the end.
    Run({"/MB=a", "/MB=b.x", "/MB"});
    EXPECT_EQ(N(o.macrosBefore), "a.obj,b.x,");
    EXPECT_EQ(cam.camCustomized, 1);
}

TEST_F(CommandLineTest, DirectoryRule) {
    // The folder decides the separator: "/home/u/cl" joins with "/", "C:\cl" and "cl" with a
    // backslash. Trailing blanks and a trailing slash are dropped first, and a folder of blanks
    // counts as none. A name with a drive or a leading backslash is left alone, but "sub/part.cl"
    // is still relative and gets the folder.
    struct Case {
        const char* variable;
        const char* folder;
        std::vector<std::string> args;
        CWideString SLaunchOptions::*field;
        std::string want;
    } cases[] = {
        {"tolv_cl", "/home/u/cl", {"part.cl"}, &SLaunchOptions::clFile, "/home/u/cl/part.cl"},
        {"tolv_cl", "/home/u/cl/  ", {"part.cl"}, &SLaunchOptions::clFile, "/home/u/cl/part.cl"},
        {"tolv_cl", "C:\\cl", {"part.cl"}, &SLaunchOptions::clFile, "C:\\cl\\part.cl"},
        {"tolv_cl", "cl", {"part.cl"}, &SLaunchOptions::clFile, "cl\\part.cl"},
        {"tolv_cl", "C:\\cl", {"sub/part.cl"}, &SLaunchOptions::clFile, "C:\\cl\\sub/part.cl"},
        {"tolv_cl", "/cl", {"D:part.cl"}, &SLaunchOptions::clFile, "D:part.cl"},
        {"tolv_cl", "/cl", {"\\abs\\part.cl"}, &SLaunchOptions::clFile, "\\abs\\part.cl"},
        {"tolv_cl", "   ", {"part.cl"}, &SLaunchOptions::clFile, "part.cl"},
        {"tolv_tap", "/out", {"/TAPE=x.nc"}, &SLaunchOptions::tapeFile, "/out/x.nc"},
        {"tolv_lst", "/lst", {"/QUIET", "/LIST=out"}, &SLaunchOptions::listingFile, "/lst/out.lst"},
        {"tolv_lst", "/lst", {"/PLOT=p"}, &SLaunchOptions::plotFile, "p"},  // /PLOT takes no folder
    };
    for (const auto& c : cases) {
        ScopedEnv e(c.variable, c.folder);
        Run(c.args);
        EXPECT_EQ(N(o.*c.field), c.want) << c.variable << "=" << c.folder << " " << c.args.back();
    }
    // Cut to the 255 characters of a value.
    const std::string longFolder = "/" + std::string(300, 'd');
    ScopedEnv e("tolv_tap", longFolder.c_str());
    Run({"/TAPE=x.nc"});
    // The folder alone has 301 characters, so the cut removes its end and the whole file name.
    EXPECT_EQ(N(o.tapeFile), longFolder.substr(0, 255));
}

TEST_F(CommandLineTest, PreScanSet) {
    Run({"job.cl.2", "/EF"});
    EXPECT_EQ(N(o.logFile), "job");
    EXPECT_EQ(o.createLog, 1);
    Run({"/EF"});
    EXPECT_EQ(N(o.logFile), "error");
    Run({"/EF=first.log", "C:\\parts\\bracket.cl", "/EF=last.log"});
    EXPECT_EQ(N(o.logFile), "last.log");
    EXPECT_EQ(o.logNameState, 3);
    Run({"/DBG_EF", "bracket.cl"});
    EXPECT_EQ(N(o.logFile), "bracket");
    EXPECT_EQ(o.debugErrorFile, 1);
    // An empty /KIT= is accepted and switches kits off, unlike /POST=, where an empty value is an
    // error.
    Run({"/DEF=site.def", "/KIT=", "/JOB=a.dwj", "/BA"});
    EXPECT_EQ(N(o.defFile), "site.def");
    EXPECT_EQ(o.kitUsed, 0);
    EXPECT_EQ(N(o.jobFile), "a.dwj");
    EXPECT_EQ(o.background, 1);
    EXPECT_EQ(Errors(), "");

    // A numeric last part is dropped before the extension: "bracket.cl.3" becomes "bracket.cl",
    // then "bracket". "x.y.z" has no number, so it loses only ".z". A colon ends the folder part
    // just as a slash does.
    struct Base {
        const char* path;
        const char* base;
    } bases[] = {{"C:\\parts\\bracket.cl", "bracket"}, {"bracket.cl.3", "bracket"}, {"a/b:c.d", "c"},
                 {"noext", "noext"},                    {"v.12", "v"},              {"x.y.z", "x.y"}};
    for (const auto& b : bases) EXPECT_EQ(FileBaseName(b.path), b.base) << b.path;
}

TEST_F(CommandLineTest, PasswordStaysOutOfMessages) {
    // Only the first spelling is valid. The other two are rejected as too short and too long, and
    // their messages must name the qualifier without the value typed after it.
    Run({"/PASSWD=s3cret", "/PASSW=s3cret", "/PASSWORD=s3cret"});
    EXPECT_EQ(N(o.dbPassword), "s3cret");
    const std::string errors = Errors();
    EXPECT_EQ(errors.find("s3cret"), std::string::npos) << errors;
    // The closing quote directly after the name shows that the message stops before "=".
    EXPECT_NE(errors.find("/PASSW\""), std::string::npos) << errors;
}

TEST_F(CommandLineTest, FixedSizesCutInsteadOfOverflowing) {
    // A token longer than 255 characters is cut to 255.
    const std::string longName(400, 'n');
    Run({longName});
    EXPECT_EQ(N(o.clFile), longName.substr(0, 255));
    Run({"/PID=" + longName});
    // The limit applies to the value alone: all 255 characters are kept, although "/PID=" stands
    // before them in the token.
    EXPECT_EQ(N(o.pid), longName.substr(0, 255));

    // Arguments beyond 1024 characters are cut; a tolv_param that no longer fits is ignored.
    ScopedEnv p("tolv_param", "/QUIET");
    std::vector<std::string> many;
    // The 200 tokens come to 1490 characters even without blanks (10 of 6, 90 of 7, 100 of 8),
    // well past 1024, so no room is left for the /QUIET of tolv_param.
    for (int i = 0; i < 200; ++i) many.push_back("/PID=" + std::to_string(i));
    Run(many);
    EXPECT_EQ(o.quiet, 0);
    const std::string pid = N(o.pid);
    EXPECT_FALSE(pid.empty());
    EXPECT_LT(std::stoi(pid), 199);  // the last arguments fell off the end

    // The /U text is bounded by the text itself.
    std::vector<std::string> user = {"/U"};
    for (int i = 0; i < 300; ++i) user.push_back("word");
    Run(user);
    EXPECT_LE(o.userParameters.GetLength(), 1024);
    // 300 words with their blanks would make 1500 characters. The lower bound makes sure the text
    // is filled almost to the limit rather than cut at the 255 of an ordinary value.
    EXPECT_GT(o.userParameters.GetLength(), 1000);
}

// Bounded random mutation: arguments and tolv_param built from qualifier
// fragments, quotes, blanks and "=" never overflow a field or crash a pass.
TEST_F(CommandLineTest, RandomCommandLinesStayWithinTheirFields) {
    // The fixed seed makes a failing round repeatable; the remainders below are taken from the
    // generator directly, because library distributions may differ between platforms.
    std::mt19937 random(20261215);
    const std::vector<std::string> pieces = {"/", "//", "=", "\"", "\"\"", " ", "/U", "/NU", "/Q", "/V=psl", "/T",
                                             "/MB=", "/INS", "/LIST=", "/PASSWD=", "/EF", "/KIT=", "a", "B.",
                                             "\\", ":", std::string(300, 'x'), "/TOLV_PARAM_MEMDB=99999999999"};
    auto text = [&](std::size_t parts) {
        std::string t;
        for (std::size_t i = 0; i < parts; ++i) t += pieces[random() % pieces.size()];
        return t;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> args;
        // Zero to seven arguments of one to six pieces each; tolv_param gets zero to nine pieces
        // and may be empty. One 300-character piece is enough to exceed a 255-character field.
        for (std::size_t n = random() % 8; n > 0; --n) args.push_back(text(1 + random() % 6));
        const std::string p = text(random() % 10);
        ScopedEnv e("tolv_param", p.c_str());
        Run(args);
        for (const CWideString* f : {&o.clFile, &o.postName, &o.pid, &o.tapeFile, &o.listingFile, &o.logFile,
                                     &o.insertFile, &o.dbPassword, &o.interfaceKit})
            EXPECT_LE(f->GetLength(), 255);
        EXPECT_LE(o.userParameters.GetLength(), 1024);
    }
}

}  // namespace
