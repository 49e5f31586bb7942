// The checker's own small class library: one memory arena for the whole run,
// byte strings kept in it, lists, the hash table, the current error and the
// file-system entries (file, directory, symbolic link) that read their
// attributes, children, content and targets on demand.
#pragma once

#include <csignal>

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

namespace qrncheck {

// ---------------------------------------------------------------------------
// Memory

// The one allocation routine of the run: the upstream of the arena. It throws
// std::bad_alloc when the system allocator fails, and, for tests, on the Nth
// allocation when QRNCHECK_TEST_FAIL_ALLOC=N is set in the environment.
class ArenaUpstream final : public std::pmr::memory_resource {
public:
    ArenaUpstream();
    // Fails the Nth allocation from now on (0: never).
    void FailAt(std::uint64_t n) noexcept {
        fail_at_ = n;
        count_ = 0;
    }
    std::uint64_t Allocations() const noexcept { return count_; }

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    std::uint64_t fail_at_ = 0;
    std::uint64_t count_ = 0;
};

ArenaUpstream& Upstream();
// The arena of the run: entries, records, strings and lists are taken from it
// and nothing is given back before the process ends.
std::pmr::memory_resource* Arena();
// Gives the whole arena back. Only for a loop that makes and drops a run's
// objects over and over (the fuzz target): nothing taken before may be used
// after.
void ReleaseArena() noexcept;

// Makes an object in the arena; it is never destroyed, so it may only hold
// arena memory.
template <class T, class... Args>
T* ArenaNew(Args&&... args) {
    std::pmr::polymorphic_allocator<> alloc(Arena());
    return alloc.new_object<T>(std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------
// Strings

// A byte string whose characters live in the arena, always followed by a NUL.
// Copies share the characters; a string never changes.
class CheckString {
public:
    CheckString() = default;
    // From C text; absent text gives the empty string.
    static CheckString FromC(const char* text);
    static CheckString FromBytes(std::string_view bytes);

    std::string_view View() const noexcept { return {data_, size_}; }
    const char* CStr() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }
    bool Empty() const noexcept { return size_ == 0; }

    // The characters from `start` up to, not including, `end`. A start below 0
    // counts as 0; an end below 0 or past the length counts as the length; an
    // empty range gives the empty string.
    CheckString Substring(std::int64_t start, std::int64_t end) const;
    CheckString Concat(const CheckString& other) const;
    CheckString Concat(std::string_view other) const;
    // folder, the separator and name in one string.
    static CheckString Join(std::string_view folder, char separator, std::string_view name);
    bool Equals(const char* text) const noexcept;
    // Three-way comparison with C text, byte by byte as unsigned values.
    int Compare(const char* text) const noexcept;
    // The length plus the sum of the bytes taken as signed values, in 32-bit
    // arithmetic, read as an unsigned number.
    std::uint32_t Hash() const noexcept;
    bool SameAs(const CheckString& other) const noexcept { return View() == other.View(); }
    // The last `n` characters, sharing these characters (still NUL-terminated).
    CheckString Tail(std::size_t n) const noexcept {
        return n >= size_ ? *this : (n == 0 ? CheckString() : CheckString(data_ + size_ - n, n));
    }

private:
    CheckString(const char* data, std::size_t size) : data_(data), size_(size) {}
    const char* data_ = "";
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Lists and the hash table

// A singly linked list in the arena: insertion at the front and at the back,
// iteration from the head.
template <class T>
class CheckList {
public:
    using Nodes = std::pmr::forward_list<T>;
    CheckList() : nodes_(Arena()), tail_(nodes_.before_begin()) {}
    CheckList(const CheckList&) = delete;
    CheckList& operator=(const CheckList&) = delete;

    void PushFront(T value) {
        const bool was_empty = nodes_.empty();
        nodes_.push_front(std::move(value));
        if (was_empty) {
            tail_ = nodes_.begin();
        }
    }
    void PushBack(T value) { tail_ = nodes_.insert_after(tail_, std::move(value)); }
    bool Empty() const noexcept { return nodes_.empty(); }
    typename Nodes::iterator begin() noexcept { return nodes_.begin(); }
    typename Nodes::iterator end() noexcept { return nodes_.end(); }
    typename Nodes::const_iterator begin() const noexcept { return nodes_.begin(); }
    typename Nodes::const_iterator end() const noexcept { return nodes_.end(); }

private:
    Nodes nodes_;
    typename Nodes::iterator tail_;
};

// A hash table of records keyed by one of their CheckString fields: a record
// goes in at the front of bucket (key hash % bucket count); lookup returns the
// first record from the bucket's head with the same key bytes; iteration goes
// from bucket 0, each bucket from its head.
template <class Record, CheckString Record::*Key>
class CheckTable {
public:
    explicit CheckTable(std::size_t buckets) : buckets_(Arena()), slots_(Arena()) {
        // Each bucket takes the vector's allocator, the arena.
        buckets_.resize(buckets);
    }
    CheckTable(const CheckTable&) = delete;
    CheckTable& operator=(const CheckTable&) = delete;

    std::size_t BucketCount() const noexcept { return buckets_.size(); }
    std::size_t BucketOf(const CheckString& key) const noexcept { return key.Hash() % buckets_.size(); }
    // Room in the index for `records` more records, so that a large listing
    // is not rehashed as it grows.
    void Reserve(std::size_t records) { Grow(count_ + records); }

    // The hash the index files a key under, for the overloads that take it:
    // a caller that knows its next keys early asks for their index entries
    // with Prefetch, then inserts or looks them up without hashing again.
    static std::size_t IndexHash(const CheckString& key) noexcept {
        return std::hash<std::string_view>{}(key.View());
    }
    // Starts bringing the index entry of a hash into the cache.
    void Prefetch(std::size_t hash) const noexcept {
        if (!slots_.empty()) {
            __builtin_prefetch(&slots_[hash & mask_]);
        }
    }

    // Starts bringing the record filed under a hash into the cache, once its
    // index entry is there.
    void PrefetchRecord(std::size_t hash) const noexcept {
        if (!slots_.empty()) {
            if (const Record* record = slots_[hash & mask_].record; record != nullptr) {
                __builtin_prefetch(record);
            }
        }
    }

    Record& Insert(const Record& record) { return Insert(record, IndexHash(record.*Key)); }
    Record& Insert(const Record& record, std::size_t hash) {
        auto& bucket = buckets_[BucketOf(record.*Key)];
        Record* kept = ArenaNew<Record>(record);
        bucket.push_back(kept);  // a bucket runs from its back, the newest record
        Grow(count_ + 1);
        const std::string_view key = (kept->*Key).View();
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.record == nullptr) {
                slot = {hash, kept};
                ++count_;
                break;
            }
            if (slot.hash == hash && (slot.record->*Key).View() == key) {
                slot.record = kept;  // the newest record of a key is the one found
                break;
            }
        }
        return *kept;
    }
    // The same record as a walk of the key's bucket from its head would give;
    // an index of the newest record per key keeps a long bucket from being
    // walked on every lookup.
    Record* Find(const CheckString& key) const { return Find(key, IndexHash(key)); }
    Record* Find(const CheckString& key, std::size_t hash) const {
        if (slots_.empty()) {
            return nullptr;
        }
        const std::string_view wanted = key.View();
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.record == nullptr) {
                return nullptr;
            }
            if (slot.hash == hash && (slot.record->*Key).View() == wanted) {
                return slot.record;
            }
        }
    }
    // Calls fn(record) in table order. Records inserted meanwhile are not
    // met.
    template <class Fn>
    void ForEach(Fn&& fn) {
        // The records of a bucket lie far apart: each is asked for a few
        // records ahead of its turn.
        constexpr std::size_t kAhead = 8;
        for (auto& bucket : buckets_) {
            for (std::size_t i = bucket.size(); i > 0; --i) {
                if (i > kAhead) {
                    __builtin_prefetch(bucket[i - 1 - kAhead]);
                }
                fn(*bucket[i - 1]);
            }
        }
    }

