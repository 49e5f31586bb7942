// The administration model over the ADM_ tables, on both engines.
#include <gtest/gtest.h>

#include "QDMIAdmin.h"
#include "QdmFail.h"
#include "QdmFixture.h"
#include "SdaiSession.h"

using namespace testing_support;

namespace {

// OIDs: "0…0" + two digits.
std::string oid(int n) {
    // Pads with thirty zeros and adds n as two upper-case hexadecimal digits, 32 characters in
    // all: 21 ends in 15, 99 in 63. An n above 255 would need a third digit and make the text too
    // long for an OID.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%030d%02X", 0, n);
    return buf;
}
// The OID as an SQL text literal, ready to be spliced into the Fill scripts.
std::string q(int n) { return "'" + oid(n) + "'"; }

// Gives "?" for a null object or a failed GetOid. No oid() text equals that, so a comparison fails
// as an ordinary expectation instead of crashing on the null.
std::string hex(QDMIObject* object) {
    KVXDbBinary b;
    if (!object || FAILED(object->GetOid(b))) return "?";
    return b.GetHexaValue();
}

// Gives each test filled ADM_ tables and an initialised root. Tests that need other rows go
// through Change, as the root has to be let go while the tables are written.
class QdmAdmin : public QdmInstallationTest {
protected:
    void SetUp() override {
        QdmInstallationTest::SetUp();
        // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be
        // asked for here before the tables are filled.
        if (IsSkipped() || HasFatalFailure()) return;
        // Calls counted by the failure hook in an earlier test must not shift the counts of this
        // one.
        qdm::qdm_fail_reset();
        // Several rows go in against their SEQ order (project 2 before 1, package domain 61 before
        // 60), so a list in insertion order would fail the tests. Some references lead nowhere on
        // purpose: 98 and 99 have no row in any table, while NULL columns stand for no reference
        // at all. The tests expect different results for the two.
        Fill("INSERT INTO ADM_PROJECT VALUES (2, " + q(2) + ", 'second');"
             "INSERT INTO ADM_PROJECT VALUES (1, " + q(1) + ", 'first');"
             "INSERT INTO ADM_PROJECT VALUES (3, NULL, 'empty');"
             "INSERT INTO ADM_PROJECTSERVER VALUES (" + q(2) + ", 2, " + q(21) + ");"
             "INSERT INTO ADM_PROJECTSERVER VALUES (" + q(2) + ", 1, " + q(20) + ");"
             "INSERT INTO ADM_PROJECTSERVER VALUES (" + q(2) + ", 3, " + q(30) + ");"
             "INSERT INTO ADM_VAULTSERVER VALUES (1, " + q(30) + ", 'vault', 'valias');"
             "INSERT INTO ADM_DATASERVER VALUES (1, " + q(20) + ", 'ds0', 'u/p', 'PG', 'Server=x', " + q(40) + ");"
             "INSERT INTO ADM_DATASERVER VALUES (2, " + q(21) + ", 'ds1', NULL, NULL, NULL, NULL);"
             "INSERT INTO ADM_HOST VALUES (1, " + q(40) + ", 'host', 'Linux', '6');"
             "INSERT INTO ADM_HOST VALUES (2, 'not-an-oid', 'bad', NULL, NULL);"
             "INSERT INTO ADM_DOMAIN VALUES (1, " + q(50) + ", 'dom', 'N');"
             "INSERT INTO ADM_BUSINESSDOMAIN VALUES (1, " + q(51) + ", " + q(50) + ", 'bd', 'meta', 'ed', 'L', 'dm');"
             "INSERT INTO ADM_DATADOMAIN VALUES (1, " + q(60) + ", " + q(2) + ", 'RDB', 'dd', 'al', 'own', " + q(51) + ", 'drv', " + q(20) + ");"
             "INSERT INTO ADM_DATADOMAIN VALUES (2, " + q(61) + ", " + q(2) + ", 'FILE', 'ff', NULL, NULL, " + q(99) + ", NULL, NULL);"
             "INSERT INTO ADM_SUBSCRIBINGTARGET VALUES (1, " + q(70) + ", 'st', NULL, " + q(80) + ", NULL);"
             "INSERT INTO ADM_STATUS VALUES (1, " + q(71) + ", " + q(70) + ", 'CAPTURE', 'd1', " + q(20) + ");"
             "INSERT INTO ADM_STATUS VALUES (2, " + q(72) + ", " + q(70) + ", 'CAPTURE', 'd2', " + q(30) + ");"
             "INSERT INTO ADM_STATUS VALUES (3, " + q(73) + ", " + q(70) + ", 'CAPTURE', 'd3', " + q(40) + ");"
             "INSERT INTO ADM_STATUS VALUES (4, " + q(74) + ", " + q(70) + ", 'CAPTURE', 'd4', " + q(98) + ");"
             "INSERT INTO ADM_STATUS VALUES (5, " + q(75) + ", " + q(70) + ", 'CAPTURE', 'd5', NULL);"
             "INSERT INTO ADM_STATUS VALUES (6, " + q(76) + ", " + q(70) + ", 'APPLY', 'd6', NULL);"
             "INSERT INTO ADM_PACKAGEDEFINITION VALUES (1, " + q(80) + ", 'pkg');"
             "INSERT INTO ADM_PACKAGEDATADOMAIN VALUES (" + q(80) + ", 2, " + q(61) + ");"
             "INSERT INTO ADM_PACKAGEDATADOMAIN VALUES (" + q(80) + ", 1, " + q(60) + ");");
        UseInProcess();
        root_ = QdmRef<QDMIAdmin>(GetQDMIAdmin());
        ASSERT_TRUE(root_);
        ASSERT_EQ(root_->Init("", "", 0), S_OK);
    }
    // Changes the installation while no root holds it (SQLite's readers
    // lock it), then opens a new root.
    void Change(const std::string& sql) {
        // CurrentSession can be null, so it is tested before the close. The new root is made only
        // after Fill and sees the changed tables from its Init on.
        root_.reset();
        if (SdaiSession* s = SdaiSession::CurrentSession()) s->CloseSession();
        Fill(sql);
        root_ = QdmRef<QDMIAdmin>(GetQDMIAdmin());
        ASSERT_TRUE(root_);
        ASSERT_EQ(root_->Init("", "", 0), S_OK);
    }
    void TearDown() override {
        // Runs after a skipped SetUp too, when root_ is still empty. The root goes before its
        // session, in the same order as in Change.
        root_.reset();
        if (SdaiSession* s = SdaiSession::CurrentSession()) s->CloseSession();
        qdm::qdm_fail_reset();
    }
    // The root under test; Change replaces it, so objects and lists taken from the earlier root
    // should be dropped first.
    QdmRef<QDMIAdmin> root_;
};

// Walks from the root down through the lists and references. Lists count from 1, so projects[1] is
// the row with SEQ 1, although it was inserted second.
TEST_P(QdmAdmin, ListsComeInSeqOrderWithTheirObjects) {
    QdmRefList<QDMIProject> projects;
    ASSERT_EQ(root_->GetProjects(projects.out()), S_OK);
    // The row with the NULL OID still takes its place, which keeps positions in step with the
    // rows.
    ASSERT_EQ(projects.Size(), 3);
    EXPECT_EQ(projects[3], nullptr);  // NULL OID: an empty entry
    KVXUnicodeString name;
    ASSERT_EQ(projects[1]->GetName(name), S_OK);
    EXPECT_EQ(name, "first");
    QDMIProject* p = projects[2];
    EXPECT_EQ(hex(p), oid(2));

    QdmRefList<QDMIVaultServer> vaults;
    QdmRefList<QDMIDataServer> datas;
    // Both lists come from the same three ADM_PROJECTSERVER rows of project 2. OID 30 is found
    // among the vault servers, 20 and 21 among the data servers, so the split is one and two.
    ASSERT_EQ(p->GetVaultServers(vaults.out()), S_OK);
    ASSERT_EQ(p->GetDataServers(datas.out()), S_OK);
    ASSERT_EQ(vaults.Size(), 1);
    ASSERT_EQ(datas.Size(), 2);
    EXPECT_EQ(hex(datas[1]), oid(20));  // the project's own order
    EXPECT_EQ(hex(datas[2]), oid(21));
    EXPECT_TRUE(vaults[1]->IsAKindOf("QDMIVaultServer"));
    EXPECT_FALSE(vaults[1]->IsAKindOf("QDMIDataServer"));
    KVXUnicodeString text;
    ASSERT_EQ(datas[1]->GetConnectionString(text), S_OK);
    EXPECT_EQ(text, "Server=x");
    ASSERT_EQ(datas[2]->GetAuthentication(text), S_OK);
    EXPECT_EQ(text, "");  // NULL is the empty text
    QdmRef<QDMIObject> host;
    ASSERT_EQ(datas[1]->GetHost(host.out()), S_OK);
    EXPECT_EQ(hex(host.get()), oid(40));
    // The reference still holds host 40 from the call before. A NULL host must empty it and yet
    // succeed.
    ASSERT_EQ(datas[2]->GetHost(host.out()), S_OK);
    EXPECT_FALSE(host);

    QdmRefList<QDMIDataDomain> domains;
    ASSERT_EQ(p->GetDataDomains(domains.out()), S_OK);
    ASSERT_EQ(domains.Size(), 2);
    // Starts as false so that the 'RDB' domain has to set it; the true left over then makes the
    // 'FILE' domain clear it.
    bool relational = false;
    ASSERT_EQ(domains[1]->IsRelational(relational), S_OK);
    EXPECT_TRUE(relational);
    ASSERT_EQ(domains[2]->IsRelational(relational), S_OK);
    EXPECT_FALSE(relational);
    QdmRef<QDMIBusinessDomain> bd;
    ASSERT_EQ(domains[1]->GetBusinessDomain(bd.out()), S_OK);
    ASSERT_EQ(bd->GetDataModeler(text), S_OK);
    EXPECT_EQ(text, "dm");
    // Domain 2 names business domain 99, which has no row. That is a failure, and it must also
    // drop the object that bd held from domain 1.
    EXPECT_EQ(domains[2]->GetBusinessDomain(bd.out()), E_FAIL);  // not there
    EXPECT_FALSE(bd);
    QdmRef<QDMIObject> server;
    ASSERT_EQ(domains[1]->GetDataServer(server.out()), S_OK);
    EXPECT_EQ(hex(server.get()), oid(20));
    // The data server of domain 2 is NULL: success with an empty reference, unlike the missing row
    // above.
    ASSERT_EQ(domains[2]->GetDataServer(server.out()), S_OK);
    EXPECT_FALSE(server);

    QdmRefList<QDMIDomain> doms;
    ASSERT_EQ(root_->GetDomains(doms.out()), S_OK);
    ASSERT_EQ(doms.Size(), 1);
    // Starts as true, so the 'N' of the row must really be written to it.
    bool visible = true;
    ASSERT_EQ(doms[1]->IsVisible(visible), S_OK);
    EXPECT_FALSE(visible);
    QdmRefList<QDMIBusinessDomain> bds;
    ASSERT_EQ(doms[1]->GetBusinessDomains(bds.out()), S_OK);
    EXPECT_EQ(bds.Size(), 1);

    QdmRefList<QDMIPackageDefinition> pkgs;
    ASSERT_EQ(root_->GetPackageDefinitions(pkgs.out()), S_OK);
    ASSERT_EQ(pkgs.Size(), 1);
    QdmRefList<QDMIObject> whole;
    ASSERT_EQ(pkgs[1]->GetWholeDataDomains(whole.out()), S_OK);
    ASSERT_EQ(whole.Size(), 2);
    EXPECT_EQ(hex(whole[1]), oid(60));
    EXPECT_EQ(hex(whole[2]), oid(61));

    QdmRef<QDMILocalSite> local;
    ASSERT_EQ(root_->GetLocalSite(local.out()), S_OK);
    EXPECT_FALSE(local);  // no row
}

// A status row gives only the OID of its server, not the kind. The five CAPTURE rows cover a data
// server (20), a vault server (30), a host (40), an OID without a row (98) and NULL.
TEST_P(QdmAdmin, StatusServersByKind) {
    QdmRefList<QDMISubscribingTarget> targets;
    ASSERT_EQ(root_->GetSubscribingTargets(targets.out()), S_OK);
    ASSERT_EQ(targets.Size(), 1);
    QdmRef<QDMIObject> ref;
    ASSERT_EQ(targets[1]->GetPackageDefinition(ref.out()), S_OK);
    EXPECT_EQ(hex(ref.get()), oid(80));
    // The target has no media, so the package reference left from the call above must be emptied.
    ASSERT_EQ(targets[1]->GetMedia(ref.out()), S_OK);
    EXPECT_FALSE(ref);
    QdmRefList<QDMICaptureStatus> statuses;
    ASSERT_EQ(targets[1]->GetCaptureStatuses(statuses.out()), S_OK);
    ASSERT_EQ(statuses.Size(), 5);  // the APPLY row is a subscription's
    QdmRef<QDMIObject> server;
    ASSERT_EQ(statuses[1]->GetCapturedServer(server.out()), S_OK);
    EXPECT_TRUE(server->IsAKindOf("QDMIDataServer"));
    ASSERT_EQ(statuses[2]->GetCapturedServer(server.out()), S_OK);
    EXPECT_TRUE(server->IsAKindOf("QDMIVaultServer"));
    ASSERT_EQ(statuses[3]->GetCapturedServer(server.out()), S_OK);  // a host
    ASSERT_TRUE(server);
    // A host is returned as an object although it is neither kind of server.
    EXPECT_FALSE(server->IsAKindOf("QDMIVaultServer") || server->IsAKindOf("QDMIDataServer"));
    EXPECT_EQ(hex(server.get()), oid(40));
    EXPECT_EQ(statuses[4]->GetCapturedServer(server.out()), E_FAIL);  // nowhere
    ASSERT_EQ(statuses[5]->GetCapturedServer(server.out()), S_OK);
    EXPECT_FALSE(server);
    KVXUnicodeString date;
    // The missing server does not keep the other columns of the row from being read.
    ASSERT_EQ(statuses[5]->GetLastSuccessfulDate(date), S_OK);
    EXPECT_EQ(date, "d5");
}

// Brings about failures in three ways: by a malformed OID, by tables that do not fit the query,
// and by names listed in QDM_FAIL.
TEST_P(QdmAdmin, FailuresByDataAndByTheHook) {
    QdmRefList<QDMIHost> hosts;
    ASSERT_EQ(root_->GetHosts(hosts.out()), S_OK);
    ASSERT_EQ(hosts.Size(), 2);
    KVXDbBinary b;
    EXPECT_EQ(hosts[2]->GetOid(b), E_FAIL);  // not 32 hexadecimal digits
    KVXUnicodeString text;
    // Only the OID is refused. The row stays in the list and its other columns can be read.
    EXPECT_EQ(hosts[2]->GetName(text), S_OK);

    // Lets go of the old root's hosts before Change closes the session.
    hosts.clear();
    Change("DROP TABLE ADM_EXTERNSITE");
    QdmRefList<QDMIExternSite> sites;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(root_->GetExternSites(sites.out()), E_FAIL);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("qdm: "), std::string::npos);

