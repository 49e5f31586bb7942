// MSG_CMD and MSG_REFRESH end to end: the manager on loopback with the
// site's helper programs, requests from tmclient and from the test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>

#include "CommandSite.h"
#include "Eventually.h"
#include "TestTime.h"

using namespace tm_fixture;

namespace {

// Works byte by byte, so the length stays the same. The cast to unsigned char comes first because
// toupper is undefined for a negative char, which a byte above 0x7f can be.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// One manager serves the whole test, so each refusal also has to leave it able to answer the next
// request. Lines that must run come first, then lines that must be refused, then the scripts and
// mkdir, whose results are read back from the site's folders.
TEST(Commands, NoShellBetweenARequestAndItsProgram) {
    CommandSite site;
    SiteManager m(site);
    // Every request below needs the port, so the test ends here when the manager did not come up.
    ASSERT_GT(m.port, 0);
    // Relative names in a request land in this folder: "mkdir made" further down appears as
    // run/made, so a touch that really ran would leave run/X.
    const std::string run = site.dir.str() + "/run";
    // What a shell would chain, pipe, substitute or redirect reaches echo as words.
    const struct {
        std::string line, output;
    } cases[] = {
        {"echo hi; touch X", "hi; touch X\n"},
        {"echo hi | touch X", "hi | touch X\n"},
        {"echo hi && touch X", "hi && touch X\n"},
        {"echo $(touch X)", "$(touch X)\n"},
        {"echo `touch X`", "`touch X`\n"},
        {"echo hi > X", "hi > X\n"},
        {"echo hi\ntouch X", "hi\ntouch X\n"},
        {"echo \"a b\"  c", "a b c\n"},
        {"echo 'it''s'", "it s\n"},
        {"ECHO upper", "upper\n"},
        {"mycmd -x", "[-x]\n"},
        {"mycmd.exe \"two words\" ''", "[two words]\n[]\n"},
    };
    // The echo cases show the splitting through single blanks in the output: "a b" and c come back
    // as a b c, with the double blank gone. 'it''s' makes two words, it and s, where a shell would
    // join them to its. A newline does not end a word or a command. mycmd brackets each argument,
    // which shows that '' still arrives as an empty one.
    for (const auto& c : cases) {
        Reply r = cmd(m.port, c.line);
        EXPECT_EQ(r.type, qrntm::ACK) << c.line;
        EXPECT_EQ(r.code, 0) << c.line;
        EXPECT_EQ(r.text, c.output) << c.line;
    }
    // Checked once after the loop, since a touch started by any of the cases would have left the
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(run + "/X"));

