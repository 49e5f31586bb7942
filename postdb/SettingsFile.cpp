/*
 * Reads and writes a text settings file made of nested begin/end blocks and let lines, held in
 * memory as a tree of nodes under m_root. Loading opens the file by name, trying several folders,
 * then feeds normalised lines to a recursive parser that fills the tree. Lookups and changes walk
 * that tree by dotted key, and a node's layer number decides which of several same-named keys
 * counts. Saving sorts the tree, turns it into text that the same parser accepts, and replaces the
 * file in one step. The name and the search mode remembered from loading also steer where a save
 * goes and which path is reported.
 */
#include "SettingsFile.h"
#include "RegularFile.h"

#include "BinaryRecords.h"
#include "HostPath.h"
#include "TextLine.h"
#include "InstallNames.h"
#include "Messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kLineBuffer = 256;  // lines of at most 255 characters

CWideString Wide(std::u16string_view s) { return CWideString(s.data(), static_cast<std::int32_t>(s.size())); }

bool IsTrimmed(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

// File syntax: outside quotes blanks, tabs and carriage returns go, a-z become
// upper case, '#' ends the line; inside quotes everything is kept and the
// quote character doubled stands for itself.
std::u16string Normalise(std::u16string_view line, bool& quoteOpen) {
    // Example: let Path = "My ""x""" # note becomes LETPATH=My "x". The blanks between words are
    // gone, so the parser recognises keywords as bare prefixes.
    std::u16string out;
    char16_t quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        if (quote) {
            if (c == quote) {
                // The pair is tested before the closing case; otherwise a doubled quote would end
                // the quoted part at its first character.
                if (i + 1 < line.size() && line[i + 1] == quote) {
                    out.push_back(c);
                    ++i;
                } else {
                    quote = 0;
                }
            } else {
                out.push_back(c);
            }
            continue;
        }
        if (IsTrimmed(c)) continue;
        if (c == u'#') break;
        // Either quote character can open a quoted part, and that same character has to close it,
        // so the other one is ordinary text inside.
        if (c == u'"' || c == u'\'') {
            quote = c;
            continue;
        }
        out.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c);
    }
    // The quote state is local to one call and does not carry over to the next line; the caller
    // decides what to do about a quote left open.
    quoteOpen = quote != 0;
    return out;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool IsKey(const SettingsNode& n) { return n.kind == kSettingsKeyNoValue || n.kind == kSettingsKeyValue; }

// Keys of the same name are passed over, so a block and a key may share a name in one list. The
// list keeps ownership of the node returned.
SettingsNode* FindBlock(SettingsNodeList& list, const CWideString& name) {
    for (auto& n : list)
        if (n->kind == kSettingsBlock && n->name.Compare(name) == 0) return n.get();
    return nullptr;
}

