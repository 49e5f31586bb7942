// The batch installer run as a user would run it, over a fixture medium.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "Eventually.h"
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

// The path is compiled in through a macro. It also shows up in the results: the log repeats the
// command line, so expected log text is built from this same constant.
const std::string kProgram = SMPINSTB_PROGRAM;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro expanded in the
// test body; a helper function would return to a test that then carried on. The do/while makes it
// one statement that takes a semicolon.
#define NEED_ROOT()                                                               \
    do {                                                                          \
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs only as root"; \
    } while (0)

// The extra changes go after the fixture's own, so that a test can give a variable the fixture may
// already set another value. A nullopt value stands for a variable that is taken away, an empty
// string for one that is set but empty.
RunResult run(const SampleMedium& m, const std::vector<std::string>& args, const EnvChanges& extra = {}) {
    EnvChanges env = m.Env();
    env.insert(env.end(), extra.begin(), extra.end());
    return testing_support::run_program(kProgram, args, env, std::chrono::seconds(120));
}

// The installer appends to this log, so after several runs over one fixture it holds the text of
// each. A test that wants a single run's text removes the file first.
std::string log_of(const SampleMedium& m) { return read_file(m.file("kitinst.log")); }

// The log with every time stamp replaced by "<time>".
std::string masked(const std::string& log) {
    // This is the form ctime writes: weekday, month, day, time, year. A day below 10 is padded
    // with a space instead of a zero, hence the space in the first day class. The pattern is
    // static, so it is compiled once for all calls.
    static const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_replace(log, stamp, "<time>");
}

// The length is compared first because the subtraction is unsigned: with a text shorter than the
// end it would wrap to a huge position, and compare would throw out_of_range.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Gives the block that PRESENT holds for one installed unit: the level, the package line and the
// unit line. PRESENT is a row of such blocks in the order of installation, so tests join the
// results of several calls. The package line therefore comes twice for Beta, once with each of its
// units.
std::string unit_text(const std::string& unit) {
    // The sizes are the ones recorded for the units, not the bytes on disk: alpha.smp is recorded
    // with 2100, while its files hold 2020. The four add up to 2100 + 10 + 20 + 5 = 2135 bytes,
    // which the installer reports as 2 KB.
    static const std::map<std::string, std::string> texts = {
        {"alpha.smp", "PACKAGE Alpha kind=9 type=5 units=1 label=The%20first%20set\nUNIT alpha.smp package=Alpha volume=1 size=2100\n"},
        {"b1.smp", "PACKAGE Beta kind=9 type=5 units=2 label=Two%20volumes\nUNIT b1.smp package=Beta volume=1 size=10\n"},
        {"b2.smp", "PACKAGE Beta kind=9 type=5 units=2 label=Two%20volumes\nUNIT b2.smp package=Beta volume=2 size=20\n"},
        {"gamma.smp", "PACKAGE Gamma kind=9 type=5 units=1 label=Third\nUNIT gamma.smp package=Gamma volume=1 size=5\n"},
    };
    // The map's at() throws for a unit name that is not in the table, so a misspelt name ends the
    // test instead of comparing against an empty text.
    return "GALEVEL R1\n" + texts.at(unit);
}

TEST(Smpinstb, ListsTheSampleSets) {
    NEED_ROOT();
    SampleMedium m;
    auto r = run(m, {"-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With shown keys a message appears as its key and its arguments between brackets, separated
    // by bars, so the tests do not depend on the wording of the catalogue. The set labels come out
    // decoded: "The%20first%20set" is listed as "The first set".
    EXPECT_EQ(r.out, "[MsgSamples|Sample Line|R1]\nAlpha - The first set\nBeta - Two volumes\nGamma - Third\n");
    // Without shown keys the catalogue's texts are used, dotted keys included.
    auto plain = run(m, {"-h"}, {{"KVX_MSG_SHOW_KEYS", std::nullopt}});
    EXPECT_EQ(plain.status, 0);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with". The same idiom is used for prefixes further down.
    EXPECT_EQ(plain.out.rfind("Usage: smpinstb [-u dir]", 0), 0u) << plain.out;
    EXPECT_NE(plain.out.find("-newdir"), std::string::npos);
}

// A list or help that cannot be written ends with 8 and the cause.
TEST(Smpinstb, AListThatCannotBeWrittenFails) {
    NEED_ROOT();
    SampleMedium m;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-list"}, std::vector<std::string>{"-h"}}) {
        for (const auto& output : testing_support::kUnwritableOutputs) {
            // Both commands are tried with each kind of unwritable output. The entry brings its
            // own redirection and the cause that the message has to end with.
            auto r = testing_support::run_program_unwritable(output, kProgram, args, m.Env(), std::chrono::seconds(120));
            EXPECT_EQ(r.status, 8) << args[0] << " " << output.redirect << "\n" << r.err;
            EXPECT_NE(r.err.find(std::string("cannot write the standard output: ") + output.cause), std::string::npos)
                << args[0] << " " << output.redirect << "\n" << r.err;
        }
    }
}

TEST(Smpinstb, InstallsEverySetAcrossVolumesAndRecordsThem) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    auto r = run(m, {"-all", "-u", d, "-newdir"});
    // An assertion rather than an expectation, because everything below compares files that exist
    // only if the installation succeeded.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // A unit lands in a folder named after it without ".smp". Beta's second unit is read from the
    // folder of volume 2, so this run also covers the change of volume.
    EXPECT_TRUE(same_tree(m.file("m/1/smp/alpha"), d + "/alpha"));
    EXPECT_TRUE(same_tree(m.file("m/1/smp/b1"), d + "/b1"));
    EXPECT_TRUE(same_tree(m.file("m/2/smp/b2"), d + "/b2"));
    EXPECT_TRUE(same_tree(m.file("m/1/smp/gamma"), d + "/gamma"));
    EXPECT_TRUE(fs::is_symlink(d + "/alpha/link"));
    EXPECT_EQ(read_file(d + "/control/PRESENT"),
              unit_text("alpha.smp") + unit_text("b1.smp") + unit_text("b2.smp") + unit_text("gamma.smp"));

    std::string log = masked(log_of(m));
    // The log begins with a rule, the time and the whole command line, each argument followed by a
    // space. The time differs on every run, which is why the masked log is compared.
    std::string want_head = "==========================================================\n[<time>\nBegin Installation \n\n"
                            " -------------------- \n Samples Installation \n -------------------- \n\n" +
                            kProgram + " -all -u " + d + " -newdir \n\n";
    EXPECT_EQ(log.substr(0, want_head.size()), want_head) << log;
    // The number in brackets after a unit's name is its volume, so b2.smp is followed by (2). The
    // lines are searched one by one, which leaves room for other log text between them.
    for (const char* line : {"(1 of 4) Unload alpha.smp(1)\n", "(2 of 4) Unload b1.smp(1)\n", "(3 of 4) Unload b2.smp(2)\n",
                             "(4 of 4) Unload gamma.smp(1)\n", "4 File(s) copied\n", "[UpdatePRESENTLogInfo]"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("Destination directory : " + d + "\nRequired space :2 KB\nAvailable space :"), std::string::npos);
    EXPECT_TRUE(ends_with(log, "\n\n[<time> ] - End Sample Line R1 Installation\n\n")) << log;
    EXPECT_EQ(r.out, "");  // not verbose: the console stays quiet

    // Nothing is left to install; a second run appends to the same log.
    auto again = run(m, {"-all", "-u", d});
    // Having nothing left to install is reported with status 8, as failures of an installation
    // are, but the closing line is BatchNothingInstalled instead of BatchFailed.
    EXPECT_EQ(again.status, 8);
    EXPECT_EQ(again.err, "[ErrorBatchNothingToUnload.Text|" + d + "]\n[BatchNothingInstalled|" + m.file("kitinst.log") + "]\n");
    std::string both = log_of(m);
    EXPECT_EQ(count(both, "Begin Installation"), 2u);
    EXPECT_EQ(count(both, "End Sample Line R1 Installation"), 2u);
    // The first end comes before the last beginning, so the two runs stand one after the other in
    // the log, and the second did not overwrite the first.
    EXPECT_LT(both.find("End Sample Line"), both.rfind("Begin Installation"));
}

// Installations into one destination run one after the other: the second
// finds the sets recorded and installs nothing, so PRESENT lists each once.
TEST(Smpinstb, TwoInstallationsIntoOneDestinationNeverRunAtOnce) {
    NEED_ROOT();
    SampleMedium m;
    const std::string d = m.file("d");
    const std::vector<std::string> args = {"-all", "-u", d, "-newdir"};
    // The async policy starts each run on its own thread at once. With the default policy a run
    // could be deferred until get() and the two would never compete. The lambdas refer to locals
    // of the test, which outlive them because both results are fetched below.
    auto first = std::async(std::launch::async, [&] { return run(m, args); });
    auto second = std::async(std::launch::async, [&] { return run(m, args); });
    const RunResult a = first.get(), b = second.get();
    // Either run may get the destination first, so the smaller and the larger status are checked:
    // one success with 0 and one "nothing left" with 8. The run that did not end with 0 is the
    // later one.
    EXPECT_EQ(std::min(a.status, b.status), 0) << a.err << b.err;
    EXPECT_EQ(std::max(a.status, b.status), 8) << a.err << b.err;
    const RunResult& later = a.status == 0 ? b : a;
    EXPECT_NE(later.err.find("[BatchNothingInstalled|"), std::string::npos) << later.err;
    EXPECT_EQ(read_file(d + "/control/PRESENT"),
              unit_text("alpha.smp") + unit_text("b1.smp") + unit_text("b2.smp") + unit_text("gamma.smp"));
}

// While another installation holds the destination, one waits, saying so,
// and copies nothing until the other ends.
// The lock is the parent's, or while the parent does not exist yet that of
// its nearest ancestor.
TEST(Smpinstb, AnInstallationWaitsForTheOneHoldingItsDestination) {
    NEED_ROOT();
    // For "d" the parent is the fixture's folder. For "new/er/d" neither "new" nor "new/er"
    // exists, and the nearest existing ancestor is that same folder, so one lock serves both
    // rounds.
    for (const char* rel : {"d", "new/er/d"}) {
        SCOPED_TRACE(rel);
        SampleMedium m;
        const std::string d = m.file(rel);
        // A flock lock belongs to the open file description and lasts until every descriptor of it
        // is closed. Close-on-exec keeps the installer from inheriting a copy, which would hold
        // the lock even after the close below.
        const int held = ::open(m.dir().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        auto install = std::async(std::launch::async, [&] { return run(m, {"-all", "-u", d, "-newdir"}); });
        // The log is polled for the waiting message, so the checks that nothing was created run
        // while the installer is known to be waiting, not before it got that far.
        const bool waits = testing_support::eventually(
            [&] { return log_of(m).find("[MsgWaitInstallation|" + d + "]") != std::string::npos; });
        // This must not be an assertion: returning here would skip the close, and the destructor
        // of the future would then block on an installer still waiting for the lock, until its
        // time limit.
        EXPECT_TRUE(waits) << log_of(m);
        // Missing parent folders are created only once the lock is held, so even "new" must be
        // absent during the wait.
        EXPECT_FALSE(fs::exists(m.file("new")));
        EXPECT_FALSE(fs::exists(d));
        ::close(held);
        // Closing the descriptor released the lock, so the waiting run can now finish. It is a
        // full installation, and the waiting message stands once on standard error.
        const RunResult r = install.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "[MsgWaitInstallation|" + d + "]\n");
        EXPECT_EQ(read_file(d + "/control/PRESENT"),
                  unit_text("alpha.smp") + unit_text("b1.smp") + unit_text("b2.smp") + unit_text("gamma.smp"));
    }
}

TEST(Smpinstb, ReferencesInstallInTheMediumsOrder) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    // The names are given in reverse order and with surplus spaces. Spaces only separate the
    // references, and the medium's order decides, so PRESENT lists Alpha before Gamma.
    auto r = run(m, {"-l", "  Gamma   Alpha ", "-u", d, "-newdir"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d + "/control/PRESENT"), unit_text("alpha.smp") + unit_text("gamma.smp"));
    EXPECT_FALSE(fs::exists(d + "/b1"));

    // An installed set, then a missing one: the last text set wins, the help
    // text after it; nothing is copied.
    auto bad = run(m, {"-l", "Alpha Nope Beta", "-u", d});
    // The references are checked before any copying: Beta is valid and not yet installed, but the
    // unknown Nope beside it stops the whole run, and b1 stays absent.
    EXPECT_EQ(bad.status, 8);
    EXPECT_EQ(bad.err, "[ErrorBatchReferenceNotExist.Text|Nope][ErrorBatchReferenceNotExistHelp.Text]\n[BatchFailed|" +
                           m.file("kitinst.log") + "]\n");
    EXPECT_FALSE(fs::exists(d + "/b1"));
    auto installed = run(m, {"-l", "Alpha", "-u", d});
    EXPECT_EQ(installed.status, 8);
    EXPECT_EQ(installed.err, "[ErrorBatchNothingToUnload.Text|" + d + "]\n[BatchNothingInstalled|" + m.file("kitinst.log") + "]\n");
    // In the words a user reads: the destination, and that nothing changed.
    auto plain = run(m, {"-l", "Alpha", "-u", d}, {{"KVX_MSG_SHOW_KEYS", std::nullopt}});
    EXPECT_EQ(plain.status, 8);
    EXPECT_EQ(plain.err.rfind("There is no sample set left to install in the destination " + d +
                                  ": every sample set asked for is installed there already, so nothing was copied or "
                                  "changed",
                              0),
              0u)
        << plain.err;
    // Its last line says the same: nothing was installed, not that an installation failed.
    EXPECT_NE(plain.err.find("another destination)\n\nNothing was installed; see the installation log "),
              std::string::npos)
        << plain.err;
    // The status is the same 8 as for a failure, so the text alone tells the user that nothing
    // went wrong; the word must not appear anywhere in it.
    EXPECT_EQ(plain.err.find("failed"), std::string::npos) << plain.err;

    // -newdir on a destination that holds an installation: both messages,
    // and the installation goes on.
    auto useless = run(m, {"-l", "Beta", "-u", d, "-newdir"});
    // A needless -newdir is a warning and not an error: the status stays 0 and Beta is installed,
    // its second volume included.
    EXPECT_EQ(useless.status, 0) << useless.err;
    EXPECT_EQ(useless.err, "[ErrorNewdirIgnored|" + d + "]\n[ErrorBatchnewdirUseless.Text|" + d + "]\n");
    EXPECT_TRUE(fs::exists(d + "/b2/two.txt"));
}

TEST(Smpinstb, CommandLineErrors) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    // One command line with the status it must end with and the text standard error must begin
    // with. Status 5 stands for a wrong command line, 8 for a correct one whose installation
    // cannot be done.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // start of standard error
    } cases[] = {
        {{}, 5, "[ErrorBatchBadOptions.Text][ErrorBatchMissOption.Text]\n"},
        {{"-h", "bogus"}, 0, ""},
        {{"-list", "-ALL"}, 0, ""},
        {{"-all", "-u"}, 5, "[ErrorBatchBadOptions.Text][ErrorBatchNotValidOption2.Text|-u|]\n"},
        {{"-u", "-all"}, 5, "[ErrorBatchBadOptions.Text][ErrorBatchNotValidOption2.Text|-u|-all][ErrorBatchMissOption.Text]\n"},
        {{"-all", "-u", "pbsu/x"}, 5, "[ErrorBatchBadOptions.Text][ErrorBatchNotValidOption2.Text|-u|pbsu/x]\n"},
        {{"-all", "-l", "-x"}, 5, "[ErrorBatchBadOptions.Text][ErrorBatchNotValidOption2.Text|-l|-x]\n"},
        {{"-ALL", "-all", "-u", d}, 5, "[ErrorBatchBadOptions.Text][ErrorBadOption|-ALL]\n"},
        {{"-all", "-u", "relative/d"}, 5, "[ErrorBatchBadOptions.Text][ErrorBatchOptionAndDir.Text|-u]\"relative/d\": "},
        {{"-all", "-u", d}, 8, "[ErrorBatchDirUnloadNotExist.Text|" + d + "]\n"},
    };
    for (const auto& c : cases) {
        auto r = run(m, c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(r.status, c.status) << what << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << what;
        // Wrong command lines and requests for help both print the usage on standard output;
        // "[Help.Usage]" is 12 characters long. The row without arguments has status 5, so the
        // left side already decides and args[0] is not read from an empty vector.
        if (c.status == 5 || (c.status == 0 && c.args[0] == "-h")) {
            EXPECT_EQ(r.out.substr(0, 12), "[Help.Usage]") << what;
        }
        if (c.status != 0) {
            EXPECT_NE(r.err.find("[BatchFailed|"), std::string::npos) << what;
        }
    }
    // Checked once after all rows. The last one names this destination without -newdir, and a
    // missing destination is then refused, not created.
    EXPECT_FALSE(fs::exists(d));

    // Without -u the default destination (below /opt) is taken.
    m.WriteToc(std::string(SampleMedium::kToc).replace(8, 2, "NoSuchLevel4711"));
    // In the fixture's TOC the level "R1" follows "GALEVEL " at offset 8 and has just been
    // replaced. The level is part of the default path, so the run looks for a folder that should
    // not exist and leaves any real installation below /opt alone.
    auto r = run(m, {"-all"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err.rfind("[ErrorBatchDirUnloadNotExist.Text|/opt/Vendrolo Orbelane/NoSuchLevel4711Samples]\n", 0), 0u)
        << r.err;
}

TEST(Smpinstb, EnvironmentAndMediumFailures) {
    NEED_ROOT();
    SampleMedium m;
    // The rows show how the statuses divide: 2 for a bad environment, 3 for a TOC that cannot be
    // read or holds a bad record, 4 for a well-formed TOC without a sample set. Messages about a
    // record carry its line number: the bad unit name stands on the third line and gives ":3:".
    struct Case {
        EnvChanges env;
        std::string toc;  // empty: the fixture's
        int status;
        std::string err;
    } cases[] = {
        {{{"STARTDIR", std::string()}}, "", 2, "[ErrorSTARTDIR]\n"},
        {{{"SRCDIR", m.file("nowhere")}}, "", 2, "[ErrorSRCDIR]\n"},
        {{{"PRODUCT_LINE", std::nullopt}}, "", 2, "[ErrProductLine]\n"},
        {{{"MARKETING_VERSION", std::string()}}, "", 2, "[ErrMarketingVersion]\n"},
        {{{"SRCDIR", m.start()}}, "", 3, m.file("m/1/TOC") + ": "},
        {{}, "# no record\n\n", 3, "Bad media TOC\n"},
        {{}, "GALEVEL R1\nPACKAGE X kind=2 type=5 units=0 label=\n", 4, "The medium holds no sample set\n"},
        {{}, "GALEVEL R1\nPACKAGE E kind=9 type=5 units=1 label=\nUNIT ../evil.smp package=E volume=1 size=1\n", 3,
         m.file("m/1/smp/TOC") + ":3: a unit name"},
        {{}, "GALEVEL ../../etc\n", 3, m.file("m/1/smp/TOC") + ":1: a GA level"},
        {{}, "GALEVEL R1\nPACKAGE E kind=9 type=5 units=x label=\n", 3,
         m.file("m/1/smp/TOC") + ":2: units: \"x\" is not a number\n"},
        {{}, "GALEVEL R1\nPACKAGE E kind=9 type=5 units=99999999999 label=\n", 3,
         m.file("m/1/smp/TOC") + ":2: units: number out of range\n"},
    };
    for (const auto& c : cases) {
        // Every round writes the TOC anew, because an earlier row may have left a broken one
        // behind.
        m.WriteToc(c.toc.empty() ? SampleMedium::kToc : c.toc);
        // The log is appended to, so without this the ending of an earlier run could satisfy the
        // checks of this one.
        fs::remove(m.file("kitinst.log"));
        auto r = run(m, {"-all", "-u", m.file("d"), "-newdir"}, c.env);
        EXPECT_EQ(r.status, c.status) << c.err << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_NE(r.err.find("[BatchFailed|" + m.file("kitinst.log") + "]\n"), std::string::npos);
        std::string log = masked(log_of(m));
        // After an environment error the closing line names neither product nor level. After a TOC
        // error it names both, even for the TOC that has no GALEVEL record, so the R1 in it cannot
        // come from the medium.
        if (c.status == 2) {
            EXPECT_TRUE(ends_with(log, "\n\n[<time> ] - End Installation\n\n")) << log;
        } else {
            EXPECT_NE(log.find("End Sample Line R1 Installation"), std::string::npos);
        }
        // Each run asks for a new folder with -newdir, yet these errors are all found before the
        // destination is created.
        EXPECT_FALSE(fs::exists(m.file("d")));
    }
}

// The help is shown without the installation's environment and without root.
TEST(Smpinstb, HelpWhateverTheEnvironment) {
    const testing_support::TempDir tmp;  // where a run that goes on writes its log
    // The fixture is not used here, so shown keys have to be switched on explicitly for the check
    // on "[Help.Usage]" to hold. The four variables an installation needs are removed.
    const EnvChanges none = {{"TMPDIR", tmp.str()},
                             {"STARTDIR", std::nullopt},          {"SRCDIR", std::nullopt},
                             {"PRODUCT_LINE", std::nullopt},      {"MARKETING_VERSION", std::nullopt},
                             {"KVX_MSG_SHOW_KEYS", std::string("1")}, {"KVX_MSG_PATH", std::nullopt}};
    // The request counts wherever it stands: after other options, after a list of references, or
    // before a word that is itself no valid option.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"-all", "-h"}, {"-h", "bogus"}, {"-l", "Alpha", "-h"}, {"--help"},
          {"-all", "--help"}}) {
        auto r = testing_support::run_program(kProgram, args, none, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << args.back() << r.err;
        EXPECT_EQ(r.out.substr(0, 12), "[Help.Usage]") << r.out;
        EXPECT_EQ(r.err, "");
    }
    // "-h" as the value of -u is no request for help.
    auto r = testing_support::run_program(kProgram, {"-u", "-h"}, none, std::chrono::seconds(60));
    // Here "-h" is taken as the argument of -u. Only "not 0" is required, since the test also runs
    // without root, where the program may end with another status.
    EXPECT_NE(r.status, 0);
}

