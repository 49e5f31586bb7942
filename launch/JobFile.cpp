/*
 * Reads and writes launch records as the JOB block of a settings file and converts file names
 * between absolute and portable form. Reading and writing both start by setting BaseFilePath() to
 * the job file itself, because ResolvePath and MakePortablePath work against that shared path;
 * converting before it is set would use the previous file's folder. Reading goes through
 * JobReader, which leaves a field alone when its key is absent, so values already in the record
 * act as defaults. DEF file and kit have their own reader, since ReadJobFile does not take them; a
 * full load needs both calls.
 */
#include "JobFile.h"

#include <cstdlib>
#include <vector>

#include "PathUtils.h"
#include "SettingsFile.h"

namespace {

bool StartsWithNoCase(const CWideString& text, const CWideString& prefix) {
    return prefix.GetLength() <= text.GetLength() && text.Left(prefix.GetLength()).CompareNoCase(prefix) == 0;
}

// Empty elements are dropped: "a,,b," gives a and b, and an empty list gives no items. The last
// element is ended by taking the text's length as its comma, which moves start past the end and
// stops the loop.
std::vector<CWideString> SplitList(const CWideString& list) {
    std::vector<CWideString> items;
    const std::u16string_view v = list.View();
    std::size_t start = 0;
    while (start <= v.size()) {
        std::size_t comma = v.find(u',', start);
        if (comma == std::u16string_view::npos) comma = v.size();
        if (comma > start) {
            const auto item = v.substr(start, comma - start);
            items.emplace_back(item.data(), static_cast<std::int32_t>(item.size()));
        }
        start = comma + 1;
    }
    return items;
}

CWideString JoinList(const std::vector<CWideString>& items) {
    CWideString out;
    for (const auto& item : items) {
        if (!out.IsEmpty()) out += ',';
        out += item;
    }
    return out;
}

CWideString LibraryFolder() {
    const char* lib = std::getenv("tolv_lib");
    return lib ? CWideString(lib) : CWideString();
}

// Loads the job file and makes it the base file, at the place it was found.
bool LoadJob(CSettingsFile& file, const CWideString& jobFile) {
    if (!file.Load(jobFile)) return false;
    CWideString found = jobFile;
    file.GetResolvedPath(found);
    SetBaseFile(found);
    return true;
}

// v is a scratch value that each Get may overwrite; a caller that needs it after another Get must
// copy it first, as ReadJobFile does with the HTML setting.
struct JobReader {
    CSettingsFile& file;
    CWideString v;

    bool Get(const char* key) { return file.GetValue(CWideString("JOB.") + key, v, 0, 1) == 1; }
    void Text(const char* key, CWideString& field) {
        if (Get(key)) field = v;
    }
    void Path(const char* key, CWideString& field) {
        if (Get(key)) field = ResolvePath(v);
    }
    void PathList(const char* key, CWideString& field) {
        if (Get(key)) field = ResolvePathList(v);
    }
    void Boolean(const char* key, std::int32_t& field) {
        // An absent key keeps the field, while a present one with a text other than TRUE, whatever
        // its letter case, sets 0.
        if (Get(key)) field = v.CompareNoCase(CWideString("TRUE")) == 0 ? 1 : 0;
    }
};

void ReadDefAndKitKeys(JobReader& r, SLaunchOptions& o) {
    // A bare name such as site.def is kept as it is; a name with a separator, such as ./site.def,
    // is resolved against the job's folder. WriteJobFile relies on this difference.
    if (r.Get("DEF_FILE")) o.defFile = (r.v.Find('\\') >= 0 || r.v.Find('/') >= 0) ? ResolvePath(r.v) : r.v;
    if (r.Get("INTERFACE_KIT")) {
        o.interfaceKit = r.v;
        o.kitUsed = r.v.IsEmpty() ? 0 : 1;
    }
}

}  // namespace

void SetBaseFile(const CWideString& name) {
    CWideString path = ExpandPath(name);
    if (!IsAbsolutePath(path)) path = MakeAbsolutePath(path, CurrentDirectory(), 1);
    BaseFilePath() = path;
}

void SetBaseFileFromBytes(const char* text, std::int32_t length) {
    CWideString name;
    name.AssignNarrow(text, length);
    SetBaseFile(name);
}

CWideString ResolvePath(const CWideString& path) { return MakeAbsolutePath(path, BaseFilePath(), 0); }

CWideString ResolvePathList(const CWideString& list) {
    std::vector<CWideString> items = SplitList(list);
    for (auto& item : items) item = ResolvePath(item);
    return JoinList(items);
}

