/*
 * Runs either end of a keep-alive tunnel in a single-threaded poll loop. On the forwarding end an
 * accepted application becomes a data tube, and tubes to the same peer share one control
 * connection. On the untunnelling end the first command of an accepted link decides whether it
 * becomes a control, a new tube or the new link of an old tube. The two ends pass ids, close
 * requests and reconnect requests over the control, while application bytes travel on each tube's
 * own link. Handlers mostly just set flags on the records; the sweeps later in the turn close the
 * sockets and free the records.
 */
#include "KeepAliveEngine.h"

#include "ProxyLoop.h"
#include "ProxySockets.h"
#include "ProxyTrace.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace proxy {

namespace {

using TC = TunnelConnection;

std::string Id(const TC* r) { return IdText(r->id); }

// Every record of the three lists, head to tail, in a walk that survives the
// visited record being marked or its sockets changing (never its freeing).
template <typename F>
void ForEach(RecordList& list, F f) {
    // The successor is fetched before the callback runs, because the sweeps free the visited
    // record from inside it. A callback must therefore leave the next record in place.
    for (TC* r = list.head; r;) {
        TC* next = r->next;
        f(r);
        r = next;
    }
}

// Takes the port as 32 bits so that the test comes before any cast to uint16_t. After the cast
// 65537 would have become 1 and passed.
bool PortValid(int32_t port) { return port >= 1 && port <= 65535; }

// Reads of one socket in one loop turn: a busy tube moves up to this many
// buffers per turn, and one wait serves them all.
constexpr int kReadsPerTurn = 16;

}  // namespace

KeepAliveEngine::~KeepAliveEngine() { CloseSocket(listener); }

// --- Start ---------------------------------------------------------------------------

namespace {

// Expects host, port and side to be filled in already. The environment is checked in full before
// the loop opens the listener, so a bad setting ends the start with 1 and no port is ever bound.
int RunEngine(KeepAliveEngine& engine) {
    ProxyEnvironment env = ReadProxyEnvironment();
    // The keep-alive ends take the send time-out only.
    if (!env.badSendTimeout.empty()) {
        LogMessage(LOG_E, "%s\n", env.badSendTimeout.c_str());
        return 1;
    }
    uint64_t limit = PrepareProcess();
    SetListenAddress(std::getenv("KVXProxyListenAddress"));
    // A typing error in the allow list would leave a peer out without a word:
    // the end does not start.
    const std::vector<std::string> invalid = SetAllowedPeers(std::getenv("KVXProxyAllowedPeers"));
    // Every bad entry is logged before the start is given up, so one run shows all the typing
    // errors.
    for (const std::string& item : invalid)
        LogMessage(LOG_E, "KVXProxyAllowedPeers : %s is no IPv4 address\n", item.c_str());
    if (!invalid.empty()) return 1;
    // A record can hold two sockets, one on each side, hence twice the number of records, with 16
    // descriptors on top.
    ReportDescriptorLimit(limit, 2 * ConnectionPool::kRecords + 16);
    // This one limit governs both stalled writes, tested in FlushPending, and overdue input,
    // tested in CheckTimeouts.
    engine.records.peerTimeout = env.sendTimeout;
    return engine.RunKeepAliveLoop();
}

}  // namespace

// The period is set on this end alone, because SweepControls sends KA_KEEP_ALIVE only when the
// engine is not untunnelling.
int RunForwardKA(const ProxyOptions& options) {
    KeepAliveEngine engine;
    engine.host = options.forwardKAAddress.host;
    engine.port = options.forwardKAAddress.port;
    engine.untunnelling = false;
    engine.keepAlivePeriod = options.timeout;
    return RunEngine(engine);
}

int RunUntunnelKA(const ProxyOptions& options) {
    KeepAliveEngine engine;
    engine.host = options.untunnelKAAddress.host;
    engine.port = options.untunnelKAAddress.port;
    engine.untunnelling = true;
    engine.allowedPorts = options.untunnelKAPorts;
    // A port list without one usable port would make every KA_ASK_CONNECT end in a refusal, so the
    // end does not start with it.
    if (!engine.allowedPorts.HasValidPort()) {
        LogMessage(LOG_E, "No valid port in the port list %s\n", engine.allowedPorts.text().c_str());
        return 1;
    }
    return RunEngine(engine);
}

// --- Loop ----------------------------------------------------------------------------

