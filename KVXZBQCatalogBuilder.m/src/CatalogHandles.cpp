/*
 * Finds the start-up that another one inherits from, so that callers can ask whether an attribute
 * is already inherited. The search tries the given catalog first and then its prerequisite
 * catalogs, and hands back the handles it needs in a SuperStartUp. Handles met on the way sit in
 * Held objects, so every early exit releases them.
 */
#include "CatalogHandles.h"

#include <vector>

#include "CatalogVocabulary.h"
#include "KVXEnvironment.h"
#include "KVXSystem.h"

namespace kvxcatalog {

std::vector<Held<KVXISpecObject>> HeldMembers(KVXIContainer& container) {
    std::vector<KVXISpecObject*> raw;
    container.ListMembers(raw);
    std::vector<Held<KVXISpecObject>> members;
    // With the room reserved, emplace_back cannot reallocate and throw halfway, which would leave
    // the remaining raw handles without an owner.
    members.reserve(raw.size());
    for (KVXISpecObject* m : raw) members.emplace_back(m);
    return members;
}

std::string GraphicPath() {
    const char* p = KVXGetEnv("KVXGraphicPath");
    return p ? p : "";
}

bool SuperStartUp::Inherits(std::string_view attributeName) const {
    if (!access) return false;
    Held<KVXISpecAttrKey> key(access->GetAttrKey(attributeName));
    return static_cast<bool>(key);
}

SuperStartUp FindSuperStartUp(KVXICatalog* catalog, std::string_view superName) {
    SuperStartUp s;
    if (superName.empty() || superName == SuperNameExtension) {
        s.none = true;
        return s;
    }
    if (!catalog) return s;
    Held<KVXISpecObject> own;
    // A start-up retrieved here ends the search, even when it refuses the attribute interface and
    // found stays false.
    if (catalog->RetrieveStartUp(own.out(), superName) == 0 && own) {
        s.access = Query<KVXISpecAttrAccess>(own.get());
        s.found = static_cast<bool>(s.access);
        s.startUp = std::move(own);
        return s;
    }
    Held<KVXICatalogManager> manager = Query<KVXICatalogManager>(catalog);
    if (!manager) return s;
    KVXListValKVXUnicodeString names;
    if (manager->ListPrerequisites(names) != 0) return s;
    const std::string path = GraphicPath();
    // Prerequisites are tried in list order and the first match wins; one that cannot be located
    // or opened is passed over.
    for (const KVXUnicodeString& name : names) {
        auto found = KVXFindPath(name, path);
        if (!found) continue;
        Held<KVXIContainer> container;
        if (manager->OpenPrerequisiteCatalog(*found, container.out()) != 0 || !container) continue;
        std::vector<Held<KVXISpecObject>> members = HeldMembers(*container.get());
        for (auto& m : members) {
            if (!m) continue;
            KVXUnicodeString type = m->GetTypeName();
            // The type name alone is not enough: the member must also be reported as a start-up of
            // the catalog being searched.
            if (type != superName || !IsCatalogStartUp(type, m->IsStartUpOfCatalog())) continue;
            s.access = Query<KVXISpecAttrAccess>(m.get());
            if (!s.access) continue;
            s.found = true;
            s.prerequisite = name;
            s.startUp = std::move(m);
            return s;
        }
    }
    return s;
}

}  // namespace kvxcatalog