CWideString& MakePortablePath(CWideString& output, CWideString& path) {
    if (path.IsEmpty()) {
        output.Empty();
        return output;
    }
    const CWideString current = ExpandPath(CurrentDirectory());
    path = ExpandPath(path);
    // The base path is rewritten in expanded form too, so that the prefix comparison below sees
    // both sides in the same form.
    BaseFilePath() = ExpandPath(BaseFilePath());
    const CWideString library = ExpandPath(LibraryFolder());
    if (!IsAbsolutePath(path)) path = current + "\\" + path;
    path = CollapseParentReferences(path);

    const CWideString jobFolder = DirectoryPart(BaseFilePath());
    CWideString libraryPrefix = library;
    if (libraryPrefix.IsEmpty() || libraryPrefix.View().back() != u'\\') libraryPrefix += '\\';
    const bool jobInLibrary = !library.IsEmpty() && StartsWithNoCase(jobFolder, libraryPrefix);

    bool haveCandidate = false;
    CWideString candidate;
    if (!jobFolder.IsEmpty() && SameDrive(path, jobFolder) && StartsWithNoCase(path, jobFolder)) {
        candidate = path.Mid(jobFolder.GetLength());
        haveCandidate = true;
    }
    CWideString choice;
    // A path below the job folder is stored relative to it when the library is on another drive or
    // the job itself lies in the library. Otherwise a path below the library gets the $tolv_lib
    // form, so with library C:\tolv the file C:\tolv\kit\a.def becomes $tolv_lib\kit\a.def. What
    // is left is stored relative to the job folder if it lies there, else absolute.
    if (!SameDrive(path, library) || (haveCandidate && jobInLibrary))
        choice = haveCandidate ? candidate : path;
    else if (StartsWithNoCase(path, libraryPrefix))
        choice = CWideString("$tolv_lib\\") + path.Mid(libraryPrefix.GetLength());
    else
        choice = haveCandidate ? candidate : path;
    output = CollapseParentReferences(choice);
    return output;
}

CWideString MakePortablePathList(const CWideString& list) {
    std::vector<CWideString> items = SplitList(list);
    for (auto& item : items) {
        CWideString portable;
        MakePortablePath(portable, item);
        item = portable;
    }
    return JoinList(items);
}

// Kept apart from ReadJobFile because at start-up the DEF and kit files named here are read before
// the job's other keys, which then override them.
int ReadJobDefAndKit(SLaunchOptions& o, const CWideString& jobFile) {
    CSettingsFile file;
    if (!LoadJob(file, jobFile)) return 0;
    JobReader r{file, {}};
    ReadDefAndKitKeys(r, o);
    return 1;
}

int ReadJobFile(SLaunchOptions& o, const CWideString& jobFile) {
    CSettingsFile file;
    if (!LoadJob(file, jobFile)) return 0;
    JobReader r{file, {}};
    r.Boolean("SIMULATION_ENABLED", o.simulation);
    r.Path("MODEL_DB_FILE", o.modelDbFile);
    r.Text("MODEL", o.modelName);
    r.Path("VMPLAYER", o.vmPlayer);
    r.Path("VSW", o.vswFile);
    r.Path("CL_FILE", o.clFile);
    r.Path("DB_FILE", o.dbFile);
    r.Text("POST", o.postName);
    r.Text("INPUT_FORMAT", o.inputFormat);
    r.Text("PID", o.pid);
    r.Path("LISTING_FILE", o.listingFile);
    r.Path("TAPE_FILE", o.tapeFile);
    r.Boolean("USE_LOGFILE", o.createLog);
    r.Path("LOG_FILE", o.logFile);
    r.Path("PLOT_FILE", o.plotFile);
    r.Path("WORDS", o.wordsFile);
    r.PathList("MBDEF", o.macrosBefore);
    r.PathList("MADEF", o.macrosAfter);
    r.Path("INSERT", o.insertFile);
    r.Text("USER_PARAM", o.userParameters);
    r.Text("VERIFY_OPTION", o.verifyOption);
    if (r.Get("VERBOSE_START")) {
        r.v.MakeUpper();
        const std::u16string_view d = r.v.View();
        // STEP gives 0, MINIMIZE 2, and any other text 1, so PROGRESS as written by WriteJobFile
        // reads back as 1.
        o.detail = d == u"STEP" ? 0 : (d == u"MINIMIZE" ? 2 : 1);
    }
    r.Boolean("TRACE_CL", o.traceCl);
    r.Boolean("TRACE_MACRO", o.traceMacros);
    r.Boolean("TRACE_BAMACRO", o.traceBaMacros);
    r.Boolean("TRACE_ERRORS", o.traceErrors);
    r.Boolean("TRACE_ACTIONS", o.traceActions);
    r.Boolean("VERBOSE_ORIGINAL", o.showOriginal);
    r.Boolean("VERBOSE_LOOKAHEAD", o.showLookAhead);
    r.Boolean("BACK", o.background);
    if (SCamSettings* c = o.camSettings) {
        if (r.Get("CAM_CUSTOM")) {
            r.v.MakeUpper();
            c->camCustomized = r.v.View() == u"YES" ? 1 : 0;
        }
        r.Text("NULL_INPUT", c->nullInput);
        r.Text("CIR_DIR", c->circleDirection);
        r.Text("CIRCLES", c->circles);
        r.Text("COMMENT", c->comment);
        r.Text("INPUT_WIDTH", c->inputWidth);
        r.Text("FILE_EXT_PLOT", c->plotExtension);
        // An absent USE_HTML_NCLIST counts as NO and takes the extension from FILE_EXT_NCLIST. Any
        // other value ignores that key: YES without HTML_EXT_NCLIST gives htm.
        const CWideString html = r.Get("USE_HTML_NCLIST") ? r.v : CWideString("NO");
        if (html.CompareNoCase(CWideString("NO")) == 0)
            r.Text("FILE_EXT_NCLIST", c->listingExtension);
        else
            c->listingExtension = r.Get("HTML_EXT_NCLIST") ? r.v : CWideString("htm");
        r.Text("FILE_EXT_TAPE", c->tapeExtension);
        r.Text("FILE_EXT_LOG", c->logExtension);
    }
    return 1;
}