    // Refusals: code 5 and the text.
    const std::string user = site.user();
    // A bare unknown name and an unlisted path get different texts. The path is repeated as
    // written, with backslashes and ".." kept but the quotes removed. user/sub/../../x is refused
    // because sub/.. returns to the user folder and the second ".." leaves it. The echo line with
    // 3996 letters is 5 + 3996 = 4001 characters, one over the limit.
    const struct {
        std::string line, text;
    } refused[] = {
        {"othercmd", "#ERR# SCM commands must be given using absolute paths.\n"},
        // The command is named as the line gives it: a path's case is its
        // own on this system.
        {"/usr/bin/id", "#ERR# This is not an authorized command: /usr/bin/id.\n"},
        {"/usr/bin/Id -u", "#ERR# This is not an authorized command: /usr/bin/Id.\n"},
        {"C:/tools/mycmd.exe", "#ERR# This is not an authorized command: C:/tools/mycmd.exe.\n"},
        {"C:\\tools\\mycmd.exe", "#ERR# This is not an authorized command: C:\\tools\\mycmd.exe.\n"},
        {"\"/opt/my dir/x\" a", "#ERR# This is not an authorized command: /opt/my dir/x.\n"},
        {"/tmp/../usr/bin/echo x", "#ERR# This is not an authorized command: /tmp/../usr/bin/echo.\n"},
        {upper(user) + "/qrn_attach a", "#ERR# This is not an authorized command: " + upper(user) + "/qrn_attach.\n"},
        {user + "/sub/../../x", "#ERR# This is not an authorized command: " + user + "/sub/../../x.\n"},
        {"\"echo hi", "#ERR# Missing \" in \"echo hi\n"},
        {"echo 'hi", "#ERR# Missing \" in echo 'hi\n"},
        {"echo " + std::string(3996, 'a'), "#ERR# command is too long.\n"},
        {"  ", "#ERR# SCM commands must be given using absolute paths.\n"},
    };
    for (const auto& c : refused) {
        Reply r = cmd(m.port, c.line);
        EXPECT_EQ(r.code, 5) << c.line;
        EXPECT_EQ(r.text, c.text) << c.line;
    }
    // The longest line that is taken: 4000 characters.
    Reply longest = cmd(m.port, "echo " + std::string(3995, 'a'));
    // The five characters of "echo " and 3995 letters make exactly 4000, and the output must come
    // back uncut.
    EXPECT_EQ(longest.code, 0);
    EXPECT_EQ(longest.text, std::string(3995, 'a') + "\n");
    // An empty command.
    Reply empty = cmd(m.port, "");
    // An empty line takes another path than the line of two blanks above, which is answered with
    // the absolute path text. Here the message is looked for through m.saw and not in the reply.
    EXPECT_EQ(empty.code, 5);
    EXPECT_TRUE(m.saw("Received a null command to execute.\n"));

    // The product's own commands, by path, by the %QRN_USER_PATH% form and
    // through ".." that stays inside.
    for (const std::string& line : std::vector<std::string>{user + "/qrn_attach a 'b c'",
                                                            "%QRN_USER_PATH%/qrn_attach a 'b c'",
                                                            user + "/admin/../qrn_attach a 'b c'"}) {
        // All three spellings must reach the same script, and the quoted 'b c' must arrive as one
        // argument in each of them.
        Reply r = cmd(m.port, line);
        EXPECT_EQ(r.code, 0) << line;
        EXPECT_EQ(r.text, "attach: [a] [b c]\n") << line;
    }
    // The exit status is the program's, 128 + the signal for a killed one.
    site.script("user/exit7.sh", "#!/bin/sh\necho seven\nexit 7\n");
    // The script sends the signal to its own shell, so no exit status of its own exists; with
    // SIGTERM as 15 the reply carries 128 + 15 = 143. Both scripts are written after the manager
    // started, so programs in the user folder are found at the time of the request.
    site.script("user/killed.sh", "#!/bin/sh\nkill -TERM $$\n");
    EXPECT_EQ(cmd(m.port, user + "/exit7.sh").code, 7);
    EXPECT_EQ(cmd(m.port, user + "/killed.sh").code, 128 + SIGTERM);
    // The path lies inside the user folder and so passes the authorization; it fails only when the
    // program is started, hence the different text.
    Reply missing = cmd(m.port, user + "/nosuch");
    EXPECT_EQ(missing.code, 5);
    EXPECT_EQ(missing.text, "#ERR# Unable to start command.\n");

    // mkdir: 0 when a folder stands there afterwards.
    EXPECT_EQ(cmd(m.port, "mkdir made").code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(run + "/made"));
    // The folder already stands from the request before, which still counts as success, and the
    // command name is taken in either case.
    EXPECT_EQ(cmd(m.port, "MKDIR made").code, 0);
    // A plain file under the wanted name is no folder, so the same command must now fail.
    site.dir.write("run/plain", "x");
    Reply over = cmd(m.port, "mkdir plain");
    EXPECT_EQ(over.code, 5);
    EXPECT_EQ(over.text, "#ERR# Unable to create directory plain\n");
    EXPECT_TRUE(m.saw("#ERR# Unable to create directory plain\n"));
    stop(m);
}

