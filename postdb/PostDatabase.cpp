// The post database operations: the in-memory directory, full names, creating,
// loading, saving, copying and importing entries.
#include "PostDatabase.h"
#include "RegularFile.h"

#include "HostPath.h"
#include "InstallNames.h"
#include "Messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int32_t kMsgNotFound = 204001110;
constexpr std::int32_t kMsgNotADatabase = 204001141;
constexpr std::int32_t kMsgNewerRelease = 204001240;
// Not shown by itself: LoadEntry pushes it as an argument for kMsgNewerRelease.
constexpr std::int32_t kMsgNewerReleaseReason = 204001244;
constexpr std::int32_t kMsgTargetReadOnly = 204001400;
constexpr std::int32_t kMsgOldForeignOrder = 204001410;
constexpr std::int32_t kMsgLockedForWrite = 204001430;
constexpr std::int32_t kMsgExportFile = 204001440;
constexpr std::int32_t kMsgReleaseTooOld = 204001460;
constexpr std::int32_t kMsgLockedForRead = 204001470;
constexpr std::int32_t kMsgOlderFormat = 204001520;
constexpr std::int32_t kMsgNinetyNine = 204001590;
constexpr std::int32_t kMsgCopyNeedsName = 204001600;
constexpr std::int32_t kMsgNoEntries = 204001610;

// Text that is not a number counts as 0. FindEntry relies on this, since it takes version 0 as a
// request for the last version.
std::int32_t FixedNumber(const char* text, std::int32_t width) {
    std::int32_t value = 0;
    if (TextToNumber(value, CWideString(text, width)) != 0) return 0;
    return value;
}

// The bytes of a fixed field up to its first zero byte.
std::string UpToZero(const std::string& field) { return field.substr(0, field.find('\0')); }

CWideString Trimmed(const std::string& bytes) {
    CWideString out;
    FixedFieldToWide(out, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    return out;
}

// A fixed field's narrow bytes, blank padded, as the name of a list item shows.
std::string TrimBlanks(const char* bytes, std::size_t width) {
    // Stops at the first blank, not at the trailing ones, so a field "AB CD" gives "AB".
    std::size_t n = 0;
    while (n < width && bytes[n] != ' ' && bytes[n] != 0) ++n;
    return std::string(bytes, n);
}

// Release 160 is left out of the list name: MILL01 of release 160 is listed as "MILL01", of
// release 150 as "MILL01.150".
CWideString ListNameOf(const char* name, const std::string& release) {
    CWideString list = Trimmed(std::string(name, 8));
    CWideString rel = Trimmed(release);
    if (rel.View() != u"160") {
        list += ".";
        list += rel;
    }
    return list;
}

// Release bytes (3) of a list item, zero filled as the field compares.
std::array<char, 3> ReleaseBytes(const std::string& release) {
    std::array<char, 3> r{};
    std::memcpy(r.data(), release.data(), std::min<std::size_t>(release.size(), 3));
    return r;
}

CWideString NarrowText(const std::string& s) {
    const std::u16string wide = NarrowToWide(s);
    return CWideString(wide.data(), static_cast<std::int32_t>(wide.size()));
}

}  // namespace

// --- rules -----------------------------------------------------------------------

bool CPostDatabase::ReadPassed() const {
    // A database without a lock text is open to everyone. The password loses its trailing blanks
    // before the comparison, because the lock text is kept in a blank-padded field.
    if (m_lockText.IsEmpty()) return true;
    CWideString password = m_password;
    password.TrimRight();
    return m_lockText.Compare(password) == 0;
}

int CPostDatabase::ReadAllowed() const { return ReadPassed() ? 1 : 0; }

// Gives the first reason that forbids writing, or 0 when writing is allowed. The sub-revision must
// be exactly 249, the value CreateDatabaseFile gives a new file, and a later one is refused as
// well.
std::int32_t CPostDatabase::WriteRuleMessage() const {
    if (!ReadPassed()) return kMsgLockedForWrite;
    if (m_header.release <= 140 || m_subRevision != 249) return kMsgOlderFormat;
    const std::int32_t cls = GetDatabaseClass();
    if (cls == 2 || cls == 3) return kMsgExportFile;
    return 0;
}

// Shows the reason itself, so callers just stop when it returns false.
bool CPostDatabase::ApplyWriteRules() {
    const std::int32_t message = WriteRuleMessage();
    if (message == 0) return true;
    Show(message, m_fileName);
    return false;
}

bool CPostDatabase::ApplyReadRule() {
    if (ReadPassed()) return true;
    Show(kMsgLockedForRead, m_fileName);
    return false;
}

// --- full names ---------------------------------------------------------------------

