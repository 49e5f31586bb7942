// KVXRelayProxy's keep-alive pair under load: 5000 concurrent tubes under one
// control, through an asyncio echo server (socat forks a process per
// connection). Bounded in count and time; no speed is asserted.
#include "KeepAliveTestSupport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace proxy_test;

namespace {

// Port 0 lets the kernel pick a free port, and the printed line is how the test learns it. The
// flush is needed because Python buffers an output that goes to a pipe, so read_port would wait in
// vain.
const char* const kAsyncEcho = R"(
import asyncio, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
async def handle(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except Exception:
        pass
    writer.close()
async def main():
    server = await asyncio.start_server(handle, '127.0.0.1', 0, backlog=8192)
    print('Listening on port', server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
)";

}  // namespace

TEST(KeepAliveLoad, FiveThousandTubesUnderOneControlAllEcho) {
    constexpr int kTubes = 5000;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The hard limit is what counts, since the soft one is raised to it below. Each tube takes two
    // descriptors on each end, so 5000 tubes need 10000, and 100 are left for the rest: 10100.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2 * kTubes + 100)
        GTEST_SKIP() << "the hard open-file limit " << lim.rlim_max << " cannot hold the " << 2 * kTubes + 100
                     << " descriptors each end needs";
    rlimit raised = lim;
    // Limits are inherited by child processes, so this has to come before the echo server and both
    // ends are started.
    raised.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);

    testing_support::ChildProcess echo(FindProgram("python3"), {"-c", kAsyncEcho});
    auto echoPort = echo.read_port("Listening on port ", 30s);
    ASSERT_TRUE(echoPort) << echo.err();
    auto untunnel = StartUntunnelKA(std::to_string(*echoPort));
    ASSERT_TRUE(untunnel->ready());
    auto forward = StartForwardKA();
    ASSERT_TRUE(forward->ready());

    std::vector<std::unique_ptr<OwnedSocket>> apps;
    for (int i = 0; i < kTubes; ++i) {
        apps.push_back(std::make_unique<OwnedSocket>(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), *echoPort)));
        ASSERT_GE(apps.back()->fd, 0) << i;
        // An end whose output pipe is full blocks in its logging, and its tubes would stall with
        // it.
        if (i % 200 == 0) {
            untunnel->Output();  // the ends' output is read as it comes
            forward->Output();
        }
    }
    // The text differs from tube to tube, so bytes delivered to the wrong application count as a
    // failure.
    auto message = [](int i) { return "tube " + std::to_string(i) + " of 5000;"; };
    // Everything is sent before anything is read, so all tubes carry data at once. A message is at
    // most 18 bytes ("tube 4999 of 5000;"), so these sends do not depend on the echoes being read.
    for (int i = 0; i < kTubes; ++i) ASSERT_TRUE(SendText(apps[size_t(i)]->fd, message(i))) << i;
    int good = 0;
    int firstBad = -1;
    for (int i = 0; i < kTubes; ++i) {
        if (ReadExactly(apps[size_t(i)]->fd, message(i).size(), 60s) == message(i)) ++good;
        else if (firstBad < 0) firstBad = i;
        if (i % 200 == 0) {
            untunnel->Output();
            forward->Output();
        }
    }
    std::string un = untunnel->Output();
    // On a failure, what either end said of it.
    auto complaints = [](const std::string& out) {
        // The first letter is left out of the searched words so that "Error" and "error" both
        // match. Collecting stops once 4000 characters are reached, and a last line without a
        // newline ends at the size of the text.
        std::string lines;
        for (size_t at = 0; at < out.size() && lines.size() < 4000;) {
            const size_t end = std::min(out.find('\n', at), out.size());
            const std::string line = out.substr(at, end - at);
            if (line.find("rror") != std::string::npos || line.find("ailed") != std::string::npos ||
                line.find("lost") != std::string::npos || line.find("lose") != std::string::npos)
                lines += line + "\n";
            at = end + 1;
        }
        return lines;
    };
    EXPECT_EQ(good, kTubes) << "first tube without its echo: " << firstBad << "\nuntunnelling end:\n"
                            << complaints(un) << "forwarding end:\n" << complaints(forward->Output());
    // A second control would mean that the tubes were split between two, which the echoes alone
    // would not show.
    size_t controls = 0;
    for (size_t at = un.find("New Control Connection created"); at != std::string::npos;
         at = un.find("New Control Connection created", at + 1))
        ++controls;
    EXPECT_EQ(controls, 1u);
    EXPECT_EQ(forward->Output().find("maximum connections reached"), std::string::npos);
}
