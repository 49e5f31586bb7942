/*
 * Translates between the words of the catalog XML and the codes and values of the object model, in
 * both directions. The functions keep no state and do no console or file work. Unknown input is
 * answered by nullopt, an empty text or a neutral value, depending on the function, so callers
 * must check the form that applies.
 */
#include "CatalogVocabulary.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kvxcatalog {

namespace {

struct KindEntry {
    std::string_view word;
    int kind;
};

// KindReal stands in two rows, so a search by code alone would stop at "real" and never reach
// "Magnitude".
constexpr KindEntry kinds[] = {
    {WordString, KindString},         {WordInteger, KindInteger},     {WordBoolean, KindBoolean},
    {WordReal, KindReal},             {WordMagnitude, KindReal},      {WordOctet, KindOctet},
    {WordSpecObject, KindSpecObject}, {WordComponent, KindComponent}, {WordExternal, KindExternal},
};

// The position in this array is the quality code, so the order must follow QualityNeutral,
// QualityIn and QualityOut (0, 1, 2).
constexpr std::string_view qualities[] = {WordQualityNeutral, WordQualityIn, WordQualityOut};

}  // namespace

std::optional<int> KindFromWord(std::string_view word) noexcept {
    for (const auto& k : kinds)
        if (k.word == word) return k.kind;
    return std::nullopt;
}

std::string_view WordFromKind(int kind, bool hasMagnitude) noexcept {
    // Answered before the table is searched, because only hasMagnitude can tell the two words of
    // this code apart.
    if (kind == KindReal) return hasMagnitude ? WordMagnitude : WordReal;
    for (const auto& k : kinds)
        if (k.kind == kind) return k.word;
    return {};
}

bool WordTakesSecondType(std::string_view word) noexcept {
    return word == WordSpecObject || word == WordComponent || word == WordMagnitude;
}

int QualityFromWord(std::string_view word) noexcept {
    for (int q = 0; q < 3; ++q)
        if (qualities[q] == word) return q;
    // An unknown word cannot be told from "sp_NEUTRAL" afterwards: both give 0, which
    // WordFromQuality writes as "sp_NEUTRAL".
    return QualityNeutral;
}

std::string_view WordFromQuality(int quality) noexcept {
    return quality >= 0 && quality < 3 ? qualities[quality] : std::string_view();
}

std::optional<int> PropagationFromWord(std::string_view word) noexcept {
    if (word == VisibilityPublic) return PropagationPublic;
    if (word == VisibilityPrivate) return PropagationPrivate;
    return std::nullopt;
}

std::string_view WordFromPropagation(int flag) noexcept {
    if (flag == PropagationPublic) return VisibilityPublic;
    if (flag == PropagationPrivate) return VisibilityPrivate;
    return {};
}

int ReadIntegerDefault(std::string_view text) noexcept {
    // The copy supplies the terminating zero that strtoll needs and a string_view does not
    // promise.
    std::string s(text);
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    // Clamping comes before the cast, which would otherwise change the value: "3000000000" gives
    // 2147483647, while " 42abc" gives 42.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double ReadRealDefault(std::string_view text) noexcept {
    std::string s(text);
    return std::strtod(s.c_str(), nullptr);
}

std::optional<bool> ReadBooleanDefault(std::string_view text) noexcept {
    if (text == WordTrue) return true;
    if (text == WordFalse) return false;
    return std::nullopt;
}

unsigned char ReadOctetDefault(std::string_view text) noexcept {
    return text.empty() ? 0 : static_cast<unsigned char>(text[0]);
}

std::string FormatIntegerDefault(int value) { return std::to_string(value); }

std::string FormatRealDefault(double value) {
    char buffer[512];  // "%f" of the largest double has 309 digits before the point
    int n = std::snprintf(buffer, sizeof buffer, "%f", value);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

std::string FormatOctetDefault(unsigned char value) {
    // Mirrors ReadOctetDefault, which reads the empty text as 0, so byte 0 survives being written
    // and read again.
    return value == 0 ? std::string() : std::string(1, static_cast<char>(value));
}

std::string_view FormatBooleanDefault(bool value) noexcept { return value ? WordTrue : WordFalse; }

std::optional<std::string> SpecsFileName(std::string_view catalogFileName) {
    // The order of the endings decides, not their place in the name: "a.feat.KVXfct" becomes
    // "a.feat.KVXSpecs", since ".KVXfct" is tried first.
    for (std::string_view ending : {std::string_view(".KVXfct"), std::string_view(".feat")}) {
        size_t at = catalogFileName.find(ending);
        if (at == std::string_view::npos) continue;
        std::string name(catalogFileName);
        name.replace(at, ending.size(), ".KVXSpecs");
        return name;
    }
    return std::nullopt;
}

bool IsCatalogStartUp(std::string_view memberTypeName, bool reportedAsStartUpOfCatalog) noexcept {
    return memberTypeName != CatalogManagerTypeName && reportedAsStartUpOfCatalog;
}

}  // namespace kvxcatalog
