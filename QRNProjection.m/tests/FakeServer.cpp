/*
 * Runs an in-process server that speaks the client's message protocol, so that tests can put, get,
 * stat and delete versions held in memory. An accept thread gives each connection a Session and a
 * thread of its own, which feeds received messages to dispatch until the connection ends. The log,
 * the stored versions and the session list are shared between threads under mu_; a separate mutex
 * and condition variable let a test stop a transfer at a chosen data block and let it go on.
 */
#include "FakeServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "QRNFCSClient.h"
#include "QRNFCSIdent.h"
#include "QRNFCSMessage.h"
#include "StreamHelpers.h"
#include "qrnbasic.h"

namespace fake {

// One connection's state. The put fields are touched only by dispatch on the session's own thread,
// so they need no lock.
struct Server::Session {
    msg_connection* connection = nullptr;
    Server* server = nullptr;
    std::thread thread;
    // The put batch being received.
    bool in_put = false;
    std::vector<std::string> put_names;
    std::vector<std::pair<std::string, Version>> items;
    // True from an item's header to its last data block; data arriving while it is false is
    // counted and logged but not kept.
    bool item_open = false;
    int data_blocks = 0;
    bool closing = false;
};

namespace {

// Gives the count followed by the names, as in "2 A B", and stops early at a null name or a null
// list.
std::string joined(int count, char** names) {
    std::string out = std::to_string(count);
    for (int i = 0; i < count && names && names[i]; ++i) out += std::string(" ") + names[i];
    return out;
}

}  // namespace

void dispatch(void* message, void* user) {
    auto* m = static_cast<vm_message*>(message);
    // Frees the message on every way out, the early returns of a failed get included.
    std::unique_ptr<vm_message, void (*)(void*)> owned(m, mem_free);
    auto* s = static_cast<Server::Session*>(user);
    Server* srv = s->server;
    msg_connection* c = s->connection;
    // Takes mu_ for the one append, since all sessions write to the same log.
    auto note = [&](const std::string& line) {
        std::lock_guard g(srv->mu_);
        srv->log_.push_back(line);
    };
    switch (m->subtype) {
    case VM_CONTEXT:
        note("context " + std::to_string(m->context.admin) + " " + m->context.system);
        vm_send_status(c, 0, nullptr);
        break;
    case VM_TRANSACTION:
        note("trans " + std::to_string(m->transaction.operation) + " " + m->transaction.name);
        vm_send_status(c, 0, nullptr);
        break;
    case VM_ADMIN: {
        note("admin " + std::to_string(m->admin.operation) + " " + m->admin.text);
        if (m->admin.operation == 9) {
            vm_send_task(c, 1, srv->admin_task_state.load(), 0, 5, "h", "WIN", "u", 7);
            vm_send_task(c, 2, 6, 1, 5, "h", "WIN", "u", 8);
        } else if (m->admin.operation == 8) {
            vm_send_state(c, 0, 1);
        }
        vm_send_status(c, 0, nullptr);
        break;
    }
    case VM_REQUEST: {
        const auto& q = m->request;
        // Indexed by the request kind, so the order must follow the VM_REQ_ values; a kind outside
        // 0 to 3 is logged as "request".
        static const char* kinds[] = {"delete", "get", "put", "stat"};
        note(std::string(q.kind >= 0 && q.kind < 4 ? kinds[q.kind] : "request") + " " + joined(q.count, q.names));
        if (q.kind == VM_REQ_DELETE) {
            {
                std::lock_guard g(srv->mu_);
                for (int i = 0; i < q.count; ++i) srv->versions_.erase(q.names[i]);
            }
            // The answer is the status the test chose, whether or not the names were stored.
            vm_send_status(c, srv->delete_status.load(), nullptr);
        } else if (q.kind == VM_REQ_PUT) {
            // A put request gets no answer yet: headers and data blocks follow, and the client's
            // closing status message draws the reply.
            s->in_put = true;
            s->put_names.assign(q.names, q.names + std::max(q.count, 0));
            s->items.clear();
            s->item_open = false;
            s->data_blocks = 0;
        } else if (q.kind == VM_REQ_GET || q.kind == VM_REQ_STAT) {
            const bool get = q.kind == VM_REQ_GET;
            const auto fault = static_cast<GetFault>(srv->get_fault.load());
            for (int i = 0; i < q.count; ++i) {
                Version v;
                bool found;
                {
                    // The version is copied under the lock and sent without it, so a slow or held
                    // transfer doesn't block other sessions or the test's own calls.
                    std::lock_guard g(srv->mu_);
                    auto it = srv->versions_.find(q.names[i]);
                    found = it != srv->versions_.end();
                    if (found) v = it->second;
                }
                if (!get) {
                    // A stat reports an unknown name as a header with a null element and all bits
                    // set in size and time, then goes on to the next name.
                    vm_send_header(c, q.names[i], found ? v.element.c_str() : IDENT_NULL, v.binary,
                                   found ? static_cast<uint32_t>(v.plain.size()) : 0xFFFFFFFFu,
                                   found ? v.time : 0xFFFFFFFFu);
                    continue;
                }
                if (!found) {
                    // An unknown name ends the whole get with this status, which carries the name;
                    // later names are not looked at and no final status follows.
                    vm_send_status(c, -1, q.names[i]);
                    return;
                }
                std::string stream = v.stream;
                uint32_t size = static_cast<uint32_t>(v.plain.size());
                if (fault == GetFault::Corrupt && stream.size() > 20) stream[stream.size() / 2] ^= 0x55;
                // The byte before the last lies wholly in the CRC (the stream
                // ends with the CRC's 32 bits and at most 7 bits of padding).
                if (fault == GetFault::BadCrc && stream.size() >= 19) stream[stream.size() - 2] ^= 0x10;
                // Only the announced size changes, not the stream: 200000 bytes are announced as
                // 199999 here, or as 200001 by the next fault.
                if (fault == GetFault::LongerThanHeader && size > 0) --size;
                if (fault == GetFault::ShorterThanHeader) ++size;
                vm_send_header(c, q.names[i], v.element.c_str(), v.binary, size, v.time);
                if (stream.empty()) {
                    // An empty version still needs a block marked last, which the loop below would
                    // not send for an empty stream.
                    vm_send_data(c, 0, 0, 1, nullptr);
                    continue;
                }
                // Only the final block is marked last: a stream of 40000 bytes goes out as 16384,
                // 16384 and 7232.
                for (size_t off = 0; off < stream.size(); off += 16384) {
                    const size_t n = std::min<size_t>(16384, stream.size() - off);
                    // With hold_at_data at 1 the first block is sent and the wait comes before the
                    // second. A value of 0 or less never holds, because off is above 0 here.
                    if (off > 0 && off / 16384 == size_t(std::max(0, srv->hold_at_data.load()))) srv->hold();
                    // The cut comes after the first block, so the fault shows only with a stream
                    // longer than 16384 bytes.
                    if (fault == GetFault::CloseInside && off > 0) {
                        ::shutdown(c->sock, SHUT_RDWR);
                        s->closing = true;
                        return;
                    }
                    vm_send_data(c, 0, static_cast<int32_t>(n), off + n >= stream.size() ? 1 : 0,
                                 stream.data() + off);
                }
            }
            for (int i = 0; i < srv->stat_extra_headers.load() && !get; ++i)
                vm_send_header(c, IDENT_NULL, IDENT_NULL, 0, 1, 1);
            vm_send_status(c, get ? srv->get_status.load() : 0, nullptr);
        }
        break;
    }
    case VM_HEADER: {
        const auto& h = m->header;
        note(std::string("header ") + h.content + " " + h.element + " " + std::to_string(h.binary) + " " +
             std::to_string(h.size));
        // A header with a null content identifier is logged but opens no item.
        if (!ident_is_null(h.content)) {
            Version v;
            v.element = h.element;
            v.binary = h.binary;
            v.time = h.time;
            s->items.emplace_back(h.content, v);
            s->item_open = true;
        }
        break;
    }
    case VM_DATA: {
        const auto& d = m->data;
        note("data " + std::to_string(d.size) + " " + std::to_string(d.length) + " " + std::to_string(d.last));
        if (s->item_open && d.length > 0) s->items.back().second.stream.append(d.bytes, static_cast<size_t>(d.length));
        if (d.last) s->item_open = false;
        // Blocks are counted from 1 over the whole put, not per item, so 0 turns off both this
        // hold and the close below.
        if (s->data_blocks + 1 == srv->hold_at_data.load()) srv->hold();
        if (++s->data_blocks == srv->close_after_data.load()) {
            ::shutdown(c->sock, SHUT_RDWR);
            s->closing = true;
        }
        break;
    }
    case VM_STATUS: {
        note("status " + std::to_string(m->status.status));
        // Ends a put batch, which is stored whole or not at all: a non-zero status from the
        // client, or one stream that doesn't decompress, leaves versions_ as it was and is
        // answered with -1.
        if (s->in_put) {
            s->in_put = false;
            bool ok = m->status.status == 0;
            for (auto& [content, v] : s->items)
                if (ok && !testing_support::decompress(v.stream, &v.plain)) ok = false;
            if (ok) {
                std::lock_guard g(srv->mu_);
                for (auto& [content, v] : s->items) srv->versions_[content] = v;
            }
            vm_send_status(c, ok ? 0 : -1, nullptr);
        }
        break;
    }
    default: note("subtype " + std::to_string(m->subtype)); break;
    }
}

Server::Server(const char* bind) {
    net_start();
    vm_register();
    port_ = 0;
    listener_ = msg_srv_start(&port_, bind);
    // Started last, because the loop uses listener_ at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Held sessions are released first, or their threads could never be joined; the
// acceptor is joined next, so that no session is added afterwards. Shutting the sockets down then
// ends pending receives, and a connection is closed only once its thread is done with it.
Server::~Server() {
    release();
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard g(mu_);
        for (auto& s : sessions_)
            if (s->connection) ::shutdown(s->connection->sock, SHUT_RDWR);
    }
    // Joined without mu_, which serve takes on its way out.
    for (auto& s : sessions_) {
        if (s->thread.joinable()) s->thread.join();
        msg_srv_close(s->connection);
    }
    msg_srv_stop(listener_);
    net_stop();
}

void Server::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_ when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        msg_connection* c = msg_srv_open(listener_, dispatch);
        if (!c) continue;
        if (const int bytes = receive_buffer.load(); bytes > 0)
            ::setsockopt(c->sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        auto s = std::make_unique<Session>();
        s->connection = c;
        s->server = this;
        ++accepted_;
        ++open_;
        // Stays valid after the move, since the vector holds pointers and sessions are not removed
        // from it before destruction.
        Session* raw = s.get();
        std::lock_guard g(mu_);
        sessions_.push_back(std::move(s));
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

void Server::serve(Session* s) {
    // The server speaks first: its protocol version goes out before anything is received.
    vm_send_version(s->connection, protocol_version.load());
    while (!s->closing && msg_recv(s->connection, s, 1) > 0) {
    }
    {
        std::lock_guard g(mu_);
        ::shutdown(s->connection->sock, SHUT_RDWR);
    }
    err_clear();
    --open_;
}

// Blocks the calling session's thread until release. Neither flag is ever reset, so after one
// release later holds return at once, and a test that needs a second hold needs a new server.
void Server::hold() {
    std::unique_lock g(hold_mu_);
    held_ = true;
    hold_cv_.notify_all();
    hold_cv_.wait(g, [this] { return released_; });
}

// Returns false if no session reached its hold within the timeout.
bool Server::wait_held(std::chrono::milliseconds timeout) {
    std::unique_lock g(hold_mu_);
    return hold_cv_.wait_for(g, timeout, [this] { return held_; });
}

void Server::release() {
    std::lock_guard g(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
}

std::vector<std::string> Server::log() {
    std::lock_guard g(mu_);
    return log_;
}

void Server::clear_log() {
    std::lock_guard g(mu_);
    log_.clear();
}

std::map<std::string, Version> Server::versions() {
    std::lock_guard g(mu_);
    return versions_;
}

// Stores a version directly, without a connection or a log entry, replacing one of the same name.
// Compression is done before the lock is taken.
void Server::store(const std::string& content, const std::string& plain, uint32_t binary) {
    Version v;
    v.element = std::string(IDENT_LEN, 'E');
    v.binary = binary;
    v.time = 1234567;
    v.plain = plain;
    v.stream = plain.empty() ? std::string() : testing_support::compress(plain);
    std::lock_guard g(mu_);
    versions_[content] = v;
}

}  // namespace fake
