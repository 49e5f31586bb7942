// Path texts as job and DEF files store them: Windows conventions ("\" as
// separator, "/" accepted on input, drive letters), relative paths, and $NAME
// references to environment variables. These functions test, split, join,
// expand and relativise such texts; opening a file goes through the host-path
// boundary (base::host_path).
//
// On this system a rooted path ("\x", "/x") is absolute as well as a drive
// path ("C:\x"): Linux has no drives, and its absolute paths are rooted.
#pragma once

#include <cstdint>

#include "WideString.h"

// Character classes of the path texts.
const CWideString& DirectorySeparators();   // "/\:"  (DirectoryPart)
const CWideString& ReferenceTerminators();  // "\:"   (end of a $NAME reference)
const CWideString& NameCharacters();        // letters, digits and "_"

int IsAbsolutePath(const CWideString& path);
int SameDrive(const CWideString& a, const CWideString& b);
CWideString PathSeparator();
// Everything up to and including the last "/", "\" or ":"; "" when none.
CWideString DirectoryPart(const CWideString& path);
CWideString MakeAbsolutePath(const CWideString& path, const CWideString& base, int baseIsFolder);
// Environment references expanded, then every "/" turned into "\".
CWideString ExpandPath(const CWideString& path);
// The process's current folder, without trailing separator.
CWideString CurrentDirectory();
// Replaces $NAME references (a name ends before "\" or ":"); a chain of
// values that refer to further references ends after a fixed number of rounds.
CWideString ExpandEnvironmentReferences(const CWideString& text);
CWideString MakeRelativePath(const CWideString& path, const CWideString& base, int baseIsFolder);
CWideString CollapseParentReferences(const CWideString& path);
CWideString ToForwardSlashes(const CWideString& path);
CWideString ToBackslashes(const CWideString& path);
// A temporary file name "dbf" + hexadecimal number + ".tmp" in the temporary
// folder (TMPDIR, else /tmp). A non-zero number only forms the name (the same
// number always gives the same path); 0 picks a free number and creates the
// empty file (exclusively, mode 0600). Returns the number used, 0 on failure
// (output emptied; unchanged when there is no temporary folder).
std::uint32_t MakeTempFileName(CWideString& output, std::uint32_t unique);

// Expansion rounds before ExpandEnvironmentReferences gives up on a chain.
inline constexpr int kMaxExpansionRounds = 32;
