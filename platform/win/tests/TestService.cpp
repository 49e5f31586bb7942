// A small service for the host's tests: TestService MODE RECORD [EXIT].
//   normal   connects, runs until stopped, then reports stopped with EXIT
//            (default 0); writes its arguments, uid and environment to RECORD
//   crash    connects, reports running and ends without reporting stopped
//   hang     never connects
// Run without a host, the dispatcher's failure code is printed and it ends 1.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "Service.h"
#include "Utf.h"

namespace {

std::string g_mode, g_record;
win::DWORD g_exit = 0;
win::SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_mutex;
std::condition_variable g_stop;
bool g_stopped = false;

void Report(win::DWORD state, win::DWORD exitCode) {
    win::SERVICE_STATUS s;
    s.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == win::SERVICE_START_PENDING ? 0 : win::SERVICE_ACCEPT_STOP;
    s.dwWin32ExitCode = exitCode;
    win::SetServiceStatus(g_handle, &s);
}

void Handler(win::DWORD control) {
    if (control == win::SERVICE_CONTROL_STOP) {
        Report(win::SERVICE_STOP_PENDING, 0);
        std::lock_guard<std::mutex> guard(g_mutex);
        g_stopped = true;
        g_stop.notify_all();
    }
}

void Main(win::DWORD argc, char16_t** argv) {
    g_handle = win::RegisterServiceCtrlHandler(u"TestSvc", Handler);
    if (!g_handle) return;
    Report(win::SERVICE_START_PENDING, 0);
    Report(win::SERVICE_RUNNING, 0);
    if (g_mode == "crash") _exit(3);
    {
        std::ostringstream record;
        for (win::DWORD i = 0; i < argc; ++i) record << "arg " << base::utf16_to_utf8(argv[i]) << "\n";
        record << "uid " << ::getuid() << "\n";
        const char* name = std::getenv("SERVICE_HOST_NAME");
        record << "env " << (name ? name : "-") << "\n";
        record << "fds";
        for (int fd = 3; fd < 64; ++fd)
            if (::fcntl(fd, F_GETFD) >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) record << " " << fd;
        record << "\n";
        std::ofstream(g_record) << record.str();
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    g_stop.wait(lock, [] { return g_stopped; });
    Report(win::SERVICE_STOPPED, g_exit);
}

}  // namespace

int main(int argc, char** argv) {
    g_mode = argc > 1 ? argv[1] : "normal";
    g_record = argc > 2 ? argv[2] : "/dev/null";
    g_exit = argc > 3 ? static_cast<win::DWORD>(std::atoi(argv[3])) : 0;
    if (g_mode == "hang") {
        ::sleep(600);
        return 0;
    }
    const win::SERVICE_TABLE_ENTRY table[] = {{u"TestSvc", Main}, {nullptr, nullptr}};
    if (!win::StartServiceCtrlDispatcher(table)) {
        std::cout << "dispatcher failed " << win::GetLastError() << std::endl;
        return 1;
    }
    return 0;
}
