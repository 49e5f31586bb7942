// Message exchange of the agent against the stand-in rollout server, whose
// framing is written from rollout/PROTOCOL.md, not from this code.
#include "AgentContext.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "KVXEnvironment.h"
#include "Loopback.h"
#include "TempDir.h"

using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

using namespace std::chrono_literals;

// JSON text of a list of plain strings, as the stand-in writes it.
std::string json_list(const std::vector<std::string>& items) {
    // Nothing is escaped, so items must hold no quotes or backslashes. {"a", "b"} gives ["a", "b"]
    // and an empty list gives []. The blank after each comma matters, because the result is
    // searched for literally in the server's log.
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

// The stand-in server with a script.
class StandIn {
public:
    // Writes the script, starts the server process and blocks up to 120 s until it has told its
    // port.
    explicit StandIn(const std::string& script)
        : script_(dir_.write("script.json", script)),
          log_(dir_.file("log.jsonl")),
          server_("/usr/bin/python3", {ROLLOUT_SERVER_PY, "serve", "--script", script_, "--log", log_, "--capture",
                                       dir_.str()}) {
        // A server that told no port leaves 0 here. The check is an EXPECT because an ASSERT
        // returns from its function, which a constructor does not allow; the test therefore runs
        // on with port 0.
        port_ = server_.read_port(120s).value_or(0);
        EXPECT_GT(port_, 0) << server_.err();
    }
    // Runs before any member is destroyed, so the process is asked to end, and given up to 20 s,
    // while the folder with its log and captures still exists.
    ~StandIn() {
        server_.signal(SIGTERM);
        server_.wait_exit(20s);
    }
    int port() const { return port_; }
    std::string log() const { return read_file(log_); }
    // Waits until the log holds `text` (true) or the limit passes.
    bool wait_for(const std::string& text) const {
        // The log is written by another process and can lag behind the answer the test already
        // holds, so the whole file is read again every 10 ms until the text shows up or 120 s have
        // passed.
        auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    const TempDir& dir() const { return dir_; }

private:
    // Members are initialised in the order declared here: the folder must come before the two
    // paths inside it, and both paths before the process that gets them as arguments. Destruction
    // runs the other way round.
    TempDir dir_;
    std::string script_, log_;
    ChildProcess server_;
    int port_ = 0;
};

// Gives each test a client with a fixed name and host type, and records its pauses and trace lines
// so that they can be compared exactly.
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.ownShortName = KVXUnicodeString("myhost");
        context_.hostType = KVXUnicodeString("NT");
        context_.readTimeout = 120;
        // Pauses between tries are noted instead of slept, so the tests can check their number and
        // length without waiting for them.
        context_.sleepFunction = [this](int s) { sleeps_.push_back(s); };
        old_ = BaseString::SetTraceSink([this](std::string_view l) { traces_.emplace_back(l); });
    }
    // The sink set in SetUp captures this fixture, so the earlier one must be back before the
    // fixture is destroyed; otherwise a later trace would write into a dead vector.
    void TearDown() override { BaseString::SetTraceSink(std::move(old_)); }

    // Puts the client header in front of the words, so request({"x"}) becomes the four fields
    // Client, "myhost,NT", NoId and x.
    ClientMessage request(std::initializer_list<const char*> words) const {
        ClientMessage m;
        context_.BuildClientHeader(m);
        for (const char* w : words) m.Append(KVXUnicodeString(w));
        return m;
    }

    AgentContext context_;
    std::vector<int> sleeps_;
    std::vector<std::string> traces_;
    BaseString::TraceSink old_;
    const KVXUnicodeString loopback_{"127.0.0.1"};
};

TEST(AgentContextTest, InitialState) {
    AgentContext c;
    EXPECT_EQ(c.serverMode, -1);
    EXPECT_EQ(c.readTimeout, 900);
    EXPECT_EQ(c.clientId, "NoId");
    EXPECT_EQ(c.hostType, "NoType");
    EXPECT_EQ(c.sequenceHostType, "NoType");
    EXPECT_EQ(c.knownServerVersions,
              (KVXListValKVXUnicodeString{"RolloutServer V1.3.9", "RolloutServer V1.4", "RolloutServer V1.5.0",
                                          "RolloutServer V1.5", "RolloutServer V1.6", "RolloutServer V1.7",
                                          "RolloutServer V1.8", "RolloutServer V1.9"}));
    EXPECT_EQ(c.serverSenderCodes, (KVXListValKVXUnicodeString{"CODEROLLOUTCLIENT", "RolloutServer V1."}));
    EXPECT_EQ(c.controlSenderCodes, (KVXListValKVXUnicodeString{"CODEROLLOUTCLIENT", "RolloutClient V1."}));
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_TRUE(c.commandsToActivate && c.activatedCommands);
    EXPECT_TRUE(c.commandsToActivate->IsEmpty());
    EXPECT_EQ(c.sequence, nullptr);
    EXPECT_EQ(c.ownSocket, nullptr);
    EXPECT_EQ(c.endState + c.paused + c.attached + c.launchCount + c.ownPort + c.serverPort, 0);
    EXPECT_EQ(std::string(kRolloutClientVersion), "RolloutClient V1.5.0 May 26, 2005 (Windows)");
}

