/*
 * Implements the text conversions, the case-insensitive comparison, the dialog-unit rectangles and
 * the fixed colour table. The comparisons all fold through UpperChar, so they agree on which
 * letters are equal.
 */
#include "UiTypes.h"
#include "Utf.h"

namespace ui {

std::string ToUtf8(TextView text) {
    return base::utf16_to_utf8(text);
}

Text FromUtf8(std::string_view text) {
    return base::utf8_to_utf16(text);
}

Text Dec(std::int64_t value) {
    std::string s = std::to_string(value);
    return Text(s.begin(), s.end());
}

char16_t UpperChar(char16_t c) noexcept {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    // 0xF7 is the division sign, not a letter. 0xFF is left out because its capital lies outside
    // Latin-1.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
    return c;
}

Text Upper(TextView text) {
    Text out(text);
    for (auto& c : out) c = UpperChar(c);
    return out;
}

bool EqualNoCase(TextView a, TextView b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperChar(a[i]) != UpperChar(b[i])) return false;
    return true;
}

bool StartsWithNoCase(TextView text, TextView prefix) noexcept {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Converts edges, not sizes, so neighbours meet without a gap: x 1, cx 1 gives 2 to 3, and a
// rectangle at x 2 starts at 3.
RECT DluToPixels(const Rect& r) noexcept {
    RECT p;
    p.left = DluToPixelsX(r.x);
    p.top = DluToPixelsY(r.y);
    p.right = DluToPixelsX(r.x + r.cx);
    p.bottom = DluToPixelsY(r.y + r.cy);
    return p;
}

COLORREF GetSysColor(int index) noexcept {
    switch (index) {
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_BTNFACE:
        return RGB(212, 208, 200);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
    default:
        return RGB(0, 0, 0);
    }
}

}  // namespace ui
