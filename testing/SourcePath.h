// Files beside a test's own source, found from its __FILE__. Where the
// compiler was given relative source paths (ccache's base folder rewrites
// them so that checkouts share objects), __FILE__ is relative to the folder
// the compiler ran in, the top of the build tree, not to the folder a test
// runs in.
#pragma once

#include <filesystem>

namespace testing_support {

// The absolute path of a source file named by __FILE__.
std::filesystem::path source_path(const char* file);
// A file in the folder of the source file named by __FILE__.
std::filesystem::path source_sibling(const char* file, const std::filesystem::path& name);

}  // namespace testing_support
