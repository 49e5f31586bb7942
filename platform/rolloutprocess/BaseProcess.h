// The rollout agent's process library: programs started from a command line
// split into an argv (never through a shell), with their output and error in
// one file, watched, waited for and killed alone or as a tree.
//
// A started program runs in a process group of its own (its "tree"), gets
// standard input from a file or /dev/null ("NUL"), the environment of the
// moment, the default signal mask and dispositions, and no descriptor of the
// caller but the three standard ones. Logons (starting as another user) are
// not part of this library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KVXList.h"
#include "KVXUnicodeString.h"
#include "Process.h"

class BaseSocket;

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

    const KVXUnicodeString& BaseProcessGetLastError() const noexcept { return lastError_; }
    // The process id (0 before a start).
    std::uint32_t GetProcessId() const noexcept;
    bool IsStarted() const noexcept { return process_.started(); }

private:
    int kill(int force, bool tree);

    KVXUnicodeString outputFile_;
    KVXUnicodeString inputFile_{"NUL"};
    KVXUnicodeString lastError_;
    base::Process process_;
    bool forgotten_ = false;
};
