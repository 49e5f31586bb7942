// The relational database access of the migration and data-model tools:
// a database of a vendor, a connection on it, and table descriptions.
//
// The vendor (1 DB2, 2 Oracle) only chooses the SQL forms the tools write.
// The engine behind a connection is picked by its alias (KVXDbAlias.h):
// SQLite (a folder of schema files, the default) or PostgreSQL.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KVXDbInternalError.h"
#include "KVXDbRewrite.h"
#include "KVXUnicodeString.h"

namespace px5base {
class Engine;
}

class KVXDbDatabase {
public:
    enum { DB2 = 1, Oracle = 2 };
    explicit KVXDbDatabase(int vendor) : vendor_(vendor) {}
    int GetVendor() const noexcept { return vendor_; }

private:
    int vendor_;
};

// The columns of a table or view, as the engine's catalog gives them (names
// in upper case). A missing object has no column.
class KVXDbTableDescribe {
public:
    KVXDbTableDescribe() = default;
    explicit KVXDbTableDescribe(std::vector<KVXUnicodeString> columns) : columns_(std::move(columns)) {}
    int GetColumnCount() const noexcept { return static_cast<int>(columns_.size()); }
    // The name of column `position`, counted from 1.
    const KVXUnicodeString& GetColumnName(int position) const { return columns_.at(static_cast<std::size_t>(position - 1)); }
    const std::vector<KVXUnicodeString>& GetColumnNames() const noexcept { return columns_; }

private:
    std::vector<KVXUnicodeString> columns_;
};

class KVXDbConnection {
public:
    // The password is copied; the copy is wiped once the connection is open.
    KVXDbConnection(KVXDbDatabase& database, const KVXUnicodeString& alias, const KVXUnicodeString& user,
                    const KVXUnicodeString& password);
    ~KVXDbConnection();
    KVXDbConnection(const KVXDbConnection&) = delete;
    KVXDbConnection& operator=(const KVXDbConnection&) = delete;

    // 1 when open; 0 for a refused open (a SQLite folder that is not there);
    // raises KVXDbInternalError for an engine error (a refused login, a
    // broken alias file). A transaction is open from here to each commit.
    int Open();
    // Commits and opens the next transaction. Raises KVXDbInternalError.
    void Commit();
    // Closes the connection; what was not committed is rolled back.
    void Close();
    bool IsOpen() const noexcept { return engine_ != nullptr; }

    // The columns of a table or view of a schema (the schema exactly, the
    // table without regard to case).
    KVXDbTableDescribe GetKVXDbTableDescribe(const KVXUnicodeString& schema, const KVXUnicodeString& table);

    KVXDbDatabase& GetDatabase() noexcept { return database_; }
    // The engine of the open connection (for cursors); raises when closed.
    px5base::Engine& GetEngine();
    px5base::EngineKind GetEngineKind();

private:
    KVXDbDatabase& database_;
    KVXUnicodeString alias_;
    KVXUnicodeString user_;
    std::string password_;
    std::unique_ptr<px5base::Engine> engine_;
};
