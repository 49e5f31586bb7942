/*
 * Quotes names and texts for SQL and assembles queries with bound values. Identifiers and literals
 * go through one quoting helper, which doubles inner quotes and refuses NUL bytes. A query grows
 * two texts side by side, one with placeholders to run and one with literals to show, and keeps
 * its values in placeholder order until they are set on a cursor.
 */
#include "SqlNames.h"

#include "KVXDbCursor.h"
#include "KVXDbInternalError.h"

namespace migration {

namespace {

void refuse_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw KVXDbInternalError("a name or text holds a NUL byte");
}

// With a double quote, a"b becomes "a""b".
std::string quoted(std::string_view text, char quote) {
    refuse_nul(text);
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote) out += quote;
        out += c;
    }
    out += quote;
    return out;
}

}  // namespace

std::string QuotedOwner(std::string_view owner) { return quoted(owner, '"'); }

std::string BareOwner(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::string(q);
    std::string out;
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
        out += q[i];
        // Skips the second half of a doubled quote: in "a""b" the quote at index 2 is kept and
        // index 3 is passed over, giving a"b. The test on i + 2 keeps the closing quote from
        // counting as such a half.
        if (q[i] == '"' && i + 2 < q.size() && q[i + 1] == '"') ++i;
    }
    return out;
}

bool IsPlainName(std::string_view name) {
    // An empty name is not plain, so SqlName writes it as a pair of quotes instead of leaving a
    // gap in the order.
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '#' || c == '$';
        if (!ok) return false;
    }
    return true;
}

std::string SqlName(std::string_view name) {
    refuse_nul(name);
    return IsPlainName(name) ? std::string(name) : quoted(name, '"');
}

std::string SqlLiteral(std::string_view text) { return quoted(text, '\''); }

SqlQuery& SqlQuery::Add(std::string_view text) {
    statement_ += text;
    display_ += text;
    return *this;
}

SqlQuery& SqlQuery::Value(std::string_view value) {
    // Done first because it throws on a NUL byte, before any of the three members has changed.
    display_ += SqlLiteral(value);
    statement_ += "?";
    values_.emplace_back(value);
    return *this;
}

SqlQuery& SqlQuery::IgnoreClause(std::string_view head, const std::vector<std::string>& entries) {
    if (entries.empty()) return *this;
    Add(" ").Add(head).Add(" (");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) Add(", ");
        Value(entries[i]);
    }
    return Add(")");
}

void SqlQuery::SetOn(KVXDbCursor& cursor) const {
    cursor.SetStatement(KVXUnicodeString(statement_));
    cursor.ResetWhereColumns();
    cursor.ResetOutputColumns();
    for (std::size_t i = 0; i < values_.size(); ++i)
        cursor.SetParameter(static_cast<int>(i + 1), KVXUnicodeString(values_[i]));
}

}  // namespace migration
