// KVXZBQCatalogBuilder run as a user runs it: descriptions in a temporary
// folder, the message keys shown, the catalog read back from its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CatalogTools.h"

using testing_support::CatalogTools;
using testing_support::has_line;
using testing_support::lines_of;
using testing_support::read_file;

namespace {

// Folder of the test data, given by a macro that the build must define. It holds base.xml,
// parts.xml and the expected output and catalog files that the tests compare with.
const std::string fixtures = KVXZBQ_FIXTURES;

// The XML declaration and its line end take 39 bytes, and a test below cuts them off with
// substr(39) to put a DOCTYPE in front. Changing this first line means changing that number too.
std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ROOT><PACKAGE Name=\"CurrentCatalog\">\n" + body +
           "</PACKAGE></ROOT>\n";
}

// A start-up with attributes given as ready-made ATTRIBUT elements.
std::string startUp(const std::string& name, const std::string& attributes = {}, const std::string& extra = {}) {
    // NameNLS repeats the name, so messages and catalog lines show the same text twice, as in
    // [IDS_INFO_CREATE_SU|B|B]. The extra text lands inside the start tag and must be ready-made
    // attributes such as SuperName. Nothing is escaped, so a name holding a quote or < would break
    // the description.
    return "<CLASS Name=\"" + name + "\" NameNLS=\"" + name + "\" Stereotype=\"StartUp\" " + extra + ">" + attributes +
           "</CLASS>\n";
}

// Takes no default of its own: what is not passed in extra is absent from the element, and several
// tests depend on that difference between absent and given.
std::string attribute(const std::string& name, const std::string& type, const std::string& extra = {}) {
    return "<ATTRIBUT Name=\"" + name + "\" Type=\"" + type + "\" " + extra + "/>";
}

// GoogleTest makes a new fixture object for each test, so tools is made anew and catalogs built in
// one test are not handed to the next. A test that needs an existing catalog has to create it
// itself.
class Builder : public ::testing::Test {
protected:
    CatalogTools tools{KVXZBQ_BUILDER};

