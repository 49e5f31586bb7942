// The rollout client's start and attach: the own port, the server's address,
// the attach thread and the hand-over of its result to the main thread.
#include <cstdlib>

#include "AgentContext.h"
#include "FairShare.h"
#include "RolloutConfig.h"

namespace {

using BS = BaseString;

KVXUnicodeString W(const char* text) { return KVXUnicodeString(text); }

// The host name up to its first ".", in lower case; a name without a dot
// is kept as it is.
KVXUnicodeString short_server_name(const KVXUnicodeString& name) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return name;
    return KVXUnicodeString(name.substr(0, dot)).ToLower();
}

bool is_word(const ClientMessage& m, int position, const char* word) {
    return m.Size() >= position && m[position] == word;
}

}  // namespace

AgentContext::ServerPeer AgentContext::GetServerPeer() const {
    std::lock_guard<std::mutex> lock(serverMutex_);
    return ServerPeer{serverAddress, serverName, serverPort};
}

void AgentContext::SetServerPeer(const KVXUnicodeString& address, const KVXUnicodeString& name, int port) {
    std::lock_guard<std::mutex> lock(serverMutex_);
    // serverUid_ belongs to the listener at the old address and port, so a change of either drops
    // it, while a new name alone keeps it. The comparison has to come before the assignments
    // below.
    if (address != serverAddress || port != serverPort) serverUid_.reset();
    serverAddress = address;
    serverName = name;
    serverPort = port;
}

// The result has three meanings: nullopt when host and port are not the current server or that
// server is not on this host, a listener with a uid when its owner was found, and one without a
// uid when it was not. learn_server_user ignores the first and stores the other two.
std::optional<AgentContext::ServerListener> AgentContext::server_listener(const BaseSocket& connection,
                                                                          const KVXUnicodeString& host,
                                                                          int port) const {
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        if (host != serverAddress || port != serverPort || !IsLocalPeerAddress(serverAddress, ownAddress))
            return std::nullopt;
    }
    // The owner of the server's listening socket: the server's end of this
    // connection may not be accepted yet, or closed already, and then names
    // no one. Only the listening sockets are walked.
    ServerListener reached;
    if (connection.IsOpen())
        if (const std::optional<uint32_t> uid = base::local_listener_uid(connection.GetDescriptor()))
            reached.uid = static_cast<uid_t>(*uid);
    return reached;
}

void AgentContext::learn_server_user(const std::optional<ServerListener>& reached, const KVXUnicodeString& host,
                                     int port) {
    if (!reached) return;
    // Whoever listens on a port of this host may give it up and another
    // user take it: the server's user is the one whose listener answered the
    // latest exchange, and none while that listener was not to be seen.
    std::lock_guard<std::mutex> lock(serverMutex_);
    // SetServerPeer may have changed the server after server_listener let go of the lock, so host
    // and port are compared once more. Otherwise the owner found for the old server would be
    // stored for the new one.
    if (host == serverAddress && port == serverPort) serverUid_ = reached->uid;
}

// For a server on another host the address alone decides. On this host the address does not tell
// users apart, so the peer's uid must also equal the learned one: with serverUid_ 1001 a peer of
// uid 1002 is refused, and so is any peer while either uid is unknown.
bool AgentContext::IsServerPeer(const KVXUnicodeString& peerAddress, std::optional<uid_t> peerUid) const {
    std::lock_guard<std::mutex> lock(serverMutex_);
    if (serverAddress.empty() || peerAddress != serverAddress) return false;
    if (!IsLocalPeerAddress(serverAddress, ownAddress)) return true;
    return peerUid && serverUid_ && *peerUid == *serverUid_;
}

