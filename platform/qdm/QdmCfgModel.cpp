// The configuration model over the installation's CFG_ tables.
//
// Every object keeps the model it belongs to (shared), so an object released
// after the session has closed fails its calls instead of reaching a closed
// connection. Identifiers are integers, one more than the largest of their
// table; designs and items are stored as the hexadecimal text of their
// bytes. Every value is bound; tables are named through Installation::Table.

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KVXCfgInterfaces.h"
#include "KVXCfgServices.h"
#include "KVXError.h"
#include "QDMSession.h"
#include "QdmFail.h"
#include "QdmInstallation.h"

namespace {

// Shared by the session and the objects made from it. Closing the session resets installation, so
// Open() turns false for all holders at once, while the Model itself lives until its last holder
// lets go.
struct Model {
    std::unique_ptr<qdm::Installation> installation;
    bool Open() const { return installation && installation->IsOpen(); }
};
using ModelPtr = std::shared_ptr<Model>;

// The hook's operation names are "Interface.Operation".
bool Fails(const char* iface, const char* operation) {
    return qdm::qdm_fail(std::string(iface) + "." + operation);
}

// Runs a model call: a failure of the database (an exception of the layer) is
// E_FAIL, with the layer's message on standard error.
template <typename F>
HRESULT Guarded(const ModelPtr& model, const char* iface, const char* operation, F&& body) {
    // The hook is asked before the model is looked at, so an operation it fails returns E_FAIL
    // whether or not the session is open.
    if (Fails(iface, operation)) return E_FAIL;
    if (!model || !model->Open()) return E_FAIL;
    try {
        // The body's own HRESULT passes through unchanged, which is how QDM_E_EXISTS reaches a
        // caller. After either catch, control falls to the E_FAIL at the end.
        return body(*model->installation);
    } catch (const KVXError& error) {
        std::fprintf(stderr, "QDM: %s.%s: %s\n", iface, operation, error.GetMessageText().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "QDM: %s.%s: %s\n", iface, operation, error.what());
    }
    return E_FAIL;
}

KVXDbValue Text(const std::string& text) { return KVXDbValue::Text(text); }
KVXDbValue Int(long long value) { return KVXDbValue::Integer(value); }

// Throws on a non-integer instead of returning 0, which would go on as an identifier. Call it
// inside a Guarded body, where failures of the layer become E_FAIL.
long long IntegerOf(const KVXDbValue& value) {
    long long out = 0;
    if (!value.AsInteger(out)) throw KVXDbInternalError("the installation holds a value that is no integer: " + value.Literal());
    return out;
}

// One more than the largest value of `column` in `table` (rows matching the
// optional condition).
long long NextNumber(qdm::Installation& inst, const char* table, const char* column, const char* where = nullptr,
                     const std::vector<KVXDbValue>& params = {}) {
    std::string sql = std::string("SELECT MAX(") + column + ") FROM " + inst.Table(table);
    // The condition enters the statement as raw SQL, so pass constant text with one ? for each
    // entry of params. With EXPRESSION = ? the count runs apart for each expression: one holding
    // SEQ 1 and 2 gets 3 next, an empty one gets 1.
    if (where) sql += std::string(" WHERE ") + where;
    const auto rows = qdm::query(inst, sql, params);
    // MAX over no rows still yields one row, holding NULL, so the IsNull test is what starts an
    // empty table at 1. With 7 as the largest value, the next is 8.
    if (rows.empty() || rows[0].empty() || rows[0][0].IsNull()) return 1;
    return IntegerOf(rows[0][0]) + 1;
}

bool Exists(qdm::Installation& inst, const std::string& sql, const std::vector<KVXDbValue>& params) {
    return !qdm::query(inst, sql, params).empty();
}

// Zero padding gives each part a fixed width: 5 March 2024, 7:08:09 becomes "2024-03-05 07:08:09".
// For four-digit years, text order is therefore also time order.
std::string TimeText(const KVXTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.GetYear(), t.GetMonth(), t.GetDay(),
                  t.GetHour(), t.GetMinute(), t.GetSecond());
    return text;
}

