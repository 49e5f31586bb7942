// Message passing of the file-server family: TCP listeners and connections
// that carry typed messages, and the field codecs their readers and writers use.
//
// Wire form of one message (a frame):
//   u32  length of what follows (at least 4, at most MSG_FRAME_MAX)
//   i32  message type
//   ...  the fields, as the type's writer put them
// Every integer is 4 bytes, most significant byte first. A string is an i32
// byte count followed by that many bytes (no terminator on the wire); a text
// is exactly the number of bytes that an earlier field of the message gives.
//
// Receiving reads one frame whole into memory (never more than its announced
// length, itself capped) and decodes it through a bounded cursor: a field
// that runs past the frame, a negative length, bytes left over after the
// reader is done, an unknown type or an oversized frame make msg_recv fail.
// End of file at a frame boundary means the peer has gone.
//
// Functions return 0 (or a count, a handle) on success and a negative value
// on failure, which they have reported through the error record.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest frame accepted or sent (the length field's value).
constexpr uint32_t MSG_FRAME_MAX = 1u << 20;
// Message types that may be registered: 0 to MSG_TYPE_COUNT - 1.
constexpr int MSG_TYPE_COUNT = 16;

// A stream is what a reader reads its fields from or a writer writes them to.
struct msg_stream;

// Reader of one message type: given the size of the string area to allocate
// beside the record, it reads the fields and returns one block from
// mem_alloc (record and strings together), or null when the message cannot
// be read. Strings and texts copied with msg_string_get / msg_text_get into
// one area of that size never exceed it (the stream checks it).
using msg_reader = void* (*)(int32_t area_size, msg_stream* stream);
// Writer of one message type: writes the fields of the message (not its type).
using msg_writer = int (*)(const void* message, msg_stream* stream);
// Receives each decoded message with the user value given to msg_recv; it owns
// the message and frees it with mem_free.
using msg_dispatch = void (*)(void* message, void* user);

// One connection. Its first word is its socket (for select).
struct msg_connection {
    int sock;
    msg_dispatch dispatch;
    char peer[80];  // "address:port" of the other end, for messages
    // The first bytes of the next frame's length word, when msg_recv took
    // them in with the frame before (never a whole frame: the socket stays
    // readable while a frame is to be had).
    uint8_t next_head[4];
    uint32_t next_have;
};

// Bracket every use of the network (calls may nest).
int net_start();
void net_stop();

// Waits until a socket can be read: 1 readable, 0 time-out, -1 failed (the
// socket error is set; nothing is reported, since an interrupted wait is no
// failure to the caller).
int net_wait_readable(int sock, int timeout_seconds);

// Starts a listener on `*port` (0: any free port; the port taken is written
// back) and `address` (null or empty: every IPv4 address; else a numeric
// address or a host name). Returns the listening socket, or -1.
int msg_srv_start(int* port, const char* address = nullptr);
void msg_srv_stop(int listener);
// Accepts one connection on a listener; null on failure.
msg_connection* msg_srv_open(int listener, msg_dispatch dispatch);
void msg_srv_close(msg_connection* connection);

// Connects to a server; null when no connection is made. With a time-out
// (milliseconds, -1: none) a connection not made within it fails with the
// socket error of a timed-out connection (10060).
msg_connection* msg_clnt_start(const char* host, int port, msg_dispatch dispatch, int connect_timeout_ms = -1);
void msg_clnt_stop(msg_connection* connection);

// Wraps a connected socket (which the connection then owns and closes).
msg_connection* msg_connection_adopt(int sock, msg_dispatch dispatch, const char* peer);

// Registers (or replaces) the reader and writer of a message type.
int msg_register(int type, msg_reader reader, msg_writer writer);

// Sends one message; its first field (an int32_t) is its type, whose writer
// encodes it. `wait` is 1 (the whole frame is written before the return).
int msg_send(const void* message, msg_connection* connection, int wait = 1);
// Reads one message and hands it to the connection's dispatch with `user`.
// < 0 failure, 0 the peer closed the connection, > 0 one message dispatched.
int msg_recv(msg_connection* connection, void* user, int wait = 1);

// Field codecs. All return 0, or a negative value on failure.
int msg_int_put(int32_t value, msg_stream* stream);
int msg_unsigned_put(uint32_t value, msg_stream* stream);
int msg_string_put(const char* value, msg_stream* stream);  // null sends ""
int msg_text_put(const void* bytes, int32_t length, msg_stream* stream);
int msg_int_get(msg_stream* stream, int32_t* value);
int msg_unsigned_get(msg_stream* stream, uint32_t* value);
// Copies the string, terminated, to *cursor; *field points at it and
// *cursor moves past it.
int msg_string_get(msg_stream* stream, char** cursor, char** field);
// Copies `length` bytes to *cursor (no terminator added); *field points at
// them and *cursor moves past them.
int msg_text_get(msg_stream* stream, int32_t length, char** cursor, char** field);

// Encoding and decoding without a socket (the message layer's tests, tools
// that keep messages in files): the frame of a message, and the decoding of a
// frame into a message (null and a report when it is not valid).
int msg_encode(const void* message, unsigned char** frame, size_t* frame_size);  // frame from mem_alloc
void* msg_decode(const unsigned char* frame, size_t frame_size, const char* peer);
