// The framing of an entry's body in its block chain: a 36-byte entry header,
// named sections (8-byte name, 32-bit length, payload) and a 12-byte end
// marker whose first byte is '\'. A section's length counts 4-byte words,
// except COMPDATA's, which counts bytes: COMPDATA carries the rest of the
// entry (every later section and the end marker) compressed with zlib.
//
// SectionReader and SectionWriter walk that framing for the entry classes.
// They own the database's compression state while they work: whatever way a
// read or write ends, buffer mode is off and the chain buffer is freed.
#pragma once

#include "CommonData.h"
#include "EntryData.h"
#include "PostSignature.h"

#include "ByteOrder.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CPostDatabase;

inline constexpr std::int32_t kEntryHeaderBytes = 36;
inline constexpr std::int32_t kSectionHeaderBytes = 12;
// The most an inflated COMPDATA section may hold.
inline constexpr std::int64_t kMostInflatedBytes = std::int64_t{256} << 20;

// Runs a function when the scope ends, unless dismissed.
template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) : m_f(std::move(f)) {}
    ~ScopeGuard() {
        if (m_armed) m_f();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    void Dismiss() noexcept { m_armed = false; }

private:
    F m_f;
    bool m_armed = true;
};

// Entry header: name (8), version (2), release (3), date (11), time (12).
void BuildEntryHeader(std::uint8_t* out36, const char* name, const char* release, const char* version,
                      const char* date, const char* time);
bool EntryHeaderMatches(const std::uint8_t* header36, const char* name, const char* release, const char* version);

// --- compression state of the chained read and write ---------------------------
// Saves the chain place, empties the buffer and turns buffer mode on.
int BeginCompressedWrite(CPostDatabase& db, std::int32_t block, std::int32_t position);
// Writes the buffered bytes as one COMPDATA section at the saved place and
// gives back the chain place after it. Buffer mode is off afterwards in every
// case; 0 when compressing or writing failed.
int EndCompressedWrite(CPostDatabase& db, std::int32_t& block, std::int32_t& position);
// Reads and inflates a COMPDATA payload of `length` bytes at the chain place,
// saves the place after it and turns buffer mode on. 0 (nothing changed but
// the chain place) for a malformed or corrupt section or inside buffer mode.
int BeginCompressedRead(CPostDatabase& db, std::int32_t& block, std::int32_t& position, std::int64_t length);
// Gives back the saved chain place, frees the inflated data, buffer mode off.
int EndCompressedRead(CPostDatabase& db, std::int32_t& block, std::int32_t& position);
// Buffer mode off and the buffer freed, whatever state it was in.
void ResetCompressionState(CPostDatabase& db);

// The COMPDATA payload for `data`: U, C, the zlib data (level 1), padding.
std::vector<std::uint8_t> CompressedPayload(const std::vector<std::uint8_t>& data, base::ByteOrder order);

struct SectionHeader {
    std::array<char, 8> raw{};
    std::int64_t length = 0;    // as stored (words, or bytes for COMPDATA)
    std::int64_t payload = 0;   // bytes
    // The name without its trailing blanks.
    std::string Name() const;
    bool Is(const char* name) const { return Name() == name; }
};

class SectionReader {
public:
    SectionReader(CPostDatabase& db, std::int32_t firstBlock);
    ~SectionReader();
    SectionReader(const SectionReader&) = delete;
    SectionReader& operator=(const SectionReader&) = delete;

    // 1 the header matches; 0 it cannot be read; -1 it names another entry.
    int ReadEntryHeader(const char* name, const char* release, const char* version);
    // 1 a section (its payload is next); 0 the end marker; -1 the entry is
    // unreadable (short chain, bad length, bad COMPDATA). COMPDATA is taken
    // in here: the sections after it come from the inflated data. An unread
    // part of the previous payload is skipped first.
    int Next(SectionHeader& section);
    // Reads (or skips, with a null destination) from the current payload;
    // 0 past its end or on a short read.
    int Read(void* destination, std::int64_t bytes);
    int Skip(std::int64_t bytes) { return Read(nullptr, bytes); }
    std::int64_t PayloadLeft() const noexcept { return m_left; }
    // A 32-bit word of the payload in the file's order.
    int ReadWord(std::int32_t& value);
    // Ends buffer mode when COMPDATA was met; the destructor does it too.
    void Finish();

