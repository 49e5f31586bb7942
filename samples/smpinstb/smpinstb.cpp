// smpinstb: the batch sample installer.
//
//   smpinstb [-u dir] [-h] [-v] [-all] [-l refs] [-list] [-newdir]
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "InstallCore.h"
#include "StandardOutput.h"

using samples::CatInstallaSMP;
using samples::CatInstallation;
using samples::CatInstallationSMP;
using samples::CatInstallSMP;
using samples::Context;
using samples::LogMessage;
using samples::Message;

namespace {

// The unit line under the progress lines on a terminal: rewritten in place
// at most four times a second, shown at the unit's start and end, cleared
// before the next text.
class TerminalProgress {
public:
    // TransferSampleSets sets the name before each unit; it stays in use until the next call.
    void SetUnit(std::string unit) { unit_ = std::move(unit); }
    // Called during a copy with the bytes so far. The first call of a unit is shown at once
    // because shown_ is false then, and the last because done is true; those between wait for the
    // interval.
    void operator()(uint64_t copied, uint64_t total, bool done) {
        auto now = std::chrono::steady_clock::now();
        if (!done && shown_ && now - last_ < std::chrono::milliseconds(250)) return;
        std::string line = "  " + unit_ + ": " + std::to_string(copied) + " of " + std::to_string(total);
        // Blanks cover what a longer line left behind: after a line of 40 characters, one of 37
        // gets 3 blanks.
        std::string pad = line.size() < width_ ? std::string(width_ - line.size(), ' ') : std::string();
        std::cout << "\r" << line << pad << std::flush;
        width_ = std::max(width_, line.size());
        last_ = now;
        shown_ = true;
        if (done) {
            // Wipes the line and goes back to the first column, so that the next text starts
            // clean. Resetting the width stops a long name from padding the following units.
            std::cout << "\r" << std::string(width_, ' ') << "\r" << std::flush;
            shown_ = false;
            width_ = 0;
        }
    }

private:
    std::string unit_;
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
    size_t width_ = 0;
};

// One batch run: the options, the sets chosen and the core that does the work. ParseOptions comes
// first, as it fills the flags and the destination; Unload then takes the run through selection,
// space and transfer.
class SmpInstaller {
public:
    // Takes over the media table of contents. The default destination is set here and stands
    // unless -u gives another; it is empty when the medium names no GALEVEL.
    explicit SmpInstaller(std::unique_ptr<KVXINSMediaToc> media) : core(std::move(media)) {
        destination = core.DefaultDestination();
        core.SetDestination(destination);
    }

    bool unloadGiven = false;
    bool help = false;
    bool verbose = false;
    bool all = false;
    bool listGiven = false;
    bool listSamples = false;
    // Lets Unload create a destination that does not exist. For one that does exist it brings
    // warnings, not a failure.
    bool newDir = false;
    // Every sample set asked for is installed already.
    bool nothingLeft = false;
    // The core has its own copy, so a change here must be followed by SetDestination.
    std::string destination;
    // The raw value of -l, which may hold several names separated by blanks or tabs;
    // SelectSampleSets splits it.
    std::string references;
    std::vector<KVXINSNameRow> candidates;
    samples::InstallCore core;
    TerminalProgress progress;

