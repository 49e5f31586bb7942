// Inside the database layer: what each engine (SQLite, PostgreSQL) gives the
// connection and cursor classes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KVXDbRewrite.h"
#include "KVXDbValue.h"

namespace px5base {

// The rows of a statement, read one after the other.
class ResultSet {
public:
    virtual ~ResultSet() = default;
    virtual const std::vector<std::string>& Columns() const = 0;
    // The next row into `row`; false at the end. Raises KVXDbInternalError.
    virtual bool Next(std::vector<KVXDbValue>& row) = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual EngineKind Kind() const = 0;
    // The context of the rewrites for this connection.
    virtual const RewriteContext& Context() const = 0;
    // Runs one statement, already rewritten, with "?" placeholders and their
    // values. Raises KVXDbInternalError; a failed statement leaves the
    // transaction usable.
    virtual std::unique_ptr<ResultSet> Run(const std::string& sql, const std::vector<KVXDbValue>& params) = 0;
    // Commits and opens the next transaction.
    virtual void Commit() = 0;
    // The column names (upper case) of a table or view of a schema; empty
    // when there is no such object.
    virtual std::vector<std::string> Describe(const std::string& schema, const std::string& table) = 0;
};

// Whether KVX_DB_TRACE asks for the statement trace, and the trace itself
// (standard error): the statement as sent and its parameter values.
bool TraceOn();
void TraceStatement(const std::string& sql, const std::vector<KVXDbValue>& params);

// The engines. `Open` results: the engine, or nullptr for a refused open
// (a missing folder); KVXDbInternalError for an engine error.
std::unique_ptr<Engine> OpenSqlite(const std::string& folder);
std::unique_ptr<Engine> OpenPostgres(const std::string& dbname, const std::string& user, std::string& password);

}  // namespace px5base
