/*
 * Cuts SQL text into tokens that lose no byte, lets a series of passes edit those tokens, and
 * joins them back into the text for the engine. Each call of RewriteSql builds its own statement
 * object, and the passes run over it in a fixed order, matching patterns on significant tokens
 * only, so blanks and comments between them do not matter. Removed tokens stay in the list as
 * empty blanks, which keeps positions valid from pass to pass. Placeholder numbering, the blank
 * test and script splitting use the same tokenizer, so they all agree on where quotes and comments
 * end.
 */
#include "KVXDbRewrite.h"

#include <cstddef>

namespace px5base {

namespace {

using Kind = SqlToken::Kind;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters where char is signed: a byte of a UTF-8 sequence would be negative there and
// the comparison would never hold. Such bytes count as letters, so accented names stay one word.
bool high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool word_start(char c) { return is_alpha(c) || c == '_' || high(c); }
// A digit, "#" or "$" can continue a word but not start one: T#1 is a single word, while a leading
// "#" becomes a punctuation token of its own.
bool word_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '#' || c == '$' || high(c); }

// Ends a quoted run that started at `i` with `q`; a doubled quote stays inside.
std::size_t quoted_end(std::string_view s, std::size_t i, char q) {
    // `i` must be the position of the opening quote, and the result is one past the closing one.
    // For 'a''b' at 0, the pair at 2 and 3 is jumped over, the quote at 5 closes and 6 is
    // returned.
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (s[j] == q) {
            if (j + 1 < s.size() && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s.size();
}

// An empty text passes, so x'' is still rewritten, to '\x'::bytea on PostgreSQL.
bool is_hex(std::string_view s) {
    for (char c : s)
        if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Inner quotes are doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string quote_id(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Changes ASCII letters only and does not depend on the locale; the bytes of other characters stay
// as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The tokens of one statement, with the positions of the significant ones
// (neither blank nor comment), so that patterns look past blanks.
struct Stmt {
    // All tokens, blanks included, so that join can give back untouched text exactly. The list
    // must not grow or shrink after construction, because `sig` holds indexes into it.
    std::vector<SqlToken> t;
    std::vector<std::size_t> sig;

    // The significant positions are computed once. A token erased later keeps its entry in `sig`,
    // but its kind is then Space, so word, punct and ident answer false for it while the positions
    // a pass holds stay right.
    explicit Stmt(std::string_view sql) : t(TokenizeSql(sql)) {
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t[i].kind != Kind::Space && t[i].kind != Kind::Comment) sig.push_back(i);
    }
    std::size_t n() const { return sig.size(); }
    // Unlike word, punct and ident, this does not check the range: the caller must know that k <
    // n().
    SqlToken& at(std::size_t k) { return t[sig[k]]; }
    // `w` must be given in upper case, since only the token's text is folded. A quoted identifier
    // never matches, so a column named "CHECK" is not taken for the keyword.
    bool word(std::size_t k, std::string_view w) const {
        return k < sig.size() && t[sig[k]].kind == Kind::Word && AsciiUpper(t[sig[k]].text) == w;
    }
    bool punct(std::size_t k, char c) const {
        return k < sig.size() && t[sig[k]].kind == Kind::Punct && t[sig[k]].text.size() == 1 && t[sig[k]].text[0] == c;
    }
    bool ident(std::size_t k) const {
        return k < sig.size() && (t[sig[k]].kind == Kind::Word || t[sig[k]].kind == Kind::QuotedId);
    }
    // Removes the significant tokens [from, to) and every token between them.
    // What is removed or put in by a rule is no longer seen by the others.
    void erase(std::size_t from, std::size_t to) {
        if (from >= to) return;
        // The range runs over `t`, not `sig`, so blanks and comments between the first and last
        // token go too, while the blank after the last one stays and still separates its
        // neighbours.
        for (std::size_t i = sig[from]; i < sig[to - 1] + 1; ++i) {
            t[i].text.clear();
            t[i].kind = Kind::Space;
        }
    }
    // Replaces the significant tokens [from, to) by one text.
    void replace(std::size_t from, std::size_t to, std::string text) {
        // Needs from < to: on an empty range erase does nothing, and the next line would overwrite
        // a token that was meant to stay. The new text sits in a token whose kind is now Space,
        // which hides it from later passes.
        erase(from, to);
        t[sig[from]].text = std::move(text);
    }
    // The significant position after a possibly qualified name at k (name or
    // schema.name), or k when there is none.
    std::size_t skip_name(std::size_t k) const {
        // For "O".T at 2 the result is 5, for a plain T it is 3. Callers compare the result with k
        // to learn that no name was there.
        if (!ident(k)) return k;
        if (punct(k + 1, '.') && ident(k + 2)) return k + 3;
        return k + 1;
    }
    std::string join() const {
        std::string out;
        for (const auto& tok : t) out += tok.text;
        return out;
    }
};

// The name an identifier token stands for, in upper case (SQLite compares
// schema names without regard to case).
std::string ident_key(const SqlToken& tok) {
    if (tok.kind != Kind::QuotedId) return AsciiUpper(tok.text);
    std::string inner;
    const std::string& s = tok.text;
    // The bounds leave out the outer quotes, and the second of a doubled quote is skipped: "a""b"
    // yields a"b, then A"B.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        inner += s[i];
        if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
    }
    return AsciiUpper(inner);
}

// R2: the column types of CREATE TABLE … ( … ).
void rewrite_column_types(Stmt& s, EngineKind engine) {
    if (!s.word(0, "CREATE") || !s.word(1, "TABLE")) return;
    std::size_t k = s.skip_name(2);
    // Forms without a column list right after the name, such as CREATE TABLE T AS SELECT, are left
    // alone.
    if (k == 2 || !s.punct(k, '(')) return;
    const std::string binary = engine == EngineKind::Sqlite ? "BLOB" : "BYTEA";
    // The list's own "(" is already passed, so depth 0 means directly inside the list, and a ")"
    // met there ends the work.
    int depth = 0;
    bool at_start = true;  // at the start of a column definition
    for (++k; k < s.n(); ++k) {
        if (s.punct(k, '(')) {
            ++depth;
            continue;
        }
        if (s.punct(k, ')')) {
            if (depth == 0) return;
            --depth;
            continue;
        }
        if (depth == 0 && s.punct(k, ',')) {
            at_start = true;
            continue;
        }
        if (depth != 0 || !at_start) continue;
        // Only the first token of each definition is looked at, so words further on, such as those
        // of a DEFAULT, are not mistaken for a type.
        at_start = false;
        // These words open a table constraint. Without the test, PRIMARY KEY would read as a
        // column PRIMARY of type KEY.
        if (s.word(k, "CONSTRAINT") || s.word(k, "PRIMARY") || s.word(k, "UNIQUE") || s.word(k, "CHECK") ||
            s.word(k, "FOREIGN") || !s.ident(k))
            continue;
        const std::size_t ty = k + 1;  // the type follows the column name
        if (ty >= s.n() || s.at(ty).kind != Kind::Word) continue;
        // The length in parentheses after the type word, if any.
        std::size_t after = ty + 1;
        // For C VARCHAR(20) FOR BIT DATA, `after` moves from the "(" to FOR. The commas of a
        // length such as (10,2) are passed here as well and do not start a new definition.
        if (s.punct(after, '(')) {
            std::size_t j = after + 1;
            while (j < s.n() && !s.punct(j, ')')) ++j;
            if (j < s.n()) after = j + 1;
        }
        if (s.word(ty, "RAW")) {
            // The length goes with the type word, because neither BLOB nor BYTEA takes one:
            // RAW(16) becomes BLOB.
            s.replace(ty, after, binary);
        } else if ((s.word(ty, "CHAR") || s.word(ty, "VARCHAR") || s.word(ty, "CHARACTER")) && s.word(after, "FOR") &&
                   s.word(after + 1, "BIT") && s.word(after + 2, "DATA")) {
            s.replace(ty, after + 3, binary);
        } else if (engine == EngineKind::Postgres && s.word(ty, "NUMBER")) {
            // Only the word changes and its precision stays: NUMBER(10,2) becomes NUMERIC(10,2).
            s.at(ty).text = "NUMERIC";
        } else if (engine == EngineKind::Postgres && s.word(ty, "DATE")) {
            s.at(ty).text = "TIMESTAMP(0)";
        }
        // The loop's own increment then lands on `after`. The parentheses of the length are
        // skipped as a pair, so `depth` stays right.
        k = after - 1;
    }
}

std::string pg_bytea(std::string_view hex) { return "'\\x" + std::string(hex) + "'::bytea"; }

// R3: binary literals.
void rewrite_binary_literals(Stmt& s, EngineKind engine) {
    for (std::size_t k = 0; k < s.n(); ++k) {
        SqlToken& tok = s.at(k);
        if (tok.kind == Kind::Blob && engine == EngineKind::Postgres) {
            // The shortest whole literal is x'', three characters. One that does not end in a
            // quote is unterminated and is left as written.
            if (tok.text.size() < 3 || tok.text.back() != '\'') continue;
            const std::string_view body = std::string_view(tok.text).substr(2, tok.text.size() - 3);
            if (is_hex(body)) tok.text = pg_bytea(body);
            continue;
        }
        // Only a literal argument is converted; hextoraw(?) has no digits to move and stays as it
        // is.
        if (s.word(k, "HEXTORAW") && s.punct(k + 1, '(') && k + 2 < s.n() && s.at(k + 2).kind == Kind::String &&
            s.punct(k + 3, ')')) {
            const std::string& lit = s.at(k + 2).text;
            if (lit.size() < 2 || lit.back() != '\'') continue;
            const std::string_view body = std::string_view(lit).substr(1, lit.size() - 2);
            if (!is_hex(body)) continue;
            // `body` points into a token that replace clears. This works because the new text is
            // built, as an argument, before replace runs.
            s.replace(k, k + 4, engine == EngineKind::Sqlite ? "x'" + std::string(body) + "'" : pg_bytea(body));
            k += 3;
        }
    }
}

// R4: CREATE [UNIQUE] INDEX "O".I ON "O".T.
void rewrite_create_index(Stmt& s, EngineKind engine) {
    if (!s.word(0, "CREATE")) return;
    std::size_t k = s.word(1, "UNIQUE") ? 2 : 1;
    if (!s.word(k, "INDEX")) return;
    const std::size_t index = k + 1;
    // Both names must be qualified for the rule to apply; with only one qualifier the statement
    // stays as written.
    if (!(s.ident(index) && s.punct(index + 1, '.') && s.ident(index + 2))) return;
    const std::size_t on = index + 3;
    if (!s.word(on, "ON")) return;
    const std::size_t table = on + 1;
    if (!(s.ident(table) && s.punct(table + 1, '.') && s.ident(table + 2))) return;
    // Each engine takes the schema in one place only. CREATE INDEX "O".I ON "O".T (A) becomes
    // CREATE INDEX "O".I ON T (A) on SQLite and CREATE INDEX I ON "O".T (A) on PostgreSQL.
    if (engine == EngineKind::Sqlite)
        s.erase(table, table + 2);
    else
        s.erase(index, index + 2);
}

// Tells words that may follow a table name from an alias standing in the same place. Both the
// alias rule and the SYSCAT rule rely on it, so a change to the list affects both.
bool clause_word(const Stmt& s, std::size_t k) {
    static const char* const words[] = {"WHERE", "SET",    "GROUP",  "ORDER", "UNION",   "JOIN",    "LEFT",
                                        "RIGHT", "INNER",  "OUTER",  "FULL",  "CROSS",   "NATURAL", "ON",
                                        "USING", "HAVING", "LIMIT",  "FETCH", "EXCEPT",  "INTERSECT", "AS",
                                        "WINDOW", "RETURNING", "OFFSET", "FOR", "INDEXED", "NOT"};
    for (const char* w : words)
        if (s.word(k, w)) return true;
    return false;
}

// R6: SQLite wants AS before the alias of UPDATE and DELETE FROM.
void rewrite_dml_alias(Stmt& s) {
    std::size_t name = 0;
    if (s.word(0, "UPDATE"))
        name = 1;
    else if (s.word(0, "DELETE") && s.word(1, "FROM"))
        name = 2;
    else
        return;
    const std::size_t alias = s.skip_name(name);
    if (alias == name || alias >= s.n() || s.at(alias).kind != Kind::Word || clause_word(s, alias)) return;
    // The word counts as an alias only if the clause expected next follows it: SET for UPDATE,
    // WHERE or the end of the statement for DELETE. DELETE FROM T A WHERE … thus becomes DELETE
    // FROM T AS A WHERE ….
    if (s.word(0, "UPDATE") && !s.word(alias + 1, "SET")) return;
    if (s.word(0, "DELETE") && alias + 1 < s.n() && !s.word(alias + 1, "WHERE")) return;
    s.at(alias).text = "AS " + s.at(alias).text;
}

// R7: SET A.C = … becomes SET C = ….
void rewrite_set_targets(Stmt& s) {
    if (!s.word(0, "UPDATE")) return;
    std::size_t k = 1;
    while (k < s.n() && !s.word(k, "SET")) ++k;
    if (k >= s.n()) return;
    // Commas inside parentheses separate function arguments or subquery columns, not assignments,
    // so targets are sought at depth 0 only.
    int depth = 0;
    bool at_start = true;
    for (++k; k < s.n(); ++k) {
        if (s.punct(k, '(')) {
            ++depth;
            at_start = false;
            continue;
        }
        if (s.punct(k, ')')) {
            --depth;
            continue;
        }
        if (depth != 0) continue;
        // Reached at depth 0 only, so a WHERE or FROM inside a subquery on the right-hand side
        // does not end the scan.
        if (s.word(k, "WHERE") || s.word(k, "FROM") || s.word(k, "RETURNING")) return;
        if (s.punct(k, ',')) {
            at_start = true;
            continue;
        }
        // Only the left side loses its qualifier: SET A.C = 1, A.D = A.D + 1 becomes SET C = 1, D
        // = A.D + 1, since `at_start` is false until the next comma.
        if (at_start && s.ident(k) && s.punct(k + 1, '.') && s.ident(k + 2) && s.punct(k + 3, '=')) s.erase(k, k + 2);
        at_start = false;
    }
}

// Builds the parenthesised query that stands in for the catalog view. Every variant must give the
// same four columns. Table and column names are put in upper case, but TABSCHEMA keeps the case of
// its source.
std::string syscat_columns(const RewriteContext& c) {
    if (c.engine == EngineKind::Postgres)
        return "(SELECT CAST(table_schema AS TEXT) AS TABSCHEMA, UPPER(CAST(table_name AS TEXT)) AS TABNAME, "
               "UPPER(CAST(column_name AS TEXT)) AS COLNAME, CAST(ordinal_position AS INTEGER) AS COLNO "
               "FROM information_schema.columns)";
    // With no schema the loop below would produce empty parentheses, so a query with the same
    // columns and no rows takes its place.
    if (c.schemas.empty()) return "(SELECT NULL AS TABSCHEMA, NULL AS TABNAME, NULL AS COLNAME, NULL AS COLNO WHERE 0)";
    std::string out = "(";
    for (std::size_t i = 0; i < c.schemas.size(); ++i) {
        const std::string& schema = c.schemas[i];
        if (i) out += " UNION ALL ";
        // Each attached database has its own sqlite_master, hence one SELECT per schema. The
        // schema is needed both as a text value and as an identifier, so it is quoted in two ways.
        // `cid` counts from 0, and adding 1 makes COLNO start at 1, as ordinal_position does.
        out += "SELECT " + quote_literal(schema) + " AS TABSCHEMA, UPPER(M.name) AS TABNAME, UPPER(P.name) AS COLNAME, " +
               "P.cid + 1 AS COLNO FROM " + quote_id(schema) + ".sqlite_master AS M, pragma_table_info(M.name, " +
               quote_literal(schema) + ") AS P WHERE M.type IN ('table', 'view')";
    }
    return out + ")";
}

// R8: SYSCAT.COLUMNS.
void rewrite_syscat(Stmt& s, const RewriteContext& c) {
    for (std::size_t k = 0; k + 2 < s.n(); ++k) {
        if (!(s.word(k, "SYSCAT") && s.punct(k + 1, '.') && s.word(k + 2, "COLUMNS"))) continue;
        // A dot in front means that SYSCAT is an inner part of a longer name, which is not the
        // catalog view.
        if (k > 0 && s.punct(k - 1, '.')) continue;
        std::string table = syscat_columns(c);
        // A derived table needs a name, unless the query gives it one.
        const bool named = k + 3 < s.n() && (s.word(k + 3, "AS") || (s.ident(k + 3) && !clause_word(s, k + 3)));
        // In FROM SYSCAT.COLUMNS C the C already names the table. In FROM SYSCAT.COLUMNS WHERE …
        // it is missing, and the name COLUMNS lets references such as COLUMNS.TABNAME still
        // resolve.
        if (!named) table += " AS COLUMNS";
        s.replace(k, k + 3, table);
        k += 2;
    }
}

// R10: CREATE VIEW "O".V … AS body: the body's "O". qualifiers go (SQLite).
void rewrite_view_body(Stmt& s) {
    std::size_t k = 1;
    if (!s.word(0, "CREATE")) return;
    // A temporary view in SQLite may refer to any attached database, so its qualifiers can stay.
    if (s.word(k, "TEMP") || s.word(k, "TEMPORARY")) return;
    if (!s.word(k, "VIEW")) return;
    const std::size_t name = k + 1;
    if (!(s.ident(name) && s.punct(name + 1, '.') && s.ident(name + 2))) return;
    const std::string schema = ident_key(s.at(name));
    std::size_t j = name + 3;
    int depth = 0;
    // Looks for the AS that opens the body, passing over a column list in parentheses. If there is
    // none, j reaches the end and the loop below does not run.
    while (j < s.n() && !(depth == 0 && s.word(j, "AS"))) {
        if (s.punct(j, '(')) ++depth;
        if (s.punct(j, ')')) --depth;
        ++j;
    }
    for (++j; j + 2 < s.n(); ++j) {
        // Schema names are compared by key, so O, "O" and "o" all match. The view's own qualifier
        // lies before the body and stays: CREATE VIEW "O".V AS SELECT A FROM "O".T ends in FROM T.
        if (s.ident(j) && s.punct(j + 1, '.') && s.ident(j + 2) && !s.punct(j - 1, '.') && ident_key(s.at(j)) == schema) {
            s.erase(j, j + 2);
            j += 2;
        }
    }
}

// R1: names holding "#" are quoted.
void quote_hash_names(Stmt& s, EngineKind engine) {
    for (std::size_t k = 0; k < s.n(); ++k) {
        SqlToken& tok = s.at(k);
        if (tok.kind != Kind::Word || tok.text.find('#') == std::string::npos) continue;
        // PostgreSQL does not fold quoted names, so the folding it would have done is done here:
        // T#1 becomes "t#1", but "T#1" on SQLite.
        tok.text = quote_id(engine == EngineKind::Postgres ? lower(tok.text) : tok.text);
        tok.kind = Kind::QuotedId;
    }
}

}  // namespace

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The order of the tests matters, as the first that fits decides the kind. Each branch leaves j
// beyond i, so the loop always advances and every byte lands in exactly one token.
std::vector<SqlToken> TokenizeSql(std::string_view s) {
    std::vector<SqlToken> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        std::size_t j = i + 1;
        Kind kind = Kind::Punct;
        if (is_space(c)) {
            while (j < s.size() && is_space(s[j])) ++j;
            kind = Kind::Space;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            // The line end is left to the following Space token, where SplitSqlScript looks for
            // it.
            j = s.find('\n', i);
            if (j == std::string_view::npos) j = s.size();
            kind = Kind::Comment;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            j = s.find("*/", i + 2);
            j = j == std::string_view::npos ? s.size() : j + 2;
            kind = Kind::Comment;
        } else if (c == '\'') {
            j = quoted_end(s, i, '\'');
            kind = Kind::String;
        } else if (c == '"') {
            j = quoted_end(s, i, '"');
            kind = Kind::QuotedId;
        } else if ((c == 'x' || c == 'X') && i + 1 < s.size() && s[i + 1] == '\'') {
            // Tested before words, because x is a letter and would otherwise start one. The quoted
            // run begins at i + 1, after the x.
            j = quoted_end(s, i + 1, '\'');
            kind = Kind::Blob;
        } else if (word_start(c)) {
            while (j < s.size() && word_char(s[j])) ++j;
            kind = Kind::Word;
        } else if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
            // A sign belongs to the number only right after e or E: 1.5e-3 is one token, 1-2 is
            // three.
            while (j < s.size() && (word_char(s[j]) || s[j] == '.' ||
                                    ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E'))))
                ++j;
            kind = Kind::Number;
        } else if (c == '?') {
            kind = Kind::Param;
        }
        out.push_back({kind, std::string(s.substr(i, j - i))});
        i = j;
    }
    return out;
}

std::optional<std::string> RewriteSql(std::string_view sql, const RewriteContext& context) {
    Stmt s(sql);
    const EngineKind engine = context.engine;
    // Word 0 is the first significant token, so a comment in front of GRANT does not hide it.
    if (engine == EngineKind::Sqlite && s.word(0, "GRANT")) return std::nullopt;
    rewrite_column_types(s, engine);
    rewrite_binary_literals(s, engine);
    rewrite_create_index(s, engine);
    if (engine == EngineKind::Sqlite) rewrite_dml_alias(s);
    rewrite_set_targets(s);
    rewrite_syscat(s, context);
    if (engine == EngineKind::Sqlite) rewrite_view_body(s);
    quote_hash_names(s, engine);
    return s.join();
}

// A = ? AND B = '?' becomes A = $1 AND B = '?' with `count` 1. Each placeholder gets its own
// number, so values are matched by position.
std::string NumberPlaceholders(std::string_view sql, int& count) {
    count = 0;
    std::string out;
    for (const auto& tok : TokenizeSql(sql)) {
        if (tok.kind == Kind::Param)
            out += "$" + std::to_string(++count);
        else
            out += tok.text;
    }
    return out;
}

// An empty text is blank too, but a lone ";" is not, being a punctuation token.
bool IsBlankSql(std::string_view sql) {
    for (const auto& tok : TokenizeSql(sql))
        if (tok.kind != Kind::Space && tok.kind != Kind::Comment) return false;
    return true;
}

std::vector<ScriptOrder> SplitSqlScript(std::string_view script) {
    std::vector<ScriptOrder> orders;
    const std::vector<SqlToken> toks = TokenizeSql(script);
    std::string pending;
    int line = 1;        // line of the current token
    int first_line = 0;  // line of the pending order's first significant token
    bool directive = false;
    // A `first_line` of 0 means that no order has begun, which is possible because lines count
    // from 1. A stray ";" therefore adds nothing to the result.
    auto finish = [&] {
        if (first_line != 0) orders.push_back({first_line, pending});
        pending.clear();
        first_line = 0;
        directive = false;
    };
    auto lines_in = [](std::string_view t) {
        int n = 0;
        for (char c : t) n += c == '\n';
        return n;
    };
    for (std::size_t i = 0; i < toks.size(); ++i) {
        const SqlToken& tok = toks[i];
        const bool significant = tok.kind != Kind::Space && tok.kind != Kind::Comment;
        if (directive && tok.kind == Kind::Space && tok.text.find('\n') != std::string::npos) {
            // A directive ends at its line end; a ";" before it is dropped.
            while (!pending.empty() && (pending.back() == ' ' || pending.back() == '\t' || pending.back() == '\r'))
                pending.pop_back();
            if (!pending.empty() && pending.back() == ';') pending.pop_back();
            finish();
            // The `continue` skips the counting at the foot of the loop, so the line ends of this
            // token must be added here.
            line += lines_in(tok.text);
            continue;
        }
        if (tok.kind == Kind::Punct && tok.text == ";" && !directive) {
            // Ends the order when only blanks stand before the next line end.
            bool ends = i + 1 == toks.size();
            if (!ends && toks[i + 1].kind == Kind::Space) {
                const std::string& sp = toks[i + 1].text;
                const std::size_t nl = sp.find('\n');
                // True when nothing but blanks precedes the first line end. "A; B;" and a line end
                // give the single order "A; B", because the first ";" is followed by more text on
                // its line.
                ends = nl != std::string::npos && sp.find_first_not_of(" \t\r") >= nl;
            }
            if (ends) {
                finish();
                continue;
            }
        }
        if (significant && first_line == 0) {
            // Taken before this token's own line ends are counted, so an order that starts with a
            // multi-line token still gets the line where it begins.
            first_line = line;
            pending.clear();  // blanks and comments before the order are not part of it
            directive = tok.kind == Kind::Word && AsciiUpper(tok.text) == "WHENEVER";
        }
        if (first_line != 0) pending += tok.text;
        // Quoted texts and block comments can span lines, so the line ends of every kind of token
        // are counted.
        line += lines_in(tok.text);
    }
    // An order still open at the end of the text is kept as well, without its trailing blanks.
    if (first_line != 0) {
        while (!pending.empty() && is_space(pending.back())) pending.pop_back();
        if (directive && !pending.empty() && pending.back() == ';') pending.pop_back();
        finish();
    }
    return orders;
}

}  // namespace px5base
