#include "RelayModes.h"

#include "ProxyCapture.h"
#include "ProxyFormats.h"
#include "ProxyLoop.h"
#include "ProxyPlugin.h"
#include "ProxySockets.h"
#include "ProxyTrace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace proxy {

void RelaySlot::Close() {
    CloseSocket(clientSocket);
    CloseSocket(targetSocket);
}

namespace {

constexpr size_t kMaxListEntries = 256;
constexpr size_t kMaxListItem = 255;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    bool Full() const { return slots.size() >= kMaxSlots; }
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
            removed(static_cast<int>(i));
            slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    std::vector<RelaySlot> slots;
};

// Builds the wait set from the listeners and every open socket of the table,
// waits for readability and marks what is ready. -1 when the wait failed.
int WaitRelay(ListenerSet& listeners, RelayTable& table, int milliseconds) {
    std::vector<pollfd> set;
    set.reserve(listeners.list.size() + 2 * table.slots.size());
    for (auto& l : listeners.list) {
        l.ready = false;
        set.push_back({l.skipWait ? -1 : l.fd, POLLIN, 0});
        l.skipWait = false;
    }
    for (auto& s : table.slots) {
        s.clientReady = s.targetReady = false;
        set.push_back({s.clientSocket, POLLIN, 0});
        set.push_back({s.targetSocket, POLLIN, 0});
    }
    int n = nonblocking::WaitReadable(set, milliseconds);
    if (n < 0) return -1;
    size_t k = 0;
    for (auto& l : listeners.list) l.ready = PollReady(set[k++]);
    for (auto& s : table.slots) {
        s.clientReady = PollReady(set[k++]);
        s.targetReady = PollReady(set[k++]);
    }
    return n;
}

// After an accept that failed for want of descriptors the listener sits out
// one wait, so the loop does not spin on it.
void NoteAcceptFailure(Listener& l) {
    if (AcceptFailedForDescriptors()) l.skipWait = true;
}

void TraceCannotManage() { Trace(0) << "Cannot manage more than " << static_cast<int>(kMaxSlots) << " connections"; }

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

// --- Processing connections ---------------------------------------------------------

// Sends one read as a chunk: through the function (direction -2) when it is
// longer than the threshold and a function is loaded, behind a ChunkHeader in
// every case. `written` receives the chunk bytes sent (for the capture).
enum class SendResult { Ok, WriteFailed, TooLarge };
SendResult SendAsChunk(int sock, const uint8_t* data, size_t length, ProxyProcessingFunction function, int threshold,
                       ProcessedData& processed, const uint8_t** written, size_t* writtenLength) {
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
    if (!WriteChunkHeader(sock, status, static_cast<int32_t>(payloadLength))) return SendResult::WriteFailed;
    Trace(2) << "status " << static_cast<int>(status) << " size " << static_cast<int64_t>(payloadLength);
    if (payloadLength > 0 && !blocking::SendAll(sock, payload, payloadLength)) return SendResult::WriteFailed;
    *written = payload;
    *writtenLength = payloadLength;
    return SendResult::Ok;
}

enum class ChunkStep { Progress, ReadFailed, Invalid, NoFunction, DeliverFailed };

