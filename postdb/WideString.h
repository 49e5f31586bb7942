// CWideString: the launch panel's text type, a growable zero-terminated string
// of 16-bit characters that can also hand out a narrow copy of itself.
//
// Its memory layout is shared with the engine library (the record
// SLaunchOptions embeds strings by value): the fields below keep their order
// and widths; the engine reads the buffer and the length directly.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// Narrow text <-> 16-bit characters. Until a code page is chosen every byte
// widens to one character (and narrows back when below 0x100, else '?').
// "UTF-8" uses our own codec; any other name goes through iconv. Chosen once
// at start-up, before other threads run. Returns false (and keeps the previous
// choice) for a code page iconv does not know. nullptr or "" selects widening.
bool SetNarrowCodePage(const char* codeset);
const char* NarrowCodePage();  // "" while plain widening is in force

std::u16string NarrowToWide(std::string_view narrow);
std::string WideToNarrow(std::u16string_view wide);

class CWideString {
public:
    // Looks a message number up in the current language catalogue; fills
    // `out` and returns true when known. The catalogue installs it;
    // SetMessageSource gives back the source it replaces.
    using MessageSource = bool (*)(std::uint32_t number, CWideString& out);
    static MessageSource SetMessageSource(MessageSource source) noexcept;

    CWideString() noexcept = default;
    CWideString(const char* narrow);  // NOLINT: implicit, as texts are passed everywhere
    CWideString(const char16_t* wide);  // NOLINT
    CWideString(const CWideString& other);
    CWideString(CWideString&& other) noexcept;
    CWideString(const char* bytes, std::int32_t count);
    CWideString(const char16_t* wide, std::int32_t count);
    explicit CWideString(char c);
    explicit CWideString(char16_t c);
    explicit CWideString(std::uint32_t messageNumber);
    ~CWideString();

    CWideString& operator=(const CWideString& other);
    CWideString& operator=(CWideString&& other) noexcept;
    CWideString& operator=(const char* narrow);
    CWideString& operator=(const char16_t* wide);

    // Takes a block from AllocWideBlock (or malloc) of `sizeInChars` characters.
    void Adopt(char16_t* block, std::int32_t sizeInChars);
    static char16_t* AllocWideBlock(std::int32_t sizeInChars);

    const char16_t* GetText() const noexcept { return m_pText ? m_pText : SharedEmpty(); }
    std::int32_t GetLength() const noexcept { return m_pText ? m_nLength : 0; }
    std::int32_t GetCapacity() const noexcept { return m_pText ? m_nCapacity : 0; }
    bool IsEmpty() const noexcept { return GetLength() == 0; }
    bool HasBuffer() const noexcept { return m_pText != nullptr; }
    std::u16string_view View() const noexcept {
        return {GetText(), static_cast<std::size_t>(GetLength())};
    }
    char16_t GetAt(std::int32_t index) const noexcept {
        return index >= 0 && index < GetLength() ? m_pText[index] : u'\0';
    }

    const char* GetNarrow();

    void AssignNarrow(const char* bytes, std::int32_t count);
    void AssignWide(const char16_t* wide, std::int32_t count);

    bool LoadMessage(std::uint32_t messageNumber);
    // Windows-style wide formatting: %s and %ls take const char16_t*, %hs and
    // %S take const char*, %c takes a 16-bit character, %hc a narrow one.
    // The result holds at most 2047 characters; longer output is cut.
    template <class... Args>
    void Format(const CWideString& format, Args... args) {
        FormatFrom(&format, args...);
    }
    void FormatV(const CWideString& format, std::va_list args);

    CWideString Left(std::int32_t n) const;
    CWideString Right(std::int32_t n) const;
    CWideString Mid(std::int32_t start) const;
    CWideString Mid(std::int32_t start, std::int32_t n) const;

    std::int32_t Insert(std::int32_t index, const CWideString& other);

    std::int32_t Find(char c) const noexcept;
    std::int32_t Find(char16_t c) const noexcept;
    std::int32_t Find(const CWideString& pattern) const noexcept;
    std::int32_t ReverseFind(char c) const noexcept;
    std::int32_t FindOneOf(const CWideString& set) const noexcept;
    CWideString SpanExcluding(const CWideString& set) const;
    std::int32_t Count(char c) const noexcept;

    void Empty() noexcept;
    void SetLength(std::int32_t n, char16_t fill = u'\0');
    void TrimLeft() noexcept;
    void TrimRight() noexcept;
    void MakeUpper() noexcept;

    CWideString& operator+=(const CWideString& other);
    CWideString& operator+=(const char* narrow);
    CWideString& operator+=(char c);
    CWideString& operator+=(char16_t c);

    int Compare(const CWideString& other) const noexcept;
    int CompareNoCase(const CWideString& other) const noexcept;

    static const char16_t* SharedEmpty() noexcept;

private:
    void FormatFrom(const CWideString* format, ...);
    // Makes room for n characters by the growth rule; returns how many fit
    // (less than n only with the fixed-capacity flag).
    std::int32_t Reserve(std::int32_t n);
    void AppendChars(const char16_t* chars, std::int32_t count);
    void Release() noexcept;

    // Layout shared with the engine: keep order and widths.
    char16_t* m_pText = nullptr;
    std::int32_t m_nLength = 0;
    std::int32_t m_nCapacity = 0;
    std::int32_t m_bFixedCapacity = 0;
    char* m_pNarrow = nullptr;
    std::int32_t m_nReserved = 0;

    friend struct CWideStringLayout;
};

// Checked where the layout is relied on (the engine record).
struct CWideStringLayout {
    static constexpr std::size_t text = offsetof(CWideString, m_pText);
    static constexpr std::size_t length = offsetof(CWideString, m_nLength);
    static constexpr std::size_t capacity = offsetof(CWideString, m_nCapacity);
    static constexpr std::size_t fixedCapacity = offsetof(CWideString, m_bFixedCapacity);
    static constexpr std::size_t narrow = offsetof(CWideString, m_pNarrow);
    static constexpr std::size_t reserved = offsetof(CWideString, m_nReserved);
};
static_assert(sizeof(void*) == 8, "the engine record layout below is the x86_64 one");
static_assert(CWideStringLayout::text == 0 && CWideStringLayout::length == 8 &&
              CWideStringLayout::capacity == 12 && CWideStringLayout::fixedCapacity == 16 &&
              CWideStringLayout::narrow == 24 && CWideStringLayout::reserved == 32);
static_assert(sizeof(CWideString) == 40);

CWideString operator+(const CWideString& left, const char* right);
CWideString operator+(const char* left, const CWideString& right);
CWideString operator+(const CWideString& left, const CWideString& right);

std::ostream& operator<<(std::ostream& out, const CWideString& text);
