/*
 * Builds or updates a feature catalog from an XML description and reports progress and errors on
 * the console. ParseAndRun reads the document and hands its root to Report, which picks the
 * creation or the update run and turns the outcome into a final message and result code. Both runs
 * open a session first, then the catalog held in catalog_, and walk the cached class list;
 * start-ups and their attributes are made or compared through that handle. A dry run takes the
 * same path in memory, skips the save, and uses problemCount_ to tell whether the change would
 * have been clean.
 */
#include "CatalogBuilder.h"

#include "CatalogConsole.h"
#include "CatalogVocabulary.h"
#include "DOMParser.h"
#include "KVXSystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kvxcatalog {

namespace {

// Why a catalog could not be created at path, as the text that follows the
// error IDS_ERROR_CREATE_CATALOG: a file already there, a folder that is
// missing or is not one, or what the system answered.
std::string CreationFailureCause(const std::string& path) {
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // something already at the path.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return MessageText("IDS_CAUSE_CATALOG_EXISTS");
    // Kept now because the stat call on the folder below may overwrite errno.
    const int pathErrno = errno;
    const size_t slash = path.rfind('/');
    // The parent folder: "a.cat" gives ".", "/a.cat" gives "/", and "/x/a.cat" gives "/x".
    const std::string folder =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return MessageText("IDS_CAUSE_FOLDER_MISSING", {folder});
        if (errno == ENOTDIR) return MessageText("IDS_CAUSE_NOT_A_FOLDER", {folder});
        return MessageText("IDS_CAUSE_SYSTEM", {folder, std::strerror(errno)});
    }
    if (!S_ISDIR(st.st_mode)) return MessageText("IDS_CAUSE_NOT_A_FOLDER", {folder});
    // The folder is fine, yet looking up the path failed for a reason other than absence, such as
    // a name that is too long, so the answer saved from lstat is reported.
    if (pathErrno != ENOENT) return MessageText("IDS_CAUSE_SYSTEM", {path, std::strerror(pathErrno)});
    // Nothing is at the path and its folder exists, so the file system offers no explanation and
    // the refusal is put down to the library.
    return MessageText("IDS_CAUSE_CATALOG_REFUSED");
}

// Why the catalog library could not save, as the text that follows the error
// IDS_ERROR_SAVE_DOCUMENT.
std::string SaveFailureCause() {
    const std::string cause = KVXSpecsLastError();
    return cause.empty() ? MessageText("IDS_CAUSE_CATALOG_REFUSED") : cause;
}

// Ends the session of a mode: 0, or 7 after the error.
int DeleteSession() {
    // A successful run returns this result as its own. The failure paths in RunCreation ignore it,
    // so that the code of the first error is the one reported.
    if (Delete_Session(SessionName, 0, 0) < 0) {
        Error("IDS_ERROR_DELETE_SESSION");
        return 7;
    }
    return 0;
}

bool CreateSession() {
    KVXSession* session = nullptr;
    // A status that is not negative is not enough: the session pointer must also have been filled
    // in.
    if (Create_Session(SessionName, session) < 0 || !session) {
        Error("IDS_ERROR_CREATE_SESSION");
        return false;
    }
    return true;
}

bool Names(const std::vector<AttributeDescription>& attributes, std::string_view name) {
    for (const auto& a : attributes)
        if (a.Name == name) return true;
    return false;
}

}  // namespace

// Null arguments become empty strings, since building a std::string from a null pointer is
// undefined. Any nonzero simulation value selects the dry run.
CatalogBuilder::CatalogBuilder(const char* catalogName, const char* clientId, int mode, int simulation)
    : catalogName_(catalogName ? catalogName : ""), clientId_(clientId ? clientId : ""), mode_(mode),
      simulation_(simulation) {
    if (simulation_) Info("IDS_INFO_SIMUL_MODE");
}

CatalogBuilder::~CatalogBuilder() = default;

