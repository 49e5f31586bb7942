// MigrateElectricalExtensionsT6R11: carries the rows of the electrical
// extension tables across the data-model change from T6R10 to T6R11.
//
//   prepare  copies every extension row into its backup table (MIG_…) and
//            makes the view MIG_EXTV over all of them;
//   migrate  puts the rows back into the changed extension tables and into
//            the extension aggregate table, marks the owning entity tables
//            EXTENDED, and drops the backup objects.
//
// Every order goes through the electrical SQL sink: run on the connection,
// or written to the script of -f. The connection is opened in both cases.
// Every failure writes its message to standard error and ends the program
// at once with its exit code (what was committed stays):
//   3 command line, 5/6 open (refused, database error), 7 password too long
//   or unreadable, 8 a template with more than 25 "%", 9/10 the table query
//   of migrate, 11 prepare refused (the backups hold the only copy of the
//   rows), 20/21/22/30 the sink (order, commit, owner, script file).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KVXDbConnection.h"
#include "SqlSink.h"

namespace migration::elec {

struct ElecOptions {
    enum class Mode { Prepare, Migrate } mode = Mode::Prepare;
    int vendor = 0;  // 1 DB2, 2 Oracle
    std::string alias;
    std::string owner;
    std::string user;
    std::optional<std::string> password;
    bool trace = false;
    std::optional<std::string> file;
};

extern const char kUsage[];

// The command line, scanned left to right (the last value of an option
// wins). Each -p value is overwritten in place once copied, so that `ps`
// no longer shows it.
struct ParseResult {
    enum class Status { Run, Help, Error } status = Status::Error;
    ElecOptions options;
};
ParseResult ParseElecArguments(int argc, char** argv);

class ElecMigrateur {
public:
    virtual ~ElecMigrateur();
    virtual void Run() = 0;

    // One template line: nothing for a null line; a comment ("#" first); a
    // commit ("COMMIT" alone); else an order with the quoted owner for every
    // "%s".
    void RunTemplateLine(const char* line);

    const std::string& QuotedOwner() const noexcept { return quoted_owner_; }

protected:
    ElecMigrateur(const ElecOptions& options, const std::vector<std::string>& templates);
    void RunTemplates();
    void Trace(const std::string& text);
    // The columns of one of the owner's tables or views, none when it is missing.
    std::vector<KVXUnicodeString> ColumnsOf(const std::string& table);

    std::string quoted_owner_;
    std::FILE* trace_ = nullptr;
    std::unique_ptr<KVXDbDatabase> database_;
    std::unique_ptr<KVXDbConnection> connection_;
    std::unique_ptr<electrical::SqlSink> sink_;
    const std::vector<std::string>& templates_;
    const std::vector<std::string>& drops_;
    std::string order_;
    int vendor_;
};

class ElecPrepare : public ElecMigrateur {
public:
    explicit ElecPrepare(const ElecOptions& options);
    // Refuses (exit 11) when the backups already hold the rows of a database
    // whose extension tables have been changed; then the drops of leftovers,
    // the prologue, the prepare list and a commit.
    void Run() override;

private:
    void RefuseOverChangedTables();
};

class ElecMigrate : public ElecMigrateur {
public:
    explicit ElecMigrate(const ElecOptions& options);
    // The prologue; the entity tables of the backed-up rows; the migrate list;
    // EXTENDED set on those tables; the drops and a commit.
    void Run() override;

private:
    std::vector<std::string> EntityTables();
    // Ends with 11, naming the table and the columns, when an extension table
    // lacks the columns the data-model change adds. Not for a script (-f),
    // which may well be written before the change to be run after it.
    void RefuseBeforeTheModelChange();

    bool script_ = false;
};

}  // namespace migration::elec
