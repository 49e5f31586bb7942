/*
 * Finds post and model files newer than a saved stamp, offers them to the person and imports them
 * into the panel's database. CheckNewFiles is the start-up path and ImportWithChooser the button's
 * path; both hand the accepted files to ImportFiles. They share state through the profile
 * settings: the auto import switch, the two stamp halves and the last import folder. The stamp
 * moves forward after an import and also when the start-up dialog is cancelled, so that files
 * already offered are not offered again.
 */
#include "NewFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>

#include "HostPath.h"
#include "InstallNames.h"
#include "LaunchApp.h"
#include "PanelDialogs.h"
#include "PostDatabase.h"
#include "Registry.h"
#include "Settings.h"
#include "Shell.h"
#include "SimulationDlg.h"

namespace {

using namespace new_files;

constexpr char16_t kSettings[] = u"Settings";
constexpr char16_t kUseAutoImport[] = u"Use Auto Import";
constexpr char16_t kStampHigh[] = u"Last Import TimeStampHI";
constexpr char16_t kStampLow[] = u"Last Import TimeStampLO";

// The default of 1 keeps the start-up check on until somebody switches it off.
int UseAutoImport() { return static_cast<int>(win::GetProfileInt(kSettings, kUseAutoImport, 1)); }
void SetUseAutoImport(int on) { win::WriteProfileInt(kSettings, kUseAutoImport, on ? 1u : 0u); }

bool EndsWithNoCase(const std::string& name, const std::string& suffix) {
    // The "<=" also turns away a file named just ".dp", and it keeps the iterator arithmetic below
    // inside the name.
    if (name.size() <= suffix.size()) return false;
    // Only the name's characters are lowered, so the suffix must be given in lower case: "Part.DP"
    // matches ".dp", but nothing would match ".DP".
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char wanted, char c) { return std::tolower(static_cast<unsigned char>(c)) == wanted; });
}

struct FolderFile {
    std::string name;
    base::FileTime written;
};

// The regular files of the folder whose names end with the extension (any
// case), by name.
std::vector<FolderFile> FilesWithExtension(const CWideString& folder, const std::string& extension) {
    std::vector<FolderFile> out;
    const std::string host = base::host_path(WideToNarrow(folder.View()));
    if (host.empty()) return out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(host.c_str()), ::closedir);
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!EndsWithNoCase(name, extension)) continue;
        struct stat st {};
        // stat follows links, so a link to a regular file counts. An entry that disappears between
        // readdir and stat is skipped.
        if (::stat((host + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({name, base::filetime_from_timespec(st.st_mtim)});
    }
    // readdir promises no order. The comparison is by bytes, so "B.dp" comes before "a.dp".
    std::sort(out.begin(), out.end(), [](const FolderFile& a, const FolderFile& b) { return a.name < b.name; });
    return out;
}

CWideString Join(const CWideString& folder, const std::string& name) {
    CWideString path = folder;
    const std::int32_t n = path.GetLength();
    // The length is tested first because an empty folder has no last character to look at.
    if (n == 0 || (path.GetAt(n - 1) != u'\\' && path.GetAt(n - 1) != u'/')) path += u'\\';
    path += CWideString(NarrowToWide(name).c_str());
    return path;
}

// The suffixes must stay in lower case for EndsWithNoCase. No name can end with both, so a file is
// listed once.
constexpr const char* kPatterns[] = {".dp", ".dmp"};

// The extra panel of the chooser (template 908).
class ImportChooserPanel : public ui::CDialog {
public:
    // The comma operator makes the resources ready before the base class receives the template
    // number.
    ImportChooserPanel() : CDialog((EnsureSimulationResources(), kChooserPanelId)) {
        // The switch is saved when the panel goes away, with no test of whether files were chosen
        // or the chooser was cancelled.
        Map(ui::Event::Destroy, 0, [this] { SetUseAutoImport(IsDlgButtonChecked(kDetectNextRun)); });
    }
    bool OnInitDialog() override {
        ui::CDialog::OnInitDialog();
        CheckDlgButton(kDetectNextRun, UseAutoImport() ? 1 : 0);
        return true;
    }
};

bool Blank(const std::array<char, 8>& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\0'; });
}

// The write rules with the panel's own texts: 0, or the string that refuses.
std::uint32_t ImportRefusal(const CPostDatabase& database) {
    // The header must already have been read by OpenDatabase. The rules are tried in order and the
    // first one that fails supplies the string number.
    const DatabaseHeader& header = database.Header();
    // Release 140 is refused; 141 passes, but only with sub-revision 249 exactly.
    if (header.release <= 140 || database.GetSubRevision() != 249) return 556;
    const std::int32_t cls = database.GetDatabaseClass();
    if (cls == 2 || cls == 3) return 560;
    if (!Blank(header.lockText)) return 559;  // the import passes no password
    return 0;
}

CWideString CountLine(std::uint32_t id, std::int32_t count) {
    CWideString line;
    // The resource itself is the format here, so its text must hold exactly one integer
    // conversion.
    line.Format(SimulationString(id), count);
    return line;
}

}  // namespace

