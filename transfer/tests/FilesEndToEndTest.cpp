// File transfer and trace requests end to end: MSG_PUT and MSG_GET of whole
// files, where files may go, MSG_DELETE, and MSG_LOG_WRITE / MSG_LOG_APPEND.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "CommandSite.h"
#include "Eventually.h"
#include "TestTime.h"

using namespace tm_fixture;
namespace fs = std::filesystem;

namespace {

// A manager on a port of its own, without authorized commands; with an event
// manager when asked (the trace requests need one).
struct FileSite : Site {
    explicit FileSite(const std::string& access = {}) {
        if (!access.empty()) dir.write("user/admin/QRNTransferAccess.txt", access);
        script("event.sh", "#!/bin/sh\nexit 0\n");
        fs::create_directories(dir.path() / "outside");
        fs::create_directories(dir.path() / "run");
    }
    std::string outside() const { return dir.str() + "/outside"; }
};

struct FileManager : Manager {
    explicit FileManager(const FileSite& site, bool event_manager = false, const EnvChanges& env = {})
        : Manager(site, args(site, event_manager), env, site.dir.str() + "/run") {}
    static std::vector<std::string> args(const FileSite& site, bool event_manager) {
        std::vector<std::string> a = {"-port", free_port()};
        if (event_manager) a.insert(a.end(), {"-eventmanager", site.dir.str() + "/event.sh"});
        return a;
    }
};

std::string pattern(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::mt19937 gen(seed);
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string open_failure(const std::string& path) { return "SiteMngr: Could not open file " + path; }

// No temporary file of a PUT is left in `dir`.
bool no_partial(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".QRNPut.", 0) == 0) return false;
    return true;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

int64_t mtime_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mtime;
}

mode_t current_umask() {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

}  // namespace

TEST(Files, PutThenGetReturnsTheSameBytesAndTime) {
    FileSite site;
    FileManager m(site);
    ASSERT_GT(m.port, 0);
    for (size_t size : {size_t(0), size_t(1), size_t(25'000'000)}) {
        SCOPED_TRACE(size);
        const std::string path = site.tmp() + "/f" + std::to_string(size);
        const std::string data = pattern(size);
        PutOptions o;
        o.block = 3'000'000;
        Reply r = put(m.port, path, data, o);
        EXPECT_EQ(r.type, qrntm::ACK);
        EXPECT_EQ(r.code, 0) << r.text;
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(read_file(path), data);
        EXPECT_EQ(mtime_of(path), MTIME);
        EXPECT_EQ(mode_of(path), 0640 & ~current_umask());

        Got g = get(m.port, path);
        EXPECT_EQ(g.code, 0);
        EXPECT_EQ(g.status, std::to_string(S_IFREG | (0640 & ~current_umask())) + " " + std::to_string(MTIME) + " 0");
        EXPECT_TRUE(g.data == data);
        std::vector<uint64_t> want;
        for (uint64_t left = size; left > 0; left -= std::min<uint64_t>(left, 10'000'000))
            want.push_back(std::min<uint64_t>(left, 10'000'000));
        want.push_back(0);
        EXPECT_EQ(g.blocks, want);
        EXPECT_TRUE(g.closed);
    }
    EXPECT_TRUE(no_partial(site.tmp()));

    // The same through the test client, as a user would: a relative path is
    // taken from the manager's folder.
    const std::string src = site.dir.write("src.bin", pattern(2'500'001, 3));
    RunResult p = client(m.port, {"MSG_PUT", "-text", "420 1500000000 0 ../tmp/byclient", "-put", src, "-block",
                                  "1000000"});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("< ACK lead=0 version=3 route=-1 type=2 value=-1 code=0 "), std::string::npos) << p.out;
    EXPECT_EQ(read_file(site.tmp() + "/byclient"), read_file(src));
    const std::string back = site.dir.str() + "/back.bin";
    RunResult g = client(m.port, {"MSG_GET", "-value", "0", "-text", site.tmp() + "/byclient", "-save", back});
    EXPECT_NE(g.out.find("  payload: " + std::to_string(S_IFREG | (0644 & ~current_umask())) +
                         " 1500000000 0\\0\n"),
              std::string::npos)
        << g.out;
    EXPECT_EQ(count_of(g.out, "< ACK "), 3u + 1u) << g.out;
    EXPECT_EQ(read_file(back), read_file(src));
    stop(m);
}

