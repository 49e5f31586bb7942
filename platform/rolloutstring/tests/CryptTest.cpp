// Crypted ids made by the stand-in server's `crypt` (python3-cryptography),
// read by the string library through the configuration's key file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "BaseString.h"
#include "Loopback.h"
#include "RolloutConfig.h"
#include "TempDir.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The key in the fixture's configuration; the one below encrypts an id that must then fail to
// decrypt.
const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Gives each test a private configuration file naming a key file, points ROLLOUTCLIENT_CONFIG at
// it and records the trace lines. A test sets the variable again to try another configuration.
class CryptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The line feed at the end is not part of the key; the reader has to cope with it.
        key_ = write_private("key.hex", std::string(kKey) + "\n");
        other_key_ = write_private("other.hex", kOtherKey);
        config_ = write_private("RolloutClient.conf", "# test\nCryptKeyFile = " + key_ + "\n");
        env_.emplace("ROLLOUTCLIENT_CONFIG", config_.c_str());
        // The sink writes into traces_, so TearDown takes it out while the fixture still exists.
        old_sink_ = BaseString::SetTraceSink([this](std::string_view l) { traces_.emplace_back(l); });
    }
    void TearDown() override { BaseString::SetTraceSink(std::move(old_sink_)); }

    // Sets the mode outright instead of relying on the umask, because key and configuration files
    // are accepted or refused by their permission bits.
    std::string write_private(const std::string& name, const std::string& content, mode_t mode = 0600) {
        std::string path = dir_.write(name, content);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The crypted id of the parts, from the stand-in server.
    std::string crypt(const std::vector<std::string>& parts, const std::string& key) {
        // Runs the server script as a separate program, so the ids come from another
        // implementation than the one that decrypts them.
        std::vector<std::string> args{ROLLOUT_SERVER_PY, "crypt", "--key", key};
        args.insert(args.end(), parts.begin(), parts.end());
        auto r = testing_support::run_program("/usr/bin/python3", args, {}, std::chrono::seconds(120));
        // A failed run reports its error output and still returns; the caller then gets whatever
        // was printed, possibly an empty id.
        EXPECT_EQ(r.status, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    // Declared first and so destroyed last: the files stay until the environment variable is put
    // back.
    TempDir dir_;
    std::string key_, other_key_, config_;
    std::optional<ScopedEnv> env_;
    BaseString::TraceSink old_sink_;
    std::vector<std::string> traces_;
};

TEST_F(CryptTest, IdsOfTwoToFourPartsDecrypt) {
    struct Case {
        // Two, three and four parts, plus a non-ASCII login with empty parts, which joins to
        // "é||".
        std::vector<std::string> parts;
    } cases[] = {{{"jdoe", "secret"}}, {{"jdoe", "s3", "DOMAIN\\jdoe"}},
                 {{"jdoe", "p", "third", "fourth"}}, {{"é", "", ""}}};
    for (const auto& c : cases) {
        std::string id = crypt(c.parts, key_);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(id.find('|'), std::string::npos);
        KVXUnicodeString login, password, third, fourth;
        ASSERT_EQ(BaseString::GetDecryptedLoginAndPassword(KVXUnicodeString(id), login, password, &third, &fourth), 0)
            << id;
        EXPECT_EQ(login, c.parts[0]);
        EXPECT_EQ(password, c.parts[1]);
        // A missing third or fourth part comes back as an empty text, not as a failure.
        EXPECT_EQ(third, c.parts.size() > 2 ? c.parts[2] : "");
        EXPECT_EQ(fourth, c.parts.size() > 3 ? c.parts[3] : "");
        KVXUnicodeString clear;
        // DecryptString gives the whole clear text with '|' between the parts, without judging
        // their number.
        ASSERT_EQ(BaseString::DecryptString(KVXUnicodeString(id), clear, 0), 0);
        std::string joined;
        for (size_t i = 0; i < c.parts.size(); ++i) joined += (i ? "|" : "") + c.parts[i];
        EXPECT_EQ(clear, joined);
    }
}

TEST_F(CryptTest, BadIdsAndKeysFail) {
    std::string good = crypt({"jdoe", "secret"}, key_);
    // Makes sure that the cuts and the change at index 20 below hit real content of the id.
    ASSERT_GT(good.size(), 40u);
    KVXUnicodeString login, password, clear;
    // Null for the third and fourth part tells that the caller does not want them.
    auto fails = [&](const std::string& id) {
        return BaseString::GetDecryptedLoginAndPassword(KVXUnicodeString(id), login, password, nullptr, nullptr) != 0;
    };
    EXPECT_TRUE(fails(crypt({"jdoe", "secret"}, other_key_)));     // another key
    EXPECT_TRUE(fails(good.substr(0, good.size() - 4)));           // cut
    EXPECT_TRUE(fails(good.substr(0, 10)));                        // far too short
    EXPECT_TRUE(fails(""));
    EXPECT_TRUE(fails("not base64 at all!"));
    std::string flipped = good;
    // The new letter differs from the old one and is itself a base64 letter, so the text keeps a
    // valid form and the change has to be caught by the decryption.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(fails(flipped));                                   // tampered
    EXPECT_TRUE(fails(crypt({"onlyone"}, key_)));                  // one part
    EXPECT_TRUE(fails(crypt({"a", "b", "c", "d", "e"}, key_)));    // five parts
    // One part decrypts well as a string; what refused it above is the rule of two to four parts
    // for a login.
    EXPECT_EQ(BaseString::DecryptString(KVXUnicodeString(crypt({"onlyone"}, key_)), clear, 0), 0);
    // Checked before the good id is read, since that call fills both: after the failures above
    // they are still empty.
    EXPECT_EQ(login, "");
    EXPECT_EQ(password, "");
    EXPECT_FALSE(fails(good));

    // A key file that group and others may read is refused.
    ::chmod(key_.c_str(), 0644);
    // The same id fails right after the chmod and works again after the next one, so the key file
    // is judged anew on these calls.
    EXPECT_TRUE(fails(good));
    ASSERT_FALSE(traces_.empty());
    EXPECT_EQ(traces_.back(), "Warning key file (" + key_ + ") refused : readable by group or others (it must be mode 0600)");
    ::chmod(key_.c_str(), 0600);
    EXPECT_FALSE(fails(good));

    // No key at all: no built-in one stands in.
    std::string no_key = write_private("nokey.conf", "DebugLogin = dbg\n");
    {
        // Takes the place of the fixture's variable until the end of the block.
        ScopedEnv env("ROLLOUTCLIENT_CONFIG", no_key.c_str());
        EXPECT_TRUE(fails(good));
        EXPECT_EQ(traces_.back(), "Warning no key for crypted ids (CryptKeyFile is not set)");
    }
    std::string missing = write_private("missing.conf", "CryptKeyFile = " + dir_.file("absent.hex") + "\n");
    {
        ScopedEnv env("ROLLOUTCLIENT_CONFIG", missing.c_str());
        EXPECT_TRUE(fails(good));
    }
    // Four hexadecimal digits where the working key has 64: a key that is too short makes the call
    // fail.
    std::string short_key = write_private("short.hex", "0011");
    std::string short_conf = write_private("short.conf", "CryptKeyFile = " + short_key + "\n");
    {
        ScopedEnv env("ROLLOUTCLIENT_CONFIG", short_conf.c_str());
        EXPECT_TRUE(fails(good));
    }
}

TEST_F(CryptTest, ConfigurationFileRules) {
    std::string full = write_private("full.conf",
                                     "CryptKeyFile = /k\nDebugLogin = dbg\nDebugPassword = p w\n"
                                     "AdminGroups = admins\nNoCheckPeers = yes\nbogus line\nOther = 1\n");
    ScopedEnv env("ROLLOUTCLIENT_CONFIG", full.c_str());
    RolloutConfig c = LoadRolloutConfig();
    EXPECT_EQ(c.path, full);
    EXPECT_EQ(c.cryptKeyFile, "/k");
    EXPECT_EQ(c.debugLogin, "dbg");
    EXPECT_EQ(c.debugPassword, "p w");
    EXPECT_EQ(c.adminGroups, "admins");
    EXPECT_TRUE(c.noCheckPeers);
    ASSERT_EQ(traces_.size(), 2u);
    EXPECT_EQ(traces_[0], "Warning configuration file (" + full + ") line 6 has no \"=\", left out");
    for (const auto& t : traces_) EXPECT_EQ(t.find("p w"), std::string::npos);

    // A file with a password that others may read is refused whole.
    ::chmod(full.c_str(), 0640);
    traces_.clear();
    c = LoadRolloutConfig();
    EXPECT_EQ(c.debugPassword, "");
    EXPECT_EQ(c.adminGroups, "sudo,wheel");
    // The two earlier warnings come again and the refusal last: the lines are read first, because
    // the rule depends on whether they hold a password.
    ASSERT_EQ(traces_.size(), 3u);
    EXPECT_EQ(traces_.back(), "Warning configuration file (" + full + ") refused : readable by group or others (it must be mode 0600)");
    // Without a password, 0644 is fine; group-writable never is.
    std::string open_conf = write_private("open.conf", "AdminGroups = a\n", 0644);
    ScopedEnv env2("ROLLOUTCLIENT_CONFIG", open_conf.c_str());
    EXPECT_EQ(LoadRolloutConfig().adminGroups, "a");
    ::chmod(open_conf.c_str(), 0664);
    EXPECT_EQ(LoadRolloutConfig().adminGroups, "sudo,wheel");
    EXPECT_EQ(traces_.back(), "Warning configuration file (" + open_conf + ") refused : writable by group or others");
}

// The peer limits of the two ports: numbers in range are taken; anything
// else is kept as a bad limit, named with its line and the values it takes,
// and LimitsRefused traces it as an error (the start then stops).
TEST_F(CryptTest, PeerLimitSettings) {
    struct Case {
        const char* lines;
        int idle, share;
        const char* bad;  // the text kept, after the file's name; "" for none
    };
    // A refused number leaves the default in place, 30 for the idle time and 50 for the share. The
    // rows sit just outside the ranges (0, 86401, 101) and on an upper end (100), and add text
    // that is no whole number.
    const std::vector<Case> rows = {
        {"PeerIdleTimeout = 5\nPeerSharePercent = 100\n", 5, 100, ""},
        {"PeerIdleTimeout = 0\n", 30, 50, ") line 1 has a bad value (0) for PeerIdleTimeout : a number from 1 to 86400"},
        {"PeerIdleTimeout = 86401\n", 30, 50,
         ") line 1 has a bad value (86401) for PeerIdleTimeout : a number from 1 to 86400"},
        {"PeerSharePercent = 101\n", 30, 50,
         ") line 1 has a bad value (101) for PeerSharePercent : a number from 1 to 100"},
        {"# share\nPeerSharePercent = abc\n", 30, 50,
         ") line 2 has a bad value (abc) for PeerSharePercent : a number from 1 to 100"},
        {"PeerSharePercent = 20x\n", 30, 50, ") line 1 has a bad value (20x) for PeerSharePercent : a number from 1 to 100"},
        {"PeerIdleTimeout =\n", 30, 50, ") line 1 has a bad value () for PeerIdleTimeout : a number from 1 to 86400"},
        {"# nothing\n", 30, 50, ""},
        // A UTF-8 byte-order mark before the first setting (as Windows editors save).
        {"\xEF\xBB\xBF" "PeerIdleTimeout = 5\n", 5, 50, ""},
        {"\xEF\xBB\xBF" "PeerSharePercent = 101\n", 30, 50,
         ") line 1 has a bad value (101) for PeerSharePercent : a number from 1 to 100"},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.lines);
        std::string conf = write_private("peers.conf", row.lines);
        ScopedEnv env("ROLLOUTCLIENT_CONFIG", conf.c_str());
        traces_.clear();
        RolloutConfig c = LoadRolloutConfig();
        EXPECT_EQ(c.peerIdleTimeout, row.idle);
        EXPECT_EQ(c.peerSharePercent, row.share);
        // Loading keeps the bad limit without tracing it; the trace line appears once
        // LimitsRefused is called, so this check must come before that call.
        EXPECT_TRUE(traces_.empty());
        const std::string bad = *row.bad ? "configuration file (" + conf + row.bad : "";
        EXPECT_EQ(c.badLimits, bad.empty() ? std::vector<std::string>{} : std::vector<std::string>{bad});
        EXPECT_EQ(LimitsRefused(c), !bad.empty());
        EXPECT_EQ(traces_, bad.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Error " + bad});
    }
}

}  // namespace
