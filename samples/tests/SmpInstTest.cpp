// The installation wizard run as a user would run it: the scripted shell over
// a fixture medium, as root.
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Loopback.h"
#include "SampleMedium.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using samples_test::count;
using samples_test::SampleMedium;
using samples_test::same_tree;
using testing_support::EnvChanges;
using testing_support::read_file;
using testing_support::RunResult;

namespace {

// The path comes from a macro set by the build; without it this does not compile.
const std::string kProgram = SMPINST_PROGRAM;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on. The do/while makes it one statement.
#define NEED_ROOT()                                                             \
    do {                                                                        \
        if (::geteuid() != 0) GTEST_SKIP() << "the wizard runs only as root"; \
    } while (0)

// What one run leaves: end code and error output in result, the shell's record of windows and
// script steps in transcript, and the text of kitinst.log in log.
struct Run {
    RunResult result;
    std::string transcript;
    std::string log;
};

// One wizard run over the medium with a script.
Run wizard(const SampleMedium& m, const std::string& script, const EnvChanges& extra = {}) {
    // The counter lives as long as the test process, so a second run over the same medium gets
    // script2.txt and script2.transcript and cannot read the transcript of the first.
    static int counter = 0;
    std::string name = "script" + std::to_string(++counter);
    std::string path = m.dir().write(name + ".txt", script);
    std::string transcript = m.file(name + ".transcript");
    // Every run over one medium uses the same log path, so the old log goes first; the checks on
    // r.log then see this run alone. On the first run there is no file, which fs::remove reports
    // by its result and not as an error.
    fs::remove(m.file("kitinst.log"));
    EnvChanges env = m.Env();
    env.push_back({"SMPINST_UI", "script:" + path});
    env.push_back({"SMPINST_UI_TRANSCRIPT", transcript});
    env.push_back({"DISPLAY", std::nullopt});
    // The launch panel's setting never changes how the wizard runs.
    env.push_back({"DRS160GW_UI", "none"});
    // The caller's entries come last so that they override the ones above: Drive::Env replaces
    // STARTDIR and SRCDIR this way, and KVX_INS_AVAIL_KB gets a value although Env lists it
    // without one.
    env.insert(env.end(), extra.begin(), extra.end());
    Run r;
    r.result = testing_support::run_program(kProgram, {}, env, std::chrono::seconds(120));
    r.transcript = read_file(transcript);
    r.log = read_file(m.file("kitinst.log"));
    return r;
}

// Drops leading blanks only; tabs and trailing blanks stay, and a line of nothing but blanks gives
// an empty string. This lets the callers test how a transcript line begins whatever its
// indentation.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a);
}

// The windows shown, in order (the "show NAME" lines).
std::vector<std::string> shown(const std::string& transcript) {
    std::vector<std::string> out;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        // rfind with position 0 can match only at the start, so this is a prefix test; a line with
        // "show " further in does not count.
        if (line.rfind("show ", 0) != 0) continue;
        std::string rest = line.substr(5);
        // The name ends at the next blank. If there is none, find gives npos and substr takes the
        // whole rest.
        out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
}

// The pages shown, in order.
std::vector<std::string> pages(const std::string& transcript) {
    std::vector<std::string> out;
    // "WndSetup_Type" becomes "Setup_Type". Windows whose names begin otherwise, such as Exit,
    // Transfer or ErrWndTransfer, drop out, so a page list stays the same whether or not messages
    // came between the pages.
    for (auto& w : shown(transcript))
        if (w.rfind("Wnd", 0) == 0) out.push_back(w.substr(3));
    return out;
}

// The lines of the transcript holding `what`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    // The search runs over the line as it stands and only the result is trimmed, so `what` may
    // include leading blanks.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) out.push_back(trim(line));
    return out;
}

// Failed expect lines and script faults ("line N: ...").
size_t faults(const std::string& transcript) {
    // A failed expect is found by this count, so a test whose script holds expect lines has to
    // compare it with 0 to make them matter.
    size_t n = 0;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line))
        if (trim(line).rfind("line ", 0) == 0) ++n;
    return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Builds the record expected for one unit. For b2.smp in kToc that is the GALEVEL line, the
// PACKAGE Beta line and the UNIT b2.smp line, each with a line end. The unit must be in the TOC:
// otherwise unitLine stays empty, find gives npos, npos + 8 wraps to 7, and substr throws
// out_of_range.
std::string unit_text(const std::string& toc, const std::string& unit) {
    // GALEVEL, the unit's PACKAGE line and its UNIT line, as PRESENT records them.
    std::istringstream in(toc);
    std::string line, ga, unitLine, package;
    while (std::getline(in, line)) {
        if (line.rfind("GALEVEL", 0) == 0) ga = line;
        // The blank after the name keeps a unit from matching a longer name that begins the same
        // way.
        if (line.rfind("UNIT " + unit + " ", 0) == 0) unitLine = line;
    }
    // "package=" has 8 letters. From "UNIT alpha.smp package=Alpha volume=1 size=2100" this leaves
    // "Alpha volume=1 size=2100", and the cut at the first blank leaves "Alpha".
    std::string pkg = unitLine.substr(unitLine.find("package=") + 8);
    pkg = pkg.substr(0, pkg.find(' '));
    // A second pass is needed because the package name is known only once the UNIT line has been
    // found, and the PACKAGE lines stand before it in these TOCs.
    std::istringstream again(toc);
    while (std::getline(again, line))
        if (line.rfind("PACKAGE " + pkg + " ", 0) == 0) package = line;
    return ga + "\n" + package + "\n" + unitLine + "\n";
}

