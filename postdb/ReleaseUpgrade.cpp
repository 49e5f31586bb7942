// The release upgrade chain of the post entries: the steps that bring data
// written by older releases to the layout of release 160, sub-revision 420.
//
// Every step works on the image in the machine's byte order (data below
// release 130 is never foreign: the loader refuses it), except the
// replication of the 130 step, which only copies bytes. Every offset a step
// derives from the data is checked against its area before it is used.
#include "CommonData.h"

#include "BinaryRecords.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// One area of the image, with bounds-checked native-order access.
class Area {
public:
    // A null record, a null address or a size below 1 leaves the object empty. Has then fails,
    // reads give 0 and writes do nothing, so a step passes over an area the image lacks.
    explicit Area(AreaRecord* record) {
        if (record && record->address && record->bytes > 0) {
            m_p = record->address;
            m_n = record->bytes;
        }
    }
    bool Has(std::int64_t off, std::int64_t len) const { return m_p && off >= 0 && len >= 0 && off + len <= m_n; }
    std::int64_t Size() const { return m_n; }
    std::uint8_t* Bytes() { return m_p; }
    const std::uint8_t* Bytes() const { return m_p; }

    // An offset outside the area reads as 0, so a test such as "> 0" fails for it while a test for
    // 0 succeeds. Keep this in mind when adding a condition. The memcpy makes unaligned offsets
    // usable.
    std::int32_t I(std::int64_t off) const {
        std::int32_t v = 0;
        if (Has(off, 4)) std::memcpy(&v, m_p + off, 4);
        return v;
    }
    std::uint32_t U(std::int64_t off) const { return static_cast<std::uint32_t>(I(off)); }
    bool IsUndef(std::int64_t off) const { return U(off) == kUndefinedWord; }
    void SetI(std::int64_t off, std::int32_t v) {
        if (Has(off, 4)) std::memcpy(m_p + off, &v, 4);
    }
    void SetUndef(std::int64_t off) { SetI(off, static_cast<std::int32_t>(kUndefinedWord)); }
    void SetUndef64(std::int64_t off) {
        SetUndef(off);
        SetUndef(off + 4);
    }
    // "a | b" values: a with the conversion flag set, undefined without it.
    void SetIOrUndef(std::int64_t off, bool conversion, std::int32_t v) {
        if (conversion) SetI(off, v);
        else SetUndef(off);
    }
    void SetDOrUndef(std::int64_t off, bool conversion, double v) {
        if (conversion) SetD(off, v);
        else SetUndef64(off);
    }
    double D(std::int64_t off) const {
        double v = 0;
        if (Has(off, 8)) std::memcpy(&v, m_p + off, 8);
        return v;
    }
    void SetD(std::int64_t off, double v) {
        if (Has(off, 8)) std::memcpy(m_p + off, &v, 8);
    }
    float F(std::int64_t off) const {
        float v = 0;
        if (Has(off, 4)) std::memcpy(&v, m_p + off, 4);
        return v;
    }
    void SetF(std::int64_t off, float v) {
        if (Has(off, 4)) std::memcpy(m_p + off, &v, 4);
    }
    // Words [from, to] inclusive (byte offsets) set to the undefined word.
    void UndefRange(std::int64_t from, std::int64_t to) { FillRange(from, to, kUndefinedWord); }
    // Works all or nothing: a range that sticks out of the area is left untouched. `to` names the
    // last byte, so 0 to 7999 is 8000 bytes, or 2000 words.
    void FillRange(std::int64_t from, std::int64_t to, std::uint32_t value) {
        if (!Has(from, to - from + 1)) return;
        CData::FillWords(m_p + from, value, 1, static_cast<std::int32_t>((to - from + 1) / 4));
    }
    void Move(std::int64_t to, std::int64_t from, std::int64_t len) {
        if (Has(to, len) && Has(from, len)) std::memmove(m_p + to, m_p + from, static_cast<std::size_t>(len));
    }
    void Fill(std::int64_t off, std::int64_t len, std::uint8_t byte) {
        if (Has(off, len)) std::memset(m_p + off, byte, static_cast<std::size_t>(len));
    }
    // Copies from a saved copy of the area's bytes.
    void Restore(std::int64_t to, const std::vector<std::uint8_t>& saved, std::int64_t from, std::int64_t len) {
        if (Has(to, len) && from >= 0 && from + len <= static_cast<std::int64_t>(saved.size()))
            std::memcpy(m_p + to, saved.data() + from, static_cast<std::size_t>(len));
    }
    // An empty result means that the area is too small for the range; the steps test for it and
    // skip what depends on the copy.
    std::vector<std::uint8_t> Save(std::int64_t from, std::int64_t len) const {
        if (!Has(from, len)) return {};
        return std::vector<std::uint8_t>(m_p + from, m_p + from + len);
    }

private:
    std::uint8_t* m_p = nullptr;
    std::int64_t m_n = 0;
};

