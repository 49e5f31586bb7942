/*
 * Starts real programs through base::Process and base::run_and_wait and checks their end codes,
 * start errors, descriptors, signals, groups, sessions and users. Most cases build a SpawnOptions
 * with sh, adjust it, and let output_of send the program's output to a file that is read after its
 * end. Signal dispositions and masks belong to the test program itself, so a case that changes
 * them puts them back before it ends.
 */
#include "Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "TempDir.h"

using base::Process;
using base::Redirect;
using base::SpawnOptions;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

using namespace std::chrono_literals;

// The script is one argument of /bin/sh -c, so $$ in it is the pid of the started shell, the same
// one that Process reports.
SpawnOptions sh(const std::string& script) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
}

// Output of a program into a file of `dir`, read back after its end.
std::string output_of(SpawnOptions o, const TempDir& dir, int* code = nullptr) {
    // Several cases call this more than once on one folder. The old file goes first, so a start
    // that fails cannot leave the previous output to be read as its own.
    std::string out = dir.file("out.txt");
    ::unlink(out.c_str());
    o.out = Redirect::file(out, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    std::string error;
    auto rc = base::run_and_wait(o, 120s, &error);
    EXPECT_TRUE(rc.has_value()) << error;
    // -1 stands for "no result"; it cannot be mistaken for an exit code, which is 0 to 255.
    if (code) *code = rc.value_or(-1);
    return read_file(out);
}

TEST(ProcessTest, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", 128 + 9},
        {"kill -15 $$", 128 + 15},
    };
    // An exit code comes back as it is, and an end by signal as 128 plus its number: the shell
    // that sends itself signal 9 gives 137, signal 15 gives 143.
    for (const auto& c : cases) {
        auto rc = base::run_and_wait(sh(c.script), 120s);
        ASSERT_TRUE(rc.has_value()) << c.script;
        EXPECT_EQ(*rc, c.code) << c.script;
    }
}

TEST(ProcessTest, ProgramThatCannotStartIsAFailedStart) {
    TempDir dir;
    std::string not_exec = dir.write("plain.txt", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
        int err;
    } cases[] = {
        {{"/nonexistent/program"}, "", ENOENT},
        {{"no-such-program-anywhere"}, "", ENOENT},
        {{not_exec}, "", EACCES},
        {{"/bin/true"}, "/nonexistent/folder", ENOENT},
        {{}, "", EINVAL},
    };
    // The reason must reach the caller as an errno, not as an exit code of a child. A missing
    // working folder gives ENOENT although /bin/true exists, and an empty argv is refused with
    // EINVAL.
    for (const auto& c : cases) {
        SpawnOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        Process p = Process::start(o);
        EXPECT_FALSE(p.started());
        EXPECT_EQ(p.start_errno(), c.err) << p.error();
        EXPECT_FALSE(p.error().empty());
    }
}

TEST(ProcessTest, ArgvReachesTheProgramLiterally) {
    TempDir dir;
    SpawnOptions o;
    // printf repeats its format for each argument, so the five arguments give five bracketed
    // lines, and one that was split or expanded on the way would show.
    o.argv = {"printf", "[%s]\\n", "a b", "'c", "$(touch X)", "; echo hi", "*"};
    o.cwd = dir.str();
    EXPECT_EQ(output_of(o, dir), "[a b]\n['c]\n[$(touch X)]\n[; echo hi]\n[*]\n");
    // The program ran in this folder, so a shell on the way would have run the touch and left X
    // here.
    EXPECT_NE(::access(dir.file("X").c_str(), F_OK), 0);
}

