/*
 * Reads and writes plain and revised posts section by section, and decides which areas apply to a
 * post's machine. One shared base does the work for both kinds, and its revised flag adds the
 * custom tables and the reduced form. A load checks the sections, the macro count and the
 * signature first, then either upgrades the data or only swaps its byte order. The machine rules
 * read GDESC words in the machine's order, so they hold only after that step. A factory for the
 * entry kinds and a silent lookup of a post's tape extension build on this.
 */
#include "PostData.h"

#include "BinaryRecords.h"
#include "EntrySections.h"
#include "EntryWriting.h"
#include "InstallNames.h"
#include "Messages.h"
#include "ModelData.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using entry_writing::NativeI32;
using entry_writing::ReleaseNumber;
using entry_writing::Show;




// Empty text and text that is not a number both give 0, which ReadEntry treats like the newest
// layout for release 160.
std::int32_t SubRevisionNumber(const CWideString& text) {
    if (text.IsEmpty()) return 0;
    std::int32_t n = 0;
    if (TextToNumber(n, text) != 0) return 0;
    return n;
}

constexpr std::int32_t kMsgEntryMismatch = 204000580;
constexpr std::int32_t kMsgEntryDamaged = 204000590;
constexpr std::int32_t kMsgBadSignature = 204001420;

// The areas a revised post never uses.
constexpr std::int32_t kRevisedUnused[] = {305, 323, 325, 337, 339, 347, 365};
// The areas a reduced revised post stores.
constexpr const char16_t* kReducedAreas[] = {u"GDESC", u"GINTEG", u"TEDIT", u"TEXT", u"USER"};

}  // namespace

// PostImageStorage is the first base, so imageBlock exists when the common data is built on it.
// source is null for a new post.
PostEntry::PostEntry(bool revised, const PostEntry* source)
    : CPostCommonData(imageBlock.get(), source), m_revised(revised) {}

std::int32_t PostEntry::GdescWord(std::int32_t offset) const {
    const std::uint8_t* g = AreaBytes(322);
    return g ? NativeI32(g + offset) : 0;
}

int PostEntry::ReadEntry(std::int32_t firstBlock, const char* name, const char* release, const char* version,
                         const std::uint8_t* storedSignature, int upgrade, int conversion, CPostDatabase& db) {
    SectionReader reader(db, firstBlock);
    const int header = reader.ReadEntryHeader(name, release, version);
    if (header <= 0) {
        Show(db, header == 0 ? kMsgEntryDamaged : kMsgEntryMismatch);
        return 0;
    }
    // m_thirdWord comes from the directory: LoadEntry fills it in before it calls ReadEntry.
    SetDedicatedAreaFlags(m_thirdWord);
    m_status = 0;
    if (!m_revised) {
        RecordListAt(0).clear();
        RecordListAt(1).clear();
    }
    AreaSignature signature(db);
    SectionHeader s;
    int got;
    while ((got = reader.Next(s)) == 1) {
        int ok;
        // The two custom tables are known to revised posts alone. In a plain post their names fall
        // through to ReadAreaSection and would count in the signature.
        if (s.Is("MACRO")) ok = ReadMacroSection(reader, *this);
        else if (s.Is("DIALOG")) ok = ReadDialogSection(reader, *this);
        else if (s.Is("COMMENTS")) ok = ReadCommentsSection(reader, *this);
        else if (s.Is("CODETBL")) ok = ReadTableSection(reader, CodeTable());
        else if (s.Is("REGISTBL")) ok = ReadTableSection(reader, RegisterTable());
        else if (m_revised && s.Is("CODECSTM")) ok = ReadTableSection(reader, CustomCodeTable());
        else if (m_revised && s.Is("REGCSTM")) ok = ReadTableSection(reader, CustomRegisterTable());
        else ok = ReadAreaSection(reader, s, *this, signature);
        if (!ok) {
            got = -1;
            break;
        }
    }
    const auto computed = signature.Finish();
    reader.Finish();
    if (got != 0) {
        Show(db, kMsgEntryDamaged);
        return 0;
    }
    // The macro entry count indexes USER: a count it cannot hold makes the
    // entry unreadable (still in the file's order here).
    const std::int32_t entries = base::load_i32(AreaBytes(kAreaUser), 0, reader.Order());
    if (entries < 0 || entries > kUserEntries) {
        Show(db, kMsgEntryDamaged);
        return 0;
    }
    std::int32_t sub = SubRevisionNumber(m_subRevision);
    const std::int32_t releaseNumber = ReleaseNumber(release);
    // Entries of releases before 140 are loaded without comparing the signature.
    if (releaseNumber >= 140 && !SameSignature(computed.data(), storedSignature)) {
        Show(db, kMsgBadSignature, &m_fullName);
        return 0;
    }
    // This path returns before the byte order swap below, so Upgrade receives the data in the
    // order it was stored in. Release 160 with sub-revision 420 still comes here; just 160 with
    // 602 does not.
    if (upgrade && (std::memcmp(release, "160", 3) != 0 || sub != 602)) {
        const std::int32_t target = ReleaseNumber(db.FromPlatformRelease("160").c_str());
        const int result = Upgrade(conversion, releaseNumber, target, sub);
        // sub was passed to Upgrade by reference, so the check sees the sub-revision the upgrade
        // left behind.
        CheckRegisTextOrder(conversion, releaseNumber, target, sub);
        if (result) {
            std::string text = std::to_string(sub);
            // The sub-revision field has four characters: 420 is stored as "0420" and 602 as
            // "0602".
            if (text.size() < 4) text.insert(0, "0");
            m_subRevision = CWideString(text.c_str());
        } else {
            Show(db, kMsgCannotUpgrade, &m_fullName);
        }
        return result;
    }
    if (db.ForeignOrder()) {
        // Data loaded as it is stored keeps its layout: convert it with the
        // rules of that layout.
        if (releaseNumber >= 160 && (sub >= 420 || sub == 0)) SwapByteOrder();
        else if (releaseNumber >= 160 || (releaseNumber == 150 && sub >= 249)) SwapByteOrderRev345();
        else SwapByteOrderOld();
        m_byteOrder = db.GetMachineByteOrder();
    }
    return 1;
}

