// The command line in qualifier syntax. Linux has no single command line, so
// the program's arguments are joined into one text first (JoinArguments);
// the two passes read that text followed by the value of "tolv_param".
//
// This first form reads the CL file (first plain parameter), the pre-scan set
// (/BACK, /JOB, /QUIET, /EF, /DBG_EF, /DEF, /VERBOSE, /KIT) and, in the main
// pass, /QUIET and /VERBOSE again and extra plain parameters; the rest of the
// qualifier table comes with the full parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct DefaultExtensionFields {
    char plot[8];
    char list[8];
};
DefaultExtensionFields& ParserDefaultExtensions();

struct QualifierToken {
    std::string name;
    std::string value;
    int status = -1;  // 1 no value, 0 with a value, -1 no more tokens
    bool plain = false;  // a plain parameter, not a qualifier
};
// The tokenizer over the process-wide text and position.
QualifierToken NextToken();

void PreScanQualifiers();
void ParseQualifiers(int* result1 = nullptr, int* result2 = nullptr);

// Forgets the text and the position (tests).
void ResetQualifierParser();
