// The records of the keep-alive tunnel engine: one TunnelConnection per
// connection (new connections, control connections and data tubes, each kind
// in a doubly linked list), the fixed pools that supply records and pending
// write buffers, the host-name table, payload writes that are deferred when a
// socket would block, and the command and connection-data readers.
//
// The readers gather their item across readiness events: each record keeps
// the bytes of the command (or connection data) it is reading, and goes on
// at the next readiness until the item is complete, so TCP segmentation never
// turns a good command into a failure.
#pragma once

#include "ProxyFormats.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// The largest item a record gathers: connection data of a 255-byte host.
constexpr size_t kMaxGathered = 1 + 255 + 8;

// Directions of a tube's writes; each has its own pendingBuffer, since both
// sides of a tube can be blocked at once (two applications that stop
// reading), and one buffer for both would lose the bytes of the first.
enum PendingDirection { kToExtranet = 0, kToIntranet = 1 };

struct PendingWrite {
    uint8_t* pendingBuffer = nullptr;
    uint32_t pendingOffset = 0;
    uint32_t pendingLength = 0;
    uint32_t capacity = 0;
    bool commandOnly = false;  // holds only the rest of commands: completing it resumes no read
    int64_t lastProgress = 0;  // when bytes last went out (the stalled-write time-out)
};

struct alignas(8) TunnelConnection {
    enum : uint32_t {
        isControl = 0x80000000u,
        peerLost = 0x20000000u,
        requestSent = 0x10000000u,
        watchExtranet = 0x08000000u,
        watchIntranet = 0x04000000u,
        readExtranet = 0x02000000u,
        readIntranet = 0x01000000u,
        connecting = 0x00800000u,
        extranetPending = 0x00400000u,
        intranetPending = 0x00200000u,
        isNew = 0x00100000u,
        waiting = 0x00080000u,
        awaitingAck = 0x00040000u,
        reconnectAsked = 0x00020000u,
        toClose = 0x00010000u,
    };

    TunnelConnection* next = nullptr;
    TunnelConnection* prev = nullptr;
    TunnelConnection* control = nullptr;
    ConnectionId id;
    int extranetSocket = -1;
    int intranetSocket = -1;
    const char* host = "";  // from the host table
    uint16_t port = 0;
    uint16_t targetPort = 0;
    uint32_t flags = 0;
    PendingWrite pending[2];  // kToExtranet, kToIntranet
    int64_t lastWriteTime = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;

    // Beyond the record of the protocol: the IPv4 address (network order) of
    // the peer that made the first link (untunnelling side), the item being
    // gathered, the start of a wait on the peer (0: none), and the readiness
    // the last wait reported.
    uint32_t peerAddress = 0;
    int64_t waitSince = 0;
    uint16_t inputLength = 0;
    bool closeAsked = false;        // KA_ASK_CLOSE came while the link was up: close at its end
    bool closeWhenFlushed = false;  // closed on one side: close once the pending bytes are out
    // Bytes went out on the link since the other end last sent on it: a link
    // lost now may have lost them, so it is linked again at once and the
    // counters tell.
    bool linkUnsettled = false;
    bool closeTold = false;         // the other end knows the tube closes (KA_ASK_CLOSE sent or received)
    bool extranetReady = false;
    bool intranetReady = false;
    int32_t extranetSlot = -1;
    int32_t intranetSlot = -1;
    uint8_t input[kMaxGathered] = {};

    bool Has(uint32_t bits) const { return (flags & bits) != 0; }
    void Set(uint32_t bits) { flags |= bits; }
    void Clear(uint32_t bits) { flags &= ~bits; }
};
static_assert(sizeof(TunnelConnection) % 8 == 0);

// One block of 32767 records, made at the first request and chained into a
// free list; never a second block.
class ConnectionPool {
public:
    static constexpr size_t kRecords = 32767;
    explicit ConnectionPool(size_t records = kRecords) : records_(records) {}
    TunnelConnection* Take();  // nullptr when every record is in use
    void Release(TunnelConnection* record);
    size_t InUse() const { return inUse_; }

private:
    size_t records_;
    std::unique_ptr<TunnelConnection[]> block_;
    TunnelConnection* free_ = nullptr;
    size_t inUse_ = 0;
    bool tried_ = false;
};

