// qrn_test_client: a test tool of the file server's end-to-end tests, not a
// deliverable. One connection to a server runs a script of requests and
// prints what it sends and every reply in a stable form.
//
//   qrn_test_client [-server HOST:PORT] [-source ADDRESS] [SCRIPT]
//
// -source binds the connection to a local address first (127.0.0.2 …).
// With QRN_TEST_CLIENT_SAVE set to a folder, the data of every item a get
// returns is also written to the file named by the item's content ident in
// that folder.
//
// The server is -server, else QRN_FILE_SERVER. The script is the file SCRIPT,
// else the standard input: one command a line, words separated by blanks, a
// word's %XX standing for the byte XX; blank lines and lines starting with
// '#' are skipped. Requests wait for the server's replies:
//   context [HOST OS USER PID FLAG]      begin|commit1|commit2|rollback NAME
//   put ITEM...                          (ITEM: CONTENT:ELEMENT:BINARY:DATA, CONTENT "-"
//                                         for an item not sent; DATA a text, @FILE, or #N
//                                         for N bytes of a pattern; z@FILE: the file's bytes
//                                         sent as the store's compressed stream, as the
//                                         real clients send them)
//   get NAME...   stat NAME...           (the client's status 0 follows the server's)
//   delete NAME...                       admin OP [TEXT]
// Single messages, sent without waiting:
//   status S   send-request KIND COUNT NAME... (COUNT may differ from the names)   send-header CONTENT ELEMENT BINARY SIZE TIME
//   send-data SIZE LAST DATA   send-admin OP TEXT   send-trans OP NAME
//   send-context HOST OS USER PID FLAG   send-raw HEX (bytes as they are)
// and: recv (replies up to the next status), wait-close (replies until the
// server closes), sleep MS.
//
// Output: "> " and the command, "< " and each reply; "< closed" when the
// server closes the connection (the script then ends). Exit status 0 when the
// script ran, 1 on a usage or connection error, 3 when a reply did not come
// within 10 seconds (QRN_TEST_CLIENT_WAIT_S seconds when that is set, for
// tests whose server stops at every sync for a while).
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "QRNFCSIdent.h"
#include "QRNFCSMessage.h"
#include "QRNFCSServer.h"
#include "QRNPFSCompress.h"
#include "qrnbasic.h"

