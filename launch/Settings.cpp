/*
 * Moves the launch record to and from the registry, and keeps the recent-file lists and browse
 * folders there too. SetupRegistryKey has to come first, since the profile calls name just a
 * section and an entry. SaveSettings writes the values together with a stamp of the DEF file and
 * the kit's DEF file; DefFilesUnchanged later takes fresh stamps and compares them with the
 * recorded ones. The Put helpers share one variable that keeps the first write error, which
 * SaveSettings clears at its start and returns at its end.
 */
#include "Settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DefFile.h"
#include "HostPath.h"
#include "InstallNames.h"
#include "PathUtils.h"
#include "Registry.h"
#include "Service.h"
#include "SettingsFile.h"
#include "Utf.h"

namespace {

std::u16string U(const CWideString& s) { return std::u16string(s.View()); }
CWideString W(const std::u16string& s) { return CWideString(s.data(), static_cast<std::int32_t>(s.size())); }

CWideString GetText(const char16_t* entry, const char16_t* defaultValue = u"") {
    return W(win::GetProfileString(kSectionSettings, entry, defaultValue));
}
std::int32_t GetInt(const char16_t* entry, std::int32_t defaultValue) {
    // The value passes through an unsigned type and back, so a negative number survives: -1 is
    // stored as 0xFFFFFFFF and read as -1 again.
    return static_cast<std::int32_t>(win::GetProfileInt(kSectionSettings, entry, static_cast<std::uint32_t>(defaultValue)));
}
// The system error of the first value SaveSettings could not write (0: none).
win::DWORD g_saveFailure = 0;

// A failed write does not stop the save; the remaining values are still tried. Just the first
// error is kept, and an error code of 0 is replaced by access denied, because 0 means that all
// went well.
void PutText(const char16_t* entry, const CWideString& value) {
    if (!win::WriteProfileString(kSectionSettings, entry, value.View()) && g_saveFailure == 0)
        g_saveFailure = win::GetLastError() != 0 ? win::GetLastError() : win::ERROR_ACCESS_DENIED;
}
// Keeps the low 32 bits of the value. SameStamp cuts sizes and times the same way before it
// compares, so a file of 4294967301 bytes is stored as 5 and still matches.
void PutInt(const char16_t* entry, std::int64_t value) {
    if (!win::WriteProfileInt(kSectionSettings, entry, static_cast<std::uint32_t>(value)) && g_saveFailure == 0)
        g_saveFailure = win::GetLastError() != 0 ? win::GetLastError() : win::ERROR_ACCESS_DENIED;
}

// What the DEF check records of a settings file: its full path, size and time.
struct FileStamp {
    CWideString path;
    std::int64_t size = 0;
    std::int64_t modified = 0;
};

// Loads the file as a settings file (quietly: its messages are shown when it
// is read for its values); false when it cannot be loaded.
bool StampOf(const CWideString& name, FileStamp& stamp) {
    // Cleared first, so that a false return leaves an empty path and zeros. SaveSettings relies on
    // this: it ignores the result and records the blank stamp.
    stamp = FileStamp{};
    if (name.IsEmpty()) return false;
    CSettingsFile file;
    file.SetMessageFlag(0);
    if (!file.Load(name)) return false;
    CWideString path = name;
    file.GetResolvedPath(path);
    // A relative path would mean another file once the program starts in a different folder.
    if (!IsAbsolutePath(path)) path = MakeAbsolutePath(path, CurrentDirectory(), 1);
    stamp.path = path;
    file.GetFileSizeAndDate(stamp.modified, stamp.size);
    return true;
}

// The form two recorded paths are compared in: the file's canonical path on
// this system (which stands for the short name of the original), upper case.
CWideString Canonical(const CWideString& path) {
    std::string host = base::host_path(WideToNarrow(path.View()));
    // With a null buffer realpath allocates the result, which has to be released with free. It
    // fails when the file does not exist, and then the host path is compared as it stands.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(host.c_str(), nullptr), &std::free);
    if (real) host = real.get();
    CWideString out(NarrowToWide(host).c_str());
    // Paths that differ only in case therefore count as the same file.
    out.MakeUpper();
    return out;
}

bool SameStamp(const FileStamp& now, const char16_t* fileEntry, const char16_t* sizeEntry,
               const char16_t* dateEntry) {
    const CWideString recorded = GetText(fileEntry);
    // A blank recorded path means that no stamp was taken at the last save, so nothing can match
    // it.
    if (recorded.IsEmpty()) return false;
    if (Canonical(recorded).Compare(Canonical(now.path)) != 0) return false;
    return win::GetProfileInt(kSectionSettings, sizeEntry, 0) == static_cast<std::uint32_t>(now.size) &&
           win::GetProfileInt(kSectionSettings, dateEntry, 0) == static_cast<std::uint32_t>(now.modified);
}

void PutStamp(const FileStamp& stamp, const char16_t* fileEntry, const char16_t* sizeEntry,
              const char16_t* dateEntry) {
    PutText(fileEntry, stamp.path);
    PutInt(sizeEntry, stamp.size);
    PutInt(dateEntry, stamp.modified);
}

// True for whatever stat can reach, directories included; an empty name is false.
bool FileExists(const CWideString& name) {
    struct stat st {};
    const std::string host = base::host_path(WideToNarrow(name.View()));
    return !host.empty() && ::stat(host.c_str(), &st) == 0;
}

struct ListInfo {
    const char* prefix;
    int size;
};
// Indexed by the value of RecentList, so the rows must stay in the order of that enum.
constexpr ListInfo kLists[] = {{"CL MRU", 4}, {"DBF MRU", 4}, {"JOB MRU", 5}, {"MODEL DBF MRU", 4}};

const ListInfo& Info(RecentList list) { return kLists[static_cast<int>(list)]; }

// Indexed by the value of BrowseFolder; a new folder needs its name at the same place here as in
// the enum.
constexpr const char16_t* kBrowseNames[] = {
    u"Last CL directory",  u"Last DBF directory", u"Last JOB directory", u"Last IMPORT directory",
    u"Last DEF directory", u"Last OBJ directory", u"Last INS directory", u"Last DAT directory",
    u"Last LOG directory", u"Last LST directory", u"Last BKP directory", u"Last TAP directory",
    u"Last Model DBF directory", u"Last VSW directory",
};

}  // namespace

