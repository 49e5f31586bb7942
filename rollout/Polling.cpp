// The rollout client's polling loop ("GetVersion", "WhatToDo") with its life
// and idle timers, and the host and command data that commands and operators
// ask the client for.
#include "AgentContext.h"

namespace {

using BS = BaseString;

KVXUnicodeString W(const char* text) { return KVXUnicodeString(text); }

// A running timer whose start lies this far after now saw the clock go back.
constexpr std::int64_t kClockBackLimit = 7200;

// The limit is not stored but passed to each call, so callers must give the same one to
// start_if_idle and expired. stop leaves start as it is; the next start overwrites it.
struct Timer {
    bool running = false;
    std::int64_t start = 0;
    void stop() { running = false; }
    // A limit of 0 switches the timer off. A timer that already runs keeps its start, so repeated
    // calls do not push the deadline back.
    void start_if_idle(int limit) {
        if (!running && limit != 0) {
            running = true;
            start = BS::GetTimeInSec();
        }
    }
    // True once `limit` seconds have passed; a start in the future (the
    // clock was set back) restarts the timer instead.
    bool expired(int limit, std::int64_t now) {
        // With start 10000 and now 2000, 10000 is above 9200, so the timer restarts at 2000. With
        // now 5000 the step is within the limit: start stays, and a limit of 60 expires when the
        // clock reaches 10060.
        if (start > now + kClockBackLimit) {
            start = now;
            return false;
        }
        return start + limit <= now;
    }
};

// Lists count from 1. The size test comes first, so an empty list is not indexed, and a word
// followed by further elements does not match.
bool single(const ClientMessage& m, const char* word) { return m.Size() == 1 && m[1] == word; }

}  // namespace

