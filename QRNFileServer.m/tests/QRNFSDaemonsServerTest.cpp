// The daemons inside the served program, driven through the test client:
// an idle server classifies and cleans, every crash point is followed by a
// restart that serves every acknowledged version unchanged, and saves.
#include "Eventually.h"
#include "Loopback.h"
#include "QRNFSDaemon.h"
#if __has_include("QRNFSStoreCheck.h")
#include "QRNFSStoreCheck.h"
// Where the header is found, the check's result must be an empty string; elsewhere the macro
// expands to nothing, so the tests build and run without this step.
#define STORE_CHECK(data, files) EXPECT_EQ(store_check::check(data, files), "")
#else
#define STORE_CHECK(data, files)
#endif
#include "TempDir.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef QRN_TEST_CLIENT

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The seed alone fixes the bytes, so a rerun makes the same contents. They are letters from a to
// k.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 11 + 'a');
    return s;
}

// Pads to the 20 characters of an ident: ident("a", 5) is "a5" and 18 underscores. A longer text
// would be cut, and a prefix ending in a digit could collide: "p1" with 1 equals "p" with 11.
std::string ident(const std::string& prefix, int n) {
    std::string s = prefix + std::to_string(n);
    s.resize(20, '_');
    return s;
}

// Runs the real server as a child process on a store of its own and drives it with client scripts.
// put and remove keep sources_ in step with what the server must still serve, and
// expect_all_served compares the two, also after a restart.
class ServedDaemons : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data_);
        fs::create_directories(files_);
        fs::create_directories(saves_);
        env_ = {{"QRN_FS_DATA", data_}, {"QRN_FS_FILES", files_}, {"QRN_TRACE", std::nullopt},
                {"QRN_FS_TICK_MS", "20"}, {"QRN_FS_CRASH", std::nullopt}};
        RunResult r = run_program(QRNFS_PROGRAM, {"-format"}, env_, 60s);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A test that stopped or killed its server has reset server_, so it is not signalled a second
    // time.
    void TearDown() override {
        if (server_) stop();
    }
    void start(const EnvChanges& extra = {}) {
        EnvChanges env = env_;
        // Extra entries go last: a crash point passed here has to override the empty QRN_FS_CRASH
        // entry of env_.
        env.insert(env.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ChildProcess>(
            QRNFS_PROGRAM, std::vector<std::string>{"-port", "0", "-bind", "127.0.0.1", "-save_dir", saves_}, env);
        // Port 0 leaves the choice of port to the system, so it is read back after every start; a
        // restarted server may listen elsewhere.
        std::optional<int> port = server_->read_port();
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    void stop() {
        server_->signal(SIGTERM);
        std::optional<int> status = server_->wait_exit(30s);
        EXPECT_EQ(status, 0) << server_->err();
        server_.reset();
    }
    RunResult client_run(const std::string& script, const EnvChanges& env = {}) {
        // The counter is shared with expect_all_served and never goes back, so no script
        // overwrites an earlier one.
        const std::string path = dir_.file("script" + std::to_string(++scripts_));
        std::ofstream(path) << script;
        return run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port_), path}, env, 60s);
    }
    std::string client(const std::string& script, const EnvChanges& env = {}) {
        RunResult r = client_run(script, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
        return r.out;
    }
    // A server killed in the middle of a script may show up as a closed connection without any
    // status -1, so both are looked for besides the exit status.
    static bool acknowledged(const RunResult& r) {
        return r.status == 0 && r.out.find("status -1") == std::string::npos &&
               r.out.find("< closed") == std::string::npos;
    }
    // Versions first..first+count-1 of element `elem`, one transaction; with
    // `may_fail`, a put the server does not acknowledge is not expected back.
    void put(const std::string& prefix, int first, int count, const std::string& elem, size_t size = 3000,
             bool may_fail = false) {
        std::string script = "context\nbegin t\nput";
        for (int i = first; i < first + count; ++i) {
            const std::string path = dir_.file("src" + ident(prefix, i));
            // Length and seed both follow i, so versions of one prefix differ: with the default
            // size, number 0 has 3000 bytes and number 10 has 3970.
            std::ofstream(path, std::ios::binary) << random_bytes(size + 97 * size_t(i), unsigned(i));
            sources_[ident(prefix, i)] = path;
            script += " " + ident(prefix, i) + ":" + elem + ":0:@" + path;
        }
        script += "\ncommit1 t\ncommit2 t\n";
        if (!may_fail) {
            client(script);
            return;
        }
        // The batch is one transaction, so it is forgotten as a whole. The store may still hold it
        // if the crash came after the commit but before the answer; the test then claims neither.
        if (!acknowledged(client_run(script)))
            for (int i = first; i < first + count; ++i) sources_.erase(ident(prefix, i));
    }
    void remove(const std::vector<std::string>& ids, bool may_fail = false) {
        std::string script = "context\ndelete";
        for (const auto& id : ids) {
            script += " " + id;
            // Forgotten even when the delete may fail: after a crash the version may be there or
            // gone, and both are accepted.
            sources_.erase(id);
        }
        if (may_fail)
            client_run(script + "\n");
        else
            client(script + "\n");
    }
    // Gets every expected version in a single request; the client saves each under its ident in a
    // fresh folder, where it is compared with its source file.
    void expect_all_served() {
        if (sources_.empty()) return;
        const std::string got = dir_.file("got" + std::to_string(++scripts_));
        fs::create_directories(got);
        std::string script = "context\nget";
        for (const auto& [id, src] : sources_) script += " " + id;
        client(script + "\n", {{"QRN_TEST_CLIENT_SAVE", got}});
        for (const auto& [id, src] : sources_) EXPECT_TRUE(read_file(got + "/" + id) == read_file(src)) << id;
    }
    // Names that start with a dot are not counted as archives waiting for the classifier.
    size_t incoming() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(files_ + "/incoming"))
            n += e.is_regular_file() && e.path().filename().string()[0] != '.';
        return n;
    }
    // The server's daemons create, rename and delete files while this walks
    // the tree: a file gone between the listing and its size counts as 0.
    uintmax_t archive_bytes() {
        uintmax_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(files_, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->path().parent_path().filename() == "incoming") continue;
            const uintmax_t size = fs::file_size(it->path(), ec);
            if (!ec) n += size;
            // The loop ends on a set ec, so the error of one vanished file must not stay in it.
            ec.clear();
        }
        return n;
    }

    // Must stay the first member: the paths below are built from it during construction, and
    // server_ is destroyed before it.
    TempDir dir_;
    std::string data_ = dir_.file("data"), files_ = dir_.file("files"), saves_ = dir_.file("saves");
    EnvChanges env_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
    int scripts_ = 0;
    // Ident to source file of each version the server is expected to serve.
    std::map<std::string, std::string> sources_;
};

