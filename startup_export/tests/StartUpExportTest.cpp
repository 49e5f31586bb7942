// KVXZBQImportStartUp run as a user runs it, on catalogs that
// KVXZBQCatalogBuilder made, and the round trip through both programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CatalogTools.h"

using testing_support::CatalogTools;
using testing_support::has_line;
using testing_support::lines_of;
using testing_support::read_file;

namespace {

// The input catalogs are the builder module's own fixtures, reached by a path relative to this
// module's fixtures folder, so the two folders have to keep their places relative to each other.
const std::string builderFixtures = std::string(KVXZBQ_FIXTURES) + "/../../../KVXZBQCatalogBuilder.m/tests/fixtures";
const std::string fixtures = KVXZBQ_FIXTURES;

// The current-catalog PACKAGE of an export, as text.
std::string currentPackage(const std::string& file) {
    // Without the opening tag `from` is npos, the second search starts past the end and finds
    // nothing either, and the result is the empty string. The closing tag itself is not part of
    // the result.
    size_t from = file.find("<PACKAGE Name = \"CurrentCatalog\">");
    size_t to = file.find("</PACKAGE>", from);
    return from == std::string::npos || to == std::string::npos ? std::string() : file.substr(from, to - from);
}

// Google Test makes a new fixture object for each test, so each test has its own CatalogTools
// folder and the tests can reuse names such as parts.KVXfct.
class Export : public ::testing::Test {
protected:
    CatalogTools tools{KVXZBQ_BUILDER, KVXZBQ_EXPORT};

