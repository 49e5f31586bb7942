// The keep-alive engine's records: the pools, the host table, deferred
// payload and command writes over a socket pair with a small send buffer,
// the gathering command and connection-data readers, identifiers, counters
// and the state dump.
#include "KeepAliveEngine.h"
#include "KeepAliveRecords.h"
#include "ProxySockets.h"
#include "ProxyTrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace proxy;
using TC = TunnelConnection;

namespace {

// The log written while it lives, at the level given.
class LogCapture {
public:
    // The level in force is saved before it is replaced, so captures can be used in any test
    // without changing the level for the next one.
    explicit LogCapture(int level = 3) : file_(std::tmpfile()), level_(TraceLevel()) {
        SetTraceOutput(file_);
        SetTraceLevel(level);
    }
    // The trace is taken off the file before the file is closed; the other way round, a later
    // trace line would be written to a closed stream.
    ~LogCapture() {
        SetTraceOutput(nullptr);
        SetTraceLevel(level_);
        std::fclose(file_);
    }
    // Returns everything logged since construction, on each call. Reading up to the end of the
    // file leaves the position behind the last byte, so later trace lines are appended and do not
    // overwrite earlier ones.
    std::string Text() {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }
    bool Has(const std::string& text) { return Text().find(text) != std::string::npos; }

private:
    FILE* file_;
    int level_;
};

// A non-blocking stream socket pair; `a` is the record's side.
struct Pair {
    int a = -1, b = -1;
    // With a size given, both buffers are made small, so that a write of a megabyte is taken only
    // in part and the rest has to be deferred.
    explicit Pair(int sendBuffer = 0) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds);
        a = fds[0];
        b = fds[1];
        if (sendBuffer) {
            ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof sendBuffer);
        }
    }
    // The pair owns both descriptors, though `a` is lent to a record. Tests therefore set the
    // record's sockets back to -1 when done with it, and set `b` to -1 after closing it by hand,
    // so that no descriptor is closed twice.
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    // Takes what has arrived so far without waiting, and so also makes room for the next write
    // from `a`.
    std::string Drain() {
        std::string out;
        char buf[65536];
        ssize_t r;
        while ((r = ::recv(b, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(r));
        return out;
    }
    // The socket must take the whole string in one call. A failed ASSERT leaves this method only;
    // the calling test goes on.
    void Send(const std::string& s) const { ASSERT_EQ(::send(b, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
};

// The pointer is valid only as long as the string is: for a temporary, until the end of the full
// expression that holds the call.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The same seed gives the same bytes in each run, so a failure can be repeated. Each character is
// the low byte of one generated number.
std::string Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Records of a test with their own pools.
struct Fixture {
    // The records work on these three objects, so they are declared ahead of `records`: members
    // are built in this order and destroyed in reverse.
    ConnectionPool pool{16};
    PendingBufferPool buffers;
    HostTable hosts;
    TunnelRecords records{pool, buffers, hosts};
    // Time is a plain field here. Tests move it forward by hand to pass a time-out without
    // waiting.
    Fixture() { records.now = 1000; }
};

}  // namespace

TEST(KeepAliveRecords, ConnectionPoolHoldsExactly32767Records) {
    ConnectionPool pool;
    std::vector<TC*> taken;
    for (size_t i = 0; i < ConnectionPool::kRecords; ++i) {
        TC* r = pool.Take();
        ASSERT_NE(r, nullptr) << i;
        taken.push_back(r);
    }
    EXPECT_EQ(pool.Take(), nullptr);  // the 32768th request
    // A released record is taken again, clean; there is never a second block.
    taken[100]->flags = TC::toClose;
    pool.Release(taken[100]);
    // The pool is full but for the record just released, so this call can only return that one.
    // The flag set before the release shows whether it was cleaned.
    TC* again = pool.Take();
    EXPECT_EQ(again, taken[100]);
    EXPECT_EQ(again->flags, 0u);
    EXPECT_EQ(again->id.Text(), "?");
    EXPECT_EQ(pool.Take(), nullptr);
    // Neighbouring records lie exactly one record size apart, as in an array. A size divisible by
    // 8 keeps the 64-bit fields of each following record aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(taken[1]) - reinterpret_cast<uintptr_t>(taken[0]), sizeof(TC));
    EXPECT_EQ(sizeof(TC) % 8, 0u);
}

TEST(KeepAliveRecords, FullPoolRefusesNewRecordsAndKeepsTheOthers) {
    ConnectionPool pool(3);
    PendingBufferPool buffers;
    HostTable hosts;
    TunnelRecords records(pool, buffers, hosts);
    TC* c = records.TunnelRecord(true, "h", 1, 1);
    TC* t = records.TunnelRecord(false, "h", 1, 2);
    TC* n = records.NewRecord(-1, -1);
    ASSERT_TRUE(c && t && n);
    // The pool's three records are one control, one tube and one new connection. Both ways of
    // asking for a fourth must return null and leave the three list counts as they were.
    EXPECT_EQ(records.NewRecord(-1, -1), nullptr);
    EXPECT_EQ(records.TunnelRecord(false, "h", 1, 3), nullptr);
    EXPECT_EQ(records.controls.count, 1u);
    EXPECT_EQ(records.dataTubes.count, 1u);
    EXPECT_EQ(records.newConnections.count, 1u);
    records.FreeRecord(n);
    // The freed new connection becomes a data tube: the lists share one pool, so a record given
    // back by one can serve another.
    EXPECT_NE(records.TunnelRecord(false, "h", 1, 3), nullptr);
    // Lists are walked head to tail in the order built.
    EXPECT_EQ(records.dataTubes.head, t);
    EXPECT_EQ(records.dataTubes.head->next->targetPort, 3);
}

TEST(KeepAliveRecords, PendingBufferPoolSlotsAndTheGeneralAllocator) {
    PendingBufferPool pool;
    // 40000 bytes are more than the 32768 of a slot, so this request cannot be served from the
    // block.
    uint8_t* large = pool.Take(40000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(pool.OffsetOf(large), -1);  // from the C library
    uint8_t* small = pool.Take(100);
    EXPECT_EQ(pool.OffsetOf(small), 0);  // slot 0 of the block
    std::vector<uint8_t*> slots = {small};
    // A request of exactly 32768 bytes still fits a slot. Slots are handed out in ascending order,
    // so slots[k] is the slot at k * 32768.
    for (int k = 1; k < 10; ++k) slots.push_back(pool.Take(32768));
    // Byte i, bit j (from the most significant) is the slot at i * 262144 + j * 32768.
    EXPECT_EQ(pool.OffsetOf(slots[7]), 0 * 262144 + 7 * 32768);
    // Slot 8 is at 8 * 32768 = 262144, the first slot of the second group of eight.
    EXPECT_EQ(pool.OffsetOf(slots[8]), 1 * 262144 + 0 * 32768);
    EXPECT_EQ(pool.OffsetOf(slots[9]), 1 * 262144 + 1 * 32768);
    // A released slot is the first free one again.
    pool.Release(slots[3]);
    uint8_t* reused = pool.Take(1);
    EXPECT_EQ(pool.OffsetOf(reused), 3 * 32768);
    // Ten slots are in use at this point, the fourth of them through `reused`. Taking the others
    // leaves none free, so even a request of 10 bytes then goes to the C library.
    for (size_t k = 10; k < PendingBufferPool::kSlots; ++k) slots.push_back(pool.Take(10));
    uint8_t* surplus = pool.Take(10);
    EXPECT_EQ(pool.OffsetOf(surplus), -1);  // every slot taken
    EXPECT_EQ(pool.OffsetOf(slots.back()), int64_t(PendingBufferPool::kBlockSize - 32768));
    pool.Release(surplus);
    pool.Release(large);
    // slots[3] was released earlier and is now the same address as `reused`, so it is skipped here
    // and released once, through `reused`.
    for (uint8_t* s : slots)
        if (s != slots[3]) pool.Release(s);
    pool.Release(reused);
}

TEST(KeepAliveRecords, HostTableStoresEachNameOnceUpTo1024) {
    HostTable hosts;
    const char* a = hosts.Intern("appsrv");
    EXPECT_EQ(hosts.Intern("appsrv"), a);
    // "appsrv" is the first name and these are 1023 more, which makes 1024. A further name gets
    // null, while the pointers handed out before stay valid.
    for (int i = 1; i < 1024; ++i) ASSERT_NE(hosts.Intern("h" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(hosts.Intern("one-too-many"), nullptr);
    EXPECT_EQ(hosts.Intern("appsrv"), a);  // names already there are still found
}

TEST(KeepAliveRecords, IdentifiersAndReconnectCounters) {
    // The counter is shared by the whole process, so it is reset for the numbers below to start at
    // 0 whatever ran earlier, and again after use.
    ResetConnectionIdCounter();
    TC r;
    r.host = "averyveryverylonghostname";
    r.port = 18271;
    r.targetPort = 1521;
    TunnelRecords::BuildId(&r);
    EXPECT_EQ(r.id.Text(), "averyveryverylon:18271:01521-0000000000");
    for (int i = 0; i < 100; ++i) TunnelRecords::BuildId(&r);
    // The host is cut to 16 characters, so the parts add up to 16 + 1 + 5 + 1 + 5 + 1 + 10 = 39,
    // and the 40th byte is the terminating NUL. The first build used number 0 and the hundred that
    // followed end at 100.
    EXPECT_EQ(r.id.Text(), "averyveryverylon:18271:01521-0000000100");
    EXPECT_EQ(r.id.bytes[39], '\0');
    TunnelRecords::SetId(&r, std::string(60, 'x'));
    EXPECT_EQ(r.id.Text(), std::string(39, 'x'));
    ResetConnectionIdCounter();

    // The counters travel as full unsigned 64-bit values, at 2^31 and above too.
    KaCommand c;
    c.code = KA_ASK_RECONNECT;
    c.bytesSent = 0x80000000ull;
    c.bytesReceived = 0x1FFFFFFFFull;
    std::string bytes = EncodeKaCommand(c, KaContext::NewConnection);
    KaCommand back;
    ASSERT_EQ(ParseKaCommand(U(bytes), bytes.size(), KaContext::NewConnection, &back), 57);
    EXPECT_EQ(back.bytesSent, 0x80000000ull);
    EXPECT_EQ(back.bytesReceived, 0x1FFFFFFFFull);
    // The comparison is crosswise: what the other end sent must equal what was received here (the
    // fourth argument), and what it received must equal what was sent here (the third).
    EXPECT_TRUE(ReconnectCountersMatch(back.bytesSent, back.bytesReceived, 0x1FFFFFFFFull, 0x80000000ull));
    // 0xFFFFFFFF is the lower half of 0x1FFFFFFFF, so a comparison cut to 32 bits would wrongly
    // accept this pair.
    EXPECT_FALSE(ReconnectCountersMatch(back.bytesSent, back.bytesReceived, 0xFFFFFFFFull, 0x80000000ull));
    EXPECT_FALSE(ReconnectCountersMatch(back.bytesSent, back.bytesReceived, 0x1FFFFFFFFull, 0x00000000ull));
}

TEST(KeepAliveRecords, WriteOrDeferKeepsTheRestAndAFlushResumesTheOtherSide) {
    Fixture f;
    LogCapture log;
    for (bool toExtranet : {true, false}) {
        Pair pair(4096);
        TC* t = f.records.TunnelRecord(false, "h", 1, 2);
        (toExtranet ? t->extranetSocket : t->intranetSocket) = pair.a;
        // Both sides start out being read, so the checks can tell which of the two bits the
        // blocked write clears and the finished flush sets again.
        t->Set(TC::readExtranet | TC::readIntranet);
        std::string data = Random(1 << 20, 7);
        f.records.WriteOrDefer(t, toExtranet, U(data), data.size());
        const uint32_t pendingBit = toExtranet ? TC::extranetPending : TC::intranetPending;
        const uint32_t stopped = toExtranet ? TC::readIntranet : TC::readExtranet;
        ASSERT_TRUE(t->Has(pendingBit));
        EXPECT_FALSE(t->Has(stopped));  // the side that feeds the blocked socket is not read
        const PendingWrite& p = t->pending[toExtranet ? kToExtranet : kToIntranet];
        EXPECT_GT(p.pendingLength, 0u);
        EXPECT_EQ(f.buffers.OffsetOf(p.pendingBuffer), -1);  // more than a slot: the C library
        EXPECT_TRUE(log.Has("Write deferred on " + std::string(toExtranet ? "extranet" : "intranet")));
        // bytesSent counts exactly what reached the intranet socket.
        if (!toExtranet) {
            // Only the intranet direction is checked, as bytesSent belongs to it: the part still
            // pending is not counted until it is flushed.
            EXPECT_EQ(t->bytesSent, data.size() - p.pendingLength);
        }
        std::string got;
        // A null buffer of length 0 adds nothing and only flushes what waits. Draining first makes
        // the room for it, and the bound on the rounds ends the test if a flush never completes.
        for (int round = 0; round < 100000 && t->Has(pendingBit); ++round) {
            got += pair.Drain();
            f.records.WriteOrDefer(t, toExtranet, nullptr, 0);
        }
        // The flush that cleared the pending bit put its last bytes into the socket after the
        // loop's last drain.
        got += pair.Drain();
        EXPECT_EQ(got, data);
        EXPECT_FALSE(t->Has(pendingBit));
        EXPECT_TRUE(t->Has(stopped));  // the completed flush resumes the other side
        EXPECT_EQ(t->pending[toExtranet ? kToExtranet : kToIntranet].pendingBuffer, nullptr);
        if (!toExtranet) {
            EXPECT_EQ(t->bytesSent, data.size());
        }
        EXPECT_TRUE(log.Has("Write completed on "));
        // The sockets belong to the pair, so they are taken out of the record before it is freed.
        t->extranetSocket = t->intranetSocket = -1;
        f.records.FreeRecord(t);
    }
}

TEST(KeepAliveRecords, ASmallDeferredWriteTakesASlotAndAHardFailureClosesTheTube) {
    Fixture f;
    LogCapture log;
    Pair pair(4096);
    TC* t = f.records.TunnelRecord(false, "h", 1, 2);
    t->extranetSocket = pair.a;
    std::string fill = Random(1 << 20, 3);
    size_t sent = 0;
    // More is offered than the small buffer holds, so the ten bytes that follow cannot be sent at
    // all and wait whole. They fit a slot, unlike the megabyte of the test before.
    nonblocking::SendSome(pair.a, fill.data(), fill.size(), &sent);  // the socket is full now
    std::string data = "0123456789";
    f.records.WriteOrDefer(t, true, U(data), data.size());
    ASSERT_TRUE(t->Has(TC::extranetPending));
    EXPECT_EQ(f.buffers.OffsetOf(t->pending[kToExtranet].pendingBuffer), 0);
    // More data for a socket with pending bytes go behind them.
    f.records.WriteOrDefer(t, true, U(std::string("abc")), 3);
    // The 10 bytes already waiting and the 3 new ones share one buffer, which keeps their order.
    EXPECT_EQ(t->pending[kToExtranet].pendingLength, 13u);
    ::close(pair.b);
    pair.b = -1;
    // With the peer closed, this flush meets a real send error and not a full socket, so nothing
    // can be retried and the record is marked. The log shows "?" because the tube was given no id.
    f.records.WriteOrDefer(t, true, nullptr, 0);
    EXPECT_TRUE(t->Has(TC::toClose));
    EXPECT_TRUE(log.Has("Write error on extranet socket of ?"));
    t->extranetSocket = -1;
    f.records.FreeRecord(t);  // releases the slot
    // A slot still held by the freed record would make this request land on the next one instead
    // of slot 0.
    EXPECT_EQ(f.buffers.OffsetOf(f.buffers.Take(5)), 0);
}

TEST(KeepAliveRecords, ADeferredCommandIsNeverInterleaved) {
    Fixture f;
    LogCapture log;
    Pair pair(4096);
    TC* c = f.records.TunnelRecord(true, "h", 1, 1);
    c->extranetSocket = pair.a;
    c->Set(TC::readExtranet);
    std::string fill(200000, 'F');
    size_t sent = 0;
    nonblocking::SendSome(pair.a, fill.data(), fill.size() - 20, &sent);
    // Room is left for part of a command at most.
    std::string first;
    KaCommand close;
    close.code = KA_ASK_CLOSE;
    close.id.Set("first-tube-id");
    // WriteCommand also reports success for a command that had to wait; only a hard failure
    // returns false, as at the end of this test.
    ASSERT_TRUE(f.records.WriteCommand(c, close, KaContext::Established));
    ASSERT_TRUE(c->Has(TC::extranetPending));
    // This mark tells waiting commands from waiting payload. A finished payload flush turns
    // reading of the opposite side back on; for commands alone it must not, as nothing was stopped
    // for them.
    EXPECT_TRUE(c->pending[kToExtranet].commandOnly);
    KaCommand keep;
    keep.code = KA_KEEP_ALIVE;
    ASSERT_TRUE(f.records.WriteCommand(c, keep, KaContext::Established));
    close.id.Set("second-tube-id");
    ASSERT_TRUE(f.records.WriteCommand(c, close, KaContext::Established));
    // The write time is taken from the fixture's clock, even though these commands are still
    // waiting.
    EXPECT_EQ(c->lastWriteTime, 1000);
    std::string got;
    for (int round = 0; round < 100000 && c->Has(TC::extranetPending); ++round) {
        got += pair.Drain();
        f.records.WriteOrDefer(c, true, nullptr, 0);
    }
    got += pair.Drain();
    close.id.Set("first-tube-id");
    // The commands must leave in the order written, each whole, although the first may have been
    // cut in the middle. `sent` is the number of filler bytes the socket took, so the commands
    // begin at that offset of what was received.
    std::string expected = EncodeKaCommand(close, KaContext::Established) + EncodeKaCommand(keep, KaContext::Established);
    close.id.Set("second-tube-id");
    expected += EncodeKaCommand(close, KaContext::Established);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(got.substr(0, sent), fill.substr(0, sent));
    EXPECT_EQ(got.substr(sent), expected);
    // Completing the rest of commands changes no read bit.
    EXPECT_EQ(c->flags & (TC::readIntranet | TC::readExtranet), uint32_t(TC::readExtranet));
    // A hard failure marks the record toClose and says so.
    ::close(pair.b);
    pair.b = -1;
    EXPECT_FALSE(f.records.WriteCommand(c, keep, KaContext::Established));
    EXPECT_TRUE(c->Has(TC::toClose));
    EXPECT_TRUE(log.Has("Write command data failed on ? ( "));
    c->extranetSocket = -1;
}

TEST(KeepAliveRecords, CommandsAndConnectionDataAreGatheredByteByByte) {
    Fixture f;
    LogCapture log;
    Pair pair;
    TC* r = f.records.NewRecord(-1, pair.a);
    KaCommand connect;
    connect.code = KA_ASK_CONNECT;
    connect.id.Set("appsrv:18271:18271-0000000000");
    connect.port = 1521;
    std::string bytes = EncodeKaCommand(connect, KaContext::NewConnection);
    // Sends all but the last byte, one at a time. Each call has to keep what came before in the
    // record and report that more is needed.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        pair.Send(bytes.substr(i, 1));
        EXPECT_EQ(f.records.ReadCommand(r, bytes.size()), Gather::More) << i;
    }
    pair.Send(bytes.substr(bytes.size() - 1));
    ASSERT_EQ(f.records.ReadCommand(r, bytes.size()), Gather::Complete);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r->input), r->inputLength), bytes);
    r->extranetSocket = -1;

    Pair app;
    TC* n = f.records.NewRecord(app.a, -1);
    ConnectionData cd{"appsrv", 18271, 1521};
    std::string data = EncodeConnectionData(cd);
    const char* host = nullptr;
    int32_t peerPort = 0, targetPort = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        app.Send(data.substr(i, 1));
        EXPECT_EQ(f.records.ReadConnectionData(n, &host, &peerPort, &targetPort), Gather::More) << i;
    }
    // The last byte and the first payload arrive together. The reader must stop at the end of its
    // own item, because what follows belongs to the application's stream and is relayed later.
    app.Send(data.substr(data.size() - 1) + "payload");
    ASSERT_EQ(f.records.ReadConnectionData(n, &host, &peerPort, &targetPort), Gather::Complete);
    EXPECT_STREQ(host, "appsrv");
    // The host is returned as the table's own pointer, so it does not depend on the record's input
    // buffer.
    EXPECT_EQ(host, f.hosts.Intern("appsrv"));
    EXPECT_EQ(peerPort, 18271);
    EXPECT_EQ(targetPort, 1521);
    char rest[16] = {};
    EXPECT_EQ(::recv(app.a, rest, sizeof rest, MSG_DONTWAIT), 7);  // the payload stays unread
    n->intranetSocket = -1;
}

TEST(KeepAliveRecords, ReadersReportClosesTimeOutsAndBadData) {
    struct Case {
        std::string name;
        std::string sent;
        bool connectionData;
        bool close;
        int64_t later;  // seconds after the start of the wait
        std::string logged;
    };
    ConnectionData tooHigh{"h", 70000, 1};
    ConnectionData zeroPort{"h", 1, 0};
    // The literals are split after the hex escape because the letters a, b and c are hex digits
    // and would be taken into it. Explicit lengths keep the NUL inside "ho\0st". In the first case
    // 4 bytes are received: the code and three more.
    const std::vector<Case> cases = {
        {"closed mid-command", std::string("\x02" "abc", 4), false, true, 0,
         "Read control failed on ? : expected size 45, received 4\n"},
        {"closed before a byte", "", false, true, 0, "Read control failed on ? ( Graceful shutdown in progress. )\n"},
        {"half a command past the time-out", std::string("\x01\x02", 2), false, false, 31,
         "Read control failed on ? ( Connection timed out. )\n"},
        {"no data past the time-out", "", true, false, 31, "ReadConnectionData length failed ( Connection timed out. )\n"},
        {"data closed in the middle", std::string("\x05" "ab", 3), true, true, 0, "ReadConnectionData invalid data received\n"},
        {"closed before the length", "", true, true, 0, "ReadConnectionData length failed ( Graceful shutdown in progress. )\n"},
        {"a port past 65535", EncodeConnectionData(tooHigh), true, false, 0, "ReadConnectionData invalid data received\n"},
        {"a port 0", EncodeConnectionData(zeroPort), true, false, 0, "ReadConnectionData invalid data received\n"},
        {"a host holding a NUL", EncodeConnectionData({std::string("ho\0st", 5), 1, 2}), true, false, 0,
         "ReadConnectionData invalid data received\n"},
    };
    for (const auto& c : cases) {
        Fixture f;
        LogCapture log;
        Pair pair;
        TC* r = c.connectionData ? f.records.NewRecord(pair.a, -1) : f.records.NewRecord(-1, pair.a);
        if (!c.sent.empty()) pair.Send(c.sent);
        if (c.close) {
            ::close(pair.b);
            pair.b = -1;
        }
        Gather g = Gather::More;
        const char* host = nullptr;
        int32_t p1 = 0, p2 = 0;
        // Two steps run at the starting time, so the wait has begun before the third moves the
        // clock. With `later` at 31 the clock goes from 1000 to 1031, and an unfinished read must
        // then fail.
        for (int step = 0; step < 4 && g == Gather::More; ++step) {
            if (step == 2) f.records.now += c.later;
            if (c.connectionData) {
                g = f.records.ReadConnectionData(r, &host, &p1, &p2);
            } else {
                // A command is read in two stages: one byte for the code, then the size that the
                // code implies. The second stage is skipped after a failure, so that its result
                // cannot replace Failed.
                if (r->inputLength == 0) g = f.records.ReadCommand(r, 1);
                if (r->inputLength > 0 && g != Gather::Failed)
                    g = f.records.ReadCommand(r, size_t(KaCommandSize(r->input[0], KaContext::NewConnection)));
            }
        }
        EXPECT_EQ(g, Gather::Failed) << c.name;
        std::string text = log.Text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << "\n" << text;
        r->extranetSocket = r->intranetSocket = -1;
    }
}

// Random bytes, sent in random pieces, through both readers: a reader never
// takes more than its item, never completes a bad one and never fails on a
// good one it was given whole.
TEST(KeepAliveRecords, RandomMutationOfTheReaders) {
    // The fixed seed makes all 1500 rounds the same in each run, so a round number in a failure is
    // enough to find it again.
    std::mt19937 rng(39);
    KaCommand base;
    base.code = KA_ASK_RECONNECT;
    base.id.Set("appsrv:18271:01521-0000000007");
    base.bytesSent = 5;
    base.bytesReceived = 1ull << 33;
    const std::vector<std::string> seeds = {EncodeKaCommand(base, KaContext::NewConnection),
                                            EncodeConnectionData({"appsrv", 18271, 1521}),
                                            std::string("\x01\x10\x27\x00\x00", 5), std::string("\x07", 1)};
    for (int round = 0; round < 1500; ++round) {
        std::string input = seeds[rng() % seeds.size()];
        // From none to three edits: with none, the seed goes through unchanged, so good input is
        // covered too. An edit replaces, removes or inserts one byte, and the loop stops at an
        // empty string, where there is no position to pick.
        const int edits = static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !input.empty(); ++e) {
            switch (rng() % 3) {
            case 0: input[rng() % input.size()] = static_cast<char>(rng()); break;
            case 1: input.erase(rng() % input.size(), 1); break;
            default: input.insert(rng() % (input.size() + 1), 1, static_cast<char>(rng())); break;
            }
        }
        // The reader is chosen independently of the seed, so each one is also fed items made for
        // the other.
        const bool connectionData = rng() % 2;
        Fixture f;
        LogCapture log(0);
        Pair pair;
        TC* r = connectionData ? f.records.NewRecord(pair.a, -1) : f.records.NewRecord(-1, pair.a);
        size_t at = 0;
        Gather g = Gather::More;
        const char* host = nullptr;
        int32_t p1 = 0, p2 = 0;
        while (g == Gather::More) {
            if (at < input.size()) {
                // A piece has at least one byte and at most all that is left. Once everything is
                // sent the peer is closed, so a reader still waiting for bytes fails and the loop
                // ends.
                size_t piece = 1 + rng() % (input.size() - at);
                pair.Send(input.substr(at, piece));
                at += piece;
            } else if (pair.b >= 0) {
                ::close(pair.b);
                pair.b = -1;
            }
            if (connectionData) {
                g = f.records.ReadConnectionData(r, &host, &p1, &p2);
            } else {
                if (r->inputLength == 0) g = f.records.ReadCommand(r, 1);
                if (r->inputLength > 0 && g != Gather::Failed) {
                    int size = KaCommandSize(r->input[0], KaContext::NewConnection);
                    if (size < 0) {
                        // No size can be derived from an unknown code, so the round stops here.
                        // Leaving the result at More skips the checks for completed and failed
                        // reads below.
                        g = Gather::More;  // an unknown code: the engine refuses it
                        break;
                    }
                    g = f.records.ReadCommand(r, static_cast<size_t>(size));
                }
            }
        }
        ASSERT_LE(r->inputLength, kMaxGathered);
        ASSERT_LE(r->inputLength, input.size());
        // Whatever the outcome, the gathered bytes are an exact prefix of the input: nothing lost,
        // repeated or reordered between the pieces.
        ASSERT_EQ(std::string(reinterpret_cast<char*>(r->input), r->inputLength), input.substr(0, r->inputLength));
        if (g == Gather::Complete && connectionData) {
            ConnectionData parsed;
            // The parser, given the whole input at once, must accept the same item and use the
            // same number of bytes as the reader that gathered it in pieces.
            ASSERT_EQ(ParseConnectionData(U(input), input.size(), &parsed), int(r->inputLength));
            EXPECT_EQ(std::string(host), parsed.host);
            EXPECT_EQ(p1, parsed.peerPort);
        }
        if (g == Gather::Complete && !connectionData) {
            KaCommand parsed;
            EXPECT_EQ(ParseKaCommand(U(input), input.size(), KaContext::NewConnection, &parsed), int(r->inputLength));
        }
        // Only commands are checked here: connection data can fail with all its bytes present,
        // when its content is bad.
        if (g == Gather::Failed && !connectionData) {
            // Failing, the whole command was not there.
            int size = KaCommandSize(uint8_t(input.empty() ? 0 : input[0]), KaContext::NewConnection);
            EXPECT_TRUE(input.empty() || size < 0 || input.size() < size_t(size)) << round;
        }
        r->extranetSocket = r->intranetSocket = -1;
    }
}