int KeepAliveEngine::RunKeepAliveLoop() {
    // hostName is a bare pointer handed to records and connects. In the fallback it points into
    // host itself, so host must not be changed once the loop runs.
    const char* interned = ProcessHostTable().Intern(host);
    hostName = interned ? interned : host.c_str();
    LogMessage(LOG_I, "Bind port %d\n", port);
    listener = nonblocking::OpenListener(port);
    if (listener < 0) {
        LogMessage(LOG_E, "Unable to bind socket on port %d ( %s )\n", port, LastErrorText());
        return 1;
    }
    if (untunnelling)
        LogMessage(LOG_I, "Ready for untunneling : Listening on port %d forwarding to host %s\n", port, host.c_str());
    else
        LogMessage(LOG_I, "Ready for forwarding : Listening on port %d\n", port);

    while (true) {
        // 1. The wait set.
        set_.clear();
        // Entry 0 belongs to the listener even in a turn that skips it, where -1 holds the place.
        // The accept step can then always test set_[0], and the records' slots start at 1.
        set_.push_back({skipListener_ ? -1 : listener, POLLIN, 0});
        // The skip lasts one turn; Accept asks for it again if descriptors are still short.
        skipListener_ = false;
        // A socket is waited on for reading by its watch bit, and for
        // writing while bytes wait to go out on it or its connect is under
        // way: the wait ends as soon as the peer takes more, never at the
        // end of the period.
        auto add = [&](TC* r) {
            // Slots are indexes into a set rebuilt on each turn, so last turn's values must go. A
            // slot left at -1 means the socket is not waited on, and mark then reports it as not
            // ready.
            r->extranetReady = r->intranetReady = false;
            r->extranetSlot = r->intranetSlot = -1;
            // Just one kind of record connects on its intranet side: a data tube of the
            // untunnelling end, which reaches out to the served host. Controls and forwarding
            // tubes connect on the extranet side.
            const bool connectsIntranet = untunnelling && !r->Has(TC::isControl);
            const bool connects = r->Has(TC::connecting);
            short extranet = r->Has(TC::watchExtranet) ? POLLIN : 0;
            // A tube with peerLost has no working link to drain its bytes into, so waiting for
            // room to write would be pointless. A connect under way is also polled for writing,
            // which is how its end shows.
            if ((r->Has(TC::extranetPending) && !r->Has(TC::peerLost)) || (connects && !connectsIntranet))
                extranet |= POLLOUT;
            if (extranet && r->extranetSocket >= 0) {
                r->extranetSlot = static_cast<int32_t>(set_.size());
                set_.push_back({r->extranetSocket, extranet, 0});
            }
            if (r->Has(TC::isControl)) return;
            short intranet = r->Has(TC::watchIntranet) ? POLLIN : 0;
            if (r->Has(TC::intranetPending) || (connects && connectsIntranet)) intranet |= POLLOUT;
            if (intranet && r->intranetSocket >= 0) {
                r->intranetSlot = static_cast<int32_t>(set_.size());
                set_.push_back({r->intranetSocket, intranet, 0});
            }
        };
        ForEach(records.newConnections, add);
        ForEach(records.controls, add);
        ForEach(records.dataTubes, add);

        // 2-4. Wait, take the time, see what came.
        int n = nonblocking::WaitReady(set_, waitPeriod);
        // The clock is read after the wait, so the time spent waiting counts towards the
        // time-outs. Engine and records share this one value for the whole turn.
        now = static_cast<int64_t>(std::time(nullptr));
        records.now = now;
        if (n < 0) {
            LogMessage(LOG_E, "Select failed (%s)\n", LastErrorText());
            return 1;
        }
        if (n == 0) {
            LogMessage(LOG_T, "Select return caused by timeout\n");
            if (TraceLevel() >= 3) records.DumpState();
        } else {
            LogMessage(LOG_T, "Select return caused by event occurred on %d socket(s)\n", n);
            auto mark = [&](TC* r) {
                // Copies the poll results into the records while the slots still match set_.
                // Sockets opened later in the turn have no slot, and ConnectToPeer resets both
                // fields for them.
                r->extranetReady = r->extranetSlot >= 0 && PollReady(set_[static_cast<size_t>(r->extranetSlot)]);
                r->intranetReady = r->intranetSlot >= 0 && PollReady(set_[static_cast<size_t>(r->intranetSlot)]);
            };
            ForEach(records.newConnections, mark);
            ForEach(records.controls, mark);
            ForEach(records.dataTubes, mark);
        }

        // 5. Pending writes.
        FlushPending();
        // 6. Unfinished connects, and waits on a peer past their time-out.
        PollConnects();
        // Comes before the events, so a record that has run out of time is marked toClose and the
        // handlers below pass it over.
        CheckTimeouts();

        // 7. Events.
        if (n > 0) {
            ForEach(records.newConnections, [&](TC* r) {
                if (r->Has(TC::toClose)) return;
                // The watch bit is tested along with readiness because a slot may have been polled
                // for writing only. The toClose test is repeated before the second side, since
                // handling the first may have ended the record.
                if (r->extranetReady && r->Has(TC::watchExtranet)) ExtranetAcceptedEvent(r, false);
                if (!r->Has(TC::toClose) && r->intranetReady && r->Has(TC::watchIntranet))
                    IntranetAcceptedEvent(r, false);
            });
            ForEach(records.controls, [&](TC* c) {
                if (!c->Has(TC::toClose) && c->extranetReady && c->Has(TC::watchExtranet)) ControlReadEvent(c);
            });
            ForEach(records.dataTubes, [&](TC* t) {
                if (!t->Has(TC::toClose) && t->extranetReady && t->Has(TC::watchExtranet)) ExtranetReadEvent(t);
                if (!t->Has(TC::toClose) && t->intranetReady && t->Has(TC::watchIntranet)) IntranetReadEvent(t);
            });
        }

        // 8. Controls: closing, keep-alive.
        SweepControls();
        // 9. Data tubes and new records marked toClose.
        SweepRecords(records.dataTubes);
        // New records are swept after their handlers have moved the sockets into tubes or
        // controls. This also happens before accepting, so a record freed here can serve the next
        // client.
        SweepRecords(records.newConnections);

        // 10. Accept.
        if (n > 0 && PollReady(set_[0])) Accept();

        // 11. Tubes whose control has its id.
        ForEach(records.dataTubes, [&](TC* t) {
            // KA_ASK_CONNECT carries the control's id, which is not known until KA_OPEN_ACK
            // arrives. Until then the tube stays in waiting, with its application connected but no
            // link opened.
            if (t->Has(TC::waiting) && !t->Has(TC::toClose) && t->control && !t->control->Has(TC::waiting))
                OpenPeerConnection(t);
        });

        // 12. Next period and watches.
        bool busy = false;
        ForEach(records.controls, [&](TC* c) {
            if (c->Has(TC::connecting | TC::extranetPending)) busy = true;
            // The read bits say what the handlers want, the watch bits what the next wait will ask
            // for. Copying them once per turn means a change made by a handler alters the polling
            // from the next turn on.
            c->flags = (c->flags & ~TC::watchExtranet) | (c->Has(TC::readExtranet) ? TC::watchExtranet : 0u);
        });
        ForEach(records.dataTubes, [&](TC* t) {
            if (t->Has(TC::connecting | TC::extranetPending | TC::intranetPending)) busy = true;
            t->flags = (t->flags & ~(TC::watchExtranet | TC::watchIntranet)) |
                       (t->Has(TC::readExtranet) ? TC::watchExtranet : 0u) |
                       (t->Has(TC::readIntranet) ? TC::watchIntranet : 0u);
        });
        // The wait is shorter while a connect or a queued write is unfinished. Even an idle loop
        // wakes after the longer period, which lets the time-outs and the keep-alive be checked
        // without traffic.
        waitPeriod = busy ? 50 : 1000;
    }
}

