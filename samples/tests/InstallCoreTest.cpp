/*
 * Exercises the install core through small media tables and temporary folders, without a wizard
 * window or a batch command line. The tests choose the batch or wizard form, set environment
 * variables that stand for the medium, the free space or its failure, and compare messages shown
 * as keys with their arguments. The form and the context are shared by the whole process, so a
 * test that switches to the wizard form puts the batch form back at its end. Several tests build
 * on their own earlier steps, such as a volume switch or a written PRESENT file, and their order
 * must be kept.
 */
#include "InstallCore.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "SampleMedium.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using samples::InstallCore;
using samples::InstallerForm;
using samples_test::SampleMedium;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Sets the environment of a medium for one test, messages showing keys.
struct MediumEnv {
    // A null value leaves the variable unset, so settings from the person's own shell for space,
    // failures or FAT cannot change a result. With keys shown, a message reads as its key and
    // arguments in brackets and not as its text.
    explicit MediumEnv(const SampleMedium& m)
        : start("STARTDIR", m.start().c_str()), src("SRCDIR", m.src().c_str()), line("PRODUCT_LINE", "Sample_Line"),
          version("MARKETING_VERSION", "R1"), keys("KVX_MSG_SHOW_KEYS", "1"), avail("KVX_INS_AVAIL_KB", nullptr),
          fails("KVX_INS_AVAIL_FAILS", nullptr), fat("KVX_INS_FAT", nullptr) {}
    // The members live as long as the test's MediumEnv, and a ScopedEnv declared later in a test
    // overrides one of them for its own scope.
    ScopedEnv start, src, line, version, keys, avail, fails, fat;
};

// Builds a media table from text. A parse error marks the test as failed but does not stop it, so
// the fault shows with its reason beside whatever fails next.
std::unique_ptr<KVXINSMediaToc> toc(const std::string& text) {
    auto t = std::make_unique<KVXINSMediaToc>();
    std::string error;
    EXPECT_TRUE(t->Parse(text, "TOC", false, error)) << error;
    return t;
}

std::vector<KVXINSNameRow> rows(std::initializer_list<const char*> names) {
    std::vector<KVXINSNameRow> r;
    for (const char* n : names) r.push_back(KVXINSMakeNameRow(n));
    return r;
}

// Breaks one variable at a time and expects the message for that one, then checks how good values
// are tidied.
TEST(InstallCore, EnvironmentChecksInOrder) {
    SampleMedium m;
    MediumEnv env(m);
    struct Case {
        const char* name;
        const char* value;
        const char* want;
    } cases[] = {
        {"STARTDIR", nullptr, "[ErrorSTARTDIR]"},
        {"STARTDIR", "", "[ErrorSTARTDIR]"},
        {"STARTDIR", "/no/such/folder", "[ErrorSTARTDIR]"},
        {"SRCDIR", "", "[ErrorSRCDIR]"},
        {"SRCDIR", "/no/such/folder", "[ErrorSRCDIR]"},
        {"PRODUCT_LINE", "", "[ErrProductLine]"},
        {"MARKETING_VERSION", nullptr, "[ErrMarketingVersion]"},
    };
    samples::SetInstallerForm(InstallerForm::Batch());
    for (const auto& c : cases) {
        // For SRCDIR, say, MARKETING_VERSION is unset as well, yet the SRCDIR message must come,
        // which proves the order of the checks. Both settings end with the turn of the loop, so
        // the next case starts from good values.
        ScopedEnv bad(c.name, c.value);
        // A later variable also missing: the first check's message wins.
        ScopedEnv alsoBad("MARKETING_VERSION", c.name == std::string("MARKETING_VERSION") ? c.value : nullptr);
        KVXUnicodeString message;
        EXPECT_FALSE(samples::CheckEnvironment(message));
        EXPECT_EQ(message, c.want) << c.name;
    }
    // Trailing slashes are dropped, so that paths built from the start folder have no double ones.
    // The underscore of the product line becomes a blank.
    ScopedEnv slashes("STARTDIR", (m.start() + "//").c_str());
    KVXUnicodeString message;
    ASSERT_TRUE(samples::CheckEnvironment(message)) << message;
    EXPECT_EQ(samples::Context().startDir, m.start());
    EXPECT_EQ(samples::Context().productLine, "Sample Line");
    EXPECT_EQ(samples::Context().marketingVersion, "R1");
    // The root folder is the exception: dropping its slash would leave an empty path.
    ScopedEnv root("STARTDIR", "/");
    ASSERT_TRUE(samples::CheckEnvironment(message));
    EXPECT_EQ(samples::Context().startDir, "/");
}

