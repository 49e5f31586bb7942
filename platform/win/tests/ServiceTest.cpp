// The service control manager on the registry, the system error texts and
// the event log.
#include "Registry.h"
#include "Service.h"
#include "Eventually.h"
#include "Loopback.h"
#include "Process.h"
#include "TempDir.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;
using win::Hive;

// Gives each test a registry of its own. The order of the members matters: folder is a path below
// dir, and env takes folder's characters, so both must exist first, and env is destroyed before
// them. file() yields a path and creates nothing (a later test has to call mkdir on one), so
// REGISTRY_DIR starts out naming a folder that does not exist yet.
class ServiceTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder = dir.file("registry");
    ScopedEnv env{"REGISTRY_DIR", folder.c_str()};

    // Registry path of the service that Create makes, used to look behind the service calls at the
    // stored values.
    const std::u16string key = win::ServiceKey(u"Svc");

    // Creates Svc with fixed settings that the tests check value by value. The image path holds a
    // space on purpose. A password is passed only together with an account, so the default call
    // leaves both null. The caller owns the returned handle, which is null on failure.
    win::SC_HANDLE Create(win::SC_HANDLE manager, const char16_t* account = nullptr) {
        return win::CreateService(manager, u"Svc", u"The Svc", win::SERVICE_ALL_ACCESS,
                                  win::SERVICE_WIN32_OWN_PROCESS | win::SERVICE_INTERACTIVE_PROCESS,
                                  win::SERVICE_AUTO_START, win::SERVICE_ERROR_NORMAL, u"/opt/a b/bin/svc", nullptr,
                                  nullptr, nullptr, account, account ? u"secret" : nullptr);
    }
};

// Walks one service through its whole life, checking after each refused call both the null or
// false result and the error code. The error is set to 0 before most of these calls so that a code
// left by an earlier call cannot satisfy the check.
TEST_F(ServiceTest, CreateOpenDeleteAndTheirErrors) {
    win::SC_HANDLE manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);

    win::SetLastError(0);
    EXPECT_FALSE(win::OpenService(manager, u"Svc", win::SERVICE_ALL_ACCESS));
    EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DOES_NOT_EXIST);

    win::SC_HANDLE service = Create(manager);
    ASSERT_TRUE(service);
    EXPECT_EQ(win::ServiceHandleName(service), u"Svc");
    // The two type flags are stored combined: 0x10 for an own process and 0x100 for interactive
    // make 0x110.
    EXPECT_EQ(win::RegGetDword(Hive::LocalMachine, key, u"Type"), 0x110u);
    EXPECT_EQ(win::RegGetDword(Hive::LocalMachine, key, u"Start"), 2u);
    EXPECT_EQ(win::RegGetDword(Hive::LocalMachine, key, u"ErrorControl"), 1u);
    // Read with the expand-string getter, unlike the display name: ImagePath has a different
    // registry type from the plain strings. The path comes back exactly as passed, with no quotes
    // put around its space.
    EXPECT_EQ(win::RegGetExpandString(Hive::LocalMachine, key, u"ImagePath"), u"/opt/a b/bin/svc");
    EXPECT_EQ(win::RegGetString(Hive::LocalMachine, key, u"DisplayName"), u"The Svc");
    // Create passed a null account, which is stored as LocalSystem, not left out.
    EXPECT_EQ(win::RegGetString(Hive::LocalMachine, key, u"ObjectName"), u"LocalSystem");
    // The hive is a text file, so the test can also check that the key's full path stands on a
    // line of its own in brackets.
    const std::string hive = read_file(win::HiveFile(Hive::LocalMachine));
    EXPECT_NE(hive.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc]\n"), std::string::npos)
        << hive;

    win::SetLastError(0);
    // The name is taken, so creation is refused. The handle from the first creation stays usable.
    EXPECT_FALSE(Create(manager));
    EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_EXISTS);

    // Keys below the service go with it; the event source key stays.
    const std::u16string source = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc";
    // Two extra keys tell a subtree deletion from a wider one: Parameters lies below the service's
    // key, while the event source key only ends in the same name.
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, key + u"\\Parameters", u"ServicePort", 5));
    ASSERT_TRUE(win::RegSetDword(Hive::LocalMachine, source, u"TypeSupported", 31));
    // Opened as "svc" although created as "Svc": service names are matched without regard to case.
    // It is a second handle to the same service, beside the one from Create.
    win::SC_HANDLE opened = win::OpenService(manager, u"svc", win::SERVICE_ALL_ACCESS);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(win::DeleteService(opened));
    EXPECT_FALSE(win::RegKeyExists(Hive::LocalMachine, key));
    EXPECT_EQ(win::RegGetDword(Hive::LocalMachine, source, u"TypeSupported"), 31u);
    win::SetLastError(0);
    // The deletion went through the other handle. This one is still a valid handle, so the error
    // speaks of the service and not of the handle.
    EXPECT_FALSE(win::DeleteService(service));  // already gone
    EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_MARKED_FOR_DELETE);

    EXPECT_TRUE(win::CloseServiceHandle(opened));
    EXPECT_TRUE(win::CloseServiceHandle(service));
    // Deleting the service did not close its handles, so each had to be closed once. The second
    // close of the same handle is refused.
    EXPECT_FALSE(win::CloseServiceHandle(service));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(win::DeleteService(manager));  // not a service handle
    EXPECT_TRUE(win::CloseServiceHandle(manager));
}