    // The base catalog comes first, because HeavyPart in parts.KVXfct derives from its BaseSU. It
    // goes into "prereq", the folder that KVXGraphicPath names, while parts.KVXfct lies in the
    // working folder.
    void MakeParts() {
        auto r = tools.build({"prereq/Base.KVXfct", "base", "CREATION", builderFixtures + "/base.xml"});
        ASSERT_EQ(r.status, 0) << r.out;
        r = tools.build({"parts.KVXfct", "id", "CREATION", builderFixtures + "/parts.xml"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    std::string File(const std::string& name) { return read_file(tools.dir.file(name)); }
    bool Exists(const std::string& name) { return std::filesystem::exists(tools.dir.file(name)); }
    // Wraps CLASS elements in the smallest description the builder takes, and passes on the result
    // of the folder's write, which the tests hand to the builder as its input file argument.
    std::string Write(const std::string& name, const std::string& body) {
        return tools.dir.write(name, "<?xml version=\"1.0\"?>\n<ROOT><PACKAGE Name=\"CurrentCatalog\">" + body +
                                         "</PACKAGE></ROOT>\n");
    }
};

TEST_F(Export, AllStartUpsRoundTripThroughTheBuilder) {
    MakeParts();
    auto r = tools.exportStartUps({"AllStartUps", "parts.KVXfct", "id", "out.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    // The program echoes its arguments, so the recorded output matches only a run with these same
    // catalog, client and file names.
    EXPECT_EQ(r.out, read_file(fixtures + "/allstartups.out"));
    const std::string out = File("out.xml");
    EXPECT_EQ(out, read_file(fixtures + "/parts-all.xml"));
    // The literal is split after \xE8 because "c" and "e" are hex digits too and would be taken
    // into the escape. The byte E8 is the e with a grave accent in ISO-8859-1, the encoding the
    // export declares.
    EXPECT_NE(out.find("NameNLS = \"Pi\xE8" "ce\" Name = \"Part\""), std::string::npos);
    // "</ROOT>" is 7 characters and the three line ends make 10, the length taken from the end.
    EXPECT_EQ(out.substr(out.size() - 10), "</ROOT>\n\n\n");  // two empty lines at the end
    auto lint = testing_support::run_program("/usr/bin/xmllint", {"--noout", "--nonet", tools.dir.file("out.xml")});
    EXPECT_EQ(lint.status, 0) << lint.err;

    // Updating the catalog from its own export changes nothing.
    const std::string catalog = File("parts.KVXfct"), specs = File("parts.KVXSpecs");
    // The catalog and its specs file were read before this run, so that the comparison below is
    // with their bytes from before the update.
    r = tools.build({"parts.KVXfct", "id", "UPDATE", "out.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    // With the message keys shown, a difference the builder finds would appear as a key with one
    // of these endings, whatever the wording of the message.
    for (const auto& l : lines_of(r.out)) {
        EXPECT_EQ(l.find("_CHANGED"), std::string::npos) << l;
        EXPECT_EQ(l.find("_REMOVED"), std::string::npos) << l;
        EXPECT_EQ(l.find("_UNSET"), std::string::npos) << l;
    }
    // The export also carries what the prerequisite exposes. The builder reports BaseSU as skipped
    // rather than taking it into the current catalog, which the byte comparison below confirms.
    EXPECT_TRUE(has_line(r.out, "[IDS_INFO_SU_SKIPPED|BaseSU]"));
    EXPECT_EQ(File("parts.KVXfct"), catalog);
    EXPECT_EQ(File("parts.KVXSpecs"), specs);
    ASSERT_EQ(tools.exportStartUps({"AllStartUps", "parts.KVXfct", "id", "again.xml"}).status, 0);
    EXPECT_EQ(File("again.xml"), out);

    // A new catalog from the export exports to the same current catalog.
    r = tools.build({"copy.KVXfct", "id", "CREATION", "out.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "[IDS_INFO_SU_SKIPPED|BaseSU]"));
    ASSERT_EQ(tools.exportStartUps({"AllStartUps", "copy.KVXfct", "id", "copy.xml"}).status, 0);
    // Only the current-catalog part is compared here, not the packages that describe the
    // prerequisites.
    EXPECT_EQ(currentPackage(File("copy.xml")), currentPackage(out));
    // currentPackage gives an empty string when it finds no package, so two exports without one
    // would compare equal above; this rules that out.
    EXPECT_FALSE(currentPackage(out).empty());
}

// Messages that cannot be written (a full disk, a closed descriptor) fail
// the run, with the cause: the builder with 1, the export with 12.
TEST_F(Export, MessagesThatCannotBeWrittenFailTheRun) {
    MakeParts();
    int n = 0;
    for (const auto& output : testing_support::kUnwritableOutputs) {
        // The number gives each kind of unwritable output its own catalog and export file, so that
        // no run meets what an earlier one left. parts.KVXfct, built with a working output, stays
        // the input of the exports.
        const std::string catalog = "new" + std::to_string(++n) + ".KVXfct";
        auto b = testing_support::run_program_unwritable(output, tools.builder(),
                                                         {catalog, "id", "CREATION", builderFixtures + "/parts.xml"},
                                                         tools.env(), std::chrono::seconds(60), tools.dir.str());
        EXPECT_EQ(b.status, 1) << output.redirect << "\n" << b.err;
        EXPECT_NE(b.err.find(std::string("cannot write the standard output: ") + output.cause), std::string::npos)
            << output.redirect << "\n" << b.err;
        auto e = testing_support::run_program_unwritable(
            output, tools.exporter(), {"AllStartUps", "parts.KVXfct", "id", "out" + std::to_string(n) + ".xml"},
            tools.env(), std::chrono::seconds(60), tools.dir.str());
        EXPECT_EQ(e.status, 12) << output.redirect << "\n" << e.err;
        EXPECT_NE(e.err.find(std::string("cannot write the standard output: ") + output.cause), std::string::npos)
            << output.redirect << "\n" << e.err;
    }
}

TEST_F(Export, OneStartUp) {
    MakeParts();
    auto r = tools.exportStartUps({"HeavyPart", "parts.KVXfct", "id", "one.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The specs file name is not an argument: it is derived from the catalog's, parts.KVXfct
    // giving parts.KVXSpecs. After the echo come the start-up and, indented by a tab, the one
    // attribute exported.
    EXPECT_EQ(r.out,
              "nameSU HeavyPart\ncatalogName parts.KVXfct\nclientID id\nXMLFileName one.xml\n"
              "KVXSpecsFileName parts.KVXSpecs\nHeavyPart\n\tLoad\n[IDS_INFO_IMPORTSU_OK]\n");
    // Derived from the prerequisite's start-up: named with its package, and
    // its inherited attributes left out.
    EXPECT_EQ(File("one.xml"),
              "<?xml version='1.0' encoding='ISO-8859-1' ?>\n<ROOT>\n<PACKAGE Name = \"CurrentCatalog\">\n"
              "<CLASS NameNLS = \"Heavy part\" Name = \"HeavyPart\" Stereotype = \"StartUp\" SuperName = \"BaseSU\" "
              "SuperNameInDiagram = \"NO\" SuperNamePackage = \"Base.KVXfct\" DiagramName = \"Main\" "
              "Velkra_Derivable = \"FALSE\">\n"
              "<ATTRIBUT Name = \"Load\" Stereotype = \"\" Type = \"integer\" InstancePropagation = \"Private\" "
              "Visibility = \"Private\" AccessMode = \"sp_NEUTRAL\" DefaultValue = \"7\"/>\n"
              "</CLASS>\n</PACKAGE>\n</ROOT>\n\n\n");
    // Rebuilt from it, it opens the prerequisite again.
    r = tools.build({"heavy.KVXfct", "id", "CREATION", "one.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    // one.xml has no package for the prerequisite, so the PREREQ line can come only from the
    // SuperNamePackage of the class.
    EXPECT_NE(File("heavy.KVXfct").find("PREREQ\tBase.KVXfct\nSTARTUP\tHeavyPart\tHeavy part\tBaseSU"),
              std::string::npos);

    r = tools.exportStartUps({"Missing", "parts.KVXfct", "id", "none.xml"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has_line(r.out, "[IDS_ERROR_TEXT][IDS_ERROR_RETRIEVE_SU]"));
    EXPECT_FALSE(Exists("none.xml"));
}

TEST_F(Export, ACatalogWithoutPrerequisites) {
    ASSERT_EQ(tools.build({"s.KVXfct", "id", "CREATION",
                           Write("s.xml", "<CLASS Name=\"A\" NameNLS=\"A\" Stereotype=\"StartUp\"/>")})
                  .status,
              0);
    auto r = tools.exportStartUps({"AllStartUps", "s.KVXfct", "id", "s-out.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    // With no prerequisite there is no "Prerequisites Catalogs" element at all, a missing super
    // gives empty attributes rather than absent ones, and a class without attributes is closed in
    // its own tag.
    EXPECT_EQ(File("s-out.xml"),
              "<?xml version='1.0' encoding='ISO-8859-1' ?>\n<ROOT>\n<PACKAGE Name = \"CurrentCatalog\">\n"
              "<CLASS NameNLS = \"A\" Name = \"A\" Stereotype = \"StartUp\" SuperName = \"\" SuperNameInDiagram = \"NO\" "
              "SuperNamePackage = \"\" DiagramName = \"Main\" Velkra_Derivable = \"FALSE\"/>\n"
              "</PACKAGE>\n</ROOT>\n\n\n");
}

// One row per way an export fails: what is made to fail, the exit code, the
// line that says why, and whether the file is written.
TEST_F(Export, ExitCodesOfFailedExports) {
    MakeParts();
    struct Row {
        std::vector<std::string> args;
        // The operation made to fail, given to the program in KVXSPECS_FAIL; when empty, the
        // arguments alone cause the failure.
        std::string fail;
        int status;
        // Compared with the start of an output line, so a row may stop before details that are not
        // fixed, as the one ending in "IDS_ERROR_UPGRADE_CATALOG|" does.
        std::string line;
        // True only for the delete_session rows: the session is deleted after the file has been
        // written, so exit code 11 goes with a finished export.
        bool written;
    } rows[] = {
        {{"AllStartUps", "parts.KVXfct", "id"}, "", 1, "[IDS_ERROR_TEXT][IDS_ERROR_PARAMETER]", false},
        {{"AllStartUps", "parts.KVXfct", "id", "x.xml"}, "create_session", 1, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_SESSION]", false},
        {{"AllStartUps", "nothing.KVXfct", "id", "x.xml"}, "", 2, "[IDS_ERROR_TEXT][IDS_ERROR_UPGRADE_CATALOG|", false},
        {{"AllStartUps", "parts.KVXfct", "id", "x.xml"}, "qi:KVXICatalogManager", 4,
         "[IDS_ERROR_TEXT][IDS_ERROR_QI|KVXICatalogManager]", false},
        {{"AllStartUps", "parts.KVXfct", "id", "x.xml"}, "KVXGetNumberOfAttributesFromFile", 2,
         "[IDS_ERROR_TEXT][IDS_ERROR_EXPCATALOGDUMP|KVXGetNumberOfAttributesFromFile]", false},
        {{"AllStartUps", "parts.KVXfct", "id", "x.xml"}, "KVXGetDerivableSUFromFile", 2,
         "[IDS_ERROR_TEXT][IDS_ERROR_EXPCATALOGDUMP|Base.KVXfct]", false},
        {{"AllStartUps", "parts.KVXfct", "id", "x.xml"}, "delete_session", 11, "[IDS_ERROR_TEXT][IDS_ERROR_DELETE_SESSION]", true},
        {{"Part", "parts.KVXfct", "id", "x.xml"}, "delete_session", 11, "[IDS_ERROR_TEXT][IDS_ERROR_DELETE_SESSION]", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fail + " " + row.line);
        // The delete_session rows leave x.xml behind, which would make the check for the file
        // wrong in the row after them.
        std::filesystem::remove(tools.dir.file("x.xml"));
        testing_support::EnvChanges env;
        // CatalogTools::env appends this entry after its own defaults, among them the one that
        // unsets KVXSPECS_FAIL.
        if (!row.fail.empty()) env.push_back({"KVXSPECS_FAIL", row.fail});
        auto r = tools.exportStartUps(row.args, env);
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_EQ(r.err, "");
        bool found = false;
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        for (const auto& l : lines_of(r.out)) found = found || l.rfind(row.line, 0) == 0;
        EXPECT_TRUE(found) << r.out;
        EXPECT_EQ(Exists("x.xml"), row.written);
    }
    // The container refused: the message alone, on the error stream.
    std::filesystem::remove(tools.dir.file("x.xml"));
    auto r = tools.exportStartUps({"AllStartUps", "parts.KVXfct", "id", "x.xml"}, {{"KVXSPECS_FAIL", "qi:KVXIContainer"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[IDS_ERROR_QI|KVXIContainer]\n");
    EXPECT_FALSE(Exists("x.xml"));
}

TEST_F(Export, Prerequisites) {
    // A prerequisite that exposes nothing fails the export.
    ASSERT_EQ(tools.build({"prereq/Plain.KVXfct", "id", "CREATION",
                           Write("plain.xml", "<CLASS Name=\"P\" NameNLS=\"P\" Stereotype=\"StartUp\"/>")})
                  .status,
              0);
    // Deriving D from P makes Plain.KVXfct a prerequisite of d.KVXfct, so the plain catalog has to
    // be built first.
    ASSERT_EQ(tools.build({"d.KVXfct", "id", "CREATION",
                           Write("d.xml", "<CLASS Name=\"D\" NameNLS=\"D\" Stereotype=\"StartUp\" SuperName=\"P\" "
                                          "SuperNamePackage=\"Plain.KVXfct\"/>")})
                  .status,
              0);
    auto r = tools.exportStartUps({"AllStartUps", "d.KVXfct", "id", "d-out.xml"});
    EXPECT_EQ(r.status, 2);
    auto lines = lines_of(r.out);
    // Fatal, because the next check indexes the last line but one.
    ASSERT_GE(lines.size(), 2u);
    // The order matters: first the reason found in the prerequisite, then the message of the whole
    // export that names the catalog.
    EXPECT_EQ(lines[lines.size() - 2], "[IDS_INFO_NO_SU_EXPOSED]");
    EXPECT_EQ(lines.back(), "[IDS_ERROR_TEXT][IDS_ERROR_EXPCATALOGDUMP|Plain.KVXfct]");
    EXPECT_FALSE(Exists("d-out.xml"));

    // Its specs file off the search path: it is left out, and the super is
    // then looked up in the prerequisite catalog itself.
    std::filesystem::rename(tools.dir.file("prereq/Plain.KVXSpecs"), tools.dir.file("Plain.KVXSpecs.away"));
    r = tools.exportStartUps({"AllStartUps", "d.KVXfct", "id", "d-out.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(File("d-out.xml").find("<PACKAGE Name = \"Plain.KVXfct\">"), std::string::npos);
    // The enclosing element is still written, but empty, since the only prerequisite was left out.
    EXPECT_NE(File("d-out.xml").find("<PACKAGE Name = \"Prerequisites Catalogs\"/>"), std::string::npos);
    EXPECT_NE(File("d-out.xml").find("SuperNamePackage = \"Plain.KVXfct\""), std::string::npos);

    // A prerequisite name that ends in neither .KVXfct nor .feat.
    tools.dir.write("prereq/Odd.cat", "KVXFCT 1\nCLIENTID\tid\n");
    // Written by hand in the catalog's tab-separated form, which allows a PREREQ name with another
    // ending.
    tools.dir.write("odd.KVXfct", "KVXFCT 1\nCLIENTID\tid\nPREREQ\tOdd.cat\nSTARTUP\tA\tA\t\t0\t0\n");
    r = tools.exportStartUps({"AllStartUps", "odd.KVXfct", "id", "odd.xml"});
    // ExportPrerequisites returns -1 for such a name; the program turns that into exit code 2 and
    // adds its own message to the specific one.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(has_line(r.out, "[IDS_ERROR_TEXT][IDS_ERROR_BAD_PREREQCATALOG_NAME|Odd.cat]"));
    EXPECT_TRUE(has_line(r.out, "[IDS_ERROR_TEXT][IDS_ERROR_EXPCATALOGDUMP|Odd.cat]"));
    EXPECT_FALSE(Exists("odd.xml"));
}

TEST_F(Export, AnOutputThatCannotBeWrittenLeavesTheOlderOne) {
    MakeParts();
    tools.dir.write("old.xml", "old\n");
    // The export of parts.KVXfct does not fit in 1024 bytes, so the write fails partway.
    auto r = tools.limited(tools.exporter(), 1024, {"AllStartUps", "parts.KVXfct", "id", "old.xml"});
    EXPECT_EQ(r.status, 12) << r.out << r.err;
    bool found = false;
    // The prefix ends after the file name and its separator; the cause that follows is left open.
    for (const auto& l : lines_of(r.out)) found = found || l.rfind("[IDS_ERROR_TEXT][IDS_ERROR_WRITE_XML|old.xml|", 0) == 0;
    EXPECT_TRUE(found) << r.out;
    EXPECT_EQ(File("old.xml"), "old\n");
    r = tools.limited(tools.exporter(), 1024, {"AllStartUps", "parts.KVXfct", "id", "new.xml"});
    EXPECT_EQ(r.status, 12);
    // With no older file to keep, the name must not appear at all, not even with partial content.
    EXPECT_FALSE(Exists("new.xml"));
    // Looks through the folder after both failed runs, so a temporary file left by either would be
    // found.
    for (const auto& e : std::filesystem::directory_iterator(tools.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    // A folder that does not exist.
    r = tools.exportStartUps({"AllStartUps", "parts.KVXfct", "id", "no/such/out.xml"});
    EXPECT_EQ(r.status, 12);
}

}  // namespace
