/*
 * Keeps the records behind tunnelled connections: pooled allocation, the three linked lists they
 * live on, commands gathered piecemeal from non-blocking sockets, and bytes a socket would not yet
 * take. A record starts on the new list or directly among controls or tubes, and its flags say
 * which list holds it. Input collects in the record across calls until a command or connection
 * request is whole. Output goes straight to the socket, and the unsent remainder is copied into a
 * pending buffer that a later flush drains in order. Failures on these paths set toClose or return
 * Gather::Failed, leaving closing and freeing to the caller, who also keeps `now` current for the
 * timeouts.
 */
#include "KeepAliveRecords.h"

#include "ProxySockets.h"
#include "ProxyTrace.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace proxy {

// --- Pools -------------------------------------------------------------------------

TunnelConnection* ConnectionPool::Take() {
    // The block is allocated on first use and attempted once. If that fails, the free list stays
    // empty and each later call returns null without trying again.
    if (!tried_) {
        tried_ = true;
        block_.reset(new (std::nothrow) TunnelConnection[records_]);
        if (block_) {
            // Filling from the end leaves block_[0] at the head, so records are first handed out
            // in ascending order.
            for (size_t i = records_; i-- > 0;) {
                block_[i].next = free_;
                free_ = &block_[i];
            }
        }
    }
    TunnelConnection* record = free_;
    if (!record) return nullptr;
    // The link must be read before the record is reset below, because the reset wipes `next`.
    free_ = record->next;
    *record = TunnelConnection{};
    ++inUse_;
    return record;
}

// The free list reuses `next`, so a record must be off its tunnel list before it comes here. Its
// sockets and pending buffers are not touched.
void ConnectionPool::Release(TunnelConnection* record) {
    if (!record) return;
    record->next = free_;
    free_ = record;
    --inUse_;
}

PendingBufferPool::~PendingBufferPool() = default;

// A set bit marks a free slot. Requests longer than a slot, or made when no slot or block is
// available, fall back to malloc, so callers see null only when that fails too.
uint8_t* PendingBufferPool::Take(size_t length) {
    if (!tried_) {
        tried_ = true;
        block_.reset(new (std::nothrow) uint8_t[kBlockSize]);
        if (block_) bitmap_.fill(0xFF);
    }
    if (block_ && length <= kSlotSize) {
        for (size_t i = 0; i < bitmap_.size(); ++i) {
            if (bitmap_[i] == 0) continue;
            for (int j = 0; j < 8; ++j) {
                // Bits run from the high end: byte 2, bit 3 has mask 0x10 and stands for slot 2 *
                // 8 + 3 = 19. Release must use the same order.
                const uint8_t bit = static_cast<uint8_t>(0x80u >> j);
                if (!(bitmap_[i] & bit)) continue;
                bitmap_[i] = static_cast<uint8_t>(bitmap_[i] & ~bit);
                return block_.get() + i * 8 * kSlotSize + static_cast<size_t>(j) * kSlotSize;
            }
        }
    }
    // A zero length asks for one byte, since malloc(0) may return null and would look like a
    // failure.
    return static_cast<uint8_t*>(std::malloc(length ? length : 1));
}

// Tells pool slots from malloc memory, with -1 for the latter. Addresses are compared as integers
// because ordering pointers into unrelated blocks is not defined by the language.
int64_t PendingBufferPool::OffsetOf(const uint8_t* buffer) const {
    if (!block_ || !buffer) return -1;
    auto base = reinterpret_cast<uintptr_t>(block_.get());
    auto at = reinterpret_cast<uintptr_t>(buffer);
    if (at < base || at >= base + kBlockSize) return -1;
    return static_cast<int64_t>(at - base);
}

void PendingBufferPool::Release(uint8_t* buffer) {
    if (!buffer) return;
    int64_t offset = OffsetOf(buffer);
    if (offset < 0) {
        std::free(buffer);
        return;
    }
    // Reverses the mapping in Take: slot 19 gives byte 19 / 8 = 2 and mask 0x80 >> 3 = 0x10.
    const size_t slot = static_cast<size_t>(offset) / kSlotSize;
    bitmap_[slot / 8] = static_cast<uint8_t>(bitmap_[slot / 8] | (0x80u >> (slot % 8)));
}

