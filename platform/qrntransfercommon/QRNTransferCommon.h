// qrntransfercommon: what the transfer manager and its clients share below the
// message format: one message on a socket (header text, a zero byte, then the
// payload), whole-file operations, and the last error message of the calling
// thread.
//
// Wire framing: a message is its header text of exactly the length the caller
// names (146 or 149 bytes), one zero byte, then as many payload bytes as the
// header's second field (the payload size, at most 12 digits) says. Nothing
// else travels on the connection.
//
// Every wait on the peer is bounded by the calling thread's input/output
// time-out (qrn_set_io_timeout): a receive gives up when no byte of a message
// comes within it, or when the message (header and payload) is not whole
// within it of its first byte; a send gives up when the message is not taken
// whole within it. A thread that must never wait on a peer (a server's loop)
// sets a send queue instead: what a socket does not take at once is queued
// there for the loop to send when the peer is ready.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Largest payload get_msg accepts (64 MiB); a header announcing more makes the
// message no message, before anything is allocated for it.
inline constexpr uint64_t QRN_MSG_MAX_PAYLOAD = 64ull * 1024 * 1024;

// The calling thread's time-out for every wait of send_msg and get_msg, in
// milliseconds (default 300000). 0 or less: wait without limit.
void qrn_set_io_timeout(int milliseconds);
int qrn_io_timeout();

// Sends header text, one zero byte and the payload, looping on partial writes
// (never raising SIGPIPE). 0 when everything was sent, -1 otherwise (errno
// tells why: ETIMEDOUT when the peer took nothing within the time-out).
int send_msg(int sock, std::string_view header, const void* payload, uint64_t size);

// Where send_msg on the calling thread leaves what a socket does not take at
// once. Bytes already queued for a socket go out before anything sent later.
class QRNSendQueue {
public:
    virtual ~QRNSendQueue() = default;
    // true while bytes are queued for `sock`.
    virtual bool queued(int sock) = 0;
    // Queues bytes for `sock`; false when the queue does not serve that
    // socket (send_msg then waits for the peer as usual).
    virtual bool queue(int sock, std::string_view bytes) = 0;
};
// Sets (or clears, with nullptr) the calling thread's send queue.
void qrn_set_send_queue(QRNSendQueue* queue);

// Makes the socket's close reset the connection, dropping what the peer has
// not taken (for a peer cut off at a send deadline). errno is kept.
void qrn_reset_on_close(int sock);

// The payload size that a received header text announces (the first
// `header_len` bytes of `frame`, then its zero byte). Nothing when the header
// is malformed or the size passes QRN_MSG_MAX_PAYLOAD (the last error message
// says which). For loops that read messages piece by piece.
std::optional<uint64_t> qrn_frame_payload_size(std::string_view frame, size_t header_len);

// Why the last get_msg of the calling thread returned nothing.
enum class MsgFailure {
    none,
    closed,     // the peer closed the connection, or it broke
    timed_out,  // the time-out passed
    malformed,  // no zero byte after the header, a size that does not parse or
                // passes QRN_MSG_MAX_PAYLOAD (the last error message says which)
    no_memory,  // the payload could not be allocated
};

// Reads one message: the header text of `header_len` bytes, and, from offset
// header_len + 1, the payload. Nothing on a closed or broken connection, on a
// time-out or on a malformed frame (see get_msg_failure).
std::optional<std::string> get_msg(int sock, size_t header_len);
// The same with the payload in a buffer of its own: `head` receives the header
// text and its zero byte, `payload` the payload (so that a large one is never
// copied to take it apart from its header). false where get_msg gives nothing.
bool get_msg_parts(int sock, size_t header_len, std::string& head, std::string& payload);
MsgFailure get_msg_failure();

// The Windows Sockets code of the current error (errno): 10004 for an
// interrupted call, 10060 for a time-out, 10054 for a reset connection.
int get_socket_error();

// The calling thread's last error message: `format` with each "%s" replaced by
// the next of the texts (a missing or null text as an empty one) and "%%" by
// "%"; any other character is copied as it is.
void store_last_error_message(const char* format, const char* a1 = nullptr, const char* a2 = nullptr,
                              const char* a3 = nullptr, const char* a4 = nullptr, const char* a5 = nullptr);
const std::string& get_last_error_message();

// Whole-file and handle operations. Handles are descriptors, close-on-exec.
// The binary flag changes nothing on Linux (there is no text mode). Each
// failure stores a last error message naming the path and the system's reason.

// The whole contents of a regular file (possibly empty); nothing when it
// cannot be opened or read, or is not a regular file.
std::optional<std::string> get_file_contents(const char* path);

// Creates or truncates a regular file for writing. Only the permission bits of
// `mode` are kept (setuid, setgid and sticky are dropped), then the umask
// applies. A symbolic link, device or FIFO is refused. -1 on failure.
int create_file(const char* path, int mode, int binary);
// Opens a regular file for reading; -1 on failure.
int open_file(const char* path, int binary);
// Opens a regular file for appending, creating it with `mode` (permission bits
// only, less the umask) when it is missing; a link, device or FIFO is refused.
// append_file (path, 493, 0) creates with 0755.
int append_file(const char* path, int mode, int binary);
// Reads up to `size` bytes, fewer only at the end of the file: the count read
// (0 at the end), or -1.
int64_t read_file(int fd, void* buffer, uint64_t size);
// Writes all `size` bytes: 0, or -1.
int write_file(int fd, const void* buffer, uint64_t size);
// 0, or -1 (the descriptor is gone either way).
int close_file(int fd);
// Sets the file's modification time (and access time) to `time`, seconds since
// 1970: 0, or -1.
int set_last_mod_date_file(int fd, int64_t time);