    // Returns 0 to go on, 1 for the help, 2 for the list and -1 for bad options, with the reasons
    // in errorText.
    int ParseOptions(int argc, char** argv, KVXUnicodeString& errorText, bool& verboseOut);
    void PrintHelp() const;
    void ListSamples() const;
    void PrintSpaceSummary() const;
    // Returns 0 when the units asked for have been copied and recorded, otherwise -1 with the
    // reason in errorText.
    int Unload(KVXUnicodeString& errorText);
    int SelectSampleSets(KVXUnicodeString& errorText);
    int TransferSampleSets(KVXUnicodeString& errorText);
};

// The error text of the run.
KVXUnicodeString g_errorText;
// EndInstallation destroys this object, so a reference to it must not be used after that call. The
// error text is kept outside it for the same reason: it is passed by reference to the very call
// that destroys the installer.
std::unique_ptr<SmpInstaller> g_installer;

// `closing` is the failure's last line: BatchFailed, or BatchNothingInstalled
// when every set asked for was installed already.
void EndInstallation(bool success, const KVXUnicodeString& message, const char* closing = "BatchFailed") {
    // The log takes the message in both cases. On failure the standard error stream gets the
    // closing line with the path of the log, and also the message itself unless the run is
    // verbose.
    LogMessage(message);
    if (!success) {
        if (!Context().verbose) std::cerr << message << std::flush << std::endl;
        std::cerr << Message(CatInstallSMP, closing, {KVXUnicodeString(Context().logPath)}) << std::flush
                  << std::endl;
    }
    samples::CloseInstallLog();
    g_installer.reset();
}

// A text shorter than the prefix gives a shorter substr and so compares unequal; no length test is
// needed.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads the arguments against a table that ties a name to a flag and, for -u and -l, to a place
// for the value. It goes through them to the end, adding a text for each fault, so that one run
// reports them together.
int SmpInstaller::ParseOptions(int argc, char** argv, KVXUnicodeString& errorText, bool& verboseOut) {
    struct Option {
        const char* name;
        bool SmpInstaller::*flag;
        std::string* value;
    };
    std::string unloadValue;
    bool unloadValueTaken = false;
    const Option table[] = {
        {"-u", &SmpInstaller::unloadGiven, &unloadValue},
        {"-h", &SmpInstaller::help, nullptr},
        {"-v", &SmpInstaller::verbose, nullptr},
        {"-all", &SmpInstaller::all, nullptr},
        {"-l", &SmpInstaller::listGiven, &references},
        {"-list", &SmpInstaller::listSamples, nullptr},
        {"-newdir", &SmpInstaller::newDir, nullptr},
    };
    // Set before anything is known to be wrong, as the heading to which the faults are added.
    // After a good reading it still holds this text, so the result, not errorText, tells success.
    errorText = Message(CatInstallSMP, "ErrorBatchBadOptions.Text");
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        const Option* found = nullptr;
        for (const auto& o : table)
            if (arg == o.name) {
                found = &o;
                break;
            }
        if (!found) {
            errorText += Message(CatInstallSMP, "ErrorBadOption", {KVXUnicodeString(arg)});
            result = -1;
            continue;
        }
        // Set even if the value is refused below, so that a bad -l is not reported a second time
        // as a missing option.
        this->*(found->flag) = true;
        if (!found->value) continue;
        // The next argument is the value, and is taken in any case.
        bool has = i + 1 < argc;
        // In "-l -all" the word -all is used up as the value and refused: it brings an error and
        // does not switch on the option.
        std::string next = has ? argv[++i] : std::string();
        if (has && !starts_with(next, "-") && !starts_with(next, "pbsu")) {
            *found->value = next;
            // The address tells -u from -l. Only an accepted value may replace the default
            // destination further down.
            if (found->value == &unloadValue) unloadValueTaken = true;
        } else {
            errorText += Message(CatInstallation, "ErrorBatchNotValidOption2.Text",
                                 {KVXUnicodeString(found->name), KVXUnicodeString(next)});
            result = -1;
        }
    }
    if (help) return 1;
    // Comes before the result is looked at, so -list together with an unknown option still gives
    // the list.
    if (listSamples) return 2;

    LogMessage(" -------------------- \n Samples Installation \n -------------------- \n\n");
    for (int i = 0; i < argc; ++i) LogMessage(std::string(argv[i]) + " ");
    LogMessage("\n\n");

