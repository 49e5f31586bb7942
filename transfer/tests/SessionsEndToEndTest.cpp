// Client sessions end to end: MSG_START, MSG_FINISH, MSG_ABORT and their
// event files, MSG_ENV and the environment and folder of each client's
// commands, MSG_INFO, and the limit of the session table.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/utsname.h>
#include <thread>

#include "CommandSite.h"
#include "QRNHostInfo.h"
#include <filesystem>

using namespace tm_fixture;

namespace {

std::vector<std::string> event_files(const CommandSite& site) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(site.dir.path() / "events")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string golden(const std::string& name, const CommandSite& site) {
    std::string text = read_file((std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "golden" / name).string());
    const std::string mark = "@TMP@";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), site.tmp());
    return text;
}

// Waits until `n` event files exist.
bool wait_events(const CommandSite& site, size_t n) {
    for (int i = 0; i < 2000; ++i) {
        if (event_files(site).size() >= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(Sessions, StartFinishAbortAndTheirEventFiles) {
    CommandSite site;
    SiteManager m(site);
    ASSERT_GT(m.port, 0);
    const std::vector<std::string> who = {"-user", "jdoe", "-host", "box", "-platform", "linux"};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), who.begin(), who.end());
        return a;
    };
    RunResult start = client(m.port, with({"MSG_START", "-id", "cli1", "-text", "job1 host1 S1 #CMD=qrn_put a b"}));
    EXPECT_NE(start.out.find("< ACK lead=0 version=3 route=-1 type=2 value=-1 code=0 "), std::string::npos)
        << start.out;
    ASSERT_TRUE(wait_events(site, 1));
    // The same start information again: code 1, the text, no event.
    RunResult again = client(m.port, with({"MSG_START", "-id", "cli9", "-text", "job1 host1 S1 #CMD=other"}));
    EXPECT_NE(again.out.find("code=1 "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("  payload: A session already exists with this identifier.\\n\\0\n"), std::string::npos);
    // An unknown client's FINISH: no reply, no event.
    RunResult unknown = client(m.port, with({"MSG_FINISH", "-id", "nobody", "-text", "never started"}));
    EXPECT_NE(unknown.out.find("> MSG_FINISH type=10 size=14\n< closed\n"), std::string::npos) << unknown.out;
    RunResult finish = client(m.port, with({"MSG_FINISH", "-id", "cli1", "-text", "job1 host1 S1 #CMD=qrn_put a b"}));
    EXPECT_NE(finish.out.find("< closed\n"), std::string::npos);
    ASSERT_TRUE(wait_events(site, 2));
    // A session found by its client identifier (no start information).
    client(m.port, with({"MSG_START", "-id", "cli2"}));
    ASSERT_TRUE(wait_events(site, 3));
    client(m.port, with({"MSG_ABORT", "-id", "cli2", "-text", "#CMD=stopped"}));
    ASSERT_TRUE(wait_events(site, 4));
    std::this_thread::sleep_for(200ms);  // nothing more comes
    const std::vector<std::string> files = event_files(site);
    ASSERT_EQ(files.size(), 4u);
    const std::string pid = std::to_string(m.proc->pid());
    const char* names[] = {"event_start.txt", "event_finish.txt", "event_start2.txt", "event_abort.txt"};
    for (int i = 0; i < 4; ++i) {
        const std::string expected_name = "QRNTransferMngrTmp." + std::to_string(i) + pid;
        EXPECT_EQ(std::filesystem::path(files[i]).filename(), expected_name);
        // Sorted by name: 0…, 1…, 2…, 3… as long as there are fewer than ten.
        EXPECT_EQ(read_file(files[i]), golden(names[i], site)) << files[i];
        // The manager's own copy stays, readable by its user alone.
        const auto perms = std::filesystem::status(site.tmp() + "/" + expected_name).permissions();
        EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    stop(m);
}

TEST(Sessions, InfoReportsTheManagerAndItsSessions) {
    CommandSite site;
    SiteManager m(site);
    ASSERT_GT(m.port, 0);
    client(m.port, {"MSG_START", "-id", "cli1", "-text", "job1 h S1"});
    EXPECT_EQ(cmd(m.port, "echo x", "cmdonly").code, 0);  // a session of its own
    const QRNHostInfo host;
    const std::string me = qrntm::own_identity().user;
    const std::string pid = std::to_string(m.proc->pid());
    // The temporary folder as it is on disk (the file system tells case).
    const std::string tmp = site.tmp();

    Reply zero = ask(m.port, qrntm::MSG_INFO, "0");
    EXPECT_EQ(zero.type, qrntm::MSG_INFO);
    const std::string head = "Transfer Manager Information:\n  User = " + me + "\n  Pid = " + pid + "\n  Host = " +
                             host.GetHostName() + "\n  OS type = UNIX\n  OS name = " + host.GetOSName() +
                             "\n  OS version = " + host.GetOSVersion() + "\n  Processor type = " +
                             host.GetProcessorType() + "\n  Temporary directory = " + tmp +
                             "\n  Protocol version = 3\nCurrent Transfers:\n"
                             "  Transfer identifier = [job1 h S1], user identifier = [cli1], started since ";
    EXPECT_EQ(zero.text.substr(0, head.size()), head) << zero.text;
    EXPECT_NE(zero.text.find("s\n  Transfer identifier = [no identifier], user identifier = [cmdonly], started since "),
              std::string::npos)
        << zero.text;

    Reply semi = ask(m.port, qrntm::MSG_INFO, "1 ;");
    const std::string mngr = "_MNGR;" + me + ";" + pid + ";" + host.GetHostName() + ";UNIX;" + host.GetOSName() + ";" +
                             host.GetOSVersion() + ";" + host.GetProcessorType() + ";" + tmp + ";3\n";
    EXPECT_EQ(semi.text.substr(0, mngr.size()), mngr) << semi.text;
    EXPECT_NE(semi.text.find("\n_TRANSFER;cli1;job1 h S1;"), std::string::npos) << semi.text;
    EXPECT_NE(semi.text.find("\n_TRANSFER;cmdonly;;"), std::string::npos) << semi.text;
    Reply blank = ask(m.port, qrntm::MSG_INFO, "1");
    EXPECT_EQ(blank.text.rfind("_MNGR " + me + " " + pid + " ", 0), 0u) << blank.text;
    stop(m);
}

TEST(Sessions, EachClientRunsInItsOwnEnvironmentAndFolder) {
    CommandSite site;
    SiteManager m(site, {}, {{"QRN_IMAGE", "manager-image"}});
    ASSERT_GT(m.port, 0);
    const std::string ws = site.dir.str() + "/ws";
    // Before any MSG_ENV, a client runs in the manager's own environment and folder.
    EXPECT_EQ(cmd(m.port, "printenv MARKER", "a").text, "manager\n");
    EXPECT_EQ(cmd(m.port, "pwd", "a").text, site.dir.str() + "/run\n");

    Reply env_a = ask(m.port, qrntm::MSG_ENV, "wsA img1 0", "a");
    EXPECT_EQ(env_a.code, 0);
    EXPECT_EQ(env_a.text, "ch_ws wsA image=img1 worv=\n");
    Reply env_b = ask(m.port, qrntm::MSG_ENV, "wsB -no_image 1", "b");
    EXPECT_EQ(env_b.code, 0);
    EXPECT_EQ(env_b.text, "ch_ws wsB image=none worv=yes\n");
    Reply env_c = ask(m.port, qrntm::MSG_ENV, "wsC #img", "c");
    EXPECT_EQ(env_c.text, "ch_ws wsC image= worv=\n");
    // The workspace and image reach the script as words, whatever they hold.
    Reply odd = ask(m.port, qrntm::MSG_ENV, "w;touch${IFS}Y $(touch${IFS}Z)", "d");
    EXPECT_EQ(odd.text, "ch_ws w;touch${IFS}Y image=$(touch${IFS}Z) worv=\n");
    EXPECT_FALSE(std::filesystem::exists(site.dir.str() + "/run/Y"));
    EXPECT_FALSE(std::filesystem::exists(site.dir.str() + "/run/Z"));

    EXPECT_EQ(cmd(m.port, "printenv MARKER", "a").text, "wsA\n");
    EXPECT_EQ(cmd(m.port, "printenv MARKER", "b").text, "wsB\n");
    EXPECT_EQ(cmd(m.port, "pwd", "a").text, ws + "/wsA\n");
    EXPECT_EQ(cmd(m.port, "pwd", "b").text, ws + "/wsB\n");
    EXPECT_EQ(cmd(m.port, "printenv QRN_IMAGE", "a").text, "img1\n");
    // The image variables come from the client's environment only.
    EXPECT_EQ(cmd(m.port, "printenv QRN_IMAGE", "b").text, "none\n");
    Reply no_image = cmd(m.port, "printenv QRN_IMAGE", "c");
    EXPECT_EQ(no_image.code, 1);
    EXPECT_EQ(no_image.text, "");
    // A variable the client's environment lacks takes the manager's value.
    EXPECT_EQ(cmd(m.port, "printenv QRN_TMP", "b").text, site.tmp() + "\n");
    // A client without MSG_ENV still has the manager's.
    EXPECT_EQ(cmd(m.port, "printenv MARKER", "e").text, "manager\n");
    EXPECT_EQ(cmd(m.port, "printenv QRN_IMAGE", "e").text, "manager-image\n");

    // cd changes that client's folder only; mkdir and relative paths follow it.
    std::filesystem::create_directories(ws + "/wsA/sub");
    EXPECT_EQ(cmd(m.port, "cd sub", "a").code, 0);
    EXPECT_EQ(cmd(m.port, "pwd", "a").text, ws + "/wsA/sub\n");
    EXPECT_EQ(cmd(m.port, "pwd", "b").text, ws + "/wsB\n");
    EXPECT_EQ(cmd(m.port, "mkdir made", "a").code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(ws + "/wsA/sub/made"));
    Reply bad_cd = cmd(m.port, "cd nowhere", "a");
    EXPECT_EQ(bad_cd.code, 5);
    EXPECT_EQ(bad_cd.text, "#ERR# Unable to change current working directory to nowhere.\n");
    EXPECT_EQ(cmd(m.port, "pwd", "a").text, ws + "/wsA/sub\n");
    EXPECT_EQ(cmd(m.port, "cd " + ws + "/wsB", "a").code, 0);
    EXPECT_EQ(cmd(m.port, "pwd", "a").text, ws + "/wsB\n");

    // A new environment that changes the central database is refused; the
    // old one stays.
    Reply other = ask(m.port, qrntm::MSG_ENV, "otherdb img2", "b");
    EXPECT_EQ(other.code, 5);
    EXPECT_EQ(other.text, "#ERR# The new environment changes the central SCM database from CENTRAL1 to OTHER. This is "
                          "forbidden.\n");
    EXPECT_EQ(cmd(m.port, "printenv MARKER", "b").text, "wsB\n");
    // A failing script: its status and output, the environment unchanged.
    site.script("user/admin/qrn_transfer_ch_ws.sh", "#!/bin/sh\necho 'cannot switch'\nexit 3\n");
    Reply failed = ask(m.port, qrntm::MSG_ENV, "wsX", "b");
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.text, "cannot switch\n");
    EXPECT_EQ(cmd(m.port, "printenv MARKER", "b").text, "wsB\n");
    // MSG_ENV without payload: no reply.
    Connection empty(m.port);
    ASSERT_TRUE(empty.read());
    qrntm::MessagePtr e = qrntm::new_message(qrntm::MSG_ENV, qrntm::ROUTE_NONE, nullptr, 0);
    e->socket = empty.sock;
    ASSERT_EQ(qrntm::send_message(*e, false), 0);
    EXPECT_TRUE(empty.closed_silently());
    stop(m);
}

TEST(Sessions, ParallelClientsAlwaysSeeTheirOwnEnvironment) {
    CommandSite site;
    SiteManager m(site);
    ASSERT_GT(m.port, 0);
    std::atomic<int> wrong{0}, failed{0};
    auto worker = [&](const std::string& id) {
        for (int round = 0; round < 200; ++round) {
            const std::string marker = id + "_" + std::to_string(round % 7);
            Reply env = ask(m.port, qrntm::MSG_ENV, marker + " #", id);
            if (env.code != 0) ++failed;
            Reply r = cmd(m.port, "printenv MARKER", id);
            if (r.text != marker + "\n") ++wrong;
        }
    };
    std::atomic<int> running{2};
    std::thread a([&] { worker("one"); --running; }), b([&] { worker("two"); --running; });
    while (running > 0) m.drain();
    a.join();
    b.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    stop(m);
}

TEST(Sessions, TheTableHoldsAtMost498ClientSessions) {
    CommandSite site;
    Manager m(site, {"-cmdfile", site.dir.str() + "/cmds.txt", "-port", free_port()}, site.manager_env(),
              site.dir.str() + "/run");
    ASSERT_GT(m.port, 0);
    for (int i = 0; i < 498; ++i) {
        Reply r = ask(m.port, qrntm::MSG_START, "job" + std::to_string(i), "c" + std::to_string(i));
        ASSERT_EQ(r.code, 0) << i;
        if (i % 50 == 0) m.drain();
    }
    Reply full = ask(m.port, qrntm::MSG_START, "one more", "c498");
    EXPECT_EQ(full.code, 5);
    EXPECT_TRUE(m.saw("#ERR# Reached number max of connected clients: 500\n"));
    // A command of a new client cannot get a session either.
    EXPECT_EQ(cmd(m.port, "echo x", "newcomer").code, 5);
    // Nor an environment: the reply gives the table's limit as its reason,
    // never a reason another connection left behind (here an oversized
    // header read by the same loop just before).
    {
        Connection big(m.port);
        ASSERT_TRUE(big.read());
        qrntm::MessagePtr h = qrntm::new_message(qrntm::MSG_ERR, qrntm::ROUTE_NONE, nullptr, 0);
        std::string header = *qrntm::format_header(*h, false);
        header.replace(2, 12, "999999999999");
        ASSERT_EQ(send_msg(big.sock, header, nullptr, 0), 0);
        EXPECT_TRUE(big.closed_silently());
    }
    Reply env = ask(m.port, qrntm::MSG_ENV, "wsA img1 0", "envcomer");
    EXPECT_EQ(env.code, 10);  // the load's 5 and the switch's 5
    EXPECT_EQ(env.text, "Reached number max of connected clients: 500\n");
    // One session ends: the next one fits.
    client(m.port, {"MSG_FINISH", "-id", "c7", "-text", "job7"});
    EXPECT_EQ(ask(m.port, qrntm::MSG_START, "one more", "c498").code, 0);
    stop(m);
}
