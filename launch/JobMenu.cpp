/*
 * Builds the job pop-up and carries out its commands for the launch panel. OnJobButton first
 * copies the panel's controls into m_options, then opens the menu, so a save that follows writes
 * what the panel shows. Loading runs the other way: the job is read into m_options, copied to the
 * panel's members and controls, and then the kit's definitions may be laid over the record.
 * m_jobMru, refilled when the menu is built, links a recent-file command to its path.
 */
#include "JobMenu.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "DefFile.h"
#include "JobFile.h"
#include "LaunchPanel.h"
#include "LaunchStrings.h"
#include "LaunchOptions.h"
#include "PanelDialogs.h"
#include "Registry.h"
#include "Settings.h"

namespace {

constexpr char16_t kJobFilter[] = u"Drovane Job File (*.dwj)|*.dwj|All Files (*.*)|*.*||";
constexpr std::int32_t kNameBufferChars = 1023;

}  // namespace

ui::CMenu* BuildJobMenu(ui::CMenu& menu, std::vector<CWideString>& paths) {
    EnsurePanelDialogResources();
    paths.clear();
    if (!menu.LoadMenu(job_menu::kMenuId)) return nullptr;
    ui::CMenu* popup = menu.GetSubMenu(0);
    if (!popup) return nullptr;
    bool inserted = false;
    // Going from 5 down to 1 while inserting at the front leaves both the menu and paths in the
    // order 1 to 5, as each entry pushes the later ones down. Entry n gets command 4999 + n, so
    // entry 1 has 5000.
    for (int n = job_menu::kMruCount; n >= 1; --n) {
        const std::u16string value =
            win::GetProfileString(kSectionSettings, RecentValueName(RecentList::Job, n).View(), u"");
        const CWideString path(value.data(), static_cast<std::int32_t>(value.size()));
        // Empty entries are stored too, so that an index in paths equals the command minus
        // kMruFirst.
        paths.insert(paths.begin(), path);
        if (path.IsEmpty()) continue;
        const std::int32_t slash = path.ReverseFind('\\');
        const CWideString shown = slash < 0 ? path : path.Mid(slash + 1);
        popup->InsertMenu(3, ui::MF_BYPOSITION | ui::MF_STRING, job_menu::kMruFirst - 1 + n, ToText(shown));
        inserted = true;
    }
    if (!inserted) popup->DeleteMenu(2, ui::MF_BYPOSITION);
    return popup;
}

CWideString ProposedJobName(const CWideString& clFile) {
    if (clFile.IsEmpty()) return {};
    // Without a separator both searches give -1, so Mid starts at 0 and takes the whole text. Only
    // the last extension goes: C:\nc\part.v2.cl gives part.v2.dwj.
    const std::int32_t sep = std::max(clFile.ReverseFind('\\'), clFile.ReverseFind('/'));
    CWideString name = clFile.Mid(sep + 1);
    if (const std::int32_t dot = name.ReverseFind('.'); dot >= 0) name = name.Left(dot);
    name += ".dwj";
    if (name.GetLength() > kNameBufferChars) name = name.Left(kNameBufferChars);
    return name;
}

CWideString WithJobExtension(const CWideString& path) {
    if (path.GetLength() >= 4 && path.Right(4).CompareNoCase(CWideString(".DWJ")) == 0) return path;
    return path + CWideString(".dwj");
}

CWideString JobDialogFolder() {
    CWideString folder = LoadBrowseFolder(BrowseFolder::Job);
    if (folder.IsEmpty()) {
        const char* lib = std::getenv("tolv_lib");
        folder = CWideString(lib ? lib : "") + CWideString("\\work");
    }
    return folder;
}

bool ChooseJobFile(bool load, ui::CWnd* owner, const CWideString& clFile, CWideString& path) {
    // Both cases keep the current folder unchanged, because SetBaseFile and MakePortablePath
    // complete relative names against it.
    const std::uint32_t flags = load ? ui::OFN_FILEMUSTEXIST | ui::OFN_HIDEREADONLY | ui::OFN_NOCHANGEDIR
                                     : ui::OFN_HIDEREADONLY | ui::OFN_NOCHANGEDIR | ui::OFN_OVERWRITEPROMPT;
    const CWideString proposed = load ? CWideString() : ProposedJobName(clFile);
    ui::CFileDialog dialog(load, u"dwj", ToText(proposed), flags, kJobFilter, owner);
    dialog.m_request.initialDir = ToText(JobDialogFolder());
    if (dialog.DoModal() != ui::IDOK) return false;
    path = ToWide(dialog.GetPathName());
    SaveBrowseFolder(BrowseFolder::Job, FolderOfPath(path));
    if (!load) path = WithJobExtension(path);
    return true;
}

int ReadJobIntoOptions(SLaunchOptions& options, const CWideString& path) {
    // The result can be ignored: the next call loads the same file and reports the failure.
    ReadJobDefAndKit(options, path);
    return ReadJobFile(options, path);
}

void AddJobMru(const CWideString& path) { SaveRecentList(RecentList::Job, path); }