TEST(Files, GetOfAMissingOrRefusedFileGivesOneReply) {
    FileSite site;
    FileManager m(site);
    ASSERT_GT(m.port, 0);
    const std::string missing = site.tmp() + "/nothing";
    Got g = get(m.port, missing);
    EXPECT_EQ(g.code, 5);
    EXPECT_EQ(g.status, "SiteMngr: Could not stat file " + missing + "\n");
    EXPECT_TRUE(g.closed);
    EXPECT_TRUE(m.saw("#ERR# Could not stat file " + missing + ".\n"));
    // Outside the allowed folders, a folder, a link and a FIFO: the same text.
    site.dir.write("outside/secret", "s");
    fs::create_symlink(site.outside() + "/secret", site.tmp() + "/link");
    ::mkfifo((site.tmp() + "/fifo").c_str(), 0600);
    fs::create_directories(site.tmp() + "/adir");
    for (const std::string& p : {site.outside() + "/secret", site.tmp() + "/link", site.tmp() + "/fifo",
                                 site.tmp() + "/adir", site.tmp() + "/../outside/secret", std::string("/etc/passwd")}) {
        Got r = get(m.port, p);
        EXPECT_EQ(r.code, 5) << p;
        EXPECT_EQ(r.status, "SiteMngr: Could not stat file " + p + "\n");
        EXPECT_TRUE(r.blocks.empty());
    }
    // A compressed GET from a peer of another platform is refused; the
    // manager's own platform word, in any case, is accepted.
    site.dir.write("tmp/plain", "abc");
    Got refused = get(m.port, site.tmp() + "/plain", 1, "WINDOWS_NT");
    EXPECT_EQ(refused.code, 5);
    EXPECT_EQ(refused.status, "SiteMngr: Compression not available");
    Got same = get(m.port, site.tmp() + "/plain", 1, "unix");
    EXPECT_EQ(same.code, 0);
    EXPECT_EQ(same.status.substr(same.status.size() - 2), " 1");
    EXPECT_EQ(same.data, "abc");
    stop(m);
}