// The script writes 104857600 bytes, which is 100 MiB, and then a line on its error stream. The
// reply must hold the error text alone with none of the output before it, and the echo afterwards
// shows that the manager survived the refusal.
TEST(Commands, HugeOutputIsRefusedAndTheManagerGoesOn) {
    CommandSite site;
    site.script("user/big.sh", "#!/bin/sh\nhead -c 104857600 /dev/zero\necho done >&2\n");
    SiteManager m(site);
    ASSERT_GT(m.port, 0);
    Reply big = cmd(m.port, site.user() + "/big.sh");
    EXPECT_EQ(big.code, 5);
    EXPECT_EQ(big.text, "#ERR# No more memory, cannot complete execution of command.\n");
    EXPECT_TRUE(m.saw("#ERR# No more memory, cannot complete execution of command.\n"));
    EXPECT_EQ(cmd(m.port, "echo still serving").text, "still serving\n");
    stop(m);
}

// Two scripts look at this from both sides: signals.sh reports the state it was started with while
// the request runs, and bg.sh leaves a process behind whose descriptors are read from outside
// through /proc.
TEST(Commands, AProgramInheritsNothingOfTheManager) {
    CommandSite site;
    // The three redirections take sleep off the pipes of the request, so the only things it could
    // still hold are descriptors it was never meant to get. $! is the process number of sleep,
    // which the test needs to inspect and kill it. The 30 seconds bound its life if the test ends
    // early.
    site.script("user/bg.sh", "#!/bin/sh\nsleep 30 >/dev/null 2>&1 </dev/null &\necho $! > \"" + site.dir.str() +
                                  "/bg.pid\"\necho started\n");
    // /proc/self is grep and then ls, not the shell. That serves the purpose, because blocked and
    // ignored signals and open descriptors pass on through fork and exec.
    site.script("user/signals.sh", "#!/bin/sh\ngrep -E '^Sig(Ign|Blk)' /proc/self/status\nls /proc/self/fd\n");
    SiteManager m(site);
    ASSERT_GT(m.port, 0);
    const int port = m.port;
    // The manager ignores SIGPIPE; its programs get every signal at its
    // default, nothing blocked, and only the three standard descriptors (and
    // the one ls opens to list them).
    Reply sig = cmd(port, site.user() + "/signals.sh");
    EXPECT_EQ(sig.code, 0);
    // Each label with its tab is 8 characters long, so the 16 hexadecimal digits of the mask begin
    // at the found position + 8. The two assertions below must come before that sum, since npos +
    // 8 would wrap round to 7.
    const size_t blk = sig.text.find("SigBlk:\t"), ign = sig.text.find("SigIgn:\t");
    ASSERT_NE(blk, std::string::npos) << sig.text;
    ASSERT_NE(ign, std::string::npos) << sig.text;
    // Signals 1 to 31 (the C library keeps two real-time signals of its own).
    EXPECT_EQ(std::stoull(sig.text.substr(blk + 8, 16), nullptr, 16) & 0x7fffffffull, 0u) << sig.text;
    // Signal n is bit n - 1 of the mask, so an ignored SIGPIPE, number 13, would show as 0x1000.
    // The constant keeps bits 0 to 30.
    EXPECT_EQ(std::stoull(sig.text.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffull, 0u) << sig.text;
    // An open takes the lowest free number, so ls gets 3 for the folder it lists. If 3 had been
    // inherited, ls would get 4 instead, and the next check would find it.
    EXPECT_NE(sig.text.find("\n0\n1\n2\n3\n"), std::string::npos) << sig.text;
    EXPECT_EQ(sig.text.find("\n4\n"), std::string::npos) << sig.text;

    // A program left running in the background holds neither the client's
    // connection (the reply ends with the manager's close) nor the listening
    // socket: its descriptors are the three it was given.
    RunResult r = client(port, {"MSG_CMD", "-text", site.user() + "/bg.sh", "-id", "bg"});
    // The close must follow the payload directly although sleep is still running at that moment.
    EXPECT_NE(r.out.find("  payload: started\\n\\0\n< closed\n"), std::string::npos) << r.out;
    const std::string pid = read_file(site.dir.str() + "/bg.pid");
    // stoi throws on empty text, so the test stops here if the script left no number. The newline
    // that echo wrote after the number does no harm, as stoi stops at it.
    ASSERT_FALSE(pid.empty());
    // The shell's child holds what the shell has open until it becomes sleep.
    EXPECT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(std::stoi(pid)) + "/comm") == "sleep\n"; },
                           scaled(20s), 10ms));
    const std::string fds = "/proc/" + std::to_string(std::stoi(pid)) + "/fd";
    std::vector<std::string> held;
    // Fills held anew on each call with entries such as "0 /dev/null". A descriptor may close
    // between the listing and the reading of its link; the error_code form then gives an empty
    // target where the other form would throw.
    auto list = [&] {
        held.clear();
        for (const auto& e : std::filesystem::directory_iterator(fds)) {
            std::error_code ec;
            held.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string());
        }
        // Directory entries come in no fixed order, and the comparison below expects one.
        std::sort(held.begin(), held.end());
    };
    // While `sleep` starts, the loader and the C library hold the files they
    // read (libraries, locale files) open for a moment: wait for those to
    // go. A descriptor inherited from the manager would never go.
    testing_support::eventually([&] {
        list();
        return held.size() <= 3;
    });
    // The result of the wait is not looked at; this comparison decides, and on failure it prints
    // the descriptors that stayed open.
    EXPECT_EQ(held, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    ::kill(std::stoi(pid), SIGKILL);
    stop(m);
}

