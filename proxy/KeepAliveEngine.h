// The keep-alive tunnel engine of KVXRelayProxy: -forwardKA and -untunnelKA.
// One loop over non-blocking sockets serves every control connection and data
// tube of the process; it returns only when the listener cannot be opened or
// the wait fails (exit code 1).
#pragma once

#include "KeepAliveRecords.h"
#include "ProxyOptions.h"

#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

namespace proxy {

int RunForwardKA(const ProxyOptions& options);
int RunUntunnelKA(const ProxyOptions& options);

class KeepAliveEngine {
public:
    // Engine state of one run.
    std::string host;      // untunnelling side: where tubes connect, and the host of identifiers
    const char* hostName = "";  // the same, interned
    int port = 0;          // listening port
    int listener = -1;
    bool untunnelling = false;
    int keepAlivePeriod = kDefaultTimeout;
    PortList allowedPorts;
    int waitPeriod = 1000;  // milliseconds
    int64_t now = 0;

    TunnelRecords records;

    KeepAliveEngine() = default;
    // An engine over pools of its own (tests).
    KeepAliveEngine(ConnectionPool& pool, PendingBufferPool& buffers, HostTable& hosts)
        : records(pool, buffers, hosts) {}
    ~KeepAliveEngine();
    KeepAliveEngine(const KeepAliveEngine&) = delete;
    KeepAliveEngine& operator=(const KeepAliveEngine&) = delete;

    int RunKeepAliveLoop();

    void SendKaRequest(TunnelConnection* record);
    void OpenPeerConnection(TunnelConnection* tube);
    void ConnectToPeer(TunnelConnection* record);
    void IntranetAcceptedEvent(TunnelConnection* record, bool timedOut);
    void ExtranetAcceptedEvent(TunnelConnection* record, bool timedOut);
    void ControlReadEvent(TunnelConnection* control);
    void ExtranetReadEvent(TunnelConnection* tube);
    void IntranetReadEvent(TunnelConnection* tube);

private:
    void Accept();
    void PollConnects();
    void CheckTimeouts();
    void FlushPending();
    void SweepControls();
    void SweepRecords(RecordList& list);
    void AskClose(TunnelConnection* tube);
    void Relink(TunnelConnection* tube);
    TunnelConnection* FindTube(const ConnectionId& id, const TunnelConnection* control);
    void RefuseNew(TunnelConnection* record, const char* accepted);
    bool skipListener_ = false;
    std::vector<pollfd> set_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(32768);
};

}  // namespace proxy
