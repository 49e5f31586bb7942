/*
 * Turns resource text into dialog templates, strings, menus, accelerator tables and named images,
 * and keeps them in maps for lookup by id or name. LoadFile reads a file and passes its text to
 * Parse, which runs a one-shot Parser. The parser takes a line at a time; block entries such as
 * DIALOG read on to their END, and the finished object is added to the set after that. The first
 * fault stops the parse, while entries added earlier stay. LoadString reads the set that
 * AppResources holds, so a program has to fill that one before its own strings can be found.
 */
#include "Resources.h"

#include "Tokens.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace ui {

namespace {

// Ties a control kind to its word in resource text. The word has to be upper case, because
// KindFromName raises its input to upper case before comparing.
struct KindEntry {
    Kind kind;
    const char* name;
};
// The length is written out, so a new kind needs the count raised as well. A count larger than the
// rows would leave an entry with a null name, which KindFromName would then compare against.
constexpr std::array<KindEntry, 10> kKinds{{
    {Kind::Static, "STATIC"},
    {Kind::GroupBox, "GROUPBOX"},
    {Kind::PushButton, "PUSHBUTTON"},
    {Kind::CheckBox, "CHECKBOX"},
    {Kind::RadioButton, "RADIOBUTTON"},
    {Kind::Edit, "EDIT"},
    {Kind::ComboBox, "COMBOBOX"},
    {Kind::ListBox, "LISTBOX"},
    {Kind::UpDown, "UPDOWN"},
    {Kind::Progress, "PROGRESS"},
}};

// One style bit and its upper-case word. StyleName compares whole values, so a row holding a
// combination of bits would not be found by one of its bits.
struct StyleEntry {
    std::uint32_t bit;
    const char* name;
};
// As with kKinds, the count has to match the rows, and StyleFromName walks them in this order.
constexpr std::array<StyleEntry, 23> kStyles{{
    {style::Default, "DEFAULT"},
    {style::OwnerDraw, "OWNERDRAW"},
    {style::DropDownList, "DROPDOWNLIST"},
    {style::AutoHScroll, "AUTOHSCROLL"},
    {style::Multiline, "MULTILINE"},
    {style::ReadOnly, "READONLY"},
    {style::VScroll, "VSCROLL"},
    {style::Number, "NUMBER"},
    {style::Hidden, "HIDDEN"},
    {style::Disabled, "DISABLED"},
    {style::Group, "GROUP"},
    {style::NoPrefix, "NOPREFIX"},
    {style::Sort, "SORT"},
    {style::HasStrings, "HASSTRINGS"},
    {style::Auto, "AUTO"},
    {style::AutoBuddy, "AUTOBUDDY"},
    {style::SetBuddyInt, "SETBUDDYINT"},
    {style::AlignRight, "ALIGNRIGHT"},
    {style::ArrowKeys, "ARROWKEYS"},
    {style::Center, "CENTER"},
    {style::Right, "RIGHT"},
    {style::Sunken, "SUNKEN"},
    {style::MultipleSel, "MULTIPLESEL"},
}};

// The longest image file the resource text may name.
constexpr std::size_t kMaxImageBytes = 16u << 20;

// Looks at the eight signature bytes and nothing behind them, so a damaged picture still passes.
// The size test comes first to keep the comparison inside a short buffer.
bool IsPng(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return bytes.size() >= 8 && std::equal(kSignature, kSignature + 8, bytes.begin());
}

// "NAME=xyz" among a line's flags: true with the name.
bool NameFlag(const detail::Word& w, std::string& name) {
    // A quoted word is text, not a flag. Exactly "NAME=" does pass with an empty name, which
    // IsValidName then refuses in the caller.
    if (w.quoted || w.text.size() < 5) return false;
    std::string head = w.text.substr(0, 5);
    // Just the first five characters are raised, so the name keeps its case: "name=WndMolte" gives
    // "WndMolte".
    for (auto& c : head)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (head != "NAME=") return false;
    name = w.text.substr(5);
    return true;
}

// Shifts a-z by 32 and leaves other bytes alone, so UTF-8 sequences survive and the locale has no
// influence.
std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// Accepts F1 to F12, RETURN, ESCAPE or a key code, without regard to case; an empty result means
// an unknown key.
std::optional<unsigned> KeyFromName(std::string_view name) {
    std::string n = UpperAscii(name);
    if (n.size() >= 2 && n[0] == 'F') {
        long long v = 0;
        // Function keys have consecutive codes: F1 gives 0x6F + 1 = 0x70 and F12 gives 0x7B. A
        // number outside 1 to 12 falls through to the tests below.
        if (detail::ParseInt(n.substr(1), v) && v >= 1 && v <= 12) return static_cast<unsigned>(0x6F + v);
    }
    if (n == "RETURN") return 0x0D;
    if (n == "ESCAPE") return 0x1B;
    long long v = 0;
    // Key codes fit in one byte and 0 is no key, so 1 to 255 pass.
    if (detail::ParseInt(n, v) && v > 0 && v < 256) return static_cast<unsigned>(v);
    return std::nullopt;
}

// Reads the resource text line by line.
class Parser {
public:
    // The text is held as a view and has to outlive the parser; Parse creates, runs and drops the
    // parser in one expression.
    Parser(Resources& out, std::string_view text, const std::string& folder)
        : m_out(out), m_text(text), m_folder(folder) {}

