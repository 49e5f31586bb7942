// The rollout client's own port: one request per connection from the
// server (or a newer client relaying it), from the attach thread and the
// client's commands ("Internal"), and from operators ("Control", "Debug").
#include <arpa/inet.h>
#include <nettle/memops.h>
#include <unistd.h>

#include "AgentContext.h"

namespace {

using BS = BaseString;

KVXUnicodeString W(const char* text) { return KVXUnicodeString(text); }

constexpr const char* kNotAuthorized = "Error from client : message not authorized";
constexpr const char* kNotRecognized = "Error from client : message not recognized";

// Compares two secrets without a time that depends on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Two empty secrets are equal here, so a caller for whom an empty one must not count tests for
    // that itself, as debug_pair does.
    if (a.empty()) return true;
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

// A login without its domain part (everything up to the last backslash).
KVXUnicodeString without_domain(const KVXUnicodeString& login) {
    size_t slash = login.rfind('\\');
    return slash == std::string::npos ? login : KVXUnicodeString(login.substr(slash + 1));
}

// Copies from position `first` (counted from 1) to the end: of "Internal", id, "PutCommandData",
// a, b, position 4 gives a, b. A position past the end gives an empty list.
ClientMessage from_position(const ClientMessage& m, int first) {
    ClientMessage out;
    for (int i = first; i <= m.Size(); ++i) out.Append(m[i]);
    return out;
}

// "Web1.lan" gives "web1". A name without a dot is returned unchanged, capitals included.
KVXUnicodeString short_name(const KVXUnicodeString& name) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return name;
    return KVXUnicodeString(name.substr(0, dot)).ToLower();
}

}  // namespace

bool IsLocalPeerAddress(const KVXUnicodeString& peerAddress, const KVXUnicodeString& ownAddress) {
    in_addr a{};
    if (::inet_pton(AF_INET, peerAddress.c_str(), &a) != 1) return false;
    if ((ntohl(a.s_addr) >> 24) == 127) return true;
    in_addr own{};
    // Both sides are in network order, so they compare directly. An empty or unreadable own
    // address matches nothing.
    return !ownAddress.empty() && ::inet_pton(AF_INET, ownAddress.c_str(), &own) == 1 && own.s_addr == a.s_addr;
}

bool IsLocalPeer(const KVXUnicodeString& peerAddress, std::optional<uid_t> peerUid, const KVXUnicodeString& ownAddress,
                 uid_t ownUid) {
    // Address and user must both fit. A peer whose user id is not known is treated as a stranger,
    // even on this host.
    return IsLocalPeerAddress(peerAddress, ownAddress) && peerUid && *peerUid == ownUid;
}

void AgentContext::ServeClientSocket(int acceptTimeout) {
    // Once endState is set, by close_down for one, no further request is taken.
    if (endState != 0 || !ownSocket) return;
    BaseSocket connection;
    KVXUnicodeString peerAddress, text;
    if (next_request(connection, peerAddress, text, acceptTimeout, "Error unable to read from socket") != 0) return;
    ServeRequestText(connection, peerAddress, text);
    // A request set aside by check_relayed_status has had its connection moved out of here, and
    // that one is closed after its own answer.
    connection.CloseBaseSocket();
}

void AgentContext::ServeRequestText(BaseSocket& connection, const KVXUnicodeString& peerAddress,
                                    const KVXUnicodeString& text) {
    serve_request(connection, peerAddress, text);
}

// The trace gets the peer, its user id when known and the full text; the peer itself learns only
// that it is not authorized, not which test failed.
void AgentContext::refuse_request(BaseSocket& connection, const KVXUnicodeString& text) {
    std::string peer = connection.GetPeerText();
    if (const std::optional<uid_t> uid = connection.GetPeerUid()) peer += ", user " + std::to_string(*uid);
    BS::PutTrace("Error from client : message not authorized : ", text, " (from " + peer + ")", 1);
    SendReply(connection, W(kNotAuthorized));
}

