// QRNFileServerImport -data data_dir -files files_dir -imp_data imported_data
//                     -imp_files imported_files [-verbose]
//
// Merges a stopped store into this stopped store. Exit status 0 on success,
// 1 on a bad command line or a failure.
#include <sys/stat.h>

#include "QRNFSIImport.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

int main(int argc, char** argv) {
    // The files made here get the modes the server gives them.
    ::umask(027);
    ErrorProcessingStart();
    return base::finish_standard_output(fsi_main(argc, argv), 1, "Error: ");
}