TEST_F(ServedDaemons, IdleServerClassifiesThenCleans) {
    start();
    put("a", 0, 12, "elemA_______________");
    put("b", 0, 3, "elemB_______________");
    put("c", 0, 1, "elemC_______________", 200000);
    ASSERT_TRUE(eventually([&] { return incoming() == 0; })) << "incoming archives left";
    expect_all_served();
    // Measured once incoming is empty, so that classifying cannot change the sum later. The drop
    // of 50000 needs c0 to go: a0 and a5 have only 6485 bytes together, while 200000 random
    // letters out of eleven take some 86000 bytes even when compressed.
    const uintmax_t before = archive_bytes();
    remove({ident("a", 0), ident("a", 5), ident("c", 0)});
    // The cleaner rewrites elemA's archive and deletes elemC's.
    ASSERT_TRUE(eventually([&] { return archive_bytes() + 50000 < before; })) << archive_bytes() << " " << before;
    expect_all_served();
    stop();
    // The store is checked while no server has it open.
    STORE_CHECK(data_, files_);
    start();
    expect_all_served();
}

// One crash point per test, so that they can run side by side.
class ServedCrash : public ServedDaemons, public ::testing::WithParamInterface<std::string> {};

TEST_P(ServedCrash, RestartServesEveryAcknowledgedVersion) {
    const std::string point = GetParam();
    if (point.rfind("writer", 0) == 0) {
        // The versions are put first and the server killed, so that the
        // writer's first flush after the restart holds them.
        start();
        put("p", 0, 11, "elemP_______________");
        put("q", 0, 2, "elemQ_______________");
        server_->signal(SIGKILL);
        server_->wait_exit(10s);
        server_.reset();
    }
    start({{"QRN_FS_CRASH", point}});
    if (point.rfind("writer", 0) != 0) {
        // The server may die during these puts, so they may fail.
        put("p", 0, 11, "elemP_______________", 3000, true);
        put("q", 0, 2, "elemQ_______________", 3000, true);
    }
    if (point.rfind("cleaner", 0) == 0) {
        // Versions must be in element archives before the delete gives the cleaner work. Element P
        // then loses one version of eleven and Q both of its own, which covers a rewrite and a
        // deletion. A timeout here is not reported by itself.
        eventually([&] { return incoming() == 0; });
        remove({ident("p", 3), ident("q", 0), ident("q", 1)}, true);
    }
    // The daemon reaches its crash point; the process is killed.
    std::optional<int> status = server_->wait_exit(30s);
    // No status means the server is still running after 30 seconds; server_ stays set, so TearDown
    // stops it.
    ASSERT_TRUE(status) << "crash point not reached";
    server_.reset();
    start();
    // Checked right after recovery, and again once the classifier has moved what was left in
    // incoming.
    expect_all_served();
    ASSERT_TRUE(eventually([&] { return incoming() == 0; }));
    expect_all_served();
    stop();
    STORE_CHECK(data_, files_);
}

