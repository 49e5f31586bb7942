// The entry of RolloutClient: which mode a command line starts, with which
// values, exit code and traces; the usage text; the log folder fallback.
#include "RolloutMain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Loopback.h"
#include "TempDir.h"

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Splits the golden usage text into one string per line, the form in which the trace sink receives
// it, without newlines. A line counts only once its "\n" is found: "a\nb\n" gives {"a", "b"},
// while "a\nb" gives just {"a"}. The golden file must therefore end with a newline for its last
// line to be expected.
std::vector<std::string> usage_lines() {
    std::vector<std::string> lines;
    std::string text = read_file(std::string(ROLLOUT_TEST_DATA) + "/golden/usage.txt");
    size_t pos = 0, eol;
    while ((eol = text.find('\n', pos)) != std::string::npos) {
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 1;
    }
    return lines;
}

// Runs RolloutMain with every mode replaced by a recorder.
struct ModeRun {
    // Stays "none" unless one of the recorders runs, which is how a test sees that the command
    // line was refused before any mode started.
    std::string mode = "none";
    int exit = -1;
    std::vector<std::string> traces;
    // Only the recorder of the matching mode fills its struct; the others keep their defaults.
    // Tests therefore assert the mode before they read the values.
    ClientStartArguments client;
    DaemonStartArguments daemon;
    ServiceInstallArguments install;
    // Copied from the AgentContext by the daemon recorder alone. -1 means not recorded, so it
    // can't be mistaken for a real 0 or 1.
    int consoleDaemon = -1, skipPasswordCheck = -1;
    KVXListValKVXUnicodeString controlArgs;
};

// Runs one command line in process. The argv holds the options only, without a program name.
// Whichever recorder is called returns modeResult, so a test can see how RolloutMain turns a
// mode's result into the exit code.
ModeRun run(std::vector<std::string> argv, const std::string& fixedTemp, int modeResult = 0) {
    ModeRun r;
    // The sink appends to r by reference, and each string_view is copied into a string of its own
    // because the viewed text need not outlive the call. The previous sink is kept so that it can
    // be put back.
    auto old = BaseString::SetTraceSink([&r](std::string_view line) { r.traces.emplace_back(line); });
    RolloutModes modes;
    // Stands in for the log folder the program falls back to, so a test can make that candidate
    // usable or refused at will.
    modes.fixedTempFolder = fixedTemp;
    modes.startClient = [&](AgentContext&, const ClientStartArguments& a) {
        r.mode = "client";
        r.client = a;
        return modeResult;
    };
    modes.controlRequest = [&](const KVXListValKVXUnicodeString& args) {
        r.mode = "control";
        r.controlArgs = args;
        return modeResult;
    };
    modes.runDaemon = [&](AgentContext& c, const DaemonStartArguments& a) {
        r.mode = "daemon";
        r.daemon = a;
        r.consoleDaemon = c.consoleDaemon;
        r.skipPasswordCheck = c.skipPasswordCheck;
        return modeResult;
    };
    modes.installService = [&](const ServiceInstallArguments& a) {
        r.mode = "install";
        r.install = a;
        return modeResult;
    };
    modes.removeService = [&] {
        r.mode = "remove";
        return modeResult;
    };
    modes.startBaseService = [&] {
        r.mode = "service";
        return modeResult;
    };
    KVXListValKVXUnicodeString args;
    for (auto& a : argv) args.Append(KVXUnicodeString(a));
    r.exit = RolloutMain(args, modes);
    // Must come before the return: the sink installed above refers to the local r, and a later
    // trace would otherwise write through a dangling reference.
    BaseString::SetTraceSink(std::move(old));
    return r;
}

// Members are initialised in the order of declaration, and each one here builds on an earlier one:
// logs_ creates the folder, fixed_ takes its path, using_fixed_ embeds that path. Moving logs_ or
// fixed_ down would read an object not yet constructed.
class RolloutMainTest : public ::testing::Test {
protected:
    TempDir logs_;
    std::string fixed_ = logs_.str();
    // Keeps the TMPDIR of the calling shell out of the tests, since it is one of the log folder
    // candidates and would change the traces.
    ScopedEnv tmpdir_{"TMPDIR", nullptr};
    const std::string using_fixed_ = "Using (" + fixed_ + ") as log directory...";
};

