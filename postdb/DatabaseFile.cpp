// The post database file: header, opening and locking, blocks, chains and the
// directory of block pairs.
#include "PostDatabase.h"
#include "RegularFile.h"

#include "BinaryRecords.h"
#include "HostPath.h"
#include "InstallNames.h"
#include "Messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int32_t kMsgLockFile = 204000423;
constexpr std::int32_t kMsgCannotOpen = 204000450;

// Offsets of the per-slot fields: block (0 first, 1 second), start, stride.
struct FieldPlace {
    int block;
    std::size_t start;
};
// Indexed by the Field enumerator, so the rows must keep its order. The values of one field for
// all slots stand side by side: with start 8 and width 8, slot 2 lies at byte 8 + 2 * 8 = 24.
constexpr FieldPlace kPlace[DirectoryPair::FieldCount] = {
    {0, 8},   {0, 40},  {0, 48},  {0, 60},  {0, 104}, {0, 152}, {0, 252}, {0, 348}, {0, 364},
    {0, 380}, {0, 396}, {0, 412}, {0, 428}, {0, 444}, {0, 460}, {1, 4},   {1, 100}, {1, 164},
};

// The width is passed on because header texts have no terminating zero. Text that is not a number
// gives 0, which OpenDatabase then handles like an old revision.
std::int32_t FixedNumber(const char* text, std::int32_t width) {
    std::int32_t value = 0;
    if (TextToNumber(value, CWideString(text, width)) != 0) return 0;
    return value;
}

bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }

// Bytewise order of two directory keys (name 8, release 3, version 2).
int CompareKeys(const std::uint8_t* name, const std::uint8_t* release, const std::uint8_t* version,
                const DirectoryPair& pair, int slot) {
    // A later part counts only when the earlier ones are equal. FindDirectorySlot relies on this
    // being the order in which the directory is kept.
    if (int c = std::memcmp(name, pair.Field(slot, DirectoryPair::Name), 8)) return c;
    if (int c = std::memcmp(release, pair.Field(slot, DirectoryPair::Release), 3)) return c;
    return std::memcmp(version, pair.Field(slot, DirectoryPair::Version), 2);
}

// Four space characters, the same value in either byte order.
constexpr std::int32_t kFourBlanks = 0x20202020;

// Row is the platform number less 1, and a column holds the same release in each platform's
// numbering. Row 0 is the common numbering, so "104" corresponds to "071" on platform 3.
const char* const kReleaseCodes[4][10] = {
    {"104", "105", "106", "110", "111", "120", "130", "140", "150", "160"},
    {"160", "170", "180", "190", "200", "210", "220", "230", "240", "250"},
    {"071", "072", "073", "074", "111", "120", "130", "140", "150", "160"},
    {"000", "010", "020", "030", "040", "050", "060", "070", "080", "090"},
};

}  // namespace

// --- header ------------------------------------------------------------------

void DatabaseHeader::Decode(const std::uint8_t* b, base::ByteOrder o) {
    // Numbers go through the file's byte order, while texts are copied as bytes. The letter index
    // starts at byte 8 and 26 words fill it up to the release word at 112.
    blockCount = base::load_i32(b, 0, o);
    freeList = base::load_i32(b, 4, o);
    for (std::size_t i = 0; i < letterIndex.size(); ++i) letterIndex[i] = base::load_i32(b, 8 + 4 * i, o);
    release = base::load_i32(b, 112, o);
    std::memcpy(magic.data(), b + 116, 4);
    databaseClass = base::load_i32(b, 120, o);
    ownerNumber = base::load_i32(b, 124, o);
    std::memcpy(lockText.data(), b + 128, 8);
    std::memcpy(revisionText.data(), b + 136, 4);
    reserved = base::load_i32(b, 140, o);
    std::memcpy(subRevisionText.data(), b + 144, 4);
    compression = base::load_i32(b, 148, o);
}

// Must use the same offsets as Decode: CloseDatabase compares this image with the bytes last read
// or written to decide whether the header changed.
void DatabaseHeader::Encode(std::uint8_t* b, base::ByteOrder o) const {
    base::store_i32(b, 0, blockCount, o);
    base::store_i32(b, 4, freeList, o);
    for (std::size_t i = 0; i < letterIndex.size(); ++i) base::store_i32(b, 8 + 4 * i, letterIndex[i], o);
    base::store_i32(b, 112, release, o);
    std::memcpy(b + 116, magic.data(), 4);
    base::store_i32(b, 120, databaseClass, o);
    base::store_i32(b, 124, ownerNumber, o);
    std::memcpy(b + 128, lockText.data(), 8);
    std::memcpy(b + 136, revisionText.data(), 4);
    base::store_i32(b, 140, reserved, o);
    std::memcpy(b + 144, subRevisionText.data(), 4);
    base::store_i32(b, 148, compression, o);
}

// --- directory pair ------------------------------------------------------------

void DirectoryPair::Clear() {
    for (auto& b : m_blocks) b.fill(0);
}