int CPostDatabase::ParseFullName(const CWideString& fullName, char* name, char* release, char* version) {
    // Splits NAME[.REL][;VER] into fixed fields without a closing zero: "mill01.150;3" gives
    // "MILL01  ", "150" and "03". Empty text returns 0 with the fields untouched.
    const std::u16string_view t = fullName.View();
    if (t.empty()) return 0;
    const std::size_t dot = t.find(u'.');
    const std::size_t semi = t.find(u';');
    // A dot behind the semicolon, as in "MILL01;1.160", is no full name.
    if (dot != std::u16string_view::npos && semi != std::u16string_view::npos && dot >= semi) return 0;
    auto part = [](std::u16string_view v) { return CWideString(v.data(), static_cast<std::int32_t>(v.size())); };

    // When neither mark is present both positions are npos, and substr then takes the whole text
    // as the name. Longer names are cut to 8 characters.
    CWideString n = part(t.substr(0, dot != std::u16string_view::npos ? dot : semi));
    n.TrimRight();
    n.MakeUpper();
    WideToFixedField(name, 8, n.Left(8));

    if (dot == std::u16string_view::npos) {
        std::memcpy(release, "160", 3);
    } else {
        const std::size_t end = semi == std::u16string_view::npos ? t.size() : semi;
        CWideString r = part(t.substr(dot + 1, end - dot - 1));
        r.TrimRight();
        WideToFixedField(release, 3, r.Left(3));
    }

    if (semi == std::u16string_view::npos) {
        // Two blanks stand for "no version given"; FixedNumber turns them into 0.
        std::memcpy(version, "  ", 2);
    } else {
        CWideString v = part(t.substr(semi + 1));
        v.TrimRight();
        // Versions are stored with two digits, so "3" has to become "03" to match a directory
        // slot.
        if (v.GetLength() == 1) v = CWideString("0") + v;
        WideToFixedField(version, 2, v.Left(2));
    }
    return 1;
}

// The reverse of ParseFullName, except that a leading zero or blank of the version is dropped:
// version "03" gives "MILL01.150;3", version "12" stays as it is.
CWideString CPostDatabase::BuildFullName(const char* name, const char* release, const char* version) {
    std::string s = TrimBlanks(name, 8) + "." + TrimBlanks(release, 3) + ";";
    if (version[0] != '0' && version[0] != ' ' && version[0] != 0) s += version[0];
    if (version[1] != 0) s += version[1];
    return NarrowText(s);
}

// Works on the list in memory, which must therefore be up to date. Versions are held in ascending
// order, so the first one of this release found from the back is the highest. A release not yet
// present starts at "01", and 9 is followed by "10".
int CPostDatabase::NextVersionNumber(const char* name, const char* release, char* version) {
    std::int32_t last = 0;
    for (const auto& post : m_posts) {
        if (std::memcmp(post.name.data(), name, 8) != 0) continue;
        for (auto it = post.versions.rbegin(); it != post.versions.rend(); ++it) {
            if (std::memcmp(ReleaseBytes(it->release).data(), release, 3) == 0) {
                last = it->version;
                break;
            }
        }
        break;
    }
    // The field holds two digits, so 99 is the highest version and nothing can follow it.
    if (last > 98) {
        // The catalogue text is a format for the 8-character name as stored.
        PushMessageArg("s", 0, 0.0, CWideString(std::string(name, 8).c_str()));
        Show(kMsgNinetyNine);
        return 0;
    }
    const std::int32_t next = last + 1;
    version[0] = static_cast<char>('0' + next / 10);
    version[1] = static_cast<char>('0' + next % 10);
    return 1;
}

// --- the directory list ---------------------------------------------------------

int CPostDatabase::SetFileAndReadDirectory(const CWideString& fileName, int withComments) {
    SetDatabaseFileName(fileName);
    return ReadDirectory(withComments);
}

// The old list goes first, so it is empty when the file cannot be opened. The result is 0 or the
// error code of OpenDatabase.
int CPostDatabase::ReadDirectory(int withComments) {
    ClearDirectoryList();
    if (const int rc = OpenDatabase(0); rc != 0) return rc;
    DirectoryPair pair;
    // The directory chain starts at block 2, right behind the header block, where
    // CreateDatabaseFile puts the first pair.
    if (ReadDirectoryPair(pair, 2)) {
        // Limits the number of pairs visited, so links that lead back to an earlier pair cannot
        // keep the loop running.
        std::int64_t pairsLeft = WalkLimit();
        for (;;) {
            bool end = false;
            AddPairToList(pair, withComments, end);
            const std::int32_t next = pair.NextPairLink();
            if (end || next == 0 || --pairsLeft <= 0 || !ValidBlock(next)) break;
            if (!ReadDirectoryPair(pair, next)) break;
        }
    }
    CloseDatabase();
    return 0;
}

