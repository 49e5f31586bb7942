/*
 * Checks how the proxy turns its command line, its environment variables and a mapping list into
 * settings, calling the parsing functions directly without starting the program. Most tests are
 * tables: a row holds an input and the wanted result, and a loop feeds the rows through the same
 * call, so a new case is a new row. Command lines go through ParseCommandLine, which fills a
 * ProxyOptions and returns a ParseOutcome; for a bad value the text for the user is left in the
 * problem field. Environment tests set variables for a scope and then call ReadProxyEnvironment,
 * which reports a refused value in a separate text field beside the setting.
 */
#include "ProxyOptions.h"
#include "ProxyTrace.h"
#include "RelayModes.h"
#include "TempDir.h"

#include <cstdio>
#include <gtest/gtest.h>

using namespace proxy;

namespace {

// Callers that need just the outcome leave out the options and get a throwaway object. The
// callback that opens the sniff file accepts every name, so a parse through this helper touches no
// file.
ParseOutcome Parse(const std::vector<std::string>& args, ProxyOptions* o = nullptr) {
    ProxyOptions local;
    return ParseCommandLine(args, o ? o : &local, [](const std::string&) { return true; });
}

}  // namespace

// The conversion skips leading spaces, takes one sign and stops at the first character that is no
// digit, so "12abc" gives 12 and text without a number gives 0. Values beyond int are held at its
// ends: 99999999999 becomes 2147483647.
TEST(ProxyOptions, AtoiLike) {
    const std::pair<const char*, int> cases[] = {{"42", 42},    {"  -7x", -7}, {"abc", 0},     {"", 0},
                                                 {"+5", 5},     {"12abc", 12}, {"99999999999", 2147483647},
                                                 {"-99999999999", -2147483647 - 1}};
    for (auto [text, value] : cases) EXPECT_EQ(AtoiLike(text), value) << text;
}

// Expand writes the ports out as a list, while Contains answers for one port; the rows check that
// both read the same text alike. A backward range such as 20-10 holds no port and is not an error.
TEST(ProxyOptions, PortLists) {
    struct Case {
        const char* list;
        std::vector<int> ports;
    } cases[] = {
        {"7,8,10-12", {10, 11, 12}},  // one-character items are ignored
        {"20-10", {}},
        {"6000-6001,8080", {6000, 6001, 8080}},
        {"80,,443", {80, 443}},
        {"", {}},
    };
    for (const auto& c : cases) {
        PortList list(c.list);
        std::vector<int> ports;
        // True here means that the list fitted, not that it held a port: the empty list and the
        // backward range pass as well.
        EXPECT_TRUE(list.Expand(&ports)) << c.list;
        EXPECT_EQ(ports, c.ports) << c.list;
        for (int p : c.ports) EXPECT_TRUE(list.Contains(p)) << c.list << " " << p;
    }
    // The ignored item must be ignored by Contains too, and 15 lies between the ends of 20-10
    // without belonging to it.
    EXPECT_FALSE(PortList("7,8,10-12").Contains(7));
    EXPECT_FALSE(PortList("20-10").Contains(15));
    EXPECT_FALSE(PortList("10-12").Contains(13));

    std::vector<int> ports;
    // The largest expansion is 2048 ports: 12047 - 10000 + 1 = 2048 passes, and one port more
    // makes Expand return false.
    EXPECT_TRUE(PortList("10000-12047").Expand(&ports));
    EXPECT_EQ(ports.size(), 2048u);
    EXPECT_FALSE(PortList("10000-12048").Expand(&ports));
    EXPECT_FALSE(PortList("10-2000000000").Expand(&ports));
    // The limit belongs to Expand. Contains still answers for a range far too long to be written
    // out.
    EXPECT_TRUE(PortList("10-2000000000").Contains(1999999999));
}

