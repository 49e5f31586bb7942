#include "CommonData.h"

#include "BinaryRecords.h"
#include "ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t NativeU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void SetNativeI32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// The areas a dedicated post leaves out, with their registry flag words.
struct DedicatedArea {
    const char* name;
    std::int32_t flags;
};
constexpr DedicatedArea kDedicatedAreas[] = {
    {"AIR", 10112},   {"BREAK", 11112}, {"CALSUB", 11112}, {"CLAMP", 10112}, {"MCHTOL", 10112},
    {"POSTN", 11112}, {"RAPID", 11112}, {"RETRCT", 12},    {"TMARK", 11112}, {"TRANS", 11112},
};

}  // namespace

CPostCommonData::CPostCommonData(std::uint8_t* image, const CPostCommonData* source)
    : CData(image, kPostImageSize), m_postImage(image), m_semantics(SharedSemanticTables()) {
    SetSymbolTexts(m_symbolTexts.data());
    if (source) {
        m_recordLists[0] = source->m_recordLists[0];
        m_recordLists[1] = source->m_recordLists[1];
    }
    BuildAreaRegistry(source);
}

CPostCommonData::~CPostCommonData() {
    m_codeTable.Clear();
    m_registerTable.Clear();
    m_customCodeTable.Clear();
    m_customRegisterTable.Clear();
    ClearCodeRecordLists();
}

void CPostCommonData::ClearCodeRecordLists() {
    for (RecordList& list : m_recordLists) list.clear();
}

void CPostCommonData::BuildAreaRegistry(const CPostCommonData* source) {
    ClearAreaRegistry();
    if (source && source->m_postImage && m_postImage) {
        m_byteOrder = source->m_byteOrder;
        m_postName = source->m_postName;
        m_postNumber = source->m_postNumber;
        m_fullName = source->m_fullName;
        m_machineDescriptor = source->m_machineDescriptor;
        m_description = source->m_description;
        m_dateTime = source->m_dateTime;
        m_machineNumber = source->m_machineNumber;
        m_secondWord = source->m_secondWord;
        m_thirdWord = source->m_thirdWord;
        m_subRevision = CWideString();
        // TEXT, USER and the (unused) header bytes; then every area up to the
        // end, SYMBOL's tables and words included; its texts by assignment.
        std::memcpy(m_postImage, source->m_postImage, kPostImageSize);
        CopyBuffersFrom(*source);
        m_symbolTexts = source->m_symbolTexts;
    } else {
        m_postName = "NONAME";
        m_postNumber = 1;
        m_fullName = "NONAME01.";
        m_fullName += "160";
        m_fullName += ";1";
        m_machineNumber = -1;
        m_secondWord = 0;
        m_thirdWord = 0;
    }
    for (int i = 0; i < kPostAreaCount; ++i) {
        const AreaDefinition& a = kPostAreas[static_cast<std::size_t>(i)];
        RegisterArea(a.name, a.number, a.bytes, a.place, a.flags);
        if (i + 1 == kMajorWordAreas) m_majorWordAreas = AreaCount();
        if (i + 1 == kAreasBeforeText) m_areasBeforeText = AreaCount();
    }
    if (!source) ResetAllAreas();
}

std::uint8_t* CPostCommonData::AreaBytes(std::int32_t number) {
    AreaRecord* a = FindAreaByNumber(number);
    return a ? a->address : nullptr;
}
const std::uint8_t* CPostCommonData::AreaBytes(std::int32_t number) const {
    const AreaRecord* a = FindAreaByNumber(number);
    return a ? a->address : nullptr;
}

void CPostCommonData::ResetAllAreas() {
    std::int32_t n = 0;
    for (const AreaRecord& a : Areas()) {
        if (++n > m_areasBeforeText) break;
        ResetArea(&a);
    }
    ResetArea(FindAreaByNumber(kAreaText));
    ClearMacroEntries();
    ResetRegisTables();
    ResetTeditTables();
    ResetDialogRecords();
}

