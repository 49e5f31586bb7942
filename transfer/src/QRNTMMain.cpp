#include "QRNTMMain.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "QRNTMAccess.h"
#include "QRNTMConnection.h"
#include "QRNTMFiles.h"
#include "QRNTMHandlers.h"
#include "QRNTMLoop.h"
#include "QRNTMMessage.h"
#include "QRNTMOutput.h"
#include "QRNTMSettings.h"
#include "Sanitizers.h"

namespace qrntm {

namespace {

int listen_socket = -1;

void on_interrupt(int sig) { loop_signal(sig); }

#if !BASE_HEAP_SANITIZED
// A crash: the line is written with write(2) alone, then the process ends.
void on_fault(int) {
    static const char text[] = "#ERR# Received signal 11.\n";
    [[maybe_unused]] ssize_t n = ::write(1, text, sizeof text - 1);
    ::_exit(5);
}
#endif

void install_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTERM, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction interrupt {};
    interrupt.sa_handler = on_interrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &interrupt, nullptr);
#if !BASE_HEAP_SANITIZED
    // The sanitizer builds leave a crash to the sanitizer, which reports
    // where it happened.
    struct sigaction fault {};
    fault.sa_handler = on_fault;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = SA_RESETHAND;
    ::sigaction(SIGSEGV, &fault, nullptr);
#endif
}

}  // namespace

[[noreturn]] void terminate(int status) {
    if (listen_socket >= 0) {
        log_message("Closing connection.\n");
        stop_clients();
        int rc = ::shutdown(listen_socket, SHUT_RDWR);
        debug_print("Shutdown on %d returned code %d.\n", listen_socket, rc);
        ::close(listen_socket);
        listen_socket = -1;
    }
    // Sessions, the control table and the site name stay: workers that are
    // never joined may still be using them when the process ends.
    std::fflush(nullptr);
    std::_Exit(status);
}

int transfer_manager_main(int argc, char** argv) {
    // 1. Signals.
    if (init_loop_wakeup() < 0) {
        sys_perror("main:pipe");
        return 5;
    }
    install_signals();
    // 2. The global object cleaner lives in main.
    // 3. Options.
    Settings& s = settings();
    switch (parse_options(argc, argv, s)) {
    case OptionsResult::help:
        // Help that did not reach its reader is no success.
        if (const int err = output_failure()) {
            error_print("%s: cannot write the standard output: %s\n", s.program.c_str(), std::strerror(err));
            return 5;
        }
        return 0;
    case OptionsResult::fail:
        return 5;
    case OptionsResult::run:
        break;
    }
    // 4. Environment, then who may connect.
    if (int rc = load_environment(s, [](const char* n) { return std::getenv(n); }, static_cast<int>(::getpid())))
        return rc;
    init_own_identity();
    // What PUTs of an ended manager left in the temporary directory.
    remove_stale_put_temporaries(s.tmp_dir);
    if (load_access_rules(s.admin_dir, access_rules()) != 0) return 5;
    // 5 to 7. Authorized commands, control file, the manager's environment.
    if (load_authorized_commands() != 0) return 5;
    if (init_control() != 0) return 5;
    if (load_server_environment() != 0) return 5;
    // 8. The listening socket.
    int port = 0;
    listen_socket = init_connection(s.port, s.listen_address, &port);
    if (listen_socket < 0) {
        sys_perror("main:init_connection");
        return 1;
    }
    // 9. Serve.
    verbose_print("Server ready\n");
    terminate(monit_clients(listen_socket, s.times));
}

}  // namespace qrntm
