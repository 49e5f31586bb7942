// The named common areas of a post and where they lie in its common-area
// image, in registration order (the order the writers emit them and the
// order positions count in).
#pragma once

#include <array>
#include <cstdint>

// The 32-bit pattern of a slot that holds no value (the real -1.0e30); a
// 64-bit slot holds it twice.
inline constexpr std::uint32_t kUndefinedWord = 0xF149F2CAu;

struct AreaDefinition {
    const char* name;     // upper case, at most 8 characters
    std::int32_t number;  // three-digit area number
    std::int32_t bytes;
    std::int32_t place;   // offset in the image
    std::int32_t flags;   // -1 for the work areas
};

// --- the common-area image of a post ------------------------------------------
inline constexpr std::int32_t kPostImageSize = 405796;
inline constexpr std::int32_t kTextPlace = 0;
inline constexpr std::int32_t kTextBytes = 12000;
inline constexpr std::int32_t kUserPlace = 12000;
inline constexpr std::int32_t kUserBytes = 36004;
inline constexpr std::int32_t kUserEntries = 1500;
// Header words for the variable-length data (comments, macro buffer, dialog
// records). In memory these are members of the entry object; the bytes stay
// reserved and are never stored.
inline constexpr std::int32_t kImageHeaderPlace = 48004;
inline constexpr std::int32_t kImageHeaderEnd = 48044;   // copies of an entry take bytes up to here
inline constexpr std::int32_t kFirstAreaPlace = 48048;

// Area numbers the services single out.
inline constexpr std::int32_t kAreaText = 296;
inline constexpr std::int32_t kAreaSymbol = 212;
inline constexpr std::int32_t kAreaUser = 391;

inline constexpr int kPostAreaCount = 62;
inline constexpr int kMajorWordAreas = 34;    // AIR to TURRET
inline constexpr int kAreasBeforeText = 59;   // AIR to UDQ

inline constexpr std::array<AreaDefinition, kPostAreaCount> kPostAreas{{
    {"AIR", 302, 144, 48048, 10112},        {"ASSIST", 357, 600, 48192, 90900},
    {"BREAK", 305, 96, 48792, 11112},       {"CALSUB", 362, 960, 48888, 11112},
    {"CLAMP", 308, 120, 49848, 10112},      {"COOLNT", 312, 480, 49968, 11012},
    {"COUPLE", 313, 720, 50448, 10},        {"CUTCOM", 315, 1032, 51168, 11112},
    {"DELAY", 316, 288, 52200, 11112},      {"DISPLY", 317, 144, 52488, 11112},
    {"END", 318, 72, 52632, 11112},         {"FEDRAT", 320, 13752, 52704, 11112},
    {"HEAD", 351, 360, 66456, 10930},       {"INSERT", 325, 48, 66816, 11112},
    {"LOADTL", 326, 1512, 66864, 1102},     {"MCHTOL", 327, 24000, 68376, 10112},
    {"MODE", 311, 240, 92376, 920},         {"OPSKIP", 334, 120, 92616, 11112},
    {"OPSTOP", 335, 120, 92736, 11112},     {"POSTN", 336, 48, 92856, 11112},
    {"POWER", 356, 600, 92904, 90900},      {"PPRINT", 365, 24, 93504, 11111},
    {"RAPID", 337, 24, 93528, 11112},       {"RETRCT", 339, 24, 93552, 12},
    {"REWIND", 340, 72, 93576, 11112},      {"SEQNO", 341, 192, 93648, 11112},
    {"PIERCE", 358, 600, 93840, 0},         {"SHUTTR", 355, 600, 94440, 70700},
    {"SPINDL", 342, 2688, 95040, 1112},     {"STOP", 344, 96, 97728, 11112},
    {"TMARK", 345, 96, 97824, 11112},       {"TORCH", 354, 600, 97920, 80800},
    {"TRANS", 347, 24, 98520, 11112},       {"TURRET", 348, 960, 98544, 10},
    {"GDESC", 322, 624, 99504, 111112},     {"GDISP", 323, 1200, 100128, 111112},
    {"GINTEG", 370, 24576, 101328, 111112}, {"GMODE", 298, 384, 125904, 111112},
    {"REGIS", 338, 18240, 126288, 11112},   {"CREG", 314, 48, 144528, 11112},
    {"CCIR", 307, 720, 144576, 11112},      {"MCONFG", 297, 7008, 145296, 11112},
    {"MHOM", 329, 360, 152304, 11112},      {"MPUN", 331, 408, 152664, 111112},
    {"AMCYC", 303, 480, 153072, 12},        {"AGCYC", 301, 1200, 153552, 12},
    {"ATCYC", 304, 2400, 154752, 10},       {"USER", 391, 36004, 12000, 111112},
    {"CMTNMA", 332, 480, 157152, 100000},   {"CSPNTA", 343, 24000, 157632, 0},
    {"OVRSHT", 294, 9960, 181632, 0},       {"TEDIT", 390, 26400, 191592, 0},
    {"LCOORD", 367, 720, 225672, 11112},    {"CSPLIN", 363, 4800, 217992, 20002},
    {"HSMCH", 364, 2880, 222792, 10112},    {"CLIN", 359, 336, 226392, 11112},
    {"CLINP", 360, 192, 226728, 11112},     {"PUNPAT", 366, 720, 226920, 100},
    {"UDQ", 353, 800, 227640, 111112},      {"TEXT", 296, 12000, 0, 111112},
    {"VWORK", 295, 200, 228440, -1},        {"SYMBOL", 212, 177156, 228640, -1},
}};

