/*
 * Runs a dialog that edits the kit, DEF file and CAM settings of a launch record. The record is
 * copied into member fields on opening and written back only by OnOK, so Cancel and Reset need no
 * undo. In between, UpdateData moves values between the members and the controls, and each handler
 * that alters members first reads the controls so that typed text is not lost. Choosing another
 * DEF file or kit goes through ApplyDefFile, which reads the files into a temporary record and
 * replaces the customised values. The small integer codes of CamChoices tie together the radio
 * groups, the null input list and the words stored in the record.
 */
#include "CamInterfaceDlg.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "DefFile.h"
#include "HostPath.h"
#include "InstallNames.h"
#include "LaunchOptions.h"
#include "LaunchStrings.h"
#include "PanelDialogs.h"
#include "Settings.h"
#include "Shell.h"

namespace {

using namespace cam_dlg;

constexpr const char* kInputFormats[] = {"AI",  "APT", "CADRA", "ORVEL", "CDC", "CV",     "DUCT5", "EUCLID", "HMS",
                                         "IBMB", "IBME", "TOLV", "ISO",  "MCAM", "NCLCAM", "PTC",   "UG2"};
// The positions are the nullInput codes of CamChoices and OnOK (0 error, 1 ignore, 2 zero),
// because this list is exchanged by index. The input formats above are exchanged by text, so their
// order carries no meaning.
constexpr const char* kNullInputs[] = {"Error", "Ignore", "Zero"};

// Controls that are usable only while the Customize box is ticked. The DEF file, the kit and the
// box itself are left out because they must work in either state.
constexpr int kSettingsControls[] = {kInputFormat, kInputWidth, kComment,   kWordsFile, kInsertFile, kMacrosAfter,
                                     kMacrosBefore, kBrowseInsert, kBrowseWords, kAddBefore, kAddAfter, kNullInput,
                                     kAutomatic,   kClockwise,  kCounterClockwise, kUnsegmented, kSegmented};

// Runs parallel to kOutputNames and to m_extensions: entry i of all three concerns the same
// output. Load, ApplyDefFile and OnOK loop over exactly five entries, so a new output has to be
// added to each.
CWideString SCamSettings::*const kExtensions[] = {&SCamSettings::plotExtension, &SCamSettings::listingExtension,
                                                  &SCamSettings::tapeExtension, &SCamSettings::logExtension,
                                                  &SCamSettings::vswExtension};
CWideString SLaunchOptions::*const kOutputNames[] = {&SLaunchOptions::plotFile, &SLaunchOptions::listingFile,
                                                     &SLaunchOptions::tapeFile, &SLaunchOptions::logFile,
                                                     &SLaunchOptions::vswFile};

struct BrowseInfo {
    std::uint32_t filter;
    std::uint32_t flags;
    BrowseFolder browse;
};
// Indexed by the argument of OnBrowse, in the order DEF, macros before, macros after, insert,
// words. Both macro entries share one remembered folder. The last entry lacks OFN_FILEMUSTEXIST,
// so a words file that does not exist yet can be named.
const BrowseInfo kBrowse[] = {
    {532, ui::OFN_FILEMUSTEXIST | ui::OFN_PATHMUSTEXIST, BrowseFolder::Def},
    {531, ui::OFN_FILEMUSTEXIST | ui::OFN_PATHMUSTEXIST, BrowseFolder::Obj},
    {531, ui::OFN_FILEMUSTEXIST | ui::OFN_PATHMUSTEXIST, BrowseFolder::Obj},
    {525, ui::OFN_FILEMUSTEXIST | ui::OFN_PATHMUSTEXIST, BrowseFolder::Ins},
    {529, ui::OFN_PATHMUSTEXIST | ui::OFN_OVERWRITEPROMPT, BrowseFolder::Dat},
};

constexpr DialogTip kTips[] = {
    {kDefFile, 740},      {kBrowseDef, 741},   {kKit, 742},         {kCustomize, 743},   {kInputFormat, 744},
    {kMacrosBefore, 745}, {kAddBefore, 746},   {kMacrosAfter, 747}, {kAddAfter, 748},    {kInsertFile, 749},
    {kBrowseInsert, 750}, {kWordsFile, 751},   {kBrowseWords, 752}, {kComment, 753},     {kInputWidth, 754},
    {kAutomatic, 755},    {kClockwise, 756},   {kCounterClockwise, 757}, {kUnsegmented, 758}, {kSegmented, 759},
    {kNullInput, 771},    {ui::IDOK, 760},     {ui::IDCANCEL, 761}, {ui::IDHELP, 762},   {kReset, 763},
};

bool Is(const CWideString& text, const char* word) { return text.CompareNoCase(CWideString(word)) == 0; }

}  // namespace

