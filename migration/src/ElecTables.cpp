/*
 * Turns one constant set of table descriptions into the order templates that create, fill, restore
 * and drop the backups, for Oracle and for DB2. BackupColumns gives the column list from which the
 * creations, the backups and the restores are all built, so the three agree on names and order.
 * Nothing is run here: the templates keep "%s" for the owner and "@" for a line break. Each public
 * list is built for both vendors at its first call and then handed out by reference. Later orders
 * of a list rely on earlier ones, so their sequence matters.
 */
#include "ElecTables.h"

namespace migration::elec {

namespace {

// The fields are filled by position and nearly all are plain strings, so two names swapped in a
// row still compile. The DB2 column names are given per table and cannot be worked out from the
// Oracle name: T607ELECSUBTYPE is T607ELECS0001 in the first table but T607ELECS0002 in
// T607ELECFUNCTIONALCTR. The order of the rows decides the order of the orders and where the
// commits fall. A table added here also needs its DB2 backup name in kDb2DropOrder.
const std::vector<ExtensionTable> kTables = {
    {"T607ELECFUNCTIONALPRODUCT", "T607ELECFUNCT0001", "MIG_ELECFUNCTIONALPRODUCT", "MIG_ELECFUNCT0001", "MIG_ELECFUNCT011I", "MIG_ELECFUNCT012I", "KVXProdCont",
     {{"T607ELECSUBTYPE", "T607ELECS0001", "VARCHAR(50)"},
      {"T607ELECREFDES", "T607ELECR0001", "VARCHAR(100)"},
      {"T607ELECREFDES0001", "T607ELECR0002", "VARCHAR(100)"},
      {"T607ELECNOMINALPARTNUM", "T607ELECN0001", "VARCHAR(100)"},
      {"T607ELECEXTERNALREFERENCE", "T607ELECE0001", "VARCHAR(50)"},
      {"T607ELECIDNUMBER", "T607ELECI0001", "VARCHAR(50)"},
      {"T607ELECT5PARTNUM", "T607ELECV0001", "VARCHAR(50)"},
      {"T607ELECT5LIBRARY", "T607ELECV0002", "VARCHAR(50)"},
      {"T607ELECT5FAMILY", "T607ELECV0003", "VARCHAR(50)"},
      {"T607ELECT5PARTNUM0001", "T607ELECV0004", "VARCHAR(50)"},
      {"T607ELECT5LIBRARY0001", "T607ELECV0005", "VARCHAR(50)"},
      {"T607ELECT5FAMILY0001", "T607ELECV0006", "VARCHAR(50)"},
      {"T607ELECNOMINALPARTN0001", "T607ELECN0002", "VARCHAR(100)"},
      {"T607ELECSEPCODE", "T607ELECS0002", "VARCHAR(50)"},
      {"T607ELECROUTINGPRIORITY", "T607ELECR0003", "INTEGER"},
      {"T607ELECISROUTABLE", "T607ELECI0002", "CHAR(1)"},
      {"T607ELECISMULTISHEET", "T607ELECI0003", "CHAR(1)"},
      {"T607ELECSIGNALSECTION", "T607ELECS0003", "NUMBER"},
      {"T607ELECRECOMWIRETYPE", "T607ELECR0004", "VARCHAR(50)"},
      {"T607ELECGROUNDUNICITY", "T607ELECG0001", "CHAR(1)"},
      {"T607ELECNOMINALVOLTAGE", "T607ELECN0003", "NUMBER"}}},
    {"T607ELECRESERVATIONPRODUCT", "T607ELECRESER0001", "MIG_ELECRESERVATIONPRODUCT", "MIG_ELECRESER0001", "MIG_ELECRESER011I", "MIG_ELECRESER012I", "KVXProdCont",
     {{"T607ELECSUBTYPE", "T607ELECS0001", "VARCHAR(50)"},
      {"T607ELECSECTION", "T607ELECS0002", "NUMBER"},
      {"T607ELECLENGTH", "T607ELECLENGTH", "NUMBER"},
      {"T607ELECNOMINALPARTNUM", "T607ELECN0001", "VARCHAR(100)"}}},
    {"T607ELECPHYSICALPRODUCT", "T607ELECPHYSI0001", "MIG_ELECPHYSICALPRODUCT", "MIG_ELECPHYSI0001", "MIG_ELECPHYSI011I", "MIG_ELECPHYSI012I", "KVXProdCont",
     {{"T607ELECSUBTYPE", "T607ELECS0001", "VARCHAR(50)"},
      {"T607ELECREFDES", "T607ELECR0001", "VARCHAR(100)"},
      {"T607ELECDIAMETER", "T607ELECD0001", "NUMBER"},
      {"T607ELECSECTION", "T607ELECS0002", "NUMBER"},
      {"T607ELECLINEWEIGHT", "T607ELECL0001", "NUMBER"},
      {"T607ELECBENDRADIUS", "T607ELECB0001", "NUMBER"},
      {"T607ELECSHIELDINGTERM", "T607ELECS0003", "VARCHAR(50)"},
      {"T607ELECCUTTINGLENGTH", "T607ELECC0001", "NUMBER"},
      {"T607ELECLENGTH", "T607ELECLENGTH", "NUMBER"},
      {"T607ELECCOLOR", "T607ELECCOLOR", "VARCHAR(50)"},
      {"T607ELECKVXALOG", "T607ELECC0002", "VARCHAR(50)"},
      {"T610ELECSEPCODE", "T610ELECS0001", "VARCHAR(50)"}}},
    {"T607ELECFUNCTIONALCTR", "T607ELECFUNCT0002", "MIG_ELECFUNCTIONALCTR", "MIG_ELECFUNCT0002", "MIG_ELECFUNCT021I", "MIG_ELECFUNCT022I", "KVXProdCont",
     {{"T607ELECNUMBER", "T607ELECNUMBER", "INTEGER"},
      {"T607ELECIDNUMBER", "T607ELECI0001", "VARCHAR(50)"},
      {"T607ELECSIGNALIO", "T607ELECS0001", "VARCHAR(50)"},
      {"T607ELECREFDES", "T607ELECR0001", "VARCHAR(100)"},
      {"T607ELECSUBTYPE", "T607ELECS0002", "VARCHAR(50)"},
      {"T607ELECSIGNALUNICITY", "T607ELECS0003", "CHAR(1)"},
      {"T607ELECNUMBER0001", "T607ELECN0001", "INTEGER"}}},
    {"T607ELECPHYSICALCTR", "T607ELECPHYSI0002", "MIG_ELECPHYSICALCTR", "MIG_ELECPHYSI0002", "MIG_ELECPHYSI021I", "MIG_ELECPHYSI022I", "KVXProdCont",
     {{"T607ELECNUMBER", "T607ELECNUMBER", "INTEGER"},
      {"T607ELECXPOSITION", "T607ELECX0001", "NUMBER"},
      {"T607ELECYPOSITION", "T607ELECY0001", "NUMBER"},
      {"T607ELECZPOSITION", "T607ELECZ0001", "NUMBER"},
      {"T607ELECREFDES", "T607ELECR0001", "VARCHAR(100)"},
      {"T607ELECIDNUMBER", "T607ELECI0001", "VARCHAR(50)"},
      {"T607ELECSUBTYPE", "T607ELECS0001", "VARCHAR(50)"},
      {"T607ELECEXTRALENGTH", "T607ELECE0001", "NUMBER"},
      {"T607ELECJOINTTYPE", "T607ELECJ0001", "VARCHAR(50)"},
      {"T607ELECJOINTTYPE0001", "T607ELECJ0002", "VARCHAR(50)"},
      {"T607ELECJOINTTYPE0002", "T607ELECJ0003", "VARCHAR(50)"},
      {"T607ELECJOINTTYPE0003", "T607ELECJ0004", "VARCHAR(50)"},
      {"T607ELECJOINTTYPE0004", "T607ELECJ0005", "VARCHAR(50)"},
      {"T607ELECJOINTTYPE0005", "T607ELECJ0006", "VARCHAR(50)"}}},
    {"T607ELECRESERVATIONCTR", "T607ELECRESER0002", "MIG_ELECRESERVATIONCTR", "MIG_ELECRESER0002", "MIG_ELECRESER021I", "MIG_ELECRESER022I", "KVXProdCont",
     {{"T607ELECNUMBER", "T607ELECNUMBER", "INTEGER"},
      {"T607ELECXPOSITION", "T607ELECX0001", "NUMBER"},
      {"T607ELECYPOSITION", "T607ELECY0001", "NUMBER"},
      {"T607ELECZPOSITION", "T607ELECZ0001", "NUMBER"}}},
    {"T607ELECLOGICALCTR", "T607ELECLOGIC0001", "MIG_ELECLOGICALCTR", "MIG_ELECLOGIC0001", "MIG_ELECLOGIC011I", "MIG_ELECLOGIC012I", "KVXProdCont",
     {{"T607ELECNUMBER", "T607ELECNUMBER", "INTEGER"},
      {"T607ELECNUMBER0001", "T607ELECN0001", "INTEGER"},
      {"T607ELECNUMBER0002", "T607ELECN0002", "INTEGER"},
      {"T607ELECSIGNALIO", "T607ELECS0001", "VARCHAR(50)"},
      {"T607ELECSUBTYPE", "T607ELECS0002", "VARCHAR(50)"}}},
    {"T607ELECPHYSICALCNX", "T607ELECPHYSI0003", "MIG_ELECPHYSICALCNX", "MIG_ELECPHYSI0003", "MIG_ELECPHYSI031I", "MIG_ELECPHYSI032I", "KVXProdCont",
     {{"T607ELECISDISCONNECT", "T607ELECI0001", "CHAR(1)"},
      {"T610ELECREFDES", "T610ELECR0001", "VARCHAR(100)"},
      {"T610ELECSEGREG", "T610ELECSEGREG", "VARCHAR(100)"},
      {"T610ELECDIAMETER", "T610ELECD0001", "NUMBER"},
      {"T610ELECBENDRADIUS", "T610ELECB0001", "NUMBER"},
      {"T610ELECLENGTHOUT", "T610ELECL0001", "NUMBER"}}},
    {"T607ELECRESERVATIONCNX", "T607ELECRESER0003", "MIG_ELECRESERVATIONCNX", "MIG_ELECRESER0003", "MIG_ELECRESER031I", "MIG_ELECRESER032I", "KVXProdCont",
     {{"T607ELECISDISCONNECT", "T607ELECI0001", "CHAR(1)"}}},
    {"T607ELECLOGICALCNX", "T607ELECLOGIC0002", "MIG_ELECLOGICALCNX", "MIG_ELECLOGIC0002", "MIG_ELECLOGIC021I", "MIG_ELECLOGIC022I", "KVXProdCont",
     {}},
    {"T607ELECSCHPRODUCT", "T607ELECSCHPR0001", "MIG_ELECSCHPRODUCT", "MIG_ELECSCHPR0001", "MIG_ELECSCHPR011I", "MIG_ELECSCHPR012I", "KVXProdCont",
     {{"T607ELECSUBTYPE", "T607ELECS0001", "VARCHAR(50)"},
      {"T607ELECREFDES", "T607ELECR0001", "VARCHAR(100)"},
      {"T609ELECNOMINALPARTNUM", "T609ELECN0001", "VARCHAR(50)"},
      {"T609ELECCOLOR", "T609ELECCOLOR", "VARCHAR(50)"},
      {"T607ELECSEGREG", "T607ELECSEGREG", "VARCHAR(50)"},
      {"T607ELECROUTINGPRIORITY", "T607ELECR0002", "INTEGER"},
      {"T607ELECEXTERNALDIAMETER", "T607ELECE0001", "NUMBER"},
      {"T607ELECLENGTH", "T607ELECLENGTH", "NUMBER"},
      {"T609ELECROUTEVALIDATION", "T609ELECR0001", "CHAR(1)"},
      {"T609ELECSEPARATIONDISTANCE", "T609ELECS0001", "NUMBER"},
      {"T609ELECLINEWEIGHT", "T609ELECL0001", "NUMBER"},
      {"T610ELECBENDRADIUS", "T610ELECB0001", "NUMBER"},
      {"T607ELECZONE", "T607ELECZONE", "VARCHAR(50)"},
      {"T607ELECZONE0001", "T607ELECZ0001", "VARCHAR(50)"},
      {"T607ELECCONTINUITY", "T607ELECC0001", "CHAR(1)"},
      {"T607ELECZONE0002", "T607ELECZ0002", "VARCHAR(50)"}}},
    {"T607ELECSCHCTR", "T607ELECSCHCTR", "MIG_ELECSCHCTR", "MIG_ELECSCHCTR", "MIG_ELECSCH011I", "MIG_ELECSCH012I", "KVXProdCont",
     {{"T607ELECNUMBER", "T607ELECNUMBER", "INTEGER"},
      {"T607ELECIDNUMBER", "T607ELECI0001", "VARCHAR(50)"},
      {"T607ELECREFDES", "T607ELECR0001", "VARCHAR(100)"},
      {"T609ELECNUMBER", "T609ELECNUMBER", "INTEGER"},
      {"T609ELECIDNUMBER", "T609ELECI0001", "VARCHAR(50)"},
      {"T607ELECNUMBER0001", "T607ELECN0001", "INTEGER"},
      {"T607ELECIDNUMBER0001", "T607ELECI0002", "VARCHAR(50)"},
      {"T609ELECEXTRALENGTH", "T609ELECE0001", "NUMBER"},
      {"T609ELECNUMBER0001", "T609ELECN0001", "INTEGER"},
      {"T609ELECIDNUMBER0001", "T609ELECI0002", "VARCHAR(50)"},
      {"T607ELECNUMBER0002", "T607ELECN0002", "INTEGER"},
      {"T607ELECNUMBER0003", "T607ELECN0003", "INTEGER"}}},
    {"T607ELECSCHCNX", "T607ELECSCHCNX", "MIG_ELECSCHCNX", "MIG_ELECSCHCNX", "MIG_ELECSCH021I", "MIG_ELECSCH022I", "KVXProdCont",
     {{"T607ELECPOTENTIAL", "T607ELECP0001", "VARCHAR(50)"}}},
    {"T607ELECPRODUCTE", "T607ELECPRODUCTE", "MIG_ELECPRODUCTE", "MIG_ELECPRODUCTE", "MIG_ELECPRODU011I", "MIG_ELECPRODU012I", "KVXElecBehaviourCont",
     {{"T607ELECREFDES", "T607ELECR0001", "VARCHAR(100)"},
      {"T607ELECSUBTYPE", "T607ELECS0001", "VARCHAR(50)"},
      {"T610ELECEXTERNALREFERENCE", "T610ELECE0001", "VARCHAR(100)"},
      {"T610ELECEXTERNALREFER0001", "T610ELECE0002", "VARCHAR(100)"},
      {"T607ELECBARRELDIAMETER", "T607ELECB0001", "NUMBER"},
      {"T609ELECOFFSET", "T609ELECOFFSET", "NUMBER"},
      {"T607ELECEXTRALENGTH", "T607ELECE0001", "NUMBER"},
      {"T607ELECSUBTYPE0001", "T607ELECS0002", "VARCHAR(50)"},
      {"T607ELECSEGREG", "T607ELECSEGREG", "VARCHAR(50)"},
      {"T607ELECDIAMETER", "T607ELECD0001", "NUMBER"},
      {"T607ELECBENDRADIUS", "T607ELECB0002", "NUMBER"},
      {"T607ELECCREATIONMODE", "T607ELECC0001", "VARCHAR(50)"},
      {"T607ELECDISLACK", "T607ELECD0002", "NUMBER"},
      {"T607ELECLENGTH", "T607ELECLENGTH", "NUMBER"},
      {"T607ELECDISLACKOUT", "T607ELECD0003", "NUMBER"},
      {"T607ELECLENGTHOUT", "T607ELECL0001", "NUMBER"},
      {"T610ELECREFDES", "T610ELECR0001", "VARCHAR(100)"}}},
    {"T609ELECSCHCABLEROUTECNX", "T609ELECSCHCA0001", "MIG_ELECSCHCABLEROUTECNX", "MIG_ELECSCHCA0001", "MIG_ELECSCHCA011I", "MIG_ELECSCHCA012I", "KVXProdCont",
     {{"T609ELECTIER", "T609ELECTIER", "INTEGER"},
      {"T609ELECOFFSET", "T609ELECOFFSET", "NUMBER"}}},
    {"T610ELECFMBDE", "T610ELECFMBDE", "MIG_ELECFMBDE", "MIG_ELECFMBDE", "MIG_ELECFM011I", "MIG_ELECFM012I", "KVXElecBehaviourCont",
     {{"T610ELECFMBDMODIFY", "T610ELECF0001", "CHAR(1)"},
      {"T610ELECTRUELENGTH", "T610ELECT0001", "NUMBER"}}},
};

// After the extension columns; the backup names them the same for both
// vendors.
const std::vector<std::pair<const char*, const char*>> kFixedColumns = {
    {"LASTUPDATEDATE", "DATE"},      {"LASTMODIFIERID", "VARCHAR(30)"}, {"LOCKSTATUS", "CHAR(1)"},
    {"LOCKUSER", "VARCHAR(30)"},     {"LOCKTIMESTAMP", "DATE"},         {"DATADOMAIN", "RAW(16) NOT NULL"},
    {"OWNERSITE", "RAW(16)"},        {"BASEOID", "RAW(16) NOT NULL"},   {"BASETYPE", "RAW(16) NOT NULL"},
    {"BASEDD", "RAW(16) NOT NULL"},  {"APPCONTAINER", "VARCHAR(20) NOT NULL"},
};

// What the backups select from a source in place of the last four fixed
// columns (the container is added as a literal).
const char* const kExtensionOf[] = {"Z806EXTENSIONOF", "Z806EXTENSIONOF$", "Z806EXTENSIONOF#"};

// DB2 drops the backups in an order of its own.
const std::vector<std::string> kDb2DropOrder = {
    "MIG_ELECFUNCT0001", "MIG_ELECFUNCT0002", "MIG_ELECLOGIC0001", "MIG_ELECLOGIC0002", "MIG_ELECPHYSI0001",
    "MIG_ELECPHYSI0002", "MIG_ELECPHYSI0003", "MIG_ELECPRODUCTE",  "MIG_ELECRESER0001", "MIG_ELECRESER0002",
    "MIG_ELECRESER0003", "MIG_ELECSCHCNX",    "MIG_ELECSCHCTR",    "MIG_ELECSCHPR0001", "MIG_ELECSCHCA0001",
    "MIG_ELECFMBDE",
};

// Each branch of the view's union selects this same list, which keeps the branches compatible
// column by column. The aggregate insert of build_migrate reads all seven, so a column taken out
// here breaks that order.
const char kViewColumns[] = "OID, TYPE, DATADOMAIN, BASEOID, BASETYPE, BASEDD, LASTUPDATEDATE";

// The separator goes before every item but the first, so one item comes back bare and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// Keeps the order of the columns, which insert_select relies on to match targets with selected
// values.
std::vector<std::string> names_of(const std::vector<Column>& columns) {
    std::vector<std::string> names;
    for (const Column& c : columns) names.push_back(c.name);
    return names;
}

// Adds three lines, the text between two blank comments. These lines count in the length of the
// lists but are never orders.
void comment_block(std::vector<std::string>& list, const std::string& text) {
    list.emplace_back("# ");
    list.push_back("# " + text);
    list.emplace_back("# ");
}

// The two lists are matched by position and must have the same length; nothing checks it here. The
// result holds "%s" twice, for the owner of the target and the owner of the source. With target
// MIG_ELECSCHCNX, columns OID and TYPE and the same selection from T607ELECSCHCNX it gives "INSERT
// INTO %s.MIG_ELECSCHCNX (OID, TYPE)@SELECT OID, TYPE@FROM %s.T607ELECSCHCNX".
std::string insert_select(const std::string& target, const std::vector<std::string>& columns,
                          const std::vector<std::string>& selected, const std::string& from) {
    return "INSERT INTO %s." + target + " (" + join(columns, ", ") + ")@SELECT " + join(selected, ", ") +
           "@FROM %s." + from;
}

// Creates all the backups first, then fills them, then makes the view and the grants, since each
// stage needs the objects of the one before. For sixteen tables this gives 16 x 6 lines and 8
// commits for the creations, 16 x 4 and 8 for the copies, 4 for the view, 21 for the grants and 3
// at the end, 204 in all.
std::vector<std::string> build_prepare(int vendor) {
    std::vector<std::string> list;
    const auto& tables = ExtensionTables();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const ExtensionTable& t = tables[i];
        comment_block(list, std::string("Creation of migration table of extension table ") + t.Source(vendor));
        const std::vector<Column> columns = BackupColumns(t, vendor);
        std::string create = std::string("CREATE TABLE %s.") + t.Backup(vendor) + " (";
        // Each column starts on a new line through its leading "@". The last one takes the closing
        // parenthesis in place of the comma, so the list must not be empty; OID and TYPE are
        // always there.
        for (std::size_t c = 0; c < columns.size(); ++c)
            create += "@" + columns[c].name + " " + columns[c].type + (c + 1 < columns.size() ? "," : ")");
        list.push_back(create);
        // Being unique, this index makes the later copy fail if a source table holds the same OID
        // twice, so a backup has at most one row per extension.
        list.push_back("CREATE UNIQUE INDEX %s." + t.Index1(vendor) + " ON %s." + t.Backup(vendor) + " (OID)");
        list.push_back("CREATE INDEX %s." + t.Index2(vendor) + " ON %s." + t.Backup(vendor) + " (BASETYPE)");
        // Commits after the second, fourth, and so on up to the sixteenth table. With an odd
        // number of tables the last one would wait for the next commit in the list.
        if (i % 2 == 1) list.emplace_back("COMMIT");
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const ExtensionTable& t = tables[i];
        comment_block(list, std::string("Backup of extensions of table ") + t.Source(vendor));
        const std::vector<std::string> columns = names_of(BackupColumns(t, vendor));
        // The same columns, the extension-of triple and the container in
        // place of the last four.
        std::vector<std::string> selected(columns.begin(), columns.end() - 4);
        // Takes the place of BASEOID, BASETYPE and BASEDD, in that order. The cut of four above
        // and these three names plus the literal must stay in step with the end of kFixedColumns,
        // or values land in the wrong columns.
        selected.insert(selected.end(), std::begin(kExtensionOf), std::end(kExtensionOf));
        // The container is pasted between quotes without escaping, so it must not hold a quote
        // itself. It must also fit VARCHAR(20): KVXElecBehaviourCont has exactly 20 characters.
        selected.push_back(std::string("'") + t.app_container + "'");
        list.push_back(insert_select(t.Backup(vendor), columns, selected, t.Source(vendor)));
        if (i % 2 == 1) list.emplace_back("COMMIT");
    }
    comment_block(list, "View creation on all backuped extensions");
    // The first table opens the select and the loop adds the others, so the set must have at least
    // one table. The order holds one "%s" for the view and one per table, 17 for sixteen tables.
    // The program refuses a template with more than 25 "%", which leaves room for 24 tables at
    // most.
    std::string view = std::string("CREATE VIEW %s.MIG_EXTV   AS SELECT ALL ") + kViewColumns + " FROM %s." +
                       tables.front().Backup(vendor);
    // UNION ALL keeps every row and spares the database the removal of duplicates that a plain
    // UNION would do.
    for (std::size_t i = 1; i < tables.size(); ++i)
        view += std::string("@UNION ALL SELECT ") + kViewColumns + " FROM %s." + tables[i].Backup(vendor);
    list.push_back(view);
    comment_block(list, "Grants");
    for (const ExtensionTable& t : tables) list.push_back(std::string("GRANT ALL ON %s.") + t.Backup(vendor) + " TO PUBLIC");
    list.emplace_back("GRANT ALL ON %s.MIG_EXTV TO PUBLIC");
    list.emplace_back("COMMIT");
    comment_block(list, "End of migration preparation");
    return list;
}

// Restores table by table, then rebuilds the aggregate rows from MIG_EXTV. The backups and the
// view must therefore still exist through the whole list; their drops are kept apart in DropList.
std::vector<std::string> build_migrate(int vendor) {
    std::vector<std::string> list;
    const auto& tables = ExtensionTables();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const ExtensionTable& t = tables[i];
        comment_block(list, std::string("Migration of extensions of table ") + t.Source(vendor));
        // Clears the rows that the insert below is about to put back, so that a row still in the
        // source, or restored by an earlier run, does not come in twice. Rows whose OID is not in
        // the backup are left alone.
        list.push_back(std::string("DELETE FROM %s.") + t.Source(vendor) + " WHERE OID IN (SELECT OID FROM %s." +
                       t.Backup(vendor) + ")");
        const std::vector<std::string> columns = names_of(BackupColumns(t, vendor));
        // The same names serve as targets and as selected values, because the backup already has
        // the new BASEOID, BASETYPE, BASEDD and APPCONTAINER. The source table must have these
        // columns by now. As the columns are named, their physical order in the source does not
        // matter.
        list.push_back(insert_select(t.Source(vendor), columns, columns, t.Backup(vendor)));
        // Commits after tables 3, 6, 9, 12 and 15 and after the last one, the sixteenth. A commit
        // comes only after an insert, so a table's delete and its restore always end in the same
        // transaction.
        if (i % 3 == 2 || i + 1 == tables.size()) list.emplace_back("COMMIT");
    }
    const std::string aggregate = AggregateTable(vendor);
    comment_block(list, "Migration of extension aggregate table " + aggregate);
    // Matches on the pair of owning object and extension, so an object's other aggregate rows
    // stay. Without this delete, a second run would add the same pairs again.
    list.push_back("DELETE FROM %s." + aggregate +
                   " A WHERE (A.OID,A.VALUE) IN (SELECT B.BASEOID,B.OID FROM %s.MIG_EXTV B)");
    // The view's columns change names here: BASEOID, BASETYPE and BASEDD become OID, OID$ and
    // OID#, the extension's OID becomes VALUE and its DATADOMAIN becomes VALUE#. The two column
    // lists are matched by position. Only extensions whose type is mapped with TYPE=1 get a row.
    list.push_back("INSERT INTO %s." + aggregate +
                   " (OID,OID$,OID#,VALUE,TYPE,VALUE#,LASTUPDATEDATE)@SELECT A.BASEOID, A.BASETYPE, A.BASEDD, A.OID, "
                   "A.TYPE, A.DATADOMAIN, A.LASTUPDATEDATE FROM %s.MIG_EXTV A@WHERE A.TYPE IN@(SELECT ENTITYUUID FROM "
                   "%s.RDBENTITYMAPPING B WHERE B.TYPE=1)");
    list.emplace_back("COMMIT");
    comment_block(list, "End of migration");
    return list;
}

