// The feature-catalog object model, its document sessions and the specs-file
// functions, as the catalog tools use them.
//
// A catalog is a file of start-ups (feature types with typed attributes,
// possibly derived from another start-up), extensions and other members,
// opened or created in a named session, changed in memory and saved whole
// (see FORMAT.md). Beside it, its specs file lists the derivable start-ups
// and the public attributes.
//
// Every interface pointer handed out is a handle of its own with one
// reference: the caller releases it exactly once (Release). A second release
// of a handle aborts, and KVXSpecsLiveHandles counts the handles not yet
// released, so tests can check that a program releases what it obtains.
// Results: 0 for success, negative for a refusal (a query that is refused
// also gives no pointer).
//
// The test setting KVXSPECS_FAIL (a ","-separated list of operation names)
// makes the named operations fail as a refusal: create_session,
// delete_session, create_catalog, upgrade_catalog, set_client_id,
// save_catalog, create_startup, create_extension, container, qi:INTERFACE
// (a query for that interface name) and the specs-file functions by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KVXBaseUnknown.h"
#include "KVXList.h"
#include "KVXUnicodeString.h"

namespace kvxspecs {
struct Catalog;
struct Feature;
struct Attribute;
}  // namespace kvxspecs

// Interface names.
inline constexpr std::string_view IID_KVXIContainer = "KVXIContainer";
inline constexpr std::string_view IID_KVXICatalogManager = "KVXICatalogManager";
inline constexpr std::string_view IID_KVXISpecAttrAccess = "KVXISpecAttrAccess";
inline constexpr std::string_view IID_KVXISpecObject = "KVXISpecObject";
inline constexpr std::string_view IID_KVXIExtensionFactory = "KVXIExtensionFactory";
inline constexpr std::string_view IID_KVXILinkableObject = "KVXILinkableObject";
inline constexpr std::string_view IID_KVXIExtensionLinkManager = "KVXIExtensionLinkManager";
inline constexpr std::string_view IID_LifeCycleObject = "LifeCycleObject";

// The handles not yet released, over the whole process.
int KVXSpecsLiveHandles() noexcept;

// The base of every handle: counted, released once.
class KVXSpecHandle : public KVXBaseUnknown {
    KVXDeclareClass
public:
    KVXSpecHandle() noexcept;
    ~KVXSpecHandle() override;
    KVXSpecHandle(const KVXSpecHandle&) = delete;
    KVXSpecHandle& operator=(const KVXSpecHandle&) = delete;
    // Asks for another interface of the same object: 0 and a new handle in
    // `out`, or negative and nullptr.
    virtual int QueryInterface(std::string_view iid, KVXBaseUnknown** out);
    // The typed form: T names its interface in T::Interface.
    template <typename T>
    int QueryInterface(T** out) {
        KVXBaseUnknown* got = nullptr;
        int r = QueryInterface(T::Interface, &got);
        *out = r == 0 ? dynamic_cast<T*>(got) : nullptr;
        return *out ? 0 : -1;
    }

protected:
    // Lets go of the object the handle names (at the last release).
    virtual void Drop() noexcept = 0;

private:
    void OnLastRelease() noexcept override;
    bool live_ = true;
};

class KVXISpecObject;
class KVXISpecAttribute;
class KVXISpecAttrKey;
class KVXIContainer;

// The catalog.
class KVXICatalog : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = "KVXICatalog";
    explicit KVXICatalog(std::shared_ptr<kvxspecs::Catalog> catalog) : catalog_(std::move(catalog)) {}

    // A start-up or extension of this catalog by name (asked as
    // "KVXISpecObject"): 0 and a handle, or negative and nullptr.
    int RetrieveStartUp(KVXISpecObject** out, std::string_view name, std::string_view iid = IID_KVXISpecObject);
    // Creates a start-up: refused (nullptr) for a name already taken in this
    // catalog or a super name (nullptr for none) that names no start-up of
    // this catalog or of an opened prerequisite.
    int CreateStartUp(KVXISpecObject** out, std::string_view nlsName, std::string_view name, std::string_view iid,
                      const char* superName, int exposed, int derivable);
    // 0, or negative for an empty identifier.
    int SetClientId(std::string_view clientId);
    KVXUnicodeString GetClientId() const;
    // The catalog's file path.
    KVXUnicodeString GetPath() const;
    int QueryInterface(std::string_view iid, KVXBaseUnknown** out) override;
    using KVXSpecHandle::QueryInterface;

    std::shared_ptr<kvxspecs::Catalog> model() const { return catalog_; }

