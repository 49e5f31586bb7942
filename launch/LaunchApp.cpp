#include "LaunchApp.h"

#include <langinfo.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "CommandLine.h"
#include "DefFile.h"
#include "ErrorList.h"
#include "HostPath.h"
#include "InstallNames.h"
#include "LaunchOptions.h"
#include "LaunchStrings.h"
#include "MessageCatalog.h"
#include "Registry.h"
#include "Shell.h"
#include "Utf.h"

// Static objects of the launcher, built in this order and destroyed in reverse.
namespace {
CWideString g_baseFilePath;
CErrorList g_errorList;
CLaunchApp g_app;

int g_toolTips = 1;
int g_languageId = 9;
CWideString g_helpFile;
CWideString g_languageResource;
std::string g_programPath;
}  // namespace

namespace {

// A quiet run shows no panel and no message list; when it fails, what the
// user would have been shown goes to standard error, so that the failure
// is never silent: the collected start-up messages, a CL file that cannot
// be opened, a command line cut at its 1024 characters, and the engine's
// exit code.
std::string CollectedMessages() {
    CWideString list = CErrorList::Instance().Text();
    return list.IsEmpty() ? std::string() : std::string(list.GetNarrow()) + "\n";
}

void WriteQuietReport(const std::string& text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        shown += "drs160gw: " + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    std::fflush(stdout);
    (void)!::write(STDERR_FILENO, shown.data(), shown.size());
}

std::string ClFileName(const SLaunchOptions& options) {
    CWideString cl = options.clFile;
    return cl.IsEmpty() ? std::string() : std::string(cl.GetNarrow());
}

// The arguments are read as one text of kQualifierTextSize characters: what
// lies past it (often the CL file, given last) is never seen.
std::string LineTooLong(bool clFileSeen) {
    const std::size_t length = ProgramArgumentsText().size();
    if (length <= kQualifierTextSize) return {};
    return "Error: The command line is too long: " + std::to_string(length) + " characters, of which only the first " +
           std::to_string(kQualifierTextSize) + " are read, so " +
           (clFileSeen ? "what follows them was" : "the CL file and the qualifiers after that were") +
           " not seen. Shorten it (a name or value holds at most " + std::to_string(kQualifierFieldSize) +
           " characters).\n";
}

void ReportQuietFailure(const SLaunchOptions& options, std::int32_t exitCode) {
    std::string text = CollectedMessages();
    const std::string clName = ClFileName(options);
    const std::string tooLong = LineTooLong(!clName.empty());
    struct stat st {};
    const std::string host = clName.empty() ? std::string() : base::host_path(clName);
    if (clName.empty())
        text += tooLong.empty() ? "Error: No CL file was given.\n" : tooLong;
    else if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
             !std::ifstream(host).good())
        text += "Error: Unable to open CL file: \"" + clName + "\"\n";
    if (!clName.empty()) text += tooLong;
    text += "The post-processor ended with exit code " + std::to_string(exitCode) + ".\n";
    WriteQuietReport(text);
}

// A quiet run does not hand the engine a CL file it cannot read: true, with
// the report written, when the CL file names a folder or what is no regular
// file (a FIFO would hold the run until something writes to it), or when
// its name is no UTF-8 text, which the launch-options record cannot carry.
bool RefuseUnusableClFile(const SLaunchOptions& options) {
    const std::string clName = ClFileName(options);
    if (clName.empty()) return false;
    std::string why;
    const std::string& arguments = ProgramArgumentsText();
    struct stat st {};
    const std::string host = base::host_path(clName);
    const bool found = !host.empty() && ::stat(host.c_str(), &st) == 0;
    const int statErrno = errno;
    // A regular file that does not open (no access) is refused like the rest.
    int openErrno = 0;
    if (found && S_ISREG(st.st_mode)) {
        const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            openErrno = errno;
        else
            ::close(fd);
    }
    if (clName.find("\xEF\xBF\xBD") != std::string::npos &&
        base::utf16_to_utf8(base::utf8_to_utf16(arguments)) != arguments)
        why = "its name is not UTF-8 text, which the post-processor cannot be handed; rename the file (mv, or "
              "convmv -f latin1 -t utf8) and give the new name.";
    else if (host.empty() || (!found && statErrno == ENOENT) || (found && S_ISREG(st.st_mode) && openErrno == 0))
        return false;  // a file there (or none at all, which the engine reports)
    else if (!found || openErrno != 0)
        // A loop of links, a file where a folder should be, no access.
        why = std::string(std::strerror(found ? openErrno : statErrno)) + "; give a CL file that can be read.";
    else if (S_ISDIR(st.st_mode))
        why = "it is a folder; give the CL file to process.";
    else
        why = "it is not a regular file (a FIFO, a device or a socket); give the CL file to process.";
    WriteQuietReport(CollectedMessages() + "Error: Unable to open CL file: \"" + clName + "\": " + why +
                     "\nThe post-processor was not started.\n");
    return true;
}

}  // namespace

