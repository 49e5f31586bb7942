/*
 * Carries extension data over a change of the data model in two runs: prepare builds the backup
 * objects before the change, and migrate puts the rows back after it and drops the backups. The
 * shared base opens the connection and chooses a sink, which either applies the orders to the
 * database or writes them to a script. It then feeds the vendor's template lines to that sink one
 * by one. The checks and queries before the orders go straight to the connection, even when a
 * script is written. Failures print a message and end the process with a code for the cause, so
 * the Run methods return nothing.
 */
#include "ElecMigrateur.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ElecTables.h"
#include "KVXDbCursor.h"
#include "OpenFailure.h"
#include "PasswordPrompt.h"
#include "SqlNames.h"

namespace migration::elec {

const char kUsage[] =
    "Arguments : -m { prepare | migrate } -v { db2 | oracle } -d database_name -o owner -u user [-p password] [-h] "
    "[-t] [-f file_name]\n"
    " Mandatory Arguments :\n"
    " -m  mode, one of : prepare, migrate\n"
    " -v  database vendor, one of : oracle, db2\n"
    " -d  database alias name\n"
    " -o  owner of the database structures (case sensitive)\n"
    " -u  user name to connect to the database (case sensitive)\n"
    " Options :\n"
    " -p  user password (asked by the tool if not specified here)\n"
    " -t  activate some traces\n"
    " -f  store the SQL orders in a file (instead of applying them to the database)\n"
    " -h  print this text and stop\n";

namespace {

// The text is written as it is, never used as a format, so percent signs in a name or database
// message do no harm.
void write_stderr(const std::string& text) {
    (void)!std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// std::exit does not unwind the stack: locals and the migrator under way are not destroyed.
// Anything that must happen first, such as blanking a password, has to be done before the call.
[[noreturn]] void fail(const std::string& message, int code) {
    write_stderr(message);
    std::exit(code);
}

}  // namespace

// Reports through the status instead of ending the program. An error returns early with the status
// the result started with; only -h sets Help and only a complete line sets Run. The options may be
// partly filled after an error, so they are to be used only with Run.
ParseResult ParseElecArguments(int argc, char** argv) {
    ParseResult result;
    ElecOptions& o = result.options;
    // Kept apart from the values, so that an option given with an empty value still counts as
    // given.
    bool mode = false, vendor = false, alias = false, owner = false, user = false;
    if (argc < 2) return result;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        // Ends the scan at once, so -m prepare -h gives Help although other mandatory options are
        // missing.
        if (word == "-h") {
            result.status = ParseResult::Status::Help;
            return result;
        }
        if (word == "-t") {
            o.trace = true;
            continue;
        }
        const bool takes_value =
            word == "-m" || word == "-v" || word == "-d" || word == "-o" || word == "-u" || word == "-p" || word == "-f";
        // One test covers an unknown word and an option that ends the line without its value.
        if (!takes_value || i + 1 >= argc || !argv[i + 1]) return result;
        // The word after the option is its value even when it starts with a dash.
        const std::string value = argv[++i];
        if (word == "-m") {
            if (value == "prepare")
                o.mode = ElecOptions::Mode::Prepare;
            else if (value == "migrate")
                o.mode = ElecOptions::Mode::Migrate;
            else
                return result;
            mode = true;
        } else if (word == "-v") {
            if (value == "oracle" || value == "ORACLE")
                o.vendor = kOracle;
            else if (value == "db2" || value == "DB2")
                o.vendor = kDb2;
            else
                return result;
            vendor = true;
        } else if (word == "-d") {
            o.alias = value;
            alias = true;
        } else if (word == "-o") {
            o.owner = value;
            owner = true;
        } else if (word == "-u") {
            o.user = value;
            user = true;
        } else if (word == "-p") {
            // With a second -p the first copy is blanked before it is replaced.
            if (o.password) wipe(*o.password);
            o.password = value;
            // i already stands on the password here, and o.password has its copy, so the argument
            // can be blanked.
            hide_argument(argv[i]);
        } else {
            o.file = value;
        }
    }
    if (mode && vendor && alias && owner && user) result.status = ParseResult::Status::Run;
    return result;
}

// Leaves the object with an open connection and a sink, or ends the process. The order is fixed:
// database, password, connection, open, sink, since each step uses the one before it.
ElecMigrateur::ElecMigrateur(const ElecOptions& options, const std::vector<std::string>& templates)
    : quoted_owner_(migration::QuotedOwner(options.owner)),
      trace_(options.trace ? stdout : nullptr),
      templates_(templates),
      drops_(DropList(options.vendor)),
      vendor_(options.vendor) {
    Trace("Init Database Connection\n");
    database_ = std::make_unique<KVXDbDatabase>(options.vendor);
    std::string password;
    if (options.password) {
        password = *options.password;
    } else {
        switch (read_password("Enter the password : ", password, 63)) {
        case PromptStatus::Ok: break;
        case PromptStatus::TooLong:
            // Blanked first because fail does not return.
            wipe(password);
            fail("password too long ; give the password as an input argument\n", 7);
        case PromptStatus::Failed:
            wipe(password);
            fail("impossible to read the password ; give the password as an input argument\n", 7);
        }
    }
    {
        // The block keeps the second copy of the password short-lived: password is blanked as soon
        // as secret has it, and secret once the connection is made.
        KVXUnicodeString secret(password);
        wipe(password);
        connection_ = std::make_unique<KVXDbConnection>(*database_, KVXUnicodeString(options.alias),
                                                        KVXUnicodeString(options.user), secret);
        wipe(secret);  // the connection holds its own copy
    }
    // Declared outside the block because it is tested after the context has gone.
    int opened = 0;
    {
        KVXXHContext context;
        try {
            // Opening can fail in two ways: an exception ends with code 6, a result of 0 with code
            // 5.
            opened = connection_->Open();
        } catch (const KVXDbInternalError& error) {
            fail("CATCH ERROR KVXDbConnection::Open() " + error.GetMessageText() + " \n" +
                     OpenErrorCause(options.alias),
                 6);
        }
    }
    if (opened == 0) fail("erreur KVXDbConnection::Open()\n" + OpenFailureCause(options.alias), 5);
    // The connection is opened even for a script, because the checks and the list of entity tables
    // are read from the database.
    if (options.file)
        sink_ = std::make_unique<electrical::ScriptSqlSink>(*options.file, options.vendor);
    else
        sink_ = std::make_unique<electrical::DatabaseSqlSink>(*connection_);
}

// Takes things down in reverse order of use: the sink, then the connection, then the database
// object the connection was built on.
ElecMigrateur::~ElecMigrateur() {
    sink_.reset();  // its cursor lives on the connection
    if (connection_) connection_->Close();
    connection_.reset();
    database_.reset();
}

void ElecMigrateur::Trace(const std::string& text) {
    if (!trace_) return;
    (void)!std::fwrite(text.data(), 1, text.size(), trace_);
}

// Handles one template line: a line starting with # is a comment, the exact word COMMIT ends a
// transaction, and everything else is an order in which %s stands for the owner.
void ElecMigrateur::RunTemplateLine(const char* line) {
    if (!line) return;
    const std::string_view text(line);
    if (!text.empty() && text.front() == '#') {
        // The sink gets the text without its # mark, while the trace shows the line whole.
        sink_->Comment(std::string(text.substr(1)));
        Trace(std::string(text) + "\n");
        return;
    }
    if (text == "COMMIT") {
        sink_->Commit();
        return;
    }
    std::size_t percents = 0;
    // Counts every percent sign, not just those of %s. 25 are accepted; a line with 26 ends the
    // program with code 8.
    for (char c : text) percents += c == '%';
    if (percents > 25) fail("25 is too small\n", 8);
    // Plain replacement: the owner is a name, never a format.
    order_.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // With the owner OWN, DELETE FROM %s.T becomes DELETE FROM OWN.T. A percent sign not
        // followed by s is copied, so a LIKE pattern such as 'A%' survives. The inserted owner is
        // not scanned again.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            order_ += quoted_owner_;
            ++i;
        } else {
            order_ += text[i];
        }
    }
    sink_->Execute(order_);
}

