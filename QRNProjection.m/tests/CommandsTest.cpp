// QRNPutVersion, QRNGetVersion and QRNDeleteVersion as a user runs them,
// against the fake server: command lines, refusals before any connection,
// round trips, and what a failed get leaves behind.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "FakeServer.h"
#include "Loopback.h"
#include "MemoryOps.h"
#include "TempDir.h"
#include "TestTime.h"

#if defined(QRN_PUT_PROGRAM) && defined(QRN_GET_PROGRAM) && defined(QRN_DELETE_PROGRAM)

namespace {

using namespace testing_support;

const std::string C1 = "CONTENT_1___________";
const std::string E1 = "ELEMENT_1___________";

class Commands : public ::testing::Test {
protected:
    EnvChanges env(const std::optional<std::string>& server) {
        return {{"QRN_FILE_SERVER", server}, {"QRN_TRACE", std::nullopt}};
    }
    EnvChanges env() { return env(server_.address()); }
    RunResult put(const std::vector<std::string>& args, const EnvChanges& e) { return run_program(QRN_PUT_PROGRAM, args, e); }
    RunResult get(const std::vector<std::string>& args, const EnvChanges& e) { return run_program(QRN_GET_PROGRAM, args, e); }
    RunResult del(const std::vector<std::string>& args, const EnvChanges& e) {
        return run_program(QRN_DELETE_PROGRAM, args, e);
    }
    std::vector<std::string> files_in_dir() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fake::Server server_;
    TempDir dir_;
};

TEST_F(Commands, RefusedBeforeAnyConnection) {
    const std::string in = dir_.write("in", "data");
    struct Case {
        const char* program;  // put, get, delete
        std::vector<std::string> args;
        std::optional<std::string> server;
        int status;
        std::string message;
        EnvChanges more = {};
    };
    const std::string ok = server_.address();
    const Case cases[] = {
        {"put", {}, ok, 1, "usage: "},
        {"put", {in, C1, E1}, ok, 1, "input_file content_id elem_id binary(y/n)"},
        {"put", {in, C1, E1, "y", "z"}, ok, 1, "usage: "},
        // A wrong identifier is told with the length it must have.
        {"put", {in, C1.substr(1), E1, "y"}, ok, 1,
         "Wrong version identifier size \"" + C1.substr(1) + "\"\nA content identifier has exactly 20 characters, "
         "this one has 19: pad it with '_', as in \"" + C1.substr(1) + "_\"."},
        {"put", {in, C1 + "x", E1, "y"}, ok, 1,
         "Wrong version identifier size \"" + C1 + "x\"\nA content identifier has exactly 20 characters, this one "
         "has 21: give one of 20."},
        {"put", {in, C1, "", "y"}, ok, 1,
         "Wrong element identifier size \"\"\nAn element identifier has exactly 20 characters, this one has 0"},
        {"put", {in, C1, E1.substr(1), "y"}, ok, 1, "Wrong element identifier size"},
        // An unset variable gets the advice a wrong value gets.
        {"put", {in, C1, E1, "y"}, std::nullopt, 1,
         "Variable \"QRN_FILE_SERVER\" is not set\nSet QRN_FILE_SERVER to host:port, where port (1 to 65535)"},
        {"put", {in, C1, E1, "y"}, "127.0.0.1", 1, "Missing ':' character in file server identifier (\"127.0.0.1\")"},
        {"put", {in, C1, E1, "y"}, "127.0.0.1:", 1, "File server port is incorrect (\"127.0.0.1:\")"},
        {"put", {in, C1, E1, "y"}, "127.0.0.1:x5", 1, "File server port is incorrect"},
        {"put", {in, C1, E1, "y"}, "127.0.0.1:70000", 1, "File server port is incorrect"},
        {"put", {in, C1, E1, "y"}, "127.0.0.1:0", 1, "File server port is incorrect"},
        {"put", {in, C1, E1, "y"}, std::string(600, 'h') + ":5", 1, "File server name is too long"},
        // An IPv6 host goes in brackets; its own ':'s are not the port's.
        {"put", {in, C1, E1, "y"}, "[::1]", 1, "Missing ':' character in file server identifier (\"[::1]\")"},
        {"put", {in, C1, E1, "y"}, "[::1]5", 1, "Missing ':' character"},
        {"put", {in, C1, E1, "y"}, "[::1]:", 1, "File server port is incorrect (\"[::1]:\")"},
        {"put", {in, C1, E1, "y"}, "::1:5", 1, "write an IPv6 host in brackets, as [::1]:port"},
        {"put", {in, C1, E1, "y"}, "[" + std::string(600, 'h') + "]:5", 1, "File server name is too long"},
        // A value pasted with its line end names no host: said so, with the
        // control character shown.
        {"put", {in, C1, E1, "y"}, "127.0.0.1\n:5", 1,
         "File server identifier holds a control character, such as a line feed (\"127.0.0.1\\n:5\")"},
        {"get", {C1, dir_.file("out")}, "127.0.0.1:5\r", 1,
         "File server identifier holds a control character, such as a line feed (\"127.0.0.1:5\\r\")"},
        {"delete", {C1}, "\t127.0.0.1:5", 1, "holds a control character"},
        {"get", {C1}, ok, 1, "usage: "},
        {"get", {C1, "out", "more"}, ok, 1, "content_id output"},
        {"get", {C1, dir_.file("out")}, std::nullopt, 1,
         "Variable \"QRN_FILE_SERVER\" is not set\nSet QRN_FILE_SERVER to host:port"},
        {"get", {C1, dir_.file("out")}, "127.0.0.1:99999", 1, "File server port is incorrect"},
        {"delete", {}, ok, 1, "usage: "},
        {"delete", {C1, C1}, ok, 1, "content_id"},
        {"delete", {C1}, std::nullopt, 1,
         "Variable \"QRN_FILE_SERVER\" is not set\nSet QRN_FILE_SERVER to host:port"},
        {"delete", {C1}, "localhost", 1, "Missing ':' character"},
        // A wait given wrong is refused, naming the variable and its range.
        {"get", {C1, dir_.file("out")}, ok, 1,
         "QRN_REPLY_TIMEOUT=abc is no whole number of seconds from 1 to 86400.\n  Set QRN_REPLY_TIMEOUT to a number",
         {{"QRN_REPLY_TIMEOUT", "abc"}}},
        {"put", {in, C1, E1, "y"}, ok, 1, "QRN_CONNECT_TIMEOUT=0 is no whole number of seconds from 1 to 86400.",
         {{"QRN_CONNECT_TIMEOUT", "0"}}},
        {"delete", {C1}, ok, 1, "QRN_FS_SAVE_TIMEOUT=86401 is no whole number of seconds from 1 to 86400.",
         {{"QRN_FS_SAVE_TIMEOUT", "86401"}}},
        {"delete", {C1}, ok, 1, "QRN_REPLY_TIMEOUT=30s is no whole number", {{"QRN_REPLY_TIMEOUT", "30s"}}},
    };
    for (const Case& k : cases) {
        const std::string p = k.program;
        EnvChanges e = env(k.server);
        e.insert(e.end(), k.more.begin(), k.more.end());
        RunResult r = p == "put" ? put(k.args, e) : p == "get" ? get(k.args, e) : del(k.args, e);
        EXPECT_EQ(r.status, k.status) << p << " " << k.message << "\n" << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << p << ": " << r.err;
        // A user's mistake is never shown as a fault of the program.
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << p << ": " << r.err;
    }
    EXPECT_EQ(server_.accepted(), 0);
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"in"});
}

