/*
 * Turns feature catalogs and their specs files from tab-separated text into shared objects and
 * back, and looks up start-ups and attributes across catalogs. Both readers split the text into
 * lines, then fields, and stop at the first bad line with an error that gives file and line. The
 * catalog reader builds the features in one pass and checks super and base names afterwards.
 * Lookups along supers go through a feature's weak link to its catalog, so that catalog must still
 * be held elsewhere. The writers keep the record order and escapes that the readers rely on.
 */
#include "KVXSpecsModel.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <set>

namespace kvxspecs {

namespace {

// The list code 25 is not among these, so a list whose elements are lists is refused.
constexpr int tableKinds[] = {18, 28, 8, 7, 10, 23, 26, 24};

// The percent sign is escaped as well, so a text that already looks like an escape survives: "%09"
// is written as "%2509" and reads back as "%09", not as a tab.
std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '%': out += "%25"; break;
        case '\t': out += "%09"; break;
        case '\n': out += "%0A"; break;
        case '\r': out += "%0D"; break;
        default: out += c;
        }
    }
    return out;
}

// Accepts just the four codes that escape writes, in upper case. On false, out holds the part
// decoded so far and must not be used.
bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // substr stops at the end of the text, so for "100%" the code is empty and ends in the
        // refusal below.
        std::string_view code = s.substr(i + 1, 2);
        if (code == "25")
            out += '%';
        else if (code == "09")
            out += '\t';
        else if (code == "0A")
            out += '\n';
        else if (code == "0D")
            out += '\r';
        else
            return false;
        i += 2;
    }
    return true;
}

// The lines of a text (line feeds; a last line without one counts).
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, which must outlive them.
    std::vector<std::string_view> lines;
    size_t start = 0;
    // A closing line feed adds no line: "a\n" gives one line, "a\n\n" gives two, the second empty.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Thrown without a position by the parsing helpers; the readers catch it and put the file name and
// line number in front.
struct LineError {
    std::string text;
};

// Splits at tabs before unescaping, so an escaped tab stays inside its field. Even an empty line
// gives one empty field, which is why the readers may use f[0] unchecked.
std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> raw;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            raw.emplace_back(line.substr(start));
            break;
        }
        raw.emplace_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    std::vector<std::string> fields;
    for (const auto& r : raw) {
        std::string f;
        if (!unescape(r, f)) throw LineError{"bad escape in \"" + r + "\""};
        fields.push_back(std::move(f));
    }
    return fields;
}

// from_chars stops at the first character it cannot use, so the test against the end refuses
// "12a". Leading blanks and a plus sign are refused too. The value counts only when the result is
// true.
bool parse_int(const std::string& s, long long low, long long high, long long& value) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = b + s.size();
    auto [p, ec] = std::from_chars(b, e, value);
    return ec == std::errc() && p == e && value >= low && value <= high;
}

// The bounds keep the narrowing cast from losing anything.
int to_int(const std::string& s, const char* what) {
    long long v;
    if (!parse_int(s, INT32_MIN, INT32_MAX, v)) throw LineError{std::string("bad ") + what + " \"" + s + "\""};
    return static_cast<int>(v);
}

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale: 1e300 becomes "1e+300".
std::string format_real(double v) {
    char buffer[64];
    auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc() ? std::string(buffer, p) : std::string("0");
}

// Must stay in step with set_value, kind by kind, or a written catalog could not be read back.
std::string value_text(const Attribute& a) {
    switch (a.kind) {
    case 28: return std::to_string(a.integer);
    case 8: return a.boolean ? "1" : "0";
    case 7: return format_real(a.real);
    case 10: return std::to_string(a.octet);
    default: return a.text;  // string, SpecObject, Component
    }
}

