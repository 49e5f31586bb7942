// Basic types and constants of the window layer: text, rectangles, the
// Windows-style identifiers the dialogs use (button ids, message-box styles
// and answers, file-dialog flags, virtual keys) and text conversion.
//
// Text in the layer is UTF-16 (`ui::Text`); a shell that shows it converts to
// UTF-8 at its own edge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ui {

using Text = std::u16string;
using TextView = std::u16string_view;

std::string ToUtf8(TextView text);
Text FromUtf8(std::string_view text);
Text Dec(std::int64_t value);  // decimal text

// Upper case of one character (ASCII and Latin-1 letters; others unchanged).
char16_t UpperChar(char16_t c) noexcept;
Text Upper(TextView text);
bool EqualNoCase(TextView a, TextView b) noexcept;
bool StartsWithNoCase(TextView text, TextView prefix) noexcept;

// A rectangle of a dialog template, in dialog units: position and size.
struct Rect {
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
};

// A rectangle in pixels (left, top, right, bottom; right and bottom exclusive).
struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const noexcept { return right - left; }
    int Height() const noexcept { return bottom - top; }
    bool Contains(int x, int y) const noexcept { return x >= left && x < right && y >= top && y < bottom; }
    friend bool operator==(const RECT&, const RECT&) = default;
};

struct POINT {
    int x = 0;
    int y = 0;
    friend bool operator==(const POINT&, const POINT&) = default;
};

struct SIZE {
    int cx = 0;
    int cy = 0;
};

// Dialog units to pixels. Every shell uses the same base units (a dialog font
// whose average character is 6 x 13 pixels), so the model's pixel rectangles
// (tool-tip hit tests, menu positions) agree with what is drawn.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
constexpr int DluToPixelsX(int dlu) noexcept { return (dlu * kBaseUnitX + 2) / 4; }
constexpr int DluToPixelsY(int dlu) noexcept { return (dlu * kBaseUnitY + 4) / 8; }
RECT DluToPixels(const Rect& r) noexcept;

// The frame around a dialog's client area, for window rectangles.
constexpr int kFrameWidth = 3;
constexpr int kCaptionHeight = 22;

// Standard command ids.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDHELP = 9;

// Message-box styles: button set, icon, default button.
constexpr std::uint32_t MB_OK = 0x0;
constexpr std::uint32_t MB_OKCANCEL = 0x1;
constexpr std::uint32_t MB_ABORTRETRYIGNORE = 0x2;
constexpr std::uint32_t MB_YESNOCANCEL = 0x3;
constexpr std::uint32_t MB_YESNO = 0x4;
constexpr std::uint32_t MB_RETRYCANCEL = 0x5;
constexpr std::uint32_t MB_TYPEMASK = 0xF;
constexpr std::uint32_t MB_ICONHAND = 0x10;
constexpr std::uint32_t MB_ICONSTOP = MB_ICONHAND;
constexpr std::uint32_t MB_ICONERROR = MB_ICONHAND;
constexpr std::uint32_t MB_ICONQUESTION = 0x20;
constexpr std::uint32_t MB_ICONEXCLAMATION = 0x30;
constexpr std::uint32_t MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr std::uint32_t MB_ICONASTERISK = 0x40;
constexpr std::uint32_t MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr std::uint32_t MB_ICONMASK = 0xF0;
constexpr std::uint32_t MB_DEFBUTTON1 = 0x000;
constexpr std::uint32_t MB_DEFBUTTON2 = 0x100;
constexpr std::uint32_t MB_DEFBUTTON3 = 0x200;
constexpr std::uint32_t MB_DEFMASK = 0xF00;

// File-dialog flags.
constexpr std::uint32_t OFN_READONLY = 0x1;
constexpr std::uint32_t OFN_OVERWRITEPROMPT = 0x2;
constexpr std::uint32_t OFN_HIDEREADONLY = 0x4;
constexpr std::uint32_t OFN_NOCHANGEDIR = 0x8;
constexpr std::uint32_t OFN_ALLOWMULTISELECT = 0x200;
constexpr std::uint32_t OFN_PATHMUSTEXIST = 0x800;
constexpr std::uint32_t OFN_FILEMUSTEXIST = 0x1000;

// Virtual keys.
constexpr unsigned VK_BACK = 0x08;
constexpr unsigned VK_TAB = 0x09;
constexpr unsigned VK_RETURN = 0x0D;
constexpr unsigned VK_ESCAPE = 0x1B;
constexpr unsigned VK_PRIOR = 33;  // page up
constexpr unsigned VK_NEXT = 34;   // page down
constexpr unsigned VK_END = 35;
constexpr unsigned VK_HOME = 36;
constexpr unsigned VK_LEFT = 37;
constexpr unsigned VK_UP = 38;
constexpr unsigned VK_RIGHT = 39;
constexpr unsigned VK_DOWN = 40;
constexpr unsigned VK_DELETE = 0x2E;
constexpr unsigned VK_F1 = 0x70;

// Window messages the dialogs look at in PreTranslateMessage.
constexpr unsigned WM_KEYDOWN = 0x100;
constexpr unsigned WM_CHAR = 0x102;
constexpr unsigned WM_MOUSEMOVE = 0x200;
constexpr unsigned WM_LBUTTONDOWN = 0x201;
constexpr unsigned WM_LBUTTONUP = 0x202;

// Colours as 0x00BBGGRR.
using COLORREF = std::uint32_t;
constexpr COLORREF RGB(int r, int g, int b) noexcept {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) noexcept { return static_cast<int>(c & 0xFF); }
constexpr int GetGValue(COLORREF c) noexcept { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int GetBValue(COLORREF c) noexcept { return static_cast<int>((c >> 16) & 0xFF); }

// System colours the owner-drawn controls ask for.
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_BTNTEXT = 18;
COLORREF GetSysColor(int index) noexcept;

}  // namespace ui
