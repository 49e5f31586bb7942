// The data-domain migrator of MigrateDataDomainT6R11: it learns which data
// domain owns each entity type (mapping tables, ADMINID and the metadata
// dictionary), puts that into a temporary table and fills the data-domain
// columns of every entity and aggregate table with one UPDATE order per
// table, run on the database or written into a script by its sink.
//
// Queries always run on the database, their outside values bound; orders go
// to the sink. Every failure writes its message to standard error and ends
// the program with the step's exit code (see docs/MigrateDataDomainT6R11.md).
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KVXDbConnection.h"
#include "KVXDbCursor.h"
#include "KVXDbValue.h"
#include "QDMIAdmin.h"
#include "QDMIDicInterfaces.h"
#include "SqlNames.h"
#include "SqlSink.h"

namespace migration::datadomain {

// The schemas and metadata left alone unless the command line names others.
const std::vector<std::string>& DefaultSchemaIgnoreList();
const std::vector<std::string>& DefaultMetadataIgnoreList();

struct TypeDescription {
    std::string entity;
    std::string metadata;
    KVXDbBinary type;
    KVXDbBinary datadomain;
};

class Migrateur {
public:
    // 0 every data-domain column, 1 only those still NULL, 2 set them NULL.
    enum Mode { UpdateAll = 0, UpdateNull = 1, SetNull = 2 };

    // Gets and initialises the dictionary manager (exit 6, 7). `sink` may be
    // empty: the database sink is made once the connection is open.
    Migrateur(int mode, std::string owner, std::FILE* trace, std::unique_ptr<SqlSink> sink,
              std::vector<std::string> schema_ignore, std::vector<std::string> metadata_ignore);
    virtual ~Migrateur();
    Migrateur(const Migrateur&) = delete;
    Migrateur& operator=(const Migrateur&) = delete;

    virtual std::string BinaryLiteralPrefix() const = 0;
    virtual std::string BinaryLiteralSuffix() const = 0;
    virtual std::string CreateTemporaryTableOrder(const std::string& owner, const std::string& table) const = 0;
    virtual std::string CreateIndexOrder(const std::string& owner, const std::string& table, const std::string& index,
                                         const std::string& column, bool unique) const;
    virtual std::string GrantOrder(const std::string& table) const;
    virtual std::string DropTableOrder(const std::string& table) const;
    virtual std::string DropIndexOrder(const std::string& index) const;
    // Whether the entity table carries BASEOID, BASETYPE and BASEDD.
    virtual bool CanHoldExtensions(const std::string& table);

    // The ten steps, in their order.
    void Run();

    void LoadMetadata();                        // 1
    void BuildTypeDescriptions();               // 2
    void CreateTemporaryTable();                // 3
    void CreatePerformanceIndexes();            // 4
    void FillTemporaryTable();                  // 5
    void DumpTypeDescriptions();                // 6
    void MigrateEntityTables();                 // 7
    void MigrateAggregateTables();              // 8
    void DropTemporaryTable(bool cleanup);      // 9
    void DropPerformanceIndexes(bool cleanup);  // 10

    // The UPDATE order of a table for the mode (exit 26 for empty or
    // unequal column lists).
    std::string BuildUpdateOrder(const std::string& table, const std::vector<std::string>& type_columns,
                                 const std::vector<std::string>& datadomain_columns) const;
    // A 16-byte identifier as the dialect's literal.
    std::string BinaryLiteral(const KVXDbBinary& value) const;

    const std::vector<TypeDescription>& TypeDescriptions() const noexcept { return types_; }

    // One result column of a query: looked up by `name`, reported as
    // `shown` when missing; an empty name is the first column.
    struct Column {
        const char* name;
        const char* shown;
        int missing_code;
    };
    using Row = std::vector<KVXDbValue>;

protected:
    // Opens the connection of the vendor (exit 8, 9, 10); the subclass
    // calls it. Without `password` it is asked for at the console.
    void OpenConnection(int vendor, const std::string& alias, const std::string& user,
                        std::optional<std::string> password);

    // Runs one query: the values of `columns` of each row to `on_row`, a
    // commit after it; a database error ends the program with `sql_code`.
    virtual void RunQuery(const SqlQuery& query, std::initializer_list<Column> columns, int sql_code,
                          const std::function<void(const Row&)>& on_row);
    // The position of a result column (0: missing).
    virtual int LookUpColumn(KVXDbCursor& cursor, const std::string& name);

    void Trace(const std::string& text) const;
    [[noreturn]] static void Fail(int code, const std::string& message);

    const std::string& Owner() const noexcept { return owner_; }
    KVXDbConnection& Connection() noexcept { return *connection_; }

private:
    std::vector<std::pair<std::string, std::string>> SortedAttributeRows(std::vector<Row> rows) const;

    int mode_;
    std::string owner_;
    std::FILE* trace_;
    std::unique_ptr<KVXDbDatabase> database_;
    std::unique_ptr<KVXDbConnection> connection_;
    std::vector<TypeDescription> types_;
    QdmRef<QDMIDicMgr> dictionary_;
    std::vector<std::string> schema_ignore_;
    std::vector<std::string> metadata_ignore_;
    std::unique_ptr<SqlSink> sink_;
};

class Db2Migrateur : public Migrateur {
public:
    Db2Migrateur(int mode, std::string owner, std::FILE* trace, std::unique_ptr<SqlSink> sink,
                 std::vector<std::string> schema_ignore, std::vector<std::string> metadata_ignore,
                 const std::string& alias, const std::string& user, std::optional<std::string> password);
    std::string BinaryLiteralPrefix() const override { return "x'"; }
    std::string BinaryLiteralSuffix() const override { return "'"; }
    std::string CreateTemporaryTableOrder(const std::string& owner, const std::string& table) const override;
    bool CanHoldExtensions(const std::string& table) override;
};

class OracleMigrateur : public Migrateur {
public:
    OracleMigrateur(int mode, std::string owner, std::FILE* trace, std::unique_ptr<SqlSink> sink,
                    std::vector<std::string> schema_ignore, std::vector<std::string> metadata_ignore,
                    const std::string& alias, const std::string& user, std::optional<std::string> password);
    std::string BinaryLiteralPrefix() const override { return "hextoraw('"; }
    std::string BinaryLiteralSuffix() const override { return "')"; }
    std::string CreateTemporaryTableOrder(const std::string& owner, const std::string& table) const override;
};

}  // namespace migration::datadomain
