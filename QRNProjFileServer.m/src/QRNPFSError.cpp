#include "QRNPFSError.h"

#include <iterator>

#include "QRNError.h"

namespace {

constexpr unsigned T = ERR_TEXT_CONTEXT;  // the text goes with the context

constexpr err_catalogue_entry kTypes[] = {
    {"BT_VERSION", "BT_VERSION", "BT_VERSION", T, 2},
    {"LOG_READ", "LOG_EMPTY", "LOG_EMPTY", T, 2},
    {"LOG_READ", "LOG_FLAGS", "LOG_FLAGS", T, 2},
    {"LOG_READ", "LOG_REC", "LOG_REC", T, 2},
    {"LOG_READ", "LOG_VERSION", "LOG_VERSION", T, 2},
    {"NOPAGE", "NOPAGE", "NOPAGE", T, 2},
    {"NOSHM", "NOSHM", "NOSHM", T, 2},
    {"PAGE_READ", "PAGE_READ", "PAGE_READ", T, 2},
    {"PAGE_WRITE", "PAGE_WRITE", "PAGE_WRITE", T, 3},
    {"SHMINUSE", "SHMINUSE", "SHMINUSE", 0, 2},
    {"UNCOMP", "UNCOMP_CORRUPT1", "UNCOMP", 0, 2},
    {"UNCOMP", "UNCOMP_CORRUPT2", "UNCOMP", 0, 2},
    {"UNCOMP", "UNCOMP_CORRUPT3", "UNCOMP", 0, 2},
    {"UNCOMP", "UNCOMP_MAGIC", "UNCOMP", 0, 2},
    {"UNCOMP", "UNCOMP_VER", "UNCOMP", 0, 2},
};
static_assert(std::size(kTypes) == PFS_UNCOMP_VER + 1);

}  // namespace

void pfs_error(const char* file, int line, int type, const char* arg) {
    err_report("pfs_error", "QRNPFS", kTypes, static_cast<int>(std::size(kTypes)), file, line, type, arg);
}