std::uint8_t* DirectoryPair::Field(int slot, enum Field f) {
    const FieldPlace p = kPlace[f];
    // The mask keeps the address inside the four slots but does not report a bad number: slot 4
    // becomes 0 and -1 becomes 3. Callers check the range themselves.
    return m_blocks[static_cast<std::size_t>(p.block)].data() + p.start +
           static_cast<std::size_t>(kWidth[f]) * static_cast<std::size_t>(slot & 3);
}

const std::uint8_t* DirectoryPair::Field(int slot, enum Field f) const {
    return const_cast<DirectoryPair*>(this)->Field(slot, f);
}

std::int32_t DirectoryPair::Word(int slot, enum Field f) const { return base::load_i32(Field(slot, f), 0, m_order); }

void DirectoryPair::SetWord(int slot, enum Field f, std::int32_t value) {
    base::store_i32(Field(slot, f), 0, value, m_order);
}

std::string DirectoryPair::Text(int slot, enum Field f) const {
    return std::string(reinterpret_cast<const char*>(Field(slot, f)), static_cast<std::size_t>(kWidth[f]));
}

void DirectoryPair::SetText(int slot, enum Field f, const char* text, std::size_t length) {
    std::uint8_t* p = Field(slot, f);
    const std::size_t width = static_cast<std::size_t>(kWidth[f]);
    std::size_t n = 0;
    while (n < width && n < length && text[n] != 0) ++n;
    std::memcpy(p, text, n);
    // The rest of the field is zeroed so that no tail of a longer former text remains; keys are
    // compared over their full width. A text that fills the field has no terminating zero.
    std::memset(p + n, 0, width - n);
}

void DirectoryPair::FreeSlot(int slot) {
    // Clears the block numbers and texts of the former entry too, before the '-' in the name marks
    // the slot as free.
    for (int f = 0; f < FieldCount; ++f) std::memset(Field(slot, static_cast<enum Field>(f)), 0, static_cast<std::size_t>(kWidth[f]));
    *Field(slot, Name) = '-';
}

void DirectoryPair::CopySlot(int from, int to) {
    if (from == to) return;
    // A slot is not one contiguous record, so it has to be copied field by field.
    for (int f = 0; f < FieldCount; ++f) {
        const auto field = static_cast<enum Field>(f);
        std::memcpy(Field(to, field), Field(from, field), static_cast<std::size_t>(kWidth[f]));
    }
}

std::string DirectoryPair::Description(int slot) const {
    std::string text = Text(slot, Description1);
    // The second half of the text lies in the pair's second block; a pair without one has only the
    // first half.
    if (SecondBlock() != 0) text += Text(slot, Description2);
    return text;
}

// --- the database object -------------------------------------------------------

std::int32_t InstallationOwnerNumber() {
    if (const char* v = std::getenv("tolv_owner"); v && *v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // The whole variable must be a positive decimal number that fits 32 bits. "12a", "0" and
        // an empty value all give owner number 1.
        if (end && *end == 0 && n > 0 && n <= 0x7FFFFFFF) return static_cast<std::int32_t>(n);
    }
    return 1;
}

CPostDatabase::CPostDatabase(std::int32_t platformNumber, const CWideString& lockMode)
    : m_machineOrder(ByteOrderOf(nullptr)), m_platform(platformNumber), m_lockMode(lockMode) {
    // Up to four bytes of this name are what ReadHeader and WriteHeader demand in the header.
    const std::string magic = WideToNarrow(GetInstallName(kNameDatabaseMagic, kLetterAny).View());
    std::memcpy(m_magic.data(), magic.data(), std::min<std::size_t>(magic.size(), 4));
}

CPostDatabase::~CPostDatabase() {
    ClearDirectoryList();
    // Closes the descriptor without writing the header, so a writer has to call CloseDatabase
    // before the object goes.
    CloseFile();
    // The flag is set only while this object's own lock file exists, so one made by another
    // process stays.
    if (m_lockFileMade) ::unlink(base::host_path(m_narrowLockFileName).c_str());
}

base::ByteOrder CPostDatabase::FileOrder() const noexcept {
    return m_fileOrder == 'B' ? base::ByteOrder::Big : base::ByteOrder::Little;
}

void CPostDatabase::SetDatabaseFileName(const CWideString& fileName) {
    m_fileName = fileName;
    m_narrowFileName = WideToNarrow(fileName.View());
    // The extension is the file's own: a dot in a folder name does not count.
    const std::size_t slash = m_narrowFileName.find_last_of("/\\");
    const std::size_t dot = m_narrowFileName.rfind('.');
    // "posts/mill.db" gives "posts/mill.loc", while "posts.d/mill" has no extension of its own and
    // gives "posts.d/millloc".
    const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    m_narrowLockFileName = (hasDot ? m_narrowFileName.substr(0, dot + 1) : m_narrowFileName) + "loc";
}

std::int32_t CPostDatabase::GetDatabaseClass() const noexcept {
    return m_header.release <= 130 ? 1 : m_header.databaseClass;
}

std::int32_t CPostDatabase::GetOwnerNumber() const noexcept {
    return m_header.release <= 130 ? InstallationOwnerNumber() : m_header.ownerNumber;
}

