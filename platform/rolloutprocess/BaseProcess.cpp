/*
 * Runs one program at a time per object: it splits a command line, starts the program, then
 * watches, waits for or kills it. Each start goes through start, which refuses while the previous
 * program still runs, fills in the spawn options and replaces process_. The check and wait methods
 * ask process_ for an exit code, and both public kill methods share one helper. start and that
 * helper clear lastError_ on entry, so a caller must read the text before calling again. The
 * destructor kills a program that still runs unless it was told to forget it.
 */
#include "BaseProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

KVXListValKVXUnicodeString SplitCommandLine(std::string_view commandLine) {
    KVXListValKVXUnicodeString words;
    std::string word;
    bool in_word = false, quoted = false;
    for (char c : commandLine) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_word) {
                words.Append(KVXUnicodeString(std::move(word)));
                // A moved-from string has no guaranteed contents, so it is emptied before the next
                // word uses it.
                word.clear();
                in_word = false;
            }
            continue;
        }
        // Set before the quote test, so that `""` counts as a word although it adds no character:
        // `run "" x` gives three words.
        in_word = true;
        if (c == '"')
            quoted = true;
        else
            word += c;
    }
    // Takes the last word, which no blank ended. An unclosed quote also ends up here, with
    // everything after it, blanks included, in one word.
    if (in_word) words.Append(KVXUnicodeString(std::move(word)));
    return words;
}

BaseProcess::~BaseProcess() {
    if (forgotten_ || !process_.started() || process_.ended()) return;
    // Catches a program that ended without anyone having asked yet; only one that really still
    // runs gets the signal.
    if (process_.try_wait()) return;
    process_.signal_group(SIGKILL);
    // The wait collects the killed program's exit status; its limit keeps a destructor from
    // blocking for ever.
    process_.wait(std::chrono::seconds(10));
}

void BaseProcess::SetOutputAndErrorFileName(const KVXUnicodeString& file) { outputFile_ = file; }

void BaseProcess::SetInputFileName(const KVXUnicodeString& file) { inputFile_ = file; }

int BaseProcess::StartBaseProcess(const KVXUnicodeString& commandLine, const std::vector<const BaseSocket*>&,
                                  int, int) {
    return start(commandLine, std::nullopt, std::nullopt, {});
}

int BaseProcess::start(const KVXUnicodeString& commandLine, std::optional<base::SpawnOptions::RunAs> runAs,
                       std::optional<std::vector<std::string>> env, std::string cwd) {
    lastError_.clear();
    // try_wait lets a program that ended unnoticed make room for the next one. A forgotten program
    // that still runs blocks a new start all the same.
    if (process_.started() && !process_.ended() && !process_.try_wait()) {
        lastError_ = "Error a process is already running";
        return 1;
    }
    KVXListValKVXUnicodeString words = SplitCommandLine(commandLine);
    if (words.IsEmpty()) {
        lastError_ = "Error empty command line";
        return 1;
    }
    base::SpawnOptions options;
    for (const auto& w : words) options.argv.push_back(w);
    options.group = base::SpawnOptions::Group::NewGroup;
    options.env = std::move(env);
    options.cwd = std::move(cwd);
    options.run_as = runAs;
    if (inputFile_.empty() || inputFile_ == "NUL")
        options.in = base::Redirect::null();
    else
        options.in = base::Redirect::file(inputFile_, O_RDONLY | O_NOCTTY);
    int output = -1;
    if (!outputFile_.empty()) {
        if (::unlink(outputFile_.c_str()) != 0 && errno != ENOENT) {
            lastError_ = KVXUnicodeString("Error unable to remove output file (" + outputFile_ +
                                          ") : " + std::strerror(errno));
            return 1;
        }
        // Created here, so that it belongs to the user the program runs as.
        output = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
        if (output < 0 || (runAs && ::fchown(output, runAs->uid, runAs->gid) != 0)) {
            // The text is built before close and unlink below, as either could overwrite the errno
            // of the failed open or fchown.
            lastError_ = KVXUnicodeString("Error unable to create output file (" + outputFile_ +
                                          ") : " + std::strerror(errno));
            if (output >= 0) {
                ::close(output);
                ::unlink(outputFile_.c_str());
            }
            return 1;
        }
        options.out = base::Redirect::from_fd(output);
        options.err_to_out = true;
    } else {
        options.out = base::Redirect::null();
        options.err = base::Redirect::null();
    }
    process_ = base::Process::start(options);
    // Only the caller's copy of the descriptor is closed, and before the result is checked, so a
    // failed start does not leak it.
    if (output >= 0) ::close(output);
    // Forgetting applies to one program: after a new start the destructor kills again.
    forgotten_ = false;
    if (!process_.started()) {
        lastError_ = KVXUnicodeString("Error unable to start process (" + commandLine + ") : " + process_.error());
        return 1;
    }
    return 0;
}

// 0 means ended here, while CheckForProcess returns 1 for that. A negative time counts as 0, and
// exitCode is left alone unless the program has ended.
int BaseProcess::WaitForProcessMilliseconds(int& exitCode, std::int64_t milliseconds) {
    if (!process_.started()) return 1;
    if (auto code = process_.wait(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0))) {
        exitCode = *code;
        return 0;
    }
    return 1;
}

bool BaseProcess::IsRunning() { return process_.started() && !process_.try_wait(); }

// 0 covers both a program still running and one never started; IsStarted tells them apart.
int BaseProcess::CheckForProcess(int& exitCode) {
    if (!process_.started()) return 0;
    if (auto code = process_.try_wait()) {
        exitCode = *code;
        return 1;
    }
    return 0;
}

int BaseProcess::WaitForProcess(int& exitCode, int seconds) {
    if (!process_.started()) return 1;
    if (auto code = process_.wait(std::chrono::seconds(seconds > 0 ? seconds : 0))) {
        exitCode = *code;
        return 0;
    }
    return 1;
}

int BaseProcess::kill(int force, bool tree) {
    lastError_.clear();
    if (!process_.started()) {
        lastError_ = "Error no process";
        return 1;
    }
    // Asking first avoids signalling a program that has already ended. ESRCH below covers one that
    // goes between this check and the signal, with the same result, -1.
    if (process_.try_wait()) return -1;
    int sig = force ? SIGKILL : SIGTERM;
    bool ok = tree ? process_.signal_group(sig) : process_.signal(sig);
    // 0 only means that the signal was sent; a caller who needs the program gone has to wait for
    // it afterwards.
    if (ok) return 0;
    if (errno == ESRCH) return -1;
    lastError_ = KVXUnicodeString(std::string("Error unable to kill process : ") + std::strerror(errno));
    return 1;
}

int BaseProcess::KillBaseProcess(int force) { return kill(force, false); }
int BaseProcess::KillBaseProcessTree(int force) { return kill(force, true); }

void BaseProcess::ResetBeforeDestruction() { forgotten_ = true; }

std::uint32_t BaseProcess::GetProcessId() const noexcept {
    return process_.started() ? static_cast<std::uint32_t>(process_.pid()) : 0;
}
