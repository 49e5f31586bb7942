#include "QRNTMLoop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FairShare.h"
#include "PeerIo.h"
#include "QRNTMAccess.h"
#include "QRNTMConnection.h"
#include "QRNTMFiles.h"
#include "QRNTMHandlers.h"
#include "QRNTMOutput.h"

namespace qrntm {

namespace {

// The bytes of one request that are read without asking the memory budget:
// every request but a large trace or command text fits, and the connection
// slots bound what they hold in all (63 x 64 KiB).
constexpr uint64_t FREE_REQUEST_BYTES = 64 * 1024;
// Beyond that, what the requests being read may hold: two of the protocol's
// blocks per peer, eight in all. A request message carries a path, a command
// line or a trace text, never a file's data (blocks travel on a worker's
// connection), so a legitimate client stays far below either bound.
constexpr uint64_t PEER_READ_BUDGET = 2 * GET_BLOCK_SIZE;
constexpr uint64_t TOTAL_READ_BUDGET = 8 * GET_BLOCK_SIZE;
// What the GETs being sent may hold in whole blocks: as much per peer and in
// all as the requests being read, so that a peer whose connections never
// read their replies holds no more for having more connections.
constexpr uint64_t PEER_REPLY_BUDGET = 2 * GET_BLOCK_SIZE;
constexpr uint64_t TOTAL_REPLY_BUDGET = 8 * GET_BLOCK_SIZE;

// What the loop knows of a connection it reads: touched by the loop thread
// only (a worker's connection has none of it).
struct Conn {
    std::string peer;     // the peer as the shares count it ("10.1.2.3", "local user 1000")
    std::string in;       // the bytes of the request being read
    uint64_t frame = 0;   // its whole length, once its header is in
    uint64_t budgeted = 0;  // bytes of `in` counted against the read budget
    std::optional<base::RequestClock> clock;
    std::string out;      // reply bytes the peer has not taken yet
    size_t out_done = 0;
    base::Deadline out_deadline;
    bool closing = false;  // close once `out` is sent
    std::optional<TraceStream> trace;  // an open MSG_LOG_APPEND stream