private:
    void Drop() noexcept override { catalog_.reset(); }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
};

// The catalog's container of features.
class KVXIContainer : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_KVXIContainer;
    explicit KVXIContainer(std::shared_ptr<kvxspecs::Catalog> catalog) : catalog_(std::move(catalog)) {}
    // The members of the start-up class: the catalog manager member first,
    // then the start-ups, extensions and other members in file order. Every
    // entry is a handle to release. `className` must be "KVXISpecObject".
    int ListMembers(std::vector<KVXISpecObject*>& members, std::string_view className = IID_KVXISpecObject);

private:
    void Drop() noexcept override { catalog_.reset(); }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
};

// Prerequisite catalogs.
class KVXICatalogManager : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_KVXICatalogManager;
    explicit KVXICatalogManager(std::shared_ptr<kvxspecs::Catalog> catalog) : catalog_(std::move(catalog)) {}
    // Opens the catalog file at `path` read only, records its bare file name
    // in this catalog's prerequisite list (once) and gives its container.
    int OpenPrerequisiteCatalog(std::string_view path, KVXIContainer** out, std::string_view iid = IID_KVXIContainer);
    // The prerequisite file names, numbered from 1.
    int ListPrerequisites(KVXListValKVXUnicodeString& names);

private:
    void Drop() noexcept override { catalog_.reset(); }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
};

// A start-up, an extension or another member of a catalog.
class KVXISpecObject : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_KVXISpecObject;
    KVXISpecObject(std::shared_ptr<kvxspecs::Catalog> catalog, std::shared_ptr<kvxspecs::Feature> feature)
        : catalog_(std::move(catalog)), feature_(std::move(feature)) {}

    KVXUnicodeString GetNLSName() const;
    int SetNLSName(std::string_view nlsName);
    // The start-up's name; "KVXCatalogManager" for the catalog manager member.
    KVXUnicodeString GetTypeName() const;
    // Empty, the super start-up's name, or "FeatExt" for an extension.
    KVXUnicodeString GetSuperName() const;
    // True for a start-up or extension defined by this catalog (one call,
    // from the stored kind).
    bool IsStartUpOfCatalog() const;

    // Attribute creation: a single value; a single value with a second type
    // (referenced type or magnitude); a list (kind 25) of an element kind;
    // a list with a second type. Refused (nullptr) for a kind outside the
    // table and a name the start-up already has, own or inherited.
    KVXISpecAttribute* AddAttribute(std::string_view name, int kind, int quality);
    KVXISpecAttribute* AddAttribute(std::string_view name, int kind, std::string_view secondType, int quality);
    KVXISpecAttribute* AddListAttribute(std::string_view name, int listKind, int elementKind, int quality);
    KVXISpecAttribute* AddListAttribute(std::string_view name, int listKind, int elementKind, std::string_view secondType,
                                        int quality);
    // An own or inherited attribute by name, or nullptr.
    KVXISpecAttribute* GetAttribute(std::string_view name);
    // Removes an own attribute (its value and public mark go with it);
    // negative for an inherited one or another start-up's.
    int RemoveAttribute(KVXISpecAttribute* attribute);

    int QueryInterface(std::string_view iid, KVXBaseUnknown** out) override;
    using KVXSpecHandle::QueryInterface;
    std::shared_ptr<kvxspecs::Feature> model() const { return feature_; }

private:
    KVXISpecAttribute* Add(std::string_view name, int kind, int elementKind, std::string_view secondType, int quality);
    void Drop() noexcept override {
        feature_.reset();
        catalog_.reset();
    }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
    std::shared_ptr<kvxspecs::Feature> feature_;
};

// One attribute, as attribute creation and look-up on a start-up give it.
class KVXISpecAttribute : public KVXSpecHandle {
    KVXDeclareClass
public:
    KVXISpecAttribute(std::shared_ptr<kvxspecs::Catalog> catalog, std::shared_ptr<kvxspecs::Feature> owner,
                      std::string name)
        : catalog_(std::move(catalog)), owner_(std::move(owner)), name_(std::move(name)) {}
    KVXUnicodeString GetName() const { return KVXUnicodeString(name_); }
    int GetKind() const;
    // The default value by kind (the second argument is 0); negative for a
    // value of another kind or a list.
    int SetDefaultString(std::string_view value, int = 0);
    int SetDefaultInteger(int value, int = 0);
    int SetDefaultBoolean(bool value, int = 0);
    int SetDefaultReal(double value, int = 0);
    int SetDefaultOctet(std::uint8_t value, int = 0);
    int SetPropagation(int flag);