TEST(KeepAliveRecords, DumpShowsEveryRecordWithQuestionMarksAndNull) {
    Fixture f;
    LogCapture log;
    TC* c = f.records.TunnelRecord(true, "h", 1, 1);
    TunnelRecords::SetId(c, "h:00001:00001-0000000000");
    // The 7 is only a number for the dump to print, padded to "00007"; no socket was opened for
    // it. It is set back to -1 at the end so that no real descriptor of that number can be closed
    // through this record.
    c->extranetSocket = 7;
    c->Set(TC::requestSent | TC::readExtranet);
    TC* t = f.records.TunnelRecord(false, "h", 1, 2);
    t->control = c;
    // 2^32 is the smallest value that would print as 0 if the dump cut the counter to 32 bits.
    t->bytesSent = 1ull << 32;
    t->bytesReceived = 12;
    // This tube is given no control, which is what the dump line with "control=null" comes from.
    TC* lone = f.records.TunnelRecord(false, "h", 1, 3);
    f.records.NewRecord(-1, -1);
    f.records.DumpState();
    std::string text = log.Text();
    EXPECT_NE(text.find("<T> ----- state of connections -----\n"), std::string::npos);
    EXPECT_NE(text.find("<T> ----- new connections waiting first input 1\n"), std::string::npos);
    EXPECT_NE(text.find("<T> ----- control connections\n"), std::string::npos);
    EXPECT_NE(text.find("<T> id=h:00001:00001-0000000000 status=92000000 fd=00007\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<T> ----- data connections\n"), std::string::npos);
    EXPECT_NE(text.find("<T> id=? control=h:00001:00001-0000000000 status=0000 fd=-0001,-0001 bytes sent=4294967296 "
                        "bytes received=12\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<T> id=? control=null status=0000"), std::string::npos);
    c->extranetSocket = -1;
    (void)lone;
}

