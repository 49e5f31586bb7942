/*
 * Turns the command line into one run of the program and its exit code. RolloutMain answers a help
 * request first, then checks the line against the option table, then tries the modes in a fixed
 * order: single client, control request, console daemon, install, remove, and the service when
 * none of them matched. The first match wins, so the order of the tests decides what a line with
 * several mode options does. Each mode gathers its values into an argument structure and starts
 * through a RolloutModes entry, so the choice of mode is kept apart from the work itself.
 */
#include "RolloutMain.h"

#include <cstdlib>
#include <iostream>

#include "RolloutControl.h"
#include "RolloutService.h"

namespace {

using BS = BaseString;

// Help text only. What the program accepts is decided by kOptions, so a new option has to be added
// in both places.
const char* const kUsage[] = {
    kRolloutClientVersion,
    "",
    "Options:",
    "",
    "    -help or -h                 : display this message",
    "",
    "  To install the service:",
    "",
    "    -install                    : install the service",
    "    -installdirectory Directory : install directory (use as ROLLOUTMANAGER_PATH)",
    "    -servicestartname Name      : install service start name",
    "    -password Password          : install password",
    "    -start                      : start the service (only with -install)",
    "    -remove                     : remove the service",
    "    -port PortNumber            : service port number",
    "    -noinstall                  : single user mode",
    "    -logdirectory Directory     : directory for client(s) log",
    "    -baseport PortNumber        : set base port for client(s) (default 3000)",
    "    -portrange Range            : set port range for client(s) (default 1000)",
    "    -nocheck                    : don't check for password",
    "",
    "  To launch a single client:",
    "",
    "    -single                     : launch a single client",
    "    -port PortNumber            : server port number",
    "    -host HostName              : server hostname",
    "    -path                       : use the ROLLOUTMANAGER_PATH environment",
    "    -type HostType              : host type of the client (default NoType)",
    "    -logfile File               : log file of client",
    "    -logdirectory Directory     : directory for command(s) log",
    "    -baseport PortNumber        : set base port (default 3000)",
    "    -portrange Range            : set port range (default 1000)",
    "    -timeoutlife TimeOut        : timeout for client life when server is dead (>= 300 sec)",
    "    -waittimeout TimeOut        : timeout for client when waiting for something to do (>= 300 sec)",
    "    -gmt                        : use coordinated universal time",
    "",
    "  To control the service:",
    "",
    "    -upgradeunix Command        : upgrade command for Unix",
    "    -upgradewindows Command     : upgrade command for Windows",
    "    -version Version            : upgrade version",
    "    -fast                       : wait maximum (5s) to connect",
    "    -port PortNumber            : service port number",
    "    -host HostName              : service hostname",
    "    -info                       : display service status",
    "    -close                      : shutdown the service",
    "    -kill ClientNumber          : kill client (SendMessage then TerminateProcess)",
    "    -forcekill ClientNumber     : force kill client (TerminateProcess)",
    "    -killtree ClientNumber      : kill client tree (SendMessage then TerminateProcess)",
    "    -forcekilltree ClientNumber : force kill client tree (TerminateProcess)",
    "    -userpassword UserPassword  : user password",
    "    -userlogin UserLogin        : user login",
    "    -usercryptedid CryptedID    : user CryptedID",
    "",
};

// Counted in characters, not bytes, and applied before the conversion to UTF-16. Longer install
// texts are cut without a trace.
constexpr size_t kInstallTextCharacters = 1024;

// Every option of the command line: `value` says in words what follows an
// option that takes one (nullptr for a flag); `number` when that value must
// read as a number for the option to count (the client numbers of the kills).
struct OptionSpec {
    std::string_view name;
    const char* value;
    // Stays false for ports and time limits, so "-port abc" passes the command line check and is
    // left to the mode that reads it.
    bool number = false;
};

// `value` must be right for each entry: were an option that takes a value listed as a flag, its
// value would be read as the next argument and reported as unexpected.
constexpr OptionSpec kOptions[] = {
    {"-help", nullptr},
    {"-h", nullptr},
    {"-install", nullptr},
    {"-installdirectory", "a directory"},
    {"-servicestartname", "a user name"},
    {"-password", "a password"},
    {"-start", nullptr},
    {"-remove", nullptr},
    {"-port", "a port number"},
    {"-noinstall", nullptr},
    {"-logdirectory", "a directory"},
    {"-baseport", "a port number"},
    {"-portrange", "a number of ports"},
    {"-nocheck", nullptr},
    {"-single", nullptr},
    {"-host", "a host name"},
    {"-path", nullptr},
    {"-type", "a host type"},
    {"-logfile", "a file name"},
    {"-timeoutlife", "a number of seconds"},
    {"-waittimeout", "a number of seconds"},
    {"-gmt", nullptr},
    {"-upgradeunix", "a command"},
    {"-upgradewindows", "a command"},
    {"-version", "a version"},
    {"-fast", nullptr},
    {"-info", nullptr},
    {"-close", nullptr},
    {"-kill", "a client number", true},
    {"-forcekill", "a client number", true},
    {"-killtree", "a client number", true},
    {"-forcekilltree", "a client number", true},
    {"-userpassword", "a password"},
    {"-userlogin", "a user login"},
    {"-usercryptedid", "a crypted id"},
};

// The match is exact and case-sensitive, so "-Help" is unknown. The result points into the
// constant table and is null for an unknown name.
const OptionSpec* find_option(std::string_view name) {
    for (const OptionSpec& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// The first fault of the command line: an argument that is no option, an
// option the program does not know, an option without its value, or a
// client number that is no number. None when the line can be used.
std::optional<std::string> command_line_fault(const KVXListValKVXUnicodeString& args) {
    // Stops at the first fault, so later ones on the same line aren't named.
    for (int i = 1; i <= args.Size(); ++i) {
        const KVXUnicodeString& a = args[i];
        const OptionSpec* o = find_option(a);
        if (!o) {
            if (!a.empty() && a.front() == '-') return "Error unknown option (" + a + ")";
            return "Error unexpected argument (" + a + ") : options begin with -";
        }
        if (!o->value) continue;
        if (i == args.Size()) return "Error option " + a + " needs a value : " + o->value;
        // The value is skipped whatever it looks like. That lets "-password -" through, and in
        // "-port -host x" it makes "-host" the port's value and "x" the unexpected argument.
        ++i;
        int n = 0;
        if (o->number && !args[i].ConvertToInteger(n))
            return "Error invalid " + a + " value (" + args[i] + ") : " + o->value + " is needed";
    }
    return std::nullopt;
}

// The option's value as a number, when it is given and converts.
std::optional<int> number_option(const KVXListValKVXUnicodeString& args, std::string_view option) {
    KVXUnicodeString value;
    int n = 0;
    if (BS::CheckOptionWithArgument(args, option, value) && value.ConvertToInteger(n)) return n;
    return std::nullopt;
}

// For callers that only need to know that the option came with a value, as the choice of a control
// request does.
bool has_value(const KVXListValKVXUnicodeString& args, std::string_view option) {
    KVXUnicodeString value;
    return BS::CheckOptionWithArgument(args, option, value) != 0;
}

// -baseport: 3000 unless a number of at least 1; -portrange: 1000 unless a
// number of at least 0. With `always` the value is traced even when it is
// the default.
void read_ports(const KVXListValKVXUnicodeString& args, bool always, int& basePort, int& portRange) {
    basePort = 3000;
    portRange = 1000;
    auto b = number_option(args, "-baseport");
    // The optional is tested before it is read. A missing, non-numeric or too small value keeps
    // the default: "-baseport 0" leaves 3000, whereas "-portrange 0" is accepted below.
    bool good_base = b && *b >= 1;
    if (good_base) basePort = *b;
    if (good_base || always) BS::PutTrace("Using (baseport = ", basePort, ")...", 1);
    auto r = number_option(args, "-portrange");
    bool good_range = r && *r >= 0;
    if (good_range) portRange = *r;
    if (good_range || always) BS::PutTrace("Using (portrange = ", portRange, ")...", 1);
}

// Gives the limit in seconds, or 0 when the option is missing, isn't a number or is below 300.
// With 299 the result is 0 and nothing is traced; with 300 it is 300.
int read_time_out(const KVXListValKVXUnicodeString& args, std::string_view option, const char* name) {
    auto v = number_option(args, option);
    if (v && *v >= 300) {
        BS::PutTrace(std::string("Using (") + name + " = ", *v, ")...", 1);
        return *v;
    }
    return 0;
}

std::u16string install_text(const KVXUnicodeString& text) {
    return text.LeftCharacters(kInstallTextCharacters).ToUtf16();
}

void trace_invalid_folder(const KVXUnicodeString& folder, const KVXUnicodeString& error) {
    BS::PutTrace("Error invalid log directory value (", folder, ") : ", 0);
    BS::PutTrace(error, 1);
}

}  // namespace

void WriteUsage() {
    for (const char* line : kUsage) BS::PutTrace(line, 1);
}

// Takes TMPDIR when it is set, not empty and at most 259 bytes long. Whether the folder exists is
// left to the caller to check.
std::optional<KVXUnicodeString> SystemTemporaryFolder() {
    const char* v = std::getenv("TMPDIR");
    if (!v || !*v) return std::nullopt;
    KVXUnicodeString folder(v);
    if (folder.size() > 259) return std::nullopt;
    // One trailing slash is dropped, so "/tmp/" becomes "/tmp"; the size test keeps the root "/"
    // from becoming empty.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Tries the given directory, then the fixed candidate, then the temporary folder, and takes the
// first that CheckDirectory accepts. Returns 0 with `chosen` set, or 1 with `chosen` untouched.
// `given` is null when the option was absent.
int ChooseLogDirectory(const KVXUnicodeString* given, KVXUnicodeString& chosen, const std::string& fixedCandidate) {
    KVXUnicodeString error;
    auto use = [&chosen](const KVXUnicodeString& folder) {
        chosen = folder;
        BS::PutTrace("Using (", folder, ") as log directory...", 1);
        return 0;
    };
    if (given) {
        if (BS::CheckDirectory(*given, error, 1) == 0) return use(*given);
        // A refused directory is traced but isn't fatal; the search goes on, so the logs may end
        // up somewhere other than asked.
        trace_invalid_folder(*given, error);
    }
    KVXUnicodeString fixed(fixedCandidate);
    // Kept in a variable of its own because it is traced later, and only if there is no temporary
    // folder to fall back on.
    KVXUnicodeString fixedError;
    if (BS::CheckDirectory(fixed, fixedError, 1) == 0) return use(fixed);
    // A refused fixed candidate is traced only when no temporary folder follows.
    auto temp = SystemTemporaryFolder();
    if (!temp) {
        trace_invalid_folder(fixed, fixedError);
        return 1;
    }
    KVXUnicodeString tempError;
    if (BS::CheckDirectory(*temp, tempError, 1) == 0) return use(*temp);
    trace_invalid_folder(*temp, tempError);
    return 1;
}

// Fills the table with the real implementations. The two lambdas unpack an argument structure into
// positional parameters.
RolloutModes RolloutModes::Default() {
    RolloutModes m;
    m.startClient = [](AgentContext& context, const ClientStartArguments& a) {
        // The order must follow StartClient's parameters. Neighbours such as basePort and
        // portRange are both integers, so a swap would compile unnoticed.
        return context.StartClient(a.host, a.port, a.usePath, a.logFile, a.logDirectory, a.hostType, a.lifeTimeout,
                                   a.waitTimeout, a.basePort, a.portRange, a.useGmt);
    };
    m.controlRequest = RunControlRequest;
    m.runDaemon = [](AgentContext& context, const DaemonStartArguments& a) {
        return context.RunDaemon(a.installDirectory, a.port, a.logDirectory, a.basePort, a.portRange, a.retries,
                                 a.pause);
    };
    m.installService = InstallService;
    m.removeService = RemoveService;
    m.startBaseService = StartBaseService;
    return m;
}

// Returns the process exit code. The entries in `modes` don't share one convention: the client and
// the control request report success as 0, the three service calls as 1, and each result is
// translated here.
int RolloutMain(const KVXListValKVXUnicodeString& args, const RolloutModes& modes) {
    KVXUnicodeString value;

    // 1. Help.
    if (BS::CheckOption(args, "-help") || BS::CheckOption(args, "-h")) {
        // Comes before the fault check, so help is shown even when the rest of the line is wrong.
        // The exit code is 1, since nothing was run.
        WriteUsage();
        return 1;
    }

    if (const std::optional<std::string> fault = command_line_fault(args)) {
        // A rollout client's arguments come from the rollout server, which
        // may know options this client does not: such a client runs with the
        // options it knows, as it always has, and says what it left aside.
        // What it needs and lacks, it says below.
        if (!BS::CheckOption(args, "-single")) {
            BS::PutTrace(*fault + " : RolloutClient -help lists the options", 1);
            return 1;
        }
        // rfind with position 0 is a prefix test. A single client goes on after every kind of
        // fault, but only an unknown option or a stray argument is traced as ignored; a missing
        // value is left to the checks of the mode itself.
        if (fault->rfind("Error unknown option", 0) == 0 || fault->rfind("Error unexpected argument", 0) == 0)
            BS::PutTrace(*fault + " : ignored", 1);
    }

    // 2. Single client.
    if (BS::CheckOption(args, "-single")) {
        ClientStartArguments a;
        KVXUnicodeString portText;
        // Both are required, since a client can't run without its server. The port is only fetched
        // as text here; its number is checked further down.
        if (!BS::CheckOptionWithArgument(args, "-port", portText) || !BS::CheckOptionWithArgument(args, "-host", a.host)) {
            BS::PutTrace("Error -single needs -host HostName and -port PortNumber of the rollout server", 1);
            WriteUsage();
            return 1;
        }
        a.usePath = BS::CheckOption(args, "-path") ? 1 : 0;
        if (!BS::CheckOptionWithArgument(args, "-type", a.hostType)) a.hostType = KVXUnicodeString("NoType");
        KVXUnicodeString folder;
        // Separates an absent option from a given one, because ChooseLogDirectory traces a refusal
        // only for a directory that was really asked for.
        bool given = BS::CheckOptionWithArgument(args, "-logdirectory", folder) != 0;
        if (ChooseLogDirectory(given ? &folder : nullptr, a.logDirectory, modes.fixedTempFolder) != 0) return 1;
        // With false, only values accepted from the command line are traced; the defaults apply
        // silently.
        read_ports(args, false, a.basePort, a.portRange);
        a.lifeTimeout = read_time_out(args, "-timeoutlife", "timeoutlife");
        a.waitTimeout = read_time_out(args, "-waittimeout", "waittimeout");
        // Unlike the port ranges, a bad port ends the run, because there is no default server port
        // for a client. Zero and negative numbers are refused too.
        if (!portText.ConvertToInteger(a.port) || a.port < 1) {
            BS::PutTrace("Error invalid -port value (", portText, ") : a port number of at least 1 is needed", 1);
            WriteUsage();
            return 1;
        }
        // The result is ignored on purpose: the log file is optional, and without it the field
        // keeps its initial value.
        BS::CheckOptionWithArgument(args, "-logfile", a.logFile);
        a.useGmt = BS::CheckOption(args, "-gmt") ? 1 : 0;
        AgentContext context;
        return modes.startClient(context, a) == 0 ? 0 : 1;
    }

    // 3. Control request.
    if (BS::CheckOptionWithArgument(args, "-host", value) &&
        (BS::CheckOption(args, "-close") || BS::CheckOption(args, "-info") ||
         (has_value(args, "-upgradeunix") && has_value(args, "-upgradewindows")) || has_value(args, "-kill") ||
         has_value(args, "-killtree") || has_value(args, "-forcekill") || has_value(args, "-forcekilltree"))) {
        // -host alone doesn't lead here: one of the control options must come with it, and an
        // upgrade needs both the Unix and the Windows command. The whole line is handed on, as the
        // request reads its own options from it.
        return modes.controlRequest(args) == 0 ? 0 : 1;
    }

    // 4. Console daemon.
    if (BS::CheckOption(args, "-noinstall")) {
        DaemonStartArguments a;
        auto port = number_option(args, "-port");
        // Here a missing or unusable port isn't an error; the daemon falls back to 1357.
        a.port = port && *port >= 1 ? *port : 1357;
        read_ports(args, true, a.basePort, a.portRange);
        KVXUnicodeString folder;
        bool given = BS::CheckOptionWithArgument(args, "-logdirectory", folder) != 0;
        if (ChooseLogDirectory(given ? &folder : nullptr, a.logDirectory, modes.fixedTempFolder) != 0) return 1;
        AgentContext context;
        // Both flags must be set before runDaemon, which receives this context and runs with it.
        context.consoleDaemon = 1;
        context.skipPasswordCheck = BS::CheckOption(args, "-nocheck") ? 1 : 0;
        // The daemon's own result becomes the exit code unchanged, unlike in the other modes.
        return modes.runDaemon(context, a);
    }

    // 5. Install.
    if (BS::CheckOption(args, "-install")) {
        ServiceInstallArguments a;
        auto port = number_option(args, "-port");
        // Only a positive port replaces the initial value in the structure; anything else is
        // passed over without a trace.
        if (port && *port > 0) a.port = *port;
        a.start = BS::CheckOption(args, "-start") ? 1 : 0;
        if (BS::CheckOptionWithArgument(args, "-installdirectory", value)) a.installDirectory = install_text(value);
        KVXUnicodeString name, password;
        if (BS::CheckOptionWithArgument(args, "-servicestartname", name) &&
            BS::CheckOptionWithArgument(args, "-password", password)) {
            // "-" reads the password from standard input, out of the process list.
            if (password == "-" && !ReadSecretLine(password, true)) return 1;
            // Name and password are taken together or not at all: with only one of them on the
            // line, both fields keep their initial values. A password line that can't be read has
            // already ended the run, before anything is installed.
            a.serviceStartName = install_text(name);
            a.password = install_text(password);
        }
        return modes.installService(a) == 1 ? 0 : 1;
    }

    // 6. Remove.
    if (BS::CheckOption(args, "-remove")) return modes.removeService() == 1 ? 0 : 1;

    // 7. Service.
    WriteUsage();
    // Reached when no mode option matched, which includes an empty command line and a line such as
    // "-port 2000" alone. The usage text is traced first, then the service start is tried.
    BS::PutTrace("StartBaseService is being called.", 1);
    return modes.startBaseService() == 1 ? 0 : 1;
}
