/*
 * Stores the body of an entry as named sections in the database's block chain, and reads it back.
 * SectionWriter puts the entry header in a fresh block and appends sections; once BeginCompression
 * has turned buffer mode on, they gather in memory until Finish writes them as one COMPDATA
 * section. SectionReader::Next hands out sections one by one and inflates COMPDATA itself, so its
 * callers need not know whether an entry was compressed. Both directions use the one chain buffer
 * of the CPostDatabase, so compressed reads and writes on the same database cannot overlap.
 */
#include "EntrySections.h"

#include "Messages.h"
#include "PostDatabase.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int32_t kMsgAreaTooLarge = 204000860;
constexpr std::int32_t kMsgUnknownArea = 204001250;

// The entry classes' messages about an area section; like all their
// messages they do not follow the database's message switch.
void ShowWithName(CPostDatabase&, std::int32_t number, const std::string& name) {
    PushMessageArg("s", 0, 0.0, CWideString(name.c_str()));
    CWideString text;
    std::int32_t length = 0;
    FormatMessageText(number, CWideString(), text, length, 0);
    ShowErrorText(text);
}

// Fills a fixed-width field without a terminating zero: longer text is cut, shorter text is padded
// with blanks, and null gives all blanks.
void CopyText(std::uint8_t* out, const char* text, std::size_t width) {
    std::memset(out, ' ', width);
    if (text) std::memcpy(out, text, std::min(std::strlen(text), width));
}

std::int32_t NativeWord(const std::uint8_t* p) { return base::load_i32(p, 0, base::machine_order()); }

}  // namespace

// The stored header has the version before the release, the reverse of the parameter order. name,
// version and release are copied at full width, so they need at least 8, 2 and 3 readable bytes;
// date and time may be short or null.
void BuildEntryHeader(std::uint8_t* out36, const char* name, const char* release, const char* version,
                      const char* date, const char* time) {
    std::memcpy(out36, name, 8);
    std::memcpy(out36 + 8, version, 2);
    std::memcpy(out36 + 10, release, 3);
    CopyText(out36 + 13, date, 11);
    CopyText(out36 + 24, time, 12);
}

bool EntryHeaderMatches(const std::uint8_t* h, const char* name, const char* release, const char* version) {
    return std::memcmp(h, name, 8) == 0 && std::memcmp(h + 8, version, 2) == 0 && std::memcmp(h + 10, release, 3) == 0;
}

// --- compression state -----------------------------------------------------------

void ResetCompressionState(CPostDatabase& db) {
    ChainBuffer& b = db.GetChainBuffer();
    b.active = false;
    // clear() would keep the capacity; swapping with an empty temporary gives the memory back.
    std::vector<std::uint8_t>().swap(b.data);
}

int BeginCompressedWrite(CPostDatabase& db, std::int32_t block, std::int32_t position) {
    ChainBuffer& b = db.GetChainBuffer();
    // An open buffer belongs to another read or write; starting over would lose its bytes and its
    // saved place.
    if (b.active) return 0;
    b.data.clear();
    b.savedBlock = block;
    b.savedPosition = position;
    b.active = true;
    return 1;
}

// Two length words, the zlib stream, then zeros up to a multiple of four. A 13-byte stream gets 3
// zeros, making 8 + 13 + 3 = 24 bytes; the second word still says 13, so the reader can tell
// stream from padding. An empty result means that zlib failed.
std::vector<std::uint8_t> CompressedPayload(const std::vector<std::uint8_t>& data, base::ByteOrder order) {
    // This is the worst case for the input size; compress2 replaces it with the real length. The 3
    // spare bytes cover the largest padding, so the resize below never grows the vector.
    uLongf compressed = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(8 + compressed + 3, 0);
    if (compress2(out.data() + 8, &compressed, data.data(), static_cast<uLong>(data.size()), 1) != Z_OK) return {};
    const std::size_t pad = compressed % 4 ? 4 - compressed % 4 : 0;
    out.resize(8 + compressed + pad);
    std::fill(out.begin() + 8 + static_cast<std::ptrdiff_t>(compressed), out.end(), 0);
    base::store_i32(out.data(), 0, static_cast<std::int32_t>(data.size()), order);
    base::store_i32(out.data(), 4, static_cast<std::int32_t>(compressed), order);
    return out;
}