    // Reads one entry per round and passes its words to the matching method. Block entries pull
    // their further lines through NextLine themselves, so the next round starts behind their END.
    bool Run(std::string* error) {
        std::vector<detail::Word> w;
        while (NextLine(w)) {
            if (w.empty()) continue;
            std::string head = UpperAscii(w[0].text);
            bool ok = false;
            if (head == "STRING") ok = String(w);
            else if (head == "DIALOG") ok = Dialog(w);
            else if (head == "MENU") ok = Menu(w);
            else if (head == "ACCELERATORS") ok = Accelerators(w);
            else if (head == "IMAGE") ok = Image(w);
            else ok = Fail("unknown entry " + w[0].text);
            if (!ok) break;
        }
        // The recorded reason decides the result, not `ok`: NextLine returns false both at the end
        // of the text and on a line that cannot be split.
        if (!m_error.empty()) {
            // The number is that of the last line read, so a block without END is reported at the
            // last line of the text.
            if (error) *error = "line " + std::to_string(m_line) + ": " + m_error;
            return false;
        }
        return true;
    }

private:
    // Gives the words of the next line. True with an empty list means a line without words, which
    // callers skip; false means that reading is over, by the end of the text or by a fault.
    bool NextLine(std::vector<detail::Word>& words) {
        words.clear();
        if (m_pos >= m_text.size()) return false;
        std::size_t end = m_text.find('\n', m_pos);
        if (end == std::string_view::npos) end = m_text.size();
        std::string_view line = m_text.substr(m_pos, end - m_pos);
        // For a last line without a newline this becomes size + 1, which the >= test above catches
        // on the next call.
        m_pos = end + 1;
        ++m_line;
        std::string why;
        if (!detail::SplitWords(line, words, &why)) {
            // The reason is recorded before the position jumps to the end. The jump stops
            // enclosing block loops too, and their "without END" message can then no longer
            // replace this one.
            Fail(why);
            words.clear();
            m_pos = m_text.size();
            return false;
        }
        return true;
    }

    // Keeps the first reason, which is the closest to the cause, and returns false so that callers
    // can fail in a single statement.
    bool Fail(const std::string& why) {
        if (m_error.empty()) m_error = why;
        return false;
    }

    // Reads an unquoted number from -2147483647 to 2147483647. Callers rely on that range when
    // they narrow the value to int; `what` names the word in the message.
    bool Int(const detail::Word& w, long long& v, const char* what) {
        if (w.quoted || !detail::ParseInt(w.text, v) || v < -2147483647LL || v > 2147483647LL)
            return Fail(std::string("bad ") + what + " '" + w.text + "'");
        return true;
    }

    bool Quoted(const detail::Word& w, const char* what) {
        if (!w.quoted) return Fail(std::string(what) + " must be quoted");
        return true;
    }

