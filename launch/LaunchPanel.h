// CLaunchPanelDlg: the launch panel (dialog 451). The user chooses the CL
// file, the post database, the post and its revision, the program ID, the
// user parameters and how the engine shows itself; OK copies the panel into
// the launch-options record and updates the recently used lists.
//
// LaunchPanel.cpp holds the panel itself, PostLists.cpp the post and
// revision lists (and the description and MACHIN controls that follow them).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "Dialog.h"
#include "Draw.h"
#include "ImageComboBox.h"
#include "LaunchRecord.h"
#include "MenuButton.h"
#include "ToolTip.h"
#include "WideString.h"
#include "Window.h"

class CPostDatabase;

// Control ids of dialog 451.
namespace panel {
constexpr int kDialogId = 451;
constexpr int kOptions = 1001;
constexpr int kCam = 1002;
constexpr int kDescription = 1004;
constexpr int kProgramId = 1009;
constexpr int kUserParameters = 1012;
constexpr int kMachinSpin = 1015;
constexpr int kPostList = 1018;
constexpr int kMachinNumber = 1021;
constexpr int kMachinLabel = 1023;
constexpr int kDatabase = 1032;
constexpr int kBrowseDatabase = 1035;
constexpr int kClFile = 1038;
constexpr int kBrowseClFile = 1041;
constexpr int kFull = 1042;
constexpr int kProgress = 1045;
constexpr int kMinimize = 1047;
constexpr int kSimulation = 1057;
constexpr int kJob = 1058;
constexpr int kBackground = 1063;
constexpr int kImport = 1064;
constexpr int kRevisionList = 1071;
constexpr int kAccelerators = 102;
constexpr int kPostImages = 906;
constexpr int kJobLoad = 40001;
constexpr int kJobSave = 40002;
constexpr int kJobMruFirst = 5000;
constexpr int kJobMruLast = 5005;
constexpr std::uint32_t kHelpContext = 0x201C3;
}  // namespace panel

// One listed version of a post.
struct PanelVersionItem {
    CWideString description;  // string 507, formatted
    CWideString revision;     // the version number as "%d"
    std::int32_t dedicated = 0;
};
using PanelVersionList = std::list<PanelVersionItem>;  // newest first

// Reads the panel's resources (dialog 451, its strings and accelerators)
// into the program's resources once.
void EnsureLaunchPanelResources();

// A string of the panel's resources ("" when unknown) and the same with its
// first "%s" replaced (the text is never used as a format).
CWideString PanelString(std::uint32_t id);
CWideString PanelFormat(std::uint32_t id, const CWideString& a);
CWideString PanelFormat(std::uint32_t id, const CWideString& a, const CWideString& b);

// A directory date and time ("dd-Mon-yyyy hh:mm:ss.ff") as the user's long
// date and time. Malformed texts give two empty texts. Each output holds at
// most 80 characters.
void FormatEntryDate(const CWideString& dateTime, CWideString& date, CWideString& time);

// The search rules for a post named in the options: one or two digits other
// than "00" are a MACHIN statement number (`isMachin`, the number in
// `machin`, search text empty); otherwise the text the list is searched for.
struct NamedPostSearch {
    bool isMachin = false;
    int machin = 0;
    CWideString name;      // compared without regard to case
    bool substring = false;  // no "." in the name: a case-sensitive substring search follows
};
NamedPostSearch ParseNamedPost(const CWideString& postName);

// Creates an empty post database (owner 0, class 1, 5 pairs, compressed) only
// when no file of that name exists: the file is reserved with an exclusive
// create first, so an existing database is never truncated. 1 when created.
int CreateNewDatabase(CPostDatabase& database, const CWideString& fileName);
// Appends ".dbf" unless the name ends with ".dbf" (any case) after at least
// one character.
CWideString WithDatabaseExtension(const CWideString& name);
// Whether a file of that name exists (the host-path rules).
bool PanelFileExists(const CWideString& name);

