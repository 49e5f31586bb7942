// The job menu of the launch panel (menu 905 under the JOB button): loading
// and saving job files, the five most recently used job files, and the kit
// definitions read over a loaded job.
#pragma once

#include <cstdint>
#include <vector>

#include "LaunchRecord.h"
#include "Shell.h"
#include "WideString.h"

namespace job_menu {
constexpr int kMenuId = 905;
constexpr int kLoad = 40001;
constexpr int kSave = 40002;
constexpr int kMruFirst = 5000;  // command of entry 01
constexpr int kMruCount = 5;
}  // namespace job_menu

// Fills the pop-up of menu 905 (loaded into `menu`) with the JOB MRU list:
// `paths` gets one text per entry 01..05 (empty ones too), each non-empty one
// an item below the separator showing its name after the last "\"; without
// any the separator goes. The pop-up, or nullptr when the menu is missing.
ui::CMenu* BuildJobMenu(ui::CMenu& menu, std::vector<CWideString>& paths);

// The name proposed when saving: the CL file's name without its folder, with
// its extension replaced by (or, without one, followed by) ".dwj"; at most
// 1023 characters. "" for an empty CL text.
CWideString ProposedJobName(const CWideString& clFile);
// The path with ".dwj" appended unless it ends with ".DWJ" in any case.
CWideString WithJobExtension(const CWideString& path);
// The folder the job file dialogs open in: Browse "Last JOB directory", else
// $tolv_lib\work.
CWideString JobDialogFolder();

// Asks for a job file to load (load true) or save; on OK the chosen folder is
// remembered and, for a save, ".dwj" appended. False when cancelled.
bool ChooseJobFile(bool load, ui::CWnd* owner, const CWideString& clFile, CWideString& path);

// Reads the job's DEF file and kit names, then the whole job, into the
// record: 1 when the job file was read, 0 when it could not be.
int ReadJobIntoOptions(SLaunchOptions& options, const CWideString& path);

// Puts the path first in the JOB MRU list (an equal entry, ignoring case,
// moves up from its place).
void AddJobMru(const CWideString& path);

// Reads the kit's DEF file into a scratch record and copies its DEF file,
// macros, insert and words files, input format and APT settings into the
// record. When the kit's file cannot be read nothing is copied.
void ApplyKitDefinitions(SLaunchOptions& options, const CWideString& kit);
