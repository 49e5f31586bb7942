// The post database: one binary file of 512-byte blocks holding post and
// machine-model entries in several versions.
//
// Block 1 carries the 152-byte header; a sorted directory of 4-slot pairs of
// blocks is chained from block 2; every entry's body lives in its own chain
// of blocks (508 data bytes and a 4-byte link each). Every 32-bit word of a
// file is in the file's byte order, found from the header's release word; a
// file keeps its order for its whole life. Texts are 8-bit bytes, blank
// padded, without terminator.
//
// CPostDatabase owns one open file at a time and gives the operations the
// launch panel calls: list, find, create, load, save, copy and import.
#pragma once

#include "EntryData.h"
#include "WideString.h"

#include "ByteOrder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// --- layout -----------------------------------------------------------------

inline constexpr std::int32_t kDbBlockSize = 512;
inline constexpr std::int32_t kDbChainData = 508;   // data bytes of a chain block
inline constexpr std::int32_t kDbHeaderSize = 152;
inline constexpr std::int32_t kDbMaxBlock = 0xFFFFFF;  // block numbers are 24 bits
inline constexpr std::int32_t kDbRelease = 160;
inline constexpr std::int32_t kDbSlots = 4;

// The 152-byte header, held in memory with its words in the machine's order.
struct DatabaseHeader {
    std::int32_t blockCount = 0;
    std::int32_t freeList = -1;
    std::array<std::int32_t, 26> letterIndex{};
    std::int32_t release = 0;
    std::array<char, 4> magic{};
    std::int32_t databaseClass = 0;
    std::int32_t ownerNumber = 0;
    std::array<char, 8> lockText{};
    std::array<char, 4> revisionText{};
    std::int32_t reserved = 0;
    std::array<char, 4> subRevisionText{};
    std::int32_t compression = 0;

    static constexpr std::size_t kReleaseOffset = 112;
    static constexpr std::size_t kMagicOffset = 116;

    void Decode(const std::uint8_t* bytes, base::ByteOrder order);
    void Encode(std::uint8_t* bytes, base::ByteOrder order) const;
};

// One directory pair: two blocks holding 4 slots as parallel arrays. The
// blocks are kept as stored (words in the file's byte order) and read through
// accessors, so a pair always writes back exactly what it holds.
class DirectoryPair {
public:
    enum Field : int {
        Name, Version, Release, Date, Time, Machine, Description1, FirstBlock, LastBlock,
        MachineNumber, SecondWord, ThirdWord, Kind, SubRevision, Reserved,
        Description2, Signature, Tag, FieldCount
    };
    static constexpr int kWidth[FieldCount] = {8, 2, 3, 11, 12, 25, 24, 4, 4, 4, 4, 4, 4, 4, 12, 24, 16, 8};

    explicit DirectoryPair(base::ByteOrder order = base::ByteOrder::Little) : m_order(order) { Clear(); }

    // Zeroes both blocks.
    void Clear();
    base::ByteOrder Order() const noexcept { return m_order; }
    void SetOrder(base::ByteOrder order) noexcept { m_order = order; }

    std::int32_t SlotCount() const { return Word0(0); }
    void SetSlotCount(std::int32_t n) { SetWord0(0, n); }
    std::int32_t SecondBlock() const { return Word0(4); }
    void SetSecondBlock(std::int32_t b) { SetWord0(4, b); }
    std::int32_t FirstBlockLink() const { return Word0(508); }
    void SetFirstBlockLink(std::int32_t b) { SetWord0(508, b); }
    std::int32_t SecondBlockLink() const { return Word1(508); }
    void SetSecondBlockLink(std::int32_t b) { SetWord1(508, b); }
    // The next pair: the second block's link, or the first block's without one.
    std::int32_t NextPairLink() const { return SecondBlock() != 0 ? SecondBlockLink() : FirstBlockLink(); }

    std::uint8_t* Field(int slot, enum Field f);
    const std::uint8_t* Field(int slot, enum Field f) const;
    std::int32_t Word(int slot, enum Field f) const;
    void SetWord(int slot, enum Field f, std::int32_t value);
    // The text field's bytes, as stored.
    std::string Text(int slot, enum Field f) const;
    // Copies a text into a field: up to its width, the rest zero filled.
    void SetText(int slot, enum Field f, const char* text, std::size_t length);