// --- stamp and folder ---------------------------------------------------------------

CWideString ImportFolder() {
    CWideString folder = LoadBrowseFolder(BrowseFolder::Import);
    if (folder.IsEmpty()) folder = GetInstallName(kNameWorkFolder, kLetterLaunchPanel);
    return folder;
}

base::FileTime LoadImportStamp() {
    base::FileTime stamp;
    stamp.high = win::GetProfileInt(kSettings, kStampHigh, 0);
    stamp.low = win::GetProfileInt(kSettings, kStampLow, 0);
    return stamp;
}

// The halves are written under the names LoadImportStamp reads. A stamp of 0x0000000200000005 is
// stored as high 2 and low 5.
void SaveImportStamp(base::FileTime stamp) {
    win::WriteProfileInt(kSettings, kStampHigh, stamp.high);
    win::WriteProfileInt(kSettings, kStampLow, stamp.low);
}

FileList FindImportFiles(const CWideString& folder, base::FileTime after) {
    FileList files;
    const bool all = after.ticks() == 0;
    // The comparison is strict because the saved stamp is the time of the newest file seen; with
    // ">=" that file would be offered at every start.
    for (const char* pattern : kPatterns)
        for (const FolderFile& f : FilesWithExtension(folder, pattern))
            if (all || f.written > after) files.push_back(Join(folder, f.name));
    return files;
}

base::FileTime NewestImportTime(const CWideString& folder) {
    base::FileTime newest;
    for (const char* pattern : kPatterns)
        for (const FolderFile& f : FilesWithExtension(folder, pattern))
            if (f.written > newest) newest = f.written;
    return newest;
}

// --- the start-up check -------------------------------------------------------------

int CheckNewFiles(const ImportContext& context) {
    if (UseAutoImport() == 0) return 0;
    const CWideString folder = ImportFolder();
    // The dialog keeps a pointer to this list, so the list has to outlive it.
    const FileList files = FindImportFiles(folder, LoadImportStamp());
    if (files.empty()) return 0;
    CNewFilesDlg dialog;
    dialog.SetFiles(files, context.database);
    // The numbers are those passed to Finish by the dialog's button handlers; any other result
    // counts as a cancel.
    switch (dialog.DoModal()) {
        case 1: ImportFiles(files, context); break;
        // Cancelling the chooser leaves the stamp alone, so the same files are offered at the next
        // start.
        case 2: ImportWithChooser(context); break;
        // With a stamp of 15 and files of times 10, 20 and 30, cancelling saves 30, and only files
        // written after that are offered later.
        default: SaveImportStamp(NewestImportTime(folder)); break;
    }
    return 0;
}

// --- dialog 907 -----------------------------------------------------------------------

CNewFilesDlg::CNewFilesDlg(ui::CWnd* parent) : CDialog((EnsureSimulationResources(), kDialogId), parent) {
    Map(ui::Event::Clicked, kImport, [this] { OnImportButton(); });
    Map(ui::Event::Clicked, kBrowse, [this] { OnBrowseButton(); });
    Map(ui::Event::Clicked, kCancel, [this] { OnCancel(); });
}

