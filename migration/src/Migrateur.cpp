/*
 * Gives every typed reference in the database the data domain of its type. Run loads the
 * dictionary packages, pairs each mapped type with a data domain, writes the pairs to a temporary
 * table, then sends one UPDATE per entity table and per aggregate table that looks the domain up
 * by type. These orders go through the sink, to the database or a script, whereas queries and
 * performance indexes always use the connection. The vendor classes supply the connection, the
 * binary types and their own details. Fatal errors go through Fail, which ends the program with a
 * code telling the step.
 */
#include "Migrateur.h"

#include <algorithm>
#include <cstdlib>

#include "KVXDbInternalError.h"
#include "OpenFailure.h"
#include "PasswordPrompt.h"

namespace migration::datadomain {

namespace {

// These names must stay the same from run to run, because the cleanup at the start of a run finds
// the leftovers of an earlier one by them.
const char kTempTable[] = "RDBTMPDDMIGR11";
const char kTempIndex[] = "RDBTMPDDMIGR111I";
const char kEntityIndex[] = "RDBTMPDDMIGR112I";
const char kAttrIndex[] = "RDBTMPDDMIGR113I";

// The result of the write is dropped on purpose: there is no further place to report that standard
// error itself failed.
void write_stderr(const std::string& text) {
    (void)!std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string hexa(const KVXDbBinary& value) { return value.GetHexaValue(); }

// The test for an empty text comes first because back() on an empty string is undefined.
bool ends_with(const std::string& text, char c) { return !text.empty() && text.back() == c; }

// The message of a table description that found no table.
std::string no_table_message(const std::string& owner, const std::string& table) {
    return "no table " + SqlName(table) + " in schema " + QuotedOwner(owner);
}

}  // namespace

// These names end up in the SQL text through IgnoreClause, so rows of such schemas never reach the
// program.
const std::vector<std::string>& DefaultSchemaIgnoreList() {
    static const std::vector<std::string> list{"QD0ADMIN", "QD0MOISE"};
    return list;
}

// Unlike the schema list, this one is looked at only after no data domain was found for a type's
// package. A package that is in the list and also has a data domain is migrated like the others.
const std::vector<std::string>& DefaultMetadataIgnoreList() {
    static const std::vector<std::string> list{"QDMAdminSchema", "Tol",       "KVXArrangement",      "KVXEquipment",
                                               "KVXInstrument",  "KVXPiping", "KVXPlantShipModeler", "KVXRoutable"};
    return list;
}

// The sink may be null, in which case OpenConnection makes one on the connection. The dictionary
// is opened here, before any vendor constructor connects, so a missing dictionary ends the program
// with 6 or 7 before a password is asked for.
Migrateur::Migrateur(int mode, std::string owner, std::FILE* trace, std::unique_ptr<SqlSink> sink,
                     std::vector<std::string> schema_ignore, std::vector<std::string> metadata_ignore)
    : mode_(mode),
      owner_(std::move(owner)),
      trace_(trace),
      schema_ignore_(std::move(schema_ignore)),
      metadata_ignore_(std::move(metadata_ignore)),
      sink_(std::move(sink)) {
    // Each failure says where the dictionary was looked for: the folders of
    // QDM_DICTIONARY_PATH.
    const char* path = std::getenv("QDM_DICTIONARY_PATH");
    const std::string searched =
        path == nullptr ? std::string("QDM_DICTIONARY_PATH is not set: set it to the folders (separated by \":\") "
                                      "that hold the dictionary packages (NAME.dic)\n")
                        : "The dictionary is looked for in QDM_DICTIONARY_PATH=\"" + std::string(path) + "\"\n";
    if (FAILED(GetQDMIDicMgr(dictionary_.out())) || !dictionary_) Fail(6, "Problem to get QDMIDicMgr \n" + searched);
    if (FAILED(dictionary_->Init(-1)))
        Fail(7, "Problem to Init QDMIDicMgr : \n" +
                    (path == nullptr ? searched
                                     : "None of the folders of QDM_DICTIONARY_PATH=\"" + std::string(path) +
                                           "\" can be read\n"));
}

// The connection was built on the database object, so it is closed and released first. None of
// this happens after Fail, since std::exit does not destroy the objects of main.
Migrateur::~Migrateur() {
    if (connection_) connection_->Close();
    connection_.reset();
    database_.reset();
    sink_.reset();
    dictionary_.reset();
    types_.clear();
}

// Does nothing without a trace file. Callers still build the text before the call, so a costly
// trace is better guarded by its own test, as in DumpTypeDescriptions.
void Migrateur::Trace(const std::string& text) const {
    if (trace_ != nullptr) (void)!std::fwrite(text.data(), 1, text.size(), trace_);
}

// Standard output is flushed first so that earlier messages appear before the error. The call
// never returns, and callers count on it: they go on as if the failed case were excluded. What was
// committed stays, and the temporary table may remain until the next run drops it.
void Migrateur::Fail(int code, const std::string& message) {
    std::fflush(stdout);
    write_stderr(message);
    std::exit(code);
}

// Takes the password given, or prompts for one of at most 63 characters. The connection is opened
// even when the orders go to a script, because the mapping tables have to be read to build them.
void Migrateur::OpenConnection(int vendor, const std::string& alias, const std::string& user,
                               std::optional<std::string> password) {
    Trace("Init Database Connection\n");
    database_ = std::make_unique<KVXDbDatabase>(vendor);
    std::string typed;
    if (!password) {
        // Fail ends the program, so the two failing cases do not run on into each other or into
        // the code below.
        switch (read_password("Enter the password : ", typed, 63)) {
        case PromptStatus::Ok: break;
        case PromptStatus::TooLong: Fail(10, "password too long ; give the password as an input argument\n");
        case PromptStatus::Failed: Fail(10, "the password could not be read from the console\n");
        }
        password = std::move(typed);
    }
    connection_ = std::make_unique<KVXDbConnection>(*database_, KVXUnicodeString(alias), KVXUnicodeString(user),
                                                    KVXUnicodeString(*password));
    // Moving a short string usually copies its characters, so both strings are wiped, and only
    // once the connection object has been built from the password.
    wipe(*password);
    wipe(typed);
    int opened = 0;
    {
        KVXXHContext context;
        try {
            // Open can fail in two ways, by an exception (exit 9) or by returning 0 (exit 8), and
            // both have to be handled.
            opened = connection_->Open();
        } catch (const KVXDbInternalError& error) {
            Fail(9, "CATCH ERROR KVXDbConnection::Open() " + error.GetMessageText() + " \n" + OpenErrorCause(alias));
        }
    }
    if (opened == 0) Fail(8, "erreur KVXDbConnection::Open()\n" + OpenFailureCause(alias));
    // A sink received from the caller, such as a script, is kept; only without one do the orders
    // run on this connection.
    if (!sink_) sink_ = std::make_unique<DatabaseSqlSink>(*connection_);
}

int Migrateur::LookUpColumn(KVXDbCursor& cursor, const std::string& name) { return cursor.FindColumn(name); }

// Finds the asked columns by name, then calls on_row for each row, with the values in the order of
// `columns` and not in that of the SELECT. An empty result simply makes no call. The callback runs
// while the cursor is open, so callers collect what they need and send their orders after the
// return. A missing column ends with its own code, a database error with sql_code.
void Migrateur::RunQuery(const SqlQuery& query, std::initializer_list<Column> columns, int sql_code,
                         const std::function<void(const Row&)>& on_row) {
    KVXXHContext context;
    try {
        KVXDbCursor cursor(*connection_, "", "", "");
        cursor.SetControl(0);
        query.SetOn(cursor);
        KVXDbBuffer buffer;
        cursor.Open(buffer, 200);
        std::vector<int> positions;
        for (const Column& column : columns) {
            // An empty name means the first column of the result, used for COUNT(*), which has no
            // name to search for. Positions start at 1, so 0 can stand for "not found".
            const int position = *column.name ? LookUpColumn(cursor, column.name) : (cursor.GetColumnCount() > 0 ? 1 : 0);
            if (position == 0) Fail(column.missing_code, std::string("impossible to bind column \"") + column.shown + "\"\n");
            positions.push_back(position);
        }
        // One Row is reused for all fetches, so a callback that wants to keep a row has to copy
        // it.
        Row row(positions.size());
        while (cursor.Fetch()) {
            for (std::size_t i = 0; i < positions.size(); ++i) row[i] = cursor.GetValue(positions[i]);
            on_row(row);
        }
        cursor.Close();
        // Commits the whole connection, which would include orders pending on it from a sink. The
        // steps of Run commit their own orders before the next query.
        connection_->Commit();
    } catch (const KVXDbInternalError& error) {
        Fail(sql_code, "SQL Order : " + query.Display() + "\n\n" + error.GetMessageText() + "\n");
    }
}

// The vendor class supplies what stands around the hexadecimal digits. Identifiers are written as
// literals and not bound, so that the same text works in a script.
std::string Migrateur::BinaryLiteral(const KVXDbBinary& value) const {
    return BinaryLiteralPrefix() + hexa(value) + BinaryLiteralSuffix();
}

// The order always names the owner twice, for the index and for its table. When `unique` is false
// two blanks are left before INDEX, which SQL ignores.
std::string Migrateur::CreateIndexOrder(const std::string& owner, const std::string& table, const std::string& index,
                                        const std::string& column, bool unique) const {
    return std::string("CREATE ") + (unique ? "UNIQUE" : "") + " INDEX " + QuotedOwner(owner) + "." + SqlName(index) +
           " ON " + QuotedOwner(owner) + "." + SqlName(table) + " (" + SqlName(column) + ")";
}

std::string Migrateur::GrantOrder(const std::string& table) const {
    return "GRANT ALL ON " + QuotedOwner(owner_) + "." + SqlName(table) + " TO PUBLIC";
}

std::string Migrateur::DropTableOrder(const std::string& table) const {
    return "DROP TABLE " + QuotedOwner(owner_) + "." + SqlName(table);
}

std::string Migrateur::DropIndexOrder(const std::string& index) const {
    return "DROP INDEX " + QuotedOwner(owner_) + "." + SqlName(index);
}

// Looks for BASEOID, BASETYPE and BASEDD in the table's description. All three mean yes and none
// means no; one or two is a table in an unexpected state and ends with 37, since an UPDATE on it
// would name a column that does not exist.
bool Migrateur::CanHoldExtensions(const std::string& table) {
    Trace("    Can Entity Table " + table + " contain extensions ? ");
    KVXDbTableDescribe description;
    {
        KVXXHContext context;
        try {
            description = connection_->GetKVXDbTableDescribe(KVXUnicodeString(owner_), KVXUnicodeString(table));
        } catch (const KVXDbInternalError& error) {
            Fail(38, "\n" + error.GetMessageText() + "\n");
        }
    }
    // A table that is not there is a failed description, not a table
    // without extensions.
    if (description.GetColumnCount() == 0) Fail(38, "\n" + no_table_message(owner_, table) + "\n");
    int count = 0;
    for (const KVXUnicodeString& name : description.GetColumnNames())
        if (name == "BASEOID" || name == "BASETYPE" || name == "BASEDD") ++count;
    if (count != 0 && count != 3) Fail(37, " => ERROR\n");
    Trace(count == 3 ? "yes\n" : "no\n");
    return count == 3;
}

// Builds one UPDATE without a WHERE, so it reaches every row of the table. The two lists go in
// pairs: type column i decides data-domain column i. In mode UpdateAll, OID$ with OID# gives OID#
// = (SELECT M.DATADOMAIN FROM the temporary table M WHERE M.TYPE = T.OID$). Empty lists or lists
// of different lengths end with 26.
std::string Migrateur::BuildUpdateOrder(const std::string& table, const std::vector<std::string>& type_columns,
                                        const std::vector<std::string>& datadomain_columns) const {
    if (type_columns.empty() || datadomain_columns.empty() || type_columns.size() != datadomain_columns.size())
        Fail(26, "Migrateur::BuildUpdateOrder : Bad Inputs\n");
    // Ends in "T." so that the type column can be added directly. The sub-select may return one
    // row at most, which the unique index on TYPE of the temporary table guarantees.
    const std::string from = " FROM " + QuotedOwner(owner_) + "." + kTempTable + " M WHERE M.TYPE = T.";
    std::string order = "UPDATE " + QuotedOwner(owner_) + "." + SqlName(table) + " T SET ";
    for (std::size_t i = 0; i < type_columns.size(); ++i) {
        const std::string dd = SqlName(datadomain_columns[i]);
        const std::string type = SqlName(type_columns[i]);
        if (i > 0) order += ", ";
        order += dd + " = ";
        switch (mode_) {
        // Overwrites whatever is there. A row whose type is not in the temporary table gets NULL,
        // because its sub-select finds nothing.
        case UpdateAll: order += "(SELECT M.DATADOMAIN" + from + type + ")"; break;
        // A column already set keeps its value also where the type has no
        // row in the temporary table (the sub-select then gives nothing).
        case UpdateNull:
            order += "CASE WHEN T." + dd + " IS NULL THEN (SELECT M.DATADOMAIN" + from + type + ") ELSE T." + dd + " END";
            break;
        // Any other mode empties the columns again; the temporary table is then not consulted.
        default: order += "NULL"; break;
        }
    }
    return order;
}

// The order is fixed. The packages must be loaded before types are looked up in the dictionary,
// the types must be known before the temporary table is filled, and that table must be full and
// committed before the updates read it. The drops come last for the same reason.
void Migrateur::Run() {
    LoadMetadata();
    BuildTypeDescriptions();
    CreateTemporaryTable();
    CreatePerformanceIndexes();
    FillTemporaryTable();
    DumpTypeDescriptions();
    MigrateEntityTables();
    MigrateAggregateTables();
    DropTemporaryTable(false);
    DropPerformanceIndexes(false);
}

// Rows with TYPE=0 name the packages to load. One package that cannot be loaded ends the program
// with 12, before anything has been changed in the database.
void Migrateur::LoadMetadata() {
    Trace("Load All Metadata Files Referenced In The Mapping Tables\n");
    SqlQuery query("SELECT ENTITYNAME from " + QuotedOwner(owner_) + ".RDBENTITYMAPPING WHERE TYPE=0");
    query.IgnoreClause("AND SCHEMANAME NOT IN", schema_ignore_);
    RunQuery(query, {{"ENTITYNAME", "ENTITYNAME", 11}}, 13, [&](const Row& row) {
        const std::string name = row[0].AsText();
        Trace("  Metadata to load : \"" + name + "\"\n");
        if (FAILED(dictionary_->LoadPackage(KVXUnicodeString(name), 2)))
            Fail(12, "Problem to LoadPackage : \"" + name + "\"\n");
    });
}

// Works in two passes. The first query pairs each metadata name with a data domain; the second
// goes through the mapped types, finds each one's package in the dictionary and gives it the
// domain of that package. The result, types_, is what FillTemporaryTable writes.
void Migrateur::BuildTypeDescriptions() {
    Trace("Build Type Descriptions\n");
    std::vector<std::pair<std::string, KVXDbBinary>> pairs;
    const std::string o = QuotedOwner(owner_);
    SqlQuery domains("SELECT BD.VMETADATANAME AS METADATA, DD.VOID AS DATADOMAIN FROM " + o + ".ADMINID BD, " + o +
                     ".ADMINID DD WHERE BD.OID = DD.VBUSINESSDOMAIN");
    RunQuery(domains, {{"METADATA", "METADATA", 14}, {"DATADOMAIN", "DATADOMAIN", 15}}, 17, [&](const Row& row) {
        const std::string metadata = row[0].AsText();
        const KVXDbBinary id = row[1].AsBinary();
        Trace("  Retrieved metadata/datadomain : " + metadata + " -> " + hexa(id) + "\n");
        // The temporary table stores the identifier in a 16-byte column, so any other length is
        // refused here with the metadata name, and not later by the database.
        if (id.GetLength() != 16)
            Fail(16, "No 16 bytes long DataDomain UUID found for type metadata \"" + metadata + "\"\n");
        pairs.emplace_back(metadata, id);
    });
    // GraphEditor gets a built-in data domain, but only if the database gave none. The text has 11
    // characters and 5 blanks, which makes the 16 bytes required above.
    if (std::none_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "GraphEditor"; }))
        pairs.emplace_back("GraphEditor", KVXDbBinary("LUMDR_GEdit     ", 16));