void ApplyKitDefinitions(SLaunchOptions& options, const CWideString& kit) {
    ScratchOptions scratch;
    int read = 0;
    {
        // The scratch record is current only while it is read.
        ScopedCurrentOptions current(&scratch.options);
        // This reset takes no record and acts on the current one, so the scratch record has to be
        // made current first; otherwise the job just loaded would be lost.
        ResetLaunchOptions();
        // The job's DEF file is carried in so that copying it back below keeps it unless the kit's
        // file changes it.
        scratch.options.defFile = options.defFile;
        const CWideString path = KitDefPath(kit);
        read = !path.IsEmpty() && ReadDefFile(scratch.options, path);
    }
    // A kit file that cannot be read would only give the reset values; the
    // job's own settings stay.
    if (!read) return;
    const SLaunchOptions& s = scratch.options;
    options.defFile = s.defFile;
    // From here on fields are copied whether or not the kit's file names them, so a key missing
    // there replaces the job's value with the reset one.
    options.macrosBefore = s.macrosBefore;
    options.macrosAfter = s.macrosAfter;
    options.insertFile = s.insertFile;
    options.wordsFile = s.wordsFile;
    options.inputFormat = s.inputFormat;
    if (SCamSettings* cam = options.camSettings) {
        cam->camCustomized = scratch.cam.camCustomized;
        cam->comment = scratch.cam.comment;
        cam->inputWidth = scratch.cam.inputWidth;
        cam->circles = scratch.cam.circles;
        cam->nullInput = scratch.cam.nullInput;
        cam->circleDirection = scratch.cam.circleDirection;
    }
}

// --- the panel's side of the menu --------------------------------------------------------

void CLaunchPanelDlg::OnJobButton() {
    UpdateData(true);
    SLaunchOptions& o = m_options;
    o.clFile = ToWide(m_strClFile);
    o.dbFile = ToWide(m_strDatabase);
    if (o.camSettings) o.camSettings->doNotSaveDbNames = 0;
    o.detail = m_nDetail;
    o.background = m_nBackground;
    o.pid = ToWide(m_strProgramId);
    o.userParameters = ToWide(m_strUserParameters);
    if (const std::uint32_t memory = MemoryDatabaseEntry(); memory != 0) {
        // A memory database replaces both file names and sets the flag cleared above; with an
        // empty path the typed name stays and the flag remains 0.
        if (const CWideString path = MemoryDatabasePath(memory); !path.IsEmpty()) {
            o.dbFile = path;
            o.modelDbFile = path;
            if (o.camSettings) o.camSettings->doNotSaveDbNames = 1;
        }
    }
    // The post as a job stores it: the bare name for the newest revision.
    if (const int post = m_cbPost.GetCurSel(); post == 0) {
        o.postName = CWideString(std::to_string(m_nMachin).c_str());
    } else if (post > 0) {
        CWideString name = ToWide(m_cbPost.GetLBText(post));
        // Index 0 is the newest revision and leaves the bare name. For another one, MILL with
        // revision text 7 becomes MILL.160;7, while a name that already has a dot or a semicolon
        // does not get a second.
        if (const int revision = m_cbRevision.GetCurSel(); revision > 0) {
            if (name.Find(u'.') < 0) name += CWideString(".160");
            if (name.Find(u';') < 0) {
                name += u';';
                name += ToWide(m_cbRevision.GetLBText(revision));
            }
        }
        o.postName = name;
    }

    ui::CMenu menu;
    ui::CMenu* popup = BuildJobMenu(menu, m_jobMru);
    if (!popup) return;
    ui::RECT r = ControlRect(panel::kJob);
    ClientToScreen(&r);
    popup->TrackPopupMenu(ui::TPM_LEFTALIGN | ui::TPM_RIGHTBUTTON, r.right, r.top, this);
}

void CLaunchPanelDlg::LoadJob(const CWideString& path) {
    UpdateData(true);
    SaveBrowseFolder(BrowseFolder::Job, FolderOfPath(path));
    if (!ReadJobIntoOptions(m_options, path)) {
        ui::MessageBox(this, ToText(FormatLaunchString(kStrJobFileError, path)), ToText(DialogString(548)), ui::MB_OK);
        return;
    }
    m_strDatabase = ToText(m_options.dbFile);
    m_strProgramId = ToText(m_options.pid);
    m_nDetail = m_options.detail;
    m_nBackground = m_options.background;
    m_strClFile = ToText(m_options.clFile);
    m_strUserParameters = ToText(m_options.userParameters);
    UpdateData(false);
    m_bInitialised = 0;
    FillPostList();
    m_bInitialised = 1;
    OnBackground();
    // The kit comes last and replaces the job's macros, words and input format, but a job marked
    // as customized keeps its own.
    if (!m_options.interfaceKit.IsEmpty() && (!m_options.camSettings || m_options.camSettings->camCustomized == 0))
        ApplyKitDefinitions(m_options, m_options.interfaceKit);
}

void CLaunchPanelDlg::OnJobLoad() {
    CWideString path;
    if (!ChooseJobFile(true, this, ToWide(m_strClFile), path)) return;
    ui::CWaitCursor wait;
    LoadJob(path);
    AddJobMru(path);
}

void CLaunchPanelDlg::OnJobSave() {
    UpdateData(true);
    CWideString path;
    if (!ChooseJobFile(false, this, ToWide(m_strClFile), path)) return;
    UpdateData(true);
    // m_options still holds what OnJobButton copied from the controls; UpdateData alone refreshes
    // only the panel's members.
    if (!WriteJobFile(m_options, path)) {
        ui::MessageBox(this, ToText(FormatLaunchString(kStrJobFileError, path)), ToText(DialogString(548)), ui::MB_OK);
        return;
    }
    AddJobMru(path);
}

void CLaunchPanelDlg::OnJobMru(int id) {
    ui::CWaitCursor wait;
    // Command 5002 gives index 2, the third entry. The bounds test also covers a command that
    // arrives before a menu has filled m_jobMru.
    const int index = id - job_menu::kMruFirst;
    if (index < 0 || index >= static_cast<int>(m_jobMru.size()) || m_jobMru[static_cast<std::size_t>(index)].IsEmpty())
        return;
    LoadJob(m_jobMru[static_cast<std::size_t>(index)]);
}
