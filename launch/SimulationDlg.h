// CSimulationDlg: the Simulation dialog of the launch panel (dialog 903).
// It switches the machine simulation of the engine run on or off and chooses
// the model database, the machine model and its revision and the
// verification setup file. OK writes them into the record; Cancel leaves it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Dialog.h"
#include "Draw.h"
#include "ImageComboBox.h"
#include "LaunchPanel.h"
#include "LaunchRecord.h"
#include "ToolTip.h"
#include "WideString.h"
#include "Window.h"

namespace simulation_dlg {
constexpr int kDialogId = 903;
constexpr int kDescription = 1004;
constexpr int kVswFile = 1026;
constexpr int kModelDatabase = 1032;
constexpr int kBrowseModelDatabase = 1035;
constexpr int kBrowseVsw = 1044;
constexpr int kModelList = 1059;
constexpr int kEnable = 1060;
constexpr int kDatabaseLabel = 1061;
constexpr int kModelLabel = 1062;
constexpr int kRevisionList = 1069;
constexpr int kReset = 1000;
}  // namespace simulation_dlg

// Reads the resources of the Simulation and new-files dialogs (903, 907,
// 908 and their strings) into the program's resources once; the panel's own
// resources come first.
void EnsureSimulationResources();
// A string of the launch panel's resources ("" when unknown).
CWideString SimulationString(std::uint32_t id);

class CSimulationDlg : public ui::CDialog {
public:
    explicit CSimulationDlg(SLaunchOptions* options, ui::CWnd* parent = nullptr);
    ~CSimulationDlg() override;

    void DoDataExchange(ui::CDataExchange* pDX) override;
    bool PreTranslateMessage(ui::Message& msg) override;
    bool OnInitDialog() override;
    void OnOK() override;

    void FillModelList();
    void ClearModelList();
    void OnSelChangeModel();
    void OnSelChangeModelRevision();
    void UpdateOkButton();
    void OnEnableSimulation();
    void OnBrowseModelDatabase();
    void OnSelEndOkModelDatabase();
    void OnKillFocusModelDatabase();
    void OnBrowseVsw();
    void OnReset();
    void OnHelp();
    void OnDestroy() override;

    const ui::Text& DatabaseText() const noexcept { return m_strDatabase; }

private:
    void LoadFieldsFromOptions();
    void FillModelDbMruList();
    void SaveModelDbMru();
    void SelectNamedModel();
    // The in-memory entry is the database text: its number, else 0.
    std::uint32_t MemoryDatabaseEntry();
    PanelVersionList* ModelRecords(int index) const;
    void SetModelImageFromNewest(int index);
    bool OnToolTipNeedText(int id, ui::Text& text);

public:
    ui::CComboBox m_cbRevision;
    ui::CButton m_btnOk;
    ui::CStatic m_txtDescription;
    ui::CComboBox m_cbModelDatabase;
    CImageComboBox m_cbModel;

private:
    ui::Text m_strDatabase;
    ui::Text m_strVsw;
    int m_bEnable = 1;
    SLaunchOptions* m_pOptions;
    static constexpr int kModelDbMruSize = 4;
    int m_bInitialised = 0;
    std::int32_t m_nOpeningSimulation = 0;
    int m_nOpeningModel = -1;
    ui::CToolTipCtrl m_toolTip;
    ui::Text m_strToolTip;
    ui::Text m_strLastLoaded;
    ui::CImageList m_modelImages;
    int m_nLastImageModel = -1;
    std::vector<std::unique_ptr<PanelVersionList>> m_records;
};
