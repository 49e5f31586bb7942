// The failure hook of the model's stand-ins, for tests: QDM_FAIL holds a
// comma-separated list of operation names ("QDMIAdmin.End",
// "QDMIProject.GetName" ...), each either alone (every call fails) or as
// name:N (only the Nth call of that name fails, counted from 1). Unset or
// empty, nothing fails. The calls are counted per name from the start of
// the process, or from the last change of QDM_FAIL's value.
#pragma once

#include <string_view>

namespace qdm {

// Counts this call of `operation` and tells whether QDM_FAIL asks it to fail.
bool qdm_fail(std::string_view operation);

// Forgets the counts (tests that run a model twice in one process).
void qdm_fail_reset();

}  // namespace qdm
