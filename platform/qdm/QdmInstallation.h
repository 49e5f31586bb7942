// The installation of the product-data-management model: a database reached
// through the database layer.
//
//   QDM_DATABASE  the database, in the layer's alias forms (sqlite:<folder>,
//                 pg:<dbname>, a name of the alias file, or a SQLite folder)
//   QDM_SCHEMA    its schema (default "QDM"); on SQLite the file
//                 <folder>/<schema>.sqlite
//   QDM_USER      the PostgreSQL login (default: libpq's); no password is a
//                 setting: libpq's password file gives it when the server asks
//
// The tables are those of schema.sql beside this header. Every statement
// names its tables through Table() (the schema quoted) and binds every value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KVXDbConnection.h"
#include "KVXDbCursor.h"
#include "KVXDbValue.h"

namespace qdm {

struct Installation {
    Installation() = default;
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    KVXDbDatabase database{KVXDbDatabase::Oracle};
    std::unique_ptr<KVXDbConnection> connection;  // open
    std::string alias;                            // QDM_DATABASE as given
    std::string schema;                           // QDM_SCHEMA or "QDM"

    // `"SCHEMA".NAME`: the schema as a quoted identifier (inner double quotes
    // doubled), the table bare. `name` is one of the installation's own
    // table names (letters, digits, "_"); anything else raises
    // KVXDbInternalError.
    std::string Table(std::string_view name) const;
    bool IsOpen() const noexcept { return connection && connection->IsOpen(); }
};

// A schema name as a quoted identifier.
std::string QuotedIdentifier(std::string_view name);

// Opens the installation named by the environment; nullptr with `error` set
// (the layer's message first, when it gave one) when QDM_DATABASE is not
// set, the database cannot be opened, or the schema is not there.
std::unique_ptr<Installation> open_installation(std::string& error);

// One row of a result, its values in the order of the select list.
using Row = std::vector<KVXDbValue>;

// Runs a query with bound values (one per "?") and returns its rows. Raises
// KVXDbInternalError for any failure of the database.
std::vector<Row> query(Installation& installation, const std::string& sql, const std::vector<KVXDbValue>& params = {});
// Runs one statement without a result. Raises KVXDbInternalError.
void execute(Installation& installation, const std::string& sql, const std::vector<KVXDbValue>& params = {});

}  // namespace qdm
