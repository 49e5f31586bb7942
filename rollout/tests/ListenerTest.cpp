// The client's own port, served in the test's process: every request kind
// sent by the stand-in's `send` against a state set up for the row, and the
// answer and effect it must have; the peer checks; the failed byte transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "AgentContext.h"
#include "HostilePeers.h"
#include "KVXEnvironment.h"
#include "Eventually.h"
#include "RolloutTestSupport.h"
#include "SilentResolver.h"
#include "TestTime.h"

using namespace rollout_test;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

KVXUnicodeString W(const std::string& s) { return KVXUnicodeString(s); }

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = BaseString::SetTraceSink([this](std::string_view l) {
            std::lock_guard<std::mutex> lock(mutex_);
            traces_.emplace_back(l);
        });
        server_ = std::make_unique<StandIn>(script({{"InfoCom", "[[\"Ok\"]]"},
                                                    {"PutCommandData", "[[\"Data stored\"]]"},
                                                    {"GetCommandData", "[[\"Result\", \"from server\"]]"},
                                                    {"GetRolloutHostData", "[[\"NoResult\"]]"},
                                                    {"PutRolloutHostData", "[[\"Error from server : bad data format\"]]"},
                                                    {"LogClientFull", "[[\"Ok\"]]"}}));
        ASSERT_GT(server_->port(), 0);
    }
    void TearDown() override { BaseString::SetTraceSink(std::move(old_)); }

    // A client attached as ID1 (unless told otherwise) with its own port open.
    std::unique_ptr<AgentContext> client(bool attachedAlready = true) {
        auto c = std::make_unique<AgentContext>();
        c->hostType = W("NT");
        c->sequenceHostType = W("NT");
        c->readTimeout = 120;
        c->serverMode = 8;
        if (attachedAlready) {
            c->clientId = W("ID1");
            c->attached = 1;
        }
        c->SetServerPeer(W("127.0.0.1"), W("localhost"), server_->port());
        EXPECT_EQ(c->OpenClientSocket(free_port("127.0.0.1"), 20), 0);
        return c;
    }
    // Loads a sequence for the client: c1 (BLOCKING, data K=v1), c2 (its
    // source is c1), the host with data H=1.
    static void load(AgentContext& c) {
        ClientMessage answer{W("RelSeqT"), W("HOST myhost NT " + std::to_string(c.ownPort) + " data=H=1"),
                             W("SEQUENCE s"), W("COMMAND s c1 arg=/bin/true kind=BLOCKING data=K=v1"),
                             W("COMMAND s c2 arg=/bin/true source=c1 after=c1 data=K=v2")};
        ASSERT_EQ(c.LoadSequence(answer), 0);
        c.RefreshSequence();
    }
    static Command* command(AgentContext& c, const char* name) {
        return c.sequence->ExistAttachedCommandInAllSequence(W(name));
    }
    // Sends one request to the client's port and serves it (a request that
    // waits for a worker is answered on a later turn of the loop).
    // `host` is the address the request goes to ("::ffff:127.0.0.1": from an
    // IPv6 socket holding IPv4-mapped addresses).
    std::optional<std::vector<std::string>> ask(AgentContext& c, const std::vector<std::string>& fields,
                                                bool asNobody = false, const std::string& host = "127.0.0.1") {
        std::optional<std::vector<std::string>> answer;
        std::thread sender([&] { answer = send_fields(c.ownPort, fields, asNobody, host); });
        c.ServeClientSocket(120);
        const auto end = std::chrono::steady_clock::now() + testing_support::scaled(120s);
        while (c.SlowCallsInFlight() > 0 && std::chrono::steady_clock::now() < end) c.ServeClientSocket(1);
        sender.join();
        return answer;
    }
    bool traced(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& t : traces_)
            if (t == line) return true;
        return false;
    }

    TempDir dir_;
    ScopedEnv ownHost_{"ROLLOUT_TEST_OWN_HOST", "myhost,127.0.0.1"};
    std::string config_ = write_config(dir_, "dbg", "dbgpw");
    ScopedEnv configEnv_{"ROLLOUTCLIENT_CONFIG", config_.c_str()};
    std::unique_ptr<StandIn> server_;
    std::mutex mutex_;
    std::vector<std::string> traces_;
    BaseString::TraceSink old_;
};

struct Row {
    const char* what;
    std::function<void(AgentContext&)> setup;
    std::vector<std::string> request;
    std::vector<std::string> answer;  // after the header
    std::function<void(AgentContext&)> effect;
};

const std::string kNotAuthorized = "Error from client : message not authorized";
const std::string kNotRecognized = "Error from client : message not recognized";

}  // namespace

