// Pieces of writing an entry that the model and the post writers share.
#pragma once

#include "EntryData.h"
#include "EntrySections.h"
#include "Messages.h"
#include "PostDatabase.h"
#include "WideString.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace entry_writing {

// Shows one of the entry classes' own numbered messages, with an optional
// text argument. The database's message switch does not silence them (it is
// for the database's own operations); only the process-wide switch of
// ShowErrorText does.
inline void Show(CPostDatabase&, std::int32_t number, const CWideString* argument = nullptr) {
    if (argument) PushMessageArg("s", 0, 0.0, *argument);
    CWideString text;
    std::int32_t length = 0;
    FormatMessageText(number, CWideString(), text, length, 0);
    ShowErrorText(text);
}

// A 32-bit word of an image in the machine's own order.
inline std::int32_t NativeI32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void SetNativeI32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// The number of a three-digit release text; stops at the first non-digit.
inline std::int32_t ReleaseNumber(const char* release) {
    std::int32_t n = 0;
    for (int i = 0; i < 3; ++i) {
        if (release[i] < '0' || release[i] > '9') return n;
        n = n * 10 + (release[i] - '0');
    }
    return n;
}

// The entry name (8 characters, padded with blanks or zeros) gives the post
// name and its two-digit number; the date (11) and time (12) go together.
inline void TakeEntryName(CData& entry, const char* name, const char* date, const char* time) {
    std::size_t n = 8;
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == 0)) --n;
    const std::string trimmed(name, n);
    const std::size_t keep = trimmed.size() >= 2 ? trimmed.size() - 2 : 0;
    entry.m_postName = CWideString(trimmed.substr(0, keep).c_str());
    std::int32_t number = 0;
    TextToNumber(number, CWideString(trimmed.substr(keep).c_str()));
    entry.m_postNumber = number;
    entry.m_dateTime = CWideString(date, static_cast<std::int32_t>(strnlen(date, 11)));
    entry.m_dateTime += CWideString(time, static_cast<std::int32_t>(strnlen(time, 12)));
}

// MACRO: the code of every USER entry, in entry order. The position words of
// the entries follow the section's layout from Write until this object goes
// away (the USER area is written that way), then they are put back. `entries`
// has been checked against the USER area by the caller; each entry is
// `stride` bytes, its position and length at +4 and +8.
class MacroSectionWriter {
public:
    MacroSectionWriter(std::uint8_t* user, std::int32_t entries, std::int64_t stride)
        : m_user(user), m_entries(entries), m_stride(stride), m_positions(static_cast<std::size_t>(entries)) {}
    ~MacroSectionWriter() {
        for (std::int32_t i = 0; i < m_entries; ++i) Store(Entry(i) + 4, m_positions[static_cast<std::size_t>(i)]);
    }
    MacroSectionWriter(const MacroSectionWriter&) = delete;
    MacroSectionWriter& operator=(const MacroSectionWriter&) = delete;

    int Write(SectionWriter& w, const CData& entry) {
        std::int64_t total = 0, longest = 0;
        for (std::int32_t i = 0; i < m_entries; ++i) {
            std::uint8_t* e = Entry(i);
            m_positions[static_cast<std::size_t>(i)] = Load(e + 4);
            const std::int32_t length = Load(e + 8);
            if (length < 0 || total + length > 0x7FFFFFF0) return 0;
            Store(e + 4, static_cast<std::int32_t>(total + 1));
            total += length;
            longest = std::max<std::int64_t>(longest, length);
        }
        // The section holds whole words: the code is padded with zero bytes.
        const std::int64_t words = (total + 3) / 4;
        if (!w.WriteSectionHeader("MACRO", words)) return 0;
        std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::max<std::int64_t>(longest, 4)));
        for (std::int32_t i = 0; i < m_entries; ++i) {
            const std::int32_t length = Load(Entry(i) + 8);
            if (length == 0) continue;
            if (!entry.ReadMacroBytes(std::int64_t{m_positions[static_cast<std::size_t>(i)]} - 1, length,
                                      scratch.data()) ||
                !w.WriteBytes(scratch.data(), length))
                return 0;
        }
        const std::uint8_t zeros[4] = {};
        if (words * 4 > total && !w.WriteBytes(zeros, words * 4 - total)) return 0;
        return 1;
    }

private:
    static std::int32_t Load(const std::uint8_t* p) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void Store(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }
    std::uint8_t* Entry(std::int32_t i) const { return m_user + 4 + i * m_stride; }

    std::uint8_t* m_user;
    std::int32_t m_entries;
    std::int64_t m_stride;
    std::vector<std::int32_t> m_positions;
};

// DIALOG, when the entry has dialog records: compacted first.
inline int WriteDialogSection(SectionWriter& w, CData& entry) {
    if (entry.GetDialogRecordCount() <= 0) return 1;
    if (!entry.CompactDialogData()) return 0;
    const auto p = DialogPayload(entry, w.Order());
    return w.WriteSection("DIALOG", static_cast<std::int64_t>(p.size() / 4), p.data(),
                          static_cast<std::int64_t>(p.size()));
}

}  // namespace entry_writing
