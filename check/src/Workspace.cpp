/*
 * Compares a workspace image on disk with the SCM records in a shared table and prints one line
 * for each difference it reports. CheckMain fills the table from the listing before any walk,
 * because the walks look paths up in it. RootWalk or CheckMain starts a walk for each framework,
 * which hands directories to more specific walks by name and ends in FileCheck and
 * CompareAttributes for files. Walks mark the records they meet as visited, and FinalPass then
 * takes up the unmarked ones, so it must come last. Findings raise run_, the status of the current
 * stage, which is merged into overall_ by maximum.
 */
#include "Workspace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qrncheck {

namespace {

// Root directories passed over by exact name, with no report even when SCM does not list them.
// Their records stay unvisited, so FinalPass still compares listed files below them.
constexpr const char* kRootSkipped[] = {".quarn_dir", "ToolsData",   "PLOVInfo",   "JAVA",
                                        "Doc",        "RuntimeView", "sniff_pdfs", "Various"};
// Matched at the start of a root directory's name, so "linux_a" is passed over but "my_linux_a" is
// not.
constexpr const char* kRootPrefixes[] = {"intel_",    "win_",   "aix_",   "hpux_", "irix_",
                                         "solaris_", "linux_", "macos_", "alpha_"};
// Framework directories given straight to GeneralWalk, which does the table lookup itself. One
// that is not listed is therefore reported as QRN010E, not QRN070E.
constexpr const char* kFrameworkGeneral[] = {"liste", "PublicInterfaces", "ProtectedInterfaces",
                                             "PrivateInterfaces"};
// Tested before the fallback lookup in FrameworkWalk, so these directories never give QRN070E.
constexpr const char* kFrameworkSkipped[] = {"lst",
                                             "sniff_pdfs",
                                             "steplib",
                                             "steplib_g",
                                             "various",
                                             "PublicGenerated",
                                             "PrivateGenerated",
                                             "ProtectedGenerated",
                                             "ImportedInterfaces",
                                             "T5Generated"};
// The only subdirectories TestWalk descends into.
constexpr const char* kTestDirectories[] = {"TestCases", "SwitchTestCases", "InputData", "OutputRef",
                                            "ScenarioTestCases"};
// GeneralWalk tests the directory it is given, so these names are passed over at every depth it
// reaches.
constexpr const char* kGeneralSkipped[] = {".sniffdir", "_borders", "_fpclass", "_overlay", "_private",
                                           "_vti_cnf",  "_vti_log", "_vti_pvt", "_vti_script", "_vti_txt"};

// N is deduced from the array, so a name can be added to a list without changing a count
// elsewhere.
template <std::size_t N>
bool NameIn(const CheckString& name, const char* const (&names)[N]) {
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name.Equals(n); });
}

bool StartsWith(const CheckString& name, std::string_view prefix) { return name.View().starts_with(prefix); }

// The text after the last "." begins with "m" or is "doc".
bool IsModuleName(const CheckString& name) {
    // The last dot decides: "A.b.m" and "A.mk" are module names, "A.m.b" is not. A name without a
    // dot is refused here, and one ending in a dot has an empty extension that matches neither
    // test.
    const auto dot = name.View().rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view extension = name.View().substr(dot + 1);
    return extension.starts_with('m') || extension == "doc";
}

void PrintUsage(const char* program) {
    std::fprintf(stderr, "Usage: %s { -h | [-l] [framework1 ... frameworkn] }\n", program);
}

// Prints nothing when no error is set, so callers need not test first.
void PrintErrorLine() {
    if (const auto& error = CurrentError()) {
        std::fprintf(stderr, "%s%s\n", "#ERR# ", error->Message().c_str());
    }
}

// The listing could not be made: the error, or, when the listing command ran
// and failed (which is no error of this program's), its exit code.
void PrintListingFailure() {
    // A current error takes precedence over the exit code. With no error and an exit code of 0,
    // nothing is printed.
    if (CurrentError() || LastCommandExit() == 0) return PrintErrorLine();
    std::fprintf(stderr,
                 "#ERR# QRNCMCommand ended with exit code %d: the product's listing of the workspace could not be "
                 "made (its own messages, if any, are above)\n",
                 LastCommandExit());
}

}  // namespace