TEST_F(Listener, RequestTable) {
    auto noId = [](AgentContext& c) { c.clientId = W("NoId"); };
    auto none = [](AgentContext&) {};
    auto withSequence = [](AgentContext& c) { load(c); };
    auto c1Blocked = [](AgentContext& c) {
        load(c);
        Command* c1 = command(c, "c1");
        c1->SetCommandState(TERMINATED);
        c1->SetCommandReturnCode(3);
    };
    auto c1Running = [](AgentContext& c) {
        load(c);
        command(c, "c1")->SetCommandState(ACTIVATED);
    };
    const std::string version = kRolloutClientVersion;
    std::vector<Row> rows = {
        {"empty request", none, {}, {"Error from client : empty message"}, nullptr},
        {"unknown kind", none, {"Foo", "Bar"}, {kNotRecognized}, nullptr},
        // Server requests.
        {"server, not attached", noId, {"Server", "NoId", "GetStatus"}, {"NoId"}, nullptr},
        {"server, wrong id", none, {"Server", "ID2", "GetStatus"}, {"BadId"}, nullptr},
        {"server status", none, {"Server", "ID1", "GetStatus"}, {"Alive"}, nullptr},
        {"server switch",
         none,
         {"Server", "ID1", "GetStatus", "127.0.0.1", "4567"},
         {"Alive"},
         [](AgentContext& c) {
             EXPECT_EQ(c.serverPort, 4567);
             EXPECT_EQ(c.serverAddress, "127.0.0.1");
         }},
        {"server switch to the client itself",
         none,
         {"Server", "ID1", "GetStatus", "myhost", "OWNPORT"},
         {"Error"},
         [this](AgentContext& c) { EXPECT_EQ(c.serverPort, server_->port()); }},
        {"server switch, port no number", none, {"Server", "ID1", "GetStatus", "127.0.0.1", "x"}, {"Error"}, nullptr},
        {"server pause", none, {"Server", "ID1", "Pause"}, {"Paused"}, [](AgentContext& c) { EXPECT_EQ(c.paused, 1); }},
        {"server continue",
         [](AgentContext& c) { c.paused = 1; },
         {"Server", "ID1", "Continue"},
         {"Continued"},
         [](AgentContext& c) { EXPECT_EQ(c.paused, 0); }},
        {"server close", none, {"Server", "ID1", "Close"}, {"Closed"}, [](AgentContext& c) { EXPECT_EQ(c.endState, 2); }},
        {"server close, field too many", none, {"Server", "ID1", "Close", "x"}, {kNotRecognized}, nullptr},
        // Internal requests.
        {"internal info",
         none,
         {"Internal", "ID1", "GetInfo"},
         {"Result", "ROLLOUT_SERVER_HOSTNAME=localhost", "ROLLOUT_SERVER_HOSTPORT=SERVERPORT"},
         nullptr},
        {"internal info before the attach",
         noId,
         {"Internal", "NoId", "GetInfo"},
         {"Result", "ROLLOUT_SERVER_HOSTNAME=localhost", "ROLLOUT_SERVER_HOSTPORT=SERVERPORT"},
         nullptr},
        {"internal, wrong id",
         none,
         {"Internal", "ID2", "GetInfo"},
         {"Error from client : internal message has a bad id"},
         nullptr},
        {"internal, unknown request",
         none,
         {"Internal", "ID1", "Foo"},
         {"Error from client : internal message not recognized"},
         nullptr},
        {"internal data from the sources", withSequence, {"Internal", "ID1", "GetCommandData", "c2", "K", "first"},
         {"Result", "v1"}, nullptr},
        {"internal data, bad mode", withSequence, {"Internal", "ID1", "GetCommandData", "c2", "K", "most"},
         {"Error from client : bad mode"}, nullptr},
        {"internal data from the server", withSequence, {"Internal", "ID1", "GetCommandData", "c2", "K", "duplicate"},
         {"Result", "from server"}, nullptr},
        {"internal data from a source command", withSequence,
         {"Internal", "ID1", "GetCommandData", "c2", "K", "first", "c1"}, {"Result", "v1"}, nullptr},
        {"internal data of a source sequence, first", withSequence,
         {"Internal", "ID1", "GetCommandData", "c1", "K", "first", "s"}, {"Result", "v1"}, nullptr},
        {"internal data of a source sequence, duplicate", withSequence,
         {"Internal", "ID1", "GetCommandData", "c1", "K", "duplicate", "s"}, {"Result", "v1", "v2"}, nullptr},
        {"internal data of a source sequence, noduplicate", withSequence,
         {"Internal", "ID1", "GetCommandData", "c1", "K", "noduplicate", "s"}, {"NoResult"}, nullptr},
        {"internal data of an unknown source: the server", withSequence,
         {"Internal", "ID1", "GetCommandData", "c1", "K", "first", "zz"}, {"Result", "from server"}, nullptr},
        {"internal data stored",
         withSequence,
         {"Internal", "ID1", "PutCommandData", "c1", "K=v2"},
         {"Data stored"},
         [](AgentContext& c) {
             KVXUnicodeString v;
             EXPECT_EQ(command(c, "c1")->GetCommandDataString(v, W("K")), 0);
             EXPECT_EQ(v, "v2");
         }},
        {"internal host data from the sequence", withSequence,
         {"Internal", "ID1", "GetRolloutHostData", "myhost", "NT"}, {"Result", "H=1"}, nullptr},
        {"internal host data from the server", withSequence,
         {"Internal", "ID1", "GetRolloutHostData", "NoHost", "NT"}, {"NoResult"}, nullptr},
        {"internal host data refused by the server", withSequence,
         {"Internal", "ID1", "PutRolloutHostData", "myhost", "NT", "bad"}, {"Error from server : bad data format"},
         nullptr},
        // Operator requests (no user credentials known: local peers pass).
        {"version before the attach", noId, {"Control", "GetVersion"}, {version}, nullptr},
        {"close before the attach", noId, {"Control", "Close"}, {"NoId"}, nullptr},
        {"debug status", none, {"Debug", "GetStatus"}, {"Alive"}, nullptr},
        {"control status is no request", none, {"Control", "GetStatus"}, {kNotRecognized}, nullptr},
        {"debug switch", none, {"Debug", "GetStatus", "127.0.0.1", "4568"}, {"Alive"},
         [](AgentContext& c) { EXPECT_EQ(c.serverPort, 4568); }},
        {"control data is no request", withSequence, {"Control", "GetCommandData", "c2", "K", "first"},
         {kNotRecognized}, nullptr},
        {"debug data", withSequence, {"Debug", "GetCommandData", "c2", "K", "first"}, {"Result", "v1"}, nullptr},
        {"crypted id dropped", none, {"anything", "Control", "Pause"}, {"Paused"}, nullptr},
        {"host line, waiting", none, {"Control", "GetInfoRolloutHost"}, {"[myhost,NT,OWNPORT]...(Waiting,Continued)"},
         nullptr},
        {"host line, running and paused",
         [](AgentContext& c) {
             load(c);
             c.paused = 1;
         },
         {"Control", "GetInfoRolloutHost"},
         {"[myhost,NT,OWNPORT]...(Running,Paused)"},
         nullptr},
        {"sequence text without sequence", none, {"Control", "GetInfoRolloutSequence"}, {"No RolloutSequence"}, nullptr},
        {"blocked commands without sequence", none, {"Control", "GetInfoBlockedCommand"}, {"No RolloutSequence"},
         nullptr},
        {"no blocked command", withSequence, {"Control", "GetInfoBlockedCommand"}, {"No command blocked"}, nullptr},
        {"a blocked command", c1Blocked, {"Control", "GetInfoBlockedCommand"}, {"c1 is blocked"}, nullptr},
        {"kill without sequence", none, {"Control", "KillCommand", "c1"}, {"No RolloutSequence"}, nullptr},
        {"kill of an unknown command", withSequence, {"Control", "KillCommand", "zz"}, {"Command not exist"}, nullptr},
        {"kill of a command not started", withSequence, {"Debug", "ForceKillCommandTree", "c1"},
         {"Command not activated"}, nullptr},
        {"kill, bad fourth field", withSequence, {"Control", "KillCommand", "c1", "Again"}, {kNotRecognized}, nullptr},
        {"control reset of a running command",
         c1Running,
         {"Control", "InfoCom", "c1", "NONE"},
         {"Error from client : transition to (NONE) for command (c1) not available"},
         nullptr},
        {"debug reset of a running command",
         c1Running,
         {"Debug", "InfoCom", "c1", "NONE"},
         {"Ok"},
         [](AgentContext& c) { EXPECT_EQ(command(c, "c1")->GetCommandState(), NONE); }},
        {"control takes a command out",
         withSequence,
         {"Control", "InfoCom", "c1", "DESACTIVATED"},
         {"Ok"},
         [](AgentContext& c) { EXPECT_EQ(command(c, "c1")->GetCommandState(), DESACTIVATED); }},
        {"debug ends a command",
         withSequence,
         {"Debug", "InfoCom", "c1", "TERMINATED", "x"},
         {"Ok"},
         [](AgentContext& c) {
             EXPECT_EQ(command(c, "c1")->GetCommandState(), TERMINATED);
             EXPECT_EQ(command(c, "c1")->GetCommandReturnCode(), 0);
         }},
        {"report of an unknown command", withSequence, {"Debug", "InfoCom", "zz", "NONE"},
         {"Error from client : command (zz) not exist"}, nullptr},
        {"report with a bad state", withSequence, {"Debug", "InfoCom", "c1", "FOO"}, {"Error from client : bad format"},
         nullptr},
        {"unblock with a code that is no number",
         c1Blocked,
         {"Control", "UnBlockCommand", "c1", "abc"},
         {"Command unblocked"},
         [](AgentContext& c) { EXPECT_EQ(command(c, "c1")->GetCommandReturnCode(), 0); }},
        {"unblock with a failing code", c1Blocked, {"Control", "UnBlockCommand", "c1", "4"}, {"Command not unblocked"},
         nullptr},
        {"unblock of a command not blocked", withSequence, {"Control", "UnBlockCommand", "c1", "0"},
         {"Error from client : command not blocking"}, nullptr},
        {"unblock with retry",
         c1Blocked,
         {"Control", "UnBlockCommandWithRetry", "c1"},
         {"Command unblocked with retry"},
         [](AgentContext& c) { EXPECT_EQ(command(c, "c1")->GetCommandState(), NONE); }},
        {"operator close", none, {"Control", "Close"}, {"Closed"}, [](AgentContext& c) { EXPECT_EQ(c.endState, 2); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = client(true);
        row.setup(*c);
        auto answer = ask(*c, row.request);
        ASSERT_TRUE(answer.has_value());
        std::vector<std::string> want{"Client", "myhost,NT", c->clientId};
        for (std::string a : row.answer) {
            for (const auto& [tag, value] : {std::pair<std::string, int>{"OWNPORT", c->ownPort},
                                             std::pair<std::string, int>{"SERVERPORT", server_->port()}})
                if (auto p = a.find(tag); p != std::string::npos) a.replace(p, tag.size(), std::to_string(value));
            want.push_back(a);
        }
        std::vector<std::string> request = row.request;
        EXPECT_EQ(*answer, want);
        if (row.effect) row.effect(*c);
    }
    // The operator "Close" answers after the client log went out.
    EXPECT_TRUE(traced("End of client..."));
}

// Operator requests once the server gave user credentials: the crypted id
// must match them (login with or without its domain part), or the debug pair.
TEST_F(Listener, OperatorCredentials) {
    const std::string key = key_file(dir_);
    struct Cred {
        const char* what;
        std::vector<std::string> parts;  // empty: no crypted id
        const char* kind;
        const char* request;
        std::string answer;
    };
    const std::vector<Cred> rows = {
        {"login without domain, second part", {"alice", "pw2"}, "Control", "Pause", "Paused"},
        {"login with another domain, second part", {"OTHER\\ALICE", "pw2"}, "Control", "Pause", "Paused"},
        {"whole login, third part", {"dom\\alice", "pw3"}, "Control", "Pause", "Paused"},
        {"login without domain, third part", {"alice", "pw3"}, "Control", "Pause", kNotAuthorized},
        {"wrong password", {"alice", "pw"}, "Control", "Pause", kNotAuthorized},
        {"debug pair as control", {"dbg", "dbgpw"}, "Control", "Pause", "Paused"},
        {"debug pair", {"dbg", "dbgpw"}, "Debug", "GetStatus", "Alive"},
        {"user as debug", {"alice", "pw2"}, "Debug", "GetStatus", kNotAuthorized},
        {"debug with a wrong password", {"dbg", "x"}, "Debug", "GetStatus", kNotAuthorized},
        {"no crypted id", {}, "Control", "Pause", kNotAuthorized},
    };
    for (const Cred& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = client(true);
        c->userCredentialsKnown = 1;
        c->userLogin = W("DOM\\Alice");
        c->userIdSecond = W("pw2");
        c->userIdThird = W("pw3");
        c->debugLogin = W("dbg");
        c->debugPassword = W("dbgpw");
        std::vector<std::string> request;
        if (!row.parts.empty()) request.push_back(crypt(key, row.parts));
        request.push_back(row.kind);
        request.push_back(row.request);
        auto answer = ask(*c, request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, (std::vector<std::string>{"Client", "myhost,NT", "ID1", row.answer}));
    }
    // While the debug password is empty, no request passes as the pair.
    auto c = client(true);
    c->userCredentialsKnown = 1;
    c->userLogin = W("alice");
    c->debugLogin = W("dbg");
    auto answer = ask(*c, {crypt(key, {"dbg", ""}), "Debug", "GetStatus"});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), kNotAuthorized);
}

