// COptionsDlg: the Options dialog of the launch panel (dialog 450, "Post
// Options"): the four output names, the listing traces, the verbose display
// switches and the tool-tip switch. OK writes them into the record and marks
// the output names as accepted.
#pragma once

#include <cstdint>

#include "Dialog.h"
#include "LaunchRecord.h"
#include "ToolTip.h"
#include "WideString.h"
#include "Window.h"

namespace options_dlg {
constexpr int kDialogId = 450;
constexpr int kTapeFile = 1011;
constexpr int kBrowseTape = 1034;
constexpr int kListingFile = 1014;
constexpr int kBrowseListing = 1031;
constexpr int kPlotFile = 1022;
constexpr int kBrowsePlot = 1040;
constexpr int kCreateLog = 1007;
constexpr int kLogLabel = 1037;
constexpr int kLogFile = 1020;
constexpr int kBrowseLog = 1029;
constexpr int kTraceCl = 1027;
constexpr int kTraceErrors = 1050;
constexpr int kTraceMacros = 1052;
constexpr int kTraceBaMacros = 1053;
constexpr int kShowOriginal = 1048;
constexpr int kShowLookAhead = 1054;
constexpr int kToolTips = 1072;
constexpr int kReset = 1000;
constexpr int kAccelerators = 102;
}  // namespace options_dlg

// The filter of an output file's browse dialog: when the record's extension
// is set and differs from the standard one, the first entry lists both
// patterns ("Error Files (*.log;*.err)|*.log;*.err|..."). A filter without
// ")|*" (a translated text) is returned unchanged.
CWideString OutputFilter(const CWideString& filter, const CWideString& extension, const CWideString& standard);

class COptionsDlg : public ui::CDialog {
public:
    explicit COptionsDlg(SLaunchOptions* options, ui::CWnd* parent = nullptr);
    ~COptionsDlg() override;

    void DoDataExchange(ui::CDataExchange* pDX) override;
    bool PreTranslateMessage(ui::Message& msg) override;
    bool OnInitDialog() override;
    void OnOK() override;

    // One of the four output files (0 tape, 1 listing, 2 plot, 3 log).
    void OnBrowse(int which);
    void OnReset();
    void OnCreateLog();
    void OnToolTipSwitch();
    void OnHelp();

private:
    void FillFrom(const SLaunchOptions& record);
    void EnableLogControls();
    bool OnToolTipNeedText(int id, ui::Text& text);

    SLaunchOptions* m_pOptions;
    ui::Text m_strTape;
    ui::Text m_strListing;
    ui::Text m_strPlot;
    ui::Text m_strLog;
    int m_bTraceCl = 0;
    int m_bTraceErrors = 0;
    int m_bTraceMacros = 0;
    int m_bTraceBaMacros = 0;
    int m_bCreateLog = 0;
    int m_bShowOriginal = 0;
    int m_bShowLookAhead = 0;
    int m_bToolTips = 1;
    ui::CStatic m_lblLog;
    ui::CEdit m_editLog;
    ui::CButton m_btnLog;
    ui::CToolTipCtrl m_toolTip;
    ui::Text m_strToolTip;
};
