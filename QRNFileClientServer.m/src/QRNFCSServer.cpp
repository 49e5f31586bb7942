#include "QRNFCSServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "ByteOrder.h"
#include "PeerIo.h"
#include "qrnbasic.h"

namespace {

std::mutex g_handlers_mu;
vm_handlers g_handlers{};
vm_drop_handler g_drop = nullptr;

vm_handlers handlers() {
    std::lock_guard lock(g_handlers_mu);
    return g_handlers;
}

vm_drop_handler drop_handler() {
    std::lock_guard lock(g_handlers_mu);
    return g_drop;
}

std::atomic<vm_receive_observer> g_observer{nullptr};

void observe(void* user, vm_receive_step step) {
    if (vm_receive_observer o = g_observer.load()) o(user, step);
}

// The connections vm_server_open accepted: their sends are bounded.
std::mutex g_server_mu;
std::unordered_set<const msg_connection*> g_server_connections;
std::atomic<int> g_send_ms{VM_SEND_TIMEOUT_MS};

bool is_server_connection(const msg_connection* c) {
    std::lock_guard lock(g_server_mu);
    return g_server_connections.count(c) != 0;
}

// A failed transfer reported as the message layer reports it.
void socket_failure(const msg_connection* c, int operation, base::IoStatus status) {
    if (status == base::IoStatus::timed_out) errno = ETIMEDOUT;
    sock_set_error(sock_code_from_errno(errno));
    sock_error(__FILE__, __LINE__, operation, c->peer);
}

void frame_error(const msg_connection* c, const char* what) {
    err_msg("QRNBASIC", 0, "FRAME", c->peer[0] ? c->peer : "the peer", nullptr);
    err_msg("QRNBASIC", 1, "FRAME", what, nullptr);
    err_msg("QRNBASIC", 2, "FRAME", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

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

int send(msg_connection* c, const vm_message& m) {
    if (c && is_server_connection(c)) return send_bounded(c, m);
    return msg_send(&m, c, 1);
}

vm_message make(int32_t subtype) {
    vm_message m;
    m.subtype = subtype;
    return m;
}

}  // namespace

int vm_server_start(int* port, const char* address) {
    int listener = msg_srv_start(port, address);
    if (listener < 0) return -1;
    if (vm_register() < 0) {
        msg_srv_stop(listener);
        return -1;
    }
    return listener;
}

void vm_server_stop(int listener) { msg_srv_stop(listener); }

msg_connection* vm_server_open(int listener, const vm_handlers* table) {
    if (table) {
        std::lock_guard lock(g_handlers_mu);
        g_handlers = *table;
    }
    msg_connection* c = msg_srv_open(listener, vm_dispatch);
    if (c) {
        std::lock_guard lock(g_server_mu);
        g_server_connections.insert(c);
    }
    return c;
}

void vm_server_close(msg_connection* connection) {
    {
        std::lock_guard lock(g_server_mu);
        g_server_connections.erase(connection);
    }
    msg_srv_close(connection);
}

void vm_set_send_timeout_ms(int ms) { g_send_ms = ms > 0 ? ms : VM_SEND_TIMEOUT_MS; }

int vm_server_recv(msg_connection* c, void* user, int request_ms) {
    sock_set_error(0);
    if (!c) {
        err_prog(__FILE__, __LINE__, "No connection to receive on");
        return -1;
    }
    const auto deadline = base::Deadline::after(std::chrono::milliseconds(request_ms > 0 ? request_ms : 1));
    // A read that did not bring its bytes: the deadline, a message cut by the
    // peer, or a socket error.
    const auto read_failed = [c](base::IoStatus why) {
        if (why == base::IoStatus::timed_out) return VM_RECV_TIMED_OUT;
        if (why == base::IoStatus::closed) frame_error(c, "The connection ended inside a message.");
        else socket_failure(c, SOCK_RECV, why);
        return -1;
    };
    observe(user, vm_receive_step::begun);
    uint8_t head[4];
    size_t got = 0;
    auto status = base::read_exact(c->sock, head, sizeof head, deadline, &got);
    if (got == 0 && (status == base::IoStatus::closed || (status == base::IoStatus::failed && errno == ECONNRESET)))
        return 0;  // the peer went away between messages
    if (status != base::IoStatus::ok) return read_failed(status);
    const uint32_t length = base::load_u32be(head);
    if (length < 4 || length > MSG_FRAME_MAX) {
        frame_error(c, ("The message announces a wrong length (" + std::to_string(length) + " bytes).").c_str());
        return -1;
    }
    // The frame lives for this message only: a large request leaves nothing
    // held by the connection.
    const auto frame = std::make_unique_for_overwrite<uint8_t[]>(length + 4u);
    std::memcpy(frame.get(), head, sizeof head);
    status = base::read_exact(c->sock, frame.get() + 4, length, deadline);
    if (status != base::IoStatus::ok) return read_failed(status);
    void* message = msg_decode(frame.get(), length + 4u, c->peer);
    if (!message) return -1;
    observe(user, vm_receive_step::whole);
    if (c->dispatch) c->dispatch(message, user);
    else mem_free(message);
    observe(user, vm_receive_step::handled);
    return 1;
}

void vm_set_receive_observer(vm_receive_observer observer) { g_observer = observer; }

void vm_set_drop_handler(vm_drop_handler handler) {
    std::lock_guard lock(g_handlers_mu);
    g_drop = handler;
}

void vm_dispatch(void* message, void* user) {
    auto* m = static_cast<vm_message*>(message);
    if (!m) return;
    const vm_handlers h = handlers();
    if (m->type != VM_MESSAGE_TYPE) {
        err_prog(__FILE__, __LINE__, "Wrong message type: %d", m->type);
        mem_free(m);
        return;
    }
    switch (m->subtype) {
    case VM_ADMIN:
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
    m.version_record = {content, directory, archive, flags, offset, size, compressed, time};
    return send(c, m);
}
