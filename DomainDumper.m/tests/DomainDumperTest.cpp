// DomainDumper end to end: an installation made by the fixture writer on
// SQLite and PostgreSQL, the program run as a user runs it, its file against
// the golden file, xmllint (well-formed and valid against a DTD written
// here), the read-back through the classic DOM, the masking, the mode, the
// command lines and the failure table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "DOMParser.h"
#include "QdmFixture.h"

using namespace testing_support;

namespace {

const std::string kStart = "START Domain Dumper \n";
const std::string kEndOk = "END Domain Dumper rc= 0\n";
const std::string kEndFail = "END Domain Dumper rc= 1\n";
const std::string kUsage =
    "usage :\nDomainDumper -f fileName \n"
    "  -f fileName  write the administration dump to fileName (XML)\n"
    "  -xsl href    after -f fileName: name the style sheet href in the dump's xml-stylesheet line\n"
    "  -secrets     the last word: write the data servers' passwords in clear (masked by default)\n"
    "END Domain Dumper rc = 1\n";

// The document type of the dump, from its element and attribute table.
const char* const kDtd = R"(<!ELEMENT AdminObjects (PROJECT*, DOMAIN*, SERVER?, HOST*, SUBSCRIBINGTARGET*, SUBSCRIPTION*,
                        PACKAGEDEFINITION*, EXTERNSITE*, LOCALSITE)>
<!ELEMENT PROJECT (DATARDB*)>
<!ATTLIST PROJECT Name CDATA #REQUIRED Oid CDATA #REQUIRED VaultServers CDATA #IMPLIED DataServers CDATA #IMPLIED>
<!ELEMENT DATARDB EMPTY>
<!ATTLIST DATARDB Name CDATA #REQUIRED AliasName CDATA #REQUIRED Oid CDATA #REQUIRED OwnerDico CDATA #REQUIRED
                  BusinessDomain CDATA #REQUIRED Driver CDATA #REQUIRED DataServer CDATA #IMPLIED>
<!ELEMENT DOMAIN (BUSINESSDOMAIN*)>
<!ATTLIST DOMAIN Name CDATA #REQUIRED Visible (Y|N) #REQUIRED Oid CDATA #REQUIRED>
<!ELEMENT BUSINESSDOMAIN EMPTY>
<!ATTLIST BUSINESSDOMAIN Oid CDATA #REQUIRED Name CDATA #REQUIRED MetaDataName CDATA #REQUIRED Editor CDATA #REQUIRED
                         LumaraFlag CDATA #REQUIRED DataModeler CDATA #REQUIRED>
<!ELEMENT SERVER (DATASERVER*, VAULTSERVER*)>
<!ELEMENT DATASERVER EMPTY>
<!ATTLIST DATASERVER Oid CDATA #REQUIRED Name CDATA #REQUIRED Authentication CDATA #REQUIRED DBMS CDATA #REQUIRED
                     ConnectionString CDATA #REQUIRED Host CDATA #IMPLIED>
<!ELEMENT VAULTSERVER EMPTY>
<!ATTLIST VAULTSERVER Oid CDATA #REQUIRED Name CDATA #REQUIRED AliasName CDATA #REQUIRED>
<!ELEMENT HOST EMPTY>
<!ATTLIST HOST Oid CDATA #REQUIRED Name CDATA #REQUIRED OSType CDATA #REQUIRED OSVersion CDATA #REQUIRED>
<!ELEMENT SUBSCRIBINGTARGET (VAULTSERVERCAPTURESTATUS*, DATASERVERCAPTURESTATUS*)>
<!ATTLIST SUBSCRIBINGTARGET Oid CDATA #REQUIRED Name CDATA #REQUIRED Media CDATA #IMPLIED
                            PackageDefinition CDATA #IMPLIED ExternSite CDATA #IMPLIED>
<!ELEMENT SUBSCRIPTION (VAULTSERVERAPPLYSTATUS*, DATASERVERAPPLYSTATUS*)>
<!ATTLIST SUBSCRIPTION Oid CDATA #REQUIRED Name CDATA #REQUIRED Media CDATA #IMPLIED
                       PackageDefinition CDATA #IMPLIED ExternSite CDATA #IMPLIED>
