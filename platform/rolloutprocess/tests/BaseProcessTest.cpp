/*
 * Runs small system programs through BaseProcess and checks what can be seen from outside: exit
 * codes, the output file, signals and surviving processes. The usual path is to name the output
 * file, start the command, wait for its end and then read the file, which is complete only once
 * the program has ended. Starts and waits that later checks rest on use ASSERT, so a program that
 * never ran does not cause misleading follow-up failures. The splitting of command lines is
 * checked separately, from a table and without starting anything.
 */
#include "BaseProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "TempDir.h"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

using namespace std::chrono_literals;

// Double quotes group and vanish, even in mid-word: a"b c"d gives ab cd. Single quotes,
// backslashes and shell operators are ordinary characters, so \"x keeps its backslash while the
// quote opens a part that runs to the end of the line. An empty quoted pair still yields one empty
// word, unlike an empty line.
TEST(SplitCommandLineTest, BlanksSeparateAndQuotesAreLiteral) {
    struct Case {
        const char* line;
        KVXListValKVXUnicodeString words;
    } cases[] = {
        {"/bin/echo \"a b\" 'c", {"/bin/echo", "a b", "'c"}},
        {"  a\t\tb  ", {"a", "b"}},
        {"\"\"", {""}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"back\\slash \\\"x", {"back\\slash", "\\x"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"", {}},
        {"a|b;c&&d", {"a|b;c&&d"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

class BaseProcessTest : public ::testing::Test {
protected:
    // Must stay declared before out_, whose initialiser calls it; members are initialised in
    // declaration order.
    TempDir dir_;
    std::string out_ = dir_.file("out.txt");
};

TEST_F(BaseProcessTest, ExitCodesOutputFileAndArgv) {
    BaseProcess p;
    p.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    ASSERT_EQ(p.StartBaseProcess(KVXUnicodeString("/bin/sh -c \"echo out; echo err >&2; exit 3\""), {}, 0, 0), 0)
        << p.BaseProcessGetLastError();
    EXPECT_NE(p.GetProcessId(), 0u);
    int code = -1;
    ASSERT_EQ(p.WaitForProcess(code, 120), 0);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(p.CheckForProcess(code), 1);
    // Both streams share one file, in the order in which they were written.
    EXPECT_EQ(read_file(out_), "out\nerr\n");
    struct stat st {};
    ASSERT_EQ(::stat(out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The argv as the program receives it, no shell in between.
    BaseProcess q;
    q.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    // printf repeats its format for each remaining argument, so every bracketed line shows exactly
    // one argv entry. An unexpanded $HOME and an uncut semicolon prove that no shell took part.
    ASSERT_EQ(q.StartBaseProcess(KVXUnicodeString("/usr/bin/printf [%s]\\n \"a b\" 'c $HOME;x"), {}, 0, 0), 0);
    ASSERT_EQ(q.WaitForProcess(code, 120), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(out_), "[a b]\n['c]\n[$HOME;x]\n");
}

TEST_F(BaseProcessTest, ProgramThatCannotStartIsReportedNotStarted) {
    for (const char* line : {"/nonexistent/program arg", "", "   ", "no-such-program-here"}) {
        BaseProcess p;
        p.SetOutputAndErrorFileName(KVXUnicodeString(out_));
        EXPECT_EQ(p.StartBaseProcess(KVXUnicodeString(line), {}, 0, 0), 1) << line;
        EXPECT_FALSE(p.BaseProcessGetLastError().empty());
        int code = 0;
        EXPECT_EQ(p.CheckForProcess(code), 0);
        // A kill without any started process gives 1; one after the process has ended gives -1, as
        // the tree test checks.
        EXPECT_EQ(p.KillBaseProcess(0), 1);
    }
}

TEST_F(BaseProcessTest, OutputFileIsCreatedAnewAndNeverThroughALink) {
    std::string victim = dir_.write("victim.txt", "keep me");
    // The output name starts out as a link to the victim, so opening it in the plain way would
    // overwrite that file.
    ASSERT_EQ(::symlink(victim.c_str(), out_.c_str()), 0);
    BaseProcess p;
    p.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    ASSERT_EQ(p.StartBaseProcess(KVXUnicodeString("/bin/echo new"), {}, 0, 0), 0);
    int code = -1;
    ASSERT_EQ(p.WaitForProcess(code, 120), 0);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(out_), "new\n");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(::lstat(out_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(BaseProcessTest, InputFileAndDefaultInput) {
    std::string in = dir_.write("in.txt", "given input\n");
    BaseProcess p;
    p.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    p.SetInputFileName(KVXUnicodeString(in));
    ASSERT_EQ(p.StartBaseProcess(KVXUnicodeString("/bin/cat"), {}, 0, 0), 0);
    int code = -1;
    ASSERT_EQ(p.WaitForProcess(code, 120), 0);
    EXPECT_EQ(read_file(out_), "given input\n");
    // With no input file set, cat meets the end of its input at once. The empty result also shows
    // that the text of the first run was not kept.
    BaseProcess q;
    q.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    ASSERT_EQ(q.StartBaseProcess(KVXUnicodeString("/bin/cat"), {}, 0, 0), 0);  // "NUL"
    ASSERT_EQ(q.WaitForProcess(code, 120), 0);
    EXPECT_EQ(read_file(out_), "");
}

TEST_F(BaseProcessTest, KillingATreeLeavesNoProcessOfItsGroup) {
    BaseProcess p;
    p.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    // The shell has a background child and a foreground one, so ending the shell alone would leave
    // a sleep behind.
    ASSERT_EQ(p.StartBaseProcess(KVXUnicodeString("/bin/sh -c \"sleep 30 & sleep 30\""), {}, 0, 0), 0);
    pid_t group = static_cast<pid_t>(p.GetProcessId());
    // The child leads a group of its own, which lets a signal to the negative id reach its
    // descendants without hitting the test runner.
    EXPECT_EQ(::getpgid(group), group);
    int code = -1;
    EXPECT_EQ(p.WaitForProcess(code, 0), 1);  // still running
    EXPECT_EQ(p.KillBaseProcessTree(0), 0);
    ASSERT_EQ(p.WaitForProcess(code, 120), 0);
    // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143.
    EXPECT_EQ(code, 128 + SIGTERM);
    // The wait covers the shell only. The sleeps may take a moment longer to disappear from the
    // group, so signal 0, which merely tests for existence, is repeated until it fails or the time
    // is up.
    auto end = std::chrono::steady_clock::now() + 120s;
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(-group, 0), 0);
    // Ended: a further kill says so.
    EXPECT_EQ(p.KillBaseProcessTree(1), -1);
    EXPECT_EQ(p.KillBaseProcess(1), -1);
}

TEST_F(BaseProcessTest, ForcedKillAndResetBeforeDestruction) {
    BaseProcess p;
    // The shell ignores SIGTERM, so an end with 128 + 9 = 137 shows that the argument 1 sends
    // SIGKILL.
    ASSERT_EQ(p.StartBaseProcess(KVXUnicodeString("/bin/sh -c \"trap '' TERM; sleep 30\""), {}, 0, 0), 0);
    int code = -1;
    EXPECT_EQ(p.KillBaseProcess(1), 0);
    ASSERT_EQ(p.WaitForProcess(code, 120), 0);
    EXPECT_EQ(code, 128 + SIGKILL);

    pid_t left = 0;
    {
        BaseProcess q;
        ASSERT_EQ(q.StartBaseProcess(KVXUnicodeString("/bin/sleep 30"), {}, 0, 0), 0);
        left = static_cast<pid_t>(q.GetProcessId());
        // Detaches the object from its program; without this call the destructor would kill it, as
        // the next block shows.
        q.ResetBeforeDestruction();
    }
    EXPECT_EQ(::kill(left, 0), 0);  // left running
    ::kill(left, SIGKILL);
    // Signal 0 still succeeds on a zombie, so its failure after the block needs the process to be
    // reaped as well as killed.
    pid_t killed = 0;
    {
        BaseProcess r;
        ASSERT_EQ(r.StartBaseProcess(KVXUnicodeString("/bin/sleep 30"), {}, 0, 0), 0);
        killed = static_cast<pid_t>(r.GetProcessId());
    }
    // The end of the object killed and reaped it.
    EXPECT_NE(::kill(killed, 0), 0);
}

TEST_F(BaseProcessTest, ChildSeesSigpipeAtItsDefaultWhenTheParentIgnoresIt) {
    // An ignored signal stays ignored across exec. If the child inherited that, yes would get a
    // write error and exit by itself instead of dying with 128 + 13 = 141.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    BaseProcess p;
    p.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    int rc = p.StartBaseProcess(KVXUnicodeString("/bin/sh -c \"{ yes; echo $? >&2; } | head -c 1 >/dev/null\""), {},
                                0, 0);
    // Restored before the assertion, which may leave the test early and would otherwise pass the
    // changed setting on to later tests.
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_EQ(rc, 0);
    int code = -1;
    ASSERT_EQ(p.WaitForProcess(code, 120), 0);
    EXPECT_EQ(read_file(out_), std::to_string(128 + SIGPIPE) + "\n");
}

TEST_F(BaseProcessTest, ProgramsGetTheEnvironmentOfTheMoment) {
    // Set just before the start, so the child can only see it if the environment is taken at that
    // time.
    testing_support::ScopedEnv env("ROLLOUT_CLIENT_COMMAND", "cmd7");
    BaseProcess p;
    p.SetOutputAndErrorFileName(KVXUnicodeString(out_));
    ASSERT_EQ(p.StartBaseProcess(KVXUnicodeString("/usr/bin/printenv ROLLOUT_CLIENT_COMMAND"), {}, 0, 0), 0);
    int code = -1;
    ASSERT_EQ(p.WaitForProcess(code, 120), 0);
    EXPECT_EQ(read_file(out_), "cmd7\n");
}

}  // namespace