// Sets end when the end marker is met and otherwise leaves it alone, so the caller clears it for
// each pair. With comments the database must be open, because they are read from the entries' own
// blocks.
void CPostDatabase::AddPairToList(DirectoryPair& pair, int withComments, bool& end) {
    constexpr std::int32_t kFourBlanks = 0x20202020;
    for (int i = 0; i < pair.SlotCount(); ++i) {
        if (pair.IsEnd(i)) {
            end = true;
            return;
        }
        // Free slots may lie between used ones, so they are passed over and do not end the scan.
        if (pair.IsFree(i)) continue;
        const std::string name = pair.Text(i, DirectoryPair::Name);
        const std::string release = UpToZero(pair.Text(i, DirectoryPair::Release));
        const std::string version = pair.Text(i, DirectoryPair::Version);
        const std::int32_t kind = pair.Word(i, DirectoryPair::Kind);

        // Compares with the last post in the list only. Versions of one post are grouped because
        // slots with the same name follow each other, also across two pairs.
        if (m_posts.empty() || std::memcmp(m_posts.back().name.data(), name.data(), 8) != 0) {
            PostListItem post;
            post.kind = kind;
            std::memcpy(post.name.data(), name.data(), 8);
            m_posts.push_back(std::move(post));
        }
        PostListItem& post = m_posts.back();
        // Set again for every version, so the list name ends up with the release of the last one.
        post.listName = ListNameOf(name.data(), release);

        VersionListItem item;
        item.kind = kind;
        item.fullName = BuildFullName(name.data(), pair.Text(i, DirectoryPair::Release).data(), version.data());
        item.version = FixedNumber(version.data(), 2);
        item.release = release;
        item.date = UpToZero(pair.Text(i, DirectoryPair::Date));
        item.time = UpToZero(pair.Text(i, DirectoryPair::Time));
        item.machine = UpToZero(pair.Text(i, DirectoryPair::Machine));
        item.description = UpToZero(pair.Description(i));
        item.subRevision = UpToZero(pair.Text(i, DirectoryPair::SubRevision));
        // Signature and tag are taken only when the pair has a second block; otherwise both stay
        // empty in the list.
        if (pair.SecondBlock() != 0) {
            item.signature = UpToZero(pair.Text(i, DirectoryPair::Signature));
            item.tag = Trimmed(UpToZero(pair.Text(i, DirectoryPair::Tag)));
        }
        item.machineNumber = pair.Word(i, DirectoryPair::MachineNumber);
        item.secondWord = pair.Word(i, DirectoryPair::SecondWord);
        item.thirdWord = pair.Word(i, DirectoryPair::ThirdWord);
        // A word filled with four blanks counts as not set. Left as it is, it would make
        // CountEntriesByKind take the entry for a dedicated one.
        if (item.secondWord == kFourBlanks) item.secondWord = 0;
        if (item.thirdWord == kFourBlanks) item.thirdWord = 0;
        if (withComments) ReadEntryComments(item.comments, pair.Word(i, DirectoryPair::FirstBlock), *this);
        post.versions.push_back(std::move(item));
    }
}

// Keeps the list sorted by name, then release, then version, as NextVersionNumber needs it. Adding
// 150;2 to a post with 150;1 and 160;1 puts it between the two.
void CPostDatabase::AddVersionToList(const char* name, VersionListItem item) {
    std::int64_t at = static_cast<std::int64_t>(m_posts.size()) - 1;
    while (at >= 0 && std::memcmp(m_posts[static_cast<std::size_t>(at)].name.data(), name, 8) > 0) --at;
    if (at >= 0 && std::memcmp(m_posts[static_cast<std::size_t>(at)].name.data(), name, 8) == 0) {
        PostListItem& post = m_posts[static_cast<std::size_t>(at)];
        const auto rel = ReleaseBytes(item.release);
        std::int64_t j = static_cast<std::int64_t>(post.versions.size()) - 1;
        // Stops at the last version that sorts below the new one; when there is none, j is -1 and
        // the insertion goes to the front.
        for (; j >= 0; --j) {
            const VersionListItem& v = post.versions[static_cast<std::size_t>(j)];
            const int c = std::memcmp(ReleaseBytes(v.release).data(), rel.data(), 3);
            if (c < 0 || (c == 0 && v.version < item.version)) break;
        }
        // Has to come before the insertion, which moves the item and its release away.
        post.listName = ListNameOf(name, item.release);
        post.versions.insert(post.versions.begin() + (j + 1), std::move(item));
        return;
    }
    PostListItem post;
    post.kind = item.kind;
    std::memcpy(post.name.data(), name, 8);
    post.listName = ListNameOf(name, item.release);
    post.versions.push_back(std::move(item));
    // at is the last post with a smaller name, or -1, so at + 1 is the sorted place even in an
    // empty list.
    m_posts.insert(m_posts.begin() + (at + 1), std::move(post));
}

// An index out of range returns 0 and leaves out unchanged; valid indexes run from 0 to
// GetPostCount() - 1.
int CPostDatabase::GetPostInfo(std::int32_t post, PostInfo& out) const {
    if (post < 0 || post >= GetPostCount()) return 0;
    const PostListItem& p = m_posts[static_cast<std::size_t>(post)];
    out.kind = p.kind;
    out.listName = p.listName;
    out.versions = static_cast<std::int32_t>(p.versions.size());
    return 1;
}

