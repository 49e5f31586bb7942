/*
 * Cuts horizontal pixel strips into equally sized images, and implements a drawing context that
 * paints nothing but appends one line of text per drawing call to ops, in call order. Create has
 * to succeed before AddStrip, because it sets the cell size by which strips are cut. The context's
 * one piece of drawing state is the text colour, which shows up only in the lines for centred
 * text.
 */
#include "Draw.h"

#include <cstdio>

namespace ui {

// A refused size leaves the present images untouched; success discards them. The last two
// arguments are ignored.
bool CImageList::Create(int cx, int cy, std::uint32_t maskColour, int, int) {
    if (cx <= 0 || cy <= 0 || cx > 256 || cy > 256) return false;
    m_cx = cx;
    m_cy = cy;
    m_mask = maskColour & 0xFFFFFF;
    m_images.clear();
    return true;
}

// Every check comes before the first change, so -1 means nothing was added. With 16x15 cells and
// two images held, a 48x15 strip returns 2 and adds three images.
int CImageList::AddStrip(const std::vector<std::uint32_t>& pixels, int width, int height) {
    if (m_cx <= 0 || height != m_cy || width <= 0 || width % m_cx != 0) return -1;
    if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return -1;
    int first = GetImageCount();
    for (int n = 0; n < width / m_cx; ++n) {
        std::vector<std::uint32_t> image;
        image.reserve(static_cast<std::size_t>(m_cx) * static_cast<std::size_t>(m_cy));
        // Rows are a whole strip wide: with 16-pixel cells in a 48-pixel strip, pixel (3,2) of
        // image 1 is at 2*48 + 16 + 3 = 115.
        for (int y = 0; y < m_cy; ++y)
            for (int x = 0; x < m_cx; ++x)
                image.push_back(pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(n * m_cx + x)] & 0xFFFFFF);
        m_images.push_back(std::move(image));
    }
    return first;
}

// The reference can dangle after a later AddStrip or Create, since both change m_images.
const std::vector<std::uint32_t>& CImageList::Image(int index) const noexcept {
    static const std::vector<std::uint32_t> none;
    if (index < 0 || index >= GetImageCount()) return none;
    return m_images[static_cast<std::size_t>(index)];
}

namespace {

std::string Colour(COLORREF c) {
    char b[16];
    std::snprintf(b, sizeof b, "#%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c));
    return b;
}

std::string Box(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

}  // namespace

void RecordingDC::DrawImage(const CImageList&, int index, int x, int y) {
    ops.push_back("image " + std::to_string(index) + " " + std::to_string(x) + "," + std::to_string(y));
}

void RecordingDC::TextOut(int x, int y, TextView text) {
    ops.push_back("text " + std::to_string(x) + "," + std::to_string(y) + " " + ToUtf8(text));
}

void RecordingDC::FrameRect(const RECT& rect, COLORREF colour) {
    ops.push_back("frame " + Box(rect) + " " + Colour(colour));
}

void RecordingDC::FillRect(const RECT& rect, COLORREF colour) { ops.push_back("fill " + Box(rect) + " " + Colour(colour)); }

void RecordingDC::DrawButtonFace(const RECT& rect, bool pushed) {
    ops.push_back(std::string("button ") + Box(rect) + (pushed ? " pushed" : ""));
}

void RecordingDC::DrawTextCentered(const RECT& rect, TextView text) {
    ops.push_back("centred " + Box(rect) + " " + ToUtf8(text) + " " + Colour(m_text));
}

void RecordingDC::Polygon(const POINT* points, int count, COLORREF pen, COLORREF brush) {
    std::string s = "polygon";
    for (int i = 0; i < count; ++i) s += " " + std::to_string(points[i].x) + "," + std::to_string(points[i].y);
    ops.push_back(s + " " + Colour(pen) + " " + Colour(brush));
}

// Returns the previous colour so that the caller can restore it.
COLORREF RecordingDC::SetTextColor(COLORREF colour) {
    COLORREF old = m_text;
    m_text = colour;
    return old;
}

}  // namespace ui