// Returns 0 only when the client was attached and endState is 2 after AskWhatToDo. The order
// matters: the own socket must be open before the server can be compared with this client, and the
// server peer must be set before the attach thread reads it.
int AgentContext::StartClient(const KVXUnicodeString& host, int port, int usePath, const KVXUnicodeString& logFileName,
                              const KVXUnicodeString& logFolder, const KVXUnicodeString& type, int lifeTime,
                              int waitTime, int basePort, int portRange, int gmt) {
    useGmt = gmt;
    usePathEnvironment = usePath;
    logFile = logFileName;
    logDirectory = logFolder;
    hostType = type;
    lifeTimeout = lifeTime;
    waitTimeout = waitTime;
    {
        RolloutConfig config = LoadRolloutConfig();
        if (LimitsRefused(config)) return 1;
        debugLogin = KVXUnicodeString(config.debugLogin);
        debugPassword = KVXUnicodeString(config.debugPassword);
        peerIdleTimeout = config.peerIdleTimeout;
        peerSharePercent = config.peerSharePercent;
    }

    ExportEnvironment(envManagerTmp, "ROLLOUTMANAGER_TMP", logDirectory);

    if (usePathEnvironment) {
        const char* path = std::getenv("ROLLOUTMANAGER_PATH");
        KVXUnicodeString error;
        if (!path || !*path || BS::CheckDirectory(KVXUnicodeString(path), error, 0) != 0) {
            BS::PutTrace("Error ROLLOUTMANAGER_PATH not set or has a bad value", 1);
            return 1;
        }
        installDirectory = KVXUnicodeString(path);
    }

    if (OpenClientSocket(basePort, portRange) != 0) return 1;
    BS::PutTrace("Client (", ownShortName + "," + hostType + "," + std::to_string(ownPort), ")", 1);
    BS::PutTrace("Client address is (", ownAddress, ")", 1);

    BaseSocket resolver;
    KVXUnicodeString address, name;
    if (resolver.GetHostAddress(address, host) != 0) {
        BS::PutTrace("Error unable to get address for server (", host, ") : ", 1);
        BS::PutTrace(resolver.BaseSocketGetLastError(), 1);
        return 1;
    }
    if (resolver.GetHostName(name, &address) != 0) {
        BS::PutTrace("Warning unable to get hostname for server (", address, ") : ", 1);
        BS::PutTrace(resolver.BaseSocketGetLastError(), 1);
        name = address;
    } else {
        name = short_server_name(name);
    }
    if (name.empty() || address.empty()) {
        BS::PutTrace("Error computed name or address for server (", host, ") is empty", 1);
        return 1;
    }
    SetServerPeer(address, name, port);
    BS::PutTrace("Server address is (", serverAddress, ")", 1);

    // A server that is this very client: nothing to attach to.
    if (ownPort == serverPort && (ownShortName == serverName || ownAddress == serverAddress)) return 1;

    if (StartAttachThread(attachThreadId, &AgentContext::AttachThreadMain, attachThread) != 0) {
        BS::PutTrace("Error from client : unable to check old client(s)", 1);
        return 1;
    }
    // hand_over, in the attach thread, sends a request to this client's own port and waits for the
    // answer. The main thread therefore goes on serving that socket until the thread has ended;
    // merely waiting for the thread would leave the request unanswered.
    win::DWORD exitCode = 0;
    while (PollAttachThread(attachThreadId, attachThread, exitCode) == 0) ServeClientSocket(1);

    // This flag comes from HandleAttached, not from the thread, whose exit code is only traced.
    if (attached) {
        ExportEnvironment(envHostPort, "ROLLOUT_CLIENT_HOSTPORT", std::to_string(ownPort));
        ExportEnvironment(envClientId, "ROLLOUT_CLIENT_ID", clientId);
        AskWhatToDo();
        return endState == 2 ? 0 : 1;
    }
    BS::PutTrace("Error from client : ExitCodeAttachToServer = ", static_cast<unsigned>(exitCode), 1);
    BS::PutTrace("End of client...", 1);
    return 1;
}

// Keeps the first port that opens, from basePort up to and including basePort + portRange: 6000
// with a range of 2 tries 6000, 6001 and 6002, and a range of 0 tries one port. A negative range
// tries none and fails.
int AgentContext::OpenClientSocket(int basePort, int portRange) {
    CloseClientSocket();
    ownSocket = std::make_unique<BaseSocket>();
    int opened = -1;
    if (portRange >= 0) {
        // Counting in long long keeps the upper bound from overflowing int when basePort is near
        // its limit.
        for (long long p = basePort; p <= static_cast<long long>(basePort) + portRange; ++p) {
            if (ownSocket->OpenServerSocket(static_cast<int>(p), 0, 50) == 0) {
                opened = static_cast<int>(p);
                break;
            }
        }
    }
    if (opened < 0) {
        BS::PutTrace(portRange < 0 ? std::string("listen failed : negative port range")
                                   : ownSocket->BaseSocketGetLastError(),
                     1);
        CloseClientSocket();
        return 1;
    }
    KVXUnicodeString name, address;
    if (ownSocket->GetHostName(name) != 0 || ownSocket->GetHostAddress(address, name) != 0) {
        BS::PutTrace(ownSocket->BaseSocketGetLastError(), 1);
        CloseClientSocket();
        return 1;
    }
    if (name.empty() || address.empty()) {
        BS::PutTrace("Error hostname or hostaddress is empty", 1);
        CloseClientSocket();
        return 1;
    }
    ownAddress = address;
    ownPort = opened;
    KVXListValKVXUnicodeString parts;
    BS::CreateListOfString(parts, name, ".", -1);
    if (parts.Size() == 0 || parts[1].empty()) {
        BS::PutTrace("Error unable to get shortname of client", 1);
        CloseClientSocket();
        return 1;
    }
    // In lower case, as short_server_name gives a dotted server name, so that StartClient can
    // compare the two directly.
    ownShortName = parts[1].ToLower();
    return 0;
}

