/*
 * Runs the Python writer through the shell on a spec saved in the caller's TempDir, whose
 * destructor removes the spec again.
 */
#include "PostDbFixture.h"
#include "SuitePaths.h"

#include <cstdlib>
#include <filesystem>

namespace testing_support {

std::string WritePostDbFixture(const TempDir& dir, const std::string& name, const std::string& json) {
    const std::string script =
        (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../postdb/tests/dbfixture.py").lexically_normal().string();
    const std::string spec = dir.write(name + ".json", json);
    const std::string path = dir.file(name);
    const std::string command = "/usr/bin/python3 '" + script + "' write '" + path + "' L '" + spec + "'";
    // A non-zero status of any kind, a shell that could not start included, gives the empty
    // string.
    return std::system(command.c_str()) == 0 ? path : std::string();
}

}  // namespace testing_support