// Unlike the other lists, this one holds bare object names with no owner and no order around them.
// The view comes first because it reads the backups; whoever uses the list has to treat that entry
// as a view and the rest as tables.
std::vector<std::string> build_drops(int vendor) {
    std::vector<std::string> list = {"MIG_EXTV"};
    if (vendor == kDb2) {
        list.insert(list.end(), kDb2DropOrder.begin(), kDb2DropOrder.end());
    } else {
        // For Oracle the backups simply follow the order of the table set, so a new table is
        // picked up by itself.
        for (const ExtensionTable& t : ExtensionTables()) list.emplace_back(t.Backup(vendor));
    }
    return list;
}

}  // namespace

// Oracle index names are made from the backup name, while DB2 takes the shorter ones stored in the
// row. The longest Oracle result, MIG_ELECRESERVATIONPRODUCT001I, has 30 characters, the
// traditional Oracle limit, so a longer backup name would not fit.
std::string ExtensionTable::Index1(int vendor) const {
    return vendor == kDb2 ? std::string(index1_db2) : std::string(backup_oracle) + "001I";
}

std::string ExtensionTable::Index2(int vendor) const {
    return vendor == kDb2 ? std::string(index2_db2) : std::string(backup_oracle) + "002I";
}

const std::vector<ExtensionTable>& ExtensionTables() { return kTables; }