    // The prerequisite catalog prereq/Base.KVXfct with its derivable BaseSU.
    void MakeBase() {
        // A start-up names this catalog as Base.KVXfct, without the prereq folder it is written
        // to. Tests that derive from BaseSU must call MakeBase first. A failing ASSERT_EQ leaves
        // only this helper, not the test that called it.
        auto r = tools.build({"prereq/Base.KVXfct", "base", "CREATION", fixtures + "/base.xml"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // Writes the body as a description next to the catalog, a.KVXfct.xml for a.KVXfct, then runs
    // the builder with catalog, client identifier, mode and description in that order. Entries of
    // more, such as -simul, follow the description, and env changes the environment of this one
    // run.
    testing_support::RunResult Create(const std::string& catalog, const std::string& body,
                                      const std::vector<std::string>& more = {},
                                      const testing_support::EnvChanges& env = {}) {
        std::string desc = tools.dir.write(catalog + ".xml", xml(body));
        std::vector<std::string> args{catalog, "id", "CREATION", desc};
        args.insert(args.end(), more.begin(), more.end());
        return tools.build(args, env);
    }
    // Same steps as Create in the other mode. The description gets the ending .update.xml, so the
    // one the catalog was created from is not overwritten.
    testing_support::RunResult Update(const std::string& catalog, const std::string& body,
                                      const std::vector<std::string>& more = {},
                                      const testing_support::EnvChanges& env = {}) {
        std::string desc = tools.dir.write(catalog + ".update.xml", xml(body));
        std::vector<std::string> args{catalog, "id", "UPDATE", desc};
        args.insert(args.end(), more.begin(), more.end());
        return tools.build(args, env);
    }
    // Serves the .KVXfct file and the .KVXSpecs file alike. ExitCodesOfFailedRuns also calls it
    // before a catalog exists and compares the result with that of a later call.
    std::string Catalog(const std::string& name) { return read_file(tools.dir.file(name)); }
    bool Exists(const std::string& name) { return std::filesystem::exists(tools.dir.file(name)); }
};

// Messages and both files are compared as whole texts with the stored ones, so a change to a
// message, to the order of messages or to the file format needs new expected files as well.
TEST_F(Builder, BuildsTheFixtureCatalogWithItsMessagesInOrder) {
    MakeBase();
    auto r = tools.build({"parts.KVXfct", "id", "CREATION", fixtures + "/parts.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(fixtures + "/parts.out"));
    EXPECT_EQ(Catalog("parts.KVXfct"), read_file(fixtures + "/parts.KVXfct.golden"));
    EXPECT_EQ(Catalog("parts.KVXSpecs"), read_file(fixtures + "/parts.KVXSpecs.golden"));
}

// The sample description that the program's page builds: every class made
// without an error, and an update from the same description finds nothing
// to add, change or remove (a dry run would end with 255).
TEST_F(Builder, TheSampleDescriptionBuildsAndUpdatesToItself) {
    // Going up two folders from tests/ leads out of KVXZBQCatalogBuilder.m, to the samples folder
    // beside it. lexically_normal folds the two \"..\" steps away in the text alone, without
    // asking the file system.
    const std::string sample =
        (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../samples/data/fasteners.xml")
            .lexically_normal()
            .string();
    auto r = tools.build({"fasteners.KVXfct", "SAMPLES", "CREATION", sample});
    EXPECT_EQ(r.status, 0) << r.out;
    // Exit code 0 does not rule out errors: an attribute that cannot be made prints an error text
    // and the creation still ends with 0. The output is therefore searched as well.
    EXPECT_EQ(r.out.find("[IDS_ERROR_TEXT]"), std::string::npos) << r.out;
    for (const char* done : {"Fastener", "Hexagon bolt", "Hexagon nut", "Coating"})
        EXPECT_TRUE(has_line(r.out, std::string("[IDS_INFO_SU_OK|") + done + "]")) << done << "\n" << r.out;
    EXPECT_TRUE(has_line(Catalog("fasteners.KVXSpecs"), "DERIVABLE\tBolt")) << Catalog("fasteners.KVXSpecs");

    // With -simul the update compares and reports but saves nothing, so 0 together with the
    // closing line shows that the catalog agrees with its own description.
    auto u = tools.build({"fasteners.KVXfct", "SAMPLES", "UPDATE", sample, "-simul"});
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_TRUE(has_line(u.out, "[IDS_INFOSIMUL_CATALOG_OK]")) << u.out;
}

// Each row is one command line that must be turned down before any catalog is made. Exit code 1
// stands for wrong arguments, 6 for a description that cannot be parsed. The mode is matched with
// its case, so \"update\" is refused.
TEST_F(Builder, CommandLinesThatAskForNothingKnownChangeNothing) {
    // This description is a good one, so the rows that use it can fail only because of their other
    // arguments.
    std::string desc = tools.dir.write("d.xml", xml(startUp("A")));
    std::string bad = tools.dir.write("bad.xml", "<ROOT><CLASS Name=\"A\"></ROOT>");
    std::string dtd = tools.dir.write("ext.dtd", "<!ELEMENT ROOT ANY>");
    std::string doctype = tools.dir.write("doctype.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE ROOT SYSTEM \"file://" +
                                                             dtd + "\">\n" + xml(startUp("A")).substr(39));
    struct Row {
        std::vector<std::string> args;
        int status;
        // Start of the one line expected, not the whole of it, so columns and parser texts can
        // stay open. An empty value means that the run must print nothing.
        std::string firstLine;
    } rows[] = {
        {{"c.KVXfct", "id", "CREATION"}, 1, ""},
        {{"c.KVXfct", "id", "update", desc}, 1, "[IDS_ERROR_TEXT][IDS_ERROR_MODE|update]"},
        {{"c.KVXfct", "id", "CREATION", desc, "-simul", "x"}, 1, "[IDS_ERROR_TEXT][IDS_ERROR_USAGE]"},
        {{"c.KVXfct", "id", "CREATION", desc, "-simu"}, 1, "[IDS_ERROR_TEXT][IDS_ERROR_USAGE]"},
        {{"c.KVXfct", "id", "CREATION", tools.dir.file("missing.xml")}, 6,
         "[IDS_ERROR_TEXT][IDS_ERROR_PARSE_XML|" + tools.dir.file("missing.xml") + "|0|0|"},
        {{"c.KVXfct", "id", "CREATION", bad}, 6, "[IDS_ERROR_TEXT][IDS_ERROR_PARSE_XML|" + bad + "|1|"},
        {{"c.KVXfct", "id", "CREATION", doctype}, 6, "[IDS_ERROR_TEXT][IDS_ERROR_PARSE_XML|" + doctype + "|2|"},
        {{"c.KVXfct", "id", "UPDATE", tools.dir.str()}, 6, "[IDS_ERROR_TEXT][IDS_ERROR_PARSE_XML|"},
    };
    for (const auto& row : rows) {
        auto r = tools.build(row.args);
        SCOPED_TRACE(row.args.back());
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, "");
        auto lines = lines_of(r.out);
        if (row.firstLine.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            // The count is an ASSERT because lines[0] is read next. It also shows that these early
            // refusals end without the closing [IDS_INFO_CATALOG_KO] line of later failures.
            ASSERT_EQ(lines.size(), 1u) << r.out;
            // rfind with start position 0 can match only at the beginning, so this is a \"starts
            // with\" test.
            EXPECT_EQ(lines[0].rfind(row.firstLine, 0), 0u) << lines[0];
        }
        EXPECT_FALSE(Exists("c.KVXfct"));
    }
}

// Three stages on one name: a dry creation that leaves no file, a dry update that leaves both
// files as they were, and a real update that does remove B. The real creation between them works
// only because the dry one left nothing behind.
TEST_F(Builder, DryRunsChangeNoFile) {
    auto r = Create("a.KVXfct", startUp("A") + startUp("B"), {"-simul"});
    EXPECT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    // Guards the index lines.size() - 2 below, which would wrap around on output of fewer than two
    // lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "[IDS_INFO_SIMUL_MODE]");
    EXPECT_TRUE(has_line(r.out, "[IDS_INFO_NOSAVE]"));
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "[IDS_INFOSIMUL_CATALOG_OK]");
    EXPECT_FALSE(Exists("a.KVXfct"));
    EXPECT_FALSE(Exists("a.KVXSpecs"));

    ASSERT_EQ(Create("a.KVXfct", startUp("A", attribute("P", "string", "Visibility=\"Public\"")) + startUp("B")).status, 0);
    // Both files are kept as text, since a dry update must leave the specs file as untouched as
    // the catalog itself.
    const std::string catalog = Catalog("a.KVXfct"), specs = Catalog("a.KVXSpecs");
    // B is no longer described, A gains a public attribute.
    r = Update("a.KVXfct",
               startUp("A", attribute("P", "string", "Visibility=\"Public\"") +
                                attribute("Q", "string", "Visibility=\"Public\"")),
               {"-simul"});
    // Here the dry run reports differences by its exit code: 255, with the closing line ending in
    // INTEGRITE_KO. The dry creation above ended with 0.
    EXPECT_EQ(r.status, 255);
    lines = lines_of(r.out);
    // Gives the position of a line, or lines.size() when it is missing. The two checks that follow
    // need each other: the second proves that NOSAVE is there, and being smaller than that
    // position then proves that the removal line is there too.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("[IDS_INFO_SU_REMOVED|B]"), at("[IDS_INFO_NOSAVE]"));
    EXPECT_LT(at("[IDS_INFO_NOSAVE]"), static_cast<long>(lines.size()));
    EXPECT_EQ(lines.back(), "[IDS_INFOSIMUL_INTEGRITE_KO]");
    EXPECT_EQ(Catalog("a.KVXfct"), catalog);
    EXPECT_EQ(Catalog("a.KVXSpecs"), specs);

    // Without -simul the same removal is an ordinary result, so the exit code is 0 and B is gone
    // from the file.
    r = Update("a.KVXfct", startUp("A", attribute("P", "string", "Visibility=\"Public\"")));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "[IDS_INFO_SU_REMOVED|B]"));
    EXPECT_EQ(lines_of(r.out).back(), "[IDS_INFO_CATALOG_OK]");
    EXPECT_EQ(Catalog("a.KVXfct").find("STARTUP\tB"), std::string::npos);
}

TEST_F(Builder, TheCatalogManagerAndOtherMembersAreNeverRemoved) {
    // The catalog is written by hand to get a MEMBER line into it. A STARTUP line holds the name,
    // the shown name, the super name, which is empty here, and then the flags for exposed and
    // derivable.
    tools.dir.write("m.KVXfct", "KVXFCT 1\nCLIENTID\tid\nSTARTUP\tA\tA\t\t0\t0\nMEMBER\tSomeMember\n");
    // An empty description names no class, so the start-up A has to go, while the member that is
    // no start-up stays in the file without a message.
    auto r = Update("m.KVXfct", "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "[IDS_INFO_SU_REMOVED|A]"));
    EXPECT_FALSE(has_line(r.out, "[IDS_INFO_SU_REMOVED|SomeMember]"));
    EXPECT_FALSE(has_line(r.out, "[IDS_INFO_SU_REMOVED|KVXCatalogManager]"));
    EXPECT_NE(Catalog("m.KVXfct").find("MEMBER\tSomeMember"), std::string::npos);
}

TEST_F(Builder, AnEmptyDescriptionMakesAnEmptyCatalog) {
    auto r = Create("e.KVXfct", "");
    EXPECT_EQ(r.status, 0);
    // The whole output is the blank line that comes before the closing message and that message.
    // With no class described there is nothing else to report.
    EXPECT_EQ(r.out, "\n[IDS_INFO_CATALOG_OK]\n");
    EXPECT_EQ(Catalog("e.KVXfct"), "KVXFCT 1\nCLIENTID\tid\n");
    // Created once: a second creation fails and leaves it as it is.
    r = Create("e.KVXfct", startUp("A"));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has_line(r.out, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|e.KVXfct|[IDS_CAUSE_CATALOG_EXISTS]]"));
    EXPECT_EQ(Catalog("e.KVXfct"), "KVXFCT 1\nCLIENTID\tid\n");
}

// Any catalog name the folder takes is written, however close its files'
// names come to the longest folder entry: the temporary names stay short.
TEST_F(Builder, CatalogsWithTheLongestNamesAreBuilt) {
    // Written under a short name of its own instead of through Create, which would append .xml to
    // the catalog name: 253 + 4 = 257 bytes is more than the usual limit of 255 for a folder
    // entry.
    const std::string desc = tools.dir.write("long.xml", xml(startUp("A")));
    // The ending .KVXfct takes 7 bytes, so length is that of the full file name. For 253 the name
    // has 246 letters and its .KVXSpecs file comes to 246 + 9 = 255 bytes, just at the limit.
    for (size_t length : {240u, 247u, 253u}) {  // NAME.KVXSpecs takes 2 bytes more
        const std::string catalog = std::string(length - 7, 'c') + ".KVXfct";
        auto r = tools.build({catalog, "id", "CREATION", desc});
        EXPECT_EQ(r.status, 0) << length << ": " << r.out;
        EXPECT_TRUE(Exists(catalog)) << length;
        // Looks at each entry of the folder, so a temporary file left by an earlier length is
        // found as well.
        for (const auto& e : std::filesystem::directory_iterator(tools.dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// A creation that fails names the catalog and why: only a file already there
// is told to exist; a missing folder or a file in the way of one is named.
TEST_F(Builder, ACreationThatFailsSaysWhy) {
    tools.dir.write("taken.KVXfct", "KVXFCT 1\nCLIENTID\tid\n");
    tools.dir.write("plain.txt", "text");
    std::filesystem::create_directory(tools.dir.file("folder.KVXfct"));
    struct Row {
        std::string catalog;
        std::string line;
    } rows[] = {
        {"taken.KVXfct", "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|taken.KVXfct|[IDS_CAUSE_CATALOG_EXISTS]]"},
        {"folder.KVXfct", "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|folder.KVXfct|[IDS_CAUSE_CATALOG_EXISTS]]"},
        {"no/such/n.KVXfct",
         "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|no/such/n.KVXfct|[IDS_CAUSE_FOLDER_MISSING|no/such]]"},
        {tools.dir.file("gone") + "/n.KVXfct", "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|" + tools.dir.file("gone") +
                                                   "/n.KVXfct|[IDS_CAUSE_FOLDER_MISSING|" + tools.dir.file("gone") + "]]"},
        {"plain.txt/n.KVXfct",
         "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|plain.txt/n.KVXfct|[IDS_CAUSE_NOT_A_FOLDER|plain.txt]]"},
        {"plain.txt/sub/n.KVXfct",
         "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|plain.txt/sub/n.KVXfct|[IDS_CAUSE_NOT_A_FOLDER|plain.txt/sub]]"},
    };
    const std::string desc = tools.dir.write("a.xml", xml(startUp("A")));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.catalog);
        auto r = tools.build({row.catalog, "id", "CREATION", desc});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(has_line(r.out, row.line)) << r.out;
        EXPECT_EQ(lines_of(r.out).back(), "[IDS_INFO_CATALOG_KO]");
    }
    // The refused creation must not have touched the file that was already there, nor made the
    // missing folders of no/such.
    EXPECT_EQ(Catalog("taken.KVXfct"), "KVXFCT 1\nCLIENTID\tid\n");
    EXPECT_FALSE(Exists("no"));

    // In the words a user reads: the folder is named, and nothing says the
    // catalog may exist.
    auto r = tools.build({"no/such/n.KVXfct", "id", "CREATION", desc}, {{"KVX_MSG_SHOW_KEYS", std::nullopt}});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("no/such/n.KVXfct cannot be created: its folder no/such does not exist"), std::string::npos)
        << r.out;
    // The closing bracket matters: the correct sentence itself contains \"does not exist\", so a
    // search for the bare word would fail on good output.
    EXPECT_EQ(r.out.find("exist)"), std::string::npos) << r.out;
}

// One row per way a run fails: the mode, what is made to fail, the exit code
// and the line that says why.
TEST_F(Builder, ExitCodesOfFailedRuns) {
    MakeBase();
    // Also the content of the catalog that each UPDATE row starts from. A row that passes small
    // again describes no change, so its failure comes from the step made to fail; rows with other
    // bodies add or alter something.
    const std::string small = startUp("A", attribute("N", "integer", "DefaultValue=\"1\""));
    const std::string ext = "<CLASS Name=\"X\" NameNLS=\"X\" Stereotype=\"Extension\"/>";
    const std::string fromBase =
        startUp("H", "", "SuperName=\"BaseSU\" SuperNamePackage=\"Base.KVXfct\"");
    struct Row {
        const char* mode;
        std::string body;
        // Name of the step that is to fail, handed over in KVXSPECS_FAIL. When empty the variable
        // is not set, and the body of the row is what makes the run fail.
        std::string fail;
        int status;
        std::string line;
    } rows[] = {
        {"CREATION", small, "create_session", 1, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_SESSION]"},
        {"CREATION", small, "create_catalog", 2, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_CATALOG|"},
        {"CREATION", small, "set_client_id", 3, "[IDS_ERROR_TEXT][IDS_ERROR_SET_CLIENTID]"},
        {"CREATION", fromBase, "qi:KVXICatalogManager", 4, "[IDS_ERROR_TEXT][IDS_ERROR_QI|KVXICatalogManager]"},
        {"CREATION", small, "create_startup", 4, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_SU]"},
        // In a creation every start-up that fails ends the run with 4.
        {"CREATION", ext, "qi:KVXIExtensionFactory", 4, "[IDS_ERROR_TEXT][IDS_ERROR_QI|KVXIExtensionFactory]"},
        {"CREATION", ext, "qi:KVXISpecObject", 4, "[IDS_ERROR_TEXT][IDS_ERROR_QI|KVXISpecObject]"},
        {"CREATION", ext, "create_extension", 4, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_EXTENSION]"},
        {"CREATION", small, "save_catalog", 5, "[IDS_ERROR_TEXT][IDS_ERROR_SAVE_DOCUMENT|"},
        {"CREATION", small, "delete_session", 7, "[IDS_ERROR_TEXT][IDS_ERROR_DELETE_SESSION]"},
        {"CREATION", startUp("O", "", "SuperName=\"BaseSU\" SuperNamePackage=\"Other.KVXfct\""), "", 4,
         "[IDS_ERROR_TEXT][IDS_ERROR_OPEN_PREREQ_CATALOG|]"},
        {"UPDATE", small, "create_session", 1, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_SESSION]"},
        {"UPDATE", small, "upgrade_catalog", 2, "[IDS_ERROR_TEXT][IDS_ERROR_UPGRADE_CATALOG|"},
        {"UPDATE", small, "qi:KVXISpecAttrAccess", 1, "[IDS_ERROR_TEXT][IDS_ERROR_QI|KVXISpecAttrAccess]"},
        {"UPDATE", small, "container", 0, "[IDS_ERROR_TEXT][IDS_ERROR_GET_CONTAINER]"},
        {"UPDATE", startUp("A", attribute("N", "real")), "", 1, "[IDS_ERROR_TEXT][IDS_ERROR_CHANGE_ATT_TYPE|N]"},
        {"UPDATE", small + startUp("O", "", "SuperName=\"BaseSU\" SuperNamePackage=\"Other.KVXfct\""), "", 5,
         "[IDS_ERROR_TEXT][IDS_ERROR_OPEN_PREREQ_CATALOG|]"},
        {"UPDATE", small + ext, "create_extension", 4, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_EXTENSION]"},
        {"UPDATE", small + ext, "qi:KVXIExtensionFactory", 3, "[IDS_ERROR_TEXT][IDS_ERROR_QI|KVXIExtensionFactory]"},
        {"UPDATE", small + ext, "qi:KVXISpecObject", 3, "[IDS_ERROR_TEXT][IDS_ERROR_QI|KVXISpecObject]"},
        {"UPDATE", small + startUp("B"), "create_startup", 4, "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_SU]"},
        {"UPDATE", small, "save_catalog", 5, "[IDS_ERROR_TEXT][IDS_ERROR_SAVE_DOCUMENT|"},
        {"UPDATE", small, "delete_session", 7, "[IDS_ERROR_TEXT][IDS_ERROR_DELETE_SESSION]"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.fail + " " + row.line);
        // A name of its own for each row, c0.KVXfct, c1.KVXfct and so on, so a catalog left by one
        // row cannot make the next creation fail.
        const std::string name = "c" + std::to_string(n++) + ".KVXfct";
        if (std::string(row.mode) == "UPDATE") {
            // Runs without the env of the row. Were the failure switched on here already, the
            // catalog to update would not come about.
            ASSERT_EQ(Create(name, small).status, 0);
        }
        // Taken after the preparing creation and before the run under test. For a CREATION row the
        // file is not there yet, so the comparison below asks that this is still so afterwards.
        const std::string before = Catalog(name);
        testing_support::EnvChanges env;
        if (!row.fail.empty()) env.push_back({"KVXSPECS_FAIL", row.fail});
        auto r = std::string(row.mode) == "UPDATE" ? Update(name, row.body, {}, env) : Create(name, row.body, {}, env);
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_EQ(r.err, "");
        bool found = false;
        // The expected text is the beginning of a line, since several messages go on with a path
        // or a cause after the last bar.
        for (const auto& l : lines_of(r.out)) found = found || l.rfind(row.line, 0) == 0;
        EXPECT_TRUE(found) << r.out;
        // Code 0 is a run that went through despite its message, and 7 comes from closing the
        // session, so neither is held to the closing KO line or to an unchanged file.
        if (row.status != 0 && row.status != 7) {
            EXPECT_EQ(lines_of(r.out).back(), "[IDS_INFO_CATALOG_KO]");
            EXPECT_EQ(Catalog(name), before);  // nothing saved
        }
    }
    // An empty client identifier is refused.
    auto r = tools.build({"empty.KVXfct", "", "CREATION", tools.dir.write("s.xml", xml(small))});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has_line(r.out, "[IDS_ERROR_TEXT][IDS_ERROR_SET_CLIENTID]"));
    EXPECT_FALSE(Exists("empty.KVXfct"));
}

TEST_F(Builder, ASaveThatFailsLeavesTheOldFilesAsTheyWere) {
    // Made without a size limit, so that both files exist and have known contents before the save
    // that fails.
    ASSERT_EQ(Create("big.KVXfct", startUp("A", attribute("P", "string", "Visibility=\"Public\""))).status, 0);
    const std::string catalog = Catalog("big.KVXfct"), specs = Catalog("big.KVXSpecs");
    std::string body;
    // Forty attributes with default values make the new catalog too big for the limit of 512 set
    // below, while the description itself is written beforehand by the test and is not bound by
    // it.
    for (int i = 0; i < 40; ++i) body += attribute("Attribute" + std::to_string(i), "string", "DefaultValue=\"some text\"");
    std::string desc = tools.dir.write("big.xml", xml(startUp("A", attribute("P", "string", "Visibility=\"Public\"") + body)));
    // Goes through limited instead of Update, because Update starts the builder with no limit on
    // file size.
    auto r = tools.limited(tools.builder(), 512, {"big.KVXfct", "id", "UPDATE", desc});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    // The cause is named: here the file that could not grow.
    bool named = false;
    for (const auto& l : lines_of(r.out))
        named = named || (l.rfind("[IDS_ERROR_TEXT][IDS_ERROR_SAVE_DOCUMENT|", 0) == 0 &&
                          l.find("big.KVXfct") != std::string::npos && l.find("File too large") != std::string::npos);
    EXPECT_TRUE(named) << r.out;
    // Both files are checked, since a save that replaced one and failed on the other would leave a
    // pair that does not match.
    EXPECT_EQ(Catalog("big.KVXfct"), catalog);
    EXPECT_EQ(Catalog("big.KVXSpecs"), specs);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tools.dir.path())) ++files;
    // By name: big.KVXfct, big.KVXSpecs, big.KVXfct.xml from Create, big.xml and the prereq
    // folder. The iterator does not go into subfolders, so prereq counts as one.
    EXPECT_EQ(files, 5u);  // the two files, two descriptions and prereq/: no temporary file left
}

// The rules of one start-up, each with a small description and the lines it
// must (and must not) print.
TEST_F(Builder, StartUpAndAttributeRules) {
    struct Row {
        const char* what;
        std::string created;  // the catalog first created
        std::string updated;  // then updated with this, when not empty
        // Exit code of the last run of the row; when there is an update, the creation before it
        // must have ended with 0.
        int status;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
        // Pieces of the catalog file, which may span line ends. \"0\\t0\\nATTR\" shows that no
        // VALUE line follows the attribute, so its default was not stored. The two EXTDECL lines
        // in a row show that the update kept the old declaration, added the new one after it and
        // has nothing for the class None in between.
        std::vector<std::string> inCatalog;
    } rows[] = {
        {"an existing start-up is left as it is in a creation",
         startUp("A") + startUp("A", attribute("X", "string")) + startUp("B", "", "SuperName=\"A\" SuperNamePackage=\"CurrentCatalog\""),
         "", 0, {"[IDS_INFO_CREATE_SU|B|B]"}, {"X"}, {"STARTUP\tB\tB\tA\t0\t0"}},
        {"a class that is neither start-up nor extension is skipped",
         "<CLASS Name=\"P\">" + attribute("X", "string") + "</CLASS>" + startUp("A"), "", 0,
         {"[IDS_INFO_SU_SKIPPED|P]", "[IDS_INFO_SU_OK|A]"}, {"X", "[IDS_INFO_ATT_ADDED|X]"}, {"STARTUP\tA"}},
        {"a cycle of two super names",
         startUp("A", "", "SuperName=\"B\" SuperNamePackage=\"CurrentCatalog\"") +
             startUp("B", "", "SuperName=\"A\" SuperNamePackage=\"CurrentCatalog\""),
         "", 4, {"[IDS_ERROR_TEXT][IDS_ERROR_SUPER_CYCLE|A]", "[IDS_INFO_CATALOG_KO]"}, {"[IDS_INFO_CREATE_SU|A|A]"}, {}},
        {"a start-up deriving from itself", startUp("A", "", "SuperName=\"A\" SuperNamePackage=\"CurrentCatalog\""), "",
         4, {"[IDS_ERROR_TEXT][IDS_ERROR_SUPER_CYCLE|A]"}, {}, {}},
        {"an attribute given twice and one of an unknown type",
         startUp("A", attribute("X", "string", "Visibility=\"Public\"") + attribute("X", "integer", "Visibility=\"Public\"") +
                          attribute("Y", "decimal", "Visibility=\"Public\"")),
         "", 0,
         {"[IDS_INFO_ATT_ADDED|X]", "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_ATT|X|integer]",
          "[IDS_ERROR_TEXT][IDS_ERROR_CREATE_ATT|Y|decimal]", "[IDS_INFO_SU_OK|A]"},
         {"[IDS_INFO_ATT_ADDED|Y]"}, {"ATTR\tA\tX\t18"}},
        {"exposed without being derivable; a list takes no default; a boolean \"yes\" sets none",
         startUp("A", attribute("L", "integer", "CollectionType=\"LIST\" DefaultValue=\"4\"") +
                          attribute("B", "boolean", "DefaultValue=\"yes\"") +
                          attribute("P", "string", "Visibility=\"Public\"")),
         "", 0, {}, {}, {"STARTUP\tA\tA\t\t1\t0", "ATTR\tA\tL\t25\t28\t\t0\t0\nATTR", "ATTR\tA\tB\t8\t\t\t0\t0\nATTR"}},
        {"a super name in a package outside the search path", startUp("Z"),
         startUp("A", "", "SuperName=\"S\" SuperNamePackage=\"../../etc/passwd\""), 5,
         {"[IDS_ERROR_TEXT][IDS_ERROR_OPEN_PREREQ_CATALOG|]"}, {}, {}},
        {"an absolute package path", startUp("Z"), startUp("A", "", "SuperName=\"S\" SuperNamePackage=\"/etc/passwd\""), 5,
         {"[IDS_ERROR_TEXT][IDS_ERROR_OPEN_PREREQ_CATALOG|]"}, {}, {}},
        {"update: propagation absent against flag 0, default absent against a value",
         startUp("A", attribute("N", "integer", "DefaultValue=\"2\" InstancePropagation=\"Private\" AccessMode=\"sp_IN\"")),
         startUp("A", attribute("N", "integer", "AccessMode=\"sp_OUT\"")), 0,
         {"[IDS_INFO_ATT_ACCESS_CHANGED|N|]", "[IDS_INFO_ATT_QUALITY_CHANGED|N|sp_OUT]",
          "[IDS_INFO_ATT_DEFAULTVALUE_UNSET|N]"},
         {}, {"ATTR\tA\tN\t28\t\t\t2\t0\n"}},
        {"update: new values, a new name, an attribute no longer named",
         startUp("A", attribute("S", "string", "DefaultValue=\"a\"") + attribute("R", "real", "DefaultValue=\"1.5\"") +
                          attribute("Gone", "string")),
         "<CLASS Name=\"A\" NameNLS=\"Ä\" Stereotype=\"StartUp\">" +
             attribute("S", "string", "DefaultValue=\"b\" InstancePropagation=\"Public\" AccessMode=\"sp_NEUTRAL\"") +
             attribute("R", "real", "DefaultValue=\"1.50\" InstancePropagation=\"Private\" AccessMode=\"sp_NEUTRAL\"") +
             attribute("T", "boolean", "DefaultValue=\"maybe\"") + "</CLASS>",
         0,
         {"[IDS_INFO_CHECK_SU|A]", "[IDS_INFO_NAME_CHANGED|Ä]", "[IDS_INFO_ATT_ACCESS_CHANGED|S|Public]",
          "[IDS_INFO_ATT_DEFAULTVALUE_CHANGED|S|b]", "[IDS_INFO_ATT_ADDED|T]", "[IDS_INFO_ATT_REMOVED|Gone]",
          "[IDS_INFO_SU_OK|A]"},
         {"[IDS_INFO_ATT_DEFAULTVALUE_CHANGED|R|1.50]"}, {"STARTUP\tA\tÄ\t", "VALUE\tA\tS\tb"}},
        {"update: inherited attributes stay, an extension keeps what it names",
         startUp("A", attribute("I", "string")) +
             startUp("B", attribute("O", "string"), "SuperName=\"A\" SuperNamePackage=\"CurrentCatalog\"") +
             "<CLASS Name=\"X\" NameNLS=\"X\" Stereotype=\"Extension\" SuperName=\"A\" SuperNamePackage=\"CurrentCatalog\">" +
             attribute("E", "string") + "<Extend Class=\"A\" Container=\"C\"/><Extend Class=\"None\" Container=\"C\"/></CLASS>",
         startUp("A", attribute("I", "string")) + startUp("B", attribute("O", "string")) +
             "<CLASS Name=\"X\" NameNLS=\"X\" Stereotype=\"Extension\">" + attribute("E", "string") +
             "<Extend Class=\"B\" Container=\"D\"/></CLASS>",
         0, {"[IDS_INFO_SU_OK|X]"}, {"[IDS_INFO_ATT_REMOVED|I]", "[IDS_INFO_ATT_REMOVED|E]"},
         {"ATTR\tB\tO", "ATTR\tX\tE", "EXTDECL\tX\tA\tC\nEXTDECL\tX\tB\tD\n"}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "r" + std::to_string(n++) + ".KVXfct";
        auto r = Create(name, row.created);
        if (!row.updated.empty()) {
            // Stops the test here, because an update of a catalog that was not created would say
            // nothing about the rule.
            ASSERT_EQ(r.status, 0) << r.out;
            r = Update(name, row.updated);
        }
        EXPECT_EQ(r.status, row.status) << r.out;
        for (const auto& l : row.lines) EXPECT_TRUE(has_line(r.out, l)) << l << "\n" << r.out;
        for (const auto& l : row.absent) EXPECT_FALSE(has_line(r.out, l)) << l << "\n" << r.out;
        const std::string catalog = Catalog(name);
        for (const auto& c : row.inCatalog) EXPECT_NE(catalog.find(c), std::string::npos) << c << "\n" << catalog;
        // Applies to failed creations, which must leave no file. After a failed update the catalog
        // from the creation is still expected, so those rows are passed over.
        if (row.status != 0 && row.updated.empty()) {
            EXPECT_FALSE(Exists(name));
        }
    }
}

// The second X fails because the name is taken, and Y because decimal is no known type. All three
// ask to be public, yet only the X that was made may appear as public.
TEST_F(Builder, AttributesNotMadeAreNotPublicAndADryRunSaysSo) {
    const std::string body = startUp("A", attribute("X", "string", "Visibility=\"Public\"") +
                                              attribute("X", "string", "Visibility=\"Public\"") +
                                              attribute("Y", "decimal", "Visibility=\"Public\""));
    // Run before the real creation, while the name is still free. The same description gives 255
    // here and 0 in the real run, so the dry run is the one that tells by its exit code that
    // something is amiss.
    auto r = Create("p.KVXfct", body, {"-simul"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(lines_of(r.out).back(), "[IDS_INFOSIMUL_INTEGRITE_KO]");
    ASSERT_EQ(Create("p.KVXfct", body).status, 0);
    // Compared as a whole text, so a second PUBLIC line for X or one for Y would show.
    EXPECT_EQ(Catalog("p.KVXSpecs"), "KVXSPECS 1\nPUBLIC\tA\tX\n");
}

TEST_F(Builder, AStartUpDerivedFromAPrerequisiteKeepsWhatItInherits) {
    MakeBase();
    const std::string heavy = startUp("H", attribute("Load", "integer"), "SuperName=\"BaseSU\" SuperNamePackage=\"Base.KVXfct\"");
    auto r = Create("h.KVXfct", heavy);
    ASSERT_EQ(r.status, 0) << r.out;
    // The prerequisite is recorded by its file name without the folder, on the line before the
    // start-up, and the super name stands in the third field of STARTUP.
    EXPECT_NE(Catalog("h.KVXfct").find("PREREQ\tBase.KVXfct\nSTARTUP\tH\tH\tBaseSU\t"), std::string::npos);
    // The new description gives neither attributes nor a super name. Load belongs to H itself and
    // is removed; Weight and Code must not be reported as removed although they are not named
    // either.
    r = Update("h.KVXfct", startUp("H"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "[IDS_INFO_ATT_REMOVED|Load]"));
    EXPECT_FALSE(has_line(r.out, "[IDS_INFO_ATT_REMOVED|Weight]"));
    EXPECT_FALSE(has_line(r.out, "[IDS_INFO_ATT_REMOVED|Code]"));
}

}  // namespace