TEST(AgentContextTest, EnvironmentTextsAndClosingTheSequence) {
    testing_support::ScopedEnv guard("ROLLOUT_CLIENT_HOSTNAME", "old");
    AgentContext c;
    AgentContext::ExportEnvironment(c.envHostName, "ROLLOUT_CLIENT_HOSTNAME", "h1", true);
    EXPECT_EQ(c.envHostName, "ROLLOUT_CLIENT_HOSTNAME=h1");
    EXPECT_STREQ(std::getenv("ROLLOUT_CLIENT_HOSTNAME"), "h1");
    // Nothing after the "=" removes the variable: getenv then gives a null pointer, not an empty
    // text.
    KVXPutEnv("ROLLOUT_CLIENT_HOSTNAME=");
    EXPECT_EQ(std::getenv("ROLLOUT_CLIENT_HOSTNAME"), nullptr);

    c.hostType = KVXUnicodeString("NT");
    c.sequence = std::make_unique<RolloutSequence>();
    KVXListValKVXUnicodeString fields{"RelSeq", "SEQUENCE s", "VIRTUAL v s"};
    ASSERT_EQ(c.sequence->LoadRolloutSequenceFromListOfString(fields, 0, c.virtualSequences, 1), 0);
    // Set apart from hostType, so the last check shows that closing puts the client's own host
    // type back, and not the initial "NoType".
    c.sequenceHostType = KVXUnicodeString("UNIX");
    c.CloseSequence();
    EXPECT_EQ(c.sequence, nullptr);
    EXPECT_TRUE(c.virtualSequences.IsEmpty());
    EXPECT_EQ(c.sequenceHostType, "NT");
}

TEST(MessageTest, JoinAndSplitWithoutEscaping) {
    // An empty text is no field at all, not one empty field.
    EXPECT_EQ(SplitClientMessage(KVXUnicodeString("")).Size(), 0);
    EXPECT_EQ(SplitClientMessage(KVXUnicodeString("a||b")), (ClientMessage{"a", "", "b"}));
    // The empty last field leaves a trailing "|", and the "|" inside "b|c" looks like any other
    // separator. That is why two fields joined and split again come back as three below.
    EXPECT_EQ(JoinClientMessage(ClientMessage{"a", "b|c", ""}), "a|b|c|");
    EXPECT_EQ(SplitClientMessage(JoinClientMessage(ClientMessage{"a", "b|c"})).Size(), 3);
}

TEST_F(ExchangeTest, HeaderAndReplies) {
    ClientMessage header;
    context_.BuildClientHeader(header);
    EXPECT_EQ(header, (ClientMessage{"Client", "myhost,NT", "NoId"}));
    // Changed only after the header check, so the ID7 in the tool's output shows that a reply
    // carries the id current when it is sent.
    context_.clientId = KVXUnicodeString("ID7");

    // An operator's tool asks on the client's own port; the answer carries the header.
    BaseSocket listener;
    testing_support::ScopedEnv own("ROLLOUT_TEST_OWN_HOST", "myhost,127.0.0.1");
    ASSERT_EQ(listener.OpenServerSocket(0, 0, 50), 0);
    ChildProcess tool("/usr/bin/python3", {ROLLOUT_SERVER_PY, "send", "--port", std::to_string(listener.GetLocalPort()),
                                           "Debug", "GetInfoBlockedCommand"});
    BaseSocket conn;
    KVXUnicodeString peer, text;
    ASSERT_EQ(listener.AcceptConnectionFromClientWithTimeOut(conn, peer, 120, 0), 0);
    ASSERT_EQ(conn.ReadFromBaseSocketNonBlocking(text, 120), 0);
    EXPECT_EQ(text, "Debug|GetInfoBlockedCommand");
    // The empty middle entry must survive the trip: the tool prints one field per line, so it
    // shows up as a blank line.
    context_.SendReplyList(conn, ClientMessage{"c1 is blocked", "", "c2 is blocked"});
    conn.CloseBaseSocket();
    ASSERT_EQ(tool.wait_exit(120s), 0) << tool.err();
    EXPECT_EQ(tool.out(), "Client\nmyhost,NT\nID7\nc1 is blocked\n\nc2 is blocked\n");

    // A reply that cannot be written is traced with the socket's text.
    int fds[2];
    // With its other end closed, a write to this socket fails for certain and without any network.
    // It must fail as an error, since an unhandled SIGPIPE would end the test process.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    BaseSocket dead;
    dead.AttachDescriptor(fds[0], "127.0.0.1:9");
    context_.SendReply(dead, KVXUnicodeString("Alive"));
    ASSERT_EQ(traces_.size(), 1u);
    // Only the start is compared, because the system's error text follows it.
    EXPECT_EQ(traces_[0].rfind("write to 127.0.0.1:9 failed : ", 0), 0u) << traces_[0];
}