// The table pins precedence as well as results. -help wins over a complete -single, and -install
// wins over -remove even when it comes second. With -single, a missing host or port is reported
// before the log folder is chosen, a bad port value after it. Out-of-range tuning values are
// dropped without a trace: -portrange -3 and -timeoutlife 299 leave no line, whereas -portrange 0
// and -timeoutlife 300 do.
TEST_F(RolloutMainTest, ModesExitCodesAndFirstTraces) {
    const std::vector<std::string> usage = usage_lines();
    const std::string U = "<usage>";
    const std::string kSingleNeeds = "Error -single needs -host HostName and -port PortNumber of the rollout server";
    const std::string kHint = " : RolloutClient -help lists the options";
    // The message quotes the argument as typed, not the number read from it, so "abc" and the
    // overflowing "99999999999" appear unchanged.
    auto BadPort = [](const std::string& v) {
        return "Error invalid -port value (" + v + ") : a port number of at least 1 is needed";
    };
    struct Case {
        std::vector<std::string> argv;
        // What the recorder returns. Client, control and daemon treat 0 as success, so 7 becomes
        // exit 1. Install, remove and service treat 1 as success, so 1 becomes exit 0 and 0
        // becomes exit 1. It has no effect where mode is "none".
        int modeResult;
        std::string mode;
        int exit;
        std::vector<std::string> traces;  // "<usage>" stands for the whole usage text
    } cases[] = {
        {{"-h"}, 0, "none", 1, {U}},
        {{"-help", "-single", "-host", "h", "-port", "5"}, 0, "none", 1, {U}},
        {{"-single", "-host", "h"}, 0, "none", 1, {kSingleNeeds, U}},
        {{"-single", "-port", "5"}, 0, "none", 1, {kSingleNeeds, U}},
        {{"-single", "-host", "h", "-port"}, 0, "none", 1, {kSingleNeeds, U}},
        {{"-single", "-host", "h", "-port", "0"}, 0, "none", 1, {using_fixed_, BadPort("0"), U}},
        {{"-single", "-host", "h", "-port", "abc"}, 0, "none", 1, {using_fixed_, BadPort("abc"), U}},
        {{"-single", "-host", "h", "-port", "99999999999"}, 0, "none", 1, {using_fixed_, BadPort("99999999999"), U}},
        {{"-single", "-host", "h", "-port", "5"}, 0, "client", 0, {using_fixed_}},
        {{"-single", "-host", "h", "-port", "5"}, 1, "client", 1, {using_fixed_}},
        {{"-single", "-host", "h", "-port", "5"}, 7, "client", 1, {using_fixed_}},
        {{"-single", "-host", "h", "-port", "5", "-portrange", "0"}, 0, "client", 0,
         {using_fixed_, "Using (portrange = 0)..."}},
        {{"-single", "-host", "h", "-port", "5", "-portrange", "-3", "-baseport", "0"}, 0, "client", 0, {using_fixed_}},
        {{"-single", "-host", "h", "-port", "5", "-baseport", "4000", "-portrange", "x"}, 0, "client", 0,
         {using_fixed_, "Using (baseport = 4000)..."}},
        {{"-single", "-host", "h", "-port", "5", "-timeoutlife", "299", "-waittimeout", "300"}, 0, "client", 0,
         {using_fixed_, "Using (waittimeout = 300)..."}},
        {{"-single", "-host", "h", "-port", "5", "-timeoutlife", "300"}, 0, "client", 0,
         {using_fixed_, "Using (timeoutlife = 300)..."}},
        {{"-host", "h", "-close", "-info"}, 0, "control", 0, {}},
        {{"-host", "h", "-info"}, 1, "control", 1, {}},
        {{"-host", "h", "-kill", "3"}, 0, "control", 0, {}},
        {{"-host", "h", "-forcekilltree", "3"}, 0, "control", 0, {}},
        {{"-host", "h", "-upgradeunix", "u", "-upgradewindows", "w"}, 0, "control", 0, {}},
        {{"-close", "-info"}, 0, "service", 1, {U, "StartBaseService is being called."}},
        {{"-host", "h", "-kill"}, 0, "none", 1, {"Error option -kill needs a value : a client number" + kHint}},
        {{"-host", "h", "-upgradeunix", "u"}, 0, "service", 1, {U, "StartBaseService is being called."}},
        {{"-host", "h", "-upgradeunix", "u", "-noinstall"}, 0, "daemon", 0,
         {"Using (baseport = 3000)...", "Using (portrange = 1000)...", using_fixed_}},
        {{"-noinstall", "-port", "0", "-baseport", "-1", "-portrange", "0"}, 1, "daemon", 1,
         {"Using (baseport = 3000)...", "Using (portrange = 0)...", using_fixed_}},
        {{"-install"}, 1, "install", 0, {}},
        {{"-install"}, 0, "install", 1, {}},
        {{"-remove"}, 1, "remove", 0, {}},
        {{"-remove"}, 0, "remove", 1, {}},
        {{"-remove", "-install"}, 1, "install", 0, {}},
        {{}, 0, "service", 1, {U, "StartBaseService is being called."}},
        {{}, 1, "service", 0, {U, "StartBaseService is being called."}},
        // What cannot be used is named in one line, and no mode starts.
        {{"-unknown", "-port", "5"}, 0, "none", 1, {"Error unknown option (-unknown)" + kHint}},
        // A rollout client runs with what it knows of the arguments its server gave.
        {{"-single", "-host", "h", "-port", "5", "-Type", "NT"}, 0, "client", 0,
         {"Error unknown option (-Type) : ignored", using_fixed_}},
        {{"single", "-host", "h", "-port", "5"}, 0, "none", 1,
         {"Error unexpected argument (single) : options begin with -" + kHint}},
        {{"-noinstall", "-logdirectory"}, 0, "none", 1,
         {"Error option -logdirectory needs a value : a directory" + kHint}},
        {{"-host", "h", "-userpassword", "x", "-kill", "abc"}, 0, "none", 1,
         {"Error invalid -kill value (abc) : a client number is needed" + kHint}},
        {{"-host", "h", "-forcekilltree", ""}, 0, "none", 1,
         {"Error invalid -forcekilltree value () : a client number is needed" + kHint}},
        {{"-h", "-unknown"}, 0, "none", 1, {U}},
        // A value is taken whatever it looks like, and numbers are read as %d reads them.
        {{"-host", "h", "-info", "-userpassword", "-secret"}, 0, "control", 0, {}},
        {{"-host", "h", "-kill", "12abc"}, 0, "control", 0, {}},
    };
    for (const auto& c : cases) {
        // The joined command line labels a failure, as the rows of the table have no names.
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        ModeRun r = run(c.argv, fixed_, c.modeResult);
        EXPECT_EQ(r.mode, c.mode) << line;
        EXPECT_EQ(r.exit, c.exit) << line;
        // The placeholder is expanded in place, so lines expected before or after the usage text
        // keep their position. The whole vectors are compared: a missing, extra or reordered trace
        // fails the case.
        std::vector<std::string> want;
        for (const auto& t : c.traces) {
            if (t == U)
                want.insert(want.end(), usage.begin(), usage.end());
            else
                want.push_back(t);
        }
        EXPECT_EQ(r.traces, want) << line;
    }
}