DOM_Element CatalogBuilder::CopyElement(const DOM_Node& node) { return DOM_Element(node); }

// Reads the description once per document element. The returned reference points into classes_,
// and CreateStartUp calls this again while a run is still looping over the same vector. That works
// only because the same element is passed down, so the vector is not reassigned under the loop.
const std::vector<ClassDescription>& CatalogBuilder::Classes(const DOM_Element& documentElement) {
    // A null element is read afresh each time, since the initial empty classesOf_ could otherwise
    // pass for a cached document.
    if (!(classesOf_ == documentElement) || classesOf_.isNull()) {
        classesOf_ = documentElement;
        classes_ = ReadDescription(documentElement);
    }
    return classes_;
}

int CatalogBuilder::ParseAndRun(const char* xmlFileName) {
    KVXXMLParser::Initialize();
    DOMParser parser;
    // The document is parsed without validation, so ReadDescription has to cope with whatever
    // well-formed XML it is given.
    parser.setValidationScheme(DOMParser::Val_Never);
    if (!parser.parse(xmlFileName)) {
        const DOMParseError& e = parser.getError();
        Error("IDS_ERROR_PARSE_XML",
              {e.file, std::to_string(e.line), std::to_string(e.column), e.message});
        return ResultParseError;
    }
    DOM_Element root = parser.getDocument().getDocumentElement();
    // A document without a root element ends with 0 before any session or catalog is touched.
    if (root.isNull()) return 0;
    return Report(root);
}

// Outside a dry run the result of the mode is returned as it is. In a dry run a mode that
// succeeded still gives -1 when problemCount_ is above zero, for example after one attribute would
// have been removed. A nonzero result from the mode takes precedence over that count.
int CatalogBuilder::Report(const DOM_Element& documentElement) {
    int result = 0;
    if (mode_ == ModeCreation)
        result = RunCreation(documentElement);
    else if (mode_ == ModeUpdate)
        result = RunUpdate(documentElement);
    Line("");
    if (!simulation_) {
        Info(result == 0 ? "IDS_INFO_CATALOG_OK" : "IDS_INFO_CATALOG_KO");
        return result;
    }
    if (result != 0) {
        Info("IDS_INFOSIMUL_CATALOG_KO");
        return result;
    }
    if (problemCount_ > 0) {
        Info("IDS_INFOSIMUL_INTEGRITE_KO");
        return -1;
    }
    Info("IDS_INFOSIMUL_CATALOG_OK");
    return 0;
}

// Each failing step has its own code: 1 for the session, 2 for the catalog, 3 for the client id, 4
// for a start-up, 5 for the save and 7 for ending the session.
int CatalogBuilder::RunCreation(const DOM_Element& documentElement) {
    if (!CreateSession()) return 1;
    if (CreateCatalog(catalogName_.c_str(), catalog_.out()) < 0 || !catalog_) {
        catalog_.reset();
        Error("IDS_ERROR_CREATE_CATALOG", {catalogName_, CreationFailureCause(catalogName_)});
        DeleteSession();
        return 2;
    }
    if (catalog_->SetClientId(clientId_) != 0) {
        Error("IDS_ERROR_SET_CLIENTID");
        // The catalog handle is let go before the session is ended; the other exits that end the
        // session in this method keep the same order.
        catalog_.reset();
        DeleteSession();
        return 3;
    }
    for (const ClassDescription& cls : Classes(documentElement)) {
        // CreateStartUp can return 3, 4 or 5, and all of them are folded into 4 here, so that 3
        // and 5 keep their meaning for the client id and the save.
        if (CreateStartUp(cls, documentElement) != 0) {
            catalog_.reset();
            DeleteSession();
            return 4;
        }
    }
    if (simulation_) {
        Info("IDS_INFO_NOSAVE");
    } else {
        KVXICatalog* c = catalog_.get();
        if (SaveCatalog(c, catalogName_.c_str()) < 0) {
            Error("IDS_ERROR_SAVE_DOCUMENT", {SaveFailureCause()});
            return 5;
        }
    }
    catalog_.reset();
    return DeleteSession();
}

