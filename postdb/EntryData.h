// CData: the entry object every kind of database entry (post, revised post,
// machine model) is held in, as the post database loads and saves it.
//
// The database fills the directory fields (names, texts, entry words) and
// hands the object its entry chain through ReadEntry and WriteEntry; what an
// entry stores in its sections is the entry class's business. The entry
// classes derive from CData and implement its pure operations.
//
// Every entry owns a common-area image: a flat block holding its named common
// areas byte for byte as the sections store them. CData keeps the registry of
// those areas (name, number, size, flag word, place), the growable macro-code
// buffer, the dialog records with their data and the comments text. The
// header words the image reserves for those buffers (48004-48043) are kept as
// members here; their bytes in the image are never used.
#pragma once

#include "WideString.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CPostDatabase;

// Entry kinds as the directory stores them.
inline constexpr std::int32_t kEntryPost = 0;      // CPostData
inline constexpr std::int32_t kEntryModel = 1;     // CModelData
inline constexpr std::int32_t kEntryRevPost = 2;   // CRevPostData
inline constexpr std::int32_t kEntryUnknown = -1;

// The directory's tag text of a post: 8 bytes of its TEXT area (which starts
// the common-area image).
inline constexpr std::size_t kTagTextOffset = 11908;
inline constexpr std::size_t kTagTextLength = 8;

// One named area of an entry's image.
struct AreaRecord {
    CWideString name;             // upper case, at most 8 characters
    std::int32_t bytes = 0;
    std::int32_t flags = 0;       // negative: a work area, never stored or converted
    std::uint8_t* address = nullptr;
    std::int32_t number = 0;      // three-digit area number
};

// Dialog records: 28 bytes each, 16 bytes of characters then three integers.
inline constexpr std::int32_t kDialogRecordBytes = 28;
inline constexpr std::int32_t kDialogValue = 16;
inline constexpr std::int32_t kDialogOffset = 20;
inline constexpr std::int32_t kDialogLength = 24;

class CData {
public:
    // `image` is the entry's common-area image, owned by the derived object.
    explicit CData(std::uint8_t* image = nullptr, std::size_t imageBytes = 0);
    virtual ~CData();
    CData(const CData&) = delete;
    CData& operator=(const CData&) = delete;

