// CImageComboBox: an owner-drawn drop-down list that shows a 16x16 image and
// a text per entry, keeps a record per entry (image index, the caller's
// object, a copy of the text) and searches by type-ahead on the start of the
// entry texts in place of the box's own keyboard search.
#pragma once

#include "Draw.h"
#include "Window.h"

#include <cstdint>
#include <memory>
#include <vector>

class CImageComboBox : public ui::CComboBox {
public:
    // The record behind every entry; owned by the box. `object` is the
    // caller's and is never released by the box.
    struct ItemRecord {
        std::int32_t image = -1;  // index into the image list; -1 none
        void* object = nullptr;
        ui::Text text;
    };

    CImageComboBox() = default;
    ~CImageComboBox() override = default;

    // Inserts the text at `position` (-1: at the end) with a new record;
    // returns the position, or a negative value (and keeps no record) when
    // the box refuses it.
    int InsertItem(int position, ui::TextView text, int image);
    // Frees the entry's record, then deletes the entry.
    void DeleteItem(int position);
    // Deletes entry 0 until the box is empty.
    void ResetContent();
    void SetItemImage(int position, int image);
    int GetItemImage(int position) const;  // -1 for no record
    void SetItemObject(int position, void* object);
    void* GetItemObject(int position) const;
    // The image list is borrowed; returns the previous one.
    ui::CImageList* SetImageList(ui::CImageList* list) noexcept;
    ui::CImageList* GetImageList() const noexcept { return m_pImageList; }

    void DrawItem(ui::DRAWITEMSTRUCT* request) override;
    void MeasureItem(ui::MEASUREITEMSTRUCT* request) override;
    int CompareItem(ui::COMPAREITEMSTRUCT* request) override;
    void OnDestroy() override;
    bool OnKeyDown(unsigned virtualKey, unsigned repeat, unsigned flags) override;
    bool OnChar(unsigned character, unsigned repeat, unsigned flags) override;
    void OnDropDown() override;

    std::int32_t LastMatch() const noexcept { return m_nLastMatch; }
    const ui::Text& TypedText() const noexcept { return m_typed; }

private:
    ItemRecord* Record(int position) const;
    void ResetTypeAhead() noexcept;

    ui::CImageList* m_pImageList = nullptr;
    std::int32_t m_nLastMatch = -1;
    ui::Text m_typed;
    std::vector<std::unique_ptr<ItemRecord>> m_records;
};
