// Services and the event log, on the file-backed registry.
//
// A service is the key HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\NAME
// of the registry (Registry.h) with its values (Type, Start, ErrorControl,
// ImagePath, DisplayName, ObjectName), plus, while it runs, our own service
// host: the program `servicehost NAME [ARG...]`, which runs the service's
// program in the foreground. The host keeps its files in the folder
// "services" of the registry folder: NAME.lock (held while it runs), NAME.sock
// (its control socket), NAME.status (the last status it left) and NAME.out
// (the output of a host that StartService started). Every program that
// installs, controls or runs a service must therefore see the same
// REGISTRY_DIR.
//
// Every call that fails sets the last error (GetLastError of Threads.h) to one
// of the Windows codes below; SystemErrorText gives their texts.
//
// The event log is the line file "EventLog-Application.txt" of the registry
// folder: one line per event, fields separated by tabs: the local time, the
// source, the type word, the category name, the event id in hex and the
// message with its inserted texts (line breaks written as "\n"). Texts and
// category names come from the message table the program hands over
// (SetEventMessageTable).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Threads.h"

namespace win {

using WORD = std::uint16_t;

// The registry key below which services live (in HKEY_LOCAL_MACHINE).
inline constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
// The key of one service.
std::u16string ServiceKey(std::u16string_view serviceName);

// ---- Codes ----
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

// The Windows text of a code of this layer or of the registry, as the system
// gives it (ending ".\r\n"); empty for other codes.
std::u16string SystemErrorText(DWORD code);

// ---- Access rights, types and states ----
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

// ---- The service control manager ----
using SC_HANDLE = struct ServiceHandleObject*;

// Only the local machine (machine and database nullptr). Fails with 5 when the
// registry folder cannot be created or written.
SC_HANDLE OpenSCManager(const char16_t* machineName, const char16_t* databaseName, DWORD desiredAccess);
// Writes the service key: Type, Start, ErrorControl (DWORDs), ImagePath (an
// expandable text), DisplayName and ObjectName (the account, "LocalSystem"
// without one). The password is never stored. 1073 when the key exists. No
// load-order group, tag or dependencies here: callers write such values to
// the key themselves (87 when any is given). A value that cannot be written
// leaves no key behind.
SC_HANDLE CreateService(SC_HANDLE manager, const char16_t* serviceName, const char16_t* displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char16_t* binaryPathName, const char16_t* loadOrderGroup, DWORD* tagId,
                        const char16_t* dependencies, const char16_t* serviceStartName, const char16_t* password);
// 1060 when the service key is missing.
SC_HANDLE OpenService(SC_HANDLE manager, const char16_t* serviceName, DWORD desiredAccess);
// Removes the service key with every key below it (a running host runs on).
// The event-log source key of the service stays, as on Windows.
bool DeleteService(SC_HANDLE service);
// 6 for a handle that is not open.
bool CloseServiceHandle(SC_HANDLE handle);
// The name a service handle was opened with ("" for the manager or a bad handle).
std::u16string ServiceHandleName(SC_HANDLE handle);

// Starts `servicehost NAME ARG...` detached from the caller's terminal (the
// host is found beside the calling program, else on PATH; its output is
// appended to services/NAME.out) and returns once the host answers on its
// control socket: 1056 when the service runs, 1060 without its key, else the
// host's error when it ended first.
bool StartService(SC_HANDLE service, DWORD numArgs, const char16_t** args);
// Sends a control to the running service and gives its status after the
// service's handler returned: 1062 when it does not run, 1061 while it is
// start-pending or does not accept the control.
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// The status the host keeps; with no host, the last status a host left
// (stopped, with its exit code).
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// ---- Inside the service: the dispatcher ----
using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char16_t** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
struct SERVICE_TABLE_ENTRY {
    const char16_t* lpServiceName;
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};
using SERVICE_STATUS_HANDLE = struct ServiceStatusObject*;

// Connects to the service host that started this process (SERVICE_HOST_NAME
// naming an entry of the table, ended by an entry of nullptrs, and
// SERVICE_HOST_FD its channel); else fails with 1063. Connected, it removes
// both variables from the environment, runs the entry's ServiceMain on a
// thread of its own (argv[0] the service name, then the start arguments),
// calls the handler for each control from the host (the end of the channel
// counts as a stop control), and returns once ServiceMain has returned.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// 1063 outside a running dispatcher, 1060 for another service's name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char16_t* serviceName, LPHANDLER_FUNCTION handler);
// Sends the status to the host.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// ---- The service host (the program servicehost) ----
// Runs the service NAME in the foreground with the start arguments; the
// process exit code (the service's exit code, 1 when the host could not run
// it). Messages go to standard error.
int RunServiceHost(std::u16string_view serviceName, const std::vector<std::u16string>& args);

// ---- The event log ----
constexpr WORD EVENTLOG_SUCCESS = 0x0;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x8;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x10;

// The message table of the program: ids (event ids and category numbers) and
// their texts, with %1, %2 ... for the inserted texts. ParseMessageTable reads
// the form of a message file:
//
//   ; a comment
//   MessageId=0xC00003E8
//   The initialization process failed.
//   %1
//   .
//
// (the lines of one text are joined with "\r\n"; a line "." ends it).
// Entries that do not parse are left out.
using MessageTable = std::map<DWORD, std::u16string>;
MessageTable ParseMessageTable(std::string_view text);
void SetEventMessageTable(MessageTable table);

using EventSourceHandle = struct EventSourceObject*;
// Registering and deregistering a source is bookkeeping only; the source name
// is written with each event.
EventSourceHandle RegisterEventSource(const char16_t* serverName, const char16_t* sourceName);
bool DeregisterEventSource(EventSourceHandle source);
// Appends one line to the event file, under a lock (mode 0600). The user
// identifier and the binary data are not kept.
bool ReportEvent(EventSourceHandle source, WORD type, WORD category, DWORD eventId, const void* userSid,
                 WORD numStrings, DWORD dataSize, const char16_t** strings, const void* rawData);
// The event file.
std::string EventLogFile();

}  // namespace win