bool IsNameChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Splits a dotted key into its parts.
std::vector<std::u16string> SplitKey(std::u16string_view key) {
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find(u'.', start);
        if (dot == std::u16string_view::npos) {
            parts.emplace_back(key.substr(start));
            return parts;
        }
        parts.emplace_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

// A name that the reader would change (case, blanks, comment, quotes) is
// written in double quotes so that it reads back the same.
std::string QuoteIfNeeded(const std::string& name) {
    bool needs = false;
    for (char c : name)
        if ((c >= 'a' && c <= 'z') || c == ' ' || c == '\t' || c == '\r' || c == '#' || c == '"' || c == '\'' ||
            static_cast<unsigned char>(c) >= 0x80)
            needs = true;
    if (!needs) return name;
    std::string out = "\"";
    for (char c : name) {
        // Doubling matches what Normalise undoes when reading. A single quote needs no doubling
        // here because the surrounding quotes are double ones.
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Unlike names, values are quoted whatever they contain, so their case, blanks and '#' survive the
// reader.
std::string QuoteValue(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Writes one level of the tree and calls itself for nested blocks, two more spaces of indent per
// level. A layer of -1 writes the keys of all layers, while another number selects keys of that
// layer. Blocks are written whatever their layer, even when no key inside them qualifies.
void WriteList(SettingsNodeList& list, int level, std::int32_t layer, std::string& out) {
    // This reorders the live tree, not a copy, so a save changes the order in which later walks
    // meet the nodes.
    SortNodeList(list);
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    for (auto& n : list) {
        const std::string name = QuoteIfNeeded(WideToNarrow(n->name.View()));
        if (n->kind == kSettingsBlock) {
            out += indent + "begin " + name + "\n";
            WriteList(n->children, level + 1, layer, out);
            out += indent + "end\n";
        } else if (layer == -1 || n->layer == layer) {
            out += indent + "let " + name + " = ";
            // A key without a value ends after the equals sign; the reader finds nothing there and
            // makes it kSettingsKeyNoValue again.
            if (n->kind == kSettingsKeyValue) out += QuoteValue(WideToNarrow(n->value.View()));
            out += "\n";
        }
    }
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from the count done so far.
        // A call interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// Writes `data` to `path` through a temporary file beside it that is synced
// and renamed over the old file only when every write succeeded.
bool ReplaceFile(const std::string& path, const std::string& data) {
    std::string folder = ".";
    if (const std::size_t slash = path.rfind('/'); slash != std::string::npos)
        folder = slash == 0 ? "/" : path.substr(0, slash);
    // The temporary file sits in the target's own folder because rename cannot move a file across
    // file systems. mkstemp replaces the X characters in place, so temp afterwards holds the real
    // name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // Keep the old file's permissions, or the usual ones for a new file.
    struct stat st {};
    // mkstemp creates the file with access for its owner alone, so the mode has to be set
    // explicitly.
    mode_t mode;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can be read only by setting it, hence the second call that puts it back. With a
        // mask of 022 a new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // The data is synced before the rename, so that after a crash the final name does not refer to
    // contents that never reached the disk.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fdatasync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed; its own error counts as a failed write too.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. By now the new file is in place, so a
    // failure here does not change the result.
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

// State of one parse, shared by all nested ParseLine calls so that they advance through the same
// stream. depth counts the blocks open at the moment, and failed stays set once reading has
// stopped, which ends the read loops at each level in turn.
struct CSettingsFile::ParseState {
    std::FILE* stream = nullptr;
    std::int32_t line = 0;
    int depth = 0;
    bool failed = false;
    bool first = true;
    CWideString text;

    // Reads the next line (at most 255 characters; a longer one goes on as
    // the next line) without its line end, and without the UTF-8 byte-order
    // mark that may head the file. False at the end of the file.
    bool ReadLine() {
        char buf[kLineBuffer];
        if (failed || !std::fgets(buf, sizeof buf, stream)) {
            failed = true;
            return false;
        }
        std::string_view line(buf, std::strlen(buf));
        if (first) line = base::skip_utf8_bom(line);
        first = false;
        // The last line of a file may lack its line end, and a piece cut from a long line has
        // none, so it is removed only if present. A carriage return before it is dropped later by
        // Normalise, unless it is inside quotes.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        text.AssignNarrow(line.data(), static_cast<std::int32_t>(line.size()));
        return true;
    }
};

CSettingsFile::CSettingsFile() = default;
CSettingsFile::~CSettingsFile() = default;

// Empty hook that Save calls just before it turns the tree into text, so changes made to the tree
// at that point still reach the file.
void CSettingsFile::BeforeSave() {}

void CSettingsFile::SetName(const CWideString& name) { m_name = name; }

// Accepts names such as C:\a, \a and /a. Open and Save use such a name directly and skip the
// folder search, though a drive letter is turned down later.
bool CSettingsFile::IsAbsoluteName(const CWideString& name) {
    return name.GetAt(1) == u':' || name.GetAt(0) == u'\\' || name.GetAt(0) == u'/';
}

int CSettingsFile::Load(const CWideString& name) {
    SetName(name);
    return Parse();
}

// Callers push the message's arguments with PushMessageArg first. The text is formatted even when
// m_messages is off; that switch only suppresses showing it.
void CSettingsFile::Report(std::int32_t number) {
    CWideString text;
    std::int32_t length = 0;
    FormatMessageText(number, CWideString(), text, length, 1);
    if (!m_messages) return;
    ShowErrorText(m_name + ": " + text);
}

// Tries the name as given, then in the home folder, then in the installation folder; the first
// that opens wins and is recorded in m_searchMode, so that Save and GetResolvedPath can return to
// the same place.
int CSettingsFile::Open(File& stream) {
    stream.reset();
    auto tryOpen = [&](const CWideString& path) {
        const std::string narrow = WideToNarrow(path.View());
        if (base::has_drive_letter(narrow)) return false;  // drive letters name nothing here
        const std::string host = base::host_path(narrow);
        if (host.empty()) return false;
        // Only a regular file: a FIFO or a device is not waited on.
        const int fd = base::open_regular(host, O_RDONLY);
        if (fd < 0) return false;
        File f(::fdopen(fd, "r"));
        // Once fdopen succeeds the stream owns the descriptor; until then it has to be closed by
        // hand.
        if (!f) {
            ::close(fd);
            return false;
        }
        stream = std::move(f);
        return true;
    };
    // An absolute name has a single candidate. Success leaves m_searchMode as it was, since Save
    // and GetResolvedPath test for an absolute name before they consult it.
    if (IsAbsoluteName(m_name)) {
        if (tryOpen(m_name)) return 1;
        m_searchMode = kNotFound;
        return 0;
    }
    if (tryOpen(m_name)) {
        m_searchMode = kAsGiven;
        return 1;
    }
    CWideString path;
    if (PathInHome(path) && tryOpen(path)) {
        m_searchMode = kInHome;
        return 1;
    }
    if (PathInInstallation(path) && tryOpen(path)) {
        m_searchMode = kInInstallation;
        return 1;
    }
    m_searchMode = kNotFound;
    return 0;
}

// Returns 1 once the file has been opened, even if lines were reported as bad or nothing was found
// in it. m_root is not emptied first, so lines are merged into whatever the tree already holds,
// all with layer 1.
int CSettingsFile::Parse() {
    if (m_name.IsEmpty()) return 0;
    File stream;
    if (!Open(stream)) return 0;
    ParseState state;
    state.stream = stream.get();
    while (state.ReadLine()) ParseLine(state, m_root, CWideString(), 1);
    if (m_root.empty()) Report(kMsgSettingsEmpty);
    return 1;
}

// Handles one line and, for a BEGIN, the whole block after it by calling itself until the block's
// END. The result 1 means that an END was read and tells the enclosing call to stop; everything
// else, errors included, gives 0 so that reading goes on.
int CSettingsFile::ParseLine(ParseState& state, SettingsNodeList& list, const CWideString& blockName,
                             std::int32_t layer) {
    ++state.line;
    bool quoteOpen = false;
    const std::u16string text = Normalise(state.text.View(), quoteOpen);
    const std::int32_t lineNo = state.line;
    // An open quote is reported but does not discard the line: the text gathered so far is still
    // parsed.
    if (quoteOpen) {
        PushMessageArg("d", lineNo);
        Report(kMsgSettingsOpenQuote);
    }
    if (text.empty()) return 0;
    const std::u16string_view t = text;

    if (StartsWith(t, u"BEGIN")) {
        // With blanks removed, "begin Window" arrives as BEGINWINDOW, so the name is whatever
        // follows the five letters.
        const CWideString name = Wide(t.substr(5));
        if (name.IsEmpty()) {
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsNoName);
            return 0;
        }
        // Bounds the recursion, because every open block costs one more nested call.
        if (state.depth >= kSettingsMaxDepth) {
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsBadLine);
            return 0;
        }
        ++state.depth;
        SettingsNode* block = FindBlock(list, name);
        // A repeated block is reported, yet its lines still go into the first one. A block of the
        // same name from another layer is reused without a message, so one block can hold keys of
        // several layers.
        if (block && block->layer == layer) {
            PushMessageArg("s", 0, 0, name);
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsTwice);
        } else if (!block) {
            auto node = std::make_unique<SettingsNode>();
            node->kind = kSettingsBlock;
            node->name = name;
            node->layer = layer;
            // The raw pointer is taken before the move and stays valid, because the node itself
            // remains where it is on the heap.
            block = node.get();
            list.push_back(std::move(node));
        }
        bool closed = false;
        while (state.ReadLine()) {
            if (ParseLine(state, block->children, name, layer) == 1) {
                closed = true;
                break;
            }
        }
        // Reached with closed unset when the file ended first. With three blocks open this reports
        // at depths 3 and 2; the outermost block ends with the file without a message.
        if (!closed && state.depth > 1) Report(kMsgSettingsUnclosedNested);
        --state.depth;
        return 0;
    }

    if (StartsWith(t, u"LET")) {
        // The first equals sign divides key and value, so the value may contain more of them:
        // LETA=B=C gives key A and value B=C.
        const std::size_t eq = t.find(u'=');
        if (eq == std::u16string_view::npos) {
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsNoEquals);
            return 0;
        }
        const CWideString key = Wide(t.substr(3, eq - 3));
        const CWideString value = Wide(t.substr(eq + 1));
        if (key.IsEmpty()) {
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsNoName);
            return 0;
        }
        auto node = std::make_unique<SettingsNode>();
        node->kind = value.IsEmpty() ? kSettingsKeyNoValue : kSettingsKeyValue;
        node->name = key;
        node->layer = layer;
        node->value = value;
        auto it = list.begin();
        for (; it != list.end(); ++it)
            if (IsKey(**it) && (*it)->name.Compare(key) == 0) break;
        if (it == list.end()) {
            // Position does not matter for a new key: FindValue goes by name and layer, and
            // WriteList sorts before writing.
            list.push_front(std::move(node));
        } else if ((*it)->layer == layer) {
            // Within one layer the later line wins and the old node is destroyed by the assignment
            // below.
            PushMessageArg("s", 0, 0, key);
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsTwice);
            *it = std::move(node);
        } else {
            // The same key from another layer is kept beside the existing one; FindValue later
            // chooses between them.
            list.insert(std::next(it), std::move(node));
        }
        return 0;
    }

    if (StartsWith(t, u"END")) {
        // Outside all blocks there is nothing to close. Parse ignores the returned 1 and goes on
        // with the next line.
        if (state.depth == 0) {
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsEndOutside);
            return 1;
        }
        const CWideString name = Wide(t.substr(3));
        // The name after END is optional. A wrong one is reported but still closes the current
        // block.
        if (!name.IsEmpty() && name.Compare(blockName) != 0) {
            PushMessageArg("s", 0, 0, name);
            PushMessageArg("d", lineNo);
            Report(kMsgSettingsEndName);
        }
        return 1;
    }

    PushMessageArg("d", lineNo);
    Report(kMsgSettingsBadLine);
    return 0;
}

