/*
 * Holds text as zero-terminated 16-bit characters in a malloc'ed buffer and converts it to and
 * from narrow text through one process-wide code page. Narrow input goes through NarrowToWide
 * before it is stored. Assignments and appends ask Reserve for room and copy only as many
 * characters as it grants, so a string with fixed capacity is cut instead of growing. Code page
 * and message source are globals that affect every string, so they have to be set before narrow
 * text is converted or messages are loaded. Sizes beyond the limit and failed allocations both end
 * in std::bad_alloc.
 */
#include "WideString.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>
#include <ostream>
#include <utility>
#include "Utf.h"

namespace {

// Larger strings than this are refused like an exhausted heap.
constexpr std::int64_t kMaxChars = 0x3FFFFFF0;

// Doubles as the empty narrow string in GetNarrow, since its first byte is zero too. It is shared
// and constant, so nothing may write through a pointer to it.
const char16_t kSharedEmpty[1] = {0};

std::string g_codePage;  // "" = plain widening
// While this is null, LoadMessage returns false and leaves the string empty.
CWideString::MessageSource g_messageSource = nullptr;

// Ignores case, hyphens and underscores, so "utf-8", "UTF_8" and "Utf8" all match. These names
// take the built-in conversion and never reach iconv.
bool IsUtf8Name(const std::string& name) {
    std::string n;
    for (char c : name)
        if (c != '-' && c != '_') n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n == "UTF8";
}

void Utf8Decode(std::string_view in, std::u16string& out) {
    base::append_utf16(in, out);
}

void Utf8Encode(std::u16string_view in, std::string& out) {
    base::append_utf8(in, out, U'?');
}

// Owns one iconv descriptor. Copying is disabled because two owners would close the same
// descriptor twice.
class Iconv {
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    // iconv_open reports failure as (iconv_t)-1, not as null. Such a descriptor must be neither
    // used nor closed.
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Converts in pieces; an input unit the target cannot hold becomes `bad`
// (in the target's encoding) and the conversion goes on after it.
void IconvAll(const Iconv& cd, const char* in, std::size_t inLen, std::size_t unit, std::string& out,
              std::string_view bad) {
    char buf[1024];
    char* inp = const_cast<char*>(in);
    while (inLen > 0) {
        char* outp = buf;
        std::size_t outLeft = sizeof buf;
        // iconv advances inp and lowers inLen itself, so the next round continues where this one
        // stopped.
        const std::size_t r = iconv(cd.get(), &inp, &inLen, &outp, &outLeft);
        out.append(buf, static_cast<std::size_t>(outp - buf));
        // E2BIG only means that buf is full: its content has been appended above, and the loop
        // goes on with an empty buffer.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL: skip one input unit.
            const std::size_t skip = std::min(unit, inLen);
            // The unit is 1 byte for narrow input and 2 for UTF-16, so skipping keeps the input
            // aligned to whole characters of 16 bits. The min keeps a truncated last unit from
            // running past the end.
            inp += skip;
            inLen -= skip;
            out.append(bad);
            // Puts the descriptor back into its initial state, so the failed sequence does not
            // affect the units after it.
            iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        }
    }
}

}  // namespace

// Null or "" selects plain widening. Any other name except UTF-8 is tried with iconv first; if it
// is unknown, the result is false and the previous code page stays in force.
bool SetNarrowCodePage(const char* codeset) {
    if (codeset == nullptr || *codeset == '\0') {
        g_codePage.clear();
        return true;
    }
    std::string name = codeset;
    if (!IsUtf8Name(name)) {
        Iconv probe("UTF-16LE", codeset);
        if (!probe.ok()) return false;
    }
    g_codePage = std::move(name);
    return true;
}

// The pointer refers to the global string and is good only until the next SetNarrowCodePage.
const char* NarrowCodePage() { return g_codePage.c_str(); }

