/*
 * Runs the dialog in which the user picks a model database, a model with its revision and a VSW
 * file for the simulation. The fields are filled from the launch record, and OnOK writes the
 * choices back to it. Opening, browsing, picking a list entry, leaving the database field and
 * resetting all end in FillModelList, which reads the database and rebuilds the model list;
 * choosing a model fills the revisions, and choosing a revision sets description and image. The
 * model list holds bare pointers to version records owned by m_records, so the two must be cleared
 * together. m_bInitialised tells the first fill, which selects the model named in the record, from
 * later ones.
 */
#include "SimulationDlg.h"

#include <cstdlib>
#include <string>

#include "InstallNames.h"
#include "LaunchApp.h"
#include "LaunchStrings.h"
#include "PanelDialogs.h"
#include "PathUtils.h"
#include "PostData.h"
#include "PostDatabase.h"
#include "Registry.h"
#include "Resources.h"
#include "Settings.h"
#include "Shell.h"
#include "VersionEntries.h"

bool LoadSimulationResources(ui::Resources& resources, std::string* error);

namespace {

using namespace simulation_dlg;

struct TipText {
    int id;
    std::uint32_t string;
};
// Pairs a control with the string number of its tip. OnToolTipNeedText searches it by id, so a
// control missing here shows no tip from this table.
constexpr TipText kTips[] = {
    {ui::IDOK, 736},      {ui::IDCANCEL, 769},        {ui::IDHELP, 738},     {kReset, 768},
    {kDescription, 780},  {kVswFile, 734},            {kModelDatabase, 765}, {kBrowseModelDatabase, 766},
    {kBrowseVsw, 735},    {kModelList, 767},          {kEnable, 770},        {kRevisionList, 779},
};

// Positions in the image strip that OnInitDialog draws; the two must be changed together.
constexpr int kDedicatedModelImage = 4;
constexpr int kModelImage = 5;

}  // namespace

void EnsureSimulationResources() {
    EnsureLaunchPanelResources();
    EnsurePanelDialogResources();
    // The static makes the load run once per process. A failure is reported that one time and not
    // tried again.
    static const bool loaded = [] {
        std::string error;
        const bool ok = LoadSimulationResources(ui::AppResources(), &error);
        if (!ok) ui::AfxMessageBox(ui::FromUtf8("Error: the simulation dialog's resources are damaged: " + error));
        return ok;
    }();
    (void)loaded;
}

CWideString SimulationString(std::uint32_t id) {
    // The string may be asked for before a dialog of this class exists, so the resources are
    // loaded here too.
    EnsureSimulationResources();
    return ToWide(ui::LoadString(id));
}

// The comma expression loads the resources before the base class receives the dialog's id. The
// record is kept by pointer and must outlive the dialog.
CSimulationDlg::CSimulationDlg(SLaunchOptions* options, ui::CWnd* parent)
    : CDialog((EnsureSimulationResources(), kDialogId), parent), m_pOptions(options) {
    // This default goes straight into the caller's record, so it remains there even if the dialog
    // is cancelled.
    if (m_pOptions->modelDbFile.IsEmpty()) m_pOptions->modelDbFile = m_pOptions->dbFile;
    m_strDatabase = ToText(m_pOptions->modelDbFile);
    m_bEnable = 1;

    using ui::Event;
    Map(Event::Clicked, kBrowseModelDatabase, [this] { OnBrowseModelDatabase(); });
    Map(Event::SelEndOk, kModelDatabase, [this] { OnSelEndOkModelDatabase(); });
    Map(Event::SelChange, kModelList, [this] { OnSelChangeModel(); });
    Map(Event::Clicked, kBrowseVsw, [this] { OnBrowseVsw(); });
    Map(Event::Clicked, kReset, [this] { OnReset(); });
    Map(Event::Clicked, kEnable, [this] { OnEnableSimulation(); });
    Map(Event::KillFocus, kModelDatabase, [this] { OnKillFocusModelDatabase(); });
    Map(Event::Destroy, 0, [this] { OnDestroy(); });
    Map(Event::SelChange, kRevisionList, [this] { OnSelChangeModelRevision(); });
    Map(Event::Clicked, ui::IDHELP, [this] { OnHelp(); });
    MapHelp([this](const ui::HelpInfo& info) { return ShowHelpToolTip(*this, m_toolTip, info); });
    // The range takes in all control ids; OnToolTipNeedText turns down those without an entry in
    // its table.
    MapToolTipText(0, 0xFFFF, [this](int id, ui::Text& text) { return OnToolTipNeedText(id, text); });
}