TEST_F(Commands, HelpPrintsTheUsageAndSucceeds) {
    for (const char* program : {QRN_PUT_PROGRAM, QRN_GET_PROGRAM, QRN_DELETE_PROGRAM}) {
        for (const char* help : {"-h", "--help"}) {
            RunResult r = run_program(program, {help}, env());
            EXPECT_EQ(r.status, 0) << program << " " << help;
            EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << program << " " << help << ": " << r.out;
        }
    }
    EXPECT_EQ(server_.accepted(), 0);
}

// The help, and the put's report of what it stores, that cannot be written
// end with 1 and the cause.
TEST_F(Commands, OutputThatCannotBeWrittenFails) {
    const std::string in = dir_.write("in", "reported");
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {QRN_PUT_PROGRAM, {"-h"}}, {QRN_GET_PROGRAM, {"-h"}}, {QRN_DELETE_PROGRAM, {"-h"}},
        {QRN_PUT_PROGRAM, {in, C1, E1, "y"}}};
    for (const auto& [program, args] : runs) {
        for (const auto& output : kUnwritableOutputs) {
            RunResult r = run_program_unwritable(output, program, args, env());
            EXPECT_EQ(r.status, 1) << program << " " << args[0] << " " << output.redirect << "\n" << r.err;
            EXPECT_NE(r.err.find(std::string("Error: cannot write the standard output: ") + output.cause),
                      std::string::npos)
                << program << " " << output.redirect << "\n" << r.err;
        }
    }
}

