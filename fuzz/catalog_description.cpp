// The catalog description reader: expat into the classic DOM, the builder's
// reading of CLASS, ATTRIBUT and Extend, and the writer over what was read.
// What the writer makes of a parsed document must parse again, with the same
// description, whenever the names in it are ISO-8859-1 (the only names the
// header's code page can carry).
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "DOMParser.h"
#include "DescriptionReader.h"
#include "DomWriter.h"

namespace {

bool latin1_names(const DOM_Node& top) {
    std::vector<DOM_Node> todo{top};
    while (!todo.empty()) {
        DOM_Node n = todo.back();
        todo.pop_back();
        auto fits = [](const std::string& s) {
            for (size_t i = 0; i < s.size(); ++i) {
                auto b = static_cast<unsigned char>(s[i]);
                if (b >= 0xC4) return false;  // a lead byte of a code point above U+00FF
            }
            return true;
        };
        if (!fits(n.getNodeName().transcode())) return false;
        DOM_NamedNodeMap atts = n.getAttributes();
        for (unsigned i = 0; i < atts.getLength(); ++i)
            if (!fits(atts.item(i).getNodeName().transcode())) return false;
        if (n.getNodeType() == DOM_Node::COMMENT_NODE || n.getNodeType() == DOM_Node::PROCESSING_INSTRUCTION_NODE)
            if (!fits(n.getNodeValue().transcode())) return false;
        for (DOM_Node c = n.getFirstChild(); !c.isNull(); c = c.getNextSibling()) todo.push_back(c);
    }
    return true;
}

std::string summary(const DOM_Document& doc) {
    std::string s;
    for (const auto& c : kvxcatalog::ReadDescription(doc.getDocumentElement())) {
        s += c.Name + '\t' + c.NameNLS + '\t' + c.Stereotype + '\t' + c.Velkra_Derivable + '\n';
        for (const auto& a : c.attributes) s += a.Name + '\t' + a.Type + '\t' + a.DefaultValue + '\n';
        for (const auto& x : c.extends) s += x.Class + '\t' + x.Container + '\n';
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DOMParser parser;
    if (!parser.parseMemory(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.xml")) return 0;
    DOM_Document doc = parser.getDocument();
    std::string first = summary(doc);
    std::ostringstream out;
    kvxcatalog::DomWriter(out, doc) << '\n';
    if (!latin1_names(doc)) return 0;
    DOMParser again;
    if (!again.parseMemory(out.str(), "written.xml")) std::abort();
    if (summary(again.getDocument()) != first) std::abort();
    return 0;
}
