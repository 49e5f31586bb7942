// QRNTransferMngr end to end: the program on a loopback port it picks, the
// test client tmclient and raw connections against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "Loopback.h"
#include "ManagerFixture.h"
#include "QRNTMMessage.h"
#include "QRNTransferCommon.h"
#include "TempDir.h"
#include "TestTime.h"

using namespace testing_support;
using namespace std::chrono_literals;

using namespace tm_fixture;

// Runs the built manager program from outside and judges it by exit status, by what its clients
// receive and by its log lines. A test lays out a Site, starts a Manager on it, which returns once
// "Server ready" is seen or the wait ends, and then talks to it through tmclient or a raw
// Connection. Log lines that follow a request are awaited with saw(), as the manager writes them
// in its own time; out() and err() are read directly once such a wait or the exit has brought the
// text in. Tests that leave a manager serving end with stop(), which also requires exit status 0.
TEST(TransferManager, HelpAndBadStarts) {
    Site site;
    RunResult help = run_program(QRNTM_PROGRAM, {"-h"}, site.env());
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this asks that the output begin
    // with the usage.
    EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
    // Help that cannot be written is a failure, with its cause.
    for (const auto& output : kUnwritableOutputs) {
        RunResult r = run_program_unwritable(output, QRNTM_PROGRAM, {"-h"}, site.env());
        EXPECT_EQ(r.status, 5) << output.redirect;
        // Standard output is what fails here, so the cause has to come through standard error.
        EXPECT_NE(r.err.find(std::string("cannot write the standard output: ") + output.cause), std::string::npos)
            << output.redirect << ": " << r.err;
    }

    Site no_script;
    std::filesystem::remove(no_script.admin() + "/qrn_transfer_ch_ws.sh");
    Site bad_access;
    bad_access.dir.write("user/admin/QRNTransferAccess.txt", "peer 127.0.0.2\npeer 127.0.0.300\n");
    const struct {
        // A pointer, not a copy, as a Site owns its temporary directory; the sites therefore have
        // to outlive the table.
        const Site* site;
        std::vector<std::string> args;
        // Site::env appends these after its own settings, so a row's entry for a variable such as
        // QRN_PATH comes later in the list than the site's value for it.
        EnvChanges env;
        std::string text;
        bool in_err;
    } cases[] = {
        {&site, {"-verb", "-h"}, {}, "#ERR# Unknown option: -h\nUsage: ", false},
        {&site, {"-port"}, {}, "#ERR# Missing port number\nUsage: ", false},
        {&site, {"-port", "70000"}, {}, "#ERR# Invalid port number: 70000\n", false},
        {&site, {"-nosuch"}, {}, "#ERR# Unknown option: -nosuch\n", false},
        {&site, {}, {{"QRN_PATH", std::nullopt}}, "#ERR# Variable QRN_PATH must be set. Did you run the SCM profile?\n",
         true},
        {&site, {}, {{"QRN_USER_PATH", std::nullopt}},
         "#ERR# Variable QRN_USER_PATH must be set. Did you run the SCM profile?\n", true},
        {&no_script, {}, {},
         "#ERR# Command " + no_script.admin() + "/qrn_transfer_ch_ws is not found. Is QRN_PATH correctly set?\n",
         true},
        {&site, {"-eventmanager", "/nonexistent"}, {},
         "#ERR# Could not stat external event manager using the given path: /nonexistent.\n", true},
        {&site, {"-tmp", site.dir.str() + "/missing"}, {},
         "#ERR# No temporary directory is defined and the default one (" + site.dir.str() +
             "/missing) does not exist.\n",
         true},
        {&site, {}, {{"QRN_TMP", std::nullopt}, {"SYSTEMDRIVE", "D:"}},
         "#ERR# No temporary directory is defined and the default one (D:\\TEMP) does not exist.\n", true},
        {&bad_access, {}, {}, "QRNTransferAccess.txt at line 2: invalid IPv4 address \"127.0.0.300\"", false},
    };
    for (const auto& c : cases) {
        RunResult r = run_program(QRNTM_PROGRAM, c.args, c.site->env(c.env));
        EXPECT_EQ(r.status, 5) << c.text << "\n" << r.out << r.err;
        EXPECT_NE((c.in_err ? r.err : r.out).find(c.text), std::string::npos) << r.out << r.err;
        // A start that fails on its options or its site must end before any port is announced.
        EXPECT_EQ(r.out.find("Port = "), std::string::npos) << c.text;
    }
}