// A server on an IPv6 address is named with the host in brackets.
TEST_F(Commands, BracketedIpv6ServerRoundTrip) {
    fake::Server six("::1");
    if (!six.listening()) GTEST_SKIP() << "no IPv6 loopback here";
    const std::string in = dir_.write("in6", "over IPv6");
    const std::string server = "[::1]:" + std::to_string(six.port());
    RunResult p = put({in, C1, E1, "y"}, env(server));
    ASSERT_EQ(p.status, 0) << p.err;
    RunResult g = get({C1, dir_.file("out6")}, env(server));
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(read_file(dir_.file("out6")), "over IPv6");
    EXPECT_EQ(del({C1}, env(server)).status, 0);
    EXPECT_EQ(server_.accepted(), 0);
}

TEST_F(Commands, PutGetDeleteRoundTrip) {
    struct Case {
        size_t size;
        const char* binary;
    };
    // Around the 32 KiB data blocks, and around the 1 MiB blocks the get writes its output in.
    const Case cases[] = {{0, "y"},      {1, "Y"},       {32768, "yes"},           {32769, "x"},
                          {300000, "y"}, {1 << 20, "y"}, {(2 << 20) + 12345, "y"}};
    int n = 0;
    for (const Case& k : cases) {
        const std::string content = "CONTENT_" + std::to_string(++n) + std::string(11, '_');
        const std::string data = memops::noise(k.size, static_cast<uint32_t>(k.size + 3));
        const std::string in = dir_.write("in" + std::to_string(n), data);
        RunResult p = put({in, content, E1, k.binary}, env());
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "FILE \"" + in + "\" -> CONTENT_ID \"" + content + "\" ELEM_ID \"" + E1 + "\" BINARY 1 ?\n");
        const std::string out = dir_.file("out" + std::to_string(n));
        RunResult g = get({content, out}, env());
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(read_file(out), data) << k.size;
        EXPECT_TRUE(std::filesystem::exists(out)) << k.size;
    }
    // Each put and delete ran in a transaction of its own, named afresh.
    std::vector<std::string> begins;
    for (const auto& l : server_.log())
        if (l.rfind("trans 0 ", 0) == 0) begins.push_back(l);
    ASSERT_EQ(begins.size(), std::size(cases));
    std::sort(begins.begin(), begins.end());
    EXPECT_EQ(std::unique(begins.begin(), begins.end()), begins.end());
    EXPECT_EQ(begins[0].size(), std::string("trans 0 ").size() + 20);

    // After a delete the get fails and leaves an older output as it was.
    const std::string content = "CONTENT_1" + std::string(11, '_');
    RunResult d = del({content}, env());
    ASSERT_EQ(d.status, 0) << d.err;
    const std::string old = dir_.write("old", "older contents");
    RunResult g = get({content, old}, env());
    EXPECT_EQ(g.status, 255);
    EXPECT_EQ(read_file(old), "older contents");
    // The server is named by the address used, with what its answer names.
    EXPECT_NE(g.err.find("The file server \"" + server_.address() + "\" refused or failed the request"),
              std::string::npos)
        << g.err;
    EXPECT_NE(g.err.find("Its answer names \"" + content + "\""), std::string::npos) << g.err;
    RunResult g2 = get({content, dir_.file("none")}, env());
    EXPECT_EQ(g2.status, 255);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("none")));
}

