// The launcher daemon and the control requests end to end: RolloutClient
// -noinstall on a port of 127.0.0.1, launch requests from the stand-in
// server's `send`, control requests from RolloutClient -host, and an
// installation tree whose RolloutClient is the real client or a stub that
// records its argv, user, folder and environment.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Eventually.h"
#include "HostilePeers.h"
#include "RolloutTestSupport.h"
#include "TestTime.h"

namespace {

using namespace rollout_test;
using testing_support::ChildProcess;
using testing_support::EnvChanges;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// A PAM stack over pam_matrix whose failed logons wait out a 20 s delay; the
// users and passwords go into the passdb file it names, which it returns.
std::string write_slow_failing_pam(const TempDir& dir) {
    const std::string passdb = dir.file("passdb");
    dir.write("pam.d/rolloutclient", "auth optional pam_faildelay.so delay=20000000\nauth required " PAM_MATRIX_MODULE
                                     " passdb=" + passdb + "\naccount required " PAM_MATRIX_MODULE " passdb=" +
                                         passdb + "\n");
    return passdb;
}

}  // namespace

const std::string kVersion = "RolloutClient V1.5.0 May 26, 2005 (Windows)";
const std::string kVersionLine = "->" + kVersion;

std::string own_login() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

// The stub client: records, then acts as its "-behave" argument says:
// "exitN" ends with N, "ignoreterm" ignores SIGTERM, anything else waits for
// the file "release" in the log folder and ends with 0.
constexpr const char* kStub = R"SH(#!/bin/sh
behave=wait
prev=
for a in "$@"; do [ "$prev" = "-behave" ] && behave=$a; prev=$a; done
[ "$behave" = ignoreterm ] && trap '' TERM
echo "argv $*"
echo "uid $(id -u)"
echo "cwd $(pwd)"
env | LC_ALL=C sort | sed 's/^/env /'
case $behave in
  exit*) exit ${behave#exit} ;;
esac
while [ ! -e "$ROLLOUTMANAGER_TMP/release" ]; do sleep 0.02; done
exit 0
)SH";

// A searchable installation tree (mode 0755) with the stub or the real client.
std::string make_tree(const TempDir& dir, bool real = false) {
    const std::string tree = dir.file("tree");
    std::filesystem::create_directories(tree + "/code/bin");
    std::filesystem::create_directories(tree + "/code/command");
    if (real) {
        std::filesystem::copy_file(ROLLOUT_CLIENT_PROGRAM, tree + "/code/bin/RolloutClient");
    } else {
        std::ofstream(tree + "/code/bin/RolloutClient") << kStub;
    }
    std::filesystem::copy_file(std::string(ROLLOUT_INSTALL_TREE) + "/code/command/RolloutClient.sh",
                               tree + "/code/command/RolloutClient.sh");
    ::chmod((tree + "/code/bin/RolloutClient").c_str(), 0755);
    ::chmod((tree + "/code/command/RolloutClient.sh").c_str(), 0755);
    for (const std::string& d : {dir.str(), tree, tree + "/code", tree + "/code/bin", tree + "/code/command"})
        ::chmod(d.c_str(), 0755);
    return tree;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The log files of the launched clients in a folder.
std::vector<std::string> client_logs(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 18 && name.substr(name.size() - 18) == "-RolloutClient.log") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The log file of launch number n.
std::string log_of(const std::string& folder, int n) {
    const std::string tail = "-" + std::to_string(n) + "-RolloutClient.log";
    for (const auto& l : client_logs(folder))
        if (l.size() > tail.size() && l.substr(l.size() - tail.size()) == tail) return l;
    return {};
}

// Zombie children of a process.
int zombies_of(pid_t parent) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state == "Z") ++count;
    }
    ::closedir(proc);
    return count;
}

class DaemonTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string logs = dir.file("logs");
    int port = free_port("127.0.0.1");
    std::string me = own_login();
    std::optional<ChildProcess> daemon;

    void SetUp() override {
        std::filesystem::create_directories(logs);
        ::chmod(logs.c_str(), 0777);
        const std::string conf = dir.write("none.conf", "# nothing set\n");
        ::chmod(conf.c_str(), 0600);
    }

    EnvChanges daemon_env(const std::string& tree, const EnvChanges& extra) {
        EnvChanges env{{"ROLLOUTMANAGER_PATH", tree},
                       {"ROLLOUT_TEST_TIME_SCALE", "100"},
                       {"ROLLOUT_TEST_OWN_HOST", "myhost,127.0.0.1"},
                       {"ROLLOUTCLIENT_CONFIG", dir.file("none.conf")}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Starts the console daemon; true once it listens.
    bool start_daemon(const std::string& tree, std::vector<std::string> extra = {"-nocheck"},
                      const EnvChanges& env = {}) {
        std::vector<std::string> args{"-noinstall", "-port", std::to_string(port), "-logdirectory", logs};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon.emplace(ROLLOUT_CLIENT_PROGRAM, args, daemon_env(tree, env));
        return daemon->wait_for("Daemon (myhost," + std::to_string(port) + ")", 60s);
    }

    // RolloutClient -host 127.0.0.1 -port P ARGS: exit code and lines.
    std::pair<int, std::vector<std::string>> control(std::vector<std::string> args, const EnvChanges& env = {}) {
        std::vector<std::string> all{"-host", "127.0.0.1", "-port", std::to_string(port)};
        all.insert(all.end(), args.begin(), args.end());
        EnvChanges e{{"ROLLOUTCLIENT_CONFIG", dir.file("none.conf")}};
        e.insert(e.end(), env.begin(), env.end());
        auto r = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM, all, e, 120s);
        return {r.status, lines_of(r.out)};
    }

    // `host`: the address the request goes to ("::ffff:127.0.0.1": from an
    // IPv6 socket holding IPv4-mapped addresses).
    std::vector<std::string> send(const std::vector<std::string>& fields, bool as_nobody = false,
                                  const std::string& host = "127.0.0.1") {
        return send_fields(port, fields, as_nobody, host).value_or(std::vector<std::string>{"(no answer)"});
    }

    std::vector<std::string> launch(const std::string& arguments, const std::string& login = {},
                                    const std::string& password = "x") {
        return send({"RolloutServer V1.9", login.empty() ? me : login, password, arguments, "NOWINDOW"});
    }

    void release() { std::ofstream(logs + "/release") << "go"; }
};

const std::vector<std::string> kStarting{"Starting " + kVersion};

