// PostgreSQL behind the layer, through libpq: keyword parameters, an open
// transaction from connection to commit, and every statement inside a
// savepoint, so that a failed one leaves the transaction usable.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include "Engine.h"
#include "KVXDbInternalError.h"

namespace px5base {

namespace {

// Runs for a failed connection too, because libpq hands back an object that must be finished even
// when the connection did not succeed.
struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

// Type numbers from PostgreSQL's own catalogue. They pick the conversion of a result column in
// read_value, and kByteaOid also marks binary parameters in Run.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt2Oid = 21, kInt4Oid = 23, kInt8Oid = 20, kFloat4Oid = 700, kFloat8Oid = 701;

std::string trimmed(const char* message) {
    // libpq ends its messages with a newline, which would break up the text of the exception.
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m.empty() ? std::string("unknown PostgreSQL error") : m;
}

// Turns one field into a value by the type of its column. The fields arrive as text because Run
// asks for text results, so numbers are parsed and bytea is unescaped. Types not listed, such as
// numeric or timestamp, stay as the text the server printed.
KVXDbValue read_value(PGresult* r, int row, int col) {
    // Must come first: libpq gives an empty string for a NULL field, which could not be told from
    // an empty text.
    if (PQgetisnull(r, row, col)) return KVXDbValue::Null();
    const char* text = PQgetvalue(r, row, col);
    const std::size_t len = static_cast<std::size_t>(PQgetlength(r, row, col));
    switch (PQftype(r, col)) {
    case kByteaOid: {
        std::size_t n = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
        if (!bytes) throw KVXDbInternalError("out of memory");
        // The bytes are copied here, as the buffer belongs to libpq and is freed on the next line.
        KVXDbBinary b(bytes, n);
        PQfreemem(bytes);
        return KVXDbValue::Binary(std::move(b));
    }
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: return KVXDbValue::Integer(std::strtoll(text, nullptr, 10));
    case kFloat4Oid:
    case kFloat8Oid: return KVXDbValue::Real(std::strtod(text, nullptr));
    default: return KVXDbValue::Text(std::string(text, len));
    }
}

// Rows of a result that libpq has already fetched in full, so reading them needs no further
// exchange with the server. The object owns the result, and next_ is the row to be read next.
class PgRows : public ResultSet {
public:
    explicit PgRows(ResultHandle r) : r_(std::move(r)) {
        // A null handle (a blank statement) or the result of a command without rows leaves rows_
        // at 0 and the columns empty, so Next returns false at once.
        if (r_ && PQresultStatus(r_.get()) == PGRES_TUPLES_OK) {
            rows_ = PQntuples(r_.get());
            for (int i = 0; i < PQnfields(r_.get()); ++i) columns_.push_back(PQfname(r_.get(), i));
        }
    }
    const std::vector<std::string>& Columns() const override { return columns_; }
    bool Next(std::vector<KVXDbValue>& row) override {
        if (next_ >= rows_) return false;
        row.clear();
        for (int c = 0; c < static_cast<int>(columns_.size()); ++c) row.push_back(read_value(r_.get(), next_, c));
        ++next_;
        return true;
    }

private:
    ResultHandle r_;
    int rows_ = 0;
    int next_ = 0;
    std::vector<std::string> columns_;
};

// Runs statements on one connection. OpenPostgres opens the first transaction through Command; Run
// brackets each statement with a savepoint inside it, and Commit ends it and begins the next.
class PgEngine : public Engine {
public:
    explicit PgEngine(ConnHandle conn) : conn_(std::move(conn)) { context_.engine = EngineKind::Postgres; }
    EngineKind Kind() const override { return EngineKind::Postgres; }
    const RewriteContext& Context() const override { return context_; }

