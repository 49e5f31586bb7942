// Why a database connection of the migrations did not open, as a line that
// follows the connection error: the folder the alias names and what is wrong
// with it, and what to give instead.
#pragma once

#include <string>

namespace migration {

// The line (ended by "\n") that says why the connection to `alias` gave
// nothing: called after KVXDbConnection::Open() answered 0.
std::string OpenFailureCause(const std::string& alias);

// After a database error while opening `alias`: the line (ended by "\n")
// that names a schema file of its SQLite folder that is no SQLite database
// or cannot be read, or "" when none is found so.
std::string OpenErrorCause(const std::string& alias);

}  // namespace migration
