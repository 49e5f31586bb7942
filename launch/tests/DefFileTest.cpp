// DEF files, the kit's DEF path, the default language and the derived output names.
#include "DefFile.h"
#include "JobFile.h"
#include "LaunchOptions.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>

#include "HostPath.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(s.c_str()); }
// The Windows form the launch panel keeps a path in.
std::string Win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

class DefFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        o.camSettings = &cam;
        SetCurrentOptions(&o);
        ResetLaunchOptions();
    }
    void TearDown() override { SetCurrentOptions(nullptr); }
    TempDir dir;
    ScopedEnv lib{"tolv_lib", dir.file("lib").c_str()};
    ScopedEnv lang{"LANG", "english"};
    ScopedEnv homeDrive{"HOMEDRIVE", nullptr};
    ScopedEnv homePath{"HOMEPATH", nullptr};
    SLaunchOptions o;
    SCamSettings cam;
};

TEST_F(DefFileTest, KeysAndPaths) {
    const std::string def = dir.write("site/site.def",
                                      "BEGIN DROVANE\n"
                                      "  LET WORDS = 'sub/words.dat'\n"
                                      "  LET MBDEF = 'a.mac,,../m/b.mac'\n"
                                      "  LET INSERT = ''\n"            // present but empty: unchanged
                                      "  LET INPUT_FORMAT = iso\n"     // unquoted: upper case
                                      "  LET VERBOSE_START = progress\n"
                                      "  LET BACK = true\n"
                                      "  LET INTERFACE_KIT = 'kitA'\n"
                                      "  LET LANGUAGE = 'german'\n"
                                      "  LET INPUT_WIDTH = '80'\n"
                                      "  LET FILE_EXT_TAPE = 'nc'\n"
                                      "  LET FILE_EXT_NCLIST = 'lis'\n"
                                      "END\n");
    o.insertFile = "keep.ins";
    o.kitUsed = 1;
    ASSERT_EQ(ReadDefFile(o, W(def)), 1);
    const std::string folder = Win(dir.file("site"));
    EXPECT_EQ(N(o.wordsFile), folder + "\\sub\\words.dat");
    EXPECT_EQ(N(o.macrosBefore), folder + "\\a.mac," + Win(dir.str()) + "\\m\\b.mac");
    EXPECT_EQ(N(o.insertFile), "keep.ins");
    EXPECT_EQ(N(o.inputFormat), "ISO");
    EXPECT_EQ(o.detail, 1);
    EXPECT_EQ(o.background, 1);
    EXPECT_EQ(N(o.interfaceKit), "kitA");
    EXPECT_EQ(N(cam.language), "german");
    EXPECT_EQ(N(cam.inputWidth), "80");
    EXPECT_EQ(N(cam.tapeExtension), "nc");
    EXPECT_EQ(N(cam.listingExtension), "lis");  // USE_HTML_NCLIST missing counts as NO
    EXPECT_EQ(N(BaseFilePath()), Win(def));

    // A kit already chosen, or kits switched off, keep the DEF's kit out.
    o.interfaceKit = "mine";
    ASSERT_EQ(ReadDefFile(o, W(def)), 1);
    EXPECT_EQ(N(o.interfaceKit), "mine");
    o.interfaceKit.Empty();
    o.kitUsed = 0;
    ASSERT_EQ(ReadDefFile(o, W(def)), 1);
    EXPECT_EQ(N(o.interfaceKit), "");
}

TEST_F(DefFileTest, SmallRules) {
    struct Case {
        std::string body;
        std::int32_t detail;
        std::string listing;
    } cases[] = {
        {"LET VERBOSE_START = step\n", 0, "lst"},
        {"LET VERBOSE_START = minimize\n", 1, "lst"},  // anything but STEP is progress here
        {"LET USE_HTML_NCLIST = yes\n", 2, "htm"},
        {"LET USE_HTML_NCLIST = yes\nLET HTML_EXT_NCLIST = 'html'\nLET FILE_EXT_NCLIST = 'lis'\n", 2, "html"},
        {"LET USE_HTML_NCLIST = no\nLET HTML_EXT_NCLIST = 'html'\n", 2, "lst"},
    };
    for (const auto& c : cases) {
        ResetLaunchOptions();
        o.detail = 2;
        const std::string def = dir.write("x.def", "BEGIN DROVANE\n" + c.body + "END\n");
        ASSERT_EQ(ReadDefFile(o, W(def)), 1);
        EXPECT_EQ(o.detail, c.detail) << c.body;
        EXPECT_EQ(N(cam.listingExtension), c.listing) << c.body;
    }
    // Missing file: 0 and nothing changed; empty name: 1 at once.
    o.wordsFile = "w";
    EXPECT_EQ(ReadDefFile(o, W(dir.file("missing.def"))), 0);
    EXPECT_EQ(N(o.wordsFile), "w");
    EXPECT_EQ(ReadDefFile(o, CWideString()), 1);
}

TEST_F(DefFileTest, BareNameFoundElsewhereResolvesThere) {
    // DRS160.DEF is not in the current folder but in the installation folder:
    // its relative paths are relative to where it was found.
    dir.write("lib/DRS160.DEF", "BEGIN DROVANE\nLET WORDS = 'w.dat'\nEND\n");
    const auto old = std::filesystem::current_path();
    std::filesystem::create_directories(dir.file("cwd"));
    std::filesystem::current_path(dir.file("cwd"));
    const int r = ReadDefFile(o, W("DRS160.DEF"));
    std::filesystem::current_path(old);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(N(o.wordsFile), Win(dir.file("lib")) + "\\w.dat");
}