// The test client's own command line: help is no request, and a line it
// cannot use names what is wrong, then shows the usage.
TEST(TransferManager, TestClientCommandLine) {
    // No manager runs in this test: the rows with port 1 have to be settled from the command line
    // alone, before a connection matters.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // how each begins ("" for nothing at all)
    } cases[] = {
        {{"-h"}, 0, "usage: tmclient -port P ", ""},
        {{"--help"}, 0, "usage: tmclient -port P ", ""},
        {{"-port", "1", "-h"}, 0, "usage: tmclient -port P ", ""},
        {{}, 1, "", "tmclient: -port is required\nusage: tmclient -port P "},
        {{"-port", "abc"}, 1, "", "tmclient: -port takes a number, not \"abc\"\nusage: "},
        {{"-port"}, 1, "", "tmclient: missing value of -port\nusage: "},
        {{"-port", "1", "-bogus"}, 1, "", "tmclient: unknown option -bogus\nusage: "},
        {{"-port", "1", "NOSUCH"}, 1, "",
         "tmclient: not a message type: NOSUCH (a name such as MSG_CMD or ACK, or a number)\nusage: "},
        {{"-port", "1", "MSG_GET", "-text"}, 1, "", "tmclient: missing value of -text\nusage: "},
        {{"-port", "1", "MSG_GET", "-value", "x"}, 1, "", "tmclient: -value takes a number, not \"x\"\nusage: "},
        {{"-port", "1", "MSG_GET", "-payload-file", "/nonexistent"}, 1, "", "tmclient: cannot read /nonexistent\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        RunResult r = run_program(TMCLIENT_PROGRAM, c.args);
        EXPECT_EQ(r.status, c.status) << line;
        // Compares only as many characters as the row gives. An empty expectation compares "" with
        // "" and passes whatever was printed, which is why the emptiness check after it is needed.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << line;
        EXPECT_EQ(r.out.empty(), c.out.empty()) << line << r.out;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << line << r.err;
        EXPECT_EQ(r.err.empty(), c.err.empty()) << line << r.err;
    }
    // A file that cannot be read is no command-line fault: no usage after it.
    EXPECT_EQ(run_program(TMCLIENT_PROGRAM, {"-port", "1", "MSG_GET", "-payload-file", "/nonexistent"}).err,
              "tmclient: cannot read /nonexistent\n");
}

// Covers how a port is chosen, refused and reused: the search must pass over a busy port, a second
// manager must give up on a taken one, and a restart must get the same port back without a pause.
TEST(TransferManager, PortSearchGivenPortAndRestart) {
    Site site;
    // A port of the search range that this test holds is skipped.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int held_port = -1;
    // Takes the first port from 1025 up that can be bound. A failed bind leaves the socket
    // unbound, so the same one serves for the next try; listening makes the port plainly in use.
    for (int p = 1025; p < 5000 && held_port < 0; ++p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(held, 1) == 0) held_port = p;
    }
    ASSERT_GT(held_port, 0);
    // The constructor returns after the manager has reported ready, so the search is over by the
    // time the held socket is closed.
    Manager a(site, {"-verb"});
    ::close(held);
    ASSERT_GT(a.port, 0);
    EXPECT_GE(a.port, 1024);
    EXPECT_LE(a.port, 4999);
    EXPECT_NE(a.port, held_port);
    EXPECT_TRUE(a.saw("Server ready\n"));
    EXPECT_NE(a.out().find("Port = " + std::to_string(a.port) + "\n"), std::string::npos);
    EXPECT_NE(a.out().find("\nPort = " + std::to_string(a.port) + "\n"), std::string::npos);  // plain, with -verb

    // A second manager on the same port.
    RunResult b = run_program(QRNTM_PROGRAM, {"-port", std::to_string(a.port)}, site.env());
    // A taken port ends with status 1, unlike the 5 of a wrong option or an incomplete site.
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.out.find("#ERR# The port " + std::to_string(a.port) + " is already used by another process.\n"),
              std::string::npos)
        << b.out;
    EXPECT_NE(b.err.find("main:init_connection: "), std::string::npos);

    // Stopped with a connection just closed, the port is free again at once.
    const int port = a.port;
    // The manager is the side that closes after MSG_EXIT, so TCP may keep that connection in
    // TIME_WAIT on the manager's port. The restart below has to bind in spite of it.
    EXPECT_TRUE(client(port, {"MSG_EXIT"}).out.find("< closed") != std::string::npos);
    stop(a);
    EXPECT_NE(a.out().find("Closing connection.\n"), std::string::npos);
    Manager c(site, {"-port", std::to_string(port)});
    // Manager sets port to -1 when "Server ready" does not come, so equality shows that it is
    // serving and not merely that it named the port.
    EXPECT_EQ(c.port, port);
    stop(c);
}