// Tries queued bytes again, then looks for queues that are stuck. The order matters: a write that
// moves on now can renew its progress before the stall test is made.
void KeepAliveEngine::FlushPending() {
    ForEach(records.controls, [&](TC* c) {
        // A null buffer of length 0 adds nothing and just has the bytes already queued tried
        // again.
        if (c->Has(TC::extranetPending) && !c->Has(TC::toClose)) records.WriteOrDefer(c, true, nullptr, 0);
    });
    ForEach(records.dataTubes, [&](TC* t) {
        if (t->Has(TC::toClose)) return;
        if (t->Has(TC::extranetPending) && !t->Has(TC::peerLost)) records.WriteOrDefer(t, true, nullptr, 0);
        if (!t->Has(TC::toClose) && t->Has(TC::intranetPending)) records.WriteOrDefer(t, false, nullptr, 0);
        // Tested after both flushes, so a tube that waited only for its last bytes is marked in
        // the same turn in which they leave.
        if (t->closeWhenFlushed && !t->Has(TC::extranetPending | TC::intranetPending)) t->Set(TC::toClose);
    });
    // A pendingBuffer that has made no progress for the time-out closes its record.
    auto stalled = [&](TC* r, int direction) {
        const PendingWrite& p = r->pending[direction];
        // The comparison is strict. With a peerTimeout of 30 and the last progress at second 100,
        // the record is kept at 130 and closed at 131. Progress restarts the count, so a slow but
        // moving transfer is not cut off.
        if (r->Has(TC::toClose) || !p.pendingBuffer || now - p.lastProgress <= records.peerTimeout) return;
        // No system call has failed at this point, so the error is set by hand for the log line
        // below to have a cause to print.
        SetLastError(10060);
        LogMessage(LOG_E, "Write error on %s socket of %s (%s)\n", direction == kToExtranet ? "extranet" : "intranet",
                   Id(r).c_str(), LastErrorText());
        r->Set(TC::toClose);
    };
    ForEach(records.controls, [&](TC* c) { stalled(c, kToExtranet); });
    ForEach(records.dataTubes, [&](TC* t) {
        stalled(t, kToExtranet);
        stalled(t, kToIntranet);
    });
}

// Moves unfinished connects on. A finished one sends its request at once through SendKaRequest,
// which also clears connecting. Nothing is freed here, so following next directly is enough.
void KeepAliveEngine::PollConnects() {
    auto complete = [&](TC* r, bool extranet, const char* connectHost, int connectPort) {
        int& sock = extranet ? r->extranetSocket : r->intranetSocket;
        // A result of 0 means connected, 2 still under way, and anything else failed.
        int result = nonblocking::CompleteConnect(sock, connectHost, connectPort);
        if (result == 0) {
            r->waitSince = 0;
            SendKaRequest(r);
            return true;
        }
        if (result == 2) return true;
        LogMessage(LOG_E, "Open connection on %s:%d failed (%s)\n", connectHost, connectPort, LastErrorText());
        r->Set(TC::toClose);
        return false;
    };
    for (TC* c = records.controls.head; c; c = c->next) {
        if (!c->Has(TC::connecting) || c->Has(TC::toClose)) continue;
        // A failed connect ends the pass over this list; the records behind it are looked at in
        // the next turn.
        if (!complete(c, true, c->host, c->port)) break;
    }
    for (TC* t = records.dataTubes.head; t; t = t->next) {
        if (!t->Has(TC::connecting) || t->Has(TC::toClose)) continue;
        // The untunnelling end connects to its own served host on the port the peer asked for, the
        // forwarding end to the peer named by the application.
        bool ok = untunnelling ? complete(t, false, hostName, t->targetPort) : complete(t, true, t->host, t->port);
        if (!ok) break;
    }
}

// Waits on a peer last at most the time-out: a new connection's first input,
// a command begun and not finished, an answer (KA_OPEN_ACK, KA_CONNECT_ACK,
// KA_RECONNECT_ACK) and a connect.
void KeepAliveEngine::CheckTimeouts() {
    ForEach(records.newConnections, [&](TC* r) {
        if (r->Has(TC::toClose) || !records.InputTimedOut(r)) return;
        // A new record that watches its extranet side came from a peer, otherwise from an
        // application. The matching handler is called with timedOut set, so the usual failure path
        // does the logging and closing.
        if (r->Has(TC::watchExtranet))
            ExtranetAcceptedEvent(r, true);
        else
            IntranetAcceptedEvent(r, true);
    });
    // Also ends a tube that was asked to close and whose link the other end never closed, because
    // ControlReadEvent starts waitSince for that case.
    auto check = [&](TC* r) {
        if (r->Has(TC::toClose) || !records.InputTimedOut(r)) return;
        SetLastError(10060);
        if (r->Has(TC::connecting)) {
            const bool intranet = untunnelling && !r->Has(TC::isControl);
            LogMessage(LOG_E, "Open connection on %s:%d failed (%s)\n", intranet ? hostName : r->host,
                       intranet ? r->targetPort : r->port, LastErrorText());
        } else {
            LogMessage(LOG_E, "Read control failed on %s ( %s )\n", Id(r).c_str(), LastErrorText());
        }
        r->Set(TC::toClose);
    };
    ForEach(records.controls, check);
    ForEach(records.dataTubes, check);
}