// An -info answer that cannot be written (a full disk, a closed descriptor)
// ends with exit code 1 and the cause, not with 0.
TEST_F(DaemonTest, AnInfoThatCannotBeWrittenFails) {
    const std::string tree = make_tree(dir, true);
    ASSERT_TRUE(start_daemon(tree));
    ASSERT_EQ(control({"-info", "-userpassword", "x"}).first, 0);
    for (const auto& output : testing_support::kUnwritableOutputs) {
        auto r = testing_support::run_program_unwritable(
            output, ROLLOUT_CLIENT_PROGRAM,
            {"-host", "127.0.0.1", "-port", std::to_string(port), "-info", "-userpassword", "x"},
            {{"ROLLOUTCLIENT_CONFIG", dir.file("none.conf")}}, 120s);
        EXPECT_EQ(r.status, 1) << output.redirect << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("Error cannot write the standard output: ") + output.cause), std::string::npos)
            << output.redirect << "\n" << r.err;
    }
}

TEST_F(DaemonTest, LaunchInformKillAndCloseWithTheRealClient) {
    StandIn server(script({{"Attach", kAttached}, {"*", "[[\"Wait\"]]"}}));
    const std::string tree = make_tree(dir, true);
    ASSERT_TRUE(start_daemon(tree));

    auto [code, info] = control({"-info", "-userpassword", "x"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(info, (std::vector<std::string>{kVersionLine, "->0 launched client(s) since beginning",
                                              "->Found 0 active client(s)"}));

    EXPECT_EQ(launch("-single -host 127.0.0.1 -port " + std::to_string(server.port())), kStarting);
    EXPECT_TRUE(server.wait_request("Attach"));
    ASSERT_EQ(client_logs(logs).size(), 1u);

    std::tie(code, info) = control({"-info", "-userpassword", "x"});
    EXPECT_EQ(code, 0);
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[1], "->1 launched client(s) since beginning");
    EXPECT_EQ(info[2], "->Found 1 active client(s)");
    EXPECT_EQ(info[3].rfind("->N(0), PID(", 0), 0u) << info[3];
    EXPECT_NE(info[3].find("), UID(" + me + "), BDATE("), std::string::npos) << info[3];
    EXPECT_NE(info[3].find("), CMD(\"" + tree + "/code/bin/RolloutClient\" -single -host 127.0.0.1 -port " +
                           std::to_string(server.port()) + " -logdirectory \"" + logs + "\" -logfile \"" +
                           client_logs(logs)[0] + "\")"),
              std::string::npos)
        << info[3];

    std::tie(code, info) = control({"-kill", "0", "-userpassword", "x"});
    EXPECT_EQ(code, 0);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[1], "->Client N(0), killed");
    EXPECT_EQ(info[2].rfind("->ProcessReturnCode = ", 0), 0u);
    EXPECT_TRUE(client_logs(logs).empty());

    std::tie(code, info) = control({"-close", "-userpassword", "x"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(info, (std::vector<std::string>{kVersionLine, "->RolloutClient closed"}));
    EXPECT_EQ(daemon->wait_exit(60s), 0);
}

struct Row {
    std::vector<std::string> fields;
    std::vector<std::string> answer;
};

TEST_F(DaemonTest, RequestsAndTheirAnswers) {
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree));
    const std::string badServer = "Error from server : Bad version of RolloutClient (" + kVersion +
                                  "), please install a newer version";
    const std::vector<Row> rows = {
        {{"CODEROLLOUTCLIENT", me, "x", "-single -behave exit3", "NOWINDOW"}, kStarting},
        {{"CODEROLLOUTCLIENT", me, "", "x", "-single", "NOWINDOW"}, {"Error from server : message not recognized"}},
        {{"RolloutServer V1.9", me, "", "x", "-single -behave exit3", "WINDOW"}, kStarting},
        {{"RolloutServer V1.9", me, "x", "-single", "FULLSCREEN"}, {badServer}},
        {{"RolloutServer V1.9", me, "x", "", "NOWINDOW"}, {badServer}},
        {{"CODEROLLOUTCLIENT", me, "x", "INFO"}, {"Error from server : message not recognized"}},
        {{"RolloutServer V0.9", me, "x", "-single", "NOWINDOW"}, {badServer}},
        {{"RolloutClient V0.9", me, "x", "INFO"},
         {kVersionLine, "->Bad version of RolloutClient, please install a newer version"}},
        {{"OtherProduct V1.0", me, "x", "INFO"}, {"Error from server : message not recognized"}},
        {{}, {"Error from server : empty message"}},
        {{"RolloutServer V1.9", "alice", "x", "-single", "NOWINDOW"}, {"Error not owner : " + me + " : alice"}},
        {{"RolloutServer V1.9", "DOMAIN\\alice", "x", "-single", "NOWINDOW"},
         {"Error not owner : " + me + " : DOMAIN\\alice"}},
        {{"RolloutServer V1.9", "CRYPTEDID", "abc", "-single", "NOWINDOW"}, {"Error from server : unable to decrypt"}},
        {{kVersion, me, "x", "KILL", "99"}, {kVersionLine, "->Error unable to kill client N(99) : bad number"}},
        {{kVersion, me, "x", "FORCEKILL", "one"}, {kVersionLine, "->Error unable to kill client N(one) : bad number"}},
    };
    for (const Row& row : rows) {
        std::string text;
        for (const auto& f : row.fields) text += f + "|";
        EXPECT_EQ(send(row.fields), row.answer) << text;
    }
    // "-path" anywhere, even inside another word, starts the launch script.
    EXPECT_EQ(launch("-single -behave wait --pathway"), kStarting);
    auto [code, info] = control({"-info", "-userpassword", "x"});
    ASSERT_TRUE(eventually([&] { return client_logs(logs).size() == 3u; }));
    // The ports left at their defaults stay off the client's argv.
    ASSERT_TRUE(eventually([&] { return read_file(log_of(logs, 0)).find("cwd") != std::string::npos; }));
    const std::string record = read_file(log_of(logs, 0));
    EXPECT_EQ(lines_of(record)[0], "argv -single -behave exit3 -logdirectory " + logs + " -logfile " + log_of(logs, 0));
    std::string script_line;
    for (const auto& l : info)
        if (l.find("N(2)") != std::string::npos) script_line = l;
    EXPECT_NE(script_line.find("CMD(\"" + tree + "/code/command/RolloutClient.sh\" -single"), std::string::npos)
        << script_line;
    // Close from the code word is taken.
    EXPECT_EQ(send({"CODEROLLOUTCLIENT", me, "x", "Close"}), (std::vector<std::string>{kVersionLine, "->RolloutClient closed"}));
    EXPECT_EQ(daemon->wait_exit(60s), 0);
}