// Hands a design to a category or a specification, once.
HRESULT AddDesignUse(qdm::Installation& inst, const char* kind, long long target, const SEQUENCE_octet& design) {
    // Designs are compared by this text, here and in CfgConfigurable, so writers and readers alike
    // must get it from ToHexText.
    const std::string hex = design.ToHexText();
    // A design already handed over counts as success and adds no row. TARGETKIND belongs to the
    // test because categories and specifications number their OIDs separately: category 1 and
    // specification 1 are different targets.
    if (Exists(inst,
               "SELECT 1 FROM " + inst.Table("CFG_DESIGNUSE") + " WHERE TARGETKIND = ? AND TARGET = ? AND DESIGN = ?",
               {Text(kind), Int(target), Text(hex)}))
        return S_OK;
    qdm::execute(inst, "INSERT INTO " + inst.Table("CFG_DESIGNUSE") + " (TARGETKIND, TARGET, DESIGN) VALUES (?, ?, ?)",
                 {Text(kind), Int(target), Text(hex)});
    return S_OK;
}

// A handle on one CFG_SPECIFICATION row. It keeps the OID and caches no column, so two handles on
// the same row cannot go out of step.
class CfgSimpleSpecification final : public KVXICfgSimpleSpecification {
public:
    CfgSimpleSpecification(ModelPtr model, long long oid) : model_(std::move(model)), oid_(oid) {}
    // CfgManager::CreateSpecificationCondition stores this number in a condition, in place of a
    // pointer to the object.
    long long Oid() const noexcept { return oid_; }

    HRESULT SetDescription(const KVXUnicodeString& description) override {
        return Guarded(model_, "KVXICfgSimpleSpecification", "SetDescription", [&](qdm::Installation& inst) {
            qdm::execute(inst, "UPDATE " + inst.Table("CFG_SPECIFICATION") + " SET DESCRIPTION = ? WHERE OID = ?",
                         {Text(description), Int(oid_)});
            return S_OK;
        });
    }
    HRESULT AddConfigurable(const SEQUENCE_octet& design, int) override {
        return Guarded(model_, "KVXICfgSimpleSpecification", "AddConfigurable",
                       [&](qdm::Installation& inst) { return AddDesignUse(inst, "SPECIFICATION", oid_, design); });
    }

private:
    ModelPtr model_;
    long long oid_;
};

class CfgSpecCategory final : public KVXICfgSpecCategory {
public:
    CfgSpecCategory(ModelPtr model, long long oid) : model_(std::move(model)), oid_(oid) {}

    // CreateSpecCategory writes 'N' and this turns it to 'Y'; a second call changes nothing more.
    HRESULT SetExclusive() override {
        return Guarded(model_, "KVXICfgSpecCategory", "SetExclusive", [&](qdm::Installation& inst) {
            qdm::execute(inst, "UPDATE " + inst.Table("CFG_CATEGORY") + " SET EXCLUSIVE = 'Y' WHERE OID = ?",
                         {Int(oid_)});
            return S_OK;
        });
    }
    HRESULT CreateSimpleSpecification(const KVXUnicodeString& id, KVXICfgSimpleSpecification** specification) override {
        // The out pointer is checked and cleared before Guarded runs, so on a later failure,
        // QDM_E_EXISTS included, the caller finds null and not an old pointer.
        if (!specification) return E_POINTER;
        *specification = nullptr;
        return Guarded(model_, "KVXICfgSpecCategory", "CreateSimpleSpecification", [&](qdm::Installation& inst) {
            const std::string table = inst.Table("CFG_SPECIFICATION");
            // An ID has to be unique only within its category. Categories 1 and 2 may both hold
            // "A", which is why GetSimpleSpecifications answers with a list.
            if (Exists(inst, "SELECT 1 FROM " + table + " WHERE CATEGORY = ? AND ID = ?", {Int(oid_), Text(id)}))
                return QDM_E_EXISTS;
            const long long oid = NextNumber(inst, "CFG_SPECIFICATION", "OID");
            qdm::execute(inst, "INSERT INTO " + table + " (OID, CATEGORY, ID, DESCRIPTION) VALUES (?, ?, ?, NULL)",
                         {Int(oid), Int(oid_), Text(id)});
            *specification = KVXCreate<CfgSimpleSpecification>(model_, oid);
            return S_OK;
        });
    }
    HRESULT AddConfigurable(const SEQUENCE_octet& design, int) override {
        return Guarded(model_, "KVXICfgSpecCategory", "AddConfigurable",
                       [&](qdm::Installation& inst) { return AddDesignUse(inst, "CATEGORY", oid_, design); });
    }

private:
    ModelPtr model_;
    long long oid_;
};

