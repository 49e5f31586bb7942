// The rollout agent's one state object, shared by every role (client,
// control front end, launcher daemon, service), and its message exchange
// with peers.
//
// Functions return 0 for success and 1 for failure unless said otherwise.
// Every message goes through BaseString::PutTrace.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "BaseSocket.h"
#include "RequestReader.h"
#include "SlowCalls.h"
#include "BaseString.h"
#include "KVXList.h"
#include "KVXUnicodeString.h"
#include "RolloutSequence.h"
#include "Threads.h"

// The agent's own version: the first line of the usage text and the sender
// field that daemons and servers compare.
inline constexpr const char* kRolloutClientVersion = "RolloutClient V1.5.0 May 26, 2005 (Windows)";

// A message is its fields joined with "|", without quoting or escaping.
inline constexpr const char* kMessageSeparator = "|";

#include "LaunchedClient.h"

// A message (`ClientMessage`): a list of fields counted from 1.
using ClientMessage = KVXListValKVXUnicodeString;

// Joins the fields with "|"; no field is quoted or escaped.
KVXUnicodeString JoinClientMessage(const ClientMessage& fields);
// Cuts a received text at every "|": empty fields are kept, and the empty
// text gives no field at all.
ClientMessage SplitClientMessage(const KVXUnicodeString& text);

// What each caller hands to ExchangeWithServer or AskServer.
struct ExchangeParameters {
    int tries;
    int pause;           // seconds between two failed attempts
    int connectTimeout;  // 0: a blocking connect
    int save;            // 1: a failed message is kept in savedMessages
};
namespace exchange {
inline constexpr ExchangeParameters kAttachRequest{1, 1, 0, 0};            // AskServer, to the server
inline constexpr ExchangeParameters kAttachConfirmation{1, 1, 0, 0};       // to the own socket
inline constexpr ExchangeParameters kStatusCheckRelay{1, 1, 0, 0};         // to an older client
inline constexpr ExchangeParameters kPoll{1, 1, 0, 0};                     // "GetVersion", "WhatToDo" (AskServer)
inline constexpr ExchangeParameters kDataRequest{3, 1, 0, 0};              // host and command data
inline constexpr ExchangeParameters kVirtualSequenceState{1, 1, 0, 0};     // "GetVirtualSequenceState"
inline constexpr ExchangeParameters kInfoCom{1, 1, 0, 1};                  // command reports, saved on failure
inline constexpr ExchangeParameters kSavedMessageReplay{1, 1, 0, 0};       // AskServer
inline constexpr ExchangeParameters kControlRequest{1, 1, 0, 0};           // to the launcher daemon
inline constexpr int kControlFastConnectTimeout = 5;                       // "-fast"
}  // namespace exchange

// Texts written, without header, on an AskServer connection after the answer.
namespace after_answer {
inline constexpr const char* kAttachSuccessful = " successfull";  // "Attach" answered "Attached"
inline constexpr const char* kAttachFailed = " failed";
inline constexpr const char* kSequenceAccepted = "RelSeqOk";    // "WhatToDo" answered with a sequence
inline constexpr const char* kSequenceRefused = "BadRelSeq";
}  // namespace after_answer

class AgentContext {
public:
    AgentContext();
    ~AgentContext();
    AgentContext(const AgentContext&) = delete;
    AgentContext& operator=(const AgentContext&) = delete;