HostTable::HostTable() { names_.reserve(kHosts); }

// Equal names yield the same pointer, with case significant. Each string has its own heap
// allocation, so pointers handed out earlier survive growth of the vector. A full table still
// finds known names and returns null only for a new one.
const char* HostTable::Intern(std::string_view name) {
    for (const auto& n : names_)
        if (*n == name) return n->c_str();
    if (names_.size() >= kHosts) return nullptr;
    names_.push_back(std::make_unique<std::string>(name));
    return names_.back()->c_str();
}

// Built on first call and shared by callers across the process, as are the buffer pool and host
// table below.
ConnectionPool& ProcessConnectionPool() {
    static ConnectionPool pool;
    return pool;
}

PendingBufferPool& ProcessBufferPool() {
    static PendingBufferPool pool;
    return pool;
}

HostTable& ProcessHostTable() {
    static HostTable table;
    return table;
}

std::string IdText(const ConnectionId& id) {
    // The length is bounded because an identifier may fill the array with no terminating NUL.
    return std::string(id.bytes.data(), ::strnlen(id.bytes.data(), id.bytes.size()));
}

// --- Lists ---------------------------------------------------------------------------

namespace {

void Append(RecordList& list, TunnelConnection* r) {
    r->next = nullptr;
    r->prev = list.tail;
    if (list.tail)
        list.tail->next = r;
    else
        list.head = r;
    list.tail = r;
    ++list.count;
}

// The record must really be on `list`: at either end its neighbours become that list's head or
// tail, so the wrong list would corrupt both lists and the count.
void Unlink(RecordList& list, TunnelConnection* r) {
    if (r->prev)
        r->prev->next = r->next;
    else
        list.head = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        list.tail = r->prev;
    r->next = r->prev = nullptr;
    --list.count;
}

const char* Side(bool toExtranet) { return toExtranet ? "extranet" : "intranet"; }

}  // namespace

// Sockets are closed first because FreeRecord does not close them. The loop advances only because
// FreeRecord unlinks the head, which needs the flags to match the list.
TunnelRecords::~TunnelRecords() {
    for (RecordList* list : {&newConnections, &controls, &dataTubes}) {
        while (TunnelConnection* r = list->head) {
            CloseExtranet(r);
            CloseIntranet(r);
            FreeRecord(r);
        }
    }
}

// isNew wins over isControl, so a record can be marked as control while still on the new list.
// Changing either flag in a way that alters this answer requires moving the record between lists
// at the same time.
RecordList& TunnelRecords::ListOf(const TunnelConnection* r) {
    if (r->Has(TunnelConnection::isNew)) return newConnections;
    if (r->Has(TunnelConnection::isControl)) return controls;
    return dataTubes;
}

TunnelConnection* TunnelRecords::NewRecord(int intranetSocket, int extranetSocket) {
    TunnelConnection* r = pool_.Take();
    if (!r) return nullptr;
    r->intranetSocket = intranetSocket;
    r->extranetSocket = extranetSocket;
    r->flags = TunnelConnection::isNew;
    if (extranetSocket >= 0) r->Set(TunnelConnection::watchExtranet);
    if (intranetSocket >= 0) r->Set(TunnelConnection::watchIntranet);
    // Starts the input timeout at once, so a peer that connects and sends nothing also runs into
    // it.
    r->waitSince = now;
    Append(newConnections, r);
    return r;
}

// Creates a record that skips the new list. Sockets, watch flags and the identifier are left for
// the caller to fill in. Null means the pool is exhausted.
TunnelConnection* TunnelRecords::TunnelRecord(bool isControl, const char* host, uint16_t port, uint16_t targetPort) {
    TunnelConnection* r = pool_.Take();
    if (!r) return nullptr;
    r->host = host ? host : "";
    r->port = port;
    r->targetPort = targetPort;
    r->flags = isControl ? uint32_t(TunnelConnection::isControl) : 0u;
    Append(isControl ? controls : dataTubes, r);
    return r;
}

void TunnelRecords::FreeRecord(TunnelConnection* r) {
    if (!r) return;
    ReleasePending(r, kToExtranet);
    ReleasePending(r, kToIntranet);
    // The flags choose the list here, and the unlinking has to precede the return to the pool,
    // which overwrites `next`.
    Unlink(ListOf(r), r);
    pool_.Release(r);
}