// The test client saves a GET only once it has ended whole, and a request
// that fails ends it with status 3 and the reason: against the manager (a
// missing file), and against a stand-in that sends the replies given, then
// closes the connection.
TEST(Files, TheTestClientSavesOnlyAWholeGetAndReportsAFailedRequest) {
    FileSite site;
    FileManager m(site);
    ASSERT_GT(m.port, 0);
    const std::string data = pattern(100'001);
    site.dir.write("tmp/here.bin", data);
    struct Reply {
        int code;
        std::string payload;
    };
    struct Case {
        const char* name;
        std::optional<std::vector<Reply>> stand_in;  // none: the manager
        std::string path;                            // the GET's file
        std::vector<std::string> more;               // options of the request
        int status;
        std::string err;   // the client's standard error: "SAVED" stands for the -save file
        bool saved;        // the -save file is the data, not its old bytes
    };
    const std::string back = site.dir.str() + "/back.bin";
    const Case cases[] = {
        {"a whole GET", std::nullopt, site.tmp() + "/here.bin", {"-save", back}, 0, "", true},
        {"a missing file", std::nullopt, site.tmp() + "/nothing", {"-save", back}, 3,
         "tmclient: SAVED not written: the manager answered code 5\n", false},
        {"data cut short", std::vector<Reply>{{0, "420 0 0"}, {0, "abc"}}, "/x", {"-save", back}, 3,
         "tmclient: SAVED not written: the data ended before its empty last block\n", false},
        {"a block that failed", std::vector<Reply>{{0, "420 0 0"}, {0, "abc"}, {5, "SiteMngr: Could not read file"}, {0, ""}},
         "/x", {"-save", back}, 3, "tmclient: SAVED not written: the manager answered code 5\n", false},
        {"fewer replies than asked", std::vector<Reply>{{0, "420 0 0"}}, "/x", {"-replies", "2"}, 3,
         "tmclient: the manager closed the connection after 1 of 2 replies\n", false},
        // The last request reads until the manager closes: a close before
        // any reply is a request left unanswered, unless none is due.
        {"a request without a reply", std::vector<Reply>{}, "/x", {}, 3,
         "tmclient: the manager closed the connection without an answer\n", false},
        {"a request that has none", std::vector<Reply>{}, "/x", {"-no-reply"}, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.dir.write("back.bin", "old bytes");
        int port = m.port;
        int listener = -1;
        std::thread stand_in;
        if (c.stand_in) {
            listener = testing_support::listen_loopback(&port);
            ASSERT_GE(listener, 0);
            stand_in = std::thread([listener, replies = *c.stand_in] {
                // A client that never connects (one that refused its
                // command line) leaves the stand-in waiting no longer.
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(testing_support::scaled(60s).count())) != 1) return;
                const int sock = ::accept(listener, nullptr, nullptr);
                if (sock < 0) return;
                qrntm::MessagePtr greeting = make(qrntm::ACK, "");
                if (send_on(sock, *greeting) && qrntm::get_message(sock, false))
                    for (const Reply& r : replies) {
                        qrntm::MessagePtr reply = make(qrntm::ACK, r.payload);
                        reply->code = r.code;
                        if (!send_on(sock, *reply)) break;
                    }
                ::close(sock);
            });
        }
        std::vector<std::string> args{"MSG_GET", "-value", "0", "-text", c.path};
        args.insert(args.end(), c.more.begin(), c.more.end());
        RunResult r = client(port, args);
        if (stand_in.joinable()) stand_in.join();
        if (listener >= 0) ::close(listener);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::string err = c.err;
        if (const size_t at = err.find("SAVED"); at != std::string::npos) err.replace(at, 5, back);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(read_file(back), c.saved ? data : "old bytes");
        // No temporary file is left beside it.
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(site.dir.path()))
            files += e.path().filename().string().find("back.bin") != std::string::npos ? 1 : 0;
        EXPECT_EQ(files, 1u) << "a temporary file stayed beside " << back;
    }
    // A PUT that the manager ends without its reply (its data came as no ACK
    // block) is no PUT done.
    const RunResult put = client(m.port, {"MSG_PUT", "-code", "1", "-text", "420 0 0 " + site.tmp() + "/never.bin",
                                          "-replies", "0", ":", "MSG_INFO", "-text", "0"});
    EXPECT_EQ(put.status, 3) << put.out << put.err;
    EXPECT_EQ(put.err, "tmclient: the manager closed the connection without an answer\n");
    EXPECT_NE(put.out.find("< closed"), std::string::npos) << put.out;
    stop(m);
}

TEST(Files, GetStopsAtTheFirstFailedSend) {
    FileSite site;
    // The debug trace tells when the worker let go of the connection.
    FileManager m(site, false, {{"QRN_DEBUG", "1"}});
    ASSERT_GT(m.port, 0);
    site.dir.write("tmp/big", pattern(60'000'000));
    const size_t from = m.out().size();
    {
        Connection c(m.port);
        ASSERT_TRUE(c.read());
        auto req = make(qrntm::MSG_GET, qrntm::text_payload(site.tmp() + "/big"));
        req->value = 0;
        ASSERT_TRUE(send_on(c.sock, *req));
        qrntm::MessagePtr st = c.read();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->code, 0);
    }  // gone before the blocks
    ASSERT_TRUE(m.saw("Failed sending message ACK to client(", false, from));
    ASSERT_TRUE(m.saw("unregister_client_from_sock: sock = ", false, from));
    EXPECT_EQ(count_of(m.out().substr(from), "Failed sending message ACK to client("), 1u) << m.out().substr(from);
    stop(m);
}