// One read of the chunk stream of a processing connection: header bytes, or
// payload bytes of the chunk under way. Plain chunks are delivered as their
// bytes arrive; processed chunks are gathered whole, handed to the function
// (direction +2) and then delivered. `deliver(data, length, wholeChunk)`
// returns false when its write failed; wholeChunk says the bytes are a whole
// chunk (so a lone keep-alive byte can be told apart).
template <typename Deliver>
ChunkStep ReadChunkStep(ChunkState& c, int sock, uint8_t* buffer, ProxyProcessingFunction function,
                        Deliver deliver) {
    if (!c.inChunk) {
        long n = blocking::ReadWithin(sock, c.header + c.headerHave, kChunkHeaderSize - c.headerHave);
        if (n <= 0) return ChunkStep::ReadFailed;
        c.headerHave += static_cast<size_t>(n);
        if (c.headerHave < kChunkHeaderSize) return ChunkStep::Progress;
        ParseChunkHeader(c.header, kChunkHeaderSize, &c.status, &c.length);
        c.headerHave = 0;
        Trace(2) << "status " << static_cast<int>(c.status) << " size " << c.length;
        if (!ChunkHeaderValid(c.status, c.length)) return ChunkStep::Invalid;
        if (c.status == kChunkProcessed && !function) return ChunkStep::NoFunction;
        c.inChunk = true;
        c.remaining = c.length;
        c.gathered.clear();
        if (c.remaining > 0) return ChunkStep::Progress;
    } else {
        size_t want = std::min<size_t>(static_cast<size_t>(c.remaining), kRelayBufferSize);
        long n = blocking::ReadWithin(sock, buffer, want);
        if (n <= 0) return ChunkStep::ReadFailed;
        c.remaining -= static_cast<int32_t>(n);
        if (c.status == kChunkPlain) {
            bool whole = c.remaining == 0 && n == c.length;
            if (c.remaining == 0) c.inChunk = false;
            return deliver(buffer, static_cast<size_t>(n), whole) ? ChunkStep::Progress : ChunkStep::DeliverFailed;
        }
        c.gathered.insert(c.gathered.end(), buffer, buffer + n);
        if (c.remaining > 0) return ChunkStep::Progress;
    }
    // A whole chunk: empty, or a processed one now complete.
    c.inChunk = false;
    if (c.status == kChunkPlain) return ChunkStep::Progress;
    std::vector<uint8_t> input = std::move(c.gathered);
    c.gathered.clear();
    ProcessedData out = CallProcessing(function, PROXY_DIRECTION_OUT_OF_TUNNEL, input.data(), input.size());
    bool ok = out.processed()
                  ? deliver(reinterpret_cast<const uint8_t*>(out.buffer.get()), static_cast<size_t>(out.length), true)
                  : deliver(input.data(), input.size(), true);
    return ok ? ChunkStep::Progress : ChunkStep::DeliverFailed;
}

bool IsKeepAlive(const uint8_t* data, size_t length) { return length == 1 && data[0] == kKeepAliveByte; }