TEST(ProcessTest, EnvironmentFolderAndPathLookupAreTheGivenOnes) {
    TempDir dir;
    dir.write("bin/mytool", "#!/bin/sh\necho \"tool $MARK $(pwd)\"\n");
    ::chmod(dir.file("bin/mytool").c_str(), 0755);
    std::filesystem::create_directories(dir.path() / "work");
    SpawnOptions o;
    o.argv = {"mytool"};
    // Only the PATH given here holds mytool, so the start succeeds only if the lookup uses the
    // child's PATH and not the caller's.
    o.env = std::vector<std::string>{"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "MARK=m1"};
    o.cwd = dir.file("work");
    // No PWD is handed over, so the shell's pwd works out the real path; canonical gives the same
    // form when the temporary folder lies behind a symbolic link.
    EXPECT_EQ(output_of(o, dir), "tool m1 " + std::filesystem::canonical(dir.file("work")).string() + "\n");

    SpawnOptions e;
    // env runs without a shell, which could add variables of its own such as PWD.
    e.argv = {"/usr/bin/env"};
    e.env = std::vector<std::string>{"A=1", "B=two words"};
    EXPECT_EQ(output_of(e, dir), "A=1\nB=two words\n");

    EXPECT_EQ(base::find_program("mytool", "/nonexistent:" + dir.file("bin")), dir.file("bin") + "/mytool");
    EXPECT_EQ(base::find_program("mytool", "/usr/bin"), "");
    EXPECT_EQ(base::find_program("bin", dir.str()), "");  // a folder is no program
    // PATHX comes first to show that the whole name up to the equals sign must match, not just its
    // beginning.
    EXPECT_EQ(base::env_lookup({"PATHX=1", "PATH=/p"}, "PATH"), "/p");
}

TEST(ProcessTest, StandardDescriptors) {
    TempDir dir;
    // Standard input is /dev/null unless given.
    int code = -1;
    // cat ends at once at the end of /dev/null; on an inherited terminal it would wait for input.
    EXPECT_EQ(output_of(sh("cat; echo end"), dir, &code), "end\n");
    EXPECT_EQ(code, 0);

    std::string input = dir.write("in.txt", "from file\n");
    SpawnOptions i = sh("cat");
    i.in = Redirect::file(input, O_RDONLY);
    EXPECT_EQ(output_of(i, dir), "from file\n");

    // Error joined onto output.
    SpawnOptions j = sh("echo out; echo err >&2");
    // The output file is not opened with O_APPEND, so "err" lands after "out" only if both streams
    // share one open file and its offset. Two separate opens would each write from offset 0.
    j.err_to_out = true;
    EXPECT_EQ(output_of(j, dir), "out\nerr\n");

    // A pipe given as output; the caller's descriptor 0 handed over as input.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions k = sh("echo piped");
    k.out = Redirect::from_fd(fds[1]);
    // Reading only after the program's end works because these few bytes fit into the pipe's
    // buffer; a script that filled it would block with nobody reading.
    auto rc = base::run_and_wait(k, 120s);
    ::close(fds[1]);
    char buf[64] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "piped\n");

    // A file that cannot be opened is a failed start.
    SpawnOptions m = sh("true");
    m.out = Redirect::file(dir.file("missing/out.txt"), O_WRONLY | O_CREAT);
    Process p = Process::start(m);
    EXPECT_FALSE(p.started());
    EXPECT_EQ(p.start_errno(), ENOENT);
}

TEST(ProcessTest, NoDescriptorOfTheCallerIsInherited) {
    TempDir dir;
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Descriptors 0 to 2 exist in the child in any case, so only a number from 3 up can show a
    // leak.
    ASSERT_GE(leaked, 3);
    int code = -1;
    output_of(sh("test -e /proc/$$/fd/" + std::to_string(leaked)), dir, &code);
    ::close(leaked);
    // 1 is the answer of test for a path that does not exist; -1 would mean that the shell never
    // ran.
    EXPECT_EQ(code, 1);
}

