// Resources of a program, as data of ours: dialog templates, string tables,
// menus and accelerator tables. A program fills one `Resources` (the current
// one is `ui::AppResources()`) in code or from resource text (see Parse
// below) and the dialogs, menus and string loads take what they need from it.
#pragma once

#include "UiTypes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

enum class Kind : std::uint8_t {
    Static,       // a text label
    GroupBox,     // a frame with a title
    PushButton,   // a push button (owner-drawn with style::OwnerDraw)
    CheckBox,     // a check box (automatic with style::Auto)
    RadioButton,  // a radio button (automatic with style::Auto)
    Edit,         // a text field
    ComboBox,     // a drop-down combo box; a list without its own edit with style::DropDownList
    ListBox,      // a list
    UpDown,       // arrows that step a number, usually of the control before it
    Progress,     // a progress bar: a position within a range
};

const char* KindName(Kind kind) noexcept;
std::optional<Kind> KindFromName(std::string_view name) noexcept;

// Control styles (bits of ControlTemplate::style).
namespace style {
constexpr std::uint32_t Default = 1u << 0;       // default push button
constexpr std::uint32_t OwnerDraw = 1u << 1;     // drawn by its class (fixed height for combos)
constexpr std::uint32_t DropDownList = 1u << 2;  // combo without an edit part
constexpr std::uint32_t AutoHScroll = 1u << 3;
constexpr std::uint32_t Multiline = 1u << 4;
constexpr std::uint32_t ReadOnly = 1u << 5;
constexpr std::uint32_t VScroll = 1u << 6;
constexpr std::uint32_t Number = 1u << 7;        // edit that takes digits only
constexpr std::uint32_t Hidden = 1u << 8;        // not visible when the dialog opens
constexpr std::uint32_t Disabled = 1u << 9;      // disabled when the dialog opens
constexpr std::uint32_t Group = 1u << 10;        // first control of a group (radio buttons)
constexpr std::uint32_t NoPrefix = 1u << 11;     // '&' shown as it is
constexpr std::uint32_t Sort = 1u << 12;         // list items kept sorted
constexpr std::uint32_t HasStrings = 1u << 13;
constexpr std::uint32_t Auto = 1u << 14;         // check box / radio button that checks itself
constexpr std::uint32_t AutoBuddy = 1u << 15;    // up-down: the control before it is its buddy
constexpr std::uint32_t SetBuddyInt = 1u << 16;  // up-down: writes its position into the buddy
constexpr std::uint32_t AlignRight = 1u << 17;   // up-down: sits at the buddy's right edge
constexpr std::uint32_t ArrowKeys = 1u << 18;    // up-down: arrow keys step it
constexpr std::uint32_t Center = 1u << 19;       // static: centred text
constexpr std::uint32_t Right = 1u << 20;        // static: right-aligned text
constexpr std::uint32_t Sunken = 1u << 21;       // static: sunken frame
constexpr std::uint32_t MultipleSel = 1u << 22;  // list: several entries chosen, each click toggles one
}  // namespace style

const char* StyleName(std::uint32_t bit) noexcept;  // one bit
std::optional<std::uint32_t> StyleFromName(std::string_view name) noexcept;

// Names of dialogs and controls (NAME=...): a letter or '_', then letters,
// digits and '_'.
bool IsValidName(std::string_view name) noexcept;

struct ControlTemplate {
    int id = -1;  // -1: a static without an id
    std::string name;  // empty: none; unique in its dialog, and the control has an id
    Kind kind = Kind::Static;
    Text text;
    Rect rect;  // dialog units
    std::uint32_t style = 0;
};

struct DialogTemplate {
    int id = 0;
    std::string name;  // empty: none; unique among the dialogs
    Text caption;
    int cx = 0;  // dialog units
    int cy = 0;
    bool contextHelp = false;  // the caption carries the "?" button
    bool child = false;        // a child panel (inside a file dialog), not a window of its own
    std::vector<ControlTemplate> controls;  // in tab and Z order