// Script pieces.
std::string block(const std::string& window, const std::string& lines) { return "dialog " + window + "\n" + lines; }
// On the wizard's pages the control CANCEL goes forward and OK goes back. The Exit dialog and the
// Transfer window use the same control names with other effects, so their scripts spell the click
// out.
const std::string kNext = "click CANCEL\n";
const std::string kBack = "click OK\n";
std::string to_destination() { return block("WndWelcome", kNext); }
// Set absent when the folder does not exist yet: the page then asks a question, and the extra line
// answers it with yes. For an existing folder no question comes, so the flag has to match what is
// on disk at that moment.
std::string destination(const std::string& folder, bool absent = false) {
    return block("WndDestination", "text Value \"" + folder + "\"\n" + kNext) + (absent ? "answer yes\n" : "");
}
std::string custom() { return block("WndSetup_Type", "click RBCustom\n" + kNext); }
std::string complete() { return block("WndSetup_Type", "click RBComplete\n" + kNext); }
// Entries count from 0 in the list as the page shows it. With nothing installed, kToc gives Alpha
// 0, Beta 1 and Gamma 2; sets already installed are not listed, which moves the later ones up.
std::string choose(std::initializer_list<int> entries) {
    std::string s;
    for (int e : entries) s += "select SamplesList " + std::to_string(e) + "\n";
    return block("WndMediaSamples", s + kNext);
}
// Starts the transfer from Resume and leaves the Finish page. It has no lines for prompts in
// between, so it fits runs that need no answer during the transfer.
std::string finish() { return block("WndResume", kNext) + block("WndFinish", kNext); }

// Three packages of one unit each, all on volume 1, so a run needs no second volume. The units are
// ones whose folders the fixture already holds, which is why swapping the TOC is enough.
const std::string kThreeUnits =
    "GALEVEL R1\n"
    "PACKAGE Alpha kind=9 type=5 units=1 label=The%20first%20set\n"
    "PACKAGE Beta kind=9 type=5 units=1 label=One%20volume\n"
    "PACKAGE Gamma kind=9 type=5 units=1 label=Third\n"
    "UNIT alpha.smp package=Alpha volume=1 size=2100\n"
    "UNIT b1.smp package=Beta volume=1 size=10\n"
    "UNIT gamma.smp package=Gamma volume=1 size=5\n";

// Goes through the ways a run can end before or shortly after its first page, with the end code of
// each: 2 without a usable shell, 3 for a wrong SRCDIR, 6 without a TOC and 4 for a package
// without units.
TEST(SmpInst, StartUpChecksAndEndCodes) {
    NEED_ROOT();
    SampleMedium m;
    // Without windows: the checks run, then the run ends with 2 and names
    // the batch installer.
    auto none = testing_support::run_program(kProgram, {}, [&] {
        EnvChanges env = m.Env();
        env.push_back({"SMPINST_UI", "none"});
        return env;
    }());
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_TRUE(has(none.err, "smpinstb")) << none.err;
    std::string log = read_file(m.file("kitinst.log"));
    // The fragments begin at " ]", so whatever the log writes ahead of it on that line is not
    // compared.
    EXPECT_TRUE(has(log, " ] - Begin of Samples Installation\n\n")) << log;
    EXPECT_TRUE(has(log, " ] - End Sample Line R1 Installation\n\n")) << log;

    // Neither a display nor SMPINST_UI: the none shell, and the messages
    // name the variable of this program.
    auto unset = testing_support::run_program(kProgram, {}, [&] {
        EnvChanges env = m.Env();
        env.push_back({"SMPINST_UI", std::nullopt});
        env.push_back({"DISPLAY", std::nullopt});
        // This value would give an error naming /nonexistent if the program took it for its own
        // setting; the checks below want SMPINST_UI named and this variable not mentioned.
        env.push_back({"DRS160GW_UI", "script:/nonexistent"});
        return env;
    }());
    EXPECT_EQ(unset.status, 2) << unset.err;
    EXPECT_TRUE(has(unset.err, "SMPINST_UI")) << unset.err;
    EXPECT_FALSE(has(unset.err, "DRS160GW_UI")) << unset.err;

    // A script that is no file ends as a missing one does, with the cause;
    // never as an empty script that answers nothing.
    const struct {
        // Each cause is matched word for word after the script's path. The second entry is the
        // fixture folder itself, which exists and still is no script.
        std::string script, cause;
    } notScripts[] = {
        {"/nonexistent/script", "No such file or directory"},
        {m.file("."), "it is not a regular file"},
        {"/dev/null", "it is not a regular file"},
        // A device without end is refused before a byte is read.
        {"/dev/zero", "it is not a regular file"},
    };
    // The medium is shared by the four runs; they end with 2 before a script is read, so none of
    // them needs a transcript.
    for (const auto& c : notScripts) {
        auto r = testing_support::run_program(kProgram, {}, [&] {
            EnvChanges env = m.Env();
            env.push_back({"SMPINST_UI", "script:" + c.script});
            return env;
        }());
        EXPECT_EQ(r.status, 2) << c.script << ": " << r.err;
        EXPECT_TRUE(has(r.err, "the script " + c.script + " cannot be read: " + c.cause)) << r.err;
    }

    // A script file longer than the bound of a script is refused.
    m.dir().write("long.script", std::string((1 << 20) + 1, '#'));
    // The file has 1048577 bytes, one more than the bound of 1 << 20 = 1048576, so this is the
    // shortest script that must be refused. The end code is only required to differ from 0; the
    // message is what identifies the cause.
    auto endless = testing_support::run_program(kProgram, {}, [&] {
        EnvChanges env = m.Env();
        env.push_back({"SMPINST_UI", "script:" + m.file("long.script")});
        env.push_back({"SMPINST_UI_TRANSCRIPT", m.file("long.transcript")});
        env.push_back({"DISPLAY", std::nullopt});
        return env;
    }(), std::chrono::seconds(120));
    EXPECT_NE(endless.status, 0);
    EXPECT_TRUE(has(endless.err, "the script " + m.file("long.script") + " is too long (more than 1048576 bytes)"))
        << endless.err;

    // An empty script is enough here: the run has to end before it shows a window, which the empty
    // list from shown confirms.
    auto noSrc = wizard(m, "", {{"SRCDIR", m.file("nowhere")}});
    EXPECT_EQ(noSrc.result.status, 3);
    EXPECT_TRUE(has(noSrc.result.err, "[ErrorSRCDIR]")) << noSrc.result.err;
    EXPECT_TRUE(has(noSrc.log, "[ErrorSRCDIR]"));
    EXPECT_TRUE(shown(noSrc.transcript).empty()) << noSrc.transcript;

    // The TOC is moved aside and then put back, because the same medium serves the next run.
    fs::rename(m.file("m/1/smp/TOC"), m.file("m/1/smp/TOC.away"));
    auto noToc = wizard(m, "");
    EXPECT_EQ(noToc.result.status, 6) << noToc.result.err;
    EXPECT_TRUE(shown(noToc.transcript).empty());
    fs::rename(m.file("m/1/smp/TOC.away"), m.file("m/1/smp/TOC"));

    // A package without units: Complete's size computation fails with 4.
    m.WriteToc(std::string(SampleMedium::kToc) + "PACKAGE Empty kind=9 type=5 units=0 label=Nothing\n");
    // The run passes Welcome, Destination and Setup_Type before it fails. Folder d does not exist,
    // hence the true; the question about creating it is answered yes, and the last check shows
    // that this answer alone creates nothing.
    auto noUnits = wizard(m, to_destination() + destination(m.file("d"), true) + complete());
    EXPECT_EQ(noUnits.result.status, 4) << noUnits.transcript << noUnits.result.err;
    EXPECT_TRUE(has(noUnits.transcript, "\"[KVXInsErrWindow.Title]\"")) << noUnits.transcript;
    EXPECT_FALSE(fs::exists(m.file("d")));
}

