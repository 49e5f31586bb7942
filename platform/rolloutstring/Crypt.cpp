// The configuration file, its key file and the crypted user ids.
//
// A crypted id is the base64 text (standard alphabet, with padding) of a
// 12-byte nonce, the GCM-AES-256 cipher text of the "|"-joined clear parts,
// and the 16-byte GCM tag, with the key of the key file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BaseString.h"
#include "RolloutConfig.h"
#include "TextLine.h"

namespace {

constexpr const char* kDefaultConfig = "/etc/rolloutclient/RolloutClient.conf";
constexpr size_t kMaxConfigBytes = 65536;
constexpr size_t kNonceSize = 12;

// Flag 1 ends the line, so text that this thread left open earlier comes out in front of the
// warning.
void warn(const std::string& text) { BaseString::PutTrace("Warning ", text, 1); }

// Reads a small file that holds settings or a key: a regular file owned by
// root or the running user and not writable by group or others; with
// `secret`, not readable by them either. The checks are made on the open
// descriptor, so the file read is the file checked.
bool read_private_file(const std::string& path, bool secret, std::string& content, std::string& why) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_NONBLOCK keeps it from waiting on a FIFO before the type is checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        why = "not owned by root or the running user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by group or others";
    } else if (secret && (st.st_mode & (S_IRGRP | S_IROTH))) {
        why = "readable by group or others (it must be mode 0600)";
    } else if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) {
        why = "too large";
    } else {
        ok = true;
    }
    if (ok) {
        content.clear();
        char buf[4096];
        ssize_t n;
        // The size was checked before reading, and the file may have grown since. The second test
        // therefore stops the loop once content passes the limit, by at most one buffer.
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() <= kMaxConfigBytes)
            content.append(buf, static_cast<size_t>(n));
        if (n < 0) {
            why = std::strerror(errno);
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

// Leaves line feeds alone; it does remove "\r", so lines ending in CR LF give clean keys and
// values.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Keeps two objects: config stays at the defaults and is what a refusal returns, while read
// collects the file's settings. A refused file therefore never has part of its settings applied.
RolloutConfig LoadRolloutConfig() {
    RolloutConfig config;
    const char* named = std::getenv("ROLLOUTCLIENT_CONFIG");
    std::string path = named && *named ? named : kDefaultConfig;
    struct stat st {};
    // Silence is only for an absent default file. lstat looks at the link itself, so a dangling
    // link at the default path counts as present and goes on to be refused with a warning.
    if (!(named && *named) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return config;

    // A first pass without the secrecy rule tells whether the file holds a
    // password; such a file must then also pass with it.
    std::string content, why;
    if (!read_private_file(path, false, content, why)) {
        warn("configuration file (" + path + ") refused : " + why);
        return config;
    }
    RolloutConfig read;
    read.path = path;
    base::drop_utf8_bom(content);  // as Windows editors save the file
    size_t pos = 0;
    int line_number = 0;
    // The last line sets pos to one past the size, which ends the loop. A file ending in a line
    // feed gives one more, empty line, which is skipped.
    while (pos <= content.size()) {
        size_t eol = content.find('\n', pos);
        std::string line = trim(std::string_view(content).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
        pos = eol == std::string::npos ? content.size() + 1 : eol + 1;
        ++line_number;
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first "=" only, so a value may contain more of them: "DebugPassword = a=b"
        // gives "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            warn("configuration file (" + path + ") line " + std::to_string(line_number) + " has no \"=\", left out");
            continue;
        }
        std::string key = trim(std::string_view(line).substr(0, eq));
        std::string value = trim(std::string_view(line).substr(eq + 1));
        if (key == "CryptKeyFile")
            read.cryptKeyFile = value;
        else if (key == "DebugLogin")
            read.debugLogin = value;
        else if (key == "DebugPassword")
            read.debugPassword = value;
        else if (key == "AdminGroups")
            read.adminGroups = value;
        else if (key == "NoCheckPeers")
        {
            // A repeated NoCheckPeers line replaces the earlier list instead of adding to it, as a
            // repeated key does for the plain text settings.
            read.noCheckPeerList.clear();
            std::size_t at = 0;
            while (at <= value.size()) {
                std::size_t comma = value.find(',', at);
                if (comma == std::string::npos) comma = value.size();
                std::string peer = trim(std::string_view(value).substr(at, comma - at));
                // Empty entries are dropped, so "a,,b," gives two peers, and a value of commas
                // alone leaves noCheckPeers false.
                if (!peer.empty()) read.noCheckPeerList.push_back(peer);
                at = comma + 1;
            }
            read.noCheckPeers = !read.noCheckPeerList.empty();
        }
        else if (key == "PeerIdleTimeout" || key == "PeerSharePercent") {
            char* end = nullptr;
            // strtol reports overflow only through errno and never resets it, so an old error
            // would otherwise make a good number look bad.
            errno = 0;
            const long v = std::strtol(value.c_str(), &end, 10);
            const long most = key == "PeerIdleTimeout" ? 86400 : 100;
            // The whole value must be a number: "30s" stops at the "s" and is refused, as is 0, or
            // 101 for PeerSharePercent.
            if (value.empty() || !end || *end != '\0' || errno != 0 || v < 1 || v > most)
                read.badLimits.push_back("configuration file (" + path + ") line " + std::to_string(line_number) +
                                         " has a bad value (" + value + ") for " + key + " : a number from 1 to " +
                                         std::to_string(most));
            else
                (key == "PeerIdleTimeout" ? read.peerIdleTimeout : read.peerSharePercent) = static_cast<int>(v);
        }
        else
            warn("configuration file (" + path + ") line " + std::to_string(line_number) + " has an unknown key (" +
                 key + "), left out");
    }
    // Whether the stricter rule applies is known only after parsing. This pass is for its checks;
    // the settings already in read are not parsed again. A failure drops them all, not just the
    // password.
    if (!read.debugPassword.empty() && !read_private_file(path, true, content, why)) {
        warn("configuration file (" + path + ") refused : " + why);
        return config;
    }
    return read;
}

bool LimitsRefused(const RolloutConfig& config) {
    // Traces each bad line before returning, so one failed start shows all the values to be
    // corrected.
    for (const std::string& text : config.badLimits) BaseString::PutTrace("Error ", text, 1);
    return !config.badLimits.empty();
}

// Reads the configuration and the key file at each call, so DecryptString uses a changed key
// without a restart.
std::optional<std::array<std::uint8_t, 32>> LoadRolloutCryptKey() {
    RolloutConfig config = LoadRolloutConfig();
    if (config.cryptKeyFile.empty()) {
        warn("no key for crypted ids (CryptKeyFile is not set)");
        return std::nullopt;
    }
    std::string content, why;
    if (!read_private_file(config.cryptKeyFile, true, content, why)) {
        warn("key file (" + config.cryptKeyFile + ") refused : " + why);
        return std::nullopt;
    }
    // trim stops at a final line feed, so the loop below takes line ends off the back before the
    // length is tested.
    std::string hex = trim(content);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    std::array<std::uint8_t, 32> key {};
    // The length is settled first, so the loop can index 2 * i + 1 up to 63 without a further
    // check. The digits "1f" give 1 * 16 + 15, which is 31.
    bool good = hex.size() == 64;
    for (size_t i = 0; good && i < 32; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            good = false;
        else
            key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!good) {
        warn("key file (" + config.cryptKeyFile + ") refused : it must hold 64 hexadecimal digits");
        return std::nullopt;
    }
    return key;
}

// clear receives text only after the tag has matched; each failure before that leaves it empty and
// returns 1.
int BaseString::DecryptString(const KVXUnicodeString& crypted, KVXUnicodeString& clear, int /*flag*/) {
    clear.clear();
    if (crypted.empty() || crypted.size() > 65536) return 1;
    auto key = LoadRolloutCryptKey();
    if (!key) return 1;

    // The macro gives an upper bound for the decoded length. The decoder stores the real count in
    // raw_size, and raw is cut to it afterwards.
    std::string raw(BASE64_DECODE_LENGTH(crypted.size()), '\0');
    base64_decode_ctx b64;
    base64_decode_init(&b64);
    size_t raw_size = raw.size();
    // The final call also fails when the text stops in the middle of a group or lacks its padding.
    if (!base64_decode_update(&b64, &raw_size, reinterpret_cast<std::uint8_t*>(raw.data()), crypted.size(),
                              crypted.data()) ||
        !base64_decode_final(&b64))
        return 1;
    raw.resize(raw_size);
    // Keeps the subtraction below from wrapping round. Exactly 28 bytes is allowed and means an
    // empty clear text.
    if (raw.size() < kNonceSize + GCM_DIGEST_SIZE) return 1;

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    // For 40 decoded bytes, the nonce takes the first 12, the cipher text the next 12 and the tag
    // the last 16.
    size_t text_size = raw.size() - kNonceSize - GCM_DIGEST_SIZE;
    gcm_aes256_ctx ctx;
    gcm_aes256_set_key(&ctx, key->data());
    gcm_aes256_set_iv(&ctx, kNonceSize, bytes);
    std::string plain(text_size, '\0');
    gcm_aes256_decrypt(&ctx, text_size, reinterpret_cast<std::uint8_t*>(plain.data()), bytes + kNonceSize);
    std::uint8_t tag[GCM_DIGEST_SIZE];
    // The digest covers the cipher text that went through the decryption, so it can be taken only
    // after that call.
    gcm_aes256_digest(&ctx, GCM_DIGEST_SIZE, tag);
    // memeql_sec takes the same time wherever the first difference lies, unlike memcmp.
    bool good = memeql_sec(tag, bytes + kNonceSize + text_size, GCM_DIGEST_SIZE) != 0;
    std::memset(&ctx, 0, sizeof ctx);
    if (!good) {
        std::fill(plain.begin(), plain.end(), '\0');
        return 1;
    }
    clear = KVXUnicodeString(std::move(plain));
    return 0;
}

int BaseString::GetDecryptedLoginAndPassword(const KVXUnicodeString& crypted, KVXUnicodeString& login,
                                             KVXUnicodeString& password, KVXUnicodeString* third,
                                             KVXUnicodeString* fourth) {
    // The outputs are emptied before anything can fail, so a caller never sees values left from an
    // earlier id.
    login.clear();
    password.clear();
    if (third) third->clear();
    if (fourth) fourth->clear();
    KVXUnicodeString clear;
    if (DecryptString(crypted, clear, 0) != 0) return 1;
    KVXListValKVXUnicodeString parts;
    // No limit is given, so surplus parts are counted rather than merged into the last one: five
    // parts make the id fail. "a||c" counts as three, with an empty password.
    int count = CreateListOfString(parts, clear, "|", -1);
    if (count < 2 || count > 4) return 1;
    // The list counts from 1, so the login is parts[1]. The test above guarantees that parts 1 and
    // 2 exist.
    login = parts[1];
    password = parts[2];
    // Each optional part needs both a place to store it and a high enough count. A part whose
    // pointer is null is dropped without an error.
    if (third && count >= 3) *third = parts[3];
    if (fourth && count >= 4) *fourth = parts[4];
    return 0;
}
