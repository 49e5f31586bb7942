// An entry that keeps its sections as opaque bytes: the tests use it to load
// and save entries without the post entry classes. A COMPDATA section is kept whole (it holds the rest
// of the entry, its end marker included).
#pragma once

#include "EntryData.h"
#include "PostDatabase.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

// Reading and writing are mirror images: a 36-byte header, then sections of a 12-byte head (8-byte
// name, length word) and payload, then a 12-byte end marker. COMMENTS is taken out of the list on
// reading and written first on saving, so its place among the sections is not kept. Only the
// length words and the comment count follow the file's byte order; payloads pass through as they
// are.
class SectionEntry : public CData {
public:
    // The payload length must be a multiple of 4 for every section but COMPDATA, since WriteEntry
    // stores it in words as n / 4 and a remainder would be lost from the count.
    struct Section {
        std::string name;                // 8 bytes, blank padded
        std::vector<std::uint8_t> payload;
    };

    // The text area is blanked before SetImage gets it. The two names are placeholders for an
    // entry that has not been given any.
    explicit SectionEntry(std::int32_t kind = kEntryPost) : m_kind(kind) {
        m_text.fill(' ');
        SetImage(m_text.data(), m_text.size());
        m_postName = "NONAME";
        m_fullName = "NONAME01.160;1";
    }

    std::vector<Section> sections;          // every section but COMMENTS, in stored order
    // Nothing here recomputes it: after a change to the sections, WriteEntry still hands out the
    // signature last read, or zeros for a new entry.
    std::array<std::uint8_t, 16> signature{};  // kept from the directory, written back
    // Counts each call of ReadEntry, failed ones included, so a test can tell whether the database
    // really read the entry.
    int readCalls = 0;
    // Makes WriteEntry fail before it allocates a block, so the failure itself takes no space in
    // the file.
    bool failWrite = false;

