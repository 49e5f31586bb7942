// QRNDirectoryAdmin [-data] data_dir -files files_dir command
//
// Lists, checks, counts files in and rebuilds the storage directory tree of a
// stopped store. Exit status 0 on success, 1 on a bad command line or a
// failure.
#include <sys/stat.h>

#include "QRNDACommand.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

int main(int argc, char** argv) {
    // The files and folders made here get the modes the server gives them.
    ::umask(027);
    ErrorProcessingStart();
    return base::finish_standard_output(da_main(argc, argv), 1, "Error: ");
}