int CatalogBuilder::RunUpdate(const DOM_Element& documentElement) {
    if (!CreateSession()) return 1;
    if (UpgradeCatalog(catalogName_.c_str(), catalog_.out(), clientId_.c_str()) < 0 || !catalog_) {
        catalog_.reset();
        Error("IDS_ERROR_UPGRADE_CATALOG", {KVXSpecsLastError()});
        return 2;
    }
    // A start-up already in the catalog is compared and adjusted, and a missing one is created.
    // The first nonzero result ends the run before the save and is passed on unchanged, unlike in
    // RunCreation.
    for (const ClassDescription& cls : Classes(documentElement)) {
        Held<KVXISpecObject> existing;
        int result;
        if (catalog_->RetrieveStartUp(existing.out(), cls.Name) == 0 && existing)
            result = UpdateStartUp(existing.get(), cls);
        else
            result = CreateStartUp(cls, documentElement);
        if (result != 0) return result;
    }
    // Runs after the loop, which has filled classes_ through Classes. RemovalPass reads that
    // vector directly to decide what is no longer described.
    RemovalPass();
    if (simulation_) {
        Info("IDS_INFO_NOSAVE");
    } else {
        KVXICatalog* c = catalog_.get();
        if (SaveCatalog(c, catalogName_.c_str()) < 0) {
            Error("IDS_ERROR_SAVE_DOCUMENT", {SaveFailureCause()});
            return 5;
        }
    }
    return DeleteSession();
}

// Removes the catalog's own start-ups that no described class names. Matching is by type name, so
// a class renamed in the description counts as one removal and one creation. With an empty class
// list, every start-up accepted by IsCatalogStartUp becomes a candidate.
void CatalogBuilder::RemovalPass() {
    Held<KVXIContainer> container = Query<KVXIContainer>(catalog_.get());
    if (!container) {
        Error("IDS_ERROR_GET_CONTAINER");
        return;
    }
    // The members are collected before anything is removed, so the loop does not walk the
    // container while it changes.
    std::vector<Held<KVXISpecObject>> members = HeldMembers(*container.get());
    for (const auto& member : members) {
        if (!member) continue;
        KVXUnicodeString type = member->GetTypeName();
        if (!IsCatalogStartUp(type, member->IsStartUpOfCatalog())) continue;
        bool named = false;
        for (const ClassDescription& cls : classes_) named = named || cls.Name == type;
        if (named) continue;
        // The display name is read before the removal because the message afterwards still needs
        // it.
        KVXUnicodeString nls = member->GetNLSName();
        Held<LifeCycleObject> life = Query<LifeCycleObject>(member.get());
        if (!life) continue;
        // A start-up another one still derives from stays: saying it was
        // removed would be untrue.
        if (life->remove(0) != 0) continue;
        Info("IDS_INFO_SU_REMOVED", {nls});
        // Lost start-ups count as problems in a dry run, which makes Report return -1 instead of
        // 0.
        if (simulation_) ++problemCount_;
    }
}