void AgentContext::serve_request(BaseSocket& connection, const KVXUnicodeString& peerAddress,
                                 const KVXUnicodeString& text) {
    ClientMessage fields = SplitClientMessage(text);
    const int n = fields.Size();
    // Who is asking: the server, a peer of the client's own user on this
    // host, or someone else, to whom no answer shows the client's id unless
    // the request named it already.
    const bool localAddress = IsLocalPeerAddress(peerAddress, ownAddress);
    // The user id is asked for only when the address is local. For a remote peer it stays empty,
    // which makes ownUser false.
    const std::optional<uid_t> peerUid = localAddress ? connection.GetPeerUid() : std::nullopt;
    const bool ownUser = IsLocalPeer(peerAddress, peerUid, ownAddress, ::geteuid());
    const bool fromServer = IsServerPeer(peerAddress, peerUid);
    // A peer that sent the right id learns nothing new from seeing it. "NoId" is excluded, because
    // it stands for having no id and would match a request that simply says so.
    const bool namedId = n >= 2 && clientId != "NoId" && (fields[1] == "Server" || fields[1] == "Internal") &&
                         fields[2] == clientId;
    // Resets the flag on every way out of this function, so that one request's setting cannot
    // carry over to replies sent outside it.
    struct HideGuard {
        bool& flag;
        ~HideGuard() { flag = false; }
    } guard{hideClientId_};
    // Must be set before the first SendReply below, including the one for an empty message.
    hideClientId_ = !(ownUser || fromServer || namedId);

    if (n == 0) {
        BS::PutTrace("Error from client : empty message", 1);
        SendReply(connection, W("Error from client : empty message"));
        return;
    }
    // The kind stands first in a message without credentials and second in one that carries them
    // before it; the dispatch below accepts both places.
    auto is_kind = [](const KVXUnicodeString& f) { return f == "Debug" || f == "Control"; };
    if (fields[1] == "Server" && n >= 2) {
        serve_server_request(connection, peerAddress, text, fields, fromServer, ownUser);
    } else if (fields[1] == "Internal" && n >= 3) {
        // The third field is certain to exist here, and serve_internal_request reads it without a
        // test of its own.
        serve_internal_request(connection, text, fields, ownUser);
    } else if ((n >= 3 && is_kind(fields[2])) || (n >= 2 && is_kind(fields[1]))) {
        serve_operator_request(connection, text, fields, ownUser);
    } else {
        BS::PutTrace("Error from client : message not recognized : ", text, 1);
        SendReply(connection, W(kNotRecognized));
    }
}

bool AgentContext::names_current_server(const KVXUnicodeString& address, const KVXUnicodeString& portText) const {
    int port = 0;
    // A port that is not a decimal number matches no server.
    if (!KVXConvertToDecimal(portText, port)) return false;
    const ServerPeer server = GetServerPeer();
    // The empty address is how check_relayed_status reports a failed lookup, so it must not match,
    // not even when the client has no server address yet.
    return !address.empty() && address == server.address && port == server.port;
}

void AgentContext::check_relayed_status(BaseSocket& connection, const KVXUnicodeString& text,
                                        const KVXUnicodeString& host, const KVXUnicodeString& portText) {
    // The lookup of a name may take as long as the resolver lets it: the
    // connection waits for it aside, the loop goes on.
    const std::uint64_t id = nextSlowCall_++;
    // Shared by the lookup and the completion. It is left empty when the host cannot be resolved,
    // which leads to a refusal.
    auto address = std::make_shared<KVXUnicodeString>();
    auto work = [address, host] {
        BaseSocket resolver;
        if (resolver.GetHostAddress(*address, host) != 0) address->clear();
    };
    // The answer once the lookup is over; a lookup that never ran (it waited
    // too long for a worker) is refused like one that found no address.
    auto answer = [this, id, text, portText](const KVXUnicodeString& found) {
        // The entry is the only claim on the connection: when it is gone, there is nobody left to
        // answer.
        const auto it = awaitingLookup_.find(id);
        if (it == awaitingLookup_.end()) return;
        // Ownership is taken out of the map before the erase, so the socket lives until the reply
        // is written and it is closed.
        const std::unique_ptr<BaseSocket> waiting = std::move(it->second);
        awaitingLookup_.erase(it);
        if (names_current_server(found, portText))
            SendReply(*waiting, W("Alive"));  // a relayed check of the server the client has
        else
            refuse_request(*waiting, text);
        waiting->CloseBaseSocket();
    };
    auto done = [answer, address] { answer(*address); };
    auto dropped = [answer](base::SlowCalls::Dropped) { answer(KVXUnicodeString()); };
    // On the heap the socket keeps its address when its pointer moves into the map, so the
    // reference `aside` stays valid for submit_slow_call.
    auto held = std::make_unique<BaseSocket>(std::move(connection));
    BaseSocket& aside = *held;
    // Entered before the submission, because the completion finds the connection by this id.
    awaitingLookup_.emplace(id, std::move(held));
    std::string refusal;
    if (!submit_slow_call(aside, std::move(work), std::move(done), std::move(dropped), "name lookups", refusal)) {
        // Its peer, or every peer, has its lookups in flight already:
        // refused at once.
        connection = std::move(aside);
        // Only after the connection has been moved back: this erase destroys the socket that
        // `aside` refers to.
        awaitingLookup_.erase(id);
        refuse_request(connection, text);
    }
}

