// QRNCheck end to end: workspace images built in a temporary folder, the SCM
// listing from the stand-in QRNCMCommand (first on PATH), the report lines
// and exit codes of the real program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "Eventually.h"
#include "Loopback.h"
#include "TempDir.h"
#include "TestTime.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvChanges;
using testing_support::RunResult;
using testing_support::TempDir;

// The files on disk and their records share this modification time by default, so a time
// difference appears only where a test asks for one.
constexpr std::int64_t kTime = 1100000;

// Says how a file and its SCM record relate. The defaults make a pair that agrees: read-only on
// both sides, with equal size and time. Designated initialisers must name the fields in the order
// of declaration.
struct FileOptions {
    bool scmWritable = false;
    bool lineCheck = true;
    bool readOnly = true;
    std::optional<std::int64_t> listedSize{};  // else the real size
    std::int64_t listedTime = kTime;
    bool listed = true;
};

// Builds an image under img and, alongside it, the text of the SCM listing that describes it.
// Helpers add to both, or on request to one of them, which is how a difference is made. The
// listing is written out just before a run, so a test may go on adding to it between two runs.
class QRNCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_.file("bin"));
        fs::create_directories(root_.file("img"));
        fs::create_directories(root_.file("tmp"));
        fs::copy_file(fs::path(suite_source_path(__FILE__)).parent_path() / "QRNCMCommand.py", root_.file("bin/QRNCMCommand"));
        // The copied script loses its .py ending and needs the execute bit, since the checker
        // looks it up on PATH as a program.
        fs::permissions(root_.file("bin/QRNCMCommand"), fs::perms(0755));
    }

    std::string Img(const std::string& rel) const { return root_.file("img/" + rel); }

    // Parent folders are created as needed, but a record is added for the named folder alone. A
    // test that wants its parents listed must call Dir for them too.
    void Dir(const std::string& rel, bool listed = true) {
        fs::create_directories(Img(rel));
        if (listed) {
            ListDir(rel);
        }
    }
    void ListDir(const std::string& rel) { listing_ += "D|" + rel + "|1|0|0|0|0|x|0|0\n"; }
    // A record has ten fields split by "|", with the path relative to the image. File("Fw/ok.h",
    // "ok\n") gives "F|Fw/ok.h|0|1|0|0|0|x|3|1100000", where the last two fields are size and
    // time.
    void ListFile(const std::string& rel, std::int64_t size, std::int64_t time, bool scmWritable = false,
                  bool lineCheck = true) {
        listing_ += "F|" + rel + "|0|" + (lineCheck ? "1" : "0") + "|" + (scmWritable ? "1" : "0") + "|0|0|x|" +
                    std::to_string(size) + "|" + std::to_string(time) + "\n";
    }
    // Adds the text as it stands: the caller supplies the newline, or leaves it out to make a
    // damaged listing.
    void Line(const std::string& raw) { listing_ += raw; }

    void File(const std::string& rel, const std::string& content, const FileOptions& o = {}) {
        root_.write("img/" + rel, content);
        Finish(rel, static_cast<std::int64_t>(content.size()), o);
    }
    // A file of `size` bytes that holds no data blocks.
    void SparseFile(const std::string& rel, std::int64_t size, const FileOptions& o = {}) {
        const int fd = ::open(Img(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        Finish(rel, size, o);
    }
    // Must come after the content is written, since writing moves the modification time. The
    // ASSERTs leave just this helper, so the test goes on after a failure here.
    void Finish(const std::string& rel, std::int64_t size, const FileOptions& o) {
        const timespec times[2] = {{kTime, 0}, {kTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Img(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        // The mode is set outright, so the umask of the test run has no influence on whether a
        // file counts as writable.
        ASSERT_EQ(::chmod(Img(rel).c_str(), o.readOnly ? 0444 : 0644), 0);
        if (o.listed) {
            // The record takes the real size unless the options name another, so a size difference
            // must be asked for.
            ListFile(rel, o.listedSize.value_or(size), o.listedTime, o.scmWritable, o.lineCheck);
        }
    }

    // The image and TEMP are given as relative names and resolve against the folder the program is
    // started in. Messages therefore read "img/..." and can be compared as fixed text, whatever
    // the temporary folder is called.
    EnvChanges Env(const EnvChanges& env) {
        root_.write("listing.txt", listing_);
        EnvChanges all = {
            {"QRN_IMAGE_DIR", "img"},
            {"TEMP", "tmp"},
            {"PATH", root_.file("bin") + ":" + std::getenv("PATH")},
            {"QRNCM_LISTING", root_.file("listing.txt")},
            {"QRNCM_LOG", root_.file("calls.log")},
            {"QRNCM_EXIT", std::nullopt},
            {"QRNCHECK_TEST_FAIL_ALLOC", std::nullopt},
        };
        // The caller's settings go last. Cases that unset QRN_IMAGE_DIR or replace PATH depend on
        // a later entry overriding an earlier one.
        all.insert(all.end(), env.begin(), env.end());
        return all;
    }

    RunResult Run(const std::vector<std::string>& args, EnvChanges env = {}) {
        RunResult r = testing_support::run_program(QRNCHECK_PROGRAM, args, Env(env), std::chrono::seconds(60), root_.str());
        // Checked after each run made through here, failed ones included, so an error path that
        // forgets its listing file is caught without a check in the test.
        EXPECT_TRUE(fs::is_empty(root_.file("tmp"))) << "a listing file was left in TEMP";
        return r;
    }
    std::string Calls() const { return testing_support::read_file(root_.file("calls.log")); }
    // What Run gives the program, for a run started another way.
    EnvChanges RunEnv() {
        root_.write("listing.txt", listing_);
        return {{"QRN_IMAGE_DIR", "img"},
                {"TEMP", "tmp"},
                {"PATH", root_.file("bin") + ":" + std::getenv("PATH")},
                {"QRNCM_LISTING", root_.file("listing.txt")},
                {"QRNCM_LOG", root_.file("calls.log")},
                {"QRNCM_EXIT", std::nullopt},
                {"QRNCHECK_TEST_FAIL_ALLOC", std::nullopt}};
    }

    TempDir root_;
    std::string listing_;
};

// The whole image is one run over both frameworks, in reverse name order: Gw comes before Fw. The
// error in Gw must decide the exit code even though Fw, checked last, ends with a warning alone.
TEST_F(QRNCheckTest, WholeImageWithTwoFrameworks) {
    Dir("Fw");
    Dir("Fw/IdentityCard");
    File("Fw/IdentityCard/IdentityCard.h", "card\n");
    Dir("Fw/M.m");
    File("Fw/M.m/Imakefile.mk", "rules\n");
    Dir("Fw/M.m/src");
    File("Fw/M.m/src/a.cpp", "int a;\n", {.scmWritable = true});  // read-only here: a warning
    // Unlisted and writable, this file would earn a line if it were checked. The name ending in
    // "%" keeps it out of the report.
    File("Fw/a.txt%", "never checked\n", {.readOnly = false, .listed = false});
    Dir("Gw");
    Dir("Gw/G.m");
    Dir("Gw/G.m/src");
    File("Gw/G.m/src/b.cpp", "int b;\n", {.listedTime = kTime + 1});  // one second off
    // Neither this folder nor intel_x86 has a record, and the object file has none either, yet the
    // output must not mention them.
    Dir("linux_x86", false);
    File("linux_x86/obj.o", "o", {.listed = false});
    Dir("intel_x86", false);

    const RunResult r = Run({});
    EXPECT_EQ(r.out,
              "Processing framework \"img/Gw\"\n"
              "QRN080E - File \"img/Gw/G.m/src/b.cpp\" has been modified out of SCM scope\n"
              "Processing framework \"img/Fw\"\n"
              "QRN030W - File \"img/Fw/M.m/src/a.cpp\" is writable for SCM and not for UNIX\n"
              "Framework ok\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
    // For the whole image no path stands between the separator and "-out". The single-framework
    // calls below put "img/Fw" in that place.
    EXPECT_NE(Calls().find(R"({"args": ["qrn_ls_out", "-program", "-all", "-sep", "|", "-out", "tmp/qrn_chk)"),
              std::string::npos)
        << Calls();
    // The listing file is there, readable and writable by its owner alone, before the command
    // starts. The command writes into it and does not create it.
    EXPECT_NE(Calls().find(R"("out_exists": true, "out_mode": "0o600")"), std::string::npos) << Calls();

    // One framework at a time: the warning alone ends with 0; "Fw/" is Fw.
    for (const char* name : {"Fw", "Fw/"}) {
        const RunResult one = Run({name});
        EXPECT_EQ(one.out,
                  "Processing framework \"img/Fw\"\n"
                  "QRN030W - File \"img/Fw/M.m/src/a.cpp\" is writable for SCM and not for UNIX\n"
                  "Framework ok\n")
            << name;
        EXPECT_EQ(one.status, 0) << name;
    }
    EXPECT_NE(Calls().find(R"("-sep", "|", "img/Fw", "-out", "tmp/qrn_chk)"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("img/Fw/"), std::string::npos) << "the trailing / is dropped";

    const RunResult gw = Run({"Gw"});
    EXPECT_EQ(gw.out,
              "Processing framework \"img/Gw\"\n"
              "QRN080E - File \"img/Gw/G.m/src/b.cpp\" has been modified out of SCM scope\n");
    // A difference marked E gives 5, and the framework gets no "Framework ok" line.
    EXPECT_EQ(gw.status, 5);
}

// A report that cannot be written (a full disk, a closed descriptor) is an
// error of its own: exit code 5 and the cause, where the report alone would
// have ended with 0.
TEST_F(QRNCheckTest, AReportThatCannotBeWrittenIsAnError) {
    Dir("Fw");
    Dir("Fw/M.m");
    File("Fw/M.m/Imakefile.mk", "rules\n");
    // Shows first that this image alone ends with 0. The 5 in the loop can then come only from the
    // output that failed.
    ASSERT_EQ(Run({"Fw"}).status, 0);
    for (const auto& output : testing_support::kUnwritableOutputs) {
        const RunResult r = testing_support::run_program_unwritable(output, QRNCHECK_PROGRAM, {"Fw"}, RunEnv(),
                                                                    std::chrono::seconds(60), root_.str());
        EXPECT_EQ(r.status, 5) << output.redirect << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("#ERR# cannot write the standard output: ") + output.cause), std::string::npos)
            << output.redirect << "\n" << r.err;
        // These runs do not go through Run, so its check for leftover listing files is repeated
        // here.
        EXPECT_TRUE(fs::is_empty(root_.file("tmp"))) << "a listing file was left in TEMP";
    }
}

// A TEMP folder on a read-only mount (bound read-only in a mount namespace
// of the test's own) is named with the system's cause. Needs root and
// unshare.
TEST_F(QRNCheckTest, ATempFolderOnAReadOnlyMountNamesTheCause) {
    const std::string unshare = "/usr/bin/unshare";
    // Being root is not enough: a container may still forbid new mount namespaces, so a harmless
    // trial run decides whether to skip.
    if (::geteuid() != 0 || !fs::exists(unshare) || testing_support::run_program(unshare, {"-m", "true"}).status != 0)
        GTEST_SKIP() << "needs root and unshare -m";
    Dir("Fw");
    // The folder is first bound onto itself, so that the read-only remount touches this mount and
    // not the file system below it. The exec replaces the shell, so the exit code and the error
    // text are the program's own.
    const std::string script = "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && exec \"$2\" Fw";
    const RunResult r = testing_support::run_program(
        unshare, {"-m", "/bin/sh", "-c", script, "sh", root_.file("tmp"), QRNCHECK_PROGRAM}, RunEnv(),
        std::chrono::seconds(60), root_.str());
    EXPECT_EQ(r.status, 13) << r.err;
    EXPECT_EQ(r.err, "#ERR# tmp/qrn_chkXXXXXX: temporary file name allocation error: Read-only file system\n");
}

// One table serves all the frameworks named on the command line. The record of gone.cpp stays
// unvisited after Fw, so the final pass after "My Fw" meets it again and prints it a second time.
// "Framework ok" belongs to the walk and comes before those lines.
TEST_F(QRNCheckTest, RecordsOfEarlierFrameworksAreReportedAgain) {
    Dir("Fw");
    File("Fw/ok.h", "ok\n");
    ListFile("Fw/M.m/src/gone.cpp", 10, kTime);
    Dir("My Fw");
    File("My Fw/ok.h", "ok\n");

    const RunResult r = Run({"Fw", "My Fw"});
    EXPECT_EQ(r.out,
              "Processing framework \"img/Fw\"\n"
              "Framework ok\n"
              "QRN040E - SCM file \"img/Fw/M.m/src/gone.cpp\" is not in UNIX\n"
              "Processing framework \"img/My Fw\"\n"
              "Framework ok\n"
              "QRN040E - SCM file \"img/Fw/M.m/src/gone.cpp\" is not in UNIX\n");
    EXPECT_EQ(r.status, 5);
    // The space in the framework's name must not split the path: the command receives it as one
    // argument.
    EXPECT_NE(Calls().find(R"("|", "img/My Fw", "-out")"), std::string::npos) << "one argument: " << Calls();
}

TEST_F(QRNCheckTest, ModulesByExtensionAndUnknownFolders) {
    Dir("Fw");
    // The three folders differ only in extension, and each holds a file without a record. Only the
    // one in Tools.txt is reported, which shows that this folder gets a general walk and the other
    // two do not.
    for (const char* d : {"Fw/Tools.mod", "Fw/Tools.doc", "Fw/Tools.txt"}) {
        Dir(d);
        File(std::string(d) + "/notes.txt", "not listed\n", {.listed = false});
    }
    // The ending ".m" does not suffice. Without a record the folder is reported as no module, just
    // like "Other".
    Dir("Fw/X.m", false);
    Dir("Fw/Other", false);
    // Also without a record, but left out by its name, so no line for it may appear between those
    // of its neighbours.
    Dir("Fw/steplib", false);  // skipped
    const RunResult r = Run({"Fw"});
    EXPECT_EQ(r.out,
              "Processing framework \"img/Fw\"\n"
              "QRN070E - Directory \"img/Fw/X.m\" is not a module or data\n"
              "QRN010E - File \"img/Fw/Tools.txt/notes.txt\" is not in SCM\n"
              "QRN070E - Directory \"img/Fw/Other\" is not a module or data\n");
    EXPECT_EQ(r.status, 5);
}

// Each kind of walk looks at its own subfolders and passes over the rest. Most unlisted files here
// are placed where no walk should go, so just three lines are expected from a tree full of missing
// records.
TEST_F(QRNCheckTest, TestModuleAndIdentityCardWalks) {
    Dir("Fw");
    Dir("Fw/M.m");
    Dir("Fw/M.m/UnitTests", false);  // a test walk needs no record of its own
    Dir("Fw/M.m/UnitTests/InputData");
    File("Fw/M.m/UnitTests/InputData/d.txt", "d\n", {.listed = false});
    // A folder that the test walk does not know: neither the folder nor the file in it gives a
    // line, although both lack a record.
    Dir("Fw/M.m/UnitTests/Junk", false);
    File("Fw/M.m/UnitTests/Junk/j.txt", "j\n", {.listed = false});
    // An unlisted src gives one line for the folder, and the walk does not enter it. The missing
    // record of s.cpp is not reported as well.
    Dir("Fw/M.m/src", false);
    File("Fw/M.m/src/s.cpp", "s\n", {.listed = false});
    // These two are matched by name inside a module and skipped without a word, so the generated
    // file in them goes unreported.
    for (const char* skipped : {"Fw/M.m/LocalGenerated", "Fw/M.m/pto_x"}) {
        Dir(skipped, false);
        File(std::string(skipped) + "/g.o", "g", {.listed = false});
    }
    Dir("Fw/FunctionTests");
    Dir("Fw/FunctionTests/TestCases");
    File("Fw/FunctionTests/TestCases/t.txt", "t\n", {.listed = false});
    // Skipped even within TestCases, where other files are checked: t.txt next to it is reported
    // and the x below is not.
    Dir("Fw/FunctionTests/TestCases/.sniffdir", false);
    File("Fw/FunctionTests/TestCases/.sniffdir/x", "x", {.listed = false});
    Dir("Fw/FunctionTests/Other", false);
    File("Fw/FunctionTests/Other/o.txt", "o\n", {.listed = false});
    Dir("Fw/IdentityCard");
    File("Fw/IdentityCard/IdentityCard.h", "card\n");
    // The walk of IdentityCard stays on its first level. A subfolder is neither reported nor
    // entered.
    Dir("Fw/IdentityCard/below", false);
    File("Fw/IdentityCard/below/b.h", "b\n", {.listed = false});

    const RunResult r = Run({"Fw"});
    EXPECT_EQ(r.out,
              "Processing framework \"img/Fw\"\n"
              "QRN010E - File \"img/Fw/M.m/UnitTests/InputData/d.txt\" is not in SCM\n"
              "QRN010E - Directory \"img/Fw/M.m/src\" is not in SCM\n"
              "QRN010E - File \"img/Fw/FunctionTests/TestCases/t.txt\" is not in SCM\n");
    EXPECT_EQ(r.status, 5);
}

TEST_F(QRNCheckTest, RootFoldersThatAreNoFramework) {
    Dir("Fw");
    File("Fw/a.txt%", "x", {.readOnly = false, .listed = false});
    // None of these has a record, but their names are accepted at the root. Junk lacks one too and
    // is reported.
    for (const char* d : {"linux_x86", "intel_x86", "ToolsData"}) {
        Dir(d, false);
    }
    Dir("Junk", false);
    // The link leads to a listed framework. It must be reported as a link and not walked, or Fw
    // would be processed twice.
    fs::create_directory_symlink("Fw", Img("FwLink"));
    const RunResult r = Run({});
    // Listed as Fw FwLink intel_x86 Junk linux_x86 ToolsData, walked reversed.
    EXPECT_EQ(r.out,
              "QRN060E - Directory \"img/Junk\" is not a framework\n"
              "QRN050E - Directory \"img/FwLink\" is a symbolic link\n"
              "Processing framework \"img/Fw\"\n"
              "Framework ok\n");
    EXPECT_EQ(r.status, 5) << "a finding of the root counts although the framework after it is ok";

    // With -l the line about the link goes away, while the one about Junk and the exit code that
    // it causes stay.
    const RunResult quiet = Run({"-l"});
    EXPECT_EQ(quiet.out,
              "QRN060E - Directory \"img/Junk\" is not a framework\n"
              "Processing framework \"img/Fw\"\n"
              "Framework ok\n");
    EXPECT_EQ(quiet.status, 5);

    // With Junk gone the link is the one thing left to find. Exit code 0 then shows that -l drops
    // its effect on the status and not just its line.
    fs::remove(Img("Junk"));
    const RunResult clean = Run({"-l"});
    EXPECT_EQ(clean.out, "Processing framework \"img/Fw\"\nFramework ok\n");
    EXPECT_EQ(clean.status, 0) << "a link not reported counts for nothing";
}

// One folder holds a file or record for each difference, beside near misses that must stay silent.
// The expected order is the reverse of the names without case: sub, same.dat, rw.h, open.h, new.h,
// exempt.h, big.dat.
TEST_F(QRNCheckTest, EveryKindOfDifference) {
    Dir("Fw");
    Dir("Fw/PublicInterfaces");
    const std::string pi = "Fw/PublicInterfaces/";
    File(pi + "new.h", "new\n", {.listed = false});
    Dir(pi + "sub", false);
    File(pi + "sub/deep.h", "not walked\n", {.listed = false});
    File(pi + "rw.h", "rw\n", {.readOnly = false});
    // Writable on both sides, so the modes agree and the check of the last line is what remains.
    // The next file differs from it just in the record's line-check field and must give no line.
    File(pi + "open.h", "no newline", {.scmWritable = true, .readOnly = false});
    File(pi + "exempt.h", "no newline", {.scmWritable = true, .lineCheck = false, .readOnly = false});
    // The size is 4294967416, whose low 32 bits are 120, the size in the record. A comparison cut
    // to 32 bits would call the two equal. The file is sparse, so it takes almost no disk space.
    SparseFile(pi + "big.dat", (std::int64_t{1} << 32) + 120, {.listedSize = 120});
    // Ends without a newline and has the line check switched on, yet gives no line: a file that is
    // read-only on both sides is not examined for its last line.
    File(pi + "same.dat", std::string(120, 'x'));
    // Records are hashed by the full path, image folder included. For
    // "img/Fw/PublicInterfaces/gone.h" the length 30 plus the byte sum 2857 is 2887, and 2887 %
    // 199 = 101. For gonedir it is 31 + 3026 = 3057, which gives 72.
    ListFile(pi + "gone.h", 3, kTime);
    ListDir(pi + "gonedir");
    fs::create_directory_symlink("PublicInterfaces", Img("Fw/Link"));

    // Kept apart from the final pass because the line about the link falls between the two. The
    // run with -l must print the same text without that line.
    const std::string walk =
        "Processing framework \"img/Fw\"\n"
        "QRN010E - Directory \"img/Fw/PublicInterfaces/sub\" is not in SCM\n"
        "QRN020E - File \"img/Fw/PublicInterfaces/rw.h\" is writable for UNIX and not for SCM\n"
        "QRN090E - The last line of file \"img/Fw/PublicInterfaces/open.h\" is incomplete\n"
        "QRN010E - File \"img/Fw/PublicInterfaces/new.h\" is not in SCM\n"
        "QRN080E - File \"img/Fw/PublicInterfaces/big.dat\" has been modified out of SCM scope\n";
    // Unvisited records in bucket order: gonedir (72) before gone.h (101).
    const std::string final_pass =
        "QRN040E - SCM directory \"img/Fw/PublicInterfaces/gonedir\" is not in UNIX\n"
        "QRN040E - SCM file \"img/Fw/PublicInterfaces/gone.h\" is not in UNIX\n";
    const RunResult r = Run({"Fw"});
    EXPECT_EQ(r.out, walk + "QRN050E - Directory \"img/Fw/Link\" is a symbolic link\n" + final_pass);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);

    const RunResult quiet = Run({"-l", "Fw"});
    EXPECT_EQ(quiet.out, walk + final_pass);
    EXPECT_EQ(quiet.status, 5);
}

TEST_F(QRNCheckTest, FilesBeforeAndAfterSubfoldersOfAGeneralWalk) {
    // Each file is checked against its own record, also after a listed
    // subfolder whose own files the walk met in between.
    Dir("Fw");
    Dir("Fw/PublicInterfaces");
    const std::string pi = "Fw/PublicInterfaces/";
    // Names starting with a and z lie on both sides of the folder m, so the walk checks files
    // before and after it goes down. One time (a3) and one size (z7, 5 listed against 2 real) are
    // wrong.
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        File(pi + "a" + n + ".h", "a\n", {.listedTime = i == 3 ? kTime + 1 : kTime});
        File(pi + "z" + n + ".h", "z\n", {.listedSize = i == 7 ? 5 : 2});
    }
    Dir(pi + "m");
    // Going down a second time, into sub0 to sub2, exercises the checker's hash stack: it must be
    // back at the right folder's hashes after each return. A slip would compare files with the
    // wrong records and add false lines.
    for (int i = 0; i < 3; ++i) {
        File(pi + "m/in" + std::to_string(i) + ".h", "in\n", {.readOnly = i != 1});
        Dir(pi + "m/sub" + std::to_string(i));
        File(pi + "m/sub" + std::to_string(i) + "/deep.h", "d\n", {.listed = i != 2});
    }
    File(pi + "m/new.h", "n\n", {.listed = false});
    const RunResult r = Run({"Fw"});
    EXPECT_EQ(r.out,
              "Processing framework \"img/Fw\"\n"
              "QRN080E - File \"img/Fw/PublicInterfaces/z7.h\" has been modified out of SCM scope\n"
              "QRN010E - File \"img/Fw/PublicInterfaces/m/sub2/deep.h\" is not in SCM\n"
              "QRN010E - File \"img/Fw/PublicInterfaces/m/new.h\" is not in SCM\n"
              "QRN020E - File \"img/Fw/PublicInterfaces/m/in1.h\" is writable for UNIX and not for SCM\n"
              "QRN080E - File \"img/Fw/PublicInterfaces/a3.h\" has been modified out of SCM scope\n");
    EXPECT_EQ(r.status, 5);
}

// The walk leaves these records unvisited, so the final pass looks each path up on disk. It
// reports a missing path, a wrong kind of entry or a difference in attributes, and stays silent
// when the two agree, as for clean.txt.
TEST_F(QRNCheckTest, FinalPassChecksWhatTheWalkDidNotMeet) {
    Dir("Fw");
    Dir("Fw/M.m");
    // Module files other than Imakefile.mk are never walked; their records
    // are checked by the final pass.
    File("Fw/M.m/notes.txt", "notes\n", {.readOnly = false});
    File("Fw/M.m/clean.txt", "clean\n");
    Dir("Fw/M.m/Objects", false);
    ListFile("Fw/M.m/Objects", 0, kTime);     // a folder where SCM has a file
    File("Fw/M.m/was_file", "", {.listed = false});
    ListDir("Fw/M.m/was_file");               // a file where SCM has a folder
    // The record lists 6 bytes, the size of "clean\n", so only the time five seconds off can cause
    // the line. The message names the link and not clean.txt.
    fs::create_symlink("clean.txt", Img("Fw/M.m/to_clean"));
    ListFile("Fw/M.m/to_clean", 6, kTime + 5);  // a link is checked as what it names
    // The link itself exists, but it names nothing, so its record counts as a missing file.
    fs::create_symlink("nothing", Img("Fw/M.m/dangling"));
    ListFile("Fw/M.m/dangling", 1, kTime);
    const RunResult r = Run({"Fw"});
    std::vector<std::string> lines;
    // Takes just the lines that end in a newline; a rest without one would be dropped.
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(r.out.substr(at, nl - at));
    }
    // The final pass prints in bucket order, which follows from the hash of each path. Sorting
    // makes the expectation independent of that.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Framework ok",
                         "Processing framework \"img/Fw\"",
                         "QRN020E - File \"img/Fw/M.m/notes.txt\" is writable for UNIX and not for SCM",
                         "QRN040E - SCM directory \"img/Fw/M.m/was_file\" is not in UNIX",
                         "QRN040E - SCM file \"img/Fw/M.m/Objects\" is not in UNIX",
                         "QRN040E - SCM file \"img/Fw/M.m/dangling\" is not in UNIX",
                         "QRN080E - File \"img/Fw/M.m/to_clean\" has been modified out of SCM scope",
                     }))
        << r.out;
    EXPECT_EQ(r.status, 5);
}