TEST_F(RolloutMainTest, ValuesHandedToTheModes) {
    // The fixed candidate doesn't exist here, so reaching the client shows that a usable
    // -logdirectory is enough. -path is directly followed by -type to show that it takes no value
    // and leaves the next option intact.
    ModeRun c = run({"-gmt", "-single", "-waittimeout", "600", "-host", "srv.example", "-path", "-type", "NT", "-port",
                 " 3100x", "-logfile", "c.log", "-baseport", "4000", "-portrange", "10", "-logdirectory", fixed_},
                "/nonexistent-fixed");
    ASSERT_EQ(c.mode, "client");
    EXPECT_EQ(c.client.host, "srv.example");
    EXPECT_EQ(c.client.port, 3100);  // read the way "%d" reads
    EXPECT_EQ(c.client.usePath, 1);
    EXPECT_EQ(c.client.hostType, "NT");
    EXPECT_EQ(c.client.logFile, "c.log");
    EXPECT_EQ(c.client.logDirectory, fixed_);
    EXPECT_EQ(c.client.basePort, 4000);
    EXPECT_EQ(c.client.portRange, 10);
    // -timeoutlife isn't on this command line; 0 is what the client is given for an absent
    // timeout.
    EXPECT_EQ(c.client.lifeTimeout, 0);
    EXPECT_EQ(c.client.waitTimeout, 600);
    EXPECT_EQ(c.client.useGmt, 1);
    // Only the required options are given, so the values below are the defaults.
    ModeRun plain = run({"-single", "-host", "h", "-port", "5"}, fixed_);
    EXPECT_EQ(plain.client.hostType, "NoType");
    EXPECT_EQ(plain.client.usePath, 0);
    EXPECT_EQ(plain.client.logFile, "");
    EXPECT_EQ(plain.client.basePort, 3000);
    EXPECT_EQ(plain.client.portRange, 1000);
    EXPECT_EQ(plain.client.useGmt, 0);

    ModeRun d = run({"-noinstall", "-port", "2468", "-nocheck", "-baseport", "5000", "-portrange", "7"}, fixed_);
    ASSERT_EQ(d.mode, "daemon");
    EXPECT_EQ(d.daemon.port, 2468);
    EXPECT_EQ(d.daemon.basePort, 5000);
    EXPECT_EQ(d.daemon.portRange, 7);
    EXPECT_EQ(d.daemon.logDirectory, fixed_);
    // An empty optional tells the mode that the option was absent, which an empty string could not
    // express clearly.
    EXPECT_FALSE(d.daemon.installDirectory.has_value());
    EXPECT_EQ(d.daemon.retries, 0);
    EXPECT_EQ(d.daemon.pause, 1);
    // These two travel in the AgentContext rather than in DaemonStartArguments. The second follows
    // -nocheck, as the run without that option shows.
    EXPECT_EQ(d.consoleDaemon, 1);
    EXPECT_EQ(d.skipPasswordCheck, 1);
    // A port that can't be read isn't an error for the daemon: it gets the default 1357, whereas
    // -single refuses such a value and prints the usage.
    ModeRun d2 = run({"-noinstall", "-port", "x"}, fixed_);
    EXPECT_EQ(d2.daemon.port, 1357);
    EXPECT_EQ(d2.skipPasswordCheck, 0);

    std::string long_dir(1500, 'd');
    long_dir.replace(1020, 4, "\xc3\xa9\xc3\xa9");  // "éé" across the cut
    // Port 0 reaches the installer as no port at all, not as the number 0.
    ModeRun i = run({"-install", "-port", "0", "-start", "-installdirectory", long_dir, "-servicestartname", "svc"}, fixed_);
    ASSERT_EQ(i.mode, "install");
    EXPECT_FALSE(i.install.port.has_value());
    EXPECT_EQ(i.install.start, 1);
    ASSERT_TRUE(i.install.installDirectory.has_value());
    // The limit counts UTF-16 units after conversion, not input bytes. 1020 "d" give units 0 to
    // 1019, the two "é" take 1020 and 1021 although they fill four bytes, and two more "d"
    // complete 1024. A cut at 1024 bytes would leave 1022 units.
    EXPECT_EQ(i.install.installDirectory->size(), 1024u);
    EXPECT_EQ(i.install.installDirectory->substr(1020, 2), u"éé");
    EXPECT_FALSE(i.install.serviceStartName.has_value());  // without -password neither is passed
    EXPECT_FALSE(i.install.password.has_value());
    ModeRun i2 = run({"-install", "-port", "77", "-servicestartname", "svc", "-password", "pw"}, fixed_);
    EXPECT_EQ(i2.install.port, 77);
    EXPECT_EQ(i2.install.start, 0);
    EXPECT_EQ(i2.install.serviceStartName, u"svc");
    EXPECT_EQ(i2.install.password, u"pw");
    EXPECT_FALSE(i2.install.installDirectory.has_value());
    // The password must not show up in a trace, not even as part of a longer line.
    for (const auto& t : i2.traces) EXPECT_EQ(t.find("pw"), std::string::npos);

    ModeRun k = run({"-host", "h", "-close", "-info"}, fixed_);
    // The control request gets the complete argument list in its original order, -host included,
    // and not a parsed form of it.
    EXPECT_EQ(k.controlArgs, (KVXListValKVXUnicodeString{"-host", "h", "-close", "-info"}));
}

