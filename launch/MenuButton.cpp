/*
 * Paints the button in layers, face first, then caption, then triangle, since a later layer covers
 * an earlier one. A request without a device context draws nothing.
 */
#include "MenuButton.h"

void CMenuButton::DrawItem(ui::DRAWITEMSTRUCT* request) {
    if (!request || !request->pDC) return;
    ui::CDC& dc = *request->pDC;
    const ui::RECT& rc = request->rcItem;
    dc.DrawButtonFace(rc, (request->itemState & ui::ODS_SELECTED) != 0);

    const ui::COLORREF text = ui::GetSysColor(ui::COLOR_BTNTEXT);
    ui::COLORREF previous = dc.SetTextColor(text);
    dc.DrawTextCentered(rc, GetWindowText());
    dc.SetTextColor(previous);

    const int right = rc.right;
    const int mid = rc.top + (rc.bottom - rc.top) / 2;
    // With right 100 and mid 10 the corners are (88,7), (92,10) and (88,13).
    const ui::POINT triangle[3] = {{right - 12, mid - 3}, {right - 8, mid}, {right - 12, mid + 3}};
    dc.Polygon(triangle, 3, text, text);
}