// The list of names ends with a null pointer.
std::vector<std::string> crash_points() {
    std::vector<std::string> v;
    for (const char* const* p = daemon_crash_point_names(); *p; ++p) v.push_back(*p);
    return v;
}

// The crash point becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Points, ServedCrash, ::testing::ValuesIn(crash_points()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_F(ServedDaemons, SavesWriteTheirFiles) {
    start();
    put("s", 0, 4, "elemS_______________");
    const std::string out = client("context\nadmin 5\nadmin 6 incr1\n");
    EXPECT_EQ(out.find("status -1"), std::string::npos) << out;
    const std::string save = read_file(saves_ + "/incr1");
    // A save has four records with a header of 512 bytes each, so a larger file also holds table
    // contents.
    ASSERT_GT(save.size(), 4u * 512);
    // The five characters include the closing zero, so a longer name beginning with dir0 does not
    // match.
    EXPECT_EQ(save.compare(12, 5, "dir0\0", 5), 0);
}

// Clients that keep their connections and make gets (which open no
// transaction) do not hold back an incremental save: it is answered while
// they go on, and holds the tables as they are.
TEST_F(ServedDaemons, IncrementalSaveIsTakenWhileClientsMakeGets) {
    start();
    put("g", 0, 3, "elemG_______________");
    std::string script = "context\n";
    for (int i = 0; i < 3000; ++i) script += "get " + ident("g", i % 3) + "\nsleep 100\n";
    std::vector<std::unique_ptr<ChildProcess>> getters;
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir_.file("getter" + std::to_string(i));
        std::ofstream(path) << script;
        getters.push_back(std::make_unique<ChildProcess>(
            QRN_TEST_CLIENT, std::vector<std::string>{"-server", "127.0.0.1:" + std::to_string(port_), path}));
    }
    // The client echoes its commands, so a sleep in the output shows that the getter has already
    // passed its first get.
    for (auto& g : getters) ASSERT_TRUE(g->wait_for("> sleep", scaled(30s))) << g->out() << g->err();
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(scaled(60s));
    const std::string request = dir_.file("request");
    std::ofstream(request) << "context\nadmin 6 busy\n";
    // The client's own wait ends 30 seconds before the limit on its process, so a late save is
    // reported by the client and not by a kill.
    const RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port_), request},
                                    {{"QRN_TEST_CLIENT_WAIT_S", std::to_string(bound.count())}}, bound + 30s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
    for (auto& g : getters) {
        EXPECT_FALSE(g->wait_exit(0ms)) << "a getter ended before the save was answered: " << g->out();
        // Only output after this point counts, which proves that gets go on after the save.
        const size_t seen = g->out().size();
        EXPECT_TRUE(g->wait_for("> sleep", scaled(30s), false, seen)) << "gets stopped after the save";
        EXPECT_EQ(g->out().find("status -1"), std::string::npos) << g->out();
        g->signal(SIGKILL);
        g->wait_exit(scaled(10s));
    }
    const std::string save = read_file(saves_ + "/busy");
    ASSERT_GT(save.size(), 4u * 512);
    EXPECT_EQ(save.compare(12, 5, "dir0\0", 5), 0);
}

}  // namespace

#endif
