/*
 * Reverses the bytes of a post's or a machine model's common areas in place. SwapPostAreas and
 * SwapModelAreas walk the entry's area records, and the area name decides which bytes go as 64-bit
 * units, which as 32-bit units and which stay as text. Applying the same rule set twice restores
 * the old bytes, and nothing here records that a conversion has run, so the caller has to keep
 * count.
 */
#include "AreaSwap.h"

#include "AreaRegistry.h"
#include "CommonData.h"

#include <algorithm>

void SwapUnits64(std::uint8_t* p, std::int64_t units) {
    for (std::int64_t i = 0; i < units; ++i) std::reverse(p + 8 * i, p + 8 * i + 8);
}

void SwapUnits32(std::uint8_t* p, std::int64_t units) {
    for (std::int64_t i = 0; i < units; ++i) std::reverse(p + 4 * i, p + 4 * i + 4);
}

namespace {

bool Named(const AreaRecord& a, const char16_t* name) { return a.name.View() == name; }

// For 144 bytes this gives 6 units of 8 bytes (48 bytes), then 24 units of 4 bytes (96 bytes).
void SwapPlain(std::uint8_t* p, std::int64_t bytes) {
    const std::int64_t units64 = bytes / 24;
    SwapUnits64(p, units64);
    SwapUnits32(p + 8 * units64, (bytes - 8 * units64) / 4);
}

// A run of `units` 32-bit units from `offset`, kept inside the area.
void Swap32At(const AreaRecord& a, std::int64_t offset, std::int64_t units) {
    // The fixed unit counts in SwapArea may exceed a smaller area, so the count is cut to what
    // fits behind the offset.
    units = std::min(units, (a.bytes - offset) / 4);
    if (offset >= 0 && units > 0) SwapUnits32(a.address + offset, units);
}
void Swap64At(const AreaRecord& a, std::int64_t offset, std::int64_t units) {
    units = std::min(units, (a.bytes - offset) / 8);
    if (offset >= 0 && units > 0) SwapUnits64(a.address + offset, units);
}

}  // namespace

void SwapArea(const AreaRecord& a, SwapRules rules) {
    if (!a.address || a.bytes <= 0) return;
    const std::int64_t size = a.bytes;
    if (Named(a, u"TEXT")) return;
    if (Named(a, u"USER")) {
        Swap32At(a, 0, size / 4);
    } else if (Named(a, u"UDQ")) {
        const std::int64_t units64 = size / 8 / 2;
        Swap64At(a, 0, units64);
        Swap32At(a, 8 * units64, size / 8);
    } else if (Named(a, u"MCONFG")) {
        if (rules == SwapRules::Old) {
            // 376 * 8 = 3008, where the 32-bit part begins; the newer layouts have 466 * 8 = 3728.
            Swap64At(a, 0, 376);
            Swap32At(a, 3008, 760);
        } else {
            Swap64At(a, 0, 466);
            Swap32At(a, 3728, rules == SwapRules::Current ? 820 : 780);
        }
    } else if (Named(a, u"TEDIT")) {
        const std::int64_t units64 = size / 24;
        Swap64At(a, 0, units64);
        // 151 words are the count, 50 pairs and 50 single words: for 26400 bytes, 8800 to 9404.
        // The text from there to 17600 stays as it is.
        Swap32At(a, 8 * units64, 151);
        const std::int64_t last = size / 12;
        Swap32At(a, size - 4 * last, last);
    } else if (Named(a, u"REGIS") && rules != SwapRules::Old) {
        // Stops at byte 12160, where the text fields begin.
        Swap64At(a, 0, 760);
        Swap32At(a, 6080, 1520);
    } else {
        SwapPlain(a.address, size);
    }
}

void SwapPostAreas(CData& entry, SwapRules rules) {
    for (const AreaRecord& a : entry.Areas())
        if (a.flags >= 0 && a.bytes >= 1) SwapArea(a, rules);
}

void SwapModelAreas(CData& entry) {
    for (const AreaRecord& a : entry.Areas()) {
        if (a.flags < 0 || a.bytes < 1 || !a.address) continue;
        if (Named(a, u"TEXT")) continue;
        if (Named(a, u"USER")) SwapUnits32(a.address, a.bytes / 4);
        else SwapPlain(a.address, a.bytes);
    }
}

void CPostCommonData::SwapByteOrder() { SwapPostAreas(*this, SwapRules::Current); }
void CPostCommonData::SwapByteOrderRev301() { SwapPostAreas(*this, SwapRules::Rev249); }
void CPostCommonData::SwapByteOrderRev345() { SwapPostAreas(*this, SwapRules::Rev249); }
void CPostCommonData::SwapByteOrderRev249() { SwapPostAreas(*this, SwapRules::Rev249); }
void CPostCommonData::SwapByteOrderOld() { SwapPostAreas(*this, SwapRules::Old); }
void CPostCommonData::SwapDialogRecords() { SwapDialogRecordWords(); }
