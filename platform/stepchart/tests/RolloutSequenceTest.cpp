/*
 * Tests the statement reader and writer, the choice of due commands, retries, time-outs, data
 * texts, host look-up and real process runs. Most tests build a sequence from statement texts
 * through load(), fetch commands by name and then set states and return codes by hand, so no
 * process runs except in the activation test. The due() and finish() helpers stand in for the
 * controlling loop: one recomputes what may start, the other records an end. Lists count from 1
 * throughout, so index 1 is the first element. Within a test the steps build on one another,
 * because states, retries, armed stages and data marks stay in the loaded objects.
 */
#include "RolloutSequence.h"

#include <gtest/gtest.h>

#include <random>

#include "TempDir.h"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Keeps the sequence next to the pointers into it, so that the entries of virtuals stay valid as
// long as the sequence does. RolloutSequence can be neither copied nor moved, which is why this
// struct is handed around through a unique_ptr.
struct Loaded {
    RolloutSequence sequence;
    KVXListVal<Sequence*> virtuals;
    // Neither 0 nor 1, so a result that was never assigned cannot pass for an accepted or a
    // refused load.
    int result = -1;
};

// Puts a "RelSeqNew" field in front and reads with position 0, so the header is skipped and the
// first statement given here gets number 1 in the checked lines. The load result is stored, not
// asserted, because some tests expect a refusal.
std::unique_ptr<Loaded> load(std::initializer_list<const char*> statements, int checkAll = 1) {
    auto l = std::make_unique<Loaded>();
    KVXListValKVXUnicodeString fields{"RelSeqNew"};
    for (const char* s : statements) fields.Append(KVXUnicodeString(s));
    l->result = l->sequence.LoadRolloutSequenceFromListOfString(fields, 0, l->virtuals, checkAll);
    return l;
}

// Keeps the order of the list, so the expectations also pin down the order in which commands are
// reported.
std::vector<std::string> names(const KVXListVal<Command*>& commands) {
    std::vector<std::string> out;
    for (Command* c : commands) out.push_back(c->GetCommandName());
    return out;
}

// Sequence states are refreshed from the commands first, since a command can wait for a sequence;
// only then is the due list recomputed and read. Reading the list without these two steps could
// show the situation before the last state change.
std::vector<std::string> due(RolloutSequence& s) {
    s.CheckRolloutSequenceState(0);
    s.UpdateListOfCommand();
    KVXListVal<Command*> list;
    s.GetListOfCommandToActivate(list);
    return names(list);
}

// Records an end without a process. Both values matter: a command blocks when it is TERMINATED,
// has a non-zero code and is of a blocking kind.
void finish(Command* c, int rc) {
    c->SetCommandState(TERMINATED);
    c->SetCommandReturnCode(rc);
}

