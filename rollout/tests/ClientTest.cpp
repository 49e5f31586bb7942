// The rollout client end to end: RolloutClient from the installation tree
// against the stand-in server (testing/rollout_server.py) on 127.0.0.1, the
// client's own host on 127.0.0.2, ports picked by the system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AgentContext.h"
#include "RolloutTestSupport.h"

using namespace rollout_test;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;
}  // namespace

// The main road against a 1.9 server: attach, version, a sequence of two
// commands (the second waits for the first; the first prints its
// environment) run through the launch script, their reports and logs as
// bytes, then "TypeClose" and the client's own log.
TEST(ClientRun, SequenceRunReportsAndLogsAsBytes) {
    TempDir d;
    int base = free_port(kOwnAddress);
    ASSERT_GT(base, 0);
    StandIn server(script({{"Attach", kAttached},
                           {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
                           {"WhatToDo", "[" + sequence_answer(base, {"SEQUENCE s", "COMMAND s first arg=env",
                                                                     "COMMAND s second arg=\"/bin/echo hello\" after=first"}) +
                                            ", [\"TypeClose\"]]"},
                           {"InfoCom", "[[\"Ok\"]]"},
                           {"LogComFull", kCapture},
                           {"LogClientFull", kCapture}}));
    ASSERT_GT(server.port(), 0);
    ClientProgram client(d, client_args(d, server.port(), base, {"-path"}));
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value()) << client.log();
    EXPECT_EQ(*rc, 0) << client.log();

    auto attach = server.requests("Attach");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(attach[0].fields, (std::vector<std::string>{"Client", "myhost,NoType", "NoId", "Attach",
                                                          std::to_string(base)}));
    std::vector<std::string> verdicts;
    for (const Entry& e : server.entries())
        if (e.kind == "verdict") verdicts.push_back(e.text);
    EXPECT_EQ(verdicts, (std::vector<std::string>{" successfull", "RelSeqOk"}));

    EXPECT_EQ(report_lines(server), (std::vector<std::string>{"first ACTIVATED", "first TERMINATED",
                                                              "second ACTIVATED", "second TERMINATED"}));
    for (const Entry& e : infocoms(server)) {
        EXPECT_EQ(e.fields[1], "myhost,NT");
        EXPECT_EQ(e.fields[2], "ID42");
        EXPECT_TRUE(is_date(e.fields.back())) << e.fields.back();
        if (e.fields[5] == "TERMINATED") {
            EXPECT_EQ(e.fields[6], "0");
        }
    }

    auto logs = server.requests("LogComFull");
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].fields[4], "first");
    EXPECT_EQ(logs[0].fields[5], d.file("ID42.RolloutClient.first.out"));
    auto caps = captures(server);
    ASSERT_EQ(caps.size(), 3u);
    for (const Entry& c : caps) EXPECT_EQ(c.end, "close");
    std::string env = read_file(caps[0].file);
    for (const char* v : {"ROLLOUT_CLIENT_HOSTNAME=myhost\n", "ROLLOUT_CLIENT_HOSTTYPE=NT\n", "ROLLOUT_CLIENT_ID=ID42\n",
                          "ROLLOUT_CLIENT_COMMAND=first\n"})
        EXPECT_NE(env.find(v), std::string::npos) << v << "\n" << env;
    EXPECT_NE(env.find("ROLLOUT_CLIENT_HOSTPORT=" + std::to_string(base) + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("ROLLOUTMANAGER_TMP=" + d.str() + "\n"), std::string::npos) << env;
    // The launch script put the tree's programs first on PATH.
    EXPECT_NE(env.find("PATH=" + std::string(ROLLOUT_INSTALL_TREE) + "/code/bin:"), std::string::npos) << env;
    EXPECT_EQ(read_file(caps[1].file), "hello\n");
    EXPECT_FALSE(fs::exists(d.file("ID42.RolloutClient.first.out")));
    EXPECT_FALSE(fs::exists(d.file("ID42.RolloutClient.second.out")));

    // The client's own log: a prefix of what it traced.
    std::string own = read_file(caps[2].file);
    std::string all = client.log();
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(all.substr(0, own.size()), own);
    EXPECT_NE(own.find("Type close requested by server ("), std::string::npos) << own;
    EXPECT_NE(all.find("Server mode set to (RolloutServer V1.9)"), std::string::npos);
    EXPECT_NE(all.find("Attached to server ("), std::string::npos);
    EXPECT_NE(all.find("Client ID (ID42) of type (NT)"), std::string::npos);
}