TEST(Smpinstb, TestModeWritesTheLogToStandardOutputOnly) {
    NEED_ROOT();
    SampleMedium m;
    // One of the two variables alone does not switch test mode on: the log still goes to its file.
    // That file is removed afterwards, so that its absence after the next run means something.
    auto half = run(m, {"-list"}, {{"QRN_ODT_IN", std::string("x")}});
    EXPECT_EQ(half.status, 0);
    EXPECT_TRUE(fs::exists(m.file("kitinst.log")));
    fs::remove(m.file("kitinst.log"));
    // Both variables are present now, and QRN_ODT_IN counts although it is empty. The log goes to
    // standard output even without -v.
    auto r = run(m, {"-all", "-u", m.file("d"), "-newdir"}, {{"QRN_ODT_IN", std::string()}, {"QRN_ODT_OUT", std::string("y")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(m.file("kitinst.log")));
    std::string out = masked(r.out);
    EXPECT_EQ(out.rfind("==========================================================\n[<time>\nBegin Installation \n\n", 0), 0u);
    EXPECT_NE(out.find("(3 of 4) Unload b2.smp(2)\n"), std::string::npos);
    EXPECT_NE(out.find(" ] - End Sample Line R1 Installation"), std::string::npos);
}

TEST(Smpinstb, OnlyRootInstalls) {
    NEED_ROOT();
    SampleMedium m;
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    std::string runuser = ::access("/usr/sbin/runuser", X_OK) == 0 ? "/usr/sbin/runuser" : "/sbin/runuser";
    if (::access(runuser.c_str(), X_OK) != 0) GTEST_SKIP() << "no runuser";
    // nobody must reach the program (a copy: the build may lie in a folder
    // only its owner can enter) and the medium.
    const auto program = testing_support::copy_for_other_users(kProgram);
    // A trial run as nobody tells whether the copy can be executed at all; without it, an
    // unreachable path would look like a failure of the root check. The working folder is "/"
    // because nobody may not be able to enter the current one.
    auto probe = testing_support::run_program(runuser, {"-u", "nobody", "--", "/usr/bin/test", "-x", program.path}, {},
                                              std::chrono::seconds(20), "/");
    if (probe.status != 0) GTEST_SKIP() << "nobody cannot reach " << program.path;
    // Opened to everybody, so that the refusal comes from the check of the user and not from files
    // that nobody cannot read.
    fs::permissions(m.dir().path(), fs::perms::all);
    EnvChanges env = m.Env();
    // The variables are passed as arguments of env, behind runuser, so they are set for the
    // installer itself. The library path points to the folder of the copied program.
    std::vector<std::string> args = {"-u", "nobody", "--", "/usr/bin/env", "LD_LIBRARY_PATH=" + program.folder};
    // Entries without a value are left out, since env's NAME=value form can only set a variable.
    for (auto& [k, v] : env)
        if (v) args.push_back(k + "=" + *v);
    args.push_back(program.path);
    args.push_back("-all");
    auto r = testing_support::run_program(runuser, args, {}, std::chrono::seconds(60), "/");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[NotAdministratorBatch]"), std::string::npos) << r.err;
}

TEST(Smpinstb, SpaceChecksIn64Bits) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    // The fixture's sets need 2 KiB: equal is refused.
    auto equal = run(m, {"-all", "-u", d, "-newdir"}, {{"KVX_INS_AVAIL_KB", std::string("2")}});
    // The available space must be greater than the required space. With 2 KB available and 2 KB
    // needed the run is refused.
    EXPECT_EQ(equal.status, 8);
    // Available space comes first, then required space, both in KB and filled with zeros to six
    // digits. Larger numbers keep all their digits, as in "|1048576|5242880|" below.
    EXPECT_EQ(equal.err.rfind("[ErrWndSizeToUnload.Text|000002|000002|" + d + "]\n", 0), 0u) << equal.err;
    auto failing = run(m, {"-all", "-u", d, "-newdir"}, {{"KVX_INS_AVAIL_FAILS", std::string("1")}});
    EXPECT_EQ(failing.status, 8);
    EXPECT_NE(failing.err.find("KVX_INS_AVAIL_FAILS"), std::string::npos);
    EXPECT_FALSE(fs::exists(d));

    // 5 GiB of units on the medium (small folders on disk).
    m.WriteToc("GALEVEL R1\nPACKAGE Big kind=9 type=5 units=2 label=\n"
               "UNIT b1.smp package=Big volume=1 size=3221225472\n"
               "UNIT gamma.smp package=Big volume=1 size=2147483648\n"
               "PACKAGE Two kind=9 type=5 units=1 label=\nUNIT alpha.smp package=Two volume=1 size=2147483648\n");
    // Big needs 3221225472 + 2147483648 = 5368709120 bytes, or 5242880 KB, more than 32 bits can
    // count in bytes. A sum cut to 32 bits would give 1 GiB; the 1 << 20 KB offered are exactly
    // that, and the message must show the full number.
    auto small = run(m, {"-l", "Big", "-u", d, "-newdir"}, {{"KVX_INS_AVAIL_KB", std::to_string(1 << 20)}});
    EXPECT_EQ(small.status, 8);
    EXPECT_NE(small.err.find("|1048576|5242880|"), std::string::npos) << small.err;
    auto fat = run(m, {"-l", "Two", "-u", d, "-newdir"},
                   {{"KVX_INS_AVAIL_KB", std::to_string(6 << 20)}, {"KVX_INS_FAT", std::string("1")}});
    EXPECT_EQ(fat.status, 8);  // 3 x 2 GiB = 6 GiB, not below 6 GiB
    EXPECT_NE(fat.err.find("|6291456|6291456|"), std::string::npos) << fat.err;
    // The same set passes with 6291456 KB available against 5242880 needed. The requirement comes
    // from the sizes in the TOC, as the folders copied are tiny.
    auto big = run(m, {"-l", "Big", "-u", d, "-newdir"}, {{"KVX_INS_AVAIL_KB", std::to_string(6 << 20)}});
    EXPECT_EQ(big.status, 0) << big.err;
    EXPECT_NE(log_of(m).find("Required space :5242880 KB\nAvailable space :6291456 KB\n"), std::string::npos);
}

TEST(Smpinstb, UnitFailuresRecordNothing) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    // Beta's first unit loses its folder while the TOC still lists it, so the run passes the
    // earlier checks and fails during the transfer, before anything can be recorded.
    fs::remove_all(m.file("m/1/smp/b1"));
    auto missing = run(m, {"-l", "Beta", "-u", d, "-newdir"});
    EXPECT_EQ(missing.status, 8);
    EXPECT_EQ(missing.err, "[ErrWndTransfer][ErrUnitFolderMissing|b1.smp|" + m.file("m/1/smp/b1") + "]\n[BatchFailed|" +
                               m.file("kitinst.log") + "]\n");
    EXPECT_FALSE(fs::exists(d + "/control/PRESENT"));

    // A second fixture supplies an intact volume 1 but no volume 2, while the destination stays
    // that of the first. b1.smp is copied and recorded before b2.smp turns out to be unreachable.
    SampleMedium m2;
    fs::remove_all(m2.file("m/2"));
    auto volume = run(m2, {"-l", "Beta", "-u", d, "-newdir"});
    EXPECT_EQ(volume.status, 8);
    EXPECT_NE(volume.err.find("[ErrWndBadCopy]"), std::string::npos) << volume.err;
    EXPECT_EQ(read_file(d + "/control/PRESENT"), unit_text("b1.smp"));  // the first unit stays recorded
}