// Each pass makes at most one poll, then resends saved messages, checks the timers and serves
// local requests. The life timer runs while exchanges with the server fail, the idle timer while
// the server keeps answering "Wait". The loop ends once endState is not 0, which the methods
// called from it may also set.
void AgentContext::AskWhatToDo() {
    int period = 1;
    Timer life, idle;
    while (endState == 0) {
        // While messages are waiting there is no poll, so the server gets earlier results before
        // it is asked for new work. A paused client skips the poll too, but still resends and
        // checks its timers.
        if (paused == 0 && savedMessages.IsEmpty()) {
            // A pass that asks for the version does not ask for work; "WhatToDo" follows in a
            // later pass, once serverMode is no longer -1.
            const bool askVersion = serverMode == -1;
            ClientMessage request;
            BuildClientHeader(request);
            request.Append(W(askVersion ? "GetVersion" : "WhatToDo"));
            BaseSocket connection;
            ClientMessage answer;
            KVXUnicodeString error;
            bool failed = false;
            int n = AskServer(connection, request, answer, serverAddress, serverPort, error, exchange::kPoll);
            if (n < 0) {
                BS::PutTrace("Error from client-server : ", error, 1);
                period = 30;
                failed = true;
            } else if (n == 0) {
                connection.CloseBaseSocket();
                BS::PutTrace("Error from client-server : empty message", 1);
                period = 10;
                failed = true;
            } else if (askVersion) {
                connection.CloseBaseSocket();
                // An answer to "GetVersion" shows that the server is reachable, so both timers
                // stop even if the version matches no known one.
                life.stop();
                idle.stop();
                serverMode = 0;
                period = 1;
                // The first prefix that fits wins and its index, from 1, becomes the mode; 0 means
                // no match. If one known version is a prefix of another, the longer one must stand
                // earlier in the list or it is never chosen.
                for (int i = 1; i <= knownServerVersions.Size(); ++i) {
                    if (answer[1].starts_with(knownServerVersions[i])) {
                        serverMode = i;
                        break;
                    }
                }
                if (serverMode > 0)
                    BS::PutTrace("Server mode set to (", answer[1], ")", 1);
                else
                    BS::PutTrace("Server mode set to (Older or Unknown)", 1);
            } else {
                const KVXUnicodeString& word = answer[1];
                const std::string server = serverName + "," + std::to_string(serverPort);
                if (word == "Wait") {
                    connection.CloseBaseSocket();
                    life.stop();
                    period = 5;
                    // Only the first "Wait" of a row starts the timer; later ones leave its start
                    // alone, so it measures the whole time without work.
                    idle.start_if_idle(waitTimeout);
                } else if (word.starts_with("RelSeq")) {
                    // The connection is handed over still open, unlike in the other branches,
                    // together with the answer that describes the work.
                    RunSequence(answer, connection);
                    life.stop();
                    idle.stop();
                    period = 1;
                } else if (word == "HardClose") {
                    connection.CloseBaseSocket();
                    BS::PutTrace("Hard close requested by server (", server, ")...", 1);
                    // Unlike "TypeClose", this ends the client without a call to
                    // send_client_log_by_mode.
                    endState = 1;
                    DestroyCommandTrees();
                    trace_end_of_client();
                } else if (word == "BadId") {
                    connection.CloseBaseSocket();
                    BS::PutTrace("Error from client-server : bad id", 1);
                    period = 60;
                    failed = true;
                } else if (word == "TypeClose") {
                    connection.CloseBaseSocket();
                    BS::PutTrace("Type close requested by server (", server, ")...", 1);
                    DestroyCommandTrees();
                    trace_end_of_client();
                    // The closing trace lines are written before this call. Its result is added to
                    // 1, so the end state also carries how the log transfer went.
                    endState = 1 + send_client_log_by_mode();
                } else {
                    connection.CloseBaseSocket();
                    BS::PutTrace("Error from client-server : message not recognized", 1);
                    period = 60;
                    failed = true;
                }
            }
            // A failure breaks the row of "Wait" answers, so idle time starts afresh later. The
            // life timer keeps the time of the first failure in a row.
            if (failed) {
                idle.stop();
                life.start_if_idle(lifeTimeout);
            }
        }

        if (!savedMessages.IsEmpty()) {
            // This also takes up messages that were saved earlier in the same pass. A positive
            // result is treated like a failed exchange and starts the life timer; otherwise the
            // timer stops. Either way the period set by the poll is replaced.
            if (SendSavedMessages() > 0) {
                period = 20;
                life.start_if_idle(lifeTimeout);
            } else {
                life.stop();
                period = 5;
            }
        }

        // One clock reading serves both timers. With a lifeTimeout of 3600 and a first failure at
        // 1000, the client ends in the first pass that reads 4600 or more. Timers are looked at
        // once per pass, so the end can come later than the limit.
        if ((lifeTimeout != 0 || waitTimeout != 0) && endState == 0) {
            std::int64_t now = BS::GetTimeInSec();
            if (life.running && lifeTimeout != 0 && life.expired(lifeTimeout, now)) {
                endState = 1;
                BS::PutTrace("Life of client has expired (", lifeTimeout, " sec)", 1);
                trace_end_of_client();
            }
            // endState is tested again so that a client whose life has just expired does not go
            // through the idle ending as well.
            if (endState == 0 && idle.running && waitTimeout != 0 && idle.expired(waitTimeout, now)) {
                BS::PutTrace("Nothing to do since (", waitTimeout, " sec)", 1);
                BS::PutTrace("End of client...", 1);
                endState = 1 + send_client_log_by_mode();
            }
        }

        // The loop has no wait of its own; the period chosen above takes effect only through this
        // call.
        ServeClientSocket(period);
    }
}

