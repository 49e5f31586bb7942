/*
 * Runs the launch panel as a modal dialog over one SLaunchOptions record, held by reference. The
 * constructor copies the record into dialog members and maps events to handlers; OnInitDialog then
 * fills the lists and restores the window position. While the panel is up, UpdateData moves values
 * between controls and members, and a handler that changes the database calls FillPostList so that
 * the posts follow it. OnOK writes the members back into the record and saves the recently used
 * lists, though some handlers update the record earlier. RunLaunchPanelDialog turns the dialog's
 * result into a PanelResult.
 */
#include "LaunchPanel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CamInterfaceDlg.h"
#include "DefFile.h"
#include "HostPath.h"
#include "InstallNames.h"
#include "LaunchApp.h"
#include "LaunchStrings.h"
#include "NewFiles.h"
#include "OptionsDlg.h"
#include "PathUtils.h"
#include "PostDatabase.h"
#include "Registry.h"
#include "Resources.h"
#include "Settings.h"
#include "Shell.h"
#include "SimulationDlg.h"
#include "StartupSteps.h"

bool LoadLaunchPanelResources(ui::Resources& resources, std::string* error);

namespace {

// W and T carry text between the record's CWideString fields and the dialog's ui::Text members; W
// passes the length explicitly, so the view needs no terminator.
CWideString W(ui::TextView text) { return CWideString(text.data(), static_cast<std::int32_t>(text.size())); }
ui::Text T(const CWideString& text) { return ui::Text(text.View()); }

constexpr char16_t kSettings[] = u"Settings";

// The tools of the tool-tip control, in the order they are added.
constexpr int kTipControls[] = {
    panel::kClFile,   panel::kDatabase,  panel::kBrowseClFile, panel::kBrowseDatabase, panel::kProgramId,
    panel::kUserParameters, panel::kMachinNumber, panel::kFull, panel::kProgress, panel::kMinimize,
    ui::IDOK,         ui::IDCANCEL,      ui::IDHELP,           panel::kOptions,        panel::kCam,
    panel::kSimulation, panel::kImport,  panel::kJob,          panel::kBackground,     panel::kRevisionList,
    panel::kPostList};

struct TipText {
    int id;
    std::uint32_t string;
};
// kCam and kSimulation have no row because GetToolTipText composes their tips from the record.
constexpr TipText kTips[] = {
    {ui::IDOK, 714},           {ui::IDCANCEL, 715},           {ui::IDHELP, 716},
    {panel::kOptions, 717},    {panel::kDescription, 778},    {panel::kProgramId, 707},
    {panel::kUserParameters, 709}, {panel::kPostList, 708},   {panel::kMachinNumber, 710},
    {panel::kDatabase, 704},   {panel::kBrowseDatabase, 706}, {panel::kClFile, 703},
    {panel::kBrowseClFile, 705}, {panel::kFull, 711},         {panel::kProgress, 712},
    {panel::kMinimize, 713},   {panel::kJob, 774},            {panel::kBackground, 775},
    {panel::kImport, 773},     {panel::kRevisionList, 776},
};

// Leading decimal number as the C library reads it.
int LeadingNumber(const std::u16string& text) {
    std::string narrow;
    // A character outside ASCII becomes '?', which ends the number for atoi: "12" gives 12, and a
    // text with no leading digits gives 0.
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return std::atoi(narrow.c_str());
}

}  // namespace

// --- resources and helpers -------------------------------------------------------

void EnsureLaunchPanelResources() {
    // The static initialiser runs the load once per process, so a failure is reported once and not
    // retried. The constructor calls this function in a comma expression ahead of the dialog id,
    // so the template is loaded before the base class receives that id.
    static const bool loaded = [] {
        std::string error;
        const bool ok = LoadLaunchPanelResources(ui::AppResources(), &error);
        if (!ok) ui::AfxMessageBox(ui::FromUtf8("Error: the launch panel's resources are damaged: " + error));
        return ok;
    }();
    (void)loaded;
}

CWideString PanelString(std::uint32_t id) {
    // Loading here lets callers ask for a string before any panel has been constructed.
    EnsureLaunchPanelResources();
    return W(ui::LoadString(id));
}