// Crypted ids that are not an operator's: forged or cut (the cipher's tag
// fails), made with another key, the client's own user id of the attach
// answer sent back to it, and ids of credentials the client no longer has.
TEST_F(Listener, ForgedAndReplayedCryptedIds) {
    const std::string key = key_file(dir_);
    const std::string otherKey = dir_.write("other.hex", "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n");
    ::chmod(otherKey.c_str(), 0600);
    const std::string good = crypt(key, {"alice", "pw2"});
    std::string flipped = good;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"one character changed", flipped},
        {"cut short", good.substr(0, good.size() - 4)},
        {"not base64", "%%%%"},
        {"empty", ""},
        {"another key", crypt(otherKey, {"alice", "pw2"})},
        {"the attach answer's id", crypt(key, {"DOM\\alice", "pw2", "pw3"})},
        {"a password the client does not have", crypt(key, {"alice", "old2"})},
    };
    auto attached = [&] {
        auto c = client(true);
        c->HandleAttached(ClientMessage{W("Internal"), W("UpdateAttachToServer"), W("NT"), W("ID1"),
                                        W(crypt(key, {"DOM\\alice", "pw2", "pw3"}))});
        EXPECT_EQ(c->userCredentialsKnown, 1);
        return c;
    };
    for (const auto& [what, id] : refused) {
        SCOPED_TRACE(what);
        auto c = attached();
        auto answer = ask(*c, {id, "Control", "Pause"});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->back(), kNotAuthorized);
        EXPECT_EQ(c->paused, 0);
    }
    // The operator's own id passes, as often as it is sent.
    auto c = attached();
    for (int i = 0; i < 2; ++i) {
        auto answer = ask(*c, {good, "Control", "Pause"});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->back(), "Paused");
    }
}

// The attach thread's hand-over is taken once, with exactly its fields.
TEST_F(Listener, HandOverOnceWithItsFields) {
    auto c = client(false);
    std::vector<std::string> handOver{"Internal", "UpdateAttachToServer", "NT", "ID5"};
    auto answer = ask(*c, handOver);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Error from client : internal message has a bad id");  // nobody waits for it
    ClientMessage expected;
    for (const std::string& f : handOver) expected.Append(W(f));
    c->ExpectHandOver(expected);
    answer = ask(*c, {"Internal", "UpdateAttachToServer", "NT", "ID6"});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Error from client : internal message has a bad id");
    EXPECT_EQ(c->clientId, "NoId");
    answer = ask(*c, handOver);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::vector<std::string>{"UpdateAttachToServerOk"});
    EXPECT_EQ(c->clientId, "ID5");
    EXPECT_EQ(c->attached, 1);
    answer = ask(*c, handOver);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Error from client : internal message has a bad id");
}

