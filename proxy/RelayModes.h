// The relay modes of KVXRelayProxy: -test, -tunnel, -proxyfor, -forward and
// -untunnel. Each runs in the calling thread and returns the exit code.
#pragma once

#include "FairShare.h"
#include "ProxyOptions.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace proxy {

class CaptureFile;

constexpr size_t kMaxSlots = 2048;
// The read of a connection whose bytes are seen one read at a time (a
// processing connection's chunks, the capture's records).
constexpr size_t kRelayBufferSize = 32768;
// The read of a plain connection, whose bytes go on as they are: one block
// read and sent straight from the read buffer.
constexpr size_t kPlainBlockSize = 4 * kRelayBufferSize;
// Reads of one socket in one loop turn: a busy stream moves up to this many
// reads per turn, and one poll serves them all.
constexpr int kReadsPerTurn = 16;
// The reads of one turn towards one socket are sent together, up to this
// many bytes.
constexpr size_t kBatchBytes = 4 * kRelayBufferSize;
// A direction of a plain connection that has carried this many bytes moves
// the rest kernel to kernel (splice through a pipe of its own).
constexpr uint64_t kSpliceAfter = 4 * kPlainBlockSize;
constexpr int kPipeSize = 1 << 20;

// The receiving side of a processing connection: the chunk being read.
struct ChunkState {
    uint8_t header[5] = {};
    size_t headerHave = 0;
    bool inChunk = false;
    uint8_t status = 0;
    int32_t length = 0;
    int32_t remaining = 0;
    std::vector<uint8_t> gathered;  // a processed chunk, taken whole before the function sees it
};

// Bytes on their way to one socket that it did not take at once. A side is
// read only while what waits for the other side is below one relay buffer,
// so a peer that stops reading holds at most about one buffer (one processed
// chunk) of memory per direction.
struct Outbound {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
    int64_t progressMs = 0;  // when the waiting bytes last moved (steady clock)
    // While the reads of one turn are gathered for one send: the loop's
    // buffer they go to.
    std::vector<uint8_t>* batch = nullptr;
    // A direction whose bytes need not be seen may move them kernel to
    // kernel: spliced from the other socket into this pipe and on to this
    // one. `piped` bytes wait in the pipe, ahead of `bytes`.
    bool spliceable = false;
    bool pipeFailed = false;  // no pipe could be made: the bytes go through the loop
    uint64_t carried = 0;     // bytes read for this direction through the loop
    int pipeRead = -1, pipeWrite = -1;
    size_t piped = 0;
    size_t Pending() const { return bytes.size() - offset + (batch ? batch->size() : 0) + piped; }
    size_t Queued() const { return bytes.size() - offset + (batch ? batch->size() : 0); }
    void Clear() {
        bytes.clear();
        offset = 0;
    }
    void ClosePipe();
};

struct RelaySlot {
    int clientSocket = -1;
    int targetSocket = -1;
    int processing = 0;
    time_t lastActivity = 0;
    // The read of this connection: kPlainBlockSize when its bytes go on as
    // they are read, else kRelayBufferSize.
    size_t readSize = kRelayBufferSize;

    // Loop state: what the last wait reported for each socket.
    short clientEvents = 0;
    short targetEvents = 0;
    ChunkState chunks;
    Outbound toTarget, toClient;
    // One side has gone: what waits goes out, then the slot closes.
    bool draining = false;
    // -forward with a processing couple: the application's TunnelHeader is
    // still being gathered, until headerDueMs.
    bool headerPending = false;
    uint8_t header[8] = {};
    size_t headerHave = 0;
    int64_t headerDueMs = 0;
    // -proxyfor with KVXProxyDontKeepAlive: data came from the target since
    // the client's last request, and when (milliseconds of the steady clock).
    bool replySeen = false;
    int64_t lastReplyMs = 0;
    // The same: the target's connect was started again for the client's
    // latest request, and the target has not answered since.
    bool reconnecting = false;
    // The peer and its slot in the table's share: `replying` while bytes
    // wait to be sent, idle otherwise, with each move of bytes reported.
    std::string peer;
    base::ShareSlot ticket;
    bool movedThisTurn = false;

    bool Open() const { return clientSocket >= 0 || targetSocket >= 0; }
    void Close();
};

int RunTest(const ProxyOptions& options);
int RunTunnel(const ProxyOptions& options);
int RunProxyfor(const ProxyOptions& options, CaptureFile& capture);
int RunForward(const ProxyOptions& options, CaptureFile& capture);
int RunUntunnel(const ProxyOptions& options, CaptureFile& capture);

// Prefix mapping of -forward: entries in the order given (at most 256).
struct MappingEntry {
    std::string prefix;
    std::string host;
};
// Splits the -map list; items without "=" or longer than 255 characters, and
// items past the 256th entry, are traced ("Invalid mapping ") and skipped.
std::vector<MappingEntry> ParseMapping(const std::string& list);
// The host after mapping (the first entry whose prefix starts the host), or
// the host itself.
const std::string* FindMapping(const std::vector<MappingEntry>& entries, const std::string& host);

}  // namespace proxy