CamChoices CamChoicesFrom(const SCamSettings& c) {
    CamChoices r;
    r.nullInput = Is(c.nullInput, "IGNORE") ? 1 : Is(c.nullInput, "ZERO") ? 2 : 0;
    r.circleDirection = Is(c.circleDirection, "CLW") ? 1 : Is(c.circleDirection, "CCLW") ? 2 : 0;
    r.circles = Is(c.circles, "UNSEGMENTED") ? 0 : 1;
    // The decimal value as the C library reads it; anything out of range is 72.
    const std::string narrow = WideToNarrow(c.inputWidth.View());
    // strtol leaves end at the start when there are no digits, which tells missing text from a
    // number. Trailing text is ignored: "80 col" gives 80, while "300", "39" and "abc" all give
    // 72. An overflowing number saturates and so also falls outside the range.
    char* end = nullptr;
    const long width = std::strtol(narrow.c_str(), &end, 10);
    r.inputWidth = end != narrow.c_str() && width >= 40 && width <= 256 ? static_cast<int>(width) : 72;
    return r;
}

// The list is empty when tolv_lib is unset or empty, or when the kit folder cannot be opened. The
// dialog then offers just its "no kit" entry.
std::vector<CWideString> ListInterfaceKits() {
    std::vector<CWideString> kits;
    const char* lib = std::getenv("tolv_lib");
    if (!lib || !*lib) return kits;
    const std::string folder = std::string(lib) + "\\kit";
    const std::string defName = WideToNarrow(GetInstallName(kNameDefaultDefFile, kLetterLaunchPanel).View());
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms keep a bad folder from throwing; a failed step ends the walk and keeps
    // the names found so far. The file test has its own error variable, since a folder without the
    // DEF file is an ordinary case and is just skipped.
    for (std::filesystem::directory_iterator it(base::host_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !it->is_directory(ec)) continue;
        std::error_code fileError;
        if (std::filesystem::is_regular_file(base::host_path(folder + "\\" + name + "\\" + defName), fileError))
            names.push_back(name);
    }
    // Directory order is unspecified, so sorting gives a stable list. The comparison is by
    // character value, which puts "Zeta" before "alpha".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) kits.emplace_back(NarrowToWide(name).c_str());
    return kits;
}

// The comma expression makes the panel resources available before the base class is constructed
// with the dialog id. The options pointer is kept and not copied, so the record must outlive the
// dialog.
CCamInterfaceDlg::CCamInterfaceDlg(SLaunchOptions* options, ui::CWnd* parent)
    : CDialog((EnsurePanelDialogResources(), kDialogId), parent), m_pOptions(options) {
    LoadAccelerators(kAccelerators);
    using ui::Event;
    Map(Event::Clicked, kReset, [this] { OnReset(); });
    Map(Event::Clicked, kBrowseDef, [this] { OnBrowse(0); });
    Map(Event::Clicked, kAddBefore, [this] { OnBrowse(1); });
    Map(Event::Clicked, kAddAfter, [this] { OnBrowse(2); });
    Map(Event::Clicked, kBrowseInsert, [this] { OnBrowse(3); });
    Map(Event::Clicked, kBrowseWords, [this] { OnBrowse(4); });
    Map(Event::Clicked, kCustomize, [this] { OnCustomize(); });
    Map(Event::KillFocus, kInputWidth, [this] { OnKillFocusInputWidth(); });
    Map(Event::SelChange, kKit, [this] { OnSelChangeKit(); });
    Map(Event::KillFocus, kDefFile, [this] { OnKillFocusDefFile(); });
    Map(Event::Clicked, ui::IDHELP, [this] { OnHelp(); });
    MapHelp([this](const ui::HelpInfo& info) { return ShowHelpToolTip(*this, m_toolTip, info); });
    MapToolTipText(0, 0xFFFF, [this](int id, ui::Text& text) { return OnToolTipNeedText(id, text); });
}

CCamInterfaceDlg::~CCamInterfaceDlg() = default;