TEST(StatementsTest, ReadAndRefusedWithTheirCheckedLines) {
    struct Case {
        const char* statement;
        const char* checked;  // what follows "[1] "
    } cases[] = {
        {"HOST h1 NT 3000", "ok : HOST h1 NT 3000"},
        {"HOST h1 NT 0", "error (bad port (0)) : HOST h1 NT 0"},
        {"HOST h1 NT 70000", "error (bad port (70000)) : HOST h1 NT 70000"},
        {"HOST h1 NT", "error (HOST takes 3 value(s) before its attributes) : HOST h1 NT"},
        {"HOST h|1 NT 3000", "error (bad host name or type) : HOST h|1 NT 3000"},
        {"HOST h1 NT 3000 state=DONE", "error (bad state (DONE)) : HOST h1 NT 3000 state=DONE"},
        {"HOST h1 NT 3000 data=novalue", "error (bad data format (novalue)) : HOST h1 NT 3000 data=novalue"},
        {"HOST h1 NT 3000 static=A=1 data=A=2", "error (data (A=2) is defined STATIC) : HOST h1 NT 3000 static=A=1 data=A=2"},
        {"FOO x", "error (unknown statement (FOO)) : FOO x"},
        {"", "error (empty statement) : "},
        {"SEQUENCE s1 colour=red", "error (unknown attribute (colour)) : SEQUENCE s1 colour=red"},
        {"COMMAND s1 c1 arg=\"unclosed", "error (missing closing quote) : COMMAND s1 c1 arg=\"unclosed"},
        {"COMMAND s1 c1 kind=SOMETIMES", "error (bad kind (SOMETIMES)) : COMMAND s1 c1 kind=SOMETIMES"},
        {"COMMAND s1 c1 retry=-1", "error (bad retry count (-1)) : COMMAND s1 c1 retry=-1"},
        {"COMMAND s1 c1 timeout=0", "error (bad time-out (0)) : COMMAND s1 c1 timeout=0"},
        {"COMMAND s1 c1 timeout=10:hard", "error (bad time-out (10:hard)) : COMMAND s1 c1 timeout=10:hard"},
        {"COMMAND s1 c1 rc=x1", "error (bad return code (x1)) : COMMAND s1 c1 rc=x1"},
        {"COMMAND s1 c1 retry=1 left=2", "error (more retries left than given) : COMMAND s1 c1 retry=1 left=2"},
        {"COMMAND s9 c1", "error (unknown sequence (s9)) : COMMAND s9 c1"},
        {"COMMAND s1 c1 after=nobody", "error (unknown name (nobody) in after) : COMMAND s1 c1 after=nobody"},
        {"COMMAND s1 c1 after=c1", "error (command waits for itself) : COMMAND s1 c1 after=c1"},
        {"COMMAND v1 c1", "error (command in a virtual sequence (v1)) : COMMAND v1 c1"},
        {"COMMAND s1 c1 arg=x pos", "error (value (pos) after the attributes) : COMMAND s1 c1 arg=x pos"},
    };
    // Each case is read as the third statement, after a plain sequence s1 and a virtual one v1.
    // That is why s1 and v1 resolve in the table while s9 and nobody do not.
    for (const auto& c : cases) {
        auto l = load({"SEQUENCE s1", "VIRTUAL v1 s1", c.statement});
        // rfind with start 0 can match only at the beginning, so this is a test for the prefix
        // "ok".
        bool good = std::string(c.checked).rfind("ok", 0) == 0;
        EXPECT_EQ(l->result, good ? 0 : 1) << c.statement;
        KVXListValKVXUnicodeString checked;
        l->sequence.GetListOfCheckedString(checked);
        // Fatal on purpose: the lines below index entries 1 and 3, which must exist.
        ASSERT_EQ(checked.Size(), 3) << c.statement;
        EXPECT_EQ(checked[1], "[1] ok : SEQUENCE s1");
        EXPECT_EQ(checked[3], std::string("[3] ") + c.checked);
    }

    // Every statement is checked with checkAll 1; reading stops with 0.
    auto all = load({"FOO", "SEQUENCE s1", "BAR"}, 1);
    KVXListValKVXUnicodeString checked;
    all->sequence.GetListOfCheckedString(checked);
    EXPECT_EQ(checked.Size(), 3);
    // With checkAll 0 the reading ends at FOO, so s1 is never reached and one checked line
    // remains.
    auto first = load({"FOO", "SEQUENCE s1", "BAR"}, 0);
    // The list still holds three lines from the previous call; the size of 1 below shows that the
    // call replaces the content instead of adding to it.
    first->sequence.GetListOfCheckedString(checked);
    EXPECT_EQ(checked.Size(), 1);
    // A refused sequence keeps nothing.
    EXPECT_EQ(first->sequence.ExistAttachedSequence(KVXUnicodeString("s1")), nullptr);
    // Duplicates.
    auto dup = load({"SEQUENCE s1", "SEQUENCE s1", "COMMAND s1 c", "COMMAND s1 c"});
    dup->sequence.GetListOfCheckedString(checked);
    // The first occurrence is good and the repeat is the one reported, hence the even numbers 2
    // and 4. Statement 4 is still checked after the error in 2 because load() uses checkAll 1 by
    // default.
    EXPECT_EQ(checked[2], "[2] error (sequence given twice) : SEQUENCE s1");
    EXPECT_EQ(checked[4], "[4] error (command given twice) : COMMAND s1 c");
}

