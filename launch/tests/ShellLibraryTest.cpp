// The program's windows come from the shell library beside it, opened the
// first time a window is shown: a quiet run loads no window library at all,
// an interactive one opens the library (and says which file it could not
// open). The loader's record (LD_DEBUG=files) shows what a run loaded.
#include "Loopback.h"
#include "TempDir.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifdef DRS160GW_SHELL_LIBRARY
#include "Xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#endif

namespace {

using testing_support::EnvChanges;
using testing_support::TempDir;
using testing_support::read_file;

const std::string kSample = std::string(SAMPLES_DIR) + "/part.cl";
const std::string kDef = "/DEF=" + std::string(SAMPLES_DIR) + "/DRS160.DEF";

// The environment of a run: the stand-in engine's dump in `dir`, the
// registry there, `display` as DISPLAY (empty: none), and the loader's record
// of the files it opened under dir/ld.*.
EnvChanges RunEnv(const TempDir& dir, const std::string& display, const std::string& ui = {}) {
    return {{"DRS160GU_DUMP", dir.file("dump.txt")},
            {"DRS160GU_NOTIFY", std::nullopt},
            {"DRS160GU_HOLD_MS", std::nullopt},
            {"DRS160GU_EXIT", std::nullopt},
            {"DRS160GW_UI", ui.empty() ? std::nullopt : std::optional<std::string>(ui)},
            {"DRS160GW_UI_TRANSCRIPT", std::nullopt},
            {"DISPLAY", display.empty() ? std::nullopt : std::optional<std::string>(display)},
            {"tolv_param", std::nullopt},
            {"tolv_mode", std::nullopt},
            {"REGISTRY_DIR", dir.file("registry")},
            {"LD_DEBUG", "files"},
            {"LD_DEBUG_OUTPUT", dir.file("ld")}};
}

// What the loader wrote for the runs in `dir` (one file a process).
std::string LoaderRecord(const TempDir& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("ld.", 0) == 0) all += read_file(entry.path().string());
    return all;
}

// A display no server answers on: a window shown there fails at once.
const std::string kNoServer = ":9999";

const char* const kWindowLibraries[] = {"libfltk", "libX11", "libXft", "libfontconfig", "ui_fltk_shell.so"};

TEST(ShellLibraryTest, QuietRunsLoadNoWindowLibrary) {
    // With a display set, a quiet run that succeeds and one that fails
    // (reported on standard error, no box) open no window library.
    struct Case {
        const char* name;
        std::string cl;
        int exitCode;
    };
    TempDir dir;
    const Case cases[] = {{"sample", kSample, 0}, {"missing CL file", dir.file("missing.cl"), 1}};
    for (const Case& c : cases) {
        TempDir run;
        const auto r = testing_support::run_program(DRS160GW_PROGRAM, {"/QUIET", kDef, c.cl}, RunEnv(run, kNoServer),
                                                    testing_support::scaled(std::chrono::seconds(30)));
        EXPECT_EQ(r.status, c.exitCode) << c.name << "\n" << r.err;
        const std::string record = LoaderRecord(run);
        // The record is there: the engine library is in it.
        EXPECT_NE(record.find("libdrs160gu.so"), std::string::npos) << c.name << "\n" << record;
        for (const char* library : kWindowLibraries)
            EXPECT_EQ(record.find(library), std::string::npos) << c.name << ": " << library << "\n" << record;
    }
}

#ifdef DRS160GW_SHELL_LIBRARY

const std::string kShellLibrary = "ui_fltk_shell.so";

TEST(ShellLibraryTest, InteractiveRunOpensTheShellLibrary) {
    // The library beside the program is opened for the panel; here its shell
    // finds no server and says so, and the run ends as without a display.
    TempDir dir;
    const auto r = testing_support::run_program(DRS160GW_PROGRAM, {kDef, kSample}, RunEnv(dir, kNoServer),
                                                testing_support::scaled(std::chrono::seconds(30)));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open the display \"" + kNoServer + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("needs a display"), std::string::npos) << r.err;
    const std::string record = LoaderRecord(dir);
    const std::string beside =
        (std::filesystem::path(DRS160GW_PROGRAM).parent_path() / kShellLibrary).lexically_normal().string();
    EXPECT_NE(record.find(beside), std::string::npos) << record;
    EXPECT_NE(record.find("libfltk"), std::string::npos) << record;
    EXPECT_EQ(read_file(dir.file("dump.txt")), "");  // nothing was launched
}

TEST(ShellLibraryTest, MissingShellLibraryIsNamed) {
    // A program without the library beside it names the file it looked for
    // and the loader's reason, and goes on without windows.
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "bin";
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "drs160gw";
    std::filesystem::copy_file(DRS160GW_PROGRAM, program);
    const auto r = testing_support::run_program(program.string(), {kDef, kSample}, RunEnv(dir, kNoServer, "fltk"),
                                                testing_support::scaled(std::chrono::seconds(30)));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string expected = "cannot open the window shell library \"" + (folder / kShellLibrary).string() + "\": ";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("needs a display"), std::string::npos) << r.err;
}

// The process that made a window (_NET_WM_PID, which FLTK sets); 0 when unknown.
long WindowPid(Display* d, Window w) {
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
    if (pidAtom == None) return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

// Whether process `pid` shows a window named `name` on the display. Windows
// that go away while the tree is read are passed over.
bool WindowShown(const std::string& display, const std::string& name, pid_t pid) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::function<bool(Window)> search = [&](Window w) {
        char* title = nullptr;
        if (XFetchName(d, w, &title) && title) {
            const bool same = name == title;
            XFree(title);
            if (same && WindowPid(d, w) == pid) return true;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
        bool found = false;
        for (unsigned i = 0; i < count && !found; ++i) found = search(children[i]);
        if (children) XFree(children);
        return found;
    };
    const bool found = search(DefaultRootWindow(d));
    XCloseDisplay(d);
    XSetErrorHandler(previous);
    return found;
}

TEST(ShellLibraryTest, PanelIsShownThroughTheShellLibrary) {
    if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    testing_support::XvfbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    TempDir dir;
    testing_support::ChildProcess program(DRS160GW_PROGRAM, {kDef, kSample}, RunEnv(dir, server.Display()));
    ASSERT_TRUE(program.started());
    const auto until = std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(30));
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < until) {
        shown = WindowShown(server.Display(), "Molte", program.pid());
        if (!shown && program.wait_exit(std::chrono::milliseconds(100))) break;  // ended without the panel
    }
    program.signal(SIGTERM);
    program.wait_exit(testing_support::scaled(std::chrono::seconds(10)));
    server.Stop();
    EXPECT_TRUE(shown) << program.err();
    EXPECT_EQ(program.err().find("no windows"), std::string::npos) << program.err();
    EXPECT_NE(LoaderRecord(dir).find(kShellLibrary), std::string::npos);
}

#endif

}  // namespace
