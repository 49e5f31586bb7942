/*
 * Fills the record by which a client introduces itself to a file server. ctxt_create clears both
 * name buffers, then takes the host name, the user name through user_name and the process id in
 * turn. It stops with a report and -1 at the first name it cannot get, so the record is complete
 * only when it returns 0.
 */
#include "QRNPContext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "QRNPFSWinError.h"
#include "qrnbasic.h"

namespace {

// The name of the account the process runs as: its password entry, else the
// login name the environment gives.
bool user_name(char* out, size_t size) {
    long max = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::string buffer(max > 0 ? static_cast<size_t>(max) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name) {
        std::snprintf(out, size, "%s", found->pw_name);
        return true;
    }
    for (const char* var : {"USER", "LOGNAME"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            std::snprintf(out, size, "%s", v);
            return true;
        }
    }
    if (errno == 0) errno = ENOENT;
    return false;
}

}  // namespace

int ctxt_create(QRNPContext* context, int value) {
    trc_print("ctxt", "ctxt_create\n");
    if (!context) {
        err_prog(__FILE__, __LINE__, "No context record");
        return -1;
    }
    std::memset(context->host, 0, sizeof context->host);
    std::memset(context->user, 0, sizeof context->user);
    // One byte is held back so that the zeroed last byte still ends a name that fills the buffer.
    if (::gethostname(context->host, sizeof context->host - 1) < 0) {
        win_error(__FILE__, __LINE__, WINOP_COMPUTER, "");
        return -1;
    }
    context->system = "WIN";
    errno = 0;
    if (!user_name(context->user, sizeof context->user)) {
        win_error(__FILE__, __LINE__, WINOP_USERNAME, "");
        return -1;
    }
    context->pid = static_cast<int32_t>(::getpid());
    context->value = value;
    return 0;
}