TEST(Smpinstb, AnInterruptedCopyLeavesNoHalfFileAndNoRecord) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    m.dir().write("m/1/smp/gamma/a-small.txt", "small\n");
    m.dir().write("m/1/smp/gamma/big.bin", std::string(2 << 20, 'b'));
    // The destination already records b1.smp, so the test can tell an untouched PRESENT from one
    // that was rewritten or emptied.
    m.dir().write("d/control/PRESENT", unit_text("b1.smp"));
    // The file size limit of 1 MiB stops the copy of the 2 MiB file midway. Going over it normally
    // kills the process with SIGXFSZ; with the signal ignored, the write fails with "File too
    // large" instead. Both the limit and the ignored signal survive execv, so they apply to the
    // installer.
    std::string wrapper =
        "import os, resource, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n";
    EnvChanges env = m.Env();
    auto r = testing_support::run_program("/usr/bin/python3", {"-c", wrapper, kProgram, "-l", "Gamma", "-u", d}, env,
                                          std::chrono::seconds(60));
    EXPECT_EQ(r.status, 8) << r.err;
    // "[ErrWndTransfer]" is 16 characters long, so finding the cause at position 16 proves that it
    // follows directly.
    EXPECT_EQ(r.err.substr(0, 16), "[ErrWndTransfer]");
    // The cause is on the console too, not only in the log.
    EXPECT_EQ(r.err.find("[ErrCopyCause|" + d + "/gamma/big.bin: "), 16u) << r.err;
    EXPECT_NE(r.err.find("File too large]"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(d + "/control/PRESENT"), unit_text("b1.smp"));
    // No file under a temporary name may remain anywhere in the destination. A file that does
    // stand in gamma under its final name must equal its source, so a-small.txt may be there but
    // only whole.
    for (auto& e : fs::recursive_directory_iterator(d)) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".kvxcopy."), std::string::npos) << e.path();
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << e.path();
        if (e.is_regular_file() && e.path().parent_path() == d + "/gamma") {
            EXPECT_EQ(read_file(e.path().string()), read_file(m.file("m/1/smp/gamma/" + name))) << name;
        }
    }
    EXPECT_FALSE(fs::exists(d + "/gamma/big.bin"));

    // A folder where PRESENT goes: the unit is copied, nothing recorded.
    SampleMedium m2;
    std::string d2 = m2.file("d");
    // A folder in place of the file lets the copy succeed and makes the recording fail, which
    // shows the order: a unit is copied first and recorded afterwards.
    fs::create_directories(d2 + "/control/PRESENT");
    auto present = run(m2, {"-l", "Gamma", "-u", d2});
    EXPECT_EQ(present.status, 8);
    EXPECT_EQ(present.err.rfind("[ErrWndOpenPresent.Text|" + d2 + "/control/PRESENT|" + std::strerror(EISDIR) + "]", 0), 0u)
        << present.err;
    EXPECT_TRUE(fs::exists(d2 + "/gamma/g.txt"));
    EXPECT_TRUE(fs::is_directory(d2 + "/control/PRESENT"));
}

