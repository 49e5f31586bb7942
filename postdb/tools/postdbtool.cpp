// postdbtool: a developer's look into post databases (not a deliverable).
//
//   postdbtool create FILE [PAIRS]         a new empty database (5 pairs by default);
//                                          never over an existing file
//   postdbtool list FILE                   every version with its directory texts
//   postdbtool find FILE NAME              one entry by full name (NAME, NAME.REL, NAME.REL;n)
//   postdbtool dump FILE                   header fields and the directory pairs as stored
//   postdbtool copy SOURCE TARGET [NAME]   copies every entry (or one) into TARGET,
//                                          creating it when it does not exist
//
// Entries are copied through the entry classes, as an import copies them:
// each is loaded with its signature checked, converted to the target's byte
// order, and saved signed for the target's owner, compressed only when the
// target's header says so. A copy that cannot be made ends with a message
// and exit status 1; so does a file that does not open as a database (named
// with the cause) and, for list and find, a directory whose chain of pairs
// breaks off (named with where). Numbered messages take their texts from
// the English catalogue of the installation (tolv_lib). The lock text is
// never printed.
//
// create writes the database under a temporary name beside FILE, synced, and
// gives it FILE's name only once it is whole; it refuses a FILE that exists
// and a PAIRS count that is not a number from 1 to the most the format's
// 24-bit block numbers can address.
#include "HostPath.h"
#include "InstallNames.h"
#include "MessageCatalog.h"
#include "Messages.h"
#include "PostDatabase.h"
#include "StandardOutput.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string Narrow(const CWideString& s) { return WideToNarrow(s.View()); }

int Usage() {
    std::cerr << "usage: postdbtool create FILE [PAIRS] | list FILE | find FILE NAME | dump FILE |"
                 " copy SOURCE TARGET [NAME]\n";
    return 2;
}

CPostDatabase MakeDb() { return CPostDatabase(GetPlatformNumber(), GetInstallName(kNameLockMode, kLetterAny)); }

void PrintVersion(const VersionInfo& v) {
    std::printf("  %-16s kind %d  machine %d  words %d %d  %s%s  sub-revision %s  tag '%s'\n",
                Narrow(v.fullName).c_str(), v.kind, v.machineNumber, v.secondWord, v.thirdWord, Narrow(v.date).c_str(),
                Narrow(v.time).c_str(), Narrow(v.subRevision).c_str(), Narrow(v.tag).c_str());
    if (!v.machine.IsEmpty()) std::printf("    machine:     %s\n", Narrow(v.machine).c_str());
    if (!v.description.IsEmpty()) std::printf("    description: %s\n", Narrow(v.description).c_str());
    if (!v.comments.IsEmpty()) std::printf("    comments:    %s\n", Narrow(v.comments).c_str());
}

// Why a database did not open, from the result of its opening and a look at
// the file: what the user can change.
std::string OpenCause(const char* file, int rc) {
    const std::string path = base::host_path(file);
    struct stat st {};
    switch (rc) {
    case 2: return "no file name was given";
    case 3: return "its lock file cannot be made (another program has the database open, or left the lock file behind)";
    case 4:
        if (::stat(path.c_str(), &st) != 0)
            return errno == ENOENT ? "there is no such file" : std::string(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) return "it is a folder, not a post database file";
        if (!S_ISREG(st.st_mode)) return "it is not a regular file, so not a post database";
        if (const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd < 0) {
            return std::strerror(errno);
        } else {
            ::close(fd);
        }
        return "another program holds it open for writing";
    case 5:
        if (::stat(path.c_str(), &st) == 0 && st.st_size < kDbHeaderSize)
            return "it is not a post database: at " + std::to_string(st.st_size) +
                   " bytes it is shorter than a database's header";
        return "it is not a post database, or a damaged one: its header lacks the post database's mark";
    default: return "the database is open already";
    }
}

// Opening failures are told here with their cause, in place of the
// database's own message (whose text needs the installation's catalogue).
int OpenFailed(const char* file, const char* what, int rc) {
    std::cerr << file << ": " << what << ": " << OpenCause(file, rc) << " (open result " << rc << ")\n";
    return 1;
}

// Reading a directory stops quietly where its chain of pairs breaks; the
// tool walks the chain again to say so: empty when it reaches the end marker,
// else where and how it breaks.
std::string DirectoryDamage(CPostDatabase& db) {
    if (db.OpenDatabase(0) != 0) return "it cannot be opened again";
    std::string damage = "the chain of directory pairs runs in a circle";
    std::int32_t block = 2;
    for (std::int64_t guard = db.WalkLimit(); guard > 0; --guard) {
        DirectoryPair pair;
        if (!db.ReadDirectoryPair(pair, block)) {
            damage = "the directory pair at block " + std::to_string(block) + " cannot be read";
            break;
        }
        bool end = false;
        for (int i = 0; i < pair.SlotCount() && !end; ++i) end = pair.IsEnd(i);
        if (end) {
            damage.clear();
            break;
        }
        if (pair.NextPairLink() == 0) {
            damage = "the directory ends at block " + std::to_string(block) + " without its end marker";
            break;
        }
        block = pair.NextPairLink();
    }
    db.CloseDatabase();
    return damage;
}