void ElecMigrateur::RunTemplates() {
    for (const std::string& line : templates_) RunTemplateLine(line.c_str());
}

ElecPrepare::ElecPrepare(const ElecOptions& options) : ElecMigrateur(options, PrepareTemplates(options.vendor)) {}

// Gives the column names of a table, and doubles as the test for whether it exists. An empty
// result can mean a missing table, a failed description or an empty owner, so callers cannot tell
// these apart.
std::vector<KVXUnicodeString> ElecMigrateur::ColumnsOf(const std::string& table) {
    // The description takes the owner as a value, not as SQL text, so it needs the name in its
    // bare form.
    const std::string owner = BareOwner(quoted_owner_);
    if (owner.empty()) return {};
    KVXXHContext context;
    try {
        return connection_->GetKVXDbTableDescribe(KVXUnicodeString(owner), KVXUnicodeString(table)).GetColumnNames();
    } catch (const KVXDbInternalError&) {
        return {};  // counts as missing, as for the drops
    }
}

// Keeps prepare from destroying backups that cannot be made again. If MIG_EXTV has rows and an
// extension table has lost Z806EXTENSIONOF, the model change has already been made, and dropping
// the backups would lose the extensions.
void ElecPrepare::RefuseOverChangedTables() {
    // No backups from an earlier run, so there is nothing to lose.
    if (ColumnsOf("MIG_EXTV").empty()) return;
    const std::string query = "SELECT COUNT(*) AS N FROM " + quoted_owner_ + ".MIG_EXTV";
    long long rows = 0;
    {
        KVXXHContext context;
        try {
            KVXDbCursor cursor(*connection_, "", "", "");
            KVXDbBuffer buffer;
            OpenQuery(cursor, buffer, 1, KVXUnicodeString(query));
            cursor.Bind(1, rows);
            // COUNT(*) gives one row even for an empty view, so a single Fetch fills rows.
            cursor.Fetch();
            cursor.Close();
        } catch (const KVXDbInternalError& error) {
            // The backups cannot be read: leave them as they are.
            fail("SQL Order : " + query + "\n\n" + error.GetMessageText() + "\n", 11);
        }
    }
    // Backups without rows can be dropped and built again.
    if (rows == 0) return;
    for (const ExtensionTable& t : ExtensionTables()) {
        // Stays false for a table that is not there as well, since it has no columns; such a table
        // also leads to the refusal.
        bool has_extension_of = false;
        for (const KVXUnicodeString& c : ColumnsOf(t.Source(vendor_)))
            has_extension_of = has_extension_of || std::string(c) == "Z806EXTENSIONOF";
        if (!has_extension_of)
            fail(std::string("prepare refused : the migration tables hold extensions and table ") + t.Source(vendor_) +
                     " has no column Z806EXTENSIONOF ; run migrate first\n",
                 11);
    }
}

