// The table of server operations that the protocol handlers call to do a
// client's work. Slot order is fixed. Slots that work on one item of a get,
// stat or put take the task last; the others take it first. Results: 0 (or a
// byte count) on success, -1 on failure, reported at its source.
#pragma once

#include <cstdint>

struct task_record;

// Senders the administrative walks call once per record; a negative result
// ends the walk (the walk then fails).
using srv_elem_sender = int (*)(void* value, const char* element, const char* directory, const char* archive);
using srv_task_sender = int (*)(void* value, int32_t task_id, int32_t task_state, int32_t trans_state,
                                uint32_t elapsed, const char* host, const char* system, const char* user,
                                int32_t pid);
using srv_ver_sender = int (*)(void* value, const char* content, const char* directory, const char* archive,
                               uint32_t flags, int32_t offset, int32_t size, int32_t compressed, uint32_t time);

struct srv_operations {
    int (*admin_proc)(task_record* task, int operation, const char* text);                          // 0
    int (*admin_elem_proc)(task_record* task, srv_elem_sender sender, void* value);                 // 1
    int (*admin_resource_proc)(task_record* task, int32_t* shm_total, int32_t* shm_free, int32_t* data_total,
                               int32_t* data_free, int32_t* files_total, int32_t* files_free);      // 2
    int (*admin_task_proc)(task_record* task, srv_task_sender sender, void* value);                 // 3
    int (*admin_ver_proc)(task_record* task, srv_ver_sender sender, void* value);                   // 4
    int (*context_proc)(task_record* task, const char* host, const char* system, const char* user, int32_t pid,
                        uint32_t admin);                                                            // 5
    int (*del)(task_record* task, int count, char** names);                                         // 6
    int (*get)(task_record* task, int count, char** names);                                         // 7
    int (*put)(task_record* task, int count, char** names);                                         // 8
    int (*stat)(task_record* task, int count, char** names);                                        // 9
    int (*state)(task_record* task, int* stop_requested, int* locked);                              // 10
    int (*status_proc)(task_record* task, int client_status);                                       // 11
    int (*put_clean)(task_record* task, int current_item, int in_item);                             // 12
    int (*transaction)(task_record* task, int operation, const char* name);                         // 13
    int (*read_open)(int item, char** element, int* binary, int32_t* size, uint32_t* time,
                     task_record* task);                                                            // 14
    int (*read_close)(int item, task_record* task);                                                 // 15
    // Bytes read into *buffer (at most `wanted`), or -1; *last is set on the final read.
    int (*read_oper)(int item, char** buffer, int wanted, int* last, task_record* task);            // 16
    void (*write_null)(int item, task_record* task);                                                // 17
    int (*write_open)(int item, const char* element, int binary, int32_t size, uint32_t time,
                      task_record* task);                                                           // 18
    int (*write_close)(int item, task_record* task);                                                // 19
    // The plain size, or -1.
    int (*write_oper)(int item, const char* bytes, int32_t plain_size, int32_t length, task_record* task);  // 20
    int (*ver_stat)(int item, char** element, int* binary, int32_t* size, uint32_t* time,
                    task_record* task);                                                             // 21
    // The content ident the last failed put (or its status) was refused for
    // because the store holds it, sent back as the failed status's text; null
    // when the failure had another cause.
    const char* (*put_refusal)(task_record* task);                                                  // 22
};
