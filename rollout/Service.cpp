// The service shell of the agent: installation and removal, the settings
// in the registry, the event source and its events, the service entry points
// with their status reports, the stop event and the service worker.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Registry.h"
#include "RolloutMain.h"
#include "RolloutService.h"
#include "RolloutServiceShell.h"
#include "Service.h"

// Installs, removes and runs the agent as a service through the win calls. StartBaseService loads
// the settings and hands ServiceMain to the dispatcher; from there control goes through RunService
// to RunServiceWorker, which settles ports and folders and enters the daemon loop. The control
// handler only changes the status and signals the stop event, which IsStopRequested makes visible.
// Settings are kept in memory beside the registry under one mutex, status and stop event under
// another. Status reports depend on the handle that ServiceMain registers first.
extern const char kRolloutMessageTable[];

namespace {

using BS = BaseString;
using win::DWORD;

constexpr const char16_t* kServiceName = u"RolloutClient";
constexpr const char* kServiceNameText = "RolloutClient";
constexpr const char16_t* kDescription = u"Velkra T6 Brigwork rollout manager client service.";
// The shared limit for the program path, system error texts and texts read from the registry.
constexpr std::size_t kMaxText = 1024;

// These defaults hold until the registry is read. A port of 0 means not set, but a range of 0 is a
// valid choice, so the unset range is 0xFFFFFFFF; RunServiceWorker turns it into 1000. Start and
// stop events are off by default, errors and usage are on.
struct Settings {
    std::u16string installDirectory;
    std::u16string logDirectory;
    DWORD servicePort = 0;
    DWORD basePort = 0;
    DWORD portRange = 0xFFFFFFFFu;
    DWORD logStartStop = 0;
    DWORD logErrors = 1;
    DWORD logUsage = 1;
};

// Guards g_settings. It isn't recursive and ReportServiceEvent takes it too, so no event may be
// reported while it is held.
std::mutex g_settingsMutex;
Settings g_settings;

// The status record and the stop event, shared by the control handler (on
// the dispatcher's thread) and the service thread: guarded by one mutex.
std::mutex g_statusMutex;
win::SERVICE_STATUS g_status{win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_STOPPED, 0, 0, 0, 0, 0};
win::SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Goes up with each pending report and isn't set back between them; the first pending report
// carries 1.
DWORD g_checkPoint = 1;
// The signal counts only while the event exists: a stop request before StopEventCreate or after
// StopEventClose is dropped.
bool g_stopEventExists = false;
bool g_stopEventSignalled = false;

std::u16string ParametersKey(std::u16string_view service) { return win::ServiceKey(service) + u"\\Parameters"; }
std::u16string SourceKey(std::u16string_view source) {
    return std::u16string(win::kServicesKey) + u"\\EventLog\\Application\\" + std::u16string(source);
}

// Flushed at once because the progress dots have no line end and would otherwise sit in the buffer
// during the wait.
void Console(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::string Utf8(std::u16string_view s) { return KVXUnicodeString::FromUtf16(s); }

// The table is parsed at the first event that passes the category filter; call_once keeps two
// threads from doing it twice.
void EnsureMessageTable() {
    static std::once_flag once;
    std::call_once(once, [] { win::SetEventMessageTable(win::ParseMessageTable(kRolloutMessageTable)); });
}

// The program's own path (at most 1024 characters).
std::optional<std::u16string> ProgramPath() {
    char path[kMaxText + 1];
    // The buffer has one byte more than the limit, so a longer path gives n of 1025 and is refused
    // instead of being cut unnoticed. readlink writes no end mark, which is why the length is used
    // below.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxText) {
        // Set by hand so that FormatSystemError has a text for the message that InstallService
        // prints.
        win::SetLastError(win::ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    return KVXUnicodeString(std::string(path, static_cast<std::size_t>(n))).ToUtf16();
}

// Also clears an old signal, so a new run doesn't begin with a stop already requested.
void StopEventCreate() {
    std::lock_guard<std::mutex> guard(g_statusMutex);
    g_stopEventExists = true;
    g_stopEventSignalled = false;
}

void StopEventClose() {
    std::lock_guard<std::mutex> guard(g_statusMutex);
    g_stopEventExists = false;
    g_stopEventSignalled = false;
}

std::int64_t ScaledSecond() { return BS::ScaledMilliseconds(1000); }

}  // namespace

// --- messages, events, failures --------------------------------------------------------

std::string FormatSystemError() {
    // Windows texts often end with a full stop and a line break: "Access is denied.\r\n" comes out
    // as "Access is denied", ready to be put inside a sentence.
    std::string text = Utf8(win::SystemErrorText(win::GetLastError()));
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text.substr(0, kMaxText);
}

// Works from the last error of the calling thread, so it has to be called right after the failed
// call, before another one can change the code.
void ReportFailure(const char* name, std::string& text) {
    const DWORD code = win::GetLastError();
    text = std::string(name) + " failed : Error Code " + std::to_string(code);
    const std::string system = FormatSystemError();
    if (!system.empty()) text += " - " + system;
}

void ReportServiceEvent(win::WORD category, DWORD eventId, win::WORD count, const char16_t** texts, const void* sid) {
    {
        // The lock lives in its own block and is released before the event is written. Categories
        // other than 1, 2 and 3 pass without a setting.
        std::lock_guard<std::mutex> guard(g_settingsMutex);
        if ((category == 1 && g_settings.logStartStop == 0) || (category == 2 && g_settings.logErrors == 0) ||
            (category == 3 && g_settings.logUsage == 0))
            return;
    }
    EnsureMessageTable();
    static constexpr win::WORD kTypes[4] = {win::EVENTLOG_AUDIT_SUCCESS, win::EVENTLOG_INFORMATION_TYPE,
                                            win::EVENTLOG_WARNING_TYPE, win::EVENTLOG_ERROR_TYPE};
    // The top two bits of an event id hold its severity: 0x400003E9 gives 1, information, and
    // 0xC00003E8 gives 3, error. Two bits can't exceed 3, so the index stays inside the table.
    const win::WORD type = kTypes[eventId >> 30];
    win::EventSourceHandle source = win::RegisterEventSource(nullptr, kServiceName);
    // Without a source the event is dropped silently, since this is also the route by which
    // failures are reported.
    if (!source) return;
    win::ReportEvent(source, type, category, eventId, sid, count, 0, texts, nullptr);
    win::DeregisterEventSource(source);
}

namespace {

// The failure event (0xC00003E8, category Errors) of a service call.
void FailureEvent(const char* call) {
    std::string text;
    ReportFailure(call, text);
    // Kept in a named variable because texts holds only a pointer into it until the event is
    // written.
    const std::u16string wide = KVXUnicodeString(text).ToUtf16();
    const char16_t* texts[] = {wide.c_str()};
    ReportServiceEvent(2, 0xC00003E8u, 1, texts, nullptr);
}

void Event(win::WORD category, DWORD id) { ReportServiceEvent(category, id, 0, nullptr, nullptr); }

}  // namespace

// --- status and stop --------------------------------------------------------------------

int ReportServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    // The record is filled and sent under one lock, so reports from the handler and from the
    // service thread can't mix their fields or overtake each other.
    std::unique_lock<std::mutex> guard(g_statusMutex);
    g_status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwWaitHint = waitHint;
    // A stop isn't accepted while the start is pending, as the stop event may not exist yet.
    g_status.dwControlsAccepted = state == win::SERVICE_START_PENDING ? 0 : win::SERVICE_ACCEPT_STOP;
    // Running and stopped are settled states and carry 0; pending states carry a rising number
    // that shows progress to the service manager.
    g_status.dwCheckPoint = state == win::SERVICE_RUNNING || state == win::SERVICE_STOPPED ? 0 : g_checkPoint++;
    const win::SERVICE_STATUS copy = g_status;
    const bool ok = win::SetServiceStatus(g_statusHandle, &copy);
    // Released before the failure event, so the status lock isn't held while the event is written.
    guard.unlock();
    if (!ok) FailureEvent("SetServiceStatus");
    return ok ? 1 : 0;
}

int IsStopRequested() {
    std::lock_guard<std::mutex> guard(g_statusMutex);
    return g_stopEventExists && g_stopEventSignalled ? 1 : 0;
}

void RequestStop() {
    std::lock_guard<std::mutex> guard(g_statusMutex);
    if (g_stopEventExists) g_stopEventSignalled = true;
}

// Answers each control with a status report; only STOP changes the state and signals the event. It
// doesn't wait for the worker: the STOPPED report comes from ServiceMain once RunService has
// returned.
void ServiceCtrlHandler(DWORD control) {
    DWORD state;
    {
        std::lock_guard<std::mutex> guard(g_statusMutex);
        if (control == win::SERVICE_CONTROL_STOP) {
            g_status.dwCurrentState = win::SERVICE_STOP_PENDING;
            if (g_stopEventExists) g_stopEventSignalled = true;
        }
        // Copied out because ReportServiceStatus takes the same mutex, which can't be locked twice
        // by one thread.
        state = g_status.dwCurrentState;
    }
    ReportServiceStatus(state, 0, 0);
}

// --- settings ------------------------------------------------------------------------------

int ReadServiceParameters(std::u16string_view service) {
    const std::u16string key = ParametersKey(service);
    // Without the key the settings keep their present values and the result is 0.
    if (!win::RegKeyExists(win::Hive::LocalMachine, key)) return 0;
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    auto text = [&](const char16_t* name, std::u16string& field) {
        // A value that isn't found leaves its field alone, so a partly filled key still works with
        // the defaults. Longer texts are cut to 1024 characters.
        if (auto v = win::RegGetString(win::Hive::LocalMachine, key, name)) field = v->substr(0, kMaxText);
    };
    auto number = [&](const char16_t* name, DWORD& field) {
        if (auto v = win::RegGetDword(win::Hive::LocalMachine, key, name)) field = *v;
    };
    text(u"ServiceInstallDirectory", g_settings.installDirectory);
    text(u"ServiceLogDirectory", g_settings.logDirectory);
    number(u"ServicePort", g_settings.servicePort);
    number(u"BasePort", g_settings.basePort);
    number(u"PortRange", g_settings.portRange);
    number(u"LogServiceStartStop", g_settings.logStartStop);
    number(u"LogServiceErrors", g_settings.logErrors);
    number(u"LogServiceUsage", g_settings.logUsage);
    return 1;
}

int WriteServiceParameters(std::u16string_view service, const std::optional<std::u16string>& installDirectory,
                           const std::optional<int>& port) {
    // Starts from the defaults, so an installation also resets log folder, base port, range and
    // log switches. RunServiceWorker replaces unset ports, range and folder with usable ones and
    // writes them back.
    Settings fresh;
    fresh.installDirectory = installDirectory.value_or(u"");
    fresh.servicePort = port ? static_cast<DWORD>(*port) : 0;
    {
        std::lock_guard<std::mutex> guard(g_settingsMutex);
        // The memory copy changes before the registry is touched and stays changed even if the
        // writes below fail.
        g_settings = fresh;
    }
    const std::u16string key = ParametersKey(service);
    // Stops here with one message; otherwise each of the writes below would fail and print its
    // own.
    if (win::RegistryFolder().empty()) {
        Console("Could not create registery key");
        return 0;
    }
    bool ok = true;
    auto text = [&](const char16_t* name, const std::u16string& value, const char* what) {
        // A failed value is reported and remembered in ok, but the remaining values are still
        // written.
        if (!win::RegSetString(win::Hive::LocalMachine, key, name, value)) {
            Console(std::string("Could not set ") + what + " in registery");
            ok = false;
        }
    };
    auto number = [&](const char16_t* name, DWORD value, const char* what) {
        if (!win::RegSetDword(win::Hive::LocalMachine, key, name, value)) {
            Console(std::string("Could not set ") + what + " in registery");
            ok = false;
        }
    };
    text(u"ServiceInstallDirectory", fresh.installDirectory, "ServiceInstallDirectory");
    text(u"ServiceLogDirectory", fresh.logDirectory, "ServiceLogDirectory");
    number(u"ServicePort", fresh.servicePort, "ServicePort");
    number(u"BasePort", fresh.basePort, "BasePort");
    number(u"PortRange", fresh.portRange, "PortRange");
    number(u"LogServiceStartStop", fresh.logStartStop, "LogServiceStartStop");
    number(u"LogServiceErrors", fresh.logErrors, "LogServiceErrors");
    number(u"LogServiceUsage", fresh.logUsage, "LogServiceUsage");
    if (!win::RegSetString(win::Hive::LocalMachine, win::ServiceKey(service), u"Description", kDescription)) {
        Console("Could not set Description in registery");
        ok = false;
    }
    return ok ? 1 : 0;
}

// Writes the values in turn and stops at the first failure; what was written before it stays in
// the registry.
int AddEventSource(std::u16string_view source, std::u16string_view messageFile) {
    const std::u16string key = SourceKey(source);
    if (!win::RegSetExpandString(win::Hive::LocalMachine, key, u"EventMessageFile", messageFile)) {
        Console("Could not set event message file in registery");
        return 0;
    }
    if (!win::RegSetDword(win::Hive::LocalMachine, key, u"TypeSupported", 31)) {
        Console("Coul not set supported types in registery");
        return 0;
    }
    if (!win::RegSetExpandString(win::Hive::LocalMachine, key, u"CategoryMessageFile", messageFile)) {
        Console("Could not set category file in registery");
        return 0;
    }
    // Matches the categories 1, 2 and 3 that ReportServiceEvent filters.
    if (!win::RegSetDword(win::Hive::LocalMachine, key, u"CategoryCount", 3)) {
        Console("Could not set category count in registery");
        return 0;
    }
    return 1;
}

namespace {

// One value of the Parameters key, written to the registry and then to the
// settings.
bool SetParameter(const char16_t* name, const char* what, DWORD value, DWORD Settings::*field) {
    const std::u16string key = ParametersKey(kServiceName);
    // The key is expected to exist already and isn't created here, so this fails when the service
    // parameters were never written.
    if (!win::RegKeyExists(win::Hive::LocalMachine, key)) {
        Console("Could not open registery key");
        return false;
    }
    if (!win::RegSetDword(win::Hive::LocalMachine, key, name, value)) {
        Console(std::string("Could not set ") + what + " in registery");
        return false;
    }
    // Reached only after the registry write succeeded, so a failure leaves the setting in memory
    // at its old value. The member pointer lets one function serve the three number setters.
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    g_settings.*field = value;
    return true;
}

}  // namespace

int SetServicePort(DWORD port) { return SetParameter(u"ServicePort", "ServicePort", port, &Settings::servicePort); }
int SetBasePort(DWORD port) { return SetParameter(u"BasePort", "BasePort", port, &Settings::basePort); }
int SetPortRange(DWORD range) { return SetParameter(u"PortRange", "PortRange", range, &Settings::portRange); }

int SetServiceLogDirectory(const std::u16string& folder) {
    // An empty folder counts as nothing to change: success, with registry and memory untouched.
    if (folder.empty()) return 1;
    const std::u16string key = ParametersKey(kServiceName);
    if (!win::RegKeyExists(win::Hive::LocalMachine, key)) {
        Console("Could not open registery key");
        return 0;
    }
    if (!win::RegSetString(win::Hive::LocalMachine, key, u"ServiceLogDirectory", folder)) {
        Console("Could not set ServiceLogDirectory in registery");
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    g_settings.logDirectory = folder;
    return 1;
}

DWORD GetServicePort() {
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    return g_settings.servicePort;
}
DWORD GetBasePort() {
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    return g_settings.basePort;
}
DWORD GetPortRange() {
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    return g_settings.portRange;
}
// Returns a copy made under the lock, so the caller may go on using it while another thread
// changes the setting.
std::u16string GetServiceLogDirectory() {
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    return g_settings.logDirectory;
}
std::u16string GetServiceInstallDirectory() {
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    return g_settings.installDirectory;
}

// --- the service run ------------------------------------------------------------------------

int RunServiceWorker(DWORD argc, char16_t** argv, const ServiceDaemonRunner& runDaemon,
                     const std::string& fixedTempFolder) {
    // Settles each value in turn and writes it back before the next, so a failed write ends with 1
    // before the daemon starts, while the values written earlier stay.
    AgentContext context;
    KVXListValKVXUnicodeString args;
    // Entry 0 is the service name and is skipped; an argc of 0 or 1 gives an empty list.
    for (DWORD i = 1; i < argc; ++i) args.Append(KVXUnicodeString::FromUtf16(argv[i]));
    KVXUnicodeString value;
    int n = 0;

    // An option that is present but unusable leads to the default, not to the setting: "-port abc"
    // gives 1357 even when the registry holds 2000. Settings above 0x7FFFFFFF are refused because
    // they don't fit an int.
    DaemonStartArguments a;
    // Port: the option, else the setting, else 1357; written back.
    if (BS::CheckOptionWithArgument(args, "-port", value))
        a.port = value.ConvertToInteger(n) && n > 0 ? n : 1357;
    else
        a.port = GetServicePort() > 0 && GetServicePort() <= 0x7FFFFFFFu ? static_cast<int>(GetServicePort()) : 1357;
    if (!SetServicePort(static_cast<DWORD>(a.port))) return 1;
    // Same rule as for the port, with 3000 as the default.
    if (BS::CheckOptionWithArgument(args, "-baseport", value))
        a.basePort = value.ConvertToInteger(n) && n > 0 ? n : 3000;
    else
        a.basePort = GetBasePort() > 0 && GetBasePort() <= 0x7FFFFFFFu ? static_cast<int>(GetBasePort()) : 3000;
    if (!SetBasePort(static_cast<DWORD>(a.basePort))) return 1;
    // Here 0 is allowed, both as option and as setting. The unset mark 0xFFFFFFFF is above the
    // limit and so becomes 1000.
    if (BS::CheckOptionWithArgument(args, "-portrange", value))
        a.portRange = value.ConvertToInteger(n) && n >= 0 ? n : 1000;
    else
        a.portRange = GetPortRange() <= 0x7FFFFFFFu ? static_cast<int>(GetPortRange()) : 1000;
    if (!SetPortRange(static_cast<DWORD>(a.portRange))) return 1;

    // Log folder: the option, else the setting; refused: the fixed folder,
    // then the system's temporary folder. Nothing is traced here.
    KVXUnicodeString folder;
    if (!BS::CheckOptionWithArgument(args, "-logdirectory", folder))
        folder = KVXUnicodeString::FromUtf16(GetServiceLogDirectory());
    KVXUnicodeString error;
    // An empty folder, meaning neither option nor setting, goes straight to the fallbacks without
    // a check.
    if (folder.empty() || BS::CheckDirectory(folder, error, 1) != 0) {
        folder = KVXUnicodeString(fixedTempFolder);
        if (BS::CheckDirectory(folder, error, 1) != 0) {
            auto temp = SystemTemporaryFolder();
            // With no usable log folder at all the worker gives up before the daemon starts.
            if (!temp || BS::CheckDirectory(*temp, error, 1) != 0) return 1;
            folder = *temp;
        }
    }
    a.logDirectory = folder;
    // Stores the folder really used, so after a fallback the next start finds the fallback folder
    // as its setting.
    if (!SetServiceLogDirectory(folder.ToUtf16())) return 1;

    const KVXUnicodeString install = KVXUnicodeString::FromUtf16(GetServiceInstallDirectory());
    // An empty or refused install folder doesn't stop the run; the argument just stays without a
    // value.
    if (!install.empty() && BS::CheckDirectory(install, error, 0) == 0) a.installDirectory = install;
    a.retries = 0;
    a.pause = 1;
    // An empty function is false here, so the default argument leads to the real daemon loop.
    return runDaemon ? runDaemon(context, a)
                     : context.RunDaemon(a.installDirectory, a.port, a.logDirectory, a.basePort, a.portRange,
                                         a.retries, a.pause);
}

namespace {
// Carries the worker's result from RunService to the STOPPED report in ServiceMain; it stays 0
// when the worker was never reached.
DWORD g_exitCode = 0;
}

void RunService(DWORD argc, char16_t** argv) {
    // Created before RUNNING is reported, because from that report on a stop is accepted and would
    // be lost without the event.
    StopEventCreate();
    if (!ReportServiceStatus(win::SERVICE_RUNNING, 0, 0)) {
        StopEventClose();
        return;
    }
    Event(1, 0x400003E9u);
    // Blocks for the whole life of the daemon. The stop event stays open afterwards; ServiceMain
    // closes it.
    g_exitCode = static_cast<DWORD>(RunServiceWorker(argc, argv));
    Event(1, 0x400003EAu);
}

void ServiceMain(DWORD argc, char16_t** argv) {
    // Comes first because ReportServiceStatus sends through this handle. Without it no state can
    // be reported, so only an event is written.
    g_statusHandle = win::RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandler);
    if (!g_statusHandle) {
        FailureEvent("RegisterServiceCtrlHandler");
        return;
    }
    // The wait hint is in milliseconds: the manager may expect the next report within 3 seconds.
    if (!ReportServiceStatus(win::SERVICE_START_PENDING, 0, 3000)) {
        ReportServiceStatus(win::SERVICE_STOPPED, g_exitCode, 0);
        return;
    }
    RunService(argc, argv);
    ReportServiceStatus(win::SERVICE_STOPPED, g_exitCode, 0);
    // Closed only after STOPPED was reported, so a stop arriving during the ending still finds the
    // event.
    StopEventClose();
}

int StartBaseService() {
    // The result isn't needed: without the key the built-in defaults apply.
    ReadServiceParameters(kServiceName);
    // The pair of null pointers marks the end of the table for the dispatcher.
    const win::SERVICE_TABLE_ENTRY table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    // Returns only when the service has ended, or at once with false when the process can't
    // connect to the service manager.
    if (!win::StartServiceCtrlDispatcher(table)) {
        FailureEvent("StartServiceCtrlDispatcher");
        return 0;
    }
    return 1;
}

// --- installation and removal ---------------------------------------------------------------

int InstallService(const ServiceInstallArguments& arguments) {
    const auto path = ProgramPath();
    if (!path) {
        Console(std::string("Unable to install ") + kServiceNameText + " - " + FormatSystemError() + ".\n");
        return 0;
    }
    win::SC_HANDLE manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Console("OpenSCManager failed - " + FormatSystemError() + ".\n");
        return 0;
    }
    // Windows allows an interactive service only under the LocalSystem account, so that flag is
    // left out once an account name or a password is given.
    const bool account = arguments.serviceStartName.has_value() || arguments.password.has_value();
    win::SC_HANDLE service = win::CreateService(
        manager, kServiceName, kServiceName, win::SERVICE_ALL_ACCESS,
        win::SERVICE_WIN32_OWN_PROCESS | (account ? 0 : win::SERVICE_INTERACTIVE_PROCESS), win::SERVICE_AUTO_START,
        win::SERVICE_ERROR_NORMAL, path->c_str(), nullptr, nullptr, nullptr,
        arguments.serviceStartName ? arguments.serviceStartName->c_str() : nullptr,
        arguments.password ? arguments.password->c_str() : nullptr);
    if (!service) {
        Console("CreateService failed - " + FormatSystemError() + ".\n");
        win::CloseServiceHandle(manager);
        return 0;
    }
    Console(std::string(kServiceNameText) + " installed.\n");
    // Source and settings are written before the usage event, which is looked up under this source
    // and filtered by the fresh LogServiceUsage of 1.
    AddEventSource(kServiceName, *path);
    WriteServiceParameters(kServiceName, arguments.installDirectory, arguments.port);
    Event(3, 0x400003EBu);