// Loads a list, changes one command as a run would, writes it out and reads that text again.
// Comparing the two written forms covers what the single expectations leave out, such as the after
// and source lists of c2.
TEST(StatementsTest, WrittenStatementsReadBackAlike) {
    auto l = load({"HOST h1 NT 3001 data=K=v static=S=1", "SEQUENCE s1", "SEQUENCE s2", "VIRTUAL v1 s1,s2",
                   "COMMAND s1 c1 arg=\"/bin/sh -c \\\"exit 3\\\"\" kind=BLOCKING retry=2 timeout=60,120:forced "
                   "data=A=\"x y\"",
                   "COMMAND s2 c2 after=c1,v1 source=c1,s1 kind=BLOCKINGABORT"});
    ASSERT_EQ(l->result, 0);
    Command* c1 = l->sequence.ExistAttachedCommandInAllSequence(KVXUnicodeString("c1"));
    ASSERT_NE(c1, nullptr);
    // The statement's outer quotes and backslashes are gone, while the inner quotes stay for the
    // later split into an argv.
    EXPECT_EQ(c1->GetCommandArgument(), "/bin/sh -c \"exit 3\"");
    finish(c1, 3);
    // Uses one of the two retries, which is where left=1 in the written statement comes from.
    c1->IsCommandToRetry(3);
    c1->SetBeginExecutedDate(KVXUnicodeString("2005/05/26 12:00:00 +0000"));
    KVXListValKVXUnicodeString written;
    l->sequence.WriteRolloutSequenceToListOfString(written);
    ASSERT_EQ(written.Size(), 6);
    EXPECT_EQ(written[1], "HOST h1 NT 3001 state=NONE data=K=v static=S=1");
    EXPECT_EQ(written[4], "VIRTUAL v1 s1,s2 state=NONE");
    // The writer normalises: the input data=A="x y" comes back with the quotes around the whole
    // pair. The begin date is quoted because it contains spaces, whereas NoDate needs no quotes.
    EXPECT_EQ(written[5],
              "COMMAND s1 c1 arg=\"/bin/sh -c \\\"exit 3\\\"\" kind=BLOCKING retry=2 left=1 timeout=60,120:forced "
              "state=TERMINATED rc=3 begin=\"2005/05/26 12:00:00 +0000\" end=NoDate data=\"A=x y\"");
    for (const auto& w : written) EXPECT_EQ(w.find('|'), std::string::npos);

    RolloutSequence again;
    KVXListVal<Sequence*> virtuals;
    // Position 1 starts at the first field, as the written list has no "RelSeq" header.
    ASSERT_EQ(again.LoadRolloutSequenceFromListOfString(written, 1, virtuals, 1), 0);
    KVXListValKVXUnicodeString rewritten;
    again.WriteRolloutSequenceToListOfString(rewritten);
    EXPECT_EQ(rewritten, written);
    ASSERT_EQ(virtuals.Size(), 1);
    EXPECT_EQ(virtuals[1]->GetListOfSequence().Size(), 2);
}

