// The configuration interfaces of the product-data-management model:
// specification categories and their simple specifications, the designs they
// are handed to, configured objects with their effectivity modifications,
// and the conditions of those modifications (OR expressions of date, range,
// modification and specification conditions).
//
// Every object handed out through an out parameter carries one reference:
// the caller releases it once (Release). Lists of objects hold one reference
// per entry. Results: S_OK (0) for success, a negative value for a failure:
// E_FAIL when the installation refused a statement, QDM_E_EXISTS when the
// object is there already, E_POINTER for a missing argument.
//
// The model writes the CFG_ tables of the installation (schema.sql); its
// work stays in the session's transaction until KVXICfgManager::Commit.
#pragma once

#include <cstdint>

#include "CORBAAny.h"
#include "KVXBaseUnknown.h"
#include "KVXList.h"
#include "KVXTime.h"
#include "KVXUnicodeString.h"
#include "QDMResult.h"

// The object is there already (a category ID, a specification ID in its
// category, a configured object of that design and name).
inline constexpr HRESULT QDM_E_EXISTS = static_cast<HRESULT>(0x800700B7u);

class KVXICfgSpecCategory;
class KVXICfgSimpleSpecification;
class KVXICfgConfiguredObject;
class KVXICfgModification;
class KVXICfgORExpression;
class KVXICfgCondition;
class KVXICfgConfigurable;

using KVXListValKVXICfgSpecCategory = KVXListVal<KVXICfgSpecCategory*>;
using KVXListValKVXICfgSimpleSpecification = KVXListVal<KVXICfgSimpleSpecification*>;
using KVXListValKVXICfgModification = KVXListVal<KVXICfgModification*>;

// Releases every entry of a list of objects and empties it.
template <typename T>
void KVXReleaseAll(KVXListVal<T*>& list) noexcept {
    for (T* entry : list)
        if (entry) entry->Release();
    list.RemoveAll();
}

// The object factory of a session.
class KVXIQdmFactoryManager : public KVXBaseUnknown {
public:
    ~KVXIQdmFactoryManager() override = default;
};

// The configuration manager: the factory of the configuration objects.
class KVXICfgManager : public KVXIQdmFactoryManager {
public:
    // A new specification category (not exclusive). QDM_E_EXISTS when a
    // category of that ID is there.
    virtual HRESULT CreateSpecCategory(const KVXUnicodeString& id, const KVXUnicodeString& description,
                                       KVXICfgSpecCategory** category) = 0;
    // The categories whose attribute `attribute` ("ID") equals `value` (a
    // text, compared exactly); `option` is reserved (0). None found is S_OK
    // with an empty list.
    virtual HRESULT GetSpecCategories(const KVXUnicodeString& attribute, const CORBAAny& value, int option,
                                      KVXListValKVXICfgSpecCategory& categories) = 0;
    // The same for the simple specifications of every category.
    virtual HRESULT GetSimpleSpecifications(const KVXUnicodeString& attribute, const CORBAAny& value, int option,
                                            KVXListValKVXICfgSimpleSpecification& specifications) = 0;
    // A new configured object of a design. QDM_E_EXISTS when that design
    // has an object of that name.
    virtual HRESULT CreateConfiguredObject(const SEQUENCE_octet& design, const KVXUnicodeString& name,
                                           KVXICfgConfiguredObject** object) = 0;
    // A new, empty OR expression.
    virtual HRESULT CreateORExpression(KVXICfgORExpression** expression) = 0;
    // Conditions, stored once added to an expression. A date condition from
    // start to end (the all-zero time for an open end); a range condition
    // (end -1 for an open end); a condition on a modification or on a
    // simple specification.
    virtual HRESULT CreateDateCondition(const KVXTime& start, const KVXTime& end, KVXICfgCondition** condition) = 0;
    virtual HRESULT CreateRangeCondition(std::int32_t start, std::int32_t end, KVXICfgCondition** condition) = 0;
    virtual HRESULT CreateModificationCondition(KVXICfgModification* modification, KVXICfgCondition** condition) = 0;
    virtual HRESULT CreateSpecificationCondition(KVXICfgSimpleSpecification* specification,
                                                 KVXICfgCondition** condition) = 0;
    // The configurable item of an identifier (a design).
    virtual HRESULT GetObjectFromId(const SEQUENCE_octet& id, KVXICfgConfigurable** object) = 0;
    // Commits the session's work.
    virtual HRESULT Commit() = 0;
};

class KVXICfgSpecCategory : public KVXBaseUnknown {
public:
    virtual HRESULT SetExclusive() = 0;
    // A new simple specification of this category. QDM_E_EXISTS when the
    // category has one of that ID.
    virtual HRESULT CreateSimpleSpecification(const KVXUnicodeString& id,
                                              KVXICfgSimpleSpecification** specification) = 0;
    // Hands a design to the category (`option` reserved, 0); a design handed
    // again is kept once.
    virtual HRESULT AddConfigurable(const SEQUENCE_octet& design, int option) = 0;
};

class KVXICfgSimpleSpecification : public KVXBaseUnknown {
public:
    virtual HRESULT SetDescription(const KVXUnicodeString& description) = 0;
    virtual HRESULT AddConfigurable(const SEQUENCE_octet& design, int option) = 0;
};

// A configurable item (a design): the simple specifications it was handed to.
class KVXICfgConfigurable : public KVXBaseUnknown {
public:
    virtual HRESULT ListSimpleSpecifications(KVXListValKVXICfgSimpleSpecification& specifications) = 0;
};

class KVXICfgConfiguredObject : public KVXBaseUnknown {
public:
    // A new effectivity modification of this object (without condition).
    virtual HRESULT CreateEffectivityModification(const KVXUnicodeString& name,
                                                  KVXICfgModification** modification) = 0;
    // The modifications of this object named by the blank-separated words of
    // the text, in text order (other words are ignored).
    virtual HRESULT ResolveCondition(const KVXUnicodeString& text, KVXListValKVXICfgModification& modifications) = 0;
    // The object's identifier: the bytes of its design.
    virtual HRESULT GetIdentifier(SEQUENCE_octet& id) = 0;
};

class KVXICfgModification : public KVXBaseUnknown {
public:
    virtual HRESULT AddPositiveItem(const SEQUENCE_octet& item) = 0;
    virtual HRESULT AddNegativeItem(const SEQUENCE_octet& item) = 0;
    // The condition of the modification, and its status when one is given.
    virtual HRESULT SetCondition(KVXICfgORExpression* expression) = 0;
    virtual HRESULT SetCondition(KVXICfgORExpression* expression, const KVXUnicodeString& status) = 0;
};

class KVXICfgORExpression : public KVXBaseUnknown {
public:
    virtual HRESULT AddCondition(KVXICfgCondition* condition) = 0;
};

class KVXICfgCondition : public KVXBaseUnknown {};