// Holds a condition in memory only; no row exists until CfgORExpression::AddCondition writes these
// fields out. Adding the same object to two expressions writes two separate rows.
class CfgCondition final : public KVXICfgCondition {
public:
    CfgCondition(std::string kind, KVXDbValue start, KVXDbValue end, KVXDbValue ref)
        : kind_(std::move(kind)), start_(std::move(start)), end_(std::move(end)), ref_(std::move(ref)) {}
    std::string kind_;
    // DATE and RANGE conditions fill start_ and end_ and leave ref_ null. MODIFICATION and
    // SPECIFICATION conditions do the reverse: ref_ holds an OID, and kind_ tells which table it
    // belongs to.
    KVXDbValue start_, end_, ref_;
};

// The expression's own row holds just an OID. Its content is the set of CFG_CONDITION rows that
// name this OID in EXPRESSION.
class CfgORExpression final : public KVXICfgORExpression {
public:
    CfgORExpression(ModelPtr model, long long oid) : model_(std::move(model)), oid_(oid) {}
    long long Oid() const noexcept { return oid_; }

    HRESULT AddCondition(KVXICfgCondition* condition) override {
        // The cast gives null both for a null argument and for another implementation of the
        // interface, so both end in E_POINTER. The insert below needs the fields of CfgCondition
        // itself.
        auto* c = dynamic_cast<CfgCondition*>(condition);
        if (!c) return E_POINTER;
        return Guarded(model_, "KVXICfgORExpression", "AddCondition", [&](qdm::Installation& inst) {
            const long long oid = NextNumber(inst, "CFG_CONDITION", "OID");
            // OID counts over the whole table, SEQ only within this expression, where it records
            // the order of adding. A third condition gets SEQ 3 even if its OID is 20.
            const long long seq = NextNumber(inst, "CFG_CONDITION", "SEQ", "EXPRESSION = ?", {Int(oid_)});
            qdm::execute(inst,
                         "INSERT INTO " + inst.Table("CFG_CONDITION") +
                             " (OID, EXPRESSION, SEQ, KIND, STARTVALUE, ENDVALUE, REF) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         {Int(oid), Int(oid_), Int(seq), Text(c->kind_), c->start_, c->end_, c->ref_});
            return S_OK;
        });
    }

private:
    ModelPtr model_;
    long long oid_;
};

class CfgModification final : public KVXICfgModification {
public:
    CfgModification(ModelPtr model, long long oid) : model_(std::move(model)), oid_(oid) {}
    long long Oid() const noexcept { return oid_; }

    // Both calls share one SEQ series, so adding positive, negative, positive gives Y 1, N 2, Y 3
    // and the mixed order can be read back.
    HRESULT AddPositiveItem(const SEQUENCE_octet& item) override { return AddItem("AddPositiveItem", item, "Y"); }
    HRESULT AddNegativeItem(const SEQUENCE_octet& item) override { return AddItem("AddNegativeItem", item, "N"); }
    HRESULT SetCondition(KVXICfgORExpression* expression) override {
        // A null status means that the caller gave none. Set then leaves the STATUS column as it
        // is instead of clearing it.
        return Set("SetCondition", expression, KVXDbValue::Null());
    }
    HRESULT SetCondition(KVXICfgORExpression* expression, const KVXUnicodeString& status) override {
        return Set("SetCondition", expression, Text(status));
    }

private:
    // The operation name is handed in so that the hook and the error message see the public
    // method, not this helper. Items are not compared with earlier ones: adding one twice writes
    // two rows.
    HRESULT AddItem(const char* operation, const SEQUENCE_octet& item, const char* positive) {
        return Guarded(model_, "KVXICfgModification", operation, [&](qdm::Installation& inst) {
            const long long seq = NextNumber(inst, "CFG_MODITEM", "SEQ", "MODIFICATION = ?", {Int(oid_)});
            qdm::execute(inst,
                         "INSERT INTO " + inst.Table("CFG_MODITEM") +
                             " (MODIFICATION, SEQ, ITEM, POSITIVE) VALUES (?, ?, ?, ?)",
                         {Int(oid_), Int(seq), Text(item.ToHexText()), Text(positive)});
            return S_OK;
        });
    }
    HRESULT Set(const char* operation, KVXICfgORExpression* expression, const KVXDbValue& status) {
        // The link is stored as an OID, so the expression has to be this model's own class. Null
        // or another implementation gives E_POINTER before the hook or the database is reached.
        auto* e = dynamic_cast<CfgORExpression*>(expression);
        if (!e) return E_POINTER;
        return Guarded(model_, "KVXICfgModification", operation, [&](qdm::Installation& inst) {
            if (status.IsNull())
                qdm::execute(inst, "UPDATE " + inst.Table("CFG_MODIFICATION") + " SET EXPRESSION = ? WHERE OID = ?",
                             {Int(e->Oid()), Int(oid_)});
            else
                qdm::execute(inst,
                             "UPDATE " + inst.Table("CFG_MODIFICATION") +
                                 " SET EXPRESSION = ?, STATUS = ? WHERE OID = ?",
                             {Int(e->Oid()), status, Int(oid_)});
            return S_OK;
        });
    }