std::int64_t CPostDatabase::GetModificationTime() {
    // The file is examined only while the database is closed; during an open the remembered time
    // is returned.
    if (m_state == 0 && !m_narrowFileName.empty()) {
        struct stat st {};
        if (::stat(base::host_path(m_narrowFileName).c_str(), &st) == 0) m_modificationTime = st.st_mtime;
    }
    return m_modificationTime;
}

bool CPostDatabase::PreadExact(std::int64_t offset, void* buffer, std::size_t length) {
    if (m_fd < 0 || offset < 0) return false;
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        // pread may deliver fewer bytes than asked, so the loop goes on until all are there. End
        // of file counts as failure, and the buffer may then be partly filled.
        const ssize_t n = ::pread(m_fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CPostDatabase::PwriteExact(std::int64_t offset, const void* buffer, std::size_t length) {
    // State 1 means open for writing, so every block, link and header write is refused in a
    // read-only open.
    if (m_fd < 0 || offset < 0 || m_state != 1) return false;
    auto* p = static_cast<const std::uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = ::pwrite(m_fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void CPostDatabase::CloseFile() noexcept {
    if (m_fd >= 0) ::close(m_fd);  // the record lock goes with the descriptor
    m_fd = -1;
}

void CPostDatabase::ShowWithFileName(std::int32_t number) {
    if (!m_messages) return;
    CWideString text;
    std::int32_t length = 0;
    FormatMessageText(number, CWideString(), text, length, 0);
    ShowErrorText(m_fileName + ": " + text);
}

void CPostDatabase::Show(std::int32_t number) {
    CWideString text;
    std::int32_t length = 0;
    FormatMessageText(number, CWideString(), text, length, 0);
    if (m_messages) ShowErrorText(text);
}

void CPostDatabase::Show(std::int32_t number, const CWideString& argument) {
    // Show formats the text, so the argument has to be pushed before it is called.
    PushMessageArg("s", 0, 0.0, argument);
    Show(number);
}

// Gives 0 on success, otherwise 1 for writing on a file kept open for reading, 2 for no file name,
// 3 for the lock file, 4 when the file cannot be opened or locked, 5 for a bad header and 6 when
// already open. While the file is kept open, a call only counts a nested use, to be matched by
// CloseDatabase.
int CPostDatabase::OpenDatabase(int write) {
    if (m_keptOpen) {
        if (write && m_state == 2) return 1;
        ++m_nestedOpens;
        // The budget bounds how many chain links one open may follow, so that a looping chain
        // ends. With 100 usable blocks it is 216. A nested open starts with a full budget again.
        m_linkBudget = 2 * UsableBlocks() + 16;
        return 0;
    }
    if (m_state == 1 || m_state == 2) return 6;
    if (m_fileName.IsEmpty()) return 2;
    if (m_modificationTime == 0) GetModificationTime();

    const bool fileMode = m_lockMode.View() == u"FILE";
    const bool systemMode = m_lockMode.View() == u"SYSTEM";
    if (fileMode) {
        const std::string lockPath = base::host_path(m_narrowLockFileName);
        // O_EXCL makes the check and the creation one step: of two processes only one gets the
        // file, and an existing lock file makes the open fail.
        const int lfd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (lfd < 0) {
            ShowWithFileName(kMsgLockFile);
            return 3;
        }
        m_lockFileMade = true;
        const bool written = ::write(lfd, m_narrowFileName.data(), m_narrowFileName.size()) ==
                             static_cast<ssize_t>(m_narrowFileName.size());
        // Some write errors are reported only by close, so its result counts as well.
        if (::close(lfd) != 0 || !written) {
            ::unlink(lockPath.c_str());
            m_lockFileMade = false;
            ShowWithFileName(kMsgLockFile);
            return 3;
        }
    }

    const std::string path = base::host_path(m_narrowFileName);
    // Only a regular file: a FIFO or a device is not waited on.
    int fd = base::open_regular(path, write ? O_RDWR : O_RDONLY);
    // Writers exclude each other (and readers that ask) in every lock mode.
    short lockType = -1;
    if (write) lockType = F_WRLCK;
    else if (fileMode || systemMode) lockType = F_RDLCK;
    if (fd >= 0 && lockType != -1) {
        // Zero start and length cover the whole file, and an OFD lock needs the zero process
        // number. The lock belongs to this open file, so two database objects in one process
        // exclude each other too. F_OFD_SETLK does not wait: a conflicting lock makes the open
        // fail at once.
        struct flock fl {};
        fl.l_type = lockType;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        ShowWithFileName(kMsgCannotOpen);
        if (m_lockFileMade) {
            ::unlink(base::host_path(m_narrowLockFileName).c_str());
            m_lockFileMade = false;
        }
        return 4;
    }
    m_fd = fd;
    // The header is read in the read-only state, so that CloseDatabase after a bad header writes
    // nothing back. State 1 follows only when the header has been accepted.
    m_state = 2;
    {
        struct stat st {};
        // Rounded up, so a partly filled last block counts.
        m_fileBlocks = ::fstat(fd, &st) == 0 ? (static_cast<std::int64_t>(st.st_size) + kDbBlockSize - 1) / kDbBlockSize : 0;
    }
    if (!ReadHeader()) {
        ShowWithFileName(kMsgCannotOpen);
        CloseDatabase();
        return 5;
    }
    // Old headers carry no class, owner or lock text: the accessors supply them.
    m_revision = m_header.release > 149 ? FixedNumber(m_header.revisionText.data(), 4) : 0;
    // The sub-revision text is looked at only from revision 249 on. For older files it stays 0,
    // which makes ReadDirectoryPair clear the sub-revision fields.
    m_subRevision = m_header.release > 149 && m_revision > 248 ? FixedNumber(m_header.subRevisionText.data(), 4) : 0;
    if (m_header.release <= 130) m_lockText.Empty();
    else FixedFieldToWide(m_lockText, m_header.lockText.data(), 8);
    if (write) m_state = 1;
    m_linkBudget = 2 * UsableBlocks() + 16;
    return 0;
}

void CPostDatabase::CloseDatabase() {
    // A kept file stays open, and its header is not written at this point.
    if (m_keptOpen) {
        if (m_nestedOpens > 0) --m_nestedOpens;
        return;
    }
    const int previous = m_state;
    if (m_state == 1) {
        // Only a header that changed is written back.
        std::array<std::uint8_t, kDbHeaderSize> image{};
        m_header.Encode(image.data(), FileOrder());
        // The header is compared as encoded bytes in the file's order, so a run that changed
        // nothing leaves the file untouched.
        if (image != m_headerOnDisk) WriteHeader();
    }
    CloseFile();
    if (m_lockFileMade) {
        ::unlink(base::host_path(m_narrowLockFileName).c_str());
        m_lockFileMade = false;
    }
    // The state must be 0 before GetModificationTime, which otherwise returns the remembered time
    // instead of the one after writing.
    m_state = 0;
    m_chainBuffer = ChainBuffer{};
    if (previous != 2) GetModificationTime();
}

// Gives 1 on success, unlike OpenDatabase, which gives 0. From then on OpenDatabase and
// CloseDatabase only count until CloseKept.
int CPostDatabase::OpenKept(int write) {
    if (OpenDatabase(write) != 0) return 0;
    m_keptOpen = 1;
    return 1;
}

int CPostDatabase::CloseKept() {
    if (!m_keptOpen) return 0;
    m_keptOpen = 0;
    if (m_nestedOpens == 0) CloseDatabase();
    return 1;
}

int CPostDatabase::ReadHeader() {
    std::array<std::uint8_t, kDbHeaderSize> image{};
    if (!PreadExact(0, image.data(), image.size())) return 0;
    // The magic is compared as raw bytes because the byte order is not known yet. The release word
    // then reveals the order, and only after that can the header be decoded.
    if (std::memcmp(image.data() + DatabaseHeader::kMagicOffset, m_magic.data(), 4) != 0) return 0;
    m_fileOrder = ByteOrderOf(image.data() + DatabaseHeader::kReleaseOffset);
    m_header.Decode(image.data(), FileOrder());
    m_headerOnDisk = image;
    return 1;
}

int CPostDatabase::WriteHeader() {
    if (m_header.magic != m_magic) return 0;
    std::array<std::uint8_t, kDbHeaderSize> image{};
    m_header.Encode(image.data(), FileOrder());
    if (!PwriteExact(0, image.data(), image.size())) return 0;
    // Remembered so that CloseDatabase does not write the same header again.
    m_headerOnDisk = image;
    return 1;
}

std::int64_t CPostDatabase::UsableBlocks() const noexcept {
    // The smaller of the header's count and the real file size: a header that claims 500 blocks in
    // a file of 300 gives 300. A negative count gives 0.
    return std::clamp<std::int64_t>(std::min<std::int64_t>(m_header.blockCount, m_fileBlocks), 0, kDbMaxBlock);
}

bool CPostDatabase::ValidBlock(std::int64_t block) const noexcept {
    // Block 1 starts at offset 0 and holds the header, so entries, chains and links can only use
    // blocks from 2 on.
    return block >= 2 && block <= m_header.blockCount && block <= kDbMaxBlock;
}

int CPostDatabase::ReadBlock(std::int32_t block, std::uint8_t* buffer) {
    const std::int64_t b = block & kDbMaxBlock;
    if (b == 0 || !buffer) return 0;
    // Blocks are numbered from 1: block 5 starts at 4 * kDbBlockSize.
    return PreadExact((b - 1) * kDbBlockSize, buffer, kDbBlockSize) ? 1 : 0;
}

int CPostDatabase::WriteBlock(std::int32_t block, const std::uint8_t* buffer) {
    const std::int64_t b = block & kDbMaxBlock;
    if (b == 0 || !buffer) return 0;
    return PwriteExact((b - 1) * kDbBlockSize, buffer, kDbBlockSize) ? 1 : 0;
}

// Reads `length` bytes along a chain. `block` and `position` are the caller's cursor and are moved
// on, so successive calls continue where the last one ended. A null destination skips the data but
// still follows the links. After a failure the cursor may already have moved.
int CPostDatabase::ReadChained(void* destination, std::int32_t& block, std::int32_t& position, std::int64_t length) {
    if (length < 0) return 0;
    auto* out = static_cast<std::uint8_t*>(destination);
    if (m_chainBuffer.active) {
        // With an active chain buffer the data comes from memory: `position` counts from
        // savedPosition and `block` is not used.
        const std::int64_t start = static_cast<std::int64_t>(position) - m_chainBuffer.savedPosition;
        if (start < 0 || !base::in_bounds(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(length),
                                          m_chainBuffer.data.size()))
            return 0;
        if (static_cast<std::int64_t>(position) + length > 0x7FFFFFFF) return 0;
        if (out && length > 0) std::memcpy(out, m_chainBuffer.data.data() + start, static_cast<std::size_t>(length));
        position += static_cast<std::int32_t>(length);
        return 1;
    }
    if (position < 0 || position > kDbChainData) return 0;
    const base::ByteOrder order = FileOrder();
    while (length > 0) {
        if (!ValidBlock(block)) return 0;
        // 20 bytes asked for 8 bytes before the end of the data take 8 here, then 12 from position
        // 0 of the next block. At the very end n is 0 and only the link is followed.
        const std::int64_t n = std::min<std::int64_t>(length, kDbChainData - position);
        if (n > 0) {
            if (out) {
                if (!PreadExact((static_cast<std::int64_t>(block) - 1) * kDbBlockSize + position, out,
                                static_cast<std::size_t>(n)))
                    return 0;
                out += n;
            }
            position += static_cast<std::int32_t>(n);
            length -= n;
        }
        if (position == kDbChainData) {
            if (m_linkBudget <= 0) return 0;  // a chain longer than the file: a loop
            --m_linkBudget;
            std::uint8_t link[4];
            if (!PreadExact(static_cast<std::int64_t>(block) * kDbBlockSize - 4, link, 4)) return 0;
            // The link is not checked until more data is wanted, so a read that ends exactly with
            // the last block still succeeds, even if its link is 0.
            block = base::load_i32(link, 0, order);
            position = 0;
        }
    }
    return 1;
}

// The counterpart of ReadChained with the same kind of cursor; a null source writes zeros. While
// the chain buffer is active the data is only appended to it, and the cursor stays where it is.
int CPostDatabase::WriteChained(std::int32_t& block, std::int32_t& position, const void* source, std::int64_t length) {
    if (length < 0) return 0;
    auto* in = static_cast<const std::uint8_t*>(source);
    if (m_chainBuffer.active) {
        if (length > 0) {
            if (!in) m_chainBuffer.data.insert(m_chainBuffer.data.end(), static_cast<std::size_t>(length), 0);
            else m_chainBuffer.data.insert(m_chainBuffer.data.end(), in, in + length);
        }
        return 1;
    }
    if (position < 0 || position > kDbChainData) return 0;
    const base::ByteOrder order = FileOrder();
    static const std::uint8_t zeros[kDbChainData] = {};
    while (length > 0) {
        if (!ValidBlock(block)) return 0;
        const std::int64_t n = std::min<std::int64_t>(length, kDbChainData - position);
        if (n > 0) {
            if (!PwriteExact((static_cast<std::int64_t>(block) - 1) * kDbBlockSize + position, in ? in : zeros,
                             static_cast<std::size_t>(n)))
                return 0;
            if (in) in += n;
            position += static_cast<std::int32_t>(n);
            length -= n;
        }
        // A block filled to the end gets its successor at once, even when no data is left. The
        // cursor then stands at position 0 of a new block, which is already linked.
        if (position == kDbChainData) {
            const std::int32_t previous = block;
            const std::int32_t next = AllocateBlock();
            // The link is written only after the allocation succeeded; until then the old block
            // keeps its former link bytes.
            if (next == 0) return 0;
            std::uint8_t link[4];
            base::store_i32(link, 0, next, order);
            if (!PwriteExact(static_cast<std::int64_t>(previous) * kDbBlockSize - 4, link, 4)) return 0;
            block = next;
            position = 0;
        }
    }
    return 1;
}

// Takes the head of the free list, or else adds one block at the end of the file. The changed list
// head and block count are only in memory until WriteHeader. Gives 0 on failure.
std::int32_t CPostDatabase::AllocateBlock() {
    if (m_state != 1) return 0;
    // Values up to 2 mean an empty list, as block 2 is where the directory starts.
    if (m_header.freeList > 2) {
        const std::int32_t taken = m_header.freeList;
        if (ValidBlock(taken)) {
            std::array<std::uint8_t, kDbBlockSize> block{};
            if (!ReadBlock(taken, block.data())) return 0;
            const std::int32_t link = base::load_i32(block.data(), 508, FileOrder());
            // A free block holds the number of the next one at byte 508. With 40 at the head and
            // 57 in it, 40 is handed out and 57 becomes the head. A link to itself or out of range
            // ends the list.
            m_header.freeList = ValidBlock(link) && link != taken ? link : -1;
            return taken;
        }
        m_header.freeList = -1;  // a free list outside the file holds nothing usable
    }
    if (m_header.blockCount < 1 || m_header.blockCount >= kDbMaxBlock) return 0;
    const std::array<std::uint8_t, kDbBlockSize> zero{};
    const std::int32_t fresh = m_header.blockCount + 1;
    // The block is written before it is counted, so a failed write leaves blockCount as it was.
    if (!WriteBlock(fresh, zero.data())) return 0;
    m_header.blockCount = fresh;
    m_fileBlocks = std::max<std::int64_t>(m_fileBlocks, fresh);
    // A chain may now be one link longer, so the budget grows with the file.
    ++m_linkBudget;
    return fresh;
}

int CPostDatabase::ReadDirectoryPair(DirectoryPair& pair, std::int32_t block) {
    // Block numbers below 2, such as 0 for "none", mean the first directory pair.
    const std::int32_t first = std::max(block, 2);
    pair.SetOrder(FileOrder());
    pair.Clear();
    if (!ValidBlock(first) || !ReadBlock(first, pair.Block(0))) return 0;
    const std::int32_t count = pair.SlotCount();
    // Loops over the slots run up to this count, so a pair with a count out of range is refused.
    if (count < 0 || count > kDbSlots) return 0;
    const std::int32_t second = pair.SecondBlock();
    // The second block is optional. Without one its fields read as zero, since the pair was
    // cleared before.
    if (second != 0 && (!ValidBlock(second) || second == first || !ReadBlock(second, pair.Block(1)))) return 0;
    for (int i = 0; i < kDbSlots; ++i) {
        // In files of these releases the two fields are not used as stored; they are cleared in
        // memory only, so that callers see zeros.
        if (m_header.release <= 140) {
            pair.SetWord(i, DirectoryPair::Kind, 0);
            std::memset(pair.Field(i, DirectoryPair::SubRevision), 0, 4);
        } else if (m_subRevision < 249) {
            std::memset(pair.Field(i, DirectoryPair::SubRevision), 0, 4);
        }
    }
    return 1;
}

int CPostDatabase::WriteDirectoryPair(const DirectoryPair& pair, std::int32_t block) {
    const std::int32_t first = std::max(block, 2);
    // The words in the pair are already in the pair's own order, so writing it to a file of the
    // other order would garble them.
    if (!ValidBlock(first) || pair.Order() != FileOrder()) return 0;
    if (!WriteBlock(first, pair.Block(0))) return 0;
    const std::int32_t second = pair.SecondBlock();
    if (second != 0 && (!ValidBlock(second) || !WriteBlock(second, pair.Block(1)))) return 0;
    return 1;
}

// Gives the nearest indexed block at or before the initial: for 'D', with C and D empty and B at
// 14, it is 14. The search only goes forward, so starting too early merely costs time, while
// starting too late would miss entries. Initials below 'A' start at block 2, those above 'Z' at
// Z's entry.
std::int32_t CPostDatabase::StartBlockFor(char initial) const noexcept {
    const auto c = static_cast<unsigned char>(initial);
    if (c < 'A') return 2;
    for (int i = std::min<int>(c, 'Z') - 'A'; i >= 0; --i) {
        const std::int32_t b = m_header.letterIndex[static_cast<std::size_t>(i)];
        if (b != 0 && ValidBlock(b)) return b;
    }
    return 2;
}

int CPostDatabase::FindDirectorySlot(const char* name, const char* release, const char* version,
                                     std::int32_t& pairBlock, std::int32_t& slot, DirectoryPair* out) {
    DirectoryPair local;
    DirectoryPair& pair = out ? *out : local;
    const auto* n = reinterpret_cast<const std::uint8_t*>(name);
    const auto* r = reinterpret_cast<const std::uint8_t*>(release);
    const auto* v = reinterpret_cast<const std::uint8_t*>(version);

    std::int32_t block = StartBlockFor(name[0]);
    if (!ReadDirectoryPair(pair, block)) return 0;
    block = std::max(block, 2);

    // Candidate for an insertion: the first free slot after the last entry that sorts before the
    // key. `passed` says that such an entry has gone by, which makes an earlier candidate useless.
    // With ADAM, free, free, CARL, a search for BOB gives slot 1.
    std::int32_t candBlock = 0, candSlot = -1;
    bool passed = true;
    bool greater = false;
    std::int32_t stopBlock = block, stopSlot = -1;
    std::int64_t pairsLeft = WalkLimit();
    int found = 0;
    for (;;) {
        const std::int32_t count = pair.SlotCount();
        for (int i = 0; i < count; ++i) {
            if (passed) {
                passed = false;
                candSlot = -1;
            }
            // The end marker sorts after every key, so it stops the walk like a greater entry and
            // a new entry goes before it.
            if (pair.IsEnd(i)) {
                greater = true;
                stopBlock = block;
                stopSlot = i;
                break;
            }
            if (pair.IsFree(i)) {
                if (candSlot < 0) {
                    candBlock = block;
                    candSlot = i;
                }
                continue;
            }
            passed = true;
            const int c = CompareKeys(n, r, v, pair, i);
            if (c > 0) continue;
            if (c < 0) {
                greater = true;
                stopBlock = block;
                stopSlot = i;
                break;
            }
            pairBlock = block;
            slot = i;
            found = 1;
            break;
        }
        if (found || greater) break;
        // A pair that is not full can take the entry behind its last counted slot. Clearing
        // `passed` carries this candidate into the next pair; if that one begins with a greater
        // entry, nothing has to be shifted there.
        if (count < kDbSlots && (candSlot < 0 || passed)) {
            candBlock = block;
            candSlot = count;
            passed = false;
        }
        const std::int32_t next = pair.NextPairLink();
        // The step limit ends the walk when the links form a loop.
        if (next == 0 || --pairsLeft <= 0 || !ValidBlock(next)) break;
        DirectoryPair nextPair;
        // Read into a separate object because ReadDirectoryPair clears its target: after a failure
        // `pair` still holds the last good one.
        if (!ReadDirectoryPair(nextPair, next)) break;
        pair = nextPair;
        block = next;
    }
    if (!found) {
        if (greater && candSlot >= 0) {
            pairBlock = candBlock;
            slot = candSlot;
        } else if (greater) {
            // No free slot before the greater entry: its own place is returned, and
            // InsertDirectoryEntry has to shift or split.
            pairBlock = stopBlock;
            slot = stopSlot;
        } else {
            // No end marker: the directory is damaged, nothing may be inserted.
            pairBlock = block;
            slot = -1;
        }
    }
    // Blank words from older entries are shown as 0 in the caller's copy; the file is not changed.
    // When nothing was found, this copy is the last pair visited, which need not be the one named
    // by pairBlock.
    if (out) {
        for (int i = 0; i < std::min(pair.SlotCount(), kDbSlots); ++i)
            for (auto f : {DirectoryPair::SecondWord, DirectoryPair::ThirdWord, DirectoryPair::Kind})
                if (pair.Word(i, f) == kFourBlanks) pair.SetWord(i, f, 0);
    }
    return found;
}

// Follows the links from `first` and tells whether `second` comes later in the directory. A read
// error or a loop gives false.
bool CPostDatabase::PairPrecedes(std::int32_t first, std::int32_t second) {
    std::int32_t block = first;
    for (std::int64_t left = WalkLimit(); left > 0; --left) {
        DirectoryPair pair;
        if (!ReadDirectoryPair(pair, block)) return false;
        const std::int32_t next = pair.NextPairLink();
        if (next == second) return true;
        if (next == 0 || !ValidBlock(next)) return false;
        block = next;
    }
    return false;
}

// Stores an entry at the place FindDirectorySlot gave for a missing key; that place keeps the
// directory sorted, and its slot -1 is refused here. A free slot is simply filled, an occupied one
// in a pair with room is shifted up, and a full pair is split in two.
int CPostDatabase::InsertDirectoryEntry(const DirectoryEntry& e, std::int32_t a, std::int32_t s) {
    if (m_state != 1 || s < 0 || s >= kDbSlots) return 0;
    DirectoryPair pair;
    if (!ReadDirectoryPair(pair, a)) return 0;
    a = std::max(a, 2);
    // Slots past the count are not part of the directory.
    for (int i = pair.SlotCount(); i < kDbSlots; ++i)
        if (!pair.IsFree(i)) pair.FreeSlot(i);

    bool split = false;
    DirectoryPair added(FileOrder());
    std::int32_t b1 = 0;
    if (!pair.IsFree(s)) {
        if (pair.SlotCount() < kDbSlots) {
            // Runs from the top down so that no slot is overwritten before it was copied: for s =
            // 1 it moves 2 to 3, then 1 to 2. The last slot is free, as the pair is not full.
            for (int i = kDbSlots - 1; i > s; --i) pair.CopySlot(i - 1, i);
        } else {
            if (pair.SecondBlock() == 0) return 0;  // a pair of the oldest format cannot be split
            b1 = AllocateBlock();
            const std::int32_t b2 = b1 ? AllocateBlock() : 0;
            if (b2 == 0) return 0;
            // The blocks are counted on disk before anything refers to them.
            if (!WriteHeader() || ::fdatasync(m_fd) != 0) return 0;
            split = true;
            // The new pair starts as a copy, so it keeps the old link onward; the old pair then
            // links to b1, which puts the new one directly behind it.
            added = pair;
            added.SetSecondBlock(b2);
            added.SetFirstBlockLink(b2);
            pair.SetSecondBlockLink(b1);
            for (int i = s; i < kDbSlots; ++i) pair.FreeSlot(i);
            pair.SetSlotCount(s);
            // Split at s = 1: the old pair keeps slot 0, slots 1 to 3 become 0 to 2 of the new
            // pair, and the new entry goes into slot 1 of the old one. At s = 0 the copy is
            // already right, and the old pair holds just the new entry.
            if (s > 0) {
                for (int i = s; i < kDbSlots; ++i) added.CopySlot(i, i - s);
                for (int i = kDbSlots - s; i < kDbSlots; ++i) added.FreeSlot(i);
                added.SetSlotCount(kDbSlots - s);
            }
            for (int i = 0; i < added.SlotCount(); ++i) {
                const char c = added.Initial(i);
                if (!IsLetter(c) || added.IsFree(i)) continue;
                auto& index = m_header.letterIndex[static_cast<std::size_t>(c - 'A')];
                if (index != a) continue;
                bool stays = false;
                for (int j = 0; j < s; ++j) stays = stays || (!pair.IsFree(j) && pair.Initial(j) == c);
                // A letter that pointed to the old pair moves to the new one only when no entry
                // with that initial stayed behind.
                if (!stays) index = b1;
            }
        }
    }
    // The entry's chain is on disk and counted before the directory names it.
    if (!split && (!WriteHeader() || ::fdatasync(m_fd) != 0)) return 0;

    pair.SetText(s, DirectoryPair::Name, e.name.data(), e.name.size());
    pair.SetText(s, DirectoryPair::Version, e.version.data(), e.version.size());
    pair.SetText(s, DirectoryPair::Release, e.release.data(), e.release.size());
    pair.SetText(s, DirectoryPair::Date, e.date.data(), e.date.size());
    pair.SetText(s, DirectoryPair::Time, e.time.data(), e.time.size());
    pair.SetText(s, DirectoryPair::Machine, e.machine.data(), e.machine.size());
    // The first 24 characters go to the first field, the rest to the second; longer text is cut by
    // SetText.
    pair.SetText(s, DirectoryPair::Description1, e.description.data(), std::min<std::size_t>(e.description.size(), 24));
    const std::string secondHalf = e.description.size() > 24 ? e.description.substr(24) : std::string();
    pair.SetText(s, DirectoryPair::Description2, secondHalf.data(), secondHalf.size());
    pair.SetText(s, DirectoryPair::SubRevision, e.subRevision.data(), e.subRevision.size());
    pair.SetText(s, DirectoryPair::Tag, e.tag.data(), e.tag.size());
    pair.SetWord(s, DirectoryPair::FirstBlock, e.firstBlock);
    pair.SetWord(s, DirectoryPair::LastBlock, e.lastBlock);
    pair.SetWord(s, DirectoryPair::MachineNumber, e.machineNumber);
    pair.SetWord(s, DirectoryPair::SecondWord, e.secondWord);
    pair.SetWord(s, DirectoryPair::ThirdWord, e.thirdWord);
    pair.SetWord(s, DirectoryPair::Kind, e.kind);
    std::memset(pair.Field(s, DirectoryPair::Reserved), ' ', 12);
    pair.SetText(s, DirectoryPair::Signature, reinterpret_cast<const char*>(e.signature.data()), 16);

    // Trailing free slots are not counted, but the new entry always is: with s = 1 and slots 2 and
    // 3 free, the count is 2.
    std::int32_t count = kDbSlots;
    while (count > s + 1 && pair.IsFree(count - 1)) --count;
    pair.SetSlotCount(count);

    // Letter index of the new name's initial (names outside A-Z have none).
    const char initial = pair.Initial(s);
    if (IsLetter(initial)) {
        auto& index = m_header.letterIndex[static_cast<std::size_t>(initial - 'A')];
        // If the index points to the pair right behind this one, the new entry comes before all
        // others with its initial, so the letter has to start here. After a split this also
        // corrects an index just moved to b1.
        if (index == 0 || !ValidBlock(index) || index == pair.NextPairLink()) {
            index = a;
        } else if (index != a) {
            DirectoryPair other;
            int first = -1;
            if (ReadDirectoryPair(other, index)) {
                for (int i = 0; i < other.SlotCount() && first < 0; ++i)
                    if (!other.IsFree(i) && !other.IsEnd(i)) first = i;
            }
            if (first >= 0) {
                // The index must name the pair with the letter's first entry, so it moves back
                // only if the new key sorts before the first real entry of the indexed pair.
                const int c = CompareKeys(pair.Field(s, DirectoryPair::Name), pair.Field(s, DirectoryPair::Release),
                                          pair.Field(s, DirectoryPair::Version), other, first);
                if (c < 0) index = a;
            } else if (PairPrecedes(a, index)) {
                index = a;
            }
        }
    }

    // The new pair is written before the old one that links to it, and the header with the letter
    // index comes last. Until the old pair is rewritten, nothing in the stored directory refers to
    // b1.
    if (split && !WriteDirectoryPair(added, b1)) return 0;
    if (!WriteDirectoryPair(pair, a)) return 0;
    return WriteHeader();
}

// Turns a common release number into the platform's own: "150" becomes "240" on platform 2.
// Platform 1 uses the common numbers as they are; an unknown release or platform gives an empty
// text.
std::string CPostDatabase::ToPlatformRelease(const std::string& release) const {
    if (m_platform == 1) return release;
    if (m_platform < 2 || m_platform > 4) return std::string();
    for (int j = 0; j < 10; ++j)
        if (release == kReleaseCodes[0][j]) return kReleaseCodes[m_platform - 1][j];
    return std::string();
}

// The reverse of ToPlatformRelease. The same text can mean different releases: "160" is "104" on
// platform 2 but "160" on platform 3, so the platform must be known.
std::string CPostDatabase::FromPlatformRelease(const std::string& release) const {
    if (m_platform == 1) return release;
    if (m_platform < 2 || m_platform > 4) return std::string();
    for (int j = 0; j < 10; ++j)
        if (release == kReleaseCodes[m_platform - 1][j]) return kReleaseCodes[0][j];
    return std::string();
}