// Creates a start-up or extension with its attributes, making a super start-up of the same catalog
// first by calling itself. Description order therefore does not matter: if B derives from A and is
// listed first, B's call creates A, and the later call for A finds it and returns 0.
int CatalogBuilder::CreateStartUp(const ClassDescription& cls, const DOM_Element& documentElement) {
    {
        Held<KVXISpecObject> existing;
        if (catalog_->RetrieveStartUp(existing.out(), cls.Name) == 0 && existing) return 0;
    }
    // Classes with other stereotypes are reported and skipped with 0, so they do not stop the run.
    if (cls.Stereotype != StereotypeStartUp && cls.Stereotype != StereotypeExtension) {
        Info("IDS_INFO_SU_SKIPPED", {cls.Name});
        return 0;
    }
    // The name is already on the path of supers being created. With A deriving from B and B from
    // A, the calls go A, B, A, and the third one ends here. cycle_ then makes each waiting caller
    // return 4 too.
    if (creating_.count(cls.Name)) {
        Error("IDS_ERROR_SUPER_CYCLE", {cls.Name});
        cycle_ = true;
        return 4;
    }
    // The destructor takes the name off the path on every return below, so that creating_ holds
    // only the classes whose creation is still under way.
    struct OnPath {
        std::set<std::string>& names;
        std::string name;
        ~OnPath() { names.erase(name); }
    } onPath{creating_, cls.Name};
    creating_.insert(cls.Name);

    if (!cls.SuperName.empty() && cls.SuperNamePackage == PackageCurrentCatalog) {
        Held<KVXISpecObject> super;
        if (!(catalog_->RetrieveStartUp(super.out(), cls.SuperName) == 0 && super)) {
            for (const ClassDescription& other : Classes(documentElement)) {
                if (other.Name != cls.SuperName) continue;
                // Only a cycle stops the derived class at this point. After any other failure the
                // attempt goes on, and the create call below decides with the super's name.
                CreateStartUp(other, documentElement);
                if (cycle_) return 4;
                break;
            }
        }
    }

    // Being derivable implies being exposed. Otherwise a single public attribute is enough: such a
    // class is created with exposed 1 and derivable 0. Only the start-up branch passes these flags
    // on.
    const bool derivable = cls.Velkra_Derivable == WordTrue;
    bool exposed = derivable;
    for (size_t i = 0; !exposed && i < cls.attributes.size(); ++i)
        exposed = cls.attributes[i].Visibility == VisibilityPublic;

    // A super from another package requires that package's catalog to be found and opened before
    // anything is created. A path that was not found and a catalog that would not open give the
    // same error and code 5; in the first case the path in the message is empty.
    if (!cls.SuperName.empty() && cls.SuperNamePackage != PackageCurrentCatalog) {
        auto found = KVXFindPath(cls.SuperNamePackage, GraphicPath());
        Held<KVXICatalogManager> manager = Query<KVXICatalogManager>(catalog_.get());
        if (!manager) {
            Error("IDS_ERROR_QI", {IID_KVXICatalogManager});
            return 4;
        }
        std::string path = found ? std::string(*found) : std::string();
        Held<KVXIContainer> container;
        if (path.empty() || manager->OpenPrerequisiteCatalog(path, container.out()) != 0 || !container) {
            Error("IDS_ERROR_OPEN_PREREQ_CATALOG", {path});
            return 5;
        }
    }

    Held<KVXISpecObject> created;
    if (cls.Stereotype == StereotypeStartUp) {
        Separator();
        Info("IDS_INFO_CREATE_SU", {cls.NameNLS, cls.Name});
        // An empty super name is passed as a null pointer, which stands for no super here and in
        // the extension branch. Success means 0 together with a filled handle, while
        // CreateExtension below is only checked for a negative status.
        if (catalog_->CreateStartUp(created.out(), cls.NameNLS, cls.Name, IID_KVXISpecObject,
                                    cls.SuperName.empty() ? nullptr : cls.SuperName.c_str(), exposed ? 1 : 0,
                                    derivable ? 1 : 0) != 0 ||
            !created) {
            Error("IDS_ERROR_CREATE_SU");
            return 4;
        }
    } else {
        Held<KVXIExtensionFactory> factory = Query<KVXIExtensionFactory>(catalog_.get());
        if (!factory) {
            Error("IDS_ERROR_QI", {IID_KVXIExtensionFactory});
            return 3;
        }
        Held<KVXISpecObject> extension;
        if (factory->CreateExtension(cls.Name, cls.SuperName.empty() ? nullptr : cls.SuperName.c_str(),
                                     extension.out()) < 0 ||
            !extension) {
            Error("IDS_ERROR_CREATE_EXTENSION");
            return 4;
        }
        factory.reset();
        // The factory hands back a handle of its own, but the attribute code needs the spec object
        // interface, so it is queried again and the first handles are dropped.
        created = Query<KVXISpecObject>(extension.get());
        extension.reset();
        if (!created) {
            Error("IDS_ERROR_QI", {IID_KVXISpecObject});
            return 3;
        }
        DeclareExtensions(created.get(), cls);
    }

    // The results are not looked at because CreateAttribute returns 0 even on failure and counts
    // the problem itself. One refused attribute does not prevent the others.
    for (const AttributeDescription& a : cls.attributes) CreateAttribute(created.get(), a);
    created.reset();
    Info("IDS_INFO_SU_OK", {cls.NameNLS});
    return 0;
}