// The account goes into ObjectName as given, with its ".\" prefix. The password that Create passes
// with it must not appear anywhere in the hive file, so the whole text is searched and not just
// the service's key.
TEST_F(ServiceTest, AnAccountIsNamedAndItsPasswordNeverStored) {
    win::SC_HANDLE manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);
    win::SC_HANDLE service = Create(manager, u".\\nobody");
    ASSERT_TRUE(service);
    EXPECT_EQ(win::RegGetString(Hive::LocalMachine, key, u"ObjectName"), u".\\nobody");
    EXPECT_EQ(read_file(win::HiveFile(Hive::LocalMachine)).find("secret"), std::string::npos);
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
}

// A value that cannot be written leaves no half-made service behind.
TEST_F(ServiceTest, AFailedValueWriteLeavesNoKey) {
    win::SC_HANDLE manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);
    for (const char* n : {"1", "4", "6"}) {
        // Lives for one pass of the loop, so each pass sets its own number and the creation after
        // the loop runs without the hook.
        ScopedEnv hook("REGISTRY_TEST_FAIL_WRITE", n);
        win::SetLastError(0);
        EXPECT_FALSE(Create(manager)) << n;
        EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED) << n;
        // The key must be gone for the next pass as well: a leftover would make the next Create
        // fail with ERROR_SERVICE_EXISTS in place of the expected access error.
        EXPECT_FALSE(win::RegKeyExists(Hive::LocalMachine, key)) << n;
    }
    // With the hook gone the same name can be created, so the failed attempts left nothing that
    // blocks it.
    win::SC_HANDLE service = Create(manager);
    EXPECT_TRUE(service);
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
}