    ModelPtr model_;
    long long oid_;
};

// Stands for a design by its hexadecimal text alone. No row need exist for it: a design that was
// handed to no specification simply lists none.
class CfgConfigurable final : public KVXICfgConfigurable {
public:
    CfgConfigurable(ModelPtr model, std::string designHex) : model_(std::move(model)), design_(std::move(designHex)) {}

    HRESULT ListSimpleSpecifications(KVXListValKVXICfgSimpleSpecification& specifications) override {
        KVXReleaseAll(specifications);
        return Guarded(model_, "KVXICfgConfigurable", "ListSimpleSpecifications", [&](qdm::Installation& inst) {
            // The kind test is needed because categories and specifications can share a number:
            // without it, a design used by category 4 would also list specification 4.
            const auto rows = qdm::query(inst,
                                         "SELECT S.OID FROM " + inst.Table("CFG_DESIGNUSE") + " U, " +
                                             inst.Table("CFG_SPECIFICATION") +
                                             " S WHERE U.TARGETKIND = 'SPECIFICATION' AND U.TARGET = S.OID"
                                             " AND U.DESIGN = ? ORDER BY S.OID",
                                             {Text(design_)});
            for (const auto& row : rows)
                specifications.Append(KVXCreate<CfgSimpleSpecification>(model_, IntegerOf(row.at(0))));
            return S_OK;
        });
    }

private:
    ModelPtr model_;
    std::string design_;
};

class CfgConfiguredObject final : public KVXICfgConfiguredObject {
public:
    CfgConfiguredObject(ModelPtr model, long long oid, SEQUENCE_octet design)
        : model_(std::move(model)), oid_(oid), design_(std::move(design)) {}

