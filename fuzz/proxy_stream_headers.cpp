// The stream header parsers of KVXRelayProxy over arbitrary bytes: forward
// and tunnel headers, chunk headers, connection data and keep-alive commands.
#include "ProxyFormats.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace proxy;
    auto check = [size](int taken) {
        if (taken > static_cast<int>(size)) std::abort();
    };
    char host[kForwardHostCapacity] = {};
    int32_t port = 0;
    int taken = ParseForwardHeader(data, size, host, &port);
    check(taken);
    if (taken > 0 && std::strlen(host) != static_cast<size_t>(data[0])) {
        // A host holding a NUL reads shorter; never longer than its length byte.
        if (std::strlen(host) > data[0]) std::abort();
    }
    bool processing = false;
    check(ParseTunnelHeader(data, size, &port, &processing));
    uint8_t status = 0;
    int32_t length = 0;
    if (ParseChunkHeader(data, size, &status, &length) > 0 && ChunkHeaderValid(status, length) &&
        (length < 0 || length > kMaxChunkLength))
        std::abort();
    ConnectionData connection;
    taken = ParseConnectionData(data, size, &connection);
    check(taken);
    if (taken > 0 && connection.host.size() != data[0]) std::abort();
    for (KaContext context : {KaContext::NewConnection, KaContext::Established}) {
        KaCommand command;
        taken = ParseKaCommand(data, size, context, &command);
        check(taken);
        if (taken > 0 && taken != KaCommandSize(data[0], context)) std::abort();
        // What was read writes back to the same bytes.
        if (taken > 0) {
            std::string again = EncodeKaCommand(command, context);
            if (again.size() != static_cast<size_t>(taken) || std::memcmp(again.data(), data, again.size()) != 0)
                std::abort();
        }
    }
    return 0;
}