// Serves both directions of UpdateData. The range check follows the exchange of the width it
// tests, and a failure makes UpdateData(true) return false, which OnOK relies on to stay open.
void CCamInterfaceDlg::DoDataExchange(ui::CDataExchange* pDX) {
    ui::CDialog::DoDataExchange(pDX);
    ui::DDX_Control(pDX, kKit, m_cbKit);
    ui::DDX_Control(pDX, kInputFormat, m_cbInputFormat);
    ui::DDX_Control(pDX, kNullInput, m_cbNullInput);
    ui::DDX_Text(pDX, kDefFile, m_strDefFile);
    ui::DDX_Check(pDX, kCustomize, m_bCustomized);
    ui::DDX_Text(pDX, kMacrosBefore, m_strMacrosBefore);
    ui::DDX_Text(pDX, kMacrosAfter, m_strMacrosAfter);
    ui::DDX_Text(pDX, kInsertFile, m_strInsertFile);
    ui::DDX_Text(pDX, kWordsFile, m_strWordsFile);
    ui::DDX_Text(pDX, kComment, m_strComment);
    ui::DDX_Text(pDX, kInputWidth, m_nInputWidth);
    ui::DDV_MinMaxInt(pDX, m_nInputWidth, 40, 256);
    // A radio group is exchanged as a zero-based position counted from the named first button, so
    // the button order must match the codes in CamChoices.
    ui::DDX_Radio(pDX, kAutomatic, m_nCircleDirection);
    ui::DDX_Radio(pDX, kUnsegmented, m_nCircles);
    ui::DDX_CBString(pDX, kInputFormat, m_strInputFormat);
    ui::DDX_CBIndex(pDX, kNullInput, m_nNullInput);
}

// The order matters: the base call attaches the combo boxes, the lists must be filled after that,
// and Load can select a kit only once the list exists. m_initial keeps its defaults when the
// record has no CAM settings.
bool CCamInterfaceDlg::OnInitDialog() {
    if (const SCamSettings* cam = m_pOptions->camSettings) m_initial = CamChoicesFrom(*cam);
    ui::CDialog::OnInitDialog();
    SetUpDialogToolTips(*this, m_toolTip,
                        {kDefFile, kBrowseDef, kKit, kCustomize, kInputFormat, kMacrosBefore, kAddBefore, kMacrosAfter,
                         kAddAfter, kInsertFile, kBrowseInsert, kWordsFile, kBrowseWords, kComment, kInputWidth,
                         kNullInput, kAutomatic, kClockwise, kCounterClockwise, kUnsegmented, kSegmented, ui::IDOK,
                         ui::IDCANCEL, ui::IDHELP, kReset});
    for (const char* format : kInputFormats) m_cbInputFormat.AddString(ui::FromUtf8(format));
    for (const char* rule : kNullInputs) m_cbNullInput.AddString(ui::FromUtf8(rule));
    FillKitList();
    Load();
    return true;
}

// Entry 0 always means "no kit". Load, ApplyDefFile and OnOK depend on this by treating only an
// index above 0 as a kit name.
void CCamInterfaceDlg::FillKitList() {
    m_cbKit.ResetContent();
    m_cbKit.AddString(ToText(DialogString(kStrNoKit)));
    for (const CWideString& kit : ListInterfaceKits()) m_cbKit.AddString(ToText(kit));
}

void CCamInterfaceDlg::TakeChoices(const CamChoices& c) {
    m_nInputWidth = c.inputWidth;
    m_nNullInput = c.nullInput;
    m_nCircleDirection = c.circleDirection;
    m_nCircles = c.circles;
}

// Also serves as Reset: the record stays unchanged until OK, so reading it again restores the
// opening state, including the extensions.
void CCamInterfaceDlg::Load() {
    const SLaunchOptions& o = *m_pOptions;
    // The search starts at 1 to skip the "no kit" entry. A kit named in the record but no longer
    // listed falls back to 0.
    int kit = 0;
    if (!o.interfaceKit.IsEmpty()) {
        for (int i = 1; i < m_cbKit.GetCount(); ++i)
            if (ToWide(m_cbKit.GetLBText(i)).CompareNoCase(o.interfaceKit) == 0) kit = i;
    }
    m_cbKit.SetCurSel(kit);
    m_strDefFile = ToText(o.defFile);
    m_strLastDefFile = m_strDefFile;
    m_strMacrosBefore = ToText(o.macrosBefore);
    m_strMacrosAfter = ToText(o.macrosAfter);
    m_strInsertFile = ToText(o.insertFile);
    m_strWordsFile = ToText(o.wordsFile);
    m_strInputFormat = ToText(o.inputFormat);
    if (const SCamSettings* cam = o.camSettings) {
        m_bCustomized = cam->camCustomized ? 1 : 0;
        m_strComment = ToText(cam->comment);
        for (int i = 0; i < 5; ++i) m_extensions[i] = cam->*kExtensions[i];
    }
    TakeChoices(m_initial);
    UpdateData(false);
    EnableSettings(m_bCustomized != 0);
}

