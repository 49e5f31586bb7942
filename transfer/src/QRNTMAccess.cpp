/*
 * Decides which IPv4 peers may connect, from a line-based text file. load_access_rules reads the
 * file and hands its text to parse_access_rules, which cuts each line at "#", splits it into words
 * and builds either a peer rule or a root folder. The first faulty line ends the parse, so a
 * half-read rule set is not returned. Later, allows and find_peer test a host-order address
 * against the stored rules in file order. access_rules holds the one rule set shared by the
 * process.
 */
#include "QRNTMAccess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>

#include "QRNTMOutput.h"
#include "QRNTransferCommon.h"
#include "TextLine.h"

namespace qrntm {

namespace {

// The carriage return counts as blank so that files with CRLF line ends give the same words as
// files with plain line feeds.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The returned views point into the storage behind line, so that text must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t s = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > s) out.push_back(line.substr(s, i - s));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Zero bits needs its own case, because shifting a 32-bit value by 32 is undefined. For 24 bits
// the shift is 8 and the mask is 0xffffff00.
uint32_t mask_of(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

}  // namespace

// Only the incoming address is masked here, so a rule whose stored address still had host bits set
// could never match.
bool PeerRule::matches(uint32_t ipv4) const { return (ipv4 & mask_of(bits)) == address; }

bool AccessRules::allows(uint32_t ipv4) const { return ipv4 == LOOPBACK_IPV4 || find_peer(ipv4) != nullptr; }

// The pointer refers to an element of peers and becomes invalid when that vector is changed or
// replaced.
const PeerRule* AccessRules::find_peer(uint32_t ipv4) const {
    for (const PeerRule& p : peers)
        if (p.matches(ipv4)) return &p;
    return nullptr;
}

std::string ipv4_text(uint32_t ipv4) {
    in_addr a{};
    a.s_addr = htonl(ipv4);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    std::string t(text);
    in_addr a{};
    if (::inet_pton(AF_INET, t.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::optional<AccessRules> parse_access_rules(std::string_view text, const std::string& file, std::string& error) {
    AccessRules rules;
    rules.from_file = true;
    rules.file = file;
    text = base::skip_utf8_bom(text);  // as Windows editors save the file
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        ++number;
        auto fault = [&](const std::string& why) {
            error = "Syntax error in " + file + " at line " + std::to_string(number) + ": " + why + ".\n";
            return std::nullopt;
        };
        // The comment is cut off before the zero byte test, so a zero byte is refused only in the
        // part of the line that is used.
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        if (line.find('\0') != std::string_view::npos) return fault("a zero byte");
        std::vector<std::string_view> w = words_of(line);
        if (w.empty()) continue;
        if (w[0] == "peer") {
            if (w.size() < 2) return fault("peer without an address");
            std::string_view addr = w[1];
            int bits = 32;
            if (size_t slash = addr.find('/'); slash != std::string_view::npos) {
                std::string_view b = addr.substr(slash + 1);
                // The number must fill the whole text after the slash: "24" passes, while "24x",
                // an empty length and 33 are refused.
                auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
                if (b.empty() || ec != std::errc() || p != b.data() + b.size() || bits < 0 || bits > 32)
                    return fault("invalid network length \"" + std::string(b) + "\"");
                addr = addr.substr(0, slash);
            }
            std::optional<uint32_t> ip = parse_ipv4(addr);
            if (!ip) return fault("invalid IPv4 address \"" + std::string(addr) + "\"");
            PeerRule r;
            r.bits = bits;
            r.address = *ip & mask_of(bits);
            r.line = number;
            for (size_t i = 2; i < w.size(); ++i) r.sites.emplace_back(w[i]);
            rules.peers.push_back(std::move(r));
        } else if (w[0] == "root") {
            // The folder is the rest of the line after the four letters of "root", not the second
            // word, so a path with blanks inside stays whole.
            std::string_view folder = trim(trim(line).substr(4));
            if (folder.empty()) return fault("root without a folder");
            if (folder.front() != '/') return fault("root folder \"" + std::string(folder) + "\" is not absolute");
            rules.roots.emplace_back(folder);
        } else {
            return fault("unknown keyword \"" + std::string(w[0]) + "\"");
        }
    }
    return rules;
}

int load_access_rules(const std::string& admin_dir, AccessRules& out) {
    const std::string file = admin_dir + "/" + ACCESS_FILE_NAME;
    struct stat st {};
    // Only a missing directory entry selects the loopback-only rules. lstat does not follow links,
    // so a dangling link goes on to the read below and its failure is reported.
    if (::lstat(file.c_str(), &st) < 0 && errno == ENOENT) {
        out = AccessRules{};
        out.file = file;
        log_message("Access: only 127.0.0.1 may connect (no file %s).\n", file.c_str());
        return 0;
    }
    std::optional<std::string> text = get_file_contents(file.c_str());
    if (!text) {
        log_error("Cannot read the access file: %s", get_last_error_message().c_str());
        return 5;
    }
    std::string error;
    std::optional<AccessRules> rules = parse_access_rules(*text, file, error);
    if (!rules) {
        log_error("%s", error.c_str());
        return 5;
    }
    // The caller's rules are replaced only after a complete parse; on the error returns above they
    // keep their former value.
    out = std::move(*rules);
    log_message("Access: 127.0.0.1 and the %zu peer lines of %s may connect.\n", out.peers.size(), file.c_str());
    return 0;
}

AccessRules& access_rules() {
    static AccessRules rules;
    return rules;
}

}  // namespace qrntm