// Follows one sequence from start to end: b waits for a, c waits for b, and d waits for nothing.
// It shows that a failure holds back its followers only when the failed command is of a blocking
// kind.
TEST(SequenceStatesTest, DueBlockingAndTerminated) {
    auto l = load({"HOST h1 NT 3000", "SEQUENCE s1", "COMMAND s1 a", "COMMAND s1 b after=a kind=BLOCKING",
                   "COMMAND s1 c after=b", "COMMAND s1 d"});
    ASSERT_EQ(l->result, 0);
    RolloutSequence& s = l->sequence;
    auto cmd = [&](const char* n) { return s.ExistAttachedCommandInAllSequence(KVXUnicodeString(n)); };
    EXPECT_EQ(due(s), (std::vector<std::string>{"a", "d"}));
    cmd("a")->SetCommandState(ACTIVATED);
    KVXListVal<Command*> running;
    // The running list is a result of this recomputation, so it is refreshed before it is read.
    s.UpdateListOfCommand();
    s.GetListOfActivatedCommand(running);
    EXPECT_EQ(names(running), (std::vector<std::string>{"a"}));
    finish(cmd("a"), 5);  // a plain command that fails does not block
    EXPECT_EQ(cmd("a")->IsCommandBlockingOrBlockingAbort(), 0);
    EXPECT_EQ(due(s), (std::vector<std::string>{"b", "d"}));
    finish(cmd("b"), 1);  // b blocks c
    EXPECT_EQ(cmd("b")->IsCommandBlockingOrBlockingAbort(), 1);
    EXPECT_EQ(due(s), (std::vector<std::string>{"d"}));
    finish(cmd("d"), 0);
    // Two things stand against the end here: b failed and blocks, and c has not run.
    EXPECT_EQ(s.IsTerminated(), 0);
    EXPECT_EQ(s.IsAllBlockingCommandBlockingAbort(), 0);  // b is BLOCKING, not BLOCKINGABORT
    // The state stays TERMINATED; changing the code to 0 is enough to lift the block and make c
    // due.
    cmd("b")->SetCommandReturnCode(0);                     // unblocked
    EXPECT_EQ(due(s), (std::vector<std::string>{"c"}));
    // A deactivated command counts as done, so the sequence can end although c never ran.
    cmd("c")->SetCommandState(DESACTIVATED);
    EXPECT_EQ(s.IsTerminated(), 1);
    s.CheckRolloutSequenceState(0);
    // TERMINATED despite a's code 5, because a is not of a blocking kind and so still counts as
    // done.
    EXPECT_EQ(s.ExistAttachedSequence(KVXUnicodeString("s1"))->GetSequenceState(), TERMINATED);

    auto abort = load({"SEQUENCE s1", "COMMAND s1 x kind=BLOCKINGABORT", "COMMAND s1 y kind=BLOCKINGABORT"});
    Command* x = abort->sequence.ExistAttachedCommandInAllSequence(KVXUnicodeString("x"));
    Command* y = abort->sequence.ExistAttachedCommandInAllSequence(KVXUnicodeString("y"));
    EXPECT_EQ(abort->sequence.IsAllBlockingCommandBlockingAbort(), 0);  // none blocks yet
    finish(x, 2);
    finish(y, 0);
    // y ended with 0 and does not block, so x is the one command that is looked at, and it is
    // BLOCKINGABORT.
    EXPECT_EQ(abort->sequence.IsAllBlockingCommandBlockingAbort(), 1);
    // x blocks, so the sequence is not terminated even though both commands have ended.
    EXPECT_EQ(abort->sequence.IsTerminated(), 0);
}

// A command that waits for a virtual sequence follows the state set on that sequence from outside,
// in both directions.
TEST(SequenceStatesTest, VirtualSequenceGatesACommand) {
    auto l = load({"SEQUENCE s1", "SEQUENCE remote", "VIRTUAL v1 remote", "COMMAND s1 c after=v1"});
    ASSERT_EQ(l->result, 0);
    ASSERT_EQ(l->virtuals.Size(), 1);
    Sequence* v1 = l->virtuals[1];
    EXPECT_EQ(v1->GetVirtualSequenceFlag(), 1);
    EXPECT_EQ(v1->GetListOfSequence()[1]->GetSequenceName(), "remote");
    EXPECT_TRUE(due(l->sequence).empty());
    // The server says the virtual sequence ended; the library never decides that itself.
    v1->SetSequenceState(TERMINATED);
    // due() refreshes the sequence states first, so this also shows that the refresh leaves a
    // state set on a virtual sequence alone.
    EXPECT_EQ(due(l->sequence), (std::vector<std::string>{"c"}));
    v1->SetSequenceState(NONE);
    EXPECT_TRUE(due(l->sequence).empty());
}

