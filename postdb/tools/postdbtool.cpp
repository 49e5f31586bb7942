// postdbtool: a developer's look into post databases (not a deliverable).
//
//   postdbtool create FILE [PAIRS]         an empty database (5 pairs by default)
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
// and exit status 1. Numbered messages take their texts from the English
// catalogue of the installation (tolv_lib). The lock text is never printed.
#include "InstallNames.h"
#include "MessageCatalog.h"
#include "Messages.h"
#include "PostDatabase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int List(const char* file) {
    CPostDatabase db = MakeDb();
    if (int rc = db.SetFileAndReadDirectory(file, 1); rc != 0) {
        std::cerr << file << ": cannot be read (open result " << rc << ")\n";
        return 1;
    }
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
    return 0;
}

int Find(const char* file, const char* name) {
    CPostDatabase db = MakeDb();
    if (db.SetFileAndReadDirectory(file, 1) != 0) return 1;
    VersionInfo info;
    if (!db.FindEntry(name, &info)) {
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
    if (int rc = db.OpenDatabase(0); rc != 0) {
        std::cerr << file << ": cannot be opened (result " << rc << ")\n";
        return 1;
    }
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
    if (int rc = db.SetFileAndReadDirectory(source, 0); rc != 0) {
        std::cerr << source << ": cannot be read (open result " << rc << ")\n";
        return 1;
    }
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    CMessageCatalog::Instance().Load(GetInstallName(kNameLanguageFolder, kLetterCatalogue) + "english\\" +
                                     GetInstallName(kNameLanguageFile, kLetterCatalogue));
    const std::string command = argv[1];
    if (command == "create" && argc <= 4) {
        CPostDatabase db = MakeDb();
        const int pairs = argc == 4 ? std::atoi(argv[3]) : 5;
        const int rc = db.CreateDatabase(0, 1, argv[2], pairs, 1);
        if (rc != 0) std::cerr << argv[2] << ": not created (result " << rc << ")\n";
        return rc == 0 ? 0 : 1;
    }
    if (command == "list" && argc == 3) return List(argv[2]);
    if (command == "find" && argc == 4) return Find(argv[2], argv[3]);
    if (command == "dump" && argc == 3) return Dump(argv[2]);
    if (command == "copy" && (argc == 4 || argc == 5)) return Copy(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    return Usage();
}
