/*
 * Keeps service definitions as registry keys and appends events as lines to a text file. A manager
 * handle comes first; it is needed to create or open a service, and the resulting service handle
 * carries the name that later calls turn back into a registry key. Handles of both the service and
 * the event side are addresses of entries owned by mutex-guarded maps, and a pointer not found
 * there ends in error 6 without being dereferenced. Event reporting also draws on one process-wide
 * message table, so a program sets that table before its first event if it wants texts and
 * category names.
 */
#include "Service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Registry.h"
#include "Utf.h"
#include "WinError.h"

namespace win {

namespace {

// State behind one SC_HANDLE. Manager and service handles share one pointer type, so the flag is
// what tells them apart at run time; a manager's name is empty.
struct HandleEntry {
    bool manager = false;
    std::u16string name;
};

std::mutex g_handleMutex;
// Owns the entries, keyed by their own addresses. Hold g_handleMutex for any access.
std::map<ServiceHandleObject*, std::unique_ptr<HandleEntry>> g_handles;

SC_HANDLE NewHandle(bool manager, std::u16string name) {
    auto entry = std::make_unique<HandleEntry>();
    entry->manager = manager;
    entry->name = std::move(name);
    // The address is taken before the move, since entry.get() would be null afterwards. It serves
    // as a map key only and is not cast back to HandleEntry.
    auto* handle = reinterpret_cast<ServiceHandleObject*>(entry.get());
    std::lock_guard<std::mutex> guard(g_handleMutex);
    g_handles.emplace(handle, std::move(entry));
    return handle;
}

// A copy of the entry of an open handle, or nullptr (last error 6).
std::unique_ptr<HandleEntry> Lookup(SC_HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_handleMutex);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Callers get a copy because the lock ends here: another thread may close the handle, which
    // destroys the stored entry, while the caller is still using its name.
    return std::make_unique<HandleEntry>(*it->second);
}

bool MakeFolders(const std::string& folder) {
    // Creates the folder with its parents, outermost first. Starting at 1 keeps a leading "/" from
    // yielding an empty path: "/a/b" tries "/a" at i = 2 and "/a/b" at i = 4.
    for (std::size_t i = 1; i <= folder.size(); ++i) {
        if (i == folder.size() || folder[i] == '/') {
            const std::string part = folder.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st {};
    // EEXIST was accepted above even if the name belongs to a plain file, so the end result is
    // checked to be a folder.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// --- the event log ------------------------------------------------------------

std::mutex g_tableMutex;
// Holds event texts and category names in one id space. Guarded by g_tableMutex.
MessageTable g_table;

struct EventSourceEntry {
    std::u16string name;
};
std::mutex g_sourceMutex;
// Same scheme as g_handles: the map owns each entry and the entry's address is the handle. Guarded
// by g_sourceMutex.
std::map<EventSourceObject*, std::unique_ptr<EventSourceEntry>> g_sources;

const char* TypeWord(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return "Error";
        case EVENTLOG_WARNING_TYPE: return "Warning";
        case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
        case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
        // Also takes EVENTLOG_SUCCESS (0) and any value that is not exactly one of the types
        // above.
        default: return "Information";
    }
}

// Fills %1 ... %99 with the inserted texts; "%%" is one "%".
std::u16string FillInserts(std::u16string_view text, const std::vector<std::u16string>& inserts) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" that is the last character has nothing to introduce and is copied as it is.
        if (text[i] != u'%' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char16_t next = text[i + 1];
        if (next == u'%') {
            out += u'%';
            ++i;
        } else if (next >= u'1' && next <= u'9') {
            std::size_t n = next - u'0';
            std::size_t j = i + 2;
            // Takes a second digit whenever there is one, so "%12" means insert 12 and not insert
            // 1 followed by "2".
            if (j < text.size() && text[j] >= u'0' && text[j] <= u'9') n = n * 10 + (text[j++] - u'0');
            // Numbers count from 1. A number beyond the list adds nothing, so with two inserts
            // "a%3b" becomes "ab". Inserted text is not scanned again, and a "%1" inside it stays
            // literal.
            if (n <= inserts.size()) out += inserts[n - 1];
            // Leaves i on the last digit used; the loop's increment then moves past it.
            i = j - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One field of an event line: line breaks as "\n", tabs as blanks.
std::string Field(std::u16string_view text) {
    std::string out;
    // Working on UTF-8 bytes is sound here, because CR, LF and tab bytes cannot occur inside a
    // multi-byte sequence.
    const std::string utf8 = base::utf16_to_utf8(text);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '\r') {
            // Skips the LF of a CR LF pair, so that the pair yields one "\n" and not two.
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::u16string ServiceKey(std::u16string_view serviceName) {
    // Joins without checking the name. A backslash in it would address a deeper key, which is why
    // CreateService and OpenService refuse such names first.
    return std::u16string(kServicesKey) + u"\\" + std::u16string(serviceName);
}

std::u16string SystemErrorText(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return u"The system cannot find the file specified.\r\n";
        case ERROR_PATH_NOT_FOUND: return u"The system cannot find the path specified.\r\n";
        case ERROR_ACCESS_DENIED: return u"Access is denied.\r\n";
        case ERROR_NOT_ENOUGH_MEMORY: return u"Not enough memory resources are available to process this command.\r\n";
        case ERROR_WRITE_PROTECT: return u"The media is write protected.\r\n";
        case ERROR_GEN_FAILURE: return u"A device attached to the system is not functioning.\r\n";
        case ERROR_DISK_FULL: return u"There is not enough space on the disk.\r\n";
        case ERROR_IO_DEVICE: return u"The request could not be performed because of an I/O device error.\r\n";
        case ERROR_DIRECTORY: return u"The directory name is invalid.\r\n";
        case ERROR_CANT_RESOLVE_FILENAME: return u"Too many levels of symbolic links.\r\n";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return u"The service did not respond to the start or control request in a timely fashion.\r\n";
        case ERROR_SERVICE_ALREADY_RUNNING: return u"An instance of the service is already running.\r\n";
        case ERROR_SERVICE_DOES_NOT_EXIST: return u"The specified service does not exist as an installed service.\r\n";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return u"The service cannot accept control messages at this time.\r\n";
        case ERROR_SERVICE_NOT_ACTIVE: return u"The service has not been started.\r\n";
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            return u"The service process could not connect to the service controller.\r\n";
        case ERROR_PROCESS_ABORTED: return u"The process terminated unexpectedly.\r\n";
        case ERROR_SERVICE_LOGON_FAILED: return u"The service did not start due to a logon failure.\r\n";
        case ERROR_SERVICE_MARKED_FOR_DELETE: return u"The specified service has been marked for deletion.\r\n";
        case ERROR_SERVICE_EXISTS: return u"The specified service already exists.\r\n";
        default: return {};
    }
}

SC_HANDLE OpenSCManager(const char16_t* machineName, const char16_t* databaseName, DWORD) {
    if ((machineName && *machineName) || (databaseName && *databaseName)) {
        SetLastError(ERROR_ACCESS_DENIED);  // no other machine or database here
        return nullptr;
    }
    const std::string folder = RegistryFolder();
    if (folder.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A folder that cannot be made or written is no access, unless the
    // system names a read-only file system or a loop of links.
    errno = 0;
    const bool made = MakeFolders(folder);
    int err = made ? 0 : errno;
    // Rewriting a hive creates a temporary file in this folder and renames it, which needs both
    // write and search permission on the folder itself.
    if (made && ::access(folder.c_str(), W_OK | X_OK) != 0) err = errno ? errno : EACCES;
    if (!made || err != 0) {
        // Only EROFS and ELOOP keep a code of their own; every other cause is reported as 5.
        SetLastError(err == EROFS || err == ELOOP ? base::win_code_from_errno(err) : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return NewHandle(true, {});
}

SC_HANDLE CreateService(SC_HANDLE manager, const char16_t* serviceName, const char16_t* displayName, DWORD,
                        DWORD serviceType, DWORD startType, DWORD errorControl, const char16_t* binaryPathName,
                        const char16_t* loadOrderGroup, DWORD* tagId, const char16_t* dependencies,
                        const char16_t* serviceStartName, const char16_t*) {
    const auto entry = Lookup(manager);
    if (!entry) return nullptr;
    const std::u16string name = Text(serviceName);
    // A backslash would nest the key under another one, and a slash cannot be part of a single
    // file name such as NAME.lock. The three unsupported arguments are refused rather than
    // dropped, so a caller learns that they were not stored.
    if (!entry->manager || name.empty() || name.find(u'\\') != std::u16string::npos ||
        name.find(u'/') != std::u16string::npos || !binaryPathName || !*binaryPathName ||
        (loadOrderGroup && *loadOrderGroup) || tagId || (dependencies && *dependencies)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string key = ServiceKey(name);
    if (RegKeyExists(Hive::LocalMachine, key)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    const std::u16string account =
        serviceStartName && *serviceStartName ? std::u16string(serviceStartName) : std::u16string(u"LocalSystem");
    // The chain stops at the first write that fails, leaving the last error of that write in
    // place. A null display name falls back to the service name, while an empty one is stored as
    // empty.
    const bool ok = RegSetDword(Hive::LocalMachine, key, u"Type", serviceType) &&
                    RegSetDword(Hive::LocalMachine, key, u"Start", startType) &&
                    RegSetDword(Hive::LocalMachine, key, u"ErrorControl", errorControl) &&
                    RegSetExpandString(Hive::LocalMachine, key, u"ImagePath", binaryPathName) &&
                    RegSetString(Hive::LocalMachine, key, u"DisplayName", displayName ? displayName : name.c_str()) &&
                    RegSetString(Hive::LocalMachine, key, u"ObjectName", account);
    if (!ok) {
        // Saved before the clean-up, which may set an error itself: if the very first write failed
        // with 5, there is no key to delete and RegDeleteKey would leave 2.
        const DWORD error = GetLastError();
        RegDeleteKey(Hive::LocalMachine, key);
        SetLastError(error);
        return nullptr;
    }
    return NewHandle(false, name);
}

SC_HANDLE OpenService(SC_HANDLE manager, const char16_t* serviceName, DWORD) {
    const auto entry = Lookup(manager);
    if (!entry) return nullptr;
    const std::u16string name = Text(serviceName);
    if (!entry->manager || name.empty() || name.find(u'\\') != std::u16string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!RegKeyExists(Hive::LocalMachine, ServiceKey(name))) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // The handle records just the name and does not hold the key, so the service can still be
    // deleted while this handle is open.
    return NewHandle(false, name);
}

bool DeleteService(SC_HANDLE service) {
    const auto entry = Lookup(service);
    if (!entry) return false;
    if (entry->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!RegDeleteKey(Hive::LocalMachine, ServiceKey(entry->name))) {
        // The key existed when the handle was made, so its absence now means that it was deleted
        // in the meantime; 2 is therefore turned into 1072.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    return true;
}

bool CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_handleMutex);
    // Erasing destroys the entry. An unknown pointer, nullptr included, erases nothing and yields
    // 6.
    if (g_handles.erase(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

std::u16string ServiceHandleName(SC_HANDLE handle) {
    const auto entry = Lookup(handle);
    // For a bad handle Lookup has also set the last error to 6, which tells it apart from a
    // manager's empty name.
    return entry ? entry->name : std::u16string();
}

// --- the event log ---------------------------------------------------------------

MessageTable ParseMessageTable(std::string_view text) {
    MessageTable table;
    // A plain flag beside the number: g++ 12 at -O2 takes an optional's
    // payload here for uninitialised (a false -Wmaybe-uninitialized).
    bool inMessage = false;
    DWORD id = 0;
    std::u16string body;
    bool first = true;
    std::size_t at = 0;
    // "<=" lets the text after the last line break count as a line too, even when empty. For a
    // last line without a break, end is text.size() and at passes it, which ends the loop.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!inMessage) {
            constexpr std::string_view kTag = "MessageId=";
            // Applies only between messages. Inside one, a line starting with ";" or "MessageId="
            // is part of the text until the "." line.
            if (line.substr(0, kTag.size()) != kTag) continue;  // comments and blank lines
            const std::string number(line.substr(kTag.size()));
            char* stop = nullptr;
            errno = 0;
            // Base 0 accepts decimal, "0x" hex and octal with a leading 0, so "010" is id 8.
            const unsigned long long v = std::strtoull(number.c_str(), &stop, 0);
            // Trailing characters, even a blank, overflow and values above 32 bits reject the
            // header. inMessage then stays false, and the lines of that text are passed over until
            // the next valid header.
            if (number.empty() || *stop != '\0' || errno != 0 || v > 0xFFFFFFFFull) continue;
            id = static_cast<DWORD>(v);
            inMessage = true;
            body.clear();
            first = true;
            continue;
        }
        if (line == ".") {
            // Stored only at the closing ".", so a text cut off by the end of input is dropped. A
            // repeated id replaces the earlier text.
            table[id] = body;
            inMessage = false;
            continue;
        }
        // The flag is needed because an empty body does not prove that this is the first line: the
        // lines "" and "x" must give "\r\nx".
        if (!first) body += u"\r\n";
        body += base::utf8_to_utf16(line);
        first = false;
    }
    return table;
}

void SetEventMessageTable(MessageTable table) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    // Replaces the whole table; entries of the previous one are not merged.
    g_table = std::move(table);
}

std::string EventLogFile() {
    const std::string folder = RegistryFolder();
    return folder.empty() ? std::string() : folder + "/EventLog-Application.txt";
}

EventSourceHandle RegisterEventSource(const char16_t* serverName, const char16_t* sourceName) {
    if ((serverName && *serverName) || !sourceName || !*sourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto entry = std::make_unique<EventSourceEntry>();
    entry->name = sourceName;
    auto* handle = reinterpret_cast<EventSourceObject*>(entry.get());
    std::lock_guard<std::mutex> guard(g_sourceMutex);
    g_sources.emplace(handle, std::move(entry));
    return handle;
}

bool DeregisterEventSource(EventSourceHandle source) {
    std::lock_guard<std::mutex> guard(g_sourceMutex);
    if (g_sources.erase(source) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

bool ReportEvent(EventSourceHandle source, WORD type, WORD category, DWORD eventId, const void*, WORD numStrings,
                 DWORD, const char16_t** strings, const void*) {
    std::u16string sourceName;
    {
        std::lock_guard<std::mutex> guard(g_sourceMutex);
        const auto it = g_sources.find(source);
        if (it == g_sources.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // Copied so that the lock is released before the file work, and the source may be
        // deregistered meanwhile.
        sourceName = it->second->name;
    }
    std::vector<std::u16string> inserts;
    // A null element becomes an empty text, keeping the later inserts at their numbers. With a
    // null array there are no inserts at all.
    for (WORD i = 0; i < numStrings && strings; ++i) inserts.push_back(Text(strings[i]));

    std::u16string categoryName, message;
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        if (const auto it = g_table.find(category); it != g_table.end()) categoryName = it->second;
        if (const auto it = g_table.find(eventId); it != g_table.end()) {
            message = FillInserts(it->second, inserts);
        } else {
            // An id without a text still logs its inserts, joined by blanks: "a" and "b" give "a
            // b".
            for (const auto& s : inserts) message += (message.empty() ? u"" : u" ") + s;
        }
    }
    // A category without a text is shown by number, such as "(5)"; category 0 stays empty.
    if (categoryName.empty() && category != 0) categoryName = base::utf8_to_utf16("(" + std::to_string(category) + ")");

    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(eventId));
    // Field removes tabs and line breaks from the free texts, so the five tabs and the final line
    // end written here are the only ones in the line.
    const std::string line = std::string(when) + "\t" + Field(sourceName) + "\t" + TypeWord(type) + "\t" +
                             Field(categoryName) + "\t" + id + "\t" + Field(message) + "\n";

    const std::string folder = RegistryFolder();
    if (folder.empty() || !MakeFolders(folder)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const std::string file = EventLogFile();
    // O_APPEND places each write at the current end of the file, whichever process wrote last.
    // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    bool ok = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) ok = false;
    // Retries when a signal interrupts the wait; any other error ends the loop through ok. The
    // lock spans all writes of the line, so lines of processes that take it do not mix, and it
    // goes with the close below.
    while (ok && ::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) ok = false;
    std::size_t done = 0;
    while (ok && done < line.size()) {
        // A write may take only part of the line, so the rest is sent from done onward. A result
        // of 0 counts as failure, as retrying it could loop forever.
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) SetLastError(ERROR_ACCESS_DENIED);
    return ok;
}

}  // namespace win