TEST(SmpInst, NotRootEndsWithOne) {
    // Root is needed here as well, because runuser has to switch to another user.
    NEED_ROOT();
    SampleMedium m;
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    std::string runuser = ::access("/usr/sbin/runuser", X_OK) == 0 ? "/usr/sbin/runuser" : "/sbin/runuser";
    if (::access(runuser.c_str(), X_OK) != 0) GTEST_SKIP() << "no runuser";
    // A copy of the program: the build may lie in a folder only its owner
    // can enter.
    const auto program = testing_support::copy_for_other_users(kProgram);
    // Asks as nobody whether the copy can be executed. Without this a folder that nobody cannot
    // enter would look like a wrong end code of the wizard, so the test skips instead.
    auto probe = testing_support::run_program(runuser, {"-u", "nobody", "--", "/usr/bin/test", "-x", program.path}, {},
                                              std::chrono::seconds(20), "/");
    if (probe.status != 0) GTEST_SKIP() << "nobody cannot reach " << program.path;
    // The program writes its log into this folder, and as nobody it could not do so with the
    // folder's owner being root unless others may write there.
    fs::permissions(m.dir().path(), fs::perms::all);
    std::vector<std::string> args = {"-u", "nobody", "--", "/usr/bin/env", "SMPINST_UI=none",
                                     "LD_LIBRARY_PATH=" + program.folder};
    // env takes NAME=value words up to the first word without "=", so the variables come first and
    // the program's path is added last. Entries without a value have no such form and are left
    // out.
    for (auto& [k, v] : m.Env())
        if (v) args.push_back(k + "=" + *v);
    args.push_back(program.path);
    auto r = testing_support::run_program(runuser, args, {}, std::chrono::seconds(60), "/");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "[NotAdministrator]")) << r.err;
    EXPECT_TRUE(has(read_file(m.file("kitinst.log")), "[NotAdministrator]"));
}

TEST(SmpInst, PageFlowBothWays) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    // The folder is made beforehand, so destination(d) needs no answer to the question about a
    // missing folder.
    fs::create_directories(d);
    // No installation there: Destination -> Setup_Type and back; then the
    // close box of a page ends with 0 and is not taken for Next.
    auto plain = wizard(m, to_destination() + destination(d) + block("WndSetup_Type", kBack) +
                               block("WndDestination", "close\n"));
    EXPECT_EQ(plain.result.status, 0) << plain.transcript;
    EXPECT_EQ(pages(plain.transcript), (std::vector<std::string>{"Welcome", "Destination", "Setup_Type", "Destination"}))
        << plain.transcript;

    // Installed sets there: InstallSamples comes between, both ways.
    std::string toc = read_file(m.file("m/1/smp/TOC"));
    // A PRESENT file holding Alpha's record is all the wizard needs to treat that set as
    // installed; Alpha's files are not there. The page must show the label as "The first set",
    // decoded from "The%20first%20set" in the TOC.
    m.dir().write("d/control/PRESENT", unit_text(toc, "alpha.smp"));
    auto installed = wizard(m, to_destination() + destination(d) +
                                   block("WndInstallSamples", "expect text InstallSamplesBox \"The first set\"\n" + kNext) +
                                   block("WndSetup_Type", kBack) + block("WndInstallSamples", kBack) +
                                   block("WndDestination", "close\n"));
    EXPECT_EQ(installed.result.status, 0);
    EXPECT_EQ(pages(installed.transcript), (std::vector<std::string>{"Welcome", "Destination", "InstallSamples",
                                                                     "Setup_Type", "InstallSamples", "Destination"}))
        << installed.transcript;
    // The order of the pages would be right even with a wrong text in InstallSamplesBox; this
    // count is what checks the expect line.
    EXPECT_EQ(faults(installed.transcript), 0u) << installed.transcript;

    // Complete: Setup_Type -> Resume and back; Custom: through MediaSamples
    // both ways. Leaving Resume and coming back rebuilds its summary: Beta
    // and Gamma for Complete, then only Gamma.
    auto summary = [&](const std::string& sets) {
        return "expect text SettingBox \"[Resume.ProductName.Title|Sample Line|R1]\\r\\n" + sets +
               " \\r\\n[Resume.DestinationName.Title]\\r\\n " + d +
               "\\r\\n \\r\\n[Resume.SpaceAvail.Title]\\t5000\\r\\n[Resume.SpaceUsed.Title]\\t0\"\n";
    };
    // Alpha is installed, so MediaSamples lists Beta as 0 and Gamma as 1; choose({1}) therefore
    // picks Gamma, whose label "Third" the second summary expects. Back from Resume leads to the
    // page it was reached from: Setup_Type after Complete, MediaSamples after Custom.
    auto types = wizard(m,
                        to_destination() + destination(d) + block("WndInstallSamples", kNext) + complete() +
                            block("WndResume", summary(" Two volumes\\r\\n Third\\r\\n") + kBack) + custom() +
                            choose({1}) + block("WndResume", summary(" Third\\r\\n") + kBack) +
                            block("WndMediaSamples", kBack) + block("WndSetup_Type", "close\n"),
                        {{"KVX_INS_AVAIL_KB", "5000"}});
    EXPECT_EQ(types.result.status, 0) << types.result.err;
    EXPECT_EQ(pages(types.transcript),
              (std::vector<std::string>{"Welcome", "Destination", "InstallSamples", "Setup_Type", "Resume", "Setup_Type",
                                        "MediaSamples", "Resume", "MediaSamples", "Setup_Type"}))
        << types.transcript;
    EXPECT_EQ(faults(types.transcript), 0u) << types.transcript;
}

