/*
 * Checks the exact bytes that DomWriter produces for a DOM tree, from a whole catalog document
 * down to single detached nodes. Most tests build a tree in memory, pass it through written() and
 * compare the text; one also parses the bytes again to show that nothing was lost. The last test
 * checks the message on stderr for a node kind that is not written, which depends on environment
 * variables set for its scope.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "CatalogVocabulary.h"
#include "DOMParser.h"
#include "DomWriter.h"
#include "TempDir.h"

namespace {

using namespace kvxcatalog;

std::string written(const DOM_Node& node) {
    std::ostringstream out;
    DomWriter(out, node);
    return out.str();
}

// The exporter's document of a catalog with one start-up of one attribute.
DOM_Document one_startup(const std::string& nls) {
    DOM_Document doc = DOM_Document::createDocument();
    DOM_Element root = doc.createElement(DOMString(ElementRoot));
    doc.appendChild(root);
    DOM_Element package = doc.createElement(DOMString(ElementPackage));
    package.setAttribute(DOMString(PackageName), DOMString(PackageCurrentCatalog));
    root.appendChild(package);
    DOM_Element cls = doc.createElement(DOMString(ElementClass));
    // Values pair with ClassAttributes by index, so "NO" at index 4 becomes SuperNameInDiagram.
    // The loop bound of 8 has to change together with both arrays.
    const std::string_view values[] = {"Bolt", nls, "StartUp", "", "NO", "", "Main", "TRUE"};
    for (size_t i = 0; i < 8; ++i) cls.setAttribute(DOMString(ClassAttributes[i]), DOMString(values[i]));
    package.appendChild(cls);
    DOM_Element att = doc.createElement(DOMString(ElementAttribute));
    // The expected text lists the attributes in the order they are set here, so reordering these
    // calls changes the result.
    att.setAttribute("Name", "Length");
    att.setAttribute("Type", "integer");
    att.setAttribute("Stereotype", "");
    att.setAttribute("AccessMode", "sp_IN");
    att.setAttribute("Visibility", "Public");
    att.setAttribute("InstancePropagation", "Public");
    att.setAttribute("DefaultValue", "12");
    cls.appendChild(att);
    return doc;
}

TEST(DomWriterTest, TheOneStartUpDocumentHasTheReferenceShape) {
    std::ostringstream out;
    DomWriter(out, one_startup("Bolt")) << '\n';
    // Of the two blank lines at the end, the first follows the document's child and the second is
    // the newline streamed by the test itself.
    EXPECT_EQ(out.str(),
              "<?xml version='1.0' encoding='ISO-8859-1' ?>\n"
              "<ROOT>\n"
              "<PACKAGE Name = \"CurrentCatalog\">\n"
              "<CLASS Name = \"Bolt\" NameNLS = \"Bolt\" Stereotype = \"StartUp\" SuperName = \"\" SuperNameInDiagram = "
              "\"NO\" SuperNamePackage = \"\" DiagramName = \"Main\" Velkra_Derivable = \"TRUE\">\n"
              "<ATTRIBUT Name = \"Length\" Type = \"integer\" Stereotype = \"\" AccessMode = \"sp_IN\" Visibility = "
              "\"Public\" InstancePropagation = \"Public\" DefaultValue = \"12\"/>\n"
              "</CLASS>\n"
              "</PACKAGE>\n"
              "</ROOT>\n"
              "\n"
              "\n");
    EXPECT_EQ(written(one_startup("Bolt")), written(one_startup("Bolt")));  // the same tree, the same bytes
}

TEST(DomWriterTest, TextIsLatin1WithReferencesAndReadsBackAsWritten) {
    // Mixes a character that Latin-1 has (U+00E9), two that it lacks (U+20AC and U+1F529), markup
    // characters, and the white space that a parser would normalize.
    const std::string tricky = "caf\xc3\xa9 \xe2\x82\xac 1<2 & \"q\" a>b\ttab\nline\rcr \xf0\x9f\x94\xa9";
    DOM_Document doc = one_startup(tricky);
    DOM_Element cls(doc.getElementsByTagName("CLASS").item(0));
    cls.appendChild(doc.createTextNode("t<&>\xc3\xa9\r"));
    cls.appendChild(doc.createCDATASection("a]]>b\xe2\x82\xac"));
    std::string bytes = written(doc);
    // Tab, line feed and carriage return must be references here, because a parser turns the raw
    // characters in an attribute value into spaces. A raw ">" is allowed and stays.
    EXPECT_NE(bytes.find("NameNLS = \"caf\xe9 &#x20AC; 1&lt;2 &amp; &quot;q&quot; a>b&#x9;tab&#xA;line&#xD;cr &#x1F529;\""),
              std::string::npos)
        << bytes;
    // A raw carriage return in text would be read back as a line feed, hence the reference.
    EXPECT_NE(bytes.find("t&lt;&amp;&gt;\xe9&#xD;"), std::string::npos) << bytes;
    // "]]>" would end the section, so it is split over two sections. References are not recognized
    // inside CDATA, so the section is closed before the euro sign and reopened after it, which
    // leaves an empty last section.
    EXPECT_NE(bytes.find("<![CDATA[a]]]]><![CDATA[>b]]>&#x20AC;<![CDATA[]]>\n"), std::string::npos) << bytes;

    DOMParser parser;
    ASSERT_TRUE(parser.parseMemory(bytes, "written.xml")) << parser.getError().message;
    DOM_Element back(parser.getDocument().getElementsByTagName("CLASS").item(0));
    EXPECT_EQ(back.getAttribute("NameNLS").transcode(), tricky);
    std::string text;
    // The CDATA text comes back in several pieces, so the values of the non-element children are
    // joined before comparing.
    for (DOM_Node n = back.getFirstChild(); !n.isNull(); n = n.getNextSibling())
        if (n.getNodeType() != DOM_Node::ELEMENT_NODE) text += n.getNodeValue().transcode();
    // The additional newlines are the writer's own: one after the start tag, one after the
    // ATTRIBUT element and one after the last CDATA section.
    EXPECT_EQ(text, "\n\nt<&>\xc3\xa9\ra]]>b\xe2\x82\xac\n");
}

TEST(DomWriterTest, EveryNodeKind) {
    DOM_Document doc = DOM_Document::createDocument();
    DOM_Element e = doc.createElement("E");
    // The reference is written as the content of its children, not as "&ent;".
    DOM_Node ref = doc.createEntityReference("ent");
    ref.appendChild(doc.createTextNode("inside"));
    struct Case {
        DOM_Node node;
        const char* want;
    } cases[] = {
        {doc.createTextNode("plain"), "plain"},
        {doc.createCDATASection("<raw>"), "<![CDATA[<raw>]]>\n"},
        {ref, "inside"},
        {doc.createProcessingInstruction("app", "go now"), "<?app go now?>"},
        {doc.createComment(" note "), "<!-- note -->\n"},
        {e, "<E/>\n"},
        {DOM_Document::createDocument(), "<?xml version='1.0' encoding='ISO-8859-1' ?>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.node), c.want) << c.want;

    DOM_Element parent = doc.createElement("P");
    parent.appendChild(doc.createTextNode("x"));
    parent.appendChild(doc.createElement("C"));
    EXPECT_EQ(written(parent), "<P>\nx<C/>\n</P>\n");
    doc.appendChild(doc.createComment("c"));
    doc.appendChild(parent);
    // The comment ends its own line, and the document adds another newline after each child, hence
    // the blank lines.
    EXPECT_EQ(written(doc), "<?xml version='1.0' encoding='ISO-8859-1' ?>\n<!--c-->\n\n<P>\nx<C/>\n</P>\n\n");
}

TEST(DomWriterTest, AnUnknownNodeTypeWritesNothingAndSaysSo) {
    DOM_Element e = DOM_Document::createDocument().createElement("E");
    e.setAttribute("Name", "x");
    // An attribute is a genuine node, of type 2, that the writer does not accept on its own.
    DOM_Node attribute = e.getAttributes().item(0);
    ASSERT_EQ(attribute.getNodeType(), DOM_Node::ATTRIBUTE_NODE);
    testing_support::ScopedEnv keys("KVX_MSG_SHOW_KEYS", "1");
    // The capture has to start before the write, since the message goes out during it.
    testing::internal::CaptureStderr();
    std::string out = written(attribute);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "[IDS_ERROR_UNKNOWN_NODETYPE|2]\n");

    // The text comes from the catalogue copied beside the program.
    testing_support::ScopedEnv words("KVX_MSG_SHOW_KEYS", nullptr);
    testing_support::ScopedEnv path("KVX_MSG_PATH", nullptr);
    testing::internal::CaptureStderr();
    written(attribute);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown DOM node type 2: nothing written for it\n");
}

}  // namespace
