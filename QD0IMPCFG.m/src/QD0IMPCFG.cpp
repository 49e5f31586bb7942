// QD0IMPCFG: imports the configuration export files of one folder
// (QD0_EXPORT_DIR, default the current folder) into the session's
// configuration model. A file whose name contains "CATEGORY" gives a
// category of configuration choices with its choices; one whose name contains
// "CO" gives configured objects; a name holding both is imported both ways.
// A file that cannot be read or is not an export file is announced as "non
// traité" and imports nothing. Exit code 0 when every import went through, 1
// when anything failed (such a file included). The program takes no
// arguments: any argument (a request for help included) is refused with the
// usage line and exit code 2, and nothing is imported.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KVXReadCategory.h"
#include "KVXSystem.h"
#include "StandardOutput.h"

namespace {

enum class Kind { Categories, ConfiguredObjects };

// Reads and imports one file, then commits; false when anything failed. A
// file that cannot be read, or that holds no instance of the export format
// (random bytes, some other text), is refused before the import: nothing is
// asked of the model, and it is announced as not processed.
bool ImportFile(const std::string& folder, const KVXUnicodeString& name, Kind kind) {
    KVXReadCategory reader(KVXUnicodeString(folder + "/" + name));
    bool read = reader.ReadExportFile();
    if (read && reader.GetKeys().IsEmpty()) {
        std::fprintf(stderr,
                     "%s : not an export file (no line <LUMARA:INSTANCE OID=... LATETYPE=...>): nothing imported\n",
                     reader.GetFileName().c_str());
        read = false;
    }
    if (!read) {
        std::printf("%s non trait\xC3\xA9\n", name.c_str());
        std::printf("******************************************************\n");
        return false;
    }
    const HRESULT result = kind == Kind::Categories ? reader.ImportCategories() : reader.ImportConfiguredObjects();
    bool ok = SUCCEEDED(result);
    if (FAILED(FinishImport(reader.GetFileName()))) ok = false;
    std::printf("%s trait\xC3\xA9\n", name.c_str());
    std::printf("******************************************************\n");
    return ok;
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fprintf(stderr,
                     "Usage: QD0IMPCFG\n"
                     "  (no arguments) imports every export file of the folder QD0_EXPORT_DIR (default: the current\n"
                     "  folder) into the configuration model of the session's database (QDM_DATABASE)\n");
        return 2;
    }
    const char* setting = std::getenv("QD0_EXPORT_DIR");
    const std::string folder = setting && *setting ? setting : ".";

    std::unique_ptr<KVXDirectory> listing;
    if (KVXOpenDirectory(folder, listing) != 0) {
        std::fprintf(stderr, "%s : cannot list the export folder\n", folder.c_str());
        return 1;
    }
    std::vector<KVXUnicodeString> names;
    KVXUnicodeString name;
    while (KVXReadDirectory(listing.get(), name) == 0) names.push_back(name);

    bool ok = true;
    for (const KVXUnicodeString& entry : names) {
        std::printf("On traite le fichier %s\n", entry.c_str());
        if (entry.find("CATEGORY") != std::string::npos && !ImportFile(folder, entry, Kind::Categories)) ok = false;
        if (entry.find("CO") != std::string::npos && !ImportFile(folder, entry, Kind::ConfiguredObjects)) ok = false;
    }
    return base::finish_standard_output(ok ? 0 : 1, 1);
}