TEST(InstallCore, EnvironmentTextsOfEachForm) {
    SampleMedium m;
    MediumEnv env(m);
    // The texts themselves are compared here, so the showing of keys that MediumEnv switched on
    // has to go off again.
    ScopedEnv noKeys("KVX_MSG_SHOW_KEYS", nullptr);
    ScopedEnv noPath("KVX_MSG_PATH", nullptr);
    // The batch takes KVXInstallation's texts for the last two checks; the
    // wizard looks in KVXInstallSMP, which has none, and shows its defaults.
    for (const char* name : {"PRODUCT_LINE", "MARKETING_VERSION"}) {
        ScopedEnv bad(name, "");
        KVXUnicodeString batch, wizard;
        samples::SetInstallerForm(InstallerForm::Batch());
        EXPECT_FALSE(samples::CheckEnvironment(batch));
        samples::SetInstallerForm(InstallerForm::Wizard());
        EXPECT_FALSE(samples::CheckEnvironment(wizard));
        EXPECT_EQ(batch, "The environment variable " + std::string(name) + " is not set\n");
        // The two wizard defaults differ by one blank before the line end, and the test holds them
        // to it exactly.
        EXPECT_EQ(wizard, std::string(name) + (name == std::string("PRODUCT_LINE") ? " is not set\n" : " is not set \n"));
    }
    // The form outlives the test; without this, later tests would run as the wizard.
    samples::SetInstallerForm(InstallerForm::Batch());
}

TEST(InstallCore, DefaultDestinationNeedsAGALevel) {
    // The level is part of the folder's name, R7 giving R7Samples. Without one there is no default
    // at all, not a folder with a gap in its name.
    InstallCore withLevel(toc("GALEVEL R7\nPACKAGE A kind=9 type=5 units=0 label=\n"));
    EXPECT_EQ(withLevel.DefaultDestination(), "/opt/Vendrolo Orbelane/R7Samples");
    InstallCore without(toc("PACKAGE A kind=9 type=5 units=0 label=\n"));
    EXPECT_EQ(without.DefaultDestination(), "");
}

// Uses sizes beyond 32 bits to catch a narrow sum, and compares the two forms on the same set.
TEST(InstallCore, RequiredSpaceIs64BitWithTheBatchsFatFactor) {
    ScopedEnv keys("KVX_MSG_SHOW_KEYS", "1");
    ScopedEnv noFat("KVX_INS_FAT", nullptr);
    samples::SetInstallerForm(InstallerForm::Batch());
    auto medium = [] {
        return toc("GALEVEL R1\n"
                   "PACKAGE Small kind=9 type=5 units=1 label=\n"
                   "PACKAGE Big kind=9 type=5 units=2 label=\n"
                   "PACKAGE Two kind=9 type=5 units=1 label=\n"
                   "PACKAGE Empty kind=9 type=5 units=0 label=\n"
                   "UNIT s.smp package=Small volume=1 size=1023\n"
                   "UNIT b1.smp package=Big volume=1 size=3221225472\n"
                   "UNIT b2.smp package=Big volume=2 size=2147483648\n"
                   "UNIT t.smp package=Two volume=1 size=2147483648\n");
    };
    InstallCore core(medium());
    KVXUnicodeString message;
    ASSERT_TRUE(core.ComputeRequiredSpace(rows({"Small"}), message));
    // The size is rounded down to whole KB, so 1023 bytes need 0.
    EXPECT_EQ(core.CurrentSelection().requiredKB, 0u);
    ASSERT_TRUE(core.ComputeRequiredSpace(rows({"Big"}), message));
    // 3221225472 + 2147483648 bytes are 5 GiB, that is 5 << 20 KB. The two units lie on different
    // volumes and still count together.
    EXPECT_EQ(core.CurrentSelection().size, 5ull << 30);
    EXPECT_EQ(core.CurrentSelection().requiredKB, 5ull << 20);
    EXPECT_EQ(core.CurrentSelection().unitCount, 2u);
    core.SetOnFat(true);
    ASSERT_TRUE(core.ComputeRequiredSpace(rows({"Two"}), message));
    EXPECT_EQ(core.CurrentSelection().requiredKB, 6ull << 20);  // 3 x 2 GiB, past 32 bits
    // The wizard has no FAT factor.
    samples::SetInstallerForm(InstallerForm::Wizard());
    InstallCore wizard(medium());
    wizard.SetOnFat(true);
    ASSERT_TRUE(wizard.ComputeRequiredSpace(rows({"Two"}), message));
    // The same 2 GiB set with the same FAT setting stays at 2 << 20 KB, where the batch asks for
    // three times as much.
    EXPECT_EQ(wizard.CurrentSelection().requiredKB, 2ull << 20);
    samples::SetInstallerForm(InstallerForm::Batch());

    // An unknown name and a set without units both fail, but with different messages. The unknown
    // name also marks the selection as failed.
    EXPECT_FALSE(core.ComputeRequiredSpace(rows({"Nope"}), message));
    EXPECT_EQ(message, "[ErrRequired]");
    EXPECT_TRUE(core.CurrentSelection().failed);
    EXPECT_FALSE(core.ComputeRequiredSpace(rows({"Empty"}), message));
    EXPECT_EQ(message.substr(0, 15), "[ErrorMediaToc|");
    EXPECT_EQ(KVXINSToc::sGetInfoMsg(), "");
}

