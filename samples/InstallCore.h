// The installation core of the sample installers: the installation context
// and log, and the steps from the destination check to the record of the
// installed units. Both installers (the batch command and the wizard) use
// it; where they differ, the difference is a field of InstallerForm.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KVXUnicodeString.h"
#include "KitInstUtil.h"
#include "TocMedia.h"
#include "UniqueFd.h"

namespace samples {

// The catalogues of the installers' messages.
inline constexpr std::string_view CatInstallSMP = "KVXInstallSMP";
inline constexpr std::string_view CatInstallation = "KVXInstallation";
inline constexpr std::string_view CatInstallationSMP = "KVXInstallationSMP";
inline constexpr std::string_view CatInstallaSMP = "KVXInstallaSMP";

// A message of a catalogue with its parameters in order; the default text is
// empty unless one is given.
KVXUnicodeString Message(std::string_view catalogue, std::string_view key,
                         std::initializer_list<KVXUnicodeString> parameters = {}, std::string_view defaultText = {});

// What sets the two installers apart in the shared steps.
struct InstallerForm {
    bool wizard = false;
    // Environment messages carry the wizard's default texts.
    bool environmentDefaults = false;
    // The log: the batch ends ErrOpenLog with endl and a perror, the wizard
    // with flush; the wizard reports failed log writes and writes console
    // lines with endl, the batch echoes when verbose.
    // The destination check: the wizard always checks the syntax and the GA
    // prerequisite and passes two arguments to the emptiness check.
    bool checkPrereqGA = false;
    // The batch triples the size on a FAT destination.
    bool fatFactor = false;
    // "%.6d" (batch) or "%10d" (wizard) in ErrWndSizeToUnload.Text.
    const char* sizeFormat = "%.6d";
    // A failed free-space query fails the check (batch) or counts as 0 KiB.
    bool availFailureFails = true;
    // The first current volume letter.
    char firstVolume = '1';
    // The destination goes to the log before PRESENT is updated.
    bool logDestinationBeforePresent = false;

    static InstallerForm Batch();
    static InstallerForm Wizard();
};

// The installation context, one per process.
struct InstallContext {
    std::string startDir;
    std::string srcDir;
    std::string productLine;
    std::string marketingVersion;
    std::string logPath;
    bool logOpen = false;
    bool verbose = false;
};

// The process's form and context (the form is set once, at the start).
void SetInstallerForm(const InstallerForm& form);
const InstallerForm& Form();
InstallContext& Context();

// Reads STARTDIR, SRCDIR, PRODUCT_LINE and MARKETING_VERSION; false with the
// message of the first failing check.
bool CheckEnvironment(KVXUnicodeString& message);
// Opens kitinst.log in the temporary folder (not in test mode: QRN_ODT_IN and
// QRN_ODT_OUT both set) and writes the opening banner. Never fails the run.
void OpenInstallLog();
// One text to the log and, as the form says, to the console.
void LogMessage(std::string_view text);
// The local time as ctime gives it, without the line end.
std::string TimeStamp();
// The closing banner; closes the log.
void CloseInstallLog();

// The units to copy and their sizes.
struct Selection {
    bool failed = false;        // the size computation failed
    uint64_t size = 0;          // bytes to copy
    uint32_t unitCount = 0;
    std::vector<KVXINSNameRow> unitNames;
    std::vector<char> unitLetters;
    uint64_t requiredKB = 0;
    uint64_t availableKB = 0;
};

// A sample set offered for installation.
struct Candidate {
    KVXINSNameRow name{};
    std::string label;
};

// How CheckDestination found the destination.
enum class DestinationState { Failed, Absent, Empty, Installed };

// Asks the user for a volume that is not found; false to give up.
using VolumePrompt = std::function<bool(char letter)>;

// One run of the core over a medium.
class InstallCore {
public:
    explicit InstallCore(std::unique_ptr<KVXINSMediaToc> media);

    const KVXINSMediaToc* Media() const noexcept { return media_.get(); }
    const KVXINSInstToc* Installed() const noexcept { return installed_.get(); }

