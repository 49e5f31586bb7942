/*
 * Writes each set-up call with its arguments to a file and answers with a number, both chosen
 * through environment variables. The three public methods do no set-up work: each hands its
 * arguments to record and then returns result(). The variables are read anew at every call, so
 * they can change between calls, and a record that cannot be written does not change the result.
 */
#include "QRNAdminSiteApi.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>
#include <utility>

namespace {

// A text that is not wholly a number, or does not fit 32 bits, gives 1, so a mistyped setting
// shows as a failure: "7" gives 7, "7x" gives 1.
int result() {
    const char* v = std::getenv("QRNADMINSITEAPI_EXIT");
    if (!v || !*v) return 0;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success.
    errno = 0;
    const long r = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || r < -2147483647L - 1 || r > 2147483647L) return 1;
    return static_cast<int>(r);
}

void record(const char* call, std::initializer_list<std::pair<const char*, std::string>> args) {
    const char* file = std::getenv("QRNADMINSITEAPI_DUMP");
    if (!file || !*file) return;
    std::string line = call;
    for (const auto& [name, value] : args) line += std::string(" ") + name + "=<" + value + ">";
    line += "\n";
    // O_APPEND puts each write at the current end of the file, so earlier records are kept. A
    // symbolic link as the last part of the path is refused.
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line; the loop goes on with the rest and gives up on an
    // error.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

int QRNAdminDB::GenerateSQL(const std::string& database, const std::string& user, const std::string& type,
                            const std::string& installDir, const std::string& targetDir, const std::string& size) {
    record("GenerateSQL", {{"database", database},
                           {"user", user},
                           {"type", type},
                           {"install_dir", installDir},
                           {"target_dir", targetDir},
                           {"size", size}});
    return result();
}

int QRNAdminDbUserAndPassword::Init(const std::string& installDir, const std::string& user,
                                    const std::string& password) {
    // The record shows only whether a password was given: an empty one stays empty.
    record("Init", {{"install_dir", installDir}, {"user", user}, {"password", password.empty() ? "" : "****"}});
    return result();
}

int QRNAdminProfile::InitProfile(const std::string& profileType, const std::string& installDir,
                                 const std::string& targetDir) {
    record("InitProfile", {{"profile_type", profileType}, {"install_dir", installDir}, {"target_dir", targetDir}});
    return result();
}
