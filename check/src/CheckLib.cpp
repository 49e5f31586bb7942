/*
 * Gives a checking program its memory, strings, error slot, file entries and command runs on top
 * of Linux system calls. Strings and file contents are cut from one process-wide arena, so none is
 * freed singly and ReleaseArena ends them together. A path becomes an entry through MakeEntry,
 * which reads its attributes once; Children and Content fill in the folder list or the bytes on
 * first use and keep them. Failures are left in one error slot, the latest replacing the one
 * before, and ClearError is called where a failure should stay silent. RunCommand looks at the
 * state set by InterruptHold, so a hold must exist before the command starts.
 */
#include "CheckLib.h"

#include "Process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qrncheck {

// ---------------------------------------------------------------------------
// Memory

ArenaUpstream::ArenaUpstream() {
    // The number counts requests from 1: with 3, the third do_allocate throws and the fourth goes
    // through again. Text with anything after the digits, such as 3x, is ignored.
    if (const char* value = std::getenv("QRNCHECK_TEST_FAIL_ALLOC"); value != nullptr && *value != '\0') {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(value, &end, 10);
        if (end != nullptr && *end == '\0') {
            fail_at_ = n;
        }
    }
}

namespace {

// Blocks from this size on are mapped rather than taken from the heap, and
// their pages made present by the arena as it hands them out.
constexpr std::size_t kMappedBlock = 256 * 1024;

// The kernel hands out whole pages, zero filled and page aligned, which is why do_allocate sends
// only alignments up to 4096 here.
void* MapBlock(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return p;
}

// Makes the pages of [from, to) present and writable in one call, which costs
// far less than a fault per page. Where the system cannot, the pages come on
// first use as usual.
void Populate(char* from, char* to) noexcept {
#ifdef MADV_POPULATE_WRITE
    // Asked of the system once and kept, with 4096 as the fallback if sysconf fails.
    static const std::uintptr_t page = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::uintptr_t>(n) : std::uintptr_t{4096};
    }();
    // madvise wants a page-aligned start, so the range is widened to whole pages: with 4096-byte
    // pages, 5000 to 9000 becomes 4096 to 12288. The result of the call is not looked at, since a
    // failure only means ordinary page faults later.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(from) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(to) + page - 1) / page * page;
    if (end > start) {
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    }
#else
    static_cast<void>(from);
    static_cast<void>(to);
#endif
}

}  // namespace

void* ArenaUpstream::do_allocate(std::size_t bytes, std::size_t alignment) {
    // Counted before the test, so the request that fails uses up its number and just one request
    // fails.
    ++count_;
    if (fail_at_ != 0 && count_ == fail_at_) {
        throw std::bad_alloc();
    }
    if (bytes >= kMappedBlock && alignment <= 4096) {
        return MapBlock(bytes);
    }
    return ::operator new(bytes, std::align_val_t(alignment));
}

// Repeats the test of do_allocate to learn where the block came from. The caller must therefore
// pass the same size and alignment it asked with; other values could send a mapped block to the
// heap or a heap block to munmap.
void ArenaUpstream::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
    if (bytes >= kMappedBlock && alignment <= 4096) {
        ::munmap(p, bytes);
        return;
    }
    ::operator delete(p, std::align_val_t(alignment));
}

ArenaUpstream& Upstream() {
    static ArenaUpstream upstream;
    return upstream;
}

namespace {

// The arena: requests are cut from the current block in turn. Blocks start at
// 4 KiB and double up to kLargestBlock, their headers inside them. A request
// too large for a quarter of the next block gets a block of its own, and the
// current block goes on serving the small ones. The pages of a mapped block
// are made present a step at a time as requests reach them, so that the
// unused end of the last block costs nothing.
class RunArena final : public std::pmr::memory_resource {
public:
    explicit RunArena(std::pmr::memory_resource* upstream) noexcept : upstream_(upstream) {}
    RunArena(const RunArena&) = delete;
    RunArena& operator=(const RunArena&) = delete;
    ~RunArena() override { Release(); }

    // Gives all blocks back and puts the arena in its starting state, so it can serve again at
    // once, growing from 4 KiB. Every pointer it handed out before dangles afterwards.
    void Release() noexcept {
        while (blocks_ != nullptr) {
            Block* const block = blocks_;
            // The header lies inside the block, so the link must be read before the block is given
            // back.
            blocks_ = block->next;
            upstream_->deallocate(block, block->size, block->alignment);
        }
        current_ = nullptr;
        end_ = nullptr;
        present_ = nullptr;
        next_ = kFirstBlock;
    }

private:
    static constexpr std::size_t kFirstBlock = 4096;
    static constexpr std::size_t kLargestBlock = 16 * 1024 * 1024;
    static constexpr std::size_t kPresentStep = 512 * 1024;
    // Sits at the start of each block. Size and alignment are kept because the upstream needs both
    // again when the block is returned.
    struct Block {
        Block* next;
        std::size_t size;
        std::size_t alignment;
    };

    // Alignments are powers of two.
    static char* AlignUp(char* p, std::size_t alignment) noexcept {
        // The negated address masked with alignment - 1 is the distance to the next multiple:
        // address 13 at alignment 8 gives 3, hence 16. An address already aligned gives 0.
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return p + ((std::uintptr_t{0} - at) & (alignment - 1));
    }

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        bytes = std::max<std::size_t>(bytes, 1);  // no two requests share an address
        if (current_ != nullptr) {
            char* const p = AlignUp(current_, alignment);
            // Aligning can move p past end_. That is tested first, because a negative end_ - p
            // would turn into a huge size in the cast and the request would seem to fit.
            if (p <= end_ && bytes <= static_cast<std::size_t>(end_ - p)) {
                current_ = p + bytes;
                if (current_ > present_) {
                    MakePresent();
                }
                return p;
            }
        }
        return FromNewBlock(bytes, alignment);
    }