    bool sending() const noexcept { return out_done < out.size(); }
};

struct ClientTable {
    std::mutex lock;
    std::vector<int> select_set;  // the listening socket first, order kept
    ClientSlot slots[MAX_CLIENT_SLOTS];
    // The connection slots among the peers: each connection's slot in the
    // share (empty: none), and the memory of the requests being read.
    base::FairShare share{MAX_SELECT_SOCKETS - 1, DEFAULT_PEER_SHARE};
    base::ShareSlot share_slot[MAX_CLIENT_SLOTS];
    base::MemoryBudget read_budget{TOTAL_READ_BUDGET, PEER_READ_BUDGET};
    int nb_running = 0;
    int max_clients = 0;  // high-water index: slots are searched below it
    Conn conn[MAX_CLIENT_SLOTS];  // the loop thread's own
};

ClientTable& table() {
    static ClientTable t;
    return t;
}

base::MemoryBudget& replies() {
    static base::MemoryBudget budget{TOTAL_REPLY_BUDGET, PEER_REPLY_BUDGET};
    return budget;
}

int wake_fds[2] = {-1, -1};
// Written by the signal handler on whichever thread takes the signal.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> count_flag{false};
std::atomic<uint32_t> worker_serial{1};
int worker_timeout_ms = 300000;
int read_timeout_ms = 30000;
int idle_timeout_ms = 300000;

const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : ""; }

std::string cut(const std::optional<std::string>& s, size_t n) { return s ? s->substr(0, n) : std::string(); }

void remove_from_set(ClientTable& t, int sock) {
    auto it = std::find(t.select_set.begin(), t.select_set.end(), sock);
    if (it != t.select_set.end()) t.select_set.erase(it);
}

// Frees slot `index` (the lock held).
void release_slot(ClientTable& t, int index) {
    ClientSlot& s = t.slots[index];
    if (!s.in_use) return;
    if (s.socket >= 0) {
        if (::shutdown(s.socket, SHUT_RDWR) < 0)
            debug_print("Shutdown on %d failed (errno = %d)\n", s.socket, errno);
        ::close(s.socket);
        remove_from_set(t, s.socket);
    }
    s.worker = 0;
    s.socket = -1;
    s.in_use = 0;
    s.routing = 0;
    s.last_message.reset();
    t.share_slot[index].reset();
    --t.nb_running;
}

// A slot for a new connection (the lock held): the first free one below the
// high-water index, else the one at it; -1 when the table is full.
int take_slot(ClientTable& t) {
    for (int i = 0; i < t.max_clients; ++i)
        if (!t.slots[i].in_use) return i;
    if (t.max_clients < MAX_CLIENT_SLOTS) return t.max_clients++;
    return -1;
}

// The slot of a connection by its place in the share, or -1 (the lock held).
int slot_of_share(const ClientTable& t, base::FairShare::Id id) {
    for (int i = 0; i < t.max_clients; ++i)
        if (t.slots[i].in_use && t.share_slot[i].id() == id) return i;
    return -1;
}

void reset_conn(Conn& c);
void close_slot(int index);
void evict_slot(int index);

void drain_wakeup() {
    char buf[256];
    while (::read(wake_fds[0], buf, sizeof buf) > 0) {
    }
}

// Connections taken from the listen queue in one pass of the loop before it
// serves the others.
constexpr int kAcceptsPerPass = 16;

struct AcceptState {
    int failures = 0;
    bool fatal = false;
};

// Accepts one connection; false when none was waiting (or the call failed).
bool accept_client(int listen_sock, AcceptState& st) {
    ClientTable& t = table();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // An interrupted call, or a connection the peer aborted before it was
        // accepted, is no failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) return true;
        sys_perror("get_message:accept");
        log_error("Error in accept\n");
        if (++st.failures >= MAX_ACCEPT_FAILURES) {
            log_error("accept failed %d times in a row: the manager stops.\n", st.failures);
            st.fatal = true;
        }
        return false;
    }
    st.failures = 0;
    debug_print("A new client is connecting...\n");
    const uint32_t ip = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    const std::string who = ipv4_text(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    if (!access_rules().allows(ip)) {
        log_error("Connection from %s refused: the peer is not listed in %s.\n", who.c_str(),
                  access_rules().file.c_str());
        ::close(fd);
        return true;
    }
    // The peer as the shares count it: its address, and for a loopback one
    // the local user owning the connecting socket, whatever its address (a
    // connection reset by now is the one unnamed peer).
    const std::string peer_key = base::identify_peer(fd).key();
    base::FairShare::Admission admission;
    int victim = -1;
    {
        std::lock_guard g(t.lock);
        admission = t.share.admit(peer_key);
        if (admission.evicted) victim = slot_of_share(t, *admission.evicted);
    }
    if (!admission.admitted) {
        if (admission.refusal == base::FairShare::Admission::Refusal::cap)
            log_error("Connection from %s refused: %u connections from %s are open already.\n", who.c_str(),
                      t.share.cap(), peer_key.c_str());
        else  // every peer holding slots is at or below its fair share
            log_error("Connection from %s refused: %u connections are open already.\n", who.c_str(),
                      t.share.slots());
        ::close(fd);
        return true;
    }
    if (admission.evicted) {
        // The newcomer takes the slot of the peer above its share: that
        // peer's least active connection, whoever serves it.
        log_error("%s.\n", base::FairShare::eviction_text(admission, peer_key).c_str());
        if (victim >= 0) evict_slot(victim);
    }
    int index = -1;
    {
        std::lock_guard g(t.lock);
        // The select set and the share count the same connections; a set
        // still full (a closing worker's socket) refuses the newcomer.
        if (static_cast<int>(t.select_set.size()) < MAX_SELECT_SOCKETS && t.nb_running < MAX_CLIENT_SLOTS)
            index = take_slot(t);
        if (index >= 0) {
            t.select_set.push_back(fd);
            ClientSlot& s = t.slots[index];
            s = ClientSlot{};
            s.socket = fd;
            s.in_use = 1;
            s.peer_ipv4 = ip;
            s.peer = who;
            t.share_slot[index] = std::move(admission.slot);
            ++t.nb_running;
        } else {
            admission.slot.reset();
        }
    }
    if (index < 0) {
        log_error("Connection from %s refused: %d connections are open already.\n", who.c_str(),
                  MAX_SELECT_SOCKETS - 1);
        ::close(fd);
        return true;
    }
    Conn& c = t.conn[index];
    reset_conn(c);
    c.peer = peer_key;
    c.clock.emplace(std::chrono::milliseconds(read_timeout_ms), std::chrono::milliseconds(idle_timeout_ms));
    log_message("Connection from %s\n", who.c_str());
    set_socket_options(fd);
    MessagePtr greeting = new_message(ACK, ROUTE_NONE, nullptr, 0);
    if (!greeting) {
        log_error("Could not allocate a ACK message for new client.\n");
        unregister_client(index);
        return true;
    }
    greeting->socket = fd;
    if (send_message(*greeting, false) != 0) log_error("Failed sending ACK message to new client.\n");
    return true;
}

// Takes the message's words into the slot of its socket.
void register_client_msg(const TransferMessage& m) {
    ClientTable& t = table();
    MessagePtr copy = dup_message(m);
    if (copy) copy->payload.clear();
    std::lock_guard g(t.lock);
    int index = -1;
    for (int i = 0; i < t.max_clients; ++i)
        if (t.slots[i].in_use && t.slots[i].socket == m.socket) index = i;
    if (index < 0) {
        index = take_slot(t);
        if (index < 0) return;
        t.slots[index] = ClientSlot{};
        t.slots[index].socket = m.socket;
        t.slots[index].in_use = 1;
        ++t.nb_running;
        log_error("register_client_msg: first message\n");
    }
    ClientSlot& s = t.slots[index];
    s.pid = m.pid;
    s.last_message = std::move(copy);
    s.host = cut(m.host, 79);
    s.platform = cut(m.platform, 31);
    s.user = cut(m.user, 79);
    s.routing = 0;
}

using Worker = int (*)(Request&);

// What a request handed to a worker holds of the loop's read budget: given
// back when the worker has freed the request.
struct HeldBudget {
    std::string peer;
    uint64_t bytes = 0;
};

void worker_main(Worker fn, Request req, HeldBudget held) {
    qrn_set_io_timeout(worker_timeout_ms);
    const int sock = req.sock;
    fn(req);
    req.msg.reset();
    if (held.bytes) table().read_budget.give_back(held.peer, held.bytes);
    unregister_client_from_sock(sock);
    // A transfer's blocks are freed by now: give their memory back, so that
    // many large transfers at once leave no lasting mark on the manager.
    base::release_free_memory();
    wake_loop();
}

// Hands the request's connection to a worker thread, with what its message
// holds of the read budget (`budgeted` becomes 0). When no thread can be
// started the connection is closed.
void start_worker(Worker fn, Request req, uint64_t& budgeted, const char* failure_text) {
    ClientTable& t = table();
    const int index = req.slot;
    const std::string id = opt(req.msg->client_id);
    HeldBudget held{t.conn[index].peer, std::exchange(budgeted, 0)};
    {
        std::lock_guard g(t.lock);
        t.slots[index].worker = worker_serial.fetch_add(1) + 1;
        // A worker that waits for the peer's blocks is reading its request;
        // the others work and answer.
        t.share_slot[index].set(req.msg && req.msg->type == MSG_PUT ? base::SlotState::reading
                                                                    : base::SlotState::replying);
    }
    const uint64_t held_bytes = held.bytes;
    try {
        std::thread(worker_main, fn, std::move(req), std::move(held)).detach();
    } catch (const std::system_error&) {
        if (held_bytes) t.read_budget.give_back(t.conn[index].peer, held_bytes);
        log_error(failure_text, id.c_str());
        {
            std::lock_guard g(t.lock);
            t.slots[index].worker = 0;
        }
        unregister_client(index);
    }
}

enum class Then { next_slot, end_walk, keep_open };

// `budgeted`: what the message holds of the read budget; a request handed to
// a worker takes it along (it is 0 afterwards).
Then dispatch(int index, MessagePtr msg, uint64_t& budgeted, bool& stop) {
    Request req;
    {
        ClientTable& t = table();
        std::lock_guard g(t.lock);
        const ClientSlot& s = t.slots[index];
        req.slot = index;
        req.sock = s.socket;
        req.peer_ipv4 = s.peer_ipv4;
        req.peer = s.peer;
        req.host = s.host;
        req.platform = s.platform;
        req.user = s.user;
    }
    req.share_peer = table().conn[index].peer;
    const TransferMessage& m = *msg;
    const std::string payload = m.payload_text();
    const char* id = opt(m.client_id);
    const char* user = opt(m.user);
    const char* host = opt(m.host);
    const int type = m.type;
    req.msg = std::move(msg);
    switch (type) {
    case MSG_START:
        verbose_print("Received MSG_START from client <%s> <info=%s>.\n", id, payload.c_str());
        log_message("(%s,%s,%s) start %d %s\n", id, user, host, m.value, payload.c_str());
        start_client_session(req);
        return Then::end_walk;
    case MSG_CMD:
        verbose_print("Received MSG_CMD from client <id=%s>.\n", id);
        log_message("%s Execute <%s>\n", id, payload.c_str());
        start_worker(exec_command, std::move(req), budgeted,
                     "An error occurred when starting a thread to execute the command <id=%s>.\n");
        return Then::keep_open;
    case MSG_PUT:
        verbose_print("Received MSG_PUT from client <id=%s>.\n", id);
        log_message("%s Put file <%s, binary=%d, cprss=%d>\n", id, payload.c_str(), m.code, m.value);
        start_worker(put_file, std::move(req), budgeted,
                     "An error occurred when starting a thread to put a file <id=%s>.\n");
        return Then::keep_open;
    case MSG_GET:
        verbose_print("Received MSG_GET from client <id=%s>.\n", id);
        log_message("%s Get file <%s, bin=%d, cprss=%d>\n", id, payload.c_str(), m.code, m.value);
        start_worker(get_file, std::move(req), budgeted,
                     "An error occurred when starting a thread to get a file <id=%s>.\n");
        return Then::keep_open;
    case MSG_STOP:
        if (!req.from_loopback()) {
            log_error("MSG_STOP from %s refused: only a client on 127.0.0.1 may stop the manager.\n",
                      req.peer.c_str());
            return Then::next_slot;
        }
        verbose_print("Received MSG_STOP from client <id=%s>.\n", id);
        log_message("%s Stop server requested by user %s from host %s\n", id, user, host);
        stop = true;
        return Then::next_slot;
    case MSG_EXIT:
        verbose_print("Received MSG_EXIT from client <id=%s>.\n", id);
        return Then::end_walk;
    case MSG_ERR:
        log_error("Received MSG_ERR <%s> from client <id=%s>.\n", payload.c_str(), id);
        return Then::keep_open;
    case MSG_ENV:
        verbose_print("Received MSG_ENV from client <id=%s>.\n", id);
        log_message("%s qrn_ch_ws <%s>\n", id, payload.c_str());
        Register_env(req);
        return Then::end_walk;
    case MSG_FINISH:
        verbose_print("Received MSG_FINISH from client <id=%s> <info=%s>.\n", id, payload.c_str());
        log_message("%s stop %d %s\n", id, m.value, payload.c_str());
        end_client_session(req, "STOP");
        return Then::end_walk;
    case MSG_DELETE:
        verbose_print("Received MSG_DELETE from client <id=%s>.\n", id);
        log_message("%s rm <%s>\n", id, payload.c_str());
        delete_files(req);
        return Then::end_walk;
    case MSG_ABORT:
        verbose_print("Received MSG_ABORT from client <id=%s> <info=%s>.\n", id, payload.c_str());
        log_message("%s abort %d %s\n", id, m.value, payload.c_str());
        end_client_session(req, "ABORT");
        return Then::end_walk;
    case MSG_INFO:
        verbose_print("Received MSG_INFO <%s> from client <id=%s>.\n", payload.c_str(), id);
        if (m.code == 1) count_flag = !count_flag;
        send_info(req);
        return Then::end_walk;
    case MSG_ROUTE:
        verbose_print("Received MSG_ROUTE from client <id=%s>.\n", id);
        log_message("%s Turn routing on\n", id);
        {
            ClientTable& t = table();
            std::lock_guard g(t.lock);
            t.slots[index].routing = 1;
        }
        start_worker(exec_routing, std::move(req), budgeted,
                     "An error occurred when starting a thread for routing <id=%s>.\n");
        return Then::keep_open;
    case MSG_LOG_WRITE:
        log_write(req);
        return Then::end_walk;
    case MSG_LOG_APPEND:
        // The messages that follow are read by the loop like any request.
        if (std::optional<TraceStream> stream = log_append(req)) {
            table().conn[index].trace = std::move(stream);
            return Then::keep_open;
        }
        return Then::end_walk;
    case MSG_REFRESH:
        verbose_print("Received MSG_REFRESH <%s> from client <id=%s>.\n", payload.c_str(), id);
        refresh_control(req);
        return Then::end_walk;
    default:
        log_error("Received unknown message (%d).\nHaving communication trouble with client (%s/%s) <id=%s>?\n", type,
                  user, host, id);
        return Then::next_slot;
    }
}

}  // namespace

