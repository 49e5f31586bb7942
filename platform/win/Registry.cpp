/*
 * Keeps registry-style keys and values in one .reg-like text file per hive, and reads and writes
 * strings, dwords and expandable strings there. Lookups load and parse the whole file anew on each
 * call, so nothing is cached between calls. Changes go through Rewrite, which parses the file
 * under a lock, lets a callback edit the parsed text and then replaces the file as a whole. The
 * profile functions at the end build a key path from two process-wide names and use the same
 * getters and setters on the current user's hive. SetRegistryKey has to be given a non-empty name
 * first; until then profile reads return the default and profile writes return false.
 */
#include "Registry.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>
#include "Threads.h"
#include "Utf.h"
#include "WinError.h"

namespace win {

namespace {

// --- UTF-8 <-> UTF-16 -----------------------------------------------------------

std::string ToUtf8(std::u16string_view s) {
    return base::utf16_to_utf8(s);
}

std::u16string FromUtf8(std::string_view s) {
    return base::utf8_to_utf16(s);
}

// Folds ASCII letters only and does not depend on the locale. The bytes of multi-byte UTF-8
// characters pass through unchanged, so accented letters in key and value names stay
// case-sensitive.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// --- the hive file ----------------------------------------------------------------

const char* RootName(Hive hive) { return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"; }
const char* FileName(Hive hive) { return hive == Hive::CurrentUser ? "HKCU.reg" : "HKLM.reg"; }

// Escapes line ends as well as quotes and backslashes, because the hive is parsed line by line and
// a raw newline would split the value. Unquote is the inverse: the text a"b is stored as "a\"b"
// and comes back as a"b.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Reads a quoted text starting at `at` (on the opening quote); leaves `at`
// after the closing quote. nullopt when the quote is not closed.
std::optional<std::string> Unquote(std::string_view line, std::size_t& at) {
    // On failure `at` keeps its old value; it moves only once the closing quote has been found.
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = at + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            at = i + 1;
            return out;
        }
        // After a backslash, n and r become line ends and any other character stands for itself,
        // which undoes the doubled backslash and the escaped quote. A backslash that ends the line
        // is taken literally, and the text then counts as unclosed.
        if (c == '\\' && i + 1 < line.size()) {
            const char e = line[++i];
            out += e == 'n' ? '\n' : (e == 'r' ? '\r' : e);
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

// One line below a key header. With isValue set, name and data hold the content; otherwise only
// raw does, and WriteHive puts it back in the same place.
struct Line {
    bool isValue = false;
    std::string name;  // value name (UTF-8), "" for the default value "@"
    std::string data;  // the text after "=", as in the file
    std::string raw;   // lines this layer does not understand, kept as they are
};

struct Key {
    std::string path;  // as in the file, with the root name
    std::vector<Line> lines;
};

// The parsed form of a hive file. Keys stay in file order and may repeat, since the parser does
// not merge headers with the same path.
struct HiveText {
    std::vector<std::string> head;  // lines before the first key (header, comments)
    std::vector<Key> keys;
};

// Sorts lines into head, key headers, values and raw lines without rejecting anything. Value data
// is not interpreted here, so types unknown to the getters survive a rewrite.
HiveText ParseHive(const std::string& text) {
    HiveText hive;
    std::istringstream in(text);
    std::string line;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[' && line.back() == ']') {
            hive.keys.push_back(Key{line.substr(1, line.size() - 2), {}});
            // Points into hive.keys, whose storage may move on push_back. It stays valid because
            // it is set again right after each push, before any line is added through it.
            current = &hive.keys.back();
            continue;
        }
        if (!current) {
            hive.head.push_back(line);
            continue;
        }
        if (line.empty()) continue;  // blank lines are written between keys
        Line l;
        std::size_t at = 0;
        std::optional<std::string> name;
        // An @ stands for the default value, held as an empty name, and WriteHive turns an empty
        // name back into @.
        if (line.front() == '@') {
            name = std::string();
            at = 1;
        } else {
            name = Unquote(line, at);
        }
        // Only a name directly followed by = makes a value. For "Size"=dword:0000001f, `at` stands
        // on the = after Unquote, and data becomes dword:0000001f.
        if (name && at < line.size() && line[at] == '=') {
            l.isValue = true;
            l.name = *name;
            l.data = line.substr(at + 1);
        } else {
            l.raw = line;
        }
        current->lines.push_back(std::move(l));
    }
    return hive;
}

// Ends a line. The reader takes one "\r" before a line end for a CR LF
// file's, so a line that itself ends in "\r" keeps it behind a CR LF.
void EndLine(std::string& out, const std::string& line) {
    out += line;
    out += !line.empty() && line.back() == '\r' ? "\r\n" : "\n";
}

// Produces text that ParseHive reads back to the same keys and lines. An empty head, as for a new
// hive, gets the standard header; an existing head is kept and gets a blank line after it only if
// it does not already end in one.
std::string WriteHive(const HiveText& hive) {
    std::string out;
    if (hive.head.empty()) {
        out = "Windows Registry Editor Version 5.00\n\n";
    } else {
        for (const auto& h : hive.head) EndLine(out, h);
        if (!hive.head.back().empty()) out += "\n";
    }
    for (const auto& key : hive.keys) {
        out += "[" + key.path + "]\n";
        for (const auto& l : key.lines) {
            if (!l.isValue)
                EndLine(out, l.raw);
            else
                EndLine(out, (l.name.empty() ? std::string("@") : Quote(l.name)) + "=" + l.data);
        }
        out += "\n";
    }
    return out;
}

std::string FullKeyPath(Hive hive, std::u16string_view key) {
    std::string path = RootName(hive);
    std::string rest = ToUtf8(key);
    while (!rest.empty() && rest.front() == '\\') rest.erase(rest.begin());
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    if (!rest.empty()) path += "\\" + rest;
    return path;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The data of one value, or nullopt.
std::optional<std::string> FindData(Hive hive, std::u16string_view key, std::u16string_view name) {
    // Takes no lock: Rewrite swaps in a finished file by rename, so a reader opens either the old
    // hive or the new one, not a half-written one.
    const std::string file = HiveFile(hive);
    if (file.empty()) return std::nullopt;
    const HiveText text = ParseHive(ReadWhole(file));
    const std::string path = FullKeyPath(hive, key);
    const std::string wanted = ToUtf8(name);
    std::optional<std::string> found;
    for (const auto& k : text.keys) {
        if (!SameName(k.path, path)) continue;
        for (const auto& l : k.lines)
            if (l.isValue && SameName(l.name, wanted)) found = l.data;  // the last one counts
    }
    return found;
}

// write may accept only part of the data, so the loop goes on from the bytes already taken and
// repeats a call that a signal interrupted.
bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates each missing parent in turn: for /a/b it tries /a and then /a/b. The slash at index 0 is
// skipped, as the part before it would be an empty path.
bool MakeFolder(const std::string& folder) {
    std::string partial;
    for (std::size_t i = 0; i <= folder.size(); ++i) {
        if (i == folder.size() || (folder[i] == '/' && i > 0)) {
            partial = folder.substr(0, i);
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST is also what mkdir reports when a plain file has that name, so the final stat checks
    // that the result really is a folder.
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using Fd = base::UniqueFd;

std::mutex g_writeMutex;  // writers of this process; the file lock serves other processes

// The test hook REGISTRY_TEST_FAIL_WRITE=N: the Nth write (a rewrite of a
// hive file) counted from the moment the variable took its value fails as
// if the file could not be written (access denied); "N:ENOSPC" fails it as
// on a full disk. Guarded by g_writeMutex.
std::string g_failHookValue;
long g_failHookCount = 0;

// The error of the write the hook fails, 0 for a write it lets through.
int HookFailsThisWrite() {
    const char* value = std::getenv("REGISTRY_TEST_FAIL_WRITE");
    const std::string text = value ? value : "";
    // A new value of the variable restarts the count. With "2" the first write passes, the second
    // fails with EACCES and the third passes again, because the count must equal N exactly.
    if (text != g_failHookValue) {
        g_failHookValue = text;
        g_failHookCount = 0;
    }
    if (text.empty()) return 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (!end || n <= 0) return 0;
    const std::string how = end;
    if (how != "" && how != ":ENOSPC") return 0;
    if (++g_failHookCount != n) return 0;
    return how.empty() ? EACCES : ENOSPC;
}

// Sets the last error from errno and returns false.
bool FailWithErrno(const std::string& path) {
    SetLastError(base::win_code_from_errno(errno, path.c_str()));
    return false;
}

// Rewrites one hive under the lock: reads it, lets `change` alter the text
// (returning false leaves the file as it was; `change` then sets the last
// error), writes a temporary file, syncs it and renames it over the hive.
bool Rewrite(Hive hive, const std::function<bool(HiveText&)>& change) {
    const std::string folder = RegistryFolder();
    if (folder.empty()) {
        SetLastError(base::WIN_PATH_NOT_FOUND);
        return false;
    }
    if (!MakeFolder(folder)) return FailWithErrno(folder);
    const std::string file = folder + "/" + FileName(hive);
    std::lock_guard<std::mutex> guard(g_writeMutex);
    // The lock is held on a separate file because the rename below replaces the hive itself: a
    // lock on the old hive would not hold back a process that opens the new one. Closing the
    // descriptor on return releases it.
    Fd lock(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return FailWithErrno(file);
    while (::flock(lock.fd, LOCK_EX) != 0)
        if (errno != EINTR) return FailWithErrno(file);

    // Read only after the lock is held, so a change another process has just finished is included
    // and not overwritten with older text.
    HiveText text = ParseHive(ReadWhole(file));
    if (!change(text)) return false;
    // Asked only after `change` has agreed, so refused changes do not count as writes for the
    // hook.
    if (const int e = HookFailsThisWrite(); e != 0) {
        SetLastError(base::win_code_from_errno(e));
        return false;
    }

    // The temporary file lies in the hive's own folder, which keeps the rename within one file
    // system, where it replaces the target in one step. The data is synced before the rename so
    // that the new name does not point to unwritten content after a crash.
    std::string temp = file + ".XXXXXX";
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.fd < 0) return FailWithErrno(file);
    const bool ok = ::fchmod(out.fd, 0600) == 0 && WriteAll(out.fd, WriteHive(text)) && ::fdatasync(out.fd) == 0 &&
                    ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) {
        // unlink may overwrite errno, so the error that caused the failure is saved for the
        // report.
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return FailWithErrno(file);
    }
    // Syncs the folder so that the rename itself reaches the disk. The result is not checked, as
    // the new hive is already in place by then.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return true;
}

// Sets one value's data, creating its key when needed.
bool SetData(Hive hive, std::u16string_view key, std::u16string_view name, const std::string& data) {
    const std::string path = FullKeyPath(hive, key);
    const std::string valueName = ToUtf8(name);
    return Rewrite(hive, [&](HiveText& text) {
        Key* target = nullptr;
        // Both searches keep the last match, as FindData does, so with duplicate keys or names the
        // value written here is the one read back.
        for (auto& k : text.keys)
            if (SameName(k.path, path)) target = &k;
        if (!target) {
            text.keys.push_back(Key{path, {}});
            target = &text.keys.back();
        }
        Line* line = nullptr;
        for (auto& l : target->lines)
            if (l.isValue && SameName(l.name, valueName)) line = &l;
        if (line) {
            line->data = data;
        } else {
            Line l;
            l.isValue = true;
            l.name = valueName;
            l.data = data;
            target->lines.push_back(std::move(l));
        }
        return true;
    });
}

// Whether `path` is `key` itself or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view key) {
    // The character after the common part must be a backslash, so Software\Demo2 is not taken to
    // lie below Software\Demo, while Software\Demo\Recent is.
    if (path.size() < key.size() || !SameName(path.substr(0, key.size()), key)) return false;
    return path.size() == key.size() || path[key.size()] == '\\';
}

// The bytes of a text as UTF-16LE with its closing NUL, in the .reg form
// "hex(2):25,00,...,00,00".
std::string ExpandData(std::u16string_view value) {
    std::string out = "hex(2):";
    char byte[4];
    bool first = true;
    auto put = [&](unsigned b) {
        std::snprintf(byte, sizeof byte, "%02x", b & 0xFFu);
        if (!first) out += ',';
        out += byte;
        first = false;
    };
    // Low byte first: the text A becomes hex(2):41,00,00,00, where the last two bytes are the NUL.
    for (char16_t c : value) {
        put(static_cast<unsigned>(c) & 0xFFu);
        put(static_cast<unsigned>(c) >> 8);
    }
    put(0);
    put(0);
    return out;
}

int HexDigit(char c) {
    const char l = Lower(c);
    if (l >= '0' && l <= '9') return l - '0';
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// Accepts bytes of exactly two hex digits with single commas between them. A trailing comma, a
// space or an odd number of bytes gives nullopt, while the bare prefix gives an empty text.
std::optional<std::u16string> ParseExpandData(std::string_view data) {
    constexpr std::string_view kPrefix = "hex(2):";
    if (data.size() < kPrefix.size() || !SameName(data.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
    data.remove_prefix(kPrefix.size());
    std::vector<unsigned> bytes;
    while (!data.empty()) {
        if (data.size() < 2) return std::nullopt;
        const int hi = HexDigit(data[0]), lo = HexDigit(data[1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned>(hi * 16 + lo));
        data.remove_prefix(2);
        if (!data.empty()) {
            if (data.front() != ',') return std::nullopt;
            data.remove_prefix(1);
            if (data.empty()) return std::nullopt;
        }
    }
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    // The closing NUL, and anything after a NUL, is not part of the text.
    if (const auto nul = out.find(u'\0'); nul != std::u16string::npos) out.resize(nul);
    return out;
}

// --- the application profile ---------------------------------------------------------

std::mutex g_profileMutex;
std::u16string g_registryKey;
std::u16string g_profileName;

}  // namespace

// The first non-empty source wins: REGISTRY_DIR as it is, then XDG_CONFIG_HOME, HOME and the
// user's passwd entry, each with a subfolder added. The environment is read on each call. An empty
// result means no folder was found; lookups then find nothing and Rewrite fails with path not
// found.
std::string RegistryFolder() {
    if (const char* dir = std::getenv("REGISTRY_DIR"); dir && *dir) return dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/registry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.config/registry";
}

std::string HiveFile(Hive hive) {
    const std::string folder = RegistryFolder();
    return folder.empty() ? std::string() : folder + "/" + FileName(hive);
}

std::optional<std::u16string> RegGetString(Hive hive, std::u16string_view key, std::u16string_view name) {
    const auto data = FindData(hive, key, name);
    if (!data || data->empty() || data->front() != '"') return std::nullopt;
    // The quoted text must fill the whole data; anything after the closing quote makes the value
    // unreadable as a string.
    std::size_t at = 0;
    const auto text = Unquote(*data, at);
    if (!text || at != data->size()) return std::nullopt;
    return FromUtf8(*text);
}

std::optional<std::uint32_t> RegGetDword(Hive hive, std::u16string_view key, std::u16string_view name) {
    const auto data = FindData(hive, key, name);
    constexpr std::string_view kPrefix = "dword:";
    // One to eight hex digits are accepted, so the shifts below cannot push bits out of 32. For
    // example, dword:1f gives 1 and then 1 * 16 + 15 = 31.
    if (!data || data->size() <= kPrefix.size() || data->size() > kPrefix.size() + 8 ||
        !SameName(std::string_view(*data).substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : std::string_view(*data).substr(kPrefix.size())) {
        const char l = Lower(c);
        if (l >= '0' && l <= '9')
            v = (v << 4) | static_cast<std::uint32_t>(l - '0');
        else if (l >= 'a' && l <= 'f')
            v = (v << 4) | static_cast<std::uint32_t>(l - 'a' + 10);
        else
            return std::nullopt;
    }
    return v;
}

bool RegSetString(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string_view value) {
    return SetData(hive, key, name, Quote(ToUtf8(value)));
}

bool RegSetDword(Hive hive, std::u16string_view key, std::u16string_view name, std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    return SetData(hive, key, name, text);
}

// A key also exists when only a key below it is listed: a file with just Software\Demo\Recent
// makes Software\Demo exist too.
bool RegKeyExists(Hive hive, std::u16string_view key) {
    const std::string file = HiveFile(hive);
    if (file.empty()) return false;
    const std::string path = FullKeyPath(hive, key);
    for (const auto& k : ParseHive(ReadWhole(file)).keys)
        if (IsAtOrBelow(k.path, path)) return true;
    return false;
}

bool RegDeleteKey(Hive hive, std::u16string_view key) {
    const std::string path = FullKeyPath(hive, key);
    if (path == RootName(hive)) {
        SetLastError(base::WIN_ACCESS_DENIED);  // a hive's root is never deleted
        return false;
    }
    // Removes the key together with the keys below it. When nothing matched, returning false keeps
    // Rewrite from replacing the file.
    return Rewrite(hive, [&](HiveText& text) {
        const auto before = text.keys.size();
        std::erase_if(text.keys, [&](const Key& k) { return IsAtOrBelow(k.path, path); });
        if (text.keys.size() == before) {
            SetLastError(base::WIN_FILE_NOT_FOUND);
            return false;
        }
        return true;
    });
}

bool RegSetExpandString(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string_view value) {
    return SetData(hive, key, name, ExpandData(value));
}

// Reads only the hex(2) form. A value written by RegSetString gives nullopt here, and RegGetString
// in turn refuses one written by RegSetExpandString.
std::optional<std::u16string> RegGetExpandString(Hive hive, std::u16string_view key, std::u16string_view name) {
    const auto data = FindData(hive, key, name);
    if (!data) return std::nullopt;
    return ParseExpandData(*data);
}

void SetRegistryKey(std::u16string_view registryKey) {
    std::lock_guard<std::mutex> guard(g_profileMutex);
    g_registryKey = registryKey;
}

void SetProfileName(std::u16string_view profileName) {
    std::lock_guard<std::mutex> guard(g_profileMutex);
    g_profileName = profileName;
}

// Joins the parts that are set: registry key Acme, profile name Demo and section Recent give
// Software\Acme\Demo\Recent, and an empty name or section is left out. The empty result without a
// registry key is the callers' sign that there is no profile. The lock covers only the building of
// the path and is released before any file access.
std::u16string ProfileKey(std::u16string_view section) {
    std::lock_guard<std::mutex> guard(g_profileMutex);
    if (g_registryKey.empty()) return {};
    std::u16string key = u"Software\\" + g_registryKey;
    if (!g_profileName.empty()) key += u"\\" + g_profileName;
    if (!section.empty()) key += u"\\" + std::u16string(section);
    return key;
}

std::u16string GetProfileString(std::u16string_view section, std::u16string_view entry,
                                std::u16string_view defaultValue) {
    const std::u16string key = ProfileKey(section);
    if (key.empty()) return std::u16string(defaultValue);
    // A missing value and one of another type both end in the default, so a caller cannot tell
    // them apart.
    auto value = RegGetString(Hive::CurrentUser, key, entry);
    return value ? std::move(*value) : std::u16string(defaultValue);
}

std::uint32_t GetProfileInt(std::u16string_view section, std::u16string_view entry, std::uint32_t defaultValue) {
    const std::u16string key = ProfileKey(section);
    if (key.empty()) return defaultValue;
    return RegGetDword(Hive::CurrentUser, key, entry).value_or(defaultValue);
}

bool WriteProfileString(std::u16string_view section, std::u16string_view entry, std::u16string_view value) {
    const std::u16string key = ProfileKey(section);
    // An empty key stops here, before RegSetString could take it for the root of the hive. In that
    // case no last error is set.
    return !key.empty() && RegSetString(Hive::CurrentUser, key, entry, value);
}

bool WriteProfileInt(std::u16string_view section, std::u16string_view entry, std::uint32_t value) {
    const std::u16string key = ProfileKey(section);
    return !key.empty() && RegSetDword(Hive::CurrentUser, key, entry, value);
}

}  // namespace win
