/*
 * Rewrites a Windows-style path with forward slashes and, when that exact path is missing, walks
 * it one component at a time, looking for a single entry that differs only in ASCII letter case.
 * The result built so far is the folder searched for the next component, so the components have to
 * be resolved from left to right. Nothing is created or opened for the caller, and a path that
 * cannot be matched still comes back as text.
 */
#include "HostPath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace base {

namespace {

bool exists(const std::string& p) {
    // lstat does not follow links, so a dangling symbolic link counts as existing and keeps its
    // spelling.
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The one entry of `dir` equal to `name` without regard to case, or "" when there
// is none or more than one.
std::string unique_match(const std::string& dir, const std::string& name) {
    // An empty folder text is the start of a relative path, so the current folder is searched.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), &::closedir);
    if (!d) return {};
    std::string found;
    int count = 0;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view entry(e->d_name);
        if (entry == "." || entry == "..") continue;
        if (equal_nocase(entry, name)) {
            found.assign(entry);
            // A second match makes the name ambiguous, so the scan can stop here.
            if (++count > 1) return {};
        }
    }
    return count == 1 ? found : std::string{};
}

}  // namespace

bool equal_nocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool has_drive_letter(std::string_view text) noexcept {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

std::string slashes_to_host(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::string host_path(std::string_view text) {
    std::string path = slashes_to_host(text);
    if (path.empty() || has_drive_letter(path) || exists(path)) return path;

    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    for (size_t i = 0; i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        // Empty pieces are dropped: "a//b" gives "a" and "b".
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    const bool trailing_slash = path.back() == '/';

    std::string out = absolute ? "/" : "";
    bool resolving = true;  // false once a component could not be found
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k];
        std::string candidate = out + part;
        if (resolving && part != "." && part != ".." && !exists(candidate)) {
            std::string match = unique_match(out, part);
            if (!match.empty())
                candidate = out + match;
            else
                resolving = false;
        }
        out = candidate;
        if (k + 1 < parts.size() || trailing_slash) out += '/';
    }
    return out;
}

}  // namespace base
