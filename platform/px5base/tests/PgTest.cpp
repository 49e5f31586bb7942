// What belongs to the PostgreSQL engine alone: logins.
#include <gtest/gtest.h>

#include "KVXDbConnection.h"
#include "PgServer.h"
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
        }
    }
}

}  // namespace
