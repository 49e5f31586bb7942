#include "Xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

std::string FindXvfb() {
    for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
        struct stat st {};
        if (::stat(p, &st) == 0 && (st.st_mode & S_IXUSR)) return p;
    }
    return {};
}

// The one server of the process. The FLTK shell opens its display once and
// keeps the connection for the life of the process, so every test of a
// program shares this server; it ends with the process.
struct SharedServer {
    pid_t pid = -1;
    std::string display;
    bool Running() {
        if (pid <= 0) return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) return true;
        pid = -1;
        return false;
    }
    void Stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        display.clear();
    }
    ~SharedServer() { Stop(); }
};

SharedServer& Shared() {
    static SharedServer server;
    return server;
}

}  // namespace

XvfbServer::~XvfbServer() { Stop(); }

bool XvfbServer::Installed() { return !FindXvfb().empty(); }

void XvfbServer::SaveDisplay() {
    if (saved_) return;
    const char* now = std::getenv("DISPLAY");
    hadDisplay_ = now != nullptr;
    previousDisplay_ = now ? now : "";
    saved_ = true;
}

bool XvfbServer::Start(std::string* error) {
    SaveDisplay();
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        Shared().Stop();
        display_.clear();
        return false;
    };
    SharedServer& shared = Shared();
    if (shared.Running()) {
        display_ = shared.display;
        ::setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }
    std::string program = FindXvfb();
    if (program.empty()) return fail("Xvfb is not installed");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    shared.pid = ::fork();
    if (shared.pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(std::string("fork: ") + std::strerror(errno));
    }
    if (shared.pid == 0) {
        ::close(fds[0]);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // The display number goes to a descriptor that survives the exec.
        const int out = ::dup(fds[1]);
        std::string fd = std::to_string(out);
        ::execl(program.c_str(), program.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, 10000);
        if (r <= 0) break;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) return fail("Xvfb did not report a display");
    shared.display = ":" + number;
    display_ = shared.display;
    ::setenv("DISPLAY", display_.c_str(), 1);
    return true;
}

// The shared server stays up for the process's later tests; DISPLAY does
// not, so that a later test's programs do not find a display by accident.
void XvfbServer::Stop() {
    display_.clear();
    if (!saved_) return;
    if (hadDisplay_)
        ::setenv("DISPLAY", previousDisplay_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    saved_ = false;
}

}  // namespace testing_support

// Font and display libraries keep caches for the life of the process; the
// leak checker is told so for the programs that run windows on Xvfb.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libXft.so\nleak:libfltk.so\nleak:libXrender.so\n";
}
