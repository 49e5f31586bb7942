/*
 * Turns the command line, the environment and port-list texts into checked settings.
 * ParseCommandLine walks the arguments once, fills a ProxyOptions and, after the last one, picks a
 * single mode by a fixed precedence; a value it explains the refusal of leaves that text in
 * `problem`. ReadProxyEnvironment refuses nothing itself and hands back defaults, values and
 * ready-made complaint lines. A PortList keeps its text and scans it again for each query. Numbers
 * are read in two ways: AtoiLike takes whatever it gets and clamps it, WholeNumberIn rejects what
 * is not wholly a number in range.
 */
#include "ProxyOptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace proxy {

int AtoiLike(const char* text) {
    // Null gives 0, the same as a text without digits.
    if (!text) return 0;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        value = value * 10 + (*text++ - '0');
        // Held at 2147483648 after each digit, so a text of any length cannot overflow the 64-bit
        // value. That is one more than INT_MAX because -2147483648 is still an int: "99999999999"
        // stops here and is cut to 2147483647 below, while "-99999999999" ends as -2147483648.
        if (value > int64_t(INT_MAX) + 1) value = int64_t(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

namespace {

// Calls `take(start, count)` (or `take(start, count, item)`) for each item of
// a port list, in order; stops when take returns false.
template <typename Take>
void scan_ports(const std::string& text, Take take) {
    size_t pos = 0;
    // `pos` may equal the size: an empty text or a trailing comma gives one last empty item, which
    // the length test drops.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        // A one-digit port counts only when written longer, as "07" or "7-7".
        if (item.size() >= 2) {
            int64_t start, count;
            // The first '-' splits the item, so "-5" is no negative number but the range from 0
            // (no digits before the dash) to 5.
            size_t dash = item.find('-');
            if (dash != std::string::npos) {
                start = AtoiLike(item.substr(0, dash).c_str());
                int64_t end = AtoiLike(item.substr(dash + 1).c_str());
                // Both ends belong to the range: "8000-8003" gives 4 ports, "8003-8000" gives 0.
                // The 64-bit types keep the + 1 from overflowing when the end was clamped to
                // INT_MAX.
                count = end >= start ? end - start + 1 : 0;
            } else {
                start = AtoiLike(item.c_str());
                count = 1;
            }
            // Decided at compile time from the callback's parameters, so callbacks that do not
            // need the item's text can leave it out.
            if constexpr (std::is_invocable_v<Take, int64_t, int64_t, const std::string&>) {
                if (!take(start, count, item)) return;
            } else {
                if (!take(start, count)) return;
            }
        }
        if (comma == text.size()) break;
    }
}

}  // namespace

bool PortList::Contains(int port) const {
    bool found = false;
    scan_ports(text_, [&](int64_t start, int64_t count) {
        // An empty range has count 0, so no port can be both at or above its start and below it.
        if (start <= port && port < start + count) found = true;
        return !found;
    });
    return found;
}

bool PortList::HasValidPort() const {
    bool found = false;
    scan_ports(text_, [&](int64_t start, int64_t count) {
        // True when the range overlaps 1 to 65535 at all: "0-5" counts, "0-0" and "70000-70010" do
        // not.
        if (count > 0 && start <= 65535 && start + count - 1 >= 1) found = true;
        return !found;
    });
    return found;
}

std::string PortList::OutOfRange() const {
    std::string bad;
    scan_ports(text_, [&](int64_t start, int64_t count, const std::string& item) {
        // Stricter than HasValidPort, the whole range has to fit: "65530-65540" is reported
        // although its first six ports exist. An empty range names no port and is passed over.
        if (count > 0 && (start < 1 || start + count - 1 > 65535)) bad = item;
        return bad.empty();
    });
    return bad;
}

bool PortList::Expand(std::vector<int>* ports) const {
    ports->clear();
    bool fits = true;
    scan_ports(text_, [&](int64_t start, int64_t count) {
        // Tested before the item is appended, so "1-2000000000" is refused without storing a
        // single one of its ports. Duplicates are kept and count towards the limit.
        if (static_cast<int64_t>(ports->size()) + count > static_cast<int64_t>(kMaxPorts)) {
            fits = false;
            return false;
        }
        for (int64_t p = start; p < start + count; ++p) ports->push_back(static_cast<int>(p));
        return true;
    });
    // A refused list gives an empty vector, not the items that came before the one too many.
    if (!fits) ports->clear();
    return fits;
}

HostPort SplitHostPort(const std::string& text, int defaultPort) {
    HostPort hp;
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        hp.host = text;
        hp.port = defaultPort;
    } else {
        hp.host = text.substr(0, colon);
        // The default port is for a missing ':' only: "host:" and "host:abc" give port 0, and
        // "a:1:2" gives port 1. The range is left for the caller to check.
        hp.port = AtoiLike(text.c_str() + colon + 1);
    }
    return hp;
}