// The candidates are tried in order: the folder from -logdirectory, the fixed one, then the
// system's temporary folder. Which refusals are traced depends on the position: the option's
// always is here, the fixed one's only if no temporary folder follows it.
TEST_F(RolloutMainTest, LogFolderFallback) {
    const std::vector<std::string> usage = usage_lines();
    // A refused folder is traced with the check's text, then the fixed candidate is used.
    ModeRun r = run({"-single", "-host", "h", "-port", "0", "-logdirectory", "/nonexistent"}, fixed_);
    // Stops the test before the indexed reads below if there are too few traces.
    ASSERT_GE(r.traces.size(), 2u);
    EXPECT_EQ(r.traces[0], "Error invalid log directory value (/nonexistent) : No such file or directory");
    EXPECT_EQ(r.traces[1], using_fixed_);
    EXPECT_EQ(r.exit, 1);
    // The three lines are the refused folder, the folder in use and the bad port 0, which ends the
    // run without a mode; the usage text follows.
    EXPECT_EQ(r.traces.size(), 3 + usage.size());

    // Every candidate refused: ends before starting anything. Without a
    // temporary folder the last line names the fixed candidate.
    ModeRun none = run({"-single", "-host", "h", "-port", "5", "-logdirectory", "/nonexistent"}, "/nonexistent-fixed");
    EXPECT_EQ(none.mode, "none");
    EXPECT_EQ(none.exit, 1);
    EXPECT_EQ(none.traces, (std::vector<std::string>{
                               "Error invalid log directory value (/nonexistent) : No such file or directory",
                               "Error invalid log directory value (/nonexistent-fixed) : No such file or directory"}));
    {
        // With TMPDIR set, the last line names the temporary folder, without its trailing "/", and
        // the refusal of the fixed candidate leaves no trace. The variable is overridden only
        // inside this block.
        ScopedEnv tmp("TMPDIR", "/nonexistent-tmp/");
        ModeRun t = run({"-noinstall"}, "/nonexistent-fixed");
        EXPECT_EQ(t.mode, "none");
        EXPECT_EQ(t.exit, 1);
        EXPECT_EQ(t.traces, (std::vector<std::string>{
                                "Using (baseport = 3000)...", "Using (portrange = 1000)...",
                                "Error invalid log directory value (/nonexistent-tmp) : No such file or directory"}));
    }
    {
        // The temporary folder, with its trailing "/" removed, when the fixed one is refused.
        std::string with_slash = logs_.str() + "/";
        ScopedEnv tmp("TMPDIR", with_slash.c_str());
        // The temporary folder is the same directory as fixed_, so using_fixed_ is the right text
        // although the fixed candidate passed to this run is refused.
        ModeRun t = run({"-single", "-host", "h", "-port", "5"}, "/nonexistent-fixed");
        EXPECT_EQ(t.client.logDirectory, logs_.str());
        EXPECT_EQ(t.traces, (std::vector<std::string>{using_fixed_}));
        // The path is 260 characters long with its "/", and a path of that length yields no
        // temporary folder instead of a shortened one.
        std::string too_long = "/" + std::string(259, 't');
        ScopedEnv tmp2("TMPDIR", too_long.c_str());
        EXPECT_FALSE(SystemTemporaryFolder().has_value());
    }
    // A file is no folder.
    std::string file = logs_.write("plain", "x");
    ModeRun f = run({"-single", "-host", "h", "-port", "5", "-logdirectory", file}, fixed_);
    // The path exists, so the check must look at its kind too; the text differs from the one for a
    // missing folder.
    EXPECT_EQ(f.traces[0], "Error invalid log directory value (" + file + ") : Not a directory");
}