// The resident memory of a process, in kB (VmRSS of /proc/PID/status).
long resident_kb(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Peers that connect and send nothing, part of a length, or one byte at a
// time; one address that opens more than its share of the slots; two and
// three addresses that fill every slot; another local user who holds many
// connections from 127.0.0.1 and another address. An information request
// from 127.0.0.1 is answered each time: taking a slot from the peer that
// holds the most when every slot is taken, traced naming that peer. Each
// attacker is closed at the idle limit (which also bounds a length that is
// not whole) or at the whole-request deadline, with a trace naming it; and
// afterwards the daemon holds no socket but its own, and its memory is back
// within twice its idle size.
TEST_F(DaemonTest, HostilePeersHoldUpNoOne) {
    using testing_support::HostileMode;
    using testing_support::HostilePeers;
    using Kind = HostileMode::Kind;
    // 300 s idle limit, 900 s read time-out: 3 s and 9 s at the test scale,
    // which the build's time factor slows down.
    const std::string conf = dir.write("idle.conf", "PeerIdleTimeout = 300\n");
    ::chmod(conf.c_str(), 0600);
    const std::string tree = make_tree(dir);
    const long scale = std::max(1L, std::lround(100 / testing_support::time_factor()));
    ASSERT_TRUE(start_daemon(tree, {"-nocheck"},
                             {{"ROLLOUTCLIENT_CONFIG", conf}, {"ROLLOUT_TEST_TIME_SCALE", std::to_string(scale)}}));
    const size_t baseline = socket_count(daemon->pid());
    // What an information request costs with no one else connected: the 2 s
    // (stretched likewise) a hostile peer may add come on top (a loop held by
    // one of them would add at least the idle limit, 3 s stretched).
    const auto extra = testing_support::scaled(2s);
    const auto patience = testing_support::scaled(60s);
    const auto quiet_begin = std::chrono::steady_clock::now();
    ASSERT_FALSE(send({kVersion, me, "x", "INFO"}).empty());
    const auto quiet = std::chrono::steady_clock::now() - quiet_begin;
    const long idleMemory = resident_kb(daemon->pid());
    // A loopback peer is its local user, whatever address it comes from.
    const std::string ours = "local user " + std::to_string(::geteuid());
    const std::string evicted = " failed : All connection slots are taken: closed a connection of local user 6553";
    constexpr uid_t nobody = 65534, another = 65533;
    // The one peer of every loopback peer whose user the kernel names not.
    const std::string unnamed = "an unnamed local peer";
    struct Group {
        std::string source;  // "": 127.0.0.1
        std::optional<uid_t> owner;
        size_t count;
        size_t spread = 1;  // the addresses from `source` on that the connections come from in turn
        bool mapped = false;  // from IPv6 sockets holding IPv4-mapped addresses
    };
    struct Case {
        const char* what;
        Kind kind;
        std::string prefix;
        std::vector<Group> groups;
        std::vector<std::string> traced;  // each in the daemon's trace
        bool bounded;                     // the answer within `extra` of the quiet one
        // The peers send a whole request and close before its answer, made
        // while the daemon is stopped, so that each has closed before the
        // daemon looks at it: nothing is launched and the daemon goes on.
        bool closesFirst = false;
    };
    const std::string share32 = " refused : the peer holds its share of 32 connections";
    const std::vector<Case> rows = {
        {"silent", Kind::silent, "", {{"", {}, 20}}, {" failed : nothing sent within 300 s"}, true},
        {"partial headers", Kind::partial, "00000", {{"", {}, 20}},
         {" failed : no whole length within 300 s of its first byte"}, true},
        {"drip", Kind::drip, "0000001000", {{"", {}, 20}},
         {" failed : no whole text within 900 s of its first byte"}, true},
        {"one user over 40 addresses past its share", Kind::silent, "", {{"127.0.0.5", nobody, 40, 40}},
         {"connection from local user 65534" + share32, " failed : nothing sent within 300 s"}, true},
        // 127.0.0.1 and another address are the same user: its share holds
        // across both, and leaves ours the rest. (Another user than the row
        // above: a peer's refusals are traced once in 10 s.)
        {"another local user on 127.0.0.1 and 127.0.0.2", Kind::partial, "0",
         {{"", another, 40}, {"127.0.0.2", another, 32}},
         {"connection from local user 65533" + share32, " failed : no whole length within 300 s of its first byte"},
         true},
        {"two other users over many addresses holding every slot", Kind::partial, "0",
         {{"127.0.0.2", nobody, 32, 16}, {"127.0.0.40", another, 32, 16}},
         {evicted, " (which held 32) to serve " + ours, " failed : no whole length within 300 s of its first byte"},
         false},
        {"two other users trickling on every slot", Kind::drip, "0000001000",
         {{"127.0.0.2", nobody, 32, 2}, {"127.0.0.40", another, 32, 2}},
         {evicted, " (which held 32) to serve " + ours, " failed : no whole text within 900 s of its first byte"},
         false},
        // Another user's requests in our user's name, each closed before its
        // answer: its peer is no one, -nocheck does not apply, and all of
        // them are one peer whose password checks are bounded as one.
        {"another user's launches in our name, closed before their answers", Kind::send_and_close,
         framed({"RolloutServer V1.5", me, "x", "-single -behave exit3 -host 127.0.0.1 -port 1", "NOWINDOW"}),
         {{"", nobody, 8}},
         {" closed unanswered : " + unnamed + " has the password checks in flight"}, true,
         true},
        {"another user's close requests in our name, closed before their answers", Kind::send_and_close,
         framed({"CODEROLLOUTCLIENT", me, "x", "Close"}), {{"", another, 8}}, {}, true, true},
        // An IPv6 socket that connects to 127.0.0.1 is its user as well (a
        // third user: a peer's refusals are traced once in 10 s).
        {"a third user on IPv4-mapped sockets past its share", Kind::silent, "",
         {{"127.0.0.5", 65532, 40, 40, true}},
         {"connection from local user 65532" + share32, " failed : nothing sent within 300 s"}, true},
        {"another user's launches in our name on IPv4-mapped sockets, closed before their answers",
         Kind::send_and_close,
         framed({"RolloutServer V1.5", me, "x", "-single -behave exit3 -host 127.0.0.1 -port 1", "NOWINDOW"}),
         {{"", 65532, 8, 1, true}}, {}, true, true},
    };
    size_t from = 0;
    for (const Case& row : rows) {
        SCOPED_TRACE(row.what);
        const bool otherUser =
            std::any_of(row.groups.begin(), row.groups.end(), [](const Group& g) { return g.owner.has_value(); });
        if (otherUser && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << row.what << ": another user's connections need root\n";
            continue;
        }
        std::vector<std::unique_ptr<HostilePeers>> peers;
        size_t opened = 0;
        std::optional<testing_support::PausedProcess> paused;
        if (row.closesFirst) {
            paused.emplace(daemon->pid());
            ASSERT_TRUE(paused->stopped());
        }
        for (const Group& g : row.groups) {
            HostileMode mode;
            mode.kind = row.kind;
            mode.prefix = row.prefix;
            mode.interval = 100ms;
            mode.interval = row.kind == Kind::drip && g.owner ? 500ms : 100ms;
            mode.source = g.source;
            mode.spread = g.spread;
            mode.owner = g.owner;
            mode.v4_mapped = g.mapped;
            peers.push_back(std::make_unique<HostilePeers>(port, g.count, mode));
            EXPECT_EQ(peers.back()->opened(), g.count);
            opened += g.count;
        }
        paused.reset();
        const auto begin = std::chrono::steady_clock::now();
        const std::vector<std::string> info = send({kVersion, me, "x", "INFO"});
        if (row.bounded) {
            EXPECT_LT(std::chrono::steady_clock::now() - begin, quiet + extra);
        }
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info[0], kVersionLine);
        for (const std::string& text : row.traced) EXPECT_TRUE(daemon->wait_for(text, patience, false, from)) << text;
        EXPECT_TRUE(eventually(
            [&] {
                size_t closed = 0;
                for (const auto& p : peers) closed += p->closed();
                return socket_count(daemon->pid()) == baseline && closed == opened;
            },
            patience));
        if (row.closesFirst) {
            EXPECT_TRUE(client_logs(logs).empty()) << read_file(client_logs(logs).at(0));
            EXPECT_EQ(daemon->out().find("->RolloutClient closed", from), std::string::npos);
            EXPECT_EQ(send({kVersion, me, "x", "INFO"}).at(0), kVersionLine);
        } else {
            EXPECT_NE(daemon->out().find("read from 127.0.0.", from), std::string::npos);
        }
        from = daemon->out().size();
    }
    EXPECT_LE(resident_kb(daemon->pid()), 2 * idleMemory);
    EXPECT_EQ(send({"CODEROLLOUTCLIENT", me, "x", "Close"}), (std::vector<std::string>{kVersionLine, "->RolloutClient closed"}));
    EXPECT_EQ(daemon->wait_exit(60s), 0);
}

