/*
 * Keeps the data common to the database's entry objects: a registry of named areas over an image
 * owned by the derived object, a macro buffer, dialog records whose offsets point into a separate
 * data buffer, and the comments text. The lookups hand out area records, and the reset and copy
 * operations write through the address stored in such a record. Integers in the image and the
 * dialog records are handled in the machine's byte order, so data loaded in the other order has to
 * be swapped before these operations use it. The free functions at the end create entries through
 * a replaceable maker and read comments straight from a chain without building an entry.
 */
#include "EntryData.h"

#include "AreaRegistry.h"
#include "BinaryRecords.h"
#include "Messages.h"
#include "PostDatabase.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

std::unique_ptr<CData> MakeStandardEntry(std::int32_t kind);

namespace {

constexpr std::int32_t kMsgEntryDamaged = 204000590;

// A function-local static is set up on first use, so SetEntryMaker also works during the start-up
// of other sources. The reference lets SetEntryMaker assign through it.
EntryMaker& Maker() {
    // The entry classes of the post database (PostData.cpp).
    static EntryMaker maker = &MakeStandardEntry;
    return maker;
}

}  // namespace

// Starting with the machine's own letter makes Upgrade leave a fresh entry unswapped until a
// loader records another letter. A null image forces the size to 0.
CData::CData(std::uint8_t* image, std::size_t imageBytes)
    : m_byteOrder(MachineByteOrderLetter()), m_image(image), m_imageBytes(image ? imageBytes : 0) {}

CData::~CData() = default;

namespace {

std::int32_t NativeWord(const std::uint8_t* p) { return base::load_i32(p, 0, base::machine_order()); }
void SetNativeWord(std::uint8_t* p, std::int32_t v) { base::store_i32(p, 0, v, base::machine_order()); }

// The part of [offset, offset + count) that lies inside an area of `bytes`.
bool ClipToArea(std::int64_t bytes, std::int64_t& offset, std::int64_t& count) {
    // A negative offset is refused, not shifted to 0. With 100 bytes, offset 90 and count 20, the
    // count becomes 10; comparing with bytes - offset avoids forming offset + count, which could
    // overflow.
    if (offset < 0 || count <= 0 || offset >= bytes) return false;
    count = std::min(count, bytes - offset);
    return true;
}

}  // namespace

// The returned reference survives later registrations because a deque does not move its elements
// on push_back; ClearAreaRegistry ends it. Duplicates are not rejected, and the lookups find the
// one registered first.
AreaRecord& CData::RegisterArea(const char* name, std::int32_t number, std::int32_t bytes, std::int32_t place,
                                std::int32_t flags) {
    AreaRecord r;
    r.name = CWideString(name);
    r.bytes = bytes;
    r.flags = flags;
    // The address is computed once, here. SetImage does not update existing records, so the image
    // must be set before its areas are registered.
    r.address = m_image ? m_image + place : nullptr;
    r.number = number;
    m_areas.push_back(std::move(r));
    return m_areas.back();
}

const AreaRecord* CData::FindAreaByNumber(std::int32_t number) const {
    for (const AreaRecord& a : m_areas)
        if (a.number == number) return &a;
    return nullptr;
}
AreaRecord* CData::FindAreaByNumber(std::int32_t number) {
    // as_const selects the const overload; without it this function would call itself endlessly.
    return const_cast<AreaRecord*>(std::as_const(*this).FindAreaByNumber(number));
}

const AreaRecord* CData::FindAreaByName(const CWideString& name) const {
    for (const AreaRecord& a : m_areas)
        if (a.name.View() == name.View()) return &a;
    return nullptr;
}
AreaRecord* CData::FindAreaByName(const CWideString& name) {
    return const_cast<AreaRecord*>(std::as_const(*this).FindAreaByName(name));
}

std::int32_t CData::AreaPosition(const CWideString& name) const {
    std::int32_t n = 0;
    for (const AreaRecord& a : m_areas) {
        ++n;
        if (a.name.View() == name.View()) return n;
    }
    // Positions start at 1, so 0 can mean "not found", and GetAreaFlags answers 0 for it.
    return 0;
}

std::int32_t CData::GetAreaFlags(std::int32_t n) const {
    if (n < 1 || n > AreaCount()) return 0;
    return m_areas[static_cast<std::size_t>(n - 1)].flags;
}

void CData::ResetArea(const AreaRecord* area) {
    if (area) ResetAreaBytes(area, 0, area->bytes);
}