    char Initial(int slot) const { return static_cast<char>(*Field(slot, Name)); }
    bool IsFree(int slot) const { return Initial(slot) == '-'; }
    bool IsEnd(int slot) const { return Initial(slot) == '\\'; }
    // Marks the slot free and clears its other fields.
    void FreeSlot(int slot);
    void CopySlot(int from, int to);
    // The description: the first 24 characters, then (with a second block)
    // the last 24.
    std::string Description(int slot) const;

    std::uint8_t* Block(int i) { return m_blocks[static_cast<std::size_t>(i)].data(); }
    const std::uint8_t* Block(int i) const { return m_blocks[static_cast<std::size_t>(i)].data(); }

private:
    std::int32_t Word0(std::size_t off) const { return base::load_i32(m_blocks[0].data(), off, m_order); }
    std::int32_t Word1(std::size_t off) const { return base::load_i32(m_blocks[1].data(), off, m_order); }
    void SetWord0(std::size_t off, std::int32_t v) { base::store_i32(m_blocks[0].data(), off, v, m_order); }
    void SetWord1(std::size_t off, std::int32_t v) { base::store_i32(m_blocks[1].data(), off, v, m_order); }

    std::array<std::array<std::uint8_t, kDbBlockSize>, 2> m_blocks{};
    base::ByteOrder m_order;
};

// The values of one directory slot, as SaveEntry hands them to
// InsertDirectoryEntry. Texts are copied with their fixed widths (a text that
// ends early is zero filled).
struct DirectoryEntry {
    std::array<std::uint8_t, 17> signature{};  // up to the first zero byte
    std::string name;        // 8
    std::string release;     // 3
    std::string version;     // 2
    std::string date;        // 11
    std::string time;        // 12
    std::int32_t firstBlock = 0;
    std::int32_t lastBlock = 0;
    std::string machine;     // 25
    std::string description; // 48
    std::int32_t machineNumber = 0;
    std::int32_t secondWord = 0;
    std::int32_t thirdWord = 0;
    std::int32_t kind = 0;
    std::string subRevision; // 4
    std::string tag;         // 8
};

// --- the in-memory directory -----------------------------------------------

struct VersionListItem {
    std::int32_t kind = 0;
    CWideString fullName;
    CWideString comments;
    std::int32_t version = 0;
    // Zero-terminated copies of the fixed texts.
    std::string release, date, time, machine, description, subRevision;
    std::string signature;  // up to 16 bytes, empty without a second block
    CWideString tag;        // trailing blanks removed
    std::int32_t machineNumber = 0;
    std::int32_t secondWord = 0;
    std::int32_t thirdWord = 0;
};

struct PostListItem {
    std::int32_t kind = 0;
    CWideString listName;        // NAME, or NAME.REL for a release other than 160
    std::array<char, 9> name{};  // the 8-byte directory name and a zero
    std::vector<VersionListItem> versions;  // by release, then version
};

struct PostInfo {
    std::int32_t kind = 0;
    CWideString listName;
    std::int32_t versions = 0;
};

struct VersionInfo {
    CWideString fullName, date, time, machine, description, comments, subRevision, tag;
    std::int32_t kind = 0;
    std::int32_t version = 0;
    std::int32_t machineNumber = 0;
    std::int32_t secondWord = 0;
    std::int32_t thirdWord = 0;
};

// Counts of CountEntriesByKind; flags bit 0 asks for counting.
struct EntryCounts {
    std::int32_t flags = 1;
    std::int32_t generated = 0;     // machine number 0, second word 0
    std::int32_t notGenerated = 0;  // machine number not 0, second word 0
    std::int32_t models = 0;        // kind 1
    std::int32_t dedicated = 0;     // second word not 0
};

class CPostDatabase;

struct CopyRequest {
    CWideString entryName;               // empty: every entry
    std::int32_t copyMode = 0;           // 1 or 11: never create; above 10: restamp to 160
    std::int32_t ownerNumber = 0;        // for a created target
    CWideString targetFile;
    CWideString password;                // for an existing target
    CData* entry = nullptr;              // stored instead of a loaded one
    CPostDatabase* target = nullptr;     // held open by the caller
    std::int32_t compression = 1;        // for a created target
};

// Buffer mode of the chained read and write: inside a compressed section the
// chain is read from (or written to) this buffer instead of the blocks.
struct ChainBuffer {
    bool active = false;
    std::vector<std::uint8_t> data;    // inflated bytes (reading) or collected bytes (writing)
    std::int32_t savedBlock = 0;       // chain place when buffer mode began
    std::int32_t savedPosition = 0;
};

