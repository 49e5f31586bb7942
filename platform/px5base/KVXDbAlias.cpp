/*
 * Turns a database alias into an engine kind and a folder or database name. ResolveAlias tries the
 * prefixed forms first, then the alias file, and takes whatever is left as a SQLite folder, so an
 * unlisted name is no error here. FindAlias works on text alone and reports a malformed line
 * through a string, while ResolveAlias does the reading and turns such a report into an exception.
 */
#include "KVXDbAlias.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KVXDbInternalError.h"
#include "RegularFile.h"

namespace px5base {

namespace {

// The result is a view into the caller's text and lives no longer than that text. Taking off "\r"
// lets files with Windows line ends be read.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<DbTarget> ParseDbTarget(std::string_view text) {
    // A search from the end that is limited to position 0 can match only at the beginning, so this
    // is a prefix test. The prefix is 7 bytes long here and 3 below. What follows may be empty,
    // which FindAlias refuses.
    if (text.rfind("sqlite:", 0) == 0) return DbTarget{DbTarget::Kind::Sqlite, std::string(text.substr(7))};
    if (text.rfind("pg:", 0) == 0) return DbTarget{DbTarget::Kind::Postgres, std::string(text.substr(3))};
    return std::nullopt;
}

std::optional<DbTarget> FindAlias(std::string_view file_text, std::string_view name, std::string& error) {
    error.clear();
    std::optional<DbTarget> found;
    int number = 0;
    while (!file_text.empty()) {
        const auto nl = file_text.find('\n');
        const std::string_view raw = file_text.substr(0, nl);
        // The last line may lack a newline. Without this case npos + 1 would wrap to 0, the same
        // text would be cut again and the loop would never end.
        file_text = nl == std::string_view::npos ? std::string_view{} : file_text.substr(nl + 1);
        // Counted before blank and comment lines are skipped, so that the number in an error is
        // the line's number in the file.
        ++number;
        const std::string_view line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        // The first equals sign divides the line, so a folder name may hold further ones.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = "line " + std::to_string(number) + ": no \"=\"";
            return std::nullopt;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key.empty()) {
            error = "line " + std::to_string(number) + ": no name before \"=\"";
            return std::nullopt;
        }
        auto target = ParseDbTarget(value);
        if (!target || target->where.empty()) {
            error = "line " + std::to_string(number) + ": the value is neither sqlite:<folder> nor pg:<dbname>";
            return std::nullopt;
        }
        // The first entry of a name wins, but reading goes on, so a malformed line further down
        // still fails the whole file.
        if (!found && key == name) found = std::move(target);
    }
    return found;
}

std::string AliasFilePath() {
    // A variable that is set but empty counts as unset. When none of the three helps, the path is
    // empty and ResolveAlias does without an alias file.
    if (const char* p = std::getenv("KVX_DB_ALIASES"); p && *p) return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/kvxdb/aliases";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/kvxdb/aliases";
    return {};
}

DbTarget ResolveAlias(const std::string& alias) {
    if (auto t = ParseDbTarget(alias)) return *t;
    const std::string path = AliasFilePath();
    if (!path.empty()) {
        const int fd = base::open_regular(path, O_RDONLY);
        // A missing file, or a missing folder on the way to it, is normal and leads on to the
        // SQLite folder. Other failures are raised, since going on would silently give the alias
        // another meaning.
        if (fd < 0 && errno != ENOENT && errno != ENOTDIR)
            throw KVXDbInternalError("cannot read the alias file " + path + ": " + std::strerror(errno));
        if (fd >= 0) {
            std::string text;
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                // A signal can interrupt the read before any data arrives, and then it is simply
                // repeated.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    // Saved at once, because close may change errno before the message is built.
                    const int e = errno;
                    ::close(fd);
                    throw KVXDbInternalError("cannot read the alias file " + path + ": " + std::strerror(e));
                }
                if (n == 0) break;
                text.append(buf, static_cast<std::size_t>(n));
                // The limit is 1048576 bytes, and exactly that many are accepted. As it is checked
                // after each block of at most 4096 bytes, the text never grows more than one block
                // past it.
                if (text.size() > (1u << 20)) {
                    ::close(fd);
                    throw KVXDbInternalError("the alias file " + path + " is larger than 1 MiB");
                }
            }
            ::close(fd);
            std::string error;
            auto found = FindAlias(text, alias, error);
            // FindAlias gives no target both for an unlisted name and for a malformed file. Only
            // the error text tells them apart, so it is tested first.
            if (!error.empty()) throw KVXDbInternalError("alias file " + path + ", " + error);
            if (found) return *found;
        }
    }
    return DbTarget{DbTarget::Kind::Sqlite, alias};
}

}  // namespace px5base
