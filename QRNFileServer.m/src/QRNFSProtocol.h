// The server's side of the client protocol: one state machine per
// connection, run by the connection's client task. The handlers answer the
// client's version messages by calling the server operations and end every
// request with a status.
#pragma once

#include <atomic>
#include <cstdint>

#include "FairShare.h"
#include "PeerIo.h"

struct msg_connection;
struct srv_operations;
struct task_record;

inline constexpr int PROTO_VERSION = 6;
// Names one request may carry (the clients send at most 256).
inline constexpr int PROTO_NAMES_MAX = 4096;
// Largest item size a client may announce or a data block stand for.
inline constexpr int64_t PROTO_SIZE_MAX = 0x7FFFFE00;
// Bytes per data block of a get.
inline constexpr int PROTO_READ_BLOCK = 32768;
// Bytes read at a time from the version during a get: the data blocks of
// one such read go to the client in one write.
inline constexpr int PROTO_READ_AHEAD = 8 * PROTO_READ_BLOCK;
// Messages in a row that no handler takes (dropped without a reply) after
// which the connection is closed.
inline constexpr int PROTO_DROPPED_MAX = 64;
// Default wait for the client's next message, in milliseconds.
inline constexpr int PROTO_IDLE_MS = 300 * 1000;
// Default time one message may take to arrive whole, from its first byte.
inline constexpr int PROTO_MESSAGE_MS = 30 * 1000;

// States of a connection.
enum : int {
    PROTO_WAIT = 0,          // waiting for a request
    PROTO_END = 1,           // the receive loop stops
    PROTO_ADMIN = 2,         // administration request running
    PROTO_ADMIN_DONE = 3,    // answered, waiting for the client's status
    PROTO_CONTEXT = 4,
    PROTO_DELETE = 5,
    PROTO_GET = 6,           // get streaming
    PROTO_GET_DONE = 8,      // answered, waiting for the client's status
    PROTO_PUT_HEADER = 10,   // put: waiting for an item header
    PROTO_PUT_DATA = 11,     // put: receiving an item's data blocks
    PROTO_PUT_FAILED = 12,   // put failed: ignoring headers and data until the client's status
    PROTO_STAT = 13,         // stat streaming
    PROTO_STAT_DONE = 14,    // answered, waiting for the client's status
    PROTO_TRANSACTION = 15,
};

struct proto_state {
    std::atomic<int> state{PROTO_WAIT};  // read by the task list of other clients
    int local_status = 0;                // 0, or the result of the last failed operation
    int client_status = 0;               // the client's last status, -1 after a fault or failed send
    msg_connection* connection = nullptr;
    const srv_operations* ops = nullptr;
    int expected_items = 0;              // of the current put
    int current_item = 0;
    task_record* task = nullptr;
    bool send_failed = false;            // a reply could not be sent: the connection ends
    bool put_open = false;               // a put batch is running (its records are held)
    bool item_open = false;              // an item of that batch has been opened and not closed
    int idle_ms = PROTO_IDLE_MS;         // longest wait for the client's next message
    int message_ms = PROTO_MESSAGE_MS;   // longest time from a message's first byte to its last
    bool large = false;                  // a large message or a get ran: memory is given back at the end
    int64_t dropped = 0;                 // messages dropped without a reply on this connection
    int dropped_in_row = 0;              // of them, since the last message a handler took
    base::ShareSlot slot;                // the connection's slot in the share of the client tasks
};

// Clears the state, keeps the table and task and accepts one connection.
int proto_begin(proto_state* state, int listener, const srv_operations* ops, task_record* task);
// Announces the protocol version and serves the client until the state ends
// or the client goes. 0 when both statuses are 0 at the end, else -1.
int proto_run(proto_state* state);
// Drops a put batch still running, then closes the connection.
int proto_end(proto_state* state);
// The task-state code that the task list reports for a connection state.
int proto_task_state(const proto_state* state);