TEST(Files, PutIsConfinedAndNeverLeavesAPartialFile) {
    const char* home = std::getenv("HOME");
    FileSite site;
    site.dir.write("user/admin/QRNTransferAccess.txt", "root " + site.dir.str() + "/shared\n");
    fs::create_directories(site.dir.path() / "shared");
    fs::create_symlink(site.outside(), site.tmp() + "/out");
    FileManager m(site);
    ASSERT_GT(m.port, 0);
    const std::string etc = "/etc/qrntm-put-test-" + std::to_string(::getpid());
    const std::string in_home = std::string(home ? home : "/root") + "/qrntm-put-test-" + std::to_string(::getpid());
    // The reply says why: which folder is outside, or what else refused the name.
    const std::string outside = fs::canonical(site.outside()).string();
    const std::string home_dir = fs::canonical(home ? home : "/root").string();
    const std::string allowed =
        " (the temporary directory, the session's QRN_IMAGE_DIR or QRN_IMAGE_DOS_DIR, a root of the access file)";
    const struct {
        std::string path, cause;
    } refused[] = {
        {etc, "outside the allowed folders: /etc" + allowed},
        {in_home, "outside the allowed folders: " + home_dir + allowed},
        {site.tmp() + "/out/x", "outside the allowed folders: " + outside + allowed},
        {site.tmp() + "/QRNTransferMngrTmp.0", "the name is one of the manager's own files"},
        {site.tmp() + "/../outside/y", "outside the allowed folders: " + outside + allowed},
        {"../outside/z", "outside the allowed folders: " + outside + allowed},
        {site.tmp() + "/nofolder/f", "its folder cannot be opened (No such file or directory)"},
        {"/", "the path names no file"},
        {site.tmp() + "/", "outside the allowed folders: " + fs::canonical(site.dir.path()).string() + allowed},
    };
    for (const auto& c : refused) {
        Reply r = put(m.port, c.path, "data");
        EXPECT_EQ(r.code, 5) << c.path;
        EXPECT_EQ(r.text, open_failure(c.path) + ": " + c.cause);
    }
    EXPECT_FALSE(fs::exists(etc));
    EXPECT_FALSE(fs::exists(in_home));
    EXPECT_TRUE(fs::is_empty(site.outside()));
    EXPECT_FALSE(fs::exists(site.tmp() + "/QRNTransferMngrTmp.0"));
    fs::remove(etc);
    fs::remove(in_home);

    // A root folder of the access file takes files; setuid and sticky bits
    // are dropped, then the umask applies.
    PutOptions suid;
    suid.mode = 04755;
    Reply shared = put(m.port, site.dir.str() + "/shared/tool", "#!", suid);
    EXPECT_EQ(shared.code, 0) << shared.text;
    EXPECT_EQ(mode_of(site.dir.str() + "/shared/tool"), 0755 & ~current_umask());

    // A payload that does not parse: code 5 with the text and what is wrong
    // in it, the data read.
    Connection bad(m.port);
    ASSERT_TRUE(bad.read());
    ASSERT_TRUE(bad.send(qrntm::MSG_PUT, "420 notanumber 0 " + site.tmp() + "/p"));
    auto block = make(qrntm::ACK, "abc");
    ASSERT_TRUE(send_on(bad.sock, *block));
    auto empty = make(qrntm::ACK, "");
    ASSERT_TRUE(send_on(bad.sock, *empty));
    qrntm::MessagePtr reply = bad.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 5);
    EXPECT_EQ(reply->payload_text(), open_failure("420 notanumber 0 " + site.tmp() + "/p") +
                                         ": the request's payload is malformed: no modification time (a decimal "
                                         "number) after the mode (the payload is \"MODE MTIME COMPRESSION PATH\")");

    // A mode and a time below 0 or past their range: refused with the same
    // code, the data read, nothing created.
    for (const auto& [mode, mtime] : {std::pair<int, int64_t>{-1, -1}, {420, -1}, {65536, 1}, {420, 253402300800}}) {
        PutOptions o;
        o.mode = mode;
        o.mtime = mtime;
        const std::string target = site.tmp() + "/out_of_range";
        Reply r = put(m.port, target, "data", o);
        EXPECT_EQ(r.code, 5) << mode << " " << mtime;
        EXPECT_NE(r.text.find("the request's payload is malformed: the "), std::string::npos) << r.text;
        EXPECT_FALSE(fs::exists(target)) << mode << " " << mtime;
    }

    // Compressed from a peer of another platform: refused, nothing created.
    PutOptions other;
    other.compression = 1;
    other.platform = "WINDOWS_NT";
    Reply c = put(m.port, site.tmp() + "/compressed", "zz", other);
    EXPECT_EQ(c.code, 5);
    EXPECT_EQ(c.text, "SiteMngr: Compression not available");
    EXPECT_FALSE(fs::exists(site.tmp() + "/compressed"));

    // A client that dies in the middle: the older file stays, no partial one.
    const std::string target = site.tmp() + "/kept";
    ASSERT_EQ(put(m.port, target, "older contents").code, 0);
    {
        Connection cut(m.port);
        ASSERT_TRUE(cut.read());
        ASSERT_TRUE(cut.send(qrntm::MSG_PUT, "420 1 0 " + target));
        auto part = make(qrntm::ACK, pattern(100000));
        ASSERT_TRUE(send_on(cut.sock, *part));
        EXPECT_TRUE(eventually([&] { return !no_partial(site.tmp()); }));
    }
    EXPECT_TRUE(eventually([&] { return no_partial(site.tmp()); }));
    EXPECT_EQ(read_file(target), "older contents");
    // A block cut off in its middle, after more than one piece of it reached
    // the disk: the same.
    {
        Connection cut(m.port);
        ASSERT_TRUE(cut.read());
        ASSERT_TRUE(cut.send(qrntm::MSG_PUT, "420 1 0 " + target));
        auto whole = make(qrntm::ACK, pattern(100000));
        ASSERT_TRUE(send_on(cut.sock, *whole));
        auto block = make(qrntm::ACK, pattern(3'000'000, 5));
        std::string wire = *qrntm::format_header(*block, false);
        wire.push_back('\0');
        wire += block->payload.substr(0, 2'500'000);
        ASSERT_EQ(::send(cut.sock, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
        EXPECT_TRUE(eventually([&] { return !no_partial(site.tmp()); }));
    }
    EXPECT_TRUE(eventually([&] { return no_partial(site.tmp()); }));
    EXPECT_EQ(read_file(target), "older contents");
    // A message of another type in the data: the receive text, nothing written.
    {
        Connection wrong(m.port);
        ASSERT_TRUE(wrong.read());
        ASSERT_TRUE(wrong.send(qrntm::MSG_PUT, "420 1 0 " + target));
        auto part = make(qrntm::ACK, "new");
        ASSERT_TRUE(send_on(wrong.sock, *part));
        ASSERT_TRUE(wrong.send(qrntm::MSG_CMD, "echo"));
        qrntm::MessagePtr r = wrong.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 5);
        EXPECT_EQ(r->payload_text(), "SiteMngr: Error when receiving a message from client");
    }
    EXPECT_EQ(read_file(target), "older contents");
    EXPECT_TRUE(no_partial(site.tmp()));
    stop(m);
}