    const std::shared_ptr<kvxspecs::Feature>& owner() const { return owner_; }

private:
    void Drop() noexcept override {
        owner_.reset();
        catalog_.reset();
    }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
    std::shared_ptr<kvxspecs::Feature> owner_;
    std::string name_;
};

// The key of an attribute on an attribute access.
class KVXISpecAttrKey : public KVXSpecHandle {
    KVXDeclareClass
public:
    KVXISpecAttrKey(std::shared_ptr<kvxspecs::Catalog> catalog, std::shared_ptr<kvxspecs::Feature> owner, std::string name)
        : catalog_(std::move(catalog)), owner_(std::move(owner)), name_(std::move(name)) {}
    // The kind code (25 for a list); 0 once the attribute is gone.
    int GetType() const;
    KVXUnicodeString GetName() const { return KVXUnicodeString(name_); }
    // The attribute the key names, or nullptr once it is gone.
    kvxspecs::Attribute* attribute() const;
    const std::shared_ptr<kvxspecs::Feature>& owner() const { return owner_; }
    const std::shared_ptr<kvxspecs::Catalog>& catalog() const { return catalog_; }

private:
    void Drop() noexcept override {
        owner_.reset();
        catalog_.reset();
    }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
    std::shared_ptr<kvxspecs::Feature> owner_;
    std::string name_;
};

// The attributes of a start-up: its own and those of its super chain.
class KVXISpecAttrAccess : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_KVXISpecAttrAccess;
    KVXISpecAttrAccess(std::shared_ptr<kvxspecs::Catalog> catalog, std::shared_ptr<kvxspecs::Feature> feature)
        : catalog_(std::move(catalog)), feature_(std::move(feature)) {}

    // The key of an own or inherited attribute, or nullptr.
    KVXISpecAttrKey* GetAttrKey(std::string_view name);
    // Every key, numbered from 1: the inherited ones first (the root of the
    // chain first), then the own ones in creation order. Each is a handle.
    int ListAttrKeys(KVXListVal<KVXISpecAttrKey*>& keys);

    int GetQuality(KVXISpecAttrKey* key);
    int GetPropagation(KVXISpecAttrKey* key);
    bool IsValuated(KVXISpecAttrKey* key);
    KVXUnicodeString GetString(KVXISpecAttrKey* key, int = 0);
    int GetInteger(KVXISpecAttrKey* key, int = 0);
    bool GetBoolean(KVXISpecAttrKey* key, int = 0);
    double GetReal(KVXISpecAttrKey* key, int = 0);
    std::uint8_t GetOctet(KVXISpecAttrKey* key, int = 0);
    // The feature a SpecObject or Component attribute holds (a handle whose
    // type name is the value), or nullptr.
    KVXISpecObject* GetSpecObject(KVXISpecAttrKey* key, int = 0);
    // "SpecObject:<type>" or "Component:<type>", or the bare kind word
    // without a referenced type.
    KVXUnicodeString GetTypeText(KVXISpecAttrKey* key);

    int SetQuality(KVXISpecAttrKey* key, int quality);
    int SetPropagation(KVXISpecAttrKey* key, int flag);
    int SetString(KVXISpecAttrKey* key, std::string_view value, int = 0);
    int SetInteger(KVXISpecAttrKey* key, int value, int = 0);
    int SetBoolean(KVXISpecAttrKey* key, bool value, int = 0);
    int SetReal(KVXISpecAttrKey* key, double value, int = 0);
    int SetOctet(KVXISpecAttrKey* key, std::uint8_t value, int = 0);
    // Removes the value (the attribute stays).
    int UnsetValue(KVXISpecAttrKey* key);

private:
    void Drop() noexcept override {
        feature_.reset();
        catalog_.reset();
    }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
    std::shared_ptr<kvxspecs::Feature> feature_;
};

// The magnitude of a real attribute; empty when it has none.
KVXUnicodeString KVXSpecGetMagnitude(KVXISpecAttrKey* key);

// Making extensions.
class KVXIExtensionFactory : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_KVXIExtensionFactory;
    explicit KVXIExtensionFactory(std::shared_ptr<kvxspecs::Catalog> catalog) : catalog_(std::move(catalog)) {}
    // An extension (super name "FeatExt", NLS name its name) based on a
    // start-up (nullptr for none): negative for a name already taken or a
    // base that names no start-up.
    int CreateExtension(std::string_view name, const char* baseStartUp, KVXISpecObject** out);

private:
    void Drop() noexcept override { catalog_.reset(); }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
};