// Both indexes count from 0 and refer to the list in memory, so they may point to another entry
// after the directory is read again or an entry is added.
int CPostDatabase::GetVersionInfo(std::int32_t post, std::int32_t version, VersionInfo& out) const {
    if (post < 0 || post >= GetPostCount()) return 0;
    const PostListItem& p = m_posts[static_cast<std::size_t>(post)];
    if (version < 0 || version >= static_cast<std::int32_t>(p.versions.size())) return 0;
    const VersionListItem& v = p.versions[static_cast<std::size_t>(version)];
    out.fullName = v.fullName;
    out.date = Trimmed(v.date);
    out.time = Trimmed(v.time);
    out.machine = Trimmed(v.machine);
    out.description = Trimmed(v.description);
    out.comments = v.comments;
    out.subRevision = Trimmed(v.subRevision);
    out.tag = v.tag;
    out.kind = v.kind;
    out.version = v.version;
    out.machineNumber = v.machineNumber;
    out.secondWord = v.secondWord;
    out.thirdWord = v.thirdWord;
    return 1;
}

// Searches the list in memory and does not touch the file, so a directory must have been read
// before. out may be null when the caller only asks whether the entry exists.
int CPostDatabase::FindEntry(const CWideString& fullName, VersionInfo* out) const {
    char name[8], release[3], version[2];
    if (!ParseFullName(fullName, name, release, version)) return 0;
    const CWideString bare = Trimmed(std::string(name, 8));
    const std::int32_t wanted = FixedNumber(version, 2);
    for (std::size_t p = 0; p < m_posts.size(); ++p) {
        const PostListItem& post = m_posts[p];
        if (post.listName.CompareNoCase(bare) != 0) continue;
        if (post.versions.empty()) return 0;
        std::int64_t hit = -1;
        // Without a version the post's last one is taken, provided it has the wanted release,
        // which is 160 when the name gives none.
        if (wanted == 0) {
            if (std::memcmp(ReleaseBytes(post.versions.back().release).data(), release, 3) == 0)
                hit = static_cast<std::int64_t>(post.versions.size()) - 1;
        } else {
            for (std::size_t v = 0; v < post.versions.size() && hit < 0; ++v)
                if (std::memcmp(ReleaseBytes(post.versions[v].release).data(), release, 3) == 0 &&
                    post.versions[v].version == wanted)
                    hit = static_cast<std::int64_t>(v);
        }
        if (hit < 0) return 0;
        if (out) GetVersionInfo(static_cast<std::int32_t>(p), static_cast<std::int32_t>(hit), *out);
        return 1;
    }
    return 0;
}

int CPostDatabase::CountEntriesByKind(EntryCounts* counts) {
    if (!counts) return 0;
    // The result can be ignored: when the file cannot be read the list is empty and the counters
    // come out as 0.
    ReadDirectory(0);
    if (counts->flags & 1) {
        counts->generated = counts->notGenerated = counts->models = counts->dedicated = 0;
        for (const auto& post : m_posts)
            for (const auto& v : post.versions) {
                // The order of the tests decides: a model is a model whatever its words say, and a
                // second word outweighs a machine number. An entry resaved with force has second
                // word 1 and so counts as dedicated.
                if (v.kind == kEntryModel) ++counts->models;
                else if (v.secondWord != 0) ++counts->dedicated;
                else if (v.machineNumber != 0) ++counts->notGenerated;
                else ++counts->generated;
            }
    }
    return 1;
}

// --- creating ------------------------------------------------------------------------

int CPostDatabase::CreateDatabase(std::int32_t ownerNumber, std::int32_t databaseClass, const CWideString& fileName,
                                  std::int32_t pairs, std::int32_t compression) {
    // Not exclusive, so an existing file of this name is emptied and replaced.
    return CreateDatabaseFile(ownerNumber, databaseClass, fileName, pairs, compression, false);
}