    // ---- State, in declaration order ----
    int consoleDaemon = 0;
    int skipPasswordCheck = 0;
    KVXListValKVXUnicodeString knownServerVersions;
    int serverMode = -1;
    int lifeTimeout = 0;
    int waitTimeout = 0;
    win::DWORD attachThreadId = 0;
    win::HANDLE attachThread = nullptr;  // closed by the destructor when still set
    KVXUnicodeString exportedHostName;
    KVXUnicodeString exportedHostType;
    int readTimeout = 900;  // seconds
    KVXListValKVXUnicodeString serverSenderCodes;
    KVXListValKVXUnicodeString controlSenderCodes;
    KVXListVal<LaunchedClient*> launchedClients;  // not owned here: the daemon loop releases them
    KVXUnicodeString installDirectory;
    KVXUnicodeString logFile;
    KVXUnicodeString logDirectory;
    int userCredentialsKnown = 0;
    KVXUnicodeString userLogin;
    KVXUnicodeString userIdSecond;
    KVXUnicodeString userIdThird;
    int usePathEnvironment = 0;
    int useGmt = 0;
    KVXUnicodeString clientId{"NoId"};
    std::unique_ptr<KVXListVal<Command*>> commandsToActivate;
    std::unique_ptr<KVXListVal<Command*>> activatedCommands;
    KVXListVal<Sequence*> virtualSequences;
    int ownPort = 0;
    KVXUnicodeString ownShortName;
    KVXUnicodeString ownAddress;
    KVXUnicodeString sequenceHostType{"NoType"};
    KVXUnicodeString hostType{"NoType"};
    int serverPort = 0;
    KVXUnicodeString serverName;
    KVXUnicodeString serverAddress;
    int launchCount = 0;
    KVXUnicodeString envHostName;
    KVXUnicodeString envHostPort;
    KVXUnicodeString envCommand;
    KVXUnicodeString envHostType;
    KVXUnicodeString envClientId;
    KVXUnicodeString envManagerPath;
    KVXUnicodeString envManagerTmp;
    std::unique_ptr<RolloutSequence> sequence;
    std::unique_ptr<BaseSocket> ownSocket;
    KVXListValKVXUnicodeString savedMessages;
    int endState = 0;
    int paused = 0;
    int attached = 0;

    // Sleeps between connection attempts (whole seconds); tests count them.
    std::function<void(int seconds)> sleepFunction;

    // ---- Client settings beside the state ----
    // The login and password a "Debug" request must carry while user
    // credentials are known (DebugLogin, DebugPassword of the configuration
    // file). While either is empty no request passes as that pair.
    KVXUnicodeString debugLogin;
    KVXUnicodeString debugPassword;
    // How the own port waits on its peers (PeerIdleTimeout, PeerSharePercent
    // of the configuration file): a connection that sends nothing, or whose
    // 10-digit length is not whole, is closed after peerIdleTimeout seconds;
    // once the length is whole the request must be whole within readTimeout
    // seconds of its first byte. A peer (an address, and on this host the
    // local user of the connecting socket) holds at most peerSharePercent of
    // the connection slots while some are free; when all are taken a
    // newcomer takes one from the peer above its fair share that holds the
    // most.
    int peerIdleTimeout = 30;
    int peerSharePercent = 50;
    static constexpr std::uint32_t kPeerSlots = 64;
    // Password checks and name lookups run on workers, not on the loop, the
    // peers in turn: at most kSlowCallsPerPeer of one peer and
    // kSlowCallsInFlight in all are in flight (at that bound a newcomer takes
    // the place of a waiting call of the peer holding the most); a request
    // past either bound, or whose call waits readTimeout seconds for a
    // worker, is answered as a request that timed out.
    static constexpr unsigned kSlowCallWorkers = 8;
    static constexpr unsigned kSlowCallsPerPeer = 2;
    static constexpr unsigned kSlowCallsInFlight = 64;
    // Reads one piece of a log file that is streamed after "ReadOk": the
    // number of bytes read, 0 at the end, -1 on a failure (errno set). Tests
    // make it fail.
    std::function<std::int64_t(std::FILE* file, char* buffer, std::size_t size)> readFilePiece;

    // ---- The server, shared with the attach thread ----
    // serverAddress, serverName and serverPort are replaced together under
    // serverMutex; the attach thread reads them through GetServerPeer.
    struct ServerPeer {
        KVXUnicodeString address;
        KVXUnicodeString name;
        int port = 0;
    };
    ServerPeer GetServerPeer() const;
    void SetServerPeer(const KVXUnicodeString& address, const KVXUnicodeString& name, int port);
    // Whether a connection comes from the server: from its address and, when
    // the server runs on this host (where every user shares the address),
    // from the user whose listener answered the client's latest exchange with it.
    bool IsServerPeer(const KVXUnicodeString& peerAddress, std::optional<uid_t> peerUid) const;