    // verboseOut is the context's own flag, passed by run. It is raised here but not cleared, so a
    // value set beforehand stays.
    if (verbose) verboseOut = true;
    // The sets must be named in some way. When they are not, the syntax of the -u folder is not
    // checked, as the run fails already.
    if (!all && !listGiven) {
        errorText += Message(CatInstallSMP, "ErrorBatchMissOption.Text");
        result = -1;
    } else if (unloadGiven && unloadValueTaken) {
        std::string message;
        if (KVXInsCheckSyntaxDir(unloadValue, message) == -1) {
            errorText += Message(CatInstallSMP, "ErrorBatchOptionAndDir.Text", {KVXUnicodeString("-u")});
            errorText += message;
            result = -1;
        } else {
            destination = unloadValue;
        }
    }
    core.SetDestination(destination);
    return result;
}

// Stands outside the class because run shows the help before there is a medium or an installer.
void PrintHelpText() {
    KVXUnicodeString text;
    for (const char* key : {"Help.Usage", "Help.CommandLine", "Help.Unload", "HelpNewDir", "HelpList", "HelpAll",
                            "HelpL", "Help.v", "Help.Help"})
        text += Message(CatInstallSMP, key);
    std::cout << text << std::flush << std::endl;
}

void SmpInstaller::PrintHelp() const { PrintHelpText(); }

// -h (or --help) among the arguments, as the option reading finds it (the argument after
// -u or -l is their value, whatever it is).
bool HelpAsked(int argc, char** argv) {
    // Steps over values just as ParseOptions does: in "-l -h" the -h is the value of -l, so the
    // answer is false and the option reading reports it.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") return true;
        if (arg == "-u" || arg == "-l") ++i;
    }
    return false;
}

void SmpInstaller::ListSamples() const {
    const auto& ctx = Context();
    std::cout << Message(CatInstallSMP, "MsgSamples",
                         {KVXUnicodeString(ctx.productLine), KVXUnicodeString(ctx.marketingVersion)}, "Samples :")
              << std::flush << std::endl;
    for (const auto& c : core.ListSampleSets())
        std::cout << KVXINSRowName(c.name) << " - " << c.label << std::flush << std::endl;
}

// Reads the figures that SelectSampleSets left in the core's selection, so it must come after it.
// The log gets them in any case, the standard output only when verbose.
void SmpInstaller::PrintSpaceSummary() const {
    const auto& s = core.CurrentSelection();
    std::string required = samples::FormatCount("%d", s.requiredKB);
    std::string available = samples::FormatCount("%d", s.availableKB);
    LogMessage("Destination directory : " + destination + "\n");
    LogMessage("Required space :" + required + " KB\n");
    LogMessage("Available space :" + available + " KB\n");
    if (Context().verbose) {
        std::cout << Message(CatInstallationSMP, "UnloadDir", {KVXUnicodeString(destination)},
                             "Destination directory : %s\n")
                  << std::flush;
        std::cout << Message(CatInstallationSMP, "Required", {KVXUnicodeString(required)}) << std::flush;
        std::cout << Message(CatInstallationSMP, "Available", {KVXUnicodeString(available)}, "Available space :%s KB\n")
                  << std::flush;
    }
}