// Returns 0, or 2 when a database is already open in this object or the file cannot be opened,
// locked or emptied, 3 when the header cannot be written, and 4 or 5 for the first or second block
// of a directory pair. A failed write leaves the incomplete file in place.
int CPostDatabase::CreateDatabaseFile(std::int32_t ownerNumber, std::int32_t databaseClass,
                                      const CWideString& fileName, std::int32_t pairs, std::int32_t compression,
                                      bool exclusive) {
    if (m_state != 0) return 2;
    if (ownerNumber == 0) ownerNumber = InstallationOwnerNumber();
    SetDatabaseFileName(fileName);
    const std::string path = base::host_path(m_narrowFileName);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0) | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    // Truncate only once no other writer holds the file.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // The lock covers the whole file, since its length is 0, and does not wait. It belongs to this
    // open file and not to the process, so another open of the same file in this program conflicts
    // with it too.
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return 2;
    }
    m_fd = fd;
    m_state = 1;
    // Keeps the last block, 2 * pairs + 1, within kDbMaxBlock. With 5 pairs the file has 11
    // blocks: the header in block 1 and the pairs in 2 to 11.
    pairs = std::clamp(pairs, 1, (kDbMaxBlock - 1) / 2);
    m_fileBlocks = 2 * static_cast<std::int64_t>(pairs) + 1;

    DatabaseHeader h;
    h.blockCount = 2 * pairs + 1;
    h.freeList = -1;
    h.release = kDbRelease;
    h.magic = m_magic;
    h.databaseClass = databaseClass;
    h.ownerNumber = ownerNumber;
    h.lockText.fill(' ');
    std::memcpy(h.revisionText.data(), "0602", 4);
    h.reserved = 0;
    std::memcpy(h.subRevisionText.data(), "0249", 4);
    h.compression = compression;
    m_header = h;
    // These numbers must agree with the texts written to the header above; WriteRuleMessage tests
    // m_subRevision and not the text.
    m_revision = 602;
    m_subRevision = 249;
    m_lockText.Empty();

    int result = 0;
    std::array<std::uint8_t, kDbBlockSize> block{};
    h.Encode(block.data(), FileOrder());
    if (!WriteBlock(1, block.data())) result = 3;
    else std::memcpy(m_headerOnDisk.data(), block.data(), kDbHeaderSize);
    // Pair p takes blocks 2p and 2p + 1 and links on to block 2p + 2, so three pairs are chained
    // 2, 4, 6. The first failing write ends the loop.
    for (std::int32_t p = 1; p <= pairs && result == 0; ++p) {
        DirectoryPair pair(FileOrder());
        for (int i = 0; i < kDbSlots; ++i) pair.FreeSlot(i);
        pair.SetSecondBlock(2 * p + 1);
        pair.SetFirstBlockLink(2 * p + 1);
        pair.SetSecondBlockLink(2 * p + 2);
        // The last pair has a single slot holding the end marker, where AddPairToList stops, and
        // its zero links end the chain for ReadDirectory.
        if (p == pairs) {
            pair.SetSlotCount(1);
            *pair.Field(0, DirectoryPair::Name) = static_cast<std::uint8_t>(EndMarker());
            pair.SetFirstBlockLink(0);
            pair.SetSecondBlockLink(0);  // the chain ends here
        }
        if (!WriteBlock(2 * p, pair.Block(0))) result = 4;
        else if (!WriteBlock(2 * p + 1, pair.Block(1))) result = 5;
    }
    CloseFile();
    m_state = 0;
    GetModificationTime();
    return result;
}

// --- loading and saving ------------------------------------------------------------

int CPostDatabase::LoadEntry(std::unique_ptr<CData>& entry, const CWideString& fullName, int upgrade,
                             int conversion) {
    // An empty entry is created with the kind found in the directory. An object passed in is
    // filled in place without a check of its kind, and after a failure it may hold a mixture of
    // old and new data.
    char name[8], release[3], version[2];
    if (!ParseFullName(fullName, name, release, version)) return 0;
    if (OpenDatabase(0) != 0) return 0;
    // From here on the file is open, so every failing return goes through this to close it.
    auto fail = [this] {
        CloseDatabase();
        return 0;
    };
    if (!ApplyReadRule()) return fail();
    const std::int32_t releaseNumber = FixedNumber(release, 3);
    // Entries of release 129 or older are loaded only when the file has the machine's own byte
    // order.
    if (releaseNumber <= 129 && ForeignOrder()) {
        Show(kMsgOldForeignOrder, m_fileName);
        return fail();
    }
    if (releaseNumber > 160) {
        // The arguments are pushed before Show, which uses them for its text.
        PushMessageArg("t", kMsgNewerReleaseReason);
        PushMessageArg("s", 0, 0.0, fullName);
        Show(kMsgNewerRelease);
        return fail();
    }
    std::int32_t pairBlock = 0, slot = 0;
    DirectoryPair pair;
    // pair keeps the directory blocks of the slot found; the fields below and the signature passed
    // to ReadEntry are taken from it.
    if (!FindDirectorySlot(name, release, version, pairBlock, slot, &pair)) {
        Show(kMsgNotFound, BuildFullName(name, release, version));
        return fail();
    }
    const bool created = !entry;
    if (created) {
        entry = EntryFactory(pair.Word(slot, DirectoryPair::Kind));
        if (!entry) return fail();
    }
    CData& e = *entry;
    // The directory values go into the entry before ReadEntry runs, because it already uses
    // m_thirdWord, m_subRevision, m_fullName and m_byteOrder.
    FixedFieldToWide(e.m_machineDescriptor, reinterpret_cast<const char*>(pair.Field(slot, DirectoryPair::Machine)), 25);
    const std::string description = pair.Description(slot);
    FixedFieldToWide(e.m_description, description.data(), static_cast<std::int32_t>(description.size()));
    CWideString stored = Trimmed(std::string(name, 8));
    // The last two characters of the stored name are the post number: "MILL01" splits into "MILL"
    // and 1. A name of two characters or fewer leaves the post name empty.
    const std::int32_t keep = std::max(stored.GetLength() - 2, 0);
    e.m_postName = stored.Left(keep);
    std::int32_t number = 0;
    TextToNumber(number, stored.Mid(keep));
    e.m_postNumber = number;
    e.m_fullName = fullName;
    // Date (11 characters) and time (12) are joined without a separator; SaveEntry cuts them apart
    // again at position 11 when it keeps the date.
    e.m_dateTime = CWideString(reinterpret_cast<const char*>(pair.Field(slot, DirectoryPair::Date)), 11);
    e.m_dateTime += CWideString(reinterpret_cast<const char*>(pair.Field(slot, DirectoryPair::Time)), 12);
    e.m_machineNumber = pair.Word(slot, DirectoryPair::MachineNumber);
    e.m_secondWord = pair.Word(slot, DirectoryPair::SecondWord);
    e.m_thirdWord = pair.Word(slot, DirectoryPair::ThirdWord);
    FixedFieldToWide(e.m_subRevision, reinterpret_cast<const char*>(pair.Field(slot, DirectoryPair::SubRevision)), 4);
    // The order the data is stored in. ReadEntry or its upgrade changes it to the machine's order
    // once the areas are swapped.
    e.m_byteOrder = m_fileOrder;

    const int result = e.ReadEntry(pair.Word(slot, DirectoryPair::FirstBlock), name, release, version,
                                   pair.Field(slot, DirectoryPair::Signature), upgrade, conversion, *this);
    // Only an entry created here is dropped; an object of the caller stays with the caller.
    if (!result && created) entry.reset();
    CloseDatabase();
    return result;
}