// Axis numbers counted from 1, without 13. Word tables are addressed as base + 4 * j and double
// tables as base + 8 * (j - 1): axis 7 has its word at 2968 for base 2940 and its double at 648
// for base 600.
constexpr std::array<int, 8> kAxes{7, 8, 9, 10, 11, 12, 14, 15};

// A 32-byte text field copied up to its first zero byte, zero filled after it.
void CopyTextField(Area& to, std::int64_t toOff, const Area& from, std::int64_t fromOff) {
    std::array<std::uint8_t, 32> field{};
    if (!from.Has(fromOff, 32) || !to.Has(toOff, 32)) return;
    const std::uint8_t* src = from.Bytes() + fromOff;
    for (std::size_t i = 0; i < 32 && src[i] != 0; ++i) field[i] = src[i];
    std::memcpy(to.Bytes() + toOff, field.data(), 32);
}

// The smaller of t and h, or h when the two are within `tolerance`.
double HalfOrSmaller(double t, double h, double tolerance) {
    return std::fabs(t - h) < tolerance ? h : std::min(t, h);
}

}  // namespace

// Declares a local Area named after the area it looks up, so the identifier must be spelled
// exactly like the area's name.
#define AREA(name) Area name(FindAreaByName(CWideString(#name)))

// Takes the parts by division, lowest first: 0x01020304 gives 4, 3, 2, 1. Division truncates
// toward zero, so -257 gives -1, -1, 0, 0; JoinCodeWord adds in unsigned arithmetic, which wraps,
// and turns these parts back into -257.
void CPostCommonData::SplitCodeWord(std::int32_t w, std::int32_t& p0, std::int32_t& p1, std::int32_t& p2,
                                    std::int32_t& p3) {
    p0 = w % 256;
    const std::int32_t w1 = w / 256;
    p1 = w1 % 256;
    const std::int32_t w2 = w1 / 256;
    p2 = w2 % 256;
    p3 = w2 / 256;
}

std::int32_t CPostCommonData::JoinCodeWord(std::int32_t p0, std::int32_t p1, std::int32_t p2, std::int32_t p3) {
    const std::uint32_t v = static_cast<std::uint32_t>(p0) + (static_cast<std::uint32_t>(p1) & 0x00FFFFFFu) * 256u +
                            static_cast<std::uint32_t>(p2) * 65536u + static_cast<std::uint32_t>(p3) * 16777216u;
    return static_cast<std::int32_t>(v);
}

void CPostCommonData::ConvertOrderWith(void (CPostCommonData::*swap)()) {
    // After the first swap m_byteOrder holds the machine's letter, so later steps return here. The
    // routine passed in must therefore fit the layout the data has on entry to the calling step,
    // before that step changes it.
    const char machine = MachineByteOrderLetter();
    if (m_byteOrder == machine) return;
    (this->*swap)();
    m_byteOrder = machine;
}

// Walks the chain step by step until the target release and the current sub-revision are both
// reached. r is a local copy, while s refers to the caller's variable, which advances with the
// sub-revision steps. Data of release 140 with sub-revision 0 goes through 150, 249, 301, 345
// (where the release becomes 160), 413 and 420. The result is 1 once a step has run; data that is
// already current is handed to the base class.
int CPostCommonData::Upgrade(int conversion, std::int32_t dataRelease, std::int32_t targetRelease,
                             std::int32_t& subRevision) {
    std::int32_t r = dataRelease;
    std::int32_t& s = subRevision;
    const std::int32_t current = GetSubRevision();
    if (r == targetRelease && s >= current) return CData::Upgrade(conversion, dataRelease, targetRelease, s);
    int result = 0;
    for (;;) {
        if (r == targetRelease && s >= current) break;
        switch (r) {
        case 104: UpgradeTo105(conversion); r = 105; break;
        case 105: UpgradeTo106(conversion); r = 106; break;
        case 106: UpgradeTo110(conversion); r = 110; break;
        case 110: UpgradeTo111(conversion); r = 111; break;
        case 111: UpgradeTo120(conversion); r = 120; break;
        case 120: UpgradeTo130(conversion); r = 130; break;
        case 130:
            ReplicateAreas();
            ConvertOrderWith(&CPostCommonData::SwapByteOrderOld);
            UpgradeTo140(conversion);
            r = 140;
            break;
        case 140:
            ConvertOrderWith(&CPostCommonData::SwapByteOrderOld);
            UpgradeTo150(conversion);
            r = 150;
            break;
        case 150:
            if (s >= 301) {
                ConvertOrderWith(&CPostCommonData::SwapByteOrderRev301);
                UpgradeToSubRevision345(conversion);
                s = 345;
                r = 160;
            } else if (s >= 249) {
                ConvertOrderWith(&CPostCommonData::SwapByteOrderRev249);
                UpgradeToSubRevision301(conversion);
                s = 301;
            } else if (s >= 0) {
                ConvertOrderWith(&CPostCommonData::SwapByteOrderOld);
                UpgradeToSubRevision249(conversion);
                s = 249;
            } else {
                return result;
            }
            break;
        case 160:
            if (s >= 413) {
                // The 413 step leaves the area layout alone, so data from sub-revision 345 and
                // from 413 takes the same swap routine.
                ConvertOrderWith(&CPostCommonData::SwapByteOrderRev345);
                UpgradeToSubRevision420(conversion);
                s = 420;
            } else if (s >= 345) {
                ConvertOrderWith(&CPostCommonData::SwapByteOrderRev345);
                UpgradeToSubRevision413(conversion);
                s = 413;
            } else {
                return result;
            }
            break;
        default:
            return result;
        }
        result = 1;
    }
    return result;
}

