// The file-backed registry: values, types, the file form, and the profile.
#include "Registry.h"
#include "TempDir.h"
#include "Threads.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;
using win::Hive;

// Points REGISTRY_DIR at a folder inside a temporary directory, so the tests do not touch the
// user's own registry. The member order matters: folder is built from dir and env from folder, and
// destruction runs the other way round, so env goes before the directory it names.
class RegistryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder = dir.file("reg/sub");
    ScopedEnv env{"REGISTRY_DIR", folder.c_str()};
};

TEST_F(RegistryTest, TextsAndDwordsRoundTrip) {
    const std::u16string key = u"Software\\A\\B";
    // The texts carry what a line-based, quoted file form could trip over: nothing at all,
    // backslashes and quotes, line breaks followed by something that looks like a key header, and
    // a character that needs a surrogate pair in UTF-16.
    const std::u16string texts[] = {u"", u"plain", u"C:\\dir\\\"quoted\" name", u"line\nbreak\r[x]",
                                    u"\u00e9t\u00e9 \u65e5\u672c \U0001F600"};
    for (const auto& t : texts) {
        ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, key, u"Text", t));
        EXPECT_EQ(win::RegGetString(Hive::CurrentUser, key, u"Text"), t);
    }
    // The values sit on both sides of the signed 32-bit limit and at the two ends of the range.
    // They overwrite one name, so 0xFFFFFFFF is what remains for the check in another letter case
    // below.
    for (std::uint32_t v : {0u, 42u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(win::RegSetDword(Hive::CurrentUser, key, u"Number", v));
        EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, key, u"Number"), v);
    }
    // Names compare without regard to case; types do not mix.
    EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, u"software\\a\\b", u"NUMBER"), 0xFFFFFFFFu);
    // A value of the other type reads as absent, not converted: the number does not come back as
    // text, nor the text as a number.
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, key, u"Number"));
    EXPECT_FALSE(win::RegGetDword(Hive::CurrentUser, key, u"Text"));
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, key, u"Missing"));
    EXPECT_FALSE(win::RegGetString(Hive::LocalMachine, key, u"Text"));  // another hive
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, u"Software\\A", u"Text"));  // not the parent key

    struct stat st {};
    ASSERT_EQ(::stat(win::HiveFile(Hive::CurrentUser).c_str(), &st), 0);
    // The hive file must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The failed read from this hive above must not have created its file either.
    EXPECT_EQ(::stat(win::HiveFile(Hive::LocalMachine).c_str(), &st), -1);  // never written
}

TEST_F(RegistryTest, ReadsAHandWrittenFileAndKeepsWhatItDoesNotKnow) {
    ASSERT_TRUE(win::RegSetDword(Hive::CurrentUser, u"X", u"seed", 1));  // creates the folder
    const std::string file = win::HiveFile(Hive::CurrentUser);
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        // The sample has CR LF line ends, escaped quotes and backslashes, and upper-case digits
        // (2A is 42). Bad has nine digits, one more than 32 bits can hold, so it must read as
        // absent. The @ line is the key's default value, which is read through an empty name.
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

    // The name differs from the file's in letter case, so the write must find the existing line
    // and keep its spelling instead of adding a second one.
    ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, u"Software\\Vendor", u"name", u"new"));
    const std::string text = read_file(file);
    // The searched texts have LF right after the data, so they also require that the rewrite
    // turned these CR LF line ends into plain LF.
    EXPECT_NE(text.find("\"Blob\"=hex:01,02,03\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; a comment\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Name\"=\"new\"\n"), std::string::npos) << text;  // replaced in place
    EXPECT_EQ(text.find("\"name\""), std::string::npos) << text;
    EXPECT_EQ(win::RegGetDword(Hive::CurrentUser, u"Software\\Vendor", u"Count"), 42u);
}

TEST_F(RegistryTest, NoFolderMeansNoRegistry) {
    const std::string blocker = dir.write("file", "x");
    // A path that runs through a regular file cannot be created, whoever runs the test, which is
    // not true of a folder with its permissions taken away.
    const std::string below = blocker + "/reg";
    ScopedEnv e("REGISTRY_DIR", below.c_str());
    EXPECT_FALSE(win::RegSetString(Hive::CurrentUser, u"K", u"V", u"x"));
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, u"K", u"V"));
}