    // The destination and its derived paths.
    void SetDestination(std::string destination);
    const std::string& Destination() const noexcept { return destination_; }
    const std::string& ControlDir() const noexcept { return controlDir_; }
    const std::string& PresentPath() const noexcept { return presentPath_; }

    char VolumeLetter() const noexcept { return volumeLetter_; }
    bool OnFat() const noexcept { return onFat_; }
    void SetOnFat(bool onFat) noexcept { onFat_ = onFat; }

    // Base folder/Vendrolo Orbelane/<GA level>Samples, or empty without a GA
    // level.
    std::string DefaultDestination() const;

    // Classifies the destination and, when it holds an installation, reads
    // its installed table and runs the checks. `syntaxCheck` runs the syntax
    // check first; `afterInstalledRead` runs once the table is read.
    DestinationState CheckDestination(bool syntaxCheck, KVXUnicodeString& message,
                                      const std::function<void()>& afterInstalledRead = {});

    // The media's sample sets that are not installed, in list order.
    std::vector<Candidate> CollectCandidates() const;
    // All the media's sample sets.
    std::vector<Candidate> ListSampleSets() const;
    bool IsInstalled(std::string_view name) const;

    // The units and sizes of the chosen sets; false with `message`.
    bool ComputeRequiredSpace(const std::vector<KVXINSNameRow>& names, KVXUnicodeString& message);
    // Whether the destination has room; `inclusive` accepts required ==
    // available (the wizard's Complete choice).
    bool CheckSpace(bool inclusive, KVXUnicodeString& message);
    // Takes the installation's lock for the destination, held until the core
    // goes or another destination is locked: two installations into one
    // destination never run at once (each would read PRESENT before the
    // other wrote it, and record the same sets twice). The lock is on the
    // destination's parent folder, the same file whether or not the
    // destination exists yet (on its nearest existing ancestor while the
    // parent does not exist; nothing is made here). When another
    // installation holds it: with `waiting` given, it is called once and the
    // lock is waited for; without, false with `message` naming the other
    // installation.
    bool LockDestination(KVXUnicodeString& message, const std::function<void()>& waiting = {});
    // Creates the destination and its control folder.
    bool CreateDestination(KVXUnicodeString& message);
    // Points the folders at the volume of a unit; `prompt` (empty: none)
    // asks for a missing volume.
    bool SelectMedia(std::string_view unitName, char letter, KVXUnicodeString& message,
                     const VolumePrompt& prompt = {});
    // The batch's progress line of unit i (and MsgUnloadSMP when verbose).
    void LogUnitProgress(uint32_t i) const;
    // Copies unit i; its output goes to the log.
    bool UnloadSampleSet(uint32_t i, KVXUnicodeString& message);
    // Records unit i in PRESENT.
    bool UpdatePresentFile(uint32_t i, KVXUnicodeString& message);

    Selection& CurrentSelection() noexcept { return selection_; }
    const Selection& CurrentSelection() const noexcept { return selection_; }

    // Progress of each copy (empty: none).
    void SetCopyProgress(KVXInsProgress progress) { progress_ = std::move(progress); }

private:
    std::unique_ptr<KVXINSMediaToc> media_;
    std::unique_ptr<KVXINSInstToc> installed_;
    std::string destination_;
    std::string controlDir_;
    std::string presentPath_;
    char volumeLetter_;
    bool onFat_ = false;
    Selection selection_;
    KVXInsProgress progress_;
    bool TakeLock(const std::string& folder, KVXUnicodeString& message, const std::function<void()>& waiting);
    std::vector<std::unique_ptr<base::UniqueFd>> locks_;
    std::string lockedDestination_;
    std::string lockedFolder_;  // the nearest of the folders locked
    bool waitSaid_ = false;
};

// "%d"-style formatting of a 64-bit count with a printf width or precision
// ("%.6d", "%10d", "%d").
std::string FormatCount(const char* format, uint64_t value);

// The last path component of a folder (after its last "/"), the whole text
// when it has none.
std::string LastComponent(std::string_view folder);

}  // namespace samples