// Files that must stop the start are run with run_program, which waits for the manager to end by
// itself. Files that are accepted get a SiteManager that serves requests. Both use the same
// cmds.txt, so it has to be written before each start.
TEST(Commands, AuthorizedCommandFileAtStartUp) {
    CommandSite site;
    const std::string file = site.dir.str() + "/cmds.txt";
    std::string many;
    // Makes the names gen0 to gen512, which are 513 and thus one more than is taken.
    for (int i = 0; i < 513; ++i) many += "gen" + std::to_string(i) + "\n";
    // A file of blanks and line ends counts as empty just as one of no bytes does. The find case
    // is refused only with SystemRoot in the environment; the start further down lists find
    // without it and succeeds.
    const struct {
        std::string text;
        EnvChanges env;
        int status;
        std::string log;
    } cases[] = {
        {"echo \"/opt/x y\n", {}, 5, "#ERR# Missing \" in file " + file + "\n"},
        {"", {}, 5, "#ERR# File " + file + " cannot be empty.\n"},
        {" \n\t\n", {}, 5, "#ERR# File " + file + " cannot be empty.\n"},
        {"echo find", {{"SystemRoot", "C:\\WINDOWS"}}, 5,
         "#ERR# The 'find' command that can be used must be the one from mks but the first one found is "
         "C:\\WINDOWS\\SYSTEM32\\FIND.EXE.\nYou must edit the file " + file +
             " and either remove the 'find' command if you don't need it or replace it by the full path to the one "
             "from mks\n"},
        {many, {}, 5, "#ERR# The authorized command file " + file + " names more than 512 commands that can be found.\n"},
    };
    // Each case overwrites the file of the one before.
    for (const auto& c : cases) {
        site.dir.write("cmds.txt", c.text);
        RunResult r = run_program(QRNTM_PROGRAM, site.args(), site.env(site.manager_env(c.env)), 60s);
        EXPECT_EQ(r.status, c.status) << c.text.substr(0, 40) << r.out << r.err;
        EXPECT_NE(r.out.find(c.log), std::string::npos) << r.out;
        // A refused start must end before the manager announces a port.
        EXPECT_EQ(r.out.find("Port = "), std::string::npos);
    }
    // Words that do not resolve are logged and left out; without SystemRoot
    // "find" is an ordinary command.
    site.dir.write("cmds.txt", "nosuch echo \"quoted word\" find");
    SiteManager m(site, {}, {{"QRN_DEBUG", "1"}});
    ASSERT_GT(m.port, 0);
    EXPECT_NE(m.out().find("Command nosuch cannot be found in current path\n"), std::string::npos);
    // The name appears with its quotes, since the reader of the file keeps them as part of the
    // word.
    EXPECT_NE(m.err().find("Command \"quoted word\" cannot be found in current path\n"), std::string::npos);
    EXPECT_NE(m.out().find("Loading authorized commands..."), std::string::npos);
    // The expected text runs from the heading straight through both entries, so neither of the two
    // unresolved words may have taken a place before or between them. Names and paths are listed
    // in upper case, and no_suff is the name without its .EXE.
    EXPECT_NE(m.out().find("\nList of authorized commands:\n\tname = ECHO ; no_suff = ECHO ; fullname = \"" +
                           upper(program_path("echo")) + "\"\n\tname = FIND.EXE ; no_suff = FIND ; fullname = "
                           "\"C:\\WINDOWS\\SYSTEM32\\FIND.EXE\"\n"),
              std::string::npos)
        << m.out();
    EXPECT_EQ(cmd(m.port, "echo ok").text, "ok\n");
    stop(m);
    // 512 commands are taken.
    many.resize(many.find("gen512"));
    site.dir.write("cmds.txt", many);
    SiteManager full(site);
    EXPECT_GT(full.port, 0);
    // The check above does not end the test, so a manager that failed to start must not be
    // stopped.
    if (full.port > 0) stop(full);
}