    SqlQuery types("SELECT SCHEMANAME, ENTITYUUID, ENTITYNAME from " + o + ".RDBENTITYMAPPING WHERE TYPE=1");
    types.IgnoreClause("AND SCHEMANAME NOT IN", schema_ignore_);
    // The indexes in the callback follow this list and not the SELECT, which begins with
    // SCHEMANAME: row[0] is the identifier, row[1] the entity and row[2] the schema.
    RunQuery(types, {{"ENTITYUUID", "ENTITYUUID", 18}, {"ENTITYNAME", "ENTITYNAME", 19}, {"SCHEMANAME", "SCHEMANAME", 20}},
             25, [&](const Row& row) {
                 const KVXDbBinary uuid = row[0].AsBinary();
                 const std::string entity = row[1].AsText();
                 const std::string schema = row[2].AsText();
                 Trace("  Retrieved type : " + hexa(uuid) + " " + schema + "::" + entity + "\n");
                 QdmRef<KVXBaseUnknown> object;
                 QdmRef<QDMIDicElement> element;
                 if (FAILED(dictionary_->GetElement(uuid, object.out())) || !object ||
                     FAILED(QDMIDicQueryElement(object.get(), element.out())) || !element)
                     Fail(21, "Impossible to find element " + hexa(uuid) + " (\"" + entity + "\") of schema " + schema +
                                  " in metadata files\n");
                 QdmRef<QDMIDicPackage> package;
                 KVXUnicodeString package_name, element_name;
                 if (FAILED(element->GetPackage(package.out())) || !package || FAILED(package->GetName(package_name)) ||
                     FAILED(element->GetName(element_name)))
                     Fail(22, "probleme\n");
                 // The identifier found the element, so a different name means that the dictionary
                 // and the database do not describe the same model. Going on could give the type a
                 // wrong domain.
                 if (element_name != entity)
                     Fail(23, "Name mismatch for " + hexa(uuid) + " : \"" + element_name + "\" in metadata, \"" + entity +
                                  "\" in mapping\n");
                 // Searched from the end, so if a metadata name was retrieved twice the later pair
                 // wins. The return leaves only the callback, and the next type follows.
                 for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
                     if (it->first != package_name) continue;
                     if (uuid.GetLength() != 16) Fail(1, "Wrong Uuid Format\n");
                     types_.push_back(TypeDescription{entity, package_name, uuid, it->second});
                     return;
                 }
                 // An ignored package adds nothing to types_, so its types have no row in the
                 // temporary table. In mode UpdateAll their data-domain columns are therefore set
                 // to NULL.
                 if (std::find(metadata_ignore_.begin(), metadata_ignore_.end(), package_name) != metadata_ignore_.end())
                     return;
                 Fail(24, "No DataDomain found for Metadata file " + package_name + "\n");
             });
}