TEST(SmpInst, ExitDialogAndFinish) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    // The exit dialog's OK goes on; its cancel ends with 0.
    auto leave = wizard(m, block("WndWelcome", "click APPLY\n") + block("Exit", "click OK\n") +
                               block("WndWelcome", kNext) + block("WndDestination", "click APPLY\n") +
                               block("Exit", "click CANCEL\n"));
    EXPECT_EQ(leave.result.status, 0);
    // Welcome stands once in the list although the script handles it twice: the exit dialog comes
    // up over the page, and going on does not show the page anew.
    EXPECT_EQ(pages(leave.transcript), (std::vector<std::string>{"Welcome", "Destination"})) << leave.transcript;
    // Once from Welcome and once from Destination.
    EXPECT_EQ(count(leave.transcript, "show Exit"), 2u) << leave.transcript;
    // Closing the exit dialog only hides it.
    auto closed = wizard(m, block("WndWelcome", "click APPLY\n") + block("Exit", "close\n") +
                                block("WndWelcome", kNext) + block("WndDestination", "close\n"));
    // The end code 0 comes from closing Destination. Had closing the exit dialog ended the run,
    // Destination would be missing from the pages.
    EXPECT_EQ(closed.result.status, 0);
    EXPECT_EQ(pages(closed.transcript), (std::vector<std::string>{"Welcome", "Destination"})) << closed.transcript;

    // A whole installation; Next on Finish ends with 0; Return is Next.
    auto whole = wizard(m, block("WndWelcome", "enter\n") + destination(d, true) + complete() + finish());
    EXPECT_EQ(whole.result.status, 0) << whole.transcript << whole.result.err;
    EXPECT_EQ(pages(whole.transcript).back(), "Finish") << whole.transcript;
    // Alpha is the telling tree: it holds an empty folder, a nested one, a name with a blank and a
    // symbolic link, and a copy that loses or follows one of these differs.
    EXPECT_TRUE(same_tree(m.file("m/1/smp/alpha"), d + "/alpha"));
    EXPECT_TRUE(same_tree(m.file("m/2/smp/b2"), d + "/b2"));
    std::string toc = read_file(m.file("m/1/smp/TOC"));
    // The records follow the order of the TOC. Units b1 and b2 belong to one package and still get
    // a full record each, so the GALEVEL and PACKAGE lines stand twice for Beta.
    EXPECT_EQ(read_file(d + "/control/PRESENT"), unit_text(toc, "alpha.smp") + unit_text(toc, "b1.smp") +
                                                     unit_text(toc, "b2.smp") + unit_text(toc, "gamma.smp"));
    // The amount of free space depends on the machine, so the comparison stops before the number
    // and the next check takes up again at " Kb".
    EXPECT_TRUE(has(whole.log, "Destination directory:\n" + d + "\nAvailable space :")) << whole.log;
    // The sizes add up to 2100 + 10 + 20 + 5 = 2135 bytes, logged as 2 Kb: the rest is dropped,
    // not rounded up.
    EXPECT_TRUE(has(whole.log, " Kb\nRequired space  :2 Kb\nNumber of CAF 4\nList of CAF : \n alpha.smp b1.smp b2.smp "
                               "gamma.smp\n"))
        << whole.log;
}

