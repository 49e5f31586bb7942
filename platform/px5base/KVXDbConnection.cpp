/*
 * Opens, holds and closes the engine behind a database connection, and writes the statement trace.
 * Open resolves the alias and creates the matching engine, and the connection counts as open
 * exactly while it holds one. Commit and the catalogue queries reach the engine through GetEngine,
 * which raises when there is none.
 */
#include "KVXDbConnection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Engine.h"
#include "KVXDbAlias.h"

namespace px5base {

bool TraceOn() {
    const char* t = std::getenv("KVX_DB_TRACE");
    return t && std::strcmp(t, "1") == 0;
}

void TraceStatement(const std::string& sql, const std::vector<KVXDbValue>& params) {
    if (!TraceOn()) return;
    // The line is put together first and written with one call, so that output of other threads
    // does not land in the middle of it. Parameters are numbered from 1, like the positions of a
    // cursor.
    std::string line = "KVXDB: " + sql;
    for (std::size_t i = 0; i < params.size(); ++i)
        line += (i == 0 ? "  -- parameters: " : ", ") + std::to_string(i + 1) + "=" + params[i].Literal();
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace px5base

KVXImplementClass(KVXDbInternalError, KVXOutsideError, "px5base");

KVXDbConnection::KVXDbConnection(KVXDbDatabase& database, const KVXUnicodeString& alias, const KVXUnicodeString& user,
                                 const KVXUnicodeString& password)
    : database_(database), alias_(alias), user_(user), password_(password) {}

KVXDbConnection::~KVXDbConnection() {
    Close();
    // An ordinary memset just before the string is destroyed could be removed by the compiler,
    // whereas explicit_bzero is not.
    explicit_bzero(password_.data(), password_.size());
}

int KVXDbConnection::Open() {
    // An earlier engine goes first, so if the alias cannot be resolved the connection is left
    // closed and not on its old database.
    Close();
    const px5base::DbTarget target = px5base::ResolveAlias(alias_);
    if (target.kind == px5base::DbTarget::Kind::Sqlite) {
        // A SQLite file has no logins: its permissions are its access control.
        explicit_bzero(password_.data(), password_.size());
        // Clearing only sets the length to 0 and need not touch the bytes, so the overwriting has
        // to come before it, while the size still covers them.
        password_.clear();
        engine_ = px5base::OpenSqlite(target.where);
    } else {
        engine_ = px5base::OpenPostgres(target.where, user_, password_);
    }
    return engine_ ? 1 : 0;
}

void KVXDbConnection::Commit() { GetEngine().Commit(); }

void KVXDbConnection::Close() { engine_.reset(); }

px5base::Engine& KVXDbConnection::GetEngine() {
    if (!engine_) throw KVXDbInternalError("the database connection is not open");
    return *engine_;
}

px5base::EngineKind KVXDbConnection::GetEngineKind() { return GetEngine().Kind(); }

KVXDbTableDescribe KVXDbConnection::GetKVXDbTableDescribe(const KVXUnicodeString& schema, const KVXUnicodeString& table) {
    // A C interface that takes a terminated string would cut the name at the NUL and describe a
    // different object.
    for (const std::string* s : {&static_cast<const std::string&>(schema), &static_cast<const std::string&>(table)})
        if (s->find('\0') != std::string::npos) throw KVXDbInternalError("a name holds a NUL byte");
    std::vector<KVXUnicodeString> names;
    // An unknown table gives no names, and so a description with zero columns and no error.
    for (auto& n : GetEngine().Describe(schema, table)) names.emplace_back(std::move(n));
    return KVXDbTableDescribe(std::move(names));
}