    // Moves the end of the present pages of the current block past current_.
    void MakePresent() noexcept {
        // With more than 512 KiB left, pages are made present to 512 KiB beyond current_,
        // otherwise to the end of the block. The requests that follow then need no system call
        // until current_ passes present_ again.
        char* const to = static_cast<std::size_t>(end_ - current_) > kPresentStep ? current_ + kPresentStep : end_;
        Populate(present_, to);
        present_ = to;
    }

    // Called when the current block cannot hold the request. It either takes a block for this
    // request alone, leaving current_ and end_ untouched, or starts a new shared block and cuts
    // the request from its front.
    void* FromNewBlock(std::size_t bytes, std::size_t alignment) {
        const std::size_t block_alignment = std::max(alignment, alignof(std::max_align_t));
        // The header size is rounded up to the alignment, so that base + header is itself aligned
        // for the caller: a 24-byte header at alignment 16 takes 32 bytes.
        const std::size_t header = (sizeof(Block) + block_alignment - 1) / block_alignment * block_alignment;
        // Keeps header + bytes from wrapping round, which would take a tiny block for a huge
        // request.
        if (bytes > std::numeric_limits<std::size_t>::max() / 2 - header) {
            throw std::bad_alloc();
        }
        // With next_ at 4096 and a 32-byte header, 992 bytes still go into a shared block, while
        // 993 get one of their own.
        if (header + bytes > next_ / 4) {
            char* const base = TakeBlock(header + bytes, block_alignment);
            if (header + bytes >= kMappedBlock) {
                Populate(base, base + header + bytes);
            }
            // Blocks grow here too, so that requests of a middle size soon
            // fit a block again rather than each taking one of its own.
            if (next_ < kLargestBlock) {
                next_ *= 2;
            }
            return base + header;
        }
        char* const base = TakeBlock(next_, block_alignment);
        // Changed only after TakeBlock has returned, so that a throw leaves the old block in use.
        // From here on, what was left of the old block stays unused until Release.
        current_ = base + header + bytes;
        end_ = base + next_;
        // A block from the heap is taken as it is.
        present_ = next_ >= kMappedBlock ? base : end_;
        // In a mapped block present_ starts at base, so this holds at once and the first step is
        // made present. In a heap block present_ is end_, which current_ does not pass.
        if (current_ > present_) {
            MakePresent();
        }
        if (next_ < kLargestBlock) {
            next_ *= 2;
        }
        return base + header;
    }

    // Puts the new block at the head of the list that Release walks. If the upstream throws, the
    // list is unchanged.
    char* TakeBlock(std::size_t size, std::size_t alignment) {
        void* const p = upstream_->allocate(size, alignment);
        blocks_ = ::new (p) Block{blocks_, size, alignment};
        return static_cast<char*>(p);
    }

    // Single blocks of memory are not taken back; they return together in Release.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    std::pmr::memory_resource* upstream_;
    // Newest first, shared blocks and single-request blocks alike.
    Block* blocks_ = nullptr;
    char* current_ = nullptr;
    char* end_ = nullptr;
    char* present_ = nullptr;  // the current block's pages below it are present
    // Size of the next shared block. It doubles with each block taken, of either sort, until it
    // reaches 16 MiB.
    std::size_t next_ = kFirstBlock;
};

// The initialiser calls Upstream(), so the upstream is constructed first and destroyed last, and
// the arena's destructor can still hand its blocks back to it.
RunArena& ArenaResource() {
    // The whole arena goes back at exit.
    static RunArena arena(&Upstream());
    return arena;
}

}  // namespace

std::pmr::memory_resource* Arena() { return &ArenaResource(); }

// Strings and file contents made earlier must not be used after this, including content an entry
// still holds.
void ReleaseArena() noexcept { ArenaResource().Release(); }

// ---------------------------------------------------------------------------
// Strings

CheckString CheckString::FromC(const char* text) {
    // Null is taken as the empty string, so callers can pass the result of a lookup unchecked.
    if (text == nullptr) {
        return {};
    }
    return FromBytes(text);
}

CheckString CheckString::FromBytes(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    // One byte more than the text, for the terminator that lets the string be passed to system
    // calls. Zero bytes within the text are copied and counted in the size.
    char* data = static_cast<char*>(Arena()->allocate(bytes.size() + 1, 1));
    std::memcpy(data, bytes.data(), bytes.size());
    data[bytes.size()] = '\0';
    return {data, bytes.size()};
}

