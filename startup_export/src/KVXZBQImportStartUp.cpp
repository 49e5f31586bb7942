// KVXZBQImportStartUp start-up|AllStartUps catalog client-id xml-file
//
// Writes one start-up of a feature catalog, or all of them with what the
// prerequisite catalogs expose, as a catalog description.
#include <csignal>

#include "StandardOutput.h"
#include "StartUpExport.h"

static int run(int argc, char** argv) {
    // A write past the file-size limit fails (and is reported) instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    return kvxcatalog::RunStartUpExport(argc, argv);
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 12); }
