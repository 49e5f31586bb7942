// QRNElementAdmin data_dir command [fields]
//
// Adds, removes and lists the records of the element table of a stopped
// store, or makes an empty table. Exit status 0 on success, 1 on a bad command
// line or a failure.
#include <sys/stat.h>

#include "QRNEACommand.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

int main(int argc, char** argv) {
    // The files made here get the modes the server gives them.
    ::umask(027);
    ErrorProcessingStart();
    return base::finish_standard_output(ea_main(argc, argv), 1, "Error: ");
}