// A bad peer limit in the configuration stops the start with a message
// naming the setting and the values it takes.
TEST_F(DaemonTest, ABadPeerLimitStopsTheStart) {
    const std::string tree = make_tree(dir);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"PeerSharePercent = abc\n", "line 1 has a bad value (abc) for PeerSharePercent : a number from 1 to 100"},
        {"PeerIdleTimeout = -1\n", "line 1 has a bad value (-1) for PeerIdleTimeout : a number from 1 to 86400"},
    };
    for (const auto& [lines, message] : rows) {
        SCOPED_TRACE(lines);
        const std::string conf = dir.write("bad.conf", lines);
        ::chmod(conf.c_str(), 0600);
        daemon.emplace(ROLLOUT_CLIENT_PROGRAM,
                       std::vector<std::string>{"-noinstall", "-port", std::to_string(port), "-logdirectory", logs},
                       daemon_env(tree, {{"ROLLOUTCLIENT_CONFIG", conf}}));
        EXPECT_EQ(daemon->wait_exit(60s), 1);
        EXPECT_NE(daemon->out().find("Error configuration file (" + conf + ") " + message), std::string::npos)
            << daemon->out();
        EXPECT_EQ(daemon->out().find("Daemon ("), std::string::npos);
    }
}

TEST_F(DaemonTest, PortsOtherThanTheDefaultsReachTheClient) {
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree, {"-nocheck", "-baseport", "4000", "-portrange", "7"}));
    // A client that waits: one that ends at once loses its log at the next reap.
    EXPECT_EQ(launch("-single -behave wait"), kStarting);
    ASSERT_TRUE(eventually([&] {
        auto l = client_logs(logs);
        return !l.empty() && read_file(l[0]).find("cwd") != std::string::npos;
    })) << (client_logs(logs).empty() ? std::string("no client log; the daemon wrote:\n") + daemon->out()
                                      : read_file(client_logs(logs)[0]));
    EXPECT_EQ(lines_of(read_file(client_logs(logs)[0]))[0],
              "argv -single -behave wait -baseport 4000 -portrange 7 -logdirectory " + logs + " -logfile " +
                  client_logs(logs)[0]);
    EXPECT_EQ(control({"-close", "-userpassword", "x"}).first, 0);
    EXPECT_EQ(daemon->wait_exit(60s), 0);
}

TEST_F(DaemonTest, ReapingKeepsTheLogsOfFailuresAndOfProcessesThatRunOn) {
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree));
    EXPECT_EQ(launch("-single -behave exit0"), kStarting);
    EXPECT_EQ(launch("-single -behave exit3"), kStarting);
    ASSERT_TRUE(eventually([&] { return client_logs(logs).size() == 1u; }));  // exit 0 lost its log
    // The stub may not have written its first line yet.
    EXPECT_TRUE(eventually([&] { return read_file(client_logs(logs)[0]).find("exit3") != std::string::npos; }));

    // A client that ignores SIGTERM: the kill answers NoThing after the wait
    // and its log stays while it writes it.
    EXPECT_EQ(launch("-single -behave ignoreterm"), kStarting);
    ASSERT_TRUE(eventually([&] { return read_file(log_of(logs, 2)).find("cwd") != std::string::npos; }));
    auto [code, info] = control({"-kill", "2", "-userpassword", "x"});
    EXPECT_EQ(info, (std::vector<std::string>{kVersionLine, "->Client N(2), killed", "->ProcessReturnCode = NoThing"}));
    EXPECT_EQ(client_logs(logs).size(), 2u);
    std::tie(code, info) = control({"-info", "-userpassword", "x"});
    EXPECT_EQ(info[2], "->Found 0 active client(s)");
    release();
    // Once it ended it was reaped (the next request's reap): no zombie stays.
    EXPECT_TRUE(eventually([&] {
        control({"-info", "-userpassword", "x"});
        return zombies_of(daemon->pid()) == 0;
    }));
    ::unlink((logs + "/release").c_str());

    // A close kills a client that ignores SIGTERM with force after the wait.
    EXPECT_EQ(launch("-single -behave ignoreterm"), kStarting);
    ASSERT_TRUE(eventually([&] { return read_file(log_of(logs, 3)).find("cwd") != std::string::npos; }));
    std::tie(code, info) = control({"-close", "-userpassword", "x"});
    EXPECT_EQ(info, (std::vector<std::string>{kVersionLine, "->RolloutClient closed"}));
    EXPECT_EQ(daemon->wait_exit(60s), 0);
    EXPECT_EQ(client_logs(logs).size(), 2u);  // the killed one's log is deleted
}