// The check has to come first, because the next step drops the backups of an earlier prepare. The
// final commit covers orders that follow the last COMMIT line of the templates.
void ElecPrepare::Run() {
    RefuseOverChangedTables();
    sink_->DropMigrationObjects(drops_, quoted_owner_, order_);
    sink_->Prologue();
    RunTemplates();
    sink_->Commit();
}

// script_ records only that a file was asked for; the check on the data model depends on it.
ElecMigrate::ElecMigrate(const ElecOptions& options)
    : ElecMigrateur(options, MigrateTemplates(options.vendor)), script_(options.file.has_value()) {}

// Lists the tables mapped to the base types found in the backups. It queries the connection
// directly, so MIG_EXTV must exist in the database even when the orders go to a script.
std::vector<std::string> ElecMigrate::EntityTables() {
    const std::string query = "SELECT DISTINCT A.MAPPINGW FROM " + quoted_owner_ +
                              ".RDBENTITYMAPPING A WHERE A.ENTITYUUID IN (SELECT DISTINCT B.BASETYPE FROM " +
                              quoted_owner_ + ".MIG_EXTV B)";
    std::vector<std::string> tables;
    KVXXHContext context;
    try {
        KVXDbCursor cursor(*connection_, "", "", "");
        KVXDbBuffer buffer;
        OpenQuery(cursor, buffer, 20, KVXUnicodeString(query));
        const int column = cursor.FindColumn("MAPPINGW");
        // FindColumn gives 0 when the result has no such column; binding needs a real position.
        if (column == 0) fail("impossible to bind column \"MAPPINGW\"\n", 9);
        KVXUnicodeString name;
        bool is_null = false;
        // name and is_null are bound once, and each Fetch fills them anew, so the text is copied
        // inside the loop.
        cursor.Bind(column, name, &is_null);
        while (cursor.Fetch()) {
            const std::string text(name);
            // Traced before the null test, so rows that are then skipped show up too.
            Trace("  Retrieved Table : \"" + text + "\"\n");
            if (is_null) continue;  // no table to mark
            tables.push_back(SqlName(text));
        }
        cursor.Close();
    } catch (const KVXDbInternalError& error) {
        fail("SQL Order : " + query + "\n\n" + error.GetMessageText() + "\n", 10);
    }
    return tables;
}

