// smpinst: the installation wizard. The application object, the Setup
// window with its page flow, error windows and exit dialog, the seven pages
// and the transfer behind the Resume page.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InstallCore.h"
#include "KVXDlg.h"

namespace smpinst {

class SetupWindow;
class SmpInstApplication;

// The catalogue of the wizard's messages and page resources.
inline constexpr std::string_view Catalogue = samples::CatInstallSMP;

// A message of the wizard's catalogue with its parameters.
inline KVXUnicodeString Msg(std::string_view key, std::initializer_list<KVXUnicodeString> parameters = {}) {
    return samples::Message(Catalogue, key, parameters);
}

// Setup types.
inline constexpr int SetupComplete = 100;
inline constexpr int SetupCustom = 200;

// Every window of the wizard takes its resources from the same catalogue.
#define SMPINST_RESOURCES                                                              \
    KVXUnicodeString GetResourceFilename(int level) const override {                  \
        return level == 0 ? KVXUnicodeString(Catalogue) : KVXDlgWindow::GetResourceFilename(level); \
    }

class SmpPage : public KVXDlgDialog {
public:
    SmpPage(SetupWindow* owner, int index, const std::string& name, int labelCount,
            const std::string& labelBase = "Label");
    ~SmpPage() override;
    SMPINST_RESOURCES

    int Index() const noexcept { return index_; }
    SetupWindow& Owner() const noexcept { return *owner_; }

    virtual void AfterBack() {}
    // 1 when Next may leave the page.
    virtual int Validate() { return 1; }
    virtual void BuildLabels(int count, const std::string& base);
    // What the page does each time it is shown.
    virtual void ShowStep() {}

    // The label of that name (nullptr when BuildLabels made none).
    KVXDlgLabel* Label(const std::string& name) const;
    int LabelCount() const noexcept { return static_cast<int>(labels_.size()); }

protected:
    SetupWindow* owner_;
    int index_;
    std::vector<std::unique_ptr<KVXDlgLabel>> labels_;
    std::unique_ptr<KVXDlgFrame> frame_;
    std::unique_ptr<KVXDlgLabel> bitmap_;
};

class WelcomePage final : public SmpPage {
public:
    explicit WelcomePage(SetupWindow* owner);
};

class DestinationPage final : public SmpPage {
public:
    explicit DestinationPage(SetupWindow* owner);
    int Validate() override;
    // Free kilobytes of the destination (0 when the query fails).
    int64_t ComputeAvailableSpace();
    KVXUnicodeString DestinationText() const { return value_->GetText(); }
    KVXDlgEditor& Editor() const noexcept { return *value_; }

private:
    void Browse();

    std::unique_ptr<KVXDlgFrame> valueFrame_;
    std::unique_ptr<KVXDlgEditor> value_;
    std::unique_ptr<KVXDlgPushButton> browse_;
    std::unique_ptr<KVXDlgStdFile> browseBox_;
};

class InstallSamplesPage final : public SmpPage {
public:
    explicit InstallSamplesPage(SetupWindow* owner);
    void ShowStep() override;

private:
    std::unique_ptr<KVXDlgLabel> installLabel_;
    std::unique_ptr<KVXDlgEditor> box_;
};

class SetupTypePage final : public SmpPage {
public:
    explicit SetupTypePage(SetupWindow* owner);
    int Validate() override;
    int GetSetupType() const;
    const samples::Selection& Selection() const noexcept { return selection_; }
    const std::vector<std::string>& Labels() const noexcept { return labels_; }

private:
    std::unique_ptr<KVXDlgFrame> typeFrame_;
    std::unique_ptr<KVXDlgRadioButton> complete_;
    std::unique_ptr<KVXDlgRadioButton> custom_;
    std::vector<KVXINSNameRow> names_;
    std::vector<std::string> labels_;
    samples::Selection selection_;
};

class MediaSamplesPage final : public SmpPage {
public:
    explicit MediaSamplesPage(SetupWindow* owner);
    void ShowStep() override;
    int Validate() override;
    const samples::Selection& Selection() const noexcept { return selection_; }
    const std::vector<std::string>& ChosenLabels() const noexcept { return chosenLabels_; }
    KVXDlgEditor& SelectedList() const noexcept { return *selectedList_; }
    KVXDlgSelectorList& SamplesList() const noexcept { return *samplesList_; }

private:
    // Rebuilds the chosen sets from the list and computes their size; false
    // when the computation ended the run.
    bool RebuildChoice();
    void SelectionChanged();
    void ShowRequired();

    std::unique_ptr<KVXDlgSelectorList> samplesList_;
    std::unique_ptr<KVXDlgLabel> listLabel_;
    std::unique_ptr<KVXDlgEditor> selectedList_;
    std::unique_ptr<KVXDlgFrame> sizeFrame_;
    std::vector<std::unique_ptr<KVXDlgLabel>> sizeLabels_;
    KVXDlgLabel* availableSize_ = nullptr;
    KVXDlgLabel* requiredSize_ = nullptr;
    std::vector<samples::Candidate> packages_;  // the media's sample sets
    std::vector<int> candidates_;               // indices into packages_
    std::vector<int> chosen_;                   // positions in candidates_
    std::vector<std::string> chosenLabels_;
    std::vector<KVXINSNameRow> chosenNames_;
    samples::Selection selection_;
};

class TransferWindow;

class ResumePage final : public SmpPage {
public:
    explicit ResumePage(SetupWindow* owner);
    ~ResumePage() override;
    void ShowStep() override;
    int Validate() override { return TransferSamples(); }

