// The destination of the SQL orders of the two migration generators: run on
// the open database connection, or written into a script that an
// administrator runs later with the database's command-line client.
//
// Each program has its own variant of the family:
//   datadomain  (MigrateDataDomainT6R11): Execute(order, ignore-errors flag),
//               Commit, Comment;
//   electrical  (MigrateElectricalExtensionsT6R11): Prologue, Execute(order),
//               Commit, Comment, DropMigrationObjects.
// A failure of a sink writes its message to standard error and ends the
// program with the variant's code:
//                      script file  order  commit  owner
//   datadomain              2         3      4       -
//   electrical             30        20     21      22
// What was committed stays. Texts written to a script are copied literally.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KVXDbConnection.h"
#include "KVXDbCursor.h"
#include "ScriptFile.h"

namespace migration {

namespace datadomain {

class SqlSink {
public:
    virtual ~SqlSink() = default;
    // An order; with `ignore_errors` other than 0 a failing order is left
    // silently (database sink).
    virtual void Execute(const std::string& order, int ignore_errors) = 0;
    virtual void Commit() = 0;
    // A comment; an absent one is an empty line of a script.
    virtual void Comment(const std::optional<std::string>& text) = 0;
};

class DatabaseSqlSink : public SqlSink {
public:
    // The connection is borrowed: the sink never closes it.
    explicit DatabaseSqlSink(KVXDbConnection& connection);
    void Execute(const std::string& order, int ignore_errors) override;
    void Commit() override;
    void Comment(const std::optional<std::string>&) override {}

private:
    KVXDbConnection& connection_;
    KVXDbCursor cursor_;
};

class ScriptSqlSink : public SqlSink {
public:
    // `split`: 1 breaks long orders into lines of at least 80 characters
    // (-f), 0 writes every order on one line (-F).
    ScriptSqlSink(const std::string& file_name, int split);
    void Execute(const std::string& order, int ignore_errors) override;
    void Commit() override;
    void Comment(const std::optional<std::string>& text) override;
    // Closes the script (checked); the program calls it at the end of a run.
    // A script still open when the program ends is closed then.
    void Close() { file_.Close(); }
    // Leaves the script's name as it was (a later -f or -F replaced it).
    void Abandon() noexcept { file_.Abandon(); }
    const std::string& Name() const noexcept { return file_.Name(); }

private:
    ScriptFile file_;
    int split_;
};

// The lines of an order split for a script: at the first blank at index 80
// or later of the rest, outside single and double quotes, replaced by a line
// end and two blanks; then ";\n".
std::string SplitOrder(const std::string& order);

}  // namespace datadomain

namespace electrical {

class SqlSink {
public:
    virtual ~SqlSink() = default;
    virtual void Prologue() = 0;
    // An order; "@" marks its line breaks. An absent order does nothing.
    virtual void Execute(const std::optional<std::string>& order) = 0;
    virtual void Commit() = 0;
    virtual void Comment(const std::optional<std::string>& text) = 0;
    // Drops the objects of the list in the owner's schema ("VIEW" for the
    // first name, "TABLE" for the others); the order of each drop is left in
    // `order_buffer`.
    virtual void DropMigrationObjects(const std::optional<std::vector<std::string>>& names,
                                      const std::string& quoted_owner, std::string& order_buffer) = 0;
};

class DatabaseSqlSink : public SqlSink {
public:
    explicit DatabaseSqlSink(KVXDbConnection& connection);
    void Prologue() override {}
    void Execute(const std::optional<std::string>& order) override;
    void Commit() override;
    void Comment(const std::optional<std::string>&) override {}
    // Only the objects that exist are dropped.
    void DropMigrationObjects(const std::optional<std::vector<std::string>>& names, const std::string& quoted_owner,
                              std::string& order_buffer) override;

private:
    KVXDbConnection& connection_;
    KVXDbCursor cursor_;
};

class ScriptSqlSink : public SqlSink {
public:
    // `vendor`: 1 DB2, 2 Oracle (the prologue).
    ScriptSqlSink(const std::string& file_name, int vendor);
    ~ScriptSqlSink() override;  // closes the script (checked)
    void Prologue() override;
    void Execute(const std::optional<std::string>& order) override;
    void Commit() override;
    void Comment(const std::optional<std::string>& text) override;
    // Every drop is written; existence is not tested.
    void DropMigrationObjects(const std::optional<std::vector<std::string>>& names, const std::string& quoted_owner,
                              std::string& order_buffer) override;

private:
    ScriptFile file_;
    int vendor_;
};

}  // namespace electrical

}  // namespace migration
