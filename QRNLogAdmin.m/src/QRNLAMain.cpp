// QRNLogAdmin data_dir operation
//
// Works on the log file of a stopped store: creates a new empty one, lists
// the named logs it holds, creates or deletes one named log. Exit status 0 on
// success, 1 on a bad command line or a failure.
#include <sys/stat.h>

#include "QRNLACommand.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

int main(int argc, char** argv) {
    // The files made here get the modes the server gives them.
    ::umask(027);
    ErrorProcessingStart();
    return base::finish_standard_output(la_main(argc, argv), 1, "Error: ");
}