TEST_F(DaemonTest, TheFrontEndsCredentialsAndFailures) {
    // No daemon: "->" and the connection error, exit 1.
    auto [code, lines] = control({"-info", "-userpassword", "x"});
    EXPECT_EQ(code, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("->connect to 127.0.0.1:" + std::to_string(port) + " failed", 0), 0u) << lines[0];
    std::tie(code, lines) = control({"-info", "-userpassword", "a|b"});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"Error don't use | character in password"}));
    std::tie(code, lines) = control({"-info", "-userpassword", "x", "-userlogin", "a|b"});
    EXPECT_EQ(lines, (std::vector<std::string>{"Error don't use | character in login name"}));
    std::tie(code, lines) = control({"-info", "-usercryptedid", "zz"});
    EXPECT_EQ(code, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error unable to decrypt : bad CryptedID");
    std::tie(code, lines) = control({"-info"});
    EXPECT_EQ(code, 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error a control request needs -userpassword UserPassword (with -userlogin UserLogin) or "
                        "-usercryptedid CryptedID");
    EXPECT_EQ(lines[1], kVersion);  // the usage text

    // An empty answer prints nothing and exits 0.
    StandIn empty(script({{"*", "[[]]"}}));
    auto r = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM,
                                          {"-host", "127.0.0.1", "-port", std::to_string(empty.port()), "-fast",
                                           "-killtree", "3", "-userpassword", "x"},
                                          {}, 120s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(empty.wait_until([](const std::vector<Entry>& e) { return !e.empty(); }));
    const auto sent = empty.entries();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].fields, (std::vector<std::string>{kVersion, me, "x", "KILLTREE", "3"}));
}

// ---- PAM without real accounts: pam_wrapper and a pam_matrix password file ----

class PamDaemonTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "the logins of these tests need root";
        const std::string passdb =
            dir.write("passdb", me + ":rootpw:rolloutclient\nalice:alicepw:rolloutclient\nnobody:nobodypw:rolloutclient\n");
        dir.write("pam.d/rolloutclient", "auth required " PAM_MATRIX_MODULE " passdb=" + passdb +
                                             "\naccount required " PAM_MATRIX_MODULE " passdb=" + passdb + "\n");
        dir.write("pam.d/other", "auth required pam_deny.so\naccount required pam_deny.so\n");
        ::chmod(dir.file("pam.d").c_str(), 0755);
    }
    EnvChanges pam_env() {
        return {{"LD_PRELOAD", PAM_PRELOAD},
                {"PAM_WRAPPER", "1"},
                {"PAM_WRAPPER_SERVICE_DIR", dir.file("pam.d")},
                // pam_wrapper opens libpam with RTLD_DEEPBIND, which the
                // sanitizer runtime refuses, unless told not to (Debian's
                // 1.1.4 reads the second name).
                {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
                {"UID_WRAPPER_DISABLE_DEEPBIND", "1"},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }
};

TEST_F(PamDaemonTest, PasswordsAreCheckedAndNocheckSkipsThemOnlyForTheOwnUserHere) {
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree, {}, pam_env()));
    EXPECT_EQ(launch("-single -behave exit3", me, "rootpw"), kStarting);
    EXPECT_EQ(launch("-single -behave exit3", me, "wrong"), (std::vector<std::string>{"Authentication failure"}));
    EXPECT_EQ(control({"-info", "-userpassword", "wrong"}).second,
              (std::vector<std::string>{"->Authentication failure"}));
    EXPECT_EQ(control({"-close", "-userpassword", "wrong"}).second,
              (std::vector<std::string>{kVersionLine, "->Authentication failure"}));
    EXPECT_EQ(control({"-close", "-userpassword", "rootpw"}).first, 0);
    EXPECT_EQ(daemon->wait_exit(60s), 0);

    // -nocheck: the daemon's own user on this host goes without a password,
    // the stand-in run as nobody does not.
    port = free_port("127.0.0.1");
    ASSERT_TRUE(start_daemon(tree, {"-nocheck"}, pam_env()));
    EXPECT_TRUE(daemon->wait_for("Warning -nocheck", 60s));
    EXPECT_EQ(launch("-single -behave exit3", me, "wrong"), kStarting);
    const std::vector<std::string> fields{"RolloutServer V1.9", me, "wrong", "-single -behave exit3", "NOWINDOW"};
    EXPECT_EQ(send(fields, true), (std::vector<std::string>{"Authentication failure"}));
    EXPECT_EQ(send({"RolloutServer V1.9", me, "rootpw", "-single -behave exit3", "NOWINDOW"}, true), kStarting);
    // The same from IPv6 sockets that connect to 127.0.0.1: each is its user.
    EXPECT_EQ(send(fields, false, "::ffff:127.0.0.1"), kStarting);
    EXPECT_EQ(send(fields, true, "::ffff:127.0.0.1"), (std::vector<std::string>{"Authentication failure"}));
    // The password never reaches the trace.
    EXPECT_EQ(daemon->out().find("rootpw"), std::string::npos);
    EXPECT_EQ(control({"-close", "-userpassword", "x"}).first, 0);
    EXPECT_EQ(daemon->wait_exit(60s), 0);
}