<!ELEMENT VAULTSERVERCAPTURESTATUS EMPTY>
<!ATTLIST VAULTSERVERCAPTURESTATUS Oid CDATA #REQUIRED LastSuccessfulDate CDATA #REQUIRED CapturedObject CDATA #REQUIRED>
<!ELEMENT DATASERVERCAPTURESTATUS EMPTY>
<!ATTLIST DATASERVERCAPTURESTATUS Oid CDATA #REQUIRED LastSuccessfulDate CDATA #REQUIRED CapturedObject CDATA #REQUIRED>
<!ELEMENT VAULTSERVERAPPLYSTATUS EMPTY>
<!ATTLIST VAULTSERVERAPPLYSTATUS Oid CDATA #REQUIRED LastSuccessfulDate CDATA #REQUIRED AppliedObject CDATA #REQUIRED>
<!ELEMENT DATASERVERAPPLYSTATUS EMPTY>
<!ATTLIST DATASERVERAPPLYSTATUS Oid CDATA #REQUIRED LastSuccessfulDate CDATA #REQUIRED AppliedObject CDATA #REQUIRED>
<!ELEMENT PACKAGEDEFINITION EMPTY>
<!ATTLIST PACKAGEDEFINITION Oid CDATA #REQUIRED Name CDATA #REQUIRED WholeDataDomains CDATA #IMPLIED>
<!ELEMENT EXTERNSITE EMPTY>
<!ATTLIST EXTERNSITE Oid CDATA #REQUIRED Name CDATA #REQUIRED>
<!ELEMENT LOCALSITE EMPTY>
<!ATTLIST LOCALSITE Oid CDATA #REQUIRED Name CDATA #REQUIRED>
)";

// The text attributes of the dump (everything but identifiers), as the
// fixture writer's --expect lists them.
const char* const kTextAttributes[] = {"Name", "AliasName", "OwnerDico", "Driver", "MetaDataName", "Editor",
                                       "LumaraFlag", "DataModeler", "Authentication", "DBMS", "ConnectionString",
                                       "OSType", "OSVersion", "LastSuccessfulDate"};

std::string fixture(const std::string& name) { return std::string(DUMPER_FIXTURES) + "/" + name; }

// What the fixture writer prints for the fixture description (run once per
// test program): the rows, or with --expect the texts of the dump.
std::string run_fixture_writer(bool expect) {
    std::vector<std::string> args = {fixture("qdm_fixture.py"), fixture("installation.json")};
    if (expect) args.insert(args.begin() + 1, "--expect");
    const auto r = run_program(Tool("python3"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}
const std::string& fixture_output(bool expect) {
    if (expect) {
        static const std::string texts = run_fixture_writer(true);
        return texts;
    }
    static const std::string rows = run_fixture_writer(false);
    return rows;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The text attributes of a parsed dump, one "ELEMENT\tAttr\tvalue" a line.
void collect_texts(const DOM_Node& node, std::string& out) {
    for (DOM_Node child = node.getFirstChild(); !child.isNull(); child = child.getNextSibling()) {
        if (child.getNodeType() != DOM_Node::ELEMENT_NODE) continue;
        const std::string element = child.getNodeName().transcode();
        const DOM_NamedNodeMap attributes = child.getAttributes();
        for (unsigned int i = 0; i < attributes.getLength(); ++i) {
            const std::string name = attributes.item(i).getNodeName().transcode();
            if (std::find(std::begin(kTextAttributes), std::end(kTextAttributes), name) != std::end(kTextAttributes))
                out += element + "\t" + name + "\t" + attributes.item(i).getNodeValue().transcode() + "\n";
        }
        collect_texts(child, out);
    }
}

// Every file of a folder but the names given.
std::vector<std::string> leftovers(const TempDir& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), n) == expected.end()) names.push_back(n);
    }
    return names;
}

class DomainDumper : public QdmInstallationTest {
protected:
    void SetUp() override {
        QdmInstallationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Load();
    }