// The catalog as a linkable object, and its document.
class KVXILinkableObject : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_KVXILinkableObject;
    explicit KVXILinkableObject(std::shared_ptr<kvxspecs::Catalog> catalog) : catalog_(std::move(catalog)) {}
    const std::shared_ptr<kvxspecs::Catalog>& model() const { return catalog_; }

private:
    void Drop() noexcept override { catalog_.reset(); }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
};

class KVXDocument : public KVXSpecHandle {
    KVXDeclareClass
public:
    explicit KVXDocument(std::shared_ptr<kvxspecs::Catalog> catalog) : catalog_(std::move(catalog)) {}
    int QueryInterface(std::string_view iid, KVXBaseUnknown** out) override;
    using KVXSpecHandle::QueryInterface;

private:
    void Drop() noexcept override { catalog_.reset(); }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
};

class KVXOmbInfraServices {
public:
    // The document of a linkable object (a handle), or nullptr.
    static KVXDocument* RetrieveDocumentFromLinkable(KVXILinkableObject* linkable);
};

class KVXIExtensionLinkManager : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_KVXIExtensionLinkManager;
    explicit KVXIExtensionLinkManager(std::shared_ptr<kvxspecs::Catalog> catalog) : catalog_(std::move(catalog)) {}
    // Records that `extension` extends the start-up `extended` in the named
    // container (once per pair); negative when either is not of this catalog.
    int DeclareExtension(KVXISpecObject* extended, KVXISpecObject* extension, std::string_view container);

private:
    void Drop() noexcept override { catalog_.reset(); }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
};

// Removing a feature from its catalog.
class LifeCycleObject : public KVXSpecHandle {
    KVXDeclareClass
public:
    static constexpr std::string_view Interface = IID_LifeCycleObject;
    LifeCycleObject(std::shared_ptr<kvxspecs::Catalog> catalog, std::shared_ptr<kvxspecs::Feature> feature)
        : catalog_(std::move(catalog)), feature_(std::move(feature)) {}
    // Removes the feature with its attributes, values, public marks and
    // declarations. Refused (negative, nothing removed) while another feature
    // of the catalog derives from it or is based on it.
    int remove(int = 0);

private:
    void Drop() noexcept override {
        feature_.reset();
        catalog_.reset();
    }
    std::shared_ptr<kvxspecs::Catalog> catalog_;
    std::shared_ptr<kvxspecs::Feature> feature_;
};

// Sessions.
class KVXSession {
public:
    explicit KVXSession(std::string name) : name_(std::move(name)) {}
    const std::string& GetName() const noexcept { return name_; }

private:
    std::string name_;
};

// Opens a session: 0 and the session (owned by the session layer until
// Delete_Session), or negative when that name is already open.
int Create_Session(const char* name, KVXSession*& session);
// Closes a session, dropping its catalogs and every unsaved change:
// negative for a name that is not open.
int Delete_Session(const char* name, int = 0, int = 0);

// Catalog files (in the session opened last).
// Creates a new catalog in memory: nullptr for a file that exists or a
// folder that does not. Nothing is written until SaveCatalog.
int CreateCatalog(const char* path, KVXICatalog** catalog);
// Opens a catalog file for change, with its prerequisites found on
// KVXGraphicPath read only: nullptr when it is missing or unreadable (the
// reader's refusal is kept: KVXSpecsLastError). The client identifier is
// given to the catalog.
int UpgradeCatalog(const char* path, KVXICatalog** catalog, const char* clientId);
// Saves the catalog (and its specs file) to `path`: negative on failure, and
// then both files are as they were.
int SaveCatalog(KVXICatalog*& catalog, const char* path);
// The last refusal of the reader or of a save ("file:line: text").
KVXUnicodeString KVXSpecsLastError();

// Specs-file functions. The reading functions take a bare file name, looked
// for in the folder of the first catalog opened in the session, then along
// KVXGraphicPath. Negative on failure.
int KVXAddPublicAttributeToFile(KVXICatalog* catalog, std::string_view startUpTypeName, std::string_view attributeName);
int KVXGetNumberOfDerivableSUFromFile(const char* specsFileName, int& count);
int KVXGetDerivableSUFromFile(const char* specsFileName, KVXUnicodeString* names, int capacity);
int KVXGetNumberOfAttributesFromFile(const char* specsFileName, const char* startUpName, int& count);
int KVXGetPublicAttributesFromFile(const char* specsFileName, const char* startUpName, KVXUnicodeString* names,
                                   int capacity);