// The thread works on this very object, which therefore has to outlive it.
int AgentContext::StartAttachThread(win::DWORD& threadId, win::ThreadProc start, win::HANDLE& thread) {
    thread = win::CreateThread(start, this, 0, &threadId);
    if (!thread) {
        threadId = 0;
        BS::PutTrace("Error unable to create thread", 1);
        return 1;
    }
    return 0;
}

// The result of AttachToServer, 0 or 1, becomes the thread's exit code. A new result must not
// equal STILL_ACTIVE, or PollAttachThread would take the ended thread for a running one.
win::DWORD AgentContext::AttachThreadMain(void* context) {
    return static_cast<win::DWORD>(static_cast<AgentContext*>(context)->AttachToServer());
}

int AgentContext::PollAttachThread(win::DWORD& threadId, win::HANDLE& thread, win::DWORD& exitCode) {
    // No thread answers 0 just like a running one, and an ended thread is reported with 1 only
    // once, because its id and handle are cleared below. A polling loop must follow a successful
    // StartAttachThread and stop at the first 1.
    if (threadId == 0 || !thread) return 0;
    win::DWORD code = 0;
    if (!win::GetExitCodeThread(thread, &code) || code == win::STILL_ACTIVE) return 0;
    // The exit code is final once the thread has ended; wait for the end of
    // its last steps so that nothing of it runs after the handle goes.
    win::WaitForSingleObject(thread, win::INFINITE);
    exitCode = code;
    threadId = 0;
    win::CloseHandle(thread);
    thread = nullptr;
    return 1;
}

// Sends the same request on a new connection in each round. "Wait" answers and failed exchanges
// are counted apart and neither count is reset: the 60th wait gives up after 59 sleeps of 5, the
// 4th failure after 3 sleeps of 10. Any other answer leaves the loop at once.
int AgentContext::AttachToServer() {
    ClientMessage request;
    BuildClientHeader(request);
    request.Append(W("Attach"));
    request.Append(KVXUnicodeString::FromInteger(ownPort));

    int waits = 0, failures = 0;
    while (failures < 4 && waits < 60) {
        ServerPeer server = GetServerPeer();
        BaseSocket connection;
        ClientMessage answer;
        KVXUnicodeString error;
        int n = AskServer(connection, request, answer, server.address, server.port, error, exchange::kAttachRequest);
        if (n >= 0) {
            if (waits == 0) BS::PutTrace("Connection with Server established...", 1);
            if (n == 1 && answer[1] == "Wait") {
                connection.CloseBaseSocket();
                if (waits == 0) BS::PutTrace("Waiting...", 1);
                ++waits;
                if (waits >= 60) return 1;
                sleepFunction(5);
                continue;
            }
            // The connection stays open here and for CheckOldClient, because hand_over still has
            // to write the outcome on it.
            if ((n == 3 || n == 4) && answer[1] == "Attached") return hand_over(connection, answer);
            if (n == 5 && answer[1] == "Server" && answer[3] == "GetStatus") return CheckOldClient(connection, answer);
            connection.CloseBaseSocket();
            if (n == 0)
                BS::PutTrace("Error from client-server : empty message", 1);
            else
                BS::PutTrace("Error from client-server : ", JoinClientMessage(answer), 1);
            return 1;
        }
        BS::PutTrace(error, 1);
        ++failures;
        if (failures < 4) sleepFunction(10);
    }
    return 1;
}

// Brings the server's answer to the main thread through the client's own socket. Fields 2 and 3 of
// the "Attached" answer become fields 3 and 4 of the new message, where HandleAttached reads the
// type and the client id; an optional field 4 becomes field 5.
int AgentContext::hand_over(BaseSocket& attachConnection, const ClientMessage& attachedAnswer) {
    ClientMessage message;
    message.Append(W("Internal"));
    message.Append(W("UpdateAttachToServer"));
    message.Append(attachedAnswer[2]);
    message.Append(attachedAnswer[3]);
    if (attachedAnswer.Size() == 4) message.Append(attachedAnswer[4]);
    // The message is built from the two words joined, as the listener reads it.
    ClientMessage request = SplitClientMessage(JoinClientMessage(message));
    // Has to be stored before the exchange, as the request can reach the listener before
    // ExchangeWithServer returns. It is cleared afterwards whatever the outcome.
    ExpectHandOver(request);
    ClientMessage answer;
    KVXUnicodeString error;
    int n = ExchangeWithServer(request, answer, ownAddress, ownPort, error, exchange::kAttachConfirmation);
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        expectedHandOver_.reset();
    }
    // The server hears of success only after the main thread has confirmed it; a failed exchange,
    // an empty answer or another word is reported to it as a failure.
    if (n == 1 && answer[1] == "UpdateAttachToServerOk") {
        attachConnection.WriteToBaseSocket(after_answer::kAttachSuccessful);
        attachConnection.CloseBaseSocket();
        return 0;
    }
    attachConnection.WriteToBaseSocket(after_answer::kAttachFailed);
    attachConnection.CloseBaseSocket();
    if (n < 0)
        BS::PutTrace("Error in internal connection : ", error, 1);
    else if (n == 0)
        BS::PutTrace("Error in internal connection : empty message", 1);
    else
        BS::PutTrace("Error in internal connection : message not recognized : ", JoinClientMessage(answer), 1);
    return 1;
}