CWideString PanelFormat(std::uint32_t id, const CWideString& a) {
    CWideString text = PanelString(id);
    const std::int32_t at = text.Find(CWideString("%s"));
    if (at < 0) return text;
    // The marker is two characters long, hence at + 2. The argument is joined in as plain text, so
    // a percent sign inside a file name has no effect.
    return text.Left(at) + a + text.Mid(at + 2);
}

CWideString PanelFormat(std::uint32_t id, const CWideString& a, const CWideString& b) {
    const CWideString text = PanelString(id);
    const CWideString marker("%s");
    const std::int32_t first = text.Find(marker);
    if (first < 0) return text;
    // The second marker is searched for only in the text after the first, so a "%s" inside the
    // first argument is never replaced. With "Copy %s to %s", first is 5, rest is " to %s" and
    // second is 4, which gives "Copy ", a, " to ", b. With a single marker, b is dropped.
    const CWideString rest = text.Mid(first + 2);
    const std::int32_t second = rest.Find(marker);
    if (second < 0) return text.Left(first) + a + rest;
    return text.Left(first) + a + rest.Left(second) + b + rest.Mid(second + 2);
}

bool PanelFileExists(const CWideString& name) {
    if (name.IsEmpty()) return false;
    const std::string host = base::host_path(WideToNarrow(name.View()));
    struct stat st {};
    // An empty host path counts as not existing, so stat is not called for it.
    return !host.empty() && ::stat(host.c_str(), &st) == 0;
}

CWideString WithDatabaseExtension(const CWideString& name) {
    // The minimum of five characters demands a stem before the extension: "a.DBF" stays as it is,
    // "post" becomes "post.dbf", and a bare ".dbf" becomes ".dbf.dbf".
    if (name.GetLength() >= 5 && name.Right(4).CompareNoCase(CWideString(".DBF")) == 0) return name;
    return name + CWideString(".dbf");
}

int CreateNewDatabase(CPostDatabase& database, const CWideString& fileName) {
    const std::string host = base::host_path(WideToNarrow(fileName.View()));
    if (host.empty()) return 0;
    // Reserve the name: whoever created the file first keeps it.
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The open also fails for a missing folder or a lack of permission, so 0 does not prove that
    // the name is taken.
    if (fd < 0) return 0;
    ::close(fd);
    // The descriptor is already closed because only the reserved name matters; CreateDatabase is
    // given the name. If it fails, the reserved file is removed, since a leftover would make the
    // exclusive create fail on the next attempt.
    if (database.CreateDatabase(0, 1, fileName, 5, 1) != 0) {
        ::unlink(host.c_str());
        return 0;
    }
    return 1;
}

// --- the panel ------------------------------------------------------------------

