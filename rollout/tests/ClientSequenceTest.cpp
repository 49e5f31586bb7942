// Sequence runs of RolloutClient end to end: logs as text with the 5 MB
// cap, a server outage with saved reports sent again, and operator kills.
#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "RolloutTestSupport.h"

using namespace rollout_test;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_and_commands(const StandIn& s) {
    std::vector<std::string> out;
    for (const Entry& e : s.requests("")) {
        std::string w = word_of(e);
        if (w == "InfoCom" && e.fields.size() >= 6) w += " " + e.fields[4] + " " + e.fields[5];
        if (w.starts_with("LogCom") && e.fields.size() >= 5) w += " " + e.fields[4];
        out.push_back(w);
    }
    return out;
}

// Processes of this user whose environment holds every one of `vars`.
std::vector<int> processes_with(const std::vector<std::string>& vars) {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string env = read_file(entry.path() / "environ");
        if (env.empty()) continue;
        env.insert(env.begin(), '\0');
        bool all = true;
        for (const std::string& v : vars)
            if (env.find(std::string(1, '\0') + v + '\0') == std::string::npos) all = false;
        if (all) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace

// Against a 1.2 server the logs go as text inside the message: an output of
// exactly 5,120,000 bytes whole (and deleted after "Ok"), one byte more cut
// to that size, traced, and kept.
TEST(ClientSequence, TextLogsAndTheirCap) {
    TempDir d;
    int base = free_port(kOwnAddress);
    d.write("exact.txt", std::string(5120000, 'a'));
    d.write("over.txt", std::string(5120001, 'b'));
    StandIn server(script(
        {{"Attach", kAttached},
         {"GetVersion", "[[\"RolloutServer V1.2\"]]"},
         {"WhatToDo", "[" +
                          sequence_answer(base, {"SEQUENCE s", "COMMAND s exact arg=\"/bin/cat " + d.file("exact.txt") + "\"",
                                                 "COMMAND s over arg=\"/bin/cat " + d.file("over.txt") +
                                                     "\" after=exact"}) +
                          ", [\"TypeClose\"]]"},
         {"InfoCom", "[[\"Ok\"]]"},
         {"LogCom", "[[\"Ok\"]]"},
         {"LogClient", "[[\"Ok\"]]"}}));
    ClientProgram client(d, client_args(d, server.port(), base));
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << client.log();

    auto logs = server.requests("LogCom");
    ASSERT_EQ(logs.size(), 2u);
    ASSERT_EQ(logs[0].fields.size(), 7u);
    EXPECT_EQ(logs[0].fields[4], "exact");
    EXPECT_EQ(logs[0].fields[6], std::string(5120000, 'a'));
    ASSERT_EQ(logs[1].fields.size(), 7u);
    EXPECT_EQ(logs[1].fields[4], "over");
    EXPECT_EQ(logs[1].fields[6], std::string(5120000, 'b'));
    EXPECT_FALSE(fs::exists(d.file("ID42.RolloutClient.exact.out")));
    EXPECT_EQ(fs::file_size(d.file("ID42.RolloutClient.over.out")), 5120001u);
    std::string log = client.log();
    EXPECT_EQ(count_of(log, "Error maximum size of log file reached (5M)\n"), 1u) << log;

    auto own = server.requests("LogClient");
    ASSERT_EQ(own.size(), 1u);
    ASSERT_EQ(own[0].fields.size(), 6u);
    EXPECT_EQ(own[0].fields[4], d.file("client.log"));
    EXPECT_EQ(log.substr(0, own[0].fields[5].size()), own[0].fields[5]);
    EXPECT_NE(own[0].fields[5].find("Type close requested by server"), std::string::npos);
}

// The server goes away while a sequence runs: reports and logs are saved,
// newer ones queue behind them, and once the server is back on its port
// they arrive in their original order, about a second apart.
TEST(ClientSequence, ReportsSavedDuringAnOutageAreSentInOrder) {
    TempDir d;
    int base = free_port(kOwnAddress);
    auto first = std::make_unique<StandIn>(script(
        {{"Attach", kAttached},
         {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
         {"WhatToDo", "[" + sequence_answer(base, {"SEQUENCE s", "COMMAND s one arg=\"/bin/sleep 2\"",
                                                   "COMMAND s two arg=\"/bin/echo two\" after=one"}) +
                          "]"},
         {"InfoCom", "[[\"Ok\"]]"}}));
    const int port = first->port();
    // Time scale 2: resends every 10 s, saved messages half a second apart.
    ClientProgram client(d, client_args(d, port, base), {"ROLLOUT_TEST_TIME_SCALE=2"});
    ASSERT_TRUE(first->wait_until([](const std::vector<Entry>& es) {
        for (const Entry& e : es)
            if (word_of(e) == "InfoCom" && e.fields.size() > 5 && e.fields[4] == "one") return true;
        return false;
    }));
    first->stop();
    // one's log and end, two's start, log and end: the first failed, the
    // others queued behind it.
    ASSERT_TRUE(client.wait_log("two end at ")) << client.log();
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (count_of(client.log(), "Message saved...(Error from client : list of saved message(s) is not empty)") < 4 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::string during = client.log();
    EXPECT_EQ(count_of(during, "Message saved...(Error from client : list of saved message(s) is not empty)"), 4u)
        << during;
    EXPECT_EQ(count_of(during, "Message saved...(Error from client-server : connect to 127.0.0.1:" +
                                   std::to_string(port) + " failed : "),
              1u)
        << during;

    StandIn second(script({{"InfoCom", "[[\"Ok\"]]"},
                           {"LogComFull", kCapture},
                           {"WhatToDo", "[[\"TypeClose\"]]"},
                           {"LogClientFull", kCapture}}),
                   port);
    ASSERT_EQ(second.port(), port);
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << client.log();
    EXPECT_EQ(words_and_commands(second),
              (std::vector<std::string>{"LogComFull one", "InfoCom one TERMINATED", "InfoCom two ACTIVATED",
                                        "LogComFull two", "InfoCom two TERMINATED", "WhatToDo", "LogClientFull"}))
        << client.log();
    auto sent = second.requests("");
    ASSERT_GE(sent.size(), 5u);
    for (size_t i = 1; i < 5; ++i) EXPECT_GE(sent[i].time - sent[i - 1].time, 0.4) << i;
    EXPECT_NE(client.log().find("Sending saved messages...(Sended)"), std::string::npos);
    auto caps = captures(second);
    ASSERT_GE(caps.size(), 2u);
    EXPECT_EQ(read_file(caps[1].file), "two\n");
    EXPECT_FALSE(fs::exists(d.file("ID42.RolloutClient.one.out")));
}

// Operator kills of a running command tree: the signal reaches every
// process of its group, the command is reported TERMINATED, a second kill
// finds it not activated, and a kill "WithRetry" makes its end a retry.
TEST(ClientSequence, KillRequestsOnARunningTree) {
    TempDir d;
    int base = free_port(kOwnAddress);
    const std::string id = "KILL" + std::to_string(::getpid());
    // The shell waits for both sleeps, so it stays: a shell may run the last
    // command of its -c text in its own process.
    const std::string tree = "arg=\"/bin/sh -c \\\"sleep 60 & sleep 60 & wait\\\"\"";
    StandIn server(script({{"Attach", "[{\"answer\": [\"Attached\", \"NT\", \"" + id + "\"], \"read_after\": true}]"},
                           {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
                           {"WhatToDo", "[" +
                                            sequence_answer(base, {"SEQUENCE s", "COMMAND s k1 " + tree,
                                                                   "COMMAND s k2 " + tree}) +
                                            ", [\"TypeClose\"]]"},
                           {"InfoCom", "[[\"Ok\"]]"},
                           {"LogComFull", kCapture},
                           {"LogClientFull", kCapture}}));
    ClientProgram client(d, client_args(d, server.port(), base));
    auto reported = [&](const std::string& line, size_t count = 1) {
        return server.wait_until([&](const std::vector<Entry>&) {
            size_t n = 0;
            for (const std::string& r : report_lines(server)) n += r == line;
            return n >= count;
        });
    };
    ASSERT_TRUE(reported("k1 ACTIVATED"));
    ASSERT_TRUE(reported("k2 ACTIVATED"));
    const std::vector<std::string> k1vars{"ROLLOUT_CLIENT_ID=" + id, "ROLLOUT_CLIENT_COMMAND=k1"};
    // A process in the middle of its exec may not show its environment for
    // a moment, so the count that ends the wait is the one checked.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t seen = 0;
    while ((seen = processes_with(k1vars).size()) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(seen, 3u);  // the shell and its two sleeps

    auto answer = send_fields(base, {"Control", "KillCommandTree", "k1"}, false, kOwnAddress);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 4u);
    EXPECT_EQ((*answer)[3], "Sending signal to Command tree successfull");
    ASSERT_TRUE(reported("k1 TERMINATED"));
    deadline = std::chrono::steady_clock::now() + 60s;
    while (!processes_with(k1vars).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(processes_with(k1vars).empty());
    answer = send_fields(base, {"Control", "KillCommandTree", "k1"}, false, kOwnAddress);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Command not activated");

    answer = send_fields(base, {"Control", "KillCommandTree", "k2", "WithRetry"}, false, kOwnAddress);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Sending signal to Command tree successfull");
    ASSERT_TRUE(reported("k2 NONE"));
    ASSERT_TRUE(reported("k2 ACTIVATED", 2));
    answer = send_fields(base, {"Control", "ForceKillCommandTree", "k2"}, false, kOwnAddress);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), "Sending signal to Command tree successfull");
    ASSERT_TRUE(reported("k2 TERMINATED"));

    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << client.log();
    std::vector<std::string> k2;
    for (const std::string& r : report_lines(server))
        if (r.starts_with("k2 ")) k2.push_back(r);
    EXPECT_EQ(k2, (std::vector<std::string>{"k2 ACTIVATED", "k2 NONE", "k2 ACTIVATED", "k2 TERMINATED"}));
    for (const Entry& e : infocoms(server))
        if (e.fields.size() > 6 && e.fields[5] == "TERMINATED") {
            EXPECT_EQ(e.fields[6], e.fields[4] == "k1" ? "143" : "137") << e.fields[4];
        }
    std::string log = client.log();
    EXPECT_NE(log.find("Message (KillCommandTree) received for Command (k1)..."), std::string::npos);
    EXPECT_NE(log.find(" (Killed with retry) : 143"), std::string::npos) << log;
}

// A failing command with a retry left is started again (retry number 1),
// one that cannot start ends with 111, and one past its forced time-out is
// killed with its tree.
TEST(ClientSequence, RetriesStartFailuresAndTimeOuts) {
    TempDir d;
    int base = free_port(kOwnAddress);
    StandIn server(script({{"Attach", kAttached},
                           {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
                           {"WhatToDo", "[" +
                                            sequence_answer(base, {"SEQUENCE s",
                                                                   "COMMAND s r arg=\"/bin/sh -c \\\"exit 3\\\"\" retry=1",
                                                                   "COMMAND s n arg=/nonexistent/program",
                                                                   "COMMAND s t arg=\"/bin/sleep 60\" timeout=20:forced"}) +
                                            ", [\"TypeClose\"]]"},
                           {"InfoCom", "[[\"Ok\"]]"},
                           {"LogComFull", kCapture},
                           {"LogClientFull", kCapture}}));
    // Time scale 10: the 20 s time-out is 2 s.
    ClientProgram client(d, client_args(d, server.port(), base), {"ROLLOUT_TEST_TIME_SCALE=10"});
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << client.log();
    std::map<std::string, std::vector<std::string>> states;
    for (const Entry& e : infocoms(server)) {
        std::string state = e.fields[5];
        if (state == "TERMINATED") state += " " + e.fields[6];
        states[e.fields[4]].push_back(state);
    }
    EXPECT_EQ(states["r"], (std::vector<std::string>{"ACTIVATED", "NONE", "ACTIVATED", "TERMINATED 3"}));
    EXPECT_EQ(states["n"], (std::vector<std::string>{"ACTIVATED", "TERMINATED 111"}));
    EXPECT_EQ(states["t"], (std::vector<std::string>{"ACTIVATED", "TERMINATED 137"}));
    std::string log = client.log();
    EXPECT_NE(log.find(" : (Retry = 1) : 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("t timed out at "), std::string::npos) << log;
    EXPECT_NE(log.find(" (Forced)\n"), std::string::npos) << log;
}

// A clock that jumps ahead during a run: the 30-second step of the virtual
// states runs once more and then keeps its period from the current time,
// instead of catching up in a row.
TEST(ClientSequence, ClockJumpAheadDuringARun) {
    TempDir d;
    int base = free_port(kOwnAddress);
    std::string clock = d.file("clock");
    StandIn server(script({{"Attach", kAttached},
                           {"GetVersion", "[[\"RolloutServer V1.9\"]]"},
                           {"WhatToDo", "[" +
                                            sequence_answer(base, {"SEQUENCE s", "SEQUENCE r", "VIRTUAL v r",
                                                                   "COMMAND s c arg=/bin/true after=v"}) +
                                            ", [\"TypeClose\"]]"},
                           {"GetVirtualSequenceState", "[[\"SequenceState\", \"0\"], [\"SequenceState\", \"0\"], "
                                                       "[\"SequenceState\", \"0\"], [\"SequenceState\", \"1\"]]"},
                           {"InfoCom", "[[\"Ok\"]]"},
                           {"LogComFull", kCapture},
                           {"LogClientFull", kCapture}}));
    // Time scale 10: the 30 s step is 3 s, the 5 s wait of an idle run 0.5 s.
    ClientProgram client(d, client_args(d, server.port(), base),
                         {"ROLLOUT_TEST_TIME_SCALE=10", "ROLLOUT_TEST_CLOCK_FILE=" + clock});
    ASSERT_TRUE(server.wait_request("GetVirtualSequenceState", 1)) << client.log();
    {
        std::ofstream(clock + ".new") << "36000\n";
        fs::rename(clock + ".new", clock);
    }
    auto rc = client.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << client.log();
    auto asked = server.requests("GetVirtualSequenceState");
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].fields.back(), "v:r");
    // After the jump: one at once (or at the next pass), then a whole period.
    EXPECT_GE(asked[3].time - asked[2].time, 2.0);
    EXPECT_EQ(report_lines(server), (std::vector<std::string>{"c ACTIVATED", "c TERMINATED"}));
}