TEST_F(RegistryTest, FolderDefaults) {
    // The fixture's REGISTRY_DIR has to go first, or it would decide the folder and the fallbacks
    // would not be reached.
    ScopedEnv none("REGISTRY_DIR", nullptr);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
        EXPECT_EQ(win::RegistryFolder(), "/x/config/registry");
    }
    // With XDG_CONFIG_HOME gone as well, the folder is derived from HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(win::RegistryFolder(), "/home/u/.config/registry");
    EXPECT_EQ(win::HiveFile(Hive::LocalMachine), "/home/u/.config/registry/HKLM.reg");
}

// Four threads write ten values each into one key of one hive. If two writers could both start
// from the same old file content, the later one would drop the other's value, and one of the 40
// reads at the end would miss it.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                // The name and the number both encode the writer and the step: writer 2 at step 5
                // sets vc5 to 205, so a mixed-up value shows as well as a lost one.
                const std::u16string name = u"v" + std::u16string(1, char16_t(u'a' + t)) +
                                            std::u16string(1, char16_t(u'0' + i));
                win::RegSetDword(Hive::CurrentUser, u"K", name, static_cast<std::uint32_t>(t * 100 + i));
            }
        });
    // The results of the writes are not checked in the threads; the reads after the join are the
    // check.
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
    // Without an application key a read hands back the caller's default, here 1.
    EXPECT_EQ(win::GetProfileInt(u"Settings", u"Use ToolTip", 1), 1u);
    EXPECT_FALSE(win::WriteProfileInt(u"Settings", u"Use ToolTip", 0));  // no key: nothing written

    win::SetRegistryKey(u"TOLV\\DROVANE\\drg160");
    win::SetProfileName(u"Launch");
    EXPECT_EQ(win::ProfileKey(u"Settings"), u"Software\\TOLV\\DROVANE\\drg160\\Launch\\Settings");
    EXPECT_EQ(win::GetProfileString(u"Settings", u"Null Input", u"ERROR"), u"ERROR");
    ASSERT_TRUE(win::WriteProfileString(u"Settings", u"Null Input", u"ZERO"));
    // This number is above the signed 32-bit range, so a signed conversion on the way to the file
    // or back would show.
    ASSERT_TRUE(win::WriteProfileInt(u"Settings", u"Last Import TimeStampHI", 0xF0000001u));
    EXPECT_EQ(win::GetProfileString(u"Settings", u"Null Input", u"ERROR"), u"ZERO");
    EXPECT_EQ(win::GetProfileInt(u"Settings", u"Last Import TimeStampHI", 0), 0xF0000001u);
    // The plain registry call finds the same text, which shows that the profile is ordinary values
    // of the current user's hive under the key from ProfileKey.
    EXPECT_EQ(win::RegGetString(Hive::CurrentUser, u"Software\\TOLV\\DROVANE\\drg160\\Launch\\Settings",
                                u"Null Input"),
              u"ZERO");
    const std::string text = read_file(win::HiveFile(Hive::CurrentUser));
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\TOLV\\DROVANE\\drg160\\Launch\\Settings]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Last Import TimeStampHI\"=dword:f0000001\n"), std::string::npos) << text;
    // Empties the application key and the profile name again, so that this test leaves neither set
    // for a later one in the same process.
    win::SetRegistryKey(u"");
    win::SetProfileName(u"");
}

