// The syncs of a one-item put, counted through the file layer's hook: a
// later change cannot add one unnoticed. The power-loss tests prove that the
// syncs left are enough.
#include "FaultFs.h"
#include "Loopback.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <climits>
#include <unistd.h>

#include "QRNFSDaemon.h"
#include "QRNFSFormat.h"
#include "QRNFSMain.h"
#include "QRNFSTask.h"
#include "QRNPFSFileIo.h"
#include "qrnbasic.h"

#if defined(QRN_TEST_CLIENT)

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SyncLog : public pfs_io::IoHook {
public:
    int before(const pfs_io::Event& ev) override {
        if (ev.op != pfs_io::Op::sync && ev.op != pfs_io::Op::dir_sync) return 0;
        // The daemons' syncs are theirs, not the put's.
        if (const task_record* t = task_find(task_current_thread_id()); t && t->daemon) return 0;
        std::string what = ev.op == pfs_io::Op::sync ? "sync " : "dir_sync ";
        if (ev.path) {
            what += ev.path;
        } else {
            char buf[PATH_MAX];
            const std::string link = "/proc/self/fd/" + std::to_string(ev.fd);
            const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
            if (n > 0) what.append(buf, size_t(n));
        }
        std::lock_guard lock(mu);
        seen.push_back(what);
        return 0;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(seen, {});
    }
    std::mutex mu;
    std::vector<std::string> seen;
};

std::string listing(const std::vector<std::string>& syncs) {
    std::string s;
    for (const auto& line : syncs) s += "  " + line + "\n";
    return s;
}

TEST(SyncCount, OneItemPutMakesThreeSyncs) {
    TempDir root, src;
    const std::string data = root.file("data"), files = root.file("files");
    fs::create_directories(data);
    fs::create_directories(files);
    ASSERT_EQ(srv_format(data.c_str(), files.c_str()), 0) << err_format_pending();
    daemon_set_tick_ms(20);
    SyncLog syncs;
    ScopedIoHook hook({&syncs});
    int port = 0;
    const int listener = srv_start(data.c_str(), files.c_str(), &port, "127.0.0.1");
    ASSERT_GE(listener, 0) << err_format_pending();
    std::thread loop([&] { srv_loop(listener); });
    auto run = [&](const std::string& script) {
        const std::string path = src.file("script");
        std::ofstream(path) << script;
        syncs.take();
        RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port), path}, {}, 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
        return syncs.take();
    };
    // The first put of a run may create what later puts reuse; count a later one.
    run("context\nbegin t0\nput A0__________________:E0__________________:0:first\ncommit1 t0\ncommit2 t0\n");
    for (int i = 1; i <= 3; ++i) {
        const std::string t = "t" + std::to_string(i), id = "A" + std::to_string(i) + std::string(18, '_');
        const auto seen = run("context\nbegin " + t + "\nput " + id + ":E" + std::to_string(i) +
                              "__________________:0:version_" + t + "\ncommit1 " + t + "\ncommit2 " + t + "\n");
        // The archive's data, its name in the incoming folder, and the log at
        // commit 1 (which covers the undo and table records before it).
        EXPECT_EQ(seen.size(), 3u) << listing(seen);
        if (seen.size() != 3u) break;  // the server is still stopped below
        EXPECT_EQ(seen[0].rfind("sync " + files + "/incoming/", 0), 0u) << listing(seen);
        EXPECT_EQ(seen[1], "dir_sync " + files + "/incoming") << listing(seen);
        EXPECT_EQ(seen[2], "sync " + data + "/log") << listing(seen);
    }
    task_set_stop();
    loop.join();
    EXPECT_EQ(srv_stop(listener), 0) << err_format_pending();
    daemon_set_tick_ms(0);
    err_clear();
}

}  // namespace

#endif
