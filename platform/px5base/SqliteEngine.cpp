// SQLite behind the layer: an empty in-memory main database with every
// <SCHEMA>.sqlite file of the folder attached under its own name.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Engine.h"
#include "KVXDbInternalError.h"

namespace px5base {

namespace {

// The v2 form puts off the real close until the last statement is finalized, so rows that outlive
// the engine do not make the close fail.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Reads the message of the latest call on the connection, so it must be called before anything
// else uses that connection.
[[noreturn]] void raise(sqlite3* db) { throw KVXDbInternalError(sqlite3_errmsg(db)); }

// Rows of a statement that Run has already stepped once. Next first hands out the row that Run
// read, then steps the statement for each further row, so the rows are computed as they are asked
// for.
class SqliteRows : public ResultSet {
public:
    SqliteRows(sqlite3* db, StmtHandle st, bool has_row, std::vector<KVXDbValue> first)
        : db_(db), st_(std::move(st)), pending_(has_row), first_(std::move(first)) {
        const int n = sqlite3_column_count(st_.get());
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(st_.get(), i);
            columns_.push_back(name ? name : "");
        }
        // Without a first row the statement is finished or absent. Stepping a finished statement
        // again would start it anew.
        done_ = !has_row;
    }
    const std::vector<std::string>& Columns() const override { return columns_; }
    bool Next(std::vector<KVXDbValue>& row) override {
        if (pending_) {
            pending_ = false;
            row = std::move(first_);
            return true;
        }
        if (done_) return false;
        const int rc = sqlite3_step(st_.get());
        if (rc == SQLITE_DONE) {
            done_ = true;
            return false;
        }
        if (rc != SQLITE_ROW) {
            // Set before the throw, so that a caller who calls Next again gets false and does not
            // restart the failed statement.
            done_ = true;
            raise(db_);
        }
        row = Read(st_.get());
        return true;
    }

