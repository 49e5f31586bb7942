// The walk of a workspace image against the SCM table and its report: one
// coded line per difference on the output, the statuses that make the exit
// code, and the program's main flow.
#pragma once

#include "CheckLib.h"
#include "ScmListing.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace qrncheck {

// Report lines; the number is the message's code (11 and 41 are the
// directory forms of 10 and 40).
enum Message {
    kNotInScm = 10,
    kDirNotInScm = 11,
    kWritableNotScm = 20,
    kScmWritableNotHere = 30,
    kScmFileMissing = 40,
    kScmDirMissing = 41,
    kSymbolicLink = 50,
    kNotFramework = 60,
    kNotModule = 70,
    kModifiedOutOfScm = 80,
    kLastLineIncomplete = 90,
};

// The word the messages give this system where the SCM's word is "SCM".
inline constexpr const char* kPlatformWord = "UNIX";

class WorkspaceChecker {
public:
    WorkspaceChecker(std::FILE* out, ScmTable& table, bool linkReport)
        : out_(out), table_(table), linkReport_(linkReport) {}

    // The walks: 0, or -1 with the current error set when a directory could
    // not be read.
    int RootWalk(CheckEntry& root);
    int FrameworkWalk(CheckEntry& framework);
    // Every record not visited, looked up in the workspace.
    void FinalPass();

    int OverallStatus() const noexcept { return overall_; }

private:
    void Report(Message message, const CheckString& path);
    int ModuleWalk(CheckEntry& module);
    int TestWalk(CheckEntry& tests);
    int GeneralWalk(CheckEntry& directory);
    int IdentityCardWalk(CheckEntry& card);
    void FileCheck(CheckEntry& file);
    // The same with the path's ScmTable::IndexHash.
    void FileCheck(CheckEntry& file, std::size_t hash);
    // Messages name `shown`: the path walked or listed, not a link's target.
    void CompareAttributes(const ScmEntry& record, CheckEntry& file, const CheckString& shown);

    std::FILE* out_;
    ScmTable& table_;
    bool linkReport_;
    int run_ = 0;
    int overall_ = 0;
    // The hashes of the files of the folders the general walk is in, the
    // innermost last.
    std::vector<std::size_t> hashes_;
};

// The whole program: arguments, environment, listings, walks and final
// passes; returns the exit code. std::bad_alloc passes through to the caller.
int CheckMain(int argc, char** argv);

}  // namespace qrncheck