// A manager killed while a client sends a PUT leaves the PUT's temporary
// file; the next manager on the folder removes it as it starts, and with it
// only what is surely such a leftover: a regular file with a PUT's temporary
// name whose writer no longer runs. Files of a running process, other names,
// links and folders stay.
TEST(Files, AStartRemovesWhatPutsOfAnEndedManagerLeft) {
    FileSite site;
    const std::string target = site.tmp() + "/kept";
    std::string left, ended_pid;
    {
        FileManager m(site);
        ASSERT_GT(m.port, 0);
        ASSERT_EQ(put(m.port, target, "older contents").code, 0);
        Connection cut(m.port);
        ASSERT_TRUE(cut.read());
        ASSERT_TRUE(cut.send(qrntm::MSG_PUT, "420 1 0 " + target));
        auto part = make(qrntm::ACK, pattern(100000));
        ASSERT_TRUE(send_on(cut.sock, *part));
        ASSERT_TRUE(eventually([&] { return !no_partial(site.tmp()); }));
        ended_pid = std::to_string(m.proc->pid());
        m.proc->signal(SIGKILL);
        ASSERT_EQ(m.proc->wait_exit(scaled(20s)), 128 + SIGKILL);
        for (const auto& e : fs::directory_iterator(site.tmp()))
            if (e.path().filename().string().rfind(".QRNPut.", 0) == 0) left = e.path().filename();
    }
    ASSERT_FALSE(left.empty());
    const std::string live = std::to_string(::getpid());
    const std::string victim = site.dir.write("outside/victim", "victim");
    const std::vector<std::string> kept_files = {
        ".QRNPut." + live + ".1.0badf00d",          // a running process's
        ".QRNPut." + ended_pid + ".1.0BADF00D",     // not a name the manager makes
        ".QRNPut." + ended_pid + ".1.0badf00",
        ".QRNPut." + ended_pid + ".1.0badf00d.txt",
        ".QRNPut." + ended_pid + ".0badf00d",
        ".QRNPut..1.0badf00d",
        "QRNPut." + ended_pid + ".1.0badf00d",
        ".QRNPut.",
    };
    for (const std::string& name : kept_files) site.dir.write("tmp/" + name, "not the manager's");
    const std::string link = ".QRNPut." + ended_pid + ".2.0badf00d", folder = ".QRNPut." + ended_pid + ".3.0badf00d";
    fs::create_symlink(victim, site.tmp() + "/" + link);
    fs::create_directory(site.tmp() + "/" + folder);
    const std::string fabricated = ".QRNPut." + ended_pid + ".9.deadbeef";
    site.dir.write("tmp/" + fabricated, "left");

    FileManager m(site);
    ASSERT_GT(m.port, 0);
    EXPECT_FALSE(fs::exists(site.tmp() + "/" + left));
    EXPECT_FALSE(fs::exists(site.tmp() + "/" + fabricated));
    for (const std::string& name : kept_files) EXPECT_EQ(read_file(site.tmp() + "/" + name), "not the manager's") << name;
    EXPECT_TRUE(fs::is_symlink(site.tmp() + "/" + link));
    EXPECT_TRUE(fs::is_directory(site.tmp() + "/" + folder));
    EXPECT_EQ(read_file(victim), "victim");
    EXPECT_EQ(read_file(target), "older contents");
    stop(m);
}

