// The server operations and transactions end to end: the server program on a
// formatted store and the test client, and the checks of the names clients
// give (transaction names, save paths) in process.
#include "Eventually.h"
#include "Loopback.h"
#include "TempDir.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QRNFCSMessage.h"
#include "QRNFSServer.h"
#include "QRNFSTransaction.h"
#include "qrnbasic.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened gives an empty string, just as an empty file does, so a test that
// cares about the difference must check that the file exists as well.
std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream is a temporary, closed at the end of the statement, so the bytes have reached the
// file before the function returns and a client program started next can read them. An older file
// of that name is overwritten.
void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The generator is seeded with the given number, so the same seed and length give the same bytes
// in each run and a failure can be repeated. Callers use different seeds to tell contents apart.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A content ident of 20 characters from a prefix and a number.
std::string ident(const std::string& prefix, int n) {
    // The resize pads short names with underscores and cuts long ones: "Z" and 1 give "Z1" and 18
    // underscores. A prefix that leaves no room for the number would lose digits, and different
    // numbers could then give the same ident.
    std::string s = prefix + std::to_string(n);
    s.resize(20, '_');
    return s;
}

const std::string E1 = "E1________________________________________";  // element (long ident)

// Incoming archives of the store (files left by puts).
size_t incoming_files(const std::string& files) {
    // Only regular files count, so folders below incoming don't disturb the number. The iterator
    // throws if the incoming folder doesn't exist.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(files + "/incoming")) n += e.is_regular_file();
    return n;
}

}  // namespace

// --- names clients give --------------------------------------------------------

TEST(TransactionNames, RefusedNames) {
    // The lengths stand on both sides of the limit: 23 characters pass and 24 are refused. The
    // other refusals are the empty name, one with a tab in it and names that are well formed but
    // reserved.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"t1", true},
        {std::string(23, 'x'), true},
        {"", false},
        {std::string(24, 'x'), false},
        {"a\tb", false},
        {"redo", false},
        {"classifier", false},
        {"cleaner", false},
        {"import", false},
        {"ver_admin", false},
        {"elem_admin", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trans_name_valid(c.name.c_str()), c.valid) << c.name;
        // Drops an error the call may have left pending, so that it can't turn up in the message
        // of a later case.
        err_clear();
    }
}

