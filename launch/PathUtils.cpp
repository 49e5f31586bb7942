/*
 * Works on path texts by plain string handling; the file system is touched just for the current
 * folder and for temporary names. Most functions compare and cut at "\" alone, so input is first
 * brought to backslashes. Joining and relativising both rest on DirectoryPart and on the
 * collapsing of "..", while the test for an absolute path expands a leading $NAME first. Failures
 * are reported by an empty text or 0.
 */
#include "PathUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Text = std::u16string;

CWideString Wide(std::u16string_view s) { return CWideString(s.data(), static_cast<std::int32_t>(s.size())); }

// Folds ASCII letters only; other letters must match exactly when paths are compared.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualNoCase(char16_t a, char16_t b) { return Lower(a) == Lower(b); }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!EqualNoCase(text[i], prefix[i])) return false;
    return true;
}

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

Text Replaced(std::u16string_view s, char16_t from, char16_t to) {
    Text out(s);
    for (auto& c : out)
        if (c == from) c = to;
    return out;
}

const char* Env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v;
}

}  // namespace

const CWideString& DirectorySeparators() {
    static const CWideString s("/\\:");
    return s;
}

const CWideString& ReferenceTerminators() {
    static const CWideString s("\\:");
    return s;
}

const CWideString& NameCharacters() {
    static const CWideString s("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_");
    return s;
}

int IsAbsolutePath(const CWideString& path) {
    const std::u16string_view p = path.View();
    if (p.size() >= 2 && p[0] == u'$') {
        const CWideString expanded = ExpandEnvironmentReferences(path);
        // Happens when the reference cannot be expanded, as with the one-letter name in "$A\x".
        // Returning here also keeps the recursion below from repeating forever.
        if (expanded.View().substr(0, 1) == u"$") return 0;  // nothing expanded
        return IsAbsolutePath(expanded);
    }
    if (!p.empty() && IsSlash(p[0])) return 1;
    return p.size() >= 3 && p[1] == u':' ? 1 : 0;
}

// Two paths without a drive letter count as the same drive, one with and one without do not. A
// text shorter than two characters matches nothing.
int SameDrive(const CWideString& a, const CWideString& b) {
    const std::u16string_view x = a.View(), y = b.View();
    if (x.size() < 2 || y.size() < 2) return 0;
    const bool dx = x[1] == u':', dy = y[1] == u':';
    if (dx != dy) return 0;
    if (!dx) return 1;
    return EqualNoCase(x[0], y[0]) ? 1 : 0;
}

CWideString PathSeparator() { return CWideString("\\"); }

CWideString DirectoryPart(const CWideString& path) {
    const std::u16string_view p = path.View();
    const std::size_t at = p.find_last_of(u"/\\:");
    return at == std::u16string_view::npos ? CWideString() : Wide(p.substr(0, at + 1));
}

CWideString ToForwardSlashes(const CWideString& path) { return Wide(Replaced(path.View(), u'\\', u'/')); }

CWideString ToBackslashes(const CWideString& path) { return Wide(Replaced(path.View(), u'/', u'\\')); }

CWideString ExpandEnvironmentReferences(const CWideString& text) {
    Text t(text.View());
    // Each round replaces the first "$" and searches again from the start, so references inside a
    // value are expanded too. The limit stops a variable that refers to itself.
    for (int round = 0; round < kMaxExpansionRounds; ++round) {
        const std::size_t dollar = t.find(u'$');
        if (dollar == Text::npos) break;
        const std::size_t end = t.find_first_of(u"\\:", dollar + 1);
        const std::size_t nameLength = (end == Text::npos ? t.size() : end) - dollar - 1;
        // A one-character name is accepted only at the end of the text: "$A" is expanded, "$A\x"
        // ends the loop and stays.
        if (nameLength < 2 && !(end == Text::npos && nameLength >= 1)) break;
        const std::string name = WideToNarrow(std::u16string_view(t).substr(dollar + 1, nameLength));
        const char* value = Env(name);
        // An unset variable is replaced by nothing; the terminator after the name is kept.
        const Text replacement = value ? NarrowToWide(value) : Text();
        t = t.substr(0, dollar) + replacement + (end == Text::npos ? Text() : t.substr(end));
    }
    return Wide(t);
}

CWideString ExpandPath(const CWideString& path) { return ToBackslashes(ExpandEnvironmentReferences(path)); }

CWideString CurrentDirectory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) break;
        // ERANGE means the buffer was too small, so it doubles from 4096 bytes. Other errors, or a
        // buffer already above 1 MiB, give "".
        if (errno != ERANGE || buffer.size() > (1u << 20)) return CWideString();
        buffer.resize(buffer.size() * 2);
    }
    std::string dir = buffer.data();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return Wide(NarrowToWide(dir));
}