TEST(CommandTest, RetriesCountDownThenTheFailureStays) {
    auto l = load({"SEQUENCE s1", "COMMAND s1 c retry=3"});
    Command* c = l->sequence.ExistAttachedCommandInAllSequence(KVXUnicodeString("c"));
    EXPECT_EQ(c->GetCommandRetryNumber(), 3);
    EXPECT_EQ(c->IsCommandToRetry(0), 0);  // success uses no retry
    std::vector<int> got;
    // Five failures against three retries: the calls return the number left before each use, 3, 2,
    // 1, and then 0 without going below it.
    for (int i = 0; i < 5; ++i) got.push_back(c->IsCommandToRetry(7));
    EXPECT_EQ(got, (std::vector<int>{3, 2, 1, 0, 0}));
    // The retry number traced is GetCommandRetryNumber + 1 - t: 1, 2, 3.
    c->ResetCommandCurrentRetryNumber();
    // After the reset three retries are left again, so the call returns 3 and 3 + 1 - 3 gives 1,
    // the first retry.
    EXPECT_EQ(c->GetCommandRetryNumber() + 1 - c->IsCommandToRetry(111), 1);
}

// Walks the stage index from unarmed through 60 and 90 to past the end. A command without stages
// goes through the same calls and keeps a time-out of 0.
TEST(CommandTest, TwoTimeOutStages) {
    auto l = load({"SEQUENCE s1", "COMMAND s1 c timeout=60,90:forced", "COMMAND s1 none"});
    Command* c = l->sequence.ExistAttachedCommandInAllSequence(KVXUnicodeString("c"));
    EXPECT_EQ(c->GetCommandTimeOut(), 0);  // unarmed
    c->SwitchCommandTimeOut();
    EXPECT_EQ(c->GetCommandTimeOut(), 60);
    EXPECT_EQ(c->GetCommandTypeOfTimeOut(), 0);
    c->SwitchCommandTimeOut();
    EXPECT_EQ(c->GetCommandTimeOut(), 90);
    EXPECT_EQ(c->GetCommandTypeOfTimeOut(), 1);
    c->SwitchCommandTimeOut();
    EXPECT_EQ(c->GetCommandTimeOut(), 0);  // after the last stage
    // One more switch past the end must neither wrap round to the first stage nor leave the valid
    // range.
    c->SwitchCommandTimeOut();
    EXPECT_EQ(c->GetCommandTimeOut(), 0);
    // A reset goes back to unarmed, so it takes a switch to arm the 60 seconds again.
    c->ResetCommandTimeOut();
    c->SwitchCommandTimeOut();
    EXPECT_EQ(c->GetCommandTimeOut(), 60);
    // A stop puts the index past the last stage, so the switch that follows cannot arm anything;
    // only a reset would allow that.
    c->StopCommandTimeOut();
    c->SwitchCommandTimeOut();
    EXPECT_EQ(c->GetCommandTimeOut(), 0);
    Command* none = l->sequence.ExistAttachedCommandInAllSequence(KVXUnicodeString("none"));
    none->SwitchCommandTimeOut();
    EXPECT_EQ(none->GetCommandTimeOut(), 0);
}

TEST(CommandTest, StaticDataAndReset) {
    auto l = load({"HOST h1 NT 3000 static=OS=linux", "SEQUENCE s1", "COMMAND s1 c data=A=1 static=B=2"});
    RolloutSequence& s = l->sequence;
    Command* c = s.ExistAttachedCommandInAllSequence(KVXUnicodeString("c"));
    struct Case {
        const char* data;
        int result;
    } cases[] = {{"A=3", 0}, {"B=9", 2}, {"C=", 0}, {"noequals", 1}, {"=x", 1}, {"D=a=b", 0}};
    // The cases share one command and run in order. "C=" is stored with an empty value, "=x" is
    // refused for its empty key, and "D=a=b" is split at the first equals sign, which makes the
    // value "a=b".
    for (const auto& k : cases) EXPECT_EQ(c->PutCommandDataString(KVXUnicodeString(k.data)), k.result) << k.data;
    KVXUnicodeString v;
    EXPECT_EQ(c->GetCommandDataString(v, KVXUnicodeString("A")), 0);
    EXPECT_EQ(v, "3");
    EXPECT_EQ(c->GetCommandDataString(v, KVXUnicodeString("D")), 0);
    EXPECT_EQ(v, "a=b");
    EXPECT_EQ(c->GetCommandDataString(v, KVXUnicodeString("Z")), 1);
    // Returns to the data of the statement: A is 1 again, and the added keys C and D are gone.
    c->ResetCommandDataListOfString();
    KVXListValKVXUnicodeString texts;
    c->GetCommandDataListOfString(texts);
    EXPECT_EQ(texts, (KVXListValKVXUnicodeString{"A=1", "B=2"}));

    KVXListVal<RolloutHost*> hosts;
    // Both wildcards are given and one host is loaded. The count is asserted because hosts[1] is
    // used right after.
    ASSERT_EQ(s.ExistRolloutHost(hosts, KVXUnicodeString("NoHost"), KVXUnicodeString("NoType")), 1);
    EXPECT_EQ(hosts[1]->PutRolloutHostDataString(KVXUnicodeString("OS=win"), 1), 2);
    EXPECT_EQ(hosts[1]->PutRolloutHostDataString(KVXUnicodeString("CPU=x86"), 1), 0);
    // texts still held the command's data; the expectation shows that it is replaced by the
    // host's, with the refused OS=win absent and the new key at the end.
    hosts[1]->GetRolloutHostDataListOfString(texts);
    EXPECT_EQ(texts, (KVXListValKVXUnicodeString{"OS=linux", "CPU=x86"}));
}