TEST_F(DefFileTest, UpperCasedHostPathStillOpens) {
    // An unquoted value is upper-cased by the settings file; the case-blind
    // match of the host-path boundary still finds the file.
    const std::string words = dir.write("Data/Words.dat", "words");
    std::string upper = words;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string def = dir.write("u.def", "BEGIN DROVANE\nLET WORDS = " + upper + "\nEND\n");
    ASSERT_EQ(ReadDefFile(o, W(def)), 1);
    EXPECT_EQ(N(o.wordsFile), Win(upper));
    EXPECT_TRUE(std::ifstream(base::host_path(N(o.wordsFile))).good()) << N(o.wordsFile);
}

TEST_F(DefFileTest, KitDefPathAndLanguage) {
    {
        ScopedEnv l("tolv_lib", "/opt/tolv");
        EXPECT_EQ(N(KitDefPath(W("kitA"))), "/opt/tolv\\kit\\kitA\\DRS160.DEF");
        // 260 characters or more: no path at all, never a cut one.
        EXPECT_EQ(N(KitDefPath(W(std::string(240, 'k')))), "");
        const std::string fits(259 - std::string("/opt/tolv\\kit\\\\DRS160.DEF").size(), 'k');
        EXPECT_EQ(KitDefPath(W(fits)).GetLength(), 259);
        EXPECT_EQ(N(KitDefPath(W(fits + "k"))), "");
    }
    struct Lang {
        const char* lang;
        const char* want;
    } langs[] = {{"english", "english"}, {"German", "German"},     {"de_DE.UTF-8", "german"}, {"fr", "french"},
                 {"ja_JP", "japanese"},  {"C.UTF-8", "english"},   {"POSIX", "english"},      {"es_ES@euro", "english"},
                 {"klingon", "klingon"}};
    CWideString language;
    for (const auto& l : langs) {
        ScopedEnv e("LANG", l.lang);
        DefaultLanguage(language);
        EXPECT_EQ(N(language), l.want) << l.lang;
    }
    ScopedEnv unset("LANG", nullptr);
    std::setlocale(LC_MESSAGES, "C");
    DefaultLanguage(language);
    EXPECT_EQ(N(language), "english");

    // A DEF without LANGUAGE takes the default language.
    ScopedEnv french("LANG", "french");
    const std::string def = dir.write("l.def", "BEGIN DROVANE\nLET COMMENT = 'c'\nEND\n");
    cam.language.Empty();
    ASSERT_EQ(ReadDefFile(o, W(def)), 1);
    EXPECT_EQ(N(cam.language), "french");
}

TEST_F(DefFileTest, CompleteOutputNames) {
    ScopedEnv tap("tolv_tap", nullptr);
    ScopedEnv lst("tolv_lst", nullptr);
    o.clFile = " C:\\work\\part.cl.001\t";
    CompleteOutputNames(o);
    EXPECT_EQ(N(o.tapeFile), "C:\\work\\part.tap");
    EXPECT_EQ(N(o.listingFile), "C:\\work\\part.lst");
    EXPECT_EQ(N(o.plotFile), "C:\\work\\part.bkp");
    EXPECT_EQ(N(o.logFile), "C:\\work\\part.log");
    EXPECT_EQ(N(o.vswFile), "C:\\work\\part.vsw");
    EXPECT_EQ(N(o.clFile), " C:\\work\\part.cl.001\t");  // unchanged

    struct Case {
        std::string cl;
        std::string want;  // the tape name
    } cases[] = {
        {"part.cl", "part.tap"},
        {"/home/u/cl/part.cl", "/home/u/cl/part.tap"},
        {"dir.x/part", "dir.x/part.tap"},
        {"part.7", "part.tap"},
        {"a.b.c", "a.b.tap"},
        {"part.", "part.tap"},
        {"/part.cl", "/part.tap"},  // the root folder stays the outputs' folder
    };
    for (const auto& c : cases) {
        o.clFile = W(c.cl);
        CompleteOutputNames(o);
        EXPECT_EQ(N(o.tapeFile), c.want) << c.cl;
    }

    // Given names: a folder variable goes in front of a bare name, a name with a dot keeps its extension.
    ScopedEnv out("tolv_tap", "D:\\out");
    ScopedEnv lists("tolv_lst", "/lst");
    o.clFile = "C:\\work\\part.cl";
    o.tapeFile = "x.nc";
    o.tapeNameState = 3;
    o.listingFile = "C:\\l\\given";
    o.listingNameState = 1;
    o.logFile = "/abs/run";
    o.logNameState = 1;
    cam.postTapeExtension = "ptp";
    CompleteOutputNames(o);
    EXPECT_EQ(N(o.tapeFile), "D:\\out\\x.nc");
    EXPECT_EQ(N(o.listingFile), "C:\\l\\given.lst");
    EXPECT_EQ(N(o.logFile), "/abs/run.log");
    EXPECT_EQ(N(o.plotFile), "/lst\\part.bkp");

    // While the options dialog's names stand, only the verification file follows the CL file.
    o.optionsAccepted = 1;
    o.clFile = "C:\\new\\other.cl";
    CompleteOutputNames(o);
    EXPECT_EQ(N(o.plotFile), "/lst\\part.bkp");
    EXPECT_EQ(N(o.vswFile), "/lst\\other.vsw");
    o.vswAccepted = 1;
    o.clFile = "C:\\new\\third.cl";
    CompleteOutputNames(o);
    EXPECT_EQ(N(o.vswFile), "/lst\\other.vsw");
    // An empty CL file changes nothing.
    o.optionsAccepted = o.vswAccepted = 0;
    o.clFile = " \t";
    CompleteOutputNames(o);
    EXPECT_EQ(N(o.tapeFile), "D:\\out\\x.nc");
}

}  // namespace