// Wrong passwords that another local user keeps in flight: each failed
// logon's delay (20 s here) holds only its own connection. That peer has at
// most two checks running and its other requests are closed unanswered at
// once; our information request is answered while its two still wait, and
// afterwards every connection is closed and the memory back.
TEST_F(PamDaemonTest, WrongPasswordsInFlightHoldOnlyTheirOwnConnections) {
    const std::string passdb = write_slow_failing_pam(dir);
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree, {}, pam_env()));
    const auto patience = testing_support::scaled(60s);
    const size_t baseline = socket_count(daemon->pid());
    EXPECT_EQ(control({"-info", "-userpassword", "rootpw"}).second.at(0), kVersionLine);
    const long idleMemory = resident_kb(daemon->pid());

    testing_support::HostileMode mode;
    mode.kind = testing_support::HostileMode::Kind::stop_reading;
    mode.prefix = framed({kVersion, me, "wrong", "INFO"});
    mode.owner = 65534;
    testing_support::HostilePeers theirs(port, 30, mode);
    ASSERT_EQ(theirs.opened(), 30u);
    EXPECT_TRUE(daemon->wait_for(
        "closed unanswered : local user 65534 has the password checks in flight that it may", patience));
    EXPECT_TRUE(eventually([&] { return theirs.closed() >= 28u; }, patience));

    const auto [code, info] = control({"-info", "-userpassword", "rootpw"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(info, (std::vector<std::string>{kVersionLine, "->0 launched client(s) since beginning",
                                              "->Found 0 active client(s)"}));
    EXPECT_LT(theirs.closed(), 30u);  // their two logons still wait out their delay
    // A wrong password of ours is refused on its own time, as before.
    EXPECT_EQ(control({"-info", "-userpassword", "wrong"}).second,
              (std::vector<std::string>{"->Authentication failure"}));

    EXPECT_TRUE(eventually([&] { return theirs.closed() == 30u && socket_count(daemon->pid()) == baseline; },
                           testing_support::scaled(120s)));
    EXPECT_LE(resident_kb(daemon->pid()), 2 * idleMemory);
    EXPECT_EQ(control({"-close", "-userpassword", "rootpw"}).first, 0);
    EXPECT_EQ(daemon->wait_exit(60s), 0);
}

// Wrong passwords in flight from 32 addresses, each another local user's
// (each failed logon waiting out a 20 s delay): every one of them has its two
// checks in flight, the bound in all is reached, and another user's correct
// logon is still answered within 2 s (stretched by the build's time factor)
// of its time on the quiet daemon.
TEST_F(PamDaemonTest, WrongPasswordsFromManyPeersKeepNoOtherLogonWaiting) {
    const std::string passdb = write_slow_failing_pam(dir);
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree, {}, pam_env()));
    const std::vector<std::string> expected{kVersionLine, "->0 launched client(s) since beginning",
                                            "->Found 0 active client(s)"};
    auto logon = [&] {
        const auto begin = std::chrono::steady_clock::now();
        const auto [code, info] = control({"-info", "-userlogin", "alice", "-userpassword", "alicepw"});
        EXPECT_EQ(code, 0);
        EXPECT_EQ(info, expected);
        return std::chrono::steady_clock::now() - begin;
    };
    const auto quiet = logon();

    constexpr int kPeers = 32;
    std::vector<std::unique_ptr<testing_support::HostilePeers>> peers;
    for (int i = 0; i < kPeers; ++i) {
        testing_support::HostileMode mode;
        mode.kind = testing_support::HostileMode::Kind::stop_reading;
        mode.prefix = framed({kVersion, me, "wrong", "INFO"});
        mode.source = "127.0.0." + std::to_string(10 + i);
        mode.owner = static_cast<uid_t>(50000 + i);
        peers.push_back(std::make_unique<testing_support::HostilePeers>(port, 3, mode));
        ASSERT_EQ(peers.back()->opened(), 3u);
    }
    // Each peer's third request is closed at once: its two checks wait.
    auto closed = [&] {
        size_t n = 0;
        for (const auto& p : peers) n += p->closed();
        return n;
    };
    EXPECT_TRUE(eventually([&] { return closed() >= size_t(kPeers); }, testing_support::scaled(60s)));

    const auto loaded = logon();
    EXPECT_LT(loaded, quiet + testing_support::scaled(2s));
    std::cout << "another user's logon: " << std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count() << " ms on the quiet daemon, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(loaded).count() << " ms beside the wrong passwords" << std::endl;
    EXPECT_LT(closed(), size_t(3 * kPeers));  // their logons still wait out their delay
    EXPECT_EQ(daemon->out().find("local user 0 has the password checks in flight"), std::string::npos);
}

TEST_F(PamDaemonTest, UpgradeWaitsForTheClientsThenEndsTheDaemon) {
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree, {"-nocheck"}, pam_env()));
    auto upgrade = [&](const std::string& version, const std::string& command, const std::string& login,
                       const std::string& password) {
        return control({"-upgradeunix", command, "-upgradewindows", "C:\\up.bat", "-version", version, "-userlogin",
                        login, "-userpassword", password})
            .second;
    };
    EXPECT_EQ(upgrade("RolloutClient V1.5", "x", me, "rootpw"),
              (std::vector<std::string>{kVersionLine, "->RolloutClient has the same version, nothing to do"}));
    // Always checked, -nocheck or not; the daemon runs as root: administrators only.
    EXPECT_EQ(upgrade("RolloutClient V1.6", "x", me, "wrong"),
              (std::vector<std::string>{kVersionLine, "->Authentication failure"}));
    EXPECT_EQ(upgrade("RolloutClient V1.6", "x", "alice", "alicepw"),
              (std::vector<std::string>{kVersionLine, "->Error user is not an administrator"}));
    EXPECT_EQ(upgrade("NoVersion", "", me, "rootpw"),
              (std::vector<std::string>{kVersionLine, "->Upgrading RolloutClient command is empty, nothing to do"}));

    EXPECT_EQ(launch("-single -behave wait"), kStarting);
    const std::string script = dir.write("up.sh", "touch " + dir.file("marker") + "\nwhile [ ! -e " +
                                                       dir.file("go") + " ]; do sleep 0.02; done\n");
    EXPECT_EQ(upgrade("RolloutClient V1.6", "/bin/sh " + script, me, "rootpw"),
              (std::vector<std::string>{kVersionLine, "->Upgrading RolloutClient requested"}));
    EXPECT_EQ(upgrade("RolloutClient V1.6", "/bin/sh " + script, me, "rootpw"),
              (std::vector<std::string>{kVersionLine, "->Upgrading RolloutClient already requested"}));
    EXPECT_EQ(launch("-single -behave exit0"), (std::vector<std::string>{"Error upgrading RolloutClient requested"}));
    EXPECT_EQ(control({"-info", "-userpassword", "x"}).second.at(1), "->Upgrading requested");
    EXPECT_FALSE(std::filesystem::exists(dir.file("marker")));
    release();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("marker")); }));
    const auto info = control({"-info", "-userpassword", "x"}).second;
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(info[1], "->Upgrading in progress");
    EXPECT_NE(info[4].find("UID(Upgrade Operator(" + me + "))"), std::string::npos) << info[4];
    EXPECT_EQ(launch("-single -behave exit0"), (std::vector<std::string>{"Error upgrading RolloutClient in progress"}));
    EXPECT_EQ(control({"-close", "-userpassword", "x"}).second,
              (std::vector<std::string>{kVersionLine, "->Upgrading RolloutClient in progress"}));
    std::ofstream(dir.file("go")) << "go";
    EXPECT_EQ(daemon->wait_exit(60s), 0);
}

// ---- The service, under a registry folder of the test ----

class ServiceShellTest : public PamDaemonTest {
protected:
    std::string registry = dir.file("registry");
    std::string tree;
    std::string hostFolder = std::string(SERVICE_HOST_PROGRAM).substr(0, std::string(SERVICE_HOST_PROGRAM).rfind('/'));
    // The programs as nobody runs them: copies it can reach wherever the
    // build lies, with the libraries of the build they load beside them.
    testing_support::OtherUserCopy clientCopy, hostCopy;

