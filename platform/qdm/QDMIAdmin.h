// The administration model of the product-data-management installation:
// the root (QDMIAdmin) and the objects it hands out, read from the ADM_
// tables of schema.sql.
//
// Objects are counted references (KVXBaseUnknown): every object handed out,
// alone or in a list, carries one reference for the caller, who releases it
// (QdmRef below does that). An empty entry of a list is a null pointer. The
// kind of an object is tested by name (IsAKindOf("QDMIVaultServer")).
//
// Every operation returns S_OK, or a negative result (E_FAIL) on failure:
// a query that fails (a missing table, a closed installation), an OID that
// is not 32 hexadecimal digits (its identifier getter), a reference that
// must exist and does not. Texts are UTF-8 as stored; NULL is the empty
// text. Every operation can also be made to fail through QDM_FAIL with the
// name "<interface>.<operation>" (QdmFail.h), and the root's GetQDMIAdmin
// with "GetQDMIAdmin".
#pragma once

#include <memory>
#include <utility>

#include "KVXBaseUnknown.h"
#include "KVXDbValue.h"
#include "KVXList.h"
#include "KVXUnicodeString.h"
#include "QDMResult.h"

namespace qdm {
struct AdminContext;
}

// Releases a counted reference when it goes.
template <typename T>
class QdmRef {
public:
    QdmRef() = default;
    explicit QdmRef(T* object) noexcept : object_(object) {}
    ~QdmRef() { reset(); }
    QdmRef(QdmRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    QdmRef& operator=(QdmRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    QdmRef(const QdmRef&) = delete;
    QdmRef& operator=(const QdmRef&) = delete;

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // The place an operation stores its result in (what was held is released).
    T*& out() noexcept {
        reset();
        return object_;
    }
    void reset() noexcept {
        if (object_) std::exchange(object_, nullptr)->Release();
    }

private:
    T* object_ = nullptr;
};

// Releases every entry of a list of references when it goes.
template <typename T>
class QdmRefList {
public:
    QdmRefList() = default;
    ~QdmRefList() { clear(); }
    QdmRefList(const QdmRefList&) = delete;
    QdmRefList& operator=(const QdmRefList&) = delete;
    KVXListVal<T*>& out() noexcept {
        clear();
        return list_;
    }
    const KVXListVal<T*>& list() const noexcept { return list_; }
    int Size() const noexcept { return list_.Size(); }
    T* operator[](int position) const { return list_[position]; }
    // Releases the entry at `position` at once and leaves a null in its place.
    void ReleaseAt(int position) {
        if (T*& p = list_[position]) std::exchange(p, nullptr)->Release();
    }
    void clear() noexcept {
        for (T*& p : list_)
            if (p) std::exchange(p, nullptr)->Release();
        list_.RemoveAll();
    }

private:
    KVXListVal<T*> list_;
};

// Every administration object: an identifier of 16 bytes.
class QDMIObject : public KVXBaseUnknown {
    KVXDeclareClass
public:
    virtual HRESULT GetOid(KVXDbBinary& oid) = 0;
};

// An object that has a name.
class QDMINamedObject : public QDMIObject {
    KVXDeclareClass
public:
    virtual HRESULT GetName(KVXUnicodeString& name) = 0;
};

class QDMIHost : public QDMINamedObject {
    KVXDeclareClass
public:
    virtual HRESULT GetOSType(KVXUnicodeString& value) = 0;
    virtual HRESULT GetOSVersion(KVXUnicodeString& value) = 0;
};

class QDMIVaultServer : public QDMINamedObject {
    KVXDeclareClass
public:
    virtual HRESULT GetAliasName(KVXUnicodeString& value) = 0;
};

class QDMIDataServer : public QDMINamedObject {
    KVXDeclareClass
public:
    virtual HRESULT GetAuthentication(KVXUnicodeString& value) = 0;
    virtual HRESULT GetDBMS(KVXUnicodeString& value) = 0;
    virtual HRESULT GetConnectionString(KVXUnicodeString& value) = 0;
    // The server's host; null for none.
    virtual HRESULT GetHost(QDMIObject*& host) = 0;
};

class QDMIBusinessDomain : public QDMINamedObject {
    KVXDeclareClass
public:
    virtual HRESULT GetMetaDataName(KVXUnicodeString& value) = 0;
    virtual HRESULT GetEditor(KVXUnicodeString& value) = 0;
    virtual HRESULT GetLumaraFlag(KVXUnicodeString& value) = 0;
    virtual HRESULT GetDataModeler(KVXUnicodeString& value) = 0;
};

class QDMIDataDomain : public QDMINamedObject {
    KVXDeclareClass
public:
    // True for a relational data domain, false for one of files.
    virtual HRESULT IsRelational(bool& relational) = 0;
    virtual HRESULT GetAliasName(KVXUnicodeString& value) = 0;
    virtual HRESULT GetOwnerDico(KVXUnicodeString& value) = 0;
    virtual HRESULT GetDriver(KVXUnicodeString& value) = 0;
    // Fails when the data domain names no business domain or one that is not there.
    virtual HRESULT GetBusinessDomain(QDMIBusinessDomain*& businessDomain) = 0;
    // Null for none.
    virtual HRESULT GetDataServer(QDMIObject*& dataServer) = 0;
};

class QDMIProject : public QDMINamedObject {
    KVXDeclareClass
public:
    virtual HRESULT GetDataDomains(KVXListVal<QDMIDataDomain*>& list) = 0;
    virtual HRESULT GetVaultServers(KVXListVal<QDMIVaultServer*>& list) = 0;
    virtual HRESULT GetDataServers(KVXListVal<QDMIDataServer*>& list) = 0;
};

class QDMIDomain : public QDMINamedObject {
    KVXDeclareClass
public:
    virtual HRESULT IsVisible(bool& visible) = 0;
    virtual HRESULT GetBusinessDomains(KVXListVal<QDMIBusinessDomain*>& list) = 0;
};

// A replication status: the date of its last successful run and the server
// it is about. The server getters give S_OK and null for no server, S_OK and the
// server (a QDMIVaultServer, a QDMIDataServer, or an object of neither kind
// when the status names another object), or E_FAIL when the object it
// names is not there.
class QDMIReplicationStatus : public QDMIObject {
    KVXDeclareClass
public:
    virtual HRESULT GetLastSuccessfulDate(KVXUnicodeString& value) = 0;
};

class QDMICaptureStatus : public QDMIReplicationStatus {
    KVXDeclareClass
public:
    virtual HRESULT GetCapturedServer(QDMIObject*& server) = 0;
};

class QDMIApplyStatus : public QDMIReplicationStatus {
    KVXDeclareClass
public:
    virtual HRESULT GetAppliedServer(QDMIObject*& server) = 0;
};

// What subscribing targets and subscriptions share: the optional related
// media, package definition and extern site (null for none).
class QDMIReplicationObject : public QDMINamedObject {
    KVXDeclareClass
public:
    virtual HRESULT GetMedia(QDMIObject*& media) = 0;
    virtual HRESULT GetPackageDefinition(QDMIObject*& packageDefinition) = 0;
    virtual HRESULT GetExternSite(QDMIObject*& externSite) = 0;
};

class QDMISubscribingTarget : public QDMIReplicationObject {
    KVXDeclareClass
public:
    virtual HRESULT GetCaptureStatuses(KVXListVal<QDMICaptureStatus*>& list) = 0;
};

class QDMISubscription : public QDMIReplicationObject {
    KVXDeclareClass
public:
    virtual HRESULT GetApplyStatuses(KVXListVal<QDMIApplyStatus*>& list) = 0;
};

class QDMIPackageDefinition : public QDMINamedObject {
    KVXDeclareClass
public:
    // The data domains it takes whole.
    virtual HRESULT GetWholeDataDomains(KVXListVal<QDMIObject*>& list) = 0;
};

class QDMIExternSite : public QDMINamedObject {
    KVXDeclareClass
};

class QDMILocalSite : public QDMINamedObject {
    KVXDeclareClass
};

// The root.
class QDMIAdmin : public KVXBaseUnknown {
    KVXDeclareClass
public:
    // Opens the installation (QdmInstallation.h); the two texts and the
    // number are recorded and not used. A negative result when it cannot be
    // opened, with the reason on standard error.
    virtual HRESULT Init(const KVXUnicodeString& text1, const KVXUnicodeString& text2, int number) = 0;
    // Ends the root's work (the installation stays open for the session).
    virtual HRESULT End() = 0;

    virtual HRESULT GetProjects(KVXListVal<QDMIProject*>& list) = 0;
    virtual HRESULT GetDomains(KVXListVal<QDMIDomain*>& list) = 0;
    virtual HRESULT GetDataServers(KVXListVal<QDMIDataServer*>& list) = 0;
    virtual HRESULT GetVaultServers(KVXListVal<QDMIVaultServer*>& list) = 0;
    virtual HRESULT GetHosts(KVXListVal<QDMIHost*>& list) = 0;
    virtual HRESULT GetSubscribingTargets(KVXListVal<QDMISubscribingTarget*>& list) = 0;
    virtual HRESULT GetSubscriptions(KVXListVal<QDMISubscription*>& list) = 0;
    virtual HRESULT GetPackageDefinitions(KVXListVal<QDMIPackageDefinition*>& list) = 0;
    virtual HRESULT GetExternSites(KVXListVal<QDMIExternSite*>& list) = 0;
    // S_OK and null when the installation has no local site.
    virtual HRESULT GetLocalSite(QDMILocalSite*& localSite) = 0;
};

// A new root with one reference, or null (only through QDM_FAIL).
QDMIAdmin* GetQDMIAdmin();