class CLaunchPanelDlg : public ui::CDialog {
public:
    explicit CLaunchPanelDlg(SLaunchOptions& options, ui::CWnd* parent = nullptr);
    ~CLaunchPanelDlg() override;

    bool OnInitDialog() override;
    void DoDataExchange(ui::CDataExchange* pDX) override;
    bool PreTranslateMessage(ui::Message& msg) override;
    void OnOK() override;

    // --- the post and revision lists (PostLists.cpp) ---------------------------
    void FillPostList();
    void ClearPostList();
    void OnSelChangePost();
    void OnSelChangeRevision();
    CWideString GetSelectedPostName(bool machinAllowed);
    CWideString GetPostTapeExtension();

    // Read access for tests.
    const ui::Text& DatabaseText() const noexcept { return m_strDatabase; }
    const ui::Text& ClText() const noexcept { return m_strClFile; }
    int Initialised() const noexcept { return m_bInitialised; }

private:
    // --- the panel (LaunchPanel.cpp) ---------------------------------------------
    void OnBrowseClFile();
    void OnBrowseDatabase();
    void OnOptions();
    void OnCam();
    void OnSimulation();
    void OnHelp();
    void OnEditUpdateClFile();
    void OnSelEndOkClFile();
    void OnSelEndOkDatabase();
    void OnKillFocusDatabase();
    void OnKillFocusMachin();
    void OnDestroy() override;
    void OnBackground();
    void OnImport();
    void OnJobButton();
    void OnJobLoad();
    void OnJobSave();
    void OnJobMru(int id);
    // Reads a job file into the record and the panel (JobMenu.cpp).
    void LoadJob(const CWideString& path);
    bool OnHelpInfo(const ui::HelpInfo& info);
    bool OnToolTipNeedText(int id, ui::Text& text);
    bool GetToolTipText(int id);

    void RestoreWindowPosition();
    void FillClMruList();
    void FillDbMruList();
    void SaveClMru();
    void SaveDbMru();
    void SetUpToolTips();
    int CheckModel();
    void EnableLaunchButtons(bool ok, bool options, bool sim);
    // The in-memory database entry is chosen: its number, else 0.
    std::uint32_t MemoryDatabaseEntry();
    // The in-memory database path of a number ("" when it cannot be formed).
    static CWideString MemoryDatabasePath(std::uint32_t number);

    // --- lists (PostLists.cpp) -------------------------------------------------------
    void SelectNamedPost();
    PanelVersionList* PostRecords(int index) const;
    void SetPostImageFromNewest(int index);

public:
    // Controls bound by data exchange.
    ui::CComboBox m_cbRevision;
    CMenuButton m_btnJob;
    ui::CButton m_btnSimulation;
    ui::CSpinButtonCtrl m_spinMachin;
    ui::CEdit m_editMachin;
    ui::CStatic m_lblMachin;
    ui::CComboBox m_cbDatabase;
    ui::CComboBox m_cbClFile;
    ui::CStatic m_txtDescription;
    CImageComboBox m_cbPost;
    ui::CButton m_btnOk;
    ui::CButton m_btnOptions;

private:
    ui::Text m_strDatabase;
    ui::Text m_strProgramId;
    int m_nDetail = 0;
    ui::Text m_strClFile;
    ui::Text m_strUserParameters;
    int m_nMachin = 1;
    int m_nBackground = 0;

    SLaunchOptions& m_options;
    ui::CToolTipCtrl m_toolTip;
    static constexpr int kClMruSize = 4;
    static constexpr int kDbMruSize = 4;
    static constexpr int kJobMruSize = 5;
    int m_bInitialised = 0;
    ui::Text m_strToolTip;
    std::vector<CWideString> m_jobMru;
    ui::CImageList m_postImages;
    int m_nLastImagePost = -1;
    // The records behind the post entries, owned here; each entry's object
    // points to its list.
    std::vector<std::unique_ptr<PanelVersionList>> m_records;
};
