// Job files: portable paths, reading, writing and the round trip through a file.
#include "JobFile.h"
#include "LaunchOptions.h"
#include "PathUtils.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;

// N and W carry text between the narrow strings of the tests and the wide strings of the job code.
std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(s.c_str()); }
// Expected paths start out with the host's forward slashes, while the job code answers with
// backslashes, so they pass through here before the comparison.
std::string Win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// MakePortablePath rewrites its second argument as well as filling the first, so both are locals
// here and the table's texts stay untouched.
std::string Portable(const std::string& path) {
    CWideString p = W(path), out;
    MakePortablePath(out, p);
    return N(out);
}

// The answers depend on two settings outside the call, the base file and the tolv_lib variable, so
// each group of checks sets them first.
TEST(JobPaths, PortableForms) {
    ScopedEnv lib("tolv_lib", "C:\\tl");
    SetBaseFile(W("C:\\jobs\\a.dwj"));
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"C:\\jobs\\sub\\p.cl", "sub\\p.cl"},
        {"c:/JOBS/p.cl", "p.cl"},
        {"C:\\tl\\cl\\p.cl", "$tolv_lib\\cl\\p.cl"},
        {"D:\\x\\p.cl", "D:\\x\\p.cl"},
        {"C:\\other\\..\\elsewhere\\p.cl", "C:\\elsewhere\\p.cl"},
        {"$tolv_lib\\w.dat", "$tolv_lib\\w.dat"},
        {"", ""},
    };
    // With the base folder C:\jobs, C:\jobs\sub\p.cl loses that prefix and becomes sub\p.cl. The
    // prefix matches whatever the case or the kind of slash, as c:/JOBS/p.cl shows, and a path
    // under neither folder stays absolute.
    for (const auto& c : cases) EXPECT_EQ(Portable(c.path), c.want) << c.path;

    // The caller's path is normalised in place.
    CWideString p = W("C:/jobs/x/../y.cl"), out;
    // The slashes turn and x\.. cancels out, which leaves C:\jobs\y.cl in p; taking off the base
    // folder then leaves y.cl in out.
    MakePortablePath(out, p);
    EXPECT_EQ(N(p), "C:\\jobs\\y.cl");
    EXPECT_EQ(N(out), "y.cl");

    // A job kept in the library folder names its own files relative to itself.
    SetBaseFile(W("C:\\tl\\jobs\\a.dwj"));
    // This path lies under both folders, and the base folder wins over $tolv_lib. The next one is
    // outside C:\tl\jobs, so it falls back to the library form.
    EXPECT_EQ(Portable("C:\\tl\\jobs\\p.cl"), "p.cl");
    EXPECT_EQ(Portable("C:\\tl\\k\\p.cl"), "$tolv_lib\\k\\p.cl");

    // Without an installation folder there is no $tolv_lib form.
    ScopedEnv none("tolv_lib", nullptr);
    // The folder prefix is matched for a base file given with forward slashes too. A path outside
    // it keeps its leading separator, now a backslash.
    SetBaseFile(W("/home/u/jobs/a.dwj"));
    EXPECT_EQ(Portable("/home/u/jobs/sub/p.cl"), "sub\\p.cl");
    EXPECT_EQ(Portable("/home/u/other/p.cl"), "\\home\\u\\other\\p.cl");

    // Each element is converted by itself, and the empty one between the two commas is dropped.
    EXPECT_EQ(N(MakePortablePathList(W("/home/u/jobs/a.mac,,/x/b.mac"))), "a.mac,\\x\\b.mac");
}

// The opposite direction: a relative name is joined to the folder of the base file, so the same
// text resolves differently after another SetBaseFile.
TEST(JobPaths, Resolve) {
    SetBaseFile(W("C:\\jobs\\j1.dwj"));
    EXPECT_EQ(N(ResolvePath(W("part.cl"))), "C:\\jobs\\part.cl");
    EXPECT_EQ(N(ResolvePath(W("..\\cl\\part.cl"))), "C:\\cl\\part.cl");
    // A leading slash already makes the path absolute, so C:\jobs is not put in front and only the
    // slashes change.
    EXPECT_EQ(N(ResolvePath(W("/abs/part.cl"))), "\\abs\\part.cl");
    EXPECT_EQ(N(ResolvePathList(W("a.mac,,b.mac"))), "C:\\jobs\\a.mac,C:\\jobs\\b.mac");
    // A relative base file is made absolute against the current folder.
    SetBaseFileFromBytes("rel/j.dwj", 9);
    // The 9 passed above is the length of rel/j.dwj.
    EXPECT_EQ(N(BaseFilePath()), N(ToBackslashes(CurrentDirectory())) + "\\rel\\j.dwj");
}