// Passes a local request on to the server, checks the answer against the ones allowed for that
// request, and replies on connection, which belongs to the asker and not to the server. Each path
// sends the asker one reply, also when the exchange fails.
void AgentContext::data_exchange(BaseSocket& connection, const char* word, const ClientMessage& arguments) {
    const std::string request = word;
    ClientMessage message;
    BuildClientHeader(message);
    message.Append(KVXUnicodeString(request));
    // For "PutCommandData" only the first two arguments go out and further ones are dropped. The
    // second loop test covers a request that came with fewer.
    const int count = request == "PutCommandData" ? 2 : arguments.Size();
    for (int i = 1; i <= count && i <= arguments.Size(); ++i) message.Append(arguments[i]);

    ClientMessage answer;
    KVXUnicodeString error;
    int n = ExchangeWithServer(message, answer, serverAddress, serverPort, error, exchange::kDataRequest);
    auto both = [&](const std::string& text) {
        BS::PutTrace(text, 1);
        SendReply(connection, KVXUnicodeString(text));
    };
    if (n < 0) {
        both("Error from client-server : " + error);
        return;
    }
    if (n == 0) {
        both("Error from client-server : empty message");
        return;
    }
    if (single(answer, "HardClose")) {
        BS::PutTrace("Hard close requested by server (", serverName + "," + std::to_string(serverPort), ")...", 1);
        // Ends the polling loop at its next test. The asker gets its reply before the command
        // trees are destroyed.
        endState = 1;
        SendReply(connection, W("Error from client-server : hard close requested by server"));
        DestroyCommandTrees();
        return;
    }
    // One-word answers allowed for each request. They are compared whole, so the wording must
    // match the server's exactly; the STATIC text for hosts, for instance, differs from the one
    // for commands.
    static const char* const hostGet[] = {"NoResult", "Error from server : bad host name or type"};
    static const char* const hostPut[] = {"Data stored", "Error from server : bad host name or type",
                                          "Error from server : bad data format",
                                          "Error from server : a data is defined STATIC"};
    static const char* const commandPut[] = {"Data stored", "Error from server : bad command name",
                                             "Error from server : bad data format",
                                             "Error from server : data is defined STATIC"};
    static const char* const commandGet[] = {"NoResult", "Error from server : bad mode", "Error from server : bad key",
                                             "Error from server : bad command name"};
    // Taking the table by reference keeps its array type, so the loop knows the length of each
    // table, two entries or four.
    auto one_of = [&](auto& table) {
        for (const char* t : table)
            if (single(answer, t)) return true;
        return false;
    };
    const bool isGet = request == "GetRolloutHostData" || request == "GetCommandData";
    bool valid = false;
    // "Result" is tested on the first element alone because the values follow it. The table
    // answers must be the only element.
    if (request == "GetRolloutHostData")
        valid = one_of(hostGet) || answer[1] == "Result";
    else if (request == "PutRolloutHostData")
        valid = one_of(hostPut);
    else if (request == "PutCommandData")
        valid = one_of(commandPut);
    else if (request == "GetCommandData")
        valid = one_of(commandGet) || answer[1] == "Result";
    if (valid) {
        // The server has stored the value, so the running sequence gets it too; otherwise
        // HandleGetHostData and HandleGetCommandData, which look there first, would go on giving
        // the old one. A failure here is only traced, and the asker still receives the server's
        // answer.
        if (single(answer, "Data stored") && sequence) {
            if (request == "PutRolloutHostData") {
                KVXListVal<RolloutHost*> hosts;
                // Arguments 1 and 2 select the host and 3 is the data. With any result other than
                // 1 the local hosts are left unchanged.
                if (arguments.Size() >= 3 && sequence->ExistRolloutHost(hosts, arguments[1], arguments[2]) == 1) {
                    int rc = hosts[1]->PutRolloutHostDataString(arguments[3], 1);
                    if (rc == 1) BS::PutTrace("Error from client : bad data format", 1);
                    if (rc == 2) BS::PutTrace("Error from client : data is defined STATIC", 1);
                }
            } else {
                // Only the two put requests can have "Data stored" as a valid answer, so this
                // branch is "PutCommandData".
                Command* command = arguments.Size() >= 2 ? sequence->ExistAttachedCommandInAllSequence(arguments[1])
                                                         : nullptr;
                if (!command) {
                    BS::PutTrace("Error from client : bad command name", 1);
                } else {
                    int rc = command->PutCommandDataString(arguments[2]);
                    if (rc == 1) BS::PutTrace("Error from client : bad data format", 1);
                    if (rc == 2) BS::PutTrace("Error from client : data is defined STATIC", 1);
                }
            }
        }
        // Answers to the get requests go back as a list, those to the put requests joined into one
        // string.
        if (isGet)
            SendReplyList(connection, answer);
        else
            SendReply(connection, JoinClientMessage(answer));
        return;
    }
    if (single(answer, "BadId"))
        both("Error from client-server : bad id");
    else
        both("Error from client-server : message not recognized");
}

void AgentContext::RequestHostData(BaseSocket& connection, const ClientMessage& arguments) {
    data_exchange(connection, "GetRolloutHostData", arguments);
}
void AgentContext::StoreHostData(BaseSocket& connection, const ClientMessage& arguments) {
    data_exchange(connection, "PutRolloutHostData", arguments);
}
void AgentContext::StoreCommandData(BaseSocket& connection, const ClientMessage& arguments) {
    data_exchange(connection, "PutCommandData", arguments);
}
void AgentContext::RequestCommandData(BaseSocket& connection, const ClientMessage& arguments) {
    data_exchange(connection, "GetCommandData", arguments);
}

