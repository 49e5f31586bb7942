/*
 * Implements the tree operations behind the DOM handles. A handle shares a NodeImpl; a parent owns
 * its children through shared pointers, while a child refers back weakly and records its position
 * among its siblings. Nodes are created detached, and appendChild is where they enter or move
 * within a tree, so it keeps the structural rules and the positions that getNextSibling relies on.
 * Calls on a null handle return an empty or null result instead of failing.
 */
#include "DOM.h"

#include "DOMImpl.h"

using kvxdom::NodeAccess;
using kvxdom::NodeImpl;

namespace {

// Other kinds are leaves; appendChild refuses to add anything to them.
bool takes_children(short type) {
    return type == DOM_Node::ELEMENT_NODE || type == DOM_Node::DOCUMENT_NODE || type == DOM_Node::ENTITY_REFERENCE_NODE;
}

// Matches descendants, never top itself; "*" takes every element. For a root holding b and d, with
// c inside b, the result is b, c, d. The raw pointers hold because the caller keeps top alive and
// the tree does not change during the walk.
void collect_elements(const std::shared_ptr<NodeImpl>& top, std::string_view name, std::vector<DOM_Node>& out) {
    // Document order without recursion: a stack of (node, next child).
    std::vector<std::pair<NodeImpl*, size_t>> stack{{top.get(), 0}};
    while (!stack.empty()) {
        // These are references into the stack's last entry. Growing the stack may move it, so they
        // must not be used after the emplace_back below.
        auto& [node, next] = stack.back();
        if (next == node->children.size()) {
            stack.pop_back();
            continue;
        }
        // Advanced before going down, so that the walk resumes at the following sibling when this
        // child's subtree is done.
        const auto& child = node->children[next++];
        if (child->type == DOM_Node::ELEMENT_NODE && (name == "*" || child->name == name))
            out.push_back(NodeAccess::node(child));
        if (!child->children.empty()) stack.emplace_back(child.get(), 0);
    }
}

}  // namespace

short DOM_Node::getNodeType() const noexcept { return impl_ ? impl_->type : 0; }

DOMString DOM_Node::getNodeName() const {
    if (!impl_) return {};
    switch (impl_->type) {
    case TEXT_NODE: return DOMString("#text");
    case CDATA_SECTION_NODE: return DOMString("#cdata-section");
    case COMMENT_NODE: return DOMString("#comment");
    case DOCUMENT_NODE: return DOMString("#document");
    // The kinds above have fixed names, whatever is stored in the node; the rest return their
    // stored name.
    default: return DOMString(impl_->name);
    }
}

DOMString DOM_Node::getNodeValue() const { return impl_ ? DOMString(impl_->value) : DOMString(); }

// A handle to a child does not keep its parent alive: once the parent is destroyed, lock() gives
// null and so does this.
DOM_Node DOM_Node::getParentNode() const { return impl_ ? DOM_Node(impl_->parent.lock()) : DOM_Node(); }

DOM_Node DOM_Node::getFirstChild() const {
    return impl_ && !impl_->children.empty() ? DOM_Node(impl_->children.front()) : DOM_Node();
}

DOM_Node DOM_Node::getLastChild() const {
    return impl_ && !impl_->children.empty() ? DOM_Node(impl_->children.back()) : DOM_Node();
}

DOM_Node DOM_Node::getNextSibling() const {
    if (!impl_) return {};
    auto parent = impl_->parent.lock();
    // The last child has no successor: with two children, index 1 gives 2 >= 2 and a null handle.
    if (!parent || impl_->index + 1 >= parent->children.size()) return {};
    return DOM_Node(parent->children[impl_->index + 1]);
}

bool DOM_Node::hasChildNodes() const noexcept { return impl_ && !impl_->children.empty(); }

// Attributes are stored as name and value pairs, not as nodes, so attribute nodes are built from
// them at each call.
DOM_NamedNodeMap DOM_Node::getAttributes() const {
    std::vector<DOM_Node> nodes;
    if (impl_ && impl_->type == ELEMENT_NODE)
        for (const auto& [name, value] : impl_->attributes)
            nodes.push_back(DOM_Node(NodeAccess::make(ATTRIBUTE_NODE, name, value)));
    return DOM_NamedNodeMap(std::move(nodes));
}