// First drops what a broken-off run may have left, otherwise the creation would fail on the
// existing name. The unique index on TYPE both speeds up the sub-selects and refuses a type
// entered twice.
void Migrateur::CreateTemporaryTable() {
    Trace("Create Temporary Table\n");
    DropTemporaryTable(true);
    sink_->Comment(std::nullopt);
    sink_->Comment(std::string("Temporary Table Creation"));
    sink_->Execute(CreateTemporaryTableOrder(owner_, kTempTable), 0);
    sink_->Execute(CreateIndexOrder(owner_, kTempTable, kTempIndex, "TYPE", true), 0);
    sink_->Execute(GrantOrder(kTempTable), 0);
    sink_->Commit();
}

// These indexes only speed up the mapping queries of this run, so they are made directly on the
// connection, even when the orders go to a script. A user without the right to create them gets a
// warning and the migration goes on.
void Migrateur::CreatePerformanceIndexes() {
    Trace("Create Perfo Index\n");
    DropPerformanceIndexes(true);
    // Declared outside the try so that the warning can show the order that failed. A failure of
    // the first index also skips the second.
    std::string order;
    KVXXHContext context;
    try {
        KVXDbCursor cursor(*connection_, "", "", "");
        cursor.SetControl(0);
        order = CreateIndexOrder(owner_, "RDBENTITYMAPPING", kEntityIndex, "ENTITYUUID", false);
        Trace("  -> " + order + "\n");
        cursor.Execute(KVXUnicodeString(order), 0);
        order = CreateIndexOrder(owner_, "RDBATTRMAPPING", kAttrIndex, "ENTITYUUID", false);
        Trace("  -> " + order + "\n");
        cursor.Execute(KVXUnicodeString(order), 0);
        order = "COMMIT";
        connection_->Commit();
    } catch (const KVXDbInternalError& error) {
        write_stderr("Warning : Unable to create some indexes dedicated to performances (for this tool only)\n-------\n"
                     "SQL order was       : " + order + "\nDatabase message is : " + error.GetMessageText() + "\n");
    }
}

