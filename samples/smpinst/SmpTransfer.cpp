// The transfer behind the Resume page: the Transfer window, the media
// prompt, the progress and the interrupt.
#include "SmpInst.h"

#include <chrono>
#include <cstring>

#include "KVXSystem.h"

namespace smpinst {

using samples::LogMessage;
using samples::Message;

namespace {

constexpr uint32_t kTransferStyle = 788992;
constexpr uint32_t kPercentStyle = 0x80000;
constexpr uint32_t kInformationStyle = 0xc000;
constexpr uint32_t kInformationLabelStyle = 0x80000;
constexpr uint32_t kMediaNotifyStyle = 0x100000;
// After the last unit the indicator stays short of 95, because the window is given one step more
// than there are units: with 3 units it has 4 steps and shows 23, 47 and 71 after them.
constexpr int kPercentOfWhole = 95;

// The display is brought up to date inside a copy at most this often.
constexpr auto kPumpInterval = std::chrono::milliseconds(40);

}  // namespace

// One state for the process, shared by the window's callbacks and the copy loop. TransferSamples
// resets it by assignment, so a reference taken earlier goes on seeing the current run.
TransferState& Transfer() {
    static TransferState state;
    return state;
}

// ---- the Transfer window ---------------------------------------------------

TransferWindow::TransferWindow(KVXDlgWindow* parent, int totalSteps)
    : KVXDlgDialog(parent, "Transfer", kTransferStyle), totalSteps_(totalSteps > 0 ? totalSteps : 1) {
    for (int i = 1; i <= 3; ++i) labels_.push_back(std::make_unique<KVXDlgLabel>(this, "Label" + std::to_string(i)));
    percent_ = std::make_unique<KVXDlgLabel>(this, "_LabelPourcent", kPercentStyle);
    percent_->SetTitle(KVXUnicodeString("0 %"));
    progress_ = std::make_unique<KVXDlgProgress>(this, "ProgressIndicator");
    progress_->SetRange(0, 100);
    progress_->SetStep(1);
    progress_->SetPosition(0);
    // Cancel and the close box take the same path: they ask for an interrupt and do not close the
    // window themselves. EndOfTransfer does that.
    SetCANCELCallback([this] { OnInterrupt(); });
    SetCloseCallback([this] { OnInterrupt(); });
}

// Takes down the information window, whose parent is this one, before the other members go.
TransferWindow::~TransferWindow() { DropInformation(); }

// Moves the indicator and its label on by whole units and redraws at once. The position is worked
// out afresh from the steps done, so rounding does not add up over a long run.
void TransferWindow::StepProgress(int steps) {
    doneSteps_ += steps;
    // The product is taken in 64 bits before the division, which drops the fraction: 1 step of 4
    // gives 95 / 4 = 23. The constructor keeps totalSteps_ at 1 or more, so the divisor is not
    // zero.
    int percent = static_cast<int>(static_cast<int64_t>(doneSteps_) * kPercentOfWhole / totalSteps_);
    progress_->SetPosition(percent);
    char text[32];
    std::snprintf(text, sizeof text, "%d %%", percent);
    percent_->SetTitle(KVXUnicodeString(text));
    Application().UpdateDisplay();
}

// Moves the indicator inside the unit being copied. It leaves doneSteps_ and the percent label
// alone and does not redraw; the copy callback in TransferSamples decides when to do that.
void TransferWindow::UnitProgress(uint64_t copied, uint64_t total) {
    // An empty unit has no share to compute, and the division below would be by zero.
    if (total == 0) return;
    if (copied > total) copied = total;
    // Within [done, done + 1) steps of the whole, never past the next step's
    // position, so the indicator never goes back.
    long double share = static_cast<long double>(copied) / static_cast<long double>(total);
    // With 1 step of 4 done and half of the next unit copied, this is 1.5 * 95 / 4 = 35, between
    // the 23 and 47 of the whole steps.
    int position = static_cast<int>((static_cast<long double>(doneSteps_) + share) * kPercentOfWhole / totalSteps_);
    int next = static_cast<int>(static_cast<int64_t>(doneSteps_ + 1) * kPercentOfWhole / totalSteps_);
    if (position > next) position = next;
    // A lower or equal position is dropped, which also saves needless calls when many small blocks
    // give the same percent.
    if (position > progress_->GetPosition()) progress_->SetPosition(position);
}

// Asks for the stop and returns; the copy is not cut short here. The loop in TransferSamples reads
// the flag after the current unit has been copied and recorded in PRESENT.
void TransferWindow::OnInterrupt() {
    SetCANCELSensitivity(KVXDlgInsensitive);
    // Closing the window comes here too and is not held back by the insensitive Cancel button, so
    // a second call must reuse the information window.
    if (!information_) {
        information_ = std::make_unique<KVXDlgDialog>(this, "InformationWindow", kInformationStyle);
        informationLabel_ = std::make_unique<KVXDlgLabel>(information_.get(), "ErrWndInterruptButton",
                                                          kInformationLabelStyle);
    }
    information_->SetVisibility(KVXDlgShown);
    Transfer().interrupted = true;
    LogMessage("\nInterrupted process...\n");
}

// May be called again after it has done its work: EndOfTransfer calls it, and then the destructor
// does. The label is released before the dialog it was built on.
void TransferWindow::DropInformation() {
    if (!information_) return;
    information_->SetVisibility(KVXDlgHidden);
    informationLabel_.reset();
    information_.reset();
}

// ---- the transfer ----------------------------------------------------------

ResumePage::~ResumePage() = default;

// Logs the destination, the space figures and the unit names before any copying. destination_ must
// be set by then, and the figures come from the owner, not from the selection passed in.
void ResumePage::LogTransferSummary(const samples::Selection& selection) {
    LogMessage("Destination directory:\n");
    LogMessage(destination_);
    LogMessage("\n");
    LogMessage("Available space :" + FormatSigned("%d", owner_->GetAvailableSpace()) + " Kb\n");
    LogMessage("Required space  :" + FormatSigned("%d", owner_->GetRequiredSpace()) + " Kb\n");
    std::string list = "Number of CAF " + std::to_string(selection.unitCount) + "\nList of CAF : \n";
    for (uint32_t i = 0; i < selection.unitCount; ++i) list += " " + std::string(KVXINSRowName(selection.unitNames[i]));
    LogMessage(list);
    LogMessage("\n");
}

// Takes the Transfer window down and marks the run as ended, whatever the outcome. transfer_ is
// null afterwards, so code that follows must not use it without a test. A second call just sets
// the flag again.
void ResumePage::EndOfTransfer() {
    if (transfer_) {
        transfer_->DropInformation();
        transfer_->SetVisibility(KVXDlgHidden);
        transfer_.reset();
    }
    Transfer().ended = true;
}

// Asks for a volume until its marker file is found (true) or the person gives up (false). For
// letter 2 and a start folder /cdrom the marker is /cdrom/2.txt. A wrong volume brings an error
// notice and then the same question again.
bool ResumePage::PromptMediaChange(char letter) {
    bool goOn = false;
    while (true) {
        KVXDlgNotify change(transfer_.get(), "NotifyChangeCD", kMediaNotifyStyle, KVXDlgNotify::Buttons::OKCancel);
        change.SetTitle(Msg("NotifyChangeCD.Title"));
        change.SetText(Msg("NotifyChangeCD.MsgChange", {KVXUnicodeString(std::string(1, letter))}));
        int answer = change.DisplayBlocked();
        Application().UpdateDisplay();
        // Cancel (or closing the prompt) gives up.
        if (answer != KVXDlgNotify::OKCode) break;
        std::string marker = samples::Context().startDir + "/" + letter + ".txt";
        if (KVXFileAccess(marker, 0) == 0) {
            goOn = true;
            break;
        }
        KVXDlgNotify error(transfer_.get(), "ErrorNotifyChangeCD", kMediaNotifyStyle);
        error.SetTitle(Msg("NotifyChangeCD.Error"));
        error.SetText(Msg("NotifyChangeCD.ErrorChange"));
        error.DisplayBlocked();
        Application().UpdateDisplay();
    }
    return goOn;
}

// Runs the whole transfer on the calling thread. Returns 0 when it stops before the copy loop
// (nothing selected, or no destination folder) and 1 once the loop has run, even after a failure
// or an interrupt: those are told by the flags in the shared state.
int ResumePage::TransferSamples() {
    TransferState& state = Transfer();
    // Without this, an ended or interrupted flag left by an earlier run would stop the new one.
    state = TransferState{};
    destination_ = owner_->GetDestinationText();
    const samples::Selection* chosen = owner_->GetSelection();
    if (!chosen || chosen->unitCount == 0) {
        LogMessage(owner_->ShowPageError(*this, "ErrWndNothingToUnload"));
        return 0;
    }
    // A copy, so that the loop's count, names and letters stay fixed while the windows handle
    // events.
    samples::Selection selection = *chosen;
    SetVisibility(KVXDlgHidden);
    transfer_ = std::make_unique<TransferWindow>(owner_, static_cast<int>(selection.unitCount) + 1);
    transfer_->SetVisibility(KVXDlgShown);
    Application().UpdateDisplay();
    LogTransferSummary(selection);

    samples::InstallCore& core = owner_->Core();
    core.SetDestination(destination_);
    // The core is given unit numbers from here on, so its selection must be the one this loop
    // counts through.
    core.CurrentSelection() = selection;
    KVXUnicodeString message;
    if (!core.CreateDestination(message)) {
        // Back on this page, where the person can go back and choose another
        // destination.
        EndOfTransfer();
        SetVisibility(KVXDlgShown);
        Application().UpdateDisplay();
        owner_->ShowErrorWindow(*this, "ErrWndCreateDir", message);
        LogMessage(message);
        return 0;
    }
    auto lastPump = std::chrono::steady_clock::now();
    // The callback holds a reference to the local lastPump, so it must be removed before this
    // method returns. The code below leaves the loop by break, not by return, to reach that
    // removal.
    core.SetCopyProgress([this, &lastPump](uint64_t copied, uint64_t total, bool done) {
        if (!transfer_) return;
        transfer_->UnitProgress(copied, total);
        auto now = std::chrono::steady_clock::now();
        // The end of a unit is drawn whatever the interval, so that its last position is shown.
        if (done || now - lastPump >= kPumpInterval) {
            lastPump = now;
            Application().UpdateDisplay();
        }
    });
    for (uint32_t i = 0; i < selection.unitCount && !state.ended; ++i) {
        state.unitInProgress = i;
        std::string name(KVXINSRowName(selection.unitNames[i]));
        char letter = selection.unitLetters[i];
        volume_ = letter;
        if (!core.SelectMedia(name, letter, message, [this](char l) { return PromptMediaChange(l); })) {
            // An empty message means that the prompt was given up, so the line is made here;
            // otherwise the core has said what went wrong. Neither case sets the failed flag.
            if (message.empty()) {
                char line[64];
                std::snprintf(line, sizeof line, "Transfer abandoned : volume %c not inserted\n", letter);
                LogMessage(line);
            } else {
                LogMessage(message);
            }
            EndOfTransfer();
            break;
        }
        // The unit is copied first and entered in PRESENT after, so a copy that fails is not
        // recorded as installed.
        if (!core.UnloadSampleSet(i, message)) {
            state.failed = true;
            if (transfer_) transfer_->SetVisibility(KVXDlgHidden);
            LogMessage(message);
            owner_->ShowErrorWindow(*this, "ErrWndTransfer", message);
            EndOfTransfer();
            break;
        }
        if (!core.UpdatePresentFile(i, message)) {
            state.failed = true;
            LogMessage(message);
            owner_->ShowErrorWindow(*this, "ErrWndOpenPresent", message);
            EndOfTransfer();
            break;
        }
        // An interrupt, or the end of the run meanwhile (a window closed):
        // the unit in progress is done and recorded, nothing more is copied.
        if (state.interrupted || Application().Ended()) {
            EndOfTransfer();
            break;
        }
        transfer_->StepProgress(1);
    }
    // Drops the callback, whose reference to lastPump ends with this method.
    core.SetCopyProgress({});
    if (!state.ended) EndOfTransfer();
    return 1;
}

}  // namespace smpinst