void AgentContext::serve_server_request(BaseSocket& connection, const KVXUnicodeString& peerAddress,
                                        const KVXUnicodeString& text, const ClientMessage& fields, bool fromServer,
                                        bool ownUser) {
    // Server requests come from the server itself, or from a client on this
    // host relaying its check; only the server and the client's own user may
    // change what the client polls or runs.
    if (!fromServer && !IsLocalPeerAddress(peerAddress, ownAddress)) {
        refuse_request(connection, text);
        return;
    }
    // The id is tested before the request itself, so a client without an id answers "NoId" and a
    // wrong id gets "BadId" whatever was asked.
    if (clientId == "NoId") {
        SendReply(connection, W("NoId"));
        return;
    }
    if (fields[2] != clientId) {
        SendReply(connection, W("BadId"));
        return;
    }
    const bool mayChange = fromServer || ownUser;
    const int n = fields.Size();
    // With only "Server" and the id there is no third field. The empty text matches no request and
    // ends as not recognized.
    const KVXUnicodeString request = n >= 3 ? fields[3] : KVXUnicodeString();
    if (request == "GetStatus" && n == 3) {
        SendReply(connection, W("Alive"));
    } else if (request == "GetStatus" && n == 5) {
        // The same message has two meanings: from the server or the client's own user it moves the
        // client to the named server, while from another local user it only asks whether that
        // server is already the current one.
        if (mayChange)
            server_switch(connection, fields[4], fields[5], true);
        else
            check_relayed_status(connection, text, fields[4], fields[5]);
    } else if ((request == "Close" || request == "Pause" || request == "Continue") && n == 3 && !mayChange) {
        // Stands before the branches for Close, Pause and Continue, which therefore need no test
        // of their own.
        refuse_request(connection, text);
    } else if (request == "Close" && n == 3) {
        // Close, Pause and Continue do here what they do for an operator; only the checks that
        // come before differ.
        close_down(connection);
    } else if (request == "Pause" && n == 3) {
        paused = 1;
        SendReply(connection, W("Paused"));
    } else if (request == "Continue" && n == 3) {
        paused = 0;
        SendReply(connection, W("Continued"));
    } else {
        BS::PutTrace("Error from client : message not recognized : ", text, 1);
        SendReply(connection, W(kNotRecognized));
    }
}

void AgentContext::serve_internal_request(BaseSocket& connection, const KVXUnicodeString& text,
                                          const ClientMessage& fields, bool local) {
    const int n = fields.Size();
    // Here a matching id is not enough: `local`, the client's own user on this host, is required
    // as well.
    if (fields[2] == clientId) {
        if (!local) {
            refuse_request(connection, text);
            return;
        }
        const KVXUnicodeString& request = fields[3];
        // The counts below include "Internal", the id and the request name, so n == 5 for
        // PutCommandData means two arguments.
        ClientMessage arguments = from_position(fields, 4);
        if (request == "PutCommandData" && n == 5)
            StoreCommandData(connection, arguments);
        else if (request == "GetCommandData" && (n == 6 || n == 7))
            HandleGetCommandData(connection, arguments);
        else if (request == "PutRolloutHostData" && n == 6)
            StoreHostData(connection, arguments);
        else if (request == "GetRolloutHostData" && n == 5)
            HandleGetHostData(connection, arguments);
        else if (request == "GetInfo" && n == 3)
            ReplyServerAddress(connection);
        else {
            BS::PutTrace("Error from client : internal message not recognized : ", text, 1);
            SendReply(connection, W("Error from client : internal message not recognized"));
        }
        return;
    }
    // In this one message the second field holds the request name instead of an id, so it is
    // tested after the id comparison has failed.
    if (fields[2] == "UpdateAttachToServer" && (n == 4 || n == 5) && local) {
        // Only the hand-over that the attach thread is sending, once.
        bool expected = false;
        {
            // The expected message is compared and cleared under one lock, so the same hand-over
            // cannot be accepted twice. The comparison covers every field.
            std::lock_guard<std::mutex> lock(serverMutex_);
            if (expectedHandOver_ && *expectedHandOver_ == fields) {
                expected = true;
                expectedHandOver_.reset();
            }
        }
        if (expected) {
            // Called after the block above has released serverMutex_, so the mutex is not held
            // during the hand-over or the reply.
            HandleAttached(fields);
            if (connection.WriteToBaseSocket("UpdateAttachToServerOk") != 0)
                BS::PutTrace(connection.BaseSocketGetLastError(), 1);
            return;
        }
    }
    // Also reached by a hand-over that was not expected or came from another user; it gets the
    // same answer as a wrong id.
    BS::PutTrace("Error from client : internal message has a bad id : ", text, 1);
    SendReply(connection, W("Error from client : internal message has a bad id"));
}

