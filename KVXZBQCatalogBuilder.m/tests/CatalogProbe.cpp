// kvxcatalog_probe: the description reader and the writer, tried from outside.
//
//   kvxcatalog_probe read FILE       one line per CLASS ("CLASS" and its eight
//                                    values), then per ATTRIBUT and per Extend
//                                    of it one line, tab-separated
//   kvxcatalog_probe rewrite FILE OUT   the parsed document written again
//
// A parse error prints "FILE:LINE:COLUMN: text" and exits 6.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "DOMParser.h"
#include "DescriptionReader.h"
#include "DomWriter.h"
#include "StagedFile.h"

namespace {

// Keeps one record on one line and the tabs as field separators, whatever a value contains. The
// backslash is doubled so that a real tab, printed as \\t, differs from a backslash followed by
// the letter t.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

// Takes pointers, so the values are not copied into the list; they have to live until the call
// returns. An empty value still gets its tab, which keeps the columns in place.
void line(std::ostream& out, const char* what, std::initializer_list<const std::string*> values) {
    out << what;
    for (const std::string* v : values) out << '\t' << escaped(*v);
    out << '\n';
}

int usage() {
    std::cerr << "usage: kvxcatalog_probe read FILE | kvxcatalog_probe rewrite FILE OUT\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string mode = argv[1];
    // The count must fit the mode exactly, so a surplus argument is refused as well.
    if (!((mode == "read" && argc == 3) || (mode == "rewrite" && argc == 4))) return usage();

    KVXXMLParser::Initialize();
    DOMParser parser;
    parser.setValidationScheme(DOMParser::Val_Never);
    if (!parser.parse(argv[2])) {
        const DOMParseError& e = parser.getError();
        std::cerr << e.file << ':' << e.line << ':' << e.column << ": " << e.message << '\n';
        return 6;
    }
    DOM_Document doc = parser.getDocument();

    if (mode == "read") {
        // Collected first and written in one piece once all classes have been read.
        std::ostringstream out;
        for (const auto& c : kvxcatalog::ReadDescription(doc.getDocumentElement())) {
            line(out, "CLASS", {&c.Name, &c.NameNLS, &c.Stereotype, &c.SuperName, &c.SuperNameInDiagram,
                                &c.SuperNamePackage, &c.DiagramName, &c.Velkra_Derivable});
            for (const auto& a : c.attributes)
                line(out, "ATTRIBUT", {&a.Name, &a.Type, &a.Stereotype, &a.CollectionType, &a.AccessMode, &a.Visibility,
                                       &a.InstancePropagation, &a.DefaultValue});
            for (const auto& x : c.extends) line(out, "Extend", {&x.Class, &x.Container});
        }
        std::cout << out.str() << std::flush;
        // The flush above makes a failed write show in the stream's state, which turns into exit
        // code 1.
        return std::cout ? 0 : 1;
    }

    std::ostringstream text;
    kvxcatalog::DomWriter(text, doc) << '\n';
    std::string error;
    auto file = base::StagedFile::create(argv[3], error);
    // The steps run from left to right and stop at the first that fails, so error holds the text
    // of that step. The document is complete in memory before the file is created, and commit
    // comes last, after a successful write.
    if (!file || !file->write(text.str(), error) || !file->commit(false, error)) {
        std::cerr << "kvxcatalog_probe: " << error << '\n';
        return 1;
    }
    return 0;
}