TEST(Files, DeleteRemovesOnlyBelowTheTemporaryDirectory) {
    FileSite site;
    FileManager m(site);
    ASSERT_GT(m.port, 0);
    const std::string t = site.tmp();
    auto del = [&](const std::string& list, int code = 1) {
        Connection c(m.port);
        Reply r;
        if (!c.read()) return r;
        auto req = make(qrntm::MSG_DELETE, qrntm::text_payload(list));
        req->code = code;
        req->client_id = "cli1";
        if (!send_on(c.sock, *req)) return r;
        qrntm::MessagePtr reply = c.read();
        if (reply) {
            r.code = reply->code;
            r.text = reply->payload_text();
        }
        return r;
    };
    auto invalid = [](const std::string& p) {
        return "SiteMngr: Given path is invalid: " + p +
               ".\nFiles that can be removed must be under transfer manager temporary directory.";
    };
    site.dir.write("tmp/a", "a");
    site.dir.write("tmp/b c", "b");
    site.dir.write("outside/keep", "k");
    // Two files, one of them quoted with a blank.
    Reply two = del(t + "/a \"" + t + "/b c\"");
    EXPECT_EQ(two.code, 0) << two.text;
    EXPECT_FALSE(fs::exists(t + "/a"));
    EXPECT_FALSE(fs::exists(t + "/b c"));
    // The first path outside: refused, the second untouched.
    site.dir.write("tmp/second", "2");
    Reply first_out = del(site.outside() + "/keep " + t + "/second");
    EXPECT_EQ(first_out.code, 5);
    EXPECT_EQ(first_out.text, invalid(site.outside() + "/keep"));
    EXPECT_TRUE(fs::exists(t + "/second"));
    // Up and out with "..", the temporary directory in another case, and
    // the temporary directory itself.
    std::string upper = t;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& p : {t + "/../outside/keep", upper + "/second", t}) {
        Reply r = del(p);
        EXPECT_EQ(r.code, 5) << p;
        EXPECT_EQ(r.text, invalid(p));
    }
    EXPECT_TRUE(fs::exists(site.outside() + "/keep"));
    EXPECT_TRUE(fs::exists(t + "/second"));
    // Missing file, missing quote.
    EXPECT_EQ(del(t + "/nothing").text, "SiteMngr: File does not exist: " + t + "/nothing.");
    Reply quote = del(t + "/second \"" + t + "/x");
    EXPECT_EQ(quote.code, 5);
    EXPECT_EQ(quote.text, "SiteMngr: Missing \" in file list");
    EXPECT_FALSE(fs::exists(t + "/second"));  // the path before the quote was handled

    // Links: through a link to another folder is refused; the link itself
    // goes alone; a recursive delete never descends through one.
    fs::create_symlink(site.outside(), t + "/link");
    EXPECT_EQ(del(t + "/link/keep").text, invalid(t + "/link/keep"));
    EXPECT_TRUE(fs::exists(site.outside() + "/keep"));
    EXPECT_EQ(del(t + "/link").code, 0);
    EXPECT_FALSE(fs::is_symlink(t + "/link"));
    EXPECT_TRUE(fs::exists(site.outside() + "/keep"));
    site.dir.write("tmp/tree/sub/deep/f", "f");
    site.dir.write("tmp/tree/g", "g");
    fs::create_symlink(site.outside(), t + "/tree/sub/out");
    // Not recursive: the subdirectory stays and so does the folder.
    Reply flat = del(t + "/tree", 0);
    EXPECT_EQ(flat.code, 5);
    EXPECT_EQ(flat.text, "SiteMngr: Unable to remove " + t + "/tree.");
    EXPECT_FALSE(fs::exists(t + "/tree/g"));
    EXPECT_TRUE(fs::exists(t + "/tree/sub/deep/f"));
    Reply deep = del(t + "/tree", 1);
    EXPECT_EQ(deep.code, 0) << deep.text;
    EXPECT_FALSE(fs::exists(t + "/tree"));
    EXPECT_TRUE(fs::exists(site.outside() + "/keep"));
    // Without payload: an empty list.
    Connection none(m.port);
    ASSERT_TRUE(none.read());
    auto empty = qrntm::new_message(qrntm::MSG_DELETE, qrntm::ROUTE_NONE, nullptr, 0);
    ASSERT_TRUE(send_on(none.sock, *empty));
    qrntm::MessagePtr r = none.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    stop(m);
}