    bool Compressed() const noexcept { return m_compressed; }
    base::ByteOrder Order() const noexcept { return m_order; }
    bool Foreign() const noexcept { return m_foreign; }
    CPostDatabase& Database() noexcept { return m_db; }

private:
    std::int64_t BytesAvailable() const;

    CPostDatabase& m_db;
    std::int32_t m_block;
    std::int32_t m_position = 0;
    std::int64_t m_left = 0;
    bool m_compressed = false;
    base::ByteOrder m_order;
    bool m_foreign;
};

// Section payload readers: each reads the whole current payload.
// COMMENTS: length word and text; 0 when the length does not fit.
int ReadCommentsSection(SectionReader& reader, CData& entry);
// DIALOG: count, records (integers converted to the machine's order), data;
// 0 unless 4 + 28N + the data lengths fit in the payload and every record's
// offset and length lie inside the data.
int ReadDialogSection(SectionReader& reader, CData& entry);
// CODETBL, REGISTBL, CODECSTM, REGCSTM: count word and the table bytes; an
// empty payload leaves the table empty.
int ReadTableSection(SectionReader& reader, SectionTable& table);
// MACRO: the payload becomes the macro buffer's contents.
int ReadMacroSection(SectionReader& reader, CData& entry);

// Area sections of both directions share the signature rule: the bytes of
// every signed area are digested, and after the second area section the
// database's owner number (file order).
class AreaSignature {
public:
    explicit AreaSignature(CPostDatabase& db);
    bool Computing() const noexcept { return m_scope.Owner(); }
    // One area section; `bytes` may be null for an unknown area, which still
    // counts.
    void AddArea(const void* bytes, std::int64_t count);
    std::array<std::uint8_t, 17> Finish() { return m_scope.Finish(); }

private:
    SignatureScope m_scope;
    std::array<std::uint8_t, 4> m_owner{};
    int m_sequence = 0;
};

// An area section: FindAreaByName with the trimmed name; unknown names and
// work areas (negative flag word) show 204001250 and are skipped; a payload
// larger than the area shows 204000860, fills the area and skips the rest.
// The bytes read go to the signature. 0 on a short read.
int ReadAreaSection(SectionReader& reader, const SectionHeader& section, CData& entry, AreaSignature& signature);

class SectionWriter {
public:
    explicit SectionWriter(CPostDatabase& db);
    ~SectionWriter();
    SectionWriter(const SectionWriter&) = delete;
    SectionWriter& operator=(const SectionWriter&) = delete;

    // Allocates the first block and writes the entry header.
    int Begin(const char* name, const char* release, const char* version, const char* date, const char* time);
    // COMMENTS when the text is not empty.
    int WriteComments(const std::string& bytes);
    // Buffer mode when the database compresses.
    int BeginCompression();
    int WriteSection(const char* name, std::int64_t lengthField, const void* payload, std::int64_t bytes);
    int WriteSectionHeader(const char* name, std::int64_t lengthField);
    int WriteBytes(const void* bytes, std::int64_t count);
    int WriteEndMarker();
    // COMPDATA when compressing; the chain's last block.
    int Finish(std::int32_t& lastBlock);

    std::int32_t FirstBlock() const noexcept { return m_first; }
    base::ByteOrder Order() const noexcept { return m_order; }
    bool Foreign() const noexcept { return m_foreign; }
    CPostDatabase& Database() noexcept { return m_db; }

private:
    CPostDatabase& m_db;
    std::int32_t m_first = 0;
    std::int32_t m_block = 0;
    std::int32_t m_position = 0;
    bool m_compressing = false;
    base::ByteOrder m_order;
    bool m_foreign;
};

// Payloads the writers emit.
std::vector<std::uint8_t> CommentsPayload(const std::string& text, base::ByteOrder order);
// DIALOG from compacted records (CompactDialogData first); the integers in
// `order`. Empty when there are no records.
std::vector<std::uint8_t> DialogPayload(const CData& entry, base::ByteOrder order);
std::vector<std::uint8_t> TablePayload(const SectionTable& table, base::ByteOrder order);