// A peer of another user on this host: operator and internal requests are
// refused, and so is every server request that would change what the client
// polls or runs; a status check, also one that names the server the client
// has, is still answered (a newer client of another user relays the
// server's checks). No answer shows the id to a peer that did not name it.
TEST_F(Listener, RequestsOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the sender as nobody";
    const std::string otherServer = std::to_string(free_port("127.0.0.1"));
    const std::string ownServer = std::to_string(server_->port());
    struct Case {
        std::vector<std::string> request;
        std::string answer;
        const char* id;  // the header's id field
        bool traced;     // refused with the peer in the trace
    };
    const std::vector<Case> rows = {
        {{"Control", "Pause"}, kNotAuthorized, "NoId", true},
        {{"Control", "GetVersion"}, kNotAuthorized, "NoId", true},
        {{"Debug", "GetStatus", "127.0.0.1", otherServer}, kNotAuthorized, "NoId", true},
        {{"Internal", "ID1", "GetInfo"}, kNotAuthorized, "ID1", true},
        {{"Internal", "UpdateAttachToServer", "NT", "ID9"}, "Error from client : internal message has a bad id", "NoId",
         false},
        {{"Server", "ID7", "GetStatus"}, "BadId", "NoId", false},
        {{"Server", "ID1", "GetStatus"}, "Alive", "ID1", false},
        {{"Server", "ID1", "GetStatus", "127.0.0.1", ownServer}, "Alive", "ID1", false},
        {{"Server", "ID1", "GetStatus", "127.0.0.1", otherServer}, kNotAuthorized, "ID1", true},
        {{"Server", "ID1", "GetStatus", "myhost", otherServer}, kNotAuthorized, "ID1", true},
        {{"Server", "ID1", "Pause"}, kNotAuthorized, "ID1", true},
        {{"Server", "ID1", "Close"}, kNotAuthorized, "ID1", true},
        {{"Bogus"}, kNotRecognized, "NoId", false},
    };
    for (const Case& row : rows) {
        std::string text;
        for (const auto& f : row.request) text += (text.empty() ? "" : "|") + f;
        SCOPED_TRACE(text);
        auto c = client(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            traces_.clear();
        }
        auto answer = ask(*c, row.request, true);
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->size(), 4u);
        EXPECT_EQ((*answer)[2], row.id);
        EXPECT_EQ(answer->back(), row.answer);
        EXPECT_EQ(c->paused, 0);
        EXPECT_EQ(c->endState, 0);
        EXPECT_EQ(c->GetServerPeer().port, server_->port());
        bool peerTraced = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& t : traces_)
                if (t.rfind("Error from client : message not authorized : " + text + " (from 127.0.0.1:", 0) == 0 &&
                    t.find(", user 65534)") != std::string::npos)
                    peerTraced = true;
        }
        EXPECT_EQ(peerTraced, row.traced);
    }
    // Before the attach the refusal shows no id either.
    auto c = client(false);
    auto answer = ask(*c, {"Control", "GetVersion"}, true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (std::vector<std::string>{"Client", "myhost,NT", "NoId", kNotAuthorized}));
    // From an IPv6 socket that connects to 127.0.0.1 the peer is its user as
    // well: nobody is refused, our own user (root) is served.
    c = client(true);
    answer = ask(*c, {"Control", "Pause"}, true, "::ffff:127.0.0.1");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), kNotAuthorized);
    EXPECT_EQ(c->paused, 0);
    answer = ask(*c, {"Control", "Pause"}, false, "::ffff:127.0.0.1");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Paused");
    EXPECT_EQ(c->paused, 1);
}

// The server may move the client even when it runs on this host as another
// user than the client: the client knows the server's user from its own
// connections to it. Before it has talked to that server, the same request
// from that user is refused.
TEST_F(Listener, ServerOfAnotherUserOnThisHost) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as nobody";
    // A one-shot server of the user nobody: answers one text with "Ok".
    const char* kServer = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print("port", s.getsockname()[1], flush=True)
c, _ = s.accept()
def read(n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: sys.exit(1)
        b += d
    return b
read(int(read(10)))
c.sendall(b"0000000002Ok")
c.close()
)PY";
    testing_support::ChildProcess nobodyServer(
        "/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", kServer});
    const std::optional<int> port = nobodyServer.read_port(30s);
    ASSERT_TRUE(port.has_value());
    auto c = client(true);
    c->SetServerPeer(W("127.0.0.1"), W("localhost"), *port);
    const std::string next = std::to_string(free_port("127.0.0.1"));
    const std::vector<std::string> move{"Server", "ID1", "GetStatus", "127.0.0.1", next};
    auto answer = ask(*c, move, true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), kNotAuthorized);
    EXPECT_EQ(c->GetServerPeer().port, *port);

    ClientMessage reply;
    KVXUnicodeString error;
    ASSERT_EQ(c->ExchangeWithServer(ClientMessage{W("Client"), W("myhost,NT"), W("ID1"), W("GetVersion")}, reply,
                                    W("127.0.0.1"), *port, error, exchange::kPoll),
              1)
        << error;
    answer = ask(*c, move, true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Alive");
    EXPECT_EQ(c->GetServerPeer().port, std::stoi(next));
    // The new server's user is not known yet.
    answer = ask(*c, {"Server", "ID1", "Pause"}, true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), kNotAuthorized);
}

// Any local user may listen on the server's port of this host while the
// server does not: such a user is the server only for as long as its
// listener answers the client's exchanges. One that took the client's first
// connection and closed it without an answer, then gave the port up, is
// refused every request the server may make and learns no id, and so does
// one that answered once the server's own listener has answered after it.
TEST_F(Listener, AnotherUserWhoHeldTheServerPortFirstIsNotTheServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take the port as nobody";
    // A listener of the user nobody on a port of its choice: takes one
    // connection, reads its request and answers it with the text of its
    // argument (or closes it without an answer), then gives the port up (its
    // time-wait entry does not keep the next listener off).
    const char* kSquatter = R"PY(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(1)
print("port", s.getsockname()[1], flush=True)
c, _ = s.accept()
def read(n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: sys.exit(1)
        b += d
    return b
read(int(read(10)))
if len(sys.argv) > 1: c.sendall(b"%010d" % len(sys.argv[1]) + sys.argv[1].encode())
c.close(); s.close()
print("gone", flush=True)
)PY";
    const ClientMessage poll{W("Client"), W("myhost,NT"), W("ID1"), W("WhatToDo")};
    struct Case {
        const char* what;
        std::vector<std::string> answer;  // the squatter's answer to the first exchange; none: it closes
    };
    for (const Case& row : {Case{"closed without an answer", {}}, Case{"answered, then the server came", {"Wait"}}}) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                                      "-c", kSquatter};
        args.insert(args.end(), row.answer.begin(), row.answer.end());
        testing_support::ChildProcess squatter("/usr/bin/setpriv", args);
        const std::optional<int> port = squatter.read_port(30s);
        ASSERT_TRUE(port.has_value());
        auto c = client(true);
        // The client was moved to a server of this host not listening yet:
        // its first connection there reaches the squatter.
        c->SetServerPeer(W("127.0.0.1"), W("localhost"), *port);
        ClientMessage reply;
        KVXUnicodeString error;
        EXPECT_EQ(c->ExchangeWithServer(poll, reply, W("127.0.0.1"), *port, error, exchange::kPoll),
                  row.answer.empty() ? -1 : 1);
        ASSERT_TRUE(squatter.wait_line("gone", 30s));
        ASSERT_EQ(squatter.wait_exit(30s), 0);
        const std::string next = std::to_string(free_port("127.0.0.1"));
        auto refused_all = [&] {
            // A wrong id's answer does not show the client's.
            const auto badId = ask(*c, {"Server", "ID7", "GetStatus"}, true);
            ASSERT_TRUE(badId.has_value());
            ASSERT_EQ(badId->size(), 4u);
            EXPECT_EQ((*badId)[2], "NoId");
            EXPECT_EQ(badId->back(), "BadId");
            for (const std::vector<std::string>& request :
                 {std::vector<std::string>{"Server", "ID1", "GetStatus", "127.0.0.1", next},
                  std::vector<std::string>{"Server", "ID1", "Pause"}, std::vector<std::string>{"Server", "ID1", "Close"}}) {
                SCOPED_TRACE(request[2]);
                auto answer = ask(*c, request, true);
                ASSERT_TRUE(answer.has_value());
                EXPECT_EQ(answer->back(), kNotAuthorized);
                EXPECT_EQ(c->GetServerPeer().port, *port);
                EXPECT_EQ(c->paused, 0);
                EXPECT_EQ(c->endState, 0);
            }
        };
        if (row.answer.empty()) refused_all();
        // The server, another user than nobody, takes its port and answers:
        // nobody is still no server.
        StandIn server(script({{"WhatToDo", "[[\"Wait\"]]"}}), *port);
        ASSERT_EQ(server.port(), *port);
        ASSERT_EQ(c->ExchangeWithServer(poll, reply, W("127.0.0.1"), *port, error, exchange::kPoll), 1) << error;
        refused_all();
    }
}

