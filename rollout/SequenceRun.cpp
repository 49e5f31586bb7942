// The rollout client's sequence run: loading a sequence the server sent,
// starting the commands that are due, watching the running ones, and the
// states of virtual sequences.
#include "AgentContext.h"
#include "KVXEnvironment.h"

namespace {

using BS = BaseString;

// Takes one sequence from the server's answer to its end. RunSequence has LoadSequence build and
// check it, answers accepted or refused, closes that connection and then loops: start what is due,
// watch what runs, refresh. RefreshSequence rebuilds the two command lists, which ActivateCommands
// and CheckRunningCommands then walk, so it has to run before the first pass and after each change
// of state. A non-zero endState is the shared stop signal, tested before each further step.
KVXUnicodeString W(const char* text) { return KVXUnicodeString(text); }

// A date text made again through its seconds, "ErrorDate" when it is none.
KVXUnicodeString formatted(const KVXUnicodeString& date, int utc) {
    std::int64_t seconds = 0;
    KVXUnicodeString out;
    if (BS::CreateTimeInSec(date, seconds) != 0 || BS::CreateFormatedDate(out, seconds, utc) != 0)
        return W("ErrorDate");
    return out;
}

// A name that stays one file name inside the log folder.
std::string safe_file_part(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '/' || c == '\0') c = '_';
    // These two pass the loop unchanged but name folders when they stand alone as a path part.
    if (out == "." || out == "..") out = "_";
    return out;
}

}  // namespace

// Both conditions are needed: with useGmt set and server mode 2 the result is still 0.
int AgentContext::DateUtcFlag() const { return useGmt && serverMode >= 3 ? 1 : 0; }

KVXUnicodeString AgentContext::DateOfNow() const {
    KVXUnicodeString date;
    if (BS::GetDate(date, DateUtcFlag()) != 0) return W("ErrorDate");
    return date;
}

// Only the two names are cleaned; the folder is used as given. Client "c1" and command "a/b" in
// "/tmp" give "/tmp/c1.RolloutClient.a_b.out".
KVXUnicodeString AgentContext::CommandOutputFileName(const KVXUnicodeString& commandName) const {
    return KVXUnicodeString(logDirectory + "/" + safe_file_part(clientId) + ".RolloutClient." +
                            safe_file_part(commandName) + ".out");
}

// A refused sequence sets endState to 1. A failed acceptance and a sequence that ran to its end
// both close the sequence but leave endState as it is, so the caller can tell the cases apart.
void AgentContext::RunSequence(const ClientMessage& answer, BaseSocket& connection) {
    KVXUnicodeString opened;
    if (BS::GetFormatedDate(opened, DateUtcFlag()) != 0) opened = W("ErrorDate");
    BS::PutTrace("Opening RolloutSequence at ", opened, 1);
    if (LoadSequence(answer) != 0) {
        if (connection.WriteToBaseSocket(after_answer::kSequenceRefused) != 0)
            BS::PutTrace("Error from client-server : ", connection.BaseSocketGetLastError(), 1);
        connection.CloseBaseSocket();
        endState = 1;
        BS::PutTrace("End of client...", 1);
        return;
    }
    // Nothing has been started yet, so when the acceptance can't be written the sequence is simply
    // dropped.
    if (connection.WriteToBaseSocket(after_answer::kSequenceAccepted) != 0) {
        BS::PutTrace("Error from client-server : ", connection.BaseSocketGetLastError(), 1);
        connection.CloseBaseSocket();
        CloseSequence();
        return;
    }
    connection.CloseBaseSocket();

    std::int64_t nextVirtualState = BS::GetTimeInSec() + 30;
    std::int64_t nextResend = BS::GetTimeInSec() + 20;
    // Fills the command lists for the first pass; the later refresh comes only at the end of a
    // pass.
    RefreshSequence();
    while (endState == 0) {
        std::int64_t now = BS::GetTimeInSec();
        if (now >= nextVirtualState) {
            UpdateVirtualSequenceState();
            // The next time is counted from the planned one, so a late pass doesn't shift the
            // rhythm: due at 100 and run at 103 gives 130. If the work lasts until 140, the value
            // is raised to 140, so missed periods bring one more run and not one for each.
            nextVirtualState += 30;
            std::int64_t current = BS::GetTimeInSec();
            if (nextVirtualState < current) nextVirtualState = current;
        }
        // Read again because the exchange with the server above may have taken time.
        now = BS::GetTimeInSec();
        if (now >= nextResend) {
            SendSavedMessages();
            nextResend += 20;
            std::int64_t current = BS::GetTimeInSec();
            if (nextResend < current) nextResend = current;
        }
        // A pause holds back new starts only; running commands are still watched and reported.
        if (paused == 0) ActivateCommands();
        CheckRunningCommands();
        // The emptiness test below needs lists that include what the two calls above changed, for
        // instance a command put back for a retry.
        if (endState == 0) RefreshSequence();
        if (endState != 0) break;
        if (commandsToActivate->IsEmpty() && activatedCommands->IsEmpty()) {
            if (sequence->IsTerminated()) {
                BS::PutTrace("Closing RolloutSequence...", 1);
                CloseSequence();
                return;
            }
            // The client ends on a blocking command only after the saved messages are gone; until
            // then the loop goes on and SendSavedMessages gets further turns.
            if (sequence->IsAllBlockingCommandBlockingAbort() && savedMessages.IsEmpty()) {
                BS::PutTrace("Found BlockingAbort command...", 1);
                BS::PutTrace("End of client...", 1);
                // The result is added to 1, so a return of 0 gives endState 1.
                endState = 1 + send_client_log_by_mode();
            } else {
                ServeClientSocket(5);
            }
        } else {
            ServeClientSocket(1);
        }
    }
}

