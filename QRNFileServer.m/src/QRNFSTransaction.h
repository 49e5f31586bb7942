// Client transactions. A transaction is one named log of log type 3 in the
// log file, named by the client. Puts and deletes change the tables at once
// and append to the transaction's log undo records (replayed newest first by
// a rollback) and validation records (replayed in order by commit 2).
//
// Log states: 0 begun, 1 commit 1 done, 2 commit 2 under way, 3 rollback
// under way. A transaction left in state 0 or 3 is rolled back, one left in
// state 1 or 2 is validated: when its client goes (trans_finish) and at start.
// A failed replay leaves the log; the next attempt replays it from its start.
//
// Log record (64 bytes, record ident 0, integers little-endian):
//    0  operation: 0 version inserted by a put, 1 new archive of a put,
//       2 version deleted
//    4  content identifier (20 characters and a zero byte), 3 zero bytes
//   28  storage directory (7, zero-terminated)   35  archive name (9)
//   44  flags   48  data offset   52  size   56  compressed size   60  time
#pragma once

#include <cstdint>

struct log_desc;
struct task_record;
struct ver_record;

inline constexpr int TRANS_LOG_TYPE = 3;
inline constexpr int TRANS_RECORD_SIZE = 64;

enum : int32_t {
    TRANS_OP_PUT_VERSION = 0,
    TRANS_OP_PUT_ARCHIVE = 1,
    TRANS_OP_DELETE = 2,
};

// Operations of srv_transaction.
enum : int {
    TRANS_BEGIN = 0,
    TRANS_COMMIT1 = 1,
    TRANS_COMMIT2 = 2,
    TRANS_ROLLBACK = 3,
};

void trans_encode(int32_t operation, const ver_record* version, uint8_t out[TRANS_RECORD_SIZE]);
void trans_decode(const uint8_t in[TRANS_RECORD_SIZE], int32_t* operation, ver_record* version);
// Appends one record (LOG_DATA for undo, LOG_VALIDATION) to the task's
// transaction log; nothing without a transaction.
int trans_log_add(log_desc* log, int type, int32_t operation, const ver_record* version);

// Whether a client's name may name a transaction log: 1 to 23 characters, no
// control bytes, none of the log names the server uses itself. Reports the
// refusal.
bool trans_name_valid(const char* name);

int srv_transaction(task_record* task, int operation, const char* name);
// Replays the validation records (deleted versions are marked in their
// archives) / the undo records. Called under the data lock.
int trans_valid(log_desc* log);
int trans_rollback(log_desc* log);
// Finishes whatever state a transaction is in, then deletes its log. The
// task may be null (recovery). On failure the log stays.
int trans_finish(task_record* task, log_desc* log);
// Finishes every transaction log (type 3) left in the log file.
int srv_recover_transactions();