void CPostCommonData::UpgradeTo105(int conversion) {
    const bool c = conversion != 0;
    AREA(DISPLY); AREA(AGCYC); AREA(MCONFG); AREA(MCHTOL); AREA(LOADTL); AREA(CUTCOM);
    AREA(CMTNMA); AREA(MPUN); AREA(FEDRAT); AREA(GDESC); AREA(HEAD); AREA(REGIS); AREA(TEXT);
    DISPLY.SetIOrUndef(32, c, -1);
    AGCYC.SetIOrUndef(88, c, 0);
    AGCYC.SetIOrUndef(92, c, 0);
    // One axis with a positive word at 2940 and a 0 at 3120 is enough to replace the undefined
    // word just stored at AGCYC 88 by a real 0.
    for (int j : kAxes) {
        if (MCONFG.I(2940 + 4 * j) > 0 && MCONFG.I(3120 + 4 * j) == 0) {
            AGCYC.SetI(88, 0);
            break;
        }
    }
    MCHTOL.UndefRange(0, 7999);
    if (c) MCHTOL.SetI(0, 0);
    if (LOADTL.I(136) == 1) LOADTL.SetI(136, LOADTL.IsUndef(460) ? 0 : 2);
    if (LOADTL.I(196) != 0 && LOADTL.I(248) == 1) LOADTL.SetI(248, LOADTL.IsUndef(468) ? 0 : 2);
    if (CUTCOM.I(96) == 1 && CUTCOM.I(148) == 1 && CUTCOM.I(176) == -1) CUTCOM.SetI(176, 1);
    CMTNMA.UndefRange(72, 159);
    MPUN.SetIOrUndef(72, c, 1);
    MCONFG.SetDOrUndef(2896, c, 0.0);
    MCONFG.SetDOrUndef(2904, c, 0.0);
    FEDRAT.SetIOrUndef(4680, c, 0);

    // Register duplication.
    if (c || GDESC.I(0) != 1 || GDESC.I(20) != 1 || GDESC.I(140) != 1 || HEAD.I(36) != 2) return;
    // f and r are record numbers counted from 1. When they differ, record n + 1 is built out of
    // both and the two HEAD words are pointed at it; when they are equal, only HEAD 36 changes.
    const std::int64_t f = HEAD.I(76);
    const std::int64_t r = HEAD.I(80);
    if (f != r) {
        const std::int64_t n = REGIS.I(0);
        auto record = [](std::int64_t k) { return 4 + 32 * (k - 1); };
        auto table = [](std::int64_t i) { return 1600 + 4 * i; };
        const std::int64_t k = REGIS.I(table(f));
        // Every place the duplication touches must lie inside its area.
        const bool inside = f >= 1 && r >= 1 && n >= 0 && k >= 1 && REGIS.Has(record(f), 32) &&
                            REGIS.Has(record(r), 32) && REGIS.Has(record(n + 1), 32) && REGIS.Has(table(f), 4) &&
                            REGIS.Has(table(std::max(n, k) + 1), 4) && TEXT.Has(88 + 64 * std::max({f, r, n + 1}), 64) &&
                            TEXT.Has(4764 + 32 * std::max(f, n + 1), 32);
        // This comes before the first write of the duplication, so a refused one leaves REGIS and
        // TEXT as they were and HEAD 36 at 2.
        if (!inside) return;
        std::int32_t r0, r1, r2, r3, f0, f1, f2, f3;
        SplitCodeWord(REGIS.I(record(r)), r0, r1, r2, r3);
        // For a part from 0 to 255, v is 0 when r1 is 0 or 128, 1 for the other values below 128,
        // and r1 - 128 above that: 5 gives 1, 130 gives 2.
        const std::int32_t v = r1 % 128 == 0 ? 0 : (r1 / 128 != 0 ? r1 % 128 : 1);
        SplitCodeWord(REGIS.I(record(f)), f0, f1, f2, f3);
        // Runs downward so that an entry is read before its slot is overwritten. With n = 5 and k
        // = 3, entries 5, 4 and 3 move to 6, 5 and 4, and the new record number 6 goes into entry
        // 3.
        if (n >= k)
            for (std::int64_t i = n; i >= k; --i) REGIS.SetI(table(i + 1), REGIS.I(table(i)));
        const std::int32_t added = static_cast<std::int32_t>(n + 1);
        REGIS.SetI(table(k), added);
        REGIS.SetI(0, added);
        std::int64_t source;
        // v picks what record r supplies: code parts 0 and 2 with its first text field, or parts 1
        // and 3 with its second. They become parts 1 and 3 of the new word, whose parts 0 and 2
        // stay those of record f.
        if (v < 1) {
            f1 = r0;
            f3 = r2;
            source = 88 + 64 * r;
        } else {
            f1 = r1;
            f3 = r3;
            source = 120 + 64 * r;
        }
        CopyTextField(TEXT, 120 + 64 * added, TEXT, source);
        CopyTextField(TEXT, 88 + 64 * added, TEXT, 88 + 64 * f);
        CopyTextField(TEXT, 4764 + 32 * added, TEXT, 4764 + 32 * f);
        REGIS.SetI(record(added), JoinCodeWord(f0, f1, f2, f3));
        REGIS.Move(record(added) + 4, record(f) + 4, 28);
        HEAD.SetI(76, added);
        HEAD.SetI(80, added);
    }
    HEAD.SetI(36, 1);
}

