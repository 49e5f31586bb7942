// The administration model over the ADM_ tables.
#include <cstdio>
#include <string>
#include <vector>

#include "KVXDbInternalError.h"
#include "QDMIAdmin.h"
#include "QdmFail.h"
#include "QdmInstallation.h"
#include "SdaiSession.h"

// Reads the administration objects from the ADM_ tables and hands them out behind the interfaces
// of QDMIAdmin.h. GetQDMIAdmin makes an Admin, whose Init must succeed before its getters can
// query, because it opens the installation they share. A getter builds a SELECT from the Columns
// text of the wanted class, and fill turns the rows into objects that keep their row and a shared
// pointer to the installation. Plain values are then answered from the kept row, while lists and
// looked-up objects run a new query. Failures inside the model's queries are reported on standard
// error and come back as E_FAIL.
KVXImplementClass(QDMIObject, KVXBaseUnknown, "guidqdminterfaces");
// The second argument repeats the base class declared in QDMIAdmin.h, so the two must be changed
// together when the hierarchy changes.
KVXImplementClass(QDMINamedObject, QDMIObject, "guidqdminterfaces");
KVXImplementClass(QDMIHost, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIVaultServer, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIDataServer, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIBusinessDomain, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIDataDomain, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIProject, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIDomain, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIReplicationStatus, QDMIObject, "guidqdminterfaces");
KVXImplementClass(QDMICaptureStatus, QDMIReplicationStatus, "guidqdminterfaces");
KVXImplementClass(QDMIApplyStatus, QDMIReplicationStatus, "guidqdminterfaces");
KVXImplementClass(QDMIReplicationObject, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMISubscribingTarget, QDMIReplicationObject, "guidqdminterfaces");
KVXImplementClass(QDMISubscription, QDMIReplicationObject, "guidqdminterfaces");
KVXImplementClass(QDMIPackageDefinition, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIExternSite, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMILocalSite, QDMINamedObject, "guidqdminterfaces");
KVXImplementClass(QDMIAdmin, KVXBaseUnknown, "guidqdminterfaces");