    // The local site is a single object: no row gives success and an empty reference, as the list
    // test shows, but two rows are a failure.
    Change("INSERT INTO ADM_LOCALSITE VALUES (" + q(90) + ", 'a'); INSERT INTO ADM_LOCALSITE VALUES (" + q(91) + ", 'b')");
    QdmRef<QDMILocalSite> local;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(root_->GetLocalSite(local.out()), E_FAIL);
    ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(root_->GetHosts(hosts.out()), S_OK);
    // ":2" fails the second call alone, so three calls give success, failure, success. Names
    // without a number fail whenever they are called. The earlier GetName call does not count,
    // because a new setting starts the counts again.
    ScopedEnv fail("QDM_FAIL", "QDMIHost.GetName:2,QDMIAdmin.End,QDMIAdmin.GetDomains");
    EXPECT_EQ(hosts[1]->GetName(text), S_OK);
    EXPECT_EQ(hosts[1]->GetName(text), E_FAIL);
    EXPECT_EQ(hosts[1]->GetName(text), S_OK);
    QdmRefList<QDMIDomain> doms;
    EXPECT_EQ(root_->GetDomains(doms.out()), E_FAIL);
    EXPECT_EQ(root_->End(), E_FAIL);
    {
        // Replaces the outer setting until the block ends. The factory has no result code to give,
        // so its failure shows as a null pointer.
        ScopedEnv root_fail("QDM_FAIL", "GetQDMIAdmin");
        EXPECT_EQ(GetQDMIAdmin(), nullptr);
    }
}