// Returns 0 with out empty when the key is missing, or when required is set and the key has no
// value. Without required, an empty value counts as found.
int CSettingsFile::GetValue(const CWideString& key, CWideString& out, int required, int expand) {
    CWideString upper = key;
    // Normalise stores unquoted names in upper case and names are compared exactly, so the key
    // must be raised as well.
    upper.MakeUpper();
    out.Empty();
    std::int32_t layer = -1;
    CWideString value;
    if (!FindValue(upper, value, layer)) return 0;
    if (required && value.IsEmpty()) return 0;
    out = expand ? ExpandVariables(value) : value;
    return 1;
}

// For "A.B.C" it goes into block A, then block B, and looks for key C there. A key without a dot
// is refused, so entries outside all blocks cannot be reached this way.
int CSettingsFile::FindValue(const CWideString& key, CWideString& out, std::int32_t& layer) {
    layer = -1;
    if (key.Find('.') < 0) return 0;
    const std::vector<std::u16string> parts = SplitKey(key.View());
    SettingsNodeList* list = &m_root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        SettingsNode* block = FindBlock(*list, Wide(parts[i]));
        if (!block) return 0;
        list = &block->children;
    }
    const CWideString name = Wide(parts.back());
    const SettingsNode* best = nullptr;
    // The highest layer wins: with the key in layers 1 and 3, the value of layer 3 is returned. On
    // equal layers the first one met stays.
    for (const auto& n : *list)
        if (IsKey(*n) && n->name.Compare(name) == 0 && (!best || n->layer > best->layer)) best = n.get();
    if (!best) return 0;
    if (best->kind == kSettingsKeyValue)
        out = best->value;
    else
        out.Empty();
    layer = best->layer;
    return 1;
}

