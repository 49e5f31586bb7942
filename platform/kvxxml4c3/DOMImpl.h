// The nodes behind the DOM handles (for the parser and the DOM itself).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DOM.h"

namespace kvxdom {

struct NodeImpl {
    explicit NodeImpl(short t) : type(t) {}
    short type;
    std::string name;
    std::string value;
    std::weak_ptr<NodeImpl> parent;
    size_t index = 0;  // position among the parent's children
    std::vector<std::shared_ptr<NodeImpl>> children;
    std::vector<std::pair<std::string, std::string>> attributes;  // elements only, in order
};

struct NodeAccess {
    static std::shared_ptr<NodeImpl> impl(const DOM_Node& node) { return node.impl_; }
    static DOM_Node node(std::shared_ptr<NodeImpl> impl) { return DOM_Node(std::move(impl)); }
    static DOM_Element element(std::shared_ptr<NodeImpl> impl) { return DOM_Element(std::move(impl)); }
    static DOM_Document document(std::shared_ptr<NodeImpl> impl) { return DOM_Document(std::move(impl)); }
    static std::shared_ptr<NodeImpl> make(short type, std::string name, std::string value = {}) {
        auto n = std::make_shared<NodeImpl>(type);
        n->name = std::move(name);
        n->value = std::move(value);
        return n;
    }
    // Appends without the checks of appendChild (the parser builds only
    // well-formed trees).
    static void append(const std::shared_ptr<NodeImpl>& parent, std::shared_ptr<NodeImpl> child) {
        child->parent = parent;
        child->index = parent->children.size();
        parent->children.push_back(std::move(child));
    }
};

}  // namespace kvxdom
