// The seven pages of the wizard.
#include "SmpInst.h"

#include <algorithm>
#include <iostream>

#include "KitInstUtil.h"

namespace smpinst {

using samples::LogMessage;
using samples::Message;

namespace {

// Shows and logs that the chosen sets do not fit in the free space.
void RefuseSize(SmpPage& page, int64_t available, uint64_t requiredKB) {
    SetupWindow& owner = page.Owner();
    // The window and the log get the same text. Both sizes are right-aligned in ten columns, so
    // they line up when shown one above the other.
    KVXUnicodeString text = owner.ShowPageError(
        page, "ErrWndSizeToUnload",
        {KVXUnicodeString(FormatSigned("%10d", available)),
         KVXUnicodeString(FormatSigned("%10d", static_cast<int64_t>(requiredKB))), owner.GetDestinationText()});
    LogMessage(text);
}

// Fills a catalogue message with the product line first and the marketing version second; the
// message texts depend on that order.
KVXUnicodeString Product(std::string_view key) {
    const auto& ctx = samples::Context();
    return Msg(key, {KVXUnicodeString(ctx.productLine), KVXUnicodeString(ctx.marketingVersion)});
}

// A name the page does not have is ignored, so a page whose labels were not built still works.
void SetLabel(SmpPage& page, const std::string& name, const KVXUnicodeString& text) {
    if (KVXDlgLabel* l = page.Label(name)) l->SetTitle(text);
}

constexpr int kMaxVisibleLines = 10;
constexpr int kMaxVisibleColumns = 60;
constexpr uint32_t kFrameStyle = 0x40000;
constexpr uint32_t kSizeFrameStyle = 0x80000;
constexpr uint32_t kBrowseStyle = 0x400600;
constexpr uint32_t kQuestionStyle = 0x2840000;
constexpr int kLineAttribute = 64;

// Gives the longest line in UTF-16 units, at most 60, as the width of a text box. Lines of 12 and
// 75 units give 60; no lines give 0.
int Width(const std::vector<std::string>& lines) {
    size_t w = 0;
    for (const auto& l : lines) w = std::max(w, KVXUnicodeString(l).ToUtf16().size());
    return static_cast<int>(std::min<size_t>(w, kMaxVisibleColumns));
}

// The last destination MediaSamples refreshed for (one per process).
KVXUnicodeString& LastMediaDestination() {
    // Starts empty on the first call and then outlives the pages, so the first real destination
    // counts as a change in MediaSamples.
    static KVXUnicodeString d;
    return d;
}

}  // namespace

// ---- Welcome ---------------------------------------------------------------

WelcomePage::WelcomePage(SetupWindow* owner) : SmpPage(owner, 0, "Welcome", 5) {
    // OK is the way back, and there is no page before this one.
    SetOKSensitivity(KVXDlgInsensitive);
    SetLabel(*this, "Label1", Product("Welcome.Label1.Title"));
    SetLabel(*this, "Label2", Product("Welcome.Label2.Title"));
}

// ---- Destination -----------------------------------------------------------

DestinationPage::DestinationPage(SetupWindow* owner) : SmpPage(owner, 1, "Destination", 7) {
    SetLabel(*this, "Label1", Product("Destination.Label1.Title"));
    SetLabel(*this, "Label6", Product("Destination.Label6.Title"));
    valueFrame_ = std::make_unique<KVXDlgFrame>(frame_.get(), "Frame");
    value_ = std::make_unique<KVXDlgEditor>(valueFrame_.get(), "Value");
    // The field starts with the core's default; from here on its text is the destination that
    // Validate hands to the core.
    value_->SetText(KVXUnicodeString(owner->Core().DefaultDestination()));
    browse_ = std::make_unique<KVXDlgPushButton>(valueFrame_.get(), "BrowsePushButton");
    browse_->SetCallback([this] { Browse(); });
}

// The chosen folder is only copied into the text field. It is checked when the person goes on,
// just like one typed by hand.
void DestinationPage::Browse() {
    browseBox_ = std::make_unique<KVXDlgStdFile>(this, "BrowseBox", kBrowseStyle);
    browseBox_->SetDirectory(value_->GetText());
    browseBox_->SetOKCallback([this](const KVXUnicodeString& folder) { value_->SetText(folder); });
    browseBox_->SetVisibility(KVXDlgShown);
    browseBox_.reset();
}

// Accepts the destination in two passes: a first check, then the lock, then a second check. A
// folder that fails the first pass is never locked.
int DestinationPage::Validate() {
    samples::InstallCore& core = owner_->Core();
    // The core works on its own copy of the destination setting, so it must be given the text
    // before any check or lock.
    core.SetDestination(value_->GetText());
    KVXUnicodeString message;
    samples::DestinationState state = core.CheckDestination(true, message);
    if (state != samples::DestinationState::Failed) {
        // Held while the wizard installs there; PRESENT is read again under it.
        if (!core.LockDestination(message)) {
            owner_->ShowErrorWindow(*this, "ErrInstallationRunning", message);
            LogMessage(message);
            return 0;
        }
        // Another installation may have changed the folder before the lock was held, so the first
        // answer is not relied on. This check can also fail, and the switch below deals with both
        // results.
        state = core.CheckDestination(false, message);
    }
    switch (state) {
    case samples::DestinationState::Failed:
        owner_->ShowErrorWindow(*this, "ErrorWindow", message);
        LogMessage(message);
        return 0;
    case samples::DestinationState::Absent: {
        KVXDlgNotify question(this, "QtnWndCreateDirectory", kQuestionStyle, KVXDlgNotify::Buttons::YesNo);
        question.SetTitle(Msg("QtnWndCreateDirectory.Title"));
        question.SetText(Msg("QtnWndCreateDirectory.Text", {value_->GetText()}));
        // Only a Yes lets the wizard go on; any other answer keeps the person on this page to
        // choose another folder.
        return question.DisplayBlocked() == KVXDlgNotify::YesCode ? 1 : 0;
    }
    case samples::DestinationState::Empty:
    case samples::DestinationState::Installed:
        return 1;
    }
    return 0;
}

// Returns the free space in KB. On failure it returns 0, so a selection with a size above zero is
// refused. Later pages call this while the Destination page is hidden, and the error window is
// then queued rather than shown.
int64_t DestinationPage::ComputeAvailableSpace() {
    uint64_t kb = 0;
    std::string message;
    if (KVXInsComputeAvailSpace(value_->GetText(), kb, message) == -1) {
        owner_->ShowErrorWindow(*this, "ErrWindow", KVXUnicodeString(message));
        LogMessage(message);
        return 0;
    }
    // A plain cast of a value above INT64_MAX could turn negative and look like a full disk, so
    // such values are held at INT64_MAX.
    return kb > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(kb);
}

// ---- InstallSamples --------------------------------------------------------

InstallSamplesPage::InstallSamplesPage(SetupWindow* owner) : SmpPage(owner, 2, "InstallSamples", 5) {
    SetLabel(*this, "Label3", Product("InstallSamples.Label3.Title"));
    SetLabel(*this, "Label5", Product("InstallSamples.Label5.Title"));
    installLabel_ = std::make_unique<KVXDlgLabel>(frame_.get(), "InstallSamplesLabel");
    installLabel_->SetTitle(Product("InstallSamples.InstallSamplesLabel.Title"));
    box_ = std::make_unique<KVXDlgEditor>(frame_.get(), "InstallSamplesBox", KVXDlgEditor::ReadOnlyStyle);
}

// Rebuilds the box on every visit, since the person may have gone back and chosen another
// destination. Without a table of installed sets the box stays empty.
void InstallSamplesPage::ShowStep() {
    box_->ClearLines();
    std::vector<std::string> lines;
    if (const KVXINSInstToc* installed = owner_->Core().Installed()) {
        int n = installed->GetNbToc();
        KVXINSStockNameInst list(n);
        installed->GetPackageInst(KVXINSPkgSMP, KVXINSTypeSamples, list, 1);
        for (int i = 0; i < list.GetNbName(); ++i) {
            lines.push_back(list.GetLabel(i));
            box_->AddLine(KVXUnicodeString(list.GetLabel(i)));
        }
    }
    // The box grows with the list up to ten lines: 3 sets give a height of 3, 14 sets give 10.
    box_->SetVisibleHeight(std::min(static_cast<int>(lines.size()), kMaxVisibleLines));
    box_->SetVisibleWidth(Width(lines));
    box_->SetFirstVisible(0, 0);
    SetLabel(*this, "Label2", Msg("InstallSamples.Label2.Title", {owner_->GetDestinationText()}));
}

// ---- Setup_Type ------------------------------------------------------------

SetupTypePage::SetupTypePage(SetupWindow* owner) : SmpPage(owner, 3, "Setup_Type", 4) {
    typeFrame_ = std::make_unique<KVXDlgFrame>(frame_.get(), "FrameSetupType", kFrameStyle);
    complete_ = std::make_unique<KVXDlgRadioButton>(typeFrame_.get(), "RBComplete");
    custom_ = std::make_unique<KVXDlgRadioButton>(typeFrame_.get(), "RBCustom");
    complete_->SetState(KVXDlgRadioButton::On);
    complete_->SetChangeCallback([] {});
    custom_->SetChangeCallback([] {});
}

// The state is read from the Complete button alone; whenever it is not on, the setup counts as
// custom.
int SetupTypePage::GetSetupType() const {
    return complete_->GetState() == KVXDlgRadioButton::On ? SetupComplete : SetupCustom;
}

// For a custom setup there is nothing to check yet, as MediaSamples makes the choice and tests its
// size. For a complete one this collects the candidates, computes their size and compares it with
// the free space.
int SetupTypePage::Validate() {
    if (GetSetupType() == SetupCustom) return 1;
    samples::InstallCore& core = owner_->Core();
    // Going back and forth runs this again, so the lists are emptied first. Names and labels are
    // filled together: names go to the size computation, labels to the Resume page.
    names_.clear();
    labels_.clear();
    for (auto& c : core.CollectCandidates()) {
        names_.push_back(c.name);
        labels_.push_back(c.label);
    }
    if (!names_.empty()) {
        KVXUnicodeString message;
        if (!core.ComputeRequiredSpace(names_, message)) {
            // This has already ended the installation, so 0 only keeps OnNext from moving on.
            owner_->SizeComputationFailed(message);
            return 0;
        }
        selection_ = core.CurrentSelection();
    } else {
        // Nothing is left to install; a fresh selection replaces one kept from an earlier pass.
        selection_ = samples::Selection{};
    }
    int64_t available = owner_->GetAvailableSpace();
    if (static_cast<int64_t>(selection_.requiredKB) > available) {
        RefuseSize(*this, available, selection_.requiredKB);
        return 0;
    }
    return 1;
}

// ---- MediaSamples ----------------------------------------------------------

MediaSamplesPage::MediaSamplesPage(SetupWindow* owner) : SmpPage(owner, 4, "MediaSamples", 4) {
    SetLabel(*this, "Label3", Product("MediaSamples.Label3.Title"));
    samplesList_ = std::make_unique<KVXDlgSelectorList>(frame_.get(), "SamplesList", kFrameStyle);
    samplesList_->SetChangeCallback([this] { SelectionChanged(); });
    listLabel_ = std::make_unique<KVXDlgLabel>(frame_.get(), "ListLabel");
    selectedList_ = std::make_unique<KVXDlgEditor>(frame_.get(), "SelectedList", KVXDlgEditor::ReadOnlyStyle);
    sizeFrame_ = std::make_unique<KVXDlgFrame>(frame_.get(), "Frame", kSizeFrameStyle);
    for (const char* name : {"AvailableSizeLabel", "RequiredSizeLabel", "AvailableSize", "RequiredSize",
                             "AvailableSizeValue", "RequiredSizeValue"})
        sizeLabels_.push_back(std::make_unique<KVXDlgLabel>(sizeFrame_.get(), name));
    // These positions follow the order of the names in the loop above: the third is AvailableSize,
    // the fourth RequiredSize. Reordering the names would mix them up. sizeLabels_ keeps
    // ownership.
    availableSize_ = sizeLabels_[2].get();
    requiredSize_ = sizeLabels_[3].get();
}

// Positions in the visible list lead to a set in two steps: position to candidates_, then to
// packages_. With sets A, B and C and B installed, candidates_ is 0 and 2, so position 1 means C.
void MediaSamplesPage::ShowStep() {
    samples::InstallCore& core = owner_->Core();
    // 1. The sets not installed, as indices into the media's list.
    packages_ = core.ListSampleSets();
    candidates_.clear();
    for (size_t i = 0; i < packages_.size(); ++i)
        if (!core.IsInstalled(KVXINSRowName(packages_[i].name))) candidates_.push_back(static_cast<int>(i));
    // 2. A new destination clears the choice.
    KVXUnicodeString destination = owner_->GetDestinationText();
    if (destination != LastMediaDestination()) {
        // Old positions refer to a list made for another folder, where other sets may be
        // installed, so they cannot be carried over.
        chosen_.clear();
        chosenLabels_.clear();
        chosenNames_.clear();
        selectedList_->ClearLines();
        LastMediaDestination() = destination;
        SetLabel(*this, "Label2", Msg("MediaSamples.Label2.Title", {destination}));
    }
    // 3. The list, with the choice selected again.
    samplesList_->ClearLines();
    for (int index : candidates_)
        samplesList_->AddLine(KVXUnicodeString(packages_[static_cast<size_t>(index)].label), kLineAttribute);
    samplesList_->SetVisibleHeight(std::min(static_cast<int>(candidates_.size()), kMaxVisibleLines));
    samplesList_->SetFirstVisible(0, 0);
    // With the destination unchanged, the earlier choice is marked again; a position past the end
    // of the current list is passed over.
    for (int position : chosen_)
        if (position < static_cast<int>(candidates_.size())) samplesList_->SetSelect(position, true);
    // 4. and 5.
    if (!RebuildChoice()) return;
    // 6.
    ShowRequired();
    // The free space is asked for on every visit, because it belongs to the destination and can
    // change between visits.
    availableSize_->SetTitle(KVXUnicodeString(FormatSigned("%10d", owner_->GetAvailableSpace()) + "\t"));
}

// Takes the list widget as the source of the choice and derives the names, labels, right-hand box
// and size from it. It returns false only after a failed size computation has ended the
// installation, so callers must stop there.
bool MediaSamplesPage::RebuildChoice() {
    chosen_ = samplesList_->GetSelect();
    selectedList_->ClearLines();
    chosenLabels_.clear();
    chosenNames_.clear();
    for (int position : chosen_) {
        // Positions outside the candidates are dropped before they are used as an index.
        if (position < 0 || position >= static_cast<int>(candidates_.size())) continue;
        const samples::Candidate& c = packages_[static_cast<size_t>(candidates_[static_cast<size_t>(position)])];
        chosenLabels_.push_back(c.label);
        chosenNames_.push_back(c.name);
        selectedList_->AddLine(KVXUnicodeString(c.label));
    }
    selectedList_->SetVisibleWidth(Width(chosenLabels_));
    samples::InstallCore& core = owner_->Core();
    // The size is computed only with a media table and at least one chosen set, and the selection
    // is copied from the core only after that succeeded.
    if (core.Media() && !chosenNames_.empty()) {
        KVXUnicodeString message;
        if (!core.ComputeRequiredSpace(chosenNames_, message)) {
            owner_->SizeComputationFailed(message);
            return false;
        }
        selection_ = core.CurrentSelection();
    }
    return true;
}

void MediaSamplesPage::ShowRequired() {
    requiredSize_->SetTitle(KVXUnicodeString(FormatSigned("%10d", static_cast<int64_t>(selection_.requiredKB)) + "\t"));
}

void MediaSamplesPage::SelectionChanged() {
    // On false the installation has ended and the size label is left as it is.
    if (!RebuildChoice()) return;
    ShowRequired();
}

// An empty choice is refused first, before any space is looked at.
int MediaSamplesPage::Validate() {
    if (chosenNames_.empty()) {
        LogMessage(owner_->ShowPageError(*this, "ErrWndSamplesNotSelect"));
        return 0;
    }
    // The free space may have changed since the page was shown, so it is read again, and the label
    // is updated to the figure used in the test below.
    int64_t available = owner_->GetAvailableSpace();
    availableSize_->SetTitle(KVXUnicodeString(FormatSigned("%10d", available) + "\t"));
    if (static_cast<int64_t>(selection_.requiredKB) >= available) {
        RefuseSize(*this, available, selection_.requiredKB);
        return 0;
    }
    return 1;
}

// ---- Resume ----------------------------------------------------------------

ResumePage::ResumePage(SetupWindow* owner) : SmpPage(owner, 5, "Resume", 5) {
    settingLabel_ = std::make_unique<KVXDlgLabel>(frame_.get(), "SettingLabel");
    settingBox_ = std::make_unique<KVXDlgEditor>(frame_.get(), "SettingBox", KVXDlgEditor::ReadOnlyStyle);
}

// Draws the summary from what the earlier pages hold, through the owner; the page keeps no copy of
// the choice. Set labels and the destination are indented by one space under their headings.
void ResumePage::ShowStep() {
    settingBox_->ClearLines();
    settingBox_->AddLine(Product("Resume.ProductName.Title"));
    for (const auto& label : owner_->GetSelectionLabels()) settingBox_->AddLine(KVXUnicodeString(" " + label));
    settingBox_->AddLine(KVXUnicodeString(" "));
    settingBox_->AddLine(Msg("Resume.DestinationName.Title"));
    settingBox_->AddLine(KVXUnicodeString(" " + owner_->GetDestinationText()));
    settingBox_->AddLine(KVXUnicodeString(" "));
    // The "%d" format gives the number without padding, since the tab already separates it from
    // its caption.
    settingBox_->AddLine(KVXUnicodeString(Msg("Resume.SpaceAvail.Title") + "\t" +
                                          FormatSigned("%d", owner_->GetAvailableSpace())));
    settingBox_->AddLine(KVXUnicodeString(Msg("Resume.SpaceUsed.Title") + "\t" +
                                          FormatSigned("%d", owner_->GetRequiredSpace())));
    settingBox_->SetFirstVisible(0, 0);
}

// ---- Finish ----------------------------------------------------------------

FinishPage::FinishPage(SetupWindow* owner) : SmpPage(owner, 6, "Finish", 5, "LabelOKStart") {
    // With the ways back and out disabled, the forward button is what remains, and it leads to
    // step 7, which ends the installation.
    SetOKSensitivity(KVXDlgInsensitive);
    SetAPPLYSensitivity(KVXDlgInsensitive);
    // The result is read once, while the page is being built, so the transfer must be over before
    // ShowPage creates it.
    if (Transfer().failed) {
        // The copy stopped: what was done is recorded, the rest is not.
        SetTitle(Msg("Finish.Failed.Caption"));
        // The labels of this page are named from the base LabelOKStart, so this is the first of
        // the five. The text for a failed copy also receives the log path.
        SetLabel(*this, "LabelOKStart1",
                 Msg("Finish.Failed.Title", {KVXUnicodeString(samples::Context().productLine),
                                             KVXUnicodeString(samples::Context().marketingVersion),
                                             KVXUnicodeString(samples::Context().logPath)}));
        return;
    }
    SetLabel(*this, "LabelOKStart1", Product("Finish.LabelOKStart1.Title"));
}

}  // namespace smpinst