TEST(ProcessTest, ChildGetsDefaultSignalMaskAndDispositions) {
    TempDir dir;
    struct sigaction ignore {}, old_pipe {}, old_usr2 {};
    // Ignored signals and the blocked mask survive an exec, unlike handlers, so the child would
    // inherit both unless the start resets them.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGUSR2, &ignore, &old_usr2);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    std::string out = output_of(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status"), dir);

    // Put back before the checks, since a failed ASSERT leaves the function at once.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    // glibc's own signals 32 and 33 are set to ignored by posix_spawn itself
    // (every glibc program takes them back at start); no other may be.
    ASSERT_EQ(out.size(), std::string("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n").size()) << out;
    EXPECT_EQ(out.substr(0, 25), "SigBlk:\t0000000000000000\n");
    // Each line is 8 characters of label and tab, 16 hex digits and a newline, 25 in all, so the
    // second value starts at 25 + 8 = 33. Signal n is bit n - 1, which makes signals 32 and 33 the
    // mask 0x180000000.
    unsigned long long ignored = std::stoull(out.substr(33, 16), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << out;

    // And a writer into a closed pipe ends by SIGPIPE, even though we ignore it.
    sigaction(SIGPIPE, &ignore, &old_pipe);
    // head leaves after one byte, so yes dies of SIGPIPE and its status is 128 + 13 = 141. Were
    // the signal still ignored, yes would see a failed write and exit with a code of its own. The
    // shell waits for the whole pipeline, so the status is written before cat reads it.
    SpawnOptions w = sh("{ yes; echo $? >status; } | head -c 1 >/dev/null; cat status");
    w.cwd = dir.str();
    std::string status = output_of(w, dir);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    EXPECT_EQ(status, std::to_string(128 + SIGPIPE) + "\n");
}

TEST(ProcessTest, WaitWithTimeOutAndKill) {
    // With exec, sleep takes over the shell's pid, so the signal reaches the sleep itself and
    // leaves no orphan behind.
    Process p = Process::start(sh("exec sleep 30"));
    ASSERT_TRUE(p.started());
    EXPECT_FALSE(p.wait(50ms).has_value());
    EXPECT_FALSE(p.try_wait().has_value());
    EXPECT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait(120s), 128 + SIGTERM);
    // An ended program is never signalled again (its pid may be reused).
    errno = 0;
    EXPECT_FALSE(p.signal(SIGTERM));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(p.signal_group(SIGTERM));  // it had no group of its own
}