// Must run before the tubes are swept: it clears each pointer to a dying control, so no tube is
// left pointing at a freed record.
void KeepAliveEngine::SweepControls() {
    ForEach(records.controls, [&](TC* c) {
        if (c->Has(TC::toClose)) {
            ForEach(records.dataTubes, [&](TC* t) {
                if (t->control != c) return;
                // A tube without a link depends on the control to get one and is closed with it. A
                // tube with a link stays and carries on without a control.
                if (t->extranetSocket < 0 && !t->Has(TC::toClose)) {
                    LogMessage(LOG_W, "pending %s connection has no more control connection : close it\n",
                               Id(t).c_str());
                    t->Set(TC::toClose);
                }
                t->control = nullptr;
            });
            TunnelRecords::CloseExtranet(c);
            records.FreeRecord(c);
            return;
        }
        // The period counts from the last write, so other commands put the keep-alive off. With a
        // period of 60 and a last write at second 1000, nothing goes out at 1060; the first turn
        // at 1061 or later sends it. Bytes still queued also hold it back.
        if (!untunnelling && c->Has(TC::requestSent) && !c->Has(TC::extranetPending) &&
            now - c->lastWriteTime > keepAlivePeriod) {
            KaCommand keepAlive;
            keepAlive.code = KA_KEEP_ALIVE;
            records.WriteCommand(c, keepAlive, KaContext::Established);
        }
    });
}

void KeepAliveEngine::SweepRecords(RecordList& list) {
    ForEach(list, [&](TC* r) {
        // closeTold keeps the notice below from going out twice: it is set when this end has
        // already asked and also when the other end asked first.
        if (!r->Has(TC::toClose)) return;
        // A tube that closes on this end for a reason of its own (a failed
        // write, a refused link) tells the other end, whose application
        // would otherwise wait for ever.
        if (!r->Has(TC::isNew | TC::isControl) && !r->closeTold && r->control && !r->control->Has(TC::toClose) &&
            IdText(r->id) != "?")
            AskClose(r);
        // Sockets handed on to a tube or control were replaced by -1 in this record, so what is
        // closed here is only what the record still owns.
        TunnelRecords::CloseExtranet(r);
        TunnelRecords::CloseIntranet(r);
        records.FreeRecord(r);
    });
}

// Takes one connection per turn. Any further ones stay in the system's queue and make the next
// wait return at once.
void KeepAliveEngine::Accept() {
    uint32_t address = 0;
    int sock = nonblocking::AcceptClient(listener, &address);
    if (sock < 0) {
        LogMessage(LOG_E, "accept failed ( %s )\n", LastErrorText());
        // With no descriptor left, the client stays queued and the listener stays ready. Leaving
        // the listener out of the next wait keeps the loop from spinning on it.
        if (AcceptFailedForDescriptors()) skipListener_ = true;
        return;
    }
    // The address is checked before a record is taken, so refused peers cannot use up the pool.
    if (!PeerAllowed(address)) {
        LogMessage(LOG_W, "Connection from %s refused : not an allowed peer\n", AddressText(address).c_str());
        CloseSocket(sock);
        return;
    }
    TC* r = untunnelling ? records.NewRecord(-1, sock) : records.NewRecord(sock, -1);
    if (!r) {
        LogMessage(LOG_E, "Command failed : maximum connections reached\n");
        CloseSocket(sock);
        return;
    }
    // Kept because a later KA_ASK_RECONNECT is accepted only from the address that first linked
    // the tube.
    r->peerAddress = address;
}

// --- Requests and links ------------------------------------------------------------

void KeepAliveEngine::SendKaRequest(TC* r) {
    // Sends the first command of a fresh connection, chosen by record kind, by side and by whether
    // an earlier link was lost. Called both for connects that succeed at once and for those
    // completed by PollConnects.
    r->Clear(TC::connecting);
    KaCommand command;
    if (r->Has(TC::isControl)) {
        command.code = KA_ASK_OPEN;
        command.port = r->port;
        records.WriteCommand(r, command, KaContext::NewConnection);
        r->Set(TC::requestSent | TC::readExtranet);
        r->waitSince = now;  // until KA_OPEN_ACK
        return;
    }
    // Here the served host has just been reached. The acknowledgment is written before the
    // intranet side may be read, so it precedes any application byte on the link.
    if (untunnelling) {
        command.code = KA_CONNECT_ACK;
        command.id = r->id;
        records.WriteCommand(r, command, KaContext::Established);
        r->Set(TC::requestSent | TC::readExtranet | TC::readIntranet);
        r->waitSince = 0;
        return;
    }
    if (r->Has(TC::peerLost)) {
        command.code = KA_ASK_RECONNECT;
        command.id = r->id;
        // Both counters travel with the request so that the other end can tell whether bytes were
        // lost along with the old link.
        command.bytesSent = r->bytesSent;
        command.bytesReceived = r->bytesReceived;
        records.WriteCommand(r, command, KaContext::NewConnection);
    } else {
        command.code = KA_ASK_CONNECT;
        // The tube has no id of its own yet, so it names its control; the tube's id comes back in
        // KA_CONNECT_ACK.
        command.id = r->control ? r->control->id : ConnectionId();
        command.port = r->targetPort;
        records.WriteCommand(r, command, KaContext::NewConnection);
    }
    // readIntranet is left out on purpose: application bytes may not enter the link before the
    // acknowledgment. awaitingAck makes ExtranetReadEvent read the next input as a command, not as
    // data.
    r->Set(TC::requestSent | TC::readExtranet | TC::awaitingAck);
    r->waitSince = now;  // until the acknowledgment
}

void KeepAliveEngine::OpenPeerConnection(TC* t) {
    t->Clear(TC::waiting);
    // Relink can come here again while a reconnection is under way, since peerLost stays set until
    // KA_RECONNECT_ACK. A second link would overwrite the first one's socket.
    if (t->extranetSocket >= 0) return;  // a link is already being made
    ConnectToPeer(t);
}

// Starts the link of a tube or control to its host and port: a link made at
// once sends the record's request; one under way waits for its connect.
void KeepAliveEngine::ConnectToPeer(TC* t) {
    // The result starts as 1, the value for failure. 0 means connected at once and 2 under way.
    int result = 1;
    t->extranetSocket = nonblocking::StartConnect(t->host, t->port, &result);
    // This socket was not in the turn's wait set, so any readiness noted earlier belongs to a
    // previous socket.
    t->extranetReady = false;
    t->extranetSlot = -1;
    if (t->extranetSocket < 0 || result == 1) {
        LogMessage(LOG_E, "Open connection on %s:%d failed (%s)\n", t->host, t->port, LastErrorText());
        TunnelRecords::CloseExtranet(t);
        t->Set(TC::toClose);
        return;
    }
    if (result == 2) {
        t->Set(TC::connecting);
        t->waitSince = now;
        return;
    }
    SendKaRequest(t);
}