namespace {

// Stores the text and gives the outcome in one expression, so that a refusal is a single return
// statement.
ParseOutcome BadValue(ProxyOptions* o, std::string problem) {
    o->problem = std::move(problem);
    return ParseOutcome::BadValue;
}

}  // namespace

// Stops at the first refusal. Options read before it stay in `o`, and `mode` is assigned only
// after the last argument, so the options are complete only when the outcome is Ok.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, ProxyOptions* o,
                              const std::function<bool(const std::string&)>& openSniff) {
    // Looked for before anything else: -h wins wherever it stands, even behind a wrong option, and
    // no capture file is opened on the way.
    for (const auto& a : args)
        if (a == "-h") return ParseOutcome::Help;
    if (args.empty()) return ParseOutcome::BadArguments;

    // Shared with `value`, which moves it onto the value it hands out; the step of the main loop
    // then leads to the next option.
    size_t i = 0;
    // The next value, or nullptr when it is missing or begins with "-".
    auto value = [&]() -> const std::string* {
        if (i + 1 >= args.size()) return nullptr;
        const std::string& v = args[i + 1];
        // Anything with a leading '-' is taken for the next option, so "-timeout -5" ends as a
        // missing value and not as a number out of range. An empty argument is accepted as a
        // value.
        if (!v.empty() && v[0] == '-') return nullptr;
        ++i;
        return &v;
    };
    // Takes null so that the result of value() can be passed straight in. Only the length of the
    // text is limited here, not the number of ports it names.
    auto port_list = [](const std::string* v, PortList* list) {
        if (!v || v->size() > kMaxPortListLength) return false;
        *list = PortList(*v);
        return true;
    };
    // A host:port value whose port is out of range would be taken modulo 65536.
    auto host_port = [&](const std::string& text, int defaultPort, HostPort* out) {
        *out = SplitHostPort(text, defaultPort);
        return out->port >= 0 && out->port <= 65535;
    };
    auto bad_port = [&](const std::string& option, const std::string& text) {
        return BadValue(o, option + " : " + text + " has no port number from 0 to 65535 after its ':'");
    };
    // A target the relay connects to needs a host and a port a connection can
    // reach; without them every client would fail, one after the other.
    auto target_of = [&](const std::string& text, HostPort* out) {
        *out = SplitHostPort(text, kDefaultTunnelPort);
        // Port 0 and an empty host, as in ":12872", fail here, while the listening addresses
        // checked by `host_port` may have both.
        return !out->host.empty() && out->port >= 1 && out->port <= 65535;
    };
    auto bad_target = [&](const std::string& option, const std::string& text) {
        return BadValue(o, option + " : '" + text + "' is no target: give host:port, a host and a port number from 1 to " +
                               "65535 (without ':' the port is " + std::to_string(kDefaultTunnelPort) + ")");
    };
    // A repeated option replaces what it set before, except -tunnel, which adds an entry each
    // time.
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-forward" || a == "-forwardKA") {
            const std::string* v = value();
            if (!v) return ParseOutcome::BadArguments;
            if (a == "-forward") {
                o->forward = true;
                if (!host_port(*v, kDefaultForwardPort, &o->forwardAddress)) return bad_port(a, *v);
            } else {
                o->forwardKA = true;
                if (!host_port(*v, kDefaultForwardPort, &o->forwardKAAddress)) return bad_port(a, *v);
            }
        } else if (a == "-map") {
            const std::string* v = value();
            if (!v) return ParseOutcome::BadArguments;
            o->mapGiven = true;
            o->map = *v;
        } else if (a == "-timeout") {
            const std::string* v = value();
            if (!v) return ParseOutcome::BadArguments;
            if (!WholeNumberIn(v->c_str(), 0, INT_MAX, &o->timeout))
                return BadValue(o, "-timeout : " + *v + " is no number of seconds (0 to " + std::to_string(INT_MAX) +
                                       "; 0 gives " + std::to_string(kDefaultTimeout) + ")");
            // 0 passes the range check above and stands for the default.
            if (o->timeout < 1) o->timeout = kDefaultTimeout;
        } else if (a == "-tunnel") {
            const std::string* target = value();
            if (!target) return ParseOutcome::BadArguments;
            TunnelEntry entry;
            if (!target_of(*target, &entry.target)) return bad_target(a, *target);
            // The second call of value() takes the argument after the target: "-tunnel relay:12872
            // 8000-8003" uses up both, and either one missing ends the parsing.
            if (!port_list(value(), &entry.ports)) return ParseOutcome::BadArguments;
            // Each port is listened on: one no listener can have is refused here.
            if (const std::string item = entry.ports.OutOfRange(); !item.empty())
                return BadValue(o, "-tunnel : " + item + " is no port number (1 to 65535)");
            // The seventeenth -tunnel is refused.
            if (o->tunnels.size() >= static_cast<size_t>(kMaxTunnelEntries)) return ParseOutcome::BadArguments;
            o->tunnels.push_back(std::move(entry));
        } else if (a == "-test") {
            if (!port_list(value(), &o->testPorts)) return ParseOutcome::BadArguments;
            o->test = true;
        } else if (a == "-sniff") {
            const std::string* v = value();
            if (!v) return ParseOutcome::BadArguments;
            o->sniffPath = *v;
            if (!openSniff(*v)) return ParseOutcome::SniffFailed;
        } else if (a == "-untunnel" || a == "-untunnelKA") {
            PortList ports;
            if (!port_list(value(), &ports)) return ParseOutcome::BadArguments;
            const std::string* v = value();
            if (!v) return ParseOutcome::BadArguments;
            if (a == "-untunnel") {
                o->untunnel = true;
                o->untunnelPorts = std::move(ports);
                if (!host_port(*v, kDefaultTunnelPort, &o->untunnelAddress)) return bad_port(a, *v);
            } else {
                o->untunnelKA = true;
                o->untunnelKAPorts = std::move(ports);
                if (!host_port(*v, kDefaultTunnelPort, &o->untunnelKAAddress)) return bad_port(a, *v);
            }
        } else if (a == "-proxyfor") {
            const std::string* target = value();
            if (!target) return ParseOutcome::BadArguments;
            const std::string* port = value();
            if (!port) return ParseOutcome::BadArguments;
            o->proxyfor = true;
            if (!target_of(*target, &o->proxyforTarget)) return bad_target(a, *target);
            // Text without digits reads as 0 and so takes the default, as 0 does. A number too
            // long for an int is clamped to INT_MAX and fails the upper test.
            o->proxyforPort = AtoiLike(port->c_str());
            if (o->proxyforPort > 65535)
                return BadValue(o, "-proxyfor : " + *port + " is no port number (1 to 65535; 0 gives " +
                                       std::to_string(kDefaultProxyforPort) + ")");
            if (o->proxyforPort < 1) o->proxyforPort = kDefaultProxyforPort;
        } else if (a == "-local") {
            o->local = true;
        } else if (a == "-debug") {
            const std::string* v = value();
            if (!v) return ParseOutcome::BadArguments;
            if (!WholeNumberIn(v->c_str(), 0, INT_MAX, &o->debug))
                return BadValue(o, "-debug : " + *v + " is no trace level (0 to " + std::to_string(INT_MAX) + ")");
        } else {
            return ParseOutcome::BadArgument;
        }
    }
    // Several modes may have been named, but one runs, and this order decides, not the order of
    // the arguments: "-untunnel ... -forward ..." runs Forward. Options without a mode, as "-debug
    // 3" alone, count as bad arguments.
    if (o->test)
        o->mode = Mode::Test;
    else if (o->forward)
        o->mode = Mode::Forward;
    else if (o->forwardKA)
        o->mode = Mode::ForwardKA;
    else if (!o->tunnels.empty())
        o->mode = Mode::Tunnel;
    else if (o->untunnel)
        o->mode = Mode::Untunnel;
    else if (o->untunnelKA)
        o->mode = Mode::UntunnelKA;
    else if (o->proxyfor)
        o->mode = Mode::Proxyfor;
    else
        return ParseOutcome::BadArguments;
    return ParseOutcome::Ok;
}