// Descriptors this process holds.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Peers that connect and then send nothing, part of a length, or one byte
// at a time hold up no one: a status request from 127.0.0.1 is answered
// while they run; they are closed at the idle limit or at the request
// deadline, traced with the peer. One peer holds at most its share of the
// slots while some are free, and that peer is the address and, on this
// host, the user: another local user's connections do not count against
// ours. When two or three peers have filled every slot, the newcomer takes
// one from the peer holding the most, traced with that peer. Afterwards no
// connection or descriptor is left.
TEST_F(Listener, HostilePeersHoldUpNoOne) {
    using testing_support::HostileMode;
    using testing_support::HostilePeers;
    using Kind = HostileMode::Kind;
    // The limits, in whole seconds: 1 s of idleness and 4 s for a whole
    // text, stretched by the build's time factor; the peers that fill every
    // slot get an idle limit they cannot reach before the test closes them.
    auto stretched = [](int seconds) { return static_cast<int>(std::ceil(seconds * testing_support::time_factor())); };
    const int idle = stretched(1), whole = stretched(4), long_idle = stretched(600);
    const bool root = ::geteuid() == 0;
    // A loopback peer is its local user, whatever address it comes from.
    const std::string me = "local user " + std::to_string(::geteuid());
    constexpr uid_t nobody = 65534, another = 65533;
    const std::string silentClose = "nothing sent within " + std::to_string(idle) + " s";
    const std::string headerClose = "no whole length within " + std::to_string(idle) + " s of its first byte";
    const std::string partialClose = "no whole text within " + std::to_string(whole) + " s of its first byte";
    const std::string evicted = "All connection slots are taken: closed a connection of local user 6553";
    const std::string serves = ") to serve " + me;
    struct Group {
        std::string source;  // "": 127.0.0.1
        std::optional<uid_t> owner;
        size_t count;
        Kind kind;
        std::string prefix;
        size_t spread = 1;  // the addresses from `source` on that the connections come from in turn
        bool mapped = false;  // from IPv6 sockets holding IPv4-mapped addresses
    };
    struct Case {
        const char* what;
        std::vector<Group> groups;
        int idleLimit;
        std::string closedBy;  // in a trace "read from 127.0.0.x:port failed : ..."
        std::string refused;   // a refusal traced, or ""
        // Requests that peers send whole and close before their answers,
        // before the port is served (so each has closed before the client
        // looks at it): each is refused, traced, and changes nothing.
        std::vector<std::string> closedFirst = {};
    };
    const std::string movedTo = std::to_string(free_port("127.0.0.1"));
    const std::vector<Case> rows = {
        {"silent", {{"", {}, 20, Kind::silent, ""}}, idle, silentClose, ""},
        {"partial headers", {{"", {}, 20, Kind::partial, "00000"}}, idle, headerClose, ""},
        {"drip", {{"", {}, 20, Kind::drip, "0000001000"}}, idle, partialClose, ""},
        {"one user over 40 addresses past its share",
         {{"127.0.0.5", nobody, 40, Kind::silent, "", 40}},
         idle,
         silentClose,
         "connection from local user 65534 refused : the peer holds its share of 32 connections"},
        {"one user on IPv4-mapped sockets past its share",
         {{"127.0.0.5", nobody, 40, Kind::silent, "", 40, true}},
         idle,
         silentClose,
         "connection from local user 65534 refused : the peer holds its share of 32 connections"},
        {"two other users over many addresses holding every slot",
         {{"127.0.0.2", nobody, 32, Kind::partial, "0", 16}, {"127.0.0.40", another, 32, Kind::partial, "0", 16}},
         long_idle,
         evicted,
         ""},
        {"two other users trickling on every slot",
         {{"127.0.0.2", nobody, 32, Kind::drip, "0000001000", 2},
          {"127.0.0.40", another, 32, Kind::drip, "0000001000", 2}},
         long_idle,
         evicted,
         ""},
        {"another local user on 127.0.0.1 and 127.0.0.2, and a third",
         {{"", nobody, 40, Kind::partial, "0"}, {"127.0.0.2", nobody, 32, Kind::partial, "0"},
          {"127.0.0.3", another, 32, Kind::partial, "0"}},
         long_idle,
         evicted,
         "connection from local user 65534 refused : the peer holds its share of 32 connections"},
        {"another user's operator requests closed before their answers",
         {{"", nobody, 4, Kind::send_and_close, framed({"Debug", "GetStatus", "127.0.0.1", movedTo})},
          {"", another, 4, Kind::send_and_close, framed({"Control", "Close"})}},
         idle,
         "",
         "",
         {"Debug|GetStatus|127.0.0.1|" + movedTo, "Control|Close"}},
        {"another user's operator requests on IPv4-mapped sockets closed before their answers",
         {{"", nobody, 4, Kind::send_and_close, framed({"Control", "Pause"}), 1, true}},
         idle,
         "",
         "",
         {"Control|Pause"}},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.what);
        const bool otherUser = std::any_of(row.groups.begin(), row.groups.end(), [](const Group& g) { return g.owner; });
        if (otherUser && !root) {
            std::cout << "[  SKIPPED ] " << row.what << ": another user's connections need root\n";
            continue;
        }
        auto c = client(true);
        c->readTimeout = whole;
        c->peerIdleTimeout = row.idleLimit;
        const size_t idleDescriptors = open_descriptors();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            traces_.clear();
        }
        // The peers connect while the port is served (its backlog is smaller
        // than the slots).
        std::vector<std::unique_ptr<HostilePeers>> peers;
        std::atomic<bool> connected{false};
        const bool closesFirst = !row.closedFirst.empty();
        std::thread opener([&] {
            for (const Group& g : row.groups) {
                HostileMode mode;
                mode.kind = g.kind;
                mode.prefix = g.prefix;
                mode.interval = 200ms;
                mode.source = g.source;
                mode.spread = g.spread;
                mode.owner = g.owner;
                mode.v4_mapped = g.mapped;
                peers.push_back(std::make_unique<HostilePeers>(c->ownPort, g.count, mode));
            }
            connected = true;
        });
        while (!connected)
            if (!closesFirst) c->ServeClientSocket(1);
        opener.join();
        size_t expected = 0;
        for (size_t i = 0; i < peers.size(); ++i) {
            EXPECT_EQ(peers[i]->opened(), row.groups[i].count);
            expected += row.groups[i].count;
        }
        // The refusals of a request text, which name no user.
        auto refusals = [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t n = 0;
            for (const std::string& t : traces_)
                n += t.rfind("Error from client : message not authorized : " + text + " (from 127.0.0.1:", 0) == 0 &&
                     t.find(", user ") == std::string::npos;
            return n;
        };
        if (closesFirst) {
            // The closed peers' requests are served first.
            auto all_refused = [&] {
                size_t n = 0;
                for (const std::string& text : row.closedFirst) n += refusals(text);
                return n == expected;
            };
            const auto until = std::chrono::steady_clock::now() + testing_support::scaled(60s);
            while (!all_refused() && c->endState == 0 && std::chrono::steady_clock::now() < until)
                c->ServeClientSocket(1);
        }
        auto answer = ask(*c, {"Server", "ID1", "GetStatus"});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->back(), "Alive");
        EXPECT_LE(c->PendingConnections(), 64u);
        if (!row.refused.empty()) {
            EXPECT_TRUE(traced("accept on port " + std::to_string(c->ownPort) + " : " + row.refused));
        }
        if (closesFirst) {
            // Neither the client's own user nor any user: refused, and the
            // client still runs and polls the same server.
            EXPECT_EQ(c->endState, 0);
            EXPECT_EQ(c->GetServerPeer().port, server_->port());
            for (const std::string& text : row.closedFirst) EXPECT_EQ(refusals(text), 4u) << text;
        }
        auto named = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& t : traces_)
                if (t.rfind("read from 127.0.0.", 0) == 0 && t.find(" failed : ") != std::string::npos &&
                    t.find(row.closedBy) != std::string::npos &&
                    (row.closedBy.find(evicted) != 0 || t.find(serves) != std::string::npos))
                    return true;
            return false;
        };
        // The limits close the attackers; those the test holds past them go
        // when it lets them go.
        const auto end = std::chrono::steady_clock::now() + testing_support::scaled(60s);
        auto all_closed = [&] {
            size_t closed = 0;
            for (const auto& p : peers) closed += p->closed();
            return closed == expected;
        };
        const bool held = row.idleLimit == long_idle;
        if (held) {
            EXPECT_TRUE(named()) << row.closedBy;
            for (auto& p : peers) p->stop();
        }
        auto settled = [&] { return c->PendingConnections() == 0 && (held || all_closed()); };
        while (!settled() && std::chrono::steady_clock::now() < end) c->ServeClientSocket(1);
        if (!held) {
            EXPECT_TRUE(all_closed());
        }
        EXPECT_EQ(c->PendingConnections(), 0u);
        if (!closesFirst) {
            EXPECT_TRUE(traced("Error unable to read from socket"));
            EXPECT_TRUE(named()) << row.closedBy;
        }
        peers.clear();
        EXPECT_TRUE(testing_support::eventually([&] { return open_descriptors() == idleDescriptors; }));
        // And the port serves as before.
        answer = ask(*c, {"Server", "ID1", "GetStatus"});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->back(), "Alive");
    }
}