void PauseBeforeRetry() {
    int ms = 2000;
    if (const char* v = std::getenv("KVXProxyTestRetryPause")) ms = std::max(0, AtoiLike(v));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
    StartRelayMode(1, env.sendTimeout, 3 * kMaxSlots + 16);
    for (auto& l : listeners.list) {
        Trace(1) << "Bind port " << l.port;
        l.fd = blocking::OpenListener(l.port);
        if (l.fd < 0) {
            Trace(0) << "Unable to bind socket on port " << l.port;
            return 1;
        }
    }
    Trace(0) << "Ready for tunneling";
    for (const auto& t : options.tunnels)
        Trace(0) << "Listening on ports " << t.ports.text() << " forwarding to host " << t.target.host << ":"
                 << t.target.port;

    RelayTable table;
    std::vector<uint8_t> buffer(kRelayBufferSize);
    while (true) {
        if (WaitRelay(listeners, table, 10000) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        for (auto& s : table.slots) {
            if (s.clientReady && s.clientSocket >= 0) {
                long n = blocking::ReadWithin(s.clientSocket, buffer.data(), buffer.size());
                if (n <= 0) {
                    Trace(2) << "Read failed";
                    s.Close();
                } else if (!blocking::SendAll(s.targetSocket, buffer.data(), static_cast<size_t>(n))) {
                    Trace(2) << "Write to target host failed";
                    s.Close();
                }
            }
            if (s.targetReady && s.targetSocket >= 0) {
                long n = blocking::ReadWithin(s.targetSocket, buffer.data(), buffer.size());
                if (n <= 0) {
                    Trace(2) << "Read from target host failed";
                    s.Close();
                } else if (!blocking::SendAll(s.clientSocket, buffer.data(), static_cast<size_t>(n))) {
                    Trace(2) << "Write failed";
                    s.Close();
                }
            }
        }
        table.RemoveClosed([](int) { Trace(1) << "Connection closed"; });
        for (auto& l : listeners.list) {
            if (!l.ready) continue;
            int client = blocking::AcceptClient(l.fd, options.local);
            if (client < 0) {
                Trace(1) << "Accept failed";
                NoteAcceptFailure(l);
                continue;
            }
            if (table.Full()) {
                CloseSocket(client);
                TraceCannotManage();
                continue;
            }
            const HostPort& target = options.tunnels[l.entry].target;
            int targetSocket = blocking::ConnectTo(target.host.c_str(), target.port);
            if (targetSocket < 0) {
                Trace(1) << "Failed to open target host";
                CloseSocket(client);
                continue;
            }
            if (!WriteTunnelHeader(targetSocket, l.port, false)) {
                Trace(1) << "Failed to send connection header";
                CloseSocket(client);
                CloseSocket(targetSocket);
                continue;
            }
            Trace(1) << "New connection for " << target.host << ":" << l.port;
            RelaySlot slot;
            slot.clientSocket = client;
            slot.targetSocket = targetSocket;
            slot.lastActivity = std::time(nullptr);
            table.Append(std::move(slot));
        }
    }
}

// --- -proxyfor ----------------------------------------------------------------------

int RunProxyfor(const ProxyOptions& options, CaptureFile& capture) {
    const std::string& host = options.proxyforTarget.host;
    const int targetPort = options.proxyforTarget.port;
    ProxyEnvironment env = ReadProxyEnvironment();
    StartRelayMode(env.readTimeout, env.sendTimeout, 2 * kMaxSlots + 16);
    ListenerSet listeners;
    listeners.list.push_back({-1, options.proxyforPort, 0, false, false});
    Trace(0) << "Bind port " << options.proxyforPort;
    if (!OpenListeners(listeners)) {
        Trace(0) << "Unable to bind socket";
        return 1;
    }
    const bool dontKeepAlive = env.dontKeepAlive;
    const int64_t replyEndMs = int64_t(env.readTimeout) * 1000;
    Trace(0) << "Proxy ready for packets";
    Trace(0) << "Listening on port " << options.proxyforPort << " forwarding to host " << host << ":" << targetPort;

    RelayTable table;
    std::vector<uint8_t> buffer(kRelayBufferSize);
    while (true) {
        if (WaitRelay(listeners, table, 1000) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        time_t now = std::time(nullptr);
        for (size_t i = 0; i < table.slots.size(); ++i) {
            RelaySlot& s = table.slots[i];
            const int index = static_cast<int>(i);
            if (s.clientReady && s.clientSocket >= 0) {
                long n = blocking::ReadWithin(s.clientSocket, buffer.data(), buffer.size());
                if (n <= 0) {
                    Trace(1) << "Connection #" << index << " : Read failed from client";
                    s.Close();
                } else {
                    if (dontKeepAlive && s.targetSocket < 0) {
                        s.targetSocket = blocking::ConnectTo(host.c_str(), targetPort);
                        if (s.targetSocket >= 0) {
                            Trace(1) << "Reconnected to " << host << ":" << targetPort;
                            capture.NewConnection(index, targetPort);
                        } else {
                            Trace(1) << "Failed to reconnect to " << host << ":" << targetPort;
                        }
                    }
                    s.replySeen = false;
                    if (s.targetSocket < 0 ||
                        !blocking::SendAll(s.targetSocket, buffer.data(), static_cast<size_t>(n))) {
                        Trace(1) << "Connection #" << index << " : Write to target host failed";
                        s.Close();
                    } else {
                        s.lastActivity = now;
                        capture.ClientMessage(index, buffer.data(), static_cast<size_t>(n));
                    }
                }
            }
            if (s.targetReady && s.targetSocket >= 0) {
                long n = blocking::ReadWithin(s.targetSocket, buffer.data(), buffer.size());
                if (n <= 0) {
                    if (dontKeepAlive && s.replySeen) {
                        // The reply has ended with the target's close: only the target goes.
                        CloseSocket(s.targetSocket);
                        s.replySeen = false;
                    } else {
                        Trace(1) << "Connection #" << index << " : Read from target host failed";
                        s.Close();
                    }
                } else if (!blocking::SendAll(s.clientSocket, buffer.data(), static_cast<size_t>(n))) {
                    Trace(1) << "Connection #" << index << " : Write to client failed";
                    s.Close();
                } else {
                    s.lastActivity = now;
                    capture.ServerMessage(index, buffer.data(), static_cast<size_t>(n));
                    if (dontKeepAlive) {
                        s.replySeen = true;
                        s.lastReplyMs = steady_ms();
                    }
                }
            }
        }
        if (dontKeepAlive) {
            // A reply has ended when the target has sent nothing for the read time-out.
            int64_t nowMs = steady_ms();
            for (auto& s : table.slots)
                if (s.targetSocket >= 0 && s.replySeen && nowMs - s.lastReplyMs >= replyEndMs) {
                    CloseSocket(s.targetSocket);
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
        Listener& l = listeners.list[0];
        if (!l.ready) continue;
        int client = blocking::AcceptClient(l.fd, false);
        if (client < 0) {
            Trace(1) << "Accept failed";
            NoteAcceptFailure(l);
            continue;
        }
        if (table.Full()) {
            CloseSocket(client);
            TraceCannotManage();
            continue;
        }
        int targetSocket = blocking::ConnectTo(host.c_str(), targetPort);
        if (targetSocket < 0) {
            Trace(1) << "Failed to connect to " << host << ":" << targetPort;
            CloseSocket(client);
            continue;
        }
        Trace(1) << "New connection to " << host << ":" << targetPort;
        RelaySlot slot;
        slot.clientSocket = client;
        slot.targetSocket = targetSocket;
        slot.lastActivity = now;
        int index = table.Append(std::move(slot));
        capture.NewConnection(index, targetPort);
    }
}

// --- -forward -----------------------------------------------------------------------

int RunForward(const ProxyOptions& options, CaptureFile& capture) {
    const int port = options.forwardAddress.port;
    ProxyEnvironment env = ReadProxyEnvironment();
    uint64_t limit = PrepareProcess();
    SetListenAddress(std::getenv("KVXProxyListenAddress"));
    blocking::SetSendTimeout(env.sendTimeout);
    ListenerSet listeners;
    listeners.list.push_back({-1, port, 0, false, false});
    Trace(0) << "Bind port " << port;
    if (!OpenListeners(listeners)) {
        Trace(0) << "Unable to bind socket";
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

    RelayTable table;
    std::vector<uint8_t> buffer(kRelayBufferSize);
    while (true) {
        time_t started = std::time(nullptr);
        if (WaitRelay(listeners, table, 1000) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        for (size_t i = 0; i < table.slots.size(); ++i) {
            RelaySlot& s = table.slots[i];
            if (s.targetSocket < 0 || started - s.lastActivity < options.timeout) continue;
            if (s.processing) {
                WriteChunkHeader(s.targetSocket, kChunkPlain, 1);
            }
            WriteKeepAlive(s.targetSocket);
            s.lastActivity = std::time(nullptr);
            Trace(2) << "Keep alive signal sent on connection " << static_cast<int>(i);
        }
        for (size_t i = 0; i < table.slots.size(); ++i) {
            RelaySlot& s = table.slots[i];
            const int index = static_cast<int>(i);
            if (s.clientReady && s.clientSocket >= 0) {
                long n = blocking::ReadWithin(s.clientSocket, buffer.data(), buffer.size());
                if (n <= 0) {
                    Trace(2) << "Read failed";
                    s.Close();
                } else if (s.processing) {
                    ProcessedData processed;
                    const uint8_t* written = nullptr;
                    size_t writtenLength = 0;
                    SendResult r = SendAsChunk(s.targetSocket, buffer.data(), static_cast<size_t>(n), function,
                                               threshold, processed, &written, &writtenLength);
                    if (r == SendResult::TooLarge) {
                        Trace(1) << "Connection #" << index << " : processed data too large";
                        s.Close();
                    } else if (r == SendResult::WriteFailed) {
                        Trace(2) << "Write to target host failed";
                        s.Close();
                    } else {
                        s.lastActivity = std::time(nullptr);
                        capture.ClientMessage(index, written, writtenLength);
                    }
                } else if (!blocking::SendAll(s.targetSocket, buffer.data(), static_cast<size_t>(n))) {
                    Trace(2) << "Write to target host failed";
                    s.Close();
                } else {
                    s.lastActivity = std::time(nullptr);
                    capture.ClientMessage(index, buffer.data(), static_cast<size_t>(n));
                }
            }
            if (s.targetReady && s.targetSocket >= 0) {
                if (s.processing) {
                    ChunkStep step = ReadChunkStep(s.chunks, s.targetSocket, buffer.data(), function,
                                                   [&](const uint8_t* data, size_t length, bool) {
                                                       if (!blocking::SendAll(s.clientSocket, data, length))
                                                           return false;
                                                       s.lastActivity = std::time(nullptr);
                                                       capture.ServerMessage(index, data, length);
                                                       return true;
                                                   });
                    switch (step) {
                    case ChunkStep::Progress: break;
                    case ChunkStep::ReadFailed:
                        Trace(2) << "Read from target host failed";
                        s.Close();
                        break;
                    case ChunkStep::Invalid:
                    case ChunkStep::NoFunction:
                        Trace(1) << "Connection #" << index << " : invalid chunk header";
                        s.Close();
                        break;
                    case ChunkStep::DeliverFailed:
                        Trace(2) << "Write failed";
                        s.Close();
                        break;
                    }
                } else {
                    long n = blocking::ReadWithin(s.targetSocket, buffer.data(), buffer.size());
                    if (n <= 0) {
                        Trace(2) << "Read from target host failed";
                        s.Close();
                    } else if (!blocking::SendAll(s.clientSocket, buffer.data(), static_cast<size_t>(n))) {
                        Trace(2) << "Write failed";
                        s.Close();
                    } else {
                        s.lastActivity = std::time(nullptr);
                        capture.ServerMessage(index, buffer.data(), static_cast<size_t>(n));
                    }
                }
            }
        }
        table.RemoveClosed([&](int index) {
            capture.CloseConnection(index);
            Trace(1) << "Connection closed";
        });
        Listener& l = listeners.list[0];
        if (!l.ready) continue;
        uint32_t clientAddress = 0;
        int client = blocking::AcceptClientFrom(l.fd, &clientAddress);
        if (client < 0) {
            Trace(1) << "Accept failed";
            NoteAcceptFailure(l);
            continue;
        }
        if (table.Full()) {
            CloseSocket(client);
            TraceCannotManage();
            continue;
        }
        char hostBuffer[kForwardHostCapacity] = {};
        int32_t targetPort = 0;
        if (!ReadForwardHeader(client, hostBuffer, &targetPort)) {
            Trace(1) << "Failed to read connection header";
            CloseSocket(client);
            continue;
        }
        std::string host = hostBuffer;
        Trace(1) << "Try connection for " << host << ":" << targetPort;
        if (const std::string* mapped = FindMapping(mapping, host)) {
            host = *mapped;
            Trace(1) << "MAPPING => Try connection for " << host << ":" << targetPort;
        }
        int targetSocket = blocking::ConnectTo(host.c_str(), targetPort);
        if (targetSocket < 0) {
            Trace(1) << "Failed to open host " << host << " on port " << targetPort;
            CloseSocket(client);
            continue;
        }
        Trace(1) << "New connection for " << host << ":" << targetPort;
        RelaySlot slot;
        slot.clientSocket = client;
        slot.targetSocket = targetSocket;
        int index = table.Append(std::move(slot));
        capture.NewConnection(index, targetPort);
        RelaySlot& s = table.slots[static_cast<size_t>(index)];
        for (const auto& c : couples) {
            if (c.address != clientAddress || !StartsWith(host, c.prefix)) continue;
            s.processing = 1;
            Trace(2) << "found a matching couple";
            int32_t tunnelPort = 0;
            bool processingForm = false;
            if (!ReadTunnelHeader(s.clientSocket, &tunnelPort, &processingForm)) {
                Trace(1) << "Failed to read connection header";
                s.Close();
            } else if (!WriteTunnelHeader(s.targetSocket, tunnelPort, true)) {
                Trace(1) << "Failed to send connection header";
                s.Close();
            }
            break;
        }
        s.lastActivity = std::time(nullptr);
    }
}

// --- -untunnel ----------------------------------------------------------------------

int RunUntunnel(const ProxyOptions& options, CaptureFile& capture) {
    const std::string& host = options.untunnelAddress.host;
    const int port = options.untunnelAddress.port;
    ProxyEnvironment env = ReadProxyEnvironment();
    uint64_t limit = PrepareProcess();
    SetListenAddress(std::getenv("KVXProxyListenAddress"));
    blocking::SetSendTimeout(env.sendTimeout);
    ListenerSet listeners;
    listeners.list.push_back({-1, port, 0, false, false});
    Trace(0) << "Bind port " << port;
    if (!OpenListeners(listeners)) {
        Trace(0) << "Unable to bind socket";
        return 1;
    }
    const int threshold = env.threshold;
    ProxyProcessingFunction function = LoadProcessingFunction(env);
    blocking::SetReadTimeout(env.readTimeout);
    ReportDescriptorLimit(limit, 2 * kMaxSlots + 16);
    Trace(0) << "Ready for untunneling";
    Trace(0) << "Listening on port " << port << " forwarding to host " << host;

    RelayTable table;
    std::vector<uint8_t> buffer(kRelayBufferSize);
    while (true) {
        if (WaitRelay(listeners, table, 1000) < 0) {
            Trace(0) << "Select failed";
            return 1;
        }
        for (size_t i = 0; i < table.slots.size(); ++i) {
            RelaySlot& s = table.slots[i];
            const int index = static_cast<int>(i);
            // Tunnel bytes towards the target; a lone keep-alive byte goes no further.
            auto toTarget = [&](const uint8_t* data, size_t length, bool whole) {
                if (whole && IsKeepAlive(data, length)) {
                    Trace(2) << "Keep alive signal received on connection " << index;
                    return true;
                }
                if (!blocking::SendAll(s.targetSocket, data, length)) return false;
                s.lastActivity = std::time(nullptr);
                capture.ClientMessage(index, data, length);
                return true;
            };
            if (s.clientReady && s.clientSocket >= 0) {
                if (s.processing) {
                    switch (ReadChunkStep(s.chunks, s.clientSocket, buffer.data(), function, toTarget)) {
                    case ChunkStep::Progress: break;
                    case ChunkStep::ReadFailed:
                        Trace(2) << "Read failed";
                        s.Close();
                        break;
                    case ChunkStep::Invalid:
                        Trace(1) << "Connection #" << index << " : invalid chunk header";
                        s.Close();
                        break;
                    case ChunkStep::NoFunction:
                        Trace(1) << "Connection #" << index << " : processed chunk and no processing function";
                        s.Close();
                        break;
                    case ChunkStep::DeliverFailed:
                        Trace(2) << "Write to target host failed";
                        s.Close();
                        break;
                    }
                } else {
                    long n = blocking::ReadWithin(s.clientSocket, buffer.data(), buffer.size());
                    if (n <= 0) {
                        Trace(2) << "Read failed";
                        s.Close();
                    } else if (!toTarget(buffer.data(), static_cast<size_t>(n), true)) {
                        Trace(2) << "Write to target host failed";
                        s.Close();
                    }
                }
            }
            if (s.targetReady && s.targetSocket >= 0) {
                long n = blocking::ReadWithin(s.targetSocket, buffer.data(), buffer.size());
                if (n <= 0) {
                    Trace(2) << "Read from target host failed";
                    s.Close();
                    continue;
                }
                const uint8_t* written = buffer.data();
                size_t writtenLength = static_cast<size_t>(n);
                bool ok;
                ProcessedData processed;
                if (s.processing) {
                    SendResult r = SendAsChunk(s.clientSocket, buffer.data(), static_cast<size_t>(n), function,
                                               threshold, processed, &written, &writtenLength);
                    if (r == SendResult::TooLarge) {
                        Trace(1) << "Connection #" << index << " : processed data too large";
                        s.Close();
                        continue;
                    }
                    ok = r == SendResult::Ok;
                } else {
                    ok = blocking::SendAll(s.clientSocket, buffer.data(), static_cast<size_t>(n));
                }
                if (!ok) {
                    Trace(2) << "Write failed";
                    s.Close();
                } else {
                    s.lastActivity = std::time(nullptr);
                    capture.ServerMessage(index, written, writtenLength);
                }
            }
        }
        table.RemoveClosed([&](int index) {
            capture.CloseConnection(index);
            Trace(1) << "Connection closed";
        });
        Listener& l = listeners.list[0];
        if (!l.ready) continue;
        int client = blocking::AcceptClient(l.fd, false);
        if (client < 0) {
            Trace(1) << "Accept failed";
            NoteAcceptFailure(l);
            continue;
        }
        if (table.Full()) {
            CloseSocket(client);
            TraceCannotManage();
            continue;
        }
        int32_t targetPort = 0;
        bool processing = false;
        if (!ReadTunnelHeader(client, &targetPort, &processing)) {
            Trace(1) << "Failed to read connection header";
            CloseSocket(client);
            continue;
        }
        Trace(2) << "port " << targetPort << " proc " << (processing ? 1 : 0);
        if (!options.untunnelPorts.Contains(targetPort)) {
            Trace(1) << "Connection refused on port " << targetPort;
            CloseSocket(client);
            continue;
        }
        int targetSocket = -1;
        for (int attempt = 1; attempt <= 5; ++attempt) {
            targetSocket = blocking::ConnectTo(host.c_str(), targetPort);
            if (targetSocket >= 0) break;
            Trace(1) << "Failed to open target host on " << targetPort;
            if (attempt < 5) {
                Trace(1) << "Retrying...";
                PauseBeforeRetry();
            }
        }
        if (targetSocket < 0) {
            Trace(1) << "ABORT";
            CloseSocket(client);
            continue;
        }
        Trace(1) << "New connection on " << targetPort;
        RelaySlot slot;
        slot.clientSocket = client;
        slot.targetSocket = targetSocket;
        slot.processing = processing ? 1 : 0;
        slot.lastActivity = std::time(nullptr);
        int index = table.Append(std::move(slot));
        capture.NewConnection(index, targetPort);
    }
}

}  // namespace proxy