// Each check asks srv_save_target where a client's name would be written: 0 and the full path, or
// -1. It only works out the path, so the test can compare paths without saving anything. Names are
// accepted relative to the save folder or as a full path inside it.
TEST(SavePaths, ConfinedToTheSaveFolder) {
    TempDir dir;
    const std::string saves = dir.file("saves"), outside = dir.file("outside");
    fs::create_directories(saves + "/sub");
    fs::create_directories(outside);
    // The modes are set outright because the umask might leave group or other write permission on
    // new folders, and such folders are refused, as the end of this test shows. Without this the
    // accepted names could fail on some machines.
    fs::permissions(saves, fs::perms::owner_all);
    fs::permissions(saves + "/sub", fs::perms::owner_all);
    // One link leads to a folder outside and one to a file outside. The first must not serve as a
    // folder part of a name, while the second may be the name itself, since the write replaces it.
    fs::create_symlink(outside, saves + "/link_dir");
    fs::create_symlink(outside + "/victim", saves + "/link_file");
    write_all(outside + "/victim", "keep");
    srv_set_save_dir(saves.c_str());

    std::string path;
    ASSERT_EQ(srv_save_target("s1", path), 0) << err_format_pending();
    // The expected path is built from the canonical folder, because the temporary folder may
    // itself be reached through a link and the function answers with the resolved path.
    EXPECT_EQ(path, fs::canonical(saves).string() + "/s1");
    EXPECT_FALSE(fs::exists(path));  // nothing is made before the write
    ASSERT_EQ(srv_save_target((saves + "/sub/s2").c_str(), path), 0) << err_format_pending();
    // A link standing at the name is replaced by the write, never followed.
    ASSERT_EQ(srv_save_target((saves + "/link_file").c_str(), path), 0) << err_format_pending();
    EXPECT_EQ(path, fs::canonical(saves).string() + "/link_file");

    // A folder part is taken in the save folder, whatever the server's
    // working folder holds under the same name.
    {
        // With this folder made and the process working in outside, "sub/s2" would also resolve
        // there. Only a lookup that starts from the save folder gives the expected path.
        fs::create_directories(outside + "/sub");
        // The working folder belongs to the whole process, so it is remembered here and put back
        // after the loop for the tests that follow.
        const fs::path was = fs::current_path();
        fs::current_path(outside);
        struct Case {
            const char* text;
            // The path is given relative to the save folder: "/sub/s2" stands for the canonical
            // save folder followed by that text. "sub/../s3" is refused although it would end up
            // inside the folder.
            const char* lands;  // in the save folder, or null: refused
        } relative[] = {{"sub/s2", "/sub/s2"}, {"sub/../s3", nullptr}, {"link_dir/s3", nullptr},
                        {"missing/s3", nullptr}};
        for (const Case& c : relative) {
            SCOPED_TRACE(c.text);
            // Emptied so that a path left by the case before can't satisfy the comparison below.
            path.clear();
            EXPECT_EQ(srv_save_target(c.text, path), c.lands ? 0 : -1) << err_format_pending();
            if (c.lands) {
                EXPECT_EQ(path, fs::canonical(saves).string() + c.lands);
            }
            err_clear();
        }
        fs::current_path(was);
    }

    // The refused names are an empty one, climbs out by "..", full paths outside, a path through a
    // linked folder, a folder that exists, a missing parent, a name of 1024 characters and one
    // with a line break.
    for (const std::string& bad : {std::string(""), std::string("../s3"), saves + "/../s3", outside + "/s3",
                                  std::string("/etc/passwd"), saves + "/link_dir/s3", saves + "/sub",
                                  saves + "/missing/s3", std::string(1024, 'a'), std::string("a\nb")}) {
        // Only the first 60 characters go into the failure message, which keeps the 1024 character
        // name from filling it.
        EXPECT_EQ(srv_save_target(bad.c_str(), path), -1) << bad.substr(0, 60);
        err_clear();
    }
    // A folder that others may write in is refused, and so is the save folder.
    fs::permissions(saves + "/sub", fs::perms::group_write, fs::perm_options::add);
    // The save folder still has its strict mode here, so this refusal comes from the subfolder
    // alone. Its own mode is loosened only afterwards, for the next check.
    EXPECT_EQ(srv_save_target((saves + "/sub/s2").c_str(), path), -1);
    fs::permissions(saves, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(srv_save_target("s1", path), -1);
    EXPECT_NE(err_format_pending().find("another user may write in it"), std::string::npos) << err_format_pending();
    err_clear();
    // The outside file is unchanged and no s3 has appeared beside it, so neither the accepted link
    // name nor the refused names touched anything outside.
    EXPECT_EQ(read_all(outside + "/victim"), "keep");
    EXPECT_FALSE(fs::exists(outside + "/s3"));
    // The save folder is a setting of the process, so it is taken back before the temporary folder
    // goes away.
    srv_set_save_dir(nullptr);
}

// The allowed addresses are a setting of the process, and each call replaces the one before. Peers
// are given as address and port; the port plays no part in these answers, and text that is no
// address is refused.
TEST(AdminPeers, LoopbackByDefaultElseTheNamedAddresses) {
    ASSERT_EQ(srv_set_admin_addresses(nullptr), 0);
    EXPECT_TRUE(srv_admin_peer_allowed("127.0.0.1:4000"));
    EXPECT_TRUE(srv_admin_peer_allowed("127.0.0.2:4000"));
    EXPECT_TRUE(srv_admin_peer_allowed("[::1]:4000"));
    EXPECT_FALSE(srv_admin_peer_allowed("10.0.0.1:4000"));
    EXPECT_FALSE(srv_admin_peer_allowed("garbage"));
    ASSERT_EQ(srv_set_admin_addresses("127.0.0.1,10.0.0.7"), 0);
    EXPECT_TRUE(srv_admin_peer_allowed("127.0.0.1:1"));
    EXPECT_TRUE(srv_admin_peer_allowed("10.0.0.7:1"));
    EXPECT_FALSE(srv_admin_peer_allowed("127.0.0.2:1"));
    // One bad entry makes the call fail, even though the entry before it is a good address.
    EXPECT_EQ(srv_set_admin_addresses("127.0.0.1,nonsense"), -1);
    err_clear();
    ASSERT_EQ(srv_set_admin_addresses(""), 0);
}

// --- the server program ----------------------------------------------------------

#ifdef QRN_TEST_CLIENT

namespace {

// Gives each test a newly formatted store in its own temporary folder. A test calls start itself,
// then runs client scripts against the port the server reported, and may stop or kill the server
// and start it again on the same store. What the server holds is judged from client output, the
// saved files, the incoming folder and the server's error text.
class ServerStore : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.file("data");
        files_ = dir_.file("files");
        fs::create_directories(data_);
        fs::create_directories(files_);
        env_ = {{"QRN_FS_DATA", data_}, {"QRN_FS_FILES", files_}, {"QRN_TRACE", std::nullopt}};
        // Formatting uses the same environment as the later server runs, so both work on the same
        // two folders. If it fails, the ASSERT in SetUp keeps the test body from running.
        RunResult r = run_program(QRNFS_PROGRAM, {"-format"}, env_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        // server_ is null after stop or kill9, so only a server still running is stopped here. As
        // stop checks the exit status, tests that leave their server running also check that it
        // ends properly.
        if (server_ && server_->started()) stop();
    }
    // Port 0 lets the system choose a free port, which the server reports and read_port picks up.
    // A restart may get another port, so client arguments must be made after the start they are
    // meant for. The extra arguments follow the fixed ones.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-port", "0", "-bind", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ChildProcess>(QRNFS_PROGRAM, args, env_);
        std::optional<int> port = server_->read_port();
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    // Asks the server to end with SIGTERM and expects exit status 0 within 20 seconds. The reset
    // at the end keeps TearDown from stopping it a second time.
    void stop() {
        server_->signal(SIGTERM);
        std::optional<int> status = server_->wait_exit(20s);
        EXPECT_EQ(status, 0) << server_->err();
        server_.reset();
    }
    // SIGKILL can't be caught, so the server gets no chance to finish or tidy up, and the store
    // stays as it was at that moment. The exit status isn't checked, since a killed process has no
    // normal one.
    void kill9() {
        server_->signal(SIGKILL);
        server_->wait_exit(10s);
        server_.reset();
    }
    std::string script_file(const std::string& script) {
        // The counter gives each script its own file, so a client still running in the background
        // doesn't have its script overwritten when another one is started.
        std::string path = dir_.file("script" + std::to_string(++scripts_));
        std::ofstream(path) << script;
        return path;
    }
    // Also writes the script file, whose path goes last, after the options. It reads port_, so a
    // server must have been started before. A source, when given, is the address the client
    // connects from.
    std::vector<std::string> client_args(const std::string& script, const std::string& source = "") {
        std::vector<std::string> args{"-server", "127.0.0.1:" + std::to_string(port_)};
        if (!source.empty()) args.insert(args.end(), {"-source", source});
        args.push_back(script_file(script));
        return args;
    }
    // Runs a script; returns the client's output.
    std::string client(const std::string& script, const std::string& source = "", const EnvChanges& env = {}) {
        // The client must exit with 0 even when the server refuses an operation. Refusals show
        // only as "status -1" in the output, so callers have to search for them.
        RunResult r = run_program(QRN_TEST_CLIENT, client_args(script, source), env, 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Gets the names into a folder; returns the client's output.
    std::string get_to(const std::string& folder, const std::vector<std::string>& names) {
        // The client takes the folder from its environment and saves each version there under its
        // ident. For X and Y the script is a context line followed by one get naming both.
        fs::create_directories(folder);
        std::string script = "context\nget";
        for (const auto& n : names) script += " " + n;
        return client(script + "\n", "", {{"QRN_TEST_CLIENT_SAVE", folder}});
    }
    // The size a stat reports for one name (-1: unknown).
    int stat_size(const std::string& name) {
        // Reads the number after the first " size ", which is 6 characters long. A result of -2
        // means the output held no size at all, which keeps a failed stat apart from the -1 the
        // server reports for an unknown name.
        std::string out = client("context\nstat " + name + "\n");
        size_t at = out.find(" size ");
        return at == std::string::npos ? -2 : std::atoi(out.c_str() + at + 6);
    }

    // Declared first and so destroyed last: the child process object in server_ goes before the
    // folder its store lies in.
    TempDir dir_;
    std::string data_, files_;
    EnvChanges env_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
    int scripts_ = 0;
};

const std::string X = "X___________________";
const std::string Y = "Y___________________";

}  // namespace

TEST_F(ServerStore, PutGetStatDelete) {
    // 10 << 20 is 10485760 bytes, the size the headers must show below.
    const std::string big = random_bytes(10 << 20, 1);
    write_all(dir_.file("big"), big);
    // The empty version tests the other extreme: it must be stored, listed with size 0 and saved
    // by a get as a file without bytes.
    write_all(dir_.file("empty"), "");
    start();
    std::string out = client("context\nbegin t1\nput " + X + ":" + E1 + ":1:@" + dir_.file("big") + " " + Y + ":" + E1 +
                             ":1:@" + dir_.file("empty") + "\ncommit1 t1\ncommit2 t1\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;

    out = get_to(dir_.file("got"), {X, Y});
    EXPECT_NE(out.find("header \"" + X + "\" \"\" binary 1 size 10485760"), std::string::npos) << out;
    EXPECT_NE(out.find("header \"" + Y + "\" \"\" binary 1 size 0"), std::string::npos) << out;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print ten megabytes of random bytes.
    EXPECT_TRUE(read_all(dir_.file("got/" + X)) == big);
    // The existence is checked on its own because a missing file would also read as empty.
    EXPECT_TRUE(fs::exists(dir_.file("got/" + Y)));
    EXPECT_EQ(fs::file_size(dir_.file("got/" + Y)), 0u);

    out = client("context\nstat " + X + " " + Y + " " + ident("Z", 1) + "\n");
    EXPECT_NE(out.find("header \"" + X + "\" \"\" binary 1 size 10485760"), std::string::npos) << out;
    // A stat of an unknown ident isn't an error: its header carries size -1 and time -1, and the
    // request still ends with status 0.
    EXPECT_NE(out.find("header \"" + ident("Z", 1) + "\" \"\" binary 0 size -1 time -1\n< status 0"),
              std::string::npos)
        << out;

    // A delete without a transaction is final at once.
    EXPECT_EQ(client("context\ndelete " + Y + "\n"), "< version 6\n> context\n< status 0\n> delete " + Y + "\n< status 0\n");
    // The whole output is compared, so one unexpected line fails the test too. The get runs on a
    // new connection, which shows that the delete holds beyond the client that made it.
    EXPECT_EQ(client("context\nget " + Y + "\n"), "< version 6\n> context\n< status 0\n> get " + Y + "\n< status -1\n");
    EXPECT_EQ(client("context\ndelete " + Y + "\n"), "< version 6\n> context\n< status 0\n> delete " + Y + "\n< status -1\n");

    // And everything is still there after a stop and a start.
    stop();
    start();
    EXPECT_EQ(stat_size(X), 10485760);
    EXPECT_EQ(stat_size(Y), -1);
}

TEST_F(ServerStore, PutNeedsATransactionAndValidNames) {
    start();
    EXPECT_NE(client("context\nput " + X + ":" + E1 + ":1:abc\n").find("status -1"), std::string::npos);
    // Two reserved names and one of 24 characters, a single character over the limit, show that
    // the server applies to begin the same rules the in-process test checks.
    for (const char* name : {"redo", "cleaner", "a_name_of_24_characters_"}) {
        std::string out = client(std::string("context\nbegin ") + name + "\n");
        EXPECT_NE(out.find(std::string("> begin ") + name + "\n< status -1"), std::string::npos) << out;
    }
    std::string out = client("context\nbegin t\nbegin t\n");
    EXPECT_NE(out.find("> begin t\n< status 0\n> begin t\n< status -1"), std::string::npos) << out;
    out = client("context\nbegin t\ncommit2 t\n");
    // The second commit phase is refused when the first hasn't run, even though the transaction is
    // open.
    EXPECT_NE(out.find("> commit2 t\n< status -1"), std::string::npos) << out;
    EXPECT_EQ(incoming_files(files_), 0u);
}

// A version is stored once: a put of a content ident the store holds, or
// that one put names twice, is the client's mistake. The server says so as
// a user error, answers the put with -1 and the ident, and keeps what it
// holds; nothing of the refused put is stored.
TEST_F(ServerStore, PutOfAStoredVersionIsRefusedAndChangesNothing) {
    start();
    const std::string first = "first", other = "other";
    std::string out = client("context\nbegin t\nput " + X + ":" + E1 + ":1:" + first + "\ncommit1 t\ncommit2 t\n");
    ASSERT_EQ(out.find("status -1"), std::string::npos) << out;
    const std::string Z = ident("Z", 2);
    // The second case puts a new ident ahead of the stored one, so the server may already have
    // taken in Z when it meets X. Z must still be unknown afterwards, since a put is kept or
    // refused as a whole.
    const struct {
        const char* what;
        std::string items;
        std::string refused;  // the ident the answer names
    } cases[] = {
        {"a stored ident", X + ":" + E1 + ":1:" + other, X},
        {"a stored ident after a new one", Z + ":" + E1 + ":1:" + other + " " + X + ":" + E1 + ":1:" + other, X},
        {"one ident twice", Z + ":" + E1 + ":1:" + other + " " + Z + ":" + E1 + ":1:" + other, Z},
    };
    // Marks how much of the server's error text has been looked at. Each case says the same words,
    // so without it the second and third could pass on the first one's message.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out = client("context\nbegin t\nput " + c.items + "\ncommit1 t\ncommit2 t\n");
        EXPECT_NE(out.find("\n< status -1 \"" + c.refused + "\"\n"), std::string::npos) << out;
        ASSERT_TRUE(server_->wait_for("holds a version with that content identifier already", scaled(10s), true, seen))
            << server_->err();
        EXPECT_EQ(server_->err().find("Program error"), std::string::npos) << server_->err();
        seen = server_->err().size();
        EXPECT_EQ(stat_size(Z), -1);
        get_to(dir_.file("got"), {X});
        EXPECT_EQ(read_all(dir_.file("got/" + X)), first);
    }
    EXPECT_EQ(server_->err().find("Program error"), std::string::npos) << server_->err();
}

TEST_F(ServerStore, RolledBackTransactionsLeaveNothing) {
    start();
    // A put rolled back: no version, no incoming archive.
    std::string out = client("context\nbegin t\nput " + X + ":" + E1 + ":1:one\nrollback t\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
    EXPECT_EQ(stat_size(X), -1);
    // The rollback must remove the archive as well as the version, as a leftover file would take
    // up space with no version pointing to it.
    EXPECT_EQ(incoming_files(files_), 0u);

    // A put of an ident already held fails; its rollback leaves the older version.
    client("context\nbegin t\nput " + X + ":" + E1 + ":1:one\ncommit1 t\ncommit2 t\n");
    out = client("context\nbegin t\nput " + X + ":" + E1 + ":1:twotwo\n");
    EXPECT_NE(out.find("status -1"), std::string::npos) << out;
    get_to(dir_.file("got"), {X});
    EXPECT_EQ(read_all(dir_.file("got/" + X)), "one");

    // A delete rolled back: the version is back; committed: gone.
    out = client("context\nbegin t\ndelete " + X + "\nrollback t\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
    // The 3 is the length of "one", so the older content is back and not the refused "twotwo".
    EXPECT_EQ(stat_size(X), 3);
    out = client("context\nbegin t\ndelete " + X + "\ncommit1 t\ncommit2 t\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
    EXPECT_EQ(stat_size(X), -1);
}

TEST_F(ServerStore, ItemSizesDifferingFromTheirHeaders) {
    start();
    // The scripts below build a put by hand. "send-header ... 0 10 0" announces a text item of 10
    // bytes, and "send-data 12 1 #12" sends 12 bytes marked as the last. In the binary case the
    // first of those numbers is 1.
    const std::string T = ident("T", 1), B = ident("B", 1);
    // A text item announced as 10 bytes and sent as 12 keeps 12.
    std::string out = client("context\nbegin t\nsend-request 2 1 " + T + "\nsend-header " + T + " " + E1 +
                             " 0 10 0\nsend-data 12 1 #12\nstatus 0\nrecv\ncommit1 t\ncommit2 t\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
    EXPECT_EQ(stat_size(T), 12);
    // A binary one discards the batch and its archive.
    out = client("context\nbegin t\nsend-request 2 1 " + B + "\nsend-header " + B + " " + E1 +
                 " 1 10 0\nsend-data 12 1 #12\nstatus 0\nrecv\n");
    EXPECT_NE(out.find("status -1"), std::string::npos) << out;
    EXPECT_EQ(stat_size(B), -1);
    EXPECT_EQ(incoming_files(files_), 1u);  // the text item's archive only
    // The refusal is the client's file changing under it, told as such.
    ASSERT_TRUE(server_->wait_for("Wrong size (12, 10)", scaled(10s), true)) << server_->err();
    EXPECT_NE(server_->err().find("The version \"" + B + "\" was put and refused"), std::string::npos)
        << server_->err();
    EXPECT_NE(server_->err().find("Put the version again once its file no longer changes."), std::string::npos)
        << server_->err();
    EXPECT_EQ(server_->err().find("Program error"), std::string::npos) << server_->err();
    // A client lost in the middle of an item: its open archive goes too.
    const std::string L = ident("L", 1);
    client("context\nbegin t\nsend-request 2 1 " + L + "\nsend-header " + L + " " + E1 +
           " 1 100 0\nsend-data 50 0 #50\nsleep 200\n");
    // The client is gone by now, but the server may notice the lost connection a little later, so
    // the count is polled. It had announced 100 bytes, sent 50 and never marked a last block.
    testing_support::eventually([&] { return incoming_files(files_) <= 1; });
    EXPECT_EQ(incoming_files(files_), 1u);
    EXPECT_EQ(stat_size(L), -1);
}

TEST_F(ServerStore, KilledServerKeepsCommittedAndRollsBackOpenTransactions) {
    start();
    std::string out = client("context\nbegin t1\nput " + X + ":" + E1 + ":1:kept\ncommit1 t1\ncommit2 t1\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
    // A second client puts and is still connected, before commit 1, when the
    // server is killed.
    ChildProcess open_client(QRN_TEST_CLIENT,
                             client_args("context\nbegin t2\nput " + Y + ":" + E1 + ":1:lost\nsleep 5000\n"));
    // The client sleeps once the server has answered its put.
    ASSERT_TRUE(open_client.wait_line("> sleep 5000", 60s)) << open_client.out();
    EXPECT_NE(open_client.out().find("status 0"), std::string::npos) << open_client.out();
    // One archive belongs to the committed put and one to the open transaction. This proves that
    // there is something to roll back when the server is killed.
    ASSERT_EQ(incoming_files(files_), 2u);
    kill9();
    // The broken connection may end the client in different ways, so its status isn't checked; the
    // wait only makes sure it is gone before the restart.
    open_client.wait_exit(10s);

    start();
    get_to(dir_.file("got"), {X});
    EXPECT_EQ(read_all(dir_.file("got/" + X)), "kept");
    EXPECT_EQ(stat_size(Y), -1);
    // The restart removes the archive of the open transaction and keeps the committed one.
    EXPECT_EQ(incoming_files(files_), 1u);
    // The rolled-back transaction's name is free again.
    out = client("context\nbegin t2\nrollback t2\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
}

TEST_F(ServerStore, TransactionLeftAfterCommit1IsCompletedAtStart) {
    start();
    client("context\nbegin t1\nput " + X + ":" + E1 + ":1:gone\ncommit1 t1\ncommit2 t1\n");
    ChildProcess open_client(QRN_TEST_CLIENT,
                             client_args("context\nbegin t2\ndelete " + X + "\ncommit1 t2\nsleep 5000\n"));
    // The client sleeps once the server has answered its commit 1.
    ASSERT_TRUE(open_client.wait_line("> sleep 5000", 60s)) << open_client.out();
    EXPECT_EQ(open_client.out().find("status -1"), std::string::npos) << open_client.out();
    // Another client already sees the version as gone after commit 1, before any commit 2. The
    // restart may therefore only finish the delete, not undo it.
    EXPECT_EQ(stat_size(X), -1);
    kill9();
    open_client.wait_exit(10s);
    start();
    EXPECT_EQ(stat_size(X), -1);
    // The version is marked deleted in its (incoming) archive: flag bit 0 of
    // the record before its data at 512.
    ASSERT_EQ(incoming_files(files_), 1u);
    std::string archive;
    // Exactly one file was found just before, so the loop can only read the archive that held X.
    for (const auto& e : fs::directory_iterator(files_ + "/incoming")) archive = read_all(e.path());
    ASSERT_GE(archive.size(), 512u);
    // The record is 68 bytes long and starts at 512 - 68 = 444; its flags are 20 bytes in, so the
    // byte tested is at 464.
    EXPECT_EQ(archive[512 - 68 + 20] & 1, 1);
    stop();
    start();
    // After a further stop and start the name t2 can be used again, so the completed transaction
    // has left no open entry behind.
    EXPECT_EQ(client("context\nbegin t2\nrollback t2\n").find("status -1"), std::string::npos);
}

TEST_F(ServerStore, EightClientsPutAndGetTwoHundredVersionsEach) {
    // kVersions must be a multiple of kBatch: 200 versions make 10 puts of 20 each. Otherwise the
    // inner loop would run past the intended number in the last batch.
    constexpr int kClients = 8, kVersions = 200, kBatch = 20;
    start();
    std::vector<std::vector<std::string>> names(kClients);
    std::vector<std::string> scripts(kClients);
    for (int c = 0; c < kClients; ++c) {
        std::ostringstream s;
        s << "context\nbegin c" << c << "\n";
        for (int v = 0; v < kVersions; v += kBatch) {
            s << "put";
            for (int k = v; k < v + kBatch; ++k) {
                std::string name = ident("C" + std::to_string(c) + "V", k);
                std::string file = dir_.file(name);
                // The sizes run from 1 to 20000 bytes: client 1 and version 1 give 1 + 112648 %
                // 20000 = 12649. The seed differs for each version because k stays below 1000, so
                // contents mixed up between clients are noticed.
                write_all(file, random_bytes(1 + (c * 7919 + k * 104729) % 20000, static_cast<unsigned>(c * 1000 + k)));
                names[c].push_back(name);
                s << " " << name << ":" << E1 << ":1:@" << file;
            }
            s << "\n";
        }
        // The get follows the second commit in the same script, and asks for all 200 versions in
        // one request.
        s << "commit1 c" << c << "\ncommit2 c" << c << "\nget";
        for (const auto& n : names[c]) s << " " << n;
        s << "\n";
        scripts[c] = s.str();
    }
    // All files and scripts are ready before the first client starts, and the waiting is left to a
    // second loop, so the clients can run at the same time. Each one has its own transaction name
    // and save folder.
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int c = 0; c < kClients; ++c) {
        const std::string got = dir_.file("got" + std::to_string(c));
        fs::create_directories(got);
        clients.push_back(
            std::make_unique<ChildProcess>(QRN_TEST_CLIENT, client_args(scripts[c]), EnvChanges{{"QRN_TEST_CLIENT_SAVE", got}}));
    }
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(clients[c]->wait_exit(60s), 0) << clients[c]->err();
        EXPECT_EQ(clients[c]->out().find("status -1"), std::string::npos) << c;
        for (const auto& n : names[c])
            EXPECT_TRUE(read_all(dir_.file("got" + std::to_string(c) + "/" + n)) == read_all(dir_.file(n))) << n;
    }
}

namespace {

// The data messages of each item of a get's output, as "LENGTH LAST ..." in
// the order they came.
std::map<std::string, std::string> data_blocks(const std::string& out) {
    std::map<std::string, std::string> blocks;
    std::istringstream lines(out);
    std::string line, item;
    while (std::getline(lines, line)) {
        // The text before the ident is 10 characters long and the ident 20. The data lines that
        // follow carry no name, so the item is remembered from its header.
        if (line.rfind("< header \"", 0) == 0) item = line.substr(10, 20);
        int length = 0, last = 0;
        // Only a line on which both numbers are read is a data message. A version of 32769 bytes
        // gives "32768 0 1 1 ".
        if (std::sscanf(line.c_str(), "< data size 0 length %d last %d", &length, &last) == 2)
            blocks[item] += std::to_string(length) + " " + std::to_string(last) + " ";
    }
    return blocks;
}

// The high half of a byte comes first, so 0xAF becomes "AF", the form the client's send-raw
// command takes.
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The frame of a message, appended to `wire`.
void append_frame(std::string& wire, const vm_message& m) {
    unsigned char* frame = nullptr;
    size_t size = 0;
    // msg_encode allocates the frame, which is copied into wire and then released with mem_free.
    // ASSERT works only in a function returning void, which is why the result goes into a
    // parameter.
    ASSERT_EQ(msg_encode(&m, &frame, &size), 0);
    wire.append(reinterpret_cast<const char*>(frame), size);
    mem_free(frame);
}

}  // namespace

// A get reads the version in blocks larger than its messages: whatever the
// size, the client sees blocks of 32768 bytes, the rest in a last one, and
// only that last one marked.
TEST_F(ServerStore, GetsOfSizesAroundTheReadBlocks) {
    constexpr size_t kAhead = 8 * 32768;
    // The sizes lie one byte below, on and above both the message size and kAhead, which is
    // 262144. The last, 557073 bytes, spans several read blocks and needs 17 full messages and a
    // last one of 17 bytes.
    const size_t sizes[] = {1, 32767, 32768, 32769, kAhead - 1, kAhead, kAhead + 1, 2 * kAhead + 32768 + 17};
    std::string put = "context\nbegin t\nput";
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        names.push_back(ident("S", static_cast<int>(sizes[i])));
        write_all(dir_.file(names.back()), random_bytes(sizes[i], static_cast<unsigned>(i + 20)));
        put += " " + names.back() + ":" + E1 + ":1:@" + dir_.file(names.back());
    }
    start();
    const std::string out = client(put + "\ncommit1 t\ncommit2 t\n");
    ASSERT_EQ(out.find("status -1"), std::string::npos) << out;
    const std::string got = get_to(dir_.file("got"), names);
    const auto blocks = data_blocks(got);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string expected;
        // A size that is an exact multiple has its last full block marked, with no empty one after
        // it: 32768 bytes give "32768 1 ".
        for (size_t at = 0; at < sizes[i]; at += 32768) {
            const size_t n = std::min<size_t>(32768, sizes[i] - at);
            expected += std::to_string(n) + (at + n == sizes[i] ? " 1 " : " 0 ");
        }
        // An item missing from the output counts as having no blocks and fails the comparison,
        // where at alone would throw and end the test.
        EXPECT_EQ(blocks.count(names[i]) ? blocks.at(names[i]) : "", expected) << sizes[i];
        EXPECT_TRUE(read_all(dir_.file("got/" + names[i])) == read_all(dir_.file(names[i]))) << sizes[i];
    }
}

// A put whose messages reach the server cut anywhere (inside a length word,
// inside a block's bytes, several messages and part of the next in one
// piece): the items are stored as sent.
TEST_F(ServerStore, PutWhoseMessagesArriveSplitAcrossReceives) {
    ASSERT_EQ(vm_register(), 0);
    const std::string P1 = ident("P", 1), P2 = ident("P", 2);
    // The lengths are those of the data messages, deliberately uneven and partly larger than the
    // 32768 bytes a get sends. P1 comes to 432773 bytes and P2 to 262161.
    const std::vector<std::pair<std::string, std::vector<size_t>>> items = {
        {P1, {32768, 5, 100000, 300000}},
        {P2, {17, 262144}},
    };
    std::string wire;
    // The list ends with a null pointer in addition to the count of 2. The casts only fit the
    // strings to the message's type.
    char* names[] = {const_cast<char*>(P1.c_str()), const_cast<char*>(P2.c_str()), nullptr};
    vm_message request;
    request.subtype = VM_REQUEST;
    request.request = {VM_REQ_PUT, 2, names};
    append_frame(wire, request);
    std::map<std::string, std::string> sent;
    unsigned seed = 40;
    for (const auto& [name, lengths] : items) {
        std::string bytes;
        // Each message gets a seed of its own, so blocks that are swapped or repeated change the
        // stored content and are found by the comparison at the end.
        for (size_t n : lengths) bytes += random_bytes(n, ++seed);
        sent[name] = bytes;
        vm_message header;
        header.subtype = VM_HEADER;
        header.header = {name.c_str(), E1.c_str(), 1, static_cast<uint32_t>(bytes.size()), 0};
        append_frame(wire, header);
        size_t at = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            vm_message d;
            d.subtype = VM_DATA;
            d.data = {static_cast<int32_t>(lengths[i]), static_cast<int32_t>(lengths[i]),
                      i + 1 == lengths.size() ? 1u : 0u, bytes.data() + at};
            append_frame(wire, d);
            at += lengths[i];
        }
    }
    // A status of 0 after the last item ends the put, as in the scripts that build one by hand.
    vm_message status;
    status.subtype = VM_STATUS;
    status.status = {0, nullptr};
    append_frame(wire, status);

    std::string script = "context\nbegin t\n";
    // The pieces are used in turn and add up to 400744 bytes. The wire holds more than 694934, the
    // bytes of the two items alone, so the list starts over and its cuts fall at different places
    // the second time.
    const size_t pieces[] = {3, 2, 30, 4093, 65537, 1, 200000, 7, 131071};
    size_t at = 0;
    for (size_t i = 0; at < wire.size(); ++i) {
        const size_t n = std::min(pieces[i % std::size(pieces)], wire.size() - at);
        // The pause gives each piece time to reach the server by itself, since TCP may otherwise
        // join pieces sent in quick succession. The bytes go as hex because the script is text.
        script += "send-raw " + hex(reinterpret_cast<const unsigned char*>(wire.data()) + at, n) + "\nsleep 20\n";
        at += n;
    }
    // Raw sends don't wait for an answer, so the put's status has to be read here before the
    // commits are sent.
    script += "recv\ncommit1 t\ncommit2 t\n";
    start();
    const std::string out = client(script);
    ASSERT_EQ(out.find("status -1"), std::string::npos) << out;
    get_to(dir_.file("got"), {P1, P2});
    for (const auto& [name, bytes] : sent) {
        EXPECT_EQ(stat_size(name), static_cast<int>(bytes.size())) << name;
        EXPECT_TRUE(read_all(dir_.file("got/" + name)) == bytes) << name;
    }
}

TEST_F(ServerStore, ListingsShowTasksVersionsAndResources) {
    start();
    client("context\nbegin t\nput " + X + ":" + E1 + ":1:abc\ncommit1 t\ncommit2 t\n");
    // A client inside a put, in its transaction.
    ChildProcess putting(QRN_TEST_CLIENT, client_args("context h2 LINUX u2 42 0\nbegin t2\nsend-request 2 1 " + Y +
                                                      "\nsleep 3000\n"));
    std::string out;
    // The putting client needs a moment to get into its put, so the task list is fetched again
    // until it shows that state. The last listing stays in out for the checks below, and the
    // client's sleep of 3 seconds must outlast this loop.
    testing_support::eventually(
        [&] {
            out = client("context\nadmin 9\n");
            return out.find("state 9") != std::string::npos;
        },
        60s, 20ms);
    // Host, system, user and number come straight from the context line the putting client sent.
    EXPECT_NE(out.find("state 9 transaction 1 \"h2\" \"LINUX\" \"u2\" 42"), std::string::npos) << out;
    // The three daemons, told apart by their context.
    for (const char* role : {"writer", "class", "clean"})
        EXPECT_NE(out.find(std::string("\"daemon\" \"-\" \"") + role + "\" -1"), std::string::npos) << role << "\n" << out;
    out = client("context\nadmin 11\nadmin 4\n");
    EXPECT_NE(out.find("version_record \"" + X + "\" \"\" \""), std::string::npos) << out;
    // The stored "abc" accounts for the size of 3, and its data begins at 512 in the archive, the
    // same offset the test of the completed delete relies on.
    EXPECT_NE(out.find("flags 3 offset 512 size 3 compressed 3"), std::string::npos) << out;
    EXPECT_NE(out.find("< resources "), std::string::npos) << out;
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
    putting.wait_exit(10s);
}

TEST_F(ServerStore, AdministrationOnlyFromAllowedPeers) {
    // The option replaces the loopback default, so the clients below differ only in the address
    // they connect from.
    start({"-admin", "127.0.0.1"});
    // 127.0.0.2 is a loopback address too, but not the one allowed.
    std::string out = client("context\nadmin 2\n", "127.0.0.2");
    EXPECT_NE(out.find("> admin 2\n< status -1"), std::string::npos) << out;
    out = client("context\nstat " + X + "\n", "127.0.0.2");  // data operations stay open
    // X was never put in this store, so the answer is the one for an unknown name; status 0 is
    // what shows that the request was let through.
    EXPECT_NE(out.find("size -1 time -1\n< status 0"), std::string::npos) << out;
    out = client("context\nadmin 3\n", "127.0.0.2");  // so does the null request
    EXPECT_NE(out.find("> admin 3\n< status 0"), std::string::npos) << out;
    out = client("context\nadmin 2\nadmin 10\n", "127.0.0.1");
    EXPECT_NE(out.find("> admin 2\n< status 0\n> admin 10\n< status 0"), std::string::npos) << out;
    stop();

    start();  // default: every loopback peer
    // The same address that was refused under the option is accepted here, so the earlier refusal
    // came from the list and not from the address itself.
    out = client("context\nadmin 2\nadmin 10\n", "127.0.0.2");
    EXPECT_NE(out.find("> admin 2\n< status 0\n> admin 10\n< status 0"), std::string::npos) << out;
}

#endif
