// What a database alias names.
//
//   sqlite:<folder>   a folder of SQLite schema files (<SCHEMA>.sqlite)
//   pg:<dbname>       a PostgreSQL database; host, port and TLS come from
//                     libpq's own environment (PGHOST, PGPORT, PGSSLMODE …)
//   <name>            a name of the alias file: KVX_DB_ALIASES, else
//                     $XDG_CONFIG_HOME/kvxdb/aliases, else
//                     ~/.config/kvxdb/aliases, with lines
//                     "name = sqlite:<folder>" or "name = pg:<dbname>"
//                     ("#" begins a comment line)
//   anything else     a SQLite folder
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace px5base {

struct DbTarget {
    enum class Kind { Sqlite, Postgres } kind = Kind::Sqlite;
    std::string where;  // the folder, or the database name
};

// The target of an alias form, or nullopt when the text is no form (no
// "sqlite:" or "pg:" prefix).
std::optional<DbTarget> ParseDbTarget(std::string_view text);

// Reads an alias file's text: the target of `name`, nullopt when it is not
// listed. A malformed line sets `error` ("line N: reason") and ends the read.
std::optional<DbTarget> FindAlias(std::string_view file_text, std::string_view name, std::string& error);

// The path of the alias file (it may not exist).
std::string AliasFilePath();

// What `alias` names; raises KVXDbInternalError for an alias file that
// cannot be read or is malformed.
DbTarget ResolveAlias(const std::string& alias);

}  // namespace px5base