// Stores the text in the one member that the attribute's kind uses. The valuated flag is set last,
// so a refused text leaves it unset.
void set_value(Attribute& a, const std::string& text) {
    long long v;
    switch (a.kind) {
    case 18:
    case 23:
    case 26: a.text = text; break;
    case 28: a.integer = to_int(text, "integer value"); break;
    case 8:
        if (text != "0" && text != "1") throw LineError{"bad boolean value \"" + text + "\""};
        a.boolean = text == "1";
        break;
    case 7: {
        double d = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // from_chars succeeds on a valid beginning alone; the end test is what refuses "1.5x".
        if (text.empty() || ec != std::errc() || p != text.data() + text.size())
            throw LineError{"bad real value \"" + text + "\""};
        a.real = d;
        break;
    }
    case 10:
        if (!parse_int(text, 0, 255, v)) throw LineError{"bad octet value \"" + text + "\""};
        a.octet = static_cast<std::uint8_t>(v);
        break;
    // Kind 24 ends here: it is in the table, so an attribute may have it, but a VALUE record for
    // it is refused.
    default: throw LineError{"attribute " + a.name + " of this kind holds no value"};
    }
    a.valuated = true;
}


}  // namespace

bool IsTableKind(int kind) noexcept {
    for (int k : tableKinds)
        if (k == kind) return true;
    return false;
}

// Members and the manager are passed over, so one with the same name does not hide a start-up or
// extension.
std::shared_ptr<Feature> Catalog::find(std::string_view name) const {
    for (const auto& f : features)
        if ((f->kind == FeatureKind::StartUp || f->kind == FeatureKind::Extension) && f->name == name) return f;
    return nullptr;
}

std::shared_ptr<Feature> Catalog::resolve(std::string_view name) const {
    // Depth first over the prerequisites, each catalog once.
    std::vector<const Catalog*> todo{this};
    std::set<const Catalog*> seen;
    while (!todo.empty()) {
        const Catalog* c = todo.back();
        todo.pop_back();
        // A catalog reached by two paths can be on the stack twice; the second time it is dropped
        // here, which also ends prerequisite cycles.
        if (!seen.insert(c).second) continue;
        for (const auto& f : c->features)
            if (f->kind == FeatureKind::StartUp && f->name == name) return f;
        // Pushed in reverse so that the first one listed is popped first: with prerequisites P and
        // Q, P and everything below it are searched before Q.
        for (auto it = c->prerequisites.rbegin(); it != c->prerequisites.rend(); ++it) todo.push_back(it->get());
    }
    return nullptr;
}

// Ends quietly at an empty or unresolved super, an expired catalog or a feature already met, so
// callers get as much of the chain as could be followed. Each super is resolved from the catalog
// of the feature that names it.
std::vector<std::shared_ptr<Feature>> SuperChain(const Feature& feature) {
    std::vector<std::shared_ptr<Feature>> chain;
    const Feature* at = &feature;
    std::set<const Feature*> seen{at};
    // An extension's super is the fixed name "FeatExt", not a start-up to look up, so its chain is
    // empty.
    while (!at->super.empty() && at->kind == FeatureKind::StartUp) {
        auto catalog = at->catalog.lock();
        if (!catalog) break;
        auto super = catalog->resolve(at->super);
        if (!super || !seen.insert(super.get()).second) break;
        chain.push_back(super);
        at = super.get();
    }
    return chain;
}

// An own attribute hides an inherited one of the same name. The pointer leads into the owner's
// attribute vector, so adding or removing attributes there can invalidate it. The feature must not
// be null.
std::pair<std::shared_ptr<Feature>, Attribute*> FindAttribute(const std::shared_ptr<Feature>& feature,
                                                              std::string_view name) {
    if (Attribute* a = feature->own(name)) return {feature, a};
    for (const auto& s : SuperChain(*feature))
        if (Attribute* a = s->own(name)) return {s, a};
    return {nullptr, nullptr};
}