TEST(Smpinstb, OutsideTextsNeverReachAShellOrFollowALink) {
    NEED_ROOT();
    SampleMedium m;
    // If this path were put between double quotes in a shell command, its own quote would end the
    // string and "touch" would create the file pwned. Used as a plain path it just names oddly
    // called nested folders.
    std::string d = m.file("d \"; touch ") + m.file("pwned") + "; \"";
    auto r = run(m, {"-l", "Gamma", "-u", d, "-newdir"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d + "/gamma/g.txt"), "gamma\n");
    EXPECT_FALSE(fs::exists(m.file("pwned")));

    // A link in the destination where a unit's subfolder goes.
    SampleMedium m2;
    std::string d2 = m2.file("d");
    m2.dir().write("elsewhere/keep.txt", "keep");
    fs::create_directories(d2 + "/alpha");
    fs::create_directory_symlink(m2.file("elsewhere"), d2 + "/alpha/sub");
    // The unit has a subfolder "sub", and at the destination that name is a link to another
    // folder. The run must refuse it; the folder behind the link still has its single file, so
    // nothing was written through it.
    auto link = run(m2, {"-l", "Alpha", "-u", d2});
    EXPECT_EQ(link.status, 8);
    EXPECT_EQ(std::distance(fs::directory_iterator(m2.file("elsewhere")), fs::directory_iterator()), 1);
    EXPECT_NE(log_of(m2).find("sub: "), std::string::npos);

    // A setuid file on the medium arrives without its set-id bit.
    SampleMedium m3;
    ::chmod(m3.file("m/1/smp/gamma/g.txt").c_str(), 04755);
    auto setuid = run(m3, {"-l", "Gamma", "-u", m3.file("d"), "-newdir"});
    EXPECT_EQ(setuid.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(m3.file("d/gamma/g.txt").c_str(), &st), 0);
    // The source was given mode 04755. The mask 07777 keeps the set-id and sticky bits in the
    // comparison, so 0755 means that they are gone and the ordinary permissions have been kept.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Smpinstb, APlantedLogLinkIsNotFollowed) {
    NEED_ROOT();
    SampleMedium m;
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    std::string sticky = m.file("sticky");
    fs::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
    m.dir().write("roots-file", "root's own\n");
    std::string log = sticky + "/kitinst.log";
    fs::create_symlink(m.file("roots-file"), log);
    // lchown changes the owner of the link itself; chown would follow it and hand roots-file to
    // nobody instead.
    ASSERT_EQ(::lchown(log.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto r = run(m, {"-list"}, {{"TMPDIR", sticky}});
    // A log that cannot be opened does not stop the listing: the status stays 0 and the problem is
    // only reported on standard error.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, 12), "[ErrOpenLog|") << r.err;
    EXPECT_EQ(read_file(m.file("roots-file")), "root's own\n");
    // A regular file of another user is refused too.
    fs::remove(log);
    m.dir().write("sticky/kitinst.log", "");
    // This time the log is a plain, empty file in the same folder, so the owner alone is the
    // reason for the refusal. It must still be empty after the run.
    ASSERT_EQ(::chown(log.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto other = run(m, {"-list"}, {{"TMPDIR", sticky}});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.err.substr(0, 12), "[ErrOpenLog|");
    EXPECT_EQ(read_file(log), "");
}

TEST(Smpinstb, VerboseProgressOnATerminal) {
    NEED_ROOT();
    SampleMedium m;
    std::string d = m.file("d");
    // pty.spawn gives the installer a terminal as its standard output, which the progress line
    // needs. The script collects all that is written there, saves it to the file named by PTY_OUT
    // and ends with the installer's own status.
    std::string script =
        "import os, pty, sys\n"
        "out = b''\n"
        "def read(fd):\n"
        "    global out\n"
        "    data = os.read(fd, 65536)\n"
        "    out += data\n"
        "    return data\n"
        "status = pty.spawn(sys.argv[1:], read)\n"
        "open(os.environ['PTY_OUT'], 'wb').write(out)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n";
    EnvChanges env = m.Env();
    env.emplace_back("PTY_OUT", m.file("pty.out"));
    auto r = testing_support::run_program("/usr/bin/python3", {"-c", script, kProgram, "-v", "-all", "-u", d, "-newdir"}, env,
                                          std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = read_file(m.file("pty.out"));
    // These are the real sizes of the files copied. For alpha.smp they make 14 + 2000 + 6 = 2020
    // bytes, so its line must end at "2020 of 2020", not at the 2100 given in the TOC.
    struct Unit {
        const char* name;
        uint64_t bytes;
    } units[] = {{"alpha.smp", 14 + 2000 + 6}, {"b1.smp", 3}, {"b2.smp", 3}, {"gamma.smp", 6}};
    for (const auto& u : units) {
        std::string tail = std::to_string(u.bytes) + " of " + std::to_string(u.bytes);
        // The last rendering of the unit's line, before it is cleared.
        std::string line = "\r  " + std::string(u.name) + ": " + tail;
        size_t at = out.rfind(line);
        ASSERT_NE(at, std::string::npos) << u.name << "\n" << out;
        // Starting one past the match skips the line just found. No later drawing of this unit may
        // follow, so the full count was the last thing shown for it.
        EXPECT_EQ(out.find("\r  " + std::string(u.name) + ": ", at + 1), std::string::npos);
        EXPECT_NE(out.find("(1 of 4) Unload alpha.smp(1)"), std::string::npos);
    }
    EXPECT_NE(out.find("[MsgUnloadSMP|3|4|b2.smp]"), std::string::npos);
    EXPECT_NE(out.find("[UnloadDir|" + d + "]"), std::string::npos);
    // The progress line redraws itself with carriage returns. They belong to the terminal and must
    // not reach the log.
    EXPECT_EQ(log_of(m).find('\r'), std::string::npos);

    // Verbose into a pipe: the log lines, never the progress line.
    SampleMedium m2;
    // Standard output is a pipe here and not a terminal, so -v brings the log lines without the
    // redrawn progress line.
    auto piped = run(m2, {"-v", "-l", "Gamma", "-u", m2.file("d"), "-newdir"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
    EXPECT_NE(piped.out.find("(1 of 1) Unload gamma.smp(1)\n"), std::string::npos);
}

}  // namespace