// The areas and the header words cover the image without gaps or overlaps,
// and every area starts on an 8-byte boundary.
constexpr bool PostAreasTileImage() {
    std::array<bool, kPostAreaCount> taken{};
    std::int32_t at = 0;
    while (at < kPostImageSize) {
        if (at == kImageHeaderPlace) {
            at = kFirstAreaPlace;
            continue;
        }
        bool found = false;
        for (int i = 0; i < kPostAreaCount; ++i) {
            if (!taken[static_cast<std::size_t>(i)] && kPostAreas[static_cast<std::size_t>(i)].place == at) {
                taken[static_cast<std::size_t>(i)] = true;
                at += kPostAreas[static_cast<std::size_t>(i)].bytes;
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    for (bool t : taken)
        if (!t) return false;
    for (const auto& a : kPostAreas)
        if (a.place % 8 != 0) return false;
    return at == kPostImageSize;
}
static_assert(PostAreasTileImage());
static_assert(kPostAreas[kMajorWordAreas - 1].number == 348 && kPostAreas[kAreasBeforeText - 1].number == 353);

// Inner layouts used by the reset rules (byte offsets inside the area).
namespace regis {
inline constexpr std::int32_t kResetSlots = 4480;   // 200 64-bit slots reset to undefined
inline constexpr std::int32_t kCount = 6080;
inline constexpr std::int32_t kRecords = 6084;      // 99 records of 32 bytes
inline constexpr std::int32_t kRecordCount = 99;
inline constexpr std::int32_t kWords = 9756;        // 200 words
inline constexpr std::int32_t kTexts = 12160;       // 200 text fields of 30 bytes
inline constexpr std::int32_t kTextBytes = 30;
inline constexpr std::int32_t kTextCount = 200;
}  // namespace regis
namespace tedit {
inline constexpr std::int32_t kCount = 8800;
inline constexpr std::int32_t kPairs = 8804;        // 50 pairs of words
inline constexpr std::int32_t kWords = 9204;        // 50 words
inline constexpr std::int32_t kTextStart = 9404;
inline constexpr std::int32_t kReals = 17600;
}  // namespace tedit
// SYMBOL: a count word, 512 texts (24 bytes each in the stored layout; the
// texts themselves are members of the post object), a table of 16384 and one
// of 65536 16-bit values, then 256 words.
namespace symbol {
inline constexpr std::int32_t kTextCount = 512;
inline constexpr std::int32_t kTextSlot = 24;
inline constexpr std::int32_t kTexts = 4;
inline constexpr std::int32_t kSmallTable = kTexts + kTextCount * kTextSlot;   // 12292
inline constexpr std::int32_t kSmallTableBytes = 16384 * 2;
inline constexpr std::int32_t kLargeTable = kSmallTable + kSmallTableBytes;    // 45060
inline constexpr std::int32_t kLargeTableBytes = 65536 * 2;
inline constexpr std::int32_t kWords = kLargeTable + kLargeTableBytes;         // 176132
inline constexpr std::int32_t kBytes = kWords + 256 * 4;
static_assert(kBytes == 177156);
}  // namespace symbol
// GDESC: the machine-kind word.
inline constexpr std::int32_t kGdescMachineKind = 208;