void TunnelRecords::SetId(TunnelConnection* r, std::string_view text) { r->id.Set(text); }

void TunnelRecords::BuildId(TunnelConnection* r) { r->id = BuildConnectionId(r->host, r->port, r->targetPort); }

// Readiness and slot are cleared with the socket so that no state of the closed one is left to act
// on. Pending output stays until ReleasePending.
void TunnelRecords::CloseExtranet(TunnelConnection* r) {
    CloseSocket(r->extranetSocket);
    r->extranetReady = false;
    r->extranetSlot = -1;
}

void TunnelRecords::CloseIntranet(TunnelConnection* r) {
    CloseSocket(r->intranetSocket);
    r->intranetReady = false;
    r->intranetSlot = -1;
}

// Resets the whole entry but leaves the pending bit in the flags, which is the caller's to clear
// or keep.
void TunnelRecords::ReleasePending(TunnelConnection* r, int direction) {
    PendingWrite& p = r->pending[direction];
    buffers_.Release(p.pendingBuffer);
    p = PendingWrite{};
}

// A new pendingBuffer holding `a` then `b`; the old one is released. false
// when no buffer can be had.
bool TunnelRecords::Defer(TunnelConnection* r, int direction, const uint8_t* a, size_t aLength, const uint8_t* b,
                          size_t bLength) {
    // Offsets and lengths are 32-bit fields, so a larger total is refused like a failed
    // allocation. On refusal the old buffer and its bookkeeping stay untouched.
    const size_t total = aLength + bLength;
    uint8_t* buffer = total <= UINT32_MAX ? buffers_.Take(total) : nullptr;
    if (!buffer) return false;
    if (aLength) std::memcpy(buffer, a, aLength);
    if (bLength) std::memcpy(buffer + aLength, b, bLength);
    PendingWrite& p = r->pending[direction];
    const bool commandOnly = p.pendingBuffer ? p.commandOnly : false;
    // The old progress time is kept when bytes are merely added. Otherwise steady new output would
    // make a stalled socket look alive.
    const int64_t since = p.pendingBuffer ? p.lastProgress : now;
    // Must follow both copies, since `a` usually points into the old buffer. With 300 bytes left
    // at offset 100 and 50 new ones, the result is a 350-byte buffer at offset 0.
    ReleasePending(r, direction);
    p.pendingBuffer = buffer;
    p.pendingOffset = 0;
    p.pendingLength = static_cast<uint32_t>(total);
    p.capacity = static_cast<uint32_t>(total);
    p.commandOnly = commandOnly;
    p.lastProgress = since;
    return true;
}

// --- Commands --------------------------------------------------------------------------

bool TunnelRecords::WriteCommand(TunnelConnection* r, const uint8_t* bytes, size_t length) {
    PendingWrite& p = r->pending[kToExtranet];
    if (r->Has(TunnelConnection::extranetPending) && p.pendingBuffer) {
        // Behind the bytes still waiting, never ahead of them.
        const bool wasCommandOnly = p.commandOnly;
        if (!Defer(r, kToExtranet, p.pendingBuffer + p.pendingOffset, p.pendingLength, bytes, length)) {
            LogMessage(LOG_E, "Cannot allocate pendingBuffer for %s (needed length %d)\n", IdText(r->id).c_str(),
                       static_cast<int>(p.pendingLength + length));
            r->Set(TunnelConnection::toClose);
            return false;
        }
        r->pending[kToExtranet].commandOnly = wasCommandOnly;
        // lastWriteTime is stamped when a command is accepted, even if its bytes are still queued.
        r->lastWriteTime = now;
        return true;
    }
    // SendSome answers 0 when everything went out and 1 on failure; any other result means the
    // socket took only `sent` bytes, possibly none.
    size_t sent = 0;
    int result = nonblocking::SendSome(r->extranetSocket, bytes, length, &sent);
    if (result == 0) {
        r->lastWriteTime = now;
        return true;
    }
    if (result == 1) {
        LogMessage(LOG_E, "Write command data failed on %s ( %s ) socket %d\n", IdText(r->id).c_str(), LastErrorText(),
                   r->extranetSocket);
        r->Set(TunnelConnection::toClose);
        return false;
    }
    // Would block: the rest goes out before anything else on this socket.
    if (!Defer(r, kToExtranet, bytes + sent, length - sent, nullptr, 0)) {
        LogMessage(LOG_E, "Cannot allocate pendingBuffer for %s (needed length %d)\n", IdText(r->id).c_str(),
                   static_cast<int>(length - sent));
        r->Set(TunnelConnection::toClose);
        return false;
    }
    // A deferred command does not pause reading from the intranet side, so the flush that finishes
    // it must not switch that reading on. Payload appended later clears this mark, because it does
    // pause reading.
    r->pending[kToExtranet].commandOnly = true;
    r->pending[kToExtranet].lastProgress = now;
    r->Set(TunnelConnection::extranetPending);
    LogMessage(LOG_T, "Write deferred on %s socket of %s remaining bytes %d\n", "extranet", IdText(r->id).c_str(),
               static_cast<int>(length - sent));
    r->lastWriteTime = now;
    return true;
}

