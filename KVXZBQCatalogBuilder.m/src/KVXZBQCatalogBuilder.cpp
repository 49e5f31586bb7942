// KVXZBQCatalogBuilder catalog client-id mode xml-file [-simul]
//
// Creates a feature catalog from a description (mode CREATION) or brings an
// existing one in line with it (mode UPDATE); "-simul" does everything in
// memory and saves nothing.
#include <csignal>
#include <string_view>

#include "CatalogBuilder.h"
#include "CatalogConsole.h"
#include "StandardOutput.h"

static int run(int argc, char** argv) {
    using kvxcatalog::CatalogBuilder;
    // A write past the file-size limit fails (and is reported) instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 5) return 1;
    int simulation = 0;
    if (argc > 6 || (argc == 6 && std::string_view(argv[5]) != "-simul")) {
        kvxcatalog::Error("IDS_ERROR_USAGE");
        return 1;
    }
    if (argc == 6) simulation = 1;
    const std::string_view modeWord = argv[3];
    int mode = -1;
    if (modeWord == "CREATION")
        mode = CatalogBuilder::ModeCreation;
    else if (modeWord == "UPDATE")
        mode = CatalogBuilder::ModeUpdate;
    else {
        kvxcatalog::Error("IDS_ERROR_MODE", {modeWord});
        return 1;
    }
    CatalogBuilder builder(argv[1], argv[2], mode, simulation);
    return builder.ParseAndRun(argv[4]);
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1); }