// Gives each test a temporary folder, a library folder inside it and a freshly reset record. The
// record is registered by address, so TearDown has to withdraw it before the fixture goes away.
class JobFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings must be linked and the record made current before the reset, which takes no
        // argument and fills both of them.
        o.camSettings = &cam;
        SetCurrentOptions(&o);
        ResetLaunchOptions();
    }
    void TearDown() override { SetCurrentOptions(nullptr); }
    // The order of these members matters: libDir is built from dir, and the tolv_lib variable from
    // libDir.
    TempDir dir;
    std::string libDir = dir.file("lib");
    ScopedEnv lib{"tolv_lib", libDir.c_str()};
    ScopedEnv homeDrive{"HOMEDRIVE", nullptr};
    ScopedEnv homePath{"HOMEPATH", nullptr};
    SLaunchOptions o;
    SCamSettings cam;
};

TEST_F(JobFileTest, ReadKeys) {
    const std::string job = dir.write("jobs/a.dwj",
                                      "BEGIN JOB\n"
                                      "  LET CL_FILE = 'part.cl'\n"
                                      "  LET DB_FILE = '../db/posts.dbf'\n"
                                      "  LET LOG_FILE = ''\n"
                                      "  LET MBDEF = 'a.mac,,b.mac'\n"
                                      "  LET TRACE_CL = true\n"
                                      "  LET TRACE_MACRO = yes\n"
                                      "  LET TRACE_ERRORS =\n"
                                      "  LET TRACE_ACTIONS = 'TRUE'\n"
                                      "  LET VERBOSE_START = minimize\n"
                                      "  LET CAM_CUSTOM = yes\n"
                                      "  LET USE_HTML_NCLIST = 'YES'\n"
                                      "  LET DEF_FILE = 'site.def'\n"
                                      "  LET INTERFACE_KIT = 'kitB'\n"
                                      "  LET PID = '$tolv_lib'\n"
                                      "END\n");
    // These starting values differ from what an untouched read would leave: the empty LOG_FILE and
    // TRACE_ERRORS entries must clear theirs, and kitUsed must stay 0 although the file names a
    // kit.
    o.logFile = "old.log";
    o.traceErrors = 1;
    o.kitUsed = 0;
    ASSERT_EQ(ReadJobFile(o, W(job)), 1);
    const std::string folder = Win(dir.file("jobs"));
    EXPECT_EQ(N(o.clFile), folder + "\\part.cl");
    // The .. climbs out of jobs, the folder of the job file, and not out of the current folder.
    EXPECT_EQ(N(o.dbFile), Win(dir.str()) + "\\db\\posts.dbf");
    EXPECT_EQ(N(o.logFile), "");  // present and empty clears
    EXPECT_EQ(N(o.macrosBefore), folder + "\\a.mac," + folder + "\\b.mac");
    EXPECT_EQ(o.traceCl, 1);
    // The word yes does not switch a trace flag on, while true does with or without quotes;
    // CAM_CUSTOM below does accept yes.
    EXPECT_EQ(o.traceMacros, 0);
    EXPECT_EQ(o.traceErrors, 0);
    EXPECT_EQ(o.traceActions, 1);
    EXPECT_EQ(o.detail, 2);
    EXPECT_EQ(cam.camCustomized, 1);
    // USE_HTML_NCLIST has no field checked here by that name; it shows up as the listing
    // extension, which a reset sets to lst.
    EXPECT_EQ(N(cam.listingExtension), "htm");
    EXPECT_EQ(N(o.pid), libDir);  // references are expanded
    EXPECT_EQ(N(o.defFile), "");  // DEF_FILE and INTERFACE_KIT belong to the first read
    EXPECT_EQ(o.kitUsed, 0);

    // The second reader picks up the two keys that ReadJobFile passed over, and naming a kit turns
    // kitUsed from 0 to 1.
    ASSERT_EQ(ReadJobDefAndKit(o, W(job)), 1);
    EXPECT_EQ(N(o.defFile), "site.def");  // a bare name stays bare
    EXPECT_EQ(N(o.interfaceKit), "kitB");
    EXPECT_EQ(o.kitUsed, 1);

    EXPECT_EQ(ReadJobFile(o, W(dir.file("missing.dwj"))), 0);
    EXPECT_EQ(ReadJobDefAndKit(o, W(dir.file("missing.dwj"))), 0);
}