int PostEntry::WriteEntry(std::uint8_t* signatureOut, const char* name, const char* release, const char* version,
                          const char* date, const char* time, std::int32_t& firstBlock, std::int32_t& lastBlock,
                          std::int32_t machineNumber, std::int32_t /*secondWord*/, CPostDatabase& db) {
    SectionWriter w(db);
    if (!w.Begin(name, release, version, date, time)) return 0;
    firstBlock = w.FirstBlock();
    entry_writing::TakeEntryName(*this, name, date, time);
    // A post of this program is in the layout of sub-revision 420; without a
    // sub-revision it could not be loaded with the upgrade again.
    if (m_subRevision.IsEmpty() && std::memcmp(release, "160", 3) == 0) m_subRevision = "0420";
    if (!w.WriteComments(GetCommentsBytes()) || !w.BeginCompression()) return 0;

    // MACRO: the code of every USER entry, in entry order; the position words
    // follow the section's layout while the entry is written (macro puts them
    // back when it goes).
    std::uint8_t* user = AreaBytes(kAreaUser);
    if (!user) return 0;
    // Before release 106 a USER entry has five words (20 bytes), later six (24 bytes). The 64-bit
    // stride keeps the product in the check below from overflowing for a large count.
    const std::int64_t stride = (ReleaseNumber(release) < 106 ? 5 : 6) * 4;
    const std::int32_t entries = NativeI32(user);
    if (entries < 0 || 4 + entries * stride > kUserBytes) return 0;
    entry_writing::MacroSectionWriter macro(user, entries, stride);
    if (!macro.Write(w, *this)) return 0;

    if (!entry_writing::WriteDialogSection(w, *this)) return 0;

    // Read before the swap, because GdescWord takes the word in the machine's order.
    const bool reduced = m_revised && GdescWord(gdesc::kReducedPost) == 1;
    // The areas are in the file's order only while they are written.
    if (w.Foreign()) SwapByteOrder();
    // Destroyed before macro, so after a failed write the areas are in the machine's order again
    // when macro puts its position words back.
    ScopeGuard back([&] {
        if (w.Foreign()) SwapByteOrder();
    });
    // The tables are stored for release 160 and machine number 0 only. TablePayload already
    // encodes them in the file's order, so SwapByteOrder has no part in them.
    if (std::memcmp(release, "160", 3) == 0 && machineNumber == 0) {
        std::vector<std::pair<const char*, const SectionTable*>> tables{{"CODETBL", &CodeTable()},
                                                                         {"REGISTBL", &RegisterTable()}};
        if (m_revised) {
            tables.emplace_back("CODECSTM", &CustomCodeTable());
            tables.emplace_back("REGCSTM", &CustomRegisterTable());
        }
        const std::uint8_t zeros[4] = {};
        for (const auto& [n, t] : tables) {
            if (!t->Present()) continue;
            const auto p = TablePayload(*t, w.Order());
            // The length is given in whole words: a payload of 10 bytes is announced as 3 words
            // and followed by 2 zero bytes.
            if (!w.WriteSection(n, static_cast<std::int64_t>((p.size() + 3) / 4), p.data(),
                                static_cast<std::int64_t>(p.size())))
                return 0;
            if (p.size() % 4 != 0 && !w.WriteBytes(zeros, 4 - static_cast<std::int64_t>(p.size() % 4))) return 0;
        }
    }
    AreaSignature signature(db);
    for (const AreaRecord& a : Areas()) {
        bool store;
        // A reduced post picks its areas by name and ignores their flags. Otherwise a negative
        // flag keeps an area out, and a plain post also leaves out GINTEG.
        if (reduced)
            store = std::find(std::begin(kReducedAreas), std::end(kReducedAreas), a.name.View()) !=
                    std::end(kReducedAreas);
        else
            store = a.flags >= 0 && a.bytes > 0 && (m_revised || a.name.View() != u"GINTEG");
        if (!store || !a.address || a.bytes <= 0) continue;
        if (!w.WriteSectionHeader(WideToNarrow(a.name.View()).c_str(), a.bytes / 4)) return 0;
        signature.AddArea(a.address, a.bytes);
        if (!w.WriteBytes(a.address, a.bytes)) return 0;
    }
    const auto sig = signature.Finish();
    std::memcpy(signatureOut, sig.data(), 17);
    // The guard is dismissed because the next line swaps back itself; with both, the areas would
    // end up in the file's order.
    back.Dismiss();
    if (w.Foreign()) SwapByteOrder();
    return w.WriteEndMarker() && w.Finish(lastBlock);
}

