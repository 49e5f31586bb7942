/*
 * Tests the DOM handles on trees built by hand through DOM_Document's create methods and
 * appendChild, with no parser involved. They check attribute order, document order in searches,
 * moving nodes, and the name and value of each node kind. Refusals are expected as null handles
 * rather than exceptions, and handles to the same node compare equal.
 */
#include <gtest/gtest.h>

#include "DOM.h"

namespace {

// Reduces a list to the Name attributes in list order, so a whole search result can be compared at
// once.
std::vector<std::string> names(const DOM_NodeList& list) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < list.getLength(); ++i)
        out.push_back(DOM_Element(list.item(i)).getAttribute("Name").transcode());
    return out;
}

TEST(DOMTest, AttributesKeepTheOrderTheyWereFirstSetIn) {
    DOM_Document doc = DOM_Document::createDocument();
    DOM_Element e = doc.createElement("CLASS");
    e.setAttribute("Zeta", "1");
    e.setAttribute("Name", "2");
    e.setAttribute("Alpha", "3");
    // Setting an existing name replaces the value in place: the order stays Zeta, Name, Alpha and
    // the count stays 3.
    e.setAttribute("Name", "changed");  // keeps its place
    DOM_NamedNodeMap atts = e.getAttributes();
    ASSERT_EQ(atts.getLength(), 3u);
    std::vector<std::string> seen;
    for (unsigned i = 0; i < atts.getLength(); ++i) {
        EXPECT_EQ(atts.item(i).getNodeType(), DOM_Node::ATTRIBUTE_NODE);
        seen.push_back(atts.item(i).getNodeName().transcode() + "=" + atts.item(i).getNodeValue().transcode());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Zeta=1", "Name=changed", "Alpha=3"}));
    // An index one past the end gives a null node.
    EXPECT_TRUE(atts.item(3).isNull());
    EXPECT_EQ(atts.getNamedItem("Alpha").getNodeValue(), "3");
    // An absent attribute reads as an empty string, so hasAttribute is needed to tell it from one
    // that is set but empty.
    EXPECT_EQ(e.getAttribute("Missing"), "");
    EXPECT_FALSE(e.hasAttribute("Missing"));
    EXPECT_TRUE(e.hasAttribute("Zeta"));
}

TEST(DOMTest, TreeBuildingAndDescendantsInDocumentOrder) {
    DOM_Document doc = DOM_Document::createDocument();
    EXPECT_EQ(doc.getNodeType(), DOM_Node::DOCUMENT_NODE);
    EXPECT_TRUE(doc.getDocumentElement().isNull());
    DOM_Element root = doc.createElement("ROOT");
    EXPECT_EQ(doc.appendChild(root), root);
    EXPECT_TRUE(doc.appendChild(doc.createElement("SECOND")).isNull());  // one document element
    EXPECT_TRUE(doc.appendChild(doc.createTextNode("x")).isNull());
    EXPECT_EQ(doc.getDocumentElement(), root);

    // Adds a named CLASS under the given parent and returns its handle, so that calls can nest
    // further.
    auto cls = [&](DOM_Node parent, const char* name) {
        DOM_Element c = doc.createElement("CLASS");
        c.setAttribute("Name", name);
        parent.appendChild(c);
        return c;
    };
    DOM_Element pkg = doc.createElement("PACKAGE");
    root.appendChild(pkg);
    // The tree becomes ROOT with PACKAGE and C; PACKAGE holds A, which holds A1, and Other, which
    // holds B.
    DOM_Element a = cls(pkg, "A");
    cls(a, "A1");
    DOM_Element other = doc.createElement("Other");
    pkg.appendChild(other);
    cls(other, "B");
    cls(root, "C");
    // A parent comes before its children and a whole subtree before the next sibling, hence A1
    // before B.
    EXPECT_EQ(names(doc.getElementsByTagName("CLASS")), (std::vector<std::string>{"A", "A1", "B", "C"}));
    EXPECT_EQ(names(pkg.getElementsByTagName("CLASS")), (std::vector<std::string>{"A", "A1", "B"}));
    EXPECT_EQ(names(a.getElementsByTagName("CLASS")), (std::vector<std::string>{"A1"}));
    EXPECT_EQ(root.getElementsByTagName("class").getLength(), 0u);  // case-sensitive
    // The star matches PACKAGE, A, A1, Other, B and C; the node searched from is not counted.
    EXPECT_EQ(root.getElementsByTagName("*").getLength(), 6u);

    // Siblings and parents.
    EXPECT_EQ(root.getFirstChild(), pkg);
    EXPECT_EQ(pkg.getNextSibling().getNodeName(), "CLASS");
    EXPECT_TRUE(pkg.getNextSibling().getNextSibling().isNull());
    EXPECT_EQ(other.getParentNode(), pkg);

    // Moving a node takes it from its old parent; cycles are refused.
    EXPECT_EQ(root.appendChild(other), other);
    // B moved along with its parent Other, so a search from PACKAGE no longer finds it.
    EXPECT_EQ(names(pkg.getElementsByTagName("CLASS")), (std::vector<std::string>{"A", "A1"}));
    EXPECT_EQ(a.getNextSibling(), DOM_Node());
    EXPECT_EQ(root.getLastChild(), other);
    // ROOT is an ancestor of A, so this append would close a loop; appending a node to itself is
    // the shortest such loop.
    EXPECT_TRUE(a.appendChild(root).isNull());
    EXPECT_TRUE(a.appendChild(a).isNull());
    EXPECT_TRUE(a.appendChild(DOM_Node()).isNull());
    EXPECT_TRUE(a.appendChild(DOM_Document::createDocument()).isNull());
    // A text node takes no children.
    EXPECT_TRUE(doc.createTextNode("t").appendChild(doc.createElement("X")).isNull());
}

// Each row pairs a node with its type, name and value. Kinds without a name of their own report a
// fixed one that starts with #, and a null handle answers with type 0 and empty strings instead of
// failing.
TEST(DOMTest, NodeKindsNamesAndValues) {
    DOM_Document doc = DOM_Document::createDocument();
    struct Case {
        DOM_Node node;
        short type;
        const char* name;
        const char* value;
    } cases[] = {
        {doc.createElement("E"), DOM_Node::ELEMENT_NODE, "E", ""},
        {doc.createTextNode("t\xc3\xa9"), DOM_Node::TEXT_NODE, "#text", "t\xc3\xa9"},
        {doc.createCDATASection("<c>"), DOM_Node::CDATA_SECTION_NODE, "#cdata-section", "<c>"},
        {doc.createComment("note"), DOM_Node::COMMENT_NODE, "#comment", "note"},
        {doc.createProcessingInstruction("app", "go"), DOM_Node::PROCESSING_INSTRUCTION_NODE, "app", "go"},
        {doc.createEntityReference("ent"), DOM_Node::ENTITY_REFERENCE_NODE, "ent", ""},
        {doc, DOM_Node::DOCUMENT_NODE, "#document", ""},
        {DOM_Node(), 0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node.getNodeType(), c.type) << c.name;
        EXPECT_EQ(c.node.getNodeName().transcode(), c.name);
        EXPECT_EQ(c.node.getNodeValue().transcode(), c.value) << c.name;
    }
    // Converting a node that is no element gives a null handle, so the conversion doubles as a
    // type test.
    EXPECT_TRUE(DOM_Element(doc.createTextNode("x")).isNull());
    EXPECT_FALSE(DOM_Element(DOM_Node(doc.createElement("X"))).isNull());
    // An entity reference, unlike a text node, accepts children.
    DOM_Node ref = doc.createEntityReference("ent");
    EXPECT_FALSE(ref.appendChild(doc.createTextNode("expanded")).isNull());
    EXPECT_EQ(ref.getFirstChild().getNodeValue(), "expanded");
}

}  // namespace