    // The id goes through Int, so string ids in resource text run from 0 to 2147483647 although
    // the map's key is unsigned.
    bool String(const std::vector<detail::Word>& w) {
        long long id = 0;
        if (w.size() != 3) return Fail("STRING id \"text\"");
        if (!Int(w[1], id, "string id") || !Quoted(w[2], "the text")) return false;
        if (id < 0) return Fail("negative string id");
        m_out.AddString(static_cast<std::uint32_t>(id), FromUtf8(w[2].text));
        return true;
    }

    // Builds the dialog in a local object and adds it at END. A fault halfway therefore leaves an
    // older dialog of the same id as it was.
    bool Dialog(const std::vector<detail::Word>& w) {
        if (w.size() < 5) return Fail("DIALOG id \"caption\" cx cy [CONTEXTHELP] [CHILD]");
        DialogTemplate d;
        long long id = 0, cx = 0, cy = 0;
        if (!Int(w[1], id, "dialog id") || !Quoted(w[2], "the caption") || !Int(w[3], cx, "width") ||
            !Int(w[4], cy, "height"))
            return false;
        if (cx <= 0 || cy <= 0 || cx > 4000 || cy > 4000) return Fail("dialog size out of range");
        d.id = static_cast<int>(id);
        d.caption = FromUtf8(w[2].text);
        d.cx = static_cast<int>(cx);
        d.cy = static_cast<int>(cy);
        for (std::size_t i = 5; i < w.size(); ++i) {
            std::string f = UpperAscii(w[i].text);
            std::string name;
            if (NameFlag(w[i], name)) {
                if (!IsValidName(name)) return Fail("bad dialog name '" + name + "'");
                // A name may belong to one id. Meeting it on the same id is fine, because adding
                // this dialog replaces that entry.
                const DialogTemplate* other = m_out.FindDialog(name);
                if (other && other->id != d.id) return Fail("the name " + name + " is taken by dialog " + std::to_string(other->id));
                d.name = name;
            } else if (f == "CONTEXTHELP") d.contextHelp = true;
            else if (f == "CHILD") d.child = true;
            else return Fail("unknown dialog flag " + w[i].text);
        }
        std::vector<detail::Word> c;
        while (NextLine(c)) {
            if (c.empty()) continue;
            std::string head = UpperAscii(c[0].text);
            if (head == "END") {
                m_out.AddDialog(std::move(d));
                return true;
            }
            if (head != "CONTROL") return Fail("CONTROL or END expected");
            // Eight words are needed: CONTROL, id, kind, text and four numbers. Styles and NAME=
            // therefore start at index 8.
            if (c.size() < 8) return Fail("CONTROL id KIND \"text\" x y cx cy [STYLE...]");
            ControlTemplate t;
            long long cid = 0, x = 0, y = 0, ccx = 0, ccy = 0;
            if (!Int(c[1], cid, "control id")) return false;
            auto kind = KindFromName(c[2].text);
            if (!kind) return Fail("unknown control kind " + c[2].text);
            if (!Quoted(c[3], "the control text")) return false;
            if (!Int(c[4], x, "x") || !Int(c[5], y, "y") || !Int(c[6], ccx, "width") || !Int(c[7], ccy, "height"))
                return false;
            // The sums are made in long long, so two large values cannot overflow. With x = 3900
            // and a width of 200 the right edge is 4100 and is refused; a width or height of 0 is
            // accepted.
            if (x < 0 || y < 0 || ccx < 0 || ccy < 0 || x + ccx > 4000 || y + ccy > 4000)
                return Fail("control rectangle out of range");
            t.id = static_cast<int>(cid);
            t.kind = *kind;
            t.text = FromUtf8(c[3].text);
            t.rect = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(ccx), static_cast<int>(ccy)};
            for (std::size_t i = 8; i < c.size(); ++i) {
                std::string name;
                if (NameFlag(c[i], name)) {
                    if (!IsValidName(name)) return Fail("bad control name '" + name + "'");
                    // The id -1 may be shared by several statics, and Find(int) does not return
                    // such controls, so a named one could not be reached through its id.
                    if (t.id == -1) return Fail("the control " + name + " needs an id of its own");
                    // `t` is not in the dialog yet, so this compares with the controls before it.
                    if (d.Find(name)) return Fail("two controls named " + name);
                    t.name = name;
                    continue;
                }
                auto bit = StyleFromName(c[i].text);
                if (!bit) return Fail("unknown style " + c[i].text);
                // Styles add up as bits, so their order is free and a repeated word changes
                // nothing.
                t.style |= *bit;
            }
            d.controls.push_back(std::move(t));
        }
        return Fail("DIALOG without END");
    }

