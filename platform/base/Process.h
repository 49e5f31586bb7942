// The one way this suite starts another program: an argv, never a shell.
//
// A program is named by a path (a name holding "/") or by a bare name looked
// up on PATH. The child gets an explicit environment and working folder when
// the caller gives them, standard input from /dev/null unless the caller gives
// a descriptor or a file, standard output and error as given (inherited
// otherwise), and no other descriptor of the caller. Its signal mask is empty
// and every signal is at its default action, so a caller that ignores SIGPIPE
// or blocks signals passes neither on. A program that cannot be started (not
// found, not executable, a folder that cannot be entered) is a failed start,
// reported with its errno; it is never guessed from an exit code.
//
// Exit codes: the program's own, or 128 plus the signal number for a program
// that a signal ended (never 0 then).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace base {

// Where one of the child's standard descriptors comes from.
struct Redirect {
    enum class Kind {
        Inherit,  // the caller's own descriptor of that number
        Null,     // /dev/null
        Fd,       // a descriptor of the caller (kept open by the caller)
        File,     // a file opened by the runner before the start
    };
    Kind kind = Kind::Inherit;
    int fd = -1;
    std::string path;
    int flags = 0;      // open flags of a File (O_CLOEXEC is always added)
    mode_t mode = 0600; // creation mode of a File

    static Redirect inherit() { return {}; }
    static Redirect null() { return {Kind::Null, -1, {}, 0, 0}; }
    static Redirect from_fd(int fd) { return {Kind::Fd, fd, {}, 0, 0}; }
    // A file for reading (flags O_RDONLY) or writing. A child's output is
    // written while it runs, so it cannot go through a temporary name and a
    // rename: callers write a new name (O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW,
    // after removing an old file), never through an existing one. Opened in
    // the caller, so that a refused file is a failed start with the open's
    // errno.
    static Redirect file(std::string path, int flags, mode_t mode = 0600) {
        return {Kind::File, -1, std::move(path), flags, mode};
    }
};

struct SpawnOptions {
    // argv[0] names the program: a path when it holds "/", else a name looked
    // up on PATH (the PATH of `env` when that gives one, else the caller's).
    std::vector<std::string> argv;
    // The whole environment as "NAME=value" texts; nullopt gives the caller's.
    std::optional<std::vector<std::string>> env;
    // Working folder of the child; empty: the caller's.
    std::string cwd;
    Redirect in = Redirect::null();
    Redirect out = Redirect::inherit();
    Redirect err = Redirect::inherit();
    // Standard error onto whatever standard output is (`err` is then unused).
    bool err_to_out = false;
    enum class Group {
        Same,        // the caller's process group
        NewGroup,    // a process group of its own (the child's pid), for killing a tree
        NewSession,  // a session of its own, detached from the caller's terminal
    };
    Group group = Group::Same;
    // Another user to run as: the child takes these supplementary groups,
    // then the group, then the user, and is refused (a failed start, EPERM)
    // when it could still become root afterwards. Needs the rights to change
    // the user (root).
    struct RunAs {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
    };
    std::optional<RunAs> run_as;
    // Descriptors of the caller (above 2) that the child keeps, at the same
    // numbers; every other one is still closed.
    std::vector<int> keep_fds;
    // A start with `run_as` or `keep_fds` forks and execs (posix_spawn cannot
    // change the user); the rules above hold alike.
};

// The user and groups of a login name, for SpawnOptions::run_as; nullopt
// when the system knows no such user.
std::optional<SpawnOptions::RunAs> run_as_user(const std::string& login);

// Resolves a program name: a name holding "/" is returned as it is; a bare
// name is looked up in the ":"-separated `path` (an empty entry is the current
// folder) as the first regular, executable file. Empty when not found.
std::string find_program(std::string_view name, std::string_view path);

// The value of NAME in a list of "NAME=value" texts, or nullopt.
std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name);

// The caller's environment as "NAME=value" texts.
std::vector<std::string> current_environment();

// A started program. Moving is allowed; the object never kills on its own: a
// program still running when its object goes away runs on (reaped later by
// nobody but the process's end), so callers wait or kill first.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts a program. Check started(); on failure error() says why.
    static Process start(const SpawnOptions& options);

    bool started() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }
    // The process group the child leads, or 0 when it shares the caller's.
    pid_t group() const noexcept { return group_; }
    // errno of a failed start, and its text ("cannot start NAME: reason").
    int start_errno() const noexcept { return errno_; }
    const std::string& error() const noexcept { return error_; }

    // The exit code when the program has ended (reaping it), else nullopt;
    // never blocks.
    std::optional<int> try_wait();
    // Waits up to `timeout` (nullopt: without limit) for the end.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout);
    bool ended() const noexcept { return exit_code_.has_value(); }
    std::optional<int> exit_code() const noexcept { return exit_code_; }

    // Sends a signal to the program. Returns false (errno ESRCH) when it has
    // already been reaped, so a reused pid is never hit.
    bool signal(int sig);
    // Sends a signal to the program's whole process group (its tree); only for
    // a program started with NewGroup or NewSession. Members of the group that
    // outlive the leader are still reached.
    bool signal_group(int sig);

private:
    static Process start_forked(const SpawnOptions& options, const std::string& program, const int source[3],
                                std::vector<char*>& argv, std::vector<char*>& envp, const std::string& name);

    pid_t pid_ = -1;
    pid_t group_ = 0;
    int errno_ = 0;
    std::string error_;
    std::optional<int> exit_code_;
};

// Starts a program and waits for its end: the exit code, or nullopt when it
// could not start (error in `error`) or did not end within `timeout` (then its
// process, or its group when it has one, is killed and reaped).
std::optional<int> run_and_wait(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
                                std::string* error = nullptr);

// The exit code of a waitpid status: the program's code, or 128 + signal.
int exit_code_of_status(int status) noexcept;

}  // namespace base
