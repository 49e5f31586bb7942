/*
 * Keeps catalogs of features and their attributes in memory, hands them out through
 * reference-counted interface handles, and reads and writes them as a catalog file with a specs
 * file beside it. A session must be open before a catalog is created or upgraded; the handles made
 * from that catalog share one Catalog object, so a change through one is seen by the others.
 * Deleting the session marks its catalogs closed, after which operations that check for a usable
 * catalog refuse. Edits stay in memory until SaveCatalog writes both files. Failures are mostly
 * reported as -1 or a null pointer, with a text kept for some file operations. The functions at
 * the end read specs files directly, without opening a catalog.
 */
#include "KVXSpecs.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "KVXEnvironment.h"
#include "KVXSpecsModel.h"
#include "KVXSystem.h"
#include "RegularFile.h"
#include "StagedFile.h"

using kvxspecs::Attribute;
using kvxspecs::Catalog;
using kvxspecs::Feature;
using kvxspecs::FeatureKind;

KVXImplementClass(KVXSpecHandle, KVXBaseUnknown, "KVXSpecs");
KVXImplementClass(KVXICatalog, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXIContainer, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXICatalogManager, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXISpecObject, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXISpecAttribute, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXISpecAttrKey, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXISpecAttrAccess, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXIExtensionFactory, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXILinkableObject, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXDocument, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(KVXIExtensionLinkManager, KVXSpecHandle, "KVXSpecs");
KVXImplementClass(LifeCycleObject, KVXSpecHandle, "KVXSpecs");

namespace {

// Handles built and not yet released for the last time. It is atomic because handles are
// constructed outside the arena's lock.
std::atomic<int> liveHandles{0};

// Every handle stays in place after its last release (holding nothing), so
// that a second release finds a count of 0 and aborts instead of touching
// freed memory.
struct Arena {
    // Guards the deque alone, not the handles in it or the catalogs they share.
    std::mutex lock;
    // Entries are added and not taken out again, so it grows with each handle made.
    std::deque<std::unique_ptr<KVXSpecHandle>> handles;
};

Arena& arena() {
    static Arena a;
    return a;
}

// Builds a handle and leaves its ownership with the arena, so callers get a plain pointer that
// they release but must never delete. The lock is taken after construction and covers just the
// insertion.
template <typename T, typename... Args>
T* make(Args&&... args) {
    auto handle = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = handle.get();
    auto& a = arena();
    std::lock_guard g(a.lock);
    a.handles.push_back(std::move(handle));
    return raw;
}

// The successful end of a QueryInterface. Unlike refuse, it needs a non-null out.
template <typename T>
int give(KVXBaseUnknown** out, T* handle) {
    *out = handle;
    return 0;
}

int refuse(KVXBaseUnknown** out) {
    if (out) *out = nullptr;
    return -1;
}

// KVXSPECS_FAIL: the operations that are to fail.
bool failing(std::string_view operation) {
    // Read again on each call, so a change of the environment takes effect at the next operation.
    const char* list = std::getenv("KVXSPECS_FAIL");
    if (!list) return false;
    std::string_view l(list);
    size_t start = 0;
    // Compares whole comma-separated items, with no trimming, so a blank after a comma belongs to
    // the item. For "a,b" (size 3) start goes 0, 2, 4 and the loop ends; stepping past the end is
    // what stops it after the last item.
    while (start <= l.size()) {
        size_t end = l.find(',', start);
        if (end == std::string_view::npos) end = l.size();
        if (l.substr(start, end - start) == operation) return true;
        start = end + 1;
    }
    return false;
}

// Lets one interface be refused by name: an item made of "qi:" and the interface's identifier
// makes queries for it fail.
bool query_refused(std::string_view iid) { return failing(std::string("qi:") + std::string(iid)); }

// A handle can outlive its session because it shares the Catalog, so holding a pointer is not
// enough: Delete_Session sets closed, and this is where handles notice.
bool usable(const std::shared_ptr<Catalog>& c) { return c && !c->closed; }
bool writable(const std::shared_ptr<Catalog>& c) { return usable(c) && !c->readOnly; }

// Sessions and the last error.
struct SessionState {
    // Shared with the handles, so erasing the session does not free a catalog that a handle still
    // refers to.
    std::vector<std::shared_ptr<Catalog>> catalogs;
    std::string firstFolder;  // the folder of the first catalog opened in it
    // Owns the object whose raw pointer Create_Session hands out; that pointer ends with
    // Delete_Session.
    std::unique_ptr<KVXSession> session;
};

struct Sessions {
    // Guards the three members below. It is not recursive, so code that holds it must write
    // lastError directly and not call set_error.
    std::mutex lock;
    std::map<std::string, SessionState, std::less<>> open;
    // The name of the session created last, cleared when that session is deleted.
    std::string current;
    std::string lastError;
};

Sessions& sessions() {
    static Sessions s;
    return s;
}

// The caller must hold the sessions lock, and keep it for as long as it uses the result. The
// pointer leads into the map and ends when the session is erased.
SessionState* current_session() {
    auto& s = sessions();
    auto it = s.open.find(s.current);
    return it == s.open.end() ? nullptr : &it->second;
}

// Takes the sessions lock itself, so it is for callers that do not hold it, such as
// OpenPrerequisiteCatalog.
void set_error(std::string text) {
    auto& s = sessions();
    std::lock_guard g(s.lock);
    s.lastError = std::move(text);
}

// "/a/b" gives "/a", "/b" gives "/", and "b" gives ".", so the result can be passed to stat in
// each case.
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

std::string bare_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole of a regular file, or nullopt with the reason.
std::optional<std::string> read_whole(const std::string& path, std::string& error) {
    int fd = base::open_regular(path, O_RDONLY);
    if (fd < 0) {
        error = path + ":0: cannot open: " + std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt a read before any byte arrives; that is no error, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before the descriptor is closed, because close may change
            // errno.
            error = path + ":0: cannot read: " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::string graphic_path() {
    const char* p = KVXGetEnv("KVXGraphicPath");
    return p ? p : "";
}

// Reads a catalog file with its prerequisites (found on KVXGraphicPath, each
// read once per opening, read only).
std::shared_ptr<Catalog> load_catalog(const std::string& path, bool readOnly, std::set<std::string>& loading,
                                      std::map<std::string, std::shared_ptr<Catalog>>& loaded, std::string& error) {
    auto bytes = read_whole(path, error);
    if (!bytes) return nullptr;
    // Marks this file as being read. The loader below looks here to recognize a prerequisite that
    // leads back to a file further up the recursion.
    loading.insert(path);
    // Called for each prerequisite name while the text is parsed. It checks the finished catalogs
    // first, then those in progress, and only then reads the file. If A needs B and C, and both
    // need D, D is read once and shared.
    kvxspecs::PrerequisiteLoader loader = [&](const std::string& name) -> std::shared_ptr<Catalog> {
        auto found = KVXFindPath(name, graphic_path());
        if (!found) return nullptr;
        if (auto it = loaded.find(*found); it != loaded.end()) return it->second;
        if (loading.count(*found)) return nullptr;  // a prerequisite cycle: opened once
        // The reason for a failed prerequisite is dropped here; the parser just gets a null
        // pointer for that name.
        std::string ignored;
        auto p = load_catalog(*found, true, loading, loaded, ignored);
        if (p) loaded.emplace(*found, p);
        return p;
    };
    auto catalog = kvxspecs::ReadCatalogText(*bytes, path, loader, error);
    // Done before the result is checked, so a failed read leaves no mark behind.
    loading.erase(path);
    if (!catalog) return nullptr;
    catalog->readOnly = readOnly;
    // The specs file, when there is one, so that a save keeps what it held.
    std::string specs = kvxspecs::SpecsPathOf(path);
    struct stat st {};
    // A missing specs file is normal. One that exists but cannot be read or parsed makes the whole
    // load fail, as a later save would otherwise replace it without its public attributes.
    if (::stat(specs.c_str(), &st) == 0) {
        auto text = read_whole(specs, error);
        if (!text) return nullptr;
        auto content = kvxspecs::ReadSpecsText(*text, specs, error);
        if (!content) return nullptr;
        catalog->publicAttributes = content->publicAttributes;
    }
    return catalog;
}

// Starts a load with empty bookkeeping, so prerequisites are shared within one opening but not
// between two openings.
std::shared_ptr<Catalog> load_catalog(const std::string& path, bool readOnly, std::string& error) {
    std::set<std::string> loading;
    std::map<std::string, std::shared_ptr<Catalog>> loaded;
    return load_catalog(path, readOnly, loading, loaded, error);
}

// The same kind numbers select the value field in the setters and getters below, so a new kind has
// to be added in those places too. An unlisted number gives an empty word.
std::string_view kind_word(int kind) {
    switch (kind) {
    case 18: return "string";
    case 28: return "integer";
    case 8: return "boolean";
    case 7: return "real";
    case 10: return "octet";
    case 23: return "SpecObject";
    case 26: return "Component";
    case 24: return "External";
    default: return {};
    }
}

Attribute* attr_of(KVXISpecAttrKey* key) { return key ? key->attribute() : nullptr; }

// An attribute of a writable catalog, of the given kind (0: any).
Attribute* settable(KVXISpecAttrKey* key, int kind) {
    // The gate for the value setters. A list attribute is refused even when kind is 0, and a null
    // key stops at the first test, before key is used.
    Attribute* a = attr_of(key);
    if (!a || a->kind == kvxspecs::ListKind) return nullptr;
    // The catalog of the attribute's owner decides, not the one the key was obtained through: an
    // inherited attribute owned by a read-only prerequisite cannot be changed from the derived
    // feature.
    auto catalog = key->owner()->catalog.lock();
    if (!writable(catalog)) return nullptr;
    if (kind != 0 && a->kind != kind) return nullptr;
    return a;
}

}  // namespace

int KVXSpecsLiveHandles() noexcept { return liveHandles; }

KVXSpecHandle::KVXSpecHandle() noexcept { ++liveHandles; }
// Counts off just the handles that never had their last release; OnLastRelease has already done it
// for the others.
KVXSpecHandle::~KVXSpecHandle() {
    if (live_) --liveHandles;
}

// The object itself stays in the arena, so live_ must be cleared here or the destructor would
// count the handle off a second time.
void KVXSpecHandle::OnLastRelease() noexcept {
    live_ = false;
    --liveHandles;
    Drop();
}

// The default for handle classes that offer no further interface; the others override it.
int KVXSpecHandle::QueryInterface(std::string_view, KVXBaseUnknown** out) { return refuse(out); }

// ---- catalog

int KVXICatalog::RetrieveStartUp(KVXISpecObject** out, std::string_view name, std::string_view iid) {
    *out = nullptr;
    if (!usable(catalog_) || iid != IID_KVXISpecObject) return -1;
    auto f = catalog_->find(name);
    if (!f) return -1;
    *out = make<KVXISpecObject>(catalog_, f);
    return 0;
}

int KVXICatalog::CreateStartUp(KVXISpecObject** out, std::string_view nlsName, std::string_view name,
                               std::string_view iid, const char* superName, int exposed, int derivable) {
    *out = nullptr;
    if (!writable(catalog_) || iid != IID_KVXISpecObject || failing("create_startup")) return -1;
    // The manager's name is reserved because the manager feature is kept apart from the features
    // list. Names must be unique, as supers, bases and declarations refer to features by name.
    if (name.empty() || name == "KVXCatalogManager" || catalog_->find(name)) return -1;
    // Null and "" both mean no super. Any other name must resolve now, so that no feature is
    // created on an unknown parent.
    std::string super = superName ? superName : "";
    if (!super.empty() && !catalog_->resolve(super)) return -1;
    auto f = std::make_shared<Feature>();
    f->kind = FeatureKind::StartUp;
    f->name = std::string(name);
    f->nls = std::string(nlsName);
    f->super = super;
    f->exposed = exposed != 0;
    f->derivable = derivable != 0;
    // A weak link back: the catalog owns the feature, and a strong link would keep both alive
    // forever.
    f->catalog = catalog_;
    catalog_->features.push_back(f);
    *out = make<KVXISpecObject>(catalog_, f);
    return 0;
}

int KVXICatalog::SetClientId(std::string_view clientId) {
    if (!writable(catalog_) || clientId.empty() || failing("set_client_id")) return -1;
    catalog_->clientId = std::string(clientId);
    return 0;
}

// Checks for a catalog but not for a closed one, so this still answers after the session has been
// deleted.
KVXUnicodeString KVXICatalog::GetClientId() const { return catalog_ ? KVXUnicodeString(catalog_->clientId) : KVXUnicodeString(); }
KVXUnicodeString KVXICatalog::GetPath() const { return catalog_ ? KVXUnicodeString(catalog_->path) : KVXUnicodeString(); }

// Each success makes a new handle on the same Catalog, so the caller has one more handle to
// release, also when it asks for the interface it already holds.
int KVXICatalog::QueryInterface(std::string_view iid, KVXBaseUnknown** out) {
    if (!usable(catalog_) || query_refused(iid)) return refuse(out);
    if (iid == IID_KVXIContainer) {
        if (failing("container")) return refuse(out);
        return give(out, make<KVXIContainer>(catalog_));
    }
    if (iid == IID_KVXICatalogManager) return give(out, make<KVXICatalogManager>(catalog_));
    if (iid == IID_KVXIExtensionFactory) return give(out, make<KVXIExtensionFactory>(catalog_));
    if (iid == IID_KVXILinkableObject) return give(out, make<KVXILinkableObject>(catalog_));
    if (iid == Interface) return give(out, make<KVXICatalog>(catalog_));
    return refuse(out);
}

// ---- container and catalog manager

int KVXIContainer::ListMembers(std::vector<KVXISpecObject*>& members, std::string_view className) {
    members.clear();
    if (!usable(catalog_) || className != IID_KVXISpecObject) return -1;
    // The manager comes first, then the features in creation order: a catalog with three features
    // lists four members. Each is a new handle for the caller to release.
    members.push_back(make<KVXISpecObject>(catalog_, catalog_->manager));
    for (const auto& f : catalog_->features) members.push_back(make<KVXISpecObject>(catalog_, f));
    return 0;
}

int KVXICatalogManager::OpenPrerequisiteCatalog(std::string_view path, KVXIContainer** out, std::string_view iid) {
    *out = nullptr;
    if (!writable(catalog_) || iid != IID_KVXIContainer || path.empty()) return -1;
    std::shared_ptr<Catalog> prerequisite;
    // Catalogs are matched by the exact path text, so the same file reached by another spelling of
    // its path is loaded again.
    for (const auto& p : catalog_->prerequisites)
        if (p->path == path) prerequisite = p;  // opened already
    if (!prerequisite) {
        std::string error;
        prerequisite = load_catalog(std::string(path), true, error);
        if (!prerequisite) {
            // The sessions lock is not held here, which set_error requires.
            set_error(error);
            return -1;
        }
        catalog_->prerequisites.push_back(prerequisite);
    }
    // The list of names holds bare file names, apart from the opened catalogs: "/x/p" is listed as
    // "p". A name already listed, for instance from the file, is not added twice.
    std::string name = bare_name(std::string(path));
    bool listed = false;
    for (const auto& p : catalog_->prerequisiteNames) listed = listed || p == name;
    if (!listed) catalog_->prerequisiteNames.push_back(name);
    *out = make<KVXIContainer>(prerequisite);
    return 0;
}

int KVXICatalogManager::ListPrerequisites(KVXListValKVXUnicodeString& names) {
    names.RemoveAll();
    if (!usable(catalog_)) return -1;
    for (const auto& p : catalog_->prerequisiteNames) names.Append(KVXUnicodeString(p));
    return 0;
}

// ---- features

KVXUnicodeString KVXISpecObject::GetNLSName() const { return feature_ ? KVXUnicodeString(feature_->nls) : KVXUnicodeString(); }

// The manager and the references made by GetSpecObject are not editable features of the catalog,
// so they are refused.
int KVXISpecObject::SetNLSName(std::string_view nlsName) {
    if (!feature_ || !writable(catalog_) || feature_->kind == FeatureKind::Manager ||
        feature_->kind == FeatureKind::Reference)
        return -1;
    feature_->nls = std::string(nlsName);
    return 0;
}

KVXUnicodeString KVXISpecObject::GetTypeName() const { return feature_ ? KVXUnicodeString(feature_->name) : KVXUnicodeString(); }
KVXUnicodeString KVXISpecObject::GetSuperName() const { return feature_ ? KVXUnicodeString(feature_->super) : KVXUnicodeString(); }

// True for a feature that can be edited here: still present, a start-up or an extension, and owned
// by this very catalog, not by another one.
bool KVXISpecObject::IsStartUpOfCatalog() const {
    return feature_ && !feature_->removed &&
           (feature_->kind == FeatureKind::StartUp || feature_->kind == FeatureKind::Extension) &&
           feature_->catalog.lock() == catalog_;
}

// The common path of the four public adders, which have already matched the kind to their own
// purpose. It returns null for each refusal, without saying which test failed.
KVXISpecAttribute* KVXISpecObject::Add(std::string_view name, int kind, int elementKind, std::string_view secondType,
                                       int quality) {
    if (!feature_ || !writable(catalog_) || feature_->removed) return nullptr;
    if (feature_->kind != FeatureKind::StartUp && feature_->kind != FeatureKind::Extension) return nullptr;
    // For a list it is the element kind that must be a table kind; otherwise it is the kind
    // itself.
    if (kind == kvxspecs::ListKind ? !kvxspecs::IsTableKind(elementKind) : !kvxspecs::IsTableKind(kind)) return nullptr;
    // The search also covers what the feature inherits, so an attribute cannot hide one of the
    // same name further up.
    if (name.empty() || kvxspecs::FindAttribute(feature_, name).second) return nullptr;
    Attribute a;
    a.name = std::string(name);
    a.kind = kind;
    a.elementKind = kind == kvxspecs::ListKind ? elementKind : 0;
    a.secondType = std::string(secondType);
    a.quality = quality;
    feature_->attributes.push_back(std::move(a));
    // The handle keeps the owner and the name, not a pointer into the attribute list, because
    // adding or erasing entries can move them. It looks the attribute up again on each call.
    return make<KVXISpecAttribute>(catalog_, feature_, std::string(name));
}

// A list needs an element kind, which this signature lacks, so the list kind is refused here and
// accepted by AddListAttribute alone.
KVXISpecAttribute* KVXISpecObject::AddAttribute(std::string_view name, int kind, int quality) {
    return kind == kvxspecs::ListKind ? nullptr : Add(name, kind, 0, {}, quality);
}
KVXISpecAttribute* KVXISpecObject::AddAttribute(std::string_view name, int kind, std::string_view secondType, int quality) {
    return kind == kvxspecs::ListKind ? nullptr : Add(name, kind, 0, secondType, quality);
}
KVXISpecAttribute* KVXISpecObject::AddListAttribute(std::string_view name, int listKind, int elementKind, int quality) {
    return listKind == kvxspecs::ListKind ? Add(name, listKind, elementKind, {}, quality) : nullptr;
}
KVXISpecAttribute* KVXISpecObject::AddListAttribute(std::string_view name, int listKind, int elementKind,
                                                    std::string_view secondType, int quality) {
    return listKind == kvxspecs::ListKind ? Add(name, listKind, elementKind, secondType, quality) : nullptr;
}

KVXISpecAttribute* KVXISpecObject::GetAttribute(std::string_view name) {
    if (!feature_ || !usable(catalog_)) return nullptr;
    auto [owner, a] = kvxspecs::FindAttribute(feature_, name);
    if (!a) return nullptr;
    // The handle gets the owner's catalog, not this one. A default set through it on an inherited
    // attribute is therefore checked against the catalog that really holds it.
    return make<KVXISpecAttribute>(owner->catalog.lock(), owner, std::string(name));
}

// Removes the feature's own attributes; a handle to an inherited one has another owner and is
// refused.
int KVXISpecObject::RemoveAttribute(KVXISpecAttribute* attribute) {
    if (!feature_ || !attribute || !writable(catalog_) || attribute->owner() != feature_) return -1;
    auto& list = feature_->attributes;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->name == attribute->GetName()) {
            // Returns straight after the erase, since the iterator is no longer valid for the
            // loop.
            list.erase(it);
            return 0;
        }
    return -1;
}

int KVXISpecObject::QueryInterface(std::string_view iid, KVXBaseUnknown** out) {
    if (!feature_ || !usable(catalog_) || query_refused(iid) || feature_->removed) return refuse(out);
    const bool feature = feature_->kind == FeatureKind::StartUp || feature_->kind == FeatureKind::Extension;
    if (iid == IID_KVXISpecObject) return give(out, make<KVXISpecObject>(catalog_, feature_));
    // Attribute access is for start-ups and extensions; the manager and references carry no
    // editable attributes here.
    if (iid == IID_KVXISpecAttrAccess && feature) return give(out, make<KVXISpecAttrAccess>(catalog_, feature_));
    // Deletion is not even offered on a read-only catalog, and remove checks again because the
    // catalog may be closed between the query and the call.
    if (iid == IID_LifeCycleObject && feature_->kind != FeatureKind::Manager && feature_->kind != FeatureKind::Reference &&
        !catalog_->readOnly)
        return give(out, make<LifeCycleObject>(catalog_, feature_));
    return refuse(out);
}

// ---- attributes

int KVXISpecAttribute::GetKind() const {
    // Looks at the owner's own attributes, so a handle whose attribute has been removed reports 0.
    Attribute* a = owner_ ? owner_->own(name_) : nullptr;
    return a ? a->kind : 0;
}

namespace {

// The check shared by the SetDefault methods: the attribute must still exist on its owner, in a
// writable catalog, and have exactly the kind the setter is for. Nothing is converted.
Attribute* default_target(const std::shared_ptr<Catalog>& catalog, const std::shared_ptr<Feature>& owner,
                          const std::string& name, int kind) {
    if (!owner || !writable(catalog)) return nullptr;
    Attribute* a = owner->own(name);
    if (!a || a->kind != kind) return nullptr;
    return a;
}

}  // namespace

int KVXISpecAttribute::SetDefaultString(std::string_view value, int) {
    Attribute* a = default_target(catalog_, owner_, name_, 18);
    if (!a) return -1;
    a->text = std::string(value);
    // Without this mark the getters treat the stored text as absent.
    a->valuated = true;
    return 0;
}
int KVXISpecAttribute::SetDefaultInteger(int value, int) {
    Attribute* a = default_target(catalog_, owner_, name_, 28);
    if (!a) return -1;
    a->integer = value;
    a->valuated = true;
    return 0;
}
int KVXISpecAttribute::SetDefaultBoolean(bool value, int) {
    Attribute* a = default_target(catalog_, owner_, name_, 8);
    if (!a) return -1;
    a->boolean = value;
    a->valuated = true;
    return 0;
}
int KVXISpecAttribute::SetDefaultReal(double value, int) {
    Attribute* a = default_target(catalog_, owner_, name_, 7);
    if (!a) return -1;
    a->real = value;
    a->valuated = true;
    return 0;
}
int KVXISpecAttribute::SetDefaultOctet(std::uint8_t value, int) {
    Attribute* a = default_target(catalog_, owner_, name_, 10);
    if (!a) return -1;
    a->octet = value;
    a->valuated = true;
    return 0;
}
// Unlike the defaults, this accepts an attribute of any kind and does not mark it as valued.
int KVXISpecAttribute::SetPropagation(int flag) {
    if (!owner_ || !writable(catalog_)) return -1;
    Attribute* a = owner_->own(name_);
    if (!a) return -1;
    a->propagation = flag;
    return 0;
}

// Looked up afresh on each use, so a key to an attribute that was removed, or whose feature was
// removed, yields null, and the access methods then answer as for a null key.
Attribute* KVXISpecAttrKey::attribute() const { return owner_ && !owner_->removed ? owner_->own(name_) : nullptr; }

int KVXISpecAttrKey::GetType() const {
    Attribute* a = attribute();
    return a ? a->kind : 0;
}

// ---- attribute access

KVXISpecAttrKey* KVXISpecAttrAccess::GetAttrKey(std::string_view name) {
    if (!feature_ || !usable(catalog_)) return nullptr;
    auto [owner, a] = kvxspecs::FindAttribute(feature_, name);
    if (!a) return nullptr;
    // The key carries the feature that owns the attribute, which may be an ancestor; setters write
    // to that owner.
    return make<KVXISpecAttrKey>(catalog_, owner, std::string(name));
}

int KVXISpecAttrAccess::ListAttrKeys(KVXListVal<KVXISpecAttrKey*>& keys) {
    keys.RemoveAll();
    if (!feature_ || !usable(catalog_)) return -1;
    // The chain is walked from its last element to its first, and the feature's own attributes
    // follow. With a chain {A, B} the keys come from B, then A, then the feature.
    auto chain = kvxspecs::SuperChain(*feature_);
    // Each name is listed once, and the key belongs to the first feature met with that name.
    std::set<std::string> listed;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const auto& a : (*it)->attributes)
            if (listed.insert(a.name).second) keys.Append(make<KVXISpecAttrKey>(catalog_, *it, a.name));
    for (const auto& a : feature_->attributes)
        if (listed.insert(a.name).second) keys.Append(make<KVXISpecAttrKey>(catalog_, feature_, a.name));
    return 0;
}

int KVXISpecAttrAccess::GetQuality(KVXISpecAttrKey* key) {
    Attribute* a = attr_of(key);
    return a ? a->quality : 0;
}
int KVXISpecAttrAccess::GetPropagation(KVXISpecAttrKey* key) {
    Attribute* a = attr_of(key);
    return a ? a->propagation : 0;
}
// Tells an unset attribute from one set to 0, false or "", which the getters below return alike.
bool KVXISpecAttrAccess::IsValuated(KVXISpecAttrKey* key) {
    Attribute* a = attr_of(key);
    return a && a->valuated;
}
// Gives the text if the attribute is a string and has a value. The typed getters do not convert:
// an integer attribute read here gives "", the same as an unset one.
KVXUnicodeString KVXISpecAttrAccess::GetString(KVXISpecAttrKey* key, int) {
    Attribute* a = attr_of(key);
    return a && a->valuated && a->kind == 18 ? KVXUnicodeString(a->text) : KVXUnicodeString();
}
int KVXISpecAttrAccess::GetInteger(KVXISpecAttrKey* key, int) {
    Attribute* a = attr_of(key);
    return a && a->valuated && a->kind == 28 ? a->integer : 0;
}
bool KVXISpecAttrAccess::GetBoolean(KVXISpecAttrKey* key, int) {
    Attribute* a = attr_of(key);
    return a && a->valuated && a->kind == 8 && a->boolean;
}
double KVXISpecAttrAccess::GetReal(KVXISpecAttrKey* key, int) {
    Attribute* a = attr_of(key);
    return a && a->valuated && a->kind == 7 ? a->real : 0.0;
}
std::uint8_t KVXISpecAttrAccess::GetOctet(KVXISpecAttrKey* key, int) {
    Attribute* a = attr_of(key);
    return a && a->valuated && a->kind == 10 ? a->octet : 0;
}
// The value is stored as a name, so the result is a stand-alone feature built from that text on
// each call, not the object it names. It has no catalog and the kind Reference, so it can be asked
// for its name but offers neither attribute access nor removal.
KVXISpecObject* KVXISpecAttrAccess::GetSpecObject(KVXISpecAttrKey* key, int) {
    Attribute* a = attr_of(key);
    if (!a || !a->valuated || (a->kind != 23 && a->kind != 26) || a->text.empty()) return nullptr;
    auto reference = std::make_shared<Feature>();
    reference->kind = FeatureKind::Reference;
    reference->name = a->text;
    reference->nls = a->text;
    return make<KVXISpecObject>(catalog_, reference);
}
KVXUnicodeString KVXISpecAttrAccess::GetTypeText(KVXISpecAttrKey* key) {
    Attribute* a = attr_of(key);
    if (!a) return {};
    // A list is described by the kind of its elements.
    int kind = a->kind == kvxspecs::ListKind ? a->elementKind : a->kind;
    std::string word(kind_word(kind));
    // An object kind with a second type T reads "SpecObject:T" or "Component:T"; the second type
    // of other kinds is left out here, and that of a real is given by KVXSpecGetMagnitude.
    if ((kind == 23 || kind == 26) && !a->secondType.empty()) word += ":" + a->secondType;
    return KVXUnicodeString(word);
}

// Does not go through settable, so list attributes are accepted as well: quality and propagation
// belong to the attribute and not to its value.
int KVXISpecAttrAccess::SetQuality(KVXISpecAttrKey* key, int quality) {
    Attribute* a = attr_of(key);
    if (!a || !writable(key->owner()->catalog.lock())) return -1;
    a->quality = quality;
    return 0;
}
int KVXISpecAttrAccess::SetPropagation(KVXISpecAttrKey* key, int flag) {
    Attribute* a = attr_of(key);
    if (!a || !writable(key->owner()->catalog.lock())) return -1;
    a->propagation = flag;
    return 0;
}
// Writes the same field as SetDefaultString, so the last of the two calls wins. The other typed
// setters share their fields with the defaults in the same way.
int KVXISpecAttrAccess::SetString(KVXISpecAttrKey* key, std::string_view value, int) {
    Attribute* a = settable(key, 18);
    if (!a) return -1;
    a->text = std::string(value);
    a->valuated = true;
    return 0;
}
int KVXISpecAttrAccess::SetInteger(KVXISpecAttrKey* key, int value, int) {
    Attribute* a = settable(key, 28);
    if (!a) return -1;
    a->integer = value;
    a->valuated = true;
    return 0;
}
int KVXISpecAttrAccess::SetBoolean(KVXISpecAttrKey* key, bool value, int) {
    Attribute* a = settable(key, 8);
    if (!a) return -1;
    a->boolean = value;
    a->valuated = true;
    return 0;
}
int KVXISpecAttrAccess::SetReal(KVXISpecAttrKey* key, double value, int) {
    Attribute* a = settable(key, 7);
    if (!a) return -1;
    a->real = value;
    a->valuated = true;
    return 0;
}
int KVXISpecAttrAccess::SetOctet(KVXISpecAttrKey* key, std::uint8_t value, int) {
    Attribute* a = settable(key, 10);
    if (!a) return -1;
    a->octet = value;
    a->valuated = true;
    return 0;
}
int KVXISpecAttrAccess::UnsetValue(KVXISpecAttrKey* key) {
    // Kind 0 accepts any kind but a list. The fields are all cleared, not just the one in use, so
    // no old value is left behind the cleared mark.
    Attribute* a = settable(key, 0);
    if (!a) return -1;
    a->valuated = false;
    a->text.clear();
    a->integer = 0;
    a->boolean = false;
    a->real = 0;
    a->octet = 0;
    return 0;
}

// For a real attribute the second type holds the magnitude; other kinds give "".
KVXUnicodeString KVXSpecGetMagnitude(KVXISpecAttrKey* key) {
    Attribute* a = attr_of(key);
    return a && a->kind == 7 ? KVXUnicodeString(a->secondType) : KVXUnicodeString();
}

// ---- extensions

int KVXIExtensionFactory::CreateExtension(std::string_view name, const char* baseStartUp, KVXISpecObject** out) {
    *out = nullptr;
    if (!writable(catalog_) || failing("create_extension")) return -1;
    // Extensions share one set of names with the start-ups, so the same tests apply as in
    // CreateStartUp.
    if (name.empty() || name == "KVXCatalogManager" || catalog_->find(name)) return -1;
    std::string base = baseStartUp ? baseStartUp : "";
    if (!base.empty() && !catalog_->resolve(base)) return -1;
    auto f = std::make_shared<Feature>();
    f->kind = FeatureKind::Extension;
    f->name = std::string(name);
    f->nls = std::string(name);
    // The super is fixed for extensions; the start-up an extension is based on goes into base,
    // which remove consults before deleting that start-up.
    f->super = "FeatExt";
    f->base = base;
    f->catalog = catalog_;
    catalog_->features.push_back(f);
    *out = make<KVXISpecObject>(catalog_, f);
    return 0;
}

// Makes a document on the same catalog as the linkable object. The path is from catalog to
// linkable, to document, to the link manager that declares extensions.
KVXDocument* KVXOmbInfraServices::RetrieveDocumentFromLinkable(KVXILinkableObject* linkable) {
    if (!linkable || !usable(linkable->model()) || failing("RetrieveDocumentFromLinkable")) return nullptr;
    return make<KVXDocument>(linkable->model());
}

int KVXDocument::QueryInterface(std::string_view iid, KVXBaseUnknown** out) {
    if (!usable(catalog_) || query_refused(iid)) return refuse(out);
    if (iid == IID_KVXIExtensionLinkManager) return give(out, make<KVXIExtensionLinkManager>(catalog_));
    return refuse(out);
}

int KVXIExtensionLinkManager::DeclareExtension(KVXISpecObject* extended, KVXISpecObject* extension,
                                               std::string_view container) {
    if (!writable(catalog_) || !extended || !extension) return -1;
    auto s = extended->model();
    auto e = extension->model();
    if (!s || !e || s->kind != FeatureKind::StartUp || e->kind != FeatureKind::Extension) return -1;
    // Both features must be present and belong to this catalog; one from a prerequisite is
    // refused.
    if (s->catalog.lock() != catalog_ || e->catalog.lock() != catalog_ || s->removed || e->removed) return -1;
    kvxspecs::ExtensionDeclaration d{e->name, s->name, std::string(container)};
    // Declaring the same thing again succeeds and adds nothing, so callers need not check first.
    for (const auto& x : catalog_->declarations)
        if (x == d) return 0;
    catalog_->declarations.push_back(std::move(d));
    return 0;
}

int LifeCycleObject::remove(int) {
    if (!feature_ || !writable(catalog_) || feature_->removed) return -1;
    // Looks for dependants before changing anything, so a refusal leaves the catalog as it was.
    // Start-ups deriving from this feature and extensions based on it must be removed first.
    for (const auto& f : catalog_->features) {
        if (f == feature_) continue;
        if (f->kind == FeatureKind::StartUp && f->super == feature_->name) return -1;    // derives from it
        if (f->kind == FeatureKind::Extension && f->base == feature_->name) return -1;  // is based on it
    }
    auto& list = catalog_->features;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == feature_) {
            list.erase(it);
            break;
        }
    // Declarations and public attributes refer to features by name, so they would otherwise be
    // written to the files for a feature that is gone, or attach to a later one of the same name.
    std::erase_if(catalog_->declarations, [&](const kvxspecs::ExtensionDeclaration& d) {
        return d.extension == feature_->name || d.extended == feature_->name;
    });
    std::erase_if(catalog_->publicAttributes, [&](const auto& p) { return p.first == feature_->name; });
    // Other handles may share this Feature; the mark makes them refuse, though the object itself
    // is still alive.
    feature_->removed = true;
    return 0;
}