void SetProgramPath(std::string path) { g_programPath = std::move(path); }
const std::string& ProgramPath() { return g_programPath; }

CWideString& BaseFilePath() { return g_baseFilePath; }
CErrorList& CErrorList::Instance() { return g_errorList; }
CLaunchApp& TheLaunchApp() { return g_app; }

CLaunchApp::CLaunchApp() = default;

int ToolTipsEnabled() { return g_toolTips; }
void SetToolTipsEnabled(int enabled) { g_toolTips = enabled ? 1 : 0; }
int CurrentLanguageId() { return g_languageId; }
const CWideString& HelpFilePath() { return g_helpFile; }
const CWideString& LanguageResourcePath() { return g_languageResource; }

CWideString PathFolder(const CWideString& path) {
    const std::int32_t at = path.ReverseFind('\\');
    return at < 0 ? CWideString() : path.Left(at);
}

// --- environment ---------------------------------------------------------------

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string CurrentDir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && base::equal_nocase(std::string_view(text).substr(text.size() - tail.size()), tail);
}

}  // namespace

std::string ProgramFolder(const std::string& argv0, const std::string& currentDir, const char* pathVariable,
                          const char* tolvMode) {
    if (argv0.empty()) return {};
    std::string path;
    if (argv0[0] == '/') {
        path = argv0;
    } else if (argv0.find('/') != std::string::npos) {
        path = currentDir + "/" + argv0;
    } else {
        const std::string dirs = pathVariable ? pathVariable : "";
        std::size_t start = 0;
        while (path.empty() && start <= dirs.size()) {
            const std::size_t colon = dirs.find(':', start);
            std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (dir.empty()) dir = currentDir;  // an empty entry is the current folder
            const std::string candidate = dir + "/" + argv0;
            if (IsExecutableFile(candidate)) path = candidate;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (path.empty()) return {};
    }
    const std::size_t cut = path.rfind('/');
    std::string folder = path.substr(0, cut);
    if (folder.empty()) folder = "/";
    // An empty "tolv_mode" counts as unset; only a folder longer than the value is trimmed.
    if (tolvMode && *tolvMode) {
        const std::string mode = tolvMode;
        if (folder.size() > mode.size() && EndsWithNoCase(folder, mode))
            folder.resize(folder.size() - mode.size() - 1);
    }
    return folder;
}

void SetupEnvironment(const char* argv0) {
    const char* mode = std::getenv("tolv_mode");
    std::string folder = ProgramFolder(argv0 ? argv0 : "", CurrentDir(), std::getenv("PATH"), mode);
    if (folder.empty()) {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) folder = ProgramFolder(self.string(), CurrentDir(), nullptr, mode);
    }
    if (!folder.empty()) ::setenv("tolv_lib", folder.c_str(), 1);
}

// --- language ----------------------------------------------------------------

namespace {

// What the last SelectLanguage chose: the language's name, the paths of its
// resources and catalogue, and its result. Choosing the same again changes
// nothing (and reports a missing resource file only once).
struct SelectedLanguage {
    std::string name;
    std::u16string resource;
    std::u16string catalogue;
    int result = 0;
};
std::optional<SelectedLanguage> g_selected;

}  // namespace

