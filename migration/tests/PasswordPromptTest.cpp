// The password prompt under a pseudo-terminal: nothing echoed, the length
// limit, the terminal's echo restored after a normal end and after a signal,
// and standard input when there is no terminal.
#include "PasswordPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Eventually.h"

namespace {

using migration::PromptStatus;

// Reads what is there on `fd` within `ms` milliseconds (nothing on a
// time-out or at the end).
std::string read_some(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads `fd` until `needle` shows up or 60 s have passed.
bool read_until(int fd, std::string& seen, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        seen += read_some(fd, 100);
    }
    return true;
}

// Fields of /proc/PID/status.
std::string proc_status(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return {};
}
long voluntary_switches(pid_t pid) { return std::atol(proc_status(pid, "voluntary_ctxt_switches").c_str()); }
bool catches_tstp(pid_t pid) {
    const unsigned long long caught = std::stoull(proc_status(pid, "SigCgt"), nullptr, 16);
    return (caught >> (SIGTSTP - 1)) & 1;
}

struct Outcome {
    std::string report;    // "<status> <echo-on> <password>" from the child
    std::string terminal;  // everything the terminal showed
    int wait_status = 0;
};

// Runs read_password in a child on a fresh pseudo-terminal; `input` is typed
// once the prompt is shown. With `kill_after_prompt` the child gets SIGTERM
// instead, and the report holds the terminal's echo flag seen afterwards.
Outcome run_on_pty(const std::string& input, bool kill_after_prompt = false, bool stop_first = false) {
    int report[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    int master = -1;
    std::fflush(nullptr);  // nothing the parent buffered reaches the child's terminal
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string pw;
        const PromptStatus s = migration::read_password("Enter the password : ", pw);
        termios t{};
        ::tcgetattr(STDIN_FILENO, &t);
        const std::string line = std::to_string(static_cast<int>(s)) + " " + ((t.c_lflag & ECHO) ? "1" : "0") +
                                 " " + pw;
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(report[1]);
    Outcome out;
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(read_until(master, out.terminal, "Enter the password : ")) << out.terminal;
    // A second descriptor on the terminal keeps it readable once the child is gone.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    if (kill_after_prompt) {
        termios during{};
        ::tcgetattr(slave, &during);
        EXPECT_FALSE(during.c_lflag & ECHO);
        ::kill(pid, SIGTERM);
    } else {
        if (stop_first) {
            // A terminal stop at the prompt (Ctrl-Z): the handler gives the
            // terminal back, and once the reading goes on echo is off again.
            // The child's group is orphaned, so the stop itself is dropped.
            const long before = voluntary_switches(pid);
            ::kill(pid, SIGTSTP);
            EXPECT_TRUE(testing_support::eventually([&] {
                termios t{};
                return voluntary_switches(pid) > before && catches_tstp(pid) && ::tcgetattr(slave, &t) == 0 &&
                       !(t.c_lflag & ECHO);
            })) << [&] {
                termios t{};
                ::tcgetattr(slave, &t);
                return "switches " + std::to_string(before) + " -> " + std::to_string(voluntary_switches(pid)) +
                       ", catches SIGTSTP " + std::to_string(catches_tstp(pid)) + ", echo " +
                       std::to_string((t.c_lflag & ECHO) != 0) + ", state" + proc_status(pid, "State") +
                       ", blocked" + proc_status(pid, "SigBlk") + ", pending" + proc_status(pid, "ShdPnd");
            }();
        }
        EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    ::waitpid(pid, &out.wait_status, 0);
    for (std::string more; !(more = read_some(master, 50)).empty();) out.terminal += more;
    char buf[256];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) out.report.append(buf, static_cast<std::size_t>(n));
    if (kill_after_prompt) {
        termios after{};
        ::tcgetattr(slave, &after);
        out.report = (after.c_lflag & ECHO) ? "echo-on" : "echo-off";
    }
    ::close(slave);
    ::close(report[0]);
    ::close(master);
    return out;
}

TEST(PasswordPrompt, TypedPasswordIsNotEchoedAndEchoComesBack) {
    struct Case {
        std::string input;
        std::string report;
    };
    const std::string p63(63, 'a');
    const Case cases[] = {
        {"s3cr\xc3\xa9t\r", "0 1 s3cr\xc3\xa9t"},
        {"hidden\n", "0 1 hidden"},
        {"\n", "0 1 "},
        {p63 + "\r", "0 1 " + p63},
        {p63 + "b\r", "1 1 "},  // the 64th character without an end
    };
    for (const Case& c : cases) {
        const Outcome o = run_on_pty(c.input);
        EXPECT_TRUE(WIFEXITED(o.wait_status));
        EXPECT_EQ(o.report, c.report) << c.input;
        EXPECT_EQ(o.terminal, "Enter the password : ") << c.input;
    }
}

TEST(PasswordPrompt, SignalRestoresTheTerminal) {
    const Outcome o = run_on_pty("", true);
    ASSERT_TRUE(WIFSIGNALED(o.wait_status));
    EXPECT_EQ(WTERMSIG(o.wait_status), SIGTERM);
    EXPECT_EQ(o.report, "echo-on");
}

TEST(PasswordPrompt, StopAtThePromptLeavesEchoOffWhenReadingGoesOn) {
    const Outcome o = run_on_pty("after-stop\r", false, true);
    EXPECT_EQ(o.report, "0 1 after-stop");
    EXPECT_EQ(o.terminal, "Enter the password : ");
}

TEST(PasswordPrompt, StandardInputWithoutTerminal) {
    struct Case {
        std::string input;
        std::string report;
    };
    const Case cases[] = {
        {"piped\nrest", "0 piped"},
        {"no-end", "0 no-end"},
        {std::string(64, 'x'), "1 "},
    };
    for (const Case& c : cases) {
        int in[2];
        int report[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();  // no controlling terminal any more
            ::close(in[1]);
            ::dup2(in[0], STDIN_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            std::string pw;
            const PromptStatus s = migration::read_password("Enter the password : ", pw);
            const std::string line = std::to_string(static_cast<int>(s)) + " " + pw;
            (void)!::write(report[1], line.data(), line.size());
            ::_exit(0);
        }
        ::close(in[0]);
        ::close(report[1]);
        ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(in[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::read(report[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        ::close(report[0]);
        EXPECT_EQ(got, c.report) << c.input;
    }
}

TEST(PasswordPrompt, HiddenArgumentAndWipe) {
    char arg[] = "topsecret";
    migration::hide_argument(arg);
    EXPECT_EQ(std::memcmp(arg, "\0\0\0\0\0\0\0\0\0", sizeof arg), 0);
    std::string s = "word";
    migration::wipe(s);
    EXPECT_TRUE(s.empty());
}

}  // namespace