// The engine with a full pool: the new application's tube is refused with the
// log line, and the tube already there goes on relaying.
TEST(KeepAliveRecords, AFullPoolRefusesTheNewTubeAndTheOthersGoOn) {
    ConnectionPool pool(3);
    PendingBufferPool buffers;
    HostTable hosts;
    KeepAliveEngine engine(pool, buffers, hosts);
    engine.records.now = 1000;
    LogCapture log;
    // The tube gets one end of each pair. The test keeps the other ends, playing the application
    // on `local` and the far end on `remote`.
    Pair local, remote;
    TC* control = engine.records.TunnelRecord(true, hosts.Intern("h"), 1, 1);
    TC* tube = engine.records.TunnelRecord(false, hosts.Intern("h"), 1, 2);
    tube->control = control;
    tube->intranetSocket = local.a;
    tube->extranetSocket = remote.a;
    tube->Set(TC::readExtranet | TC::readIntranet);
    Pair app;
    TC* fresh = engine.records.NewRecord(app.a, -1);
    ASSERT_NE(fresh, nullptr);  // the third and last record
    app.Send(EncodeConnectionData({"h", 1, 2}));
    // Events are called directly, without a running loop. The new connection already holds the
    // last of the three records, so its connection data is read in full and the refusal comes only
    // when a tube is needed for it.
    engine.IntranetAcceptedEvent(fresh, false);
    EXPECT_TRUE(log.Has("<E> Command failed : maximum connections reached\n"));
    EXPECT_TRUE(fresh->Has(TC::toClose));
    EXPECT_EQ(engine.records.dataTubes.count, 1u);
    local.Send("still relayed");
    // The refusal must not touch the tube made earlier: 13 bytes from its application pass to the
    // far socket and are counted in bytesReceived.
    engine.IntranetReadEvent(tube);
    EXPECT_EQ(remote.Drain(), "still relayed");
    EXPECT_EQ(tube->bytesReceived, 13u);
    tube->intranetSocket = tube->extranetSocket = -1;
    fresh->intranetSocket = -1;
}