    // ---- Client start and attach ----
    int OpenClientSocket(int basePort, int portRange);
    // 0, or 1 after "Error unable to create thread".
    int StartAttachThread(win::DWORD& threadId, win::ThreadProc start, win::HANDLE& thread);
    static win::DWORD AttachThreadMain(void* context);
    // 1 once the thread has ended (exit code stored, id 0, handle closed);
    // 0 while it runs or when no thread is left.
    int PollAttachThread(win::DWORD& threadId, win::HANDLE& thread, win::DWORD& exitCode);
    int AttachToServer();
    int CheckOldClient(BaseSocket& connection, const ClientMessage& statusCheck);
    void HandleAttached(const ClientMessage& handOver);
    // The hand-over the attach thread is about to send: the own port takes
    // exactly these fields, from a local peer, once.
    void ExpectHandOver(const ClientMessage& fields);

    // ---- The client's own port ----
    // Serves at most one request that is whole within `acceptTimeout`
    // seconds; the connections of other peers are read meanwhile, none of
    // them holding up the others.
    void ServeClientSocket(int acceptTimeout);
    // Connections of the own port whose request is still being read.
    std::size_t PendingConnections() const noexcept { return requestReader_ ? requestReader_->Pending() : 0; }
    // Serves one request text read from an accepted connection (what
    // ServeClientSocket does after the read).
    void ServeRequestText(BaseSocket& connection, const KVXUnicodeString& peerAddress, const KVXUnicodeString& text);
    void ReplyBlockedCommands(BaseSocket& connection);

    // ---- Polling loop and server data ----
    void AskWhatToDo();
    void RequestHostData(BaseSocket& connection, const ClientMessage& arguments);
    void StoreHostData(BaseSocket& connection, const ClientMessage& arguments);
    void StoreCommandData(BaseSocket& connection, const ClientMessage& arguments);
    void RequestCommandData(BaseSocket& connection, const ClientMessage& arguments);
    void HandleGetHostData(BaseSocket& connection, const ClientMessage& arguments);
    void HandleGetCommandData(BaseSocket& connection, const ClientMessage& arguments);
    void ReplyServerAddress(BaseSocket& connection);

    // ---- Sequence run ----
    void RunSequence(const ClientMessage& answer, BaseSocket& connection);
    int LoadSequence(const ClientMessage& answer);
    void RefreshSequence();
    void ActivateCommands();
    void CheckRunningCommands();
    void UpdateVirtualSequenceState();
    void DestroyCommandTrees();
    // The UTC flag of dates: 1 with -gmt and a server of mode 3 or more.
    int DateUtcFlag() const;
    // The date of now, "ErrorDate" when it cannot be made.
    KVXUnicodeString DateOfNow() const;
    // The output file of a command: <logDirectory>/<clientId>.RolloutClient.<name>.out,
    // with "/" and NUL of both names made "_" (and a name "." or ".." made "_").
    KVXUnicodeString CommandOutputFileName(const KVXUnicodeString& commandName) const;

    // ---- Command reports and saved messages ----
    void SendInfoCom(Command* command, int& pending, int state, int returnCode);
    int SendSavedMessages();
    void HandleInfoCom(BaseSocket& connection, const ClientMessage& fields, int restricted);
    void HandleUnBlockCommand(BaseSocket& connection, const ClientMessage& fields);
    // Deletes a log file that was delivered (retries while it is in use).
    static void DeleteSentLogFile(const KVXUnicodeString& file);

    // ---- Log transfers ----
    void SendCommandLog(Command* command, int& savedCount);
    void SendCommandLogFull(Command* command, int& savedCount);
    // 1 when the log was delivered whole or there is none, else 0.
    int SendClientLog();
    int SendClientLogFull();

    // ---- Environment texts ----
    // Fills `field` with "NAME=value" and hands it to the process environment.
    // With `removeFirst` the bare "NAME=" is handed first, which removes the
    // variable. The field keeps the text for as long as the variable is set.
    static void ExportEnvironment(KVXUnicodeString& field, std::string_view name, std::string_view value,
                                  bool removeFirst = false);

