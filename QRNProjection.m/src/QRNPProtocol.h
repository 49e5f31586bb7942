// The client end of the file-server protocol: connections to a file server
// and one request at a time on each (delete, get, put, stat, transaction,
// administration). Replies are handled by a small state machine per
// connection; every request waits until its exchange is over.
//
// Put data is read through the caller's callbacks in pieces of 32768 bytes,
// compressed into the store's stream format and checked block by block by a
// second decompressor before it is sent; get data is decompressed into the
// caller's callbacks. No item is ever held whole in memory.
//
// Functions return 0 on success and -1 on failure, which they have reported
// through the error record (program errors, or projection errors of the
// catalogue QRNPROJ through pe_error).
#pragma once

#include <cstdint>
#include <string>

struct msg_connection;

inline constexpr int PROTO_CLIENT_VERSION = 6;
// Default waits of a client, in seconds: for a connection to be made
// (QRN_CONNECT_TIMEOUT), for each reply (QRN_REPLY_TIMEOUT), and for the
// answer to a save, which the server sends once the save is done
// (QRN_FS_SAVE_TIMEOUT; a save waits the longer of it and the reply wait).
inline constexpr int PROTO_CONNECT_TIMEOUT = 30;
inline constexpr int PROTO_REPLY_TIMEOUT = 300;
inline constexpr int PROTO_SAVE_TIMEOUT = 3600;
// Plain bytes read from a put-read callback at once.
inline constexpr int PROTO_PUT_PIECE = 32768;
// Largest item a put sends: the store's archives and the size fields of the
// messages hold no more.
inline constexpr int64_t PROTO_ITEM_SIZE_MAX = 0x7FFFFE00;

// The callbacks a caller hands over with a request. Any slot may be empty.
// A negative result is a failure. `item` is the item's value in the batch,
// `user` the request's user value.
struct ProjectionOps {
    // Put: says whether the item exists and gives its header fields; the
    // element ident (20 characters) stays valid until put_close.
    int (*put_open)(int item, void* user, int* present, const char** element, int* binary, int64_t* size,
                    uint32_t* time);
    int (*put_close)(int item, void* user);  // result ignored
    // Fills up to `wanted` bytes; returns the bytes given (and sets *read).
    int (*put_read)(int item, void* user, char* buffer, int32_t wanted, int32_t* read);
    // Get.
    int (*get_open)(int item, void* user, int binary, uint32_t size, uint32_t time);
    int (*get_close)(int item, void* user, int abort);  // abort 1 when the item failed
    int (*get_write)(int item, void* user, const char* data, int32_t length);
    // Stat: called for each version that exists.
    int (*stat_record)(int item, void* user, int binary, int32_t size, uint32_t time);
    // Administration records.
    int (*state)(void* user, int stopping, int locked);
    int (*element_record)(void* user, const char* element, const char* directory, const char* archive);
    int (*resource)(void* user, int32_t shm_total, int32_t shm_free, int32_t tables_total, int32_t tables_free,
                    int32_t versions_total, int32_t versions_free);
    int (*task_record)(void* user, int32_t task_id, int32_t task_state, int32_t trans_state, uint32_t time,
                       const char* host, const char* system, const char* user_name, int32_t pid);
    int (*version_record)(void* user, const char* content, const char* directory, const char* archive,
                          int binary, int is_new, int32_t offset, int32_t size, int32_t compressed, uint32_t time);
};

// States of a connection.
enum : int {
    PC_IDLE = 0,
    PC_ADMIN = 1,          // receiving administration records
    PC_ADMIN_FAILED = 2,   // a record callback failed, status -1 sent
    PC_CONTEXT = 3,
    PC_DELETE = 4,
    PC_GET_HEADER = 5,     // get: waiting for the current item's header
    PC_GET_DATA = 6,       // get: receiving the current item's data
    PC_GET_DONE = 7,       // get: client status sent, waiting for the server's
    PC_VERSION = 8,        // waiting for the protocol version
    PC_PUT = 9,            // put: sending headers and data
    PC_PUT_DONE = 11,      // put: client status sent
    PC_STAT = 12,          // stat: receiving headers
    PC_STAT_FAILED = 13,   // a stat callback failed, status -1 sent
    PC_TRANSACTION = 14,
};

struct ProjectionConnection {
    msg_connection* handle = nullptr;
    const char* label = nullptr;   // the name shown in messages
    int state = PC_IDLE;
    int local_error = 0;           // -1 once the client failed the request
    int server_status = 0;         // the server's last status
    int item_count = 0;
    const int* item_values = nullptr;
    int position = 0;
    void* user = nullptr;
    const ProjectionOps* operations = nullptr;
    bool decoding = false;         // the decompressor runs for the current get item
    std::string address;           // "host:port", the label of a server named by the null ident
    std::string reason;            // the text of the server's last status (what it refused)
};

// Projection errors (catalogue QRNPROJ).
enum : int {
    PE_CHANGED = 0,
    PE_CLEAN_MISMATCH = 1,
    PE_CONTENTS_CMP = 2,
    PE_FORMAT_EXISTS = 3,
    PE_FULLPATH_BEGIN = 4,
    PE_FULLPATH_DOT = 5,
    PE_FULLPATH_INCOMPLETE = 6,
    PE_FULLPATH_WIN = 7,
    PE_GET_WRITE = 8,
    PE_INFO_READ = 9,
    PE_INFO_WRITE = 10,
    PE_INVAL_NAME = 11,
    PE_LAST_LINE = 12,
    PE_RECOVERY = 13,
    PE_RELPATH_OUT = 14,
    PE_RELPATH_WRONG = 15,
    PE_SERVER = 16,
    PE_SERVER_ERROR = 17,
    PE_SERVER_PROTO = 18,
    PE_TODOS = 19,
    PE_USERNAME = 20,
    PE_CLEAN_EXIST = 21,
};
void pe_error(const char* source, int line, int id, const char* text);
// Whether a request of this process failed because the server did not
// answer (or the connection was not made) in time.
bool proto_timed_out();

int proto_start(int value);
void proto_stop();

ProjectionConnection* proto_open(const char* host, int port, const char* label);
int proto_close(ProjectionConnection* connection);

int proto_delete(ProjectionConnection* c, int count, const char* const* names);
int proto_get(ProjectionConnection* c, int count, const char* const* names, const int* values,
              const ProjectionOps* operations, void* user);
int proto_put(ProjectionConnection* c, int count, const char* const* names, const int* values,
              const ProjectionOps* operations, void* user);
int proto_stat(ProjectionConnection* c, int count, const char* const* names, const int* values,
               const ProjectionOps* operations, void* user);
int proto_transaction(ProjectionConnection* c, int operation, const char* name);
int proto_admin(ProjectionConnection* c, int operation, const char* argument, const ProjectionOps* operations,
                void* user);
