/*
 * Keeps a registry of class descriptions by name and implements counted lifetime for the base
 * object. Registrations made by static objects fill the map at start-up; Find and
 * ClassesOfFramework read it under the same lock.
 */
#include "KVXBaseUnknown.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, const KVXMetaClass*, std::less<>> classes;
};

// Built on first use, because registrations in other files may run before this file's static
// objects exist.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool KVXMetaClass::IsAKindOf(std::string_view className) const noexcept {
    // Walks from this class up through its bases, so a class counts as a kind of itself.
    for (const KVXMetaClass* m = this; m; m = m->base_)
        if (className == m->className_) return true;
    return false;
}

const KVXMetaClass* KVXMetaClass::Find(std::string_view className) noexcept {
    auto& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.classes.find(className);
    return it == r.classes.end() ? nullptr : it->second;
}

std::vector<std::string> KVXMetaClass::ClassesOfFramework(std::string_view frameworkName) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    std::vector<std::string> names;
    for (const auto& [name, meta] : r.classes)
        if (frameworkName == meta->FrameworkName()) names.push_back(name);
    return names;  // the map keeps them sorted
}

KVXClassRegistration::KVXClassRegistration(const KVXMetaClass& meta) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    auto [it, fresh] = r.classes.emplace(meta.ClassName(), &meta);
    // Registering the same object again is harmless; two different ones under one name end the
    // program.
    if (!fresh && it->second != &meta) {
        std::fprintf(stderr, "KVXBaseUnknown: class %s registered twice\n", meta.ClassName());
        std::abort();
    }
}

const KVXMetaClass& KVXBaseUnknown::MetaObject() noexcept {
    static const KVXMetaClass meta("KVXBaseUnknown", "System", nullptr);
    return meta;
}

const KVXMetaClass& KVXBaseUnknown::GetMetaObject() const noexcept { return MetaObject(); }

static const KVXClassRegistration kvxRegistration_KVXBaseUnknown(KVXBaseUnknown::MetaObject());

KVXBaseUnknown::~KVXBaseUnknown() = default;

std::uint32_t KVXBaseUnknown::AddRef() noexcept {
    // A count of 0 means that the last release has happened, so the object cannot be revived, not
    // even from OnLastRelease.
    if (refCount_ == 0) {
        std::fprintf(stderr, "KVXBaseUnknown: AddRef on a released %s\n", GetClassName());
        std::abort();
    }
    return ++refCount_;
}

std::uint32_t KVXBaseUnknown::Release() noexcept {
    if (refCount_ == 0) {
        std::fprintf(stderr, "KVXBaseUnknown: %s released once too often\n", GetClassName());
        std::abort();
    }
    if (--refCount_ > 0) return refCount_;
    OnLastRelease();
    // The temporary deletes the object at the end of this statement, so no member may be touched
    // afterwards.
    if (ownedByCount_) std::unique_ptr<KVXBaseUnknown>{this};  // the count owned it
    return 0;
}
