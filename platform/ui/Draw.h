// Drawing for owner-drawn controls: a device context that the shell provides
// (the FLTK shell draws on the screen, `RecordingDC` writes a line per
// operation for tests), image lists, and the owner-draw requests.
#pragma once

#include "UiTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui {

// A strip of equally sized images with a mask colour (pixels of that colour
// are transparent). Pixels are 0x00RRGGBB.
class CImageList {
public:
    // Makes an empty list for images of cx x cy pixels; `grow` is kept for
    // callers that pass it and has no effect.
    bool Create(int cx, int cy, std::uint32_t maskColour, int initial = 0, int grow = 0);
    // Cuts a strip (width = count * cx, height = cy) into images; returns the
    // index of the first one, or -1 when the strip does not fit.
    int AddStrip(const std::vector<std::uint32_t>& pixels, int width, int height);
    int GetImageCount() const noexcept { return static_cast<int>(m_images.size()); }
    SIZE GetImageSize() const noexcept { return {m_cx, m_cy}; }
    std::uint32_t MaskColour() const noexcept { return m_mask; }
    // Pixels of one image (row by row), empty for a bad index.
    const std::vector<std::uint32_t>& Image(int index) const noexcept;
    void DeleteImageList() noexcept { m_images.clear(); m_cx = m_cy = 0; }

private:
    int m_cx = 0;
    int m_cy = 0;
    std::uint32_t m_mask = 0xFF00FF;
    std::vector<std::vector<std::uint32_t>> m_images;
};

// The operations owner-drawn controls use. Coordinates are pixels in the
// control's own space.
class CDC {
public:
    virtual ~CDC() = default;
    // Draws image `index` of the list in its normal form at x, y.
    virtual void DrawImage(const CImageList& list, int index, int x, int y) = 0;
    // Text at x, y (top-left) in the current font and text colour; the
    // background is not filled.
    virtual void TextOut(int x, int y, TextView text) = 0;
    // A 1-pixel frame round the rectangle.
    virtual void FrameRect(const RECT& rect, COLORREF colour) = 0;
    virtual void FillRect(const RECT& rect, COLORREF colour) = 0;
    // A push-button face filling the rectangle, pressed or not.
    virtual void DrawButtonFace(const RECT& rect, bool pushed) = 0;
    // One line of text centred horizontally and vertically in the rectangle.
    virtual void DrawTextCentered(const RECT& rect, TextView text) = 0;
    // A filled polygon with a solid pen and brush of one colour.
    virtual void Polygon(const POINT* points, int count, COLORREF pen, COLORREF brush) = 0;
    // Returns the previous text colour.
    virtual COLORREF SetTextColor(COLORREF colour) = 0;
    virtual COLORREF GetTextColor() const = 0;
};

// Writes one line per operation, for tests ("text 30,2 ALPHA", "frame
// 0,0-120,16 #000000", ...).
class RecordingDC final : public CDC {
public:
    void DrawImage(const CImageList& list, int index, int x, int y) override;
    void TextOut(int x, int y, TextView text) override;
    void FrameRect(const RECT& rect, COLORREF colour) override;
    void FillRect(const RECT& rect, COLORREF colour) override;
    void DrawButtonFace(const RECT& rect, bool pushed) override;
    void DrawTextCentered(const RECT& rect, TextView text) override;
    void Polygon(const POINT* points, int count, COLORREF pen, COLORREF brush) override;
    COLORREF SetTextColor(COLORREF colour) override;
    COLORREF GetTextColor() const override { return m_text; }

    std::vector<std::string> ops;

private:
    COLORREF m_text = 0;
};

// Owner-draw requests.
constexpr unsigned ODA_DRAWENTIRE = 0x1;
constexpr unsigned ODA_SELECT = 0x2;
constexpr unsigned ODA_FOCUS = 0x4;
constexpr unsigned ODS_SELECTED = 0x1;
constexpr unsigned ODS_DISABLED = 0x4;
constexpr unsigned ODS_FOCUS = 0x10;
constexpr unsigned ODS_COMBOBOXEDIT = 0x1000;  // the closed box's own face

struct DRAWITEMSTRUCT {
    int CtlID = 0;
    int itemID = -1;  // entry index; -1 for none
    unsigned itemAction = ODA_DRAWENTIRE;
    unsigned itemState = 0;
    CDC* pDC = nullptr;
    RECT rcItem;
    std::uintptr_t itemData = 0;
};

struct MEASUREITEMSTRUCT {
    int CtlID = 0;
    int itemID = -1;
    int itemWidth = 0;
    int itemHeight = 0;
};

struct COMPAREITEMSTRUCT {
    int CtlID = 0;
    int itemID1 = -1;
    std::uintptr_t itemData1 = 0;
    int itemID2 = -1;
    std::uintptr_t itemData2 = 0;
};

}  // namespace ui