const std::string& UsageText() {
    // Built on the first call; the reference returned stays valid afterwards.
    static const std::string text =
        "Arguments : ( (  -forward |  -forwardKA ) host:port [-timeout t] |\n"
        "                 ( -untunnel | -untunnelKA ) ports host:port ) [-debug level]\n"
        "\n"
        "       -forward host:port : Process on 'host' listening to 'port' forwards outgoing packets to remote "
        "machines where an untunneling process is listening (-untunnel)\n"
        "       -forwardKA host:port : Idem plus Keep-Alive protocol enabled with the untunneling process "
        "(-untunnelKA)\n"
        "       -timeout t : Ensures that connections stay alive by sending packets every 't' seconds\n"
        "       -untunnel ports host:port : Process on 'host' listening to 'port' dispatches incoming packets to "
        "the allowed 'ports' on the same machine\n"
        "       -untunnelKA ports host:port : Idem plus Keep-Alive protocol enabled with the forwarding process "
        "(-forwardKA)\n"
        "       -debug level: Activates traces of levels below 'level'\n"
        "       -test ports : Checks that every one of the 'ports' can be bound, then ends (exit code 0 when all could)\n"
        "       -tunnel host:port ports : Listens on each of the 'ports' and forwards every connection to the "
        "untunneling process on 'host':'port' (-untunnel), headed by the port it came in on; repeatable up to 16 "
        "times\n"
        "       -local : With -tunnel, accepts only connections made to 127.0.0.1\n"
        "       -proxyfor host:port port : Listens on 'port' and relays every connection to 'host':'port' unchanged\n"
        "       -map prefix=host,... : With -forward, sends a connection for a host that begins with 'prefix' to "
        "'host' instead\n"
        "       -sniff file : With -forward, -untunnel or -proxyfor, writes every relayed message to the capture "
        "'file'\n"
        "       -h : Prints this text";
    return text;
}