// Drops the previous sequence first. Both kinds of failure close the new one and return 1, so 0
// means that the sequence is loaded, names this client's host and has its commands prepared.
int AgentContext::LoadSequence(const ClientMessage& answer) {
    CloseSequence();
    sequence = std::make_unique<RolloutSequence>(W("NoName"));
    int rc = sequence->LoadRolloutSequenceFromListOfString(answer, 0, virtualSequences, 1);
    ClientMessage checked;
    // The checked lines are traced before rc is looked at, so the log shows them for a refused
    // sequence too.
    sequence->GetListOfCheckedString(checked);
    for (const KVXUnicodeString& line : checked) BS::PutTrace(line, 1);
    if (rc != 0) {
        BS::PutTrace("Error unable to open RolloutSequence (syntax error)...", 1);
        CloseSequence();
        return 1;
    }
    KVXListVal<RolloutHost*> hosts;
    RolloutHost* own = nullptr;
    if (sequence->ExistRolloutHost(hosts, W("NoHost"), W("NoType")) == 1) {
        // These lists count from 1, so this is the first host.
        RolloutHost* h = hosts[1];
        // The host may be given by short name or by address. A client of type "NoType" takes any
        // host type, but the port has to match exactly.
        const bool name = h->GetRolloutHostName() == ownShortName || h->GetRolloutHostName() == ownAddress;
        const bool type = hostType == "NoType" || h->GetRolloutHostType() == hostType;
        if (name && type && h->GetRolloutHostPort() == ownPort) own = h;
    }
    if (!own) {
        BS::PutTrace("Error unable to open RolloutSequence (host name, address, type or port error)...", 1);
        CloseSequence();
        return 1;
    }
    sequenceHostType = own->GetRolloutHostType();
    own->SetRolloutHostState(NONE);
    // The exported name is remembered, so a further sequence for the same host name exports
    // nothing. The last argument tells whether envHostName already held a value.
    if (own->GetRolloutHostName() != exportedHostName) {
        ExportEnvironment(envHostName, "ROLLOUT_CLIENT_HOSTNAME", own->GetRolloutHostName(), !envHostName.empty());
        exportedHostName = own->GetRolloutHostName();
    }
    if (own->GetRolloutHostType() != exportedHostType) {
        ExportEnvironment(envHostType, "ROLLOUT_CLIENT_HOSTTYPE", own->GetRolloutHostType(), !envHostType.empty());
        exportedHostType = own->GetRolloutHostType();
    }
    KVXListVal<Command*> commands;
    sequence->GetListOfCreatedCommand(commands);
    for (Command* c : commands) {
        // Set for all created commands at load time, before the first of them can be started.
        c->SetCommandBaseProcessOutputFileName(CommandOutputFileName(c->GetCommandName()));
        if (usePathEnvironment) {
            // The launch script in front, its path quoted so that it stays one word.
            c->SetCommandArgument(KVXUnicodeString("\"" + installDirectory + "/code/command/LaunchCommand.sh\" " +
                                                   c->GetCommandArgument()));
        }
    }
    return 0;
}

// The sequence and command states are updated before the lists are emptied and filled again, so
// the lists follow from the new states. Without a sequence the lists stay as they are.
void AgentContext::RefreshSequence() {
    if (!sequence) return;
    sequence->CheckRolloutSequenceState(DateUtcFlag());
    sequence->UpdateListOfCommand();
    commandsToActivate->RemoveAll();
    activatedCommands->RemoveAll();
    sequence->GetListOfCommandToActivate(*commandsToActivate);
    sequence->GetListOfActivatedCommand(*activatedCommands);
}