void KeepAliveEngine::AskClose(TC* t) {
    // Set even when there is no control to write to, so SweepRecords does not try again.
    t->closeTold = true;
    if (!t->control) return;
    KaCommand close;
    close.code = KA_ASK_CLOSE;
    close.id = t->id;
    // The request goes over the control and can overtake bytes still on the tube's own link. The
    // receiver allows for that with closeAsked.
    records.WriteCommand(t->control, close, KaContext::Established);
}

// A tube by id: under `control` only when one is given, and on the
// untunnelling side a tube first linked from another address is not found.
TC* KeepAliveEngine::FindTube(const ConnectionId& id, const TC* control) {
    for (TC* t = records.dataTubes.head; t; t = t->next) {
        // Tubes marked toClose are passed over, so a late command cannot revive a tube that is
        // about to be freed.
        if (t->Has(TC::toClose) || !(t->id == id)) continue;
        if (control && t->control != control) continue;
        return t;
    }
    return nullptr;
}

// --- New connections -----------------------------------------------------------------

void KeepAliveEngine::IntranetAcceptedEvent(TC* r, bool timedOut) {
    // 0 stands for no wait at all, so the wait is moved back to second 1, which is long past.
    if (timedOut) r->waitSince = 1;  // the time-out is reported by the reader
    const char* peerHost = nullptr;
    int32_t peerPort = 0, targetPort = 0;
    Gather g = records.ReadConnectionData(r, &peerHost, &peerPort, &targetPort);
    if (g == Gather::More) return;
    if (g == Gather::Failed) {
        r->Set(TC::toClose);
        return;
    }
    TC* t = records.TunnelRecord(false, peerHost, static_cast<uint16_t>(peerPort), static_cast<uint16_t>(targetPort));
    if (!t) {
        LogMessage(LOG_E, "Command failed : maximum connections reached\n");
        r->Set(TC::toClose);
        return;
    }
    // The application's socket moves to the tube and the new record is left with -1. Without that,
    // sweeping the record would close the connection the tube now uses.
    t->Set(TC::waiting);
    t->intranetSocket = r->intranetSocket;
    r->intranetSocket = -1;
    r->Set(TC::toClose);
    // Tubes to the same host and port share a control. If a first application opened one to port
    // 8000 of a host, a second one for the same host and port just points its tube at it, even
    // while that control still waits for its id.
    for (TC* c = records.controls.head; c; c = c->next) {
        if (!c->Has(TC::toClose) && std::strcmp(c->host, peerHost) == 0 && c->port == peerPort) {
            t->control = c;
            return;
        }
    }
    LogMessage(LOG_I, "Control connection needed for %s:%d...\n", peerHost, peerPort);
    TC* c = records.TunnelRecord(true, peerHost, static_cast<uint16_t>(peerPort), static_cast<uint16_t>(peerPort));
    if (!c) {
        LogMessage(LOG_E, "Command failed : maximum connections reached\n");
        t->Set(TC::toClose);
        return;
    }
    // The link to the control is made before connecting. If the connect fails, the control is
    // marked toClose and SweepControls finds this tube through the pointer and closes it as well.
    t->control = c;
    c->Set(TC::waiting);
    ConnectToPeer(c);
}

// No refusal command is sent. The other end notices the closed link, and a tube there that was
// still awaiting its answer is closed. Marking the record is left to the caller's Done guard.
void KeepAliveEngine::RefuseNew(TC* r, const char* accepted) {
    TunnelRecords::CloseExtranet(r);
    PrintPlain("ACCEPTED %s\n", accepted);
}