int EndCompressedWrite(CPostDatabase& db, std::int32_t& block, std::int32_t& position) {
    ChainBuffer& b = db.GetChainBuffer();
    if (!b.active) return 0;
    // Buffer mode must be off before the WriteChained calls below, or the section would land in
    // the buffer instead of the chain.
    b.active = false;
    block = b.savedBlock;
    position = b.savedPosition;
    std::vector<std::uint8_t> data;
    data.swap(b.data);
    if (data.empty()) return 1;
    // BeginCompressedRead refuses anything larger, so such an entry fails now instead of being
    // stored in a form that cannot be read back.
    if (data.size() > static_cast<std::size_t>(kMostInflatedBytes)) return 0;
    const std::vector<std::uint8_t> payload = CompressedPayload(data, db.FileOrder());
    if (payload.empty()) return 0;
    std::uint8_t head[kSectionHeaderBytes];
    std::memcpy(head, "COMPDATA", 8);
    base::store_i32(head, 8, static_cast<std::int32_t>(payload.size()), db.FileOrder());
    return db.WriteChained(block, position, head, sizeof head) &&
           db.WriteChained(block, position, payload.data(), static_cast<std::int64_t>(payload.size()));
}

int BeginCompressedRead(CPostDatabase& db, std::int32_t& block, std::int32_t& position, std::int64_t length) {
    ChainBuffer& b = db.GetChainBuffer();
    if (b.active || length < 8) return 0;
    std::uint8_t sizes[8];
    if (!db.ReadChained(sizes, block, position, 8)) return 0;
    const std::int64_t inflated = base::load_i32(sizes, 0, db.FileOrder());
    const std::int64_t compressed = base::load_i32(sizes, 4, db.FileOrder());
    const std::int64_t stored = length - 8;  // the zlib data and its padding
    // Padding may be 0 to 3 bytes: a length of 24 leaves 16 stored bytes, which fits a compressed
    // size of 13 to 16.
    if (compressed < 0 || stored < compressed || stored > compressed + 3) return 0;
    if (inflated < 0 || inflated > kMostInflatedBytes) return 0;
    if (stored > db.ChainLimit()) return 0;
    std::vector<std::uint8_t> source(static_cast<std::size_t>(std::max<std::int64_t>(stored, 1)));
    if (!db.ReadChained(source.data(), block, position, stored)) return 0;
    // At least one byte is allocated so that data() points at storage even for size 0; the resize
    // below restores the true size.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max<std::int64_t>(inflated, 1)));
    uLongf produced = static_cast<uLongf>(inflated);
    // A stream that yields fewer bytes than the first word promised is rejected too; one that
    // yields more does not fit and makes uncompress fail.
    if (uncompress(data.data(), &produced, source.data(), static_cast<uLong>(compressed)) != Z_OK ||
        produced != static_cast<uLongf>(inflated))
        return 0;
    data.resize(static_cast<std::size_t>(inflated));
    // The buffer is touched only after every check has passed, so a failure leaves buffer mode
    // off. The place saved is the one just past the section, where EndCompressedRead resumes.
    b.data = std::move(data);
    b.savedBlock = block;
    b.savedPosition = position;
    b.active = true;
    return 1;
}

int EndCompressedRead(CPostDatabase& db, std::int32_t& block, std::int32_t& position) {
    ChainBuffer& b = db.GetChainBuffer();
    if (!b.active) return 0;
    block = b.savedBlock;
    position = b.savedPosition;
    ResetCompressionState(db);
    return 1;
}

// --- reading -----------------------------------------------------------------------

std::string SectionHeader::Name() const {
    std::string n(raw.data(), raw.size());
    while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.pop_back();
    return n;
}

SectionReader::SectionReader(CPostDatabase& db, std::int32_t firstBlock)
    : m_db(db), m_block(firstBlock), m_order(db.FileOrder()), m_foreign(db.ForeignOrder()) {}

SectionReader::~SectionReader() { Finish(); }

// Returns the place to the chain just after COMPDATA. A second call does nothing, so the
// destructor may follow an explicit call.
void SectionReader::Finish() {
    if (!m_compressed) return;
    if (m_db.GetChainBuffer().active) EndCompressedRead(m_db, m_block, m_position);
    m_compressed = false;
}

int SectionReader::ReadEntryHeader(const char* name, const char* release, const char* version) {
    std::uint8_t header[kEntryHeaderBytes];
    if (!m_db.ReadChained(header, m_block, m_position, sizeof header)) return 0;
    return EntryHeaderMatches(header, name, release, version) ? 1 : -1;
}

