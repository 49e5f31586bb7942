/*
 * Parses the line-based table of contents of a medium or of a destination and answers questions
 * about its packages and units. Parse fills packages_ and units_ line by line and then compares
 * each package's declared unit count with the units listed. Lookups, size totals and installation
 * checks read only these two lists, so they need a Parse that succeeded. GetUnitToc writes records
 * in the same format, with KVXINSEscapeField undoing what Parse's decoding does. One information
 * text, shared by the whole process, is kept under a mutex beside the tables.
 */
#include "TocMedia.h"

#include "TextLine.h"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <set>

namespace {

std::mutex& info_lock() {
    // A static inside a function is built on first use, so the lock and the text are ready even
    // when another static object's constructor asks for them.
    static std::mutex m;
    return m;
}

std::string& info_text() {
    static std::string text;
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One path component: not empty, not "." or "..", no separator or control
// character.
bool is_component(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || is_control(c)) return false;
    return true;
}

// A decimal number of at most `limit`: empty when it is one, else why not.
std::string parse_number(std::string_view field, std::string_view s, uint64_t limit, uint64_t& value) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A negative number is a number, out of range here.
    const std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), digit))
        return std::string(field) + ": \"" + std::string(s) + "\" is not a number";
    if (digits.size() != s.size()) return std::string(field) + ": number out of range";
    uint64_t v = 0;
    for (char c : s) {
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before computing whether v * 10 + d would pass the limit, so v cannot wrap. With
        // limit 25 and v 2, digit 5 gives 20 / 10 = 2 and passes, digit 6 gives 19 / 10 = 1 and is
        // refused. The limit must be at least 9, or limit - d would wrap.
        if (v > (limit - d) / 10) return std::string(field) + ": number out of range";
        v = v * 10 + d;
    }
    value = v;
    return {};
}

// Builds "file:line: reason" and returns false, so Parse can report and leave in one statement. It
// keeps a view and a reference, so the file name and the error string must outlive it.
class LineError {
public:
    LineError(std::string_view file, size_t line, std::string& out) : file_(file), line_(line), out_(out) {}
    bool operator()(const std::string& reason) const {
        out_ = std::string(file_) + ":" + std::to_string(line_) + ": " + reason;
        return false;
    }

private:
    std::string_view file_;
    size_t line_;
    std::string& out_;
};

}  // namespace

KVXINSNameRow KVXINSMakeNameRow(std::string_view name) {
    KVXINSNameRow row{};
    // One place is left for the closing zero, which the zero-filled row supplies. A longer name is
    // cut; Parse refuses names that long, so names from a table always fit.
    size_t n = std::min(name.size(), KVXINSNameRowSize - 1);
    std::copy_n(name.data(), n, row.begin());
    return row;
}

std::string_view KVXINSRowName(const KVXINSNameRow& row) {
    // A row without any zero gives its full length and is not read past its end.
    auto end = std::find(row.begin(), row.end(), '\0');
    return std::string_view(row.data(), static_cast<size_t>(end - row.begin()));
}

const std::string& KVXINSStockName::GetName(int i) const noexcept {
    // The result is a reference, so an index outside the list needs an empty string that outlives
    // the call.
    static const std::string none;
    return i >= 0 && i < GetNbName() ? entries_[static_cast<size_t>(i)].name : none;
}

const std::string& KVXINSStockName::GetLabel(int i) const noexcept {
    static const std::string none;
    return i >= 0 && i < GetNbName() ? entries_[static_cast<size_t>(i)].label : none;
}

void KVXINSStockName::Add(std::string name, std::string label) {
    entries_.push_back({std::move(name), std::move(label)});
}

