// The configuration model over a SQLite installation made by sqlite3 from
// schema.sql: what it writes, what it refuses, and when it commits.
#include <gtest/gtest.h>

#include <string>

#include "DbFixture.h"
#include "KVXCfgServices.h"
#include "QDMSession.h"
#include "QdmFail.h"
#include "TempDir.h"

namespace {

using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::Tool;

// Owns one reference to an interface pointer and releases it on destruction. Copying is disabled
// because two holders of the same pointer would release it twice.
template <typename T>
struct Held {
    T* p = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p) p->Release();
    }
    // For handing to a method that returns a new reference. Whatever was held is released and the
    // pointer nulled first, so one holder can serve several calls, and after a call that stores
    // nothing p is null rather than stale.
    T** out() {
        if (p) p->Release();
        p = nullptr;
        return &p;
    }
    T* operator->() const { return p; }
};

SEQUENCE_octet Seq(const std::string& text) {
    SEQUENCE_octet s;
    EXPECT_EQ(KVXCfgServices::UnicodePSToSequence(text, s), S_OK);
    return s;
}

class CfgModelTest : public ::testing::Test {
protected:
    // Builds a fresh database from schema.sql before any session exists, because opening an
    // installation checks for the schema file. A session left by an earlier test is closed and the
    // failure counts are dropped, so each test starts from the same state.
    void SetUp() override {
        const RunResult r =
            run_program(Tool("sqlite3"), {"-bail", dir_.file("QDM.sqlite"), ".read " + std::string(QDM_SCHEMA_SQL)});
        ASSERT_EQ(r.status, 0) << r.err;
        QDMSession::CloseSession();
        qdm::qdm_fail_reset();
        QDMSession* session = QDMSession::OpenSession();
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(session->GetQDMObjectFactory(factory_.out()), S_OK);
        // manager_ is a borrowed view of the object factory_ owns: it is never released itself and
        // must not be used after factory_ lets go.
        manager_ = dynamic_cast<KVXICfgManager*>(factory_.p);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override { QDMSession::CloseSession(); }

    // Rows through sqlite3, "|" between fields.
    std::string Rows(const std::string& sql) {
        // This is a separate process with its own connection, so it sees only what the model has
        // committed. Tests therefore commit, or close the session, before calling it.
        const RunResult r = run_program(Tool("sqlite3"), {"-bail", dir_.file("QDM.sqlite"), sql});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // dir_ must stay declared before database_, whose initializer uses its path. Members are
    // destroyed in reverse order, so the environment is put back before the folder object goes.
    TempDir dir_;
    ScopedEnv database_{"QDM_DATABASE", ("sqlite:" + dir_.str()).c_str()};
    // With no QDM_SCHEMA the schema falls back to `QDM`, which matches the QDM.sqlite file that
    // SetUp creates.
    ScopedEnv schema_{"QDM_SCHEMA", nullptr};
    ScopedEnv fail_{"QDM_FAIL", nullptr};
    Held<KVXIQdmFactoryManager> factory_;
    KVXICfgManager* manager_ = nullptr;
};

TEST_F(CfgModelTest, ValuesAreBoundAndLookupsCompareExactly) {
    // Contains both kinds of quote, a semicolon and a comment mark, so it would break any
    // statement that pasted it in as text. The test expects it back unchanged.
    const std::string id = "it's \"quoted\"; DROP TABLE CFG_CATEGORY; --";
    {
        Held<KVXICfgSpecCategory> category;
        ASSERT_EQ(manager_->CreateSpecCategory(id, "d'escription", category.out()), S_OK);
        ASSERT_EQ(manager_->CreateSpecCategory("ABC", "", category.out()), S_OK);
    }
    ASSERT_EQ(manager_->Commit(), S_OK);
    EXPECT_EQ(Rows("SELECT OID, ID, DESCRIPTION, EXCLUSIVE FROM CFG_CATEGORY ORDER BY OID;"),
              "1|" + id + "|d'escription|N\n2|ABC||N\n");

    // Apart from the two exact identifiers, each probe would match under a looser comparison:
    // ignoring case, taking `%` as a wildcard, ignoring a trailing blank, or reading the quotes as
    // SQL. All four must find nothing, yet still return S_OK with an empty list.
    for (const auto& [probe, found] : std::vector<std::pair<std::string, int>>{
             {id, 1}, {"abc", 0}, {"AB%", 0}, {"ABC ", 0}, {"ABC", 1}, {"' OR '1'='1", 0}}) {
        KVXListValKVXICfgSpecCategory list;
        EXPECT_EQ(manager_->GetSpecCategories("ID", CORBAAny(KVXUnicodeString(probe)), 0, list), S_OK);
        EXPECT_EQ(list.Size(), found) << probe;
        KVXReleaseAll(list);
    }
    KVXListValKVXICfgSpecCategory list;
    // A value that is not text, or a property other than those supported, is an error and not just
    // an empty result.
    EXPECT_LT(manager_->GetSpecCategories("ID", CORBAAny(std::int32_t{1}), 0, list), 0);
    EXPECT_LT(manager_->GetSpecCategories("NAME", CORBAAny("ABC"), 0, list), 0);
}

TEST_F(CfgModelTest, DuplicatesAreRefusedAndDesignsKeptOnce) {
    Held<KVXICfgSpecCategory> a, again, b;
    ASSERT_EQ(manager_->CreateSpecCategory("A", "", a.out()), S_OK);
    // The identifier alone decides: a different description does not make a second `A` acceptable,
    // and the output pointer stays null.
    EXPECT_EQ(manager_->CreateSpecCategory("A", "other", again.out()), QDM_E_EXISTS);
    EXPECT_EQ(again.p, nullptr);
    ASSERT_EQ(manager_->CreateSpecCategory("B", "", b.out()), S_OK);
    Held<KVXICfgSimpleSpecification> s1, s2, s3;
    ASSERT_EQ(a->CreateSimpleSpecification("S", s1.out()), S_OK);
    EXPECT_EQ(a->CreateSimpleSpecification("S", s2.out()), QDM_E_EXISTS);
    // Specification identifiers are unique within their category, so `S` may exist under both A
    // and B.
    EXPECT_EQ(b->CreateSimpleSpecification("S", s3.out()), S_OK);
    EXPECT_EQ(a->AddConfigurable(Seq("é"), 0), S_OK);
    // Unlike a duplicate create, handing over the same design again succeeds but adds no row; the
    // query below finds one CATEGORY row for it.
    EXPECT_EQ(a->AddConfigurable(Seq("é"), 0), S_OK);
    EXPECT_EQ(s1->AddConfigurable(Seq("é"), 0), S_OK);
    Held<KVXICfgConfiguredObject> o1, o2, o3;
    EXPECT_EQ(manager_->CreateConfiguredObject(Seq("D"), "n", o1.out()), S_OK);
    EXPECT_EQ(manager_->CreateConfiguredObject(Seq("D"), "n", o2.out()), QDM_E_EXISTS);
    // The same name under another design is accepted, so the name alone is not the key.
    EXPECT_EQ(manager_->CreateConfiguredObject(Seq("E"), "n", o3.out()), S_OK);
    ASSERT_EQ(manager_->Commit(), S_OK);
    // Designs are stored as the hexadecimal of their bytes: `é` is C3 A9 in UTF-8, and `D` and `E`
    // below are 44 and 45.
    EXPECT_EQ(Rows("SELECT * FROM CFG_DESIGNUSE ORDER BY TARGETKIND;"), "CATEGORY|1|C3A9\nSPECIFICATION|1|C3A9\n");
    EXPECT_EQ(Rows("SELECT OID, CATEGORY, ID FROM CFG_SPECIFICATION;"), "1|1|S\n2|2|S\n");
    EXPECT_EQ(Rows("SELECT * FROM CFG_OBJECT ORDER BY OID;"), "1|44|n\n2|45|n\n");
}

// A condition text names modifications of its own object, in text order;
// the object's identifier finds its design and the specifications handed it.
TEST_F(CfgModelTest, ConditionTextsAndTheDesignsSpecifications) {
    Held<KVXICfgSpecCategory> category;
    ASSERT_EQ(manager_->CreateSpecCategory("C", "", category.out()), S_OK);
    Held<KVXICfgSimpleSpecification> s1, s2, s3;
    ASSERT_EQ(category->CreateSimpleSpecification("S1", s1.out()), S_OK);
    ASSERT_EQ(category->CreateSimpleSpecification("S2", s2.out()), S_OK);
    ASSERT_EQ(category->CreateSimpleSpecification("S3", s3.out()), S_OK);
    // S3 receives the design before S1, and S2 receives a different one, so the rows expected at
    // the end show both the filtering and the order in which specifications are listed.
    ASSERT_EQ(s3->AddConfigurable(Seq("D"), 0), S_OK);
    ASSERT_EQ(s1->AddConfigurable(Seq("D"), 0), S_OK);
    ASSERT_EQ(s2->AddConfigurable(Seq("other"), 0), S_OK);

    Held<KVXICfgConfiguredObject> object, other;
    ASSERT_EQ(manager_->CreateConfiguredObject(Seq("D"), "o", object.out()), S_OK);
    // Shares the design of the first object but not its name, which is enough for it to be a
    // distinct object.
    ASSERT_EQ(manager_->CreateConfiguredObject(Seq("D"), "p", other.out()), S_OK);
    for (const char* name : {"X", "Y"}) {
        Held<KVXICfgModification> m;
        ASSERT_EQ(object->CreateEffectivityModification(name, m.out()), S_OK);
    }
    Held<KVXICfgModification> foreign;
    ASSERT_EQ(other->CreateEffectivityModification("Z", foreign.out()), S_OK);

    KVXListValKVXICfgModification modifications;
    // Words are split at blanks and tabs. `Z` belongs to the other object and `nothing` to none,
    // so both are passed over without an error, leaving Y and then X.
    ASSERT_EQ(object->ResolveCondition("  Y\tZ nothing X ", modifications), S_OK);
    Held<KVXICfgORExpression> expression;
    ASSERT_EQ(manager_->CreateORExpression(expression.out()), S_OK);
    // The list holds the references; m is only borrowed here, so it must not be released in the
    // loop or used after KVXReleaseAll.
    for (KVXICfgModification* m : modifications) {
        Held<KVXICfgCondition> c;
        ASSERT_EQ(manager_->CreateModificationCondition(m, c.out()), S_OK);
        ASSERT_EQ(expression->AddCondition(c.p), S_OK);
    }
    EXPECT_EQ(modifications.Size(), 2);
    KVXReleaseAll(modifications);

    SEQUENCE_octet id;
    ASSERT_EQ(object->GetIdentifier(id), S_OK);
    EXPECT_EQ(id, Seq("D"));
    Held<KVXICfgConfigurable> design;
    ASSERT_EQ(manager_->GetObjectFromId(id, design.out()), S_OK);
    KVXListValKVXICfgSimpleSpecification specifications;
    ASSERT_EQ(design->ListSimpleSpecifications(specifications), S_OK);
    for (KVXICfgSimpleSpecification* s : specifications) {
        Held<KVXICfgCondition> c;
        ASSERT_EQ(manager_->CreateSpecificationCondition(s, c.out()), S_OK);
        ASSERT_EQ(expression->AddCondition(c.p), S_OK);
    }
    KVXReleaseAll(specifications);
    Held<KVXICfgCondition> date, range;
    // 951782400 seconds is 11016 whole days after 1970-01-01, which is 2000-02-29 in UTC, a leap
    // day. The default KVXTime stands for an absent end and is stored as all zeros.
    ASSERT_EQ(manager_->CreateDateCondition(KVXTime(std::int64_t{951782400}), KVXTime(), date.out()), S_OK);
    ASSERT_EQ(expression->AddCondition(date.p), S_OK);
    // Negative bounds must survive as written, sign and order included.
    ASSERT_EQ(manager_->CreateRangeCondition(-5, -1, range.out()), S_OK);
    ASSERT_EQ(expression->AddCondition(range.p), S_OK);
    ASSERT_EQ(manager_->Commit(), S_OK);
    // The third field numbers the conditions 1 to 6 in the order they were added. The last field
    // refers to the target: modifications 2 then 1 (Y before X, as in the text), then
    // specifications 1 and 3, S2 being left out.
    EXPECT_EQ(Rows("SELECT * FROM CFG_CONDITION ORDER BY OID;"),
              "1|1|1|MODIFICATION|||2\n2|1|2|MODIFICATION|||1\n3|1|3|SPECIFICATION|||1\n4|1|4|SPECIFICATION|||3\n"
              "5|1|5|DATE|2000-02-29 00:00:00|0000-00-00 00:00:00|\n6|1|6|RANGE|-5|-1|\n");
}

TEST_F(CfgModelTest, WorkStaysUncommittedUntilCommit) {
    {
        Held<KVXICfgSpecCategory> category;
        ASSERT_EQ(manager_->CreateSpecCategory("KEPT", "", category.out()), S_OK);
    }
    ASSERT_EQ(manager_->Commit(), S_OK);
    // Held across the close on purpose: it is used again below, when its connection is gone.
    Held<KVXICfgSpecCategory> lost;
    ASSERT_EQ(manager_->CreateSpecCategory("LOST", "", lost.out()), S_OK);
    QDMSession::CloseSession();
    // Objects outliving their session fail instead of reaching a closed connection.
    EXPECT_LT(lost->SetExclusive(), 0);
    EXPECT_LT(manager_->Commit(), 0);
    EXPECT_EQ(Rows("SELECT ID FROM CFG_CATEGORY;"), "KEPT\n");
}

TEST_F(CfgModelTest, NoSessionWithoutAnInstallation) {
    // The fixture's session has to go first, so that OpenSession must open an installation under
    // the changed environment.
    QDMSession::CloseSession();
    {
        ScopedEnv unset("QDM_DATABASE", nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(QDMSession::OpenSession(), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("QDM_DATABASE"), std::string::npos);
    }
    {
        // The folder still exists but holds no ABSENT.sqlite, so the schema check fails rather
        // than the database lookup.
        ScopedEnv other("QDM_SCHEMA", "ABSENT");
        testing::internal::CaptureStderr();
        EXPECT_EQ(QDMSession::OpenSession(), nullptr);
        // Ends the capture, since only one may be active at a time; the text itself is not
        // checked.
        testing::internal::GetCapturedStderr();
    }
    // Both overrides have ended with their blocks, so the fixture's settings apply again and
    // opening succeeds.
    EXPECT_NE(QDMSession::OpenSession(), nullptr);
}

TEST_F(CfgModelTest, TheFailureHookCountsCallsPerName) {
    // The blank after the comma is trimmed. The first entry fails only the second
    // CreateSpecCategory; the second has no count, so every CreateORExpression fails.
    ScopedEnv fail("QDM_FAIL", "KVXICfgManager.CreateSpecCategory:2, KVXICfgManager.CreateORExpression");
    Held<KVXICfgSpecCategory> a, b, c;
    EXPECT_EQ(manager_->CreateSpecCategory("1", "", a.out()), S_OK);
    EXPECT_EQ(manager_->CreateSpecCategory("2", "", b.out()), E_FAIL);
    EXPECT_EQ(manager_->CreateSpecCategory("3", "", c.out()), S_OK);
    Held<KVXICfgORExpression> e;
    EXPECT_EQ(manager_->CreateORExpression(e.out()), E_FAIL);
    EXPECT_EQ(manager_->Commit(), S_OK);
    // The call made to fail left no row behind, and the later one was not affected by it.
    EXPECT_EQ(Rows("SELECT ID FROM CFG_CATEGORY ORDER BY OID;"), "1\n3\n");
}

}  // namespace
