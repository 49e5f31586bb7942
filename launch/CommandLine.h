// The command line in qualifier syntax: "/" names that may be shortened down
// to a minimum, values after "=", double quotes around values with blanks,
// one plain parameter (the CL file), and a raw text between /U and /NU.
//
// Linux has no single command line, so the program's arguments are joined
// into one text first (JoinArguments); the two passes read that text followed
// by the value of "tolv_param", as one text of 1024 characters built on first
// use. The pre-scan takes the qualifiers that decide where the settings come
// from; the main pass takes all the others. Both report only through
// ApplyLaunchOption (codes 1 to 101, errors as codes 50 to 53).
//
// Fixed sizes: the text 1024 characters, a token's name and value 255 each,
// the /U text 1024, the CL base name and the /EF name 255, the default
// extensions of /PLOT and /LIST 8. Longer input is cut, never overflows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t kQualifierTextSize = 1024;
inline constexpr std::size_t kQualifierFieldSize = 255;
inline constexpr std::size_t kDefaultExtensionSize = 8;

// Joins arguments (program name excluded) with one blank. An argument that
// holds a blank or a double quote, or that is empty, is put in double quotes
// (a double quote inside doubled); so is one that starts with "/" and holds
// another "/" before any "=" (a path, not a qualifier). A qualifier's value
// that needs quotes is quoted after its "=".
std::string JoinArguments(const std::vector<std::string>& arguments);

// The joined arguments of the process (without "tolv_param"); the parse text
// is built from it on first use.
void SetProgramArguments(const std::vector<std::string>& arguments);
const std::string& ProgramArgumentsText();

// The default extensions of /PLOT and /LIST: blank-padded, all blanks = none
// (filled by SetQuietExtensions before the main pass).
struct DefaultExtensionFields {
    char plot[kDefaultExtensionSize];
    char list[kDefaultExtensionSize];
};
DefaultExtensionFields& ParserDefaultExtensions();

struct QualifierToken {
    std::string name;    // a qualifier's name in upper case, or the plain parameter
    std::string value;
    std::size_t given = 0;  // the length of the value (of a plain parameter: its text) before the cut
    int status = -1;     // 1 no value, 0 with a value, -1 no more tokens
    bool plain = false;  // a plain parameter, not a qualifier
};
// The tokenizer over the process-wide text and position.
QualifierToken NextToken();

// The raw text after /U up to the token named `terminator` (at least
// `minimum` characters of it) or the end of the text. `ranToEnd` tells
// whether no terminator was found.
std::string CollectUserText(const char* terminator, std::size_t minimum, bool& ranToEnd);

// First pass: resets the current record, takes /BACK /JOB /QUIET /EF /DBG_EF
// /DEF /VERBOSE /KIT and the CL base name, and rewinds for the main pass.
void PreScanQualifiers();
// Main pass over the whole text. The two outputs are 0 (parsing complete).
void ParseQualifiers(int* result1 = nullptr, int* result2 = nullptr);

// The base name of a file: after its last "\", "/" or ":", without a version
// number (".3") and without its extension.
std::string FileBaseName(const std::string& path);

// A path of the command line that the launch record cannot hold whole: its
// value was longer than kQualifierFieldSize characters (after the directory
// rule, where one applies) and was cut, so the record would name another
// file. `what` names it for the user ("the CL file", "/TAPE").
struct CutPath {
    std::string what;
    std::size_t length;  // as it was given
};
// The paths the two passes cut (emptied by the pre-scan).
const std::vector<CutPath>& CutPaths();

// Forgets the text and the position (tests).
void ResetQualifierParser();