// The second argument is the port used when the text has no ":", so 12872 shows up for "appsrv"
// but not for "appsrv:1521".
TEST(ProxyOptions, HostPort) {
    auto a = SplitHostPort("appsrv:1521", 12872);
    EXPECT_EQ(a.host, "appsrv");
    EXPECT_EQ(a.port, 1521);
    auto b = SplitHostPort("appsrv", 12872);
    EXPECT_EQ(b.host, "appsrv");
    EXPECT_EQ(b.port, 12872);
    auto c = SplitHostPort("h:1:2", 1);  // split at the first ":"
    EXPECT_EQ(c.host, "h");
    EXPECT_EQ(c.port, 1);
}

// A -h wins even after an unknown option or a complete mode, so the rows with it give Help where
// "-bogus" alone gives BadArgument. BadArguments stands for a command line that does not add up,
// such as no mode or a missing value, and BadValue for a value that cannot be used.
TEST(ProxyOptions, CommandLineOutcomes) {
    struct Case {
        std::vector<std::string> args;
        // The two similar names are easy to mix up: "-timeout -5" is BadArguments, whereas
        // "-timeout abc" is BadValue. Port lists may have up to 1023 characters; 1020 digits plus
        // ",8080" make 1025 and are refused.
        ParseOutcome outcome;
    } cases[] = {
        {{}, ParseOutcome::BadArguments},
        {{"-h"}, ParseOutcome::Help},
        {{"-bogus", "-h"}, ParseOutcome::Help},
        {{"-test", "80", "-h"}, ParseOutcome::Help},
        {{"-bogus"}, ParseOutcome::BadArgument},
        {{"-debug", "2"}, ParseOutcome::BadArguments},             // no mode
        {{"-forward"}, ParseOutcome::BadArguments},                // missing value
        {{"-timeout", "-5", "-test", "80"}, ParseOutcome::BadArguments},
        {{"-untunnel", "80"}, ParseOutcome::BadArguments},
        {{"-proxyfor", "h:1"}, ParseOutcome::BadArguments},
        {{"-test", "80,81"}, ParseOutcome::Ok},
        {{"-test", std::string(1023, '1')}, ParseOutcome::Ok},
        {{"-test", std::string(1024, '1')}, ParseOutcome::BadArguments},  // a longer list would be cut
        {{"-untunnel", std::string(1020, '1') + ",8080", "h"}, ParseOutcome::BadArguments},
        {{"-forward", "h:1", "extra"}, ParseOutcome::BadArgument},
        // A value out of its range is refused, never cut to fit.
        {{"-timeout", "abc", "-test", "80"}, ParseOutcome::BadValue},
        {{"-timeout", "2147483648", "-test", "80"}, ParseOutcome::BadValue},
        {{"-timeout", "2147483647", "-test", "80"}, ParseOutcome::Ok},
        {{"-proxyfor", "h:1", "2147483648"}, ParseOutcome::BadValue},
        {{"-proxyfor", "h:1", "65536"}, ParseOutcome::BadValue},
        {{"-proxyfor", "h:1", "65535"}, ParseOutcome::Ok},
        {{"-proxyfor", "h:65536", "80"}, ParseOutcome::BadValue},
        {{"-forward", "h:70000"}, ParseOutcome::BadValue},
        {{"-forward", "h:65535"}, ParseOutcome::Ok},
        {{"-forwardKA", "h:2147483648"}, ParseOutcome::BadValue},
        {{"-untunnel", "80", "h:99999"}, ParseOutcome::BadValue},
        {{"-untunnelKA", "80", "h:99999"}, ParseOutcome::BadValue},
        {{"-tunnel", "h:99999", "80"}, ParseOutcome::BadValue},
        // A target the relay connects to has a host and a port from 1 to 65535.
        {{"-proxyfor", "", "80"}, ParseOutcome::BadValue},
        {{"-proxyfor", "x:y", "80"}, ParseOutcome::BadValue},
        {{"-proxyfor", "127.0.0.1:", "80"}, ParseOutcome::BadValue},
        {{"-proxyfor", "h:0", "80"}, ParseOutcome::BadValue},
        {{"-proxyfor", ":80", "80"}, ParseOutcome::BadValue},
        {{"-proxyfor", "h:65535", "80"}, ParseOutcome::Ok},
        {{"-tunnel", "", "80"}, ParseOutcome::BadValue},
        {{"-tunnel", "x:y", "80"}, ParseOutcome::BadValue},
        {{"-tunnel", ":1", "80"}, ParseOutcome::BadValue},
        {{"-tunnel", "h:1", "80", "-tunnel", "h:", "81"}, ParseOutcome::BadValue},
        {{"-tunnel", "h", "80"}, ParseOutcome::Ok},
    };
    // Arguments are cut to 20 characters for the failure message only, since some rows hold lists
    // of over a thousand characters. The parser gets them whole.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a.substr(0, 20) + " ";
        EXPECT_EQ(Parse(c.args), c.outcome) << shown;
    }
}

