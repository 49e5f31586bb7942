// MigrateElectricalExtensionsT6R11: backs up the electrical extension rows
// before the T6R11 data-model change (-m prepare) and restores them after it
// (-m migrate). See ElecMigrateur.h.
#include <cstdio>
#include <memory>

#include "ElecMigrateur.h"
#include "PasswordPrompt.h"
#include "StandardOutput.h"

// Each stage ends the program with its own exit code: a bad command line returns 3 before any
// connection is opened.
int main(int argc, char** argv) {
    static char stdout_buffer[512];
    // The buffer is static because stdout goes on using it after main returns; it must be set
    // before the first output.
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    using migration::elec::ParseResult;
    ParseResult parsed = migration::elec::ParseElecArguments(argc, argv);
    if (parsed.status == ParseResult::Status::Help) {
        std::fputs(migration::elec::kUsage, stdout);
        return base::finish_standard_output(0, 30);
    }
    if (parsed.status == ParseResult::Status::Error) {
        std::fputs(migration::elec::kUsage, stderr);
        return 3;
    }
    std::unique_ptr<migration::elec::ElecMigrateur> migrateur;
    if (parsed.options.mode == migration::elec::ElecOptions::Mode::Prepare)
        migrateur = std::make_unique<migration::elec::ElecPrepare>(parsed.options);
    else
        migrateur = std::make_unique<migration::elec::ElecMigrate>(parsed.options);
    // The constructor takes the options by reference, so the password can be wiped only after it
    // has returned.
    if (parsed.options.password) migration::wipe(*parsed.options.password);
    migrateur->Run();
    migrateur.reset();
    return base::finish_standard_output(0, 30);
}