// Status checks relayed by another local user's client that name a host
// whose lookup never gets an answer wait for their lookups aside: the
// client's own user is answered meanwhile, and the checks are answered
// (refused: the name names no server) when the lookups give up.
TEST_F(Listener, RelayedChecksWhoseLookupHangsHoldUpNoOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as nobody";
    other_user_script();  // copied here, not in the child
    const testing_support::NamespaceRun run = testing_support::run_with_silent_resolver(
        [this] {
            auto c = client(true);
            const size_t idleDescriptors = open_descriptors();
            std::vector<std::optional<std::vector<std::string>>> relayed(3);
            std::atomic<int> answered{0};
            // Joined on every return, also the early ones below.
            std::vector<std::jthread> senders;
            for (auto& r : relayed)
                senders.emplace_back([&, port = c->ownPort] {
                    r = send_fields(port, {"Server", "ID1", "GetStatus", "lookup-never-answers.example", "4000"}, true);
                    ++answered;
                });
            // Two of the three lookups are in flight (the third is refused at
            // once: its peer has its two).
            const auto end = std::chrono::steady_clock::now() + testing_support::scaled(60s);
            while (answered < 1 && std::chrono::steady_clock::now() < end) c->ServeClientSocket(1);
            if (c->SlowCallsInFlight() != 2) return 10 + static_cast<int>(c->SlowCallsInFlight());
            std::optional<std::vector<std::string>> version;
            std::atomic<bool> versionDone{false};
            std::thread own([&, port = c->ownPort] {
                version = send_fields(port, {"Control", "GetVersion"});
                versionDone = true;
            });
            while (!versionDone && std::chrono::steady_clock::now() < end) c->ServeClientSocket(1);
            own.join();
            if (!version || version->back() != kRolloutClientVersion) return 2;
            if (c->SlowCallsInFlight() != 2) return 3;  // answered while the lookups hang
            while (answered < 3 && std::chrono::steady_clock::now() < end) c->ServeClientSocket(1);
            for (auto& t : senders) t.join();
            for (const auto& r : relayed)
                if (!r || r->back() != kNotAuthorized) return 4;
            if (c->PendingConnections() != 0 || c->SlowCallsInFlight() != 0) return 5;
            // The workers' event descriptor stays with the client.
            if (open_descriptors() != idleDescriptors + 1) return 6;
            return 0;
        },
        // The resolver's time-out: long enough for our request to be
        // answered while the lookups wait, short of the senders' 30 s.
        20);
    if (!run.made) GTEST_SKIP() << "no private network namespace: " << run.why;
    EXPECT_EQ(run.status, 0);
}

// Status checks relayed by 32 other local users, each with two whose lookup
// hangs in flight and a third refused: more peers than the workers kept
// ready. Another user's relayed check naming a host found at once is
// answered within 2 s (stretched by the build's time factor) of its time on
// the quiet port, while those lookups all still hang.
TEST_F(Listener, RelayedChecksOfManyPeersWhoseLookupsHangHoldUpNoOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as other users";
    other_user_script();  // copied here, not in the child
    // Long enough for our check to be answered while the lookups hang, and
    // for the client's end to be seen not to wait for them.
    constexpr int kResolverTimeout = 10;  // seconds
    const testing_support::NamespaceRun run = testing_support::run_with_silent_resolver(
        [this] {
            constexpr int kPeers = 32;
            auto c = client(true);
            // Another user's relayed check of the client's server named
            // "localhost", served here: how long until it is answered.
            auto check = [&]() -> std::optional<std::chrono::steady_clock::duration> {
                const auto begin = std::chrono::steady_clock::now();
                std::optional<std::vector<std::string>> answer;
                std::atomic<bool> done{false};
                std::thread sender([&, port = c->ownPort] {
                    answer = send_fields(port, {"Server", "ID1", "GetStatus", "localhost", std::to_string(server_->port())},
                                         true);
                    done = true;
                });
                const auto end = begin + testing_support::scaled(60s);
                while (!done && std::chrono::steady_clock::now() < end) c->ServeClientSocket(1);
                sender.join();
                if (!answer || answer->back() != "Alive") return std::nullopt;
                return std::chrono::steady_clock::now() - begin;
            };
            const auto quiet = check();
            if (!quiet) return 10;

            std::vector<std::unique_ptr<testing_support::HostilePeers>> peers;
            std::atomic<bool> connected{false};
            std::thread opener([&] {
                for (int i = 0; i < kPeers; ++i) {
                    testing_support::HostileMode mode;
                    mode.kind = testing_support::HostileMode::Kind::stop_reading;
                    mode.prefix =
                        framed({"Server", "ID1", "GetStatus", "lookup-never-answers.example", "4000"});
                    mode.owner = static_cast<uid_t>(50000 + i);
                    peers.push_back(std::make_unique<testing_support::HostilePeers>(c->ownPort, 3, mode));
                }
                connected = true;
            });
            while (!connected) c->ServeClientSocket(1);
            opener.join();
            const auto end = std::chrono::steady_clock::now() + testing_support::scaled(60s);
            while (c->SlowCallsInFlight() < 2 * kPeers && std::chrono::steady_clock::now() < end)
                c->ServeClientSocket(1);
            if (c->SlowCallsInFlight() != 2 * kPeers) return 20 + static_cast<int>(c->SlowCallsInFlight());

            const auto loaded = check();
            if (!loaded) return 11;
            if (*loaded > *quiet + testing_support::scaled(2s)) {
                std::cerr << "the check took " << std::chrono::duration_cast<std::chrono::milliseconds>(*loaded).count()
                          << " ms, " << std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()
                          << " ms on the quiet port\n";
                return 12;
            }
            // Answered while the lookups hang: all but the one that gave its
            // place to ours at the bound in all are still in flight.
            if (c->SlowCallsInFlight() < 2 * kPeers - 1) return 13;
            std::cout << "relayed check: " << std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count() << " ms on the quiet port, "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(*loaded).count() << " ms beside the hanging lookups" << std::endl;
            // The client's end leaves the lookups that still hang to their
            // workers: it does not wait for the resolver to give up.
            const auto ending = std::chrono::steady_clock::now();
            c.reset();
            const auto ended = std::chrono::steady_clock::now() - ending;
            if (ended > *quiet + testing_support::scaled(2s)) {
                std::cerr << "the client's end took " << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()
                          << " ms beside the hanging lookups\n";
                return 14;
            }
            return 0;
        },
        kResolverTimeout);
    if (!run.made) GTEST_SKIP() << "no private network namespace: " << run.why;
    EXPECT_EQ(run.status, 0);
}

