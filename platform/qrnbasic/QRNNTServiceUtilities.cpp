/*
 * Creates, finds and deletes a site's services through the service control manager and writes
 * single registry values, recording an error when a change fails. Each service call opens the
 * manager first, builds the UTF-16 name with ServiceName and then works on handles that close with
 * their scope. Failures in Register, Unregister and WriteRegKey pass through one helper that reads
 * the last system error, so it must run before another system call can replace that code.
 * IsRegistered gives its result only and raises nothing.
 */
#include "QRNNTServiceUtilities.h"

#include "QRNErrorObject.h"
#include "Registry.h"
#include "Service.h"
#include "Utf.h"

namespace {

std::string system_text(win::DWORD code) {
    // Trailing line ends and full stops are cut so that a hint can follow in brackets: "Access is
    // denied.\r\n" becomes "Access is denied". A code without any text, say 5, gives "system error
    // 5".
    std::string t = base::utf16_to_utf8(win::SystemErrorText(code));
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == '.')) t.pop_back();
    if (t.empty()) t = "system error " + std::to_string(code);
    // What to do, where the cause is the machine's rather than the command's.
    if (code == win::ERROR_DISK_FULL)
        t += " (free some space where the registry is kept, REGISTRY_DIR, and run the command again)";
    if (code == win::ERROR_WRITE_PROTECT)
        t += " (the registry folder, REGISTRY_DIR, is on a read-only file system: give a folder that may be written, "
             "or remount it read-write)";
    return t;
}

int fail(const char* key, const std::string& what) {
    // Read before anything else, because building or raising the error may make calls that change
    // the last error.
    const win::DWORD code = win::GetLastError();
    QRNError e;
    e.SetDiagnostic("QRNBC", key, {what, system_text(code)});
    e.Raise();
    // A failure whose last error is 0 still returns 1, since callers take 0 as success.
    return code != 0 ? static_cast<int>(code) : 1;
}

// A handle of the service control manager, closed with its scope.
struct Handle {
    win::SC_HANDLE h = nullptr;
    explicit Handle(win::SC_HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h) win::CloseServiceHandle(h);
    }
    // A copy would close the same handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

}  // namespace

std::string QRNNTServiceUtilities::LastErrorText() { return system_text(win::GetLastError()); }

std::string QRNNTServiceUtilities::ServiceName(const std::string& site, const std::string& baseName) {
    return baseName + "_" + site;
}

int QRNNTServiceUtilities::IsRegistered(const std::string& site, const std::string& baseName) {
    Handle manager(win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
    if (!manager.h) return 0;
    const std::u16string name = base::utf8_to_utf16(ServiceName(site, baseName));
    Handle service(win::OpenService(manager.h, name.c_str(), win::SERVICE_ALL_ACCESS));
    return service.h ? 1 : 0;
}

int QRNNTServiceUtilities::Register(const std::string& site, const std::string& baseName,
                                    const std::string& displayName, const std::string& programPath,
                                    int startAtBoot, const std::string& dependsOn) {
    const std::string service = ServiceName(site, baseName);
    Handle manager(win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
    if (!manager.h) return fail("0050", service);
    const std::u16string name = base::utf8_to_utf16(service);
    const std::u16string display = base::utf8_to_utf16(displayName);
    // A command line as the service host reads it: a program path with a
    // blank goes in double quotes, so that no part of it is taken for the
    // program.
    const bool quote = programPath.find_first_of(" \t") != std::string::npos && programPath.front() != '"';
    const std::u16string image = base::utf8_to_utf16(quote ? "\"" + programPath + "\"" : programPath);
    Handle created(win::CreateService(manager.h, name.c_str(), display.c_str(), win::SERVICE_ALL_ACCESS,
                                      win::SERVICE_WIN32_OWN_PROCESS,
                                      startAtBoot ? win::SERVICE_AUTO_START : win::SERVICE_DEMAND_START,
                                      win::SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
    if (!created.h) return fail("0050", service);
    if (!dependsOn.empty() &&
        !win::RegSetString(win::Hive::LocalMachine, win::ServiceKey(name), u"DependOnService",
                           base::utf8_to_utf16(ServiceName(site, dependsOn)))) {
        // The error is taken first, as DeleteService could replace the last error; the new service
        // is then deleted so that it does not stay behind without its dependency.
        const int rc = fail("0050", service);
        win::DeleteService(created.h);
        return rc;
    }
    return 0;
}

int QRNNTServiceUtilities::Unregister(const std::string& site, const std::string& baseName) {
    const std::string service = ServiceName(site, baseName);
    Handle manager(win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
    if (!manager.h) return fail("0051", service);
    const std::u16string name = base::utf8_to_utf16(service);
    Handle opened(win::OpenService(manager.h, name.c_str(), win::SERVICE_ALL_ACCESS));
    if (!opened.h || !win::DeleteService(opened.h)) return fail("0051", service);
    return 0;
}

// Returns 1 for success, the reverse of Register and Unregister, so the code from fail is dropped
// and 0 returned.
int QRNNTServiceUtilities::WriteRegKey(const std::string& name, const std::string& value, const std::string& keyPath) {
    if (win::RegSetString(win::Hive::LocalMachine, base::utf8_to_utf16(keyPath), base::utf8_to_utf16(name),
                          base::utf8_to_utf16(value)))
        return 1;
    fail("0052", keyPath + "\\" + name);
    return 0;
}