    // Items up to END into `items`.
    bool MenuItems(std::vector<MenuItem>& items, int depth) {
        // Menu starts at depth 0 and each POPUP adds one, so eight nested pop-ups are accepted and
        // a ninth is a fault. This bounds the recursion.
        if (depth > 8) return Fail("menus nested too deep");
        std::vector<detail::Word> w;
        while (NextLine(w)) {
            if (w.empty()) continue;
            std::string head = UpperAscii(w[0].text);
            // END closes the innermost open level; a pop-up and the menu round it need one each.
            if (head == "END") return true;
            MenuItem item;
            if (head == "SEPARATOR") {
                item.separator = true;
            } else if (head == "ITEM") {
                long long id = 0;
                if (w.size() < 3) return Fail("ITEM id \"text\" [GRAYED] [CHECKED]");
                if (!Int(w[1], id, "command id") || !Quoted(w[2], "the item text")) return false;
                item.id = static_cast<int>(id);
                item.text = FromUtf8(w[2].text);
                for (std::size_t i = 3; i < w.size(); ++i) {
                    std::string f = UpperAscii(w[i].text);
                    if (f == "GRAYED") item.grayed = true;
                    else if (f == "CHECKED") item.checked = true;
                    else return Fail("unknown item flag " + w[i].text);
                }
            } else if (head == "POPUP") {
                // For an unquoted text the message of Quoted is kept, since Fail does not
                // overwrite an earlier reason.
                if (w.size() != 2 || !Quoted(w[1], "the pop-up text")) return Fail("POPUP \"text\"");
                item.isPopup = true;
                item.text = FromUtf8(w[1].text);
                // The nested call reads up to the pop-up's own END, after which this loop goes on
                // with the item that follows.
                if (!MenuItems(item.popup, depth + 1)) return false;
            } else {
                return Fail("ITEM, SEPARATOR, POPUP or END expected");
            }
            items.push_back(std::move(item));
        }
        return Fail("MENU without END");
    }

    // The menu is added once its outermost END has been read, so a fault inside leaves the set
    // without a half-built menu.
    bool Menu(const std::vector<detail::Word>& w) {
        long long id = 0;
        if (w.size() != 2) return Fail("MENU id");
        if (!Int(w[1], id, "menu id")) return false;
        MenuTemplate m;
        m.id = static_cast<int>(id);
        if (!MenuItems(m.items, 0)) return false;
        m_out.AddMenu(std::move(m));
        return true;
    }

    // Collects KEY lines up to END and adds the table there. Entries keep the order of the text,
    // and a key that occurs twice is stored twice.
    bool Accelerators(const std::vector<detail::Word>& w) {
        long long id = 0;
        if (w.size() != 2) return Fail("ACCELERATORS id");
        if (!Int(w[1], id, "table id")) return false;
        AcceleratorTable t;
        t.id = static_cast<int>(id);
        std::vector<detail::Word> k;
        while (NextLine(k)) {
            if (k.empty()) continue;
            std::string head = UpperAscii(k[0].text);
            if (head == "END") {
                m_out.AddAccelerators(std::move(t));
                return true;
            }
            if (head != "KEY" || k.size() != 3) return Fail("KEY key command, or END");
            auto key = KeyFromName(k[1].text);
            if (!key) return Fail("unknown key " + k[1].text);
            long long cmd = 0;
            if (!Int(k[2], cmd, "command")) return false;
            t.entries.push_back({*key, static_cast<int>(cmd)});
        }
        return Fail("ACCELERATORS without END");
    }