TEST(TransferManager, RequestsOnAConnection) {
    Site site;
    Manager m(site, {"-verb"});
    ASSERT_GT(m.port, 0);
    // The greeting, then MSG_EXIT: no reply.
    RunResult exit_run = client(m.port, {"MSG_EXIT"});
    // The greeting comes unasked, before the client has sent anything; raw connections must read
    // it first as well.
    EXPECT_NE(exit_run.out.find("< ACK lead=0 version=3 route=-1 type=2 value=-1 code=0 id=SERVER"),
              std::string::npos)
        << exit_run.out;
    EXPECT_NE(exit_run.out.find("> MSG_EXIT type=7 size=0\n< closed\n"), std::string::npos) << exit_run.out;
    // This client gave no -id and is logged under SERVER, the id that the greeting carried.
    EXPECT_TRUE(m.saw("Received MSG_EXIT from client <id=SERVER>.\n"));

    // After MSG_ERR the connection carries another request.
    RunResult err_run = client(m.port, {"MSG_ERR", "-text", "disk full", "-id", "cli7", ":", "MSG_EXIT", "-id", "cli7"});
    // One tmclient run sends both requests, split by ":", on one connection. Only the second is
    // followed by "< closed", so MSG_ERR neither ended the connection nor got a reply.
    EXPECT_NE(err_run.out.find("> MSG_ERR type=8 size=10\n> MSG_EXIT type=7 size=0\n< closed\n"), std::string::npos)
        << err_run.out;
    EXPECT_TRUE(m.saw("#ERR# Received MSG_ERR <disk full> from client <id=cli7>.\n"));
    EXPECT_TRUE(m.saw("Received MSG_EXIT from client <id=cli7>.\n"));

    // Types 1, 2 and 18: the unknown-message line, the connection closed.
    for (const char* type : {"1", "2", "18"}) {
        RunResult r = client(m.port, {type, "-user", "jdoe", "-host", "box", "-id", "cli9"});
        EXPECT_NE(r.out.find("< closed"), std::string::npos) << r.out;
        // Both lines are awaited as one text, so nothing may come between them. The user and host
        // are sent as jdoe and box and logged in capitals.
        EXPECT_TRUE(m.saw(std::string("#ERR# Received unknown message (") + type +
                          ").\nHaving communication trouble with client (JDOE/BOX) <id=cli9>?\n"));
    }
    // Requests whose handlers come later are logged and closed.
    RunResult cmd = client(m.port, {"MSG_CMD", "-text", "ls -l", "-id", "c1"});
    EXPECT_NE(cmd.out.find("< closed"), std::string::npos);
    EXPECT_TRUE(m.saw("Received MSG_CMD from client <id=c1>.\n"));
    EXPECT_TRUE(m.saw(" c1 Execute <ls -l>\n"));
    RunResult put = client(m.port, {"MSG_PUT", "-text", "420 0 0 /x", "-code", "1", "-value", "0", "-id", "c2",
                                    "-replies", "0"});
    // The flags come from the numeric fields, not the text: -code 1 shows as binary=1 and -value 0
    // as cprss=0.
    EXPECT_TRUE(m.saw(" c2 Put file <420 0 0 /x, binary=1, cprss=0>\n"));
    RunResult start = client(m.port, {"MSG_START", "-text", "info S1", "-value", "12", "-id", "c3", "-user", "u",
                                      "-host", "h"});
    EXPECT_TRUE(m.saw("Received MSG_START from client <c3> <info=info S1>.\n"));
    // The 12 is the message's -value; the user and host appear in capitals again.
    EXPECT_TRUE(m.saw(" (c3,U,H) start 12 info S1\n"));
    stop(m);
}

