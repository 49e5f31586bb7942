// Names and literals in the SQL orders and queries of the migration tools.
//
// The owner (schema) is always a double-quoted identifier with inner double
// quotes doubled. Table and column names read from the mapping tables stand
// bare only when they are plain (ASCII letters, digits, "_", "#", "$"), and
// are quoted like the owner otherwise. A text literal has its single quotes
// doubled. A name or text holding a NUL byte is refused (KVXDbInternalError):
// no engine would read it as the text it is.
//
// Queries that the tools run take their outside values as bound parameters:
// SqlQuery keeps the statement with "?" placeholders and the values, and
// gives the display form (the values written as literals) for messages and
// traces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class KVXDbCursor;

namespace migration {

// "owner" → "\"owner\"", inner double quotes doubled.
std::string QuotedOwner(std::string_view owner);
// The owner of a quoted owner: the enclosing double quotes removed and
// doubled ones made single; a text without enclosing quotes is returned as
// it is.
std::string BareOwner(std::string_view quoted_owner);
// Whether a name may stand bare in an order.
bool IsPlainName(std::string_view name);
// A table or column name: bare when plain, else quoted.
std::string SqlName(std::string_view name);
// A text literal: 'text' with single quotes doubled.
std::string SqlLiteral(std::string_view text);

class SqlQuery {
public:
    SqlQuery() = default;
    explicit SqlQuery(std::string_view text) { Add(text); }

    // SQL text, as it stands.
    SqlQuery& Add(std::string_view text);
    // A text value: a "?" in the statement, the literal in the display form.
    SqlQuery& Value(std::string_view value);
    // The ignore clause: nothing for an empty list, else " " + head + " (" and
    // one value per entry, separated by ", ", and ")".
    SqlQuery& IgnoreClause(std::string_view head, const std::vector<std::string>& entries);

    const std::string& Statement() const noexcept { return statement_; }
    const std::vector<std::string>& Values() const noexcept { return values_; }
    const std::string& Display() const noexcept { return display_; }
    // Sets the statement and its parameters on a cursor.
    void SetOn(KVXDbCursor& cursor) const;

private:
    std::string statement_;
    std::string display_;
    std::vector<std::string> values_;
};

}  // namespace migration