// ---- sessions and catalog files

int Create_Session(const char* name, KVXSession*& session) {
    session = nullptr;
    if (!name || failing("create_session")) return -1;
    auto& s = sessions();
    std::lock_guard g(s.lock);
    if (s.open.count(name)) return -1;
    SessionState state;
    state.session = std::make_unique<KVXSession>(name);
    // Taken before the state is moved into the map; the session object itself does not move with
    // its unique_ptr.
    session = state.session.get();
    s.open.emplace(name, std::move(state));
    // The newest session becomes the current one, and later catalogs go to it.
    s.current = name;
    return 0;
}

int Delete_Session(const char* name, int, int) {
    if (!name || failing("delete_session")) return -1;
    auto& s = sessions();
    std::lock_guard g(s.lock);
    auto it = s.open.find(name);
    if (it == s.open.end()) return -1;
    // Handles may keep these catalogs alive after the erase, so they are marked closed first.
    for (auto& c : it->second.catalogs) c->closed = true;
    s.open.erase(it);
    // No other open session takes its place: creating or upgrading a catalog fails until a new
    // session is created.
    if (s.current == name) s.current.clear();
    return 0;
}

int CreateCatalog(const char* path, KVXICatalog** catalog) {
    *catalog = nullptr;
    auto& s = sessions();
    std::lock_guard g(s.lock);
    SessionState* session = current_session();
    if (!path || !*path || !session || failing("create_catalog")) return -1;
    struct stat st {};
    // lstat does not follow links, so even a link to nothing counts as existing. An error other
    // than "no such file" also refuses, since absence is then not certain.
    if (::lstat(path, &st) == 0 || errno != ENOENT) return -1;  // never over an existing file
    std::string folder = folder_of(path);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    auto c = std::make_shared<Catalog>();
    c->path = path;
    // Nothing is written yet. The mark lasts until the first successful save, which passes it on
    // to the commit.
    c->isNew = true;
    c->manager = std::make_shared<Feature>();
    c->manager->kind = FeatureKind::Manager;
    c->manager->name = "KVXCatalogManager";
    c->manager->catalog = c;
    session->catalogs.push_back(c);
    // Set once per session, by its first catalog; read_specs looks in this folder first.
    if (session->firstFolder.empty()) session->firstFolder = folder;
    *catalog = make<KVXICatalog>(c);
    return 0;
}