// Sends one INSERT per type and a single commit at the end. Without any type, only the comments
// and the commit are sent.
void Migrateur::FillTemporaryTable() {
    Trace("Fill Temporary Table\n");
    sink_->Comment(std::nullopt);
    sink_->Comment(std::string("Temporary Table Filling"));
    const std::string head = "INSERT INTO " + QuotedOwner(owner_) + "." + kTempTable + " (TYPE, DATADOMAIN) VALUES (";
    for (const TypeDescription& type : types_)
        sink_->Execute(head + BinaryLiteral(type.type) + ", " + BinaryLiteral(type.datadomain) + ")", 0);
    sink_->Commit();
}

// Leaves at once without a trace file, which avoids building a line for every type.
void Migrateur::DumpTypeDescriptions() {
    if (trace_ == nullptr) return;
    Trace("Dump Type Descriptions\n");
    Trace("  Dump : ExtUuid(ExtMetadata::ExtName) DataDomainUuid AppContainerName\n");
    for (auto it = types_.rbegin(); it != types_.rend(); ++it)
        Trace("  Dump : " + hexa(it->type) + "(" + it->metadata + "::" + it->entity + ") " + hexa(it->datadomain) + "\n");
}

// The attribute rows (name, column, entity identifier) in the order the
// pairing needs: by entity identifier (bytes), then by stem (the name
// without its last character, bytes), "#" before "_". The query's own order
// does not give that wherever one stem begins another and goes on with a
// character below "_" ("Owner_" would come after "OwnerSite#"), and it
// follows the collation of the database.
std::vector<std::pair<std::string, std::string>> Migrateur::SortedAttributeRows(std::vector<Row> rows) const {
    struct Key {
        std::vector<std::uint8_t> uuid;
        std::string stem;
        int last;
        std::string name, column;
    };
    std::vector<Key> keys;
    keys.reserve(rows.size());
    for (const Row& row : rows) {
        // The row comes as name, column, entity identifier. The name is taken twice, since the
        // stem loses its last character while the full name is still needed for the result.
        Key key{row[2].AsBinary().Bytes(), row[0].AsText(), 0, row[0].AsText(), row[1].AsText()};
        // An empty name has no last character to remove; it keeps an empty stem and sorts first
        // within its entity.
        if (!key.stem.empty()) {
            key.last = key.stem.back() == '#' ? 0 : 1;
            key.stem.pop_back();
        }
        keys.push_back(std::move(key));
    }
    // With "OwnerSite_", "Owner_", "OwnerSite#" and "Owner#" of one entity, the stems put Owner
    // before OwnerSite and the mark settles the rest: "Owner#", "Owner_", "OwnerSite#",
    // "OwnerSite_". Rows with equal keys stay in the order of the query.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.uuid != b.uuid) return a.uuid < b.uuid;
        if (a.stem != b.stem) return a.stem < b.stem;  // std::string compares as unsigned bytes
        return a.last < b.last;
    });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(keys.size());
    for (Key& key : keys) out.emplace_back(std::move(key.name), std::move(key.column));
    return out;
}

