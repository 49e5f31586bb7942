// KVXRelayProxy's command line and its KVXProxy* environment. The input is
// NUL-separated words: the arguments, then, after a word "\x02", settings of
// the environment, each word's first byte choosing the variable and the rest
// its value. The parse must give a known outcome; the port lists of a good
// command line expand to ports they contain; the environment's numbers stay
// in their ranges; the allow list keeps loopback and refuses only what is no
// address.
#include "ProxyOptions.h"
#include "ProxySockets.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A setting's first byte modulo the table's size picks the entry: 'A' is 65, and 65 % 10 gives 5,
// KVXProxyDontKeepAlive. Reordering the entries changes what saved inputs mean.
constexpr const char* kVariables[] = {
    "KVXProxyReadTimeout",     "KVXProxyProcessingThreshold", "KVXProxyProcessingLibrary",
    "KVXProxyProcessingFunction", "KVXProxyProcessingHosts", "KVXProxyDontKeepAlive",
    "KVXProxySendTimeout",     "KVXProxyPeerShare",           "KVXProxyAllowedPeers",
    "KVXProxyListenAddress",
};

// Expand may refuse a list, but then it must leave the vector empty. When it succeeds, the count
// stays within kMaxPorts and the ports must satisfy the list's own Contains.
void CheckPorts(const proxy::PortList& list) {
    std::vector<int> ports;
    if (!list.Expand(&ports)) {
        if (!ports.empty()) std::abort();
        return;
    }
    if (ports.size() > proxy::kMaxPorts) std::abort();
    // Only the first 64 ports are looked up, which bounds the work for a long range.
    for (std::size_t i = 0; i < ports.size() && i < 64; ++i)
        if (!list.Contains(ports[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    bool inEnvironment = false;
    // The environment outlives a call, so settings from the previous input are removed first.
    for (const char* v : kVariables) ::unsetenv(v);
    std::string allowed;
    bool allowedSet = false;
    // With <= an empty input still gives one empty argument, and a trailing NUL gives a last empty
    // word: "a\0" yields "a" and then "".
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        const std::string word(text.substr(start, end - start));
        start = end + 1;
        if (!inEnvironment) {
            // Only the first such word switches over; a later one is an ordinary setting whose
            // first byte is 2.
            if (word == "\x02") {
                inEnvironment = true;
                continue;
            }
            args.push_back(word);
            continue;
        }
        // An empty word has no byte to choose a variable with.
        if (word.empty()) continue;
        // The cast keeps bytes above 127 from becoming a negative index.
        const char* name = kVariables[static_cast<unsigned char>(word[0]) % std::size(kVariables)];
        ::setenv(name, word.c_str() + 1, 1);
        // Keeps the same value as the environment: setenv overwrites, so the last setting wins in
        // both places.
        if (std::string_view(name) == "KVXProxyAllowedPeers") {
            allowed = word.substr(1);
            allowedSet = true;
        }
    }

    proxy::ProxyOptions options;
    std::vector<std::string> sniffed;
    // The callback stands in for the look at a file. It records each path and turns down those
    // that are empty or begin with 'x', so the input itself decides whether sniffing fails.
    const proxy::ParseOutcome outcome = proxy::ParseCommandLine(args, &options, [&](const std::string& path) {
        sniffed.push_back(path);
        return !path.empty() && path[0] != 'x';
    });
    switch (outcome) {
        case proxy::ParseOutcome::Ok:
            CheckPorts(options.testPorts);
            CheckPorts(options.untunnelPorts);
            CheckPorts(options.untunnelKAPorts);
            if (options.tunnels.size() > static_cast<std::size_t>(proxy::kMaxTunnelEntries)) std::abort();
            for (const proxy::TunnelEntry& t : options.tunnels) CheckPorts(t.ports);
            // Every port taken is one a socket can use.
            for (const proxy::HostPort* hp : {&options.forwardAddress, &options.forwardKAAddress,
                                              &options.untunnelAddress, &options.untunnelKAAddress,
                                              &options.proxyforTarget})
                if (hp->port < 0 || hp->port > 65535) std::abort();
            // These limits hold for every Ok outcome, including one where the options were not
            // given and the defaults remain.
            if (options.proxyforPort < 1 || options.proxyforPort > 65535 || options.timeout < 1) std::abort();
            break;
        case proxy::ParseOutcome::BadValue:
            if (options.problem.empty()) std::abort();
            break;
        case proxy::ParseOutcome::SniffFailed:
            // A sniff failure is only believable if the callback was asked at least once.
            if (sniffed.empty()) std::abort();
            break;
        case proxy::ParseOutcome::Help:
        case proxy::ParseOutcome::BadArguments:
        case proxy::ParseOutcome::BadArgument:
            break;
        default:
            std::abort();
    }

    // Read whatever the command line's outcome was, so bad arguments do not hide the environment's
    // checks.
    const proxy::ProxyEnvironment env = proxy::ReadProxyEnvironment();
    if (env.readTimeout < 1 || env.readTimeout > proxy::kMaxReadTimeout || env.sendTimeout < 1 || env.peerShare < 1 ||
        env.peerShare > 100)
        std::abort();

    // An unset variable is passed as null, which keeps it distinct from one set to an empty value.
    const std::vector<std::string> refused = proxy::SetAllowedPeers(allowedSet ? allowed.c_str() : nullptr);
    for (const std::string& item : refused) {
        in_addr a{};
        // A refused item must be non-empty, must not parse as an IPv4 address and, by the next
        // check, must appear literally in the given text.
        if (item.empty() || ::inet_pton(AF_INET, item.c_str(), &a) == 1) std::abort();
        if (allowed.find(item) == std::string::npos) std::abort();
    }
    if (!proxy::PeerAllowed(htonl(INADDR_LOOPBACK))) std::abort();
    // The allowed peers are kept between calls, so they are reset before the next input.
    proxy::SetAllowedPeers(nullptr);
    (void)proxy::UsageText();
    return 0;
}