int init_loop_wakeup() {
    if (wake_fds[0] >= 0) return 0;
    return ::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK);
}

void wake_loop() {
    if (wake_fds[1] < 0) return;
    const int err = errno;
    char c = 'w';
    [[maybe_unused]] ssize_t n = ::write(wake_fds[1], &c, 1);
    errno = err;
}

void loop_signal(int sig) {
    pending_signal = sig;
    wake_loop();
}

bool debug_count() { return count_flag; }

void unregister_client(int index) {
    debug_print("unregister_client: index = %d.\n", index);
    ClientTable& t = table();
    std::lock_guard g(t.lock);
    if (index >= 0 && index < MAX_CLIENT_SLOTS) release_slot(t, index);
}

void unregister_client_from_sock(int sock) {
    debug_print("unregister_client_from_sock: sock = %d.\n", sock);
    ClientTable& t = table();
    std::lock_guard g(t.lock);
    for (int i = 0; i < MAX_CLIENT_SLOTS; ++i) {
        if (t.slots[i].in_use && t.slots[i].socket == sock) {
            release_slot(t, i);
            return;
        }
    }
    error_print("unregister_client_from_sock(%d): not found\n", sock);
}

void stop_clients() {
    ClientTable& t = table();
    const base::Deadline flush_deadline = base::Deadline::after(std::chrono::milliseconds(2000));
    qrn_set_send_queue(nullptr);
    std::lock_guard g(t.lock);
    for (int i = 0; i < t.max_clients; ++i) {
        ClientSlot& s = t.slots[i];
        if (!s.in_use) {
            debug_print("stop_clients: %s is already stopped.\n", s.host.c_str());
            continue;
        }
        if (s.worker != 0) {
            ::shutdown(s.socket, SHUT_RDWR);
            continue;
        }
        // A reply still on its way goes first, within the time the stop
        // leaves (the loop's queue is gone by now).
        Conn& c = t.conn[i];
        if (c.sending()) {
            if (base::write_exact(s.socket, c.out.data() + c.out_done, c.out.size() - c.out_done, flush_deadline) !=
                base::IoStatus::ok) {
                ::shutdown(s.socket, SHUT_RDWR);
                continue;
            }
            c.out_done = c.out.size();
        }
        static const char stop_text[] = "Stop now!";
        MessagePtr m = new_message(MSG_STOP, ROUTE_NONE, stop_text, sizeof stop_text - 1);
        if (m) m->socket = s.socket;
        // Every client's STOP goes within what is left of the same 2 s.
        qrn_set_io_timeout(std::max(1, flush_deadline.poll_ms()));
        if (!m || send_message(*m, false) != 0) log_error("Failed sending message STOP to client %s.\n", s.host.c_str());
    }
}

