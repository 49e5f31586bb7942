// The installation opener, the failure hook and the trace channels.
#include <gtest/gtest.h>

#include "KVXQdmTrace.h"
#include "QdmFail.h"
#include "QdmFixture.h"
#include "QdmInstallation.h"

using namespace testing_support;

namespace {

// Adds nothing to the fixture; the separate name gives these tests their own suite and
// instantiation.
class QdmOpen : public QdmInstallationTest {};

TEST_P(QdmOpen, OpensTheSchemaAndNamesItsTablesQuoted) {
    UseInProcess();
    Fill("INSERT INTO ADM_HOST (SEQ, OID, NAME) VALUES (1, '00112233445566778899AABBCCDDEEFF', 'h1')");
    std::string error;
    auto inst = qdm::open_installation(error);
    ASSERT_TRUE(inst) << error;
    EXPECT_EQ(inst->schema, "QDM");
    // Only the schema is quoted. The table name goes into the statement bare, which is why Table
    // has to refuse anything that is not a plain name, as checked at the end of this test.
    EXPECT_EQ(inst->Table("ADM_HOST"), "\"QDM\".ADM_HOST");
    const auto rows = qdm::query(*inst, "SELECT NAME FROM " + inst->Table("ADM_HOST") + " WHERE OID = ?",
                                 {KVXDbValue::Text("00112233445566778899AABBCCDDEEFF")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsText(), "h1");
    // A value that looks like SQL stays a value.
    EXPECT_TRUE(qdm::query(*inst, "SELECT NAME FROM " + inst->Table("ADM_HOST") + " WHERE NAME = ?",
                           {KVXDbValue::Text("x' OR '1'='1")})
                    .empty());
    EXPECT_THROW(inst->Table("ADM_HOST; DROP TABLE ADM_HOST"), KVXDbInternalError);
}

TEST_P(QdmOpen, ASchemaThatIsNotThereIsNoInstallation) {
    UseInProcess();
    // The fixture's database is there but has no schema of this name, and the message must say
    // which one was looked for.
    ScopedEnv schema("QDM_SCHEMA", "OTHER");
    std::string error;
    EXPECT_FALSE(qdm::open_installation(error));
    EXPECT_NE(error.find("OTHER"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Engines, QdmOpen, ::testing::Values(Eng::Sqlite, Eng::Pg), EngName);

// Takes away one thing at a time: the setting, then the folder, then the schema file. Each message
// must name what was missing.
TEST(QdmOpenErrors, UnsetOrMissingDatabaseIsAnError) {
    TempDir dir;
    {
        ScopedEnv db("QDM_DATABASE", nullptr);
        std::string error;
        EXPECT_FALSE(qdm::open_installation(error));
        EXPECT_NE(error.find("QDM_DATABASE"), std::string::npos);
    }
    {
        ScopedEnv db("QDM_DATABASE", ("sqlite:" + dir.file("nowhere")).c_str());
        std::string error;
        EXPECT_FALSE(qdm::open_installation(error));
        EXPECT_NE(error.find("nowhere"), std::string::npos) << error;
    }
    {
        // The folder is there, the schema file is not.
        ScopedEnv db("QDM_DATABASE", dir.str().c_str());
        // With no schema set, the file looked for is QDM.sqlite, so QDM is the default. The folder
        // is given here without the "sqlite:" prefix, which is accepted too.
        ScopedEnv schema("QDM_SCHEMA", nullptr);
        std::string error;
        EXPECT_FALSE(qdm::open_installation(error));
        EXPECT_NE(error.find("QDM.sqlite"), std::string::npos) << error;
    }
    // A quote inside the name is doubled and the whole is put in quotes.
    EXPECT_EQ(qdm::QuotedIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST(QdmFail, ListsNamesAndNthCalls) {
    struct Case {
        const char* setting;
        const char* op;
        std::vector<bool> calls;  // the answers of successive calls
    };
    // "A:1, B ,A:3" lists A twice, so its calls 1 and 3 fail and call 2 passes. A number that is
    // zero, missing or no number matches neither call tried, and "QDMIAdmin" does not match
    // "QDMIAdmin.End", as names are compared whole.
    const Case cases[] = {
        {"", "QDMIAdmin.End", {false, false}},
        {"QDMIAdmin.End", "QDMIAdmin.End", {true, true, true}},
        {"QDMIAdmin.End", "QDMIAdmin.Init", {false}},
        {"QDMIHost.GetName:2", "QDMIHost.GetName", {false, true, false}},
        {"A:1, B ,A:3", "A", {true, false, true, false}},
        {"A:1,B", "B", {true, true}},
        {"A:0,A:x,A:", "A", {false, false}},
        {"QDMIAdmin", "QDMIAdmin.End", {false}},
    };
    for (const Case& c : cases) {
        // Two cases in a row may use the same name, so each starts from zero calls.
        qdm::qdm_fail_reset();
        ScopedEnv fail("QDM_FAIL", c.setting);
        for (std::size_t i = 0; i < c.calls.size(); ++i)
            EXPECT_EQ(qdm::qdm_fail(c.op), c.calls[i]) << c.setting << " " << c.op << " call " << i + 1;
    }
    {
        // Counts are per name, and start again when the setting changes.
        qdm::qdm_fail_reset();
        ScopedEnv fail("QDM_FAIL", "A:2");
        // This call must not move A's count: A still fails on its own second call, the third call
        // overall.
        EXPECT_FALSE(qdm::qdm_fail("B"));
        EXPECT_FALSE(qdm::qdm_fail("A"));
        EXPECT_TRUE(qdm::qdm_fail("A"));
    }
    {
        // There is no reset before this one. A has already been called twice, so "A:1" can only
        // match if the new setting restarted the count.
        ScopedEnv fail("QDM_FAIL", "A:1");
        EXPECT_TRUE(qdm::qdm_fail("A"));
    }
    qdm::qdm_fail_reset();
}

TEST(QdmTrace, WritesOnlyWhenListedWithStepsAndResults) {
    KVXQdmTrace one("ONE", "ONE", "STDOUT", 1024, 0);
    KVXQdmTrace two("TWO", "TWO", "STDOUT", 16, 0);
    // Its destination is a file name, not STDOUT. It is listed below and must stay inactive all
    // the same.
    KVXQdmTrace file("FILE", "FILE", "trace.txt", 1024, 0);
    EXPECT_EQ(one.GetTitle(), "ONE");
    EXPECT_EQ(one.GetSize(), 1024);
    {
        ScopedEnv t("KVX_QDM_TRACE", nullptr);
        ::testing::internal::CaptureStdout();
        one << "nothing" << KVXQdmTrace::endl;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    // ZERO names none of the traces here and must not disturb the names after it.
    ScopedEnv t("KVX_QDM_TRACE", "ZERO,ONE,FILE");
    EXPECT_TRUE(one.IsActive());
    EXPECT_FALSE(two.IsActive());
    EXPECT_FALSE(file.IsActive());
    ::testing::internal::CaptureStdout();
    {
        // A step writes its "> Outer" line when it is made, and lines written through it are
        // indented below that and carry its name. Its end writes nothing, but takes the
        // indentation back.
        KVXQdmTraceStep outer(one, "Outer");
        outer << "count :[" << 3 << "]" << KVXQdmTrace::endl;
        {
            KVXQdmTraceStep inner(one, "Inner");
            inner << KVXQdmTrace::returns << 0 << KVXQdmTrace::endl;
        }
        two << "not listed" << KVXQdmTrace::endl;
        // Written after Inner has ended, so it must be back at Outer's depth.
        outer << KVXQdmTrace::returns << 1 << KVXQdmTrace::endl;
    }
    // Written with no step open: neither indentation nor a step name.
    one << "plain" << KVXQdmTrace::endl;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "> Outer\n"
              "  Outer : count :[3]\n"
              "  > Inner\n"
              "    Inner : returns 0\n"
              "  Outer : returns 1\n"
              "plain\n");
    {
        // A line longer than the buffer comes out whole, in pieces.
        ScopedEnv t2("KVX_QDM_TRACE", "TWO");
        ::testing::internal::CaptureStdout();
        // Forty characters go through a buffer of 16, and no line break may appear between the
        // pieces.
        two << std::string(40, 'x') << KVXQdmTrace::endl;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(40, 'x') + "\n");
    }
}

}  // namespace