// Links the extension to each class it extends, as far as possible: an entry whose class is not in
// this catalog, or for which an interface or the document is not available, is passed over without
// a message and the next one is tried.
void CatalogBuilder::DeclareExtensions(KVXISpecObject* extension, const ClassDescription& cls) {
    for (const ExtendDescription& x : cls.extends) {
        Held<KVXISpecObject> extended;
        if (!(catalog_->RetrieveStartUp(extended.out(), x.Class) == 0 && extended)) continue;
        Held<KVXILinkableObject> linkable = Query<KVXILinkableObject>(catalog_.get());
        if (!linkable) continue;
        Held<KVXDocument> document(KVXOmbInfraServices::RetrieveDocumentFromLinkable(linkable.get()));
        if (!document) continue;
        Held<KVXIExtensionLinkManager> links = Query<KVXIExtensionLinkManager>(document.get());
        if (!links) continue;
        links->DeclareExtension(extended.get(), extension, x.Container);
    }
}

int CatalogBuilder::CreateAttribute(KVXISpecObject* startUp, const AttributeDescription& a) {
    Line(a.Name);
    Line(a.Type);
    // An unknown type word becomes kind 0 and the add call is still made; if it yields no
    // attribute, the check further down reports it.
    const int kind = KindFromWord(a.Type).value_or(0);
    // Only some types take a second type, which the description keeps in Stereotype. For the rest
    // it is left empty, and that selects the shorter overloads below.
    const std::string second = WordTakesSecondType(a.Type) ? a.Stereotype : std::string();
    const int quality = QualityFromWord(a.AccessMode);
    const bool isPublic = a.Visibility == VisibilityPublic;

    Held<KVXISpecAttribute> attribute;
    // For a list, KindList is the attribute's own kind and the described type becomes the kind of
    // its elements. Default values are set only in the other branch.
    if (a.CollectionType == CollectionList) {
        attribute.reset(second.empty() ? startUp->AddListAttribute(a.Name, KindList, kind, quality)
                                       : startUp->AddListAttribute(a.Name, KindList, kind, second, quality));
    } else {
        attribute.reset(second.empty() ? startUp->AddAttribute(a.Name, kind, quality)
                                       : startUp->AddAttribute(a.Name, kind, second, quality));
        if (attribute && !a.DefaultValue.empty()) {
            switch (kind) {
            case KindString: attribute->SetDefaultString(a.DefaultValue, 0); break;
            case KindInteger: attribute->SetDefaultInteger(ReadIntegerDefault(a.DefaultValue), 0); break;
            case KindBoolean:
                // A boolean word that cannot be read leaves the attribute without a default.
                if (auto b = ReadBooleanDefault(a.DefaultValue)) attribute->SetDefaultBoolean(*b, 0);
                break;
            case KindReal: attribute->SetDefaultReal(ReadRealDefault(a.DefaultValue), 0); break;
            case KindOctet: attribute->SetDefaultOctet(ReadOctetDefault(a.DefaultValue), 0); break;
            default: break;  // references and external links take no default
            }
        }
    }
    if (!attribute) {
        // Nothing was made: nothing is registered, and a dry run counts it.
        Error("IDS_ERROR_CREATE_ATT", {a.Name, a.Type});
        ++problemCount_;
        return 0;
    }
    // Registration comes after the null check, so only public attributes that were really made are
    // recorded.
    if (isPublic) KVXAddPublicAttributeToFile(catalog_.get(), startUp->GetTypeName(), a.Name);
    // An unknown propagation word leaves the attribute with what the add call gave it.
    if (auto flag = PropagationFromWord(a.InstancePropagation)) attribute->SetPropagation(*flag);
    attribute.reset();
    Info("IDS_INFO_ATT_ADDED", {a.Name});
    return 0;
}