CSimulationDlg::~CSimulationDlg() = default;

// Binds the control members and carries the field values in both directions: UpdateData(true)
// reads the window into the members, UpdateData(false) writes them to it. A change made on one
// side is lost if the exchange then runs the wrong way.
void CSimulationDlg::DoDataExchange(ui::CDataExchange* pDX) {
    ui::CDialog::DoDataExchange(pDX);
    ui::DDX_Control(pDX, kRevisionList, m_cbRevision);
    ui::DDX_Control(pDX, ui::IDOK, m_btnOk);
    ui::DDX_Control(pDX, kDescription, m_txtDescription);
    ui::DDX_Control(pDX, kModelDatabase, m_cbModelDatabase);
    ui::DDX_Control(pDX, kModelList, m_cbModel);
    ui::DDX_CBString(pDX, kModelDatabase, m_strDatabase);
    ui::DDX_Text(pDX, kVswFile, m_strVsw);
    ui::DDX_Check(pDX, kEnable, m_bEnable);
}

// Used at opening and by OnReset. Setting m_strLastLoaded along with the database name keeps a
// mere loss of focus from reading the same database again.
void CSimulationDlg::LoadFieldsFromOptions() {
    m_strDatabase = ToText(m_pOptions->modelDbFile);
    m_strLastLoaded = m_strDatabase;
    m_strVsw = ToText(m_pOptions->vswFile);
    m_bEnable = m_nOpeningSimulation;
}

bool CSimulationDlg::OnInitDialog() {
    if (m_pOptions->modelDbFile.IsEmpty()) m_pOptions->modelDbFile = m_pOptions->dbFile;
    // Remembered apart from m_bEnable, which the user changes, so that OnReset can bring it back.
    m_nOpeningSimulation = m_pOptions->simulation;
    // Has to precede the base call, whose first data exchange shows these members in the controls.
    LoadFieldsFromOptions();
    ui::CDialog::OnInitDialog();
    SetUpDialogToolTips(*this, m_toolTip,
                        {kEnable, kModelDatabase, kModelList, kBrowseModelDatabase, kVswFile, kBrowseVsw, ui::IDOK,
                         ui::IDCANCEL, ui::IDHELP, kReset, kRevisionList, kDescription});

    // Bitmap 906: the panel's images; 4 is a dedicated model, 5 a model.
    m_modelImages.Create(16, 16, 0xff00ff, 0, 32);
    {
        constexpr int kCount = 6;
        // One strip of six 16 by 16 images side by side, so a row is 96 pixels long. Pixel x 3, y
        // 2 of image 4 lies at 2 * 96 + 4 * 16 + 3 = 259. Pixels not drawn keep the 0xff00ff that
        // is also given to Create.
        std::vector<std::uint32_t> strip(static_cast<std::size_t>(16 * kCount * 16), 0xff00ff);
        auto put = [&](int image, int x, int y, std::uint32_t colour) {
            strip[static_cast<std::size_t>(y * 16 * kCount + image * 16 + x)] = colour;
        };
        for (int image = 0; image < kCount; ++image) {
            const bool model = image >= kDedicatedModelImage;
            const std::uint32_t body =
                image == 2 || image == kDedicatedModelImage ? 0xd07020 : (model ? 0x30a050 : 0x3060c0);
            for (int y = 2; y < 14; ++y)
                for (int x = 3; x < 13; ++x) put(image, x, y, (x == 3 || x == 12 || y == 2 || y == 13) ? 0x202020 : body);
            for (int y = 5; y < 12; y += 3)
                for (int x = 5; x < 11; ++x) put(image, x, y, 0xffffff);
        }
        m_modelImages.AddStrip(strip, 16 * kCount, 16);
    }
    m_cbModel.SetImageList(&m_modelImages);

    // Comes before FillModelList, which looks up the in-memory entry in this list and may fall
    // back on its first name.
    FillModelDbMruList();
    FillModelList();
    // The opening selection is kept as an index, which OnReset uses after filling the list again.
    m_nOpeningModel = m_cbModel.GetCurSel();
    if (m_nOpeningModel < 0) {
        m_bEnable = 0;
        // The check box must change along with the member, because OnEnableSimulation reads the
        // window first and would bring back the old tick.
        CheckDlgButton(kEnable, 0);
    }
    OnEnableSimulation();
    // Set last, so that the fill above still takes the opening branch and selects the model named
    // in the record.
    m_bInitialised = 1;
    return true;
}