// Handles the first command of a peer over as many turns as its bytes need. Until the command is
// complete, finished is set to false and the record stays in the list; every other exit lets the
// guard mark it.
void KeepAliveEngine::ExtranetAcceptedEvent(TC* r, bool timedOut) {
    // However the handling ends, the new record gives up its socket (taken
    // over, or closed) and goes.
    struct Done {
        TC* r;
        bool finished = true;
        ~Done() {
            if (finished) r->Set(TC::toClose);
        }
    } done{r};
    if (timedOut) {
        r->waitSince = 1;  // the reader reports the time-out as a failed read
    } else if (nonblocking::PeerClosed(r->extranetSocket)) {
        records.NoteClosedMidCommand(r);
        LogMessage(LOG_W, "Socket has been closed\n");
        return RefuseNew(r, "error1");
    }
    bool codeRead = false;
    // The code byte is read alone first because the length of the rest depends on it. On a later
    // turn inputLength is no longer 0, so this step is skipped and codeRead stays false, which
    // prints the open line once per command.
    if (r->inputLength == 0) {
        Gather g = records.ReadCommand(r, 1);
        if (g == Gather::Failed) {
            LogMessage(LOG_E, "Read command failed\n");
            return RefuseNew(r, "error2");
        }
        if (g == Gather::More) {
            done.finished = false;
            return;
        }
        codeRead = true;
    }
    const uint8_t code = r->input[0];
    const int size = KaCommandSize(code, KaContext::NewConnection);
    if (code != KA_ASK_OPEN && code != KA_ASK_CONNECT && code != KA_ASK_RECONNECT) {
        LogMessage(LOG_E, "ExtranetAcceptedEvent unexpected command %d\n", code);
        return RefuseNew(r, "error12");
    }
    if (code == KA_ASK_OPEN && codeRead) PrintPlain("ka_ask_open\n");
    // The size is the total including the code byte already held, not the number of bytes still to
    // come.
    Gather g = records.ReadCommand(r, static_cast<size_t>(size));
    if (g == Gather::More) {
        done.finished = false;
        return;
    }
    if (g == Gather::Failed) {
        switch (code) {
        case KA_ASK_OPEN: LogMessage(LOG_E, "Read command failed\n"); return RefuseNew(r, "error3");
        case KA_ASK_CONNECT: LogMessage(LOG_E, "Read command failed KA_ASK_CONNECT\n"); return RefuseNew(r, "error5");
        default: LogMessage(LOG_E, "Read command failed KA_ASK_RECONNECT\n"); return RefuseNew(r, "error9");
        }
    }
    KaCommand command;
    ParseKaCommand(r->input, r->inputLength, KaContext::NewConnection, &command);
    r->inputLength = 0;

    if (code == KA_ASK_OPEN) {
        // Port 0 passes here, unlike in KA_ASK_CONNECT. The test keeps the casts below from
        // wrapping a value such as 65536 to 0.
        if (command.port < 0 || command.port > 65535) {
            LogMessage(LOG_E, "Read command failed\n");
            return RefuseNew(r, "error3");
        }
        TC* c = records.TunnelRecord(true, hostName, static_cast<uint16_t>(port), static_cast<uint16_t>(command.port));
        if (!c) {
            LogMessage(LOG_E, "Command failed : maximum connections reached\n");
            return RefuseNew(r, "error4");
        }
        // The peer learns this id from KA_OPEN_ACK and quotes it in each KA_ASK_CONNECT, so it
        // must exist before the acknowledgment is written.
        TunnelRecords::BuildId(c);
        c->Set(TC::requestSent | TC::readExtranet);
        c->extranetSocket = r->extranetSocket;
        c->peerAddress = r->peerAddress;
        // From here on the control owns the socket. Later failures mark the control, and the new
        // record has nothing left to close.
        r->extranetSocket = -1;
        KaCommand ack;
        ack.code = KA_OPEN_ACK;
        ack.id = c->id;
        if (!records.WriteCommand(c, ack, KaContext::Established)) {
            c->Set(TC::toClose);
            LogMessage(LOG_E, "Write Open Acknowlegment failed\n");
            PrintPlain("ACCEPTED error4\n");
            return;
        }
        LogMessage(LOG_I, "New Control Connection created to serve %s on port %d\n", hostName, command.port);
        return;
    }

    if (code == KA_ASK_CONNECT) {
        const std::string controlId = IdText(command.id);
        PrintPlain("%s %d\n", controlId.c_str(), command.port);
        // The port is checked against the list before any control is looked up or record taken, so
        // a refused port costs no connect.
        if (!PortValid(command.port) || !allowedPorts.Contains(command.port)) {
            LogMessage(LOG_W, "Connection refused on port %d\n", command.port);
            TunnelRecords::CloseExtranet(r);
            return;
        }
        TC* control = nullptr;
        // A tube is served only under a live control whose id the peer can quote. An unknown id,
        // or that of a control already marked toClose, is refused.
        for (TC* c = records.controls.head; c; c = c->next)
            if (!c->Has(TC::toClose) && c->id == command.id) {
                control = c;
                break;
            }
        if (!control) {
            LogMessage(LOG_W, "Control of id %s not found\n", controlId.c_str());
            return RefuseNew(r, "error6");
        }
        LogMessage(LOG_I, "New Data Connection created to serve %s on port %d\n", hostName, command.port);
        TC* t = records.TunnelRecord(false, hostName, static_cast<uint16_t>(port), static_cast<uint16_t>(command.port));
        if (!t) {
            LogMessage(LOG_E, "Command failed : maximum connections reached\n");
            return RefuseNew(r, "error7");
        }
        TunnelRecords::BuildId(t);
        t->control = control;
        t->extranetSocket = r->extranetSocket;
        t->peerAddress = r->peerAddress;
        r->extranetSocket = -1;
        int result = 1;
        t->intranetSocket = nonblocking::StartConnect(hostName, command.port, &result);
        if (t->intranetSocket < 0 || result == 1) {
            LogMessage(LOG_E, "Open connection on %s:%d failed (%s)\n", hostName, command.port, LastErrorText());
            TunnelRecords::CloseIntranet(t);
            t->Set(TC::toClose);
            PrintPlain("ACCEPTED error8\n");
            return;
        }
        // While the connect is under way no acknowledgment is sent, so the forwarding end does not
        // yet read its application. SendKaRequest answers when the served host has been reached.
        if (result == 2) {
            t->Set(TC::connecting);
            t->waitSince = now;
            return;
        }
        SendKaRequest(t);
        return;
    }

    // KA_ASK_RECONNECT: the new link of a tube.
    const std::string tubeId = IdText(command.id);
    TC* t = FindTube(command.id, nullptr);
    // A tube known by id but first linked from another address is refused with the same log line
    // as an unknown id.
    if (!t || t->peerAddress != r->peerAddress) {
        LogMessage(LOG_W, "dataTube of id %s not found\n", tubeId.c_str());
        return RefuseNew(r, "error10");
    }
    // What one end took from its application must equal what the other end delivered. If the
    // forwarding end counts 500 bytes received and this end only 480 sent, 20 were lost with the
    // old link; the tube is then closed, as its stream would have a gap.
    if (ReconnectCountersMatch(command.bytesSent, command.bytesReceived, t->bytesSent, t->bytesReceived)) {
        // This end may not have noticed the loss yet and still hold the old socket, which the new
        // link replaces.
        if (t->extranetSocket >= 0) {
            PrintPlain("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW reconnect bizarre\n");
            TunnelRecords::CloseExtranet(t);
        }
        t->extranetSocket = r->extranetSocket;
        r->extranetSocket = -1;
        KaCommand ack;
        ack.code = KA_RECONNECT_ACK;
        records.WriteCommand(t, ack, KaContext::Established);
        LogMessage(LOG_I, "Connection restablished %s\n", tubeId.c_str());
        t->Clear(TC::peerLost);
        // Reading the application resumes here, after Relink had stopped it for the time without a
        // link.
        t->Set(TC::readExtranet | TC::readIntranet);
        return;
    }
    LogMessage(LOG_E,
               "Reconnect failed : data have been lost remote sent = %" PRIu64 ", local received = %" PRIu64
               ", remote received = %" PRIu64 ", local sent = %" PRIu64 "\n",
               command.bytesSent, t->bytesReceived, command.bytesReceived, t->bytesSent);
    TunnelRecords::CloseExtranet(r);
    if (t->control) {
        AskClose(t);
        PrintPlain("ask close %s\n", tubeId.c_str());
    }
    // Neither end could go on from differing counters, so this tube is closed too, after the other
    // end has been told on the control.
    t->Set(TC::toClose);
    PrintPlain("ACCEPTED error11\n");
}

