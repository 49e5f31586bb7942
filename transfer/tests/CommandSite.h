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

// The modification time the tests' PUTs give their files.
constexpr int64_t MTIME = 1600000000;

inline qrntm::MessagePtr make(int type, const std::string& payload, int route = qrntm::ROUTE_NONE) {
    return qrntm::new_message(type, route, payload.data(), payload.size());
}

inline bool send_on(int sock, qrntm::TransferMessage& m) {
    m.socket = sock;
    return qrntm::send_message(m, false) == 0;
}

// The fields of a PUT, and the size of the blocks its data goes in.
struct PutOptions {
    int mode = 0640;
    int64_t mtime = MTIME;
    int compression = 0;
    std::string platform = "UNIX";
    std::string id = "cli1";
    size_t block = 1 << 20;
};

// A PUT of `data` to `path`: the reply (code -1 when none came).
inline Reply put(int port, const std::string& path, const std::string& data, const PutOptions& o = {}) {
    Reply r;
    Connection c(port);
    if (c.sock < 0 || !c.read()) return r;
    auto req = make(qrntm::MSG_PUT,
                    qrntm::text_payload(std::to_string(o.mode) + " " + std::to_string(o.mtime) + " " +
                                        std::to_string(o.compression) + " " + path));
    req->code = 1;
    req->client_id = o.id;
    req->platform = o.platform;
    if (!send_on(c.sock, *req)) return r;
    for (size_t off = 0; off < data.size(); off += o.block) {
        auto b = make(qrntm::ACK, data.substr(off, o.block));
        if (!send_on(c.sock, *b)) return r;
    }
    auto end = make(qrntm::ACK, "");
    if (!send_on(c.sock, *end)) return r;
    qrntm::MessagePtr m = c.read();
    if (!m) return r;
    r.code = m->code;
    r.text = m->payload_text();
    r.type = m->type;
    return r;
}

struct Got {
    int code = -1;
    std::string status;  // the status reply's text
    std::vector<uint64_t> blocks;
    std::string data;
    bool closed = false;  // the manager closed the connection after the last reply
};

inline Got get(int port, const std::string& path, int compression = 0, const std::string& platform = "UNIX",
        const std::string& id = "cli1") {
    Got g;
    Connection c(port);
    if (c.sock < 0 || !c.read()) return g;
    auto req = make(qrntm::MSG_GET, qrntm::text_payload(path));
    req->value = compression;
    req->client_id = id;
    req->platform = platform;
    if (!send_on(c.sock, *req)) return g;
    qrntm::MessagePtr st = c.read();
    if (!st) return g;
    g.code = st->code;
    g.status = st->payload_text();
    if (g.code == 0) {
        while (qrntm::MessagePtr b = c.read()) {
            g.blocks.push_back(b->size());
            g.data += b->payload;
            if (b->size() == 0 || b->code != 0) break;
        }
    }
    g.closed = c.closed_silently();
    return g;
}

}  // namespace tm_fixture
