// The inside of the service shell: settings, events, status reports and the
// service worker (RolloutService.h has what `main` calls).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "RolloutMain.h"
#include "Service.h"

// The system's text of the last error, line breaks made blanks, trailing
// blanks and dots removed; empty when there is none.
std::string FormatSystemError();
// "<name> failed : Error Code <code>" and " - <text>" when there is one.
void ReportFailure(const char* name, std::string& text);
// Writes an event of the source "RolloutClient"; categories 1, 2 and 3 only
// while LogServiceStartStop, LogServiceErrors or LogServiceUsage is not 0.
void ReportServiceEvent(win::WORD category, win::DWORD eventId, win::WORD count, const char16_t** texts,
                        const void* sid);
// 1 when the status reached the host.
int ReportServiceStatus(win::DWORD state, win::DWORD exitCode, win::DWORD waitHint);
void ServiceCtrlHandler(win::DWORD control);
void ServiceMain(win::DWORD argc, char16_t** argv);
void RunService(win::DWORD argc, char16_t** argv);

// The daemon loop the worker runs (tests put a recorder in its place).
using ServiceDaemonRunner = std::function<int(AgentContext&, const DaemonStartArguments&)>;
// Options, then the registry's settings, then the defaults; the values used
// are written back. 1 when a setting could not be written, else the daemon's
// result.
int RunServiceWorker(win::DWORD argc, char16_t** argv, const ServiceDaemonRunner& runDaemon = {},
                     const std::string& fixedTempFolder = "/tmp");

int ReadServiceParameters(std::u16string_view service);
int WriteServiceParameters(std::u16string_view service, const std::optional<std::u16string>& installDirectory,
                           const std::optional<int>& port);
int AddEventSource(std::u16string_view source, std::u16string_view messageFile);
int SetServicePort(win::DWORD port);
int SetBasePort(win::DWORD port);
int SetPortRange(win::DWORD range);
int SetServiceLogDirectory(const std::u16string& folder);
win::DWORD GetServicePort();
win::DWORD GetBasePort();
win::DWORD GetPortRange();
std::u16string GetServiceLogDirectory();
std::u16string GetServiceInstallDirectory();
