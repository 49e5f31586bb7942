/*
 * Runs a throwaway PostgreSQL server for tests out of a temporary folder that holds its data, log
 * and Unix socket. The constructor finds the binaries, makes the folder, runs initdb and then
 * pg_ctl start; where it gives up, it leaves the cause in reason_ and running_ stays false. The
 * server tools go through Run(), which switches to the postgres user when the test is root, and
 * SQL goes through psql with the folder as its host. Stop() shuts the server down before it
 * removes the folder.
 */
#include "PgServer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "Process.h"

namespace testing_support {

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// All three tools must be in one folder; psql is not asked for, as psql_path() can also take it
// from PATH.
bool has_server(const std::string& dir) {
    return !dir.empty() && executable(dir + "/initdb") && executable(dir + "/pg_ctl") && executable(dir + "/postgres");
}

std::string psql_path(const std::string& bindir) {
    if (executable(bindir + "/psql")) return bindir + "/psql";
    return base::find_program("psql", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
}

// lchown changes a symbolic link itself, never what it points to. The loop also ends on an error,
// hence the last look at ec.
bool chown_tree(const std::string& path, uid_t uid, gid_t gid) {
    if (::lchown(path.c_str(), uid, gid) != 0) return false;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
    return !ec;
}

}  // namespace

std::string PgServer::FindBinaries() {
    std::string out;
    const std::string pg_config = base::find_program("pg_config", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    if (!pg_config.empty()) {
        base::SpawnOptions o;
        o.argv = {pg_config, "--bindir"};
        char tmpl[] = "/tmp/pgconfig.XXXXXX";
        const int fd = ::mkostemp(tmpl, O_CLOEXEC);
        if (fd >= 0) {
            o.out = base::Redirect::from_fd(fd);
            o.err = base::Redirect::null();
            if (base::run_and_wait(o, std::chrono::seconds(30)) == 0) {
                // The newline that ends the tool's output has to go, or it would become part of
                // the folder name and has_server() would fail.
                std::string dir = read_file(tmpl);
                while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
                if (has_server(dir)) out = dir;
            }
            ::close(fd);
            ::unlink(tmpl);
        }
    }
    if (!out.empty()) return out;
    // The highest version folder that holds initdb.
    int best = -1;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names made of digits count, so "9.6" is passed over. They are compared as numbers:
        // 16 beats 9, although "9" sorts after "16" as text.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int v = std::atoi(name.c_str());
        const std::string dir = it->path().string() + "/bin";
        if (v > best && has_server(dir)) {
            best = v;
            out = dir;
        }
    }
    return out;
}

PgServer::PgServer(Options options) : options_(std::move(options)) {
    owner_ = ::getpid();
    bindir_ = FindBinaries();
    if (bindir_.empty() || psql_path(bindir_).empty()) {
        reason_ = "PostgreSQL server binaries not found (install postgresql)";
        return;
    }
    as_root_ = ::geteuid() == 0;
    const char* tmp = std::getenv("TMPDIR");
    // The length limit keeps the socket's path short enough for a Unix address, 108 bytes on
    // Linux: at most 59 for the base, 13 for "/kvxpg.XXXXXX" and 14 for "/.s.PGSQL.5432" make 86.
    std::string base = tmp && *tmp && std::string(tmp).size() < 60 ? tmp : "/tmp";
    std::string tmpl = base + "/kvxpg.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        reason_ = "cannot make a folder for the PostgreSQL server in " + base;
        return;
    }
    // Set only once the folder exists, so Stop() has nothing to remove after an earlier failure.
    folder_ = tmpl;
    const std::string data = folder_ + "/data";
    // Written whole under another name first: a server starting beside it
    // never reads a part of the number.
    std::ofstream(folder_ + "/owner.new") << owner_ << "\n";
    std::error_code renamed;
    std::filesystem::rename(folder_ + "/owner.new", folder_ + "/owner", renamed);

    std::vector<std::string> initdb = {bindir_ + "/initdb", "-D", data, "-E", "UTF8", "--locale=C.UTF-8", "--no-sync",
                                       "-U", "postgres"};
    if (options_.password) {
        const std::string pwfile = folder_ + "/pwfile";
        std::ofstream(pwfile) << *options_.password << "\n";
        ::chmod(pwfile.c_str(), 0600);
        initdb.push_back("--auth-local=scram-sha-256");
        initdb.push_back("--pwfile=" + pwfile);
    } else {
        initdb.push_back("-A");
        initdb.push_back("trust");
    }
    // PostgreSQL refuses to run as root, so the folder is handed to the postgres user. This comes
    // after the owner and password files are written, so that they change hands too, and before
    // the first Run().
    if (as_root_) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw) {
            reason_ = "running as root, and there is no \"postgres\" user to run the server (install postgresql)";
            Stop();
            return;
        }
        if (!chown_tree(folder_, pw->pw_uid, pw->pw_gid)) {
            reason_ = "cannot give " + folder_ + " to the postgres user";
            Stop();
            return;
        }
    }
    // Has to wait until our folder exists and has its final owner, because Run() works in it and
    // keeps its output file there.
    ReapStale(base);
    std::string output;
    if (!Run(initdb, true, output)) {
        reason_ = "initdb failed: " + output;
        Stop();
        return;
    }
    if (options_.password) std::filesystem::remove(folder_ + "/pwfile");
    // The server listens only on a socket in its own folder, so several can run side by side with
    // the same port number. -w makes pg_ctl return once the server accepts connections, or fail
    // after 60 seconds. fsync is off because the data is thrown away anyway.
    const std::vector<std::string> start = {bindir_ + "/pg_ctl", "-D", data, "-w", "-t", "60", "-l", folder_ + "/log",
                                            "-o", "-k " + folder_ + " -c listen_addresses='' -c fsync=off -c shared_buffers=16MB -c max_connections=20", "start"};
    if (!Run(start, true, output)) {
        // pg_ctl says little about why a start failed; the server's log has the cause.
        reason_ = "pg_ctl start failed: " + output + read_file(folder_ + "/log");
        Stop();
        return;
    }
    running_ = true;
}