TEST(SmpInst, PageEdgeCases) {
    NEED_ROOT();
    SampleMedium m;
    // Two destinations with different needs: d does not exist and brings up the question, other
    // exists and does not.
    std::string d = m.file("d");
    std::string other = m.file("other");
    fs::create_directories(other);
    // The question answered No keeps Destination; Browse then cancel keeps
    // the text, Browse then a folder replaces it.
    auto browse = wizard(m, to_destination() +
                                block("WndDestination", "text Value \"" + d + "\"\n" + kNext + "answer no\n" +
                                                            "click BrowsePushButton\nfile cancel\n" +
                                                            "expect text Value \"" + d + "\"\n" +
                                                            "click BrowsePushButton\nfile \"" + other + "\"\n" +
                                                            "expect text Value \"" + other + "\"\n" + kNext) +
                                block("WndSetup_Type", "close\n"));
    // The page list proves that answering no did not leave Destination: it stands there once,
    // followed by Setup_Type after the folder picked last was accepted.
    EXPECT_EQ(browse.result.status, 0) << browse.transcript;
    EXPECT_EQ(pages(browse.transcript), (std::vector<std::string>{"Welcome", "Destination", "Setup_Type"}))
        << browse.transcript;
    EXPECT_EQ(faults(browse.transcript), 0u) << browse.transcript;  // every expect held

    // The MediaSamples choice stays after Back without a change of
    // destination and is cleared after one.
    auto kept = wizard(m, to_destination() + destination(other) + custom() +
                              block("WndMediaSamples", "select SamplesList 2\n" + kBack) + block("WndSetup_Type", kBack) +
                              block("WndDestination", kNext) + custom() +
                              block("WndMediaSamples", "expect selected SamplesList 2\n" + kBack) +
                              block("WndSetup_Type", kBack) + destination(d, true) + custom() +
                              block("WndMediaSamples", "expect unselected SamplesList 2\nclose\n"));
    // In the script, the bare Next on Destination leaves the folder as it was, so entry 2 must
    // still be selected; then destination(d, true) changes the folder and the same entry must be
    // unselected.
    EXPECT_EQ(kept.result.status, 0) << kept.transcript;
    EXPECT_EQ(faults(kept.transcript), 0u) << kept.transcript;

    // Everything installed, Complete: the transfer reports that there is
    // nothing to install, and Resume stays.
    std::string toc = read_file(m.file("m/1/smp/TOC"));
    // Records for all four units, so that nothing of the TOC is left to install. As in the page
    // flow test, the records count and the files themselves are not there.
    m.dir().write("other/control/PRESENT", unit_text(toc, "alpha.smp") + unit_text(toc, "b1.smp") +
                                               unit_text(toc, "b2.smp") + unit_text(toc, "gamma.smp"));
    // InstallSamples comes first because sets are installed. The script needs no second dialog
    // line for Resume before "close", since the page is still the current one after the message.
    auto nothing = wizard(m, to_destination() + destination(other) + block("WndInstallSamples", kNext) + complete() +
                                 block("WndResume", kNext + "close\n"));
    EXPECT_EQ(nothing.result.status, 0);
    EXPECT_TRUE(has(nothing.transcript, "\"[ErrWndNothingToUnload.Title]\"")) << nothing.transcript;
    EXPECT_EQ(pages(nothing.transcript).back(), "Resume");
    EXPECT_TRUE(has(nothing.log, "[ErrWndNothingToUnload.Text]"));

    // requiredKB equal to the free space: Complete passes, Custom refuses.
    EnvChanges two = {{"KVX_INS_AVAIL_KB", "2"}};
    auto equal = wizard(m, to_destination() + destination(d, true) + complete() + block("WndResume", kBack) + custom() +
                               block("WndMediaSamples", "select SamplesList 0\n" + kNext + "close\n"),
                        two);
    EXPECT_EQ(equal.result.status, 0);
    EXPECT_EQ(pages(equal.transcript), (std::vector<std::string>{"Welcome", "Destination", "Setup_Type", "Resume",
                                                                 "Setup_Type", "MediaSamples"}))
        << equal.transcript;
    EXPECT_TRUE(has(equal.transcript, "\"[ErrWndSizeToUnload.Title]\"")) << equal.transcript;
    // Required and available amount both stand in the message as 2, padded with blanks on the
    // left, followed by the destination.
    EXPECT_TRUE(has(equal.log, "[ErrWndSizeToUnload.Text|         2|         2|" + d + "]")) << equal.log;
}

// While another installation holds the destination, the Destination page
// says so and the wizard stays there; nothing is created.
TEST(SmpInst, ADestinationAnotherInstallationHoldsIsRefused) {
    NEED_ROOT();
    SampleMedium m;
    const std::string d = m.file("d");
    // Folder d does not exist, so there is nothing of its own to lock; holding the parent folder
    // is what makes the wizard report a running installation. O_CLOEXEC matters because a flock
    // belongs to the open file: a child process that inherited the descriptor could keep the lock
    // after the close here.
    const int parent = ::open(m.dir().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    // Waits until the lock is granted; the folder belongs to this fixture, so nothing else is
    // expected to hold it.
    ASSERT_EQ(::flock(parent, LOCK_EX), 0);
    // The block is written out instead of using destination(d, true), because the message about
    // the other installation comes in place of the question and is answered with ok. The page is
    // still current afterwards and takes the "close".
    auto r = wizard(m, to_destination() + block("WndDestination", "text Value \"" + d + "\"\n" + kNext +
                                                                      "answer ok\nclose\n"));
    ::close(parent);
    EXPECT_EQ(r.result.status, 0) << r.transcript;
    EXPECT_EQ(pages(r.transcript), (std::vector<std::string>{"Welcome", "Destination"})) << r.transcript;
    EXPECT_TRUE(has(r.transcript, "\"[ErrInstallationRunning.Title]\"")) << r.transcript;
    EXPECT_TRUE(has(r.log, "[ErrInstallationRunning.Text|" + d + "]")) << r.log;
    EXPECT_FALSE(fs::exists(d));

    // Free again, a destination whose folders do not exist is locked without
    // making any of them: declined, nothing is left behind.
    const std::string deep = m.file("new/er/d");
    auto declined = wizard(m, to_destination() + destination(deep) + "answer no\n" + block("WndDestination", "close\n"));
    EXPECT_EQ(declined.result.status, 0) << declined.transcript;
    EXPECT_FALSE(has(declined.transcript, "ErrInstallationRunning")) << declined.transcript;
    EXPECT_FALSE(fs::exists(m.file("new")));
}

TEST(SmpInst, ElevenErrorsWhileTheirPageIsHidden) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    std::string script = to_destination() + destination(d, true);
    // Each round enters MediaSamples and goes back, so an error that comes up there belongs to a
    // page that is hidden afterwards. The eleven failures set by KVX_INS_AVAIL_FAILS are used up
    // in these rounds, and the twelfth visit below can go on to install Gamma, entry 2.
    for (int i = 0; i < 11; ++i) script += custom() + block("WndMediaSamples", kBack);
    script += custom() + choose({2}) + finish();
    auto r = wizard(m, script, {{"KVX_INS_AVAIL_FAILS", "11"}});
    EXPECT_EQ(r.result.status, 0) << r.transcript;
    // Ten of the eleven errors get a window; the eleventh goes to the error output marked
    // [ErrMaxWindow]. The log holds all eleven. The blank after the name keeps longer window names
    // out of the count.
    EXPECT_EQ(count(r.transcript, "show ErrWindow "), 10u) << r.transcript;
    EXPECT_EQ(count(r.result.err, "[ErrMaxWindow]free space of " + d), 1u) << r.result.err;
    EXPECT_EQ(count(r.log, "query failed"), 11u);
    EXPECT_TRUE(same_tree(m.file("m/1/smp/gamma"), d + "/gamma"));
}