// Replaces $NAME and ${NAME} with environment variables and $$ with one dollar sign. With HOME set
// to /home/u, "$HOME/a$$b" becomes "/home/u/a$b". It is a single pass: a dollar sign inside an
// inserted value is not expanded again.
CWideString CSettingsFile::ExpandVariables(const CWideString& text) {
    const std::u16string_view t = text.View();
    std::u16string out;
    // A reference that cannot be resolved is reported and copied unchanged, so the result still
    // shows which one it was.
    auto unresolved = [&](std::u16string_view reference) {
        PushMessageArg("s", 0, 0, Wide(reference));
        Report(kMsgSettingsUnresolved);
        out.append(reference);
    };
    auto lookup = [](std::u16string_view name, std::u16string& value) {
        if (name.empty()) return false;
        const char* v = std::getenv(WideToNarrow(name).c_str());
        // An unset variable counts as unresolved, whereas one set to an empty string resolves to
        // nothing.
        if (!v) return false;
        value = NarrowToWide(v);
        return true;
    };
    std::size_t i = 0;
    while (i < t.size()) {
        const char16_t c = t[i];
        // A dollar sign at the very end has nothing to refer to and is kept as text.
        if (c != u'$' || i + 1 >= t.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const char16_t next = t[i + 1];
        if (next == u'$') {
            out.push_back(u'$');
            i += 2;
        } else if (next == u'{') {
            const std::size_t close = t.find(u'}', i + 2);
            // Without a closing brace only the dollar sign is copied; the rest is then scanned as
            // ordinary text.
            if (close == std::u16string_view::npos) {
                out.push_back(c);
                ++i;
                continue;
            }
            const std::u16string_view name = t.substr(i + 2, close - i - 2);
            std::u16string value;
            if (lookup(name, value))
                out += value;
            else
                unresolved(t.substr(i, close + 1 - i));
            i = close + 1;
        } else if (IsNameChar(next)) {
            // The name runs as far as name characters go, so "$AB_1-x" looks up AB_1. Braces are
            // needed when such a character follows the name directly.
            std::size_t end = i + 1;
            while (end < t.size() && IsNameChar(t[end])) ++end;
            const std::u16string_view name = t.substr(i + 1, end - i - 1);
            std::u16string value;
            if (lookup(name, value))
                out += value;
            else
                unresolved(t.substr(i, end - i));
            i = end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return Wide(out);
}

// Sets a key in one layer and leaves the same key in other layers alone, so a higher layer can
// still hide the new value from FindValue. Returns 0 for a key that has an inner space or no dot;
// blocks missing on the way are created with the given layer.
int CSettingsFile::SetValue(const CWideString& key, const CWideString& value, std::int32_t layer) {
    CWideString k = key;
    k.TrimLeft();
    k.TrimRight();
    k.MakeUpper();
    if (k.Find(' ') >= 0 || k.Find('.') < 0) return 0;
    const std::vector<std::u16string> parts = SplitKey(k.View());
    SettingsNodeList* list = &m_root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const CWideString name = Wide(parts[i]);
        SettingsNode* block = FindBlock(*list, name);
        if (!block) {
            auto node = std::make_unique<SettingsNode>();
            node->kind = kSettingsBlock;
            node->name = name;
            node->layer = layer;
            block = node.get();
            list->push_back(std::move(node));
        }
        list = &block->children;
    }
    const CWideString name = Wide(parts.back());
    for (auto& n : *list) {
        if (!IsKey(*n) || n->layer != layer || n->name.Compare(name) != 0) continue;
        // An empty value keeps the key but turns it into one without a value, just as the parser
        // does for a line with nothing after the equals sign.
        if (value.IsEmpty()) {
            n->kind = kSettingsKeyNoValue;
            n->value.Empty();
        } else {
            n->kind = kSettingsKeyValue;
            n->value = value;
        }
        return 1;
    }
    auto node = std::make_unique<SettingsNode>();
    node->kind = value.IsEmpty() ? kSettingsKeyNoValue : kSettingsKeyValue;
    node->name = name;
    node->layer = layer;
    node->value = value;
    list->push_back(std::move(node));
    return 1;
}

// Returns 1 only if the file was replaced. A non-empty name takes the place of m_name during the
// call, because the folder helpers build their paths from m_name; the old name comes back at the
// end unless keepName is set.
int CSettingsFile::Save(const CWideString& name, int searchMode, std::int32_t layer, int keepName) {
    const CWideString remembered = m_name;
    if (!name.IsEmpty()) m_name = name;
    int result = 0;
    CWideString path;
    int mode = kNotFound;
    bool havePath = false;
    if (IsAbsoluteName(m_name)) {
        path = m_name;
        havePath = !m_name.IsEmpty();
    } else {
        mode = searchMode;
        // Where the file was found, else the name as given.
        if (mode == kUnset) mode = (m_searchMode == kNotFound || m_searchMode == kUnset) ? kAsGiven : m_searchMode;
        switch (mode) {
        case kAsGiven:
            path = m_name;
            havePath = !m_name.IsEmpty();
            break;
        case kInHome: havePath = PathInHome(path) != 0; break;
        case kInInstallation: havePath = PathInInstallation(path) != 0; break;
        default: break;
        }
    }
    if (havePath) {
        const std::string narrow = WideToNarrow(path.View());
        // A path with a drive letter is given an empty host path, which makes the save fail
        // further down.
        const std::string host = base::has_drive_letter(narrow) ? std::string() : base::host_path(narrow);
        BeforeSave();
        std::string data;
        WriteList(m_root, 0, layer, data);
        if (!host.empty() && ReplaceFile(host, data)) {
            // Recorded only after success, so a failed save leaves the remembered place unchanged.
            m_searchMode = mode;
            result = 1;
        }
    }
    if (!keepName) m_name = remembered;
    return result;
}

// Returns 1 whenever a name is set, even if no place is known for it. In that case out is left
// untouched, which is why GetFileSizeAndDate starts with an empty path and checks it again.
int CSettingsFile::GetResolvedPath(CWideString& out) {
    if (m_name.IsEmpty()) return 0;
    if (IsAbsoluteName(m_name) || m_searchMode == kAsGiven)
        out = m_name;
    else if (m_searchMode == kInHome)
        PathInHome(out);
    else if (m_searchMode == kInInstallation)
        PathInInstallation(out);
    return 1;
}

int CSettingsFile::GetFileSizeAndDate(std::int64_t& modified, std::int64_t& size) {
    modified = 0;
    size = 0;
    if (m_name.IsEmpty()) return 0;
    CWideString path;
    GetResolvedPath(path);
    if (path.IsEmpty()) return 0;
    return FileSizeAndDate(WideToNarrow(path.View()).c_str(), modified, size);
}

// Fails when no home folder is known, and Open then moves on to the installation folder. The name
// is appended without a separator, so the folder text has to end with one.
int CSettingsFile::PathInHome(CWideString& out) {
    GetInstallName(out, kNameHomeFolder, kLetterAny);
    if (out.IsEmpty()) return 0;
    out += m_name;
    return 1;
}

int CSettingsFile::PathInInstallation(CWideString& out) {
    GetInstallName(out, kNameInstallFolder, kLetterAny);
    out += m_name;
    return 1;
}

// Compares by character code, not by language or numeric value: A10 comes before A2, and upper
// case before lower case.
int CompareNodeNames(const SettingsNode& a, const SettingsNode& b) {
    const std::u16string_view x = a.name.View(), y = b.name.View();
    return x < y ? -1 : (y < x ? 1 : 0);
}

// The list sort is stable, so same-named keys from different layers keep their relative order. It
// relinks the nodes without moving them, so pointers to them stay valid.
void SortNodeList(SettingsNodeList& list) {
    if (list.size() < 2) return;
    list.sort([](const std::unique_ptr<SettingsNode>& a, const std::unique_ptr<SettingsNode>& b) {
        return CompareNodeNames(*a, *b) < 0;
    });
}
