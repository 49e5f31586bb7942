// DomainDumper: the administration objects of the installation (projects,
// domains, servers, hosts, replication objects, package definitions and
// sites) written into one XML file.
//
//     DomainDumper -f file [-xsl href] [-secrets]
//
// The file is written as plain text through a temporary file beside it,
// mode 0600 (it holds connection data), synced and renamed at the end of a
// dump that succeeded. A dump that fails part-way is never renamed: an older
// file of that name stays whole.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DumperText.h"
#include "KVXDbAlias.h"
#include "KVXDbInternalError.h"
#include "KVXQdmTrace.h"
#include "KVXSystem.h"
#include "QDMIAdmin.h"
#include "SdaiSession.h"
#include "StagedFile.h"
#include "StandardOutput.h"

// Turns the command line into one XML dump of an installation's administration objects. run
// creates the staged file and wraps it in an Output; ReadAdmin opens the admin root and has a
// Dumper write the title and then the tree below the root. A dump function reads its object,
// writes its element, calls the functions for its children and returns 0 or 1. A 1 stops the walk
// and travels back up to run, which then abandons the file; Output::Close is reached after a 0.
// The global g_output gives the fatal-error path, which never comes back to run, the same chance
// to drop the temporary file.
KVXQdmTrace ADMINREPL("ADMINREPL", "ADMINREPL", "STDOUT", 1024, 0);
KVXQdmTrace XMLADMIN("XMLADMIN", "XMLADMIN", "STDOUT", 1024, 0);
KVXQdmTrace ADMINCACHE("ADMINCACHE", "ADMINCACHE", "STDOUT", 1024, 0);
// The trace steps opened by Traced and by ReadAdmin write to this one.
KVXQdmTrace DOMAINDUMPER("DOMAINDUMPER", "DOMAINDUMPER", "STDOUT", 1024, 0);

namespace {

// The text goes out by its size, so a view that is not null-terminated is fine. The flush after
// each piece puts a message on stderr before the program goes on to something that may end it.
void Err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A message of the dump: the text and a line end.
void Message(std::string_view text) {
    // Joined first, so that the text and its line end go to stderr in a single write.
    std::string line(text);
    line += "\n";
    Err(line);
}

// What makes the local site of an installation, for one that has none: the
// one row of its table ADM_LOCALSITE, in the schema file (SQLite) or the
// schema of the database (PostgreSQL) that QDM_DATABASE and QDM_SCHEMA name.
std::string NoLocalSiteAdvice() {
    const char* alias = std::getenv("QDM_DATABASE");
    const char* schemaValue = std::getenv("QDM_SCHEMA");
    // An unset and an empty QDM_SCHEMA are treated alike: both give the schema name QDM.
    const std::string schema = schemaValue && *schemaValue ? schemaValue : "QDM";
    const std::string insert =
        "INSERT INTO ADM_LOCALSITE (OID, NAME) VALUES ('00000000000000000000000000000063', 'Site local');";
    // These plain forms stand if the alias cannot be resolved below. A null alias must not be
    // added to a string, so it is shown as nothing after the equals sign.
    std::string where = "the schema " + schema + " of QDM_DATABASE=" + (alias ? alias : "");
    std::string example = insert;
    try {
        // For a SQLite target in /data/q with schema QDM, the place becomes /data/q/QDM.sqlite and
        // the example a complete sqlite3 command. For PostgreSQL just the place changes; the
        // example stays the bare INSERT statement.
        const px5base::DbTarget target = px5base::ResolveAlias(alias ? alias : "");
        if (target.kind == px5base::DbTarget::Kind::Sqlite) {
            where = target.where + "/" + schema + ".sqlite";
            // The statement holds single quotes but no double ones, so it can be wrapped in double
            // quotes as one shell argument.
            example = "sqlite3 " + where + " \"" + insert + "\"";
        } else {
            where = "the schema \"" + schema + "\" of the PostgreSQL database " + target.where;
        }
    } catch (const KVXDbInternalError&) {
        // The installation was opened, so its alias resolves; keep the plain form.
    }
    return "the installation has no local site: its table ADM_LOCALSITE (platform/qdm/schema.sql) in " + where +
           " holds no row; add the site's one row (its OID is 32 hexadecimal digits), for example\n    " + example;
}

// The part after the last slash: "src/a.cpp" gives "a.cpp", and a path without a slash comes back
// whole. The result is a view into the argument, so it must not outlive the text passed in.
std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The output file: written in blocks to the temporary file; the first
// failed write is kept and reported at the close.
class Output {
public:
    // The staged file is moved in, so from here on this object decides whether it is renamed or
    // dropped.
    explicit Output(base::StagedFile file) : file_(std::move(file)) {}

    // Gathers text until at least 65536 bytes are pending and then writes them as one block. The
    // call itself reports nothing: a failed write shows in Failed() once a block has been flushed,
    // and otherwise in the result of Close().
    void Write(std::string_view text) {
        pending_ += text;
        if (pending_.size() >= 1 << 16) Flush();
    }
    bool Failed() const noexcept { return failed_; }

