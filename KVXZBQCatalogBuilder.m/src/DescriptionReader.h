// Reading a catalog description as the builder reads it: the document
// element whatever its name; every CLASS below it at any depth, in document
// order; for each CLASS every ATTRIBUT and every Extend below it at any depth,
// in document order (one inside an Extend belongs to the CLASS around it; one
// outside every CLASS is not read). PACKAGE elements and their names are not
// read. An absent attribute reads as the empty text.
#pragma once

#include <string>
#include <vector>

#include "DOM.h"

namespace kvxcatalog {

struct AttributeDescription {
    std::string Name, Type, Stereotype, CollectionType, AccessMode, Visibility, InstancePropagation, DefaultValue;
};

struct ExtendDescription {
    std::string Class, Container;
};

struct ClassDescription {
    DOM_Element element;
    std::string Name, NameNLS, Stereotype, SuperName, SuperNameInDiagram, SuperNamePackage, DiagramName,
        Velkra_Derivable;
    std::vector<AttributeDescription> attributes;
    std::vector<ExtendDescription> extends;
};

// The CLASS elements of a description, in the builder's order.
std::vector<ClassDescription> ReadDescription(const DOM_Element& documentElement);

// The values of one CLASS, ATTRIBUT or Extend element.
ClassDescription ReadClass(const DOM_Element& classElement);
AttributeDescription ReadAttribute(const DOM_Element& attributeElement);
ExtendDescription ReadExtend(const DOM_Element& extendElement);

}  // namespace kvxcatalog