void CNewFilesDlg::SetFiles(const FileList& files, const CWideString& database) {
    // Only the address is kept, and OnInitDialog reads through it; the caller's list must still
    // exist when the dialog runs. The database text is held in a member.
    m_pFiles = &files;
    m_strDatabase = ToText(database);
}

void CNewFilesDlg::DoDataExchange(ui::CDataExchange* pDX) {
    ui::CDialog::DoDataExchange(pDX);
    ui::DDX_Control(pDX, kDatabase, m_editDatabase);
    ui::DDX_Control(pDX, kFiles, m_editFiles);
    ui::DDX_Check(pDX, kAlwaysCheck, m_bAlwaysCheck);
}

bool CNewFilesDlg::OnInitDialog() {
    ui::CDialog::OnInitDialog();
    // Set before UpdateData(false), which carries the member into the check box.
    m_bAlwaysCheck = UseAutoImport();
    UpdateData(false);
    CWideString lines;
    if (m_pFiles)
        for (const CWideString& path : *m_pFiles) {
            lines += path;
            lines += CWideString("\r\n");
        }
    m_editFiles.SetWindowText(lines.View());
    m_editDatabase.SetWindowText(m_strDatabase);
    return true;
}

void CNewFilesDlg::Finish(std::intptr_t result) {
    // Fetches the check box before it is saved. Import, Browse and Cancel all come through here,
    // so the switch is stored even when the person cancels.
    UpdateData(true);
    SetUseAutoImport(m_bAlwaysCheck);
    EndDialog(result);
}

void CNewFilesDlg::OnImportButton() { Finish(1); }
void CNewFilesDlg::OnBrowseButton() { Finish(2); }
// The base class's cancel would end with IDCANCEL, which is 2 on Windows and means Browse to
// CheckNewFiles; hence a separate 3.
void CNewFilesDlg::OnCancel() { Finish(3); }

// --- the chooser -------------------------------------------------------------------------

CImportFileChooser::CImportFileChooser(std::uint32_t flags, const CWideString& filter, ui::CWnd* parent) {
    m_request.open = true;
    m_request.flags = flags;
    m_request.filter = ToText(filter);
    m_request.title = u"Open a File";
    m_request.owner = parent;
}

int CImportFileChooser::Choose() {
    // Cleared first so that a cancelled second call does not leave the earlier choice in Files().
    m_files.clear();
    ImportChooserPanel panel;
    m_request.extra = &panel;
    m_request.paths.clear();
    const bool chosen = ui::CurrentShell().ChooseFile(m_request);
    // The panel is a local object, so the request must not keep its address after this function
    // returns.
    m_request.extra = nullptr;
    if (!chosen || m_request.paths.empty()) return 2;

    // The names must fit the file name buffer as the open-file dialog fills
    // it: one path, or the folder and every name, each with its zero, and a
    // closing zero after several.
    std::int64_t needed = 0;
    // A single path of 259 characters needs 260 places and just fits; one of 260 is refused.
    if (m_request.paths.size() == 1) {
        needed = static_cast<std::int64_t>(m_request.paths.front().size()) + 1;
    } else {
        const CWideString first = ToWide(m_request.paths.front());
        // The 2 covers the zero after the folder and the closing zero.
        needed = FolderOfPath(first).GetLength() + 2;
        for (const ui::Text& path : m_request.paths) {
            const CWideString p = ToWide(path);
            // The difference counts the name plus one place for its zero: "C:\p\a.dp" has length 9
            // and its last backslash at 4, giving 5 for "a.dp" and the zero. Without a backslash
            // the -1 gives the same result.
            needed += p.GetLength() - p.ReverseFind(u'\\');
        }
    }
    // A selection that is too long is refused as a whole, never shortened.
    if (needed > kChooserBufferSize) return 2;
    for (const ui::Text& path : m_request.paths) m_files.push_back(ToWide(path));
    return 1;
}

