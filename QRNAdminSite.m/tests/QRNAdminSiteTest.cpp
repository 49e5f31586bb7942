// qrn_admin_site end to end, against a registry of a temporary folder: every
// refusal with its catalogue ids, the registry values of the three services,
// create, remove and a failing write, and the calls handed to the site API.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Loopback.h"
#include "QRNAdminSiteCmd.h"
#include "TempDir.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The world of one test: an installation folder, a plain file, a folder that is no installation, a
// target folder and a registry folder of its own. Services made by one test are therefore not seen
// by another, but runs within a test share them.
struct AdminSite {
    TempDir dir;
    AdminSite() {
        // An empty file is enough, because CheckInstallDir looks at whether it exists.
        dir.write("prod/code/command/admin/head_qrn_profile.txt", "");
        dir.write("site.txt", "site S1\n");
        dir.write("afile", "x");
        fs::create_directories(dir.path() / "target");
        fs::create_directories(dir.path() / "noprofile");
        fs::create_directories(dir.path() / "reg");
    }
    std::string prod() const { return dir.str() + "/prod"; }
    std::string hklm() const { return dir.str() + "/reg/HKLM.reg"; }
    std::string dump() const { return dir.str() + "/api.txt"; }
    // Sets up a complete site and names the optional variables with std::nullopt, so that values
    // from the tester's own shell do not change the result. A test passes just what differs.
    EnvChanges env(const EnvChanges& extra = {}) const {
        EnvChanges e = {{"REGISTRY_DIR", dir.str() + "/reg"},
                        {"QRN_PATH", prod()},
                        {"PLOV_ID", "PLOV1"},
                        {"PLOV_ROOT_PATH", "/plov"},
                        {"QRN_SITE_NAME", "S1"},
                        {"QRN_TMP", std::nullopt},
                        {"TMP", std::nullopt},
                        {"TMPDIR", std::nullopt},
                        {"QRN_MONITOR_PORT", std::nullopt},
                        {"QRN_MONITOR_DB_ID", std::nullopt},
                        {"QRNADMINSITEAPI_DUMP", dump()},
                        {"QRNADMINSITEAPI_EXIT", std::nullopt},
                        {"REGISTRY_TEST_FAIL_WRITE", std::nullopt},
                        {"QRN_MESSAGES", std::nullopt}};
        // An extra setting replaces the entry of the same name instead of following it, so a name
        // is not listed twice with two values. {"QRN_PATH", std::nullopt} thus turns the set
        // QRN_PATH into an unset one.
        for (const auto& x : extra) {
            auto it = std::find_if(e.begin(), e.end(), [&](const auto& y) { return y.first == x.first; });
            if (it != e.end())
                it->second = x.second;
            else
                e.push_back(x);
        }
        return e;
    }
    // Starts the real program, so the exit status and both output streams are tested along with
    // the class.
    RunResult run(const std::vector<std::string>& args, const EnvChanges& extra = {}) const {
        return run_program(QRN_ADMIN_SITE_PROGRAM, args, env(extra), std::chrono::seconds(60));
    }
    std::string registry() const { return read_file(hklm()); }
};

// The expected registry files lie in the folder "golden" beside this source file, so they are
// found whatever the working folder is.
std::string golden(const std::string& name) {
    return read_file((fs::path(suite_source_path(__FILE__)).parent_path() / "golden" / name).string());
}

}  // namespace

