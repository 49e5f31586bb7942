// Byte-order conversion of an entry's common areas. The areas carry no types
// of their own, so each area name has a fixed rule: which bytes are 64-bit
// units, which 32-bit units and which text. The rules changed with the area
// layouts, hence three rule sets.
#pragma once

#include "EntryData.h"

enum class SwapRules {
    Current,  // sub-revision 420 of release 160
    Rev249,   // sub-revisions 249 to 413
    Old,      // layouts before sub-revision 249
};

// Reverses `units` 8-byte (4-byte) units from p.
void SwapUnits64(std::uint8_t* p, std::int64_t units);
void SwapUnits32(std::uint8_t* p, std::int64_t units);

// Converts one area by its name's rule (a plain area: first third 64-bit
// units, the rest 32-bit units).
void SwapArea(const AreaRecord& area, SwapRules rules);
// Every area of the entry with a flag word of 0 or more and a size above 0,
// in registration order.
void SwapPostAreas(CData& entry, SwapRules rules);
// A machine model's areas: USER as 32-bit units, TEXT unchanged, every other
// area plain.
void SwapModelAreas(CData& entry);