// First collects the entity tables, then for each one finds the pairs of type and data-domain
// columns and sends a single UPDATE. Finding the pairs needs two attributes of the same stem next
// to each other, hence the sort.
void Migrateur::MigrateEntityTables() {
    Trace("Migrate Entity Tables\n");
    sink_->Comment(std::nullopt);
    sink_->Comment(std::string("Datadomain Columns Valuations For Entity Tables"));
    const std::string o = QuotedOwner(owner_);
    std::vector<std::string> tables;
    // DISTINCT matters because several entities may share one table, which must be updated once.
    SqlQuery list("SELECT DISTINCT MAPPINGW FROM " + o + ".RDBENTITYMAPPING WHERE TYPE=1");
    list.IgnoreClause("AND SCHEMANAME NOT IN", schema_ignore_);
    RunQuery(list, {{"MAPPINGW", "MAPPINGW", 27}}, 28, [&](const Row& row) {
        tables.push_back(row[0].AsText());
        Trace("  Retrieved Entity Table : \"" + tables.back() + "\"\n");
    });
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const std::string& table = tables[i];
        Trace("  " + std::to_string(i + 1) + "/" + std::to_string(tables.size()) +
              ". Search reference columns for entity table : \"" + table + "\"\n");
        SqlQuery query("SELECT A.ATTRIBUTENAME AS AN, A.COLUMNNAME AS CN, A.ENTITYUUID AS EU FROM " + o +
                       ".RDBENTITYMAPPING E, " + o + ".RDBATTRMAPPING A WHERE E.MAPPINGW = ");
        query.Value(table);
        // In LIKE a bare "_" matches any character, so A is declared as escape and "A_" means a
        // real underscore at the end. The NOT EXISTS leaves out an attribute that the supertype
        // also has in the same table; it comes in through the supertype's own row, and its column
        // is not listed again for each subtype.
        query.Add("  AND E.ENTITYUUID = A.ENTITYUUID  AND (A.ATTRIBUTENAME LIKE '%#' OR A.ATTRIBUTENAME LIKE '%A_' "
                  "ESCAPE 'A')  AND NOT EXISTS    ( SELECT AA.ENTITYUUID FROM " + o + ".RDBATTRMAPPING AA, " + o +
                  ".RDBENTITYMAPPING BB      WHERE AA.ATTRIBUTENAME = A.ATTRIBUTENAME AND AA.ENTITYUUID = "
                  "E.SUPERTYPEUUID        AND AA.ENTITYUUID = BB.ENTITYUUID AND BB.MAPPINGW = ");
        query.Value(table);
        query.Add(") ");
        query.IgnoreClause("AND A.SCHEMANAME NOT IN", schema_ignore_);
        query.Add("ORDER BY A.ENTITYUUID, SUBSTR(REPLACE(A.ATTRIBUTENAME,'#',' '),1,230)");
        std::vector<Row> rows;
        RunQuery(query, {{"AN", "ATTRIBUTENAME", 29}, {"CN", "COLUMNNAME", 30}, {"EU", "ENTITYUUID", 29}}, 32,
                 [&](const Row& row) { rows.push_back(row); });

        // Pairing: each "X#" (its column holds the data domain) with the
        // "X_" that follows it (its column holds the type).
        std::vector<std::string> type_columns, datadomain_columns;
        // With "Owner#" in COL1 and then "Owner_" in COL2, the first row stores COL1 and the
        // expected name "Owner_"; the second matches it and adds the pair (COL2, COL1). An "X_"
        // with no "X#" before it is passed over.
        bool expect_partner = false;
        std::string partner, remembered;
        for (const auto& [attribute, column] : SortedAttributeRows(std::move(rows))) {
            Trace("    Retrieved mapping : \"" + attribute + "\" -> " + column + "\n");
            if (!expect_partner) {
                if (ends_with(attribute, '#')) {
                    remembered = column;
                    partner = attribute.substr(0, attribute.size() - 1) + "_";
                    expect_partner = true;
                }
            } else if (ends_with(attribute, '#')) {
                // A second "X#" while a partner is still awaited means that the first has no type
                // column, so its data domain could not be found. The program stops before this
                // table is touched.
                Fail(31, "error while retrieving mapped columns of entity tables\n\n" + query.Display() + "\n\n");
            } else if (attribute == partner) {
                Trace("      => (" + column + ", " + remembered + ")\n");
                type_columns.push_back(column);
                datadomain_columns.push_back(remembered);
                expect_partner = false;
            }
        }
        // Every entity table gets this pair for the type of the row itself, so the lists passed to
        // BuildUpdateOrder are never empty, even without any reference attribute.
        type_columns.emplace_back("TYPE");
        datadomain_columns.emplace_back("DATADOMAIN");
        Trace("      => (TYPE, DATADOMAIN)\n");
        if (CanHoldExtensions(table)) {
            type_columns.emplace_back("BASETYPE");
            datadomain_columns.emplace_back("BASEDD");
            Trace("      => (BASETYPE, BASEDD)\n");
        }
        sink_->Execute(BuildUpdateOrder(table, type_columns, datadomain_columns), 0);
        // Commits table by table: after a failure the tables already done keep their values, and
        // the transactions stay small.
        sink_->Commit();
    }
}