std::u16string NarrowToWide(std::string_view narrow) {
    std::u16string out;
    if (g_codePage.empty()) {
        out.reserve(narrow.size());
        // The cast to unsigned char stops sign extension: byte 0xE9 becomes U+00E9, not 0xFFE9.
        for (char c : narrow) out.push_back(static_cast<unsigned char>(c));
    } else if (IsUtf8Name(g_codePage)) {
        Utf8Decode(narrow, out);
    } else {
        Iconv cd("UTF-16LE", g_codePage.c_str());
        std::string bytes;
        // Bytes FD FF are U+FFFD, the replacement character, in little-endian order. If the
        // converter cannot be opened, the result is empty.
        if (cd.ok()) IconvAll(cd, narrow.data(), narrow.size(), 1, bytes, std::string_view("\xFD\xFF", 2));
        out.reserve(bytes.size() / 2);
        // Joins two bytes low byte first, independent of the host's byte order: 41 00 gives
        // 0x0041.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
}

std::string WideToNarrow(std::u16string_view wide) {
    std::string out;
    if (g_codePage.empty()) {
        out.reserve(wide.size());
        // Reverses plain widening: characters below 0x100 become one byte, and anything above has
        // no byte and becomes '?'.
        for (char16_t c : wide) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    } else if (IsUtf8Name(g_codePage)) {
        Utf8Encode(wide, out);
    } else {
        Iconv cd(g_codePage.c_str(), "UTF-16LE");
        std::string bytes;
        bytes.reserve(wide.size() * 2);
        // Lays the characters out low byte first to match the "UTF-16LE" given to iconv, whatever
        // the host's byte order.
        for (char16_t c : wide) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        if (cd.ok()) IconvAll(cd, bytes.data(), bytes.size(), 2, out, "?");
    }
    return out;
}

// ---------------------------------------------------------------------------

CWideString::MessageSource CWideString::SetMessageSource(MessageSource source) noexcept {
    // Hands back the previous source, so a caller can install its own for a while and then restore
    // the old one.
    return std::exchange(g_messageSource, source);
}

const char16_t* CWideString::SharedEmpty() noexcept { return kSharedEmpty; }

// The size counts the terminator, so n characters need n + 1. The block must come from malloc
// because Reserve passes it to realloc and Release to free.
char16_t* CWideString::AllocWideBlock(std::int32_t sizeInChars) {
    if (sizeInChars < 1 || sizeInChars > kMaxChars) throw std::bad_alloc();
    auto* p = static_cast<char16_t*>(std::malloc(static_cast<std::size_t>(sizeInChars) * sizeof(char16_t)));
    if (!p) throw std::bad_alloc();
    return p;
}

CWideString::CWideString(const char* narrow) { *this = narrow; }

CWideString::CWideString(const char16_t* wide) { *this = wide; }

// Takes the text only: the new buffer holds exactly n characters plus the terminator, without the
// source's spare room or its narrow copy.
CWideString::CWideString(const CWideString& other) {
    const std::int32_t n = other.GetLength();
    m_pText = AllocWideBlock(n + 1);
    std::memcpy(m_pText, other.GetText(), static_cast<std::size_t>(n) * sizeof(char16_t));
    m_pText[n] = 0;
    m_nLength = n;
    m_nCapacity = n;
}

// Takes over the buffers and clears the source's pointers, so its destructor frees nothing and it
// can be assigned to again.
CWideString::CWideString(CWideString&& other) noexcept
    : m_pText(other.m_pText), m_nLength(other.m_nLength), m_nCapacity(other.m_nCapacity),
      m_bFixedCapacity(other.m_bFixedCapacity), m_pNarrow(other.m_pNarrow) {
    other.m_pText = nullptr;
    other.m_nLength = other.m_nCapacity = other.m_bFixedCapacity = 0;
    other.m_pNarrow = nullptr;
}

// The narrow form stops at the first zero byte within count, while the wide form below keeps zero
// characters as part of the text.
CWideString::CWideString(const char* bytes, std::int32_t count) { AssignNarrow(bytes, count); }

CWideString::CWideString(const char16_t* wide, std::int32_t count) { AssignWide(wide, count); }

// The character is converted through the code page. A zero character gives an empty string.
CWideString::CWideString(char c) {
    const char text[2] = {c, 0};
    AssignNarrow(text, 1);
}

CWideString::CWideString(char16_t c) { AssignWide(&c, 1); }

CWideString::CWideString(std::uint32_t messageNumber) { LoadMessage(messageNumber); }

CWideString::~CWideString() { Release(); }

// A fixed-capacity buffer is let go but not freed. m_bFixedCapacity keeps its old value, so a
// caller that goes on using the string has to set it again, as Adopt and the move assignment do.
void CWideString::Release() noexcept {
    if (m_pText && !m_bFixedCapacity) std::free(m_pText);
    std::free(m_pNarrow);
    m_pText = nullptr;
    m_pNarrow = nullptr;
    m_nLength = m_nCapacity = 0;
}

// Copies into the existing buffer, so a destination with fixed capacity keeps that buffer and may
// cut the text. The move assignment below replaces the buffer and takes the source's
// fixed-capacity flag with it.
CWideString& CWideString::operator=(const CWideString& other) {
    if (this != &other) AssignWide(other.GetText(), other.GetLength());
    return *this;
}

CWideString& CWideString::operator=(CWideString&& other) noexcept {
    if (this != &other) {
        Release();
        m_pText = other.m_pText;
        m_nLength = other.m_nLength;
        m_nCapacity = other.m_nCapacity;
        m_bFixedCapacity = other.m_bFixedCapacity;
        m_pNarrow = other.m_pNarrow;
        other.m_pText = nullptr;
        other.m_nLength = other.m_nCapacity = other.m_bFixedCapacity = 0;
        other.m_pNarrow = nullptr;
    }
    return *this;
}

CWideString& CWideString::operator=(const char* narrow) {
    if (!narrow) {
        Empty();
    } else {
        const std::size_t n = std::strlen(narrow);
        // Checked before the cast, since a longer length might not fit into 32 bits.
        if (n > static_cast<std::size_t>(kMaxChars)) throw std::bad_alloc();
        // The count includes the terminator; AssignNarrow finds it and stops there.
        AssignNarrow(narrow, static_cast<std::int32_t>(n + 1));
    }
    return *this;
}

CWideString& CWideString::operator=(const char16_t* wide) {
    if (!wide) {
        Empty();
    } else {
        const std::size_t n = std::char_traits<char16_t>::length(wide);
        if (n > static_cast<std::size_t>(kMaxChars)) throw std::bad_alloc();
        AssignWide(wide, static_cast<std::int32_t>(n));
    }
    return *this;
}

// Takes ownership of a malloc'ed block whose size includes the terminator's place: size 5 gives
// capacity 4. The length runs to the first zero character. The block must not be this string's own
// buffer, because that is released before the block is read.
void CWideString::Adopt(char16_t* block, std::int32_t sizeInChars) {
    // Even an unusable block is freed here, so the caller gives up ownership in every case. The
    // string is left without a buffer.
    if (!block || sizeInChars < 1) {
        std::free(block);
        Release();
        m_bFixedCapacity = 0;
        return;
    }
    Release();
    m_bFixedCapacity = 0;
    m_pText = block;
    m_nCapacity = sizeInChars - 1;
    std::int32_t n = 0;
    while (n < m_nCapacity && block[n] != 0) ++n;
    block[n] = 0;  // a block without terminator is cut at its last character
    m_nLength = n;
}

// Makes room for n characters plus terminator and returns how many of them fit. That is less than
// n only for a full fixed-capacity buffer, so callers must copy the returned number, not the
// requested one. The text and its length are kept.
std::int32_t CWideString::Reserve(std::int32_t n) {
    if (n < 0) n = 0;
    if (n > kMaxChars) throw std::bad_alloc();
    // Even Reserve(0) creates a buffer, which is why the assign methods may write m_pText[0] right
    // after it.
    if (!m_pText) {
        m_pText = AllocWideBlock(n + 1);
        m_pText[0] = 0;
        m_nLength = 0;
        m_nCapacity = n;
        return n;
    }
    if (n <= m_nCapacity) return n;
    if (m_bFixedCapacity) return m_nCapacity;
    // Rounds up to a multiple of 16 that always leaves room for the terminator: n = 15 gives 16
    // characters, n = 16 gives 32 and a capacity of 31.
    const std::int32_t m = (n + 16) & ~15;
    // The buffer may move, so earlier pointers into the text are invalid from here on. If realloc
    // fails, the old buffer is untouched and still owned.
    void* grown = std::realloc(m_pText, static_cast<std::size_t>(m) * sizeof(char16_t));
    if (!grown) throw std::bad_alloc();
    m_pText = static_cast<char16_t*>(grown);
    m_nCapacity = m - 1;
    return n;
}

// The returned copy belongs to the string and lasts until the next GetNarrow or until the buffers
// are released. It is a snapshot: later changes to the text do not show in it.
const char* CWideString::GetNarrow() {
    std::free(m_pNarrow);
    m_pNarrow = nullptr;
    if (!m_pText) return reinterpret_cast<const char*>(kSharedEmpty);
    const std::string narrow = WideToNarrow(View());
    m_pNarrow = static_cast<char*>(std::malloc(narrow.size() + 1));
    if (!m_pNarrow) throw std::bad_alloc();
    std::memcpy(m_pNarrow, narrow.c_str(), narrow.size() + 1);
    return m_pNarrow;
}

void CWideString::AssignNarrow(const char* bytes, std::int32_t count) {
    if (!bytes || count <= 0) {
        Reserve(0);
        m_nLength = 0;
        m_pText[0] = 0;
        return;
    }
    // The text ends at a zero byte or after count bytes, whichever comes first: "ab", a zero and
    // "cd" with count 5 give "ab".
    const void* zero = std::memchr(bytes, 0, static_cast<std::size_t>(count));
    const std::size_t n =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : static_cast<std::size_t>(count);
    // Converted before anything changes: the bytes may be this string's own narrow copy.
    const std::u16string wide = NarrowToWide(std::string_view(bytes, n));
    if (wide.size() > static_cast<std::size_t>(kMaxChars)) throw std::bad_alloc();
    const std::int32_t fit = Reserve(static_cast<std::int32_t>(wide.size()));
    std::memcpy(m_pText, wide.data(), static_cast<std::size_t>(fit) * sizeof(char16_t));
    m_nLength = fit;
    m_pText[fit] = 0;
}

void CWideString::AssignWide(const char16_t* wide, std::int32_t count) {
    // Assigning the whole own text changes nothing, so the copy is skipped.
    if (m_pText && wide == m_pText && count == m_nLength) return;
    if (!wide || count <= 0) {
        Reserve(0);
        m_nLength = 0;
        m_pText[0] = 0;
        return;
    }
    // Compared as integers because ordering pointers into unrelated arrays is not defined in C++.
    const auto at = reinterpret_cast<std::uintptr_t>(wide);
    const auto begin = reinterpret_cast<std::uintptr_t>(m_pText);
    if (m_pText && at >= begin && at <= begin + static_cast<std::uintptr_t>(m_nCapacity) * sizeof(char16_t)) {
        // Part of our own buffer: copy through a temporary, since growing may move it.
        const std::int32_t avail = static_cast<std::int32_t>(m_pText + m_nLength - wide);
        const std::u16string copy(wide, static_cast<std::size_t>(std::clamp(count, 0, std::max(avail, 0))));
        AssignWide(copy.data(), static_cast<std::int32_t>(copy.size()));
        return;
    }
    const std::int32_t fit = Reserve(count);
    std::memcpy(m_pText, wide, static_cast<std::size_t>(fit) * sizeof(char16_t));
    m_nLength = fit;
    m_pText[fit] = 0;
}

bool CWideString::LoadMessage(std::uint32_t messageNumber) {
    Empty();
    if (!g_messageSource) return false;
    // The source fills a separate string, so whatever it writes before failing does not reach this
    // one.
    CWideString text;
    if (!g_messageSource(messageNumber, text)) {
        Empty();
        return false;
    }
    AssignWide(text.GetText(), text.GetLength());
    return true;
}

// --- formatting ------------------------------------------------------------

namespace {

// Collects the formatted text and silently drops what goes beyond kLimit characters, which bounds
// the result whatever widths or arguments are given.
struct FormatOut {
    static constexpr std::size_t kLimit = 2047;
    std::u16string text;
    void put(char16_t c) {
        if (text.size() < kLimit) text.push_back(c);
    }
    void put(std::u16string_view s) {
        for (char16_t c : s) put(c);
    }
    void putNarrowAscii(const char* s) {
        for (; *s; ++s) put(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    }
};

// Pads text, character and pointer fields; numbers get their width from snprintf instead. Width
// counts 16-bit characters: "ab" with width 5 gets three fill characters. Longer text is not cut.
void Pad(FormatOut& out, std::u16string_view body, int width, bool left, char16_t padChar = u' ') {
    const int pad = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
    if (!left)
        for (int i = 0; i < pad; ++i) out.put(padChar);
    out.put(body);
    if (left)
        for (int i = 0; i < pad; ++i) out.put(u' ');
}

}  // namespace

// va_start needs a parameter that is not a reference, hence the pointer.
void CWideString::FormatFrom(const CWideString* format, ...) {
    std::va_list args;
    va_start(args, format);
    FormatV(*format, args);
    va_end(args);
}

// Parses the format itself because %s may mean 16-bit text, which snprintf cannot print. Numbers
// are handed to snprintf one at a time with a rebuilt specification. The argument types must match
// the conversions, since each va_arg trusts the format.
void CWideString::FormatV(const CWideString& format, std::va_list argsIn) {
    std::va_list args;
    // Works on a copy, so the caller's list is not advanced and still needs its own va_end.
    va_copy(args, argsIn);
    const std::u16string fmt(format.View());  // the format may be this string itself
    FormatOut out;
    std::size_t i = 0;
    while (i < fmt.size()) {
        const char16_t c = fmt[i++];
        if (c != u'%') {
            out.put(c);
            continue;
        }
        if (i < fmt.size() && fmt[i] == u'%') {
            out.put(u'%');
            ++i;
            continue;
        }
        // %[flags][width][.precision][length]conv
        std::string spec = "%";
        bool left = false;
        while (i < fmt.size() && std::u16string_view(u"-+ #0").find(fmt[i]) != std::u16string_view::npos) {
            if (fmt[i] == u'-') left = true;
            spec += static_cast<char>(fmt[i++]);
        }
        int width = 0;
        if (i < fmt.size() && fmt[i] == u'*') {
            width = va_arg(args, int);
            // A negative width from the arguments means left alignment, as in printf: -8 becomes
            // the flag '-' and width 8.
            if (width < 0) {
                left = true;
                width = -width;
                spec += '-';
            }
            width = std::min(width, 4096);
            ++i;
        } else {
            while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
                width = std::min(width * 10 + (fmt[i] - u'0'), 4096);
                ++i;
            }
        }
        // The width is written as digits even if it came from '*', so snprintf needs no extra
        // argument for it.
        if (width > 0) spec += std::to_string(width);
        // -1 stands for no precision. A negative precision taken from '*' has the same effect and
        // is left out of spec.
        int precision = -1;
        if (i < fmt.size() && fmt[i] == u'.') {
            ++i;
            precision = 0;
            if (i < fmt.size() && fmt[i] == u'*') {
                precision = va_arg(args, int);
                ++i;
            } else {
                while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
                    precision = std::min(precision * 10 + (fmt[i] - u'0'), 4096);
                    ++i;
                }
            }
            if (precision >= 0) spec += "." + std::to_string(std::min(precision, 4096));
        }
        enum { kNone, kShort, kLong, kLongLong, kLongDouble, kSize } len = kNone;
        bool narrowText = false;
        while (i < fmt.size()) {
            const char16_t m = fmt[i];
            // Length prefixes: h also selects narrow text, a second l turns long into long long, w
            // acts like l, and I64 means long long.
            if (m == u'h') { len = kShort; narrowText = true; ++i; }
            else if (m == u'l') { len = len == kLong ? kLongLong : kLong; narrowText = false; ++i; }
            else if (m == u'w') { len = kLong; narrowText = false; ++i; }
            else if (m == u'L') { len = kLongDouble; ++i; }
            else if (m == u'z') { len = kSize; ++i; }
            else if (m == u'I' && i + 2 < fmt.size() && fmt[i + 1] == u'6' && fmt[i + 2] == u'4') { len = kLongLong; i += 3; }
            else break;
        }
        // A specification cut off by the end of the format prints nothing: "abc%5" gives "abc".
        if (i >= fmt.size()) break;
        const char16_t conv = fmt[i++];
        char buf[512];
        switch (conv) {
            case u's':
            case u'S': {
                std::u16string body;
                // %s takes 16-bit text and %hs narrow text. With %S it is the other way round:
                // narrow by default, 16-bit with l or w.
                const bool narrow = conv == u's' ? narrowText : len != kLong;
                if (narrow) {
                    const char* s = va_arg(args, const char*);
                    body = NarrowToWide(s ? s : "(null)");
                } else {
                    const char16_t* s = va_arg(args, const char16_t*);
                    body = s ? s : u"(null)";
                }
                // Precision is applied after conversion and counts 16-bit characters, not bytes.
                // The argument therefore needs its terminator even when a precision is given.
                if (precision >= 0 && body.size() > static_cast<std::size_t>(precision)) body.resize(static_cast<std::size_t>(precision));
                Pad(out, body, width, left);
                break;
            }
            case u'c':
            case u'C': {
                // Variadic arguments narrower than int arrive promoted to int, so both character
                // types are read this way.
                const int v = va_arg(args, int);
                const bool narrow = conv == u'c' ? narrowText : len != kLong;
                char16_t ch = static_cast<char16_t>(v);
                if (narrow) {
                    const char nc[1] = {static_cast<char>(v)};
                    const std::u16string w = NarrowToWide(std::string_view(nc, 1));
                    ch = w.empty() ? u'?' : w[0];
                }
                Pad(out, std::u16string_view(&ch, 1), width, left);
                break;
            }
            case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': {
                std::string s = spec;
                const char cv = static_cast<char>(conv);
                if (len == kLongLong || len == kSize || len == kLong) {
                    s += "ll";
                    s += cv;
                    // A long is read with its own type, because its size differs between
                    // platforms, and then widened so that the "ll" prefix fits. The unsigned
                    // conversions read unsigned long to avoid sign extension.
                    long long v = (len == kLong) ? ((cv == 'd' || cv == 'i') ? static_cast<long long>(va_arg(args, long)) : static_cast<long long>(va_arg(args, unsigned long)))
                                                 : va_arg(args, long long);
                    std::snprintf(buf, sizeof buf, s.c_str(), v);
                } else {
                    // With h, snprintf reduces the value to 16 bits: 65537 with %hd prints 1.
                    if (len == kShort) s += 'h';
                    s += cv;
                    std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, int));
                }
                out.putNarrowAscii(buf);
                break;
            }
            case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A': {
                std::string s = spec;
                if (len == kLongDouble) {
                    s += 'L';
                    s += static_cast<char>(conv);
                    std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, long double));
                } else {
                    s += static_cast<char>(conv);
                    std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, double));
                }
                out.putNarrowAscii(buf);
                break;
            }
            case u'p': {
                // Flags and precision are not passed on; width and alignment are applied by Pad.
                std::snprintf(buf, sizeof buf, "%p", va_arg(args, void*));
                std::string padded = buf;
                Pad(out, NarrowToWide(padded), width, left);
                break;
            }
            default:
                // Unknown conversion: shown as written, consuming nothing.
                out.put(u'%');
                out.put(conv);
                break;
        }
    }
    va_end(args);
    // The string changes only now, when all arguments have been read, so an argument may point to
    // this string's own text.
    AssignWide(out.text.data(), static_cast<std::int32_t>(out.text.size()));
}

