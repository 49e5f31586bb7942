/*
 * Accepts client connections, takes framed messages off their sockets, hands each decoded one to a
 * handler by subtype, and writes the answers back. Accepting a connection gives it an entry in a
 * locked map; that entry is what makes its sends bounded and its receives go through an inbox,
 * while a connection without one is read exactly and sent through the base library. A receive runs
 * from the socket through the length word and the decoder to the dispatch, which frees the
 * message. Handlers, observer and send time-out are shared by the whole process and may change
 * between messages. An inbox is used outside the lock, so a connection must not be closed while a
 * receive on it is running.
 */
#include "QRNFCSServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unordered_map>
#include <vector>

#include "ByteOrder.h"
#include "PeerIo.h"
#include "qrnbasic.h"

namespace {

// Guards both the handler table and the drop handler.
std::mutex g_handlers_mu;
vm_handlers g_handlers{};
vm_drop_handler g_drop = nullptr;

// Gives out a copy, so the handlers run with the lock released; one that opens a connection or
// sets the drop handler would otherwise block on this mutex.
vm_handlers handlers() {
    std::lock_guard lock(g_handlers_mu);
    return g_handlers;
}

vm_drop_handler drop_handler() {
    std::lock_guard lock(g_handlers_mu);
    return g_drop;
}

std::atomic<vm_receive_observer> g_observer{nullptr};

// The pointer is loaded once, so the null test and the call see the same observer even if another
// thread clears it in between.
void observe(void* user, vm_receive_step step) {
    if (vm_receive_observer o = g_observer.load()) o(user, step);
}

// What a server connection has received and not yet taken as messages: the
// receives take what the socket holds, up to kInboxSize bytes, so that a
// client's stream of messages costs a receive per many of them, not two per
// message. The bytes are held only while a stream of larger messages runs:
// once the inbox is empty after a small message, it goes.
constexpr size_t kInboxSize = size_t(256) << 10;
// A frame of 4095 bytes or less, length word included, lets an emptied inbox go; one of 4096 keeps
// it for the next message.
constexpr size_t kSmallFrame = 4096;

// Received bytes not yet taken lie from begin up to end, with begin <= end <= kInboxSize. While
// bytes is null both are 0, so held() is right without a buffer too.
struct Inbox {
    std::unique_ptr<uint8_t[]> bytes;  // kInboxSize, while held
    size_t begin = 0;
    size_t end = 0;
    size_t held() const { return end - begin; }
};

// The connections vm_server_open accepted (their sends are bounded), each
// with its inbox. An inbox is used only by the task that serves its
// connection.
std::mutex g_server_mu;
// The inbox sits behind a pointer of its own, so its address stays the same when other connections
// come and go and the map rehashes; vm_server_recv relies on that after the lock is released.
std::unordered_map<const msg_connection*, std::unique_ptr<Inbox>> g_server_connections;
std::atomic<int> g_send_ms{VM_SEND_TIMEOUT_MS};

bool is_server_connection(const msg_connection* c) {
    std::lock_guard lock(g_server_mu);
    return g_server_connections.count(c) != 0;
}

// Null means the connection did not come from vm_server_open. The pointer given back is valid
// until vm_server_close erases the entry.
Inbox* inbox_of(const msg_connection* c) {
    std::lock_guard lock(g_server_mu);
    const auto it = g_server_connections.find(c);
    return it == g_server_connections.end() ? nullptr : it->second.get();
}

// Waits for `events` on fd within the deadline.
base::IoStatus wait_for(int fd, short events, const base::Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, deadline.poll_ms());
        // An error or hang-up on the socket also counts as ready: the recv or sendmsg that follows
        // then gets the real result and its errno.
        if (rc > 0) return base::IoStatus::ok;
        if (rc == 0) return base::IoStatus::timed_out;
        if (errno != EINTR) return base::IoStatus::failed;
        // A signal restarts the poll with only the time that is left, so repeated signals cannot
        // stretch the wait.
        if (deadline.passed()) return base::IoStatus::timed_out;
    }
}

