// What the configuration-management product (SCM) holds for a workspace: the
// lines of its listing command, kept as records in a table keyed by path.
#pragma once

#include "CheckLib.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qrncheck {

// One line of the listing.
struct ScmEntry {
    CheckString name;           // field 1; kept, used by no rule
    CheckString path;           // the image directory, "/", field 2; the key
    bool isDirectory = false;   // field 3 is 1
    bool noLineCheck = false;   // field 4 is 0: exempt from the last-line check
    bool scmWritable = false;   // field 5 is 1
    bool scmWritable2 = false;  // field 6 is 1
    bool flag7 = false;         // field 7 is 1; kept, used by no rule
    std::int64_t size = 0;      // field 9 (0 for a directory)
    std::int64_t time = 0;      // field 10: modification, seconds since 1970 (0 for a directory)
    bool visited = false;       // the walk met the workspace entry of this path
};

inline constexpr std::size_t kScmBuckets = 199;

// Kept for the whole run: records of every listing read stay in it.
class ScmTable : public CheckTable<ScmEntry, &ScmEntry::path> {
public:
    ScmTable() : CheckTable(kScmBuckets) {}
};

// The separator the listing command is asked for.
inline constexpr char kListingSeparator = '|';

// Reads listing text (up to its first NUL) into the table, each path prefixed
// with `imageDir` and "/". A malformed line, or a last line without its
// newline, ends the reading quietly: the records before it stay. Returns the
// number of records kept.
int ParseListing(std::string_view text, const CheckString& imageDir, ScmTable& table);

// Runs the listing command for `target` (empty: the whole image) into a
// temporary file, reads it into the table and removes the file (on every
// path, once it was made). 0, or -1: with the current error set, except when
// the command ran and ended with a non-zero status.
int ListWorkspace(ScmTable& table, const CheckString& target, const CheckString& imageDir);

// The record of a path (same length and bytes; case counts), or nullptr.
ScmEntry* FindEntry(ScmTable& table, const CheckString& path);
// The same with the path's ScmTable::IndexHash.
ScmEntry* FindEntry(ScmTable& table, const CheckString& path, std::size_t hash);

}  // namespace qrncheck
