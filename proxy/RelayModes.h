// The relay modes of KVXRelayProxy: -test, -tunnel, -proxyfor, -forward and
// -untunnel. Each runs in the calling thread and returns the exit code.
#pragma once

#include "ProxyOptions.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace proxy {

class CaptureFile;

constexpr size_t kMaxSlots = 2048;
constexpr size_t kRelayBufferSize = 32768;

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

struct RelaySlot {
    int clientSocket = -1;
    int targetSocket = -1;
    int processing = 0;
    time_t lastActivity = 0;

    // Loop state.
    bool clientReady = false;
    bool targetReady = false;
    ChunkState chunks;
    // -proxyfor with KVXProxyDontKeepAlive: data came from the target since
    // the client's last request, and when (milliseconds of the steady clock).
    bool replySeen = false;
    int64_t lastReplyMs = 0;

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
