/*
 * Lets a person edit the output names and trace switches of a launch, working on the dialog's own
 * member copies. FillFrom loads the members from the options record, UpdateData moves them to and
 * from the controls, and OnOK alone writes them back, so cancelling leaves the record as it was.
 * Two things do not wait for OK: the tool tip switch is applied when clicked, and a browsed folder
 * is remembered at once.
 */
#include "OptionsDlg.h"

#include <cstdlib>

#include "DefFile.h"
#include "LaunchApp.h"
#include "LaunchOptions.h"
#include "PanelDialogs.h"
#include "Registry.h"
#include "Settings.h"
#include "Shell.h"

namespace {

using namespace options_dlg;

// One row per Browse button. The member pointer selects which extension to read from the
// SCamSettings in use, and the folder variable names an environment variable.
struct BrowseInfo {
    int edit;
    std::uint32_t filter;
    CWideString SCamSettings::*extension;
    const char* standard;
    const char* folderVariable;
    BrowseFolder browse;
};

// The row order is fixed: the constructor passes 0 to 3 to OnBrowse, whose list of names follows
// the same order.
const BrowseInfo kBrowse[] = {
    {kTapeFile, 530, &SCamSettings::tapeExtension, "tap", "tolv_tap", BrowseFolder::Tap},
    {kListingFile, 527, &SCamSettings::listingExtension, "lst", "tolv_lst", BrowseFolder::Lst},
    {kPlotFile, 528, &SCamSettings::plotExtension, "bkp", "tolv_lst", BrowseFolder::Bkp},
    {kLogFile, 526, &SCamSettings::logExtension, "log", "tolv_lst", BrowseFolder::Log},
};

// The same controls are listed again in OnInitDialog; a new control with a tip needs an entry in
// both places.
constexpr DialogTip kTips[] = {
    {kTapeFile, 719},     {kBrowseTape, 720},     {kListingFile, 721},  {kBrowseListing, 722},
    {kPlotFile, 723},     {kBrowsePlot, 724},     {kCreateLog, 725},    {kLogFile, 726},
    {kBrowseLog, 727},    {kTraceCl, 728},        {kTraceErrors, 729},  {kTraceMacros, 730},
    {kTraceBaMacros, 731}, {kShowOriginal, 732},  {kShowLookAhead, 733}, {ui::IDOK, 736},
    {ui::IDCANCEL, 737},  {ui::IDHELP, 738},      {kReset, 739},        {kToolTips, 777},
};

constexpr char16_t kSettings[] = u"Settings";
constexpr char16_t kUseToolTip[] = u"Use ToolTip";

}  // namespace

CWideString OutputFilter(const CWideString& filter, const CWideString& extension, const CWideString& standard) {
    // The standard extension is already in the filter, so adding it would only repeat it.
    if (extension.IsEmpty() || extension.Compare(standard) == 0) return filter;
    const std::int32_t at = filter.Find(CWideString(")|*"));
    // A translated filter may not hold the marker; splicing at -1 would cut
    // the text apart, so it is left as it is.
    if (at < 0) return filter;
    const CWideString more = CWideString(";*.") + extension;
    // The 7 is the length of ")|*.tap", so the standard extension must have three letters. With
    // "nc", "Tape (*.tap)|*.tap|" becomes "Tape (*.tap;*.nc)|*.tap;*.nc|".
    return filter.Left(at) + more + filter.Mid(at, 7) + more + filter.Mid(at + 7);
}

COptionsDlg::COptionsDlg(SLaunchOptions* options, ui::CWnd* parent)
    : CDialog((EnsurePanelDialogResources(), kDialogId), parent), m_pOptions(options) {
    LoadAccelerators(kAccelerators);
    using ui::Event;
    Map(Event::Clicked, kBrowseTape, [this] { OnBrowse(0); });
    Map(Event::Clicked, kBrowseListing, [this] { OnBrowse(1); });
    Map(Event::Clicked, kBrowsePlot, [this] { OnBrowse(2); });
    Map(Event::Clicked, kBrowseLog, [this] { OnBrowse(3); });
    Map(Event::Clicked, kReset, [this] { OnReset(); });
    Map(Event::Clicked, kCreateLog, [this] { OnCreateLog(); });
    Map(Event::Clicked, ui::IDHELP, [this] { OnHelp(); });
    Map(Event::Clicked, kToolTips, [this] { OnToolTipSwitch(); });
    MapHelp([this](const ui::HelpInfo& info) { return ShowHelpToolTip(*this, m_toolTip, info); });
    // The range takes in all 16-bit control numbers, so one handler serves every control and kTips
    // decides which have a text.
    MapToolTipText(0, 0xFFFF, [this](int id, ui::Text& text) { return OnToolTipNeedText(id, text); });
}