    // Writes the rest, syncs, closes and renames the file over its name.
    bool Close() {
        Flush();
        std::string error;
        // The order matters: the rename in commit is reached only if no earlier write failed, the
        // file is still held and finish succeeded. The first step that fails leads to the reset
        // below, and the caller learns of it from the result, not from the error text.
        if (!failed_ && file_ && file_->finish(error) && file_->commit(false, error)) return true;
        file_.reset();  // the temporary file goes; an older file stays as it was
        return false;
    }
    // Drops the temporary file (the program is ending without a close).
    void Abandon() { file_.reset(); }

private:
    void Flush() {
        std::string error;
        // After the first failure no further write is tried, so nothing can land behind a gap in
        // the file. The pending text is cleared in every case, which keeps memory bounded while
        // the dump goes on after a failure.
        if (!failed_ && file_ && !pending_.empty() && !file_->write(pending_, error)) failed_ = true;
        pending_.clear();
    }

    // Empty after Abandon or a failed Close; Flush then throws its text away instead of writing
    // it.
    std::optional<base::StagedFile> file_;
    std::string pending_;
    // Once set it is not cleared again, so one lost block is enough to make Close fail.
    bool failed_ = false;
};

// Points to the Output that lives on the stack of run, set just before ReadAdmin and cleared right
// after the file is closed or abandoned. It is null outside that span, which Fatal checks for.
Output* g_output = nullptr;

// The place in this source a message names: its file name and line.
struct Where {
    // Held as a string of its own because Fatal passes it on through c_str(), which needs a
    // terminated text.
    std::string file;
    int line;
};
// Default arguments are evaluated where the call stands, so the two builtins yield the file and
// line of the caller, not of this function. Calling it through another helper would name the
// helper's line instead.
Where Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) { return {std::string(BaseName(file)), line}; }

// The end of the program through the framework's fatal error.
[[noreturn]] void Fatal(const char* text, const Where& where) {
    // The file is dropped before the call below, since control does not return to run and its own
    // Abandon would not be reached.
    if (g_output) g_output->Abandon();
    std::fflush(stdout);
    KVXFatalError(text, where.file.c_str(), where.line);
}

// The check of an object handed to a dump function.
bool Present(const void* object, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    // The file and line in the message are those of the calling dump function, again through
    // default arguments. Callers turn a false into the result 1, so a null object ends the dump
    // and is not passed over.
    if (object) return true;
    Err("unexpected null pointer");
    Err(" line [" + std::to_string(line) + "]");
    Err(" File [" + std::string(BaseName(file)) + "]");
    Err("\n");
    return false;
}

// " Name=\"value\"" with the value made safe.
std::string Attr(std::string_view name, std::string_view value) {
    // The value is escaped here and so must be handed in raw; text escaped beforehand would come
    // out escaped twice, with "&amp;" turning into "&amp;amp;". The name is written as it stands
    // and has to be a valid attribute name already.
    std::string out = " ";
    out += name;
    out += "=\"";
    out += domaindumper::EscapeAttribute(value);
    out += "\"";
    return out;
}

// "x" and the hexadecimal text of an identifier.
bool Id(QDMIObject* object, std::string& out) {
    KVXDbBinary oid;
    // A null object counts as a failure like a failed read of the identifier, and out is then left
    // untouched.
    if (!object || FAILED(object->GetOid(oid))) return false;
    // With the leading x the text is a valid XML name even when the hexadecimal part begins with a
    // digit.
    out = "x" + std::string(oid.GetHexaValue());
    return true;
}

// A list of identifiers, each followed by a blank.
template <typename T>
bool Ids(const QdmRefList<T>& list, std::string& out) {
    // Clearing first lets a caller use one string for several lists, as DumpProject does. An empty
    // list gives an empty text and true; two entries give "xA1 xB2 ", with the blank at the end
    // kept. One null or unreadable entry makes the whole list fail.
    out.clear();
    // These lists are counted from 1, so the loop includes Size() itself. The other loops over a
    // QdmRefList follow the same rule.
    for (int i = 1; i <= list.Size(); ++i) {
        std::string id;
        if (!Id(list[i], id)) return false;
        out += id + " ";
    }
    return true;
}

class Dumper {
public:
    // Keeps a reference to the Output and does not own it; the Output must outlive the Dumper.
    Dumper(Output& out, bool secrets) : out_(out), secrets_(secrets) {}