void SetupRegistryKey() {
    win::SetRegistryKey(GetInstallName(kNameRegistryKey, kLetterLaunchPanel).View());
    win::SetProfileName(GetInstallName(kNameRegistryProfile, kLetterLaunchPanel).View());
}

void LoadSettings(SLaunchOptions& o) {
    // While tolv_dbf is set, dbFile keeps the value the caller put there.
    if (!std::getenv("tolv_dbf")) o.dbFile = GetText(u"Database");
    o.postName = GetText(u"Post Name");
    o.modelDbFile = GetText(u"Model Database");
    o.modelName = GetText(u"Model Name");
    const std::int32_t sim = GetInt(u"Sim Enabled", 2);
    // 2 is the default that marks a missing entry: the simulation is then on exactly when a model
    // name is stored, so modelName must be read before this line. A stored 0 or 1 is taken as it
    // is.
    o.simulation = sim == 2 ? (o.modelName.IsEmpty() ? 0 : 1) : sim;
    o.pid = GetText(u"PID");
    o.wordsFile = GetText(u"Words File");
    o.macrosBefore = GetText(u"Macro Before");
    o.macrosAfter = GetText(u"Macro After");
    o.inputFormat = GetText(u"File Format");
    o.insertFile = GetText(u"Insert File");
    o.defFile = GetText(u"DEF File");
    o.userParameters = GetText(u"User Parameters");
    o.interfaceKit = GetText(u"Interface Kit");
    o.detail = GetInt(u"Detail", 0);
    o.background = GetInt(u"Background", 0);
    o.traceCl = GetInt(u"Trace CL", 0);
    o.traceErrors = GetInt(u"Trace Errors", 0);
    o.traceMacros = GetInt(u"Trace Macros", 0);
    o.traceBaMacros = GetInt(u"Trace BA Macros", 0);
    o.createLog = GetInt(u"Create Log", 0);
    o.showOriginal = GetInt(u"Show Original", 0);
    o.showLookAhead = GetInt(u"Show Look Ahead", 0);
    // The record may come without these settings; their entries are then neither read here nor
    // written by SaveSettings.
    if (SCamSettings* c = o.camSettings) {
        c->language = GetText(u"Language");
        c->nullInput = GetText(u"Null Input", u"ERROR");
        c->circleDirection = GetText(u"Circle Direction", u"AUTOMATIC");
        c->circles = GetText(u"Circle", u"SEGMENTED");
        c->comment = GetText(u"Comment");
        c->inputWidth = GetText(u"Input Width", u"72");
        c->plotExtension = GetText(u"BKP Extention", u"bkp");
        c->listingExtension = GetText(u"LST Extention", u"lst");
        c->tapeExtension = GetText(u"TAP Extention", u"tap");
        c->logExtension = GetText(u"LOG Extention", u"log");
        c->vswExtension = GetText(u"VSW Extention", u"vsw");
        c->camCustomized = GetInt(u"Costum Settings", 0);
    }
    o.vmPlayer.Empty();
}