// --- pieces ------------------------------------------------------------------

CWideString CWideString::Left(std::int32_t n) const {
    return CWideString(GetText(), std::clamp(n, 0, GetLength()));
}

// Clamping makes a negative n give "" and a large one the whole text. Right(2) of "abcdef" starts
// at offset 4.
CWideString CWideString::Right(std::int32_t n) const {
    const std::int32_t k = std::clamp(n, 0, GetLength());
    return CWideString(GetText() + (GetLength() - k), k);
}

CWideString CWideString::Mid(std::int32_t start) const {
    start = std::max(start, 0);
    if (start >= GetLength()) return CWideString();
    return CWideString(GetText() + start, GetLength() - start);
}

CWideString CWideString::Mid(std::int32_t start, std::int32_t n) const {
    start = std::max(start, 0);
    if (start >= GetLength() || n <= 0) return CWideString();
    // Comparing n with the remaining length avoids start + n, which could overflow for a large n.
    return CWideString(GetText() + start, std::min(n, GetLength() - start));
}

// Returns the new length. An index below 0 inserts at the front, one beyond the end appends.
std::int32_t CWideString::Insert(std::int32_t index, const CWideString& other) {
    // Copied first: `other` may be this string.
    const std::u16string insert(other.View());
    const std::int32_t oldLength = GetLength();
    index = std::clamp(index, 0, oldLength);
    const std::int64_t total = static_cast<std::int64_t>(oldLength) + static_cast<std::int64_t>(insert.size());
    if (total > kMaxChars) throw std::bad_alloc();
    SetLength(static_cast<std::int32_t>(total), u' ');
    const std::int32_t n = m_nLength;  // may be cut by a fixed capacity
    const std::int32_t ins = static_cast<std::int32_t>(insert.size());
    // Moves only the part of the tail that still fits. Inserting "XY" at 2 into "abcdef" needs 8
    // characters; with a fixed capacity of 7, n is 7, tail is 3 and the result is "abXYcde".
    const std::int32_t tail = std::max(0, std::min(oldLength - index, n - index - ins));
    if (tail > 0)
        std::memmove(m_pText + index + ins, m_pText + index, static_cast<std::size_t>(tail) * sizeof(char16_t));
    const std::int32_t fill = std::max(0, std::min(ins, n - index));
    std::memcpy(m_pText + index, insert.data(), static_cast<std::size_t>(fill) * sizeof(char16_t));
    return n;
}