    std::int32_t EntryKind() const override { return m_kind; }
    std::int32_t GetSubRevision() const override { return 420; }
    // Nothing to swap, as the payloads are opaque; numbers inside them stay in the byte order they
    // were read in.
    void SwapByteOrder() override {}
    int IsUndefined() const override { return 0; }
    int IsAreaUsed(std::int32_t) override { return 0; }
    int ReadComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& db) override {
        return ReadEntryComments(text, firstBlock, db);
    }

    // The TEXT area's tag field.
    void SetTag(const char* tag8) { std::memcpy(m_text.data() + kTagTextOffset, tag8, kTagTextLength); }
    // The name is padded with blanks and cut to 8 characters. The payload is filled with zeros to
    // whole words: 5 bytes become (5 + 3) / 4 * 4 = 8.
    void AddSection(const char* name, const std::string& bytes) {
        Section s;
        s.name = std::string(name).append(8, ' ').substr(0, 8);
        s.payload.assign(bytes.begin(), bytes.end());
        s.payload.resize((s.payload.size() + 3) / 4 * 4, 0);
        sections.push_back(std::move(s));
    }

    // Returns 1 on success and 0 on a failed read, a header that does not match or an impossible
    // length. A header mismatch leaves the earlier sections in place; a later failure leaves those
    // read so far. The signature is taken over only at the end, on success.
    int ReadEntry(std::int32_t firstBlock, const char* name, const char* release, const char* version,
                  const std::uint8_t* storedSignature, int, int, CPostDatabase& db) override {
        ++readCalls;
        std::int32_t block = firstBlock, position = 0;
        std::uint8_t header[36];
        if (!db.ReadChained(header, block, position, 36)) return 0;
        // The stored order is name (8), version (2), release (3), which differs from the parameter
        // order. Date and time in the remaining 23 bytes are not compared.
        if (std::memcmp(header, name, 8) || std::memcmp(header + 8, version, 2) || std::memcmp(header + 10, release, 3))
            return 0;
        sections.clear();
        // Bounds each length before the resize, so a damaged length word fails the read instead of
        // asking for a huge buffer.
        const std::int64_t limit = db.ChainLimit();
        for (;;) {
            std::uint8_t head[12];
            if (!db.ReadChained(head, block, position, 12)) return 0;
            // The end marker is recognised by its first byte alone, though all 12 bytes of it are
            // read.
            if (head[0] == '\\') break;
            const std::int64_t length = base::load_i32(head, 8, db.FileOrder());
            Section s;
            s.name.assign(reinterpret_cast<const char*>(head), 8);
            const bool compressed = s.name == "COMPDATA";
            // COMPDATA counts its length in bytes, the other sections in 4-byte words: a length of
            // 3 means 12 bytes. The 64-bit type keeps the multiplication from overflowing.
            const std::int64_t bytes = compressed ? length : 4 * length;
            if (bytes < 0 || bytes > limit) return 0;
            s.payload.resize(static_cast<std::size_t>(bytes));
            if (!db.ReadChained(s.payload.data(), block, position, bytes)) return 0;
            if (s.name == "COMMENTS") {
                if (bytes < 4) return 0;
                // The payload starts with the exact text length, needed because the section is
                // padded to whole words; the padding after the text is dropped.
                const std::int64_t n = base::load_i32(s.payload.data(), 0, db.FileOrder());
                if (n < 0 || n > bytes - 4) return 0;
                SetCommentsBytes(std::string(reinterpret_cast<const char*>(s.payload.data()) + 4, static_cast<std::size_t>(n)));
                continue;
            }
            sections.push_back(std::move(s));
            // The compressed payload contains the end marker, so looking for another section head
            // would read past the entry.
            if (compressed) break;
        }
        std::memcpy(signature.data(), storedSignature, 16);
        return 1;
    }

    // Sets firstBlock as soon as a block is allocated, but lastBlock and the signature only once
    // everything is written. signatureOut needs room for 17 bytes: 16 and a terminating zero.
    int WriteEntry(std::uint8_t* signatureOut, const char* name, const char* release, const char* version,
                   const char* date, const char* time, std::int32_t& firstBlock, std::int32_t& lastBlock, std::int32_t,
                   std::int32_t, CPostDatabase& db) override {
        if (failWrite) return 0;
        std::int32_t block = db.AllocateBlock(), position = 0;
        if (block == 0) return 0;
        firstBlock = block;
        std::uint8_t header[36];
        std::memcpy(header, name, 8);
        std::memcpy(header + 8, version, 2);
        std::memcpy(header + 10, release, 3);
        // Blanks first, then date at 13 (at most 11 bytes) and time at 24 (at most 12): shorter
        // strings stay blank padded, longer ones are cut, and no terminator is stored.
        std::memset(header + 13, ' ', 23);
        std::memcpy(header + 13, date, std::min<std::size_t>(std::strlen(date), 11));
        std::memcpy(header + 24, time, std::min<std::size_t>(std::strlen(time), 12));
        if (!db.WriteChained(block, position, header, 36)) return 0;
        const base::ByteOrder order = db.FileOrder();
        const std::string& comments = GetCommentsBytes();
        if (!comments.empty()) {
            // Gives 1 to 4 zero bytes, never none: 5 characters get 3, making 12 bytes or 3 words,
            // and 4 characters get 4, also 3 words.
            const std::size_t pad = 4 - ((comments.size() + 4) % 4);
            std::vector<std::uint8_t> s(12 + 4 + comments.size() + pad, 0);
            std::memcpy(s.data(), "COMMENTS", 8);
            base::store_i32(s.data(), 8, static_cast<std::int32_t>((4 + comments.size() + pad) / 4), order);
            base::store_i32(s.data(), 12, static_cast<std::int32_t>(comments.size()), order);
            std::memcpy(s.data() + 16, comments.data(), comments.size());
            if (!db.WriteChained(block, position, s.data(), static_cast<std::int64_t>(s.size()))) return 0;
        }
        bool compressed = false;
        for (const auto& sec : sections) {
            std::uint8_t head[12];
            std::memcpy(head, sec.name.data(), 8);
            compressed = sec.name == "COMPDATA";
            const std::size_t n = sec.payload.size();
            base::store_i32(head, 8, static_cast<std::int32_t>(compressed ? n : n / 4), order);
            if (!db.WriteChained(block, position, head, 12)) return 0;
            if (!db.WriteChained(block, position, sec.payload.data(), static_cast<std::int64_t>(n))) return 0;
        }
        // The flag describes the last section written, so a COMPDATA section has to be the last in
        // the list; its payload brings the end marker along.
        if (!compressed) {
            std::uint8_t end[12] = {'\\'};
            if (!db.WriteChained(block, position, end, 12)) return 0;
        }
        // WriteChained moves block along as the chain grows, so by now it names the block in which
        // the entry ends.
        lastBlock = block;
        std::memcpy(signatureOut, signature.data(), 16);
        signatureOut[16] = 0;
        return 1;
    }

    static std::unique_ptr<CData> Make(std::int32_t kind) { return std::make_unique<SectionEntry>(kind); }

private:
    std::int32_t m_kind;
    std::array<std::uint8_t, 12000> m_text{};
};