void CPostCommonData::UpgradeTo106(int conversion) {
    const bool c = conversion != 0;
    AREA(TEXT); AREA(REGIS); AREA(USER); AREA(MCONFG); AREA(GDESC); AREA(CUTCOM); AREA(SPINDL);
    // TEXT.
    const std::vector<std::uint8_t> old = TEXT.Save(0, 7000);
    if (!old.empty()) {
        // Text from 3352 on moves up by 3328 bytes (3352 to 6680, 4732 to 8060) and text from 6396
        // on by 4992. The blanks and the moved pieces cover the old places, so the pieces must
        // come from the saved copy.
        TEXT.Fill(3352, 6680 - 3352, ' ');
        TEXT.Restore(6680, old, 3352, 16);
        TEXT.Restore(6696, old, 3368, 160);
        TEXT.Restore(6856, old, 3528, 24);
        TEXT.Restore(6880, old, 3552, 880);
        TEXT.Restore(7760, old, 4432, 300);
        TEXT.Restore(8060, old, 4732, 64);
        for (int k = 0; k < 50; ++k) TEXT.Restore(8124 + 32 * k, old, 4796 + 32 * k, 10);
        TEXT.Fill(9724, 11388 - 9724, ' ');
        TEXT.Restore(11388, old, 6396, 64);
        TEXT.Restore(11452, old, 6460, 128);
        TEXT.Restore(11580, old, 6588, 128);
    }
    // 1. REGIS.
    REGIS.Move(4480, 2008, 400);
    REGIS.Move(3676, 1804, 200);
    REGIS.Move(3268, 1604, 188);
    REGIS.Move(3660, 1792, 12);
    REGIS.Move(3172, 1508, 96);
    REGIS.UndefRange(1508, 3171);
    REGIS.UndefRange(3456, 3663);
    REGIS.UndefRange(3876, 4475);
    REGIS.UndefRange(4880, 6079);
    // 2. USER entries from five to six words; the count was checked on loading.
    const std::int32_t count = std::clamp(USER.I(0), 0, kUserEntries);
    // Goes from the last entry to the first because entries grow from 20 to 24 bytes: new entry 2
    // fills bytes 52 to 75 and would overwrite old entry 3, which starts at 64.
    for (std::int32_t i = count - 1; i >= 0; --i) {
        USER.Move(4 + 24 * i, 4 + 20 * i, 20);
        USER.SetI(4 + 24 * i + 20, 1);
    }
    // 3. MCONFG.
    if (MCONFG.I(2944) > 0) MCONFG.SetD(0, MCONFG.D(600) * MCONFG.D(120));
    if (MCONFG.I(2956) > 0) MCONFG.SetD(24, MCONFG.D(624) * MCONFG.D(144));
    if (MCONFG.I(2992) > 0) {
        const double d = MCONFG.D(696);
        if (d != 1.0 && d > 0) {
            // Keeps the undivided value before the next line replaces it. With 360 at 216, 180 at
            // 336 and d = 10, offset 96 gets 360, 216 gets 36 and 336 gets 18.
            MCONFG.SetD(96, MCONFG.D(216));
            MCONFG.SetD(216, MCONFG.D(216) / d);
            const double t = MCONFG.D(336) / d;
            const double h = MCONFG.D(216) * 0.5;
            MCONFG.SetD(336, HalfOrSmaller(t, h, 4.994e-9));
        }
    }
    // 4.
    if (GDESC.I(0) == -1) {
        // 2968 and 2972 are the words of axes 7 and 8 that step 5 tests, so these two lines make
        // it process those axes. Step 6 sets both words to 0 again when the condition on this line
        // holds.
        if (GDESC.I(16) == 2 && GDESC.I(20) != 1) MCONFG.SetI(2968, 1);
        if (GDESC.I(8) == 1) MCONFG.SetI(2972, 2);
    }
    // 5. Per axis.
    for (int j : kAxes) {
        const int k = j - 1;
        if (MCONFG.I(2940 + 4 * j) <= 0) continue;
        double d = MCONFG.D(600 + 8 * k);
        if (MCONFG.I(3120 + 4 * j) == 2) {
            MCONFG.SetD(8 * k, MCONFG.D(120 + 8 * k));
            d = 1.0;
        } else if (d != 1.0 && d > 0) {
            // A factor within rounding distance of 100/360 is replaced by the double nearest to
            // that fraction, so the stored rounding error does not carry into the divisions below.
            if (std::fabs(100 - 360 * d) < 1e-8) {
                const std::uint64_t pattern = 0x3FD1C71C71C71C72ull;
                std::memcpy(&d, &pattern, 8);
            }
            MCONFG.SetD(8 * k, MCONFG.D(120 + 8 * k));
            MCONFG.SetD(120 + 8 * k, MCONFG.D(120 + 8 * k) / d);
            const double t = MCONFG.D(240 + 8 * k) / d;
            const double h = MCONFG.D(120 + 8 * k) * 0.5;
            MCONFG.SetD(240 + 8 * k, HalfOrSmaller(t, h, 4.994e-9));
        } else if (GDESC.I(0) == -1 && d == -1.0) {
            MCONFG.SetD(120 + 8 * k, MCONFG.D(8 * k) * 10);
            const double near = MCONFG.D(8 * k) * 0.5;
            // A value that was half of the old one becomes exactly half of the new one, so its
            // rounding error is not multiplied by ten: 36 with 18.0000001 gives 360 with 180.
            if (std::fabs(MCONFG.D(240 + 8 * k) - near) < 1e-6) MCONFG.SetD(240 + 8 * k, MCONFG.D(120 + 8 * k) * 0.5);
            else MCONFG.SetD(240 + 8 * k, MCONFG.D(240 + 8 * k) * 10);
        }
    }
    // 6.
    if (GDESC.I(0) == -1 && GDESC.I(16) == 2 && GDESC.I(20) != 1) {
        MCONFG.SetI(2968, 0);
        MCONFG.SetI(2972, 0);
    }
    // 7.
    CUTCOM.SetIOrUndef(168, c, 0);
    if (c) CUTCOM.SetI(172, 2);
    else if (CUTCOM.I(44) == 1 && CUTCOM.I(248) != 1) CUTCOM.SetI(172, 2);
    else CUTCOM.SetUndef(172);
    CUTCOM.SetUndef(244);
    CUTCOM.SetUndef64(280);
    CUTCOM.SetUndef64(296);
    // 8. Spindles, only while every place lies inside SPINDL.
    const int spindles = GDESC.I(0) == 1 && GDESC.I(80) == 1 ? 2 : 1;
    for (int s = 0; s < spindles; ++s) {
        const std::int64_t b = 448 * s;
        const bool twoAxis = SPINDL.I(1252 + b) == 2;
        if (!(SPINDL.I(960 + b) <= 1 || twoAxis)) continue;
        const std::int64_t orders = SPINDL.I(1000 + b);
        for (std::int64_t o = 1; o <= orders; ++o) {
            // The number of orders comes from the data, so the loop ends at the first order that
            // does not fit. Testing 1908 and 104 also covers the fields just before them, at 1904
            // and 96.
            if (!SPINDL.Has(1908 + b + 40 * o, 4) || !SPINDL.Has(104 + b + 40 * o, 8) ||
                !SPINDL.Has(2188 + b + 4 * o, 4))
                break;
            if (twoAxis) {
                SPINDL.SetF(1904 + b + 40 * o, static_cast<float>(SPINDL.D(96 + b + 40 * o)));
                SPINDL.SetF(1908 + b + 40 * o, static_cast<float>(SPINDL.D(104 + b + 40 * o)));
            }
            SPINDL.SetI(2188 + b + 4 * o, SPINDL.I(2168 + b));
        }
    }
}