// Reading stops at the first damaged line, without an error message. The record of after.h stands
// behind it and is lost, so a file that was listed properly is reported as not in SCM.
TEST_F(QRNCheckTest, BadListingLinesEndTheListingQuietly) {
    Dir("Fw");
    File("Fw/before.h", "b\n");
    Line("A|Fw/x.h|0|1|1|0\n");  // ends after its sixth field
    File("Fw/after.h", "a\n");
    const RunResult r = Run({});
    EXPECT_EQ(r.out,
              "Processing framework \"img/Fw\"\n"
              "QRN010E - File \"img/Fw/after.h\" is not in SCM\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);

    // Lines ended by CR LF read as well; a last line without newline is lost.
    listing_ = "D|Fw|1|0|0|0|0|x|0|0\r\n"
               "F|Fw/before.h|0|1|0|0|0|x|2|1100000\r\n"
               "F|Fw/after.h|0|1|0|0|0|x|2|1100000";
    // No line for before.h means that its time was read correctly in front of the carriage return.
    // The record of after.h has no newline and is lost, so the output must equal that of the
    // damaged listing.
    const RunResult crlf = Run({});
    EXPECT_EQ(crlf.out, r.out);
    EXPECT_EQ(crlf.status, 5);
}

// Both the help and the usage error go to standard error, and standard output stays empty. "-h"
// wins even after an unknown option, so the arguments are read to the end before any error is
// raised.
TEST_F(QRNCheckTest, CommandLine) {
    const std::string usage = std::string("Usage: ") + QRNCHECK_PROGRAM + " { -h | [-l] [framework1 ... frameworkn] }\n";
    // The help goes on with a line for each option.
    const std::string help = usage +
                             "  -h            print this text and stop\n"
                             "  -l            do not report directories that are symbolic links (QRN050E)\n"
                             "  framework...  check these frameworks of QRN_IMAGE_DIR only (default: the whole image)\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, help},
        {{"-x", "-h"}, 0, help},
        {{"-x"}, 15, "#ERR# " + usage},
        {{"Fw", "-x", "-l"}, 15, "#ERR# " + usage},
    };
    for (const auto& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Calls(), "") << "no listing before the arguments are all read";
}

