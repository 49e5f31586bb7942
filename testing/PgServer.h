// A throw-away PostgreSQL server for tests: no system service, no TCP.
//
// The server lives in a folder of its own made with mkdtemp in the system's
// temporary folder (a socket path holds at most 107 bytes): the data folder,
// the socket and the log. initdb and postgres refuse to run as root, so a
// test running as root (as CI does) hands the folder to the "postgres" user
// and runs them through runuser. Clients reach it with PGHOST=<folder>. The
// server is small (16 MB of shared buffers, 20 connections) and does not sync.
// A server left running by a test program that was killed is stopped, and
// its folder removed, when the next one starts.
//
// One server per test program (PgServer::Shared(), started on first use and
// stopped when the program ends), a fresh database per test:
//   auto& pg = testing_support::PgServer::Shared();
//   if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
//   std::string db = pg.CreateDatabase();
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Loopback.h"
#include "TempDir.h"

namespace testing_support {

class PgServer {
public:
    struct Options {
        // When set, local logins need this password of the "postgres" user
        // (scram-sha-256); otherwise every local login is trusted.
        std::optional<std::string> password;
        std::chrono::milliseconds timeout = std::chrono::seconds(120);
    };

    explicit PgServer(Options options);
    PgServer() : PgServer(Options{}) {}
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // The server of the test program (trusting local logins).
    static PgServer& Shared();

    bool Available() const noexcept { return running_; }
    // Why the server is not there ("PostgreSQL server binaries not found
    // (install postgresql)", or what failed).
    const std::string& SkipReason() const noexcept { return reason_; }

    // The folder of the socket (PGHOST) and the superuser's name.
    const std::string& Host() const noexcept { return folder_; }
    std::string User() const { return "postgres"; }
    // The environment a client needs: PGHOST, PGPORT, PGUSER, and no
    // PGPASSWORD, PGDATABASE, PGSERVICE or PGSSLMODE of the caller.
    EnvChanges ClientEnv() const;

    // A new, empty database; its name.
    std::string CreateDatabase();
    // Runs SQL through psql (-X, ON_ERROR_STOP) on a database; unaligned,
    // tuples-only output with "|" between fields.
    RunResult Psql(const std::string& database, const std::string& sql, const std::vector<std::string>& extra = {}) const;
    // Runs psql with a script file.
    RunResult PsqlFile(const std::string& database, const std::string& file, const std::vector<std::string>& extra = {}) const;

    // The folder of the server's binaries (initdb, pg_ctl, postgres, psql),
    // or "" when there is none.
    static std::string FindBinaries();

private:
    bool Run(const std::vector<std::string>& argv, bool as_server_user, std::string& output);
    void Stop();
    void ReapStale(const std::string& base);

    Options options_;
    std::string bindir_;
    std::string folder_;
    std::string reason_;
    bool running_ = false;
    bool as_root_ = false;
    pid_t owner_ = 0;
    int databases_ = 0;
};

}  // namespace testing_support