// The order matters: lock, look at the destination, choose the sets and check the space, create
// the folder, then copy. A request refused for its sets or its space does not get as far as
// creating the destination.
int SmpInstaller::Unload(KVXUnicodeString& errorText) {
    KVXUnicodeString message;
    // Held to the end: what PRESENT says is read and written by this run alone.
    if (!core.LockDestination(message, [&] {
            // Tells the person why nothing moves when another run holds the destination.
            const KVXUnicodeString wait = Message(CatInstallSMP, "MsgWaitInstallation", {KVXUnicodeString(destination)});
            LogMessage(wait + "\n");
            std::cerr << wait << std::flush << std::endl;
        })) {
        errorText = message;
        return -1;
    }
    auto state = core.CheckDestination(false, message, [&] {
        if (!newDir) return;
        errorText = Message(CatInstallation, "ErrorNewdirIgnored", {KVXUnicodeString(destination)});
        LogMessage(errorText);
        std::cerr << errorText << std::flush << std::endl;
    });
    if (state == samples::DestinationState::Failed) {
        errorText = message;
        return -1;
    }
    // An existing folder without a PRESENT file counts as existing too, not just one with samples
    // in it.
    bool existed = state != samples::DestinationState::Absent;
    if (!existed && !newDir) {
        errorText = Message(CatInstallSMP, "ErrorBatchDirUnloadNotExist.Text", {KVXUnicodeString(destination)});
        return -1;
    }
    // Must precede the space summary and the transfer, which both work from the selection made
    // here.
    if (SelectSampleSets(errorText) == -1) return -1;
    if (newDir && existed) {
        KVXUnicodeString warning = Message(CatInstallSMP, "ErrorBatchnewdirUseless.Text", {KVXUnicodeString(destination)});
        LogMessage(warning);
        std::cerr << warning << std::flush << std::endl;
    }
    if (!core.CreateDestination(message)) {
        errorText = message;
        return -1;
    }
    PrintSpaceSummary();
    return TransferSampleSets(errorText);
}

// Turns -all or the names of -l into candidates and has the core compute and check their space.
// Returns -1 if a name is unknown, if nothing is left to install or if the space is too small.
int SmpInstaller::SelectSampleSets(KVXUnicodeString& errorText) {
    auto listed = core.ListSampleSets();
    candidates.clear();
    if (all) {
        for (const auto& c : listed)
            if (!core.IsInstalled(KVXINSRowName(c.name))) candidates.push_back(c.name);
    } else {
        bool notFound = false;
        size_t pos = 0;
        while (pos < references.size()) {
            // For " Alpha", a tab and "Beta", the first turn finds start 1 and end 6; the second
            // finds start 7 and no end, takes the rest and sets pos to the size, 11, which ends
            // the loop.
            size_t start = references.find_first_not_of(" \t", pos);
            if (start == std::string::npos) break;
            size_t end = references.find_first_of(" \t", start);
            std::string ref = references.substr(start, end == std::string::npos ? std::string::npos : end - start);
            pos = end == std::string::npos ? references.size() : end;
            const samples::Candidate* match = nullptr;
            for (const auto& c : listed)
                if (KVXINSRowName(c.name) == ref) match = &c;
            if (!match) {
                errorText = Message(CatInstallSMP, "ErrorBatchReferenceNotExist.Text", {KVXUnicodeString(ref)});
                notFound = true;
            } else if (core.IsInstalled(ref)) {
                // Not a failure by itself: the set is left out and the others go on. It matters
                // only if no candidate remains.
                errorText = Message(CatInstallSMP, "ErrorBatchReferenceAlreadyUnload.Text", {KVXUnicodeString(ref)});
            } else {
                candidates.push_back(match->name);
            }
        }
        // One unknown name refuses the whole request, even if the other names are good, so nothing
        // is copied for a mistyped list.
        if (notFound) {
            errorText += Message(CatInstallSMP, "ErrorBatchReferenceNotExistHelp.Text");
            return -1;
        }
    }
    if (candidates.empty()) {
        // Makes run close with the line for nothing installed in place of the one for a failed
        // batch.
        nothingLeft = true;
        errorText = Message(CatInstallaSMP, "ErrorBatchNothingToUnload.Text", {KVXUnicodeString(core.Destination())});
        return -1;
    }
    KVXUnicodeString message;
    // The space must be computed first, as CheckSpace compares what that call put in the
    // selection; if it fails, the check is not made.
    if (!core.ComputeRequiredSpace(candidates, message) || !core.CheckSpace(false, message)) {
        errorText = message;
        return -1;
    }
    return 0;
}

