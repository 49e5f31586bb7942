/*
 * Loads, converts and stores a model entry, whose areas all lie in one image block owned by the
 * object. Reading walks the stored sections in turn, hands most of them to the shared section
 * readers and keeps the geometry blob itself; the USER count and the signature are checked while
 * the areas are still in the file's byte order. Only then does an upgrade or a plain swap bring
 * the areas to the machine's order. Writing goes the other way, with the areas in the target
 * file's order just while they are signed and written.
 */
#include "ModelData.h"

#include "AreaRegistry.h"
#include "AreaSwap.h"
#include "BinaryRecords.h"
#include "EntrySections.h"
#include "EntryWriting.h"
#include "Messages.h"
#include "PostData.h"
#include "PostDatabase.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

using entry_writing::NativeI32;
using entry_writing::ReleaseNumber;
using entry_writing::SetNativeI32;
using entry_writing::Show;




// A USER entry is 24 bytes behind the leading count word, so entry i starts at 4 + 24 * i (entry 2
// at byte 52). ConvertModelMacros reads the kind at +0, the 1-based code position at +4 and the
// code length at +8.
constexpr std::int32_t kEntryWords = 6;
constexpr std::int32_t kEntryBytes = kEntryWords * 4;

}  // namespace

// CData can be given modelImage here because ModelImageStorage is the first base and so is built
// before it. The areas must be registered before the loop that resets them.
CModelData::CModelData() : CData(modelImage.get(), kModelImageSize) {
    m_postName = "MODEL";
    m_postNumber = 1;
    m_fullName = "MODEL01.160;1";
    m_machineNumber = -1;
    m_secondWord = 0;
    m_thirdWord = 0;
    RegisterModelAreas();
    for (const AreaRecord& a : Areas()) ResetArea(&a);
    ClearMacroEntries();
}

// The copy works on an image of its own, never on the source's. It does not reset the areas as the
// default constructor does, because the image is filled from the source.
CModelData::CModelData(const CModelData& source) : CData(modelImage.get(), kModelImageSize) {
    m_byteOrder = source.m_byteOrder;
    m_postName = source.m_postName;
    m_postNumber = source.m_postNumber;
    m_fullName = source.m_fullName;
    m_machineDescriptor = source.m_machineDescriptor;
    m_description = source.m_description;
    m_dateTime = source.m_dateTime;
    m_machineNumber = source.m_machineNumber;
    m_secondWord = source.m_secondWord;
    m_thirdWord = source.m_thirdWord;
    std::memcpy(modelImage.get(), source.modelImage.get(), kModelImageSize);
    CopyBuffersFrom(source);
    m_geometry = source.m_geometry;
    m_geometryKind = source.m_geometryKind;
    RegisterModelAreas();
}

void CModelData::RegisterModelAreas() {
    RegisterArea("MDLDESC", 901, kModelDescBytes, kModelDescPlace, 10112);
    RegisterArea("USER", kAreaUser, kUserBytes, kUserPlace, 111112);
    RegisterArea("TEXT", kAreaText, kTextBytes, kTextPlace, 111112);
}

// WriteEntry calls this in pairs, to the file's order and back, so two calls must cancel out.
// Callers set m_byteOrder themselves.
void CModelData::SwapByteOrder() { SwapModelAreas(*this); }

int CModelData::ReadComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& db) {
    return ReadEntryComments(text, firstBlock, db);
}