TEST(SmpInst, ProgressOfThreeUnits) {
    NEED_ROOT();
    SampleMedium m;
    m.WriteToc(kThreeUnits);
    std::string d = m.file("d");
    auto r = wizard(m, to_destination() + destination(d, true) + complete() + finish());
    EXPECT_EQ(r.result.status, 0) << r.transcript;
    auto percents = lines_with(r.transcript, "label Transfer _LabelPourcent");
    std::vector<std::string> texts;
    // Keeps the label from its first quote on, so the expected values below carry their quotes.
    for (auto& l : percents) texts.push_back(l.substr(l.find('"')));
    // One label for each unit, in even steps: the values fit 71 * i / 3 in whole numbers, that is
    // 71 / 3 = 23, 142 / 3 = 47 and 213 / 3 = 71.
    EXPECT_EQ(texts, (std::vector<std::string>{"\"23 %\"", "\"47 %\"", "\"71 %\""})) << r.transcript;
    // Starts below 0 so that a first value of 0 passes. If the transcript had no progress line at
    // all, last would stay -1 and the check for 71 after the loop would fail.
    int last = -1;
    for (auto& l : lines_with(r.transcript, "progress Transfer ProgressIndicator ")) {
        // The value is the last word of the line.
        int p = std::stoi(l.substr(l.rfind(' ') + 1));
        EXPECT_GE(p, last) << l;
        last = p;
    }
    EXPECT_EQ(last, 71);
    for (const char* line : {"(1 of 3) Unload alpha.smp - CDROM 1\n", "(2 of 3) Unload b1.smp - CDROM 1\n",
                             "(3 of 3) Unload gamma.smp - CDROM 1\n"})
        EXPECT_TRUE(has(r.log, line)) << line << r.log;
    EXPECT_TRUE(same_tree(m.file("m/1/smp/b1"), d + "/b1"));
    EXPECT_EQ(read_file(d + "/control/PRESENT"),
              unit_text(kThreeUnits, "alpha.smp") + unit_text(kThreeUnits, "b1.smp") + unit_text(kThreeUnits, "gamma.smp"));
}

// One drive whose medium is changed: STARTDIR is a link to the volume shown
// now; the volume folders are not named by their letters.
struct Drive {
    // With m/1 and m/2 side by side, a run gets b2 without asking for volume 2, as the whole
    // installation in ExitDialogAndFinish does. Renaming both takes that way out, so volume 2 can
    // be reached only by changing the link.
    explicit Drive(const SampleMedium& m) : medium(m) {
        fs::rename(m.file("m/1"), m.file("volA"));
        fs::rename(m.file("m/2"), m.file("volB"));
        // A TOC without Gamma, so that b2.smp, the one unit on volume 2, comes last and a
        // cancelled prompt has no later unit to affect.
        m.dir().write("volA/smp/TOC",
                     "GALEVEL R1\n"
                     "PACKAGE Alpha kind=9 type=5 units=1 label=The%20first%20set\n"
                     "PACKAGE Beta kind=9 type=5 units=2 label=Two%20volumes\n"
                     "UNIT alpha.smp package=Alpha volume=1 size=2100\n"
                     "UNIT b1.smp package=Beta volume=1 size=10\n"
                     "UNIT b2.smp package=Beta volume=2 size=20\n");
        fs::create_directory_symlink(m.file("volA"), m.file("drive"));
    }
    // Meant as the extra entries of wizard, where they replace the paths to m/1, which no longer
    // exists. SRCDIR goes through the link too, so changing the link moves both at once.
    EnvChanges Env() const { return {{"STARTDIR", medium.file("drive")}, {"SRCDIR", medium.file("drive/smp")}}; }
    // A script line that changes the medium in the middle of a run. ln needs -n here: the link
    // points to a folder, and without it the new link would be made inside that folder instead of
    // replacing the old one.
    std::string Change() const {
        return "run \"/bin/ln\" \"-sfn\" \"" + medium.file("volB") + "\" \"" + medium.file("drive") + "\"\n";
    }
    // A reference, so the medium has to outlive the Drive; the tests declare it first.
    const SampleMedium& medium;
};

TEST(SmpInst, ChangeOfMedium) {
    NEED_ROOT();
    SampleMedium m;
    Drive drive(m);
    std::string d = m.file("d");
    std::string toc = read_file(m.file("volA/smp/TOC"));
    // Volume 2 asked for after the second unit: once with the marker still
    // missing (the error window follows), then after the drive's link is
    // replaced.
    auto r = wizard(m,
                    to_destination() + destination(d, true) + complete() + block("WndResume", kNext) +
                        "answer ok\nanswer ok\n" + drive.Change() + "answer ok\n" + block("WndFinish", kNext),
                    drive.Env());
    EXPECT_EQ(r.result.status, 0) << r.transcript << r.result.err;
    // The first ok finds volume 1 still in the drive, which gives the error window; the second ok
    // closes that window and the prompt comes again. Then the link is changed and the third ok
    // goes on: two prompts, one error.
    EXPECT_EQ(count(r.transcript, "[NotifyChangeCD.MsgChange|2]"), 2u) << r.transcript;
    EXPECT_EQ(count(r.transcript, "[NotifyChangeCD.ErrorChange]"), 1u) << r.transcript;
    // The result of the ln command, recorded in the transcript; if it had failed, the medium would
    // not have changed.
    EXPECT_TRUE(has(r.transcript, "-> exit 0")) << r.transcript;
    EXPECT_LT(r.log.find("Unload b1.smp"), r.log.find("Unload b2.smp")) << r.log;
    EXPECT_TRUE(same_tree(m.file("volB/smp/b2"), d + "/b2"));
    EXPECT_EQ(read_file(d + "/control/PRESENT"),
              unit_text(toc, "alpha.smp") + unit_text(toc, "b1.smp") + unit_text(toc, "b2.smp"));
}

