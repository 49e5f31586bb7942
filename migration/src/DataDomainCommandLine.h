// The command line of MigrateDataDomainT6R11.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Migrateur.h"
#include "SqlSink.h"

namespace migration::datadomain {

// The usage text (the default ignore lists are always the ones shown).
std::string UsageText();

struct CommandLine {
    std::unique_ptr<Migrateur> migrator;
};

// Scans the options and makes the migrator of the vendor. Ends the program
// after -h (usage on standard output, exit 0) and after an error (usage on
// standard error, exit 5). The value of -p is blanked in `argv` once copied.
CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace migration::datadomain