// The set needs 10240 bytes, or 10 KB, and the free space is dictated by a variable, so the result
// does not depend on the disk.
TEST(InstallCore, SpaceCheckComparesAndFormatsEachFormsWay) {
    TempDir t;
    ScopedEnv keys("KVX_MSG_SHOW_KEYS", "1");
    ScopedEnv fails("KVX_INS_AVAIL_FAILS", nullptr);
    samples::SetInstallerForm(InstallerForm::Batch());
    InstallCore core(toc("PACKAGE P kind=9 type=5 units=1 label=\nUNIT p.smp package=P volume=1 size=10240\n"));
    core.SetDestination(t.file("d"));
    KVXUnicodeString message;
    ASSERT_TRUE(core.ComputeRequiredSpace(rows({"P"}), message));
    {
        ScopedEnv avail("KVX_INS_AVAIL_KB", "10");
        // Exactly enough is not enough here: 10 KB free for 10 KB needed is refused. With true as
        // the first argument the same figures pass.
        EXPECT_FALSE(core.CheckSpace(false, message));
        // The batch pads the figures with zeros to six digits; the wizard, below, pads them with
        // blanks to ten places.
        EXPECT_EQ(message, "[ErrWndSizeToUnload.Text|000010|000010|" + t.file("d") + "]");
        EXPECT_TRUE(core.CheckSpace(true, message));  // the wizard's Complete choice
    }
    {
        // The value is 2 to the power 33, whose low 32 bits are zero, so a figure cut to 32 bits
        // would read as no space and fail.
        ScopedEnv avail("KVX_INS_AVAIL_KB", "8589934592");  // 8 TiB: past 32 bits
        EXPECT_TRUE(core.CheckSpace(false, message));
        EXPECT_EQ(core.CurrentSelection().availableKB, 8589934592ull);
    }
    samples::SetInstallerForm(InstallerForm::Wizard());
    {
        ScopedEnv avail("KVX_INS_AVAIL_KB", "3");
        EXPECT_FALSE(core.CheckSpace(false, message));
        EXPECT_EQ(message, "[ErrWndSizeToUnload.Text|         3|        10|" + t.file("d") + "]");
        // A failed query: the wizard takes 0 KiB, the batch fails.
        ScopedEnv fail("KVX_INS_AVAIL_FAILS", "1000000");
        // Even the looser check refuses 0 KB for 10 KB needed, so true is not a way round the
        // space check.
        EXPECT_FALSE(core.CheckSpace(true, message));
        EXPECT_EQ(core.CurrentSelection().availableKB, 0u);
    }
    samples::SetInstallerForm(InstallerForm::Batch());
    // The format is written for an int, yet a count beyond 32 bits must come out whole.
    EXPECT_EQ(samples::FormatCount("%.6d", 5000000000ull), "5000000000");
    EXPECT_EQ(samples::FormatCount("%10d", 42), "        42");
}