// The attach: the limits on "Wait" answers and on failed exchanges.
TEST(ClientRun, AttachLimits) {
    {
        // Sixty "Wait" answers (5 s apart, shortened by the time scale).
        TempDir d;
        StandIn server(script({{"Attach", "[[\"Wait\"]]"}}));
        ClientProgram client(d, client_args(d, server.port(), free_port(kOwnAddress)),
                             {"ROLLOUT_TEST_TIME_SCALE=100"});
        auto rc = client.wait();
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 1);
        EXPECT_EQ(server.requests("Attach").size(), 60u);
        std::string log = client.log();
        EXPECT_EQ(count_of(log, "Waiting..."), 1u);
        EXPECT_NE(log.find("Error from client : ExitCodeAttachToServer = 1\nEnd of client...\n"), std::string::npos)
            << log;
    }
    {
        // Four failed exchanges in all, with "Wait" answers between them.
        TempDir d;
        StandIn server(script({{"Attach", "[{\"close\": true}, [\"Wait\"], {\"close\": true}, [\"Wait\"], "
                                          "{\"close\": true}, {\"close\": true}, [\"Attached\", \"NT\", \"X\"]]"}}));
        ClientProgram client(d, client_args(d, server.port(), free_port(kOwnAddress)),
                             {"ROLLOUT_TEST_TIME_SCALE=100"});
        auto rc = client.wait();
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 1);
        EXPECT_EQ(server.requests("Attach").size(), 6u);
        EXPECT_NE(client.log().find("ExitCodeAttachToServer = 1"), std::string::npos);
    }
}

// A server that is the client itself is refused without a trace.
TEST(ClientRun, RefusesToAttachToItself) {
    TempDir d;
    int base = free_port(kOwnAddress);
    ClientProgram client(d, {"-single", "-host", kOwnName, "-port", std::to_string(base), "-logdirectory", d.str(),
                             "-baseport", std::to_string(base), "-portrange", "0"});
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 1);
    std::string log = client.log();
    std::string last = "Server address is (127.0.0.2)\n";
    ASSERT_GE(log.size(), last.size()) << log;
    EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
}

// The server asks the client to check an older client of the same host
// first: the check and the close order go to it, its answers back to the
// server, and the attach then goes on.
TEST(ClientRun, StatusCheckRelayedToAnOlderClient) {
    TempDir d;
    StandIn older(script({{"Server", "[[\"Client\", \"myhost,NT\", \"OLD\", \"Alive\"], "
                                     "[\"Client\", \"myhost,NT\", \"OLD\", \"Closed\"]]"}}));
    std::string oldPort = std::to_string(older.port());
    // A first check names a port where no older client answers.
    std::string deadPort = std::to_string(free_port("127.0.0.1"));
    StandIn server(script(
        {{"Attach", "[{\"answer\": [\"Server\", \"OLD\", \"GetStatus\", \"127.0.0.1\", \"" + deadPort +
                        "\"], \"then\": [[\"Server\", \"OLD\", \"GetStatus\", \"127.0.0.1\", \"" + oldPort +
                        "\"], [\"Server\", \"OLD\", \"Close\", \"127.0.0.1\", \"" + oldPort +
                        "\"], [\"Attached\", \"NT\", \"ID7\"]], \"read_after\": true}]"},
         {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
         {"WhatToDo", "[[\"TypeClose\"]]"},
         {"LogClientFull", kCapture}}));
    ClientProgram client(d, client_args(d, server.port(), free_port(kOwnAddress)));
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << client.log();
    auto relayed = older.requests("");
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[0].fields, (std::vector<std::string>{"Server", "OLD", "GetStatus"}));
    EXPECT_EQ(relayed[1].fields, (std::vector<std::string>{"Server", "OLD", "Close"}));
    std::vector<std::vector<std::string>> replies;
    std::string verdict;
    for (const Entry& e : server.entries()) {
        if (e.kind == "reply") replies.push_back(e.fields);
        if (e.kind == "verdict") verdict = e.text;
    }
    ASSERT_EQ(replies.size(), 3u);
    // The check nobody answered: the connection's error text goes back.
    ASSERT_EQ(replies[0].size(), 1u);
    EXPECT_EQ(replies[0][0].rfind("connect to 127.0.0.1:" + deadPort + " failed : ", 0), 0u) << replies[0][0];
    EXPECT_EQ(replies[1], (std::vector<std::string>{"Client", "myhost,NT", "OLD", "Alive"}));
    EXPECT_EQ(replies[2], (std::vector<std::string>{"Client", "myhost,NT", "OLD", "Closed"}));
    EXPECT_EQ(verdict, " successfull");
    EXPECT_NE(client.log().find("Client ID (ID7) of type (NT)"), std::string::npos);
}