bool AgentContext::operator_authorized(const ClientMessage& fields, bool local) const {
    // Until the user's credentials are known there is nothing to compare with, so only the
    // client's own user on this host is accepted.
    if (!userCredentialsKnown) return local;
    // With credentials the order is the encrypted text, the kind, the request. A message that
    // starts with the kind has none and is refused.
    if (fields.Size() < 3 || (fields[2] != "Debug" && fields[2] != "Control")) return false;
    KVXUnicodeString login, password, third, fourth;
    if (BS::GetDecryptedLoginAndPassword(fields[1], login, password, &third, &fourth) != 0) return false;
    // The user id of the attach answer is the client's own logon, not an
    // operator's: sent back to the client (copied off the wire, say), it
    // would pass as the user's.
    const bool attachId = login == userLogin && same_secret(password, userIdSecond) && !third.empty() &&
                          same_secret(third, userIdThird) && fourth.empty();
    // Overwritten as soon as it has been compared. The password is still needed below, so each way
    // out after this point clears it separately.
    third.assign(third.size(), '\0');
    if (attachId) {
        password.assign(password.size(), '\0');
        return false;
    }
    // Both debug values must be set; otherwise an empty login and password would match a client
    // that has no debug pair.
    auto debug_pair = [&]() {
        return !debugLogin.empty() && !debugPassword.empty() && login == debugLogin &&
               same_secret(password, debugPassword);
    };
    bool ok = false;
    if (fields[2] == "Debug") {
        ok = debug_pair();
    } else {
        // Control takes three proofs: the login without its domain with userIdSecond, the full
        // login with userIdThird, or the debug pair. For the user "DOM\ann", "ann" passes with
        // userIdSecond, but userIdThird needs "dom\ann". Logins of the user compare in lower case,
        // the debug login exactly.
        ok = (without_domain(login).ToLower() == without_domain(userLogin).ToLower() &&
              same_secret(password, userIdSecond)) ||
             (login.ToLower() == userLogin.ToLower() && same_secret(password, userIdThird)) || debug_pair();
    }
    password.assign(password.size(), '\0');
    return ok;
}