COptionsDlg::~COptionsDlg() = default;

void COptionsDlg::DoDataExchange(ui::CDataExchange* pDX) {
    ui::CDialog::DoDataExchange(pDX);
    ui::DDX_Control(pDX, kLogLabel, m_lblLog);
    // The log name is bound twice, here as a control that can be enabled or disabled and below as
    // text.
    ui::DDX_Control(pDX, kLogFile, m_editLog);
    ui::DDX_Control(pDX, kBrowseLog, m_btnLog);
    ui::DDX_Text(pDX, kTapeFile, m_strTape);
    ui::DDX_Text(pDX, kListingFile, m_strListing);
    ui::DDX_Text(pDX, kPlotFile, m_strPlot);
    ui::DDX_Text(pDX, kLogFile, m_strLog);
    ui::DDX_Check(pDX, kTraceCl, m_bTraceCl);
    ui::DDX_Check(pDX, kTraceErrors, m_bTraceErrors);
    ui::DDX_Check(pDX, kTraceMacros, m_bTraceMacros);
    ui::DDX_Check(pDX, kTraceBaMacros, m_bTraceBaMacros);
    ui::DDX_Check(pDX, kCreateLog, m_bCreateLog);
    ui::DDX_Check(pDX, kShowOriginal, m_bShowOriginal);
    ui::DDX_Check(pDX, kShowLookAhead, m_bShowLookAhead);
    ui::DDX_Check(pDX, kToolTips, m_bToolTips);
}

void COptionsDlg::FillFrom(const SLaunchOptions& o) {
    m_strTape = ToText(o.tapeFile);
    m_strListing = ToText(o.listingFile);
    m_strPlot = ToText(o.plotFile);
    m_strLog = ToText(o.logFile);
    m_bTraceCl = o.traceCl;
    m_bTraceErrors = o.traceErrors;
    m_bTraceMacros = o.traceMacros;
    m_bTraceBaMacros = o.traceBaMacros;
    m_bCreateLog = o.createLog;
    m_bShowOriginal = o.showOriginal;
    m_bShowLookAhead = o.showLookAhead;
}

bool COptionsDlg::OnInitDialog() {
    // The members are loaded before the exchange that fills the controls from them.
    FillFrom(*m_pOptions);
    ui::CDialog::OnInitDialog();
    SetUpDialogToolTips(*this, m_toolTip,
                        {kTapeFile, kBrowseTape, kListingFile, kBrowseListing, kPlotFile, kBrowsePlot, kCreateLog,
                         kLogFile, kBrowseLog, kTraceCl, kTraceErrors, kTraceMacros, kTraceBaMacros, kShowOriginal,
                         kShowLookAhead, ui::IDOK, ui::IDCANCEL, ui::IDHELP, kReset, kToolTips});
    // Needs both the createLog value from FillFrom and the controls bound by the data exchange, so
    // it cannot move further up.
    EnableLogControls();
    // This switch lives in the profile, not in the options record, so FillFrom does not set it and
    // a further UpdateData has to show it.
    m_bToolTips = static_cast<int>(win::GetProfileInt(kSettings, kUseToolTip, 1));
    UpdateData(false);
    return true;
}

void COptionsDlg::EnableLogControls() {
    const bool on = m_bCreateLog != 0;
    m_lblLog.EnableWindow(on);
    m_editLog.EnableWindow(on);
    m_btnLog.EnableWindow(on);
}

void COptionsDlg::OnCreateLog() {
    // The click has changed only the check box; the member must be fetched before
    // EnableLogControls tests it.
    UpdateData(true);
    EnableLogControls();
}

void COptionsDlg::OnToolTipSwitch() {
    UpdateData(true);
    SetToolTipsEnabled(m_bToolTips);
}

void COptionsDlg::OnHelp() { WinHelp(HelpContext()); }