// Takes start inclusive and end exclusive, clamped rather than refused; a negative end means the
// end of the string. On "abcdef", (2, 4) gives "cd", (-3, -1) the whole string and (4, 2) the
// empty one.
CheckString CheckString::Substring(std::int64_t start, std::int64_t end) const {
    const auto length = static_cast<std::int64_t>(size_);
    if (start < 0) {
        start = 0;
    }
    if (end < 0 || end > length) {
        end = length;
    }
    if (start >= end) {
        return {};
    }
    return FromBytes(View().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// Builds the joined text in a new buffer and leaves both operands as they are. When either side is
// empty there is nothing to join, and the other side is the result.
CheckString CheckString::Concat(std::string_view other) const {
    if (other.empty()) {
        return *this;
    }
    if (size_ == 0) {
        return FromBytes(other);
    }
    const std::size_t total = size_ + other.size();
    char* data = static_cast<char*>(Arena()->allocate(total + 1, 1));
    std::memcpy(data, data_, size_);
    std::memcpy(data + size_, other.data(), other.size());
    data[total] = '\0';
    return {data, total};
}

CheckString CheckString::Concat(const CheckString& other) const { return Concat(other.View()); }

// Puts the separator in whatever the folder ends with: "src" and "a.c" give "src/a.c", but "/" and
// "tmp" give "//tmp". Doing it in one step takes one buffer where two calls of Concat would take
// two.
CheckString CheckString::Join(std::string_view folder, char separator, std::string_view name) {
    const std::size_t total = folder.size() + 1 + name.size();
    char* data = static_cast<char*>(Arena()->allocate(total + 1, 1));
    std::memcpy(data, folder.data(), folder.size());
    data[folder.size()] = separator;
    std::memcpy(data + folder.size() + 1, name.data(), name.size());
    data[total] = '\0';
    return {data, total};
}

// Null equals the empty string. The text ends at its first zero byte, so a string that holds one
// inside equals no C text.
bool CheckString::Equals(const char* text) const noexcept {
    if (text == nullptr) {
        return size_ == 0;
    }
    return View() == std::string_view(text);
}

// Orders by bytes, null counting as empty, and folds the result to -1, 0 or 1, since the size of
// what string_view::compare returns means nothing.
int CheckString::Compare(const char* text) const noexcept {
    const std::string_view other = text == nullptr ? std::string_view() : std::string_view(text);
    const int c = View().compare(other);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Adds the length and the bytes taken as signed: "ab" gives 2 + 97 + 98 = 197, and so does "ba". A
// byte of 0xFF takes 1 away. The cast through signed char keeps the value the same where plain
// char is unsigned.
std::uint32_t CheckString::Hash() const noexcept {
    auto hash = static_cast<std::uint32_t>(size_);
    for (const char c : View()) {
        hash += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    }
    return hash;
}

// ---------------------------------------------------------------------------
// The current error

namespace {

// One slot for the whole process, shared by all threads and without a lock.
std::optional<CheckError>& ErrorSlot() noexcept {
    static std::optional<CheckError> current;
    return current;
}

// The kind is an index into the family's table, so the order of the texts must follow the numbers
// of the kinds. In the File family 0 gives "file not found"; a number outside the table gives
// "unknown error".
const char* KindText(ErrorFamily family, int kind) {
    static const char* const command[] = {"execution error"};
    static const char* const directory[] = {"not a directory", "inexistent or inaccessible", "read error"};
    static const char* const file[] = {"file not found",  "incorrect file type",
                                       "read error",      "write error",
                                       "set last modification time error", "set mode error"};
    static const char* const listing[] = {"not a regular file", "inexistent or inaccessible",
                                          "read error",         "write error",
                                          "temporary file name allocation error", "variable undefined"};
    static const char* const link[] = {"not a regular file", "file not found", "read error"};
    auto pick = [kind](const auto& table) -> const char* {
        const auto count = static_cast<int>(std::size(table));
        return kind >= 0 && kind < count ? table[kind] : "unknown error";
    };
    switch (family) {
    case ErrorFamily::Command:
        return pick(command);
    case ErrorFamily::Directory:
        return pick(directory);
    case ErrorFamily::File:
        return pick(file);
    case ErrorFamily::ListingFile:
        return pick(listing);
    case ErrorFamily::Link:
        return pick(link);
    }
    return "unknown error";
}

}  // namespace

// Gives "a.c: read error", or "a.c: read error: cause" when a cause was recorded.
std::string CheckError::Message() const {
    std::string text = subject + ": " + KindText(family, kind);
    if (!cause.empty()) text += ": " + cause;
    return text;
}

void ReportError(ErrorFamily family, int kind, std::string_view subject, std::string_view cause) {
    // Subject and cause are copied into strings of their own, so the error outlasts the arena text
    // and buffers the callers pass in.
    ErrorSlot() = CheckError{family, kind, std::string(subject), std::string(cause)};
}

void ClearError() noexcept { ErrorSlot().reset(); }

const std::optional<CheckError>& CurrentError() noexcept { return ErrorSlot(); }

// ---------------------------------------------------------------------------
// Entries

namespace {

// The part after the last slash: "src/a.c" gives "a.c", a path without a slash gives itself, and
// one that ends in a slash gives nothing.
std::string_view NameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Null, the starting value, makes Children read folders through ReadFolder. The lister set here is
// not owned.
const DirectoryLister*& ListerSlot() noexcept {
    static const DirectoryLister* lister = nullptr;
    return lister;
}

// The C locale's upper case: only a to z change.
constexpr unsigned char AsciiUpper(unsigned char c) noexcept { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Orders by letters without regard to case, then shorter first, then by raw bytes. "a" comes
// before "B", and "Make" before "make" because M is 77 and m is 109. The last step keeps names
// that differ in case alone from counting as equal, so the sorted order does not depend on how the
// system listed them.
bool LessForListing(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ua = AsciiUpper(static_cast<unsigned char>(a[i]));
        const int ub = AsciiUpper(static_cast<unsigned char>(b[i]));
        if (ua != ub) {
            return ua < ub;
        }
    }
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return std::char_traits<char>::compare(a.data(), b.data(), n) < 0;
}

class FileSystemLister final : public DirectoryLister {
public:
    // Returns 0, -1 when the folder cannot be opened, or -2 when reading breaks off. The names are
    // gathered apart first, so the caller's vector is changed only on success.
    int List(const std::string& path, std::vector<std::string>& names) const override {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            return -1;
        }
        std::vector<std::string> found;
        // A failed increment turns the iterator into the end iterator, so the loop stops and ec,
        // tested after it, tells a failure from a true end.
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            found.push_back(it->path().filename().string());
        }
        if (ec) {
            return -2;
        }
        std::sort(found.begin(), found.end(), LessForListing);
        names.clear();
        names.reserve(found.size() + 2);
        // The directory iterator leaves these two out. They are put back in front because Children
        // takes a list that does not begin with "." as a failed listing.
        names.emplace_back(".");
        names.emplace_back("..");
        for (auto& name : found) {
            names.push_back(std::move(name));
        }
        return 0;
    }
};

int OpenForReading(const CheckEntry& file) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link, and O_CLOEXEC keeps
    // the descriptor from commands started meanwhile.
    return ::open(file.Path().CStr(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
}

}  // namespace

// Picks the class for the kind, with null for any other number. The attributes are not set here:
// callers that already have them store them, which spares a second stat.
CheckEntry* NewEntry(int kind, CheckString path, CheckString name) {
    switch (kind) {
    case kFileKind:
        return ArenaNew<CheckFileEntry>(path, name);
    case kDirKind:
        return ArenaNew<CheckDirEntry>(path, name);
    case kLinkKind:
        return ArenaNew<CheckLinkEntry>(path, name);
    default:
        return nullptr;
    }
}

namespace {

// The attributes of a stat record; `writable` says whether the effective user
// may write the file (asked only when it has a write bit).
Attributes AttributesOf(std::int64_t size, std::int64_t atime, std::int64_t mtime, std::int64_t btime, mode_t st_mode,
                        bool writable) {
    Attributes a;
    a.size = size;
    a.modificationTime = mtime;
    // A time of 0 is taken as unknown and replaced by the modification time. ReadFolder passes 0
    // for the birth time, so its entries carry the modification time as creation time.
    a.accessTime = atime != 0 ? atime : a.modificationTime;
    a.creationTime = btime != 0 ? btime : a.modificationTime;
    std::uint32_t type = 0;
    if (S_ISDIR(st_mode)) {
        type = kTypeDirectory;
    } else if (S_ISREG(st_mode)) {
        type = kTypeRegular;
    } else if (S_ISLNK(st_mode)) {
        type = kTypeLink;
    }
    // These are not the file's real permission bits: a file of mode 0644 that the user may not
    // write becomes 0555 plus its type. Only the write bits and the type tell anything.
    a.mode = (writable ? 0777u : 0555u) | type;
    return a;
}

// The kind number of a type, or -1 for a type that gives no entry.
int KindOfMode(std::uint32_t mode) noexcept {
    switch (mode & kTypeMask) {
    case kTypeDirectory:
        return kDirKind;
    case kTypeRegular:
        return kFileKind;
    case kTypeLink:
        return kLinkKind;
    default:
        return -1;
    }
}

}  // namespace

namespace {

// The attributes of the file at `path`, of a link's target when `follow`.
std::optional<Attributes> StatAttributes(const char* path, bool follow) {
    struct statx st {};
    if (::statx(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return std::nullopt;
    }
    // The bit is asked for first because the superuser passes the access check even on a file of
    // mode 0444, which should still count as read-only.
    const bool write_bit = (st.stx_mode & 0222) != 0;
    const bool writable = write_bit && ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
    // Not every file system keeps a birth time; the returned mask says whether the field was
    // filled in.
    const std::int64_t btime = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime.tv_sec : 0;
    return AttributesOf(static_cast<std::int64_t>(st.stx_size), st.stx_atime.tv_sec, st.stx_mtime.tv_sec, btime,
                        st.stx_mode, writable);
}

}  // namespace

int ReadAttributes(CheckEntry& entry) {
    // Attributes are read once per entry, so later changes to the file are not seen through it. On
    // failure the error stays in the slot, and callers that want silence must clear it.
    if (entry.attributes) {
        return 0;
    }
    entry.attributes = StatAttributes(entry.Path().CStr(), false);
    if (!entry.attributes) {
        ReportError(ErrorFamily::File, kFileNotFound, entry.Path().View());
        return -1;
    }
    return 0;
}

// Stats the path without following links and makes an entry of the fitting class. A name that
// begins with a slash ignores the parent: under "src", "a.c" means "src/a.c" and "/etc" stays
// "/etc". Null comes with an error in the slot, either not found or a type that has no entry.
CheckEntry* MakeEntry(const CheckEntry* parent, std::string_view name) {
    CheckString path;
    if (parent == nullptr || (!name.empty() && name.front() == '/')) {
        path = CheckString::FromBytes(name);
    } else {
        path = CheckString::Join(parent->Path().View(), '/', name);
    }
    const CheckString base = path.Tail(NameOf(path.View()).size());
    // The class of the entry depends on the file's type, which is known only after the stat, so a
    // plain entry on the stack does the asking.
    CheckEntry probe(path, base);
    if (ReadAttributes(probe) != 0) {
        return nullptr;
    }
    const int kind = KindOfMode(probe.attributes->mode);
    if (kind < 0) {
        ReportError(ErrorFamily::File, kIncorrectFileType, path.View());
        return nullptr;
    }
    CheckEntry* entry = NewEntry(kind, path, base);
    entry->attributes = probe.attributes;
    return entry;
}

CheckEntry* MakeEntry(const CheckEntry* parent, const CheckString& name) { return MakeEntry(parent, name.View()); }

// Unlike MakeEntry, turns a link that leads to a folder into a folder entry, so that a walk can
// start at it. Other links come back as links.
CheckEntry* MakeRootEntry(std::string_view path) {
    CheckEntry* entry = MakeEntry(nullptr, path);
    if (entry == nullptr || KindOfMode(entry->attributes->mode) != kLinkKind) {
        return entry;
    }
    const std::optional<Attributes> target = StatAttributes(entry->Path().CStr(), true);
    // StatAttributes returns straight after its failed statx, so errno still belongs to that call.
    if (!target && errno == ELOOP) {
        // A loop of links names no folder: said with its cause.
        ReportError(ErrorFamily::Directory, kDirInaccessible, entry->Path().View(), std::strerror(ELOOP));
        return nullptr;
    }
    if (!target || KindOfMode(target->mode) != kDirKind) {
        return entry;  // the walk reports it as no folder
    }
    // The folder keeps the link's path but has the target's attributes. Setting them here matters:
    // ReadAttributes does not follow links and would find a link again, and Children would then
    // refuse the entry.
    CheckEntry* folder = NewEntry(kDirKind, entry->Path(), entry->Name());
    folder->attributes = target;
    return folder;
}

// Read and Exists ask the system anew on each call, while Write goes by the entry's stored mode,
// whose write bits already stand for the effective user. When the attributes cannot be read the
// answer is false, and the error slot is emptied.
bool CanAccess(CheckEntry& entry, Access how) {
    switch (how) {
    case Access::Read:
        return ::faccessat(AT_FDCWD, entry.Path().CStr(), R_OK, AT_EACCESS) == 0;
    case Access::Exists:
        return ::faccessat(AT_FDCWD, entry.Path().CStr(), F_OK, AT_EACCESS) == 0;
    case Access::Write:
        if (ReadAttributes(entry) != 0) {
            ClearError();
            return false;
        }
        return (entry.attributes->mode & 0222) != 0;
    }
    return false;
}

// The pointer is kept, so the lister must live as long as it is set. Null brings back the direct
// reading of folders.
void SetDirectoryLister(const DirectoryLister* lister) noexcept { ListerSlot() = lister; }

const DirectoryLister& SystemLister() noexcept {
    static const FileSystemLister lister;
    return lister;
}

namespace {

// The folder's names (without "." and "..") sorted as the system's lister
// sorts them, read through its descriptor; each child's attributes are read
// relative to the folder (one path component per stat, as find does). 0, or
// -1 when the listing cannot start, -2 when it fails part way.
int ReadFolder(CheckDirEntry& dir) {
    // O_DIRECTORY refuses anything but a folder. Links are followed on purpose, since
    // MakeRootEntry makes folder entries whose path is a link.
    const int fd = ::open(dir.Path().CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    // Closes the descriptor on each way out, exceptions included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Names as views into one buffer of the whole listing.
    std::string names;
    // Offsets rather than views, because names may move its buffer as it grows.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
    {
        // The alignment suits the records read in place from it, and thread storage keeps 64 KiB
        // off the stack.
        alignas(8) thread_local char buffer[64 * 1024];
        for (;;) {
            // Fills the buffer with as many whole records as fit and returns their length in
            // bytes, 0 at the end of the folder.
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return -2;
            }
            if (n == 0) {
                break;
            }
            for (long at = 0; at < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
                const std::string_view name(d->d_name);
                if (name != "." && name != "..") {
                    spans.emplace_back(names.size(), name.size());
                    names.append(name);
                    // The terminator lets each name go to fstatat straight from the shared buffer,
                    // without a copy.
                    names.push_back('\0');
                }
                // Records differ in length, so each one says how far away the next begins.
                at += d->d_reclen;
            }
        }
    }
    auto view = [&names](const std::pair<std::size_t, std::size_t>& span) {
        return std::string_view(names).substr(span.first, span.second);
    };
    std::sort(spans.begin(), spans.end(), [&](const auto& a, const auto& b) { return LessForListing(view(a), view(b)); });
    const std::string_view folder = dir.Path().View();
    // Children are added only once the whole listing has been read, so a listing that fails part
    // way leaves the folder's list untouched. From here on names no longer changes, and pointers
    // into it stay good.
    for (const auto& span : spans) {
        const std::string_view name = view(span);
        const char* cname = names.c_str() + span.first;
        struct stat st {};
        if (::fstatat(fd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone since the listing: no entry, as for any name without attributes
        }
        const bool writable = (st.st_mode & 0222) != 0 && ::faccessat(fd, cname, W_OK, AT_EACCESS) == 0;
        const Attributes attributes =
            AttributesOf(static_cast<std::int64_t>(st.st_size), st.st_atim.tv_sec, st.st_mtim.tv_sec, 0, st.st_mode,
                         writable);
        const int kind = KindOfMode(attributes.mode);
        if (kind < 0) {
            continue;
        }
        const CheckString path = CheckString::Join(folder, '/', name);
        CheckEntry* child = NewEntry(kind, path, path.Tail(name.size()));
        child->attributes = attributes;
        // The same call in the same sorted order as in Children's lister branch, so both ways of
        // reading give the same list when the lister sorts alike.
        dir.children.PushFront(child);
    }
    return 0;
}

}  // namespace

CheckList<CheckEntry*>* Children(CheckEntry& directory) {
    auto* dir = dynamic_cast<CheckDirEntry*>(&directory);
    // Any failure here, a missing folder too, ends as "not a directory", replacing what
    // ReadAttributes reported.
    if (dir == nullptr || ReadAttributes(directory) != 0 ||
        (directory.attributes->mode & kTypeMask) != kTypeDirectory) {
        ReportError(ErrorFamily::Directory, kNotADirectory, directory.Path().View());
        return nullptr;
    }
    // A flag of its own, since an empty folder has an empty list and would otherwise be read again
    // on each call.
    if (dir->childrenRead) {
        return &dir->children;
    }
    if (ListerSlot() == nullptr) {
        const int listed = ReadFolder(*dir);
        if (listed == -2) {
            ReportError(ErrorFamily::Directory, kDirReadError, directory.Path().View());
            return nullptr;
        }
        if (listed != 0) {
            ReportError(ErrorFamily::Directory, kDirInaccessible, directory.Path().View());
            return nullptr;
        }
        dir->childrenRead = true;
        return &dir->children;
    }
    std::vector<std::string> names;
    const int listed = ListerSlot()->List(std::string(directory.Path().View()), names);
    if (listed == -2) {
        ReportError(ErrorFamily::Directory, kDirReadError, directory.Path().View());
        return nullptr;
    }
    // A lister must put "." first even for an empty folder; a list without it counts as
    // inaccessible, whatever the return value.
    if (listed != 0 || names.empty() || names.front() != ".") {
        ReportError(ErrorFamily::Directory, kDirInaccessible, directory.Path().View());
        return nullptr;
    }
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (names[i] == "." || names[i] == "..") {
            continue;
        }
        CheckEntry* child = MakeEntry(dir, names[i]);
        if (child == nullptr) {
            // A name that vanished or has no entry type is left out, and its error is cleared so
            // that a successful call leaves none behind.
            ClearError();
            continue;
        }
        dir->children.PushFront(child);
    }
    dir->childrenRead = true;
    return &dir->children;
}

// Reads the whole file into the arena on the first call and gives the same view afterwards. An
// empty file yields an empty view, which differs from the nullopt of a failure.
std::optional<std::string_view> Content(CheckEntry& file) {
    auto* entry = dynamic_cast<CheckFileEntry*>(&file);
    if (entry != nullptr && entry->content) {
        return entry->content;
    }
    if (entry == nullptr || ReadAttributes(file) != 0 || (file.attributes->mode & kTypeMask) != kTypeRegular) {
        ReportError(ErrorFamily::ListingFile, kNotARegularFile, file.Path().View());
        return std::nullopt;
    }
    const int fd = OpenForReading(file);
    if (fd < 0) {
        ReportError(ErrorFamily::ListingFile, kListingInaccessible, file.Path().View());
        return std::nullopt;
    }
    struct stat st {};
    // The attributes were read by path, perhaps long ago. This asks the opened file itself, in
    // case something else has taken its place since.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ReportError(ErrorFamily::ListingFile, kNotARegularFile, file.Path().View());
        return std::nullopt;
    }
    // The size comes from the stored attributes: a file that has shrunk since ends in a read
    // error, and one that has grown is read up to its old size.
    const std::int64_t size = file.attributes->size;
    if (size < 0 || static_cast<std::uint64_t>(size) >= std::numeric_limits<std::size_t>::max() / 2) {
        ::close(fd);
        throw std::bad_alloc();
    }
    const auto wanted = static_cast<std::size_t>(size);
    char* data = nullptr;
    // The descriptor is a bare number with no owner, so it must be closed here before the
    // exception goes on.
    try {
        data = static_cast<char*>(Arena()->allocate(wanted + 1, 1));
    } catch (...) {
        ::close(fd);
        throw;
    }
    std::size_t got = 0;
    // One read may return less than was asked, so it goes on until all bytes are there, the file
    // ends or an error comes.
    while (got < wanted) {
        const ssize_t n = ::read(fd, data + got, wanted - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != wanted) {
        ReportError(ErrorFamily::ListingFile, kListingReadError, file.Path().View());
        return std::nullopt;
    }
    // The terminator lies just past the view and is not part of its length.
    data[wanted] = '\0';
    entry->content = std::string_view(data, wanted);
    return entry->content;
}

// Gives the last byte without loading the file, unless Content has done so already. Empty files,
// other types and failures all give nullopt, with no error reported.
std::optional<char> LastByte(CheckEntry& file) {
    if (auto* entry = dynamic_cast<CheckFileEntry*>(&file); entry != nullptr && entry->content) {
        return entry->content->empty() ? std::nullopt : std::optional<char>(entry->content->back());
    }
    if (ReadAttributes(file) != 0) {
        ClearError();
        return std::nullopt;
    }
    if ((file.attributes->mode & kTypeMask) != kTypeRegular || file.attributes->size <= 0) {
        return std::nullopt;
    }
    const int fd = OpenForReading(file);
    if (fd < 0) {
        return std::nullopt;
    }
    char byte = 0;
    ssize_t n = 0;
    do {
        // Reads at the last offset of the recorded size: 9 for a file of 10 bytes.
        n = ::pread(fd, &byte, 1, static_cast<off_t>(file.attributes->size - 1));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != 1) {
        return std::nullopt;
    }
    return byte;
}

// Leaves a path that exists alone, a dangling link included. Otherwise it looks in the folder for
// the one name that differs in case alone: "src/readme" becomes "src/README". If both "README" and
// "ReadMe" are there, the choice is open and the path counts as not found. The folder part is not
// corrected.
int Normalise(std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return 0;
    }
    const auto slash = path.rfind('/');
    // Where to look: "x" gives ".", "/x" gives "/" and "a/x" gives "a".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::string> names;
    std::optional<std::string> match;
    int matches = 0;
    if (!last.empty() && SystemLister().List(folder, names) == 0) {
        for (const auto& name : names) {
            // Equal length is needed by the three-iterator std::equal below, which would otherwise
            // read past the end of last.
            if (name == "." || name == ".." || name.size() != last.size()) {
                continue;
            }
            const bool same = std::equal(name.begin(), name.end(), last.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
            });
            if (same) {
                ++matches;
                match = name;
            }
        }
    }
    if (matches != 1) {
        ReportError(ErrorFamily::File, kFileNotFound, path);
        return -1;
    }
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + *match;
    return 0;
}

// Removes a link itself rather than its target. A failure of any cause is reported as file not
// found.
int Remove(const CheckEntry& file) {
    if (::unlink(file.Path().CStr()) != 0) {
        ReportError(ErrorFamily::File, kFileNotFound, file.Path().View());
        return -1;
    }
    return 0;
}

CheckFileEntry* TemporaryFile() {
    const char* temp = std::getenv("TEMP");
    if (temp == nullptr || *temp == '\0') {  // empty names no folder: the file would go into /
        ReportError(ErrorFamily::ListingFile, kVariableUndefined, "TEMP");
        return nullptr;
    }
    std::string name = std::string(temp) + "/qrn_chkXXXXXX";
    // mkostemp writes over the six X in name, so the pattern is kept for the error text.
    const std::string pattern = name;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        // The system's cause (a read-only or full file system, a missing folder).
        ReportError(ErrorFamily::ListingFile, kTempNameError, pattern, std::strerror(errno));
        return nullptr;
    }
    ::close(fd);
    CheckString path;
    // The file exists by now. If the arena has no room for its path, no entry would name it, so it
    // is removed before the exception goes on.
    try {
        path = CheckString::FromBytes(name);
        return ArenaNew<CheckFileEntry>(path, CheckString::FromBytes(NameOf(name)));
    } catch (...) {
        ::unlink(name.c_str());
        throw;
    }
}