// The position goes on counting from the saved one inside inflated data, so the difference is what
// has been consumed: 200 inflated bytes, saved position 500 and current position 560 leave 140.
// Outside buffer mode the chain limit is the bound.
std::int64_t SectionReader::BytesAvailable() const {
    const ChainBuffer& b = m_db.GetChainBuffer();
    if (m_compressed && b.active)
        return static_cast<std::int64_t>(b.data.size()) - (static_cast<std::int64_t>(m_position) - b.savedPosition);
    return m_db.ChainLimit();
}

// The loop runs at most twice: COMPDATA is opened, and the first section inside it is returned in
// its place.
int SectionReader::Next(SectionHeader& section) {
    // Readers may stop before the padding; skipping the rest brings the place to the next section
    // header.
    if (m_left > 0 && !Skip(m_left)) return -1;
    for (;;) {
        std::uint8_t head[kSectionHeaderBytes];
        if (!m_db.ReadChained(head, m_block, m_position, sizeof head)) return -1;
        if (head[0] == static_cast<std::uint8_t>(CPostDatabase::EndMarker())) return 0;
        std::memcpy(section.raw.data(), head, 8);
        section.length = base::load_i32(head, 8, m_order);
        if (section.Is("COMPDATA")) {
            // Only one, and never inside the inflated data.
            if (m_compressed || m_db.GetChainBuffer().active) return -1;
            if (!BeginCompressedRead(m_db, m_block, m_position, section.length)) return -1;
            m_compressed = true;
            continue;
        }
        if (section.length < 0) return -1;
        // The product is 64-bit, so even the largest 32-bit word count cannot overflow. It is
        // checked against the available bytes before a section reader sizes a vector from it.
        section.payload = 4 * section.length;
        if (section.payload > BytesAvailable()) return -1;
        m_left = section.payload;
        return 1;
    }
}

int SectionReader::Read(void* destination, std::int64_t bytes) {
    if (bytes < 0 || bytes > m_left) return 0;
    if (!m_db.ReadChained(destination, m_block, m_position, bytes)) {
        // After a short read the place is no longer reliable, so the rest of the payload is given
        // up.
        m_left = 0;
        return 0;
    }
    m_left -= bytes;
    return 1;
}

int SectionReader::ReadWord(std::int32_t& value) {
    std::uint8_t w[4];
    if (!Read(w, 4)) return 0;
    value = base::load_i32(w, 0, m_order);
    return 1;
}

// The length word counts the text alone; padding after it stays unread until Next skips it.
int ReadCommentsSection(SectionReader& reader, CData& entry) {
    std::int32_t length = 0;
    if (!reader.ReadWord(length)) return 0;
    if (length < 0 || length > reader.PayloadLeft()) return 0;
    std::string text(static_cast<std::size_t>(length), '\0');
    if (!reader.Read(text.data(), length)) return 0;
    entry.SetCommentsBytes(std::move(text));
    return 1;
}

// All checks come before the entry is changed. Two records with 10 data bytes need 4 + 56 + 10 =
// 70 bytes, so a payload of 72 passes.
int ReadDialogSection(SectionReader& reader, CData& entry) {
    const std::int64_t payload = reader.PayloadLeft();
    std::int32_t count = 0;
    if (!reader.ReadWord(count)) return 0;
    const std::int64_t recordBytes = std::int64_t{kDialogRecordBytes} * count;
    if (count < 0 || 4 + recordBytes > payload) return 0;
    std::vector<std::uint8_t> records(static_cast<std::size_t>(recordBytes));
    if (!reader.Read(records.data(), recordBytes)) return 0;
    std::int64_t total = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint8_t* r = records.data() + static_cast<std::size_t>(i) * kDialogRecordBytes;
        // With a foreign byte order the three integers are reversed in place, so NativeWord and
        // the entry both see machine order.
        if (reader.Foreign())
            for (std::int32_t at : {kDialogValue, kDialogOffset, kDialogLength}) std::reverse(r + at, r + at + 4);
        const std::int64_t offset = NativeWord(r + kDialogOffset);
        const std::int64_t length = NativeWord(r + kDialogLength);
        if (offset < 0 || length < 0) return 0;
        total += length;
    }
    if (4 + recordBytes + total > payload) return 0;
    // This needs a second pass because the bound is the sum of all lengths. With a total of 10,
    // offset 6 and length 4 pass, while offset 7 with the same length fails.
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = records.data() + static_cast<std::size_t>(i) * kDialogRecordBytes;
        if (std::int64_t{NativeWord(r + kDialogOffset)} + NativeWord(r + kDialogLength) > total) return 0;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(total));
    if (!reader.Read(data.data(), total)) return 0;
    entry.SetDialogRecords(std::move(records), count, std::move(data));
    return 1;
}

