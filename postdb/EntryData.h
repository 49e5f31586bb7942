// CData: the entry object every kind of database entry (post, revised post,
// machine model) is held in, as the post database loads and saves it.
//
// The database fills the directory fields (names, texts, entry words) and
// hands the object its entry chain through ReadEntry and WriteEntry; what an
// entry stores in its sections is the entry class's business. The entry
// classes derive from CData and implement its pure operations.
#pragma once

#include "WideString.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

private:
    std::uint8_t* m_image = nullptr;
    std::size_t m_imageBytes = 0;
    std::string m_comments;
};

// kEntryPost, kEntryModel or kEntryRevPost for an entry object; kEntryUnknown
// for anything else (a null pointer included).
std::int32_t EntryKindOf(const CData* entry);

// A new, empty entry object of the kind; null for an unknown kind.
std::unique_ptr<CData> EntryFactory(std::int32_t kind);

// How EntryFactory makes objects. The entry classes install theirs; tests and
// tools may install one of their own. Returns the previous maker.
using EntryMaker = std::unique_ptr<CData> (*)(std::int32_t kind);
EntryMaker SetEntryMaker(EntryMaker maker);

// The comments of an entry without loading it: reads the 36-byte entry header
// and the first section header from the chain at `firstBlock`; when that
// section is COMMENTS with a non-zero length, its text goes into `text` and the
// result is 1. 0 otherwise (an unreadable entry header also shows 204000590).
int ReadEntryComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& database);