namespace {
// ASCII characters keep their value; the code page is not consulted.
char16_t WidenChar(char c) {
    return static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
}
}  // namespace

std::int32_t CWideString::Find(char c) const noexcept { return Find(WidenChar(c)); }

std::int32_t CWideString::Find(char16_t c) const noexcept {
    if (!m_pText) return -1;
    for (std::int32_t i = 0; i < m_nLength; ++i)
        if (m_pText[i] == c) return i;
    return -1;
}

std::int32_t CWideString::Find(const CWideString& pattern) const noexcept {
    // An empty pattern is reported as not found, whereas the view's own find would return 0.
    if (!m_pText || pattern.IsEmpty()) return -1;
    const auto pos = View().find(pattern.View());
    return pos == std::u16string_view::npos ? -1 : static_cast<std::int32_t>(pos);
}

std::int32_t CWideString::ReverseFind(char c) const noexcept {
    const char16_t w = WidenChar(c);
    for (std::int32_t i = GetLength() - 1; i >= 0; --i)
        if (m_pText[i] == w) return i;
    return -1;
}

std::int32_t CWideString::FindOneOf(const CWideString& set) const noexcept {
    if (!m_pText || set.IsEmpty()) return -1;
    const auto pos = View().find_first_of(set.View());
    return pos == std::u16string_view::npos ? -1 : static_cast<std::int32_t>(pos);
}

