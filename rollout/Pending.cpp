// Roles whose work is not in this build yet. Each reports failure, so that
// the entry's exit codes hold: the daemon ends with 1, the
// control front end gets no answer, and the service calls report that
// nothing was installed, removed or run.
#include "AgentContext.h"
#include "RolloutControl.h"
#include "RolloutService.h"

int AgentContext::RunDaemon(const std::optional<KVXUnicodeString>&, int, const KVXUnicodeString&, int, int, int,
                            int) {
    return 1;
}

int RunControlRequest(const KVXListValKVXUnicodeString&) { return 1; }

int InstallService(const ServiceInstallArguments&) { return 0; }

int RemoveService() { return 0; }

int StartBaseService() { return 0; }