TEST(ProxyOptions, CommandLineValues) {
    ProxyOptions o;
    // Zero asks for the default in two places here: the listening port 0 becomes 13100 and the
    // time-out 0 becomes 3600.
    ASSERT_EQ(Parse({"-proxyfor", "h:1", "0", "-timeout", "0", "-debug", "2", "-local"}, &o), ParseOutcome::Ok);
    EXPECT_EQ(o.mode, Mode::Proxyfor);
    EXPECT_EQ(o.proxyforPort, 13100);
    EXPECT_EQ(o.proxyforTarget.host, "h");
    EXPECT_EQ(o.proxyforTarget.port, 1);
    EXPECT_EQ(o.timeout, 3600);
    EXPECT_EQ(o.debug, 2);
    EXPECT_TRUE(o.local);

    ProxyOptions t;
    // Spaces around a number are accepted. A target without ":" gets port 12872, which is separate
    // from the listening port 8080 given after it.
    ASSERT_EQ(Parse({"-timeout", " 7 ", "-proxyfor", "target", "8080"}, &t), ParseOutcome::Ok);
    EXPECT_EQ(t.timeout, 7);
    EXPECT_EQ(t.proxyforTarget.port, 12872);
    EXPECT_EQ(t.proxyforPort, 8080);

    // Several modes: the first of the mode order runs.
    ProxyOptions m;
    // Forward comes last on the command line and still wins, so the place of an option does not
    // decide the mode. The values of the modes that lose are kept too: "f" has the default port
    // 18271 of -forward, and "x" the 12872 of -untunnel.
    ASSERT_EQ(Parse({"-proxyfor", "h", "1", "-untunnel", "80-81", "x", "-tunnel", "a:1", "90", "-forward", "f"}, &m),
              ParseOutcome::Ok);
    EXPECT_EQ(m.mode, Mode::Forward);
    EXPECT_EQ(m.forwardAddress.port, 18271);
    EXPECT_EQ(m.untunnelAddress.port, 12872);
    ProxyOptions k;
    // Between the two keep-alive modes, ForwardKA comes before UntunnelKA, again against the order
    // in which they are given.
    ASSERT_EQ(Parse({"-untunnelKA", "80", "x", "-forwardKA", "y"}, &k), ParseOutcome::Ok);
    EXPECT_EQ(k.mode, Mode::ForwardKA);
    ProxyOptions u;
    // Untunnel precedes UntunnelKA. Port 5 comes from "y:5" of the -untunnel option; "x" has no
    // port and would have given 12872.
    ASSERT_EQ(Parse({"-untunnelKA", "80", "x", "-untunnel", "90", "y:5"}, &u), ParseOutcome::Ok);
    EXPECT_EQ(u.mode, Mode::Untunnel);
    EXPECT_EQ(u.untunnelAddress.port, 5);
}

// Each -tunnel adds an entry to the tunnels in the order given, so index 15 is the sixteenth, with
// host h15 and port list 6015.
TEST(ProxyOptions, SixteenTunnelsAtMost) {
    std::vector<std::string> args;
    for (int i = 0; i < 16; ++i) {
        args.push_back("-tunnel");
        args.push_back("h" + std::to_string(i));
        args.push_back(std::to_string(6000 + i));
    }
    ProxyOptions o;
    ASSERT_EQ(Parse(args, &o), ParseOutcome::Ok);
    EXPECT_EQ(o.mode, Mode::Tunnel);
    ASSERT_EQ(o.tunnels.size(), 16u);
    EXPECT_EQ(o.tunnels[15].target.host, "h15");
    EXPECT_EQ(o.tunnels[15].target.port, 12872);
    EXPECT_EQ(o.tunnels[15].ports.text(), "6015");
    // The seventeenth tunnel makes the whole command line fail instead of being dropped. This
    // parse fills a fresh options object, so the sixteen entries already in o play no part in the
    // refusal.
    args.insert(args.end(), {"-tunnel", "h16", "6016"});
    EXPECT_EQ(Parse(args), ParseOutcome::BadArguments);
}

