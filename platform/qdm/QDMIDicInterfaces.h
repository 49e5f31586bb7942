// The metadata dictionary of the product-data-management model: packages of
// dictionary elements, each element known by its 16-byte identifier.
//
// The dictionary reads package files "<Package>.dic" (UTF-8) from the folders
// of QDM_DICTIONARY_PATH (":"-separated, searched in order), one line per
// element:
//     ELEMENT <32 hexadecimal digits> <name>
// Empty lines are allowed; a line may end with CR LF. Any other line, an
// identifier given twice in one package, a name that is empty, holds a
// control character or is not UTF-8, or a file over 64 MiB makes the load of
// the package fail. A package name that is empty, holds "/" or starts with
// "." is never found. An identifier that two loaded packages both give
// belongs to the one loaded first.
//
// Objects are counted references (KVXBaseUnknown, released by the caller;
// QdmRef does it). Every operation returns S_OK or a negative result, and
// can be made to fail through QDM_FAIL ("GetQDMIDicMgr",
// "QDMIDicMgr.Init", "QDMIDicMgr.LoadPackage", "QDMIDicMgr.GetElement",
// "QDMIDicElement.GetName", "QDMIDicElement.GetPackage",
// "QDMIDicPackage.GetName").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KVXBaseUnknown.h"
#include "KVXDbValue.h"
#include "KVXUnicodeString.h"
#include "QDMResult.h"

using QDMIDicUuid = std::array<std::uint8_t, 16>;

class QDMIDicPackage : public KVXBaseUnknown {
    KVXDeclareClass
public:
    explicit QDMIDicPackage(KVXUnicodeString name) : name_(std::move(name)) {}
    HRESULT GetName(KVXUnicodeString& name) const;

private:
    KVXUnicodeString name_;
};

class QDMIDicElement : public KVXBaseUnknown {
    KVXDeclareClass
public:
    QDMIDicElement(KVXUnicodeString name, KVXUnicodeString package) : name_(std::move(name)), package_(std::move(package)) {}
    HRESULT GetName(KVXUnicodeString& name) const;
    // The package that owns the element (a reference for the caller).
    HRESULT GetPackage(QDMIDicPackage*& package) const;

private:
    KVXUnicodeString name_;
    KVXUnicodeString package_;
};

class QDMIDicMgr : public KVXBaseUnknown {
    KVXDeclareClass
public:
    // Made by GetQDMIDicMgr, on the folders of the path.
    explicit QDMIDicMgr(std::vector<std::string> folders) : folders_(std::move(folders)) {}

    // Readies the manager; the option is recorded and has no effect. Fails
    // when no folder of the path can be read.
    HRESULT Init(int option);
    // Loads the package of that name (once; a second load does nothing). The
    // option is recorded and has no effect. Fails for a package not found,
    // not readable or malformed; nothing of a failed package is kept.
    HRESULT LoadPackage(const KVXUnicodeString& name, int option);
    // The object of an identifier of a loaded package (a reference for the
    // caller); ask it for its element interface with QDMIDicQueryElement.
    // Fails for an identifier that is not 16 bytes or in no loaded package.
    HRESULT GetElement(const KVXDbBinary& uuid, KVXBaseUnknown*& object);

    int GetInitOption() const noexcept { return init_option_; }
    int GetLoadOption() const noexcept { return load_option_; }

private:
    struct Entry {
        KVXUnicodeString name;
        KVXUnicodeString package;
    };
    std::vector<std::string> folders_;
    bool ready_ = false;
    int init_option_ = 0;
    int load_option_ = 0;
    std::vector<std::string> loaded_;
    std::map<QDMIDicUuid, Entry> elements_;
};

// The manager of the dictionary named by QDM_DICTIONARY_PATH (a reference
// for the caller); fails when the variable is not set.
HRESULT GetQDMIDicMgr(QDMIDicMgr*& manager);

// The element interface of an object the manager gave (a new reference);
// fails when the object is none.
HRESULT QDMIDicQueryElement(KVXBaseUnknown* object, QDMIDicElement*& element);

namespace qdm {

struct DicLine {
    QDMIDicUuid uuid;
    std::string name;
};

// Reads the text of a package file; false with a reason ("line N: …") for a
// malformed one.
bool ParseDictionaryPackage(std::string_view text, std::vector<DicLine>& lines, std::string& error);

// Whether a package name may name a file of the dictionary's folders.
bool IsDictionaryPackageName(std::string_view name);

}  // namespace qdm
