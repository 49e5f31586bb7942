// The catalog XML vocabulary shared by the catalog builder and the start-up
// export: element and attribute names, value words, the kind and quality
// words with their codes (both ways), the default-value texts, the specs file
// name rule and the member filter. Every word is compared exactly and
// case-sensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvxcatalog {

// Elements.
inline constexpr std::string_view ElementRoot = "ROOT";
inline constexpr std::string_view ElementPackage = "PACKAGE";
inline constexpr std::string_view ElementClass = "CLASS";
inline constexpr std::string_view ElementAttribute = "ATTRIBUT";
inline constexpr std::string_view ElementExtend = "Extend";

// PACKAGE.
inline constexpr std::string_view PackageName = "Name";
inline constexpr std::string_view PackageCurrentCatalog = "CurrentCatalog";
inline constexpr std::string_view PackagePrerequisites = "Prerequisites Catalogs";

// CLASS attributes, in the order the exporter sets them.
inline constexpr std::string_view ClassName = "Name";
inline constexpr std::string_view ClassNameNLS = "NameNLS";
inline constexpr std::string_view ClassStereotype = "Stereotype";
inline constexpr std::string_view ClassSuperName = "SuperName";
inline constexpr std::string_view ClassSuperNameInDiagram = "SuperNameInDiagram";
inline constexpr std::string_view ClassSuperNamePackage = "SuperNamePackage";
inline constexpr std::string_view ClassDiagramName = "DiagramName";
inline constexpr std::string_view ClassDerivable = "Velkra_Derivable";
inline constexpr std::string_view ClassAttributes[] = {ClassName,         ClassNameNLS,           ClassStereotype,
                                                       ClassSuperName,    ClassSuperNameInDiagram, ClassSuperNamePackage,
                                                       ClassDiagramName,  ClassDerivable};

// ATTRIBUT attributes, in the order the exporter sets them.
inline constexpr std::string_view AttributeName = "Name";
inline constexpr std::string_view AttributeType = "Type";
inline constexpr std::string_view AttributeStereotype = "Stereotype";
inline constexpr std::string_view AttributeCollectionType = "CollectionType";
inline constexpr std::string_view AttributeAccessMode = "AccessMode";
inline constexpr std::string_view AttributeVisibility = "Visibility";
inline constexpr std::string_view AttributeInstancePropagation = "InstancePropagation";
inline constexpr std::string_view AttributeDefaultValue = "DefaultValue";
inline constexpr std::string_view AttributeAttributes[] = {
    AttributeName,       AttributeType,       AttributeStereotype,          AttributeCollectionType,
    AttributeAccessMode, AttributeVisibility, AttributeInstancePropagation, AttributeDefaultValue};

// Extend attributes.
inline constexpr std::string_view ExtendClass = "Class";
inline constexpr std::string_view ExtendContainer = "Container";

// Value words.
inline constexpr std::string_view StereotypeStartUp = "StartUp";
inline constexpr std::string_view StereotypeExtension = "Extension";
inline constexpr std::string_view SuperNameExtension = "FeatExt";  // the super name of every extension
inline constexpr std::string_view SuperNameInDiagramValue = "NO";
inline constexpr std::string_view DiagramNameValue = "Main";
inline constexpr std::string_view WordTrue = "TRUE";
inline constexpr std::string_view WordFalse = "FALSE";
inline constexpr std::string_view VisibilityPublic = "Public";
inline constexpr std::string_view VisibilityPrivate = "Private";
inline constexpr std::string_view CollectionList = "LIST";

// Kind codes of the object model.
inline constexpr int KindString = 18;
inline constexpr int KindInteger = 28;
inline constexpr int KindBoolean = 8;
inline constexpr int KindReal = 7;  // also a real with a magnitude
inline constexpr int KindOctet = 10;
inline constexpr int KindSpecObject = 23;
inline constexpr int KindComponent = 26;
inline constexpr int KindExternal = 24;
inline constexpr int KindList = 25;  // a list; its element kind is one of the above