// Writes over an existing job, checks the text, then reads it into a second record.
TEST_F(JobFileTest, WriteThenReadGivesTheSameRecord) {
    // Entries already in the file must survive the write, including EXTRA, which the test sets
    // nowhere in the record.
    dir.write("jobs/a.dwj", "BEGIN JOB\n  LET TRACE_ACTIONS = 'TRUE'\n  LET EXTRA = 'kept'\nEND\n");
    const std::string jobs = dir.file("jobs");
    o.clFile = W(jobs + "/sub/p.cl");
    o.dbFile = W(libDir + "/work/drovane.dbf");
    // This path is under neither the job folder nor the library, so it is written in full.
    o.tapeFile = W(dir.file("out/p.tap"));
    o.macrosBefore = W(jobs + "/a.mac," + libDir + "/m/b.mac");
    o.defFile = W(jobs + "/x.def");
    o.dbPassword = "s3cret";
    o.postName = "P1";
    o.detail = 0;
    o.traceBaMacros = 1;
    o.createLog = 1;
    o.logFile = W(jobs + "/run.log");
    o.interfaceKit = "kitC";
    cam.nullInput = "ZERO";
    // Quotes inside a value are doubled in the file and must come back single.
    cam.comment = "say \"hi\"";
    cam.camCustomized = 1;
    cam.tapeExtension = "nc";
    ASSERT_EQ(WriteJobFile(o, W(dir.file("jobs/a.dwj"))), 1);

    const std::string text = read_file(dir.file("jobs/a.dwj"));
    // Surviving entries are written anew and not copied: LET EXTRA = 'kept' comes out as let EXTRA
    // = "kept". An empty field such as VMPLAYER gets no quotes at all. DEF_FILE gets ./ because a
    // bare name would not be joined to the job's folder on reading.
    for (const std::string& line :
         {std::string("let CL_FILE = \"sub\\p.cl\""), std::string("let DB_FILE = \"$tolv_lib\\work\\drovane.dbf\""),
          "let TAPE_FILE = \"" + Win(dir.file("out/p.tap")) + "\"",
          std::string("let MBDEF = \"a.mac,$tolv_lib\\m\\b.mac\""), std::string("let DEF_FILE = \"./x.def\""),
          std::string("let VERBOSE_START = \"STEP\""), std::string("let TRACE_ACTIONS = \"TRUE\""),
          std::string("let EXTRA = \"kept\""), std::string("let COMMENT = \"say \"\"hi\"\"\""),
          std::string("let VMPLAYER = \n"), std::string("let CAM_CUSTOM = \"YES\"")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The password is left out of the file altogether, which is why it is empty in the record read
    // back.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // The record's own path fields now hold their absolute, normalised form.
    EXPECT_EQ(N(o.clFile), Win(jobs + "/sub/p.cl"));
    EXPECT_EQ(N(o.macrosBefore), jobs + "/a.mac," + libDir + "/m/b.mac");  // lists are converted from copies

    // A separate record makes sure that the values below come from the file and not from o.
    SLaunchOptions back;
    SCamSettings backCam;
    back.camSettings = &backCam;
    // The reset works on the current record, so back has to take the place of o until the reading
    // is done.
    SetCurrentOptions(&back);
    ResetLaunchOptions();
    ASSERT_EQ(ReadJobDefAndKit(back, W(dir.file("jobs/a.dwj"))), 1);
    ASSERT_EQ(ReadJobFile(back, W(dir.file("jobs/a.dwj"))), 1);
    SetCurrentOptions(&o);
    EXPECT_EQ(N(back.clFile), N(o.clFile));
    EXPECT_EQ(N(back.dbFile), Win(libDir + "/work/drovane.dbf"));
    EXPECT_EQ(N(back.tapeFile), N(o.tapeFile));
    EXPECT_EQ(N(back.macrosBefore), Win(jobs + "/a.mac") + "," + Win(libDir + "/m/b.mac"));
    EXPECT_EQ(N(back.defFile), Win(jobs) + "\\.\\x.def");  // the same file
    EXPECT_EQ(N(back.logFile), N(o.logFile));
    EXPECT_EQ(N(back.postName), "P1");
    EXPECT_EQ(N(back.dbPassword), "");
    EXPECT_EQ(N(back.interfaceKit), "kitC");
    EXPECT_EQ(back.kitUsed, 1);
    EXPECT_EQ(back.detail, 0);
    EXPECT_EQ(back.traceBaMacros, 1);
    EXPECT_EQ(back.createLog, 1);
    EXPECT_EQ(back.traceActions, 1);  // kept from the file as it was
    EXPECT_EQ(N(backCam.nullInput), "ZERO");
    EXPECT_EQ(N(backCam.comment), "say \"hi\"");
    EXPECT_EQ(N(backCam.tapeExtension), "nc");
    EXPECT_EQ(backCam.camCustomized, 1);
}

// A def name without a folder is written without ./, so it stays bare when read. The job file need
// not exist beforehand, but its folder must: the writer creates none and returns 0.
TEST_F(JobFileTest, BareDefNameAndNewFile) {
    o.defFile = "DRS160.DEF";
    ASSERT_EQ(WriteJobFile(o, W(dir.file("new.dwj"))), 1);
    const std::string text = read_file(dir.file("new.dwj"));
    EXPECT_NE(text.find("let DEF_FILE = \"DRS160.DEF\""), std::string::npos) << text;
    EXPECT_EQ(WriteJobFile(o, W(dir.file("no/such/folder/j.dwj"))), 0);
}

}  // namespace
