/*
 * Sets up and tears down the agent's shared state and carries its messages as texts of "|"-joined
 * fields. Outgoing requests go through open_and_exchange, which connects, writes, reads one answer
 * and splits it; the public exchange calls only choose whether the connection stays open and
 * whether a failed request is kept. Incoming requests come from next_request, whose reader is tied
 * to ownSocket, and are answered under a header of three fields. Slow calls go to a worker pool
 * made on first use, and the own port's reader is what collects their results, so the two are
 * linked whichever is made first.
 */
#include "AgentContext.h"

#include <chrono>
#include <thread>

#include "FairShare.h"
#include "KVXEnvironment.h"

// Since nothing is escaped, a field holding the separator does not survive the round trip: the
// fields "a|b" and "c" are joined as "a|b|c" and split again into three. Callers that count fields
// must keep "|" out of the values.
KVXUnicodeString JoinClientMessage(const ClientMessage& fields) {
    KVXUnicodeString text;
    BaseString::CreateString(text, fields, kMessageSeparator);
    return text;
}

ClientMessage SplitClientMessage(const KVXUnicodeString& text) {
    ClientMessage fields;
    BaseString::CreateListOfString(fields, text, kMessageSeparator, -1);
    return fields;
}

void SleepSeconds(int seconds) { BaseString::SleepScaledSeconds(seconds); }

// Both command lists exist, empty, from here until the destructor. sleepFunction and readFilePiece
// start with the real operations and can be replaced afterwards.
AgentContext::AgentContext()
    : knownServerVersions{"RolloutServer V1.3.9", "RolloutServer V1.4", "RolloutServer V1.5.0",
                          "RolloutServer V1.5",   "RolloutServer V1.6", "RolloutServer V1.7",
                          "RolloutServer V1.8",   "RolloutServer V1.9"},
      serverSenderCodes{"CODEROLLOUTCLIENT", "RolloutServer V1."},
      controlSenderCodes{"CODEROLLOUTCLIENT", "RolloutClient V1."},
      commandsToActivate(std::make_unique<KVXListVal<Command*>>()),
      activatedCommands(std::make_unique<KVXListVal<Command*>>()),
      sleepFunction(SleepSeconds),
      readFilePiece([](std::FILE* file, char* buffer, std::size_t size) -> std::int64_t {
          // An element size of 1 makes the result a byte count, so a short last piece is reported
          // exactly.
          std::size_t n = std::fread(buffer, 1, size, file);
          // Bytes read before a failure are still delivered; the failure shows as -1 on the next
          // call that gets nothing, because the stream's error flag stays set. Zero bytes without
          // that flag is the normal end.
          if (n == 0 && std::ferror(file)) return -1;
          return static_cast<std::int64_t>(n);
      }) {}

AgentContext::~AgentContext() {
    // Runs while both command lists still exist, because it empties them before it frees the
    // sequence they point into.
    CloseSequence();
    CloseClientSocket();
    commandsToActivate.reset();
    activatedCommands.reset();
    // The records of launchedClients belong to the daemon loop, which
    // releases them; only the list goes here.
    if (attachThread) {
        win::CloseHandle(attachThread);
        attachThread = nullptr;
    }
}

// Can be called repeatedly: without a loaded sequence it returns at once and leaves the lists and
// sequenceHostType as they are.
void AgentContext::CloseSequence() {
    if (!sequence) return;
    virtualSequences.RemoveAll();
    // The command lists point into the sequence: they go with it.
    if (commandsToActivate) commandsToActivate->RemoveAll();
    if (activatedCommands) activatedCommands->RemoveAll();
    // Freed only after the lists are empty, so none of them is left holding pointers to deleted
    // commands.
    sequence.reset();
    sequenceHostType = hostType;
}

void AgentContext::CloseClientSocket() {
    // The reader was built on a reference to *ownSocket, so it must go before the socket. The next
    // next_request then makes a new reader for whatever socket is set by that time.
    requestReader_.reset();
    ownSocket.reset();
}

