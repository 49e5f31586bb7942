// What belongs to the PostgreSQL engine alone: logins, and the test server's
// own life (started and stopped as root and as a plain user).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "KVXDbConnection.h"
#include "PgServer.h"
#include "Loopback.h"
#include "TempDir.h"

namespace {

TEST(Postgres, ARefusedLoginIsAnEngineErrorAndThePasswordStaysOutOfIt) {
    testing_support::PgServer::Options options;
    options.password = "S3cret-pw";
    testing_support::PgServer pg(options);
    if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
    std::vector<std::unique_ptr<testing_support::ScopedEnv>> env;
    for (const auto& [name, value] : pg.ClientEnv())
        env.push_back(std::make_unique<testing_support::ScopedEnv>(name, value ? value->c_str() : nullptr));
    testing_support::ScopedEnv no_pass_file("PGPASSFILE", "/nonexistent");

    testing_support::ScopedEnv trace("KVX_DB_TRACE", "1");
    ::testing::internal::CaptureStderr();
    KVXDbDatabase db(KVXDbDatabase::Oracle);
    {
        KVXDbConnection good(db, "pg:postgres", "postgres", "S3cret-pw");
        EXPECT_EQ(good.Open(), 1);
    }
    for (const char* password : {"wrong-pw", ""}) {
        KVXDbConnection bad(db, "pg:postgres", "postgres", password);
        try {
            bad.Open();
            ADD_FAILURE() << "login accepted with " << password;
        } catch (const KVXDbInternalError& e) {
            EXPECT_FALSE(std::string(e.GetMessageText()).empty());
            EXPECT_EQ(std::string(e.GetMessageText()).find("wrong-pw"), std::string::npos);
            EXPECT_EQ(std::string(e.GetMessageText()).find("S3cret-pw"), std::string::npos);
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("wrong-pw"), std::string::npos) << err;
    EXPECT_EQ(err.find("S3cret-pw"), std::string::npos) << err;
}

// The server's postmaster pid, from the pid file of its data folder.
pid_t postmaster(const std::string& folder) {
    std::ifstream in(folder + "/data/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

bool gone(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Run only by the test below, as a plain user: starts a server, reports its
// folder and pid into KVX_PG_REPORT, and stops it.
TEST(Postgres, DISABLED_PlainUserServerChild) {
    const char* report = std::getenv("KVX_PG_REPORT");
    ASSERT_NE(report, nullptr);
    testing_support::PgServer pg;
    ASSERT_TRUE(pg.Available()) << pg.SkipReason();
    ASSERT_EQ(pg.Psql("postgres", "SELECT 1").status, 0);
    std::ofstream(report) << pg.Host() << "\n" << postmaster(pg.Host()) << "\n";
}

TEST(Postgres, ServerStartsAndStopsLeavingNothingBehind) {
    std::string folder;
    pid_t pid = 0;
    {
        testing_support::PgServer pg;
        if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
        folder = pg.Host();
        pid = postmaster(folder);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(pg.Psql("postgres", "SELECT 1").out, "1\n");
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(gone(pid));

    // The same as a plain user, with a temporary folder of that user's own.
    const passwd* nobody = ::getpwnam("nobody");
    const std::string runuser = std::filesystem::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser" : "/sbin/runuser";
    if (::geteuid() != 0 || !nobody || !std::filesystem::exists(runuser))
        GTEST_SKIP() << "needs root, a \"nobody\" user and runuser to start a server as a plain user";
    testing_support::TempDir tmp;
    ASSERT_EQ(::chown(tmp.str().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string report = tmp.file("report");
    // The plain user runs a copy of this program: the build may sit in a
    // folder that only its owner can enter.
    const auto self = testing_support::copy_for_other_users(std::filesystem::read_symlink("/proc/self/exe").string());
    const auto r = testing_support::run_program(
        runuser, {"-u", "nobody", "--", "/usr/bin/env", "TMPDIR=" + tmp.str(), "KVX_PG_REPORT=" + report,
                  "LD_LIBRARY_PATH=" + self.folder, self.path, "--gtest_filter=Postgres.DISABLED_PlainUserServerChild",
                  "--gtest_also_run_disabled_tests"},
        {}, std::chrono::seconds(180), "/");
    // A copy the user still cannot run (a temporary folder mounted noexec):
    // the refusal comes from env, on either output.
    if (r.status == 126 && (r.out + r.err).find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "the plain user cannot run a copy of this test program in " << self.folder << ": " << r.out
                     << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(report);
    long child_pid = 0;
    ASSERT_TRUE(std::getline(in, folder) && (in >> child_pid)) << r.out << r.err;
    EXPECT_EQ(folder.rfind(tmp.str() + "/kvxpg.", 0), 0u) << folder;
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(gone(static_cast<pid_t>(child_pid)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);  // the report alone
}

}  // namespace
