// CMenuButton: an owner-drawn push button with a normal button face, its
// caption centred, and a small right-pointing triangle near its right edge
// (the button opens a menu).
#pragma once

#include "Draw.h"
#include "Window.h"

class CMenuButton : public ui::CButton {
public:
    void DrawItem(ui::DRAWITEMSTRUCT* request) override;
};
