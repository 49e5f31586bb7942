/*
 * Tests DOMParser on in-memory documents and on files in a temporary directory. Most cases go
 * through parse_text, which parses with a fresh parser, checks that the result, the error flag and
 * the document agree, and returns copies for closer checks. The cases cover node order and kinds,
 * encodings, refusal of outside entities and DTDs, the depth limit and error positions. Tests that
 * need a setting or a reused parser drive DOMParser directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "DOMParser.h"
#include "TempDir.h"

namespace {

using testing_support::TempDir;

// What is kept of one parse. The handle and the error are held by value, so they can be examined
// after the parser is gone.
struct Parsed {
    bool ok;
    DOM_Document doc;
    DOMParseError error;
};

// Checks for every input that success, hasError and a non-null document go together, so the tests
// need not repeat it.
Parsed parse_text(std::string_view bytes) {
    DOMParser parser;
    parser.setValidationScheme(DOMParser::Val_Never);
    bool ok = parser.parseMemory(bytes, "test.xml");
    EXPECT_EQ(ok, !parser.hasError());
    EXPECT_EQ(ok, !parser.getDocument().isNull());
    return {ok, parser.getDocument(), parser.getError()};
}

// Writes each code unit low byte first: U+20AC becomes AC 20, and a leading U+FEFF becomes the
// mark FF FE that tells expat the byte order.
std::string utf16le(std::u16string_view text) {
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xff));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Reads from the first CLASS in the document, so the parse must have succeeded.
std::string first_value(const Parsed& p, const char* attribute) {
    DOM_Element e(p.doc.getElementsByTagName("CLASS").item(0));
    return e.getAttribute(attribute).transcode();
}

TEST(DOMParserTest, AttributesComeInDocumentOrderAndNodesInTheirKinds) {
    Parsed p = parse_text(
        "<?xml version='1.0'?>\n<!-- before -->\n<ROOT><PACKAGE Name='CurrentCatalog'>"
        "<CLASS Zeta='z' Name=\"A &amp; &lt;B&gt; &#x20AC;\" Alpha=''>text &amp; more<![CDATA[<raw>]]><?pi data?>"
        "<!--c--></CLASS></PACKAGE></ROOT>\n");
    ASSERT_TRUE(p.ok) << p.error.message;
    DOM_NamedNodeMap atts = DOM_Element(p.doc.getElementsByTagName("CLASS").item(0)).getAttributes();
    // The names are in neither alphabetical nor reverse order, so a sorted container would fail
    // the checks below.
    ASSERT_EQ(atts.getLength(), 3u);
    EXPECT_EQ(atts.item(0).getNodeName(), "Zeta");
    EXPECT_EQ(atts.item(1).getNodeValue(), "A & <B> \xe2\x82\xac");
    EXPECT_EQ(atts.item(2).getNodeName(), "Alpha");

    DOM_Node first = p.doc.getFirstChild();
    EXPECT_EQ(first.getNodeType(), DOM_Node::COMMENT_NODE);
    EXPECT_EQ(first.getNodeValue(), " before ");
    // The line break between the comment and ROOT makes no node, so the two are direct siblings.
    EXPECT_EQ(first.getNextSibling(), p.doc.getDocumentElement());

    DOM_Node n = p.doc.getElementsByTagName("CLASS").item(0).getFirstChild();
    std::vector<std::pair<short, std::string>> kids;
    for (; !n.isNull(); n = n.getNextSibling()) kids.emplace_back(n.getNodeType(), n.getNodeValue().transcode());
    // The text around &amp; arrives as one node, while the CDATA section next to it stays a node
    // of its own.
    EXPECT_EQ(kids, (std::vector<std::pair<short, std::string>>{{DOM_Node::TEXT_NODE, "text & more"},
                                                                 {DOM_Node::CDATA_SECTION_NODE, "<raw>"},
                                                                 {DOM_Node::PROCESSING_INSTRUCTION_NODE, "data"},
                                                                 {DOM_Node::COMMENT_NODE, "c"}}));
}

// Each row gives the raw bytes and the name expected in UTF-8. The refused rows fail at different
// points: EUC-JP has bytes that begin longer sequences, the name with slashes never reaches iconv,
// IBM037 does not keep the ASCII positions, and C3 must be followed by a continuation byte, not by
// a parenthesis.
TEST(DOMParserTest, Encodings) {
    struct Case {
        const char* label;
        std::string bytes;
        bool ok;
        const char* name;  // the CLASS Name in UTF-8
    } cases[] = {
        {"utf-8", "<?xml version='1.0' encoding='UTF-8'?><CLASS Name='\xc3\xa9t\xc3\xa9'/>", true, "\xc3\xa9t\xc3\xa9"},
        {"latin-1", "<?xml version='1.0' encoding='ISO-8859-1' ?><CLASS Name='\xe9t\xe9'/>", true, "\xc3\xa9t\xc3\xa9"},
        {"ascii", "<?xml version='1.0' encoding='US-ASCII'?><CLASS Name='plain'/>", true, "plain"},
        {"windows-1252 through iconv", "<?xml version='1.0' encoding='windows-1252'?><CLASS Name='\x80\xe9'/>", true,
         "\xe2\x82\xac\xc3\xa9"},
        {"utf-16", utf16le(u"\xfeff<CLASS Name='\x20ac'/>"), true, "\xe2\x82\xac"},
        {"unknown code page", "<?xml version='1.0' encoding='x-no-such-page'?><CLASS Name='a'/>", false, ""},
        {"multi-byte code page", "<?xml version='1.0' encoding='EUC-JP'?><CLASS Name='a'/>", false, ""},
        {"not ASCII-compatible", "<?xml version='1.0' encoding='IBM037'?><CLASS Name='a'/>", false, ""},
        {"name that is no code page name", "<?xml version='1.0' encoding='../../x'?><CLASS Name='a'/>", false, ""},
        {"bad UTF-8", "<CLASS Name='\xc3('/>", false, ""},
    };
    for (const auto& c : cases) {
        Parsed p = parse_text(c.bytes);
        EXPECT_EQ(p.ok, c.ok) << c.label << ": " << p.error.message;
        // A failed parse has no document to read the name from, and a wrong outcome was already
        // reported above.
        if (p.ok && c.ok) {
            EXPECT_EQ(first_value(p, "Name"), c.name) << c.label;
        }
    }
}

// The files named by the entities and DTDs really exist, so a refusal cannot come from a missing
// file. The nested entities start from ten characters and grow tenfold in eight steps, to
// 1,000,000,000, which expat's amplification limit must stop.
TEST(DOMParserTest, NothingOutsideTheFileIsRead) {
    TempDir dir;
    std::string secret = dir.write("secret.txt", "SECRET");
    std::string dtd = dir.write("ext.dtd", "<!ENTITY e 'FROM-DTD'>");
    struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"external entity", "<!DOCTYPE R [<!ENTITY x SYSTEM 'file://" + secret + "'>]><R><CLASS Name='&x;'/>&x;</R>"},
        {"external entity in content", "<!DOCTYPE R [<!ENTITY x SYSTEM '" + secret + "'>]><R>&x;</R>"},
        {"entity of an external DTD", "<!DOCTYPE R SYSTEM '" + dtd + "'><R>&e;</R>"},
        {"parameter entity", "<!DOCTYPE R [<!ENTITY % p SYSTEM '" + dtd + "'> %p;]><R>&e;</R>"},
        {"billion laughs",
         "<!DOCTYPE R [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
         "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
         "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
         "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>"
         "<!ENTITY i '&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;'>]><R>&i;</R>"},
        {"too deep", ""},
    };
    // The deep case: MaxDepth + 1 nested elements.
    std::string deep;
    for (unsigned i = 0; i <= DOMParser::MaxDepth; ++i) deep += "<a>";
    // The index is that of the "too deep" row; a row added before it must move the index too.
    cases[5].text = deep;
    for (const auto& c : cases) {
        Parsed p = parse_text(c.text);
        EXPECT_FALSE(p.ok) << c.label;
        // A line above 0 shows that the refusal came from parsing and has a position.
        EXPECT_GT(p.error.line, 0u) << c.label;
        EXPECT_FALSE(p.error.message.empty()) << c.label;
    }
    // An internal entity is expanded into the text.
    Parsed inner = parse_text("<!DOCTYPE R [<!ENTITY x 'inner'>]><R><CLASS Name='a&x;b'/></R>");
    ASSERT_TRUE(inner.ok) << inner.error.message;
    EXPECT_EQ(first_value(inner, "Name"), "ainnerb");
    // Exactly MaxDepth levels, properly closed, must still pass: the limit itself is allowed.
    std::string nested;
    for (unsigned i = 0; i < DOMParser::MaxDepth; ++i) nested += "<a>";
    for (unsigned i = 0; i < DOMParser::MaxDepth; ++i) nested += "</a>";
    EXPECT_TRUE(parse_text(nested).ok);
}

TEST(DOMParserTest, ADocumentTypeNamingAnExternalDtdIsRefusedAtItsLine) {
    TempDir dir;
    std::string dtd = dir.write("ext.dtd", "<!ELEMENT ROOT ANY>");
    for (const std::string& doctype :
         {"<!DOCTYPE ROOT SYSTEM \"file://" + dtd + "\">", "<!DOCTYPE ROOT SYSTEM '" + dtd + "'>",
          std::string("<!DOCTYPE ROOT PUBLIC \"-//X//DTD X//EN\" \"x.dtd\">"),
          "<!DOCTYPE ROOT SYSTEM '" + dtd + "' [<!ELEMENT ROOT ANY>]>"}) {
        Parsed p = parse_text("<?xml version='1.0'?>\n\n" + doctype + "\n<ROOT/>\n");
        EXPECT_FALSE(p.ok) << doctype;
        EXPECT_EQ(p.error.line, 3u) << doctype;
        EXPECT_NE(p.error.message.find("external DTD"), std::string::npos) << p.error.message;
    }
    // A document type with only an internal subset still reads.
    EXPECT_TRUE(parse_text("<!DOCTYPE ROOT [<!ELEMENT ROOT ANY>]>\n<ROOT/>").ok);
    // A reader that allows the name reads the document, and still not the DTD.
    DOMParser allowing;
    allowing.setExternalDtdAllowed(true);
    // The setting belongs to the parser object and holds for both parses. This document needs
    // nothing from the DTD, so it reads.
    EXPECT_TRUE(allowing.parseMemory("<!DOCTYPE ROOT SYSTEM '" + dtd + "'>\n<ROOT/>", "a.xml"));
    std::string dtdEntity = dir.write("ent.dtd", "<!ENTITY e 'FROM-DTD'>");
    // The entity is declared in the DTD alone, so the failure proves that the file was not read
    // even though naming it is allowed.
    EXPECT_FALSE(allowing.parseMemory("<!DOCTYPE ROOT SYSTEM '" + dtdEntity + "'>\n<ROOT>&e;</ROOT>", "b.xml"));
}

// The mismatch is reported at the name in the end tag: two spaces and "</" take columns 1 to 4, so
// ROOT starts at column 5.
TEST(DOMParserTest, ErrorsNameFileLineAndColumn) {
    Parsed p = parse_text("<ROOT>\n  <CLASS Name='a'>\n  </ROOT>\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error.file, "test.xml");
    EXPECT_EQ(p.error.line, 3u);
    EXPECT_EQ(p.error.column, 5u);
    EXPECT_EQ(p.error.message, "mismatched tag");
    EXPECT_FALSE(parse_text("").ok);
    EXPECT_FALSE(parse_text("<a/><b/>").ok);

    TempDir dir;
    std::string good = dir.write("good.xml", "<ROOT><CLASS Name='x'/></ROOT>");
    DOMParser parser;
    // A successful parse comes first, so the loop below also proves that each failure drops the
    // earlier document.
    ASSERT_TRUE(parser.parse(good.c_str()));
    EXPECT_EQ(parser.getDocument().getDocumentElement().getTagName(), "ROOT");

    std::filesystem::create_directories(dir.file("folder.xml"));
    // The FIFO has no writer, so a plain blocking open would hang the test here.
    ASSERT_EQ(::mkfifo(dir.file("fifo.xml").c_str(), 0600), 0);
    // The missing file fails in open, the folder and the FIFO in the regular-file check; all three
    // give position 0, 0 and a "cannot open" message.
    for (std::string path : {dir.file("missing.xml"), dir.file("folder.xml"), dir.file("fifo.xml")}) {
        EXPECT_FALSE(parser.parse(path.c_str())) << path;
        EXPECT_TRUE(parser.getDocument().isNull());
        EXPECT_EQ(parser.getError().file, path);
        EXPECT_EQ(parser.getError().line, 0u);
        EXPECT_EQ(parser.getError().column, 0u);
        EXPECT_NE(parser.getError().message.find("cannot open"), std::string::npos) << parser.getError().message;
    }
}

}  // namespace