namespace {
thread_local int last_command_exit = 0;

// The hold of this (single-threaded) program: the signals it holds and the
// one a wait took. Only ever touched outside signal handlers: the signals
// are blocked and taken synchronously (sigtimedwait), so no handler runs.
struct HoldState {
    bool active = false;
    // Filled by InterruptHold and used again as the set that WaitInterruptible waits for.
    sigset_t interrupts{};  // SIGHUP, SIGINT and SIGTERM, less those ignored
    int taken = 0;
};
HoldState& Hold() {
    static HoldState state;
    return state;
}

// The signals that end the program from outside: a closed terminal, an
// interrupt from it, a termination request.
constexpr int kInterrupts[] = {SIGHUP, SIGINT, SIGTERM};

// With no new action given, sigaction only reports the current one. Signals the caller has set to
// be ignored, as nohup does with SIGHUP, are left out of the hold and stay ignored.
bool Ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Waits for the command or for an interrupt; the exit code, or nullopt when
// an interrupt was taken (the command's group then ended and reaped).
std::optional<int> WaitInterruptible(base::Process& process) {
    HoldState& hold = Hold();
    sigset_t wanted = hold.interrupts;
    sigaddset(&wanted, SIGCHLD);
    for (;;) {
        // Asked before each wait, so that a command that ended earlier is noticed without waiting
        // for a signal.
        if (const std::optional<int> code = process.try_wait()) return code;
        // SIGCHLD wakes the wait; the bound only covers a child's end that
        // raised no signal of its own (another child's, say).
        const timespec bound{0, 200'000'000};
        // This works because the hold has blocked these signals: they stay pending until taken
        // here. A negative result is the 200 ms bound running out or an interrupted wait, and both
        // just ask about the command again.
        const int sig = ::sigtimedwait(&wanted, nullptr, &bound);
        if (sig < 0 || sig == SIGCHLD) continue;
        hold.taken = sig;
        // The group gets SIGTERM and the command five seconds to finish by itself; after that
        // SIGKILL ends it and the wait has no limit.
        process.signal_group(SIGTERM);
        if (!process.wait(std::chrono::seconds(5))) {
            process.signal_group(SIGKILL);
            process.wait(std::nullopt);
        }
        process.signal_group(SIGKILL);  // what is left of its tree
        return std::nullopt;
    }
}
}  // namespace

