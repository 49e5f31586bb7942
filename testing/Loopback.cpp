/*
 * Starts a program through posix_spawn with a pipe on each of its output streams, gathers what it
 * writes in two strings, and adds small helpers for loopback sockets. Once the constructor has set
 * up the process, the pipes are read only in drain(), which the waiting methods call in short
 * slices until their condition or deadline is met. read_port() and wait_line() share one scan
 * position, so a line passed over by one is not seen by the other. Nothing reads in the
 * background: a child that fills a pipe blocks until a waiting method runs.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// The map keeps one value per name, so a later change to the same name wins. Entries are split at
// the first '=' only: "A=b=c" becomes name A with value "b=c".
std::vector<std::string> build_environment(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// Follows the shell's convention: a program killed by SIGKILL (9) gives 128 + 9 = 137, the same
// number as one that exits with 137 itself.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// When a pipe cannot be made or the spawn fails, pid_ stays -1, which is what started() reports;
// nothing is thrown for it.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                           const std::string& workdir) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) < 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC) < 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies at 1 and 2 stay open across the exec, while the pipe ends themselves are
    // close-on-exec, so the program inherits no spare descriptors of the pipes.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked and the default actions.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv and envp point into the strings of argv_text and env_text, so both vectors must be
    // complete before the pointers are taken and must live until posix_spawn returns.
    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = build_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn takes the program as a path and does not search PATH for it.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Our own write ends are closed by now; with one still open, the reads would never see the end
    // of the output.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
    // A known status means the process has been reaped and its pid may already belong to another,
    // so it is killed only while the status is unset.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Takes at most 4096 bytes from each stream per call. A stream already closed is -1, which poll
// ignores; with both closed the call merely sleeps for `wait`.
void ChildProcess::drain(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (n <= 0) return;
    char buf[4096];
    int* fd_of[2] = {&out_fd_, &err_fd_};
    std::string* text_of[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A hang-up can be reported while bytes are still in the pipe. They are read first, and
        // the descriptor is closed only when a later read returns 0.
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            text_of[i]->append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(*fd_of[i]);
            *fd_of[i] = -1;
        }
    }
}

std::optional<int> ChildProcess::read_port(std::chrono::milliseconds timeout) {
    static const std::regex port_line("port ([0-9]+)");
    auto end = Clock::now() + timeout;
    while (true) {
        std::smatch m;
        size_t eol;
        // Only whole lines are looked at; an unfinished one stays behind scanned_ until its
        // newline arrives.
        while ((eol = out_.find('\n', scanned_)) != std::string::npos) {
            std::string line = out_.substr(scanned_, eol - scanned_);
            scanned_ = eol + 1;
            if (std::regex_search(line, m, port_line)) return std::stoi(m[1].str());
        }
        // Checked after the scan, so lines brought in by the last drain still count even if the
        // program has ended or the time is up.
        if (out_fd_ < 0 || Clock::now() >= end) return std::nullopt;
        drain(std::chrono::milliseconds(50));
    }
}

std::optional<int> ChildProcess::read_port(std::string_view text, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (true) {
        size_t eol;
        while ((eol = out_.find('\n', scanned_)) != std::string::npos) {
            std::string line = out_.substr(scanned_, eol - scanned_);
            scanned_ = eol + 1;
            size_t at = line.find(text);
            if (at == std::string::npos) continue;
            size_t digits = at + text.size();
            size_t stop = digits;
            while (stop < line.size() && line[stop] >= '0' && line[stop] <= '9') ++stop;
            // With text "port " and the line "ready on port 5433", at is 9, digits 14 and stop 18,
            // giving 5433. At most nine digits are taken, so the value fits an int and stoi cannot
            // throw.
            if (stop > digits && stop - digits < 10) return std::stoi(line.substr(digits, stop - digits));
        }
        if (out_fd_ < 0 || Clock::now() >= end) return std::nullopt;
        drain(std::chrono::milliseconds(50));
    }
}

bool ChildProcess::wait_line(std::string_view text, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (true) {
        size_t eol;
        while ((eol = out_.find('\n', scanned_)) != std::string::npos) {
            // The view points into out_ and is used up before the next drain, which may move the
            // string's buffer.
            std::string_view line(out_.data() + scanned_, eol - scanned_);
            scanned_ = eol + 1;
            if (line.find(text) != std::string_view::npos) return true;
        }
        if (out_fd_ < 0 || Clock::now() >= end) return false;
        drain(std::chrono::milliseconds(50));
    }
}

// Searches the raw text, not lines, and leaves scanned_ alone. Each pass starts again at `from`,
// so a text split between two reads is still found.
bool ChildProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout, bool in_err, size_t from) {
    auto end = Clock::now() + timeout;
    const std::string& where = in_err ? err_ : out_;
    while (where.find(text, std::min(from, where.size())) == std::string::npos) {
        if ((in_err ? err_fd_ : out_fd_) < 0 || Clock::now() >= end) return false;
        drain(std::chrono::milliseconds(50));
    }
    // Whatever the program wrote before the text is in too.
    for (int i = 0; i < 100 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) {
        // Stops at the first pass that brings nothing, or after 100, so a program that writes
        // without pause cannot hold the caller here.
        const size_t before = out_.size() + err_.size();
        drain(std::chrono::milliseconds(0));
        if (out_.size() + err_.size() == before) break;
    }
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto end = Clock::now() + timeout;
    while (true) {
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Bytes may still be in the pipes after the exit; both are read to their end so that
            // out() and err() are complete.
            status_ = decode_status(st);
            while (out_fd_ >= 0 || err_fd_ >= 0) drain(std::chrono::milliseconds(100));
            return status_;
        }
        if (Clock::now() >= end) return std::nullopt;
        // The pipes are emptied while waiting, since a program blocked on a full pipe would never
        // exit.
        if (out_fd_ >= 0 || err_fd_ >= 0)
            drain(std::chrono::milliseconds(20));
        else
            ::usleep(20000);
    }
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                      std::chrono::milliseconds timeout, const std::string& workdir) {
    RunResult result;
    ChildProcess child(program, args, env, workdir);
    if (!child.started()) return result;
    // On a time-out the status stays -1 and the output so far is kept; the child's destructor then
    // kills the program.
    if (auto status = child.wait_exit(timeout)) result.status = *status;
    result.out = child.out();
    result.err = child.err();
    return result;
}

RunResult run_program_unwritable(const UnwritableOutput& output, const std::string& program,
                                 const std::vector<std::string>& args, const EnvChanges& env,
                                 std::chrono::milliseconds timeout, const std::string& workdir) {
    // The shell takes the word after the command string as $0 and the rest as "$@", so arguments
    // pass through without being parsed again. exec replaces the shell, so the status is the
    // program's own.
    std::vector<std::string> shell = {"-c", std::string("exec \"$0\" \"$@\" ") + output.redirect, program};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_program("/bin/sh", shell, env, timeout, workdir);
}

int connect_loopback(int port) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

int listen_loopback(int* port, int backlog) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left 0, which asks the system for a free one; getsockname then reads back its
    // choice. *port is written only on success.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, backlog) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(sock);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return sock;
}

long read_some(int sock, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{sock, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n <= 0) return -1;
    char buf[4096];
    ssize_t r = ::recv(sock, buf, sizeof buf, 0);
    // A reset counts as closed, like an orderly end, so a caller need not care which way the peer
    // went.
    if (r < 0) return errno == ECONNRESET ? 0 : -1;
    into.append(buf, static_cast<size_t>(r));
    return r;
}

}  // namespace testing_support