// Host entries are told apart by name and type together, so h1 appears twice and a look-up by its
// name alone gives 2.
TEST(SequenceTest, HostLookUp) {
    auto l = load({"HOST h1 NT 3000", "HOST h1 UNIX 3000", "HOST h2 NT 3001"});
    RolloutSequence& s = l->sequence;
    KVXListVal<RolloutHost*> hosts;
    EXPECT_EQ(s.ExistRolloutHost(hosts, KVXUnicodeString("NoHost"), KVXUnicodeString("NoType")), 3);
    EXPECT_EQ(s.ExistRolloutHost(hosts, KVXUnicodeString("h1"), KVXUnicodeString("NoType")), 2);
    EXPECT_EQ(s.ExistRolloutHost(hosts, KVXUnicodeString("NoHost"), KVXUnicodeString("UNIX")), 1);
    EXPECT_EQ(hosts[1]->GetRolloutHostName(), "h1");
    EXPECT_EQ(s.ExistRolloutHost(hosts, KVXUnicodeString("h2"), KVXUnicodeString("NT")), 1);
    // Port 3001 belongs to h2 alone, so the first entry comes from this look-up and not from an
    // earlier one.
    EXPECT_EQ(hosts[1]->GetRolloutHostPort(), 3001);
    EXPECT_EQ(s.ExistRolloutHost(hosts, KVXUnicodeString("h3"), KVXUnicodeString("NoType")), 0);
}

// The source graph has repeats (c twice under d), overlaps (a and b are reached by name and
// through s1) and a cycle (loop and loop2). The marks make each command count once and bring the
// walk to an end.
TEST(SequenceTest, DataFromSourcesWalksEachCommandOnce) {
    auto l = load({"SEQUENCE s1", "SEQUENCE s2", "COMMAND s1 a data=K=a", "COMMAND s1 b data=K=b source=a",
                   "COMMAND s2 c data=K=c source=b,s1", "COMMAND s2 d data=X=d source=c,a,c",
                   "COMMAND s2 loop source=loop2", "COMMAND s2 loop2 source=loop data=K=l2"});
    ASSERT_EQ(l->result, 0);
    RolloutSequence& s = l->sequence;
    auto cmd = [&](const char* n) { return s.ExistAttachedCommandInAllSequence(KVXUnicodeString(n)); };
    KVXListValKVXUnicodeString values;
    s.ResetAllGetCommandDataFlag();
    // The walk goes deep first: d leads to c, c to b, and b to a, which gives c, b, a. The rest of
    // the sources, s1 under c and then a and c under d, are already marked. d has no K of its own.
    EXPECT_EQ(s.GetCommandDataStringFromSource(values, cmd("d"), KVXUnicodeString("K")), 3);
    EXPECT_EQ(values, (KVXListValKVXUnicodeString{"c", "b", "a"}));
    // The marks stay until they are reset.
    EXPECT_EQ(s.GetCommandDataStringFromSource(values, cmd("c"), KVXUnicodeString("K")), 0);
    s.ResetAllGetCommandDataFlag();
    // loop2 names loop as its source in turn; the marks stop the walk from going round, and the
    // one value found is l2.
    EXPECT_EQ(s.GetCommandDataStringFromSource(values, cmd("loop"), KVXUnicodeString("K")), 1);
    EXPECT_EQ(values, (KVXListValKVXUnicodeString{"l2"}));
    s.ResetAllGetCommandDataFlag();
    Sequence* s1 = s.ExistAttachedSequence(KVXUnicodeString("s1"));
    // Takes the sequence's own commands in their order, without following sources. The reset
    // before it is needed because marked commands are skipped.
    EXPECT_EQ(s1->GetSequenceDataString(0, values, KVXUnicodeString("K")), 2);
    EXPECT_EQ(values, (KVXListValKVXUnicodeString{"a", "b"}));
}