TEST_F(RegistryTest, ExpandableTextsInTheirRegForm) {
    const std::u16string key = u"SYSTEM\\S";
    ASSERT_TRUE(win::RegSetExpandString(Hive::LocalMachine, key, u"ImagePath", u"%A\u00e9"));
    const std::string text = read_file(win::HiveFile(Hive::LocalMachine));
    // The data is UTF-16 with the low byte first: 25,00 is the percent sign, 41,00 is A, e9,00 is
    // the accented letter, and 00,00 ends the text.
    EXPECT_NE(text.find("\"ImagePath\"=hex(2):25,00,41,00,e9,00,00,00\n"), std::string::npos) << text;
    EXPECT_EQ(win::RegGetExpandString(Hive::LocalMachine, key, u"imagepath"), u"%A\u00e9");
    EXPECT_FALSE(win::RegGetString(Hive::LocalMachine, key, u"ImagePath"));  // another type
    for (const std::u16string& v : {std::u16string(), std::u16string(u"/opt/x y/bin/p -a \"q\""),
                                   std::u16string(u"\U0001F600\n")}) {
        ASSERT_TRUE(win::RegSetExpandString(Hive::LocalMachine, key, u"V", v));
        EXPECT_EQ(win::RegGetExpandString(Hive::LocalMachine, key, u"V"), v);
    }
    ASSERT_TRUE(win::RegSetString(Hive::LocalMachine, key, u"T", u"text"));
    EXPECT_FALSE(win::RegGetExpandString(Hive::LocalMachine, key, u"T"));
    // Hand-written forms: upper-case digits are read, broken ones are absent.
    const struct {
        // The good forms show that the closing 00,00 may be absent (4A,00 is J) and that no data
        // is an empty text. The broken ones have a trailing comma, half a character, a digit that
        // is not hexadecimal and an empty item; the last is well formed but of another type.
        const char* data;
        std::optional<std::u16string> value;
    } cases[] = {{"hex(2):41,00,42,00,00,00", u"AB"}, {"HEX(2):4A,00", u"J"}, {"hex(2):", u""},
                 {"hex(2):41,00,", std::nullopt}, {"hex(2):41", std::nullopt}, {"hex(2):4g,00", std::nullopt},
                 {"hex(2):41,,00", std::nullopt}, {"hex:41,00", std::nullopt}};
    for (const auto& c : cases) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // file before the read.
        std::ofstream(win::HiveFile(Hive::LocalMachine), std::ios::trunc)
            << "[HKEY_LOCAL_MACHINE\\K]\n\"V\"=" << c.data << "\n";
        EXPECT_EQ(win::RegGetExpandString(Hive::LocalMachine, u"K", u"V"), c.value) << c.data;
    }
}

TEST_F(RegistryTest, KeysExistAndAreDeletedWithEverythingBelow) {
    const std::u16string services = u"SYSTEM\\CurrentControlSet\\Services";
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, services + u"\\Svc", u"Start", 2));
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, services + u"\\Svc\\Parameters", u"Port", 1));
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, services + u"\\Svc\\Parameters\\Deep", u"X", 1));
    // Svc2 begins with the deleted key's name, and the EventLog key below ends in it. Both must
    // survive, so a delete has to match whole path parts from the start of the path.
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, services + u"\\Svc2", u"Start", 3));  // same prefix
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, services + u"\\EventLog\\Application\\Svc", u"T", 31));

    EXPECT_TRUE(win::RegKeyExists(Hive::LocalMachine, services + u"\\svc"));
    EXPECT_TRUE(win::RegKeyExists(Hive::LocalMachine, services));  // a parent with keys below it
    EXPECT_FALSE(win::RegKeyExists(Hive::LocalMachine, services + u"\\Sv"));
    EXPECT_FALSE(win::RegKeyExists(Hive::CurrentUser, services));

    ASSERT_TRUE(win::RegDeleteKey(Hive::LocalMachine, services + u"\\SVC"));
    EXPECT_FALSE(win::RegKeyExists(Hive::LocalMachine, services + u"\\Svc"));
    EXPECT_FALSE(win::RegKeyExists(Hive::LocalMachine, services + u"\\Svc\\Parameters\\Deep"));
    EXPECT_EQ(win::RegGetDword(Hive::LocalMachine, services + u"\\Svc2", u"Start"), 3u);
    EXPECT_EQ(win::RegGetDword(Hive::LocalMachine, services + u"\\EventLog\\Application\\Svc", u"T"), 31u);

    // Cleared first, so the 2 expected below must come from the failed delete and not from an
    // earlier call.
    win::SetLastError(0);
    EXPECT_FALSE(win::RegDeleteKey(Hive::LocalMachine, services + u"\\Svc"));
    EXPECT_EQ(win::GetLastError(), 2u);
    EXPECT_FALSE(win::RegDeleteKey(Hive::LocalMachine, u""));  // never the root
    EXPECT_TRUE(win::RegKeyExists(Hive::LocalMachine, services + u"\\Svc2"));
}