    // The name is an unquoted word and the file a quoted one. The name is matched with its case.
    bool Image(const std::vector<detail::Word>& w) {
        if (w.size() != 3 || w[1].quoted || !Quoted(w[2], "the image file")) return Fail("IMAGE name \"file.png\"");
        if (!IsValidName(w[1].text)) return Fail("bad image name '" + w[1].text + "'");
        // An image already in the set wins and its file is not opened. This differs from the other
        // entries, where a later one replaces an earlier one.
        if (m_out.FindImage(w[1].text)) return true;  // built in
        if (m_folder.empty()) return Fail("the image " + w[1].text + " is not built in");
        std::string path = w[2].text;
        if (path.empty()) return Fail("IMAGE name \"file.png\"");
        // A path that begins with '/' is used as it is; otherwise folder "res" and "install.png"
        // give "res/install.png".
        if (path[0] != '/') path = m_folder + "/" + path;
        std::vector<std::uint8_t> bytes;
        std::string why;
        if (!ReadImage(path, bytes, why)) return Fail("the image " + w[1].text + ": " + why);
        m_out.AddImage(w[1].text, std::move(bytes));
        return true;
    }

    // Reads the whole file in binary mode, then tests size and signature. Exactly 16777216 bytes
    // still pass the size test. `why` is set on each false return, and the caller puts the image's
    // name in front.
    static bool ReadImage(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            why = path + " cannot be read";
            return false;
        }
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        if (text.size() > kMaxImageBytes) {
            why = path + " is too large";
            return false;
        }
        bytes.assign(text.begin(), text.end());
        if (!IsPng(bytes)) {
            why = path + " is not a PNG file";
            return false;
        }
        return true;
    }

    // Receives the finished entries and is also asked for names already taken, so entries from
    // before this parse count as well.
    Resources& m_out;
    std::string_view m_text;
    std::string m_folder;
    // Read position shared by Run and the block methods; this is how a block's lines are not seen
    // again as entries.
    std::size_t m_pos = 0;
    int m_line = 0;
    std::string m_error;
};

}  // namespace

