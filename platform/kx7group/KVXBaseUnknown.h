// The framework's object base: reference counting, class names, kind-of
// tests and the registry of meta classes.
//
// Every framework class has a meta class: its name, the framework it belongs
// to and the meta class of its base. A class declares its meta class with
// KVXDeclareClass in its body and defines it with KVXImplementClass in one
// source file; the definition also records the class in the registry, under
// its own name, before main runs. KVXBaseUnknown is the root of the chain.
//
//     class QRNAdminSiteCmd : public KVXBaseUnknown {
//         KVXDeclareClass        // leaves the body in private access
//     public:
//         ...
//     };
//     KVXImplementClass(QRNAdminSiteCmd, KVXBaseUnknown, "QuarnTools");  // in one .cpp
//
// Reference counting: an object starts with one reference. AddRef and Release
// count up and down; the release of the last reference destroys an object
// made by KVXCreate (its owner is then the count), while an object that lives
// on the stack or inside another keeps its place and is only marked free.
// Releasing past zero is a programming error and aborts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KVXMetaClass {
public:
    KVXMetaClass(const char* className, const char* frameworkName, const KVXMetaClass* base) noexcept
        : className_(className), frameworkName_(frameworkName), base_(base) {}
    KVXMetaClass(const KVXMetaClass&) = delete;
    KVXMetaClass& operator=(const KVXMetaClass&) = delete;

    const char* ClassName() const noexcept { return className_; }
    const char* FrameworkName() const noexcept { return frameworkName_; }
    const KVXMetaClass* Base() const noexcept { return base_; }
    // True for this class and for every class it derives from.
    bool IsAKindOf(std::string_view className) const noexcept;

    // The registered meta class of that name, or nullptr.
    static const KVXMetaClass* Find(std::string_view className) noexcept;
    // The names of the classes registered for one framework, sorted.
    static std::vector<std::string> ClassesOfFramework(std::string_view frameworkName);

private:
    const char* className_;
    const char* frameworkName_;
    const KVXMetaClass* base_;
};

// Records a meta class in the registry (KVXImplementClass makes one). A second
// class of the same name is a programming error and aborts at start-up.
struct KVXClassRegistration {
    explicit KVXClassRegistration(const KVXMetaClass& meta);
};

#define KVXDeclareClass                                                       \
public:                                                                       \
    static const KVXMetaClass& MetaObject() noexcept;                         \
    const KVXMetaClass& GetMetaObject() const noexcept override;              \
                                                                              \
private:

#define KVXImplementClass(Class, BaseClass, Framework)                                     \
    const KVXMetaClass& Class::MetaObject() noexcept {                                     \
        static const KVXMetaClass meta(#Class, Framework, &BaseClass::MetaObject());       \
        return meta;                                                                       \
    }                                                                                      \
    const KVXMetaClass& Class::GetMetaObject() const noexcept { return Class::MetaObject(); } \
    static const KVXClassRegistration kvxRegistration_##Class(Class::MetaObject())

class KVXBaseUnknown {
public:
    KVXBaseUnknown() noexcept = default;
    virtual ~KVXBaseUnknown();
    // A copy is a new object with a count of its own.
    KVXBaseUnknown(const KVXBaseUnknown&) noexcept : refCount_(1) {}
    KVXBaseUnknown& operator=(const KVXBaseUnknown&) noexcept { return *this; }

    // The count after the change.
    std::uint32_t AddRef() noexcept;
    std::uint32_t Release() noexcept;
    std::uint32_t RefCount() const noexcept { return refCount_; }

    static const KVXMetaClass& MetaObject() noexcept;
    virtual const KVXMetaClass& GetMetaObject() const noexcept;
    const char* GetClassName() const noexcept { return GetMetaObject().ClassName(); }
    bool IsAKindOf(std::string_view className) const noexcept { return GetMetaObject().IsAKindOf(className); }

    // Made by KVXCreate: owned by its count.
    template <typename T, typename... Args>
    friend T* KVXCreate(Args&&... args);

protected:
    // Called when the last reference is released, before an object made by
    // KVXCreate is destroyed (handles let go of what they hold here).
    virtual void OnLastRelease() noexcept {}

private:
    std::uint32_t refCount_ = 1;
    bool ownedByCount_ = false;
};

// A new object with one reference; the last Release destroys it.
template <typename T, typename... Args>
T* KVXCreate(Args&&... args) {
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    static_cast<KVXBaseUnknown*>(object.get())->ownedByCount_ = true;
    return object.release();
}