// Clears the traces of the last run (return code, dates, data, timeout) so that a command to be
// retried starts afresh; callers report the new state themselves.
void AgentContext::reset_command(Command* c, int state) {
    c->SetCommandState(state);
    c->SetCommandReturnCode(0);
    c->SetBeginExecutedDate(W("NoDate"));
    c->SetEndExecutedDate(W("NoDate"));
    c->ResetCommandDataListOfString();
    c->ResetCommandTimeOut();
}

void AgentContext::ActivateCommands() {
    if (endState != 0) return;
    // Walks a copy, so the loop doesn't depend on the member list staying the same while reports
    // are sent.
    KVXListVal<Command*> due = *commandsToActivate;
    for (Command* c : due) {
        if (endState != 0) break;  // a hard close came in a report: nothing more starts
        // Taken before the launch. It becomes the begin date, and the end date too when the launch
        // fails for good.
        KVXUnicodeString date = DateOfNow();
        // A child inherits the environment of the moment it is launched, so the name is set just
        // for the launch and emptied right after.
        ExportEnvironment(envCommand, "ROLLOUT_CLIENT_COMMAND", c->GetCommandName());
        int rc = c->ActivateCommand({ownSocket.get()});
        KVXPutEnv("ROLLOUT_CLIENT_COMMAND=");
        if (rc == 1) BS::PutTrace(c->GetCommandProcessLastError(), 1);
        c->SetBeginExecutedDate(date);
        // Older messages get their turn before the new report; the result goes along with each
        // report for this command.
        int pending = SendSavedMessages();
        // Sent even when the launch failed, so the NONE or TERMINATED report below follows an
        // ACTIVATED one.
        SendInfoCom(c, pending, ACTIVATED, 0);
        if (rc == 1) {
            // A failed launch counts as an end with code 111 and goes through the same retry
            // question as a real return code.
            int left = c->IsCommandToRetry(111);
            if (left > 0) {
                reset_command(c, NONE);
                // The number shown counts upwards while the retries left go down: with 3 retries,
                // 3 left gives 1 and 1 left gives 3.
                BS::PutTrace(c->GetCommandName() + " end at " + formatted(date, DateUtcFlag()) + " : (Retry = " +
                                 std::to_string(c->GetCommandRetryNumber() + 1 - left) + ") : ",
                             111, 1);
                SendInfoCom(c, pending, NONE, 0);
            } else {
                c->SetCommandState(TERMINATED);
                c->SetCommandReturnCode(111);
                c->SetEndExecutedDate(date);
                SendInfoCom(c, pending, TERMINATED, 111);
            }
        }
    }
}

// Sorts each running command into ended or still running. An ended one is retried or terminated
// and reported; for the others the timeout is worked out from the begin date.
void AgentContext::CheckRunningCommands() {
    if (endState != 0) return;
    KVXListVal<Command*> running = *activatedCommands;
    for (Command* c : running) {
        if (endState != 0) break;
        int code = 0;
        if (c->CheckCommand(code) != 0) {
            int left = 0;
            // Asked before the return code is considered, so a kill with retry leads to a new
            // start without calling IsCommandToRetry. The mark is cleared so that the next end
            // isn't taken for a kill.
            if (c->IsKillWithRetry()) {
                c->ResetKillWithRetry();
                reset_command(c, NONE);
                BS::PutTrace(c->GetCommandName() + " end at " + formatted(DateOfNow(), DateUtcFlag()) +
                                 " (Killed with retry) : ",
                             code, 1);
                int pending = SendSavedMessages();
                SendInfoCom(c, pending, NONE, 0);
            } else if ((left = c->IsCommandToRetry(code)) > 0) {
                reset_command(c, NONE);
                BS::PutTrace(c->GetCommandName() + " end at " + formatted(DateOfNow(), DateUtcFlag()) + " : (Retry = " +
                                 std::to_string(c->GetCommandRetryNumber() + 1 - left) + ") : ",
                             code, 1);
                int pending = SendSavedMessages();
                SendInfoCom(c, pending, NONE, 0);
            } else {
                // State, code and end date are set first, then the log is sent, and the TERMINATED
                // report goes last.
                c->SetCommandState(TERMINATED);
                c->SetCommandReturnCode(code);
                c->SetEndExecutedDate(DateOfNow());
                int pending = SendSavedMessages();
                if (serverMode >= 1)
                    SendCommandLogFull(c, pending);
                else
                    SendCommandLog(c, pending);
                SendInfoCom(c, pending, TERMINATED, code);
            }
            continue;
        }
        int timeout = c->GetCommandTimeOut();
        // A 0 asks for a switch and a second reading; a value still not above 0 means no limit to
        // check in this pass.
        if (timeout == 0) {
            c->SwitchCommandTimeOut();
            timeout = c->GetCommandTimeOut();
        }
        if (timeout <= 0) continue;
        KVXListValKVXUnicodeString dates;
        c->GetExportedAndExecutedDates(dates);
        std::int64_t begin = 0;
        // The begin date is the third of four entries, and the size is tested before it is read.
        // Without a readable date no deadline can be computed, so the timeout is stopped.
        if (dates.Size() != 4 || dates[3] == "ErrorDate" || dates[3] == "NoDate" ||
            BS::CreateTimeInSec(dates[3], begin) != 0) {
            c->StopCommandTimeOut();
            continue;
        }
        std::int64_t now = BS::GetTimeInSec();
        KVXUnicodeString nowText;
        if (BS::CreateFormatedDate(nowText, now, DateUtcFlag()) != 0) nowText = W("ErrorDate");
        // A begin date slightly ahead of the clock only delays the deadline; more than 7200
        // seconds ahead ends the timeout. With now at 10000, 17200 is kept and 17201 is not.
        if (begin > now + 7200) {
            BS::PutTrace(c->GetCommandName(), "  has a bad begin date (>2h), stop timeout at ", nowText, 1);
            c->StopCommandTimeOut();
        } else if (now >= begin + timeout) {
            const int forced = c->GetCommandTypeOfTimeOut();
            BS::PutTrace(c->GetCommandName() + " timed out at " + nowText, forced ? " (Forced)" : "", 1);
            // The command isn't marked as ended here; a later pass sees its end through
            // CheckCommand and then decides on a retry.
            if (c->DestroyCommandTree(forced ? 1 : 0) != 0)
                BS::PutTrace("Error in DestroyCommandTree (", c->GetCommandName(), ")", 1);
            c->SwitchCommandTimeOut();
        }
    }
}