// Prints the finding and raises run_ to its status, which is 5 unless a case below changes it.
void WorkspaceChecker::Report(Message message, const CheckString& path) {
    const char* p = path.CStr();
    int status = 5;
    switch (message) {
    case kNotInScm:
        std::fprintf(out_, "QRN010E - File \"%s\" is not in SCM\n", p);
        break;
    case kDirNotInScm:
        std::fprintf(out_, "QRN010E - Directory \"%s\" is not in SCM\n", p);
        break;
    case kWritableNotScm:
        std::fprintf(out_, "QRN020E - File \"%s\" is writable for %s and not for SCM\n", p, kPlatformWord);
        break;
    case kScmWritableNotHere:
        std::fprintf(out_, "QRN030W - File \"%s\" is writable for SCM and not for %s\n", p, kPlatformWord);
        // A warning is printed but does not count: a framework with only QRN030W lines still ends
        // with "Framework ok".
        status = 0;
        break;
    case kScmFileMissing:
        std::fprintf(out_, "QRN040E - SCM file \"%s\" is not in %s\n", p, kPlatformWord);
        break;
    case kScmDirMissing:
        std::fprintf(out_, "QRN040E - SCM directory \"%s\" is not in %s\n", p, kPlatformWord);
        break;
    case kSymbolicLink:
        // Returns before the status is raised, so a suppressed link affects neither the output nor
        // the result.
        if (!linkReport_) {
            return;
        }
        std::fprintf(out_, "QRN050E - Directory \"%s\" is a symbolic link\n", p);
        break;
    case kNotFramework:
        std::fprintf(out_, "QRN060E - Directory \"%s\" is not a framework\n", p);
        break;
    case kNotModule:
        std::fprintf(out_, "QRN070E - Directory \"%s\" is not a module or data\n", p);
        break;
    case kModifiedOutOfScm:
        std::fprintf(out_, "QRN080E - File \"%s\" has been modified out of SCM scope\n", p);
        break;
    case kLastLineIncomplete:
        std::fprintf(out_, "QRN090E - The last line of file \"%s\" is incomplete\n", p);
        break;
    }
    // The maximum keeps an earlier 5 when a warning with 0 follows.
    run_ = std::max(run_, status);
}

// Returns -1 as soon as a directory cannot be read or a framework walk fails. Findings are not
// failures and leave the result at 0.
int WorkspaceChecker::RootWalk(CheckEntry& root) {
    auto* children = Children(root);
    if (children == nullptr) {
        return -1;
    }
    for (CheckEntry* child : *children) {
        if (child->Kind() == kLinkKind) {
            Report(kSymbolicLink, child->Path());
        } else if (child->Kind() == kDirKind) {
            const CheckString& name = child->Name();
            if (NameIn(name, kRootSkipped) ||
                std::any_of(std::begin(kRootPrefixes), std::end(kRootPrefixes),
                            [&](const char* prefix) { return StartsWith(name, prefix); })) {
                continue;
            }
            // The record is only looked up, not marked. FinalPass meets it later, finds a
            // directory where a directory is recorded and prints nothing.
            if (FindEntry(table_, child->Path()) != nullptr) {
                if (FrameworkWalk(*child) != 0) {
                    return -1;
                }
                // Skips the merge below, since FrameworkWalk has already merged its own status.
                continue;
            }
            Report(kNotFramework, child->Path());
        } else {
            // Plain files in the root are not reported here; those that SCM lists are compared in
            // FinalPass.
            continue;
        }
        // A finding of the root itself belongs to no framework walk, whose
        // start would forget it: it counts for the run at once.
        overall_ = std::max(overall_, run_);
    }
    return 0;
}

