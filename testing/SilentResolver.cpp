/*
 * Forks a child that sets up the namespaces and the mute port and then runs the body, while the
 * parent reads a pipe to its end and reaps the child. The pipe carries nothing but setup failures:
 * text on it means the body never ran, and an end without text means the exit status belongs to
 * the body. A failed setup step leaves through fail(), so no later step runs on a half-made
 * namespace.
 */
#include "SilentResolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {

namespace {

// Reports a failed step through the pipe to the parent and ends the child.
[[noreturn]] void fail(int report, const char* step) {
    char text[256];
    // Reads errno before anything else can change it, so callers must come here straight from the
    // failed call.
    const int n = std::snprintf(text, sizeof text, "%s: %s", step, std::strerror(errno));
    if (n > 0) [[maybe_unused]] ssize_t w = ::write(report, text, static_cast<size_t>(n));
    ::_exit(125);
}

void loopback_up(int report) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail(report, "socket for the loopback interface");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail(report, "reading the loopback interface's flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail(report, "bringing the loopback interface up");
    ::close(s);
}

}  // namespace

NamespaceRun run_with_silent_resolver(const std::function<int()>& body, int timeout_s) {
    NamespaceRun run;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        run.why = "pipe: " + std::string(std::strerror(errno));
        return run;
    }
    // Unflushed stdio text would be duplicated into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        run.why = "fork: " + std::string(std::strerror(errno));
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return run;
    }
    if (child == 0) {
        ::close(pipefd[0]);
        const int report = pipefd[1];
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail(report, "unshare of the network and mount namespaces");
        // Without this, shared propagation could carry the bind mount below out to the host's own
        // /etc/resolv.conf.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(report, "making the mounts private");
        loopback_up(report);
        // The silent resolver: a bound socket nobody reads. Queries pile up
        // in its buffer (or are dropped once it is full); none is answered.
        const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The socket stays open while the body runs; on a closed port the kernel would refuse
        // queries at once instead of leaving them waiting.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            fail(report, "binding the silent resolver to 127.0.0.1:53");
        char conf[] = "/tmp/silent-resolv-XXXXXX";
        const int fd = ::mkstemp(conf);
        if (fd < 0) fail(report, "making the resolver configuration");
        char text[128];
        const int n = std::snprintf(text, sizeof text, "nameserver 127.0.0.1\noptions timeout:%d attempts:1\n", timeout_s);
        if (n <= 0 || ::write(fd, text, static_cast<size_t>(n)) != n) fail(report, "writing the resolver configuration");
        ::close(fd);
        if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            fail(report, "mounting the resolver configuration on /etc/resolv.conf");
        ::unlink(conf);  // the mount keeps it while the namespace lives
        ::close(report);
        ::_exit(body());
    }
    ::close(pipefd[1]);
    std::string failure;
    char buf[256];
    // The read ends when the child closes its end, either just before the body or by exiting in
    // fail().
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        failure.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!failure.empty()) {
        run.why = failure;
        return run;
    }
    run.made = true;
    // Only the low eight bits of the body's value survive, so 256 arrives as 0; a child killed by
    // signal 9 gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace testing_support
