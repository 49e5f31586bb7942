// QRNArchiveAdmin archive command [fields]
//
// Creates an empty version archive, lists its versions, copies one version's
// stored data out or a file's bytes in as a new version, and marks a version
// deleted or restores it. Exit status 0 on success, 1 on a bad command line or
// a failure.
#include <sys/stat.h>

#include "QRNAACommand.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

int main(int argc, char** argv) {
    // The files made here get the modes the server gives them.
    ::umask(027);
    ErrorProcessingStart();
    return base::finish_standard_output(aa_main(argc, argv), 1, "Error: ");
}