int Damaged(const char* file, const std::string& damage) {
    std::cerr << file << ": the database is damaged: " << damage << ", so entries past that point are not listed\n";
    return 1;
}

int List(const char* file) {
    CPostDatabase db = MakeDb();
    db.SetMessageSwitch(0);
    if (int rc = db.SetFileAndReadDirectory(file, 1); rc != 0) return OpenFailed(file, "cannot be read", rc);
    db.SetMessageSwitch(1);
    for (std::int32_t p = 0; p < db.GetPostCount(); ++p) {
        PostInfo post;
        db.GetPostInfo(p, post);
        std::printf("%s (kind %d, %d version%s)\n", Narrow(post.listName).c_str(), post.kind, post.versions,
                    post.versions == 1 ? "" : "s");
        for (std::int32_t v = 0; v < post.versions; ++v) {
            VersionInfo info;
            db.GetVersionInfo(p, v, info);
            PrintVersion(info);
        }
    }
    if (const std::string damage = DirectoryDamage(db); !damage.empty()) return Damaged(file, damage);
    return 0;
}

int Find(const char* file, const char* name) {
    CPostDatabase db = MakeDb();
    db.SetMessageSwitch(0);
    if (int rc = db.SetFileAndReadDirectory(file, 1); rc != 0) return OpenFailed(file, "cannot be read", rc);
    db.SetMessageSwitch(1);
    VersionInfo info;
    if (!db.FindEntry(name, &info)) {
        if (const std::string damage = DirectoryDamage(db); !damage.empty()) return Damaged(file, damage);
        std::printf("%s: not found\n", name);
        return 1;
    }
    PrintVersion(info);
    return 0;
}

std::string Field(const DirectoryPair& pair, int slot, enum DirectoryPair::Field f) {
    std::string s = pair.Text(slot, f);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = '.';
    return s;
}

int Dump(const char* file) {
    CPostDatabase db = MakeDb();
    db.SetDatabaseFileName(file);
    db.SetMessageSwitch(0);
    if (int rc = db.OpenDatabase(0); rc != 0) return OpenFailed(file, "cannot be opened", rc);
    db.SetMessageSwitch(1);
    const DatabaseHeader& h = db.Header();
    std::printf("byte order %c  blocks %d  free list %d  release %d  class %d  owner %d  %s\n", db.GetFileByteOrder(),
                h.blockCount, h.freeList, h.release, db.GetDatabaseClass(), db.GetOwnerNumber(),
                db.ReadAllowed() ? "not locked" : "locked");
    std::printf("revision %d  sub-revision %d  compression %d\nletter index:", db.GetRevision(), db.GetSubRevision(),
                h.compression);
    for (int i = 0; i < 26; ++i)
        if (h.letterIndex[static_cast<std::size_t>(i)]) std::printf(" %c=%d", 'A' + i, h.letterIndex[static_cast<std::size_t>(i)]);
    std::printf("\n");
    std::int32_t block = 2;
    for (std::int64_t guard = db.WalkLimit(); guard > 0 && block != 0; --guard) {
        DirectoryPair pair;
        if (!db.ReadDirectoryPair(pair, block)) {
            std::printf("pair %d: unreadable\n", block);
            break;
        }
        std::printf("pair %d (second block %d, next %d): %d slot%s\n", block, pair.SecondBlock(), pair.NextPairLink(),
                    pair.SlotCount(), pair.SlotCount() == 1 ? "" : "s");
        bool end = false;
        for (int i = 0; i < pair.SlotCount(); ++i) {
            if (pair.IsFree(i)) {
                std::printf("  %d: free\n", i);
                continue;
            }
            if (pair.IsEnd(i)) {
                std::printf("  %d: end marker\n", i);
                end = true;
                continue;
            }
            std::printf("  %d: '%s' release '%s' version '%s' kind %d  chain %d..%d  words %d %d %d  sub-revision '%s'\n", i,
                        Field(pair, i, DirectoryPair::Name).c_str(), Field(pair, i, DirectoryPair::Release).c_str(),
                        Field(pair, i, DirectoryPair::Version).c_str(), pair.Word(i, DirectoryPair::Kind),
                        pair.Word(i, DirectoryPair::FirstBlock), pair.Word(i, DirectoryPair::LastBlock),
                        pair.Word(i, DirectoryPair::MachineNumber), pair.Word(i, DirectoryPair::SecondWord),
                        pair.Word(i, DirectoryPair::ThirdWord), Field(pair, i, DirectoryPair::SubRevision).c_str());
        }
        if (end) break;
        block = pair.NextPairLink();
    }
    db.CloseDatabase();
    return 0;
}

