/*
 * Maps the file server's message numbers to catalogue entries and passes them to the shared
 * reporter. The number is the index into the table, so the table must keep the order of the FS_
 * constants in the header: a row inserted in the middle would shift every later message. USAGE
 * appears twice, as number 9 with all three parts at error severity and as number 23 with the
 * advice alone, for information.
 */
#include "QRNFSError.h"

#include <iterator>

#include "qrnbasic.h"

namespace {

// Each message is the id's context ("C"), error and advice ("A") parts, or
// only some of them; the text goes with one part or none.
constexpr unsigned kText[] = {ERR_TEXT_CONTEXT, ERR_TEXT_ERROR, ERR_TEXT_ADVICE};

// An absent part becomes a null id. text_part indexes kText: 0 puts the text in the context, 1 in
// the error, 2 in the advice, and -1 gives no flag. Because the table is constexpr, an index past
// 2 fails to compile.
constexpr err_catalogue_entry Parts(const char* id, bool c, bool m, bool a, int text_part, int severity) {
    return {c ? id : nullptr, m ? id : nullptr, a ? id : nullptr, text_part < 0 ? 0u : kText[text_part], severity};
}

// Indexed by message number.
constexpr err_catalogue_entry messages[] = {
    Parts("CACHE_READ", true, true, true, 0, ERR_ERROR),
    Parts("CACHE_WRITE", true, true, true, 0, ERR_ERROR),
    Parts("FULLPATH_INCOMPLETE", true, true, true, -1, ERR_ERROR),
    Parts("NOVER", true, true, true, 0, ERR_ERROR),
    Parts("PERM", true, true, true, 0, ERR_ERROR),
    Parts("READ", true, true, true, 0, ERR_ERROR),
    Parts("SAVE_VER", true, true, true, 0, ERR_ERROR),
    Parts("UPGRADE1", true, true, true, 2, ERR_ERROR),
    Parts("UPGRADE2", true, true, true, 2, ERR_ERROR),
    Parts("USAGE", true, true, true, 2, ERR_ERROR),
    Parts("VAR", true, true, true, 1, ERR_ERROR),
    Parts("WRITE", true, true, true, 0, ERR_ERROR),
    Parts("TASK_NOT_FOUND", false, true, false, 1, ERR_WARNING),
    Parts("ABORT_REQ", false, true, false, -1, ERR_INFORMATION),
    Parts("FORMAT", false, true, false, -1, ERR_INFORMATION),
    Parts("RECOVERY_START", false, true, false, -1, ERR_INFORMATION),
    Parts("RECOVERY_STOP", false, true, false, -1, ERR_INFORMATION),
    Parts("REDO_START", false, true, false, -1, ERR_INFORMATION),
    Parts("REDO_STOP", false, true, false, -1, ERR_INFORMATION),
    Parts("REPAIR", false, true, false, -1, ERR_INFORMATION),
    Parts("START", false, true, false, -1, ERR_INFORMATION),
    Parts("STOP", false, true, false, -1, ERR_INFORMATION),
    Parts("STOP_REQ", false, true, false, -1, ERR_INFORMATION),
    // The usage text is the advice part of USAGE.
    Parts("USAGE", false, false, true, 2, ERR_INFORMATION),
    Parts("RECOVERY_STOPPED", false, true, false, -1, ERR_ERROR),
};

}  // namespace

// The number goes on unchecked together with the table size, which lets err_report recognise one
// outside the table.
void fs_error(const char* file, int line, int number, const char* text) {
    err_report("fs_error", "QRNFS", messages, static_cast<int>(std::size(messages)), file, line, number, text);
}
