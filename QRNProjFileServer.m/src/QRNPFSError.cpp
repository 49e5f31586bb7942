/*
 * Turns failures of the storage engine into messages of the catalogue QRNPFS. Failures with a
 * fixed type go through a table in one call. The other two messages are built here from a context,
 * an error and an advice part, in that order, and err_msg_record then closes them with file, line
 * and severity. The stop message takes its cause from the errno that pfs_io kept, not from the
 * current errno, so calls made in between do not disturb it.
 */
#include "QRNPFSError.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "QRNError.h"
#include "QRNTrace.h"
#include "QRNPFSFileIo.h"

namespace {

constexpr unsigned T = ERR_TEXT_CONTEXT;  // the text goes with the context

// The rows stand in the order of the PFS_ numbers: PFS_PAGE_WRITE is 8 and has the ninth row. A
// new type needs its row at the matching place.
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
// Catches a missing or extra row, but not two rows that changed places.
static_assert(std::size(kTypes) == PFS_UNCOMP_VER + 1);

}  // namespace

void pfs_error(const char* file, int line, int type, const char* arg) {
    err_report("pfs_error", "QRNPFS", kTypes, static_cast<int>(std::size(kTypes)), file, line, type, arg);
}

void pfs_stop_error(const char* file, int line, const char* context, const char* text) {
    // 0 when no failure was kept, which leaves the cause at STOP_OTHER.
    const int err = pfs_io::last_change_error();
    const char* cause = "STOP_OTHER";
    if (err == ENOSPC || err == EDQUOT) cause = "STOP_FULL";
    else if (err == EROFS) cause = "STOP_ROFS";
    else if (err == EACCES || err == EPERM) cause = "STOP_ACCES";
    else if (err != 0) cause = "STOP_IO";
    err_msg("QRNPFS", ERR_PART_CONTEXT, context, text ? text : "", nullptr);
    // STOP_IO stands for many errno values, so the system's own text goes along: EIO gets it,
    // ENOSPC does not.
    if (err != 0 && std::strcmp(cause, "STOP_IO") == 0)
        err_msg("QRNPFS", ERR_PART_ERROR, cause, std::strerror(err), nullptr);
    else
        err_msg("QRNPFS", ERR_PART_ERROR, cause, nullptr);
    err_msg("QRNPFS", ERR_PART_ADVICE, cause, nullptr);
    err_msg_record(file, line, ERR_SEVERE);
}

void pfs_table_damaged(const char* file, int line, const char* path, int page, const char* what) {
    trc_print("pfs_error", "pfs_error \"%s\" %d: table damaged\n", file, line);
    err_msg("QRNPFS", ERR_PART_CONTEXT, "BT_DAMAGED", path, nullptr);
    err_msg("QRNPFS", ERR_PART_ERROR, "BT_DAMAGED", std::to_string(page), what, nullptr);
    err_msg("QRNPFS", ERR_PART_ADVICE, "BT_DAMAGED", nullptr);
    err_msg_record(file, line, ERR_ERROR);
}