// Follows one core through volumes 1, 2 and 3. The steps depend on each other, since finding a
// volume changes the start and source folders in the shared context.
TEST(InstallCore, SelectMediaSwitchesToASiblingVolumeOrAsks) {
    SampleMedium m;
    MediumEnv env(m);
    samples::SetInstallerForm(InstallerForm::Batch());
    KVXUnicodeString message;
    ASSERT_TRUE(samples::CheckEnvironment(message));
    InstallCore core(toc(SampleMedium::kToc));
    EXPECT_EQ(core.VolumeLetter(), '1');
    EXPECT_TRUE(core.SelectMedia("b1.smp", '1', message));
    // Volume 2 lies in a folder beside the first, so it is found without a question and both
    // folders of the context move there.
    ASSERT_TRUE(core.SelectMedia("b2.smp", '2', message)) << message;
    EXPECT_EQ(samples::Context().startDir, m.file("m/2"));
    EXPECT_EQ(samples::Context().srcDir, m.file("m/2/smp"));
    EXPECT_EQ(core.VolumeLetter(), '2');
    // Volume 3 exists nowhere: the batch fails, a prompt that gives up fails
    // without a text, and a prompt after which the volume is there goes on.
    EXPECT_FALSE(core.SelectMedia("c.smp", '3', message));
    EXPECT_EQ(message, "[ErrWndBadCopy]");
    int asked = 0;
    EXPECT_FALSE(core.SelectMedia("c.smp", '3', message, [&](char letter) {
        EXPECT_EQ(letter, '3');
        // The prompt says twice that the volume is in place, which it is not, and gives up the
        // third time. The core must look again after each yes and not take the prompt's word.
        return ++asked < 3;
    }));
    EXPECT_EQ(asked, 3);
    // The empty text is how a caller tells giving up from a real failure; the wizard's transfer
    // relies on it.
    EXPECT_EQ(message, "");
    EXPECT_TRUE(core.SelectMedia("c.smp", '3', message, [&](char) {
        // The marker goes into m/2 because that has been the start folder since the switch to
        // volume 2, as if the disc in that drive had been changed.
        m.dir().write("m/2/3.txt", "volume 3 in the drive\n");
        return true;
    }));
    EXPECT_EQ(core.VolumeLetter(), '3');
    samples::SetInstallerForm(InstallerForm::Wizard());
    InstallCore wizard(toc(SampleMedium::kToc));
    // A wizard core starts at 0, not at 1 like the batch's.
    EXPECT_EQ(wizard.VolumeLetter(), '0');
    samples::SetInstallerForm(InstallerForm::Batch());
}