    void SetUp() override {
        PamDaemonTest::SetUp();
        if (IsSkipped()) return;
        tree = make_tree(dir);
        clientCopy = testing_support::copy_for_other_users(ROLLOUT_CLIENT_PROGRAM);
        hostCopy = testing_support::copy_for_other_users(SERVICE_HOST_PROGRAM);
        // The service's clients run as nobody, who must reach the tree, the
        // programs and the log folder (the temporary folders are theirs to
        // reach unless TMPDIR lies in a closed folder).
        const auto r = testing_support::run_program(
            "/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                                 "test -x \"$0\" && test -x \"$1\" && test -x \"$2\" && test -w \"$3\"",
                                 tree + "/code/bin/RolloutClient", clientCopy.path, hostCopy.path, logs},
            {}, 60s, "/");
        if (r.status != 0) GTEST_SKIP() << "the user nobody cannot reach the test's folders in " << dir.str();
    }
    EnvChanges registry_env() {
        return {{"REGISTRY_DIR", registry},
                {"PATH", hostFolder + ":/usr/bin:/bin"},
                {"ROLLOUTCLIENT_CONFIG", dir.file("none.conf")}};
    }
    testing_support::RunResult rollout(const std::vector<std::string>& args, EnvChanges extra = {}) {
        EnvChanges env = registry_env();
        env.insert(env.end(), extra.begin(), extra.end());
        return testing_support::run_program(ROLLOUT_CLIENT_PROGRAM, args, env, 120s);
    }
    std::string hive() { return read_file(registry + "/HKLM.reg"); }
    std::string events() { return read_file(registry + "/EventLog-Application.txt"); }
    // The host's 30 s for the service to connect are scaled too: a scale of
    // 3 leaves an instrumented start 10 s.
    EnvChanges service_env() {
        EnvChanges env = registry_env();
        for (auto& e : daemon_env(tree, pam_env())) env.push_back(e);
        env.push_back({"ROLLOUT_TEST_TIME_SCALE", "3"});
        return env;
    }
};

