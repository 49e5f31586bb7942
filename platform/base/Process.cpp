/*
 * Starts other programs without a shell and follows each child from its start until it is reaped.
 * Process::start resolves the program, prepares descriptors, arguments and environment, then uses
 * posix_spawn, or start_forked when a user change or kept descriptors are asked for. Both give
 * back a Process with pid_ set, or one whose errno_ and error_ describe the failure. The waiting
 * methods fill exit_code_ when the child is reaped, and from then on pid_ is no longer used,
 * because the system may give the number to another process. run_and_wait joins start, wait, kill
 * and reap.
 */
#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed at the end of its scope.
struct OwnedFd {
    // -1 means that nothing is held, and the destructor then closes nothing.
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
};

// Ties both posix_spawn objects to a scope, so that the early failure returns of start destroy
// them too.
struct Actions {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    Actions() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~Actions() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
};

std::string errno_text(int e) { return std::strerror(e); }

// The file type is tested first because a folder can also pass access with X_OK, where it means
// the right to enter. stat follows symbolic links, so a link to a regular file counts.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// Writes an errno value on the start pipe and ends the child; only calls that
// are safe between fork and exec.
[[noreturn]] void child_fails(int pipe_fd, int e) {
    // The parent tells success from failure by the number of bytes read. A write this small to a
    // pipe is atomic, so it gets the whole int or nothing. _exit then skips the exit handlers and
    // buffer flushes that belong to the parent.
    ssize_t n;
    do {
        n = ::write(pipe_fd, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

}  // namespace

// The start by fork and exec: the same descriptors, signals, group and folder
// as the posix_spawn start, plus the kept descriptors and the user change.
Process Process::start_forked(const SpawnOptions& options, const std::string& program, const int source[3],
                              std::vector<char*>& argv, std::vector<char*>& envp, const std::string& name) {
    Process p;
    // p keeps its pid_ of -1, so the returned object reports started() as false.
    auto fail = [&p](int e, const std::string& what) {
        p.errno_ = e;
        p.error_ = what + ": " + errno_text(e);
        return std::move(p);
    };
    int report[2];
    // O_CLOEXEC makes a successful exec close the child's write end, so the parent reads 0 bytes
    // on success and a whole errno value on failure.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno, "cannot start " + name);
    OwnedFd read_end(report[0]);
    OwnedFd write_end(report[1]);
    // The write end must survive the closing loop in the child, which needs the numbers in
    // ascending order. The list is built before the fork because allocating in the child could
    // wait forever on a heap lock that another thread held.
    std::vector<int> keep = options.keep_fds;
    keep.push_back(report[1]);
    std::sort(keep.begin(), keep.end());
    const std::vector<gid_t> groups = options.run_as ? options.run_as->groups : std::vector<gid_t>();

    const pid_t pid = ::fork();
    if (pid < 0) return fail(errno, "cannot start " + name);
    if (pid == 0) {
        // exec resets handled signals by itself but leaves ignored ones ignored, so each is set
        // here. The calls for SIGKILL and SIGSTOP fail, which does no harm as their action cannot
        // change.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        // Unblocked only after the handlers are gone, so a signal arriving now cannot run a
        // handler of the caller inside the child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.group == SpawnOptions::Group::NewGroup && ::setpgid(0, 0) != 0) child_fails(report[1], errno);
        // setsid fails for a group leader, which a freshly forked child is not.
        if (options.group == SpawnOptions::Group::NewSession && ::setsid() < 0) child_fails(report[1], errno);
        // start has put every source above 2, so no dup2 overwrites a source still needed. The
        // copies come without close-on-exec.
        for (int i = 0; i < 3; ++i)
            if (source[i] >= 0 && ::dup2(source[i], i) < 0) child_fails(report[1], errno);
        // Runs after the loop, when 1 already is the child's final standard output.
        if (options.err_to_out && ::dup2(1, 2) < 0) child_fails(report[1], errno);
        // Everything above 2 closes but the kept descriptors.
        unsigned first = 3;
        // Example: with 9 to keep and the pipe at 5, this closes 3 to 4 and then 6 to 8, and the
        // call after the loop closes from 10 up. A number listed twice closes nothing the second
        // time.
        for (int fd : keep) {
            if (static_cast<unsigned>(fd) > first) ::close_range(first, static_cast<unsigned>(fd) - 1, 0);
            first = static_cast<unsigned>(fd) + 1;
        }
        ::close_range(first, ~0u, 0);
        // Clears close-on-exec so that these survive execve. The pipe end is not in this list and
        // keeps its flag. A number that is not open fails here and so fails the start.
        for (int fd : options.keep_fds)
            if (::fcntl(fd, F_SETFD, 0) != 0) child_fails(report[1], errno);
        if (options.run_as) {
            // The user goes last, because without root's rights the groups could no longer be
            // changed.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(options.run_as->gid) != 0 ||
                ::setuid(options.run_as->uid) != 0)
                child_fails(report[1], errno);
            // Tries to become root again as a test: success means the change can be undone, so the
            // program is not run.
            if (options.run_as->uid != 0 && ::setuid(0) == 0) child_fails(report[1], EPERM);
        }
        // Entered with the rights of the new user. A relative program path is resolved from this
        // folder by execve.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) child_fails(report[1], errno);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed, since it does not return otherwise.
        child_fails(report[1], errno);
    }
    ::close(write_end.fd);
    // The parent's write end has to be closed before the read, or the pipe would never reach its
    // end and the read would block after a good exec. The -1 stops a second close by the
    // destructor.
    write_end.fd = -1;
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(read_end.fd, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    // The child is already ending, so this waitpid is short and leaves no zombie.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The child sends only a number, so the folder is tested again here. This changes the
        // text, not the errno.
        if (!options.cwd.empty() && ::access(options.cwd.c_str(), X_OK) != 0)
            return fail(child_errno, "cannot start " + name + " in " + options.cwd);
        return fail(child_errno, "cannot start " + name);
    }
    p.pid_ = pid;
    // The child made itself leader before the exec that ended the read, so the group exists by
    // now.
    if (options.group != SpawnOptions::Group::Same) p.group_ = pid;
    return p;
}

std::optional<SpawnOptions::RunAs> run_as_user(const std::string& login) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16384 bytes are then the first try, doubled
    // for as long as the entry does not fit.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw {};
    passwd* found = nullptr;
    while (::getpwnam_r(login.c_str(), &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // found stays null for an unknown login and for a failed lookup alike.
    if (!found) return std::nullopt;
    SpawnOptions::RunAs as;
    as.uid = pw.pw_uid;
    as.gid = pw.pw_gid;
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too short, count comes back as the number needed. Example: for a user in
    // 40 groups the first call fails with 32 places, the array grows to 72, and the second call
    // sets count to 40.
    while (::getgrouplist(login.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) + 32);
        count = static_cast<int>(groups.size());
    }
    // Cuts off the unused places, which would otherwise be passed on as group 0.
    groups.resize(static_cast<std::size_t>(count));
    as.groups = std::move(groups);
    return as;
}

std::string find_program(std::string_view name, std::string_view path) {
    if (name.empty()) return {};
    // Returned without a check, so a missing file only shows when the start fails.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    size_t pos = 0;
    // Example: for the name x, the path "/a::/b" tries "/a/x", "./x" and "/b/x". An empty path
    // counts as one empty entry and tries "./x".
    while (true) {
        size_t colon = path.find(':', pos);
        std::string_view dir = path.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
        if (dir.empty()) candidate = "./" + candidate;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    return {};
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        // Testing for "=" right after the name keeps PATH from matching "PATHX=1". The first match
        // wins, and "PATH=" gives an empty text rather than nullopt.
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    // environ itself can be null, for example after clearenv.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// Example: a program ended by SIGKILL, signal 9, gives 137. A status that is neither an exit nor a
// signal end gives 255.
int exit_code_of_status(int status) noexcept {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

Process::~Process() {
    // A program that already ended is reaped, so it leaves no zombie.
    if (pid_ > 0 && !exit_code_) try_wait();
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      group_(other.group_),
      errno_(other.errno_),
      error_(std::move(other.error_)),
      exit_code_(other.exit_code_) {
    // Leaves the source without a child, so that only one object ever waits for or signals the
    // pid.
    other.pid_ = -1;
    other.group_ = 0;
    other.exit_code_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Last chance to reap the child held so far, because its pid is overwritten next.
        if (pid_ > 0 && !exit_code_) try_wait();
        pid_ = other.pid_;
        group_ = other.group_;
        errno_ = other.errno_;
        error_ = std::move(other.error_);
        exit_code_ = other.exit_code_;
        other.pid_ = -1;
        other.group_ = 0;
        other.exit_code_.reset();
    }
    return *this;
}

Process Process::start(const SpawnOptions& options) {
    Process p;
    auto fail = [&p](int e, const std::string& what) {
        p.errno_ = e;
        p.error_ = what + ": " + errno_text(e);
        return std::move(p);
    };
    if (options.argv.empty() || options.argv[0].empty()) return fail(EINVAL, "cannot start a program without a name");
    const std::string& name = options.argv[0];

    std::string program;
    if (name.find('/') != std::string::npos) {
        program = name;
    } else {
        std::optional<std::string> path;
        if (options.env) path = env_lookup(*options.env, "PATH");
        // Also reached when the given environment has no PATH. The fixed list serves only when the
        // caller has none either.
        if (!path) {
            const char* own = std::getenv("PATH");
            path = own ? std::string(own) : std::string("/usr/local/bin:/usr/bin:/bin");
        }
        program = find_program(name, *path);
        if (program.empty()) return fail(ENOENT, "cannot start " + name);
    }

    // Descriptors for the child's 0, 1 and 2. Any descriptor the caller hands
    // over below 3 is first copied above 2, so that the three dup2 actions
    // cannot overwrite one another.
    OwnedFd opened[3];
    // Both arrays last until start returns, so the numbers in source stay open until the child
    // exists. A descriptor given by the caller is in neither and is not closed here.
    OwnedFd moved[3];
    int source[3] = {-1, -1, -1};  // -1: leave the child's descriptor as inherited
    const Redirect* redirects[3] = {&options.in, &options.out, &options.err};
    for (int i = 0; i < 3; ++i) {
        // source[2] stays -1, and the copy of 1 onto 2 is added after the other actions.
        if (i == 2 && options.err_to_out) continue;
        const Redirect& r = *redirects[i];
        switch (r.kind) {
            case Redirect::Kind::Inherit:
                break;
            case Redirect::Kind::Null:
                opened[i].fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
                if (opened[i].fd < 0) return fail(errno, "cannot open /dev/null");
                source[i] = opened[i].fd;
                break;
            case Redirect::Kind::Fd:
                if (r.fd < 0) return fail(EBADF, "cannot start " + name);
                source[i] = r.fd;
                break;
            case Redirect::Kind::File:
                opened[i].fd = ::open(r.path.c_str(), r.flags | O_CLOEXEC, r.mode);
                if (opened[i].fd < 0) return fail(errno, "cannot open " + r.path);
                source[i] = opened[i].fd;
                break;
        }
        if (source[i] >= 0 && source[i] < 3) {
            // Example: with out from 2 and err from 1, copying 2 onto 1 first would destroy the 1
            // that err still needs. open can also return a number below 3 when the caller has
            // closed a standard descriptor.
            moved[i].fd = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3);
            if (moved[i].fd < 0) return fail(errno, "cannot start " + name);
            source[i] = moved[i].fd;
        }
    }

    Actions a;
    int rc = 0;
    // The child carries out the actions in the order they are added, so the copies must precede
    // the closing of everything from 3 up.
    for (int i = 0; i < 3 && rc == 0; ++i) {
        if (source[i] >= 0) rc = posix_spawn_file_actions_adddup2(&a.fa, source[i], i);
    }
    if (rc == 0 && options.err_to_out) rc = posix_spawn_file_actions_adddup2(&a.fa, 1, 2);
    if (rc == 0 && !options.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&a.fa, options.cwd.c_str());
    // Nothing of the caller but the three standard descriptors reaches the program.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);
    if (rc != 0) return fail(rc, "cannot start " + name);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The signal sets take effect only through these flags, which are handed over once the group
    // is settled.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigmask(&a.attr, &none);
    posix_spawnattr_setsigdefault(&a.attr, &all);
    if (options.group == SpawnOptions::Group::NewGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // 0 gives the child a group numbered by its own pid.
        posix_spawnattr_setpgroup(&a.attr, 0);
    } else if (options.group == SpawnOptions::Group::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&a.attr, flags);

    // argv and envp point into these text copies, so neither list may change between here and the
    // start of the child.
    std::vector<std::string> argv_text = options.argv;
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options.env ? *options.env : current_environment();
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // start_forked repeats the descriptor, signal, group and folder steps itself, so the prepared
    // actions and attributes go unused on this path.
    if (options.run_as || !options.keep_fds.empty()) {
        for (int fd : options.keep_fds)
            if (fd < 3) return fail(EBADF, "cannot start " + name);
        return start_forked(options, program, source, argv, envp, name);
    }

    // glibc's posix_spawn reports a failed chdir or exec of the child as its
    // result, so such a start fails here rather than as an exit code.
    pid_t pid = -1;
    // The error number is the return value; errno is not the place to look.
    rc = ::posix_spawn(&pid, program.c_str(), &a.fa, &a.attr, argv.data(), envp.data());
    if (rc != 0) {
        if (!options.cwd.empty() && ::access(options.cwd.c_str(), X_OK) != 0)
            return fail(rc, "cannot start " + name + " in " + options.cwd);
        return fail(rc, "cannot start " + name);
    }
    p.pid_ = pid;
    if (options.group != SpawnOptions::Group::Same) p.group_ = pid;
    return p;
}

std::optional<int> Process::try_wait() {
    // After the reaping the pid may belong to another process, so waitpid must not be called
    // again.
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // A result of 0 means that the child still runs, and exit_code_ stays empty.
    if (r == pid_) {
        exit_code_ = exit_code_of_status(status);
    } else if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere (a SIGCHLD set to be ignored): the code is lost.
        exit_code_ = 255;
    }
    return exit_code_;
}

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return std::nullopt;
    if (!timeout) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        // Any failure but an interruption is stored as 255, so a wait without limit still ends
        // with a code.
        if (r == pid_)
            exit_code_ = exit_code_of_status(status);
        else
            exit_code_ = 255;
        return exit_code_;
    }
    auto end = Clock::now() + *timeout;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        // Checked before the time, so a timeout of zero still notices a program that has ended.
        if (try_wait()) return exit_code_;
        auto now = Clock::now();
        if (now >= end) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        // The pauses grow 1, 2, 4, 8, 16, 32 ms and then stay. left is rounded down to whole
        // milliseconds, and the added one avoids sleeps of zero length just before the end.
        std::this_thread::sleep_for(std::min(pause, left + std::chrono::milliseconds(1)));
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

bool Process::signal(int sig) {
    if (pid_ <= 0) {
        errno = ESRCH;
        return false;
    }
    // Reaps a child that has already ended, so that kill is reached only while the pid is still
    // held by this child.
    try_wait();
    if (exit_code_) {
        errno = ESRCH;
        return false;
    }
    return ::kill(pid_, sig) == 0;
}

bool Process::signal_group(int sig) {
    // Without this test a group_ of 0 would send the signal to the caller's own group.
    if (group_ <= 0) {
        errno = EINVAL;
        return false;
    }
    return ::kill(-group_, sig) == 0;
}

std::optional<int> run_and_wait(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
                                std::string* error) {
    Process p = Process::start(options);
    if (!p.started()) {
        if (error) *error = p.error();
        return std::nullopt;
    }
    // The program did start, so an empty result can only mean that the time ran out.
    if (auto code = p.wait(timeout)) return code;
    if (p.group() > 0)
        p.signal_group(SIGKILL);
    else
        p.signal(SIGKILL);
    // Reaps the killed program. Its code is dropped, also when it ended by itself just before the
    // signal.
    p.wait(std::nullopt);
    if (error) *error = "program " + options.argv[0] + " did not end in time and was killed";
    return std::nullopt;
}

}  // namespace base