// REGISTRY_TEST_FAIL_WRITE=N fails exactly the Nth write from the moment it
// takes its value, leaving the file as it was.
TEST_F(RegistryTest, TestHookFailsTheNthWrite) {
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, u"K", u"A", 1));
    const std::string before = read_file(win::HiveFile(Hive::LocalMachine));
    {
        // Counted from here, B is write 1, C is write 2 and D is write 3, the one that fails.
        ScopedEnv hook("REGISTRY_TEST_FAIL_WRITE", "3");
        EXPECT_TRUE(win::RegSetDword(Hive::LocalMachine, u"K", u"B", 2));
        EXPECT_TRUE(win::RegSetString(Hive::LocalMachine, u"K", u"C", u"c"));
        // Taken between the second write and the failing third, so the comparison shows that the
        // failure changed nothing in the file.
        const std::string kept = read_file(win::HiveFile(Hive::LocalMachine));
        win::SetLastError(0);
        EXPECT_FALSE(win::RegSetExpandString(Hive::LocalMachine, u"K", u"D", u"d"));
        EXPECT_EQ(win::GetLastError(), 5u);
        EXPECT_EQ(read_file(win::HiveFile(Hive::LocalMachine)), kept);
        EXPECT_TRUE(win::RegDeleteKey(Hive::LocalMachine, u"K"));  // the 4th passes again
        EXPECT_NE(read_file(win::HiveFile(Hive::LocalMachine)), before);
    }
    {
        ScopedEnv hook("REGISTRY_TEST_FAIL_WRITE", "1");  // a new value counts from 1 again
        EXPECT_FALSE(win::RegSetDword(Hive::LocalMachine, u"K", u"A", 1));
        // The key was deleted above, so it would exist again if the failed write had left
        // something behind.
        EXPECT_FALSE(win::RegKeyExists(Hive::LocalMachine, u"K"));
    }
    EXPECT_TRUE(win::RegSetDword(Hive::LocalMachine, u"K", u"A", 1));
}

// Bounded random mutation of a hive file: reading never crashes, and a
// write over whatever is there reads back.
// A line that ends in a carriage return of its own before the file's CR LF
// (a value, a line this layer does not know, a header line) is written back
// as it was read: a rewrite of another value changes none of them.
TEST_F(RegistryTest, RewriteKeepsLinesThatEndInACarriageReturn) {
    ASSERT_TRUE(win::RegSetDword(Hive::CurrentUser, u"X", u"seed", 1));  // creates the folder
    const std::string file = win::HiveFile(Hive::CurrentUser);
    // Of each CR CR LF, the last two characters end the line and the first CR belongs to its
    // content. That makes the Count and Name data malformed, so both must read as absent.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "Windows Registry Editor Version 5.00\r\r\n\r\n"
           "[HKEY_CURRENT_USER\\A]\r\n"
           "\"Count\"=dword:0000002a\r\r\n"
           "\"Name\"=\"x\"\r\r\n"
           "\"Blob\"=hex:01\r\r\n";
    EXPECT_FALSE(win::RegGetDword(Hive::CurrentUser, u"A", u"Count"));
    EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, u"A", u"Name"));
    // The second round reads what the first one wrote. A rewrite that lost a CR would turn Count
    // into a valid number by then, and the checks inside the loop would notice.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, u"A", u"Other", u"v"));
        EXPECT_FALSE(win::RegGetDword(Hive::CurrentUser, u"A", u"Count"));
        EXPECT_FALSE(win::RegGetString(Hive::CurrentUser, u"A", u"Name"));
    }
    const std::string text = read_file(file);
    EXPECT_NE(text.find("Version 5.00\r\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Blob\"=hex:01\r\r\n"), std::string::npos) << text;
}

TEST_F(RegistryTest, MutatedHiveFiles) {
    ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, u"Software\\K", u"Name", u"v \"q\" \\ x"));
    ASSERT_TRUE(win::RegSetDword(Hive::CurrentUser, u"Software\\K", u"Count", 7));
    ASSERT_TRUE(win::RegSetExpandString(Hive::CurrentUser, u"Software\\K", u"Path", u"%P%\\x"));
    const std::string file = win::HiveFile(Hive::CurrentUser);
    const std::string seed = read_file(file);
    const std::string alphabet = "[]\"\\=@:\n\r dword:hex0123456789abcdefK";
    // The fixed seed gives the same mutations on each run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string text = seed;
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n) {
            // The position may be one past the end, which suits an insertion; erasing and
            // replacing need an existing character and are skipped there.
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
        (void)win::RegGetExpandString(Hive::CurrentUser, u"Software\\K", u"Path");
        (void)win::RegKeyExists(Hive::CurrentUser, u"Software\\K");
        // Rounds 0, 10 and so on up to 190 also write over the damaged file. The next round starts
        // from the seed text again, so neither the damage nor the fresh key carries over.
        if (round % 10 == 0) {
            ASSERT_TRUE(win::RegSetString(Hive::CurrentUser, u"Software\\Fresh", u"V", u"after"));
            EXPECT_EQ(win::RegGetString(Hive::CurrentUser, u"Software\\Fresh", u"V"), u"after");
        }
    }
}

}  // namespace
