/*
 * Loads tables of numbered texts from two file formats, keeps them in memory and answers lookups
 * from the one that is current. Load tries the cheap ways first: the current name, then the tables
 * already loaded, then the "TOLVL" binary format, then the record format. Both file loaders end in
 * Append, which makes the new table current. MakeCurrent moves m_current and g_currentTable
 * together, because the static Lookup reads only the latter. The first call of Instance also
 * registers MessageSourceForStrings, through which CWideString gets its message texts.
 */
#include "MessageCatalog.h"
#include "RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "BinaryRecords.h"
#include "ByteOrder.h"
#include "HostPath.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kHeaderSize = 256;
// The two 32-bit counts fill bytes 256 to 263, so the entries start at 264. With 2 entries and 5
// characters the text starts at 264 + 24 = 288 and the image is 298 bytes long.
constexpr std::size_t kCountsEnd = 264;
constexpr std::size_t kEntrySize = 12;
constexpr char kMagic[] = "TOLVL";

// The tables LoadMessage reads: the built-in empty table until a file is selected.
const MessageTable kEmptyTable;
// Never null. It points into a Catalogue held by unique_ptr, so growth of the list does not move
// the table; whoever destroys catalogues must point it elsewhere first.
const MessageTable* g_currentTable = &kEmptyTable;

base::ByteOrder OrderFromLetter(char letter) {
    return letter == 'B' ? base::ByteOrder::Big : base::ByteOrder::Little;
}

// A number that exists without text gives true and an empty string; only an unknown number gives
// false.
bool MessageSourceForStrings(std::uint32_t number, CWideString& out) {
    std::u16string_view text;
    if (!CMessageCatalog::Lookup(static_cast<std::int32_t>(number), text)) {
        out.Empty();
        return false;
    }
    out.AssignWide(text.data(), static_cast<std::int32_t>(text.size()));
    return true;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Gives an empty File on any failure, so callers need a single test.
File OpenForReading(const CWideString& fileName) {
    const std::string path = base::host_path(WideToNarrow(fileName.View()));
    if (path.empty()) return {};
    const int fd = base::open_regular(path, O_RDONLY);
    if (fd < 0) return {};
    File f(::fdopen(fd, "rb"));
    // Once fdopen succeeds, fclose also closes the descriptor; after a failure it still belongs to
    // this function.
    if (!f) ::close(fd);
    return f;
}

bool ReadExactly(std::FILE* f, void* buffer, std::size_t bytes) {
    return std::fread(buffer, 1, bytes, f) == bytes;
}

}  // namespace

