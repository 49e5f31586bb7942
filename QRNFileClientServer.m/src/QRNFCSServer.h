// The version-message server: the listener, the connections of the clients,
// the dispatch of received version messages to the protocol handlers, and the
// messages the server sends.
#pragma once

#include <cstdint>

#include "QRNFCSMessage.h"

struct msg_connection;

// The ten protocol handlers, in this order. `user` is the value given to
// msg_recv (the connection's protocol state). Strings and names live in the
// message and are valid only during the call.
struct vm_handlers {
    void (*admin)(void* user, int32_t operation, const char* text);
    void (*context)(void* user, const char* host, const char* system, const char* user_name, int32_t pid,
                    uint32_t admin);
    void (*data)(void* user, int32_t size, int32_t length, uint32_t last, const char* bytes);
    void (*del)(void* user, int32_t count, char** names);
    void (*get)(void* user, int32_t count, char** names);
    void (*header)(void* user, const char* content, const char* element, uint32_t binary, uint32_t size,
                   uint32_t time);
    void (*put)(void* user, int32_t count, char** names);
    void (*stat)(void* user, int32_t count, char** names);
    void (*status)(void* user, int32_t status, const char* text);
    void (*transaction)(void* user, int32_t operation, const char* name);
};

// Starts the listener on *port (0: any; the port taken is written back) and
// `address` (null or empty: every address), then registers the version
// message codec. Returns the listening socket, or -1.
int vm_server_start(int* port, const char* address = nullptr);
void vm_server_stop(int listener);
// Installs the handlers as the one dispatch table of the process and accepts
// one connection; null when none is accepted.
msg_connection* vm_server_open(int listener, const vm_handlers* handlers);
void vm_server_close(msg_connection* connection);

// Sends on the connections vm_server_open accepted are bounded: each message
// is written whole within this many milliseconds (30000 unless set), else the
// send fails as a timed-out send and the caller closes the connection. A
// client that stops reading holds its connection that long at most.
inline constexpr int VM_SEND_TIMEOUT_MS = 30000;
void vm_set_send_timeout_ms(int ms);

// Reads one message of a server connection whole within `request_ms`
// milliseconds counted from its first byte (not a wait that starts again at
// each byte) and dispatches it with `user`; the caller has waited for the
// first byte, or vm_server_buffered said that bytes are there. Results as
// msg_recv (> 0 dispatched, 0 the peer closed between messages, -1 failed
// and reported), and VM_RECV_TIMED_OUT (nothing reported) when the message
// was not whole in time.
// A connection that vm_server_open accepted receives in large blocks: what
// follows the message in the socket, up to 256 KiB, is kept for the next
// calls (and given back once the stream of larger messages ends). The
// socket then no longer shows those bytes to poll: a caller that waits for
// the next message asks vm_server_buffered first.
inline constexpr int VM_RECV_TIMED_OUT = -2;
int vm_server_recv(msg_connection* connection, void* user, int request_ms);
// Whether bytes of the next message have been received already.
bool vm_server_buffered(const msg_connection* connection);
// Where the receive of a server connection stands, for the one that shares
// the connections out: the first byte of a message has arrived (begun), the
// message is whole and goes to its handler (whole), the handler has returned
// (handled). Called, when set, with the `user` given to vm_server_recv; set
// for the whole process, null: none.
enum class vm_receive_step { begun, whole, handled };
using vm_receive_observer = void (*)(void* user, vm_receive_step step);
void vm_set_receive_observer(vm_receive_observer observer);
// Called, when set, for every received message that no handler takes (an
// unknown request kind, a subtype only the server sends) in place of the
// program error that reports it; the message is dropped either way. Set
// with the handlers, for the whole process; null: report each one.
using vm_drop_handler = void (*)(void* user, int32_t subtype, int32_t kind);
void vm_set_drop_handler(vm_drop_handler handler);
// The dispatch of one received message (frees it).
void vm_dispatch(void* message, void* user);

// Send operations: one message each; the result of msg_send (< 0 failed).
int vm_send_data(msg_connection* c, int32_t size, int32_t length, uint32_t last, const char* bytes);
// Several data messages, in order, in one gathered write: the same frames as
// vm_send_data of each block. On a connection vm_server_open accepted each
// message is bounded as a message sent alone: written whole within the send
// time-out, counted from the end of the message before it.
int vm_send_data_blocks(msg_connection* c, const vm_data* blocks, int count);
int vm_send_element(msg_connection* c, const char* element, const char* directory, const char* archive);
int vm_send_header(msg_connection* c, const char* content, const char* element, uint32_t binary, uint32_t size,
                   uint32_t time);
int vm_send_version(msg_connection* c, int32_t version);
int vm_send_resources(msg_connection* c, int32_t shm_total, int32_t shm_free, int32_t data_total,
                      int32_t data_free, int32_t files_total, int32_t files_free);
int vm_send_state(msg_connection* c, uint32_t stopping, uint32_t locked);
int vm_send_status(msg_connection* c, int32_t status, const char* text);
int vm_send_task(msg_connection* c, int32_t task_id, int32_t task_state, int32_t trans_state, uint32_t elapsed,
                 const char* host, const char* system, const char* user, int32_t pid);
int vm_send_version_record(msg_connection* c, const char* content, const char* directory, const char* archive,
                           uint32_t flags, int32_t offset, int32_t size, int32_t compressed, uint32_t time);