void AgentContext::ExpectHandOver(const ClientMessage& fields) {
    std::lock_guard<std::mutex> lock(serverMutex_);
    expectedHandOver_ = fields;
}

// Acts as a go-between: the server names a client by host and port, that client's status goes back
// on the attach connection, and the server then asks for a Close, names the next client or answers
// "Attached". The message after a Close goes through the same tests, so a second Close in a row
// ends the attach as an error. statusCheck must have five fields, as AttachToServer makes sure.
int AgentContext::CheckOldClient(BaseSocket& connection, const ClientMessage& statusCheck) {
    ClientMessage check = statusCheck;
    // Relays "Server|id|<word>" to the host and port that `m` names and
    // writes what came back on the attach connection; false when that write fails.
    auto relay = [&](const ClientMessage& m, const char* word) {
        ClientMessage request;
        request.Append(W("Server"));
        request.Append(m[2]);
        request.Append(W(word));
        int port = 0;
        // An unreadable port becomes 0 and the exchange is still tried, so that the server gets a
        // reply in this case too.
        if (!m[5].ConvertToInteger(port)) port = 0;
        ClientMessage answer;
        KVXUnicodeString error;
        int n = ExchangeWithServer(request, answer, m[4], port, error, exchange::kStatusCheckRelay);
        // A client that cannot be reached does not end the attach: the error text goes back as the
        // reply, and what follows is up to the server's next message.
        KVXUnicodeString reply = n >= 0 ? JoinClientMessage(answer) : error;
        return connection.WriteToBaseSocket(reply) == 0;
    };
    auto failed_io = [&]() {
        BS::PutTrace("Error from client-server : ", connection.BaseSocketGetLastError(), 1);
        connection.CloseBaseSocket();
        return 1;
    };
    auto read_next = [&](ClientMessage& next) {
        KVXUnicodeString text;
        // On a failed read next keeps its old content, so the caller has to return instead of
        // testing it again.
        if (connection.ReadFromBaseSocketNonBlocking(text, readTimeout) != 0) return false;
        next = SplitClientMessage(text);
        return true;
    };
    while (true) {
        if (!relay(check, "GetStatus")) return failed_io();
        ClientMessage next;
        if (!read_next(next)) return failed_io();
        if (next.Size() == 5 && is_word(next, 1, "Server") && is_word(next, 3, "Close")) {
            if (!relay(next, "Close")) return failed_io();
            if (!read_next(next)) return failed_io();
        }
        if (next.Size() == 5 && is_word(next, 1, "Server") && is_word(next, 3, "GetStatus")) {
            check = next;
            continue;
        }
        if ((next.Size() == 3 || next.Size() == 4) && is_word(next, 1, "Attached")) return hand_over(connection, next);
        connection.CloseBaseSocket();
        if (next.Size() == 0)
            BS::PutTrace("Error from client-server : empty message", 1);
        else
            BS::PutTrace("Error from client-server : ", JoinClientMessage(next), 1);
        return 1;
    }
}

// Field 5 is optional and holds encrypted user data. The client counts as attached even when that
// field cannot be decrypted.
void AgentContext::HandleAttached(const ClientMessage& handOver) {
    attached = 1;
    hostType = handOver[3];
    sequenceHostType = hostType;
    clientId = handOver[4];
    BS::PutTrace("Attached to server (", serverName + "," + std::to_string(serverPort), ")...", 1);
    BS::PutTrace("Client ID (", clientId, ") of type (" + hostType + ")", 1);
    // Cleared first, so that a missing field, a failed decryption or a count other than three
    // parts leaves the credentials marked unknown, even after an earlier attach.
    userCredentialsKnown = 0;
    if (handOver.Size() == 5) {
        KVXUnicodeString clear;
        if (BS::DecryptString(handOver[5], clear, 0) != 0) {
            BS::PutTrace("Error unable to decrypt : internal security error", 1);
            return;
        }
        KVXListValKVXUnicodeString parts;
        BS::CreateListOfString(parts, clear, "|", -1);
        if (parts.Size() == 3) {
            userCredentialsKnown = 1;
            userLogin = parts[1];
            userIdSecond = parts[2];
            userIdThird = parts[3];
        }
        clear.assign(clear.size(), '\0');
    }
}