void CPostCommonData::UpgradeTo110(int conversion) {
    const bool c = conversion != 0;
    AREA(MCONFG); AREA(TEXT); AREA(MCHTOL); AREA(COOLNT); AREA(SPINDL); AREA(GDISP); AREA(BREAK);
    AREA(CUTCOM); AREA(GDESC); AREA(HEAD);
    // Bytes from old offset 2720 on land 64 higher. Old 4368 to 4399 and the word at 5932 are not
    // carried over; their new places, 4432 to 4463 and 5996, get 0 or the undefined word. Later
    // steps must use the shifted offsets: the axis words at 2940 + 4 * j are now at 3004 + 4 * j.
    const std::vector<std::uint8_t> old = MCONFG.Save(0, 5984);
    if (!old.empty()) {
        MCONFG.UndefRange(2592, 2783);
        MCONFG.Restore(2784, old, 2720, 64);
        MCONFG.Restore(2848, old, 2784, 80);
        MCONFG.Restore(2928, old, 2864, 80);
        MCONFG.Restore(3008, old, 2944, 1200);
        MCONFG.Restore(4208, old, 4144, 160);
        MCONFG.Restore(4368, old, 4304, 64);
        if (c) MCONFG.FillRange(4432, 4463, 0);
        else MCONFG.UndefRange(4432, 4463);
        MCONFG.Restore(4464, old, 4400, 1184);
        MCONFG.Restore(5648, old, 5584, 160);
        MCONFG.Restore(5808, old, 5744, 80);
        MCONFG.Restore(5888, old, 5824, 108);
        MCONFG.SetIOrUndef(5996, c, 0);
        MCONFG.Restore(6000, old, 5936, 8);
        MCONFG.Restore(6008, old, 5944, 40);
    }
    const std::vector<std::uint8_t> text = TEXT.Save(0, 12000);
    if (!text.empty()) {
        TEXT.Restore(11468, text, 11580, 16);
        TEXT.Fill(11484, 256, ' ');
        TEXT.Restore(11740, text, 11708, 80);
        TEXT.Restore(11820, text, 11788, 80);
        // Direct access through Bytes() stays in bounds here because the Save above has shown that
        // TEXT holds at least 12000 bytes.
        for (std::int64_t at : {11452, 11468})
            for (std::int64_t i = 0; i < 16; ++i) {
                std::uint8_t& ch = TEXT.Bytes()[at + i];
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<std::uint8_t>(ch - 'A' + 'a');
            }
    }
    MCHTOL.UndefRange(4000, 7999);
    COOLNT.SetIOrUndef(72, c, 0);
    SPINDL.SetIOrUndef(424, c, 0);
    SPINDL.SetIOrUndef(864, c, 0);
    SPINDL.SetIOrUndef(428, c, 2);
    SPINDL.SetIOrUndef(868, c, 2);
    SPINDL.SetI(436, 3);
    SPINDL.SetI(876, 3);
    for (std::int64_t off = 92; off <= 108; off += 4) GDISP.SetIOrUndef(off, c, -1);
    BREAK.SetIOrUndef(12, c, 0);
    CUTCOM.SetIOrUndef(76, c, 1);
    CUTCOM.SetIOrUndef(92, c, 0);
    CUTCOM.SetDOrUndef(184, c, 1.0);
    if (c && GDESC.I(0) == 1 && GDESC.I(20) == 3) HEAD.SetI(48, 0);
}