int ReadTableSection(SectionReader& reader, SectionTable& table) {
    table.Clear();
    if (reader.PayloadLeft() == 0) return 1;
    std::int32_t count = 0;
    if (!reader.ReadWord(count)) return 0;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reader.PayloadLeft()));
    if (!reader.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()))) return 0;
    table.count = count;
    table.bytes = std::move(bytes);
    return 1;
}

// The whole payload becomes the macro length, including any zero bytes that padded the code to
// whole words.
int ReadMacroSection(SectionReader& reader, CData& entry) {
    const std::int64_t bytes = reader.PayloadLeft();
    if (!entry.ReserveMacroBuffer(bytes) || !entry.SetMacroLength(bytes)) return 0;
    return reader.Read(entry.GetMacroBuffer(), bytes);
}

AreaSignature::AreaSignature(CPostDatabase& db) {
    base::store_i32(m_owner.data(), 0, db.GetOwnerNumber(), db.FileOrder());
}

// m_sequence counts calls, not bytes, so an unknown area still moves it on. The second call finds
// 1 and adds the owner number after its own bytes, which makes the order of the areas part of the
// signature.
void AreaSignature::AddArea(const void* bytes, std::int64_t count) {
    if (!m_scope.Owner()) return;
    m_scope.Add(bytes, count);
    if (m_sequence++ == 1) m_scope.Add(m_owner.data(), 4);
}

int ReadAreaSection(SectionReader& reader, const SectionHeader& section, CData& entry, AreaSignature& signature) {
    const std::string name = section.Name();
    AreaRecord* area = entry.FindAreaByName(CWideString(name.c_str()));
    // The work areas hold live data of the object: a stored one is foreign.
    if (!area || area->flags < 0 || !area->address || area->bytes <= 0) {
        ShowWithName(reader.Database(), kMsgUnknownArea, name);
        signature.AddArea(nullptr, 0);
        return reader.Skip(reader.PayloadLeft());
    }
    std::int64_t bytes = reader.PayloadLeft();
    if (bytes > area->bytes) {
        ShowWithName(reader.Database(), kMsgAreaTooLarge, name);
        // For a payload of 100 bytes and an area of 80, 80 are read and signed and 20 skipped. A
        // payload shorter than the area leaves the area's tail as it was.
        bytes = area->bytes;
    }
    if (!reader.Read(area->address, bytes)) return 0;
    signature.AddArea(area->address, bytes);
    return reader.Skip(reader.PayloadLeft());
}

// --- writing -----------------------------------------------------------------------

SectionWriter::SectionWriter(CPostDatabase& db)
    : m_db(db), m_order(db.FileOrder()), m_foreign(db.ForeignOrder()) {}

// m_compressing is still set only if Finish was not called; the gathered bytes are then dropped
// unwritten.
SectionWriter::~SectionWriter() {
    if (m_compressing) ResetCompressionState(m_db);
}

// Must come before the other writes, which continue from the block and position set here. A block
// number of 0 means that none was allocated.
int SectionWriter::Begin(const char* name, const char* release, const char* version, const char* date,
                         const char* time) {
    m_first = m_block = m_db.AllocateBlock();
    m_position = 0;
    if (m_block == 0) return 0;
    std::uint8_t header[kEntryHeaderBytes];
    BuildEntryHeader(header, name, release, version, date, time);
    return m_db.WriteChained(m_block, m_position, header, sizeof header);
}

// lengthField is stored as given, so callers convert bytes to words themselves. The blanks that
// pad the name are stripped again by SectionHeader::Name.
int SectionWriter::WriteSectionHeader(const char* name, std::int64_t lengthField) {
    if (lengthField < 0 || lengthField > 0x7FFFFFFF) return 0;
    std::uint8_t head[kSectionHeaderBytes];
    CopyText(head, name, 8);
    base::store_i32(head, 8, static_cast<std::int32_t>(lengthField), m_order);
    return m_db.WriteChained(m_block, m_position, head, sizeof head);
}

