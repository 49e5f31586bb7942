// The entry of RolloutClient: options, defaults, the order in which the
// modes are tried, the usage text and the exit codes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "AgentContext.h"

// What `-single` hands to the client.
struct ClientStartArguments {
    KVXUnicodeString host;
    int port = 0;
    int usePath = 0;
    KVXUnicodeString logFile;
    KVXUnicodeString logDirectory;
    KVXUnicodeString hostType{"NoType"};
    int lifeTimeout = 0;
    int waitTimeout = 0;
    int basePort = 3000;
    int portRange = 1000;
    int useGmt = 0;
};

// What `-noinstall` hands to the daemon loop.
struct DaemonStartArguments {
    std::optional<KVXUnicodeString> installDirectory;  // none: taken from the environment
    int port = 1357;
    KVXUnicodeString logDirectory;
    int basePort = 3000;
    int portRange = 1000;
    int retries = 0;
    int pause = 1;
};

// What `-install` hands to the service installation (texts cut to 1024
// characters and made wide).
struct ServiceInstallArguments {
    std::optional<int> port;
    int start = 0;
    std::optional<std::u16string> installDirectory;
    std::optional<std::u16string> serviceStartName;
    std::optional<std::u16string> password;
};

// The mode functions `main` calls; tests replace them by recorders.
struct RolloutModes {
    std::function<int(AgentContext&, const ClientStartArguments&)> startClient;
    std::function<int(const KVXListValKVXUnicodeString& args)> controlRequest;
    std::function<int(AgentContext&, const DaemonStartArguments&)> runDaemon;
    std::function<int(const ServiceInstallArguments&)> installService;  // 1 on success
    std::function<int()> removeService;                                 // 1 on success
    std::function<int()> startBaseService;                              // 1 when the service ran
    // The fixed first candidate of the log folder fallback.
    std::string fixedTempFolder = "/tmp";

    static RolloutModes Default();
};

// Runs RolloutClient with the arguments after the program name; returns the exit code.
int RolloutMain(const KVXListValKVXUnicodeString& args, const RolloutModes& modes);

// Writes the usage text, one trace line per line.
void WriteUsage();

// The log folder: `given` when it passes the folder check, else the fixed
// candidate, else the system's temporary folder; traced as it goes. 0 with
// the folder in `chosen`, or 1 when none can be used.
int ChooseLogDirectory(const KVXUnicodeString* given, KVXUnicodeString& chosen,
                       const std::string& fixedCandidate = "/tmp");

// The system's temporary folder: TMPDIR when set (at most 259 characters,
// one trailing "/" removed); none otherwise.
std::optional<KVXUnicodeString> SystemTemporaryFolder();