// Only the RAW(16) test looks at the start of the type and carries the rest over: "RAW(16) NOT
// NULL" gives "VARCHAR(16) FOR BIT DATA NOT NULL". NUMBER and DATE must match whole, so "DATE NOT
// NULL" would come back unchanged.
std::string Db2Type(const std::string& oracle_type) {
    static const std::string raw = "RAW(16)";
    if (oracle_type.rfind(raw, 0) == 0) return "VARCHAR(16) FOR BIT DATA" + oracle_type.substr(raw.size());
    if (oracle_type == "NUMBER") return "FLOAT";
    if (oracle_type == "DATE") return "TIMESTAMP";
    return oracle_type;
}

// The length is 2 + the extension columns + 11: 34 for T607ELECFUNCTIONALPRODUCT with its 21
// columns, and 13 for T607ELECLOGICALCNX, which has none. build_prepare counts on the last four
// being BASEOID, BASETYPE, BASEDD and APPCONTAINER.
std::vector<Column> BackupColumns(const ExtensionTable& table, int vendor) {
    auto typed = [vendor](const char* type) { return vendor == kDb2 ? Db2Type(type) : std::string(type); };
    std::vector<Column> columns = {{"OID", typed("RAW(16) NOT NULL")}, {"TYPE", typed("RAW(16) NOT NULL")}};
    for (const ExtensionColumn& c : table.columns) columns.push_back({vendor == kDb2 ? c.db2 : c.oracle, typed(c.type)});
    for (const auto& [name, type] : kFixedColumns) columns.push_back({name, typed(type)});
    return columns;
}

const char* AggregateTable(int vendor) { return vendor == kDb2 ? "QDMTPOBJECTB0003A" : "QDMTPOBJECTBASEEXTA"; }

// The local statics are built once, at the first call, whichever vendor is asked for. They read
// kTables, so the first call belongs after main has started, when that table is sure to be
// constructed. Any vendor other than kDb2 gets the Oracle list.
const std::vector<std::string>& PrepareTemplates(int vendor) {
    static const std::vector<std::string> oracle = build_prepare(kOracle), db2 = build_prepare(kDb2);
    return vendor == kDb2 ? db2 : oracle;
}

const std::vector<std::string>& MigrateTemplates(int vendor) {
    static const std::vector<std::string> oracle = build_migrate(kOracle), db2 = build_migrate(kDb2);
    return vendor == kDb2 ? db2 : oracle;
}

const std::vector<std::string>& DropList(int vendor) {
    static const std::vector<std::string> oracle = build_drops(kOracle), db2 = build_drops(kDb2);
    return vendor == kDb2 ? db2 : oracle;
}

}  // namespace migration::elec