    // The fixture installation, written by the fixture writer.
    void Load() {
        const std::string& rows = fixture_output(false);
        ASSERT_NE(rows.find("INSERT INTO ADM_LOCALSITE"), std::string::npos);
        const std::string file = out_.write("rows.sql", rows);
        const auto r = SqlFile(file);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    RunResult Dump(const std::vector<std::string>& args, const EnvChanges& extra = {}) {
        EnvChanges env = Env();
        env.insert(env.end(), extra.begin(), extra.end());
        return run_program(DOMAIN_DUMPER, args, env, std::chrono::seconds(60), out_.str());
    }

    std::string Out(const std::string& name = "out.xml") const { return out_.file(name); }

    TempDir out_;
};

TEST_P(DomainDumper, TheDumpEqualsTheGoldenFileAndIsValidXml) {
    const auto r = Dump({"-f", Out()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kStart + kEndOk);
    EXPECT_EQ(r.out, "");  // no trace without KVX_QDM_TRACE
    const std::string dump = read_file(Out());
    EXPECT_EQ(dump, read_file(fixture("installation.golden.xml")));
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
    EXPECT_EQ(mode_of(Out()), 0600u);
    EXPECT_TRUE(leftovers(out_, {"out.xml", "rows.sql"}).empty());

    const auto wellformed = run_program(Tool("xmllint"), {"--noout", "--nonet", Out()});
    EXPECT_EQ(wellformed.status, 0) << wellformed.err;
    out_.write("QDMAdmin.dtd", kDtd);
    const auto valid = run_program(Tool("xmllint"), {"--valid", "--noout", "--nonet", Out()});
    EXPECT_EQ(valid.status, 0) << valid.err;
    EXPECT_EQ(valid.err, "");
}

TEST_P(DomainDumper, SecretsOnRequestAndEveryTextReadsBack) {
    const auto r = Dump({"-f", Out(), "-secrets"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dump = read_file(Out());
    EXPECT_NE(dump.find("ConnectionString=\"Server=db;User=u;Password=s3cret\""), std::string::npos);
    EXPECT_NE(dump.find("Authentication=\"u/s3cret\""), std::string::npos);
    EXPECT_EQ(mode_of(Out()), 0600u);

    KVXXMLParser::Initialize();
    DOMParser parser;
    parser.setExternalDtdAllowed(true);  // the dump names its DTD
    ASSERT_TRUE(parser.parse(Out().c_str())) << parser.getError().message << " line " << parser.getError().line;
    std::string texts;
    collect_texts(parser.getDocument().getDocumentElement(), texts);
    EXPECT_EQ(sorted_lines(texts), sorted_lines(fixture_output(true)));
    EXPECT_NE(texts.find("PROJECT\tName\tR&D <main> \"\xC3\xA9\"\n"), std::string::npos) << texts;

    // Without -secrets, the file of the same name is replaced by the masked dump.
    const auto masked = Dump({"-f", Out()});
    ASSERT_EQ(masked.status, 0) << masked.err;
    const std::string again = read_file(Out());
    EXPECT_NE(again.find("ConnectionString=\"Server=db;User=u;Password=****\""), std::string::npos);
    EXPECT_NE(again.find("Authentication=\"u/****\""), std::string::npos);
    EXPECT_EQ(again.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, DomainDumper, ::testing::Values(Eng::Sqlite, Eng::Pg), EngName);

// The cases below need one engine only: the program sees the model, not the engine.
class DomainDumperRun : public DomainDumper {};

TEST_P(DomainDumperRun, StylesheetLine) {
    const std::string golden = read_file(fixture("installation.golden.xml"));
    const std::size_t second_line = golden.find('\n') + 1;
    const auto r = Dump({"-f", Out(), "-xsl", "style.xsl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(Out()), golden.substr(0, second_line) +
                                    "<?xml-stylesheet type=\"text/xsl\" href=\"style.xsl\" ?>\n" +
                                    golden.substr(second_line));
    // The href is escaped; -secrets as the sixth word.
    const auto s = Dump({"-f", Out(), "-xsl", "a&b\".xsl", "-secrets"});
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string dump = read_file(Out());
    EXPECT_NE(dump.find("href=\"a&amp;b&quot;.xsl\" ?>\n"), std::string::npos);
    EXPECT_NE(dump.find("u/s3cret"), std::string::npos);
    // "-secrets" after "-xsl" in fifth place is the href.
    const auto h = Dump({"-f", Out(), "-xsl", "-secrets"});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_NE(read_file(Out()).find("href=\"-secrets\""), std::string::npos);
    EXPECT_EQ(read_file(Out()).find("s3cret"), std::string::npos);
}

TEST_P(DomainDumperRun, WrongCommandLinesGiveTheUsage) {
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-f"},
        {"-x", "out.xml"},
        {"out.xml", "-f"},
        {"-f", "out.xml", "-xsl"},
        {"-f", "out.xml", "-y", "style.xsl"},
        {"-f", "out.xml", "-xsl", "style.xsl", "extra"},
        {"-f", "out.xml", "-secrets", "-xsl", "style.xsl"},
        {"-f", "out.xml", "-xsl", "style.xsl", "-secrets", "more"},
        {"-secrets", "-f", "out.xml"},
    };
    for (const auto& args : lines) {
        const auto r = Dump(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, kStart + kUsage) << shown;
        EXPECT_FALSE(std::filesystem::exists(Out())) << shown;
    }
}

TEST_P(DomainDumperRun, AFileThatCannotBeCreatedEndsWithoutTheEndLine) {
    const std::string missing = out_.file("no/such/folder/out.xml");
    auto r = Dump({"-f", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kStart + "cannot open file " + missing + "\n");
    r = Dump({"-f", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kStart + "cannot open file \n");

    // A link, a FIFO or a folder standing at the name is refused and left as it is.
    const std::string target = out_.write("target.txt", "kept");
    ASSERT_EQ(::symlink(target.c_str(), Out("link.xml").c_str()), 0);
    ASSERT_EQ(::mkfifo(Out("fifo.xml").c_str(), 0600), 0);
    std::filesystem::create_directory(Out("folder.xml"));
    for (const char* name : {"link.xml", "fifo.xml", "folder.xml"}) {
        r = Dump({"-f", Out(name)});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, kStart + "cannot open file " + Out(name) + "\n") << name;
    }
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_TRUE(leftovers(out_, {"rows.sql", "target.txt", "link.xml", "fifo.xml", "folder.xml"}).empty());
}

TEST_P(DomainDumperRun, TheFileIs0600EvenOverAnExistingFile) {
    out_.write("out.xml", "old");
    ASSERT_EQ(::chmod(Out().c_str(), 0644), 0);
    const auto r = Dump({"-f", Out(), "-secrets"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(Out()), 0600u);
    EXPECT_EQ(read_file(Out()).rfind("<?xml", 0), 0u);
}

TEST_P(DomainDumperRun, AFailedWriteKeepsTheOlderFile) {
    const std::string prlimit = Tool("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "prlimit not found";
    out_.write("out.xml", "old");
    EnvChanges env = Env();
    const auto r = run_program(prlimit, {"--fsize=100", "--", DOMAIN_DUMPER, "-f", Out()}, env, std::chrono::seconds(60),
                               out_.str());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, kStart + "cannot write file " + Out() + "\n" + kEndFail);
    EXPECT_EQ(read_file(Out()), "old");
    EXPECT_TRUE(leftovers(out_, {"out.xml", "rows.sql"}).empty());
}

TEST_P(DomainDumperRun, NoServerGivesNoServerElement) {
    Fill("DELETE FROM ADM_DATASERVER; DELETE FROM ADM_VAULTSERVER; DELETE FROM ADM_STATUS;");
    const auto r = Dump({"-f", Out()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dump = read_file(Out());
    EXPECT_EQ(dump.find("SERVER>"), std::string::npos);
    EXPECT_EQ(dump.find("<DATASERVER"), std::string::npos);
    // The project of three servers now lists none.
    EXPECT_NE(dump.find("<PROJECT Name=\"R&amp;D &lt;main&gt; &quot;\xC3\xA9&quot;\" Oid=\"x00000000000000000000000000000002\">\n"),
              std::string::npos)
        << dump;
}

TEST_P(DomainDumperRun, TraceStepsOnStandardOutput) {
    const auto r = Dump({"-f", Out()}, {{"KVX_QDM_TRACE", "DOMAINDUMPER"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kStart + kEndOk);
    for (const char* step : {"ReadAdmin", "DumpTitle", "DumpRoot", "DumpProject", "DumpDataDomain", "DumpDomain",
                             "DumpBusinessDomain", "DumpServers", "DumpDataServer", "DumpVaultServer", "DumpHost",
                             "DumpSubscribingTarget", "DumpSubscription", "DumpDataServerCaptureStatus",
                             "DumpVaultServerCaptureStatus", "DumpDataServerApplyStatus", "DumpVaultServerApplyStatus",
                             "DumpPackageDefinition", "DumpExternSite", "DumpLocalSite"}) {
        EXPECT_NE(r.out.find("> " + std::string(step) + "\n"), std::string::npos) << step;
        EXPECT_NE(r.out.find(std::string(step) + " : returns 0\n"), std::string::npos) << step;
    }
    for (const char* line : {"DumpRoot : number of project :[3]", "DumpProject : Project Name : [Plain project]",
                             "DumpProject : number of DataDomain :[2]", "DumpDataDomain : DataDomain Name : [DD served]",
                             "DumpDomain : Domain Name : [Hidden domain]", "DumpDomain : number of BusinessDomain :[2]",
                             "DumpBusinessDomain : BusinessDomain Name : [Mechanics]",
                             "DumpRoot : number of host found : [2]", "DumpRoot : number of subscribing target found [1]",
                             "DumpRoot : number of subscription found [1]",
                             "DumpRoot : number of package definition found [2]",
                             "DumpSubscribingTarget : number of capture status found [2]",
                             "DumpSubscription : number of Apply status found [3]",
                             "DumpLocalSite : LocalSite Name : [Site local]", "  > DumpRoot\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Another channel's name shows nothing.
    const auto other = Dump({"-f", Out()}, {{"KVX_QDM_TRACE", "ADMINREPL,XMLADMIN"}});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "");
}

// One failing point each: the setting (SQL run on the installation first,
// QDM_FAIL), and the lines standard error must hold in that order.
struct FailureCase {
    const char* name;
    const char* sql;
    const char* fail;
    std::vector<std::string> messages;
};

const FailureCase kFailures[] = {
    {"projects", "DROP TABLE ADM_PROJECT", nullptr, {"cannot get the list of projects", "cannot dump adminobjects "}},
    {"datadomains", "DROP TABLE ADM_DATADOMAIN", nullptr,
     {"cannot get the list of datadomain", "error when writing PROJECT node", "cannot dump adminobjects "}},
    {"vaultservers", "DROP TABLE ADM_VAULTSERVER", nullptr,
     {"cannot get the list of vaultservers", "error when writing PROJECT node"}},
    {"dataservers", "DROP TABLE ADM_DATASERVER", nullptr,
     {"cannot get the list of dataservers", "error when writing PROJECT node"}},
    {"project name", nullptr, "QDMIProject.GetName", {"error when writing PROJECT node", "cannot dump adminobjects "}},
    {"datardb", nullptr, "QDMIDataDomain.GetName:2",
     {"error when writing DATARDB node", "error when writing PROJECT node", "cannot dump adminobjects "}},
    {"file data domain", "UPDATE ADM_DATADOMAIN SET KIND = 'FILE' WHERE NAME = 'DD alone'", nullptr,
     {"DATAFILE node not supported", "error when writing DATARDB node", "error when writing PROJECT node"}},
    {"missing business domain",
     "UPDATE ADM_DATADOMAIN SET BUSINESSDOMAIN = 'FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF' WHERE NAME = 'DD plain'", nullptr,
     {"cannot get the businessdomain of datadomain", "error when writing DATARDB node", "error when writing PROJECT node"}},
    {"domains", "DROP TABLE ADM_DOMAIN", nullptr, {"cannot get the list of domain", "cannot dump adminobjects "}},
    {"domain", nullptr, "QDMIDomain.IsVisible", {"error when writing domain node", "cannot dump adminobjects "}},
    {"business domain list", nullptr, "QDMIDomain.GetBusinessDomains:2",
     {"cannot get the list of businessdomain", "error when writing domain node", "cannot dump adminobjects "}},
    {"business domain", nullptr, "QDMIBusinessDomain.GetEditor",
     {"error when writing BUSINESSDOMAIN node", "error when writing domain node"}},
    {"server list", nullptr, "QDMIAdmin.GetVaultServers", {"cannot dump server list", "cannot dump adminobjects "}},
    {"data server", nullptr, "QDMIDataServer.GetDBMS", {"cannot dump data server ", "cannot dump server list"}},
    {"vault server", nullptr, "QDMIVaultServer.GetAliasName", {"cannot dump data server ", "cannot dump server list"}},
    {"hosts", "DROP TABLE ADM_HOST", nullptr, {"cannot get the list of HOST", "cannot dump adminobjects "}},
    {"null host", "UPDATE ADM_HOST SET OID = NULL WHERE NAME = 'vaulthost'", nullptr,
     {"unexpected null pointer line [", "] File [DomainDumper.cpp]", "cannot dump Host", "cannot dump adminobjects "}},
    {"host", nullptr, "QDMIHost.GetOSVersion", {"cannot dump Host"}},
    {"subscribing targets", "DROP TABLE ADM_SUBSCRIBINGTARGET", nullptr, {"cannot get the list of subscribing target"}},
    {"subscribing target", nullptr, "QDMISubscribingTarget.GetExternSite", {"cannot dump Subscribing target "}},
    {"capture server", "UPDATE ADM_STATUS SET SERVER = 'FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF' WHERE KIND = 'CAPTURE'", nullptr,
     {"cannot get capture server", "cannot dump Subscribing target "}},
    {"vault capture status", nullptr, "QDMICaptureStatus.GetLastSuccessfulDate:1",
     {"cannot dump VaultServerCaptureStatus node", "cannot dump Subscribing target "}},
    {"data capture status", nullptr, "QDMICaptureStatus.GetLastSuccessfulDate:2",
     {"cannot dump DataServerCaptureStatus node", "cannot dump Subscribing target "}},
    {"subscriptions", "DROP TABLE ADM_SUBSCRIPTION", nullptr, {"cannot get the list of subscription "}},
    {"subscription", nullptr, "QDMISubscription.GetName", {"cannot dump Subscrption "}},
    {"apply server", "UPDATE ADM_STATUS SET SERVER = 'FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF' WHERE KIND = 'APPLY' AND SERVER IS NOT NULL",
     nullptr, {"cannot get Apply server", "cannot dump Subscrption "}},
    {"vault apply status", nullptr, "QDMIApplyStatus.GetLastSuccessfulDate:1",
     {"cannot dump VaultServerApplyStatus node", "cannot dump Subscrption "}},
    {"data apply status", nullptr, "QDMIApplyStatus.GetLastSuccessfulDate:2",
     {"cannot dump DataServerApplyStatus node", "cannot dump Subscrption "}},
    {"package definitions", "DROP TABLE ADM_PACKAGEDEFINITION", nullptr, {"cannot get the list of package definition "}},
    {"package definition", "DROP TABLE ADM_PACKAGEDATADOMAIN", nullptr, {"cannot dump package definition"}},
    {"extern sites", "DROP TABLE ADM_EXTERNSITE", nullptr, {"cannot get the list of extern site"}},
    {"extern site", nullptr, "QDMIExternSite.GetOid:2", {"cannot dump extern site"}},
    {"no local site", "DELETE FROM ADM_LOCALSITE", nullptr,
     {"cannot get QDMILocalSite pointer\nthe installation has no local site: its table ADM_LOCALSITE",
      "QDM.sqlite holds no row; add the site's one row", "\n    sqlite3 ",
      "QDM.sqlite \"INSERT INTO ADM_LOCALSITE (OID, NAME) VALUES (", "cannot dump adminobjects "}},
    {"local site table", "DROP TABLE ADM_LOCALSITE", nullptr, {"cannot get QDMILocalSite pointer"}},
    {"local site", nullptr, "QDMILocalSite.GetName", {"cannot dump local site", "cannot dump adminobjects "}},
    {"no root", nullptr, "GetQDMIAdmin", {"cannot get QDMAdmin"}},
    {"init", nullptr, "QDMIAdmin.Init", {"cannot init QDMAdmin"}},
    {"end", nullptr, "QDMIAdmin.End", {"cannot End QDMAdmin"}},
};

TEST_P(DomainDumperRun, EveryFailingPointHasItsMessage) {
    // An older complete dump, which no failed run may replace.
    const auto first = Dump({"-f", Out()});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string older = read_file(Out());
    bool changed = false;
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        if (changed) {
            // The whole fixture again after a change.
            Recreate();
            Load();
            changed = false;
        }
        if (c.sql) {
            Fill(c.sql);
            changed = true;
        }
        EnvChanges env;
        if (c.fail) env.emplace_back("QDM_FAIL", c.fail);
        const auto r = Dump({"-f", Out()}, env);
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_GE(r.err.size(), kStart.size() + kEndFail.size());
        EXPECT_EQ(r.err.substr(0, kStart.size()), kStart);
        EXPECT_EQ(r.err.substr(r.err.size() - kEndFail.size()), kEndFail) << r.err;
        std::size_t at = 0;
        for (const std::string& m : c.messages) {
            const std::size_t found = r.err.find(m, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: [" << m << "] in\n" << r.err;
            if (found != std::string::npos) at = found + m.size();
        }
        // A dump that failed part-way replaces nothing and leaves nothing.
        EXPECT_TRUE(read_file(Out()) == older);
        EXPECT_TRUE(leftovers(out_, {"out.xml", "rows.sql"}).empty());
    }
}

TEST_P(DomainDumperRun, NoInstallationFailsTheInitWithTheReasonFirst) {
    const struct {
        EnvChanges env;
        const char* reason;
    } cases[] = {
        {{{"QDM_DATABASE", std::nullopt}}, "qdm: QDM_DATABASE is not set"},
        {{{"QDM_SCHEMA", "OTHER"}}, "no schema file"},
        {{{"QDM_DATABASE", "sqlite:/nonexistent/qdm"}}, "cannot open the installation sqlite:/nonexistent/qdm"},
    };
    for (const auto& c : cases) {
        const auto r = Dump({"-f", Out()}, c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::size_t reason = r.err.find(c.reason);
        EXPECT_NE(reason, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\ncannot init QDMAdmin\n" + kEndFail, reason), std::string::npos) << r.err;
    }
}

TEST_P(DomainDumperRun, AServerOfNeitherKindEndsTheRunThroughTheFatalError) {
    // A status that names a host.
    Fill("UPDATE ADM_STATUS SET SERVER = '00000000000000000000000000000028' WHERE OID = '000000000000000000000000000002BD'");
    auto r = Dump({"-f", Out()});
    EXPECT_EQ(r.status, 70) << r.err;
    EXPECT_NE(r.err.find("-- Server not of right type -- file :[DomainDumper.cpp] at line ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] Fatal error: AssertionFailed:0 (file DomainDumper.cpp, line "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("END Domain Dumper"), std::string::npos);
    EXPECT_TRUE(leftovers(out_, {"rows.sql"}).empty());
    // Nor does it replace an older dump.
    out_.write("out.xml", "older dump");
    r = Dump({"-f", Out()});
    EXPECT_EQ(r.status, 70) << r.err;
    EXPECT_EQ(read_file(Out()), "older dump");
    EXPECT_TRUE(leftovers(out_, {"out.xml", "rows.sql"}).empty());
}

TEST_P(DomainDumperRun, AServerLostBetweenTheTwoLookupsIsFatal) {
    // Two capture statuses are sorted (lookups 1 and 2); the vault one is written first (lookup 3).
    const auto r = Dump({"-f", Out()}, {{"QDM_FAIL", "QDMICaptureStatus.GetCapturedServer:3"}});
    EXPECT_EQ(r.status, 70) << r.err;
    EXPECT_NE(r.err.find("Fatal error: AssertionFailed:pServer (file DomainDumper.cpp, line "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("END Domain Dumper"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, DomainDumperRun, ::testing::Values(Eng::Sqlite), EngName);

}  // namespace