// Starts real processes, so it needs a POSIX system with /bin/sh and /bin/sleep. The temporary
// directory is declared before the sequence and is therefore destroyed after it.
TEST(CommandTest, ActivateRunsTheArgvAndDestroyAfterTheEndGivesMinusOne) {
    TempDir dir;
    auto l = load({"SEQUENCE s1", "COMMAND s1 ok arg=\"/bin/sh -c \\\"echo hi; exit 3\\\"\"",
                   "COMMAND s1 missing arg=/nonexistent/prog", "COMMAND s1 empty",
                   "COMMAND s1 long arg=\"/bin/sleep 30\""});
    ASSERT_EQ(l->result, 0);
    RolloutSequence& s = l->sequence;
    auto cmd = [&](const char* n) { return s.ExistAttachedCommandInAllSequence(KVXUnicodeString(n)); };
    // One output file per command keeps their outputs apart, so the text read back below can come
    // from ok alone.
    for (const char* n : {"ok", "missing", "empty", "long"})
        cmd(n)->SetCommandBaseProcessOutputFileName(KVXUnicodeString(dir.file(std::string(n) + ".out")));
    // A program that cannot be started is reported by the call itself, and the command stays NONE
    // instead of looking as if it ran. An empty argument is refused in the same way.
    EXPECT_EQ(cmd("missing")->ActivateCommand({}), 1);
    EXPECT_EQ(cmd("missing")->GetCommandState(), NONE);
    EXPECT_EQ(cmd("empty")->ActivateCommand({}), 1);
    ASSERT_EQ(cmd("ok")->ActivateCommand({}), 0);
    EXPECT_EQ(cmd("ok")->GetCommandState(), ACTIVATED);
    int rc = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // CheckCommand does not wait, so the end is polled every 10 ms. The 120-second limit keeps a
    // hang from blocking the test run; in that case the check of rc fails.
    while (!cmd("ok")->CheckCommand(rc) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc, 3);
    // The shell received "echo hi; exit 3" as a single argument; had it been split at the spaces,
    // neither this output nor code 3 would come out.
    EXPECT_EQ(read_file(dir.file("ok.out")), "hi\n");
    // Once the end has been collected there is nothing left to signal, and both the single and the
    // tree form report -1.
    EXPECT_EQ(cmd("ok")->DestroyCommand(0), -1);
    EXPECT_EQ(cmd("ok")->DestroyCommandTree(1), -1);
    EXPECT_EQ(cmd("ok")->DeleteCommandBaseProcessOutputFile(30), 0);
    // The second deletion fails because the file is already gone.
    EXPECT_EQ(cmd("ok")->DeleteCommandBaseProcessOutputFile(30), 1);

    ASSERT_EQ(cmd("long")->ActivateCommand({}), 0);
    // The process sleeps for 30 seconds, so it must still be running here; 0 means not ended yet.
    EXPECT_EQ(cmd("long")->CheckCommand(rc), 0);
    EXPECT_EQ(cmd("long")->DestroyCommandTree(0), 0);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cmd("long")->CheckCommand(rc) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An end by signal is reported as 128 plus the signal number: the unforced stop sends SIGTERM,
    // 15, which gives 143.
    EXPECT_EQ(rc, 128 + 15);
    EXPECT_EQ(cmd("long")->DestroyCommand(1), -1);
}

