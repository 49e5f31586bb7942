/*
 * Shows the dialogs of the ui layer as FLTK windows on X11. A View builds the widgets for one
 * CDialog, passes what the person does to the dialog's User methods and copies the dialog's state
 * back through Sync, so the model decides and the widgets follow. FltkShell owns or runs these
 * views and also puts up message boxes, file choosers and pop-up menus, mostly in nested Fl::wait
 * loops. DispatchEvent sees keys before the widgets do. The functions at the end reach the running
 * shell through g_shell, to find dialogs, answer open boxes and save a picture of a window.
 */
#include "FltkShell.h"

#include "Dialog.h"
#include "HostPath.h"
#include "StagedFile.h"
#include "ToolTip.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Multi_Browser.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Multiline_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace ui::fltk {

namespace {

// Every `from` in `text` replaced by `to`.
std::string LineEnds(const std::string& text, std::string_view from, std::string_view to) {
    // `from` must not be empty, or `i` would never advance. Replaced text is not scanned again, so
    // turning "\n" into "\r\n" does not meet its own output: "a\nb" gives "a\r\nb".
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

namespace {

constexpr Fl_Fontsize kFontSize = 12;
// Where a combo's face ends and its arrow begins. OwnerCombo, the editable combo in View::Build
// and View::DrawOwnerFace all subtract it and must agree.
constexpr int kArrowWidth = kComboArrowWidth;

// ---- text --------------------------------------------------------------------

// A label for a widget that draws '@' symbols: '@' doubled. With `prefix`
// a single '&' is dropped ("&&" gives '&'); buttons and menus keep the '&'
// for FLTK to underline the next character.
std::string Label(TextView text, bool stripPrefix) {
    // Working on single UTF-8 bytes is enough, because '@' and '&' never occur inside a multi-byte
    // character. With stripping, "A&&B@C" becomes "A&B@@C" and "&File" becomes "File"; an '&' at
    // the very end is dropped too.
    std::string s = ToUtf8(text);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '@') {
            out += "@@";
        } else if (c == '&' && stripPrefix) {
            if (i + 1 < s.size() && s[i + 1] == '&') {
                out += '&';
                ++i;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// A menu label: '/', '\\' and '_' escaped; '&' kept for the underline.
std::string MenuLabel(TextView text, bool keepPrefix) {
    // Fl_Choice::add reads '/' as the start of a submenu, so an unescaped list entry "a/b" would
    // turn into a submenu "a" with an entry "b". Without `keepPrefix` each '&' is doubled and
    // shows as itself: "R&D" is passed on as "R&&D".
    std::string s = ToUtf8(text);
    std::string out;
    for (char c : s) {
        if (c == '/' || c == '\\' || c == '_') out += '\\';
        if (c == '&' && !keepPrefix) out += '&';
        if (c == '@') out += '@';
        out += c;
    }
    return out;
}

// COLORREF keeps red in the lowest byte, unlike FLTK's packed colours, so the channels are taken
// apart and the number is not passed on as it is.
Fl_Color Colour(COLORREF c) { return fl_rgb_color(GetRValue(c), GetGValue(c), GetBValue(c)); }

// ---- drawing for owner-drawn controls ------------------------------------------

class FltkDC final : public CDC {
public:
    // Lets a control's own class draw with coordinates that start at its own corner: (ox, oy) is
    // added to each position. It draws with FLTK's current font, colour and window, so an object
    // of this class is of use only inside a widget's or label's drawing code.
    FltkDC(int ox, int oy) : m_ox(ox), m_oy(oy) {}
    void DrawImage(const CImageList& list, int index, int x, int y) override {
        const auto& px = list.Image(index);
        SIZE s = list.GetImageSize();
        if (px.empty()) return;
        std::vector<unsigned char> rgba;
        rgba.reserve(px.size() * 4);
        for (std::uint32_t p : px) {
            // Pixels hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0xFF8000 is
            // pushed as FF, 80, 00.
            rgba.push_back(static_cast<unsigned char>((p >> 16) & 0xFF));
            rgba.push_back(static_cast<unsigned char>((p >> 8) & 0xFF));
            rgba.push_back(static_cast<unsigned char>(p & 0xFF));
            // Pixels of the mask colour become fully transparent, the others opaque. The whole
            // 32-bit value is compared, so the upper byte must match as well.
            rgba.push_back(p == list.MaskColour() ? 0 : 255);
        }
        // Fl_RGB_Image uses the buffer without copying it, so `rgba` has to outlive `image`; being
        // declared first, it is destroyed last. FLTK reads cx * cy * 4 bytes from it.
        Fl_RGB_Image image(rgba.data(), s.cx, s.cy, 4);
        image.draw(m_ox + x, m_oy + y);
    }
    void TextOut(int x, int y, TextView text) override {
        fl_font(FL_HELVETICA, kFontSize);
        fl_color(Colour(m_text));
        std::string s = ToUtf8(text);
        // The caller gives the top of the text but fl_draw wants the baseline. With a font height
        // of 15 and a descent of 3 the baseline lies 12 pixels below `y`.
        fl_draw(s.c_str(), m_ox + x, m_oy + y + fl_height() - fl_descent());
    }
    void FrameRect(const RECT& r, COLORREF c) override {
        fl_color(Colour(c));
        fl_rect(m_ox + r.left, m_oy + r.top, r.Width(), r.Height());
    }
    void FillRect(const RECT& r, COLORREF c) override {
        fl_color(Colour(c));
        fl_rectf(m_ox + r.left, m_oy + r.top, r.Width(), r.Height());
    }
    void DrawButtonFace(const RECT& r, bool pushed) override {
        fl_draw_box(pushed ? FL_DOWN_BOX : FL_UP_BOX, m_ox + r.left, m_oy + r.top, r.Width(), r.Height(),
                    FL_BACKGROUND_COLOR);
    }
    void DrawTextCentered(const RECT& r, TextView text) override {
        fl_font(FL_HELVETICA, kFontSize);
        fl_color(Colour(m_text));
        std::string s = Label(text, true);
        fl_draw(s.c_str(), m_ox + r.left, m_oy + r.top, r.Width(), r.Height(), FL_ALIGN_CENTER, nullptr, 0);
    }
    void Polygon(const POINT* p, int count, COLORREF pen, COLORREF brush) override {
        // Fewer than three points enclose no area, so nothing is drawn, not even the outline.
        if (count < 3) return;
        fl_color(Colour(brush));
        // The complex form also fills concave shapes. The fill goes first so that the outline in
        // the pen colour is not painted over.
        fl_begin_complex_polygon();
        for (int i = 0; i < count; ++i) fl_vertex(m_ox + p[i].x, m_oy + p[i].y);
        fl_end_complex_polygon();
        fl_color(Colour(pen));
        fl_begin_loop();
        for (int i = 0; i < count; ++i) fl_vertex(m_ox + p[i].x, m_oy + p[i].y);
        fl_end_loop();
    }
    COLORREF SetTextColor(COLORREF c) override {
        // The previous colour is returned so that the caller can put it back when it is done.
        COLORREF old = m_text;
        m_text = c;
        return old;
    }
    COLORREF GetTextColor() const override { return m_text; }

private:
    int m_ox;
    int m_oy;
    COLORREF m_text = 0;
};

class FltkShell;
class View;

// Every widget of a dialog knows its view and control id.
struct Binding {
    View* view;
    int id;
};

// ---- the dialog window and its view ------------------------------------------------

class DialogWindow : public Fl_Double_Window {
public:
    DialogWindow(int w, int h, View& view) : Fl_Double_Window(w, h), m_view(view) {}
    int handle(int event) override;

private:
    View& m_view;
};

// The FLTK side of one dialog. It refers to the dialog but does not own it; the window owns the
// widgets, and m_widgets only points at them. Handlers run by a User method may destroy the
// dialog's window while a method of this class is still on the stack, so m_detached must be looked
// at again after such a call before the dialog is used.
class View final : public DialogView {
public:
    View(FltkShell& /*shell*/, CDialog& dialog) : m_dialog(dialog) {}
    ~View() override;

    // A window of a modal loop blocks the others; one shown without such a
    // loop does not.
    void Build(bool modal = true);
    void Run();

    // DialogView
    void ControlChanged(int id, unsigned what) override;
    // Only remembers the wish; ApplyFocus carries it out once the current events are done. If
    // several changes come in one turn, the last one wins.
    void FocusChanged(int id) override { m_pendingFocus = id; }
    void CaptionChanged() override;
    void Show() override {
        if (m_window && !m_window->shown()) {
            m_window->show();
            // Puts the window on the screen now instead of at the next turn of an event loop.
            Fl::flush();
        }
    }
    void Moved() override;
    void ShowToolTip(int toolId, const Text& text, const RECT& rect) override;
    void HideToolTip() override;

    // From the widgets.
    void OnButton(int id);
    void OnInput(int id, Fl_Input* input);
    void OnChoice(int id, int index);
    void OnMultiChoice(int id, Fl_Browser* list);
    void OnFocusIn(int id);
    void DropDownAndChoose(int id, Fl_Widget* anchor);
    void Spin(int id, int delta);
    int Mouse(int event);
    bool KeyToModel(int flKey, const char* text, int id);
    void DrawOwnerFace(int id, Fl_Widget& w, bool focused);

    CDialog& Dialog() noexcept { return m_dialog; }
    Fl_Window* Window() noexcept { return m_window.get(); }
    void ApplyFocus();
    void ApplyPosition();
    // Set by Shift+F1 in DispatchEvent. The next press on a control or on the window then asks for
    // help instead of acting, and whoever takes that press clears the flag and restores the
    // cursor.
    bool helpMode = false;

private:
    void Sync(int id, unsigned what);
    Fl_Widget* Widget(int id) {
        auto it = m_widgets.find(id);
        return it == m_widgets.end() ? nullptr : it->second;
    }

    CDialog& m_dialog;
    std::unique_ptr<DialogWindow> m_window;
    std::map<int, Fl_Widget*> m_widgets;
    // Held by pointer so that each Binding keeps its address while the vector grows; the widgets
    // and their callbacks store that address.
    std::vector<std::unique_ptr<Binding>> m_bindings;
    // FLTK's window label keeps the pointer it is given, so the text has to live here as long as
    // the window shows it.
    std::string m_caption;
    // Kept for the same reason as m_caption: the tooltip code holds on to the pointer after
    // ShowToolTip has returned.
    std::string m_tip;
    // The control waiting to get the focus; -1 when there is none.
    int m_pendingFocus = -1;
    // The control whose focus the dialog has just refused, or 0. OnFocusIn sets it and OnButton
    // uses it to drop the click that belongs to the same press.
    int m_refusedFocus = 0;
    bool m_detached = false;

public:
    // The dialog let go of this view (its window was destroyed, possibly by
    // a handler that this view called): nothing touches the dialog again.
    void Detach() noexcept { m_detached = true; }
    bool Detached() const noexcept { return m_detached; }
};

// Keeps two kinds of dialog apart: modal ones, whose View lives on the stack of RunModal and is
// listed in `views`, and those without a modal loop, whose View is owned by `modeless`. TopDialog,
// ViewOf and the capture code depend on these lists being up to date, so each show, hide and
// destroy has to maintain them.
class FltkShell final : public Shell {
public:
    // FLTK's windows and events are tied to one thread; the one that makes the shell is remembered
    // and checked by OnMainThread.
    FltkShell() : m_thread(std::this_thread::get_id()) {}
    ~FltkShell() override;
    const char* Name() const noexcept override { return "fltk"; }
    bool RunModal(CDialog& dialog) override;
    int MessageBox(const MessageBoxRequest& request) override;
    bool ChooseFile(FileDialogRequest& request) override;
    int TrackPopupMenu(const std::vector<MenuItem>& items, POINT at, CWnd* owner) override;
    void ShowHelp(TextView helpFile, std::uint32_t context) override;
    void SetWaitCursor(bool on) override;
    SIZE DesktopSize() const override { return {Fl::w(), Fl::h()}; }
    bool CreateModeless(CDialog& dialog) override;
    void ShowModeless(CDialog& dialog, bool show) override;
    void DestroyModeless(CDialog& dialog) override;
    int RunLoop() override;
    void EndLoop(int code) override;
    void Pump() override;

    // The view showing a window of ours (nullptr: none).
    View* ViewOf(Fl_Window* window);
    // Windows shown without a modal loop, in the order they were made.
    struct Modeless {
        std::unique_ptr<View> view;
        std::uint64_t shownOrder = 0;  // when it was last shown; 0: hidden
    };
    Modeless* FindModeless(const CDialog& dialog);
    // After events were handled: focus moves and window positions reach the
    // models of the windows shown without a modal loop.
    void AfterEvents();
    // Growing or erasing moves the entries, so a Modeless pointer from FindModeless must not be
    // kept across either. The View inside keeps its address, because the entry holds it by
    // pointer.
    std::vector<Modeless> modeless;
    // Raised before each use, so the first window shown gets 1 and 0 stays free to mean hidden.
    std::uint64_t showCount = 0;
    // Views of destroyed windows: a handler running in one of them may have
    // destroyed it, so they are freed only where no handler runs (between two
    // turns of the application loop, and with the shell).
    std::vector<std::unique_ptr<View>> destroyed;

    // Each caller turns a false into its own failure value: false for dialogs and files, the
    // default answer for a message box, 0 for a menu and -1 for the loop.
    bool OnMainThread(const char* what) const {
        if (std::this_thread::get_id() == m_thread) return true;
        std::cerr << "window layer: " << what << " asked for outside the thread that made the FLTK shell; refused\n";
        return false;
    }
    // Holds modal dialogs, shown modeless windows and open message boxes. The last one places
    // pop-up menus and is the one captured; all of them get the wait cursor.
    std::vector<Fl_Window*> windows;  // open windows of this shell, topmost last
    // Modal dialogs only, the innermost last. A pointer stays here just as long as the RunModal
    // call that put it in.
    std::vector<View*> views;
    // Points at a local variable of MessageBox, where 0 means not answered yet. An inner box saves
    // the outer pointer and puts it back when it closes.
    int* boxAnswer = nullptr;  // the answer of the message box shown now
    Fl_File_Chooser* chooser_ = nullptr;  // the file chooser shown now

private:
    std::thread::id m_thread;
    bool m_loopRunning = false;
    bool m_loopEnded = false;
    // What RunLoop returns; -1 until EndLoop gives another code.
    int m_loopCode = -1;
};

// Does not own the shell. Set by MakeFltkShell and cleared by the destructor, so the key
// dispatcher and the free functions below can tell whether a shell exists.
FltkShell* g_shell = nullptr;

// The images of the current resources as FLTK draws them, made once each.
Fl_Image* ImageNamed(const std::string& name) {
    struct Entry {
        const std::vector<std::uint8_t>* bytes;
        std::unique_ptr<Fl_PNG_Image> image;
    };
    static std::map<std::string, Entry> cache;
    const std::vector<std::uint8_t>* bytes = AppResources().FindImage(name);
    // Fl_PNG_Image takes the length as an int, so more than 2147483647 bytes cannot be passed on.
    if (!bytes || bytes->empty() || bytes->size() > 0x7FFFFFFF) return nullptr;
    auto it = cache.find(name);
    // The name alone is not enough: when the resources now keep this name's bytes in another
    // vector, the picture is decoded again and replaces the old entry.
    if (it == cache.end() || it->second.bytes != bytes) {
        auto image = std::make_unique<Fl_PNG_Image>(name.c_str(), bytes->data(), static_cast<int>(bytes->size()));
        it = cache.insert_or_assign(name, Entry{bytes, std::move(image)}).first;
    }
    Fl_PNG_Image* image = it->second.image.get();
    // A picture that could not be decoded stays in the cache as a failed entry, so it is not
    // decoded anew on each request; the caller gets null and shows text instead.
    return image->fail() || image->w() <= 0 ? nullptr : image;
}

FltkShell::~FltkShell() {
    // The dialogs outlive the shell. They have to be told that they are hidden and lose their view
    // pointer before the views are freed, or they would go on calling a deleted view.
    for (auto& m : modeless) {
        m.view->Dialog().NoteShown(false);
        m.view->Dialog().SetView(nullptr);
    }
    modeless.clear();
    destroyed.clear();
    // Gives event handling back to FLTK, since DispatchEvent is of no use without a shell.
    Fl::event_dispatch(nullptr);
    if (g_shell == this) g_shell = nullptr;
}

// FLTK hands back the Binding that Build passed along with the callback, so one plain function
// serves push buttons, check boxes and radio buttons of every dialog.
void ButtonCallback(Fl_Widget*, void* data) {
    auto* b = static_cast<Binding*>(data);
    b->view->OnButton(b->id);
}

void InputCallback(Fl_Widget* w, void* data) {
    auto* b = static_cast<Binding*>(data);
    // The cast holds because Build attaches this callback to Fl_Input widgets only, the multi-line
    // kind included.
    b->view->OnInput(b->id, static_cast<Fl_Input*>(w));
}

void ChoiceCallback(Fl_Widget* w, void* data) {
    auto* b = static_cast<Binding*>(data);
    b->view->OnChoice(b->id, static_cast<Fl_Choice*>(w)->value());
}

void BrowserCallback(Fl_Widget* w, void* data) {
    auto* b = static_cast<Binding*>(data);
    b->view->OnChoice(b->id, static_cast<Fl_Browser*>(w)->value() - 1);
}

void MultiBrowserCallback(Fl_Widget* w, void* data) {
    auto* b = static_cast<Binding*>(data);
    b->view->OnMultiChoice(b->id, static_cast<Fl_Browser*>(w));
}

void WindowCallback(Fl_Widget*, void* data) {
    // The close box (Escape is taken earlier, as a key of the dialog).
    auto* view = static_cast<View*>(data);
    if (!view->Detached()) view->Dialog().UserClose();
}

// Widgets that tell the view when they take the focus.
template <class W>
class Reporting : public W {
public:
    Reporting(int x, int y, int w, int h, Binding* b) : W(x, y, w, h), m_binding(b) {}
    int handle(int event) override {
        // The widget handles the event first, and the view hears of the focus only if the widget
        // accepted it. The result is passed on unchanged, even when the dialog refuses the focus.
        int r = W::handle(event);
        if (event == FL_FOCUS && r) m_binding->view->OnFocusIn(m_binding->id);
        return r;
    }

protected:
    Binding* m_binding;
};

// A list without an edit part: the model does the keyboard.
class ListChoice : public Reporting<Fl_Choice> {
public:
    using Reporting::Reporting;
    // A left press never reaches Fl_Choice, which would open a menu of its own; DropDownAndChoose
    // opens the list after asking the model. Keys go to the model first, and only those it has no
    // use for, such as Tab, go on to FLTK.
    int handle(int event) override {
        if (event == FL_PUSH && Fl::event_button() == FL_LEFT_MOUSE) {
            m_binding->view->DropDownAndChoose(m_binding->id, this);
            return 1;
        }
        if (event == FL_KEYBOARD && m_binding->view->KeyToModel(Fl::event_key(), Fl::event_text(), m_binding->id))
            return 1;
        return Reporting::handle(event);
    }
};

// An owner-drawn drop-down list: the control's own class draws its face and
// its entries.
class OwnerCombo : public Fl_Widget {
public:
    OwnerCombo(int x, int y, int w, int h, Binding* b) : Fl_Widget(x, y, w, h), m_binding(b) {
        box(FL_DOWN_BOX);
        color(FL_BACKGROUND2_COLOR);
    }
    void draw() override {
        draw_box();
        fl_draw_box(FL_UP_BOX, x() + w() - kArrowWidth - 2, y() + 2, kArrowWidth, h() - 4, FL_BACKGROUND_COLOR);
        fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
        int ax = x() + w() - kArrowWidth / 2 - 2, ay = y() + h() / 2;
        fl_polygon(ax - 4, ay - 2, ax + 4, ay - 2, ax, ay + 3);
        // Keeps the control's own drawing inside the border and off the arrow: two pixels at each
        // edge and the arrow's width are left out.
        fl_push_clip(x() + 2, y() + 2, w() - kArrowWidth - 4, h() - 4);
        m_binding->view->DrawOwnerFace(m_binding->id, *this, Fl::focus() == this);
        fl_pop_clip();
    }
    int handle(int event) override {
        switch (event) {
        case FL_PUSH:
            // A plain Fl_Widget does not take the focus on a press by itself, so it is moved here
            // before the list opens.
            if (Fl::visible_focus()) Fl::focus(this);
            m_binding->view->DropDownAndChoose(m_binding->id, this);
            return 1;
        case FL_FOCUS:
            m_binding->view->OnFocusIn(m_binding->id);
            redraw();
            return 1;
        case FL_UNFOCUS:
            redraw();
            return 1;
        case FL_KEYBOARD:
            // Returning 0 for keys the model does not use leaves Tab and shortcuts to FLTK.
            return m_binding->view->KeyToModel(Fl::event_key(), Fl::event_text(), m_binding->id) ? 1 : 0;
        default:
            return Fl_Widget::handle(event);
        }
    }

private:
    Binding* m_binding;
};

// A push button drawn by the control's own class.
class OwnerButton : public Reporting<Fl_Button> {
public:
    using Reporting::Reporting;
    void draw() override {
        Control* c = m_binding->view->Dialog().FindControl(m_binding->id);
        // Without a class of its own attached to the control there is nobody to draw it, so it
        // falls back to an ordinary button.
        if (!c || !c->subclass) {
            Fl_Button::draw();
            return;
        }
        // The origin is the button's corner, which is why rcItem below starts at 0, 0 and not at
        // the widget's place in the window.
        FltkDC dc(x(), y());
        DRAWITEMSTRUCT dis;
        dis.CtlID = m_binding->id;
        dis.itemID = 0;
        dis.itemAction = ODA_DRAWENTIRE;
        // value() is set while the button is held down, so the control's class can draw it
        // pressed.
        dis.itemState = (value() ? ODS_SELECTED : 0) | (active_r() ? 0 : ODS_DISABLED);
        dis.pDC = &dc;
        dis.rcItem = {0, 0, w(), h()};
        c->subclass->DrawItem(&dis);
    }
};

// An up-down control: the upper half steps up, the lower half down.
class SpinArrows : public Fl_Widget {
public:
    SpinArrows(int x, int y, int w, int h, Binding* b) : Fl_Widget(x, y, w, h), m_binding(b) {}
    void draw() override {
        int half = h() / 2;
        fl_draw_box(m_pressed == 1 ? FL_DOWN_BOX : FL_UP_BOX, x(), y(), w(), half, FL_BACKGROUND_COLOR);
        fl_draw_box(m_pressed == -1 ? FL_DOWN_BOX : FL_UP_BOX, x(), y() + half, w(), h() - half, FL_BACKGROUND_COLOR);
        fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
        int cx = x() + w() / 2;
        fl_polygon(cx - 3, y() + half - 3, cx + 3, y() + half - 3, cx, y() + 3);
        fl_polygon(cx - 3, y() + half + 3, cx + 3, y() + half + 3, cx, y() + h() - 3);
    }
    int handle(int event) override {
        if (event == FL_PUSH) {
            // The border is the middle line: with y() 20 and a height of 24 a press at 31 steps up
            // and one at 32 steps down. The sign is both the step for the model and the half that
            // draw() shows pressed.
            m_pressed = Fl::event_y() < y() + h() / 2 ? 1 : -1;
            redraw();
            // One step for each press; holding the button does not repeat it. The number itself
            // changes in the model, which reports it back to the widgets.
            m_binding->view->Spin(m_binding->id, m_pressed);
            return 1;
        }
        if (event == FL_RELEASE) {
            m_pressed = 0;
            redraw();
            return 1;
        }
        return Fl_Widget::handle(event);
    }

private:
    Binding* m_binding;
    int m_pressed = 0;
};

// A group box: an engraved frame with its title over the top line.
class GroupFrame : public Fl_Widget {
public:
    GroupFrame(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
    void draw() override {
        fl_font(FL_HELVETICA, kFontSize);
        // The frame's top line is lowered by half a text height so that the title sits across it.
        // The frame gets that much less height and still ends at the widget's lower edge.
        int top = y() + fl_height() / 2;
        fl_draw_box(FL_ENGRAVED_FRAME, x(), top, w(), h() - (top - y()), FL_BACKGROUND_COLOR);
        if (label() && *label()) {
            int tw = 0, th = 0;
            fl_measure(label(), tw, th, 0);
            // Wipes the line behind the title, with two pixels to spare on each side: the patch
            // starts at x + 6, the text at x + 8, and the patch is four pixels wider than the
            // text.
            fl_color(FL_BACKGROUND_COLOR);
            fl_rectf(x() + 6, y(), tw + 4, fl_height());
            fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
            fl_draw(label(), x() + 8, y() + fl_height() - fl_descent());
        }
    }
};

// ---- owner-drawn entries of a pop-up list --------------------------------------------

struct OwnerMenu {
    View* view = nullptr;
    int id = 0;
    int width = 0;
    int itemHeight = 16;
};
// FLTK gives a label drawing function only the label, so the view, the control and the entry size
// travel through this variable. DropDownAndChoose fills it just before the list opens and empties
// it right after.
OwnerMenu g_ownerMenu;
constexpr Fl_Labeltype kOwnerLabel = FL_FREE_LABELTYPE;

void OwnerLabelDraw(const Fl_Label* label, int X, int Y, int W, int H, Fl_Align) {
    if (!g_ownerMenu.view || !label->value) return;
    // For owner-drawn lists DropDownAndChoose writes the entry's index as its label text, so "3"
    // here stands for entry 3.
    int index = std::atoi(label->value);
    CDialog& dlg = g_ownerMenu.view->Dialog();
    Control* c = dlg.FindControl(g_ownerMenu.id);
    if (!c || !c->subclass) return;
    // FLTK draws a highlighted entry's label in the contrasting colour.
    bool selected = label->color != FL_FOREGROUND_COLOR;
    // Only the x offset goes into the origin; y stays 0 because rcItem carries the absolute Y. The
    // three pixels to the left, with the wider rectangle below, reach out over the margin beside
    // the label.
    FltkDC dc(X - 3, 0);
    dc.SetTextColor(RGB(0, 0, 0));
    DRAWITEMSTRUCT dis;
    dis.CtlID = g_ownerMenu.id;
    dis.itemID = index;
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = selected ? ODS_SELECTED : 0;
    dis.pDC = &dc;
    dis.rcItem = {0, Y, W + 3, Y + H};
    if (selected) {
        // Paints over FLTK's highlight, so that the control's class, which is told ODS_SELECTED,
        // starts from a plain background and marks the entry in its own way.
        fl_color(FL_BACKGROUND2_COLOR);
        fl_rectf(X - 3, Y, W + 6, H);
    }
    c->subclass->DrawItem(&dis);
}

void OwnerLabelMeasure(const Fl_Label*, int& W, int& H) {
    // Every entry gets the same size, so the pop-up is measured without asking the control's class
    // for each one.
    W = g_ownerMenu.width;
    H = g_ownerMenu.itemHeight;
}

// ---- View ------------------------------------------------------------------------------

int DialogWindow::handle(int event) {
    if (event == FL_MOVE || event == FL_PUSH || event == FL_RELEASE) {
        // The view looks at the mouse before the child widgets do. It returns 1 only for a press
        // that asked for help; otherwise the event goes on and the widgets work as usual.
        if (m_view.Mouse(event)) return 1;
    }
    return Fl_Double_Window::handle(event);
}

View::~View() {
    if (m_window) {
        // The tooltip code may still hold this window and a pointer into m_tip, so it is cleared
        // before both go away.
        Fl_Tooltip::enter_area(m_window.get(), 0, 0, 0, 0, nullptr);
        m_window->hide();
    }
}

// Makes the window and one widget for each control, in the order of the dialog's controls, and
// then lets Sync fill them from the model. It neither shows the window nor sets the view on the
// dialog; the caller does both.
void View::Build(bool modal) {
    RECT client;
    m_dialog.GetClientRect(&client);
    m_window = std::make_unique<DialogWindow>(std::max(client.Width(), 40), std::max(client.Height(), 20), *this);
    m_caption = Label(m_dialog.GetWindowText(), false);
    m_window->label(m_caption.c_str());
    m_window->callback(WindowCallback, this);
    // Widgets made between begin() and end() become children of this window, which also deletes
    // them.
    m_window->begin();
    for (const auto& cp : m_dialog.Controls()) {
        const Control& c = *cp;
        RECT r = PixelRect(c);
        // A control with no extent still gets one pixel, so each widget has a usable size.
        int x = r.left, y = r.top, w = std::max(r.Width(), 1), h = std::max(r.Height(), 1);
        auto binding = std::make_unique<Binding>(Binding{this, c.id});
        Binding* b = binding.get();
        m_bindings.push_back(std::move(binding));
        Fl_Widget* widget = nullptr;
        switch (c.kind) {
        case Kind::Static: {
            auto* box = new Fl_Box(x, y, w, h);
            Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP | FL_ALIGN_CLIP;
            align |= (c.style & style::Center) ? FL_ALIGN_CENTER : (c.style & style::Right) ? FL_ALIGN_RIGHT
                                                                                              : FL_ALIGN_LEFT;
            box->align(align);
            if (c.style & style::Sunken) box->box(FL_THIN_DOWN_FRAME);
            widget = box;
            break;
        }
        case Kind::GroupBox: widget = new GroupFrame(x, y, w, h); break;
        case Kind::PushButton:
            // Owner-drawn is tested before the default style, so a default button that draws
            // itself is still drawn by its own class.
            if (c.style & style::OwnerDraw) widget = new OwnerButton(x, y, w, h, b);
            else if (c.style & style::Default) widget = new Reporting<Fl_Return_Button>(x, y, w, h, b);
            else widget = new Reporting<Fl_Button>(x, y, w, h, b);
            widget->callback(ButtonCallback, b);
            break;
        case Kind::CheckBox:
            widget = new Reporting<Fl_Check_Button>(x, y, w, h, b);
            widget->callback(ButtonCallback, b);
            break;
        case Kind::RadioButton: {
            auto* radio = new Reporting<Fl_Round_Button>(x, y, w, h, b);
            radio->type(FL_TOGGLE_BUTTON);  // the model keeps the group
            widget = radio;
            widget->callback(ButtonCallback, b);
            break;
        }
        case Kind::Edit: {
            Fl_Input* input = (c.style & style::Multiline) ? static_cast<Fl_Input*>(new Reporting<Fl_Multiline_Input>(x, y, w, h, b))
                                                           : new Reporting<Fl_Input>(x, y, w, h, b);
            if (c.style & style::ReadOnly) input->readonly(1);
            input->textsize(kFontSize);
            // Calls back on each change while typing, not only when the field is left, so the
            // model's text is current whenever a key or click reaches the dialog.
            input->when(FL_WHEN_CHANGED);
            input->callback(InputCallback, b);
            widget = input;
            break;
        }
        case Kind::ComboBox:
            if (c.style & style::OwnerDraw) {
                widget = new OwnerCombo(x, y, w, h, b);
            } else if (c.style & style::DropDownList) {
                auto* choice = new ListChoice(x, y, w, h, b);
                choice->textsize(kFontSize);
                choice->callback(ChoiceCallback, b);
                widget = choice;
            } else {
                // An edit field with an arrow button that drops the list down.
                auto* group = new Fl_Group(x, y, w, h);
                // The input has to stay the first child: Sync and ApplyFocus find it with
                // child(0).
                auto* input = new Reporting<Fl_Input>(x, y, w - kArrowWidth, h, b);
                input->textsize(kFontSize);
                input->when(FL_WHEN_CHANGED);
                input->callback(InputCallback, b);
                struct Arrow : Fl_Button {
                    Arrow(int X, int Y, int W, int H, Binding* bb) : Fl_Button(X, Y, W, H, "@-22>"), m_b(bb) {}
                    int handle(int e) override {
                        if (e == FL_PUSH) {
                            // The anchor is the whole group, so the list opens along the full
                            // width of the field and not under the small arrow alone.
                            m_b->view->DropDownAndChoose(m_b->id, parent());
                            return 1;
                        }
                        return Fl_Button::handle(e);
                    }
                    Binding* m_b;
                };
                auto* arrow = new Arrow(x + w - kArrowWidth, y, kArrowWidth, h, b);
                arrow->labelsize(8);
                // Keeps the keyboard focus out of the arrow, so Tab moves from the field to the
                // next control.
                arrow->clear_visible_focus();
                // Without this the widgets made after it would land inside this combo's group.
                group->end();
                widget = group;
            }
            break;
        case Kind::ListBox: {
            if (c.style & style::MultipleSel) {
                auto* list = new Fl_Multi_Browser(x, y, w, h);
                list->textsize(kFontSize);
                list->callback(MultiBrowserCallback, b);
                widget = list;
            } else {
                auto* list = new Fl_Hold_Browser(x, y, w, h);
                list->textsize(kFontSize);
                list->callback(BrowserCallback, b);
                widget = list;
            }
            break;
        }
        case Kind::UpDown: widget = new SpinArrows(x, y, w, h, b); break;
        case Kind::Progress: {
            auto* bar = new Fl_Progress(x, y, w, h);
            bar->selection_color(FL_BLUE);
            widget = bar;
            break;
        }
        }
        widget->labelsize(kFontSize);
        // The ids 0 and -1 may occur on several controls and cannot serve as keys. Such a control
        // is filed under a number made from its place: the first control gets -1001, the third
        // -1003.
        if (c.id != -1 && c.id != 0) m_widgets[c.id] = widget;
        else m_widgets[-1000 - static_cast<int>(m_bindings.size())] = widget;
        // Labels of controls without an id are set here once.
        if (c.id == -1 || c.id == 0) {
            widget->copy_label(Label(c.text, !(c.style & style::NoPrefix)).c_str());
            if (!c.visible) widget->hide();
            if (!c.enabled) widget->deactivate();
        }
    }
    m_window->end();
    if (modal) m_window->set_modal();
    // Runs after all widgets exist and are in m_widgets. Controls without an id have had their
    // label and state set above and are left out, because Sync finds controls by id.
    for (const auto& cp : m_dialog.Controls())
        if (cp->id != -1 && cp->id != 0) Sync(cp->id, change::All);
    ApplyPosition();
}

void View::ApplyPosition() {
    RECT w;
    m_dialog.GetWindowRect(&w);
    // The dialog's rectangle includes frame and caption, while FLTK places the inner area. Run and
    // AfterEvents subtract the same amounts when they report a position; if the two sides
    // differed, the window would creep with each report.
    m_window->position(w.left + kFrameWidth, w.top + kFrameWidth + kCaptionHeight);
}

void View::Run() {
    // InitDialog may already have ended the dialog, in which case the window never appears.
    if (!m_dialog.HasEnded()) {
        m_window->show();
        ApplyFocus();
    }
    while (!m_dialog.HasEnded() && m_window->shown()) {
        // Returns after 0.05 seconds at the latest, so the loop notices an end that no FLTK event
        // announces.
        Fl::wait(0.05);
        ApplyFocus();
        // The person may move the window; the dialog keeps its position.
        if (m_window->shown())
            m_dialog.NoteWindowPos(m_window->x_root() - kFrameWidth, m_window->y_root() - kFrameWidth - kCaptionHeight);
    }
    // A window that went away without an end counts as cancelled.
    if (!m_dialog.HasEnded()) m_dialog.EndDialog(IDCANCEL);
    // Flushed at once so that the window is gone from the screen before the caller goes on.
    m_window->hide();
    Fl::flush();
}

// Carries out the focus change noted by FocusChanged. It is called after events and after a window
// is shown; a request that meets a window not on screen is dropped.
void View::ApplyFocus() {
    if (m_pendingFocus < 0) return;
    int id = m_pendingFocus;
    // Cleared before the focus moves, because taking the focus can make the dialog ask for yet
    // another control, and that new request has to survive until the next call.
    m_pendingFocus = -1;
    Fl_Widget* w = Widget(id);
    if (!w || !m_window->shown()) return;
    // An editable combo is a group; the focus belongs to its input field, which is child 0.
    if (auto* g = dynamic_cast<Fl_Group*>(w); g && g->children() > 0 && !dynamic_cast<Fl_Window*>(w)) w = g->child(0);
    // Skipped when the widget has the focus already, so the dialog is not told of a focus change
    // that did not happen.
    if (Fl::focus() != w) w->take_focus();
}

void View::CaptionChanged() {
    // Assigning may move the string's characters, so the window has to be given the new pointer
    // each time.
    m_caption = Label(m_dialog.GetWindowText(), false);
    if (m_window) m_window->label(m_caption.c_str());
}

void View::Moved() {
    if (m_window) ApplyPosition();
}

void View::ShowToolTip(int, const Text& text, const RECT& rect) {
    if (!m_window) return;
    // The text is stored before its pointer is handed over. The rectangle is relative to the
    // dialog window.
    m_tip = ToUtf8(text);
    Fl_Tooltip::enter_area(m_window.get(), rect.left, rect.top, rect.Width(), rect.Height(), m_tip.c_str());
}

void View::HideToolTip() {
    if (m_window) Fl_Tooltip::enter_area(m_window.get(), 0, 0, 0, 0, nullptr);
}

void View::ControlChanged(int id, unsigned what) { Sync(id, what); }

// Copies the parts of a control named in `what` from the model to its widget, never the other way.
// Callers use it both after changes in the model and to undo what FLTK has already changed on its
// own. `what` is a set of bits, and several parts can be copied in one call.
void View::Sync(int id, unsigned what) {
    // Must come before FindControl: after Detach the dialog may no longer exist.
    if (m_detached) return;
    Fl_Widget* w = Widget(id);
    const Control* c = m_dialog.FindControl(id);
    if (!w || !c) return;
    if (what & change::Visible) c->visible ? w->show() : w->hide();
    if (what & change::Enabled) c->enabled ? w->activate() : w->deactivate();
    if (what & change::Text) {
        switch (c->kind) {
        case Kind::Static:
        case Kind::GroupBox: w->copy_label(Label(c->text, !(c->style & style::NoPrefix)).c_str()); break;
        case Kind::PushButton:
        case Kind::CheckBox:
        case Kind::RadioButton: w->copy_label(Label(c->text, false).c_str()); break;
        case Kind::Edit: {
            auto* input = static_cast<Fl_Input*>(w);
            std::string s = ToUtf8(c->text);
            // A multi-line edit holds CR LF line ends; FLTK shows only LF.
            if (c->style & style::Multiline) s = LineEnds(s, "\r\n", "\n");
            // Setting a value moves the caret. While the person types, the model reports the same
            // text back, so an equal text is left alone to keep the caret in place.
            if (s != (input->value() ? input->value() : "")) input->value(s.c_str());
            break;
        }
        case Kind::ComboBox:
            // Only the editable combo has an input field; the two list kinds show their text
            // through the selection.
            if (!(c->style & (style::OwnerDraw | style::DropDownList))) {
                auto* input = static_cast<Fl_Input*>(static_cast<Fl_Group*>(w)->child(0));
                std::string s = ToUtf8(c->text);
                if (s != (input->value() ? input->value() : "")) input->value(s.c_str());
            }
            break;
        default: break;
        }
    }
    if (what & change::Check) {
        // FLTK flips a check or radio button when it is pressed; this puts back what the model
        // says. Push buttons have no lasting state and are left out.
        if (auto* b = dynamic_cast<Fl_Button*>(w); b && c->kind != Kind::PushButton) b->value(c->check == BST_CHECKED);
    }
    if (what & (change::Items | change::Selection)) {
        if (auto* choice = dynamic_cast<Fl_Choice*>(w)) {
            if (what & change::Items) {
                // The entries are rebuilt as a whole, after which the selection has to be set
                // again; that is why it follows for both kinds of change.
                choice->clear();
                for (const ListItem& item : c->items) choice->add(MenuLabel(item.text, false).c_str());
            }
            choice->value(c->selection);
        } else if (auto* list = dynamic_cast<Fl_Hold_Browser*>(w)) {
            if (what & change::Items) {
                list->clear();
                for (const ListItem& item : c->items) list->add(ToUtf8(item.text).c_str());
            }
            // Browser lines count from 1. A selection of -1 becomes 0, which is FLTK's way of
            // selecting nothing.
            list->value(c->selection + 1);
        } else if (auto* multi = dynamic_cast<Fl_Multi_Browser*>(w)) {
            if (what & change::Items) {
                multi->clear();
                for (const ListItem& item : c->items) multi->add(ToUtf8(item.text).c_str());
            }
            for (std::size_t i = 0; i < c->items.size(); ++i)
                multi->select(static_cast<int>(i) + 1, c->items[i].selected ? 1 : 0);
        }
    }
    if ((what & change::Range) && c->kind == Kind::Progress) {
        auto* bar = static_cast<Fl_Progress*>(w);
        // The model may hold its range with the ends swapped; FLTK gets the smaller one as the
        // minimum.
        bar->minimum(static_cast<float>(std::min(c->low, c->high)));
        bar->maximum(static_cast<float>(std::max(c->low, c->high)));
        bar->value(static_cast<float>(c->pos));
    }
    // Also runs for a text change, because the text part above has just set the label again; when
    // the control shows a picture, the label has to go once more.
    if ((what & (change::Image | change::Text)) && c->kind == Kind::Static) {
        Fl_Image* image = c->image.empty() ? nullptr : ImageNamed(c->image);
        w->image(image);
        if (image) {
            w->label(nullptr);
            w->align(FL_ALIGN_INSIDE | FL_ALIGN_CENTER | FL_ALIGN_CLIP);
        } else if (what & change::Image) {
            // The picture is gone, so the text and the alignment that Build chose are restored.
            w->copy_label(Label(c->text, !(c->style & style::NoPrefix)).c_str());
            Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP | FL_ALIGN_CLIP;
            align |= (c->style & style::Center) ? FL_ALIGN_CENTER : (c->style & style::Right) ? FL_ALIGN_RIGHT
                                                                                                : FL_ALIGN_LEFT;
            w->align(align);
        }
    }
    w->redraw();
    // The parent draws the area the widget leaves free.
    if (w->parent() && (what & change::Image)) w->parent()->redraw();
}

void View::OnButton(int id) {
    if (m_detached) return;
    // FLTK moves the focus on the press and calls back on the release. If a field kept the focus,
    // for example because its value is out of range, this callback still arrives for the same
    // click and must not reach the dialog.
    if (m_refusedFocus == id) {
        // The press itself was refused (a field kept the focus).
        m_refusedFocus = 0;
        Sync(id, change::Check);
        return;
    }
    if (helpMode) {
        helpMode = false;
        m_window->cursor(FL_CURSOR_DEFAULT);
        m_dialog.UserHelp(id);
        Sync(id, change::Check);
        return;
    }
    // The handlers behind this call may destroy the window. Sync afterwards checks for that, and
    // otherwise corrects the check mark that FLTK toggled by itself.
    m_dialog.UserClick(id);
    Sync(id, change::Check);
}

void View::OnInput(int id, Fl_Input* input) {
    if (m_detached) return;
    std::string s = input->value() ? input->value() : "";
    // The reverse of what Sync does: the widget has LF line ends, the model expects CR LF.
    if (dynamic_cast<Fl_Multiline_Input*>(input)) s = LineEnds(s, "\n", "\r\n");
    Text t = FromUtf8(s);
    // A text that the dialog refuses is replaced in the widget by the one the model still holds.
    if (!m_dialog.UserSetText(id, t)) Sync(id, change::Text);
}

void View::OnChoice(int id, int index) {
    if (m_detached) return;
    // A negative index never reaches the dialog; as with a refused selection, the list goes back
    // to the model's entry.
    if (index < 0 || !m_dialog.UserSelect(id, index)) Sync(id, change::Selection);
}

void View::OnMultiChoice(int id, Fl_Browser* list) {
    if (m_detached) return;
    // FLTK has changed the entries the person clicked; each change reaches
    // the model as one toggle, and the list then shows the model again.
    const Control* c = m_dialog.FindControl(id);
    if (!c) return;
    // Suppose entry 0 is selected in the model and a click leaves only entry 2 selected on screen.
    // Entry 0 differs and is toggled off, entry 1 agrees, and entry 2 is toggled on. A refusal
    // stops the pass, and the Sync at the end shows the state that was reached.
    for (std::size_t i = 0; i < c->items.size(); ++i) {
        bool shown = list->selected(static_cast<int>(i) + 1) != 0;
        if (shown != c->items[i].selected && !m_dialog.UserSelect(id, static_cast<int>(i))) break;
        if (m_detached) return;
        // The selection handler may have changed the controls, so the pointer is fetched again,
        // and the loop uses the current number of entries.
        c = m_dialog.FindControl(id);
        if (!c) return;
    }
    Sync(id, change::Selection);
}

void View::OnFocusIn(int id) {
    if (m_detached) return;
    // The focus is not moved back here, while FLTK is still handing it out; the refusal is only
    // noted for OnButton.
    if (!m_dialog.UserFocus(id)) m_refusedFocus = id;
    else m_refusedFocus = 0;
}

void View::DropDownAndChoose(int id, Fl_Widget* anchor) {
    if (m_detached) return;
    if (helpMode) {
        helpMode = false;
        m_window->cursor(FL_CURSOR_DEFAULT);
        m_dialog.UserHelp(id);
        return;
    }
    // The dialog is asked first and may say no. Its handlers run in this call, so the control and
    // its entries are read only afterwards.
    if (!m_dialog.UserDropDown(id)) return;
    const Control* c = m_dialog.FindControl(id);
    if (!c) return;
    bool owner = (c->style & style::OwnerDraw) && c->subclass;
    std::vector<std::string> labels;
    // One element more than there are entries: FLTK finds the end of a menu by an item without
    // text. Three entries give four items.
    std::vector<Fl_Menu_Item> items(c->items.size() + 1);
    // The items point into these strings. Without the reserved space the vector would move its
    // strings as it grows, and pointers to short ones, which keep their characters inside the
    // object, would dangle.
    labels.reserve(c->items.size());
    for (std::size_t i = 0; i < c->items.size(); ++i) {
        // An owner-drawn entry carries its index instead of its text, for OwnerLabelDraw to read
        // back.
        labels.push_back(owner ? std::to_string(i) : ToUtf8(c->items[i].text));
        std::memset(&items[i], 0, sizeof(Fl_Menu_Item));
        items[i].text = labels.back().c_str();
        items[i].labeltype_ = owner ? kOwnerLabel : FL_NORMAL_LABEL;
        items[i].labelsize_ = kFontSize;
        items[i].labelfont_ = FL_HELVETICA;
    }
    std::memset(&items.back(), 0, sizeof(Fl_Menu_Item));
    // The entry to open on; null when nothing is selected or the index lies outside the list.
    const Fl_Menu_Item* picked = c->selection >= 0 && c->selection < static_cast<int>(c->items.size())
                                     ? &items[static_cast<std::size_t>(c->selection)]
                                     : nullptr;
    if (owner) {
        MEASUREITEMSTRUCT mis;
        mis.CtlID = id;
        // The control's class is asked once for the height of an entry; 0 or less is replaced by
        // 16.
        c->subclass->MeasureItem(&mis);
        g_ownerMenu = {this, id, anchor->w() - 10, mis.itemHeight > 0 ? mis.itemHeight : 16};
        Fl::set_labeltype(kOwnerLabel, OwnerLabelDraw, OwnerLabelMeasure);
    }
    m_window->make_current();
    // An empty list has only the end item and is not opened, yet the steps below still run, so the
    // model does not stay in the dropped state. pulldown() returns when the person has chosen or
    // closed the list.
    const Fl_Menu_Item* chosen =
        items.size() > 1 ? items.front().pulldown(anchor->x(), anchor->y(), anchor->w(), anchor->h(), picked) : nullptr;
    g_ownerMenu = {};
    // The list ran its own event loop, in which the dialog may have been destroyed.
    if (m_detached) return;
    // Fetched again, as the earlier pointer may be out of date by now.
    Control* now = m_dialog.FindControl(id);
    if (now && now->dropped) {
        // Cleared before the notice, and the notice is sent only if the flag was still set, so one
        // drop-down gives one CloseUp. It comes before the new selection is passed on.
        now->dropped = false;
        m_dialog.Notify(Event::CloseUp, id);
    }
    // The distance from the first item is the entry's index; for the third entry it is 2.
    if (chosen) m_dialog.UserSelect(id, static_cast<int>(chosen - items.data()));
    Sync(id, change::Selection | change::Text);
}

void View::Spin(int id, int delta) {
    if (m_detached) return;
    if (helpMode) {
        helpMode = false;
        m_window->cursor(FL_CURSOR_DEFAULT);
        m_dialog.UserHelp(id);
        return;
    }
    // The widget shows no number itself; changes come back through ControlChanged for the controls
    // concerned.
    m_dialog.UserSpin(id, delta);
}

int View::Mouse(int event) {
    if (m_detached) return 0;
    int x = Fl::event_x(), y = Fl::event_y();
    if (event == FL_PUSH && helpMode) {
        // Stays 0 when the press hits no control; the dialog is then asked for help with that id.
        // Group boxes are passed over because they enclose other controls. Disabled controls do
        // count, so help on them works although they take no clicks.
        int target = 0;
        for (const auto& c : m_dialog.Controls())
            if (c->visible && c->id > 0 && c->kind != Kind::GroupBox && PixelRect(*c).Contains(x, y)) {
                target = c->id;
                break;
            }
        helpMode = false;
        m_window->cursor(FL_CURSOR_DEFAULT);
        m_dialog.UserHelp(target);
        return 1;
    }
    unsigned message = event == FL_MOVE ? WM_MOUSEMOVE : event == FL_PUSH ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    m_dialog.UserMouse(message, x, y);
    // The dialog only watches here; 0 lets the same event reach the widgets.
    return 0;
}

bool View::KeyToModel(int key, const char* text, int id) {
    if (m_detached) return false;
    unsigned vk = 0;
    switch (key) {
    case FL_Up: vk = VK_UP; break;
    case FL_Down: vk = VK_DOWN; break;
    case FL_Left: vk = VK_LEFT; break;
    case FL_Right: vk = VK_RIGHT; break;
    case FL_Home: vk = VK_HOME; break;
    case FL_End: vk = VK_END; break;
    case FL_Page_Up: vk = VK_PRIOR; break;
    case FL_Page_Down: vk = VK_NEXT; break;
    default: break;
    }
    if (vk) {
        m_dialog.UserKey(id, vk);
        // The model has moved the selection for the key, and the list is brought in line with it.
        Sync(id, change::Selection);
        return true;
    }
    // Control characters such as Tab and Escape lie below 0x20 and stay with FLTK, as do Ctrl and
    // Alt combinations. The cast matters: the first byte of a non-ASCII character would be
    // negative in a signed char and be taken for one of them.
    if (text && static_cast<unsigned char>(text[0]) >= 0x20 && !(Fl::event_state() & (FL_CTRL | FL_ALT))) {
        // Goes by UTF-16 units, so a character outside the basic plane reaches the dialog as two
        // calls.
        for (char16_t ch : FromUtf8(text)) m_dialog.UserChar(id, ch);
        Sync(id, change::Selection);
        return true;
    }
    return false;
}

void View::DrawOwnerFace(int id, Fl_Widget& w, bool focused) {
    if (m_detached) return;
    const Control* c = m_dialog.FindControl(id);
    // With nothing selected the face stays empty.
    if (!c || !c->subclass || c->selection < 0) return;
    FltkDC dc(w.x() + 2, w.y());
    DRAWITEMSTRUCT dis;
    dis.CtlID = id;
    dis.itemID = c->selection;
    dis.itemAction = ODA_DRAWENTIRE;
    // ODS_COMBOBOXEDIT tells the control's class that it draws the closed face and not an entry of
    // the list.
    dis.itemState = ODS_COMBOBOXEDIT | (focused ? (ODS_SELECTED | ODS_FOCUS) : 0) | (c->enabled ? 0 : ODS_DISABLED);
    dis.pDC = &dc;
    // Centres a band 18 pixels high: for a widget 24 high, top is (24 - 16) / 2 - 2 = 2 and the
    // band runs from 2 to 20.
    int top = (w.h() - 16) / 2 - 2;
    dis.rcItem = {0, top, w.w() - kArrowWidth - 6, top + 18};
    c->subclass->DrawItem(&dis);
}

// ---- the shell -------------------------------------------------------------------------

// Keys go to the model before the widgets: Escape, Return, F1 and the
// accelerators, and Shift+F1 for help on a control.
int DispatchEvent(int event, Fl_Window* window) {
    if (event == FL_KEYBOARD && g_shell) {
        // Message boxes and file choosers have no View, so their keys go straight on to FLTK,
        // where Return and Escape have their usual effect. Detached views are not found either, so
        // the dialog used below is still there.
        View* v = g_shell->ViewOf(window);
        if (v) {
            int key = Fl::event_key();
            CDialog& dlg = v->Dialog();
            // Has to come before the general function-key case, which would pass Shift+F1 on as a
            // plain F1.
            if (key == FL_F + 1 && (Fl::event_state() & FL_SHIFT)) {
                v->helpMode = true;
                window->cursor(FL_CURSOR_HELP);
                return 1;
            }
            if (key == FL_Escape) {
                dlg.UserKey(0, VK_ESCAPE);
                return 1;
            }
            if (key >= FL_F + 1 && key <= FL_F + 12) {
                // FL_F + 5 becomes VK_F1 + 4, which is VK_F5.
                dlg.UserKey(0, VK_F1 + static_cast<unsigned>(key - FL_F - 1));
                return 1;
            }
            if (key == FL_Enter || key == FL_KP_Enter) {
                // In a multi-line field Return starts a new line; everywhere else it goes to the
                // dialog.
                if (!dynamic_cast<Fl_Multiline_Input*>(Fl::focus())) {
                    dlg.UserKey(0, VK_RETURN);
                    return 1;
                }
            }
        }
    }
    // Fl::handle_ is FLTK's own handling. Fl::handle would call this function again without end.
    return Fl::handle_(event, window);
}

// Runs a dialog from start to end and returns when it has ended. The result says only whether it
// could be run; how it ended is kept in the dialog. Calls may nest, each with its own View on the
// stack.
bool FltkShell::RunModal(CDialog& dialog) {
    if (!OnMainThread("a dialog")) return false;
    View view(*this, dialog);
    view.Build();
    views.push_back(&view);
    windows.push_back(view.Window());
    // Set after Build and before InitDialog, so that whatever the initialisation changes reaches
    // widgets that already exist.
    dialog.SetView(&view);
    dialog.InitDialog();
    view.Run();
    // The dialog must let go of the view before this function returns and the view is gone.
    dialog.SetView(nullptr);
    std::erase(views, &view);
    std::erase(windows, view.Window());
    return true;
}

View* FltkShell::ViewOf(Fl_Window* window) {
    if (!window) return nullptr;
    for (View* v : views)
        if (v->Window() == window) return v;
    for (auto& m : modeless)
        if (m.view->Window() == window) return m.view.get();
    return nullptr;
}

FltkShell::Modeless* FltkShell::FindModeless(const CDialog& dialog) {
    for (auto& m : modeless)
        if (&m.view->Dialog() == &dialog) return &m;
    return nullptr;
}

bool FltkShell::CreateModeless(CDialog& dialog) {
    if (!OnMainThread("a window")) return false;
    Modeless m;
    m.view = std::make_unique<View>(*this, dialog);
    m.view->Build(false);
    View* view = m.view.get();
    // Stored before InitDialog runs, because a handler there may show or destroy the window, and
    // both look it up in this list. The plain pointer was taken first, as the entry is moved. The
    // window stays hidden until ShowModeless.
    modeless.push_back(std::move(m));
    dialog.SetView(view);
    dialog.InitDialog();
    return true;
}

void FltkShell::ShowModeless(CDialog& dialog, bool show) {
    Modeless* m = FindModeless(dialog);
    // An unknown dialog is ignored, and so is a request for the state the window already has.
    if (!m || (m->shownOrder != 0) == show) return;
    Fl_Window* window = m->view->Window();
    if (show) {
        // A window without a place of its own opens over its parent window.
        if (auto* parent = dynamic_cast<CDialog*>(dialog.Parent()); parent && parent->IsShown() && !dialog.HasPosition()) {
            RECT p;
            parent->GetWindowRect(&p);
            SIZE size = dialog.WindowSize();
            // Centred over the parent: with the parent at 100, 400 wide, and a window 200 wide,
            // left is 100 + (400 - 200) / 2 = 200. Negative results become 0 so that the upper
            // left corner stays on the screen.
            dialog.SetWindowPos(std::max(0, p.left + (p.Width() - size.cx) / 2), std::max(0, p.top + (p.Height() - size.cy) / 2));
        }
        m->shownOrder = ++showCount;
        dialog.NoteShown(true);
        window->show();
        // Taken out before it is added, so the window stands in the list once and as the topmost.
        std::erase(windows, window);
        windows.push_back(window);
        m->view->ApplyFocus();
    } else {
        m->shownOrder = 0;
        dialog.NoteShown(false);
        std::erase(windows, window);
        window->hide();
    }
    Fl::flush();
}

void FltkShell::DestroyModeless(CDialog& dialog) {
    for (auto it = modeless.begin(); it != modeless.end(); ++it) {
        if (&it->view->Dialog() != &dialog) continue;
        Fl_Window* window = it->view->Window();
        std::erase(windows, window);
        window->hide();
        dialog.NoteShown(false);
        dialog.SetView(nullptr);
        // The view may be in the middle of a handler that led here. It is marked and parked in
        // `destroyed` instead of being freed, so that its methods can still return; from now on
        // they leave the dialog alone.
        it->view->Detach();
        destroyed.push_back(std::move(it->view));
        modeless.erase(it);
        Fl::flush();
        // The erase has made the iterator invalid, so the loop must end here.
        return;
    }
}

// Does for the windows without a modal loop what View::Run does for a modal one. Hidden windows
// are passed over, and their pending focus is kept until they are shown.
void FltkShell::AfterEvents() {
    for (auto& m : modeless) {
        if (!m.shownOrder) continue;
        Fl_Window* w = m.view->Window();
        m.view->ApplyFocus();
        if (w->shown())
            m.view->Dialog().NoteWindowPos(w->x_root() - kFrameWidth, w->y_root() - kFrameWidth - kCaptionHeight);
    }
}

int FltkShell::RunLoop() {
    // Returns -1 on the wrong thread or when the loop already runs; it does not nest.
    if (!OnMainThread("the application loop") || m_loopRunning) return -1;
    m_loopRunning = true;
    m_loopEnded = false;
    m_loopCode = -1;
    while (!m_loopEnded) {
        Fl::wait(0.05);
        AfterEvents();
        // Back in the outermost loop no widget callback of this turn is still running, so the
        // parked views can be freed.
        destroyed.clear();
    }
    m_loopRunning = false;
    return m_loopCode;
}

void FltkShell::EndLoop(int code) {
    // A call before RunLoop has no effect, since RunLoop resets the flag and the code when it
    // starts. During the loop it only marks the end: the current turn is finished first, and a
    // second call in that turn replaces the code.
    if (!m_loopRunning) return;
    m_loopEnded = true;
    m_loopCode = code;
}

void FltkShell::Pump() {
    if (!OnMainThread("an event pump")) return;
    // Handles what is waiting without blocking. Destroyed views are not freed here, because a
    // handler may be the one that pumps.
    Fl::check();
    AfterEvents();
    Fl::flush();
}

// Builds a window to fit the text, waits in a loop of its own until `answer` is no longer 0, and
// returns the id of the button. On the wrong thread it gives the default answer without showing
// anything.
int FltkShell::MessageBox(const MessageBoxRequest& request) {
    if (!OnMainThread("a message box")) return DefaultAnswer(request.type);
    // fl_measure uses the current font, so it must be the one the message is drawn with.
    fl_font(FL_HELVETICA, kFontSize);
    std::string text = Label(request.text, false);
    // Passed in as the width to wrap at, 420 pixels; fl_measure overwrites both values with the
    // size really needed.
    int tw = 420, th = 0;
    fl_measure(text.c_str(), tw, th, 0);
    tw = std::max(tw, 160);
    auto buttons = MessageBoxButtons(request.type);
    int bw = 80, bh = 24, gap = 8;
    // Three buttons take 3 * (80 + 8) - 8 = 256 pixels. With an icon and text 200 wide, the window
    // gets the larger of 200 + 40 + 40 = 280 and 256 + 20 = 276.
    int rowWidth = static_cast<int>(buttons.size()) * (bw + gap) - gap;
    int iconSize = (request.type & MB_ICONMASK) ? 40 : 0;
    int width = std::max(tw + iconSize + 40, rowWidth + 20);
    int height = std::max(th, iconSize) + bh + 40;
    Fl_Double_Window win(width, height);
    std::string caption = Label(request.caption.empty() ? AppTitle() : request.caption, false);
    win.label(caption.c_str());
    int answer = 0;
    struct Press {
        int* answer;
        int value;
    };
    // Held by pointer, because each button's callback keeps the address of its Press while the
    // vector grows.
    std::vector<std::unique_ptr<Press>> presses;
    win.begin();
    if (iconSize) {
        auto* icon = new Fl_Box(12, 12, iconSize, iconSize);
        icon->box(FL_THIN_UP_BOX);
        icon->labelfont(FL_TIMES_BOLD);
        icon->labelsize(30);
        switch (request.type & MB_ICONMASK) {
        case MB_ICONHAND: icon->label("X"); icon->labelcolor(FL_RED); break;
        case MB_ICONQUESTION: icon->label("?"); icon->labelcolor(FL_BLUE); break;
        case MB_ICONEXCLAMATION: icon->label("!"); icon->labelcolor(FL_DARK_YELLOW); break;
        default: icon->label("i"); icon->labelcolor(FL_BLUE); break;
        }
    }
    auto* message = new Fl_Box(iconSize + 24, 12, width - iconSize - 36, std::max(th, iconSize));
    message->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
    message->labelsize(kFontSize);
    message->copy_label(text.c_str());
    int def = DefaultAnswer(request.type);
    int bx = (width - rowWidth) / 2;
    Fl_Widget* focus = nullptr;
    for (int b : buttons) {
        // The default button is a return button, so Return presses it; it also gets the focus
        // below.
        Fl_Button* button = b == def ? new Fl_Return_Button(bx, height - bh - 12, bw, bh)
                                     : new Fl_Button(bx, height - bh - 12, bw, bh);
        button->copy_label(AnswerName(b));
        button->labelsize(kFontSize);
        presses.push_back(std::make_unique<Press>(Press{&answer, b}));
        button->callback([](Fl_Widget*, void* d) { *static_cast<Press*>(d)->answer = static_cast<Press*>(d)->value; },
                         presses.back().get());
        if (b == def) focus = button;
        bx += bw + gap;
    }
    win.end();
    // A box can be closed without a button only if that has a clear meaning: Cancel where there is
    // one, or the only button there is. Yes/No therefore ignores the close box, and a lone OK
    // takes it as OK.
    bool canClose = std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end() || buttons.size() == 1;
    int closeAnswer = buttons.size() == 1 ? buttons.front() : IDCANCEL;
    struct Closer {
        int* answer;
        int value;
        bool allowed;
    } closer{&answer, closeAnswer, canClose};
    win.callback(
        [](Fl_Widget*, void* d) {
            auto* c = static_cast<Closer*>(d);
            if (c->allowed) *c->answer = c->value;
        },
        &closer);
    win.set_modal();
    win.position((Fl::w() - width) / 2, (Fl::h() - height) / 2);
    windows.push_back(&win);
    // Saved because a box can open while another is waiting; the outer one can be answered again
    // when this one is done.
    int* outerBox = boxAnswer;
    boxAnswer = &answer;
    win.show();
    if (focus) focus->take_focus();
    while (answer == 0 && win.shown()) Fl::wait(0.05);
    boxAnswer = outerBox;
    std::erase(windows, &win);
    win.hide();
    // A window that vanished without an answer counts as the default button.
    return answer != 0 ? answer : def;
}

// "Desc (*.a;*.b)" with the patterns written for FLTK: "{*.a,*.b}".
std::string FltkFilter(TextView filter) {
    // "CL Files (*.cl)|*.cl|All Files (*.*)|*.*||" becomes two entries separated by a tab, "CL
    // Files (*.cl)" and "All Files (*)".
    std::string out;
    for (const FileFilter& f : ParseFilter(filter)) {
        std::string desc = ToUtf8(f.description);
        // The description often repeats its patterns in brackets; they are cut off, because FLTK
        // takes the brackets as the pattern and they are added anew below.
        if (auto p = desc.find(" ("); p != std::string::npos) desc.resize(p);
        std::vector<std::string> patterns;
        std::string all = ToUtf8(f.patterns), cur;
        // The extra ';' closes the last pattern, so it needs no handling after the loop.
        for (char ch : all + ";") {
            if (ch == ';') {
                // "*.*" would match only names with a dot here, so it is passed on as "*".
                if (!cur.empty()) patterns.push_back(cur == "*.*" ? "*" : cur);
                cur.clear();
            } else if (ch != ' ') {
                cur += ch;
            }
        }
        std::string pattern;
        if (patterns.size() == 1) {
            pattern = patterns.front();
        } else {
            pattern = "{";
            for (std::size_t i = 0; i < patterns.size(); ++i) pattern += (i ? "," : "") + patterns[i];
            pattern += "}";
        }
        if (!out.empty()) out += '\t';
        out += desc + " (" + pattern + ")";
    }
    // Without a filter all files are listed.
    return out.empty() ? std::string("*") : out;
}

Text ToProgramForm(const char* host) {
    // "/tmp/x/a.cl" becomes "\tmp\x\a.cl"; null gives an empty text.
    Text t = FromUtf8(host ? host : "");
    for (auto& c : t)
        if (c == u'/') c = u'\\';
    return t;
}

bool FltkShell::ChooseFile(FileDialogRequest& request) {
    if (!OnMainThread("a file dialog")) return false;
    if (request.folder) {
        // Opens on the nearest folder that exists.
        std::filesystem::path start = request.initialDir.empty() ? std::filesystem::path(".") : std::filesystem::path(ToUtf8(request.initialDir));
        // The error_code forms do not throw, so an unreadable or missing folder merely counts as
        // no folder. The loop climbs from "/a/b/c" to "/a/b" and so on, and stops at the root,
        // which is its own parent.
        std::error_code ec;
        while (!start.empty() && !std::filesystem::is_directory(start, ec) && start != start.parent_path())
            start = start.parent_path();
        if (start.empty() || !std::filesystem::is_directory(start, ec)) start = ".";
        std::string dir = start.string();
        std::string title = request.title.empty() ? std::string("Choose a folder") : ToUtf8(request.title);
        Fl_File_Chooser chooser(dir.c_str(), "*", Fl_File_Chooser::DIRECTORY, title.c_str());
        chooser.preview(0);
        Fl_File_Chooser* outer = chooser_;
        chooser_ = &chooser;
        chooser.show();
        while (chooser.shown()) Fl::wait(0.05);
        chooser_ = outer;
        // No value means that the person cancelled.
        if (chooser.count() == 0 || !chooser.value(1) || !*chooser.value(1)) return false;
        // Trailing slashes are removed next, but a lone "/" is kept, as it is the root.
        std::string chosen = chooser.value(1);
        while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
        request.paths.assign(1, FromUtf8(chosen));
        return true;
    }
    std::string dir = request.initialDir.empty() ? std::string(".") : base::host_path(ToUtf8(request.initialDir));
    // A proposed name is joined to the folder, so the chooser opens there with the name filled in.
    if (!request.fileName.empty()) dir = (std::filesystem::path(dir) / base::slashes_to_host(ToUtf8(request.fileName))).string();
    std::string filter = FltkFilter(request.filter);
    Text titleText = request.title.empty() ? Text(request.open ? u"Open" : u"Save As") : request.title;
    std::string title = ToUtf8(titleText);
    // CREATE lets the person type the name of a file that does not exist yet, which saving needs.
    // Choosing several files is possible only when opening.
    int type = request.open ? Fl_File_Chooser::SINGLE : Fl_File_Chooser::CREATE;
    if (request.open && (request.flags & OFN_ALLOWMULTISELECT)) type = Fl_File_Chooser::MULTI;
    Fl_File_Chooser chooser(dir.c_str(), filter.c_str(), type, title.c_str());
    chooser.preview(0);
    // The request counts filters from 1, with 0 for no choice, while FLTK counts from 0. The
    // opposite step is made when the result is stored.
    if (request.filterIndex > 0) chooser.filter_value(request.filterIndex - 1);
    // A child panel of the caller's shows under the file list.
    std::unique_ptr<View> panel;
    // Declared after `panel` so that it is destroyed first: the widgets it takes over carry
    // callbacks into the panel's bindings, which then still exist.
    std::unique_ptr<Fl_Group> holder;  // ours: the chooser does not delete its extra widget
    if (request.extra && request.extra->Open()) {
        panel = std::make_unique<View>(*this, *request.extra);
        panel->Build();
        Fl_Window* pw = panel->Window();
        pw->clear_border();
        holder = std::make_unique<Fl_Group>(0, 0, pw->w(), pw->h());
        // Ends the group at once so that widgets made later do not fall into it. add() takes each
        // child away from its old window, which is what empties that window; the widgets stay the
        // same objects, so the panel's pointers to them remain good.
        holder->end();
        // Move the panel's widgets into a group the chooser can hold.
        while (pw->children() > 0) holder->add(pw->child(0));
        chooser.add_extra(holder.get());
        request.extra->SetView(panel.get());
        request.extra->InitDialog();
    }
    Fl_File_Chooser* outerChooser = chooser_;
    chooser_ = &chooser;
    // The same chooser is shown again after a refused choice, with the person's folder and filter
    // still in place. The loop ends with a cancel or with a choice that passes all checks.
    for (;;) {
        chooser.show();
        while (chooser.shown()) Fl::wait(0.05);
        if (chooser.count() == 0 || !chooser.value(1)) break;
        std::vector<std::string> chosen;
        for (int i = 1; i <= chooser.count(); ++i)
            if (chooser.value(i)) chosen.emplace_back(chooser.value(i));
        bool retry = false;
        // Checked in the order chosen; the first path that fails or is not to be replaced sends
        // the whole selection back. Which checks apply depends on the flags of the request.
        for (const std::string& p : chosen) {
            std::error_code ec;
            bool exists = std::filesystem::exists(p, ec);
            // Empty for a bare file name, which then passes the folder check.
            std::filesystem::path folder = std::filesystem::path(p).parent_path();
            if ((request.flags & OFN_FILEMUSTEXIST) && !exists) {
                // The ui:: is needed, as the plain name is this class's member, which takes a
                // request.
                ui::MessageBox(nullptr, FromUtf8(p + "\nFile not found.\nCheck the file name and try again."), titleText,
                               MB_OK | MB_ICONEXCLAMATION);
                retry = true;
            } else if ((request.flags & OFN_PATHMUSTEXIST) && !folder.empty() && !std::filesystem::is_directory(folder, ec)) {
                ui::MessageBox(nullptr, FromUtf8(p + "\nPath does not exist.\nCheck the path and try again."), titleText,
                               MB_OK | MB_ICONEXCLAMATION);
                retry = true;
            } else if (!request.open && (request.flags & OFN_OVERWRITEPROMPT) && exists &&
                       ui::MessageBox(nullptr, FromUtf8(p + " already exists.\nDo you want to replace it?"), titleText,
                                      MB_YESNO | MB_ICONEXCLAMATION) != IDYES) {
                retry = true;
            }
            if (retry) break;
        }
        if (retry) continue;
        request.paths.clear();
        for (const std::string& p : chosen) request.paths.push_back(ToProgramForm(p.c_str()));
        request.filterIndex = chooser.filter_value() + 1;
        break;
    }
    chooser_ = outerChooser;
    if (panel) {
        // The panel's dialog is separated from its view and closed while the view still exists;
        // the view goes when this function returns.
        request.extra->SetView(nullptr);
        request.extra->Close();
    }
    return !request.paths.empty();
}

// Shows the menu at a screen position and returns the command chosen, or 0 for none.
int FltkShell::TrackPopupMenu(const std::vector<MenuItem>& menu, POINT at, CWnd* owner) {
    if (!OnMainThread("a pop-up menu")) return 0;
    std::vector<std::string> labels;
    // As in DropDownAndChoose, the items point into these strings, which must not move.
    labels.reserve(menu.size());
    std::vector<Fl_Menu_Item> items;
    // Runs in step with `items`: separators and nested pop-ups enter neither. With a command 10, a
    // separator and a command 11, choosing the last gives index 1 and so 11.
    std::vector<int> commands;
    for (const MenuItem& m : menu) {
        if (m.separator) {
            // FLTK has no separator item but a line below an entry, so the flag goes on the entry
            // before. A separator at the top has none and is dropped.
            if (!items.empty()) items.back().flags |= FL_MENU_DIVIDER;
            continue;
        }
        if (m.isPopup) continue;  // nested pop-ups are not used by the dialogs
        labels.push_back(MenuLabel(m.text, true));
        Fl_Menu_Item item;
        std::memset(&item, 0, sizeof item);
        item.text = labels.back().c_str();
        item.labelsize_ = kFontSize;
        if (m.grayed) item.flags |= FL_MENU_INACTIVE;
        if (m.checked) item.flags |= FL_MENU_TOGGLE | FL_MENU_VALUE;
        items.push_back(item);
        commands.push_back(m.id);
    }
    if (items.empty()) return 0;
    Fl_Menu_Item end;
    std::memset(&end, 0, sizeof end);
    // The empty item marks the end of the menu for FLTK.
    items.push_back(end);
    Fl_Window* win = windows.empty() ? nullptr : windows.back();
    (void)owner;
    int x = at.x, y = at.y;
    if (win) {
        win->make_current();
        // The position is given for the screen, while popup() counts from the window: 500 with the
        // window at 420 becomes 80.
        x -= win->x_root();
        y -= win->y_root();
    }
    const Fl_Menu_Item* chosen = items.front().popup(x, y);
    if (!chosen) return 0;
    return commands[static_cast<std::size_t>(chosen - items.data())];
}

void FltkShell::ShowHelp(TextView helpFile, std::uint32_t context) {
    // Room for "0x", eight digits and the closing zero, 11 characters at most.
    char ctx[16];
    std::snprintf(ctx, sizeof ctx, "0x%X", context);
    MessageBoxRequest r;
    r.text = u"On-line help is not available on this system.\n\nHelp file: " + Text(helpFile) + u"\nContext: " +
             FromUtf8(ctx);
    r.type = MB_OK | MB_ICONINFORMATION;
    MessageBox(r);
}

void FltkShell::SetWaitCursor(bool on) {
    for (Fl_Window* w : windows) w->cursor(on ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    // Sent at once, because the caller is about to work without handling events.
    Fl::flush();
}

// Writes a PNG from rows of three bytes per pixel, top row first and without padding. The image
// data is packed in one piece in memory. Returns false if packing or one of the file steps fails.
bool WritePng(const std::string& path, int w, int h, const unsigned char* rgb) {
    // Covers the chunk's type and data but not its length, as PNG requires.
    auto crc = [](const std::string& chunk) { return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))); };
    auto be32 = [](std::uint32_t v) {
        std::string s(4, '\0');
        // PNG numbers have the highest byte first: 300 is 0x12C and gives 00 00 01 2C.
        for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        return s;
    };
    std::string raw;
    raw.reserve(static_cast<std::size_t>(h) * (static_cast<std::size_t>(w) * 3 + 1));
    for (int y = 0; y < h; ++y) {
        // Each PNG row starts with a filter byte, and 0 means unfiltered. A picture of 2 by 2
        // pixels therefore takes 2 * (1 + 6) = 14 bytes before packing.
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(rgb) + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 3,
                   static_cast<std::size_t>(w) * 3);
    }
    // The largest size the packed data can have; compress() then replaces it by the real one, to
    // which the buffer is cut.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
        return false;
    packed.resize(size);
    std::string png = "\x89PNG\r\n\x1a\n";
    auto chunk = [&](const char* type, const std::string& data) {
        std::string body = std::string(type, 4) + data;
        png += be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc(body));
    };
    std::string ihdr = be32(static_cast<std::uint32_t>(w)) + be32(static_cast<std::uint32_t>(h));
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", packed);
    chunk("IEND", "");
    std::string error;
    std::optional<base::StagedFile> file = base::StagedFile::create(path, error);
    // Each step runs only if the one before succeeded, and commit comes last.
    return file && file->write(png, error) && file->finish(error) && file->commit(false, error);
}

}  // namespace

std::unique_ptr<Shell> MakeFltkShell(std::string_view, std::string* error) {
    // The event dispatcher and g_shell exist once for the process, so two shells cannot be alive
    // side by side.
    if (g_shell) {
        if (error) *error = "the FLTK shell is made once per process";
        return nullptr;
    }
    // Tried with Xlib first because fl_open_display ends the program when there is no display;
    // this way the caller gets an error text instead.
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        const char* name = std::getenv("DISPLAY");
        if (error) *error = std::string("cannot open the display \"") + (name ? name : "") + "\"";
        return nullptr;
    }
    XCloseDisplay(d);
    fl_open_display();
    // Defaults for sizes and focus are set before the first widget is made.
    FL_NORMAL_SIZE = kFontSize;
    Fl_Tooltip::size(kFontSize);
    Fl::visible_focus(1);
    Fl::event_dispatch(DispatchEvent);
    auto shell = std::make_unique<FltkShell>();
    g_shell = shell.get();
    return shell;
}

