// qrn_admin_site: sets up a site of the product. One run does one action:
// generate the site database's SQL (-init_db), initialise the database user
// and password (-init_db_connect), initialise a profile (-init_profile), or
// register (-create_service) or remove (-remove_service) one of the site's
// three services (monitor, file-contents server, transfer manager).
//
// Messages come from the catalogue QRNAdminSite (and 0032 of QRNBC); every
// failure is a QRNError raised as the current error, whose negative result
// the program's main shows on the terminal and turns into exit status 5.
#pragma once

#include <string>

#include "KVXBaseUnknown.h"

class QRNAdminSiteCmd : public KVXBaseUnknown {
    KVXDeclareClass

public:
    QRNAdminSiteCmd() = default;

    // Reads and checks the options: QRN_S_OK to run, QRN_S_FALSE after the
    // help, or a negative result with the current error set.
    virtual int AnalyzeOptions(const std::string& program, int argc, const char* const* argv);
    // Carries the action out: QRN_S_OK, or a negative result.
    virtual int Run();
    // The installation folder must exist, be a folder and hold
    // code/command/admin/head_qrn_profile.txt.
    virtual int CheckInstallDir(const std::string& folder);

    // What the options gave (for the tests).
    std::string database, databaseUser, databasePassword, databaseType, databaseSize;
    int initDatabase = 0, initConnection = 0, initProfile = 0, createService = 0, removeService = 0;
    std::string profileType, installDir, targetDir, siteFile, serviceType;
    int startAtBoot = 0;
    std::string port, fsData, fsFiles;
};

// A value for a command line that a POSIX shell reads: as it is when it holds
// only letters, digits and "_@%+=:,./-", else in single quotes (an inner
// single quote written as '\'').
std::string QRNShellWord(const std::string& value);
