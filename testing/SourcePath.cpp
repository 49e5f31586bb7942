/*
 * Anchors a relative __FILE__ at SUITE_COMPILE_DIR, whatever the current folder, folding ".." by
 * text alone, without following symbolic links.
 */
#include "SourcePath.h"

namespace testing_support {

std::filesystem::path source_path(const char* file) {
    const std::filesystem::path p(file);
    if (p.is_absolute()) return p;
    return (std::filesystem::path(SUITE_COMPILE_DIR) / p).lexically_normal();
}

std::filesystem::path source_sibling(const char* file, const std::filesystem::path& name) {
    return (source_path(file).parent_path() / name).lexically_normal();
}

}  // namespace testing_support