// --- Controls and tubes --------------------------------------------------------------

void KeepAliveEngine::ControlReadEvent(TC* c) {
    // A closed control is not reconnected. Marking it is enough: SweepControls detaches its tubes
    // in the same turn.
    if (nonblocking::PeerClosed(c->extranetSocket)) {
        records.NoteClosedMidCommand(c);
        LogMessage(LOG_W, "Control %s has been closed\n", Id(c).c_str());
        c->Set(TC::toClose);
        return;
    }
    auto failed = [&] {
        LogMessage(LOG_E, "Read command failed on socket Control %s\n", Id(c).c_str());
        c->Set(TC::toClose);
    };
    if (c->inputLength == 0) {
        // Commands are gathered in two steps, code then id, and inputLength keeps the place
        // between turns. After a code byte alone, the next event goes straight on to the id.
        Gather g = records.ReadCommand(c, 1);
        if (g == Gather::Failed) return failed();
        if (g == Gather::More) return;
    }
    const uint8_t code = c->input[0];
    // These three codes are followed by a connection id; the others are taken as a single byte.
    // Reading an id after KA_KEEP_ALIVE would swallow the next command.
    const bool withId = code == KA_ASK_RECONNECT || code == KA_ASK_CLOSE || code == KA_OPEN_ACK;
    if (withId) {
        Gather g = records.ReadCommand(c, 1 + kConnectionIdSize);
        if (g == Gather::Failed) return failed();
        if (g == Gather::More) return;
    }
    KaCommand command;
    if (withId) ParseKaCommand(c->input, c->inputLength, KaContext::Established, &command);
    c->inputLength = 0;
    // A command is in: the control waits on its peer only for KA_OPEN_ACK.
    if (!(c->Has(TC::waiting) && code != KA_OPEN_ACK)) c->waitSince = 0;
    const std::string id = IdText(command.id);
    switch (code) {
    case KA_ASK_RECONNECT:
        // The search is limited to this control's tubes, so a peer cannot name a tube that hangs
        // on another control.
        if (TC* t = FindTube(command.id, c)) {
            LogMessage(LOG_I, "Control has been asked to reconnect %s\n", id.c_str());
            // The request may arrive before this end has seen the old link close. It is then
            // remembered, and ExtranetReadEvent opens the new link as soon as it notices the loss.
            if (t->Has(TC::peerLost))
                OpenPeerConnection(t);
            else
                t->Set(TC::reconnectAsked);
        }
        break;
    case KA_ASK_CLOSE:
        if (TC* t = FindTube(command.id, c)) {
            LogMessage(LOG_I, "Control has been asked to close %s\n", id.c_str());
            // The other end already knows, so SweepRecords need not send a close request back.
            t->closeTold = true;
            if (t->extranetSocket >= 0 && !t->Has(TC::peerLost | TC::connecting | TC::awaitingAck)) {
                // What the other end wrote on the link before it asked comes first.
                t->closeAsked = true;
                // Starts the time-out, so a link that the other end never closes cannot keep the
                // tube for good.
                t->waitSince = now;
            } else {
                t->Set(TC::toClose);
            }
        } else {
            LogMessage(LOG_W, "dataTube of id %s not found\n", id.c_str());
        }
        break;
    case KA_KEEP_ALIVE: LogMessage(LOG_T, "Keep Alive request has been received\n"); break;
    case KA_OPEN_ACK:
        LogMessage(LOG_I, "Receive Open Acknowledgment on %s\n", Id(c).c_str());
        TunnelRecords::SetId(c, id);
        // With the id stored and waiting cleared, the tubes held back for this control are opened
        // in step 11 of the same turn.
        c->Clear(TC::waiting);
        c->waitSince = 0;
        break;
    case KA_RECONNECT_ACK: LogMessage(LOG_I, "Receive Reconnect Acknowledgment on %s\n", Id(c).c_str()); break;
    default: LogMessage(LOG_W, "Unexpected command received %d\n", code); break;
    }
}