// The exit code tells the stage that failed: 12 for the image variable, 13 for TEMP and the
// listing command, 14 for a folder or framework that cannot be walked, and 10 for memory.
TEST_F(QRNCheckTest, ExitCodesOfFailures) {
    Dir("Fw");
    fs::create_directories(root_.file("empty_bin"));
    root_.write("noexec_bin/QRNCMCommand", "#!/bin/sh\n");
    // The file is on PATH but lacks the execute bit. It must be passed over, with the same message
    // as for an empty folder.
    fs::permissions(root_.file("noexec_bin/QRNCMCommand"), fs::perms::owner_read | fs::perms::owner_write);
    root_.write("badshell_bin/QRNCMCommand", "#!/nonexistent/interpreter\n");
    // This one is executable, so the search succeeds and the start itself fails: the system
    // reports the missing interpreter as "No such file or directory".
    fs::permissions(root_.file("badshell_bin/QRNCMCommand"), fs::perms::owner_all);
    fs::create_symlink("listing.txt", root_.file("filelink"));
    fs::create_symlink("nowhere", root_.file("deadlink"));
    // Two links that name each other. Following them fails with the system's message about too
    // many levels, not as a missing file.
    fs::create_symlink("loop2", root_.file("loop"));
    fs::create_symlink("loop", root_.file("loop2"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        EnvChanges env;
        int status;
        // A pattern is needed for the random six characters of the listing file's name, so "|" and
        // brackets meant literally are escaped. The two blanks before "-out" are the empty place
        // of the framework.
        std::string err;  // a regular expression
    } cases[] = {
        {"no image", {}, {{"QRN_IMAGE_DIR", std::nullopt}}, 12,
         R"(#ERR# Run the command "qrn_ch_ws" before\n)"
         R"(#ERR# QRN_IMAGE_DIR is not set: set it to the workspace image folder that the product's listing describes, )"
         R"(as in QRN_IMAGE_DIR=img QRNCheck\n)"},
        {"no TEMP", {}, {{"TEMP", std::nullopt}}, 13, R"(#ERR# TEMP: variable undefined\n)"},
        // An empty folder is no folder: refused like an unset one, never the root folder.
        {"empty image", {}, {{"QRN_IMAGE_DIR", ""}}, 12,
         R"(#ERR# Run the command "qrn_ch_ws" before\n)"
         R"(#ERR# QRN_IMAGE_DIR is empty: set it to the workspace image folder that the product's listing describes, )"
         R"(as in QRN_IMAGE_DIR=img QRNCheck\n)"},
        {"empty TEMP", {}, {{"TEMP", ""}}, 13, R"(#ERR# TEMP: variable undefined\n)"},
        {"empty TEMP for a framework", {"Fw"}, {{"TEMP", ""}}, 13, R"(#ERR# TEMP: variable undefined\n)"},
        {"TEMP names no folder", {}, {{"TEMP", "nowhere"}}, 13,
         R"(#ERR# nowhere/qrn_chkXXXXXX: temporary file name allocation error: No such file or directory\n)"},
        {"no listing command", {}, {{"PATH", root_.file("empty_bin")}}, 13,
         R"(#ERR# QRNCMCommand qrn_ls_out -program -all -sep "\|"  -out "tmp/qrn_chk\w{6}": execution error: )"
         R"(QRNCMCommand not found on PATH\n)"},
        {"no listing command for a framework", {"Fw"}, {{"PATH", root_.file("empty_bin")}}, 13,
         R"(#ERR# QRNCMCommand qrn_ls_out -program -all -sep "\|" img/Fw -out "tmp/qrn_chk\w{6}": execution error: )"
         R"(QRNCMCommand not found on PATH\n)"},
        {"listing command not executable", {}, {{"PATH", root_.file("noexec_bin")}}, 13,
         R"(#ERR# QRNCMCommand qrn_ls_out -program -all -sep "\|"  -out "tmp/qrn_chk\w{6}": execution error: )"
         R"(QRNCMCommand not found on PATH\n)"},
        {"listing command's interpreter missing", {}, {{"PATH", root_.file("badshell_bin")}}, 13,
         R"(#ERR# QRNCMCommand qrn_ls_out -program -all -sep "\|"  -out "tmp/qrn_chk\w{6}": execution error: )"
         R"(cannot start QRNCMCommand: No such file or directory\n)"},
        {"listing command fails", {}, {{"QRNCM_EXIT", "3"}}, 13,
         R"(#ERR# QRNCMCommand ended with exit code 3: the product's listing of the workspace could not be made )"
         R"(\(its own messages, if any, are above\)\n)"},
        {"framework not in the image", {"Fw", "Nope"}, {}, 14, R"(#ERR# img/Nope: file not found\n)"},
        {"image folder missing", {}, {{"QRN_IMAGE_DIR", "noimg"}}, 14, R"(#ERR# noimg: file not found\n)"},
        {"image is a file", {}, {{"QRN_IMAGE_DIR", "listing.txt"}}, 14, R"(#ERR# listing.txt: not a directory\n)"},
        {"image is a link to a file", {}, {{"QRN_IMAGE_DIR", "filelink"}}, 14, R"(#ERR# filelink: not a directory\n)"},
        {"image is a link to nothing", {}, {{"QRN_IMAGE_DIR", "deadlink"}}, 14, R"(#ERR# deadlink: not a directory\n)"},
        {"image is a loop of links", {}, {{"QRN_IMAGE_DIR", "loop"}}, 14,
         R"(#ERR# loop: inexistent or inaccessible: Too many levels of symbolic links\n)"},
        {"first allocation fails", {}, {{"QRNCHECK_TEST_FAIL_ALLOC", "1"}}, 10,
         R"(#ERR# Not enough memory to continue\n)"},
    };
    for (const auto& c : cases) {
        const RunResult r = Run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.what;
        // regex_match must cover the whole text, so an additional message on standard error fails
        // the case as well.
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << c.what << ": " << r.err;
    }
}

// An image folder reached through a symbolic link is walked as the folder
// itself, under the name it was given.
TEST_F(QRNCheckTest, ImageFolderReachedThroughALink) {
    // The image holds one file that agrees, one with a wrong time and one without a record, so the
    // two reports have something to differ in.
    Dir("Fw");
    File("Fw/a.h", "a\n");
    File("Fw/b.h", "b\n", {.listedTime = kTime + 1});
    File("Fw/c.h", "not listed\n", {.listed = false});
    fs::create_symlink("img", root_.file("imglink"));
    const RunResult direct = Run({});
    const RunResult linked = Run({}, {{"QRN_IMAGE_DIR", "imglink"}});
    EXPECT_EQ(linked.status, direct.status) << linked.err;
    EXPECT_EQ(linked.err, "");
    std::string expected = direct.out;
    // Turns the direct report into the expected one by changing the prefix of each path. The step
    // of 8 is the length of "imglink/", so the search goes on behind the text just put in.
    for (std::size_t at = 0; (at = expected.find("img/", at)) != std::string::npos; at += 8)
        expected.replace(at, 4, "imglink/");
    EXPECT_EQ(linked.out, expected);
    // Two empty reports would be equal as well, so this shows that the comparison had lines to
    // compare.
    EXPECT_NE(direct.out, "");
}

TEST_F(QRNCheckTest, EveryAllocationFailureEndsWithTen) {
    Dir("Fw");
    Dir("Fw/PublicInterfaces");
    // Unlisted are the files where i is a multiple of 7, from f0.h to f147.h, 22 in all. They give
    // the report enough lines for a failure to fall in the middle of the output.
    for (int i = 0; i < 150; ++i) {
        File("Fw/PublicInterfaces/f" + std::to_string(i) + ".h", "x\n", {.listed = i % 7 != 0});
    }
    const RunResult full = Run({});
    ASSERT_EQ(full.status, 5);
    int failures = 0;
    // Fails the first allocation, then the second, and so on. Once n exceeds the number of
    // allocations that the program makes, nothing fails; that run must match the full one, and it
    // ends the loop.
    for (int n = 1; n < 200; ++n) {
        const RunResult r = Run({}, {{"QRNCHECK_TEST_FAIL_ALLOC", std::to_string(n)}});
        if (r.status != 10) {
            EXPECT_EQ(r.status, full.status);
            EXPECT_EQ(r.out, full.out);
            break;
        }
        ++failures;
        EXPECT_EQ(r.err, "#ERR# Not enough memory to continue\n") << n;
        // Whatever was printed before memory ran out must be the exact beginning of the full
        // report. Text that differs, or more text than the full run gives, fails here.
        EXPECT_EQ(r.out, full.out.substr(0, r.out.size())) << "what was printed stays: " << n;
    }
    EXPECT_GE(failures, 3) << "the arena grows in several steps";
}

}  // namespace