void CData::ResetAreaBytes(const AreaRecord* area, std::int64_t offset, std::int64_t count) {
    // This test precedes the SYMBOL case, so a count of 0 leaves even that area untouched,
    // although its reset otherwise ignores the count.
    if (!area || !area->address || count == 0) return;
    std::uint8_t* p = area->address;
    if (area->number == kAreaSymbol) {
        if (area->bytes < symbol::kWords) return;
        SetNativeWord(p, 0);
        if (m_symbolTexts)
            for (int i = 0; i < symbol::kTextCount; ++i) m_symbolTexts[i] = CWideString();
        // One call clears both tables, which relies on the large table directly following the
        // small one.
        std::memset(p + symbol::kSmallTable, 0, symbol::kSmallTableBytes + symbol::kLargeTableBytes);
        return;
    }
    if (!ClipToArea(area->bytes, offset, count)) return;
    if (area->number == kAreaText) {
        std::memset(p + offset, ' ', static_cast<std::size_t>(count));
        return;
    }
    // Offset and count are each rounded down to words: in a 100-byte area, offset 6 and count 9
    // give first = 1 and words = 2, so bytes 4 to 11 are filled.
    const std::int64_t first = offset / 4;
    const std::int64_t words = std::min(count / 4, area->bytes / 4 - first);
    FillWords(p + 4 * first, kUndefinedWord, 1, static_cast<std::int32_t>(std::max<std::int64_t>(words, 0)));
}

void CData::CopyIntoArea(const AreaRecord* area, std::int64_t offset, const void* source, std::int64_t length) {
    if (!area || !area->address || !source || length == 0) return;
    if (!ClipToArea(area->bytes, offset, length)) return;
    std::memmove(area->address + offset, source, static_cast<std::size_t>(length));
}

void CData::ClearMacroEntries() {
    // Zeroes just the count word at the start of the area; the bytes after it stay as they are.
    if (const AreaRecord* user = FindAreaByNumber(kAreaUser); user && user->address) SetNativeWord(user->address, 0);
}

