/*
 * Builds an XML description of a catalog's start-ups in memory and writes it out once at the end.
 * RunStartUpExport opens a session, then the catalog, and creates a document whose root holds a
 * package for the current catalog and, when everything is exported, one for the prerequisites.
 * ExportStartUp fills the first from live catalog objects, asking the specs file what is derivable
 * and public. ExportPrerequisites fills the second from specs files alone. The session must
 * outlive the catalog and the objects taken from it, so holders are released before the session is
 * deleted.
 */
#include "StartUpExport.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "CatalogConsole.h"
#include "CatalogVocabulary.h"
#include "DOMParser.h"
#include "DomWriter.h"
#include "KVXSystem.h"
#include "StagedFile.h"

namespace kvxcatalog {

namespace {

// Creation and deletion both find the session by this name, so they must keep using the same
// constant.
constexpr const char* SessionName = "Velkra_FeatureBuilder_Session";
constexpr std::string_view AllStartUps = "AllStartUps";

// Converts both views to DOMString, so callers can pass constants, literals and std::string alike.
// An empty value still goes through setAttribute, which is not the same as leaving the attribute
// out.
void set(DOM_Element& e, std::string_view name, std::string_view value) {
    e.setAttribute(DOMString(name), DOMString(value));
}

// The derivable start-ups of a specs file, or nullopt when it cannot be read.
std::optional<std::vector<std::string>> Derivable(const std::string& specs, const char** failed) {
    int count = 0;
    if (KVXGetNumberOfDerivableSUFromFile(specs.c_str(), count) < 0) {
        *failed = "KVXGetNumberOfDerivableSUFromFile";
        return std::nullopt;
    }
    // A negative count is clamped to 0 before the cast, since casting -1 to size_t would ask for a
    // huge vector. With a count of 0 the second call is skipped and the result is an empty list,
    // which callers can tell apart from nullopt.
    std::vector<KVXUnicodeString> names(static_cast<size_t>(count > 0 ? count : 0));
    if (count > 0 && KVXGetDerivableSUFromFile(specs.c_str(), names.data(), count) < 0) {
        *failed = "KVXGetDerivableSUFromFile";
        return std::nullopt;
    }
    return std::vector<std::string>(names.begin(), names.end());
}

// The public attribute names of one start-up, read in two calls like Derivable: first the count,
// then that many names into a buffer of the same size. On failure it returns nullopt and sets
// failed to the name of the call that failed; otherwise failed is left untouched.
std::optional<std::vector<std::string>> Public(const std::string& specs, const std::string& startUp,
                                               const char** failed) {
    int count = 0;
    if (KVXGetNumberOfAttributesFromFile(specs.c_str(), startUp.c_str(), count) < 0) {
        *failed = "KVXGetNumberOfAttributesFromFile";
        return std::nullopt;
    }
    std::vector<KVXUnicodeString> names(static_cast<size_t>(count > 0 ? count : 0));
    if (count > 0 && KVXGetPublicAttributesFromFile(specs.c_str(), startUp.c_str(), names.data(), count) < 0) {
        *failed = "KVXGetPublicAttributesFromFile";
        return std::nullopt;
    }
    return std::vector<std::string>(names.begin(), names.end());
}

// Linear search with an exact, case-sensitive match.
bool Contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

// Passes the given result through unless deleting the session fails, which turns it into 11. Error
// exits call Delete_Session directly instead, so that their own code is kept.
int DeleteSession(int result) {
    if (Delete_Session(SessionName, 0, 0) < 0) {
        Error("IDS_ERROR_DELETE_SESSION");
        return 11;
    }
    return result;
}

// Writes the document through a temporary file renamed over the output when
// it is complete; false after the error.
bool WriteDocument(const DOM_Document& document, const std::string& fileName) {
    // The whole text is formed in memory first, so the staged file receives it in a single write.
    std::ostringstream text;
    DomWriter(text, document) << '\n';
    std::string error;
    auto file = base::StagedFile::create(fileName, error);
    // The steps depend on each other and stop at the first failure, so commit is reached only
    // after the text was written and finished. The error text then goes into the message.
    if (!file || !file->write(text.str(), error) || !file->finish(error) || !file->commit(false, error)) {
        Error("IDS_ERROR_WRITE_XML", {fileName, error});
        return false;
    }
    return true;
}

}  // namespace

// Reduces a catalog argument to its last path component, accepting both slash kinds, and maps that
// to a specs file name. For "a/b\Cat" the cut is at index 3 and "Cat" remains. If SpecsFileName
// yields nothing, the component itself is used.
std::string ExportSpecsFileName(std::string_view catalogArgument) {
    size_t cut = catalogArgument.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? catalogArgument : catalogArgument.substr(cut + 1);
    if (auto specs = SpecsFileName(last)) return *specs;
    return std::string(last);
}

// Appends one class element to parent and fills it with the start-up's own attributes, leaving out
// inherited ones. It returns 0 on every path: an unknown super start-up gives a message, and an
// unreadable specs file just makes the class non-derivable with private attributes.
int ExportStartUp(DOM_Document& document, const std::string& name, KVXISpecObject* startUp, DOM_Element& parent,
                  KVXICatalog* catalog, const std::string& specsFileName) {
    Line(name);
    const std::string nls = startUp->GetNLSName();
    std::string superName = startUp->GetSuperName();
    const bool extension = superName == SuperNameExtension;
    // An extension is written with an empty super name and its own stereotype, while the lookup
    // below still uses SuperNameExtension so that inherited attributes can be recognised.
    if (extension) superName.clear();
    SuperStartUp super = FindSuperStartUp(catalog, extension ? std::string_view(SuperNameExtension) : superName);
    if (!super.none && !super.found) Info("IDS_WARN_SUPER_NOT_FOUND", {superName});

    DOM_Element cls = document.createElement(DOMString(ElementClass));
    parent.appendChild(cls);
    set(cls, ClassNameNLS, nls);
    set(cls, ClassName, name);
    set(cls, ClassStereotype, extension ? StereotypeExtension : StereotypeStartUp);
    set(cls, ClassSuperName, superName);
    set(cls, ClassSuperNameInDiagram, SuperNameInDiagramValue);
    set(cls, ClassSuperNamePackage,
        superName.empty() ? std::string_view() : (super.found && !super.prerequisite.empty()
                                                      ? std::string_view(super.prerequisite)
                                                      : PackageCurrentCatalog));
    set(cls, ClassDiagramName, DiagramNameValue);

    const char* failed = nullptr;
    // Visibility depends on this result: publicNames is filled only for a derivable start-up, so
    // in any other case each attribute comes out private.
    auto derivableNames = Derivable(specsFileName, &failed);
    const bool derivable = derivableNames && Contains(*derivableNames, name);
    set(cls, ClassDerivable, derivable ? WordTrue : WordFalse);
    std::vector<std::string> publicNames;
    if (derivable) {
        if (auto p = Public(specsFileName, name, &failed)) publicNames = std::move(*p);
    }

    Held<KVXISpecAttrAccess> access = Query<KVXISpecAttrAccess>(startUp);
    // Without attribute access the class element stays in the document with no attribute children.
    if (!access) return 0;
    KVXListVal<KVXISpecAttrKey*> rawKeys;
    access->ListAttrKeys(rawKeys);
    std::vector<Held<KVXISpecAttrKey>> keys;
    // Each raw key goes into a holder before the loop, so the early continues below need no
    // release of their own.
    for (KVXISpecAttrKey* k : rawKeys) keys.emplace_back(k);
    for (const auto& key : keys) {
        if (!key) continue;
        const std::string attributeName = key->GetName();
        if (super.Inherits(attributeName)) continue;
        Line("\t" + attributeName);
        DOM_Element att = document.createElement(DOMString(ElementAttribute));
        cls.appendChild(att);
        set(att, AttributeName, attributeName);
        set(att, AttributeStereotype, "");
        const int kind = key->GetType();
        std::string_view word;
        switch (kind) {
        case KindString: word = WordString; break;
        case KindInteger: word = WordInteger; break;
        case KindBoolean: word = WordBoolean; break;
        case KindOctet: word = WordOctet; break;
        case KindReal: {
            word = WordReal;
            // The key is fetched again by name to ask for its magnitude. A non-empty answer
            // changes the type word and becomes the stereotype; otherwise the attribute remains a
            // plain real.
            Held<KVXISpecAttrKey> again(access->GetAttrKey(attributeName));
            const std::string magnitude = again ? std::string(KVXSpecGetMagnitude(again.get())) : std::string();
            if (!magnitude.empty()) {
                word = WordMagnitude;
                set(att, AttributeStereotype, magnitude);
            }
            break;
        }
        case KindSpecObject:
        case KindComponent: {
            word = kind == KindSpecObject ? WordSpecObject : WordComponent;
            const std::string text = access->GetTypeText(key.get());
            // The type text is taken as the word, one separator, then a detail, and the detail
            // becomes the stereotype. With a 10-character word and a 15-character text, substr(11)
            // gives the last 4. The size test also keeps substr from throwing on a text no longer
            // than the word.
            if (text != word && text.size() > word.size() + 1) set(att, AttributeStereotype, text.substr(word.size() + 1));
            break;
        }
        default: word = WordExternal; break;
        }
        set(att, AttributeType, word);
        set(att, AttributeInstancePropagation, WordFromPropagation(access->GetPropagation(key.get())));
        set(att, AttributeVisibility, derivable && Contains(publicNames, attributeName) ? VisibilityPublic
                                                                                        : VisibilityPrivate);
        set(att, AttributeAccessMode, WordFromQuality(access->GetQuality(key.get())));
        if (access->IsValuated(key.get())) {
            // Stays unset when the word has no branch below, as for WordMagnitude and
            // WordExternal, or when a referenced object is null. The default attribute is then
            // left out, whereas an empty string default is still written.
            std::optional<std::string> value;
            if (word == WordString)
                value = std::string(access->GetString(key.get(), 0));
            else if (word == WordInteger)
                value = FormatIntegerDefault(access->GetInteger(key.get(), 0));
            else if (word == WordBoolean)
                value = std::string(FormatBooleanDefault(access->GetBoolean(key.get(), 0)));
            else if (word == WordReal)
                value = FormatRealDefault(access->GetReal(key.get(), 0));
            else if (word == WordOctet)
                value = FormatOctetDefault(access->GetOctet(key.get(), 0));
            else if (word == WordSpecObject || word == WordComponent) {
                // An object default is recorded by the type name of the object it refers to, not
                // by its contents.
                Held<KVXISpecObject> referenced(access->GetSpecObject(key.get(), 0));
                if (referenced) value = std::string(referenced->GetTypeName());
            }
            if (value) set(att, AttributeDefaultValue, *value);
        }
    }
    return 0;
}

// Adds one package for a prerequisite, listing its derivable start-ups and their public attributes
// by name, without types or defaults. Returns 0 when done, -1 for an unusable name, 1 when a specs
// call fails and 2 when nothing is exposed. The caller ends the run on anything but 0.
int ExportPrerequisites(DOM_Document& document, const std::string& prerequisiteName, DOM_Element& parent) {
    Line("Import catalogue prereq : " + prerequisiteName);
    auto specs = SpecsFileName(prerequisiteName);
    if (!specs) {
        Error("IDS_ERROR_BAD_PREREQCATALOG_NAME", {prerequisiteName});
        return -1;
    }
    Line("Import KVXSpecs : " + *specs);
    // A specs file not found on the graphic path is no error: the prerequisite is passed over and
    // gets no package.
    if (!KVXFindPath(*specs, GraphicPath())) return 0;
    int count = 0;
    if (KVXGetNumberOfDerivableSUFromFile(specs->c_str(), count) < 0) {
        Error("IDS_ERROR_EXPCATALOGDUMP", {"KVXGetNumberOfDerivableSUFromFile"});
        return 1;
    }
    if (count <= 0) {
        Info("IDS_INFO_NO_SU_EXPOSED");
        return 2;
    }
    std::vector<KVXUnicodeString> names(static_cast<size_t>(count));
    if (KVXGetDerivableSUFromFile(specs->c_str(), names.data(), count) < 0) {
        Error("IDS_ERROR_EXPCATALOGDUMP", {"KVXGetDerivableSUFromFile"});
        return 1;
    }
    // Created only after the names were read, so the returns above leave no empty package behind.
    DOM_Element package = document.createElement(DOMString(ElementPackage));
    set(package, PackageName, prerequisiteName);
    parent.appendChild(package);
    for (const KVXUnicodeString& startUp : names) {
        Line("\t" + startUp);
        DOM_Element cls = document.createElement(DOMString(ElementClass));
        set(cls, ClassName, startUp);
        set(cls, ClassDerivable, WordTrue);
        package.appendChild(cls);
        int attributes = 0;
        if (KVXGetNumberOfAttributesFromFile(specs->c_str(), startUp.c_str(), attributes) < 0) {
            Error("IDS_ERROR_EXPCATALOGDUMP", {"KVXGetNumberOfAttributesFromFile"});
            return 1;
        }
        // A start-up without attributes keeps its class element, and the loop moves on to the next
        // name.
        if (attributes <= 0) continue;
        std::vector<KVXUnicodeString> publicNames(static_cast<size_t>(attributes));
        if (KVXGetPublicAttributesFromFile(specs->c_str(), startUp.c_str(), publicNames.data(), attributes) < 0) {
            Error("IDS_ERROR_EXPCATALOGDUMP", {"KVXGetPublicAttributesFromFile"});
            return 1;
        }
        for (const KVXUnicodeString& a : publicNames) {
            DOM_Element att = document.createElement(DOMString(ElementAttribute));
            set(att, AttributeName, a);
            set(att, AttributeVisibility, VisibilityPublic);
            cls.appendChild(att);
        }
    }
    return 0;
}

// Runs the whole export and returns the exit code. Nothing is written to the output file until the
// document is complete, so an earlier failure leaves an existing file as it was.
int RunStartUpExport(int argc, char** argv) {
    // The program name counts as one, so four arguments are needed; any further ones are ignored.
    if (argc < 5) {
        Error("IDS_ERROR_PARAMETER");
        return 1;
    }
    const std::string nameSU = argv[1], catalogName = argv[2], clientId = argv[3], xmlFileName = argv[4];
    Line("nameSU " + nameSU);
    Line("catalogName " + catalogName);
    Line("clientID " + clientId);
    Line("XMLFileName " + xmlFileName);
    const std::string specsFileName = ExportSpecsFileName(catalogName);
    Line("KVXSpecsFileName " + specsFileName);

    KVXSession* session = nullptr;
    if (Create_Session(SessionName, session) < 0 || !session) {
        Error("IDS_ERROR_CREATE_SESSION");
        return 1;
    }
    Held<KVXICatalog> catalog;
    if (UpgradeCatalog(catalogName.c_str(), catalog.out(), clientId.c_str()) < 0 || !catalog) {
        catalog.reset();
        Error("IDS_ERROR_UPGRADE_CATALOG", {KVXSpecsLastError()});
        Delete_Session(SessionName, 0, 0);
        return 2;
    }

    // Must come before createDocument, the first use of the DOM here.
    KVXXMLParser::Initialize();
    DOM_Document document = DOM_Document::createDocument();
    DOM_Element root = document.createElement(DOMString(ElementRoot));
    document.appendChild(root);
    DOM_Element current = document.createElement(DOMString(ElementPackage));
    set(current, PackageName, PackageCurrentCatalog);
    // Attached before any prerequisites are read, so the current catalog's package comes first in
    // the output although it is filled last.
    root.appendChild(current);

    const bool all = nameSU == AllStartUps;
    if (all) {
        Held<KVXIContainer> container = Query<KVXIContainer>(catalog.get());
        if (!container) {
            std::cerr << MessageText("IDS_ERROR_QI", {IID_KVXIContainer}) << '\n' << std::flush;
            catalog.reset();
            Delete_Session(SessionName, 0, 0);
            return 1;
        }
        Held<KVXICatalogManager> manager = Query<KVXICatalogManager>(catalog.get());
        if (!manager) {
            Error("IDS_ERROR_QI", {IID_KVXICatalogManager});
            return 4;
        }
        KVXListValKVXUnicodeString prerequisites;
        manager->ListPrerequisites(prerequisites);
        if (prerequisites.Size() > 0) {
            DOM_Element package = document.createElement(DOMString(ElementPackage));
            set(package, PackageName, PackagePrerequisites);
            root.appendChild(package);
            for (const KVXUnicodeString& p : prerequisites) {
                if (ExportPrerequisites(document, p, package) != 0) {
                    Error("IDS_ERROR_EXPCATALOGDUMP", {p});
                    // Locals would otherwise live until the return, after the session is gone, so
                    // the holders are emptied by hand first.
                    container.reset();
                    manager.reset();
                    catalog.reset();
                    Delete_Session(SessionName, 0, 0);
                    return 2;
                }
            }
        }
        manager.reset();
        // The members are held in a local of this block, so they are let go before the catalog and
        // session are closed below.
        std::vector<Held<KVXISpecObject>> members = HeldMembers(*container.get());
        for (const auto& m : members) {
            if (!m) continue;
            const std::string type = m->GetTypeName();
            // Members that are not start-ups of this catalog are passed over without a message.
            if (!IsCatalogStartUp(type, m->IsStartUpOfCatalog())) continue;
            // Keyed by the type name, as the builder keys start-ups; the NLS
            // name goes in NameNLS.
            ExportStartUp(document, type, m.get(), current, catalog.get(), specsFileName);
        }
    } else {
        Held<KVXISpecObject> startUp;
        // Any non-zero result counts as failure here, unlike the calls above that test for a
        // negative one.
        if (catalog->RetrieveStartUp(startUp.out(), nameSU) != 0 || !startUp) {
            Error("IDS_ERROR_RETRIEVE_SU");
            catalog.reset();
            Delete_Session(SessionName, 0, 0);
            return 3;
        }
        ExportStartUp(document, nameSU, startUp.get(), current, catalog.get(), specsFileName);
    }

    if (!WriteDocument(document, xmlFileName)) {
        catalog.reset();
        Delete_Session(SessionName, 0, 0);
        return ExitWriteError;
    }
    // Reported once the file is in place; a failure to delete the session can still make the exit
    // code 11.
    Info(all ? "IDS_INFO_IMPORTALLSU_OK" : "IDS_INFO_IMPORTSU_OK");
    catalog.reset();
    return DeleteSession(0);
}

}  // namespace kvxcatalog
