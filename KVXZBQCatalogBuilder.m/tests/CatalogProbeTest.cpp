/*
 * Runs the probe program as a separate process and judges it by exit code, output and the files it
 * writes. One test pins the printed form of a fixture description, the next rewrites the same
 * fixture and reads the result back, and the last feeds it broken or refused input. The read mode
 * serves as the measure for the rewrite mode: both files must print the same records. Files made
 * on the way lie in a temporary folder of each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Loopback.h"
#include "TempDir.h"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

const std::string probe = KVXCATALOG_PROBE;
const std::string fixtures = KVXCATALOG_FIXTURES;

TEST(CatalogProbeTest, ReadPrintsClassesInTheBuildersOrder) {
    auto r = run_program(probe, {"read", fixtures + "/description.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Values that are missing still hold their column, hence the runs of tabs. The accented
    // letters are expected as UTF-8 bytes, and the tab, line end and backslash inside Note's
    // default value in their escaped form.
    EXPECT_EQ(r.out,
              "CLASS\tBolt\tBoulon \xc3\xa0 t\xc3\xaate\tStartUp\t\t\t\t\tTRUE\n"
              "ATTRIBUT\tLength\tMagnitude\tLENGTH\t\tsp_IN\tPublic\tPublic\t12.5\n"
              "ATTRIBUT\tNote\tstring\t\t\t\t\t\ttab\\there\\nback\\\\slash \xe2\x82\xac\n"
              "CLASS\tMarker\t\tExtension\tBolt\t\t\t\t\n"
              "ATTRIBUT\tColour\tstring\t\tLIST\t\t\t\t\n"
              "Extend\tBolt\tMarks\n");
}

TEST(CatalogProbeTest, RewriteWritesLatin1ThatXmllintAndTheReaderAccept) {
    TempDir dir;
    std::string out = dir.file("out.xml");
    auto r = run_program(probe, {"rewrite", fixtures + "/description.xml", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = read_file(out);
    EXPECT_EQ(bytes.rfind("<?xml version='1.0' encoding='ISO-8859-1' ?>\n<!-- A description", 0), 0u) << bytes;
    // Latin-1 has one byte for each of these letters, so the UTF-8 pair c3 a0 becomes e0 and c3 aa
    // becomes ea.
    EXPECT_NE(bytes.find("NameNLS = \"Boulon \xe0 t\xeate\""), std::string::npos);
    // Tab and line end must be written as character references, because an XML parser turns the
    // bare characters in an attribute value into spaces. The euro sign has no place in ISO-8859-1
    // and is written as a reference too.
    EXPECT_NE(bytes.find("DefaultValue = \"tab&#x9;here&#xA;back\\slash &#x20AC;\""), std::string::npos) << bytes;
    // The end tag has 10 characters and three line ends follow, which makes 13. The last line end
    // is the one the probe adds after the document.
    EXPECT_EQ(bytes.substr(bytes.size() - 13), "</Catalog>\n\n\n");

    // A second, independent parser checks that the file is well formed, so an error shared by the
    // project's own writer and reader would not go unseen.
    auto lint = run_program("/usr/bin/xmllint", {"--noout", "--nonet", out});
    EXPECT_EQ(lint.status, 0) << lint.err;
    // What was written reads back as the original did.
    auto original = run_program(probe, {"read", fixtures + "/description.xml"});
    auto again = run_program(probe, {"read", out});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, original.out);
    // A second rewrite of the written file gives the same bytes but for the
    // text nodes, which gain the line ends the writer puts after start tags.
    std::string out2 = dir.file("out2.xml");
    ASSERT_EQ(run_program(probe, {"rewrite", out, out2}).status, 0);
    // Compares the records read, not the bytes, because the added line ends make the two files
    // differ.
    auto third = run_program(probe, {"read", out2});
    EXPECT_EQ(third.out, original.out);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(CatalogProbeTest, ParseErrorsNameFileLineAndColumn) {
    TempDir dir;
    std::string bad = dir.write("bad.xml", "<ROOT>\n<CLASS Name='a'>\n</ROOT>\n");
    auto r = run_program(probe, {"read", bad});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, bad + ":3:3: mismatched tag\n");
    EXPECT_EQ(r.out, "");

    std::string missing = dir.file("missing.xml");
    r = run_program(probe, {"rewrite", missing, dir.file("out.xml")});
    EXPECT_EQ(r.status, 6);
    // Line and column are 0 because nothing of the file could be read.
    EXPECT_EQ(r.err.rfind(missing + ":0:0: cannot open the file", 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.xml")));

    // An entity that points to a file outside the document must end in a parse error, not in the
    // contents of that file.
    std::string external = dir.write("ext.xml", "<!DOCTYPE R [<!ENTITY x SYSTEM '/etc/hostname'>]><R>&x;</R>");
    EXPECT_EQ(run_program(probe, {"read", external}).status, 6);
    // A document type naming an outside DTD is refused at its line, the DTD unread.
    std::string dtd = dir.write("ext.dtd", "<!ENTITY e 'FROM-DTD'>");
    std::string doctype = dir.write("doctype.xml", "<?xml version='1.0'?>\n<!DOCTYPE ROOT SYSTEM \"file://" + dtd +
                                                       "\">\n<ROOT><CLASS Name='a'/></ROOT>\n");
    r = run_program(probe, {"read", doctype});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err.rfind(doctype + ":2:", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("external DTD"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Wrong use, be it a missing file name or an unknown mode, gives 2 and so stays apart from the
    // 6 of a parse error.
    EXPECT_EQ(run_program(probe, {"read"}).status, 2);
    EXPECT_EQ(run_program(probe, {"write", bad, "x"}).status, 2);
}

}  // namespace
