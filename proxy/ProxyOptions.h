// The command line, environment and port lists of KVXRelayProxy.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace proxy {

// C's atoi, without its overflow: leading blanks, a sign, digits; values past
// the int range stop at its ends; no digits read as 0.
int AtoiLike(const char* text);

constexpr int kDefaultForwardPort = 18271;
constexpr int kDefaultTunnelPort = 12872;
constexpr int kDefaultProxyforPort = 13100;
constexpr int kDefaultTimeout = 3600;
constexpr int kMaxTunnelEntries = 16;
constexpr size_t kMaxPortListLength = 1023;
constexpr size_t kMaxPorts = 2048;

// Items separated by ","; an item is a port or a range "a-b"; items shorter
// than two characters are ignored; a range whose end is below its start is
// empty.
class PortList {
public:
    PortList() = default;
    explicit PortList(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    bool Contains(int port) const;
    // Whether the list names at least one port from 1 to 65535 (a list such
    // as "abc" reads as port 0 and names none).
    bool HasValidPort() const;
    // The first item that names a port outside 1 to 65535 (a range that
    // reaches past either end, a text that reads as 0), or "" when none does.
    std::string OutOfRange() const;
    // The ports in order; false when there are more than kMaxPorts.
    bool Expand(std::vector<int>* ports) const;

private:
    std::string text_;
};

struct HostPort {
    std::string host;
    int port = 0;
};
// Split at the first ":"; without one the whole text is the host and the
// port is `defaultPort`.
HostPort SplitHostPort(const std::string& text, int defaultPort);

enum class Mode { None, Test, Forward, ForwardKA, Tunnel, Untunnel, UntunnelKA, Proxyfor };

struct TunnelEntry {
    HostPort target;
    PortList ports;
};

struct ProxyOptions {
    Mode mode = Mode::None;
    // The arguments of each mode named (the first of the mode order runs).
    bool test = false, forward = false, forwardKA = false, untunnel = false, untunnelKA = false, proxyfor = false;
    PortList testPorts;
    HostPort forwardAddress;    // -forward
    HostPort forwardKAAddress;  // -forwardKA
    PortList untunnelPorts;
    HostPort untunnelAddress;
    PortList untunnelKAPorts;
    HostPort untunnelKAAddress;
    HostPort proxyforTarget;
    int proxyforPort = kDefaultProxyforPort;
    bool mapGiven = false;
    std::string map;
    int timeout = kDefaultTimeout;
    std::vector<TunnelEntry> tunnels;
    std::string sniffPath;
    bool local = false;
    int debug = 0;
    // With ParseOutcome::BadValue: the option, the value given and what it takes.
    std::string problem;
};

enum class ParseOutcome {
    Ok,
    Help,           // -h: the usage text, exit code 0
    BadArguments,   // "## Bad arguments" and the usage text, exit code 1
    BadArgument,    // "## Bad argument" and the usage text, exit code 1
    SniffFailed,    // the capture file could not be opened (already traced), exit code 1
    BadValue,       // an option's value it does not take: `problem` traced, exit code 1
};

// Reads the arguments (without the program name) left to right. `openSniff`
// is called when -sniff is read and returns false when the file cannot be
// opened.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, ProxyOptions* options,
                              const std::function<bool(const std::string&)>& openSniff);

// The usage text as one trace line (its lines joined with "\n").
const std::string& UsageText();

// The variables of the modes, read when a mode starts.
struct ProxyEnvironment {
    int readTimeout = 1;           // KVXProxyReadTimeout, below 1 gives 1
    int threshold = 16384;         // KVXProxyProcessingThreshold
    bool hasLibrary = false;       // KVXProxyProcessingLibrary
    std::string library;
    bool hasFunction = false;      // KVXProxyProcessingFunction
    std::string function;
    bool hasHosts = false;         // KVXProxyProcessingHosts
    std::string hosts;
    bool dontKeepAlive = false;    // KVXProxyDontKeepAlive (any value)
    int sendTimeout = 30;          // KVXProxySendTimeout, seconds (1 or more)
    // KVXProxyPeerShare: the percentage of the relay table one peer may hold
    // while records are free (1 to 100).
    int peerShare = 50;
    // The line saying so when the variable is set to no value it takes
    // ("" when it is fine); a mode that uses it traces the line and does not
    // start.
    std::string badSendTimeout, badPeerShare, badReadTimeout, badListenAddress;
};
ProxyEnvironment ReadProxyEnvironment();

// The longest read time-out, in seconds: the wait is counted in milliseconds.
constexpr int kMaxReadTimeout = INT_MAX / 1000;

// A whole decimal number from low to high, spaces around it allowed (and a
// '-' when low is negative): the one reading of the numeric settings.
bool WholeNumberIn(const char* text, int64_t low, int64_t high, int* value);

}  // namespace proxy
