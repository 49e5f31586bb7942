// tmclient: the transfer manager's test client (a test tool, not a
// deliverable). It opens one connection, reads the greeting, sends requests
// with chosen header fields and payloads, and prints every reply in a stable
// form. Its command line is the usage text below (tmclient -h prints it).
#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QRNTMMessage.h"
#include "QRNTransferCommon.h"
#include "StagedFile.h"

using namespace qrntm;

namespace {

// One request of the command line and what to do once it is sent. A header field left unset keeps
// the value that new_message() gives it.
struct RequestSpec {
    int type = ACK;
    std::optional<int> lead, version, route, number, pid, value, code;
    // The outer optional says whether the option was given, the inner one whether the field has a
    // value. So -user "" sets the outer and leaves the inner empty, which clears the field instead
    // of leaving it alone.
    std::optional<std::optional<std::string>> id, user, host, platform;
    std::string payload;
    // When set, these bytes replace the message and the header and payload options of the request
    // have no effect. Being optional, it tells an empty -raw from none.
    std::optional<std::string> raw;
    std::string put_file;
    uint64_t block = 1000000;
    // When unset, the number depends on the request's place in the list; main works it out after
    // sending.
    std::optional<int> replies;
    bool no_reply = false;
    std::string save;
    int hold_ms = 0;
};

const char kUsage[] =
    "usage: tmclient -port P [-addr A] [-source S] [-timeout MS] [-long] [-no-greeting]\n"
    "                REQUEST [: REQUEST] ...\n"
    "       tmclient -h | --help\n"
    "\n"
    "  -addr A        the manager's IPv4 address (default 127.0.0.1)\n"
    "  -source S      bind the connection to local address S first (127.0.0.2 ...)\n"
    "  -timeout MS    limit of every wait (default 10000)\n"
    "  -long          a relayed connection: the first request (MSG_ROUTE) goes in\n"
    "                 the short header form, every later message and every reply\n"
    "                 in the long form\n"
    "  -no-greeting   do not wait for the greeting\n"
    "\n"
    "A REQUEST is a type (a name such as MSG_CMD or ACK, or a number) and options:\n"
    "  -id W -user W -host W -platform W     header words (\"\" leaves the field empty)\n"
    "  -lead N -version N -route N -number N -pid N -value N -code N\n"
    "  -text T        payload: the text and its terminating zero\n"
    "  -bytes T       payload: the text as it is, %XX standing for the byte XX\n"
    "  -size N        payload: N bytes of a pattern\n"
    "  -payload-file F   payload: the bytes of file F\n"
    "  -raw T         send the bytes of T (%XX escapes) in place of a message\n"
    "  -put F [-block N]  then stream file F as ACK blocks of N bytes (default\n"
    "                 1000000) and an empty ACK\n"
    "  -replies N     read N replies (default: none for a request followed by\n"
    "                 another, until the manager closes for the last one, which\n"
    "                 fails when it closes before any reply)\n"
    "  -no-reply      a request the manager answers by closing the connection\n"
    "                 (MSG_STOP, MSG_FINISH ...): read until it closes, none due\n"
    "  -save F        write the payloads of the replies after the first to F,\n"
    "                 once the first had code 0 and an empty reply ended them\n"
    "                 (until then F is left as it was)\n"
    "  -hold MS       then keep the connection open MS milliseconds\n"
    "\n"
    "Output: \"> \" and each message sent (its type and size); \"< \" and each\n"
    "message received: the type's name and the header fields in a fixed order,\n"
    "then \"  payload: \" and the payload with \"\\0\" for a zero byte, \"\\\\\" for a\n"
    "backslash, \"\\n\" for a line feed and \"\\xHH\" for any other byte outside\n"
    "printable ASCII. \"< closed\" when the manager closes the connection,\n"
    "\"< timeout\" when a wait passes its limit, \"< invalid: REASON\" for bytes that\n"
    "are no message. Exit status 0, 1 for a bad command line or a failed connect,\n"
    "2 when the greeting does not come, 3 when a request fails: a wait passes its\n"
    "limit, bytes are no message, a send fails, the manager closes the connection\n"
    "before the replies of -replies N (or, for the last request without -replies\n"
    "or -no-reply, before any reply), or a -save transfer does not end whole.\n";

// A command line that cannot be used: what is wrong, then the usage text.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "tmclient: %s\n%s", why.c_str(), kUsage);
    std::exit(1);
}