// A sequence of 100,000 commands, each after the one before: it loads (or
// is refused with a message) without a memory that grows out of bounds.
TEST_F(Listener, AHundredThousandCommands) {
    auto c = client(true);
    ClientMessage answer{W("RelSeqT"), W("HOST myhost NT " + std::to_string(c->ownPort)), W("SEQUENCE s")};
    for (int i = 0; i < 100000; ++i)
        answer.Append(W("COMMAND s c" + std::to_string(i) + " arg=/bin/true" +
                        (i ? " after=c" + std::to_string(i - 1) : std::string())));
    auto resident = [] {
        long pages = 0, rss = 0;
        std::ifstream("/proc/self/statm") >> pages >> rss;
        return rss * ::sysconf(_SC_PAGESIZE);
    };
    const long before = resident();
    const int rc = c->LoadSequence(answer);
    if (rc == 0) {
        c->RefreshSequence();
        EXPECT_EQ(c->commandsToActivate->Size(), 1);  // the others wait for the one before
        EXPECT_NE(command(*c, "c99999"), nullptr);
    } else {
        EXPECT_TRUE(traced("Error unable to open RolloutSequence (syntax error)..."));
    }
    EXPECT_LT(resident() - before, 1024L * 1024 * 1024);
    c->CloseSequence();
}

TEST(PeerLocality, AddressTable) {
    const KVXUnicodeString own("192.0.2.44");
    for (const auto& [address, local] : std::vector<std::pair<const char*, bool>>{{"127.0.0.1", true},
                                                                                 {"127.0.0.2", true},
                                                                                 {"192.0.2.44", true},
                                                                                 {"10.1.2.3", false},
                                                                                 {"192.0.2.7", false},
                                                                                 {"", false},
                                                                                 {"localhost", false}}) {
        EXPECT_EQ(IsLocalPeerAddress(KVXUnicodeString(address), own), local) << address;
        EXPECT_EQ(IsLocalPeer(KVXUnicodeString(address), 1000u, own, 1000u), local) << address;
    }
    EXPECT_FALSE(IsLocalPeer(KVXUnicodeString("127.0.0.1"), 1001u, own, 1000u));
    EXPECT_FALSE(IsLocalPeer(KVXUnicodeString("127.0.0.1"), std::nullopt, own, 1000u));
}

TEST(OutputFiles, NamesStayInTheLogFolder) {
    AgentContext c;
    c.logDirectory = KVXUnicodeString("/logs");
    for (const auto& [id, command, file] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"ID1", "c", "/logs/ID1.RolloutClient.c.out"},
             {"../x", "c", "/logs/.._x.RolloutClient.c.out"},
             {"..", "..", "/logs/_.RolloutClient._.out"},
             {".", "a/b", "/logs/_.RolloutClient.a_b.out"}}) {
        c.clientId = KVXUnicodeString(id);
        KVXUnicodeString name = c.CommandOutputFileName(KVXUnicodeString(command));
        EXPECT_EQ(name, file);
        EXPECT_EQ(fs::path(std::string(name)).parent_path(), "/logs");
    }
}

// A read of the file that fails after "ReadOk" ends the transfer with a
// A command's output file that was replaced by a link to a file outside the
// log folder is not sent, as text nor as bytes; neither is a FIFO read (nor
// waited on).
TEST_F(Listener, LogsThatLeaveTheirFolderAreNotSent) {
    StandIn logs(script({{"LogCom", "[[\"Ok\"]]"}, {"LogComFull", kCapture}}));
    AgentContext c;
    c.ownShortName = W("myhost");
    c.hostType = W("NT");
    c.clientId = W("ID1");
    c.readTimeout = 120;
    c.SetServerPeer(W("127.0.0.1"), W("localhost"), logs.port());
    const std::string secret = dir_.write("secret.txt", "SECRET-CONTENT\n");
    fs::create_directories(dir_.file("logs"));
    c.logDirectory = W(dir_.file("logs"));
    RolloutSequence sequence;
    KVXListVal<Sequence*> virtuals;
    ASSERT_EQ(sequence.LoadRolloutSequenceFromListOfString(
                  ClientMessage{W("RelSeq"), W("HOST h NT 1"), W("SEQUENCE s"), W("COMMAND s c arg=/bin/true"),
                                W("COMMAND s f arg=/bin/true")},
                  0, virtuals, 1),
              0);
    Command* link = sequence.ExistAttachedCommandInAllSequence(W("c"));
    Command* fifo = sequence.ExistAttachedCommandInAllSequence(W("f"));
    const std::string linkFile = std::string(c.CommandOutputFileName(W("c")));
    const std::string fifoFile = std::string(c.CommandOutputFileName(W("f")));
    fs::create_symlink(secret, linkFile);
    ASSERT_EQ(::mkfifo(fifoFile.c_str(), 0600), 0);
    link->SetCommandBaseProcessOutputFileName(W(linkFile));
    fifo->SetCommandBaseProcessOutputFileName(W(fifoFile));
    int saved = 0;
    for (Command* command : {link, fifo}) {
        c.SendCommandLog(command, saved);
        c.serverMode = 8;
        c.SendCommandLogFull(command, saved);
        c.serverMode = -1;
    }
    for (const Entry& e : logs.entries()) {
        EXPECT_EQ(e.text.find("SECRET"), std::string::npos) << e.kind;
        for (const std::string& f : e.fields) EXPECT_EQ(f.find("SECRET"), std::string::npos) << e.kind;
        if (e.kind == "capture") {
            EXPECT_LE(e.size, 0) << e.file;
        }
    }
    EXPECT_TRUE(fs::exists(secret));
}