TEST(AdminSite, EveryRefusalShowsItsMessagesAndEndsWithStatus5) {
    AdminSite s;
    const std::string t = s.dir.str();
    // Complete but for -target_dir, so a case that adds a target fails for that folder or for a
    // later check. The mixed case of CDB and Large also shows that case does not matter.
    const std::vector<std::string> db = {"-init_db", "-db_type", "CDB", "-db_size", "Large", "-db_user", "u"};
    // Takes both lists by value, so the shared base lists stay as they are for the next case.
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Passes the checks of AnalyzeOptions, so the cases built on it with a changed environment
    // fail in Run. The monitor list below has no port, which sends Run to the environment for it.
    const std::vector<std::string> create_transfer = {"-create_service", "-service_type", "transfer", "-port", "4000"};
    const std::vector<std::string> create_monitor = {"-create_service", "-service_type", "monitor"};
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::vector<std::string> want;  // texts the standard error stream must hold
    };
    // The first rows follow the order of the checks: a row satisfies the earlier ones and breaks
    // the next. With type monitor and size SMALL, for instance, the run gets past both and stops
    // at the missing -db_user. A check that is moved can therefore change which message a row
    // sees.
    const Case cases[] = {
        {{"-init_db", "-init_profile"}, {}, {"[QRNAdminSite-0108] Only one action may be given among -init_db, "}},
        {{}, {}, {"[QRNAdminSite-0113] Give one action among -init_db, -init_db_connect, -init_profile, "}},
        {{"-init_db"}, {}, {"[QRNAdminSite-0109] -db_type is required with -init_db: cdb, monitor or dept."}},
        {{"-init_db", "-db_type", "sql"}, {}, {"[QRNAdminSite-0110] The database type must be cdb, monitor or dept."}},
        {{"-init_db", "-db_type", "dept"}, {}, {"[QRNAdminSite-0120] The option -db_size is required with -init_db."}},
        {{"-init_db", "-db_type", "dept", "-db_size", "huge"}, {}, {"[QRNAdminSite-0111] "}},
        {{"-init_db", "-db_type", "monitor", "-db_size", "SMALL"}, {}, {"[QRNAdminSite-0120] The option -db_user "}},
        {db, {}, {"[QRNAdminSite-0120] The option -target_dir is required with -init_db."}},
        {with(db, {"-target_dir", t + "/none"}), {}, {"[QRNAdminSite-0010] ", t + "/none", "[QRNAdminSite-0011] "}},
        {with(db, {"-target_dir", t + "/afile"}), {}, {"[QRNAdminSite-0012] " + t + "/afile is not a folder.",
                                                       "[QRNAdminSite-0013] "}},
        {{"-init_db_connect"}, {}, {"[QRNBC-0032] Give -db_user or -db_password.", "Usage: qrn_admin_site [-db name]"}},
        {{"-init_profile"}, {}, {"[QRNAdminSite-0115] The option -profile_type is required."}},
        {{"-init_profile", "-profile_type", "guest"}, {}, {"[QRNAdminSite-0112] "}},
        {{"-init_profile", "-profile_type", "User"}, {}, {"[QRNAdminSite-0115] The option -site_file is required."}},
        {{"-init_profile", "-profile_type", "admin", "-site_file", t + "/nosite"}, {},
         {"[QRNAdminSite-0017] The site file " + t + "/nosite does not exist.", "[QRNAdminSite-0016] "}},
        {with(db, {"-target_dir", t + "/target"}), {{"QRN_PATH", std::nullopt}},
         {"[QRNAdminSite-0121] Set QRN_PATH or give -install_dir."}},
        {with(db, {"-target_dir", t + "/target"}), {{"QRN_PATH", t + "/missing"}},
         {"[QRNAdminSite-0010] ", "[QRNAdminSite-0014] "}},
        {with(db, {"-target_dir", t + "/target"}), {{"QRN_PATH", t + "/afile"}},
         {"[QRNAdminSite-0012] ", "[QRNAdminSite-0014] "}},
        {with(db, {"-target_dir", t + "/target"}), {{"QRN_PATH", t + "/noprofile"}},
         {"[QRNAdminSite-0015] The folder " + t + "/noprofile is not an installation folder", "see -install_dir.",
          "[QRNAdminSite-0014] "}},
        {{"-create_service"}, {}, {"[QRNAdminSite-0115] The option -service_type is required."}},
        {{"-remove_service", "-service_type", "web"}, {}, {"[QRNAdminSite-0126] The service type must be monitor, "}},
        {{"-create_service", "-service_type", "Transfer"}, {}, {"[QRNAdminSite-0132] "}},
        {{"-create_service", "-service_type", "fcs", "-port", "4001", "-fs_data", "/d"}, {},
         {"[QRNAdminSite-0130] Creating a file-contents server needs -port, -fs_data and -fs_files."}},
        {{"-create_service", "-service_type", "transfer", "-port", "4000;reboot"}, {},
         {"[QRNAdminSite-0133] The port 4000;reboot is not a decimal number"}},
        {{"-create_service", "-service_type", "transfer", "-port", "70000"}, {}, {"[QRNAdminSite-0133] "}},
        // An empty folder or file names none: refused by the option's name.
        {{"-create_service", "-service_type", "fcs", "-port", "4001", "-fs_data", "", "-fs_files", "/f"}, {},
         {"[QRNAdminSite-0144] The option -fs_data is given the empty text, which names no folder or file: give its "
          "path."}},
        {{"-create_service", "-service_type", "fcs", "-port", "4001", "-fs_data", "/d", "-fs_files", ""}, {},
         {"[QRNAdminSite-0144] The option -fs_files is given "}},
        {with(create_transfer, {"-install_dir", ""}), {}, {"[QRNAdminSite-0144] The option -install_dir is given "}},
        {with(db, {"-target_dir", ""}), {}, {"[QRNAdminSite-0144] The option -target_dir is given "}},
        {{"-init_profile", "-profile_type", "user", "-site_file", ""}, {},
         {"[QRNAdminSite-0144] The option -site_file is given "}},
        {create_transfer, {{"PLOV_ID", ""}}, {"[QRNAdminSite-0018] The environment variable PLOV_ID is not set.",
                                              "[QRNAdminSite-0304] Run the PLOV profile of the site first."}},
        {create_transfer, {{"PLOV_ROOT_PATH", std::nullopt}}, {"[QRNAdminSite-0018] The environment variable "
                                                               "PLOV_ROOT_PATH is not set.",
                                                               "[QRNAdminSite-0305] "}},
        {create_transfer, {{"QRN_SITE_NAME", std::nullopt}}, {"[QRNAdminSite-0018] The environment variable "
                                                              "QRN_SITE_NAME is not set.",
                                                              "[QRNAdminSite-0304] "}},
        {create_transfer, {{"QRN_SITE_NAME", "S1 $(id)"}}, {"[QRNAdminSite-0134] The site name S1 $(id) may hold "}},
        {create_monitor, {{"QRN_MONITOR_DB_ID", "MDB"}},
         {"[QRNAdminSite-0018] The environment variable QRN_MONITOR_PORT is not set.",
          "[QRNAdminSite-0306] Run the PLOV profile of the site or set QRN_MONITOR_PORT."}},
        {create_monitor, {{"QRN_MONITOR_PORT", "4100"}},
         {"[QRNAdminSite-0018] The environment variable QRN_MONITOR_DB_ID is not set.", "[QRNAdminSite-0306] "}},
        {create_monitor, {{"QRN_MONITOR_PORT", "41 00"}, {"QRN_MONITOR_DB_ID", "MDB"}}, {"[QRNAdminSite-0133] "}},
        {{"-remove_service", "-service_type", "fcs"}, {}, {"[QRNAdminSite-0300] No fcs service is registered"}},
        // The analyser's own errors, with its short usage.
        {{"-init_db", "-bogus"}, {}, {"[QRNBC-0001] Unknown option -bogus.", "Usage: qrn_admin_site "}},
        {{"-init_db", "-db_type"}, {}, {"[QRNBC-0002] The option -db_type needs a value.", "Usage: "}},
        {{"-init_db", "-init_db"}, {}, {"[QRNBC-0003] The option -init_db is given more than once.", "Usage: "}},
    };
    for (const Case& c : cases) {
        // The arguments are joined for the trace, so a failure names the command line that caused
        // it.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = s.run(c.args, c.env);
        EXPECT_EQ(r.status, 5) << r.err;
        // Looks for parts of the message, in no set order; the ids and the texts given matter, the
        // rest of the wording is free.
        for (const std::string& w : c.want) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    }
    // Nothing was handed to the site API and no service was made.
    EXPECT_FALSE(fs::exists(s.dump()));
    // The three service names all begin with SCM_, so one search covers them. It runs after the
    // whole table, because the cases share one registry.
    EXPECT_EQ(s.registry().find("SCM_"), std::string::npos);
}

