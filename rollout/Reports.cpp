// Command reports ("InfoCom"), the resending of saved messages, and the
// operator requests that change command states.
#include <cerrno>
#include <unistd.h>

#include "AgentContext.h"

namespace {

using BS = BaseString;

// Shorthand for turning a literal into the string type that messages, dates and replies are built
// from.
KVXUnicodeString W(const char* text) { return KVXUnicodeString(text); }

// Most bytes of a log file that travel inside one LogCom message. A longer file is sent cut, and
// SendSavedMessages then leaves it on disk.
constexpr std::int64_t kMaxTextLog = 5120000;

// Turns a stored date into display text by way of seconds, and gives "ErrorDate" when either
// conversion fails. It serves the traces only; the reports themselves carry the date unformatted.
KVXUnicodeString formatted(const KVXUnicodeString& date, int utc) {
    std::int64_t seconds = 0;
    KVXUnicodeString out;
    if (BS::CreateTimeInSec(date, seconds) != 0 || BS::CreateFormatedDate(out, seconds, utc) != 0)
        return W("ErrorDate");
    return out;
}

}  // namespace

// Makes up to 301 attempts with a scaled 100 ms pause after each busy one, so about 30 seconds
// when the scale is one to one. The caller is blocked for that time and isn't told whether the
// file went.
void AgentContext::DeleteSentLogFile(const KVXUnicodeString& file) {
    // A file still in use by another process cannot go at once; wait for it
    // a little. Any other failure ends the attempts.
    for (int attempt = 0; attempt <= 300; ++attempt) {
        if (::unlink(file.c_str()) == 0) return;
        if (errno != EBUSY && errno != ETXTBSY) return;
        // Split into whole seconds and a remainder because nanosleep refuses a nanosecond part of
        // a billion or more: 100 ms gives 0 s and 100000000 ns, 1500 ms gives 1 s and 500000000
        // ns.
        std::int64_t ms = BS::ScaledMilliseconds(100);
        struct timespec ts {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
        ::nanosleep(&ts, nullptr);
    }
}

// Reports one state change to the server, or saves it for SendSavedMessages to replay. `pending`
// works both ways: on entry, non-zero means older messages are still waiting; on return it holds
// the number now saved. Callers therefore run SendSavedMessages first and hand its result in.
void AgentContext::SendInfoCom(Command* command, int& pending, int state, int returnCode) {
    // Once endState is set, the report is neither sent nor saved; only the count is refreshed.
    if (!command || endState != 0) {
        pending = savedMessages.Size();
        return;
    }
    const int utc = DateUtcFlag();
    KVXListValKVXUnicodeString dates;
    command->GetExportedAndExecutedDates(dates);
    // Positions count from 1, and below 3 is read as the begin date and 4 as the end date. A list
    // too short for the position gives "NoDate" instead of an access past its end.
    auto date_at = [&](int i) { return dates.Size() >= i ? dates[i] : W("NoDate"); };
    KVXUnicodeString now;
    if (BS::CreateDate(now, BS::GetTimeInSec(), utc) != 0) now = W("ErrorDate");
    const KVXUnicodeString& name = command->GetCommandName();

    ClientMessage report;
    BuildClientHeader(report);
    report.Append(W("InfoCom"));
    report.Append(name);
    switch (state) {
    case TERMINATED:
        report.Append(W("TERMINATED"));
        // Only this state carries a return code, placed between the state word and the date, so a
        // TERMINATED report is one field longer than the others.
        report.Append(KVXUnicodeString::FromInteger(returnCode));
        report.Append(date_at(4));
        BS::PutTrace(name + " end at " + formatted(date_at(4), utc) + " : ", returnCode, 1);
        break;
    case ACTIVATED:
        report.Append(W("ACTIVATED"));
        report.Append(date_at(3));
        BS::PutTrace(name, " begin at ", formatted(date_at(3), utc), 1);
        break;
    case NONE:
        report.Append(W("NONE"));
        // A reset has no date among those read above, so the report takes the current time, as
        // does the default case below.
        report.Append(now);
        BS::PutTrace(name, " reset at ", formatted(now, utc), 1);
        break;
    default:
        // Any state without a case of its own is reported under this word too.
        report.Append(W("DESACTIVATED"));
        report.Append(now);
        BS::PutTrace(name, " desactivated at ", formatted(now, utc), 1);
        break;
    }

    if (pending != 0) {
        // Sending now would let this report overtake older ones and the server would see state
        // changes out of order, so it joins the end of the queue without a connection being tried.
        savedMessages.Append(JoinClientMessage(report));
        BS::PutTrace("Message saved...(Error from client : list of saved message(s) is not empty)", 1);
    } else {
        ClientMessage answer;
        KVXUnicodeString error;
        int n = ExchangeWithServer(report, answer, serverAddress, serverPort, error, exchange::kInfoCom);
        if (n == 0) {
            // An empty answer doesn't confirm the report, so it is kept for replay. The `n > 0`
            // tests below likewise make sure there is a first field before answer[1] is read.
            savedMessages.Append(JoinClientMessage(report));
            BS::PutTrace("Message saved...(Error from client-server : empty message)", 1);
        } else if (n > 0 && answer[1] == "HardClose") {
            savedMessages.Append(JoinClientMessage(report));
            // From here on SendInfoCom and SendSavedMessages return at once, so the report just
            // saved stays in the list and is not replayed by them.
            endState = 1;
            BS::PutTrace("Message saved...(Hard close requested by server (",
                         serverName + "," + std::to_string(serverPort), ")...)", 1);
            DestroyCommandTrees();
            trace_end_of_client();
        } else if (n > 0 && answer[1] == "BadId") {
            savedMessages.Append(JoinClientMessage(report));
            BS::PutTrace("Message saved...(Error from client-server : bad id)", 1);
        } else if (n > 0 && answer[1] != "Ok") {
            savedMessages.Append(JoinClientMessage(report));
            BS::PutTrace("Message saved...(Error from client-server : message not recognized)", 1);
        }
    }
    pending = savedMessages.Size();
}

// Replays the queue from the oldest message and stops at the first failure that may pass, so order
// is kept. Returns how many messages remain, 0 meaning that a new report may go straight out. It
// blocks for each exchange and for a second between messages.
int AgentContext::SendSavedMessages() {
    if (savedMessages.IsEmpty() || endState != 0) return savedMessages.Size();
    int done = 0;  // messages from the oldest that went out (or were dropped)
    const int total = savedMessages.Size();
    for (int i = 1; i <= total; ++i) {
        // The edits below change only this split copy. A message that stays queued is replayed
        // from its saved text, with its file checked again.
        ClientMessage fields = SplitClientMessage(savedMessages[i]);
        int mode = 0;  // 0 plain, 1 log as text, 2 log as bytes
        bool complete = true;
        KVXUnicodeString file;
        // Puts "NoFile" in place of a path that can't be used, so the message still goes out and
        // later tests on fields[6] know there is no content.
        auto check_file = [&]() {
            KVXUnicodeString error;
            if (BS::CheckFile(fields[6], error, 0) != 0) {
                BS::PutTrace("Error unable to check file...(", fields[6], ") : " + error, 1);
                fields[6] = W("NoFile");
                return false;
            }
            if (BS::GetSizeOfFileOrDirectory(fields[6], error) < 0) {
                BS::PutTrace("Error unable to get file stat...(", fields[6], ")", 1);
                fields[6] = W("NoFile");
                return false;
            }
            return true;
        };
        if (fields.Size() == 6 && fields[4] == "LogComFull" && fields[6] != "NoFile") {
            if (serverMode < 1) {
                // The full transfer is used only while serverMode is at least 1. Otherwise the
                // message becomes a LogCom and falls into the next block, which puts the text into
                // the message itself.
                fields[4] = W("LogCom");
            } else {
                mode = 2;
                // The path is kept apart because check_file may overwrite fields[6], while
                // streaming and deletion still need it.
                file = fields[6];
                check_file();
            }
        }
        if (fields.Size() == 6 && fields[4] == "LogCom" && fields[6] != "NoFile") {
            mode = 1;
            file = fields[6];
            if (check_file()) {
                KVXUnicodeString error;
                std::int64_t size = BS::GetSizeOfFileOrDirectory(fields[6], error);
                std::int64_t count = size;
                if (size > kMaxTextLog) {
                    // A file of 6000000 bytes is sent as 5120000. Clearing `complete` stops the Ok
                    // branch from deleting a log the server has only in part.
                    count = kMaxTextLog;
                    complete = false;
                    BS::PutTrace("Error maximum size of log file reached (5M)", 1);
                }
                KVXUnicodeString content;
                if (BS::ConvertBinaryFileToString(fields[6], content, count) != 0) {
                    BS::PutTrace("Error unable to open file...(", fields[6], ")", 1);
                    fields[6] = W("NoFile");
                } else {
                    // The content becomes field 7, after the path in field 6.
                    fields.Append(content);
                }
            }
        }

        BaseSocket connection;
        ClientMessage answer;
        KVXUnicodeString error;
        // The connection stays open after the answer because a byte log is streamed over it; each
        // branch that got an answer closes or aborts it.
        int n = AskServer(connection, fields, answer, serverAddress, serverPort, error, exchange::kSavedMessageReplay);
        bool stop = false;
        if (n < 0) {
            BS::PutTrace("Error from client-server : ", error, 1);
            stop = true;
        } else if (n == 0) {
            connection.CloseBaseSocket();
            BS::PutTrace("Error from client-server : empty message", 1);
            stop = true;
        } else if (answer[1] == "HardClose") {
            connection.CloseBaseSocket();
            BS::PutTrace("Hard close requested by server (", serverName + "," + std::to_string(serverPort), ")...", 1);
            endState = 1;
            DestroyCommandTrees();
            BS::PutTrace("End of client...", 1);
            // Nothing will be replayed after endState is set, so this message and those behind it
            // are written to the trace.
            for (int k = i; k <= total; ++k) BS::PutTrace(savedMessages[k], 1);
            stop = true;
        } else if (answer[1] == "BadId") {
            connection.CloseBaseSocket();
            BS::PutTrace("Error from client-server : bad id", 1);
            stop = true;
        } else if (mode == 2 && answer[1] == "ReadOk") {
            KVXUnicodeString writeError;
            int rc = stream_file(connection, file, writeError);
            if (rc == 0) {
                connection.CloseBaseSocket();
                DeleteSentLogFile(file);
            } else {
                connection.AbortBaseSocket();
                // Code 2 keeps the message and ends the round. Any other non-zero code lets the
                // loop go on: the message leaves the queue, but its file stays on disk.
                if (rc == 2) {
                    BS::PutTrace("Error from client-server : ", writeError, 1);
                    stop = true;
                }
            }
        } else if (answer[1] == "Ok") {
            connection.CloseBaseSocket();
            // The file goes only when its whole text was in the accepted message; a cut or
            // unreadable one is left alone.
            if (mode == 1 && complete && fields[6] != "NoFile") DeleteSentLogFile(file);
        } else if (mode != 0 && answer[1] == "NotOk") {
            // A refused log isn't tried again. `stop` stays false, so the message is dropped and
            // can't hold up those behind it; the file is not deleted. The next branch does the
            // same.
            connection.CloseBaseSocket();
            BS::PutTrace("Error from client-server : transfering log file", 1);
        } else if (mode != 0 && answer[1] == "Error from server : command not defined") {
            connection.CloseBaseSocket();
            BS::PutTrace("Error from client-server : command not defined", 1);
        } else {
            connection.CloseBaseSocket();
            BS::PutTrace("Error from client-server : message not recognized", 1);
            if (mode == 2) {
                // With serverMode below 1, the next round sends this same message as a plain
                // LogCom instead of repeating a request the server didn't recognize.
                serverMode = -1;
                BS::PutTrace("Set server mode to (Unknown) due to previous error", 1);
            }
            stop = true;
        }
        if (stop) break;
        done = i;
        if (i < total) SleepSeconds(1);
    }
    // Removal waits until the loop is over so that its positions stay valid. If message 3 of 5
    // fails, `done` is 2 and the front is removed twice, leaving 3 to 5.
    for (int k = 0; k < done; ++k) savedMessages.RemovePosition(1);
    if (endState == 0) {
        if (savedMessages.IsEmpty())
            BS::PutTrace("Sending saved messages...(Sended)", 1);
        else
            BS::PutTrace("Sending saved messages...(Failed)", 1);
    }
    return savedMessages.Size();
}

// Applies a state an operator asks for, then reports it to the server. Field 3 names the command,
// field 4 the state, and field 5 the return code for TERMINATED. `restricted` narrows which
// transitions are accepted.
void AgentContext::HandleInfoCom(BaseSocket& connection, const ClientMessage& fields, int restricted) {
    if (!sequence) {
        SendReply(connection, W("No RolloutSequence"));
        return;
    }
    const KVXUnicodeString& name = fields[3];
    const KVXUnicodeString& word = fields[4];
    const int n = fields.Size();
    Command* c = sequence->ExistAttachedCommandInAllSequence(name);
    if (!c) {
        std::string text = "Error from client : command (" + name + ") not exist";
        BS::PutTrace(text, 1);
        SendReply(connection, KVXUnicodeString(text));
        return;
    }
    if (restricted) {
        // A restricted request may only move NONE to DESACTIVATED, or DESACTIVATED and TERMINATED
        // back to NONE. Asking for ACTIVATED or TERMINATED is refused whatever the current state.
        const int state = c->GetCommandState();
        const bool allowed = (word == "DESACTIVATED" && n == 4 && state == NONE) ||
                             (word == "NONE" && n == 4 && (state == DESACTIVATED || state == TERMINATED));
        if (!allowed) {
            std::string text = "Error from client : transition to (" + word + ") for command (" + name +
                               ") not available";
            BS::PutTrace(text, 1);
            SendReply(connection, KVXUnicodeString(text));
            return;
        }
    }
    int newState = 0, code = 0;
    if ((word == "DESACTIVATED" || word == "NONE") && n == 4) {
        newState = word == "NONE" ? NONE : DESACTIVATED;
        reset_command(c, newState);
        c->ResetCommandCurrentRetryNumber();
    } else if (word == "ACTIVATED" && n == 4) {
        newState = ACTIVATED;
        c->SetCommandState(ACTIVATED);
        // The end date of an earlier run is cleared, so the command doesn't show an end that
        // precedes its new begin.
        c->SetEndExecutedDate(W("NoDate"));
        c->SetBeginExecutedDate(DateOfNow());
    } else if (word == "TERMINATED" && n == 5) {
        newState = TERMINATED;
        // Text that isn't a number counts as return code 0; the request is not refused.
        if (!fields[5].ConvertToInteger(code)) code = 0;
        c->SetCommandState(TERMINATED);
        c->SetCommandReturnCode(code);
        c->SetEndExecutedDate(DateOfNow());
    } else {
        BS::PutTrace("Error from client : bad format", 1);
        SendReply(connection, W("Error from client : bad format"));
        return;
    }
    BS::PutTrace("Message InfoCom (" + word + ")", " received for command (" + name + ")", 1);
    // Older messages go first. If some remain, `pending` is non-zero and SendInfoCom queues this
    // report behind them.
    int pending = SendSavedMessages();
    SendInfoCom(c, pending, newState, code);
    RefreshSequence();
    // Ok confirms the local change only; the report may still be waiting in the saved messages.
    SendReply(connection, W("Ok"));
}

// Releases a terminated command that blocks: "UnBlockCommand" gives it a new return code from
// field 4, and any other request resets it to NONE so that it can run again.
void AgentContext::HandleUnBlockCommand(BaseSocket& connection, const ClientMessage& fields) {
    if (!sequence) {
        SendReply(connection, W("No RolloutSequence"));
        return;
    }
    const KVXUnicodeString& request = fields[2];
    const KVXUnicodeString& name = fields[3];
    Command* c = sequence->ExistAttachedCommandInAllSequence(name);
    if (!c) {
        SendReply(connection, W("Error from client : command not exist"));
        return;
    }
    if (c->GetCommandState() != TERMINATED || !c->IsCommandBlockingOrBlockingAbort()) {
        SendReply(connection, W("Error from client : command not blocking"));
        return;
    }
    if (request == "UnBlockCommand") {
        int code = 0;
        if (!fields[4].ConvertToInteger(code)) code = 0;
        c->SetCommandReturnCode(code);
        int pending = SendSavedMessages();
        SendInfoCom(c, pending, TERMINATED, code);
        BS::PutTrace(name + " : ", code, " (unblocked)", 1);
        // Blocking is asked again now that the new return code is in place, so the reply tells
        // whether that code really released the command.
        SendReply(connection, W(c->IsCommandBlockingOrBlockingAbort() ? "Command not unblocked" : "Command unblocked"));
    } else {
        reset_command(c, NONE);
        // The retry count restarts along with the state, as in HandleInfoCom; otherwise the new
        // run would begin with the retries already used.
        c->ResetCommandCurrentRetryNumber();
        int pending = SendSavedMessages();
        SendInfoCom(c, pending, NONE, 0);
        BS::PutTrace(name, " (unblocked with retry)", 1);
        SendReply(connection, W("Command unblocked with retry"));
    }
    RefreshSequence();
}