// Copies the selected units in order and stops at the first failure. Units finished before it stay
// copied and recorded in PRESENT, since the file is brought up to date after every unit.
int SmpInstaller::TransferSampleSets(KVXUnicodeString& errorText) {
    auto& s = core.CurrentSelection();
    // The progress line is rewritten with carriage returns, which would only clutter a file or a
    // pipe.
    bool terminal = Context().verbose && ::isatty(STDOUT_FILENO) == 1;
    // The callback uses this object, which also owns the core that holds it, so it needs no
    // removal at the end as the wizard's does.
    if (terminal) core.SetCopyProgress([this](uint64_t c, uint64_t t, bool d) { progress(c, t, d); });
    KVXUnicodeString message;
    for (uint32_t i = 0; i < s.unitCount; ++i) {
        std::string name(KVXINSRowName(s.unitNames[i]));
        progress.SetUnit(name);
        // No prompt is passed, so a volume that cannot be found fails the run instead of asking
        // for it.
        if (!core.SelectMedia(name, s.unitLetters[i], message)) {
            errorText = message;
            return -1;
        }
        core.LogUnitProgress(i);
        // PRESENT is touched only if the unit was copied; both failures leave their text in
        // message.
        if (!core.UnloadSampleSet(i, message) || !core.UpdatePresentFile(i, message)) {
            errorText = message;
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Runs the stages in the order they depend on each other: log, rights, environment, medium,
// options, transfer. A stage that fails gives its own exit code, so a calling script can tell a
// bad option (5) from a failed transfer (8).
static int run(int argc, char** argv) {
    samples::SetInstallerForm(samples::InstallerForm::Batch());
    // The help needs nothing of the installation: it is shown whoever runs
    // it and whatever the environment holds.
    if (HelpAsked(argc, argv)) {
        PrintHelpText();
        return 0;
    }
    // Must precede the first EndInstallation, which writes to the log and closes it.
    samples::OpenInstallLog();
    if (!KVXInsIsRoot()) {
        EndInstallation(false, Message(CatInstallSMP, "NotAdministratorBatch"));
        return 1;
    }
    KVXUnicodeString message;
    if (!samples::CheckEnvironment(message)) {
        EndInstallation(false, message);
        return 2;
    }
    std::unique_ptr<KVXINSMediaToc> media;
    std::string tocMessage;
    // The folder comes from the context that CheckEnvironment has just filled, so the two cannot
    // change places.
    if (InitMediaToc(Context().srcDir + "/TOC", media, tocMessage) == -1) {
        EndInstallation(false, KVXUnicodeString(tocMessage + "\n"));
        return 3;
    }
    // The reading can also return without an error and without a table; the installer needs one.
    if (!media) {
        EndInstallation(false, KVXUnicodeString("Bad media TOC"));
        return 3;
    }
    if (KVXInsCheckMediaSMP(media.get(), tocMessage) == -1) {
        EndInstallation(false, KVXUnicodeString(tocMessage));
        return 4;
    }
    try {
        g_installer = std::make_unique<SmpInstaller>(std::move(media));
    } catch (const std::bad_alloc&) {
        return 9;
    }
    SmpInstaller& installer = *g_installer;
    // Passing the context's flag lets -v take effect for the messages that follow.
    switch (installer.ParseOptions(argc, argv, g_errorText, Context().verbose)) {
    case -1:
        installer.PrintHelp();
        EndInstallation(false, g_errorText);
        return 5;
    case 1:
        installer.PrintHelp();
        EndInstallation(true, KVXUnicodeString());
        return 0;
    case 2:
        installer.ListSamples();
        EndInstallation(true, KVXUnicodeString());
        return 0;
    default:
        break;
    }
    if (installer.Unload(g_errorText) == -1) {
        // nothingLeft is read while the arguments are made up, before the call destroys the
        // installer; reading it afterwards would use a dead object.
        EndInstallation(false, g_errorText, installer.nothingLeft ? "BatchNothingInstalled" : "BatchFailed");
        return 8;
    }
    EndInstallation(true, KVXUnicodeString());
    return 0;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 8); }