void CPostCommonData::UpgradeTo111(int conversion) {
    AREA(CSPLIN);
    // Sixteen blocks of 15 words, packed from byte 80, are spread out to one every 20 words: block
    // 0 goes from 80 to 156, block 1 from 140 to 236. Targets overlap the sources of later blocks,
    // hence the copy.
    const std::vector<std::uint8_t> old = CSPLIN.Save(80, 960);
    if (old.empty()) return;
    if (conversion) CSPLIN.FillRange(80, 1599, 0);
    else CSPLIN.UndefRange(80, 1599);
    for (int j = 0; j < 16; ++j) CSPLIN.Restore(156 + 80 * j, old, 60 * j, 60);
}

void CPostCommonData::UpgradeTo120(int conversion) {
    const bool c = conversion != 0;
    AREA(AMCYC); AREA(AGCYC); AREA(CCIR); AREA(GDESC); AREA(OVRSHT); AREA(MCHTOL); AREA(PPRINT);
    AREA(SPINDL); AREA(CUTCOM); AREA(MCONFG); AREA(MPUN);
    if (c) AMCYC.SetF(120, AGCYC.F(20));
    else AMCYC.SetUndef(120);
    AGCYC.SetI(364, 0);
    for (std::int64_t off : {184, 188, 192, 196}) CCIR.SetI(off, 0);
    if (GDESC.I(0) == 1 && GDESC.I(80) == 1) GDESC.SetI(116, GDESC.I(112));
    // This block has to reach OVRSHT before its range in MCHTOL is cleared, and likewise the word
    // at 84 is read before it is reset. The raw memcpy spans two areas, so both are tested first.
    if (OVRSHT.Has(36, 3280) && MCHTOL.Has(196, 3280))
        std::memcpy(OVRSHT.Bytes() + 36, MCHTOL.Bytes() + 196, 3280);
    OVRSHT.SetI(0, MCHTOL.I(84));
    if (c) MCHTOL.FillRange(196, 3475, 0);
    else MCHTOL.UndefRange(196, 3475);
    MCHTOL.SetIOrUndef(84, c, 0);
    PPRINT.SetIOrUndef(0, c, 0);
    // The block per spindle grows from 440 to 448 bytes, so the second one moves up by 8. Only
    // after that may 440 and 444 be undefined, since they held its first two words; 888 and 892
    // are the matching new words of the second block.
    SPINDL.Move(448, 440, 440);
    for (std::int64_t off : {440, 444, 888, 892}) SPINDL.SetUndef(off);
    if (GDESC.I(0) == 0) SPINDL.SetI(436, 0);
    SPINDL.SetI(440, SPINDL.I(68));
    SPINDL.SetI(888, SPINDL.I(516));
    if (c) {
        if (SPINDL.I(336) == 1) SPINDL.SetI(380, GDESC.I(112));
        if (SPINDL.I(784) == 1) SPINDL.SetI(828, GDESC.I(112));
    } else {
        SPINDL.SetUndef(380);
        SPINDL.SetUndef(828);
    }
    CUTCOM.SetI(180, 3);
    CUTCOM.SetI(192, 0);
    CUTCOM.SetI(196, 0);
    // The word tables are 64 bytes higher than in the 106 step, but the doubles have not moved.
    // Axis 7 tests 3032 and 3212, then stores half of the double at 168 into 288.
    for (int j : kAxes)
        if (MCONFG.I(3004 + 4 * j) > 0 && MCONFG.I(3184 + 4 * j) == 0)
            MCONFG.SetD(232 + 8 * j, MCONFG.D(112 + 8 * j) * 0.5);
    MPUN.SetI(104, 0);
}

