// RolloutClient's configuration file.
//
// The file is named by ROLLOUTCLIENT_CONFIG, else it is
// /etc/rolloutclient/RolloutClient.conf; it holds "key = value" lines ("#"
// begins a comment line). It is refused, with a "Warning" trace, unless it is
// a regular file owned by root or the running user and not writable by group
// or others; a file that holds a password must not be readable by them either
// (mode 0600). The key file that CryptKeyFile names follows the same rules
// and must be 0600.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RolloutConfig {
    std::string path;           // the file that was read ("" when none)
    std::string cryptKeyFile;   // CryptKeyFile
    std::string debugLogin;     // DebugLogin
    std::string debugPassword;  // DebugPassword; never traced
    std::string adminGroups = "sudo,wheel";  // AdminGroups
    // NoCheckPeers: the peers (IPv4 addresses, separated by commas) whose
    // launch and control requests a daemon run with -nocheck takes without a
    // password; none by default. `noCheckPeers` says whether any is listed.
    bool noCheckPeers = false;
    std::vector<std::string> noCheckPeerList;
    // PeerIdleTimeout: seconds a connection to the daemon's or the client's
    // port may stay open without sending a byte (at least 1; default 30).
    int peerIdleTimeout = 30;
    // PeerSharePercent: the most of those ports' connection slots that one
    // peer may hold while some are free, in percent (1 to 100; default 50).
    int peerSharePercent = 50;
    // A bad value of either limit is not replaced by its default: the text
    // of each such line is kept here, and the daemon and the client do not
    // start while there is one (LimitsRefused).
    std::vector<std::string> badLimits;
};

// Traces "Error " and each text of config.badLimits; true when there was one
// (the caller's start then stops).
bool LimitsRefused(const RolloutConfig& config);

// Reads the configuration file as it is now. A missing default file gives
// the defaults silently; a missing file named by ROLLOUTCLIENT_CONFIG, a
// refused one and bad lines are traced as warnings and give the defaults
// (for a bad line: that line is left out), but for the limits' lines
// (badLimits).
RolloutConfig LoadRolloutConfig();

// The 32-byte key of the crypted ids, from the configuration's key file
// (64 hex digits); nullopt, with a "Warning" trace, when there is none that
// can be used.
std::optional<std::array<std::uint8_t, 32>> LoadRolloutCryptKey();