TEST_F(ServiceShellTest, InstallRunAsAServiceAndRemove) {
    auto r = rollout({"-install", "-installdirectory", tree, "-port", std::to_string(port)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "RolloutClient installed.\n");
    std::string h = hive();
    auto has = [&](const std::string& text) { return h.find(text) != std::string::npos; };
    EXPECT_TRUE(has("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\RolloutClient]\n\"Type\"=dword:00000110\n"
                    "\"Start\"=dword:00000002\n\"ErrorControl\"=dword:00000001\n\"ImagePath\"=hex(2):"))
        << h;
    EXPECT_TRUE(has("\"ObjectName\"=\"LocalSystem\"\n")) << h;
    EXPECT_TRUE(has("\"Description\"=\"Velkra T6 Brigwork rollout manager client service.\"\n")) << h;
    EXPECT_TRUE(has("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\RolloutClient\\Parameters]\n"
                    "\"ServiceInstallDirectory\"=\"" + tree + "\"\n\"ServiceLogDirectory\"=\"\"\n\"ServicePort\"=dword:" ))
        << h;
    EXPECT_TRUE(has("\"PortRange\"=dword:ffffffff\n\"LogServiceStartStop\"=dword:00000000\n"
                    "\"LogServiceErrors\"=dword:00000001\n\"LogServiceUsage\"=dword:00000001\n"))
        << h;
    EXPECT_TRUE(has("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\RolloutClient]\n"
                    "\"EventMessageFile\"=hex(2):"))
        << h;
    EXPECT_TRUE(has("\"TypeSupported\"=dword:0000001f\n\"CategoryMessageFile\"=hex(2):")) << h;
    EXPECT_TRUE(has("\"CategoryCount\"=dword:00000003\n")) << h;
    EXPECT_NE(events().find("\tRolloutClient\tInformation\tUsage\t0x400003EB\tThe service was installed.\n"),
              std::string::npos)
        << events();

    r = rollout({"-install", "-installdirectory", tree, "-port", std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "CreateService failed - The specified service already exists.\n");

    // The host in the foreground; start arguments reach the worker.
    for (int round = 0; round < 2; ++round) {
        ChildProcess host(SERVICE_HOST_PROGRAM, {"RolloutClient", "-logdirectory", logs}, service_env());
        ASSERT_TRUE(eventually([&] { return control({"-info", "-userpassword", "rootpw"}).first == 0; }))
            << events() << read_file(registry + "/services/rolloutclient.status");
        h = hive();
        EXPECT_TRUE(has("\"ServicePort\"=dword:" + [&] {
            char t[16];
            std::snprintf(t, sizeof t, "%08x", port);
            return std::string(t);
        }())) << h;
        EXPECT_TRUE(has("\"BasePort\"=dword:00000bb8\n\"PortRange\"=dword:000003e8\n")) << h;
        EXPECT_TRUE(has("\"ServiceLogDirectory\"=\"" + logs + "\"")) << h;
        if (round == 0) {
            // A launch as nobody: its own uid, a clean environment, "/" as its folder.
            EXPECT_EQ(launch("-single -behave wait", "nobody", "nobodypw"), kStarting);
            ASSERT_TRUE(eventually([&] { return read_file(log_of(logs, 0)).find("env USER") != std::string::npos; }))
                << read_file(log_of(logs, 0)) << log_of(logs, 0) << host.out() << host.err();
            const std::string record = read_file(log_of(logs, 0));
            EXPECT_NE(record.find("uid 65534\ncwd /\n"), std::string::npos) << record;
            for (const char* e : {"env HOME=/\n", "env LOGNAME=nobody\n", "env PATH=/usr/local/bin:/usr/bin:/bin\n",
                                  "env USER=nobody\n", "env ROLLOUTMANAGER_TMP="})
                EXPECT_NE(record.find(e), std::string::npos) << e << record;
            for (const char* e : {"REGISTRY_DIR", "LD_PRELOAD", "SERVICE_HOST"})
                EXPECT_EQ(record.find(e), std::string::npos) << e << record;
            struct stat st {};
            ASSERT_EQ(::stat(log_of(logs, 0).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(control({"-kill", "0", "-userlogin", "alice", "-userpassword", "alicepw"}).second.back(),
                      "->Error unable to kill client N(0) : not owner");
            EXPECT_EQ(events().find("0x400003E9"), std::string::npos);  // LogServiceStartStop 0
        }
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(120s), 0) << host.out() << host.err();
        if (round == 0) {
            std::ofstream(registry + "/edit") << "";
            ASSERT_EQ(testing_support::run_program("/usr/bin/sed", {"-i", "s/\"LogServiceStartStop\"=dword:00000000/\"LogServiceStartStop\"=dword:00000001/", registry + "/HKLM.reg"}).status, 0);
        }
    }
    EXPECT_NE(events().find("\tInformation\tStartStop\t0x400003E9\tThe service was started.\n"), std::string::npos)
        << events();
    EXPECT_NE(events().find("\tInformation\tStartStop\t0x400003EA\tThe service was stopped.\n"), std::string::npos);

    // A stopped service goes without the stop lines.
    r = rollout({"-remove"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "RolloutClient removed.\n");
    h = hive();
    EXPECT_FALSE(has("Services\\RolloutClient]")) << h;
    EXPECT_TRUE(has("EventLog\\Application\\RolloutClient]")) << h;
    EXPECT_NE(events().find("\tUsage\t0x400003EC\tThe service was removed.\n"), std::string::npos);
    r = rollout({"-remove"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "OpenService failed - The specified service does not exist as an installed service.\n");
}

TEST_F(ServiceShellTest, InstallWithStartThenRemoveARunningService) {
    ASSERT_EQ(rollout({"-install", "-installdirectory", tree, "-port", std::to_string(port)}).status, 0);
    // The settings a started host's service needs come from the registry and
    // the environment of the command that starts it.
    ASSERT_EQ(rollout({"-remove"}).status, 0);
    auto r = rollout({"-install", "-start", "-installdirectory", tree, "-port", std::to_string(port)}, service_env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("RolloutClient installed.\nStarting RolloutClient service.", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nRolloutClient service was started successfully.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(eventually([&] { return control({"-info", "-userpassword", "rootpw"}).first == 0; }));
    r = rollout({"-remove"}, service_env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Stopping RolloutClient service.", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nRolloutClient service was stopped successfully.\nRolloutClient removed.\n"),
              std::string::npos)
        << r.out;
}

// The installed service serves the same port: two other local users over two
// addresses each that fill every slot, another local user's wrong passwords
// in flight (each waiting out a 20 s failure delay), and 32 other users'
// keep no information request of ours, or of another user, unanswered.
TEST_F(ServiceShellTest, TheServiceSharesItsSlotsAndChecksPasswordsAside) {
    const std::string passdb = write_slow_failing_pam(dir);
    auto r = rollout({"-install", "-start", "-installdirectory", tree, "-port", std::to_string(port)}, service_env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return control({"-info", "-userpassword", "rootpw"}).first == 0; }));
    const auto patience = testing_support::scaled(60s);
    {
        testing_support::HostileMode mode;
        mode.kind = testing_support::HostileMode::Kind::partial;
        mode.prefix = "0";
        mode.source = "127.0.0.2";
        mode.spread = 2;
        mode.owner = 65534;
        testing_support::HostilePeers two(port, 32, mode);
        mode.source = "127.0.0.4";
        mode.owner = 65533;
        testing_support::HostilePeers three(port, 32, mode);
        EXPECT_EQ(two.opened() + three.opened(), 64u);
        EXPECT_EQ(control({"-info", "-userpassword", "rootpw"}).second.at(0), kVersionLine);
    }
    {
        testing_support::HostileMode mode;
        mode.kind = testing_support::HostileMode::Kind::stop_reading;
        mode.prefix = framed({kVersion, me, "wrong", "INFO"});
        mode.owner = 65534;
        testing_support::HostilePeers theirs(port, 30, mode);
        ASSERT_EQ(theirs.opened(), 30u);
        EXPECT_TRUE(eventually([&] { return theirs.closed() >= 28u; }, patience));
        EXPECT_EQ(control({"-info", "-userpassword", "rootpw"}).second.at(0), kVersionLine);
        EXPECT_LT(theirs.closed(), 30u);  // their two logons still wait out their delay
    }
    {
        // 32 addresses of as many other users, each with its two wrong
        // passwords in flight (the bound in all) and a third refused.
        std::vector<std::unique_ptr<testing_support::HostilePeers>> theirs;
        for (int i = 0; i < 32; ++i) {
            testing_support::HostileMode mode;
            mode.kind = testing_support::HostileMode::Kind::stop_reading;
            mode.prefix = framed({kVersion, me, "wrong", "INFO"});
            mode.source = "127.0.0." + std::to_string(40 + i);
            mode.owner = static_cast<uid_t>(51000 + i);
            theirs.push_back(std::make_unique<testing_support::HostilePeers>(port, 3, mode));
        }
        EXPECT_TRUE(eventually(
            [&] {
                size_t closed = 0;
                for (const auto& p : theirs) closed += p->closed();
                return closed >= 32u;
            },
            patience));
        const auto [code, info] = control({"-info", "-userlogin", "alice", "-userpassword", "alicepw"});
        EXPECT_EQ(code, 0);
        EXPECT_EQ(info.at(0), kVersionLine);
    }
    r = rollout({"-remove"}, service_env());
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(ServiceShellTest, AConsoleStartCannotReachTheServiceManager) {
    auto r = rollout({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(kVersion + "\n", 0), 0u);
    EXPECT_NE(r.out.find("\nStartBaseService is being called.\n"), std::string::npos);
    EXPECT_NE(events().find("\tError\tErrors\t0xC00003E8\tThe initialization process failed.\\nStartServiceCtrlDispatcher "
                            "failed : Error Code 1063 - The service process could not connect to the service "
                            "controller\n"),
              std::string::npos)
        << events();
}

// A service run by a user other than root runs as its own user and cannot
// start a client as another one.
TEST_F(ServiceShellTest, ServiceOfAnotherUserThanRootRefusesLaunches) {
    ASSERT_EQ(::mkdir(registry.c_str(), 0700), 0);
    ASSERT_EQ(::chown(registry.c_str(), 65534, 65534), 0);
    const std::string passwordFile = dir.write("password", "nobodypw\n");
    ::chmod(passwordFile.c_str(), 0644);
    auto as_nobody = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        return args;
    };
    base::SpawnOptions install;
    install.argv = as_nobody({clientCopy.path, "-install", "-installdirectory", tree, "-port",
                              std::to_string(port), "-servicestartname", "nobody", "-password", "-"});
    install.cwd = "/";
    install.env = base::current_environment();
    install.env->push_back("REGISTRY_DIR=" + registry);
    install.env->push_back("LD_LIBRARY_PATH=" + clientCopy.folder);
    install.in = base::Redirect::file(passwordFile, O_RDONLY);
    install.out = base::Redirect::file(dir.file("install.out"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    ASSERT_EQ(base::run_and_wait(install, 120s), 0) << read_file(dir.file("install.out"));
    EXPECT_EQ(read_file(dir.file("install.out")), "RolloutClient installed.\n");
    base::SpawnOptions dump;
    dump.argv = as_nobody({"/bin/cat", registry + "/HKLM.reg"});
    dump.cwd = "/";
    dump.out = base::Redirect::file(dir.file("hive.txt"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    ASSERT_EQ(base::run_and_wait(dump, 120s), 0);
    const std::string hiveText = read_file(dir.file("hive.txt"));
    EXPECT_NE(hiveText.find("\"ObjectName\"=\"nobody\"\n"), std::string::npos) << hiveText;
    EXPECT_EQ(hiveText.find("nobodypw"), std::string::npos);  // never stored
    EXPECT_NE(hiveText.find("\"Type\"=dword:00000010\n"), std::string::npos);  // not interactive with an account

    EnvChanges hostEnv = service_env();
    hostEnv.push_back({"LD_LIBRARY_PATH", hostCopy.folder});
    ChildProcess host("/usr/bin/setpriv",
                      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", hostCopy.path, "RolloutClient",
                       "-logdirectory", logs},
                      hostEnv, "/");
    ASSERT_TRUE(eventually([&] {
        return control({"-info", "-userlogin", "nobody", "-userpassword", "nobodypw"}).first == 0;
    }));
    EXPECT_EQ(launch("-single -behave exit0", "nobody", "nobodypw"),
              (std::vector<std::string>{"Error starting a process as another user needs root privileges"}));
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(120s), 0);
}

}  // namespace