// A failure after the command line was read.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "tmclient: %s\n", why.c_str());
    std::exit(1);
}

// Turns each %XX into one byte and keeps a percent sign that two hex digits do not follow. "a%00b"
// gives three bytes, the middle one zero, while "50%" and "%4g" stay as they are.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Both digits were tested above, so stoi cannot throw here. Skipping them keeps a
            // decoded percent sign from starting another escape: "%2541" gives "%41".
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Makes a payload printable on one line. A backslash is doubled, so an escape in the output cannot
// be mistaken for text: the bytes 41 00 0D print as A\0\x0D, and a backslash followed by 0 as \\0.
std::string escape(const std::string& s) {
    std::string out;
    char buf[8];
    // Going through unsigned char keeps bytes from 0x80 up positive, so they pass the range test
    // and print as exactly two hex digits.
    for (unsigned char c : s) {
        if (c == '\0')
            out += "\\0";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c > 0x7e) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Takes the file as it is, zero bytes included, and ends the program when it cannot be opened. An
// empty file gives an empty string.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of option `opt` as a decimal number.
int number(const char* opt, const char* s) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    // Refuses an empty word and anything left after the digits, such as "12x". Negative numbers
    // pass, so header fields can be given unusual values.
    if (!*s || *end) usage(std::string(opt) + " takes a number, not \"" + s + "\"");
    return static_cast<int>(v);
}

// Tries the word as a name, then with MSG_ in front, and last as a number, so CMD and MSG_CMD mean
// the same. A number is not checked against the known types, which lets a test send one that has
// no name.
int parse_type(const std::string& w) {
    if (auto t = message_type_from_name(w)) return *t;
    if (auto t = message_type_from_name("MSG_" + w)) return *t;
    char* end = nullptr;
    const long v = std::strtol(w.c_str(), &end, 10);
    if (w.empty() || *end) {
        // An option unknown to the first loop of main ends up here as a type, hence the separate
        // message. For an empty word w[0] is the closing zero, so it gets the second message.
        if (w[0] == '-') usage("unknown option " + w);
        usage("not a message type: " + w + " (a name such as MSG_CMD or ACK, or a number)");
    }
    return static_cast<int>(v);
}

void print_message(const TransferMessage& m, bool show_payload) {
    const char* name = message_type_name(m.type);
    auto word = [](const std::optional<std::string>& s) { return s ? *s : std::string("<none>"); };
    std::printf("< %s lead=%d version=%d route=%d type=%d value=%d code=%d id=%s user=%s host=%s platform=%s "
                "size=%llu number=%d pid=%d socket=%d\n",
                name ? name : "UNKNOWN", m.lead, m.version, m.route_code, m.type, m.value, m.code,
                word(m.client_id).c_str(), word(m.user).c_str(), word(m.host).c_str(), word(m.platform).c_str(),
                static_cast<unsigned long long>(m.size()), m.number, m.pid, m.socket);
    if (show_payload && m.size() > 0) std::printf("  payload: %s\n", escape(m.payload).c_str());
    std::fflush(stdout);
}

// Reads one message; none when there is none (the reason printed, and in
// `failure` when asked for).
MessagePtr receive(int sock, bool long_form, MsgFailure* failure = nullptr) {
    MessagePtr m = get_message(sock, long_form);
    if (!m) {
        // The caller gets the reason as well as the printed line, because main decides from it
        // whether the end of the replies is a failure.
        if (failure) *failure = get_message_failure();
        switch (get_message_failure()) {
        case MsgFailure::timed_out:
            std::printf("< timeout\n");
            break;
        case MsgFailure::malformed:
            std::printf("< invalid: %s", get_last_error_message().c_str());
            break;
        default:
            std::printf("< closed\n");
        }
        std::fflush(stdout);
    }
    return m;
}

