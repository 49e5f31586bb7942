// Running server programs in tests: start one with pipes on its output,
// read the port it reports, connect to it on 127.0.0.1, signal it and wait
// for its end with a time-out. A program still running when its object goes
// away is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testing_support {

// Environment changes for a started program: a value, or nullopt to unset.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ChildProcess {
public:
    // Starts `program` with `args` (without argv[0], which is the program),
    // standard input from /dev/null, in `workdir` (empty: the caller's folder).
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
                 const std::string& workdir = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    bool started() const noexcept { return pid_ > 0; }

    // Reads the standard output until a line holds "port N", and returns N
    // (nullopt when the program ends or the time runs out first).
    std::optional<int> read_port(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same for the first line that holds `text` followed by a number.
    std::optional<int> read_port(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads the standard output until a line holds `text`; false when the
    // program ends or the time runs out first.
    bool wait_line(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads the program's output until `text` appears in its standard output
    // (or, with `in_err`, its standard error) after offset `from`, then takes in
    // what is left to read at once. false when the program ends or the time runs
    // out first.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  bool in_err = false, size_t from = 0);
    // Waits for the end: the exit status (128 + signal for a killed program),
    // or nullopt when the time runs out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int sig);

    // What the program wrote so far (after wait_exit, everything).
    const std::string& out() const noexcept { return out_; }
    const std::string& err() const noexcept { return err_; }

private:
    void drain(std::chrono::milliseconds wait);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    size_t scanned_ = 0;
    std::optional<int> status_;
};

// Runs a program to its end and returns its status and output; `workdir` as
// for ChildProcess.
struct RunResult {
    int status = -1;  // -1: did not end in time (it was killed)
    std::string out;
    std::string err;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20), const std::string& workdir = {});

// The two standard outputs a listing cannot be written to, each with the
// cause the program must name: a full device and a closed descriptor.
struct UnwritableOutput {
    const char* redirect;  // the shell's redirection
    const char* cause;     // strerror of the failed write
};
inline constexpr UnwritableOutput kUnwritableOutputs[] = {
    {">/dev/full", "No space left on device"},
    {">&-", "Bad file descriptor"},
};
// run_program with the standard output redirected as `output.redirect` says
// (through /bin/sh, which then runs the program in its place).
RunResult run_program_unwritable(const UnwritableOutput& output, const std::string& program,
                                 const std::vector<std::string>& args, const EnvChanges& env = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                 const std::string& workdir = {});

// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// A listening socket on 127.0.0.1 at a port the system picks (stored in
// *port), or -1.
int listen_loopback(int* port, int backlog = 64);

// Waits until the socket has something to read or the peer closed it; returns
// the bytes read (0 when closed), or -1 on time-out or error.
long read_some(int sock, std::string& into, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