std::string KVXINSEscapeField(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The blank separates fields and "%" starts an escape, so both must be written as codes:
        // "a b%" becomes "a%20b%25" and a tab "%09". Bytes from 0x80 up pass unchanged.
        if (c == '%' || c == ' ' || is_control(c)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void KVXINSToc::sResetInfoMsg() { sClearInfoMsg(); }

std::string KVXINSToc::sGetInfoMsg() {
    std::lock_guard g(info_lock());
    // The text is copied while the lock is held, so a later change from another thread does not
    // reach the caller's copy.
    return info_text();
}

void KVXINSToc::sClearInfoMsg() {
    std::lock_guard g(info_lock());
    info_text().clear();
}

void KVXINSToc::sSetInfoMsg(std::string text) {
    std::lock_guard g(info_lock());
    info_text() = std::move(text);
}

int KVXINSToc::GetPackage(int kind, int type, KVXINSStockName& list, int) const {
    // The caller's list is emptied first, so the answer counts only the matches of this call.
    list.Clear();
    for (const auto& p : packages_)
        if (p.kind == kind && p.type == type) list.Add(p.name, p.label);
    return list.GetNbName();
}

const KVXINSPackageRecord* KVXINSToc::FindPackage(std::string_view name) const noexcept {
    // The pointer leads into the vector: it stays good only until the next Parse or another added
    // package.
    for (const auto& p : packages_)
        if (p.name == name) return &p;
    return nullptr;
}

const KVXINSUnitRecord* KVXINSToc::FindUnit(std::string_view name) const noexcept {
    for (const auto& u : units_)
        if (u.name == name) return &u;
    return nullptr;
}

// Stops at the first bad line with its number in `error`. The lists then hold the records above
// that line, so a table whose Parse returned false must not be used. `installed` relaxes two
// rules: a package may be declared again with the same values, and it may list fewer units than it
// declares.
bool KVXINSToc::Parse(std::string_view text, std::string_view fileName, bool installed, std::string& error) {
    gaLevel_.clear();
    hasGALevel_ = false;
    packages_.clear();
    units_.clear();
    records_ = 0;
    std::map<std::string, size_t, std::less<>> packageLine;  // name -> line of its first declaration
    std::set<std::string, std::less<>> unitNames;

    text = base::skip_utf8_bom(text);  // as Windows editors save the file
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // After a final newline pos equals the size, so no empty last line is read.
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++lineNo;
        LineError fail(fileName, lineNo, error);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;

        // Fields, decoded.
        std::vector<std::string> fields;
        // The line is split at the raw blanks before decoding, so "%20" becomes a blank within a
        // value and not a separator. Blanks are not merged: two in a row give an empty field, and
        // one at the end adds an empty last field.
        size_t f = 0;
        while (true) {
            size_t blank = line.find(' ', f);
            std::string_view raw = line.substr(f, blank == std::string_view::npos ? std::string_view::npos : blank - f);
            std::string value;
            for (size_t i = 0; i < raw.size(); ++i) {
                char c = raw[i];
                if (c == '%') {
                    // Both digits must lie within the field, so "%4" at its end is a bad escape,
                    // while "%41" gives "A".
                    int hi = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
                    int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
                    if (hi < 0 || lo < 0) return fail("bad escape");
                    value += static_cast<char>(hi * 16 + lo);
                    i += 2;
                } else if (c == '\t' || c == '\r') {
                    return fail("a tab or CR that is not escaped");
                } else {
                    value += c;
                }
            }
            fields.push_back(std::move(value));
            if (blank == std::string_view::npos) break;
            f = blank + 1;
        }
        ++records_;

        // A "key=value" field: the value, or false when the key is not there.
        auto keyed = [&](size_t i, std::string_view key, std::string& value) {
            const std::string& field = fields[i];
            if (field.size() <= key.size() || field.compare(0, key.size(), key) != 0 || field[key.size()] != '=')
                return false;
            value = field.substr(key.size() + 1);
            return true;
        };

        const std::string& word = fields[0];
        if (word == "GALEVEL") {
            if (fields.size() > 2) return fail("extra field");
            // "GALEVEL" alone and "GALEVEL " with an empty second field both mean an empty level.
            // GetUnitToc writes the second form when there is no level.
            std::string level = fields.size() == 2 ? fields[1] : std::string();
            if (!level.empty() && !is_component(level)) return fail("a GA level must be one path component");
            if (hasGALevel_ && level != gaLevel_) return fail("GA level differs from an earlier GALEVEL line");
            gaLevel_ = level;
            hasGALevel_ = true;
        } else if (word == "PACKAGE") {
            if (fields.size() < 6) return fail("missing field");
            if (fields.size() > 6) return fail("extra field");
            KVXINSPackageRecord p;
            p.name = fields[1];
            if (!is_component(p.name)) return fail("a package name must be one path component");
            // The limit is the row size less its closing zero, so that KVXINSMakeNameRow does not
            // cut the name and GetSize can find it again.
            if (p.name.size() >= KVXINSNameRowSize) return fail("package name longer than 47 bytes");
            std::string kind, type, units;
            if (!keyed(2, "kind", kind) || !keyed(3, "type", type) || !keyed(4, "units", units) ||
                !keyed(5, "label", p.label))
                return fail("expected kind=, type=, units= and label= in this order");
            uint64_t v = 0;
            if (auto bad = parse_number("kind", kind, INT_MAX, v); !bad.empty()) return fail(bad);
            p.kind = static_cast<int>(v);
            if (auto bad = parse_number("type", type, INT_MAX, v); !bad.empty()) return fail(bad);
            p.type = static_cast<int>(v);
            if (auto bad = parse_number("units", units, UINT32_MAX, v); !bad.empty()) return fail(bad);
            p.units = static_cast<uint32_t>(v);
            if (auto it = packageLine.find(p.name); it != packageLine.end()) {
                // Not null here: a name enters packageLine together with its record in packages_.
                // A repeated declaration adds nothing, and the line of the first one is kept for
                // the count message below.
                const KVXINSPackageRecord* old = FindPackage(p.name);
                if (!installed) return fail("package " + p.name + " declared twice");
                if (old->kind != p.kind || old->type != p.type || old->units != p.units || old->label != p.label)
                    return fail("package " + p.name + " declared differently above");
            } else {
                // Before the move in the next statement, which would leave p.name without its
                // text.
                packageLine.emplace(p.name, lineNo);
                packages_.push_back(std::move(p));
            }
        } else if (word == "UNIT") {
            if (fields.size() < 5) return fail("missing field");
            if (fields.size() > 5) return fail("extra field");
            KVXINSUnitRecord u;
            u.name = fields[1];
            // The length test refuses ".smp" alone, which would leave no folder name in front of
            // the ending.
            if (!is_component(u.name) || u.name.size() <= 4 || u.name.compare(u.name.size() - 4, 4, ".smp") != 0)
                return fail("a unit name must be one path component ending in .smp after a folder name");
            if (u.name.size() >= KVXINSNameRowSize) return fail("unit name longer than 47 bytes");
            std::string volume, size;
            if (!keyed(2, "package", u.package) || !keyed(3, "volume", volume) || !keyed(4, "size", size))
                return fail("expected package=, volume= and size= in this order");
            // Only packages seen so far are known, so a PACKAGE line must come before its UNIT
            // lines.
            if (!packageLine.count(u.package)) return fail("package " + u.package + " is not declared above");
            if (volume.size() != 1 || !((volume[0] >= '0' && volume[0] <= '9') || (volume[0] >= 'A' && volume[0] <= 'Z') ||
                                         (volume[0] >= 'a' && volume[0] <= 'z')))
                return fail("a volume is one letter or digit");
            u.volume = volume[0];
            if (auto bad = parse_number("size", size, INT64_MAX, u.size); !bad.empty()) return fail(bad);
            // insert tells in its second value whether the name was new. Unit names are unique in
            // the whole table, not just within a package.
            if (!unitNames.insert(u.name).second) return fail("unit " + u.name + " listed twice");
            units_.push_back(std::move(u));
        } else {
            return fail("unknown record " + word);
        }
    }

    for (const auto& p : packages_) {
        uint64_t n = static_cast<uint64_t>(std::count_if(units_.begin(), units_.end(), [&](const KVXINSUnitRecord& u) {
            return u.package == p.name;
        }));
        // A medium must list exactly the declared number; an installed table may list fewer but
        // not more. With units=3 and two listed, the medium fails and the destination passes.
        if (installed ? n > p.units : n != p.units) {
            LineError fail(fileName, packageLine[p.name], error);
            return fail("package " + p.name + " counts " + std::to_string(p.units) + " units, the file lists " +
                        std::to_string(n));
        }
    }
    return true;
}

int KVXINSMediaToc::GetSize(const KVXINSNameRow* names, int count, int type, int, uint32_t& unitCount,
                            std::vector<KVXINSNameRow>& unitNames, const KVXINSInstToc* installed,
                            std::vector<char>& unitLetters, void*, void*, uint64_t& size) const {
    // The results are emptied first and filled only at the end, so after -1 they are empty and not
    // partly filled.
    unitCount = 0;
    unitNames.clear();
    unitLetters.clear();
    size = 0;
    std::set<std::string, std::less<>> chosen;
    for (int i = 0; i < count; ++i) {
        std::string_view name = KVXINSRowName(names[i]);
        const KVXINSPackageRecord* p = FindPackage(name);
        // One unknown name, or one of another type, refuses the whole selection.
        if (!p || p->type != type) return -1;
        if (p->units == 0) sSetInfoMsg("Package " + p->name + " holds no unit");
        // A set, so a package named twice in the selection is counted once.
        chosen.emplace(name);
    }
    uint64_t total = 0;
    std::vector<KVXINSNameRow> rows;
    std::vector<char> letters;
    for (const auto& u : units_) {
        if (!chosen.count(u.package)) continue;
        // Units that the destination already holds are left out of the count, the lists and the
        // size.
        if (installed && installed->HoldsUnit(u.name)) continue;
        // Compared before adding, so the sum cannot wrap. Parse limits a size to INT64_MAX: two
        // such units still fit in 64 bits, a third of 2 bytes would not.
        if (u.size > UINT64_MAX - total) return -1;
        total += u.size;
        rows.push_back(KVXINSMakeNameRow(u.name));
        // Pushed together with the name, so that both lists keep the same order and the same
        // length.
        letters.push_back(u.volume);
    }
    unitCount = static_cast<uint32_t>(rows.size());
    unitNames = std::move(rows);
    unitLetters = std::move(letters);
    size = total;
    return 0;
}

int KVXINSMediaToc::GetUnitToc(std::ostream& out, std::string_view unitName) const {
    const KVXINSUnitRecord* u = FindUnit(unitName);
    if (!u) return -1;
    const KVXINSPackageRecord* p = FindPackage(u->package);
    if (!p) return -1;
    out << "GALEVEL " << KVXINSEscapeField(gaLevel_) << "\n";
    out << "PACKAGE " << KVXINSEscapeField(p->name) << " kind=" << p->kind << " type=" << p->type
        << " units=" << p->units << " label=" << KVXINSEscapeField(p->label) << "\n";
    out << "UNIT " << KVXINSEscapeField(u->name) << " package=" << KVXINSEscapeField(u->package)
        << " volume=" << u->volume << " size=" << u->size << "\n";
    return 0;
}

int KVXINSInstToc::IsInstalled(std::string_view name, int type) const {
    const KVXINSPackageRecord* p = FindPackage(name);
    if (!p || p->type != type) return -1;
    uint64_t n = static_cast<uint64_t>(
        std::count_if(units_.begin(), units_.end(), [&](const KVXINSUnitRecord& u) { return u.package == name; }));
    // 0 means complete, -1 anything else, so callers compare with 0. A package that declares 2
    // units and lists 1 is not installed; one that declares 0 is complete at once.
    return n >= p->units ? 0 : -1;
}

int KVXINSInstToc::GetPackageInst(int kind, int type, KVXINSStockName& list, int) const {
    list.Clear();
    for (const auto& p : packages_)
        if (p.kind == kind && p.type == type && IsInstalled(p.name, type) == 0) list.Add(p.name, p.label);
    return list.GetNbName();
}
