// The rollout client's own port on a peer's request text: whatever arrives,
// the client classifies it, answers it and keeps a sound state. The peer is
// a real loopback connection of this user, so local-only requests pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "AgentContext.h"

namespace {

KVXUnicodeString W(const std::string& s) { return KVXUnicodeString(s); }

// Reads and drops what the client answered.
void drain(int fd) {
    char buf[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The client's own port, opened once.
    static const std::unique_ptr<BaseSocket> listener = [] {
        BaseString::SetTraceSink([](std::string_view) {});
        ::setenv("ROLLOUT_TEST_OWN_HOST", "myhost,127.0.0.1", 1);
        auto l = std::make_unique<BaseSocket>();
        if (l->OpenServerSocket(0, 0, 50) != 0) std::abort();
        return l;
    }();
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    // A status request that names a host would look the name up.
    if (text.find("GetStatus") != std::string::npos) return 0;

    AgentContext c;
    c.sleepFunction = [](int) {};
    c.readTimeout = 1;
    c.ownShortName = W("myhost");
    c.ownAddress = W("127.0.0.1");
    c.ownPort = listener->GetLocalPort();
    c.hostType = W("NT");
    c.clientId = W("ID1");
    c.attached = 1;
    c.serverMode = 8;
    c.SetServerPeer(W("127.0.0.1"), W("localhost"), 1);  // nobody listens: every exchange fails at once
    ClientMessage sequence{W("RelSeqF"), W("HOST myhost NT " + std::to_string(c.ownPort) + " data=H=1"),
                           W("SEQUENCE s"), W("SEQUENCE t"), W("VIRTUAL v t"),
                           W("COMMAND s c1 arg=/bin/true kind=BLOCKING data=K=1"),
                           W("COMMAND s c2 arg=/bin/true after=c1 source=c1,t static=S=2"),
                           W("COMMAND t c3 arg=/bin/true data=K=3")};
    if (c.LoadSequence(sequence) != 0) std::abort();
    c.RefreshSequence();

    BaseSocket peer;
    if (peer.OpenConnectionToServerNonBlocking(W("127.0.0.1"), c.ownPort, 5) != 0) return 0;
    BaseSocket connection;
    KVXUnicodeString address;
    if (listener->AcceptConnectionFromClientWithTimeOut(connection, address, 5, 0) != 0) return 0;
    c.ServeRequestText(connection, address, KVXUnicodeString(text));
    drain(peer.GetDescriptor());
    if (c.endState < 0 || c.endState > 2) std::abort();
    return 0;
}
