// The version message set: message type 0 of the base library's message
// passing, set version 9, subtypes 0-12.
//
// On the wire (base-library codecs): version (int, 9), subtype (int), then
// the subtype's fields in the order of the structs below. A received message
// is one mem_alloc block: the record, for a request the array of name
// pointers (count entries and a null one), then its strings and bytes; it is
// freed whole with mem_free.
//
// The reader refuses what a peer cannot mean: strings longer than
// VM_STRING_MAX (an administration text: VM_TEXT_MAX) or holding a zero
// byte, a request count larger
// than the frame can hold names for, a data block whose bytes are not all in
// the frame. A count below 1 gives a names array holding only the null entry.
#pragma once

#include <cstddef>
#include <cstdint>

struct msg_stream;

inline constexpr int32_t VM_MESSAGE_TYPE = 0;
inline constexpr int32_t VM_SET_VERSION = 9;
inline constexpr int VM_SUBTYPE_COUNT = 13;
// Longest string field, and longest administration text (a save-file path).
inline constexpr int32_t VM_STRING_MAX = 255;
inline constexpr int32_t VM_TEXT_MAX = 1023;

enum : int32_t {
    VM_ADMIN = 0,
    VM_CONTEXT = 1,
    VM_DATA = 2,
    VM_ELEMENT = 3,
    VM_HEADER = 4,
    VM_VERSION = 5,
    VM_REQUEST = 6,
    VM_RESOURCES = 7,
    VM_STATE = 8,
    VM_STATUS = 9,
    VM_TASK = 10,
    VM_TRANSACTION = 11,
    VM_VERSION_RECORD = 12,
};

// Kinds of a request.
enum : int32_t { VM_REQ_DELETE = 0, VM_REQ_GET = 1, VM_REQ_PUT = 2, VM_REQ_STAT = 3 };

struct vm_admin {
    int32_t operation;
    const char* text;
};
struct vm_context {
    const char* host;
    const char* system;
    const char* user;
    int32_t pid;
    uint32_t admin;  // administrative flag
};
struct vm_data {
    int32_t size;    // plain bytes the block stands for (the server sends 0)
    int32_t length;  // stream bytes carried
    uint32_t last;   // 1 on the final block of an item
    const char* bytes;
};
struct vm_element {
    const char* element;
    const char* directory;
    const char* archive;
};
struct vm_header {
    const char* content;
    const char* element;
    uint32_t binary;
    uint32_t size;
    uint32_t time;
};
struct vm_version {
    int32_t version;
};
struct vm_request {
    int32_t kind;
    int32_t count;
    char** names;  // count entries and a null one (only the null one when count < 1)
};
struct vm_resources {
    int32_t shm_total, shm_free;      // KB
    int32_t data_total, data_free;    // KB, disk of the data directory
    int32_t files_total, files_free;  // KB, disk of the files directory
};
struct vm_state {
    uint32_t stopping;
    uint32_t locked;
};
struct vm_status {
    int32_t status;
    const char* text;
};
struct vm_task {
    int32_t task_id;
    int32_t task_state;
    int32_t trans_state;
    uint32_t elapsed;
    const char* host;
    const char* system;
    const char* user;
    int32_t pid;
};
struct vm_transaction {
    int32_t operation;  // 0 begin, 1 commit 1, 2 commit 2, 3 rollback
    const char* name;
};
struct vm_version_record {
    const char* content;
    const char* directory;
    const char* archive;
    uint32_t flags;
    int32_t offset;
    int32_t size;
    int32_t compressed;
    uint32_t time;
};

struct vm_message {
    int32_t type = VM_MESSAGE_TYPE;  // first word: the base library's message type
    int32_t reserved = 0;
    int32_t subtype = 0;
    union {
        vm_admin admin;
        vm_context context;
        vm_data data;
        vm_element element;
        vm_header header;
        vm_version version;
        vm_request request;
        vm_resources resources;
        vm_state state;
        vm_status status;
        vm_task task;
        vm_transaction transaction;
        vm_version_record version_record;
    };
    vm_message() : resources{} {}
};

// The frame bytes that come before a data message's bytes: the length word,
// the message type, the set version, the subtype, then size, length and last,
// as vm_output writes them. With the `length` bytes after them they are the
// frame of that data message (a message written in place, without copying
// its bytes into a frame of its own). `length` is 0 to VM_DATA_LENGTH_MAX.
inline constexpr size_t VM_DATA_HEAD = 28;
inline constexpr int32_t VM_DATA_LENGTH_MAX = static_cast<int32_t>((1u << 20) - (VM_DATA_HEAD - 4));
void vm_data_head(unsigned char* head, int32_t size, int32_t length, uint32_t last);

// msg_register (0, vm_input, vm_output).
int vm_register();
void* vm_input(int32_t area_size, msg_stream* stream);
int vm_output(const void* message, msg_stream* stream);

// Messages of the catalogue QRNFCS.
enum : int { FCS_VERSION = 0 };
void fcs_error(const char* file, int line, int number);