TEST_F(ServiceTest, TheManagerNeedsAWritableRegistryFolder) {
    // A regular file stands where a folder is needed, so no folder can be made below it, not even
    // by root. That makes this case work for every user.
    const std::string blocker = dir.write("file", "x");
    const std::string below = blocker + "/registry";
    ScopedEnv e("REGISTRY_DIR", below.c_str());
    win::SetLastError(0);
    EXPECT_FALSE(win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    if (::geteuid() != 0) {  // root writes whatever the mode says
        const std::string locked = dir.file("locked");
        // Mode 0500 lets the owner list and enter the folder but not write to it. Opening the
        // manager must already fail here, before any service is created.
        ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
        ScopedEnv l("REGISTRY_DIR", locked.c_str());
        EXPECT_FALSE(win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
        EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    }
    EXPECT_FALSE(win::OpenSCManager(u"OTHERHOST", nullptr, win::SC_MANAGER_ALL_ACCESS));
}

// The texts keep the form of the system's messages: a full stop followed by a carriage return and
// line feed. Callers that put them inside a line have to allow for that ending.
TEST(SystemErrorText, TheCodesOfTheServiceLayer) {
    EXPECT_EQ(win::SystemErrorText(1063), u"The service process could not connect to the service controller.\r\n");
    EXPECT_EQ(win::SystemErrorText(1073), u"The specified service already exists.\r\n");
    EXPECT_EQ(win::SystemErrorText(1060), u"The specified service does not exist as an installed service.\r\n");
    // The registry's own failures too: a full disk is told in words.
    EXPECT_EQ(win::SystemErrorText(112), u"There is not enough space on the disk.\r\n");
    for (win::DWORD code : {2u, 3u, 5u, 8u, 19u, 31u, 1117u, 1053u, 1056u, 1061u, 1062u, 1067u, 1069u, 1072u}) {
        const std::u16string text = win::SystemErrorText(code);
        // Stops the test before the substr below: for a text shorter than three characters size()
        // - 3 would wrap around and substr would throw.
        ASSERT_GT(text.size(), 3u) << code;
        EXPECT_EQ(text.substr(text.size() - 3), u".\r\n") << code;
    }
    // Zero and a code without a text both give an empty string, so a caller can tell that there is
    // nothing to show.
    EXPECT_EQ(win::SystemErrorText(0), u"");
    EXPECT_EQ(win::SystemErrorText(1234), u"");
}

// Exercises the parser's rules in one text: a comment line, LF and CRLF line ends, a message of
// two lines, inserts and a doubled percent sign. An entry ends at a line holding a single dot. The
// last two entries are bad, one by its id and one because its closing dot is missing.
constexpr const char* kTable =
    "; test table\n"
    "MessageId=0x1\n"
    "StartStop\n"
    ".\n"
    "MessageId=0x2\r\n"
    "Errors\r\n"
    ".\r\n"
    "MessageId=0xC00003E8\n"
    "The initialization process failed.\n"
    "%1\n"
    ".\n"
    "MessageId=0x400003E9\n"
    "Two %2 and %1, 100%% sure.\n"
    ".\n"
    "MessageId=zz\n"
    "never\n"
    ".\n"
    "MessageId=0x5\n"
    "not closed\n";

TEST(EventLog, MessageTableFile) {
    const win::MessageTable table = win::ParseMessageTable(kTable);
    // Six entries begin in the table and four count: 1, 2, 0xC00003E8 and 0x400003E9. The id "zz"
    // is no number and entry 5 is not closed, and neither of them spoils the good ones.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table.at(1), u"StartStop");
    EXPECT_EQ(table.at(2), u"Errors");
    // Lines inside a message are joined with CRLF whatever the file used, and no line end follows
    // the last. Inserts such as %1 stay as they are until an event is reported.
    EXPECT_EQ(table.at(0xC00003E8), u"The initialization process failed.\r\n%1");
    EXPECT_EQ(table.count(5), 0u);
}

// Splits a line at its tabs. Empty fields in the middle are kept, but an empty one at the end is
// lost, because getline finds nothing more to read: "a\t\tb" gives three fields and "a\t" gives
// one.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

TEST_F(ServiceTest, EventsAreLinesOfTheEventFile) {
    // The table is set without any handle, so it is shared state and not part of one source. The
    // test puts an empty table back at its end so that later tests do not see these texts.
    win::SetEventMessageTable(win::ParseMessageTable(kTable));
    win::EventSourceHandle source = win::RegisterEventSource(nullptr, u"Svc");
    ASSERT_TRUE(source);
    // The tab in this text is deliberate: written as it is, it would split the event's last field
    // in two.
    const char16_t* failure[] = {u"StartServiceCtrlDispatcher failed : Error Code 1063 - x\ty"};
    // The category 2 is looked up in the same table as the event id, which is why the expected
    // line says "Errors". The number 1 after the null user is the count of inserted texts.
    ASSERT_TRUE(win::ReportEvent(source, win::EVENTLOG_ERROR_TYPE, 2, 0xC00003E8, nullptr, 1, 0, failure, nullptr));
    // The message uses its inserts in reverse order, %2 before %1, so "a" and "b" come out as "Two
    // b and a", and %% becomes one percent sign.
    const char16_t* two[] = {u"a", u"b"};
    ASSERT_TRUE(
        win::ReportEvent(source, win::EVENTLOG_AUDIT_SUCCESS, 1, 0x400003E9, nullptr, 2, 0, two, nullptr));
    // Neither category 9 nor id 0x77 is in the table, so this event shows what is written in place
    // of each.
    ASSERT_TRUE(win::ReportEvent(source, win::EVENTLOG_WARNING_TYPE, 9, 0x77, nullptr, 2, 0, two, nullptr));
    EXPECT_TRUE(win::DeregisterEventSource(source));
    // The source has been deregistered, so the call is refused and adds no line. The count of
    // three below depends on that.
    EXPECT_FALSE(win::ReportEvent(source, win::EVENTLOG_ERROR_TYPE, 2, 0xC00003E8, nullptr, 0, 0, nullptr, nullptr));

    std::istringstream in(read_file(win::EventLogFile()));
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Fields(line));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) {
        // The fields are time, source, type, category, id and text. Exactly six also proves that
        // the tab in the inserted text was not written as a tab.
        ASSERT_EQ(l.size(), 6u);
        EXPECT_EQ(l[0].size(), 19u) << l[0];  // YYYY-MM-DD HH:MM:SS
        EXPECT_EQ(l[1], "Svc");
    }
    EXPECT_EQ(lines[0][2], "Error");
    EXPECT_EQ(lines[0][3], "Errors");
    EXPECT_EQ(lines[0][4], "0xC00003E8");
    // Each event stays on one line: the message's CRLF is written as a backslash and an n, and the
    // tab between x and y as a space.
    EXPECT_EQ(lines[0][5],
              "The initialization process failed.\\nStartServiceCtrlDispatcher failed : Error Code 1063 - x y");
    EXPECT_EQ(lines[1][2], "Audit Success");
    EXPECT_EQ(lines[1][3], "StartStop");
    EXPECT_EQ(lines[1][4], "0x400003E9");
    EXPECT_EQ(lines[1][5], "Two b and a, 100% sure.");
    EXPECT_EQ(lines[2][2], "Warning");
    // A category without a text is shown as its number in parentheses.
    EXPECT_EQ(lines[2][3], "(9)");
    EXPECT_EQ(lines[2][5], "a b");  // no text for the id: the inserted texts

    struct stat st {};
    ASSERT_EQ(::stat(win::EventLogFile().c_str(), &st), 0);
    // Only the owner may read or write the event file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    win::SetEventMessageTable({});
}

