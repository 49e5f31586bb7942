// An installation of the product-data-management model on each engine, for
// the tests of platform/qdm and its users: a SQLite folder with the schema
// file QDM.sqlite, or a fresh database with schema "QDM" on the test
// program's PostgreSQL server, both made from platform/qdm/schema.sql
// through the engine's own client (sqlite3, psql), and filled the same way.
// Header only; the test program defines QDM_SCHEMA_SQL (the path of
// schema.sql) and links px5base.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DbFixture.h"

#ifndef QDM_SCHEMA_SQL
#error "QDM_SCHEMA_SQL must name platform/qdm/schema.sql"
#endif

namespace testing_support {

class QdmInstallationTest : public ::testing::TestWithParam<Eng> {
protected:
    // A test's schema file need not survive a crash.
    static constexpr const char* kFast = "PRAGMA synchronous=OFF";

    void SetUp() override {
        if (GetParam() == Eng::Sqlite) {
            alias_ = "sqlite:" + dir_.str();
            const auto r = run_program(Tool("sqlite3"), {"-bail", "-cmd", kFast, dir_.file("QDM.sqlite"), std::string(".read ") + QDM_SCHEMA_SQL});
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            auto& pg = PgServer::Shared();
            if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
            db_ = pg.CreateDatabase();
            ASSERT_FALSE(db_.empty());
            auto r = pg.Psql(db_, "CREATE SCHEMA \"QDM\"");
            ASSERT_EQ(r.status, 0) << r.err;
            r = pg.PsqlFile(db_, QDM_SCHEMA_SQL, {"-v", "ON_ERROR_STOP=1", "-c", "SET search_path TO \"QDM\""});
            ASSERT_EQ(r.status, 0) << r.err;
            client_env_ = pg.ClientEnv();
            alias_ = "pg:" + db_;
        }
    }

    bool sqlite() const { return GetParam() == Eng::Sqlite; }

    // An empty installation again (a new schema file, or a new database).
    void Recreate() {
        env_.clear();
        client_env_.clear();
        if (sqlite()) std::filesystem::remove(dir_.file("QDM.sqlite"));
        QdmInstallationTest::SetUp();
    }

    // Runs SQL on the installation's schema through the engine's own client
    // (names unqualified); "|" between fields, one row a line.
    RunResult Sql(const std::string& sql) {
        if (sqlite()) return run_program(Tool("sqlite3"), {"-bail", "-cmd", kFast, dir_.file("QDM.sqlite"), sql});
        return PgServer::Shared().Psql(db_, "SET search_path TO \"QDM\"; " + sql);
    }
    // Runs SQL that must succeed.
    void Fill(const std::string& sql) {
        const auto r = Sql(sql);
        ASSERT_EQ(r.status, 0) << r.err << "\n" << sql;
    }
    // Runs a script file through the engine's client, on the schema.
    RunResult SqlFile(const std::string& file) {
        if (sqlite()) return run_program(Tool("sqlite3"), {"-bail", "-cmd", kFast, dir_.file("QDM.sqlite"), ".read " + file});
        return PgServer::Shared().PsqlFile(db_, file, {"-v", "ON_ERROR_STOP=1", "-c", "SET search_path TO \"QDM\""});
    }

    // The environment of a program that opens the installation.
    EnvChanges Env() const {
        EnvChanges env = client_env_;
        env.emplace_back("QDM_DATABASE", alias_);
        env.emplace_back("QDM_SCHEMA", std::nullopt);
        env.emplace_back("QDM_USER", std::nullopt);
        env.emplace_back("QDM_FAIL", std::nullopt);
        env.emplace_back("KVX_QDM_TRACE", std::nullopt);
        return env;
    }
    // The same environment for this process, for the life of the test.
    void UseInProcess() {
        for (const auto& [name, value] : Env())
            env_.push_back(std::make_unique<ScopedEnv>(name, value ? value->c_str() : nullptr));
    }

    TempDir dir_;
    std::string db_;
    std::string alias_;
    EnvChanges client_env_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace testing_support