// Asks the server for the states of the virtual sequences. Each one is sent as a single field with
// its members after colons, such as "v:a:b", and the answer is matched by position, so the list
// must keep its order during the exchange.
void AgentContext::UpdateVirtualSequenceState() {
    if (virtualSequences.IsEmpty() || endState != 0) return;
    ClientMessage request;
    BuildClientHeader(request);
    request.Append(W("GetVirtualSequenceState"));
    for (Sequence* v : virtualSequences) {
        std::string field = v->GetSequenceName();
        for (Sequence* member : v->GetListOfSequence()) field += ":" + member->GetSequenceName();
        request.Append(KVXUnicodeString(field));
    }
    ClientMessage answer;
    KVXUnicodeString error;
    int n = ExchangeWithServer(request, answer, serverAddress, serverPort, error, exchange::kVirtualSequenceState);
    if (n < 0) {
        BS::PutTrace("Error from client-server : ", error, 1);
    } else if (n == 0) {
        BS::PutTrace("Error from client-server : empty message", 1);
    } else if (answer[1] == "HardClose") {
        BS::PutTrace("Hard close requested by server (", serverName + "," + std::to_string(serverPort), ")...", 1);
        // Set before the trees are destroyed, so the loops above stop at their next test.
        endState = 1;
        DestroyCommandTrees();
    } else if (answer[1] == "SequenceState") {
        // Field 1 is the keyword, so field 2 belongs to sequence 1. With three sequences and n of
        // 3, the third keeps its state; surplus fields are ignored. A field with an error text
        // changes no state.
        for (int k = 2; k <= n && k - 1 <= virtualSequences.Size(); ++k) {
            const KVXUnicodeString& f = answer[k];
            if (f.find("Error from server : ") != std::string::npos)
                BS::PutTrace(f, 1);
            else if (f == "1")
                virtualSequences[k - 1]->SetSequenceState(TERMINATED);
            else if (f == "0")
                virtualSequences[k - 1]->SetSequenceState(NONE);
            else
                BS::PutTrace("Error from client-server : bad virtual sequence state", 1);
        }
    } else if (answer[1] == "BadId") {
        BS::PutTrace("Error from client-server : bad id", 1);
    } else {
        BS::PutTrace("Error from client-server : message not recognized", 1);
    }
}

// A failure is traced and the command is reset all the same, so one stubborn tree doesn't keep the
// others from their turn.
void AgentContext::DestroyCommandTrees() {
    for (Command* c : *activatedCommands) {
        if (c->DestroyCommandTree(0) != 0) BS::PutTrace("Error in DestroyCommandTree (", c->GetCommandName(), ")", 1);
        c->ResetCommandBeforeDestruction();
    }
}