// The installation's owner number: the environment variable "tolv_owner"
// when it holds a number, else 1.
std::int32_t InstallationOwnerNumber();

// 1 when the file can be opened and starts with 'K' and the byte 15.
int IsDedicatedPostFile(const CWideString& fileName);

class CPostDatabase {
public:
    CPostDatabase(std::int32_t platformNumber, const CWideString& lockMode);
    ~CPostDatabase();
    CPostDatabase(const CPostDatabase&) = delete;
    CPostDatabase& operator=(const CPostDatabase&) = delete;

    // --- the file --------------------------------------------------------------
    void SetDatabaseFileName(const CWideString& fileName);
    const CWideString& GetDatabaseFileName() const noexcept { return m_fileName; }
    // 0 opened; 1 kept open for reading but writing asked; 2 no file name;
    // 3 lock file exists or cannot be made; 4 file cannot be opened (or another
    // writer holds it); 5 header unreadable or wrong magic; 6 already open.
    int OpenDatabase(int write);
    void CloseDatabase();
    int OpenKept(int write);
    int CloseKept();
    std::int64_t GetModificationTime();

    int ReadHeader();
    int WriteHeader();
    int ReadBlock(std::int32_t block, std::uint8_t* buffer);
    int WriteBlock(std::int32_t block, const std::uint8_t* buffer);
    // Chained transfer from (block, position); both advance. A null
    // destination skips the bytes but still follows the links. 1, or 0 on a
    // short read (a link outside the file before the bytes end included).
    int ReadChained(void* destination, std::int32_t& block, std::int32_t& position, std::int64_t length);
    int WriteChained(std::int32_t& block, std::int32_t& position, const void* source, std::int64_t length);
    std::int32_t AllocateBlock();
    int ReadDirectoryPair(DirectoryPair& pair, std::int32_t block);
    int WriteDirectoryPair(const DirectoryPair& pair, std::int32_t block);
    // 1 when the entry exists (its place in pairBlock and slot); else 0 and
    // the place where it belongs (slot -1 when the directory has no end).
    int FindDirectorySlot(const char* name, const char* release, const char* version, std::int32_t& pairBlock,
                          std::int32_t& slot, DirectoryPair* pair = nullptr);
    int InsertDirectoryEntry(const DirectoryEntry& entry, std::int32_t pairBlock, std::int32_t slot);
    std::string ToPlatformRelease(const std::string& release) const;
    std::string FromPlatformRelease(const std::string& release) const;
    static constexpr char EndMarker() noexcept { return '\\'; }

    // --- state -------------------------------------------------------------------
    int GetState() const noexcept { return m_state; }  // 0 closed, 1 writing, 2 reading
    char GetFileByteOrder() const noexcept { return m_fileOrder; }
    char GetMachineByteOrder() const noexcept { return m_machineOrder; }
    base::ByteOrder FileOrder() const noexcept;
    bool ForeignOrder() const noexcept { return m_fileOrder != m_machineOrder; }
    const DatabaseHeader& Header() const noexcept { return m_header; }
    std::int32_t GetRevision() const noexcept { return m_revision; }
    std::int32_t GetSubRevision() const noexcept { return m_subRevision; }
    // Class, owner number and lock state as they apply (old headers have none).
    std::int32_t GetDatabaseClass() const noexcept;
    std::int32_t GetOwnerNumber() const noexcept;
    bool IsCompressed() const noexcept { return m_header.compression != 0; }
    // The database's own messages (opening, directory, saving, copying and
    // the dedicated post import); the entry classes' messages ignore it.
    void SetMessageSwitch(int on) noexcept { m_messages = on; }
    int GetMessageSwitch() const noexcept { return m_messages; }
    ChainBuffer& GetChainBuffer() noexcept { return m_chainBuffer; }
    // Blocks the header counts that the file also holds; a walk of the
    // directory visits at most WalkLimit pairs, and no chain holds more than
    // ChainLimit bytes.
    std::int64_t UsableBlocks() const noexcept;
    std::int64_t WalkLimit() const noexcept { return UsableBlocks() / 2 + 1; }
    std::int64_t ChainLimit() const noexcept { return UsableBlocks() * kDbChainData; }

    // Rules on the header of the open (or last opened) file: 1 when reading is
    // granted; 0, or the number of the first write rule that refuses.
    int ReadAllowed() const;
    std::int32_t WriteRuleMessage() const;