// Handles the tables that hold collections, found through the column names of attributes ending in
// "VIEW" or ":Ext". Each gets one UPDATE, whose form depends on whether its values are references.
void Migrateur::MigrateAggregateTables() {
    Trace("Migrate Aggregate Tables\n");
    sink_->Comment(std::nullopt);
    sink_->Comment(std::string("Datadomain Columns Valuations For Aggregate Tables"));
    std::vector<std::string> tables;
    const std::string from = "SELECT DISTINCT COLUMNNAME FROM " + QuotedOwner(owner_) + ".RDBATTRMAPPING WHERE ";
    // AND binds tighter than OR in SQL, so without the parentheses added below an ignore clause
    // would limit only the ":Ext" test.
    const std::string condition = "ATTRIBUTENAME LIKE '%VIEW'    OR ATTRIBUTENAME LIKE '%:Ext'";
    // The ignore clause applies to both tests.
    SqlQuery list(from + (schema_ignore_.empty() ? condition : "(" + condition + ")"));
    list.IgnoreClause("AND SCHEMANAME NOT IN", schema_ignore_);
    RunQuery(list, {{"COLUMNNAME", "COLUMNNAME", 33}}, 34, [&](const Row& row) {
        tables.push_back(row[0].AsText());
        Trace("  Retrieved Aggregate Table : \"" + tables.back() + "\"\n");
    });
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const std::string& table = tables[i];
        Trace("  " + std::to_string(i + 1) + "/" + std::to_string(tables.size()) + ". Table description of : " + table +
              " :");
        KVXDbTableDescribe description;
        {
            KVXXHContext context;
            try {
                description = connection_->GetKVXDbTableDescribe(KVXUnicodeString(owner_), KVXUnicodeString(table));
            } catch (const KVXDbInternalError& error) {
                Fail(36, "\n" + error.GetMessageText() + "\n");
            }
        }
        if (description.GetColumnCount() == 0) Fail(36, "\n" + no_table_message(owner_, table) + "\n");
        int count = 0;
        for (const KVXUnicodeString& name : description.GetColumnNames()) {
            Trace(" " + name);
            if (name == "VALUE" || name == "TYPE" || name == "VALUE#") ++count;
        }
        // All three columns make a reference table; none or just one makes a table of other
        // values. Two leave it unclear which data-domain column could be filled, so the program
        // ends with 35.
        if (count == 2 || count > 3) Fail(35, " => ERROR\n");
        const bool reference = count == 3;
        Trace(std::string(" -> ") + (reference ? "Ref. agg. table" : "Non Ref. agg. table") + "\n");
        // OID$ is the type of the owning object and decides OID# in both forms. In a reference
        // table TYPE belongs to the referenced object and decides VALUE#.
        const std::string order = reference ? BuildUpdateOrder(table, {"OID$", "TYPE"}, {"OID#", "VALUE#"})
                                            : BuildUpdateOrder(table, {"OID$"}, {"OID#"});
        sink_->Execute(order, 0);
        sink_->Commit();
    }
}

