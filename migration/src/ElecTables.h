// The sixteen electrical extension tables that MigrateElectricalExtensionsT6R11
// carries across the data-model change, and the lists of order templates
// made from them.
//
// Each table has an Oracle and a DB2 form of every name (DB2 shortens them to
// its name-length limit). A backup table holds OID and TYPE, the source's
// extension columns in their order, then the fixed columns; the backups of a
// prepare run turn the old extension-of triple (Z806EXTENSIONOF,
// Z806EXTENSIONOF$, Z806EXTENSIONOF#) into BASEOID, BASETYPE and BASEDD and
// set APPCONTAINER to the table's container.
//
// A template line is a comment ("#" first), "COMMIT" alone, or an order in
// which "%s" stands for the quoted owner and "@" for a line break. The lists
// are built once, from the table, by fixed rules:
//   prepare  204 lines per vendor (creations, backups, the view MIG_EXTV,
//            the grants);
//   migrate   95 lines per vendor (restores, the extension aggregate table).
#pragma once

#include <string>
#include <vector>

namespace migration::elec {

// The database vendors of -v.
enum Vendor : int { kDb2 = 1, kOracle = 2 };

struct ExtensionColumn {
    const char* oracle;
    const char* db2;
    const char* type;  // Oracle type
};

struct ExtensionTable {
    const char* source_oracle;
    const char* source_db2;
    const char* backup_oracle;
    const char* backup_db2;
    const char* index1_db2;  // unique, on OID
    const char* index2_db2;  // on BASETYPE
    const char* app_container;
    std::vector<ExtensionColumn> columns;

    const char* Source(int vendor) const { return vendor == kDb2 ? source_db2 : source_oracle; }
    const char* Backup(int vendor) const { return vendor == kDb2 ? backup_db2 : backup_oracle; }
    std::string Index1(int vendor) const;
    std::string Index2(int vendor) const;
};

// The sixteen tables, in the order of the lists.
const std::vector<ExtensionTable>& ExtensionTables();

struct Column {
    std::string name;
    std::string type;  // the vendor's type
};

// A DB2 type for an Oracle type: RAW(16) becomes VARCHAR(16) FOR BIT DATA
// (NOT NULL kept), NUMBER FLOAT, DATE TIMESTAMP; the others stay.
std::string Db2Type(const std::string& oracle_type);

// The columns of the backup of `table`: OID, TYPE, the extension columns and
// the eleven fixed columns, with the vendor's names and types.
std::vector<Column> BackupColumns(const ExtensionTable& table, int vendor);

// The extension aggregate table.
const char* AggregateTable(int vendor);

// The template lists of a vendor.
const std::vector<std::string>& PrepareTemplates(int vendor);
const std::vector<std::string>& MigrateTemplates(int vendor);
// MIG_EXTV, then the sixteen backups in the vendor's order.
const std::vector<std::string>& DropList(int vendor);

}  // namespace migration::elec