int UpgradeCatalog(const char* path, KVXICatalog** catalog, const char* clientId) {
    *catalog = nullptr;
    auto& s = sessions();
    std::lock_guard g(s.lock);
    SessionState* session = current_session();
    if (!path || !*path || !session) return -1;
    if (failing("upgrade_catalog")) {
        // Written directly, because this function already holds the sessions lock that set_error
        // would take.
        s.lastError = std::string(path) + ":0: refused";
        return -1;
    }
    std::string error;
    // Runs under the sessions lock, so the loading code must return its errors through the
    // argument and not take that lock.
    auto c = load_catalog(path, false, error);
    if (!c) {
        s.lastError = error;
        return -1;
    }
    // A null or empty id keeps the one read from the file.
    if (clientId && *clientId) c->clientId = clientId;
    session->catalogs.push_back(c);
    if (session->firstFolder.empty()) session->firstFolder = folder_of(path);
    *catalog = make<KVXICatalog>(c);
    return 0;
}

int SaveCatalog(KVXICatalog*& catalog, const char* path) {
    auto& s = sessions();
    std::lock_guard g(s.lock);
    // Cleared first, so that a text found after a failure comes from this save. A missing catalog
    // or path returns -1 and leaves it empty.
    s.lastError.clear();
    if (!catalog || !path || !*path) return -1;
    auto c = catalog->model();
    if (!writable(c)) {
        s.lastError = std::string(path) + ": the catalog is open for reading only";
        return -1;
    }
    if (failing("save_catalog")) {
        s.lastError = std::string(path) + ": save refused";
        return -1;
    }
    std::string target = path;
    std::string specsTarget = kvxspecs::SpecsPathOf(target);
    std::string error;
    // Both staged files are created before either is written, so a target that cannot be staged
    // stops the save early.
    auto main = base::StagedFile::create(target, error);
    if (!main) {
        s.lastError = error;
        return -1;
    }
    auto specs = base::StagedFile::create(specsTarget, error);
    if (!specs) {
        s.lastError = error;
        return -1;
    }
    const bool firstSave = c->isNew;
    // The order matters: both texts are written and finished before the first commit, so a failed
    // write replaces neither file. The main file is committed before the specs file.
    if (!main->write(kvxspecs::WriteCatalogText(*c), error) || !specs->write(kvxspecs::WriteSpecsText(*c), error) ||
        !main->finish(error) || !specs->finish(error) || !main->commit(firstSave, error) ||
        !specs->commit(false, error)) {
        s.lastError = error;
        return -1;
    }
    // Changed only after both commits, so a failed save can be tried again as the same kind of
    // save. The catalog then goes by the path it was saved to.
    c->isNew = false;
    c->path = target;
    return 0;
}

