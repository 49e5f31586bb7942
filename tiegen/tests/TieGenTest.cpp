// KX7OLTIE: the run's command line, control files, messages, statuses and
// files left, the header's text, and headers that g++ compiles and runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Loopback.h"
#include "TempDir.h"
#include "TieGenerator.h"
#include "TieHeader.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

namespace {

// Both folders are found from this source file's own path, so the tests do not depend on the
// folder they are started in.
const fs::path kFixtures = fs::path(suite_source_path(__FILE__)).parent_path() / "fixtures";
const fs::path kExpected = fs::path(suite_source_path(__FILE__)).parent_path() / "expected";

// What one run leaves behind besides its files; out and err stay apart because the tests check
// progress lines and diagnostics separately.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// One run of the generator's core in `dir`.
Result Generate(const TempDir& dir, std::vector<std::string> args) {
    // RunTieGenerator takes args[0] as the program's path, so the name is put in front here and
    // the usage texts of these runs begin with "Usage : KX7OLTIE".
    args.insert(args.begin(), "KX7OLTIE");
    std::ostringstream out;
    std::ostringstream err;
    const int status = tiegen::RunTieGenerator(args, dir.path(), out, err);
    return {status, out.str(), err.str()};
}

bool Exists(const TempDir& dir, const std::string& name) {
    // lstat looks at the entry itself and does not follow it, so a symbolic link left at the
    // output counts as existing even if its target is gone.
    struct stat st {};
    return ::lstat(dir.file(name).c_str(), &st) == 0;
}

// Only the named files are left in the folder (temporary files included).
std::vector<std::string> Files(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A small interface on a root, the body given.
std::string Interface(const std::string& body, const std::string& root = "KVXBaseUnknown") {
    return "class IFoo : public " + root + "\n{\npublic:\n" + body + "};\n";
}

// ---------------------------------------------------------------- rows

TEST(TieRows, GetXExampleGivesTheRowAndItsTracedBlock) {
    // Follows one method from its declaration to each text made from it. The argument is a control
    // file's name, so this run also writes the list of created files, and the LOG line in that
    // file turns the tracing on.
    TempDir dir;
    dir.write("TIE_IFoo.tsrc", "LOG\n");
    dir.write("TIE_IFoo.i", Interface("virtual HRESULT __stdcall GetX(int & oX, int iY = 3) = 0;\n"));
    const Result r = Generate(dir, {"TIE_IFoo.tsrc"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = read_file(dir.file("TIE_IFoo.h"));
    // The class declaration keeps "= 3" and loses the "= 0"; the definition checked next has lost
    // both, with the blank before the "=" left in "iY ".
    EXPECT_NE(h.find("\n      virtual HRESULT __stdcall GetX(int & oX, int iY = 3) ; \\\n"), std::string::npos);
    EXPECT_NE(h.find("\nHRESULT __stdcall  TIEIFoo##classe::GetX(int & oX, int iY )  \\\n"
                     "{ \\\n"
                     "   KVXICallTrac2 *_Trac2; \\\n"
                     "   ExitBeforeCall(this,1,&_Trac2,&oX,&iY ); \\\n"
                     "   HRESULT  _ret_arg = ((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->GetX(oX,iY ); \\\n"
                     "   ExitAfterCall(this,1,_Trac2,&_ret_arg,&oX,&iY ); \\\n"
                     "   return(_ret_arg); \\\n"
                     "} \\\n"),
              std::string::npos)
        << h;
    // The environment form comes from the same row but is not traced, although LOG is on.
    EXPECT_NE(h.find("\nHRESULT __stdcall  ENVTIEName::GetX(int & oX, int iY )  \\\n{ \\\n"
                     "return (ENVTIECALL(IFoo,ENVTIETypeLetter,ENVTIELetter)GetX(oX,iY )); \\\n} \\\n"),
              std::string::npos);
    EXPECT_EQ(r.out, "IFoo\nTIE file     :TIE_IFoo.h\n\n\n");
    // The control file names no exposure, and "Protected" is what the list then says.
    EXPECT_EQ(read_file(dir.file("KX7OLTIE.createdfiles")), "TIE_IFoo.h Interface Protected\n");
}

TEST(TieRows, PlainBodyOfTheExample) {
    // The same method without LOG, next to a void one: the void body has no "return" and no outer
    // parentheses, and its environment form starts with a blank in place of "return ".
    TempDir dir;
    dir.write("TIE_IFoo.i", Interface("virtual HRESULT __stdcall GetX(int & oX, int iY = 3) = 0;\n"
                                      "virtual void __stdcall Put(int iY) = 0;\n"));
    ASSERT_EQ(Generate(dir, {"IFoo"}).status, 0);
    const std::string h = read_file(dir.file("TIE_IFoo.h"));
    EXPECT_NE(h.find("\n   return(((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->GetX(oX,iY )); \\\n"),
              std::string::npos);
    EXPECT_NE(h.find("\n   ((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->Put(iY); \\\n"), std::string::npos);
    EXPECT_NE(h.find("\n (ENVTIECALL(IFoo,ENVTIETypeLetter,ENVTIELetter)Put(iY)); \\\n"), std::string::npos);
    // Given a plain interface name, the run writes no list of created files.
    EXPECT_FALSE(Exists(dir, "KX7OLTIE.createdfiles"));
}

// ---------------------------------------------------------------- command line

TEST(TieCommandLine, FormsAndUsageTexts) {
    // Three arguments in a wrong form get the shorter text, which mentions -I alone; the other
    // wrong counts in the table get the longer one.
    const std::string usage3 = "Usage : KX7OLTIE <interface name> [ -I <interface path> ]\n";
    const std::string usageN = "Usage : KX7OLTIE <interface name> [ -I <interface path> / -F <paths file> ]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The option pair may stand before or after the name. "IFoo -I -F" fails because -F is an
    // option where a path is expected, and "IFoo dir -I" because the option has no value after it.
    const std::vector<Case> cases = {
        {{"-I", "dir", "IFoo"}, 0, ""},  {{"IFoo", "-F", "paths"}, 0, ""}, {{"IFoo", "dir", "-I"}, 1, usage3},
        {{"IFoo", "-I", "-F"}, 1, usage3}, {{"a", "b", "c"}, 1, usage3},   {{"IFoo", "x"}, 1, usageN},
        {{}, 1, usageN},                   {{"a", "b", "c", "d"}, 1, usageN},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("TIE_IFoo.i", Interface("virtual void f() = 0;\n"));
        const Result r = Generate(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args.size();
        EXPECT_EQ(r.err, c.err);
        // The header must exist exactly when the status is 0, so a usage error may not leave even
        // an empty one.
        EXPECT_EQ(Exists(dir, "TIE_IFoo.h"), c.status == 0);
    }
}

// A request for help prints the usage on standard output and writes no
// file; anywhere but alone it is a name or a value like any other.
TEST(TieCommandLine, HelpPrintsTheUsage) {
    for (const char* help : {"-h", "--help"}) {
        SCOPED_TRACE(help);
        TempDir dir;
        // Started as a real process, so the usage shows the program's path as it was called and
        // the output passes through the real standard output.
        const auto r = run_program(KX7OLTIE_PATH, {help}, {}, std::chrono::seconds(20), dir.str());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match at the start alone, so this checks that the output
        // begins with the usage line; more text may follow.
        EXPECT_EQ(r.out.rfind(std::string("Usage : ") + KX7OLTIE_PATH +
                                  " <interface name> [ -I <interface path> / -F <paths file> ]\n",
                              0),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find("TIE_<interface name>.i"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    TempDir dir;
    dir.write("TIE_IFoo.i", Interface("virtual void f() = 0;\n"));
    // After -I, "-h" is taken as the path, and the header is written as usual.
    EXPECT_EQ(Generate(dir, {"IFoo", "-I", "-h"}).status, 0);
    EXPECT_TRUE(Exists(dir, "TIE_IFoo.h"));
    // With a second argument "-h" is no request for help, and two arguments are a wrong count, so
    // the usage goes to the error output.
    EXPECT_EQ(Generate(dir, {"-h", "x"}).err,
              "Usage : KX7OLTIE <interface name> [ -I <interface path> / -F <paths file> ]\n");
}

// A usage that cannot be written ends with 1 and the cause.
TEST(TieCommandLine, AHelpThatCannotBeWrittenFails) {
    // Each entry pairs a redirection with the system's reason for the failed write; the message
    // must carry that reason and the status must not stay 0.
    for (const auto& output : testing_support::kUnwritableOutputs) {
        TempDir dir;
        const auto r = testing_support::run_program_unwritable(output, KX7OLTIE_PATH, {"-h"}, {},
                                                               std::chrono::seconds(20), dir.str());
        EXPECT_EQ(r.status, 1) << output.redirect;
        EXPECT_EQ(r.err, std::string("cannot write the standard output: ") + output.cause + "\n") << output.redirect;
    }
}

TEST(TieCommandLine, UsageNamesTheProgramsPath) {
    TempDir dir;
    // The in-process runs pass a fixed name, so it takes a real process to show that the usage
    // repeats the path the program was started with.
    const auto r = run_program(KX7OLTIE_PATH, {"IFoo", "x"}, {}, std::chrono::seconds(20), dir.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Usage : ") + KX7OLTIE_PATH +
                         " <interface name> [ -I <interface path> / -F <paths file> ]\n");
}

// ---------------------------------------------------------------- control files

TEST(TieControl, ExposureTraceAndThreadSafety) {
    struct Case {
        std::string control;
        std::string listLine;
        bool trace;
        bool threadSafe;
    };
    // The later of two exposure lines wins, so "//public" followed by "//private" gives Private.
    // The option words must fill their line from its first column: "  LOG" and "xTHREAD_SAFE" are
    // ignored, while a carriage return at the end does no harm.
    const std::vector<Case> cases = {
        {"//public\n//private\n", "TIE_IFoo.h Interface Private\n", false, false},
        {"//private\n//public\n", "TIE_IFoo.h Interface Public\n", false, false},
        {"//protected\n", "TIE_IFoo.h Interface Protected\n", false, false},
        {"", "TIE_IFoo.h Interface Protected\n", false, false},
        {"LOG\r\nTHREAD_SAFE\r\n", "TIE_IFoo.h Interface Protected\n", true, true},
        {"  LOG\nxTHREAD_SAFE\n", "TIE_IFoo.h Interface Protected\n", false, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The interface name ends at the first dot: "TIE_IFoo.x.y" must lead to TIE_IFoo.i and
        // TIE_IFoo.h.
        dir.write("TIE_IFoo.x.y", c.control);
        dir.write("TIE_IFoo.i", Interface("virtual int f(int a) = 0;\n"));
        const Result r = Generate(dir, {"TIE_IFoo.x.y"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("KX7OLTIE.createdfiles")), c.listLine) << c.control;
        const std::string h = read_file(dir.file("TIE_IFoo.h"));
        // The two options are read from the header itself: ExitBeforeCall appears just in traced
        // bodies, KVXSysTSTie_MethodCaller just in thread-safe ones.
        EXPECT_EQ(h.find("ExitBeforeCall") != std::string::npos, c.trace) << c.control;
        EXPECT_EQ(h.find("KVXSysTSTie_MethodCaller") != std::string::npos, c.threadSafe) << c.control;
    }
}

TEST(TieControl, MissingControlFileStillControlMode) {
    TempDir dir;
    dir.write("TIE_IFoo.i", Interface("virtual int f(int a) = 0;\n"));
    // The form of the argument selects this mode, not the presence of the file: without
    // TIE_IFoo.tsrc the defaults apply and the list is still written.
    ASSERT_EQ(Generate(dir, {"TIE_IFoo.tsrc"}).status, 0);
    EXPECT_EQ(read_file(dir.file("KX7OLTIE.createdfiles")), "TIE_IFoo.h Interface Protected\n");
}

TEST(TieControl, EmptyInputGivesEmptyFiles) {
    for (const bool control : {false, true}) {
        TempDir dir;
        dir.write("TIE_IFoo.i", "# 1 \"IFoo.h\"\n\n  \t\n#pragma x\n");
        const Result r = Generate(dir, {control ? "TIE_IFoo.tsrc" : "IFoo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Exists(dir, "TIE_IFoo.h"));
        EXPECT_EQ(read_file(dir.file("TIE_IFoo.h")), "");
        EXPECT_EQ(Exists(dir, "KX7OLTIE.createdfiles"), control);
        if (control) {
            EXPECT_EQ(read_file(dir.file("KX7OLTIE.createdfiles")), "");
        }
        // The input and the header make 2 files, the list makes 3; the control file itself is not
        // created here, so it does not count.
        EXPECT_EQ(Files(dir).size(), control ? 3U : 2U);
    }
}

// ---------------------------------------------------------------- messages

struct ErrorCase {
    // Names the case in a failure's output; it plays no part in the run.
    const char* what;
    std::string input;
    int status;
    std::string message;   // the message's lines
    std::string location;  // the location line, empty for none
};

TEST(TieMessages, TableOfInputs) {
    const std::vector<ErrorCase> cases = {
        {"comment error", "class IFoo : public IUnknown\n{\npublic:\n a */\n};\n", 1, "Comment error\n",
         "TIE_IFoo.i:4: in the class index\n"},
        {"not in the index", "class IFoo\n{\npublic:\n virtual void f() = 0;\n};\n", 1,
         "Can't find declaration for the current class\n", "TIE_IFoo.i:5: in class IFoo\n"},
        {"no inheritance", "class IFoo :\n{\n};\n", 1, "Can't find inheritance\n", "TIE_IFoo.i:3: in class IFoo\n"},
        {"no label", "class IFoo : public IUnknown\n{\n virtual void f() = 0;\n};\n", 1, "Can't find 'public :'\n",
         "TIE_IFoo.i:4: in class IFoo\n"},
        {"no parenthesis", Interface(" int x;\n", "IUnknown"), 1, "Line [int x; ]\n--> open parenthesis missing error\n",
         "TIE_IFoo.i:4: in class IFoo\n"},
        {"close missing", Interface(" virtual void f(( = 0;\n", "IUnknown"), 1,
         "Line [virtual void f(( = 0; ]\n--> close parenthesis missing error\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"too many close", Interface(" virtual void f()) = 0;\n", "IUnknown"), 1,
         "Line [virtual void f()) = 0; ]\n--> too many close parenthesis error\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"no equal sign", Interface(" virtual void f();\n", "IUnknown"), 1,
         "Line [virtual void f(); ]\n--> Can't find '='\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"constructor", Interface(" IFoo(int a);\n", "IUnknown"), 1,
         "Constructor [IFoo(int a); ]\n--> Not supported\nclasse_courante [IFoo]\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"no method name", Interface("f() = 0;\n", "IUnknown"), 1, "Line [f() ]\n--> can't locate method name\n",
         "TIE_IFoo.i:4: in class IFoo\n"},
        {"destructor", Interface(" virtual ~IFoo() = 0;\n", "IUnknown"), 1,
         "Line [virtual ~IFoo() ]\n--> destructor not allowed\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"not virtual", Interface(" int f(int a) = 0;\n", "IUnknown"), 1, "int f(int a)  : not a virtual method\n",
         "TIE_IFoo.i:4: in class IFoo\n"},
        {"default value, not pure", Interface(" virtual int f(int a = 1);\n", "IUnknown"), 1,
         "Line [virtual int f(int a ]\n--> not a pure virtual method\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"parameter without name", Interface(" virtual int f(int a, const char*) = 0;\n", "IUnknown"), 1,
         "Line [virtual int f(int a, const char*) ]\n--> parameter without name\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"type alone", Interface(" virtual int f(int) = 0;\n", "IUnknown"), 1,
         "Line [virtual int f(int) ]\n--> parameter without name\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"joined statement", Interface(" virtual void f(int a,\n   int b\n   c) ;\n", "IUnknown"), 1,
         "Line [virtual void f(int a, int b c) ; ]\n--> Can't find '='\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"crlf line ends", "class IFoo : public IUnknown\r\n{\r\npublic:\r\n int x;\r\n};\r\n", 1,
         "Line [int x; ]\n--> open parenthesis missing error\n", "TIE_IFoo.i:4: in class IFoo\n"},
        {"line markers", "# 1 \"IFoo.h\"\nclass IFoo : public IUnknown\n{\npublic:\n\n int x;\n};\n", 1,
         "Line [int x; ]\n--> open parenthesis missing error\n", "TIE_IFoo.i:6: in class IFoo (IFoo.h:5)\n"},
        {"base searched forward", "class IFoo : public IBar\n{\npublic:\n};\nclass IBar\n  public IUnknown\n{\npublic:\n int y;\n};\n",
         1, "Line [int y; ]\n--> open parenthesis missing error\n", "TIE_IFoo.i:9: in class IBar\n"},
        {"loop", "class A : public B\n{\npublic:\n};\nclass B : public IFoo\n{\npublic:\n};\n"
                 "class IFoo : public A\n{\npublic:\n};\n",
         1, "Inheritance loop on class IFoo\n", "TIE_IFoo.i:8: in class IFoo\n"},
    };
    for (const ErrorCase& c : cases) {
        TempDir dir;
        dir.write("TIE_IFoo.i", c.input);
        // An old header is put in place before each failing run, and the file list below shows
        // that it is removed, so a failed run cannot leave an outdated header to be compiled.
        dir.write("TIE_IFoo.h", "old header\n");
        const Result r = Generate(dir, {"TIE_IFoo.tsrc"});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.message + c.location) << c.what;
        EXPECT_EQ(Files(dir), std::vector<std::string>{"TIE_IFoo.i"}) << c.what;
    }
}

TEST(TieMessages, MissingOrIrregularInput) {
    TempDir dir;
    // Three inputs that cannot be read as a file get the same message: one that is absent, a
    // directory and a FIFO.
    Result r = Generate(dir, {"IFoo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open TIE_IFoo.i\n");
    EXPECT_TRUE(Files(dir).empty());
    fs::create_directory(dir.file("TIE_IFoo.i"));
    r = Generate(dir, {"IFoo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open TIE_IFoo.i\n");
    // Opening a FIFO for reading normally waits for a writer, so a generator that did not check
    // the kind of file would hang here instead of failing.
    ASSERT_EQ(::mkfifo(dir.file("TIE_IBar.i").c_str(), 0600), 0);
    r = Generate(dir, {"IBar"});
    EXPECT_EQ(r.err, "Can't open TIE_IBar.i\n");
    // The refused inputs stay where they are, and no header is left beside them.
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"TIE_IBar.i", "TIE_IFoo.i"}));
}

TEST(TieMessages, OutputCannotBeCreated) {
    TempDir dir;
    // The folder TIE_sub does not exist, so neither the input nor the output can be opened. The
    // message names the header, which shows that the output is tried first.
    const Result r = Generate(dir, {"sub/IFoo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open  TIE_sub/IFoo.h: No such file or directory\n");
}

TEST(TieMessages, ClassIndexLimit) {
    std::string input;
    for (int i = 0; i < 4999; ++i) input += "class C" + std::to_string(i) + " : public IUnknown\n";
    TempDir dir;
    dir.write("TIE_IFoo.i", input + Interface("virtual void f() = 0;\n"));
    Result r = Generate(dir, {"IFoo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Maximum number of class reached\nTIE_IFoo.i:5000: in the class index\n");
    EXPECT_FALSE(Exists(dir, "TIE_IFoo.h"));
    // Without the first filler line there are 4999 classes, the largest number accepted.
    dir.write("TIE_IFoo.i", input.substr(input.find('\n') + 1) + Interface("virtual void f() = 0;\n"));
    r = Generate(dir, {"IFoo"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(TieMessages, MethodTableLimitLeavesNoHeader) {
    std::string body;
    for (int i = 0; i < 1001; ++i) body += "virtual void f" + std::to_string(i) + "() = 0;\n";
    TempDir dir;
    dir.write("TIE_IFoo.i", Interface(body));
    dir.write("TIE_IFoo.h", "old\n");
    Result r = Generate(dir, {"TIE_IFoo.tsrc"});
    // This limit has a status of its own, 5, where the other failures in these tests give 1.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "maximum number of declaration reached\nTIE_IFoo.i:1004: in class IFoo\n");
    EXPECT_EQ(Files(dir), std::vector<std::string>{"TIE_IFoo.i"});
    // With one method fewer the table holds exactly 1000, which is still accepted.
    dir.write("TIE_IFoo.i", Interface(body.substr(body.find('\n') + 1)));
    r = Generate(dir, {"IFoo"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------- walk edge cases

TEST(TieWalk, SectionsAndReturnValues) {
    TempDir dir;
    // One input for many reading rules: a class declaration inside a comment is skipped, a label
    // may have a blank before its colon, protected methods are taken and private ones are not, and
    // a base may be a struct declared further down.
    dir.write("TIE_IFoo.i",
              "/* a comment\n class IFoo : nothing here\n*/\nclass IFoo : public IBar\n{\n"
              "public:\n  virtual void* f() = 0;\n  virtual void g() = 0; // note\n"
              "protected :\n  virtual int h(int a = (1), int b = 2) const = 0;\n"
              "private:\n  virtual int hidden() = 0;\n};\n"
              "struct IBar : public IDispatch\n{\npublic:\n  virtual long k(void) = 0;\n};\n");
    const Result r = Generate(dir, {"IFoo"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The progress output names each class as it is walked, the interface first and then its base.
    EXPECT_EQ(r.out, "IFoo\nIBar\nTIE file     :TIE_IFoo.h\n\n\n");
    const std::string h = read_file(dir.file("TIE_IFoo.h"));
    // "void*" is a returned value although it begins with "void"; g, a plain void method, gets no
    // return.
    EXPECT_NE(h.find("   return(((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->f()); \\"), std::string::npos);
    EXPECT_NE(h.find("   ((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->g(); \\"), std::string::npos);
    // Both defaults are gone, the parenthesised one too, and the const after the parameter list is
    // kept, because without it the definition would not match its declaration.
    EXPECT_NE(h.find("int  TIEIFoo##classe::h(int a , int b ) const  \\"), std::string::npos) << h;
    EXPECT_NE(h.find("->h(a ,b )); \\"), std::string::npos);
    // The parameter list "(void)" means no arguments, so the call must not pass a name.
    EXPECT_NE(h.find("->k()); \\"), std::string::npos);
    EXPECT_EQ(h.find("hidden"), std::string::npos);
    EXPECT_NE(h.find("KVXImplementIUnknownMethodsForNotKVXBaseUnknownTIE(IFoo, classe, 1) \\"), std::string::npos);
    // Rows are in the order of the walk: the interface's own methods come before those of its
    // base.
    EXPECT_LT(h.find("TIEIFoo##classe::f"), h.find("TIEIFoo##classe::k"));
}

TEST(TieWalk, ThreadSafeRootGivesOneFormForEveryMethod) {
    TempDir dir;
    // No control file asks for thread safety here; the root of the base class does. IFoo's method
    // is read before that root is reached, so the forwarding form has to be chosen after the whole
    // walk.
    dir.write("TIE_IFoo.i", "class IFoo : public IBar\n{\npublic:\n virtual int f() = 0;\n};\n"
                            "class IBar : public KVXSysTSBaseUnknown\n{\npublic:\n virtual int g() = 0;\n};\n");
    ASSERT_EQ(Generate(dir, {"IFoo"}).status, 0);
    const std::string h = read_file(dir.file("TIE_IFoo.h"));
    // The parenthesis matters: "KVXSysTSTie_MethodCaller(" contains "Tie_Method" but not
    // "Tie_Method(".
    EXPECT_EQ(h.find("Tie_Method("), std::string::npos);
    EXPECT_NE(h.find("   return(((classe *)KVXSysTSTie_MethodCaller())->f()); \\"), std::string::npos);
    EXPECT_NE(h.find("   return(((classe *)KVXSysTSTie_MethodCaller())->g()); \\"), std::string::npos);
    EXPECT_EQ(h.find("ENVTIE"), std::string::npos);
}

// ---------------------------------------------------------------- golden headers

std::string Chain(const std::string& root) {
    // Two levels of classes with a default value, a reference, a pointer, a void method and a
    // value-returning one, so that the expected headers cover these cases; the root is left to the
    // caller.
    return "class IFoo : public IBar\n{\npublic:\n"
           "  virtual HRESULT __stdcall GetX(int & oX, int iY = 3) = 0;\n"
           "  virtual void __stdcall SetName(const char* iName) = 0;\n"
           "};\n"
           "class IBar : public " +
           root + "\n{\npublic:\n  virtual int __stdcall Count() = 0;\n};\n";
}

TEST(TieGolden, HeadersMatchTheirExpectedFiles) {
    struct Case {
        const char* expected;
        std::string control;  // empty: no control file
        std::string input;
    };
    // One case for each form of the header, and one for an interface without methods, where the
    // macros must still be complete.
    const std::vector<Case> cases = {
        {"plain.h", "", Chain("KVXBaseUnknown")},
        {"log.h", "LOG\n", Chain("KVXBaseUnknown")},
        {"threadsafe.h", "THREAD_SAFE\n", Chain("KVXBaseUnknown")},
        {"nomethods.h", "", "class IFoo : public IUnknown\n{\npublic:\n};\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("TIE_IFoo.i", c.input);
        std::string name = "IFoo";
        if (!c.control.empty()) {
            dir.write("TIE_IFoo.tsrc", c.control);
            name = "TIE_IFoo.tsrc";
        }
        const auto r = run_program(KX7OLTIE_PATH, {name}, {}, std::chrono::seconds(20), dir.str());
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares whole files, so a change of a single blank or backslash in the generated text
        // shows here, and the expected files have to be updated with it.
        EXPECT_EQ(read_file(dir.file("TIE_IFoo.h")), read_file((kExpected / c.expected).string())) << c.expected;
    }
}

TEST(TieGolden, RootsChooseTheirLines) {
    // The columns after the root: whether the class contains KVXDeclareInterface, whether the root
    // counts as a base unknown, the IDispatch level, and whether the parent's meta object is used.
    struct Case {
        std::string root;
        bool declares;
        bool baseUnknown;
        int level;
        bool parent;
    };
    // The last row has the same root as the first, but its KVXDeclareInterface line alone is
    // enough to switch to the parent's meta object.
    const std::vector<Case> cases = {
        {"IUnknown", false, false, 0, false},          {"IDispatch", false, false, 1, false},
        {"KVXBaseUnknown", false, true, 1, true},      {"KVXBaseDispatch", false, true, 2, true},
        {"KVXInterfaceObject", false, true, 1, true},  {"KVXDataExtendable", false, true, 1, true},
        {"IUnknown", true, false, 0, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("TIE_IFoo.i", Interface(std::string(c.declares ? "KVXDeclareInterface(IFoo);\n" : "") +
                                              "virtual void f() = 0;\n",
                                          c.root));
        ASSERT_EQ(Generate(dir, {"IFoo"}).status, 0) << c.root;
        const std::string h = read_file(dir.file("TIE_IFoo.h"));
        const std::string bu = c.baseUnknown ? "KVXBaseUnknown" : "NotKVXBaseUnknown";
        // The level is the third argument of this macro: KVXBaseDispatch expects 2, and IUnknown
        // expects 0.
        EXPECT_NE(h.find("KVXImplementIUnknownMethodsFor" + bu + "TIE(IFoo, classe, " + std::to_string(c.level) + ")"),
                  std::string::npos)
            << c.root;
        // Comparing two truth values checks both directions at once: the line must be absent for a
        // base unknown root and present for the others.
        EXPECT_EQ(h.find("KVXDeclareNotKVXBaseUnknownTIEMembers") == std::string::npos, c.baseUnknown) << c.root;
        EXPECT_EQ(h.find("IDispatchMethodsFor" + bu + "TIE") != std::string::npos, c.level != 0) << c.root;
        EXPECT_EQ(h.find("KVXMetaClass(&IID_IFoo,\"IFoo\",IFoo::MetaObject()") != std::string::npos, c.parent)
            << c.root;
        // Without a parent the second argument would read TIEIFoo##classe::MetaObject(), which
        // this search text does not match.
        EXPECT_EQ(h.find("(classe::MetaObject(),IFoo::MetaObject(),(void *)CreateTIEIFoo##classe)") != std::string::npos,
                  c.parent)
            << c.root;
    }
}

// ---------------------------------------------------------------- files

TEST(TieFiles, LinkAtTheOutputIsReplacedAndItsTargetKept) {
    for (const bool fail : {false, true}) {
        TempDir dir;
        dir.write("target.h", "keep me\n");
        // The output's name is taken by a link to another file. Writing through the link would
        // change target.h, so the entry itself has to be replaced, or removed when the run fails.
        fs::create_symlink(dir.file("target.h"), dir.file("TIE_IFoo.h"));
        dir.write("TIE_IFoo.i", Interface(fail ? "int x;\n" : "virtual void f() = 0;\n"));
        const Result r = Generate(dir, {"IFoo"});
        EXPECT_EQ(r.status, fail ? 1 : 0);
        EXPECT_EQ(read_file(dir.file("target.h")), "keep me\n");
        // is_symlink gives false for an entry that does not exist as well, so this line holds in
        // the failing case too.
        EXPECT_EQ(fs::is_symlink(dir.file("TIE_IFoo.h")), false);
        EXPECT_EQ(Exists(dir, "TIE_IFoo.h"), !fail);
    }
}

// A header whose name is as long as a folder entry may be (255 bytes) is
// written: the temporary name beside it stays within that length.
TEST(TieFiles, TheLongestNameTheFolderTakesIsWritten) {
    TempDir dir;
    const std::string name = "I" + std::string(248, 'x');  // TIE_ + name + .h: 255 bytes
    dir.write("TIE_" + name + ".i", "class " + name + " : public KVXBaseUnknown\n{\npublic:\nvirtual void f() = 0;\n};\n");
    const Result r = Generate(dir, {name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(dir, "TIE_" + name + ".h")) << r.err;
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"TIE_" + name + ".h", "TIE_" + name + ".i"}));
}

TEST(TieFiles, WriteFailureRemovesTheOutput) {
    TempDir dir;
    std::string body;
    // Fifty methods make a header well beyond the 2000 bytes allowed below, so the limit is
    // reached while the header is being written.
    for (int i = 0; i < 50; ++i) body += "virtual void f" + std::to_string(i) + "(int a) = 0;\n";
    dir.write("TIE_IFoo.i", Interface(body));
    struct sigaction ignore {};
    // By default SIGXFSZ ends the process when a file grows past its limit. Ignored, the write
    // fails with EFBIG instead, and that is the error the generator must report.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Lowering just the soft limit lets an ordinary user raise it again. Both settings hold for
    // the whole process, so they are put back before the first check, where a failed check might
    // have to write its own output.
    small.rlim_cur = 2000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Result r = Generate(dir, {"TIE_IFoo.tsrc"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't write TIE_IFoo.h: File too large\n");
    // Neither the cut header, nor a temporary file, nor the list of created files may remain.
    EXPECT_EQ(Files(dir), std::vector<std::string>{"TIE_IFoo.i"});
}

// ---------------------------------------------------------------- g++

// Preprocesses the fixture interface, runs the generator on it and builds
// and runs the test program with the header.
void CompileAndRun(const std::string& control, const std::string& root, int level,
                   const std::vector<std::string>& defines) {
    TempDir dir;
    const std::string cxx = TEST_CXX;
    const std::string framework = (kFixtures / "framework").string();
    // Runs the preprocessor alone (-E) and stores its result under the name the generator looks
    // for, so the generator meets real line markers and expanded macros.
    auto r = run_program(cxx,
                         {"-x", "c++", "-E", "-DKVX_FOR_TIEGEN", "-DKVX_ROOT=" + root, "-I", kFixtures.string(), "-I",
                          framework, (kFixtures / "IFoo.h").string(), "-o", dir.file("TIE_IFoo.i")},
                         {}, std::chrono::seconds(120), dir.str());
    // A failed ASSERT leaves this helper, not the test that called it, so EveryRoot still goes on
    // to the next root.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = "IFoo";
    if (!control.empty()) {
        dir.write("TIE_IFoo.tsrc", control);
        name = "TIE_IFoo.tsrc";
    }
    r = run_program(KX7OLTIE_PATH, {name}, {}, std::chrono::seconds(20), dir.str());
    ASSERT_EQ(r.status, 0) << r.err;
    // With -Werror a mere warning in the generated macros fails the build. The run's own folder
    // comes first in the include path, so that the header just written is the one used.
    std::vector<std::string> args = {"-std=c++20", "-Wall", "-Wextra", "-Werror", "-DKVX_ROOT=" + root,
                                     "-DEXPECTED_LEVEL=" + std::to_string(level), "-I", dir.str(), "-I",
                                     kFixtures.string(), "-I", framework};
    args.insert(args.end(), defines.begin(), defines.end());
    // The test program is built twice, so that both branches of the KVXSYS_BOA_IS_TIE switch in
    // the generated header get compiled.
    for (const bool boa : {false, true}) {
        std::vector<std::string> a = args;
        if (boa) a.push_back("-DKVXSYS_BOA_IS_TIE");
        a.insert(a.end(), {(kFixtures / "tie_main.cpp").string(), "-o", dir.file("tie_main")});
        r = run_program(cxx, a, {}, std::chrono::seconds(180), dir.str());
        ASSERT_EQ(r.status, 0) << r.err << "\n" << read_file(dir.file("TIE_IFoo.h"));
        r = run_program(dir.file("tie_main"), {}, {}, std::chrono::seconds(20), dir.str());
        EXPECT_EQ(r.status, 0) << r.out;
        // The status alone would not show that the program got to its last check; this line of
        // output does.
        EXPECT_EQ(r.out, "all calls checked\n");
    }
}

TEST(TieCompiled, PlainHeader) { CompileAndRun("", "KVXBaseUnknown", 1, {}); }
// The extra define tells the test program which form of the header it is built against; it must
// match the control file's text.
TEST(TieCompiled, TracedHeader) { CompileAndRun("LOG\n", "KVXBaseUnknown", 1, {"-DTIE_TRACE"}); }
TEST(TieCompiled, ThreadSafeHeader) { CompileAndRun("THREAD_SAFE\n", "KVXBaseUnknown", 1, {"-DTIE_TS"}); }
TEST(TieCompiled, EveryRoot) {
    CompileAndRun("", "IUnknown", 0, {});
    CompileAndRun("", "IDispatch", 1, {});
    CompileAndRun("", "KVXBaseDispatch", 2, {});
    CompileAndRun("", "KVXInterfaceObject", 1, {});
    CompileAndRun("", "KVXDataExtendable", 1, {});
    // This root makes the header thread-safe without a control file, so TIE_TS is needed here as
    // well.
    CompileAndRun("", "KVXSysTSBaseUnknown", 0, {"-DTIE_TS"});
}

// ---------------------------------------------------------------- robustness

TEST(TieRobustness, RandomMutationsEndCleanly) {
    // The fixture header as written, not preprocessed, so the generator also meets directives and
    // macros it would not normally see.
    const std::string base = read_file((kExpected / "../fixtures/IFoo.h").string());
    const std::vector<std::string> inputs = {
        Chain("KVXBaseUnknown"), "# 1 \"IFoo.h\"\n" + Chain("IDispatch") + "class X : public IFoo\n{\npublic:\n};\n",
        base};
    const std::vector<std::string> controls = {"", "LOG\n", "THREAD_SAFE\n//public\n", "//private\nLOG\n"};
    const std::vector<std::string> inserts = {"/*", "*/", "{", "}", "(", ")", "=", "virtual ", "class ", ":", "\n",
                                              ";", "public:", "private:", "//"};
    // A fixed seed gives the same sequence of numbers in each run, so the round number printed on
    // failure is enough to repeat a case.
    std::mt19937 rng(4811);
    for (int round = 0; round < 400; ++round) {
        std::string s = inputs[rng() % inputs.size()];
        const int edits = 1 + static_cast<int>(rng() % 6);
        // Edits can empty the text, and the size is used as a divisor just below, so the loop
        // stops then.
        for (int e = 0; e < edits && !s.empty(); ++e) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 6) {
                // Any byte value may appear, zero and values outside ASCII included.
                case 0: s[at] = static_cast<char>(rng() % 256); break;
                case 1: s.insert(at, inserts[rng() % inserts.size()]); break;
                case 2: {  // drop a line
                    const std::size_t end = s.find('\n', at);
                    // The cut starts at the chosen position, so what stands before it on that line
                    // is joined to the next line.
                    s.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
                    break;
                }
                case 3: {  // double a line
                    // If the position is itself a newline, b is one past it and end is b - 1; the
                    // count is then 0 and nothing is inserted.
                    const std::size_t start = s.rfind('\n', at);
                    const std::size_t b = start == std::string::npos ? 0 : start + 1;
                    const std::size_t end = s.find('\n', at);
                    s.insert(b, s.substr(b, end == std::string::npos ? std::string::npos : end - b + 1));
                    break;
                }
                // Cuts the text off, which can leave a comment, a class or a parameter list
                // unfinished.
                case 4: s.resize(at); break;
                // One of six characters repeated 100000 times gives a very long name, run of
                // blanks or nest of parentheses, to show up reading that goes too deep or takes
                // too long.
                case 5: s.insert(at, std::string(100000, "ab (=)"[rng() % 6])); break;
            }
        }
        TempDir dir;
        dir.write("TIE_IFoo.i", s);
        const std::string control = controls[rng() % controls.size()];
        const bool controlMode = !control.empty();
        if (controlMode) dir.write("TIE_IFoo.tsrc", control);
        const Result r = Generate(dir, {controlMode ? "TIE_IFoo.tsrc" : "IFoo"});
        // 0, 1 and 5 are the statuses RunTieGenerator may return, however damaged the input is.
        ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 5) << round;
        if (r.status == 0) {
            EXPECT_TRUE(Exists(dir, "TIE_IFoo.h")) << round;
            EXPECT_EQ(Exists(dir, "KX7OLTIE.createdfiles"), controlMode) << round;
        } else {
            // After a failure no output may be left and the cause must have been given, the same
            // rule the table of messages checks with fixed inputs.
            EXPECT_FALSE(Exists(dir, "TIE_IFoo.h")) << round;
            EXPECT_FALSE(Exists(dir, "KX7OLTIE.createdfiles")) << round;
            EXPECT_FALSE(r.err.empty()) << round;
            // These messages concern the text of the input, so a location must go with them;
            // others, such as a file that cannot be opened, have none.
            const bool textMessage = r.err.find("Line [") != std::string::npos ||
                                     r.err.find("Can't find") != std::string::npos ||
                                     r.err.find("Comment error") != std::string::npos ||
                                     r.err.find("not a virtual method") != std::string::npos;
            if (textMessage) {
                EXPECT_NE(r.err.find("TIE_IFoo.i:"), std::string::npos) << round << r.err;
            }
        }
        // The input counts 1 and the control file 1 more; a success adds the header and, in
        // control mode, the list. That makes 4 files for a successful control run and 1 for a
        // failed plain one, so a forgotten temporary file would show.
        EXPECT_EQ(Files(dir).size(), static_cast<std::size_t>(1 + controlMode + (r.status == 0 ? 1 + controlMode : 0)))
            << round;
    }
}

}  // namespace