// The entries must ascend by number. The result counts from `first`, not from the table start:
// with first 10, a match at table[12] returns 2.
std::int32_t FindMessageIndex(const MessageEntry* table, std::int32_t first, std::int32_t count,
                              std::int32_t number) {
    if (!table || count <= 0) return -1;
    std::int32_t low = 0, high = count - 1;
    while (low <= high) {
        // Halving the distance keeps the sum from overflowing, which low + high could do in a very
        // large table.
        const std::int32_t mid = low + (high - low) / 2;
        const std::int32_t found = table[first + mid].number;
        if (found == number) return mid;
        if (found > number)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return -1;
}

// `table` is assigned only at the very end, so a rejected image leaves the caller's table as it
// was. Bytes behind the text are ignored.
bool ParseLanguageFile(std::span<const std::uint8_t> bytes, MessageTable& table) {
    if (bytes.size() < kCountsEnd) return false;
    if (std::memcmp(bytes.data(), kMagic, 5) != 0) return false;
    // The writer's order letter; anything but 'L' or 'B' counts as the other order.
    const char machine = MachineByteOrderLetter();
    const base::ByteOrder own = OrderFromLetter(machine);
    const base::ByteOrder order =
        static_cast<char>(bytes[15]) == machine
            ? own
            : (own == base::ByteOrder::Little ? base::ByteOrder::Big : base::ByteOrder::Little);
    const std::int32_t n = base::load_i32(bytes.data(), kHeaderSize, order);
    const std::int32_t t = base::load_i32(bytes.data(), kHeaderSize + 4, order);
    if (n < 0 || t < 0) return false;
    // Computed in 64 bits: the largest count times 12 is about 25.8 billion and would wrap in 32.
    const std::uint64_t entryBytes = std::uint64_t(n) * kEntrySize;
    const std::uint64_t textBytes = std::uint64_t(t) * 2;
    // Both checks come before the resizes below, so a false count cannot ask for more memory than
    // the input justifies.
    if (!base::in_bounds(kCountsEnd, entryBytes, bytes.size())) return false;
    if (!base::in_bounds(kCountsEnd + entryBytes, textBytes, bytes.size())) return false;

    MessageTable result;
    result.entries.resize(static_cast<std::size_t>(n));
    const std::uint8_t* p = bytes.data() + kCountsEnd;
    for (std::size_t i = 0; i < result.entries.size(); ++i, p += kEntrySize) {
        result.entries[i].number = base::load_i32(p, 0, order);
        // Length and offset are taken over unchecked; Lookup tests them against the text at each
        // use.
        result.entries[i].length = base::load_i32(p, 4, order);
        result.entries[i].offset = base::load_i32(p, 8, order);
    }
    result.text.resize(static_cast<std::size_t>(t));
    for (std::size_t i = 0; i < result.text.size(); ++i, p += 2)
        result.text[i] = static_cast<char16_t>(base::load_u16(p, 0, order));
    table = std::move(result);
    return true;
}

// Counterpart of ParseLanguageFile. Header bytes other than the magic and byte 15 stay zero.
std::vector<std::uint8_t> BuildLanguageFile(const MessageTable& table, char byteOrder) {
    const base::ByteOrder order = OrderFromLetter(byteOrder);
    std::vector<std::uint8_t> out(kCountsEnd + table.entries.size() * kEntrySize + table.text.size() * 2, 0);
    std::memcpy(out.data(), kMagic, 5);
    // Stores 'L' for any letter but 'B', as OrderFromLetter decides, so the mark agrees with the
    // order the numbers are written in.
    out[15] = static_cast<std::uint8_t>(byteOrder == 'B' ? 'B' : 'L');
    base::store_i32(out.data(), kHeaderSize, static_cast<std::int32_t>(table.entries.size()), order);
    base::store_i32(out.data(), kHeaderSize + 4, static_cast<std::int32_t>(table.text.size()), order);
    std::size_t off = kCountsEnd;
    for (const MessageEntry& e : table.entries) {
        base::store_i32(out.data(), off, e.number, order);
        base::store_i32(out.data(), off + 4, e.length, order);
        base::store_i32(out.data(), off + 8, e.offset, order);
        off += kEntrySize;
    }
    for (char16_t c : table.text) {
        base::store_u16(out.data(), off, static_cast<std::uint16_t>(c), order);
        off += 2;
    }
    return out;
}

CMessageCatalog& CMessageCatalog::Instance() {
    static CMessageCatalog instance;
    return instance;
}

CMessageCatalog::CMessageCatalog() {
    // The nameless initial catalogue stays at index 0 for the whole life of the object, so front()
    // is valid everywhere.
    m_catalogues.push_back(std::make_unique<Catalogue>());
    m_current = m_catalogues.front().get();
    g_currentTable = &kEmptyTable;
    CWideString::SetMessageSource(&MessageSourceForStrings);
}

CMessageCatalog::~CMessageCatalog() {
    // Strings may outlive this object; without the reset they would go on asking a catalogue whose
    // tables are gone.
    CWideString::SetMessageSource(nullptr);
    g_currentTable = &kEmptyTable;
}

// The reference lives as long as the current catalogue; Clear destroys every one but the initial.
const CWideString& CMessageCatalog::CurrentName() const { return m_current->name; }

// `catalogue` must be an element of m_catalogues, as only its address is kept.
void CMessageCatalog::MakeCurrent(const Catalogue* catalogue) noexcept {
    m_current = catalogue;
    // The initial catalogue holds the built-in empty table.
    g_currentTable = catalogue == m_catalogues.front().get() ? &kEmptyTable : &catalogue->table;
}

// When every attempt fails the result is 0 and the current catalogue stays, since the loaders
// change nothing before Append.
int CMessageCatalog::Load(const CWideString& fileName) {
    if (m_current->name.CompareNoCase(fileName) == 0) return 1;
    if (Select(fileName)) return 1;
    if (LoadCatalogFile(fileName)) return 1;
    return LoadRecordFile(fileName);
}

// Searches memory only. Append does not look for duplicates, so if a loader was called directly
// twice with one name, the older catalogue is found.
int CMessageCatalog::Select(const CWideString& fileName) {
    for (const auto& c : m_catalogues) {
        if (c->name.View() == fileName.View()) {
            MakeCurrent(c.get());
            return 1;
        }
    }
    return 0;
}

void CMessageCatalog::Append(const CWideString& fileName, MessageTable&& table) {
    auto c = std::make_unique<Catalogue>();
    c->name = fileName;
    c->table = std::move(table);
    m_catalogues.push_back(std::move(c));
    MakeCurrent(m_catalogues.back().get());
}

// Reads the fixed 264 bytes first and the rest only after the counts prove plausible. File closes
// itself on every early return.
int CMessageCatalog::LoadCatalogFile(const CWideString& fileName) {
    File f = OpenForReading(fileName);
    if (!f) return 0;
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> head(kCountsEnd);
    if (!ReadExactly(f.get(), head.data(), head.size())) return 0;
    if (std::memcmp(head.data(), kMagic, 5) != 0) return 0;
    // Read only as far as the counts say, once they are known to fit in the file.
    const char machine = MachineByteOrderLetter();
    const base::ByteOrder own = OrderFromLetter(machine);
    const base::ByteOrder order =
        static_cast<char>(head[15]) == machine
            ? own
            : (own == base::ByteOrder::Little ? base::ByteOrder::Big : base::ByteOrder::Little);
    const std::int32_t n = base::load_i32(head.data(), kHeaderSize, order);
    const std::int32_t t = base::load_i32(head.data(), kHeaderSize + 4, order);
    if (n < 0 || t < 0) return 0;
    // For 100 entries and 3000 characters this is 264 + 1200 + 6000 = 7464 bytes; a longer file is
    // accepted and its tail not read.
    const std::uint64_t need = kCountsEnd + std::uint64_t(n) * kEntrySize + std::uint64_t(t) * 2;
    if (need > fileSize) return 0;
    // Growing the vector keeps the bytes already read, so the parser below gets one continuous
    // image.
    head.resize(static_cast<std::size_t>(need));
    if (!ReadExactly(f.get(), head.data() + kCountsEnd, head.size() - kCountsEnd)) return 0;
    MessageTable table;
    if (!ParseLanguageFile(head, table)) return 0;
    Append(fileName, std::move(table));
    return 1;
}

// The record format holds a record with two counts, then the entries, then the text. It carries no
// order letter, so numbers are taken in this machine's order.
int CMessageCatalog::LoadRecordFile(const CWideString& fileName) {
    RecordFile f = OpenRecordFile(fileName.View());
    if (!f) return 0;
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0) return 0;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    const base::ByteOrder own = base::machine_order();

    std::uint8_t counts[8];
    if (!ReadRecord(f.get(), counts, 8)) return 0;
    const std::int32_t n = base::load_i32(counts, 0, own);
    const std::int32_t w = base::load_i32(counts, 4, own);
    if (n < 0 || w < 0) return 0;
    const std::uint64_t entryBytes = std::uint64_t(n) * kEntrySize;
    // The second count is in units of four bytes, each byte being one character: a count of 10
    // means 40 characters.
    const std::uint64_t textBytes = std::uint64_t(w) * 4;
    // The data alone cannot be larger than the file.
    if (entryBytes + textBytes > fileSize) return 0;

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(entryBytes));
    // 39996 is 3333 entries of 12 bytes, so no entry is split between records. 5000 entries, 60000
    // bytes, are read as 39996 and then 20004.
    constexpr std::uint64_t kEntryChunk = 39996, kTextChunk = 40000;
    for (std::uint64_t done = 0; done < entryBytes;) {
        const std::uint64_t len = std::min(kEntryChunk, entryBytes - done);
        if (!ReadRecord(f.get(), buffer.data() + done, static_cast<std::int32_t>(len))) return 0;
        done += len;
    }
    MessageTable table;
    table.entries.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        const std::uint8_t* p = buffer.data() + i * kEntrySize;
        table.entries[i].number = base::load_i32(p, 0, own);
        table.entries[i].length = base::load_i32(p, 4, own);
        // Stored offsets count from 1; 0 or below means the entry has no text.
        const std::int64_t stored = base::load_i32(p, 8, own);
        // A stored 1 becomes 0. The -1 fails the offset test in Lookup, so the number is found but
        // its text is empty.
        table.entries[i].offset = stored > 0 ? static_cast<std::int32_t>(stored - 1) : -1;
    }
    // The buffer can be reused because the entries have already been decoded from it.
    buffer.assign(static_cast<std::size_t>(textBytes), 0);
    for (std::uint64_t done = 0; done < textBytes;) {
        const std::uint64_t len = std::min(kTextChunk, textBytes - done);
        if (!ReadRecord(f.get(), buffer.data() + done, static_cast<std::int32_t>(len))) return 0;
        done += len;
    }
    table.text.resize(buffer.size());
    // The bytes are unsigned, so each value from 0 to 255 becomes the character with the same
    // code.
    for (std::size_t i = 0; i < buffer.size(); ++i) table.text[i] = static_cast<char16_t>(buffer[i]);
    CloseRecordFile(f);
    Append(fileName, std::move(table));
    return 1;
}

void CMessageCatalog::Clear() {
    // Must come before the resize, which destroys the catalogue both current pointers may refer
    // to.
    MakeCurrent(m_catalogues.front().get());
    m_catalogues.resize(1);
}

// The view points into the catalogue's own text and becomes invalid when Clear destroys that
// catalogue.
int CMessageCatalog::Lookup(std::int32_t number, std::u16string_view& text) {
    text = {};
    const MessageTable& t = *g_currentTable;
    const std::int32_t index =
        FindMessageIndex(t.entries.data(), 0, static_cast<std::int32_t>(t.entries.size()), number);
    if (index < 0) return 0;
    const MessageEntry& e = t.entries[static_cast<std::size_t>(index)];
    // An entry that points outside the text has no text.
    if (e.length > 0 && e.offset >= 0 &&
        base::in_bounds(std::uint64_t(e.offset), std::uint64_t(e.length), t.text.size()))
        text = std::u16string_view(t.text).substr(static_cast<std::size_t>(e.offset),
                                                  static_cast<std::size_t>(e.length));
    return 1;
}
