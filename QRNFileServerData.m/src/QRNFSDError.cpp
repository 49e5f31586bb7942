/*
 * Turns a data-layer error code into a report by handing the QRNFSD catalogue to the general
 * err_report. The code serves as the position in the catalogue, so the enum and the table must
 * change together.
 */
#include "QRNFSDError.h"

#include <iterator>

#include "QRNError.h"

namespace {

// Entries stand in the order of the enum: FSD_DIR_EXIST is 5, and the sixth entry is DIR_EXIST.
constexpr err_catalogue_entry kCodes[] = {
    {"READ", "ARCH_MAGIC", "ARCH_MAGIC", ERR_TEXT_CONTEXT, 2},
    {"READ", "ARCH_SIZE", "ARCH_SIZE", ERR_TEXT_CONTEXT, 2},
    {"READ", "ARCH_VERSION", "ARCH_VERSION", ERR_TEXT_CONTEXT, 2},
    {"READ", "DEL_VERSION", "DEL_VERSION", ERR_TEXT_CONTEXT, 2},
    {"READ", "DIR_CORRUPT", "DIR_CORRUPT", ERR_TEXT_CONTEXT, 2},
    {"DIR_CHECK", "DIR_EXIST", "DIR_EXIST", ERR_TEXT_ERROR, 2},
    {"DIR_LOG", "DIR_LOG", "DIR_LOG", ERR_TEXT_ADVICE, 2},
    {"DIR_CHECK", "DIR_NDIR", "DIR_NDIR", ERR_TEXT_ERROR, 2},
    {"DIR_CHECK", "DIR_NFILE", "DIR_NFILE", ERR_TEXT_ERROR, 2},
    {"DIR_NOVALID", "DIR_NOVALID", "DIR_NOVALID", ERR_TEXT_ADVICE, 2},
    {"DIR_CHECK", "DIR_WRONG_NUM", "DIR_WRONG_NUM", ERR_TEXT_ERROR, 2},
    {"DIR_NOT_EMPTY", "DIR_NOT_EMPTY", "DIR_NOT_EMPTY", ERR_TEXT_ERROR | ERR_TEXT_ADVICE, 2},
    {"OVERFLOW", "OVERFLOW", "OVERFLOW", ERR_TEXT_CONTEXT, 2},
    {"READ", "READ", "READ", ERR_TEXT_CONTEXT, 2},
    {"SAVE", "SAVE", "SAVE", ERR_TEXT_CONTEXT | ERR_TEXT_ADVICE, 2},
    {"WRITE", "WRITE", "WRITE", ERR_TEXT_CONTEXT, 3},
};
// Checks the count only, 16 entries for codes 0 to 15; two swapped entries would still compile.
static_assert(std::size(kCodes) == FSD_WRITE + 1);

}  // namespace

void fsd_error(const char* file, int line, int code, const char* arg) {
    err_report("fsd_error", "QRNFSD", kCodes, static_cast<int>(std::size(kCodes)), file, line, code, arg);
}
