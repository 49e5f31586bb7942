/*
 * Copies the elements of a parsed description into plain structures of strings. ReadDescription
 * collects the classes and calls ReadClass for each, which in turn calls ReadAttribute and
 * ReadExtend for the elements below it. No value is checked here, so wrong or missing words reach
 * the caller as they are.
 */
#include "DescriptionReader.h"

#include "CatalogVocabulary.h"

namespace kvxcatalog {

namespace {

std::string attribute(const DOM_Element& e, std::string_view name) {
    return e.getAttribute(DOMString(name)).transcode();
}

}  // namespace

AttributeDescription ReadAttribute(const DOM_Element& a) {
    // The values are matched to the fields by position, and all are strings, so a changed order in
    // AttributeDescription would still compile but mix them up.
    return {attribute(a, AttributeName),       attribute(a, AttributeType),       attribute(a, AttributeStereotype),
            attribute(a, AttributeCollectionType), attribute(a, AttributeAccessMode), attribute(a, AttributeVisibility),
            attribute(a, AttributeInstancePropagation), attribute(a, AttributeDefaultValue)};
}

ExtendDescription ReadExtend(const DOM_Element& e) { return {attribute(e, ExtendClass), attribute(e, ExtendContainer)}; }

ClassDescription ReadClass(const DOM_Element& c) {
    ClassDescription d;
    d.element = c;
    d.Name = attribute(c, ClassName);
    d.NameNLS = attribute(c, ClassNameNLS);
    d.Stereotype = attribute(c, ClassStereotype);
    d.SuperName = attribute(c, ClassSuperName);
    d.SuperNameInDiagram = attribute(c, ClassSuperNameInDiagram);
    d.SuperNamePackage = attribute(c, ClassSuperNamePackage);
    d.DiagramName = attribute(c, ClassDiagramName);
    d.Velkra_Derivable = attribute(c, ClassDerivable);
    // The search covers all descendants, so with one CLASS nested in another, the inner ATTRIBUT
    // elements are listed for both classes.
    DOM_NodeList attributes = c.getElementsByTagName(DOMString(ElementAttribute));
    for (unsigned i = 0; i < attributes.getLength(); ++i) d.attributes.push_back(ReadAttribute(DOM_Element(attributes.item(i))));
    DOM_NodeList extends = c.getElementsByTagName(DOMString(ElementExtend));
    for (unsigned i = 0; i < extends.getLength(); ++i) d.extends.push_back(ReadExtend(DOM_Element(extends.item(i))));
    return d;
}

std::vector<ClassDescription> ReadDescription(const DOM_Element& documentElement) {
    std::vector<ClassDescription> classes;
    if (documentElement.isNull()) return classes;
    // Only elements below the document element are found; a document element that is itself a
    // CLASS is not listed.
    DOM_NodeList list = documentElement.getElementsByTagName(DOMString(ElementClass));
    for (unsigned i = 0; i < list.getLength(); ++i) classes.push_back(ReadClass(DOM_Element(list.item(i))));
    return classes;
}

}  // namespace kvxcatalog