    HRESULT CreateEffectivityModification(const KVXUnicodeString& name, KVXICfgModification** modification) override {
        if (!modification) return E_POINTER;
        *modification = nullptr;
        return Guarded(model_, "KVXICfgConfiguredObject", "CreateEffectivityModification", [&](qdm::Installation& inst) {
            const long long oid = NextNumber(inst, "CFG_MODIFICATION", "OID");
            // SEQ counts the modifications of this object alone, and ResolveCondition sorts by it.
            // Names are not tested for duplicates, so one name may stand for several
            // modifications.
            const long long seq = NextNumber(inst, "CFG_MODIFICATION", "SEQ", "OBJECT = ?", {Int(oid_)});
            qdm::execute(inst,
                         "INSERT INTO " + inst.Table("CFG_MODIFICATION") +
                             " (OID, OBJECT, SEQ, NAME, STATUS, EXPRESSION) VALUES (?, ?, ?, ?, NULL, NULL)",
                         {Int(oid), Int(oid_), Int(seq), Text(name)});
            *modification = KVXCreate<CfgModification>(model_, oid);
            return S_OK;
        });
    }
    // Reads the text as modification names split at blanks and tabs, each looked up among this
    // object's modifications. Results follow the order of the words, then SEQ. An unknown word
    // adds nothing, a repeated word adds its matches again, and a word such as OR is looked up as
    // a name like the rest.
    HRESULT ResolveCondition(const KVXUnicodeString& text, KVXListValKVXICfgModification& modifications) override {
        KVXReleaseAll(modifications);
        const HRESULT result =
            Guarded(model_, "KVXICfgConfiguredObject", "ResolveCondition", [&](qdm::Installation& inst) {
                const std::string sql = "SELECT OID FROM " + inst.Table("CFG_MODIFICATION") +
                                        " WHERE OBJECT = ? AND NAME = ? ORDER BY SEQ";
                std::size_t at = 0;
                while (at < text.size()) {
                    // For "M1  M2" the first pass finds start 0 and end 2, giving M1. The next
                    // skips the blanks to start 4, finds no further blank and takes the size 6 as
                    // end, giving M2. Trailing blanks leave no start and end the loop here.
                    const std::size_t start = text.find_first_not_of(" \t", at);
                    if (start == std::string::npos) break;
                    std::size_t end = text.find_first_of(" \t", start);
                    if (end == std::string::npos) end = text.size();
                    const std::string word = text.substr(start, end - start);
                    at = end;
                    for (const auto& row : qdm::query(inst, sql, {Int(oid_), Text(word)}))
                        modifications.Append(KVXCreate<CfgModification>(model_, IntegerOf(row.at(0))));
                }
                return S_OK;
            });
        // The query for a later word can fail after earlier words were appended. Releasing the
        // list keeps a caller from taking part of an answer for the whole.
        if (FAILED(result)) KVXReleaseAll(modifications);
        return result;
    }
    HRESULT GetIdentifier(SEQUENCE_octet& id) override {
        if (Fails("KVXICfgConfiguredObject", "GetIdentifier")) return E_FAIL;
        // Answered from the design kept at creation, with no query, so Guarded is not needed.
        id = design_;
        return S_OK;
    }

private:
    ModelPtr model_;
    long long oid_;
    SEQUENCE_octet design_;
};

// The entry point to the model: its methods create or find rows and wrap them in objects that
// share model_, so those objects may outlive the manager.
class CfgManager final : public KVXICfgManager {
public:
    explicit CfgManager(ModelPtr model) : model_(std::move(model)) {}