// Random statement lists, built from good ones and mutated, through the
// reader: it never crashes, a refusal keeps nothing, and what it accepts
// writes back into statements it accepts again. Fixed rounds, no speed.
TEST(StatementsTest, MutatedStatementsAreReadSafely) {
    // Valid as a whole, but the statements depend on one another: without SEQUENCE s1, for
    // example, v1, c1 and c2 name something unknown. Leaving some out therefore tests name
    // resolution as well as syntax.
    const std::vector<std::string> good = {
        "HOST h1 NT 3000 data=K=v",
        "SEQUENCE s1",
        "SEQUENCE s2 state=TERMINATED",
        "VIRTUAL v1 s1,s2",
        "COMMAND s1 c1 arg=\"/bin/echo a\" retry=2 timeout=5,9:forced",
        "COMMAND s2 c2 after=c1,v1 source=c1,s1 kind=BLOCKING static=X=1",
    };
    // Letters of the keywords mixed with separators, quotes, the backslash and a tab, so that
    // mutations often hit the places where the reader splits text.
    const std::string alphabet = "HOSTSEQUENCVIRTALMD =,:\"\\|abc123-_\t";
    // The fixed seed gives the same rounds in each run, so a failure can be repeated.
    std::mt19937 rng(3434);
    for (int round = 0; round < 1500; ++round) {
        KVXListValKVXUnicodeString fields;
        // Keeps a statement in about three of four cases.
        for (const auto& g : good)
            if (rng() % 4) fields.Append(KVXUnicodeString(g));
        int mutations = 1 + static_cast<int>(rng() % 4);
        // The size check also protects the modulo below from a division by zero when no statement
        // was kept.
        for (int m = 0; m < mutations && fields.Size() > 0; ++m) {
            // A reference, so the edit changes the list itself; adding 1 maps the remainder to the
            // valid positions 1 to Size().
            KVXUnicodeString& f = fields[1 + static_cast<int>(rng() % fields.Size())];
            size_t pos = f.empty() ? 0 : rng() % f.size();
            switch (rng() % 3) {
                case 0:
                    if (!f.empty()) f[pos] = alphabet[rng() % alphabet.size()];
                    break;
                // Removes up to six characters; erase cuts the count at the end of the text and
                // accepts position 0 of an empty one.
                case 1: f.erase(pos, 1 + rng() % 6); break;
                default: f.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
            }
        }
        RolloutSequence s;
        KVXListVal<Sequence*> virtuals;
        int result = s.LoadRolloutSequenceFromListOfString(fields, 1, virtuals, static_cast<int>(rng() % 2));
        KVXListValKVXUnicodeString checked, written;
        s.GetListOfCheckedString(checked);
        // At most one checked line per field; there can be fewer, since with checkAll 0 the
        // reading stops at the first error.
        ASSERT_LE(checked.Size(), fields.Size());
        s.WriteRolloutSequenceToListOfString(written);
        if (result != 0) {
            EXPECT_TRUE(written.IsEmpty());
            EXPECT_TRUE(virtuals.IsEmpty());
            continue;
        }
        RolloutSequence again;
        KVXListVal<Sequence*> v2;
        // The written form of an accepted list must be accepted too, whatever odd names the
        // mutations produced.
        ASSERT_EQ(again.LoadRolloutSequenceFromListOfString(written, 1, v2, 1), 0);
        KVXListValKVXUnicodeString rewritten;
        again.WriteRolloutSequenceToListOfString(rewritten);
        EXPECT_EQ(rewritten, written);
        // These calls are made for their effect on unusual but accepted sequences; their results
        // are ignored because no fixed outcome can be expected.
        s.CheckRolloutSequenceState(0);
        s.UpdateListOfCommand();
        s.IsTerminated();
        s.IsAllBlockingCommandBlockingAbort();
    }
}

}  // namespace
