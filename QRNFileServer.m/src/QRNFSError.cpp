#include "QRNFSError.h"

#include <cstring>
#include <iterator>

#include "qrnbasic.h"

namespace {

constexpr unsigned C = 1, M = 2, A = 4;

struct FsMessage {
    const char* id;
    unsigned parts;    // which of context, error, advice are added
    int text_part;     // the part that carries the text, -1 for none
    int severity;
};

// Indexed by message number.
constexpr FsMessage messages[] = {
    {"CACHE_READ", C | M | A, 0, ERR_ERROR},
    {"CACHE_WRITE", C | M | A, 0, ERR_ERROR},
    {"FULLPATH_INCOMPLETE", C | M | A, -1, ERR_ERROR},
    {"NOVER", C | M | A, 0, ERR_ERROR},
    {"PERM", C | M | A, 0, ERR_ERROR},
    {"READ", C | M | A, 0, ERR_ERROR},
    {"SAVE_VER", C | M | A, 0, ERR_ERROR},
    {"UPGRADE1", C | M | A, 2, ERR_ERROR},
    {"UPGRADE2", C | M | A, 2, ERR_ERROR},
    {"USAGE", C | M | A, 2, ERR_ERROR},
    {"VAR", C | M | A, 1, ERR_ERROR},
    {"WRITE", C | M | A, 0, ERR_ERROR},
    {"TASK_NOT_FOUND", M, 1, ERR_WARNING},
    {"ABORT_REQ", M, -1, ERR_INFORMATION},
    {"FORMAT", M, -1, ERR_INFORMATION},
    {"RECOVERY_START", M, -1, ERR_INFORMATION},
    {"RECOVERY_STOP", M, -1, ERR_INFORMATION},
    {"REDO_START", M, -1, ERR_INFORMATION},
    {"REDO_STOP", M, -1, ERR_INFORMATION},
    {"REPAIR", M, -1, ERR_INFORMATION},
    {"START", M, -1, ERR_INFORMATION},
    {"STOP", M, -1, ERR_INFORMATION},
    {"STOP_REQ", M, -1, ERR_INFORMATION},
    // The usage text is the advice part of USAGE.
    {"USAGE", A, 2, ERR_INFORMATION},
    {"RECOVERY_STOPPED", M, -1, ERR_ERROR},
};

const char* base_name(const char* file) {
    const char* slash = file ? std::strrchr(file, '/') : nullptr;
    return slash ? slash + 1 : (file ? file : "?");
}

}  // namespace

void fs_error(const char* file, int line, int number, const char* text) {
    trc_print("fs_error", "fs_error \"%s\" %d: error %d\n", base_name(file), line, number);
    if (number < 0 || number >= static_cast<int>(std::size(messages))) {
        err_prog(file, line, "Unexpected error identifier (%d)\n", number);
        return;
    }
    const FsMessage& m = messages[number];
    const unsigned bits[] = {C, M, A};
    for (int part = 0; part < 3; ++part) {
        if (!(m.parts & bits[part])) continue;
        if (part == m.text_part)
            err_msg("QRNFS", part, m.id, text ? text : "", nullptr);
        else
            err_msg("QRNFS", part, m.id, nullptr);
    }
    err_msg_record(file, line, m.severity);
}