int WorkspaceChecker::FrameworkWalk(CheckEntry& framework) {
    std::fprintf(out_, "Processing framework \"%s\"\n", framework.Path().CStr());
    // Starts afresh so that "Framework ok" speaks of this framework alone. Whatever run_ held must
    // already be in overall_.
    run_ = 0;
    auto* children = Children(framework);
    if (children == nullptr) {
        return -1;
    }
    for (CheckEntry* child : *children) {
        if (child->Kind() == kFileKind) {
            FileCheck(*child);
            continue;
        }
        // A link at this level is reported and not followed, unlike in GeneralWalk, where links go
        // through FileCheck.
        if (child->Kind() == kLinkKind) {
            Report(kSymbolicLink, child->Path());
            continue;
        }
        if (child->Kind() != kDirKind) {
            continue;
        }
        // The first matching test wins, so the order matters: the fixed names and the module form
        // come before the general lookup, which accepts any other directory that SCM lists.
        const CheckString& name = child->Name();
        int result = 0;
        if (name.Equals("IdentityCard")) {
            result = IdentityCardWalk(*child);
        } else if (NameIn(name, kFrameworkGeneral)) {
            result = GeneralWalk(*child);
        } else if (IsModuleName(name)) {
            if (FindEntry(table_, child->Path()) != nullptr) {
                result = ModuleWalk(*child);
            } else {
                Report(kNotModule, child->Path());
            }
        } else if (name.Equals("FunctionTests")) {
            if (FindEntry(table_, child->Path()) != nullptr) {
                result = TestWalk(*child);
            } else {
                Report(kNotModule, child->Path());
            }
        } else if (NameIn(name, kFrameworkSkipped)) {
            continue;
        } else if (FindEntry(table_, child->Path()) != nullptr) {
            result = GeneralWalk(*child);
        } else {
            Report(kNotModule, child->Path());
        }
        if (result != 0) {
            return -1;
        }
    }
    if (run_ == 0) {
        std::fprintf(out_, "Framework ok\n");
    } else {
        overall_ = std::max(overall_, run_);
    }
    return 0;
}

// Checks only Imakefile.mk among the files directly in the module. Other files and links there are
// passed over without a report, and their records, if listed, are left to FinalPass.
int WorkspaceChecker::ModuleWalk(CheckEntry& module) {
    auto* children = Children(module);
    if (children == nullptr) {
        return -1;
    }
    for (CheckEntry* child : *children) {
        const CheckString& name = child->Name();
        if (child->Kind() == kDirKind) {
            int result = 0;
            if (name.Equals("UnitTests")) {
                result = TestWalk(*child);
            } else if (name.Equals("LocalGenerated") || name.Equals("Objects") || StartsWith(name, "pto_")) {
                continue;
            } else {
                result = GeneralWalk(*child);
            }
            if (result != 0) {
                return -1;
            }
        } else if (child->Kind() == kFileKind && name.Equals("Imakefile.mk")) {
            FileCheck(*child);
        }
    }
    return 0;
}