TEST(SmpInst, MediaPromptCancelledGivesUp) {
    NEED_ROOT();
    SampleMedium m;
    Drive drive(m);
    std::string d = m.file("d");
    std::string toc = read_file(m.file("volA/smp/TOC"));
    auto r = wizard(m,
                    to_destination() + destination(d, true) + complete() + block("WndResume", kNext) +
                        "answer cancel\n" + block("WndFinish", kNext),
                    drive.Env());
    // Giving up at the prompt is the user's choice and not a failure: the end code is 0 and the
    // log has a line of its own in place of [ErrWndTransfer]. What was copied before the prompt
    // stays and stays recorded.
    EXPECT_EQ(r.result.status, 0) << r.transcript;
    EXPECT_EQ(pages(r.transcript).back(), "Finish") << r.transcript;
    EXPECT_TRUE(has(r.log, "Transfer abandoned : volume 2 not inserted\n")) << r.log;
    EXPECT_FALSE(has(r.log, "[ErrWndTransfer]"));
    EXPECT_TRUE(same_tree(m.file("volA/smp/b1"), d + "/b1"));
    EXPECT_FALSE(fs::exists(d + "/b2"));
    EXPECT_EQ(read_file(d + "/control/PRESENT"), unit_text(toc, "alpha.smp") + unit_text(toc, "b1.smp"));
}

TEST(SmpInst, InterruptFinishesTheUnitInProgress) {
    NEED_ROOT();
    SampleMedium m;
    m.WriteToc(kThreeUnits);
    std::string d = m.file("d");
    auto r = wizard(m, to_destination() + destination(d, true) + complete() + block("WndResume", kNext) +
                           block("Transfer", "click CANCEL\n") + block("WndFinish", kNext));
    // The click comes while the first unit is under way. That unit is completed and recorded, so
    // PRESENT and the folders agree; the stop takes effect before b1, and the run still ends with
    // 0 on Finish.
    EXPECT_EQ(r.result.status, 0) << r.transcript;
    EXPECT_TRUE(has(r.transcript, "show InformationWindow")) << r.transcript;
    EXPECT_TRUE(has(r.log, "\nInterrupted process...\n")) << r.log;
    EXPECT_TRUE(same_tree(m.file("m/1/smp/alpha"), d + "/alpha"));
    EXPECT_FALSE(fs::exists(d + "/b1"));
    EXPECT_FALSE(fs::exists(d + "/gamma"));
    EXPECT_EQ(read_file(d + "/control/PRESENT"), unit_text(kThreeUnits, "alpha.smp"));
}

TEST(SmpInst, PresentNotWritable) {
    NEED_ROOT();
    SampleMedium m;
    m.WriteToc(kThreeUnits);
    std::string d = m.file("d");
    // A folder stands where the PRESENT file goes. Taking away write permission would not do,
    // since root may write regardless; a folder cannot be opened as a file for writing by anyone.
    fs::create_directories(d + "/control/PRESENT");
    auto r = wizard(m, to_destination() + destination(d) + complete() + finish());
    // A failed installation, told as one: on the Finish page and in the end code.
    EXPECT_EQ(r.result.status, 8) << r.transcript;
    // The unit is copied first and recorded afterwards, so Alpha's files are there although its
    // record could not be written. The failure then stops the run before b1.
    EXPECT_TRUE(same_tree(m.file("m/1/smp/alpha"), d + "/alpha"));
    EXPECT_FALSE(fs::exists(d + "/b1"));
    // The fragment ends at the bar after the path; the cause that follows is left open.
    EXPECT_TRUE(has(r.log, "[ErrWndOpenPresent.Text|" + d + "/control/PRESENT|")) << r.log;
    // Shown on the Finish page, not as a finished installation's silence.
    EXPECT_TRUE(has(r.transcript, "show ErrWndOpenPresent")) << r.transcript;
    EXPECT_EQ(pages(r.transcript).back(), "Finish");
    EXPECT_TRUE(has(r.transcript, "[Finish.Failed.Title|")) << r.transcript;
    EXPECT_FALSE(has(r.transcript, "[Finish.LabelOKStart1.Title|")) << r.transcript;
}

// A unit that cannot be copied (here its folder's place is taken by a file,
// as a full disk would stop it): the units after it are not copied, nothing
// is recorded for it, and the run ends on the Finish page saying the
// installation failed, with a code that is not 0.
TEST(SmpInst, FailedCopyEndsAsAFailure) {
    NEED_ROOT();
    SampleMedium m;
    m.WriteToc(kThreeUnits);
    std::string d = m.file("d");
    // Writing this file also creates d, so destination(d) meets an existing folder and no question
    // comes. The unit b1.smp needs a folder of the same name, which the file prevents even for
    // root.
    m.dir().write("d/b1", "a file where the unit's folder goes\n");
    auto r = wizard(m, to_destination() + destination(d) + complete() + finish());
    EXPECT_EQ(r.result.status, 8) << r.transcript << r.result.err;
    EXPECT_TRUE(same_tree(m.file("m/1/smp/alpha"), d + "/alpha"));
    EXPECT_FALSE(fs::exists(d + "/gamma"));
    // Alpha, copied before the failure, keeps its record; neither b1, which failed, nor gamma,
    // which was not reached, has one.
    EXPECT_EQ(read_file(d + "/control/PRESENT"), unit_text(kThreeUnits, "alpha.smp"));
    EXPECT_TRUE(has(r.transcript, "show ErrWndTransfer")) << r.transcript;
    EXPECT_EQ(pages(r.transcript).back(), "Finish");
    EXPECT_TRUE(has(r.transcript, "[Finish.Failed.Title|")) << r.transcript;
    EXPECT_TRUE(has(r.transcript, "[Finish.Failed.Caption]")) << r.transcript;
    EXPECT_FALSE(has(r.transcript, "[Finish.LabelOKStart1.Title|")) << r.transcript;
}