// Sends on `sock` by way of the message's own socket field. The line is printed and flushed before
// the send, so the transcript shows the attempt even when it fails or blocks.
bool send_one(int sock, TransferMessage& m, bool long_form) {
    m.socket = sock;
    const char* name = message_type_name(m.type);
    std::printf("> %s type=%d size=%llu\n", name ? name : "UNKNOWN", m.type,
                static_cast<unsigned long long>(m.size()));
    std::fflush(stdout);
    if (send_message(m, long_form) != 0) {
        std::printf("> send failed: %s\n", std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string addr = "127.0.0.1", source;
    int port = 0, timeout_ms = 10000;
    bool long_form = false, greeting = true;
    std::vector<RequestSpec> requests;
    int i = 1;
    // Returns the word after the current option and moves `i` onto it; the loop's own ++i then
    // goes on to the next option. With -port at 1 and its value at 2, `i` is 2 on return and 3 in
    // the next round. Both parsing loops share it through the captured `i`.
    auto need = [&](const char* opt) -> const char* {
        if (i + 1 >= argc) usage(std::string("missing value of ") + opt);
        return argv[++i];
    };
    // Connection options come first. The first word that is not one of them ends this loop and is
    // read as the type of the first request.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-port")
            port = number("-port", need("-port"));
        else if (a == "-addr")
            addr = need("-addr");
        else if (a == "-source")
            source = need("-source");
        else if (a == "-timeout")
            timeout_ms = number("-timeout", need("-timeout"));
        else if (a == "-long")
            long_form = true;
        else if (a == "-no-greeting")
            greeting = false;
        else
            break;
    }
    while (i < argc) {
        RequestSpec r;
        r.type = parse_type(argv[i++]);
        // Options belong to the request until a lone ":" or the end of the line. When an option is
        // repeated, the last value holds.
        for (; i < argc && std::string(argv[i]) != ":"; ++i) {
            std::string a = argv[i];
            // An empty value comes back as no value; stored in the outer optional of the request,
            // it still counts as given.
            auto word = [&]() -> std::optional<std::string> {
                std::string v = need(a.c_str());
                if (v.empty()) return std::nullopt;
                return v;
            };
            if (a == "-id") r.id = word();
            else if (a == "-user") r.user = word();
            else if (a == "-host") r.host = word();
            else if (a == "-platform") r.platform = word();
            else if (a == "-lead") r.lead = number("-lead", need("-lead"));
            else if (a == "-version") r.version = number("-version", need("-version"));
            else if (a == "-route") r.route = number("-route", need("-route"));
            else if (a == "-number") r.number = number("-number", need("-number"));
            else if (a == "-pid") r.pid = number("-pid", need("-pid"));
            else if (a == "-value") r.value = number("-value", need("-value"));
            else if (a == "-code") r.code = number("-code", need("-code"));
            else if (a == "-text") r.payload = text_payload(need("-text"));
            else if (a == "-bytes") r.payload = unescape(need("-bytes"));
            else if (a == "-size") r.payload = std::string(static_cast<size_t>(number("-size", need("-size"))), 'x');
            else if (a == "-payload-file") r.payload = read_whole(need("-payload-file"));
            else if (a == "-raw") r.raw = unescape(need("-raw"));
            else if (a == "-put") r.put_file = need("-put");
            else if (a == "-block") r.block = static_cast<uint64_t>(number("-block", need("-block")));
            else if (a == "-replies") r.replies = number("-replies", need("-replies"));
            else if (a == "-no-reply") r.no_reply = true;
            else if (a == "-save") r.save = need("-save");
            else if (a == "-hold") r.hold_ms = number("-hold", need("-hold"));
            else usage("unknown option " + a);
        }
        // A ":" at the very end adds no request, as the outer loop then stops; two in a row make
        // the second be read as a type, which usage() refuses.
        if (i < argc) ++i;  // the ":"
        requests.push_back(std::move(r));
    }
    if (port <= 0) usage("-port is required");
    // Without a request there is still the greeting to read and print, so only the two together
    // leave nothing to do.
    if (requests.empty() && !greeting) usage("nothing to do");

    qrn_set_io_timeout(timeout_ms);
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail(std::string("socket: ") + std::strerror(errno));
    // Binding before the connect fixes the address the manager sees the connection come from. The
    // port stays 0, so the system picks one.
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) usage("bad source address " + source);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
            fail("cannot bind to " + source + ": " + std::strerror(errno));
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, addr.c_str(), &remote.sin_addr) != 1) usage("bad address " + addr);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) {
        // Goes to standard output as part of the transcript, where fail() would write to standard
        // error; the exit status is 1 either way.
        std::printf("connect failed: %s\n", std::strerror(errno));
        return 1;
    }
    // Why a request failed; the first failure ends the run with status 3.
    std::string failed;
    if (greeting) {
        // The greeting is read in the short form even with -long, since the long form starts only
        // after the first request.
        MessagePtr g = receive(sock, false);
        if (!g) return 2;
        print_message(*g, true);
    }
    for (size_t n = 0; n < requests.size(); ++n) {
        const RequestSpec& r = requests[n];
        const bool last = n + 1 == requests.size();
        if (r.raw) {
            std::printf("> raw size=%zu\n", r.raw->size());
            std::fflush(stdout);
            // MSG_NOSIGNAL turns a write to a closed connection into an error that can be
            // reported, where SIGPIPE would end the program.
            if (::send(sock, r.raw->data(), r.raw->size(), MSG_NOSIGNAL) < 0) {
                std::printf("> send failed: %s\n", std::strerror(errno));
                failed = std::string("a send failed: ") + std::strerror(errno);
                break;
            }
        } else {
            // The message is built with its defaults first, then only the fields named on the
            // command line are replaced. The size follows from the payload and has no option of
            // its own.
            MessagePtr m = new_message(r.type, r.route.value_or(ROUTE_NONE), r.payload.data(), r.payload.size());
            if (r.lead) m->lead = *r.lead;
            if (r.version) m->version = *r.version;
            if (r.number) m->number = *r.number;
            if (r.pid) m->pid = *r.pid;
            if (r.value) m->value = *r.value;
            if (r.code) m->code = *r.code;
            if (r.id) m->client_id = *r.id;
            if (r.user) m->user = *r.user;
            if (r.host) m->host = *r.host;
            if (r.platform) m->platform = *r.platform;
            // With -long the first request still goes in the short form and those after it in the
            // long one. The -put blocks below use the long form even behind the first request, as
            // they are later messages.
            if (!send_one(sock, *m, long_form && n > 0)) {
                failed = std::string("a send failed: ") + std::strerror(errno);
                break;
            }
        }
        if (!r.put_file.empty()) {
            // Read only now, so a file that cannot be opened ends the program after this request
            // and the earlier ones have been sent.
            std::string data = read_whole(r.put_file);
            bool ok = true;
            for (uint64_t off = 0; ok && off < data.size(); off += r.block) {
                // The last block takes what is left: 2500000 bytes in blocks of 1000000 go out as
                // 1000000, 1000000 and 500000. An empty file sends no block, only the closing
                // message.
                uint64_t len = std::min<uint64_t>(r.block, data.size() - off);
                MessagePtr b = new_message(ACK, ROUTE_ONE_WAY, data.data() + off, len);
                ok = send_one(sock, *b, long_form);
            }
            MessagePtr end = new_message(ACK, ROUTE_REPLY_END, nullptr, 0);
            // After a failed block the closing message is not sent, so the manager is not told
            // that a cut-off file is complete.
            if (!ok || !send_one(sock, *end, long_form)) {
                failed = std::string("a send failed: ") + std::strerror(errno);
                break;
            }
        }
        // -1 means reading until the connection closes or a wait fails. Three requests without
        // reply options get 0, 0 and -1, so replies to the first two stay in the socket and are
        // read as replies to the third.
        const int want = r.no_reply ? -1 : r.replies.value_or(last ? -1 : 0);
        // -save: the blocks go to a temporary file beside F, which becomes F
        // only once the transfer has ended whole.
        std::string error;
        std::optional<base::StagedFile> save =
            r.save.empty() ? std::nullopt : base::StagedFile::create(r.save, error);
        if (!r.save.empty() && !save) fail("cannot write " + r.save + ": " + error);
        // The saved transfer: its data under way until the empty block ends
        // it, or refused by a reply whose code is not 0.
        enum class Transfer { under_way, whole, refused } transfer = Transfer::under_way;
        int refusal = 0;
        bool closed = false;
        int got = 0;
        for (; want < 0 || got < want; ++got) {
            MsgFailure why = MsgFailure::closed;
            MessagePtr reply = receive(sock, long_form, &why);
            if (!reply) {
                closed = true;
                // A timeout or bytes that are no message fail in any case. A close fails when
                // fewer than `want` replies came, for instance "after 1 of 3 replies"; without a
                // count it is the normal end, unless nothing was received and -no-reply was not
                // given.
                if (why == MsgFailure::timed_out)
                    failed = "no reply within " + std::to_string(timeout_ms) + " ms";
                else if (why == MsgFailure::malformed || why == MsgFailure::no_memory)
                    failed = "the manager sent bytes that are no message";
                else if (want > 0)
                    failed = "the manager closed the connection after " + std::to_string(got) + " of " +
                             std::to_string(want) + " replies";
                else if (want < 0 && got == 0 && !r.no_reply)
                    failed = "the manager closed the connection without an answer";
                break;
            }
            // The first reply is the manager's answer and not file data, so saving starts with the
            // second.
            const bool saved = save && got > 0;
            if (save && transfer == Transfer::under_way) {
                // A code other than 0 refuses the transfer at whichever reply it comes, even after
                // data was written. Replies of code 0, 1000 bytes, 500 bytes and an empty one make
                // a whole file of 1500 bytes; whatever follows is printed but no longer written.
                if (reply->code != 0) {
                    transfer = Transfer::refused;
                    refusal = reply->code;
                } else if (saved && reply->size() == 0) {
                    transfer = Transfer::whole;
                } else if (saved &&
                           !save->write(std::string_view(reply->payload.data(), reply->payload.size()), error)) {
                    fail("cannot write " + r.save + ": " + error);
                }
            }
            // Payloads meant for the file are not printed, but their header line is, so the
            // transcript still shows each block and its size.
            print_message(*reply, !saved);
        }
        // The target file is replaced only here, once the empty block was seen, and both steps
        // have to succeed.
        if (save && transfer == Transfer::whole && !(save->finish(error) && save->commit(false, error)))
            fail("cannot write " + r.save + ": " + error);
        // An earlier reason, such as a timeout, is more exact and is kept.
        if (save && transfer != Transfer::whole && failed.empty())
            failed = r.save + " not written: " +
                     (transfer == Transfer::refused ? "the manager answered code " + std::to_string(refusal)
                                                    : std::string("the data ended before its empty last block"));
        // The hold also follows a failed wait for replies, but not a failed send, which has left
        // the loop before this point.
        if (r.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.hold_ms));
        // Once the manager has closed, the remaining requests cannot be sent. If the close was
        // expected, `failed` is empty and the exit status stays 0.
        if (closed || !failed.empty()) break;
    }
    ::close(sock);
    if (!failed.empty()) {
        // The reason goes to standard error, which keeps the transcript on standard output in its
        // stable form.
        std::fprintf(stderr, "tmclient: %s\n", failed.c_str());
        return 3;
    }
    return 0;
}