// The life time-out: the server goes away after the attach; the client
// ends with 1 without sending its log.
TEST(ClientRun, LifeTimeOutWithoutServer) {
    TempDir d;
    auto server = std::make_unique<StandIn>(script({{"Attach", "[{\"answer\": [\"Attached\", \"NT\", \"ID1\"], "
                                                               "\"read_after\": true}]"},
                                                    {"*", "[[\"Ok\"]]"}}));
    int port = server->port();
    ClientProgram client(d, client_args(d, port, free_port(kOwnAddress), {"-timeoutlife", "300"}),
                         {"ROLLOUT_TEST_TIME_SCALE=100"});
    ASSERT_TRUE(server->wait_until([](const std::vector<Entry>& es) {
        for (const Entry& e : es)
            if (e.kind == "verdict") return true;
        return false;
    }));
    server->stop();
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 1);
    std::string log = client.log();
    EXPECT_NE(log.find("Using (timeoutlife = 300)..."), std::string::npos);
    EXPECT_NE(log.find("Life of client has expired (300 sec)\nEnd of client...\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("LogClient"), std::string::npos);
}

// The idle time-out: only "Wait" answers; the client sends its log and ends with 0.
TEST(ClientRun, WaitTimeOutSendsTheLog) {
    TempDir d;
    StandIn server(script({{"Attach", kAttached},
                           {"GetVersion", "[[\"RolloutServer V1.2\"]]"},
                           {"WhatToDo", "[[\"Wait\"]]"},
                           {"LogClient", "[[\"Ok\"]]"}}));
    ClientProgram client(d, client_args(d, server.port(), free_port(kOwnAddress), {"-waittimeout", "300"}),
                         {"ROLLOUT_TEST_TIME_SCALE=100"});
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << client.log();
    std::string log = client.log();
    EXPECT_NE(log.find("Server mode set to (Older or Unknown)"), std::string::npos);
    EXPECT_NE(log.find("Nothing to do since (300 sec)\nEnd of client...\n"), std::string::npos) << log;
    auto sent = server.requests("LogClient");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].fields.size(), 6u);
    EXPECT_EQ(sent[0].fields[4], d.file("client.log"));
    EXPECT_NE(sent[0].fields[5].find("Nothing to do since (300 sec)"), std::string::npos);
    // About 300 s of polls every 5 s.
    EXPECT_GE(server.requests("WhatToDo").size(), 50u);
}

// Setting the clock back by three hours while the idle timer runs restarts
// it: the client still ends after its time-out, not three hours later.
TEST(ClientRun, ClockSetBackRestartsTheTimer) {
    TempDir d;
    std::string clock = d.file("clock");
    StandIn server(script({{"Attach", kAttached},
                           {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
                           {"WhatToDo", "[[\"Wait\"]]"},
                           {"LogClientFull", kCapture}}));
    ClientProgram client(d, client_args(d, server.port(), free_port(kOwnAddress), {"-waittimeout", "300"}),
                         {"ROLLOUT_TEST_TIME_SCALE=50", "ROLLOUT_TEST_CLOCK_FILE=" + clock});
    ASSERT_TRUE(server.wait_request("WhatToDo", 3));
    {
        std::ofstream(clock + ".new") << "-10800\n";
        fs::rename(clock + ".new", clock);
    }
    size_t before = server.requests("WhatToDo").size();
    // Without the restart the timer would run for three hours (216 s here).
    auto rc = client.wait(100s);
    ASSERT_TRUE(rc.has_value()) << client.log();
    EXPECT_EQ(*rc, 0) << client.log();
    // The timer restarted: another full round of polls came after the jump.
    EXPECT_GE(server.requests("WhatToDo").size(), before + 40);
    EXPECT_NE(client.log().find("Nothing to do since (300 sec)"), std::string::npos);
}

// ---- The same operations in the test's process, for states a whole run
// cannot set up directly ----

namespace {

class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        context_.ownShortName = KVXUnicodeString("myhost");
        context_.hostType = KVXUnicodeString("NT");
        context_.readTimeout = 120;
        old_ = BaseString::SetTraceSink([this](std::string_view l) {
            std::lock_guard<std::mutex> lock(mutex_);
            traces_.emplace_back(l);
        });
    }
    void TearDown() override { BaseString::SetTraceSink(std::move(old_)); }
    void use_server(const StandIn& s) {
        context_.SetServerPeer(KVXUnicodeString("127.0.0.1"), KVXUnicodeString("localhost"), s.port());
    }
    bool traced(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& t : traces_)
            if (t == line) return true;
        return false;
    }
    std::string all_traces() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const std::string& t : traces_) out += t + "\n";
        return out;
    }

    AgentContext context_;
    std::mutex mutex_;
    std::vector<std::string> traces_;
    BaseString::TraceSink old_;
};

}  // namespace