// Brings one existing start-up in line with its class: display name first, then each described
// attribute, then removal of those no longer described. Changes are made in memory at once, in a
// dry run as well, and reach the file only if the caller saves.
int CatalogBuilder::UpdateStartUp(KVXISpecObject* startUp, const ClassDescription& cls) {
    Held<KVXISpecAttrAccess> access = Query<KVXISpecAttrAccess>(startUp);
    if (!access) {
        Error("IDS_ERROR_QI", {IID_KVXISpecAttrAccess});
        return 1;
    }
    const KVXUnicodeString nls = startUp->GetNLSName();
    Separator();
    Info("IDS_INFO_CHECK_SU", {nls});
    if (cls.NameNLS != nls) {
        startUp->SetNLSName(cls.NameNLS);
        Info("IDS_INFO_NAME_CHANGED", {cls.NameNLS});
    }

    for (const AttributeDescription& a : cls.attributes) {
        Held<KVXISpecAttrKey> key(access->GetAttrKey(a.Name));
        // The attribute is new to this start-up, so it takes the same route as in a creation.
        if (!key) {
            CreateAttribute(startUp, a);
            continue;
        }
        const int kind = key->GetType();
        const std::string_view word = WordFromKind(kind);
        if (!word.empty()) {
            // Two words, WordReal and WordMagnitude, stand for the real kind, so either is
            // accepted. Kinds for which WordFromKind has no word are not checked at all.
            const bool same = kind == KindReal ? (a.Type == WordReal || a.Type == WordMagnitude) : a.Type == word;
            if (!same) {
                Error("IDS_ERROR_CHANGE_ATT_TYPE", {a.Name});
                ++problemCount_;
                // The type of an existing attribute is not changed. The return leaves earlier
                // changes in memory, but RunUpdate stops on the 1 before saving, so the stored
                // catalog keeps its old state.
                return 1;
            }
        }
        const int flag = access->GetPropagation(key.get());
        // Only these two settings can be compared with the description's words; any other value is
        // left alone.
        if (flag == PropagationPrivate || flag == PropagationPublic) {
            if (a.InstancePropagation != WordFromPropagation(flag)) {
                if (auto f = PropagationFromWord(a.InstancePropagation)) access->SetPropagation(key.get(), *f);
                Info("IDS_INFO_ATT_ACCESS_CHANGED", {a.Name, a.InstancePropagation});
            }
        }
        const int quality = access->GetQuality(key.get());
        // The range check keeps values outside the known qualities from being compared or
        // overwritten.
        if (quality >= QualityNeutral && quality <= QualityOut) {
            if (a.AccessMode != WordFromQuality(quality)) {
                if (a.AccessMode == WordQualityIn)
                    access->SetQuality(key.get(), QualityIn);
                else if (a.AccessMode == WordQualityOut)
                    access->SetQuality(key.get(), QualityOut);
                else if (a.AccessMode == WordQualityNeutral)
                    access->SetQuality(key.get(), QualityNeutral);
                Info("IDS_INFO_ATT_QUALITY_CHANGED", {a.Name, a.AccessMode});
            }
        }
        // An empty default in the description means there should be none, so a stored value is
        // cleared.
        if (a.DefaultValue.empty()) {
            if (access->IsValuated(key.get())) {
                access->UnsetValue(key.get());
                Info("IDS_INFO_ATT_DEFAULTVALUE_UNSET", {a.Name});
            }
        } else {
            // An attribute without a value is written straight away, since the test on valuated
            // comes first and skips the read. Otherwise the value is written and reported only
            // when it differs: a stored 5 with the described default "5" leaves changed false.
            const bool valuated = access->IsValuated(key.get());
            bool changed = false;
            switch (kind) {
            case KindString:
                if (!valuated || access->GetString(key.get(), 0) != a.DefaultValue) {
                    access->SetString(key.get(), a.DefaultValue, 0);
                    changed = true;
                }
                break;
            case KindInteger: {
                int v = ReadIntegerDefault(a.DefaultValue);
                if (!valuated || access->GetInteger(key.get(), 0) != v) {
                    access->SetInteger(key.get(), v, 0);
                    changed = true;
                }
                break;
            }
            case KindBoolean:
                // When the word cannot be read as a boolean, the stored value stays.
                if (auto b = ReadBooleanDefault(a.DefaultValue)) {
                    if (!valuated || access->GetBoolean(key.get(), 0) != *b) {
                        access->SetBoolean(key.get(), *b, 0);
                        changed = true;
                    }
                }
                break;
            case KindReal: {
                double v = ReadRealDefault(a.DefaultValue);
                if (!valuated || access->GetReal(key.get(), 0) != v) {
                    access->SetReal(key.get(), v, 0);
                    changed = true;
                }
                break;
            }
            case KindOctet: {
                unsigned char v = ReadOctetDefault(a.DefaultValue);
                if (!valuated || access->GetOctet(key.get(), 0) != v) {
                    access->SetOctet(key.get(), v, 0);
                    changed = true;
                }
                break;
            }
            default: break;  // references, external links and lists are not compared
            }
            if (changed) Info("IDS_INFO_ATT_DEFAULTVALUE_CHANGED", {a.Name, a.DefaultValue});
        }
    }

    // Attributes the class no longer names go, but for the inherited ones;
    // when the super start-up cannot be found nothing is removed, since what
    // it would have given cannot be told apart.
    const KVXUnicodeString superName = startUp->GetSuperName();
    SuperStartUp super = FindSuperStartUp(catalog_.get(), superName);
    // There are three outcomes. Without a super nothing is inherited, and with one that was found
    // its attributes are protected; in both cases the removal goes ahead. A super that is named
    // but not found leads to the warning instead.
    if (!super.none && !super.found) {
        Info("IDS_WARN_SUPER_NOT_FOUND", {superName});
    } else {
        KVXListVal<KVXISpecAttrKey*> rawKeys;
        access->ListAttrKeys(rawKeys);
        std::vector<Held<KVXISpecAttrKey>> keys;
        // The raw pointers are moved into handles before the loop, so its early exits need no
        // clean-up of their own.
        for (KVXISpecAttrKey* k : rawKeys) keys.emplace_back(k);
        for (const auto& key : keys) {
            if (!key) continue;
            const KVXUnicodeString name = key->GetName();
            // If the start-up has A, B and C, the super gives A and the description names B, only
            // C is removed.
            if (super.Inherits(name) || Names(cls.attributes, name)) continue;
            Held<KVXISpecAttribute> attribute(startUp->GetAttribute(name));
            if (!attribute) continue;
            if (startUp->RemoveAttribute(attribute.get()) != 0) continue;
            Info("IDS_INFO_ATT_REMOVED", {name});
            // As with removed start-ups, a lost attribute counts against a dry run.
            if (simulation_) ++problemCount_;
        }
    }

    // The links are declared again on every update, so a class added to the extends list is picked
    // up for an extension that already exists.
    if (cls.Stereotype == StereotypeExtension) DeclareExtensions(startUp, cls);
    Info("IDS_INFO_SU_OK", {nls});
    return 0;
}

}  // namespace kvxcatalog