// Returns 0 after showing a message, otherwise 1 or the result of Upgrade. A failure can leave the
// object partly filled.
int CModelData::ReadEntry(std::int32_t firstBlock, const char* name, const char* release, const char* version,
                          const std::uint8_t* storedSignature, int upgrade, int conversion, CPostDatabase& db) {
    SectionReader reader(db, firstBlock);
    const int header = reader.ReadEntryHeader(name, release, version);
    if (header <= 0) {
        Show(db, header == 0 ? 204000590 : 204000580);
        return 0;
    }
    AreaSignature signature(db);
    SectionHeader s;
    int got;
    // Next gives 1 for another section and 0 at the regular end. A section that fails turns got
    // into -1, so one test after the loop covers both kinds of failure.
    while ((got = reader.Next(s)) == 1) {
        int ok;
        if (s.Is("MACRO")) ok = ReadMacroSection(reader, *this);
        else if (s.Is("DIALOG")) ok = ReadDialogSection(reader, *this);
        else if (s.Is("COMMENTS")) ok = ReadCommentsSection(reader, *this);
        else if (std::memcmp(s.raw.data(), "GEOM", 4) == 0) {
            // The section name is compared as eight blank-padded characters. An unknown ending
            // still loads the blob, with kind kGeometryNone.
            if (std::memcmp(s.raw.data() + 4, "XML ", 4) == 0) m_geometryKind = kGeometryXml;
            else if (std::memcmp(s.raw.data() + 4, "BIN ", 4) == 0) m_geometryKind = kGeometryBin;
            else m_geometryKind = kGeometryNone;
            m_geometry.clear();
            m_geometry.shrink_to_fit();
            const std::int64_t bytes = reader.PayloadLeft();
            ok = 1;
            if (bytes >= 1) {
                try {
                    m_geometry.resize(static_cast<std::size_t>(bytes));
                    ok = reader.Read(m_geometry.data(), bytes);
                } catch (const std::bad_alloc&) {
                    // When memory runs out the blob is given up but the entry is not: Skip moves
                    // past the payload so that the next section can be read. m_geometryKind keeps
                    // the kind although m_geometry is empty.
                    m_geometry.clear();
                    ok = reader.Skip(bytes);
                }
            }
        } else {
            // Any other name is taken as an area. The signature is passed on here alone, so
            // macros, dialogs, comments and geometry do not count in it.
            ok = ReadAreaSection(reader, s, *this, signature);
        }
        if (!ok) {
            got = -1;
            break;
        }
    }
    const auto computed = signature.Finish();
    reader.Finish();
    if (got != 0) {
        Show(db, 204000590);
        return 0;
    }
    // Nothing has been swapped yet, so the count is read in the file's order.
    const std::int32_t entries = base::load_i32(User(), 0, reader.Order());
    if (entries < 0 || entries > kUserEntries) {
        Show(db, 204000590);
        return 0;
    }
    const std::int32_t releaseNumber = ReleaseNumber(release);
    std::int32_t sub = 0;
    if (!m_subRevision.IsEmpty() && TextToNumber(sub, m_subRevision) != 0) sub = 0;
    if (releaseNumber >= 140 && !SameSignature(computed.data(), storedSignature)) {
        Show(db, 204001420, &m_fullName);
        return 0;
    }
    // Release 160 with sub-revision 602 skips the upgrade even when one is asked for.
    if (upgrade && (std::memcmp(release, "160", 3) != 0 || sub != 602))
        return Upgrade(conversion, releaseNumber, ReleaseNumber(db.FromPlatformRelease("160").c_str()), sub);
    if (db.ForeignOrder()) {
        SwapByteOrder();
        m_byteOrder = db.GetMachineByteOrder();
    }
    return 1;
}

int CModelData::Upgrade(int conversion, std::int32_t dataRelease, std::int32_t targetRelease,
                        std::int32_t& subRevision) {
    // GetSubRevision is 0 for a model, so data already of the target release goes to the base
    // class unless its sub-revision is negative.
    if (dataRelease == targetRelease && subRevision >= GetSubRevision())
        return CData::Upgrade(conversion, dataRelease, targetRelease, subRevision);
    const char machine = MachineByteOrderLetter();
    // Kept before the swap: the areas change order but the macro code does not, and
    // ConvertModelMacros must know the order the code is in.
    const char stored = m_byteOrder;
    // A model has one layout: whatever its release, it comes to the machine's
    // order here.
    if (m_byteOrder != machine) {
        SwapByteOrder();
        m_byteOrder = machine;
    }
    if (dataRelease == 150) {
        ConvertModelMacros(stored);
        subRevision = 0;
        return 1;
    }
    return targetRelease;
}

