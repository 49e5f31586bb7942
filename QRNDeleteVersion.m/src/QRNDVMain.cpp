// QRNDeleteVersion content_id
//
// Deletes one version in the file server named by QRN_FILE_SERVER
// ("host:port"), inside a transaction of its own. Exit status 0 on success,
// 1 on a bad command line or any other failure, -1 (255) when the delete
// itself failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "QRNFCSIdent.h"
#include "QRNPServer.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kUsage = "usage: %s content_id\n";
constexpr const char* kServerVariable = "QRN_FILE_SERVER";

int address(const char*, char* host, int* port, void*) {
    return psrv_env_address(kServerVariable, host, port, __FILE__, __LINE__);
}

}  // namespace

static int run(int argc, char** argv) {
    ErrorProcessingStart();
    const char* program = argc > 0 ? argv[0] : "QRNDeleteVersion";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf(kUsage, program);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, kUsage, program);
        return 1;
    }
    const char* content = argv[1];
    if (psrv_start(address, nullptr) < 0) return 1;
    static const ProjectionOps none{};
    const std::string transaction = uuid_gen().substr(0, IDENT_LEN);
    int rc = 0;
    if (psrv_transaction(PSRV_BEGIN, transaction.c_str()) < 0 || psrv_delete(IDENT_NULL, content) < 0) {
        rc = 1;
    } else if (psrv_flush(&none) < 0) {
        rc = -1;
    } else if (psrv_transaction(PSRV_COMMIT1, transaction.c_str()) < 0 ||
               psrv_transaction(PSRV_COMMIT2, transaction.c_str()) < 0) {
        rc = 1;
    }
    // A server that did not answer in time is the request's failure.
    if (rc != 0 && proto_timed_out()) rc = -1;
    psrv_stop();
    return rc;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1, "Error: "); }
