// A database on each engine for the tests of the database layer and its
// users: a SQLite folder with the schema file O.sqlite, or a fresh database
// with schema "O" on the test program's PostgreSQL server; and the engine's
// own client (sqlite3, psql) as the outside reference. Header only: for test
// programs that link px5base.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KVXDbConnection.h"
#include "KVXDbCursor.h"
#include "Loopback.h"
#include "Process.h"
#include "PgServer.h"
#include "TempDir.h"

namespace testing_support {

enum class Eng { Sqlite, Pg };

// The path of a program on PATH (the runners take a path).
inline std::string Tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    return base::find_program(name, path ? path : "/usr/bin:/bin");
}

inline std::string EngName(const ::testing::TestParamInfo<Eng>& info) {
    return info.param == Eng::Sqlite ? "Sqlite" : "Postgres";
}

// Output of a client with the trailing line end removed.
inline std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class DbEngineTest : public ::testing::TestWithParam<Eng> {
protected:
    void SetUp() override {
        if (GetParam() == Eng::Sqlite) {
            alias_ = "sqlite:" + dir_.str();
            const auto r = run_program(Tool("sqlite3"), {dir_.file("O.sqlite"), "CREATE TABLE z(a); DROP TABLE z;"});
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            auto& pg = PgServer::Shared();
            if (!pg.Available()) GTEST_SKIP() << pg.SkipReason();
            db_ = pg.CreateDatabase();
            ASSERT_FALSE(db_.empty());
            const auto r = pg.Psql(db_, "CREATE SCHEMA \"O\"");
            ASSERT_EQ(r.status, 0) << r.err;
            for (const auto& [name, value] : pg.ClientEnv())
                env_.push_back(std::make_unique<ScopedEnv>(name, value ? value->c_str() : nullptr));
            alias_ = "pg:" + db_;
        }
    }

    bool sqlite() const { return GetParam() == Eng::Sqlite; }

    // An open connection (vendor Oracle).
    std::unique_ptr<KVXDbConnection> Connect(const std::string& user = "", const std::string& password = "") {
        auto c = std::make_unique<KVXDbConnection>(database_, alias_, user, password);
        EXPECT_EQ(c->Open(), 1);
        return c;
    }

    // Runs SQL through the engine's own client: status and output ("|"
    // between fields, one row a line). On SQLite the schema files are
    // attached under their names, or, with `alone`, O.sqlite is opened by
    // itself as the main database.
    RunResult Outside(const std::string& sql, bool alone = false) {
        if (sqlite()) {
            if (alone) return run_program(Tool("sqlite3"), {"-bail", dir_.file("O.sqlite"), sql});
            return run_program(
                Tool("sqlite3"), {"-bail", ":memory:", "ATTACH '" + dir_.file("O.sqlite") + "' AS \"O\"; " + sql});
        }
        return PgServer::Shared().Psql(db_, sql);
    }
    // Whether the client refuses the statement (run in a transaction that is
    // rolled back).
    bool RefusedAsWritten(const std::string& sql) {
        const auto r = Outside("BEGIN; " + sql + "; ROLLBACK;");
        return r.status != 0;
    }

    // The rows of a query through the layer, fields joined with "|".
    std::string Query(KVXDbConnection& c, const std::string& sql, const std::vector<KVXDbValue>& params = {}) {
        KVXDbCursor cursor(c, "", "", "");
        KVXDbBuffer buffer;
        OpenQuery(cursor, buffer, 200, sql, params);
        std::string out;
        while (cursor.Fetch()) {
            if (!out.empty()) out += "\n";
            for (int i = 1; i <= cursor.GetColumnCount(); ++i) out += (i > 1 ? "|" : "") + cursor.GetValue(i).AsText();
        }
        cursor.Close();
        return out;
    }

    void Exec(KVXDbConnection& c, const std::string& sql) {
        KVXDbCursor cursor(c, "", "", "");
        cursor.SetControl(0);
        cursor.Execute(sql, 0);
    }

    TempDir dir_;
    std::string db_;
    std::string alias_;
    KVXDbDatabase database_{KVXDbDatabase::Oracle};
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace testing_support