private:
    // The index: open addressing, linear probing, at most half full.
    struct Slot {
        std::size_t hash = 0;
        Record* record = nullptr;
    };
    void Grow(std::size_t keys) {
        if (keys * 2 <= slots_.size()) {
            return;
        }
        std::size_t size = 64;
        while (size < keys * 2) {
            size *= 2;
        }
        std::pmr::vector<Slot> old(std::move(slots_), Arena());
        slots_ = std::pmr::vector<Slot>(size, Arena());
        mask_ = size - 1;
        for (const Slot& slot : old) {
            if (slot.record == nullptr) {
                continue;
            }
            std::size_t i = slot.hash & mask_;
            while (slots_[i].record != nullptr) {
                i = (i + 1) & mask_;
            }
            slots_[i] = slot;
        }
    }

    // Each bucket holds its records oldest first.
    std::pmr::vector<std::pmr::vector<Record*>> buckets_;
    std::pmr::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// The current error

enum class ErrorFamily { Command, Directory, File, ListingFile, Link };

// Kinds of each family, in the order of their numbers.
enum CommandError { kExecutionError = 0 };
enum DirectoryError { kNotADirectory = 0, kDirInaccessible = 1, kDirReadError = 2 };
enum FileError {
    kFileNotFound = 0,
    kIncorrectFileType = 1,
    kFileReadError = 2,
    kFileWriteError = 3,
    kSetTimeError = 4,
    kSetModeError = 5,
};
enum ListingFileError {
    kNotARegularFile = 0,
    kListingInaccessible = 1,
    kListingReadError = 2,
    kListingWriteError = 3,
    kTempNameError = 4,
    kVariableUndefined = 5,
};
enum LinkError { kLinkNotARegularFile = 0, kLinkNotFound = 1, kLinkReadError = 2 };