    if (arguments.start) {
        if (!win::StartService(service, 0, nullptr)) {
            Console("StartService failed - " + FormatSystemError() + ".\n");
        } else {
            Console(std::string("Starting ") + kServiceNameText + " service.");
            win::SERVICE_STATUS status{};
            // If this query fails, the state stays 0, the loop is skipped and the start is
            // reported as failed.
            win::QueryServiceStatus(service, &status);
            while (status.dwCurrentState == win::SERVICE_START_PENDING) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ScaledSecond()));
                Console(".");
                // Without this exit a failing query would leave the pending state in place and the
                // loop would never end. The last known state is judged below.
                if (!win::QueryServiceStatus(service, &status)) break;
            }
            if (status.dwCurrentState == win::SERVICE_RUNNING)
                Console(std::string("\n") + kServiceNameText + " service was started successfully.\n");
            else
                Console(std::string("\n") + kServiceNameText + " service could not be started.\nSystem error " +
                        std::to_string(status.dwWin32ExitCode) + " has occurred.\n");
        }
    }
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    return 1;
}

// Tries to stop the service and then deletes it. A service that isn't running refuses the stop, so
// that part is skipped without a message.
int RemoveService() {
    win::SC_HANDLE manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Console("OpenSCManager failed - " + FormatSystemError() + ".\n");
        return 0;
    }
    win::SC_HANDLE service = win::OpenService(manager, kServiceName, win::SERVICE_ALL_ACCESS);
    if (!service) {
        Console("OpenService failed - " + FormatSystemError() + ".\n");
        win::CloseServiceHandle(manager);
        return 0;
    }
    // Read before the deletion, so the installed LogServiceUsage setting, not the default, decides
    // about the events written below.
    ReadServiceParameters(kServiceName);
    win::SERVICE_STATUS status{};
    if (win::ControlService(service, win::SERVICE_CONTROL_STOP, &status)) {
        Console(std::string("Stopping ") + kServiceNameText + " service.");
        while (status.dwCurrentState == win::SERVICE_STOP_PENDING) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ScaledSecond()));
            Console(".");
            // The same way out as during installation: a failed query ends the wait and the last
            // state counts.
            if (!win::QueryServiceStatus(service, &status)) break;
        }
        if (status.dwCurrentState == win::SERVICE_STOPPED)
            Console(std::string("\n") + kServiceNameText + " service was stopped successfully.\n");
        else
            Console(std::string("\n") + kServiceNameText + " service could not be stopped.\n");
    }
    int result = 0;
    // Tried even when the stop didn't succeed; the result depends on the deletion alone.
    if (!win::DeleteService(service)) {
        Console("DeleteService failed - " + FormatSystemError() + ".\n");
        Event(3, 0xC00003EDu);
    } else {
        Console(std::string(kServiceNameText) + " removed.\n");
        Event(3, 0x400003ECu);
        result = 1;
    }
    // Reached after success and failure alike, so both handles are released on each path that
    // opened them both.
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    return result;
}
