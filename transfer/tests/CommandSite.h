// A site for the command and session tests: the product's helper programs as
// small shell scripts, an authorized-command file, and a manager started on
// them.
//
//   bin/search_path        prints "word=/full/path" from bin/paths.txt (words
//                          "gen..." resolve to /opt/gen/WORD); fails otherwise
//   pbin/qrn_ls_site       on PATH; writes "site LOCALSITE" to its -out file
//   user/qrn_attach        a fake attach command that prints its argv
//   user/admin/qrn_transfer_ch_ws.sh
//                          writes an environment file from its arguments: the
//                          folder ws/WORKSPACE, MARKER=WORKSPACE, QRN_IMAGE
//                          when given, and QRN_CENTRAL_DB_ID (OTHER for the
//                          workspace "otherdb"); prints what it was given
//   event.sh               copies its event file into events/
//   tools/mycmd.exe        prints its arguments, one "[arg]" a line
#pragma once

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "ManagerFixture.h"
#include "Process.h"

namespace tm_fixture {

inline std::string program_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    return base::find_program(name, path ? path : "/usr/bin:/bin");
}

struct CommandSite : Site {
    CommandSite() {
        const std::string d = dir.str();
        dir.write("bin/paths.txt", "echo=" + program_path("echo") + "\nprintenv=" + program_path("printenv") +
                                       "\npwd=" + program_path("pwd") + "\nmycmd.exe=" + d + "/tools/mycmd.exe\n" +
                                       "find=C:\\WINDOWS\\System32\\find.exe\n");
        script("bin/search_path",
               "#!/bin/sh\n"
               "case \"$1\" in gen*) echo \"$1=/opt/gen/$1\"; exit 0;; esac\n"
               "exec awk -F= -v w=\"$1\" '$1 == w { print; found = 1; exit } END { exit !found }' \"" +
                   d + "/bin/paths.txt\"\n");
        script("pbin/qrn_ls_site", "#!/bin/sh\n[ \"$1\" = -program ] && [ \"$2\" = -out ] && echo 'site LOCALSITE' > \"$3\"\n");
        script("user/qrn_attach", "#!/bin/sh\nprintf 'attach:'\nfor a in \"$@\"; do printf ' [%s]' \"$a\"; done\necho\n");
        script("tools/mycmd.exe", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
        script("user/admin/qrn_transfer_ch_ws.sh",
               "#!/bin/sh\n"
               "ws=$1; shift\n"
               "img=; worv=\n"
               "while [ $# -gt 1 ]; do\n"
               "  case $1 in\n"
               "    -image) img=$2; shift 2;;\n"
               "    -no_image) img=none; shift;;\n"
               "    -no_worv) worv=yes; shift;;\n"
               "    *) echo \"unexpected $1\"; exit 3;;\n"
               "  esac\n"
               "done\n"
               "out=$1\n"
               "dir=\"" + d + "/ws/$ws\"\n"
               "mkdir -p \"$dir\" || exit 4\n"
               "db=CENTRAL1; [ \"$ws\" = otherdb ] && db=OTHER\n"
               "{ echo \"$dir\"; echo \"MARKER=$ws\"; [ -n \"$img\" ] && echo \"QRN_IMAGE=$img\";"
               " echo \"QRN_CENTRAL_DB_ID=$db\"; } > \"$out\"\n"
               "echo \"ch_ws $ws image=$img worv=$worv\"\n");
        script("event.sh", "#!/bin/sh\ncp \"$1\" \"" + d + "/events/\"\n");
        std::filesystem::create_directories(dir.path() / "events");
        std::filesystem::create_directories(dir.path() / "run");
        dir.write("cmds.txt", "echo printenv\n\tpwd mycmd.exe\n");
    }
    std::string path() const { return dir.str() + "/pbin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"); }
    EnvChanges manager_env(const EnvChanges& extra = {}) const {
        EnvChanges e = {{"PATH", path()}, {"QRN_CENTRAL_DB_ID", "CENTRAL1"}, {"MARKER", "manager"}};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    std::vector<std::string> args(std::vector<std::string> more = {}) const {
        std::vector<std::string> a = {"-cmdfile", dir.str() + "/cmds.txt", "-eventmanager", dir.str() + "/event.sh"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

// A free port outside the manager's search range (the system's own pick), so
// that these managers leave the range 1024-4999 to the tests of the search.
inline std::string free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return std::to_string(port);
}

// A manager of a command site on a port of its own, working in its folder run/.
struct SiteManager : Manager {
    SiteManager(const CommandSite& site, std::vector<std::string> more = {}, const EnvChanges& extra = {})
        : Manager(site, with_port(site.args(std::move(more))), site.manager_env(extra), site.dir.str() + "/run") {}
    static std::vector<std::string> with_port(std::vector<std::string> args) {
        if (std::find(args.begin(), args.end(), "-port") == args.end()) args.insert(args.end(), {"-port", free_port()});
        return args;
    }
};

// The reply of one request: its code and payload text (-1 and "" when none came).
struct Reply {
    int code = -1;
    std::string text;
    int type = -1;
};

inline Reply ask(int port, int type, const std::string& text, const std::string& id = "cli1") {
    Reply r;
    qrntm::MessagePtr m = request(port, type, text, id);
    if (!m) return r;
    r.code = m->code;
    r.text = m->payload_text();
    r.type = m->type;
    return r;
}

inline Reply cmd(int port, const std::string& line, const std::string& id = "cli1") {
    return ask(port, qrntm::MSG_CMD, line, id);
}

}  // namespace tm_fixture