// One block of 32 MB seen as 1024 slots of 32768 bytes and a bitmap of 128
// bytes, made at the first request. Slots are taken from the first byte of
// the bitmap on, within a byte from its most significant bit; a larger
// request, or one when every slot is taken, goes to the C library.
class PendingBufferPool {
public:
    static constexpr size_t kSlots = 1024;
    static constexpr size_t kSlotSize = 32768;
    static constexpr size_t kBlockSize = kSlots * kSlotSize;
    PendingBufferPool() = default;
    ~PendingBufferPool();
    PendingBufferPool(const PendingBufferPool&) = delete;
    PendingBufferPool& operator=(const PendingBufferPool&) = delete;
    uint8_t* Take(size_t length);  // nullptr when nothing can be had
    void Release(uint8_t* buffer);
    // The offset of a buffer in the block, or -1 for one from the C library.
    int64_t OffsetOf(const uint8_t* buffer) const;

private:
    std::unique_ptr<uint8_t[]> block_;
    std::array<uint8_t, kSlots / 8> bitmap_{};
    bool tried_ = false;
};

// Up to 1024 distinct host names, each stored once for the process.
class HostTable {
public:
    static constexpr size_t kHosts = 1024;
    HostTable();
    // The stored name, or nullptr when the table is full.
    const char* Intern(std::string_view name);

private:
    std::vector<std::unique_ptr<std::string>> names_;
};

// The process's pools and host table (the host table is made at start).
ConnectionPool& ProcessConnectionPool();
PendingBufferPool& ProcessBufferPool();
HostTable& ProcessHostTable();

struct RecordList {
    TunnelConnection* head = nullptr;
    TunnelConnection* tail = nullptr;
    size_t count = 0;
};

// What a gathering read came to.
enum class Gather { Complete, More, Failed };

// The three lists of one engine and the record operations on them.
class TunnelRecords {
public:
    TunnelRecords(ConnectionPool& pool = ProcessConnectionPool(), PendingBufferPool& buffers = ProcessBufferPool(),
                  HostTable& hosts = ProcessHostTable())
        : pool_(pool), buffers_(buffers), hosts_(hosts) {}
    ~TunnelRecords();  // closes the sockets and frees every record left
    TunnelRecords(const TunnelRecords&) = delete;
    TunnelRecords& operator=(const TunnelRecords&) = delete;

    RecordList newConnections, controls, dataTubes;
    int64_t now = 0;              // seconds, taken after each wait
    int peerTimeout = 30;         // seconds a wait on a peer may last (KVXProxySendTimeout)

    // nullptr when no record is available.
    TunnelConnection* NewRecord(int intranetSocket, int extranetSocket);
    TunnelConnection* TunnelRecord(bool isControl, const char* host, uint16_t port, uint16_t targetPort);
    void FreeRecord(TunnelConnection* record);
    static void SetId(TunnelConnection* record, std::string_view text);
    static void BuildId(TunnelConnection* record);

    // Sends a whole command on the extranet socket. A send that would block
    // keeps the unsent rest in the extranet pendingBuffer (extranetPending);
    // a command for a socket with pending bytes goes behind them. false (and
    // the record marked toClose) on a hard failure.
    bool WriteCommand(TunnelConnection* record, const uint8_t* bytes, size_t length);
    bool WriteCommand(TunnelConnection* record, const KaCommand& command, KaContext context);
    // Gathers the record's input up to `length` bytes in all from its extranet
    // socket. Failed: the read failed (logged), the peer closed in the middle
    // (logged with what had arrived), or the wait lasted past the time-out.
    Gather ReadCommand(TunnelConnection* record, size_t length);
    // Payload: data == nullptr flushes the direction's pendingBuffer.
    void WriteOrDefer(TunnelConnection* tube, bool toExtranet, const uint8_t* data, size_t length);
    // Gathers connection data from the record's intranet socket; Complete
    // fills `host` (interned) and the two ports.
    Gather ReadConnectionData(TunnelConnection* record, const char** host, int32_t* peerPort, int32_t* targetPort);
    void DumpState() const;

    // Closes one socket of a record (and forgets its readiness).
    static void CloseExtranet(TunnelConnection* record);
    static void CloseIntranet(TunnelConnection* record);
    // Logs, when the record was in the middle of a command, what had arrived.
    void NoteClosedMidCommand(TunnelConnection* record) const;
    // The item gathered is past the peer time-out.
    bool InputTimedOut(const TunnelConnection* record) const;

    PendingBufferPool& buffers() { return buffers_; }

private:
    RecordList& ListOf(const TunnelConnection* record);
    bool Defer(TunnelConnection* record, int direction, const uint8_t* a, size_t aLength, const uint8_t* b,
               size_t bLength);
    void ReleasePending(TunnelConnection* record, int direction);
    ConnectionPool& pool_;
    PendingBufferPool& buffers_;
    HostTable& hosts_;
};

// An id as the log prints it: at most its 40 bytes, to the first NUL.
std::string IdText(const ConnectionId& id);

}  // namespace proxy