int SelectLanguage(const char* languageText) {
    if (!languageText || !*languageText) return 0;
    std::string name = languageText;
    if (base::equal_nocase(name, "$LANG")) {
        if (const char* lang = std::getenv("LANG")) name = lang;
    }
    struct Language {
        const char* name;
        int id;
        const char* locales[3];
    };
    static constexpr Language kLanguages[] = {
        {"english", 9, {"en_US.UTF-8", "en_GB.UTF-8", "C.UTF-8"}},
        {"german", 7, {"de_DE.UTF-8", "C.UTF-8", nullptr}},
        {"french", 12, {"fr_FR.UTF-8", "C.UTF-8", nullptr}},
        {"japanese", 17, {"ja_JP.UTF-8", "C.UTF-8", nullptr}},
    };
    const Language* language = nullptr;
    for (const auto& l : kLanguages)
        if (base::equal_nocase(name, l.name)) language = &l;
    const int id = language ? language->id : 9;
    const CWideString wideName(name.c_str());

    // The language's resources are a data file in the language folder.
    const CWideString resource = id == 9 ? CWideString()
                                         : GetInstallName(kNameLanguageFolder, kLetterLaunchPanel) + wideName +
                                               "\\" + GetInstallName(kNameLanguageFile, kLetterLaunchPanel);
    CWideString folder = GetInstallName(kNameLanguageFolder, kLetterCatalogue);
    CWideString last;
    if (!folder.IsEmpty()) {
        last = folder.Right(1);
        if (last.GetAt(0) == u']') folder = folder.Left(folder.GetLength() - 1) + ".";
    }
    const CWideString catalogue = folder + wideName + last + GetInstallName(kNameLanguageFile, kLetterCatalogue);
    if (g_selected && g_selected->name == name && g_selected->resource == resource.View() &&
        g_selected->catalogue == catalogue.View())
        return g_selected->result;

    if (id != 9) {
        CWideString narrowPath(resource);
        if (std::ifstream(base::host_path(narrowPath.GetNarrow())).good())
            g_languageResource = resource;
        else
            ui::AfxMessageBox(FormatLaunchString(kStrLanguageLoadError, resource).View(), ui::MB_OK);
    }
    CMessageCatalog::Instance().Load(catalogue);
    g_selected = SelectedLanguage{name, std::u16string(resource.View()), std::u16string(catalogue.View()), 0};

    const char* set = nullptr;
    if (language) {
        for (const char* l : language->locales)
            if (l && (set = std::setlocale(LC_ALL, l)) != nullptr) break;
    } else {
        set = std::setlocale(LC_ALL, name.c_str());
    }
    std::setlocale(LC_NUMERIC, "C");
    g_languageId = id;
    if (!set) return 0;
    SetNarrowCodePage(nl_langinfo(CODESET));

    g_helpFile = GetInstallName(kNameInstallFolder, kLetterLaunchPanel) + wideName + "\\" +
                 GetInstallName(kNameHelpFile, kLetterLaunchPanel);
    ui::SetHelpFile(std::u16string(g_helpFile.View()));
    g_selected->result = 1;
    return 1;
}

void SelectRecordLanguage(const SLaunchOptions& options) {
    CWideString language = options.camSettings ? options.camSettings->language : CWideString();
    if (language.IsEmpty()) DefaultLanguage(language);
    SelectLanguage(language.GetNarrow());
}

// --- panel ---------------------------------------------------------------------

PanelResult BringLaunchPanelResult(SLaunchOptions* options) {
    if (!options) return PanelResult::Cancel;
    if (options->camSettings) {
        CWideString language(options->camSettings->language);
        SelectLanguage(language.GetNarrow());
    }
    const PanelResult result = RunLaunchPanelDialog(*options);
    if (result == PanelResult::Ok) {
        // Unsaved settings are said: the next run would otherwise start from older ones without a word.
        if (const win::DWORD failure = SaveSettings(*options); failure != 0)
            ui::AfxMessageBox(SettingsNotSavedText(failure), ui::MB_OK | ui::MB_ICONWARNING);
    }
    return result;
}

extern "C" int BringLaunchPanel(SLaunchOptions* options) {
    return BringLaunchPanelResult(options) == PanelResult::Ok ? 1 : 0;
}

// --- start-up and launch ---------------------------------------------------------

int CLaunchApp::InitInstance() {
    options.camSettings = &camSettings;
    // Arguments, file names and the environment are UTF-8 here: narrow text
    // is read as UTF-8 from the start (a chosen language keeps it so).
    SetNarrowCodePage("UTF-8");
    SetupEnvironment(ProgramPath().c_str());
    SetupRegistryKey();
    g_toolTips = static_cast<int>(win::GetProfileInt(kSectionSettings, u"Use ToolTip", 1));
    SetCurrentOptions(&options);
    CErrorList::Instance().Clear();
    PreScanQualifiers();
    // Numbered messages need their catalogue from the start, in quiet runs
    // too: those of the DEF file come in the language of the environment,
    // and the settings' own language is chosen once they are read.
    SelectRecordLanguage(options);
    // A job file that cannot be read is said so, as a DEF file is.
    if (!options.jobFile.IsEmpty() && !ReadJobDefAndKit(options, options.jobFile))
        ui::AfxMessageBox(FormatLaunchString(kStrJobFileError, options.jobFile).View(), ui::MB_OK);

    if (options.quiet == 0 && DefFilesUnchanged(options.defFile, options.interfaceKit, options.kitUsed) == 1 &&
        options.jobFile.IsEmpty()) {
        LoadSettings(options);
    } else {
        if (options.defFile.IsEmpty()) GetInstallName(options.defFile, kNameDefaultDefFile, kLetterLaunchPanel);
        if (!ReadDefFile(options, options.defFile))
            ui::AfxMessageBox(FormatLaunchString(kStrDefFileError, options.defFile).View(), ui::MB_OK);
        if (options.kitUsed == 1 && !options.interfaceKit.IsEmpty()) {
            // A kit whose path does not fit has no DEF file.
            const CWideString kitDef = KitDefPath(options.interfaceKit);
            if (kitDef.IsEmpty() || !ReadDefFile(options, kitDef))
                ui::AfxMessageBox(FormatLaunchString(kStrKitError, options.interfaceKit).View(), ui::MB_OK);
        }
    }

    SetQuietExtensions(options);
    ParseQualifiers();
    // A path longer than the launch record holds was cut: the record would
    // name another file. Said with the other start-up errors; a quiet run
    // then does not start the engine.
    for (const CutPath& cut : CutPaths())
        CErrorList::Instance().AppendError(CWideString(
            ("Error: The path of " + cut.what + " is too long for the launch record: " + std::to_string(cut.length) +
             " characters, of which it holds " + std::to_string(kQualifierFieldSize) +
             ". Give a shorter path (a relative path or a symbolic link will do).")
                .c_str()));
    {
        CWideString args(ProgramArgumentsText().c_str());
        args.MakeUpper();
        if (args.Find(CWideString("/MODEL")) >= 0) options.simulation = 1;
    }
    if (!options.jobFile.IsEmpty()) {
        const std::int32_t quiet = options.quiet, background = options.background;
        const CWideString logFile = options.logFile;
        ReadJobFile(options, options.jobFile);
        if (quiet == 1) options.quiet = 1;
        if (background == 1) options.background = 1;
        if (!logFile.IsEmpty()) options.logFile = logFile;
    }
    SelectRecordLanguage(options);
    if (camSettings.memoryDatabase != 0) {
        options.dbFile = LoadLaunchString(kStrPostsInMemory);
        options.modelDbFile = LoadLaunchString(kStrModelsInMemory);
    }
    return LaunchLoop(Seams{});
}

