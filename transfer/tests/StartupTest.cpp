// Start-up pieces on their own: options, environment, the port search, the
// access file and the loop's times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

#include "QRNTMAccess.h"
#include "QRNTMConnection.h"
#include "QRNTMOutput.h"
#include "QRNTMSettings.h"
#include "TempDir.h"

using namespace qrntm;
using testing_support::TempDir;

namespace {

// Captures the manager's output channels in two files for one test.
class Captured {
public:
    // Both files are emptied on opening, and the manager's output goes to them from here until the
    // destructor runs. Only one Captured may be alive at a time: the end of an inner one would
    // send output back to descriptors 1 and 2 while the outer one still expected it.
    Captured() {
        out_ = ::open(dir_.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        err_ = ::open(dir_.file("err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        set_output_descriptors(out_, err_);
    }
    ~Captured() {
        // The standard descriptors go back in place before the files are closed, so later output
        // never goes to a closed descriptor. The debug and verbose switches are cleared too,
        // because they outlast a single test and one that ran with -verb would otherwise affect
        // the next.
        set_output_descriptors(1, 2);
        set_debug_trace(false);
        set_verbose(false);
        ::close(out_);
        ::close(err_);
    }
    // Reads the file by path rather than through out_, so the write position stays where it is.
    // Each call returns all the text since construction, not just what is new.
    std::string out() const { return testing_support::read_file(dir_.file("out")); }
    std::string err() const { return testing_support::read_file(dir_.file("err")); }

private:
    TempDir dir_;
    int out_ = -1, err_ = -1;
};

// Puts a program name at index 0, where main's argv has it, so the caller lists only the options.
// The vector is taken by value, which leaves the table rows untouched. No null pointer follows the
// last entry, so parse_options has to stop by the count.
OptionsResult parse(std::vector<const char*> args, Settings& s) {
    args.insert(args.begin(), "QRNTransferMngr");
    return parse_options(static_cast<int>(args.size()), args.data(), s);
}

}  // namespace

TEST(TransferStartup, Options) {
    // A missing value brings up the usage text, but a bad port number gives only its error line.
    // The position of -h matters: alone it asks for help, after -verb it is an unknown option.
    const struct {
        std::vector<const char*> args;
        OptionsResult result;
        const char* text;  // in the output
        bool usage;
    } cases[] = {
        {{"-h"}, OptionsResult::help, "Usage: QRNTransferMngr [-port port_number]", true},
        {{"-help"}, OptionsResult::help, "", true},
        {{"-?"}, OptionsResult::help, "", true},
        {{"-verb", "-h"}, OptionsResult::fail, "#ERR# Unknown option: -h\n", true},
        {{"-port"}, OptionsResult::fail, "#ERR# Missing port number\nUsage: ", true},
        {{"-port", "70000"}, OptionsResult::fail, "#ERR# Invalid port number: 70000\n", false},
        {{"-port", "0"}, OptionsResult::fail, "#ERR# Invalid port number: 0\n", false},
        {{"-port", "12ab"}, OptionsResult::fail, "#ERR# Invalid port number: 12ab\n", false},
        {{"-tmp"}, OptionsResult::fail, "#ERR# Missing path to the temporary directory\n", true},
        {{"-cmdfile"}, OptionsResult::fail, "#ERR# Missing path to the authorized command file.\n", true},
        {{"-ctrlfile"}, OptionsResult::fail, "#ERR# Missing path to the authorized framework/tree file.\n", true},
        {{"-eventmanager"}, OptionsResult::fail, "#ERR# Missing path to the external event manager.\n", true},
        // An empty path is refused, naming the option.
        {{"-tmp", ""}, OptionsResult::fail, "#ERR# The option -tmp needs a path, not the empty text\n", true},
        {{"-cmdfile", ""}, OptionsResult::fail, "#ERR# The option -cmdfile needs a path, not the empty text\n", true},
        {{"-ctrlfile", ""}, OptionsResult::fail, "#ERR# The option -ctrlfile needs a path, not the empty text\n", true},
        {{"-eventmanager", ""}, OptionsResult::fail,
         "#ERR# The option -eventmanager needs a path, not the empty text\n", true},
        {{"-bogus"}, OptionsResult::fail, "#ERR# Unknown option: -bogus\n", true},
        {{"-port", "4000", "-verb", "-ksh", "-tmp", "/t"}, OptionsResult::run, "", false},
    };
    for (const auto& c : cases) {
        // Output and settings are fresh for each row, so neither text nor values left by one row
        // can make the next one pass.
        Captured cap;
        Settings s;
        EXPECT_EQ(parse(c.args, s), c.result) << c.text;
        const std::string out = cap.out();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // Both sides are truth values, so the row fails when the usage text is missing and also
        // when it appears uninvited.
        EXPECT_EQ(out.find("Usage: ") != std::string::npos, c.usage) << c.text;
    }
    Captured cap;
    Settings s;
    ASSERT_EQ(parse({"-port", "4000", "-verb", "-ksh", "-tmp", "/t", "-cmdfile", "c", "-ctrlfile", "d",
                     "-eventmanager", "e"},
                    s),
              OptionsResult::run);
    EXPECT_EQ(s.port, 4000);
    EXPECT_TRUE(s.verbose && s.ksh);
    EXPECT_EQ(s.tmp_dir, "/t");
    EXPECT_EQ(s.cmdfile, "c");
    EXPECT_EQ(s.ctrlfile, "d");
    EXPECT_EQ(s.eventmanager, "e");

    // Values past their limits are refused, never cut.
    const std::string long_tmp(128, 't'), long_file(1024, 'f');
    // The lengths are 128 and 1024 characters. The second is one past the 1023 that the message
    // names, so it checks the first refused length. Both strings are named locals, which keeps
    // their c_str() pointers valid during the calls.
    EXPECT_EQ(parse({"-tmp", long_tmp.c_str()}, s), OptionsResult::fail);
    EXPECT_EQ(parse({"-cmdfile", long_file.c_str()}, s), OptionsResult::fail);
    EXPECT_NE(cap.out().find("longer than 1023 characters"), std::string::npos);
}

TEST(TransferStartup, UsageLines) {
    Captured cap;
    print_usage("tm");
    const std::string out = cap.out();
    // Takes the first line with its newline. With no newline at all, npos + 1 wraps to 0, the
    // substring is empty and the comparison fails as it should.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "Usage: tm [-port port_number] [-verb] [-tmp directory] [-cmdfile filename] [-ctrlfile filename] "
              "[-eventmanager program_path].\n");
    EXPECT_NE(out.find("       -eventmanager: path to a program that will be called by tm each time it will received a "
                       "message\n                      corresponding to the beginning or the completion of a client "
                       "program.\n"),
              std::string::npos);
    // The nine lines above come first as they are; every option the manager
    // accepts has a line of its own after them or among them.
    const size_t ninth = [&] {
        size_t at = 0;
        // Each pass moves to the character after the next newline, so nine passes end just past
        // the ninth line. If the text had fewer lines, find would give npos, the + 1 would wrap to
        // 0 and counting would restart at the top; the comparison with the expected ninth line is
        // there to notice that.
        for (int i = 0; i < 9; ++i) at = out.find('\n', at) + 1;
        return at;
    }();
    const std::string last = "                      corresponding to the beginning or the completion of a client "
                             "program.\n";
    // The sizes are unsigned, so a short text would make the subtraction below wrap to a huge
    // offset. ASSERT leaves the test before that.
    ASSERT_GE(ninth, last.size());
    EXPECT_EQ(out.substr(ninth - last.size(), last.size()), last);
    // The search text starts with a newline and seven spaces, so an option counts only when it
    // opens a line of its own; its mention in the first usage line is not enough.
    for (const char* option : {"-port:", "-verb:", "-ksh:", "-tmp:", "-cmdfile:", "-ctrlfile:", "-eventmanager:",
                               "-h, -help, -?:"})
        EXPECT_NE(out.find(std::string("\n       ") + option + " "), std::string::npos) << option;
    EXPECT_NE(out.find("-ksh: to look for the UNIX form of the workspace-change script"), std::string::npos) << out;
}

TEST(TransferStartup, Environment) {
    TempDir dir;
    const std::string user = dir.str() + "/User", tmp = dir.str() + "/tmp";
    // A good start needs this script in the admin folder under QRN_USER_PATH and an existing
    // temporary directory. The failing rows below point the variables at places that lack them.
    dir.write("User/admin/qrn_transfer_ch_ws.sh", "#!/bin/sh\n");
    std::filesystem::create_directories(tmp);
    using Env = std::map<std::string, std::string>;
    const Env good = {{"QRN_PATH", "/prod"}, {"QRN_USER_PATH", user}, {"QRN_TMP", tmp}};
    // Builds a row's environment from a copy, so the base set stays unchanged. An empty optional
    // removes the variable while a string sets it, which lets the rows tell an unset variable from
    // one set to nothing.
    auto with = [&](Env e, const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [k, v] : changes) {
            if (v)
                e[k] = *v;
            else
                e.erase(k);
        }
        return e;
    };
    // Ends with a colon and a space, so a row only has to append the refused value and the
    // newline.
    const std::string kBadListen =
        "#ERR# QRN_TM_LISTEN_ADDRESS must be an IPv4 address of this machine (as 127.0.0.1), or unset for every "
        "address: ";
    // Status 0 lets the start go on and 5 refuses it. QRN_DEBUG_PATH can take the place of a
    // missing QRN_PATH. Without QRN_TMP the default directory is built from SYSTEMDRIVE, so D:
    // gives D:\TEMP, which does not exist here.
    const struct {
        Env env;
        std::string eventmanager;
        int status;
        std::string err;
    } cases[] = {
        {good, "", 0, ""},
        {with(good, {{"QRN_PATH", std::nullopt}}), "", 5,
         "#ERR# Variable QRN_PATH must be set. Did you run the SCM profile?\n"},
        {with(good, {{"QRN_PATH", std::nullopt}, {"QRN_DEBUG_PATH", "/dbg"}}), "", 0, ""},
        {with(good, {{"QRN_USER_PATH", std::nullopt}}), "", 5,
         "#ERR# Variable QRN_USER_PATH must be set. Did you run the SCM profile?\n"},
        {with(good, {{"QRN_USER_PATH", dir.str()}}), "", 5,
         ("#ERR# Command " + dir.str() + "/admin/qrn_transfer_ch_ws is not found. Is QRN_PATH correctly set?\n")},
        {with(good, {{"QRN_TMP", dir.str() + "/none"}}), "", 5,
         ("#ERR# No temporary directory is defined and the default one (" + dir.str() + "/none) does not exist.\n")},
        {with(good, {{"QRN_TMP", std::nullopt}, {"SYSTEMDRIVE", "D:"}}), "", 5,
         "#ERR# No temporary directory is defined and the default one (D:\\TEMP) does not exist.\n"},
        {good, "/nonexistent/em", 5, "#ERR# Could not stat external event manager using the given path: /nonexistent/em.\n"},
        {good, user + "/admin/qrn_transfer_ch_ws.sh", 0, ""},
        {with(good, {{"QRN_TM_LISTEN_ADDRESS", "127.0.0.1"}}), "", 0, ""},
        {with(good, {{"QRN_TM_LISTEN_ADDRESS", "0.0.0.0"}}), "", 0, ""},
        // Set but empty is not unset: refused, saying how to ask for every address.
        {with(good, {{"QRN_TM_LISTEN_ADDRESS", ""}}), "", 5,
         "#ERR# QRN_TM_LISTEN_ADDRESS is empty: set it to an IPv4 address of this machine (as 127.0.0.1), or to "
         "0.0.0.0 or unset it for every address\n"},
        // A listening address that is none stops the start, naming the variable.
        {with(good, {{"QRN_TM_LISTEN_ADDRESS", "999.1.1.1"}}), "", 5, kBadListen + "999.1.1.1\n"},
        {with(good, {{"QRN_TM_LISTEN_ADDRESS", "localhost"}}), "", 5, kBadListen + "localhost\n"},
        {with(good, {{"QRN_TM_LISTEN_ADDRESS", "::1"}}), "", 5, kBadListen + "::1\n"},
    };
    for (const auto& c : cases) {
        Captured cap;
        Settings s;
        // The event manager is a command-line setting, not a variable, so it has to be in place
        // before load_environment checks its path.
        s.eventmanager = c.eventmanager;
        // Behaves like getenv, with null for an absent name, but reads only the row's map, so the
        // lookups do not depend on the machine's own variables. The returned pointer belongs to
        // the map, which must not change while load_environment runs.
        auto get = [&](const char* n) -> const char* {
            auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(load_environment(s, get, 77), c.status) << c.err;
        // The whole error text must match, not just a part, so an extra message fails the row as
        // well.
        EXPECT_EQ(cap.err(), c.err);
    }
    // The settings of a good start: folders as given and normalised.
    Captured cap;
    Settings s;
    auto get = [&](const char* n) -> const char* {
        auto it = good.find(n);
        return it == good.end() ? nullptr : it->second.c_str();
    };
    ASSERT_EQ(load_environment(s, get, 77), 0);
    // The process number given as the third argument is kept as text.
    EXPECT_EQ(s.pid_text, "77");
    EXPECT_EQ(s.tmp_dir, tmp);
    EXPECT_EQ(s.tmp_dir_norm, tmp);
    EXPECT_EQ(s.user_path, user);
    EXPECT_EQ(s.admin_dir, user + "/admin");
    EXPECT_EQ(s.admin_dir_norm, user + "/admin");
    EXPECT_FALSE(s.debug);
    // Separators become "/"; the case stays, since it tells folders apart here.
    EXPECT_EQ(normalise_path("d:\\Temp\\x"), "d:/Temp/x");
    EXPECT_EQ(normalise_path("/tmp/Mixed/case"), "/tmp/Mixed/case");
}

TEST(TransferStartup, PortSearch) {
    const std::vector<int> order = port_search_order();
    // Ports 1025 to 4999 make 3975 entries, and 1024, tried last, brings the total to 3976.
    ASSERT_EQ(order.size(), 3976u);
    EXPECT_EQ(order.front(), 1025);
    EXPECT_EQ(order[order.size() - 2], 4999);
    EXPECT_EQ(order.back(), 1024);
    Captured cap;
    // Port 0 asks for a search and any other value names the one port to try. A bound of -1 means
    // no port was obtained. With only 4999 and 1024 free, the search succeeds on attempt 4999 -
    // 1025 + 1 = 3975; with only 1024 free it needs one more.
    const struct {
        const char* what;
        int port;
        std::set<int> free;
        int bound;
        int attempts;
    } cases[] = {
        {"1025 to 4998 taken", 0, {4999, 1024}, 4999, 3975},
        {"1025 to 4999 taken", 0, {1024}, 1024, 3976},
        {"every port taken", 0, {}, -1, 3976},
        {"first free", 0, {1025, 1026}, 1025, 1},
        {"given port free", 4000, {4000}, 4000, 1},
        {"given port taken", 4000, {4001}, -1, 1},
    };
    for (const auto& c : cases) {
        int attempts = 0;
        // The lambda stands in for the real bind and just looks the port up in the row's set, so
        // no socket is opened and the result does not depend on what the machine has in use. A
        // given port has no fallback: 4000 fails after one attempt although 4001 is free.
        EXPECT_EQ(bind_port(c.port, [&](int p) { return c.free.count(p) > 0; }, &attempts), c.bound) << c.what;
        EXPECT_EQ(attempts, c.attempts) << c.what;
    }
    EXPECT_NE(cap.out().find("#ERR# The port 4000 is already used by another process.\n"), std::string::npos);
}

TEST(TransferStartup, AccessFile) {
    std::string error;
    // One text covers the layout rules: comment lines, leading spaces, a comment after the values,
    // an empty line and a Windows line end. The root path contains a space and must stay a single
    // path.
    auto rules = parse_access_rules("# peers\n"
                                    "peer 127.0.0.2\n"
                                    "  peer 10.1.0.0/16 S1 S2   # two sites\n"
                                    "\n"
                                    "root /data/transfer area\n"
                                    "peer 192.168.1.7/32\r\n",
                                    "acc.txt", error);
    ASSERT_TRUE(rules) << error;
    ASSERT_EQ(rules->peers.size(), 3u);
    EXPECT_EQ(rules->peers[1].sites, (std::vector<std::string>{"S1", "S2"}));
    EXPECT_EQ(rules->peers[1].line, 3);
    EXPECT_EQ(rules->roots, std::vector<std::string>{"/data/transfer area"});
    const struct {
        const char* ip;
        bool allowed;
    } peers[] = {{"127.0.0.1", true},  {"127.0.0.2", true},    {"127.0.0.3", false}, {"10.1.200.3", true},
                 {"10.2.0.1", false},  {"192.168.1.7", true},  {"192.168.1.8", false}};
    for (const auto& p : peers) EXPECT_EQ(rules->allows(*parse_ipv4(p.ip)), p.allowed) << p.ip;
    // The address falls in the /16 rule, so the peer found must carry that rule's two sites and
    // not the comment text after them.
    EXPECT_EQ(rules->find_peer(*parse_ipv4("10.1.0.9"))->sites.size(), 2u);

    // A UTF-8 byte-order mark before line 1 (as Windows editors save) is no text of it.
    auto marked = parse_access_rules("\xEF\xBB\xBF" "peer 127.0.0.2\n", "acc.txt", error);
    ASSERT_TRUE(marked) << error;
    ASSERT_EQ(marked->peers.size(), 1u);
    EXPECT_EQ(marked->peers[0].line, 1);

    AccessRules none;
    EXPECT_TRUE(none.allows(LOOPBACK_IPV4));
    EXPECT_FALSE(none.allows(*parse_ipv4("127.0.0.2")));

    const struct {
        const char* text;
        const char* fault;
    } bad[] = {
        {"peer\n", "acc.txt at line 1: peer without an address"},
        {"peer 127.0.0.2\npeer 300.1.1.1\n", "acc.txt at line 2: invalid IPv4 address \"300.1.1.1\""},
        {"peer 10.0.0.0/33\n", "invalid network length \"33\""},
        {"peer 10.0.0.0/\n", "invalid network length \"\""},
        {"allow 10.0.0.1\n", "unknown keyword \"allow\""},
        {"root\n", "root without a folder"},
        {"root relative/dir\n", "is not absolute"},
    };
    for (const auto& b : bad) {
        // Cleared so that a message left by the previous row cannot satisfy the search below.
        error.clear();
        EXPECT_FALSE(parse_access_rules(b.text, "acc.txt", error)) << b.text;
        EXPECT_NE(error.find(b.fault), std::string::npos) << error;
    }
}

TEST(TransferStartup, LoopTimes) {
    // Null means no value was given, which yields the default times.
    LoopTimes d = loop_times_for(nullptr);
    EXPECT_EQ(d.wait_ms, 5000);
    EXPECT_EQ(d.read_ms, 30000);
    EXPECT_EQ(d.worker_ms, 300000);
    // The other times follow the wait: reading gets 6 times as long and a worker 60 times, so 100
    // gives 600 and 6000. The defaults keep the same ratio, with 5000, 30000 and 300000.
    LoopTimes t = loop_times_for("100");
    EXPECT_EQ(t.wait_ms, 100);
    EXPECT_EQ(t.read_ms, 600);
    EXPECT_EQ(t.worker_ms, 6000);
    // A negative number or text that is no number falls back to the default wait instead of
    // stopping the start or giving a negative time.
    EXPECT_EQ(loop_times_for("-5").wait_ms, 5000);
    EXPECT_EQ(loop_times_for("x").wait_ms, 5000);
}