// Lists the recent databases and, if the record carries an in-memory database, puts that one on
// top. Its entry holds the database number as item data, which is how MemoryDatabaseEntry
// recognises it.
void CSimulationDlg::FillModelDbMruList() {
    const std::vector<CWideString> entries = LoadRecentList(RecentList::ModelDbf);
    for (const CWideString& entry : entries) m_cbModelDatabase.AddString(entry.View());
    const std::int32_t memory = m_pOptions->camSettings ? m_pOptions->camSettings->memoryDatabase : 0;
    if (memory == 0) return;
    const CWideString name = LoadLaunchString(kStrModelsInMemory);
    m_cbModelDatabase.InsertString(0, name.View());
    m_cbModelDatabase.SetItemData(0, static_cast<std::uint32_t>(memory));
    CWideString path;
    if (MakeTempFileName(path, static_cast<std::uint32_t>(memory)) == 0) path.Empty();
    const CWideString text = ToWide(m_strDatabase);
    // The record may hold either the display name or the temporary file's path; both are shown as
    // the display name.
    if (text.Compare(name) == 0 || (!path.IsEmpty() && text.Compare(path) == 0)) {
        m_strDatabase = ToText(name);
        UpdateData(false);
    }
}

// Returns the number of the in-memory database if its entry is the one named in the field. 0 means
// an empty field, a name not in the list or an entry without a number.
std::uint32_t CSimulationDlg::MemoryDatabaseEntry() {
    if (m_strDatabase.empty()) return 0;
    const int at = m_cbModelDatabase.FindStringExact(-1, m_strDatabase);
    if (at == ui::CB_ERR) return 0;
    return static_cast<std::uint32_t>(m_cbModelDatabase.GetItemData(at));
}

// The pointer belongs to m_records and is valid until the next ClearModelList.
PanelVersionList* CSimulationDlg::ModelRecords(int index) const {
    if (index < 0) return nullptr;
    return static_cast<PanelVersionList*>(m_cbModel.GetItemObject(index));
}

void CSimulationDlg::ClearModelList() {
    // The list is emptied before the records are freed, so no entry is left pointing at a deleted
    // record list.
    m_cbModel.ResetContent();
    m_records.clear();
    m_cbRevision.ResetContent();
}