// Takes the fields by value, because the credentials are removed from them below while the caller
// keeps its own list.
void AgentContext::serve_operator_request(BaseSocket& connection, const KVXUnicodeString& text, ClientMessage fields,
                                          bool local) {
    if (!operator_authorized(fields, local)) {
        refuse_request(connection, text);
        return;
    }
    // An operator who proved the user's credentials may see the id.
    hideClientId_ = hideClientId_ && !userCredentialsKnown;
    // After this both forms look alike: the kind is field 1 and the request field 2. The counts
    // below do not include the credentials, so "Debug", "GetStatus" gives n == 2. Must come after
    // operator_authorized, which reads the field removed here.
    if (fields.Size() >= 3 && (fields[2] == "Debug" || fields[2] == "Control")) fields.RemovePosition(1);
    const int n = fields.Size();
    const bool debug = fields[1] == "Debug";
    const KVXUnicodeString request = n >= 2 ? fields[2] : KVXUnicodeString();
    // Answered before the id test, so the version can be asked even while the client has no id.
    if (request == "GetVersion" && n == 2) {
        SendReply(connection, W(kRolloutClientVersion));
        return;
    }
    if (clientId == "NoId") {
        SendReply(connection, W("NoId"));
        return;
    }
    // Matched by exact name; kill_command works out from the same text whether to take the tree
    // and whether to force.
    const bool kill = request == "KillCommand" || request == "KillCommandTree" || request == "ForceKillCommand" ||
                      request == "ForceKillCommandTree";
    if (request == "GetStatus" && n == 2 && debug) {
        SendReply(connection, W("Alive"));
    } else if (request == "GetStatus" && n == 4 && debug) {
        // The last argument only changes the wording of the trace when the address is not found;
        // the switch itself is the same as for the server.
        server_switch(connection, fields[3], fields[4], false);
    } else if ((request == "UnBlockCommand" && n == 4) || (request == "UnBlockCommandWithRetry" && n == 3)) {
        HandleUnBlockCommand(connection, fields);
    } else if (request == "InfoCom" && (n == 4 || n == 5)) {
        HandleInfoCom(connection, fields, debug ? 0 : 1);
    } else if (request == "PutCommandData" && n == 4 && debug) {
        // Arguments start at position 3 here, one earlier than in an internal request, because
        // there is no id field.
        StoreCommandData(connection, from_position(fields, 3));
    } else if (request == "GetCommandData" && (n == 5 || n == 6) && debug) {
        HandleGetCommandData(connection, from_position(fields, 3));
    } else if (request == "PutRolloutHostData" && n == 5 && debug) {
        StoreHostData(connection, from_position(fields, 3));
    } else if (request == "GetRolloutHostData" && n == 4 && debug) {
        HandleGetHostData(connection, from_position(fields, 3));
    } else if (kill && (n == 3 || (n == 4 && fields[4] == "WithRetry"))) {
        // A fourth field is accepted only when it is "WithRetry", so n == 4 alone tells
        // kill_command about the retry.
        kill_command(connection, request, fields[3], n == 4);
    } else if (request == "Close" && n == 2) {
        close_down(connection);
    } else if (request == "Pause" && n == 2) {
        paused = 1;
        SendReply(connection, W("Paused"));
    } else if (request == "Continue" && n == 2) {
        paused = 0;
        SendReply(connection, W("Continued"));
    } else if (request == "GetInfoBlockedCommand" && n == 2) {
        ReplyBlockedCommands(connection);
    } else if (request == "GetInfoRolloutHost" && n == 2) {
        reply_host_line(connection);
    } else if (request == "GetInfoRolloutSequence" && n == 2) {
        reply_sequence_text(connection);
    } else {
        BS::PutTrace("Error from client : message not recognized : ", text, 1);
        SendReply(connection, W(kNotRecognized));
    }
}

// Every test comes before SetServerPeer, so a failure answers "Error" and leaves the current
// server as it was.
void AgentContext::server_switch(BaseSocket& connection, const KVXUnicodeString& host, const KVXUnicodeString& portText,
                                 bool fromServer) {
    BaseSocket resolver;
    KVXUnicodeString address, name;
    if (resolver.GetHostAddress(address, host) != 0) {
        BS::PutTrace(fromServer ? "Error unable to get address for server (" : "Error unable to get address for host (",
                     host, ") : ", 1);
        BS::PutTrace(resolver.BaseSocketGetLastError(), 1);
        SendReply(connection, W("Error"));
        return;
    }
    if (resolver.GetHostName(name, &address) != 0) {
        BS::PutTrace("Warning unable to get hostname for server (", address, ") : ", 1);
        BS::PutTrace(resolver.BaseSocketGetLastError(), 1);
        // A missing host name is only a warning: the address serves as the name, uncut, since
        // short_name would keep just the part before its first dot.
        name = address;
    } else {
        name = short_name(name);
    }
    if (name.empty() || address.empty()) {
        BS::PutTrace("Error computed name or address for server (", host, ") is empty", 1);
        SendReply(connection, W("Error"));
        return;
    }
    int port = 0;
    // The client must not take itself for its server: its own port is refused together with its
    // own name or address. The same port on another host is fine, and so is another port on this
    // host.
    if (!KVXConvertToDecimal(portText, port) || (port == ownPort && (name == ownShortName || address == ownAddress))) {
        BS::PutTrace("Error unable to compute parameters for server (", host, ")", 1);
        SendReply(connection, W("Error"));
        return;
    }
    SetServerPeer(address, name, port);
    SendReply(connection, W("Alive"));
}

void AgentContext::trace_end_of_client() {
    BS::PutTrace("End of client...", 1);
    for (const KVXUnicodeString& m : savedMessages) BS::PutTrace(m, 1);
}

// Modes from 1 up send the full log; lower ones use SendClientLog.
int AgentContext::send_client_log_by_mode() { return serverMode >= 1 ? SendClientLogFull() : SendClientLog(); }