// Returns the text before the first character of the set: "key=value" with "=" gives "key".
// Without a match it is the whole text, but an empty set gives "".
CWideString CWideString::SpanExcluding(const CWideString& set) const {
    if (!m_pText || set.IsEmpty()) return CWideString();
    const auto pos = View().find_first_of(set.View());
    return Left(pos == std::u16string_view::npos ? GetLength() : static_cast<std::int32_t>(pos));
}

std::int32_t CWideString::Count(char c) const noexcept {
    const char16_t w = WidenChar(c);
    return static_cast<std::int32_t>(std::count(View().begin(), View().end(), w));
}

// Keeps the buffer for reuse. A string without one stays that way, so nothing is allocated and
// nothing can throw.
void CWideString::Empty() noexcept {
    if (m_pText) {
        m_nLength = 0;
        m_pText[0] = 0;
    }
}

// Shortening cuts in place and keeps the capacity. Growing fills the new part, with spaces if fill
// is 0, and may stop early at a fixed capacity.
void CWideString::SetLength(std::int32_t n, char16_t fill) {
    n = std::max(n, 0);
    const std::int32_t old = GetLength();
    if (n == old && m_pText) return;
    if (n > old) {
        const std::int32_t fit = Reserve(n);
        const char16_t f = fill ? fill : u' ';
        std::fill(m_pText + old, m_pText + fit, f);
        n = fit;
    }
    if (!m_pText) return;  // n == 0 on a string without buffer
    m_nLength = n;
    m_pText[n] = 0;
}