std::string SpecsPathOf(const std::string& catalogPath) {
    // The folder is split off first so that an ending inside a folder name is left alone:
    // "x.feat/a" becomes "x.feat/a.KVXSpecs", and "d/a.feat" becomes "d/a.KVXSpecs".
    size_t slash = catalogPath.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : catalogPath.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? catalogPath : catalogPath.substr(slash + 1);
    for (std::string_view ending : {std::string_view(".KVXfct"), std::string_view(".feat")}) {
        size_t at = base.find(ending);
        if (at != std::string::npos) return folder + base.replace(at, ending.size(), ".KVXSpecs");
    }
    return folder + base + ".KVXSpecs";
}

// Returns null at the first refused line and describes it in error; on success error is left as it
// was.
std::shared_ptr<Catalog> ReadCatalogText(std::string_view text, const std::string& fileName,
                                         const PrerequisiteLoader& loader, std::string& error) {
    auto catalog = std::make_shared<Catalog>();
    catalog->path = fileName;
    catalog->manager = std::make_shared<Feature>();
    catalog->manager->kind = FeatureKind::Manager;
    catalog->manager->name = "KVXCatalogManager";
    // The back link is weak; a shared one would form a cycle with the catalog's own pointers and
    // keep both alive.
    catalog->manager->catalog = catalog;
    auto lines = lines_of(text);
    // The line to blame in an error, counted from 1. The checks after the main loop set it back to
    // the line of the record concerned.
    size_t number = 0;
    // Holds this catalog's own start-ups and extensions read so far, so ATTR, VALUE and EXTDECL
    // records must follow the records they name.
    std::map<std::string, std::shared_ptr<Feature>> byName;
    std::set<std::string> memberNames;
    std::vector<std::pair<size_t, std::shared_ptr<Feature>>> withSuper, withBase;
    try {
        if (lines.empty() || lines[0] != "KVXFCT 1") {
            number = 1;
            throw LineError{"not a catalog file (the first line must be \"KVXFCT 1\")"};
        }
        for (number = 2; number <= lines.size(); ++number) {
            auto f = fields_of(lines[number - 1]);
            const std::string& r = f[0];
            // Counts the fields after the record name. It has to run before any f[n] is used,
            // since a short line has fewer elements.
            auto need = [&](size_t n) {
                if (f.size() != n + 1)
                    throw LineError{r + " takes " + std::to_string(n) + " fields, not " + std::to_string(f.size() - 1)};
            };
            auto owner = [&](const std::string& name) {
                auto it = byName.find(name);
                if (it == byName.end()) throw LineError{"no start-up or extension \"" + name + "\""};
                return it->second;
            };
            if (r == "CLIENTID") {
                need(1);
                catalog->clientId = f[1];
            } else if (r == "PREREQ") {
                need(1);
                if (f[1].empty() || f[1].find_first_of("/\\") != std::string::npos)
                    throw LineError{"prerequisite \"" + f[1] + "\" is not a bare file name"};
                for (const auto& p : catalog->prerequisiteNames)
                    if (p == f[1]) throw LineError{"prerequisite \"" + f[1] + "\" given twice"};
                catalog->prerequisiteNames.push_back(f[1]);
                // The name is kept even when nothing was opened, so it is written back later. A
                // super or base found only in that prerequisite is then refused below.
                if (loader)
                    if (auto p = loader(f[1])) catalog->prerequisites.push_back(std::move(p));
            } else if (r == "STARTUP" || r == "EXTENSION") {
                auto feature = std::make_shared<Feature>();
                feature->catalog = catalog;
                if (r == "STARTUP") {
                    need(5);
                    feature->kind = FeatureKind::StartUp;
                    feature->nls = f[2];
                    feature->super = f[3];
                    if (f[4] != "0" && f[4] != "1") throw LineError{"bad exposed flag \"" + f[4] + "\""};
                    if (f[5] != "0" && f[5] != "1") throw LineError{"bad derivable flag \"" + f[5] + "\""};
                    feature->exposed = f[4] == "1";
                    feature->derivable = f[5] == "1";
                    if (!feature->super.empty()) withSuper.emplace_back(number, feature);
                } else {
                    need(2);
                    feature->kind = FeatureKind::Extension;
                    feature->nls = f[1];
                    feature->super = "FeatExt";
                    feature->base = f[2];
                    if (!feature->base.empty()) withBase.emplace_back(number, feature);
                }
                feature->name = f[1];
                if (feature->name.empty()) throw LineError{"a " + r + " without a name"};
                // Start-ups and extensions share one set of names, so an extension cannot repeat a
                // start-up's name.
                if (!byName.emplace(feature->name, feature).second)
                    throw LineError{"\"" + feature->name + "\" given twice"};
                catalog->features.push_back(std::move(feature));
            } else if (r == "ATTR") {
                need(7);
                auto o = owner(f[1]);
                Attribute a;
                a.name = f[2];
                if (a.name.empty()) throw LineError{"an attribute without a name"};
                // Looks at own attributes only; one that a super also has is accepted.
                if (o->own(a.name)) throw LineError{"attribute \"" + a.name + "\" given twice"};
                a.kind = to_int(f[3], "kind");
                if (a.kind == ListKind) {
                    a.elementKind = to_int(f[4], "element kind");
                    if (!IsTableKind(a.elementKind)) throw LineError{"kind " + f[4] + " outside the table"};
                } else {
                    if (!IsTableKind(a.kind)) throw LineError{"kind " + f[3] + " outside the table"};
                    if (!f[4].empty()) throw LineError{"an element kind for a single value"};
                }
                a.secondType = f[5];
                a.quality = to_int(f[6], "quality");
                a.propagation = to_int(f[7], "propagation");
                o->attributes.push_back(std::move(a));
            } else if (r == "VALUE") {
                need(3);
                auto o = owner(f[1]);
                Attribute* a = o->own(f[2]);
                if (!a) throw LineError{"no attribute \"" + f[2] + "\" of \"" + f[1] + "\""};
                // The flag is tested, not the text, because an empty string is a value too.
                if (a->valuated) throw LineError{"value of \"" + f[2] + "\" given twice"};
                if (a->kind == ListKind) throw LineError{"a list holds no value"};
                set_value(*a, f[3]);
            } else if (r == "EXTDECL") {
                need(3);
                auto e = owner(f[1]);
                if (e->kind != FeatureKind::Extension) throw LineError{"\"" + f[1] + "\" is not an extension"};
                auto s = owner(f[2]);
                if (s->kind != FeatureKind::StartUp) throw LineError{"\"" + f[2] + "\" is not a start-up"};
                ExtensionDeclaration d{f[1], f[2], f[3]};
                for (const auto& x : catalog->declarations)
                    if (x == d) throw LineError{"declaration given twice"};
                catalog->declarations.push_back(std::move(d));
            } else if (r == "MEMBER") {
                // Members stay out of byName, so no ATTR record can name one as owner, and a
                // repeated member name is accepted.
                need(1);
                auto m = std::make_shared<Feature>();
                m->kind = FeatureKind::Member;
                m->name = f[1];
                m->nls = f[1];
                m->catalog = catalog;
                catalog->features.push_back(std::move(m));
            } else {
                throw LineError{"unknown record \"" + r + "\""};
            }
        }
        // Supers may come later in the file; each must be there, with no cycle.
        for (const auto& [line, feature] : withSuper) {
            number = line;
            if (!catalog->resolve(feature->super))
                throw LineError{"super start-up \"" + feature->super + "\" of \"" + feature->name + "\" is not there"};
            // The feature itself is in the set from the start, so a start-up that names itself as
            // super is caught on the first step.
            std::set<const Feature*> seen{feature.get()};
            for (auto at = feature; !at->super.empty();) {
                auto s = catalog->resolve(at->super);
                if (!s) break;
                if (!seen.insert(s.get()).second)
                    throw LineError{"the super names of \"" + feature->name + "\" form a cycle"};
                at = s;
            }
        }
        for (const auto& [line, feature] : withBase) {
            number = line;
            // resolve finds start-ups only, so an extension cannot serve as a base.
            if (!catalog->resolve(feature->base))
                throw LineError{"base start-up \"" + feature->base + "\" of \"" + feature->name + "\" is not there"};
        }
    } catch (const LineError& e) {
        error = fileName + ":" + std::to_string(number) + ": " + e.text;
        return nullptr;
    }
    return catalog;
}