TEST(TransferManager, DebugCountLineAndSlots) {
    Site site;
    Manager m(site, {}, {{"QRN_DEBUG", "1"}});
    ASSERT_GT(m.port, 0);
    // The first MSG_INFO with code 1 turns the count line on; the same request further down turns
    // it off.
    client(m.port, {"MSG_INFO", "-code", "1", "-text", "0"});
    EXPECT_TRUE(m.saw("#DBG# Max clients = ", true));

    // Two clients at once take slots 0 and 1.
    auto c1 = client_in_background(m.port, {"MSG_ERR", "-text", "h1", "-replies", "1"});
    auto c2 = client_in_background(m.port, {"MSG_ERR", "-text", "h2", "-replies", "1"});
    EXPECT_TRUE(m.saw("Received MSG_ERR <h1>"));
    EXPECT_TRUE(m.saw("Received MSG_ERR <h2>"));
    // Checked after both requests are logged, when both clients are certain to be connected.
    EXPECT_TRUE(m.saw("#DBG# Max clients = 2 / nb running = 2\n", true));
    c1->signal(SIGKILL);
    c2->signal(SIGKILL);
    // One idle wait later the high-water index is 0 and the next client takes slot 0.
    size_t mark = m.err().size();
    // Searching from the mark leaves out count lines written before the clients were killed, which
    // could show zeros as well.
    EXPECT_TRUE(m.saw("#DBG# Max clients = 0 / nb running = 0\n", true, mark));
    // Earlier clients may have left slot 0 too, so only an unregister line written from here on
    // counts.
    mark = m.out().size();
    RunResult r = client(m.port, {"MSG_EXIT"});
    EXPECT_NE(r.out.find("< closed"), std::string::npos);
    EXPECT_TRUE(m.saw("unregister_client: index = 0.\n", false, mark));

    // The second MSG_INFO with code 1 turns the line off.
    client(m.port, {"MSG_INFO", "-code", "1", "-text", "0"});
    client(m.port, {"MSG_ERR", "-text", "m1", "-replies", "0"});
    // Waits until the manager has got past the switch-off, so that a count line still due before
    // it is not taken for a new one. The number of lines is then fixed and the m2 request must add
    // none.
    EXPECT_TRUE(m.saw("Received MSG_ERR <m1>"));
    const size_t lines = count_of(m.err(), "#DBG#");
    client(m.port, {"MSG_ERR", "-text", "m2", "-replies", "0"});
    EXPECT_TRUE(m.saw("Received MSG_ERR <m2>"));
    EXPECT_EQ(count_of(m.err(), "#DBG#"), lines);
    stop(m);
}

TEST(TransferManager, StopReachesEveryClient) {
    Site site;
    Manager m(site);
    ASSERT_GT(m.port, 0);
    // Both clients wait for a reply that MSG_ERR never brings, so the one message that can end
    // their wait is the manager's MSG_STOP.
    auto c1 = client_in_background(m.port, {"MSG_ERR", "-text", "w1", "-replies", "1"});
    auto c2 = client_in_background(m.port, {"MSG_ERR", "-text", "w2", "-replies", "1"});
    EXPECT_TRUE(m.saw("Received MSG_ERR <w1>"));
    EXPECT_TRUE(m.saw("Received MSG_ERR <w2>"));
    RunResult s = client(m.port, {"MSG_STOP", "-id", "admin", "-user", "ops", "-host", "box"});
    EXPECT_EQ(m.proc->wait_exit(20s), 0);
    EXPECT_NE(m.out().find(" admin Stop server requested by user OPS from host BOX\n"), std::string::npos);
    EXPECT_NE(m.out().find(" Closing connection.\n"), std::string::npos);
    for (auto* c : {c1.get(), c2.get()}) {
        // Status 0 shows that the stop notice counted as the awaited reply.
        EXPECT_EQ(c->wait_exit(20s), 0);
        EXPECT_NE(c->out().find("< MSG_STOP lead=0 version=3 route=-1 type=6 value=-1 code=0 id=SERVER"),
                  std::string::npos)
            << c->out();
        // "Stop now!" has nine characters and is announced as 9, with no extra byte, whereas
        // tmclient announced the nine characters of "disk full" as 10.
        EXPECT_NE(c->out().find("size=9 "), std::string::npos);
        EXPECT_NE(c->out().find("  payload: Stop now!\n"), std::string::npos);
    }
}