void CCamInterfaceDlg::EnableSettings(bool enable) {
    for (int id : kSettingsControls)
        if (ui::CWnd* w = GetDlgItem(id)) w->EnableWindow(enable);
}

void CCamInterfaceDlg::OnReset() { Load(); }

// Callers must have read the controls first, as the DEF name comes from m_strDefFile. With
// kitFromCombo the selected kit is kept; otherwise the kit named by the DEF file is selected, or
// "no kit" if it names none or one not listed. Customisation ends here in either case.
void CCamInterfaceDlg::ApplyDefFile(bool kitFromCombo) {
    const CWideString caption = DialogString(kStrEngineName);
    auto complain = [&](std::uint32_t message, const CWideString& name) {
        ui::MessageBox(this, ToText(FormatLaunchString(message, name)), ToText(caption), ui::MB_OK);
    };
    ScratchOptions scratch;
    {
        // The scratch record is current only while it is read; the record
        // that was current before is put back before the scratch goes.
        ScopedCurrentOptions current(&scratch.options);
        // Takes no argument and works on the current record, so the scope object above has to make
        // the scratch record current first. Otherwise the user's own record would be reset.
        ResetLaunchOptions();
        scratch.options.defFile = ToWide(m_strDefFile);
        // A DEF file that cannot be read is reported, but the work goes on: the kit is still tried
        // and the fields show what the scratch record holds.
        if (!ReadDefFile(scratch.options, scratch.options.defFile)) complain(kStrDefFileError, scratch.options.defFile);

        int kit = kitFromCombo ? m_cbKit.GetCurSel() : 0;
        if (!kitFromCombo) {
            for (int i = 1; i < m_cbKit.GetCount() && !scratch.options.interfaceKit.IsEmpty(); ++i)
                if (ToWide(m_cbKit.GetLBText(i)).CompareNoCase(scratch.options.interfaceKit) == 0) kit = i;
            m_cbKit.SetCurSel(kit);
        }
        // The kit is read after the DEF file and into the same record, so it builds on the DEF
        // file's values.
        if (kit > 0) {
            const CWideString name = ToWide(m_cbKit.GetLBText(kit));
            const CWideString path = KitDefPath(name);
            // A kit whose path is too long has no DEF file to read.
            if (path.IsEmpty() || !ReadDefFile(scratch.options, path)) complain(kStrKitError, name);
        }
    }
    const SLaunchOptions& s = scratch.options;
    m_bCustomized = 0;
    m_strMacrosBefore = ToText(s.macrosBefore);
    m_strMacrosAfter = ToText(s.macrosAfter);
    m_strInsertFile = ToText(s.insertFile);
    m_strWordsFile = ToText(s.wordsFile);
    m_strInputFormat = ToText(s.inputFormat);
    m_strComment = ToText(scratch.cam.comment);
    TakeChoices(CamChoicesFrom(scratch.cam));
    // An extension the files leave empty keeps its former value instead of being blanked.
    for (int i = 0; i < 5; ++i)
        if (!(scratch.cam.*kExtensions[i]).IsEmpty()) m_extensions[i] = scratch.cam.*kExtensions[i];
    // Remembered even after a failed read, so leaving the unchanged field does not read the file
    // and complain again.
    m_strLastDefFile = m_strDefFile;
    UpdateData(false);
    EnableSettings(false);
}

// Ticking the box only unlocks the controls. Unticking discards the user's values, so it asks
// first: Yes rereads the DEF file and kit, No puts the tick back, with the controls still enabled.
void CCamInterfaceDlg::OnCustomize() {
    if (!UpdateData(true)) return;
    if (m_bCustomized) {
        EnableSettings(true);
        return;
    }
    const int answer = ui::MessageBox(this, ToText(DialogString(kStrRemoveCustomization)),
                                      ToText(DialogString(kStrEngineName)), ui::MB_YESNO);
    if (answer == ui::IDYES) {
        ApplyDefFile(true);
    } else {
        m_bCustomized = 1;
        UpdateData(false);
    }
}

void CCamInterfaceDlg::OnKillFocusInputWidth() { UpdateData(true); }

// The result of UpdateData can be ignored: the DEF name is exchanged before the width is checked,
// and ApplyDefFile then replaces the width with one in range.
void CCamInterfaceDlg::OnSelChangeKit() {
    UpdateData(true);
    ApplyDefFile(true);
}

void CCamInterfaceDlg::OnKillFocusDefFile() {
    if (!UpdateData(true)) return;
    if (m_strDefFile != m_strLastDefFile) ApplyDefFile(false);
}