    HRESULT CreateSpecCategory(const KVXUnicodeString& id, const KVXUnicodeString& description,
                               KVXICfgSpecCategory** category) override {
        if (!category) return E_POINTER;
        *category = nullptr;
        return Guarded(model_, "KVXICfgManager", "CreateSpecCategory", [&](qdm::Installation& inst) {
            const std::string table = inst.Table("CFG_CATEGORY");
            // Category IDs are unique across the whole table. The test comes before the numbering
            // and the insert, so a refused ID changes nothing.
            if (Exists(inst, "SELECT 1 FROM " + table + " WHERE ID = ?", {Text(id)})) return QDM_E_EXISTS;
            const long long oid = NextNumber(inst, "CFG_CATEGORY", "OID");
            qdm::execute(inst, "INSERT INTO " + table + " (OID, ID, DESCRIPTION, EXCLUSIVE) VALUES (?, ?, ?, 'N')",
                         {Int(oid), Text(id), Text(description)});
            *category = KVXCreate<CfgSpecCategory>(model_, oid);
            return S_OK;
        });
    }
    HRESULT GetSpecCategories(const KVXUnicodeString& attribute, const CORBAAny& value, int,
                              KVXListValKVXICfgSpecCategory& categories) override {
        KVXReleaseAll(categories);
        KVXUnicodeString id;
        // ID is the one attribute supported, and the value must yield a string. Anything else is
        // E_FAIL without asking the hook or the database.
        if (attribute != "ID" || !(value >>= id)) return E_FAIL;
        const HRESULT result = Guarded(model_, "KVXICfgManager", "GetSpecCategories", [&](qdm::Installation& inst) {
            for (const auto& row :
                 qdm::query(inst, "SELECT OID FROM " + inst.Table("CFG_CATEGORY") + " WHERE ID = ? ORDER BY OID",
                            {Text(id)}))
                categories.Append(KVXCreate<CfgSpecCategory>(model_, IntegerOf(row.at(0))));
            return S_OK;
        });
        if (FAILED(result)) KVXReleaseAll(categories);
        return result;
    }
    HRESULT GetSimpleSpecifications(const KVXUnicodeString& attribute, const CORBAAny& value, int,
                                    KVXListValKVXICfgSimpleSpecification& specifications) override {
        KVXReleaseAll(specifications);
        KVXUnicodeString id;
        if (attribute != "ID" || !(value >>= id)) return E_FAIL;
        const HRESULT result =
            Guarded(model_, "KVXICfgManager", "GetSimpleSpecifications", [&](qdm::Installation& inst) {
                // Searches across categories, so one ID can bring back several specifications, in
                // the order of their OIDs.
                for (const auto& row : qdm::query(inst,
                                                  "SELECT OID FROM " + inst.Table("CFG_SPECIFICATION") +
                                                      " WHERE ID = ? ORDER BY OID",
                                                  {Text(id)}))
                    specifications.Append(KVXCreate<CfgSimpleSpecification>(model_, IntegerOf(row.at(0))));
                return S_OK;
            });
        if (FAILED(result)) KVXReleaseAll(specifications);
        return result;
    }
    HRESULT CreateConfiguredObject(const SEQUENCE_octet& design, const KVXUnicodeString& name,
                                   KVXICfgConfiguredObject** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        return Guarded(model_, "KVXICfgManager", "CreateConfiguredObject", [&](qdm::Installation& inst) {
            const std::string table = inst.Table("CFG_OBJECT");
            const std::string hex = design.ToHexText();
            // Only the pair of design and name must be new: one design may have several configured
            // objects under different names.
            if (Exists(inst, "SELECT 1 FROM " + table + " WHERE DESIGN = ? AND NAME = ?", {Text(hex), Text(name)}))
                return QDM_E_EXISTS;
            const long long oid = NextNumber(inst, "CFG_OBJECT", "OID");
            qdm::execute(inst, "INSERT INTO " + table + " (OID, DESIGN, NAME) VALUES (?, ?, ?)",
                         {Int(oid), Text(hex), Text(name)});
            *object = KVXCreate<CfgConfiguredObject>(model_, oid, design);
            return S_OK;
        });
    }
    HRESULT CreateORExpression(KVXICfgORExpression** expression) override {
        if (!expression) return E_POINTER;
        *expression = nullptr;
        return Guarded(model_, "KVXICfgManager", "CreateORExpression", [&](qdm::Installation& inst) {
            const long long oid = NextNumber(inst, "CFG_EXPRESSION", "OID");
            // The row is written at once, before any condition exists, so a modification can
            // already point to the expression while it is still being filled.
            qdm::execute(inst, "INSERT INTO " + inst.Table("CFG_EXPRESSION") + " (OID) VALUES (?)", {Int(oid)});
            *expression = KVXCreate<CfgORExpression>(model_, oid);
            return S_OK;
        });
    }
    HRESULT CreateDateCondition(const KVXTime& start, const KVXTime& end, KVXICfgCondition** condition) override {
        return MakeCondition("CreateDateCondition", condition, "DATE", Text(TimeText(start)), Text(TimeText(end)),
                             KVXDbValue::Null());
    }
    HRESULT CreateRangeCondition(std::int32_t start, std::int32_t end, KVXICfgCondition** condition) override {
        // Range bounds share their two columns with dates and so are stored as decimal text: 1 to
        // 250 becomes "1" and "250".
        return MakeCondition("CreateRangeCondition", condition, "RANGE", Text(std::to_string(start)),
                             Text(std::to_string(end)), KVXDbValue::Null());
    }
    HRESULT CreateModificationCondition(KVXICfgModification* modification, KVXICfgCondition** condition) override {
        auto* m = dynamic_cast<CfgModification*>(modification);
        if (!m) {
            // MakeCondition, which normally clears the output, is not reached on this path, so it
            // is cleared here.
            if (condition) *condition = nullptr;
            return E_POINTER;
        }
        return MakeCondition("CreateModificationCondition", condition, "MODIFICATION", KVXDbValue::Null(),
                             KVXDbValue::Null(), Int(m->Oid()));
    }
    HRESULT CreateSpecificationCondition(KVXICfgSimpleSpecification* specification,
                                         KVXICfgCondition** condition) override {
        auto* s = dynamic_cast<CfgSimpleSpecification*>(specification);
        if (!s) {
            if (condition) *condition = nullptr;
            return E_POINTER;
        }
        return MakeCondition("CreateSpecificationCondition", condition, "SPECIFICATION", KVXDbValue::Null(),
                             KVXDbValue::Null(), Int(s->Oid()));
    }
    // The design is not looked up, so an unknown identifier still gives an object while the model
    // is open. It shows later as an empty list from ListSimpleSpecifications.
    HRESULT GetObjectFromId(const SEQUENCE_octet& id, KVXICfgConfigurable** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (Fails("KVXICfgManager", "GetObjectFromId") || !model_->Open()) return E_FAIL;
        *object = KVXCreate<CfgConfigurable>(model_, id.ToHexText());
        return S_OK;
    }
    HRESULT Commit() override {
        return Guarded(model_, "KVXICfgManager", "Commit", [&](qdm::Installation& inst) {
            // The model's objects share one connection, so this covers the statements issued
            // through all of them, not just the manager's own.
            inst.connection->Commit();
            return S_OK;
        });
    }

private:
    // Touches no table, yet asks for an open model so that conditions, like the other objects,
    // cannot be made after the session has closed.
    HRESULT MakeCondition(const char* operation, KVXICfgCondition** condition, const char* kind, KVXDbValue start,
                          KVXDbValue end, KVXDbValue ref) {
        if (!condition) return E_POINTER;
        *condition = nullptr;
        if (Fails("KVXICfgManager", operation) || !model_->Open()) return E_FAIL;
        *condition = KVXCreate<CfgCondition>(kind, std::move(start), std::move(end), std::move(ref));
        return S_OK;
    }