    // --- operations -------------------------------------------------------------
    int SetFileAndReadDirectory(const CWideString& fileName, int withComments);
    int ReadDirectory(int withComments);
    std::int32_t GetPostCount() const noexcept { return static_cast<std::int32_t>(m_posts.size()); }
    const std::vector<PostListItem>& GetPostList() const noexcept { return m_posts; }
    int GetPostInfo(std::int32_t post, PostInfo& out) const;
    int GetVersionInfo(std::int32_t post, std::int32_t version, VersionInfo& out) const;
    int FindEntry(const CWideString& fullName, VersionInfo* out) const;
    int CountEntriesByKind(EntryCounts* counts);
    // 0, or 2 cannot create, 3 header not written, 4/5 a pair's first/second
    // block not written.
    int CreateDatabase(std::int32_t ownerNumber, std::int32_t databaseClass, const CWideString& fileName,
                       std::int32_t pairs, std::int32_t compression);
    int LoadEntry(std::unique_ptr<CData>& entry, const CWideString& fullName, int upgrade, int conversion);
    int SaveEntry(CWideString& fullName, CData& entry, std::int32_t machineNumber, std::int32_t secondWord,
                  std::int32_t thirdWord, int keepDate);
    int ResaveEntry(const CWideString& loadName, CWideString& saveName, int force);
    // 0 done; 1 a load or save failed; 2 same file, an exported one; 3 same file
    // without a name; 4 target open for reading; 5 target not opened for
    // writing; 6 existing target not opened, read or unlocked; 7 target not
    // created; 8 missing target with mode 1 or 11.
    int CopyDatabaseEntries(const CopyRequest& request);
    int ImportFile(const CWideString& fileName, const CWideString& password);
    // Reads the posts of a dedicated post file into this database.
    int ImportDedicatedPostFile(const CWideString& fileName);

    static int ParseFullName(const CWideString& fullName, char* name, char* release, char* version);
    static CWideString BuildFullName(const char* name, const char* release, const char* version);
    int NextVersionNumber(const char* name, const char* release, char* version);

private:
    struct PairWalk;

    bool ValidBlock(std::int64_t block) const noexcept;
    std::int32_t StartBlockFor(char initial) const noexcept;
    bool PairPrecedes(std::int32_t first, std::int32_t second);
    int CreateDatabaseFile(std::int32_t ownerNumber, std::int32_t databaseClass, const CWideString& fileName,
                           std::int32_t pairs, std::int32_t compression, bool exclusive);
    bool ReadPassed() const;
    void Show(std::int32_t number);
    void Show(std::int32_t number, const CWideString& argument);
    void ShowWithFileName(std::int32_t number);
    bool ApplyWriteRules();
    bool ApplyReadRule();
    void AddPairToList(DirectoryPair& pair, int withComments, bool& end);
    void AddVersionToList(const char* name, VersionListItem item);
    void ClearDirectoryList() noexcept { m_posts.clear(); }
    bool SameFileAs(const CWideString& other) const;
    bool PreadExact(std::int64_t offset, void* buffer, std::size_t length);
    bool PwriteExact(std::int64_t offset, const void* buffer, std::size_t length);
    void CloseFile() noexcept;
    int CopyOne(CPostDatabase& target, const CWideString& loadName, bool restamp, CData* given);

    std::vector<PostListItem> m_posts;
    int m_fd = -1;
    char m_machineOrder;
    char m_fileOrder = 'L';
    std::int32_t m_platform;
    CWideString m_fileName;
    CWideString m_lockText;
    CWideString m_password;
    std::string m_narrowFileName;
    std::string m_narrowLockFileName;
    CWideString m_lockMode;
    int m_state = 0;
    int m_keptOpen = 0;
    int m_nestedOpens = 0;
    std::array<char, 4> m_magic{};
    int m_messages = 1;
    std::int64_t m_modificationTime = 0;
    DatabaseHeader m_header;
    std::array<std::uint8_t, kDbHeaderSize> m_headerOnDisk{};  // as last read or written
    std::int32_t m_revision = 0;
    std::int32_t m_subRevision = 0;
    ChainBuffer m_chainBuffer;
    std::int64_t m_linkBudget = 0;
    std::int64_t m_fileBlocks = 0;  // the file's size in blocks when opened, and as it grew  // links a chained read may still follow in this operation
    bool m_lockFileMade = false;
};