InterruptHold::InterruptHold() {
    HoldState& hold = Hold();
    // The inner hold leaves active_ unset, so its destructor does nothing and the outer one keeps
    // the signals.
    if (hold.active) return;  // an outer hold already holds them
    sigemptyset(&hold.interrupts);
    for (const int sig : kInterrupts)
        if (!Ignored(sig)) sigaddset(&hold.interrupts, sig);
    // SIGCHLD is blocked as well, so that it stays pending for sigtimedwait. It is kept out of
    // interrupts because a child's end is no reason to stop.
    sigset_t block = hold.interrupts;
    sigaddset(&block, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &block, &previous_) != 0) return;
    hold.taken = 0;
    // Set only once the mask is in place. If blocking failed, RunCommand sees no hold and waits in
    // the plain way.
    hold.active = active_ = true;
}

InterruptHold::~InterruptHold() {
    if (!active_) return;
    HoldState& hold = Hold();
    hold.active = false;
    // The order matters: output is flushed first because death by a signal runs no exit handlers,
    // and the default action is set while the signal is still blocked, so that it strikes when the
    // mask is restored.
    if (hold.taken != 0) {
        // Ended as the signal ends a program: it is made pending again at its
        // default action, and delivered when the mask comes back.
        std::fflush(nullptr);
        ::signal(hold.taken, SIG_DFL);
        ::raise(hold.taken);
    }
    sigset_t pending;
    // An interrupt may also have come while no command was being waited for. It will be delivered
    // with the old mask, so buffered output is written out before that.
    if (::sigpending(&pending) == 0 &&
        std::any_of(std::begin(kInterrupts), std::end(kInterrupts),
                    [&](int sig) { return sigismember(&pending, sig) == 1; }))
        std::fflush(nullptr);
    // Used for the exit code should the signal not end the program: SIGINT is 2, which gives 130.
    const int taken = hold.taken;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    // Still here: the signal was blocked before the hold (a mask inherited
    // from the caller); the program ends all the same.
    if (taken != 0) std::_Exit(128 + taken);
}