// The decimal digits of an area's flags each belong to one machine kind, and digit 0 means not
// used. With flags 1210, kind 1 reads the tens digit 1 and uses the area, while kind 0 reads the
// hundreds digit 2 and does not.
int PostEntry::IsAreaUsed(std::int32_t n) {
    const std::int64_t f = GetAreaFlags(n);
    if (f <= 0) return 0;
    const std::int32_t k = GdescWord(gdesc::kMachineKind);
    const std::int32_t a = GdescWord(gdesc::kWordA);
    const std::int32_t b = GdescWord(gdesc::kWordB);
    const std::int32_t c = GdescWord(gdesc::kWordC);
    const std::int32_t d = GdescWord(gdesc::kWordD);
    std::int64_t divisor;
    // Kinds from 2 up read the last digit, or the ten-thousands digit when word C is 1.
    if (k >= 2) divisor = c == 1 ? 10000 : 1;
    else if (k == 1) divisor = 10;
    else if (k == 0) divisor = 100;
    else if (k == -1) divisor = 1000;
    else divisor = 100000;
    const bool bFits = b == 1 || b == 3 || b == 4;
    std::int64_t level = 1, x = 0, r = 0;
    // Level 4 means both conditions hold, 2 the one on D alone, 3 the one on A and B alone, 1
    // neither. Below, level 2 refuses digit 3, level 3 refuses digit 2, level 1 accepts only digit
    // 1, and level 4 takes any digit but 0.
    if (k == 1) {
        if (d == 1 && a == 2 && bFits) level = 4;
        else if (d == 1) level = 2;
        else if (a == 2 && bFits) level = 3;
        else level = 1;
    } else if (k >= 2) {
        level = k;
        if (divisor == 10000) {
            // Word A of 2 or 3 becomes 7 or 8, so it can be compared directly with the digits 7
            // and 8. Each value shuts out the other's digit.
            x = std::int64_t{a} + 5;
            r = f % 10;
        }
    } else if (k == 0) {
        x = (a == 2 || a == 3) ? a + 5 : 0;
    }
    const std::int64_t g = (f / divisor) % 10;
    if (g == 0) return 0;
    if (k == 1) {
        if (level == 2) return g != 3;
        if (level == 3) return g != 2;
        if (level == 1) return g <= 1;
        return 1;
    }
    if (k == 0) {
        // With A = 2 the digits 1, 7 and 9 pass, with A = 3 the digits 1, 8 and 9, and otherwise
        // digit 1 alone.
        if (x == 7) return g != 8 && (g >= 7 || g <= 1);
        if (x == 8) return g != 7 && (g >= 7 || g <= 1);
        return g <= 1;
    }
    if (divisor == 10000) {
        if ((x == 7 && g == 8) || (x == 8 && g == 7)) return 0;
        // The ten-thousands digit has only ruled areas out so far; the last digit must also not
        // exceed the kind.
        return r <= level;
    }
    return g <= level;
}