CLaunchPanelDlg::CLaunchPanelDlg(SLaunchOptions& options, ui::CWnd* parent)
    : CDialog((EnsureLaunchPanelResources(), panel::kDialogId), parent), m_options(options) {
    // The members are seeded here so that the first transfer to the controls shows the record's
    // values. From then on the members are the working copy.
    m_strDatabase = T(options.dbFile);
    m_strProgramId = T(options.pid);
    m_nDetail = options.detail;
    m_strClFile = T(options.clFile);
    m_strUserParameters = T(options.userParameters);
    m_nBackground = options.background;
    // The record's value is not used for this field; 1 lies inside the 1 to 99 range that
    // DoDataExchange enforces.
    m_nMachin = 1;
    LoadAccelerators(panel::kAccelerators);

    using ui::Event;
    // The handlers capture this, so the map is valid only as long as the dialog object.
    Map(Event::Clicked, panel::kBrowseClFile, [this] { OnBrowseClFile(); });
    Map(Event::Clicked, panel::kBrowseDatabase, [this] { OnBrowseDatabase(); });
    Map(Event::Clicked, panel::kOptions, [this] { OnOptions(); });
    Map(Event::SelChange, panel::kPostList, [this] { OnSelChangePost(); });
    Map(Event::Clicked, ui::IDHELP, [this] { OnHelp(); });
    Map(Event::EditUpdate, panel::kClFile, [this] { OnEditUpdateClFile(); });
    Map(Event::SelEndOk, panel::kClFile, [this] { OnSelEndOkClFile(); });
    Map(Event::SelEndOk, panel::kDatabase, [this] { OnSelEndOkDatabase(); });
    Map(Event::KillFocus, panel::kDatabase, [this] { OnKillFocusDatabase(); });
    Map(Event::Destroy, 0, [this] { OnDestroy(); });
    Map(Event::KillFocus, panel::kMachinNumber, [this] { OnKillFocusMachin(); });
    Map(Event::Clicked, panel::kCam, [this] { OnCam(); });
    Map(Event::Clicked, panel::kSimulation, [this] { OnSimulation(); });
    Map(Event::Clicked, panel::kJob, [this] { OnJobButton(); });
    Map(Event::Clicked, panel::kBackground, [this] { OnBackground(); });
    Map(Event::Clicked, panel::kImport, [this] { OnImport(); });
    Map(ui::Command, panel::kJobLoad, [this] { OnJobLoad(); });
    Map(ui::Command, panel::kJobSave, [this] { OnJobSave(); });
    Map(Event::SelChange, panel::kRevisionList, [this] { OnSelChangeRevision(); });
    MapHelp([this](const ui::HelpInfo& info) { return OnHelpInfo(info); });
    // One handler serves the ids 5000 to 5005 and receives the chosen id, from which it can tell
    // the entries apart.
    MapRange(ui::Command, panel::kJobMruFirst, panel::kJobMruLast, [this](int id) { OnJobMru(id); });
    // The range takes in every 16-bit id; OnToolTipNeedText returns false for those without a tip.
    MapToolTipText(0, 0xFFFF, [this](int id, ui::Text& text) { return OnToolTipNeedText(id, text); });
}

CLaunchPanelDlg::~CLaunchPanelDlg() = default;

void CLaunchPanelDlg::DoDataExchange(ui::CDataExchange* pDX) {
    ui::CDialog::DoDataExchange(pDX);
    // Controls are bound before the values are exchanged. Code that uses a control member, such as
    // the list filling in OnInitDialog, therefore has to run after the first exchange.
    ui::DDX_Control(pDX, panel::kRevisionList, m_cbRevision);
    ui::DDX_Control(pDX, panel::kJob, m_btnJob);
    ui::DDX_Control(pDX, panel::kSimulation, m_btnSimulation);
    ui::DDX_Control(pDX, panel::kMachinSpin, m_spinMachin);
    ui::DDX_Control(pDX, panel::kMachinNumber, m_editMachin);
    ui::DDX_Control(pDX, panel::kMachinLabel, m_lblMachin);
    ui::DDX_Control(pDX, panel::kDatabase, m_cbDatabase);
    ui::DDX_Control(pDX, panel::kClFile, m_cbClFile);
    ui::DDX_Control(pDX, panel::kDescription, m_txtDescription);
    ui::DDX_Control(pDX, panel::kPostList, m_cbPost);
    ui::DDX_Control(pDX, ui::IDOK, m_btnOk);
    ui::DDX_Control(pDX, panel::kOptions, m_btnOptions);
    ui::DDX_Text(pDX, panel::kDatabase, m_strDatabase);
    ui::DDX_Text(pDX, panel::kProgramId, m_strProgramId);
    // m_nDetail is the zero-based position in the radio group that starts at kFull, not a control
    // id.
    ui::DDX_Radio(pDX, panel::kFull, m_nDetail);
    ui::DDX_CBString(pDX, panel::kClFile, m_strClFile);
    ui::DDX_Text(pDX, panel::kUserParameters, m_strUserParameters);
    ui::DDX_Text(pDX, panel::kMachinNumber, m_nMachin);
    // The range check directly follows the exchange of its own field, so that a failure concerns
    // that field. Keep 1 and 99 equal to the spin button's range in OnInitDialog.
    ui::DDV_MinMaxInt(pDX, m_nMachin, 1, 99);
    ui::DDX_Check(pDX, panel::kBackground, m_nBackground);
}

