#include "RelayModes.h"

#include "PeerIo.h"
#include "ProxyCapture.h"
#include "ProxyFormats.h"
#include "ProxyLoop.h"
#include "ProxyPlugin.h"
#include "ProxySockets.h"
#include "ProxyTrace.h"
#include "SlowCalls.h"
#include "WinError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <list>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <unordered_map>

namespace proxy {

void Outbound::ClosePipe() {
    CloseSocket(pipeRead);
    CloseSocket(pipeWrite);
    piped = 0;
}

void RelaySlot::Close() {
    CloseSocket(clientSocket);
    CloseSocket(targetSocket);
    toTarget.Clear();
    toClient.Clear();
    toTarget.ClosePipe();
    toClient.ClosePipe();
}

namespace {

constexpr size_t kMaxListEntries = 256;
constexpr size_t kMaxListItem = 255;
// Memory kept by an Outbound once it is empty again.
constexpr size_t kKeptOutbound = 4 * kRelayBufferSize;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- Non-blocking transfers -----------------------------------------------------------

// One receive that does not wait: the count (> 0), 0 when nothing is there,
// -1 when the peer closed or the socket failed.
long RecvNow(int sock, uint8_t* buffer, size_t capacity) {
    while (true) {
        ssize_t r = ::recv(sock, buffer, capacity, MSG_DONTWAIT);
        if (r > 0) return static_cast<long>(r);
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Sends what the socket takes now: the count sent, or -1 when it failed.
long SendNow(int sock, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t r = ::send(sock, data + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    return static_cast<long>(done);
}

// Bytes for a socket: sent at once when nothing waits ahead of them, the
// rest kept in order. false when the socket failed (or there is none).
bool Queue(Outbound& o, int sock, const uint8_t* data, size_t length, int64_t nowMs) {
    if (sock < 0) return false;
    if (length == 0) return true;
    if (o.batch) {
        o.batch->insert(o.batch->end(), data, data + length);
        return true;
    }
    size_t done = 0;
    if (o.Pending() == 0) {
        o.Clear();
        long sent = SendNow(sock, data, length);
        if (sent < 0) return false;
        done = static_cast<size_t>(sent);
        if (done == length) return true;
        o.progressMs = nowMs;
    }
    o.bytes.insert(o.bytes.end(), data + done, data + length);
    return true;
}

// Splices what waits in the pipe on to the socket, as much as it takes now.
// false when the socket failed; *moved tells whether bytes went out.
bool FlushPipe(Outbound& o, int sock, int64_t nowMs, bool* moved) {
    while (o.piped > 0) {
        const ssize_t m = ::splice(o.pipeRead, nullptr, sock, nullptr, o.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
            o.piped -= static_cast<size_t>(m);
            o.progressMs = nowMs;
            *moved = true;
            continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    return true;
}

// Sends what waits: the pipe's bytes, then the kept ones. false when the
// socket failed; *moved tells whether bytes went out.
bool Flush(Outbound& o, int sock, int64_t nowMs, bool* moved) {
    *moved = false;
    if (o.Pending() == 0) return true;
    if (o.piped > 0) {
        if (!FlushPipe(o, sock, nowMs, moved)) return false;
        if (o.piped > 0) return true;  // the socket is full
    }
    if (o.Queued() == 0) return true;
    long sent = SendNow(sock, o.bytes.data() + o.offset, o.Queued());
    if (sent < 0) return false;
    if (sent > 0) {
        o.offset += static_cast<size_t>(sent);
        o.progressMs = nowMs;
        *moved = true;
    }
    if (o.Pending() == 0) {
        o.Clear();
        // A processed chunk may have made it large: give that back.
        if (o.bytes.capacity() > kKeptOutbound) o.bytes.shrink_to_fit();
    }
    return true;
}

constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr short kWritable = POLLOUT | POLLHUP | POLLERR | POLLNVAL;

// --- Listeners, the table and the connections still sending their header ----------------

struct Listener {
    int fd = -1;
    int port = 0;
    size_t entry = 0;       // -tunnel: the entry it forwards to
    bool ready = false;
    bool skipWait = false;  // out of the next wait (no descriptor was left for an accept)
};

class ListenerSet {
public:
    ~ListenerSet() {
        for (auto& l : list) CloseSocket(l.fd);
    }
    std::vector<Listener> list;
};

class RelayTable {
public:
    ~RelayTable() {
        for (auto& s : slots) s.Close();
    }
    int Append(RelaySlot slot) {
        slots.push_back(std::move(slot));
        return static_cast<int>(slots.size() - 1);
    }
    // Removes the slots whose sockets are both closed, from the highest index
    // down; `removed(index)` is called before each removal.
    template <typename F>
    void RemoveClosed(F removed) {
        for (size_t i = slots.size(); i-- > 0;) {
            if (slots[i].Open()) continue;
            slots[i].Close();  // its pipes, if any
            removed(static_cast<int>(i));
            slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    bool Busy() const {
        for (const auto& s : slots)
            if (s.toTarget.Pending() || s.toClient.Pending() || s.headerPending || s.draining) return true;
        return false;
    }
    std::vector<RelaySlot> slots;
};

// A connection of -forward or -untunnel whose header has not all arrived:
// it waits in the loop with a buffer of its own, never holding the others.
struct Incoming {
    Incoming(std::chrono::milliseconds requestLimit, std::chrono::milliseconds idleLimit)
        : clock(requestLimit, idleLimit) {}
    int sock = -1;
    uint32_t address = 0;  // network order
    std::string peer;
    base::ShareSlot ticket;
    base::RequestClock clock;
    std::array<uint8_t, 1 + 255 + 8> bytes{};
    size_t have = 0;
    short events = 0;
    // -untunnel: the header is in and the target is tried again at nextAttemptMs.
    bool retrying = false;
    int attempts = 0;
    int64_t nextAttemptMs = 0;
    int32_t port = 0;
    bool processing = false;
    // The target to reach: its name is being looked up on a worker
    // (lookingUp; lookupSubmitted once a worker took it), then its connect
    // is under way on `target` (-1 when it failed at once) until
    // connectDueMs. connectError: why the last attempt failed.
    std::string connectHost;
    int connectPort = 0;
    bool lookingUp = false;
    bool lookupSubmitted = false;
    bool connecting = false;
    int target = -1;
    int64_t connectDueMs = 0;
    std::string connectError;
    std::string host;  // -forward: the target named by the header, after mapping
    size_t entry = 0;     // -tunnel: the entry of the listener it came in on
    int listenPort = 0;   // -tunnel: that listener's port
    bool done = false;  // handed over to the table, or closed
    ~Incoming() {
        CloseSocket(sock);
        CloseSocket(target);
    }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
};
using IncomingList = std::list<Incoming>;

// The events a slot's sockets are waited for: a side is read while the
// other has less than one relay buffer waiting, written while it has bytes
// waiting.
void SlotEvents(const RelaySlot& s, short* client, short* target, bool readClientWithoutTarget) {
    *client = *target = 0;
    if (!s.draining) {
        if (s.clientSocket >= 0 && s.toTarget.Pending() < kRelayBufferSize &&
            (s.targetSocket >= 0 || readClientWithoutTarget))
            *client |= POLLIN;
        if (s.targetSocket >= 0 && s.toClient.Pending() < kRelayBufferSize) *target |= POLLIN;
    }
    if (s.toClient.Pending()) *client |= POLLOUT;
    if (s.toTarget.Pending()) *target |= POLLOUT;
}

// One wait over the listeners, every open socket of the table, the incoming
// connections and the workers' completions (wakeFd); marks what is ready.
// -1 when the wait failed.
int WaitRelay(ListenerSet& listeners, RelayTable& table, IncomingList* incoming, int milliseconds,
              bool readClientWithoutTarget, std::vector<pollfd>& set, int wakeFd, bool* woke) {
    set.clear();
    for (auto& l : listeners.list) {
        l.ready = false;
        set.push_back({l.skipWait ? -1 : l.fd, POLLIN, 0});
        l.skipWait = false;
    }
    for (auto& s : table.slots) {
        short c = 0, t = 0;
        SlotEvents(s, &c, &t, readClientWithoutTarget);
        // A socket waited for nothing still reports errors and hang-ups,
        // which are taken up once the other side has room again.
        set.push_back({c ? s.clientSocket : -1, c, 0});
        set.push_back({t ? s.targetSocket : -1, t, 0});
    }
    if (incoming)
        for (auto& in : *incoming) {
            if (in.connecting)
                set.push_back({in.target, POLLOUT, 0});
            else
                set.push_back({in.retrying || in.lookingUp ? -1 : in.sock, POLLIN, 0});
        }
    set.push_back({wakeFd, POLLIN, 0});
    int n;
    do {
        n = ::poll(set.data(), static_cast<nfds_t>(set.size()), milliseconds);
    } while (n < 0 && errno == EINTR && (milliseconds = 0, true));
    if (n < 0) return -1;
    size_t k = 0;
    for (auto& l : listeners.list) l.ready = PollReady(set[k++]);
    for (auto& s : table.slots) {
        s.clientEvents = set[k].fd >= 0 ? set[k].revents : 0;
        ++k;
        s.targetEvents = set[k].fd >= 0 ? set[k].revents : 0;
        ++k;
    }
    if (incoming)
        for (auto& in : *incoming) {
            in.events = set[k].fd >= 0 ? set[k].revents : 0;
            ++k;
        }
    *woke = set[k].fd >= 0 && (set[k].revents & POLLIN);
    return n;
}

// The wait of one turn: the mode's period, shorter while bytes wait to be
// written or headers to arrive, so that their time-outs are seen in time.
int TurnWait(int period, const RelayTable& table, const IncomingList* incoming) {
    if (table.Busy() || (incoming && !incoming->empty())) return std::min(period, 100);
    return period;
}

// Connections a listener hands over in one turn of a loop: the listen queue
// drains as fast as connections are decided (a refused or evicted one is
// closed at once), so that a newcomer is never queued behind a crowd's
// connections, while the relays still get their turn between batches.
constexpr int kAcceptsPerTurn = 256;

// Whether another connection waits on a listener now.
bool MoreWaiting(const Listener& l) {
    pollfd p{l.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// After an accept that failed for want of descriptors the listener sits out
// one wait, so the loop does not spin on it.
void NoteAcceptFailure(Listener& l) {
    if (AcceptFailedForDescriptors()) l.skipWait = true;
}

void TraceCannotManage() { Trace(0) << "Cannot manage more than " << static_cast<int>(kMaxSlots) << " connections"; }

// Takes a record of the table for a new connection. While records are free
// a peer may hold up to its cap (KVXProxyPeerShare); when every record is
// taken, the share gives up one connection of the peer holding the most
// above its fair share (idle the longest, else waiting the longest for its
// header or target), which is closed here with a line naming that peer.
// false, with the client closed and the refusal traced, when the connection
// gets no record.
bool AdmitConnection(int& client, base::FairShare& share, RelayTable& table, IncomingList* incoming,
                     std::string* peer, base::ShareSlot* ticket) {
    *peer = base::identify_peer(client).key();
    base::FairShare::Admission a = share.admit(*peer);
    if (!a.admitted) {
        CloseSocket(client);
        if (a.refusal == base::FairShare::Admission::Refusal::cap)
            Trace(0) << "Cannot manage more than " << static_cast<int>(share.cap()) << " connections from " << *peer;
        else
            TraceCannotManage();
        return false;
    }
    if (a.evicted) {
        for (auto& s : table.slots)
            if (s.ticket.id() == *a.evicted) s.Close();
        if (incoming)
            incoming->remove_if([&](const Incoming& in) { return in.ticket.id() == *a.evicted; });
        Trace(0) << base::FairShare::eviction_text(a, *peer);
    }
    *ticket = std::move(a.slot);
    return true;
}

// Traces each variable set to a value it does not take; false when there is any.
bool EnvironmentValid(const ProxyEnvironment& env) {
    bool valid = true;
    for (const std::string* problem :
         {&env.badSendTimeout, &env.badPeerShare, &env.badReadTimeout, &env.badListenAddress}) {
        if (problem->empty()) continue;
        Trace(0) << *problem;
        valid = false;
    }
    return valid;
}

// The line of a listener that could not be opened, with the cause.
std::string BindFailure(const std::string& what) {
    std::string line = "Unable to bind socket" + what;
    if (const char* cause = LastErrorText(); *cause) line += std::string(" ( ") + cause + " )";
    return line;
}

bool OpenListeners(ListenerSet& listeners) {
    for (auto& l : listeners.list) {
        l.fd = blocking::OpenListener(l.port);
        if (l.fd < 0) return false;
    }
    return true;
}

void StartRelayMode(int readTimeout, int sendTimeout, uint64_t needed) {
    uint64_t limit = PrepareProcess();
    ReportDescriptorLimit(limit, needed);
    SetListenAddress(std::getenv("KVXProxyListenAddress"));
    blocking::SetReadTimeout(readTimeout);
    blocking::SetSendTimeout(sendTimeout);
}

bool Expand(const PortList& list, std::vector<int>* ports) {
    if (list.Expand(ports)) return true;
    Trace(0) << "Cannot allocate more than " << static_cast<int>(kMaxPorts) << " ports";
    return false;
}

// --- The relay turn ------------------------------------------------------------------------

// What a mode does with the bytes of one read and when a side fails. Each
// handler traces in the mode's words; From* returns false when it closed the
// slot.
struct RelayHandlers {
    std::function<bool(RelaySlot&, int, const uint8_t*, size_t)> fromClient;
    std::function<bool(RelaySlot&, int, const uint8_t*, size_t)> fromTarget;
    std::function<void(RelaySlot&, int)> clientReadFailed;  // the client closed or failed
    std::function<void(RelaySlot&, int)> targetReadFailed;
    std::function<void(int)> clientWriteFailed;  // writing to the client failed
    std::function<void(int)> targetWriteFailed;
};

void SetNonBlocking(int sock) {
    if (sock < 0) return;
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

// Gives a direction its pipe, through which its bytes then go kernel to
// kernel; a direction that cannot have one (no descriptor left, a pipe too
// small) keeps going through the loop.
void OpenPipe(RelaySlot& s, Outbound& o) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        o.pipeFailed = true;
        return;
    }
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // the system may allow less
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (size < static_cast<int>(2 * kRelayBufferSize)) {
        ::close(fds[0]);
        ::close(fds[1]);
        o.pipeFailed = true;
        return;
    }
    o.pipeRead = fds[0];
    o.pipeWrite = fds[1];
    // A splice takes the sockets' own blocking mode: every relay call is
    // one that does not wait.
    SetNonBlocking(s.clientSocket);
    SetNonBlocking(s.targetSocket);
}

// Moves one side's bytes to the other kernel to kernel: spliced into the
// direction's pipe and straight on, while the other side takes them (what
// it does not take waits in the pipe, and the side is not read meanwhile).
void SpliceSide(RelaySlot& s, int index, bool fromClient, const RelayHandlers& h) {
    Outbound& other = fromClient ? s.toTarget : s.toClient;
    const int64_t nowMs = steady_ms();
    for (int k = 0; k < kReadsPerTurn; ++k) {
        const int from = fromClient ? s.clientSocket : s.targetSocket;
        const int to = fromClient ? s.targetSocket : s.clientSocket;
        if (from < 0 || to < 0 || s.draining || other.Pending() >= kRelayBufferSize) break;
        const ssize_t n = ::splice(from, nullptr, other.pipeWrite, nullptr, static_cast<size_t>(kPipeSize),
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            (fromClient ? h.clientReadFailed : h.targetReadFailed)(s, index);
            break;
        }
        if (other.piped == 0) other.progressMs = nowMs;
        other.piped += static_cast<size_t>(n);
        s.movedThisTurn = true;
        s.lastActivity = std::time(nullptr);
        bool moved = false;
        if (!FlushPipe(other, to, nowMs, &moved)) {
            (fromClient ? h.targetWriteFailed : h.clientWriteFailed)(index);
            s.Close();
            return;
        }
        if (other.piped > 0) break;  // the other side is full
    }
}

// Reads one side, while the other side has room, up to kReadsPerTurn reads.
// A plain connection's block goes on straight from the read buffer; the
// smaller reads of the others gather in the loop's batch buffer and go in
// one send. A direction that needs no one to see its bytes moves them
// kernel to kernel once it has carried kSpliceAfter bytes.
void ReadSide(RelaySlot& s, int index, bool fromClient, const RelayHandlers& h, std::vector<uint8_t>& buffer,
              std::vector<uint8_t>& batch) {
    Outbound& other = fromClient ? s.toTarget : s.toClient;
    if (other.pipeRead >= 0 && other.Queued() == 0) {
        SpliceSide(s, index, fromClient, h);
        return;
    }
    const bool plain = s.readSize > kRelayBufferSize && !(fromClient && s.headerPending);
    // With nothing waiting for the other side, small reads gather in the
    // loop's batch buffer and only what that side does not take is kept.
    const bool batching = !plain && other.Pending() == 0;
    if (batching) {
        batch.clear();
        other.batch = &batch;
    }
    for (int k = 0; k < kReadsPerTurn; ++k) {
        const int sock = fromClient ? s.clientSocket : s.targetSocket;
        if (sock < 0 || s.draining) break;
        if (other.Pending() >= (batching ? kBatchBytes : kRelayBufferSize)) break;
        size_t capacity = plain ? std::min(buffer.size(), s.readSize) : kRelayBufferSize;
        if (fromClient && s.headerPending) {
            // Only the header's bytes: what follows it is payload.
            const size_t want =
                s.headerHave < 4 ? 4 : (s.header[1] == kProcessingMark && s.header[2] == kProcessingMark ? 8 : 4);
            capacity = want - s.headerHave;
        }
        long n = RecvNow(sock, buffer.data(), capacity);
        if (n == 0) break;
        if (n < 0) {
            (fromClient ? h.clientReadFailed : h.targetReadFailed)(s, index);
            break;
        }
        s.movedThisTurn = true;
        other.carried += static_cast<uint64_t>(n);
        bool open = fromClient ? h.fromClient(s, index, buffer.data(), static_cast<size_t>(n))
                               : h.fromTarget(s, index, buffer.data(), static_cast<size_t>(n));
        if (!open || static_cast<size_t>(n) < capacity) break;  // a short read: nothing more is there
    }
    other.batch = nullptr;
    if (other.spliceable && !other.pipeFailed && other.pipeRead < 0 && other.carried >= kSpliceAfter && s.Open())
        OpenPipe(s, other);
    const int otherSock = fromClient ? s.targetSocket : s.clientSocket;
    if (!s.Open() || otherSock < 0) return;
    const int64_t nowMs = steady_ms();
    bool failed = false;
    if (batching) {
        if (batch.empty()) return;
        long sent = SendNow(otherSock, batch.data(), batch.size());
        if (sent < 0) {
            failed = true;
        } else if (static_cast<size_t>(sent) < batch.size()) {
            other.bytes.assign(batch.begin() + sent, batch.end());
            other.offset = 0;
            other.progressMs = nowMs;
        }
        if (sent > 0) s.lastActivity = std::time(nullptr);
    } else {
        bool moved = false;
        failed = !Flush(other, otherSock, nowMs, &moved);
    }
    if (failed) {
        (fromClient ? h.targetWriteFailed : h.clientWriteFailed)(index);
        s.Close();
    }
}

// One slot's turn: waiting bytes first, then one side and the other; a write
// that makes no progress for the send time-out closes the slot, and a
// draining slot closes once its bytes are out.
void ServeSlot(RelaySlot& s, int index, const RelayHandlers& h, std::vector<uint8_t>& buffer,
               std::vector<uint8_t>& batch, int64_t sendLimitMs, int64_t nowMs) {
    bool moved = false;
    if (s.clientSocket >= 0 && s.toClient.Pending() && (s.clientEvents & kWritable)) {
        if (!Flush(s.toClient, s.clientSocket, nowMs, &moved)) {
            h.clientWriteFailed(index);
            s.Close();
            return;
        }
        if (moved) s.lastActivity = std::time(nullptr);
        s.movedThisTurn |= moved;
    }
    if (s.targetSocket >= 0 && s.toTarget.Pending() && (s.targetEvents & kWritable)) {
        if (!Flush(s.toTarget, s.targetSocket, nowMs, &moved)) {
            h.targetWriteFailed(index);
            s.Close();
            return;
        }
        if (moved) s.lastActivity = std::time(nullptr);
        s.movedThisTurn |= moved;
    }
    if (s.clientSocket >= 0 && (s.clientEvents & kReadable)) ReadSide(s, index, true, h, buffer, batch);
    if (s.targetSocket >= 0 && (s.targetEvents & kReadable)) ReadSide(s, index, false, h, buffer, batch);
    if (!s.Open()) return;
    if (s.toClient.Pending() && nowMs - s.toClient.progressMs >= sendLimitMs) {
        h.clientWriteFailed(index);
        s.Close();
    } else if (s.toTarget.Pending() && nowMs - s.toTarget.progressMs >= sendLimitMs) {
        h.targetWriteFailed(index);
        s.Close();
    } else if (s.draining && !s.toClient.Pending() && !s.toTarget.Pending()) {
        s.Close();
    }
}

// Serves every slot of the table in index order, and tells the share where
// each relay stands: `replying` while bytes wait to be sent, idle otherwise,
// and when its bytes last moved.
void ServeSlots(RelayTable& table, const RelayHandlers& h, std::vector<uint8_t>& buffer, std::vector<uint8_t>& batch,
                int64_t sendLimitMs) {
    const int64_t nowMs = steady_ms();
    for (size_t i = 0; i < table.slots.size(); ++i) {
        RelaySlot& s = table.slots[i];
        if (!s.Open()) continue;
        ServeSlot(s, static_cast<int>(i), h, buffer, batch, sendLimitMs, nowMs);
        if (!s.Open()) continue;
        if (s.movedThisTurn) {
            s.movedThisTurn = false;
            s.ticket.moved();
        }
        s.ticket.set(s.toClient.Pending() || s.toTarget.Pending() ? base::SlotState::replying
                                                                   : base::SlotState::idle);
    }
}

// --- Processing connections ---------------------------------------------------------

// Queues one read as a chunk: through the function (direction -2) when it is
// longer than the threshold and a function is loaded, behind a ChunkHeader in
// every case. `written` receives the chunk bytes sent (for the capture).
enum class SendResult { Ok, WriteFailed, TooLarge };
SendResult SendAsChunk(Outbound& o, int sock, const uint8_t* data, size_t length, ProxyProcessingFunction function,
                       int threshold, ProcessedData& processed, const uint8_t** written, size_t* writtenLength) {
    uint8_t status = kChunkPlain;
    const uint8_t* payload = data;
    size_t payloadLength = length;
    if (static_cast<int64_t>(length) > threshold && function) {
        processed = CallProcessing(function, PROXY_DIRECTION_INTO_TUNNEL, data, length);
        if (processed.processed()) {
            if (processed.length > kMaxChunkLength) return SendResult::TooLarge;
            status = kChunkProcessed;
            payload = reinterpret_cast<const uint8_t*>(processed.buffer.get());
            payloadLength = static_cast<size_t>(processed.length);
        }
    }
    const auto header = EncodeChunkHeader(status, static_cast<int32_t>(payloadLength));
    const int64_t nowMs = steady_ms();
    if (!Queue(o, sock, header.data(), header.size(), nowMs)) return SendResult::WriteFailed;
    Trace(2) << "status " << static_cast<int>(status) << " size " << static_cast<int64_t>(payloadLength);
    if (!Queue(o, sock, payload, payloadLength, nowMs)) return SendResult::WriteFailed;
    *written = payload;
    *writtenLength = payloadLength;
    return SendResult::Ok;
}

enum class ChunkStep { Progress, Invalid, NoFunction, DeliverFailed };

// The bytes of one read of the chunk stream of a processing connection:
// header bytes, or payload bytes of the chunk under way, in any mix. Plain
// chunks are delivered as their bytes arrive; processed chunks are gathered
// whole, handed to the function (direction +2) and then delivered.
// `deliver(data, length, wholeChunk)` returns false when its write failed;
// wholeChunk says the bytes are a whole chunk (so a lone keep-alive byte can
// be told apart).
template <typename Deliver>
ChunkStep FeedChunks(ChunkState& c, const uint8_t* data, size_t n, ProxyProcessingFunction function,
                     Deliver deliver) {
    size_t pos = 0;
    while (pos < n || (c.inChunk && c.remaining == 0)) {
        if (!c.inChunk) {
            const size_t take = std::min(kChunkHeaderSize - c.headerHave, n - pos);
            std::memcpy(c.header + c.headerHave, data + pos, take);
            c.headerHave += take;
            pos += take;
            if (c.headerHave < kChunkHeaderSize) break;
            ParseChunkHeader(c.header, kChunkHeaderSize, &c.status, &c.length);
            c.headerHave = 0;
            Trace(2) << "status " << static_cast<int>(c.status) << " size " << c.length;
            if (!ChunkHeaderValid(c.status, c.length)) return ChunkStep::Invalid;
            if (c.status == kChunkProcessed && !function) return ChunkStep::NoFunction;
            c.inChunk = true;
            c.remaining = c.length;
            c.gathered.clear();
            if (c.remaining > 0) continue;
        } else if (c.remaining > 0) {
            const size_t take = std::min(static_cast<size_t>(c.remaining), n - pos);
            c.remaining -= static_cast<int32_t>(take);
            if (c.status == kChunkPlain) {
                const bool whole = c.remaining == 0 && static_cast<int64_t>(take) == c.length;
                if (c.remaining == 0) c.inChunk = false;
                if (!deliver(data + pos, take, whole)) return ChunkStep::DeliverFailed;
                pos += take;
                continue;
            }
            c.gathered.insert(c.gathered.end(), data + pos, data + pos + take);
            pos += take;
            if (c.remaining > 0) continue;
        }
        // A whole chunk: empty, or a processed one now complete.
        c.inChunk = false;
        if (c.status == kChunkPlain) continue;
        std::vector<uint8_t> input = std::move(c.gathered);
        c.gathered = {};
        ProcessedData out = CallProcessing(function, PROXY_DIRECTION_OUT_OF_TUNNEL, input.data(), input.size());
        bool ok = out.processed() ? deliver(reinterpret_cast<const uint8_t*>(out.buffer.get()),
                                            static_cast<size_t>(out.length), true)
                                  : deliver(input.data(), input.size(), true);
        if (!ok) return ChunkStep::DeliverFailed;
    }
    return ChunkStep::Progress;
}

bool IsKeepAlive(const uint8_t* data, size_t length) { return length == 1 && data[0] == kKeepAliveByte; }

// The pause between two attempts to reach an -untunnel target.
int64_t RetryPauseMs() {
    int ms = 2000;
    if (const char* v = std::getenv("KVXProxyTestRetryPause")) ms = std::max(0, AtoiLike(v));
    return ms;
}

struct ProcessingCouple {
    uint32_t address = 0;  // network order
    std::string prefix;
};

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Splits a ","-separated list of the -map and KVXProxyProcessingHosts kind;
// calls take(item) for each item; items too long or past the entry limit go
// to invalid(item).
template <typename Take, typename Invalid>
void SplitList(const std::string& list, Take take, Invalid invalid) {
    size_t pos = 0;
    size_t entries = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.size() > kMaxListItem || entries >= kMaxListEntries) {
            invalid(item);
        } else if (take(item)) {
            ++entries;
        }
        if (comma == list.size()) break;
    }
}

}  // namespace

std::vector<MappingEntry> ParseMapping(const std::string& list) {
    std::vector<MappingEntry> entries;
    SplitList(
        list,
        [&](const std::string& item) {
            size_t eq = item.find('=');
            if (eq == std::string::npos) {
                Trace(2) << "Invalid mapping " << item;
                return false;
            }
            entries.push_back({item.substr(0, eq), item.substr(eq + 1)});
            return true;
        },
        [](const std::string& item) { Trace(2) << "Invalid mapping " << item; });
    return entries;
}

const std::string* FindMapping(const std::vector<MappingEntry>& entries, const std::string& host) {
    for (const auto& e : entries)
        if (StartsWith(host, e.prefix)) return &e.host;
    return nullptr;
}

// --- -test --------------------------------------------------------------------------

int RunTest(const ProxyOptions& options) {
    // The test binds the ports where the relay modes would.
    if (const std::string bad = ReadProxyEnvironment().badListenAddress; !bad.empty()) {
        Trace(0) << bad;
        return 1;
    }
    PrepareProcess();
    SetListenAddress(std::getenv("KVXProxyListenAddress"));
    std::vector<int> ports;
    if (!Expand(options.testPorts, &ports)) return 1;
    int result = 0;
    for (int port : ports) {
        int fd = blocking::OpenListener(port);
        if (fd < 0) {
            Trace(0) << "Failed to bind port " << port;
            result = 1;
        } else {
            Trace(1) << "Binding successfull on port " << port;
            CloseSocket(fd);
        }
    }
    return result;
}


namespace {

// The handlers of the four relaying modes share these words for failures:
// a failed side ends the slot once what waits for the other side is out.
RelayHandlers PlainHandlers(const char* clientRead, const char* targetRead, const char* clientWrite,
                            const char* targetWrite) {
    RelayHandlers h;
    h.clientReadFailed = [clientRead](RelaySlot& s, int) {
        Trace(2) << clientRead;
        s.draining = true;
    };
    h.targetReadFailed = [targetRead](RelaySlot& s, int) {
        Trace(2) << targetRead;
        s.draining = true;
    };
    h.clientWriteFailed = [clientWrite](int) { Trace(2) << clientWrite; };
    h.targetWriteFailed = [targetWrite](int) { Trace(2) << targetWrite; };
    return h;
}

// Accepts the connections waiting on a listener of -forward or -untunnel,
// up to a turn's worth (AcceptsPerTurn), into the incoming list, where their
// headers are gathered, each when the table's share admits it.
void AcceptIncoming(Listener& l, RelayTable& table, IncomingList& incoming, base::FairShare& share,
                    std::chrono::milliseconds headerLimit) {
    for (int n = 0; n < kAcceptsPerTurn && (n == 0 || MoreWaiting(l)); ++n) {
        uint32_t address = 0;
        int client = blocking::AcceptClientFrom(l.fd, &address);
        if (client < 0) {
            Trace(1) << "Accept failed";
            NoteAcceptFailure(l);
            return;
        }
        std::string peer;
        base::ShareSlot ticket;
        if (!AdmitConnection(client, share, table, &incoming, &peer, &ticket)) continue;
        Incoming& in = incoming.emplace_back(headerLimit, headerLimit);
        in.sock = client;
        in.address = address;
        in.peer = std::move(peer);
        in.ticket = std::move(ticket);
    }
}

// The connects of one mode's new connections: a target written as an
// address is connected at once; a name is looked up on a worker first. The
// workers serve the peers in turn, a peer with no lookup running first; a
// peer has kLookupsPerPeer lookups in flight at most (its other connections
// wait for their turn in the loop), and a worker is started for a peer with
// none running when every one is held. So a lookup that hangs holds its own
// connection, its worker and its own peer's later lookups only. A lookup,
// the wait for its turn included, and then the connect are each given up at
// the connect time-out.
constexpr unsigned kLookupWorkers = 8;
constexpr unsigned kLookupsPerPeer = 2;
constexpr unsigned kLookupsInFlight = 256;

// The tests shorten the connect time-out with KVXProxyTestConnectTimeout
// (seconds).
base::SlowCalls::Limits LookupLimits() {
    if (const char* v = std::getenv("KVXProxyTestConnectTimeout")) blocking::SetConnectTimeout(AtoiLike(v));
    base::SlowCalls::Limits limits;
    limits.workers = kLookupWorkers;
    limits.per_peer = kLookupsPerPeer;
    limits.in_all = kLookupsInFlight;
    limits.most_workers = kLookupsInFlight / kLookupsPerPeer;
    limits.queue_deadline = std::chrono::seconds(blocking::ConnectTimeout());
    return limits;
}

class TargetConnects {
public:
    TargetConnects() : calls_(LookupLimits()) {}
    int ready_fd() const { return calls_.ready_fd(); }
    void Collect() { calls_.collect(); }

    // Starts reaching in.connectHost:in.connectPort.
    void Start(Incoming& in) {
        in.connectError.clear();
        uint32_t address = 0;
        if (NumericAddress(in.connectHost, &address)) {
            Connect(in, address);
            return;
        }
        in.lookingUp = true;
        in.lookupSubmitted = false;
        in.connectDueMs = steady_ms() + int64_t(blocking::ConnectTimeout()) * 1000;
    }

    // A connection whose name is being looked up: true when the lookup has
    // ended in a failure (in.connectError says why); a lookup that found the
    // address starts the connect.
    bool LookupFailed(Incoming& in) {
        const auto r = results_.find(in.ticket.id());
        if (r == results_.end()) {
            if (steady_ms() >= in.connectDueMs) {
                // Its turn did not come, or the resolver did not answer, in
                // time; a worker that still waits for it finds no connection.
                in.lookingUp = false;
                in.connectError = ErrorText(kTimedOut);
                return true;
            }
            if (!in.lookupSubmitted) in.lookupSubmitted = Submit(in);
            return false;
        }
        const Result result = r->second;
        results_.erase(r);
        in.lookingUp = false;
        if (!result.ok) {
            in.connectError = ErrorText(result.code);
            return true;
        }
        Connect(in, result.address);
        return false;
    }

    // Lookups whose connection went while they ran.
    void Forget() { results_.clear(); }

    static constexpr int kTimedOut = 10060;
    static std::string ErrorText(int code) {
        const char* text = SocketErrorText(code);
        return text ? text : "error " + std::to_string(code);
    }

private:
    struct Result {
        bool ok = false;
        uint32_t address = 0;
        int code = 0;
    };

    bool Submit(Incoming& in) {
        auto result = std::make_shared<Result>();
        const base::FairShare::Id id = in.ticket.id();
        std::string host = in.connectHost;
        return static_cast<bool>(calls_.submit(
            in.peer, [result, host] { result->ok = LookupHost(host, &result->address, &result->code); },
            [this, result, id] { results_[id] = *result; },
            [this, id](base::SlowCalls::Dropped) { results_[id] = Result{false, 0, kTimedOut}; }));
    }

    static void Connect(Incoming& in, uint32_t address) {
        in.target = blocking::StartConnectToAddress(address, in.connectPort);
        if (in.target < 0) in.connectError = LastErrorText();
        in.connecting = true;
        in.connectDueMs = steady_ms() + int64_t(blocking::ConnectTimeout()) * 1000;
    }

    // Declared before the workers, so that it outlives their completions.
    std::unordered_map<base::FairShare::Id, Result> results_;
    base::SlowCalls calls_;
};

// Gathers an incoming connection's header: only the bytes its format still
// needs (`want` gives the total for what has arrived), never what follows.
// 1: complete; 0: more to come; -1: closed, failed, or bytes that can never
// form the header.
template <typename Want, typename Parse>
int GatherHeader(Incoming& in, Want want, Parse parse) {
    while (true) {
        const int r = parse(in.bytes.data(), in.have);
        if (r > 0) return 1;
        if (r < 0) return -1;
        const size_t need = want(in);
        if (need > in.bytes.size() || need <= in.have) return -1;
        long n = RecvNow(in.sock, in.bytes.data() + in.have, need - in.have);
        if (n == 0) return 0;
        if (n < 0) return -1;
        if (in.have == 0) {
            in.clock.bytes_arrived();
            in.ticket.set(base::SlotState::reading);
        }
        in.have += static_cast<size_t>(n);
    }
}

// Serves the incoming connections: their header bytes, the whole-header
// deadline counted from the first byte and the idle limit before it. A
// header that fails or comes too late closes the connection with the
// mode's header line naming the peer; `complete(in)` starts the connection
// to the target (ConnectTarget), or sets in.done or in.retrying for a later
// attempt; `connected(in, target)` takes the connect's result (-1: failed).
template <typename Want, typename Parse, typename Complete, typename Connected>
void ServeIncoming(IncomingList& incoming, TargetConnects& connects, Want want, Parse parse, Complete complete,
                   Connected connected) {
    const int64_t nowMs = steady_ms();
    for (auto it = incoming.begin(); it != incoming.end();) {
        Incoming& in = *it;
        if (in.lookingUp) {
            if (connects.LookupFailed(in)) connected(in, -1);
        } else if (in.connecting) {
            // The target's connect, seen through without waiting.
            int r = in.target < 0 ? 1 : blocking::FinishConnect(in.target);
            if (r == 1 && in.connectError.empty()) in.connectError = LastErrorText();
            if (r == 2 && nowMs >= in.connectDueMs) {
                CloseSocket(in.target);
                in.connectError = TargetConnects::ErrorText(TargetConnects::kTimedOut);
                r = 1;
            }
            if (r != 2) {
                in.connecting = false;
                int target = in.target;
                in.target = -1;
                connected(in, target);
            }
        } else if (in.retrying) {
            if (nowMs >= in.nextAttemptMs) complete(in);
        } else {
            int g = 0;
            if (in.events & kReadable) g = GatherHeader(in, want, parse);
            if (g == 0 && in.clock.expired() != base::RequestClock::Expiry::none) g = -1;
            if (g < 0) {
                Trace(1) << "Failed to read connection header from " << in.peer;
                in.done = true;
            } else if (g > 0) {
                complete(in);
            }
        }
        it = in.done ? incoming.erase(it) : std::next(it);
    }
    connects.Forget();
}

// Starts reaching a connection's target; ServeIncoming sees the lookup and
// the connect through in the loop and hands the result to the mode. The
// connection now waits for the daemon, which the share counts as a request
// under way since its first byte.
void ConnectTarget(Incoming& in, TargetConnects& connects, const std::string& host, int port) {
    in.connectHost = host;
    in.connectPort = port;
    in.ticket.set(base::SlotState::reading);
    connects.Start(in);
}

// The line that tells why a target could not be reached: printed at every
// trace level, since the client only sees its connection closed.
void TraceConnectFailure(const Incoming& in) {
    Trace(0) << "Open connection on " << in.connectHost << ":" << in.connectPort << " failed ("
             << (in.connectError.empty() ? "unknown error" : in.connectError) << ")";
}

// A new slot from a connection whose header is in: it takes over the
// socket and the peer's share.
RelaySlot SlotFrom(Incoming& in, int targetSocket) {
    RelaySlot slot;
    slot.clientSocket = in.sock;
    in.sock = -1;
    slot.targetSocket = targetSocket;
    slot.peer = in.peer;
    slot.ticket = std::move(in.ticket);
    // A relay is idle until bytes move.
    slot.ticket.set(base::SlotState::idle);
    slot.lastActivity = std::time(nullptr);
    return slot;
}

std::chrono::milliseconds Seconds(int s) { return std::chrono::milliseconds(int64_t(s) * 1000); }

// A connection whose bytes go on as they are read (no processing, no
// capture): read in large blocks, and in the directions named spliced
// kernel to kernel once they carry a stream.
void MakePlain(RelaySlot& s, bool spliceToTarget, bool spliceToClient) {
    s.readSize = kPlainBlockSize;
    s.toTarget.spliceable = spliceToTarget;
    s.toClient.spliceable = spliceToClient;
}

// -tunnel and -proxyfor read no header: a new connection goes straight to
// reaching its target.
size_t NoHeader(const Incoming&) { return 0; }
int NoHeaderBytes(const uint8_t*, size_t) { return 1; }

// Admits an accepted client of -tunnel or -proxyfor and starts reaching
// `target` for it; `note(in)` records what the mode needs later.
template <typename Note>
void AcceptConnecting(int client, uint32_t address, base::FairShare& share, RelayTable& table, IncomingList& incoming,
                      TargetConnects& connects, const HostPort& target, Note note) {
    std::string peer;
    base::ShareSlot ticket;
    if (!AdmitConnection(client, share, table, &incoming, &peer, &ticket)) return;
    Incoming& in = incoming.emplace_back(Seconds(1), Seconds(1));
    in.sock = client;
    in.address = address;
    in.peer = std::move(peer);
    in.ticket = std::move(ticket);
    note(in);
    ConnectTarget(in, connects, target.host, target.port);
}

}  // namespace

// --- -tunnel ------------------------------------------------------------------------

int RunTunnel(const ProxyOptions& options) {
    ListenerSet listeners;
    for (size_t e = 0; e < options.tunnels.size(); ++e) {
        std::vector<int> ports;
        if (!options.tunnels[e].ports.Expand(&ports) || listeners.list.size() + ports.size() > kMaxPorts) {
            Trace(0) << "Cannot allocate more than " << static_cast<int>(kMaxPorts) << " ports";
            return 1;
        }
        for (int p : ports) listeners.list.push_back({-1, p, e, false, false});
    }
    ProxyEnvironment env = ReadProxyEnvironment();
    if (!EnvironmentValid(env)) return 1;
    TargetConnects connects;
    StartRelayMode(1, env.sendTimeout, 3 * kMaxSlots + 16);
    for (auto& l : listeners.list) {
        Trace(1) << "Bind port " << l.port;
        l.fd = blocking::OpenListener(l.port);
        if (l.fd < 0) {
            Trace(0) << BindFailure(" on port " + std::to_string(l.port));
            return 1;
        }
    }
    Trace(0) << "Ready for tunneling";
    for (const auto& t : options.tunnels)
        Trace(0) << "Listening on ports " << t.ports.text() << " forwarding to host " << t.target.host << ":"
                 << t.target.port;

    base::FairShare share(static_cast<uint32_t>(kMaxSlots), static_cast<uint32_t>(env.peerShare));
    const int64_t sendLimitMs = int64_t(env.sendTimeout) * 1000;
    RelayTable table;
    std::vector<uint8_t> buffer(kPlainBlockSize);
    std::vector<uint8_t> batch;
    batch.reserve(kBatchBytes + 2 * kRelayBufferSize);
    std::vector<pollfd> set;
    RelayHandlers h = PlainHandlers("Read failed", "Read from target host failed", "Write failed",
                                    "Write to target host failed");
    h.fromClient = [](RelaySlot& s, int, const uint8_t* data, size_t n) {
        if (Queue(s.toTarget, s.targetSocket, data, n, steady_ms())) return true;
        Trace(2) << "Write to target host failed";
        s.Close();
        return false;
    };
    h.fromTarget = [](RelaySlot& s, int, const uint8_t* data, size_t n) {
        if (Queue(s.toClient, s.clientSocket, data, n, steady_ms())) return true;
        Trace(2) << "Write failed";
        s.Close();
        return false;
    };
    // A new client waits in `incoming` while its target is reached.
    IncomingList incoming;
    auto connected = [&](Incoming& in, int targetSocket) {
        in.done = true;
        if (targetSocket < 0) {
            TraceConnectFailure(in);
            Trace(1) << "Failed to open target host";
            return;
        }
        RelaySlot slot = SlotFrom(in, targetSocket);
        MakePlain(slot, true, true);
        const std::string header = EncodeTunnelHeader(in.listenPort, false);
        if (!Queue(slot.toTarget, targetSocket, reinterpret_cast<const uint8_t*>(header.data()), header.size(),
                   steady_ms())) {
            Trace(1) << "Failed to send connection header";
            slot.Close();
            return;
        }
        Trace(1) << "New connection for " << in.connectHost << ":" << in.listenPort;
        table.Append(std::move(slot));
    };
    while (true) {
        bool woke = false;
        if (WaitRelay(listeners, table, &incoming, TurnWait(10000, table, &incoming), false, set, connects.ready_fd(),
                      &woke) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        ServeSlots(table, h, buffer, batch, sendLimitMs);
        table.RemoveClosed([](int) { Trace(1) << "Connection closed"; });
        if (woke) connects.Collect();
        ServeIncoming(incoming, connects, NoHeader, NoHeaderBytes, [](Incoming&) {}, connected);
        for (auto& l : listeners.list) {
            if (!l.ready) continue;
            for (int n = 0; n < kAcceptsPerTurn && (n == 0 || MoreWaiting(l)); ++n) {
                int client = blocking::AcceptClient(l.fd, options.local);
                if (client < 0) {
                    Trace(1) << "Accept failed";
                    NoteAcceptFailure(l);
                    break;
                }
                AcceptConnecting(client, 0, share, table, incoming, connects, options.tunnels[l.entry].target,
                                 [&](Incoming& in) { in.listenPort = l.port; });
            }
        }
    }
}

// --- -proxyfor ----------------------------------------------------------------------

// Why a target socket whose connect was started and not waited for did not
// connect: its pending error, a time-out while the connect has not finished,
// or `failedCall` (the error of the send that found it, which took the
// pending error). Nothing once it is connected.
std::optional<std::string> ConnectFailure(int sock, const std::string& failedCall) {
    if (sock < 0) return std::nullopt;
    pollfd p{sock, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return TargetConnects::ErrorText(10060);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        return TargetConnects::ErrorText(base::sock_code_from_errno(err));
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) return std::nullopt;
    return failedCall;
}

int RunProxyfor(const ProxyOptions& options, CaptureFile& capture) {
    const std::string& host = options.proxyforTarget.host;
    const int targetPort = options.proxyforTarget.port;
    ProxyEnvironment env = ReadProxyEnvironment();
    if (!EnvironmentValid(env)) return 1;
    TargetConnects connects;
    StartRelayMode(env.readTimeout, env.sendTimeout, 2 * kMaxSlots + 16);
    ListenerSet listeners;
    listeners.list.push_back({-1, options.proxyforPort, 0, false, false});
    Trace(0) << "Bind port " << options.proxyforPort;
    if (!OpenListeners(listeners)) {
        Trace(0) << BindFailure("");
        return 1;
    }
    const bool dontKeepAlive = env.dontKeepAlive;
    const int64_t replyEndMs = int64_t(env.readTimeout) * 1000;
    Trace(0) << "Proxy ready for packets";
    Trace(0) << "Listening on port " << options.proxyforPort << " forwarding to host " << host << ":" << targetPort;

    base::FairShare share(static_cast<uint32_t>(kMaxSlots), static_cast<uint32_t>(env.peerShare));
    const int64_t sendLimitMs = int64_t(env.sendTimeout) * 1000;
    RelayTable table;
    std::vector<uint8_t> buffer(kPlainBlockSize);
    std::vector<uint8_t> batch;
    batch.reserve(kBatchBytes + 2 * kRelayBufferSize);
    std::vector<pollfd> set;
    time_t now = std::time(nullptr);
    // A write to a target connected again that fails is, until the target
    // answers, its connect failing: the line names the target and why.
    auto traceReconnectFailure = [&](const RelaySlot& s) {
        const int failedSend = errno;
        if (!s.reconnecting) return;
        if (const std::optional<std::string> why =
                ConnectFailure(s.targetSocket, TargetConnects::ErrorText(base::sock_code_from_errno(failedSend))))
            Trace(0) << "Open connection on " << host << ":" << targetPort << " failed (" << *why << ")";
    };
    RelayHandlers h;
    h.fromClient = [&](RelaySlot& s, int index, const uint8_t* data, size_t n) {
        if (dontKeepAlive && s.targetSocket < 0) {
            // The connect is issued and not waited for: the bytes wait for
            // it in toTarget, and a connect that fails fails their write (or
            // makes no progress within the send time-out).
            uint32_t address = 0;
            s.targetSocket = NumericAddress(host, &address) ? blocking::StartConnectToAddress(address, targetPort)
                                                            : blocking::StartConnectTo(host.c_str(), targetPort);
            if (s.targetSocket >= 0) {
                Trace(1) << "Reconnected to " << host << ":" << targetPort;
                capture.NewConnection(index, targetPort);
                s.reconnecting = true;
            } else {
                Trace(0) << "Open connection on " << host << ":" << targetPort << " failed (" << LastErrorText() << ")";
                Trace(1) << "Failed to reconnect to " << host << ":" << targetPort;
            }
        }
        s.replySeen = false;
        if (!Queue(s.toTarget, s.targetSocket, data, n, steady_ms())) {
            traceReconnectFailure(s);
            Trace(1) << "Connection #" << index << " : Write to target host failed";
            s.Close();
            return false;
        }
        s.lastActivity = now;
        capture.ClientMessage(index, data, n);
        return true;
    };
    h.fromTarget = [&](RelaySlot& s, int index, const uint8_t* data, size_t n) {
        if (!Queue(s.toClient, s.clientSocket, data, n, steady_ms())) {
            Trace(1) << "Connection #" << index << " : Write to client failed";
            s.Close();
            return false;
        }
        s.lastActivity = now;
        capture.ServerMessage(index, data, n);
        s.reconnecting = false;
        if (dontKeepAlive) {
            s.replySeen = true;
            s.lastReplyMs = steady_ms();
        }
        return true;
    };
    h.clientReadFailed = [](RelaySlot& s, int index) {
        Trace(1) << "Connection #" << index << " : Read failed from client";
        s.draining = true;
    };
    h.targetReadFailed = [&](RelaySlot& s, int index) {
        if (dontKeepAlive && s.replySeen) {
            // The reply has ended with the target's close: only the target goes.
            CloseSocket(s.targetSocket);
            s.toTarget.Clear();
            s.replySeen = false;
            return;
        }
        Trace(1) << "Connection #" << index << " : Read from target host failed";
        s.draining = true;
    };
    h.clientWriteFailed = [](int index) { Trace(1) << "Connection #" << index << " : Write to client failed"; };
    h.targetWriteFailed = [&](int index) {
        traceReconnectFailure(table.slots[static_cast<size_t>(index)]);
        Trace(1) << "Connection #" << index << " : Write to target host failed";
    };

    // A new client waits in `incoming` while the target is reached.
    IncomingList incoming;
    auto connected = [&](Incoming& in, int targetSocket) {
        in.done = true;
        if (targetSocket < 0) {
            TraceConnectFailure(in);
            Trace(1) << "Failed to connect to " << host << ":" << targetPort;
            return;
        }
        Trace(1) << "New connection to " << host << ":" << targetPort;
        RelaySlot slot = SlotFrom(in, targetSocket);
        slot.lastActivity = now;
        // Without KVXProxyDontKeepAlive no one needs to see when replies end.
        if (!capture.IsOpen()) MakePlain(slot, !dontKeepAlive, !dontKeepAlive);
        int index = table.Append(std::move(slot));
        capture.NewConnection(index, targetPort);
    };
    while (true) {
        bool woke = false;
        if (WaitRelay(listeners, table, &incoming, TurnWait(1000, table, &incoming), dontKeepAlive, set,
                      connects.ready_fd(), &woke) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        now = std::time(nullptr);
        ServeSlots(table, h, buffer, batch, sendLimitMs);
        if (dontKeepAlive) {
            // A reply has ended when the target has sent nothing for the read time-out.
            int64_t nowMs = steady_ms();
            for (auto& s : table.slots)
                if (s.targetSocket >= 0 && s.replySeen && nowMs - s.lastReplyMs >= replyEndMs) {
                    CloseSocket(s.targetSocket);
                    s.toTarget.Clear();
                    s.replySeen = false;
                }
        }
        for (size_t i = 0; i < table.slots.size(); ++i) {
            RelaySlot& s = table.slots[i];
            if (s.Open() && now - s.lastActivity >= options.timeout) {
                Trace(1) << "Connection #" << static_cast<int>(i) << " : Timeout reached";
                s.Close();
            }
        }
        table.RemoveClosed([&](int index) {
            capture.CloseConnection(index);
            Trace(1) << "Connection #" << index << " : Closed";
        });
        if (woke) connects.Collect();
        ServeIncoming(incoming, connects, NoHeader, NoHeaderBytes, [](Incoming&) {}, connected);
        Listener& l = listeners.list[0];
        if (!l.ready) continue;
        for (int n = 0; n < kAcceptsPerTurn && (n == 0 || MoreWaiting(l)); ++n) {
            int client = blocking::AcceptClient(l.fd, false);
            if (client < 0) {
                Trace(1) << "Accept failed";
                NoteAcceptFailure(l);
                break;
            }
            AcceptConnecting(client, 0, share, table, incoming, connects, options.proxyforTarget, [](Incoming&) {});
        }
    }
}

// --- -forward -----------------------------------------------------------------------

namespace {

size_t ForwardHeaderWant(const Incoming& in) { return in.have < 1 ? 1 : 1 + size_t(in.bytes[0]) + 4; }

size_t TunnelHeaderWant(const Incoming& in) {
    return in.have < 4 ? 4 : (in.bytes[1] == kProcessingMark && in.bytes[2] == kProcessingMark ? 8 : 4);
}

int ParseTunnelBytes(const uint8_t* data, size_t length) {
    int32_t port = 0;
    bool processing = false;
    return ParseTunnelHeader(data, length, &port, &processing);
}

}  // namespace

int RunForward(const ProxyOptions& options, CaptureFile& capture) {
    const int port = options.forwardAddress.port;
    ProxyEnvironment env = ReadProxyEnvironment();
    if (!EnvironmentValid(env)) return 1;
    TargetConnects connects;
    uint64_t limit = PrepareProcess();
    SetListenAddress(std::getenv("KVXProxyListenAddress"));
    blocking::SetSendTimeout(env.sendTimeout);
    ListenerSet listeners;
    listeners.list.push_back({-1, port, 0, false, false});
    Trace(0) << "Bind port " << port;
    if (!OpenListeners(listeners)) {
        Trace(0) << BindFailure("");
        return 1;
    }
    std::vector<MappingEntry> mapping;
    if (options.mapGiven) {
        mapping = ParseMapping(options.map);
        Trace(0) << "Mapping summary:";
        for (const auto& m : mapping) Trace(0) << m.prefix << " <==> " << m.host;
    }
    const int threshold = env.threshold;
    ProxyProcessingFunction function = LoadProcessingFunction(env);
    std::vector<ProcessingCouple> couples;
    if (env.hasHosts) {
        SplitList(
            env.hosts,
            [&](const std::string& item) {
                size_t colon = item.find(':');
                ProcessingCouple c;
                if (colon == std::string::npos || !ResolveHost(item.substr(0, colon).c_str(), &c.address)) {
                    Trace(2) << "Invalid couple " << item;
                    return false;
                }
                c.prefix = item.substr(colon + 1);
                couples.push_back(std::move(c));
                return true;
            },
            [](const std::string& item) { Trace(2) << "Invalid couple " << item; });
        Trace(0) << "Host couples for extra data processing:";
        for (const auto& c : couples) {
            char text[INET_ADDRSTRLEN] = {};
            in_addr a{};
            a.s_addr = c.address;
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            Trace(0) << text << " <==> " << c.prefix;
        }
        if (!couples.empty() && !function) {
            Trace(0) << "Extra processing function is undefined";
            return 1;
        }
    }
    blocking::SetReadTimeout(env.readTimeout);
    ReportDescriptorLimit(limit, 2 * kMaxSlots + 16);
    Trace(0) << "Ready for forwarding";
    Trace(0) << "Listening on port " << port;

    base::FairShare share(static_cast<uint32_t>(kMaxSlots), static_cast<uint32_t>(env.peerShare));
    const int64_t sendLimitMs = int64_t(env.sendTimeout) * 1000;
    const auto headerLimit = Seconds(env.readTimeout);
    RelayTable table;
    IncomingList incoming;
    std::vector<uint8_t> buffer(kPlainBlockSize);
    std::vector<uint8_t> batch;
    batch.reserve(kBatchBytes + 2 * kRelayBufferSize);
    std::vector<pollfd> set;
    RelayHandlers h = PlainHandlers("Read failed", "Read from target host failed", "Write failed",
                                    "Write to target host failed");
    h.clientReadFailed = [](RelaySlot& s, int) {
        if (s.headerPending) {
            Trace(1) << "Failed to read connection header from " << s.peer;
            s.Close();
            return;
        }
        Trace(2) << "Read failed";
        s.draining = true;
    };
    h.fromClient = [&](RelaySlot& s, int index, const uint8_t* data, size_t n) {
        const int64_t nowMs = steady_ms();
        if (s.headerPending) {
            // The application's tunnel header (either form); the processing form goes on.
            std::memcpy(s.header + s.headerHave, data, n);
            s.headerHave += n;
            int32_t tunnelPort = 0;
            bool processingForm = false;
            int r = ParseTunnelHeader(s.header, s.headerHave, &tunnelPort, &processingForm);
            if (r == 0) return true;
            if (r < 0) {
                Trace(1) << "Failed to read connection header from " << s.peer;
                s.Close();
                return false;
            }
            s.headerPending = false;
            const std::string header = EncodeTunnelHeader(tunnelPort, true);
            if (!Queue(s.toTarget, s.targetSocket, reinterpret_cast<const uint8_t*>(header.data()), header.size(),
                       nowMs)) {
                Trace(1) << "Failed to send connection header";
                s.Close();
                return false;
            }
            return true;
        }
        if (s.processing) {
            ProcessedData processed;
            const uint8_t* written = nullptr;
            size_t writtenLength = 0;
            SendResult r =
                SendAsChunk(s.toTarget, s.targetSocket, data, n, function, threshold, processed, &written, &writtenLength);
            if (r == SendResult::TooLarge) {
                Trace(1) << "Connection #" << index << " : processed data too large";
                s.Close();
                return false;
            }
            if (r == SendResult::WriteFailed) {
                Trace(2) << "Write to target host failed";
                s.Close();
                return false;
            }
            s.lastActivity = std::time(nullptr);
            capture.ClientMessage(index, written, writtenLength);
            return true;
        }
        if (!Queue(s.toTarget, s.targetSocket, data, n, nowMs)) {
            Trace(2) << "Write to target host failed";
            s.Close();
            return false;
        }
        s.lastActivity = std::time(nullptr);
        capture.ClientMessage(index, data, n);
        return true;
    };
    h.fromTarget = [&](RelaySlot& s, int index, const uint8_t* data, size_t n) {
        auto toClient = [&](const uint8_t* bytes, size_t length, bool) {
            if (!Queue(s.toClient, s.clientSocket, bytes, length, steady_ms())) return false;
            s.lastActivity = std::time(nullptr);
            capture.ServerMessage(index, bytes, length);
            return true;
        };
        if (!s.processing) {
            if (toClient(data, n, true)) return true;
            Trace(2) << "Write failed";
            s.Close();
            return false;
        }
        switch (FeedChunks(s.chunks, data, n, function, toClient)) {
        case ChunkStep::Progress: return true;
        case ChunkStep::Invalid:
        case ChunkStep::NoFunction: Trace(1) << "Connection #" << index << " : invalid chunk header"; break;
        case ChunkStep::DeliverFailed: Trace(2) << "Write failed"; break;
        }
        s.Close();
        return false;
    };

    while (true) {
        time_t started = std::time(nullptr);
        bool woke = false;
        if (WaitRelay(listeners, table, &incoming, TurnWait(1000, table, &incoming), false, set, connects.ready_fd(),
                      &woke) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        for (size_t i = 0; i < table.slots.size(); ++i) {
            RelaySlot& s = table.slots[i];
            if (s.targetSocket < 0 || s.draining || s.headerPending || started - s.lastActivity < options.timeout)
                continue;
            const int64_t nowMs = steady_ms();
            if (s.processing) {
                const auto header = EncodeChunkHeader(kChunkPlain, 1);
                Queue(s.toTarget, s.targetSocket, header.data(), header.size(), nowMs);
            }
            Queue(s.toTarget, s.targetSocket, &kKeepAliveByte, 1, nowMs);
            s.lastActivity = std::time(nullptr);
            Trace(2) << "Keep alive signal sent on connection " << static_cast<int>(i);
        }
        ServeSlots(table, h, buffer, batch, sendLimitMs);
        const int64_t nowMs = steady_ms();
        for (auto& s : table.slots)
            if (s.headerPending && s.Open() && nowMs >= s.headerDueMs) {
                Trace(1) << "Failed to read connection header from " << s.peer;
                s.Close();
            }
        table.RemoveClosed([&](int index) {
            capture.CloseConnection(index);
            Trace(1) << "Connection closed";
        });
        if (woke) connects.Collect();
        ServeIncoming(
            incoming, connects, ForwardHeaderWant,
            [](const uint8_t* data, size_t length) {
                char host[kForwardHostCapacity] = {};
                int32_t p = 0;
                return ParseForwardHeader(data, length, host, &p);
            },
            [&](Incoming& in) {
                char hostBuffer[kForwardHostCapacity] = {};
                int32_t targetPort = 0;
                ParseForwardHeader(in.bytes.data(), in.have, hostBuffer, &targetPort);
                std::string host = hostBuffer;
                Trace(1) << "Try connection for " << host << ":" << targetPort;
                if (const std::string* mapped = FindMapping(mapping, host)) {
                    host = *mapped;
                    Trace(1) << "MAPPING => Try connection for " << host << ":" << targetPort;
                }
                in.host = host;
                in.port = targetPort;
                ConnectTarget(in, connects, host, targetPort);
            },
            [&](Incoming& in, int targetSocket) {
                in.done = true;
                const std::string& host = in.host;
                const int32_t targetPort = in.port;
                if (targetSocket < 0) {
                    TraceConnectFailure(in);
                    Trace(1) << "Failed to open host " << host << " on port " << targetPort;
                    return;
                }
                Trace(1) << "New connection for " << host << ":" << targetPort;
                const uint32_t clientAddress = in.address;
                int index = table.Append(SlotFrom(in, targetSocket));
                capture.NewConnection(index, targetPort);
                RelaySlot& s = table.slots[static_cast<size_t>(index)];
                for (const auto& c : couples) {
                    if (c.address != clientAddress || !StartsWith(host, c.prefix)) continue;
                    s.processing = 1;
                    Trace(2) << "found a matching couple";
                    s.headerPending = true;
                    s.headerDueMs = steady_ms() + int64_t(env.readTimeout) * 1000;
                    break;
                }
                if (!s.processing && !capture.IsOpen()) MakePlain(s, true, true);
                s.lastActivity = std::time(nullptr);
            });
        Listener& l = listeners.list[0];
        if (l.ready) AcceptIncoming(l, table, incoming, share, headerLimit);
    }
}

// --- -untunnel ----------------------------------------------------------------------

int RunUntunnel(const ProxyOptions& options, CaptureFile& capture) {
    const std::string& host = options.untunnelAddress.host;
    const int port = options.untunnelAddress.port;
    if (!options.untunnelPorts.HasValidPort()) {
        Trace(0) << "No valid port in the port list " << options.untunnelPorts.text();
        return 1;
    }
    ProxyEnvironment env = ReadProxyEnvironment();
    if (!EnvironmentValid(env)) return 1;
    TargetConnects connects;
    uint64_t limit = PrepareProcess();
    SetListenAddress(std::getenv("KVXProxyListenAddress"));
    blocking::SetSendTimeout(env.sendTimeout);
    ListenerSet listeners;
    listeners.list.push_back({-1, port, 0, false, false});
    Trace(0) << "Bind port " << port;
    if (!OpenListeners(listeners)) {
        Trace(0) << BindFailure("");
        return 1;
    }
    const int threshold = env.threshold;
    ProxyProcessingFunction function = LoadProcessingFunction(env);
    blocking::SetReadTimeout(env.readTimeout);
    ReportDescriptorLimit(limit, 2 * kMaxSlots + 16);
    Trace(0) << "Ready for untunneling";
    Trace(0) << "Listening on port " << port << " forwarding to host " << host;

    base::FairShare share(static_cast<uint32_t>(kMaxSlots), static_cast<uint32_t>(env.peerShare));
    const int64_t sendLimitMs = int64_t(env.sendTimeout) * 1000;
    const int64_t retryPauseMs = RetryPauseMs();
    const auto headerLimit = Seconds(env.readTimeout);
    RelayTable table;
    IncomingList incoming;
    std::vector<uint8_t> buffer(kPlainBlockSize);
    std::vector<uint8_t> batch;
    batch.reserve(kBatchBytes + 2 * kRelayBufferSize);
    std::vector<pollfd> set;
    RelayHandlers h = PlainHandlers("Read failed", "Read from target host failed", "Write failed",
                                    "Write to target host failed");
    h.fromClient = [&](RelaySlot& s, int index, const uint8_t* data, size_t n) {
        // Tunnel bytes towards the target; a lone keep-alive byte goes no further.
        auto toTarget = [&](const uint8_t* bytes, size_t length, bool whole) {
            if (whole && IsKeepAlive(bytes, length)) {
                Trace(2) << "Keep alive signal received on connection " << index;
                return true;
            }
            if (!Queue(s.toTarget, s.targetSocket, bytes, length, steady_ms())) return false;
            s.lastActivity = std::time(nullptr);
            capture.ClientMessage(index, bytes, length);
            return true;
        };
        if (!s.processing) {
            if (toTarget(data, n, true)) return true;
            Trace(2) << "Write to target host failed";
            s.Close();
            return false;
        }
        switch (FeedChunks(s.chunks, data, n, function, toTarget)) {
        case ChunkStep::Progress: return true;
        case ChunkStep::Invalid: Trace(1) << "Connection #" << index << " : invalid chunk header"; break;
        case ChunkStep::NoFunction:
            Trace(1) << "Connection #" << index << " : processed chunk and no processing function";
            break;
        case ChunkStep::DeliverFailed: Trace(2) << "Write to target host failed"; break;
        }
        s.Close();
        return false;
    };
    h.fromTarget = [&](RelaySlot& s, int index, const uint8_t* data, size_t n) {
        const uint8_t* written = data;
        size_t writtenLength = n;
        bool ok;
        ProcessedData processed;
        if (s.processing) {
            SendResult r =
                SendAsChunk(s.toClient, s.clientSocket, data, n, function, threshold, processed, &written, &writtenLength);
            if (r == SendResult::TooLarge) {
                Trace(1) << "Connection #" << index << " : processed data too large";
                s.Close();
                return false;
            }
            ok = r == SendResult::Ok;
        } else {
            ok = Queue(s.toClient, s.clientSocket, data, n, steady_ms());
        }
        if (!ok) {
            Trace(2) << "Write failed";
            s.Close();
            return false;
        }
        s.lastActivity = std::time(nullptr);
        capture.ServerMessage(index, written, writtenLength);
        return true;
    };

    // Opens the connection of a header that is in: up to five attempts to
    // reach the target, the pauses between them spent in the loop.
    auto open = [&](Incoming& in) {
        if (!in.retrying) {
            ParseTunnelHeader(in.bytes.data(), in.have, &in.port, &in.processing);
            Trace(2) << "port " << in.port << " proc " << (in.processing ? 1 : 0);
            if (!options.untunnelPorts.Contains(in.port)) {
                Trace(1) << "Connection refused on port " << in.port;
                in.done = true;
                return;
            }
        }
        in.retrying = false;
        ConnectTarget(in, connects, host, in.port);
    };
    auto connected = [&](Incoming& in, int targetSocket) {
        ++in.attempts;
        if (targetSocket < 0) {
            TraceConnectFailure(in);
            Trace(1) << "Failed to open target host on " << in.port;
            if (in.attempts < 5) {
                Trace(1) << "Retrying...";
                in.retrying = true;
                in.nextAttemptMs = steady_ms() + retryPauseMs;
                return;
            }
            Trace(1) << "ABORT";
            in.done = true;
            return;
        }
        Trace(1) << "New connection on " << in.port;
        RelaySlot slot = SlotFrom(in, targetSocket);
        slot.processing = in.processing ? 1 : 0;
        // The tunnel side's bytes are seen for the keep-alive byte.
        if (!slot.processing && !capture.IsOpen()) MakePlain(slot, false, true);
        int index = table.Append(std::move(slot));
        capture.NewConnection(index, in.port);
        in.done = true;
    };

    while (true) {
        bool woke = false;
        if (WaitRelay(listeners, table, &incoming, TurnWait(1000, table, &incoming), false, set, connects.ready_fd(),
                      &woke) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        ServeSlots(table, h, buffer, batch, sendLimitMs);
        table.RemoveClosed([&](int index) {
            capture.CloseConnection(index);
            Trace(1) << "Connection closed";
        });
        if (woke) connects.Collect();
        ServeIncoming(incoming, connects, TunnelHeaderWant, ParseTunnelBytes, open, connected);
        Listener& l = listeners.list[0];
        if (l.ready) AcceptIncoming(l, table, incoming, share, headerLimit);
    }
}

}  // namespace proxy