// ---- The host, the controls and the dispatcher ----

using namespace std::chrono_literals;

// Runs real processes: the host program, which in turn starts the test service from the image path
// stored in the registry. The tests watch them from outside, through the service's status, the
// host's exit status and output, and the record file the service writes.
class HostTest : public ServiceTest {
protected:
    std::string record = dir.file("record.txt");

    // Installs TestSvc running the test service in `mode`.
    void Install(const std::string& mode, const std::string& exitCode = "0", const char16_t* account = nullptr) {
        win::SC_HANDLE manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        // A failed assertion here ends Install but not the test that called it, so tests also
        // check the handle they open afterwards.
        ASSERT_TRUE(manager);
        // Builds a whole command line, not just a path. The program and the record file are quoted
        // because their paths may hold spaces, giving for example "PROGRAM" normal "RECORD" 7,
        // where the last word is the exit code the service will report.
        const std::u16string image =
            base::utf8_to_utf16("\"" + std::string(TEST_SERVICE_PROGRAM) + "\" " + mode + " \"" + record + "\" " + exitCode);
        win::SC_HANDLE service =
            win::CreateService(manager, u"TestSvc", u"Test", win::SERVICE_ALL_ACCESS, win::SERVICE_WIN32_OWN_PROCESS,
                               win::SERVICE_DEMAND_START, win::SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                               nullptr, account, nullptr);
        ASSERT_TRUE(service) << win::GetLastError();
        win::CloseServiceHandle(service);
        win::CloseServiceHandle(manager);
    }

