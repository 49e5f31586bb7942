// kvxsqlreplay: replays a generated SQL script through the database layer,
// or writes it rewritten for the engine's own client.
//
//   kvxsqlreplay [-u user] ALIAS FILE
//   kvxsqlreplay --print ALIAS FILE
//
// The script runs as the vendors' clients run one: a transaction is open at
// the start and after every commit; a failing order does not undo the others
// until a stop directive ("UPDATE COMMAND OPTIONS USING S ON" of DB2,
// "WHENEVER SQLERROR EXIT" of Oracle) has been met, after which the first
// failure stops the run and what was committed stays. Every failing order is
// listed with its line and message; the exit code is 1 when any failed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine.h"
#include "KVXDbAlias.h"
#include "KVXDbConnection.h"
#include "KVXDbCursor.h"
#include "KVXDbRewrite.h"
#include "RegularFile.h"
#include "StandardOutput.h"

namespace {

const char kUsage[] =
    "usage: kvxsqlreplay [-u user] ALIAS FILE\n"
    "       kvxsqlreplay --print ALIAS FILE\n"
    "ALIAS: sqlite:<folder>, pg:<dbname>, a name of the alias file, or a SQLite folder\n";

enum class Kind { Order, Commit, Stop };

// The words of an order in upper case, separated by one blank.
std::string normalized(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return px5base::AsciiUpper(out);
}

Kind kind_of(const std::string& order) {
    const std::string n = normalized(order);
    if (n == "COMMIT" || n == "COMMIT WORK") return Kind::Commit;
    if (n == "UPDATE COMMAND OPTIONS USING S ON" || n.rfind("WHENEVER SQLERROR", 0) == 0) return Kind::Stop;
    return Kind::Order;
}

bool read_script(const std::string& path, std::string& text) {
    const int fd = base::open_regular(path, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "kvxsqlreplay: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "kvxsqlreplay: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string quote(const std::string& text, char q) {
    std::string out(1, q);
    for (char c : text) {
        if (c == q) out += q;
        out += c;
    }
    return out + q;
}

// A write that fails is told as the program ends (finish_standard_output).
void put(const std::string& text) { (void)!std::fwrite(text.data(), 1, text.size(), stdout); }

int print(const std::string& alias, const std::vector<px5base::ScriptOrder>& orders) {
    const px5base::DbTarget target = px5base::ResolveAlias(alias);
    px5base::RewriteContext context;
    std::string out;
    if (target.kind == px5base::DbTarget::Kind::Sqlite) {
        // The schemas are those the layer attaches.
        KVXDbDatabase database(KVXDbDatabase::Oracle);
        KVXDbConnection connection(database, "sqlite:" + target.where, "", "");
        if (connection.Open() != 1) {
            std::fprintf(stderr, "kvxsqlreplay: no SQLite folder %s\n", target.where.c_str());
            return 2;
        }
        context = connection.GetEngine().Context();
        const std::filesystem::path folder = std::filesystem::absolute(target.where);
        for (const std::string& schema : context.schemas)
            out += "ATTACH " + quote((folder / (schema + ".sqlite")).string(), '\'') + " AS " + quote(schema, '"') + ";\n";
        out += "PRAGMA case_sensitive_like=ON;\nBEGIN;\n";
    } else {
        context.engine = px5base::EngineKind::Postgres;
        out += "\\set AUTOCOMMIT off\n\\set ON_ERROR_ROLLBACK on\n";
    }
    const bool lite = context.engine == px5base::EngineKind::Sqlite;
    for (const auto& order : orders) {
        switch (kind_of(order.text)) {
        case Kind::Stop: out += lite ? ".bail on\n" : "\\set ON_ERROR_STOP on\n"; break;
        case Kind::Commit: out += lite ? "COMMIT;\nBEGIN;\n" : "COMMIT;\n"; break;
        case Kind::Order:
            if (auto sql = px5base::RewriteSql(order.text, context)) out += *sql + ";\n";
            break;
        }
    }
    put(out);
    return 0;
}

int replay(const std::string& alias, const std::string& user, const std::string& file,
           const std::vector<px5base::ScriptOrder>& orders) {
    KVXDbDatabase database(KVXDbDatabase::Oracle);
    KVXDbConnection connection(database, alias, user, "");
    if (connection.Open() != 1) {
        std::fprintf(stderr, "kvxsqlreplay: cannot open the database %s\n", alias.c_str());
        return 2;
    }
    KVXDbCursor cursor(connection, "", "", "");
    cursor.SetControl(0);
    bool stop = false;
    int failed = 0;
    for (const auto& order : orders) {
        try {
            switch (kind_of(order.text)) {
            case Kind::Stop: stop = true; break;
            case Kind::Commit: connection.Commit(); break;
            case Kind::Order: cursor.Execute(order.text, 0); break;
            }
        } catch (const KVXDbInternalError& error) {
            ++failed;
            std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), order.line, error.GetMessageText().c_str());
            if (stop) {
                std::fprintf(stderr, "%s:%d: stopped; what was not committed is rolled back\n", file.c_str(), order.line);
                break;
            }
        }
    }
    connection.Close();
    return failed ? 1 : 0;
}

}  // namespace

static int run(int argc, char** argv) {
    bool print_mode = false;
    std::string user;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--print") {
            print_mode = true;
        } else if (a == "-u" && i + 1 < argc) {
            user = argv[++i];
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-' && rest.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        } else {
            rest.push_back(a);
        }
    }
    if (rest.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string text;
    if (!read_script(rest[1], text)) return 2;
    const auto orders = px5base::SplitSqlScript(text);
    try {
        return print_mode ? print(rest[0], orders) : replay(rest[0], user, rest[1], orders);
    } catch (const KVXDbInternalError& error) {
        std::fprintf(stderr, "kvxsqlreplay: %s\n", error.GetMessageText().c_str());
        return 2;
    }
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 2, "kvxsqlreplay: "); }