// Kind words.
inline constexpr std::string_view WordString = "string";
inline constexpr std::string_view WordInteger = "integer";
inline constexpr std::string_view WordBoolean = "boolean";
inline constexpr std::string_view WordReal = "real";
inline constexpr std::string_view WordMagnitude = "Magnitude";
inline constexpr std::string_view WordOctet = "octet";
inline constexpr std::string_view WordSpecObject = "SpecObject";
inline constexpr std::string_view WordComponent = "Component";
inline constexpr std::string_view WordExternal = "External";

// The kind code of a kind word ("Magnitude" gives the real kind); nullopt
// for a word outside the table.
std::optional<int> KindFromWord(std::string_view word) noexcept;
// The kind word of a code ("Magnitude" for a real that has a magnitude); the
// empty text for a code the table does not name (the list code included: a
// list is written by its element kind).
std::string_view WordFromKind(int kind, bool hasMagnitude = false) noexcept;
// True for the kinds whose second type (ATTRIBUT Stereotype) is read:
// "SpecObject", "Component" and "Magnitude".
bool WordTakesSecondType(std::string_view word) noexcept;

// Quality words and codes.
inline constexpr int QualityNeutral = 0;
inline constexpr int QualityIn = 1;
inline constexpr int QualityOut = 2;
inline constexpr std::string_view WordQualityNeutral = "sp_NEUTRAL";
inline constexpr std::string_view WordQualityIn = "sp_IN";
inline constexpr std::string_view WordQualityOut = "sp_OUT";
// 0 for an absent or unknown word.
int QualityFromWord(std::string_view word) noexcept;
// The empty text for a quality outside 0 to 2.
std::string_view WordFromQuality(int quality) noexcept;

// Propagation words: "Public" is flag 1, "Private" flag 0.
inline constexpr int PropagationPrivate = 0;
inline constexpr int PropagationPublic = 1;
// nullopt for any other word.
std::optional<int> PropagationFromWord(std::string_view word) noexcept;
// The empty text for a flag other than 0 and 1.
std::string_view WordFromPropagation(int flag) noexcept;

// Default values read from their text.
// The C library's atoi rules: leading white space, a sign, digits, the rest
// ignored; no digit gives 0. A value past the int range is held at its end.
int ReadIntegerDefault(std::string_view text) noexcept;
// The C library's atof rules (strtod in the "C" locale); nothing readable gives 0.
double ReadRealDefault(std::string_view text) noexcept;
// "TRUE" or "FALSE"; any other text sets no default.
std::optional<bool> ReadBooleanDefault(std::string_view text) noexcept;
// The first byte of the text (0 for the empty text).
unsigned char ReadOctetDefault(std::string_view text) noexcept;

// Default values written as text.
std::string FormatIntegerDefault(int value);  // "%d"
std::string FormatRealDefault(double value);  // "%f"
std::string FormatOctetDefault(unsigned char value);  // "%c" (the empty text for byte 0)
std::string_view FormatBooleanDefault(bool value) noexcept;  // "TRUE" or "FALSE"

// The specs file name of a catalog file name: ".KVXfct", or else ".feat",
// replaced by ".KVXSpecs" (its first occurrence); nullopt when the name holds
// neither.
std::optional<std::string> SpecsFileName(std::string_view catalogFileName);

// The type name of the catalog manager member, which is never a start-up.
inline constexpr std::string_view CatalogManagerTypeName = "KVXCatalogManager";
// The member filter: a member of the start-up class counts as a start-up of
// this catalog when it is not the catalog manager and the object model
// reports it as a start-up defined by this catalog.
bool IsCatalogStartUp(std::string_view memberTypeName, bool reportedAsStartUpOfCatalog) noexcept;

}  // namespace kvxcatalog