// Falls back to "?" rather than null, so the result can be put into a text without a test.
const char* KindName(Kind kind) noexcept {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

std::optional<Kind> KindFromName(std::string_view name) noexcept {
    std::string n = UpperAscii(name);
    for (const auto& k : kKinds)
        if (n == k.name) return k.kind;
    return std::nullopt;
}

// Expects a single bit; a combination, 0 or an unknown bit gives null, which callers have to test
// for.
const char* StyleName(std::uint32_t bit) noexcept {
    for (const auto& s : kStyles)
        if (s.bit == bit) return s.name;
    return nullptr;
}

std::optional<std::uint32_t> StyleFromName(std::string_view name) noexcept {
    std::string n = UpperAscii(name);
    for (const auto& s : kStyles)
        if (n == s.name) return s.bit;
    return std::nullopt;
}

// Accepts 1 to 64 ASCII characters: "A1" passes, "1A" does not. A valid name thus never looks like
// a number, which lets scripts tell names from ids.
bool IsValidName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// Without the empty test, a search for "" would return the first control that has no name. The
// pointer goes into `controls` and is good until that vector changes.
const ControlTemplate* DialogTemplate::Find(std::string_view controlName) const noexcept {
    if (controlName.empty()) return nullptr;
    for (const auto& c : controls)
        if (c.name == controlName) return &c;
    return nullptr;
}

// The first match wins if an id occurs twice, and -1 finds nothing because it means "no id".
const ControlTemplate* DialogTemplate::Find(int controlId) const noexcept {
    for (const auto& c : controls)
        if (c.id == controlId && controlId != -1) return &c;
    return nullptr;
}

// The id is copied first so that the key does not refer into the object being moved. An existing
// dialog of that id is replaced.
void Resources::AddDialog(DialogTemplate dialog) {
    int id = dialog.id;
    m_dialogs.insert_or_assign(id, std::move(dialog));
}
void Resources::AddString(std::uint32_t id, Text text) { m_strings.insert_or_assign(id, std::move(text)); }
void Resources::AddMenu(MenuTemplate menu) {
    int id = menu.id;
    m_menus.insert_or_assign(id, std::move(menu));
}
void Resources::AddAccelerators(AcceleratorTable table) {
    int id = table.id;
    m_accelerators.insert_or_assign(id, std::move(table));
}

// Map entries do not move when others are added, so the pointer stays usable; adding the same id
// again changes what it points to.
const DialogTemplate* Resources::FindDialog(int id) const noexcept {
    auto it = m_dialogs.find(id);
    return it == m_dialogs.end() ? nullptr : &it->second;
}
// Null means an unknown id, which is different from a known string that is empty.
const Text* Resources::FindString(std::uint32_t id) const noexcept {
    auto it = m_strings.find(id);
    return it == m_strings.end() ? nullptr : &it->second;
}
const MenuTemplate* Resources::FindMenu(int id) const noexcept {
    auto it = m_menus.find(id);
    return it == m_menus.end() ? nullptr : &it->second;
}
const AcceleratorTable* Resources::FindAccelerators(int id) const noexcept {
    auto it = m_accelerators.find(id);
    return it == m_accelerators.end() ? nullptr : &it->second;
}
// Walks the dialogs in ascending id order. Unique names are enforced by the parser, not by
// AddDialog, so with duplicates added in code the lowest id wins.
const DialogTemplate* Resources::FindDialog(std::string_view name) const noexcept {
    if (name.empty()) return nullptr;
    for (const auto& [id, d] : m_dialogs)
        if (d.name == name) return &d;
    return nullptr;
}
void Resources::AddImage(std::string name, std::vector<std::uint8_t> png) {
    m_images.insert_or_assign(std::move(name), std::move(png));
}
// The map's std::less<> lets it search with the view directly, without building a string.
const std::vector<std::uint8_t>* Resources::FindImage(std::string_view name) const noexcept {
    auto it = m_images.find(name);
    return it == m_images.end() ? nullptr : &it->second;
}
// The ids come out in ascending order, as the map keeps them.
std::vector<int> Resources::DialogIds() const {
    std::vector<int> ids;
    for (const auto& [id, d] : m_dialogs) ids.push_back(id);
    return ids;
}

bool Resources::Parse(std::string_view text, std::string* error, const std::string& folder) {
    return Parser(*this, text, folder).Run(error);
}

bool Resources::LoadFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot be opened";
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    std::string why;
    std::size_t slash = path.rfind('/');
    // The folder for relative image files: "res/app.txt" gives "res", "/app.txt" gives "/", and
    // "app.txt" gives ".". It is not empty here, so image files can be read from disk.
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    // The reason already carries its line number, so the caller sees path, line and cause in that
    // order.
    if (!Parse(s.str(), &why, folder)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

namespace {
// Texts of the class library itself, used when the program's resources do
// not replace them.
void AddLibraryStrings(Resources& r) {
    // The %1 and %2 in these texts are the places that FormatString2 fills.
    r.AddString(0xF110, u"Please enter an integer.");
    r.AddString(0xF113, u"Please enter an integer between %1 and %2.");
    r.AddString(0xF117, u"Enter no more than %1 characters.");
}
}  // namespace

// The set is made on the first call, with the library's texts added before a caller can see it. A
// program's string of the same id therefore replaces the library's text.
Resources& AppResources() {
    static Resources* resources = [] {
        static Resources r;
        AddLibraryStrings(r);
        return &r;
    }();
    return *resources;
}

bool LoadString(std::uint32_t id, Text& out) {
    const Text* t = AppResources().FindString(id);
    if (!t) {
        out.clear();
        return false;
    }
    out = *t;
    return true;
}

// An unknown id and a known empty string look the same here; the two-argument form tells them
// apart.
Text LoadString(std::uint32_t id) {
    Text t;
    LoadString(id, t);
    return t;
}

// Works in one pass over the format and does not scan inserted arguments again, so an argument
// containing "%2" stays as it is. "%1 and %2" with 1 and 10 gives "1 and 10"; a '%' before another
// character is copied.
Text FormatString2(TextView format, TextView arg1, TextView arg2) {
    Text out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size() && (format[i + 1] == u'1' || format[i + 1] == u'2')) {
            out += format[i + 1] == u'1' ? arg1 : arg2;
            // Steps over the digit, which belongs to the place just filled.
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace ui