int WriteJobFile(SLaunchOptions& o, const CWideString& jobFile) {
    CSettingsFile file;
    // An existing file is loaded first so that keys this writer does not
    // handle survive; a missing one is no error.
    if (file.Load(jobFile)) {
        CWideString found = jobFile;
        file.GetResolvedPath(found);
        SetBaseFile(found);
    } else {
        // A new file gets its name here, because Save below is passed an empty one.
        file.SetName(jobFile);
        SetBaseFile(jobFile);
    }
    auto set = [&](const char* key, const CWideString& value) {
        file.SetValue(CWideString("JOB.") + key, value, 1);
    };
    auto boolean = [&](const char* key, std::int32_t value) { set(key, CWideString(value ? "TRUE" : "FALSE")); };
    // MakePortablePath also normalises the field itself, so saving changes the record; this is why
    // the options are not const.
    auto path = [&](const char* key, CWideString& field) {
        CWideString portable;
        set(key, MakePortablePath(portable, field));
    };
    // The list version converts copies, so the record's macro lists stay as they were.
    auto list = [&](const char* key, const CWideString& field) { set(key, MakePortablePathList(field)); };

    boolean("SIMULATION_ENABLED", o.simulation);
    path("MODEL_DB_FILE", o.modelDbFile);
    set("MODEL", o.modelName);
    path("VMPLAYER", o.vmPlayer);
    path("VSW", o.vswFile);
    path("CL_FILE", o.clFile);
    path("DB_FILE", o.dbFile);
    set("POST", o.postName);
    set("INPUT_FORMAT", o.inputFormat);
    set("PID", o.pid);
    path("LISTING_FILE", o.listingFile);
    path("TAPE_FILE", o.tapeFile);
    boolean("USE_LOGFILE", o.createLog);
    path("LOG_FILE", o.logFile);
    path("PLOT_FILE", o.plotFile);
    path("WORDS", o.wordsFile);
    list("MBDEF", o.macrosBefore);
    list("MADEF", o.macrosAfter);
    path("INSERT", o.insertFile);
    {
        // With forward slashes throughout, one search tells a bare name from a path.
        o.defFile = ToForwardSlashes(o.defFile);
        if (o.defFile.Find('/') < 0) {
            set("DEF_FILE", o.defFile);
        } else {
            CWideString portable;
            MakePortablePath(portable, o.defFile);
            // A DEF file right in the job folder shortens to a bare name, which ReadDefAndKitKeys
            // would not resolve. The ./ marks it as a path: site.def becomes ./site.def.
            if (portable.Find('\\') < 0 && portable.Find('/') < 0) portable = CWideString("./") + portable;
            set("DEF_FILE", portable);
        }
    }
    set("USER_PARAM", o.userParameters);
    set("INTERFACE_KIT", o.interfaceKit);
    set("VERIFY_OPTION", o.verifyOption);
    set("VERBOSE_START", CWideString(o.detail == 0 ? "STEP" : (o.detail == 2 ? "MINIMIZE" : "PROGRESS")));
    boolean("TRACE_CL", o.traceCl);
    boolean("TRACE_MACRO", o.traceMacros);
    boolean("TRACE_BAMACRO", o.traceBaMacros);
    boolean("TRACE_ERRORS", o.traceErrors);
    boolean("VERBOSE_ORIGINAL", o.showOriginal);
    boolean("VERBOSE_LOOKAHEAD", o.showLookAhead);
    boolean("BACK", o.background);
    if (const SCamSettings* c = o.camSettings) {
        set("CAM_CUSTOM", CWideString(c->camCustomized ? "YES" : "NO"));
        set("NULL_INPUT", c->nullInput);
        set("CIR_DIR", c->circleDirection);
        set("CIRCLES", c->circles);
        set("COMMENT", c->comment);
        set("INPUT_WIDTH", c->inputWidth);
        set("FILE_EXT_PLOT", c->plotExtension);
        set("FILE_EXT_TAPE", c->tapeExtension);
        set("FILE_EXT_LOG", c->logExtension);
    }
    return file.Save(CWideString(), CSettingsFile::kUnset, 1, 1);
}