// Returns the reader's own result, or 1 at once when there is no own socket. The reader is made on
// the first call; the limits are compared on every call, so changed settings take effect without a
// new reader.
int AgentContext::next_request(BaseSocket& connection, KVXUnicodeString& peerAddress, KVXUnicodeString& text,
                               int timeout, const char* dropPrefix) {
    if (!ownSocket) return 1;
    if (!requestReader_) {
        requestReader_ = std::make_unique<RequestReader>(*ownSocket);
        // Copied into the callback, which outlives this call. It is fixed when the reader is made:
        // a different dropPrefix on a later call has no effect while that reader lives.
        std::string prefix = dropPrefix ? dropPrefix : "";
        requestReader_->SetDropReport([prefix](const std::string& why) {
            if (!prefix.empty()) BaseString::PutTrace(prefix, 1);
            BaseString::PutTrace(why, 1);
        });
    }
    RequestReader::Limits limits;
    limits.requestTimeout = readTimeout;
    // Values out of range fall back to the defaults: an idle timeout of 0 becomes 30 seconds, and
    // a share of 0 or 101 becomes 50 percent, while 1 and 100 are kept.
    limits.idleTimeout = peerIdleTimeout > 0 ? peerIdleTimeout : 30;
    limits.slots = kPeerSlots;
    limits.sharePercent = peerSharePercent >= 1 && peerSharePercent <= 100 ? static_cast<std::uint32_t>(peerSharePercent) : 50;
    // Covers a pool that is older than the reader, as after the own socket was replaced. Without
    // the wakeup, finished calls would not be collected while the reader waits.
    if (slowCalls_) requestReader_->SetWakeup(slowCalls_->ready_fd(), [this] { slowCalls_->collect(); });
    const RequestReader::Limits& now = requestReader_->GetLimits();
    // The limits are handed over only when one of the four differs from what the reader already
    // uses.
    if (now.requestTimeout != limits.requestTimeout || now.idleTimeout != limits.idleTimeout ||
        now.sharePercent != limits.sharePercent || now.slots != limits.slots)
        requestReader_->SetLimits(limits);
    const int rc = requestReader_->NextRequest(connection, peerAddress, text, timeout);
    if (rc == 1) BaseString::PutTrace(requestReader_->LastError(), 1);
    return rc;
}

// The pool alone decides on acceptance; the rest of the method only words the refusal. False with
// an empty refusal therefore still means refused, and the caller must answer the request either
// way.
bool AgentContext::submit_slow_call(const BaseSocket& connection, std::function<void()> work,
                                    std::function<void()> done, std::function<void(base::SlowCalls::Dropped)> dropped,
                                    const char* kind, std::string& refusal) {
    if (!slowCalls_) {
        base::SlowCalls::Limits bounds;
        bounds.workers = kSlowCallWorkers;
        bounds.per_peer = kSlowCallsPerPeer;
        bounds.in_all = kSlowCallsInFlight;
        bounds.most_workers = kSlowCallsInFlight;
        // Read once, when the pool is made: a later change of readTimeout does not move this
        // deadline. Zero or a negative value gives 900 seconds.
        bounds.queue_deadline = std::chrono::seconds(readTimeout > 0 ? readTimeout : 900);
        slowCalls_ = std::make_unique<base::SlowCalls>(bounds);
        // The other order: the reader already exists, so it is told of the new pool now instead of
        // at the next next_request.
        if (requestReader_) requestReader_->SetWakeup(slowCalls_->ready_fd(), [this] { slowCalls_->collect(); });
    }
    // Calls are counted under this key, taken from the connected socket and not from anything the
    // request says.
    const std::string peer = base::identify_peer(connection.GetDescriptor()).key();
    const base::SlowCalls::Submitted taken =
        slowCalls_->submit(peer, std::move(work), std::move(done), std::move(dropped));
    refusal.clear();
    if (taken) return true;
    // A peer that keeps its calls in flight retries as fast as it is refused:
    // refusals are traced once in a while only, those of a peer for its own
    // calls by peer, those for the bound in all together.
    const bool own = taken.outcome == base::SlowCalls::Outcome::peer_full;
    // The empty key stands for the bound in all, so refusals of many peers for that bound share
    // one entry and one trace per interval.
    const std::string key = own ? peer : std::string();
    const auto now = std::chrono::steady_clock::now();
    auto last = lastSlowRefusal_.find(key);
    // The time is left untouched here, so the interval runs from the last traced refusal: after
    // one at 0 s, one at 4 s is silent and one at 10 s is traced again, however many came between.
    if (last != lastSlowRefusal_.end() && now - last->second < std::chrono::seconds(10)) return false;
    // Keeps the map from growing with the number of peers. The price is that peers forgotten here
    // may be traced again before their 10 seconds are over.
    if (lastSlowRefusal_.size() > 1024) lastSlowRefusal_.clear();
    lastSlowRefusal_[key] = now;
    refusal = own ? peer + " has the " + kind + " in flight that it may"
                  : "the " + std::string(kind) + " in flight of all peers are at their bound (" + peer + " has " +
                        std::to_string(slowCalls_->in_flight(peer)) + ")";
    return false;
}

