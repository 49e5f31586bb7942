/*
 * Opens the database named by the environment and runs bound statements on it. open_installation
 * settles the alias and schema, checks that the schema exists, and hands back an owned
 * installation with an open connection, or null with a message. query and execute both need that
 * open connection and raise KVXDbInternalError without it; statement text gets its table names
 * from Installation::Table, while values travel separately as parameters.
 */
#include "QdmInstallation.h"

#include <sys/stat.h>

#include <cstdlib>

#include "KVXDbAlias.h"
#include "KVXDbInternalError.h"

namespace qdm {

namespace {

// Table appends the name unquoted, so this check is what keeps other SQL out of it. Letters are
// ASCII only, whatever the locale; a name such as `2CFG` is refused because a bare identifier
// cannot start with a digit.
bool plain_table_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return !(name[0] >= '0' && name[0] <= '9');
}

const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::string QuotedIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        // An inner quote is doubled so that it cannot end the identifier: `a"b` becomes `"a""b"`.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string Installation::Table(std::string_view name) const {
    if (!plain_table_name(name)) throw KVXDbInternalError("not a table name of the installation: " + std::string(name));
    return QuotedIdentifier(schema) + "." + std::string(name);
}

std::unique_ptr<Installation> open_installation(std::string& error) {
    error.clear();
    const char* alias = env_or_null("QDM_DATABASE");
    if (!alias) {
        error = "QDM_DATABASE is not set: it names the installation's database";
        return nullptr;
    }
    auto inst = std::make_unique<Installation>();
    inst->alias = alias;
    const char* schema = env_or_null("QDM_SCHEMA");
    inst->schema = schema ? schema : "QDM";
    if (inst->schema.find('\0') != std::string::npos) {
        error = "QDM_SCHEMA holds a NUL byte";
        return nullptr;
    }
    const char* user = env_or_null("QDM_USER");
    try {
        const px5base::DbTarget target = px5base::ResolveAlias(inst->alias);
        if (target.kind == px5base::DbTarget::Kind::Sqlite) {
            // The layer attaches every schema file of the folder; the one of
            // the installation must be there, or every table would be missing.
            const std::string file = target.where + "/" + inst->schema + ".sqlite";
            struct stat st {};
            // stat follows links, so a link to a regular file passes, while a folder of that name
            // is refused.
            if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                error = "cannot open the installation " + inst->alias + ": no schema file " + file;
                return nullptr;
            }
        }
        // The connection is built from the installation's own database member, which is declared
        // before it and therefore destroyed after it.
        inst->connection = std::make_unique<KVXDbConnection>(inst->database, inst->alias, user ? user : "", "");
        if (inst->connection->Open() != 1) {
            error = "cannot open the installation " + inst->alias + ": no such database folder";
            return nullptr;
        }
        if (target.kind == px5base::DbTarget::Kind::Postgres) {
            // A PostgreSQL connection can open without the schema being there, so the catalogue is
            // asked now rather than letting the first real statement fail. The name is compared as
            // a bound value, exactly and with its case.
            const auto rows = query(*inst, "SELECT 1 FROM information_schema.schemata WHERE schema_name = ?",
                                    {KVXDbValue::Text(inst->schema)});
            if (rows.empty()) {
                error = "cannot open the installation " + inst->alias + ": no schema " + inst->schema;
                return nullptr;
            }
        }
    } catch (const KVXError& e) {
        error = e.GetMessageText() + " (cannot open the installation " + inst->alias + ")";
        return nullptr;
    }
    return inst;
}

std::vector<Row> query(Installation& installation, const std::string& sql, const std::vector<KVXDbValue>& params) {
    if (!installation.IsOpen()) throw KVXDbInternalError("the installation is not open");
    KVXDbCursor cursor(*installation.connection, "", "", "");
    KVXDbBuffer buffer;
    OpenQuery(cursor, buffer, 200, sql, params);
    std::vector<Row> rows;
    while (cursor.Fetch()) {
        Row row;
        // The cursor counts columns from 1, while the Row counts from 0: column 1 lands in row[0].
        for (int i = 1; i <= cursor.GetColumnCount(); ++i) row.push_back(cursor.GetValue(i));
        rows.push_back(std::move(row));
    }
    cursor.Close();
    return rows;
}

void execute(Installation& installation, const std::string& sql, const std::vector<KVXDbValue>& params) {
    if (!installation.IsOpen()) throw KVXDbInternalError("the installation is not open");
    KVXDbCursor cursor(*installation.connection, "", "", "");
    cursor.SetControl(0);
    cursor.ResetWhereColumns();
    // Parameters are numbered from 1 in the order of the `?` marks, so params[0] is bound as
    // parameter 1.
    for (std::size_t i = 0; i < params.size(); ++i) cursor.SetParameter(static_cast<int>(i + 1), params[i]);
    cursor.Execute(sql, 0);
}

}  // namespace qdm
