// The classic DOM: a document tree behind value handles.
//
// Handles (DOM_Node and its kinds) are cheap to copy and share the node they
// name; a default handle is null. Nodes live as long as a handle or a parent
// holds them. Text is UTF-8 inside (the local 8-bit code page on Linux is
// UTF-8, so DOMString::transcode gives the bytes back as they are).
//
// An element lists its attributes in the order they were parsed or first
// set; setting an existing attribute changes its value in place. Lists of
// elements by tag name are all descendants in document order, taken when the
// list is asked for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class DOMString {
public:
    DOMString() = default;
    DOMString(const char* text) : text_(text ? text : "") {}
    DOMString(std::string text) : text_(std::move(text)) {}
    DOMString(std::string_view text) : text_(text) {}

    // The text in the local 8-bit code page.
    std::string transcode() const { return text_; }
    const std::string& str() const noexcept { return text_; }
    unsigned int length() const noexcept { return static_cast<unsigned int>(text_.size()); }
    bool equals(std::string_view other) const noexcept { return text_ == other; }
    bool operator==(const DOMString& other) const noexcept = default;
    bool operator==(const char* other) const noexcept { return text_ == (other ? other : ""); }

private:
    std::string text_;
};

namespace kvxdom {
struct NodeImpl;
struct NodeAccess;
}  // namespace kvxdom

class DOM_NamedNodeMap;
class DOM_NodeList;
class DOM_Document;

class DOM_Node {
public:
    enum NodeType : short {
        ELEMENT_NODE = 1,
        ATTRIBUTE_NODE = 2,
        TEXT_NODE = 3,
        CDATA_SECTION_NODE = 4,
        ENTITY_REFERENCE_NODE = 5,
        ENTITY_NODE = 6,
        PROCESSING_INSTRUCTION_NODE = 7,
        COMMENT_NODE = 8,
        DOCUMENT_NODE = 9,
        DOCUMENT_TYPE_NODE = 10,
        DOCUMENT_FRAGMENT_NODE = 11,
        NOTATION_NODE = 12,
    };

    DOM_Node() = default;
    bool isNull() const noexcept { return !impl_; }
    bool operator==(std::nullptr_t) const noexcept { return !impl_; }
    // The same node (not equal content).
    bool operator==(const DOM_Node& other) const noexcept { return impl_ == other.impl_; }

    // 0 for a null handle.
    short getNodeType() const noexcept;
    // The tag of an element, the name of an attribute or entity reference,
    // the target of a processing instruction, "#text", "#cdata-section",
    // "#comment", "#document".
    DOMString getNodeName() const;
    // The text of a text, CDATA section or comment, the value of an
    // attribute, the data of a processing instruction; empty otherwise.
    DOMString getNodeValue() const;
    DOM_Node getParentNode() const;
    DOM_Node getFirstChild() const;
    DOM_Node getLastChild() const;
    DOM_Node getNextSibling() const;
    bool hasChildNodes() const noexcept;
    // An element's attributes as attribute nodes; empty for other nodes.
    DOM_NamedNodeMap getAttributes() const;
    // Appends a node (taken from its old parent, if any) as the last child
    // and returns it. A null node, a document, an attribute, the node itself
    // or one of its ancestors is not appended (a null handle is returned),
    // nor is a child appended to a node that takes no children.
    DOM_Node appendChild(const DOM_Node& child);

protected:
    explicit DOM_Node(std::shared_ptr<kvxdom::NodeImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<kvxdom::NodeImpl> impl_;
    friend struct kvxdom::NodeAccess;
};

class DOM_Element : public DOM_Node {
public:
    DOM_Element() = default;
    // The element a node handle names; null when it names no element.
    explicit DOM_Element(const DOM_Node& node);

    DOMString getTagName() const { return getNodeName(); }
    // The value of an attribute; the empty text when it is absent.
    DOMString getAttribute(const DOMString& name) const;
    bool hasAttribute(const DOMString& name) const;
    void setAttribute(const DOMString& name, const DOMString& value);
    DOM_NodeList getElementsByTagName(const DOMString& name) const;

private:
    friend struct kvxdom::NodeAccess;
    using DOM_Node::DOM_Node;
};

class DOM_Document : public DOM_Node {
public:
    DOM_Document() = default;
    explicit DOM_Document(const DOM_Node& node);
    static DOM_Document createDocument();

    DOM_Element createElement(const DOMString& tagName);
    DOM_Node createTextNode(const DOMString& data);
    DOM_Node createCDATASection(const DOMString& data);
    DOM_Node createComment(const DOMString& data);
    DOM_Node createProcessingInstruction(const DOMString& target, const DOMString& data);
    // An entity reference node; its children (appended by the caller) are
    // its replacement text.
    DOM_Node createEntityReference(const DOMString& name);
    DOM_Element getDocumentElement() const;
    DOM_NodeList getElementsByTagName(const DOMString& name) const;

private:
    friend struct kvxdom::NodeAccess;
    using DOM_Node::DOM_Node;
};

class DOM_NodeList {
public:
    DOM_NodeList() = default;
    explicit DOM_NodeList(std::vector<DOM_Node> nodes) : nodes_(std::move(nodes)) {}
    unsigned int getLength() const noexcept { return static_cast<unsigned int>(nodes_.size()); }
    // Counted from 0; a null handle past the end.
    DOM_Node item(unsigned int index) const { return index < nodes_.size() ? nodes_[index] : DOM_Node(); }

private:
    std::vector<DOM_Node> nodes_;
};

class DOM_NamedNodeMap {
public:
    DOM_NamedNodeMap() = default;
    explicit DOM_NamedNodeMap(std::vector<DOM_Node> nodes) : nodes_(std::move(nodes)) {}
    unsigned int getLength() const noexcept { return static_cast<unsigned int>(nodes_.size()); }
    DOM_Node item(unsigned int index) const { return index < nodes_.size() ? nodes_[index] : DOM_Node(); }
    DOM_Node getNamedItem(const DOMString& name) const;

private:
    std::vector<DOM_Node> nodes_;
};
