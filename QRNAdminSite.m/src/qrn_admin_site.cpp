// qrn_admin_site: the site administration command (QRNAdminSiteCmd.h).
// Exit status 0 on success (and after the help), 5 on a failure.
#include "KVXBaseUnknown.h"
#include "QRNAdminSiteCmd.h"
#include "QRNErrorObject.h"
#include "QRNGlobalObjectCleaner.h"
#include "QRNUtilities.h"
#include "StandardOutput.h"

static int run(int argc, char** argv) {
    QRNGlobalObjectCleaner cleaner;
    QRNUtilities::MakeAndSetAsGlobalDisplayToTerm();
    QRNAdminSiteCmd* cmd = KVXCreate<QRNAdminSiteCmd>();
    int rc = cmd->AnalyzeOptions("qrn_admin_site", argc, argv);
    if (rc == QRN_S_OK) rc = cmd->Run();
    cmd->Release();
    QRNDisplayResult(rc);
    return rc < 0 ? 5 : 0;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 5, "Error: "); }
