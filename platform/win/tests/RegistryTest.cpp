// The file-backed registry: values, types, the file form, and the profile.
#include "Registry.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;
using win::Hive;

class RegistryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder = dir.file("reg/sub");
    ScopedEnv env{"REGISTRY_DIR", folder.c_str()};
};

TEST_F(RegistryTest, TextsAndDwordsRoundTrip) {
    const std::u16string key = u"Software\\A\\B";
    const std::u16string texts[] = {u"", u"plain", u"C:\\dir\\\"quoted\" name", u"line\nbreak\r[x]",
                                    u"\u00e9t\u00e9 \u65e5\u672c \U0001F600"};
    for (const auto& t : texts) {
        ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, key, u"Text", t));
        EXPECT_EQ(win::RegGetString(Hive::CurrentUser, key, u"Text"), t);
    }
    for (std::uint32_t v : {0u, 42u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(win::RegSetDword(Hive::CurrentUser, key, u"Number", v));
        EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, key, u"Number"), v);
    }
    // Names compare without regard to case; types do not mix.
    EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, u"software\\a\\b", u"NUMBER"), 0xFFFFFFFFu);
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, key, u"Number"));
    EXPECT_FALSE(win::RegGetDword(Hive::CurrentUser, key, u"Text"));
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, key, u"Missing"));
    EXPECT_FALSE(win::RegGetString(Hive::LocalMachine, key, u"Text"));  // another hive
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, u"Software\\A", u"Text"));  // not the parent key

    struct stat st {};
    ASSERT_EQ(::stat(win::HiveFile(Hive::CurrentUser).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(win::HiveFile(Hive::LocalMachine).c_str(), &st), -1);  // never written
}

TEST_F(RegistryTest, ReadsAHandWrittenFileAndKeepsWhatItDoesNotKnow) {
    ASSERT_TRUE(win::RegSetDword(Hive::CurrentUser, u"X", u"seed", 1));  // creates the folder
    const std::string file = win::HiveFile(Hive::CurrentUser);
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Vendor]\r\n"
            "\"Name\"=\"a \\\"b\\\" c\\\\d\"\r\n"
            "\"Count\"=dword:0000002A\r\n"
            "\"Blob\"=hex:01,02,03\r\n"
            "\"Bad\"=dword:123456789\r\n"
            "@=\"default\"\r\n"
            "; a comment\r\n",
            f);
        std::fclose(f);
    }
    EXPECT_EQ(win::RegGetString(Hive::CurrentUser, u"Software\\Vendor", u"Name"), u"a \"b\" c\\d");
    EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, u"Software\\Vendor", u"Count"), 42u);
    EXPECT_EQ(win::RegGetString(Hive::CurrentUser, u"Software\\Vendor", u""), u"default");
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, u"Software\\Vendor", u"Blob"));
    EXPECT_FALSE(win::RegGetDword(Hive::CurrentUser, u"Software\\Vendor", u"Bad"));

    ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, u"Software\\Vendor", u"name", u"new"));
    const std::string text = read_file(file);
    EXPECT_NE(text.find("\"Blob\"=hex:01,02,03\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; a comment\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Name\"=\"new\"\n"), std::string::npos) << text;  // replaced in place
    EXPECT_EQ(text.find("\"name\""), std::string::npos) << text;
    EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, u"Software\\Vendor", u"Count"), 42u);
}

TEST_F(RegistryTest, NoFolderMeansNoRegistry) {
    const std::string blocker = dir.write("file", "x");
    const std::string below = blocker + "/reg";
    ScopedEnv e("REGISTRY_DIR", below.c_str());
    EXPECT_FALSE(win::RegSetString(Hive::CurrentUser, u"K", u"V", u"x"));
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, u"K", u"V"));
}

TEST_F(RegistryTest, FolderDefaults) {
    ScopedEnv none("REGISTRY_DIR", nullptr);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
        EXPECT_EQ(win::RegistryFolder(), "/x/config/registry");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(win::RegistryFolder(), "/home/u/.config/registry");
    EXPECT_EQ(win::HiveFile(Hive::LocalMachine), "/home/u/.config/registry/HKLM.reg");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                const std::u16string name = u"v" + std::u16string(1, char16_t(u'a' + t)) +
                                            std::u16string(1, char16_t(u'0' + i));
                win::RegSetDword(Hive::CurrentUser, u"K", name, static_cast<std::uint32_t>(t * 100 + i));
            }
        });
    for (auto& w : writers) w.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i) {
            const std::u16string name =
                u"v" + std::u16string(1, char16_t(u'a' + t)) + std::u16string(1, char16_t(u'0' + i));
            EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, u"K", name), static_cast<std::uint32_t>(t * 100 + i));
        }
}

TEST_F(RegistryTest, ProfileLivesUnderTheApplicationKey) {
    win::SetRegistryKey(u"");
    EXPECT_EQ(win::GetProfileInt(u"Settings", u"Use ToolTip", 1), 1u);
    EXPECT_FALSE(win::WriteProfileInt(u"Settings", u"Use ToolTip", 0));  // no key: nothing written

    win::SetRegistryKey(u"TOLV\\DROVANE\\drg160");
    win::SetProfileName(u"Launch");
    EXPECT_EQ(win::ProfileKey(u"Settings"), u"Software\\TOLV\\DROVANE\\drg160\\Launch\\Settings");
    EXPECT_EQ(win::GetProfileString(u"Settings", u"Null Input", u"ERROR"), u"ERROR");
    ASSERT_TRUE(win::WriteProfileString(u"Settings", u"Null Input", u"ZERO"));
    ASSERT_TRUE(win::WriteProfileInt(u"Settings", u"Last Import TimeStampHI", 0xF0000001u));
    EXPECT_EQ(win::GetProfileString(u"Settings", u"Null Input", u"ERROR"), u"ZERO");
    EXPECT_EQ(win::GetProfileInt(u"Settings", u"Last Import TimeStampHI", 0), 0xF0000001u);
    EXPECT_EQ(win::RegGetString(Hive::CurrentUser, u"Software\\TOLV\\DROVANE\\drg160\\Launch\\Settings",
                                u"Null Input"),
              u"ZERO");
    const std::string text = read_file(win::HiveFile(Hive::CurrentUser));
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\TOLV\\DROVANE\\drg160\\Launch\\Settings]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Last Import TimeStampHI\"=dword:f0000001\n"), std::string::npos) << text;
    win::SetRegistryKey(u"");
    win::SetProfileName(u"");
}

// Bounded random mutation of a hive file: reading never crashes, and a
// write over whatever is there reads back.
TEST_F(RegistryTest, MutatedHiveFiles) {
    ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, u"Software\\K", u"Name", u"v \"q\" \\ x"));
    ASSERT_TRUE(win::RegSetDword(Hive::CurrentUser, u"Software\\K", u"Count", 7));
    const std::string file = win::HiveFile(Hive::CurrentUser);
    const std::string seed = read_file(file);
    const std::string alphabet = "[]\"\\=@:\n\r dword:hex0123456789abcdefK";
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string text = seed;
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n) {
            const std::size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
                case 0: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = static_cast<char>(random() % 256); break;
            }
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        (void)win::RegGetString(Hive::CurrentUser, u"Software\\K", u"Name");
        (void)win::RegGetDword(Hive::CurrentUser, u"Software\\K", u"Count");
        if (round % 10 == 0) {
            ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, u"Software\\Fresh", u"V", u"after"));
            EXPECT_EQ(win::RegGetString(Hive::CurrentUser, u"Software\\Fresh", u"V"), u"after");
        }
    }
}

}  // namespace