// Attributes and values come right after their owner, and declarations last, when both names they
// use have been written; the reader needs this order.
std::string WriteCatalogText(const Catalog& catalog) {
    std::string out = "KVXFCT 1\n";
    auto line = [&](std::initializer_list<std::string_view> fields) {
        bool first = true;
        for (auto f : fields) {
            if (!first) out += '\t';
            // The first field is the record name, a fixed word that needs no escape.
            out += first ? std::string(f) : escape(f);
            first = false;
        }
        out += '\n';
    };
    if (!catalog.clientId.empty()) line({"CLIENTID", catalog.clientId});
    for (const auto& p : catalog.prerequisiteNames) line({"PREREQ", p});
    for (const auto& f : catalog.features) {
        switch (f->kind) {
        case FeatureKind::StartUp:
            line({"STARTUP", f->name, f->nls, f->super, f->exposed ? "1" : "0", f->derivable ? "1" : "0"});
            break;
        case FeatureKind::Extension: line({"EXTENSION", f->name, f->base}); break;
        // Skips the attribute loop, since the reader would find no owner for a member's
        // attributes.
        case FeatureKind::Member: line({"MEMBER", f->name}); continue;
        default: continue;
        }
        for (const auto& a : f->attributes) {
            std::string kind = std::to_string(a.kind);
            std::string element = a.kind == ListKind ? std::to_string(a.elementKind) : std::string();
            line({"ATTR", f->name, a.name, kind, element, a.secondType, std::to_string(a.quality),
                  std::to_string(a.propagation)});
            if (a.valuated) line({"VALUE", f->name, a.name, value_text(a)});
        }
    }
    for (const auto& d : catalog.declarations) line({"EXTDECL", d.extension, d.extended, d.container});
    return out;
}