// The signal number, or 0 for none. It outlasts the hold and is reset when the next one begins.
int InterruptHold::Taken() noexcept { return Hold().taken; }

int LastCommandExit() noexcept { return last_command_exit; }

// Returns 0 when the command exits with 0, otherwise -1. A command that could not start leaves an
// error and an exit number of 0; one that ran and failed leaves no error and its exit code, such
// as 3; an interrupted one leaves 128 plus the signal, 143 for SIGTERM.
int RunCommand(const std::vector<std::string>& argv, std::string_view display) {
    last_command_exit = 0;
    // Writes out what this program has buffered, so that it appears before the command's own
    // output.
    std::fflush(nullptr);
    base::SpawnOptions options;
    options.argv = argv;
    const bool held = Hold().active;
    // Under a hold the command leads a group of its own, so that an
    // interrupt ends it with everything it started.
    if (held) options.group = base::SpawnOptions::Group::NewGroup;
    base::Process process = base::Process::start(options);
    if (!process.started()) {
        // The command is looked for on PATH: say so when it is not there,
        // else why the one found could not start.
        const char* path = std::getenv("PATH");
        const bool found = !argv.empty() && argv.front().find('/') == std::string::npos &&
                           !base::find_program(argv.front(), path ? path : "/usr/local/bin:/usr/bin:/bin").empty();
        const std::string cause = !found && !argv.empty() ? argv.front() + " not found on PATH" : process.error();
        ReportError(ErrorFamily::Command, kExecutionError, display, cause);
        return -1;
    }
    // Without a hold the wait has no time limit and interrupts act on this program as usual.
    const std::optional<int> code = held ? WaitInterruptible(process) : process.wait(std::nullopt);
    if (held && !code) {
        ClearError();  // interrupted: the hold ends the program
        last_command_exit = 128 + Hold().taken;
        return -1;
    }
    if (code && *code == 0) {
        return 0;
    }
    ClearError();  // the command ran: a failure without an error
    // 255 stands in when the wait gave no exit code.
    last_command_exit = code.value_or(255);
    return -1;
}