// Descends into the known test directories only; anything else here is passed over, listed or not.
int WorkspaceChecker::TestWalk(CheckEntry& tests) {
    auto* children = Children(tests);
    if (children == nullptr) {
        return -1;
    }
    for (CheckEntry* child : *children) {
        if (child->Kind() == kDirKind && NameIn(child->Name(), kTestDirectories)) {
            if (GeneralWalk(*child) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

// Walks a directory and all its subdirectories. A directory missing from SCM gives one line and is
// not entered, so its contents add no lines of their own. Links go to FileCheck and are never
// descended into, so a link back to a parent cannot make the recursion endless.
int WorkspaceChecker::GeneralWalk(CheckEntry& directory) {
    if (NameIn(directory.Name(), kGeneralSkipped)) {
        return 0;
    }
    ScmEntry* record = FindEntry(table_, directory.Path());
    if (record == nullptr) {
        Report(kDirNotInScm, directory.Path());
        return 0;
    }
    record->visited = true;
    auto* children = Children(directory);
    if (children == nullptr) {
        return -1;
    }
    // The records of a folder's files are looked up one after the other, each
    // at a place of its own in an index far larger than the cache: the places
    // are asked for all at once, and each record a few files ahead of its
    // check. The folder's hashes go on a stack that its subfolders' walks
    // grow and give back.
    const std::size_t first = hashes_.size();
    // Shrinks the stack on every way out, the early return included. The caller's hashes lie below
    // `size` and stay in place.
    struct Pop {
        std::vector<std::size_t>& hashes;
        std::size_t size;
        ~Pop() { hashes.resize(size); }
    } pop{hashes_, first};
    // This test of the kind must match the one in the second loop, because the hashes are paired
    // with the files by position alone.
    for (CheckEntry* child : *children) {
        if (child->Kind() == kFileKind || child->Kind() == kLinkKind) {
            hashes_.push_back(ScmTable::IndexHash(child->Path()));
            table_.Prefetch(hashes_.back());
        }
    }
    // Taken before any subfolder pushes its own hashes. Positions are kept rather than pointers or
    // iterators, since a subfolder's push may reallocate the vector.
    const std::size_t last = hashes_.size();
    constexpr std::size_t kAhead = 4;
    std::size_t file = first;
    for (CheckEntry* child : *children) {
        if (child->Kind() == kFileKind || child->Kind() == kLinkKind) {
            // With six files from position 0, files 0 and 1 ask for records 4 and 5, and later
            // files ask for none. The bound keeps the index within this folder's hashes.
            if (file + kAhead < last) {
                table_.PrefetchRecord(hashes_[file + kAhead]);
            }
            FileCheck(*child, hashes_[file]);
            ++file;
        } else if (child->Kind() == kDirKind) {
            if (GeneralWalk(*child) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

// Checks the files and links of this one directory; subdirectories are neither entered nor
// reported.
int WorkspaceChecker::IdentityCardWalk(CheckEntry& card) {
    if (card.Name().Equals(".sniffdir")) {
        return 0;
    }
    ScmEntry* record = FindEntry(table_, card.Path());
    if (record == nullptr) {
        Report(kDirNotInScm, card.Path());
        return 0;
    }
    record->visited = true;
    auto* children = Children(card);
    if (children == nullptr) {
        return -1;
    }
    for (CheckEntry* child : *children) {
        if (child->Kind() == kFileKind || child->Kind() == kLinkKind) {
            FileCheck(*child);
        }
    }
    return 0;
}

// For callers that have no hash at hand; GeneralWalk passes the one it computed in advance.
void WorkspaceChecker::FileCheck(CheckEntry& file) { FileCheck(file, ScmTable::IndexHash(file.Path())); }

// `hash` must be the ScmTable::IndexHash of this file's own path, or the lookup may miss its
// record.
void WorkspaceChecker::FileCheck(CheckEntry& file, std::size_t hash) {
    // Comes before the lookup, so a name ending in "%" is not reported as missing from SCM.
    if (file.Path().View().ends_with('%')) {
        return;
    }
    ScmEntry* record = FindEntry(table_, file.Path(), hash);
    if (record == nullptr) {
        Report(kNotInScm, file.Path());
        return;
    }
    // Set before the link is resolved, so FinalPass does not take the record up again even when
    // the link leads nowhere.
    record->visited = true;
    CheckEntry* target = ResolveLink(&file);
    if (target == nullptr) {
        ClearError();
        return;
    }
    // For a link, the attributes are those of its target, while messages show the link's own path.
    // A link to a directory counts as met and is not compared.
    if (target->Kind() == kFileKind) {
        CompareAttributes(*record, *target, file.Path());
    }
}

// Chooses the checks by the record. A file writable in SCM is expected to change, so its size and
// time are not compared but its last line is examined; any other file must match its recorded size
// and time.
void WorkspaceChecker::CompareAttributes(const ScmEntry& record, CheckEntry& file, const CheckString& shown) {
    const bool writable = CanAccess(file, Access::Write);
    bool lastLineDue = false;
    if (record.scmWritable || record.scmWritable2) {
        if (!writable) {
            Report(kScmWritableNotHere, shown);
        }
        lastLineDue = true;
    } else {
        if (writable) {
            Report(kWritableNotScm, shown);
        }
        // The attributes may be used only after this succeeds. A file whose attributes cannot be
        // read gets no QRN080E line, and the error is dropped so that the run goes on.
        if (ReadAttributes(file) != 0) {
            ClearError();
            return;
        }
        // Both must match exactly: a recorded size of 120 against 121 on disk, or a time one
        // second apart, is enough for the report.
        if (file.attributes->size != record.size || file.attributes->modificationTime != record.time) {
            Report(kModifiedOutOfScm, shown);
        }
    }
    // An empty file has no last line and is passed over. The attributes are read here because the
    // branch for writable files has not done so.
    if (lastLineDue && !record.noLineCheck && ReadAttributes(file) == 0 && file.attributes->size > 0) {
        const auto last = LastByte(file);
        if (last && *last != '\n') {
            Report(kLastLineIncomplete, shown);
        }
    }
    // Failures in these checks do not stop the run, and an error left set could later be printed
    // as the cause of something else.
    ClearError();
}

// Looks from the SCM side for what the walks did not meet: records whose file is gone, and files
// in places the walks pass over.
void WorkspaceChecker::FinalPass() {
    run_ = 0;
    table_.ForEach([this](ScmEntry& record) {
        if (record.visited) {
            return;
        }
        CheckEntry* entry = MakeEntry(nullptr, record.path);
        if (entry == nullptr) {
            ClearError();
            Report(record.isDirectory ? kScmDirMissing : kScmFileMissing, record.path);
            return;
        }
        // The kind is judged on what the link leads to, so a link to a directory satisfies a
        // directory record.
        if (entry->Kind() == kLinkKind) {
            entry = ResolveLink(entry);
            if (entry == nullptr) {
                ClearError();
                Report(kScmFileMissing, record.path);
                return;
            }
        }
        // The kind on disk must agree with the record. A file found for a directory record, or a
        // directory for a file record, counts as missing.
        switch (entry->Kind()) {
        case kFileKind:
            if (record.isDirectory) {
                Report(kScmDirMissing, record.path);
            } else {
                CompareAttributes(record, *entry, record.path);
            }
            break;
        case kDirKind:
            if (!record.isDirectory) {
                Report(kScmFileMissing, record.path);
            }
            break;
        default:
            Report(kScmFileMissing, record.path);
            break;
        }
    });
    overall_ = std::max(overall_, run_);
}

// Returns 0 for help, 12 without an image directory, 13 when the listing fails, 14 when a walk
// fails and 15 for a bad option; otherwise it returns the checker's status.
int CheckMain(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "QRNCheck";
    bool linkReport = true;
    bool badOption = false;
    std::vector<std::string> frameworks;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h") {
            PrintUsage(program);
            std::fputs("  -h            print this text and stop\n"
                       "  -l            do not report directories that are symbolic links (QRN050E)\n"
                       "  framework...  check these frameworks of QRN_IMAGE_DIR only (default: the whole image)\n",
                       stderr);
            return 0;
        }
        if (arg == "-l") {
            linkReport = false;
        } else if (arg.starts_with('-')) {
            // Only noted, so that a later -h still wins: "-x -h" prints the help and returns 0.
            badOption = true;
        } else {
            std::string name(arg);
            // "Fw//" becomes "Fw", so the path built from the name does not end in a separator.
            while (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
                name.pop_back();
            }
            frameworks.push_back(std::move(name));
        }
    }
    if (badOption) {
        std::fputs("#ERR# ", stderr);
        PrintUsage(program);
        return 15;
    }
    const char* image = std::getenv("QRN_IMAGE_DIR");
    if (image == nullptr || *image == '\0') {
        std::fprintf(stderr, "%sRun the command \"qrn_ch_ws\" before\n", "#ERR# ");
        // That command belongs to the configuration-management product; the
        // variable is all it would give this program. Empty names no folder.
        std::fprintf(stderr,
                     "#ERR# QRN_IMAGE_DIR is %s: set it to the workspace image folder that the product's "
                     "listing describes, as in QRN_IMAGE_DIR=img QRNCheck\n",
                     image == nullptr ? "not set" : "empty");
        return 12;
    }
    const CheckString imageDir = CheckString::FromC(image);
    ScmTable table;
    WorkspaceChecker checker(stdout, table, linkReport);

    // Without names, one listing covers the whole image, followed by one walk and one final pass.
    if (frameworks.empty()) {
        if (ListWorkspace(table, CheckString(), imageDir) != 0) {
            PrintListingFailure();
            return 13;
        }
        CheckEntry* root = MakeRootEntry(imageDir.View());
        if (root == nullptr || checker.RootWalk(*root) != 0) {
            PrintErrorLine();
            return 14;
        }
        checker.FinalPass();
        return checker.OverallStatus();
    }
    // Each framework is listed, walked and finished before the next. The table and overall_ carry
    // over, so a clean framework does not hide findings in an earlier one.
    for (const std::string& name : frameworks) {
        const CheckString target = imageDir.Concat("/").Concat(name);
        if (ListWorkspace(table, target, imageDir) != 0) {
            PrintListingFailure();
            return 13;
        }
        // The listing command gets the target as typed, while the walk starts from its normalised
        // path.
        std::string path(target.View());
        if (Normalise(path) != 0) {
            PrintErrorLine();
            return 14;
        }
        CheckEntry* framework = MakeEntry(nullptr, path);
        if (framework == nullptr || checker.FrameworkWalk(*framework) != 0) {
            PrintErrorLine();
            return 14;
        }
        checker.FinalPass();
    }
    return checker.OverallStatus();
}

}  // namespace qrncheck
