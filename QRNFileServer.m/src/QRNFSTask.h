// Tasks and locks of the file server.
//
// Every client connection and every daemon runs as a task: one thread and one
// task_record. At most TASK_MAX tasks hold a record, allocated with the
// reserve below as one block in the shared region at task_table_start. The table is guarded by a lock of its
// own: the main thread creates, runs and reaps tasks while client threads
// change their context and saving state and the daemons read the counts.
//
// Two locks serialise the store: the data lock (a semaphore of one, released
// by whichever thread ends the hold, which the server lock relies on) and the
// server lock an administrator takes to freeze the store. No thread is ever
// killed: aborting the clients shuts their connections down, so that each
// client task ends by itself.
#pragma once

#include <memory>

#include <cstdint>
#include <vector>

#include "QRNFCSIdent.h"

namespace win {
struct HandleObject;
}
struct log_desc;
struct proto_state;
struct ver_record;
struct arch_desc;
struct task_record;

inline constexpr int TASK_MAX = 200;
// Records beyond TASK_MAX for client tasks whose connection was shut down to
// give its slot to another (task_shutdown_slot) and that have not ended yet:
// a newcomer takes its record at once instead of waiting for the task it
// displaced to finish closing. While every record is taken a newcomer waits.
inline constexpr int TASK_ENDING_MAX = 100;

// States of a task record.
enum : int {
    TASK_CREATED = 0,
    TASK_RUNNING = 1,
    TASK_FAILED = 2,  // its thread could not be created
};

// Flags of task_count.
enum : int {
    TASK_COUNT_NO_DAEMONS = 1,
    TASK_COUNT_NO_SAVING = 2,
};

using task_function = int (*)(task_record* task);
using task_end_function = int (*)(task_record* task, void* argument);

// What a client task works on (filled by the server operations).
struct uncomp_ctx;

struct task_client_area {
    ver_record* read_version = nullptr;   // version being read
    char** names = nullptr;               // names of the current get or stat
    int name_count = 0;
    arch_desc* read_archive = nullptr;    // archive open for reading
    char* read_buffer = nullptr;
    int64_t read_buffer_size = 0;
    // The check of the stream being served: its bytes decoded as they go out.
    struct ReadCheckFree {
        void operator()(uncomp_ctx* ctx) const;
    };
    std::unique_ptr<uncomp_ctx, ReadCheckFree> read_check;
    int64_t read_check_bytes = 0;         // plain bytes it gave so far
    int put_count = 0;                    // count of the current put
    int64_t item_bytes = 0;               // plain bytes of the item being written
    int64_t item_compressed = 0;          // its compressed bytes
    std::vector<char> staged;             // its data not yet written to the archive (a batch of blocks)
    ver_record** put_versions = nullptr;  // version records of the put
    arch_desc* write_archive = nullptr;   // archive open for writing
    // The content ident a put was refused for because the store holds it
    // already (empty: none); the put's failed status names it.
    char refused[IDENT_SIZE] = "";
};

struct task_record {
    task_record* next = nullptr;  // live or free list
    int64_t thread_id = -1;       // -1 until the thread exists
    win::HandleObject* thread_handle = nullptr;
    int data_lock = 0;            // this task holds the data lock
    int daemon = 0;               // writer, classifier, cleaner
    int saving = 0;               // inside an administrative save
    int state = TASK_CREATED;
    log_desc* trans_log = nullptr;  // open transaction, none outside one
    task_end_function end_function = nullptr;
    int64_t start_time = 0;       // seconds, when the thread started
    task_client_area client;
    proto_state* proto = nullptr; // protocol state of the connection
    int socket = -1;              // the client's connection (shut down on an abort)
    uint64_t slot = 0;            // the connection's slot in the share of the client tasks; 0: none
    int ending = 0;               // its connection was shut down for another's slot: it counts in the reserve
    char* host = nullptr;         // context texts, in the shared region
    char* os = nullptr;
    char* user = nullptr;
    int pid = -1;
};

int task_table_start();
void task_table_stop();

// Takes a record: none (message FULLPATH_INCOMPLETE) when TASK_MAX tasks that
// are not ending hold one, or every record of the reserve is taken too.
task_record* task_create(int daemon, task_end_function end_function);
// Whether task_create would find a record now.
bool task_record_free();
int task_run(task_record* task, task_function function);
int task_remove(task_record* task);
int task_dead_process(void* argument);

int task_count(int flags);
int task_changes();
task_record* task_find(int64_t thread_id);
int task_apply(int (*function)(task_record* task, void* argument), void* argument);
int task_set_context(task_record* task, const char* host, const char* os, const char* user, int pid);
// The connection that task_abort_all_clients shuts down (-1: none).
void task_set_socket(task_record* task, int socket);
// The slot the client's connection holds in the share of the client tasks
// (0: none).
void task_set_slot(task_record* task, uint64_t slot);
// Shuts down the connection of the client task holding `slot`, so that its
// next read or write fails and the task ends by itself, its record counted
// in the reserve until then; false when no live task holds that slot with its
// connection open.
bool task_shutdown_slot(uint64_t slot);
void task_save_begin(task_record* task);
void task_save_end(task_record* task);

void task_set_stop();
int task_stopping();
int task_locked();
void task_abort_all_clients();
[[noreturn]] void task_abort_all();

// The calling thread's id, as task records hold it.
int64_t task_current_thread_id();

void data_begin(task_record* task);
void data_end(task_record* task);
void server_lock();
void server_unlock();