// Every reason other than displaced is worded as a wait that lasted too long, so a new kind of
// drop needs its own branch here.
std::string AgentContext::slow_call_dropped(base::SlowCalls::Dropped why, const char* kind) const {
    if (why == base::SlowCalls::Dropped::displaced)
        return std::string("it gave its place among the ") + kind + " in flight to another peer's";
    return std::string("it waited ") + std::to_string(readTimeout) + " s for a worker among the " + kind + " in flight";
}

void AgentContext::ExportEnvironment(KVXUnicodeString& field, std::string_view name, std::string_view value,
                                     bool removeFirst) {
    std::string bare = std::string(name) + "=";
    // Done before the field changes, so the variable is already removed while its old text is
    // being overwritten.
    if (removeFirst) KVXPutEnv(bare);
    field.clear();
    field += bare;
    field += value;
    KVXPutEnv(field);
}

// The order is fixed, as the reply code relies on the id being field 3: short name "box", type
// "Linux" and id "17" give "Client|box,Linux|17".
void AgentContext::BuildClientHeader(ClientMessage& header) const {
    header.RemoveAll();
    header.Append(KVXUnicodeString("Client"));
    header.Append(KVXUnicodeString(ownShortName + "," + hostType));
    header.Append(clientId);
}

void AgentContext::build_reply_header(ClientMessage& header) const {
    BuildClientHeader(header);
    // Fields count from 1, so this replaces the client id just appended; the number of fields
    // stays the same for the receiver.
    if (hideClientId_) header[3] = KVXUnicodeString("NoId");
}

// The text becomes field 4. A failed write is only traced, so the caller cannot tell from here
// whether the peer got its answer.
void AgentContext::SendReply(BaseSocket& connection, const KVXUnicodeString& text) const {
    ClientMessage message;
    build_reply_header(message);
    message.Append(text);
    if (connection.WriteToBaseSocket(JoinClientMessage(message)) != 0)
        BaseString::PutTrace(connection.BaseSocketGetLastError(), 1);
}

// Each text becomes a field of its own from field 4 on: two texts make a message of five fields.
void AgentContext::SendReplyList(BaseSocket& connection, const ClientMessage& texts) const {
    ClientMessage message;
    build_reply_header(message);
    message.Append(texts);
    if (connection.WriteToBaseSocket(JoinClientMessage(message)) != 0)
        BaseString::PutTrace(connection.BaseSocketGetLastError(), 1);
}