namespace {

// The loop's send queue: a reply the peer does not take at once waits in its
// connection's buffer, and the loop sends it as the peer reads.
class LoopSendQueue : public QRNSendQueue {
public:
    bool queued(int sock) override {
        const int i = loop_index(sock);
        return i >= 0 && table().conn[i].sending();
    }
    bool queue(int sock, std::string_view bytes) override {
        const int i = loop_index(sock);
        if (i < 0) return false;
        Conn& c = table().conn[i];
        if (!c.sending()) {
            c.out.clear();
            c.out_done = 0;
            c.out_deadline = base::Deadline::after(std::chrono::milliseconds(read_timeout_ms));
        }
        c.out.append(bytes);
        return true;
    }

private:
    // The slot of a connection the loop reads, or -1.
    static int loop_index(int sock) {
        ClientTable& t = table();
        std::lock_guard g(t.lock);
        for (int i = 0; i < t.max_clients; ++i)
            if (t.slots[i].in_use && t.slots[i].socket == sock && t.slots[i].worker == 0) return i;
        return -1;
    }
};

// Forgets the loop's state of a connection: its buffers are freed (not kept
// for the next connection of the slot) and its share of the read budget given
// back.
void reset_conn(Conn& c) {
    if (c.trace) log_append_end(*c.trace);
    const bool large = c.in.capacity() + c.out.capacity() > (1u << 20);
    if (c.budgeted) table().read_budget.give_back(c.peer, c.budgeted);
    {
        // Moved out, not assigned over: a string assigned an empty one keeps
        // its buffer.
        Conn gone(std::move(c));
    }
    c = Conn{};
    if (large) base::release_free_memory();
}

void close_slot(int index) {
    reset_conn(table().conn[index]);
    unregister_client(index);
}

// Closes a connection whose slot went to a newcomer, with a reset: its peer
// may not be reading, and an orderly end would wait behind the bytes it left
// in the send queue for as long as it does not read. One a worker serves is
// shut down, so that the worker's wait on the socket ends and its next read
// or write fails; it ends by itself, and its socket is closed (so reset) when
// it does, never under it. The socket leaves the set at once, so the
// newcomer has its place.
void evict_slot(int index) {
    ClientTable& t = table();
    {
        std::lock_guard g(t.lock);
        ClientSlot& s = t.slots[index];
        if (s.in_use && s.socket >= 0) qrn_reset_on_close(s.socket);
        if (s.in_use && s.worker != 0) {
            if (s.socket >= 0) {
                ::shutdown(s.socket, SHUT_RDWR);
                remove_from_set(t, s.socket);
            }
            return;
        }
    }
    close_slot(index);
}

// Tells the share where a connection the loop reads stands: answered, in the
// middle of a request, or idle.
void note_state(int index) {
    ClientTable& t = table();
    const Conn& c = t.conn[index];
    const base::SlotState state = c.sending() || c.closing ? base::SlotState::replying
                                  : c.in.empty()           ? base::SlotState::idle
                                                           : base::SlotState::reading;
    std::lock_guard g(t.lock);
    if (t.slots[index].in_use && t.slots[index].worker == 0) t.share_slot[index].set(state);
}

// After a request handled in the loop: the connection closes once its reply
// is sent.
void finish_slot(int index) {
    Conn& c = table().conn[index];
    if (c.sending()) {
        c.closing = true;
        note_state(index);
        return;
    }
    close_slot(index);
}

// Sends what the peer takes of a queued reply. false when the connection broke.
bool flush_out(Conn& c, int sock) {
    while (c.sending()) {
        const ssize_t n = ::send(sock, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    std::string().swap(c.out);
    c.out_done = 0;
    return true;
}

enum class ReadResult { partial, whole, closed, malformed, over_budget };

// Reads what has arrived of the connection's request, never past its end. The
// buffer grows with what arrives, never with what is announced, and past its
// first FREE_REQUEST_BYTES only as far as the read budget lets it.
ReadResult read_request(Conn& c, int sock, base::MemoryBudget& budget) {
    constexpr size_t head_len = HEADER_LEN_SHORT + 1;
    while (true) {
        const uint64_t want_total = c.frame ? c.frame : head_len;
        if (c.in.size() >= want_total) return ReadResult::whole;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(want_total - c.in.size(), 1u << 20));
        const size_t at = c.in.size();
        if (c.in.capacity() < at + want) {
            const uint64_t grown = std::min<uint64_t>(want_total, std::max<uint64_t>(at + want, 2 * at));
            const uint64_t counted = grown > FREE_REQUEST_BYTES ? grown - FREE_REQUEST_BYTES : 0;
            if (counted > c.budgeted) {
                if (!budget.take(c.peer, counted - c.budgeted)) return ReadResult::over_budget;
                c.budgeted = counted;
            }
            c.in.reserve(static_cast<size_t>(grown));
        }
        c.in.resize(at + want);
        const ssize_t n = ::recv(sock, c.in.data() + at, want, MSG_DONTWAIT);
        c.in.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n == 0) return ReadResult::closed;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::partial;
            return ReadResult::closed;
        }
        c.clock->bytes_arrived();
        if (!c.frame && c.in.size() == head_len) {
            const std::optional<uint64_t> size = qrn_frame_payload_size(c.in, HEADER_LEN_SHORT);
            if (!size) return ReadResult::malformed;
            c.frame = head_len + *size;
        }
    }
}

}  // namespace