    // ---- Messages ----
    // Empties `header` and appends "Client", "<ownShortName>,<hostType>" and clientId.
    void BuildClientHeader(ClientMessage& header) const;
    // Writes header and text (or header and the list) as one message on an
    // accepted connection; a failed write is traced with the socket's text.
    void SendReply(BaseSocket& connection, const KVXUnicodeString& text) const;
    void SendReplyList(BaseSocket& connection, const ClientMessage& texts) const;

    // One request, one answer: the number of answer fields (0 for the empty
    // answer), or -1 when none came (the reason in `error`; with `save` set
    // the request joins savedMessages, traced "Message saved...(").
    int ExchangeWithServer(const ClientMessage& request, ClientMessage& answer, const KVXUnicodeString& host,
                           const int& port, KVXUnicodeString& error, const int& save, const int& tries,
                           const int& pause, const int& connectTimeout);
    // The same, but the connection stays open on `connection` after an
    // answer, so the caller can write one more text and close it. Never saves.
    int AskServer(BaseSocket& connection, const ClientMessage& request, ClientMessage& answer,
                  const KVXUnicodeString& host, const int& port, KVXUnicodeString& error, const int& tries,
                  const int& pause, const int& connectTimeout);
    // The two with a caller's row of values.
    int ExchangeWithServer(const ClientMessage& request, ClientMessage& answer, const KVXUnicodeString& host,
                           int port, KVXUnicodeString& error, const ExchangeParameters& p);
    int AskServer(BaseSocket& connection, const ClientMessage& request, ClientMessage& answer,
                  const KVXUnicodeString& host, int port, KVXUnicodeString& error, const ExchangeParameters& p);

    // ---- Roles (each returns the process exit code or its result) ----
    // The rollout client (-single): 0 after a normal end, else 1.
    int StartClient(const KVXUnicodeString& host, int port, int usePath, const KVXUnicodeString& logFileName,
                    const KVXUnicodeString& logFolder, const KVXUnicodeString& type, int lifeTime, int waitTime,
                    int basePort, int portRange, int gmt);
    // The launcher daemon loop: 0 when it ended normally, 1 when it could not start.
    int RunDaemon(const std::optional<KVXUnicodeString>& installFolder, int port, const KVXUnicodeString& logFolder,
                  int basePort, int portRange, int retries, int pause);

    // ---- Launcher daemon ----
    // The upgrade state: 0 none, 1 requested, 2 in progress.
    int upgradeState = 0;
    KVXUnicodeString upgradeOperator;
    KVXUnicodeString upgradeCommand;
    KVXUnicodeString lastUpgradeError;
    // Releases the records of ended processes (deleting the log of one that
    // ended with 0 when `deleteLogs` is set).
    void ReapClients(int deleteLogs);
    // Ends every launched process (asked, then forced) and deletes its log.
    void KillAllClients();
    // Starts the upgrade command; 0 when it runs, else non-zero with `error`.
    int StartUpgrade(const KVXUnicodeString& login, const KVXUnicodeString& command, KVXUnicodeString& error);
    // A password check made on a worker: its result, and the logon on success.
    struct CheckedLogon {
        int rc = 1;
        KVXUnicodeString error;
        LogonHandle token;
    };
    // Answers one request text read from a daemon connection. A request
    // whose password must be checked is answered once the check, run on a
    // worker, comes back (`checked` then holds its result); meanwhile the
    // loop serves the others.
    void ServeDaemonRequest(LaunchedClient* record, const KVXUnicodeString& peerAddress, const KVXUnicodeString& text,
                            CheckedLogon* checked = nullptr);
    // Requests waiting for their password check or name lookup.
    std::size_t SlowCallsInFlight() const { return slowCalls_ ? slowCalls_->in_flight() : 0; }

