// Post and machine-model files brought into the launch panel's database:
// the start-up check for new *.dp and *.dmp files in the import folder
// (CheckNewFiles with the new-files dialog 907), the Import button's
// multi-selection chooser (with its extra panel 908), ImportFiles and the
// time stamp that marks files as already offered.
//
// The import time stamp is a Windows file time (100-nanosecond units since
// 1601, UTC) kept in the registry as its two 32-bit halves, Settings "Last
// Import TimeStampHI" and "Last Import TimeStampLO"; both 0: nothing was
// imported yet.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Dialog.h"
#include "FileTime.h"
#include "Shell.h"
#include "WideString.h"
#include "Window.h"

namespace new_files {
constexpr int kDialogId = 907;
constexpr int kFiles = 1079;
constexpr int kDatabase = 1081;
constexpr int kAlwaysCheck = 1076;
constexpr int kImport = 1064;
constexpr int kBrowse = 1073;
constexpr int kCancel = 1075;
constexpr int kChooserPanelId = 908;
constexpr int kDetectNextRun = 1080;
// The chooser's file name buffer, in characters.
constexpr std::int32_t kChooserBufferSize = 260;
}  // namespace new_files

using FileList = std::vector<CWideString>;

// What the import needs of the launch panel.
struct ImportContext {
    ui::CWnd* parent = nullptr;
    CWideString database;                  // the panel's database text
    std::function<void()> refillPostList;  // the panel's FillPostList
};

// The import folder: Browse "Last IMPORT directory", else the installation's
// work folder.
CWideString ImportFolder();
base::FileTime LoadImportStamp();
void SaveImportStamp(base::FileTime stamp);
// Folder + "\" + name of every *.dp file, then every *.dmp file, of the folder
// written later than `after` (every one when `after` is 0); by name within
// each pattern. A folder that does not exist has none.
FileList FindImportFiles(const CWideString& folder, base::FileTime after);
// The newest last-write time of the folder's *.dp and *.dmp files (0: none).
base::FileTime NewestImportTime(const CWideString& folder);

// The start-up check (only with Settings "Use Auto Import"); returns 0.
int CheckNewFiles(const ImportContext& context);
// The panel's Import button: the chooser, then ImportFiles.
void ImportWithChooser(const ImportContext& context);
// Imports every path into the context's database and shows what was added.
// 1 when the files were offered to the database, 0 when it refused them all.
int ImportFiles(const FileList& files, const ImportContext& context);

// Dialog 907. DoModal: 1 Import, 2 Browse, 3 Cancel (also Esc and the close box).
class CNewFilesDlg : public ui::CDialog {
public:
    explicit CNewFilesDlg(ui::CWnd* parent = nullptr);
    void SetFiles(const FileList& files, const CWideString& database);

    bool OnInitDialog() override;
    void DoDataExchange(ui::CDataExchange* pDX) override;
    void OnCancel() override;
    void OnImportButton();
    void OnBrowseButton();

private:
    void Finish(std::intptr_t result);

    ui::Text m_strDatabase;
    ui::CEdit m_editDatabase;
    ui::CEdit m_editFiles;
    int m_bAlwaysCheck = 1;
    const FileList* m_pFiles = nullptr;
};

// The multi-selection open-file dialog of the Import button with its extra
// panel (template 908: "Detect new/updated files on the next run", which
// shows and sets Settings "Use Auto Import").
class CImportFileChooser {
public:
    CImportFileChooser(std::uint32_t flags, const CWideString& filter, ui::CWnd* parent);
    void SetInitialFolder(const CWideString& folder) { m_request.initialDir = ui::Text(folder.View()); }
    // 1 when the person chose files, 2 otherwise (cancel, or names that do not
    // fit the file name buffer).
    int Choose();
    const FileList& Files() const noexcept { return m_files; }
    const ui::FileDialogRequest& Request() const noexcept { return m_request; }

private:
    ui::FileDialogRequest m_request;
    FileList m_files;
};