TEST(SmpInst, FailedCreationReturnsToResume) {
    NEED_ROOT();
    SampleMedium m;
    std::string bad = m.file("bad");
    // A file named control keeps the wizard from creating its control folder. This fails at the
    // start of the transfer, before a unit is copied, which the last check on bad confirms.
    m.dir().write("bad/control", "a file where the control folder goes\n");
    std::string good = m.file("good");
    auto r = wizard(m, to_destination() + destination(bad) + complete() +
                           block("WndResume", kNext + "answer ok\n" + kBack) + block("WndSetup_Type", kBack) +
                           destination(good, true) + complete() + finish());
    EXPECT_EQ(r.result.status, 0) << r.transcript << r.result.err;
    // Resume stands twice in a row because it is shown again after the error is answered. From
    // there the script goes back to Destination, and a second folder gets through in the same run.
    EXPECT_EQ(pages(r.transcript), (std::vector<std::string>{"Welcome", "Destination", "Setup_Type", "Resume", "Resume",
                                                             "Setup_Type", "Destination", "Setup_Type", "Resume",
                                                             "Finish"}))
        << r.transcript;
    EXPECT_TRUE(has(r.transcript, "\"[ErrWndCreateDir.Title]\"")) << r.transcript;
    EXPECT_TRUE(has(r.log, "[ErrWndCreateDir.Text|" + bad + "/control|")) << r.log;
    EXPECT_TRUE(same_tree(m.file("m/1/smp/alpha"), good + "/alpha"));
    EXPECT_FALSE(fs::exists(bad + "/alpha"));
}

// The clean-up program's folder: the test skips when it exists already and
// removes it afterwards.
class CleanupFolder {
public:
    // symlink_status looks at the path itself, so a link whose target is missing counts as
    // existing too. exists on the plain path would follow the link and report nothing there.
    CleanupFolder() : existed_(fs::exists(fs::symlink_status(kFolder))) {
        if (!existed_) fs::create_directory(kFolder);
    }
    ~CleanupFolder() {
        // Removes the folder with its contents only if this object made it; one found at the start
        // belongs to somebody else and stays.
        if (!existed_) fs::remove_all(kFolder);
    }
    bool Existed() const noexcept { return existed_; }
    // A fixed path outside the fixture, shared by everything on the machine. Two runs of the test
    // at once would meet here, and the one that finds the folder skips.
    static constexpr const char* kFolder = "/tmp/TempWorvUnload";

private:
    bool existed_;
};

TEST(SmpInst, CleanupProgramOnlyFromAFolderOfRoot) {
    NEED_ROOT();
    // The user nobody serves as the foreign owner; nothing runs under that account here.
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    SampleMedium m;
    CleanupFolder folder;
    if (folder.Existed()) GTEST_SKIP() << CleanupFolder::kFolder << " exists already";
    std::string marker = m.file("cleaned");
    std::string program = std::string(CleanupFolder::kFolder) + "/RmTempWorvUnload";
    {
        // The inner block closes the stream before the program is started: the text is then fully
        // written, and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(program);
        // The script writes the path it was started by into the marker, so the marker shows both
        // that it ran and how it was called.
        out << "#!/bin/sh\necho \"$0\" > '" << marker << "'\n";
    }
    ::chmod(program.c_str(), 0755);
    // The clean-up step runs even without windows, so the none shell with its end code 2 is enough
    // to reach it.
    auto none = [&] {
        EnvChanges env = m.Env();
        env.push_back({"SMPINST_UI", "none"});
        return testing_support::run_program(kProgram, {}, env);
    };
    // A folder of another user: refused.
    ASSERT_EQ(::chown(CleanupFolder::kFolder, nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod(CleanupFolder::kFolder, 0755);
    // The cases change one thing at a time: ownership of the folder, then of the program, then the
    // folder's mode. Before each new case the previous change is undone, so that a refusal can be
    // put down to a single cause.
    auto refused = none();
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(has(refused.err, "clean-up program not started : /tmp/TempWorvUnload is owned by another user"))
        << refused.err;
    // A program of another user in root's folder: refused too.
    ASSERT_EQ(::chown(CleanupFolder::kFolder, 0, 0), 0);
    ASSERT_EQ(::chown(program.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto foreign = none();
    EXPECT_TRUE(has(foreign.err, "clean-up program not started : " + program + " is owned by another user"))
        << foreign.err;
    // A group-writable folder: refused.
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ::chmod(CleanupFolder::kFolder, 0775);
    auto writable = none();
    EXPECT_TRUE(has(writable.err, "is writable by group or others")) << writable.err;
    // After three refused runs the script must not have run, whatever the messages said.
    EXPECT_FALSE(fs::exists(marker));
    // Root's folder and program, 0755: started, with its path as argument.
    ::chmod(CleanupFolder::kFolder, 0755);
    auto started = none();
    EXPECT_FALSE(has(started.err, "clean-up program not started")) << started.err;
    // The wizard does not wait for the clean-up program, so the marker may appear after the run
    // has ended. The loop looks every 20 ms and gives up after 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker));
    // The shell creates the marker for the redirection before echo writes into it, so for a moment
    // the file exists and is empty. This second wait keeps the comparison below from reading it
    // too early.
    auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(marker).empty() && std::chrono::steady_clock::now() < deadline2)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The line end comes from echo; the rest must be the full path of the program.
    EXPECT_EQ(read_file(marker), program + "\n");
}

}  // namespace