    std::unique_ptr<ResultSet> Run(const std::string& sql, const std::vector<KVXDbValue>& params) override {
        int count = 0;
        const std::string numbered = NumberPlaceholders(sql, count);
        // Checked before the savepoint is set, so this error leaves nothing to undo on the server.
        if (static_cast<std::size_t>(count) != params.size())
            throw KVXDbInternalError("the statement takes " + std::to_string(count) + " parameters, " +
                                     std::to_string(params.size()) + " were given");
        if (IsBlankSql(numbered)) return std::make_unique<PgRows>(nullptr);
        // PostgreSQL refuses further work in a transaction after an error. Going back to this
        // savepoint lifts that state and keeps the earlier statements.
        Command("SAVEPOINT kvx_statement");
        TraceStatement(numbered, params);

        // Owns the texts that values points into. It has its full size from the start, because
        // growing it later could move the strings and leave dangling pointers.
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        std::vector<int> lengths(params.size(), 0), formats(params.size(), 0);
        // A type of 0 lets the server infer the type from the place of the parameter in the
        // statement. Binary values state theirs.
        std::vector<Oid> types(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const KVXDbValue& v = params[i];
            switch (v.GetKind()) {
            // The pointer stays null, which libpq sends as SQL NULL.
            case KVXDbValue::Kind::Null: break;
            case KVXDbValue::Kind::Binary:
                // An empty vector may give a null data pointer, and that would be sent as NULL. A
                // non-null pointer with length 0 keeps an empty binary distinct from NULL.
                values[i] = reinterpret_cast<const char*>(v.GetBinary().GetLength() ? v.GetBinary().GetData()
                                                                                    : reinterpret_cast<const std::uint8_t*>(""));
                lengths[i] = static_cast<int>(v.GetBinary().GetLength());
                // Format 1 is binary: libpq then takes the size from lengths. For the text
                // parameters, format 0, it reads up to the NUL and ignores the length.
                formats[i] = 1;
                types[i] = kByteaOid;
                break;
            case KVXDbValue::Kind::Text:
                // Text parameters travel as C strings, so the value would be cut at the NUL. The
                // savepoint is already set at this point and has to be closed before the throw.
                if (v.GetText().find('\0') != std::string::npos) {
                    Command("ROLLBACK TO SAVEPOINT kvx_statement");
                    Command("RELEASE SAVEPOINT kvx_statement");
                    throw KVXDbInternalError("a text parameter holds a NUL byte");
                }
                [[fallthrough]];
            default:
                texts[i] = v.AsText();
                values[i] = texts[i].c_str();
                break;
            }
        }
        ResultHandle r(PQexecParams(conn_.get(), numbered.c_str(), static_cast<int>(params.size()), types.data(),
                                    values.data(), lengths.data(), formats.data(), 0));
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
            // The message is copied first: the reset frees the result that holds it, and the
            // commands below replace the message of the connection.
            const std::string message = trimmed(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get()));
            r.reset();
            // On a lost connection these commands would fail as well, and their exception would
            // hide the first error.
            if (PQstatus(conn_.get()) == CONNECTION_OK) {
                Command("ROLLBACK TO SAVEPOINT kvx_statement");
                // Rolling back to a savepoint does not remove it; without the release, each failed
                // statement would leave one more on the server.
                Command("RELEASE SAVEPOINT kvx_statement");
            }
            throw KVXDbInternalError(message);
        }
        Command("RELEASE SAVEPOINT kvx_statement");
        return std::make_unique<PgRows>(std::move(r));
    }

    void Commit() override {
        ResultHandle r = Command("COMMIT");
        // COMMIT in a failed transaction is no error for PostgreSQL: it rolls back and answers
        // with the tag ROLLBACK, so only the tag shows that the work is lost.
        const bool rolled_back = std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0;
        // Begun before the throw below, so that the engine has an open transaction even when the
        // caller handles that error and goes on.
        Command("BEGIN");
        if (rolled_back) throw KVXDbInternalError("the transaction was rolled back by the server");
    }

    // Goes through Run, so the lookup has its own savepoint and its names are bound, not spliced
    // in. The schema must match exactly while the table matches in either case: t8 finds T8. An
    // unknown table gives an empty list.
    std::vector<std::string> Describe(const std::string& schema, const std::string& table) override {
        auto rows = Run(
            "SELECT UPPER(CAST(column_name AS TEXT)) FROM information_schema.columns "
            "WHERE table_schema = ? AND UPPER(CAST(table_name AS TEXT)) = UPPER(?) ORDER BY ordinal_position",
            {KVXDbValue::Text(schema), KVXDbValue::Text(table)});
        std::vector<std::string> names;
        std::vector<KVXDbValue> row;
        while (rows->Next(row)) names.push_back(row.at(0).AsText());
        return names;
    }

    // A command of the layer's own (transaction and savepoint control).
    ResultHandle Command(const char* sql) {
        TraceStatement(sql, {});
        ResultHandle r(PQexec(conn_.get(), sql));
        // Accepts commands without rows only; a query would return another status and be thrown as
        // an error.
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            throw KVXDbInternalError(trimmed(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get())));
        return r;
    }

private:
    ConnHandle conn_;
    RewriteContext context_;
};

}  // namespace

std::unique_ptr<Engine> OpenPostgres(const std::string& dbname, const std::string& user, std::string& password) {
    // The two lists run in parallel and end with a null pair. They hold borrowed pointers, so the
    // strings behind them must live until the connection call returns.
    std::vector<const char*> keys{"dbname", "client_encoding"};
    std::vector<const char*> values{dbname.c_str(), "UTF8"};
    if (!user.empty()) {
        keys.push_back("user");
        values.push_back(user.c_str());
    }
    // An empty password is not sent: libpq's password file may give one.
    if (!password.empty()) {
        keys.push_back("password");
        values.push_back(password.c_str());
    }
    // A server that does not answer does not hold the tool for ever.
    std::string timeout;
    // PGCONNECT_TIMEOUT is read by libpq itself, but a keyword passed here would take precedence
    // over it, so the keyword is left out when the variable is set.
    if (!std::getenv("PGCONNECT_TIMEOUT")) {
        const char* t = std::getenv("KVX_DB_CONNECT_TIMEOUT");
        timeout = t && *t ? t : "30";
        keys.push_back("connect_timeout");
        values.push_back(timeout.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnHandle conn(PQconnectdbParams(keys.data(), values.data(), 0));
    // Wipes the caller's own string, and does so before the checks below, so that it is cleared
    // when the connection fails too. explicit_bzero is used because a plain memset may be
    // optimized away.
    explicit_bzero(password.data(), password.size());
    password.clear();
    // A null connection means that memory ran out; other failures come back as an object whose
    // status and message are checked next.
    if (!conn) throw KVXDbInternalError("out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) throw KVXDbInternalError(trimmed(PQerrorMessage(conn.get())));
    auto engine = std::make_unique<PgEngine>(std::move(conn));
    engine->Command("BEGIN");
    return engine;
}

}  // namespace px5base
