#include "QRNPFSError.h"

#include "QRNError.h"
#include "QRNTrace.h"

namespace {

struct TypeInfo {
    // Message ids: err_msg adds "C" for the context and "A" for the advice.
    const char* context;
    const char* error;
    const char* advice;
    bool with_arg;
    int severity;
};

constexpr TypeInfo kTypes[] = {
    {"BT_VERSION", "BT_VERSION", "BT_VERSION", true, 2},
    {"LOG_READ", "LOG_EMPTY", "LOG_EMPTY", true, 2},
    {"LOG_READ", "LOG_FLAGS", "LOG_FLAGS", true, 2},
    {"LOG_READ", "LOG_REC", "LOG_REC", true, 2},
    {"LOG_READ", "LOG_VERSION", "LOG_VERSION", true, 2},
    {"NOPAGE", "NOPAGE", "NOPAGE", true, 2},
    {"NOSHM", "NOSHM", "NOSHM", true, 2},
    {"PAGE_READ", "PAGE_READ", "PAGE_READ", true, 2},
    {"PAGE_WRITE", "PAGE_WRITE", "PAGE_WRITE", true, 3},
    {"SHMINUSE", "SHMINUSE", "SHMINUSE", false, 2},
    {"UNCOMP", "UNCOMP_CORRUPT1", "UNCOMP", false, 2},
    {"UNCOMP", "UNCOMP_CORRUPT2", "UNCOMP", false, 2},
    {"UNCOMP", "UNCOMP_CORRUPT3", "UNCOMP", false, 2},
    {"UNCOMP", "UNCOMP_MAGIC", "UNCOMP", false, 2},
    {"UNCOMP", "UNCOMP_VER", "UNCOMP", false, 2},
};
static_assert(sizeof kTypes / sizeof kTypes[0] == PFS_UNCOMP_VER + 1);

}  // namespace

void pfs_error(const char* file, int line, int type, const char* arg) {
    trc_print("pfs_error", "pfs_error \"%s\" %d: error %d\n", file, line, type);
    if (type < 0 || type > PFS_UNCOMP_VER) {
        err_prog(file, line, "Unexpected error identifier (%d)\n", type);
        err_msg_record(file, line, ERR_ERROR);
        return;
    }
    const TypeInfo& t = kTypes[type];
    if (t.with_arg) err_msg("QRNPFS", ERR_PART_CONTEXT, t.context, arg ? arg : "", nullptr);
    else err_msg("QRNPFS", ERR_PART_CONTEXT, t.context, nullptr);
    err_msg("QRNPFS", ERR_PART_ERROR, t.error, nullptr);
    err_msg("QRNPFS", ERR_PART_ADVICE, t.advice, nullptr);
    err_msg_record(file, line, t.severity);
}