int CData::ReserveMacroBuffer(std::int64_t n) {
    constexpr std::int64_t kStep = 65536;
    // A buffer no chain could carry is refused like a failed allocation.
    constexpr std::int64_t kMostBytes = std::int64_t{0x7FFF} * kStep;
    // An existing buffer that is large enough is kept, so capacity does not shrink here. An empty
    // vector counts as no buffer, even for n = 0.
    if (!m_macro.empty() && n <= GetMacroCapacity()) return 1;
    // Rounds up to whole steps: 1 and 65536 both give 65536, while 65537 gives 131072.
    const std::int64_t capacity = n <= 0 ? kStep : ((n - 1) / kStep + 1) * kStep;
    if (capacity > kMostBytes) return 0;
    try {
        // Old content is kept and new bytes are zero. Growth may move the buffer, so pointers from
        // GetMacroBuffer must be fetched again; if allocation fails, the old buffer stays intact.
        m_macro.resize(static_cast<std::size_t>(capacity), 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int CData::WriteMacroBytes(std::int64_t position, std::int64_t length, const void* source) {
    if (position < 0 || length < 0) return 0;
    if (!ReserveMacroBuffer(position + length)) return 0;
    // With a null source the range is still reserved and counted as used, but its bytes are left
    // alone.
    if (length > 0 && source) std::memcpy(m_macro.data() + position, source, static_cast<std::size_t>(length));
    // Writing can only raise the used length. With 50 bytes in use, writing 20 at position 100
    // makes it 120, gap included; SetMacroLength is the way to lower it.
    m_macroUsed = std::max(m_macroUsed, position + length);
    return 1;
}

int CData::SetMacroLength(std::int64_t n) {
    // Does not allocate: to raise the length, reserve the capacity first.
    if (n < 0 || n > GetMacroCapacity()) return 0;
    m_macroUsed = n;
    return 1;
}

int CData::ReadMacroBytes(std::int64_t position, std::int64_t length, void* destination) const {
    // The limit is the used length, not the capacity, so reserved but unused bytes cannot be read.
    if (position < 0 || length < 0 || position + length > m_macroUsed) return 0;
    if (length > 0 && destination) std::memcpy(destination, m_macro.data() + position, static_cast<std::size_t>(length));
    return 1;
}

void CData::ResetDialogRecords() {
    m_dialogCount = 0;
    m_dialogRecords.clear();
    m_dialogData.clear();
    m_dialogUsed = 0;
}

void CData::SetDialogRecords(std::vector<std::uint8_t> records, std::int32_t count, std::vector<std::uint8_t> data) {
    // A record buffer too short for the count gives no records at all: 3 records need 84 bytes,
    // and 83 make the count 0. The negative test comes first because the cast would turn such a
    // count into a huge one.
    if (count < 0 || records.size() < static_cast<std::size_t>(count) * kDialogRecordBytes) count = 0;
    m_dialogCount = count;
    m_dialogRecords = std::move(records);
    m_dialogData = std::move(data);
    m_dialogUsed = static_cast<std::int64_t>(m_dialogData.size());
}

// Works in two passes: the first checks every record and sums the lengths, the second copies and
// rewrites offsets. Refusals therefore happen before any record changes. The record integers must
// already be in the machine's order.
int CData::CompactDialogData() {
    std::int64_t total = 0;
    for (std::int32_t i = 0; i < m_dialogCount; ++i) {
        const std::int64_t offset = NativeWord(GetDialogRecord(i) + kDialogOffset);
        const std::int64_t length = NativeWord(GetDialogRecord(i) + kDialogLength);
        // A record of length 0 passes with any offset, since nothing is read for it.
        if (length < 0 || (length > 0 && (offset < 0 || offset + length > m_dialogUsed))) return 0;
        total += length;
    }
    // Offsets are stored as signed 32-bit integers. The total can exceed the old data size,
    // because records sharing bytes each receive their own copy.
    if (total > 0x7FFFFFFF) return 0;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(total));
    std::int64_t at = 0;
    for (std::int32_t i = 0; i < m_dialogCount; ++i) {
        std::uint8_t* r = GetDialogRecord(i);
        const std::int64_t offset = NativeWord(r + kDialogOffset);
        const std::int64_t length = NativeWord(r + kDialogLength);
        if (length > 0) std::memcpy(data.data() + at, m_dialogData.data() + offset, static_cast<std::size_t>(length));
        // Lengths 10, 0 and 5 get offsets 0, 10 and 10; the empty record takes the place where the
        // next one starts.
        SetNativeWord(r + kDialogOffset, static_cast<std::int32_t>(at));
        at += length;
    }
    m_dialogData = std::move(data);
    m_dialogUsed = total;
    return 1;
}

void CData::SwapDialogRecordWords() {
    for (std::int32_t i = 0; i < m_dialogCount; ++i) {
        std::uint8_t* r = GetDialogRecord(i);
        // Reversing is its own inverse, so a second call restores the former order. The 16
        // characters at the front of the record are not touched.
        for (std::int32_t at : {kDialogValue, kDialogLength, kDialogOffset}) std::reverse(r + at, r + at + 4);
    }
}

void CData::CopyBuffersFrom(const CData& source) {
    m_comments = source.m_comments;
    m_macro.clear();
    m_macroUsed = 0;
    if (!source.m_macro.empty()) {
        // Copies the used bytes, not the spare capacity. A source buffer with nothing in use
        // leaves this entry without a buffer until the next reserve.
        m_macro.assign(source.m_macro.begin(), source.m_macro.begin() + source.m_macroUsed);
        m_macroUsed = source.m_macroUsed;
    }
    m_dialogCount = source.m_dialogCount;
    m_dialogRecords.assign(source.m_dialogRecords.begin(),
                           source.m_dialogRecords.begin() +
                               static_cast<std::ptrdiff_t>(source.m_dialogCount) * kDialogRecordBytes);
    m_dialogData.assign(source.m_dialogData.begin(), source.m_dialogData.begin() + source.m_dialogUsed);
    m_dialogUsed = source.m_dialogUsed;
}

int CData::SkipRecordWords(std::FILE* stream, std::int32_t& count) {
    std::int64_t c = count;
    while (c > 0) {
        std::int64_t bytes = 4 * c;
        while (bytes > 0) {
            const std::int64_t segment = std::min<std::int64_t>(bytes, 128);
            // Data lies in segments of up to 128 bytes, each taking 2 further bytes in the stream:
            // 40 words are 160 bytes, skipped as 130 and 34. Seeking past the end can succeed, so
            // truncation may first show in the fread below.
            if (std::fseek(stream, static_cast<long>(segment + 2), SEEK_CUR) != 0) return 0;
            bytes -= segment;
        }
        std::uint8_t word[4];
        if (std::fread(word, 1, 4, stream) != 4) return 0;
        c = NativeWord(word);
        // The word that ends the loop is added too, so a negative one lowers the count. Starting
        // with 40 and reading 10, then 0, ends at 50.
        count = static_cast<std::int32_t>(static_cast<std::int64_t>(count) + c);
    }
    return 1;
}

int CData::SplitFlaggedNumber(std::int32_t number, std::int32_t& firstFlag, std::int32_t& secondFlag,
                              std::int32_t& value) {
    const bool negative = number < 0;
    // Widened before negation because the lowest 32-bit integer has no positive counterpart.
    std::int64_t magnitude = negative ? -static_cast<std::int64_t>(number) : number;
    firstFlag = 0;
    secondFlag = 0;
    // The ten-million flag must come off before the one-million test. For -11234567, both flags
    // become 1 and the value is -234567, the sign being put back at the end.
    if (magnitude > 9999999) {
        firstFlag = 1;
        magnitude -= 10000000;
    }
    if (magnitude > 999999) {
        secondFlag = 1;
        magnitude -= 1000000;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return 1;
}

void CData::FillWords(void* destination, std::uint32_t value, std::int32_t wordsPerCopy, std::int32_t copies) {
    auto* p = static_cast<std::uint8_t*>(destination);
    const std::int64_t n = static_cast<std::int64_t>(std::max(wordsPerCopy, 0)) * std::max(copies, 0);
    // memcpy allows a destination that is not aligned to 4 bytes. Negative counts were turned into
    // 0 above, so they write nothing.
    for (std::int64_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, &value, 4);
}

int CData::Upgrade(int /*conversion*/, std::int32_t dataRelease, std::int32_t /*targetRelease*/,
                   std::int32_t& /*subRevision*/) {
    const char machine = MachineByteOrderLetter();
    if (dataRelease >= 140 && m_byteOrder != machine) {
        // The letter changes before the swap, so SwapByteOrder already sees the machine's letter,
        // and a repeated call does not swap the data back.
        m_byteOrder = machine;
        SwapByteOrder();
    }
    return 1;
}

std::int32_t CData::SetCommentsText(const CWideString& text) {
    m_comments = WideToNarrow(text.View());
    return static_cast<std::int32_t>(m_comments.size());
}

CWideString CData::GetCommentsText() const {
    const std::u16string wide = NarrowToWide(m_comments);
    return CWideString(wide.data(), static_cast<std::int32_t>(wide.size()));
}

std::int32_t EntryKindOf(const CData* entry) {
    if (!entry) return kEntryUnknown;
    const std::int32_t kind = entry->EntryKind();
    return kind == kEntryPost || kind == kEntryModel || kind == kEntryRevPost ? kind : kEntryUnknown;
}

std::unique_ptr<CData> EntryFactory(std::int32_t kind) {
    // Filtering here means an installed maker is asked for the three known kinds alone.
    if (kind != kEntryPost && kind != kEntryModel && kind != kEntryRevPost) return nullptr;
    EntryMaker maker = Maker();
    // Installing a null maker is allowed and makes the factory return null.
    if (!maker) return nullptr;
    try {
        return maker(kind);
    } catch (const std::bad_alloc&) {
        return nullptr;  // no memory for the entry's image
    }
}

EntryMaker SetEntryMaker(EntryMaker maker) {
    EntryMaker previous = Maker();
    Maker() = maker;
    return previous;
}

// The reads share block and position as a running place in the chain, so their order matters. The
// text is assigned just before success; on failure it keeps its old content.
int ReadEntryComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& database) {
    std::int32_t block = firstBlock;
    std::int32_t position = 0;
    std::uint8_t header[36];
    if (!database.ReadChained(header, block, position, sizeof header)) {
        CWideString message;
        std::int32_t length = 0;
        FormatMessageText(kMsgEntryDamaged, CWideString(), message, length, 0);
        ShowErrorText(message);
        return 0;
    }
    std::uint8_t section[12];
    if (!database.ReadChained(section, block, position, sizeof section)) return 0;
    if (std::memcmp(section, "COMMENTS", 8) != 0) return 0;
    // No entry is loaded, so nothing has been swapped; integers are decoded in the file's order
    // instead of the machine's.
    const std::int64_t words = base::load_i32(section, 8, database.FileOrder());
    if (words <= 0) return 0;
    // The section cannot be longer than the chains the file holds.
    const std::int64_t bytes = 4 * words;
    // Checked before allocating, so a damaged word count cannot request a huge buffer.
    if (bytes > database.ChainLimit()) return 0;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(bytes));
    if (!database.ReadChained(payload.data(), block, position, bytes)) return 0;
    const std::int64_t length = base::load_i32(payload.data(), 0, database.FileOrder());
    // The payload begins with a 4-byte length, followed by the text. With 4 words, or 16 bytes,
    // the length may be at most 12; bytes beyond it are ignored, and 0 gives an empty text with
    // result 1.
    if (length < 0 || length > bytes - 4) return 0;
    const std::u16string wide =
        NarrowToWide(std::string_view(reinterpret_cast<const char*>(payload.data()) + 4, static_cast<std::size_t>(length)));
    text = CWideString(wide.data(), static_cast<std::int32_t>(wide.size()));
    return 1;
}