bool CLaunchPanelDlg::OnInitDialog() {
    m_bInitialised = 0;
    CompleteOutputNames(m_options);
    // The base class call comes before the fill functions because they need the bound controls.
    ui::CDialog::OnInitDialog();
    RestoreWindowPosition();
    FillClMruList();
    FillDbMruList();

    // Bitmap 906: the post images (0 post, 1 unused, 2 dedicated post).
    m_postImages.Create(16, 16, 0xff00ff, 0, 32);
    {
        constexpr int kCount = 3;
        // The strip is one row-major picture of 48 by 16 pixels holding three images side by side,
        // prefilled with the colour also passed to Create.
        std::vector<std::uint32_t> strip(static_cast<std::size_t>(16 * kCount * 16), 0xff00ff);
        auto put = [&](int image, int x, int y, std::uint32_t colour) {
            // A row is 48 pixels wide and each image starts 16 pixels after the one before: image
            // 2, x 3, y 2 lands at 96 + 32 + 3 = 131.
            strip[static_cast<std::size_t>(y * 16 * kCount + image * 16 + x)] = colour;
        };
        for (int image = 0; image < kCount; ++image) {
            const std::uint32_t body = image == 2 ? 0xd07020 : 0x3060c0;  // orange or blue sheet
            // The sheet covers x 3 to 12 and y 2 to 13, with a dark one-pixel edge.
            for (int y = 2; y < 14; ++y)
                for (int x = 3; x < 13; ++x) put(image, x, y, (x == 3 || x == 12 || y == 2 || y == 13) ? 0x202020 : body);
            // The step of 3 puts white lines at y 5, 8 and 11, inside the edge.
            for (int y = 5; y < 12; y += 3)
                for (int x = 5; x < 11; ++x) put(image, x, y, 0xffffff);  // lines of text
        }
        m_postImages.AddStrip(strip, 16 * kCount, 16);
    }
    // The image list is attached before FillPostList so that the entries have images to refer to.
    m_cbPost.SetImageList(&m_postImages);
    FillPostList();

    // Names are completed a second time now that the post list is filled, but only while the tape
    // name is still empty, so a name already set is kept.
    if (m_options.tapeFile.IsEmpty()) CompleteOutputNames(m_options);
    m_spinMachin.SetRange(1, 99);
    if (!m_options.modelDbFile.IsEmpty() || !m_options.modelName.IsEmpty())
        win::WriteProfileInt(kSettings, u"Sim Enabled", 1);
    // The check can only clear the flag; passing it leaves the record's own simulation value
    // unchanged.
    if (!CheckModel()) m_options.simulation = 0;
    // Called directly to bring the detail buttons into line with the initial check box, as no
    // click has happened yet.
    OnBackground();
    m_bInitialised = 1;
    SetUpToolTips();
    ShowWindow(ui::SW_SHOW);
    // This runs last, with the panel visible and its lists filled. The callback lets an import
    // rebuild the post list.
    CheckNewFiles(ImportContext{this, W(m_strDatabase), [this] { FillPostList(); }});
    return true;
}

void CLaunchPanelDlg::RestoreWindowPosition() {
    const std::u16string value = win::GetProfileString(kSettings, u"Last Position", u"");
    if (value.empty()) return;
    // The value has the form "left,top" that OnDestroy writes, for example "120,80".
    const std::size_t comma = value.find(u',');
    if (comma == std::u16string::npos) return;  // not a position this panel wrote
    int x = LeadingNumber(value.substr(0, comma));
    int y = LeadingNumber(value.substr(comma + 1));
    ui::RECT r;
    GetWindowRect(&r);
    const int width = r.Width(), height = r.Height();
    const int desktopWidth = ui::GetSystemMetrics(ui::SM_CXSCREEN);
    const int desktopHeight = ui::GetSystemMetrics(ui::SM_CYSCREEN);
    // Clamping keeps the window on a desktop that may have shrunk since the position was saved.
    // With a width of 600 on a 1920 desktop, a saved x of 1800 becomes 1920 - 600 - 1 = 1319, and
    // a negative x becomes 1.
    if (x < 0) x = 1;
    if (width + x > desktopWidth) x = desktopWidth - width - 1;
    if (y < 0) y = 1;
    if (height + y > desktopHeight) y = desktopHeight - height - 1;
    SetWindowPos(x, y);
}

// --- recently used lists -------------------------------------------------------------

