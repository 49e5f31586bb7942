#include "PasswordPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace migration {

namespace {

// The terminal being read while echo is off, for the signal handler.
volatile sig_atomic_t g_tty_fd = -1;
termios g_saved{};

constexpr std::array<int, 5> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
std::array<struct sigaction, kSignals.size()> g_previous{};

void restore_on_signal(int sig) {
    const int saved_errno = errno;
    const int fd = g_tty_fd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSAFLUSH, &g_saved);
        g_tty_fd = -1;
    }
    // Hand the signal on to what was there before; it is delivered when the
    // handler returns (the signal is blocked while the handler runs).
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] == sig) {
            ::sigaction(sig, &g_previous[i], nullptr);
        }
    }
    ::raise(sig);
    errno = saved_errno;
}

// Echo off on a terminal for the life of the object.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) {
        if (::isatty(fd) == 1) Quiet(fd);
    }
    // After a signal that restored the terminal and did not end the program
    // (a stop and a continue, or a handler of the caller's that returned),
    // echo goes off again before the reading goes on.
    void Resume() {
        if (fd_ >= 0 && g_tty_fd < 0) Quiet(fd_);
    }
    ~QuietTerminal() {
        if (fd_ < 0) {
            return;
        }
        // Block the signals while restoring, so the handler never sees a
        // half-restored state.
        sigset_t block{};
        sigset_t old{};
        sigemptyset(&block);
        for (int sig : kSignals) {
            sigaddset(&block, sig);
        }
        ::sigprocmask(SIG_BLOCK, &block, &old);
        if (g_tty_fd >= 0) {
            ::tcsetattr(fd_, TCSAFLUSH, &g_saved);
            g_tty_fd = -1;
            for (std::size_t i = 0; i < kSignals.size(); ++i) {
                ::sigaction(kSignals[i], &g_previous[i], nullptr);
            }
        }
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    void Quiet(int fd) {
        termios current{};
        if (::tcgetattr(fd, &current) != 0) return;
        g_saved = current;
        struct sigaction action{};
        action.sa_handler = restore_on_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &action, &g_previous[i]);
        }
        g_tty_fd = fd;
        fd_ = fd;
        termios quiet = current;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }

    int fd_ = -1;
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void wipe(std::string& text) {
    if (!text.empty()) {
        ::explicit_bzero(text.data(), text.size());
    }
    text.clear();
}

void hide_argument(char* arg) {
    if (arg != nullptr) {
        ::explicit_bzero(arg, std::strlen(arg));
    }
}

PromptStatus read_password(std::string_view prompt, std::string& out, std::size_t max_chars) {
    wipe(out);
    Descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int fd = tty.get() >= 0 ? tty.get() : STDIN_FILENO;

    // Reserved once, so that no copy of the password is left behind in a
    // freed buffer.
    out.reserve(max_chars + 1);
    PromptStatus status = PromptStatus::Ok;
    {
        QuietTerminal quiet(fd);
        // Shown once echo is off, so that nothing typed after it is echoed.
        std::fwrite(prompt.data(), 1, prompt.size(), stdout);
        std::fflush(stdout);
        // The signals that restore the terminal are let in only while the
        // reading waits: a stop (or a handler of the caller's that returns)
        // then ends the wait, and echo goes off again before the next wait,
        // also when the signal came before the first one.
        sigset_t block{};
        sigset_t waiting{};
        sigemptyset(&block);
        for (int sig : kSignals) {
            sigaddset(&block, sig);
        }
        ::sigprocmask(SIG_BLOCK, &block, &waiting);
        for (;;) {
            quiet.Resume();
            pollfd p{fd, POLLIN, 0};
            const int ready = ::ppoll(&p, 1, nullptr, &waiting);
            if (ready < 0 && errno == EINTR) {
                // The handler restored the terminal and raised the signal
                // again under what was there before; it is pending until the
                // signals are let in, so that it takes its course (a stop
                // stops here) before echo goes off again.
                ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
                ::sigprocmask(SIG_BLOCK, &block, nullptr);
                continue;
            }
            char c = 0;
            const ssize_t n = ready < 0 ? -1 : ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                status = PromptStatus::Failed;
                break;
            }
            if (n == 0 || c == '\r' || c == '\n') {
                break;
            }
            if (out.size() == max_chars) {
                status = PromptStatus::TooLong;
                break;
            }
            out.push_back(c);
            c = 0;
        }
        ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
    }
    if (status != PromptStatus::Ok) {
        wipe(out);
    }
    return status;
}

}  // namespace migration