    // Releases the loaded sequence: empties virtualSequences, deletes the
    // sequence and sets sequenceHostType back to hostType.
    void CloseSequence();
    // Deletes the own socket when there is one.
    void CloseClientSocket();

private:
    // Ends the client on the server's "HardClose" or at a close: traces and
    // command trees as each caller needs them.
    void trace_end_of_client();
    int hand_over(BaseSocket& attachConnection, const ClientMessage& answer);
    int send_client_log_by_mode();
    void command_log(Command* command, int& savedCount, bool bytes);
    int client_log(bool bytes);
    // Streams a file on the connection after "ReadOk": 0 when it was opened
    // and neither a read nor a write failed; 1 after a failed open or read
    // (traced); 2 after a failed write (socket's text in `writeError`).
    int stream_file(BaseSocket& connection, const KVXUnicodeString& file, KVXUnicodeString& writeError);
    void serve_request(BaseSocket& connection, const KVXUnicodeString& peerAddress, const KVXUnicodeString& text);
    void serve_server_request(BaseSocket& connection, const KVXUnicodeString& peerAddress, const KVXUnicodeString& text,
                              const ClientMessage& fields, bool fromServer, bool ownUser);
    // Whether an address and a port text name the server the client has now.
    bool names_current_server(const KVXUnicodeString& address, const KVXUnicodeString& portText) const;
    void serve_internal_request(BaseSocket& connection, const KVXUnicodeString& text, const ClientMessage& fields,
                                bool local);
    void serve_operator_request(BaseSocket& connection, const KVXUnicodeString& text, ClientMessage fields,
                                bool local);
    void server_switch(BaseSocket& connection, const KVXUnicodeString& host, const KVXUnicodeString& portText,
                       bool fromServer);
    void close_down(BaseSocket& connection);
    void kill_command(BaseSocket& connection, const KVXUnicodeString& request, const KVXUnicodeString& name,
                      bool withRetry);
    void reply_host_line(BaseSocket& connection);
    void reply_sequence_text(BaseSocket& connection);
    bool operator_authorized(const ClientMessage& fields, bool local) const;
    void data_exchange(BaseSocket& connection, const char* request, const ClientMessage& arguments);
    void reset_command(Command* command, int state);

    // ---- Launcher daemon ----
    LaunchedClient* new_launched_client();
    // Releases a record. A process that still runs and was forgotten
    // (ResetBeforeDestruction) is kept aside until it ends, so it is reaped.
    void release_launched_client(LaunchedClient* record);
    void reap_forgotten();
    bool may_skip_password(LaunchedClient* record, const KVXUnicodeString& peerAddress) const;
    // The handlers below check a password through `checked`: without it they
    // ask for the check (logonWanted_) and return nothing, and are run again
    // with its result.
    struct LogonWanted {
        KVXUnicodeString login, password;
        bool admin = false;  // VerifyUserAdmin
    };
    std::optional<LogonWanted> logonWanted_;
    // The result of the check of login and password: nullopt while it is
    // asked for (the handler returns), else 0 or 1 with the error text.
    std::optional<int> logon_result(CheckedLogon* checked, const KVXUnicodeString& login,
                                    const KVXUnicodeString& password, bool admin, KVXUnicodeString& error);
    KVXUnicodeString launch(LaunchedClient* record, const ClientMessage& fields, bool crypted, bool longForm,
                            bool skipCheck, bool& started, CheckedLogon* checked);
    // The password check of a control request (login and password in fields
    // 2 and 3): nullopt when it passed, else the answer to give now: nothing
    // while the check is asked for, or the "->" line of its error.
    std::optional<KVXUnicodeString> control_logon(const ClientMessage& fields, bool admin, CheckedLogon* checked);
    KVXUnicodeString control_close(const ClientMessage& fields, bool skipCheck, CheckedLogon* checked);
    KVXUnicodeString control_info(const ClientMessage& fields, bool skipCheck, CheckedLogon* checked);
    KVXUnicodeString control_kill(const ClientMessage& fields, bool skipCheck, CheckedLogon* checked);
    KVXUnicodeString control_upgrade(const ClientMessage& fields, CheckedLogon* checked);
    // Hands the check that logonWanted_ asks for to a worker; the request is
    // served again when it comes back.
    void check_logon_then_serve(LaunchedClient* record, const KVXUnicodeString& peerAddress,
                                const KVXUnicodeString& text);
    std::map<std::uint64_t, LaunchedClient*> checking_;  // by call id: records waiting for their check
    void add_upgrade_line(ClientMessage& lines) const;
    std::vector<std::unique_ptr<LaunchedClient>> ownedClients_;
    std::vector<std::unique_ptr<LaunchedClient>> forgottenClients_;
    std::vector<std::string> noCheckPeers_;
    int basePort_ = 3000;   // of the launched clients
    int portRange_ = 1000;