// Pieces written after WriteSectionHeader must add up to the announced length, or Next will look
// for the following header in the wrong place.
int SectionWriter::WriteBytes(const void* bytes, std::int64_t count) {
    return m_db.WriteChained(m_block, m_position, bytes, count);
}

int SectionWriter::WriteSection(const char* name, std::int64_t lengthField, const void* payload, std::int64_t bytes) {
    return WriteSectionHeader(name, lengthField) && WriteBytes(payload, bytes);
}

int SectionWriter::WriteComments(const std::string& bytes) {
    if (bytes.empty()) return 1;
    const std::vector<std::uint8_t> p = CommentsPayload(bytes, m_order);
    return WriteSection("COMMENTS", static_cast<std::int64_t>(p.size() / 4), p.data(),
                        static_cast<std::int64_t>(p.size()));
}

int SectionWriter::BeginCompression() {
    if (!m_db.IsCompressed()) return 1;
    if (!BeginCompressedWrite(m_db, m_block, m_position)) return 0;
    m_compressing = true;
    return 1;
}

// A full 12 bytes are written because Next reads a whole section header before testing its first
// byte. When compressing, this must precede Finish so that the marker ends up inside COMPDATA.
int SectionWriter::WriteEndMarker() {
    std::uint8_t end[kSectionHeaderBytes] = {static_cast<std::uint8_t>(CPostDatabase::EndMarker())};
    return m_db.WriteChained(m_block, m_position, end, sizeof end);
}

int SectionWriter::Finish(std::int32_t& lastBlock) {
    if (m_compressing) {
        // Cleared first because EndCompressedWrite turns buffer mode off even when it fails,
        // leaving the destructor nothing to undo.
        m_compressing = false;
        if (!EndCompressedWrite(m_db, m_block, m_position)) return 0;
    }
    lastBlock = m_block;
    return 1;
}

// Adds 1 to 4 zero bytes, never none: 5 characters give 4 + 5 + 3 = 12 bytes, and 4 characters
// give 4 + 4 + 4 = 12. The length word excludes the padding.
std::vector<std::uint8_t> CommentsPayload(const std::string& text, base::ByteOrder order) {
    const std::size_t pad = 4 - (text.size() + 4) % 4;
    std::vector<std::uint8_t> p(4 + text.size() + pad, 0);
    base::store_i32(p.data(), 0, static_cast<std::int32_t>(text.size()), order);
    std::memcpy(p.data() + 4, text.data(), text.size());
    return p;
}

std::vector<std::uint8_t> DialogPayload(const CData& entry, base::ByteOrder order) {
    const std::int32_t count = entry.GetDialogRecordCount();
    if (count <= 0) return {};
    const std::int64_t data = entry.GetDialogDataLength();
    const std::int64_t used = 4 + std::int64_t{kDialogRecordBytes} * count + data;
    // Padding is again 1 to 4 bytes: one record with 10 data bytes uses 42 and gets 2, and with 12
    // data bytes it uses 44 and gets 4.
    const std::int64_t pad = 4 - (std::int64_t{kDialogRecordBytes} * count + data + 4) % 4;
    std::vector<std::uint8_t> p(static_cast<std::size_t>(used + pad), 0);
    base::store_i32(p.data(), 0, count, order);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = entry.GetDialogRecord(i);
        std::uint8_t* out = p.data() + 4 + static_cast<std::size_t>(i) * kDialogRecordBytes;
        // The bytes before kDialogValue are copied unchanged; only the three integers are
        // converted from machine order.
        std::memcpy(out, r, kDialogValue);
        for (std::int32_t at : {kDialogValue, kDialogOffset, kDialogLength})
            base::store_i32(out, static_cast<std::size_t>(at), NativeWord(r + at), order);
    }
    if (data > 0)
        std::memcpy(p.data() + 4 + std::size_t{kDialogRecordBytes} * static_cast<std::size_t>(count),
                    entry.GetDialogData().data(), static_cast<std::size_t>(data));
    return p;
}

// No padding is added, so the result is whole words only if the table's bytes are. An empty table
// still gives its count word.
std::vector<std::uint8_t> TablePayload(const SectionTable& table, base::ByteOrder order) {
    std::vector<std::uint8_t> p(4 + table.bytes.size(), 0);
    base::store_i32(p.data(), 0, table.count, order);
    if (!table.bytes.empty()) std::memcpy(p.data() + 4, table.bytes.data(), table.bytes.size());
    return p;
}