// Checks the form alone; whether the names exist in a catalog is left to the caller.
std::optional<SpecsContent> ReadSpecsText(std::string_view text, const std::string& fileName, std::string& error) {
    SpecsContent content;
    auto lines = lines_of(text);
    size_t number = 1;
    try {
        if (lines.empty() || lines[0] != "KVXSPECS 1")
            throw LineError{"not a specs file (the first line must be \"KVXSPECS 1\")"};
        for (number = 2; number <= lines.size(); ++number) {
            auto f = fields_of(lines[number - 1]);
            if (f[0] == "DERIVABLE" && f.size() == 2)
                content.derivable.push_back(f[1]);
            else if (f[0] == "PUBLIC" && f.size() == 3)
                content.publicAttributes.emplace_back(f[1], f[2]);
            else
                throw LineError{"unknown record or wrong field count"};
        }
    } catch (const LineError& e) {
        error = fileName + ":" + std::to_string(number) + ": " + e.text;
        return std::nullopt;
    }
    return content;
}

// Derivable start-ups come from the feature flags, public attributes from the catalog's list of
// pairs.
std::string WriteSpecsText(const Catalog& catalog) {
    std::string out = "KVXSPECS 1\n";
    for (const auto& f : catalog.features)
        if (f->kind == FeatureKind::StartUp && f->derivable) out += "DERIVABLE\t" + escape(f->name) + "\n";
    for (const auto& [startUp, attribute] : catalog.publicAttributes) {
        auto f = catalog.find(startUp);
        // own leaves out inherited attributes, so a pair must name the feature that holds the
        // attribute itself.
        if (!f || !f->own(attribute)) continue;  // those of a removed start-up or attribute go with it
        out += "PUBLIC\t" + escape(startUp) + "\t" + escape(attribute) + "\n";
    }
    return out;
}

}  // namespace kvxspecs
