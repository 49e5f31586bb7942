/*
 * Carries typed messages over TCP as length-prefixed frames. msg_register fills a table of codecs
 * by type; msg_send has the type's writer build the whole frame in memory and then writes it,
 * while msg_recv reads the length word, then the rest, and runs the type's reader over a bounded
 * cursor before the dispatch gets the message. A type must be registered before it is sent or
 * received. The codec table is shared under a lock, but a connection has none, and it carries
 * read-ahead bytes from one msg_recv to the next.
 */
#include "QRNMessage.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNMemory.h"
#include "QRNTrace.h"

// offsetof is only guaranteed for a standard-layout type, so the next assertion rests on this one.
static_assert(std::is_standard_layout_v<msg_connection>);
static_assert(offsetof(msg_connection, sock) == 0, "the socket is the connection's first word");

struct msg_stream {
    // Reading: a bounded cursor over one frame's fields.
    const uint8_t* data = nullptr;
    // pos never passes size, since get_u32 and take check first; remaining() therefore cannot wrap
    // around.
    size_t size = 0;
    size_t pos = 0;
    int64_t area_left = 0;  // room left in the reader's string area
    // Writing: the frame being built.
    std::vector<uint8_t>* out = nullptr;

    // The null out pointer is the only mark of direction: put_bytes refuses a reading stream,
    // get_u32 a writing one.
    bool reading() const { return out == nullptr; }
    size_t remaining() const { return size - pos; }
};

