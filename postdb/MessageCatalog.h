// Language catalogues: tables of (message number, text) loaded from language
// files. Every catalogue loaded stays in memory; one of them is current, and
// numbered message texts (CWideString::LoadMessage) come from it.
#pragma once

#include "WideString.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct MessageEntry {
    std::int32_t number = 0;
    std::int32_t length = 0;  // characters
    std::int32_t offset = 0;  // first character in the text, 0-based
};

struct MessageTable {
    std::vector<MessageEntry> entries;  // ascending message numbers
    std::u16string text;
};

// Binary search from `first` over `count` entries; the index or -1.
std::int32_t FindMessageIndex(const MessageEntry* table, std::int32_t first, std::int32_t count,
                              std::int32_t number);

// Decodes a binary language file held in memory: magic "TOLVL", byte 15 the
// writer's byte order, entry count and text length at 256 and 260, then the
// entries and the text. False when the magic differs or the counts do not fit
// in the bytes given.
bool ParseLanguageFile(std::span<const std::uint8_t> bytes, MessageTable& table);

// Writes a binary language file image in the given byte order ('L' or 'B');
// the entries must already be sorted.
std::vector<std::uint8_t> BuildLanguageFile(const MessageTable& table, char byteOrder);

class CMessageCatalog {
public:
    static CMessageCatalog& Instance();

    int Load(const CWideString& fileName);
    int Select(const CWideString& fileName);
    int LoadCatalogFile(const CWideString& fileName);
    int LoadRecordFile(const CWideString& fileName);
    void Clear();

    // The text of a message in the current catalogue: 1 and the text (empty
    // for an entry of length 0 or one that points outside the text), or 0
    // when the number is not there.
    static int Lookup(std::int32_t number, std::u16string_view& text);

    // Name of the current catalogue's file ("" for the built-in empty one).
    const CWideString& CurrentName() const;
    std::size_t LoadedCount() const noexcept { return m_catalogues.size(); }

    CMessageCatalog(const CMessageCatalog&) = delete;
    CMessageCatalog& operator=(const CMessageCatalog&) = delete;
    ~CMessageCatalog();

private:
    struct Catalogue {
        CWideString name;
        MessageTable table;
    };

    CMessageCatalog();
    void Append(const CWideString& fileName, MessageTable&& table);
    void MakeCurrent(const Catalogue* catalogue) noexcept;

    std::vector<std::unique_ptr<Catalogue>> m_catalogues;  // load order; [0] the initial one
    const Catalogue* m_current = nullptr;
};
