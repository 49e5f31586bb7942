#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "StandardOutput.h"

namespace {

struct Ended {
    int status = -1;
    std::string err;
};

// Runs `body` in a child whose descriptor 1 is `device` (opened for
// writing; nullptr: a pipe whose reader is gone, SIGPIPE ignored), then finish_standard_output(code, 7, "t: "): its exit status and
// what it wrote on the standard error.
Ended in_child(const char* device, const std::function<void()>& body, int code = 0) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        int fd = -1;
        if (device) {
            fd = ::open(device, O_WRONLY);
        } else if (int gone[2]; ::pipe(gone) == 0) {
            ::close(gone[0]);
            ::signal(SIGPIPE, SIG_IGN);
            fd = gone[1];
        }
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(pipe_fds[1], 2) < 0) ::_exit(99);
        body();
        ::_exit(base::finish_standard_output(code, 7, "t: "));
    }
    ::close(pipe_fds[1]);
    Ended e;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) e.err.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) e.status = WEXITSTATUS(status);
    return e;
}

TEST(StandardOutput, EveryWayOfWritingIsCheckedAtTheEnd) {
    const std::string full = "t: cannot write the standard output: No space left on device\n";
    const struct Case {
        const char* name;
        const char* device;
        std::function<void()> body;
        int status;
        std::string err;
    } cases[] = {
        {"nothing written", "/dev/full", [] {}, 0, ""},
        {"a line held in the buffer", "/dev/full", [] { std::printf("a line\n"); }, 7, full},
        // The write failed while the program ran and nothing is left to
        // flush: the error flag stands, and the cause is found again.
        {"whole buffers", "/dev/full",
         [] {
             (void)!std::fwrite(std::string(8192, 'x').data(), 1, 8192, stdout);
             std::fflush(stdout);
         },
         7, full},
        {"std::cout with stdio", "/dev/full", [] { std::cout << "a line\n"; }, 7, full},
        {"std::cout on its own buffer", "/dev/full",
         [] {
             std::ios::sync_with_stdio(false);
             std::cout << "a line\n";
         },
         7, full},
        // A pipe whose reader is gone: the write failed with EPIPE long
        // before the end, and the cause is still named.
        {"a closed pipe", nullptr, [] { std::printf("a line\n"); std::fflush(stdout); }, 7,
         "t: cannot write the standard output: Broken pipe\n"},
        {"a closed pipe, nothing written", nullptr, [] {}, 0, ""},
        {"written", "/dev/null", [] { std::printf("a line\n"); std::cout << "more\n"; }, 0, ""},
    };
    for (const Case& c : cases) {
        const Ended e = in_child(c.device, c.body);
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.err, c.err) << c.name;
    }
}

// A failure the program already reports keeps its own code.
TEST(StandardOutput, AFailureCodeIsKept) {
    const Ended e = in_child("/dev/full", [] { std::printf("x\n"); }, 3);
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.err, "t: cannot write the standard output: No space left on device\n");
}

}  // namespace