TEST(ProxyOptions, SniffIsOpenedWhenRead) {
    std::vector<std::string> opened;
    ProxyOptions o;
    // Records the names it is asked to open, so the test can tell both whether and in what order
    // the parser called it.
    auto open = [&](const std::string& p) {
        opened.push_back(p);
        return p != "bad";
    };
    EXPECT_EQ(ParseCommandLine({"-sniff", "cap", "-test", "80"}, &o, open), ParseOutcome::Ok);
    // The unknown option after the failed file is not reported: parsing ends at the sniff option.
    // Were files opened after the whole line was read, the outcome would be BadArgument.
    EXPECT_EQ(ParseCommandLine({"-sniff", "bad", "-bogus"}, &o, open), ParseOutcome::SniffFailed);
    EXPECT_EQ(opened, (std::vector<std::string>{"cap", "bad"}));
}

TEST(ProxyOptions, EnvironmentDefaultsAndFloors) {
    using testing_support::ScopedEnv;
    {
        // A null value stands for an unset variable. Unsetting them keeps the shell that runs the
        // tests from changing the defaults checked below.
        ScopedEnv a("KVXProxyReadTimeout", nullptr), b("KVXProxyProcessingThreshold", nullptr),
            c("KVXProxyDontKeepAlive", nullptr), d("KVXProxyProcessingLibrary", nullptr),
            e("KVXProxySendTimeout", nullptr);
        ProxyEnvironment env = ReadProxyEnvironment();
        EXPECT_EQ(env.readTimeout, 1);
        EXPECT_EQ(env.threshold, 16384);
        EXPECT_FALSE(env.dontKeepAlive);
        EXPECT_FALSE(env.hasLibrary);
        EXPECT_EQ(env.sendTimeout, 30);
    }
    {
        // A read time-out of 0 is raised to 1, while the threshold of 100 is taken as it is
        // although it lies well below the default 16384.
        ScopedEnv a("KVXProxyReadTimeout", "0"), b("KVXProxyProcessingThreshold", "100"),
            c("KVXProxyDontKeepAlive", ""), d("KVXProxyProcessingLibrary", "libx"), e("KVXProxySendTimeout", "2");
        ProxyEnvironment env = ReadProxyEnvironment();
        EXPECT_EQ(env.readTimeout, 1);
        EXPECT_EQ(env.threshold, 100);
        EXPECT_TRUE(env.dontKeepAlive);  // any value, even empty
        EXPECT_EQ(env.library, "libx");
        EXPECT_EQ(env.sendTimeout, 2);
    }
}