void CPostCommonData::UpgradeTo130(int conversion) {
    const bool c = conversion != 0;
    AREA(AGCYC); AREA(ATCYC); AREA(CCIR); AREA(COUPLE); AREA(CSPLIN);
    if (c || (AGCYC.I(0) == 1 && AGCYC.I(68) == 3)) {
        AGCYC.SetI(368, 0);
        if (c) ATCYC.SetI(0, -1);
    } else {
        AGCYC.SetUndef(368);
    }
    // Saves the value before it is cut to 1: a 5 leaves 5 at 200 and 1 at 0, while 0 and negative
    // values stay as they are.
    CCIR.SetI(200, CCIR.I(0));
    if (CCIR.I(0) > 0) CCIR.SetI(0, 1);
    CCIR.SetI(204, 0);
    if (c) CCIR.FillRange(208, 231, 0);
    else CCIR.UndefRange(208, 231);
    if (c) {
        COUPLE.SetI(104, -1);
        CSPLIN.SetI(96, 0);
    }
}

void CPostCommonData::ReplicateAreas() {
    for (AreaRecord& a : Areas()) {
        if (a.flags < 0 || a.bytes < 1 || !a.address) continue;
        const std::u16string_view name = a.name.View();
        if (name == u"MCONFG" || name == u"TEXT" || name == u"USER") continue;
        if (name == u"UDQ") {
            if (a.bytes >= 800) std::memcpy(a.address + 400, a.address, 400);
            continue;
        }
        // The first third is repeated over the other two: with 900 bytes, bytes 0 to 299 are
        // copied to 300 and 600. One or two bytes left over by the division keep their content.
        const std::size_t third = static_cast<std::size_t>(a.bytes / 3);
        if (third == 0) continue;
        std::memcpy(a.address + third, a.address, third);
        std::memcpy(a.address + 2 * third, a.address, third);
    }
}

void CPostCommonData::UpgradeTo140(int conversion) {
    const bool c = conversion != 0;
    AREA(DELAY); AREA(MHOM); AREA(LCOORD); AREA(GMODE); AREA(LOADTL); AREA(SPINDL); AREA(CSPLIN);
    // Two groups of DELAY words, 20 bytes apart, get the same treatment. The word at 208 survives
    // only when the one at 100 is 1 or 2 and the one at 108 is 0.
    for (std::int64_t shift : {0, 20}) {
        const std::int32_t a = DELAY.I(100 + shift);
        if ((a != 1 && a != 2) || DELAY.I(108 + shift) != 0) DELAY.SetUndef(208 + shift);
        if ((a == 1 || a == 2) && DELAY.I(116 + shift) == -1) DELAY.SetUndef(212 + shift);
        if (a == -1 && DELAY.I(116 + shift) == -1) DELAY.SetUndef(212 + shift);
    }
    MHOM.SetIOrUndef(152, c, 1);
    // The order of the list sets the target: 208 stands fifth and goes to LCOORD 256, before 188
    // at 260.
    const std::array<std::int64_t, 7> from{172, 176, 180, 184, 208, 188, 196};
    for (std::size_t i = 0; i < from.size(); ++i) LCOORD.SetI(240 + 4 * static_cast<std::int64_t>(i), GMODE.I(from[i]));
    for (std::int64_t off : from) GMODE.SetUndef(off);
    if (c)
        for (std::int64_t off : {268, 292, 356, 404}) LCOORD.SetI(off, 0);
    if (LOADTL.I(508) == -1) LOADTL.SetF(1012, -1.0f);
    for (std::int64_t off : {944, 948, 952, 1392, 1396, 1400}) SPINDL.SetIOrUndef(off, c, -1);
    SPINDL.SetIOrUndef(1256, c, 0);
    SPINDL.SetIOrUndef(1704, c, 0);
    SPINDL.SetIOrUndef(1428, c, -1);
    CSPLIN.SetI(1700, CSPLIN.I(1772) == 1 ? 0 : 3);
    CSPLIN.SetIOrUndef(3116, c, 0);
}

// The step changes no data; Upgrade still swaps foreign data before the call and moves the release
// number on after it.
void CPostCommonData::UpgradeTo150(int /*conversion*/) {}