// All refusals come before the node is detached, so a refused call leaves both trees as they were.
DOM_Node DOM_Node::appendChild(const DOM_Node& child) {
    if (!impl_ || !child.impl_ || !takes_children(impl_->type)) return {};
    const short type = child.impl_->type;
    if (type == DOCUMENT_NODE || type == ATTRIBUTE_NODE) return {};
    // Appending an ancestor would close a cycle, which would keep its nodes alive forever and trap
    // walks up or down the tree.
    for (auto n = impl_; n; n = n->parent.lock())
        if (n == child.impl_) return {};  // the node itself or an ancestor
    if (impl_->type == DOCUMENT_NODE) {
        // A document holds one element and, around it, comments and
        // processing instructions only.
        if (type != ELEMENT_NODE && type != COMMENT_NODE && type != PROCESSING_INSTRUCTION_NODE) return {};
        // This also refuses to append the document's present element to it again, since that
        // element is still among the children.
        if (type == ELEMENT_NODE)
            for (const auto& c : impl_->children)
                if (c->type == ELEMENT_NODE) return {};
    }
    if (auto old = child.impl_->parent.lock()) {
        auto& siblings = old->children;
        // The caller's handle keeps the node alive when the old parent drops its reference.
        siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(child.impl_->index));
        // Closes the gap in the positions: removing index 1 of four turns the former 2 and 3 into
        // 1 and 2. Without this, getNextSibling would skip or repeat nodes.
        for (size_t i = child.impl_->index; i < siblings.size(); ++i) siblings[i]->index = i;
    }
    NodeAccess::append(impl_, child.impl_);
    return child;
}

DOM_Element::DOM_Element(const DOM_Node& node) {
    // A node of another kind leaves the handle null, so callers can convert first and test
    // afterwards.
    if (node.getNodeType() == ELEMENT_NODE) impl_ = NodeAccess::impl(node);
}

DOMString DOM_Element::getAttribute(const DOMString& name) const {
    if (impl_)
        for (const auto& [n, v] : impl_->attributes)
            if (n == name.str()) return DOMString(v);
    // An absent attribute and one set to the empty text look alike here; hasAttribute tells them
    // apart.
    return {};
}

bool DOM_Element::hasAttribute(const DOMString& name) const {
    if (impl_)
        for (const auto& a : impl_->attributes)
            if (a.first == name.str()) return true;
    return false;
}

void DOM_Element::setAttribute(const DOMString& name, const DOMString& value) {
    // A null handle or an empty name is ignored without a report.
    if (!impl_ || name.str().empty()) return;
    for (auto& [n, v] : impl_->attributes)
        if (n == name.str()) {
            v = value.str();
            return;
        }
    impl_->attributes.emplace_back(name.str(), value.str());
}

DOM_NodeList DOM_Element::getElementsByTagName(const DOMString& name) const {
    std::vector<DOM_Node> nodes;
    if (impl_) collect_elements(impl_, name.str(), nodes);
    return DOM_NodeList(std::move(nodes));
}

DOM_Document::DOM_Document(const DOM_Node& node) {
    if (node.getNodeType() == DOCUMENT_NODE) impl_ = NodeAccess::impl(node);
}

DOM_Document DOM_Document::createDocument() { return NodeAccess::document(NodeAccess::make(DOCUMENT_NODE, "#document")); }

// This and the other create functions use nothing of the document: the new node has no parent and
// lives by its handle until it is appended.
DOM_Element DOM_Document::createElement(const DOMString& tagName) {
    return NodeAccess::element(NodeAccess::make(ELEMENT_NODE, tagName.str()));
}

// The name stays empty because getNodeName supplies "#text" from the type.
DOM_Node DOM_Document::createTextNode(const DOMString& data) { return NodeAccess::node(NodeAccess::make(TEXT_NODE, {}, data.str())); }

DOM_Node DOM_Document::createCDATASection(const DOMString& data) {
    return NodeAccess::node(NodeAccess::make(CDATA_SECTION_NODE, {}, data.str()));
}

DOM_Node DOM_Document::createComment(const DOMString& data) { return NodeAccess::node(NodeAccess::make(COMMENT_NODE, {}, data.str())); }

DOM_Node DOM_Document::createProcessingInstruction(const DOMString& target, const DOMString& data) {
    return NodeAccess::node(NodeAccess::make(PROCESSING_INSTRUCTION_NODE, target.str(), data.str()));
}

DOM_Node DOM_Document::createEntityReference(const DOMString& name) {
    return NodeAccess::node(NodeAccess::make(ENTITY_REFERENCE_NODE, name.str()));
}

DOM_Element DOM_Document::getDocumentElement() const {
    if (impl_)
        for (const auto& c : impl_->children)
            if (c->type == ELEMENT_NODE) return NodeAccess::element(c);
    return {};
}

DOM_NodeList DOM_Document::getElementsByTagName(const DOMString& name) const {
    std::vector<DOM_Node> nodes;
    // The walk starts at the document, so the root element can match too, unlike a search started
    // from that element.
    if (impl_) collect_elements(impl_, name.str(), nodes);
    return DOM_NodeList(std::move(nodes));
}

DOM_Node DOM_NamedNodeMap::getNamedItem(const DOMString& name) const {
    for (const auto& n : nodes_)
        if (n.getNodeName() == name) return n;
    return {};
}