namespace {

int wait_seconds() {
    static const int seconds = [] {
        const char* v = std::getenv("QRN_TEST_CLIENT_WAIT_S");
        const long long n = v ? std::strtoll(v, nullptr, 10) : 0;
        return n > 0 && n <= 86400 ? static_cast<int>(n) : 10;
    }();
    return seconds;
}
constexpr size_t kBlock = 16384;

std::string shown(const char* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x21 || c > 0x7E || c == '%' || c == '"') {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
std::string shown(const char* s) { return s ? shown(s, std::strlen(s)) : ""; }

uint32_t fnv(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    return h;
}

std::string unescape(const std::string& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == '%' && i + 2 < w.size() + 0 && std::isxdigit(static_cast<unsigned char>(w[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(w[i + 2]))) {
            out += static_cast<char>(std::stoi(w.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += w[i];
        }
    }
    return out;
}

std::string g_save_dir;     // QRN_TEST_CLIENT_SAVE
std::ofstream g_save_file;  // the current get item's data

struct Reply {
    int subtype = -1;
    int status = 0;
};

std::vector<std::string> g_lines;
Reply g_last;

void dispatch(void* message, void*) {
    auto* m = static_cast<vm_message*>(message);
    std::ostringstream o;
    g_last.subtype = m->subtype;
    switch (m->subtype) {
    case VM_VERSION: o << "version " << m->version.version; break;
    case VM_STATUS:
        g_last.status = m->status.status;
        o << "status " << m->status.status;
        if (*m->status.text) o << " \"" << shown(m->status.text) << '"';
        break;
    case VM_HEADER: {
        const auto& h = m->header;
        if (!g_save_dir.empty()) {
            g_save_file.close();
            g_save_file.open(g_save_dir + "/" + h.content, std::ios::binary | std::ios::trunc);
        }
        o << "header \"" << shown(h.content) << "\" \"" << shown(h.element) << "\" binary " << h.binary << " size "
          << static_cast<int32_t>(h.size) << " time " << static_cast<int32_t>(h.time);
        break;
    }
    case VM_DATA: {
        const auto& d = m->data;
        if (g_save_file.is_open() && d.length > 0) g_save_file.write(d.bytes, d.length);
        if (g_save_file.is_open() && d.last) g_save_file.close();
        o << "data size " << d.size << " length " << d.length << " last " << d.last;
        if (d.length <= 64)
            o << " \"" << shown(d.bytes, static_cast<size_t>(d.length)) << '"';
        else
            o << " fnv " << std::hex << fnv(d.bytes, static_cast<size_t>(d.length)) << std::dec;
        break;
    }
    case VM_ELEMENT:
        o << "element \"" << shown(m->element.element) << "\" \"" << shown(m->element.directory) << "\" \""
          << shown(m->element.archive) << '"';
        break;
    case VM_RESOURCES: {
        const auto& r = m->resources;
        o << "resources " << r.shm_total << ' ' << r.shm_free << ' ' << r.data_total << ' ' << r.data_free << ' '
          << r.files_total << ' ' << r.files_free;
        break;
    }
    case VM_STATE: o << "state stopping " << m->state.stopping << " locked " << m->state.locked; break;
    case VM_TASK: {
        const auto& t = m->task;
        o << "task " << t.task_id << " state " << t.task_state << " transaction " << t.trans_state << " \""
          << shown(t.host) << "\" \"" << shown(t.system) << "\" \"" << shown(t.user) << "\" " << t.pid;
        break;
    }
    case VM_VERSION_RECORD: {
        const auto& v = m->version_record;
        o << "version_record \"" << shown(v.content) << "\" \"" << shown(v.directory) << "\" \"" << shown(v.archive)
          << "\" flags " << v.flags << " offset " << v.offset << " size " << v.size << " compressed " << v.compressed;
        break;
    }
    default: o << "subtype " << m->subtype; break;
    }
    g_lines.push_back(o.str());
    mem_free(message);
}

class Client {
public:
    explicit Client(msg_connection* c) : c_(c) {}
    ~Client() { msg_clnt_stop(c_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool closed() const { return closed_; }
    int failure() const { return failure_; }

    // Reads one reply and prints it; false when the connection closed or failed.
    bool receive() {
        if (closed_) return false;
        int w = net_wait_readable(c_->sock, wait_seconds());
        if (w == 0) {
            std::cout << "< timeout" << std::endl;
            failure_ = 3;
            closed_ = true;
            return false;
        }
        int r = w < 0 ? -1 : msg_recv(c_, nullptr, 1);
        for (const auto& l : g_lines) std::cout << "< " << l << '\n';
        g_lines.clear();
        if (r <= 0) {
            if (r < 0) err_clear();  // a reset connection reads as closed
            std::cout << "< closed" << std::endl;
            closed_ = true;
            return false;
        }
        std::cout.flush();
        return true;
    }
    // Replies up to and with the next status.
    bool until_status() {
        while (receive())
            if (g_last.subtype == VM_STATUS) return true;
        return false;
    }
    void send(const vm_message& m) {
        if (!closed_ && msg_send(&m, c_, 1) < 0) {
            err_clear();
            std::cout << "< send failed" << std::endl;
        }
    }
    void send_raw(const std::string& bytes) {
        if (!closed_ && ::send(c_->sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
            std::cout << "< send failed" << std::endl;
    }
    msg_connection* connection() { return c_; }

private:
    msg_connection* c_;
    bool closed_ = false;
    int failure_ = 0;
};

vm_message request(int kind, int count, std::vector<std::string>& names, std::vector<char*>& ptrs) {
    ptrs.clear();
    for (auto& n : names) ptrs.push_back(n.data());
    ptrs.push_back(nullptr);
    vm_message m;
    m.subtype = VM_REQUEST;
    m.request = {kind, count, ptrs.data()};
    return m;
}

// The store's compressed stream of `plain`.
bool compressed(const std::string& plain, std::string& out) {
    comp_ctx* ctx = comp_alloc();
    if (!ctx) return false;
    out.clear();
    bool ok = comp_begin(
                  ctx,
                  [](int32_t, int32_t length, int, const uint8_t* bytes, void* user, void*, void*) {
                      static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), size_t(length));
                      return 0;
                  },
                  &out, nullptr, nullptr) == 0;
    ok = ok && comp_compress(ctx, int64_t(plain.size()), plain.data()) == 0 && comp_end(ctx) == 0;
    comp_free(ctx);
    return ok;
}

// An item's bytes as sent; `plain` gets the size they stand for (-1: their own).
bool item_data(const std::string& spec, std::string& out, int64_t* plain = nullptr) {
    if (plain) *plain = -1;
    if (spec.rfind("z@", 0) == 0) {
        std::string bytes;
        if (!item_data(spec.substr(1), bytes) || !compressed(bytes, out)) return false;
        if (plain) *plain = int64_t(bytes.size());
        return true;
    }
    if (!spec.empty() && spec[0] == '@') {
        std::ifstream f(spec.substr(1), std::ios::binary);
        if (!f) return false;
        std::ostringstream s;
        s << f.rdbuf();
        out = s.str();
        return true;
    }
    if (!spec.empty() && spec[0] == '#') {
        long n = std::strtol(spec.c_str() + 1, nullptr, 10);
        if (n < 0) return false;
        out.resize(static_cast<size_t>(n));
        for (long i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        return true;
    }
    out = spec;
    return true;
}

// Sends an item's bytes in blocks; a compressed item's plain size goes with
// its last block.
void send_data(Client& c, const std::string& bytes, int64_t plain = -1) {
    size_t at = 0;
    do {
        size_t n = std::min(kBlock, bytes.size() - at);
        const bool last = at + n >= bytes.size();
        const int32_t plain_size = plain < 0 ? static_cast<int32_t>(n) : last ? static_cast<int32_t>(plain) : 0;
        vm_message m;
        m.subtype = VM_DATA;
        m.data = {plain_size, static_cast<int32_t>(n), last ? 1u : 0u, bytes.data() + at};
        c.send(m);
        at += n;
    } while (at < bytes.size());
}

int to_int(const std::string& s) { return static_cast<int>(std::strtoll(s.c_str(), nullptr, 0)); }

// Runs one command; false on a bad command.
bool run(Client& c, const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    auto arg = [&w](size_t i, const char* def = "") { return i < w.size() ? w[i] : std::string(def); };
    std::vector<std::string> names(w.begin() + 1, w.end());
    std::vector<char*> ptrs;
    vm_message m;
    if (cmd == "context" || cmd == "send-context") {
        m.subtype = VM_CONTEXT;
        std::string host = arg(1, "testhost"), os = arg(2, "LINUX"), user = arg(3, "tester");
        m.context = {host.c_str(), os.c_str(), user.c_str(), to_int(arg(4, "1")), static_cast<uint32_t>(to_int(arg(5, "0")))};
        c.send(m);
        if (cmd == "context") c.until_status();
    } else if (cmd == "begin" || cmd == "commit1" || cmd == "commit2" || cmd == "rollback" || cmd == "send-trans") {
        int op = cmd == "begin" ? 0 : cmd == "commit1" ? 1 : cmd == "commit2" ? 2 : cmd == "rollback" ? 3 : to_int(arg(1));
        std::string name = cmd == "send-trans" ? arg(2) : arg(1);
        m.subtype = VM_TRANSACTION;
        m.transaction = {op, name.c_str()};
        c.send(m);
        if (cmd != "send-trans") c.until_status();
    } else if (cmd == "delete" || cmd == "get" || cmd == "stat") {
        int kind = cmd == "delete" ? VM_REQ_DELETE : cmd == "get" ? VM_REQ_GET : VM_REQ_STAT;
        c.send(request(kind, static_cast<int>(names.size()), names, ptrs));
        if (c.until_status() && kind != VM_REQ_DELETE) {
            vm_message s;
            s.subtype = VM_STATUS;
            s.status = {0, nullptr};
            c.send(s);
        }
    } else if (cmd == "put") {
        struct Item {
            std::string content, element, data;
            uint32_t binary = 0;
            bool sent = true;
            int64_t plain = -1;
        };
        std::vector<Item> items;
        std::vector<std::string> contents;
        for (size_t i = 1; i < w.size(); ++i) {
            Item it;
            std::vector<std::string> parts;
            std::string rest = w[i];
            for (int k = 0; k < 3; ++k) {
                size_t colon = rest.find(':');
                if (colon == std::string::npos) return false;
                parts.push_back(rest.substr(0, colon));
                rest = rest.substr(colon + 1);
            }
            it.sent = parts[0] != "-";
            it.content = it.sent ? parts[0] : std::string(IDENT_NULL);
            it.element = it.sent ? parts[1] : std::string(LONG_IDENT_NULL);
            it.binary = static_cast<uint32_t>(to_int(parts[2]));
            if (!item_data(rest, it.data, &it.plain)) return false;
            contents.push_back(it.sent ? it.content : std::string(IDENT_NULL));
            items.push_back(std::move(it));
        }
        c.send(request(VM_REQ_PUT, static_cast<int>(contents.size()), contents, ptrs));
        for (const Item& it : items) {
            uint32_t size = !it.sent ? 0 : static_cast<uint32_t>(it.plain >= 0 ? it.plain : int64_t(it.data.size()));
            if (vm_send_header(c.connection(), it.content.c_str(), it.element.c_str(), it.binary, size, 0) < 0) break;
            if (it.sent) send_data(c, it.data, it.plain);
        }
        vm_message s;
        s.subtype = VM_STATUS;
        s.status = {0, nullptr};
        c.send(s);
        c.until_status();
    } else if (cmd == "admin" || cmd == "send-admin") {
        std::string text = arg(2);
        m.subtype = VM_ADMIN;
        m.admin = {to_int(arg(1)), text.c_str()};
        c.send(m);
        if (cmd == "admin" && c.until_status()) {
            vm_message s;
            s.subtype = VM_STATUS;
            s.status = {0, nullptr};
            c.send(s);
        }
    } else if (cmd == "status") {
        m.subtype = VM_STATUS;
        m.status = {to_int(arg(1)), nullptr};
        c.send(m);
    } else if (cmd == "send-request") {
        std::vector<std::string> n(w.size() > 3 ? w.begin() + 3 : w.end(), w.end());
        const int count = to_int(arg(2));
        if (count == static_cast<int>(n.size())) {
            c.send(request(to_int(arg(1)), count, n, ptrs));
        } else {
            // A count that differs from the names given: the frame is built
            // here, as the message layer writes it (big-endian words, strings
            // as a length and their bytes).
            std::string body;
            auto word = [&body](uint32_t v) {
                for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((v >> shift) & 0xFF);
            };
            word(VM_MESSAGE_TYPE);
            word(VM_SET_VERSION);
            word(VM_REQUEST);
            word(static_cast<uint32_t>(to_int(arg(1))));
            word(static_cast<uint32_t>(count));
            for (const auto& name : n) {
                word(static_cast<uint32_t>(name.size()));
                body += name;
            }
            std::string frame;
            std::swap(frame, body);
            word(static_cast<uint32_t>(frame.size()));
            c.send_raw(body + frame);
        }
    } else if (cmd == "send-header") {
        std::string content = arg(1), element = arg(2);
        if (vm_send_header(c.connection(), content.c_str(), element.c_str(), static_cast<uint32_t>(to_int(arg(3))),
                           static_cast<uint32_t>(std::strtoll(arg(4).c_str(), nullptr, 0)),
                           static_cast<uint32_t>(to_int(arg(5)))) < 0)
            err_clear();
    } else if (cmd == "send-data") {
        std::string bytes;
        if (!item_data(arg(3), bytes)) return false;
        m.subtype = VM_DATA;
        m.data = {to_int(arg(1)), static_cast<int32_t>(bytes.size()), static_cast<uint32_t>(to_int(arg(2))), bytes.data()};
        c.send(m);
    } else if (cmd == "send-raw") {
        std::string hex = arg(1), bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        c.send_raw(bytes);
    } else if (cmd == "recv") {
        c.until_status();
    } else if (cmd == "wait-close") {
        while (c.receive()) {
        }
    } else if (cmd == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(to_int(arg(1))));
    } else {
        return false;
    }
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(unescape(w));
    return out;
}

int usage(const char* program) {
    std::cerr << "usage: " << program << " [-server HOST:PORT] [-source ADDRESS] [SCRIPT]\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ErrorProcessingStart();
    std::string server = std::getenv("QRN_FILE_SERVER") ? std::getenv("QRN_FILE_SERVER") : "";
    std::string script, source;
    if (const char* save = std::getenv("QRN_TEST_CLIENT_SAVE")) g_save_dir = save;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-server" && i + 1 < argc) server = argv[++i];
        else if (a == "-source" && i + 1 < argc) source = argv[++i];
        else if (a.size() > 1 && a[0] == '-') return usage(argv[0]);
        else if (script.empty()) script = a;
        else return usage(argv[0]);
    }
    size_t colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0) return usage(argv[0]);
    const std::string host = server.substr(0, colon);
    const int port = std::atoi(server.c_str() + colon + 1);

    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            std::cerr << argv[0] << ": cannot read " << script << '\n';
            return 1;
        }
    }
    std::istream& in = script.empty() ? std::cin : file;

    net_start();
    if (vm_register() < 0) return 1;
    msg_connection* conn = nullptr;
    if (source.empty()) {
        conn = msg_clnt_start(host.c_str(), port, dispatch);
    } else {
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0 || inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1 ||
            ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
            ::connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) {
            std::cerr << argv[0] << ": cannot connect from " << source << ": " << std::strerror(errno) << '\n';
            if (sock >= 0) ::close(sock);
            return 1;
        }
        conn = msg_connection_adopt(sock, dispatch, server.c_str());
    }
    if (!conn) {
        err_display();
        return 1;
    }
    Client c(conn);
    c.receive();  // the protocol version
    int lineno = 0;
    for (std::string line; !c.closed() && std::getline(in, line);) {
        ++lineno;
        std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#') continue;
        std::cout << "> " << line << std::endl;
        if (!run(c, w)) {
            std::cerr << argv[0] << ": line " << lineno << ": bad command: " << line << '\n';
            return 1;
        }
    }
    net_stop();
    return c.failure();
}