// The program as a user runs it.
TEST(RolloutClientProgramTest, UsageTextAndExitCodes) {
    const std::string usage = read_file(std::string(ROLLOUT_TEST_DATA) + "/golden/usage.txt");
    // With an empty golden text the comparisons below would prove nothing about the usage output.
    ASSERT_FALSE(usage.empty());
    const auto limit = std::chrono::seconds(120);
    auto h = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM, {"-h"}, {}, limit);
    EXPECT_EQ(h.status, 1);
    EXPECT_EQ(h.out, usage);
    auto help = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM, {"-help", "-single", "-host", "h", "-port", "5"}, {}, limit);
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.out, usage);
    // Port 0 makes the run end after the log folder step, so the real fallback is seen without a
    // connection being tried. The expected folder is now /tmp, as no test folder is passed in.
    auto bad = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM,
                                            {"-single", "-host", "127.0.0.1", "-port", "0", "-logdirectory", "/nonexistent"}, {}, limit);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "Error invalid log directory value (/nonexistent) : No such file or directory\n"
                       "Using (/tmp) as log directory...\n"
                       "Error invalid -port value (0) : a port number of at least 1 is needed\n" +
                           usage);
    auto service = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM, {}, {}, limit);
    EXPECT_EQ(service.status, 1);
    EXPECT_EQ(service.out, usage + "StartBaseService is being called.\n");
    // With -single an unknown option is only reported, and the word after it is skipped too: "h"
    // raises no complaint of its own. The host is then missing, which is what ends the run.
    auto unknown = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM, {"-single", "-hots", "h", "-port", "5"}, {}, limit);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "Error unknown option (-hots) : ignored\n"
                           "Error -single needs -host HostName and -port PortNumber of the rollout server\n" +
                               usage);
    // Without -single the same misspelling ends the run at once, with a one-line hint in place of
    // the usage text.
    auto control = testing_support::run_program(ROLLOUT_CLIENT_PROGRAM, {"-hots", "h", "-info"}, {}, limit);
    EXPECT_EQ(control.status, 1);
    EXPECT_EQ(control.out, "Error unknown option (-hots) : RolloutClient -help lists the options\n");
}