struct CheckError {
    ErrorFamily family;
    int kind;
    std::string subject;
    // Why, when more is known than the kind says ("" otherwise).
    std::string cause;
    // "subject: text of the kind", then ": cause" when there is one.
    std::string Message() const;
};

// Reporting replaces the current error; clearing empties it.
void ReportError(ErrorFamily family, int kind, std::string_view subject, std::string_view cause = {});
void ClearError() noexcept;
const std::optional<CheckError>& CurrentError() noexcept;

// ---------------------------------------------------------------------------
// File-system entries

enum EntryKind { kFileKind = 0, kDirKind = 1, kLinkKind = 2, kPlainKind = 3 };

inline constexpr std::uint32_t kTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeDirectory = 0x4000;
inline constexpr std::uint32_t kTypeRegular = 0x8000;
inline constexpr std::uint32_t kTypeLink = 0xA000;

struct Attributes {
    std::int64_t size = 0;
    std::int64_t accessTime = 0;        // seconds since 1970
    std::int64_t modificationTime = 0;  // seconds since 1970
    std::int64_t creationTime = 0;      // seconds since 1970
    std::uint32_t mode = 0;             // 0777 or 0555 plus the type bits
};

class CheckEntry {
public:
    CheckEntry(CheckString path, CheckString name) : path_(path), name_(name) {}
    virtual ~CheckEntry() = default;
    virtual int Kind() const { return kPlainKind; }

    const CheckString& Path() const noexcept { return path_; }
    const CheckString& Name() const noexcept { return name_; }
    // Filled on first use by ReadAttributes.
    std::optional<Attributes> attributes;

private:
    CheckString path_;
    CheckString name_;
};

class CheckFileEntry final : public CheckEntry {
public:
    using CheckEntry::CheckEntry;
    int Kind() const override { return kFileKind; }
    // All the bytes, then a NUL; read once by Content.
    std::optional<std::string_view> content;
};

class CheckDirEntry final : public CheckEntry {
public:
    using CheckEntry::CheckEntry;
    int Kind() const override { return kDirKind; }
    bool childrenRead = false;
    CheckList<CheckEntry*> children;
};

class CheckLinkEntry final : public CheckEntry {
public:
    using CheckEntry::CheckEntry;
    int Kind() const override { return kLinkKind; }
};

// Makes the entry of a kind number (0 file, 1 directory, 2 link); nullptr for
// any other number.
CheckEntry* NewEntry(int kind, CheckString path, CheckString name);