TEST(TransferManager, AccessFileDecidesWhoMayConnect) {
    {
        // The inner block ends this site and its manager before the second site, which has an
        // access file, is set up.
        Site site;
        Manager m(site);
        ASSERT_GT(m.port, 0);
        EXPECT_NE(m.out().find("Access: only 127.0.0.1 may connect"), std::string::npos);
        RunResult r = client(m.port, {"MSG_EXIT"}, "127.0.0.2");
        EXPECT_EQ(r.status, 2);
        // The refused client sees the close alone: no greeting and no reason, which goes only to
        // the manager's log.
        EXPECT_EQ(r.out, "< closed\n");
        EXPECT_TRUE(m.saw("#ERR# Connection from 127.0.0.2:"));
        stop(m);
    }
    Site site;
    site.dir.write("user/admin/QRNTransferAccess.txt", "# the site's peers\npeer 127.0.0.2 S1\n");
    Manager m(site);
    ASSERT_GT(m.port, 0);
    // The file has two lines, but the comment line is not counted, hence 1.
    EXPECT_NE(m.out().find("Access: 127.0.0.1 and the 1 peer lines of "), std::string::npos);
    // A listed peer may connect and is greeted, yet its MSG_STOP is refused; the right to connect
    // does not include the right to stop the manager.
    RunResult two = client(m.port, {"MSG_STOP"}, "127.0.0.2");
    EXPECT_NE(two.out.find("< ACK "), std::string::npos) << two.out;
    EXPECT_TRUE(m.saw("#ERR# MSG_STOP from 127.0.0.2:"));
    EXPECT_TRUE(m.saw("Connection from 127.0.0.2:"));
    RunResult three = client(m.port, {"MSG_EXIT"}, "127.0.0.3");
    EXPECT_EQ(three.status, 2);
    EXPECT_EQ(three.out, "< closed\n");
    EXPECT_TRUE(m.saw("#ERR# Connection from 127.0.0.3:"));
    // Still serving.
    EXPECT_NE(client(m.port, {"MSG_EXIT"}).out.find("< ACK "), std::string::npos);
    // A zero wait only asks whether the manager has exited: the peer's MSG_STOP must have left it
    // running.
    EXPECT_FALSE(m.proc->wait_exit(0ms));
    stop(m);
}

TEST(TransferManager, SixtyFourthConnectionIsClosedAtOnce) {
    Site site;
    // Every connection comes from this user on 127.0.0.1 here: one peer, which
    // may hold them all.
    Manager m(site, {}, {{"QRN_TM_PEER_SHARE", "100"}});
    ASSERT_GT(m.port, 0);
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 63; ++i) {
        held.push_back(std::make_unique<Connection>(m.port));
        ASSERT_GE(held.back()->sock, 0);
        // Reading each greeting before opening the next connection makes sure that the manager has
        // taken this one in, so the extra connection really is the 64th.
        qrntm::MessagePtr g = held.back()->read();
        ASSERT_TRUE(g) << i;
        EXPECT_EQ(g->type, qrntm::ACK);
    }
    Connection extra(m.port);
    EXPECT_TRUE(extra.closed_silently());
    EXPECT_TRUE(m.saw("63 connections from local user " + std::to_string(::getuid()) + " are open already.\n"));
    // The 63 are served afterwards.
    for (size_t i = 0; i < held.size(); ++i) ASSERT_TRUE(held[i]->send(qrntm::MSG_ERR, "n" + std::to_string(i)));
    // All 63 requests are sent before the first is looked for, so the manager has them pending
    // together. The closing ">" keeps n1 from matching n10.
    for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(m.saw("Received MSG_ERR <n" + std::to_string(i) + ">"));
    // Frees the places before stop(), whose own client needs one and would be turned away while
    // all 63 are held.
    held.clear();
    stop(m);
}