void CPostCommonData::UpgradeToSubRevision249(int /*conversion*/) {
    AREA(MCONFG); AREA(MHOM);
    const std::vector<std::uint8_t> old = MCONFG.Save(0, 6048);
    if (!old.empty()) {
        // Bytes 2400 to 3007 move up by 600 and bytes 3008 to 6047 by 800. The axis words are
        // therefore at 3808 when the loop at the end of this step tests them.
        MCONFG.Restore(3000, old, 2400, 608);
        MCONFG.Restore(3808, old, 3008, 3040);
        for (int m = 0; m < 4; ++m)
            for (int i = 0; i < 15; ++i) MCONFG.SetUndef64(2400 + 120 * m + 8 * i);
        MCONFG.UndefRange(3608, 3807);
    }
    MHOM.SetI(156, 1);
    for (int i = 0; i < 15; ++i)
        if (MCONFG.I(3808 + 4 * i) != 0)
            for (std::int64_t base : {4648, 4708, 4768}) MCONFG.SetI(base + 4 * i, 0);
}

void CPostCommonData::UpgradeToSubRevision301(int conversion) {
    const bool c = conversion != 0;
    AREA(REGIS); AREA(MCONFG);
    REGIS.Fill(12160, 6000, 0);
    MCONFG.SetIOrUndef(6700, c, 0);
    MCONFG.SetIOrUndef(6704, c, 0);
    MCONFG.SetIOrUndef(3728, c, 0);
    for (std::int64_t off = 6320; off <= 6348; off += 4) MCONFG.SetIOrUndef(off, c, 1);
}

void CPostCommonData::UpgradeToSubRevision345(int conversion) {
    const bool c = conversion != 0;
    AREA(LCOORD); AREA(GDESC); AREA(MPUN); AREA(FEDRAT); AREA(MODE);
    auto setV = [c](Area& a, std::int64_t off) { a.SetIOrUndef(off, c, 0); };
    // The order of these tests matters, because each reads a word that the line before may have
    // changed. With conversion and GDESC 208 at 1, LCOORD 296 becomes 0, hence 308 becomes 0 too,
    // and 316 is left alone.
    if (LCOORD.I(292) != 0) {
        if (GDESC.I(208) <= 1) setV(LCOORD, 296);
        if (LCOORD.I(296) == 0) setV(LCOORD, 308);
        if (LCOORD.I(308) == 1) setV(LCOORD, 316);
    }
    setV(LCOORD, 440);
    // The negated comparison catches a NaN as well as a negative number; "< 0.0" would let the NaN
    // stay.
    if (MPUN.I(140) != 0 && !(MPUN.D(48) >= 0.0)) MPUN.SetDOrUndef(48, c, 0.0);
    MPUN.SetIOrUndef(244, c, 3);
    FEDRAT.SetDOrUndef(88, c, 0.0);
    if (MODE.I(80) == 0) {
        MODE.SetI(84, -1);
        MODE.SetI(96, -1);
    }
    // 116 must take the old value of 112 before 112 is replaced; in the other order both would end
    // up with the value of 104.
    MODE.SetI(116, MODE.I(112));
    MODE.SetI(112, MODE.I(104));
}

void CPostCommonData::UpgradeToSubRevision413(int /*conversion*/) {
    // No area changes in this step; the two tables are emptied, not converted.
    CodeTable().Clear();
    RegisterTable().Clear();
}

void CPostCommonData::UpgradeToSubRevision420(int conversion) {
    AREA(MCONFG); AREA(CUTCOM);
    const bool c = conversion != 0;
    const std::vector<std::uint8_t> old = MCONFG.Save(0, 6848);
    if (!old.empty()) {
        // Bytes 3808 to 6847 move up by 160, which leaves a gap of 40 words that is then
        // undefined. Offsets below 3808, such as 3728 to 3784 further down, stay valid.
        MCONFG.Restore(3968, old, 3808, 3040);
        MCONFG.UndefRange(3808, 3967);
    }
    if (c) {
        if (MCONFG.I(3728) == 1) {
            const std::int32_t x = MCONFG.I(3740), y = MCONFG.I(3744);
            // Sets 3764 when at least one of the two words is 0: x = 1 with y = 0 gives 1, x = 0
            // with y = 1 gives 2, and both 0 gives 0. When neither is 0, 3764 keeps its value.
            if (x == 0 || y == 0) MCONFG.SetI(3764, x == 1 ? 1 : (y == 1 ? 2 : 0));
        }
        MCONFG.SetI(3776, -1);
        MCONFG.SetI(3780, 0);
        MCONFG.SetI(3784, 0);
        // 3816 and 3928 lie in the gap opened above, so they have to be set after it is undefined.
        // Without conversion they stay undefined.
        MCONFG.SetI(3816, 0);
        MCONFG.SetI(3928, -1);
    }
    CUTCOM.SetIOrUndef(200, c, -1);
    CUTCOM.SetIOrUndef(212, c, 0);
    CUTCOM.SetI(208, 0);
}
