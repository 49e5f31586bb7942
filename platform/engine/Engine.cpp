// Stand-in for the post-processor engine Molte. Each run dumps the record it
// was handed, may notify the launcher, may hold, and ends with an exit code;
// all of it is chosen through the environment (see docs/drs160gw.md):
//   DRS160GU_DUMP     file the dump is appended to ("-" = standard output)
//   DRS160GU_NOTIFY   lParam of the WM_ENGINE_NOTIFY posted per run, e.g. "1,0"
//   DRS160GU_HOLD_MS  milliseconds to hold before ending, per run
//   DRS160GU_EXIT     exit code per run (default 0 when the CL file opens, else 1)
// A list holds one item per run (run 1 first); an empty item, or a run past
// the end of the list, takes the default (no notification, no hold).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "HostPath.h"
#include "LaunchRecord.h"
#include "Utf.h"

namespace {

std::atomic<int> g_runs{0};

std::string Utf8(const CWideString& s) {
    return base::utf16_to_utf8(std::u16string_view(s.GetText(), static_cast<size_t>(s.GetLength())), U'?');
}

// Item `run` (1-based) of a comma list in the environment; nothing when the
// variable is unset, the list is too short or the item is empty.
std::optional<std::string> RunItem(const char* name, int run) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string list = v;
    std::size_t start = 0;
    for (int i = 1;; ++i) {
        const std::size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (i == run) {
            if (item.empty()) return std::nullopt;
            return item;
        }
        if (comma == std::string::npos) return std::nullopt;
        start = comma + 1;
    }
}

std::optional<long long> RunNumber(const char* name, int run) {
    const auto item = RunItem(name, run);
    if (!item) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(item->c_str(), &end, 10);
    if (errno != 0 || end == item->c_str() || *end != '\0') return std::nullopt;
    return v;
}

std::string Dump(const SLaunchOptions& o, int run) {
    std::ostringstream d;
    d << "run " << run << "\n";
#define S(field) d << #field << "=" << Utf8(o.field) << "\n"
#define I(field) d << #field << "=" << o.field << "\n"
    S(modelDbFile); S(modelName); S(vmPlayer); S(jobFile);
    d << "dbPassword=" << (o.dbPassword.IsEmpty() ? "(empty)" : "(set)") << "\n";
    S(clFile); S(dbFile); S(postName); S(pid); S(tapeFile); S(listingFile); S(wordsFile);
    S(plotFile); S(logFile); S(macrosBefore); S(macrosAfter); S(inputFormat); S(insertFile);
    S(defFile); S(vswFile); S(userParameters); S(interfaceKit); S(verifyOption);
    I(reservedA); I(detail); I(traceCl); I(traceErrors); I(traceMacros); I(traceBaMacros);
    I(createLog); I(showOriginal); I(showLookAhead); I(quiet); I(noDebug); I(kitUsed);
    I(background); I(simulation); I(traceActions); I(reservedB); I(debugErrorFile); I(noVm);
    I(tapeNameState); I(listingNameState); I(plotNameState); I(logNameState); I(vswNameState);
    I(optionsAccepted); I(kitAccepted); I(vswAccepted);
#undef S
#undef I
    if (const SCamSettings* c = o.camSettings) {
#define S(field) d << "camSettings." #field << "=" << Utf8(c->field) << "\n"
#define I(field) d << "camSettings." #field << "=" << c->field << "\n"
        S(language); S(nullInput); S(circleDirection); S(circles); S(comment); S(inputWidth);
        S(plotExtension); S(listingExtension); S(tapeExtension); S(logExtension); S(vswExtension);
        S(postTapeExtension);
        I(camCustomized); I(memoryDatabase); I(postGiven); I(doNotSaveDbNames); I(parentWindow);
        I(launcherThreadId);
#undef S
#undef I
    } else {
        d << "camSettings=(none)\n";
    }
    const char* lib = std::getenv("tolv_lib");
    d << "env.tolv_lib=" << (lib ? lib : "(unset)") << "\n";
    return d.str();
}

// Writes the dump where DRS160GU_DUMP says; false, told on the standard
// error with its cause, when it could not be written whole.
bool WriteDump(const std::string& text) {
    const char* target = std::getenv("DRS160GU_DUMP");
    if (!target || !*target) return true;
    if (std::string(target) == "-") {
        errno = 0;
        const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        const int err = errno;
        if (std::fflush(stdout) == 0 && written) return true;
        const int cause = err ? err : errno;
        std::fprintf(stderr, "drs160gu: cannot write the dump to the standard output: %s\n",
                     cause ? std::strerror(cause) : "the write failed");
        std::clearerr(stdout);
        return false;
    }
    std::ofstream out(target, std::ios::app | std::ios::binary);
    out << text;
    if (out.flush()) return true;
    std::fprintf(stderr, "drs160gu: cannot write the dump to %s\n", target);
    return false;
}

win::DWORD Run(SLaunchOptions* o, int run) {
    const bool dumped = WriteDump(Dump(*o, run));
    const bool clOpens = !o->clFile.IsEmpty() && std::ifstream(base::host_path(Utf8(o->clFile))).good();
    win::DWORD code = clOpens ? 0 : 1;
    if (const auto chosen = RunNumber("DRS160GU_EXIT", run)) code = static_cast<win::DWORD>(*chosen);
    // A run whose record did not reach its reader did not succeed.
    if (!dumped && code == 0) code = 1;
    if (const auto lParam = RunNumber("DRS160GU_NOTIFY", run); lParam && o->camSettings) {
        const auto launcher = static_cast<win::DWORD>(o->camSettings->launcherThreadId);
        // From here on the record belongs to the launcher again.
        if (!win::PostThreadMessage(launcher, WM_ENGINE_NOTIFY, 0, static_cast<win::LPARAM>(*lParam)))
            std::fprintf(stderr, "drs160gu: cannot notify thread %u\n", launcher);
    }
    if (const auto hold = RunNumber("DRS160GU_HOLD_MS", run); hold && *hold > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(*hold));
    return code;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) win::HANDLE Start_Molte(SLaunchOptions* options) {
    if (!options) return nullptr;
    const int run = ++g_runs;
    return win::CreateThread([options, run] { return Run(options, run); }, win::CREATE_SUSPENDED, nullptr);
}
