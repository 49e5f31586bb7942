/*
 * Draws an image and a text per entry of a combo box and finds entries as the user types. The item
 * data of an inserted entry points to an ItemRecord that m_records owns; the drawing, image and
 * object methods reach it through one checked lookup and do nothing, or fall back to a default,
 * when it fails. Typed characters collect in m_typed, and the search resumes from m_nLastMatch
 * until a navigation key or opening the list resets both.
 */
#include "ImageComboBox.h"

#include <algorithm>

CImageComboBox::ItemRecord* CImageComboBox::Record(int position) const {
    if (position < 0 || position >= GetCount()) return nullptr;
    auto* record = reinterpret_cast<ItemRecord*>(GetItemData(position));
    // Only records of this box count (item data set by others is not one).
    auto it = std::find_if(m_records.begin(), m_records.end(), [&](const auto& r) { return r.get() == record; });
    return it == m_records.end() ? nullptr : record;
}

int CImageComboBox::InsertItem(int position, ui::TextView text, int image) {
    int at = InsertString(position, text);
    if (at < 0) return at;
    auto record = std::make_unique<ItemRecord>();
    record->image = image;
    record->text.assign(text);
    SetItemDataPtr(at, record.get());
    // The base method is called directly because the record joins m_records only on the next line;
    // this class's own SetItemImage would not find it yet and would do nothing.
    ui::CComboBox::SetItemImage(at, image);
    m_records.push_back(std::move(record));
    return at;
}

void CImageComboBox::DeleteItem(int position) {
    // The record must go first: after DeleteString the same position names the next entry, and the
    // lookup would free that one's record.
    if (ItemRecord* record = Record(position))
        std::erase_if(m_records, [&](const auto& r) { return r.get() == record; });
    DeleteString(position);
}

void CImageComboBox::ResetContent() {
    while (GetCount() > 0) DeleteItem(0);
}

void CImageComboBox::SetItemImage(int position, int image) {
    if (ItemRecord* record = Record(position)) {
        record->image = image;
        ui::CComboBox::SetItemImage(position, image);  // keeps the model in step; redraws
    }
}

int CImageComboBox::GetItemImage(int position) const {
    const ItemRecord* record = Record(position);
    return record ? record->image : -1;
}

void CImageComboBox::SetItemObject(int position, void* object) {
    if (ItemRecord* record = Record(position)) record->object = object;
}

void* CImageComboBox::GetItemObject(int position) const {
    const ItemRecord* record = Record(position);
    return record ? record->object : nullptr;
}

ui::CImageList* CImageComboBox::SetImageList(ui::CImageList* list) noexcept {
    ui::CImageList* previous = m_pImageList;
    m_pImageList = list;
    return previous;
}

void CImageComboBox::DrawItem(ui::DRAWITEMSTRUCT* request) {
    if (!request || !request->pDC) return;
    if (request->itemID < 0 || request->itemID >= GetCount()) return;
    ui::CDC& dc = *request->pDC;
    const ui::RECT& rc = request->rcItem;
    const bool selected = (request->itemState & ui::ODS_SELECTED) != 0;
    if (request->itemAction & ui::ODA_DRAWENTIRE) {
        // An entry without a record is still drawn, with the box's own text and no image.
        const ItemRecord* record = Record(request->itemID);
        if (record && record->image != -1 && m_pImageList) dc.DrawImage(*m_pImageList, record->image, 7, rc.top);
        // The image cell runs from x 5 to 25; the text starts 5 after it.
        dc.TextOut(30, rc.top + 2, record ? ui::TextView(record->text) : ui::TextView(GetLBText(request->itemID)));
    }
    if (selected && (request->itemAction & (ui::ODA_DRAWENTIRE | ui::ODA_SELECT)))
        dc.FrameRect(rc, ui::RGB(0, 0, 0));
    // White overpaints the black frame left from when the entry was selected.
    if (!selected && (request->itemAction & ui::ODA_SELECT)) dc.FrameRect(rc, ui::RGB(255, 255, 255));
}

void CImageComboBox::MeasureItem(ui::MEASUREITEMSTRUCT* request) {
    if (request) request->itemHeight = 16;
}

int CImageComboBox::CompareItem(ui::COMPAREITEMSTRUCT*) { return 0; }

void CImageComboBox::OnDestroy() {
    ResetContent();
    ui::CComboBox::OnDestroy();
}

void CImageComboBox::ResetTypeAhead() noexcept {
    m_nLastMatch = -1;
    m_typed.clear();
}

bool CImageComboBox::OnKeyDown(unsigned virtualKey, unsigned, unsigned) {
    // Page up, page down, end, home and the arrows start the search afresh;
    // the box then handles the key itself.
    if (virtualKey >= ui::VK_PRIOR && virtualKey <= ui::VK_DOWN) ResetTypeAhead();
    return false;
}

bool CImageComboBox::OnChar(unsigned character, unsigned, unsigned) {
    m_typed += static_cast<char16_t>(character);
    m_typed = ui::Upper(m_typed);
    const int count = GetCount();
    // Starting at the last match is enough, since a longer prefix cannot match an earlier entry
    // that the shorter one missed. With ABC and ABD, typing a, b, d stays on entry 0 twice and
    // then moves to 1. Without a match the selection stays, and the character remains in m_typed.
    for (int i = m_nLastMatch < 0 ? 0 : m_nLastMatch; i < count; ++i) {
        if (ui::Upper(GetLBText(i)).starts_with(m_typed)) {
            m_nLastMatch = i;
            SetCurSel(i);  // a selection by program: no notification
            break;
        }
    }
    return true;  // never passed on to the box's own search
}

void CImageComboBox::OnDropDown() { ResetTypeAhead(); }