// Sorts a closed link into an orderly end, a refusal or a loss that can be repaired, and otherwise
// reads either the awaited acknowledgment or application data. The order of the tests counts: a
// close that was asked for must not be taken for a lost link.
void KeepAliveEngine::ExtranetReadEvent(TC* t) {
    if (nonblocking::PeerClosed(t->extranetSocket)) {
        records.NoteClosedMidCommand(t);
        LogMessage(LOG_W, "dataTube extranet %s has been closed\n", Id(t).c_str());
        if (t->closeAsked) {
            // The other end's close, after everything it sent.
            TunnelRecords::CloseExtranet(t);
            t->Clear(TC::readExtranet);
            // The link is finished, but the application may not have taken everything yet;
            // FlushPending closes the tube once the queue is empty.
            if (t->Has(TC::intranetPending))
                t->closeWhenFlushed = true;
            else
                t->Set(TC::toClose);
            return;
        }
        if (t->Has(TC::extranetPending | TC::intranetPending)) {
            LogMessage(LOG_E, "connection has been closed and data have to be sent, close it\n");
            AskClose(t);
            t->Set(TC::toClose);
            return;
        }
        if (t->Has(TC::awaitingAck)) {
            // The other end refused the opening or the reconnection: there is
            // no link to make again.
            if (t->Has(TC::peerLost)) AskClose(t);
            t->Set(TC::toClose);
            return;
        }
        if (untunnelling && !t->control) {
            // Neither a link nor a control: nothing can ask for it again.
            LogMessage(LOG_E, "Cannot reconnect %s : no Control found\n", Id(t).c_str());
            t->Set(TC::toClose);
            return;
        }
        t->Set(TC::peerLost);
        TunnelRecords::CloseExtranet(t);
        // Part of a command read from the lost link must not be joined to the first bytes of the
        // new one.
        t->inputLength = 0;
        t->Clear(TC::readExtranet);
        // The application side is watched again because its next bytes, or its close, are what
        // start a reconnection when none is started below.
        t->Set(TC::readIntranet);
        if (t->Has(TC::reconnectAsked)) {
            LogMessage(LOG_T, "Immediate reconnecting for %s\n", Id(t).c_str());
            t->Clear(TC::reconnectAsked);
            OpenPeerConnection(t);
        } else if (t->linkUnsettled && t->control && !t->control->Has(TC::toClose)) {
            // Bytes went out on the lost link after the other end last sent:
            // they may be lost, and waiting for the applications' next bytes
            // could wait for ever. Linking again now lets the counters tell.
            // (A tube whose control goes too is closed with it.)
            LogMessage(LOG_T, "Immediate reconnecting for %s\n", Id(t).c_str());
            Relink(t);
        }
        return;
    }
    if (t->Has(TC::awaitingAck)) {
        if (t->inputLength == 0) {
            Gather g = records.ReadCommand(t, 1);
            if (g == Gather::Failed) return PrintPlain("error reading socket\n");
            if (g == Gather::More) return;
        }
        const uint8_t code = t->input[0];
        // The id built by the untunnelling end becomes this tube's id here. Later close and
        // reconnect commands for the tube need it on both ends.
        if (code == KA_CONNECT_ACK) {
            Gather g = records.ReadCommand(t, 1 + kConnectionIdSize);
            if (g == Gather::Failed) {
                t->inputLength = 0;
                return PrintPlain("error reading socket\n");
            }
            if (g == Gather::More) return;
            KaCommand command;
            ParseKaCommand(t->input, t->inputLength, KaContext::Established, &command);
            TunnelRecords::SetId(t, IdText(command.id));
            LogMessage(LOG_T, "Received CONNECT Acknowlegment for %s\n", Id(t).c_str());
        } else if (code == KA_RECONNECT_ACK) {
            LogMessage(LOG_T, "Received RECONNECT Acknowlegment for %s\n", Id(t).c_str());
            // Only now does the tube count as linked again; until this point IntranetReadEvent
            // leaves the application's bytes unread.
            t->Clear(TC::peerLost);
        } else {
            LogMessage(LOG_E, "Unknown command received %d on %s\n", code, Id(t).c_str());
        }
        t->inputLength = 0;
        t->waitSince = 0;
        t->Clear(TC::awaitingAck);
        // The application was held back until the acknowledgment. Data following it on the link is
        // left for a later turn.
        t->Set(TC::readIntranet);
        return;
    }
    // As many reads as are there (up to kReadsPerTurn), while the
    // application takes them.
    for (int k = 0; k < kReadsPerTurn && t->extranetSocket >= 0; ++k) {
        long n = nonblocking::PollRead(t->extranetSocket, buffer_.data(), buffer_.size());
        if (n <= 0) break;
        // Input from the other end settles the link again, so a later loss without new outgoing
        // bytes does not force an immediate reconnection.
        t->linkUnsettled = false;
        records.WriteOrDefer(t, false, buffer_.data(), static_cast<size_t>(n));
        // A read that does not fill the buffer suggests the socket is empty for now. Queued bytes
        // mean the application is slower than the link, and reading on would only make the queue
        // grow.
        if (t->Has(TC::toClose | TC::intranetPending) || static_cast<size_t>(n) < buffer_.size()) break;
    }
}

void KeepAliveEngine::IntranetReadEvent(TC* t) {
    if (nonblocking::PeerClosed(t->intranetSocket)) {
        LogMessage(LOG_W, "dataTube intranet %s has been closed\n", Id(t).c_str());
        // The request goes out before the link is closed, so the other end has a chance to take
        // the coming close as an end rather than a loss.
        AskClose(t);
        if (t->Has(TC::extranetPending) && t->extranetSocket >= 0) {
            // The application's last bytes still go out; the link closes after them.
            TunnelRecords::CloseIntranet(t);
            t->Clear(TC::readIntranet);
            t->closeWhenFlushed = true;
            return;
        }
        t->Set(TC::toClose);
        return;
    }
    // The bytes are not read yet. They wait in the application's socket until the new link is
    // acknowledged, so they need no buffer and do not disturb the counters compared on
    // reconnection.
    if (t->Has(TC::peerLost)) {
        Relink(t);
        return;
    }
    for (int k = 0; k < kReadsPerTurn && t->intranetSocket >= 0; ++k) {
        long n = nonblocking::PollRead(t->intranetSocket, buffer_.data(), buffer_.size());
        if (n <= 0) break;
        // Counts bytes as soon as they leave the application, even if they then wait in the queue.
        // The other end compares this figure with what it delivered, so a byte lost on the way
        // shows as a difference.
        t->bytesReceived += static_cast<uint64_t>(n);
        t->linkUnsettled = true;
        records.WriteOrDefer(t, true, buffer_.data(), static_cast<size_t>(n));
        if (t->Has(TC::toClose | TC::extranetPending) || static_cast<size_t>(n) < buffer_.size()) break;
    }
}

// A tube whose link is lost gets a new one: the forwarding end opens it, the
// untunnelling end asks for it on the control. The local side is not read
// until the link is back.
void KeepAliveEngine::Relink(TC* t) {
    if (!untunnelling) {
        OpenPeerConnection(t);
    } else if (t->control) {
        KaCommand reconnect;
        reconnect.code = KA_ASK_RECONNECT;
        reconnect.id = t->id;
        // The forwarding end answers by opening a new link, which arrives at this end as a new
        // connection carrying KA_ASK_RECONNECT.
        records.WriteCommand(t->control, reconnect, KaContext::Established);
    } else {
        LogMessage(LOG_E, "Cannot reconnect %s : no Control found\n", Id(t).c_str());
        t->Set(TC::toClose);
    }
    // Unread application bytes keep the socket ready, so without this the loop would wake at once
    // on each turn and ask for the link again.
    t->Clear(TC::readIntranet);
}

}  // namespace proxy