KVXUnicodeString KVXSpecsLastError() {
    auto& s = sessions();
    std::lock_guard g(s.lock);
    return KVXUnicodeString(s.lastError);
}

// ---- specs-file functions

namespace {

std::optional<kvxspecs::SpecsContent> read_specs(const char* name) {
    if (!name || !*name) return std::nullopt;
    std::string bare = name;
    // Just a bare file name is accepted, since it is joined to a folder or searched for below;
    // "sub/x.specs" is refused.
    if (bare == "." || bare == ".." || bare.find_first_of("/\\") != std::string::npos) return std::nullopt;
    std::string folder;
    {
        auto& s = sessions();
        std::lock_guard g(s.lock);
        // The folder is copied inside this block, so the lock is free again before any file is
        // read.
        if (SessionState* session = current_session()) folder = session->firstFolder;
    }
    std::optional<std::string> path;
    struct stat st {};
    // The first catalog's folder takes precedence; the graphic path is searched when there is no
    // current session or no regular file of that name in the folder.
    if (!folder.empty() && ::stat((folder + "/" + bare).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        path = folder + "/" + bare;
    else if (auto found = KVXFindPath(bare, graphic_path()))
        path = *found;
    if (!path) return std::nullopt;
    std::string error;
    auto text = read_whole(*path, error);
    if (!text) return std::nullopt;
    return kvxspecs::ReadSpecsText(*text, *path, error);
}

// Keeps the order of the file. A start-up without entries gives an empty list, which the callers
// report as success with no names.
std::vector<std::string> public_of(const kvxspecs::SpecsContent& content, std::string_view startUp) {
    std::vector<std::string> names;
    for (const auto& [s, a] : content.publicAttributes)
        if (s == startUp) names.push_back(a);
    return names;
}

}  // namespace

// Adds to the catalog in memory; the entry reaches the specs file at the next SaveCatalog. The
// names are not looked up in the catalog, and an entry already present counts as success.
int KVXAddPublicAttributeToFile(KVXICatalog* catalog, std::string_view startUpTypeName, std::string_view attributeName) {
    if (!catalog || failing("KVXAddPublicAttributeToFile")) return -1;
    auto c = catalog->model();
    if (!writable(c) || startUpTypeName.empty() || attributeName.empty()) return -1;
    std::pair<std::string, std::string> entry{std::string(startUpTypeName), std::string(attributeName)};
    for (const auto& p : c->publicAttributes)
        if (p == entry) return 0;
    c->publicAttributes.push_back(std::move(entry));
    return 0;
}

int KVXGetNumberOfDerivableSUFromFile(const char* specsFileName, int& count) {
    // Set before any test, so a failed call leaves 0 and not an old count.
    count = 0;
    if (failing("KVXGetNumberOfDerivableSUFromFile")) return -1;
    auto content = read_specs(specsFileName);
    if (!content) return -1;
    count = static_cast<int>(content->derivable.size());
    return 0;
}

int KVXGetDerivableSUFromFile(const char* specsFileName, KVXUnicodeString* names, int capacity) {
    if (failing("KVXGetDerivableSUFromFile") || (!names && capacity > 0)) return -1;
    auto content = read_specs(specsFileName);
    if (!content) return -1;
    // Fills at most capacity names and still returns 0 when there are more: five names with
    // capacity 3 give the first three. Entries beyond the names found are left untouched, so ask
    // for the number first.
    for (int i = 0; i < capacity && i < static_cast<int>(content->derivable.size()); ++i)
        names[i] = KVXUnicodeString(content->derivable[static_cast<size_t>(i)]);
    return 0;
}

int KVXGetNumberOfAttributesFromFile(const char* specsFileName, const char* startUpName, int& count) {
    count = 0;
    if (failing("KVXGetNumberOfAttributesFromFile") || !startUpName) return -1;
    auto content = read_specs(specsFileName);
    if (!content) return -1;
    // Counts through public_of, as the function below does, so both agree on the same file.
    count = static_cast<int>(public_of(*content, startUpName).size());
    return 0;
}

int KVXGetPublicAttributesFromFile(const char* specsFileName, const char* startUpName, KVXUnicodeString* names,
                                   int capacity) {
    // Null names are accepted with capacity 0, where nothing is written.
    if (failing("KVXGetPublicAttributesFromFile") || !startUpName || (!names && capacity > 0)) return -1;
    auto content = read_specs(specsFileName);
    if (!content) return -1;
    auto found = public_of(*content, startUpName);
    for (int i = 0; i < capacity && i < static_cast<int>(found.size()); ++i)
        names[i] = KVXUnicodeString(found[static_cast<size_t>(i)]);
    return 0;
}