void RegisterFltkShell() { RegisterShell("fltk", MakeFltkShell); }

CDialog* TopDialog() {
    if (!g_shell) return nullptr;
    // A modal dialog blocks the other windows, so the innermost one wins; only without one does
    // the window shown last count.
    if (!g_shell->views.empty()) return &g_shell->views.back()->Dialog();
    const FltkShell::Modeless* top = nullptr;
    for (const auto& m : g_shell->modeless)
        if (m.shownOrder && (!top || m.shownOrder > top->shownOrder)) top = &m;
    return top ? &top->view->Dialog() : nullptr;
}

CDialog* ShownDialog(std::string_view name) {
    if (!g_shell) return nullptr;
    // Searches only windows shown without a modal loop. If several have this name, the one shown
    // last is returned.
    const FltkShell::Modeless* found = nullptr;
    for (const auto& m : g_shell->modeless)
        if (m.shownOrder && m.view->Dialog().WindowName() == name && (!found || m.shownOrder > found->shownOrder))
            found = &m;
    return found ? &found->view->Dialog() : nullptr;
}

bool AnswerTopMessageBox(int answer) {
    // A box already answered but whose loop has not seen it yet is not
    // answered twice: the next answer waits for the next box.
    if (!g_shell || !g_shell->boxAnswer || *g_shell->boxAnswer != 0) return false;
    *g_shell->boxAnswer = answer;
    return true;
}