// Writes PRESENT in two steps, reads it back as an install table, then makes the replacement fail
// and looks for leftovers.
TEST(InstallCore, PresentIsReplacedWholeOrLeftAsItWas) {
    SampleMedium m;
    MediumEnv env(m);
    samples::SetInstallerForm(InstallerForm::Batch());
    KVXUnicodeString message;
    ASSERT_TRUE(samples::CheckEnvironment(message));
    InstallCore core(toc(SampleMedium::kToc));
    core.SetDestination(m.file("dest"));
    ASSERT_TRUE(core.CreateDestination(message)) << message;
    ASSERT_TRUE(core.ComputeRequiredSpace(rows({"Beta", "Gamma"}), message));
    // Units 0 and 1 belong to Beta and unit 2 to Gamma; the calls below use these numbers.
    ASSERT_EQ(core.CurrentSelection().unitCount, 3u);
    ASSERT_TRUE(core.UpdatePresentFile(0, message)) << message;
    ::chmod(core.PresentPath().c_str(), 0640);
    // Unit 1 is left out on purpose, so that Beta is only half recorded.
    ASSERT_TRUE(core.UpdatePresentFile(2, message)) << message;
    std::string present = testing_support::read_file(core.PresentPath());
    // The blank in Beta's label is written as %20. Beta's line still says units=2 although one
    // unit follows, and that is how a half installed set can be recognised.
    EXPECT_EQ(present,
              "GALEVEL R1\nPACKAGE Beta kind=9 type=5 units=2 label=Two%20volumes\nUNIT b1.smp package=Beta volume=1 size=10\n"
              "GALEVEL R1\nPACKAGE Gamma kind=9 type=5 units=1 label=Third\nUNIT gamma.smp package=Gamma volume=1 size=5\n");
    struct stat st {};
    ASSERT_EQ(::stat(core.PresentPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the mode is kept
    std::unique_ptr<KVXINSInstToc> inst;
    std::string error;
    ASSERT_EQ(InitInstallToc(core.PresentPath(), inst, error), 0) << error;
    // IsInstalled answers 0 for a complete set and -1 for one that is not, so its result must not
    // be read as a truth value.
    EXPECT_EQ(inst->IsInstalled("Gamma", KVXINSTypeSamples), 0);
    EXPECT_EQ(inst->IsInstalled("Beta", KVXINSTypeSamples), -1);  // half of it

    // A control folder that cannot be written: refused, PRESENT unchanged,
    // nothing left behind.
    fs::remove(core.PresentPath());
    // A folder in the place of PRESENT makes the replacement fail whoever runs the test; taking
    // away write permission would not stop root.
    fs::create_directory(core.PresentPath());
    EXPECT_FALSE(core.UpdatePresentFile(1, message));
    EXPECT_EQ(message, "[ErrWndOpenPresent.Text|" + core.PresentPath() + "|" + std::strerror(EISDIR) + "]");
    // The one entry is the folder just made, so no temporary file may remain after the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(core.ControlDir()), fs::directory_iterator()), 1);
}

TEST(InstallCore, CreateDestinationReportsTheFolderAndTheSystemsText) {
    TempDir t;
    ScopedEnv keys("KVX_MSG_SHOW_KEYS", "1");
    // A plain file stands where a parent folder is needed, which gives ENOTDIR whatever the rights
    // of the user.
    t.write("file", "x");
    InstallCore core(toc("PACKAGE P kind=9 type=5 units=0 label=\n"));
    core.SetDestination(t.file("file/d"));
    KVXUnicodeString message;
    EXPECT_FALSE(core.CreateDestination(message));
    EXPECT_EQ(message, "[ErrWndCreateDir.Text|" + t.file("file/d") + "|" + std::strerror(ENOTDIR) + "]");
}

// Takes one destination through its states, from absent to installed to unreadable, and checks
// which sets are still offered.
TEST(InstallCore, CandidatesLeaveOutWholeInstalledSets) {
    SampleMedium m;
    MediumEnv env(m);
    samples::SetInstallerForm(InstallerForm::Batch());
    InstallCore core(toc(SampleMedium::kToc));
    core.SetDestination(m.file("dest"));
    KVXUnicodeString message;
    EXPECT_EQ(core.CheckDestination(true, message), samples::DestinationState::Absent);
    // Writing the file also makes the folder. Empty therefore means a folder without a PRESENT
    // file, not one without files.
    m.dir().write("dest/x", "");
    EXPECT_EQ(core.CheckDestination(true, message), samples::DestinationState::Empty);
    EXPECT_EQ(core.CollectCandidates().size(), 3u);
    // Alpha is recorded whole and Beta with one of its two units, so Alpha drops out of the
    // candidates and Beta stays with Gamma.
    m.dir().write("dest/control/PRESENT",
                  "GALEVEL R1\nPACKAGE Alpha kind=9 type=5 units=1 label=x\nUNIT alpha.smp package=Alpha volume=1 size=1\n"
                  "GALEVEL R1\nPACKAGE Beta kind=9 type=5 units=2 label=x\nUNIT b1.smp package=Beta volume=1 size=1\n");
    bool read = false;
    // The callback runs when an installation is found; the batch uses it for its warning about
    // -newdir.
    EXPECT_EQ(core.CheckDestination(false, message, [&] { read = true; }), samples::DestinationState::Installed);
    EXPECT_TRUE(read);
    auto candidates = core.CollectCandidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(KVXINSRowName(candidates[0].name), "Beta");
    EXPECT_EQ(candidates[0].label, "Two volumes");
    EXPECT_EQ(KVXINSRowName(candidates[1].name), "Gamma");
    // A readable PRESENT of another level than the medium's R1 is refused, as is one that does not
    // parse. In the second case the message gives the file and the line.
    m.dir().write("dest/control/PRESENT", "GALEVEL R0\n");
    EXPECT_EQ(core.CheckDestination(false, message), samples::DestinationState::Failed);
    m.dir().write("dest/control/PRESENT", "GARBAGE\n");
    EXPECT_EQ(core.CheckDestination(false, message), samples::DestinationState::Failed);
    EXPECT_NE(message.find("PRESENT:1:"), std::string::npos);
    // A relative destination fails the check, even when no PRESENT file is involved.
    core.SetDestination("relative");
    EXPECT_EQ(core.CheckDestination(true, message), samples::DestinationState::Failed);
}

}  // namespace