win::DWORD SaveSettings(SLaunchOptions& o) {
    // SaveRecentList writes through PutText as well, so an earlier failure there must not be
    // reported as one of this save.
    g_saveFailure = 0;
    const SCamSettings* c = o.camSettings;
    // When the names are not to be saved, the entries already in the registry stay as they were.
    const bool saveDbNames = !c || c->doNotSaveDbNames == 0;
    if (saveDbNames) PutText(u"Database", o.dbFile);
    PutText(u"Post Name", o.postName);
    if (saveDbNames) PutText(u"Model Database", o.modelDbFile);
    PutText(u"Model Name", o.modelName);
    PutInt(u"Sim Enabled", o.simulation);
    PutText(u"PID", o.pid);
    PutText(u"Words File", o.wordsFile);
    PutText(u"Macro Before", o.macrosBefore);
    PutText(u"Macro After", o.macrosAfter);
    PutText(u"File Format", o.inputFormat);
    PutText(u"Insert File", o.insertFile);
    PutText(u"DEF File", o.defFile);
    PutText(u"User Parameters", o.userParameters);
    PutText(u"Interface Kit", o.interfaceKit);
    PutInt(u"Detail", o.detail);
    PutInt(u"Background", o.background);
    PutInt(u"Trace CL", o.traceCl);
    PutInt(u"Trace Errors", o.traceErrors);
    PutInt(u"Trace Macros", o.traceMacros);
    PutInt(u"Trace BA Macros", o.traceBaMacros);
    PutInt(u"Create Log", o.createLog);
    PutInt(u"Show Original", o.showOriginal);
    PutInt(u"Show Look Ahead", o.showLookAhead);
    if (c) {
        PutText(u"Language", c->language);
        PutText(u"Null Input", c->nullInput);
        PutText(u"Circle Direction", c->circleDirection);
        PutText(u"Circle", c->circles);
        PutText(u"Comment", c->comment);
        PutText(u"Input Width", c->inputWidth);
        PutText(u"BKP Extention", c->plotExtension);
        PutText(u"LST Extention", c->listingExtension);
        PutText(u"TAP Extention", c->tapeExtension);
        PutText(u"LOG Extention", c->logExtension);
        PutText(u"VSW Extention", c->vswExtension);
        PutInt(u"Costum Settings", c->camCustomized);
    }

    FileStamp def, kit;
    // With an empty or unloadable DEF file the stamp stays blank. It is written all the same,
    // replacing the old one, and DefFilesUnchanged then answers 0.
    StampOf(o.defFile, def);
    PutStamp(def, u"Last Used Def File", u"Last Used Def Size", u"Last Used Def Date");
    // Without a kit the blank stamp overwrites that of a kit used before.
    if (!o.interfaceKit.IsEmpty()) StampOf(KitDefPath(o.interfaceKit), kit);
    PutStamp(kit, u"Last Used Kit File", u"Last Used Kit Size", u"Last Used Kit Date");
    return g_saveFailure;
}

std::u16string SettingsNotSavedText(win::DWORD code) {
    // The trailing dot and line ends are removed below because the text is placed in the middle of
    // a sentence.
    std::u16string cause = win::SystemErrorText(code);
    while (!cause.empty() && (cause.back() == u'\n' || cause.back() == u'\r' || cause.back() == u'.')) cause.pop_back();
    if (cause.empty()) cause = u"system error " + base::utf8_to_utf16(std::to_string(code));
    return u"Warning: The settings could not be saved in the registry (" +
           base::utf8_to_utf16(win::HiveFile(win::Hive::CurrentUser)) + u"): " + cause +
           u". This run uses them as chosen; the next one starts from those saved before. Free some space there, "
           u"or make the folder writable (REGISTRY_DIR names it), so that they are kept.";
}