// A password given as "-" is one line of standard input of at most 255
// bytes; a longer one, or an input without end, is refused before anything
// is sent or installed, and read no further than that.
TEST(RolloutClientProgramTest, APasswordFromStandardInputIsBounded) {
    TempDir dir;
    // 256 characters is one more than allowed, so this file tests the limit exactly; the newline
    // after them comes too late to make the line acceptable.
    const std::string longer = dir.write("long.txt", std::string(256, 'p') + "\n");
    // Handed to the program as REGISTRY_DIR, so an install that went ahead would write below the
    // test's own folder, where it can be detected.
    const std::string registry = dir.file("registry");
    const std::string refused = "Error password too long on standard input (more than 255 characters)\n";
    // Each command form, a control request and an install, is run with both inputs. /dev/zero
    // never delivers a newline or an end, so a reader that waited for either would not return.
    const struct {
        std::string command;
    } cases[] = {
        {"\"$0\" -host 127.0.0.1 -port 1 -info -userpassword - < /dev/zero"},
        {"\"$0\" -host 127.0.0.1 -port 1 -info -userpassword - < \"$1\""},
        {"\"$0\" -install -port 5 -servicestartname nobody -password - < /dev/zero"},
        {"\"$0\" -install -port 5 -servicestartname nobody -password - < \"$1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A shell is needed for the input redirection. After -c and the command, sh assigns the
        // remaining arguments to $0 and $1, here the program and the long file; quoting them in
        // the commands keeps paths with spaces whole.
        auto r = testing_support::run_program("/bin/sh", {"-c", c.command, ROLLOUT_CLIENT_PROGRAM, longer},
                                              {{"REGISTRY_DIR", registry}}, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 1);
        // The refusal is the entire output, so no message from a connection attempt or an
        // installation may accompany it.
        EXPECT_EQ(r.out, refused);
        // A missing HKLM.reg shows that the install was refused before it stored anything in the
        // registry folder.
        EXPECT_FALSE(std::filesystem::exists(registry + "/HKLM.reg"));
    }
}

}  // namespace
