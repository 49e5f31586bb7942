#include "QRNFSDError.h"

#include "QRNError.h"
#include "QRNTrace.h"

namespace {

// Where the argument goes.
enum : unsigned { kOnContext = 1, kOnError = 2, kOnAdvice = 4 };

struct CodeInfo {
    // Message ids: err_msg adds "C" for the context and "A" for the advice.
    const char* context;
    const char* error;
    const char* advice;
    unsigned arg_on;
    int severity;
};

constexpr CodeInfo kCodes[] = {
    {"READ", "ARCH_MAGIC", "ARCH_MAGIC", kOnContext, 2},
    {"READ", "ARCH_SIZE", "ARCH_SIZE", kOnContext, 2},
    {"READ", "ARCH_VERSION", "ARCH_VERSION", kOnContext, 2},
    {"READ", "DEL_VERSION", "DEL_VERSION", kOnContext, 2},
    {"READ", "DIR_CORRUPT", "DIR_CORRUPT", kOnContext, 2},
    {"DIR_CHECK", "DIR_EXIST", "DIR_EXIST", kOnError, 2},
    {"DIR_LOG", "DIR_LOG", "DIR_LOG", kOnAdvice, 2},
    {"DIR_CHECK", "DIR_NDIR", "DIR_NDIR", kOnError, 2},
    {"DIR_CHECK", "DIR_NFILE", "DIR_NFILE", kOnError, 2},
    {"DIR_NOVALID", "DIR_NOVALID", "DIR_NOVALID", kOnAdvice, 2},
    {"DIR_CHECK", "DIR_WRONG_NUM", "DIR_WRONG_NUM", kOnError, 2},
    {"DIR_NOT_EMPTY", "DIR_NOT_EMPTY", "DIR_NOT_EMPTY", kOnError | kOnAdvice, 2},
    {"OVERFLOW", "OVERFLOW", "OVERFLOW", kOnContext, 2},
    {"READ", "READ", "READ", kOnContext, 2},
    {"SAVE", "SAVE", "SAVE", kOnContext | kOnAdvice, 2},
    {"WRITE", "WRITE", "WRITE", kOnContext, 3},
};
static_assert(sizeof kCodes / sizeof kCodes[0] == FSD_WRITE + 1);

void part(int which, const char* id, bool with_arg, const char* arg) {
    if (with_arg) err_msg("QRNFSD", which, id, arg ? arg : "", nullptr);
    else err_msg("QRNFSD", which, id, nullptr);
}

}  // namespace

void fsd_error(const char* file, int line, int code, const char* arg) {
    trc_print("fsd_error", "fsd_error \"%s\" %d: error %d\n", file, line, code);
    if (code < 0 || code > FSD_WRITE) {
        err_prog(file, line, "Unexpected error identifier (%d)\n", code);
        return;
    }
    const CodeInfo& c = kCodes[code];
    part(ERR_PART_CONTEXT, c.context, c.arg_on & kOnContext, arg);
    part(ERR_PART_ERROR, c.error, c.arg_on & kOnError, arg);
    part(ERR_PART_ADVICE, c.advice, c.arg_on & kOnAdvice, arg);
    err_msg_record(file, line, c.severity);
}
