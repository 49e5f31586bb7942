// QRNFileServerAdmin [-host host] [-port port] command
//
// Sends one administration operation to a running file server and prints
// what it answers. Exit status 0 on success, 1 on a bad command line or any
// failure (shown through err_display); -h prints the usage's action line and
// exits 0.
#include <charconv>
#include <cstring>
#include <string>

#include "QRNCmdLine.h"
#include "QRNFSAPrint.h"
#include "QRNPProtocol.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

namespace {

struct Command {
    const char* word;
    int operation;
};
constexpr Command kCommands[] = {
    {"-abort", FSA_ABORT},         {"-elements", FSA_ELEMENTS}, {"-lock", FSA_LOCK},   {"-null", FSA_NULL},
    {"-ping", FSA_NULL},           {"-resources", FSA_RESOURCES}, {"-full_backup", FSA_FULL_BACKUP},
    {"-incr_backup", FSA_INCR_BACKUP}, {"-stop", FSA_STOP},     {"-state", FSA_STATE}, {"-tasks", FSA_TASKS},
    {"-unlock", FSA_UNLOCK},       {"-versions", FSA_VERSIONS},
};

// The leading decimal digits of a -port value; what follows them is ignored.
// A value without leading digits, or whose digits pass 65535, is refused.
bool leading_port(const char* text, int* port) {
    const char* end = text + std::strlen(text);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text, end, value, 10);
    if (ptr == text || *text < '0' || *text > '9') return false;
    if (ec != std::errc() || value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

int usage(const char* program, int severity) {
    cmd_usage("QRNFS", "ADMIN_USAGE", program, severity, __FILE__, __LINE__);
    err_display();
    return severity == ERR_INFORMATION ? 0 : 1;
}

// What the value of an option must be.
const char* takes(const char* option) {
    if (std::strcmp(option, "-host") == 0) return "the host the file server runs on";
    if (std::strcmp(option, "-port") == 0) return "the file server's port, a number from 1 to 65535";
    return "the save file the server writes";  // -incr_backup
}

// The usage error of an option whose value is missing (null) or refused: the
// rule, then the option named with what it takes.
int refused_value(const char* program, const char* option, const char* value) {
    err_msg("QRNFS", ERR_PART_CONTEXT, "ADMIN_USAGE", nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, "ADMIN_USAGE", nullptr);
    if (value)
        err_msg("QRNFS", ERR_PART_ERROR, "USAGE_VALUE", option, value, takes(option), nullptr);
    else
        err_msg("QRNFS", ERR_PART_ERROR, "USAGE_NO_VALUE", option, takes(option), nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "ADMIN_USAGE", program, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
    return 1;
}

}  // namespace

static int run(int argc, char** argv) {
    ErrorProcessingStart();
    const char* program = argc > 0 ? argv[0] : "QRNFileServerAdmin";
    const char* host = "localhost";
    int port = 0;
    int operation = -1;
    const char* argument = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "-h") == 0) return usage(program, ERR_INFORMATION);
        if (std::strcmp(word, "-host") == 0 || std::strcmp(word, "-port") == 0) {
            if (i + 1 >= argc) return refused_value(program, word, nullptr);
            const char* value = argv[++i];
            if (word[1] == 'h') {
                host = value;
            } else if (!leading_port(value, &port)) {
                return refused_value(program, word, value);
            }
            continue;
        }
        const Command* found = nullptr;
        for (const Command& c : kCommands)
            if (std::strcmp(word, c.word) == 0) found = &c;
        if (!found || operation >= 0) return usage(program, ERR_ERROR);
        operation = found->operation;
        if (operation == FSA_INCR_BACKUP) {
            if (i + 1 >= argc) return refused_value(program, word, nullptr);
            argument = argv[++i];
        }
    }
    if (operation < 0) return usage(program, ERR_ERROR);
    // Port 0 (no -port) and an empty host name no server: the user is told
    // what to give, before any connection is tried.
    if (port == 0 || !*host) {
        const char* id = port == 0 ? "ADMIN_PORT" : "ADMIN_HOST";
        err_msg("QRNFS", ERR_PART_CONTEXT, id, nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, id, nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, id, nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        err_display();
        return 1;
    }

    if (proto_start(1) < 0) {
        err_display();
        return 1;
    }
    ProjectionConnection* connection = proto_open(host, port, host);
    if (!connection) {
        proto_stop();
        err_display();
        return 1;
    }
    fsa_print_header(operation);
    int rc = proto_admin(connection, operation, argument, fsa_printers(), nullptr);
    std::fflush(stdout);
    if (proto_close(connection) < 0) rc = -1;
    proto_stop();
    if (rc < 0) {
        err_display();
        return 1;
    }
    perf_print();
    return 0;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1, "Error: "); }