namespace {
// Line feed is not in this set, so trimming stops at it.
bool IsTrimmed(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }
}  // namespace

void CWideString::TrimLeft() noexcept {
    if (!m_pText) return;
    std::int32_t k = 0;
    while (k < m_nLength && IsTrimmed(m_pText[k])) ++k;
    if (k == 0) return;
    // The + 1 moves the terminator along: for "  ab", k is 2 and three characters are moved. The
    // ranges overlap, hence memmove.
    std::memmove(m_pText, m_pText + k, static_cast<std::size_t>(m_nLength - k + 1) * sizeof(char16_t));
    m_nLength -= k;
}

void CWideString::TrimRight() noexcept {
    if (!m_pText) return;
    while (m_nLength > 0 && IsTrimmed(m_pText[m_nLength - 1])) --m_nLength;
    m_pText[m_nLength] = 0;
}

// Maps each 16-bit character separately by the current C locale, so the length never changes.
void CWideString::MakeUpper() noexcept {
    for (std::int32_t i = 0; i < GetLength(); ++i) {
        const char16_t c = m_pText[i];
        // Halves of surrogate pairs are not characters of their own and are left as they are.
        if (c >= 0xD800 && c < 0xE000) continue;
        const wint_t u = std::towupper(static_cast<wint_t>(c));
        if (u < 0x10000) m_pText[i] = static_cast<char16_t>(u);
    }
}