// Settles which DEF file applies (the argument, else the registry's, else the installation's
// default) and compares its present stamp with the recorded one. Then the kit has to agree with
// the registry, both in name and in the stamp of its own DEF file.
int DefFilesUnchanged(const CWideString& defFile, const CWideString& interfaceKit, std::int32_t kitUsed) {
    CWideString name = defFile;
    if (name.IsEmpty()) name = GetText(u"DEF File");
    if (name.IsEmpty()) name = GetInstallName(kNameDefaultDefFile, kLetterLaunchPanel);
    FileStamp def;
    if (!StampOf(name, def)) return 0;
    if (!SameStamp(def, u"Last Used Def File", u"Last Used Def Size", u"Last Used Def Date")) return 0;

    const CWideString registryKit = GetText(u"Interface Kit");
    // A run without a kit matches only if none was saved. A run with one must name the saved kit,
    // or give no name and so accept the saved one.
    if (kitUsed == 0) {
        if (!registryKit.IsEmpty()) return 0;
    } else if (!interfaceKit.IsEmpty() && interfaceKit.Compare(registryKit) != 0) {
        return 0;
    }
    FileStamp kit;
    // With no kit saved, the match of the DEF file decides alone.
    if (registryKit.IsEmpty() || !StampOf(KitDefPath(registryKit), kit)) return 1;
    return SameStamp(kit, u"Last Used Kit File", u"Last Used Kit Size", u"Last Used Kit Date") ? 1 : 0;
}

int RecentListSize(RecentList list) { return Info(list).size; }

CWideString RecentValueName(RecentList list, int n) {
    char name[32];
    // The first entry of the CL list is "CL MRU01". The longest prefix has 13 characters, so
    // prefix, number and terminator fit easily.
    std::snprintf(name, sizeof name, "%s%02d", Info(list).prefix, n);
    return CWideString(name);
}

std::vector<CWideString> LoadRecentList(RecentList list) {
    std::vector<CWideString> entries;
    for (int n = 1; n <= Info(list).size; ++n) {
        CWideString value = GetText(U(RecentValueName(list, n)).c_str());
        // The result can be shorter than the list, and an index in it need not match the number of
        // the registry value.
        if (!value.IsEmpty() && FileExists(value)) entries.push_back(std::move(value));
    }
    return entries;
}

// Every old value is read before the first write, since the shift would otherwise copy entries
// already replaced. With A, B, C, D stored, using C gives p = 3 and writes C, A, B, leaving D
// alone; a new E keeps p = 4 and writes E, A, B, C.
void SaveRecentList(RecentList list, const CWideString& name) {
    const int size = Info(list).size;
    std::vector<CWideString> old(static_cast<std::size_t>(size) + 1);
    int p = size;
    for (int n = 1; n <= size; ++n) {
        old[static_cast<std::size_t>(n)] = GetText(U(RecentValueName(list, n)).c_str());
        // Case is ignored, so the same path typed in other letters moves up instead of appearing
        // twice.
        if (old[static_cast<std::size_t>(n)].CompareNoCase(name) == 0) {
            p = n;
        }
    }
    PutText(U(RecentValueName(list, 1)).c_str(), name);
    for (int i = 2; i <= p; ++i) PutText(U(RecentValueName(list, i)).c_str(), old[static_cast<std::size_t>(i - 1)]);
}

const char16_t* BrowseValueName(BrowseFolder folder) { return kBrowseNames[static_cast<int>(folder)]; }

CWideString LoadBrowseFolder(BrowseFolder folder) {
    return W(win::GetProfileString(kSectionBrowse, BrowseValueName(folder), u""));
}

void SaveBrowseFolder(BrowseFolder folder, const CWideString& path) {
    // Written directly and not through PutText, so a failure here does not show up in the result
    // of SaveSettings.
    win::WriteProfileString(kSectionBrowse, BrowseValueName(folder), path.View());
}
