#include "SeedMutations.h"

#include <algorithm>
#include <filesystem>

#include "TempDir.h"

namespace testing_support {

std::vector<std::string> read_seeds(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());  // the same order, and so the same mutations, on every machine
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(read_file(f.string()));
    return out;
}

}  // namespace testing_support