// MSG_START ties a site word to a client identifier, and a later MSG_CMD with the same identifier
// is judged by that word. The sessions therefore have to be started before the table of commands
// is run.
TEST(Control, AttachRightsBySiteTreeAndComponent) {
    CommandSite site;
    // The first line grants S1 the framework fw1 in every tree, as its tree field is empty. The
    // second forbids S1 the tree t1 for every framework.
    site.dir.write("ctrl.txt", "fw1||S1|grant|\n|t1|S1|FORBID|\n");
    site.dir.write("user/admin/QRNTransferAccess.txt", "peer 127.0.0.2\npeer 127.0.0.3 S1 S3\n");
    SiteManager m(site, {"-ctrlfile", site.dir.str() + "/ctrl.txt"});
    ASSERT_GT(m.port, 0);
    EXPECT_NE(m.out().find(" Loading control file " + site.dir.str() + "/ctrl.txt \n"), std::string::npos);
    EXPECT_NE(m.out().find(" Control file loaded.\n"), std::string::npos);
    // The refusals name the manager's host, which is this machine, so the expected text is built
    // from the same identity.
    const std::string host = qrntm::own_identity().host;
    const std::string attach = site.user() + "/qrn_attach";
    auto start = [&](const std::string& id, const std::string& info, const std::string& source = {}) {
        RunResult r = client(m.port, {"MSG_START", "-id", id, "-text", info}, source);
        EXPECT_NE(r.out.find("< ACK "), std::string::npos) << r.out;
    };
    start("s1", "job x S1");        // three words: the last
    start("s2", "S2 job x y");      // four words: the first
    start("s0", "just two");        // none
    const std::string forbidden = "#ERR# attachment of component \"fw1/x\" is forbidden for your site.\nPlease contact "
                                  "the SCM administrator of host " + host + ", site \"LOCALSITE\".\n";
    auto undeclared = [&](const std::string& c) {
        return "#ERR# the component \"" + c + "\" is not declared as being able to be attached on your site.\n"
               "Please contact the SCM administrator of host " + host + ", site \"LOCALSITE\".\n";
    };
    const std::string no_tree = "#ERR# a tree must be specified since attachment of frameworks is controlled.\n";
    const std::string info = "Information: no site identifier supplied, cannot control attachment of components.\n";
    // For s1, fw1/x in t1 matches both the grant and the forbid, and the forbid wins; in t2 only
    // the grant matches. One undeclared component, fw2, refuses the whole command. s2 has the site
    // word S2, for which there is no right. s0 has no site word and plain no session, so both run
    // unchecked with an information line before the output. plain2 has no session either, but
    // comes from a listed peer and is refused.
    const struct {
        std::string id, args;
        int code;
        std::string text;
        std::string source;
    } cases[] = {
        {"s1", " fw1/x -tree t1", 5, forbidden, ""},
        {"s1", " fw1 -tree t2", 0, "attach: [fw1] [-tree] [t2]\n", ""},
        {"s1", " fw1 fw1/y -tree 't2' -other", 0, "attach: [fw1] [fw1/y] [-tree] [t2] [-other]\n", ""},
        {"s1", " fw1 fw2 -tree t2", 5, undeclared("fw2"), ""},
        {"s1", " fw1", 5, no_tree, ""},
        {"s1", " fw1 -tree", 5, no_tree, ""},
        {"s1", " -tree t2 fw1", 5,
         "#ERR# the components to attach must be given before the options since attachment of frameworks is "
         "controlled.\n", ""},
        {"s2", " fw1 -tree t2", 5, undeclared("fw1"), ""},
        {"s0", " fw1 -tree t2", 0, info + "\nattach: [fw1] [-tree] [t2]\n", ""},
        {"plain", " anything -tree t9", 0, info + "\nattach: [anything] [-tree] [t9]\n", ""},
        {"plain2", " fw1 -tree t2", 5, undeclared("fw1"), "127.0.0.2"},
    };
    for (const auto& c : cases) {
        RunResult r = client(m.port, {"MSG_CMD", "-id", c.id, "-text", attach + c.args}, c.source);
        // The blank after the number keeps code=5 from matching a longer number that begins with
        // 5.
        std::string want = "code=" + std::to_string(c.code) + " ";
        EXPECT_NE(r.out.find(want), std::string::npos) << c.id << c.args << "\n" << r.out;
        std::string escaped;
        // tmclient shows the payload on one line with each newline written as \n, so the expected
        // text is put in that form before the search.
        for (char ch : c.text) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        EXPECT_NE(r.out.find("  payload: " + escaped + "\\0\n"), std::string::npos) << c.id << c.args << "\n" << r.out;
    }
    EXPECT_TRUE(m.saw(" " + forbidden));
    // Another spelling of the attach command, and a link to it, are checked too.
    site.script("user/QRN_Attach.SH", "#!/bin/sh\necho spelled\n");
    std::filesystem::create_symlink(attach, site.user() + "/renamed");
    EXPECT_EQ(cmd(m.port, site.user() + "/QRN_Attach.SH fw1/x -tree t1", "s1").text, forbidden);
    EXPECT_EQ(cmd(m.port, site.user() + "/renamed fw1/x -tree t1", "s1").text, forbidden);

    // A peer line that lists site words binds its peer to them.
    const struct {
        // S1 is listed for the peer and has the grant. S3 is listed too but has no right in the
        // control file. S9 is not listed at all, and this last one, sent as p2, must also be
        // logged.
        std::string info;
        int code;
    } bound[] = {{"job x S1", 0}, {"job y S3", 5}, {"job z S9", 5}};
    int n = 0;
    for (const auto& b : bound) {
        const std::string id = "p" + std::to_string(n++);
        client(m.port, {"MSG_START", "-id", id, "-text", b.info}, "127.0.0.3");
        RunResult r = client(m.port, {"MSG_CMD", "-id", id, "-text", attach + " fw1 -tree t2"}, "127.0.0.3");
        EXPECT_NE(r.out.find("code=" + std::to_string(b.code) + " "), std::string::npos) << b.info << r.out;
    }
    EXPECT_TRUE(m.saw("Site word \"S9\" of client <p2> is not listed for peer 127.0.0.3"));
    stop(m);
}