    // Goes by the type of each stored value, not by the declared type of the column, since SQLite
    // lets the two differ: one column can give an integer in one row and a text in the next.
    static std::vector<KVXDbValue> Read(sqlite3_stmt* st) {
        std::vector<KVXDbValue> row;
        const int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: row.push_back(KVXDbValue::Integer(sqlite3_column_int64(st, i))); break;
            case SQLITE_FLOAT: row.push_back(KVXDbValue::Real(sqlite3_column_double(st, i))); break;
            case SQLITE_TEXT: {
                // The text is fetched before its length is asked for, as SQLite may convert the
                // value on the first call and the length must belong to the converted form. The
                // explicit length keeps NUL characters inside the text.
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                row.push_back(KVXDbValue::Text(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
                break;
            }
            case SQLITE_BLOB: {
                // For an empty blob SQLite gives a null pointer with length 0, which the
                // KVXDbBinary constructor accepts.
                const void* p = sqlite3_column_blob(st, i);
                row.push_back(KVXDbValue::Binary(KVXDbBinary(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
                break;
            }
            default: row.push_back(KVXDbValue::Null()); break;
            }
        }
        return row;
    }

private:
    // Borrowed from the engine and used for the error text only.
    sqlite3* db_;
    StmtHandle st_;
    bool pending_;
    bool done_ = false;
    std::vector<KVXDbValue> first_;
    std::vector<std::string> columns_;
};

// Runs statements on the in-memory connection and its attached files. It keeps a transaction open
// between calls and asks SQLite's autocommit flag, which is 0 while a transaction is open, whether
// one has to be begun.
class SqliteEngine : public Engine {
public:
    explicit SqliteEngine(DbHandle db, std::vector<std::string> schemas) : db_(std::move(db)) {
        context_.engine = EngineKind::Sqlite;
        context_.schemas = std::move(schemas);
    }
    EngineKind Kind() const override { return EngineKind::Sqlite; }
    const RewriteContext& Context() const override { return context_; }

    // Prepares, checks, binds and takes the first step before it returns. A statement without rows
    // has thus done its work even if the caller never calls Next, and its errors surface here.
    std::unique_ptr<ResultSet> Run(const std::string& sql, const std::vector<KVXDbValue>& params) override {
        TraceStatement(sql, params);
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Compiles the first statement only and leaves tail at the text after it.
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
            raise(db_.get());
        StmtHandle st(raw);
        if (!st) {
            // Blanks and comments only: nothing to run.
            if (!params.empty()) throw KVXDbInternalError("bind or column index out of range");
            return std::make_unique<SqliteRows>(db_.get(), nullptr, false, std::vector<KVXDbValue>{});
        }
        const std::size_t used = static_cast<std::size_t>(tail - sql.c_str());
        // For "SELECT 1; DROP TABLE T" the rest is " DROP TABLE T", and the order is refused
        // before its first part has run. A blank rest after the semicolon is allowed.
        if (used < sql.size() && !IsBlankSql(std::string_view(sql).substr(used)))
            throw KVXDbInternalError("more than one statement in an order: " + sql.substr(used));
        // SQLite takes an unbound parameter as NULL without complaint, so a missing value would go
        // unnoticed without this check.
        if (static_cast<std::size_t>(sqlite3_bind_parameter_count(st.get())) != params.size())
            throw KVXDbInternalError("the statement takes " + std::to_string(sqlite3_bind_parameter_count(st.get())) +
                                     " parameters, " + std::to_string(params.size()) + " were given");
        // SQLite counts parameters from 1, the vector from 0.
        for (std::size_t i = 0; i < params.size(); ++i) Bind(st.get(), static_cast<int>(i + 1), params[i]);
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW) {
            // Read now, because the next step, made by Next, replaces the values of the current
            // row.
            auto first = SqliteRows::Read(st.get());
            return std::make_unique<SqliteRows>(db_.get(), std::move(st), true, std::move(first));
        }
        if (rc != SQLITE_DONE) {
            // The message is copied before the reset and Reopen, as both use the connection and
            // may change it.
            KVXDbInternalError error(sqlite3_errmsg(db_.get()));
            st.reset();
            Reopen();
            throw error;
        }
        Reopen();  // a COMMIT or ROLLBACK of the caller's own leaves the next transaction open
        return std::make_unique<SqliteRows>(db_.get(), std::move(st), false, std::vector<KVXDbValue>{});
    }

    void Commit() override {
        // BEGIN inside a transaction and COMMIT outside one are both errors in SQLite, hence the
        // test. If COMMIT itself fails, the exception leaves before BEGIN is tried.
        if (sqlite3_get_autocommit(db_.get()) == 0) Exec("COMMIT");
        Exec("BEGIN");
    }

    std::vector<std::string> Describe(const std::string& schema, const std::string& table) override {
        std::vector<std::string> names;
        // A schema that is not attached gives an empty list without any SQL being run. The
        // comparison ignores case, so "o" finds O.
        if (std::find_if(context_.schemas.begin(), context_.schemas.end(), [&](const std::string& s) {
                return AsciiUpper(s) == AsciiUpper(schema);
            }) == context_.schemas.end())
            return names;
        auto rows = Run("SELECT name FROM pragma_table_info(?, ?) ORDER BY cid",
                        {KVXDbValue::Text(table), KVXDbValue::Text(schema)});
        std::vector<KVXDbValue> row;
        while (rows->Next(row)) names.push_back(AsciiUpper(row.at(0).AsText()));
        return names;
    }

    void Exec(const char* sql) {
        TraceStatement(sql, {});
        char* msg = nullptr;
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
            // SQLite allocates msg, so the text is copied out before it is freed.
            std::string text = msg ? msg : sqlite3_errmsg(db_.get());
            sqlite3_free(msg);
            throw KVXDbInternalError(text);
        }
    }

private:
    // Some errors (a full disk, a busy database) roll back the whole
    // transaction; the next one is opened at once.
    void Reopen() {
        // A nonzero flag means that no transaction is open. After an ordinary statement the flag
        // is 0 and nothing happens.
        if (sqlite3_get_autocommit(db_.get()) != 0) Exec("BEGIN");
    }

    // Texts and binaries are bound with SQLITE_TRANSIENT, which makes SQLite copy them. The rows
    // go on stepping the statement after Run has returned, when the parameters may be gone:
    // Describe, for one, passes a temporary list.
    void Bind(sqlite3_stmt* st, int pos, const KVXDbValue& v) {
        int rc = SQLITE_OK;
        switch (v.GetKind()) {
        case KVXDbValue::Kind::Null: rc = sqlite3_bind_null(st, pos); break;
        case KVXDbValue::Kind::Integer: rc = sqlite3_bind_int64(st, pos, v.GetInteger()); break;
        case KVXDbValue::Kind::Real: rc = sqlite3_bind_double(st, pos, v.GetReal()); break;
        case KVXDbValue::Kind::Text:
            rc = sqlite3_bind_text64(st, pos, v.GetText().data(), v.GetText().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case KVXDbValue::Kind::Binary:
            // A null pointer would bind NULL, so an empty binary is given another pointer and
            // stays a blob of length 0.
            rc = sqlite3_bind_blob64(st, pos, v.GetBinary().GetLength() ? v.GetBinary().GetData() : reinterpret_cast<const std::uint8_t*>(""),
                                     v.GetBinary().GetLength(), SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK) raise(db_.get());
    }

    DbHandle db_;
    RewriteContext context_;
};

}  // namespace

// Returns null when the folder is missing, is no directory or cannot be listed, and throws when
// SQLite refuses something. The files are attached before the first transaction is begun.
std::unique_ptr<Engine> OpenSqlite(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(folder, ec);
    struct stat st {};
    if (ec || folder.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;

    // The schema files, in name order.
    std::vector<std::pair<std::string, std::string>> files;  // schema, path
    // Uses the error_code forms, since a plain ++ would throw on a read error. The error ends the
    // loop and is turned into a null result below.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() != ".sqlite") continue;
        struct stat fs {};
        // stat follows links, so a link to a regular file counts, while a directory named X.sqlite
        // is passed over.
        if (::stat(p.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
        // The stem becomes the schema name: O.sqlite is attached as O.
        files.emplace_back(p.stem().string(), p.string());
    }
    if (ec) return nullptr;
    // A directory is listed in no fixed order, and SQLite searches attached databases in order of
    // attachment for a table named without its schema. Sorting makes that search the same on each
    // run.
    std::sort(files.begin(), files.end());

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Taken over before rc is looked at: SQLite usually gives a handle even when the open fails,
    // and it holds the message and must be closed.
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
        if (!db) throw KVXDbInternalError("out of memory");
        raise(db.get());
    }
    sqlite3_extended_result_codes(db.get(), 1);
    // The value -1 reads the limit without changing it.
    const int limit = sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, -1);
    if (files.size() > static_cast<std::size_t>(limit))
        throw KVXDbInternalError("the folder " + dir.string() + " holds " + std::to_string(files.size()) +
                                 " schema files; SQLite attaches at most " + std::to_string(limit));
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db.get(), 5000);

    std::vector<std::string> schemas;
    for (const auto& [schema, path] : files) {
        const std::string upper = AsciiUpper(schema);
        // Every connection already has databases called main and temp, and SQLite compares these
        // names without regard to case.
        if (upper == "MAIN" || upper == "TEMP" || schema.empty())
            throw KVXDbInternalError("the schema file " + path + " has a name SQLite reserves");
        sqlite3_stmt* sraw = nullptr;
        // ATTACH takes expressions for both the path and the name, so they are bound and a quote
        // or blank in a file name needs no escaping.
        if (sqlite3_prepare_v2(db.get(), "ATTACH ? AS ?", -1, &sraw, nullptr) != SQLITE_OK) raise(db.get());
        StmtHandle att(sraw);
        sqlite3_bind_text(att.get(), 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(att.get(), 2, schema.c_str(), -1, SQLITE_TRANSIENT);
        TraceStatement("ATTACH ? AS ?", {KVXDbValue::Text(path), KVXDbValue::Text(schema)});
        if (sqlite3_step(att.get()) != SQLITE_DONE) raise(db.get());
        schemas.push_back(schema);
    }
    auto engine = std::make_unique<SqliteEngine>(std::move(db), std::move(schemas));
    // The LIKE patterns of the tools are written for engines that compare
    // case-sensitively.
    engine->Exec("PRAGMA case_sensitive_like=ON");
    // Commit and Reopen rely on this first transaction. A plain BEGIN takes no lock on the files
    // until a statement reads or writes them.
    engine->Exec("BEGIN");
    return engine;
}

}  // namespace px5base