    int DumpTitle(const std::optional<std::string>& href) {
        return Traced("DumpTitle", [&](KVXQdmTraceStep&) {
            out_.Write("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
            // Escaping also protects the instruction itself: a "?>" inside href is written as
            // "?&gt;" and cannot end it early. Without -xsl the line is left out.
            if (href)
                out_.Write("<?xml-stylesheet type=\"text/xsl\" href=\"" + domaindumper::EscapeAttribute(*href) + "\" ?>\n");
            // The name after DOCTYPE has to match the root element that DumpRoot writes, or the
            // document would not be valid against its DTD.
            out_.Write("<!DOCTYPE AdminObjects SYSTEM \"QDMAdmin.dtd\" >\n");
            return out_.Failed() ? 1 : 0;
        });
    }

    // Writes the sections one after another directly under the root element and stops at the first
    // that fails. The closing tag is written at the very end, after the local site, so a dump that
    // returned 0 is a complete document.
    int DumpRoot(QDMIAdmin* root) {
        return Traced("DumpRoot", [&](KVXQdmTraceStep& step) {
            if (!Present(root)) return 1;
            out_.Write("<AdminObjects>\n");

            QdmRefList<QDMIProject> projects;
            if (FAILED(root->GetProjects(projects.out()))) return Fail("cannot get the list of projects");
            step << "number of project :[" << projects.Size() << "]" << KVXQdmTrace::endl;
            for (int i = 1; i <= projects.Size(); ++i) {
                // An empty entry in the lists of projects and domains is skipped. In the sections
                // further down a null entry reaches Present in its dump function and makes the
                // dump fail.
                if (!projects[i]) continue;
                if (DumpProject(projects[i])) return Fail("error when writing PROJECT node");
                // Entries are released as soon as they are written, not all together when the list
                // goes out of scope.
                projects.ReleaseAt(i);
            }

            QdmRefList<QDMIDomain> domains;
            if (FAILED(root->GetDomains(domains.out()))) return Fail("cannot get the list of domain");
            for (int i = 1; i <= domains.Size(); ++i) {
                if (!domains[i]) continue;
                if (DumpDomain(domains[i])) return Fail("error when writing domain node");
                domains.ReleaseAt(i);
            }

            if (DumpServers(root)) return Fail("cannot dump server list");

            QdmRefList<QDMIHost> hosts;
            if (FAILED(root->GetHosts(hosts.out()))) return Fail("cannot get the list of HOST");
            step << "number of host found : [" << hosts.Size() << "]" << KVXQdmTrace::endl;
            for (int i = 1; i <= hosts.Size(); ++i) {
                if (DumpHost(hosts[i])) return Fail("cannot dump Host");
                hosts.ReleaseAt(i);
            }

            QdmRefList<QDMISubscribingTarget> targets;
            if (FAILED(root->GetSubscribingTargets(targets.out()))) return Fail("cannot get the list of subscribing target");
            step << "number of subscribing target found [" << targets.Size() << "]" << KVXQdmTrace::endl;
            for (int i = 1; i <= targets.Size(); ++i) {
                if (DumpSubscribingTarget(targets[i])) return Fail("cannot dump Subscribing target ");
                targets.ReleaseAt(i);
            }

            QdmRefList<QDMISubscription> subscriptions;
            if (FAILED(root->GetSubscriptions(subscriptions.out()))) return Fail("cannot get the list of subscription ");
            step << "number of subscription found [" << subscriptions.Size() << "]" << KVXQdmTrace::endl;
            for (int i = 1; i <= subscriptions.Size(); ++i) {
                if (DumpSubscription(subscriptions[i])) return Fail("cannot dump Subscrption ");
                subscriptions.ReleaseAt(i);
            }

            QdmRefList<QDMIPackageDefinition> packages;
            if (FAILED(root->GetPackageDefinitions(packages.out()))) return Fail("cannot get the list of package definition ");
            step << "number of package definition found [" << packages.Size() << "]" << KVXQdmTrace::endl;
            for (int i = 1; i <= packages.Size(); ++i) {
                if (DumpPackageDefinition(packages[i])) return Fail("cannot dump package definition");
                packages.ReleaseAt(i);
            }

            QdmRefList<QDMIExternSite> sites;
            if (FAILED(root->GetExternSites(sites.out()))) return Fail("cannot get the list of extern site");
            for (int i = 1; i <= sites.Size(); ++i) {
                if (DumpExternSite(sites[i])) return Fail("cannot dump extern site");
                sites.ReleaseAt(i);
            }

            QdmRef<QDMILocalSite> local;
            if (FAILED(root->GetLocalSite(local.out()))) return Fail("cannot get QDMILocalSite pointer");
            // The call can succeed and still give no object. The local site is mandatory, so this
            // ends the dump too, with a message that tells how to add the row.
            if (!local) {
                Message("cannot get QDMILocalSite pointer");
                return Fail(NoLocalSiteAdvice());
            }
            if (DumpLocalSite(local.get())) return Fail("cannot dump local site");
            local.reset();

            out_.Write("</AdminObjects>\n");
            return 0;
        });
    }

private:
    // One dump function's trace step: opened with its name, ended with
    // "returns" and its result.
    template <typename Body>
    int Traced(const char* name, Body body) {
        KVXQdmTraceStep step(DOMAINDUMPER, name);
        const int rc = body(step);
        step << KVXQdmTrace::returns << rc << KVXQdmTrace::endl;
        return rc;
    }

    // Gives the result 1 so that a dump function can report and leave in one statement. The
    // messages build a trail: the innermost is printed first, followed by those of the callers.
    static int Fail(std::string_view message) {
        Message(message);
        return 1;
    }

    // The indentation of an element's start tag, and the depth below it.
    class Level {
    public:
        // Two blanks per level: a PROJECT at depth 0 gets none, and a DATARDB inside it gets two.
        // The root and SERVER elements do not open a Level, so a DATASERVER also starts at depth
        // 0. End tags are written without indentation.
        explicit Level(Dumper& d) : d_(d) {
            d_.out_.Write(std::string(static_cast<std::size_t>(d_.depth_) * 2, ' '));
            ++d_.depth_;
        }
        // Lowers the depth on every way out of a dump function, including the early returns after
        // an error. Copying is forbidden because a copy would lower it a second time.
        ~Level() { --d_.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

    private:
        Dumper& d_;
    };

    int DumpProject(QDMIProject* project) {
        return Traced("DumpProject", [&](KVXQdmTraceStep& step) {
            if (!Present(project)) return 1;
            // Opened after the null check and before the tag is written, so that the blanks come
            // directly ahead of the start tag. A dump function must write nothing else in between.
            Level level(*this);
            KVXUnicodeString name;
            std::string oid;
            if (FAILED(project->GetName(name)) || !Id(project, oid)) return 1;
            step << "Project Name : [" << name << "]" << KVXQdmTrace::endl;
            QdmRefList<QDMIVaultServer> vaults;
            if (FAILED(project->GetVaultServers(vaults.out()))) return Fail("cannot get the list of vaultservers");
            QdmRefList<QDMIDataServer> datas;
            if (FAILED(project->GetDataServers(datas.out()))) return Fail("cannot get the list of dataservers");
            // The tag is put together in memory and written once the identifiers of both server
            // lists are known. An empty list leaves its attribute out instead of writing an empty
            // one.
            std::string tag = "<PROJECT" + Attr("Name", name) + Attr("Oid", oid);
            std::string ids;
            if (vaults.Size() > 0) {
                if (!Ids(vaults, ids)) return 1;
                tag += Attr("VaultServers", ids);
            }
            if (datas.Size() > 0) {
                if (!Ids(datas, ids)) return 1;
                tag += Attr("DataServers", ids);
            }
            // The server lists are no longer needed once their identifiers are in the tag, so they
            // are let go before the data domains are loaded.
            vaults.clear();
            datas.clear();
            out_.Write(tag + ">\n");

            QdmRefList<QDMIDataDomain> domains;
            if (FAILED(project->GetDataDomains(domains.out()))) return Fail("cannot get the list of datadomain");
            step << "number of DataDomain :[" << domains.Size() << "]" << KVXQdmTrace::endl;
            for (int i = 1; i <= domains.Size(); ++i) {
                if (DumpDataDomain(domains[i])) return Fail("error when writing DATARDB node");
                domains.ReleaseAt(i);
            }
            out_.Write("</PROJECT>\n");
            return 0;
        });
    }

    int DumpDataDomain(QDMIDataDomain* domain) {
        return Traced("DumpDataDomain", [&](KVXQdmTraceStep& step) {
            if (!Present(domain)) return 1;
            Level level(*this);
            bool relational = false;
            if (FAILED(domain->IsRelational(relational))) return 1;
            // A data domain that is not relational is not skipped: the failure goes up through its
            // project and the root, and no file is produced.
            if (!relational) return Fail("DATAFILE node not supported");
            KVXUnicodeString name, alias, owner, driver;
            std::string oid, business_oid, server_oid;
            if (FAILED(domain->GetName(name)) || FAILED(domain->GetAliasName(alias)) || !Id(domain, oid) ||
                FAILED(domain->GetOwnerDico(owner)))
                return 1;
            step << "DataDomain Name : [" << name << "]" << KVXQdmTrace::endl;
            {
                // The business domain is required, and a missing one is an error. The block ends
                // the reference as soon as its identifier has been copied out.
                QdmRef<QDMIBusinessDomain> business;
                if (FAILED(domain->GetBusinessDomain(business.out())) || !business)
                    return Fail("cannot get the businessdomain of datadomain");
                if (!Id(business.get(), business_oid)) return 1;
            }
            if (FAILED(domain->GetDriver(driver))) return 1;
            QdmRef<QDMIObject> server;
            if (FAILED(domain->GetDataServer(server.out()))) return 1;
            // The data server is optional: a failed call is an error, but a successful one without
            // an object merely drops the DataServer attribute.
            if (server && !Id(server.get(), server_oid)) return 1;
            std::string tag = "<DATARDB" + Attr("Name", name) + Attr("AliasName", alias) + " " + Attr("Oid", oid) +
                              Attr("OwnerDico", owner) + Attr("BusinessDomain", business_oid) + Attr("Driver", driver);
            if (server) tag += Attr("DataServer", server_oid);
            out_.Write(tag + " />\n");
            return 0;
        });
    }

    int DumpDomain(QDMIDomain* domain) {
        return Traced("DumpDomain", [&](KVXQdmTraceStep& step) {
            if (!Present(domain)) return 1;
            Level level(*this);
            KVXUnicodeString name;
            bool visible = false;
            std::string oid;
            if (FAILED(domain->GetName(name)) || FAILED(domain->IsVisible(visible)) || !Id(domain, oid)) return 1;
            step << "Domain Name : [" << name << "]" << KVXQdmTrace::endl;
            // The start tag is written before the business domains are fetched. If that fetch
            // fails, the half-written element does no harm, because the whole temporary file is
            // dropped.
            out_.Write("<DOMAIN" + Attr("Name", name) + Attr("Visible", visible ? "Y" : "N") + Attr("Oid", oid) + ">\n");
            QdmRefList<QDMIBusinessDomain> list;
            if (FAILED(domain->GetBusinessDomains(list.out()))) return Fail("cannot get the list of businessdomain");
            step << "number of BusinessDomain :[" << list.Size() << "]" << KVXQdmTrace::endl;
            for (int i = 1; i <= list.Size(); ++i) {
                if (DumpBusinessDomain(list[i])) return Fail("error when writing BUSINESSDOMAIN node");
                list.ReleaseAt(i);
            }
            out_.Write("</DOMAIN>\n");
            return 0;
        });
    }

    int DumpBusinessDomain(QDMIBusinessDomain* business) {
        return Traced("DumpBusinessDomain", [&](KVXQdmTraceStep& step) {
            if (!Present(business)) return 1;
            Level level(*this);
            KVXUnicodeString name, meta, editor, lumara, modeler;
            std::string oid;
            // The chain stops at the first getter that fails and returns without a message; the
            // caller names the element that went wrong. The remaining dump functions use the same
            // pattern.
            if (!Id(business, oid) || FAILED(business->GetName(name)) || FAILED(business->GetMetaDataName(meta)) ||
                FAILED(business->GetEditor(editor)) || FAILED(business->GetLumaraFlag(lumara)) ||
                FAILED(business->GetDataModeler(modeler)))
                return 1;
            step << "BusinessDomain Name : [" << name << "]" << KVXQdmTrace::endl;
            out_.Write("<BUSINESSDOMAIN" + Attr("Oid", oid) + Attr("Name", name) + Attr("MetaDataName", meta) +
                       Attr("Editor", editor) + Attr("LumaraFlag", lumara) + Attr("DataModeler", modeler) + "/>\n");
            return 0;
        });
    }

    int DumpServers(QDMIAdmin* root) {
        return Traced("DumpServers", [&](KVXQdmTraceStep&) {
            if (!Present(root)) return 1;
            QdmRefList<QDMIDataServer> datas;
            QdmRefList<QDMIVaultServer> vaults;
            if (FAILED(root->GetDataServers(datas.out())) || FAILED(root->GetVaultServers(vaults.out()))) return 1;
            // With no server of either kind, the SERVER element is left out altogether and this
            // counts as success. Both lists are therefore fetched before the start tag is written.
            if (datas.Size() == 0 && vaults.Size() == 0) return 0;
            out_.Write("<SERVER>\n");
            for (int i = 1; i <= datas.Size(); ++i) {
                if (DumpDataServer(datas[i])) return Fail("cannot dump data server ");
                datas.ReleaseAt(i);
            }
            for (int i = 1; i <= vaults.Size(); ++i) {
                if (DumpVaultServer(vaults[i])) return Fail("cannot dump data server ");
                vaults.ReleaseAt(i);
            }
            out_.Write("</SERVER>\n");
            return 0;
        });
    }

    int DumpDataServer(QDMIDataServer* server) {
        return Traced("DumpDataServer", [&](KVXQdmTraceStep&) {
            if (!Present(server)) return 1;
            Level level(*this);
            KVXUnicodeString name, authentication, dbms, connection;
            std::string oid, host_oid;
            if (!Id(server, oid) || FAILED(server->GetName(name)) || FAILED(server->GetAuthentication(authentication)) ||
                FAILED(server->GetDBMS(dbms)) || FAILED(server->GetConnectionString(connection)))
                return 1;
            QdmRef<QDMIObject> host;
            if (FAILED(server->GetHost(host.out()))) return 1;
            // The host is optional in the same way as the data server of a data domain: no object,
            // no Host attribute.
            if (host && !Id(host.get(), host_oid)) return 1;
            // Masking must come before Attr escapes the values, since the masking splits at ";"
            // and the escapes contain that character. From "UID=joe;PWD=pw" the user stays and the
            // value of PWD is replaced; from "joe/pw@db" the part between slash and "@" is
            // replaced.
            if (!secrets_) {
                authentication = domaindumper::MaskAuthentication(authentication);
                connection = domaindumper::MaskConnectionString(connection);
            }
            std::string tag = "<DATASERVER" + Attr("Oid", oid) + Attr("Name", name) + Attr("Authentication", authentication) +
                              Attr("DBMS", dbms) + Attr("ConnectionString", connection);
            if (host) tag += Attr("Host", host_oid);
            out_.Write(tag + "/>\n");
            return 0;
        });
    }

    int DumpVaultServer(QDMIVaultServer* server) {
        return Traced("DumpVaultServer", [&](KVXQdmTraceStep&) {
            if (!Present(server)) return 1;
            Level level(*this);
            KVXUnicodeString name, alias;
            std::string oid;
            if (!Id(server, oid) || FAILED(server->GetName(name)) || FAILED(server->GetAliasName(alias))) return 1;
            out_.Write("<VAULTSERVER" + Attr("Oid", oid) + Attr("Name", name) + Attr("AliasName", alias) + "/>\n");
            return 0;
        });
    }

    int DumpHost(QDMIHost* host) {
        return Traced("DumpHost", [&](KVXQdmTraceStep&) {
            if (!Present(host)) return 1;
            Level level(*this);
            KVXUnicodeString name, type, version;
            std::string oid;
            if (!Id(host, oid) || FAILED(host->GetName(name)) || FAILED(host->GetOSType(type)) ||
                FAILED(host->GetOSVersion(version)))
                return 1;
            out_.Write("<HOST" + Attr("Oid", oid) + Attr("Name", name) + Attr("OSType", type) + Attr("OSVersion", version) +
                       "/>\n");
            return 0;
        });
    }

    // The start tag of a subscribing target or a subscription.
    static bool ReplicationTag(QDMIReplicationObject* object, const char* element, std::string& tag) {
        // Builds the text without writing it, so a failure here leaves nothing but the indentation
        // in the output. The element stays open, and the caller must write the matching end tag
        // after the statuses.
        KVXUnicodeString name;
        std::string oid;
        if (!Id(object, oid) || FAILED(object->GetName(name))) return false;
        tag = std::string("<") + element + Attr("Oid", oid) + Attr("Name", name);
        // Pairs each attribute with the getter of the object it refers to, so one loop handles the
        // three alike. A getter that fails ends the tag, while one that gives no object just omits
        // its attribute.
        const struct {
            const char* attribute;
            HRESULT (QDMIReplicationObject::*get)(QDMIObject*&);
        } refs[] = {{"Media", &QDMIReplicationObject::GetMedia},
                    {"PackageDefinition", &QDMIReplicationObject::GetPackageDefinition},
                    {"ExternSite", &QDMIReplicationObject::GetExternSite}};
        for (const auto& r : refs) {
            QdmRef<QDMIObject> related;
            if (FAILED((object->*r.get)(related.out()))) return false;
            std::string id;
            if (related) {
                if (!Id(related.get(), id)) return false;
                tag += Attr(r.attribute, id);
            }
        }
        tag += " >\n";
        return true;
    }

    // The statuses of a replication object sorted by the kind of their
    // server: vault servers first, then data servers; a status without a
    // server is left out.
    template <typename Status, typename Get>
    static int SortStatuses(const QdmRefList<Status>& list, Get get, const char* no_server, std::vector<Status*>& vault,
                            std::vector<Status*>& data) {
        // Servers of the kinds data, vault, none, vault give two entries in vault and one in data,
        // so the later output is vault, vault, data. Within a kind the order of the list is kept.
        // The vectors hold plain pointers borrowed from the list, which must stay alive and
        // unreleased until they have been written.
        for (int i = 1; i <= list.Size(); ++i) {
            Status* status = list[i];
            if (!Present(status)) return 1;
            QdmRef<QDMIObject> server;
            const HRESULT hr = (status->*get)(server.out());
            // Just E_FAIL is reported as an error. With any other result the server decides, and a
            // status without one is passed over.
            if (hr == E_FAIL) return Fail(no_server);
            if (!server) continue;
            if (server->IsAKindOf("QDMIVaultServer")) {
                vault.push_back(status);
            } else if (server->IsAKindOf("QDMIDataServer")) {
                data.push_back(status);
            } else {
                // Taken once, so that the message on stderr and the fatal error name the same
                // line.
                const Where where = Here();
                Err("-- Server not of right type -- file :[" + where.file + "] at line [" + std::to_string(where.line) +
                    "] ");
                Fatal("AssertionFailed:0", where);
            }
        }
        return 0;
    }

    int DumpSubscribingTarget(QDMISubscribingTarget* target) {
        return Traced("DumpSubscribingTarget", [&](KVXQdmTraceStep& step) {
            if (!Present(target)) return 1;
            Level level(*this);
            std::string tag;
            if (!ReplicationTag(target, "SUBSCRIBINGTARGET", tag)) return 1;
            out_.Write(tag);
            // This list owns what the two vectors below point to, so it stays in scope to the end
            // of the function and its entries are not released one by one.
            QdmRefList<QDMICaptureStatus> statuses;
            if (FAILED(target->GetCaptureStatuses(statuses.out()))) return 1;
            step << "number of capture status found [" << statuses.Size() << "]" << KVXQdmTrace::endl;
            std::vector<QDMICaptureStatus*> vault, data;
            if (SortStatuses(statuses, &QDMICaptureStatus::GetCapturedServer, "cannot get capture server", vault, data)) return 1;
            // Vault statuses are written completely before data statuses, each group under its own
            // element name, whatever order the list had.
            for (QDMICaptureStatus* s : vault)
                if (DumpVaultServerCaptureStatus(s)) return Fail("cannot dump VaultServerCaptureStatus node");
            for (QDMICaptureStatus* s : data)
                if (DumpDataServerCaptureStatus(s)) return Fail("cannot dump DataServerCaptureStatus node");
            out_.Write("</SUBSCRIBINGTARGET>\n");
            return 0;
        });
    }

    int DumpSubscription(QDMISubscription* subscription) {
        return Traced("DumpSubscription", [&](KVXQdmTraceStep& step) {
            if (!Present(subscription)) return 1;
            Level level(*this);
            std::string tag;
            if (!ReplicationTag(subscription, "SUBSCRIPTION", tag)) return 1;
            out_.Write(tag);
            QdmRefList<QDMIApplyStatus> statuses;
            if (FAILED(subscription->GetApplyStatuses(statuses.out()))) return 1;
            step << "number of Apply status found [" << statuses.Size() << "]" << KVXQdmTrace::endl;
            // Same borrowing as for capture statuses: the pointers are valid as long as the list
            // above is.
            std::vector<QDMIApplyStatus*> vault, data;
            if (SortStatuses(statuses, &QDMIApplyStatus::GetAppliedServer, "cannot get Apply server", vault, data)) return 1;
            for (QDMIApplyStatus* s : vault)
                if (DumpVaultServerApplyStatus(s)) return Fail("cannot dump VaultServerApplyStatus node");
            for (QDMIApplyStatus* s : data)
                if (DumpDataServerApplyStatus(s)) return Fail("cannot dump DataServerApplyStatus node");
            out_.Write("</SUBSCRIPTION>\n");
            return 0;
        });
    }

    // One status element: its server is fetched again and must be of the
    // kind it was sorted by.
    template <typename Status, typename Get>
    int DumpStatus(Status* status, Get get, const char* element, const char* kind, const char* server_attribute) {
        // The getter, the element name and the expected kind come from the caller and must belong
        // together; the four functions below are the valid combinations.
        if (!Present(status)) return 1;
        Level level(*this);
        KVXUnicodeString date;
        std::string oid, server_oid;
        if (!Id(status, oid) || FAILED(status->GetLastSuccessfulDate(date))) return 1;
        QdmRef<QDMIObject> server;
        // SortStatuses has already left out statuses without a server and settled the kind, so a
        // mismatch here means the data changed or the caller passed the wrong kind. It ends the
        // program instead of returning 1.
        if (FAILED((status->*get)(server.out())) || !server || !server->IsAKindOf(kind))
            Fatal("AssertionFailed:pServer", Here());
        if (!Id(server.get(), server_oid)) return 1;
        out_.Write(std::string("<") + element + Attr("Oid", oid) + Attr("LastSuccessfulDate", date) +
                   Attr(server_attribute, server_oid) + " />\n");
        return 0;
    }

    // This function and the three after it differ in the arguments they pass to DumpStatus and in
    // the name of their trace step. The kind given here has to agree with the vector the status
    // was taken from.
    int DumpVaultServerCaptureStatus(QDMICaptureStatus* s) {
        return Traced("DumpVaultServerCaptureStatus", [&](KVXQdmTraceStep&) {
            return DumpStatus(s, &QDMICaptureStatus::GetCapturedServer, "VAULTSERVERCAPTURESTATUS", "QDMIVaultServer",
                              "CapturedObject");
        });
    }
    int DumpDataServerCaptureStatus(QDMICaptureStatus* s) {
        return Traced("DumpDataServerCaptureStatus", [&](KVXQdmTraceStep&) {
            return DumpStatus(s, &QDMICaptureStatus::GetCapturedServer, "DATASERVERCAPTURESTATUS", "QDMIDataServer",
                              "CapturedObject");
        });
    }
    int DumpVaultServerApplyStatus(QDMIApplyStatus* s) {
        return Traced("DumpVaultServerApplyStatus", [&](KVXQdmTraceStep&) {
            return DumpStatus(s, &QDMIApplyStatus::GetAppliedServer, "VAULTSERVERAPPLYSTATUS", "QDMIVaultServer", "AppliedObject");
        });
    }
    int DumpDataServerApplyStatus(QDMIApplyStatus* s) {
        return Traced("DumpDataServerApplyStatus", [&](KVXQdmTraceStep&) {
            return DumpStatus(s, &QDMIApplyStatus::GetAppliedServer, "DATASERVERAPPLYSTATUS", "QDMIDataServer", "AppliedObject");
        });
    }

    int DumpPackageDefinition(QDMIPackageDefinition* package) {
        return Traced("DumpPackageDefinition", [&](KVXQdmTraceStep&) {
            if (!Present(package)) return 1;
            Level level(*this);
            KVXUnicodeString name;
            std::string oid, ids;
            if (!Id(package, oid) || FAILED(package->GetName(name))) return 1;
            QdmRefList<QDMIObject> domains;
            if (FAILED(package->GetWholeDataDomains(domains.out())) || !Ids(domains, ids)) return 1;
            std::string tag = "<PACKAGEDEFINITION" + Attr("Oid", oid) + Attr("Name", name);
            // The identifiers are collected before the tag is built, so an unreadable data domain
            // fails early. A package without whole data domains gets no such attribute.
            if (domains.Size() > 0) tag += Attr("WholeDataDomains", ids);
            out_.Write(tag + " />\n");
            return 0;
        });
    }

    // An extern site or the local site.
    int DumpSite(QDMINamedObject* site, const char* element, KVXQdmTraceStep* step) {
        if (!Present(site)) return 1;
        Level level(*this);
        KVXUnicodeString name;
        std::string oid;
        if (!Id(site, oid) || FAILED(site->GetName(name))) return 1;
        // The step is passed for the local site and is null for an extern site, so only the local
        // site's name is traced.
        if (step) *step << "LocalSite Name : [" << name << "]" << KVXQdmTrace::endl;
        out_.Write(std::string("<") + element + Attr("Oid", oid) + Attr("Name", name) + "/>\n");
        return 0;
    }

    int DumpExternSite(QDMIExternSite* site) {
        return Traced("DumpExternSite", [&](KVXQdmTraceStep&) { return DumpSite(site, "EXTERNSITE", nullptr); });
    }
    int DumpLocalSite(QDMILocalSite* site) {
        return Traced("DumpLocalSite", [&](KVXQdmTraceStep& step) { return DumpSite(site, "LOCALSITE", &step); });
    }

    Output& out_;
    bool secrets_;
    // The number of Level objects alive at the moment; it is back at 0 between two sections of the
    // root.
    int depth_ = 0;
};

int ReadAdmin(Output& out, const std::optional<std::string>& href, bool secrets) {
    KVXQdmTraceStep step(DOMAINDUMPER, "ReadAdmin");
    // The work runs in a lambda called on the spot, so that each early return still passes the
    // line that traces the result.
    const int rc = [&] {
        QdmRef<QDMIAdmin> root(GetQDMIAdmin());
        if (!root) {
            Message("cannot get QDMAdmin");
            return 1;
        }
        // The root has to be initialised before anything is read from it, and DumpRoot depends on
        // that.
        if (FAILED(root->Init("", "", 0))) {
            Message("cannot init QDMAdmin");
            return 1;
        }
        Dumper dumper(out, secrets);
        if (dumper.DumpTitle(href)) {
            Message("cannot create title of XML file");
            return 1;
        }
        if (dumper.DumpRoot(root.get())) {
            Message("cannot dump adminobjects ");
            return 1;
        }
        // A failure to end counts like a failed dump: the result is 1 and run drops a file whose
        // text was already complete.
        if (FAILED(root->End())) {
            Message("cannot End QDMAdmin");
            return 1;
        }
        // The root is given up before the session is closed, so the reference does not outlast the
        // session. There may be no current session, hence the test on the next line.
        root.reset();
        if (SdaiSession* session = SdaiSession::CurrentSession()) session->CloseSession();
        return 0;
    }();
    step << KVXQdmTrace::returns << rc << KVXQdmTrace::endl;
    return rc;
}

}  // namespace

static int run(int argc, char** argv) {
    // A write past a size limit fails (and is reported) instead of ending the program.
    ::signal(SIGXFSZ, SIG_IGN);
    Err("START Domain Dumper \n");

    const std::vector<std::string_view> words(argv, argv + argc);
    bool secrets = false;
    std::size_t count = words.size();
    // -secrets counts only as the last word after "-f file" or "-f file -xsl href".
    if ((count == 4 && words[3] == "-secrets") || (count == 6 && words[3] == "-xsl" && words[5] == "-secrets")) {
        // Taking the word off the count leaves just the two plain forms to check. "-f a.xml
        // -secrets" has 4 words with the program name and becomes 3. In "-f a.xml -xsl -secrets"
        // the last word is in the place of href, so it names the style sheet and the masking stays
        // on.
        secrets = true;
        --count;
    }
    // The count is tested first, so words[1] and words[3] are read only when they exist.
    if ((count != 3 && count != 5) || words[1] != "-f" || (count == 5 && words[3] != "-xsl")) {
        Err("usage :");
        Err("\n");
        Err("DomainDumper -f fileName ");
        Err("\n");
        // The words the line above does not name.
        Err("  -f fileName  write the administration dump to fileName (XML)\n"
            "  -xsl href    after -f fileName: name the style sheet href in the dump's xml-stylesheet line\n"
            "  -secrets     the last word: write the data servers' passwords in clear (masked by default)\n");
        Err("END Domain Dumper rc = 1");
        Err("\n");
        return 1;
    }
    const std::string file(words[2]);
    std::optional<std::string> href;
    if (count == 5) href = std::string(words[4]);

    std::string error;
    std::optional<base::StagedFile> staged =
        file.empty() ? std::nullopt : base::StagedFile::create(file, error, 0600);
    // An empty file name gets here without any attempt to create a file, and is reported with the
    // same message as a file that cannot be created.
    if (!staged) {
        Err("cannot open file " + file + "\n");
        return 1;
    }
    Output out(std::move(*staged));
    // What is left in staged after the move is an emptied object; out alone now holds the file.
    staged.reset();
    // Set before the first call that can reach Fatal.
    g_output = &out;
    int rc = ReadAdmin(out, href, secrets);
    // Close is tried only after a dump that returned 0, because it renames the file. If Close
    // fails it has dropped the temporary file itself, so just the message and the result are left
    // to do.
    if (rc != 0) {
        out.Abandon();
    } else if (!out.Close()) {
        Err("cannot write file " + file + "\n");
        rc = 1;
    }
    // Cleared while out still exists, so the global never points to a destroyed object.
    g_output = nullptr;
    Err("END Domain Dumper rc= " + std::to_string(rc) + "\n");
    return rc;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1); }
