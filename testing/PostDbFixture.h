// Post database fixtures for tests outside postdb/: written from a JSON spec
// by the layout-only Python writer postdb/tests/dbfixture.py.
#pragma once

#include <string>

#include "TempDir.h"

namespace testing_support {

// Writes database `name` inside `dir` from the JSON spec (see dbfixture.py:
// {"entries": [{"name": "MILL", "version": "01", ...}]}, little-endian);
// returns its path, or "" when the writer failed.
std::string WritePostDbFixture(const TempDir& dir, const std::string& name, const std::string& json);

}  // namespace testing_support