base::MemoryBudget& reply_budget() { return replies(); }

int monit_clients(int listen_sock, const LoopTimes& times) {
    ClientTable& t = table();
    worker_timeout_ms = times.worker_ms;
    read_timeout_ms = times.read_ms;
    idle_timeout_ms = times.worker_ms;
    // QRN_TM_PEER_SHARE is the most of the 63 connections one peer may hold
    // while some are free; once all are taken the fair share rules.
    t.share.configure(MAX_SELECT_SOCKETS - 1, static_cast<uint32_t>(settings().peer_share));
    qrn_set_io_timeout(times.read_ms);
    LoopSendQueue send_queue;
    qrn_set_send_queue(&send_queue);
    struct QueueGuard {
        ~QueueGuard() { qrn_set_send_queue(nullptr); }
    } queue_guard;
    {
        std::lock_guard g(t.lock);
        t.select_set.assign(1, listen_sock);
    }
    AcceptState accept_state;
    bool stop = false;
    std::vector<pollfd> fds;
    std::map<int, short> ready;
    while (!stop) {
        // 1. The sockets to watch: the listening socket, the wake-up pipe and
        // every connection that no worker owns; the wait ends at the first
        // limit of a connection that falls due.
        fds.clear();
        fds.push_back({listen_sock, POLLIN, 0});
        fds.push_back({wake_fds[0], POLLIN, 0});
        auto due = base::SteadyClock::now() + std::chrono::milliseconds(times.wait_ms);
        {
            std::lock_guard g(t.lock);
            for (int i = 0; i < t.max_clients; ++i) {
                const ClientSlot& s = t.slots[i];
                if (!s.in_use || s.worker != 0 || s.socket < 0) continue;
                const Conn& c = t.conn[i];
                // A connection is read only once what the loop owes it has
                // gone out: its next request (maybe a worker's) never passes
                // a queued reply.
                short events = c.closing || c.sending() ? 0 : POLLIN;
                if (c.sending()) {
                    events |= POLLOUT;
                    if (auto at = c.out_deadline.at()) due = std::min(due, *at);
                }
                if (c.clock && !c.closing) due = std::min(due, c.clock->due());
                fds.push_back({s.socket, events, 0});
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - base::SteadyClock::now()).count();
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, times.wait_ms)));
        const int poll_errno = errno;
        if (pending_signal) {
            log_error("Received signal %d.\n", pending_signal.load());
            return 5;
        }
        ready.clear();
        if (n > 0) {
            if (fds[1].revents) {
                drain_wakeup();
                --n;
            }
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents) ready[fds[i].fd] = fds[i].revents;
            if (fds[0].revents) {
                // Every connection waiting, up to a pass's worth, so that a
                // burst never outgrows the listen queue.
                for (int k = 0; k < kAcceptsPerPass && accept_client(listen_sock, accept_state); ++k) {
                }
                if (accept_state.fatal) return 5;
            } else if (n > 0) {
                std::lock_guard g(t.lock);
                if (t.nb_running == 0) log_error("Received a message but no more client managed.\n");
            }
        } else if (n == 0) {
            std::lock_guard g(t.lock);
            if (t.nb_running == 0) t.max_clients = 0;
        } else if (poll_errno != EINTR) {
            error_print("errno = %d\n", poll_errno);
            errno = poll_errno;
            sys_perror("monit_clients:select");
            return 5;
        }
        if (count_flag) {
            std::lock_guard g(t.lock);
            error_print("#DBG# Max clients = %d / nb running = %d\n", t.max_clients, t.nb_running);
        }

        // 6. The slot walk: replies on their way, the requests that have
        // come whole, and the limits of every connection the loop reads.
        // Nothing here waits on a peer.
        for (int index = 0;; ++index) {
            int sock = -1, pid = 0;
            std::string host, user, peer;
            {
                std::lock_guard g(t.lock);
                while (index < t.max_clients && !t.slots[index].in_use) ++index;
                if (index >= t.max_clients) break;
                const ClientSlot& s = t.slots[index];
                if (s.worker != 0 || s.socket < 0) continue;
                sock = s.socket;
                pid = s.pid;
                host = s.host;
                user = s.user;
                peer = s.peer;
            }
            Conn& c = t.conn[index];
            if (!c.clock) continue;  // accepted in this pass, after the poll
            const auto r = ready.find(sock);
            const short revents = r == ready.end() ? 0 : r->second;

            if (c.sending()) {
                if (!flush_out(c, sock)) {
                    debug_print("Received <nil> from (%d,%s,%s) -> unregister it assuming it has disappeared.\n", pid,
                                host.c_str(), user.c_str());
                    close_slot(index);
                    continue;
                }
                if (c.sending() && c.out_deadline.passed()) {
                    log_error("The reply to (%d,%s,%s) at %s was not taken within %d ms: connection closed.\n", pid,
                              host.c_str(), user.c_str(), peer.c_str(), read_timeout_ms);
                    qrn_reset_on_close(sock);
                    close_slot(index);
                    continue;
                }
            }
            if (c.closing) {
                if (!c.sending()) close_slot(index);
                continue;
            }
            if (c.sending()) continue;

            ReadResult got = ReadResult::partial;
            if (revents & (POLLIN | POLLHUP | POLLERR)) got = read_request(c, sock, t.read_budget);
            if (got == ReadResult::over_budget) {
                log_error("The request of (%d,%s,%s) at %s would pass what requests being read may hold (%llu bytes "
                          "per peer, %llu in all; %s holds %llu, all peers %llu): connection closed.\n",
                          pid, host.c_str(), user.c_str(), peer.c_str(), static_cast<unsigned long long>(PEER_READ_BUDGET),
                          static_cast<unsigned long long>(TOTAL_READ_BUDGET), c.peer.c_str(),
                          static_cast<unsigned long long>(t.read_budget.held(c.peer)),
                          static_cast<unsigned long long>(t.read_budget.total_held()));
                close_slot(index);
                continue;
            }
            if (got == ReadResult::closed) {
                debug_print("Received <nil> from (%d,%s,%s) -> unregister it assuming it has disappeared.\n", pid,
                            host.c_str(), user.c_str());
                close_slot(index);
                continue;
            }
            if (got == ReadResult::malformed) {
                log_error("Invalid message from (%d,%s,%s) at %s, connection closed: %s", pid, host.c_str(),
                          user.c_str(), peer.c_str(), get_last_error_message().c_str());
                close_slot(index);
                continue;
            }
            if (got == ReadResult::partial) {
                switch (c.clock->expired()) {
                case base::RequestClock::Expiry::request:
                    log_error("No whole message from (%d,%s,%s) at %s within %d ms: connection closed.\n", pid,
                              host.c_str(), user.c_str(), peer.c_str(), read_timeout_ms);
                    close_slot(index);
                    break;
                case base::RequestClock::Expiry::idle:
                    log_error("No request from (%d,%s,%s) at %s within %d ms: connection closed.\n", pid, host.c_str(),
                              user.c_str(), peer.c_str(), idle_timeout_ms);
                    close_slot(index);
                    break;
                case base::RequestClock::Expiry::none:
                    note_state(index);
                    break;
                }
                continue;
            }

            // A whole request: decode it and give its buffer back.
            const std::string header = c.in.substr(0, HEADER_LEN_SHORT);
            const bool large = c.in.capacity() > (1u << 20);
            MessagePtr m;
            try {
                m = parse_message(std::move(c.in), false, sock);
            } catch (const std::bad_alloc&) {
                log_error("get_message: allocation for new message failed. No more memory to proceed.\n");
                close_slot(index);
                continue;
            }
            if (!m) {
                log_error("Invalid message from (%d,%s,%s) at %s, connection closed: %s", pid, host.c_str(),
                          user.c_str(), peer.c_str(), get_last_error_message().c_str());
                close_slot(index);
                continue;
            }
            debug_print("Received message: %s\n", header.c_str());
            std::string().swap(c.in);
            c.frame = 0;
            c.clock->request_done();
            // The message holds what its buffer was counted for until it is
            // freed.
            uint64_t budgeted = std::exchange(c.budgeted, 0);

            if (c.trace) {
                // A message of an open trace stream.
                const bool more = log_append_more(*c.trace, *m);
                m.reset();
                if (budgeted) t.read_budget.give_back(c.peer, budgeted);
                if (large) base::release_free_memory();
                if (!more) finish_slot(index);
                else note_state(index);
                continue;
            }
            register_client_msg(*m);
            Then then = dispatch(index, std::move(m), budgeted, stop);
            // A large request handled here is freed by now (a worker's
            // gives its memory back when the worker ends).
            if (budgeted) t.read_budget.give_back(c.peer, budgeted);
            if (large) base::release_free_memory();
            if (then == Then::keep_open) {
                note_state(index);
                continue;
            }
            finish_slot(index);
            if (then == Then::end_walk) break;
        }
    }
    return 0;
}

}  // namespace qrntm