void AgentContext::close_down(BaseSocket& connection) {
    // The commands are ended first and the closing messages traced next, so that both steps are
    // over before the log is sent.
    DestroyCommandTrees();
    trace_end_of_client();
    int delivered = send_client_log_by_mode();
    // Any value but 0 stops ServeClientSocket from taking requests. The result of the sending is
    // kept in it: 0 gives 1, and 1 gives 2.
    endState = 1 + delivered;
    // The reply comes last, so the peer waits until the commands are ended and the log has been
    // handled.
    SendReply(connection, W("Closed"));
}

void AgentContext::kill_command(BaseSocket& connection, const KVXUnicodeString& request, const KVXUnicodeString& name,
                                bool withRetry) {
    if (!sequence) {
        SendReply(connection, W("No RolloutSequence"));
        return;
    }
    Command* command = sequence->ExistAttachedCommandInAllSequence(name);
    if (!command) {
        SendReply(connection, W("Command not exist"));
        return;
    }
    // Only a running command can be signalled; one that exists in another state gets its own
    // answer, so the operator can tell it from an unknown name.
    if (command->GetCommandState() != ACTIVATED) {
        SendReply(connection, W("Command not activated"));
        return;
    }
    // Set before the signal, so the mark is already there when the command ends.
    if (withRetry) command->SetKillWithRetry();
    BS::PutTrace("Message (", request + ") received for Command (" + name, ")...", 1);
    // Tree and force are read from the name separately: "ForceKillCommandTree" gives tree and
    // force 1, "KillCommand" neither.
    const bool tree = request == "KillCommandTree" || request == "ForceKillCommandTree";
    const int force = request.starts_with("Force") ? 1 : 0;
    int rc = tree ? command->DestroyCommandTree(force) : command->DestroyCommand(force);
    const char* what = tree ? "Command tree" : "Command";
    // A result of 0 means the signal was sent, -1 that the command was already gone; any other
    // value is reported as an error.
    if (rc == 0)
        SendReply(connection, KVXUnicodeString(std::string("Sending signal to ") + what + " successfull"));
    else if (rc == -1)
        SendReply(connection, KVXUnicodeString(std::string(what) + " already killed"));
    else
        SendReply(connection, KVXUnicodeString(std::string("Error sending signal to ") + what));
}

void AgentContext::ReplyBlockedCommands(BaseSocket& connection) {
    if (!sequence) {
        SendReply(connection, W("No RolloutSequence"));
        return;
    }
    KVXListVal<Command*> commands;
    sequence->GetListOfCreatedCommand(commands);
    ClientMessage texts;
    for (Command* c : commands)
        if (c->GetCommandState() == TERMINATED && c->IsCommandBlockingOrBlockingAbort())
            texts.Append(KVXUnicodeString(c->GetCommandName() + " is blocked"));
    // The list sent is never empty: the operator gets a line even when nothing is blocked.
    if (texts.IsEmpty()) texts.Append(W("No command blocked"));
    SendReplyList(connection, texts);
}

void AgentContext::reply_host_line(BaseSocket& connection) {
    KVXUnicodeString host = ownShortName;
    if (sequence) {
        KVXListVal<RolloutHost*> hosts;
        // The name from the sequence replaces the client's own short name only when the search
        // returns 1; without a sequence or a match the own name stays.
        if (sequence->ExistRolloutHost(hosts, W("NoHost"), W("NoType")) == 1) host = hosts[1]->GetRolloutHostName();
    }
    // Builds one line such as "[web1,typeA,3001]...(Running,Paused)". "Running" only says that a
    // sequence exists, and the pause flag is shown independently of it.
    std::string line = "[" + host + "," + hostType + "," + std::to_string(ownPort) + "]...";
    line += sequence ? "(Running," : "(Waiting,";
    line += paused ? "Paused)" : "Continued)";
    SendReply(connection, KVXUnicodeString(line));
}

void AgentContext::reply_sequence_text(BaseSocket& connection) {
    ClientMessage message;
    // The header goes in before either text, so the reply has the same start with and without a
    // sequence.
    build_reply_header(message);
    if (!sequence) {
        message.Append(W("No RolloutSequence"));
    } else {
        ClientMessage texts;
        sequence->WriteRolloutSequenceToListOfString(texts);
        message.Append(texts);
    }
    // Written directly, as the header is already part of the joined message. A failed write is
    // traced and changes nothing else.
    if (connection.WriteToBaseSocket(JoinClientMessage(message)) != 0)
        BS::PutTrace("Error unable to write on socket", 1);
}
