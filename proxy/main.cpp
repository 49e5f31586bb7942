// KVXRelayProxy: one relay mode per process, served in a single thread.
#include "KeepAliveEngine.h"
#include "ProxyCapture.h"
#include "ProxyOptions.h"
#include "ProxyTrace.h"
#include "RelayModes.h"
#include "StandardOutput.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

using namespace proxy;

static int run(int argc, char** argv) {
    // A capture past a file-size limit fails its write, which is traced, rather
    // than ending the relay.
    ::signal(SIGXFSZ, SIG_IGN);
    ProcessHostTable();  // the keep-alive engine's host names, made at start
    Trace(0) << "KVXRelayProxy - TCP relay proxy";
    std::vector<std::string> args(argv + 1, argv + argc);
    ProxyOptions options;
    CaptureFile capture;
    ParseOutcome outcome = ParseCommandLine(args, &options, [&](const std::string& path) {
        if (capture.Open(path)) return true;
        const int err = errno;
        Trace(0) << "## Failed to open sniff file [" << path << "]: "
                 << (err == EINVAL ? "it is not a regular file" : std::strerror(err));
        return false;
    });
    switch (outcome) {
    case ParseOutcome::Ok: break;
    case ParseOutcome::Help: Trace(0) << UsageText(); return 0;
    case ParseOutcome::BadArguments:
        Trace(0) << "## Bad arguments";
        Trace(0) << UsageText();
        return 1;
    case ParseOutcome::BadArgument:
        Trace(0) << "## Bad argument";
        Trace(0) << UsageText();
        return 1;
    case ParseOutcome::SniffFailed: return 1;
    case ParseOutcome::BadValue: Trace(0) << options.problem; return 1;
    }
    SetTraceLevel(options.debug);
    switch (options.mode) {
    case Mode::Test: return RunTest(options);
    case Mode::Forward: return RunForward(options, capture);
    case Mode::Tunnel: return RunTunnel(options);
    case Mode::Untunnel: return RunUntunnel(options, capture);
    case Mode::Proxyfor: return RunProxyfor(options, capture);
    case Mode::ForwardKA: return RunForwardKA(options);
    case Mode::UntunnelKA: return RunUntunnelKA(options);
    case Mode::None: break;
    }
    return 1;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1, "## "); }