void ImportWithChooser(const ImportContext& context) {
    CImportFileChooser chooser(ui::OFN_ALLOWMULTISELECT | ui::OFN_FILEMUSTEXIST | ui::OFN_HIDEREADONLY |
                                   ui::OFN_NOCHANGEDIR,
                               SimulationString(555), context.parent);
    chooser.SetInitialFolder(ImportFolder());
    if (chooser.Choose() != 1) return;
    ImportFiles(chooser.Files(), context);
}

// --- import ---------------------------------------------------------------------------------

int ImportFiles(const FileList& files, const ImportContext& context) {
    EnsureSimulationResources();
    // The refusals from here on return 0 before the stamp is saved, so the start-up check can
    // offer the same files again.
    if (context.database.IsEmpty()) {
        ui::AfxMessageBox(SimulationString(569).View());
        return 0;
    }
    if (files.empty()) return 0;
    CPostDatabase database(GetPlatformNumber(), GetInstallName(kNameLockMode, kLetterLaunchPanel));
    database.SetDatabaseFileName(context.database);
    if (database.OpenDatabase(0) != 0) {
        ui::AfxMessageBox(PanelFormat(538, context.database).View());
        return 0;
    }
    // The database is opened only to read its header; ImportRefusal then judges the values left in
    // the object.
    database.CloseDatabase();
    if (const std::uint32_t refusal = ImportRefusal(database); refusal != 0) {
        CWideString text = PanelFormat(557, context.database);
        text += CWideString("\n\n");
        text += SimulationString(refusal);
        ui::AfxMessageBox(text.View());
        return 0;
    }
    const std::string host = base::host_path(WideToNarrow(context.database.View()));
    // A path that has no host form is reported in the same way as a file that cannot be written.
    if (host.empty() || ::access(host.c_str(), W_OK) != 0) {
        ui::AfxMessageBox(SimulationString(567).View());
        return 0;
    }

    {
        ui::CWaitCursor wait;
        database.ReadDirectory(0);
        // Counted after the directory is read and before the first import, since the summary is
        // the difference between the two counts.
        EntryCounts before;
        database.CountEntriesByKind(&before);
        for (const CWideString& path : files) {
            // An empty path ends the list; the paths after it are not imported.
            if (path.IsEmpty()) break;
            database.ImportFile(path, CWideString());
        }
        // The folder of the last file; a "/" counts as a separator too, since
        // a path typed on this system may use it.
        const CWideString& last = files.back();
        // A missing separator gives -1, so the larger value is the last separator of either kind.
        // For "/a/b.dp" the cut is 2 and the folder "/a".
        const std::int32_t cut = std::max(last.ReverseFind(u'\\'), last.ReverseFind(u'/'));
        const CWideString folder = cut < 0 ? CWideString() : last.Left(cut);
        // The stamp covers the whole folder, not just the imported files: with times 10, 20 and
        // 30, importing only the first still saves 30.
        SaveImportStamp(NewestImportTime(folder));
        SaveBrowseFolder(BrowseFolder::Import, folder);
        // Calling an empty std::function would throw, and a context may come without this
        // callback.
        if (context.refillPostList) context.refillPostList();

        EntryCounts after;
        database.CountEntriesByKind(&after);
        const std::int32_t models = after.models - before.models;
        const std::int32_t dedicated = after.dedicated - before.dedicated;
        const std::int32_t generated = after.generated - before.generated;
        const std::int32_t notGenerated = after.notGenerated - before.notGenerated;
        // Unchanged counts end without a message but still return 1, because the files were
        // offered to the database.
        if (models == 0 && dedicated == 0 && generated == 0 && notGenerated == 0) return 1;
        CWideString summary = SimulationString(562);
        if (models != 0) summary += CountLine(566, models);
        if (dedicated != 0) summary += CountLine(565, dedicated);
        if (generated != 0) summary += CountLine(564, generated);
        if (notGenerated != 0) summary += CountLine(563, notGenerated);
        ui::AfxMessageBox(summary.View(), ui::MB_OK | ui::MB_ICONINFORMATION);
    }
    return 1;
}