// A bad control file ends the manager at start-up, but during a refresh it only fails the request.
// The session s1 is started once and kept throughout, so a change in its answers can come only
// from the rights loaded.
TEST(Control, SyntaxFaultsEndStartUpAndRefreshKeepsTheOldRights) {
    CommandSite site;
    const std::string ctrl = site.dir.str() + "/ctrl.txt";
    // Both kinds of line end must give the same line number and the same text.
    for (const char* eol : {"\n", "\r\n"}) {
        site.dir.write("ctrl.txt", std::string("fw||S|grant|") + eol + "fw|t" + eol);
        RunResult r = run_program(QRNTM_PROGRAM, site.args({"-ctrlfile", ctrl}), site.env(site.manager_env()), 60s);
        EXPECT_EQ(r.status, 5);
        EXPECT_NE(r.out.find(" #ERR# Syntax error at line 2: there must be four '|' on each line.\n"),
                  std::string::npos)
            << r.out;
    }
    RunResult missing = run_program(QRNTM_PROGRAM, site.args({"-ctrlfile", ctrl + ".none"}),
                                    site.env(site.manager_env()), 60s);
    EXPECT_EQ(missing.status, 5);
    EXPECT_NE(missing.out.find(" #ERR# Cannot open control file " + ctrl + ".none\n"), std::string::npos);

    site.dir.write("ctrl.txt", "fw1||S1|grant|\r\n");
    SiteManager m(site, {"-ctrlfile", ctrl}, {{"QRN_DEBUG", "1"}});
    ASSERT_GT(m.port, 0);
    EXPECT_NE(m.out().find("1 rights are defined in control file:\n\tfw = fw1 ; tree =  ; site = S1 ; right = grant\n\n"),
              std::string::npos);
    client(m.port, {"MSG_START", "-id", "s1", "-text", "job x S1"});
    const std::string attach = site.user() + "/qrn_attach fw1 -tree t";
    // Sets the starting point: the attach is allowed before either refresh.
    EXPECT_EQ(cmd(m.port, attach, "s1").code, 0);

    // The first line is valid and would forbid the attach; only the second is wrong. The attach
    // that still succeeds after this refresh shows that no part of a faulty file is taken over.
    site.dir.write("ctrl.txt", "fw1||S1|forbid|\nfw2||S1|maybe|\n");
    RunResult bad = client(m.port, {"MSG_REFRESH", "-user", "ops", "-host", "box", "-text", "now"});
    EXPECT_NE(bad.out.find("code=5 "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("  payload: #ERR# Syntax error at line 2: expected GRANT or FORBID keyword instead of "
                           "\"maybe\".\\n#ERR# Control file is not correct, it cannot be loaded.\\n\\0\n"),
              std::string::npos)
        << bad.out;
    // The user and host of the request, ops and box, are logged in upper case.
    EXPECT_TRUE(m.saw(" Loading control file " + ctrl + " (asked by OPS from BOX)\n"));
    EXPECT_EQ(cmd(m.port, attach, "s1").code, 0);  // the old rights stay

    site.dir.write("ctrl.txt", "fw1||S1|forbid|\n");
    RunResult good = client(m.port, {"MSG_REFRESH"});
    EXPECT_NE(good.out.find("code=0 "), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("  payload: Control information have been refreshed.\\n\\0\n"), std::string::npos);
    // The new right applies at once to a session that was started before the refresh.
    EXPECT_EQ(cmd(m.port, attach, "s1").code, 5);
    stop(m);

    // Without a control file a refresh succeeds and nothing is checked.
    SiteManager plain(site);
    ASSERT_GT(plain.port, 0);
    EXPECT_NE(client(plain.port, {"MSG_REFRESH"}).out.find("Control information have been refreshed."),
              std::string::npos);
    // With no control file even an attach without a tree passes, and no information line is put
    // before its output.
    EXPECT_EQ(cmd(plain.port, site.user() + "/qrn_attach fw1").text, "attach: [fw1]\n");
    stop(plain);
}