CWideString CollapseParentReferences(const CWideString& path) {
    Text p(path.View());
    // Counts the "\" passed so far. A ".." is removed only with two of them before it, so
    // "C:\..\x" keeps its "..".
    int count = 0;
    for (std::size_t i = 0; i < p.size();) {
        if (p[i] == u'\\') {
            ++count;
            ++i;
            continue;
        }
        const bool parent = p.compare(i, 2, u"..") == 0 && i > 0 && p[i - 1] == u'\\' &&
                            (i + 2 == p.size() || p[i + 2] == u'\\');
        if (parent && count >= 2) {
            // Cut from the "\" in front of the previous folder name up to the "..".
            const std::size_t before = p.rfind(u'\\', i - 2);
            // In "C:\a\b\..\c" this cuts "\b\.." from index 4 and leaves "C:\a\c". The count drops
            // by two, and the scan resumes on the "\" now at index 4, which is counted again.
            p.erase(before, i + 2 - before);
            count -= 2;
            i = before;
            continue;
        }
        ++i;
    }
    return Wide(p);
}

CWideString MakeAbsolutePath(const CWideString& path, const CWideString& base, int baseIsFolder) {
    if (path.IsEmpty()) return path;
    const CWideString p = ToBackslashes(path);
    // An absolute path only has its slashes turned; its ".." parts and $NAME references stay.
    if (IsAbsolutePath(p)) return p;
    const CWideString b = ToBackslashes(base);
    CWideString joined;
    if (baseIsFolder) {
        joined = b;
        if (!b.IsEmpty() && b.View().back() != u'\\') joined += '\\';
        joined += p;
    } else {
        // The base is a file here, so its name is dropped: "..\t.cl" against "C:\a\b\job" becomes
        // "C:\a\t.cl".
        joined = DirectoryPart(b) + p;
    }
    return CollapseParentReferences(joined);
}

CWideString MakeRelativePath(const CWideString& path, const CWideString& base, int baseIsFolder) {
    if (path.GetAt(0) == u'$') return path;
    // Only the base is expanded and collapsed; the path is compared as the caller passed it.
    CWideString folder = CollapseParentReferences(ExpandPath(base));
    if (!baseIsFolder) folder = DirectoryPart(folder);
    if (!SameDrive(path, folder)) return path;
    const std::u16string_view p = path.View(), b = folder.View();
    const bool baseEndsWithSlash = !b.empty() && b.back() == u'\\';
    if (StartsWithNoCase(p, b)) {
        // A folder name that merely begins like the base ("C:\a\bc" below "C:\a\b") is no match.
        if (baseEndsWithSlash || p.size() == b.size()) return Wide(p.substr(b.size()));
        if (p[b.size()] == u'\\') return Wide(p.substr(b.size() + 1));
    }
    // k ends on the last "\" that both texts share. For "C:\a\x\f" against the folder "C:\a\b"
    // that is index 4; one "\" of the base lies from there on, giving "..\x\f".
    std::size_t k = 0, i = 0;
    for (; i < b.size() && i < p.size() && EqualNoCase(b[i], p[i]); ++i)
        if (b[i] == u'\\') k = i;
    if (i < b.size() && i >= p.size() && b[i] == u'\\') k = i;  // the path ends where the base has a "\"
    int ups = 0;
    for (std::size_t j = k; j < b.size(); ++j)
        if (b[j] == u'\\') ++ups;
    // A closing "\" starts no further folder, so it must not add a "..\".
    if (baseEndsWithSlash) --ups;
    Text out;
    for (int n = 0; n < ups; ++n) out += u"..\\";
    if (k + 1 < p.size()) out += p.substr(k + 1);
    return Wide(out);
}

std::uint32_t MakeTempFileName(CWideString& output, std::uint32_t unique) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    auto nameOf = [&](std::uint32_t number) {
        char name[32];
        std::snprintf(name, sizeof name, "dbf%X.tmp", static_cast<unsigned>(number & 0xFFFFu));
        return folder + (folder == "/" ? "" : "/") + name;
    };
    // The name uses the low 16 bits only, but the number is returned as given.
    if (unique != 0) {
        output = ToBackslashes(Wide(NarrowToWide(nameOf(unique))));
        return unique;
    }
    // As the system does: start from the clock and take the first free number.
    std::uint32_t number = static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ static_cast<long long>(::getpid()));
    for (int attempt = 0; attempt < 0x10000; ++attempt, ++number) {
        // 0 is skipped because the return value 0 means failure.
        if ((number & 0xFFFFu) == 0) continue;
        const std::string path = nameOf(number);
        // O_EXCL makes test and creation one step, so two processes cannot both take the same
        // number.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            output = ToBackslashes(Wide(NarrowToWide(path)));
            return number & 0xFFFFu;
        }
        // Only a name already in use is worth another try; other errors end the search.
        if (errno != EEXIST) break;
    }
    output.Empty();
    return 0;
}