// End succeeds but leaves the session open: the pointer taken before it is still used to close the
// session. After that the root object lives on, but its queries fail.
TEST_P(QdmAdmin, TheSessionClosesTheRootsConnection) {
    SdaiSession* session = SdaiSession::CurrentSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(root_->End(), S_OK);
    session->CloseSession();
    EXPECT_EQ(SdaiSession::CurrentSession(), nullptr);
    QdmRefList<QDMIHost> hosts;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(root_->GetHosts(hosts.out()), E_FAIL);
    ::testing::internal::GetCapturedStderr();
}

// Runs each TEST_P above once on SQLite and once on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Engines, QdmAdmin, ::testing::Values(Eng::Sqlite, Eng::Pg), EngName);

// Needs no fixture, as no database is opened. Making the root succeeds without one; the setting is
// first missed in Init.
TEST(QdmAdminInit, NoDatabaseIsANegativeResult) {
    ScopedEnv db("QDM_DATABASE", nullptr);
    QdmRef<QDMIAdmin> root(GetQDMIAdmin());
    ASSERT_TRUE(root);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(FAILED(root->Init("", "", 0)));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("QDM_DATABASE"), std::string::npos);
    // A root whose Init failed can still be called, and answers with a failure.
    QdmRefList<QDMIProject> projects;
    EXPECT_EQ(root->GetProjects(projects.out()), E_FAIL);
}

}  // namespace