    // Reads the requests of the own port (created with it, gone with it).
    std::unique_ptr<RequestReader> requestReader_;
    // The next whole request on the own port (RequestReader::NextRequest; a
    // failure of the listening socket is traced); `dropPrefix`, when not
    // empty, is traced before each dropped peer's line.
    int next_request(BaseSocket& connection, KVXUnicodeString& peerAddress, KVXUnicodeString& text, int timeout,
                     const char* dropPrefix);

    mutable std::mutex serverMutex_;
    // The user of the server's socket, learnt anew from each exchange of the
    // client with a server on this host that had its answer (none learnt
    // from one that failed); reset when the server changes.
    std::optional<uid_t> serverUid_;
    // While a request of a peer that is neither the server nor the client's
    // own user is answered: the answers carry "NoId" in place of the id.
    bool hideClientId_ = false;
    void build_reply_header(ClientMessage& header) const;
    // On a connection to the server on this host: the user of the listener
    // it reached (none when none is listed); nullopt for any other peer.
    struct ServerListener {
        std::optional<uid_t> uid;
    };
    std::optional<ServerListener> server_listener(const BaseSocket& connection, const KVXUnicodeString& host,
                                                  int port) const;
    // After an exchange on that connection had its answer: that listener's
    // user is the server's from now on.
    void learn_server_user(const std::optional<ServerListener>& reached, const KVXUnicodeString& host, int port);
    // Refuses a request as not authorized, traced with the peer.
    void refuse_request(BaseSocket& connection, const KVXUnicodeString& text);
    // A status check relayed by another user's client naming host and port:
    // answered "Alive" when they name the server the client has, once the
    // lookup of host, made on a worker, comes back.
    void check_relayed_status(BaseSocket& connection, const KVXUnicodeString& text, const KVXUnicodeString& host,
                              const KVXUnicodeString& portText);
    std::map<std::uint64_t, std::unique_ptr<BaseSocket>> awaitingLookup_;  // by call id
    // The hand-over that the attach thread is about to send, accepted once.
    std::optional<ClientMessage> expectedHandOver_;

    int open_and_exchange(BaseSocket& socket, const ClientMessage& request, ClientMessage& answer,
                          const KVXUnicodeString& host, int port, KVXUnicodeString& error, int tries, int pause,
                          int connectTimeout, bool keepOpen);

    // The workers of the slow calls, made at the first; their completions run
    // on the loop, from the own port's reader. Last, so that it goes first.
    std::uint64_t nextSlowCall_ = 1;
    std::unique_ptr<base::SlowCalls> slowCalls_;
    // Submits a slow call of the connection's peer; `dropped` runs on the
    // loop in place of `done` when the call gave its place or waited too
    // long. False when the peer, or everyone, has the calls in flight that
    // the bounds allow; `refusal` then tells why, naming the peer when it was
    // refused for its own calls (`kind` names the calls: "password checks"),
    // or is empty when such a refusal was traced within the last 10 s.
    bool submit_slow_call(const BaseSocket& connection, std::function<void()> work, std::function<void()> done,
                          std::function<void(base::SlowCalls::Dropped)> dropped, const char* kind,
                          std::string& refusal);
    // Why a slow call was dropped, for the trace: "its KIND waited ...".
    std::string slow_call_dropped(base::SlowCalls::Dropped why, const char* kind) const;
    std::map<std::string, std::chrono::steady_clock::time_point> lastSlowRefusal_;
};

// Sleeps whole seconds (shortened by the test time scale).
void SleepSeconds(int seconds);

// Whether a connection's peer counts as local: its address is on this host
// (127.0.0.0/8 or the own address) and its socket belongs to `ownUid`.
bool IsLocalPeerAddress(const KVXUnicodeString& peerAddress, const KVXUnicodeString& ownAddress);
bool IsLocalPeer(const KVXUnicodeString& peerAddress, std::optional<uid_t> peerUid,
                 const KVXUnicodeString& ownAddress, uid_t ownUid);