// The entry of `name` in `parent` (a name beginning with "/", or a null
// parent, gives the name itself as path). Reads its attributes (without
// following a link): a directory, a regular file or a symbolic link gives an
// entry of that kind; anything else gives nullptr with the current error set.
CheckEntry* MakeEntry(const CheckEntry* parent, const CheckString& name);
CheckEntry* MakeEntry(const CheckEntry* parent, std::string_view name);

// The folder a walk starts from, as the user names it: like MakeEntry with no
// parent, but a symbolic link to a folder is followed (the entries below it
// keep the path as given).
CheckEntry* MakeRootEntry(std::string_view path);

// Reads the attributes on first use: 0, or -1 with "file not found".
int ReadAttributes(CheckEntry& entry);

enum class Access { Read, Write, Exists };
// Writing: the effective user may write the file and it has a write bit
// (so that a read-only file stays read-only for root). Reading and existence
// as the access test answers.
bool CanAccess(CheckEntry& entry, Access how);

// Where Children gets a directory's names from; tests put their own in place.
class DirectoryLister {
public:
    virtual ~DirectoryLister() = default;
    // Fills `names` in listing order, "." and ".." first. Returns 0, or -1
    // when the listing cannot start, -2 when it fails part way.
    virtual int List(const std::string& path, std::vector<std::string>& names) const = 0;
};
// nullptr puts the system's lister back.
void SetDirectoryLister(const DirectoryLister* lister) noexcept;
// The system's lister: "." and "..", then the names sorted by their upper-cased
// bytes, then by their bytes.
const DirectoryLister& SystemLister() noexcept;

// The children of a directory, read once: each name but "." and ".." in
// listing order, inserted at the front (so the list runs in the reverse of
// the listing). nullptr with the current error set on failure.
CheckList<CheckEntry*>* Children(CheckEntry& directory);

// The content of a regular file, read once, followed by a NUL (the view does
// not count the NUL). nullopt with the current error set on failure.
std::optional<std::string_view> Content(CheckEntry& file);

// The last byte of a regular file, or nullopt when it is empty or cannot be
// read (the current error is left as it was).
std::optional<char> LastByte(CheckEntry& file);

// Replaces the last component of `path` by the name as the disk spells it:
// the exact name when it exists, else the one name that matches without
// regard to case. -1 with "file not found" otherwise.
int Normalise(std::string& path);

// Deletes a file: 0, or -1 with "file not found".
int Remove(const CheckEntry& file);

// A new, empty file "$TEMP/qrn_chkXXXXXX" (mode 0600). nullptr with the
// current error set when TEMP is unset or no name can be made.
CheckFileEntry* TemporaryFile();

// Runs a program from its argv (found on PATH, no shell) and waits for its
// end. A program that cannot start reports the command error with
// `display` as subject; a non-zero exit is a failure without an error.
int RunCommand(const std::vector<std::string>& argv, std::string_view display);
// The exit code of the program the last RunCommand of this thread ran (128 +
// the signal for one ended by a signal); 0 when it succeeded or did not start.
int LastCommandExit() noexcept;

// While one lives, SIGHUP, SIGINT and SIGTERM (those the program does not
// ignore) wait blocked instead of ending the program at once, and so does
// SIGCHLD: a RunCommand then waits for its command or for one of them, and on
// any of the three ends the command's whole process group (SIGTERM, then SIGKILL
// after a grace period) and fails. When the hold goes, after everything made
// inside it was cleaned up, a signal it took or that is still pending ends
// the program as that signal would have (128 + signal).
class InterruptHold {
public:
    InterruptHold();
    ~InterruptHold();
    InterruptHold(const InterruptHold&) = delete;
    InterruptHold& operator=(const InterruptHold&) = delete;
    // The signal taken while a command ran, or 0.
    static int Taken() noexcept;

private:
    sigset_t previous_{};
    bool active_ = false;
};

// The target of a link: nullopt with the link error "read error".
std::optional<CheckString> ReadLink(const CheckEntry& link);
// Follows links (relative targets from the link's folder) to an entry that is
// not a link; nullptr with the link error "file not found" when a target is
// missing or after 20 links. An entry that is no link is its own result.
CheckEntry* ResolveLink(CheckEntry* entry);

}  // namespace qrncheck
