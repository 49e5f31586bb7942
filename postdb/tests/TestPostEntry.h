// A small post entry built on the entry foundation: it reads and writes the
// COMMENTS, MACRO, DIALOG, CODETBL and REGISTBL sections and every stored
// area with its signature, in the framing and compression of the database.
// The full post classes add the macro layout, upgrades and machine rules.
#pragma once

#include "CommonData.h"
#include "EntrySections.h"
#include "Messages.h"
#include "PostDatabase.h"

#include <cstring>

// PostImageStorage stands first among the bases because bases are built in the order they are
// listed: imageBlock must exist before its pointer goes to CPostCommonData. ReadEntry and
// WriteEntry mirror each other, both signing the areas in the file's byte order, so a change to
// the section order or signing in one needs a look at the other.
class TestPost : private PostImageStorage, public CPostCommonData {
public:
    TestPost() : CPostCommonData(imageBlock.get(), nullptr) {}
    // The storage base is left out of the initializers and so is built afresh: the copy gets an
    // image block of its own, and failAfterFirstArea starts as false again.
    explicit TestPost(const TestPost& source) : CPostCommonData(imageBlock.get(), &source) {}

    std::int32_t EntryKind() const override { return kEntryPost; }
    int IsAreaUsed(std::int32_t) override { return 1; }
    std::int32_t NextUsedArea(std::int32_t) override { return 0; }
    // Set to make the write fail after the first area section.
    bool failAfterFirstArea = false;

    int ReadEntry(std::int32_t firstBlock, const char* name, const char* release, const char* version,
                  const std::uint8_t* stored, int, int, CPostDatabase& db) override {
        SectionReader reader(db, firstBlock);
        const int header = reader.ReadEntryHeader(name, release, version);
        if (header <= 0) return Fail(db, header == 0 ? 204000590 : 204000580);
        SetDedicatedAreaFlags(m_thirdWord);
        m_status = 0;
        AreaSignature signature(db);
        SectionHeader s;
        int got;
        while ((got = reader.Next(s)) == 1) {
            int ok;
            // A name that matches none of these five is taken as a stored area, and only that
            // branch is handed the signature.
            if (s.Is("MACRO")) ok = ReadMacroSection(reader, *this);
            else if (s.Is("DIALOG")) ok = ReadDialogSection(reader, *this);
            else if (s.Is("COMMENTS")) ok = ReadCommentsSection(reader, *this);
            else if (s.Is("CODETBL")) ok = ReadTableSection(reader, CodeTable());
            else if (s.Is("REGISTBL")) ok = ReadTableSection(reader, RegisterTable());
            else ok = ReadAreaSection(reader, s, *this, signature);
            if (!ok) {
                // Leaving got nonzero makes the check after the loop refuse the entry, once the
                // signature and the reader have both been finished.
                got = -1;
                break;
            }
        }
        const auto computed = signature.Finish();
        reader.Finish();
        if (got != 0) return Fail(db, 204000590);
        // Exactly three characters of release are read, so the caller must supply at least that
        // many. Release "139" skips the comparison, "140" makes it.
        if (std::atoi(std::string(release, 3).c_str()) >= 140 && !SameSignature(computed.data(), stored)) {
            // The name is pushed before Fail, which formats the message.
            PushMessageArg("s", 0, 0.0, m_fullName);
            return Fail(db, 204001420);
        }
        // Swapping waits until the signature is settled, since WriteEntry signs the areas in the
        // file's order.
        if (db.ForeignOrder()) {
            SwapByteOrder();
            m_byteOrder = db.GetMachineByteOrder();
        }
        return 1;
    }

    int WriteEntry(std::uint8_t* signatureOut, const char* name, const char* release, const char* version,
                   const char* date, const char* time, std::int32_t& firstBlock, std::int32_t& lastBlock,
                   std::int32_t machineNumber, std::int32_t, CPostDatabase& db) override {
        SectionWriter w(db);
        if (!w.Begin(name, release, version, date, time)) return 0;
        firstBlock = w.FirstBlock();
        // The comments go out before compression begins; the sections after it follow
        // BeginCompression.
        if (!w.WriteComments(GetCommentsBytes()) || !w.BeginCompression()) return 0;
        // The size is passed in four-byte words and in bytes cut to whole words: a length of 10
        // gives 2 words and 8 bytes.
        if (GetMacroLength() > 0 &&
            !w.WriteSection("MACRO", GetMacroLength() / 4, GetMacroBuffer(), GetMacroLength() / 4 * 4))
            return 0;
        if (GetDialogRecordCount() > 0) {
            if (!CompactDialogData()) return 0;
            const auto p = DialogPayload(*this, w.Order());
            if (!w.WriteSection("DIALOG", static_cast<std::int64_t>(p.size() / 4), p.data(),
                                static_cast<std::int64_t>(p.size())))
                return 0;
        }
        // The code and register tables are written only for machine number 0, and an absent table
        // gets no section.
        if (machineNumber == 0) {
            for (auto [n, t] : {std::pair{"CODETBL", &CodeTable()}, std::pair{"REGISTBL", &RegisterTable()}}) {
                if (!t->Present()) continue;
                const auto p = TablePayload(*t, w.Order());
                if (!w.WriteSection(n, static_cast<std::int64_t>(p.size() / 4), p.data(),
                                    static_cast<std::int64_t>(p.size())))
                    return 0;
            }
        }
        // The areas are in the file's order only while they are written.
        if (w.Foreign()) SwapByteOrder();
        // This covers the early returns too: without it a failed write would leave the object in
        // foreign order.
        ScopeGuard back([&] {
            if (w.Foreign()) SwapByteOrder();
        });
        AreaSignature signature(db);
        int written = 0;
        for (const AreaRecord& a : Areas()) {
            if (a.flags < 0 || a.bytes <= 0 || a.name.View() == u"GINTEG") continue;
            // Skipped areas do not count in written, so the failure comes at the second area that
            // qualifies; an entry with just one is written normally.
            if (failAfterFirstArea && written == 1) return 0;
            if (!w.WriteSectionHeader(WideToNarrow(a.name.View()).c_str(), a.bytes / 4)) return 0;
            signature.AddArea(a.address, a.bytes);
            if (!w.WriteBytes(a.address, a.bytes)) return 0;
            ++written;
        }
        const auto sig = signature.Finish();
        // The caller's buffer must hold 17 bytes. It stays untouched when an earlier step fails.
        std::memcpy(signatureOut, sig.data(), 17);
        return w.WriteEndMarker() && w.Finish(lastBlock);
    }

    static std::unique_ptr<CData> Make(std::int32_t kind) {
        if (kind != kEntryPost) return nullptr;
        return std::make_unique<TestPost>();
    }

private:
    // Returns 0 so that callers can pass it straight on as their own failure result; the text is
    // shown only when the database's message switch is on.
    static int Fail(CPostDatabase& db, std::int32_t number) {
        CWideString text;
        std::int32_t length = 0;
        FormatMessageText(number, CWideString(), text, length, 0);
        if (db.GetMessageSwitch()) ShowErrorText(text);
        return 0;
    }
};