// Goes through the sink, so a script contains the drop too, both at its start and at its end. With
// `cleanup` the sink gets 1 in place of 0, as the table is then not expected to be there.
void Migrateur::DropTemporaryTable(bool cleanup) {
    Trace(cleanup ? "Drop Temporary Table (for the case where a previous call of this tool ended abnormaly)\n"
                  : "Drop Temporary Table\n");
    sink_->Comment(std::nullopt);
    sink_->Comment(std::string("Temporary Table Drop"));
    sink_->Execute(DropTableOrder(kTempTable), cleanup ? 1 : 0);
    sink_->Commit();
}

// Works on the connection, like the creation. A failure never ends the program, for by the final
// call the migration itself is already committed.
void Migrateur::DropPerformanceIndexes(bool cleanup) {
    Trace(cleanup ? "Drop Perfo Index (for the case where a previous call of this tool ended abnormaly)\n"
                  : "Drop Perfo Index\n");
    std::string order;
    KVXXHContext context;
    try {
        KVXDbCursor cursor(*connection_, "", "", "");
        cursor.SetControl(0);
        order = DropIndexOrder(kEntityIndex);
        cursor.Execute(KVXUnicodeString(order), 0);
        order = DropIndexOrder(kAttrIndex);
        cursor.Execute(KVXUnicodeString(order), 0);
        order = "COMMIT";
        connection_->Commit();
    } catch (const KVXDbInternalError& error) {
        // At the start of a run the indexes are normally absent and the drop fails, so only the
        // final call reports a failure.
        if (!cleanup)
            write_stderr("Warning : Unable to drop some indexes dedicated to performances ; the current user\n-------"
                         "   probably didn't had the rights to create them.\nSQL order was       : " + order +
                         "\nDatabase message is : " + error.GetMessageText() + "\n");
    }
}