// Always adds a new version and never replaces one. The version in fullName is ignored: with
// versions 1 to 3 in the list, saving "MILL01.160;1" writes version 4 and returns that name in
// fullName.
int CPostDatabase::SaveEntry(CWideString& fullName, CData& entry, std::int32_t machineNumber,
                             std::int32_t secondWord, std::int32_t thirdWord, int keepDate) {
    if (OpenDatabase(1) != 0) return 0;
    auto fail = [this] {
        CloseDatabase();
        return 0;
    };
    if (!ApplyWriteRules()) return fail();
    const std::int32_t kind = EntryKindOf(&entry);
    if (kind < 0) return fail();
    char name[8], release[3], version[2];
    if (!ParseFullName(fullName, name, release, version)) return fail();
    if (!NextVersionNumber(name, release, version)) return fail();
    const std::int32_t releaseNumber = FixedNumber(release, 3);
    if (releaseNumber <= 130) {
        Show(kMsgReleaseTooOld, fullName);
        return fail();
    }
    std::int32_t pairBlock = 0, slot = 0;
    // If the list in memory was out of date, the new number may already be in the file; the save
    // then stops. Otherwise pairBlock and slot say where the directory entry goes, and a negative
    // slot means there is no place.
    if (FindDirectorySlot(name, release, version, pairBlock, slot) || slot < 0) return fail();

    char date[12] = {}, time[13] = {};
    if (keepDate) {
        const std::string stamp = WideToNarrow(entry.m_dateTime.View());
        // The buffers are zero filled and one byte longer than the text, so a short or empty stamp
        // still gives terminated strings.
        std::memcpy(date, stamp.data(), std::min<std::size_t>(stamp.size(), 11));
        if (stamp.size() > 11) std::memcpy(time, stamp.data() + 11, std::min<std::size_t>(stamp.size() - 11, 12));
    } else {
        DateTimeText(date, time);
    }

    std::array<std::uint8_t, 17> signature{};
    std::int32_t firstBlock = 0, lastBlock = 0;
    // The data is written before the directory entry, so a write that fails leaves no slot
    // pointing to an incomplete entry.
    if (!entry.WriteEntry(signature.data(), name, release, version, date, time, firstBlock, lastBlock, machineNumber,
                          secondWord, *this))
        return fail();

    DirectoryEntry e;
    e.signature = signature;
    // The 17th byte is forced to zero; the signature proper is the 16 characters before it, which
    // the list item takes below.
    e.signature[16] = 0;
    e.name.assign(name, 8);
    e.release.assign(release, 3);
    e.version.assign(version, 2);
    e.date = date;
    e.time = time;
    e.firstBlock = firstBlock;
    e.lastBlock = lastBlock;
    char machine[25], description[48];
    WideToFixedField(machine, 25, entry.m_machineDescriptor);
    WideToFixedField(description, 48, entry.m_description);
    e.machine.assign(machine, 25);
    e.description.assign(description, 48);
    e.machineNumber = machineNumber;
    e.secondWord = secondWord;
    e.thirdWord = thirdWord;
    e.kind = kind;
    // The tag is copied from the image of a post. A model, or an image too short to hold it, gets
    // blanks.
    e.tag.assign(kTagTextLength, ' ');
    if (kind != kEntryModel && entry.GetImage() && entry.GetImageSize() >= kTagTextOffset + kTagTextLength)
        e.tag.assign(reinterpret_cast<const char*>(entry.GetImage()) + kTagTextOffset, kTagTextLength);
    e.subRevision = WideToNarrow(entry.m_subRevision.View());
    // "FORCENEW" is a request and not a sub-revision: from release 150 on it is stored as "0602".
    if (releaseNumber >= 150 && e.subRevision == "FORCENEW") e.subRevision = "0602";
    if (!InsertDirectoryEntry(e, pairBlock, slot)) return fail();

    // The list item is built from the same values as the directory entry, so the list matches the
    // file without reading it again.
    VersionListItem item;
    item.kind = kind;
    item.fullName = BuildFullName(name, release, version);
    item.comments = entry.GetCommentsText();
    item.version = FixedNumber(version, 2);
    item.release = UpToZero(e.release);
    item.date = UpToZero(e.date.substr(0, 11));
    item.time = UpToZero(e.time.substr(0, 12));
    item.machine = e.machine;
    item.description = e.description;
    item.subRevision = UpToZero(e.subRevision.substr(0, 4));
    item.signature = UpToZero(std::string(reinterpret_cast<const char*>(e.signature.data()), 16));
    item.tag = Trimmed(e.tag);
    item.machineNumber = machineNumber;
    item.secondWord = secondWord;
    item.thirdWord = thirdWord;
    // Both names are set before the item is moved into the list on the way out.
    fullName = item.fullName;
    entry.m_fullName = item.fullName;
    // Needed for the next save: NextVersionNumber looks at this list, and copying several versions
    // of a post in a row would otherwise give them the same number.
    AddVersionToList(name, std::move(item));
    CloseDatabase();
    return 1;
}