void CSimulationDlg::FillModelList() {
    ui::CWaitCursor wait;
    // Takes the database name from the window. A caller that has set m_strDatabase itself must
    // first write it out with UpdateData(false), or its name is overwritten here.
    UpdateData(true);
    ClearModelList();
    // The remembered index belongs to the list just emptied.
    m_nLastImageModel = -1;

    CWideString databaseName = ToWide(m_strDatabase);
    bool fromMemory = false;
    if (const std::uint32_t memory = MemoryDatabaseEntry(); memory != 0) {
        CWideString path;
        if (MakeTempFileName(path, memory) != 0 && !path.IsEmpty()) {
            // Only the local name becomes the temporary file; m_strDatabase keeps the display name
            // that the user sees.
            databaseName = path;
            fromMemory = true;
        }
    }
    const std::int32_t memoryDatabase = m_pOptions->camSettings ? m_pOptions->camSettings->memoryDatabase : 0;
    if (memoryDatabase == 0) {
        // A database that does not exist is replaced by the first name in the list or, if the list
        // is empty, by the main database, and the field then shows the replacement. This is done
        // only when there is no in-memory database.
        if (!PanelFileExists(databaseName)) {
            if (m_cbModelDatabase.GetCount() > 0)
                databaseName = ToWide(m_cbModelDatabase.GetLBText(0));
            else
                databaseName = m_pOptions->dbFile;
            m_strDatabase = ToText(databaseName);
        }
        m_cbModelDatabase.SetWindowText(m_strDatabase);
    }

    if (!databaseName.IsEmpty()) {
        CPostDatabase database(GetPlatformNumber(), GetInstallName(kNameLockMode, kLetterLaunchPanel));
        if (database.SetFileAndReadDirectory(databaseName, 0) != 0) {
            if (!fromMemory) ui::AfxMessageBox(PanelFormat(538, ToWide(m_strDatabase)).View());
        } else if (database.ReadAllowed() != 1) {
            ui::AfxMessageBox(u"Unable to read database.");
        } else {
            for (std::int32_t p = 0; p < database.GetPostCount(); ++p) {
                PostInfo info;
                if (!database.GetPostInfo(p, info) || info.kind != 1) continue;
                const int entry = m_cbModel.InsertItem(-1, info.listName.View(), -1);
                if (entry < 0) continue;
                auto records = std::make_unique<PanelVersionList>();
                const bool lastDedicated = ListPostVersions(
                    database, p, info.versions, *records,
                    [](const VersionInfo& version, bool dedicated) -> std::optional<CWideString> {
                        // A version with a nonzero machineNumber that is not dedicated gets no
                        // label; with a machineNumber of 0 it is "Generated", and a dedicated one
                        // is "Dedicated" whatever its number.
                        if (version.machineNumber != 0 && !dedicated) return std::nullopt;
                        return CWideString(dedicated                     ? "Dedicated"
                                           : version.machineNumber != 0 ? "Not Generated"
                                                                        : "Generated");
                    });
                // A model without a single listed version could not be chosen meaningfully, so its
                // entry is taken out again.
                if (records->empty()) {
                    m_cbModel.DeleteItem(entry);
                    continue;
                }
                m_cbModel.SetItemImage(entry, lastDedicated ? kDedicatedModelImage : kModelImage);
                m_cbModel.SetItemObject(entry, records.get());
                // Moving the pointer does not move the record list, so the address stored in the
                // entry above stays valid.
                m_records.push_back(std::move(records));
            }
        }
    }

    if (m_bInitialised == 1) {
        // After the opening nothing is selected in the new list, so this clears the description
        // and updates the OK button.
        OnSelChangeModel();
    } else {
        SelectNamedModel();
        OnSelChangeModel();
        m_cbRevision.SetCurSel(0);
        OnSelChangeModelRevision();
    }
}

// Selects the model named in the record without its type and revision: "MILL.160;3" and "MILL;3"
// both look for "MILL". An exact match, ignoring case, is tried first. Failing that, and only for
// a name without a dot, the first entry that contains the whole name is taken. If nothing fits,
// the selection stays as it was.
void CSimulationDlg::SelectNamedModel() {
    const CWideString& modelName = m_pOptions->modelName;
    if (modelName.IsEmpty()) return;
    const std::int32_t dot = modelName.Find(u'.');
    const std::int32_t semicolon = modelName.Find(u';');
    CWideString search = modelName;
    if (dot >= 0 && modelName.Mid(dot + 1, 3).Compare(CWideString("160")) == 0)
        search = modelName.Left(dot);
    else if (semicolon >= 0)
        search = modelName.Left(semicolon);
    const int count = m_cbModel.GetCount();
    int found = ui::CB_ERR;
    for (int i = 0; i < count && found == ui::CB_ERR; ++i)
        if (ToWide(m_cbModel.GetLBText(i)).CompareNoCase(search) == 0) found = i;
    if (found == ui::CB_ERR && dot < 0)
        for (int i = 0; i < count && found == ui::CB_ERR; ++i)
            if (ToWide(m_cbModel.GetLBText(i)).Find(modelName) >= 0) found = i;
    if (found != ui::CB_ERR) m_cbModel.SetCurSel(found);
}

