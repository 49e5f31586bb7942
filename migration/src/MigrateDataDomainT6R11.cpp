// MigrateDataDomainT6R11: fills the data-domain columns of a T6R10 database
// moving to T6R11, on the database itself or as a script (-f, -F).
#include <cstdio>

#include "DataDomainCommandLine.h"
#include "StandardOutput.h"

int main(int argc, char** argv) {
    static char line_buffer[512];
    std::setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
    migration::datadomain::CommandLine command = migration::datadomain::ParseCommandLine(argc, argv);
    command.migrator->Run();
    command.migrator.reset();
    return base::finish_standard_output(0, 2);
}