TEST(Files, TraceRequestsWriteOnlyWithAnEventManagerAndASession) {
    for (bool with_event_manager : {true, false}) {
        SCOPED_TRACE(with_event_manager);
        FileSite site;
        FileManager m(site, with_event_manager);
        ASSERT_GT(m.port, 0);
        const std::string trace = site.tmp() + "/QRN_cli1.txt";
        // No session yet: nothing.
        {
            Connection c(m.port);
            ASSERT_TRUE(c.read());
            ASSERT_TRUE(c.send(qrntm::MSG_LOG_WRITE, "before", "cli1"));
            EXPECT_TRUE(c.closed_silently());
        }
        EXPECT_FALSE(fs::exists(trace));
        ASSERT_EQ(ask(m.port, qrntm::MSG_START, "job1 h S1", "cli1").code, 0);
        {
            Connection c(m.port);
            ASSERT_TRUE(c.read());
            ASSERT_TRUE(c.send(qrntm::MSG_LOG_WRITE, "line one", "cli1"));
            EXPECT_TRUE(c.closed_silently());
        }
        {
            Connection c(m.port);
            ASSERT_TRUE(c.read());
            ASSERT_TRUE(c.send(qrntm::MSG_LOG_APPEND, "part1,", "cli1"));
            c.send(qrntm::ACK, "part2\n");
            auto end = make(qrntm::ACK, "");
            // Without an event manager the connection is closed after the
            // first message: what follows may not even be sent.
            send_on(c.sock, *end);
            EXPECT_TRUE(c.closed_silently());
        }
        // A request that follows on its own connection is served: the
        // stream above has ended.
        EXPECT_EQ(ask(m.port, qrntm::MSG_INFO, "1").type, qrntm::MSG_INFO);
        if (with_event_manager) {
            EXPECT_EQ(read_file(trace), "line one\npart1,part2\n");
            EXPECT_EQ(mode_of(trace), 0755 & ~current_umask());
        } else {
            EXPECT_FALSE(fs::exists(trace));
        }
        // A link at the trace file's name is never followed.
        if (with_event_manager) {
            fs::remove(trace);
            fs::create_symlink(site.outside() + "/victim", trace);
            Connection c(m.port);
            ASSERT_TRUE(c.read());
            ASSERT_TRUE(c.send(qrntm::MSG_LOG_WRITE, "x", "cli1"));
            EXPECT_TRUE(c.closed_silently());
            EXPECT_FALSE(fs::exists(site.outside() + "/victim"));
        }
        stop(m);
    }
}