TEST_F(Commands, FailedGetsLeaveNoPartialFile) {
    server_.store(C1, memops::noise(200000));
    struct Case {
        const char* what;
        fake::GetFault fault;
        const char* report;  // in the error output, when the fault shows there
    };
    const Case cases[] = {
        {"damaged stream", fake::GetFault::Corrupt, nullptr},
        {"every byte whole but the CRC", fake::GetFault::BadCrc, "Its check sum does not match the data."},
        {"connection lost inside the version", fake::GetFault::CloseInside, nullptr},
        {"less data than announced", fake::GetFault::ShorterThanHeader, nullptr},
    };
    const std::string out = dir_.write("out", "previous");
    for (const Case& k : cases) {
        server_.get_fault = static_cast<int>(k.fault);
        RunResult g = get({C1, out}, env());
        EXPECT_EQ(g.status, 255) << k.what << g.err;
        if (k.report) {
            EXPECT_NE(g.err.find(k.report), std::string::npos) << k.what << g.err;
        }
        EXPECT_EQ(read_file(out), "previous") << k.what;
        EXPECT_EQ(files_in_dir(), std::vector<std::string>{"out"}) << k.what;
    }
    // The output's folder does not exist: the output's name and the system's reason.
    server_.get_fault = 0;
    const std::string bad = dir_.file("no/such/folder/out");
    RunResult g = get({C1, bad}, env());
    EXPECT_EQ(g.status, 255);
    EXPECT_NE(g.err.find(bad + ": No such file or directory"), std::string::npos) << g.err;
    // An output name as long as a file name can be still gets its version.
    const std::string name(250, 'o');
    RunResult ok = get({C1, dir_.file(name)}, env());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(read_file(dir_.file(name)) == memops::noise(200000));
    EXPECT_EQ(files_in_dir(), (std::vector<std::string>{name, "out"}));
}

// A write of the output that fails inside the version (the file size limit
// the get runs under, reached in its second 1 MiB block) fails the get with
// the output's name and the system's reason, however far the decompression
// has gone by then; no partial file stays and an older output is as it was.
TEST_F(Commands, AWriteThatFailsInsideTheVersionFailsTheGet) {
    server_.store(C1, memops::noise(3 << 20, 5));
    const std::string out = dir_.write("out", "previous");
    // Under a limit of 1.5 MiB a file's write past it fails with EFBIG (the
    // signal it would raise is ignored).
    const std::string script = "trap '' XFSZ; ulimit -f 1536; exec \"$0\" \"$@\"";
    RunResult g = run_program("/bin/bash", {"-c", script, QRN_GET_PROGRAM, C1, out}, env());
    EXPECT_EQ(g.status, 255) << g.err;
    EXPECT_NE(g.err.find(out + ": File too large"), std::string::npos) << g.err;
    EXPECT_EQ(read_file(out), "previous");
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"out"});
    // Under no limit the same version comes whole.
    RunResult ok = get({C1, out}, env());
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(read_file(out) == memops::noise(3 << 20, 5));
}

// A get ended by an interrupt, a termination or a hang-up while it writes a
// version removes the file it was writing and ends by that signal; the older
// output stays as it was. The server holds the version after its first data
// block, so the get is inside it when the signal comes.
TEST_F(Commands, AGetEndedByASignalLeavesNoPartialFile) {
    const std::string out = dir_.write("out", "previous");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        fake::Server server;
        server.store(C1, memops::noise(400000, 3));
        server.hold_at_data = 1;
        ChildProcess get(QRN_GET_PROGRAM, {C1, out}, env(server.address()));
        ASSERT_TRUE(get.started());
        const bool held = server.wait_held(scaled(std::chrono::seconds(60)));
        const bool writing = held && eventually(
                                         [&] {
                                             for (const std::string& name : files_in_dir())
                                                 if (name.rfind(".qrnget-", 0) == 0) return true;
                                             return false;
                                         },
                                         scaled(std::chrono::seconds(60)));
        get.signal(sig);
        const std::optional<int> status = get.wait_exit(scaled(std::chrono::seconds(60)));
        server.release();
        ASSERT_TRUE(writing) << strsignal(sig) << ": the get wrote no file\n" << get.err();
        EXPECT_EQ(status, 128 + sig) << strsignal(sig) << "\n" << get.err();
        EXPECT_EQ(files_in_dir(), std::vector<std::string>{"out"}) << strsignal(sig);
        EXPECT_EQ(read_file(out), "previous") << strsignal(sig);
        for (const std::string& name : files_in_dir())  // so that the next case waits for a file of its own
            if (name != "out") std::filesystem::remove(dir_.file(name));
    }
}

TEST_F(Commands, PutOfAMissingFileSendsNoHeader) {
    const std::string missing = dir_.file("missing");
    RunResult p = put({missing, C1, E1, "y"}, env());
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find("File \"" + missing + "\" not found"), std::string::npos) << p.err;
    std::vector<std::string> log = server_.log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].rfind("trans 0 ", 0), 0u);
    EXPECT_EQ(log[2], "put 1 " + C1);
    EXPECT_EQ(log[3], "status -1");
    EXPECT_TRUE(server_.versions().empty());
}

}  // namespace

#endif