    // The transfer: 1 moves on to the Finish page, 0 keeps the Resume page.
    int TransferSamples();
    // The prompt for a volume that is not found; false to give up.
    bool PromptMediaChange(char letter);

private:
    void LogTransferSummary(const samples::Selection& selection);
    void EndOfTransfer();

    std::unique_ptr<KVXDlgLabel> settingLabel_;
    std::unique_ptr<KVXDlgEditor> settingBox_;
    std::string destination_;
    char volume_ = '0';
    std::unique_ptr<TransferWindow> transfer_;
};

class FinishPage final : public SmpPage {
public:
    explicit FinishPage(SetupWindow* owner);
};

// The progress window of the transfer.
class TransferWindow final : public KVXDlgDialog {
public:
    TransferWindow(KVXDlgWindow* parent, int totalSteps);
    ~TransferWindow() override;
    SMPINST_RESOURCES

    void StepProgress(int steps);
    // Moves the indicator within the current unit's share (bytes copied of
    // the unit's total).
    void UnitProgress(uint64_t copied, uint64_t total);
    void OnInterrupt();
    // Hides and drops the information window.
    void DropInformation();
    int DoneSteps() const noexcept { return doneSteps_; }

private:
    std::vector<std::unique_ptr<KVXDlgLabel>> labels_;
    std::unique_ptr<KVXDlgLabel> percent_;
    std::unique_ptr<KVXDlgProgress> progress_;
    int totalSteps_;
    int doneSteps_ = 0;
    std::unique_ptr<KVXDlgDialog> information_;
    std::unique_ptr<KVXDlgLabel> informationLabel_;
};

// The process-wide state of the transfer.
struct TransferState {
    uint32_t unitInProgress = 0;
    bool interrupted = false;
    bool ended = false;
    // A unit's copy or its record in PRESENT failed: the Finish page says the
    // installation failed and the run ends with kTransferFailedCode.
    bool failed = false;
};
TransferState& Transfer();
inline constexpr int kTransferFailedCode = 8;

class ExitDialog final : public KVXDlgDialog {
public:
    explicit ExitDialog(SetupWindow* owner);
    SMPINST_RESOURCES

private:
    std::vector<std::unique_ptr<KVXDlgLabel>> labels_;
};

class SetupWindow final : public KVXDlgDocument {
public:
    explicit SetupWindow(SmpInstApplication* application);
    ~SetupWindow() override;
    SMPINST_RESOURCES

    SmpInstApplication& App() const noexcept { return *app_; }
    samples::InstallCore& Core() const;
    SmpPage* Page(int index) const noexcept { return index >= 0 && index < 8 ? pages_[index].get() : nullptr; }

    void ShowPage(int from, int to);
    void OnNext(SmpPage& page);
    void OnBack(SmpPage& page);
    void OnCancel();
    void OnClose();

    void ShowErrorWindow(SmpPage& page, const std::string& name, const KVXUnicodeString& text);
    // Shows key + ".Text" with the parameters; the text, for the caller's log.
    KVXUnicodeString ShowPageError(SmpPage& page, const std::string& key,
                                   std::initializer_list<KVXUnicodeString> parameters = {});
    void ShowPendingNotifications(SmpPage& page);
    // The box of a failed size computation, then the end of the run with
    // code 4.
    void SizeComputationFailed(const KVXUnicodeString& message);

    int GetSetupType() const;
    // The selection of the chosen page (nullptr without it).
    const samples::Selection* GetSelection() const;
    std::vector<std::string> GetSelectionLabels() const;
    int64_t GetRequiredSpace() const;
    KVXUnicodeString GetDestinationText() const;
    int64_t GetAvailableSpace() const;
    // Whether the installed table lists an installed sample set.
    bool HasInstalledSets() const;

    struct Pending {
        std::string name;
        KVXUnicodeString text;
    };
    const std::vector<Pending>& PendingNotifications() const noexcept { return pending_; }
    static constexpr size_t MaxPending = 10;

private:
    std::unique_ptr<SmpPage> MakePage(int index);
    void Retire(std::unique_ptr<SmpPage> page);

    SmpInstApplication* app_;
    std::array<std::unique_ptr<SmpPage>, 8> pages_;
    std::unique_ptr<ExitDialog> exitDialog_;
    std::unique_ptr<KVXDlgLabel> splash_;
    std::vector<Pending> pending_;
    std::vector<std::unique_ptr<KVXDlgNotify>> shownNotifications_;
};

class SmpInstApplication final : public KVXInteractiveApplication {
public:
    SmpInstApplication();
    ~SmpInstApplication() override;

    void StartInstallation();
    int GetExitCode() override { return exitCode_; }
    void EndInstallation(int code);
    void EndWithError(int code, const std::optional<KVXUnicodeString>& message);
    bool Ended() const noexcept { return ended_; }
    samples::InstallCore& Core() const noexcept { return *core_; }
    SetupWindow* Setup() const noexcept { return setup_.get(); }
    // Drops the windows once the event loop has ended.
    void ReleaseWindows();

protected:
    void Start() override { StartInstallation(); }

private:
    std::unique_ptr<samples::InstallCore> core_;
    std::unique_ptr<SetupWindow> setup_;
    int exitCode_ = 0;
    bool ended_ = false;
};

SmpInstApplication& Application();

// The clean-up program started at the end of a run, and the reason it may
// not be started ("" when it may; nullopt when it is not there).
inline constexpr const char* CleanupFolder = "/tmp/TempWorvUnload";
inline constexpr const char* CleanupProgram = "/tmp/TempWorvUnload/RmTempWorvUnload";
std::optional<std::string> CleanupRefusal(const std::string& folder, const std::string& program);

// "%10d"-style formatting of a signed count.
std::string FormatSigned(const char* format, int64_t value);

}  // namespace smpinst