    const ControlTemplate* Find(int controlId) const noexcept;
    const ControlTemplate* Find(std::string_view controlName) const noexcept;
};

struct MenuItem {
    int id = 0;  // command; 0 for a separator or a pop-up
    Text text;
    bool separator = false;
    bool grayed = false;
    bool checked = false;
    bool isPopup = false;
    std::vector<MenuItem> popup;  // a pop-up's items
};

struct MenuTemplate {
    int id = 0;
    std::vector<MenuItem> items;  // top level: usually pop-ups
};

struct Accelerator {
    unsigned virtualKey = 0;
    int command = 0;
};

struct AcceleratorTable {
    int id = 0;
    std::vector<Accelerator> entries;
};

class Resources {
public:
    void AddDialog(DialogTemplate dialog);
    void AddString(std::uint32_t id, Text text);
    void AddMenu(MenuTemplate menu);
    void AddAccelerators(AcceleratorTable table);
    // An image (the bytes of a PNG file) known by name.
    void AddImage(std::string name, std::vector<std::uint8_t> png);

    const DialogTemplate* FindDialog(int id) const noexcept;
    const Text* FindString(std::uint32_t id) const noexcept;
    const MenuTemplate* FindMenu(int id) const noexcept;
    const AcceleratorTable* FindAccelerators(int id) const noexcept;
    const DialogTemplate* FindDialog(std::string_view name) const noexcept;
    const std::vector<std::uint8_t>* FindImage(std::string_view name) const noexcept;
    std::vector<int> DialogIds() const;

    // Reads resource text (UTF-8) into this set; later entries replace
    // earlier ones of the same id. Returns false and says where in `error`
    // (line number and reason) on a fault; what was read before stays.
    //
    //   # comment
    //   STRING 525 "All Files (*.*)|*.*||"        C escapes: \n \t \" \\ \uXXXX
    //   DIALOG 451 "Molte" 296 205 [CONTEXTHELP] [CHILD] [NAME=WndMolte]
    //     CONTROL 1038 COMBOBOX "" 60 7 180 60 AUTOHSCROLL [NAME=Files]
    //     CONTROL -1 STATIC "CL File:" 7 9 50 8
    //     CONTROL 1040 PROGRESS "" 7 30 100 10
    //     CONTROL 1041 LISTBOX "" 7 45 100 40 MULTIPLESEL
    //   END
    //   IMAGE Install "install.png"              a PNG file, relative to the text's folder
    //   MENU 905
    //     POPUP "Job"
    //       ITEM 40001 "Load..."
    //       SEPARATOR
    //     END
    //   END
    //   ACCELERATORS 102
    //     KEY F1 9                                 F1..F12, or a decimal key code
    //   END
    //
    // An IMAGE line takes the image added under that name before the parse
    // (ui_embed_resources builds the files in that way); otherwise the file
    // is read from `folder` (LoadFile: the text's own folder), and without a
    // folder the line is a fault.
    bool Parse(std::string_view text, std::string* error = nullptr, const std::string& folder = {});
    bool LoadFile(const std::string& path, std::string* error = nullptr);

private:
    std::map<int, DialogTemplate> m_dialogs;
    std::map<std::uint32_t, Text> m_strings;
    std::map<int, MenuTemplate> m_menus;
    std::map<int, AcceleratorTable> m_accelerators;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> m_images;
};

// The resources dialogs and string loads use (one set per process).
Resources& AppResources();

// A string of the current resources; false (and `out` emptied) when unknown.
bool LoadString(std::uint32_t id, Text& out);
Text LoadString(std::uint32_t id);  // "" when unknown

// "%1", "%2" replaced by the arguments (the class library's message format).
Text FormatString2(TextView format, TextView arg1, TextView arg2);

}  // namespace ui