std::optional<CheckString> ReadLink(const CheckEntry& link) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(link.Path().CStr(), buffer.data(), buffer.size());
        if (n < 0) {
            ReportError(ErrorFamily::Link, kLinkReadError, link.Path().View());
            return std::nullopt;
        }
        // readlink neither ends the text with a zero nor says that it was cut, so a full buffer
        // may hold only a part. A target of 255 bytes is accepted at once; one of 256 is read
        // again with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return CheckString::FromBytes(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Follows a chain of links to the first entry that is not a link, and returns an entry that is
// none unchanged. Errors name the link it started from, not the one in the chain that failed.
CheckEntry* ResolveLink(CheckEntry* entry) {
    CheckEntry* current = entry;
    for (int hop = 0; current != nullptr && current->Kind() == kLinkKind; ++hop) {
        // Twenty links are followed and a twenty-first is refused, which also ends a chain that
        // runs in a circle.
        if (hop == 20) {
            ReportError(ErrorFamily::Link, kLinkNotFound, entry->Path().View());
            return nullptr;
        }
        const std::optional<CheckString> target = ReadLink(*current);
        if (!target) {
            ReportError(ErrorFamily::Link, kLinkNotFound, entry->Path().View());
            return nullptr;
        }
        std::string next;
        if (!target->Empty() && target->View().front() == '/') {
            next = std::string(target->View());
        } else {
            // A relative target counts from the folder that holds the link: "../x" read from
            // "a/b/l" becomes "a/b/../x". A link path without a slash leaves the target as it is.
            const std::string_view from = current->Path().View();
            const auto slash = from.rfind('/');
            next = slash == std::string_view::npos ? std::string(target->View())
                                                   : std::string(from.substr(0, slash + 1)) +
                                                         std::string(target->View());
        }
        // MakeEntry does not follow links, so a target that is itself a link comes back as one and
        // takes another turn of the loop.
        current = MakeEntry(nullptr, next);
        if (current == nullptr) {
            ReportError(ErrorFamily::Link, kLinkNotFound, entry->Path().View());
            return nullptr;
        }
    }
    return current;
}

}  // namespace qrncheck