    // Holds the manager and service handles for the length of a scope. A constructor cannot use
    // the ASSERT macros, so a failed open leaves a null member and the test has to check it. The
    // service is closed before its manager.
    struct Handles {
        win::SC_HANDLE manager = nullptr, service = nullptr;
        Handles() {
            manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
            service = win::OpenService(manager, u"TestSvc", win::SERVICE_ALL_ACCESS);
        }
        ~Handles() {
            if (service) win::CloseServiceHandle(service);
            if (manager) win::CloseServiceHandle(manager);
        }
    };

    // Starts the host in the foreground and returns at once, so the caller waits or signals. The
    // environment is copied at the time of the call: a REGISTRY_DIR or other variable must be set
    // before it to reach the host. Output and errors go to one file opened for appending, so runs
    // within a test add up there and the checks search it for a text.
    base::Process Host(std::vector<std::string> args = {}, std::vector<std::string> extraEnv = {}) {
        base::SpawnOptions o;
        o.argv = {SERVICE_HOST_PROGRAM, "TestSvc"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = base::current_environment();
        o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
        o.out = base::Redirect::file(dir.file("host.out"), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
        o.err_to_out = true;
        return base::Process::start(o);
    }

    // Returns 0 when the query fails. No service state has that value, as SERVICE_STOPPED is 1, so
    // a polling loop simply goes on until the state it waits for appears.
    win::DWORD State(win::SC_HANDLE service) {
        win::SERVICE_STATUS s;
        return win::QueryServiceStatus(service, &s) ? s.dwCurrentState : 0;
    }
};

TEST_F(HostTest, AForegroundHostRunsTheServiceUntilItIsStopped) {
    Install("normal", "7");
    Handles h;
    ASSERT_TRUE(h.service);
    win::SERVICE_STATUS s;
    ASSERT_TRUE(win::QueryServiceStatus(h.service, &s));  // never run: stopped
    EXPECT_EQ(s.dwCurrentState, win::SERVICE_STOPPED);
    win::SetLastError(0);
    // With no host running there is nobody to take the stop, and the error says that the service
    // is not active.
    EXPECT_FALSE(win::ControlService(h.service, win::SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_NOT_ACTIVE);

    base::Process host = Host({"one", "two words"});
    ASSERT_TRUE(host.started()) << host.error();
    ASSERT_TRUE(testing_support::eventually([&] { return State(h.service) == win::SERVICE_RUNNING; }));
    // The service reports running before it writes its record, so the running state alone does not
    // mean the file is there. "fds" begins the last line of the record, which makes it the mark of
    // a complete one.
    ASSERT_TRUE(testing_support::eventually([&] { return read_file(record).find("fds") != std::string::npos; }));
    const std::string text = read_file(record);
    // The service's argv: its name and the start arguments; the channel's
    // names are gone from its environment and no descriptor is left to it.
    EXPECT_EQ(text, "arg TestSvc\narg one\narg two words\nuid " + std::to_string(::getuid()) + "\nenv -\nfds\n");

    // A second host is refused.
    base::Process second = Host();
    // The refusal must not disturb the first host, which goes on to take the stop below.
    EXPECT_EQ(second.wait(120s), 1);
    EXPECT_NE(read_file(dir.file("host.out")).find("An instance of the service is already running."),
              std::string::npos);
    win::SetLastError(0);
    // The same rule holds when the start comes through the service manager's call and not from a
    // second host in the foreground.
    EXPECT_FALSE(win::StartService(h.service, 0, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_ALREADY_RUNNING);

    // The stop answers after the handler, with the latest status: stop-pending
    // as the handler reported it, or stopped when the service's main thread
    // has already reported its end.
    ASSERT_TRUE(win::ControlService(h.service, win::SERVICE_CONTROL_STOP, &s));
    EXPECT_TRUE(s.dwCurrentState == win::SERVICE_STOP_PENDING || s.dwCurrentState == win::SERVICE_STOPPED)
        << s.dwCurrentState;
    // The host ends with the exit code its service reported. The 7 given to Install travels
    // through the image path to the service, back in its stopped status, and out as the host's
    // exit status.
    EXPECT_EQ(host.wait(120s), 7);
    // The host has ended by now, so the final state and exit code must have been kept somewhere
    // that outlives it.
    ASSERT_TRUE(win::QueryServiceStatus(h.service, &s));
    EXPECT_EQ(s.dwCurrentState, win::SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, 7u);
    struct stat st {};
    // The socket is named after the service in lower case. lstat is used so that even a dangling
    // link left under that name would count as present.
    EXPECT_NE(::lstat((folder + "/services/testsvc.sock").c_str(), &st), 0);  // the socket is removed
    ASSERT_EQ(::stat((folder + "/services").c_str(), &st), 0);
    // The folder stays after the host has ended, open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HostTest, SigtermToTheHostIsAStop) {
    Install("normal", "0");
    Handles h;
    base::Process host = Host();
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(testing_support::eventually([&] { return State(h.service) == win::SERVICE_RUNNING; }));
    // The signal goes to the host, not to the service. The service has no handler for it, so an
    // orderly end with code 0 means the host turned it into a stop control. A service that died
    // without reporting stopped would show 1067, as in the crash test.
    ASSERT_TRUE(host.signal(SIGTERM));
    EXPECT_EQ(host.wait(120s), 0);
    win::SERVICE_STATUS s;
    ASSERT_TRUE(win::QueryServiceStatus(h.service, &s));
    EXPECT_EQ(s.dwCurrentState, win::SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, 0u);
}

TEST_F(HostTest, StartServiceRunsADetachedHost) {
    Install("normal", "0");
    Handles h;
    ASSERT_TRUE(h.service);
    // StartService is given no path to the host program, so the test puts that program's folder
    // first in PATH. Cutting at the last slash turns /x/y/host into /x/y.
    ScopedEnv path("PATH", (std::string(SERVICE_HOST_PROGRAM).substr(0, std::string(SERVICE_HOST_PROGRAM).rfind('/')) +
                            ":/usr/bin:/bin").c_str());
    const char16_t* args[] = {u"arg1"};
    ASSERT_TRUE(win::StartService(h.service, 1, args)) << win::GetLastError();
    ASSERT_TRUE(testing_support::eventually([&] { return State(h.service) == win::SERVICE_RUNNING; }));
    ASSERT_TRUE(testing_support::eventually([&] { return read_file(record).find("fds") != std::string::npos; }));
    // The first 22 characters are 12 for the name line, 9 for the argument line and the "u" of the
    // uid line. Including that "u" proves that no further argument follows arg1.
    EXPECT_EQ(read_file(record).substr(0, 22), "arg TestSvc\narg arg1\nu");
    struct stat st {};
    // A detached host has no terminal to write to, so its output has a file beside the socket,
    // named the same way and private to the owner.
    ASSERT_EQ(::stat((folder + "/services/testsvc.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    win::SERVICE_STATUS s;
    ASSERT_TRUE(win::ControlService(h.service, win::SERVICE_CONTROL_STOP, &s));
    // The test holds no process object for this host and cannot wait for it, so it polls the state
    // until the stop has gone through.
    ASSERT_TRUE(testing_support::eventually([&] { return State(h.service) == win::SERVICE_STOPPED; }));
}

// A service that never connects is killed (1053); one that ends without
// reporting stopped ended unexpectedly (1067); no key is 1060.
TEST_F(HostTest, ServicesThatFailTheHost) {
    Install("hang");
    {
        // The hanging service sleeps for 600 seconds, longer than the 120 allowed here, so the
        // wait succeeds only if the host gives up by itself.
        base::Process host = Host({}, {"ROLLOUT_TEST_TIME_SCALE=100"});
        // An exit status holds just eight bits: 1053 is 0x41D, so the host ends with 0x1D, or 29.
        // The full code is in the service's status, checked below.
        EXPECT_EQ(host.wait(120s), static_cast<int>(win::ERROR_SERVICE_REQUEST_TIMEOUT & 0xFF));
        Handles h;
        win::SERVICE_STATUS s;
        ASSERT_TRUE(win::QueryServiceStatus(h.service, &s));
        EXPECT_EQ(s.dwWin32ExitCode, win::ERROR_SERVICE_REQUEST_TIMEOUT);
        EXPECT_NE(read_file(dir.file("host.out")).find("did not respond"), std::string::npos);
        // The next Install uses the same name and would be refused while this service exists.
        ASSERT_TRUE(win::DeleteService(h.service));
    }
    // This service reports running and then leaves with exit status 3. That number does not reach
    // the host's result: what counts is that stopped was not reported.
    Install("crash");
    {
        base::Process host = Host();
        // 1067 is 0x42B, which leaves 0x2B, or 43, as the exit status.
        EXPECT_EQ(host.wait(120s), static_cast<int>(win::ERROR_PROCESS_ABORTED & 0xFF));
        Handles h;
        win::SERVICE_STATUS s;
        ASSERT_TRUE(win::QueryServiceStatus(h.service, &s));
        EXPECT_EQ(s.dwCurrentState, win::SERVICE_STOPPED);
        EXPECT_EQ(s.dwWin32ExitCode, win::ERROR_PROCESS_ABORTED);
        ASSERT_TRUE(win::DeleteService(h.service));
    }
    base::Process host = Host();
    // Here the status is a plain 1 and not the low byte of 1060, which would be 36: no service was
    // run, and the cause is told in the output.
    EXPECT_EQ(host.wait(120s), 1);
    EXPECT_NE(read_file(dir.file("host.out")).find("The specified service does not exist as an installed service."),
              std::string::npos);
}

// A registry the host cannot read is named with its cause, never taken for a
// missing service.
TEST_F(HostTest, ARegistryThatCannotBeReadIsNamedWithItsCause) {
    // The service exists in the fixture's own registry. The cases below point the host at other
    // folders, where it cannot find it.
    Install("normal");
    // The two links name each other, so following either one ends in the system's error for too
    // many links.
    std::filesystem::create_symlink("loop2", dir.file("loop"));
    std::filesystem::create_symlink("loop", dir.file("loop2"));
    const std::string plain = dir.write("plain", "x");
    // The folder of the last case is named but does not exist. That counts as a registry without
    // keys, so there the missing service is the right answer and no file is blamed.
    const struct {
        std::string folder;
        std::string said;
    } cases[] = {
        {dir.file("loop"), "servicehost: TestSvc: Too many levels of symbolic links. (the registry file " +
                               dir.file("loop") + "/HKLM.reg)"},
        {plain, "servicehost: TestSvc: The directory name is invalid. (the registry file " + plain + "/HKLM.reg)"},
        {dir.file("empty"), "servicehost: TestSvc: The specified service does not exist as an installed service."},
    };
    for (const auto& c : cases) {
        ScopedEnv registry("REGISTRY_DIR", c.folder.c_str());
        // The host appends to this file, so it is removed first to keep the output of an earlier
        // case from being matched.
        std::filesystem::remove(dir.file("host.out"));
        base::Process host = Host();
        EXPECT_EQ(host.wait(120s), 1) << c.folder;
        EXPECT_NE(read_file(dir.file("host.out")).find(c.said), std::string::npos) << read_file(dir.file("host.out"));
    }
}

TEST_F(HostTest, TheHostsCommandLine) {
    // Help is no service name; a bad command line gets the usage and 2.
    // None of them runs the installed service.
    Install("normal");
    // A case gives the exit status and how each output stream must begin. Help goes to the
    // standard output with status 0, while a usage error leaves that empty and goes to the error
    // stream with status 2.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // the beginning of each ("" for nothing at all)
    } cases[] = {
        {{"-h"}, 0, "usage: servicehost NAME [ARG...]\n", ""},
        {{"--help", "TestSvc"}, 0, "usage: servicehost NAME [ARG...]\n", ""},
        {{}, 2, "", "servicehost: no service name given\nusage: servicehost NAME [ARG...]\n"},
        {{""}, 2, "", "servicehost: no service name given\nusage: servicehost NAME [ARG...]\n"},
        {{"-x", "TestSvc"}, 2, "", "servicehost: unknown option -x\nusage: servicehost NAME [ARG...]\n"},
    };
    for (const auto& c : cases) {
        const testing_support::RunResult r = testing_support::run_program(SERVICE_HOST_PROGRAM, c.args);
        const std::string line = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << line;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << line;
        // An expected "" would match any output in the prefix checks above, since they compare
        // zero characters. Comparing emptiness closes that gap.
        EXPECT_EQ(r.out.empty(), c.out.empty()) << line;
        EXPECT_EQ(r.err.empty(), c.err.empty()) << line << ": " << r.err;
    }
    // Help that cannot be written is a failure, with its cause.
    for (const auto& output : testing_support::kUnwritableOutputs) {
        const auto r = testing_support::run_program_unwritable(output, SERVICE_HOST_PROGRAM, {"-h"});
        // The status is 1 here, apart from the 2 of a bad command line, so a caller can tell a
        // failed write from wrong usage.
        EXPECT_EQ(r.status, 1) << output.redirect;
        EXPECT_EQ(r.err, std::string("servicehost: cannot write the standard output: ") + output.cause + "\n")
            << output.redirect;
    }
    // The record is written by the running service and the services folder appears once a host
    // runs one, so the absence of both shows that the installed service was left alone.
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(folder + "/services")) << "no host was started";
}

TEST_F(HostTest, AStartFailureIsTheHostsError) {
    ScopedEnv path("PATH", (std::string(SERVICE_HOST_PROGRAM).substr(0, std::string(SERVICE_HOST_PROGRAM).rfind('/')) +
                            ":/usr/bin:/bin").c_str());
    win::SC_HANDLE manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    // The image names a file that does not exist. Creating the service succeeds all the same,
    // because the path matters only at the start.
    win::SC_HANDLE service = win::CreateService(
        manager, u"TestSvc", u"Test", win::SERVICE_ALL_ACCESS, win::SERVICE_WIN32_OWN_PROCESS,
        win::SERVICE_DEMAND_START, win::SERVICE_ERROR_NORMAL, base::utf8_to_utf16(dir.file("missing")).c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(service);
    win::SetLastError(0);
    EXPECT_FALSE(win::StartService(service, 0, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
    // Frees the name TestSvc for the Install below, which creates it again with another account.
    ASSERT_TRUE(win::DeleteService(service));
    win::CloseServiceHandle(service);
    // An account the host cannot take.
    Install("normal", "0", ::geteuid() == 0 ? u"no-such-account-here" : u"root");
    service = win::OpenService(manager, u"TestSvc", win::SERVICE_ALL_ACCESS);
    EXPECT_FALSE(win::StartService(service, 0, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_LOGON_FAILED);
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
}

TEST_F(HostTest, WithoutAHostTheDispatcherCannotConnect) {
    base::SpawnOptions o;
    o.argv = {TEST_SERVICE_PROGRAM, "normal", record};
    // O_EXCL demands a new file, so the exact comparison below sees the output of this run alone.
    // That is also why the second run has its own file.
    o.out = base::Redirect::file(dir.file("console.out"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    EXPECT_EQ(base::run_and_wait(o, 120s), 1);
    EXPECT_EQ(read_file(dir.file("console.out")), "dispatcher failed 1063\n");
    // A name of another service, or a descriptor that is no channel, is no connection either.
    o.env = base::current_environment();
    o.env->push_back("SERVICE_HOST_NAME=Other");
    // Both variables are set for the same run. Descriptor 1 is the service's standard output,
    // which is open but leads to a plain file and not to a host.
    o.env->push_back("SERVICE_HOST_FD=1");
    o.out = base::Redirect::file(dir.file("console2.out"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    EXPECT_EQ(base::run_and_wait(o, 120s), 1);
    EXPECT_EQ(read_file(dir.file("console2.out")), "dispatcher failed 1063\n");
}

}  // namespace
