#include "OpenFailure.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "KVXDbAlias.h"
#include "KVXDbInternalError.h"

namespace migration {

namespace {

const char* const Forms =
    "give -d a folder of schema files (SCHEMA.sqlite) as sqlite:FOLDER, a PostgreSQL database as pg:DBNAME, "
    "or a name of the alias file";

std::string Shown(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    return ec ? folder : absolute.string();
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
        if (target.where == alias)
            unlisted = " (\"" + alias + "\" is not a name of the alias file " + px5base::AliasFilePath() + ")";
        else
            unlisted = " (the folder of \"" + alias + "\" in the alias file " + px5base::AliasFilePath() + ")";
    }
    const std::string folder = Shown(target.where);
    struct stat st {};
    if (::stat(target.where.c_str(), &st) != 0) {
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
    return "the SQLite folder " + folder + " cannot be opened\n";
}

}  // namespace migration
