/*
 * Carries messages over sockets and reads and writes files, keeping the reason for a failure per
 * thread. A message is a header text, a zero byte and a payload whose size is the second field of
 * the header. Sending waits under one deadline or, when the thread has a send queue, sends what
 * fits now and queues the rest. Receiving reads the header, takes the size from it and reads the
 * payload under the same deadline. Time-out, queue and last error belong to the calling thread, so
 * each thread has to set its own.
 */
#include "QRNTransferCommon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QRNError.h"

namespace {

using Clock = std::chrono::steady_clock;

// In milliseconds, so 300 seconds unless the thread sets another value; zero or less means no
// limit.
thread_local int io_timeout_ms = 300000;
thread_local MsgFailure last_failure = MsgFailure::none;
thread_local std::string last_error;
// Borrowed: nothing here frees it, so the queue must outlive its use by this thread. Null makes
// send_msg wait for the socket instead.
thread_local QRNSendQueue* send_queue = nullptr;

// Waits until `sock` is ready for `events` or `deadline` passes (none when
// unlimited). true when ready; false with errno set otherwise.
bool wait_ready(int sock, short events, std::optional<Clock::time_point> deadline) {
    // The time left is worked out anew on each pass, so a signal that interrupts poll does not
    // lengthen the wait.
    while (true) {
        int wait = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            wait = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{sock, events, 0};
        int n = ::poll(&p, 1, wait);
        // Errors and hang-ups also give a positive count. They pass as ready here, and the send or
        // recv that follows reports them.
        if (n > 0) return true;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

std::optional<Clock::time_point> deadline_from_now() {
    if (io_timeout_ms <= 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(io_timeout_ms);
}

// Sends what the socket takes without waiting: the count sent, or -1.
ssize_t send_now(int sock, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that could end
        // the process. MSG_DONTWAIT affects this call alone and leaves the descriptor's mode as it
        // is.
        ssize_t n = ::send(sock, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) errno = EPIPE;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// Sends all bytes before `deadline` (none: without limit). A peer that does
// not take them in time is cut off: the connection is reset when it is
// closed, rather than left holding what it did not read.
int send_all(int sock, const char* data, size_t size, std::optional<Clock::time_point> deadline) {
    while (size > 0) {
        const ssize_t n = send_now(sock, data, size);
        if (n < 0) return -1;
        data += n;
        size -= static_cast<size_t>(n);
        if (size > 0 && !wait_ready(sock, POLLOUT, deadline)) {
            if (errno == ETIMEDOUT) qrn_reset_on_close(sock);
            return -1;
        }
    }
    return 0;
}

// Reads exactly `size` bytes before `deadline` (none: without limit).
bool recv_all(int sock, char* data, size_t size, std::optional<Clock::time_point> deadline) {
    while (size > 0) {
        ssize_t n = ::recv(sock, data, size, MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        // As size is above zero here, 0 from recv means that the peer ended its side. recv sets no
        // errno then, so one is supplied for callers that look at it.
        if (n == 0) {
            last_failure = MsgFailure::closed;
            errno = ECONNRESET;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(sock, POLLIN, deadline)) {
                last_failure = errno == ETIMEDOUT ? MsgFailure::timed_out : MsgFailure::closed;
                return false;
            }
            continue;
        }
        last_failure = MsgFailure::closed;
        return false;
    }
    return true;
}

void append_text(std::string& out, const char* s) {
    if (s) out += s;
}


void store_errno(const char* what, const char* path) {
    // Saved first and put back last, because building the message may change errno and callers may
    // read it afterwards.
    const int err = errno;
    std::string why = std::strerror(err);
    store_last_error_message("%s %s: %s\n", what, path, why.c_str());
    errno = err;
}

// Opens `path` without blocking on a FIFO, refuses anything but a regular file
// and returns the descriptor in blocking mode.
int open_regular(const char* path, int flags, mode_t mode, const char* what) {
    if (!path) {
        errno = EINVAL;
        store_errno(what, "");
        return -1;
    }
    int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ELOOP) errno = EPERM;  // a symbolic link named itself
        store_errno(what, path);
        return -1;
    }
    struct stat st {};
    // The check is made on the descriptor, not the path, so it concerns the very file that was
    // opened even if the name is replaced meanwhile.
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        store_last_error_message("%s %s: not a regular file\n", what, path);
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

void qrn_set_io_timeout(int milliseconds) { io_timeout_ms = milliseconds; }
int qrn_io_timeout() { return io_timeout_ms; }

void qrn_set_send_queue(QRNSendQueue* queue) { send_queue = queue; }

// Linger switched on with a time of zero makes close drop unsent data and reset a TCP connection.
// errno is kept because send_all still has to report ETIMEDOUT.
void qrn_reset_on_close(int sock) {
    const int err = errno;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    errno = err;
}

// Returns 0 once the message is sent or handed to the queue, otherwise -1 with errno set. After -1
// part of the message may already be out, so the stream need not stand at a message boundary.
int send_msg(int sock, std::string_view header, const void* payload, uint64_t size) {
    if (size > 0 && !payload) {
        errno = EINVAL;
        return -1;
    }
    // Half of SIZE_MAX keeps the size within ssize_t, the type in which send_now returns its
    // count.
    if (size > SIZE_MAX / 2) {
        errno = EMSGSIZE;
        return -1;
    }
    // Header and its zero byte go out in one piece.
    std::string head(header);
    head.push_back('\0');
    const std::string_view body(static_cast<const char*>(payload), size > 0 ? static_cast<size_t>(size) : 0);
    if (QRNSendQueue* q = send_queue) {
        // Never wait: what the socket does not take now is queued, behind
        // whatever is queued already.
        try {
            size_t head_sent = 0, body_sent = 0;
            // Bytes sent directly would overtake those still queued for this socket, so in that
            // case both counts stay 0 and the whole message is queued.
            if (!q->queued(sock)) {
                const ssize_t n = send_now(sock, head.data(), head.size());
                if (n < 0) return -1;
                head_sent = static_cast<size_t>(n);
                // The body may start only when the head is out completely. If the socket takes 5
                // bytes of a 21-byte head, the other 16 are queued and then the entire body.
                if (head_sent == head.size() && !body.empty()) {
                    const ssize_t b = send_now(sock, body.data(), body.size());
                    if (b < 0) return -1;
                    body_sent = static_cast<size_t>(b);
                }
            }
            if (head_sent < head.size() && !q->queue(sock, std::string_view(head).substr(head_sent))) {
                // Not a connection of the queue: send the rest as a worker would.
                const auto deadline = deadline_from_now();
                if (send_all(sock, head.data() + head_sent, head.size() - head_sent, deadline) < 0) return -1;
                return send_all(sock, body.data(), body.size(), deadline);
            }
            if (body_sent < body.size() && !q->queue(sock, body.substr(body_sent)))
                return send_all(sock, body.data() + body_sent, body.size() - body_sent, deadline_from_now());
            return 0;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return -1;
        }
    }
    // The whole message must be taken within one time-out.
    const auto deadline = deadline_from_now();
    if (send_all(sock, head.data(), head.size(), deadline) < 0) return -1;
    if (!body.empty() && send_all(sock, body.data(), body.size(), deadline) < 0) return -1;
    return 0;
}

// For "AB 120 x" and a header length of 8, the scan skips "AB", reads 120 and stops at the blank.
// "AB 120" with a length of 6 is refused, since a blank has to follow the number inside the
// header.
std::optional<uint64_t> qrn_frame_payload_size(std::string_view head, size_t header_len) {
    if (head.size() < header_len + 1 || head[header_len] != '\0') {
        store_last_error_message("The message header is not %s characters long.\n",
                                 std::to_string(header_len).c_str());
        return std::nullopt;
    }
    // The payload size is the second field: blanks, the lead, blanks, digits.
    size_t i = 0;
    auto blank = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < header_len && blank(head[i])) ++i;
    while (i < header_len && !blank(head[i])) ++i;
    while (i < header_len && blank(head[i])) ++i;
    uint64_t size = 0;
    size_t digits = 0;
    // A 13th digit is read only to tell that there are too many: twelve are allowed, and
    // 999999999999 is far from overflowing 64 bits.
    while (i < header_len && head[i] >= '0' && head[i] <= '9' && digits < 13) {
        size = size * 10 + static_cast<uint64_t>(head[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || digits > 12 || (i < header_len && !blank(head[i])) || i >= header_len) {
        store_last_error_message("The message header holds no valid payload size.\n");
        return std::nullopt;
    }
    if (size > QRN_MSG_MAX_PAYLOAD) {
        store_last_error_message("The message announces %s payload bytes, more than the %s allowed.\n",
                                 std::to_string(size).c_str(), std::to_string(QRN_MSG_MAX_PAYLOAD).c_str());
        return std::nullopt;
    }
    return size;
}

namespace {

// The header of the next message into `head` (header text and zero byte):
// its payload size, read by `deadline`, or nothing (last_failure says why).
std::optional<uint64_t> read_head(int sock, size_t header_len, std::string& head,
                                  std::optional<Clock::time_point>& deadline) {
    last_failure = MsgFailure::none;
    if (header_len == 0 || header_len > 4096) {
        last_failure = MsgFailure::malformed;
        store_last_error_message("Invalid header length.\n");
        errno = EINVAL;
        return std::nullopt;
    }
    // The first byte within one time-out, then the whole message within one
    // time-out of it: a peer that sends a byte now and then gains nothing.
    if (!wait_ready(sock, POLLIN, deadline_from_now())) {
        last_failure = errno == ETIMEDOUT ? MsgFailure::timed_out : MsgFailure::closed;
        return std::nullopt;
    }
    // Handed back through the reference, so that the payload is read under the deadline that began
    // with the first byte.
    deadline = deadline_from_now();
    head.assign(header_len + 1, '\0');
    if (!recv_all(sock, head.data(), head.size(), deadline)) return std::nullopt;
    const std::optional<uint64_t> size = qrn_frame_payload_size(head, header_len);
    if (!size) {
        last_failure = MsgFailure::malformed;
        errno = EPROTO;
    }
    return size;
}

// Reads the payload of `size` bytes into `buf` from offset `at` on.
bool read_payload(int sock, std::string& buf, size_t at, uint64_t size, std::optional<Clock::time_point> deadline) {
    if (size == 0) return true;
    try {
        buf.resize(at + static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        last_failure = MsgFailure::no_memory;
        errno = ENOMEM;
        return false;
    }
    return recv_all(sock, buf.data() + at, static_cast<size_t>(size), deadline);
}

}  // namespace

std::optional<std::string> get_msg(int sock, size_t header_len) {
    std::string head;
    std::optional<Clock::time_point> deadline;
    const std::optional<uint64_t> size = read_head(sock, header_len, head, deadline);
    // The payload goes behind the zero byte: with a header length of 20 it starts at offset 21 of
    // the returned string.
    if (!size || !read_payload(sock, head, header_len + 1, *size, deadline)) return std::nullopt;
    return head;
}

// Keeps the payload at offset 0 of its own string, cleared first so that a message without payload
// does not show an earlier one. On false, either string may hold part of a message.
bool get_msg_parts(int sock, size_t header_len, std::string& head, std::string& payload) {
    payload.clear();
    std::optional<Clock::time_point> deadline;
    const std::optional<uint64_t> size = read_head(sock, header_len, head, deadline);
    return size && read_payload(sock, payload, 0, *size, deadline);
}

MsgFailure get_msg_failure() { return last_failure; }

// Works from the current errno, so it has to be called before anything else changes it.
int get_socket_error() { return sock_code_from_errno(errno); }

// Knows %s and %%; a % before another character is copied as it stands. Null arguments and a sixth
// %s add nothing: "%s %s: x" with "a" and null gives "a : x".
void store_last_error_message(const char* format, const char* a1, const char* a2, const char* a3, const char* a4,
                              const char* a5) {
    const char* args[5] = {a1, a2, a3, a4, a5};
    int next = 0;
    std::string out;
    for (const char* p = format ? format : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            if (next < 5) append_text(out, args[next]);
            ++next;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out.push_back('%');
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    // Built aside and moved in last, so an argument may point into the previous message.
    last_error = std::move(out);
}

const std::string& get_last_error_message() { return last_error; }

std::optional<std::string> get_file_contents(const char* path) {
    int fd = open_regular(path, O_RDONLY, 0, "Cannot open file");
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        store_errno("Cannot read file", path);
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return out;
}

int create_file(const char* path, int mode, int /*binary*/) {
    // The mask drops the set-ID and sticky bits from the mode, and O_NOFOLLOW refuses a path whose
    // last part is a symbolic link.
    int fd = open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW, static_cast<mode_t>(mode) & 0777,
                          "Cannot create file");
    if (fd < 0) return -1;
    // The file is emptied only after open_regular has accepted it, not through a flag while
    // opening.
    if (::ftruncate(fd, 0) < 0) {
        store_errno("Cannot create file", path);
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_file(const char* path, int /*binary*/) { return open_regular(path, O_RDONLY, 0, "Cannot open file"); }

int append_file(const char* path, int mode, int /*binary*/) {
    return open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, static_cast<mode_t>(mode) & 0777,
                        "Cannot open file for appending");
}

int64_t read_file(int fd, void* buffer, uint64_t size) {
    char* p = static_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < size) {
        // Asks for at most 1 GiB at a time: 2.5 GiB takes requests of 1, 1 and 0.5 GiB, or more if
        // a read comes back short.
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
        ssize_t n = ::read(fd, p + done, want);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        // The end of the file is not an error: the result is then smaller than size, and the
        // caller has to compare.
        if (n == 0) break;
        if (errno == EINTR) continue;
        store_errno("Cannot read from descriptor", std::to_string(fd).c_str());
        return -1;
    }
    return static_cast<int64_t>(done);
}

int write_file(int fd, const void* buffer, uint64_t size) {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size, 1u << 30));
        ssize_t n = ::write(fd, p, want);
        if (n > 0) {
            p += n;
            size -= static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so one is supplied for the message, and the loop ends
        // instead of trying again without progress.
        if (n == 0) errno = EIO;
        store_errno("Cannot write to descriptor", std::to_string(fd).c_str());
        return -1;
    }
    return 0;
}

int close_file(int fd) {
    // Linux releases the descriptor even when close reports EINTR: no retry.
    if (::close(fd) < 0 && errno != EINTR) {
        store_errno("Cannot close descriptor", std::to_string(fd).c_str());
        return -1;
    }
    return 0;
}

int set_last_mod_date_file(int fd, int64_t time) {
    static_assert(sizeof(time_t) == 8, "64-bit times");
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time);
    times[0].tv_nsec = 0;
    // futimens takes the access time first and the modification time second; both get the same
    // value in whole seconds.
    times[1] = times[0];
    if (::futimens(fd, times) < 0) {
        store_errno("Cannot set the modification time of descriptor", std::to_string(fd).c_str());
        return -1;
    }
    return 0;
}