int CLaunchApp::LaunchLoop(const Seams& seams) {
    for (;;) {
        if (options.quiet != 1) {
            CErrorList::Instance().ShowErrors();
            // A parent window of a calling program has no meaning here: the panel has no owner.
            const PanelResult panel =
                seams.bringPanel ? seams.bringPanel(&options) : BringLaunchPanelResult(&options);
            if (panel == PanelResult::Cancel) return 0;
            if (panel == PanelResult::Unavailable) {
                exitCode = 1;
                return 0;
            }
        }
        if (options.quiet == 1 && options.detail == 1) options.quiet = 0;
        camSettings.launcherThreadId = static_cast<std::int32_t>(win::GetCurrentThreadId());
        if (options.quiet == 0) options.jobFile.Empty();
        options.reservedA = 0;

        if (options.quiet == 1 && !CutPaths().empty()) {
            WriteQuietReport(CollectedMessages() + "The post-processor was not started.\n");
            exitCode = 1;
            return 0;
        }
        if (options.quiet == 1 && RefuseUnusableClFile(options)) {
            exitCode = 1;
            return 0;
        }
        win::UniqueHandle thread(seams.startEngine(&options));
        if (!thread) {
            ui::AfxMessageBox(u"Error: The post-processor engine could not be started.", ui::MB_OK | ui::MB_ICONSTOP);
            exitCode = 1;
            return 0;
        }
        win::UniqueHandle waitHandle(win::DuplicateHandle(thread.get()));
        win::ResumeThread(thread.get());
        thread.reset();
        if (!waitHandle) return 0;

        auto readExitCode = [&] {
            win::DWORD code = 0;
            if (win::GetExitCodeThread(waitHandle.get(), &code)) exitCode = static_cast<std::int32_t>(code);
        };
        if (options.quiet == 1) {
            if (win::WaitForSingleObject(waitHandle.get(), win::INFINITE) == win::WAIT_OBJECT_0) readExitCode();
            if (exitCode != 0) ReportQuietFailure(options, exitCode);
            return 0;
        }

        bool relaunch = false;
        for (;;) {
            win::HANDLE handles[] = {waitHandle.get()};
            const win::DWORD w =
                win::MsgWaitForMultipleObjects(1, handles, false, win::INFINITE, win::QS_ALLPOSTMESSAGE);
            win::MSG msg;
            const bool notified = (w == win::WAIT_OBJECT_0 || w == win::WAIT_OBJECT_0 + 1) &&
                                  win::PeekMessage(&msg, WM_ENGINE_NOTIFY, WM_ENGINE_NOTIFY, win::PM_REMOVE);
            if (!notified) {
                if (w == win::WAIT_OBJECT_0 + 1) continue;  // some other message
                // The thread ended without a notification: its exit code still counts.
                if (w == win::WAIT_OBJECT_0) readExitCode();
                return 0;  // a failed wait leaves the exit code as it was
            }
            if (msg.lParam == 0) {
                if (win::WaitForSingleObject(waitHandle.get(), win::INFINITE) == win::WAIT_OBJECT_0) readExitCode();
                return 0;
            }
            readExitCode();  // still running: the still-active code
            waitHandle.reset();
            relaunch = options.quiet == 0;
            break;
        }
        if (!relaunch) return 0;
    }
}

int CLaunchApp::ExitInstance() { return exitCode; }