TEST_F(ExchangeTest, NoTryMakesNoConnection) {
    BaseSocket listener;
    ASSERT_EQ(listener.OpenServerSocket(0, 0, 50), 0);
    int port = listener.GetLocalPort();
    // Filled beforehand to show that a failed exchange empties the answer and does not leave old
    // fields to be taken for new ones.
    ClientMessage answer{"stale"};
    KVXUnicodeString error;
    // The fields are, in order, the number of tries, the pause between them in seconds, the
    // connect limit and whether a failed message is saved. Here that means no try, but saving.
    ExchangeParameters p{0, 1, 0, 1};
    EXPECT_EQ(context_.ExchangeWithServer(request({"InfoCom", "c1", "NONE"}), answer, loopback_, port, error, p), -1);
    EXPECT_TRUE(answer.IsEmpty());
    EXPECT_EQ(error, "connect to 127.0.0.1:" + std::to_string(port) + " failed : no connection attempt");
    ASSERT_EQ(context_.savedMessages.Size(), 1);
    // The list counts from 1. The whole request is kept as one joined text, header included.
    EXPECT_EQ(context_.savedMessages[1], "Client|myhost,NT|NoId|InfoCom|c1|NONE");
    EXPECT_EQ(traces_, (std::vector<std::string>{"Message saved...(Error from client-server : " + error + ")"}));
    BaseSocket nobody;
    KVXUnicodeString peer;
    // The listener has been open all along, so a connection made earlier would still be waiting in
    // its queue. The result 2 means that none came within the second.
    EXPECT_EQ(listener.AcceptConnectionFromClientWithTimeOut(nobody, peer, 1, 0), 2);
    EXPECT_TRUE(sleeps_.empty());
    // AskServer never saves.
    BaseSocket conn;
    // Same parameters, with saving still switched on, yet the count stays at the one message from
    // the call before.
    EXPECT_EQ(context_.AskServer(conn, request({"WhatToDo"}), answer, loopback_, port, error, p), -1);
    EXPECT_EQ(context_.savedMessages.Size(), 1);
}

TEST_F(ExchangeTest, ThreeTriesAgainstAClosedPortPauseTwice) {
    // The inner block closes the listener at its end, which leaves a port number where connections
    // are refused.
    int port;
    {
        BaseSocket gone;
        ASSERT_EQ(gone.OpenServerSocket(0, 0, 50), 0);
        port = gone.GetLocalPort();
    }
    ClientMessage answer;
    KVXUnicodeString error;
    EXPECT_EQ(context_.ExchangeWithServer(request({"GetRolloutHostData", "h", "NT"}), answer, loopback_, port, error,
                                          exchange::kDataRequest),
              -1);
    // Pauses lie between tries, with none after the last: three tries give two pauses, and the two
    // tries with a pause of 4 further down give a single 4.
    EXPECT_EQ(sleeps_, (std::vector<int>{1, 1}));
    EXPECT_EQ(error, "connect to 127.0.0.1:" + std::to_string(port) + " failed : Connection refused");
    EXPECT_TRUE(context_.savedMessages.IsEmpty());
    EXPECT_TRUE(traces_.empty());
    sleeps_.clear();
    ExchangeParameters p{3, 0, 2, 0};  // a pause below 1 counts as 1; a timed connect
    EXPECT_EQ(context_.ExchangeWithServer(request({"x"}), answer, loopback_, port, error, p), -1);
    EXPECT_EQ(sleeps_, (std::vector<int>{1, 1}));
    sleeps_.clear();
    p = {2, 4, 0, 0};
    EXPECT_EQ(context_.ExchangeWithServer(request({"x"}), answer, loopback_, port, error, p), -1);
    EXPECT_EQ(sleeps_, (std::vector<int>{4}));
}