void CCamInterfaceDlg::OnHelp() { WinHelp(HelpContext()); }

void CCamInterfaceDlg::OnBrowse(int which) {
    const BrowseInfo& b = kBrowse[which];
    EnsurePanelDialogResources();
    ui::CFileDialog dialog(true, {}, {}, b.flags | ui::OFN_HIDEREADONLY | ui::OFN_NOCHANGEDIR, ui::LoadString(b.filter),
                           this);
    CWideString folder = LoadBrowseFolder(b.browse);
    if (folder.IsEmpty()) folder = GetInstallName(kNameInstallFolder, kLetterLaunchPanel);
    if (!folder.IsEmpty()) dialog.m_request.initialDir = ToText(folder);
    if (dialog.DoModal() != ui::IDOK) return;

    // Picks up text typed in other fields, which the later UpdateData(false) would otherwise
    // overwrite with old member values.
    UpdateData(true);
    const ui::Text path = dialog.GetPathName();
    switch (which) {
        case 0: m_strDefFile = path; break;
        case 1:
        case 2: {
            // Macro files accumulate as a comma-separated list: choosing b.mac when the field
            // holds a.mac gives "a.mac,b.mac".
            ui::Text& list = which == 1 ? m_strMacrosBefore : m_strMacrosAfter;
            if (!list.empty()) list += u',';
            list += path;
            break;
        }
        case 3: m_strInsertFile = path; break;
        default: m_strWordsFile = path; break;
    }
    SaveBrowseFolder(b.browse, FolderOfPath(ToWide(path)));
    // A new DEF file changes the other fields too, so it is applied at once; ApplyDefFile
    // refreshes the controls itself.
    if (which == 0)
        ApplyDefFile(false);
    else
        UpdateData(false);
}

void CCamInterfaceDlg::OnOK() {
    if (!UpdateData(true)) return;  // the range message has been shown
    SLaunchOptions& o = *m_pOptions;
    const int kit = m_cbKit.GetCurSel();
    if (kit > 0) {
        o.interfaceKit = ToWide(m_cbKit.GetLBText(kit));
        o.kitUsed = 1;
    } else {
        o.interfaceKit.Empty();
    }
    o.defFile = ToWide(m_strDefFile);
    o.macrosBefore = ToWide(m_strMacrosBefore);
    o.macrosAfter = ToWide(m_strMacrosAfter);
    o.insertFile = ToWide(m_strInsertFile);
    o.wordsFile = ToWide(m_strWordsFile);
    o.inputFormat = ToWide(m_strInputFormat);
    o.kitAccepted = 1;
    if (SCamSettings* cam = o.camSettings) {
        cam->camCustomized = m_bCustomized;
        cam->comment = ToWide(m_strComment);
        cam->inputWidth = CWideString(std::to_string(m_nInputWidth).c_str());
        cam->circles = m_nCircles == 1 ? "SEGMENTED" : "UNSEGMENTED";
        cam->nullInput = m_nNullInput == 1 ? "IGNORE" : m_nNullInput == 2 ? "ZERO" : "ERROR";
        cam->circleDirection = m_nCircleDirection == 1 ? "CLW" : m_nCircleDirection == 2 ? "CCLW" : "AUTOMATIC";
        for (int i = 0; i < 5; ++i) {
            CWideString& extension = cam->*kExtensions[i];
            // The comparison respects case, so "lst" to "LST" counts as a change. A changed
            // extension empties the matching output name, so that a name with the old extension is
            // not kept. The tape name is the exception: it stays when postTapeExtension is set,
            // although its extension is still updated.
            if (extension.Compare(m_extensions[i]) == 0) continue;
            const bool tape = kExtensions[i] == &SCamSettings::tapeExtension;
            if (!tape || cam->postTapeExtension.IsEmpty()) (o.*kOutputNames[i]).Empty();
            extension = m_extensions[i];
        }
    }
    CompleteOutputNames(o);
    EndDialog(ui::IDOK);
}

// Accelerators come first, and a key they use goes no further. Mouse messages are relayed to the
// tool tip before the base class handles them.
bool CCamInterfaceDlg::PreTranslateMessage(ui::Message& msg) {
    if (TranslateAccelerator(msg)) return true;
    RelayDialogMouse(*this, m_toolTip, msg, false);
    return ui::CDialog::PreTranslateMessage(msg);
}

// Looks the control up in kTips. A control needs an entry there and in the list given to
// SetUpDialogToolTips; both now hold the same controls.
bool CCamInterfaceDlg::OnToolTipNeedText(int id, ui::Text& text) {
    return DialogTipText(kTips, id, m_strToolTip, text);
}