bool AnswerTopFileChooser(const std::string& hostPath) {
    if (!g_shell || !g_shell->chooser_) return false;
    Fl_File_Chooser* c = g_shell->chooser_;
    if (!c->shown()) return false;  // answered already, its loop not ended yet
    if (hostPath.empty()) {
        // Leaves the chooser without a value, which ChooseFile takes as a cancel.
        c->value("");
    } else {
        c->value(hostPath.c_str());
    }
    // Hiding ends the wait in ChooseFile, which then checks the path as if the person had picked
    // it; if it is refused, the chooser appears again.
    c->hide();
    return true;
}

bool CaptureTopWindow(const std::string& pngPath) {
    if (!g_shell) return false;
    // A file chooser is the window shown last; else the topmost of ours.
    Fl_Window* w = g_shell->chooser_ ? Fl::first_window() : nullptr;
    if (!w && !g_shell->windows.empty()) w = g_shell->windows.back();
    if (!w) return false;
    if (!w->shown()) return false;
    // On a busy machine the window may not be mapped and drawn yet: reading it
    // then gives an empty picture.
    w->wait_for_expose();
    // Drawn afresh so that the picture shows the current state; make_current is needed because
    // fl_read_image reads from the current window.
    w->redraw();
    Fl::flush();
    w->make_current();
    // Three bytes for each pixel, the layout that WritePng expects: 200 by 100 pixels take 60000
    // bytes.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w->w()) * static_cast<std::size_t>(w->h()) * 3);
    if (!fl_read_image(rgb.data(), 0, 0, w->w(), w->h())) return false;
    return WritePng(pngPath, w->w(), w->h(), rgb.data());
}

}  // namespace ui::fltk