// Moves what the inbox holds to its beginning.
void compact(Inbox& in) {
    // The two ranges may overlap, hence memmove. The length comes from held(), so begin and end
    // may change only afterwards, and end before begin, since it subtracts the old begin.
    std::memmove(in.bytes.get(), in.bytes.get() + in.begin, in.held());
    in.end -= in.begin;
    in.begin = 0;
}

// Receives into the inbox until it holds at least `want` bytes (the room
// after its end is enough for them); it may take more, as far as its room.
base::IoStatus fill(int fd, Inbox& in, size_t want, const base::Deadline& deadline) {
    while (in.held() < want) {
        // The caller's promise of room matters here: with end at kInboxSize the length would be 0,
        // and recv's 0 would be taken for a closed peer.
        const ssize_t r = ::recv(fd, in.bytes.get() + in.end, kInboxSize - in.end, MSG_DONTWAIT);
        if (r > 0) {
            in.end += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return base::IoStatus::closed;
        // Neither a signal nor an empty socket ends the fill; the bytes already received stay in
        // the inbox.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::IoStatus::failed;
        const auto status = wait_for(fd, POLLIN, deadline);
        if (status != base::IoStatus::ok) return status;
    }
    return base::IoStatus::ok;
}

// Writes frames laid out in iovecs whole (the iovecs are advanced as they
// go), with MSG_NOSIGNAL. frame_end[k] is the index of the iovec after frame
// k's last. Each frame must be written within frame_ms of the end of the one
// before (of the call, for the first), as a single message's send would be;
// frame_ms < 0: no bound.
base::IoStatus write_frames(int fd, iovec* iov, size_t count, const size_t* frame_end, int frame_ms) {
    // Each call starts a new time limit counted from now.
    const auto bound = [frame_ms] {
        return frame_ms < 0 ? base::Deadline::never() : base::Deadline::after(std::chrono::milliseconds(frame_ms));
    };
    base::Deadline deadline = bound();
    size_t at = 0;     // the first iovec not yet written whole
    size_t frame = 0;  // the first frame not yet written whole
    while (at < count) {
        msghdr h{};
        h.msg_iov = iov + at;
        // One sendmsg takes at most IOV_MAX iovecs; the outer loop sends the rest.
        h.msg_iovlen = std::min<size_t>(count - at, IOV_MAX);
        const ssize_t r = ::sendmsg(fd, &h, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return base::IoStatus::failed;
            // Only a full socket is waited for.
            const auto status = wait_for(fd, POLLOUT, deadline);
            if (status != base::IoStatus::ok) return status;
            continue;
        }
        // Steps over the iovecs that went out whole and trims the one cut in the middle. With
        // lengths 28, 100, 28 and 150 bytes written, two are done, 22 bytes are left over, and the
        // third is moved on by 22 with 6 still to send.
        auto left = static_cast<size_t>(r);
        while (at < count && left >= iov[at].iov_len) {
            left -= iov[at].iov_len;
            ++at;
        }
        if (at < count) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
        // The limit is renewed only when a frame has been completed. A peer that takes a few bytes
        // at a time within one frame gains no time by it.
        const size_t before = frame;
        while (frame_end[frame] <= at && at < count) ++frame;
        if (frame != before) deadline = bound();
    }
    return base::IoStatus::ok;
}

// A failed transfer reported as the message layer reports it.
void socket_failure(const msg_connection* c, int operation, base::IoStatus status) {
    // A poll that runs out sets no errno, so the time-out is put there for the error code to be
    // derived from; for a failed call errno is still the one it left.
    if (status == base::IoStatus::timed_out) errno = ETIMEDOUT;
    sock_set_error(sock_code_from_errno(errno));
    sock_error(__FILE__, __LINE__, operation, c->peer);
}

// Builds one report of three lines and then records it; a connection with no peer name is reported
// as "the peer".
void frame_error(const msg_connection* c, const char* what) {
    err_msg("QRNBASIC", 0, "FRAME", c->peer[0] ? c->peer : "the peer", nullptr);
    err_msg("QRNBASIC", 1, "FRAME", what, nullptr);
    err_msg("QRNBASIC", 2, "FRAME", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// Encodes into a frame this function owns and frees as soon as the write is over, whether it
// succeeded or not. The time limit covers the whole frame, not each partial write.
int send_bounded(msg_connection* c, const vm_message& m) {
    sock_set_error(0);
    unsigned char* frame = nullptr;
    size_t size = 0;
    if (msg_encode(&m, &frame, &size) < 0) return -1;
    const auto status =
        base::write_exact(c->sock, frame, size, base::Deadline::after(std::chrono::milliseconds(g_send_ms.load())));
    mem_free(frame);
    if (status == base::IoStatus::ok) return 0;
    socket_failure(c, SOCK_SEND, status);
    return -1;
}

// A null connection is left to msg_send to deal with, as is one that vm_server_open did not
// accept.
int send(msg_connection* c, const vm_message& m) {
    if (c && is_server_connection(c)) return send_bounded(c, m);
    return msg_send(&m, c, 1);
}

// The caller then assigns the union member that belongs to this subtype; the two must agree,
// because the subtype alone tells which member is in use.
vm_message make(int32_t subtype) {
    vm_message m;
    m.subtype = subtype;
    return m;
}

}  // namespace

int vm_server_start(int* port, const char* address) {
    int listener = msg_srv_start(port, address);
    if (listener < 0) return -1;
    // The listener is already open here, so a failed registration has to close it again before
    // returning.
    if (vm_register() < 0) {
        msg_srv_stop(listener);
        return -1;
    }
    return listener;
}

void vm_server_stop(int listener) { msg_srv_stop(listener); }

msg_connection* vm_server_open(int listener, const vm_handlers* table) {
    // A null table leaves the handlers installed earlier in place. The new ones go in before the
    // accept, so the first message of this connection already meets them, and so do connections
    // opened before.
    if (table) {
        std::lock_guard lock(g_handlers_mu);
        g_handlers = *table;
    }
    msg_connection* c = msg_srv_open(listener, vm_dispatch);
    if (c) {
        std::lock_guard lock(g_server_mu);
        // The inbox starts without a buffer; the first receive allocates it. Should the address be
        // that of an earlier connection, the old inbox is replaced.
        g_server_connections.insert_or_assign(c, std::make_unique<Inbox>());
    }
    return c;
}

void vm_server_close(msg_connection* connection) {
    {
        // The entry goes before the connection is closed. The other way round, an address reused
        // by a new connection in the meantime could lose its fresh inbox.
        std::lock_guard lock(g_server_mu);
        g_server_connections.erase(connection);
    }
    msg_srv_close(connection);
}

// Zero or a negative value brings back the default of 30000. A send already under way keeps the
// limit it started with.
void vm_set_send_timeout_ms(int ms) { g_send_ms = ms > 0 ? ms : VM_SEND_TIMEOUT_MS; }

namespace {

// A read that did not bring its bytes: the deadline, a message cut by the
// peer, or a socket error.
int read_failed(const msg_connection* c, base::IoStatus why) {
    if (why == base::IoStatus::timed_out) return VM_RECV_TIMED_OUT;
    if (why == base::IoStatus::closed) frame_error(c, "The connection ended inside a message.");
    else socket_failure(c, SOCK_RECV, why);
    return -1;
}

// The receive of a connection without an inbox: exactly the message's bytes.
int recv_exact(msg_connection* c, void* user, const base::Deadline& deadline) {
    uint8_t head[4];
    size_t got = 0;
    // got separates a peer that left between messages from one that left inside one: closing after
    // 0 bytes gives 0, closing after 2 of the 4 length bytes is an error.
    auto status = base::read_exact(c->sock, head, sizeof head, deadline, &got);
    if (got == 0 && (status == base::IoStatus::closed || (status == base::IoStatus::failed && errno == ECONNRESET)))
        return 0;  // the peer went away between messages
    if (status != base::IoStatus::ok) return read_failed(c, status);
    const uint32_t length = base::load_u32be(head);
    // The length does not count its own 4 bytes, and at least the 4 of the message type must
    // follow. The check comes before the allocation, so a wild value never sets its size. A data
    // message of 100 bytes announces 124 and fills a frame of 128.
    if (length < 4 || length > MSG_FRAME_MAX) {
        frame_error(c, ("The message announces a wrong length (" + std::to_string(length) + " bytes).").c_str());
        return -1;
    }
    const auto frame = std::make_unique_for_overwrite<uint8_t[]>(length + 4u);
    std::memcpy(frame.get(), head, sizeof head);
    status = base::read_exact(c->sock, frame.get() + 4, length, deadline);
    if (status != base::IoStatus::ok) return read_failed(c, status);
    void* message = msg_decode(frame.get(), length + 4u, c->peer);
    if (!message) return -1;
    // The dispatch takes over the message and frees it; without one it is freed here.
    if (c->dispatch) c->dispatch(message, user);
    else mem_free(message);
    return 1;
}

}  // namespace

int vm_server_recv(msg_connection* c, void* user, int request_ms) {
    sock_set_error(0);
    if (!c) {
        err_prog(__FILE__, __LINE__, "No connection to receive on");
        return -1;
    }
    // A limit of 0 or less becomes 1 ms, so bytes already there can still be read.
    const auto deadline = base::Deadline::after(std::chrono::milliseconds(request_ms > 0 ? request_ms : 1));
    // An observer may see begun with no whole after it: the peer closed, the read failed or the
    // message could not be decoded.
    observe(user, vm_receive_step::begun);
    Inbox* in = inbox_of(c);
    if (!in) return recv_exact(c, user, deadline);
    if (!in->bytes) {
        in->bytes = std::make_unique_for_overwrite<uint8_t[]>(kInboxSize);
        in->begin = in->end = 0;
    }
    // Makes room for the length word at the end of the buffer. At most 3 bytes are held in that
    // case, so the move is cheap.
    if (in->begin + 4 > kInboxSize) compact(*in);
    auto status = fill(c->sock, *in, 4, deadline);
    if (in->held() == 0 &&
        (status == base::IoStatus::closed || (status == base::IoStatus::failed && errno == ECONNRESET)))
        return 0;  // the peer went away between messages
    if (status != base::IoStatus::ok) return read_failed(c, status);
    const uint32_t length = base::load_u32be(in->bytes.get() + in->begin);
    if (length < 4 || length > MSG_FRAME_MAX) {
        frame_error(c, ("The message announces a wrong length (" + std::to_string(length) + " bytes).").c_str());
        return -1;
    }
    const size_t frame_size = length + size_t(4);
    void* message = nullptr;
    if (frame_size <= kInboxSize) {
        // Moves only when the frame would run past the end. Take two frames of 150000 bytes: after
        // the first, begin is 150000 and the second would end at 300000, beyond 262144, so the
        // part already received goes to the front first.
        if (in->begin + frame_size > kInboxSize) compact(*in);
        status = fill(c->sock, *in, frame_size, deadline);
        if (status != base::IoStatus::ok) return read_failed(c, status);
        message = msg_decode(in->bytes.get() + in->begin, frame_size, c->peer);
        // Moved on before the dispatch, so that a handler asking vm_server_buffered hears about
        // the next message and not about its own.
        in->begin += frame_size;
    } else {
        // Larger than the inbox: read into a frame of its own, exactly.
        const auto frame = std::make_unique_for_overwrite<uint8_t[]>(frame_size);
        // The frame is larger than the whole inbox, so everything held belongs to it and fits.
        // With a frame of 300004 bytes and a full inbox of 262144, the remaining 37860 are read
        // straight into place, and nothing of the next message is taken.
        const size_t had = in->held();
        std::memcpy(frame.get(), in->bytes.get() + in->begin, had);
        in->begin = in->end = 0;
        status = base::read_exact(c->sock, frame.get() + had, frame_size - had, deadline);
        if (status != base::IoStatus::ok) return read_failed(c, status);
        message = msg_decode(frame.get(), frame_size, c->peer);
    }
    // The message holds its own copy of what it carries: an empty inbox
    // starts again at its beginning, and goes after a small message.
    if (in->held() == 0) {
        in->begin = in->end = 0;
        if (frame_size < kSmallFrame) in->bytes.reset();
    }
    // Tested only after the inbox has been brought up to date, so a message that does not decode
    // leaves it consistent.
    if (!message) return -1;
    observe(user, vm_receive_step::whole);
    if (c->dispatch) c->dispatch(message, user);
    else mem_free(message);
    observe(user, vm_receive_step::handled);
    return 1;
}

// True for even a part of a message, such as 2 bytes of its length word; the next vm_server_recv
// then waits for the rest within its limit. False for a connection without an inbox.
bool vm_server_buffered(const msg_connection* c) {
    const Inbox* in = inbox_of(c);
    return in && in->held() != 0;
}

void vm_set_receive_observer(vm_receive_observer observer) { g_observer = observer; }

void vm_set_drop_handler(vm_drop_handler handler) {
    std::lock_guard lock(g_handlers_mu);
    g_drop = handler;
}

// Owns the message from here on: it is one block, so a single mem_free also ends the strings,
// names and bytes given to the handler. A handler that needs them later has to copy them.
void vm_dispatch(void* message, void* user) {
    auto* m = static_cast<vm_message*>(message);
    if (!m) return;
    // One copy serves the whole call, so a table installed meanwhile takes effect with the next
    // message.
    const vm_handlers h = handlers();
    if (m->type != VM_MESSAGE_TYPE) {
        err_prog(__FILE__, __LINE__, "Wrong message type: %d", m->type);
        mem_free(m);
        return;
    }
    switch (m->subtype) {
    case VM_ADMIN:
        // Here and below, a null entry in the table drops the message without a report; the drop
        // handler hears only of kinds and subtypes that have no case.
        if (h.admin) h.admin(user, m->admin.operation, m->admin.text);
        break;
    case VM_CONTEXT: {
        const auto& c = m->context;
        if (h.context) h.context(user, c.host, c.system, c.user, c.pid, c.admin);
        break;
    }
    case VM_DATA: {
        const auto& d = m->data;
        if (h.data) h.data(user, d.size, d.length, d.last, d.bytes);
        break;
    }
    case VM_HEADER: {
        const auto& x = m->header;
        if (h.header) h.header(user, x.content, x.element, x.binary, x.size, x.time);
        break;
    }
    case VM_REQUEST: {
        const auto& q = m->request;
        // The four request kinds share one signature, so the switch only picks the function and
        // one call below serves them all. It stays null for an unknown kind.
        void (*handler)(void*, int32_t, char**) = nullptr;
        switch (q.kind) {
        case VM_REQ_DELETE: handler = h.del; break;
        case VM_REQ_GET: handler = h.get; break;
        case VM_REQ_PUT: handler = h.put; break;
        case VM_REQ_STAT: handler = h.stat; break;
        default:
            if (vm_drop_handler drop = drop_handler()) drop(user, m->subtype, q.kind);
            else err_prog(__FILE__, __LINE__, "Wrong request type: %d", q.kind);
            break;
        }
        if (handler) handler(user, q.count, q.names);
        break;
    }
    case VM_STATUS:
        if (h.status) h.status(user, m->status.status, m->status.text);
        break;
    case VM_TRANSACTION:
        if (h.transaction) h.transaction(user, m->transaction.operation, m->transaction.name);
        break;
    default:
        // Element, version, resources, state, task and version record messages end up here, as do
        // unknown subtypes. The kind -1 tells the drop handler that this was not a request.
        if (vm_drop_handler drop = drop_handler()) drop(user, m->subtype, -1);
        else err_prog(__FILE__, __LINE__, "Wrong version message subtype %d", m->subtype);
        break;
    }
    mem_free(m);
}

int vm_send_data(msg_connection* c, int32_t size, int32_t length, uint32_t last, const char* bytes) {
    vm_message m = make(VM_DATA);
    m.data = {size, length, last, bytes};
    return send(c, m);
}

// A count of 0 succeeds and writes nothing.
int vm_send_data_blocks(msg_connection* c, const vm_data* blocks, int count) {
    sock_set_error(0);
    if (!c || count < 0 || (count > 0 && !blocks)) {
        err_prog(__FILE__, __LINE__, "No connection or data blocks to send");
        return -1;
    }
    // Sized in full at the start: the iovecs point into this buffer, and growing it later would
    // leave them pointing at freed memory.
    std::vector<unsigned char> heads(static_cast<size_t>(count) * VM_DATA_HEAD);
    std::vector<iovec> iov;
    iov.reserve(static_cast<size_t>(count) * 2);
    std::vector<size_t> frame_end;
    frame_end.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const vm_data& d = blocks[i];
        // All blocks are checked before the first byte is written, so a bad one in the middle
        // sends nothing rather than half a series.
        if (d.length < 0 || d.length > VM_DATA_LENGTH_MAX || (d.length > 0 && !d.bytes)) {
            err_prog(__FILE__, __LINE__, "Data block of %d bytes cannot be sent", d.length);
            return -1;
        }
        unsigned char* head = heads.data() + static_cast<size_t>(i) * VM_DATA_HEAD;
        vm_data_head(head, d.size, d.length, d.last);
        iov.push_back({head, VM_DATA_HEAD});
        // A block without bytes gets no second iovec, its frame being the head alone. Blocks of
        // 100, 0 and 50 bytes give five iovecs and frame_end 2, 3, 5. The const is cast away only
        // because iovec has no const form; sendmsg just reads.
        if (d.length > 0) iov.push_back({const_cast<char*>(d.bytes), static_cast<size_t>(d.length)});
        frame_end.push_back(iov.size());
    }
    // The limit is read once, so all frames of this call share it even if the setting changes
    // meanwhile.
    const int frame_ms = is_server_connection(c) ? g_send_ms.load() : -1;
    const auto status = write_frames(c->sock, iov.data(), iov.size(), frame_end.data(), frame_ms);
    if (status == base::IoStatus::ok) return 0;
    socket_failure(c, SOCK_SEND, status);
    return -1;
}

int vm_send_element(msg_connection* c, const char* element, const char* directory, const char* archive) {
    vm_message m = make(VM_ELEMENT);
    m.element = {element, directory, archive};
    return send(c, m);
}

int vm_send_header(msg_connection* c, const char* content, const char* element, uint32_t binary, uint32_t size,
                   uint32_t time) {
    vm_message m = make(VM_HEADER);
    m.header = {content, element, binary, size, time};
    return send(c, m);
}

int vm_send_version(msg_connection* c, int32_t version) {
    vm_message m = make(VM_VERSION);
    m.version = {version};
    return send(c, m);
}

int vm_send_resources(msg_connection* c, int32_t shm_total, int32_t shm_free, int32_t data_total,
                      int32_t data_free, int32_t files_total, int32_t files_free) {
    vm_message m = make(VM_RESOURCES);
    // Filled by position from six values of one type: reordering the fields of vm_resources would
    // still compile and send them under the wrong meaning.
    m.resources = {shm_total, shm_free, data_total, data_free, files_total, files_free};
    return send(c, m);
}

int vm_send_state(msg_connection* c, uint32_t stopping, uint32_t locked) {
    vm_message m = make(VM_STATE);
    m.state = {stopping, locked};
    return send(c, m);
}

int vm_send_status(msg_connection* c, int32_t status, const char* text) {
    vm_message m = make(VM_STATUS);
    m.status = {status, text};
    return send(c, m);
}

int vm_send_task(msg_connection* c, int32_t task_id, int32_t task_state, int32_t trans_state, uint32_t elapsed,
                 const char* host, const char* system, const char* user, int32_t pid) {
    vm_message m = make(VM_TASK);
    m.task = {task_id, task_state, trans_state, elapsed, host, system, user, pid};
    return send(c, m);
}

int vm_send_version_record(msg_connection* c, const char* content, const char* directory, const char* archive,
                           uint32_t flags, int32_t offset, int32_t size, int32_t compressed, uint32_t time) {
    vm_message m = make(VM_VERSION_RECORD);
    // By position again; offset, size and compressed are neighbours of the same type, so their
    // order here must follow the struct.
    m.version_record = {content, directory, archive, flags, offset, size, compressed, time};
    return send(c, m);
}