// `text` must not be null. `*value` is written only on success, so a default already in it
// survives a refusal; ReadProxyEnvironment relies on that.
bool WholeNumberIn(const char* text, int64_t low, int64_t high, int* value) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    // When no negative number is allowed the '-' is not consumed and the digit test below refuses
    // it, so even "-0" fails for a range from 0 to 100.
    if (*text == '+' || (*text == '-' && low < 0)) negative = *text++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    int64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        v = v * 10 + (*text++ - '0');
        // The larger of the two bounds, tested after each digit, keeps `v` from overflowing: for 1
        // to 100, "1000" is refused at its fourth digit. The exact range is tested once the sign
        // is applied.
        if (v > std::max(high, -low)) return false;
    }
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (negative) v = -v;
    // Whatever is left after the trailing blanks, as the "s" of "10s", refuses the whole text.
    if (*text != '\0' || v < low || v > high) return false;
    *value = static_cast<int>(v);
    return true;
}

// A refused number leaves its field at the default and fills the matching `bad` line; whoever
// starts a mode has to look at that line before using the field.
ProxyEnvironment ReadProxyEnvironment() {
    ProxyEnvironment env;
    // The low bound of INT_MIN lets 0 and negative numbers through to be raised to 1. Only text
    // that is no number, or a value outside INT_MIN to 2147483, is refused.
    if (const char* v = std::getenv("KVXProxyReadTimeout")) {
        // A number below 1 gives 1; the wait is counted in milliseconds.
        if (WholeNumberIn(v, INT_MIN, kMaxReadTimeout, &env.readTimeout))
            env.readTimeout = std::max(env.readTimeout, 1);
        else
            env.badReadTimeout = std::string("KVXProxyReadTimeout : ") + v + " is no number of seconds (1 to " +
                                 std::to_string(kMaxReadTimeout) + ")";
    }
    if (const char* v = std::getenv("KVXProxyListenAddress")) {
        in_addr address{};
        // Refused on its own, because SetListenAddress takes an empty text to mean every address.
        if (!*v)
            env.badListenAddress = "KVXProxyListenAddress : is empty (give one of this machine's IPv4 addresses, as "
                                   "127.0.0.1, or 0.0.0.0 or unset it for every address)";
        else if (::inet_pton(AF_INET, v, &address) != 1)
            env.badListenAddress = std::string("KVXProxyListenAddress : ") + v +
                                   " is no IPv4 address (one of this machine's, as 127.0.0.1; unset: every address)";
    }
    // An unset variable needs the default spelled out, as AtoiLike would make 0 of the null. A
    // variable set to text without digits does give 0.
    env.threshold = AtoiLike(std::getenv("KVXProxyProcessingThreshold") ? std::getenv("KVXProxyProcessingThreshold")
                                                                         : "16384");
    // Being set is recorded apart from the text, so a variable set to nothing still counts as
    // given.
    if (const char* v = std::getenv("KVXProxyProcessingLibrary")) {
        env.hasLibrary = true;
        env.library = v;
    }
    if (const char* v = std::getenv("KVXProxyProcessingFunction")) {
        env.hasFunction = true;
        env.function = v;
    }
    if (const char* v = std::getenv("KVXProxyProcessingHosts")) {
        env.hasHosts = true;
        env.hosts = v;
    }
    env.dontKeepAlive = std::getenv("KVXProxyDontKeepAlive") != nullptr;
    // A limit written wrong would leave the end running on another value
    // than the one meant: the end does not start.
    if (const char* v = std::getenv("KVXProxySendTimeout")) {
        if (!WholeNumberIn(v, 1, INT_MAX, &env.sendTimeout))
            env.badSendTimeout = std::string("KVXProxySendTimeout : ") + v + " is no number of seconds (1 or more)";
    }
    if (const char* v = std::getenv("KVXProxyPeerShare")) {
        if (!WholeNumberIn(v, 1, 100, &env.peerShare))
            env.badPeerShare = std::string("KVXProxyPeerShare : ") + v + " is no percentage from 1 to 100";
    }
    return env;
}

}  // namespace proxy