TEST(ProcessTest, KillingAGroupEndsTheWholeTree) {
    SpawnOptions o = sh("sleep 30 & sleep 30");
    o.group = SpawnOptions::Group::NewGroup;
    Process p = Process::start(o);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.group(), p.pid());
    EXPECT_EQ(::getpgid(p.pid()), p.pid());
    // Both sleeps are in the group once the shell has started them.
    EXPECT_TRUE(p.signal_group(SIGKILL));
    EXPECT_EQ(p.wait(120s), 128 + SIGKILL);
    // wait reaps only the shell. The killed sleeps count as group members until their new parent
    // reaps them, so the group may outlive the wait for a moment.
    auto end = std::chrono::steady_clock::now() + 120s;
    while (::kill(-p.group(), 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(-p.group(), 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, NewSessionDetachesFromTheCallersSession) {
    TempDir dir;
    // Field 6 of stat is the session id. A session's leader has its own pid there, which is what
    // the last check compares.
    SpawnOptions o = sh("cut -d' ' -f6 /proc/$$/stat");
    o.group = SpawnOptions::Group::NewSession;
    std::string out = dir.file("sid.txt");
    o.out = Redirect::file(out, O_WRONLY | O_CREAT | O_TRUNC);
    Process p = Process::start(o);
    ASSERT_TRUE(p.started());
    ASSERT_EQ(p.wait(120s), 0);
    EXPECT_EQ(std::stoi(read_file(out)), p.pid());
}

// The fork-and-exec start (kept descriptors, another user) follows the same
// rules as the plain one.
TEST(ProcessTest, KeptDescriptorsReachTheChildAndNothingElse) {
    TempDir dir;
    int pair[2];
    ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
    int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {}, old_usr2 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_usr2);
    // The two descriptor tests print a word only when the descriptor is there, so a clean child
    // adds nothing but the SigIgn line to its output.
    SpawnOptions o = sh("echo hello >&" + std::to_string(pair[1]) + "; test -e /proc/$$/fd/" +
                        std::to_string(leaked) + " && echo leaked; test -e /proc/$$/fd/" + std::to_string(pair[0]) +
                        " && echo read-end; grep -E '^SigIgn' /proc/self/status; exit 4");
    // The descriptor must arrive under its own number, since the script writes to that number, and
    // despite its O_CLOEXEC flag.
    o.keep_fds = {pair[1]};
    o.group = SpawnOptions::Group::NewGroup;
    int code = -1;
    const std::string out = output_of(o, dir, &code);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    ::close(leaked);
    ::close(pair[1]);
    char buffer[16] = {};
    // The caller's write end is closed by now, so this read returns 0 instead of blocking if the
    // child wrote nothing.
    EXPECT_EQ(::read(pair[0], buffer, sizeof buffer - 1), 6);
    ::close(pair[0]);
    EXPECT_STREQ(buffer, "hello\n");
    EXPECT_EQ(code, 4);
    EXPECT_EQ(out, "SigIgn:\t0000000000000000\n");

    SpawnOptions bad;
    bad.argv = {dir.file("missing")};
    bad.keep_fds = {1000};
    EXPECT_FALSE(Process::start(bad).started());
    bad.keep_fds = {1};  // the standard ones are not "kept": they are redirected
    // The program is missing too, so EBADF instead of ENOENT shows that the descriptor list is
    // judged first.
    EXPECT_EQ(Process::start(bad).start_errno(), EBADF);
    SpawnOptions missing = sh("true");
    missing.cwd = dir.file("nowhere");
    int keep = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    missing.keep_fds = {keep};
    Process p = Process::start(missing);
    ::close(keep);
    EXPECT_FALSE(p.started());
    EXPECT_EQ(p.start_errno(), ENOENT);
}

TEST(ProcessTest, RunAsAnotherUser) {
    auto nobody = base::run_as_user("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(base::run_as_user("no-such-user-here"));
    TempDir dir;
    ASSERT_EQ(::chmod(dir.str().c_str(), 0777), 0);
    SpawnOptions o = sh("id -u; id -g; id -G");
    o.run_as = *nobody;
    o.cwd = "/";
    if (::geteuid() != 0) {
        Process p = Process::start(o);  // only root changes the user
        EXPECT_FALSE(p.started());
        EXPECT_EQ(p.start_errno(), EPERM);
        GTEST_SKIP() << "starting as another user needs root";
    }
    std::string out = dir.file("id.txt");
    o.out = Redirect::file(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    std::string error;
    ASSERT_EQ(base::run_and_wait(o, 120s, &error), 0) << error;
    std::string groups;
    // id -G prints the ids with spaces between them, so groups 7 and 9 would become "7 9".
    // Equality also shows that none of the caller's own groups were kept.
    for (gid_t g : nobody->groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(read_file(out),
              std::to_string(nobody->uid) + "\n" + std::to_string(nobody->gid) + "\n" + groups + "\n");
}

// What a test hands to another user comes from a folder only its owner can
// enter (as a checkout in one that `mktemp -d` made): the copy runs as that
// user, twice the same file gives the same copy, and the copies go with the
// program.
TEST(ProcessTest, ACopyForAnotherUserRunsFromAClosedFolder) {
    auto nobody = base::run_as_user("nobody");
    ASSERT_TRUE(nobody);
    if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
    TempDir closed, open;
    ASSERT_EQ(::chmod(closed.str().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.str().c_str(), 0777), 0);
    const std::string script = closed.write("inner/tool.sh", "#!/bin/sh\necho \"ran as $(id -u)\"\n");
    // Folder and file both shut others out, so the copy needs a reachable place and a mode that
    // lets others run it.
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    const auto copy = testing_support::copy_for_other_users(script);
    EXPECT_NE(copy.path, script);
    EXPECT_EQ(copy.path.rfind(copy.folder + "/", 0), 0u) << copy.path;
    EXPECT_TRUE(testing_support::reachable_by_others(copy.folder));
    EXPECT_EQ(testing_support::copy_for_other_users(script).path, copy.path);
    // Another file of the same name is a copy of its own.
    const std::string other = open.write("tool.sh", "#!/bin/sh\necho other\n");
    EXPECT_NE(testing_support::copy_for_other_users(other).path, copy.path);

    SpawnOptions o;
    o.argv = {copy.path};
    o.run_as = *nobody;
    o.cwd = "/";
    std::string out = open.file("out.txt");
    o.out = Redirect::file(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    std::string error;
    ASSERT_EQ(base::run_and_wait(o, 120s, &error), 0) << error;
    EXPECT_EQ(read_file(out), "ran as " + std::to_string(nobody->uid) + "\n");
    // The original stays out of that user's reach.
    SpawnOptions direct = o;
    direct.argv = {script};
    // A new file name is needed: with O_EXCL, the existing out.txt would make the start fail for a
    // reason that has nothing to do with the script's folder.
    direct.out = Redirect::file(open.file("direct.txt"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    EXPECT_NE(base::run_and_wait(direct, 120s, &error), 0);
}

}  // namespace