void CLaunchPanelDlg::FillClMruList() {
    for (const CWideString& entry : LoadRecentList(RecentList::Cl)) m_cbClFile.AddString(entry.View());
}

void CLaunchPanelDlg::FillDbMruList() {
    for (const CWideString& entry : LoadRecentList(RecentList::Dbf)) m_cbDatabase.AddString(entry.View());
    const std::int32_t memory = m_options.camSettings ? m_options.camSettings->memoryDatabase : 0;
    // A nonzero number means that the CAM side supplies its posts in memory. That entry goes to
    // the top with the number as its item data, and it replaces the database name taken from the
    // record.
    if (memory != 0) {
        const CWideString name = LoadLaunchString(kStrPostsInMemory);
        m_cbDatabase.InsertString(0, name.View());
        m_cbDatabase.SetItemData(0, static_cast<std::uint32_t>(memory));
        m_strDatabase = T(name);
        // Shows the replaced name. OnInitDialog calls FillPostList later, when the member already
        // holds it.
        UpdateData(false);
    }
}

void CLaunchPanelDlg::SaveClMru() { SaveRecentList(RecentList::Cl, W(m_strClFile)); }

void CLaunchPanelDlg::SaveDbMru() {
    // The entry's label is not a file name, so it would be useless in a later session.
    if (MemoryDatabaseEntry() != 0) return;  // the in-memory database is never recorded
    SaveRecentList(RecentList::Dbf, W(m_strDatabase));
}

std::uint32_t CLaunchPanelDlg::MemoryDatabaseEntry() {
    // The current text is looked up as a whole entry. A typed name that is not in the list gives
    // 0, the same answer as for an ordinary file.
    const int at = m_cbDatabase.FindStringExact(-1, m_strDatabase);
    if (at == ui::CB_ERR || m_strDatabase.empty()) return 0;
    return static_cast<std::uint32_t>(m_cbDatabase.GetItemData(at));
}

CWideString CLaunchPanelDlg::MemoryDatabasePath(std::uint32_t number) {
    CWideString path;
    // Zero means no in-memory database. Callers must test for an empty path before using the
    // result.
    if (number == 0 || MakeTempFileName(path, number) == 0) return CWideString();
    return path;
}

// --- CL file --------------------------------------------------------------------------

void CLaunchPanelDlg::OnBrowseClFile() {
    ui::CFileDialog dialog(true, {}, {}, 0x100C, PanelString(525).View(), this);
    // The environment variable, when set, takes precedence over the folder remembered from the
    // last browse.
    if (const char* folder = std::getenv("tolv_cl"))
        dialog.m_request.initialDir = T(CWideString(NarrowToWide(folder).c_str()));
    else
        dialog.m_request.initialDir = T(LoadBrowseFolder(BrowseFolder::Cl));
    if (dialog.DoModal() != ui::IDOK) return;
    // Collects what the user has typed in the other fields first; otherwise the UpdateData(false)
    // below would overwrite it with old member values.
    UpdateData(true);
    m_strClFile = dialog.GetPathName();
    SaveBrowseFolder(BrowseFolder::Cl, PathFolder(W(m_strClFile)));
    UpdateData(false);
    // Setting the text from code is followed by the edit handler explicitly, so the buttons and
    // output names follow the new file.
    OnEditUpdateClFile();
}

void CLaunchPanelDlg::OnSelEndOkClFile() {
    const int sel = m_cbClFile.GetCurSel();
    if (sel < 0) return;
    UpdateData(true);
    // The text comes from the list entry and is assigned after UpdateData(true), which would
    // otherwise replace it with the content of the edit part.
    m_strClFile = m_cbClFile.GetLBText(sel);
    UpdateData(false);
    OnEditUpdateClFile();
}

