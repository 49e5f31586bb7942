// scripts/free-port, which the examples' daemons take their port from, on
// the ranges of ports the kernel may be told to hand out itself.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Loopback.h"
#include "SuitePaths.h"
#include "TempDir.h"

namespace {

// A socket bound to `port` on every address (-1 when it cannot be had).
int hold(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

TEST(FreePort, APortOutsideWhatTheKernelHandsOutOnAnyRange) {
    struct Case {
        const char* range;       // the file's text
        int first, last;         // what the port must stay out of (first > last: anywhere)
    };
    const Case rows[] = {
        {"32768\t60999\n", 32768, 60999},  // Linux's default
        {"1024 65000\n", 1024, 65000},     // only ports above it left
        {"20000 20500\n", 20000, 20500},
        {"1024 1024\n", 1024, 1024},
        {"61000 65535\n", 61000, 65535},
        {"1024 65535\n", 1, 0},  // nothing outside: any free port
        {"", 32768, 60999},      // unreadable: the default
    };
    testing_support::TempDir dir;
    for (const Case& row : rows) {
        SCOPED_TRACE(row.range);
        const std::string file = dir.write("range", row.range);
        const auto r = testing_support::run_program("/usr/bin/python3", {suite_source_path("scripts/free-port")},
                                                    {{"FREE_PORT_RANGE_FILE", file}});
        ASSERT_EQ(r.status, 0) << r.err;
        const int port = std::stoi(r.out);
        EXPECT_EQ(r.out, std::to_string(port) + "\n");
        EXPECT_GE(port, 1024);
        EXPECT_LE(port, 65535);
        if (row.first <= row.last) {
            EXPECT_TRUE(port < row.first || port > row.last) << port;
        }
    }

    // The only port outside the range is taken: one the kernel gives.
    const int held = hold(1024);
    const std::string file = dir.write("range", "1025 65535\n");
    const auto r = testing_support::run_program("/usr/bin/python3", {suite_source_path("scripts/free-port")},
                                                {{"FREE_PORT_RANGE_FILE", file}});
    if (held >= 0) ::close(held);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(std::stoi(r.out), 1025);
}

}  // namespace