namespace qdm {

namespace {

using Inst = std::shared_ptr<Installation>;

// The line is built whole and written as plain data in one call, so a percent sign in a database
// message is not taken for a format.
void report(const std::string& text) {
    const std::string line = "qdm: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// A failure asked for through QDM_FAIL.
bool forced(const char* iface, const char* op) { return qdm_fail(std::string(iface) + "." + op); }

// Merges NULL and the empty text, so code that must tell them apart, such as the optional
// references, tests IsNull on the value itself.
std::string text_of(const KVXDbValue& v) { return v.IsNull() ? std::string() : v.AsText(); }

// The 16 bytes of an OID text of 32 hexadecimal digits.
bool parse_oid(const KVXDbValue& v, KVXDbBinary& out) {
    // NULL is refused before the value is read as text. The length test then admits 32 digits
    // only, which at two digits a byte fill the 16 bytes of an identifier; shorter or longer text
    // is never parsed.
    if (v.IsNull()) return false;
    const std::string text = v.AsText();
    return text.size() == 32 && KVXDbBinary::FromHexaValue(text, out);
}

// Runs a query of the model; false (with the reason reported) on failure.
bool run(Installation& inst, const std::string& sql, const std::vector<KVXDbValue>& params, std::vector<Row>& rows) {
    // Turns the exceptions of the database layer into a result code. Only KVXError is caught, so
    // other exceptions, such as a failed allocation, pass through to the caller. The rows are
    // assigned after the query has returned, so when the query throws they keep what they held
    // before.
    try {
        rows = query(inst, sql, params);
        return true;
    } catch (const KVXError& e) {
        report(e.GetMessageText());
        return false;
    }
}

// What every object of the model holds: its installation, its interface's
// name (for QDM_FAIL) and the row it was read from (column 0 its OID).
template <typename Iface>
class RowObject : public Iface {
public:
    // The row must hold the columns in the order of the derived class's Columns text, with the OID
    // first; the getters reach them by position.
    RowObject(Inst inst, Row row) : inst_(std::move(inst)), row_(std::move(row)) {}

    // The OID is parsed at each call and not when the object is made. An object with a malformed
    // OID can therefore be handed out and still give its name, and only this getter fails.
    HRESULT GetOid(KVXDbBinary& oid) override {
        if (forced(Name(), "GetOid") || !parse_oid(row_.at(0), oid)) return E_FAIL;
        return S_OK;
    }

protected:
    // Takes the name from the interface and not from the implementing class, so that the names
    // given to QDM_FAIL match the public header.
    static const char* Name() { return Iface::MetaObject().ClassName(); }
    // The text of column `column` for the operation `op`.
    HRESULT Text(std::size_t column, const char* op, KVXUnicodeString& out) {
        // A forced failure returns before the output is touched, so the caller's text keeps its
        // earlier value.
        if (forced(Name(), op)) return E_FAIL;
        // Uses at(), which throws std::out_of_range for a position the row does not have; a
        // position beyond the selected columns is thus a programming error and not an E_FAIL.
        out = text_of(row_.at(column));
        return S_OK;
    }
    const KVXDbValue& Value(std::size_t column) const { return row_.at(column); }
    std::string Oid() const { return text_of(row_.at(0)); }

    // Shared ownership keeps the Installation object in memory for as long as an object read from
    // it exists, even after the root has been released.
    Inst inst_;
    // A copy of the values as they were when the query ran. Later changes to the table do not show
    // here; a new object has to be fetched to see them.
    Row row_;
};

// An object known only by its identifier: a related object.
class Reference : public QDMIObject {
public:
    // Holds the value as found in the referring column. Nothing checks here that a row with this
    // OID exists.
    explicit Reference(KVXDbValue oid) : oid_(std::move(oid)) {}
    HRESULT GetOid(KVXDbBinary& oid) override {
        if (forced("QDMIObject", "GetOid") || !parse_oid(oid_, oid)) return E_FAIL;
        return S_OK;
    }

private:
    KVXDbValue oid_;
};

// An optional reference: null for NULL.
HRESULT reference(const KVXDbValue& value, const char* iface, const char* op, QDMIObject*& out) {
    // The output is cleared before any failure can return, so a caller never finds an old pointer
    // in it and releases it a second time.
    out = nullptr;
    if (forced(iface, op)) return E_FAIL;
    // The related object is not looked up: a reference to a row that is gone still gives S_OK and
    // an object, in contrast to find_server.
    if (!value.IsNull()) out = KVXCreate<Reference>(value);
    return S_OK;
}

// Fills a list from the rows of a query: one object per row, or a null
// entry for a row whose OID is NULL.
template <typename Iface, typename Impl>
HRESULT fill(const Inst& inst, const char* iface, const char* op, const std::string& sql,
             const std::vector<KVXDbValue>& params, KVXListVal<Iface*>& list) {
    // Emptied before the first possible failure, so a failed call leaves no entries. A caller that
    // still holds references through this list has to release them beforehand, as QdmRefList::out
    // does.
    list.RemoveAll();
    if (forced(iface, op)) return E_FAIL;
    std::vector<Row> rows;
    // The pointer is tested before it is dereferenced for the query. Callers that build their SQL
    // with inst_->Table need a valid installation earlier still, since the text is made before
    // this function is entered.
    if (!inst || !run(*inst, sql, params, rows)) return E_FAIL;
    for (Row& row : rows) {
        // A NULL OID keeps its place as a null entry, so the list has as many entries as the query
        // has rows, and users of the list must test each entry.
        if (row.at(0).IsNull())
            list.Append(nullptr);
        else
            list.Append(KVXCreate<Impl>(inst, std::move(row)));
    }
    // A query without rows is a success with an empty list.
    return S_OK;
}

// The simplest pattern of a row class: each getter passes its column position and its own
// operation name to Text.
class Host : public RowObject<QDMIHost> {
public:
    using RowObject::RowObject;
    // The order here fixes the positions used by the getters: OID is 0, NAME 1, OSTYPE 2 and
    // OSVERSION 3. A column inserted in the middle shifts the later ones, so their numbers must
    // change with it; the same holds for the other Columns texts.
    static constexpr const char* Columns = "OID, NAME, OSTYPE, OSVERSION";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    HRESULT GetOSType(KVXUnicodeString& v) override { return Text(2, "GetOSType", v); }
    HRESULT GetOSVersion(KVXUnicodeString& v) override { return Text(3, "GetOSVersion", v); }
};

class VaultServer : public RowObject<QDMIVaultServer> {
public:
    using RowObject::RowObject;
    // Also split at each ", " by Project::Servers, so the separator must stay exactly a comma and
    // one space.
    static constexpr const char* Columns = "OID, NAME, ALIASNAME";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    HRESULT GetAliasName(KVXUnicodeString& v) override { return Text(2, "GetAliasName", v); }
};

class DataServer : public RowObject<QDMIDataServer> {
public:
    using RowObject::RowObject;
    // Project::Servers splits this text too, so it may hold plain column names only, without
    // expressions that contain a comma.
    static constexpr const char* Columns = "OID, NAME, AUTHENTICATION, DBMS, CONNECTIONSTRING, HOST";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    HRESULT GetAuthentication(KVXUnicodeString& v) override { return Text(2, "GetAuthentication", v); }
    HRESULT GetDBMS(KVXUnicodeString& v) override { return Text(3, "GetDBMS", v); }
    HRESULT GetConnectionString(KVXUnicodeString& v) override { return Text(4, "GetConnectionString", v); }
    // HOST is at position 5 and goes out as a bare identifier; a caller that wants the host's name
    // has to match the OID against the objects of GetHosts.
    HRESULT GetHost(QDMIObject*& host) override { return reference(Value(5), Name(), "GetHost", host); }
};

class BusinessDomain : public RowObject<QDMIBusinessDomain> {
public:
    using RowObject::RowObject;
    static constexpr const char* Columns = "OID, NAME, METADATANAME, EDITOR, LUMARAFLAG, DATAMODELER";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    HRESULT GetMetaDataName(KVXUnicodeString& v) override { return Text(2, "GetMetaDataName", v); }
    HRESULT GetEditor(KVXUnicodeString& v) override { return Text(3, "GetEditor", v); }
    HRESULT GetLumaraFlag(KVXUnicodeString& v) override { return Text(4, "GetLumaraFlag", v); }
    HRESULT GetDataModeler(KVXUnicodeString& v) override { return Text(5, "GetDataModeler", v); }
};

class DataDomain : public RowObject<QDMIDataDomain> {
public:
    using RowObject::RowObject;
    // KIND, at position 2, has no getter of its own and is seen through IsRelational only; the
    // alias name therefore starts at 3.
    static constexpr const char* Columns = "OID, NAME, KIND, ALIASNAME, OWNERDICO, DRIVER, BUSINESSDOMAIN, DATASERVER";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    HRESULT IsRelational(bool& relational) override {
        if (forced(Name(), "IsRelational")) return E_FAIL;
        // The comparison is exact and case-sensitive. NULL becomes the empty text and so, like any
        // value other than RDB, gives false with S_OK.
        relational = text_of(Value(2)) == "RDB";
        return S_OK;
    }
    HRESULT GetAliasName(KVXUnicodeString& v) override { return Text(3, "GetAliasName", v); }
    HRESULT GetOwnerDico(KVXUnicodeString& v) override { return Text(4, "GetOwnerDico", v); }
    HRESULT GetDriver(KVXUnicodeString& v) override { return Text(5, "GetDriver", v); }
    HRESULT GetBusinessDomain(QDMIBusinessDomain*& out) override {
        out = nullptr;
        // A NULL reference is a failure here, whereas GetDataServer answers NULL with S_OK and a
        // null pointer.
        if (forced(Name(), "GetBusinessDomain") || Value(6).IsNull()) return E_FAIL;
        std::vector<Row> rows;
        // Looked up at each call, so the result shows the table as it is now, while the OID
        // searched for comes from the row kept earlier.
        if (!run(*inst_,
                 std::string("SELECT ") + BusinessDomain::Columns + " FROM " + inst_->Table("ADM_BUSINESSDOMAIN") +
                     " WHERE OID = ? ORDER BY SEQ",
                 {Value(6)}, rows))
            return E_FAIL;
        if (rows.empty()) return E_FAIL;
        // If several rows share the OID, the one with the lowest SEQ is taken. The row can be
        // moved from because the local list is dropped right after.
        out = KVXCreate<BusinessDomain>(inst_, std::move(rows.front()));
        return S_OK;
    }
    HRESULT GetDataServer(QDMIObject*& out) override { return reference(Value(7), Name(), "GetDataServer", out); }
};

class Project : public RowObject<QDMIProject> {
public:
    using RowObject::RowObject;
    static constexpr const char* Columns = "OID, NAME";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    HRESULT GetDataDomains(KVXListVal<QDMIDataDomain*>& list) override {
        // The project's own OID is bound to the placeholder as the stored value, without going
        // through parse_oid, so it matches the PROJECT column in the form the database holds.
        return fill<QDMIDataDomain, DataDomain>(
            inst_, Name(), "GetDataDomains",
            std::string("SELECT ") + DataDomain::Columns + " FROM " + inst_->Table("ADM_DATADOMAIN") +
                " WHERE PROJECT = ? ORDER BY SEQ",
            {Value(0)}, list);
    }
    HRESULT GetVaultServers(KVXListVal<QDMIVaultServer*>& list) override {
        // ADM_PROJECTSERVER links a project to servers of both kinds; the table passed to Servers
        // picks the kind, and links to the other kind find no partner in the join.
        return fill<QDMIVaultServer, VaultServer>(inst_, Name(), "GetVaultServers", Servers("ADM_VAULTSERVER", VaultServer::Columns),
                                                  {Value(0)}, list);
    }
    HRESULT GetDataServers(KVXListVal<QDMIDataServer*>& list) override {
        return fill<QDMIDataServer, DataServer>(inst_, Name(), "GetDataServers", Servers("ADM_DATASERVER", DataServer::Columns),
                                                {Value(0)}, list);
    }

private:
    // The servers of the project found in one server table, in the
    // project's order.
    std::string Servers(const char* table, std::string columns) const {
        // Each column gets the prefix "s." because the join brings in a second table that may use
        // the same names, as it does with SEQ.
        std::string select;
        std::size_t start = 0;
        // Cuts the text at each ", ". For "OID, NAME, ALIASNAME" the commas are at 3 and 9, giving
        // the pieces OID and NAME; no third comma is found, so the length 20 serves as the end,
        // the last piece is ALIASNAME, and start becomes 22, which ends the loop. The result is
        // "s.OID, s.NAME, s.ALIASNAME".
        while (start < columns.size()) {
            std::size_t comma = columns.find(", ", start);
            if (comma == std::string::npos) comma = columns.size();
            select += (select.empty() ? "s." : ", s.") + columns.substr(start, comma - start);
            start = comma + 2;
        }
        // The inner join leaves out links whose server is not in this table. The link's SEQ sorts
        // first, which gives the project's order, and the server's SEQ only settles ties.
        return "SELECT " + select + " FROM " + inst_->Table("ADM_PROJECTSERVER") + " p JOIN " + inst_->Table(table) +
               " s ON s.OID = p.SERVER WHERE p.PROJECT = ? ORDER BY p.SEQ, s.SEQ";
    }
};

class Domain : public RowObject<QDMIDomain> {
public:
    using RowObject::RowObject;
    static constexpr const char* Columns = "OID, NAME, VISIBLE";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    HRESULT IsVisible(bool& visible) override {
        if (forced(Name(), "IsVisible")) return E_FAIL;
        // Only an exact upper-case Y is visible; NULL and any other text give false with S_OK.
        visible = text_of(Value(2)) == "Y";
        return S_OK;
    }
    HRESULT GetBusinessDomains(KVXListVal<QDMIBusinessDomain*>& list) override {
        // Reads the same table as DataDomain::GetBusinessDomain, but by the owning DOMAIN and not
        // by OID, so a domain without business domains gives an empty list and no failure.
        return fill<QDMIBusinessDomain, BusinessDomain>(
            inst_, Name(), "GetBusinessDomains",
            std::string("SELECT ") + BusinessDomain::Columns + " FROM " + inst_->Table("ADM_BUSINESSDOMAIN") +
                " WHERE DOMAIN = ? ORDER BY SEQ",
            {Value(0)}, list);
    }
};

// The tables whose rows are administration objects, for the lookup of a
// status's server.
constexpr const char* kObjectTables[] = {
    "ADM_PROJECT", "ADM_DATADOMAIN", "ADM_DOMAIN", "ADM_BUSINESSDOMAIN", "ADM_HOST", "ADM_SUBSCRIBINGTARGET",
    "ADM_SUBSCRIPTION", "ADM_STATUS", "ADM_PACKAGEDEFINITION", "ADM_EXTERNSITE", "ADM_LOCALSITE"};

// The object an OID names: a vault server, a data server, an object of
// neither kind, or E_FAIL when none is found (or a query fails).
HRESULT find_server(const Inst& inst, const KVXDbValue& oid, QDMIObject*& out) {
    // Null unless an object is found, so the three outcomes below can share one output without
    // leaving an old pointer behind.
    out = nullptr;
    std::vector<Row> rows;
    // The two server tables are searched first because their rows become full objects with a kind
    // the caller can test. An OID present in both would be taken as a vault server.
    if (!run(*inst, std::string("SELECT ") + VaultServer::Columns + " FROM " + inst->Table("ADM_VAULTSERVER") + " WHERE OID = ? ORDER BY SEQ",
             {oid}, rows))
        return E_FAIL;
    if (!rows.empty()) {
        out = KVXCreate<VaultServer>(inst, std::move(rows.front()));
        return S_OK;
    }
    // The row list can be reused: this point is reached only when the search before gave no row,
    // and a successful run replaces the contents.
    if (!run(*inst, std::string("SELECT ") + DataServer::Columns + " FROM " + inst->Table("ADM_DATASERVER") + " WHERE OID = ? ORDER BY SEQ",
             {oid}, rows))
        return E_FAIL;
    if (!rows.empty()) {
        out = KVXCreate<DataServer>(inst, std::move(rows.front()));
        return S_OK;
    }
    // The remaining tables only answer whether the OID exists, so a bare Reference is enough. A
    // query that fails in one of them, for instance on a missing table, ends the search with
    // E_FAIL even if a later table holds the OID.
    for (const char* table : kObjectTables) {
        if (!run(*inst, "SELECT OID FROM " + inst->Table(table) + " WHERE OID = ?", {oid}, rows)) return E_FAIL;
        if (!rows.empty()) {
            out = KVXCreate<Reference>(oid);
            return S_OK;
        }
    }
    // Reached when every table was read and none has the OID: the status names an object that is
    // not there.
    return E_FAIL;
}

// Shared by both status kinds, which differ only in the name of their server getter. Members of
// the base are reached through "this->" because the base depends on the template parameter and
// plain names would not be looked up in it.
template <typename Iface>
class Status : public RowObject<Iface> {
public:
    using RowObject<Iface>::RowObject;
    static constexpr const char* Columns = "OID, LASTSUCCESSFULDATE, SERVER";
    HRESULT GetLastSuccessfulDate(KVXUnicodeString& v) override { return this->Text(1, "GetLastSuccessfulDate", v); }

protected:
    HRESULT Server(const char* op, QDMIObject*& out) {
        out = nullptr;
        if (forced(this->Name(), op)) return E_FAIL;
        // A status without a server is a normal state and gives S_OK with a null pointer; E_FAIL
        // stays for a server that is named but cannot be found.
        if (this->Value(2).IsNull()) return S_OK;
        return find_server(this->inst_, this->Value(2), out);
    }
};

class CaptureStatus : public Status<QDMICaptureStatus> {
public:
    using Status::Status;
    HRESULT GetCapturedServer(QDMIObject*& out) override { return Server("GetCapturedServer", out); }
};

class ApplyStatus : public Status<QDMIApplyStatus> {
public:
    using Status::Status;
    HRESULT GetAppliedServer(QDMIObject*& out) override { return Server("GetAppliedServer", out); }
};

// Subscribing targets and subscriptions are read with the same columns and differ in the statuses
// they own, which the derived classes fetch through Statuses.
template <typename Iface>
class Replication : public RowObject<Iface> {
public:
    using RowObject<Iface>::RowObject;
    static constexpr const char* Columns = "OID, NAME, MEDIA, PACKAGEDEFINITION, EXTERNSITE";
    HRESULT GetName(KVXUnicodeString& v) override { return this->Text(1, "GetName", v); }
    HRESULT GetMedia(QDMIObject*& out) override { return reference(this->Value(2), this->Name(), "GetMedia", out); }
    HRESULT GetPackageDefinition(QDMIObject*& out) override {
        return reference(this->Value(3), this->Name(), "GetPackageDefinition", out);
    }
    HRESULT GetExternSite(QDMIObject*& out) override { return reference(this->Value(4), this->Name(), "GetExternSite", out); }

protected:
    // S is the interface put in the list and Impl the class created for each row; Impl also
    // supplies the columns to select.
    template <typename S, typename Impl>
    HRESULT Statuses(const char* op, const char* kind, KVXListVal<S*>& list) {
        // ADM_STATUS holds the statuses of both kinds, so OWNER alone would not be enough. The
        // values are bound in the order of the placeholders: the owner's OID first, then the kind.
        return fill<S, Impl>(this->inst_, this->Name(), op,
                             std::string("SELECT ") + Impl::Columns + " FROM " + this->inst_->Table("ADM_STATUS") +
                                 " WHERE OWNER = ? AND KIND = ? ORDER BY SEQ",
                             {this->Value(0), KVXDbValue::Text(kind)}, list);
    }
};

class SubscribingTarget : public Replication<QDMISubscribingTarget> {
public:
    using Replication::Replication;
    HRESULT GetCaptureStatuses(KVXListVal<QDMICaptureStatus*>& list) override {
        // The word CAPTURE must equal the stored KIND exactly as the database compares it; a
        // mismatch would give an empty list and not an error.
        return Statuses<QDMICaptureStatus, CaptureStatus>("GetCaptureStatuses", "CAPTURE", list);
    }
};

class Subscription : public Replication<QDMISubscription> {
public:
    using Replication::Replication;
    HRESULT GetApplyStatuses(KVXListVal<QDMIApplyStatus*>& list) override {
        return Statuses<QDMIApplyStatus, ApplyStatus>("GetApplyStatuses", "APPLY", list);
    }
};

class PackageDefinition : public RowObject<QDMIPackageDefinition> {
public:
    using RowObject::RowObject;
    static constexpr const char* Columns = "OID, NAME";
    HRESULT GetName(KVXUnicodeString& v) override { return Text(1, "GetName", v); }
    // Builds its list itself and not through fill, because the query returns only the OIDs of the
    // data domains and the entries are bare references, without an installation or a row.
    HRESULT GetWholeDataDomains(KVXListVal<QDMIObject*>& list) override {
        list.RemoveAll();
        if (forced(Name(), "GetWholeDataDomains")) return E_FAIL;
        std::vector<Row> rows;
        if (!run(*inst_,
                 "SELECT DATADOMAIN FROM " + inst_->Table("ADM_PACKAGEDATADOMAIN") +
                     " WHERE PACKAGEDEFINITION = ? ORDER BY SEQ",
                 {Value(0)}, rows))
            return E_FAIL;
        for (Row& row : rows) list.Append(KVXCreate<Reference>(row.at(0)));
        return S_OK;
    }
};

// Serves extern sites and the local site alike; the interface given as Iface decides the kind, and
// the table is chosen by the caller.
template <typename Iface>
class Site : public RowObject<Iface> {
public:
    using RowObject<Iface>::RowObject;
    static constexpr const char* Columns = "OID, NAME";
    HRESULT GetName(KVXUnicodeString& v) override { return this->Text(1, "GetName", v); }
};

class Admin : public QDMIAdmin {
public:
    HRESULT Init(const KVXUnicodeString& text1, const KVXUnicodeString& text2, int number) override {
        // The arguments are recorded before anything can fail, so they are kept even when Init
        // returns E_FAIL.
        text1_ = text1;
        text2_ = text2;
        number_ = number;
        if (forced("QDMIAdmin", "Init")) return E_FAIL;
        std::string error;
        std::unique_ptr<Installation> opened = open_installation(error);
        if (!opened) {
            report(error);
            return E_FAIL;
        }
        // Replaced only after the opening has succeeded, so a failed second Init leaves the
        // earlier installation in use. Objects from an earlier Init keep their own shared pointer
        // to the installation they were read from.
        inst_ = std::move(opened);
        // Passes on the same installation the root now holds, so this must come after the
        // assignment.
        SdaiSession::Begin(inst_);
        return S_OK;
    }
    // Leaves inst_ as it is, so the getters and the objects already handed out go on working after
    // End.
    HRESULT End() override { return forced("QDMIAdmin", "End") ? E_FAIL : S_OK; }

    HRESULT GetProjects(KVXListVal<QDMIProject*>& list) override { return All<QDMIProject, Project>("GetProjects", "ADM_PROJECT", list); }
    HRESULT GetDomains(KVXListVal<QDMIDomain*>& list) override { return All<QDMIDomain, Domain>("GetDomains", "ADM_DOMAIN", list); }
    HRESULT GetDataServers(KVXListVal<QDMIDataServer*>& list) override {
        return All<QDMIDataServer, DataServer>("GetDataServers", "ADM_DATASERVER", list);
    }
    HRESULT GetVaultServers(KVXListVal<QDMIVaultServer*>& list) override {
        return All<QDMIVaultServer, VaultServer>("GetVaultServers", "ADM_VAULTSERVER", list);
    }
    HRESULT GetHosts(KVXListVal<QDMIHost*>& list) override { return All<QDMIHost, Host>("GetHosts", "ADM_HOST", list); }
    HRESULT GetSubscribingTargets(KVXListVal<QDMISubscribingTarget*>& list) override {
        return All<QDMISubscribingTarget, SubscribingTarget>("GetSubscribingTargets", "ADM_SUBSCRIBINGTARGET", list);
    }
    HRESULT GetSubscriptions(KVXListVal<QDMISubscription*>& list) override {
        return All<QDMISubscription, Subscription>("GetSubscriptions", "ADM_SUBSCRIPTION", list);
    }
    HRESULT GetPackageDefinitions(KVXListVal<QDMIPackageDefinition*>& list) override {
        return All<QDMIPackageDefinition, PackageDefinition>("GetPackageDefinitions", "ADM_PACKAGEDEFINITION", list);
    }
    HRESULT GetExternSites(KVXListVal<QDMIExternSite*>& list) override {
        return All<QDMIExternSite, Site<QDMIExternSite>>("GetExternSites", "ADM_EXTERNSITE", list);
    }
    HRESULT GetLocalSite(QDMILocalSite*& out) override {
        out = nullptr;
        // Checks inst_ itself because this getter does not go through All, and the table name
        // below is already asked of the installation.
        if (forced("QDMIAdmin", "GetLocalSite") || !inst_) return E_FAIL;
        std::vector<Row> rows;
        if (!run(*inst_, std::string("SELECT ") + Site<QDMILocalSite>::Columns + " FROM " + inst_->Table("ADM_LOCALSITE"), {}, rows))
            return E_FAIL;
        // More than one row is refused, and the count reported, since there would be no rule for
        // choosing among them; this is also why the query needs no ORDER BY.
        if (rows.size() > 1) {
            report("the installation has " + std::to_string(rows.size()) + " local sites; it may have one");
            return E_FAIL;
        }
        if (!rows.empty()) out = KVXCreate<Site<QDMILocalSite>>(inst_, std::move(rows.front()));
        return S_OK;
    }

private:
    template <typename Iface, typename Impl>
    HRESULT All(const char* op, const char* table, KVXListVal<Iface*>& list) {
        // Tested before fill is called, because inst_->Table below is evaluated while the
        // arguments are being built. The list is emptied here too, so a call before Init leaves it
        // in the same state as other failures.
        if (!inst_) {
            list.RemoveAll();
            return E_FAIL;
        }
        return fill<Iface, Impl>(inst_, "QDMIAdmin", op,
                                 std::string("SELECT ") + Impl::Columns + " FROM " + inst_->Table(table) + " ORDER BY SEQ", {},
                                 list);
    }

    KVXUnicodeString text1_, text2_;
    int number_ = 0;
    // Null until Init succeeds; this is what makes the getters fail on a root that was never
    // initialised.
    Inst inst_;
};

}  // namespace

}  // namespace qdm

QDMIAdmin* GetQDMIAdmin() {
    if (qdm::qdm_fail("GetQDMIAdmin")) return nullptr;
    // The new root has no installation yet, so the caller has to call Init, and check its result,
    // before asking for objects.
    return KVXCreate<qdm::Admin>();
}