    ModelPtr model_;
};

std::mutex& SessionLock() {
    static std::mutex lock;
    return lock;
}
// Owns the one session of the process; use it only with SessionLock held. A session still open at
// normal process exit is closed when this pointer is destroyed.
std::unique_ptr<QDMSession>& ProcessSession() {
    static std::unique_ptr<QDMSession> session;
    return session;
}

}  // namespace

// Defined here because Model is local to this file. The destructor of QDMSession has to stay below
// it, since unique_ptr can delete only a complete type.
struct QDMSession::State {
    ModelPtr model;
};

QDMSession::QDMSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

QDMSession::~QDMSession() {
    if (state_ && state_->model) {
        // Objects still held see a closed model.
        try {
            // Close may throw, and an exception leaving a destructor would end the program, so it
            // is swallowed. The reset below then runs in either case.
            if (state_->model->installation && state_->model->installation->connection)
                state_->model->installation->connection->Close();
        } catch (...) {
        }
        state_->model->installation.reset();
    }
}

QDMSession* QDMSession::OpenSession() {
    std::lock_guard guard(SessionLock());
    auto& session = ProcessSession();
    // Calls are not counted: three callers get the same pointer, and a single CloseSession ends it
    // for all three. The pointer stays owned by ProcessSession, so callers must not delete it.
    if (session) return session.get();
    if (qdm::qdm_fail("QDMSession.OpenSession")) return nullptr;
    std::string error;
    auto installation = qdm::open_installation(error);
    // Nothing has been stored in ProcessSession yet, so a failed opening leaves no half-made
    // session and the next call tries again.
    if (!installation) {
        std::fprintf(stderr, "QDM: %s\n", error.c_str());
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->model = std::make_shared<Model>();
    state->model->installation = std::move(installation);
    session = std::make_unique<QDMSession>(std::move(state));
    return session.get();
}

void QDMSession::CloseSession() {
    std::lock_guard guard(SessionLock());
    // Does nothing without an open session. Otherwise the connection is closed with the lock held,
    // so an OpenSession on another thread waits and then opens a new one.
    ProcessSession().reset();
}

HRESULT QDMSession::GetQDMObjectFactory(KVXIQdmFactoryManager** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // The manager made below takes its own share of the model, so it may outlive the session; its
    // database calls then fail on Open().
    if (qdm::qdm_fail("QDMSession.GetQDMObjectFactory") || !state_->model->Open()) return E_FAIL;
    *factory = KVXCreate<CfgManager>(state_->model);
    return S_OK;
}

HRESULT KVXCfgServices::UnicodePSToSequence(const KVXUnicodeString& text, SEQUENCE_octet& sequence) {
    if (qdm::qdm_fail("KVXCfgServices.UnicodePSToSequence")) return E_FAIL;
    // The length is passed along with the bytes, so a zero byte inside the text does not mark its
    // end.
    sequence = SEQUENCE_octet(text.data(), text.size());
    return S_OK;
}

HRESULT KVXCfgServices::SequenceToUnicodePS(const SEQUENCE_octet& sequence, KVXUnicodeString& text) {
    // The way back from UnicodePSToSequence: the bytes themselves become the text, not the
    // hexadecimal form that the tables hold.
    text = KVXUnicodeString(sequence.ToBytesText());
    return S_OK;
}