void CSimulationDlg::OnSelChangeModel() {
    const PanelVersionList* records = ModelRecords(m_cbModel.GetCurSel());
    if (!records) {
        m_txtDescription.SetWindowText(u"");
    } else {
        m_cbRevision.ResetContent();
        // One entry per record in the same order, so the index of a revision is also the position
        // of its record.
        for (const PanelVersionItem& item : *records) m_cbRevision.AddString(item.revision.View());
        m_cbRevision.SetCurSel(0);
        OnSelChangeModelRevision();
    }
    UpdateOkButton();
}

void CSimulationDlg::SetModelImageFromNewest(int index) {
    const PanelVersionList* records = ModelRecords(index);
    if (records && !records->empty())
        m_cbModel.SetItemImage(index, records->front().dedicated ? kDedicatedModelImage : kModelImage);
}

// Shows the chosen revision's description and gives the model the image of that revision. When
// another model was shown before, its image goes back to that of its first record, so a model's
// image follows a chosen revision only while that model is selected.
void CSimulationDlg::OnSelChangeModelRevision() {
    const int model = m_cbModel.GetCurSel();
    const PanelVersionList* records = ModelRecords(model);
    if (!records) {
        if (m_cbModel.GetCount() > 0) m_txtDescription.ShowWindow(ui::SW_HIDE);
        return;
    }
    const int revision = m_cbRevision.GetCurSel();
    if (revision < 0) return;
    auto it = records->begin();
    // The records are reached by stepping through the list; the end test covers an index beyond
    // it.
    for (int i = 0; i < revision && it != records->end(); ++i) ++it;
    if (it == records->end()) return;
    m_txtDescription.SetWindowText(it->description.View());
    m_txtDescription.ShowWindow(ui::SW_SHOW);
    m_cbModel.SetItemImage(model, it->dedicated ? kDedicatedModelImage : kModelImage);
    m_cbModel.Invalidate(true);
    m_cbModel.UpdateWindow();
    if (m_nLastImageModel >= 0 && m_nLastImageModel != model) SetModelImageFromNewest(m_nLastImageModel);
    m_nLastImageModel = model;
}

void CSimulationDlg::UpdateOkButton() {
    // Asks the check box itself, since m_bEnable is only as fresh as the last data exchange. With
    // the box ticked a model is required; without it OK is available even if none is selected.
    const bool checked = IsDlgButtonChecked(kEnable) != 0;
    m_btnOk.EnableWindow(!(checked && m_cbModel.GetCurSel() < 0));
}

void CSimulationDlg::OnEnableSimulation() {
    UpdateData(true);
    const bool on = m_bEnable != 0;
    // The VSW field, its browse button and the reset button are not among these, so they stay
    // usable with the simulation off.
    for (int id : {kModelDatabase, kModelList, kRevisionList, kBrowseModelDatabase, kDatabaseLabel, kModelLabel,
                   kDescription})
        if (ui::CWnd* w = GetDlgItem(id)) w->EnableWindow(on);
    UpdateOkButton();
}

void CSimulationDlg::OnBrowseModelDatabase() {
    ui::CFileDialog dialog(true, {}, {}, 0x100C, PanelString(512).View(), this);
    CWideString folder = LoadBrowseFolder(BrowseFolder::ModelDbf);
    if (folder.IsEmpty()) folder = GetInstallName(kNameWorkFolder, kLetterLaunchPanel);
    dialog.m_request.initialDir = ToText(folder);
    if (dialog.DoModal() != ui::IDOK) return;
    // Collects edits made in the other fields too, since the UpdateData(false) below writes all of
    // them back to the window.
    UpdateData(true);
    const ui::Text before = m_strDatabase;
    m_strDatabase = dialog.GetPathName();
    SaveBrowseFolder(BrowseFolder::ModelDbf, FolderOfPath(ToWide(m_strDatabase)));
    if (m_strDatabase != before) {
        m_strLastLoaded = m_strDatabase;
        // FillModelList starts by reading the window, so the new name has to be there first.
        UpdateData(false);
        FillModelList();
    }
}

void CSimulationDlg::OnSelEndOkModelDatabase() {
    const int sel = m_cbModelDatabase.GetCurSel();
    // The name comes from the chosen entry and not from the edit field; without a selection it is
    // empty.
    const ui::Text text = sel >= 0 ? m_cbModelDatabase.GetLBText(sel) : ui::Text();
    if (text == m_strDatabase) return;
    m_strDatabase = text;
    m_strLastLoaded = m_strDatabase;
    UpdateData(false);
    FillModelList();
}

