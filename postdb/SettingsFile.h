// The structured settings text file of DEF and job files: named blocks
// (BEGIN name ... END) of key lines (LET key = value) that may nest, "#"
// comments and quoted sections. The file is read into a tree of nodes,
// queried by dotted key (BLOCK.KEY), changed, and written back sorted.
#pragma once

#include "WideString.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>

struct SettingsNode;
using SettingsNodeList = std::list<std::unique_ptr<SettingsNode>>;

enum SettingsNodeKind : std::int32_t {
    kSettingsBlock = 1,
    kSettingsKeyNoValue = 2,
    kSettingsKeyValue = 3,
};

struct SettingsNode {
    std::int32_t kind = kSettingsBlock;
    CWideString name;        // as read: upper case unless quoted
    std::int32_t layer = 1;  // the source that created the node; the parser uses 1
    SettingsNodeList children;  // blocks only
    CWideString value;          // kind 3 only
};

// Settings-file message numbers.
inline constexpr std::int32_t kMsgSettingsNoName = 209001300;
inline constexpr std::int32_t kMsgSettingsTwice = 209001310;
inline constexpr std::int32_t kMsgSettingsEndName = 209001340;
inline constexpr std::int32_t kMsgSettingsEndOutside = 209001350;
inline constexpr std::int32_t kMsgSettingsBadLine = 209001400;
inline constexpr std::int32_t kMsgSettingsEmpty = 209001410;
inline constexpr std::int32_t kMsgSettingsUnclosedNested = 209001420;
inline constexpr std::int32_t kMsgSettingsNoEquals = 209001430;
inline constexpr std::int32_t kMsgSettingsUnresolved = 209001500;
inline constexpr std::int32_t kMsgSettingsOpenQuote = 209001530;

// Nesting deeper than this is refused (the BEGIN line is reported as a bad line).
inline constexpr int kSettingsMaxDepth = 256;

class CSettingsFile {
public:
    // Where the file was found: 0 not found, 1 as given, 2 home folder,
    // 3 installation folder, 4 nothing chosen yet.
    enum SearchMode : int { kNotFound = 0, kAsGiven = 1, kInHome = 2, kInInstallation = 3, kUnset = 4 };

    CSettingsFile();
    virtual ~CSettingsFile();
    CSettingsFile(const CSettingsFile&) = delete;
    CSettingsFile& operator=(const CSettingsFile&) = delete;

    void SetName(const CWideString& name);
    const CWideString& GetName() const noexcept { return m_name; }
    int GetSearchMode() const noexcept { return m_searchMode; }
    void SetMessageFlag(int on) noexcept { m_messages = on; }
    const SettingsNodeList& Root() const noexcept { return m_root; }

    int Load(const CWideString& name);
    int Parse();
    int GetValue(const CWideString& key, CWideString& out, int required, int expand);
    int FindValue(const CWideString& key, CWideString& out, std::int32_t& layer);
    CWideString ExpandVariables(const CWideString& text);
    int SetValue(const CWideString& key, const CWideString& value, std::int32_t layer);
    // Writes the tree: key nodes of `layer` only (all with -1). The file is
    // written beside its place and renamed over it, so a failed save leaves
    // the old file as it was. An empty name keeps the current one.
    int Save(const CWideString& name, int searchMode, std::int32_t layer, int keepName);
    int GetResolvedPath(CWideString& out);
    int GetFileSizeAndDate(std::int64_t& modified, std::int64_t& size);
    int PathInHome(CWideString& out);
    int PathInInstallation(CWideString& out);

    // True when the name is absolute ("X:..." or starting with "\" or "/").
    static bool IsAbsoluteName(const CWideString& name);

protected:
    virtual void BeforeSave();

private:
    struct ParseState;
    struct FileCloser {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    int Open(File& stream);
    int ParseLine(ParseState& state, SettingsNodeList& list, const CWideString& blockName, std::int32_t layer);
    void Report(std::int32_t number);

    CWideString m_name;
    SettingsNodeList m_root;
    int m_searchMode = kUnset;
    int m_messages = 1;
};

// Orders a list by name (ascending 16-bit character codes), in place.
void SortNodeList(SettingsNodeList& list);
int CompareNodeNames(const SettingsNode& a, const SettingsNode& b);
