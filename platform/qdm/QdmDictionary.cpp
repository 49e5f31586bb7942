/*
 * Finds dictionary elements by 16-byte identifier, using text packages read from the folders in
 * QDM_DICTIONARY_PATH. GetQDMIDicMgr splits that path and makes a manager, whose Init must succeed
 * before LoadPackage will work. LoadPackage reads and parses a whole file before merging its
 * entries into the table that GetElement searches. QDMIDicQueryElement then turns the general
 * object from GetElement into a typed element.
 */
#include "QDMIDicInterfaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "QdmFail.h"
#include "RegularFile.h"

KVXImplementClass(QDMIDicPackage, KVXBaseUnknown, "qdmidicinterfaces");
KVXImplementClass(QDMIDicElement, KVXBaseUnknown, "qdmidicinterfaces");
KVXImplementClass(QDMIDicMgr, KVXBaseUnknown, "qdmidicinterfaces");

namespace {

// 64 * 2^20 = 67108864 bytes. read_package_file tests it against the reported size and again while
// reading, since a file can grow in between.
constexpr std::size_t kMaxPackageFile = 64u << 20;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `text` is well-formed UTF-8 without control characters.
bool is_clean_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        char32_t value = 0;
        // The lead byte tells how many continuation bytes follow. A continuation byte in lead
        // position, such as 0x80, matches none of the patterns and is refused.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte must lie inside the text. A lone C3 at the end has i + 1
        // equal to the size and is refused before the loop could read past it.
        if (i + static_cast<std::size_t>(extra) >= text.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            value = (value << 6) | (d & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of continuation bytes and refuses overlong forms: C0 80
        // decodes to 0, below the 0x80 that two bytes must reach. Surrogates and values above
        // 0x10FFFF are refused too.
        if (value < kMin[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        if (value >= 0x80 && value < 0xA0) return false;  // C1 controls
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

bool read_package_file(const std::string& path, std::string& text, int& error) {
    const int fd = base::open_regular(path, O_RDONLY);
    if (fd < 0) {
        // errno is copied at once, as later calls may change it; LoadPackage uses it to tell an
        // absent file from other failures.
        error = errno;
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) <= kMaxPackageFile;
    error = ok ? 0 : EFBIG;
    text.clear();
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxPackageFile) {
            error = EFBIG;
            ok = false;
        } else {
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

namespace qdm {

// LoadPackage joins the name into folder/name.dic. A slash would lead out of the folder, and a
// zero byte would end the path early.
bool IsDictionaryPackageName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// All or nothing: a bad line empties lines and sets error, so a caller never gets part of a
// package. An empty text succeeds with no entries.
bool ParseDictionaryPackage(std::string_view text, std::vector<DicLine>& lines, std::string& error) {
    lines.clear();
    std::set<QDMIDicUuid> seen;
    std::size_t number = 0;
    while (!text.empty()) {
        // Empty lines are counted before they are skipped, so the number in a message matches the
        // line in the file.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const auto fail = [&](const char* reason) {
            error = "line " + std::to_string(number) + ": " + reason;
            lines.clear();
            return false;
        };
        static constexpr std::string_view kHead = "ELEMENT ";
        if (line.substr(0, kHead.size()) != kHead) return fail("not an ELEMENT line");
        line.remove_prefix(kHead.size());
        // 33 is 32 digits plus the blank. This test must come before the digit loop, which reads
        // up to index 31 unchecked.
        if (line.size() < 33 || line[32] != ' ') return fail("no identifier of 32 hexadecimal digits");
        DicLine entry{};
        for (std::size_t i = 0; i < 16; ++i) {
            const int hi = hex_digit(line[2 * i]);
            const int lo = hex_digit(line[2 * i + 1]);
            if (hi < 0 || lo < 0) return fail("no identifier of 32 hexadecimal digits");
            // Two digits make one byte: "3F" gives 3 * 16 + 15 = 63.
            entry.uuid[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        const std::string_view name = line.substr(33);
        if (name.empty()) return fail("no element name");
        if (!is_clean_utf8(name)) return fail("an element name that is not UTF-8 text");
        if (!seen.insert(entry.uuid).second) return fail("an identifier given twice");
        entry.name = std::string(name);
        lines.push_back(std::move(entry));
    }
    return true;
}

}  // namespace qdm

HRESULT QDMIDicPackage::GetName(KVXUnicodeString& name) const {
    if (qdm::qdm_fail("QDMIDicPackage.GetName")) return E_FAIL;
    name = name_;
    return S_OK;
}

HRESULT QDMIDicElement::GetName(KVXUnicodeString& name) const {
    if (qdm::qdm_fail("QDMIDicElement.GetName")) return E_FAIL;
    name = name_;
    return S_OK;
}

// Makes a new package object on each call, so compare packages by name and not by pointer.
HRESULT QDMIDicElement::GetPackage(QDMIDicPackage*& package) const {
    package = nullptr;
    if (qdm::qdm_fail("QDMIDicElement.GetPackage")) return E_FAIL;
    package = KVXCreate<QDMIDicPackage>(package_);
    return S_OK;
}

// One folder that can be opened is enough. ready_ is cleared first, so a failed repeat of Init
// also blocks further loading, though elements already loaded stay.
HRESULT QDMIDicMgr::Init(int option) {
    init_option_ = option;
    ready_ = false;
    if (qdm::qdm_fail("QDMIDicMgr.Init")) return E_FAIL;
    for (const std::string& folder : folders_) {
        if (DIR* dir = ::opendir(folder.c_str())) {
            ::closedir(dir);
            ready_ = true;
        }
    }
    return ready_ ? S_OK : E_FAIL;
}

HRESULT QDMIDicMgr::LoadPackage(const KVXUnicodeString& name, int option) {
    load_option_ = option;
    if (qdm::qdm_fail("QDMIDicMgr.LoadPackage")) return E_FAIL;
    if (!ready_ || !qdm::IsDictionaryPackageName(name)) return E_FAIL;
    // A package loaded before is not read again, so later changes to its file go unnoticed by this
    // manager.
    if (std::find(loaded_.begin(), loaded_.end(), name) != loaded_.end()) return S_OK;
    for (const std::string& folder : folders_) {
        std::string text;
        int error = 0;
        if (!read_package_file(folder + "/" + name + ".dic", text, error)) {
            // Only a missing file moves the search to the next folder. The first folder that has
            // the file decides: if it is unreadable or malformed, the call fails without trying
            // the rest.
            if (error == ENOENT || error == ENOTDIR) continue;  // not in this folder
            return E_FAIL;
        }
        std::vector<qdm::DicLine> lines;
        std::string reason;
        if (!qdm::ParseDictionaryPackage(text, lines, reason)) return E_FAIL;
        // try_emplace keeps an existing entry, so when two packages give the same identifier, the
        // one loaded first wins.
        for (qdm::DicLine& line : lines) elements_.try_emplace(line.uuid, Entry{std::move(line.name), name});
        loaded_.push_back(name);
        return S_OK;
    }
    return E_FAIL;
}

HRESULT QDMIDicMgr::GetElement(const KVXDbBinary& uuid, KVXBaseUnknown*& object) {
    object = nullptr;
    if (qdm::qdm_fail("QDMIDicMgr.GetElement")) return E_FAIL;
    // The copy below fills a 16-byte key, so any other length has to be refused first.
    if (uuid.GetLength() != 16) return E_FAIL;
    QDMIDicUuid key{};
    std::copy(uuid.Bytes().begin(), uuid.Bytes().end(), key.begin());
    const auto it = elements_.find(key);
    if (it == elements_.end()) return E_FAIL;
    object = KVXCreate<QDMIDicElement>(it->second.name, it->second.package);
    return S_OK;
}

HRESULT GetQDMIDicMgr(QDMIDicMgr*& manager) {
    manager = nullptr;
    if (qdm::qdm_fail("GetQDMIDicMgr")) return E_FAIL;
    const char* path = std::getenv("QDM_DICTIONARY_PATH");
    if (path == nullptr) return E_FAIL;
    std::vector<std::string> folders;
    std::string_view rest = path;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // Empty parts are dropped: "/a::/b" gives /a and /b. A path without any folder still makes
        // a manager, but its Init fails.
        if (!folder.empty()) folders.emplace_back(folder);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    manager = KVXCreate<QDMIDicMgr>(std::move(folders));
    return S_OK;
}

HRESULT QDMIDicQueryElement(KVXBaseUnknown* object, QDMIDicElement*& element) {
    element = nullptr;
    if (object == nullptr || !object->IsAKindOf("QDMIDicElement")) return E_FAIL;
    element = static_cast<QDMIDicElement*>(object);
    // The element is the same object under another type, with a reference of its own, so the
    // caller releases it separately from object.
    element->AddRef();
    return S_OK;
}