// The server's version answer decides the mode: the first known version it
// begins with, "RolloutServer V1.5.0" before "RolloutServer V1.5".
TEST_F(InProcess, ServerModeFromTheVersionAnswer) {
    struct Row {
        const char* version;
        int mode;
        const char* trace;
    };
    for (const Row& row : {Row{"RolloutServer V1.5.0 build 7", 3, "Server mode set to (RolloutServer V1.5.0 build 7)"},
                           Row{"RolloutServer V1.5.2", 4, "Server mode set to (RolloutServer V1.5.2)"},
                           Row{"RolloutServer V1.3.9", 1, "Server mode set to (RolloutServer V1.3.9)"},
                           Row{"RolloutServer V1.2", 0, "Server mode set to (Older or Unknown)"},
                           Row{"Other", 0, "Server mode set to (Older or Unknown)"}}) {
        StandIn server(script({{"GetVersion", "[" + json_list({row.version}) + "]"},
                               {"WhatToDo", "[[\"HardClose\"]]"}}));
        AgentContext c;
        c.SetServerPeer(KVXUnicodeString("127.0.0.1"), KVXUnicodeString("localhost"), server.port());
        c.AskWhatToDo();
        EXPECT_EQ(c.serverMode, row.mode) << row.version;
        EXPECT_EQ(c.endState, 1);
        EXPECT_TRUE(traced(row.trace)) << row.version << "\n" << all_traces();
        traces_.clear();
    }
}

// A hand-over that the own port answers wrongly ends the attach, and the
// server hears " failed".
TEST_F(InProcess, HandOverAnsweredWrongly) {
    StandIn ownPort(script({{"Internal", "[[\"Nope\", \"x\"]]"}}));
    StandIn server(script({{"Attach", "[{\"answer\": [\"Attached\", \"NT\", \"ID9\"], \"read_after\": true}]"}}));
    use_server(server);
    context_.ownAddress = KVXUnicodeString("127.0.0.1");
    context_.ownPort = ownPort.port();
    EXPECT_EQ(context_.AttachToServer(), 1);
    auto handOver = ownPort.requests("Internal");
    ASSERT_EQ(handOver.size(), 1u);
    EXPECT_EQ(handOver[0].fields, (std::vector<std::string>{"Internal", "UpdateAttachToServer", "NT", "ID9"}));
    ASSERT_TRUE(server.wait_until([](const std::vector<Entry>& es) {
        for (const Entry& e : es)
            if (e.kind == "verdict") return e.text == " failed";
        return false;
    })) << all_traces();
    EXPECT_TRUE(traced("Error in internal connection : message not recognized : Nope|x")) << all_traces();
    EXPECT_EQ(context_.attached, 0);
}

// Root's client, attached to its server: a peer of another user learns no id
// and cannot move the client to a server of its own (refused, traced with the
// peer; the other server never hears from the client). The same request from
// the server's side (here root, the server's user) moves it.
TEST(ClientRun, AnotherUserCannotMoveTheClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as nobody";
    TempDir d;
    StandIn server(script({{"Attach", "[{\"answer\": [\"Attached\", \"NT\", \"ID42\"], \"read_after\": true}]"},
                           {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
                           {"WhatToDo", "[[\"Wait\"]]"}}));
    StandIn other(script({{"*", "[[\"Wait\"]]"}}));
    ClientProgram client(d, client_args(d, server.port(), free_port(kOwnAddress)), {"ROLLOUT_TEST_TIME_SCALE=10"});
    ASSERT_TRUE(server.wait_request("WhatToDo")) << client.log();
    const std::string log = client.log();
    const size_t at = log.find("Client (myhost,");
    ASSERT_NE(at, std::string::npos) << log;
    const int port = std::stoi(log.substr(log.find(',', at + 15) + 1));  // "Client (myhost,TYPE,PORT)"

    auto version = send_fields(port, {"Control", "GetVersion"}, true, kOwnAddress);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, (std::vector<std::string>{"Client", "myhost,NT", "NoId",
                                                  "Error from client : message not authorized"}));
    const std::vector<std::string> move{"Server", "ID42", "GetStatus", "127.0.0.1", std::to_string(other.port())};
    auto refused = send_fields(port, move, true, kOwnAddress);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->back(), "Error from client : message not authorized");
    EXPECT_TRUE(client.wait_log("Error from client : message not authorized : Server|ID42|GetStatus|127.0.0.1|" +
                                    std::to_string(other.port()) + " (from 127.0.0.",
                                30s));
    EXPECT_NE(client.log().find(", user 65534)"), std::string::npos);
    // The client goes on polling its own server, and only it.
    const size_t polls = server.requests("WhatToDo").size();
    EXPECT_TRUE(server.wait_request("WhatToDo", polls + 2));
    EXPECT_TRUE(other.entries().empty());

    auto moved = send_fields(port, move, false, kOwnAddress);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, (std::vector<std::string>{"Client", "myhost,NT", "ID42", "Alive"}));
    EXPECT_TRUE(other.wait_request("WhatToDo"));
}