int Copy(const char* source, const char* target, const char* name) {
    CPostDatabase db = MakeDb();
    db.SetMessageSwitch(0);
    if (int rc = db.SetFileAndReadDirectory(source, 0); rc != 0) return OpenFailed(source, "cannot be read", rc);
    db.SetMessageSwitch(1);
    CopyRequest request;
    request.entryName = name ? name : "";
    request.targetFile = target;
    request.compression = 1;
    const int rc = db.CopyDatabaseEntries(request);
    if (rc == 0) return 0;
    static const char* const kWhy[] = {
        "",
        ("an entry could not be loaded from the source or saved into the target (see above); entries copied "
         "before it stay in the target"),
        "the target is the source, an exported file",
        "a copy within one database needs an entry name",
        "the target is open for reading",
        "the target cannot be opened for writing",
        "the target cannot be opened, read or unlocked",
        "the target cannot be created",
        "the target does not exist",
    };
    std::cerr << "postdbtool: copy from " << source << " to " << target << " failed: "
              << (rc > 0 && rc < static_cast<int>(std::size(kWhy)) ? kWhy[rc] : "unexpected result") << " (result "
              << rc << ")\n";
    return 1;
}

// The most directory pairs a database can have: pair p takes blocks 2p and
// 2p + 1, and block numbers are 24 bits.
constexpr std::int32_t kMostPairs = (kDbMaxBlock - 1) / 2;

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Gives `from` the name `to` unless `to` exists (then false with EEXIST).
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a new link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

int Create(const char* file, const char* pairsText) {
    std::int32_t pairs = 5;
    if (pairsText) {
        const char* end = pairsText + std::strlen(pairsText);
        long long n = 0;
        const auto [at, ec] = std::from_chars(pairsText, end, n);
        if (ec != std::errc() || at != end || *pairsText == '-' || n < 1 || n > kMostPairs) {
            std::cerr << "postdbtool: " << pairsText << " is not a pair count: give a number from 1 to " << kMostPairs
                      << " (the most a database's 24-bit block numbers can address)\n";
            return 1;
        }
        pairs = static_cast<std::int32_t>(n);
    }
    const std::string target = base::host_path(file);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        std::cerr << "postdbtool: " << file << " exists: create makes a new database only, and never replaces a file;"
                     " remove it first or give another name\n";
        return 1;
    }
    if (errno != ENOENT) {
        std::cerr << "postdbtool: " << file << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // A new name of its own beside the target (a rename stays in one file system).
    const std::string folder = FolderOf(target);
    std::string temporary;
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, "/.postdbtool-%08x", static_cast<unsigned>(random()));
        temporary = folder + name;
        fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        std::cerr << "postdbtool: " << file << ": not created: " << std::strerror(errno) << "\n";
        return 1;
    }
    struct stat made {};
    ::fstat(fd, &made);
    CPostDatabase db = MakeDb();
    errno = 0;
    const int rc = db.CreateDatabase(0, 1, temporary.c_str(), pairs, 1);
    // The system's word for a write that failed (a full disk, say).
    int cause = rc != 0 ? errno : 0;
    // Still the file made above (the database is written by name), whole on disk.
    struct stat now {};
    const bool same = ::lstat(temporary.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino;
    bool done = rc == 0 && same;
    if (done && ::fsync(fd) != 0) {
        cause = errno;
        done = false;
    }
    ::close(fd);
    if (done && !RenameNoReplace(temporary, target)) {
        const int err = errno;
        std::cerr << "postdbtool: " << file << ": not created: "
                  << (err == EEXIST ? "a file of that name appeared meanwhile, and is kept" : std::strerror(err))
                  << "\n";
        done = false;
    } else if (!done) {
        std::cerr << "postdbtool: " << file << ": not created: "
                  << (cause ? std::strerror(cause)
                            : !same ? "the file was replaced while it was written"
                                    : "the database could not be written")
                  << " (result " << (rc != 0 ? rc : 2) << ")\n";
    }
    if (!done) {
        if (same) ::unlink(temporary.c_str());
        return 1;
    }
    SyncPath(folder, O_RDONLY | O_DIRECTORY);
    return 0;
}

}  // namespace

static int run(int argc, char** argv) {
    if (argc < 3) return Usage();
    CMessageCatalog::Instance().Load(GetInstallName(kNameLanguageFolder, kLetterCatalogue) + "english\\" +
                                     GetInstallName(kNameLanguageFile, kLetterCatalogue));
    const std::string command = argv[1];
    if (command == "create" && argc <= 4) return Create(argv[2], argc == 4 ? argv[3] : nullptr);
    if (command == "list" && argc == 3) return List(argv[2]);
    if (command == "find" && argc == 4) return Find(argv[2], argv[3]);
    if (command == "dump" && argc == 3) return Dump(argv[2]);
    if (command == "copy" && (argc == 4 || argc == 5)) return Copy(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    return Usage();
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1, "postdbtool: "); }