void COptionsDlg::OnBrowse(int which) {
    const BrowseInfo& b = kBrowse[which];
    CWideString filter = DialogString(b.filter);
    // Without settings the filter keeps just its standard extension.
    if (const SCamSettings* cam = m_pOptions->camSettings)
        filter = OutputFilter(filter, cam->*b.extension, CWideString(b.standard));

    ui::CFileDialog dialog(false, {}, {}, ui::OFN_HIDEREADONLY | ui::OFN_OVERWRITEPROMPT | ui::OFN_NOCHANGEDIR | ui::OFN_PATHMUSTEXIST,
                           ToText(filter), this);
    CWideString folder;
    // A variable that is set and not empty wins over the remembered folder. If both are empty, the
    // file dialog gets no starting folder from here.
    if (const char* v = std::getenv(b.folderVariable); v && *v) folder = CWideString(v);
    if (folder.IsEmpty()) folder = LoadBrowseFolder(b.browse);
    if (!folder.IsEmpty()) dialog.m_request.initialDir = ToText(folder);
    if (dialog.DoModal() != ui::IDOK) return;

    // Fetches what was typed in the other fields; otherwise the UpdateData(false) below would put
    // their old values back.
    UpdateData(true);
    const ui::Text path = dialog.GetPathName();
    ui::Text* names[] = {&m_strTape, &m_strListing, &m_strPlot, &m_strLog};
    *names[which] = path;
    // Saved right away, so the folder is remembered even if the options dialog is cancelled later.
    SaveBrowseFolder(b.browse, FolderOfPath(ToWide(path)));
    UpdateData(false);
}

void COptionsDlg::OnReset() {
    SLaunchOptions temporary;
    SCamSettings cam;
    CopyLaunchOptions(temporary, *m_pOptions);
    if (m_pOptions->camSettings) cam = *m_pOptions->camSettings;
    // The copy points to local settings, which keeps CompleteOutputNames from working on the
    // record's own. When the record has none, default settings are used.
    temporary.camSettings = &cam;
    // The states are carried over one by one so that CompleteOutputNames works from the same ones
    // as the record holds.
    temporary.tapeNameState = m_pOptions->tapeNameState;
    temporary.listingNameState = m_pOptions->listingNameState;
    temporary.plotNameState = m_pOptions->plotNameState;
    temporary.logNameState = m_pOptions->logNameState;
    temporary.vswNameState = m_pOptions->vswNameState;
    temporary.optionsAccepted = m_pOptions->optionsAccepted;
    temporary.kitAccepted = m_pOptions->kitAccepted;
    temporary.vswAccepted = m_pOptions->vswAccepted;
    CompleteOutputNames(temporary);
    // Only the members and controls change here; the record keeps its values until OK. The log
    // controls are set last because the createLog value may differ now.
    FillFrom(temporary);
    UpdateData(false);
    EnableLogControls();
}

void COptionsDlg::OnOK() {
    // A failed exchange keeps the dialog open with nothing written to the record.
    if (!UpdateData(true)) return;
    SLaunchOptions& o = *m_pOptions;
    o.tapeFile = ToWide(m_strTape);
    o.listingFile = ToWide(m_strListing);
    o.plotFile = ToWide(m_strPlot);
    o.logFile = ToWide(m_strLog);
    o.traceCl = m_bTraceCl;
    o.traceErrors = m_bTraceErrors;
    o.traceMacros = m_bTraceMacros;
    o.traceBaMacros = m_bTraceBaMacros;
    o.createLog = m_bCreateLog;
    o.showOriginal = m_bShowOriginal;
    o.showLookAhead = m_bShowLookAhead;
    win::WriteProfileInt(kSettings, kUseToolTip, static_cast<std::uint32_t>(m_bToolTips));
    // Marks the record as confirmed; cancelling does not set it.
    o.optionsAccepted = 1;
    EndDialog(ui::IDOK);
}

bool COptionsDlg::PreTranslateMessage(ui::Message& msg) {
    if (TranslateAccelerator(msg)) return true;
    // The message is passed on to the tool tip and then still handled as usual, unlike an
    // accelerator, which ends here.
    RelayDialogMouse(*this, m_toolTip, msg, true);
    return ui::CDialog::PreTranslateMessage(msg);
}

bool COptionsDlg::OnToolTipNeedText(int id, ui::Text& text) {
    return DialogTipText(kTips, id, m_strToolTip, text);
}
