// The file-backed registry's reader and rewriter of a hive file (.reg text).
// The input is the HKCU hive as found on disk. Every value the text appears
// to hold is read as a text, a number and an expandable text; then one value
// is set (or one key deleted), and every other value must read as before,
// the value set as it was written. A second rewrite of the result must give
// the same file.
#include "FuzzSupport.h"
#include "Registry.h"
#include "Utf.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using win::Hive;

struct Name {
    std::u16string key;
    std::u16string name;
};

struct Reading {
    std::optional<std::u16string> text;
    std::optional<std::uint32_t> number;
    std::optional<std::u16string> expand;
    bool operator==(const Reading&) const = default;
};

Reading Read(const Name& n) {
    return {win::RegGetString(Hive::CurrentUser, n.key, n.name), win::RegGetDword(Hive::CurrentUser, n.key, n.name),
            win::RegGetExpandString(Hive::CurrentUser, n.key, n.name)};
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The value names the text seems to hold: a rough reading of the .reg
// lines, only to choose what to compare (both readings go through the
// registry itself).
std::vector<Name> Names(std::string_view text) {
    std::vector<Name> names;
    std::u16string key;
    bool inKey = false;
    std::size_t start = 0;
    while (start < text.size() && names.size() < 64) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string_view path = line.substr(1, line.size() - 2);
            constexpr std::string_view kRoot = "HKEY_CURRENT_USER";
            inKey = StartsWithNoCase(path, kRoot) && (path.size() == kRoot.size() || path[kRoot.size()] == '\\');
            if (inKey) key = base::utf8_to_utf16(path.substr(std::min(path.size(), kRoot.size() + 1)));
            continue;
        }
        if (!inKey || line.empty()) continue;
        if (line.front() == '@') {
            names.push_back({key, u""});
            continue;
        }
        if (line.front() != '"') continue;
        std::string name;
        for (std::size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char e = line[++i];
                name += e == 'n' ? '\n' : (e == 'r' ? '\r' : e);
            } else {
                name += line[i];
            }
        }
        names.push_back({key, base::utf8_to_utf16(name)});
    }
    return names;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::u16string Trimmed(std::u16string key) {
    while (!key.empty() && key.front() == u'\\') key.erase(key.begin());
    while (!key.empty() && key.back() == u'\\') key.pop_back();
    return key;
}

// Whether `key` is `top` or lies below it (as the registry addresses them).
bool AtOrBelow(const std::u16string& key, const std::u16string& top) {
    const std::u16string k = Trimmed(key), t = Trimmed(top);
    if (k.size() < t.size() || !SameName(std::u16string_view(k).substr(0, t.size()), t)) return false;
    return k.size() == t.size() || k[t.size()] == u'\\';
}

// Two names that the registry takes for one value.
bool SameValue(const Name& a, const Name& b) {
    return SameName(Trimmed(a.key), Trimmed(b.key)) && SameName(a.name, b.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Set on every call: the body also runs inside the registry's tests.
    ::setenv("REGISTRY_DIR", fuzz_support::Dir().str().c_str(), 1);
    ::unsetenv("REGISTRY_TEST_FAIL_WRITE");
    const std::string_view text = fuzz_support::Bytes(data, size);
    const std::string file = win::HiveFile(Hive::CurrentUser);
    fuzz_support::Dir().write("HKCU.reg", text);

    const std::vector<Name> names = Names(text);
    std::vector<Reading> before;
    for (const Name& n : names) before.push_back(Read(n));

    // What to change: chosen by the input's length and last byte.
    const unsigned pick = size ? data[size - 1] : 0u;
    Name target{u"Software\\Fuzz", u"Value"};
    if (!names.empty() && pick % 3 != 0) target = names[(size + pick) % names.size()];
    const std::u16string value = base::utf8_to_utf16(text.substr(0, std::min<std::size_t>(size, 40)));
    const int action = static_cast<int>(pick % 4);
    bool deleted = false;
    switch (action) {
        case 0:
        case 1:
            if (!win::RegSetString(Hive::CurrentUser, target.key, target.name, value)) std::abort();
            if (win::RegGetString(Hive::CurrentUser, target.key, target.name) != value) std::abort();
            break;
        case 2:
            if (!win::RegSetDword(Hive::CurrentUser, target.key, target.name, static_cast<std::uint32_t>(size)))
                std::abort();
            if (win::RegGetDword(Hive::CurrentUser, target.key, target.name) != static_cast<std::uint32_t>(size))
                std::abort();
            break;
        default:
            if (Trimmed(target.key).empty()) {
                if (!win::RegSetExpandString(Hive::CurrentUser, target.key, target.name, value)) std::abort();
                const auto back = win::RegGetExpandString(Hive::CurrentUser, target.key, target.name);
                // Nothing after a NUL is part of an expandable text.
                if (!back || *back != value.substr(0, value.find(u'\0'))) std::abort();
            } else {
                deleted = win::RegDeleteKey(Hive::CurrentUser, target.key);
                if (deleted && win::RegKeyExists(Hive::CurrentUser, target.key)) std::abort();
            }
            break;
    }

    // No other value lost or changed.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (SameValue(names[i], target)) continue;
        if (deleted && AtOrBelow(names[i].key, target.key)) {
            if (Read(names[i]) != Reading{}) std::abort();
            continue;
        }
        if (Read(names[i]) != before[i]) std::abort();
    }

    // The rewritten file is stable: one more rewrite of the same value
    // changes no byte.
    const std::string once_written = testing_support::read_file(file);
    if (action == 2) {
        win::RegSetDword(Hive::CurrentUser, target.key, target.name, static_cast<std::uint32_t>(size));
    } else if (action < 2) {
        win::RegSetString(Hive::CurrentUser, target.key, target.name, value);
    } else {
        return 0;
    }
    if (testing_support::read_file(file) != once_written) std::abort();
    return 0;
}
