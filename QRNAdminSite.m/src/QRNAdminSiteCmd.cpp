/*
 * Turns a command line into one administration action on a site and carries it out. AnalyzeOptions
 * parses the options, copies them into the public fields, stops at the first rule broken and
 * settles the installation folder; Run then works from those fields, so it must follow an analysis
 * that returned QRN_S_OK. The database and profile actions are handed to the site API, while the
 * service actions read the site's environment, build the start and stop commands and register or
 * remove the service. Failures are raised as the current error and come back as its result.
 */
#include "QRNAdminSiteCmd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "QRNAdminSiteApi.h"
#include "TextLine.h"
#include "QRNCmdLine.h"
#include "QRNCmdLnAnalyzer.h"
#include "QRNEnvironmentVariable.h"
#include "QRNErrorObject.h"
#include "QRNFileUtilities.h"
#include "QRNNTServiceUtilities.h"

KVXImplementClass(QRNAdminSiteCmd, KVXBaseUnknown, "QuarnTools");

namespace {

constexpr const char* CAT = "QRNAdminSite";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An error of the catalogue with its diagnostic and, when given, its advice.
int error(const char* key, std::vector<std::string> params = {}, const char* advice = nullptr,
          std::vector<std::string> adviceParams = {}) {
    QRNError e;
    e.SetDiagnostic(CAT, key, std::move(params));
    if (advice) e.SetAdvice(CAT, advice, std::move(adviceParams));
    return e.Raise();
}

// The result of an outside call: 0 stays; any other is a failure with a
// negative result (the call's own error, when it raised one, else ours).
int outside_result(const char* call, int rc) {
    if (rc == 0) return QRN_S_OK;
    // An error that the call raised itself is kept, as it says more than a bare number. This makes
    // it matter that no older error is still current when the call starts.
    if (const QRNError* e = QRNError::Current()) return e->Result();
    QRNError e;
    // For example, InitProfile giving 3 without raising an error is reported as "InitProfile
    // failed (result 3)", and the positive 3 does not reach the caller, who tests for negative
    // results.
    e.SetDiagnostic("QRNBC", "0033", {call, std::to_string(rc)});
    return e.Raise();
}

const std::vector<std::string> ACTIONS = {"-init_db", "-init_db_connect", "-init_profile", "-create_service",
                                          "-remove_service"};

bool valid_site(const std::string& site) {
    return !site.empty() && std::all_of(site.begin(), site.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// The parsed number is dropped: the commands take the port's text as it was given, so just the
// verdict is needed. 70000 and "4000;reboot" are both refused.
bool valid_port(const std::string& port) {
    int p = 0;
    return cmd_parse_port(port.c_str(), &p) == 0;
}

// A password from the standard input: one line, not echoed on a terminal.
// nullopt, with the cause in `why`, when no line can be read (the input is
// closed, empty, or fails).
// The longest password taken from the standard input, in bytes.
constexpr std::size_t kPasswordMax = 255;

std::optional<std::string> read_password(std::string& why) {
    // Asking for the descriptor's flags fails when standard input is closed, so this case gets its
    // own cause before any terminal call or read.
    if (::fcntl(0, F_GETFD) < 0) {
        why = "it is closed";
        return std::nullopt;
    }
    const bool tty = ::isatty(0) == 1;
    termios old{};
    if (tty && ::tcgetattr(0, &old) == 0) {
        termios quiet = old;
        // Just the echo bit is cleared; line editing by the terminal stays as it was.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The prompt goes to the standard error, so it does not mix with output that is redirected
        // from the standard output.
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        ::tcsetattr(0, TCSAFLUSH, &quiet);
    }
    // A last line without its line end is still the password; an input
    // without end (a device, a pipe that never closes) is read no further
    // than the bound.
    std::string line;
    // Cleared so that a value found after the read was set during it, and copied at once, because
    // restoring the terminal and writing the line end may change errno.
    errno = 0;
    const base::LineStatus read = base::read_line(std::cin, line, kPasswordMax);
    const int err = errno;
    if (tty) {
        ::tcsetattr(0, TCSAFLUSH, &old);
        std::fputs("\n", stderr);
    }
    // Failed and End leave the switch and share the search for a cause below; a line that is too
    // long has its cause already.
    switch (read) {
    case base::LineStatus::Ok: return line;
    case base::LineStatus::TooLong:
        why = "password too long (more than " + std::to_string(kPasswordMax) + " characters)";
        return std::nullopt;
    case base::LineStatus::Failed:
    case base::LineStatus::End: break;
    }
    // A descriptor the program was started without reads as EBADF.
    if (err == EBADF)
        why = "it is closed";
    else if ((std::cin.bad() || std::ferror(stdin)) && err != 0)
        why = std::strerror(err);
    else
        why = "it ended before a line";
    return std::nullopt;
}

}  // namespace

std::string QRNShellWord(const std::string& value) {
    // The empty value is not plain: it must become '' or the shell would drop the argument and the
    // next word would take its place.
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) return value;
    std::string out = "'";
    // Inside single quotes a POSIX shell has no escape, so an inner quote closes the quoted part,
    // adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Fills the fields before it checks them, so after a refusal they hold what was given, not a
// usable setup. The action rules come first, then the installation folder, then the service rules.
int QRNAdminSiteCmd::AnalyzeOptions(const std::string& program, int argc, const char* const* argv) {
    QRNCmdLnHelpMngr help(CAT, "0101");
    QRNCmdLnAnalyzer analyzer(CAT, "0100", help);
    QRNCmdLnOptOneArg db("-db", "name", "0102"), dbUser("-db_user", "name", "0119"),
        dbPassword("-db_password", "text", "0140"), dbType("-db_type", "type", "0103"),
        dbSize("-db_size", "size", "0104"), profile("-profile_type", "type", "0107"),
        install("-install_dir", "folder", "0114"), target("-target_dir", "folder", "0116"),
        site("-site_file", "file", "0117"), service("-service_type", "type", "0124"),
        portOpt("-port", "number", "0127"), data("-fs_data", "folder", "0128"), files("-fs_files", "folder", "0129");
    QRNCmdLnOptNoArg initDb("-init_db", "0105"), initProf("-init_profile", "0106"),
        initConn("-init_db_connect", "0141"), create("-create_service", "0122"), remove("-remove_service", "0123"),
        boot("-start_at_boot", "0125");
    for (QRNCmdLnOption* o : std::initializer_list<QRNCmdLnOption*>{
             &db, &dbUser, &dbPassword, &dbType, &dbSize, &initDb, &initProf, &initConn, &profile, &install, &target,
             &site, &create, &remove, &service, &boot, &portOpt, &data, &files})
        analyzer.Add(*o);
    const int rc = analyzer.Analyze(program, argc, argv);
    // Leaves on the help as well as on an error, so "-create_service -help" shows the help and
    // does not ask for -service_type.
    if (rc != QRN_S_OK) return rc;
    // A folder or file given as the empty text names none (a service would
    // run on the root folder): refused like a missing value.
    for (const QRNCmdLnOptOneArg* o : {&install, &target, &site, &data, &files})
        if (o->IsSet() && o->GetValue().empty()) return error("0144", {o->Name()});

    // The option objects end with this method, so Run depends on these copies.
    database = db.GetValue();
    databaseUser = dbUser.GetValue();
    databasePassword = dbPassword.GetValue();
    databaseType = dbType.GetValue();
    databaseSize = dbSize.GetValue();
    initDatabase = initDb.IsSet();
    initConnection = initConn.IsSet();
    initProfile = initProf.IsSet();
    createService = create.IsSet();
    removeService = remove.IsSet();
    profileType = profile.GetValue();
    targetDir = target.GetValue();
    siteFile = site.GetValue();
    serviceType = service.GetValue();
    startAtBoot = boot.IsSet();
    port = portOpt.GetValue();
    fsData = data.GetValue();
    fsFiles = files.GetValue();

    // 1. Exactly one action.
    const int actions = initDatabase + initConnection + initProfile + createService + removeService;
    // The flags are added up: -init_db with -init_profile gives 2 and is refused here, while no
    // action at all gives 0 and its own message.
    if (actions > 1) return error("0108", ACTIONS);
    if (actions == 0) return error("0113", ACTIONS);

    // 2. The database's SQL.
    if (initDatabase) {
        if (!dbType.IsSet()) return error("0109", {"cdb", "monitor", "dept"});
        // The comparison uses a lower-case copy; the field keeps the user's spelling, so "Dept"
        // passes and reaches GenerateSQL as "Dept".
        const std::string type = lower(databaseType);
        if (type != "cdb" && type != "monitor" && type != "dept") return error("0110", {"cdb", "monitor", "dept"});
        if (!dbSize.IsSet()) return error("0120", {"-db_size", "-init_db"});
        const std::string size = lower(databaseSize);
        if (size != "small" && size != "medium" && size != "large") return error("0111", {"small", "medium", "large"});
        if (!dbUser.IsSet()) return error("0120", {"-db_user", "-init_db"});
        if (!target.IsSet()) return error("0120", {"-target_dir", "-init_db"});
        const QRNFileUtilities::Element e = QRNFileUtilities::ElementType(targetDir);
        if (!e.exists) return error("0010", {targetDir}, "0011");
        if (!e.is_directory) return error("0012", {targetDir}, "0013");
    }
    // 3. The database user and password.
    if (initConnection) {
        // One of the two is enough; the other then stays empty. The error is built by hand because
        // its advice is the usage text, while error() takes its advice from the catalogue.
        if (!dbUser.IsSet() && !dbPassword.IsSet()) {
            QRNError e;
            e.SetDiagnostic("QRNBC", "0032", {"-db_user", "-db_password"});
            e.SetAdviceText(analyzer.ShortUsage());
            return e.Raise();
        }
        // A single "-" stands for the standard input, which keeps the password out of the
        // process's argument list. It is replaced here, so Run sees the real text.
        if (databasePassword == "-") {
            std::string why;
            const std::optional<std::string> password = read_password(why);
            if (!password) return error("0142", {why}, "0143");
            databasePassword = *password;
        }
    }
    // 4. The profile.
    if (initProfile) {
        if (!profile.IsSet()) return error("0115", {"-profile_type"});
        const std::string type = lower(profileType);
        if (type != "user" && type != "admin") return error("0112", {"user", "admin"});
        if (!site.IsSet()) return error("0115", {"-site_file"});
        if (!QRNFileUtilities::ElementType(siteFile).exists) return error("0017", {siteFile}, "0016");
    }
    // 5. The installation folder.
    if (install.IsSet()) {
        // A folder given by option is taken as it stands; CheckInstallDir is applied to the one
        // from QRN_PATH.
        installDir = install.GetValue();
    } else {
        QRNEnvironmentVariable path("QRN_PATH");
        if (path.IsEmpty()) return error("0121", {"QRN_PATH", "-install_dir"});
        installDir = path.Read();
        if (const int r = CheckInstallDir(installDir); r < 0) return r;
    }
    // 6. The services.
    if (!createService && !removeService) return QRN_S_OK;
    if (!service.IsSet()) return error("0115", {"-service_type"});
    const std::string type = lower(serviceType);
    if (type != "monitor" && type != "fcs" && type != "transfer") return error("0126", {"monitor", "fcs", "transfer"});
    // Creating a transfer or fcs service needs its port on the command line. A monitor may leave
    // it out, since Run can take it from the environment, and a removal asks for none here.
    if (createService && type == "transfer" && !portOpt.IsSet()) return error("0132", {"-port"});
    if (createService && type == "fcs" && (!portOpt.IsSet() || !data.IsSet() || !files.IsSet()))
        return error("0130", {"-port", "-fs_data", "-fs_files"});
    // The port enters command lines: a decimal number only.
    if (createService && portOpt.IsSet() && !valid_port(port)) return error("0133", {port});
    return QRN_S_OK;
}

int QRNAdminSiteCmd::CheckInstallDir(const std::string& folder) {
    const QRNFileUtilities::Element e = QRNFileUtilities::ElementType(folder);
    if (!e.exists) return error("0010", {folder}, "0014");
    if (!e.is_directory) return error("0012", {folder}, "0014");
    // An existing folder is not enough: this file tells an installation from any other folder. Its
    // presence is tested, not its content.
    const std::string marker =
        folder + QRNFileUtilities::ReplaceSeparators("/code/command/admin/head_qrn_profile.txt", "/");
    if (!QRNFileUtilities::ElementType(marker).exists) return error("0015", {folder, "-install_dir"}, "0014");
    return QRN_S_OK;
}

// Does not check again that the options an action needs were given. The first three actions return
// directly; the service actions go on to the environment and the registry.
int QRNAdminSiteCmd::Run() {
    // 1. The database and profile actions.
    if (initDatabase)
        return outside_result("GenerateSQL", QRNAdminDB::GenerateSQL(database, databaseUser, databaseType, installDir,
                                                                     targetDir, databaseSize));
    if (initConnection)
        return outside_result("Init", QRNAdminDbUserAndPassword::Init(installDir, databaseUser, databasePassword));
    if (initProfile)
        return outside_result("InitProfile", QRNAdminProfile::InitProfile(profileType, installDir, targetDir));
    if (!createService && !removeService) return QRN_S_OK;

    // 2. The site's environment.
    QRNEnvironmentVariable plovId("PLOV_ID"), plovRoot("PLOV_ROOT_PATH"), siteName("QRN_SITE_NAME");
    // These three variables are required for a removal too, although the registry key uses just
    // the site name.
    if (plovId.IsEmpty()) return error("0018", {"PLOV_ID"}, "0304", {"PLOV"});
    if (plovRoot.IsEmpty()) return error("0018", {"PLOV_ROOT_PATH"}, "0305");
    if (siteName.IsEmpty()) return error("0018", {"QRN_SITE_NAME"}, "0304", {"PLOV"});
    const std::string site = siteName.Read();
    if (!valid_site(site)) return error("0134", {site});

    // 3. The service's fields.
    std::string logDir;
    // The first variable with a value wins, with /tmp as the last resort. With QRN_TMP unset and
    // TMP=/var/log/qrn, the log goes to /var/log/qrn.
    for (const char* var : {"QRN_TMP", "TMP", "TMPDIR"}) {
        QRNEnvironmentVariable v(var);
        if (!v.IsEmpty()) {
            logDir = v.Read();
            break;
        }
    }
    if (logDir.empty()) logDir = "/tmp";
    const std::string type = lower(serviceType);
    std::string baseName, displayName, start, stop, sixth;
    if (type == "monitor") {
        std::string monitorPort = port, monitorDb = database;
        // The option wins; the environment is asked when the option gave nothing.
        if (monitorPort.empty()) {
            QRNEnvironmentVariable v("QRN_MONITOR_PORT");
            if (v.IsEmpty()) return error("0018", {"QRN_MONITOR_PORT"}, "0306", {"PLOV", "QRN_MONITOR_PORT"});
            monitorPort = v.Read();
        }
        if (monitorDb.empty()) {
            QRNEnvironmentVariable v("QRN_MONITOR_DB_ID");
            if (v.IsEmpty()) return error("0018", {"QRN_MONITOR_DB_ID"}, "0306", {"PLOV", "QRN_MONITOR_DB_ID"});
            monitorDb = v.Read();
        }
        // The port stands unquoted in the start command. This check also covers one taken from the
        // environment, which AnalyzeOptions has not seen.
        if (createService && !valid_port(monitorPort)) return error("0133", {monitorPort});
        baseName = "SCM_Monitor";
        displayName = "Velkra SCM Monitor";
        // The free texts are quoted one by one, while > and 2>&1 stay outside the quotes so that
        // the shell still acts on them.
        start = "qrn_monitor -port " + monitorPort + " -db " + QRNShellWord(monitorDb) + " > " +
                QRNShellWord(logDir + "/Log_SCM_Monitor_" + site + ".txt") + " 2>&1";
        stop = "qrn_mo_admin -stop";
    } else if (type == "fcs") {
        baseName = "SCM_FCS";
        displayName = "Velkra SCM File Contents Server";
        start = "qrn_file_server -port " + port + " -data " + QRNShellWord(fsData) + " -files " +
                QRNShellWord(fsFiles) + " > " + QRNShellWord(logDir + "/Log_SCM_FCS_" + site + ".txt") + " 2>&1";
        stop = "qrn_fs_admin -stop -port " + port;
        // Handed to Register as its last argument: the file-contents server depends on the
        // monitor. The other two types leave it empty.
        sixth = "SCM_Monitor";
    } else {
        baseName = "SCM_TMANAGER";
        displayName = "Velkra SCM Transfer Manager";
        start = "qrn_transfer_mngr -port " + port + " -cmdfile " +
                QRNShellWord(installDir + "/code/command/admin/AuthorizedCommands.txt") + " > " +
                QRNShellWord(logDir + "/Log_SCM_TMANAGER_" + site + ".txt") + " 2>&1";
        stop = "qrn_transfer_client -id NTServiceCtrlMngr -server loopback -port " + port + " -stop_server";
    }

    // 4. Program, profile script and key.
    const std::string program = installDir + "/code/bin/QRNService";
    const std::string profileScript = plovRoot.Read() + "/intel_a/code/command/plov_init.sh";
    // Must name the key of the service that Register makes, since the values are written under it.
    // For a transfer service of site S1 it ends in SCM_TMANAGER_S1.
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + baseName + "_" + site;

    // 5. Registered already, or not at all.
    const int registered = QRNNTServiceUtilities::IsRegistered(site, baseName);
    // Drops an error that the query may have left; outside_result would otherwise report it as the
    // cause of a later failure.
    QRNError::Clear();
    if (createService && registered) return error("0301", {serviceType});
    if (removeService && !registered) return error("0300", {serviceType});

    // 7. Remove.
    if (removeService) return outside_result("Unregister", QRNNTServiceUtilities::Unregister(site, baseName));

    // 6. Create, then the values; a value that cannot be written takes the
    // service away again, so that no half-configured service stays.
    if (const int rc = QRNNTServiceUtilities::Register(site, baseName, displayName, program, startAtBoot, sixth);
        rc != 0)
        return outside_result("Register", rc);
    const std::pair<const char*, std::string> values[] = {
        {"SCM_Profile", profileScript}, {"SCM_PLOV", plovId.Read()}, {"SCM_Start", start}, {"SCM_Stop", stop}};
    for (const auto& [name, value] : values) {
        if (QRNNTServiceUtilities::WriteRegKey(name, value, key) != 0) continue;
        // Read before Unregister, whose own registry work could replace the last error. The Clear
        // after it leaves 0302, with the saved cause, as the error that is shown.
        const std::string cause = QRNNTServiceUtilities::LastErrorText();
        QRNNTServiceUtilities::Unregister(site, baseName);
        QRNError::Clear();
        return error("0302", {key + "\\" + name, cause});
    }
    return QRN_S_OK;
}
