/*
 * File tests, path search, folder listings, process start and the fatal exit, built on POSIX
 * calls. Failures come back as -1 or nullopt, except in KVXFatalError, which does not return. A
 * folder is read whole by KVXOpenDirectory, and KVXReadDirectory then steps through that copy, so
 * later changes on disk do not show.
 */
#include "KVXSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostPath.h"
#include "Process.h"

int KVXFileAccess(std::string_view path, int mode) noexcept {
    int how;
    switch (mode) {
    case 0: how = F_OK; break;
    case 2: how = W_OK; break;
    case 4: how = R_OK; break;
    case 6: how = R_OK | W_OK; break;
    default: return -1;
    }
    if (path.empty()) return -1;
    // The function is noexcept, so an exception from building the path must end here as a refusal.
    try {
        std::string host = base::host_path(path);
        return ::access(host.c_str(), how) == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

std::optional<KVXUnicodeString> KVXFindPath(std::string_view name, std::string_view searchPath) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
        return std::nullopt;
    // c_str() would end at the NUL, and a file with the shorter name would be tested instead.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    size_t start = 0;
    // For the name x, the path "/a::/b/" tries "/a/x", "x" and "/b/x" in turn.
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        std::string folder(searchPath.substr(start, end - start));
        std::string candidate = folder.empty() ? std::string(name)
                                               : (folder.back() == '/' ? folder : folder + "/") + std::string(name);
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is accepted.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return KVXUnicodeString(candidate);
        start = end + 1;
    }
    return std::nullopt;
}

int KVXDirectory::Next(KVXUnicodeString& name) {
    if (next_ >= names_.size()) return 1;
    name = names_[next_++];
    return 0;
}

int KVXOpenDirectory(std::string_view path, std::unique_ptr<KVXDirectory>& directory) {
    // Cleared first, so that after a failure the caller holds no listing and KVXReadDirectory
    // answers -1.
    directory.reset();
    std::string host = base::host_path(path);
    int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // On success the stream owns the descriptor and closedir closes it; on failure it must still
    // be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return -1;
    }
    std::vector<KVXUnicodeString> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    // Saved before closedir, which may change errno.
    int failure = errno;
    ::closedir(dir);
    if (failure != 0) return -1;
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    directory = std::make_unique<KVXDirectory>(std::move(names));
    return 0;
}

int KVXReadDirectory(KVXDirectory* directory, KVXUnicodeString& name) {
    if (!directory) return -1;
    return directory->Next(name);
}

int KVXStartProcess(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return -1;
    base::SpawnOptions options;
    options.argv = argv;
    base::Process process = base::Process::start(options);
    if (!process.started()) return -1;
    return static_cast<int>(process.pid());
}

namespace {

// A source file as the message names it: relative to the source tree (the
// tree is where this file's own name says it is), else its last component;
// never the absolute path of the machine that built the program.
std::string_view SourceName(const char* file) {
    if (file == nullptr) return "?";
    const std::string_view name(file);
    constexpr std::string_view self = __FILE__;
    // Must match this file's place in the tree. Built as "/src/platform/kx7group/KVXSystem.cpp",
    // the root is "/src/" and "/src/app/main.cpp" is shown as "app/main.cpp"; without a match,
    // absolute names shrink to their last component.
    constexpr std::string_view tail = "platform/kx7group/KVXSystem.cpp";
    if (self.size() > tail.size() && self.ends_with(tail)) {
        const std::string_view root = self.substr(0, self.size() - tail.size());  // ends with "/"
        if (name.size() > root.size() && name.starts_with(root)) return name.substr(root.size());
    }
    if (!name.empty() && name.front() == '/') return name.substr(name.rfind('/') + 1);
    return name;
}

}  // namespace

void KVXFatalError(std::string_view text, const char* file, int line) {
    // Pending output goes out first, so it comes before the error when both streams share a
    // destination.
    std::fflush(stdout);
    const std::string_view source = SourceName(file);
    std::fprintf(stderr, "Fatal error: %.*s (file %.*s, line %d)\n", static_cast<int>(text.size()), text.data(),
                 static_cast<int>(source.size()), source.data(), line);
    std::fflush(stderr);
    std::exit(KVXFatalErrorStatus);
}