bool TunnelRecords::WriteCommand(TunnelConnection* r, const KaCommand& command, KaContext context) {
    std::string bytes = EncodeKaCommand(command, context);
    // The encoded string may die after this call, as its bytes are either sent or copied into a
    // pending buffer.
    return WriteCommand(r, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool TunnelRecords::InputTimedOut(const TunnelConnection* r) const {
    // A waitSince of 0 means no deadline is running. Waiting exactly peerTimeout is still in time.
    return r->waitSince != 0 && now - r->waitSince > peerTimeout;
}

void TunnelRecords::NoteClosedMidCommand(TunnelConnection* r) const {
    // An empty input means the peer closed between commands, which is not worth a message.
    if (r->inputLength == 0) return;
    // The size depends on the first byte and on the context, so a new connection is measured by
    // different rules from an established one.
    int expected = KaCommandSize(r->input[0], r->Has(TunnelConnection::isNew) ? KaContext::NewConnection
                                                                               : KaContext::Established);
    LogMessage(LOG_E, "Read control failed on %s : expected size %d, received %d\n", IdText(r->id).c_str(), expected,
               static_cast<int>(r->inputLength));
}

// Gathers up to `length` bytes over as many calls as needed. For 10 bytes, a read of 4 returns
// More and the next call asks for 6. It never reads past `length`, so what follows stays in the
// socket. The input is not reset on completion; the caller must do that before the next command,
// or the old bytes count towards it.
Gather TunnelRecords::ReadCommand(TunnelConnection* r, size_t length) {
    if (length > kMaxGathered) length = kMaxGathered;
    if (r->inputLength >= length) return Gather::Complete;
    // Checked before reading, so a late command fails even if its remaining bytes have just
    // arrived. The error code is set for the log text.
    if (InputTimedOut(r)) {
        SetLastError(10060);
        LogMessage(LOG_E, "Read control failed on %s ( %s )\n", IdText(r->id).c_str(), LastErrorText());
        return Gather::Failed;
    }
    long n = nonblocking::PollRead(r->extranetSocket, r->input + r->inputLength, length - r->inputLength);
    if (n <= 0) {
        if (LastError() == 10035) return Gather::More;  // nothing yet: the next readiness goes on
        if (LastError() == 10101 && r->inputLength > 0) {
            LogMessage(LOG_E, "Read control failed on %s : expected size %d, received %d\n", IdText(r->id).c_str(),
                       static_cast<int>(length), static_cast<int>(r->inputLength));
        } else {
            LogMessage(LOG_E, "Read control failed on %s ( %s )\n", IdText(r->id).c_str(), LastErrorText());
        }
        return Gather::Failed;
    }
    // For a record with no running deadline, the clock starts at the first byte, so idle time
    // between commands does not count. A new record keeps the start it got on acceptance.
    if (r->inputLength == 0 && r->waitSince == 0) r->waitSince = now;
    r->inputLength = static_cast<uint16_t>(r->inputLength + n);
    return r->inputLength >= length ? Gather::Complete : Gather::More;
}

// Reads the target request from the intranet socket. The outputs are written only on Complete, and
// the host is an interned pointer that remains usable after the input is reused.
Gather TunnelRecords::ReadConnectionData(TunnelConnection* r, const char** host, int32_t* peerPort,
                                         int32_t* targetPort) {
    if (InputTimedOut(r)) {
        SetLastError(10060);
        if (r->inputLength > 0)
            LogMessage(LOG_E, "ReadConnectionData data failed ( %s )\n", LastErrorText());
        else
            LogMessage(LOG_E, "ReadConnectionData length failed ( %s )\n", LastErrorText());
        return Gather::Failed;
    }
    while (true) {
        const bool haveLength = r->inputLength > 0;
        // One length byte comes first, then the host and 8 more bytes. A length byte of 9 gives 1
        // + 9 + 8 = 18, so the second read asks for 17. Asking for no more leaves the client's
        // payload in the socket.
        const size_t want = haveLength ? 1 + size_t(r->input[0]) + 8 : 1;
        if (haveLength && r->inputLength >= want) break;
        long n = nonblocking::PollRead(r->intranetSocket, r->input + r->inputLength, want - r->inputLength);
        if (n <= 0) {
            if (LastError() == 10035) return Gather::More;  // the next readiness goes on
            if (!haveLength)
                LogMessage(LOG_E, "ReadConnectionData length failed ( %s )\n", LastErrorText());
            else if (LastError() == 10101)
                LogMessage(LOG_E, "ReadConnectionData invalid data received\n");
            else
                LogMessage(LOG_E, "ReadConnectionData data failed ( %s )\n", LastErrorText());
            return Gather::Failed;
        }
        r->inputLength = static_cast<uint16_t>(r->inputLength + n);
    }
    ConnectionData data;
    // A host holding a NUL byte could never be named as it was sent.
    if (ParseConnectionData(r->input, r->inputLength, &data) <= 0 || data.host.find('\0') != std::string::npos ||
        data.peerPort < 1 || data.peerPort > 65535 || data.targetPort < 1 || data.targetPort > 65535) {
        LogMessage(LOG_E, "ReadConnectionData invalid data received\n");
        return Gather::Failed;
    }
    // Interning comes after validation so that malformed requests use up no places in the bounded
    // host table.
    const char* interned = hosts_.Intern(data.host);
    if (!interned) {
        LogMessage(LOG_E, "internal error maximum of 1024 different hosts reached\n");
        return Gather::Failed;
    }
    *host = interned;
    *peerPort = data.peerPort;
    *targetPort = data.targetPort;
    return Gather::Complete;
}

// --- Payload -------------------------------------------------------------------------

void TunnelRecords::WriteOrDefer(TunnelConnection* t, bool toExtranet, const uint8_t* data, size_t length) {
    const int direction = toExtranet ? kToExtranet : kToIntranet;
    const uint32_t pendingBit = toExtranet ? TunnelConnection::extranetPending : TunnelConnection::intranetPending;
    const int sock = toExtranet ? t->extranetSocket : t->intranetSocket;
    PendingWrite& p = t->pending[direction];
    // Null data asks to flush what is pending; otherwise `data` is new payload.
    const bool flush = data == nullptr;
    if (!flush && t->Has(pendingBit) && p.pendingBuffer) {
        // Bytes still wait on this socket: the new ones go behind them.
        if (!Defer(t, direction, p.pendingBuffer + p.pendingOffset, p.pendingLength, data, length)) {
            LogMessage(LOG_E, "Cannot allocate pendingBuffer for %s (needed length %d)\n", IdText(t->id).c_str(),
                       static_cast<int>(p.pendingLength + length));
            t->Set(TunnelConnection::toClose);
            return;
        }
        // Payload has joined the queue, so finishing it must resume reading from the opposite
        // side, which is paused here.
        t->pending[direction].commandOnly = false;
        if (toExtranet)
            t->Clear(TunnelConnection::readIntranet);
        else
            t->Clear(TunnelConnection::readExtranet);
        LogMessage(LOG_T, "Write deferred on %s socket of %s remaining bytes %d\n", Side(toExtranet),
                   IdText(t->id).c_str(), static_cast<int>(t->pending[direction].pendingLength));
        return;
    }
    // Nothing is left to flush, so a leftover pending bit is dropped.
    if (flush && !p.pendingBuffer) {
        t->Clear(pendingBit);
        return;
    }
    const uint8_t* bytes = flush ? p.pendingBuffer + p.pendingOffset : data;
    const size_t count = flush ? p.pendingLength : length;
    size_t sent = 0;
    int result = nonblocking::SendSome(sock, bytes, count, &sent);
    if (result == 1) {
        LogMessage(LOG_E, "Write error on %s socket of %s (%s)\n", Side(toExtranet), IdText(t->id).c_str(),
                   LastErrorText());
        t->Set(TunnelConnection::toClose);
        return;
    }
    // Counts only bytes delivered to the intranet side, partial sends included, which is why it
    // comes before the results are told apart.
    if (!toExtranet) t->bytesSent += sent;
    if (result == 0) {
        LogMessage(LOG_T, "Write completed on %s socket of %s : bytes sent %d\n", Side(toExtranet),
                   IdText(t->id).c_str(), static_cast<int>(count));
        if (flush) {
            // Must be read before ReleasePending resets the entry.
            const bool commandOnly = p.commandOnly;
            ReleasePending(t, direction);
            t->Clear(pendingBit);
            // Resumes the source that was paused when payload was deferred.
            if (!commandOnly) t->Set(toExtranet ? TunnelConnection::readIntranet : TunnelConnection::readExtranet);
        }
        return;
    }
    if (flush) {
        // The buffer is not moved: with 1000 bytes pending and 400 sent, the offset grows by 400
        // and 600 remain.
        p.pendingOffset += static_cast<uint32_t>(sent);
        p.pendingLength -= static_cast<uint32_t>(sent);
        // A flush that moves nothing leaves the time alone, so the age of a stall stays
        // measurable.
        if (sent > 0) p.lastProgress = now;
        LogMessage(LOG_T, "Write deferred on %s socket of %s : remaining bytes %d\n", Side(toExtranet),
                   IdText(t->id).c_str(), static_cast<int>(p.pendingLength));
        return;
    }
    // Only the unsent tail is copied: of 8000 bytes with 3000 sent, 5000 are kept.
    if (!Defer(t, direction, data + sent, length - sent, nullptr, 0)) {
        LogMessage(LOG_E, "Cannot allocate pendingBuffer for %s (needed length %d)\n", IdText(t->id).c_str(),
                   static_cast<int>(length - sent));
        t->Set(TunnelConnection::toClose);
        return;
    }
    t->pending[direction].lastProgress = now;
    LogMessage(LOG_T, "Write deferred on %s socket of %s remaining bytes %d\n", Side(toExtranet),
               IdText(t->id).c_str(), static_cast<int>(length - sent));
    // Pausing the source keeps a slow receiver from piling up data in memory. The pending bit
    // makes later writes queue behind these bytes.
    if (toExtranet) {
        t->Clear(TunnelConnection::readIntranet);
        t->Set(TunnelConnection::extranetPending);
    } else {
        t->Clear(TunnelConnection::readExtranet);
        t->Set(TunnelConnection::intranetPending);
    }
}

// --- Dump ----------------------------------------------------------------------------

void TunnelRecords::DumpState() const {
    LogMessage(LOG_T, "----- state of connections -----\n");
    // New connections are only counted, since NewRecord gives them no identifier to print.
    LogMessage(LOG_T, "----- new connections waiting first input %d\n", static_cast<int>(newConnections.count));
    LogMessage(LOG_T, "----- control connections\n");
    for (const TunnelConnection* c = controls.head; c; c = c->next)
        LogMessage(LOG_T, "id=%s status=%.4x fd=%05d\n", IdText(c->id).c_str(), c->flags, c->extranetSocket);
    LogMessage(LOG_T, "----- data connections\n");
    // A tube may have no control connection, in which case "null" is printed.
    for (const TunnelConnection* t = dataTubes.head; t; t = t->next)
        LogMessage(LOG_T, "id=%s control=%s status=%.4x fd=%05d,%05d bytes sent=%" PRIu64 " bytes received=%" PRIu64 "\n",
                   IdText(t->id).c_str(), t->control ? IdText(t->control->id).c_str() : "null", t->flags,
                   t->extranetSocket, t->intranetSocket, t->bytesSent, t->bytesReceived);
}

}  // namespace proxy