void ElecMigrate::RefuseBeforeTheModelChange() {
    // The rows go back into columns that the data-model change adds: a table
    // there without them has not been changed yet, and nothing is touched.
    static const char* const kNewColumns[] = {"BASEOID", "BASETYPE", "BASEDD", "APPCONTAINER"};
    // Orders written to a script are not applied in this run, so the columns of today do not
    // decide.
    if (script_) return;
    for (const ExtensionTable& t : ExtensionTables()) {
        const std::vector<KVXUnicodeString> columns = ColumnsOf(t.Source(vendor_));
        if (columns.empty()) continue;  // not there: the orders say so
        // Collects all the absent columns of one table before stopping, for example "BASEOID,
        // BASEDD", so that a single message names them together.
        std::string missing;
        for (const char* wanted : kNewColumns) {
            bool found = false;
            // Compares without regard to case, as the catalog may give the names in another case.
            for (const KVXUnicodeString& c : columns) found = found || strcasecmp(std::string(c).c_str(), wanted) == 0;
            if (!found) missing += std::string(missing.empty() ? "" : ", ") + wanted;
        }
        if (!missing.empty())
            fail(std::string("migrate refused : table ") + t.Source(vendor_) + " has no column " + missing +
                     " ; the data-model change to T6R11 has not been made. Make it, then run migrate\n",
                 11);
    }
}

// MIG_EXTV counts as missing only if RDBENTITYMAPPING can be described. Otherwise the owner itself
// may be wrong or unreadable, and the message about dropped backups would mislead. All checks come
// before the first order to the sink.
void ElecMigrate::Run() {
    // A migrate that ended dropped the backups: a second one has nothing to
    // carry over, and its first query would fail on the missing view.
    if (!ColumnsOf("RDBENTITYMAPPING").empty() && ColumnsOf("MIG_EXTV").empty())
        fail("migrate refused : the backups of prepare (MIG_EXTV) are not in " + quoted_owner_ +
                 " ; a migrate that ended drops them, so this one has nothing to carry over. Run prepare before the "
                 "data-model change, then migrate once after it\n",
             11);
    RefuseBeforeTheModelChange();
    sink_->Prologue();
    // Read before any order is sent, and kept in memory, because the query needs the backup view
    // that is dropped at the end.
    const std::vector<std::string> tables = EntityTables();
    RunTemplates();
    // Counts down with an unsigned number: stopping at 1 and using n - 1 as the index keeps it
    // from wrapping, and an empty list skips the loop.
    for (std::size_t n = tables.size(); n >= 1; --n) {
        // Marks the base objects that have an extension: rows whose OID is a BASEOID in the
        // backups, limited to backup types that RDBENTITYMAPPING lists with TYPE=1.
        order_ = "UPDATE " + quoted_owner_ + "." + tables[n - 1] + " A SET A.EXTENDED='Y' WHERE A.OID IN (SELECT "
                 "B.BASEOID FROM " + quoted_owner_ + ".MIG_EXTV B WHERE B.TYPE IN (SELECT ENTITYUUID FROM " +
                 quoted_owner_ + ".RDBENTITYMAPPING WHERE TYPE=1))";
        sink_->Execute(order_);
        // Keeps transactions short. With 12 tables it commits after n = 10 and n = 5, that is
        // after the third and eighth update; the last four are left for the commit after the loop.
        if (n % 5 == 0) sink_->Commit();
    }
    // The backups go last, since the updates above still read MIG_EXTV. Once they are gone, a
    // second migrate is refused.
    sink_->DropMigrationObjects(drops_, quoted_owner_, order_);
    sink_->Commit();
}

}  // namespace migration::elec