void CSimulationDlg::OnKillFocusModelDatabase() {
    UpdateData(true);
    if (m_strDatabase == m_strLastLoaded) return;
    FillModelList();
    // Set after the fill, because FillModelList may have put another name in place of a missing
    // file. That replacement is what was loaded, and the next loss of focus should not load it
    // again.
    m_strLastLoaded = m_strDatabase;
}

void CSimulationDlg::OnBrowseVsw() {
    ui::CFileDialog dialog(true, {}, {}, 0x80E, SimulationString(535).View(), this);
    // A non-empty tolv_cl takes precedence over the folder remembered from the last use.
    if (const char* v = std::getenv("tolv_cl"); v && *v)
        dialog.m_request.initialDir = ToText(CWideString(NarrowToWide(v).c_str()));
    else
        dialog.m_request.initialDir = ToText(LoadBrowseFolder(BrowseFolder::Vsw));
    if (dialog.DoModal() != ui::IDOK) return;
    UpdateData(true);
    m_strVsw = dialog.GetPathName();
    SaveBrowseFolder(BrowseFolder::Vsw, FolderOfPath(ToWide(m_strVsw)));
    UpdateData(false);
}

void CSimulationDlg::OnReset() {
    LoadFieldsFromOptions();
    // Needed before FillModelList, which would otherwise read the user's edits back from the
    // window.
    UpdateData(false);
    FillModelList();
    // The list may have become shorter since the dialog opened, so the old index is checked first.
    if (m_nOpeningModel >= 0 && m_nOpeningModel < m_cbModel.GetCount()) m_cbModel.SetCurSel(m_nOpeningModel);
    // Setting the selection from code raises no selection event, so the revisions, description and
    // OK button are brought up to date by hand.
    OnSelChangeModel();
    OnEnableSimulation();
}

void CSimulationDlg::OnHelp() { WinHelp(HelpContext()); }

void CSimulationDlg::OnDestroy() { ClearModelList(); }

void CSimulationDlg::OnOK() {
    // If a field cannot be read, the dialog stays open and the record is left unchanged.
    if (!UpdateData(true)) return;
    SLaunchOptions& o = *m_pOptions;
    o.modelDbFile = ToWide(m_strDatabase);
    o.vswFile = ToWide(m_strVsw);
    o.simulation = m_bEnable;
    o.vswAccepted = 1;
    const int model = m_cbModel.GetCurSel();
    if (model < 0) {
        o.modelName.Empty();
    } else {
        CWideString name = ToWide(m_cbModel.GetLBText(model));
        const int revision = m_cbRevision.GetCurSel();
        // The first revision is stored as the bare model name. For a later one the type and
        // revision are added: "MILL" with revision "3" becomes "MILL.160;3". A dot or semicolon
        // already in the name is kept and that part is not added again.
        if (revision > 0) {
            if (name.Find(u'.') < 0) name += CWideString(".160");
            if (name.Find(u';') < 0) {
                name += u';';
                name += ToWide(m_cbRevision.GetLBText(revision));
            }
        }
        o.modelName = name;
    }
    // Must run while the window still exists, because it looks up the database name in the combo
    // box.
    SaveModelDbMru();
    EndDialog(ui::IDOK);
}

void CSimulationDlg::SaveModelDbMru() {
    if (MemoryDatabaseEntry() != 0) return;  // the in-memory database is never recorded
    SaveRecentList(RecentList::ModelDbf, ToWide(m_strDatabase));
}

bool CSimulationDlg::PreTranslateMessage(ui::Message& msg) {
    // The tip control is shown the mouse message before the normal handling can consume it.
    RelayDialogMouse(*this, m_toolTip, msg, false);
    return ui::CDialog::PreTranslateMessage(msg);
}

bool CSimulationDlg::OnToolTipNeedText(int id, ui::Text& text) {
    for (const TipText& t : kTips) {
        if (t.id != id) continue;
        // Kept in a member, so the string lives on after this call.
        m_strToolTip = ToText(SimulationString(t.string));
        text = m_strToolTip;
        return true;
    }
    return false;
}