// Loads with upgrade and saves the result as a further version with its old date; saveName comes
// back with the new version. force sets the second word to 1 whatever the entry had.
int CPostDatabase::ResaveEntry(const CWideString& loadName, CWideString& saveName, int force) {
    std::unique_ptr<CData> entry;
    if (!LoadEntry(entry, loadName, 1, 0)) return 0;
    return SaveEntry(saveName, *entry, entry->m_machineNumber, force ? 1 : entry->m_secondWord, entry->m_thirdWord, 1);
}

// --- copying and importing ------------------------------------------------------------

bool CPostDatabase::SameFileAs(const CWideString& other) const {
    // Compares device and inode, so a link or another spelling of the path is recognised as the
    // same file. A target that does not exist yet counts as different.
    struct stat a {}, b {};
    if (::stat(base::host_path(m_narrowFileName).c_str(), &a) != 0) return false;
    if (::stat(base::host_path(WideToNarrow(other.View())).c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies one entry into target with its date kept. Restamping changes the release in the name to
// 160; the version is numbered by the target in any case. An object passed as given is saved as it
// is, without loading.
int CPostDatabase::CopyOne(CPostDatabase& target, const CWideString& loadName, bool restamp, CData* given) {
    CWideString saveName = loadName;
    if (restamp) {
        char name[8], release[3], version[2];
        if (!ParseFullName(loadName, name, release, version)) return 0;
        saveName = BuildFullName(name, "160", version);
    }
    if (given)
        return target.SaveEntry(saveName, *given, given->m_machineNumber, given->m_secondWord, given->m_thirdWord, 1);
    std::unique_ptr<CData> entry;
    // The data is upgraded only when the name becomes release 160, so the release in the name and
    // the layout of the data stay together.
    if (!LoadEntry(entry, loadName, restamp ? 1 : 0, 0)) return 0;
    return target.SaveEntry(saveName, *entry, entry->m_machineNumber, entry->m_secondWord, entry->m_thirdWord, 1);
}

// Returns 0 when done and 1 when an entry could not be copied. For another file, 4 is a read-only
// target, 5 a failure to open or read it, 6 a target file that cannot be used, 7 a failed creation
// and 8 a missing target that may not be created. Within one file, 2 is a refused database class
// and 3 a missing entry name.
int CPostDatabase::CopyDatabaseEntries(const CopyRequest& request) {
    if (request.target != this && !SameFileAs(request.targetFile)) {
        CPostDatabase work(m_platform, GetInstallName(kNameLockMode, kLetterAny));
        CPostDatabase* target = request.target;
        bool kept = false;
        if (target) {
            if (target->m_state == 2) {
                Show(kMsgTargetReadOnly, request.targetFile);
                return 4;
            }
            if (target->m_state == 0) {
                if (!target->OpenKept(1)) return 5;
                // Remembers that the target was opened here, so a target the caller had already
                // opened is left open at the end.
                kept = true;
                // Versions are numbered from the target's directory as it is now.
                if (target->ReadDirectory(0) != 0) {
                    target->CloseKept();
                    return 5;
                }
            }
        } else {
            target = &work;
            const std::string path = base::host_path(WideToNarrow(request.targetFile.View()));
            // Opened just to learn whether the file exists; the descriptor is closed again before
            // work opens the file in its own way.
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                // Only a target that does not exist is created; it is never truncated.
                if (errno != ENOENT) return 6;
                // Copy modes 1 and 11 demand a target that already exists.
                if (request.copyMode == 1 || request.copyMode == 11) return 8;
                // Room for the entries to be copied plus 20 more: 30 versions give h = 50 and (50
                // + 4) / 4 = 13 pairs, a single entry 6 pairs.
                std::int32_t h = 20;
                if (request.entryName.IsEmpty())
                    for (const auto& post : m_posts) h += static_cast<std::int32_t>(post.versions.size());
                // Exclusive, so a file that someone else creates after the test above makes this
                // fail and is not overwritten.
                if (work.CreateDatabaseFile(request.ownerNumber, 1, request.targetFile, (h + 4) / 4,
                                            request.compression, true) != 0)
                    return 7;
                if (!work.OpenKept(1)) return 5;
            } else {
                ::close(fd);
                work.SetDatabaseFileName(request.targetFile);
                work.m_password = request.password;
                if (!work.OpenKept(1)) return 6;
                // The directory is read so that new versions are numbered after those present, and
                // the password must match the target's lock text.
                if (work.ReadDirectory(0) != 0 || !work.ApplyReadRule()) {
                    work.CloseKept();
                    return 6;
                }
            }
            kept = true;
        }
        // Entries from a database older than release 140 are always brought to 160, others only
        // with a copy mode above 10. Mode 11 is thus mode 1 with restamping.
        const bool restamp = m_header.release < 140 || request.copyMode > 10;
        int ok = 1;
        if (request.entry) {
            ok = CopyOne(*target, request.entryName, restamp, request.entry);
        } else if (!request.entryName.IsEmpty()) {
            ok = CopyOne(*target, request.entryName, restamp, nullptr);
        } else {
            // The names are copied out first, so the loop does not depend on the list staying
            // unchanged while entries are loaded.
            std::vector<CWideString> names;
            for (const auto& post : m_posts)
                for (const auto& v : post.versions) names.push_back(v.fullName);
            // Stops at the first entry that fails; those copied before it remain in the target.
            for (const auto& name : names)
                if (!(ok = CopyOne(*target, name, restamp, nullptr))) break;
        }
        if (kept) target->CloseKept();
        return ok ? 0 : 1;
    }

    // The target is this very file.
    const std::int32_t cls = GetDatabaseClass();
    if (cls == 2 || cls == 3) return 2;
    int ok = 0;
    if (request.entry) {
        // Saved as a new version of its own entry, under its full name. The
        // post name alone lacks the entry's two-digit number ("MILL" of
        // MILL01) and its release, so a save under it would start another
        // entry, MILL.160;1, instead of the next version of MILL01.
        CWideString name = request.entry->m_fullName;
        ok = SaveEntry(name, *request.entry, request.entry->m_machineNumber, request.entry->m_secondWord,
                       request.entry->m_thirdWord, 1);
    } else if (!request.entryName.IsEmpty()) {
        // A copy, because ResaveEntry writes the new full name into its second argument while the
        // first still names the entry to load.
        CWideString name = request.entryName;
        ok = ResaveEntry(request.entryName, name, 0);
    } else {
        // Without a name the whole database would be copied into itself, which is refused.
        Show(kMsgCopyNeedsName);
        return 3;
    }
    return ok ? 0 : 1;
}

// Returns 1 when all entries were taken over, otherwise 0. The write rules of this database are
// checked before the other file is opened.
int CPostDatabase::ImportFile(const CWideString& fileName, const CWideString& password) {
    if (m_state == 0) {  // the rules apply to the header as it is now
        if (OpenDatabase(0) != 0) return 0;
        CloseDatabase();
    }
    if (!ApplyWriteRules()) return 0;
    if (IsDedicatedPostFile(fileName)) return ImportDedicatedPostFile(fileName);

    CPostDatabase work(m_platform, GetInstallName(kNameLockMode, kLetterAny));
    work.SetDatabaseFileName(fileName);
    work.m_messages = 0;  // one message says why the file is refused
    if (work.OpenDatabase(0) != 0) {
        Show(kMsgNotADatabase, fileName);
        return 0;
    }
    work.CloseDatabase();
    // Messages are on again from here, so a wrong password or an entry that cannot be loaded is
    // reported.
    work.m_messages = m_messages;
    work.m_password = password;
    if (!work.ApplyReadRule()) return 0;
    work.ReadDirectory(0);
    if (work.GetPostCount() == 0) {
        Show(kMsgNoEntries);
        return 0;
    }
    CopyRequest request;
    request.copyMode = 1;
    request.ownerNumber = GetOwnerNumber();
    request.targetFile = m_fileName;
    request.password = m_lockText;
    // The copy runs on work and this database is the receiver. Importing a database into itself is
    // noticed by SameFileAs and ends with code 3, since the request names no entry.
    request.target = this;
    request.compression = 1;
    return work.CopyDatabaseEntries(request) == 0 ? 1 : 0;
}

// ImportDedicatedPostFile is in DedicatedImport.cpp, with the post reader.

int IsDedicatedPostFile(const CWideString& fileName) {
    // Looks at the first two bytes only. A file that cannot be opened or is shorter than two bytes
    // is answered with 0, and ImportFile then tries it as a database.
    const std::string path = base::host_path(WideToNarrow(fileName.View()));
    const int fd = base::open_regular(path, O_RDONLY);
    if (fd < 0) return 0;
    unsigned char first[2] = {};
    const bool ok = ::pread(fd, first, 2, 0) == 2;
    ::close(fd);
    return ok && first[0] == 'K' && first[1] == 15 ? 1 : 0;
}
