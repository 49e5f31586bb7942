// The keep-alive engine's gathering readers over arbitrary bytes: a command
// as an untunnelling end reads the first bytes of a new connection, or the
// connection data an application sends a forwarding end. The first input
// byte chooses the reader (bit 0) and the size of the pieces the bytes arrive
// in (the rest), so the readers see every segmentation.
#include "KeepAliveRecords.h"
#include "ProxyTrace.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace proxy;
    if (size < 1 || size > 4096) return 0;
    static ConnectionPool pool(4);
    static PendingBufferPool buffers;
    SetTraceLevel(-1);  // no log lines
    const bool connectionData = data[0] & 1;
    const size_t piece = 1 + (data[0] >> 1);
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return 0;
    HostTable hosts;
    TunnelRecords records(pool, buffers, hosts);
    records.now = 100;
    TunnelConnection* r = connectionData ? records.NewRecord(fds[0], -1) : records.NewRecord(-1, fds[0]);
    if (!r) std::abort();
    size_t at = 0;
    Gather g = Gather::More;
    const char* host = nullptr;
    int32_t peerPort = 0, targetPort = 0;
    bool closed = false;
    while (g == Gather::More) {
        if (at < length) {
            size_t n = std::min(piece, length - at);
            if (::send(fds[1], stream + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            at += n;
        } else if (!closed) {
            ::shutdown(fds[1], SHUT_WR);
            closed = true;
        }
        if (connectionData) {
            g = records.ReadConnectionData(r, &host, &peerPort, &targetPort);
        } else {
            if (r->inputLength == 0) g = records.ReadCommand(r, 1);
            if (r->inputLength > 0 && g != Gather::Failed) {
                int commandSize = KaCommandSize(r->input[0], KaContext::NewConnection);
                if (commandSize < 0) {  // an unknown code: the engine refuses it
                    g = Gather::More;
                    break;
                }
                g = records.ReadCommand(r, static_cast<size_t>(commandSize));
            }
        }
    }
    // Never more than the item, never other bytes than those sent.
    if (r->inputLength > kMaxGathered || r->inputLength > length) std::abort();
    if (std::memcmp(r->input, stream, r->inputLength) != 0) std::abort();
    if (g == Gather::Complete) {
        if (connectionData) {
            ConnectionData parsed;
            if (ParseConnectionData(stream, length, &parsed) != r->inputLength) std::abort();
            if (parsed.host != host || peerPort < 1 || peerPort > 65535 || targetPort < 1 || targetPort > 65535)
                std::abort();
        } else {
            KaCommand parsed;
            if (ParseKaCommand(stream, length, KaContext::NewConnection, &parsed) != r->inputLength) std::abort();
        }
    }
    r->extranetSocket = r->intranetSocket = -1;
    records.FreeRecord(r);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