    // --- operations of every entry kind, in their original slot order ---------
    virtual std::int32_t GetSubRevision() const = 0;
    virtual void SwapByteOrder() = 0;
    virtual int IsUndefined() const = 0;
    // Reads the entry whose chain starts at `firstBlock`; name (8), release (3)
    // and version (2) are the directory's texts, `storedSignature` its 16
    // signature bytes. 1 on success.
    virtual int ReadEntry(std::int32_t firstBlock, const char* name, const char* release, const char* version,
                          const std::uint8_t* storedSignature, int upgrade, int conversion,
                          CPostDatabase& database) = 0;
    // Writes the entry into a new chain; fills the 17-byte signature buffer and
    // the chain's first and last block. 1 on success.
    virtual int WriteEntry(std::uint8_t* signature, const char* name, const char* release, const char* version,
                           const char* date, const char* time, std::int32_t& firstBlock, std::int32_t& lastBlock,
                           std::int32_t machineNumber, std::int32_t secondWord, CPostDatabase& database) = 0;
    // Base rule: data of release 140 or later stored in the other byte order is
    // converted to the machine's order. Always 1.
    virtual int Upgrade(int conversion, std::int32_t dataRelease, std::int32_t targetRelease,
                        std::int32_t& subRevision);
    virtual int ReadComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& database) = 0;
    virtual int IsAreaUsed(std::int32_t n) = 0;

    // The kind of this object (kEntryPost, kEntryModel, kEntryRevPost), or
    // kEntryUnknown; EntryKindOf asks it.
    virtual std::int32_t EntryKind() const { return kEntryUnknown; }

    // --- comments text: kept as the raw bytes the section carries --------------
    // Stores the narrow form of the text; returns its length in bytes.
    std::int32_t SetCommentsText(const CWideString& text);
    void SetCommentsBytes(std::string bytes) { m_comments = std::move(bytes); }
    const std::string& GetCommentsBytes() const noexcept { return m_comments; }
    CWideString GetCommentsText() const;

    // --- area registry (positions are 1-based in registration order) -----------
    const AreaRecord* FindAreaByNumber(std::int32_t number) const;
    AreaRecord* FindAreaByNumber(std::int32_t number);
    // Exact match: same length, same characters, case matters.
    const AreaRecord* FindAreaByName(const CWideString& name) const;
    AreaRecord* FindAreaByName(const CWideString& name);
    std::int32_t AreaPosition(const CWideString& name) const;
    // Flag word of the n-th area; 0 for a position outside 1..count.
    std::int32_t GetAreaFlags(std::int32_t n) const;
    std::int32_t AreaCount() const noexcept { return static_cast<std::int32_t>(m_areas.size()); }
    const std::deque<AreaRecord>& Areas() const noexcept { return m_areas; }
    std::deque<AreaRecord>& Areas() noexcept { return m_areas; }
    // Resets the whole area (nothing for null).
    void ResetArea(const AreaRecord* area);
    // TEXT: the bytes become blanks; SYMBOL: its count, texts and tables are
    // emptied (offset and count ignored); any other area: count / 4 words
    // from word offset / 4 become the undefined word. Clipped to the area.
    void ResetAreaBytes(const AreaRecord* area, std::int64_t offset, std::int64_t count);
    // Copies into the area at offset (overlap allowed); clipped to the area.
    void CopyIntoArea(const AreaRecord* area, std::int64_t offset, const void* source, std::int64_t length);
    // USER entry count 0.
    void ClearMacroEntries();

    // --- macro buffer (positions 0-based, in bytes) ----------------------------
    // Grows the capacity to a multiple of 65536 that holds n bytes (at least
    // 65536); 1 when a buffer exists afterwards.
    int ReserveMacroBuffer(std::int64_t n);
    int WriteMacroBytes(std::int64_t position, std::int64_t length, const void* source);
    int SetMacroLength(std::int64_t n);
    int ReadMacroBytes(std::int64_t position, std::int64_t length, void* destination) const;
    std::uint8_t* GetMacroBuffer() noexcept { return m_macro.empty() ? nullptr : m_macro.data(); }
    const std::uint8_t* GetMacroBuffer() const noexcept { return m_macro.empty() ? nullptr : m_macro.data(); }
    std::int64_t GetMacroCapacity() const noexcept { return static_cast<std::int64_t>(m_macro.size()); }
    std::int64_t GetMacroLength() const noexcept { return m_macroUsed; }

    // --- dialog records ----------------------------------------------------------
    // No records, no data (on construction and by the area reset).
    void ResetDialogRecords();
    // Installs records (28 bytes each, integers in the machine's order) and
    // their data buffer; the data's capacity and in-use count are its size.
    void SetDialogRecords(std::vector<std::uint8_t> records, std::int32_t count, std::vector<std::uint8_t> data);
    std::int32_t GetDialogRecordCount() const noexcept { return m_dialogCount; }
    std::uint8_t* GetDialogRecord(std::int32_t i) {
        return m_dialogRecords.data() + static_cast<std::size_t>(i) * kDialogRecordBytes;
    }
    const std::uint8_t* GetDialogRecord(std::int32_t i) const {
        return m_dialogRecords.data() + static_cast<std::size_t>(i) * kDialogRecordBytes;
    }
    const std::vector<std::uint8_t>& GetDialogData() const noexcept { return m_dialogData; }
    std::int64_t GetDialogDataLength() const noexcept { return m_dialogUsed; }
    // Copies each record's data in record order into a new buffer without
    // gaps and points the records at it. 0 (nothing changed) when a record's
    // offset and length do not lie inside the data.
    int CompactDialogData();
    // The three integers of each record, byte reversed.
    void SwapDialogRecordWords();

    // --- record streams of the dedicated post import ---------------------------
    // Skips segmented record data of `count` words, then reads the next word,
    // adds it to `count` and continues while it is positive. 1, or 0 when a
    // word cannot be read.
    static int SkipRecordWords(std::FILE* stream, std::int32_t& count);
    // Splits a coded number into two flags and a six-digit value. Always 1.
    static int SplitFlaggedNumber(std::int32_t number, std::int32_t& firstFlag, std::int32_t& secondFlag,
                                  std::int32_t& value);
    static void FillWords(void* destination, std::uint32_t value, std::int32_t wordsPerCopy, std::int32_t copies);

    // The common-area image (null for an entry without one) and its size.
    std::uint8_t* GetImage() noexcept { return m_image; }
    const std::uint8_t* GetImage() const noexcept { return m_image; }
    std::size_t GetImageSize() const noexcept { return m_imageBytes; }

    // --- fields the database and the entry classes fill, in their order --------
    char m_byteOrder;                  // byte-order letter of the loaded data
    std::int32_t m_status = 0;
    CWideString m_postName;            // entry name less its two-digit number
    std::int32_t m_machineNumber = -1;
    std::int32_t m_secondWord = 0;
    std::int32_t m_thirdWord = 0;
    CWideString m_fullName;            // NAME.REL;n
    CWideString m_subRevision;         // four digits, or empty
    std::int32_t m_postNumber = 1;
    CWideString m_machineDescriptor;   // up to 25 characters
    CWideString m_description;         // up to 48 characters
    CWideString m_dateTime;            // date (11) followed by time (12)