// DB2: the columns are counted in the catalog, OID included (1: no
// extensions, 4: extensions).
bool Db2Migrateur::CanHoldExtensions(const std::string& table) {
    Trace("    Can Entity Table " + table + " contain extensions ? ");
    SqlQuery query("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA=");
    query.Value(Owner());
    query.Add(" AND TABNAME=");
    query.Value(table);
    query.Add(" AND COLNAME in ('OID','BASEOID','BASETYPE','BASEDD')");
    bool got = false;
    long long count = 0;
    // The empty name makes RunQuery take the first column. The count starts at 0 and 0 is refused
    // below, so a table absent from the catalog, or one without OID, ends with 41.
    RunQuery(query, {{"", "COUNT(*)", 38}}, 40, [&](const Row& row) {
        if (got) return;
        got = true;
        row[0].AsInteger(count);
    });
    if (!got) Fail(38, "ERROR : no rows selected for query \"" + query.Display() + "\"");
    if (count != 1 && count != 4)
        Fail(41, "ERROR : " + std::to_string(count) + " row" + (count > 1 ? "s" : "") + " selected for query \"" +
                     query.Display() + "\"");
    Trace(count == 4 ? "yes\n" : "no\n");
    return count == 4;
}

// The base constructor has finished before the connection is opened here, so the dictionary and
// the sink are already in place.
Db2Migrateur::Db2Migrateur(int mode, std::string owner, std::FILE* trace, std::unique_ptr<SqlSink> sink,
                           std::vector<std::string> schema_ignore, std::vector<std::string> metadata_ignore,
                           const std::string& alias, const std::string& user, std::optional<std::string> password)
    : Migrateur(mode, std::move(owner), trace, std::move(sink), std::move(schema_ignore), std::move(metadata_ignore)) {
    OpenConnection(KVXDbDatabase::DB2, alias, user, std::move(password));
}

// FOR BIT DATA makes DB2 store the 16 bytes as they are, without conversion between code pages, so
// that they compare equal to the type columns.
std::string Db2Migrateur::CreateTemporaryTableOrder(const std::string& owner, const std::string& table) const {
    return "CREATE TABLE " + QuotedOwner(owner) + "." + SqlName(table) +
           " (TYPE       CHAR(16) FOR BIT DATA NOT NULL, DATADOMAIN CHAR(16) FOR BIT DATA NOT NULL)";
}

OracleMigrateur::OracleMigrateur(int mode, std::string owner, std::FILE* trace, std::unique_ptr<SqlSink> sink,
                                 std::vector<std::string> schema_ignore, std::vector<std::string> metadata_ignore,
                                 const std::string& alias, const std::string& user, std::optional<std::string> password)
    : Migrateur(mode, std::move(owner), trace, std::move(sink), std::move(schema_ignore), std::move(metadata_ignore)) {
    OpenConnection(KVXDbDatabase::Oracle, alias, user, std::move(password));
}

// RAW(16) is Oracle's binary type for the same 16 bytes. The column names must stay those that
// FillTemporaryTable and BuildUpdateOrder use for both vendors.
std::string OracleMigrateur::CreateTemporaryTableOrder(const std::string& owner, const std::string& table) const {
    return "CREATE TABLE " + QuotedOwner(owner) + "." + SqlName(table) + " (TYPE       RAW(16) NOT NULL, DATADOMAIN RAW(16) NOT NULL)";
}

}  // namespace migration::datadomain
