/*
 * Carries the orders of two migrations either to a live database or into a script file. The
 * database sinks share helpers that execute or commit and end the program on a database error,
 * each step with its own exit code; the script sinks hand their text to a ScriptFile, which deals
 * with its own failures. The two namespaces differ in how they lay out an order: one can split
 * long lines at blanks, the other replaces '@' marks. Commit in a script writes a COMMIT line and
 * flushes, but the script gets its final name only when the file is closed.
 */
#include "SqlSink.h"

#include <cstdio>
#include <cstdlib>

#include "KVXDbInternalError.h"
#include "SqlNames.h"

namespace migration {

namespace {

void write_stderr(const std::string& text) {
    (void)!std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Runs one order on the cursor; a database error ends the program with
// `exit_code` unless `ignore` is set. Other errors go on to the caller.
void run_order(KVXDbCursor& cursor, const std::string& order, bool ignore, int exit_code) {
    KVXXHContext context;
    try {
        cursor.Execute(KVXUnicodeString(order), 0);
    } catch (const KVXDbInternalError& error) {
        if (ignore) return;
        write_stderr("SQL Order : " + order + "\n\n" + error.GetMessageText() + "\n");
        std::exit(exit_code);
    }
}

void commit(KVXDbConnection& connection, int exit_code) {
    KVXXHContext context;
    try {
        connection.Commit();
    } catch (const KVXDbInternalError& error) {
        write_stderr("\n" + error.GetMessageText() + "\n");
        std::exit(exit_code);
    }
}

// No text gives an empty line, whereas an empty text still gives the "-- -- " prefix; the script
// headings use the latter as a frame.
std::string comment_line(const std::optional<std::string>& text) { return text ? "-- -- " + *text + "\n" : "\n"; }

// The position in the list decides the kind: index 0 is dropped as a view, index 1 and up as
// tables. Callers must therefore keep the view first.
std::string drop_order(std::size_t index, const std::string& quoted_owner, const std::string& name) {
    return std::string("DROP ") + (index == 0 ? "VIEW" : "TABLE") + " " + quoted_owner + "." + SqlName(name);
}

}  // namespace

namespace datadomain {

DatabaseSqlSink::DatabaseSqlSink(KVXDbConnection& connection)
    : connection_(connection), cursor_(connection, "", "", "") {
    cursor_.SetControl(0);
}

void DatabaseSqlSink::Execute(const std::string& order, int ignore_errors) {
    run_order(cursor_, order, ignore_errors != 0, 3);
}

void DatabaseSqlSink::Commit() { commit(connection_, 4); }

// Each pass cuts one line off the front and replaces the blank there with a line break and two
// spaces. For 200 characters with blanks at 85 and 170, the first line has 85 and 114 remain; the
// second blank is now at index 84, so it is cut too, and the last 29 end the loop.
std::string SplitOrder(const std::string& order) {
    std::string out;
    std::string_view rest = order;
    while (rest.size() > 80) {
        // The first blank at index 80 or later that stands outside quotes.
        char quote = 0;
        std::size_t cut = std::string_view::npos;
        // Scans from the start, not from index 80, to know whether a quote is open there. Starting
        // each pass with no open quote is right because the previous cut was made outside quotes.
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const char c = rest[i];
            if (quote) {
                if (c == quote) quote = 0;  // a doubled quote closes and opens again
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == ' ' && i >= 80) {
                cut = i;
                break;
            }
        }
        // Without a usable blank the remainder stays on one line, however long, since a break
        // inside quotes would change the value.
        if (cut == std::string_view::npos) break;
        out.append(rest.substr(0, cut));
        out += "\n  ";
        rest.remove_prefix(cut + 1);
    }
    out.append(rest);
    out += ";\n";
    return out;
}

ScriptSqlSink::ScriptSqlSink(const std::string& file_name, int split) : file_(file_name, 2), split_(split) {
    Comment(std::string());
    Comment(std::string("Generated File For DataDomain Columns Migration (T6R10 -> T6R11)"));
    Comment(std::string());
}

void ScriptSqlSink::Execute(const std::string& order, int /*ignore_errors*/) {
    // The ignore flag has no effect here, as nothing is executed while the script is written.
    file_.Write(split_ ? SplitOrder(order) : order + ";\n");
}

void ScriptSqlSink::Commit() {
    file_.Write("COMMIT WORK;\n");
    file_.Flush();
}

void ScriptSqlSink::Comment(const std::optional<std::string>& text) { file_.Write(comment_line(text)); }

}  // namespace datadomain

namespace electrical {

DatabaseSqlSink::DatabaseSqlSink(KVXDbConnection& connection)
    : connection_(connection), cursor_(connection, "", "", "") {
    cursor_.SetControl(0);
}

void DatabaseSqlSink::Execute(const std::optional<std::string>& order) {
    if (!order) return;
    std::string text = *order;
    // An '@' marks where the script sink breaks the line; for the database a blank keeps the words
    // apart.
    for (char& c : text)
        if (c == '@') c = ' ';
    run_order(cursor_, text, false, 20);
}

void DatabaseSqlSink::Commit() { commit(connection_, 21); }

void DatabaseSqlSink::DropMigrationObjects(const std::optional<std::vector<std::string>>& names,
                                           const std::string& quoted_owner, std::string& order_buffer) {
    // The description is asked for with the unquoted owner, while the drop order needs the quoted
    // one. An owner of just two quotes comes out empty and ends the program, even when there are
    // no names to drop.
    const std::string owner = BareOwner(quoted_owner);
    if (owner.empty()) {
        write_stderr("problem with owner " + quoted_owner + "\n");
        std::exit(22);
    }
    if (!names) return;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        int columns = 0;
        KVXXHContext context;
        try {
            columns = connection_.GetKVXDbTableDescribe(KVXUnicodeString(owner), KVXUnicodeString(name)).GetColumnCount();
        } catch (const KVXDbInternalError&) {
            columns = 0;  // a failed description counts as a missing object
        }
        // Only objects with columns are dropped, because Execute does not ignore errors and a drop
        // of a missing object would end the program.
        if (columns > 0) {
            // Uses the list position and not a count of drops, so a missing view does not turn the
            // first table into a view. The buffer is the caller's and is left holding the last
            // order built.
            order_buffer = drop_order(i, quoted_owner, name);
            Execute(order_buffer);
        }
    }
}

ScriptSqlSink::ScriptSqlSink(const std::string& file_name, int vendor) : file_(file_name, 30), vendor_(vendor) {
    Comment(std::string());
    Comment(std::string("Generated File For Electrical Extension Migration (T6R10 -> T6R11)"));
    Comment(std::string());
}

// The member's own destructor closes again afterwards, which does nothing once the stream is gone.
ScriptSqlSink::~ScriptSqlSink() { file_.Close(); }

// Not called by the constructor: it has to run before the first Execute to stand ahead of the
// orders. Vendor values other than 1 and 2 write nothing.
void ScriptSqlSink::Prologue() {
    if (vendor_ == 1)
        file_.Write("\nUPDATE COMMAND OPTIONS USING S ON;\n\n");
    else if (vendor_ == 2)
        file_.Write("\nWHENEVER SQLERROR EXIT 1\n\n");
}

void ScriptSqlSink::Execute(const std::optional<std::string>& order) {
    if (!order) return;
    std::string text = *order;
    for (char& c : text)
        if (c == '@') c = '\n';
    // For example, "A@B" is written as A and B on two lines, with the semicolon after B and an
    // empty line below.
    file_.Write(text + ";\n\n");
}

void ScriptSqlSink::Commit() {
    file_.Write("COMMIT WORK;\n");
    file_.Flush();
}

void ScriptSqlSink::Comment(const std::optional<std::string>& text) { file_.Write(comment_line(text)); }

void ScriptSqlSink::DropMigrationObjects(const std::optional<std::vector<std::string>>& names,
                                         const std::string& quoted_owner, std::string& order_buffer) {
    if (!names) return;
    Comment(std::string(" "));
    Comment(std::string("Drop temporary tables"));
    Comment(std::string(" "));
    // There is no connection to ask what exists, so every name in the list gets a drop order.
    for (std::size_t i = 0; i < names->size(); ++i) {
        order_buffer = drop_order(i, quoted_owner, (*names)[i]);
        Execute(order_buffer);
    }
}

}  // namespace electrical

}  // namespace migration