// Start with 0 and pass each result back in to walk the used areas; 0 ends the walk. IsAreaUsed is
// virtual, so a revised post also skips its own unused areas.
std::int32_t PostEntry::NextUsedArea(std::int32_t n) {
    for (std::int32_t m = std::max(n, 0) + 1; m <= MajorWordAreas(); ++m)
        if (IsAreaUsed(m)) return m;
    return 0;
}

// n is a 1-based place in the area list, while the unused list holds area numbers such as 305,
// hence the lookup first.
int CRevPostData::IsAreaUsed(std::int32_t n) {
    if (n >= 1 && n <= AreaCount()) {
        const std::int32_t number = Areas()[static_cast<std::size_t>(n - 1)].number;
        if (std::find(std::begin(kRevisedUnused), std::end(kRevisedUnused), number) != std::end(kRevisedUnused))
            return 0;
    }
    return PostEntry::IsAreaUsed(n);
}

int CRevPostData::IsUndefined() const {
    if (GdescWord(gdesc::kReducedPost) != 0) {
        const std::uint8_t* text = AreaBytes(kAreaText);
        return text && text[11900] == ' ' ? 1 : 0;
    }
    return static_cast<std::uint32_t>(GdescWord(gdesc::kMachineKind)) == kUndefinedWord ? 1 : 0;
}

// An unknown kind gives null, which the caller must check.
std::unique_ptr<CData> MakeStandardEntry(std::int32_t kind) {
    switch (kind) {
    case kEntryPost: return std::make_unique<CPostData>();
    case kEntryModel: return std::make_unique<CModelData>();
    case kEntryRevPost: return std::make_unique<CRevPostData>();
    default: return nullptr;
    }
}

CWideString PostTapeExtension(const CData& entry) {
    if (!entry.GetImage() || entry.GetImageSize() < kTapeExtensionOffset + kTapeExtensionLength) return {};
    CWideString out;
    FixedFieldToWide(out, reinterpret_cast<const char*>(entry.GetImage()) + kTapeExtensionOffset,
                     kTapeExtensionLength);
    return out;
}

CWideString LoadPostTapeExtension(const CWideString& databaseFile, const CWideString& postName) {
    if (postName.IsEmpty() || databaseFile.IsEmpty()) return {};
    CPostDatabase db(GetPlatformNumber(), GetInstallName(kNameLockMode, kLetterLaunchPanel));
    // Switched off before the first access to the file, so that a missing database or post stays
    // silent.
    db.SetMessageSwitch(0);
    if (db.SetFileAndReadDirectory(databaseFile, 0) != 0) return {};
    VersionInfo info;
    if (!db.FindEntry(postName, &info)) return {};
    // The object of the entry's own kind: a revised post read into a plain
    // post object would count its custom tables as areas and fail its
    // signature.
    std::unique_ptr<CData> entry;
    // A model has to be ruled out by its kind: its 48112-byte image is long enough for
    // PostTapeExtension, which would return bytes that are no tape extension.
    if (!db.LoadEntry(entry, info.fullName, 1, 0) || EntryKindOf(entry.get()) == kEntryModel) return {};
    return PostTapeExtension(*entry);
}