// The characters must not lie in this string's own buffer, since Reserve may move it before they
// are copied. The += operators therefore pass a separate copy.
void CWideString::AppendChars(const char16_t* chars, std::int32_t count) {
    if (count <= 0) {
        Reserve(GetLength());
        return;
    }
    const std::int32_t old = GetLength();
    const std::int64_t total = static_cast<std::int64_t>(old) + count;
    if (total > kMaxChars) throw std::bad_alloc();
    const std::int32_t fit = Reserve(static_cast<std::int32_t>(total));
    std::memcpy(m_pText + old, chars, static_cast<std::size_t>(std::max(0, fit - old)) * sizeof(char16_t));
    m_nLength = std::max(fit, old);
    m_pText[m_nLength] = 0;
}

CWideString& CWideString::operator+=(const CWideString& other) {
    const std::u16string copy(other.View());  // `other` may be this string
    AppendChars(copy.data(), static_cast<std::int32_t>(copy.size()));
    return *this;
}

CWideString& CWideString::operator+=(const char* narrow) {
    if (!narrow) return *this;
    const std::u16string wide = NarrowToWide(narrow);
    if (wide.size() > static_cast<std::size_t>(kMaxChars)) throw std::bad_alloc();
    AppendChars(wide.data(), static_cast<std::int32_t>(wide.size()));
    return *this;
}

