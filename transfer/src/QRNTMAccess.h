// Which peers may talk to the transfer manager: the access file
// QRNTransferAccess.txt in the administration folder, read once at start-up.
//
//   # a comment (from "#" to the line end)
//   peer ADDRESS[/BITS] [SITE ...]   an IPv4 address or network that may
//                                    connect, and the site words it may claim
//                                    (none listed: any)
//   root FOLDER                      a folder where files may be transferred
//                                    (the rest of the line, an absolute path)
//
// Without the file only 127.0.0.1 may connect; with it, 127.0.0.1 and the
// listed peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrntm {

inline constexpr const char* ACCESS_FILE_NAME = "QRNTransferAccess.txt";
inline constexpr uint32_t LOOPBACK_IPV4 = 0x7f000001;  // 127.0.0.1, host order

struct PeerRule {
    uint32_t address = 0;  // host byte order, already masked
    int bits = 32;
    std::vector<std::string> sites;
    int line = 0;
    bool matches(uint32_t ipv4) const;
};

struct AccessRules {
    bool from_file = false;
    std::string file;
    std::vector<PeerRule> peers;
    std::vector<std::string> roots;

    bool allows(uint32_t ipv4) const;
    // The first peer line that matches, or nullptr (127.0.0.1 matches none
    // unless it is listed).
    const PeerRule* find_peer(uint32_t ipv4) const;
};

// Parses the text of an access file. Nothing on a malformed line, with
// `error` naming the file, the line number and the fault.
std::optional<AccessRules> parse_access_rules(std::string_view text, const std::string& file, std::string& error);

// Reads the access file of `admin_dir` (a missing file: only 127.0.0.1). 0, or
// 5 after an error line. The rule in force is logged.
int load_access_rules(const std::string& admin_dir, AccessRules& out);

// The rules of this process (set once at start-up).
AccessRules& access_rules();

// Dotted text of a host-order IPv4 address, and back.
std::string ipv4_text(uint32_t ipv4);
std::optional<uint32_t> parse_ipv4(std::string_view text);

}  // namespace qrntm
