// The service worker's choices: option, then registry value, then default,
// and what it writes back; the daemon loop replaced by a recorder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Registry.h"
#include "RolloutServiceShell.h"
#include "TempDir.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// One case: the first members set up the options and the registry, the later ones are what the
// daemon must be started with and what must stand in the registry afterwards.
struct Row {
    const char* name;
    std::vector<std::u16string> args;  // after the service name
    std::vector<std::pair<std::u16string, std::uint32_t>> numbers;  // Parameters set before
    std::u16string logSetting;
    int port, basePort, portRange;
    std::string log;  // "given", "fixed" or "setting"
};

// Every row starts from a deleted service key, sets its values, runs the worker with a recorder in
// place of the daemon and compares both the recorded arguments and the registry. The two cases
// after the loop reuse the key left by the last row.
TEST(ServiceWorker, OptionThenRegistryThenDefaultAndWrittenBack) {
    TempDir dir;
    // Set before the first registry call, so that the keys of this test live in its own temporary
    // folder.
    ScopedEnv registry("REGISTRY_DIR", dir.file("registry").c_str());
    const std::string fixed = dir.file("fixed"), given = dir.file("given"), setting = dir.file("setting");
    // The folders must exist, because a log folder that does not is refused, as the last row
    // shows.
    for (const auto& d : {fixed, given, setting}) ::mkdir(d.c_str(), 0755);
    const std::u16string parameters = win::ServiceKey(u"RolloutClient") + u"\\Parameters";
    const std::u16string g16 = KVXUnicodeString(given).ToUtf16(), s16 = KVXUnicodeString(setting).ToUtf16();

    // An option that is present but bad leads to the default and not to the registry: "-port 0"
    // gives 1357 although ServicePort is 2000. A port range of 0 is a valid option and stays 0,
    // while a registry value of 0xFFFFFFFF counts as not set and gives 1000.
    const std::vector<Row> rows = {
        {"fresh installation", {}, {}, u"", 1357, 3000, 1000, "fixed"},
        {"ServicePort 0 is 1357", {}, {{u"ServicePort", 0}}, u"", 1357, 3000, 1000, "fixed"},
        {"registry values", {}, {{u"ServicePort", 2000}, {u"BasePort", 5000}, {u"PortRange", 5}}, s16, 2000, 5000, 5,
         "setting"},
        {"options win", {u"-port", u"2500", u"-baseport", u"6000", u"-portrange", u"0", u"-logdirectory", g16},
         {{u"ServicePort", 2000}, {u"BasePort", 5000}, {u"PortRange", 5}}, s16, 2500, 6000, 0, "given"},
        {"bad options give the defaults", {u"-port", u"0", u"-baseport", u"x", u"-portrange", u"-3"},
         {{u"ServicePort", 2000}}, u"", 1357, 3000, 1000, "fixed"},
        {"PortRange -1 is not set", {}, {{u"PortRange", 0xFFFFFFFFu}}, u"", 1357, 3000, 1000, "fixed"},
        {"a refused folder", {u"-logdirectory", u"/no/such/folder"}, {}, s16, 1357, 3000, 1000, "fixed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Deleting fails when there is nothing to delete, as may happen for the first row; it is
        // enough that the parameters are gone.
        ASSERT_TRUE(win::RegDeleteKey(win::Hive::LocalMachine, win::ServiceKey(u"RolloutClient")) ||
                    !win::RegKeyExists(win::Hive::LocalMachine, parameters));
        // Comes before the values below, so that they are set on top of freshly written
        // parameters.
        ASSERT_EQ(WriteServiceParameters(u"RolloutClient", std::nullopt, std::nullopt), 1);
        for (const auto& [name, value] : row.numbers)
            ASSERT_TRUE(win::RegSetDword(win::Hive::LocalMachine, parameters, name, value));
        ASSERT_TRUE(win::RegSetString(win::Hive::LocalMachine, parameters, u"ServiceLogDirectory", row.logSetting));
        // Read after the row's values are set and before the worker runs, so that the worker
        // chooses from this row and not from the one before.
        ASSERT_EQ(ReadServiceParameters(u"RolloutClient"), 1);

        std::vector<std::u16string> text{u"RolloutClient"};
        text.insert(text.end(), row.args.begin(), row.args.end());
        std::vector<char16_t*> argv;
        // The pointers lead into the strings of `text`, which must not change until the worker has
        // returned.
        for (auto& t : text) argv.push_back(t.data());
        DaemonStartArguments seen;
        int calls = 0;
        const int rc = RunServiceWorker(static_cast<win::DWORD>(argv.size()), argv.data(),
                                        [&](AgentContext&, const DaemonStartArguments& a) {
                                            seen = a;
                                            ++calls;
                                            // A result that is neither 0 nor the worker's own
                                            // failure value 1, so the check below shows that the
                                            // daemon's result is passed through.
                                            return 7;
                                        },
                                        fixed);
        EXPECT_EQ(rc, 7);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.port, row.port);
        EXPECT_EQ(seen.basePort, row.basePort);
        EXPECT_EQ(seen.portRange, row.portRange);
        const std::string log = row.log == "given" ? given : row.log == "setting" ? setting : fixed;
        EXPECT_EQ(seen.logDirectory, log);
        EXPECT_FALSE(seen.installDirectory);  // ServiceInstallDirectory is empty
        EXPECT_EQ(seen.retries, 0);
        EXPECT_EQ(seen.pause, 1);
        // Written back for the next start.
        EXPECT_EQ(win::RegGetDword(win::Hive::LocalMachine, parameters, u"ServicePort"), std::uint32_t(row.port));
        EXPECT_EQ(win::RegGetDword(win::Hive::LocalMachine, parameters, u"BasePort"), std::uint32_t(row.basePort));
        EXPECT_EQ(win::RegGetDword(win::Hive::LocalMachine, parameters, u"PortRange"), std::uint32_t(row.portRange));
        EXPECT_EQ(win::RegGetString(win::Hive::LocalMachine, parameters, u"ServiceLogDirectory"),
                  KVXUnicodeString(log).ToUtf16());
    }

    // A usable installation folder is handed on; a setting that cannot be
    // written ends the worker with 1 before the daemon.
    ASSERT_TRUE(win::RegSetString(win::Hive::LocalMachine, parameters, u"ServiceInstallDirectory", g16));
    ASSERT_EQ(ReadServiceParameters(u"RolloutClient"), 1);
    std::u16string name = u"RolloutClient";
    char16_t* argv[] = {name.data()};
    std::optional<KVXUnicodeString> install;
    EXPECT_EQ(RunServiceWorker(1, argv, [&](AgentContext&, const DaemonStartArguments& a) {
                  install = a.installDirectory;
                  return 0;
              }, fixed),
              0);
    EXPECT_EQ(install, KVXUnicodeString(given));
    // The parameters were already read, so with the key gone it is the writing back that fails.
    ASSERT_TRUE(win::RegDeleteKey(win::Hive::LocalMachine, win::ServiceKey(u"RolloutClient")));
    int calls = 0;
    testing::internal::CaptureStdout();
    // The recorder would return 1 on its first call, the same as the expected failure. Only the
    // count of calls below proves that the daemon was not started.
    EXPECT_EQ(RunServiceWorker(1, argv, [&](AgentContext&, const DaemonStartArguments&) { return ++calls; }, fixed), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open registery key");
    EXPECT_EQ(calls, 0);
}

}  // namespace