CWideString& CWideString::operator+=(char c) {
    // The byte is converted by itself, so a multibyte character has to be appended as one string,
    // not byte by byte.
    const std::u16string wide = NarrowToWide(std::string_view(&c, 1));
    AppendChars(wide.data(), static_cast<std::int32_t>(wide.size()));
    return *this;
}

CWideString& CWideString::operator+=(char16_t c) {
    AppendChars(&c, 1);
    return *this;
}

int CWideString::Compare(const CWideString& other) const noexcept {
    // Equal pointers cover comparison with itself and two strings that both have no buffer. A
    // missing buffer and an empty text also count as equal below.
    if (m_pText == other.m_pText) return 0;
    const bool e1 = IsEmpty(), e2 = other.IsEmpty();
    if (e1 || e2) return e1 == e2 ? 0 : (e1 ? -1 : 1);
    // Orders by 16-bit code values, without regard to locale; the result is reduced to -1, 0 or 1.
    const int r = View().compare(other.View());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CWideString::CompareNoCase(const CWideString& other) const noexcept {
    if (m_pText == other.m_pText) return 0;
    const bool e1 = IsEmpty(), e2 = other.IsEmpty();
    if (e1 || e2) return e1 == e2 ? 0 : (e1 ? -1 : 1);
    // Lowers one 16-bit character by the C locale. Surrogate halves, and characters whose lower
    // case does not fit into 16 bits, are compared unchanged.
    const auto lower = [](char16_t c) -> std::uint32_t {
        if (c >= 0xD800 && c < 0xE000) return c;
        const wint_t l = std::towlower(static_cast<wint_t>(c));
        return l < 0x10000 ? static_cast<std::uint32_t>(l) : c;
    };
    const auto a = View(), b = other.View();
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = lower(a[i]), y = lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With an equal common part the shorter string comes first: "ab" before "ABC".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// --- concatenation -------------------------------------------------------------

namespace {
// Allocates the exact size once and hands the block to the result without another copy. Adopt
// measures the text up to the first zero character, so a zero inside either part ends the result
// there.
CWideString Concat(std::u16string_view a, std::u16string_view b) {
    const std::size_t total = a.size() + b.size();
    if (total > static_cast<std::size_t>(kMaxChars)) throw std::bad_alloc();
    char16_t* block = CWideString::AllocWideBlock(static_cast<std::int32_t>(total + 1));
    std::copy(a.begin(), a.end(), block);
    std::copy(b.begin(), b.end(), block + a.size());
    block[total] = 0;
    CWideString result;
    result.Adopt(block, static_cast<std::int32_t>(total + 1));
    return result;
}
}  // namespace

CWideString operator+(const CWideString& left, const char* right) {
    // A null pointer counts as an empty string on either side.
    return Concat(left.View(), right ? NarrowToWide(right) : std::u16string());
}

CWideString operator+(const char* left, const CWideString& right) {
    return Concat(left ? NarrowToWide(left) : std::u16string(), right.View());
}

CWideString operator+(const CWideString& left, const CWideString& right) {
    return Concat(left.View(), right.View());
}

std::ostream& operator<<(std::ostream& out, const CWideString& text) {
    // An empty string does not touch the stream at all, so a field width set before it stays
    // pending.
    if (!text.IsEmpty()) out << WideToNarrow(text.View());
    return out;
}
