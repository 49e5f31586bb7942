// Undo of a failed insert or remove: the tree's records are read backward
// from the log's end down to the operation's mark and undone one by one; the
// log is then cut back to the mark. A rollback that fails leaves pages that
// hold part of an operation: the engine is broken and stops.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNTrace.h"

namespace bt {

int rollback_one(const log_entry* e, bt_desc* t) {
    Parsed r;
    if (!parse_record(t, e, &r)) return -1;
    if (trc_component_on("bt")) trc_print("bt", "rollback_one: %d\n", r.op);
    return apply_record(t, r, true);
}

}  // namespace bt

int bt_rollback(bt_desc* tree) {
    if (!tree->log) {
        err_prog(__FILE__, __LINE__, "No log");
        bt::set_broken("an operation without a log failed");
        return -1;
    }
    if (log_set_state(tree->log, LOG_ROLLING_BACK) != 0) {
        bt::set_broken("the rollback could not start");
        return -1;
    }
    log_entry e{};
    int error = 0;
    while (log_read(tree->log, &e, &error) == 1) {
        if (e.ident != tree->kind) {
            err_prog(__FILE__, __LINE__, "Wrong record identifier (%d)", e.ident);
            bt::set_broken("a record of another kind met during a rollback");
            return -1;
        }
        if (bt::rollback_one(&e, tree) != 0) {
            bt::set_broken("a record could not be undone");
            return -1;
        }
    }
    if (error) {
        bt::set_broken("the log could not be read back");
        return -1;
    }
    if (log_set_state(tree->log, LOG_OPEN) != 0) {
        bt::set_broken("the log could not be cut back");
        return -1;
    }
    return 0;
}