TEST(TransferManager, StalledAndOversizedRequests) {
    Site site;
    // Ticks of 500 ms (stretched by the build's time factor): 3 s for a
    // whole request.
    Manager m(site, {}, {{"QRN_TM_TICK_MS", std::to_string(scaled(500ms).count())}});
    ASSERT_GT(m.port, 0);
    // Ten bytes of a header, then nothing: a client that comes meanwhile is
    // served during the stall, not after it, as the order of the manager's
    // own lines shows; the stalled connection is closed once the
    // whole-request time-out passes.
    Connection stalled(m.port);
    // The greeting has to be read now, as closed_silently() later fails on any byte received.
    ASSERT_TRUE(stalled.read());
    // These bytes end inside the 12-character payload size that starts at offset 2, so the manager
    // cannot yet know how long the message is. MSG_NOSIGNAL turns a write to a closed connection
    // into an error instead of a SIGPIPE that would end the test.
    ASSERT_EQ(::send(stalled.sock, "0 12345678", 10, MSG_NOSIGNAL), 10);
    Connection waiting(m.port);
    ASSERT_TRUE(waiting.read());
    ASSERT_TRUE(waiting.send(qrntm::MSG_ERR, "during the stall"));
    const std::string served = "Received MSG_ERR <during the stall>", timed_out = "#ERR# No whole message from ";
    // Both lines must be present before their positions are compared: a missing time-out line
    // would give npos, the largest value, and the comparison would pass for nothing.
    ASSERT_TRUE(m.saw(served));
    ASSERT_TRUE(m.saw(timed_out));
    EXPECT_LT(m.out().find(served), m.out().find(timed_out)) << m.out();
    EXPECT_TRUE(stalled.closed_silently());

    // A header announcing 999999999999 payload bytes.
    Connection big(m.port);
    ASSERT_TRUE(big.read());
    qrntm::MessagePtr h = qrntm::new_message(qrntm::MSG_PUT, qrntm::ROUTE_NONE, nullptr, 0);
    std::string header = *qrntm::format_header(*h, false);
    // The size field is 12 characters wide, so 12 digits replace it without moving the fields
    // behind it; only the announced size is wrong.
    header.replace(2, 12, "999999999999");
    // Only the header is sent, so the manager has to refuse on the announced size alone, without
    // waiting for payload.
    ASSERT_EQ(send_msg(big.sock, header, nullptr, 0), 0);
    EXPECT_TRUE(m.saw("#ERR# Invalid message from "));
    EXPECT_TRUE(m.saw("999999999999 payload bytes"));
    EXPECT_TRUE(big.closed_silently());
    EXPECT_NE(client(m.port, {"MSG_EXIT"}).out.find("< ACK "), std::string::npos);
    stop(m);
}

// SIGTERM must leave the manager serving, while SIGINT ends it with status 5. There is no stop()
// at the end because the process is already gone.
TEST(TransferManager, Signals) {
    Site site;
    Manager m(site);
    ASSERT_GT(m.port, 0);
    m.proc->signal(SIGTERM);
    // The signal was sent before this client started, so a greeting and a logged request show that
    // the manager lived through it.
    EXPECT_NE(client(m.port, {"MSG_ERR", "-text", "still here", "-replies", "0"}).out.find("< ACK "),
              std::string::npos);
    EXPECT_TRUE(m.saw("Received MSG_ERR <still here>"));
    m.proc->signal(SIGINT);
    EXPECT_EQ(m.proc->wait_exit(20s), 5);
    EXPECT_NE(m.out().find("#ERR# Received signal 2.\n"), std::string::npos);
}

// Descriptors of `pid` without close-on-exec (the standard three aside).
std::set<int> inheritable_descriptors(const std::string& pid) {
    std::set<int> out;
    const std::string dir = "/proc/" + pid;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        const std::string info = read_file(dir + "/fdinfo/" + std::to_string(fd));
        const size_t at = info.find("flags:");
        if (fd <= 2 || at == std::string::npos) continue;
        // The kernel prints the flags in octal, and 02000000 is the close-on-exec bit on Linux. So
        // 02100002 has it and is left out, while 0100002 lacks it and is collected.
        if (!(std::stoul(info.substr(at + 6), nullptr, 8) & 02000000)) out.insert(fd);
    }
    return out;
}

TEST(TransferManager, EveryDescriptorIsCloseOnExec) {
    // What the test itself passes on to its children is not the manager's doing.
    const std::set<int> from_test = inheritable_descriptors("self");
    Site site;
    Manager m(site);
    ASSERT_GT(m.port, 0);
    Connection c(m.port);
    // The greeting proves that the connection was accepted, so its descriptor is among those
    // examined.
    ASSERT_TRUE(c.read());
    const std::string pid = std::to_string(m.proc->pid());
    size_t open = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
        (void)e;
        ++open;
    }
    // Three standard descriptors plus one listening socket, two pipe ends and one connection make
    // seven. With fewer, the check below could pass without having seen them.
    EXPECT_GE(open, 3u + 4u);  // the listening socket, the wake-up pipe, the connection
    for (int fd : inheritable_descriptors(pid)) {
        std::error_code ec;
        // A descriptor that stays open across exec is accepted only if its number was already
        // inheritable in the test process before the manager started.
        EXPECT_TRUE(from_test.count(fd))
            << fd << " -> " << std::filesystem::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), ec);
    }
    stop(m);
}
