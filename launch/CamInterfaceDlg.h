// CCamInterfaceDlg: the CAM interface kit dialog of the launch panel (dialog
// 452, "CAM Interface Kit"): the DEF file, the interface kit and, when the
// user customises them, the input format, macros, insert and words files and
// the APT settings. Choosing another DEF file or kit reads those files into a
// scratch record and shows their values; OK writes the dialog's values into
// the record.
#pragma once

#include <cstdint>
#include <vector>

#include "Dialog.h"
#include "LaunchRecord.h"
#include "ToolTip.h"
#include "WideString.h"
#include "Window.h"

namespace cam_dlg {
constexpr int kDialogId = 452;
constexpr int kDefFile = 1003;
constexpr int kBrowseDef = 1051;
constexpr int kKit = 1005;
constexpr int kCustomize = 1006;
constexpr int kInputFormat = 1025;
constexpr int kMacrosBefore = 1008;
constexpr int kAddBefore = 1010;
constexpr int kMacrosAfter = 1013;
constexpr int kAddAfter = 1017;
constexpr int kInsertFile = 1016;
constexpr int kBrowseInsert = 1019;
constexpr int kWordsFile = 1024;
constexpr int kBrowseWords = 1028;
constexpr int kComment = 1030;
constexpr int kInputWidth = 1033;
constexpr int kNullInput = 1026;
constexpr int kAutomatic = 1036;
constexpr int kClockwise = 1039;
constexpr int kCounterClockwise = 1043;
constexpr int kUnsegmented = 1049;
constexpr int kSegmented = 1046;
constexpr int kReset = 1000;
constexpr int kAccelerators = 102;
constexpr std::uint32_t kStrNoKit = 546;
constexpr std::uint32_t kStrEngineName = 548;
constexpr std::uint32_t kStrRemoveCustomization = 900;
}  // namespace cam_dlg

// The dialog's choices from the record's texts (any case): null input 1
// IGNORE, 2 ZERO, else 0; circle direction 1 CLW, 2 CCLW, else 0; circles 0
// UNSEGMENTED, else 1; input width the number, 72 when it is missing or
// outside 40 to 256.
struct CamChoices {
    int nullInput = 0;
    int circleDirection = 0;
    int circles = 1;
    int inputWidth = 72;
};
CamChoices CamChoicesFrom(const SCamSettings& cam);

// The kit folders under $tolv_lib\kit that hold the default DEF file, by name.
std::vector<CWideString> ListInterfaceKits();

class CCamInterfaceDlg : public ui::CDialog {
public:
    explicit CCamInterfaceDlg(SLaunchOptions* options, ui::CWnd* parent = nullptr);
    ~CCamInterfaceDlg() override;

    void DoDataExchange(ui::CDataExchange* pDX) override;
    bool PreTranslateMessage(ui::Message& msg) override;
    bool OnInitDialog() override;
    void OnOK() override;

    void OnReset();
    // The browse and add buttons (0 DEF, 1 before, 2 after, 3 insert, 4 words).
    void OnBrowse(int which);
    void OnCustomize();
    void OnKillFocusInputWidth();
    void OnSelChangeKit();
    void OnKillFocusDefFile();
    void OnHelp();

private:
    void Load();
    void FillKitList();
    // Reads the DEF file (and the kit's) into a scratch record and shows its
    // values; the kit comes from the combo or from the DEF file.
    void ApplyDefFile(bool kitFromCombo);
    void EnableSettings(bool enable);
    void TakeChoices(const CamChoices& choices);
    bool OnToolTipNeedText(int id, ui::Text& text);

    SLaunchOptions* m_pOptions;
    ui::Text m_strDefFile;
    int m_bCustomized = 0;
    ui::Text m_strMacrosBefore;
    ui::Text m_strMacrosAfter;
    ui::Text m_strInsertFile;
    ui::Text m_strWordsFile;
    ui::Text m_strComment;
    int m_nInputWidth = 72;
    int m_nCircleDirection = 0;
    int m_nCircles = 1;
    ui::Text m_strInputFormat;
    int m_nNullInput = -1;
    CamChoices m_initial;
    // The extensions OK gives the record: plot, listing, tape, log, verification.
    CWideString m_extensions[5];
    ui::Text m_strLastDefFile;  // the DEF text as last applied or loaded
    ui::CComboBox m_cbKit;
    ui::CComboBox m_cbInputFormat;
    ui::CComboBox m_cbNullInput;
    ui::CToolTipCtrl m_toolTip;
    ui::Text m_strToolTip;
};