// reset, so the server cannot take the cut bytes for the whole file.
TEST_F(Listener, FailedByteTransferEndsWithAReset) {
    StandIn logs(script({{"LogComFull", kCapture}}));
    AgentContext c;
    c.ownShortName = W("myhost");
    c.hostType = W("NT");
    c.clientId = W("ID1");
    c.serverMode = 8;
    c.readTimeout = 120;
    c.SetServerPeer(W("127.0.0.1"), W("localhost"), logs.port());
    RolloutSequence sequence;
    KVXListVal<Sequence*> virtuals;
    ASSERT_EQ(sequence.LoadRolloutSequenceFromListOfString(
                  ClientMessage{W("RelSeq"), W("HOST h NT 1"), W("SEQUENCE s"), W("COMMAND s c arg=/bin/true")}, 0,
                  virtuals, 1),
              0);
    Command* command = sequence.ExistAttachedCommandInAllSequence(W("c"));
    std::string file = dir_.write("c.out", std::string(50000, 'x'));
    command->SetCommandBaseProcessOutputFileName(W(file));
    int calls = 0;
    c.readFilePiece = [&](std::FILE* f, char* buffer, std::size_t size) -> std::int64_t {
        if (++calls > 1) {
            errno = EIO;
            return -1;
        }
        return static_cast<std::int64_t>(std::fread(buffer, 1, size, f));
    };
    int saved = 0;
    c.SendCommandLogFull(command, saved);
    ASSERT_TRUE(logs.wait_until([](const std::vector<Entry>& es) {
        for (const Entry& e : es)
            if (e.kind == "capture") return true;
        return false;
    }));
    auto caps = captures(logs);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].end, "reset");
    EXPECT_LE(caps[0].size, 16384);
    EXPECT_TRUE(traced("Error unable to read from file...(" + file + ") : " + std::strerror(EIO)));
    EXPECT_EQ(saved, 0);  // a failed read is traced, not saved
    EXPECT_TRUE(fs::exists(file));

    // The same file read whole: an orderly end, and the file is deleted.
    c.readFilePiece = [](std::FILE* f, char* buffer, std::size_t size) -> std::int64_t {
        return static_cast<std::int64_t>(std::fread(buffer, 1, size, f));
    };
    c.SendCommandLogFull(command, saved);
    ASSERT_TRUE(logs.wait_until([](const std::vector<Entry>& es) {
        int n = 0;
        for (const Entry& e : es) n += e.kind == "capture";
        return n == 2;
    }));
    caps = captures(logs);
    EXPECT_EQ(caps[1].end, "close");
    EXPECT_EQ(caps[1].size, 50000);
    EXPECT_FALSE(fs::exists(file));
}

// An answer that is no answer: to the byte form it sets the server mode
// back to unknown; to the text form it does not. Both are kept.
TEST_F(Listener, UnknownAnswerToALog) {
    StandIn logs(script({{"*", "[[\"Huh\"]]"}}));
    for (bool bytes : {true, false}) {
        AgentContext c;
        c.ownShortName = W("myhost");
        c.clientId = W("ID1");
        c.serverMode = 8;
        c.readTimeout = 120;
        c.SetServerPeer(W("127.0.0.1"), W("localhost"), logs.port());
        RolloutSequence sequence;
        KVXListVal<Sequence*> virtuals;
        ASSERT_EQ(sequence.LoadRolloutSequenceFromListOfString(
                      ClientMessage{W("RelSeq"), W("HOST h NT 1"), W("SEQUENCE s"), W("COMMAND s c arg=/bin/true")},
                      0, virtuals, 1),
                  0);
        Command* command = sequence.ExistAttachedCommandInAllSequence(W("c"));
        command->SetCommandBaseProcessOutputFileName(W(dir_.write("c.out", "output\n")));
        int saved = 0;
        if (bytes)
            c.SendCommandLogFull(command, saved);
        else
            c.SendCommandLog(command, saved);
        EXPECT_EQ(c.serverMode, bytes ? -1 : 8);
        EXPECT_EQ(saved, 1);
        ASSERT_EQ(c.savedMessages.Size(), 1);
        EXPECT_EQ(c.savedMessages[1], std::string("Client|myhost,NoType|ID1|") + (bytes ? "LogComFull" : "LogCom") +
                                          "|c|" + dir_.file("c.out"));
    }
}

// The states of virtual sequences come from the server: "1" terminated,
// "0" not, an error text traced, anything else refused.
TEST_F(Listener, VirtualSequenceStates) {
    StandIn states(script({{"GetVirtualSequenceState", "[[\"SequenceState\", \"1\", \"Error from server : unknown\", \"x\", \"0\"]]"}}));
    auto c = client(true);
    c->SetServerPeer(W("127.0.0.1"), W("localhost"), states.port());
    ClientMessage answer{W("RelSeqT"), W("HOST myhost NT " + std::to_string(c->ownPort)), W("SEQUENCE a"),
                         W("SEQUENCE b"), W("SEQUENCE e"), W("VIRTUAL v1 a,b"), W("VIRTUAL v2 e"), W("VIRTUAL v3 e"),
                         W("COMMAND a c arg=/bin/true after=v1")};
    ASSERT_EQ(c->LoadSequence(answer), 0);
    ASSERT_EQ(c->virtualSequences.Size(), 3);
    c->virtualSequences[3]->SetSequenceState(TERMINATED);
    c->UpdateVirtualSequenceState();
    auto asked = states.requests("GetVirtualSequenceState");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].fields, (std::vector<std::string>{"Client", "myhost,NT", "ID1", "GetVirtualSequenceState",
                                                        "v1:a:b", "v2:e", "v3:e"}));
    EXPECT_EQ(c->virtualSequences[1]->GetSequenceState(), TERMINATED);
    EXPECT_EQ(c->virtualSequences[2]->GetSequenceState(), NONE);
    EXPECT_EQ(c->virtualSequences[3]->GetSequenceState(), TERMINATED);  // "x" changes nothing; "0" is beyond the list
    EXPECT_TRUE(traced("Error from server : unknown"));
    EXPECT_TRUE(traced("Error from client-server : bad virtual sequence state"));
}

// The crypted id of the attach answer gives user credentials only when it
// decrypts into three parts.
TEST_F(Listener, AttachedCryptedIds) {
    const std::string key = key_file(dir_);
    auto c = client(false);
    c->HandleAttached(ClientMessage{W("Internal"), W("UpdateAttachToServer"), W("NT"), W("ID3"),
                                    W(crypt(key, {"bob", "second"}))});
    EXPECT_EQ(c->attached, 1);
    EXPECT_EQ(c->clientId, "ID3");
    EXPECT_EQ(c->userCredentialsKnown, 0);
    c->HandleAttached(ClientMessage{W("Internal"), W("UpdateAttachToServer"), W("NT"), W("ID3"),
                                    W(crypt(key, {"DOM\\bob", "second", "third"}))});
    EXPECT_EQ(c->userCredentialsKnown, 1);
    EXPECT_EQ(c->userLogin, "DOM\\bob");
    EXPECT_EQ(c->userIdSecond, "second");
    EXPECT_EQ(c->userIdThird, "third");
    c->HandleAttached(ClientMessage{W("Internal"), W("UpdateAttachToServer"), W("UNIX"), W("ID4"), W("garbage")});
    EXPECT_EQ(c->userCredentialsKnown, 0);
    EXPECT_EQ(c->hostType, "UNIX");
    EXPECT_TRUE(traced("Error unable to decrypt : internal security error"));
    // No trace line holds a clear password.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& t : traces_) EXPECT_EQ(t.find("third"), std::string::npos) << t;
}
