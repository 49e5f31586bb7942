/*
 * Explains a failed or broken open in one line by resolving the alias again and looking at the
 * file system itself. The first function works from the outside in, from the alias through the
 * kind of database and the folder's name to stat, file type and opendir, and answers at the first
 * cause that fits, so a later test can rely on the earlier ones. The second looks inside the
 * folder, at the first bytes of its schema files, and answers "" when it has nothing to add. No
 * state is shared between them.
 */
#include "OpenFailure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "KVXDbAlias.h"
#include "KVXDbInternalError.h"
#include "RegularFile.h"

namespace migration {

namespace {

const char* const Forms =
    "give -d a folder of schema files (SCHEMA.sqlite) as sqlite:FOLDER, a PostgreSQL database as pg:DBNAME, "
    "or a name of the alias file";

// A path as the message shows it: absolute, so that a relative one says where it was looked for.
std::string Shown(const std::string& path) {
    // With an error_code the lookup of the working directory cannot throw a file system error; on
    // failure the path is shown as it was given.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

}  // namespace

std::string OpenFailureCause(const std::string& alias) {
    px5base::DbTarget target;
    try {
        target = px5base::ResolveAlias(alias);
    } catch (const KVXDbInternalError& error) {
        return error.GetMessageText() + "\n";
    }
    if (target.kind == px5base::DbTarget::Kind::Postgres)
        return "the PostgreSQL database \"" + target.where + "\" gave no connection\n";
    if (target.where.empty()) return "the database alias names no folder: " + std::string(Forms) + "\n";
    // A plain word that the alias file does not list is taken as a folder.
    std::string unlisted;
    if (!px5base::ParseDbTarget(alias)) {
        // Getting the same word back, as "plant" for "plant", is read as not listed; a different
        // folder, as "/data/plant" for "plant", is reported as coming from the alias file.
        if (target.where == alias)
            unlisted = " (\"" + alias + "\" is not a name of the alias file " + px5base::AliasFilePath() + ")";
        else
            unlisted = " (the folder of \"" + alias + "\" in the alias file " + px5base::AliasFilePath() + ")";
    }
    const std::string folder = Shown(target.where);
    struct stat st {};
    if (::stat(target.where.c_str(), &st) != 0) {
        // Copied at once, because building the message strings may change errno.
        const int e = errno;
        if (e == ENOENT) return "the SQLite folder " + folder + " does not exist" + unlisted + ": " + Forms + "\n";
        if (e == ENOTDIR) return folder + " is not a folder (a part of its path is a file): " + Forms + "\n";
        return "the SQLite folder " + folder + " cannot be reached: " + std::strerror(e) + "\n";
    }
    if (!S_ISDIR(st.st_mode)) {
        if (S_ISREG(st.st_mode) && std::filesystem::path(target.where).extension() == ".sqlite")
            return folder + " is a schema file, not a folder: give -d the folder that holds it\n";
        return folder + " is not a folder" + unlisted + ": " + Forms + "\n";
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(target.where.c_str()), ::closedir);
    if (!dir) return "the SQLite folder " + folder + " cannot be read: " + std::strerror(errno) + "\n";
    // The folder exists and can be listed, so the file system shows no cause and the line claims
    // no more than that.
    return "the SQLite folder " + folder + " cannot be opened\n";
}

std::string OpenErrorCause(const std::string& alias) {
    px5base::DbTarget target;
    try {
        target = px5base::ResolveAlias(alias);
    } catch (const KVXDbInternalError&) {
        return {};  // the error already says what is wrong with the alias file
    }
    if (target.kind != px5base::DbTarget::Kind::Sqlite || target.where.empty()) return {};
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // An iteration error ends the loop without a message: the files gathered so far are still
    // checked, and a folder that cannot be opened gives an empty list.
    for (std::filesystem::directory_iterator it(target.where, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".sqlite") files.push_back(it->path());
    // Directory order is unspecified; sorting makes the same file be named on each run when
    // several are bad.
    std::sort(files.begin(), files.end());
    // A SQLite database begins with this header; an empty file is a new one.
    static constexpr char Header[] = "SQLite format 3";
    for (const auto& file : files) {
        const int fd = base::open_regular(file.string(), O_RDONLY);
        if (fd < 0) {
            if (errno == EINVAL) continue;  // not a regular file: the layer skips it too
            return "the schema file " + Shown(file.string()) + " cannot be read: " + std::strerror(errno) + "\n";
        }
        char head[sizeof Header] = {};
        ssize_t got;
        do got = ::read(fd, head, sizeof head);
        while (got < 0 && errno == EINTR);
        const int e = errno;
        ::close(fd);
        if (got < 0) return "the schema file " + Shown(file.string()) + " cannot be read: " + std::strerror(e) + "\n";
        // The header counts 16 bytes, 15 characters and the closing NUL, and all of them are
        // compared. A file of 7 bytes is therefore reported as too short, while one of 0 bytes
        // passes.
        if (got > 0 && (got < static_cast<ssize_t>(sizeof head) || std::memcmp(head, Header, sizeof head) != 0))
            return "the schema file " + Shown(file.string()) +
                   " is not a SQLite database: every NAME.sqlite file of the folder " + Shown(target.where) +
                   " is attached as the schema NAME; move the others away\n";
    }
    return {};
}

}  // namespace migration