// Answers from the running sequence when the lookup returns 1 for the host name and type. Other
// cases go to the server: no sequence, too few arguments, "NoHost", "NoType" or any other lookup
// result.
void AgentContext::HandleGetHostData(BaseSocket& connection, const ClientMessage& arguments) {
    if (sequence && arguments.Size() >= 2 && arguments[1] != "NoHost" && arguments[2] != "NoType") {
        KVXListVal<RolloutHost*> hosts;
        if (sequence->ExistRolloutHost(hosts, arguments[1], arguments[2]) == 1) {
            ClientMessage texts;
            hosts[1]->GetRolloutHostDataListOfString(texts);
            // A host that is found but has no data is answered here; the server is not asked.
            if (texts.IsEmpty()) {
                SendReply(connection, W("NoResult"));
            } else {
                ClientMessage reply{W("Result")};
                reply.Append(texts);
                SendReplyList(connection, reply);
            }
            return;
        }
    }
    // Waiting messages go first, so the question does not overtake updates the server has yet to
    // receive.
    SendSavedMessages();
    RequestHostData(connection, arguments);
}

// Arguments are the command name, the key, the mode and an optional source. Without a source the
// search starts from the command; with one, the source is tried as a command and then as a
// sequence. What cannot be settled in the running sequence goes to the server.
void AgentContext::HandleGetCommandData(BaseSocket& connection, const ClientMessage& arguments) {
    auto ask_server = [&]() {
        SendSavedMessages();
        RequestCommandData(connection, arguments);
    };
    if (!sequence || arguments.Size() < 3) {
        ask_server();
        return;
    }
    const KVXUnicodeString& name = arguments[1];
    const KVXUnicodeString& key = arguments[2];
    const KVXUnicodeString& mode = arguments[3];
    auto result = [&](const KVXUnicodeString& value) { SendReplyList(connection, ClientMessage{W("Result"), value}); };
    if (arguments.Size() == 3) {
        // Without a source these two modes go straight to the server, before the command name is
        // even looked up.
        if (mode == "duplicate" || mode == "noduplicate") {
            ask_server();
            return;
        }
        if (mode != "first") {
            SendReply(connection, W("Error from client : bad mode"));
            return;
        }
        Command* command = sequence->ExistAttachedCommandInAllSequence(name);
        if (!command) {
            SendReply(connection, W("Error from client : bad command name"));
            return;
        }
        // Done on the top sequence before each of the two searches in this method, also when the
        // search itself runs on a sequence below it.
        sequence->ResetAllGetCommandDataFlag();
        ClientMessage values;
        // Finding nothing here is not final: the server is asked next. With a named source, an
        // empty result is answered with "NoResult" instead.
        if (sequence->GetCommandDataStringFromSource(values, command, key) > 0 && !values.IsEmpty()) {
            result(values[1]);
            return;
        }
        ask_server();
        return;
    }
    const KVXUnicodeString& source = arguments[4];
    // A command takes precedence over a sequence of the same name. It gives one value or none, so
    // the mode is not looked at.
    if (Command* command = sequence->ExistAttachedCommandInAllSequence(source)) {
        KVXUnicodeString value;
        if (command->GetCommandDataString(value, key) == 0)
            result(value);
        else
            SendReply(connection, W("NoResult"));
        return;
    }
    Sequence* s = sequence->ExistAttachedSequence(source);
    // A virtual sequence is not searched here; like an unknown source, it leaves the question to
    // the server.
    if (s && !s->GetVirtualSequenceFlag()) {
        sequence->ResetAllGetCommandDataFlag();
        ClientMessage values;
        int count = s->GetSequenceDataString(0, values, key);
        if (count < 0) return;
        if (count == 0) {
            SendReply(connection, W("NoResult"));
        } else if (count == 1) {
            // The mode matters only from two values on. With two, "first" returns values[1],
            // "duplicate" returns both, and "noduplicate" gives "NoResult" because the value is
            // not unique.
            result(values[1]);
        } else if (mode == "first") {
            result(values[1]);
        } else if (mode == "duplicate") {
            ClientMessage reply{W("Result")};
            reply.Append(values);
            SendReplyList(connection, reply);
        } else if (mode == "noduplicate") {
            SendReply(connection, W("NoResult"));
        } else {
            SendReply(connection, W("Error from client : bad mode"));
        }
        return;
    }
    ask_server();
}

// Answered from the client's own fields without asking the server; they are the same name and port
// that the trace lines show.
void AgentContext::ReplyServerAddress(BaseSocket& connection) {
    SendReplyList(connection, ClientMessage{W("Result"), KVXUnicodeString("ROLLOUT_SERVER_HOSTNAME=" + serverName),
                                            KVXUnicodeString("ROLLOUT_SERVER_HOSTPORT=" + std::to_string(serverPort))});
}