// Whether a process is gone: no such pid, or only its zombie left for its
// new parent to reap.
bool ProcessGone(pid_t pid) {
    // The kernel's stat line is read instead of sending signal 0, because a zombie still answers
    // to a signal and would look alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name in brackets may itself hold blanks or brackets, so the last ")" marks its end. In
    // "12 (a) b) Z 1" the state letter is two places behind that bracket.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Interrupted or hung up while its listing command runs, the checker ends the command
// with what it started, removes its listing file, and ends by the signal.
TEST_F(QRNCheckTest, InterruptedWhileTheListingRunsLeavesNothingBehind) {
    Dir("Fw");
    // SIGHUP: the terminal it ran in was closed.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal ignored here is ignored by the checker too (nohup).
        struct sigaction inherited {};
        // An ignored signal stays ignored across fork and exec, so under nohup the checker would
        // not react to SIGHUP and the wait below would run out.
        if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        for (const bool framework : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (framework ? ", one framework" : ", whole image"));
            // Started directly and not through Run, since the test has to act while the program is
            // still running. Env supplies the same settings, plus the one that makes the listing
            // command hang.
            testing_support::ChildProcess check(QRNCHECK_PROGRAM, framework ? std::vector<std::string>{"Fw"}
                                                                            : std::vector<std::string>{},
                                                Env({{"QRNCM_HANG", "1"}}), root_.str());
            // The line comes from the listing command, so once it is seen the command is running.
            // A signal sent sooner could arrive before there is a command or a listing file to
            // clean up.
            ASSERT_TRUE(check.wait_line("QRNCMCommand hangs ", testing_support::scaled(std::chrono::seconds(60))))
                << check.out() << check.err();
            // The 6 is the length of "hangs ". After it the line holds two process numbers: the
            // command's own and that of the child it started.
            std::istringstream words(check.out().substr(check.out().find("hangs ") + 6));
            pid_t command = 0, child = 0;
            words >> command >> child;
            ASSERT_GT(command, 0);
            ASSERT_GT(child, 0);
            EXPECT_FALSE(fs::is_empty(root_.file("tmp")));  // the listing file, while the command runs
            check.signal(sig);
            // Death by a signal is expected as 128 plus its number, the shell's convention: 143
            // for SIGTERM, 130 for SIGINT and 129 for SIGHUP.
            EXPECT_EQ(check.wait_exit(testing_support::scaled(std::chrono::seconds(60))), 128 + sig) << check.err();
            EXPECT_TRUE(fs::is_empty(root_.file("tmp"))) << "a listing file was left in TEMP";
            // Checked at once, without polling: the checker must not end before its command has
            // ended.
            EXPECT_TRUE(ProcessGone(command)) << "the listing command still runs";
            // Its own child is reaped by whoever inherited it.
            EXPECT_TRUE(testing_support::eventually([&] { return ProcessGone(child); }))
                << "what the listing command started still runs";
            // If an expectation above failed, the processes may still be hanging. They are killed
            // here so that they do not outlive the test run.
            if (!ProcessGone(child)) ::kill(child, SIGKILL);
            if (!ProcessGone(command)) ::kill(command, SIGKILL);
        }
    }
}