TEST_F(ExchangeTest, AnswersAndFieldsAsTheServerSeesThem) {
    // Each request kind maps to a list of scripted replies: [] inside it is an answer without
    // fields, and "close" ends the connection without any answer.
    StandIn server(R"({
        "GetVersion": [[]],
        "GetRolloutHostData": [["a", "", "b"]],
        "PutCommandData": [["Data stored"]],
        "InfoCom": [{"close": true}]
    })");
    ClientMessage answer;
    KVXUnicodeString error;
    // An empty answer is 0 fields, not a failure.
    EXPECT_EQ(context_.ExchangeWithServer(request({"GetVersion"}), answer, loopback_, server.port(), error,
                                          exchange::kPoll),
              0);
    EXPECT_EQ(error, "");
    // "a||b" gives an empty second field.
    EXPECT_EQ(context_.ExchangeWithServer(request({"GetRolloutHostData", "h1", "NT"}), answer, loopback_,
                                          server.port(), error, exchange::kDataRequest),
              3);
    EXPECT_EQ(answer, (ClientMessage{"a", "", "b"}));
    // A request field holding "|" arrives as two fields.
    EXPECT_EQ(context_.ExchangeWithServer(request({"PutCommandData", "c1", "K=x|y"}), answer, loopback_,
                                          server.port(), error, exchange::kDataRequest),
              1);
    // Six fields were sent and seven arrive, since "K=x|y" is cut at its "|".
    EXPECT_TRUE(server.wait_for("\"fields\": " +
                                json_list({"Client", "myhost,NT", "NoId", "PutCommandData", "c1", "K=x", "y"})));
    // A server that closes without answering: -1, and a saving caller keeps the message.
    EXPECT_EQ(context_.ExchangeWithServer(request({"InfoCom", "c1", "TERMINATED", "0", "NoDate"}), answer, loopback_,
                                          server.port(), error, exchange::kInfoCom),
              -1);
    EXPECT_EQ(error.rfind("read from 127.0.0.1:", 0), 0u);
    EXPECT_NE(error.find("connection closed without an answer"), std::string::npos);
    ASSERT_EQ(context_.savedMessages.Size(), 1);
    EXPECT_EQ(traces_.back(), "Message saved...(Error from client-server : " + error + ")");
}

TEST_F(ExchangeTest, AskServerLeavesTheConnectionOpenForTheCaller) {
    StandIn server(R"({
        "WhatToDo": [{"answer": ["RelSeqDeploy", "HOST myhost NT 3000"], "read_after": true}],
        "LogComFull": [{"answer": ["ReadOk"], "capture": true}]
    })");
    BaseSocket conn;
    ClientMessage answer;
    KVXUnicodeString error;
    // The return value is the number of answer fields, here 2, as with ExchangeWithServer.
    ASSERT_EQ(context_.AskServer(conn, request({"WhatToDo"}), answer, loopback_, server.port(), error,
                                 exchange::kPoll),
              2)
        << error;
    EXPECT_EQ(answer, (ClientMessage{"RelSeqDeploy", "HOST myhost NT 3000"}));
    ASSERT_TRUE(conn.IsOpen());
    // The verdict reaches the server on the same connection.
    ASSERT_EQ(conn.WriteToBaseSocket(after_answer::kSequenceAccepted), 0);
    conn.CloseBaseSocket();
    EXPECT_TRUE(server.wait_for("\"kind\": \"verdict\", \"fields\": [\"RelSeqOk\"]")) << server.log();
    // Checked after the wait for the verdict, when the server has finished reading; any earlier, a
    // missing "eof" would prove nothing.
    EXPECT_EQ(server.log().find("\"kind\": \"eof\""), std::string::npos);

    // Raw bytes after "ReadOk" end at the close.
    ASSERT_EQ(context_.AskServer(conn, request({"LogComFull", "c1", "/tmp/c1.out", "x"}), answer, loopback_,
                                 server.port(), error, exchange::kSavedMessageReplay),
              1);
    EXPECT_EQ(answer, (ClientMessage{"ReadOk"}));
    std::string raw(40000, '\0');
    // The product is cut to one byte, so i = 37 gives 259 and is stored as 3. As 7 is odd, every
    // 256 bytes in a row hold each byte value once, including zero, line feed and "|", which text
    // handling would damage.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7);
    ASSERT_EQ(conn.WriteBinaryFileToBaseSocket(raw.data(), static_cast<std::int64_t>(raw.size())), 0);
    // The bytes carry no length of their own, so this orderly close is what tells the server that
    // the file is complete.
    conn.CloseBaseSocket();
    ASSERT_TRUE(server.wait_for("\"size\": 40000, \"end\": \"close\"")) << server.log();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 40,000-byte strings.
    EXPECT_TRUE(read_file(server.dir().file("capture-1.bin")) == raw);
}

}  // namespace
