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

#include <fstream>
#include <sstream>

#include "Eventually.h"
#include "RolloutTestSupport.h"

namespace {

using namespace rollout_test;
using testing_support::ChildProcess;
using testing_support::EnvChanges;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempDir;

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

    std::vector<std::string> send(const std::vector<std::string>& fields, bool as_nobody = false) {
        return send_fields(port, fields, as_nobody).value_or(std::vector<std::string>{"(no answer)"});
    }

    std::vector<std::string> launch(const std::string& arguments, const std::string& login = {},
                                    const std::string& password = "x") {
        return send({"RolloutServer V1.9", login.empty() ? me : login, password, arguments, "NOWINDOW"});
    }

    void release() { std::ofstream(logs + "/release") << "go"; }
};

const std::vector<std::string> kStarting{"Starting " + kVersion};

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

TEST_F(DaemonTest, PortsOtherThanTheDefaultsReachTheClient) {
    const std::string tree = make_tree(dir);
    ASSERT_TRUE(start_daemon(tree, {"-nocheck", "-baseport", "4000", "-portrange", "7"}));
    EXPECT_EQ(launch("-single -behave exit0"), kStarting);
    ASSERT_TRUE(eventually([&] {
        auto l = client_logs(logs);
        return !l.empty() && read_file(l[0]).find("cwd") != std::string::npos;
    }));
    EXPECT_EQ(lines_of(read_file(client_logs(logs)[0]))[0],
              "argv -single -behave exit0 -baseport 4000 -portrange 7 -logdirectory " + logs + " -logfile " +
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
    EXPECT_NE(read_file(client_logs(logs)[0]).find("exit3"), std::string::npos);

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
    EXPECT_EQ(lines[0], kVersion);  // the usage text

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

}  // namespace
