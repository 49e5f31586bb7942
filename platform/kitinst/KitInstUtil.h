// Installation checks and services of the sample installers: rights,
// folders, free space, the tables of contents of a medium and of a
// destination, and the copy command.
//
// Test settings (environment), for answers a test cannot otherwise produce:
//   KVX_INS_AVAIL_KB=N     the free space of every destination, in KiB;
//   KVX_INS_AVAIL_FAILS=N  the first N free-space queries of the process fail;
//   KVX_INS_FAT=1          every destination counts as FAT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TocMedia.h"

// 1 when the effective user is root, else 0.
int KVXInsIsRoot();
// The temporary folder: TMPDIR when set and not empty, else /tmp (trailing
// "/" removed).
std::string KVXInsGetTempDir();
// The base folder of default destinations.
std::string GetDefaultUnloadDir();

// 1 when the destination (or its nearest existing ancestor) lies on a FAT
// file system, else 0.
int KVXInsIsFat(std::string_view destination);
// The free space for an unprivileged user below the destination (its nearest
// existing ancestor), in KiB: 0, or -1 with the system's text in `message`.
int KVXInsComputeAvailSpace(std::string_view destination, uint64_t& availableKB, std::string& message);

// 0 when the text is acceptable as a destination folder: an absolute path
// without control characters and without an empty, "." or ".." component;
// else -1 with `message`.
int KVXInsCheckSyntaxDir(std::string_view destination, std::string& message);

// Classifies a destination: 3 absent; 1 a folder without a regular file
// control/PRESENT; 2 a folder with one; -1 with `message` for anything else
// (not a folder, cannot be read). The batch's form passes an empty text as
// second argument.
int KVXInsCheckEmptyDir(std::string_view destination, std::string& message);
int KVXInsCheckEmptyDir(std::string_view destination, std::string_view unused, std::string& message);

// Creates a folder (mode 0755) and its missing parents; an existing folder
// is a success. -1 with errno of the call that failed.
int KVXInsCreateDirectory(std::string_view folder);

// Reads the medium's table. 0 with the table, or with no table (null) for a
// file without any record; -1 with "file:line: reason" or the system's text
// for a missing, unreadable (not a regular file) or malformed file.
int InitMediaToc(std::string_view path, std::unique_ptr<KVXINSMediaToc>& toc, std::string& message);
// Reads a destination's PRESENT the same way: 0 (null table for a file
// without records) or -2 with the message.
int InitInstallToc(std::string_view path, std::unique_ptr<KVXINSInstToc>& toc, std::string& message);

// -1 with `message` when the medium lists no sample-set package, else 0.
int KVXInsCheckMediaSMP(const KVXINSMediaToc* media, std::string& message);
// 0 with `message` when the destination's GA level is not the medium's,
// else 1.
int KVXInsCheckInstallSMP(const KVXINSInstToc* installed, const KVXINSMediaToc* media, std::string& message);
// 0 with `message` when the destination records no GA level, else 1.
int KVXInsCheckPrereqGA(const KVXINSInstToc* installed, const KVXINSMediaToc* media, std::string& message);

// Progress of a copy: bytes copied so far, total bytes of the source tree,
// and whether the copy has ended.
using KVXInsProgress = std::function<void(uint64_t copied, uint64_t total, bool done)>;

// Runs a command given as an argv (never through a command interpreter).
// The one command is
//     XCopy /Q /E /I /S <source> <target>
// which copies the source folder's tree into the target folder (created
// when absent) in this process: files (mode 0644, or 0755 when the source
// is executable by its owner) written under a temporary name and renamed
// into place, folders (0755), symbolic links as links, modification times
// kept, set-id and sticky bits never; other entries are left out with a
// line in the output. No link is followed, on either side. The unit's files
// are flushed to disk before the answer. 1 with "N File(s) copied" in
// `output`, else 0 with the reason (and nothing left under a temporary
// name). Any other argv is refused (0, "unknown command").
int KVXInsCommande(const std::vector<std::string>& argv, std::string& output, const KVXInsProgress& progress = {});
