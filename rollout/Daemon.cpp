// The launcher daemon: the loop that accepts one request at a time, the
// launch of rollout clients, and the records of the started processes.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "AgentContext.h"
#include "RolloutConfig.h"
#include "RolloutService.h"

namespace {

using BS = BaseString;
using Clock = std::chrono::steady_clock;
// One text for both uses: it is handed to submit_slow_call as the kind of work and to
// slow_call_dropped for the trace of a check that never ran.
constexpr const char* kPasswordChecks = "password checks";

KVXUnicodeString Lower(const KVXUnicodeString& s) { return s.ToLower(); }

// Cuts after the last backslash: "DOM\ann" gives "ann", "DOM\" gives an empty text, and a text
// without a backslash comes back whole.
KVXUnicodeString AfterBackslash(const KVXUnicodeString& s) {
    const auto slash = s.rfind('\\');
    return slash == std::string::npos ? s : KVXUnicodeString(s.substr(slash + 1));
}

bool BeginsWith(const KVXUnicodeString& text, const KVXUnicodeString& prefix) {
    // compare() looks at no more than prefix.size() characters, so a text shorter than the prefix
    // is unequal and an empty prefix matches any text.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Position (from 1) of the first code with which `sender` begins, 0 when none.
int SenderIndex(const KVXListValKVXUnicodeString& codes, const KVXUnicodeString& sender) {
    // Positions run from 1 to Size() inclusive. The first match wins, so the order of the codes
    // matters: ServeDaemonRequest takes the position as a rank, asking for at least 1 for some
    // requests and at least 2 for others.
    for (int i = 1; i <= codes.Size(); ++i)
        if (BeginsWith(sender, codes[i])) return i;
    return 0;
}

bool IsWindowMode(const KVXUnicodeString& s) { return s == "WINDOW" || s == "NOWINDOW"; }

// A text for a command line whose words are split again by SplitCommandLine:
// in double quotes (the words of this daemon never hold one).
KVXUnicodeString Quoted(const KVXUnicodeString& s) { return KVXUnicodeString("\"" + s + "\""); }

}  // namespace

// --- LaunchedClient ------------------------------------------------------------------

void LaunchedClient::SetLaunchData(const KVXUnicodeString& login, const KVXUnicodeString& date,
                                   const KVXUnicodeString& command, int launchNumber) {
    user += login;
    beginDate += date;
    commandLine += command;
    number = launchNumber;
}

int LaunchedClient::IsLaunchedBy(const KVXUnicodeString& login) const {
    return Lower(AfterBackslash(login)) == Lower(AfterBackslash(user)) ? 1 : 0;
}

void LaunchedClient::DeleteOutputFile(int seconds) {
    const KVXUnicodeString& file = process.GetOutputFileName();
    // Without an output file name there is nothing to delete, and the wait below is skipped.
    if (file.empty()) return;
    const std::int64_t pause = BS::ScaledMilliseconds(100);
    // With seconds = 30 this makes up to 301 checks with 300 pauses between them; with 0 it checks
    // once and never sleeps.
    for (int attempt = 0; attempt <= seconds * 10; ++attempt) {
        // A file whose writer still runs is in use (Windows error 32): its
        // log would be lost.
        if (!process.IsRunning()) {
            ::unlink(file.c_str());
            return;
        }
        // The last check gives up here, before a pause that no further check would follow.
        if (attempt == seconds * 10) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

void LaunchedClient::FormatClientInfo(KVXUnicodeString& text) {
    text = KVXUnicodeString("->N(" + std::to_string(number) + "), PID(" + std::to_string(process.GetProcessId()) +
                            "), UID(" + user + "), BDATE(" + beginDate + "), CMD(" + commandLine + ")");
}

// --- records --------------------------------------------------------------------------

LaunchedClient* AgentContext::new_launched_client() {
    // The vector holds pointers, so the address returned stays valid when the vector grows. The
    // record is owned from here on, but it is not in launchedClients until a start succeeds.
    ownedClients_.push_back(std::make_unique<LaunchedClient>());
    return ownedClients_.back().get();
}

void AgentContext::release_launched_client(LaunchedClient* record) {
    if (!record) return;
    // Locate counts from 1. A record whose request started nothing was never appended to
    // launchedClients, so finding no position is normal here.
    const int at = launchedClients.Locate(record);
    if (at > 0) launchedClients.RemovePosition(at);
    for (auto it = ownedClients_.begin(); it != ownedClients_.end(); ++it) {
        if (it->get() != record) continue;
        record->connection.CloseBaseSocket();
        if (record->process.IsRunning()) {
            // Only a forgotten process still runs here: kept until it ends.
            forgottenClients_.push_back(std::move(*it));
        }
        // By now the entry is either emptied by the move above or still holds the record, which
        // this erase destroys. Callers must not use the pointer after this call.
        ownedClients_.erase(it);
        // The erase has invalidated the iterator, so the loop must not go on.
        return;
    }
}

void AgentContext::reap_forgotten() {
    std::erase_if(forgottenClients_, [](const std::unique_ptr<LaunchedClient>& c) { return !c->process.IsRunning(); });
}

void AgentContext::ReapClients(int deleteLogs) {
    reap_forgotten();
    // The ended records are collected first, because release_launched_client removes them from
    // launchedClients, the list being walked.
    std::vector<LaunchedClient*> ended;
    for (LaunchedClient* c : launchedClients) {
        int code = 0;
        if (c->process.CheckForProcess(code) != 0) {
            // The log goes only when the exit code is 0 and the caller allows it, so the output of
            // a client that failed stays for inspection.
            if (code == 0 && deleteLogs) c->DeleteOutputFile(30);
            ended.push_back(c);
        }
    }
    for (LaunchedClient* c : ended) release_launched_client(c);
}

void AgentContext::KillAllClients() {
    // Clients that have already ended are taken out first, by their exit code, so that the kills
    // below meet only those not yet reaped.
    ReapClients(1);
    // Works on a copy, since each release_launched_client below shortens launchedClients.
    std::vector<LaunchedClient*> all(launchedClients.begin(), launchedClients.end());
    for (LaunchedClient* c : all) {
        int code = 0;
        c->process.KillBaseProcessTree(0);
        // Escalates in steps: a plain kill with up to 60 s to end, then a kill with argument 1 and
        // up to 30 s more, then the process object is let go. The times are before scaling, and
        // the clients are handled one after another, so the waits add up.
        if (c->process.WaitForProcessMilliseconds(code, BS::ScaledMilliseconds(60000)) != 0) {
            c->process.KillBaseProcessTree(1);
            if (c->process.WaitForProcessMilliseconds(code, BS::ScaledMilliseconds(30000)) != 0)
                c->process.ResetBeforeDestruction();
        }
        // Unlike in ReapClients, the exit code plays no part here: the log of a killed client is
        // deleted whatever the code was.
        c->DeleteOutputFile(30);
        release_launched_client(c);
    }
}

// --- the loop -----------------------------------------------------------------------------

int AgentContext::RunDaemon(const std::optional<KVXUnicodeString>& installFolder, int port,
                            const KVXUnicodeString& logFolder, int basePort, int portRange, int retries, int pause) {
    logDirectory = logFolder;
    ExportEnvironment(envManagerTmp, "ROLLOUTMANAGER_TMP", logFolder);
    if (installFolder) {
        installDirectory = *installFolder;
        ExportEnvironment(envManagerPath, "ROLLOUTMANAGER_PATH", *installFolder);
    } else {
        const char* env = std::getenv("ROLLOUTMANAGER_PATH");
        KVXUnicodeString error;
        // Without a folder argument the environment must name one: unset, empty or refused by
        // CheckDirectory ends the daemon with 1 before any socket is opened.
        if (!env || !*env || BS::CheckDirectory(KVXUnicodeString(env), error, 0) != 0) {
            BS::PutTrace("Error ROLLOUTMANAGER_PATH not set or has a bad value", 1);
            return 1;
        }
        installDirectory = KVXUnicodeString(env);
    }
    // launch() appends "/code/...", so one trailing slash is dropped. The size test keeps a bare
    // "/" from becoming empty.
    if (installDirectory.size() > 1 && installDirectory.back() == '/') installDirectory.pop_back();
    basePort_ = basePort;
    portRange_ = portRange;

    const RolloutConfig config = LoadRolloutConfig();
    if (LimitsRefused(config)) return 1;
    // A negative count still leaves one attempt. With retries = 3 the loop below tries four times,
    // with three pauses between.
    if (retries < 0) retries = 0;
    if (pause < 1) pause = 1;
    bool opened = false;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (attempt > 0) sleepFunction(pause);
        if (OpenClientSocket(port, 0) == 0) {
            opened = true;
            break;
        }
    }
    if (!opened) return 1;
    BS::PutTrace("Daemon (", ownShortName + "," + std::to_string(ownPort), ")", 1);

    noCheckPeers_ = config.noCheckPeerList;
    peerIdleTimeout = config.peerIdleTimeout;
    peerSharePercent = config.peerSharePercent;
    if (skipPasswordCheck)
        BS::PutTrace("Warning -nocheck: launch and control requests from this host by the daemon's own user, "
                     "and from the peers of NoCheckPeers, are taken without a password check",
                     1);

    while (endState == 0) {
        // A stop request is held back while an upgrade is in progress (state 2); the loop then
        // ends through the upgrade branch below, once the list of clients is empty.
        if (IsStopRequested() && upgradeState != 2) {
            KillAllClients();
            break;
        }
        // State 1 makes launch() refuse new clients while the running ones finish. Once the list
        // is empty, StartUpgrade moves the state to 2, or back to 0 when it fails, which lets
        // launches in again. In state 2 an empty list ends the loop, so the daemon leaves after
        // the upgrade.
        if (upgradeState == 1 && launchedClients.IsEmpty()) {
            upgradeState = StartUpgrade(upgradeOperator, upgradeCommand, lastUpgradeError) == 0 ? 2 : 0;
        } else if (upgradeState == 2 && launchedClients.IsEmpty()) {
            break;
        }
        // Each turn takes a fresh record, because the request is read on the record's own
        // connection and a launch keeps that same record for its process.
        LaunchedClient* record = new_launched_client();
        KVXUnicodeString peerAddress, text;
        const auto acceptStart = Clock::now();
        const int rc = next_request(record->connection, peerAddress, text, 1, nullptr);
        if (rc != 0) {
            if (rc == 1) {
                // A failure that persists (no descriptor left, say) would
                // otherwise spin: the rest of the accept time-out is waited.
                const auto wait = std::chrono::milliseconds(BS::ScaledMilliseconds(1000)) -
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - acceptStart);
                // A failure after 200 ms leaves 800 ms to sleep (before scaling). A call that
                // already took the whole second leaves nothing to wait.
                if (wait.count() > 0) std::this_thread::sleep_for(wait);
            }
            release_launched_client(record);
        } else {
            // From here the record's fate belongs to ServeDaemonRequest: it is released, kept in
            // launchedClients by a start, or parked in checking_ until its logon is checked. The
            // loop must not touch it again.
            ServeDaemonRequest(record, peerAddress, text);
        }
        // While an upgrade is in progress the logs of ended processes are kept, even after exit
        // code 0.
        ReapClients(upgradeState == 2 ? 0 : 1);
    }
    return 0;
}

bool AgentContext::may_skip_password(LaunchedClient* record, const KVXUnicodeString& peerAddress) const {
    // Nothing below counts without this switch: a listed peer or the daemon's own user still needs
    // a password when it is off.
    if (!skipPasswordCheck) return false;
    if (IsLocalPeer(peerAddress, record->connection.GetPeerUid(), ownAddress, ::geteuid())) return true;
    for (const auto& peer : noCheckPeers_)
        if (peer == peerAddress) return true;
    return false;
}

// Runs once or twice for a request. The first pass has no `checked`; when a branch needs a logon,
// logon_result notes it in logonWanted_ and the request is parked. When the check is over, the
// same text is served again with its result, so the branch is chosen anew and the state of the
// daemon is tested again.
void AgentContext::ServeDaemonRequest(LaunchedClient* record, const KVXUnicodeString& peerAddress,
                                      const KVXUnicodeString& text, CheckedLogon* checked) {
    const ClientMessage fields = SplitClientMessage(text);
    const bool skip = may_skip_password(record, peerAddress);
    KVXUnicodeString answer;
    bool started = false;
    // Cleared first, so that the test after the branches sees only what this pass asked for.
    logonWanted_.reset();
    const int n = fields.Size();
    if (n == 0) {
        answer = "Error from server : empty message";
    } else {
        const int serverIndex = SenderIndex(serverSenderCodes, fields[1]);
        const int controlIndex = SenderIndex(controlSenderCodes, fields[1]);
        // The short form: sender, login, password, arguments, window mode. With "CRYPTEDID" in the
        // second field, the third holds login and password encrypted together.
        if (n == 5 && serverIndex >= 1 && !fields[4].empty() && IsWindowMode(fields[5])) {
            answer = launch(record, fields, fields[2] == "CRYPTEDID", false, skip, started, checked);
        } else if (n == 6 && serverIndex >= 2 && !fields[5].empty() && IsWindowMode(fields[6])) {
            // The long form has one field more and is taken only from the second sender code on.
            answer = launch(record, fields, false, true, skip, started, checked);
        } else if (n == 7 && controlIndex >= 2 && fields[4] == "UPGRADE") {
            answer = control_upgrade(fields, checked);
        } else if (n == 4 && controlIndex >= 1 && fields[4] == "Close") {
            answer = control_close(fields, skip, checked);
        } else if (n == 4 && controlIndex >= 2 && fields[4] == "INFO") {
            answer = control_info(fields, skip, checked);
        } else if (n == 5 && controlIndex >= 2 &&
                   (fields[4] == "KILL" || fields[4] == "KILLTREE" || fields[4] == "FORCEKILL" ||
                    fields[4] == "FORCEKILLTREE")) {
            answer = control_kill(fields, skip, checked);
        } else if (BeginsWith(fields[1], KVXUnicodeString("RolloutServer V"))) {
            // Reached by a sender with this prefix whose message fits none of the forms above, so
            // it gets a version error instead of "not recognized".
            answer = KVXUnicodeString(std::string("Error from server : Bad version of RolloutClient (") +
                                      kRolloutClientVersion + "), please install a newer version");
        } else if (BeginsWith(fields[1], KVXUnicodeString("RolloutClient V"))) {
            answer = KVXUnicodeString(std::string("->") + kRolloutClientVersion +
                                      "|->Bad version of RolloutClient, please install a newer version");
        } else {
            answer = "Error from server : message not recognized";
        }
    }
    // The answer of this pass is dropped. The connection stays open and the record stays owned
    // while the check runs.
    if (logonWanted_) {
        check_logon_then_serve(record, peerAddress, text);
        return;
    }
    if (record->connection.IsOpen() && record->connection.WriteToBaseSocket(answer) != 0)
        BS::PutTrace(record->connection.BaseSocketGetLastError(), 1);
    record->connection.CloseBaseSocket();
    // A started client's record lives on in launchedClients until ReapClients finds it ended; any
    // other is finished once answered.
    if (!started) release_launched_client(record);
}

// No value means "not known yet": the caller must return at once without acting. On the second
// pass the login and password are not looked at, since the same text has led to the same request.
std::optional<int> AgentContext::logon_result(CheckedLogon* checked, const KVXUnicodeString& login,
                                              const KVXUnicodeString& password, bool admin,
                                              KVXUnicodeString& error) {
    if (!checked) {
        logonWanted_ = LogonWanted{login, password, admin};
        return std::nullopt;
    }
    error = checked->error;
    return checked->rc;
}

void AgentContext::check_logon_then_serve(LaunchedClient* record, const KVXUnicodeString& peerAddress,
                                          const KVXUnicodeString& text) {
    // Copied before the reset, because the work below needs the values after logonWanted_ has been
    // cleared for the next request.
    const LogonWanted wanted = *logonWanted_;
    logonWanted_.reset();
    const std::uint64_t id = nextSlowCall_++;
    // Shared by the work and its completion, so the result lives as long as either still holds it.
    auto result = std::make_shared<CheckedLogon>();
    // Captures only the result and the wanted logon, not `this`, so the check runs without
    // touching the daemon's records.
    auto work = [result, wanted] {
        BaseProcess checker;
        result->rc = wanted.admin ? checker.VerifyUserAdmin(result->token, wanted.login, wanted.password)
                                  : checker.VerifyUser(result->token, wanted.login, wanted.password);
        result->error = checker.BaseProcessGetLastError();
    };
    // The record is looked up again: the loop may have let it go meanwhile.
    auto done = [this, id, result, peerAddress, text] {
        const auto it = checking_.find(id);
        if (it == checking_.end()) return;
        LaunchedClient* waiting = it->second;
        // Taken out before serving, since ServeDaemonRequest may release the record and checking_
        // must not keep a dangling pointer.
        checking_.erase(it);
        ServeDaemonRequest(waiting, peerAddress, text, result.get());
    };
    // A check that never ran: its request is closed unanswered, as one that
    // timed out.
    auto dropped = [this, id](base::SlowCalls::Dropped why) {
        const auto it = checking_.find(id);
        if (it == checking_.end()) return;
        LaunchedClient* waiting = it->second;
        checking_.erase(it);
        BS::PutTrace("Error request from " + waiting->connection.GetPeerText() + " closed unanswered : " +
                         slow_call_dropped(why, kPasswordChecks),
                     1);
        waiting->connection.CloseBaseSocket();
        release_launched_client(waiting);
    };
    // Entered before the submission, because both completions find the record through this id and
    // do nothing when it is missing.
    checking_.emplace(id, record);
    std::string refusal;
    if (!submit_slow_call(record->connection, std::move(work), std::move(done), std::move(dropped), kPasswordChecks,
                          refusal)) {
        // No completion may find the record now, as it is released just below. An empty refusal is
        // closed without a trace.
        checking_.erase(id);
        if (!refusal.empty())
            BS::PutTrace("Error request from " + record->connection.GetPeerText() + " closed unanswered : " +
                             refusal + " (traced at most once in 10 s)",
                         1);
        record->connection.CloseBaseSocket();
        release_launched_client(record);
    }
}

KVXUnicodeString AgentContext::launch(LaunchedClient* record, const ClientMessage& fields, bool crypted,
                                      bool longForm, bool skipCheck, bool& started, CheckedLogon* checked) {
    started = false;
    KVXUnicodeString login, password, arguments, window;
    if (longForm) {
        login = fields[2];
        password = fields[4];
        arguments = fields[5];
        window = fields[6];
    } else {
        arguments = fields[4];
        window = fields[5];
        if (crypted) {
            KVXUnicodeString clear;
            ClientMessage parts;
            // A failed decryption leaves `parts` empty, so the count test below refuses it
            // together with a text of the wrong shape. The login is the first part and the
            // password the last; with three parts the middle one is not used.
            if (BS::DecryptString(fields[3], clear, 0) == 0) parts = SplitClientMessage(clear);
            if (parts.Size() != 2 && parts.Size() != 3) return "Error from server : unable to decrypt";
            login = parts[1];
            password = parts[parts.Size()];
        } else {
            login = fields[2];
            password = fields[3];
        }
    }

    // The argv: the program, the client's arguments, the ports when they are
    // not the defaults, and the log folder and file.
    const bool script = arguments.find("-path") != std::string::npos;
    // "-path" anywhere in the arguments selects the shell script instead of the binary.
    const KVXUnicodeString program(installDirectory +
                                   (script ? "/code/command/RolloutClient.sh" : "/code/bin/RolloutClient"));
    std::int64_t seconds = 0;
    int milliseconds = 0;
    BS::GetTimeInMilliSec(seconds, milliseconds);
    // The launch count keeps the names of two clients started in the same millisecond apart, for
    // example "1700000000-42-3-RolloutClient.log" and "1700000000-42-4-RolloutClient.log".
    const KVXUnicodeString logName(logDirectory + "/" + std::to_string(seconds) + "-" + std::to_string(milliseconds) +
                                   "-" + std::to_string(launchCount) + "-RolloutClient.log");
    // A quote inside either name would end the quoted word early when the command line is split,
    // turning the rest into separate arguments.
    if (program.find('"') != std::string::npos || logName.find('"') != std::string::npos)
        return "Error from server : a folder name holds a double quote";
    // The client's arguments stay unquoted so that they split into words of their own.
    KVXUnicodeString command(Quoted(program) + " " + arguments);
    // Base port 4000 with range 1000 adds only " -baseport 4000".
    if (basePort_ != 3000) command += " -baseport " + std::to_string(basePort_);
    if (portRange_ != 1000) command += " -portrange " + std::to_string(portRange_);
    command += " -logdirectory " + Quoted(logDirectory) + " -logfile " + Quoted(logName);
    record->process.SetOutputAndErrorFileName(logName);
    record->process.SetInputFileName(KVXUnicodeString("NUL"));
    const std::vector<const BaseSocket*> sockets{ownSocket.get(), &record->connection};

    // Tested on every pass that gets as far as a start, so an upgrade requested while the logon
    // was being checked still stops the launch.
    auto upgrade_refusal = [this]() -> KVXUnicodeString {
        if (upgradeState == 1) return "Error upgrading RolloutClient requested";
        if (upgradeState == 2) return "Error upgrading RolloutClient in progress";
        return {};
    };
    if (consoleDaemon) {
        KVXUnicodeString daemonUser;
        // A console daemon starts clients for its own user only, whatever password comes with the
        // request.
        if (!BaseProcess::IsSameUser(login, daemonUser))
            return KVXUnicodeString("Error not owner : " + daemonUser + " : " + login);
        if (!skipCheck) {
            KVXUnicodeString error;
            const std::optional<int> rc = logon_result(checked, login, password, false, error);
            // The empty answer is never sent: ServeDaemonRequest sees logonWanted_ and parks the
            // request.
            if (!rc) return {};
            if (*rc != 0) return error;
            // Here the logon only proves the password. The process starts as the daemon's own
            // user, so the token is closed at once.
            checked->token.Close();
        }
        if (auto refusal = upgrade_refusal(); !refusal.empty()) return refusal;
        if (record->process.StartBaseProcess(command, sockets, 0, 0) != 0)
            return record->process.BaseProcessGetLastError();
    } else {
        if (auto refusal = upgrade_refusal(); !refusal.empty()) return refusal;
        int rc = 0;
        if (::geteuid() != 0) {
            // Refused before any logon.
            rc = record->process.StartBaseProcessUser(command, login, password, sockets, 0);
        } else {
            // The logon first, on a worker; then the start with it (there is
            // no interactive desktop here: WINDOW starts the same way).
            KVXUnicodeString error;
            const std::optional<int> logon = logon_result(checked, login, password, false, error);
            if (!logon) return {};
            if (*logon != 0) return error;
            rc = record->process.StartBaseProcessUser(command, checked->token, login, sockets);
        }
        if (rc != 0) return record->process.BaseProcessGetLastError();
    }
    KVXUnicodeString date;
    // The process is already running, so a missing date is only marked in the record and does not
    // fail the launch.
    if (BS::GetFormatedDate(date) != 0) date = "ErrorDate";
    record->SetLaunchData(login, date, command, launchCount);
    // Appended only after a successful start. The list holds a plain pointer; ownedClients_ keeps
    // the ownership.
    launchedClients.Append(record);
    ++launchCount;
    started = true;
    return KVXUnicodeString(std::string("Starting ") + kRolloutClientVersion);
}