// The whole text has to be a number, unlike with AtoiLike: "30s" and "5.5" are refused and do not
// become 30 and 5. Spaces around the number and a leading plus are allowed.
TEST(ProxyOptions, LimitSettingsTakeWholeNumbersInTheirRangeOnly) {
    using testing_support::ScopedEnv;
    // One flag covers both variables, so a row must pair two good values or two bad ones. Rows
    // that are not taken need both strings set, because the expected messages are built from them
    // and a null pointer cannot be appended.
    struct Case {
        const char* sendTimeout;
        const char* peerShare;
        int wantSend, wantShare;  // when taken
        bool taken;
    } cases[] = {
        {nullptr, nullptr, 30, 50, true},
        {"1", "1", 1, 1, true},
        {" 45 ", "+100", 45, 100, true},
        {"2147483647", "50", 2147483647, 50, true},
        {"-1", "abc", 0, 0, false},
        {"0", "0", 0, 0, false},
        {"30s", "101", 0, 0, false},
        {"", " ", 0, 0, false},
        {"2147483648", "5.5", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sendTimeout ? c.sendTimeout : "unset") + " / " + (c.peerShare ? c.peerShare : "unset"));
        ScopedEnv a("KVXProxySendTimeout", c.sendTimeout), b("KVXProxyPeerShare", c.peerShare);
        const ProxyEnvironment env = ReadProxyEnvironment();
        // For refused values just the message is checked; the zeros in those rows are fillers and
        // say nothing about what the settings hold.
        if (c.taken) {
            EXPECT_EQ(env.badSendTimeout, "");
            EXPECT_EQ(env.badPeerShare, "");
            EXPECT_EQ(env.sendTimeout, c.wantSend);
            EXPECT_EQ(env.peerShare, c.wantShare);
        } else {
            // Each names its variable and the value as it was given.
            EXPECT_EQ(env.badSendTimeout, std::string("KVXProxySendTimeout : ") + c.sendTimeout +
                                              " is no number of seconds (1 or more)");
            EXPECT_EQ(env.badPeerShare, std::string("KVXProxyPeerShare : ") + c.peerShare + " is no percentage from 1 to 100");
        }
    }
}

// A value given wrong names the option, the value and what it takes.
TEST(ProxyOptions, BadValuesAreNamed) {
    // The message names the single item at fault, not the whole list: of "80,65530-65540" it
    // quotes 65530-65540. The range 0-3 fails through its lower end, as port 0 cannot be listened
    // on by number.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-timeout", "abc", "-test", "80"}, "-timeout : abc is no number of seconds (0 to 2147483647; 0 gives 3600)"},
        {{"-proxyfor", "h:1", "2147483648"}, "-proxyfor : 2147483648 is no port number (1 to 65535; 0 gives 13100)"},
        {{"-forward", "h:70000"}, "-forward : h:70000 has no port number from 0 to 65535 after its ':'"},
        {{"-proxyfor", "", "80"},
         "-proxyfor : '' is no target: give host:port, a host and a port number from 1 to 65535 (without ':' the port "
         "is 12872)"},
        {{"-tunnel", "127.0.0.1:", "80"},
         "-tunnel : '127.0.0.1:' is no target: give host:port, a host and a port number from 1 to 65535 (without ':' "
         "the port is 12872)"},
        // Every port of a tunnel is listened on.
        {{"-tunnel", "h:1", "70000"}, "-tunnel : 70000 is no port number (1 to 65535)"},
        {{"-tunnel", "h:1", "80,65530-65540"}, "-tunnel : 65530-65540 is no port number (1 to 65535)"},
        {{"-tunnel", "h:1", "80", "-tunnel", "h:2", "0-3"}, "-tunnel : 0-3 is no port number (1 to 65535)"},
        {{"-debug", "2147483648", "-test", "80"}, "-debug : 2147483648 is no trace level (0 to 2147483647)"},
        {{"-test", "80", "-debug", "2x"}, "-debug : 2x is no trace level (0 to 2147483647)"},
    };
    for (const auto& [args, problem] : cases) {
        // Fresh options for every row, so a problem text left by the row before cannot make this
        // one pass.
        ProxyOptions o;
        EXPECT_EQ(Parse(args, &o), ParseOutcome::BadValue) << problem;
        EXPECT_EQ(o.problem, problem);
    }
}

