// Handles of the feature-catalog object model held for a scope: each handle
// obtained is released exactly once, when its holder goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KVXSpecs.h"

namespace kvxcatalog {

template <typename T>
class Held {
public:
    Held() = default;
    explicit Held(T* p) noexcept : p_(p) {}
    ~Held() { reset(); }
    Held(Held&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Where an out parameter puts a new handle (any old one is released).
    T** out() noexcept {
        reset();
        return &p_;
    }
    void reset(T* p = nullptr) noexcept {
        if (p_) p_->Release();
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

// Asks a handle for the interface T: an empty holder when it is refused.
template <typename T>
Held<T> Query(KVXSpecHandle* handle) {
    T* got = nullptr;
    if (handle && handle->QueryInterface(&got) == 0 && got) return Held<T>(got);
    return Held<T>();
}

// The members of a container, each handle held.
std::vector<Held<KVXISpecObject>> HeldMembers(KVXIContainer& container);

// The value of KVXGraphicPath ("" when it is not set).
std::string GraphicPath();

// The super start-up of a start-up, looked up for its attributes: in the
// catalog itself, then in the catalog's prerequisite catalogs (each found by
// its bare name on KVXGraphicPath). An empty or "FeatExt" super name has no
// inherited attributes (`none`).
struct SuperStartUp {
    bool none = false;
    bool found = false;
    std::string prerequisite;  // the prerequisite's name when it was found there
    Held<KVXISpecObject> startUp;
    Held<KVXISpecAttrAccess> access;
    // True when the super start-up has an attribute of that name.
    bool Inherits(std::string_view attributeName) const;
};

SuperStartUp FindSuperStartUp(KVXICatalog* catalog, std::string_view superName);

}  // namespace kvxcatalog
