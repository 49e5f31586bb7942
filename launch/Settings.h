// The launch panel's settings in the registry of the current user, under
// Software\TOLV\DROVANE\drg160\Launch, sections "Settings" and "Browse"; the
// test that decides whether the registry or the DEF files supply the settings
// at start; the recently used lists and the browse folders of the dialogs.
// The value names are the stored ones, spelling included ("Costum Settings",
// "... Extention"). The database password is never stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LaunchRecord.h"
#include "Threads.h"
#include "WideString.h"

inline constexpr char16_t kSectionSettings[] = u"Settings";
inline constexpr char16_t kSectionBrowse[] = u"Browse";

// The application's registry key and profile name.
void SetupRegistryKey();

// Fills the record from the registry ("Database" only while tolv_dbf is unset);
// empties vmPlayer.
void LoadSettings(SLaunchOptions& options);
// Writes the record (the database names unless doNotSaveDbNames) and the
// path, size and time of the DEF file and of the kit's DEF file. The system
// error of the first value that could not be written, 0 when all were.
win::DWORD SaveSettings(SLaunchOptions& options);
// The warning of settings SaveSettings could not write: where, why (the
// system's text of `code`) and what to do.
std::u16string SettingsNotSavedText(win::DWORD code);
// 1 when the DEF file and the kit's DEF file are those recorded at the last
// save, unchanged in size and time, so the registry may stand in for them.
int DefFilesUnchanged(const CWideString& defFile, const CWideString& interfaceKit, std::int32_t kitUsed);

// The recently used lists: value names "<prefix>%02d" from 01, and their sizes.
enum class RecentList { Cl, Dbf, Job, ModelDbf };
int RecentListSize(RecentList list);
CWideString RecentValueName(RecentList list, int n);  // n from 1
// The entries to offer, first (value 01) first; entries whose files are gone
// are left out (they stay in the registry).
std::vector<CWideString> LoadRecentList(RecentList list);
// After the user used `name`: it moves to the top, the entries above its old
// place move down one; a new name pushes every entry down and the last drops out.
void SaveRecentList(RecentList list, const CWideString& name);

// The last folder of each file dialog, section "Browse".
enum class BrowseFolder { Cl, Dbf, Job, Import, Def, Obj, Ins, Dat, Log, Lst, Bkp, Tap, ModelDbf, Vsw };
const char16_t* BrowseValueName(BrowseFolder folder);
CWideString LoadBrowseFolder(BrowseFolder folder);
void SaveBrowseFolder(BrowseFolder folder, const CWideString& path);
