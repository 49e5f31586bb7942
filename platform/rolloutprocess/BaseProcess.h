// The rollout agent's process library: programs started from a command line
// split into an argv (never through a shell), with their output and error in
// one file, watched, waited for and killed alone or as a tree.
//
// A started program runs in a process group of its own (its "tree"), gets
// standard input from a file or /dev/null ("NUL"), the environment of the
// moment, the default signal mask and dispositions, and no descriptor of the
// caller but the three standard ones.
//
// Logons go through PAM, service "rolloutclient" (without
// /etc/pam.d/rolloutclient PAM uses its "other" stack). A login
// "DOMAIN\user" stands for the Unix login after its last backslash. The
// conversation answers every prompt with the given password and nothing
// else; the error texts are PAM's own (pam_strerror).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "KVXList.h"
#include "KVXUnicodeString.h"
#include "Process.h"

class BaseSocket;

// A verified logon (the PAM handle), ended when the object goes.
class LogonHandle {
public:
    LogonHandle() = default;
    ~LogonHandle() { Close(); }
    LogonHandle(LogonHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    LogonHandle& operator=(LogonHandle&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    LogonHandle(const LogonHandle&) = delete;
    LogonHandle& operator=(const LogonHandle&) = delete;
    void Close();
    bool IsOpen() const noexcept { return handle_ != nullptr; }
    void Reset(void* handle) {
        Close();
        handle_ = handle;
    }
    void* Get() const noexcept { return handle_; }

private:
    void* handle_ = nullptr;  // pam_handle_t
};

// The Unix login that a login stands for: the part after its last backslash.
std::string UnixLoginOf(std::string_view login);

// Splits a command line into words: blanks (space, tab) separate; a
// double-quoted span is taken literally and loses its quotes; nothing else
// escapes. `"a b"c` is one word `a bc`; `""` is an empty word.
KVXListValKVXUnicodeString SplitCommandLine(std::string_view commandLine);

class BaseProcess {
public:
    BaseProcess() = default;
    // A program still running when its object goes away is killed with its
    // tree, unless ResetBeforeDestruction said to leave it.
    ~BaseProcess();
    BaseProcess(const BaseProcess&) = delete;
    BaseProcess& operator=(const BaseProcess&) = delete;

    // Output and error go to this file. An existing file of that name is
    // removed first; the file is then created anew (O_EXCL, O_NOFOLLOW,
    // mode 0640), so a link placed there is never followed.
    void SetOutputAndErrorFileName(const KVXUnicodeString& file);
    // Standard input from this file; "NUL" (the default) is /dev/null.
    void SetInputFileName(const KVXUnicodeString& file);
    const KVXUnicodeString& GetOutputFileName() const noexcept { return outputFile_; }

    // Starts the command line (the sockets and the two numbers are accepted
    // for the callers' sake: no descriptor is inherited anyway). 0 when the
    // program runs; 1 when it could not be started (BaseProcessGetLastError).
    int StartBaseProcess(const KVXUnicodeString& commandLine, const std::vector<const BaseSocket*>& sockets,
                         int unused1, int unused2);

    // Non-zero once the program has ended; its exit code (128 + signal for a
    // killed program) is then stored in `exitCode`.
    int CheckForProcess(int& exitCode);
    // Waits up to `seconds` for the end: 0 with the exit code when it ended.
    int WaitForProcess(int& exitCode, int seconds);
    // Asks the program (force 0: SIGTERM) or makes it (force 1: SIGKILL) end,
    // alone or with its whole process group. 0 when signalled, -1 when it had
    // already ended, 1 on another failure.
    int KillBaseProcess(int force);
    int KillBaseProcessTree(int force);
    // Forget the program: the object's end neither waits for nor kills it.
    void ResetBeforeDestruction();

    // Starts the command line as another user (the program must run as
    // root): after PAM's authentication, account check and credentials, the
    // child takes the user's groups, group and user in a process group of its
    // own, in the user's home folder ("/" when it does not exist), with a
    // clean environment (HOME, USER, LOGNAME, SHELL, a fixed PATH and the
    // caller's ROLLOUTMANAGER_* and ROLLOUT_* variables). The output file is
    // created owned by that user. 0 when it runs, else 1.
    int StartBaseProcessUser(const KVXUnicodeString& commandLine, const KVXUnicodeString& login,
                             const KVXUnicodeString& password, const std::vector<const BaseSocket*>& sockets,
                             int unused);
    // The same with a logon that VerifyUser made for `login` (so that the
    // password check, which may take seconds, can run on another thread
    // first): the credentials and the start. The logon is closed after.
    int StartBaseProcessUser(const KVXUnicodeString& commandLine, LogonHandle& logon, const KVXUnicodeString& login,
                             const std::vector<const BaseSocket*>& sockets);
    // There is no interactive desktop here: the same as StartBaseProcessUser.
    int StartBaseProcessUserDisplay(const KVXUnicodeString& commandLine, const KVXUnicodeString& login,
                                    const KVXUnicodeString& password, const std::vector<const BaseSocket*>& sockets,
                                    int unused1, int unused2);
    // Checks login and password (PAM authentication and account check); 0
    // with the logon in `token`, else 1 with PAM's error text. A program not
    // run as root can check only its own user's password.
    int VerifyUser(LogonHandle& token, const KVXUnicodeString& login, const KVXUnicodeString& password);
    // The same, and the user must be root or a member of one of the
    // configuration file's AdminGroups ("Error user is not an administrator").
    int VerifyUserAdmin(LogonHandle& token, const KVXUnicodeString& login, const KVXUnicodeString& password);
    // Non-zero when the login names the effective user (compared in lower
    // case); "nt authority\system" names root. `callingUser` gets the
    // effective user's login.
    static int IsSameUser(const KVXUnicodeString& login, KVXUnicodeString& callingUser);
    // The effective user's login; non-zero on success.
    static int GetUserLogin(KVXUnicodeString& login);

    // Waits up to `milliseconds` for the end: 0 with the exit code when it ended.
    int WaitForProcessMilliseconds(int& exitCode, std::int64_t milliseconds);
    // Whether the program was started and has not ended yet.
    bool IsRunning();

    const KVXUnicodeString& BaseProcessGetLastError() const noexcept { return lastError_; }
    // The process id (0 before a start).
    std::uint32_t GetProcessId() const noexcept;
    bool IsStarted() const noexcept { return process_.started(); }

private:
    int kill(int force, bool tree);
    int start_logged_on(const KVXUnicodeString& commandLine, LogonHandle& logon, const std::string& user);
    int start(const KVXUnicodeString& commandLine, std::optional<base::SpawnOptions::RunAs> runAs,
              std::optional<std::vector<std::string>> env, std::string cwd);

    KVXUnicodeString outputFile_;
    KVXUnicodeString inputFile_{"NUL"};
    KVXUnicodeString lastError_;
    base::Process process_;
    bool forgotten_ = false;
};