void PgServer::ReapStale(const std::string& base) {
    // A test program that was killed left its server running: its folder
    // names the program's pid, which is gone.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string dir = it->path().string();
        if (it->path().filename().string().rfind("kvxpg.", 0) != 0 || dir == folder_) continue;
        const std::string owner = read_file(dir + "/owner");
        const long pid = std::atol(owner.c_str());
        // Signal 0 only asks whether the process exists. Success or EPERM means it does, so ESRCH
        // alone marks the folder as stale. An owner file without a usable number gives 0 and the
        // folder is left alone, as it may belong to a program still setting up.
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::string output;
        if (std::filesystem::exists(dir + "/data/postmaster.pid"))
            Run({bindir_ + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "-t", "60", "stop"}, true, output);
        // Follows the stop, so that a server still running does not lose its files under it. A
        // failed removal does not end the walk over the other folders.
        std::filesystem::remove_all(dir, ec);
        ec.clear();
    }
}

PgServer::~PgServer() {
    // A forked child (a death test) does not stop its parent's server.
    if (::getpid() == owner_) Stop();
}

// May be called more than once: running_ and folder_ are reset, so a second call does nothing.
// Immediate mode skips the orderly shutdown, which is no loss for data deleted next.
void PgServer::Stop() {
    if (running_) {
        std::string output;
        Run({bindir_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "-w", "-t", "60", "stop"}, true, output);
        running_ = false;
    }
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

bool PgServer::Run(const std::vector<std::string>& argv, bool as_server_user, std::string& output) {
    base::SpawnOptions o;
    if (as_server_user && as_root_) {
        // The "--" ends runuser's own options, so that "-D" and the like reach the tool.
        o.argv = {"runuser", "-u", "postgres", "--"};
        o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    } else {
        o.argv = argv;
    }
    o.cwd = folder_;
    // The server's own output goes to its log; what the tools print is kept
    // for the skip reason.
    const std::string out_file = folder_ + "/run.out";
    ::unlink(out_file.c_str());
    // O_EXCL demands a new file, which is why an old one is unlinked first.
    o.out = base::Redirect::file(out_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    o.err_to_out = true;
    o.group = base::SpawnOptions::Group::NewGroup;
    std::string error;
    const auto code = base::run_and_wait(o, options_.timeout, &error);
    output = read_file(out_file) + error;
    ::unlink(out_file.c_str());
    return code == 0;
}

// Built by the first caller and kept until the program exits. A failed start is not tried again:
// later callers get the same object with its reason_.
PgServer& PgServer::Shared() {
    static PgServer server;
    return server;
}

EnvChanges PgServer::ClientEnv() const {
    // libpq takes a host that starts with a slash as the folder of a Unix socket. The unset
    // variables could otherwise carry the user's own settings into the tests, such as another host
    // or service.
    return {{"PGHOST", folder_},           {"PGPORT", "5432"},          {"PGUSER", "postgres"},
            {"PGPASSWORD", std::nullopt},  {"PGDATABASE", std::nullopt}, {"PGSERVICE", std::nullopt},
            {"PGSSLMODE", std::nullopt},   {"PGPASSFILE", std::nullopt}, {"PGHOSTADDR", std::nullopt}};
}

std::string PgServer::CreateDatabase() {
    static std::mutex m;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m);
        // Gives names such as t4711_1. The pid keeps a forked child, whose counter is a copy, from
        // reusing its parent's names. The lock covers only the counter, so databases can be
        // created side by side.
        name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
    }
    const RunResult r = Psql("postgres", "CREATE DATABASE " + name);
    if (r.status != 0) return {};
    return name;
}

RunResult PgServer::Psql(const std::string& database, const std::string& sql, const std::vector<std::string>& extra) const {
    // -X ignores the user's psqlrc, and -q, -A and -t leave bare rows that a test can compare.
    // ON_ERROR_STOP is set here but not in PsqlFile().
    std::vector<std::string> args = {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", folder_, "-p", "5432",
                                     "-U", "postgres", "-d", database};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-c");
    args.push_back(sql);
    return run_program(psql_path(bindir_), args, ClientEnv(), options_.timeout);
}

// Without ON_ERROR_STOP psql carries on after a failed statement and can still exit with 0; a
// caller who wants it to stop passes the setting in `extra`.
RunResult PgServer::PsqlFile(const std::string& database, const std::string& file, const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"-X", "-q", "-A", "-t", "-h", folder_, "-p", "5432", "-U", "postgres", "-d", database};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-f");
    args.push_back(file);
    return run_program(psql_path(bindir_), args, ClientEnv(), options_.timeout);
}

}  // namespace testing_support