protected:
    void SetImage(std::uint8_t* image, std::size_t imageBytes) noexcept {
        m_image = image;
        m_imageBytes = imageBytes;
    }
    // Appends an area at `place` of the image.
    AreaRecord& RegisterArea(const char* name, std::int32_t number, std::int32_t bytes, std::int32_t place,
                             std::int32_t flags);
    void ClearAreaRegistry() { m_areas.clear(); }
    // The 512 SYMBOL texts of a post (outside the image); null for other kinds.
    void SetSymbolTexts(CWideString* texts) noexcept { m_symbolTexts = texts; }
    // Copies the comments, macro buffer (capacity = bytes in use) and dialog
    // records and data (capacity = bytes in use) of another entry.
    void CopyBuffersFrom(const CData& source);

private:
    std::uint8_t* m_image = nullptr;
    std::size_t m_imageBytes = 0;
    std::string m_comments;
    std::deque<AreaRecord> m_areas;
    std::vector<std::uint8_t> m_macro;     // its size is the capacity
    std::int64_t m_macroUsed = 0;
    std::int32_t m_dialogCount = 0;
    std::vector<std::uint8_t> m_dialogRecords;
    std::vector<std::uint8_t> m_dialogData;  // its size is the capacity
    std::int64_t m_dialogUsed = 0;
    CWideString* m_symbolTexts = nullptr;
};

// kEntryPost, kEntryModel or kEntryRevPost for an entry object; kEntryUnknown
// for anything else (a null pointer included).
std::int32_t EntryKindOf(const CData* entry);

// A new, empty entry object of the kind; null for an unknown kind.
std::unique_ptr<CData> EntryFactory(std::int32_t kind);

// How EntryFactory makes objects: by default MakeStandardEntry (PostData.h),
// the post, revised post and model classes; tests and tools may install one
// of their own. Returns the previous maker.
using EntryMaker = std::unique_ptr<CData> (*)(std::int32_t kind);
EntryMaker SetEntryMaker(EntryMaker maker);

// The comments of an entry without loading it: reads the 36-byte entry header
// and the first section header from the chain at `firstBlock`; when that
// section is COMMENTS with a non-zero length, its text goes into `text` and the
// result is 1. 0 otherwise (an unreadable entry header also shows 204000590).
int ReadEntryComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& database);