void CLaunchPanelDlg::OnEditUpdateClFile() {
    if (!UpdateData(true)) return;
    const int post = m_cbPost.GetCurSel();
    const ui::Text postText = post >= 0 ? m_cbPost.GetLBText(post) : ui::Text();
    // Launching needs both a CL file and a selected post; without either one the three buttons are
    // disabled and the record is left alone.
    if (m_strClFile.empty() || postText.empty()) {
        EnableLaunchButtons(false, false, false);
        return;
    }
    EnableLaunchButtons(true, true, true);
    m_options.clFile = W(m_strClFile);
    // Options accepted earlier belonged to the previous CL file, so the user is asked about them.
    // Yes clears both flags, No keeps them, and the output names are completed in either case.
    if (m_options.optionsAccepted || m_options.vswAccepted) {
        if (ui::AfxMessageBox(PanelString(580).View(), ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES) {
            m_options.optionsAccepted = 0;
            m_options.vswAccepted = 0;
        }
    }
    CompleteOutputNames(m_options);
}

void CLaunchPanelDlg::EnableLaunchButtons(bool ok, bool options, bool sim) {
    m_btnOk.EnableWindow(ok);
    m_btnOptions.EnableWindow(options);
    m_btnSimulation.EnableWindow(sim);
}

// --- database -------------------------------------------------------------------------

void CLaunchPanelDlg::OnBrowseDatabase() {
    ui::CFileDialog dialog(true, {}, {}, 0xC, PanelString(512).View(), this);
    dialog.m_request.title = T(PanelString(568));
    CWideString folder = LoadBrowseFolder(BrowseFolder::Dbf);
    // Without a remembered folder, browsing starts in the installation's work folder.
    if (folder.IsEmpty()) folder = GetInstallName(kNameWorkFolder, kLetterLaunchPanel);
    dialog.m_request.initialDir = T(folder);
    if (dialog.DoModal() != ui::IDOK) return;
    UpdateData(true);
    // Taken after UpdateData(true), so it holds the text now in the control. It serves as the
    // comparison value and as the fallback if a new database cannot be created.
    const ui::Text previous = m_strDatabase;
    m_strDatabase = dialog.GetPathName();
    SaveBrowseFolder(BrowseFolder::Dbf, PathFolder(W(m_strDatabase)));
    if (m_strDatabase == previous) return;
    CWideString name = W(m_strDatabase);
    if (!PanelFileExists(name)) {
        // A name without the extension names "x.dbf": an existing one is
        // opened as it is, a missing one is created.
        name = WithDatabaseExtension(name);
        if (!PanelFileExists(name)) {
            CPostDatabase database(GetPlatformNumber(), GetInstallName(kNameLockMode, kLetterLaunchPanel));
            // On failure the previous name returns to the field, so the panel does not point to a
            // database that does not exist.
            if (!CreateNewDatabase(database, name)) name = W(previous);
        }
        m_strDatabase = T(name);
    }
    UpdateData(false);
    FillPostList();
}

void CLaunchPanelDlg::OnSelEndOkDatabase() {
    // The member still holds the name in use, so choosing the same entry again does not rebuild
    // the post list.
    const ui::Text previous = m_strDatabase;
    const int sel = m_cbDatabase.GetCurSel();
    m_strDatabase = sel >= 0 ? m_cbDatabase.GetLBText(sel) : ui::Text();
    if (m_strDatabase == previous) return;
    UpdateData(false);
    FillPostList();
}

void CLaunchPanelDlg::OnKillFocusDatabase() {
    // Saved before UpdateData overwrites the member; only a real change of text causes the posts
    // to be read again.
    const ui::Text previous = m_strDatabase;
    if (!UpdateData(true)) return;
    if (m_strDatabase != previous) FillPostList();
}

void CLaunchPanelDlg::OnKillFocusMachin() { UpdateData(true); }

// --- buttons ---------------------------------------------------------------------------

// The Simulation dialog comes later; its button hands the record over and
// opens nothing yet.
void CLaunchPanelDlg::OnOptions() {
    if (!UpdateData(true)) return;
    // The options dialog works on the record through a pointer, so the current CL file name has to
    // be stored there first.
    m_options.clFile = W(m_strClFile);
    COptionsDlg dialog(&m_options, this);
    dialog.DoModal();
}

void CLaunchPanelDlg::OnCam() {
    CCamInterfaceDlg dialog(&m_options, this);
    dialog.DoModal();
}

void CLaunchPanelDlg::OnSimulation() {
    if (!UpdateData(true)) return;
    m_options.dbFile = W(m_strDatabase);
    CSimulationDlg dialog(&m_options);
    dialog.DoModal();
}

// The job menu is in JobMenu.cpp.
void CLaunchPanelDlg::OnImport() {
    // Brings the member up to date, because the import context takes the database name from it.
    UpdateData(true);
    ImportWithChooser(ImportContext{this, W(m_strDatabase), [this] { FillPostList(); }});
}

void CLaunchPanelDlg::OnBackground() {
    UpdateData(true);
    // The detail buttons are usable only while background is unchecked; m_nDetail keeps its value
    // either way.
    const bool enable = m_nBackground == 0;
    for (int id : {panel::kFull, panel::kProgress, panel::kMinimize})
        if (ui::CWnd* w = GetDlgItem(id)) w->EnableWindow(enable);
}

void CLaunchPanelDlg::OnHelp() { WinHelp(panel::kHelpContext); }

// --- tool tips -----------------------------------------------------------------------

void CLaunchPanelDlg::SetUpToolTips() {
    m_toolTip.Create(this, ui::TTS_ALWAYSTIP | ui::TTS_NOPREFIX | ui::TTS_BALLOON);
    m_toolTip.SetMaxTipWidth(400);
    // 0x7FFF is 32767 milliseconds, so a tip stays up for about 33 seconds.
    m_toolTip.SetDelayTime(ui::TTDT_AUTOPOP, 0x7FFF);
    for (int id : kTipControls) m_toolTip.AddTool(id);
    // The description is added with its rectangle instead of by id alone. The rectangle is taken
    // now, so moving that control would require updating the tool.
    m_toolTip.AddTool(panel::kDescription, ControlRect(panel::kDescription));
    m_toolTip.Activate(true);
}

bool CLaunchPanelDlg::OnToolTipNeedText(int id, ui::Text& text) {
    if (!GetToolTipText(id)) return false;
    // GetToolTipText leaves its result in m_strToolTip, which must be read before the next call
    // replaces it.
    text = m_strToolTip;
    return true;
}

bool CLaunchPanelDlg::GetToolTipText(int id) {
    if (id == panel::kCam) {
        CWideString tip = PanelString(718);
        // Composed at each request, so the tip reflects the record as it is now: the base text,
        // the interface name, an optional customised note and a full stop.
        if (!m_options.interfaceKit.IsEmpty()) {
            tip += PanelFormat(571, m_options.interfaceKit);
            if (m_options.camSettings && m_options.camSettings->camCustomized) tip += CWideString(" ") + PanelString(572);
            tip += CWideString(".");
        } else {
            tip += PanelString(570);
        }
        m_strToolTip = T(tip);
        return true;
    }
    if (id == panel::kSimulation) {
        CWideString tip = PanelString(772);
        tip += m_options.simulation ? PanelFormat(573, m_options.modelName) : PanelString(574);
        m_strToolTip = T(tip);
        return true;
    }
    for (const TipText& t : kTips) {
        if (t.id != id) continue;
        m_strToolTip = T(PanelString(t.string));
        return true;
    }
    return false;
}

bool CLaunchPanelDlg::PreTranslateMessage(ui::Message& msg) {
    // Accelerators come first; a key they consume goes no further.
    if (TranslateAccelerator(msg)) return true;
    const bool mouse =
        msg.message == ui::WM_MOUSEMOVE || msg.message == ui::WM_LBUTTONDOWN || msg.message == ui::WM_LBUTTONUP;
    if (ToolTipsEnabled() && mouse && m_toolTip.IsCreated()) {
        bool relayed = false;
        // A disabled control receives no mouse messages itself, so a move that arrives for the
        // dialog (target 0) is checked for a disabled child beneath it.
        if (msg.message == ui::WM_MOUSEMOVE && msg.target == 0)
            relayed = ui::RelayToolTipForDisabledChild(msg, *this, m_toolTip);
        // Messages from the edit part of the two file combo boxes are not relayed to the tool tip,
        // but they still reach the base class.
        const bool comboEdit = msg.editPart && (msg.target == panel::kClFile || msg.target == panel::kDatabase);
        if (!relayed && !comboEdit) m_toolTip.RelayEvent(msg);
    }
    return ui::CDialog::PreTranslateMessage(msg);
}

bool CLaunchPanelDlg::OnHelpInfo(const ui::HelpInfo& info) {
    if (!m_toolTip.IsCreated() || info.ctrlId == 0) return true;
    const ui::RECT r = ControlRect(info.ctrlId);
    ui::Message msg;
    // Help for a control is shown as its tool tip, by relaying an invented mouse move to the
    // middle of the control. A control of 50 by 14 gets the point 25, 7.
    msg.message = ui::WM_MOUSEMOVE;
    msg.target = info.ctrlId;
    msg.pt = {r.Width() / 2, r.Height() / 2};
    m_toolTip.RelayEvent(msg);
    return true;
}

// --- model check, OK and destroy ----------------------------------------------------------

int CLaunchPanelDlg::CheckModel() {
    const std::int32_t memory = m_options.camSettings ? m_options.camSettings->memoryDatabase : 0;
    // An in-memory database takes precedence over the model database named in the record.
    const CWideString file = memory != 0 ? MemoryDatabasePath(static_cast<std::uint32_t>(memory)) : m_options.modelDbFile;
    if (m_options.modelName.IsEmpty() || file.IsEmpty()) return 0;
    CPostDatabase database(GetPlatformNumber(), GetInstallName(kNameLockMode, kLetterLaunchPanel));
    database.SetMessageSwitch(0);
    // The directory must be read successfully (0) and reading must be allowed (1) before the model
    // is searched for.
    if (database.SetFileAndReadDirectory(file, 0) != 0 || database.ReadAllowed() != 1) return 0;
    return database.FindEntry(m_options.modelName, nullptr) ? 1 : 0;
}

void CLaunchPanelDlg::OnOK() {
    if (!UpdateData(true)) return;  // the range message has been shown
    m_options.clFile = W(m_strClFile);
    m_options.dbFile = W(m_strDatabase);
    SCamSettings* cam = m_options.camSettings;
    // Reset first, so that a value from an earlier run does not linger; the two in-memory cases
    // below set it again.
    if (cam) cam->doNotSaveDbNames = 0;
    if (const std::uint32_t memory = MemoryDatabaseEntry();
        memory != 0 && W(m_strDatabase).Compare(LoadLaunchString(kStrPostsInMemory)) == 0) {
        const CWideString path = MemoryDatabasePath(memory);
        // The label is replaced by the real path. If no path can be formed, dbFile keeps the
        // label.
        if (!path.IsEmpty()) m_options.dbFile = path;
        if (cam) cam->doNotSaveDbNames = 1;
    }
    // The model database is treated the same way, independently of which post database is
    // selected.
    if (cam && cam->memoryDatabase != 0 && m_options.modelDbFile.Compare(LoadLaunchString(kStrModelsInMemory)) == 0) {
        const CWideString path = MemoryDatabasePath(static_cast<std::uint32_t>(cam->memoryDatabase));
        if (!path.IsEmpty()) m_options.modelDbFile = path;
        cam->doNotSaveDbNames = 1;
    }
    m_options.detail = m_nDetail;
    m_options.background = m_nBackground;
    m_options.pid = W(m_strProgramId);
    m_options.userParameters = W(m_strUserParameters);
    m_options.postName = GetSelectedPostName(true);
    SaveClMru();
    // Uses the panel's own text and not m_options.dbFile, which may by now hold a temporary path.
    SaveDbMru();
    EndDialog(ui::IDOK);
}

void CLaunchPanelDlg::OnDestroy() {
    // The list is emptied while its window still exists, because its entries point to records
    // owned by this dialog.
    ClearPostList();
    m_jobMru.clear();
    ui::RECT r;
    GetWindowRect(&r);
    const std::string position = std::to_string(r.left) + "," + std::to_string(r.top);
    win::WriteProfileString(kSettings, u"Last Position", ui::FromUtf8(position));
}

// --- the program's entry ------------------------------------------------------------------

PanelResult RunLaunchPanelDialog(SLaunchOptions& options) {
    CLaunchPanelDlg dialog(options);
    const std::intptr_t result = dialog.DoModal();
    // The result -1 means the dialog could not be shown, which callers can tell apart from the
    // user cancelling.
    if (result == ui::IDOK) return PanelResult::Ok;
    return result == -1 ? PanelResult::Unavailable : PanelResult::Cancel;
}