TEST(AdminSite, HelpEndsTheRunWithoutError) {
    AdminSite s;
    // Without -help this command line would fail with 0115 for the missing -service_type. The help
    // ends the analysis first, and its result is not negative, so the status is 0.
    RunResult r = s.run({"-create_service", "-help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("qrn_admin_site sets up a site"), std::string::npos) << r.out;
    // The text is matched with its blanks and line end, so the column layout of the help is tested
    // too.
    EXPECT_NE(r.out.find("  -fs_files folder     Files folder of the file-contents server.\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  -h, -help, -?        Show this help.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// A help that cannot be written is a failure (5) that names the cause.
TEST(AdminSite, AHelpThatCannotBeWrittenFails) {
    AdminSite s;
    // The help itself succeeds here; the status 5 and the "Error: " line come from the final check
    // of the standard output in main.
    for (const auto& output : kUnwritableOutputs) {
        RunResult r = run_program_unwritable(output, QRN_ADMIN_SITE_PROGRAM, {"-h"}, s.env(), std::chrono::seconds(60));
        EXPECT_EQ(r.status, 5) << output.redirect << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("Error: cannot write the standard output: ") + output.cause), std::string::npos)
            << output.redirect << "\n" << r.err;
    }
}

// The steps build on one registry and their order matters: the transfer service of S1 is made,
// refused a second time and removed before the three services of the last comparison are added.
TEST(AdminSite, ServicesAndTheirRegistryValues) {
    AdminSite s;
    // The transfer manager as the administrator's example: site S1, port
    // 4000, no QRN_TMP, TMP or TMPDIR.
    RunResult t = s.run({"-create_service", "-service_type", "transfer", "-port", "4000", "-install_dir", "/prod"});
    EXPECT_EQ(t.status, 0) << t.err;
    // The whole file is compared, so a value too many shows as well. The run gives -install_dir
    // /prod because the fixture's own folder has a new path each time and could not stand in a
    // fixed file.
    EXPECT_EQ(s.registry(), golden("transfer.reg"));
    // Twice: 0301, nothing changed.
    RunResult again = s.run({"-create_service", "-service_type", "transfer", "-port", "4000"});
    EXPECT_EQ(again.status, 5);
    EXPECT_NE(again.err.find("[QRNAdminSite-0301] A transfer service is already registered for this site."),
              std::string::npos)
        << again.err;
    // Compared again in full, to show that the refused second create did not touch the values of
    // the first.
    EXPECT_EQ(s.registry(), golden("transfer.reg"));
    // Remove: no key is left behind.
    RunResult removed = s.run({"-remove_service", "-service_type", "TRANSFER"});
    // The type was given in capitals and still finds the service, since Run builds the key from
    // the lower-case type.
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(s.registry().find("SCM_TMANAGER_S1"), std::string::npos) << s.registry();

    // The monitor takes its port and database from the environment; it
    // starts with the system.
    RunResult m = s.run({"-create_service", "-service_type", "monitor", "-start_at_boot", "-install_dir", "/prod"},
                        {{"QRN_MONITOR_PORT", "4100"}, {"QRN_MONITOR_DB_ID", "MONDB"}, {"TMP", "/var/log/qrn"}});
    // With QRN_TMP unset, TMP gives the log's folder: /var/log/qrn/Log_SCM_Monitor_S1.txt. It
    // needs no quotes.
    EXPECT_EQ(m.status, 0) << m.err;
    // The file-contents server depends on the site's monitor; folders with
    // blanks or quotes are quoted in its start command and its program path.
    RunResult f = s.run({"-create_service", "-service_type", "fcs", "-port", "4200", "-fs_data", "/data/it's here",
                         "-fs_files", "/files", "-install_dir", "/opt/my prod"},
                        {{"QRN_TMP", "/var/tmp/qrn logs"}});
    // In the start command the data folder becomes '/data/it'\''s here' and the log '/var/tmp/qrn
    // logs/Log_SCM_FCS_S1.txt', while /files stays bare.
    EXPECT_EQ(f.status, 0) << f.err;
    RunResult t2 = s.run({"-create_service", "-service_type", "transfer", "-port", "4300", "-install_dir",
                          "/opt/my prod"},
                         {{"QRN_SITE_NAME", "S2"}});
    // Another site name gives another key, SCM_TMANAGER_S2, so services of two sites stand side by
    // side in one registry.
    EXPECT_EQ(t2.status, 0) << t2.err;
    // Holds the monitor and the file-contents server of S1 and the transfer manager of S2. The
    // transfer manager of S1 was removed above and must not be there.
    EXPECT_EQ(s.registry(), golden("three.reg"));
}

// Lets the first, second, third and so on registry write fail, one run for each, until a run has
// fewer writes than the number asked for and succeeds. This way a failure is tried at each step of
// the create without the test knowing how many there are.
TEST(AdminSite, AFailedValueWriteLeavesNoServiceBehind) {
    AdminSite s;
    // Early numbers can hit the writes of Register itself, which give a different error. The flag
    // makes sure that the loop also reached a value written by Run, where the service has to be
    // taken away again.
    bool saw_value_error = false;
    // The bound of 16 keeps the loop finite; it normally ends at the first run that succeeds.
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        RunResult r = s.run({"-create_service", "-service_type", "fcs", "-port", "4200", "-fs_data", "/d", "-fs_files",
                             "/f"},
                            {{"REGISTRY_TEST_FAIL_WRITE", std::to_string(n)}});
        if (r.status == 0) {
            // Past the last write: the service is whole; take it away again.
            EXPECT_NE(s.registry().find("\"SCM_Stop\"="), std::string::npos);
            EXPECT_EQ(s.run({"-remove_service", "-service_type", "fcs"}).status, 0);
            // Run writes four values after Register, so a run cannot be free of failures before
            // the fifth number.
            EXPECT_GT(n, 4);
            break;
        }
        EXPECT_EQ(r.status, 5) << r.err;
        // Checked after each failed run, because the runs share one registry: a key left behind
        // would make the next create stop with 0301 instead of reaching its own failing write.
        EXPECT_EQ(s.registry().find("SCM_FCS_S1"), std::string::npos) << r.err << s.registry();
        if (r.err.find("[QRNAdminSite-0302] The registry value SYSTEM\\CurrentControlSet\\Services\\SCM_FCS_S1\\") !=
            std::string::npos)
            saw_value_error = true;
        // The next create finds no half-made service in its way.
    }
    EXPECT_TRUE(saw_value_error);
}

// On a full disk each failed registry write names the cause in words and
// what to do, never a bare system error number.
TEST(AdminSite, AFullDiskIsNamedAsSuch) {
    AdminSite s;
    // Counted because the loop leaves at the first success: if no write had failed at all, the
    // checks inside it would not have run and the test would pass without testing anything.
    int failures = 0;
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        RunResult r = s.run({"-create_service", "-service_type", "fcs", "-port", "4200", "-fs_data", "/d", "-fs_files",
                             "/f"},
                            {{"REGISTRY_TEST_FAIL_WRITE", std::to_string(n) + ":ENOSPC"}});
        // The service made by this last run may stay; the registry goes with the fixture's folder.
        if (r.status == 0) break;
        ++failures;
        EXPECT_EQ(r.status, 5) << r.err;
        // The cause travels from the failed write through LastErrorText into the message, or comes
        // with the error of Register; both ways must give words and advice.
        EXPECT_EQ(r.err.find("system error"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("There is not enough space on the disk"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("free some space"), std::string::npos) << r.err;
    }
    EXPECT_GT(failures, 0);
}

// A registry folder on a read-only file system is named as such, whether the
// folder is there or must be made. The file system is a read-only tmpfs
// mounted in a mount namespace of the command's own, where the test may.
TEST(AdminSite, ARegistryOnAReadOnlyFileSystemIsNamedAsSuch) {
    AdminSite s;
    // A mount point inside the temporary folder. The mount is made in a namespace that ends with
    // the command, so the test has nothing to unmount.
    const std::string mount = s.dir.str() + "/ro";
    fs::create_directories(mount);
    // The shell gets the mount point as $1. After the mount, shift drops it and exec runs the
    // remaining words as the command, so the status is the command's own; 97 stands for a mount
    // that failed.
    const std::string wrap = "mount -t tmpfs -o ro tmpfs \"$1\" || exit 97; shift; exec \"$@\"";
    // Tries the mount with the harmless command "true" first. A system that does not allow it then
    // skips the test, and a failure further down is one of the program.
    if (run_program("/usr/bin/unshare", {"-m", "sh", "-c", wrap, "sh", mount, "true"}, {}, std::chrono::seconds(30)).status !=
        0)
        GTEST_SKIP() << "no read-only file system can be mounted here (needs a mount namespace)";
    // The first folder exists on the read-only file system; the second would have to be created
    // there. The two fail at different steps and must give the same message.
    for (const std::string& folder : {mount, mount + "/reg"}) {
        RunResult r = run_program("/usr/bin/unshare",
                                  {"-m", "sh", "-c", wrap, "sh", mount, QRN_ADMIN_SITE_PROGRAM, "-create_service",
                                   "-service_type", "transfer", "-port", "4000"},
                                  s.env({{"REGISTRY_DIR", folder}}), std::chrono::seconds(60));
        EXPECT_EQ(r.status, 5) << folder << ": " << r.err;
        EXPECT_NE(r.err.find("The media is write protected (the registry folder, REGISTRY_DIR, is on a read-only "
                             "file system"),
                  std::string::npos)
            << folder << ": " << r.err;
        // A read-only file system must not be reported as a lack of rights, which would send the
        // administrator to the wrong remedy.
        EXPECT_EQ(r.err.find("Access is denied"), std::string::npos) << folder << ": " << r.err;
    }
}

TEST(AdminSite, DatabaseAndProfileActionsReachTheSiteApi) {
    AdminSite s;
    const std::string t = s.dir.str();
    RunResult db = s.run({"-init_db", "-db", "SITEDB", "-db_type", "Dept", "-db_size", "medium", "-db_user", "adm",
                          "-target_dir", t + "/target"});
    EXPECT_EQ(db.status, 0) << db.err;
    RunResult conn = s.run({"-init_db_connect", "-db_user", "adm", "-db_password", "s3cret"});
    EXPECT_EQ(conn.status, 0) << conn.err;
    RunResult prof = s.run({"-init_profile", "-profile_type", "user", "-site_file", t + "/site.txt"});
    EXPECT_EQ(prof.status, 0) << prof.err;
    // The password from the standard input.
    s.dir.write("pw.txt", "fromstdin\n");
    // The shell is used for its redirection. With sh -c the first word after the script is $0,
    // here the program, and the next is $1, the password file.
    RunResult stdin_pw = run_program("/bin/sh",
                                     {"-c", "\"$0\" -init_db_connect -db_password - < \"$1\"", QRN_ADMIN_SITE_PROGRAM,
                                      t + "/pw.txt"},
                                     s.env(), std::chrono::seconds(60));
    // Also shows that -db_password alone is accepted; the user then reaches the site API empty.
    EXPECT_EQ(stdin_pw.status, 0) << stdin_pw.err;
    // A password that cannot be read is refused, never taken as empty.
    s.dir.write("empty.txt", "");
    // One byte more than the 255 that read_password takes, so it is the shortest line that must be
    // refused.
    s.dir.write("long.txt", std::string(256, 'p') + "\n");
    // In the redirections $1 is the empty file and $2 the long one, as they are passed to the
    // shell below.
    const struct {
        std::string redirect, cause;
    } unread[] = {
        {"<&-", "it is closed"},
        {"< /dev/null", "it ended before a line"},
        {"< \"$1\"", "it ended before a line"},
        // A line without end is read no further than the bound.
        {"< /dev/zero", "password too long (more than 255 characters)"},
        {"< \"$2\"", "password too long (more than 255 characters)"},
    };
    // Kept from before the refused runs. If the dump is still the same after each of them, no
    // empty or cut password was handed on.
    const std::string dumped = read_file(s.dump());
    for (const auto& u : unread) {
        RunResult r = run_program("/bin/sh",
                                  {"-c", "\"$0\" -init_db_connect -db_user u -db_password - " + u.redirect,
                                   QRN_ADMIN_SITE_PROGRAM, t + "/empty.txt", t + "/long.txt"},
                                  s.env(), std::chrono::seconds(60));
        EXPECT_NE(r.status, 0) << u.redirect;
        EXPECT_NE(r.err.find("[QRNAdminSite-0142] The password of -db_password - cannot be read from the standard "
                             "input: " + u.cause + "."),
                  std::string::npos)
            << u.redirect << ": " << r.err;
        EXPECT_NE(r.err.find("[QRNAdminSite-0143] "), std::string::npos) << r.err;
        EXPECT_EQ(read_file(s.dump()), dumped) << u.redirect << ": the site API was called";
    }
    // The values arrive as typed ("Dept", not "dept"), the installation folder comes from
    // QRN_PATH, and the profile's target folder is empty because none was given.
    const std::string expected = "GenerateSQL database=<SITEDB> user=<adm> type=<Dept> install_dir=<" + s.prod() +
                                 "> target_dir=<" + t + "/target> size=<medium>\n"
                                 "Init install_dir=<" + s.prod() + "> user=<adm> password=<****>\n"
                                 "InitProfile profile_type=<user> install_dir=<" + s.prod() + "> target_dir=<>\n";
    const std::string dump = read_file(s.dump());
    // Just the beginning is compared, because the run with the password from standard input has
    // added a further line, which is looked for on its own below.
    EXPECT_EQ(dump.substr(0, expected.size()), expected);
    // Neither password may stand in the dump in clear; the lines above show it as stars.
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
    EXPECT_EQ(dump.find("fromstdin"), std::string::npos);
    EXPECT_NE(dump.find("Init install_dir=<" + s.prod() + "> user=<> password=<****>\n"), std::string::npos) << dump;
    // A failure result of the site API, positive as it is, ends with 5.
    RunResult failed = s.run({"-init_profile", "-profile_type", "admin", "-site_file", t + "/site.txt", "-target_dir",
                              t + "/target"},
                             {{"QRNADMINSITEAPI_EXIT", "3"}});
    // The site API gives 3 here. Passed on as it is, it would count as success in main, which
    // tests for a negative result; outside_result turns it into a raised error.
    EXPECT_EQ(failed.status, 5);
    EXPECT_NE(failed.err.find("[QRNBC-0033] InitProfile failed (result 3)."), std::string::npos) << failed.err;
    // The call was made and noted with its arguments before it failed, this time with the target
    // folder given.
    EXPECT_NE(read_file(s.dump()).find("InitProfile profile_type=<admin> install_dir=<" + s.prod() + "> target_dir=<" +
                                       t + "/target>\n"),
              std::string::npos);
}

// Works inside the test process, without starting the program, on the function and the class
// themselves.
TEST(AdminSite, ShellWordsAndTheClassRegistry) {
    EXPECT_EQ(QRNShellWord("/prod/code"), "/prod/code");
    EXPECT_EQ(QRNShellWord("a b"), "'a b'");
    EXPECT_EQ(QRNShellWord("it's"), "'it'\\''s'");
    // In single quotes the shell leaves $( ) alone, so the text stays text and is not run as a
    // command.
    EXPECT_EQ(QRNShellWord("$(x)"), "'$(x)'");
    EXPECT_EQ(QRNShellWord(""), "''");
    // The class is found by its name, with the framework name that KVXImplementClass was given in
    // the class's source file.
    const KVXMetaClass* meta = KVXMetaClass::Find("QRNAdminSiteCmd");
    // An ASSERT, because the next line goes through the pointer.
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->FrameworkName(), "QuarnTools");
    QRNAdminSiteCmd cmd;
    EXPECT_TRUE(cmd.IsAKindOf("KVXBaseUnknown"));
    EXPECT_STREQ(cmd.GetClassName(), "QRNAdminSiteCmd");
}
