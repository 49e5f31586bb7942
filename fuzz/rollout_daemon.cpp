// The launcher daemon on a peer's request text: whatever arrives, the daemon
// classifies it and answers it without ending. The peer is a loopback
// connection of this user; a requested upgrade keeps every launch from
// starting a process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "AgentContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::unique_ptr<BaseSocket> listener = [] {
        BaseString::SetTraceSink([](std::string_view) {});
        ::setenv("ROLLOUT_TEST_OWN_HOST", "myhost,127.0.0.1", 1);
        ::setenv("ROLLOUTCLIENT_CONFIG", "/nonexistent/RolloutClient.conf", 1);
        auto l = std::make_unique<BaseSocket>();
        if (l->OpenServerSocket(0, 0, 50) != 0) std::abort();
        return l;
    }();
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // An upgrade always asks the system to check a password, which takes seconds.
    if (text.find("UPGRADE") != std::string::npos) return 0;

    AgentContext c;
    c.consoleDaemon = 1;
    c.skipPasswordCheck = 1;
    c.upgradeState = 1;
    c.readTimeout = 1;
    c.ownAddress = KVXUnicodeString("127.0.0.1");
    c.installDirectory = KVXUnicodeString("/nonexistent");
    c.logDirectory = KVXUnicodeString("/tmp");

    BaseSocket peer;
    if (peer.OpenConnectionToServer(KVXUnicodeString("127.0.0.1"), listener->GetLocalPort()) != 0) return 0;
    auto record = std::make_unique<LaunchedClient>();
    KVXUnicodeString address;
    if (listener->AcceptConnectionFromClientWithTimeOut(record->connection, address, 5, 0) != 0) return 0;
    // The daemon releases records it made itself; this one is the fuzzer's.
    LaunchedClient* r = record.get();
    c.launchedClients.RemoveAll();
    c.ServeDaemonRequest(r, address, KVXUnicodeString(text));
    KVXUnicodeString answer;
    peer.ReadFromBaseSocketNonBlocking(answer, 1);
    if (!c.launchedClients.IsEmpty()) std::abort();  // nothing may start during an upgrade
    return 0;
}