void CModelData::ConvertModelMacros(char codeOrder) {
    const base::ByteOrder order = codeOrder == 'B' ? base::ByteOrder::Big : base::ByteOrder::Little;
    std::uint8_t* user = User();
    std::int32_t count = std::clamp(NativeI32(user), 0, kUserEntries);
    std::uint8_t epilogue[sizeof kMacroEpilogueWords];
    for (std::size_t i = 0; i < 23; ++i) base::store_i32(epilogue, 4 * i, kMacroEpilogueWords[i], order);
    // Backwards, so that removing an entry shifts down just those already handled. With 5 entries
    // and i = 2, two entries (48 bytes) move.
    for (std::int32_t i = count - 1; i >= 0; --i) {
        std::uint8_t* e = user + 4 + i * kEntryBytes;
        const std::int32_t kind = NativeI32(e);
        if (kind == -955 || kind == -954) {
            std::memmove(e, e + kEntryBytes, static_cast<std::size_t>((count - 1 - i) * kEntryBytes));
            --count;
            SetNativeI32(user, count);
            continue;
        }
        if (kind != -956 && kind != -953) continue;
        const std::int64_t p = NativeI32(e + 4);
        const std::int64_t n = NativeI32(e + 8);
        if (p < 1 || n < 0) continue;
        // Through a copy: writing may move the buffer.
        std::vector<std::uint8_t> code(static_cast<std::size_t>(n));
        if (!ReadMacroBytes(p - 1, n, code.data())) continue;
        // The copy is appended at the present end of the macro buffer. The 96 spare bytes cover
        // the 92-byte epilogue and padding, which keeps positions within 32 bits.
        const std::int64_t u = GetMacroLength();
        if (u + n + 96 > 0x7FFFFFF0 || !WriteMacroBytes(u, n, code.data())) continue;
        SetNativeI32(e + 4, static_cast<std::int32_t>(u + 1));
        // The last word that ends the code, searched byte by byte backwards.
        const std::int64_t start = u + n - 4;
        std::int64_t at = start;
        // Fetched after the write above, since writing may have moved the buffer.
        const std::uint8_t* buffer = GetMacroBuffer();
        while (at >= u && base::load_i32(buffer, static_cast<std::size_t>(at), order) != kMacroEnd) --at;
        if (at < u) at = u;
        // e4 counts the bytes from the end word to the end of the code, which the epilogue
        // replaces. With n = 40 and the end word last, e4 is 4 and the new length 40 + 92 - 4 =
        // 128.
        const std::int64_t e4 = 4 + (start - at);
        if (!WriteMacroBytes(at, sizeof epilogue, epilogue)) continue;
        std::int64_t length = n + static_cast<std::int64_t>(sizeof epilogue) - e4;
        if (length % 4 != 0) {
            const std::int64_t pad = 4 - length % 4;
            const std::uint8_t zeros[4] = {};
            WriteMacroBytes(GetMacroLength(), pad, zeros);
            length += pad;
        }
        SetNativeI32(e + 8, static_cast<std::int32_t>(length));
    }
}

int CModelData::WriteEntry(std::uint8_t* signatureOut, const char* name, const char* release, const char* version,
                           const char* date, const char* time, std::int32_t& firstBlock, std::int32_t& lastBlock,
                           std::int32_t /*machineNumber*/, std::int32_t /*secondWord*/, CPostDatabase& db) {
    SectionWriter w(db);
    if (!w.Begin(name, release, version, date, time)) return 0;
    firstBlock = w.FirstBlock();
    entry_writing::TakeEntryName(*this, name, date, time);
    if (!w.WriteComments(GetCommentsBytes()) || !w.BeginCompression()) return 0;

    std::uint8_t* user = User();
    const std::int32_t entries = NativeI32(user);
    if (entries < 0 || entries > kUserEntries) return 0;
    entry_writing::MacroSectionWriter macro(user, entries, kEntryBytes);
    if (!macro.Write(w, *this)) return 0;

    if (!entry_writing::WriteDialogSection(w, *this)) return 0;
    if (!m_geometry.empty()) {
        const std::int64_t bytes = static_cast<std::int64_t>(m_geometry.size());
        // The section length is in words, so 10 bytes become 3 words with 2 zero bytes behind
        // them.
        const std::int64_t gw = (bytes + 3) / 4;
        if (!w.WriteSection("GEOMXML", gw, m_geometry.data(), bytes)) return 0;
        const std::uint8_t zeros[4] = {};
        if (gw * 4 > bytes && !w.WriteBytes(zeros, gw * 4 - bytes)) return 0;
    }
    if (w.Foreign()) SwapByteOrder();
    // Declared after macro, so on an early return the areas are back in the machine's order before
    // macro restores the position words in USER.
    ScopeGuard back([&] {
        if (w.Foreign()) SwapByteOrder();
    });
    AreaSignature signature(db);
    for (const AreaRecord& a : Areas()) {
        if (a.flags < 0 || a.bytes <= 0 || !a.address) continue;
        if (!w.WriteSectionHeader(WideToNarrow(a.name.View()).c_str(), a.bytes / 4)) return 0;
        // The signature is taken over the bytes in the file's order, as ReadEntry computes it
        // before any swap.
        signature.AddArea(a.address, a.bytes);
        if (!w.WriteBytes(a.address, a.bytes)) return 0;
    }
    const auto sig = signature.Finish();
    std::memcpy(signatureOut, sig.data(), 17);
    back.Dismiss();
    if (w.Foreign()) SwapByteOrder();
    return w.WriteEndMarker() && w.Finish(lastBlock);
}
