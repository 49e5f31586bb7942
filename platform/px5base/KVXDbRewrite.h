// The SQL forms the engines are given.
//
// The tools write Oracle and DB2 SQL. SQLite and PostgreSQL take most of it
// as it stands; the statements below are rewritten for them, by a small
// tokenizer that respects quotes and comments, and nothing else is touched
// (text outside these rules comes through byte for byte):
//   R1  an unquoted name holding "#" is quoted (in lower case on PostgreSQL,
//       which folds the other names that way);
//   R2  column types of CREATE TABLE: RAW(n) and CHAR/VARCHAR(n) FOR BIT DATA
//       become BLOB or BYTEA; on PostgreSQL NUMBER becomes NUMERIC and DATE
//       TIMESTAMP(0) (its DATE has no time of day);
//   R3  binary literals: hextoraw('…') becomes x'…' on SQLite; x'…' and
//       hextoraw('…') become '\x…'::bytea on PostgreSQL;
//   R4  CREATE [UNIQUE] INDEX "O".I ON "O".T: the table's schema is dropped
//       on SQLite, the index's on PostgreSQL;
//   R5  GRANT does nothing on SQLite;
//   R6  SQLite: AS before the alias of UPDATE and DELETE FROM;
//   R7  an alias-qualified SET target loses its qualifier;
//   R8  SYSCAT.COLUMNS becomes a derived table over the engine's catalog
//       (TABSCHEMA, TABNAME, COLNAME, COLNO; names in upper case);
//   R10 SQLite: inside CREATE VIEW "O".V AS …, the qualifier "O". of the
//       names of the body is dropped (SQLite keeps the view's text in the
//       schema file, where another schema name cannot be reached).
// (R9, COMMIT WORK as COMMIT for the sqlite3 shell, belongs to scripts: see
// kvxsqlreplay.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace px5base {

enum class EngineKind { Sqlite, Postgres };

struct SqlToken {
    enum class Kind {
        Space,     // blanks, tabs, line ends
        Comment,   // "-- …" to the line end (without it), or "/* … */"
        Word,      // a name or keyword: letters, digits, "_", "#", "$"
        QuotedId,  // "…" with "" inside
        String,    // '…' with '' inside
        Blob,      // x'…' or X'…'
        Number,
        Param,     // ?
        Punct,     // any other single character
    };
    Kind kind;
    std::string text;
};

// The tokens of a text; their texts put together give the text back. An
// unterminated quote or comment runs to the end of the text.
std::vector<SqlToken> TokenizeSql(std::string_view sql);

// What the rewrites need to know of the connection: its engine and, on
// SQLite, the attached schemas (for SYSCAT.COLUMNS).
struct RewriteContext {
    EngineKind engine = EngineKind::Sqlite;
    std::vector<std::string> schemas;
};

// The statement as the engine is given it; nullopt when it is to be left
// out (GRANT on SQLite).
std::optional<std::string> RewriteSql(std::string_view sql, const RewriteContext& context);

// "?" placeholders outside quotes and comments numbered $1, $2 … (the form
// libpq takes); `count` receives their number.
std::string NumberPlaceholders(std::string_view sql, int& count);

// Whether the text holds nothing but blanks and comments.
bool IsBlankSql(std::string_view sql);

// The orders of a script, as a vendor's command-line client reads them: an
// order ends at ";" followed by a line end (or the end of the text), outside
// quotes and comments; an order that begins with WHENEVER (a directive of
// Oracle's client) ends at its line end. Orders made of blanks and comments
// only are left out. `line` is the line (from 1) of the order's first token
// that is not blank or comment.
struct ScriptOrder {
    int line = 0;
    std::string text;  // without its ";"
};
std::vector<ScriptOrder> SplitSqlScript(std::string_view script);

// Upper case of ASCII letters.
std::string AsciiUpper(std::string_view text);

}  // namespace px5base
