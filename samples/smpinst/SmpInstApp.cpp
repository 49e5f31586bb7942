// The wizard's application, its Setup window, the page flow, the error and
// notification windows and the exit dialog.
#include "SmpInst.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "KVXSettingRepository.h"
#include "KVXSystem.h"
#include "KitInstUtil.h"
#include "Shell.h"

namespace smpinst {

using samples::LogMessage;
using samples::Message;

namespace {

// Style flags of the framework as the wizard gives them.
constexpr uint32_t kSetupStyle = 0x44000;
constexpr uint32_t kPageStyle = 0xc2c00;
constexpr uint32_t kBitmapStyle = 0xc0000;
constexpr uint32_t kExitStyle = 790016;
constexpr uint32_t kErrorStyle = 0x10140000;

}  // namespace

// Turns a printf format ending in d into its 64-bit form by swapping the final d for PRId64, so
// that an int64_t is read at its full width. With "%10d" and 1234 the result is six spaces and
// 1234. A format that does not start with % and end in d is replaced by "%d".
std::string FormatSigned(const char* format, int64_t value) {
    std::string f(format);
    if (f.size() < 2 || f.front() != '%' || f.back() != 'd') f = "%d";
    f.pop_back();
    f += PRId64;
    char buf[64];
    std::snprintf(buf, sizeof buf, f.c_str(), value);
    return buf;
}

// ---- pages in common -------------------------------------------------------

SmpPage::SmpPage(SetupWindow* owner, int index, const std::string& name, int labelCount, const std::string& labelBase)
    : KVXDlgDialog(owner, "Wnd" + name, kPageStyle), owner_(owner), index_(index) {
    // The CANCEL slot carries the forward step (see the callbacks below), so the default button
    // moves the wizard on.
    SetDefaultButton(CANCELCode);
    frame_ = std::make_unique<KVXDlgFrame>(this, name);
    bitmap_ = std::make_unique<KVXDlgLabel>(this, "Bitmap", kBitmapStyle);
    bitmap_->SetIcon("Install");
    // The framework's button names do not match their use here: OK goes back, CANCEL goes forward
    // and APPLY asks about leaving. Page code that disables OK therefore disables the way back.
    SetOKCallback([this] { owner_->OnBack(*this); });
    SetCANCELCallback([this] { owner_->OnNext(*this); });
    SetAPPLYCallback([this] { owner_->OnCancel(); });
    SetCloseCallback([this] { owner_->OnClose(); });
    BuildLabels(labelCount, labelBase);
}

SmpPage::~SmpPage() = default;

// Labels are numbered from 1, so base "Label" with count 5 gives Label1 to Label5. Above 30 the
// call reports the count and builds none, and later lookups by name then find nothing.
void SmpPage::BuildLabels(int count, const std::string& base) {
    if (count > 30) {
        std::cerr << Msg("ErrLabels", {KVXUnicodeString::FromInteger(count), KVXUnicodeString::FromInteger(30)})
                  << std::endl;
        return;
    }
    for (int i = 1; i <= count; ++i)
        labels_.push_back(std::make_unique<KVXDlgLabel>(frame_.get(), base + std::to_string(i)));
}

// Finds a label by its exact name. The result stays owned by the page and is null for an unknown
// name, so callers must test it.
KVXDlgLabel* SmpPage::Label(const std::string& name) const {
    for (const auto& l : labels_)
        if (l->GetName() == name) return l.get();
    return nullptr;
}

// ---- exit dialog -----------------------------------------------------------

ExitDialog::ExitDialog(SetupWindow* owner) : KVXDlgDialog(owner, "Exit", kExitStyle) {
    for (int i = 1; i <= 8; ++i) labels_.push_back(std::make_unique<KVXDlgLabel>(this, "Label" + std::to_string(i)));
    // OK and the close box only hide the dialog and leave the wizard as it was; CANCEL is the
    // answer that really ends it, with exit code 0.
    SetOKCallback([this] { SetVisibility(KVXDlgHidden); });
    SetCANCELCallback([this] {
        SetVisibility(KVXDlgHidden);
        Application().EndInstallation(0);
    });
    SetCloseCallback([this] { SetVisibility(KVXDlgHidden); });
}

// ---- the Setup window ------------------------------------------------------

SetupWindow::SetupWindow(SmpInstApplication* application)
    : KVXDlgDocument(application, "Setup", kSetupStyle), app_(application) {
    const auto& ctx = samples::Context();
    SetTitle(Msg("Setup.Title", {KVXUnicodeString(ctx.productLine), KVXUnicodeString(ctx.marketingVersion)}));
    splash_ = std::make_unique<KVXDlgLabel>(this, "SetupWindowBitmap");
    splash_->SetIcon("SplashInstall");
    exitDialog_ = std::make_unique<ExitDialog>(this);
    SetCloseCallback([this] { app_->EndInstallation(0); });
}

// Notifications are built with a page as parent, and pages and the exit dialog with this window,
// so they are released from the innermost outwards while their parents still exist.
SetupWindow::~SetupWindow() {
    shownNotifications_.clear();
    for (auto& p : pages_) p.reset();
    exitDialog_.reset();
}

samples::InstallCore& SetupWindow::Core() const { return app_->Core(); }

// The index is the page's slot in pages_ and the number the page passes to SmpPage; the three must
// agree, as OnNext and OnBack compute the next step from it. An index outside 0 to 6 gives null,
// which ShowPage reports.
std::unique_ptr<SmpPage> SetupWindow::MakePage(int index) {
    switch (index) {
    case 0: return std::make_unique<WelcomePage>(this);
    case 1: return std::make_unique<DestinationPage>(this);
    case 2: return std::make_unique<InstallSamplesPage>(this);
    case 3: return std::make_unique<SetupTypePage>(this);
    case 4: return std::make_unique<MediaSamplesPage>(this);
    case 5: return std::make_unique<ResumePage>(this);
    case 6: return std::make_unique<FinishPage>(this);
    default: return nullptr;
    }
}

// Moves the wizard from one page to another, building the target on its first visit and keeping it
// for later ones. Step 7 lies past the Finish page and has no window: it ends the installation,
// with the failure code if the transfer failed.
void SetupWindow::ShowPage(int from, int to) {
    if (to > 7) to = 7;
    if (to == 7) {
        app_->EndInstallation(Transfer().failed ? kTransferFailedCode : 0);
        return;
    }
    // The Resume page is not reused. Moving it out leaves the slot null, so the block below builds
    // a new one.
    if (to == 5 && pages_[5]) Retire(std::move(pages_[5]));
    if (to < 0 || !pages_[static_cast<size_t>(to)]) {
        std::unique_ptr<SmpPage> page = to >= 0 ? MakePage(to) : nullptr;
        if (!page) {
            std::cerr << Msg("ErrWindow", {KVXUnicodeString::FromInteger(to)}) << std::endl;
            return;
        }
        pages_[static_cast<size_t>(to)] = std::move(page);
    }
    SmpPage& target = *pages_[static_cast<size_t>(to)];
    // The first call passes -1 as from, so there may be no old page to hide. A page that leads to
    // itself is not hidden either.
    if (SmpPage* old = Page(from); old && old != &target) old->SetVisibility(KVXDlgHidden);
    // ShowStep fills the page while it is still hidden. An error it raises on a hidden page is
    // thus queued by ShowErrorWindow instead of blocking.
    target.ShowStep();
    // ShowStep can end the installation, for example when MediaSamples fails to compute a size,
    // and then the page must not come up.
    if (app_->Ended()) return;
    target.SetVisibility(KVXDlgShown);
    // The queued notifications come up with the Finish page, before the
    // display update delivers what the person does next.
    if (to == 6) ShowPendingNotifications(target);
    app_->UpdateDisplay();
}

// Tells whether the destination already holds sample sets, which decides if the InstallSamples
// page takes part in the flow. No table of contents, or an empty one, counts as none; otherwise
// the list is sized for every entry and the names found are counted.
bool SetupWindow::HasInstalledSets() const {
    const KVXINSInstToc* installed = Core().Installed();
    if (!installed) return false;
    int n = installed->GetNbToc();
    if (n < 1) return false;
    KVXINSStockNameInst list(n);
    installed->GetPackageInst(KVXINSPkgSMP, KVXINSTypeSamples, list, 1);
    return list.GetNbName() != 0;
}

// The page goes off screen at once; it is freed once no handler runs (a
// display update may run a handler inside another, even one of this page).
void SetupWindow::Retire(std::unique_ptr<SmpPage> page) {
    page->SetVisibility(KVXDlgHidden);
    KVXDlgDeleteLater(std::move(page));
}

// A page is left only when its Validate returns 1. Validate may also end the installation, hence
// the second test before another page is built.
void SetupWindow::OnNext(SmpPage& page) {
    ui::CWaitCursor busy;
    int from = page.Index();
    if (page.Validate() != 1 || app_->Ended()) return;
    int to = from + 1;
    // Two pages can be skipped: InstallSamples (2) when nothing is installed, and MediaSamples (4)
    // for a complete setup. A first complete installation runs 0, 1, 3, 5, 6. A change here needs
    // the same change in OnBack.
    if (from == 1) to = HasInstalledSets() ? 2 : 3;
    else if (from == 3) to = GetSetupType() == SetupComplete ? 5 : 4;
    else if (from == 6) to = 7;
    ShowPage(from, to);
}

// Retraces the route of OnNext with the same two tests, so a skipped page is skipped on the way
// back as well. Nothing is validated in this direction.
void SetupWindow::OnBack(SmpPage& page) {
    ui::CWaitCursor busy;
    int from = page.Index();
    int to = from - 1;
    if (from == 3) to = HasInstalledSets() ? 2 : 1;
    else if (from == 5) to = GetSetupType() == SetupComplete ? 3 : 4;
    ShowPage(from, to);
    // The display update in ShowPage may have run another handler that retired this page; deferred
    // deletion keeps the reference valid for this call.
    page.AfterBack();
}

// Only brings up the exit dialog; its own callbacks decide whether the installation ends.
void SetupWindow::OnCancel() {
    exitDialog_->SetVisibility(KVXDlgShown);
    app_->UpdateDisplay();
}

void SetupWindow::OnClose() { app_->EndInstallation(0); }

// Shows an error at once and waits for the answer if the page is on screen. For a hidden page the
// name and text are queued until the Finish page appears, and once MaxPending are waiting the text
// goes to standard error instead.
void SetupWindow::ShowErrorWindow(SmpPage& page, const std::string& name, const KVXUnicodeString& text) {
    KVXUnicodeString title = Msg(name + ".Title");
    if (page.GetVisibility() == KVXDlgShown) {
        KVXDlgNotify notify(&page, name, kErrorStyle);
        notify.SetTitle(title);
        notify.SetText(text);
        notify.DisplayBlocked();
        return;
    }
    if (pending_.size() < MaxPending) {
        pending_.push_back({name, text});
        return;
    }
    std::cerr << Msg("ErrMaxWindow") << text << std::flush << std::endl;
}

// Builds window title and text from one key, as key.Title and key.Text, and returns the text so
// that the caller can log the same words.
KVXUnicodeString SetupWindow::ShowPageError(SmpPage& page, const std::string& key,
                                            std::initializer_list<KVXUnicodeString> parameters) {
    KVXUnicodeString text = Msg(key + ".Text", parameters);
    ShowErrorWindow(page, key, text);
    return text;
}

// Display does not block, so the windows must outlive this loop; shownNotifications_ owns them
// until the Setup window is destroyed. Emptying the queue keeps a message from appearing twice.
void SetupWindow::ShowPendingNotifications(SmpPage& page) {
    for (const Pending& p : pending_) {
        auto notify = std::make_unique<KVXDlgNotify>(&page, p.name, kErrorStyle);
        notify->SetTitle(Msg(p.name + ".Title"));
        notify->SetText(p.text);
        notify->Display();
        shownNotifications_.push_back(std::move(notify));
    }
    pending_.clear();
}

// Ends the installation with code 4 whether or not a window was shown, so a caller must return at
// once and leave its page alone.
void SetupWindow::SizeComputationFailed(const KVXUnicodeString& message) {
    // A message from the media table is shown; the size overflow was logged.
    if (!message.empty() && message != Message(Catalogue, "ErrRequired", {}, "Fatal Error, Getsize : -1 \n")) {
        KVXDlgNotify notify(this, "ErrorWindow", kErrorStyle);
        notify.SetTitle(Msg("KVXInsErrWindow.Title"));
        notify.SetText(message);
        notify.DisplayBlocked();
    }
    app_->EndInstallation(4);
}

// Returns -1 while the Setup_Type page has not been built, so callers must not treat every value
// other than SetupComplete as a custom setup.
int SetupWindow::GetSetupType() const {
    auto* page = dynamic_cast<SetupTypePage*>(Page(3));
    return page ? page->GetSetupType() : -1;
}

// The selection belongs to the page where it was made: Setup_Type for a complete setup,
// MediaSamples for a custom one. The static_cast relies on GetSetupType having just found page 3
// with a checked cast. Null means no such page exists yet.
const samples::Selection* SetupWindow::GetSelection() const {
    int type = GetSetupType();
    if (type == SetupComplete) return &static_cast<SetupTypePage*>(Page(3))->Selection();
    if (type == SetupCustom)
        if (auto* media = dynamic_cast<MediaSamplesPage*>(Page(4))) return &media->Selection();
    return nullptr;
}

std::vector<std::string> SetupWindow::GetSelectionLabels() const {
    int type = GetSetupType();
    if (type == SetupComplete) return static_cast<SetupTypePage*>(Page(3))->Labels();
    if (type == SetupCustom)
        if (auto* media = dynamic_cast<MediaSamplesPage*>(Page(4))) return media->ChosenLabels();
    return {};
}

// The size is in KB; -1 means there is no selection, which differs from a selection that needs
// nothing.
int64_t SetupWindow::GetRequiredSpace() const {
    const samples::Selection* s = GetSelection();
    return s ? static_cast<int64_t>(s->requiredKB) : -1;
}

KVXUnicodeString SetupWindow::GetDestinationText() const {
    auto* page = dynamic_cast<DestinationPage*>(Page(1));
    return page ? page->DestinationText() : KVXUnicodeString();
}

// Asks the Destination page for a new figure on each call. Here -1 means the page does not exist,
// while a failed query comes back as 0.
int64_t SetupWindow::GetAvailableSpace() const {
    auto* page = dynamic_cast<DestinationPage*>(Page(1));
    return page ? page->ComputeAvailableSpace() : -1;
}

// ---- the application -------------------------------------------------------

namespace {
// The one application of the process, made before main runs.
SmpInstApplication g_application;
}  // namespace

SmpInstApplication& Application() { return g_application; }

SmpInstApplication::SmpInstApplication() : KVXInteractiveApplication("smpinst", nullptr) {
    KVXSettingRepository::SetMode('i');
}

// The pages reach the core through the application, so the windows go first.
SmpInstApplication::~SmpInstApplication() {
    setup_.reset();
    core_.reset();
}

void SmpInstApplication::ReleaseWindows() { setup_.reset(); }

// Runs the checks in order and stops at the first failure, each with its own exit code: 1 not
// root, 3 environment, 6 media table, 2 no window shell. The log is opened first so that these
// failures can be recorded.
void SmpInstApplication::StartInstallation() {
    samples::OpenInstallLog();
    if (!KVXInsIsRoot()) {
        EndWithError(1, Msg("NotAdministrator"));
        return;
    }
    KVXUnicodeString message;
    if (!samples::CheckEnvironment(message)) {
        EndWithError(3, message);
        return;
    }
    std::unique_ptr<KVXINSMediaToc> media;
    std::string tocMessage;
    if (InitMediaToc(samples::Context().srcDir + "/TOC", media, tocMessage) == -1) {
        EndWithError(6, KVXUnicodeString(tocMessage));
        return;
    }
    // The call did not report an error but delivered no table. There is no message to pass on, so
    // only the exit code tells of it.
    if (!media) {
        EndWithError(6, std::nullopt);
        return;
    }
    core_ = std::make_unique<samples::InstallCore>(std::move(media));
    // The GA level is the media table's (DefaultDestination reads it).
    if (std::string_view(ui::CurrentShell().Name()) == "none") {
        EndWithError(2, Msg("ErrNoWindowShell", {KVXUnicodeString("SMPINST_UI"), KVXUnicodeString("smpinstb")}));
        return;
    }
    setup_ = std::make_unique<SetupWindow>(this);
    setup_->SetVisibility(KVXDlgShown);
    UpdateDisplay();
    setup_->ShowPage(-1, 0);
    UpdateDisplay();
}

// The message is logged before EndInstallation, which closes the log. Without a message nothing is
// printed.
void SmpInstApplication::EndWithError(int code, const std::optional<KVXUnicodeString>& message) {
    if (message) {
        std::cerr << *message << std::flush << std::endl;
        LogMessage(*message);
    }
    EndInstallation(code);
}

// Has three outcomes: no value when the folder or program does not exist, a reason when it must
// not be run, and an empty string when it may be started. Testing only for a value would confuse
// the last two.
std::optional<std::string> CleanupRefusal(const std::string& folder, const std::string& program) {
    uid_t me = ::geteuid();
    auto owner_ok = [me](const struct stat& st) { return st.st_uid == 0 || st.st_uid == me; };
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is recognised here instead of being
    // followed to its target.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return folder + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (!owner_ok(st)) return folder + " is owned by another user";
    // Whoever can write to the folder could replace the program in it, so the folder is tested as
    // strictly as the file. Mode 0755 passes; 0775 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return folder + " is writable by group or others";
    if (::lstat(program.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return program + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return program + " is a symbolic link";
    if (!S_ISREG(st.st_mode)) return program + " is not a regular file";
    if (!(st.st_mode & S_IXUSR)) return program + " is not executable";
    if (!owner_ok(st)) return program + " is owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return program + " is writable by group or others";
    return std::string();
}

void SmpInstApplication::EndInstallation(int code) {
    // Several handlers can ask for the end, even one inside another. The first call wins and its
    // exit code stays; later calls do nothing.
    if (ended_) return;
    ended_ = true;
    samples::CloseInstallLog();
    // The clean-up program runs as this user: only from a folder nobody
    // else can change.
    if (auto refusal = CleanupRefusal(CleanupFolder, CleanupProgram)) {
        // A missing program gives no value and passes without a word; only a real refusal is
        // printed.
        if (refusal->empty())
            KVXStartProcess({CleanupProgram});
        else
            std::cerr << "clean-up program not started : " << *refusal << std::endl;
    }
    exitCode_ = code;
    Destroy();
}

}  // namespace smpinst