namespace {

// Both pointers are null in a slot that msg_register has not filled; encode and decode_payload
// know an unregistered type by that.
struct Codec {
    msg_reader reader = nullptr;
    msg_writer writer = nullptr;
};

std::mutex codecs_lock;
Codec codecs[MSG_TYPE_COUNT];

// Returns a copy, so the lock is free again before the reader or writer runs, and a codec may call
// msg_register without a deadlock. A type out of range gives an empty pair, as an unregistered one
// does.
Codec codec_of(int type) {
    std::lock_guard g(codecs_lock);
    if (type < 0 || type >= MSG_TYPE_COUNT) return {};
    return codecs[type];
}

std::atomic<int> net_users{0};

// Call it straight after the failed call, since anything in between may change errno.
void set_sock_error_from_errno() { sock_set_error(sock_code_from_errno(errno)); }

// The three err_msg calls give the parts of one report, which err_msg_record then records; a null
// or empty peer is named "the peer".
void report_frame(const char* peer, const std::string& what) {
    err_msg("QRNBASIC", 0, "FRAME", peer && *peer ? peer : "the peer", nullptr);
    err_msg("QRNBASIC", 1, "FRAME", what.c_str(), nullptr);
    err_msg("QRNBASIC", 2, "FRAME", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// Ports arrive in network byte order, hence ntohs. An address family other than IPv4 and IPv6 is
// shown as "?:0".
void describe_peer(const sockaddr* sa, char* out, size_t out_size) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    std::snprintf(out, out_size, "%s:%d", host, port);
}

// Turns off Nagle's algorithm, which could hold back a small frame while earlier data is still
// unacknowledged.
void no_delay(int sock) {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a hint only: no failure
}

// The connection takes over the socket, and free_connection closes it. next_have starts at 0
// because nothing has been read ahead yet. A peer text longer than 79 characters is cut to fit.
msg_connection* make_connection(int sock, msg_dispatch dispatch, const char* peer) {
    auto c = std::make_unique<msg_connection>();
    c->sock = sock;
    c->next_have = 0;
    c->dispatch = dispatch;
    std::snprintf(c->peer, sizeof c->peer, "%s", peer ? peer : "");
    return c.release();
}

void free_connection(msg_connection* c) {
    if (!c) return;
    std::unique_ptr<msg_connection> owned(c);
    if (owned->sock >= 0) ::close(owned->sock);
}

// Reads exactly n bytes, of which the first `got` are there already. Returns
// n, 0 at end of file before the first byte, or -1 (errno set; end of file
// inside the block sets errno to 0).
ssize_t read_full(int sock, uint8_t* buf, size_t n, size_t got = 0) {
    while (got < n) {
        ssize_t r = ::recv(sock, buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            // got also counts the bytes handed in by the caller, so an end of file after a partly
            // read-ahead length word is an error and not a clean close.
            if (got == 0) return 0;
            errno = 0;
            return -1;
        }
        if (errno == EINTR) continue;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// Reads exactly n bytes as read_full does, and with the last of them the first
// bytes of the next frame's length word that have come already (at most 4,
// into c->next_head): each frame of a stream then takes one receive.
ssize_t read_frame_rest(msg_connection* c, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        // The kernel fills next_head only when the rest of this frame is full. With n = 100 and
        // got = 60, a receive of 43 bytes completes the frame with 40 and leaves 3 in next_head.
        iovec iov[2] = {{buf + got, n - got}, {c->next_head, sizeof c->next_head}};
        msghdr h{};
        h.msg_iov = iov;
        h.msg_iovlen = 2;
        const ssize_t r = ::recvmsg(c->sock, &h, 0);
        if (r > 0) {
            const auto taken = static_cast<size_t>(r);
            if (taken > n - got) {
                c->next_have = static_cast<uint32_t>(taken - (n - got));
                return static_cast<ssize_t>(n);
            }
            // An exact fit ends the loop with next_have still 0, as msg_recv set it.
            got += taken;
            continue;
        }
        // Unlike in read_full, an end of file is an error even before the first byte, because the
        // length word has already promised more.
        if (r == 0) {
            errno = 0;
            return -1;
        }
        if (errno == EINTR) continue;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// send may take only part of the buffer, so the loop goes on from where it stopped. After a
// failure the peer may hold a piece of the frame. MSG_NOSIGNAL turns a closed peer into EPIPE
// instead of a signal.
int write_full(int sock, const uint8_t* buf, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = ::send(sock, buf + sent, n - sent, MSG_NOSIGNAL);
        if (r >= 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        return -1;
    }
    return 0;
}

// Encodes a message into a whole frame (length word included).
int encode(const void* message, std::vector<uint8_t>& frame) {
    if (!message) {
        err_prog(__FILE__, __LINE__, "No message to send");
        return -1;
    }
    int32_t type;
    // A message record begins with its type, whatever its struct; memcpy reads it without assuming
    // which struct it is.
    std::memcpy(&type, message, sizeof type);
    Codec codec = codec_of(type);
    if (!codec.writer) {
        err_prog(__FILE__, __LINE__, "No writer registered for message type %d", type);
        return -1;
    }
    frame.clear();
    frame.reserve(256);  // the fields of most messages without regrowing
    // Holds the place of the length word, which is known only after the writer has run and is
    // stored at the end. A message with one integer field makes a frame of 12 bytes with a length
    // of 8.
    frame.resize(4);
    msg_stream s;
    s.out = &frame;
    // The type goes in before the fields, because decode_payload needs it to choose the reader.
    if (msg_int_put(type, &s) < 0 || codec.writer(message, &s) < 0) {
        err_prog(__FILE__, __LINE__, "Message of type %d cannot be encoded", type);
        return -1;
    }
    size_t length = frame.size() - 4;
    if (length > MSG_FRAME_MAX) {
        err_prog(__FILE__, __LINE__, "Message of type %d too large to send (%zu bytes)", type, length);
        return -1;
    }
    base::store_u32be(frame.data(), static_cast<uint32_t>(length));
    return 0;
}

}  // namespace

// --- network -----------------------------------------------------------------

int net_start() {
    // fetch_add returns the count before the addition, so only a caller that finds 0 sets the
    // signal action. net_stop does not set it back.
    if (net_users.fetch_add(1) == 0) {
        // Every send says MSG_NOSIGNAL; ignoring SIGPIPE also covers other writers.
        std::signal(SIGPIPE, SIG_IGN);
    }
    return 0;
}

void net_stop() {
    if (net_users.load() > 0) net_users.fetch_sub(1);
}

int net_wait_readable(int sock, int timeout_seconds) {
    pollfd p{sock, POLLIN, 0};
    // A negative time-out waits without end. revents is not looked at, so a hang-up or socket
    // error also counts as readable and comes to light in the read that follows.
    int r = ::poll(&p, 1, timeout_seconds < 0 ? -1 : timeout_seconds * 1000);
    if (r < 0) {
        set_sock_error_from_errno();
        return -1;
    }
    sock_set_error(0);
    return r > 0 ? 1 : 0;
}

int msg_srv_start(int* port, const char* address) {
    sock_set_error(0);
    if (!port || *port < 0 || *port > 65535) {
        err_prog(__FILE__, __LINE__, "Wrong port number (%d)", port ? *port : -1);
        return -1;
    }
    const bool any = !address || !*address;
    addrinfo hints{};
    hints.ai_family = any ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(*port);
    std::string where = std::string(any ? "*" : address) + ":" + service;
    if (int rc = ::getaddrinfo(any ? nullptr : address, service.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM means that the reason is in errno. The resolver's other codes are all
        // reported as a host not found.
        sock_set_error(rc == EAI_SYSTEM ? sock_code_from_errno(errno) : SOCK_HOST_NOT_FOUND);
        sock_error(__FILE__, __LINE__, SOCK_RESOLVE, any ? "*" : address);
        return -1;
    }
    // Frees the address list on each return below; the loop only walks it.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    int sock = -1;
    int fail_op = SOCK_SOCKET;
    int fail_errno = 0;
    // The first address that can be bound and listened on wins. fail_op and fail_errno keep the
    // last failure, which is the one reported when no address works.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock < 0) {
            fail_op = SOCK_SOCKET;
            fail_errno = errno;
            continue;
        }
        // Has to be set before bind: it lets a restarted server take its port again while old
        // connections are still in TIME_WAIT.
        int one = 1;
        if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
            fail_op = SOCK_OPTION;
        } else if (::bind(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
            fail_op = SOCK_BIND;
        } else if (::listen(sock, SOMAXCONN) < 0) {
            fail_op = SOCK_LISTEN;
        } else {
            break;
        }
        // Saved before close, which may change errno.
        fail_errno = errno;
        ::close(sock);
        sock = -1;
    }
    if (sock < 0) {
        errno = fail_errno;
        set_sock_error_from_errno();
        sock_error(__FILE__, __LINE__, fail_op, where.c_str());
        return -1;
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be asked for.
    // sockaddr_storage has room for either address family.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) < 0) {
        set_sock_error_from_errno();
        sock_error(__FILE__, __LINE__, SOCK_NAME, where.c_str());
        ::close(sock);
        return -1;
    }
    *port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    trc_print("msg", "msg_srv_start %s -> socket %d port %d\n", where.c_str(), sock, *port);
    return sock;
}

void msg_srv_stop(int listener) {
    if (listener >= 0) ::close(listener);
}

msg_connection* msg_srv_open(int listener, msg_dispatch dispatch) {
    sock_set_error(0);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int sock;
    do {
        // The close-on-exec flag is set in the same call, so a program started by another thread
        // in between cannot inherit the socket.
        sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (sock < 0 && errno == EINTR);
    if (sock < 0) {
        set_sock_error_from_errno();
        sock_error(__FILE__, __LINE__, SOCK_ACCEPT);
        return nullptr;
    }
    no_delay(sock);
    char text[80];
    describe_peer(reinterpret_cast<sockaddr*>(&peer), text, sizeof text);
    trc_print("msg", "msg_srv_open socket %d from %s\n", sock, text);
    return make_connection(sock, dispatch, text);
}

void msg_srv_close(msg_connection* connection) { free_connection(connection); }

namespace {

// What in a host text no host name or address holds, as words; empty when
// nothing does.
std::string host_text_fault(std::string_view host) {
    // The order of the tests decides the wording: the mark's bytes would otherwise count as bytes
    // outside ASCII, and a tab or line end as a mere control character.
    if (host.substr(0, 3) == "\xEF\xBB\xBF") return "a byte-order mark before the host";
    for (const char ch : host) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') return "a line end";
        if (c == '\r') return "a carriage return";
        if (c == '\t') return "a tab";
        if (c == ' ') return "a blank";
        if (c < 0x20 || c == 0x7f) return "a control character";
        if (c >= 0x80) return "a byte outside ASCII";
    }
    return {};
}

// A text shown in a message: control bytes as \n, \r, \t or \xHH.
std::string shown_text(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            // Room for a backslash, an x, two digits and the terminator: byte 0x07 becomes \x07.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += ch;
    }
    return out;
}

}  // namespace

msg_connection* msg_clnt_start(const char* host, int port, msg_dispatch dispatch, int connect_timeout_ms) {
    sock_set_error(0);
    // Built before the checks because the reports show it; a null host becomes empty text, since
    // std::string cannot be made from null.
    std::string where = std::string(host ? host : "") + ":" + std::to_string(port);
    if (!host || !*host || port <= 0 || port > 65535) {
        // The host and port come from the user (options, variables): a
        // wrong one is told as such, with what to give.
        err_msg("QRNBASIC", ERR_PART_CONTEXT, "ADDRESS", where.c_str(), nullptr);
        err_msg("QRNBASIC", ERR_PART_ERROR, "ADDRESS", nullptr);
        err_msg("QRNBASIC", ERR_PART_ADVICE, "ADDRESS", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return nullptr;
    }
    // A host text with a byte no host name or address holds (a line end or
    // a byte-order mark carried in from a file, a blank) is named as such,
    // never looked up as a host that is not found.
    if (const std::string why = host_text_fault(host); !why.empty()) {
        // The text is escaped here, so a line end in the host shows as \n and does not break up
        // the report.
        err_msg("QRNBASIC", ERR_PART_CONTEXT, "ADDRESS", shown_text(where).c_str(), nullptr);
        err_msg("QRNBASIC", ERR_PART_ERROR, "ADDRESS_TEXT", why.c_str(), nullptr);
        err_msg("QRNBASIC", ERR_PART_ADVICE, "ADDRESS", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host, service.c_str(), &hints, &found); rc != 0) {
        sock_set_error(rc == EAI_SYSTEM ? sock_code_from_errno(errno) : SOCK_HOST_NOT_FOUND);
        sock_error(__FILE__, __LINE__, SOCK_RESOLVE, host);
        return nullptr;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    int sock = -1;
    int fail_errno = 0;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // With a time-out the socket is non-blocking, so that connect returns at once and poll
        // does the waiting; without one, connect itself blocks.
        sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | (connect_timeout_ms >= 0 ? SOCK_NONBLOCK : 0),
                        ai->ai_protocol);
        if (sock < 0) {
            fail_errno = errno;
            continue;
        }
        int rc = ::connect(sock, ai->ai_addr, ai->ai_addrlen);
        // An interrupted connect is not called again: the kernel carries on with the attempt, and
        // a second call would fail with EALREADY. It is waited for just like one in progress.
        if (rc < 0 && (errno == EINTR || errno == EINPROGRESS)) {
            // The connection goes on in the background: wait for its outcome,
            // at most the time given.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_timeout_ms);
            pollfd p{sock, POLLOUT, 0};
            int w;
            for (;;) {
                int wait_ms = -1;
                if (connect_timeout_ms >= 0) {
                    // Worked out anew in each round, so that signals do not lengthen the wait: of
                    // 500 ms, an interruption after 200 leaves 300. Once the time is up, poll gets
                    // 0 and only looks.
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now());
                    wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
                }
                w = ::poll(&p, 1, wait_ms);
                if (w >= 0 || errno != EINTR) break;
            }
            // Stays in force when poll returns 0. A result above 0 says only that the attempt is
            // over; SO_ERROR tells whether it succeeded.
            int err = ETIMEDOUT;
            if (w > 0) {
                err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
            } else if (w < 0) {
                err = errno;
            }
            // Puts the outcome in the form connect itself would give, so the code below treats
            // both paths alike.
            rc = err ? -1 : 0;
            errno = err;
        }
        if (rc == 0 && connect_timeout_ms >= 0) {
            // The socket must block again: read_full, read_frame_rest and write_full take EAGAIN
            // as a failure.
            const int flags = ::fcntl(sock, F_GETFL);
            if (flags < 0 || ::fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0) rc = -1;
        }
        if (rc == 0) break;
        // Also covers a failed fcntl; saved before close can change errno.
        fail_errno = errno;
        ::close(sock);
        sock = -1;
    }
    if (sock < 0) {
        errno = fail_errno;
        set_sock_error_from_errno();
        sock_error(__FILE__, __LINE__, SOCK_CONNECT, where.c_str());
        return nullptr;
    }
    no_delay(sock);
    trc_print("msg", "msg_clnt_start %s -> socket %d\n", where.c_str(), sock);
    // The peer text is the host and port as the caller gave them, not the address that was
    // reached.
    return make_connection(sock, dispatch, where.c_str());
}

void msg_clnt_stop(msg_connection* connection) { free_connection(connection); }

// A negative socket gives null without a report. The socket should be in blocking mode, since the
// read and write loops do not wait on EAGAIN.
msg_connection* msg_connection_adopt(int sock, msg_dispatch dispatch, const char* peer) {
    if (sock < 0) return nullptr;
    return make_connection(sock, dispatch, peer);
}

int msg_register(int type, msg_reader reader, msg_writer writer) {
    if (type < 0 || type >= MSG_TYPE_COUNT || !reader || !writer) {
        err_prog(__FILE__, __LINE__, "Wrong message type registration (%d)", type);
        return -1;
    }
    std::lock_guard g(codecs_lock);
    // Reader and writer change together under the lock; a message already being encoded or decoded
    // goes on with the pair it copied.
    codecs[type] = Codec{reader, writer};
    return 0;
}

// --- messages ----------------------------------------------------------------

int msg_encode(const void* message, unsigned char** frame, size_t* frame_size) {
    // Missing output pointers give -1 without a report. Both outputs are written only on success,
    // and the caller then frees the block with mem_free.
    if (!frame || !frame_size) return -1;
    std::vector<uint8_t> bytes;
    if (encode(message, bytes) < 0) return -1;
    auto* block = static_cast<unsigned char*>(mem_alloc(bytes.size()));
    if (!block) {
        err_prog(__FILE__, __LINE__, "Not enough memory for a message of %zu bytes", bytes.size());
        return -1;
    }
    std::memcpy(block, bytes.data(), bytes.size());
    *frame = block;
    *frame_size = bytes.size();
    return 0;
}

namespace {

// Decodes the part of a frame after its length word.
void* decode_payload(const uint8_t* payload, size_t size, const char* peer) {
    // The stream only borrows the payload, which msg_recv may overwrite with the next frame, so a
    // reader must copy what it keeps; the string and text getters do so.
    msg_stream s;
    s.data = payload;
    s.size = size;
    int32_t type = 0;
    if (msg_int_get(&s, &type) < 0) {
        report_frame(peer, "The message carries no type.");
        return nullptr;
    }
    Codec codec = codec_of(type);
    if (!codec.reader) {
        report_frame(peer, "The message type " + std::to_string(type) + " is unknown.");
        return nullptr;
    }
    // The bytes left after the type are room enough for the strings. Each has a 4-byte count on
    // the wire but needs only one extra byte in the area for its terminator: "abc" takes 7 bytes
    // of frame and 4 of area. The cast fits because both callers cap the size at MSG_FRAME_MAX.
    const auto area = static_cast<int32_t>(s.remaining());
    s.area_left = area;
    void* message = codec.reader(area, &s);
    if (!message) {
        report_frame(peer, "A message of type " + std::to_string(type) + " could not be decoded.");
        return nullptr;
    }
    // Bytes left over mean that the sender's fields and this reader do not match. The message is
    // freed here because no dispatch will see it.
    if (s.remaining() != 0) {
        mem_free(message);
        report_frame(peer, "A message of type " + std::to_string(type) + " ends with " +
                               std::to_string(s.remaining()) + " unexpected bytes.");
        return nullptr;
    }
    return message;
}

}  // namespace

void* msg_decode(const unsigned char* frame, size_t frame_size, const char* peer) {
    if (!frame || frame_size < 4) {
        report_frame(peer, "The message is shorter than its length field.");
        return nullptr;
    }
    uint32_t length = base::load_u32be(frame);
    // The length must cover at least the type and match the buffer exactly: a frame of 12 bytes
    // has to announce 8. The subtraction cannot wrap, since shorter frames were turned away above.
    if (length < 4 || length > MSG_FRAME_MAX || length != frame_size - 4) {
        report_frame(peer, "The message announces a wrong length (" + std::to_string(length) + " bytes).");
        return nullptr;
    }
    return decode_payload(frame + 4, length, peer);
}

int msg_send(const void* message, msg_connection* connection, int /*wait*/) {
    sock_set_error(0);
    if (!connection) {
        err_prog(__FILE__, __LINE__, "No connection to send on");
        return -1;
    }
    // The frame is complete before its first byte is sent, so a message that cannot be encoded
    // leaves the connection at a frame boundary.
    std::vector<uint8_t> frame;
    if (encode(message, frame) < 0) return -1;
    if (write_full(connection->sock, frame.data(), frame.size()) < 0) {
        set_sock_error_from_errno();
        sock_error(__FILE__, __LINE__, SOCK_SEND, connection->peer);
        return -1;
    }
    return 0;
}

int msg_recv(msg_connection* connection, void* user, int /*wait*/) {
    sock_set_error(0);
    if (!connection) {
        err_prog(__FILE__, __LINE__, "No connection to receive on");
        return -1;
    }
    uint8_t head[4];
    // The part of this length word that came with the previous frame. If 3 bytes are there,
    // read_full asks for just one more. next_have is cleared before the read, so the bytes are
    // used once even if it fails.
    const size_t had = connection->next_have;
    std::memcpy(head, connection->next_head, had);
    connection->next_have = 0;
    ssize_t r = read_full(connection->sock, head, sizeof head, had);
    if (r == 0) return 0;  // the peer closed the connection between messages
    if (r < 0) {
        if (errno == ECONNRESET) return 0;  // the peer went away between messages
        // read_full sets errno to 0 to tell an end of file inside the length word from a socket
        // error.
        if (errno == 0) {
            report_frame(connection->peer, "The connection ended inside a message.");
        } else {
            set_sock_error_from_errno();
            sock_error(__FILE__, __LINE__, SOCK_RECV, connection->peer);
        }
        return -1;
    }
    // Checked before a buffer is chosen, so an announced length can never cause an allocation
    // above MSG_FRAME_MAX.
    uint32_t length = base::load_u32be(head);
    if (length < 4 || length > MSG_FRAME_MAX) {
        report_frame(connection->peer, "The message announces a wrong length (" + std::to_string(length) + " bytes).");
        return -1;
    }
    // Not cleared first: every byte is read into it, or the frame is dropped.
    // The frames of a stream of data (up to kReusedFrame bytes) are read into
    // one buffer of the thread's, which the decoded message no longer needs:
    // no allocation, and no fresh pages, per frame.
    constexpr uint32_t kReusedFrame = 64 * 1024;
    // One buffer for all connections of the thread. A dispatch may call msg_recv again, because
    // decoding is over by then; a reader may not, as its own payload would be overwritten.
    thread_local std::unique_ptr<uint8_t[]> reused;
    std::unique_ptr<uint8_t[]> own;
    uint8_t* payload = nullptr;
    // A length of 65536 still uses the thread's buffer; 65537 gets a block of its own, freed on
    // return.
    if (length <= kReusedFrame) {
        if (!reused) reused = std::make_unique_for_overwrite<uint8_t[]>(kReusedFrame);
        payload = reused.get();
    } else {
        own = std::make_unique_for_overwrite<uint8_t[]>(length);
        payload = own.get();
    }
    r = read_frame_rest(connection, payload, length);
    if (r <= 0) {
        if (r == 0 || errno == 0) {
            report_frame(connection->peer, "The connection ended inside a message.");
        } else {
            set_sock_error_from_errno();
            sock_error(__FILE__, __LINE__, SOCK_RECV, connection->peer);
        }
        return -1;
    }
    void* message = decode_payload(payload, length, connection->peer);
    // The frame has been read whole by now, so even after this failure the stream stands at the
    // start of the next one.
    if (!message) return -1;
    // The dispatch takes over the message; without one it is freed here, and the call still counts
    // as one message received.
    if (connection->dispatch) {
        connection->dispatch(message, user);
    } else {
        mem_free(message);
    }
    return 1;
}

// --- field codecs --------------------------------------------------------------

namespace {

int put_bytes(msg_stream* s, const void* bytes, size_t n) {
    if (!s || s->reading()) return -1;
    // The extra 4 are the length word that encode has already placed in the vector, so type and
    // fields may together fill MSG_FRAME_MAX exactly.
    if (s->out->size() + n > MSG_FRAME_MAX + 4u) return -1;
    auto* b = static_cast<const uint8_t*>(bytes);
    s->out->insert(s->out->end(), b, b + n);
    return 0;
}

int put_u32(msg_stream* s, uint32_t v) {
    uint8_t b[4];
    base::store_u32be(b, v);
    return put_bytes(s, b, sizeof b);
}

int get_u32(msg_stream* s, uint32_t* v) {
    // A failed read leaves pos where it was.
    if (!s || !s->reading() || !v || s->remaining() < 4) return -1;
    *v = base::load_u32be(s->data + s->pos);
    s->pos += 4;
    return 0;
}

// Takes `n` bytes of the frame and `room` bytes of the string area.
int take(msg_stream* s, size_t n, size_t room, char** cursor, char** field) {
    if (!cursor || !*cursor || !field) return -1;
    // Both limits are checked before anything changes, so a failure leaves the stream and the
    // cursor as they were. room is larger than n when the caller adds a terminator.
    if (n > s->remaining() || static_cast<int64_t>(room) > s->area_left) return -1;
    std::memcpy(*cursor, s->data + s->pos, n);
    s->pos += n;
    s->area_left -= static_cast<int64_t>(room);
    *field = *cursor;
    *cursor += room;
    return 0;
}

}  // namespace

// The cast keeps the bit pattern, which msg_int_get casts back: -1 travels as FF FF FF FF.
int msg_int_put(int32_t value, msg_stream* stream) { return put_u32(stream, static_cast<uint32_t>(value)); }

int msg_unsigned_put(uint32_t value, msg_stream* stream) { return put_u32(stream, value); }

// "abc" goes out as 00 00 00 03 61 62 63; null goes out as a count of 0 alone.
int msg_string_put(const char* value, msg_stream* stream) {
    size_t n = value ? std::strlen(value) : 0;
    // Tested before the cast, which would cut a larger length down to 32 bits.
    if (n > MSG_FRAME_MAX) return -1;
    if (put_u32(stream, static_cast<uint32_t>(n)) < 0) return -1;
    return put_bytes(stream, value, n);
}

// The length is not written here: the type's writer has to put it in an earlier field, or the
// reader cannot know how much to take. Null bytes are accepted only with a length of 0.
int msg_text_put(const void* bytes, int32_t length, msg_stream* stream) {
    if (length < 0 || (length > 0 && !bytes)) return -1;
    return put_bytes(stream, bytes, static_cast<size_t>(length));
}

int msg_int_get(msg_stream* stream, int32_t* value) {
    uint32_t v;
    if (!value || get_u32(stream, &v) < 0) return -1;
    *value = static_cast<int32_t>(v);
    return 0;
}

int msg_unsigned_get(msg_stream* stream, uint32_t* value) { return get_u32(stream, value); }

int msg_string_get(msg_stream* stream, char** cursor, char** field) {
    int32_t n;
    // The count is already consumed when take fails; going back to mark leaves the stream at the
    // start of the string.
    size_t mark = stream ? stream->pos : 0;
    if (msg_int_get(stream, &n) < 0) return -1;
    // A negative count is refused before the cast, which would turn it into a huge size. The area
    // gives up n + 1 bytes, the last for the terminator written below.
    if (n < 0 || take(stream, static_cast<size_t>(n), static_cast<size_t>(n) + 1, cursor, field) < 0) {
        stream->pos = mark;
        return -1;
    }
    (*field)[n] = '\0';
    return 0;
}

int msg_text_get(msg_stream* stream, int32_t length, char** cursor, char** field) {
    if (!stream || !stream->reading() || length < 0) return -1;
    // Frame bytes and area room are equal, as no terminator is added.
    return take(stream, static_cast<size_t>(length), static_cast<size_t>(length), cursor, field);
}
