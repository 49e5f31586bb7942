/*
 * Reads a configuration export file into a flat list of keys and replays that list as calls on the
 * configuration manager. ReadExportFile or ReadExportStream fills keys_ line by line through
 * ProcessLine, so one of them has to run before an import. The imports find records by prefix and
 * then expect related keys at neighbouring positions, so the order of the list carries meaning.
 * Positions start at 1, and 0 means not found. The first failure is reported and ends the import
 * without undoing earlier calls; FinishImport commits as a separate step.
 */
#include "KVXReadCategory.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>
#include <vector>

#include "CORBAAny.h"
#include "ExportWords.h"
#include "KVXCfgServices.h"
#include "KVXSystem.h"
#include "KVXTime.h"
#include "QDMSession.h"
#include "RegularFile.h"

namespace {

constexpr std::string_view Sep = qd0::KeySeparator;

// These prefixes have to match what ProcessLine assembles: type, separator, attribute, separator.
// The closing separator keeps an attribute from matching a longer one that begins with the same
// letters.
constexpr std::string_view CategoryOid = "CATEGORYSPEC@@_@@OID@@_@@";
constexpr std::string_view CategoryId = "CATEGORYSPEC@@_@@ID@@_@@";
constexpr std::string_view CategoryDescription = "CATEGORYSPEC@@_@@DESCRIPTION@@_@@";
constexpr std::string_view CategoryExclusive = "CATEGORYSPEC@@_@@SPECEXCLU@@_@@";
// The keys of a category's simple choices.
const std::string SimpleOidKey = qd0::ExportKey(qd0::SimpleChoiceType, "OID");
// ExportKey builds "SPECIFICATION@@_@@ID@@_@@" here at program start, because it returns a
// std::string and cannot be a constexpr view like the others.
const std::string SimpleIdKey = qd0::ExportKey(qd0::SimpleChoiceType, "ID");
const std::string SimpleDescriptionKey = qd0::ExportKey(qd0::SimpleChoiceType, "DESCRIPTION");
constexpr std::string_view CfgableDesign = "CFGABLE@@_@@DESIGN@@_@@";
constexpr std::string_view CfgableRemoved[] = {
    "CFGABLE@@_@@DESCRIPTION@@_@@", "CFGABLE@@_@@TDATE@@_@@",      "CFGABLE@@_@@TRANGE@@_@@",
    "CFGABLE@@_@@TMODIF@@_@@",      "CFGABLE@@_@@TCONDITION@@_@@", "CFGABLE@@_@@STATUS@@_@@",
};
constexpr std::string_view ObjectOid = "CFGABLE_OBJECT@@_@@OID@@_@@";
constexpr std::string_view ObjectName = "CFGABLE_OBJECT@@_@@NAME@@_@@";
constexpr std::string_view ObjectDesign = "CFGABLE_OBJECT@@_@@DESIGN@@_@@";
constexpr std::string_view ModOid = "EFF_MOD@@_@@OID@@_@@";
constexpr std::string_view ModFilterable = "EFF_MOD@@_@@FILTERABLE@@_@@";
constexpr std::string_view ModType = "EFF_MOD@@_@@EFF_TYPE@@_@@";
// Lacks the closing separator, so it matches whatever ModType matches and also attributes that
// merely begin with EFF_TYPE. It serves as the stop key for the conditions of an "M" modification.
constexpr std::string_view ModTypeOfM = "EFF_MOD@@_@@EFF_TYPE";
constexpr std::string_view ModName = "EFF_MOD@@_@@MOD_NAME@@_@@";
constexpr std::string_view ModSign = "EFF_MOD@@_@@MOD_SIGN@@_@@";
constexpr std::string_view ModProposed = "EFF_MOD@@_@@PROPOSED_VALUE@@_@@";
constexpr std::string_view StartDate = "NVALUE@@_@@START_DATE@@_@@";
constexpr std::string_view EndDate = "NVALUE@@_@@END_DATE@@_@@";
constexpr std::string_view StartRange = "NVALUE@@_@@START_RANGE@@_@@";
constexpr std::string_view EndRange = "NVALUE@@_@@END_RANGE@@_@@";
constexpr std::string_view Condition = "NVALUE@@_@@CONDITION@@_@@";

// The tags are searched as literal text, including the single blank before LATETYPE and TYPE.
// Quotes around a value, if present, would stay part of it.
constexpr std::string_view InstanceOpen = "<LUMARA:INSTANCE OID=";
constexpr std::string_view InstanceType = " LATETYPE=";
constexpr std::string_view InstanceClose = "</LUMARA:INSTANCE>";
constexpr std::string_view AttributeOpen = "<LUMARA:ATTRIBUTE NAME=";
constexpr std::string_view AttributeType = " TYPE=";
constexpr std::string_view AttributeClose = "</LUMARA:ATTRIBUTE>";
constexpr std::string_view ValueOpen = "<LUMARA:VALUE>";
constexpr std::string_view ValueClose = "</LUMARA:VALUE>";

// Holds one reference of a model object and releases it at the end.
template <typename T>
class Held {
public:
    Held() = default;
    // Copying is forbidden because two holders of one pointer would release the same reference
    // twice.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p_) p_->Release();
    }
    // Passes the address to a call that fills it. What was held before is released first, and the
    // pointer is reset so that a call that stores nothing leaves the holder empty.
    T** out() {
        if (p_) p_->Release();
        p_ = nullptr;
        return &p_;
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Releases the entries of a list of model objects at the end.
template <typename T>
class HeldList {
public:
    HeldList() = default;
    HeldList(const HeldList&) = delete;
    HeldList& operator=(const HeldList&) = delete;
    // Runs on early returns too, so a failure in the middle of a loop over the list does not leak
    // its entries.
    ~HeldList() { KVXReleaseAll(list); }
    KVXListVal<T*> list;
};

// The text between `open` (at `from`) and the next `close`, or the rest of
// the line when no `close` follows.
std::string_view Between(std::string_view line, std::size_t from, std::string_view close) {
    // `from` is already past the opening text. Callers compute it from a successful find, so it is
    // at most the line's length and substr cannot throw.
    const std::size_t end = line.find(close, from);
    return end == std::string_view::npos ? line.substr(from) : line.substr(from, end - from);
}

// A decimal integer: optional blanks, an optional sign, digits, optional
// blanks; nothing else.
template <typename T>
bool ParseDecimal(std::string_view text, T& out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the end of the text rejects "12x", and a number too large for T sets the error. In
    // both cases `out` keeps its old value.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

// Always prints eight digits, so -1 becomes 0xFFFFFFFF; ten characters and the terminator fit in
// the buffer.
std::string ResultText(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// The session's configuration manager; no session ends the program.
HRESULT GetManager(Held<KVXIQdmFactoryManager>& factory, KVXICfgManager*& manager, std::string_view& failed) {
    // On failure `failed` names the step, as a view of a string literal that stays valid after the
    // return.
    QDMSession* session = QDMSession::OpenSession();
    if (!session) KVXFatalError("AssertionFailed:NULL != session", __FILE__, __LINE__);
    manager = nullptr;
    const HRESULT result = session->GetQDMObjectFactory(factory.out());
    if (FAILED(result)) {
        failed = "GetQDMObjectFactory";
        return result;
    }
    // The cast takes no reference of its own: `manager` lives only as long as `factory` holds the
    // object, so callers keep both in the same scope and do not release `manager`.
    manager = dynamic_cast<KVXICfgManager*>(factory.get());
    if (!manager) {
        failed = "KVXICfgManager";
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

// Returns false only when the end comes before any character. A blank line therefore gives true
// with empty text, and a last line without a newline is still delivered.
bool ReadLine(std::FILE* file, std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        // Kept as int so that a byte 0xFF is not mistaken for EOF.
        const int c = std::getc(file);
        if (c == EOF) break;
        any = true;
        if (c == '\n') break;
        line += static_cast<char>(c);
    }
    // Lines ending in "\r\n" would otherwise carry the carriage return into the text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

KVXReadCategory::KVXReadCategory(const KVXUnicodeString& fileName) : fileName_(fileName) {}

// Without a message stream the text is dropped silently. The flush makes each message visible even
// if the program ends soon after.
void KVXReadCategory::Message(const std::string& text) {
    if (!messages_) return;
    std::fprintf(messages_, "%s : %s\n", fileName_.c_str(), text.c_str());
    std::fflush(messages_);
}

// Turns a failure into one message and a return value, so callers can write `return Failed(...)`.
// A result that is not itself a failure becomes E_FAIL, so the caller never sees success.
HRESULT KVXReadCategory::Failed(std::string_view operation, HRESULT result) {
    Message(std::string(operation) + " failed (" + ResultText(result) + ")");
    return FAILED(result) ? result : E_FAIL;
}

// Names the last key that was in place, which shows where in the list the expected neighbour is
// absent.
HRESULT KVXReadCategory::Missing(const KVXUnicodeString& after) {
    Message("key missing after " + after);
    return E_FAIL;
}

bool KVXReadCategory::ReadExportFile() {
    const int fd = base::open_regular(fileName_, O_RDONLY);
    if (fd < 0) {
        // errno is saved first, because building the message may change it. EINVAL gets its own
        // wording, as the system text would not tell that the path is not a regular file.
        const int e = errno;
        Message(std::string("open failed (") + (e == EINVAL ? "not a regular file" : std::strerror(e)) + ")");
        return false;
    }
    // From here fclose also closes the descriptor. If fdopen fails, ownership has not passed on,
    // so the branch below closes it directly.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "r"), &std::fclose);
    if (!file) {
        const int e = errno;
        ::close(fd);
        Message(std::string("open failed (") + std::strerror(e) + ")");
        return false;
    }
    if (!ReadExportStream(file.get())) {
        Message(std::string("read failed (") + std::strerror(errno) + ")");
        return false;
    }
    return true;
}

bool KVXReadCategory::ReadExportStream(std::FILE* file) {
    std::string line;
    // Cleared so that an old error is not reported as a read failure. If the stream reports an
    // error while errno is still 0, EIO stands in, so the caller has something to print.
    errno = 0;
    while (ReadLine(file, line)) ProcessLine(line);
    if (std::ferror(file)) {
        if (errno == 0) errno = EIO;
        return false;
    }
    return true;
}

// Keeps state between lines in two stacks whose top is at Size(): the open instance types and the
// open attribute names. An instance tag adds an OID key at once, and a value tag adds a key built
// from both tops. `<LUMARA:INSTANCE OID=a1 LATETYPE=CATEGORYSPEC>` pushes CATEGORYSPEC and appends
// "CATEGORYSPEC@@_@@OID@@_@@a1".
void KVXReadCategory::ProcessLine(std::string_view line) {
    std::size_t at = line.find(InstanceOpen);
    if (at != std::string_view::npos) {
        const std::size_t oidStart = at + InstanceOpen.size();
        const std::size_t typeAt = line.find(InstanceType, oidStart);
        std::string_view oid, type;
        // Without LATETYPE the OID runs up to ">" and the type stays empty.
        if (typeAt == std::string_view::npos) {
            oid = Between(line, oidStart, ">");
        } else {
            oid = line.substr(oidStart, typeAt - oidStart);
            type = Between(line, typeAt + InstanceType.size(), ">");
        }
        // An empty type is pushed as well, so that the closing tag removes this entry and not the
        // one of the enclosing instance.
        typeStack_.Append(KVXUnicodeString(type));
        keys_.Append(KVXUnicodeString(std::string(type) + std::string(Sep) + "OID" + std::string(Sep) + std::string(oid)));
    }
    if (line.find(InstanceClose) != std::string_view::npos && !typeStack_.IsEmpty())
        typeStack_.RemovePosition(typeStack_.Size());
    at = line.find(AttributeOpen);
    if (at != std::string_view::npos)
        attributeStack_.Append(KVXUnicodeString(Between(line, at + AttributeOpen.size(), AttributeType)));
    if (line.find(AttributeClose) != std::string_view::npos && !attributeStack_.IsEmpty())
        attributeStack_.RemovePosition(attributeStack_.Size());
    at = line.find(ValueOpen);
    if (at != std::string_view::npos) {
        const std::string_view value = Between(line, at + ValueOpen.size(), ValueClose);
        // Such a value has no complete key. It is reported and dropped, and reading goes on.
        if (typeStack_.IsEmpty() || attributeStack_.IsEmpty()) {
            Message("value outside an instance or attribute : " + std::string(value));
        } else {
            keys_.Append(KVXUnicodeString(typeStack_[typeStack_.Size()] + std::string(Sep) +
                                          attributeStack_[attributeStack_.Size()] + std::string(Sep) +
                                          std::string(value)));
        }
    }
}

// Returns the first position from `from` whose key contains the prefix, or 0. `end` is exclusive,
// and 0 or less means no limit: with 10 keys, a search from 4 with end 8 looks at 4 to 7. The
// match is a substring test, not a test of the key's beginning.
int KVXReadCategory::Find(std::string_view prefix, int from, int end) const {
    const int last = end > 0 ? std::min(end - 1, keys_.Size()) : keys_.Size();
    for (int p = std::max(from, 1); p <= last; ++p)
        if (keys_[p].find(prefix) != std::string::npos) return p;
    return 0;
}

// The range check lets callers probe neighbours such as p + 3 near the end of the list without a
// check of their own.
bool KVXReadCategory::Has(int position, std::string_view prefix) const {
    return position >= 1 && position <= keys_.Size() && keys_[position].find(prefix) != std::string::npos;
}

// Unlike Has, this does not check the position, so callers pass one that Find or Has has
// confirmed. The result is what follows the prefix: "CFGABLE@@_@@DESIGN@@_@@d1" gives "d1".
// Without the prefix it is empty.
KVXUnicodeString KVXReadCategory::Value(int position, std::string_view prefix) const {
    const KVXUnicodeString& key = keys_[position];
    const std::size_t at = key.find(prefix);
    return at == std::string::npos ? KVXUnicodeString() : KVXUnicodeString(key.substr(at + prefix.size()));
}

// Removing the key moves the later ones down by one, so positions found before a Take are no
// longer valid. `value` is cleared first and stays empty when nothing matches.
bool KVXReadCategory::Take(std::string_view prefix, KVXUnicodeString& value) {
    value.clear();
    const int p = Find(prefix);
    if (p == 0) return false;
    value = Value(p, prefix);
    keys_.RemovePosition(p);
    return true;
}

// Creates one category from the first key of each category attribute, then a simple choice for
// each OID, ID, DESCRIPTION triple left in the list.
HRESULT KVXReadCategory::ImportCategories() {
    Held<KVXIQdmFactoryManager> factory;
    KVXICfgManager* manager = nullptr;
    std::string_view failedCall;
    HRESULT result = GetManager(factory, manager, failedCall);
    if (FAILED(result)) return Failed(failedCall, result);

    KVXUnicodeString oid, id, description, exclusivity;
    // A missing OID, ID or description is not an error here: the text stays empty and is passed
    // on. Found keys leave keys_, so a later import on the same object will not see them.
    Take(CategoryOid, oid);
    Take(CategoryId, id);
    Take(CategoryDescription, description);
    const bool haveExclusivity = Take(CategoryExclusive, exclusivity);
    // Only the exact value "0" turns exclusivity off; a missing key or other text means exclusive.
    const bool exclusive = !(haveExclusivity && exclusivity == "0");

    Held<KVXICfgSpecCategory> category;
    result = manager->CreateSpecCategory(id, description, category.out());
    if (FAILED(result)) return Failed("CreateSpecCategory", result);
    if (exclusive) {
        result = category->SetExclusive();
        if (FAILED(result)) return Failed("SetExclusive", result);
    }

    // p is the third position of a possible triple. The bound tests p - 2, so an OID among the
    // last two keys is still examined and reported as incomplete: with 5 keys and an OID at 5, p
    // reaches 7 and Has(6) fails.
    for (int p = 3; p - 2 <= keys_.Size(); ++p) {
        if (!Has(p - 2, SimpleOidKey)) continue;
        // The three keys have to be adjacent and in this order. The OID only marks the start; its
        // value is not used.
        if (!Has(p - 1, SimpleIdKey)) return Missing(keys_[p - 2]);
        if (!Has(p, SimpleDescriptionKey)) return Missing(keys_[p - 1]);
        Held<KVXICfgSimpleSpecification> simple;
        result = category->CreateSimpleSpecification(Value(p - 1, SimpleIdKey), simple.out());
        if (FAILED(result)) return Failed("CreateSimpleSpecification", result);
        result = simple->SetDescription(Value(p, SimpleDescriptionKey));
        if (FAILED(result)) return Failed("SetDescription", result);
    }
    return S_OK;
}

// Attaches the file's design to the categories and simple choices it names, then creates each
// configured object with its modifications. The lookups go through the manager by ID, so these
// have to be known to it by then.
HRESULT KVXReadCategory::ImportConfiguredObjects() {
    Held<KVXIQdmFactoryManager> factory;
    KVXICfgManager* manager = nullptr;
    std::string_view failedCall;
    HRESULT result = GetManager(factory, manager, failedCall);
    if (FAILED(result)) return Failed(failedCall, result);

    // Runs downwards because a removal shifts the later keys: counting up would skip the key after
    // each removed one. CFGABLE_OBJECT keys survive, since these prefixes have the separator right
    // after CFGABLE.
    for (int p = keys_.Size(); p >= 1; --p) {
        for (const std::string_view prefix : CfgableRemoved) {
            if (keys_[p].find(prefix) != std::string::npos) {
                keys_.RemovePosition(p);
                // Needed after the removal, because position p now holds another key or lies past
                // the end.
                break;
            }
        }
    }

    KVXUnicodeString design;
    // Without a design key the conversion still runs on empty text, and its result decides whether
    // the import goes on.
    if (const int d = Find(CfgableDesign)) design = Value(d, CfgableDesign);
    SEQUENCE_octet designSequence;
    result = KVXCfgServices::UnicodePSToSequence(design, designSequence);
    if (FAILED(result)) return Failed("UnicodePSToSequence", result);

    for (int p = Find(CategoryId); p != 0; p = Find(CategoryId, p + 1)) {
        // Declared inside the loop, so each lookup's references are released before the next one.
        HeldList<KVXICfgSpecCategory> categories;
        result = manager->GetSpecCategories("ID", CORBAAny(Value(p, CategoryId)), 0, categories.list);
        if (FAILED(result)) return Failed("GetSpecCategories", result);
        for (KVXICfgSpecCategory* category : categories.list) {
            result = category->AddConfigurable(designSequence, 0);
            if (FAILED(result)) return Failed("AddConfigurable", result);
        }
    }
    for (int p = Find(SimpleIdKey); p != 0; p = Find(SimpleIdKey, p + 1)) {
        HeldList<KVXICfgSimpleSpecification> simples;
        result = manager->GetSimpleSpecifications("ID", CORBAAny(Value(p, SimpleIdKey)), 0, simples.list);
        if (FAILED(result)) return Failed("GetSimpleSpecifications", result);
        for (KVXICfgSimpleSpecification* simple : simples.list) {
            result = simple->AddConfigurable(designSequence, 0);
            if (FAILED(result)) return Failed("AddConfigurable", result);
        }
    }

    // Each object needs its OID, NAME and DESIGN keys next to each other. Anything else in between
    // ends the import.
    for (int a = Find(ObjectOid); a != 0;) {
        if (!Has(a + 1, ObjectName)) return Missing(keys_[a]);
        if (!Has(a + 2, ObjectDesign)) return Missing(keys_[a + 1]);
        SEQUENCE_octet objectDesign;
        result = KVXCfgServices::UnicodePSToSequence(Value(a + 2, ObjectDesign), objectDesign);
        if (FAILED(result)) return Failed("UnicodePSToSequence", result);
        Held<KVXICfgConfiguredObject> object;
        result = manager->CreateConfiguredObject(objectDesign, Value(a + 1, ObjectName), object.out());
        if (FAILED(result)) return Failed("CreateConfiguredObject", result);

        const int next = Find(ObjectOid, a + 1);
        // `end` is the position after the object's last key: the next object's OID, or one past
        // the list. With objects at 5 and 12, the modifications of the first are searched from 8
        // to 11.
        const int end = next != 0 ? next : keys_.Size() + 1;
        for (int j = Find(ModOid, a + 3, end); j != 0; j = Find(ModOid, j + 1, end)) {
            result = ImportModifications(manager, object.get(), j, end);
            // Passed on unchanged, because ImportModifications has already written the message.
            if (FAILED(result)) return result;
        }
        // After the last object `next` is 0, which ends the loop.
        a = next;
    }
    return S_OK;
}

// One modification block: key `first` holds its OID; the object's keys end
// before `end`.
HRESULT KVXReadCategory::ImportModifications(KVXICfgManager* manager, KVXICfgConfiguredObject* object, int first,
                                             int end) {
    const int next = Find(ModOid, first + 1, end);
    // A block reaches up to the next modification OID of the same object, or to the object's end.
    const int blockEnd = next != 0 ? next : end;

    std::vector<SEQUENCE_octet> items;
    // Items count only when they come before the block's first EFF_TYPE key. They are converted
    // once and reused for each modification made from the block.
    for (int f = first + 1; f < blockEnd && !Has(f, ModType); ++f) {
        if (!Has(f, ModFilterable)) continue;
        SEQUENCE_octet item;
        const HRESULT result = KVXCfgServices::UnicodePSToSequence(Value(f, ModFilterable), item);
        if (FAILED(result)) return Failed("UnicodePSToSequence", result);
        items.push_back(std::move(item));
    }

    // An "M" type makes one modification and ends the block. Each other type makes its own
    // modification named "Migrate", and the scan then goes on to further EFF_TYPE keys.
    for (int k = first + 1; k < blockEnd; ++k) {
        if (!Has(k, ModType)) continue;
        HRESULT result;
        if (Value(k, ModType) == "M") {
            // Name and sign are expected at fixed distances after the type and may be absent. A
            // missing name is passed as empty text, and a sign other than "1" makes the items
            // negative.
            const KVXUnicodeString name = Has(k + 1, ModName) ? Value(k + 1, ModName) : KVXUnicodeString();
            const KVXUnicodeString sign = Has(k + 2, ModSign) ? Value(k + 2, ModSign) : KVXUnicodeString();
            Held<KVXICfgORExpression> expression;
            // The expression exists only when a proposed value follows at k + 3, and its absence
            // later means that no condition is set.
            if (Has(k + 3, ModProposed)) {
                result = manager->CreateORExpression(expression.out());
                if (FAILED(result)) return Failed("CreateORExpression", result);
                // Reading starts on the proposed-value key itself, which matches none of the
                // condition prefixes and is passed over. A failure here returns before the
                // modification is created.
                result = ReadConditions(manager, object, expression.get(), k + 3, ModTypeOfM);
                if (FAILED(result)) return result;
            }
            Held<KVXICfgModification> modification;
            result = object->CreateEffectivityModification(name, modification.out());
            if (FAILED(result)) return Failed("CreateEffectivityModification", result);
            const bool positive = sign == "1";
            for (const SEQUENCE_octet& item : items) {
                result = positive ? modification->AddPositiveItem(item) : modification->AddNegativeItem(item);
                if (FAILED(result)) return Failed(positive ? "AddPositiveItem" : "AddNegativeItem", result);
            }
            if (expression) {
                result = modification->SetCondition(expression.get());
                if (FAILED(result)) return Failed("SetCondition", result);
            }
            return S_OK;
        }
        Held<KVXICfgORExpression> expression;
        result = manager->CreateORExpression(expression.out());
        if (FAILED(result)) return Failed("CreateORExpression", result);
        // Stops at the next EFF_TYPE key, which this loop then reaches as a modification of its
        // own.
        result = ReadConditions(manager, object, expression.get(), k + 3, ModType);
        if (FAILED(result)) return result;
        Held<KVXICfgModification> modification;
        result = object->CreateEffectivityModification("Migrate", modification.out());
        if (FAILED(result)) return Failed("CreateEffectivityModification", result);
        // There is no sign in this form, so the items are added as positive.
        for (const SEQUENCE_octet& item : items) {
            result = modification->AddPositiveItem(item);
            if (FAILED(result)) return Failed("AddPositiveItem", result);
        }
        // Unlike the "M" form, the condition is set even if no condition was read into the
        // expression.
        result = modification->SetCondition(expression.get(), "VALIDE");
        if (FAILED(result)) return Failed("SetCondition", result);
    }
    return S_OK;
}

// Adds conditions to `expression` from position `from` until a key contains `stop` or the list
// ends; the caller's block end is not passed in. Dates, ranges and condition texts are handled in
// the order of their keys, and finding none still gives S_OK.
HRESULT KVXReadCategory::ReadConditions(KVXICfgManager* manager, KVXICfgConfiguredObject* object,
                                        KVXICfgORExpression* expression, int from, std::string_view stop) {
    HRESULT result;
    // Moves one key at a time. An END_DATE or END_RANGE already read at i + 1 is visited again,
    // but matches none of the three tests.
    for (int i = from; i <= keys_.Size() && !Has(i, stop); ++i) {
        if (Has(i, StartDate)) {
            std::int64_t start = 0, end = 0;
            if (!ParseDecimal(Value(i, StartDate), start)) {
                Message("number expected in " + keys_[i]);
                return E_FAIL;
            }
            // Stays default-constructed when no END_DATE follows directly, and is passed on that
            // way.
            KVXTime endTime;
            if (Has(i + 1, EndDate)) {
                if (!ParseDecimal(Value(i + 1, EndDate), end)) {
                    Message("number expected in " + keys_[i + 1]);
                    return E_FAIL;
                }
                endTime = KVXTime(end);
            }
            Held<KVXICfgCondition> condition;
            result = manager->CreateDateCondition(KVXTime(start), endTime, condition.out());
            if (FAILED(result)) return Failed("CreateDateCondition", result);
            result = expression->AddCondition(condition.get());
            if (FAILED(result)) return Failed("AddCondition", result);
        }
        if (Has(i, StartRange)) {
            // `end` stays -1 when no END_RANGE follows. Both numbers have to fit in 32 bits, so
            // 3000000000 is refused with a message.
            std::int32_t start = 0, end = -1;
            if (!ParseDecimal(Value(i, StartRange), start)) {
                Message("number expected in " + keys_[i]);
                return E_FAIL;
            }
            if (Has(i + 1, EndRange) && !ParseDecimal(Value(i + 1, EndRange), end)) {
                Message("number expected in " + keys_[i + 1]);
                return E_FAIL;
            }
            Held<KVXICfgCondition> condition;
            result = manager->CreateRangeCondition(start, end, condition.out());
            if (FAILED(result)) return Failed("CreateRangeCondition", result);
            result = expression->AddCondition(condition.get());
            if (FAILED(result)) return Failed("AddCondition", result);
        }
        if (Has(i, Condition)) {
            // One key can give several conditions: one for each modification that its text
            // resolves to, and one for each simple choice of the object, fetched through the
            // object's identifier.
            HeldList<KVXICfgModification> modifications;
            result = object->ResolveCondition(Value(i, Condition), modifications.list);
            if (FAILED(result)) return Failed("ResolveCondition", result);
            SEQUENCE_octet id;
            result = object->GetIdentifier(id);
            if (FAILED(result)) return Failed("GetIdentifier", result);
            Held<KVXICfgConfigurable> configurable;
            result = manager->GetObjectFromId(id, configurable.out());
            if (FAILED(result)) return Failed("GetObjectFromId", result);
            HeldList<KVXICfgSimpleSpecification> simples;
            result = configurable->ListSimpleSpecifications(simples.list);
            if (FAILED(result)) return Failed("ListSimpleSpecifications", result);
            for (KVXICfgModification* modification : modifications.list) {
                // A fresh holder for each pass, so this function's reference to a condition is
                // released once it has been added.
                Held<KVXICfgCondition> condition;
                result = manager->CreateModificationCondition(modification, condition.out());
                if (FAILED(result)) return Failed("CreateModificationCondition", result);
                result = expression->AddCondition(condition.get());
                if (FAILED(result)) return Failed("AddCondition", result);
            }
            for (KVXICfgSimpleSpecification* simple : simples.list) {
                Held<KVXICfgCondition> condition;
                result = manager->CreateSpecificationCondition(simple, condition.out());
                if (FAILED(result)) return Failed("CreateSpecificationCondition", result);
                result = expression->AddCondition(condition.get());
                if (FAILED(result)) return Failed("AddCondition", result);
            }
        }
    }
    return S_OK;
}

// Commits what the imports did through the manager, which it fetches anew from the session, so it
// needs no reader object. It belongs after the imports have succeeded.
HRESULT FinishImport(const KVXUnicodeString& fileName, std::FILE* messages) {
    Held<KVXIQdmFactoryManager> factory;
    KVXICfgManager* manager = nullptr;
    std::string_view failedCall;
    HRESULT result = GetManager(factory, manager, failedCall);
    if (SUCCEEDED(result)) {
        // Set before the call, so that the shared message below names Commit, or else the step
        // that GetManager reported.
        failedCall = "Commit";
        result = manager->Commit();
    }
    if (FAILED(result) && messages) {
        // The precision argument is needed because a string_view does not promise a terminating
        // zero.
        std::fprintf(messages, "%s : %.*s failed (%s)\n", fileName.c_str(), static_cast<int>(failedCall.size()),
                     failedCall.data(), ResultText(result).c_str());
        std::fflush(messages);
    }
    return result;
}