// Only the connect is repeated. Once connected, a failed write or read ends the exchange with -1,
// so a request the server may already have received is not sent twice.
int AgentContext::open_and_exchange(BaseSocket& socket, const ClientMessage& request, ClientMessage& answer,
                                    const KVXUnicodeString& host, int port, KVXUnicodeString& error, int tries,
                                    int pause, int connectTimeout, bool keepOpen) {
    // Cleared first, so a failure leaves no fields or error text of an earlier exchange with the
    // caller.
    answer.RemoveAll();
    error.clear();
    KVXUnicodeString text = JoinClientMessage(request);
    bool connected = false;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        int rc = connectTimeout > 0 ? socket.OpenConnectionToServerNonBlocking(host, port, connectTimeout)
                                    : socket.OpenConnectionToServer(host, port);
        if (rc == 0) {
            connected = true;
            break;
        }
        // No sleep follows the last attempt, and the pause is at least 1 second: 3 tries with
        // pause 0 sleep twice, 2 seconds in all.
        if (attempt < tries) sleepFunction(pause < 1 ? 1 : pause);
    }
    if (!connected) {
        error = KVXUnicodeString(socket.BaseSocketGetLastError());
        // With no attempt made, the socket's last error would not belong to this call, so a text
        // naming host and port takes its place; it also serves when the socket gives no text.
        if (tries < 1 || error.empty())
            error = KVXUnicodeString("connect to " + host + ":" + std::to_string(port) +
                                     " failed : no connection attempt");
        return -1;
    }
    // Before the request: the server is surely listening still. What it
    // names is taken only once the exchange has had its answer: a listener
    // that took the connection and closed it without one is no server.
    const std::optional<ServerListener> reached = server_listener(socket, host, port);
    if (socket.WriteToBaseSocket(text) != 0) {
        error = KVXUnicodeString(socket.BaseSocketGetLastError());
        socket.CloseBaseSocket();
        return -1;
    }
    KVXUnicodeString reply;
    if (socket.ReadFromBaseSocketNonBlocking(reply, readTimeout) != 0) {
        error = KVXUnicodeString(socket.BaseSocketGetLastError());
        socket.CloseBaseSocket();
        return -1;
    }
    learn_server_user(reached, host, port);
    if (!keepOpen) socket.CloseBaseSocket();
    answer = SplitClientMessage(reply);
    // An empty answer gives 0, which is a success; only -1 means that no answer came.
    return answer.Size();
}

int AgentContext::ExchangeWithServer(const ClientMessage& request, ClientMessage& answer,
                                     const KVXUnicodeString& host, const int& port, KVXUnicodeString& error,
                                     const int& save, const int& tries, const int& pause,
                                     const int& connectTimeout) {
    BaseSocket socket;
    int n = open_and_exchange(socket, request, answer, host, port, error, tries, pause, connectTimeout, false);
    if (n >= 0) return n;
    if (save) {
        // Only the joined text is kept, without host and port, so whoever sends it later must
        // choose the destination.
        savedMessages.Append(JoinClientMessage(request));
        BaseString::PutTrace("Message saved...(Error from client-server : ", error, ")", 1);
    }
    return -1;
}

// On success the caller owns the open connection and has to close it. A failed write or read has
// already closed it here.
int AgentContext::AskServer(BaseSocket& connection, const ClientMessage& request, ClientMessage& answer,
                            const KVXUnicodeString& host, const int& port, KVXUnicodeString& error,
                            const int& tries, const int& pause, const int& connectTimeout) {
    return open_and_exchange(connection, request, answer, host, port, error, tries, pause, connectTimeout, true);
}

int AgentContext::ExchangeWithServer(const ClientMessage& request, ClientMessage& answer,
                                     const KVXUnicodeString& host, int port, KVXUnicodeString& error,
                                     const ExchangeParameters& p) {
    // The order differs from the struct, where save comes last: here it comes before tries. All
    // four are ints, so a swap would compile unnoticed.
    return ExchangeWithServer(request, answer, host, port, error, p.save, p.tries, p.pause, p.connectTimeout);
}

int AgentContext::AskServer(BaseSocket& connection, const ClientMessage& request, ClientMessage& answer,
                            const KVXUnicodeString& host, int port, KVXUnicodeString& error,
                            const ExchangeParameters& p) {
    // p.save is not passed on: a row with save set still keeps nothing when used through
    // AskServer.
    return AskServer(connection, request, answer, host, port, error, p.tries, p.pause, p.connectTimeout);
}