void CPostCommonData::ResetRegisTables() {
    std::uint8_t* r = AreaBytes(338);
    if (!r) return;
    SetNativeI32(r + regis::kCount, 0);
    for (int i = 0; i < regis::kRecordCount; ++i) {
        std::uint8_t* rec = r + regis::kRecords + 32 * i;
        SetNativeI32(rec, -1);
        FillWords(rec + 4, kUndefinedWord, 1, 7);
    }
    for (int k = 0; k < regis::kTextCount; ++k) {
        FillWords(r + regis::kResetSlots + 8 * k, kUndefinedWord, 1, 2);
        FillWords(r + regis::kWords + 4 * k, kUndefinedWord, 1, 1);
        std::memset(r + regis::kTexts + regis::kTextBytes * k, 0, regis::kTextBytes);
    }
}

void CPostCommonData::ResetTeditTables() {
    std::uint8_t* t = AreaBytes(390);
    if (!t) return;
    SetNativeI32(t + tedit::kCount, 0);
    for (int k = 0; k < 50; ++k) {
        FillWords(t + tedit::kPairs + 8 * k, kUndefinedWord, 1, 1);
        SetNativeI32(t + tedit::kWords + 4 * k, 0);
    }
}

void CPostCommonData::SetDedicatedAreaFlags(std::int32_t on) {
    m_thirdWord = on;
    for (const DedicatedArea& d : kDedicatedAreas) {
        AreaRecord* a = FindAreaByName(CWideString(d.name));
        if (!a) continue;
        a->flags = on ? 0 : d.flags;
    }
    if (on)
        if (std::uint8_t* tmark = AreaBytes(345)) SetNativeI32(tmark, -1);
}

int CPostCommonData::IsUndefined() const {
    const std::uint8_t* g = AreaBytes(322);
    return g && NativeU32(g + kGdescMachineKind) == kUndefinedWord ? 1 : 0;
}

int CPostCommonData::ReadComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& database) {
    return ReadEntryComments(text, firstBlock, database);
}

// Release-150 data of sub-revisions 301 to 403 may hold the REGIS text fields
// converted as words by an older writer. Fields whose word at 9756 is
// undefined are passed over, and so are empty fields before the first
// non-empty one. In an examined field a non-zero byte after a zero byte means
// the region is in the wrong order: it is converted back. A field whose text
// length is not a multiple of 4 shows the region is right. When nothing
// decides, bit 0 of the status word records that the order is undecided.
void CPostCommonData::CheckRegisTextOrder(int conversion, std::int32_t release, std::int32_t /*targetRelease*/,
                                          std::int32_t subRevision) {
    if (release != 150 || subRevision < 301 || subRevision > 403) return;
    std::uint8_t* r = AreaBytes(338);
    if (!r) return;
    bool seenText = false;
    bool lengthOff = false;
    for (int k = 0; k < regis::kTextCount && !lengthOff; ++k) {
        if (NativeU32(r + regis::kWords + 4 * k) == kUndefinedWord) continue;
        const std::uint8_t* field = r + regis::kTexts + regis::kTextBytes * k;
        const bool empty = std::all_of(field, field + regis::kTextBytes, [](std::uint8_t b) { return b == 0; });
        if (!seenText && empty) continue;
        seenText = true;
        int leading = 0;
        while (leading < regis::kTextBytes && field[leading] != 0) ++leading;
        for (int i = leading; i < regis::kTextBytes; ++i) {
            if (field[i] != 0) {
                std::uint8_t* region = r + regis::kTexts;
                for (int w = 0; w < (18240 - regis::kTexts) / 4; ++w) std::reverse(region + 4 * w, region + 4 * w + 4);
                return;
            }
        }
        if (leading % 4 != 0) lengthOff = true;
    }
    if (seenText && !lengthOff && conversion == 0) m_status |= 1;
}