TEST(ProxyOptions, ReadTimeoutAndListenAddressTakeWhatTheyCanUseOnly) {
    using testing_support::ScopedEnv;
    // The two variables have a flag each, as one may be refused while the other is taken. The
    // highest read time-out is 2147483 seconds, which is 2147483000 milliseconds and fits an int
    // of up to 2147483647; one second more gives 2147484000 and does not.
    struct Case {
        const char* readTimeout;
        const char* listen;
        int wantRead;  // when taken
        bool readTaken, listenTaken;
    } cases[] = {
        {nullptr, nullptr, 1, true, true},
        {"0", "127.0.0.1", 1, true, true},       // below 1 gives 1
        {"-3", "", 1, true, false},              // set but empty is no address (unset is every address)
        {" 45 ", "0.0.0.0", 45, true, true},
        {"2147483", "10.1.2.3", 2147483, true, true},
        {"2147484", "999.9.9.9", 1, false, false},  // its milliseconds would not fit
        {"abc", "::1", 1, false, false},
        {"5s", "localhost", 1, false, false},
        {"", "127.0.0.1 ", 1, false, false},
        {"99999999999", "127.1", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.readTimeout ? c.readTimeout : "unset") + " / " + (c.listen ? c.listen : "unset"));
        ScopedEnv a("KVXProxyReadTimeout", c.readTimeout), b("KVXProxyListenAddress", c.listen);
        const ProxyEnvironment env = ReadProxyEnvironment();
        // Checked for refused values too: the setting then stays at 1, and the message alone tells
        // that the text was not used.
        EXPECT_EQ(env.readTimeout, c.wantRead);
        EXPECT_EQ(env.badReadTimeout.empty(), c.readTaken) << env.badReadTimeout;
        if (!c.readTaken) {
            EXPECT_EQ(env.badReadTimeout,
                      std::string("KVXProxyReadTimeout : ") + c.readTimeout + " is no number of seconds (1 to 2147483)");
        }
        EXPECT_EQ(env.badListenAddress.empty(), c.listenTaken) << env.badListenAddress;
        // An empty address gets a message of its own, since quoting an empty value would show
        // nothing. Reading the first character is fine here, because the row with a null address
        // is marked as taken.
        if (!c.listenTaken && !*c.listen) {
            EXPECT_EQ(env.badListenAddress, "KVXProxyListenAddress : is empty (give one of this machine's IPv4 "
                                            "addresses, as 127.0.0.1, or 0.0.0.0 or unset it for every address)");
        } else if (!c.listenTaken) {
            EXPECT_EQ(env.badListenAddress, std::string("KVXProxyListenAddress : ") + c.listen +
                                                " is no IPv4 address (one of this machine's, as 127.0.0.1; unset: "
                                                "every address)");
        }
    }
}

TEST(ProxyOptions, MappingList) {
    testing_support::TempDir dir;
    // Refused items are reported through the trace, so the trace is sent to a file that can be
    // searched afterwards.
    FILE* out = std::fopen(dir.file("trace").c_str(), "w+");
    SetTraceOutput(out);
    SetTraceLevel(2);
    // The long prefix has 256 characters and is refused, as is "bogus", which has no "=". Neither
    // uses up one of the places counted below.
    std::string list = "db=dbserver,bogus,web=front=1," + std::string(256, 'p') + "=h";
    for (int i = 0; i < 260; ++i) list += ",m" + std::to_string(i) + "=x";
    auto entries = ParseMapping(list);
    // The trace must let go of the file before it is closed; otherwise a later trace line would
    // write to a closed stream.
    SetTraceOutput(nullptr);
    SetTraceLevel(0);
    std::fclose(out);
    // The list stops at 256 entries: db and web take two, m0 to m253 the other 254. That puts m253
    // at index 255 and makes m254 the first one left over.
    ASSERT_EQ(entries.size(), 256u);
    EXPECT_EQ(entries[0].prefix, "db");
    EXPECT_EQ(entries[0].host, "dbserver");
    EXPECT_EQ(entries[1].prefix, "web");
    EXPECT_EQ(entries[1].host, "front=1");  // split at the first "="
    EXPECT_EQ(entries[255].prefix, "m253");
    std::string trace = testing_support::read_file(dir.file("trace"));
    EXPECT_NE(trace.find("     Invalid mapping bogus\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("     Invalid mapping " + std::string(256, 'p') + "=h\n"), std::string::npos);
    // An item beyond the limit is traced with the same words as a malformed one, though "m254=x"
    // is well formed.
    EXPECT_NE(trace.find("     Invalid mapping m254=x\n"), std::string::npos);
    // The name looked up has to start with the prefix of an entry, so "db01" finds "db". The
    // shorter "d" does not, and the result is then null.
    ASSERT_NE(FindMapping(entries, "db01"), nullptr);
    EXPECT_EQ(*FindMapping(entries, "db01"), "dbserver");
    EXPECT_EQ(FindMapping(entries, "d"), nullptr);
}
