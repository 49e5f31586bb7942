// The framework's file, folder and process services.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KVXUnicodeString.h"

// Access test of a path in the Windows form ("\" separators are accepted):
// mode 0 asks whether it exists, 2 for writing, 4 for reading, 6 for both.
// 0 when granted, -1 otherwise (and for any other mode).
int KVXFileAccess(std::string_view path, int mode) noexcept;

// The path of the first folder of a ":"-separated search path that holds a
// regular file of that name (an empty entry is the current folder), or
// nullopt. The name must be a bare file name: one holding "/" or "\", an
// empty name, "." and ".." are never found, so a name cannot reach outside
// the folders of the path.
std::optional<KVXUnicodeString> KVXFindPath(std::string_view name, std::string_view searchPath);

// A folder listing: the entry names sorted by byte value, without "." and
// "..", read once at the opening (so a run sees the same order every time).
class KVXDirectory {
public:
    explicit KVXDirectory(std::vector<KVXUnicodeString> names) : names_(std::move(names)) {}
    // 0 with the next name, 1 at the end of the listing.
    int Next(KVXUnicodeString& name);

private:
    std::vector<KVXUnicodeString> names_;
    size_t next_ = 0;
};

// Opens a folder listing: 0 and the listing, or -1 when the path is not a
// folder that can be read. The listing closes when the pointer goes.
int KVXOpenDirectory(std::string_view path, std::unique_ptr<KVXDirectory>& directory);
// 0 with the next entry name; 1 at the end of the listing; -1 for no listing.
int KVXReadDirectory(KVXDirectory* directory, KVXUnicodeString& name);

// Starts a program from its argv (argv[0] a path, or a bare name looked up on
// PATH), never through a shell, and does not wait for it. The process id, or
// -1 when it could not start.
int KVXStartProcess(const std::vector<std::string>& argv);

// The exit status of KVXFatalError.
inline constexpr int KVXFatalErrorStatus = 70;

// Writes "Fatal error: TEXT (file FILE, line LINE)" on standard error and
// ends the program with status 70.
[[noreturn]] void KVXFatalError(std::string_view text, const char* file, int line);
